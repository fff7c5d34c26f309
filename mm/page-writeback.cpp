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
#include <tovix/cpu.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/sysctl.h>
#include <tovix/uaccess.h>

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

// ---- Throttling of dirtiers

namespace {

// The longest pause, and how often a device's bandwidth is estimated
// (ticks).
constexpr long MAX_PAUSE = HZ / 5;
constexpr unsigned long BANDWIDTH_INTERVAL = HZ / 5;
// Fixed-point unit of the position ratio and rate limits.
constexpr int RATELIMIT_CALC_SHIFT = 10;
// Pages a pause should cover at least.
constexpr long DIRTY_POLL_THRESH = 128 >> (PAGE_SHIFT - 10);

// Follows the dirty threshold up at once and down slowly, and never lies
// below the dirty count of its last update.
unsigned long global_dirty_limit;
unsigned long dirty_limit_update_time;
DEFINE_SPINLOCK(dirty_limit_lock);

// Dirtying allowance left behind by exited tasks.
DEFINE_PER_CPU(int, dirty_throttle_leaks);

long ratelimit_pages = 32;

template <typename T> constexpr T max_of(T a, T b) { return a > b ? a : b; }

// floor(log2(x)); -1 for 0.
constexpr int ilog2_floor(unsigned long x) { return x ? 31 - __builtin_clzl(x) : -1; }
constexpr unsigned long roundup_pow_of_two_ul(unsigned long x) { return x <= 1 ? 1 : 1UL << (ilog2_floor(x - 1) + 1); }
static_assert(roundup_pow_of_two_ul(1 + HZ / 8) == 32 && roundup_pow_of_two_ul(HZ) == 256);

unsigned long zone_dirtyable_memory(struct zone *zone)
{
    unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
    unsigned long x = free - min_of(free, zone->dirty_balance_reserve);
    return x + zone_page_state(zone, NR_INACTIVE_FILE) + zone_page_state(zone, NR_ACTIVE_FILE);
}

bool less_throttled(struct task_struct *tsk)
{
    return (tsk->flags & TASK_LESS_THROTTLE) || tsk->prio < MAX_RT_PRIO;
}

// 1 + x^3 around the set-point: 1.0 at the set-point, 2.0 at freerun,
// 0 at the limit.
long long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
    long long x = ((long long)setpoint - (long long)dirty) * (1 << RATELIMIT_CALC_SHIFT) /
                  ((long long)limit - (long long)setpoint + 1);
    long long pos_ratio = x;
    pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
    pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
    pos_ratio += 1 << RATELIMIT_CALC_SHIFT;
    if (pos_ratio < 0)
        return 0;
    return min_of(pos_ratio, 2LL << RATELIMIT_CALC_SHIFT);
}

unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh)
{
    return (thresh + bg_thresh) / 2;
}

unsigned long hard_dirty_limit(unsigned long thresh)
{
    return max_of(thresh, READ_ONCE(global_dirty_limit));
}

unsigned long bdi_position_ratio(struct backing_dev_info *bdi, unsigned long thresh, unsigned long bg_thresh,
                                 unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty)
{
    unsigned long freerun = dirty_freerun_ceiling(thresh, bg_thresh);
    unsigned long limit = hard_dirty_limit(thresh);
    if (dirty >= limit)
        return 0;
    unsigned long setpoint = (freerun + limit) / 2;
    long long pos_ratio = pos_ratio_polynom(setpoint, dirty, limit);

    if (bdi->capabilities & BDICAP_STRICT_LIMIT) {
        if (bdi_dirty < 8)
            return (unsigned long)min_of(pos_ratio * 2, 2LL << RATELIMIT_CALC_SHIFT);
        if (bdi_dirty >= bdi_thresh)
            return 0;
        unsigned long bdi_bg_thresh = thresh ? (unsigned long)((u64)bdi_thresh * bg_thresh / thresh) : 0;
        unsigned long bdi_setpoint = (bdi_thresh + bdi_bg_thresh) / 2;
        if (bdi_setpoint == 0 || bdi_setpoint == bdi_thresh)
            return 0;
        return (unsigned long)min_of(pos_ratio, pos_ratio_polynom(bdi_setpoint, bdi_dirty, bdi_thresh));
    }

    // The device's own line: its set-point scales with its share of the
    // threshold; the slope flattens with its bandwidth.
    if (bdi_thresh > thresh)
        bdi_thresh = thresh;
    bdi_thresh = max_of(bdi_thresh, (limit - dirty) / 8);
    unsigned long long x = (unsigned long long)bdi_thresh * 65536 / (thresh + 1);
    unsigned long bdi_setpoint = (unsigned long)(setpoint * x / 65536);
    unsigned long span = (unsigned long)((thresh - bdi_thresh + 8 * bdi->avg_write_bandwidth) * x / 65536);
    unsigned long x_intercept = bdi_setpoint + span;
    if (bdi_dirty < x_intercept - span / 4)
        pos_ratio = pos_ratio * (long long)(x_intercept - bdi_dirty) / (long long)(x_intercept - bdi_setpoint + 1);
    else
        pos_ratio /= 4;

    // Keep a device with few dirty pages going at full speed.
    x_intercept = bdi_thresh / 2;
    if (bdi_dirty < x_intercept) {
        if (bdi_dirty > x_intercept / 8)
            pos_ratio = pos_ratio * (long long)x_intercept / (long long)bdi_dirty;
        else
            pos_ratio *= 8;
    }
    return (unsigned long)pos_ratio;
}

void update_dirty_limit(unsigned long thresh, unsigned long dirty)
{
    unsigned long limit = global_dirty_limit;
    if (limit < thresh) {
        limit = thresh;
    } else {
        thresh = max_of(thresh, dirty);
        if (limit > thresh)
            limit -= (limit - thresh) >> 5;
        else
            return;
    }
    global_dirty_limit = limit;
}

void global_update_bandwidth(unsigned long thresh, unsigned long dirty, unsigned long now)
{
    if (time_before(now, dirty_limit_update_time + BANDWIDTH_INTERVAL))
        return;
    spin_lock(&dirty_limit_lock);
    if (time_after_eq(now, dirty_limit_update_time + BANDWIDTH_INTERVAL)) {
        update_dirty_limit(thresh, dirty);
        dirty_limit_update_time = now;
    }
    spin_unlock(&dirty_limit_lock);
}

void bdi_update_write_bandwidth(struct backing_dev_info *bdi, unsigned long elapsed, unsigned long written)
{
    constexpr unsigned long period = 1024; // ticks, a power of two near 4 s
    unsigned long avg = bdi->avg_write_bandwidth;
    unsigned long old = bdi->write_bandwidth;
    unsigned long long bw = (unsigned long long)(written - bdi->written_stamp) * HZ;
    if (elapsed > period) {
        bw /= elapsed;
        avg = (unsigned long)bw;
    } else {
        bw = (bw + (unsigned long long)old * (period - elapsed)) / period;
        if (avg > old && old >= (unsigned long)bw)
            avg -= (avg - old) >> 3;
        if (avg < old && old <= (unsigned long)bw)
            avg += (old - avg) >> 3;
    }
    bdi->write_bandwidth = (unsigned long)bw;
    bdi->avg_write_bandwidth = avg;
}

void bdi_update_dirty_ratelimit(struct backing_dev_info *bdi, unsigned long thresh, unsigned long bg_thresh,
                                unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                                unsigned long dirtied, unsigned long elapsed)
{
    unsigned long freerun = dirty_freerun_ceiling(thresh, bg_thresh);
    unsigned long limit = hard_dirty_limit(thresh);
    unsigned long setpoint = (freerun + limit) / 2;
    unsigned long write_bw = bdi->avg_write_bandwidth;
    unsigned long dirty_ratelimit = bdi->dirty_ratelimit;
    unsigned long dirty_rate = (unsigned long)((u64)(dirtied - bdi->dirtied_stamp) * HZ / elapsed);
    unsigned long pos_ratio = bdi_position_ratio(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty);
    unsigned long task_ratelimit = (unsigned long)((u64)dirty_ratelimit * pos_ratio >> RATELIMIT_CALC_SHIFT) + 1;
    unsigned long balanced = (unsigned long)((u64)task_ratelimit * write_bw / (dirty_rate | 1));
    if (balanced > write_bw)
        balanced = write_bw;

    if (bdi->capabilities & BDICAP_STRICT_LIMIT) {
        dirty = bdi_dirty;
        if (bdi_dirty < 8) {
            setpoint = bdi_dirty + 1;
        } else {
            unsigned long bdi_bg = thresh ? (unsigned long)((u64)bdi_thresh * bg_thresh / thresh) : 0;
            setpoint = (bdi_thresh + bdi_bg) / 2;
        }
    }
    unsigned long step = 0, x;
    if (dirty < setpoint) {
        x = min_of(min_of(bdi->balanced_dirty_ratelimit, balanced), task_ratelimit);
        if (dirty_ratelimit < x)
            step = x - dirty_ratelimit;
    } else {
        x = max_of(max_of(bdi->balanced_dirty_ratelimit, balanced), task_ratelimit);
        if (dirty_ratelimit > x)
            step = dirty_ratelimit - x;
    }
    // Big steps far from the target, smaller ones near it.
    unsigned long shift = dirty_ratelimit / (2 * step + 1);
    step = shift < 8 * sizeof(step) ? step >> shift : 0;
    step = (step + 7) / 8;
    if (dirty_ratelimit < balanced)
        dirty_ratelimit += step;
    else
        dirty_ratelimit -= step;
    bdi->dirty_ratelimit = max_of(dirty_ratelimit, 1UL);
    bdi->balanced_dirty_ratelimit = balanced;
}

// The counters' largest error: every CPU's batch.
unsigned long bdi_stat_error(void)
{
    unsigned int cpus = num_online_cpus();
    return (unsigned long)cpus * 8 * (1 + (unsigned long)ilog2_floor(cpus));
}

unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh)
{
    if (thresh > dirty)
        return 1UL << (ilog2_floor(thresh - dirty) >> 1);
    return 1;
}

long bdi_max_pause(unsigned long bdi_dirty, unsigned long avg_bw)
{
    long t = (long)(bdi_dirty / (1 + avg_bw / roundup_pow_of_two_ul(1 + HZ / 8))) + 1;
    return min_of(t, MAX_PAUSE);
}

long bdi_min_pause(struct backing_dev_info *bdi, long max_pause, unsigned long task_ratelimit,
                   unsigned long dirty_ratelimit, int *nr_dirtied_pause)
{
    long hi = ilog2_floor(bdi->avg_write_bandwidth);
    long lo = ilog2_floor(bdi->dirty_ratelimit);
    long t = 1 + HZ / 200; // 2 ticks
    if (lo >= 0 && hi > lo)
        t += (hi - lo) * (10 * HZ) / 1024;
    t = min_of(t, 1 + max_pause / 2);
    long pages = (long)(dirty_ratelimit * (unsigned long)t / roundup_pow_of_two_ul(HZ));
    if (pages < DIRTY_POLL_THRESH) {
        t = max_pause;
        pages = (long)(dirty_ratelimit * (unsigned long)t / roundup_pow_of_two_ul(HZ));
        if (pages > DIRTY_POLL_THRESH) {
            pages = DIRTY_POLL_THRESH;
            t = (long)(HZ * DIRTY_POLL_THRESH / dirty_ratelimit);
        }
    }
    long pause = (long)(HZ * pages / ((long)task_ratelimit + 1));
    if (pause > max_pause) {
        t = max_pause;
        pages = (long)(task_ratelimit * (unsigned long)t / roundup_pow_of_two_ul(HZ));
    }
    *nr_dirtied_pause = (int)pages;
    return pages >= DIRTY_POLL_THRESH ? 1 + t / 2 : t;
}

void bdi_dirty_limits(struct backing_dev_info *bdi, unsigned long dirty_thresh, unsigned long background_thresh,
                      unsigned long *bdi_dirty, unsigned long *bdi_thresh, unsigned long *bdi_bg_thresh)
{
    *bdi_thresh = bdi_dirty_limit(bdi, dirty_thresh);
    if (bdi_bg_thresh)
        *bdi_bg_thresh = dirty_thresh ? (unsigned long)((u64)*bdi_thresh * background_thresh / dirty_thresh) : 0;
    // Small thresholds need the exact sums: the rough ones could be off
    // by more than the whole threshold.
    if (*bdi_thresh < 2 * bdi_stat_error())
        *bdi_dirty = (unsigned long)(bdi_stat_sum(bdi, BDI_RECLAIMABLE) + bdi_stat_sum(bdi, BDI_WRITEBACK));
    else
        *bdi_dirty = (unsigned long)(bdi_stat(bdi, BDI_RECLAIMABLE) + bdi_stat(bdi, BDI_WRITEBACK));
}

void balance_dirty_pages(struct address_space *mapping, unsigned long pages_dirtied)
{
    struct backing_dev_info *bdi = mapping->backing_dev_info;
    const bool strictlimit = bdi->capabilities & BDICAP_STRICT_LIMIT;
    unsigned long start_time = jiffies;
    unsigned long nr_reclaimable = 0, background_thresh = 0, dirty_thresh = 0;
    unsigned long bdi_thresh = 0, bdi_bg_thresh = 0, bdi_dirty = 0;
    bool dirty_exceeded = false;
    struct task_struct *tsk = current;

    for (;;) {
        unsigned long now = jiffies;
        nr_reclaimable = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS);
        unsigned long nr_dirty = nr_reclaimable + global_page_state(NR_WRITEBACK);
        global_dirty_limits(&background_thresh, &dirty_thresh);

        unsigned long dirty, thresh, bg_thresh;
        if (unlikely(strictlimit)) {
            bdi_dirty_limits(bdi, dirty_thresh, background_thresh, &bdi_dirty, &bdi_thresh, &bdi_bg_thresh);
            dirty = bdi_dirty;
            thresh = bdi_thresh;
            bg_thresh = bdi_bg_thresh;
        } else {
            dirty = nr_dirty;
            thresh = dirty_thresh;
            bg_thresh = background_thresh;
        }

        // Free run below the ceiling: no pause, and the next check comes
        // after a share of the headroom.
        if (dirty <= dirty_freerun_ceiling(thresh, bg_thresh)) {
            tsk->dirty_paused_when = now;
            tsk->nr_dirtied = 0;
            tsk->nr_dirtied_pause = (int)dirty_poll_interval(dirty, thresh);
            break;
        }

        if (unlikely(!writeback_in_progress(bdi)))
            bdi_start_background_writeback(bdi);

        if (!strictlimit)
            bdi_dirty_limits(bdi, dirty_thresh, background_thresh, &bdi_dirty, &bdi_thresh, nullptr);
        dirty_exceeded = (bdi_dirty > bdi_thresh) && ((nr_dirty > dirty_thresh) || strictlimit);
        if (dirty_exceeded && !bdi->dirty_exceeded)
            bdi->dirty_exceeded = 1;

        if (time_after_eq(now, bdi->bw_time_stamp + BANDWIDTH_INTERVAL)) {
            spin_lock(&bdi->wb.list_lock);
            __bdi_update_bandwidth(bdi, dirty_thresh, background_thresh, nr_dirty, bdi_thresh, bdi_dirty,
                                   start_time);
            spin_unlock(&bdi->wb.list_lock);
        }

        unsigned long dirty_ratelimit = bdi->dirty_ratelimit;
        unsigned long pos_ratio =
            bdi_position_ratio(bdi, dirty_thresh, background_thresh, nr_dirty, bdi_thresh, bdi_dirty);
        unsigned long task_ratelimit = (unsigned long)((u64)dirty_ratelimit * pos_ratio >> RATELIMIT_CALC_SHIFT);
        long max_pause = bdi_max_pause(bdi_dirty, bdi->avg_write_bandwidth);
        int nr_dirtied_pause;
        long min_pause = bdi_min_pause(bdi, max_pause, task_ratelimit, dirty_ratelimit, &nr_dirtied_pause);

        long period, pause;
        if (unlikely(task_ratelimit == 0)) {
            period = max_pause;
            pause = max_pause;
        } else {
            period = (long)(HZ * pages_dirtied / task_ratelimit);
            pause = period;
            if (tsk->dirty_paused_when)
                pause -= (long)(now - tsk->dirty_paused_when);
            if (pause < min_pause) {
                if (pause < -HZ) {
                    tsk->dirty_paused_when = now;
                    tsk->nr_dirtied = 0;
                } else if (period) {
                    tsk->dirty_paused_when += period;
                    tsk->nr_dirtied = 0;
                } else if ((unsigned long)tsk->nr_dirtied_pause <= pages_dirtied) {
                    tsk->nr_dirtied_pause += (int)pages_dirtied;
                }
                break;
            }
            if (unlikely(pause > max_pause)) {
                // The debt beyond one max pause is carried, not slept.
                now += (unsigned long)min_of(pause - max_pause, max_pause);
                pause = max_pause;
            }
        }

        __set_current_state(TASK_KILLABLE);
        io_schedule_timeout(pause);
        tsk->dirty_paused_when = now + (unsigned long)pause;
        tsk->nr_dirtied = 0;
        tsk->nr_dirtied_pause = nr_dirtied_pause;

        if (task_ratelimit)
            break;
        // No rate at all: wait until the device has (almost) nothing
        // dirty left, or the task is being killed.
        if (bdi_dirty <= bdi_stat_error())
            break;
        if (fatal_signal_pending(tsk))
            break;
    }

    if (!dirty_exceeded && bdi->dirty_exceeded)
        bdi->dirty_exceeded = 0;
    if (writeback_in_progress(bdi))
        return;
    if (laptop_mode)
        return;
    if (nr_reclaimable > background_thresh)
        bdi_start_background_writeback(bdi);
}

} // namespace

extern "C" {

int laptop_mode;

bool zone_dirty_ok(struct zone *zone)
{
    unsigned long zone_memory = zone_dirtyable_memory(zone);
    unsigned long limit;
    if (vm_dirty_bytes)
        limit = (unsigned long)((u64)DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE) * zone_memory /
                                global_dirtyable_memory());
    else
        limit = (unsigned long)((u64)vm_dirty_ratio * zone_memory / 100);
    if (less_throttled(current))
        limit += limit / 4;
    return zone_page_state(zone, NR_FILE_DIRTY) + zone_page_state(zone, NR_UNSTABLE_NFS) +
               zone_page_state(zone, NR_WRITEBACK) <=
           limit;
}

void __bdi_update_bandwidth(struct backing_dev_info *bdi, unsigned long thresh, unsigned long bg_thresh,
                            unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                            unsigned long start_time)
{
    unsigned long now = jiffies;
    unsigned long elapsed = now - bdi->bw_time_stamp;
    if (elapsed < BANDWIDTH_INTERVAL)
        return;
    unsigned long dirtied = (unsigned long)percpu_counter_read(&bdi->bdi_stat[BDI_DIRTIED]);
    unsigned long written = (unsigned long)percpu_counter_read(&bdi->bdi_stat[BDI_WRITTEN]);
    // An idle device's first sample after a long pause says nothing.
    if (!(elapsed > HZ && time_before(bdi->bw_time_stamp, start_time))) {
        if (thresh) {
            global_update_bandwidth(thresh, dirty, now);
            bdi_update_dirty_ratelimit(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, dirtied, elapsed);
        }
        bdi_update_write_bandwidth(bdi, elapsed, written);
    }
    bdi->dirtied_stamp = dirtied;
    bdi->written_stamp = written;
    bdi->bw_time_stamp = now;
}

void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
    struct backing_dev_info *bdi = mapping->backing_dev_info;
    if (!bdi_cap_account_dirty(bdi))
        return; // never throttled
    struct task_struct *tsk = current;
    tsk->nr_dirtied++;
    int ratelimit = tsk->nr_dirtied_pause;
    if (bdi->dirty_exceeded)
        ratelimit = min_of(ratelimit, 32 >> (PAGE_SHIFT - 10));

    preempt_disable();
    // Many tasks dirtying a few pages each on one CPU add up: the CPU's
    // count forces a check when the tasks' own allowances do not.
    int *p = this_cpu_ptr(&bdp_ratelimits);
    if (unlikely(tsk->nr_dirtied >= ratelimit)) {
        *p = 0;
    } else if (unlikely(*p >= ratelimit_pages)) {
        *p = 0;
        ratelimit = 0;
    }
    // Allowance left by tasks that exited is given to the next dirtier.
    p = this_cpu_ptr(&dirty_throttle_leaks);
    if (*p > 0 && tsk->nr_dirtied < ratelimit) {
        int nr_pages_dirtied = min_of(*p, ratelimit - tsk->nr_dirtied);
        *p -= nr_pages_dirtied;
        tsk->nr_dirtied += nr_pages_dirtied;
    }
    preempt_enable();

    if (unlikely(tsk->nr_dirtied >= ratelimit))
        balance_dirty_pages(mapping, (unsigned long)tsk->nr_dirtied);
}

void throttle_vm_writeout(gfp_t gfp_mask)
{
    for (;;) {
        unsigned long background_thresh, dirty_thresh;
        global_dirty_limits(&background_thresh, &dirty_thresh);
        dirty_thresh = hard_dirty_limit(dirty_thresh);
        // Reclaim may push writeback a tenth past the limit before it
        // waits.
        dirty_thresh += dirty_thresh / 10;
        if (global_page_state(NR_UNSTABLE_NFS) + global_page_state(NR_WRITEBACK) <= dirty_thresh)
            break;
        congestion_wait(BLK_RW_ASYNC, HZ / 10);
        // A request that may not do I/O or call file systems must not
        // wait for them.
        if ((gfp_mask & (GFP_MAY_FS | GFP_MAY_IO)) != (GFP_MAY_FS | GFP_MAY_IO))
            break;
    }
}

void writeback_set_ratelimit(void)
{
    unsigned long background_thresh, dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    global_dirty_limit = dirty_thresh;
    ratelimit_pages = (long)(dirty_thresh / (num_online_cpus() * 32));
    if (ratelimit_pages < 16)
        ratelimit_pages = 16;
}

void laptop_mode_timer_fn(unsigned long data)
{
    struct request_queue *q = reinterpret_cast<struct request_queue *>(data);
    long nr_pages = (long)(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS));
    if (bdi_has_dirty_io(&q->backing_dev_info))
        bdi_start_writeback(&q->backing_dev_info, nr_pages, WB_REASON_LAPTOP_TIMER);
}

void laptop_io_completion(struct backing_dev_info *info)
{
    mod_timer(&info->laptop_mode_wb_timer, jiffies + (unsigned long)laptop_mode);
}

void laptop_sync_completion(void)
{
    struct backing_dev_info *bdi;
    rcu_read_lock();
    list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) del_timer(&bdi->laptop_mode_wb_timer);
    rcu_read_unlock();
}

} // extern "C"

// ---- The vm sysctls of writeback

namespace {

int zero_int;
int one_int = 1;
int one_hundred_int = 100;
unsigned long one_ul = 1;
unsigned long dirty_bytes_min = 2 * PAGE_SIZE;

int dirty_background_ratio_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                   loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_bytes = 0;
    return ret;
}

int dirty_background_bytes_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                   loff_t *ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_ratio = 0;
    return ret;
}

int dirty_ratio_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    int old_ratio = vm_dirty_ratio;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
        writeback_set_ratelimit();
        vm_dirty_bytes = 0;
    }
    return ret;
}

int dirty_bytes_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    unsigned long old_bytes = vm_dirty_bytes;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_bytes != old_bytes) {
        writeback_set_ratelimit();
        vm_dirty_ratio = 0;
    }
    return ret;
}

// Any text is accepted: the flusher picks the value up on its next wake.
int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                      loff_t *ppos)
{
    proc_dointvec(table, write, buffer, lenp, ppos);
    return 0;
}

int pdflush_proc_obsolete(struct ctl_table *table, int, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    static bool warned;
    char kbuf[] = "0\n";
    if (*ppos || *lenp < sizeof(kbuf)) {
        *lenp = 0;
        return 0;
    }
    if (copy_to_user(buffer, kbuf, sizeof(kbuf)))
        return -EFAULT;
    if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
        pr_warn("%s exported in /proc is scheduled for removal\n", table->procname);
    *lenp = 2;
    *ppos += *lenp;
    return 2;
}

struct ctl_table writeback_vm_table[] = {
    {.procname = "dirty_background_ratio", .data = &dirty_background_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = dirty_background_ratio_handler, .extra1 = &zero_int, .extra2 = &one_hundred_int},
    {.procname = "dirty_background_bytes", .data = &dirty_background_bytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = dirty_background_bytes_handler, .extra1 = &one_ul},
    {.procname = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = dirty_ratio_handler, .extra1 = &zero_int, .extra2 = &one_hundred_int},
    {.procname = "dirty_bytes", .data = &vm_dirty_bytes, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = dirty_bytes_handler, .extra1 = &dirty_bytes_min},
    {.procname = "dirty_writeback_centisecs", .data = &dirty_writeback_interval, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = dirty_writeback_centisecs_handler},
    {.procname = "dirty_expire_centisecs", .data = &dirty_expire_interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero_int},
    {.procname = "nr_pdflush_threads", .mode = 0444, .proc_handler = pdflush_proc_obsolete},
    {.procname = "laptop_mode", .data = &laptop_mode, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "block_dump", .data = &block_dump, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "highmem_is_dirtyable", .data = &vm_highmem_is_dirtyable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero_int, .extra2 = &one_int},
    {},
};

int ratelimit_handler(struct notifier_block *, unsigned long action, void *)
{
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
    case CPU_DEAD:
        writeback_set_ratelimit();
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

struct notifier_block ratelimit_nb = {.notifier_call = ratelimit_handler, .next = nullptr, .priority = 0};

int __init writeback_sysctl_init()
{
    writeback_set_ratelimit();
    register_cpu_notifier(&ratelimit_nb);
    register_sysctl("vm", writeback_vm_table);
    return 0;
}

} // namespace

device_initcall(writeback_sysctl_init);
