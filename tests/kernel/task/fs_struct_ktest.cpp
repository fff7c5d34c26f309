// Root/pwd records across fork and exit: sharing counts users, a copy is
// private and starts with one, an exec in progress refuses new sharers,
// and the last user's exit is the only one that lets the record go.
#include <tovix/errno.h>
#include <tovix/fs_struct.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <uapi/tovix/sched.h>

namespace {

// A task record that only exit_fs looks at: its fs pointer and alloc_lock.
task_struct *bare_task()
{
    auto *t = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL_CTX));
    spin_lock_init(&t->alloc_lock);
    return t;
}

// Runs a case with the current task on a private record, so that counts
// on the boot record stay untouched.
class private_fs {
public:
    private_fs() : saved_(current->fs), fs_(copy_fs_struct(current->fs)) { current->fs = fs_; }
    ~private_fs()
    {
        current->fs = saved_;
        free_fs_struct(fs_);
    }
    fs_struct *get() { return fs_; }

private:
    fs_struct *saved_;
    fs_struct *fs_;
};

void boot_record(ktest *t)
{
    KT_EXPECT(t, init_task.fs == &init_fs);
    KT_EXPECT(t, current->fs != nullptr);
    KT_EXPECT_EQ(t, init_fs.umask, 0022);
    // Both start at the root of rootfs, set when the first mount tree is
    // built.
    KT_EXPECT(t, init_fs.root.mnt && init_fs.root.dentry);
    KT_EXPECT(t, init_fs.root.mnt && init_fs.root.dentry == init_fs.root.mnt->mnt_root);
    KT_EXPECT(t, path_equal(&init_fs.pwd, &init_fs.root));
    KT_EXPECT(t, init_fs.users >= 1);
}

void copy_is_private(ktest *t)
{
    private_fs parent;
    parent.get()->umask = 0077;
    task_struct *child = bare_task();
    KT_EXPECT_EQ(t, copy_fs(0, child), 0);
    KT_EXPECT(t, child->fs && child->fs != parent.get());
    KT_EXPECT_EQ(t, child->fs->users, 1);
    KT_EXPECT_EQ(t, child->fs->umask, 0077);
    KT_EXPECT_EQ(t, child->fs->in_exec, 0);
    KT_EXPECT_EQ(t, parent.get()->users, 1);
    // The copy's own lock: taking it leaves the parent's free.
    spin_lock(&child->fs->lock);
    KT_EXPECT(t, spin_trylock(&parent.get()->lock));
    spin_unlock(&parent.get()->lock);
    spin_unlock(&child->fs->lock);
    exit_fs(child);
    KT_EXPECT(t, child->fs == nullptr);
    kfree(child);
}

void sharing_counts_users(ktest *t)
{
    private_fs parent;
    fs_struct *fs = parent.get();
    task_struct *a = bare_task(), *b = bare_task();
    a->fs = b->fs = fs;
    KT_EXPECT_EQ(t, copy_fs(CLONE_FS, a), 0);
    KT_EXPECT_EQ(t, copy_fs(CLONE_FS, b), 0);
    KT_EXPECT_EQ(t, fs->users, 3);
    KT_EXPECT(t, a->fs == fs && b->fs == fs);
    exit_fs(a);
    KT_EXPECT(t, a->fs == nullptr);
    KT_EXPECT_EQ(t, fs->users, 2);
    exit_fs(b);
    KT_EXPECT_EQ(t, fs->users, 1); // the parent's use is left
    exit_fs(b);                     // a second exit has nothing to drop
    KT_EXPECT_EQ(t, fs->users, 1);
    kfree(a);
    kfree(b);
}

void exec_in_progress_refuses_sharers(ktest *t)
{
    private_fs parent;
    fs_struct *fs = parent.get();
    task_struct *child = bare_task();
    fs->in_exec = 1;
    KT_EXPECT_EQ(t, copy_fs(CLONE_FS, child), -EAGAIN);
    KT_EXPECT_EQ(t, fs->users, 1);
    // A private copy is still allowed: it does not follow the exec.
    KT_EXPECT_EQ(t, copy_fs(0, child), 0);
    exit_fs(child);
    fs->in_exec = 0;
    kfree(child);
}

} // namespace

KTEST_SUITE(fs_struct, KTEST_CASE(boot_record), KTEST_CASE(copy_is_private), KTEST_CASE(sharing_counts_users),
            KTEST_CASE(exec_in_progress_refuses_sharers));
