// Signal descriptors: "[signalfd]" files from which a task takes its own
// pending signals of a chosen set as 128-byte records, instead of through
// handlers.
//
// A descriptor holds only the set: the signals are always those of the
// task that reads, so a descriptor inherited across fork reads the child's
// signals in the child.  Readers and pollers sleep on the reader's
// signal-handler table's descriptor queue, which the signal code wakes
// whenever it queues a signal; the reader's siglock guards the pending
// lists and the descriptor's set.
#include <tovix/signalfd.h>

#include <tovix/anon_inodes.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/poll.h>
#include <tovix/proc_fs.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/seq_file.h>
#include <tovix/siginfo_user.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/signalfd.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The wake-up key that tells pollers the queue itself is going away.
constexpr unsigned long POLL_FREEING = 0x4000;

struct signalfd_ctx {
    sigset_t sigmask; // the signals NOT taken (never SIGKILL or SIGSTOP)
};

int signalfd_release(struct inode *, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

// Whether the reader has a signal pending that the descriptor accepts.
bool accepted_pending(const struct signalfd_ctx *ctx)
{
    for (unsigned int i = 0; i < _NSIG_WORDS; i++) {
        unsigned int want = ~ctx->sigmask.sig[i];
        if ((current->pending.signal.sig[i] | current->signal->shared_pending.signal.sig[i]) & want)
            return true;
    }
    return false;
}

unsigned int signalfd_poll(struct file *file, poll_table *wait)
{
    auto *ctx = static_cast<struct signalfd_ctx *>(file->private_data);
    poll_wait(file, &current->sighand->signalfd_wqh, wait);
    spin_lock_irq(&current->sighand->siglock);
    unsigned int events = accepted_pending(ctx) ? POLLIN : 0;
    spin_unlock_irq(&current->sighand->siglock);
    return events;
}

u64 sext(long v) { return (u64)(s64)v; }

// One record: zero-filled, then the fields the code's class carries.
// 0 or -EFAULT.
int signalfd_copyinfo(struct signalfd_siginfo __user *uinfo, const siginfo_t *kinfo)
{
    struct signalfd_siginfo r = {};
    r.ssi_signo = (unsigned int)kinfo->si_signo;
    r.ssi_errno = kinfo->si_errno;
    r.ssi_code = (short)kinfo->si_code;
    int cls = kinfo->si_code < 0 ? -1 : (kinfo->si_code & (int)0xffff0000);
    switch (cls) {
    case SICLASS_KILL:
        r.ssi_pid = (unsigned int)kinfo->si_pid;
        r.ssi_uid = kinfo->si_uid;
        break;
    case SICLASS_TIMER:
        r.ssi_tid = (unsigned int)kinfo->si_tid;
        r.ssi_overrun = (unsigned int)kinfo->si_overrun;
        r.ssi_ptr = sext((long)kinfo->si_ptr);
        r.ssi_int = kinfo->si_int;
        break;
    case SICLASS_POLL:
        r.ssi_band = (unsigned int)kinfo->si_band;
        r.ssi_fd = kinfo->si_fd;
        break;
    case SICLASS_FAULT: {
        r.ssi_addr = sext((long)kinfo->si_addr);
        int code = kinfo->si_code & 0xffff;
        if (code == BUS_MCEERR_AR || code == BUS_MCEERR_AR + 1)
            r.ssi_addr_lsb = (unsigned short)kinfo->si_addr_lsb;
        break;
    }
    case SICLASS_CHLD:
        r.ssi_pid = (unsigned int)kinfo->si_pid;
        r.ssi_uid = kinfo->si_uid;
        r.ssi_status = kinfo->si_status;
        r.ssi_utime = sext(kinfo->si_utime);
        r.ssi_stime = sext(kinfo->si_stime);
        break;
    default: // queued by a user (negative codes), real-time, message queues
        r.ssi_pid = (unsigned int)kinfo->si_pid;
        r.ssi_uid = kinfo->si_uid;
        r.ssi_ptr = sext((long)kinfo->si_ptr);
        r.ssi_int = kinfo->si_int;
        break;
    }
    return copy_to_user(uinfo, &r, sizeof(r)) ? -EFAULT : 0;
}

// The next accepted signal of the reader: its number, -EAGAIN, or
// -ERESTARTSYS when a signal for delivery comes while it sleeps.
long signalfd_dequeue(struct signalfd_ctx *ctx, siginfo_t *info, bool nonblock)
{
    struct sighand_struct *sighand = current->sighand;
    spin_lock_irq(&sighand->siglock);
    long ret = dequeue_signal(current, &ctx->sigmask, info);
    if (ret != 0 || nonblock) {
        spin_unlock_irq(&sighand->siglock);
        return ret != 0 ? ret : -EAGAIN;
    }

    wait_queue_t wait = {};
    wait.private_ = current;
    wait.func = default_wake_function;
    add_wait_queue(&sighand->signalfd_wqh, &wait);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        ret = dequeue_signal(current, &ctx->sigmask, info);
        if (ret != 0)
            break;
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        spin_unlock_irq(&sighand->siglock);
        schedule();
        spin_lock_irq(&sighand->siglock);
    }
    spin_unlock_irq(&sighand->siglock);
    remove_wait_queue(&sighand->signalfd_wqh, &wait);
    __set_current_state(TASK_RUNNING);
    return ret;
}

ssize_t signalfd_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
    auto *ctx = static_cast<struct signalfd_ctx *>(file->private_data);
    auto *siginfo = reinterpret_cast<struct signalfd_siginfo __user *>(buf);
    count /= sizeof(struct signalfd_siginfo);
    if (!count)
        return -EINVAL;
    bool nonblock = file->f_flags & O_NONBLOCK;
    ssize_t total = 0;
    long ret = 0;
    do {
        siginfo_t info;
        ret = signalfd_dequeue(ctx, &info, nonblock);
        if (ret <= 0)
            break;
        ret = signalfd_copyinfo(siginfo, &info);
        if (ret < 0)
            break;
        siginfo++;
        total += sizeof(struct signalfd_siginfo);
        nonblock = true;
    } while (--count);
    return total ? total : ret;
}

int signalfd_show_fdinfo(struct seq_file *m, struct file *file)
{
    auto *ctx = static_cast<struct signalfd_ctx *>(file->private_data);
    sigset_t accepted = ctx->sigmask;
    signotset(&accepted);
    render_sigset_t(m, "sigmask:\t", &accepted);
    return 0;
}

constinit const struct file_operations signalfd_fops = {
    .llseek = noop_llseek,
    .read = signalfd_read,
    .poll = signalfd_poll,
    .release = signalfd_release,
    .show_fdinfo = signalfd_show_fdinfo,
};

} // namespace

extern "C" {

void signalfd_cleanup(struct sighand_struct *sighand)
{
    wait_queue_head_t *wqh = &sighand->signalfd_wqh;
    if (likely(!waitqueue_active(wqh)))
        return;
    __wake_up(wqh, TASK_NORMAL, 0, reinterpret_cast<void *>(POLLHUP | POLL_FREEING));
}

long sys_signalfd4(int ufd, const sigset_t __user *user_mask, size_t sizemask, int flags)
{
    if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
        return -EINVAL;
    sigset_t mask;
    if (sizemask != sizeof(sigset_t) || copy_from_user(&mask, user_mask, sizeof(mask)))
        return -EINVAL;
    sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    signotset(&mask);

    if (ufd == -1) {
        auto *ctx = static_cast<struct signalfd_ctx *>(kmalloc(sizeof(struct signalfd_ctx), GFP_KERNEL_CTX));
        if (!ctx)
            return -ENOMEM;
        ctx->sigmask = mask;
        int fd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
        if (fd < 0)
            kfree(ctx);
        return fd;
    }

    struct fd f = fdget((unsigned int)ufd);
    if (!f.file)
        return -EBADF;
    if (f.file->f_op != &signalfd_fops) {
        fdput(f);
        return -EINVAL;
    }
    auto *ctx = static_cast<struct signalfd_ctx *>(f.file->private_data);
    spin_lock_irq(&current->sighand->siglock);
    ctx->sigmask = mask;
    spin_unlock_irq(&current->sighand->siglock);
    // Sleeping readers re-check against the new set.
    wake_up(&current->sighand->signalfd_wqh);
    fdput(f);
    return ufd;
}

long sys_signalfd(int ufd, const sigset_t __user *user_mask, size_t sizemask)
{
    return sys_signalfd4(ufd, user_mask, sizemask, 0);
}

} // extern "C"
