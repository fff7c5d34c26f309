// File locks and leases: POSIX record locks owned by a descriptor table,
// open-file-description (OFD) and flock locks owned by one open file, and
// leases that warn their holder before another open proceeds.
//
// Locking order: inode->i_lock, then blocked_lock_lock (waiters and their
// blockers, the blocked-owner hash), then one CPU's part of
// file_lock_lglock (applied locks, listed per CPU for /proc/locks).  A
// sleeper detaches itself under blocked_lock_lock alone.  A waiter's
// record lives on its sleeper's stack or heap until the sleeper has taken
// i_lock or blocked_lock_lock once more after waking, so whoever wakes it
// under either lock never touches freed memory.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/file_lock.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kdev_t.h>
#include <tovix/kernel.h>
#include <tovix/lglock.h>
#include <tovix/mutex.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/pid.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <uapi/tovix/fcntl.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The si_code of a lease-break notification.
constexpr int LEASE_POLL_MSG = (2 << 16) | 3;
// locks_mandatory_area's read_write for a write.
constexpr int FLOCK_VERIFY_WRITE = 2;
// The largest offset the 32-bit lock record can carry.
constexpr loff_t OFFT_OFFSET_MAX = 0x7fffffff;

int leases_enable = 1;
int lease_break_time = 45;

namespace {

struct kmem_cache *filelock_cache;

DEFINE_STATIC_LGLOCK(file_lock_lglock);
DEFINE_PER_CPU(struct hlist_head, file_lock_list);

// Requests blocked on a (non-OFD) POSIX lock, hashed by their owner, for
// the deadlock walk.
constexpr int BLOCKED_HASH_BITS = 7;
struct hlist_head blocked_hash[1 << BLOCKED_HASH_BITS];
DEFINE_SPINLOCK(blocked_lock_lock);

// Steps of the deadlock walk before it gives up.
constexpr int MAX_DEADLK_ITERATIONS = 10;

bool lease_breaking(const struct file_lock *fl)
{
    return fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
}

void locks_init_lock_heads(struct file_lock *fl)
{
    INIT_HLIST_NODE(&fl->fl_link);
    INIT_LIST_HEAD(&fl->fl_block);
    init_waitqueue_head(&fl->fl_wait);
}

void locks_copy_private(struct file_lock *dst, struct file_lock *src)
{
    if (src->fl_ops) {
        if (src->fl_ops->fl_copy_lock)
            src->fl_ops->fl_copy_lock(dst, src);
        dst->fl_ops = src->fl_ops;
    }
    if (src->fl_lmops)
        dst->fl_lmops = src->fl_lmops;
}

int assign_type(struct file_lock *fl, long type)
{
    switch (type) {
    case F_RDLCK:
    case F_WRLCK:
    case F_UNLCK:
        fl->fl_type = (unsigned char)type;
        return 0;
    default:
        return -EINVAL;
    }
}

unsigned long posix_owner_key(struct file_lock *fl)
{
    if (fl->fl_lmops && fl->fl_lmops->lm_owner_key)
        return fl->fl_lmops->lm_owner_key(fl);
    return (unsigned long)fl->fl_owner;
}

struct hlist_head *blocked_bucket(unsigned long key)
{
    return &blocked_hash[(u32)((u32)key * 0x9e370001u) >> (32 - BLOCKED_HASH_BITS)];
}

bool posix_same_owner(struct file_lock *fl1, struct file_lock *fl2)
{
    if (fl1->fl_lmops && fl1->fl_lmops->lm_compare_owner)
        return fl2->fl_lmops == fl1->fl_lmops && fl1->fl_lmops->lm_compare_owner(fl1, fl2);
    return fl1->fl_owner == fl2->fl_owner;
}

// ---- applied locks and waiters

void locks_insert_global_locks(struct file_lock *fl)
{
    lg_local_lock(&file_lock_lglock);
    int cpu = raw_smp_processor_id();
    fl->fl_link_cpu = cpu;
    hlist_add_head(&fl->fl_link, &per_cpu(file_lock_list, cpu));
    lg_local_unlock(&file_lock_lglock);
}

void locks_delete_global_locks(struct file_lock *fl)
{
    // Only inserted locks are on a list; a request's link stays unhashed.
    if (hlist_unhashed(&fl->fl_link))
        return;
    lg_local_lock_cpu(&file_lock_lglock, fl->fl_link_cpu);
    hlist_del_init(&fl->fl_link);
    lg_local_unlock_cpu(&file_lock_lglock, fl->fl_link_cpu);
}

// blocked_lock_lock held.
void __locks_delete_block(struct file_lock *waiter)
{
    hlist_del_init(&waiter->fl_link);
    list_del_init(&waiter->fl_block);
    WRITE_ONCE(waiter->fl_next, nullptr);
}

void locks_delete_block(struct file_lock *waiter)
{
    spin_lock(&blocked_lock_lock);
    __locks_delete_block(waiter);
    spin_unlock(&blocked_lock_lock);
}

// blocked_lock_lock held.
void __locks_insert_block(struct file_lock *blocker, struct file_lock *waiter)
{
    BUG_ON(!list_empty(&waiter->fl_block));
    waiter->fl_next = blocker;
    list_add_tail(&waiter->fl_block, &blocker->fl_block);
    if (IS_POSIX(blocker) && !IS_OFDLCK(blocker))
        hlist_add_head(&waiter->fl_link, blocked_bucket(posix_owner_key(waiter)));
}

void locks_insert_block(struct file_lock *blocker, struct file_lock *waiter)
{
    spin_lock(&blocked_lock_lock);
    __locks_insert_block(blocker, waiter);
    spin_unlock(&blocked_lock_lock);
}

// The blocker's i_lock held: waiters are only added under it, so an empty
// list seen without blocked_lock_lock stays empty.
void locks_wake_up_blocks(struct file_lock *blocker)
{
    if (list_empty(&blocker->fl_block))
        return;
    spin_lock(&blocked_lock_lock);
    while (!list_empty(&blocker->fl_block)) {
        struct file_lock *waiter = list_first_entry(&blocker->fl_block, struct file_lock, fl_block);
        __locks_delete_block(waiter);
        if (waiter->fl_lmops && waiter->fl_lmops->lm_notify)
            waiter->fl_lmops->lm_notify(waiter);
        else
            wake_up(&waiter->fl_wait);
    }
    spin_unlock(&blocked_lock_lock);
}

// i_lock held.
void locks_insert_lock(struct file_lock **pos, struct file_lock *fl)
{
    fl->fl_nspid = get_pid(task_tgid(current));
    fl->fl_next = *pos;
    *pos = fl;
    locks_insert_global_locks(fl);
}

// i_lock held.
void locks_unlink_lock(struct file_lock **thisfl_p)
{
    struct file_lock *fl = *thisfl_p;
    locks_delete_global_locks(fl);
    *thisfl_p = fl->fl_next;
    fl->fl_next = nullptr;
    if (fl->fl_nspid) {
        put_pid(fl->fl_nspid);
        fl->fl_nspid = nullptr;
    }
    locks_wake_up_blocks(fl);
}

void locks_delete_lock(struct file_lock **thisfl_p)
{
    struct file_lock *fl = *thisfl_p;
    locks_unlink_lock(thisfl_p);
    locks_free_lock(fl);
}

// Sleeps until the request is no longer blocked, a signal comes or
// `timeout` ticks pass.  The wait's error, else the ticks left (0: ran out).
long wait_unblocked(struct file_lock *fl, long timeout)
{
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    long ret;
    for (;;) {
        long err = prepare_to_wait_event(&fl->fl_wait, &wait, (int)TASK_INTERRUPTIBLE);
        if (!READ_ONCE(fl->fl_next)) {
            ret = timeout ? timeout : 1;
            break;
        }
        if (err) {
            ret = err;
            break;
        }
        timeout = schedule_timeout(timeout);
        if (!timeout) {
            ret = READ_ONCE(fl->fl_next) ? 0 : 1;
            break;
        }
    }
    finish_wait(&fl->fl_wait, &wait);
    return ret;
}

// ---- conflicts

bool locks_overlap(const struct file_lock *a, const struct file_lock *b)
{
    return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

bool locks_conflict(const struct file_lock *a, const struct file_lock *b)
{
    return a->fl_type == F_WRLCK || b->fl_type == F_WRLCK;
}

bool posix_locks_conflict(struct file_lock *caller, struct file_lock *sys)
{
    if (!IS_POSIX(sys) || posix_same_owner(caller, sys))
        return false;
    if (!locks_overlap(caller, sys))
        return false;
    return locks_conflict(caller, sys);
}

bool flock_locks_conflict(struct file_lock *caller, struct file_lock *sys)
{
    if (!IS_FLOCK(sys) || caller->fl_file == sys->fl_file)
        return false;
    if ((caller->fl_type & LOCK_MAND) || (sys->fl_type & LOCK_MAND))
        return false;
    return locks_conflict(caller, sys);
}

// blocked_lock_lock held.  The lock a blocked request of block_fl's owner
// waits for, if that owner has one blocked.
struct file_lock *what_owner_is_waiting_for(struct file_lock *block_fl)
{
    struct file_lock *fl;
    hlist_for_each_entry(fl, blocked_bucket(posix_owner_key(block_fl)), fl_link) {
        if (posix_same_owner(fl, block_fl))
            return fl->fl_next;
    }
    return nullptr;
}

// blocked_lock_lock held.  Follows owners waiting for owners from the lock
// in the caller's way; meeting the caller's own owner is a deadlock.
bool posix_locks_deadlock(struct file_lock *caller_fl, struct file_lock *block_fl)
{
    int i = 0;
    while ((block_fl = what_owner_is_waiting_for(block_fl))) {
        if (i++ > MAX_DEADLK_ITERATIONS)
            return false;
        if (posix_same_owner(caller_fl, block_fl))
            return true;
    }
    return false;
}

// ---- POSIX locks

int __posix_lock_file(struct inode *inode, struct file_lock *request, struct file_lock *conflock)
{
    struct file_lock *fl, **before;
    struct file_lock *new_fl = nullptr, *new_fl2 = nullptr;
    struct file_lock *left = nullptr, *right = nullptr;
    bool added = false;
    int error;

    // Spares before the spinlock: a lock may split in two.  A whole-range
    // unlock can only shrink the list and needs none.
    if (!(request->fl_flags & FL_ACCESS) &&
        (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
        new_fl = locks_alloc_lock();
        new_fl2 = locks_alloc_lock();
    }

    spin_lock(&inode->i_lock);
    if (request->fl_type != F_UNLCK) {
        for (before = &inode->i_flock; (fl = *before) != nullptr; before = &fl->fl_next) {
            if (!IS_POSIX(fl) || !posix_locks_conflict(request, fl))
                continue;
            if (conflock)
                __locks_copy_lock(conflock, fl);
            error = -EAGAIN;
            if (!(request->fl_flags & FL_SLEEP))
                goto out;
            error = -EDEADLK;
            spin_lock(&blocked_lock_lock);
            if (IS_OFDLCK(request) || !posix_locks_deadlock(request, fl)) {
                error = FILE_LOCK_DEFERRED;
                __locks_insert_block(fl, request);
            }
            spin_unlock(&blocked_lock_lock);
            goto out;
        }
    }

    error = 0;
    if (request->fl_flags & FL_ACCESS)
        goto out;

    // The owner's locks are one run, sorted by start.
    before = &inode->i_flock;
    while ((fl = *before) && (!IS_POSIX(fl) || !posix_same_owner(request, fl)))
        before = &fl->fl_next;

    while ((fl = *before) && posix_same_owner(request, fl)) {
        if (request->fl_type == fl->fl_type) {
            // Adjacent or overlapping locks of one type merge.
            if (fl->fl_end < request->fl_start - 1)
                goto next_lock;
            if (fl->fl_start - 1 > request->fl_end)
                break;
            if (fl->fl_start > request->fl_start)
                fl->fl_start = request->fl_start;
            else
                request->fl_start = fl->fl_start;
            if (fl->fl_end < request->fl_end)
                fl->fl_end = request->fl_end;
            else
                request->fl_end = fl->fl_end;
            if (added) {
                locks_delete_lock(before);
                continue;
            }
            request = fl;
            added = true;
        } else {
            if (fl->fl_end < request->fl_start)
                goto next_lock;
            if (fl->fl_start > request->fl_end)
                break;
            if (request->fl_type == F_UNLCK)
                added = true;
            if (fl->fl_start < request->fl_start)
                left = fl;
            if (fl->fl_end > request->fl_end) {
                right = fl;
                break;
            }
            if (fl->fl_start >= request->fl_start) {
                // Wholly inside the request: gone, or reused for it.
                if (added) {
                    locks_delete_lock(before);
                    continue;
                }
                locks_wake_up_blocks(fl);
                fl->fl_start = request->fl_start;
                fl->fl_end = request->fl_end;
                fl->fl_type = request->fl_type;
                locks_release_private(fl);
                locks_copy_private(fl, request);
                request = fl;
                added = true;
            }
        }
    next_lock:
        before = &fl->fl_next;
    }

    error = -ENOLCK;
    if (right && left == right && !new_fl2)
        goto out;

    error = 0;
    if (!added) {
        if (request->fl_type == F_UNLCK) {
            if (request->fl_flags & FL_EXISTS)
                error = -ENOENT;
            goto out;
        }
        if (!new_fl) {
            error = -ENOLCK;
            goto out;
        }
        locks_copy_lock(new_fl, request);
        locks_insert_lock(before, new_fl);
        new_fl = nullptr;
    }
    if (right) {
        if (left == right) {
            // The request splits one lock: the old one keeps the right part.
            left = new_fl2;
            new_fl2 = nullptr;
            locks_copy_lock(left, right);
            locks_insert_lock(before, left);
        }
        right->fl_start = request->fl_end + 1;
        locks_wake_up_blocks(right);
    }
    if (left) {
        left->fl_end = request->fl_start - 1;
        locks_wake_up_blocks(left);
    }
out:
    spin_unlock(&inode->i_lock);
    if (new_fl)
        locks_free_lock(new_fl);
    if (new_fl2)
        locks_free_lock(new_fl2);
    return error;
}

// ---- flock locks

int flock_lock_file(struct file *filp, struct file_lock *request)
{
    struct inode *inode = file_inode(filp);
    struct file_lock *new_fl = nullptr, **before, *fl;
    bool found = false;
    int error = 0;

    if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
        new_fl = locks_alloc_lock();
        if (!new_fl)
            return -ENOMEM;
    }

    spin_lock(&inode->i_lock);
    if (request->fl_flags & FL_ACCESS)
        goto find_conflict;

    for (before = &inode->i_flock; (fl = *before) != nullptr; before = &fl->fl_next) {
        if (IS_POSIX(fl))
            break;
        if (IS_LEASE(fl) || filp != fl->fl_file)
            continue;
        if (request->fl_type == fl->fl_type)
            goto out;
        found = true;
        locks_delete_lock(before);
        break;
    }

    if (request->fl_type == F_UNLCK) {
        if ((request->fl_flags & FL_EXISTS) && !found)
            error = -ENOENT;
        goto out;
    }

    // A conversion gives the old lock's waiters a chance to get in first.
    if (found) {
        spin_unlock(&inode->i_lock);
        cond_resched();
        spin_lock(&inode->i_lock);
    }

find_conflict:
    for (before = &inode->i_flock; (fl = *before) != nullptr; before = &fl->fl_next) {
        if (IS_POSIX(fl))
            break;
        if (IS_LEASE(fl) || !flock_locks_conflict(request, fl))
            continue;
        error = -EAGAIN;
        if (!(request->fl_flags & FL_SLEEP))
            goto out;
        error = FILE_LOCK_DEFERRED;
        locks_insert_block(fl, request);
        goto out;
    }
    if (request->fl_flags & FL_ACCESS)
        goto out;
    locks_copy_lock(new_fl, request);
    locks_insert_lock(before, new_fl);
    new_fl = nullptr;
    error = 0;
out:
    spin_unlock(&inode->i_lock);
    if (new_fl)
        locks_free_lock(new_fl);
    return error;
}

// ---- the user records

int flock64_to_posix_lock(struct file *filp, struct file_lock *fl, const struct flock64 *l)
{
    loff_t start;
    switch (l->l_whence) {
    case SEEK_SET:
        start = 0;
        break;
    case SEEK_CUR:
        start = filp->f_pos;
        break;
    case SEEK_END:
        start = i_size_read(file_inode(filp));
        break;
    default:
        return -EINVAL;
    }
    if (l->l_start > OFFSET_MAX - start)
        return -EOVERFLOW;
    start += l->l_start;
    if (start < 0)
        return -EINVAL;

    // A negative length ends the range just before the start.
    if (l->l_len > 0) {
        if (l->l_len - 1 > OFFSET_MAX - start)
            return -EOVERFLOW;
        fl->fl_end = start + l->l_len - 1;
    } else if (l->l_len < 0) {
        if (start + l->l_len < 0)
            return -EINVAL;
        fl->fl_end = start - 1;
        start += l->l_len;
    } else {
        fl->fl_end = OFFSET_MAX;
    }
    fl->fl_start = start;
    fl->fl_owner = current->files;
    fl->fl_pid = (unsigned int)current->tgid;
    fl->fl_file = filp;
    fl->fl_flags = FL_POSIX;
    fl->fl_ops = nullptr;
    fl->fl_lmops = nullptr;
    return assign_type(fl, l->l_type);
}

void widen(struct flock64 *wide, const struct flock *l)
{
    wide->l_type = l->l_type;
    wide->l_whence = l->l_whence;
    wide->l_start = l->l_start;
    wide->l_len = l->l_len;
    wide->l_pid = l->l_pid;
}

void posix_lock_to_flock64(struct flock64 *l, const struct file_lock *fl)
{
    l->l_pid = IS_OFDLCK(fl) ? -1 : (int)fl->fl_pid;
    l->l_start = fl->fl_start;
    l->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
    l->l_whence = SEEK_SET;
    l->l_type = fl->fl_type;
}

int posix_lock_to_flock(struct flock *l, const struct file_lock *fl)
{
    if (fl->fl_start > OFFT_OFFSET_MAX)
        return -EOVERFLOW;
    if (fl->fl_end != OFFSET_MAX && fl->fl_end > OFFT_OFFSET_MAX)
        return -EOVERFLOW;
    struct flock64 wide;
    posix_lock_to_flock64(&wide, fl);
    l->l_pid = wide.l_pid;
    l->l_start = (int)wide.l_start;
    l->l_len = (int)wide.l_len;
    l->l_whence = wide.l_whence;
    l->l_type = wide.l_type;
    return 0;
}

// Tests a lock for F_GETLK and F_OFD_GETLK; *l keeps its fields when
// nothing conflicts.
int getlk_common(struct file *filp, unsigned int cmd, struct flock64 *l, struct file_lock *fl)
{
    if (l->l_type != F_RDLCK && l->l_type != F_WRLCK)
        return -EINVAL;
    int error = flock64_to_posix_lock(filp, fl, l);
    if (error)
        return error;
    if (cmd == F_OFD_GETLK) {
        if (l->l_pid != 0)
            return -EINVAL;
        fl->fl_flags |= FL_OFDLCK;
        fl->fl_owner = filp;
    }
    return vfs_test_lock(filp, fl);
}

int do_lock_file_wait(struct file *filp, unsigned int cmd, struct file_lock *fl)
{
    int error = security_file_lock(filp, fl->fl_type);
    if (error)
        return error;
    for (;;) {
        error = vfs_lock_file(filp, cmd, fl, nullptr);
        if (error != FILE_LOCK_DEFERRED)
            break;
        long ret = wait_unblocked(fl, MAX_SCHEDULE_TIMEOUT);
        if (ret >= 0)
            continue;
        locks_delete_block(fl);
        error = (int)ret;
        break;
    }
    return error;
}

bool still_installed(unsigned int fd, struct file *filp)
{
    struct files_struct *files = current->files;
    spin_lock(&files->file_lock);
    struct file *f = __fcheck_files(files, fd);
    spin_unlock(&files->file_lock);
    return f == filp;
}

// Both set commands after the record is read and widened.
int setlk_common(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *l)
{
    struct file_lock *fl = locks_alloc_lock();
    if (!fl)
        return -ENOLCK;
    struct inode *inode = file_inode(filp);
    int error;

    // Mandatory locks cannot hold against a shared writable mapping.
    if (mandatory_lock(inode) && mapping_writably_mapped(filp->f_mapping)) {
        error = -EAGAIN;
        goto out;
    }

again:
    error = flock64_to_posix_lock(filp, fl, l);
    if (error)
        goto out;
    {
        unsigned int lcmd = cmd;
        switch (cmd) {
        case F_OFD_SETLK:
        case F_OFD_SETLKW:
            error = -EINVAL;
            if (l->l_pid != 0)
                goto out;
            fl->fl_flags |= FL_OFDLCK;
            fl->fl_owner = filp;
            lcmd = cmd == F_OFD_SETLK ? F_SETLK64 : F_SETLKW64;
            break;
        }
        if (lcmd == F_SETLKW || lcmd == F_SETLKW64)
            fl->fl_flags |= FL_SLEEP;

        error = -EBADF;
        switch (l->l_type) {
        case F_RDLCK:
            if (!(filp->f_mode & FM_READ))
                goto out;
            break;
        case F_WRLCK:
            if (!(filp->f_mode & FM_WRITE))
                goto out;
            break;
        }

        error = do_lock_file_wait(filp, lcmd, fl);

        // A close of the descriptor raced with us: the lock must not
        // outlive it.
        if (!error && l->l_type != F_UNLCK && !still_installed(fd, filp)) {
            l->l_type = F_UNLCK;
            goto again;
        }
    }
out:
    locks_free_lock(fl);
    return error;
}

// ---- leases

int lease_modify_cb(struct file_lock **before, int arg) { return lease_modify(before, arg); }

void lease_break_callback(struct file_lock *fl) { kill_fasync(&fl->fl_fasync, SIGIO, LEASE_POLL_MSG); }

const struct lock_manager_operations lease_manager_ops = {
    .lm_compare_owner = nullptr,
    .lm_owner_key = nullptr,
    .lm_notify = nullptr,
    .lm_grant = nullptr,
    .lm_break = lease_break_callback,
    .lm_change = lease_modify_cb,
};

int lease_init(struct file *filp, long type, struct file_lock *fl)
{
    if (assign_type(fl, type) != 0)
        return -EINVAL;
    fl->fl_owner = current->files;
    fl->fl_pid = (unsigned int)current->tgid;
    fl->fl_file = filp;
    fl->fl_flags = FL_LEASE;
    fl->fl_start = 0;
    fl->fl_end = OFFSET_MAX;
    fl->fl_ops = nullptr;
    fl->fl_lmops = &lease_manager_ops;
    return 0;
}

struct file_lock *lease_alloc(struct file *filp, long type)
{
    struct file_lock *fl = locks_alloc_lock();
    if (!fl)
        return (struct file_lock *)ERR_PTR(-ENOMEM);
    int error = lease_init(filp, type, fl);
    if (error) {
        locks_free_lock(fl);
        return (struct file_lock *)ERR_PTR(error);
    }
    return fl;
}

void lease_clear_pending(struct file_lock *fl, int arg)
{
    switch (arg) {
    case F_UNLCK:
        fl->fl_flags &= ~FL_UNLOCK_PENDING;
        [[fallthrough]];
    case F_RDLCK:
        fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
    }
}

bool past_time(unsigned long then) { return then && time_after(jiffies, then); }

// i_lock held.
void time_out_leases(struct inode *inode)
{
    struct file_lock **before = &inode->i_flock, *fl;
    while ((fl = *before) && IS_LEASE(fl) && lease_breaking(fl)) {
        if (past_time(fl->fl_downgrade_time))
            lease_modify(before, F_RDLCK);
        if (past_time(fl->fl_break_time))
            lease_modify(before, F_UNLCK);
        if (fl == *before)
            before = &fl->fl_next;
    }
}

bool leases_conflict(const struct file_lock *lease, const struct file_lock *breaker)
{
    if ((breaker->fl_flags & FL_DELEG) && (lease->fl_flags & FL_LEASE))
        return false;
    return breaker->fl_type == F_WRLCK || lease->fl_type == F_WRLCK;
}

bool any_leases_conflict(struct inode *inode, const struct file_lock *breaker)
{
    for (struct file_lock *fl = inode->i_flock; fl && IS_LEASE(fl); fl = fl->fl_next) {
        if (leases_conflict(fl, breaker))
            return true;
    }
    return false;
}

int check_conflicting_open(const struct dentry *dentry, long arg)
{
    struct inode *inode = dentry->d_inode;
    if (arg == F_RDLCK && atomic_read(&inode->i_writecount) > 0)
        return -EAGAIN;
    // The filesystem's own pin on a name (tmpfs, ramfs) is no other user.
    if (arg == F_WRLCK && (d_count_users(dentry) > 1 || atomic_read(&inode->i_count) > 1))
        return -EAGAIN;
    return 0;
}

// i_lock held.
int generic_add_lease(struct file *filp, long arg, struct file_lock **flp)
{
    struct file_lock *fl, **before, **my_before = nullptr, *lease = *flp;
    struct dentry *dentry = filp->f_path.dentry;
    struct inode *inode = dentry->d_inode;
    bool is_deleg = lease->fl_flags & FL_DELEG;
    int error;

    if (is_deleg && !mutex_trylock(&inode->i_mutex))
        return -EAGAIN;
    if (is_deleg && arg == F_WRLCK) {
        // Only read delegations are handed out here.
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "fs/locks: a write delegation was asked for\n");
        }
        error = -EINVAL;
        goto out;
    }

    error = check_conflicting_open(dentry, arg);
    if (error)
        goto out;

    error = -EAGAIN;
    for (before = &inode->i_flock; (fl = *before) != nullptr && IS_LEASE(fl); before = &fl->fl_next) {
        if (fl->fl_file == filp) {
            my_before = before;
            continue;
        }
        if (arg == F_WRLCK)
            goto out;
        if (fl->fl_flags & FL_UNLOCK_PENDING)
            goto out;
    }

    if (my_before) {
        error = lease->fl_lmops->lm_change(my_before, (int)arg);
        if (!error)
            *flp = *my_before;
        goto out;
    }

    error = -EINVAL;
    if (!leases_enable)
        goto out;

    locks_insert_lock(before, lease);
    // An open that passed break_lease's unlocked test before the lease was
    // in the list counts its writer before that test: see it now.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    error = check_conflicting_open(dentry, arg);
    if (error)
        locks_unlink_lock(before);
out:
    if (is_deleg)
        mutex_unlock(&inode->i_mutex);
    return error;
}

// i_lock held.
int generic_delete_lease(struct file *filp, struct file_lock **flp)
{
    struct file_lock *fl, **before;
    struct inode *inode = file_inode(filp);
    for (before = &inode->i_flock; (fl = *before) != nullptr && IS_LEASE(fl); before = &fl->fl_next) {
        if (fl->fl_file != filp)
            continue;
        return (*flp)->fl_lmops->lm_change(before, F_UNLCK);
    }
    return -EAGAIN;
}

// i_lock held.
int __vfs_setlease(struct file *filp, long arg, struct file_lock **lease)
{
    if (filp->f_op->setlease)
        return filp->f_op->setlease(filp, arg, lease);
    return generic_setlease(filp, arg, lease);
}

int do_fcntl_delete_lease(struct file *filp)
{
    struct file_lock fl, *flp = &fl;
    locks_init_lock(&fl);
    lease_init(filp, F_UNLCK, &fl);
    return vfs_setlease(filp, F_UNLCK, &flp);
}

int target_leasetype(const struct file_lock *fl)
{
    if (fl->fl_flags & FL_UNLOCK_PENDING)
        return F_UNLCK;
    if (fl->fl_flags & FL_DOWNGRADE_PENDING)
        return F_RDLCK;
    return fl->fl_type;
}

// ---- /proc/locks

struct locks_iterator {
    int li_cpu;
    loff_t li_pos;
};

void lock_get_status(struct seq_file *f, struct file_lock *fl, loff_t id, const char *pfx)
{
    struct inode *inode = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
    int pid = fl->fl_nspid ? pid_vnr(fl->fl_nspid) : (int)fl->fl_pid;

    seq_printf(f, "%lld:%s ", (long long)id, pfx);
    if (IS_POSIX(fl)) {
        if (fl->fl_flags & FL_ACCESS)
            seq_puts(f, "ACCESS");
        else if (IS_OFDLCK(fl))
            seq_puts(f, "OFDLCK");
        else
            seq_puts(f, "POSIX ");
        seq_printf(f, " %s ", !inode ? "*NOINODE*" : mandatory_lock(inode) ? "MANDATORY" : "ADVISORY ");
    } else if (IS_FLOCK(fl)) {
        seq_puts(f, (fl->fl_type & LOCK_MAND) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
    } else if (IS_LEASE(fl)) {
        seq_puts(f, "LEASE  ");
        if (lease_breaking(fl))
            seq_puts(f, "BREAKING  ");
        else if (fl->fl_file)
            seq_puts(f, "ACTIVE    ");
        else
            seq_puts(f, "BREAKER   ");
    } else {
        seq_puts(f, "UNKNOWN UNKNOWN  ");
    }
    const char *type;
    if (fl->fl_type & LOCK_MAND) {
        if (fl->fl_type & LOCK_READ)
            type = (fl->fl_type & LOCK_WRITE) ? "RW   " : "READ ";
        else
            type = (fl->fl_type & LOCK_WRITE) ? "WRITE" : "NONE ";
    } else if (lease_breaking(fl)) {
        type = fl->fl_type == F_UNLCK ? "UNLCK" : "READ ";
    } else {
        type = fl->fl_type == F_WRLCK ? "WRITE" : "READ ";
    }
    seq_printf(f, "%s ", type);
    if (inode)
        seq_printf(f, "%d %02x:%02x:%ld ", pid, MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev),
                   (long)inode->i_ino);
    else
        seq_printf(f, "%d <none>:0 ", pid);
    if (IS_POSIX(fl)) {
        if (fl->fl_end == OFFSET_MAX)
            seq_printf(f, "%lld EOF\n", (long long)fl->fl_start);
        else
            seq_printf(f, "%lld %lld\n", (long long)fl->fl_start, (long long)fl->fl_end);
    } else {
        seq_puts(f, "0 EOF\n");
    }
}

int locks_show(struct seq_file *f, void *v)
{
    auto *iter = static_cast<struct locks_iterator *>(f->private_data);
    struct file_lock *fl = hlist_entry(static_cast<struct hlist_node *>(v), struct file_lock, fl_link);
    lock_get_status(f, fl, iter->li_pos, "");
    struct file_lock *bfl;
    list_for_each_entry(bfl, &fl->fl_block, fl_block)
        lock_get_status(f, bfl, iter->li_pos, " ->");
    return 0;
}

void *locks_start(struct seq_file *f, loff_t *pos)
{
    auto *iter = static_cast<struct locks_iterator *>(f->private_data);
    iter->li_pos = *pos + 1;
    lg_global_lock(&file_lock_lglock);
    spin_lock(&blocked_lock_lock);
    return seq_hlist_start_percpu(&file_lock_list, &iter->li_cpu, *pos);
}

void *locks_next(struct seq_file *f, void *v, loff_t *pos)
{
    auto *iter = static_cast<struct locks_iterator *>(f->private_data);
    ++iter->li_pos;
    return seq_hlist_next_percpu(v, &file_lock_list, &iter->li_cpu, pos);
}

void locks_stop(struct seq_file *, void *)
{
    spin_unlock(&blocked_lock_lock);
    lg_global_unlock(&file_lock_lglock);
}

const struct seq_operations locks_seq_operations = {
    .start = locks_start,
    .stop = locks_stop,
    .next = locks_next,
    .show = locks_show,
};

int locks_open(struct inode *, struct file *filp)
{
    return seq_open_private(filp, &locks_seq_operations, sizeof(struct locks_iterator));
}

const struct file_operations proc_locks_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = locks_open,
    .release = seq_release_private,
};

int __init filelock_init(void)
{
    filelock_cache =
        kmem_cache_create("file_lock_cache", sizeof(struct file_lock), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    lg_lock_init(&file_lock_lglock, "file_lock_lglock");
    int cpu;
    for_each_possible_cpu(cpu)
        INIT_HLIST_HEAD(&per_cpu(file_lock_list, cpu));
    return 0;
}

int __init proc_locks_init(void)
{
    proc_create("locks", 0, nullptr, &proc_locks_operations);
    return 0;
}

} // namespace

core_initcall(filelock_init);
device_initcall(proc_locks_init);

extern "C" {

// ---- records

struct file_lock *locks_alloc_lock(void)
{
    auto *fl = static_cast<struct file_lock *>(kmem_cache_zalloc(filelock_cache, GFP_KERNEL_CTX));
    if (fl)
        locks_init_lock_heads(fl);
    return fl;
}

void locks_init_lock(struct file_lock *fl)
{
    memset(fl, 0, sizeof(*fl));
    locks_init_lock_heads(fl);
}

void locks_release_private(struct file_lock *fl)
{
    if (fl->fl_ops) {
        if (fl->fl_ops->fl_release_private)
            fl->fl_ops->fl_release_private(fl);
        fl->fl_ops = nullptr;
    }
    fl->fl_lmops = nullptr;
}

void locks_free_lock(struct file_lock *fl)
{
    BUG_ON(waitqueue_active(&fl->fl_wait));
    BUG_ON(!list_empty(&fl->fl_block));
    BUG_ON(!hlist_unhashed(&fl->fl_link));
    locks_release_private(fl);
    kmem_cache_free(filelock_cache, fl);
}

void __locks_copy_lock(struct file_lock *dst, const struct file_lock *src)
{
    dst->fl_owner = src->fl_owner;
    dst->fl_pid = src->fl_pid;
    dst->fl_file = nullptr;
    dst->fl_flags = src->fl_flags;
    dst->fl_type = src->fl_type;
    dst->fl_start = src->fl_start;
    dst->fl_end = src->fl_end;
    dst->fl_ops = nullptr;
    dst->fl_lmops = nullptr;
}

void locks_copy_lock(struct file_lock *dst, struct file_lock *src)
{
    locks_release_private(dst);
    __locks_copy_lock(dst, src);
    dst->fl_file = src->fl_file;
    dst->fl_ops = src->fl_ops;
    dst->fl_lmops = src->fl_lmops;
    locks_copy_private(dst, src);
}

// ---- the filesystem-facing calls

void posix_test_lock(struct file *filp, struct file_lock *fl)
{
    struct inode *inode = file_inode(filp);
    struct file_lock *cfl;
    spin_lock(&inode->i_lock);
    for (cfl = inode->i_flock; cfl; cfl = cfl->fl_next) {
        if (IS_POSIX(cfl) && posix_locks_conflict(fl, cfl))
            break;
    }
    if (cfl) {
        __locks_copy_lock(fl, cfl);
        if (cfl->fl_nspid)
            fl->fl_pid = (unsigned int)pid_vnr(cfl->fl_nspid);
    } else {
        fl->fl_type = F_UNLCK;
    }
    spin_unlock(&inode->i_lock);
}

int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock)
{
    return __posix_lock_file(file_inode(filp), fl, conflock);
}

int posix_lock_file_wait(struct file *filp, struct file_lock *fl)
{
    for (;;) {
        int error = posix_lock_file(filp, fl, nullptr);
        if (error != FILE_LOCK_DEFERRED)
            return error;
        long ret = wait_unblocked(fl, MAX_SCHEDULE_TIMEOUT);
        if (ret < 0) {
            locks_delete_block(fl);
            return (int)ret;
        }
    }
}

int posix_unblock_lock(struct file_lock *waiter)
{
    int status = 0;
    spin_lock(&blocked_lock_lock);
    if (waiter->fl_next)
        __locks_delete_block(waiter);
    else
        status = -ENOENT;
    spin_unlock(&blocked_lock_lock);
    return status;
}

int flock_lock_file_wait(struct file *filp, struct file_lock *fl)
{
    for (;;) {
        int error = flock_lock_file(filp, fl);
        if (error != FILE_LOCK_DEFERRED)
            return error;
        long ret = wait_unblocked(fl, MAX_SCHEDULE_TIMEOUT);
        if (ret < 0) {
            locks_delete_block(fl);
            return (int)ret;
        }
    }
}

int vfs_test_lock(struct file *filp, struct file_lock *fl)
{
    if (filp->f_op->lock)
        return filp->f_op->lock(filp, F_GETLK, fl);
    posix_test_lock(filp, fl);
    return 0;
}

int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf)
{
    if (filp->f_op->lock)
        return filp->f_op->lock(filp, (int)cmd, fl);
    return posix_lock_file(filp, fl, conf);
}

int vfs_cancel_lock(struct file *filp, struct file_lock *fl)
{
    if (filp->f_op->lock)
        return filp->f_op->lock(filp, F_CANCELLK, fl);
    return 0;
}

namespace {

// No lock in the range stops the access: a read is stopped by POSIX write
// locks and mandatory flock locks that do not allow reading, a write by
// any POSIX lock and mandatory flock locks that do not allow writing.
int lock_may_access(struct inode *inode, loff_t start, unsigned long len, bool write)
{
    int result = 1;
    spin_lock(&inode->i_lock);
    for (struct file_lock *fl = inode->i_flock; fl; fl = fl->fl_next) {
        if (IS_POSIX(fl)) {
            if (!write && fl->fl_type == F_RDLCK)
                continue;
            if (fl->fl_end < start || fl->fl_start > start + (loff_t)len)
                continue;
        } else if (IS_FLOCK(fl)) {
            if (!(fl->fl_type & LOCK_MAND) || (fl->fl_type & (write ? LOCK_WRITE : LOCK_READ)))
                continue;
        } else {
            continue;
        }
        result = 0;
        break;
    }
    spin_unlock(&inode->i_lock);
    return result;
}

} // namespace

int lock_may_read(struct inode *inode, loff_t start, unsigned long len)
{
    return lock_may_access(inode, start, len, false);
}

int lock_may_write(struct inode *inode, loff_t start, unsigned long len)
{
    return lock_may_access(inode, start, len, true);
}

// ---- the fcntl commands and flock(2)

int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock __user *l)
{
    struct flock flock;
    if (copy_from_user(&flock, l, sizeof(flock)))
        return -EFAULT;
    struct flock64 wide;
    widen(&wide, &flock);
    struct file_lock fl;
    locks_init_lock(&fl);
    int error = getlk_common(filp, cmd, &wide, &fl);
    if (!error) {
        flock.l_type = (short)fl.fl_type;
        if (fl.fl_type != F_UNLCK)
            error = posix_lock_to_flock(&flock, &fl);
    }
    if (!error && copy_to_user(l, &flock, sizeof(flock)))
        error = -EFAULT;
    locks_release_private(&fl);
    return error;
}

int fcntl_getlk64(struct file *filp, unsigned int cmd, struct flock64 __user *l)
{
    struct flock64 flock;
    if (copy_from_user(&flock, l, sizeof(flock)))
        return -EFAULT;
    struct file_lock fl;
    locks_init_lock(&fl);
    int error = getlk_common(filp, cmd, &flock, &fl);
    if (!error) {
        flock.l_type = (short)fl.fl_type;
        if (fl.fl_type != F_UNLCK)
            posix_lock_to_flock64(&flock, &fl);
        if (copy_to_user(l, &flock, sizeof(flock)))
            error = -EFAULT;
    }
    locks_release_private(&fl);
    return error;
}

int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock __user *l)
{
    struct flock flock;
    if (copy_from_user(&flock, l, sizeof(flock)))
        return -EFAULT;
    struct flock64 wide;
    widen(&wide, &flock);
    return setlk_common(fd, filp, cmd, &wide);
}

int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 __user *l)
{
    struct flock64 flock;
    if (copy_from_user(&flock, l, sizeof(flock)))
        return -EFAULT;
    return setlk_common(fd, filp, cmd, &flock);
}

long sys_flock(unsigned int fd, unsigned int cmd)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long error;
    bool can_sleep = !(cmd & LOCK_NB);
    cmd &= ~LOCK_NB;
    unsigned char type;
    struct file_lock *lock;

    error = -EBADF;
    if (cmd != LOCK_UN && !(cmd & LOCK_MAND) && !(f.file->f_mode & (FM_READ | FM_WRITE)))
        goto out_putf;

    error = -EINVAL;
    if (cmd & LOCK_MAND) {
        type = (unsigned char)(cmd & (LOCK_MAND | LOCK_RW));
    } else {
        switch (cmd) {
        case LOCK_SH:
            type = F_RDLCK;
            break;
        case LOCK_EX:
            type = F_WRLCK;
            break;
        case LOCK_UN:
            type = F_UNLCK;
            break;
        default:
            goto out_putf;
        }
    }

    error = -ENOMEM;
    lock = locks_alloc_lock();
    if (!lock)
        goto out_putf;
    lock->fl_file = f.file;
    lock->fl_owner = f.file;
    lock->fl_pid = (unsigned int)current->tgid;
    lock->fl_flags = FL_FLOCK | (can_sleep ? FL_SLEEP : 0);
    lock->fl_type = type;
    lock->fl_start = 0;
    lock->fl_end = OFFSET_MAX;

    error = security_file_lock(f.file, lock->fl_type);
    if (!error) {
        if (f.file->f_op->flock)
            error = f.file->f_op->flock(f.file, can_sleep ? F_SETLKW : F_SETLK, lock);
        else
            error = flock_lock_file_wait(f.file, lock);
    }
    locks_free_lock(lock);
out_putf:
    fdput(f);
    return error;
}

// ---- what closing a file ends

void locks_remove_posix(struct file *filp, fl_owner_t owner)
{
    // Nothing to do for the many closes of files that never had a lock.
    if (!READ_ONCE(file_inode(filp)->i_flock))
        return;
    struct file_lock lock;
    locks_init_lock(&lock);
    lock.fl_type = F_UNLCK;
    lock.fl_flags = FL_POSIX | FL_CLOSE;
    lock.fl_start = 0;
    lock.fl_end = OFFSET_MAX;
    lock.fl_owner = owner;
    lock.fl_pid = (unsigned int)current->tgid;
    lock.fl_file = filp;
    vfs_lock_file(filp, F_SETLK, &lock, nullptr);
    if (lock.fl_ops && lock.fl_ops->fl_release_private)
        lock.fl_ops->fl_release_private(&lock);
}

void locks_remove_file(struct file *filp)
{
    struct inode *inode = file_inode(filp);
    if (!READ_ONCE(inode->i_flock))
        return;

    locks_remove_posix(filp, filp);

    if (filp->f_op->flock) {
        struct file_lock fl;
        locks_init_lock(&fl);
        fl.fl_pid = (unsigned int)current->tgid;
        fl.fl_file = filp;
        fl.fl_owner = filp;
        fl.fl_flags = FL_FLOCK;
        fl.fl_type = F_UNLCK;
        fl.fl_end = OFFSET_MAX;
        filp->f_op->flock(filp, F_SETLKW, &fl);
        if (fl.fl_ops && fl.fl_ops->fl_release_private)
            fl.fl_ops->fl_release_private(&fl);
    }

    spin_lock(&inode->i_lock);
    struct file_lock **before = &inode->i_flock, *fl;
    while ((fl = *before) != nullptr) {
        if (fl->fl_file != filp) {
            before = &fl->fl_next;
            continue;
        }
        if (IS_LEASE(fl)) {
            lease_modify(before, F_UNLCK);
            continue;
        }
        // Only flock locks are expected here: anything else escaped its
        // own removal.
        if (!IS_FLOCK(fl))
            printk(KERN_WARNING "fs/locks: leftover lock: dev=%u:%u ino=%lu type=%hhd flags=0x%x start=%lld end=%lld\n",
                   MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev), inode->i_ino, (signed char)fl->fl_type,
                   fl->fl_flags, (long long)fl->fl_start, (long long)fl->fl_end);
        locks_delete_lock(before);
    }
    spin_unlock(&inode->i_lock);
}

// ---- mandatory locks

int locks_mandatory_locked(struct file *filp)
{
    struct inode *inode = file_inode(filp);
    fl_owner_t owner = current->files;
    struct file_lock *fl;
    spin_lock(&inode->i_lock);
    for (fl = inode->i_flock; fl; fl = fl->fl_next) {
        if (!IS_POSIX(fl))
            continue;
        if (fl->fl_owner != owner && fl->fl_owner != filp)
            break;
    }
    spin_unlock(&inode->i_lock);
    return fl ? -EAGAIN : 0;
}

int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset, size_t count)
{
    struct file_lock fl;
    locks_init_lock(&fl);
    fl.fl_pid = (unsigned int)current->tgid;
    fl.fl_file = filp;
    fl.fl_flags = FL_POSIX | FL_ACCESS;
    bool sleep = filp && !(filp->f_flags & O_NONBLOCK);
    fl.fl_type = read_write == FLOCK_VERIFY_WRITE ? F_WRLCK : F_RDLCK;
    fl.fl_start = offset;
    fl.fl_end = offset + (loff_t)count - 1;

    int error;
    for (;;) {
        // The file's own OFD locks never stand in its way.
        if (filp) {
            fl.fl_owner = filp;
            fl.fl_flags &= ~FL_SLEEP;
            error = __posix_lock_file(inode, &fl, nullptr);
            if (!error)
                break;
        }
        fl.fl_owner = current->files;
        if (sleep)
            fl.fl_flags |= FL_SLEEP;
        error = __posix_lock_file(inode, &fl, nullptr);
        if (error != FILE_LOCK_DEFERRED)
            break;
        long ret = wait_unblocked(&fl, MAX_SCHEDULE_TIMEOUT);
        if (ret >= 0) {
            if (mandatory_lock(inode))
                continue;
            error = 0;
        } else {
            error = (int)ret;
        }
        locks_delete_block(&fl);
        break;
    }
    return error;
}

// ---- leases

int lease_modify(struct file_lock **before, int arg)
{
    struct file_lock *fl = *before;
    int error = assign_type(fl, arg);
    if (error)
        return error;
    lease_clear_pending(fl, arg);
    locks_wake_up_blocks(fl);
    if (arg == F_UNLCK) {
        struct file *filp = fl->fl_file;
        __f_setown(filp, nullptr, PIDTYPE_PID, 1);
        filp->f_owner.signum = 0;
        fasync_helper(0, fl->fl_file, 0, &fl->fl_fasync);
        if (fl->fl_fasync) {
            printk(KERN_ERR "locks_delete_lock: fasync == %p\n", (void *)fl->fl_fasync);
            fl->fl_fasync = nullptr;
        }
        locks_delete_lock(before);
    }
    return 0;
}

int __break_lease(struct inode *inode, unsigned int mode, unsigned int type)
{
    bool want_write = (mode & O_ACCMODE) != O_RDONLY;
    struct file_lock *new_fl = lease_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK);
    if (IS_ERR(new_fl))
        return (int)PTR_ERR(new_fl);
    new_fl->fl_flags = type;

    int error = 0;
    bool i_have_this_lease = false;
    unsigned long break_time;
    struct file_lock *flock, *fl, **before;

    spin_lock(&inode->i_lock);
    time_out_leases(inode);
    flock = inode->i_flock;
    if (!flock || !IS_LEASE(flock))
        goto out;
    if (!any_leases_conflict(inode, new_fl))
        goto out;

    for (fl = flock; fl && IS_LEASE(fl); fl = fl->fl_next) {
        if (leases_conflict(fl, new_fl) && fl->fl_owner == current->files)
            i_have_this_lease = true;
    }

    break_time = 0;
    if (lease_break_time > 0) {
        break_time = jiffies + (unsigned long)lease_break_time * HZ;
        if (break_time == 0)
            break_time++;
    }

    for (before = &inode->i_flock; (fl = *before) != nullptr && IS_LEASE(fl); before = &fl->fl_next) {
        if (!leases_conflict(fl, new_fl))
            continue;
        if (want_write) {
            if (fl->fl_flags & FL_UNLOCK_PENDING)
                continue;
            fl->fl_flags |= FL_UNLOCK_PENDING;
            fl->fl_break_time = break_time;
        } else {
            if (lease_breaking(flock))
                continue;
            fl->fl_flags |= FL_DOWNGRADE_PENDING;
            fl->fl_downgrade_time = break_time;
        }
        fl->fl_lmops->lm_break(fl);
    }

    if (i_have_this_lease || (mode & O_NONBLOCK)) {
        error = -EWOULDBLOCK;
        goto out;
    }

restart:
    break_time = flock->fl_break_time;
    if (break_time != 0)
        break_time -= jiffies;
    if ((long)break_time <= 0)
        break_time = 1;
    locks_insert_block(flock, new_fl);
    spin_unlock(&inode->i_lock);
    {
        long ret = wait_unblocked(new_fl, (long)break_time);
        spin_lock(&inode->i_lock);
        locks_delete_block(new_fl);
        if (ret < 0) {
            error = (int)ret;
            goto out;
        }
        if (ret == 0)
            time_out_leases(inode);
    }
    // Still in the way?  A delegation does not hold up an ordinary breaker.
    for (flock = inode->i_flock; flock && IS_LEASE(flock); flock = flock->fl_next) {
        if (leases_conflict(new_fl, flock))
            goto restart;
    }
    error = 0;
out:
    spin_unlock(&inode->i_lock);
    locks_free_lock(new_fl);
    return error;
}

void lease_get_mtime(struct inode *inode, struct timespec *time)
{
    struct file_lock *flock = READ_ONCE(inode->i_flock);
    if (flock && IS_LEASE(flock) && flock->fl_type == F_WRLCK)
        *time = current_fs_time(inode->i_sb);
    else
        *time = inode->i_mtime;
}

int generic_setlease(struct file *filp, long arg, struct file_lock **flp)
{
    struct inode *inode = file_inode(filp);
    if (!uid_eq(current_fsuid(), inode->i_uid) && !capable(CAP_LEASE))
        return -EACCES;
    if (!S_ISREG(inode->i_mode))
        return -EINVAL;
    int error = security_file_lock(filp, (unsigned int)arg);
    if (error)
        return error;
    time_out_leases(inode);
    BUG_ON(!(*flp)->fl_lmops->lm_break);
    switch (arg) {
    case F_UNLCK:
        return generic_delete_lease(filp, flp);
    case F_RDLCK:
    case F_WRLCK:
        return generic_add_lease(filp, arg, flp);
    default:
        return -EINVAL;
    }
}

int vfs_setlease(struct file *filp, long arg, struct file_lock **lease)
{
    struct inode *inode = file_inode(filp);
    spin_lock(&inode->i_lock);
    int error = __vfs_setlease(filp, arg, lease);
    spin_unlock(&inode->i_lock);
    return error;
}

int fcntl_setlease(unsigned int fd, struct file *filp, long arg)
{
    if (arg == F_UNLCK)
        return do_fcntl_delete_lease(filp);

    struct file_lock *fl = lease_alloc(filp, arg);
    if (IS_ERR(fl))
        return (int)PTR_ERR(fl);
    struct fasync_struct *entry = fasync_alloc();
    if (!entry) {
        locks_free_lock(fl);
        return -ENOMEM;
    }
    struct inode *inode = file_inode(filp);
    struct file_lock *ret = fl;
    spin_lock(&inode->i_lock);
    int error = __vfs_setlease(filp, arg, &ret);
    if (error) {
        spin_unlock(&inode->i_lock);
        locks_free_lock(fl);
        fasync_free(entry);
        return error;
    }
    if (ret != fl)
        locks_free_lock(fl);
    // An existing entry of this file stays; the new one is not needed.
    if (!fasync_insert_entry((int)fd, filp, &ret->fl_fasync, entry))
        entry = nullptr;
    error = __f_setown(filp, task_pid(current), PIDTYPE_PID, 0);
    spin_unlock(&inode->i_lock);
    if (entry)
        fasync_free(entry);
    return error;
}

int fcntl_getlease(struct file *filp)
{
    struct inode *inode = file_inode(filp);
    int type = F_UNLCK;
    spin_lock(&inode->i_lock);
    time_out_leases(inode);
    for (struct file_lock *fl = inode->i_flock; fl && IS_LEASE(fl); fl = fl->fl_next) {
        if (fl->fl_file == filp) {
            type = target_leasetype(fl);
            break;
        }
    }
    spin_unlock(&inode->i_lock);
    return type;
}

} // extern "C"
