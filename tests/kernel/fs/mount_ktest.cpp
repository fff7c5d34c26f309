// Mounts: stacking, busy and lazy unmounts, bind and move, read-only
// switches against writers, the requests umount2 refuses, and kernel
// mounts that leave nothing behind.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mount.h>

#include "../../../fs/mount.h"
#include "path_ops.h"

using namespace path_ops;

namespace {

// The base directory of a case and its removal at the end.
struct scratch {
    const char *dir;
    explicit scratch(const char *d) : dir(d) { do_mkdir(d); }
    ~scratch() { do_rmdir(dir); }
};

void mount_stacks_and_unmounts_top_first(ktest *t)
{
    scratch s("/ktm_stack");
    struct vfsmount *under = mount_of("/ktm_stack");
    KT_EXPECT_EQ(t, do_mount("one", "/ktm_stack", "ramfs", 0), 0);
    struct vfsmount *first = mount_of("/ktm_stack");
    KT_EXPECT(t, first && first != under);
    KT_EXPECT_EQ(t, do_mkfile("/ktm_stack/in_first"), 0);

    // The second goes on top: the first one's file is hidden.
    KT_EXPECT_EQ(t, do_mount("two", "/ktm_stack", "ramfs", 0), 0);
    struct vfsmount *second = mount_of("/ktm_stack");
    KT_EXPECT(t, second && second != first && second != under);
    KT_EXPECT(t, !exists("/ktm_stack/in_first"));
    KT_EXPECT_EQ(t, real_mount(second)->mnt_parent, real_mount(first));

    KT_EXPECT_EQ(t, do_umount("/ktm_stack"), 0);
    KT_EXPECT_EQ(t, mount_of("/ktm_stack"), first);
    KT_EXPECT(t, exists("/ktm_stack/in_first"));
    KT_EXPECT_EQ(t, do_unlink("/ktm_stack/in_first"), 0);

    KT_EXPECT_EQ(t, do_umount("/ktm_stack"), 0);
    KT_EXPECT_EQ(t, mount_of("/ktm_stack"), under);
    // A plain directory is not the root of a mount.
    KT_EXPECT_EQ(t, do_umount("/ktm_stack"), -EINVAL);
}

void busy_umount_fails_until_the_user_goes(ktest *t)
{
    scratch s("/ktm_busy");
    KT_EXPECT_EQ(t, do_mount("busy", "/ktm_busy", "ramfs", 0), 0);
    KT_EXPECT_EQ(t, do_mkdir("/ktm_busy/d"), 0);

    struct path held;
    KT_EXPECT_EQ(t, lookup("/ktm_busy/d", &held), 0);
    KT_EXPECT_EQ(t, do_umount("/ktm_busy"), -EBUSY);
    // Something mounted below is just as busy.
    path_put(&held);
    KT_EXPECT_EQ(t, do_mount("below", "/ktm_busy/d", "ramfs", 0), 0);
    KT_EXPECT_EQ(t, do_umount("/ktm_busy"), -EBUSY);
    KT_EXPECT_EQ(t, do_umount("/ktm_busy/d"), 0);

    KT_EXPECT_EQ(t, do_rmdir("/ktm_busy/d"), 0);
    KT_EXPECT_EQ(t, do_umount("/ktm_busy"), 0);
    KT_EXPECT(t, !exists("/ktm_busy/d"));
}

void lazy_umount_ends_at_the_last_user(ktest *t)
{
    scratch s("/ktm_lazy");
    struct file_system_type *fs = counting_fs();
    KT_EXPECT(t, fs != nullptr);
    if (!fs)
        return;
    settle();
    int kills = kill_count();
    KT_EXPECT_EQ(t, do_mount("lazy", "/ktm_lazy", fs->name, 0), 0);
    KT_EXPECT_EQ(t, do_mkdir("/ktm_lazy/sub"), 0);
    long fd = do_open("/ktm_lazy/sub/f", O_RDWR | O_CREAT);
    KT_EXPECT(t, fd >= 0);
    struct path held;
    KT_EXPECT_EQ(t, lookup("/ktm_lazy/sub", &held), 0);

    KT_EXPECT_EQ(t, do_umount("/ktm_lazy", UMNT_DETACH), 0);
    // Gone from the tree at once, alive for its users.
    KT_EXPECT(t, !exists("/ktm_lazy/sub"));
    KT_EXPECT(t, real_mount(held.mnt)->mnt_ns == nullptr);
    settle();
    KT_EXPECT_EQ(t, kill_count(), kills);
    KT_EXPECT(t, held.dentry->d_inode != nullptr);

    path_put(&held);
    settle();
    KT_EXPECT_EQ(t, kill_count(), kills);
    // The last close ends it.
    if (fd >= 0)
        KT_EXPECT_EQ(t, do_close(fd), 0);
    settle();
    KT_EXPECT_EQ(t, kill_count(), kills + 1);
}

void bind_shows_the_same_tree(ktest *t)
{
    scratch s("/ktm_bind");
    KT_EXPECT_EQ(t, do_mkdir("/ktm_bind/src"), 0);
    KT_EXPECT_EQ(t, do_mkdir("/ktm_bind/src/sub"), 0);
    KT_EXPECT_EQ(t, do_mkfile("/ktm_bind/src/f"), 0);
    KT_EXPECT_EQ(t, do_mkdir("/ktm_bind/dst"), 0);
    KT_EXPECT_EQ(t, do_mount("subfs", "/ktm_bind/src/sub", "ramfs", 0), 0);

    // A plain bind leaves the submount behind; a recursive one takes it.
    KT_EXPECT_EQ(t, do_mount("/ktm_bind/src", "/ktm_bind/dst", nullptr, MOUNT_BIND), 0);
    KT_EXPECT_EQ(t, inode_of("/ktm_bind/dst/f"), inode_of("/ktm_bind/src/f"));
    KT_EXPECT(t, mount_of("/ktm_bind/dst/sub") == mount_of("/ktm_bind/dst"));
    KT_EXPECT_EQ(t, do_umount("/ktm_bind/dst"), 0);

    KT_EXPECT_EQ(t, do_mount("/ktm_bind/src", "/ktm_bind/dst", nullptr, MOUNT_BIND | MOUNT_REC), 0);
    struct vfsmount *copy = mount_of("/ktm_bind/dst/sub");
    KT_EXPECT(t, copy && copy != mount_of("/ktm_bind/dst"));
    KT_EXPECT(t, copy && copy != mount_of("/ktm_bind/src/sub"));
    KT_EXPECT(t, copy && copy->mnt_sb == mount_of("/ktm_bind/src/sub")->mnt_sb);
    KT_EXPECT_EQ(t, do_umount("/ktm_bind/dst/sub"), 0);
    KT_EXPECT_EQ(t, do_umount("/ktm_bind/dst"), 0);

    // The bound file stays one file: removing it through one name
    // removes it from the other.
    KT_EXPECT_EQ(t, do_umount("/ktm_bind/src/sub"), 0);
    KT_EXPECT_EQ(t, do_unlink("/ktm_bind/src/f"), 0);
    KT_EXPECT_EQ(t, do_rmdir("/ktm_bind/src/sub"), 0);
    KT_EXPECT_EQ(t, do_rmdir("/ktm_bind/src"), 0);
    KT_EXPECT_EQ(t, do_rmdir("/ktm_bind/dst"), 0);
}

void move_into_itself_is_a_loop(ktest *t)
{
    scratch s("/ktm_move");
    KT_EXPECT_EQ(t, do_mkdir("/ktm_move/a"), 0);
    KT_EXPECT_EQ(t, do_mkdir("/ktm_move/b"), 0);
    KT_EXPECT_EQ(t, do_mount("moving", "/ktm_move/a", "ramfs", 0), 0);
    KT_EXPECT_EQ(t, do_mkdir("/ktm_move/a/inner"), 0);
    struct vfsmount *m = mount_of("/ktm_move/a");

    KT_EXPECT_EQ(t, do_mount("/ktm_move/a", "/ktm_move/a/inner", nullptr, MOUNT_MOVE), -ELOOP);
    // Only a mount root moves.
    KT_EXPECT_EQ(t, do_mount("/ktm_move/a/inner", "/ktm_move/b", nullptr, MOUNT_MOVE), -EINVAL);

    KT_EXPECT_EQ(t, do_mount("/ktm_move/a", "/ktm_move/b", nullptr, MOUNT_MOVE), 0);
    KT_EXPECT_EQ(t, mount_of("/ktm_move/b"), m);
    KT_EXPECT(t, exists("/ktm_move/b/inner"));
    KT_EXPECT(t, mount_of("/ktm_move/a") != m);

    KT_EXPECT_EQ(t, do_rmdir("/ktm_move/b/inner"), 0);
    KT_EXPECT_EQ(t, do_umount("/ktm_move/b"), 0);
    KT_EXPECT_EQ(t, do_rmdir("/ktm_move/a"), 0);
    KT_EXPECT_EQ(t, do_rmdir("/ktm_move/b"), 0);
}

void readonly_switch_waits_for_no_writer(ktest *t)
{
    scratch s("/ktm_ro");
    KT_EXPECT_EQ(t, do_mkdir("/ktm_ro/m"), 0);
    KT_EXPECT_EQ(t, do_mkdir("/ktm_ro/b"), 0);
    KT_EXPECT_EQ(t, do_mount("ro", "/ktm_ro/m", "ramfs", 0), 0);
    KT_EXPECT_EQ(t, do_mount("/ktm_ro/m", "/ktm_ro/b", nullptr, MOUNT_BIND), 0);
    struct vfsmount *bind = mount_of("/ktm_ro/b");
    struct vfsmount *orig = mount_of("/ktm_ro/m");

    // A file open for writing on the bind blocks both switches: the
    // bind's own and the superblock's (which counts every mount of it).
    long fd = do_open("/ktm_ro/b/w", O_WRONLY | O_CREAT);
    KT_EXPECT(t, fd >= 0);
    KT_EXPECT_EQ(t, do_mount(nullptr, "/ktm_ro/b", nullptr, MOUNT_REMOUNT | MOUNT_BIND | MOUNT_RDONLY), -EBUSY);
    KT_EXPECT_EQ(t, do_mount(nullptr, "/ktm_ro/m", nullptr, MOUNT_REMOUNT | MOUNT_RDONLY), -EBUSY);
    KT_EXPECT(t, !__mnt_is_readonly(bind));
    if (fd >= 0)
        KT_EXPECT_EQ(t, do_close(fd), 0);
    settle();
    // So does a writer that holds write access without a file.
    KT_EXPECT_EQ(t, mnt_want_write(bind), 0);
    KT_EXPECT_EQ(t, do_mount(nullptr, "/ktm_ro/b", nullptr, MOUNT_REMOUNT | MOUNT_BIND | MOUNT_RDONLY), -EBUSY);
    mnt_drop_write(bind);

    KT_EXPECT_EQ(t, do_mount(nullptr, "/ktm_ro/b", nullptr, MOUNT_REMOUNT | MOUNT_BIND | MOUNT_RDONLY), 0);
    KT_EXPECT_EQ(t, mnt_want_write(bind), -EROFS);
    KT_EXPECT_EQ(t, do_mkfile("/ktm_ro/b/f"), -EROFS);
    KT_EXPECT_EQ(t, do_open("/ktm_ro/b/w", O_WRONLY), -EROFS);
    // The original mount stays writable.
    KT_EXPECT_EQ(t, mnt_want_write(orig), 0);
    mnt_drop_write(orig);

    KT_EXPECT_EQ(t, do_mount(nullptr, "/ktm_ro/b", nullptr, MOUNT_REMOUNT | MOUNT_BIND), 0);
    KT_EXPECT_EQ(t, do_mkfile("/ktm_ro/b/f"), 0);
    KT_EXPECT_EQ(t, do_unlink("/ktm_ro/m/f"), 0);
    KT_EXPECT_EQ(t, do_unlink("/ktm_ro/m/w"), 0);

    KT_EXPECT_EQ(t, do_umount("/ktm_ro/b"), 0);
    KT_EXPECT_EQ(t, do_umount("/ktm_ro/m"), 0);
    KT_EXPECT_EQ(t, do_rmdir("/ktm_ro/m"), 0);
    KT_EXPECT_EQ(t, do_rmdir("/ktm_ro/b"), 0);
}

void remount_keeps_or_changes_access_time_flags(ktest *t)
{
    scratch s("/ktm_atime");
    KT_EXPECT_EQ(t, do_mount("at", "/ktm_atime", "ramfs", MOUNT_NOATIME), 0);
    struct vfsmount *m = mount_of("/ktm_atime");
    KT_EXPECT_EQ(t, m->mnt_flags & MNTF_ATIME_MASK, MNTF_NOATIME);

    // Saying nothing about access times keeps them.
    KT_EXPECT_EQ(t, do_mount(nullptr, "/ktm_atime", nullptr, MOUNT_REMOUNT | MOUNT_BIND | MOUNT_NOSUID), 0);
    KT_EXPECT_EQ(t, m->mnt_flags & MNTF_ATIME_MASK, MNTF_NOATIME);
    KT_EXPECT(t, m->mnt_flags & MNTF_NOSUID);

    KT_EXPECT_EQ(t, do_mount(nullptr, "/ktm_atime", nullptr, MOUNT_REMOUNT | MOUNT_BIND | MOUNT_STRICTATIME), 0);
    KT_EXPECT_EQ(t, m->mnt_flags & MNTF_ATIME_MASK, 0);
    KT_EXPECT(t, !(m->mnt_flags & MNTF_NOSUID));

    // Kept again: no flags, not the default relatime of a new mount.
    KT_EXPECT_EQ(t, do_mount(nullptr, "/ktm_atime", nullptr, MOUNT_REMOUNT | MOUNT_BIND), 0);
    KT_EXPECT_EQ(t, m->mnt_flags & MNTF_ATIME_MASK, 0);
    KT_EXPECT_EQ(t, do_umount("/ktm_atime"), 0);
}

void refused_requests(ktest *t)
{
    scratch s("/ktm_bad");
    KT_EXPECT_EQ(t, do_mkfile("/ktm_bad/file"), 0);
    struct row {
        const char *what;
        long got;
        long want;
    };
    const row rows[] = {
        // The root of the namespace has no parent to be taken from.
        {"detach the namespace root", do_umount("/", UMNT_DETACH), -EINVAL},
        {"unknown umount flag", do_umount("/ktm_bad", 0x10), -EINVAL},
        {"umount a plain directory", do_umount("/ktm_bad"), -EINVAL},
        {"expire with detach", do_umount("/ktm_bad", UMNT_EXPIRE | UMNT_DETACH), -EINVAL},
        {"umount a missing name", do_umount("/ktm_bad/none"), -ENOENT},
        {"unknown type", do_mount("x", "/ktm_bad", "no_such_fs_type", 0), -ENODEV},
        {"no type", do_mount("x", "/ktm_bad", nullptr, 0), -EINVAL},
        {"empty directory name", do_mount("x", "", "ramfs", 0), -EINVAL},
        {"directory over a file", do_mount("/ktm_bad", "/ktm_bad/file", nullptr, MOUNT_BIND), -ENOTDIR},
        {"two propagation types", do_mount(nullptr, "/", nullptr, MOUNT_PRIVATE | MOUNT_SLAVE), -EINVAL},
        {"propagation and read-only", do_mount(nullptr, "/", nullptr, MOUNT_PRIVATE | MOUNT_RDONLY), -EINVAL},
        {"bind from nowhere", do_mount("", "/ktm_bad", nullptr, MOUNT_BIND), -EINVAL},
        {"move from nowhere", do_mount(nullptr, "/ktm_bad", nullptr, MOUNT_MOVE), -EINVAL},
        {"remount a non-root", do_mount(nullptr, "/ktm_bad", nullptr, MOUNT_REMOUNT), -EINVAL},
    };
    for (const row &r : rows)
        if (r.got != r.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", r.what, r.got, r.want);
    // Private is what every mount already is.
    KT_EXPECT_EQ(t, do_mount(nullptr, "/", nullptr, MOUNT_PRIVATE | MOUNT_REC), 0);
    KT_EXPECT_EQ(t, do_unlink("/ktm_bad/file"), 0);
}

void lazy_unmounts_of_parent_and_child(ktest *t)
{
    scratch s("/ktm_pc");
    struct file_system_type *fs = counting_fs();
    KT_EXPECT(t, fs != nullptr);
    if (!fs)
        return;
    settle();
    int kills = kill_count();
    // Child first, then parent; then parent alone, taking the child along.
    for (int order = 0; order < 2; order++) {
        KT_EXPECT_EQ(t, do_mount("parent", "/ktm_pc", fs->name, 0), 0);
        KT_EXPECT_EQ(t, do_mkdir("/ktm_pc/child"), 0);
        KT_EXPECT_EQ(t, do_mount("child", "/ktm_pc/child", fs->name, 0), 0);
        struct path in_child;
        KT_EXPECT_EQ(t, lookup("/ktm_pc/child", &in_child), 0);
        if (order == 0)
            KT_EXPECT_EQ(t, do_umount("/ktm_pc/child", UMNT_DETACH), 0);
        KT_EXPECT_EQ(t, do_umount("/ktm_pc", UMNT_DETACH), 0);
        KT_EXPECT(t, !exists("/ktm_pc/child"));
        settle();
        KT_EXPECT_EQ(t, kill_count(), kills + 2 * order + 1);
        path_put(&in_child);
        settle();
        KT_EXPECT_EQ(t, kill_count(), kills + 2 * order + 2);
    }
}

void expiring_umount_needs_two_unused_passes(ktest *t)
{
    scratch s("/ktm_exp");
    KT_EXPECT_EQ(t, do_mount("exp", "/ktm_exp", "ramfs", 0), 0);
    struct vfsmount *m = mount_of("/ktm_exp");
    // The first request only marks it.
    KT_EXPECT_EQ(t, do_umount("/ktm_exp", UMNT_EXPIRE), -EAGAIN);
    // Any use clears the mark.
    KT_EXPECT(t, exists("/ktm_exp/."));
    KT_EXPECT_EQ(t, do_umount("/ktm_exp", UMNT_EXPIRE), -EAGAIN);
    // In use it is busy.
    struct path held;
    KT_EXPECT_EQ(t, lookup("/ktm_exp", &held), 0);
    KT_EXPECT_EQ(t, do_umount("/ktm_exp", UMNT_EXPIRE), -EBUSY);
    dput(held.dentry);
    mntput_no_expire(real_mount(held.mnt));
    // Unused since the mark: gone.
    KT_EXPECT_EQ(t, do_umount("/ktm_exp", UMNT_EXPIRE), 0);
    KT_EXPECT(t, mount_of("/ktm_exp") != m);
}

void umount_of_the_own_root_makes_it_readonly(ktest *t)
{
    scratch s("/ktm_myroot");
    KT_EXPECT_EQ(t, do_mount("myroot", "/ktm_myroot", "ramfs", 0), 0);
    {
        private_fs fs;
        KT_EXPECT(t, fs.ok());
        if (fs.ok()) {
            KT_EXPECT_EQ(t, do_chroot("/ktm_myroot"), 0);
            KT_EXPECT_EQ(t, do_umount("/"), 0);
            // Still mounted, still the root, now read-only.
            KT_EXPECT(t, sb_rdonly(current->fs->root.mnt->mnt_sb));
            KT_EXPECT_EQ(t, do_mkdir("/d"), -EROFS);
            // A remount gives writing back.
            KT_EXPECT_EQ(t, do_mount(nullptr, "/", nullptr, MOUNT_REMOUNT), 0);
            KT_EXPECT_EQ(t, do_mkdir("/d"), 0);
            KT_EXPECT_EQ(t, do_rmdir("/d"), 0);
        }
    }
    KT_EXPECT_EQ(t, do_umount("/ktm_myroot"), 0);

    // The namespace's root has no parent: this is the one umount it takes.
    struct super_block *root_sb = current->fs->root.mnt->mnt_sb;
    KT_EXPECT_EQ(t, do_umount("/"), 0);
    KT_EXPECT(t, sb_rdonly(root_sb));
    KT_EXPECT_EQ(t, do_mount(nullptr, "/", nullptr, MOUNT_REMOUNT), 0);
    KT_EXPECT(t, !sb_rdonly(root_sb));
}

// Mount identifiers are the lowest free ones: a cycle that gives every
// record back leaves the next one where it was.
int next_mount_id(struct file_system_type *fs)
{
    struct vfsmount *m = kern_mount(fs);
    if (IS_ERR(m))
        return -1;
    int id = real_mount(m)->mnt_id;
    kern_unmount(m);
    return id;
}

void kernel_mount_cycles_leave_nothing(ktest *t)
{
    struct file_system_type *fs = counting_fs();
    KT_EXPECT(t, fs != nullptr);
    if (!fs)
        return;
    settle();
    int kills = kill_count();
    int id = next_mount_id(fs);
    KT_EXPECT(t, id >= 0);
    settle();
    long dentries = get_nr_dentry();
    long inodes = get_nr_inodes();

    constexpr int cycles = 16;
    for (int i = 0; i < cycles; i++) {
        struct vfsmount *m = kern_mount(fs);
        if (IS_ERR(m)) {
            ktest_fail(t, __FILE__, __LINE__, "kern_mount: %ld", PTR_ERR(m));
            return;
        }
        KT_EXPECT(t, m->mnt_flags & MNTF_INTERNAL);
        KT_EXPECT(t, !list_empty(&m->mnt_sb->s_mounts));
        kern_unmount(m);
    }
    settle();
    KT_EXPECT_EQ(t, kill_count(), kills + cycles + 1);
    KT_EXPECT_EQ(t, get_nr_dentry(), dentries);
    KT_EXPECT_EQ(t, get_nr_inodes(), inodes);
    KT_EXPECT_EQ(t, next_mount_id(fs), id);
}

} // namespace

KTEST_SUITE(mount, KTEST_CASE(mount_stacks_and_unmounts_top_first), KTEST_CASE(busy_umount_fails_until_the_user_goes),
            KTEST_CASE(lazy_umount_ends_at_the_last_user), KTEST_CASE(bind_shows_the_same_tree),
            KTEST_CASE(move_into_itself_is_a_loop), KTEST_CASE(readonly_switch_waits_for_no_writer),
            KTEST_CASE(remount_keeps_or_changes_access_time_flags), KTEST_CASE(refused_requests),
            KTEST_CASE(kernel_mount_cycles_leave_nothing), KTEST_CASE(lazy_unmounts_of_parent_and_child),
            KTEST_CASE(expiring_umount_needs_two_unused_passes),
            KTEST_CASE(umount_of_the_own_root_makes_it_readonly));
