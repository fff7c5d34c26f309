// The per-process interval timers of getitimer, setitimer and alarm.
//
// ITIMER_REAL is a relative monotonic hrtimer in the process's
// signal_struct, changed under siglock.  Its callback runs without siglock
// (sending the signal takes it), so a setter that finds the callback
// running lets go of the lock and tries again.  A periodic timer is not
// restarted by its callback: the dequeue of SIGALRM re-arms it, so a
// process that does not take its signals is not flooded by them.
//
// The CPU-time timers (ITIMER_VIRTUAL, ITIMER_PROF) count the process's
// CPU time in jiffies; the per-tick CPU-timer check fires them under
// siglock.  A value that is no whole number of jiffies is rounded up, and
// the excess is kept as `error` so that a period's rounding is taken back
// one jiffy at a time.
#include <tovix/errno.h>
#include <tovix/hrtimer.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/posix-timers.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/uaccess.h>
#include <tovix/x86/thread_info.h>
#include <uapi/tovix/itimer.h>

namespace {

// What an armed timer has left; a due timer whose callback has not run
// yet still reads as armed (1 us), so that "0" always means disarmed.
struct timeval itimer_get_remtime(const struct hrtimer *timer)
{
    ktime_t rem = 0;
    if (hrtimer_active(timer)) {
        rem = hrtimer_get_remaining(timer);
        if (rem <= 0)
            rem = NSEC_PER_USEC;
    }
    return ktime_to_timeval(rem);
}

bool itimer_timeval_valid(const struct timeval *tv)
{
    return tv->tv_sec >= 0 && (unsigned long)tv->tv_usec < (unsigned long)USEC_PER_SEC;
}

// Index into signal_struct.it and CPU clock kind alike.
constexpr unsigned int CPUCLOCK_PROF = 0;
constexpr unsigned int CPUCLOCK_VIRT = 1;

s64 timeval_to_ns(const struct timeval *tv) { return (s64)tv->tv_sec * NSEC_PER_SEC + (s64)tv->tv_usec * NSEC_PER_USEC; }

// How much a jiffy-rounded value exceeds the asked-for one, in ns.
u32 cputime_sub_ns(unsigned long ct, s64 real_ns)
{
    s64 ret = (s64)ct * (NSEC_PER_SEC / HZ) - real_ns;
    return ret > 0 ? (u32)ret : 0;
}

void get_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, struct itimerval *value)
{
    struct cpu_itimer *it = &tsk->signal->it[clock_id];
    spin_lock_irq(&tsk->sighand->siglock);
    unsigned long cval = it->expires;
    unsigned long cinterval = it->incr;
    if (cval) {
        struct task_cputime cputime;
        thread_group_cputimer(tsk, &cputime);
        unsigned long t = clock_id == CPUCLOCK_PROF ? cputime.utime + cputime.stime : cputime.utime;
        // Overdue but not yet fired: still armed.
        cval = cval < t ? 1 : cval - t;
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    jiffies_to_timeval(cval, &value->it_value);
    jiffies_to_timeval(cinterval, &value->it_interval);
}

void set_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, const struct itimerval *value,
                    struct itimerval *ovalue)
{
    struct cpu_itimer *it = &tsk->signal->it[clock_id];
    unsigned long long nval = timeval_to_jiffies(&value->it_value);
    unsigned long ninterval = timeval_to_jiffies(&value->it_interval);
    u32 error = cputime_sub_ns((unsigned long)nval, timeval_to_ns(&value->it_value));
    u32 incr_error = cputime_sub_ns(ninterval, timeval_to_ns(&value->it_interval));

    spin_lock_irq(&tsk->sighand->siglock);
    unsigned long long cval = it->expires;
    unsigned long cinterval = it->incr;
    if (cval || nval) {
        // The tick in progress is partly used already: it does not count.
        if (nval > 0)
            nval += 1;
        set_process_cpu_timer(tsk, clock_id, &nval, &cval);
    }
    it->expires = (unsigned long)nval;
    it->incr = ninterval;
    it->error = error;
    it->incr_error = incr_error;
    spin_unlock_irq(&tsk->sighand->siglock);

    if (ovalue) {
        jiffies_to_timeval((unsigned long)cval, &ovalue->it_value);
        jiffies_to_timeval(cinterval, &ovalue->it_interval);
    }
}

} // namespace

extern "C" {

enum hrtimer_restart it_real_fn(struct hrtimer *timer)
{
    struct signal_struct *sig = container_of(timer, struct signal_struct, real_timer);
    kill_pid_info(SIGALRM, SIGINFO_KERNEL, sig->leader_pid);
    return HRTIMER_NORESTART;
}

int do_getitimer(int which, struct itimerval *value)
{
    struct task_struct *tsk = current;
    switch (which) {
    case ITIMER_REAL:
        spin_lock_irq(&tsk->sighand->siglock);
        value->it_value = itimer_get_remtime(&tsk->signal->real_timer);
        value->it_interval = ktime_to_timeval(tsk->signal->it_real_incr);
        spin_unlock_irq(&tsk->sighand->siglock);
        return 0;
    case ITIMER_VIRTUAL:
        get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
        return 0;
    case ITIMER_PROF:
        get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
        return 0;
    default:
        return -EINVAL;
    }
}

int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue)
{
    if (!itimer_timeval_valid(&value->it_value) || !itimer_timeval_valid(&value->it_interval))
        return -EINVAL;

    struct task_struct *tsk = current;
    switch (which) {
    case ITIMER_REAL: {
        struct hrtimer *timer = &tsk->signal->real_timer;
        for (;;) {
            spin_lock_irq(&tsk->sighand->siglock);
            if (ovalue) {
                ovalue->it_value = itimer_get_remtime(timer);
                ovalue->it_interval = ktime_to_timeval(tsk->signal->it_real_incr);
            }
            if (hrtimer_try_to_cancel(timer) >= 0)
                break;
            // The callback runs on another CPU and wants siglock to send.
            spin_unlock_irq(&tsk->sighand->siglock);
            arch_cpu_relax();
        }
        ktime_t expires = timeval_to_ktime(value->it_value);
        if (expires) {
            tsk->signal->it_real_incr = timeval_to_ktime(value->it_interval);
            hrtimer_start(timer, expires, HRTIMER_MODE_REL);
        } else {
            tsk->signal->it_real_incr = 0;
        }
        spin_unlock_irq(&tsk->sighand->siglock);
        return 0;
    }
    case ITIMER_VIRTUAL:
        set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
        return 0;
    case ITIMER_PROF:
        set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
        return 0;
    default:
        return -EINVAL;
    }
}

unsigned int alarm_setitimer(unsigned int seconds)
{
    struct itimerval it_new = {}, it_old = {};
    if (seconds > 0x7fffffffu)
        seconds = 0x7fffffffu;
    it_new.it_value.tv_sec = (long)seconds;
    do_setitimer(ITIMER_REAL, &it_new, &it_old);
    // An alarm still pending never reads as 0; else to the nearest second.
    if ((!it_old.it_value.tv_sec && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000)
        it_old.it_value.tv_sec++;
    return (unsigned int)it_old.it_value.tv_sec;
}

long sys_getitimer(int which, struct itimerval __user *value)
{
    if (!value)
        return -EFAULT;
    struct itimerval get;
    int error = do_getitimer(which, &get);
    if (!error && copy_to_user(value, &get, sizeof(get)))
        error = -EFAULT;
    return error;
}

long sys_setitimer(int which, struct itimerval __user *value, struct itimerval __user *ovalue)
{
    struct itimerval set, get;
    if (value) {
        if (copy_from_user(&set, value, sizeof(set)))
            return -EFAULT;
    } else {
        // Old programs disarm with a null value; still accepted.
        static bool warned;
        if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
            pr_warn("%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
                    current->comm);
        memset(&set, 0, sizeof(set));
    }
    int error = do_setitimer(which, &set, ovalue ? &get : nullptr);
    if (error || !ovalue)
        return error;
    if (copy_to_user(ovalue, &get, sizeof(get)))
        return -EFAULT;
    return 0;
}

long sys_alarm(unsigned int seconds) { return alarm_setitimer(seconds); }

} // extern "C"

namespace {

// The first group's timer: every later group gets its own at fork.
int __init itimer_init(void)
{
    hrtimer_init(&init_signals.real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    init_signals.real_timer.function = it_real_fn;
    return 0;
}
early_initcall(itimer_init);

} // namespace
