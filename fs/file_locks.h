// The lock, lease and epoll calls an open file passes through.  Most
// files never carry a lock or lease (i_flock stays null) and are in no
// epoll set, so each call tests that before it goes to fs/locks.cpp or
// fs/eventpoll.cpp.
#pragma once

#include <tovix/dnotify.h>
#include <tovix/errno.h>
#include <tovix/eventpoll.h>
#include <tovix/file_lock.h>
#include <tovix/fs.h>
#include <tovix/list.h>
#include <tovix/module.h>
#include <tovix/namei.h>

// An operation table with its owner pinned, or null when the owner is
// going away.
static inline const struct file_operations *fops_get(const struct file_operations *fops)
{
    return fops && try_module_get(fops->owner) ? fops : nullptr;
}
static inline void fops_put(const struct file_operations *fops)
{
    if (fops)
        module_put(fops->owner);
}

static inline bool special_file(umode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// The read and write bits of f_mode from the open flags' access mode.
static inline fmode_t open_fmode(unsigned int flags) { return (flags + 1) & O_ACCMODE; }

static inline bool retry_estale(long error, unsigned int flags) { return error == -ESTALE && !(flags & LK_REVAL); }

// The open path tests for a lease without the inode's lock; the barrier
// pairs with the one a new lease takes after it is listed, so either the
// opener sees the lease or the lease sees the opener's write count.
static inline int break_lease(struct inode *inode, unsigned int mode)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (READ_ONCE(inode->i_flock))
        return __break_lease(inode, mode, FL_LEASE);
    return 0;
}

static inline int break_deleg(struct inode *inode, unsigned int mode)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (READ_ONCE(inode->i_flock))
        return __break_lease(inode, mode, FL_DELEG);
    return 0;
}

// A change that must not wait under the caller's locks: a delegation in
// the way is reported through *delegated_inode (with a reference) for
// break_deleg_wait once those locks are gone.
static inline int try_break_deleg(struct inode *inode, struct inode **delegated_inode)
{
    int ret = break_deleg(inode, O_WRONLY | O_NONBLOCK);
    if (ret == -EWOULDBLOCK && delegated_inode) {
        *delegated_inode = inode;
        ihold(inode);
    }
    return ret;
}

static inline int break_deleg_wait(struct inode **delegated_inode)
{
    if (!*delegated_inode)
        return 0;
    int ret = break_deleg(*delegated_inode, O_WRONLY);
    iput(*delegated_inode);
    *delegated_inode = nullptr;
    return ret;
}

// Truncation to `size` writes the bytes between it and the current end.
static inline int locks_verify_truncate(struct inode *inode, struct file *filp, loff_t size)
{
    if (!READ_ONCE(inode->i_flock) || !mandatory_lock(inode))
        return 0;
    loff_t isize = i_size_read(inode);
    loff_t from = size < isize ? size : isize;
    loff_t len = size < isize ? isize - size : size - isize;
    return locks_mandatory_area(2, inode, filp, from, (size_t)len);
}

// read_write is READ or WRITE.
static inline int locks_verify_area(int read_write, struct inode *inode, struct file *filp, loff_t offset,
                                    size_t count)
{
    if (!READ_ONCE(inode->i_flock) || !mandatory_lock(inode))
        return 0;
    return locks_mandatory_area(read_write == 0 ? 1 : 2, inode, filp, offset, count);
}

// Without the file's lock: at the last reference nobody can add an item.
static inline void eventpoll_release(struct file *file)
{
    if (!list_empty(&file->f_ep_links))
        eventpoll_release_file(file);
}
