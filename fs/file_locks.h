// The lock, lease and epoll calls an open file passes through.  Locks and
// leases come with their own work; until then no inode has a lock or lease
// (i_flock stays null), so each of those finds nothing to do.  Reaching one
// with a lock present means that work arrived without its half here.
#pragma once

#include <tovix/dnotify.h>
#include <tovix/errno.h>
#include <tovix/eventpoll.h>
#include <tovix/fs.h>
#include <tovix/list.h>
#include <tovix/namei.h>
#include <tovix/not_built.h>

// No module can own an operation table before the module loader: every
// table is built in and needs no pinning.
static inline const struct file_operations *fops_get(const struct file_operations *fops) { return fops; }
static inline void fops_put(const struct file_operations *) {}

static inline bool special_file(umode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// The read and write bits of f_mode from the open flags' access mode.
static inline fmode_t open_fmode(unsigned int flags) { return (flags + 1) & O_ACCMODE; }

static inline bool retry_estale(long error, unsigned int flags) { return error == -ESTALE && !(flags & LK_REVAL); }

static inline int break_lease(struct inode *inode, unsigned int)
{
    if (inode->i_flock) {
        NOT_BUILT("__break_lease (leases)");
        return -ENOLCK;
    }
    return 0;
}

static inline int break_deleg_wait(struct inode **delegated_inode)
{
    // Only a lease can ask for a delegation break.
    *delegated_inode = nullptr;
    return 0;
}

static inline void locks_remove_posix(struct file *filp, fl_owner_t)
{
    if (file_inode(filp)->i_flock)
        NOT_BUILT("locks_remove_posix (POSIX record locks)");
}

static inline void locks_remove_file(struct file *filp)
{
    if (file_inode(filp)->i_flock)
        NOT_BUILT("locks_remove_file (file locks)");
}

static inline int locks_verify_truncate(struct inode *inode, struct file *, loff_t)
{
    if (inode->i_flock) {
        NOT_BUILT("locks_mandatory_area (mandatory locks)");
        return -ENOLCK;
    }
    return 0;
}

static inline int locks_verify_area(struct inode *inode)
{
    if (inode->i_flock) {
        NOT_BUILT("locks_mandatory_area (mandatory locks)");
        return -ENOLCK;
    }
    return 0;
}

// Without the file's lock: at the last reference nobody can add an item.
static inline void eventpoll_release(struct file *file)
{
    if (!list_empty(&file->f_ep_links))
        eventpoll_release_file(file);
}
