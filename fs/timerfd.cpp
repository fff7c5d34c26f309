// Timer descriptors: "[timerfd]" files whose one-shot or periodic timer
// counts its expirations, read as a 64-bit number.
//
// The timer's callback only counts and wakes; a periodic timer is re-armed
// by the reader (or gettime), which also counts the periods missed
// meanwhile, so a very short period cannot flood the machine with
// callbacks.  The wait queue's spinlock (interrupts off) guards the
// context; the callback takes it with interrupts saved.
//
// A wall-clock timer set for an absolute time may ask to be cancelled when
// the wall clock is set: such contexts sit on an RCU list that a clock set
// walks, so they are freed only after a grace period.
#include <tovix/alarmtimer.h>
#include <tovix/anon_inodes.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/hrtimer.h>
#include <tovix/ktime.h>
#include <tovix/list.h>
#include <tovix/poll.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/timerfd.h>
#include <tovix/uaccess.h>
#include <tovix/wait_locked.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/timerfd.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr clockid_t CLOCK_REALTIME_ALARM = 8;
constexpr clockid_t CLOCK_BOOTTIME_ALARM = 9;
constexpr int TFD_SHARED_FCNTL_FLAGS = TFD_CLOEXEC | TFD_NONBLOCK;
constexpr int TFD_CREATE_FLAGS = TFD_SHARED_FCNTL_FLAGS;
constexpr int TFD_SETTIME_FLAGS = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
// moffs once a clock set has cancelled the context.
constexpr ktime_t MOFFS_CANCELED = KTIME_MAX;

struct timerfd_ctx {
    union {
        struct hrtimer tmr;  // clocks 0, 1, 7
        struct alarm alarm;  // clocks 8, 9
    } t;
    ktime_t tintv; // the period; 0 for one shot
    ktime_t moffs; // wall-to-monotonic offset when armed, or MOFFS_CANCELED
    wait_queue_head_t wqh;
    u64 ticks;   // expirations not yet read
    int expired; // fired and not re-armed since
    int clockid;
    struct rcu_head rcu;
    struct list_head clist; // on cancel_list while might_cancel
    bool might_cancel;
};

LIST_HEAD(cancel_list);
DEFINE_SPINLOCK(cancel_lock);

void *poll_key(unsigned long events) { return reinterpret_cast<void *>(events); }

bool isalarm(const struct timerfd_ctx *ctx)
{
    return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

void timerfd_triggered(struct timerfd_ctx *ctx)
{
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    ctx->expired = 1;
    ctx->ticks++;
    __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLIN));
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

enum hrtimer_restart timerfd_tmrproc(struct hrtimer *htmr)
{
    timerfd_triggered(container_of(htmr, struct timerfd_ctx, t.tmr));
    return HRTIMER_NORESTART;
}

enum alarmtimer_restart timerfd_alarmproc(struct alarm *alarm, ktime_t)
{
    timerfd_triggered(container_of(alarm, struct timerfd_ctx, t.alarm));
    return ALARMTIMER_NORESTART;
}

// 1 removed, 0 was not armed, -1 its callback runs.
int timerfd_try_to_cancel(struct timerfd_ctx *ctx)
{
    return isalarm(ctx) ? alarm_try_to_cancel(&ctx->t.alarm) : hrtimer_try_to_cancel(&ctx->t.tmr);
}

// A cancelled context reports it once: the next read or settime records
// the new offset and answers -ECANCELED.  Context lock held.
bool timerfd_canceled(struct timerfd_ctx *ctx)
{
    if (!ctx->might_cancel || ctx->moffs != MOFFS_CANCELED)
        return false;
    ctx->moffs = ktime_get_monotonic_offset();
    return true;
}

void timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
    if (!ctx->might_cancel)
        return;
    spin_lock(&cancel_lock);
    if (ctx->might_cancel) {
        ctx->might_cancel = false;
        list_del_rcu(&ctx->clist);
    }
    spin_unlock(&cancel_lock);
}

void timerfd_setup_cancel(struct timerfd_ctx *ctx, int flags)
{
    bool wanted = (ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
                  (flags & TFD_TIMER_ABSTIME) && (flags & TFD_TIMER_CANCEL_ON_SET);
    if (!wanted) {
        timerfd_remove_cancel(ctx);
        return;
    }
    spin_lock(&cancel_lock);
    if (!ctx->might_cancel) {
        ctx->might_cancel = true;
        list_add_rcu(&ctx->clist, &cancel_list);
    }
    spin_unlock(&cancel_lock);
}

ktime_t timerfd_get_remaining(struct timerfd_ctx *ctx)
{
    ktime_t remaining =
        isalarm(ctx) ? alarm_expires_remaining(&ctx->t.alarm) : hrtimer_get_remaining(&ctx->t.tmr);
    return remaining < 0 ? 0 : remaining;
}

// Moves an expired periodic timer's expiry past now by whole periods:
// how many.  Unlike hrtimer_forward this never stretches the period to
// the clock's resolution, so a period shorter than a tick still counts
// every period that ended (the expiry itself comes at the next tick).
u64 timerfd_forward(struct timerfd_ctx *ctx)
{
    if (isalarm(ctx))
        return alarm_forward_now(&ctx->t.alarm, ctx->tintv);
    ktime_t now = ctx->t.tmr.base->get_time();
    ktime_t delta = now - hrtimer_get_expires(&ctx->t.tmr);
    if (delta < 0)
        return 0;
    u64 orun = ktime_divns(delta, ctx->tintv) + 1;
    hrtimer_add_expires_ns(&ctx->t.tmr, orun * (u64)ctx->tintv);
    return orun;
}

// Forwards an expired periodic timer and restarts it: the number of
// periods forwarded.  Context lock held.
u64 timerfd_rearm(struct timerfd_ctx *ctx)
{
    u64 overruns = timerfd_forward(ctx);
    if (isalarm(ctx))
        alarm_restart(&ctx->t.alarm);
    else
        hrtimer_start_expires(&ctx->t.tmr, HRTIMER_MODE_ABS);
    return overruns;
}

// Context lock held, timer stopped.
int timerfd_setup(struct timerfd_ctx *ctx, int flags, const struct itimerspec *ktmr)
{
    enum hrtimer_mode mode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    ktime_t texp = timespec_to_ktime(ktmr->it_value);
    ctx->expired = 0;
    ctx->ticks = 0;
    ctx->tintv = timespec_to_ktime(ktmr->it_interval);
    if (isalarm(ctx)) {
        alarm_init(&ctx->t.alarm, ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
                   timerfd_alarmproc);
        ctx->t.alarm.node.expires = 0; // disarmed reads as zero
    } else {
        hrtimer_init(&ctx->t.tmr, ctx->clockid, mode);
        hrtimer_set_expires(&ctx->t.tmr, texp);
        ctx->t.tmr.function = timerfd_tmrproc;
    }
    if (texp != 0) {
        if (!isalarm(ctx))
            hrtimer_start(&ctx->t.tmr, texp, mode);
        else if (flags & TFD_TIMER_ABSTIME)
            alarm_start(&ctx->t.alarm, texp);
        else
            alarm_start_relative(&ctx->t.alarm, texp);
        // Armed all the same: the caller learns that the clock moved.
        if (timerfd_canceled(ctx))
            return -ECANCELED;
    }
    return 0;
}

int timerfd_release(struct inode *, struct file *file)
{
    auto *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
    timerfd_remove_cancel(ctx);
    if (isalarm(ctx))
        alarm_cancel(&ctx->t.alarm);
    else
        hrtimer_cancel(&ctx->t.tmr);
    kfree_rcu(ctx, rcu);
    return 0;
}

unsigned int timerfd_poll(struct file *file, poll_table *wait)
{
    auto *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
    poll_wait(file, &ctx->wqh, wait);
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    unsigned int events = ctx->ticks ? POLLIN : 0;
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    return events;
}

ssize_t timerfd_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
    if (count < sizeof(u64))
        return -EINVAL;
    auto *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
    u64 ticks = 0;
    spin_lock_irq(&ctx->wqh.lock);
    ssize_t res;
    if (file->f_flags & O_NONBLOCK)
        res = -EAGAIN;
    else
        res = wait_event_interruptible_locked_irq(&ctx->wqh, [ctx] { return ctx->ticks != 0; });

    if (timerfd_canceled(ctx)) {
        ctx->ticks = 0;
        ctx->expired = 0;
        res = -ECANCELED;
    }
    if (ctx->ticks) {
        ticks = ctx->ticks;
        if (ctx->expired && ctx->tintv) {
            // The expiry that was counted is one of the periods forwarded.
            ticks += timerfd_rearm(ctx) - 1;
        }
        ctx->expired = 0;
        ctx->ticks = 0;
    }
    spin_unlock_irq(&ctx->wqh.lock);
    if (ticks)
        res = copy_to_user(buf, &ticks, sizeof(ticks)) ? -EFAULT : (ssize_t)sizeof(ticks);
    return res;
}

constinit const struct file_operations timerfd_fops = {
    .llseek = noop_llseek,
    .read = timerfd_read,
    .poll = timerfd_poll,
    .release = timerfd_release,
};

// The timer context of descriptor ufd with the file held in *f: -EBADF or
// -EINVAL (not a timer descriptor).
int timerfd_fget(int ufd, struct fd *f)
{
    *f = fdget((unsigned int)ufd);
    if (!f->file)
        return -EBADF;
    if (f->file->f_op != &timerfd_fops) {
        fdput(*f);
        return -EINVAL;
    }
    return 0;
}

bool itimerspec_valid(const struct itimerspec *t)
{
    return timespec_valid(&t->it_value) && timespec_valid(&t->it_interval);
}

} // namespace

extern "C" {

void timerfd_clock_was_set(void)
{
    ktime_t moffs = ktime_get_monotonic_offset();
    struct timerfd_ctx *ctx;
    rcu_read_lock();
    list_for_each_entry_rcu(ctx, &cancel_list, clist)
    {
        if (!ctx->might_cancel)
            continue;
        unsigned long flags;
        spin_lock_irqsave(&ctx->wqh.lock, flags);
        if (ctx->moffs != moffs) {
            ctx->moffs = MOFFS_CANCELED;
            ctx->ticks++;
            __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLIN));
        }
        spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    }
    rcu_read_unlock();
}

long sys_timerfd_create(int clockid, int flags)
{
    if (flags & ~TFD_CREATE_FLAGS)
        return -EINVAL;
    if (clockid != CLOCK_REALTIME && clockid != CLOCK_MONOTONIC && clockid != CLOCK_BOOTTIME &&
        clockid != CLOCK_REALTIME_ALARM && clockid != CLOCK_BOOTTIME_ALARM)
        return -EINVAL;

    auto *ctx = static_cast<struct timerfd_ctx *>(kzalloc(sizeof(struct timerfd_ctx), GFP_KERNEL_CTX));
    if (!ctx)
        return -ENOMEM;
    init_waitqueue_head(&ctx->wqh);
    ctx->clockid = clockid;
    if (isalarm(ctx))
        alarm_init(&ctx->t.alarm, clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
                   timerfd_alarmproc);
    else
        hrtimer_init(&ctx->t.tmr, clockid, HRTIMER_MODE_ABS);
    ctx->moffs = ktime_get_monotonic_offset();
    int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, O_RDWR | (flags & TFD_SHARED_FCNTL_FLAGS));
    if (ufd < 0)
        kfree(ctx);
    return ufd;
}

long sys_timerfd_settime(int ufd, int flags, const struct itimerspec __user *utmr, struct itimerspec __user *otmr)
{
    struct itimerspec ktmr;
    if (copy_from_user(&ktmr, utmr, sizeof(ktmr)))
        return -EFAULT;
    if ((flags & ~TFD_SETTIME_FLAGS) || !itimerspec_valid(&ktmr))
        return -EINVAL;
    struct fd f;
    int ret = timerfd_fget(ufd, &f);
    if (ret)
        return ret;
    auto *ctx = static_cast<struct timerfd_ctx *>(f.file->private_data);

    timerfd_setup_cancel(ctx, flags);
    // Stop the timer; a callback running on another CPU needs this lock,
    // so let go of it until the callback is done.
    for (;;) {
        spin_lock_irq(&ctx->wqh.lock);
        if (timerfd_try_to_cancel(ctx) >= 0)
            break;
        spin_unlock_irq(&ctx->wqh.lock);
        arch_cpu_relax();
    }
    // Report the remaining time to the next period, not the stale expiry.
    if (ctx->expired && ctx->tintv)
        timerfd_forward(ctx);
    struct itimerspec kotmr;
    kotmr.it_value = ktime_to_timespec(timerfd_get_remaining(ctx));
    kotmr.it_interval = ktime_to_timespec(ctx->tintv);
    ret = timerfd_setup(ctx, flags, &ktmr);
    spin_unlock_irq(&ctx->wqh.lock);
    fdput(f);
    if (!ret && otmr && copy_to_user(otmr, &kotmr, sizeof(kotmr)))
        return -EFAULT;
    return ret;
}

long sys_timerfd_gettime(int ufd, struct itimerspec __user *otmr)
{
    struct fd f;
    int ret = timerfd_fget(ufd, &f);
    if (ret)
        return ret;
    auto *ctx = static_cast<struct timerfd_ctx *>(f.file->private_data);
    struct itimerspec kotmr;
    spin_lock_irq(&ctx->wqh.lock);
    if (ctx->expired && ctx->tintv) {
        ctx->expired = 0;
        ctx->ticks += timerfd_rearm(ctx) - 1;
    }
    kotmr.it_value = ktime_to_timespec(timerfd_get_remaining(ctx));
    kotmr.it_interval = ktime_to_timespec(ctx->tintv);
    spin_unlock_irq(&ctx->wqh.lock);
    fdput(f);
    return copy_to_user(otmr, &kotmr, sizeof(kotmr)) ? -EFAULT : 0;
}

} // extern "C"
