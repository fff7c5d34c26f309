// The life of fs_struct: the boot task's record, the copies made at fork
// and unshare, the release at exit, and the changes of root and working
// directory (chdir, fchdir, chroot, pivot_root).  The record is shared by
// count; `users` changes only under its lock, and a task's `fs` pointer
// only under the task's alloc_lock, so a reader holding either sees a live
// record.  Root and pwd change under the lock inside a `seq` write section
// (lock-free readers retry); the old paths' references are dropped only
// after the lock is released.
#include <tovix/fs_struct.h>

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/sched.h>

namespace {

// The mask the boot task starts with: group and others lose write.
constexpr int kInitUmask = 0022;

struct kmem_cache *fs_cachep;

struct kmem_cache *fs_cache()
{
    if (!fs_cachep)
        fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    return fs_cachep;
}

bool path_is(const struct path *p, const struct path *q) { return p->mnt == q->mnt && p->dentry == q->dentry; }

// Replaces `*p` by `new_path` when it is `old` (a reference taken on the
// new one); counts the replacement.
int replace_path(struct path *p, const struct path *old, const struct path *new_path)
{
    if (!path_is(p, old))
        return 0;
    *p = *new_path;
    return 1;
}

// Shared by chdir and chroot: a directory the caller may search.
int lookup_dir_for_change(const char *filename, struct path *path, unsigned int lookup_flags)
{
    int error = user_path_at(AT_FDCWD, filename, lookup_flags, path);
    if (error)
        return error;
    error = inode_permission(path->dentry->d_inode, PERM_EXEC | PERM_CHDIR);
    if (error)
        path_put(path);
    return error;
}

// The root and the working directory change under the same lock and
// sequence count, so path walks see either the old path or the new one.
void replace_fs_path(struct fs_struct *fs, struct path *slot, const struct path *path)
{
    struct path old;
    path_get(path);
    spin_lock(&fs->lock);
    write_seqcount_begin(&fs->seq);
    old = *slot;
    *slot = *path;
    write_seqcount_end(&fs->seq);
    spin_unlock(&fs->lock);
    if (old.dentry)
        path_put(&old);
}

} // namespace

extern "C" {

int current_umask(void) { return current->fs->umask; }

void get_fs_root(struct fs_struct *fs, struct path *root)
{
    spin_lock(&fs->lock);
    *root = fs->root;
    path_get(root);
    spin_unlock(&fs->lock);
}

void get_fs_pwd(struct fs_struct *fs, struct path *pwd)
{
    spin_lock(&fs->lock);
    *pwd = fs->pwd;
    path_get(pwd);
    spin_unlock(&fs->lock);
}

void set_fs_root(struct fs_struct *fs, const struct path *path) { replace_fs_path(fs, &fs->root, path); }

void set_fs_pwd(struct fs_struct *fs, const struct path *path) { replace_fs_path(fs, &fs->pwd, path); }

void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
    struct task_struct *g, *p;
    int count = 0;

    read_lock(&tasklist_lock);
    for_each_process(g) {
        p = g;
        do {
            task_lock(p);
            struct fs_struct *fs = p->fs;
            if (fs) {
                int hits = 0;
                spin_lock(&fs->lock);
                write_seqcount_begin(&fs->seq);
                hits += replace_path(&fs->root, old_root, new_root);
                hits += replace_path(&fs->pwd, old_root, new_root);
                write_seqcount_end(&fs->seq);
                while (hits--) {
                    count++;
                    path_get(new_root);
                }
                spin_unlock(&fs->lock);
            }
            task_unlock(p);
            p = next_thread(p);
        } while (p != g);
    }
    read_unlock(&tasklist_lock);
    while (count--)
        path_put(old_root);
}

int unshare_fs_struct(void)
{
    struct fs_struct *fs = current->fs;
    struct fs_struct *new_fs = copy_fs_struct(fs);
    if (!new_fs)
        return -ENOMEM;

    task_lock(current);
    spin_lock(&fs->lock);
    bool kill = !--fs->users;
    current->fs = new_fs;
    spin_unlock(&fs->lock);
    task_unlock(current);

    if (kill && fs != &init_fs)
        free_fs_struct(fs);
    return 0;
}

long sys_chdir(const char *filename)
{
    struct path path;
    unsigned int lookup_flags = LK_FOLLOW | LK_DIRECTORY;
retry:
    int error = lookup_dir_for_change(filename, &path, lookup_flags);
    if (!error) {
        set_fs_pwd(current->fs, &path);
        path_put(&path);
    }
    if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
        lookup_flags |= LK_REVAL;
        goto retry;
    }
    return error;
}

long sys_fchdir(unsigned int fd)
{
    struct fd f = fdget_raw(fd);
    if (!f.file)
        return -EBADF;
    long error = -ENOTDIR;
    if (S_ISDIR(file_inode(f.file)->i_mode)) {
        error = inode_permission(file_inode(f.file), PERM_EXEC | PERM_CHDIR);
        if (!error)
            set_fs_pwd(current->fs, &f.file->f_path);
    }
    fdput(f);
    return error;
}

long sys_chroot(const char *filename)
{
    struct path path;
    unsigned int lookup_flags = LK_FOLLOW | LK_DIRECTORY;
retry:
    int error = lookup_dir_for_change(filename, &path, lookup_flags);
    if (!error) {
        if (!ns_capable(current_user_ns(), CAP_SYS_CHROOT))
            error = -EPERM;
        else
            error = security_path_chroot(&path);
        if (!error)
            set_fs_root(current->fs, &path);
        path_put(&path);
    }
    if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
        lookup_flags |= LK_REVAL;
        goto retry;
    }
    return error;
}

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
