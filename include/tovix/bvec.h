// One piece of a page: the segment of bios and of page-piece I/O iterators.
#pragma once

struct page;

struct bio_vec {
    struct page *bv_page;
    unsigned int bv_len;
    unsigned int bv_offset;
};
