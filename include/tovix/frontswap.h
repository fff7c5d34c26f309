// Frontswap: one optional backend that may keep swapped-out pages
// somewhere other than the swap device.  The swap writer offers a page to
// it before writing, the reader asks it before reading; a bit per slot of
// each area says whether the backend holds that slot's page.
//
// Contract: store and load are called with the page locked and in the
// swap cache; __frontswap_init under swapon_mutex (it may sleep, no
// spinlock held); __frontswap_invalidate_page under the area's lock (it
// must not sleep); __frontswap_invalidate_area after swapoff has brought
// every page of the area back.  Without a backend every hook reports the
// page as not held and changes nothing.
#pragma once

#include <tovix/swap.h>
#include <tovix/types.h>

struct page;

struct frontswap_ops {
    void (*init)(unsigned type);
    int (*store)(unsigned type, pgoff_t offset, struct page *page);
    int (*load)(unsigned type, pgoff_t offset, struct page *page);
    void (*invalidate_page)(unsigned type, pgoff_t offset);
    void (*invalidate_area)(unsigned type);
};

// Types with a bit in need_init (the swap types).
constexpr unsigned FRONTSWAP_TYPES = 29;

extern "C" {

extern struct frontswap_ops *frontswap_ops;
extern bool frontswap_writethrough_enabled;
extern bool frontswap_tmem_exclusive_gets_enabled;
// Plain increments: a concurrent update may be lost.
extern u64 frontswap_loads;
extern u64 frontswap_succ_stores;
extern u64 frontswap_failed_stores;
extern u64 frontswap_invalidates;

// The previously registered table (maybe null), or ERR_PTR(-EINVAL) when
// an area waiting for its init has no bitmap (nothing installed).
struct frontswap_ops *frontswap_register_ops(struct frontswap_ops *ops);
void frontswap_writethrough(bool enable);
void frontswap_tmem_exclusive_gets(bool enable);

void __frontswap_init(unsigned type, unsigned long *map);
bool __frontswap_test(struct swap_info_struct *sis, pgoff_t offset);
// 0: the backend kept the page (no device write); else the caller writes.
int __frontswap_store(struct page *page);
// 0: the page was filled; -1: not held; else the backend's error.
int __frontswap_load(struct page *page);
void __frontswap_invalidate_page(unsigned type, pgoff_t offset);
void __frontswap_invalidate_area(unsigned type);

unsigned long frontswap_curr_pages(void);
void frontswap_shrink(unsigned long target_pages);

} // extern "C"
