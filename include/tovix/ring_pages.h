// Blocks of memory a socket shares with its process as a ring: allocated
// zeroed, each a run of separately counted pages (physically contiguous
// when the allocator can, virtually contiguous otherwise), and inserted
// page by page into the process's mapping.  Packet rings and netlink
// rings keep their blocks in these vectors.
#pragma once

#include <tovix/types.h>

struct page;
struct vm_area_struct;

// One block of a ring.
struct pgv {
    char *buffer;
};

// block_nr zeroed blocks of 2^order pages; nullptr when any fails.
struct pgv *alloc_pg_vec(unsigned int block_nr, unsigned int order);
// Frees a vector and every block it holds (absent ones skipped).
void free_pg_vec(struct pgv *pg_vec, unsigned int order, unsigned int len);
// The page behind an address inside a block.
struct page *pgv_to_page(void *addr);
// Inserts `pages` pages of each of the `len` blocks into vma from *start,
// which advances; the first failure's error.
int pg_vec_insert(struct vm_area_struct *vma, unsigned long *start, const struct pgv *pg_vec, unsigned int len,
                  unsigned int pages);
// The page order of a block of `size` bytes.
unsigned int pg_vec_order(unsigned int size);
