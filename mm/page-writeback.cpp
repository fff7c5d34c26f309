// Dirty pages: dirtying page-cache pages and keeping the dirty and
// writeback counters of zones and backing devices exact, and the
// bookkeeping of a page that goes under writeback and comes back.
//
// Walking a mapping to write its dirty pages needs a device that writes
// them; none exists yet, so do_writepages and friends report the hole.
// Throttling of dirtiers is only real in its first step: a device that
// does not count dirty pages is never throttled.  (An anonymous page's
// dirty state lives in its page-table entries: the fault paths never need
// these calls for it.)
#include <tovix/backing-dev.h>
#include <tovix/bug.h>
#include <tovix/flex_proportions.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/memcontrol.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>
#include <tovix/percpu.h>
#include <tovix/rmap.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/vmstat.h>
#include <tovix/writeback.h>

namespace {

// Completed write-outs of all devices, aged by periods: each device's
// share of them (its `completions`) is its share of the dirty limit.
struct fprop_global writeout_completions;

// Pages dirtied on this CPU since its last throttling check.
DEFINE_PER_CPU(int, bdp_ratelimits);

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

} // namespace

extern "C" {

unsigned int dirty_writeback_interval = 5 * 100; // centiseconds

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

// ---- Writing a mapping's pages: needs a device that writes them.

int write_cache_pages(struct address_space *, struct writeback_control *, writepage_t, void *)
{
    NOT_BUILT("write_cache_pages (writing dirty pages to a device)");
    return -ENOSYS;
}

int generic_writepages(struct address_space *mapping, struct writeback_control *)
{
    if (!mapping->a_ops->writepage)
        return 0;
    NOT_BUILT("generic_writepages (writing dirty pages to a device)");
    return -ENOSYS;
}

int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    if (wbc->nr_to_write <= 0)
        return 0;
    if (mapping->a_ops->writepages)
        return mapping->a_ops->writepages(mapping, wbc);
    return generic_writepages(mapping, wbc);
}

int write_one_page(struct page *page, int)
{
    BUG_ON(!PageLocked(page));
    if (!PageDirty(page)) {
        unlock_page(page);
        return 0;
    }
    NOT_BUILT("write_one_page (writing a dirty page to a device)");
    unlock_page(page);
    return -ENOSYS;
}

} // extern "C"
