// Multi-page block I/O: whole pages read and written with bios that span
// many pages, for filesystems whose blocks are mostly contiguous on disk.
// A page that does not fit that shape falls back to the buffer-head page
// operations.  Callers lock each page; reads unlock in the bio completion,
// writes once the page is under writeback.
#pragma once

#include <tovix/buffer_head.h>

struct writeback_control;

extern "C" {
int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages,
                    get_block_t *get_block);
int mpage_readpage(struct page *page, get_block_t *get_block);
int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t *get_block);
int mpage_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
}
