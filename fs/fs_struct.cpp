// The life of fs_struct: the boot task's record, the copies made at fork
// and the release at exit.  The record is shared by count; `users` changes
// only under its lock, and a task's `fs` pointer only under the task's
// alloc_lock, so a reader holding either sees a live record.
#include <tovix/fs_struct.h>

#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/not_built.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <uapi/tovix/sched.h>

namespace {

// The mask the boot task starts with: group and others lose write.
constexpr int kInitUmask = 0022;

struct kmem_cache *fs_cachep;

// Paths are empty until mounts and directory entries exist; a non-empty
// one could only come from the filesystem code, which brings the
// reference counting with it.
void path_get(const struct path *p)
{
    if (p->mnt || p->dentry)
        NOT_BUILT("path references (the filesystems)");
}

void path_put(const struct path *p)
{
    if (p->mnt || p->dentry)
        NOT_BUILT("path references (the filesystems)");
}

struct kmem_cache *fs_cache()
{
    if (!fs_cachep)
        fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    return fs_cachep;
}

} // namespace

extern "C" {

struct fs_struct init_fs = {
    .users = 1,
    .lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
    .seq = SEQCNT_ZERO(init_fs.seq),
    .umask = kInitUmask,
    .in_exec = 0,
    .root = {},
    .pwd = {},
};

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
    auto *fs = static_cast<fs_struct *>(kmem_cache_alloc(fs_cache(), GFP_KERNEL_CTX));
    if (!fs)
        return nullptr;
    fs->users = 1;
    fs->in_exec = 0;
    spin_lock_init(&fs->lock);
    seqcount_init(&fs->seq);
    fs->umask = old->umask;

    // Both paths are read together so that the child never sees a root
    // from before and a pwd from after a concurrent change.
    spin_lock(&old->lock);
    fs->root = old->root;
    path_get(&fs->root);
    fs->pwd = old->pwd;
    path_get(&fs->pwd);
    spin_unlock(&old->lock);
    return fs;
}

void free_fs_struct(struct fs_struct *fs)
{
    path_put(&fs->root);
    path_put(&fs->pwd);
    kmem_cache_free(fs_cache(), fs);
}

void exit_fs(struct task_struct *tsk)
{
    struct fs_struct *fs = tsk->fs;
    if (!fs)
        return;
    task_lock(tsk);
    spin_lock(&fs->lock);
    tsk->fs = nullptr;
    bool last = --fs->users == 0;
    spin_unlock(&fs->lock);
    task_unlock(tsk);
    // The boot record is static: its last user never frees it.
    if (last && fs != &init_fs)
        free_fs_struct(fs);
}

int copy_fs(unsigned long clone_flags, struct task_struct *tsk)
{
    struct fs_struct *fs = current->fs;
    if (clone_flags & CLONE_FS) {
        spin_lock(&fs->lock);
        // An exec in a sharer is about to make its record private; a new
        // sharer now would be left behind on the old one.
        if (fs->in_exec) {
            spin_unlock(&fs->lock);
            return -EAGAIN;
        }
        fs->users++;
        spin_unlock(&fs->lock);
        return 0;
    }
    tsk->fs = copy_fs_struct(fs);
    return tsk->fs ? 0 : -ENOMEM;
}

} // extern "C"
