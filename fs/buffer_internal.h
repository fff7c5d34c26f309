// Helpers shared by the buffer-head files; not an interface for others.
#pragma once

#include <tovix/buffer_head.h>

// Zero bytes [from, to) of a page through a temporary mapping.
void zero_page_range_of(struct page *page, unsigned int from, unsigned int to);
// The rate-limited messages of a failed read and of a lost write.
void buffer_io_error(struct buffer_head *bh);
void buffer_lost_write(struct buffer_head *bh);
// Takes a buffer off its inode's associated list; the buffer mapping's
// private_lock is held.
void remove_assoc_queue(struct buffer_head *bh);
