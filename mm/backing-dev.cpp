// Backing devices: the record every mapping and superblock points to, its
// life cycle, the built-in devices and congestion.
//
// A registered device has a class device under /sys/class/bdi, a
// debugfs directory with its statistics, and is on bdi_list, where the
// flusher's callers find it; unregistering drains its flusher first.
#include <tovix/backing-dev.h>
#include <tovix/bug.h>
#include <tovix/debugfs.h>
#include <tovix/device.h>
#include <tovix/fs.h>
#include <tovix/kstrtox.h>
#include <tovix/rcupdate.h>
#include <tovix/seq_file.h>
#include <tovix/vsprintf.h>
#include <tovix/errno.h>
#include <tovix/flex_proportions.h>
#include <tovix/genhd.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/mmzone.h>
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

// ---- /sys/class/bdi/<name>/

struct backing_dev_info *dev_bdi(struct device *dev) { return static_cast<struct backing_dev_info *>(dev_get_drvdata(dev)); }

ssize_t read_ahead_kb_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    unsigned long read_ahead_kb;
    int ret = kstrtoul(buf, 10, &read_ahead_kb);
    if (ret < 0)
        return ret;
    dev_bdi(dev)->ra_pages = read_ahead_kb >> (PAGE_SHIFT - 10);
    return (ssize_t)count;
}

ssize_t read_ahead_kb_show(struct device *dev, struct device_attribute *, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%lld\n", (long long)(dev_bdi(dev)->ra_pages << (PAGE_SHIFT - 10)));
}

// A ratio written through its setter: the parser's or the setter's
// error, else the whole count.
ssize_t store_ratio(struct device *dev, const char *buf, size_t count,
                    int (*set)(struct backing_dev_info *, unsigned int))
{
    unsigned int ratio;
    int ret = kstrtouint(buf, 10, &ratio);
    if (ret < 0)
        return ret;
    ret = set(dev_bdi(dev), ratio);
    return ret ? ret : (ssize_t)count;
}

ssize_t min_ratio_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return store_ratio(dev, buf, count, bdi_set_min_ratio);
}

ssize_t min_ratio_show(struct device *dev, struct device_attribute *, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%lld\n", (long long)dev_bdi(dev)->min_ratio);
}

ssize_t max_ratio_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return store_ratio(dev, buf, count, bdi_set_max_ratio);
}

ssize_t max_ratio_show(struct device *dev, struct device_attribute *, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%lld\n", (long long)dev_bdi(dev)->max_ratio);
}

ssize_t stable_pages_required_show(struct device *dev, struct device_attribute *, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", bdi_cap_stable_pages_required(dev_bdi(dev)) ? 1 : 0);
}

struct device_attribute dev_attr_read_ahead_kb = {{"read_ahead_kb", 0644}, read_ahead_kb_show, read_ahead_kb_store};
struct device_attribute dev_attr_min_ratio = {{"min_ratio", 0644}, min_ratio_show, min_ratio_store};
struct device_attribute dev_attr_max_ratio = {{"max_ratio", 0644}, max_ratio_show, max_ratio_store};
struct device_attribute dev_attr_stable_pages_required = {{"stable_pages_required", 0444},
                                                          stable_pages_required_show, nullptr};
struct attribute *bdi_dev_attrs[] = {&dev_attr_read_ahead_kb.attr, &dev_attr_min_ratio.attr,
                                     &dev_attr_max_ratio.attr, &dev_attr_stable_pages_required.attr, nullptr};
const struct attribute_group bdi_dev_group = {nullptr, nullptr, bdi_dev_attrs, nullptr};
const struct attribute_group *bdi_dev_groups[] = {&bdi_dev_group, nullptr};

// ---- debugfs: bdi/<name>/stats

struct dentry *bdi_debug_root;

int bdi_debug_stats_show(struct seq_file *m, void *)
{
    auto *bdi = static_cast<struct backing_dev_info *>(m->private_data);
    struct bdi_writeback *wb = &bdi->wb;
    unsigned long nr_dirty = 0, nr_io = 0, nr_more_io = 0;
    struct list_head *pos;
    spin_lock(&wb->list_lock);
    list_for_each(pos, &wb->b_dirty) nr_dirty++;
    list_for_each(pos, &wb->b_io) nr_io++;
    list_for_each(pos, &wb->b_more_io) nr_more_io++;
    spin_unlock(&wb->list_lock);

    unsigned long background_thresh, dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    unsigned long bdi_thresh = bdi_dirty_limit(bdi, dirty_thresh);
    auto kb = [](s64 pages) { return (unsigned long)(pages < 0 ? 0 : pages) << (PAGE_SHIFT - 10); };
    seq_printf(m,
               "BdiWriteback:       %10lu kB\n"
               "BdiReclaimable:     %10lu kB\n"
               "BdiDirtyThresh:     %10lu kB\n"
               "DirtyThresh:        %10lu kB\n"
               "BackgroundThresh:   %10lu kB\n"
               "BdiDirtied:         %10lu kB\n"
               "BdiWritten:         %10lu kB\n"
               "BdiWriteBandwidth:  %10lu kBps\n"
               "b_dirty:            %10lu\n"
               "b_io:               %10lu\n"
               "b_more_io:          %10lu\n"
               "bdi_list:           %10u\n"
               "state:              %10lx\n",
               kb(bdi_stat(bdi, BDI_WRITEBACK)), kb(bdi_stat(bdi, BDI_RECLAIMABLE)), kb((s64)bdi_thresh),
               kb((s64)dirty_thresh), kb((s64)background_thresh), kb(bdi_stat(bdi, BDI_DIRTIED)),
               kb(bdi_stat(bdi, BDI_WRITTEN)), kb((s64)bdi->write_bandwidth), nr_dirty, nr_io, nr_more_io,
               !list_empty(&bdi->bdi_list) ? 1u : 0u, bdi->state);
    return 0;
}

int bdi_debug_stats_open(struct inode *inode, struct file *file)
{
    return single_open(file, bdi_debug_stats_show, inode->i_private);
}

constexpr struct file_operations make_stats_fops()
{
    struct file_operations f{};
    f.llseek = seq_lseek;
    f.read = seq_read;
    f.open = bdi_debug_stats_open;
    f.release = single_release;
    return f;
}
constinit const struct file_operations bdi_debug_stats_fops = make_stats_fops();

void bdi_debug_register(struct backing_dev_info *bdi, const char *name)
{
    bdi->debug_dir = debugfs_create_dir(name, bdi_debug_root);
    bdi->debug_stats = debugfs_create_file("stats", 0444, bdi->debug_dir, bdi, &bdi_debug_stats_fops);
}

void bdi_debug_unregister(struct backing_dev_info *bdi)
{
    debugfs_remove(bdi->debug_stats);
    debugfs_remove(bdi->debug_dir);
    bdi->debug_stats = nullptr;
    bdi->debug_dir = nullptr;
}

int bdi_class_init(void)
{
    bdi_class = class_create(nullptr, "bdi");
    if (IS_ERR(bdi_class))
        return (int)PTR_ERR(bdi_class);
    bdi_class->dev_groups = bdi_dev_groups;
    bdi_debug_root = debugfs_create_dir("bdi", nullptr);
    return 0;
}
postcore_initcall(bdi_class_init);

// Every superblock of a device that goes away falls back to the default
// device.
void bdi_prune_sb(struct backing_dev_info *bdi)
{
    spin_lock(&sb_lock);
    struct super_block *sb;
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (sb->s_bdi == bdi)
            sb->s_bdi = &default_backing_dev_info;
    }
    spin_unlock(&sb_lock);
}

// Stops the flusher for good: off bdi_list (no new callers find it),
// unregistered (nothing more is queued), then the queued work run and
// the delayed work cancelled.
void bdi_wb_shutdown(struct backing_dev_info *bdi)
{
    // Off the list even when it never writes back: the record may be
    // freed once unregistered, and the list's walkers must not find it.
    spin_lock_bh(&bdi_lock);
    list_del_rcu(&bdi->bdi_list);
    spin_unlock_bh(&bdi_lock);
    synchronize_rcu_expedited();
    if (!bdi_cap_writeback_dirty(bdi)) {
        spin_lock_bh(&bdi->wb_lock);
        clear_bit(BDI_registered, state_bits(bdi));
        spin_unlock_bh(&bdi->wb_lock);
        return;
    }

    spin_lock_bh(&bdi->wb_lock);
    clear_bit(BDI_registered, state_bits(bdi));
    spin_unlock_bh(&bdi->wb_lock);

    mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
    flush_delayed_work(&bdi->wb.dwork);
    WARN_ON(!list_empty(&bdi->work_list));
    cancel_delayed_work_sync(&bdi->wb.dwork);
}

int default_bdi_init(void)
{
    bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND | WQ_SYSFS, 0);
    if (!bdi_wq)
        return -ENOMEM;
    int err = bdi_init(&default_backing_dev_info);
    if (!err)
        bdi_register(&default_backing_dev_info, nullptr, "default");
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
struct class_ *bdi_class;
// The sum of all devices' guaranteed shares (min_ratio), under bdi_lock.
unsigned int bdi_min_ratio;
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

int bdi_register(struct backing_dev_info *bdi, struct device *parent, const char *fmt, ...)
{
    if (bdi->dev) // a driver sharing one queue registers it again
        return 0;
    va_list args;
    va_start(args, fmt);
    struct device *dev = device_create_vargs(bdi_class, parent, MKDEV(0, 0), bdi, fmt, args);
    va_end(args);
    if (IS_ERR(dev))
        return (int)PTR_ERR(dev);
    bdi->dev = dev;
    bdi_debug_register(bdi, dev_name(dev));
    set_bit(BDI_registered, state_bits(bdi));

    spin_lock_bh(&bdi_lock);
    list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
    spin_unlock_bh(&bdi_lock);
    return 0;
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
    if (!bdi->dev)
        return;
    bdi_set_min_ratio(bdi, 0);
    bdi_prune_sb(bdi);
    bdi_wb_shutdown(bdi);
    bdi_debug_unregister(bdi);

    spin_lock_bh(&bdi->wb_lock);
    struct device *dev = bdi->dev;
    bdi->dev = nullptr;
    spin_unlock_bh(&bdi->wb_lock);
    device_unregister(dev);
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
