// unshare: a running task stops sharing its filesystem information or file
// table and moves into new namespaces.  What cannot be unshared in place
// (thread group, memory, signal handlers) is accepted only when nothing is
// shared.  Nothing in the caller changes until every copy is made.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/fs_struct.h>
#include <tovix/mm_types.h>
#include <tovix/nsproxy.h>
#include <tovix/sched.h>
#include <tovix/sem.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/sched.h>

extern "C" int unprivileged_userns_clone;

namespace {

constexpr unsigned long UNSHARE_FLAGS = CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM |
                                        CLONE_FILES | CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET |
                                        CLONE_NEWUSER | CLONE_NEWPID;

int check_unshare_flags(unsigned long flags)
{
    if (flags & ~UNSHARE_FLAGS)
        return -EINVAL;
    // Only a task that owns its memory alone may "unshare" these.
    if ((flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) && current->mm &&
        atomic_read(&current->mm->mm_users) > 1)
        return -EINVAL;
    return 0;
}

int unshare_fs(unsigned long flags, struct fs_struct **new_fsp)
{
    struct fs_struct *fs = current->fs;
    if (!(flags & CLONE_FS) || !fs)
        return 0;
    if (fs->users == 1)
        return 0;
    *new_fsp = copy_fs_struct(fs);
    return *new_fsp ? 0 : -ENOMEM;
}

int unshare_fd(unsigned long flags, struct files_struct **new_fdp)
{
    struct files_struct *fd = current->files;
    int error = 0;
    if ((flags & CLONE_FILES) && fd && atomic_read(&fd->count) > 1) {
        *new_fdp = dup_fd(fd, &error);
        if (!*new_fdp)
            return error;
    }
    return 0;
}

} // namespace

extern "C" {

long sys_unshare(unsigned long flags)
{
    // What each flag drags along.
    if (flags & CLONE_NEWUSER)
        flags |= CLONE_THREAD | CLONE_FS;
    if (flags & CLONE_THREAD)
        flags |= CLONE_VM;
    if (flags & CLONE_VM)
        flags |= CLONE_SIGHAND;
    if (flags & CLONE_NEWNS)
        flags |= CLONE_FS;
    // Undo adjustments belong to the namespace being left.
    if (flags & CLONE_NEWIPC)
        flags |= CLONE_SYSVSEM;

    if ((flags & CLONE_NEWUSER) && !unprivileged_userns_clone && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    int err = check_unshare_flags(flags);
    if (err)
        return err;

    struct fs_struct *new_fs = nullptr;
    struct files_struct *new_fd = nullptr;
    struct cred *new_cred = nullptr;
    struct nsproxy *new_nsproxy = nullptr;

    err = unshare_fs(flags, &new_fs);
    if (err)
        return err;
    err = unshare_fd(flags, &new_fd);
    if (err)
        goto out_fs;
    err = unshare_userns(flags, &new_cred);
    if (err)
        goto out_fd;
    err = unshare_nsproxy_namespaces(flags, &new_nsproxy, new_cred, new_fs);
    if (err)
        goto out_cred;

    // Leaving the undo list applies it: its adjustments belong to the
    // sets of the namespace being left, or to the sharing just ended.
    if (new_fs || new_fd || new_cred || new_nsproxy || (flags & (CLONE_SYSVSEM | CLONE_NEWIPC))) {
        if (flags & (CLONE_SYSVSEM | CLONE_NEWIPC))
            exit_sem(current);
        if (new_nsproxy)
            switch_task_namespaces(current, new_nsproxy);

        task_lock(current);
        if (new_fs) {
            struct fs_struct *fs = current->fs;
            spin_lock(&fs->lock);
            current->fs = new_fs;
            new_fs = --fs->users ? nullptr : fs; // freed below when it was the last
            spin_unlock(&fs->lock);
        }
        if (new_fd) {
            struct files_struct *fd = current->files;
            current->files = new_fd;
            new_fd = fd; // dropped below
        }
        task_unlock(current);

        if (new_cred) {
            commit_creds(new_cred);
            new_cred = nullptr;
        }
    }

out_cred:
    if (new_cred)
        put_cred(new_cred);
out_fd:
    if (new_fd)
        put_files_struct(new_fd);
out_fs:
    if (new_fs)
        free_fs_struct(new_fs);
    return err;
}

} // extern "C"
