// Backing devices: the record every mapping and superblock points to, its
// life cycle, the built-in devices and congestion.
//
// No device is registered yet: registration creates a class device and
// debugfs entries, which wait for the device model, and a registered
// device is what the flusher serves.  So the "default" device is only
// initialised, no write-back work is ever queued, and unregistration has
// nothing to undo.
#include <tovix/backing-dev.h>
#include <tovix/errno.h>
#include <tovix/flex_proportions.h>
#include <tovix/genhd.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/mmzone.h>
#include <tovix/not_built.h>
#include <tovix/percpu_counter.h>
#include <tovix/rculist.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/spinlock.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>
#include <tovix/writeback.h>

namespace {

// Index 0: asynchronous (write) congestion, 1: synchronous (read).
wait_queue_head_t congestion_wqh[2] = {__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[0]),
                                       __WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[1])};
inline volatile bitmap_word *state_bits(struct backing_dev_info *bdi)
{
    return (volatile bitmap_word *)&bdi->state;
}

// Devices congested in each direction.
atomic_t nr_bdi_congested[2];

// The sum of all devices' guaranteed shares (min_ratio), under bdi_lock.
unsigned int bdi_min_ratio;

// The rates a device starts with, in pages per second (100 MiB/s).
constexpr unsigned long INIT_BW = 100 << (20 - PAGE_SHIFT);

void bdi_wb_init(struct bdi_writeback *wb, struct backing_dev_info *bdi)
{
    memset(wb, 0, sizeof(*wb));
    wb->bdi = bdi;
    wb->last_old_flush = jiffies;
    INIT_LIST_HEAD(&wb->b_dirty);
    INIT_LIST_HEAD(&wb->b_io);
    INIT_LIST_HEAD(&wb->b_more_io);
    spin_lock_init(&wb->list_lock);
    INIT_DELAYED_WORK(&wb->dwork, bdi_writeback_workfn);
}

// Both devices' inode-list locks, lower address first.
void bdi_lock_two(struct bdi_writeback *wb1, struct bdi_writeback *wb2)
{
    if (wb1 < wb2) {
        spin_lock(&wb1->list_lock);
        spin_lock(&wb2->list_lock);
    } else {
        spin_lock(&wb2->list_lock);
        spin_lock(&wb1->list_lock);
    }
}

int default_bdi_init(void)
{
    bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND | WQ_SYSFS, 0);
    if (!bdi_wq)
        return -ENOMEM;
    int err = bdi_init(&default_backing_dev_info);
    // Registering it as "default" waits for the class device; until then
    // it stays off bdi_list and no flusher work is queued for it.
    if (!err)
        err = bdi_init(&noop_backing_dev_info);
    return err;
}
subsys_initcall(default_bdi_init);

} // namespace

extern "C" {

// The built-in devices are usable for their capabilities and readahead
// size from the start (superblocks point at them before the initcalls
// run); the rest of them is set up by default_bdi_init.
constexpr struct backing_dev_info builtin_bdi(const char *name, unsigned int caps, unsigned long ra_pages)
{
    struct backing_dev_info bdi{};
    bdi.name = name;
    bdi.capabilities = caps;
    bdi.ra_pages = ra_pages;
    return bdi;
}

constinit struct backing_dev_info default_backing_dev_info =
    builtin_bdi("default", BDICAP_MAP_COPY, VM_MAX_READAHEAD_PAGES);
constinit struct backing_dev_info noop_backing_dev_info = builtin_bdi("noop", BDICAP_NO_ACCT_AND_WRITEBACK, 0);

struct workqueue_struct *bdi_wq;
DEFINE_SPINLOCK(bdi_lock);
LIST_HEAD(bdi_list);

int bdi_init(struct backing_dev_info *bdi)
{
    bdi->dev = nullptr;
    bdi->min_ratio = 0;
    bdi->max_ratio = 100;
    bdi->max_prop_frac = FPROP_FRAC_BASE;
    spin_lock_init(&bdi->wb_lock);
    INIT_LIST_HEAD(&bdi->bdi_list);
    INIT_LIST_HEAD(&bdi->work_list);
    bdi_wb_init(&bdi->wb, bdi);

    int i, err;
    for (i = 0; i < NR_BDI_STAT_ITEMS; i++) {
        err = percpu_counter_init(&bdi->bdi_stat[i], 0);
        if (err)
            goto err_stat;
    }
    bdi->dirty_exceeded = 0;
    bdi->bw_time_stamp = jiffies;
    bdi->written_stamp = 0;
    bdi->balanced_dirty_ratelimit = INIT_BW;
    bdi->dirty_ratelimit = INIT_BW;
    bdi->write_bandwidth = INIT_BW;
    bdi->avg_write_bandwidth = INIT_BW;
    err = fprop_local_init_percpu(&bdi->completions);
    if (err)
        goto err_stat;
    return 0;

err_stat:
    while (i--)
        percpu_counter_destroy(&bdi->bdi_stat[i]);
    return err;
}

int bdi_register(struct backing_dev_info *bdi, struct device *, const char *, ...)
{
    if (bdi->dev) // a driver sharing one queue registers it again
        return 0;
    NOT_BUILT("bdi_register (the bdi class device and its debugfs entries)");
    return -ENOSYS;
}

int bdi_register_dev(struct backing_dev_info *bdi, dev_t dev)
{
    return bdi_register(bdi, nullptr, "%u:%u", (unsigned int)(dev >> MINORBITS),
                        (unsigned int)(dev & ((1u << MINORBITS) - 1)));
}

int bdi_setup_and_register(struct backing_dev_info *bdi, const char *name, unsigned int cap)
{
    bdi->name = name;
    bdi->capabilities = cap;
    int err = bdi_init(bdi);
    if (err)
        return err;
    static atomic_long_t bdi_seq;
    err = bdi_register(bdi, nullptr, "%.28s-%ld", name, atomic_long_add_return(1, &bdi_seq));
    if (err)
        bdi_destroy(bdi);
    return err;
}

void bdi_unregister(struct backing_dev_info *bdi)
{
    // Only a registered device (one with a class device) has anything to
    // undo, and none is registered yet.
    if (!bdi->dev)
        return;
    NOT_BUILT("bdi_unregister (the bdi class device)");
}

void bdi_destroy(struct backing_dev_info *bdi)
{
    if (bdi_has_dirty_io(bdi)) {
        struct bdi_writeback *dst = &default_backing_dev_info.wb;
        bdi_lock_two(&bdi->wb, dst);
        list_splice(&bdi->wb.b_dirty, &dst->b_dirty);
        list_splice(&bdi->wb.b_io, &dst->b_io);
        list_splice(&bdi->wb.b_more_io, &dst->b_more_io);
        INIT_LIST_HEAD(&bdi->wb.b_dirty);
        INIT_LIST_HEAD(&bdi->wb.b_io);
        INIT_LIST_HEAD(&bdi->wb.b_more_io);
        spin_unlock(&bdi->wb.list_lock);
        spin_unlock(&dst->list_lock);
    }
    bdi_unregister(bdi);
    // It may have been queued after an earlier unregister.
    cancel_delayed_work_sync(&bdi->wb.dwork);
    for (int i = 0; i < NR_BDI_STAT_ITEMS; i++)
        percpu_counter_destroy(&bdi->bdi_stat[i]);
    fprop_local_destroy_percpu(&bdi->completions);
}

bool bdi_has_dirty_io(struct backing_dev_info *bdi)
{
    return !list_empty(&bdi->wb.b_dirty) || !list_empty(&bdi->wb.b_io) || !list_empty(&bdi->wb.b_more_io);
}

void bdi_wakeup_thread_delayed(struct backing_dev_info *bdi)
{
    unsigned long timeout = msecs_to_jiffies(dirty_writeback_interval * 10);
    spin_lock_bh(&bdi->wb_lock);
    if (test_bit(BDI_registered, state_bits(bdi)))
        queue_delayed_work(bdi_wq, &bdi->wb.dwork, timeout);
    spin_unlock_bh(&bdi->wb_lock);
}

void clear_bdi_congested(struct backing_dev_info *bdi, int sync)
{
    int bit = sync ? BDI_sync_congested : BDI_async_congested;
    wait_queue_head_t *wqh = &congestion_wqh[sync ? 1 : 0];
    if (test_and_clear_bit(bit, state_bits(bdi)))
        atomic_dec(&nr_bdi_congested[sync ? 1 : 0]);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (waitqueue_active(wqh))
        wake_up(wqh);
}

void set_bdi_congested(struct backing_dev_info *bdi, int sync)
{
    int bit = sync ? BDI_sync_congested : BDI_async_congested;
    if (!test_and_set_bit(bit, state_bits(bdi)))
        atomic_inc(&nr_bdi_congested[sync ? 1 : 0]);
}

long congestion_wait(int sync, long timeout)
{
    wait_queue_head_t *wqh = &congestion_wqh[sync ? 1 : 0];
    wait_queue_t wait;
    wait.flags = 0;
    wait.private_ = current;
    wait.func = autoremove_wake_function;
    INIT_LIST_HEAD(&wait.task_list);
    prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
    long ret = io_schedule_timeout(timeout);
    finish_wait(wqh, &wait);
    return ret;
}

long wait_iff_congested(struct zone *zone, int sync, long timeout)
{
    int dir = sync ? 1 : 0;
    if (atomic_read(&nr_bdi_congested[dir]) == 0 || !test_bit(ZONE_CONGESTED, (const volatile bitmap_word *)&zone->flags)) {
        unsigned long start = jiffies;
        cond_resched();
        long ret = timeout - (long)(jiffies - start);
        return ret < 0 ? 0 : ret;
    }
    return congestion_wait(sync, timeout);
}

int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio)
{
    int ret = 0;
    spin_lock_bh(&bdi_lock);
    if (min_ratio > bdi->max_ratio) {
        ret = -EINVAL;
    } else {
        // Unsigned: a smaller ratio wraps the difference and the sums
        // come out right all the same.
        unsigned int delta = min_ratio - bdi->min_ratio;
        if (bdi_min_ratio + delta < 100) {
            bdi_min_ratio += delta;
            bdi->min_ratio += delta;
        } else {
            ret = -EINVAL;
        }
    }
    spin_unlock_bh(&bdi_lock);
    return ret;
}

int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio)
{
    if (max_ratio > 100)
        return -EINVAL;
    int ret = 0;
    spin_lock_bh(&bdi_lock);
    if (bdi->min_ratio > max_ratio) {
        ret = -EINVAL;
    } else {
        bdi->max_ratio = max_ratio;
        bdi->max_prop_frac = (FPROP_FRAC_BASE * max_ratio) / 100;
    }
    spin_unlock_bh(&bdi_lock);
    return ret;
}

int bdi_congested(struct backing_dev_info *bdi, int bdi_bits)
{
    if (bdi->congested_fn)
        return bdi->congested_fn(bdi->congested_data, bdi_bits);
    return (bdi->state & (unsigned long)bdi_bits) != 0;
}

} // extern "C"
