// Page reclaim: the scan of the LRU lists, the page-by-page decisions of
// shrink_page_list (write out, unmap, swap out, drop), direct reclaim for
// an allocating task and the per-node background thread "kswapd%d".
//
// Locking: a zone's lru_lock (interrupts off) is held only to isolate a
// batch of pages from a list and to put the batch back; the decisions on
// each page run without it, with the page locked and held by the
// isolation reference.  NR_ISOLATED_* counts the pages a run holds off
// the lists, which throttles concurrent direct reclaimers.
#include <tovix/backing-dev.h>
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/buffer_head.h>
#include <tovix/cpumask.h>
#include <tovix/freezer.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kthread.h>
#include <tovix/math64.h>
#include <tovix/memcontrol.h>
#include <tovix/vmpressure.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rmap.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/swap.h>
#include <tovix/vmscan.h>
#include <tovix/vmstat.h>
#include <tovix/wait.h>
#include <tovix/oom.h>
#include <tovix/writeback.h>
#include <tovix/x86/tlbflush.h>

#include "internal.h"

namespace {


inline void wake_up_interruptible(wait_queue_head_t *q) { __wake_up(q, TASK_INTERRUPTIBLE, 1, nullptr); }

// Sleeps on wq in `state` until ready() holds, a signal the state admits
// arrives, or `timeout` ticks pass (MAX_SCHEDULE_TIMEOUT: no limit).
template <typename Ready> void wait_until(wait_queue_head_t *wq, long state, long timeout, Ready ready)
{
    while (!ready() && timeout) {
        wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
        prepare_to_wait(wq, &wait, (int)state);
        if (!ready() && !signal_pending_state(state, current))
            timeout = schedule_timeout(timeout);
        else
            timeout = 0;
        finish_wait(wq, &wait);
    }
}

enum page_references {
    PAGEREF_RECLAIM = 0,
    PAGEREF_RECLAIM_CLEAN = 1,
    PAGEREF_KEEP = 2,
    PAGEREF_ACTIVATE = 3,
};

enum pageout_t {
    PAGE_KEEP = 0,
    PAGE_ACTIVATE = 1,
    PAGE_SUCCESS = 2,
    PAGE_CLEAN = 3,
};

// The flushes of other CPUs that the reverse-map walks of one run of pages
// put off, sent together: one request for the run instead of one per
// entry.  Only a task with a reclaim record keeps them (the others flush
// at once); a run inside another shares the outer one's batch and flushes
// it too.  A page whose entries went must not be freed, written out or
// let go before flush().
class run_flushes {
public:
    run_flushes() : rs_(current->reclaim_state), batch_(nullptr), own_(false)
    {
        if (!rs_)
            return;
        if (!rs_->tlb) {
            rs_->tlb = &own_batch_;
            own_ = true;
        }
        batch_ = rs_->tlb;
    }
    ~run_flushes() { finish(); }
    run_flushes(const run_flushes &) = delete;
    run_flushes &operator=(const run_flushes &) = delete;

    void flush()
    {
        if (batch_)
            tlb_batch_flush(batch_);
    }
    // A dirty entry lets another CPU go on writing the page until it is
    // flushed: before the page is written out or unlocked.
    void flush_if_dirty()
    {
        if (batch_ && batch_->dirty)
            tlb_batch_flush(batch_);
    }
    void finish()
    {
        flush();
        if (own_)
            rs_->tlb = nullptr;
        batch_ = nullptr;
        own_ = false;
    }

private:
    struct reclaim_state *rs_;
    struct tlb_batch *batch_;
    bool own_;
    struct tlb_batch own_batch_ = {};
};

inline bool current_is_kswapd() { return (current->flags & TSK_KSWAPD) != 0; }
inline bool global_reclaim(const struct scan_control *sc) { return !sc->target_mem_cgroup; }
inline struct page *lru_to_page(struct list_head *head) { return list_entry(head->prev, struct page, lru); }
inline bool page_has_private(const struct page *page) { return PagePrivate(page) || PagePrivate2(page); }

inline bool zone_test_flag(struct zone *zone, int flag) { return test_bit(flag, (volatile bitmap_word *)&zone->flags); }
inline void zone_set_flag(struct zone *zone, int flag) { set_bit(flag, (volatile bitmap_word *)&zone->flags); }
inline void zone_clear_flag(struct zone *zone, int flag) { clear_bit(flag, (volatile bitmap_word *)&zone->flags); }

inline void count_zone_events(enum vm_event_item base, struct zone *zone, unsigned long n)
{
    __count_vm_events((enum vm_event_item)((int)base + (int)zone_idx(zone)), (long)n);
}

inline struct zone *lruvec_zone(struct lruvec *lruvec) { return lruvec->zone; }

unsigned long get_lru_size(struct lruvec *lruvec, enum lru_list lru)
{
    if (!mem_cgroup_disabled())
        return mem_cgroup_get_lru_size(lruvec, lru);
    // The memory controller is disabled: the lists are the zone's.
    return zone_page_state(lruvec_zone(lruvec), (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru));
}

bool inactive_anon_is_low(struct lruvec *lruvec)
{
    // Aging anonymous pages is pointless when they cannot go anywhere.
    if (!total_swap_pages)
        return false;
    if (!mem_cgroup_disabled())
        return mem_cgroup_inactive_anon_is_low(lruvec);
    struct zone *zone = lruvec_zone(lruvec);
    unsigned long inactive = zone_page_state(zone, NR_INACTIVE_ANON);
    unsigned long active = zone_page_state(zone, NR_ACTIVE_ANON);
    return inactive * zone->inactive_ratio < active;
}

bool inactive_file_is_low(struct lruvec *lruvec)
{
    return get_lru_size(lruvec, LRU_INACTIVE_FILE) < get_lru_size(lruvec, LRU_ACTIVE_FILE);
}

bool inactive_list_is_low(struct lruvec *lruvec, enum lru_list lru)
{
    return is_file_lru(lru) ? inactive_file_is_low(lruvec) : inactive_anon_is_low(lruvec);
}

// True unless the task writes back for a device of its own that is not
// congested; no task names such a device here.
bool current_may_throttle() { return true; }

bool may_write_to_queue(struct backing_dev_info *bdi)
{
    if (current->flags & TSK_SWAPWRITE)
        return true;
    return !bdi || !bdi_write_congested(bdi);
}

// ---- Isolation and put-back (lru_lock held)

unsigned long isolate_lru_pages(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
                                unsigned long *nr_scanned, unsigned int mode, enum lru_list lru)
{
    struct list_head *src = &lruvec->lists[lru];
    unsigned long nr_taken = 0;
    unsigned long scan;
    for (scan = 0; scan < nr_to_scan && !list_empty(src); scan++) {
        struct page *page = lru_to_page(src);
        if (__isolate_lru_page(page, mode) == 0) {
            mem_cgroup_update_lru_size(lruvec, lru, -1);
            list_move(&page->lru, dst);
            nr_taken++;
        } else {
            // Busy (or, by a race, no longer a list page): look at it
            // again only after the rest of the list.
            list_move(&page->lru, src);
        }
    }
    *nr_scanned = scan;
    return nr_taken;
}

unsigned int isolate_mode_for(const struct scan_control *sc)
{
    unsigned int mode = 0;
    if (!sc->may_unmap)
        mode |= ISOLATE_UNMAPPED;
    if (!sc->may_writepage)
        mode |= ISOLATE_CLEAN;
    return mode;
}

// A page put back whose last reference went while it was isolated: off the
// list again and freed (lru_lock held; dropped around a destructor).
void release_putback_page(struct zone *zone, struct page *page, struct lruvec *lruvec, enum lru_list lru,
                          struct list_head *pages_to_free)
{
    __ClearPageLRU(page);
    __ClearPageActive(page);
    del_page_from_lru_list(page, lruvec, lru);
    if (PageCompound(page)) {
        spin_unlock_irq(&zone->lru_lock);
        (*get_compound_page_dtor(page))(page);
        spin_lock_irq(&zone->lru_lock);
    } else {
        list_add(&page->lru, pages_to_free);
    }
}

void move_active_pages_to_lru(struct lruvec *lruvec, struct list_head *list, struct list_head *pages_to_free,
                              enum lru_list lru)
{
    struct zone *zone = lruvec_zone(lruvec);
    unsigned long pgmoved = 0;
    while (!list_empty(list)) {
        struct page *page = lru_to_page(list);
        struct lruvec *own = mem_cgroup_page_lruvec(page, zone);
        BUG_ON(PageLRU(page));
        SetPageLRU(page);
        mem_cgroup_update_lru_size(own, lru, 1);
        list_move(&page->lru, &own->lists[lru]);
        pgmoved++;
        if (put_page_testzero(page))
            release_putback_page(zone, page, own, lru, pages_to_free);
    }
    __mod_zone_page_state(zone, (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru), (long)pgmoved);
    if (!is_active_lru(lru))
        __count_vm_events(PGDEACTIVATE, (long)pgmoved);
}

void putback_inactive_pages(struct lruvec *lruvec, struct list_head *page_list)
{
    struct zone *zone = lruvec_zone(lruvec);
    struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
    LIST_HEAD(pages_to_free);
    while (!list_empty(page_list)) {
        struct page *page = lru_to_page(page_list);
        BUG_ON(PageLRU(page));
        list_del(&page->lru);
        if (unlikely(!page_evictable(page))) {
            spin_unlock_irq(&zone->lru_lock);
            putback_lru_page(page);
            spin_lock_irq(&zone->lru_lock);
            continue;
        }
        struct lruvec *own = mem_cgroup_page_lruvec(page, zone);
        SetPageLRU(page);
        enum lru_list lru = page_lru(page);
        add_page_to_lru_list(page, own, lru);
        if (is_active_lru(lru))
            reclaim_stat->recent_rotated[is_file_lru(lru) ? 1 : 0]++;
        if (put_page_testzero(page))
            release_putback_page(zone, page, own, lru, &pages_to_free);
    }
    list_splice(&pages_to_free, page_list);
}

// ---- Page-by-page decisions

void page_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback)
{
    // Anonymous pages are written only through the swap cache, later.
    if (!page_is_file_cache(page)) {
        *dirty = false;
        *writeback = false;
        return;
    }
    *dirty = PageDirty(page);
    *writeback = PageWriteback(page);
    if (!page_has_private(page))
        return;
    struct address_space *mapping = page_mapping(page);
    if (mapping && mapping->a_ops->is_dirty_writeback)
        mapping->a_ops->is_dirty_writeback(page, dirty, writeback);
}

enum page_references page_check_references(struct page *page, struct scan_control *sc)
{
    unsigned long vm_flags;
    int referenced_ptes = page_referenced(page, 1, sc->target_mem_cgroup, &vm_flags);
    bool referenced_page = TestClearPageReferenced(page);
    // Mapped into a locked area: the unmap step moves it to the
    // unevictable list.
    if (vm_flags & VMA_LOCKED)
        return PAGEREF_RECLAIM;
    if (referenced_ptes) {
        if (PageSwapBacked(page))
            return PAGEREF_ACTIVATE;
        // A file page used once through a mapping stays inactive for one
        // more round; a second use (or several mappers) activates it.
        SetPageReferenced(page);
        if (referenced_page || referenced_ptes > 1)
            return PAGEREF_ACTIVATE;
        if (vm_flags & VMA_EXEC)
            return PAGEREF_ACTIVATE;
        return PAGEREF_KEEP;
    }
    // Read or written through a descriptor since it was last seen.
    if (referenced_page && !PageSwapBacked(page))
        return PAGEREF_RECLAIM_CLEAN;
    return PAGEREF_RECLAIM;
}

// The page cache's reference and the isolation's: nobody else holds it.
bool is_page_cache_freeable(struct page *page)
{
    return page_count(compound_head(page)) - (page_has_private(page) ? 1 : 0) == 2;
}

void handle_write_error(struct address_space *mapping, struct page *page, int error)
{
    lock_page(page);
    if (page_mapping(page) == mapping)
        mapping_set_error(mapping, error);
    unlock_page(page);
}

enum pageout_t pageout(struct page *page, struct address_space *mapping, struct scan_control *)
{
    if (!is_page_cache_freeable(page))
        return PAGE_KEEP;
    if (!mapping) {
        // Truncated with buffers still attached: only the buffers hold it.
        if (page_has_private(page) && try_to_free_buffers(page)) {
            ClearPageDirty(page);
            printk(KERN_INFO "vmscan: %s: orphaned page\n", "pageout");
            return PAGE_CLEAN;
        }
        return PAGE_KEEP;
    }
    if (!mapping->a_ops->writepage)
        return PAGE_ACTIVATE;
    if (!may_write_to_queue(mapping->backing_dev_info))
        return PAGE_KEEP;
    if (!clear_page_dirty_for_io(page))
        return PAGE_CLEAN;

    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = (long)SWAP_CLUSTER_MAX;
    wbc.range_start = 0;
    wbc.range_end = (loff_t)0x7fffffffffffffffLL;
    wbc.for_reclaim = 1;
    SetPageReclaim(page);
    int res = mapping->a_ops->writepage(page, &wbc);
    if (res < 0)
        handle_write_error(mapping, page, res);
    if (res == AOP_WRITEPAGE_ACTIVATE) {
        ClearPageReclaim(page);
        return PAGE_ACTIVATE;
    }
    // Written synchronously: nothing left for the end of write-back to
    // rotate.
    if (!PageWriteback(page))
        ClearPageReclaim(page);
    inc_zone_page_state(page, NR_VMSCAN_WRITE);
    return PAGE_SUCCESS;
}

// Takes the page out of its mapping if nobody but the cache and the
// caller holds it and it is clean; the count is frozen at 0 while we
// decide, so a lockless lookup cannot take a new reference meanwhile.
int __remove_mapping(struct address_space *mapping, struct page *page, bool reclaimed)
{
    BUG_ON(!PageLocked(page));
    BUG_ON(mapping != page_mapping(page));
    spin_lock_irq(&mapping->tree_lock);
    // The caller's reference and the cache's: nobody else may hold one.
    if (atomic_cmpxchg(&page->_count, 2, 0) != 2)
        goto cannot_free;
    if (PageDirty(page)) { // dirtied through a mapping meanwhile
        atomic_set(&page->_count, 2);
        goto cannot_free;
    }
    if (PageSwapCache(page)) {
        swp_entry_t swap = {page_private(page)};
        __delete_from_swap_cache(page);
        spin_unlock_irq(&mapping->tree_lock);
        swapcache_free(swap, page);
    } else {
        void (*freepage)(struct page *) = mapping->a_ops->freepage;
        void *shadow = nullptr;
        // A shadow entry lets a quick re-read be recognised as a refault;
        // a mapping being torn down will never be read again.
        if (reclaimed && page_is_file_cache(page) && !mapping_exiting(mapping))
            shadow = workingset_eviction(mapping, page);
        __delete_from_page_cache(page, shadow);
        spin_unlock_irq(&mapping->tree_lock);
        mem_cgroup_uncharge_cache_page(page);
        if (freepage)
            freepage(page);
    }
    return 1;

cannot_free:
    spin_unlock_irq(&mapping->tree_lock);
    return 0;
}

} // namespace

extern "C" {

int remove_mapping(struct address_space *mapping, struct page *page)
{
    if (__remove_mapping(mapping, page, false)) {
        // The cache's reference is gone with the entry; the caller keeps
        // its own.
        atomic_set(&page->_count, 1);
        return 1;
    }
    return 0;
}

unsigned long shrink_page_list(struct list_head *page_list, struct zone *zone, struct scan_control *sc,
                               int ttu_flags, unsigned long *ret_nr_dirty, unsigned long *ret_nr_unqueued_dirty,
                               unsigned long *ret_nr_congested, unsigned long *ret_nr_writeback,
                               unsigned long *ret_nr_immediate, bool force_reclaim)
{
    LIST_HEAD(ret_pages);
    LIST_HEAD(free_pages);
    unsigned long nr_reclaimed = 0, pgactivate = 0;
    unsigned long nr_dirty = 0, nr_unqueued_dirty = 0, nr_congested = 0, nr_writeback = 0, nr_immediate = 0;
    run_flushes flushes;

    mem_cgroup_uncharge_start();
    while (!list_empty(page_list)) {
        cond_resched();
        struct page *page = lru_to_page(page_list);
        list_del(&page->lru);
        struct address_space *mapping;
        enum page_references references = PAGEREF_RECLAIM_CLEAN;
        bool dirty, writeback, may_enter_fs;

        if (!trylock_page(page))
            goto keep;
        BUG_ON(PageActive(page));
        sc->nr_scanned++;
        if (unlikely(!page_evictable(page)))
            goto cull_mlocked;
        if (!sc->may_unmap && page_mapped(page))
            goto keep_locked;
        // Mapped pages weigh double for the shrinkers' share.
        if (page_mapped(page) || PageSwapCache(page))
            sc->nr_scanned++;
        may_enter_fs = (sc->gfp_mask & GFP_MAY_FS) || (PageSwapCache(page) && (sc->gfp_mask & GFP_MAY_IO));

        page_check_dirty_writeback(page, &dirty, &writeback);
        if (dirty || writeback)
            nr_dirty++;
        if (dirty && !writeback)
            nr_unqueued_dirty++;
        mapping = page_mapping(page);
        if ((mapping && mapping->backing_dev_info && bdi_write_congested(mapping->backing_dev_info)) ||
            (writeback && PageReclaim(page)))
            nr_congested++;

        if (PageWriteback(page)) {
            if (current_is_kswapd() && PageReclaim(page) && zone_test_flag(zone, ZONE_WRITEBACK)) {
                // The tail is all under write-back: the thread waits once
                // for the batch rather than page by page.
                nr_immediate++;
                goto keep_locked;
            } else if (global_reclaim(sc) || !PageReclaim(page) || !(sc->gfp_mask & GFP_MAY_IO)) {
                // Rotated to the tail when its write ends.
                SetPageReclaim(page);
                nr_writeback++;
                goto keep_locked;
            } else {
                wait_on_page_writeback(page);
            }
        }

        if (!force_reclaim)
            references = page_check_references(page, sc);
        switch (references) {
        case PAGEREF_ACTIVATE:
            goto activate_locked;
        case PAGEREF_KEEP:
            goto keep_locked;
        case PAGEREF_RECLAIM:
        case PAGEREF_RECLAIM_CLEAN:
            break;
        }

        // An anonymous page needs a swap slot before it can go.
        if (PageAnon(page) && !PageSwapCache(page)) {
            if (!(sc->gfp_mask & GFP_MAY_IO))
                goto keep_locked;
            if (!add_to_swap(page, page_list))
                goto activate_locked;
            may_enter_fs = true;
            mapping = page_mapping(page);
        }

        if (page_mapped(page) && mapping) {
            int unmapped = try_to_unmap(page, (enum ttu_flags)ttu_flags);
            flushes.flush_if_dirty();
            switch (unmapped) {
            case RMAP_WALK_FAIL:
                goto activate_locked;
            case RMAP_WALK_AGAIN:
                goto keep_locked;
            case RMAP_WALK_LOCKED:
                goto cull_mlocked;
            default:
                break;
            }
        }

        if (PageDirty(page)) {
            // File pages are written by the flusher, which writes whole
            // files in order; reclaim only marks them to be rotated when
            // done, except for the thread once the tail is all dirty.
            if (page_is_file_cache(page) && (!current_is_kswapd() || !zone_test_flag(zone, ZONE_TAIL_LRU_DIRTY))) {
                inc_zone_page_state(page, NR_VMSCAN_IMMEDIATE);
                SetPageReclaim(page);
                goto keep_locked;
            }
            if (references == PAGEREF_RECLAIM_CLEAN)
                goto keep_locked;
            if (!may_enter_fs)
                goto keep_locked;
            if (!sc->may_writepage)
                goto keep_locked;
            switch (pageout(page, mapping, sc)) {
            case PAGE_KEEP:
                goto keep_locked;
            case PAGE_ACTIVATE:
                goto activate_locked;
            case PAGE_SUCCESS:
                if (PageWriteback(page) || PageDirty(page))
                    goto keep;
                // Written synchronously: free it now if still clean.
                if (!trylock_page(page))
                    goto keep;
                if (PageDirty(page) || PageWriteback(page))
                    goto keep_locked;
                mapping = page_mapping(page);
                break;
            case PAGE_CLEAN:
                break;
            }
        }

        if (page_has_private(page)) {
            if (!try_to_release_page(page, sc->gfp_mask))
                goto activate_locked;
            if (!mapping) {
                if (page_count(compound_head(page)) != 1)
                    goto keep_locked;
                // Only the buffers kept a truncated page: ours is the
                // last reference now.
                flushes.flush();
                unlock_page(page);
                if (put_page_testzero(page))
                    goto free_it;
                nr_reclaimed++;
                continue;
            }
        }

        if (!mapping || !__remove_mapping(mapping, page, true))
            goto keep_locked;
        // The count is 0: nobody can look at the lock bit any more.
        __ClearPageLocked(page);
    free_it:
        nr_reclaimed++;
        list_add(&page->lru, &free_pages);
        continue;

    cull_mlocked:
        // Our reference goes with the put-back: other CPUs first.
        flushes.flush();
        if (PageSwapCache(page))
            try_to_free_swap(page);
        unlock_page(page);
        putback_lru_page(page);
        continue;

    activate_locked:
        // Coming back soon: the slot is better spent on another page
        // while swap is getting full.
        if (PageSwapCache(page) && get_nr_swap_pages() * 2 < total_swap_pages)
            try_to_free_swap(page);
        SetPageActive(page);
        pgactivate++;
    keep_locked:
        unlock_page(page);
    keep:
        list_add(&page->lru, &ret_pages);
    }

    // Before any page goes back to the allocator or to the caller.
    flushes.finish();
    free_hot_cold_page_list(&free_pages, true);
    list_splice(&ret_pages, page_list);
    count_vm_events(PGACTIVATE, (long)pgactivate);
    mem_cgroup_uncharge_end();
    *ret_nr_dirty += nr_dirty;
    *ret_nr_unqueued_dirty += nr_unqueued_dirty;
    *ret_nr_congested += nr_congested;
    *ret_nr_writeback += nr_writeback;
    *ret_nr_immediate += nr_immediate;
    return nr_reclaimed;
}

unsigned long reclaim_clean_pages_from_list(struct zone *zone, struct list_head *page_list)
{
    struct scan_control sc = {};
    sc.gfp_mask = GFP_KERNEL_CTX;
    sc.priority = DEF_PRIORITY;
    sc.may_unmap = 1;
    LIST_HEAD(clean_pages);
    struct page *page, *next;
    list_for_each_entry_safe(page, next, page_list, lru) {
        bool balloon = page->mapping && !PageAnon(page) &&
                       test_bit(AS_BALLOON_MAP, (volatile bitmap_word *)&page->mapping->flags);
        if (page_is_file_cache(page) && !PageDirty(page) && !balloon) {
            ClearPageActive(page);
            list_move(&page->lru, &clean_pages);
        }
    }
    unsigned long dummy1 = 0, dummy2 = 0, dummy3 = 0, dummy4 = 0, dummy5 = 0;
    unsigned long ret = shrink_page_list(&clean_pages, zone, &sc, TTU_UNMAP | TTU_IGNORE_ACCESS, &dummy1,
                                         &dummy2, &dummy3, &dummy4, &dummy5, true);
    list_splice(&clean_pages, page_list);
    mod_zone_page_state(zone, NR_ISOLATED_FILE, -(long)ret);
    return ret;
}

} // extern "C"

namespace {

bool too_many_isolated(struct zone *zone, int file, struct scan_control *sc)
{
    if (current_is_kswapd())
        return false;
    if (!global_reclaim(sc))
        return false;
    unsigned long inactive, isolated;
    if (file) {
        inactive = zone_page_state(zone, NR_INACTIVE_FILE);
        isolated = zone_page_state(zone, NR_ISOLATED_FILE);
    } else {
        inactive = zone_page_state(zone, NR_INACTIVE_ANON);
        isolated = zone_page_state(zone, NR_ISOLATED_ANON);
    }
    // Reclaimers that may do I/O get fewer: they are the ones that can
    // stall for long, and the restricted ones must not be starved.
    if ((sc->gfp_mask & (GFP_MAY_IO | GFP_MAY_FS)) == (GFP_MAY_IO | GFP_MAY_FS))
        inactive >>= 3;
    return isolated > inactive;
}

unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
                                   enum lru_list lru)
{
    struct zone *zone = lruvec_zone(lruvec);
    struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
    const int file = is_file_lru(lru) ? 1 : 0;
    const enum zone_stat_item isolated_item = (enum zone_stat_item)((int)NR_ISOLATED_ANON + file);
    LIST_HEAD(page_list);
    unsigned long nr_scanned, nr_taken;
    unsigned long nr_dirty = 0, nr_unqueued_dirty = 0, nr_congested = 0, nr_writeback = 0, nr_immediate = 0;

    while (unlikely(too_many_isolated(zone, file, sc))) {
        congestion_wait(BLK_RW_ASYNC, RECLAIM_CONGESTION_WAIT);
        // A task being killed frees its own memory soon: let it go.
        if (fatal_signal_pending(current))
            return SWAP_CLUSTER_MAX;
    }

    lru_add_drain();
    spin_lock_irq(&zone->lru_lock);
    nr_taken = isolate_lru_pages(nr_to_scan, lruvec, &page_list, &nr_scanned, isolate_mode_for(sc), lru);
    __mod_zone_page_state(zone, (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru), -(long)nr_taken);
    __mod_zone_page_state(zone, isolated_item, (long)nr_taken);
    if (global_reclaim(sc)) {
        zone->pages_scanned += nr_scanned;
        count_zone_events(current_is_kswapd() ? PGSCAN_KSWAPD_DMA : PGSCAN_DIRECT_DMA, zone, nr_scanned);
    }
    spin_unlock_irq(&zone->lru_lock);
    if (nr_taken == 0)
        return 0;

    unsigned long nr_reclaimed = shrink_page_list(&page_list, zone, sc, TTU_UNMAP, &nr_dirty, &nr_unqueued_dirty,
                                                  &nr_congested, &nr_writeback, &nr_immediate, false);

    spin_lock_irq(&zone->lru_lock);
    reclaim_stat->recent_scanned[file] += nr_taken;
    if (global_reclaim(sc))
        count_zone_events(current_is_kswapd() ? PGSTEAL_KSWAPD_DMA : PGSTEAL_DIRECT_DMA, zone, nr_reclaimed);
    putback_inactive_pages(lruvec, &page_list);
    __mod_zone_page_state(zone, isolated_item, -(long)nr_taken);
    spin_unlock_irq(&zone->lru_lock);
    free_hot_cold_page_list(&page_list, true);

    if (nr_writeback && nr_writeback == nr_taken)
        zone_set_flag(zone, ZONE_WRITEBACK);
    if (global_reclaim(sc)) {
        if (nr_dirty && nr_dirty == nr_congested)
            zone_set_flag(zone, ZONE_CONGESTED);
        if (nr_unqueued_dirty == nr_taken)
            zone_set_flag(zone, ZONE_TAIL_LRU_DIRTY);
        if (nr_immediate && current_may_throttle())
            congestion_wait(BLK_RW_ASYNC, RECLAIM_CONGESTION_WAIT);
    }
    if (!sc->hibernation_mode && !current_is_kswapd() && current_may_throttle())
        wait_iff_congested(zone, BLK_RW_ASYNC, RECLAIM_CONGESTION_WAIT);
    return nr_reclaimed;
}

void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
                        enum lru_list lru)
{
    struct zone *zone = lruvec_zone(lruvec);
    struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
    const int file = is_file_lru(lru) ? 1 : 0;
    const enum zone_stat_item isolated_item = (enum zone_stat_item)((int)NR_ISOLATED_ANON + file);
    LIST_HEAD(l_hold);
    LIST_HEAD(l_active);
    LIST_HEAD(l_inactive);
    unsigned long nr_scanned, nr_taken, nr_rotated = 0;

    lru_add_drain();
    spin_lock_irq(&zone->lru_lock);
    nr_taken = isolate_lru_pages(nr_to_scan, lruvec, &l_hold, &nr_scanned, isolate_mode_for(sc), lru);
    if (global_reclaim(sc))
        zone->pages_scanned += nr_scanned;
    reclaim_stat->recent_scanned[file] += nr_taken;
    count_zone_events(PGREFILL_DMA, zone, nr_scanned);
    __mod_zone_page_state(zone, (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru), -(long)nr_taken);
    __mod_zone_page_state(zone, isolated_item, (long)nr_taken);
    spin_unlock_irq(&zone->lru_lock);

    // The accessed bits cleared are flushed from other CPUs together.
    run_flushes flushes;
    while (!list_empty(&l_hold)) {
        cond_resched();
        struct page *page = lru_to_page(&l_hold);
        list_del(&page->lru);
        if (unlikely(!page_evictable(page))) {
            putback_lru_page(page);
            continue;
        }
        if (unlikely(buffer_heads_over_limit) && page_has_private(page) && trylock_page(page)) {
            if (page_has_private(page))
                try_to_release_page(page, 0);
            unlock_page(page);
        }
        unsigned long vm_flags;
        if (page_referenced(page, 0, sc->target_mem_cgroup, &vm_flags)) {
            nr_rotated++;
            // Program text in use stays active: losing it costs more than
            // other file pages.
            if ((vm_flags & VMA_EXEC) && page_is_file_cache(page)) {
                list_add(&page->lru, &l_active);
                continue;
            }
        }
        ClearPageActive(page);
        list_add(&page->lru, &l_inactive);
    }
    flushes.finish();

    spin_lock_irq(&zone->lru_lock);
    // Referenced pages count as rotated even when deactivated: the ratio
    // measures how useful the type's pages are, not where they went.
    reclaim_stat->recent_rotated[file] += nr_rotated;
    move_active_pages_to_lru(lruvec, &l_active, &l_hold, lru);
    move_active_pages_to_lru(lruvec, &l_inactive, &l_hold, (enum lru_list)((int)lru - 1));
    __mod_zone_page_state(zone, isolated_item, -(long)nr_taken);
    spin_unlock_irq(&zone->lru_lock);
    free_hot_cold_page_list(&l_hold, true);
}

unsigned long shrink_list(enum lru_list lru, unsigned long nr_to_scan, struct lruvec *lruvec,
                          struct scan_control *sc)
{
    if (is_active_lru(lru)) {
        if (inactive_list_is_low(lruvec, lru))
            shrink_active_list(nr_to_scan, lruvec, sc, lru);
        return 0;
    }
    return shrink_inactive_list(nr_to_scan, lruvec, sc, lru);
}

void get_scan_count(struct lruvec *lruvec, struct scan_control *sc, unsigned long nr[4])
{
    struct zone *zone = lruvec_zone(lruvec);
    struct scan_count_input in = {};
    for (int lru = 0; lru < 4; lru++)
        in.size[lru] = get_lru_size(lruvec, (enum lru_list)lru);
    in.priority = sc->priority;
    in.swappiness = sc->swappiness;
    in.may_swap = sc->may_swap != 0;
    in.free_swap = get_nr_swap_pages();
    in.memcg = !global_reclaim(sc);
    in.force_scan = (current_is_kswapd() && !zone_reclaimable(zone)) || !global_reclaim(sc);
    if (global_reclaim(sc)) {
        unsigned long file = in.size[LRU_INACTIVE_FILE] + in.size[LRU_ACTIVE_FILE];
        in.file_low = file + zone_page_state(zone, NR_FREE_PAGES) <= zone->watermark[WMARK_HIGH];
    }
    struct zone_reclaim_stat *stat = &lruvec->reclaim_stat;
    spin_lock_irq(&zone->lru_lock);
    for (int i = 0; i < 2; i++) {
        in.recent_scanned[i] = stat->recent_scanned[i];
        in.recent_rotated[i] = stat->recent_rotated[i];
    }
    get_scan_count_calc(&in, nr);
    for (int i = 0; i < 2; i++) {
        stat->recent_scanned[i] = in.recent_scanned[i];
        stat->recent_rotated[i] = in.recent_rotated[i];
    }
    spin_unlock_irq(&zone->lru_lock);
}

} // namespace

extern "C" {

enum scan_balance get_scan_count_calc(struct scan_count_input *in, unsigned long nr[4])
{
    enum scan_balance balance;
    u64 fraction[2] = {0, 0};
    u64 denominator = 1;

    if (!in->may_swap || in->free_swap <= 0) {
        balance = SCAN_FILE;
    } else if (in->memcg && !in->swappiness) {
        balance = SCAN_FILE;
    } else if (!in->priority && in->swappiness) {
        balance = SCAN_EQUAL;
    } else {
        unsigned long anon = in->size[LRU_INACTIVE_ANON] + in->size[LRU_ACTIVE_ANON];
        unsigned long file = in->size[LRU_INACTIVE_FILE] + in->size[LRU_ACTIVE_FILE];
        if (!in->memcg && in->file_low) {
            // So little file cache that dropping it would thrash it.
            balance = SCAN_ANON;
        } else if (in->size[LRU_INACTIVE_FILE] >= in->size[LRU_ACTIVE_FILE]) {
            // Plenty of inactive file pages: take those first.
            balance = SCAN_FILE;
        } else {
            balance = SCAN_FRACT;
            u64 anon_prio = (u64)in->swappiness;
            u64 file_prio = 200 - anon_prio;
            // Old history weighs less: halve it once a quarter of the
            // list was scanned.
            if (in->recent_scanned[0] > anon / 4) {
                in->recent_scanned[0] /= 2;
                in->recent_rotated[0] /= 2;
            }
            if (in->recent_scanned[1] > file / 4) {
                in->recent_scanned[1] /= 2;
                in->recent_rotated[1] /= 2;
            }
            u64 ap = div64_u64(anon_prio * (in->recent_scanned[0] + 1), (u64)in->recent_rotated[0] + 1);
            u64 fp = div64_u64(file_prio * (in->recent_scanned[1] + 1), (u64)in->recent_rotated[1] + 1);
            fraction[0] = ap;
            fraction[1] = fp;
            denominator = ap + fp + 1;
        }
    }

    bool some_scanned = false;
    for (int pass = 0; !some_scanned && pass < 2; pass++) {
        for (int lru = 0; lru < 4; lru++) {
            const int file = lru >= LRU_INACTIVE_FILE ? 1 : 0;
            unsigned long size = in->size[lru];
            unsigned long scan = size >> in->priority;
            if (!scan && pass && in->force_scan)
                scan = size < SWAP_CLUSTER_MAX ? size : SWAP_CLUSTER_MAX;
            switch (balance) {
            case SCAN_EQUAL:
                break;
            case SCAN_FRACT:
                scan = (unsigned long)div64_u64((u64)scan * fraction[file], denominator);
                break;
            case SCAN_FILE:
            case SCAN_ANON:
                if ((balance == SCAN_FILE) != (file == 1))
                    scan = 0;
                break;
            }
            nr[lru] = scan;
            some_scanned |= scan != 0;
        }
    }
    return balance;
}

void shrink_lruvec(struct lruvec *lruvec, struct scan_control *sc)
{
    unsigned long nr[4], targets[4];
    unsigned long nr_reclaimed = 0;
    const unsigned long nr_to_reclaim = sc->nr_to_reclaim;

    get_scan_count(lruvec, sc, nr);
    for (int i = 0; i < 4; i++)
        targets[i] = nr[i];
    // Direct reclaim at the first priority scans the whole share: a
    // reclaimer that stopped at its goal would age the lists unevenly.
    bool scan_adjusted = global_reclaim(sc) && !current_is_kswapd() && sc->priority == DEF_PRIORITY;

    struct blk_plug plug;
    blk_start_plug(&plug);
    while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
        for (int lru = 0; lru < 4; lru++) {
            if (nr[lru]) {
                unsigned long n = nr[lru] < SWAP_CLUSTER_MAX ? nr[lru] : SWAP_CLUSTER_MAX;
                nr[lru] -= n;
                nr_reclaimed += shrink_list((enum lru_list)lru, n, lruvec, sc);
            }
        }
        if (nr_reclaimed < nr_to_reclaim || scan_adjusted)
            continue;

        // Goal met: finish the smaller type's share in proportion so the
        // balance the counts chose holds, and stop the other type.
        unsigned long nr_file = nr[LRU_INACTIVE_FILE] + nr[LRU_ACTIVE_FILE];
        unsigned long nr_anon = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
        if (!nr_file || !nr_anon)
            break;
        int stop_base, other_base;
        unsigned long percentage;
        if (nr_file > nr_anon) {
            unsigned long scan_target = targets[LRU_INACTIVE_ANON] + targets[LRU_ACTIVE_ANON] + 1;
            stop_base = LRU_INACTIVE_ANON;
            other_base = LRU_INACTIVE_FILE;
            percentage = (unsigned long)div64_u64((u64)nr_anon * 100, scan_target);
        } else {
            unsigned long scan_target = targets[LRU_INACTIVE_FILE] + targets[LRU_ACTIVE_FILE] + 1;
            stop_base = LRU_INACTIVE_FILE;
            other_base = LRU_INACTIVE_ANON;
            percentage = (unsigned long)div64_u64((u64)nr_file * 100, scan_target);
        }
        nr[stop_base] = 0;
        nr[stop_base + 1] = 0;
        for (int lru = other_base; lru <= other_base + 1; lru++) {
            unsigned long scanned = targets[lru] - nr[lru];
            nr[lru] = (unsigned long)div64_u64((u64)targets[lru] * (100 - percentage), 100);
            nr[lru] -= nr[lru] < scanned ? nr[lru] : scanned;
        }
        scan_adjusted = true;
    }
    blk_finish_plug(&plug);
    sc->nr_reclaimed += nr_reclaimed;

    // Keeps the anon lists in ratio even when nothing anonymous was taken.
    if (inactive_anon_is_low(lruvec))
        shrink_active_list(SWAP_CLUSTER_MAX, lruvec, sc, LRU_ACTIVE_ANON);
    // Dirty-page throttling of the reclaimer belongs to the write-back
    // limits; with none configured there is nothing to wait for.
}

} // extern "C"

namespace {

// Reclaim feeding a high-order allocation keeps going in a zone until
// compaction has enough free pages to work with.
bool should_continue_reclaim(struct zone *zone, unsigned long nr_reclaimed, unsigned long nr_scanned,
                             struct scan_control *sc)
{
    if (!(sc->order && (sc->order > 3 || sc->priority < DEF_PRIORITY - 2)))
        return false;
    if (sc->gfp_mask & GFP_RETRY_HARD) {
        if (!nr_reclaimed && !nr_scanned)
            return false;
    } else {
        if (!nr_reclaimed)
            return false;
    }
    unsigned long pages_for_compaction = 2UL << sc->order;
    unsigned long inactive_lru_pages = zone_page_state(zone, NR_INACTIVE_FILE);
    if (get_nr_swap_pages() > 0)
        inactive_lru_pages += zone_page_state(zone, NR_INACTIVE_ANON);
    if (sc->nr_reclaimed < pages_for_compaction && inactive_lru_pages > pages_for_compaction)
        return true;
    switch (compaction_suitable(zone, sc->order)) {
    case COMPACTION_PARTIAL:
    case COMPACTION_CONTINUE:
        return false;
    default:
        return true;
    }
}

} // namespace

extern "C" {

void shrink_zone(struct zone *zone, struct scan_control *sc)
{
    unsigned long nr_reclaimed, nr_scanned;
    do {
        nr_reclaimed = sc->nr_reclaimed;
        nr_scanned = sc->nr_scanned;
        // Every group of the target's subtree in turn, continuing the round
        // other reclaimers of this zone and priority left off; without
        // memory control groups the hierarchy is the zone's lists alone.
        struct mem_cgroup *root = sc->target_mem_cgroup;
        struct mem_cgroup_reclaim_cookie reclaim = {zone, sc->priority, 0};
        struct mem_cgroup *memcg = mem_cgroup_iter(root, nullptr, &reclaim);
        if (!memcg) {
            struct lruvec *lruvec = mem_cgroup_zone_lruvec(zone, root);
            sc->swappiness = mem_cgroup_swappiness(root);
            shrink_lruvec(lruvec, sc);
        }
        while (memcg) {
            struct lruvec *lruvec = mem_cgroup_zone_lruvec(zone, memcg);
            sc->swappiness = mem_cgroup_swappiness(memcg);
            shrink_lruvec(lruvec, sc);
            // Group reclaim stops at its goal; global reclaim is fair to all.
            if (!global_reclaim(sc) && sc->nr_reclaimed >= sc->nr_to_reclaim) {
                mem_cgroup_iter_break(root, memcg);
                break;
            }
            memcg = mem_cgroup_iter(root, memcg, &reclaim);
        }
        vmpressure(sc->gfp_mask, sc->target_mem_cgroup, sc->nr_scanned - nr_scanned,
                   sc->nr_reclaimed - nr_reclaimed);
    } while (should_continue_reclaim(zone, sc->nr_reclaimed - nr_reclaimed, sc->nr_scanned - nr_scanned, sc));
}

unsigned long zone_reclaimable_pages(struct zone *zone)
{
    unsigned long nr = zone_page_state(zone, NR_ACTIVE_FILE) + zone_page_state(zone, NR_INACTIVE_FILE);
    if (get_nr_swap_pages() > 0)
        nr += zone_page_state(zone, NR_ACTIVE_ANON) + zone_page_state(zone, NR_INACTIVE_ANON);
    return nr;
}

bool zone_reclaimable(struct zone *zone) { return zone->pages_scanned < zone_reclaimable_pages(zone) * 6; }


} // extern "C"

namespace {

bool compaction_ready(struct zone *zone, int order)
{
    unsigned long balance_gap = zone->watermark[WMARK_LOW];
    unsigned long pct = (zone->managed_pages + 99) / 100;
    if (pct < balance_gap)
        balance_gap = pct;
    unsigned long watermark = zone->watermark[WMARK_HIGH] + balance_gap + (2UL << order);
    bool watermark_ok = zone_watermark_ok_safe(zone, 0, watermark, 0, 0);
    if (compaction_suitable(zone, order) == COMPACTION_SKIPPED)
        return false;
    return watermark_ok;
}

// One pass over the zones of the list; true when it gave way to
// compaction.
bool shrink_zones(struct zonelist *zonelist, struct scan_control *sc)
{
    struct zoneref *z;
    struct zone *zone;
    unsigned long lru_pages = 0;
    bool aborted_reclaim = false;
    gfp_t orig_mask = sc->gfp_mask;
    enum zone_type requested_highidx = gfp_zone(sc->gfp_mask);
    struct shrink_control shrink = {};
    shrink.gfp_mask = sc->gfp_mask;

    // Buffer heads live in low memory: free them through any zone.
    if (buffer_heads_over_limit)
        sc->gfp_mask |= GFP_ZONE_HIGHMEM;

    for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(sc->gfp_mask), sc->nodemask) {
        if (!populated_zone(zone))
            continue;
        if (global_reclaim(sc)) {
            lru_pages += zone_reclaimable_pages(zone);
            shrink.nodes_to_scan.bits[0] = 1; // the one node
            if (sc->priority != DEF_PRIORITY && !zone_reclaimable(zone))
                continue;
            // Enough free already for compaction to make the block.
            if (sc->order > 3 && zone_idx(zone) <= requested_highidx && compaction_ready(zone, sc->order)) {
                aborted_reclaim = true;
                continue;
            }
            // The groups furthest over their soft limit give first.
            unsigned long nr_soft_scanned = 0;
            sc->nr_reclaimed += mem_cgroup_soft_limit_reclaim(zone, sc->order, sc->gfp_mask, &nr_soft_scanned);
            sc->nr_scanned += nr_soft_scanned;
        }
        shrink_zone(zone, sc);
    }

    if (global_reclaim(sc)) {
        shrink_slab(&shrink, sc->nr_scanned, lru_pages);
        struct reclaim_state *rs = current->reclaim_state;
        if (rs) {
            sc->nr_reclaimed += rs->reclaimed_slab;
            rs->reclaimed_slab = 0;
        }
    }
    sc->gfp_mask = orig_mask;
    return aborted_reclaim;
}

bool all_unreclaimable(struct zonelist *zonelist, struct scan_control *sc)
{
    struct zoneref *z;
    struct zone *zone;
    for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(sc->gfp_mask), sc->nodemask) {
        if (!populated_zone(zone))
            continue;
        if (zone_reclaimable(zone))
            return false;
    }
    return true;
}

unsigned long do_try_to_free_pages(struct zonelist *zonelist, struct scan_control *sc)
{
    unsigned long total_scanned = 0;
    bool aborted_reclaim = false;

    if (global_reclaim(sc))
        count_vm_event(ALLOCSTALL);
    do {
        vmpressure_prio(sc->gfp_mask, sc->target_mem_cgroup, sc->priority);
        sc->nr_scanned = 0;
        aborted_reclaim = shrink_zones(zonelist, sc);
        total_scanned += sc->nr_scanned;
        if (sc->nr_reclaimed >= sc->nr_to_reclaim)
            break;
        if (sc->priority < DEF_PRIORITY - 2)
            sc->may_writepage = 1;
        // Scanning a lot without freeing: dirty pages are in the way.
        // Ask the flushers to write some so the next pass finds them clean.
        unsigned long writeback_threshold = sc->nr_to_reclaim + sc->nr_to_reclaim / 2;
        if (total_scanned > writeback_threshold) {
            wakeup_flusher_threads(laptop_mode ? 0 : (long)total_scanned, WB_REASON_TRY_TO_FREE_PAGES);
            sc->may_writepage = 1;
        }
    } while (--sc->priority >= 0 && !aborted_reclaim);

    if (sc->nr_reclaimed)
        return sc->nr_reclaimed;
    // Hibernation disables the OOM killer: nothing for the caller to gain.
    if (oom_killer_disabled)
        return 0;
    // Compaction may still make the block: no OOM yet.
    if (aborted_reclaim)
        return 1;
    if (global_reclaim(sc) && !all_unreclaimable(zonelist, sc))
        return 1;
    return 0;
}

} // namespace

extern "C" {

bool pfmemalloc_watermark_ok(pg_data_t *pgdat)
{
    unsigned long pfmemalloc_reserve = 0, free_pages = 0;
    for (int i = 0; i <= ZONE_NORMAL; i++) {
        struct zone *zone = &pgdat->node_zones[i];
        if (!populated_zone(zone))
            continue;
        pfmemalloc_reserve += zone->watermark[WMARK_MIN];
        free_pages += zone_page_state(zone, NR_FREE_PAGES);
    }
    if (!pfmemalloc_reserve)
        return true;
    bool wmark_ok = free_pages > pfmemalloc_reserve / 2;
    // The thread restores the reserves; make sure it works on them.
    if (!wmark_ok && waitqueue_active(&pgdat->kswapd_wait)) {
        if (pgdat->classzone_idx > ZONE_NORMAL)
            pgdat->classzone_idx = ZONE_NORMAL;
        wake_up_interruptible(&pgdat->kswapd_wait);
    }
    return wmark_ok;
}

} // extern "C"

namespace {

// Holds back direct reclaimers while the low zones' reserves are gone, so
// that the thread can restore them; true when the task was killed meanwhile.
bool throttle_direct_reclaim(gfp_t gfp_mask, struct zonelist *zonelist, nodemask_t *nodemask)
{
    if (current->flags & TSK_KTHREAD)
        return false;
    if (fatal_signal_pending(current))
        return false;
    struct zoneref *z;
    struct zone *zone;
    pg_data_t *pgdat = nullptr;
    for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(gfp_mask), nodemask) {
        if (zone_idx(zone) > ZONE_NORMAL)
            continue;
        pgdat = zone->zone_pgdat;
        break;
    }
    if (!pgdat)
        return false;
    if (pfmemalloc_watermark_ok(pgdat))
        return false;
    count_vm_event(PGSCAN_DIRECT_THROTTLE);
    if (!(gfp_mask & GFP_MAY_FS)) {
        wait_until(&pgdat->pfmemalloc_wait, TASK_INTERRUPTIBLE, 250, [&] { return pfmemalloc_watermark_ok(pgdat); });
    } else {
        wait_until(&pgdat->pfmemalloc_wait, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT,
                   [&] { return pfmemalloc_watermark_ok(pgdat); });
    }
    return fatal_signal_pending(current);
}

} // namespace

extern "C" {

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask)
{
    if (current->flags & TSK_MEMALLOC_NOIO)
        gfp_mask &= ~(GFP_MAY_IO | GFP_MAY_FS);
    struct scan_control sc = {};
    sc.gfp_mask = gfp_mask;
    sc.may_writepage = !laptop_mode;
    sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
    sc.may_unmap = 1;
    sc.may_swap = 1;
    sc.order = order;
    sc.priority = DEF_PRIORITY;
    sc.target_mem_cgroup = nullptr;
    sc.nodemask = nodemask;
    // Killed while held back: its exit frees memory, no OOM kill for it.
    if (throttle_direct_reclaim(gfp_mask, zonelist, nodemask))
        return 1;
    return do_try_to_free_pages(zonelist, &sc);
}

unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap)
{
    struct scan_control sc = {};
    sc.may_writepage = !laptop_mode;
    sc.may_unmap = 1;
    sc.may_swap = !noswap;
    sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
    sc.order = 0;
    sc.priority = DEF_PRIORITY;
    sc.target_mem_cgroup = memcg;
    sc.gfp_mask = (gfp_mask & GFP_RECLAIM_MASK) | (GFP_HIGHUSER_MOVABLE_CTX & ~GFP_RECLAIM_MASK);
    // Pages of any zone count against the group's limit: reclaim from all.
    struct zonelist *zonelist = node_zonelist(mem_cgroup_select_victim_node(memcg), sc.gfp_mask);
    return do_try_to_free_pages(zonelist, &sc);
}

unsigned long mem_cgroup_shrink_node_zone(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap, struct zone *zone,
                                          unsigned long *nr_scanned)
{
    struct scan_control sc = {};
    sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
    sc.target_mem_cgroup = memcg;
    sc.may_writepage = !laptop_mode;
    sc.may_unmap = 1;
    sc.may_swap = !noswap;
    sc.order = 0;
    sc.priority = 0;
    sc.swappiness = mem_cgroup_swappiness(memcg);
    sc.gfp_mask = (gfp_mask & GFP_RECLAIM_MASK) | (GFP_HIGHUSER_MOVABLE_CTX & ~GFP_RECLAIM_MASK);
    // One pass over the group's own lists in this zone.
    shrink_lruvec(mem_cgroup_zone_lruvec(zone, memcg), &sc);
    *nr_scanned = sc.nr_scanned;
    return sc.nr_reclaimed;
}

unsigned long shrink_all_memory(unsigned long nr_to_reclaim)
{
    struct reclaim_state reclaim_state = {};
    struct scan_control sc = {};
    sc.gfp_mask = GFP_HIGHUSER_MOVABLE_CTX;
    sc.may_swap = 1;
    sc.may_unmap = 1;
    sc.may_writepage = 1;
    sc.nr_to_reclaim = nr_to_reclaim;
    sc.hibernation_mode = 1;
    sc.order = 0;
    sc.priority = DEF_PRIORITY;
    struct zonelist *zonelist = node_zonelist(numa_node_id(), sc.gfp_mask);
    struct task_struct *p = current;
    p->flags |= TSK_MEMALLOC;
    p->reclaim_state = &reclaim_state;
    unsigned long nr_reclaimed = do_try_to_free_pages(zonelist, &sc);
    p->reclaim_state = nullptr;
    p->flags &= ~TSK_MEMALLOC;
    return nr_reclaimed;
}

// ===========================================================================
// The background thread
// ===========================================================================

unsigned long kswapd_runs;

bool zone_balanced(struct zone *zone, int order, unsigned long balance_gap, int classzone_idx)
{
    if (!zone_watermark_ok_safe(zone, (unsigned int)order, zone->watermark[WMARK_HIGH] + balance_gap,
                                classzone_idx, 0))
        return false;
    if (order > 0 && compaction_suitable(zone, order) == COMPACTION_SKIPPED)
        return false;
    return true;
}

bool pgdat_balanced(pg_data_t *pgdat, int order, int classzone_idx)
{
    unsigned long managed_pages = 0, balanced_pages = 0;
    for (int i = 0; i <= classzone_idx; i++) {
        struct zone *zone = &pgdat->node_zones[i];
        if (!populated_zone(zone))
            continue;
        managed_pages += zone->managed_pages;
        // A zone nothing more can be taken from is as good as balanced:
        // the thread would spin on it otherwise.
        if (!zone_reclaimable(zone)) {
            balanced_pages += zone->managed_pages;
            continue;
        }
        if (zone_balanced(zone, order, 0, i))
            balanced_pages += zone->managed_pages;
        else if (!order)
            return false;
    }
    if (order)
        return balanced_pages >= managed_pages / 4;
    return true;
}

} // extern "C"

namespace {

unsigned long balance_gap_of(struct zone *zone)
{
    unsigned long gap = (zone->managed_pages + 99) / 100;
    return gap < zone->watermark[WMARK_LOW] ? gap : zone->watermark[WMARK_LOW];
}

bool prepare_kswapd_sleep(pg_data_t *pgdat, int order, long remaining, int classzone_idx)
{
    if (remaining)
        return false;
    // About to sleep: direct reclaimers held back must not wait for us.
    if (waitqueue_active(&pgdat->pfmemalloc_wait))
        wake_up_all(&pgdat->pfmemalloc_wait);
    return pgdat_balanced(pgdat, order, classzone_idx);
}

bool kswapd_shrink_zone(struct zone *zone, int classzone_idx, struct scan_control *sc, unsigned long lru_pages,
                        unsigned long *nr_attempted)
{
    int testorder = sc->order;
    struct reclaim_state *reclaim_state = current->reclaim_state;
    struct shrink_control shrink = {};
    shrink.gfp_mask = sc->gfp_mask;
    shrink.nodes_to_scan.bits[0] = 1; // the one node

    sc->nr_to_reclaim = zone->watermark[WMARK_HIGH] > SWAP_CLUSTER_MAX ? zone->watermark[WMARK_HIGH]
                                                                        : SWAP_CLUSTER_MAX;
    // Compaction makes the block: reclaim for order 0 then.
    if (sc->order > 0 && compaction_suitable(zone, sc->order) != COMPACTION_SKIPPED)
        testorder = 0;
    unsigned long balance_gap = balance_gap_of(zone);
    if (!(buffer_heads_over_limit && is_highmem(zone)) &&
        zone_balanced(zone, testorder, balance_gap, classzone_idx))
        return true;

    shrink_zone(zone, sc);
    if (reclaim_state)
        reclaim_state->reclaimed_slab = 0;
    shrink_slab(&shrink, sc->nr_scanned, lru_pages);
    if (reclaim_state)
        sc->nr_reclaimed += reclaim_state->reclaimed_slab;

    *nr_attempted += sc->nr_to_reclaim;
    zone_clear_flag(zone, ZONE_WRITEBACK);
    // Balanced again: the congestion and dirty tail were this round's.
    if (zone_reclaimable(zone) && zone_balanced(zone, testorder, 0, classzone_idx)) {
        zone_clear_flag(zone, ZONE_CONGESTED);
        zone_clear_flag(zone, ZONE_TAIL_LRU_DIRTY);
    }
    return sc->nr_scanned >= sc->nr_to_reclaim;
}

int balance_pgdat(pg_data_t *pgdat, int order, int *classzone_idx)
{
    int end_zone = 0;
    struct scan_control sc = {};
    sc.gfp_mask = GFP_KERNEL_CTX;
    sc.priority = DEF_PRIORITY;
    sc.may_unmap = 1;
    sc.may_swap = 1;
    sc.may_writepage = !laptop_mode;
    sc.order = order;
    sc.target_mem_cgroup = nullptr;
    count_vm_event(PAGEOUTRUN);
    kswapd_runs++;

    do {
        unsigned long lru_pages = 0;
        unsigned long nr_attempted = 0;
        bool raise_priority = true;
        bool pgdat_needs_compaction = order > 0;
        bool all_balanced = true;
        sc.nr_reclaimed = 0;

        for (int i = pgdat->nr_zones - 1; i >= 0; i--) {
            struct zone *zone = pgdat->node_zones + i;
            if (!populated_zone(zone))
                continue;
            if (sc.priority != DEF_PRIORITY && !zone_reclaimable(zone))
                continue;
            // Age the anonymous lists even when only file pages go.
            if (total_swap_pages) {
                struct lruvec *lruvec = mem_cgroup_zone_lruvec(zone, nullptr);
                if (inactive_anon_is_low(lruvec))
                    shrink_active_list(SWAP_CLUSTER_MAX, lruvec, &sc, LRU_ACTIVE_ANON);
            }
            if (buffer_heads_over_limit && is_highmem_idx((enum zone_type)i)) {
                end_zone = i;
                all_balanced = false;
                break;
            }
            if (!zone_balanced(zone, order, 0, 0)) {
                end_zone = i;
                all_balanced = false;
                break;
            }
            zone_clear_flag(zone, ZONE_CONGESTED);
            zone_clear_flag(zone, ZONE_TAIL_LRU_DIRTY);
        }
        if (all_balanced)
            goto out;

        for (int i = 0; i <= end_zone; i++) {
            struct zone *zone = pgdat->node_zones + i;
            if (!populated_zone(zone))
                continue;
            lru_pages += zone_reclaimable_pages(zone);
            // A block of the order exists somewhere: no compaction needed.
            if (pgdat_needs_compaction &&
                zone_watermark_ok(zone, (unsigned int)order, zone->watermark[WMARK_LOW], *classzone_idx, 0))
                pgdat_needs_compaction = false;
        }

        if (sc.priority < DEF_PRIORITY - 2)
            sc.may_writepage = 1;

        for (int i = 0; i <= end_zone; i++) {
            struct zone *zone = pgdat->node_zones + i;
            if (!populated_zone(zone))
                continue;
            if (sc.priority != DEF_PRIORITY && !zone_reclaimable(zone))
                continue;
            sc.nr_scanned = 0;
            // The groups furthest over their soft limit give first.
            unsigned long nr_soft_scanned = 0;
            sc.nr_reclaimed += mem_cgroup_soft_limit_reclaim(zone, order, sc.gfp_mask, &nr_soft_scanned);
            if (kswapd_shrink_zone(zone, end_zone, &sc, lru_pages, &nr_attempted))
                raise_priority = false;
        }

        if (waitqueue_active(&pgdat->pfmemalloc_wait) && pfmemalloc_watermark_ok(pgdat))
            wake_up_all(&pgdat->pfmemalloc_wait);

        // Enough for the block has been freed; fragmentation is
        // compaction's to solve, so balance for order 0 from here on.
        if (order && sc.nr_reclaimed >= 2UL << order) {
            order = 0;
            sc.order = 0;
        }
        if (try_to_freeze() || kthread_should_stop())
            break;
        if (pgdat_needs_compaction && sc.nr_reclaimed > nr_attempted)
            compact_pgdat(pgdat, order);
        if (raise_priority || !sc.nr_reclaimed)
            sc.priority--;
    } while (sc.priority >= 1 && !pgdat_balanced(pgdat, order, *classzone_idx));

out:
    *classzone_idx = end_zone;
    return order;
}

void kswapd_try_to_sleep(pg_data_t *pgdat, int order, int classzone_idx)
{
    long remaining = 0;
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    if (freezing(current) || kthread_should_stop())
        return;
    prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);

    // A short nap first: a wake-up within it means the pressure goes on.
    if (prepare_kswapd_sleep(pgdat, order, remaining, classzone_idx)) {
        remaining = schedule_timeout(RECLAIM_CONGESTION_WAIT);
        finish_wait(&pgdat->kswapd_wait, &wait);
        prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
    }

    if (prepare_kswapd_sleep(pgdat, order, remaining, classzone_idx)) {
        // Asleep, the counters may drift by the normal amounts; awake,
        // the tighter pressure thresholds keep the watermark test honest.
        set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
        reset_isolation_suitable(pgdat);
        if (!kthread_should_stop())
            schedule();
        set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
    } else {
        if (remaining)
            count_vm_event(KSWAPD_LOW_WMARK_HIT_QUICKLY);
        else
            count_vm_event(KSWAPD_HIGH_WMARK_HIT_QUICKLY);
    }
    finish_wait(&pgdat->kswapd_wait, &wait);
}

int kswapd(void *p)
{
    pg_data_t *pgdat = (pg_data_t *)p;
    struct task_struct *tsk = current;
    struct reclaim_state reclaim_state = {};
    const int top_zone = pgdat->nr_zones - 1;
    int order = 0, new_order = 0, balanced_order = 0;
    int classzone_idx = top_zone, new_classzone_idx = top_zone, balanced_classzone_idx = top_zone;

    // One node: the thread may run on every CPU, as it does by default.
    tsk->reclaim_state = &reclaim_state;
    tsk->flags |= TSK_MEMALLOC | TSK_SWAPWRITE | TSK_KSWAPD;

    for (;;) {
        // The last run finished the last request: look for a new one.
        if (balanced_classzone_idx >= new_classzone_idx && balanced_order == new_order) {
            new_order = pgdat->kswapd_max_order;
            new_classzone_idx = pgdat->classzone_idx;
            pgdat->kswapd_max_order = 0;
            pgdat->classzone_idx = (enum zone_type)top_zone;
        }
        if (order < new_order || classzone_idx > new_classzone_idx) {
            // A larger request came in during the run: no sleep.
            order = new_order;
            classzone_idx = new_classzone_idx;
        } else {
            kswapd_try_to_sleep(pgdat, balanced_order, balanced_classzone_idx);
            order = pgdat->kswapd_max_order;
            classzone_idx = pgdat->classzone_idx;
            new_order = order;
            new_classzone_idx = classzone_idx;
            pgdat->kswapd_max_order = 0;
            pgdat->classzone_idx = (enum zone_type)top_zone;
        }
        bool was_frozen = try_to_freeze();
        if (kthread_should_stop())
            break;
        if (!was_frozen) {
            balanced_classzone_idx = classzone_idx;
            balanced_order = balance_pgdat(pgdat, order, &balanced_classzone_idx);
        }
    }

    tsk->flags &= ~(TSK_MEMALLOC | TSK_SWAPWRITE | TSK_KSWAPD);
    tsk->reclaim_state = nullptr;
    return 0;
}

} // namespace

extern "C" {

void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx)
{
    if (!populated_zone(zone))
        return;
    pg_data_t *pgdat = zone->zone_pgdat;
    // Read and reset by the thread without a lock: a lost update only
    // changes the order or zone of its next run.
    if (pgdat->kswapd_max_order < order) {
        pgdat->kswapd_max_order = order;
        if (classzone_idx < pgdat->classzone_idx)
            pgdat->classzone_idx = classzone_idx;
    }
    if (!waitqueue_active(&pgdat->kswapd_wait))
        return;
    if (zone_balanced(zone, order, 0, 0))
        return;
    wake_up_interruptible(&pgdat->kswapd_wait);
}

void wake_all_kswapds(unsigned int order, struct zonelist *zonelist, enum zone_type high_zoneidx,
                      enum zone_type classzone_idx)
{
    struct zoneref *z;
    struct zone *zone;
    for_each_zone_zonelist(zone, z, zonelist, high_zoneidx) wakeup_kswapd(zone, (int)order, classzone_idx);
}

int kswapd_run(int nid)
{
    pg_data_t *pgdat = NODE_DATA(nid);
    if (pgdat->kswapd)
        return 0;
    struct task_struct *t = kthread_run(kswapd, pgdat, "kswapd%d", nid);
    if (IS_ERR(t)) {
        if (system_state == SYSTEM_BOOTING)
            panic("Failed to start kswapd on node %d\n", nid);
        pr_err("vmscan: Failed to start kswapd on node %d\n", nid);
        return (int)PTR_ERR(t);
    }
    pgdat->kswapd = t;
    return 0;
}

void kswapd_stop(int nid)
{
    pg_data_t *pgdat = NODE_DATA(nid);
    (void)nid; // one node
    struct task_struct *kswapd = pgdat->kswapd;
    if (kswapd) {
        kthread_stop(kswapd);
        pgdat->kswapd = nullptr;
    }
}

} // extern "C"

namespace {

// The swap address spaces and the read-ahead size are set up by the swap
// code's own initcall, before this one.
int kswapd_init() { return kswapd_run(0); }

} // namespace

device_initcall(kswapd_init);
