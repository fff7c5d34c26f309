// The LRU lists of user and page-cache pages, the per-CPU batches that
// feed them, page release, isolation and put-back; and what the VM needs
// of swap, which is not built: no swap entry can exist yet.
#pragma once

#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/pagevec.h>

struct vm_area_struct;
struct kvec;
struct ctl_table;

extern "C" {

// ---- LRU lists (mm/swap.cpp)

void lru_cache_add(struct page *page);
void __lru_cache_add(struct page *page);
void lru_cache_add_anon(struct page *page);
void lru_cache_add_file(struct page *page);
void add_page_to_unevictable_list(struct page *page);
void activate_page(struct page *page);
void mark_page_accessed(struct page *page);
void init_page_accessed(struct page *page);
void rotate_reclaimable_page(struct page *page);
void deactivate_page(struct page *page);
void lru_add_drain(void);
void lru_add_drain_cpu(int cpu);
void lru_add_drain_all(void);
void put_pages_list(struct list_head *pages);
void release_pages(struct page **pages, int nr, bool cold);
int get_kernel_pages(const struct kvec *kiov, int nr_segs, int write, struct page **pages);
int get_kernel_page(unsigned long start, int write, struct page **pages);
int __isolate_lru_page(struct page *page, unsigned int mode);
int isolate_lru_page(struct page *page);
void putback_lru_page(struct page *page);
int page_evictable(struct page *page);
void check_move_unevictable_pages(struct page **pages, int nr_pages);
// "vm.scan_unevictable_pages": kept for old tools, does nothing.
extern unsigned long scan_unevictable_pages;
int scan_unevictable_handler(struct ctl_table *table, int write, void *buffer, size_t *length, loff_t *ppos);
// "vm.page-cluster": swap read-ahead of 2^n pages.
extern int page_cluster;
// "vm.swappiness": how much reclaim favours swapping anonymous pages over
// dropping file pages (0-100).
extern int vm_swappiness;

// Isolation modes.
constexpr unsigned int ISOLATE_CLEAN = 1;
constexpr unsigned int ISOLATE_UNMAPPED = 2;
constexpr unsigned int ISOLATE_ASYNC_MIGRATE = 4;
constexpr unsigned int ISOLATE_UNEVICTABLE = 8;

// ---- Swap entries and the swap cache
//
// One 32-bit value: type in bits 25-31, offset in bits 0-24 (encodings
// in tovix/swapops.h).  0 is "no entry".
struct swp_entry_t {
    unsigned long val;
};
struct writeback_control;
struct list_head;

// A free slot of the highest-priority area with room; {0} when none.
swp_entry_t get_swap_page(void);
// Puts an anonymous page (locked, on no list) into the swap cache under a
// fresh slot: 1 on success, 0 when no slot or no tree node could be had.
int add_to_swap(struct page *page, struct list_head *list);
// Takes the page out of the swap cache and frees its slot when nobody
// else needs it (not under write-back, no other reference to the slot):
// 1 if it was freed.
int try_to_free_swap(struct page *page);
// Out of the swap cache: the tree entry (caller holds the swap mapping's
// tree_lock), and the whole removal with the slot's cache flag and the
// cache's reference.
void __delete_from_swap_cache(struct page *page);
void delete_from_swap_cache(struct page *page);
// Drops a slot's cache flag.
void swapcache_free(swp_entry_t entry, struct page *page);
// References to the page's slot other than the swap cache.
int page_swapcount(struct page *page);
// The swap cache's page for an entry, with a reference; null if none.
struct page *lookup_swap_cache(swp_entry_t entry);
// Writing a swap-cache page to its slot (the swap mapping's writepage).
int swap_writepage(struct page *page, struct writeback_control *wbc);
// One more reference to a slot: 0, -ENOMEM when a count continuation
// page is needed and could not be had, -EINVAL for a bad entry.
int swap_duplicate(swp_entry_t entry);

// ---- Swap as the VM sees it

// A page nobody else maps may be written in place: with no swap, that is
// a map count of at most one.
int reuse_swap_page(struct page *page);
// Drops the pages' references (and, with swap, their swap-cache ones).
void free_pages_and_swap_cache(struct page **pages, int nr);
void free_page_and_swap_cache(struct page *page);
// Free and total swap pages: 0 without swap areas.
extern long nr_swap_pages;
extern long total_swap_pages;
static inline long get_nr_swap_pages(void) { return nr_swap_pages; }

} // extern "C"

// ---- Which list a page belongs on (the flags decide)

static inline bool page_is_file_cache(const struct page *page) { return !PageSwapBacked(page); }
static inline enum lru_list page_lru_base_type(const struct page *page)
{
    return page_is_file_cache(page) ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
}
static inline enum lru_list page_lru(const struct page *page)
{
    if (PageUnevictable(page))
        return LRU_UNEVICTABLE;
    return (enum lru_list)(page_lru_base_type(page) + (PageActive(page) ? 1 : 0));
}
static inline bool is_active_lru(enum lru_list lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }
static inline bool is_file_lru(enum lru_list lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }

// ---- Linking a page on a list and off it (the zone's lru_lock held):
// the zone's per-list count and the controller's follow every change.

#include <tovix/memcontrol.h>
#include <tovix/vmstat.h>

static inline void add_page_to_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru)
{
    mem_cgroup_update_lru_size(lruvec, lru, 1);
    list_add(&page->lru, &lruvec->lists[lru]);
    __mod_zone_page_state(page_zone(page), (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru), 1);
}
static inline void del_page_from_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru)
{
    mem_cgroup_update_lru_size(lruvec, lru, -1);
    list_del(&page->lru);
    __mod_zone_page_state(page_zone(page), (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru), -1);
}
// The list a page leaves for good: its active or unevictable mark goes.
static inline enum lru_list page_off_lru(struct page *page)
{
    if (PageUnevictable(page)) {
        __ClearPageUnevictable(page);
        return LRU_UNEVICTABLE;
    }
    enum lru_list lru = page_lru_base_type(page);
    if (PageActive(page)) {
        __ClearPageActive(page);
        lru = (enum lru_list)(lru + 1);
    }
    return lru;
}
