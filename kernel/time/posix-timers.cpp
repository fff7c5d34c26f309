// The POSIX clock and timer calls on the registry of clocks by id.  The
// registry is filled once at start-up and only read afterwards, so the
// clock calls take no lock; each clock's own readers are the lock-free
// timekeeping ones.
//
// Ids 2 and 3 (the process and thread CPU-time clocks) are registered by
// the CPU-time clock code, and ids 8 and 9 by the alarm clocks, each in
// its own initcall.
//
// A process's timers are found by (signal_struct, id) in one global hash,
// written under hash_lock and searched under RCU; a timer is freed only
// after a grace period, and a searcher re-checks its owner under the
// timer's own lock, so a timer being deleted is never used.  Lock order:
// it_lock, then the process's siglock (the expiry sends the signal while
// holding it_lock); the signal code lets go of siglock before it calls
// back into the timer on delivery.
//
// Each timer owns one preallocated signal.  A periodic timer is not
// re-armed by its expiry: the delivery of its signal re-arms it and
// reports the periods missed meanwhile as overruns, so a process that does
// not take its signals is neither flooded nor makes the kernel allocate.
// it_requeue_pending ties a queued signal to the arming that queued it:
// bit 0 says a signal waits for delivery, the rest is a generation that
// every timer_settime bumps, so a signal left from an earlier arming
// re-arms nothing.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/hrtimer.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/pid.h>
#include <tovix/posix-timers.h>
#include <tovix/rculist.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/x86/thread_info.h>
#include <uapi/tovix/timex.h>

namespace {

struct k_clock posix_clocks[MAX_CLOCKS];

// Negative ids whose low three bits are 3 name a clock behind a
// character device; the other negative ids a CPU-time clock.
constexpr clockid_t CLOCKFD = 3;
constexpr clockid_t CLOCKFD_MASK = 7;

// The clock of an id, or null when none is registered there.
struct k_clock *clockid_to_kclock(const clockid_t id)
{
    if (id < 0) {
        if ((id & CLOCKFD_MASK) == CLOCKFD)
            return &clock_posix_dynamic;
        else
            return &clock_posix_cpu;
        return nullptr;
    }
    if (id >= MAX_CLOCKS || !posix_clocks[id].clock_getres)
        return nullptr;
    return &posix_clocks[id];
}

int posix_clock_realtime_get(clockid_t, struct timespec *tp)
{
    getnstimeofday(tp);
    return 0;
}

int posix_clock_realtime_set(const clockid_t, const struct timespec *tp) { return do_sys_settimeofday(tp, nullptr); }

int posix_clock_realtime_adj(const clockid_t, struct timex *t) { return do_adjtimex(t); }

int posix_ktime_get_ts(clockid_t, struct timespec *tp)
{
    ktime_get_ts(tp);
    return 0;
}

int posix_get_monotonic_raw(clockid_t, struct timespec *tp)
{
    getrawmonotonic(tp);
    return 0;
}

int posix_get_realtime_coarse(clockid_t, struct timespec *tp)
{
    *tp = current_kernel_time();
    return 0;
}

int posix_get_monotonic_coarse(clockid_t, struct timespec *tp)
{
    *tp = get_monotonic_coarse();
    return 0;
}

// The coarse clocks move once a tick.
int posix_get_coarse_res(const clockid_t, struct timespec *tp)
{
    *tp = ktime_to_timespec(KTIME_LOW_RES);
    return 0;
}

int posix_get_boottime(const clockid_t, struct timespec *tp)
{
    get_monotonic_boottime(tp);
    return 0;
}

int posix_get_tai(clockid_t, struct timespec *tp)
{
    timekeeping_clocktai(tp);
    return 0;
}

int common_nsleep(const clockid_t which_clock, int flags, struct timespec *tsave, struct timespec __user *rmtp)
{
    return (int)hrtimer_nanosleep(tsave, rmtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
                                  which_clock);
}

// ---------------------------------------------------------------- timers

struct kmem_cache *posix_timers_cache;

constexpr unsigned int TIMER_HASH_BITS = 9;
struct hlist_head posix_timers_hashtable[1u << TIMER_HASH_BITS];
DEFINE_SPINLOCK(hash_lock);

// timer_set and timer_del: the callback runs on another CPU; let go of
// it_lock and try again.
constexpr int TIMER_RETRY = 1;
constexpr int REQUEUE_PENDING = 1;

unsigned int hash(const struct signal_struct *sig, int nr)
{
    return ((u32)(unsigned long)sig ^ (u32)nr) * 0x9E370001U >> (32 - TIMER_HASH_BITS);
}

// Under RCU or hash_lock.
struct k_itimer *posix_timers_find(struct hlist_head *head, struct signal_struct *sig, int id)
{
    for (struct hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
        struct k_itimer *timer = hlist_entry(n, struct k_itimer, t_hash);
        if (READ_ONCE(timer->it_signal) == sig && timer->it_id == id)
            return timer;
    }
    return nullptr;
}

// Takes the next free id of the process and hashes the timer under it.
int posix_timer_add(struct k_itimer *timer)
{
    struct signal_struct *sig = current->signal;
    spin_lock(&hash_lock);
    int first = sig->posix_timer_id;
    for (;;) {
        int id = sig->posix_timer_id;
        struct hlist_head *head = &posix_timers_hashtable[hash(sig, id)];
        // Wraps from the largest id to 0.
        sig->posix_timer_id = (int)(((unsigned int)id + 1) & 0x7fffffffU);
        if (!posix_timers_find(head, sig, id)) {
            timer->it_id = id;
            hlist_add_head_rcu(&timer->t_hash, head);
            spin_unlock(&hash_lock);
            return id;
        }
        if (sig->posix_timer_id == first)
            break; // every id is taken
    }
    spin_unlock(&hash_lock);
    return -EAGAIN;
}

void k_itimer_rcu_free(struct rcu_head *head)
{
    struct k_itimer *tmr = container_of(head, struct k_itimer, it.rcu);
    kmem_cache_free(posix_timers_cache, tmr);
}

void release_posix_timer(struct k_itimer *tmr, bool hashed)
{
    if (hashed) {
        unsigned long flags;
        spin_lock_irqsave(&hash_lock, flags);
        hlist_del_rcu(&tmr->t_hash);
        spin_unlock_irqrestore(&hash_lock, flags);
    }
    put_pid(tmr->it_pid);
    sigqueue_free(tmr->sigq);
    call_rcu(&tmr->it.rcu, k_itimer_rcu_free);
}

// The caller's timer with this id, locked; null when it has none.
struct k_itimer *lock_timer(int timer_id, unsigned long *flags)
{
    if (timer_id < 0)
        return nullptr;
    struct signal_struct *sig = current->signal;
    rcu_read_lock();
    struct k_itimer *timr = posix_timers_find(&posix_timers_hashtable[hash(sig, timer_id)], sig, timer_id);
    if (timr) {
        spin_lock_irqsave(&timr->it_lock, *flags);
        if (timr->it_signal == sig) {
            rcu_read_unlock();
            return timr;
        }
        spin_unlock_irqrestore(&timr->it_lock, *flags);
    }
    rcu_read_unlock();
    return nullptr;
}

void unlock_timer(struct k_itimer *timr, unsigned long flags) { spin_unlock_irqrestore(&timr->it_lock, flags); }

bool notify_none(const struct k_itimer *timr) { return (timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE; }

enum hrtimer_restart posix_timer_fn(struct hrtimer *timer)
{
    struct k_itimer *timr = container_of(timer, struct k_itimer, it.real.timer);
    enum hrtimer_restart ret = HRTIMER_NORESTART;
    unsigned long flags;
    spin_lock_irqsave(&timr->it_lock, flags);
    ktime_t interval = timr->it.real.interval;
    int si_private = 0;
    if (interval != 0)
        si_private = ++timr->it_requeue_pending;
    if (posix_timer_event(timr, si_private) && interval != 0) {
        // Ignored: nobody will take a signal to re-arm it, so it re-arms
        // itself, and a fast one no more than once a jiffy.
        ktime_t now = timer->base->get_time();
        if (interval < LOW_RES_NSEC)
            now += LOW_RES_NSEC;
        timr->it_overrun += (int)hrtimer_forward(timer, now, interval);
        ret = HRTIMER_RESTART;
        ++timr->it_requeue_pending;
    }
    unlock_timer(timr, flags);
    return ret;
}

int common_timer_create(struct k_itimer *new_timer)
{
    hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
    return 0;
}

void common_timer_get(struct k_itimer *timr, struct itimerspec *cur_setting)
{
    struct hrtimer *timer = &timr->it.real.timer;
    memset(cur_setting, 0, sizeof(*cur_setting));
    ktime_t iv = timr->it.real.interval;
    bool none = notify_none(timr);
    if (iv)
        cur_setting->it_interval = ktime_to_timespec(iv);
    else if (!hrtimer_active(timer) && !none)
        return;
    ktime_t now = timer->base->get_time();
    // A periodic timer waiting for its delivery (or never signalling)
    // reads from its next period.
    if (iv && ((timr->it_requeue_pending & REQUEUE_PENDING) || none))
        timr->it_overrun += (int)hrtimer_forward(timer, now, iv);
    ktime_t remaining = hrtimer_get_expires(timer) - now;
    if (remaining > 0)
        cur_setting->it_value = ktime_to_timespec(remaining);
    else if (!none)
        cur_setting->it_value.tv_nsec = 1; // due, its signal not sent yet
}

int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
                     struct itimerspec *old_setting)
{
    struct hrtimer *timer = &timr->it.real.timer;
    if (old_setting)
        common_timer_get(timr, old_setting);
    timr->it.real.interval = 0;
    if (hrtimer_try_to_cancel(timer) < 0)
        return TIMER_RETRY;
    timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~REQUEUE_PENDING;
    timr->it_overrun_last = 0;
    if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
        return 0;
    enum hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    hrtimer_init(timer, timr->it_clock, mode);
    timer->function = posix_timer_fn;
    hrtimer_set_expires(timer, timespec_to_ktime(new_setting->it_value));
    timr->it.real.interval = timespec_to_ktime(new_setting->it_interval);
    if (notify_none(timr)) {
        // Never queued: only its expiry is kept, for reading.
        if (mode == HRTIMER_MODE_REL)
            hrtimer_add_expires_ns(timer, (u64)timer->base->get_time());
        return 0;
    }
    hrtimer_start_expires(timer, mode);
    return 0;
}

int common_timer_del(struct k_itimer *timer)
{
    timer->it.real.interval = 0;
    if (hrtimer_try_to_cancel(&timer->it.real.timer) < 0)
        return TIMER_RETRY;
    return 0;
}

// The delivery's re-arm of a periodic hrtimer-clock timer.
void schedule_next_timer(struct k_itimer *timr)
{
    struct hrtimer *timer = &timr->it.real.timer;
    if (timr->it.real.interval == 0)
        return;
    timr->it_overrun += (int)hrtimer_forward(timer, timer->base->get_time(), timr->it.real.interval);
    timr->it_overrun_last = timr->it_overrun;
    timr->it_overrun = -1;
    ++timr->it_requeue_pending;
    hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
}

// The task a sigevent names, with a counted pid; null when it is refused.
struct pid *good_sigevent(const struct sigevent *event)
{
    struct task_struct *rtn = current->group_leader;
    struct pid *pid = nullptr;
    rcu_read_lock();
    if (event->sigev_notify & SIGEV_THREAD_ID) {
        rtn = find_task_by_vpid(event->sigev_notify_thread_id);
        if (!rtn || !same_thread_group(rtn, current) ||
            (event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_SIGNAL)
            rtn = nullptr;
    }
    if (rtn && (event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE &&
        (event->sigev_signo <= 0 || event->sigev_signo > _NSIG))
        rtn = nullptr;
    if (rtn)
        pid = get_pid(task_pid(rtn));
    rcu_read_unlock();
    return pid;
}

int timer_delete_hook(struct k_itimer *timer)
{
    struct k_clock *kc = clockid_to_kclock(timer->it_clock);
    if (WARN_ON_ONCE(!kc || !kc->timer_del))
        return 0; // nothing to stop: deletion goes on
    return kc->timer_del(timer);
}

// Takes a stopped timer, locked, from its process and unlocks it; the
// caller releases it.
void forget_timer(struct k_itimer *timer, unsigned long flags)
{
    spin_lock(&current->sighand->siglock);
    list_del(&timer->list);
    spin_unlock(&current->sighand->siglock);
    // Searchers that found it in the hash now give up.
    WRITE_ONCE(timer->it_signal, nullptr);
    unlock_timer(timer, flags);
}

void set_common_timer_slots(struct k_clock *kc)
{
    kc->timer_create = common_timer_create;
    kc->timer_set = common_timer_set;
    kc->timer_del = common_timer_del;
    kc->timer_get = common_timer_get;
}

int init_posix_timers(void)
{
    posix_timers_cache =
        kmem_cache_create("posix_timers_cache", sizeof(struct k_itimer), 0, SLAB_PANIC_ON_FAILURE, nullptr);

    struct k_clock clock_realtime = {};
    clock_realtime.clock_getres = hrtimer_get_res;
    clock_realtime.clock_get = posix_clock_realtime_get;
    clock_realtime.clock_set = posix_clock_realtime_set;
    clock_realtime.clock_adj = posix_clock_realtime_adj;
    clock_realtime.nsleep = common_nsleep;
    clock_realtime.nsleep_restart = hrtimer_nanosleep_restart;
    set_common_timer_slots(&clock_realtime);

    struct k_clock clock_monotonic = {};
    clock_monotonic.clock_getres = hrtimer_get_res;
    clock_monotonic.clock_get = posix_ktime_get_ts;
    clock_monotonic.nsleep = common_nsleep;
    clock_monotonic.nsleep_restart = hrtimer_nanosleep_restart;
    set_common_timer_slots(&clock_monotonic);

    struct k_clock clock_monotonic_raw = {};
    clock_monotonic_raw.clock_getres = hrtimer_get_res;
    clock_monotonic_raw.clock_get = posix_get_monotonic_raw;

    struct k_clock clock_realtime_coarse = {};
    clock_realtime_coarse.clock_getres = posix_get_coarse_res;
    clock_realtime_coarse.clock_get = posix_get_realtime_coarse;

    struct k_clock clock_monotonic_coarse = {};
    clock_monotonic_coarse.clock_getres = posix_get_coarse_res;
    clock_monotonic_coarse.clock_get = posix_get_monotonic_coarse;

    struct k_clock clock_tai = {};
    clock_tai.clock_getres = hrtimer_get_res;
    clock_tai.clock_get = posix_get_tai;
    clock_tai.nsleep = common_nsleep;
    clock_tai.nsleep_restart = hrtimer_nanosleep_restart;
    set_common_timer_slots(&clock_tai);

    struct k_clock clock_boottime = {};
    clock_boottime.clock_getres = hrtimer_get_res;
    clock_boottime.clock_get = posix_get_boottime;
    clock_boottime.nsleep = common_nsleep;
    clock_boottime.nsleep_restart = hrtimer_nanosleep_restart;
    set_common_timer_slots(&clock_boottime);

    posix_timers_register_clock(CLOCK_REALTIME, &clock_realtime);
    posix_timers_register_clock(CLOCK_MONOTONIC, &clock_monotonic);
    posix_timers_register_clock(CLOCK_MONOTONIC_RAW, &clock_monotonic_raw);
    posix_timers_register_clock(CLOCK_REALTIME_COARSE, &clock_realtime_coarse);
    posix_timers_register_clock(CLOCK_MONOTONIC_COARSE, &clock_monotonic_coarse);
    posix_timers_register_clock(CLOCK_BOOTTIME, &clock_boottime);
    posix_timers_register_clock(CLOCK_TAI, &clock_tai);
    return 0;
}
__initcall(init_posix_timers);

} // namespace

extern "C" {

void posix_timers_register_clock(const clockid_t clock_id, struct k_clock *new_clock)
{
    if ((unsigned)clock_id >= (unsigned)MAX_CLOCKS) {
        printk(KERN_WARNING "POSIX clock register failed for clock_id %d\n", clock_id);
        return;
    }
    if (!new_clock->clock_get) {
        printk(KERN_WARNING "POSIX clock id %d lacks clock_get()\n", clock_id);
        return;
    }
    if (!new_clock->clock_getres) {
        printk(KERN_WARNING "POSIX clock id %d lacks clock_getres()\n", clock_id);
        return;
    }
    posix_clocks[clock_id] = *new_clock;
}

long sys_clock_settime(clockid_t which_clock, const struct timespec __user *tp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc || !kc->clock_set)
        return -EINVAL;
    struct timespec new_tp;
    if (copy_from_user(&new_tp, tp, sizeof(*tp)))
        return -EFAULT;
    return kc->clock_set(which_clock, &new_tp);
}

long sys_clock_gettime(clockid_t which_clock, struct timespec __user *tp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    struct timespec kernel_tp;
    int error = kc->clock_get(which_clock, &kernel_tp);
    if (!error && copy_to_user(tp, &kernel_tp, sizeof(kernel_tp)))
        error = -EFAULT;
    return error;
}

long sys_clock_adjtime(clockid_t which_clock, struct timex __user *utx)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->clock_adj)
        return -EOPNOTSUPP;
    struct timex ktx;
    if (copy_from_user(&ktx, utx, sizeof(ktx)))
        return -EFAULT;
    int err = kc->clock_adj(which_clock, &ktx);
    if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
        return -EFAULT;
    return err;
}

long sys_clock_getres(clockid_t which_clock, struct timespec __user *tp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    struct timespec rtn_tp;
    int error = kc->clock_getres(which_clock, &rtn_tp);
    if (!error && tp && copy_to_user(tp, &rtn_tp, sizeof(rtn_tp)))
        error = -EFAULT;
    return error;
}

long sys_clock_nanosleep(clockid_t which_clock, int flags, const struct timespec __user *rqtp,
                         struct timespec __user *rmtp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    struct timespec t;
    if (copy_from_user(&t, rqtp, sizeof(t)))
        return -EFAULT;
    if (!timespec_valid(&t))
        return -EINVAL;
    return kc->nsleep(which_clock, flags, &t, rmtp);
}

long clock_nanosleep_restart(struct restart_block *restart_block)
{
    clockid_t which_clock = restart_block->nanosleep.clockid;
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (WARN_ON_ONCE(!kc || !kc->nsleep_restart))
        return -EINVAL;
    return kc->nsleep_restart(restart_block);
}

int posix_timer_event(struct k_itimer *timr, int si_private)
{
    // Written under it_lock while the record is not queued: bit 0 of the
    // generation is clear then, so no delivery reads it meanwhile.
    timr->sigq->info.si_sys_private = si_private;
    int shared = !(timr->it_sigev_notify & SIGEV_THREAD_ID);
    int ret = -1;
    rcu_read_lock();
    struct task_struct *task = pid_task(timr->it_pid, PIDTYPE_PID);
    if (task)
        ret = send_sigqueue(timr->sigq, task, shared);
    rcu_read_unlock();
    // Not queued because it is ignored: the caller re-arms on its own.
    return ret > 0;
}

void do_schedule_next_timer(struct siginfo *info)
{
    unsigned long flags;
    struct k_itimer *timr = lock_timer(info->si_tid, &flags);
    if (!timr)
        return;
    // Only the signal of the current arming re-arms the timer.
    if (timr->it_requeue_pending == info->si_sys_private) {
        if (timr->it_clock < 0)
            posix_cpu_timer_schedule(timr);
        else
            schedule_next_timer(timr);
        info->si_overrun += timr->it_overrun_last;
    }
    unlock_timer(timr, flags);
}

void exit_itimers(struct signal_struct *sig)
{
    while (!list_empty(&sig->posix_timers)) {
        struct k_itimer *tmr = list_first_entry(&sig->posix_timers, struct k_itimer, list);
        unsigned long flags;
        for (;;) {
            spin_lock_irqsave(&tmr->it_lock, flags);
            if (timer_delete_hook(tmr) != TIMER_RETRY)
                break;
            unlock_timer(tmr, flags);
            arch_cpu_relax();
        }
        forget_timer(tmr, flags);
        release_posix_timer(tmr, true);
    }
}

long sys_timer_create(clockid_t which_clock, struct sigevent __user *timer_event_spec,
                      int __user *created_timer_id)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->timer_create)
        return -EOPNOTSUPP;

    auto *new_timer = static_cast<struct k_itimer *>(kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL_CTX));
    if (!new_timer)
        return -EAGAIN;
    spin_lock_init(&new_timer->it_lock);
    new_timer->sigq = sigqueue_alloc();
    if (!new_timer->sigq) {
        kmem_cache_free(posix_timers_cache, new_timer);
        return -EAGAIN;
    }
    memset(&new_timer->sigq->info, 0, sizeof(new_timer->sigq->info));

    int new_timer_id = posix_timer_add(new_timer);
    if (new_timer_id < 0) {
        sigqueue_free(new_timer->sigq);
        kmem_cache_free(posix_timers_cache, new_timer);
        return new_timer_id;
    }
    new_timer->it_clock = which_clock;
    new_timer->it_overrun = -1;

    int error = 0;
    struct sigevent event;
    if (timer_event_spec) {
        if (copy_from_user(&event, timer_event_spec, sizeof(event))) {
            error = -EFAULT;
            goto out;
        }
        new_timer->it_pid = good_sigevent(&event);
        if (!new_timer->it_pid) {
            error = -EINVAL;
            goto out;
        }
    } else {
        memset(&event, 0, sizeof(event));
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGALRM;
        event.sigev_value.sival_int = new_timer_id;
        new_timer->it_pid = get_pid(task_tgid(current));
    }
    new_timer->it_sigev_notify = event.sigev_notify;
    new_timer->sigq->info.si_signo = event.sigev_signo;
    new_timer->sigq->info.si_value = event.sigev_value;
    new_timer->sigq->info.si_tid = new_timer_id;
    new_timer->sigq->info.si_code = SI_TIMER_KERNEL;

    if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
        error = -EFAULT;
        goto out;
    }
    error = kc->timer_create(new_timer);
    if (error)
        goto out;

    spin_lock_irq(&current->sighand->siglock);
    // Searchers find it from here on: everything above is seen first.
    rcu_assign_pointer(new_timer->it_signal, current->signal);
    list_add(&new_timer->list, &current->signal->posix_timers);
    spin_unlock_irq(&current->sighand->siglock);
    return 0;

out:
    release_posix_timer(new_timer, true);
    return error;
}

long sys_timer_gettime(int timer_id, struct itimerspec __user *setting)
{
    unsigned long flags;
    struct k_itimer *timr = lock_timer(timer_id, &flags);
    if (!timr)
        return -EINVAL;
    struct itimerspec cur_setting;
    long ret = 0;
    struct k_clock *kc = clockid_to_kclock(timr->it_clock);
    if (WARN_ON_ONCE(!kc || !kc->timer_get))
        ret = -EINVAL;
    else
        kc->timer_get(timr, &cur_setting);
    unlock_timer(timr, flags);
    if (!ret && copy_to_user(setting, &cur_setting, sizeof(cur_setting)))
        return -EFAULT;
    return ret;
}

long sys_timer_getoverrun(int timer_id)
{
    unsigned long flags;
    struct k_itimer *timr = lock_timer(timer_id, &flags);
    if (!timr)
        return -EINVAL;
    int overrun = timr->it_overrun_last;
    unlock_timer(timr, flags);
    return overrun;
}

long sys_timer_settime(int timer_id, int flags, const struct itimerspec __user *new_setting,
                       struct itimerspec __user *old_setting)
{
    if (!new_setting)
        return -EINVAL;
    struct itimerspec new_spec, old_spec;
    if (copy_from_user(&new_spec, new_setting, sizeof(new_spec)))
        return -EFAULT;
    if (!timespec_valid(&new_spec.it_interval) || !timespec_valid(&new_spec.it_value))
        return -EINVAL;
    struct itimerspec *rtn = old_setting ? &old_spec : nullptr;
    int error;
    for (;;) {
        unsigned long flag;
        struct k_itimer *timr = lock_timer(timer_id, &flag);
        if (!timr)
            return -EINVAL;
        struct k_clock *kc = clockid_to_kclock(timr->it_clock);
        if (WARN_ON_ONCE(!kc || !kc->timer_set))
            error = -EINVAL;
        else
            error = kc->timer_set(timr, flags, &new_spec, rtn);
        unlock_timer(timr, flag);
        if (error != TIMER_RETRY)
            break;
        // The old setting was read on the first pass.
        rtn = nullptr;
        arch_cpu_relax();
    }
    if (old_setting && !error && copy_to_user(old_setting, &old_spec, sizeof(old_spec)))
        error = -EFAULT;
    return error;
}

long sys_timer_delete(int timer_id)
{
    unsigned long flags;
    struct k_itimer *timer;
    for (;;) {
        timer = lock_timer(timer_id, &flags);
        if (!timer)
            return -EINVAL;
        if (timer_delete_hook(timer) != TIMER_RETRY)
            break;
        unlock_timer(timer, flags);
        arch_cpu_relax();
    }
    forget_timer(timer, flags);
    release_posix_timer(timer, true);
    return 0;
}

} // extern "C"
