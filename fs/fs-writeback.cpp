// Inode write-back: when, and in which order, dirty inodes and the dirty
// pages behind them go to their device.
//
// Each backing device has one flusher, its delayed work on the
// "writeback" workqueue: it runs queued requests (work items), the
// periodic write-out of data older than the expiry interval and
// background write-out while the system is over its background
// threshold.  Dirty inodes wait on the device's b_dirty list, newest at
// the head; a pass moves the expired tail to b_io and postpones what it
// cannot finish to b_more_io.
//
// Locks: the device's wb.list_lock, then an inode's i_lock.  IST_SYNC in
// i_state is the per-inode writer lock: set and cleared under i_lock,
// waited on through the bit wait queue without it; it also pins the inode
// against eviction (evict waits for it).
#include <climits>

#include <tovix/anon_inodes.h>
#include <tovix/backing-dev.h>
#include <tovix/bug.h>
#include <tovix/completion.h>
#include <tovix/dcache.h>
#include <tovix/device.h>
#include <tovix/fs.h>
#include <tovix/jiffies.h>
#include <tovix/time.h>
#include <tovix/kernel.h>
#include <tovix/list.h>
#include <tovix/pagemap.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/vmstat.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>
#include <tovix/writeback.h>
#include <uapi/tovix/stat.h>

namespace {

template <typename T> constexpr T min_of(T a, T b) { return a < b ? a : b; }

constexpr int IST_SYNC_BIT = 7;
static_assert((1u << IST_SYNC_BIT) == IST_SYNC);

// A no-wait pass writes an inode in chunks of at least this many pages.
constexpr long MIN_WRITEBACK_PAGES = 1024;

// A request to the flusher.  Stack items carry `done` and are completed;
// allocated ones (done == null) are freed by the flusher.
struct wb_writeback_work {
    long nr_pages;
    struct super_block *sb;
    unsigned long *older_than_this;
    enum writeback_sync_modes sync_mode;
    unsigned int tagged_writepages : 1;
    unsigned int for_kupdate : 1;
    unsigned int range_cyclic : 1;
    unsigned int for_background : 1;
    unsigned int for_sync : 1;
    enum wb_reason reason;
    struct list_head list;
    struct completion *done;
};

inline volatile bitmap_word *bdi_state_bits(struct backing_dev_info *bdi)
{
    return (volatile bitmap_word *)&bdi->state;
}

inline struct inode *wb_inode(struct list_head *head) { return list_entry(head, struct inode, i_wb_list); }

bool wb_has_dirty_io(struct bdi_writeback *wb)
{
    return !list_empty(&wb->b_dirty) || !list_empty(&wb->b_io) || !list_empty(&wb->b_more_io);
}

const char *bdi_dev_name(struct backing_dev_info *bdi)
{
    if (bdi->dev)
        return dev_name(bdi->dev);
    return bdi->name ? bdi->name : "(unknown)";
}

// Runs the flusher now, if the device is registered.
void bdi_wakeup_thread(struct backing_dev_info *bdi)
{
    spin_lock_bh(&bdi->wb_lock);
    if (test_bit(BDI_registered, bdi_state_bits(bdi)))
        mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
    spin_unlock_bh(&bdi->wb_lock);
}

void bdi_queue_work(struct backing_dev_info *bdi, struct wb_writeback_work *work)
{
    spin_lock_bh(&bdi->wb_lock);
    if (!test_bit(BDI_registered, bdi_state_bits(bdi))) {
        // Nobody will ever run it: a waiter is let go, an allocated item
        // freed.
        if (work->done)
            complete(work->done);
        else
            kfree(work);
    } else {
        list_add_tail(&work->list, &bdi->work_list);
        mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
    }
    spin_unlock_bh(&bdi->wb_lock);
}

void __bdi_start_writeback(struct backing_dev_info *bdi, long nr_pages, bool range_cyclic,
                           enum wb_reason reason)
{
    // Made without sleeping: callers may hold locks.  Without memory the
    // flusher still runs and does its periodic and background work.
    auto *work = static_cast<struct wb_writeback_work *>(
        kmalloc(sizeof(struct wb_writeback_work), GFP_ATOMIC_CTX | GFP_QUIET | GFP_ZEROED));
    if (!work) {
        bdi_wakeup_thread(bdi);
        return;
    }
    work->sync_mode = WB_SYNC_NONE;
    work->nr_pages = nr_pages;
    work->range_cyclic = range_cyclic;
    work->reason = reason;
    bdi_queue_work(bdi, work);
}

long get_nr_dirty_pages()
{
    return (long)(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS)) + get_nr_dirty_inodes();
}

// ---- Moving inodes between the device's lists (list_lock held)

// Back to the head of b_dirty.  An inode older than the newest dirty one
// takes the current time, so that b_dirty stays ordered.
void redirty_tail(struct inode *inode, struct bdi_writeback *wb)
{
    if (!list_empty(&wb->b_dirty)) {
        struct inode *tail = wb_inode(wb->b_dirty.next);
        if (time_before(inode->dirtied_when, tail->dirtied_when))
            inode->dirtied_when = jiffies;
    }
    list_move(&inode->i_wb_list, &wb->b_dirty);
}

void requeue_io(struct inode *inode, struct bdi_writeback *wb) { list_move(&inode->i_wb_list, &wb->b_more_io); }

// Dirtied after t?  A time in the future counts as old: jiffies wrapped.
bool inode_dirtied_after(struct inode *inode, unsigned long t)
{
    bool ret = time_after(inode->dirtied_when, t);
    return ret && time_before_eq(inode->dirtied_when, jiffies);
}

// Takes the expired inodes from the tail of b_dirty to b_io, keeping the
// inodes of one superblock together so that each is pinned once.
void move_expired_inodes(struct list_head *delaying_queue, struct list_head *dispatch_queue,
                         struct wb_writeback_work *work)
{
    LIST_HEAD(tmp);
    struct super_block *sb = nullptr;
    bool do_sb_sort = false;
    while (!list_empty(delaying_queue)) {
        struct inode *inode = wb_inode(delaying_queue->prev);
        if (work->older_than_this && inode_dirtied_after(inode, *work->older_than_this))
            break;
        list_move(&inode->i_wb_list, &tmp);
        if (S_ISBLK(inode->i_mode))
            continue;
        if (sb && sb != inode->i_sb)
            do_sb_sort = true;
        sb = inode->i_sb;
    }
    if (!do_sb_sort) {
        list_splice(&tmp, dispatch_queue);
        return;
    }
    while (!list_empty(&tmp)) {
        sb = wb_inode(tmp.prev)->i_sb;
        struct list_head *pos, *node;
        for (pos = tmp.prev, node = pos->prev; pos != &tmp; pos = node, node = pos->prev) {
            struct inode *inode = wb_inode(pos);
            if (inode->i_sb == sb)
                list_move(&inode->i_wb_list, dispatch_queue);
        }
    }
}

void queue_io(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
    list_splice_init(&wb->b_more_io, &wb->b_io);
    move_expired_inodes(&wb->b_dirty, &wb->b_io, work);
}

// ---- One inode

// The end of an inode's write-out (i_lock held): waiters on IST_SYNC go.
void inode_sync_complete(struct inode *inode)
{
    inode->i_state &= ~IST_SYNC;
    inode_add_lru(inode);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wake_up_bit(&inode->i_state, IST_SYNC_BIT);
}

// Called with i_lock held, which it drops: sleeps once if the inode is
// under write-out.  The inode may be gone when it returns (the waker can
// be its eviction), so it is not touched again.
void inode_sleep_on_writeback(struct inode *inode)
{
    wait_queue_head_t *wqh = bit_waitqueue(&inode->i_state, IST_SYNC_BIT);
    struct wait_bit_queue wq;
    init_wait_bit_queue(&wq, &inode->i_state, IST_SYNC_BIT);
    prepare_to_wait(wqh, &wq.wait, TASK_UNINTERRUPTIBLE);
    bool sleep = inode->i_state & IST_SYNC;
    spin_unlock(&inode->i_lock);
    if (sleep)
        schedule();
    finish_wait(wqh, &wq.wait);
}

// Waits until no writer holds the inode (i_lock held throughout, dropped
// while sleeping).
void __inode_wait_for_writeback(struct inode *inode)
{
    while (inode->i_state & IST_SYNC) {
        wait_queue_head_t *wqh = bit_waitqueue(&inode->i_state, IST_SYNC_BIT);
        struct wait_bit_queue wq;
        init_wait_bit_queue(&wq, &inode->i_state, IST_SYNC_BIT);
        prepare_to_wait(wqh, &wq.wait, TASK_UNINTERRUPTIBLE);
        spin_unlock(&inode->i_lock);
        schedule();
        finish_wait(wqh, &wq.wait);
        spin_lock(&inode->i_lock);
    }
}

// Writes one inode whose IST_SYNC the caller set: its pages as far as
// wbc asks, then its metadata when that was dirty.
int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
    struct address_space *mapping = inode->i_mapping;
    WARN_ON(!(inode->i_state & IST_SYNC));

    int ret = do_writepages(mapping, wbc);
    // sync(2) waits for all pages itself, after starting all of them.
    if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
        int err = filemap_fdatawait(mapping);
        if (!ret)
            ret = err;
    }

    spin_lock(&inode->i_lock);
    inode->i_state &= ~(unsigned long)IST_DIRTY_PAGES;
    // Pairs with __mark_inode_dirty's barrier: a page dirtied after the
    // clear either is seen tagged here or dirties the inode again there.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (mapping_tagged(mapping, PCTAG_DIRTY))
        inode->i_state |= IST_DIRTY_PAGES;
    unsigned long dirty = inode->i_state & (IST_DIRTY_SYNC | IST_DIRTY_DATASYNC);
    inode->i_state &= ~(unsigned long)(IST_DIRTY_SYNC | IST_DIRTY_DATASYNC);
    spin_unlock(&inode->i_lock);

    if (dirty && inode->i_sb->s_op->write_inode && !is_bad_inode(inode)) {
        int err = inode->i_sb->s_op->write_inode(inode, wbc);
        if (!ret)
            ret = err;
    }
    return ret;
}

// Where a written inode goes next (list_lock and i_lock held).
void requeue_inode(struct inode *inode, struct bdi_writeback *wb, struct writeback_control *wbc)
{
    if (inode->i_state & IST_FREEING)
        return; // eviction takes it off the lists
    // Redirtied during an integrity pass: it must not look older than
    // what the pass already covered, or the next one livelocks on it.
    if ((inode->i_state & IST_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
        inode->dirtied_when = jiffies;
    if (wbc->pages_skipped) {
        redirty_tail(inode, wb);
        return;
    }
    if (mapping_tagged(inode->i_mapping, PCTAG_DIRTY)) {
        if (wbc->nr_to_write <= 0)
            requeue_io(inode, wb); // the chunk ran out: more next pass
        else
            redirty_tail(inode, wb); // the file system held pages back
    } else if (inode->i_state & IST_DIRTY) {
        redirty_tail(inode, wb);
    } else {
        list_del_init(&inode->i_wb_list);
    }
}

// The synchronous single-inode path of write_inode_now and sync_inode.
int writeback_single_inode(struct inode *inode, struct bdi_writeback *wb, struct writeback_control *wbc)
{
    int ret = 0;
    spin_lock(&inode->i_lock);
    if (!atomic_read(&inode->i_count))
        WARN_ON(!(inode->i_state & (IST_WILL_FREE | IST_FREEING)));
    else
        WARN_ON(inode->i_state & IST_WILL_FREE);

    if (inode->i_state & IST_SYNC) {
        if (wbc->sync_mode != WB_SYNC_ALL)
            goto out;
        __inode_wait_for_writeback(inode);
    }
    WARN_ON(inode->i_state & IST_SYNC);
    // Clean: nothing to write, unless an integrity caller must also see
    // the end of write-out that is still running.
    if (!(inode->i_state & IST_DIRTY) &&
        (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged(inode->i_mapping, PCTAG_WRITEBACK)))
        goto out;
    inode->i_state |= IST_SYNC;
    spin_unlock(&inode->i_lock);

    ret = __writeback_single_inode(inode, wbc);

    spin_lock(&wb->list_lock);
    spin_lock(&inode->i_lock);
    if (!(inode->i_state & IST_DIRTY))
        list_del_init(&inode->i_wb_list);
    spin_unlock(&wb->list_lock);
    inode_sync_complete(inode);
out:
    spin_unlock(&inode->i_lock);
    return ret;
}

// ---- Passes of the flusher

unsigned long dirty_limit_pages()
{
    unsigned long background, dirty;
    global_dirty_limits(&background, &dirty);
    return dirty;
}

long writeback_chunk_size(struct backing_dev_info *bdi, struct wb_writeback_work *work)
{
    if (work->sync_mode == WB_SYNC_ALL || work->tagged_writepages)
        return LONG_MAX;
    long pages = (long)min_of(bdi->avg_write_bandwidth / 2, dirty_limit_pages() / 8);
    pages = min_of(pages, work->nr_pages);
    return (pages + MIN_WRITEBACK_PAGES) & ~(MIN_WRITEBACK_PAGES - 1);
}

// Writes b_io's inodes of one superblock, from the tail; returns the
// pages written plus one per inode left clean.
long writeback_sb_inodes(struct super_block *sb, struct bdi_writeback *wb, struct wb_writeback_work *work)
{
    struct writeback_control wbc = {};
    wbc.sync_mode = work->sync_mode;
    wbc.tagged_writepages = work->tagged_writepages;
    wbc.for_kupdate = work->for_kupdate;
    wbc.for_background = work->for_background;
    wbc.for_sync = work->for_sync;
    wbc.range_cyclic = work->range_cyclic;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;
    unsigned long start_time = jiffies;
    long wrote = 0;

    while (!list_empty(&wb->b_io)) {
        struct inode *inode = wb_inode(wb->b_io.prev);
        if (inode->i_sb != sb) {
            if (work->sb) {
                // Not ours: back to b_dirty so the pass moves on.
                redirty_tail(inode, wb);
                continue;
            }
            break; // the caller pins the next superblock
        }
        spin_lock(&inode->i_lock);
        if (inode->i_state & (IST_NEW | IST_FREEING | IST_WILL_FREE)) {
            spin_unlock(&inode->i_lock);
            redirty_tail(inode, wb);
            continue;
        }
        if ((inode->i_state & IST_SYNC) && wbc.sync_mode == WB_SYNC_NONE) {
            // Another writer has it; try again in the next pass.
            spin_unlock(&inode->i_lock);
            requeue_io(inode, wb);
            continue;
        }
        spin_unlock(&wb->list_lock);
        if (inode->i_state & IST_SYNC) {
            inode_sleep_on_writeback(inode);
            spin_lock(&wb->list_lock);
            continue;
        }
        inode->i_state |= IST_SYNC;
        spin_unlock(&inode->i_lock);

        long write_chunk = writeback_chunk_size(wb->bdi, work);
        wbc.nr_to_write = write_chunk;
        wbc.pages_skipped = 0;
        __writeback_single_inode(inode, &wbc);

        work->nr_pages -= write_chunk - wbc.nr_to_write;
        wrote += write_chunk - wbc.nr_to_write;
        spin_lock(&wb->list_lock);
        spin_lock(&inode->i_lock);
        if (!(inode->i_state & IST_DIRTY))
            wrote++;
        requeue_inode(inode, wb, &wbc);
        inode_sync_complete(inode);
        spin_unlock(&inode->i_lock);
        cond_resched_lock(&wb->list_lock);
        // Back to the caller now and then: its stop conditions may hold.
        if (wrote) {
            if (time_is_before_jiffies(start_time + HZ / 10UL))
                break;
            if (work->nr_pages <= 0)
                break;
        }
    }
    return wrote;
}

long __writeback_inodes_wb(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
    unsigned long start_time = jiffies;
    long wrote = 0;
    while (!list_empty(&wb->b_io)) {
        struct inode *inode = wb_inode(wb->b_io.prev);
        struct super_block *sb = inode->i_sb;
        if (!grab_super_passive(sb)) {
            // Being unmounted (or mounted): its inodes wait.
            redirty_tail(inode, wb);
            continue;
        }
        wrote += writeback_sb_inodes(sb, wb, work);
        drop_super(sb);
        if (wrote) {
            if (time_is_before_jiffies(start_time + HZ / 10UL))
                break;
            if (work->nr_pages <= 0)
                break;
        }
    }
    return wrote;
}

bool over_bground_thresh(struct backing_dev_info *bdi)
{
    unsigned long background, dirty;
    global_dirty_limits(&background, &dirty);
    if (global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS) > background)
        return true;
    return (unsigned long)bdi_stat(bdi, BDI_RECLAIMABLE) > bdi_dirty_limit(bdi, background);
}

// The flusher measures the device as it writes: pages completed over
// time, at most once per sampling interval (the estimate ignores a call
// that comes sooner).  The dirty thresholds are the throttle's business,
// so none are passed and only the write bandwidth moves.  A writer that
// stays below the throttle's free-run ceiling never samples the device
// itself: without this the estimate would keep its initial guess and
// size the flusher's chunks and the throttle's pauses by it.  The caller
// holds wb->list_lock.
void wb_update_bandwidth(struct bdi_writeback *wb, unsigned long start_time)
{
    __bdi_update_bandwidth(wb->bdi, 0, 0, 0, 0, 0, start_time);
}

// One item: passes until its pages are written or nothing is left that
// it may touch.  Returns the pages written.
long wb_writeback(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
    unsigned long wb_start = jiffies;
    long nr_pages = work->nr_pages;
    unsigned long oldest_jif = jiffies;
    work->older_than_this = &oldest_jif;

    spin_lock(&wb->list_lock);
    for (;;) {
        if (work->nr_pages <= 0)
            break;
        // Background and periodic work yield to anything queued (sync
        // especially); they come back at the next run.
        if ((work->for_background || work->for_kupdate) && !list_empty(&wb->bdi->work_list))
            break;
        if (work->for_background && !over_bground_thresh(wb->bdi))
            break;
        if (work->for_kupdate)
            oldest_jif = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
        else if (work->for_background)
            oldest_jif = jiffies;
        else
            oldest_jif = wb_start;

        if (list_empty(&wb->b_io))
            queue_io(wb, work);
        long progress = work->sb ? writeback_sb_inodes(work->sb, wb, work) : __writeback_inodes_wb(wb, work);
        wb_update_bandwidth(wb, wb_start);
        if (progress)
            continue;
        if (list_empty(&wb->b_more_io))
            break;
        // Only inodes another writer holds are left: wait for one of them.
        struct inode *inode = wb_inode(wb->b_more_io.prev);
        spin_lock(&inode->i_lock);
        spin_unlock(&wb->list_lock);
        inode_sleep_on_writeback(inode);
        spin_lock(&wb->list_lock);
    }
    spin_unlock(&wb->list_lock);
    return nr_pages - work->nr_pages;
}

struct wb_writeback_work *get_next_work_item(struct backing_dev_info *bdi)
{
    struct wb_writeback_work *work = nullptr;
    spin_lock_bh(&bdi->wb_lock);
    if (!list_empty(&bdi->work_list)) {
        work = list_entry(bdi->work_list.next, struct wb_writeback_work, list);
        list_del_init(&work->list);
    }
    spin_unlock_bh(&bdi->wb_lock);
    return work;
}

// The flusher's own passes: no waiting, each mapping where the last
// pass left it.
struct wb_writeback_work nowait_cyclic_work(long nr_pages, enum wb_reason reason)
{
    struct wb_writeback_work work = {};
    work.nr_pages = nr_pages;
    work.sync_mode = WB_SYNC_NONE;
    work.range_cyclic = 1;
    work.reason = reason;
    return work;
}

long wb_check_old_data_flush(struct bdi_writeback *wb)
{
    if (!dirty_writeback_interval)
        return 0;
    unsigned long expired = wb->last_old_flush + msecs_to_jiffies(dirty_writeback_interval * 10);
    if (time_before(jiffies, expired))
        return 0;
    wb->last_old_flush = jiffies;
    long nr_pages = get_nr_dirty_pages();
    if (!nr_pages)
        return 0;
    struct wb_writeback_work work = nowait_cyclic_work(nr_pages, WB_REASON_PERIODIC);
    work.for_kupdate = 1;
    return wb_writeback(wb, &work);
}

long wb_check_background_flush(struct bdi_writeback *wb)
{
    if (!over_bground_thresh(wb->bdi))
        return 0;
    struct wb_writeback_work work = nowait_cyclic_work(LONG_MAX, WB_REASON_BACKGROUND);
    work.for_background = 1;
    return wb_writeback(wb, &work);
}

long wb_do_writeback(struct bdi_writeback *wb)
{
    struct backing_dev_info *bdi = wb->bdi;
    long wrote = 0;
    set_bit(BDI_writeback_running, bdi_state_bits(bdi));
    struct wb_writeback_work *work;
    while ((work = get_next_work_item(bdi)) != nullptr) {
        wrote += wb_writeback(wb, work);
        if (work->done)
            complete(work->done);
        else
            kfree(work);
    }
    wrote += wb_check_old_data_flush(wb);
    wrote += wb_check_background_flush(wb);
    clear_bit(BDI_writeback_running, bdi_state_bits(bdi));
    return wrote;
}

// A short pass for the rescuer: no-wait, at most nr_pages, all
// superblocks.
long writeback_inodes_wb(struct bdi_writeback *wb, long nr_pages, enum wb_reason reason)
{
    struct wb_writeback_work work = nowait_cyclic_work(nr_pages, reason);
    spin_lock(&wb->list_lock);
    if (list_empty(&wb->b_io))
        queue_io(wb, &work);
    __writeback_inodes_wb(wb, &work);
    spin_unlock(&wb->list_lock);
    return nr_pages - work.nr_pages;
}

void wait_sb_inodes(struct super_block *sb)
{
    struct inode *old = nullptr;
    spin_lock(&inode_sb_list_lock);
    struct inode *inode;
    list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
        struct address_space *mapping = inode->i_mapping;
        spin_lock(&inode->i_lock);
        if ((inode->i_state & (IST_NEW | IST_FREEING | IST_WILL_FREE)) || mapping->nrpages == 0) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(&inode_sb_list_lock);
        // Our reference keeps `inode` on the list for the next step; the
        // previous one may go now.
        iput(old);
        old = inode;
        filemap_fdatawait(mapping);
        cond_resched();
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    iput(old);
}

bool umount_lock_held(struct super_block *sb) { return READ_ONCE(sb->s_umount.count) != 0; }

} // namespace

extern "C" {

// The device whose lists hold an inode: its superblock's, except for a
// block device's inode, whose mapping names the device itself.
struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
    struct super_block *sb = inode->i_sb;
    if (S_ISBLK(inode->i_mode) || !sb->s_bdi)
        return inode->i_mapping->backing_dev_info;
    return sb->s_bdi;
}

unsigned int dirty_expire_interval = 30 * 100; // centiseconds
int block_dump;

void __mark_inode_dirty(struct inode *inode, int flags)
{
    struct super_block *sb = inode->i_sb;

    // The file system hears of every metadata dirtying, even a repeated
    // one: it may keep its own dirty record (a journal) up to date.
    if (flags & (IST_DIRTY_SYNC | IST_DIRTY_DATASYNC)) {
        if (sb->s_op->dirty_inode)
            sb->s_op->dirty_inode(inode, flags);
    }
    // Pairs with the barrier of a writer that clears the bits: either it
    // sees our data, or we see the bits cleared and set them again.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (((int)inode->i_state & flags) == flags)
        return;

    if (block_dump && !(inode->i_ino == 0 && !strcmp(sb->s_id, "bdev"))) {
        struct dentry *dentry = d_find_alias(inode);
        const char *name = dentry ? (const char *)dentry->d_name.name : "?";
        printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->comm, current->pid,
               inode->i_ino, name, sb->s_id);
        dput(dentry);
    }

    spin_lock(&inode->i_lock);
    if (((int)inode->i_state & flags) != flags) {
        unsigned long was_dirty = inode->i_state & IST_DIRTY;
        inode->i_state |= (unsigned long)flags;
        // Under write-back now: the writer requeues it when it is done.
        if (inode->i_state & IST_SYNC)
            goto out_unlock_inode;
        // Not hashed yet (being created): nothing to queue.  A block
        // device's inode is never hashed but is queued.
        if (!S_ISBLK(inode->i_mode) && hlist_unhashed(&inode->i_hash))
            goto out_unlock_inode;
        if (inode->i_state & IST_FREEING)
            goto out_unlock_inode;
        // Already queued: it keeps its place, so b_dirty stays ordered by
        // the time of first dirtying.
        if (was_dirty)
            goto out_unlock_inode;

        struct backing_dev_info *bdi = inode_to_bdi(inode);
        bool wakeup_bdi = false;
        spin_unlock(&inode->i_lock);
        spin_lock(&bdi->wb.list_lock);
        if (bdi_cap_writeback_dirty(bdi)) {
            WARN(!test_bit(BDI_registered, bdi_state_bits(bdi)), "bdi-%s not registered\n", bdi->name);
            // The first dirty inode of the device starts its flusher's
            // clock; later ones ride along.
            if (!wb_has_dirty_io(&bdi->wb))
                wakeup_bdi = true;
        }
        inode->dirtied_when = jiffies;
        list_move(&inode->i_wb_list, &bdi->wb.b_dirty);
        spin_unlock(&bdi->wb.list_lock);
        if (wakeup_bdi)
            bdi_wakeup_thread_delayed(bdi);
        return;
    }
out_unlock_inode:
    spin_unlock(&inode->i_lock);
}

void bdi_writeback_workfn(struct work_struct *work)
{
    struct bdi_writeback *wb = container_of(to_delayed_work(work), struct bdi_writeback, dwork);
    struct backing_dev_info *bdi = wb->bdi;

    set_worker_desc("flush-%s", bdi_dev_name(bdi));
    if (!current_is_workqueue_rescuer() || !test_bit(BDI_registered, bdi_state_bits(bdi))) {
        // Until the queue is empty: items may come in while we write.
        do {
            wb_do_writeback(wb);
        } while (!list_empty(&bdi->work_list));
    } else {
        // The workqueue has no free workers and we run on its rescuer:
        // a little progress, then give the rescuer back.
        writeback_inodes_wb(&bdi->wb, MIN_WRITEBACK_PAGES, WB_REASON_FORKER_THREAD);
    }

    if (!list_empty(&bdi->work_list))
        mod_delayed_work(bdi_wq, &wb->dwork, 0);
    else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
        bdi_wakeup_thread_delayed(bdi);
}

void bdi_start_writeback(struct backing_dev_info *bdi, long nr_pages, enum wb_reason reason)
{
    __bdi_start_writeback(bdi, nr_pages, true, reason);
}

void bdi_start_background_writeback(struct backing_dev_info *bdi) { bdi_wakeup_thread(bdi); }

void wakeup_flusher_threads(long nr_pages, enum wb_reason reason)
{
    if (!nr_pages)
        nr_pages = get_nr_dirty_pages();
    rcu_read_lock();
    struct backing_dev_info *bdi;
    list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
        if (!bdi_has_dirty_io(bdi))
            continue;
        __bdi_start_writeback(bdi, nr_pages, false, reason);
    }
    rcu_read_unlock();
}

int writeback_in_progress(struct backing_dev_info *bdi) { return test_bit(BDI_writeback_running, bdi_state_bits(bdi)); }

void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
    if (sb->s_bdi == &noop_backing_dev_info)
        return;
    WARN_ON(!umount_lock_held(sb));
    struct completion done;
    init_completion(&done);
    struct wb_writeback_work work = {};
    work.sb = sb;
    work.sync_mode = WB_SYNC_NONE;
    work.tagged_writepages = 1;
    work.done = &done;
    work.nr_pages = (long)min_of(nr, (unsigned long)LONG_MAX);
    work.reason = reason;
    bdi_queue_work(sb->s_bdi, &work);
    wait_for_completion(&done);
}

void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
    writeback_inodes_sb_nr(sb, (unsigned long)get_nr_dirty_pages(), reason);
}

int try_to_writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
    if (writeback_in_progress(sb->s_bdi))
        return 1;
    if (!down_read_trylock(&sb->s_umount))
        return 0;
    writeback_inodes_sb_nr(sb, nr, reason);
    up_read(&sb->s_umount);
    return 1;
}

int try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
    return try_to_writeback_inodes_sb_nr(sb, (unsigned long)get_nr_dirty_pages(), reason);
}

void sync_inodes_sb(struct super_block *sb)
{
    if (sb->s_bdi == &noop_backing_dev_info)
        return;
    WARN_ON(!umount_lock_held(sb));
    struct completion done;
    init_completion(&done);
    struct wb_writeback_work work = {};
    work.sb = sb;
    work.sync_mode = WB_SYNC_ALL;
    work.nr_pages = LONG_MAX;
    work.range_cyclic = 0;
    work.done = &done;
    work.reason = WB_REASON_SYNC;
    work.for_sync = 1;
    bdi_queue_work(sb->s_bdi, &work);
    wait_for_completion(&done);
    // The pass left write-out running (sync does not wait per inode), and
    // pages may have been under write-out before it began.
    wait_sb_inodes(sb);
}

int write_inode_now(struct inode *inode, int sync)
{
    struct writeback_control wbc = {};
    wbc.nr_to_write = LONG_MAX;
    wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;
    // A device that never writes back has no pages to write; the inode
    // itself still goes to its file system.
    if (!mapping_cap_writeback_dirty(inode->i_mapping))
        wbc.nr_to_write = 0;
    return writeback_single_inode(inode, &inode_to_bdi(inode)->wb, &wbc);
}

int sync_inode(struct inode *inode, struct writeback_control *wbc)
{
    return writeback_single_inode(inode, &inode_to_bdi(inode)->wb, wbc);
}

int sync_inode_metadata(struct inode *inode, int wait)
{
    struct writeback_control wbc = {};
    wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.nr_to_write = 0; // metadata only
    return sync_inode(inode, &wbc);
}

void inode_wait_for_writeback(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    __inode_wait_for_writeback(inode);
    spin_unlock(&inode->i_lock);
}

} // extern "C"
