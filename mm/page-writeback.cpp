// Dirty pages: dirtying page-cache pages and keeping the dirty and
// writeback counters of zones and backing devices exact, and the
// bookkeeping of a page that goes under writeback and comes back.
//
// Walking a mapping writes its dirty pages through the file system's
// writepage; the global dirty thresholds tell the flusher when background
// write-out is due.  Throttling of dirtiers is only real in its first
// step: a device that does not count dirty pages is never throttled.  (An anonymous page's
// dirty state lives in its page-table entries: the fault paths never need
// these calls for it.)
#include <climits>

#include <tovix/backing-dev.h>
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/flex_proportions.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/memcontrol.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>
#include <tovix/pagevec.h>
#include <tovix/percpu.h>
#include <tovix/rmap.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/vmstat.h>
#include <tovix/writeback.h>

namespace {

template <typename T> constexpr T min_of(T a, T b) { return a < b ? a : b; }

// Completed write-outs of all devices, aged by periods: each device's
// share of them (its `completions`) is its share of the dirty limit.
struct fprop_global writeout_completions;

// Pages dirtied on this CPU since its last throttling check.
DEFINE_PER_CPU(int, bdp_ratelimits);

// A task that writes on behalf of others (a file server) gets a quarter
// more room below the thresholds.
constexpr unsigned int TASK_LESS_THROTTLE = 0x100000;

// One aging period of the write-out proportion, in ticks (3 seconds).
constexpr unsigned long VM_COMPLETIONS_PERIOD_LEN = 3 * HZ;

// The end of the current aging period; 0 while aging is stopped.
unsigned long writeout_period_time;
struct timer_list writeout_period_timer;

// The end of the period that starts at `t`; 0 means "stopped", so a
// period that would end at 0 ends a tick later.
unsigned long wp_next_time(unsigned long t)
{
    t += VM_COMPLETIONS_PERIOD_LEN;
    return t ? t : 1;
}

// Ages the write-out proportion by the periods that passed and re-arms
// for the next boundary; stops once nothing is left to age.
void writeout_period(unsigned long)
{
    int miss_periods = (int)((jiffies - writeout_period_time) / VM_COMPLETIONS_PERIOD_LEN);
    if (fprop_new_period(&writeout_completions, miss_periods + 1)) {
        writeout_period_time = wp_next_time(writeout_period_time + miss_periods * VM_COMPLETIONS_PERIOD_LEN);
        mod_timer(&writeout_period_timer, writeout_period_time);
    } else {
        writeout_period_time = 0;
    }
}

// The writer generic_writepages hands to write_cache_pages: the
// mapping's writepage, with a failure remembered in the mapping for
// fsync to collect.
int writepage_into_mapping(struct page *page, struct writeback_control *wbc, void *data)
{
    auto *mapping = static_cast<struct address_space *>(data);
    int ret = mapping->a_ops->writepage(page, wbc);
    if (ret < 0)
        mapping_set_error(mapping, ret);
    return ret;
}

} // namespace

extern "C" {

unsigned int dirty_writeback_interval = 5 * 100; // centiseconds
int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
int vm_highmem_is_dirtyable;

void __init page_writeback_init(void)
{
    fprop_global_init(&writeout_completions);
    setup_timer(&writeout_period_timer, writeout_period, 0);
}

// ---- Dirtying

void account_page_dirtied(struct page *page, struct address_space *mapping)
{
    if (!mapping_cap_account_dirty(mapping))
        return;
    __inc_zone_page_state(page, NR_FILE_DIRTY);
    __inc_zone_page_state(page, NR_DIRTIED);
    __inc_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
    __inc_bdi_stat(mapping->backing_dev_info, BDI_DIRTIED);
    (*this_cpu_ptr(&bdp_ratelimits))++; // interrupts are off
}

void account_page_redirty(struct page *page)
{
    struct address_space *mapping = page->mapping;
    if (!mapping || !mapping_cap_account_dirty(mapping))
        return;
    dec_zone_page_state(page, NR_DIRTIED);
    dec_bdi_stat(mapping->backing_dev_info, BDI_DIRTIED);
}

int __set_page_dirty_no_writeback(struct page *page)
{
    return !TestSetPageDirty(page);
}

int __set_page_dirty_nobuffers(struct page *page)
{
    if (TestSetPageDirty(page))
        return 0;
    struct address_space *mapping = page_mapping(page);
    if (!mapping)
        return 1;
    unsigned long flags;
    spin_lock_irqsave(&mapping->tree_lock, flags);
    struct address_space *mapping2 = page_mapping(page);
    if (mapping2) { // truncation may have taken it out meanwhile
        BUG_ON(mapping2 != mapping);
        account_page_dirtied(page, mapping);
        radix_tree_tag_set(&mapping->page_tree, (u32)page_index(page), PCTAG_DIRTY);
    }
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
    if (mapping->host)
        __mark_inode_dirty(mapping->host, IST_DIRTY_PAGES);
    return 1;
}

int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page)
{
    wbc->pages_skipped++;
    account_page_redirty(page);
    return __set_page_dirty_nobuffers(page);
}

int set_page_dirty(struct page *page)
{
    // An anonymous page's mapping field points at its anon_vma: it has no
    // address space (page_mapping answers null, or the swap cache's).
    struct address_space *mapping = page_mapping(page);
    if (mapping) {
        // A page dirtied again is no longer a candidate for immediate
        // reclaim; writeback's own use of the bit is left alone.
        ClearPageReclaim(page);
        int (*spd)(struct page *) = mapping->a_ops->set_page_dirty;
        if (!spd)
            spd = __set_page_dirty_buffers;
        return spd(page);
    }
    if (!PageDirty(page)) {
        if (!TestSetPageDirty(page))
            return 1;
    }
    return 0;
}

int set_page_dirty_lock(struct page *page)
{
    lock_page(page);
    int ret = set_page_dirty(page);
    unlock_page(page);
    return ret;
}

int set_page_dirty_balance(struct page *page)
{
    if (set_page_dirty(page)) {
        struct address_space *mapping = page_mapping(page);
        if (mapping)
            balance_dirty_pages_ratelimited(mapping);
        return 1;
    }
    return 0;
}

int clear_page_dirty_for_io(struct page *page)
{
    BUG_ON(!PageLocked(page));
    struct address_space *mapping = page_mapping(page);
    if (mapping && mapping_cap_account_dirty(mapping)) {
        // Write-protect the page everywhere first, so that a later write
        // through a mapping dirties it again by a fault; dirt a mapping
        // already left moves to the page.
        if (page_mkclean(page))
            set_page_dirty(page);
        if (TestClearPageDirty(page)) {
            dec_zone_page_state(page, NR_FILE_DIRTY);
            dec_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
            return 1;
        }
        return 0;
    }
    return TestClearPageDirty(page);
}

void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
    if (!bdi_cap_account_dirty(mapping->backing_dev_info))
        return; // never throttled
    NOT_BUILT("balance_dirty_pages_ratelimited (dirty-page throttling)");
}

// ---- Writeback state of a page

// One completed write-out of the device; interrupts off.
void __bdi_writeout_inc(struct backing_dev_info *bdi)
{
    __inc_bdi_stat(bdi, BDI_WRITTEN);
    __fprop_inc_percpu_max(&writeout_completions, &bdi->completions, (int)bdi->max_prop_frac);
    if (!READ_ONCE(writeout_period_time)) {
        writeout_period_time = wp_next_time(jiffies);
        mod_timer(&writeout_period_timer, writeout_period_time);
    }
}

void bdi_writeout_inc(struct backing_dev_info *bdi)
{
    unsigned long flags;
    local_irq_save(flags);
    __bdi_writeout_inc(bdi);
    local_irq_restore(flags);
}

int __test_set_page_writeback(struct page *page, bool keep_write)
{
    struct address_space *mapping = page_mapping(page);
    bool locked;
    unsigned long memcg_flags;
    int ret;
    mem_cgroup_begin_update_page_stat(page, &locked, &memcg_flags);
    if (mapping) {
        struct backing_dev_info *bdi = mapping->backing_dev_info;
        unsigned long flags;
        spin_lock_irqsave(&mapping->tree_lock, flags);
        ret = TestSetPageWriteback(page);
        if (!ret) {
            radix_tree_tag_set(&mapping->page_tree, (u32)page_index(page), PCTAG_WRITEBACK);
            if (bdi_cap_account_writeback(bdi))
                __inc_bdi_stat(bdi, BDI_WRITEBACK);
        }
        if (!PageDirty(page))
            radix_tree_tag_clear(&mapping->page_tree, (u32)page_index(page), PCTAG_DIRTY);
        if (!keep_write)
            radix_tree_tag_clear(&mapping->page_tree, (u32)page_index(page), PCTAG_TOWRITE);
        spin_unlock_irqrestore(&mapping->tree_lock, flags);
    } else {
        ret = TestSetPageWriteback(page);
    }
    if (!ret) {
        mem_cgroup_update_page_stat(page, MEM_CGROUP_STAT_WRITEBACK, 1);
        inc_zone_page_state(page, NR_WRITEBACK);
    }
    mem_cgroup_end_update_page_stat(page, &locked, &memcg_flags);
    return ret;
}

int test_clear_page_writeback(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    bool locked;
    unsigned long memcg_flags;
    int ret;
    mem_cgroup_begin_update_page_stat(page, &locked, &memcg_flags);
    if (mapping) {
        struct backing_dev_info *bdi = mapping->backing_dev_info;
        unsigned long flags;
        spin_lock_irqsave(&mapping->tree_lock, flags);
        ret = TestClearPageWriteback(page);
        if (ret) {
            radix_tree_tag_clear(&mapping->page_tree, (u32)page_index(page), PCTAG_WRITEBACK);
            if (bdi_cap_account_writeback(bdi)) {
                __dec_bdi_stat(bdi, BDI_WRITEBACK);
                __bdi_writeout_inc(bdi);
            }
        }
        spin_unlock_irqrestore(&mapping->tree_lock, flags);
    } else {
        ret = TestClearPageWriteback(page);
    }
    if (ret) {
        mem_cgroup_update_page_stat(page, MEM_CGROUP_STAT_WRITEBACK, -1);
        dec_zone_page_state(page, NR_WRITEBACK);
        inc_zone_page_state(page, NR_WRITTEN);
    }
    mem_cgroup_end_update_page_stat(page, &locked, &memcg_flags);
    return ret;
}

void wait_for_stable_page(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    if (mapping && bdi_cap_stable_pages_required(mapping->backing_dev_info))
        wait_on_page_writeback(page);
}

// Copies the dirty tag to the to-write tag over [start, end], a batch at
// a time so that tree_lock is never held long: an integrity walk writes
// exactly what was dirty when it began.
void tag_pages_for_writeback(struct address_space *mapping, unsigned long start, unsigned long end)
{
    constexpr unsigned long WRITEBACK_TAG_BATCH = 4096;
    unsigned long tagged;
    do {
        u32 first = (u32)start;
        spin_lock_irq(&mapping->tree_lock);
        tagged = radix_tree_range_tag_if_tagged(&mapping->page_tree, &first, (u32)end, WRITEBACK_TAG_BATCH,
                                                PCTAG_DIRTY, PCTAG_TOWRITE);
        spin_unlock_irq(&mapping->tree_lock);
        start = first;
        cond_resched();
        // A full batch may have more behind it, unless the walk wrapped.
    } while (tagged >= WRITEBACK_TAG_BATCH && start);
}

int mapping_tagged(struct address_space *mapping, int tag)
{
    return radix_tree_tagged(&mapping->page_tree, (unsigned int)tag);
}

// ---- Dirty thresholds

// Pages that could hold dirty data: free (less the reserve kept for
// balancing) plus the file LRU; high memory only when it may be dirtied.
// Never 0.
unsigned long global_dirtyable_memory(void)
{
    unsigned long x = global_page_state(NR_FREE_PAGES);
    x -= min_of(x, dirty_balance_reserve);
    x += global_page_state(NR_INACTIVE_FILE) + global_page_state(NR_ACTIVE_FILE);
    if (!vm_highmem_is_dirtyable) {
        unsigned long high = 0;
        struct zone *z;
        for_each_populated_zone(z)
        {
            if (!is_highmem(z))
                continue;
            unsigned long free = zone_page_state(z, NR_FREE_PAGES);
            high += free - min_of(free, z->dirty_balance_reserve);
            high += zone_page_state(z, NR_INACTIVE_FILE) + zone_page_state(z, NR_ACTIVE_FILE);
        }
        x -= min_of(x, high);
    }
    return x + 1;
}

void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
    unsigned long available = 0;
    if (!vm_dirty_bytes || !dirty_background_bytes)
        available = global_dirtyable_memory();
    unsigned long dirty = vm_dirty_bytes ? (vm_dirty_bytes + PAGE_SIZE - 1) / PAGE_SIZE
                                         : (unsigned long)((u64)vm_dirty_ratio * available / 100);
    unsigned long background = dirty_background_bytes
                                   ? (dirty_background_bytes + PAGE_SIZE - 1) / PAGE_SIZE
                                   : (unsigned long)((u64)dirty_background_ratio * available / 100);
    if (background >= dirty)
        background = dirty / 2;
    struct task_struct *tsk = current;
    if ((tsk->flags & TASK_LESS_THROTTLE) || tsk->prio < MAX_RT_PRIO) {
        background += background / 4;
        dirty += dirty / 4;
    }
    *pbackground = background;
    *pdirty = dirty;
}

// The device's share of `dirty`: its part of recent write-outs, with its
// guaranteed minimum and its maximum.
unsigned long bdi_dirty_limit(struct backing_dev_info *bdi, unsigned long dirty)
{
    unsigned long numerator, denominator;
    fprop_fraction_percpu(&writeout_completions, &bdi->completions, &numerator, &denominator);
    u64 share = (u64)dirty * (100 - bdi_min_ratio) / 100;
    share = denominator ? share * numerator / denominator : 0;
    share += (u64)dirty * bdi->min_ratio / 100;
    u64 cap = (u64)dirty * bdi->max_ratio / 100;
    return (unsigned long)(share > cap ? cap : share);
}

// ---- Writing a mapping's pages

int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
                      void *data)
{
    int ret = 0;
    bool done = false;
    struct pagevec pvec;
    pgoff_t index, end, done_index = 0, writeback_index = 0;
    bool cycled, range_whole = false;

    pagevec_init(&pvec, 0);
    if (wbc->range_cyclic) {
        writeback_index = mapping->writeback_index;
        index = writeback_index;
        cycled = index == 0;
        end = ~0UL;
    } else {
        index = (pgoff_t)(wbc->range_start >> PAGE_SHIFT);
        end = (pgoff_t)(wbc->range_end >> PAGE_SHIFT);
        if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX)
            range_whole = true;
        cycled = true;
    }
    int tag = (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) ? PCTAG_TOWRITE : PCTAG_DIRTY;
retry:
    // An integrity walk writes what was dirty when it began, and nothing
    // dirtied after: a steady writer cannot keep it going forever.
    if (tag == PCTAG_TOWRITE)
        tag_pages_for_writeback(mapping, index, end);
    done_index = index;
    while (!done && index <= end) {
        unsigned nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, tag,
                                               (unsigned)min_of(end - index, (pgoff_t)PAGEVEC_SIZE - 1) + 1);
        if (nr_pages == 0)
            break;
        for (unsigned i = 0; i < nr_pages; i++) {
            struct page *page = pvec.pages[i];
            if (page->index > end) {
                done = true;
                break;
            }
            done_index = page->index;
            lock_page(page);
            // Truncated, or written by someone else, meanwhile.
            if (page->mapping != mapping || !PageDirty(page)) {
                unlock_page(page);
                continue;
            }
            if (PageWriteback(page)) {
                if (wbc->sync_mode != WB_SYNC_NONE) {
                    wait_on_page_writeback(page);
                } else {
                    unlock_page(page);
                    continue;
                }
            }
            if (!clear_page_dirty_for_io(page)) {
                unlock_page(page);
                continue;
            }
            int err = writepage(page, wbc, data);
            if (err) {
                if (err == AOP_WRITEPAGE_ACTIVATE) {
                    unlock_page(page);
                } else {
                    // A bad block must not stall every later pass here.
                    ret = err;
                    done_index = page->index + 1;
                    done = true;
                    break;
                }
            }
            if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
                done = true;
                break;
            }
        }
        pagevec_release(&pvec);
        cond_resched();
    }
    if (!cycled && !done) {
        // Wrap: the pages before where this cyclic walk began.
        cycled = true;
        index = 0;
        end = writeback_index - 1;
        goto retry;
    }
    if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
        mapping->writeback_index = done_index;
    return ret;
}

int generic_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    if (!mapping->a_ops->writepage)
        return 0;
    struct blk_plug plug;
    blk_start_plug(&plug);
    int ret = write_cache_pages(mapping, wbc, writepage_into_mapping, mapping);
    blk_finish_plug(&plug);
    return ret;
}

int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    if (wbc->nr_to_write <= 0)
        return 0;
    if (mapping->a_ops->writepages)
        return mapping->a_ops->writepages(mapping, wbc);
    return generic_writepages(mapping, wbc);
}

int write_one_page(struct page *page, int wait)
{
    struct address_space *mapping = page->mapping;
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 1;
    BUG_ON(!PageLocked(page));
    if (wait)
        wait_on_page_writeback(page);
    int ret = 0;
    if (clear_page_dirty_for_io(page)) {
        get_page(page);
        ret = mapping->a_ops->writepage(page, &wbc);
        if (ret == 0 && wait) {
            wait_on_page_writeback(page);
            if (PageError(page))
                ret = -EIO;
        }
        put_page(page);
    } else {
        unlock_page(page);
    }
    return ret;
}

} // extern "C"
