// Superblocks and filesystem types: the registry refuses a second type
// of one name and answers the sysfs call by index, a dotted name finds
// only types with subtypes, anonymous device numbers reuse the lowest
// freed one, freezing closes the writer gate until thaw (a writer waits
// at it), and a single-instance type hands out its one superblock again
// with the new flags applied.
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/shrinker.h>
#include <tovix/rwsem.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/mman.h>

#include "../mm/vm_fixture.h"
#include "../sched/ktask.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct file_system_type plain_type = {.name = "super_ktest_a", .kill_sb = kill_anon_super};
struct file_system_type plain_twin = {.name = "super_ktest_a", .kill_sb = kill_anon_super};
struct file_system_type sub_type = {.name = "super_ktest_b", .fs_flags = FST_HAS_SUBTYPE, .kill_sb = kill_anon_super};

long sysfs_k(int option, unsigned long a1, unsigned long a2)
{
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    long r = sys_sysfs(option, a1, a2);
    set_fs(old);
    return r;
}

void registry_and_sysfs(ktest *t)
{
    long before = sys_sysfs(3, 0, 0);
    KT_EXPECT(t, before >= 1); // ramfs at least
    KT_EXPECT_EQ(t, register_filesystem(&plain_type), 0);
    // A second record of the same name, or the same record twice.
    KT_EXPECT_EQ(t, register_filesystem(&plain_twin), -EBUSY);
    KT_EXPECT_EQ(t, register_filesystem(&sub_type), 0);
    KT_EXPECT_EQ(t, register_filesystem(&plain_type), -EBUSY);

    // Appended in order: the last one's index is the count minus one.
    KT_EXPECT_EQ(t, sys_sysfs(3, 0, 0), before + 2);
    KT_EXPECT_EQ(t, sysfs_k(1, (unsigned long)"super_ktest_b", 0), before + 1);
    KT_EXPECT_EQ(t, sysfs_k(1, (unsigned long)"super_ktest_a", 0), before);
    KT_EXPECT_EQ(t, sysfs_k(1, (unsigned long)"no_such_type", 0), -EINVAL);
    char name[32] = {};
    KT_EXPECT_EQ(t, sysfs_k(2, before + 1, (unsigned long)name), 0);
    KT_EXPECT_STREQ(t, name, "super_ktest_b");
    KT_EXPECT_EQ(t, sysfs_k(2, before + 2, (unsigned long)name), -EINVAL);
    KT_EXPECT_EQ(t, sys_sysfs(4, 0, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_sysfs(0, 0, 0), -EINVAL);

    // "type.subtype" is only for types that have subtypes.
    KT_EXPECT(t, get_fs_type("super_ktest_a") == &plain_type);
    KT_EXPECT(t, get_fs_type("super_ktest_a.x") == nullptr);
    KT_EXPECT(t, get_fs_type("super_ktest_b.fuse") == &sub_type);

    // Names and buffers in an unmapped hole of a user address space.
    vm_test_space s;
    if (vm_space_begin_case(t, &s) == 0) {
        unsigned long hole = vm_map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
        KT_EXPECT(t, !IS_ERR_VALUE(hole));
        vm_munmap(hole, PAGE_SIZE);
        KT_EXPECT_EQ(t, sys_sysfs(1, hole, 0), -EFAULT);
        KT_EXPECT_EQ(t, sys_sysfs(2, 0, hole), -EFAULT);
        vm_space_end(&s);
    }

    KT_EXPECT_EQ(t, unregister_filesystem(&sub_type), 0);
    KT_EXPECT_EQ(t, unregister_filesystem(&plain_type), 0);
    KT_EXPECT_EQ(t, unregister_filesystem(&plain_type), -EINVAL);
    KT_EXPECT_EQ(t, sys_sysfs(3, 0, 0), before);
    KT_EXPECT(t, plain_type.next == nullptr);
}

void anonymous_numbers_reuse_the_lowest(ktest *t)
{
    dev_t d[3];
    for (auto &x : d)
        KT_EXPECT_EQ(t, get_anon_bdev(&x), 0);
    // Major 0, and consecutive while nothing else allocates.
    KT_EXPECT_EQ(t, d[0] >> 20, 0u);
    KT_EXPECT(t, d[0] != 0);
    KT_EXPECT_EQ(t, d[1], d[0] + 1);
    KT_EXPECT_EQ(t, d[2], d[1] + 1);
    free_anon_bdev(d[0]);
    dev_t again;
    KT_EXPECT_EQ(t, get_anon_bdev(&again), 0);
    KT_EXPECT_EQ(t, again, d[0]);
    dev_t next;
    KT_EXPECT_EQ(t, get_anon_bdev(&next), 0);
    KT_EXPECT_EQ(t, next, d[2] + 1);
    free_anon_bdev(again);
    free_anon_bdev(d[1]);
    free_anon_bdev(d[2]);
    free_anon_bdev(next);
}

struct file_system_type gate_type = {.name = "super_ktest_gate", .kill_sb = kill_anon_super};

struct super_block *live_sb(ktest *t, int flags)
{
    struct super_block *sb = sget(&gate_type, nullptr, set_anon_super, flags, nullptr);
    if (IS_ERR(sb)) {
        ktest_fail(t, __FILE__, __LINE__, "sget: %ld", PTR_ERR(sb));
        return nullptr;
    }
    sb->s_flags |= MOUNT_ACTIVE | MOUNT_BORN;
    up_write(&sb->s_umount);
    return sb;
}

struct gate_writer {
    struct super_block *sb;
    volatile int state; // 1 waiting at the gate, 2 inside
};

int write_through_gate(void *arg)
{
    auto *w = static_cast<gate_writer *>(arg);
    w->state = 1;
    sb_start_write(w->sb);
    w->state = 2;
    sb_end_write(w->sb);
    return 0;
}

void freeze_closes_the_writer_gate(ktest *t)
{
    struct super_block *sb = live_sb(t, 0);
    if (!sb)
        return;
    KT_EXPECT_EQ(t, thaw_super(sb), -EINVAL);
    KT_EXPECT_EQ(t, freeze_super(sb), 0);
    KT_EXPECT_EQ(t, sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    KT_EXPECT_EQ(t, freeze_super(sb), -EBUSY);
    // A writer that may not wait is turned away; one that may waits.
    KT_EXPECT_EQ(t, __sb_start_write(sb, SB_FREEZE_WRITE, false), 0);
    gate_writer w = {sb, 0};
    task_struct *task = ktask_start(write_through_gate, &w, "gate-writer");
    for (int i = 0; i < 100 && w.state != 1; i++)
        msleep(5);
    msleep(30);
    KT_EXPECT_EQ(t, w.state, 1);
    KT_EXPECT_EQ(t, thaw_super(sb), 0);
    ktask_wait_dead(task);
    KT_EXPECT_EQ(t, w.state, 2);
    KT_EXPECT_EQ(t, __sb_start_write(sb, SB_FREEZE_WRITE, false), 1);
    __sb_end_write(sb, SB_FREEZE_WRITE);
    // The freeze's own reference went with the thaw.
    KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
    deactivate_super(sb);

    // Nothing writes to a read-only filesystem: frozen at once.
    sb = live_sb(t, MOUNT_RDONLY);
    if (!sb)
        return;
    KT_EXPECT_EQ(t, freeze_super(sb), 0);
    KT_EXPECT_EQ(t, sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    // A frozen filesystem cannot be remounted.
    down_write(&sb->s_umount);
    KT_EXPECT_EQ(t, do_remount_sb(sb, 0, nullptr, 0), -EBUSY);
    up_write(&sb->s_umount);
    KT_EXPECT_EQ(t, thaw_super(sb), 0);
    deactivate_super(sb);
}

int single_fills;
int single_remounts;
int single_remount_answer;

int single_remount(struct super_block *, int *, char *)
{
    single_remounts++;
    return single_remount_answer;
}

const struct super_operations single_ops = {.remount_fs = single_remount};

int single_fill(struct super_block *sb, void *, int)
{
    static const struct tree_descr no_files[] = {{""}};
    single_fills++;
    int err = simple_fill_super(sb, 0x51791e, no_files);
    sb->s_op = &single_ops;
    return err;
}

struct file_system_type single_type = {.name = "super_ktest_single", .kill_sb = kill_litter_super};

// What mount_fs would do after the type's mount: born, unlocked.
struct dentry *mount_one(int flags)
{
    struct dentry *root = mount_single(&single_type, flags, nullptr, single_fill);
    if (!IS_ERR(root)) {
        root->d_sb->s_flags |= MOUNT_BORN;
        up_write(&root->d_sb->s_umount);
    }
    return root;
}

void single_instance_takes_new_flags(ktest *t)
{
    struct {
        int answer;      // of the filesystem's remount
        bool read_only;  // afterwards
    } cases[] = {{0, true}, {-EINVAL, false}};
    for (auto &c : cases) {
        single_fills = single_remounts = 0;
        single_remount_answer = c.answer;
        struct dentry *a = mount_one(0);
        KT_EXPECT(t, !IS_ERR(a));
        if (IS_ERR(a))
            return;
        struct super_block *sb = a->d_sb;
        // The second mount finds the one instance: remounted, not filled
        // again, and its remount's failure does not fail the mount.
        struct dentry *b = mount_one(MOUNT_RDONLY);
        KT_EXPECT(t, b == a);
        KT_EXPECT_EQ(t, single_fills, 1);
        KT_EXPECT_EQ(t, single_remounts, 1);
        KT_EXPECT_EQ(t, (sb->s_flags & MOUNT_RDONLY) != 0, c.read_only);
        KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 2);
        if (!IS_ERR(b)) {
            dput(b);
            deactivate_super(sb);
        }
        dput(a);
        deactivate_super(sb);
    }
}

// ---- a filesystem whose lookups find an inode for every name, so that
// what a case looks up and lets go stays cached on the superblock's LRUs.
struct dentry *find_any(struct inode *dir, struct dentry *dentry, unsigned int)
{
    struct inode *inode = iget_locked(dir->i_sb, 100 + dentry->d_name.len * 7 + dentry->d_name.name[0]);
    if (!inode)
        return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
    if (inode->i_state & IST_NEW) {
        inode->i_mode = S_IFREG | 0644;
        unlock_new_inode(inode);
    }
    d_instantiate(dentry, inode);
    d_rehash(dentry);
    return nullptr;
}

const struct inode_operations find_any_iops = {.lookup = find_any};

int cached_fill(struct super_block *sb, void *, int)
{
    static const struct tree_descr no_files[] = {{""}};
    int err = simple_fill_super(sb, 0xcac4ed, no_files);
    if (!err)
        sb->s_root->d_inode->i_op = &find_any_iops;
    return err;
}

struct dentry *cached_mount(struct file_system_type *type, int flags, const char *, void *data)
{
    return mount_nodev(type, flags, data, cached_fill);
}

struct file_system_type cached_type = {.name = "super_ktest_cached", .mount = cached_mount, .kill_sb = kill_anon_super};

unsigned long shrinker_count(struct super_block *sb)
{
    struct shrink_control sc = {};
    sc.gfp_mask = GFP_KERNEL_CTX;
    return sb->s_shrink.count_objects(&sb->s_shrink, &sc);
}

void shrinker_balances_the_caches(ktest *t)
{
    struct vfsmount *mnt = vfs_kern_mount(&cached_type, MOUNT_KERNMOUNT, "cached", nullptr);
    if (IS_ERR(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "mount: %ld", PTR_ERR(mnt));
        return;
    }
    struct super_block *sb = mnt->mnt_sb;
    long inodes_before = get_nr_inodes();
    const char *names[] = {"a", "bb", "ccc", "dddd", "eeeee"};
    for (const char *n : names) {
        struct dentry *d = lookup_one_len(n, mnt->mnt_root, static_cast<int>(strlen(n)));
        KT_EXPECT(t, !IS_ERR(d) && d->d_inode);
        if (!IS_ERR(d))
            dput(d);
    }
    // Five unused dentries; their inodes are held by them.
    KT_EXPECT_EQ(t, shrinker_count(sb), 5u);
    KT_EXPECT_EQ(t, get_nr_inodes(), inodes_before + 5);
    // The count scales with the cache pressure.
    int pressure = sysctl_vfs_cache_pressure;
    struct {
        int pressure;
        unsigned long count;
    } scaled[] = {{200, 10}, {50, 2}, {0, 0}, {100, 5}};
    for (auto &c : scaled) {
        sysctl_vfs_cache_pressure = c.pressure;
        KT_EXPECT_EQ(t, shrinker_count(sb), c.count);
    }
    sysctl_vfs_cache_pressure = pressure;

    // A reclaimer that may not call into filesystems is told to stop.
    struct shrink_control sc = {};
    sc.gfp_mask = GFP_NOFS_CTX;
    sc.nr_to_scan = 100;
    KT_EXPECT_EQ(t, sb->s_shrink.scan_objects(&sb->s_shrink, &sc), SHRINK_STOP);
    KT_EXPECT_EQ(t, shrinker_count(sb), 5u);

    // Dentries go first; their inodes then wait on the inode LRU for a
    // scan of their own.
    sc.gfp_mask = GFP_KERNEL_CTX;
    unsigned long freed = 0;
    for (int round = 0; round < 6 && shrinker_count(sb); round++) {
        sc.nr_to_scan = 100;
        freed += sb->s_shrink.scan_objects(&sb->s_shrink, &sc);
    }
    KT_EXPECT_EQ(t, shrinker_count(sb), 0u);
    KT_EXPECT_EQ(t, freed, 10u);
    KT_EXPECT_EQ(t, get_nr_inodes(), inodes_before);
    kern_unmount(mnt);
}

} // namespace

KTEST_SUITE(super, KTEST_CASE(registry_and_sysfs), KTEST_CASE(anonymous_numbers_reuse_the_lowest),
            KTEST_CASE(freeze_closes_the_writer_gate), KTEST_CASE(single_instance_takes_new_flags), KTEST_CASE(shrinker_balances_the_caches));
