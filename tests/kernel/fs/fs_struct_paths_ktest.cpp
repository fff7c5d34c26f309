// A task's root and working directory: chdir and chroot, the lock-free
// readers' sequence, pivot_root's replacement of exact matches, and a
// private copy by unshare.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/uidgid.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

#include "path_ops.h"

using namespace path_ops;

namespace {

void chdir_moves_relative_names(ktest *t)
{
    private_fs fs;
    KT_EXPECT(t, fs.ok());
    if (!fs.ok())
        return;
    do_mkdir("/ktf_cd");
    do_mkdir("/ktf_cd/a");
    do_mkfile("/ktf_cd/file");

    // A lock-free reader that started before the change sees it moved.
    unsigned int seq = read_seqcount_begin(&current->fs->seq);
    KT_EXPECT_EQ(t, do_chdir("/ktf_cd/a"), 0);
    KT_EXPECT(t, read_seqcount_retry(&current->fs->seq, seq));
    KT_EXPECT_EQ(t, current->fs->pwd.dentry->d_inode, inode_of("/ktf_cd/a"));

    KT_EXPECT_EQ(t, do_mkfile("rel"), 0);
    KT_EXPECT(t, exists("/ktf_cd/a/rel"));
    KT_EXPECT_EQ(t, do_chdir(".."), 0);
    KT_EXPECT(t, exists("a/rel"));

    KT_EXPECT_EQ(t, do_chdir("/ktf_cd/file"), -ENOTDIR);
    KT_EXPECT_EQ(t, do_chdir("/ktf_cd/none"), -ENOENT);
    // Search permission is needed.
    do_mkdir("/ktf_cd/closed", 0700);
    {
        struct cred *c = prepare_creds();
        KT_EXPECT(t, c != nullptr);
        if (c) {
            c->fsuid = KUIDT_INIT(3000);
            c->cap_effective = CAP_EMPTY_SET;
            const struct cred *old = override_creds(c);
            KT_EXPECT_EQ(t, do_chdir("/ktf_cd/closed"), -EACCES);
            revert_creds(old);
            put_cred(c);
        }
    }
    // A failed chdir leaves the directory where it was.
    KT_EXPECT_EQ(t, current->fs->pwd.dentry->d_inode, inode_of("/ktf_cd"));

    KT_EXPECT_EQ(t, do_chdir("/"), 0);
    do_rmdir("/ktf_cd/closed");
    do_unlink("/ktf_cd/a/rel");
    do_rmdir("/ktf_cd/a");
    do_unlink("/ktf_cd/file");
    KT_EXPECT_EQ(t, do_rmdir("/ktf_cd"), 0);
}

void chroot_confines_absolute_names(ktest *t)
{
    do_mkdir("/ktf_jail");
    do_mkfile("/ktf_jail/inside");
    do_mkfile("/ktf_outside");
    {
        private_fs fs;
        KT_EXPECT(t, fs.ok());
        if (!fs.ok())
            return;
        KT_EXPECT(t, !current_chrooted());
        KT_EXPECT_EQ(t, do_chroot("/ktf_jail"), 0);
        KT_EXPECT(t, current_chrooted());
        KT_EXPECT(t, exists("/inside"));
        KT_EXPECT(t, !exists("/ktf_outside"));
        // ".." at the root stays there.
        KT_EXPECT_EQ(t, inode_of("/.."), inode_of("/"));
        KT_EXPECT_EQ(t, inode_of("/"), current->fs->root.dentry->d_inode);

        struct cred *c = prepare_creds();
        if (c) {
            c->cap_effective = CAP_EMPTY_SET;
            const struct cred *old = override_creds(c);
            KT_EXPECT_EQ(t, do_chroot("/"), -EPERM);
            revert_creds(old);
            put_cred(c);
        }
    }
    // The shared record never saw the change.
    KT_EXPECT(t, exists("/ktf_outside"));
    KT_EXPECT(t, !current_chrooted());
    do_unlink("/ktf_outside");
    do_unlink("/ktf_jail/inside");
    KT_EXPECT_EQ(t, do_rmdir("/ktf_jail"), 0);
}

void fchdir_follows_the_descriptor(ktest *t)
{
    private_fs fs;
    KT_EXPECT(t, fs.ok());
    if (!fs.ok())
        return;
    do_mkdir("/ktf_fd");
    do_mkfile("/ktf_fd/file");
    long dfd = do_open("/ktf_fd", O_RDONLY | O_DIRECTORY);
    long pfd = do_open("/ktf_fd", O_PATH);
    long ffd = do_open("/ktf_fd/file", O_RDONLY);
    KT_EXPECT(t, dfd >= 0 && pfd >= 0 && ffd >= 0);

    KT_EXPECT_EQ(t, sys_fchdir((unsigned int)dfd), 0);
    KT_EXPECT_EQ(t, current->fs->pwd.dentry->d_inode, inode_of("/ktf_fd"));
    KT_EXPECT(t, exists("file"));
    KT_EXPECT_EQ(t, do_chdir("/"), 0);
    // A path-only descriptor is enough to stand on.
    KT_EXPECT_EQ(t, sys_fchdir((unsigned int)pfd), 0);
    KT_EXPECT_EQ(t, current->fs->pwd.dentry->d_inode, inode_of("/ktf_fd"));
    KT_EXPECT_EQ(t, sys_fchdir((unsigned int)ffd), -ENOTDIR);
    KT_EXPECT_EQ(t, sys_fchdir(4000), -EBADF);

    KT_EXPECT_EQ(t, do_chdir("/"), 0);
    do_close(dfd);
    do_close(pfd);
    do_close(ffd);
    do_unlink("/ktf_fd/file");
    KT_EXPECT_EQ(t, do_rmdir("/ktf_fd"), 0);
}

int dentry_count(struct dentry *d) { return d->d_lockref.count; }

void pivot_replaces_only_exact_matches(ktest *t)
{
    do_mkdir("/ktf_old");
    do_mkdir("/ktf_old/sub");
    do_mkdir("/ktf_new");
    struct path old_root, sub, new_root;
    if (lookup("/ktf_old", &old_root) || lookup("/ktf_old/sub", &sub) || lookup("/ktf_new", &new_root)) {
        ktest_fail(t, __FILE__, __LINE__, "lookups failed");
        return;
    }
    struct path shared_root;
    get_fs_root(&init_fs, &shared_root);
    {
        private_fs fs;
        KT_EXPECT(t, fs.ok());
        if (fs.ok()) {
            set_fs_root(current->fs, &old_root);
            set_fs_pwd(current->fs, &sub);
            int old_refs = dentry_count(old_root.dentry);
            int new_refs = dentry_count(new_root.dentry);

            chroot_fs_refs(&old_root, &new_root);
            // The root matched; the working directory below it did not.
            KT_EXPECT(t, path_equal(&current->fs->root, &new_root));
            KT_EXPECT(t, path_equal(&current->fs->pwd, &sub));
            KT_EXPECT_EQ(t, dentry_count(old_root.dentry), old_refs - 1);
            KT_EXPECT_EQ(t, dentry_count(new_root.dentry), new_refs + 1);
            // Nobody else had the old root.
            KT_EXPECT(t, path_equal(&init_fs.root, &shared_root));

            set_fs_pwd(current->fs, &old_root);
            chroot_fs_refs(&old_root, &new_root);
            KT_EXPECT(t, path_equal(&current->fs->pwd, &new_root));
            KT_EXPECT_EQ(t, dentry_count(new_root.dentry), new_refs + 2);
        }
    }
    path_put(&shared_root);
    path_put(&new_root);
    path_put(&sub);
    path_put(&old_root);
    do_rmdir("/ktf_old/sub");
    do_rmdir("/ktf_old");
    KT_EXPECT_EQ(t, do_rmdir("/ktf_new"), 0);
}

void unshare_gives_a_private_copy(ktest *t)
{
    // Releases left by earlier cases would move the root's count under us.
    flush_delayed_fput();
    rcu_barrier();
    struct fs_struct *shared = current->fs;
    spin_lock(&shared->lock);
    shared->users++; // our way back
    int users = shared->users;
    spin_unlock(&shared->lock);

    KT_EXPECT_EQ(t, unshare_fs_struct(), 0);
    struct fs_struct *mine = current->fs;
    KT_EXPECT(t, mine != shared);
    KT_EXPECT_EQ(t, mine->users, 1);
    KT_EXPECT_EQ(t, shared->users, users - 1);
    KT_EXPECT(t, path_equal(&mine->root, &shared->root));
    KT_EXPECT(t, path_equal(&mine->pwd, &shared->pwd));
    KT_EXPECT_EQ(t, mine->umask, shared->umask);
    KT_EXPECT_EQ(t, current_umask(), shared->umask);

    // The copy holds its own references: the shared root's count fell
    // back when the copy went.
    int refs = dentry_count(shared->root.dentry);
    int held = 1 + (mine->pwd.dentry == shared->root.dentry);
    task_lock(current);
    current->fs = shared;
    task_unlock(current);
    free_fs_struct(mine);
    KT_EXPECT_EQ(t, dentry_count(shared->root.dentry), refs - held);
}

} // namespace

KTEST_SUITE(fs_struct_paths, KTEST_CASE(chdir_moves_relative_names), KTEST_CASE(fchdir_follows_the_descriptor),
            KTEST_CASE(chroot_confines_absolute_names),
            KTEST_CASE(pivot_replaces_only_exact_matches), KTEST_CASE(unshare_gives_a_private_copy));
