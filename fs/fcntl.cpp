// File control: descriptor and status flags, the owner that receives
// SIGIO and SIGURG, and the routing of lock, lease, notification, pipe-size
// and seal commands to their owners.  Also the asynchronous-notification
// lists drivers keep (fasync_helper, kill_fasync) and the delivery of
// SIGIO or a queued signal to a file's owner.
//
// kill_fasync may run in interrupt context: lists are walked under RCU and
// each entry's state is read under its own lock with interrupts disabled;
// entries are freed only after a grace period.  List changes take f_lock,
// then fasync_lock, always in that order.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/dnotify.h>
#include <tovix/file_lock.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/pid.h>
#include <tovix/pipe_fs_i.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/shmem_fs.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/fcntl.h>

namespace {

// The status flags F_SETFL may change.  The notification flag is not
// among them: only the file's fasync operation sets or clears it.
constexpr unsigned int SETFL_MASK = O_APPEND | O_NONBLOCK | O_NDELAY | O_DIRECT | O_NOATIME;

// Reasons of the poll class (the si_code of a notification) and the band
// each reports.
constexpr int SI_POLL_CLASS = 2 << 16;
constexpr int POLL_IN = SI_POLL_CLASS | 1;
constexpr int NSIGPOLL = 6;
constexpr long band_table[NSIGPOLL] = {
    0x41,  // input: POLLIN | POLLRDNORM
    0x304, // output: POLLOUT | POLLWRNORM | POLLWRBAND
    0x441, // message: the input bits and POLLMSG
    0x8,   // error: POLLERR
    0x82,  // priority: POLLPRI | POLLRDBAND
    0x18,  // hang-up: POLLHUP | POLLERR
};

DEFINE_SPINLOCK(fasync_lock);
struct kmem_cache *fasync_cache;

int setfl(int fd, struct file *filp, unsigned long arg)
{
    struct inode *inode = file_inode(filp);
    int error = 0;

    if (((arg ^ filp->f_flags) & O_APPEND) && IS_APPEND(inode))
        return -EPERM;
    // Only the owner may stop access-time updates.
    if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME))
        if (!inode_owner_or_capable(inode))
            return -EPERM;
    if (arg & O_DIRECT) {
        if (!filp->f_mapping || !filp->f_mapping->a_ops || !filp->f_mapping->a_ops->direct_IO)
            return -EINVAL;
    }
    if (filp->f_op->check_flags)
        error = filp->f_op->check_flags((int)arg);
    if (error)
        return error;
    if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op->fasync) {
        error = filp->f_op->fasync(fd, filp, (arg & FASYNC) != 0);
        if (error < 0)
            return error;
    }
    spin_lock(&filp->f_lock);
    filp->f_flags = ((unsigned int)arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
    spin_unlock(&filp->f_lock);
    return 0;
}

void f_modown(struct file *filp, struct pid *pid, int type, int force)
{
    write_lock_irq(&filp->f_owner.lock);
    if (force || !filp->f_owner.pid) {
        put_pid(filp->f_owner.pid);
        filp->f_owner.pid = get_pid(pid);
        filp->f_owner.pid_type = type;
        if (pid) {
            const struct cred *cred = current_cred();
            filp->f_owner.uid = cred->uid;
            filp->f_owner.euid = cred->euid;
        }
    }
    write_unlock_irq(&filp->f_owner.lock);
}

int f_setown_ex(struct file *filp, unsigned long arg)
{
    struct f_owner_ex __user *owner_p = (struct f_owner_ex __user *)arg;
    struct f_owner_ex owner;
    int type;

    if (copy_from_user(&owner, owner_p, sizeof(owner)))
        return -EFAULT;
    switch (owner.type) {
    case F_OWNER_TID:
        type = PIDTYPE_MAX;
        break;
    case F_OWNER_PID:
        type = PIDTYPE_PID;
        break;
    case F_OWNER_PGRP:
        type = PIDTYPE_PGID;
        break;
    default:
        return -EINVAL;
    }
    rcu_read_lock();
    struct pid *pid = find_vpid(owner.pid);
    int ret;
    if (owner.pid && !pid)
        ret = -ESRCH;
    else
        ret = __f_setown(filp, pid, type, 1);
    rcu_read_unlock();
    return ret;
}

int f_getown_ex(struct file *filp, unsigned long arg)
{
    struct f_owner_ex __user *owner_p = (struct f_owner_ex __user *)arg;
    struct f_owner_ex owner = {};
    int ret = 0;

    read_lock(&filp->f_owner.lock);
    owner.pid = pid_vnr(filp->f_owner.pid);
    switch (filp->f_owner.pid_type) {
    case PIDTYPE_MAX:
        owner.type = F_OWNER_TID;
        break;
    case PIDTYPE_PID:
        owner.type = F_OWNER_PID;
        break;
    case PIDTYPE_PGID:
        owner.type = F_OWNER_PGRP;
        break;
    default:
        WARN_ON(1);
        ret = -EINVAL;
        break;
    }
    read_unlock(&filp->f_owner.lock);
    if (!ret && copy_to_user(owner_p, &owner, sizeof(owner)))
        ret = -EFAULT;
    return ret;
}

int f_getowner_uids(struct file *filp, unsigned long arg)
{
    struct user_namespace *user_ns = current_user_ns();
    uid_t __user *dst = (uid_t __user *)arg;
    uid_t src[2];

    read_lock(&filp->f_owner.lock);
    src[0] = from_kuid(user_ns, filp->f_owner.uid);
    src[1] = from_kuid(user_ns, filp->f_owner.euid);
    read_unlock(&filp->f_owner.lock);

    int err = put_user(src[0], &dst[0]);
    err |= put_user(src[1], &dst[1]);
    return err;
}

// The commands a path-only file answers: it has no I/O state to change.
bool check_fcntl_cmd(unsigned int cmd)
{
    switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
    case F_GETFD:
    case F_SETFD:
    case F_GETFL:
        return true;
    }
    return false;
}

long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
    long err = -EINVAL;

    switch (cmd) {
    case F_DUPFD:
        err = f_dupfd((unsigned int)arg, filp, 0);
        break;
    case F_DUPFD_CLOEXEC:
        err = f_dupfd((unsigned int)arg, filp, O_CLOEXEC);
        break;
    case F_GETFD:
        err = get_close_on_exec((unsigned int)fd) ? FD_CLOEXEC : 0;
        break;
    case F_SETFD:
        err = 0;
        set_close_on_exec((unsigned int)fd, arg & FD_CLOEXEC);
        break;
    case F_GETFL:
        err = filp->f_flags;
        break;
    case F_SETFL:
        err = setfl(fd, filp, arg);
        break;
    case F_GETLK:
        err = fcntl_getlk(filp, cmd, (struct flock __user *)arg);
        break;
    case F_SETLK:
    case F_SETLKW:
        err = fcntl_setlk((unsigned int)fd, filp, cmd, (struct flock __user *)arg);
        break;
    case F_GETOWN:
        err = f_getown(filp);
        break;
    case F_SETOWN:
        err = f_setown(filp, arg, 1);
        break;
    case F_GETOWN_EX:
        err = f_getown_ex(filp, arg);
        break;
    case F_SETOWN_EX:
        err = f_setown_ex(filp, arg);
        break;
    case F_GETOWNER_UIDS:
        err = f_getowner_uids(filp, arg);
        break;
    case F_GETSIG:
        err = filp->f_owner.signum;
        break;
    case F_SETSIG:
        if (!valid_signal(arg))
            break;
        err = 0;
        filp->f_owner.signum = (int)arg;
        break;
    case F_GETLEASE:
        err = fcntl_getlease(filp);
        break;
    case F_SETLEASE:
        err = fcntl_setlease((unsigned int)fd, filp, (long)arg);
        break;
    case F_NOTIFY:
        err = fcntl_dirnotify(fd, filp, arg);
        break;
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
        err = pipe_fcntl(filp, cmd, arg);
        break;
    case F_ADD_SEALS:
    case F_GET_SEALS:
        err = shmem_fcntl(filp, cmd, arg);
        break;
    default:
        break;
    }
    return err;
}

long fcntl_common(unsigned int fd, unsigned int cmd, unsigned long arg, bool wide)
{
    struct fd f = fdget_raw(fd);
    if (!f.file)
        return -EBADF;
    long err = -EBADF;
    if (unlikely(f.file->f_mode & FM_PATH) && !check_fcntl_cmd(cmd))
        goto out;
    err = security_file_fcntl(f.file, cmd, arg);
    if (err)
        goto out;
    switch (cmd) {
    case F_GETLK64:
    case F_OFD_GETLK:
        // The plain call has only the 32-bit lock record.
        err = wide ? fcntl_getlk64(f.file, cmd, (struct flock64 __user *)arg) : -EINVAL;
        break;
    case F_SETLK64:
    case F_SETLKW64:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
        err = wide ? fcntl_setlk64(fd, f.file, cmd, (struct flock64 __user *)arg) : -EINVAL;
        break;
    default:
        err = do_fcntl((int)fd, cmd, arg, f.file);
        break;
    }
out:
    fdput(f);
    return err;
}

bool sigio_perm(struct task_struct *p, struct fown_struct *fown, int sig)
{
    rcu_read_lock();
    const struct cred *cred = __task_cred(p);
    bool ret = (uid_eq(fown->euid, GLOBAL_ROOT_UID) || uid_eq(fown->euid, cred->suid) ||
                uid_eq(fown->euid, cred->uid) || uid_eq(fown->uid, cred->suid) || uid_eq(fown->uid, cred->uid)) &&
               !security_file_send_sigiotask(p, fown, sig);
    rcu_read_unlock();
    return ret;
}

void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd, int reason, bool group)
{
    // Read once: a concurrent F_SETSIG must not mix two signals.
    int signum = READ_ONCE(fown->signum);

    if (!sigio_perm(p, fown, signum))
        return;
    if (signum) {
        struct siginfo si = {};
        si.si_signo = signum;
        si.si_errno = 0;
        si.si_code = reason;
        unsigned int idx = (unsigned int)(reason - POLL_IN);
        si.si_band = idx >= NSIGPOLL ? ~0L : band_table[idx];
        si.si_fd = fd;
        if (!do_send_sig_info(signum, &si, p, group))
            return;
        // Queueing failed: the plain signal still tells the owner.
    }
    do_send_sig_info(SIGIO, SIGINFO_KERNEL, p, group);
}

void send_sigurg_to_task(struct task_struct *p, struct fown_struct *fown, bool group)
{
    if (sigio_perm(p, fown, SIGURG))
        do_send_sig_info(SIGURG, SIGINFO_KERNEL, p, group);
}

// Visits every task the owner names: one thread for the thread type, else
// each member of the process or process group.  Owner lock and task-list
// lock held for reading.
template <typename Fn> void for_each_owner_task(struct pid *pid, int type, Fn fn)
{
    bool group = true;
    if (type == PIDTYPE_MAX) {
        group = false;
        type = PIDTYPE_PID;
    }
    struct task_struct *p;
    if (type == PIDTYPE_PID) {
        hlist_for_each_entry(p, &pid->tasks[PIDTYPE_PID], pids[PIDTYPE_PID].node) fn(p, group);
    } else {
        hlist_for_each_entry(p, &pid->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) fn(p, group);
    }
}

void fasync_free_rcu(struct rcu_head *head)
{
    kmem_cache_free(fasync_cache, container_of(head, struct fasync_struct, fa_rcu));
}

int fasync_add_entry(int fd, struct file *filp, struct fasync_struct **fapp)
{
    struct fasync_struct *new_entry = fasync_alloc();
    if (!new_entry)
        return -ENOMEM;
    if (fasync_insert_entry(fd, filp, fapp, new_entry)) {
        fasync_free(new_entry);
        return 0;
    }
    return 1;
}

void kill_fasync_rcu(struct fasync_struct *fa, int sig, int band)
{
    while (fa) {
        if (fa->magic != FASYNC_MAGIC) {
            printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
            return;
        }
        unsigned long flags;
        spin_lock_irqsave(&fa->fa_lock, flags);
        if (fa->fa_file) {
            struct fown_struct *fown = &fa->fa_file->f_owner;
            // SIGURG goes only to owners that asked for a signal.
            if (!(sig == SIGURG && fown->signum == 0))
                send_sigio(fown, fa->fa_fd, band);
        }
        spin_unlock_irqrestore(&fa->fa_lock, flags);
        fa = rcu_dereference(fa->fa_next);
    }
}

int __init fcntl_init()
{
    fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0, SLAB_PANIC_ON_FAILURE,
                                     nullptr);
    return 0;
}
core_initcall(fcntl_init);

} // namespace

extern "C" {

int __f_setown(struct file *filp, struct pid *pid, int type, int force)
{
    int err = security_file_set_fowner(filp);
    if (err)
        return err;
    f_modown(filp, pid, type, force);
    return 0;
}

int f_setown(struct file *filp, unsigned long arg, int force)
{
    int type = PIDTYPE_PID;
    int who = (int)arg;
    if (who < 0) {
        type = PIDTYPE_PGID;
        who = -who;
    }
    rcu_read_lock();
    struct pid *pid = find_vpid(who);
    int result = __f_setown(filp, pid, type, force);
    rcu_read_unlock();
    return result;
}

void f_delown(struct file *filp) { f_modown(filp, nullptr, PIDTYPE_PID, 1); }

pid_t f_getown(struct file *filp)
{
    read_lock(&filp->f_owner.lock);
    pid_t pid = pid_vnr(filp->f_owner.pid);
    if (filp->f_owner.pid_type == PIDTYPE_PGID)
        pid = -pid;
    read_unlock(&filp->f_owner.lock);
    return pid;
}

long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg) { return fcntl_common(fd, cmd, arg, false); }

long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg) { return fcntl_common(fd, cmd, arg, true); }

void send_sigio(struct fown_struct *fown, int fd, int band)
{
    read_lock(&fown->lock);
    struct pid *pid = fown->pid;
    if (pid) {
        read_lock(&tasklist_lock);
        for_each_owner_task(pid, fown->pid_type,
                            [&](struct task_struct *p, bool group) { send_sigio_to_task(p, fown, fd, band, group); });
        read_unlock(&tasklist_lock);
    }
    read_unlock(&fown->lock);
}

int send_sigurg(struct fown_struct *fown)
{
    int ret = 0;
    read_lock(&fown->lock);
    struct pid *pid = fown->pid;
    if (pid) {
        ret = 1;
        read_lock(&tasklist_lock);
        for_each_owner_task(pid, fown->pid_type,
                            [&](struct task_struct *p, bool group) { send_sigurg_to_task(p, fown, group); });
        read_unlock(&tasklist_lock);
    }
    read_unlock(&fown->lock);
    return ret;
}

struct fasync_struct *fasync_alloc(void)
{
    return (struct fasync_struct *)kmem_cache_alloc(fasync_cache, GFP_KERNEL_CTX);
}

void fasync_free(struct fasync_struct *entry) { kmem_cache_free(fasync_cache, entry); }

int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp)
{
    struct fasync_struct *fa, **fp;
    int result = 0;

    spin_lock(&filp->f_lock);
    spin_lock(&fasync_lock);
    for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        spin_lock_irq(&fa->fa_lock);
        fa->fa_file = nullptr;
        spin_unlock_irq(&fa->fa_lock);
        *fp = fa->fa_next;
        call_rcu(&fa->fa_rcu, fasync_free_rcu);
        filp->f_flags &= ~FASYNC;
        result = 1;
        break;
    }
    spin_unlock(&fasync_lock);
    spin_unlock(&filp->f_lock);
    return result;
}

struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
                                          struct fasync_struct *new_entry)
{
    struct fasync_struct *fa, **fp;

    spin_lock(&filp->f_lock);
    spin_lock(&fasync_lock);
    for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        spin_lock_irq(&fa->fa_lock);
        fa->fa_fd = fd;
        spin_unlock_irq(&fa->fa_lock);
        goto out;
    }
    spin_lock_init(&new_entry->fa_lock);
    new_entry->magic = FASYNC_MAGIC;
    new_entry->fa_file = filp;
    new_entry->fa_fd = fd;
    new_entry->fa_next = *fapp;
    rcu_assign_pointer(*fapp, new_entry);
    filp->f_flags |= FASYNC;
out:
    spin_unlock(&fasync_lock);
    spin_unlock(&filp->f_lock);
    return fa;
}

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
    if (!on)
        return fasync_remove_entry(filp, fapp);
    return fasync_add_entry(fd, filp, fapp);
}

void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
    // Lockless test first: most lists are empty.
    if (*fp) {
        rcu_read_lock();
        kill_fasync_rcu(rcu_dereference(*fp), sig, band);
        rcu_read_unlock();
    }
}

} // extern "C"
