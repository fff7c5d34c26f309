// Superblocks: creation and lookup (sget and the mount helpers),
// anonymous device numbers, the two reference counts and s_umount that
// govern a superblock's life, shutdown at the last active reference,
// remount, freezing with the three-level writer gate, and the cache
// shrinker that balances each superblock's dentry and inode LRUs.
//
// sb_lock guards super_blocks, every type's fs_supers, s_count and
// s_instances; it is never held across a sleep: walkers take a passive
// reference, drop it, take s_umount, and let go of the previous
// superblock only after retaking sb_lock.  A superblock whose
// s_instances is unhashed is dying and every lookup skips it.
#include <tovix/acct.h>
#include <tovix/backing-dev.h>
#include <tovix/bdevname.h>
#include <tovix/blkdev.h>
#include <tovix/genhd.h>
#include <tovix/bug.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fsnotify.h>
#include <tovix/idr.h>
#include <tovix/list_lru.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/not_built.h>
#include <tovix/percpu_counter.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/shrinker.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>
#include <tovix/writeback.h>


extern "C" {
LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);
}

namespace {

const struct super_operations default_op = {};

DEFINE_IDA(unnamed_dev_ida);
DEFINE_SPINLOCK(unnamed_dev_lock);
int unnamed_dev_start = 1; // minor 0 is never handed out

// The last minor number plus one: anonymous numbers live in major 0.
constexpr int ANON_DEV_LIMIT = 1 << 20;
constexpr dev_t MINOR_MASK = (1u << 20) - 1;

// Only these flags change with a remount.
constexpr unsigned long REMOUNT_FLAGS = MOUNT_RDONLY | MOUNT_SYNCHRONOUS | MOUNT_MANDLOCK | MOUNT_I_VERSION;
static_assert(REMOUNT_FLAGS == 0x800051);

inline void full_barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

template <typename To, typename From> To *err_cast(From *p) { return static_cast<To *>(static_cast<void *>(p)); }

// Sleeps until the freeze level is below `level`.
void wait_unfrozen(struct super_block *sb, int level)
{
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    while (1) {
        prepare_to_wait(&sb->s_writers.wait_unfrozen, &wait, TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(sb->s_writers.frozen) < level)
            break;
        schedule();
    }
    finish_wait(&sb->s_writers.wait_unfrozen, &wait);
}

// The shrinker's scale: total * pressure / 100 without overflowing.
unsigned long vfs_pressure_ratio(unsigned long val)
{
    unsigned long pressure = static_cast<unsigned long>(sysctl_vfs_cache_pressure);
    return (val / 100) * pressure + ((val % 100) * pressure) / 100;
}

// A share of `nr` proportional to count / total, without overflowing.
unsigned long mult_frac_ul(unsigned long nr, unsigned long count, unsigned long total)
{
    return (nr / total) * count + ((nr % total) * count) / total;
}

unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc)
{
    struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
    long fs_objects = 0;
    long total_objects;
    long freed = 0;

    // Prevent recursion into the filesystem from a context that may not.
    if (!(sc->gfp_mask & GFP_MAY_FS))
        return SHRINK_STOP;
    if (!grab_super_passive(sb))
        return SHRINK_STOP;

    if (sb->s_op->nr_cached_objects)
        fs_objects = sb->s_op->nr_cached_objects(sb, sc->nid);

    long inodes = static_cast<long>(list_lru_count_node(&sb->s_inode_lru, sc->nid));
    long dentries = static_cast<long>(list_lru_count_node(&sb->s_dentry_lru, sc->nid));
    total_objects = dentries + inodes + fs_objects + 1;

    // Each cache gets its share of the scan; dentries first, since they
    // pin the inodes.
    unsigned long dentry_share = mult_frac_ul(sc->nr_to_scan, dentries, total_objects);
    unsigned long inode_share = mult_frac_ul(sc->nr_to_scan, inodes, total_objects);
    freed = prune_dcache_sb(sb, dentry_share, sc->nid);
    freed += prune_icache_sb(sb, inode_share, sc->nid);
    if (fs_objects) {
        unsigned long fs_share = mult_frac_ul(sc->nr_to_scan, fs_objects, total_objects);
        freed += sb->s_op->free_cached_objects(sb, fs_share, sc->nid);
    }

    drop_super(sb);
    return static_cast<unsigned long>(freed);
}

unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc)
{
    struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
    long total_objects = 0;

    // No lock: the count is a hint, and the LRUs stay valid until the
    // shrinker is unregistered.
    if (sb->s_op && sb->s_op->nr_cached_objects)
        total_objects = sb->s_op->nr_cached_objects(sb, sc->nid);
    total_objects += list_lru_count_node(&sb->s_dentry_lru, sc->nid);
    total_objects += list_lru_count_node(&sb->s_inode_lru, sc->nid);
    return vfs_pressure_ratio(static_cast<unsigned long>(total_objects));
}

void destroy_super_rcu(struct rcu_head *head)
{
    struct super_block *s = container_of(head, struct super_block, rcu);
    kfree(s);
}

// Frees a superblock nobody can find any more.
void destroy_super(struct super_block *s)
{
    list_lru_destroy(&s->s_dentry_lru);
    list_lru_destroy(&s->s_inode_lru);
    for (int i = 0; i < SB_FREEZE_LEVELS; i++)
        percpu_counter_destroy(&s->s_writers.counter[i]);
    security_sb_free(s);
    WARN_ON(!list_empty(&s->s_mounts));
    kfree(s->s_subtype);
    kfree(s->s_options);
    call_rcu(&s->rcu, destroy_super_rcu);
}

struct super_block *alloc_super(int flags)
{
    struct super_block *s = static_cast<struct super_block *>(kzalloc(sizeof(struct super_block), GFP_USER_CTX));
    if (!s)
        return nullptr;

    INIT_LIST_HEAD(&s->s_mounts);
    if (security_sb_alloc(s))
        goto fail;
    for (int i = 0; i < SB_FREEZE_LEVELS; i++)
        if (percpu_counter_init(&s->s_writers.counter[i], 0) < 0)
            goto fail;
    init_waitqueue_head(&s->s_writers.wait);
    init_waitqueue_head(&s->s_writers.wait_unfrozen);
    s->s_bdi = &default_backing_dev_info;
    INIT_HLIST_NODE(&s->s_instances);
    INIT_HLIST_BL_HEAD(&s->s_anon);
    s->s_flags = flags;
    INIT_LIST_HEAD(&s->s_inodes);
    if (list_lru_init(&s->s_dentry_lru))
        goto fail;
    if (list_lru_init(&s->s_inode_lru))
        goto fail;

    init_rwsem(&s->s_umount);
    // Held for writing until the creator has filled the superblock in.
    down_write(&s->s_umount);
    s->s_count = 1;
    atomic_set(&s->s_active, 1);
    mutex_init(&s->s_vfs_rename_mutex);
    mutex_init(&s->s_dquot.dqio_mutex);
    mutex_init(&s->s_dquot.dqonoff_mutex);
    init_rwsem(&s->s_dquot.dqptr_sem);
    s->s_maxbytes = MAX_NON_LFS;
    s->s_op = &default_op;
    s->s_time_gran = 1000000000;
    s->cleancache_poolid = -1;

    s->s_shrink.seeks = DEFAULT_SEEKS;
    s->s_shrink.scan_objects = super_cache_scan;
    s->s_shrink.count_objects = super_cache_count;
    s->s_shrink.batch = 1024;
    s->s_shrink.flags = SHRINKER_NUMA_AWARE;
    return s;

fail:
    destroy_super(s);
    return nullptr;
}

// Under sb_lock.
void __put_super(struct super_block *sb)
{
    if (!--sb->s_count) {
        list_del_init(&sb->s_list);
        destroy_super(sb);
    }
}

// A passive reference and s_umount for writing on a superblock found
// under sb_lock; false when it is dying or not ready (sb_lock is dropped
// either way; the caller starts again).
bool grab_super(struct super_block *s)
{
    s->s_count++;
    spin_unlock(&sb_lock);
    down_write(&s->s_umount);
    if ((s->s_flags & MOUNT_BORN) && atomic_inc_not_zero(&s->s_active)) {
        put_super(s);
        return true;
    }
    up_write(&s->s_umount);
    put_super(s);
    return false;
}

// Calls f on every superblock still listed, holding only a passive
// reference across the call: f takes whatever lock it needs itself.
template <typename F> void for_each_super_passive(F f)
{
    struct super_block *sb, *p = nullptr;

    spin_lock(&sb_lock);
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (hlist_unhashed(&sb->s_instances))
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        f(sb);
        spin_lock(&sb_lock);
        if (p)
            __put_super(p);
        p = sb;
    }
    if (p)
        __put_super(p);
    spin_unlock(&sb_lock);
}

void do_emergency_remount(struct work_struct *work)
{
    for_each_super_passive([](struct super_block *sb) {
        down_write(&sb->s_umount);
        if (sb->s_root && sb->s_bdev && (sb->s_flags & MOUNT_BORN) && !(sb->s_flags & MOUNT_RDONLY))
            do_remount_sb(sb, MOUNT_RDONLY, nullptr, 1);
        up_write(&sb->s_umount);
    });
    kfree(work);
    printk("Emergency Remount complete\n");
}

void sb_wait_write(struct super_block *sb, int level)
{
    do {
        wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
        // Queued before the sum is taken, so a writer leaving right after
        // it cannot miss the wake-up.
        prepare_to_wait(&sb->s_writers.wait, &wait, TASK_UNINTERRUPTIBLE);
        s64 writers = percpu_counter_sum(&sb->s_writers.counter[level - 1]);
        if (writers)
            schedule();
        finish_wait(&sb->s_writers.wait, &wait);
        if (!writers)
            return;
    } while (1);
}

int compare_single(struct super_block *, void *) { return 1; }

// One step of both iterate_supers walks, entered and left under sb_lock:
// f runs on sb if it is live and born.  sb stays pinned after the step so
// the walk can go on from it; the one pinned before (*prev) is let go.
void iterate_one_super(struct super_block *sb, struct super_block **prev, void (*f)(struct super_block *, void *),
                       void *arg)
{
    sb->s_count++;
    spin_unlock(&sb_lock);

    down_read(&sb->s_umount);
    if (sb->s_root && (sb->s_flags & MOUNT_BORN))
        f(sb, arg);
    up_read(&sb->s_umount);

    spin_lock(&sb_lock);
    if (*prev)
        __put_super(*prev);
    *prev = sb;
}

// The first live, born superblock that `match` picks, with s_umount held
// for reading and a passive reference; one that dies while we wait for
// s_umount is dropped and the list is scanned again.
template <typename Match> struct super_block *get_live_super(Match match)
{
    struct super_block *sb;

    spin_lock(&sb_lock);
rescan:
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (hlist_unhashed(&sb->s_instances))
            continue;
        if (match(sb)) {
            sb->s_count++;
            spin_unlock(&sb_lock);
            down_read(&sb->s_umount);
            if (sb->s_root && (sb->s_flags & MOUNT_BORN))
                return sb;
            up_read(&sb->s_umount);
            spin_lock(&sb_lock);
            __put_super(sb);
            goto rescan;
        }
    }
    spin_unlock(&sb_lock);
    return nullptr;
}

} // namespace

extern "C" {

void put_super(struct super_block *sb)
{
    spin_lock(&sb_lock);
    __put_super(sb);
    spin_unlock(&sb_lock);
}

void deactivate_locked_super(struct super_block *s)
{
    struct file_system_type *fs = s->s_type;
    if (atomic_dec_and_test(&s->s_active)) {
        unregister_shrinker(&s->s_shrink);
        fs->kill_sb(s);
        // The LRUs are empty now; their records go with the superblock.
        put_filesystem(fs);
        put_super(s);
    } else {
        up_write(&s->s_umount);
    }
}

void deactivate_super(struct super_block *s)
{
    if (!atomic_add_unless(&s->s_active, -1, 1)) {
        down_write(&s->s_umount);
        deactivate_locked_super(s);
    }
}

bool grab_super_passive(struct super_block *sb)
{
    spin_lock(&sb_lock);
    if (hlist_unhashed(&sb->s_instances)) {
        spin_unlock(&sb_lock);
        return false;
    }
    sb->s_count++;
    spin_unlock(&sb_lock);

    if (down_read_trylock(&sb->s_umount)) {
        if (sb->s_root && (sb->s_flags & MOUNT_BORN))
            return true;
        up_read(&sb->s_umount);
    }
    put_super(sb);
    return false;
}

void generic_shutdown_super(struct super_block *sb)
{
    const struct super_operations *sop = sb->s_op;

    if (sb->s_root) {
        shrink_dcache_for_umount(sb);
        sync_filesystem(sb);
        sb->s_flags &= ~MOUNT_ACTIVE;

        fsnotify_unmount_inodes(&sb->s_inodes);
        evict_inodes(sb);

        if (sb->s_dio_done_wq) {
            destroy_workqueue(sb->s_dio_done_wq);
            sb->s_dio_done_wq = nullptr;
        }
        if (sop->put_super)
            sop->put_super(sb);
        if (!list_empty(&sb->s_inodes)) {
            printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n",
                   sb->s_id);
        }
    }
    spin_lock(&sb_lock);
    hlist_del_init(&sb->s_instances);
    spin_unlock(&sb_lock);
    up_write(&sb->s_umount);
}

struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
                         int (*set)(struct super_block *, void *), int flags, void *data)
{
    struct super_block *s = nullptr;
    struct super_block *old;
    int err;

retry:
    spin_lock(&sb_lock);
    if (test) {
        hlist_for_each_entry(old, &type->fs_supers, s_instances) {
            if (!test(old, data))
                continue;
            if (!grab_super(old))
                goto retry;
            if (s) {
                up_write(&s->s_umount);
                destroy_super(s);
                s = nullptr;
            }
            return old;
        }
    }
    if (!s) {
        spin_unlock(&sb_lock);
        s = alloc_super(flags);
        if (!s)
            return static_cast<struct super_block *>(ERR_PTR(-ENOMEM));
        goto retry;
    }

    err = set(s, data);
    if (err) {
        spin_unlock(&sb_lock);
        up_write(&s->s_umount);
        destroy_super(s);
        return static_cast<struct super_block *>(ERR_PTR(err));
    }
    s->s_type = type;
    strlcpy(s->s_id, type->name, sizeof(s->s_id));
    list_add_tail(&s->s_list, &super_blocks);
    hlist_add_head(&s->s_instances, &type->fs_supers);
    spin_unlock(&sb_lock);
    get_filesystem(type);
    register_shrinker(&s->s_shrink);
    return s;
}

void drop_super(struct super_block *sb)
{
    up_read(&sb->s_umount);
    put_super(sb);
}

void iterate_supers(void (*f)(struct super_block *, void *), void *arg)
{
    struct super_block *sb, *p = nullptr;

    spin_lock(&sb_lock);
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (hlist_unhashed(&sb->s_instances))
            continue;
        iterate_one_super(sb, &p, f, arg);
    }
    if (p)
        __put_super(p);
    spin_unlock(&sb_lock);
}

void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *), void *arg)
{
    struct super_block *sb, *p = nullptr;

    spin_lock(&sb_lock);
    hlist_for_each_entry(sb, &type->fs_supers, s_instances) {
        iterate_one_super(sb, &p, f, arg);
    }
    if (p)
        __put_super(p);
    spin_unlock(&sb_lock);
}

struct super_block *get_super(struct block_device *bdev)
{
    if (!bdev)
        return nullptr;
    return get_live_super([bdev](struct super_block *sb) { return sb->s_bdev == bdev; });
}

struct super_block *get_super_thawed(struct block_device *bdev)
{
    while (1) {
        struct super_block *s = get_super(bdev);
        if (!s || s->s_writers.frozen == SB_UNFROZEN)
            return s;
        up_read(&s->s_umount);
        wait_unfrozen(s, SB_FREEZE_WRITE);
        put_super(s);
    }
}

struct super_block *get_active_super(struct block_device *bdev)
{
    struct super_block *sb;
    if (!bdev)
        return nullptr;
restart:
    spin_lock(&sb_lock);
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (hlist_unhashed(&sb->s_instances))
            continue;
        if (sb->s_bdev == bdev) {
            if (!grab_super(sb))
                goto restart;
            up_write(&sb->s_umount);
            return sb;
        }
    }
    spin_unlock(&sb_lock);
    return nullptr;
}

struct super_block *user_get_super(dev_t dev)
{
    return get_live_super([dev](struct super_block *sb) { return sb->s_dev == dev; });
}

int do_remount_sb(struct super_block *sb, int flags, void *data, int force)
{
    int retval;
    int remount_ro;

    if (sb->s_writers.frozen != SB_UNFROZEN)
        return -EBUSY;
    // A read-only block device cannot go read-write.
    if (!(flags & MOUNT_RDONLY) && bdev_read_only(sb->s_bdev))
        return -EACCES;

    remount_ro = (flags & MOUNT_RDONLY) && !(sb->s_flags & MOUNT_RDONLY);

    // An accounting file open for writing would keep the remount from
    // going read-only.
    if (remount_ro)
        acct_auto_close(sb);
    shrink_dcache_sb(sb);

    // A writable filesystem goes read-only only when nobody writes.
    if (remount_ro) {
        if (force) {
            sb->s_readonly_remount = 1;
            full_barrier();
        } else {
            retval = sb_prepare_remount_readonly(sb);
            if (retval)
                return retval;
        }
    }

    if (sb->s_op->remount_fs) {
        retval = sb->s_op->remount_fs(sb, &flags, static_cast<char *>(data));
        if (retval) {
            if (!force)
                goto cancel_readonly;
            WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
        }
    }
    sb->s_flags = (sb->s_flags & ~REMOUNT_FLAGS) | (flags & REMOUNT_FLAGS);
    full_barrier();
    sb->s_readonly_remount = 0;

    if (remount_ro && sb->s_bdev)
        invalidate_bdev(sb->s_bdev);
    return 0;

cancel_readonly:
    sb->s_readonly_remount = 0;
    return retval;
}

void emergency_remount(void)
{
    struct work_struct *work = static_cast<struct work_struct *>(kmalloc(sizeof(*work), GFP_ATOMIC_CTX));
    if (work) {
        INIT_WORK(work, do_emergency_remount);
        schedule_work(work);
    }
}

namespace {

// Every filesystem on a block device is thawed for as long as its device
// stays frozen.  The thaw takes s_umount for writing itself, so the read
// hold of iterate_supers would have it wait for ever.
void do_thaw_all(struct work_struct *work)
{
    for_each_super_passive([](struct super_block *sb) {
        if (struct block_device *bdev = sb->s_bdev) {
            char name[BDEVNAME_SIZE];
            while (READ_ONCE(bdev->bd_fsfreeze_count) > 0 && !thaw_bdev(bdev, sb))
                pr_warn("Emergency Thaw on %s\n", bdevname(bdev, name));
        }
    });
    kfree(work);
    pr_warn("Emergency Thaw complete\n");
}

} // namespace

void emergency_thaw_all(void)
{
    struct work_struct *work = static_cast<struct work_struct *>(kmalloc(sizeof(*work), GFP_ATOMIC_CTX));
    if (work) {
        INIT_WORK(work, do_thaw_all);
        schedule_work(work);
    }
}

// ---------------------------------------------------------------- anonymous devices

int get_anon_bdev(dev_t *p)
{
    int dev;
    int error;

retry:
    if (ida_pre_get(&unnamed_dev_ida, GFP_ATOMIC_CTX) == 0)
        return -ENOMEM;
    spin_lock(&unnamed_dev_lock);
    error = ida_get_new_above(&unnamed_dev_ida, unnamed_dev_start, &dev);
    if (!error)
        unnamed_dev_start = dev + 1;
    spin_unlock(&unnamed_dev_lock);
    if (error == -EAGAIN)
        goto retry;
    else if (error)
        return -EAGAIN;

    if (dev == ANON_DEV_LIMIT) {
        spin_lock(&unnamed_dev_lock);
        ida_remove(&unnamed_dev_ida, dev);
        if (unnamed_dev_start > dev)
            unnamed_dev_start = dev;
        spin_unlock(&unnamed_dev_lock);
        return -EMFILE;
    }
    *p = static_cast<dev_t>(dev) & MINOR_MASK; // major 0
    return 0;
}

void free_anon_bdev(dev_t dev)
{
    int slot = static_cast<int>(dev & MINOR_MASK);
    spin_lock(&unnamed_dev_lock);
    ida_remove(&unnamed_dev_ida, slot);
    if (slot < unnamed_dev_start)
        unnamed_dev_start = slot;
    spin_unlock(&unnamed_dev_lock);
}

int set_anon_super(struct super_block *s, void *)
{
    int error = get_anon_bdev(&s->s_dev);
    if (!error)
        s->s_bdi = &noop_backing_dev_info;
    return error;
}

void kill_anon_super(struct super_block *sb)
{
    dev_t dev = sb->s_dev;
    generic_shutdown_super(sb);
    free_anon_bdev(dev);
}

void kill_litter_super(struct super_block *sb)
{
    // Every dentry of such a tree is pinned: let go of them first.
    if (sb->s_root)
        d_genocide(sb->s_root);
    kill_anon_super(sb);
}

int ns_test_super(struct super_block *sb, void *data) { return sb->s_fs_info == data; }

int ns_set_super(struct super_block *sb, void *data)
{
    sb->s_fs_info = data;
    return set_anon_super(sb, nullptr);
}

struct dentry *mount_ns(struct file_system_type *fs_type, int flags, void *data,
                        int (*fill_super)(struct super_block *, void *, int))
{
    struct super_block *sb = sget(fs_type, ns_test_super, ns_set_super, flags, data);
    if (IS_ERR(sb))
        return err_cast<struct dentry>(sb);

    if (!sb->s_root) {
        int err = fill_super(sb, data, (flags & MOUNT_SILENT) ? 1 : 0);
        if (err) {
            deactivate_locked_super(sb);
            return static_cast<struct dentry *>(ERR_PTR(err));
        }
        sb->s_flags |= MOUNT_ACTIVE;
    }
    return dget(sb->s_root);
}

// Filesystems on block devices: one superblock per device, the device
// held open exclusively (the filesystem type is the holder) while mounted.
namespace {
int set_bdev_super(struct super_block *s, void *data)
{
    s->s_bdev = static_cast<struct block_device *>(data);
    s->s_dev = s->s_bdev->bd_dev;
    // The device's backing decides how the filesystem writes back.
    s->s_bdi = &bdev_get_queue(s->s_bdev)->backing_dev_info;
    return 0;
}
int test_bdev_super(struct super_block *s, void *data) { return (void *)s->s_bdev == data; }
} // namespace

struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
                          int (*fill_super)(struct super_block *, void *, int))
{
    fmode_t mode = FM_READ | FM_EXCL;
    if (!(flags & MOUNT_RDONLY))
        mode |= FM_WRITE;
    struct block_device *bdev = blkdev_get_by_path(dev_name, mode, fs_type);
    if (IS_ERR(bdev))
        return err_cast<struct dentry>(bdev);

    // A frozen device takes no new mount until it is thawed.
    int error;
    struct super_block *s;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (bdev->bd_fsfreeze_count > 0) {
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        error = -EBUSY;
        goto error_bdev;
    }
    s = sget(fs_type, test_bdev_super, set_bdev_super, flags | MOUNT_NOSEC, bdev);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    if (IS_ERR(s)) {
        error = (int)PTR_ERR(s);
        goto error_bdev;
    }
    if (s->s_root) {
        if ((flags ^ s->s_flags) & MOUNT_RDONLY) {
            deactivate_locked_super(s);
            error = -EBUSY;
            goto error_bdev;
        }
        // The existing superblock holds the device already.
        up_write(&s->s_umount);
        blkdev_put(bdev, mode);
        down_write(&s->s_umount);
    } else {
        char b[DISK_NAME_LEN];
        s->s_mode = mode;
        strlcpy(s->s_id, bdevname(bdev, b), sizeof(s->s_id));
        sb_set_blocksize(s, (int)bdev->bd_block_size);
        error = fill_super(s, data, (flags & MOUNT_SILENT) ? 1 : 0);
        if (error) {
            deactivate_locked_super(s);
            return static_cast<struct dentry *>(ERR_PTR(error));
        }
        s->s_flags |= MOUNT_ACTIVE;
        bdev->bd_super = s;
    }
    return dget(s->s_root);

error_bdev:
    blkdev_put(bdev, mode);
    return static_cast<struct dentry *>(ERR_PTR(error));
}

void kill_block_super(struct super_block *sb)
{
    struct block_device *bdev = sb->s_bdev;
    fmode_t mode = sb->s_mode;
    bdev->bd_super = nullptr;
    generic_shutdown_super(sb);
    sync_blockdev(bdev);
    WARN_ON_ONCE(!(mode & FM_EXCL));
    blkdev_put(bdev, mode | FM_EXCL);
}

struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
                           int (*fill_super)(struct super_block *, void *, int))
{
    struct super_block *s = sget(fs_type, nullptr, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return err_cast<struct dentry>(s);

    int error = fill_super(s, data, (flags & MOUNT_SILENT) ? 1 : 0);
    if (error) {
        deactivate_locked_super(s);
        return static_cast<struct dentry *>(ERR_PTR(error));
    }
    s->s_flags |= MOUNT_ACTIVE;
    return dget(s->s_root);
}

struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
                            int (*fill_super)(struct super_block *, void *, int))
{
    struct super_block *s = sget(fs_type, compare_single, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return err_cast<struct dentry>(s);
    if (!s->s_root) {
        int error = fill_super(s, data, (flags & MOUNT_SILENT) ? 1 : 0);
        if (error) {
            deactivate_locked_super(s);
            return static_cast<struct dentry *>(ERR_PTR(error));
        }
        s->s_flags |= MOUNT_ACTIVE;
    } else {
        // The flags of this mount apply to the one instance; its answer
        // does not fail the mount.
        do_remount_sb(s, flags, data, 0);
    }
    return dget(s->s_root);
}

struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data)
{
    struct dentry *root;
    struct super_block *sb;
    char *secdata = nullptr;
    int error = -ENOMEM;

    if (data && !(type->fs_flags & FST_BINARY_MOUNTDATA)) {
        secdata = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL_CTX));
        if (!secdata)
            goto out;
        error = security_sb_copy_data(static_cast<char *>(data), secdata);
        if (error)
            goto out_free_secdata;
    }

    root = type->mount(type, flags, name, data);
    if (IS_ERR(root)) {
        error = static_cast<int>(PTR_ERR(root));
        goto out_free_secdata;
    }
    sb = root->d_sb;
    BUG_ON(!sb);
    WARN_ON(!sb->s_bdi);
    WARN_ON(sb->s_bdi == &default_backing_dev_info);
    sb->s_flags |= MOUNT_BORN;

    error = security_sb_kern_mount(sb, flags, secdata);
    if (error)
        goto out_sb;

    WARN((sb->s_maxbytes < 0), "%s set sb->s_maxbytes to negative value (%lld)\n", type->name,
         sb->s_maxbytes);

    up_write(&sb->s_umount);
    free_page(reinterpret_cast<unsigned long>(secdata));
    return root;
out_sb:
    dput(root);
    deactivate_locked_super(sb);
out_free_secdata:
    free_page(reinterpret_cast<unsigned long>(secdata));
out:
    return static_cast<struct dentry *>(ERR_PTR(error));
}

// ---------------------------------------------------------------- the writer gate

void __sb_end_write(struct super_block *sb, int level)
{
    percpu_counter_dec(&sb->s_writers.counter[level - 1]);
    // Pairs with the freezer's barrier between raising the level and
    // summing the counter.
    full_barrier();
    if (waitqueue_active(&sb->s_writers.wait))
        wake_up(&sb->s_writers.wait);
}

int __sb_start_write(struct super_block *sb, int level, bool wait)
{
retry:
    if (unlikely(sb->s_writers.frozen >= level)) {
        if (!wait)
            return 0;
        wait_unfrozen(sb, level);
    }
    percpu_counter_inc(&sb->s_writers.counter[level - 1]);
    // The freezer raises the level, then sums: either it sees this
    // writer or this writer sees the new level.
    full_barrier();
    if (unlikely(sb->s_writers.frozen >= level)) {
        __sb_end_write(sb, level);
        goto retry;
    }
    return 1;
}

int freeze_super(struct super_block *sb)
{
    int ret;

    atomic_inc(&sb->s_active);
    down_write(&sb->s_umount);
    if (sb->s_writers.frozen != SB_UNFROZEN) {
        deactivate_locked_super(sb);
        return -EBUSY;
    }
    if (!(sb->s_flags & MOUNT_BORN)) {
        deactivate_locked_super(sb);
        return 0;
    }
    if (sb->s_flags & MOUNT_RDONLY) {
        // Nothing is written to a read-only filesystem.
        sb->s_writers.frozen = SB_FREEZE_COMPLETE;
        full_barrier();
        up_write(&sb->s_umount);
        return 0;
    }

    // Ordinary writers first; they must be able to take s_umount meanwhile.
    sb->s_writers.frozen = SB_FREEZE_WRITE;
    full_barrier();
    up_write(&sb->s_umount);
    sb_wait_write(sb, SB_FREEZE_WRITE);
    down_write(&sb->s_umount);

    sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
    full_barrier();
    sb_wait_write(sb, SB_FREEZE_PAGEFAULT);

    sync_filesystem(sb);

    sb->s_writers.frozen = SB_FREEZE_FS;
    full_barrier();
    sb_wait_write(sb, SB_FREEZE_FS);

    if (sb->s_op->freeze_fs) {
        ret = sb->s_op->freeze_fs(sb);
        if (ret) {
            printk(KERN_ERR "VFS:Filesystem freeze failed\n");
            sb->s_writers.frozen = SB_UNFROZEN;
            full_barrier();
            wake_up(&sb->s_writers.wait_unfrozen);
            deactivate_locked_super(sb);
            return ret;
        }
    }
    // The active reference taken above keeps it alive while frozen.
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
    up_write(&sb->s_umount);
    return 0;
}

int thaw_super(struct super_block *sb)
{
    int error;

    down_write(&sb->s_umount);
    if (sb->s_writers.frozen == SB_UNFROZEN) {
        up_write(&sb->s_umount);
        return -EINVAL;
    }
    if (!(sb->s_flags & MOUNT_RDONLY) && sb->s_op->unfreeze_fs) {
        error = sb->s_op->unfreeze_fs(sb);
        if (error) {
            printk(KERN_ERR "VFS:Filesystem thaw failed\n");
            up_write(&sb->s_umount);
            return error;
        }
    }
    sb->s_writers.frozen = SB_UNFROZEN;
    full_barrier();
    wake_up(&sb->s_writers.wait_unfrozen);
    deactivate_locked_super(sb);
    return 0;
}

// ---------------------------------------------------------------- mount options

int save_mount_options(struct super_block *sb, char *options)
{
    BUG_ON(sb->s_options);
    if (!options)
        return 0;
    sb->s_options = kstrdup(options, GFP_KERNEL_CTX);
    return sb->s_options ? 0 : -ENOMEM;
}

void replace_mount_options(struct super_block *sb, char *options)
{
    char *old = sb->s_options;
    rcu_assign_pointer(sb->s_options, options);
    if (old) {
        synchronize_rcu();
        kfree(old);
    }
}

int generic_show_options(struct seq_file *m, struct dentry *root)
{
    rcu_read_lock();
    const char *options = rcu_dereference(root->d_sb->s_options);
    if (options != nullptr && options[0]) {
        seq_putc(m, ',');
        seq_escape(m, options, " \t\n\\");
    }
    rcu_read_unlock();
    return 0;
}

} // extern "C"
