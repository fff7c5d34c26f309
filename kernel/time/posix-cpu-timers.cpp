// Clocks that count the CPU time of a thread or of a whole process, the
// POSIX timers and sleeps on them, and the per-tick check that fires those
// timers, the process interval timers ITIMER_PROF and ITIMER_VIRTUAL and
// the CPU-time limits.
//
// A clock id is negative: bits 0-1 the kind (profiling = user + system
// jiffies, virtual = user jiffies, scheduler = run time in ns), bit 2 set
// for a thread clock, the bits above the bitwise NOT of the pid (0: the
// caller).  Kind 3 is never a CPU clock.
//
// Armed timers wait on lists per task (thread clocks) or per process,
// one per kind, sorted by expiry; `cputime_expires` caches each list's
// head so that the tick returns after a few compares.  Lists, caches and
// the interval timers are guarded by the owning task's siglock; the
// process totals by their own raw lock.  The tick collects due timers
// under siglock and fires them after dropping it, each under its
// `it_lock`; `firing` tells a concurrent set or delete that the timer is
// on such a private list (delete retries, a reset marks it -1 so the
// collected expiry is not delivered).
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/kernel_stat.h>
#include <tovix/math64.h>
#include <tovix/pid.h>
#include <tovix/posix-timers.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/sys.h>
#include <tovix/time.h>
#include <tovix/uaccess.h>
#include <tovix/x86/thread_info.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/timerfd.h>

namespace {

constexpr int CPUCLOCK_PROF = 0;
constexpr int CPUCLOCK_VIRT = 1;
constexpr int CPUCLOCK_SCHED = 2;
constexpr int CPUCLOCK_MAX = 3;
constexpr clockid_t CPUCLOCK_CLOCK_MASK = 3;
constexpr clockid_t CPUCLOCK_PERTHREAD_MASK = 4;

// What timer_set and timer_del answer while the tick is firing the timer.
constexpr int TIMER_RETRY = 1;
// Bit 0 of it_requeue_pending: a signal is queued and waits for re-arming.
constexpr int REQUEUE_PENDING = 1;
// At most this many timers minus one fire per list and tick.
constexpr int MAXFIRE = 20;

constexpr u32 onecputick = NSEC_PER_SEC / HZ;
static_assert(onecputick < NSEC_PER_SEC, "one jiffy must be shorter than a second");

inline int cpuclock_pid(clockid_t clock) { return ~(clock >> 3); }
inline bool cpuclock_perthread(clockid_t clock) { return clock & CPUCLOCK_PERTHREAD_MASK; }
inline int cpuclock_which(clockid_t clock) { return clock & CPUCLOCK_CLOCK_MASK; }
constexpr clockid_t make_process_cpuclock(int pid, int clock) { return (clockid_t)(((unsigned)~pid << 3) | (unsigned)clock); }
constexpr clockid_t make_thread_cpuclock(int tid, int clock)
{
    return make_process_cpuclock(tid, clock) | CPUCLOCK_PERTHREAD_MASK;
}
constexpr clockid_t PROCESS_CLOCK = make_process_cpuclock(0, CPUCLOCK_SCHED);
constexpr clockid_t THREAD_CLOCK = make_thread_cpuclock(0, CPUCLOCK_SCHED);
static_assert(PROCESS_CLOCK == -6 && THREAD_CLOCK == -2);

bool is_process_leader(struct task_struct *p) { return thread_group_leader(p); }

int check_clock(const clockid_t which_clock)
{
    int pid = cpuclock_pid(which_clock);
    if (cpuclock_which(which_clock) >= CPUCLOCK_MAX)
        return -EINVAL;
    if (pid == 0)
        return 0;
    int error = 0;
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    if (!p || !(cpuclock_perthread(which_clock) ? same_thread_group(p, current) : is_process_leader(p)))
        error = -EINVAL;
    rcu_read_unlock();
    return error;
}

u64 timespec_to_sample(const clockid_t which_clock, const struct timespec *tp)
{
    if (cpuclock_which(which_clock) == CPUCLOCK_SCHED)
        return (u64)tp->tv_sec * NSEC_PER_SEC + (u64)tp->tv_nsec;
    return timespec_to_jiffies(tp);
}

void sample_to_timespec(const clockid_t which_clock, u64 expires, struct timespec *tp)
{
    if (cpuclock_which(which_clock) == CPUCLOCK_SCHED) {
        u32 rem = do_div(expires, (u32)NSEC_PER_SEC);
        tp->tv_sec = (long)expires;
        tp->tv_nsec = (long)rem;
    } else {
        jiffies_to_timespec((unsigned long)expires, tp);
    }
}

// An expiry cache slot is due for a new value when empty or later.
inline bool expires_gt(u64 cached, u64 new_exp) { return cached == 0 || cached > new_exp; }

void bump_cpu_timer(struct k_itimer *timer, u64 now)
{
    u64 incr = timer->it.cpu.incr;
    if (incr == 0 || now < timer->it.cpu.expires)
        return;
    u64 delta = now + incr - timer->it.cpu.expires;
    // Whole intervals past now, counted in doublings: no 64-bit division.
    int i;
    for (i = 0; incr < delta - incr; i++)
        incr = incr << 1;
    for (; i >= 0; incr >>= 1, i--) {
        if (delta < incr)
            continue;
        timer->it.cpu.expires += incr;
        timer->it_overrun += 1 << i;
        delta -= incr;
    }
}

// A clock's kind picks its sample from the user, system and run times.
int sample_of_kind(const clockid_t which_clock, u64 utime, u64 stime, u64 runtime, u64 *sample)
{
    switch (cpuclock_which(which_clock)) {
    case CPUCLOCK_PROF:
        *sample = utime + stime;
        return 0;
    case CPUCLOCK_VIRT:
        *sample = utime;
        return 0;
    case CPUCLOCK_SCHED:
        *sample = runtime;
        return 0;
    default:
        return -EINVAL;
    }
}

int cpu_clock_sample(const clockid_t which_clock, struct task_struct *p, u64 *sample)
{
    // The run time is read only for the kind that uses it: it takes the
    // run-queue lock.
    if (cpuclock_which(which_clock) == CPUCLOCK_SCHED)
        return sample_of_kind(which_clock, 0, 0, task_sched_runtime(p), sample);
    return sample_of_kind(which_clock, p->utime, p->stime, 0, sample);
}

// The whole process's times for a clock read (siglock held).
int cpu_clock_sample_group(const clockid_t which_clock, struct task_struct *p, u64 *sample)
{
    struct task_cputime cputime;
    thread_group_cputime(p, &cputime);
    return sample_of_kind(which_clock, cputime.utime, cputime.stime, cputime.sum_exec_runtime, sample);
}

// The process's run time as the scheduler has charged it so far.  The
// totals start from this, not from the clock's reading: the slices still
// running are charged to them when they end, and counting them now too
// would run the timers early.
u64 group_accounted_runtime(struct task_struct *tsk)
{
    struct signal_struct *sig = tsk->signal;
    u64 sum = sig->sum_sched_runtime;
    struct task_struct *t;
    rcu_read_lock();
    if (task_pid(tsk)) {
        for_each_thread(sig, t) {
            // A slice charged between the two reads only makes this less.
            u64 runtime = task_sched_runtime(t), pending = task_delta_exec(t);
            sum += runtime > pending ? runtime - pending : 0;
        }
    }
    rcu_read_unlock();
    return sum;
}

// The process totals timers run on, started if need be (siglock held).
void cpu_timer_sample_group(const clockid_t which_clock, struct task_struct *p, u64 *sample)
{
    struct task_cputime cputime;
    thread_group_cputimer(p, &cputime);
    switch (cpuclock_which(which_clock)) {
    case CPUCLOCK_PROF:
        *sample = (u64)cputime.utime + cputime.stime;
        break;
    case CPUCLOCK_VIRT:
        *sample = cputime.utime;
        break;
    default: {
        // The totals lag the clock by the slices still running on other
        // CPUs.  Times are set and read against the clock itself, so that
        // a sleep ends no earlier than the clock its caller reads says;
        // the totals, never ahead of it, then fire at or after expiry.
        struct task_cputime clock;
        thread_group_cputime(p, &clock);
        u64 totals = cputime.sum_exec_runtime + task_delta_exec(p);
        *sample = clock.sum_exec_runtime > totals ? clock.sum_exec_runtime : totals;
        break;
    }
    }
}

int posix_cpu_clock_getres(const clockid_t which_clock, struct timespec *tp)
{
    int error = check_clock(which_clock);
    if (!error) {
        tp->tv_sec = 0;
        tp->tv_nsec = (long)((NSEC_PER_SEC + HZ - 1) / HZ);
        if (cpuclock_which(which_clock) == CPUCLOCK_SCHED)
            tp->tv_nsec = 1;
    }
    return error;
}

int posix_cpu_clock_set(const clockid_t which_clock, const struct timespec *)
{
    int error = check_clock(which_clock);
    return error ? error : -EPERM;
}

int posix_cpu_clock_get_task(struct task_struct *tsk, const clockid_t which_clock, struct timespec *tp)
{
    int err = -EINVAL;
    u64 rtn;
    if (cpuclock_perthread(which_clock)) {
        if (same_thread_group(tsk, current))
            err = cpu_clock_sample(which_clock, tsk, &rtn);
    } else {
        unsigned long flags;
        if (!lock_task_sighand(tsk, &flags))
            return -EINVAL;
        if (tsk == current || is_process_leader(tsk))
            err = cpu_clock_sample_group(which_clock, tsk, &rtn);
        unlock_task_sighand(tsk, &flags);
    }
    if (!err)
        sample_to_timespec(which_clock, rtn, tp);
    return err;
}

int posix_cpu_clock_get(const clockid_t which_clock, struct timespec *tp)
{
    int pid = cpuclock_pid(which_clock);
    if (pid == 0)
        return posix_cpu_clock_get_task(current, which_clock, tp);
    int err = -EINVAL;
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    if (p)
        err = posix_cpu_clock_get_task(p, which_clock, tp);
    rcu_read_unlock();
    return err;
}

int posix_cpu_timer_create(struct k_itimer *new_timer)
{
    const clockid_t clock = new_timer->it_clock;
    if (cpuclock_which(clock) >= CPUCLOCK_MAX)
        return -EINVAL;
    INIT_LIST_HEAD(&new_timer->it.cpu.entry);

    int pid = cpuclock_pid(clock);
    struct task_struct *p = nullptr;
    rcu_read_lock();
    if (cpuclock_perthread(clock)) {
        if (pid == 0) {
            p = current;
        } else {
            p = find_task_by_vpid(pid);
            if (p && !same_thread_group(p, current))
                p = nullptr;
        }
    } else {
        if (pid == 0) {
            p = current->group_leader;
        } else {
            p = find_task_by_vpid(pid);
            if (p && !is_process_leader(p))
                p = nullptr;
        }
    }
    new_timer->it.cpu.task = p;
    if (p)
        get_task_struct(p);
    rcu_read_unlock();
    return p ? 0 : -EINVAL;
}

// Every timer leaves its list and reads as detached; none is freed here.
void cleanup_timers(struct list_head *head)
{
    for (int i = 0; i < CPUCLOCK_MAX; i++) {
        struct cpu_timer_list *t, *next;
        list_for_each_entry_safe(t, next, &head[i], entry)
            list_del_init(&t->entry);
    }
}

// Queues an armed timer on its list (siglock of its task held).
void arm_timer(struct k_itimer *timer)
{
    struct task_struct *p = timer->it.cpu.task;
    struct cpu_timer_list *const nt = &timer->it.cpu;
    struct list_head *head;
    struct task_cputime *cputime_expires;
    if (cpuclock_perthread(timer->it_clock)) {
        head = p->cpu_timers;
        cputime_expires = &p->cputime_expires;
    } else {
        head = p->signal->cpu_timers;
        cputime_expires = &p->signal->cputime_expires;
    }
    head += cpuclock_which(timer->it_clock);

    struct list_head *listpos = head;
    struct cpu_timer_list *next;
    list_for_each_entry(next, head, entry) {
        if (nt->expires < next->expires)
            break;
        listpos = &next->entry;
    }
    list_add(&nt->entry, listpos);
    if (listpos != head)
        return;

    // The new first expiry of its kind: the tick must look no later.
    u64 exp = nt->expires;
    switch (cpuclock_which(timer->it_clock)) {
    case CPUCLOCK_PROF:
        if (expires_gt(cputime_expires->stime, exp))
            cputime_expires->stime = (unsigned long)exp;
        break;
    case CPUCLOCK_VIRT:
        if (expires_gt(cputime_expires->utime, exp))
            cputime_expires->utime = (unsigned long)exp;
        break;
    case CPUCLOCK_SCHED:
        if (expires_gt(cputime_expires->sum_exec_runtime, exp))
            cputime_expires->sum_exec_runtime = exp;
        break;
    }
}

// The timer is due (its it_lock held).
void cpu_timer_fire(struct k_itimer *timer)
{
    if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
        // Nothing to send: timer_gettime alone sees it expired.
        timer->it.cpu.expires = 0;
    } else if (!timer->sigq) {
        // A CPU-clock sleep's own timer: wake the sleeper.
        rcu_read_lock();
        struct task_struct *sleeper = pid_task(timer->it_pid, PIDTYPE_PID);
        if (sleeper)
            wake_up_process(sleeper);
        rcu_read_unlock();
        timer->it.cpu.expires = 0;
    } else if (timer->it.cpu.incr == 0) {
        posix_timer_event(timer, 0);
        timer->it.cpu.expires = 0;
    } else if (posix_timer_event(timer, ++timer->it_requeue_pending)) {
        // Ignored signal: no delivery will re-arm it, so do it now.
        posix_cpu_timer_schedule(timer);
    }
}

int posix_cpu_timer_set(struct k_itimer *timer, int timer_flags, struct itimerspec *new_setting,
                        struct itimerspec *old)
{
    struct task_struct *p = timer->it.cpu.task;
    WARN_ON_ONCE(!p);
    u64 new_expires = timespec_to_sample(timer->it_clock, &new_setting->it_value);

    unsigned long flags;
    if (!lock_task_sighand(p, &flags))
        return -ESRCH;

    int ret = 0;
    u64 old_incr = timer->it.cpu.incr;
    u64 old_expires = timer->it.cpu.expires;
    if (unlikely(timer->it.cpu.firing)) {
        timer->it.cpu.firing = -1;
        ret = TIMER_RETRY;
    } else {
        list_del_init(&timer->it.cpu.entry);
    }

    u64 val;
    if (cpuclock_perthread(timer->it_clock))
        cpu_clock_sample(timer->it_clock, p, &val);
    else
        cpu_timer_sample_group(timer->it_clock, p, &val);

    if (old) {
        if (old_expires == 0) {
            old->it_value.tv_sec = 0;
            old->it_value.tv_nsec = 0;
        } else {
            bump_cpu_timer(timer, val);
            if (val < timer->it.cpu.expires) {
                sample_to_timespec(timer->it_clock, timer->it.cpu.expires - val, &old->it_value);
            } else {
                old->it_value.tv_sec = 0;
                old->it_value.tv_nsec = 1;
            }
        }
    }

    if (unlikely(ret)) {
        // The tick fires the old expiry no more; the caller comes back.
        unlock_task_sighand(p, &flags);
        if (old)
            sample_to_timespec(timer->it_clock, old_incr, &old->it_interval);
        return ret;
    }

    if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME))
        new_expires += val;
    timer->it.cpu.expires = new_expires;
    if (new_expires != 0 && val < new_expires)
        arm_timer(timer);
    unlock_task_sighand(p, &flags);

    timer->it.cpu.incr = timespec_to_sample(timer->it_clock, &new_setting->it_interval);
    // A signal still queued from the earlier arming re-arms nothing.
    timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~REQUEUE_PENDING;
    timer->it_overrun_last = 0;
    timer->it_overrun = -1;
    if (new_expires != 0 && !(val < new_expires))
        cpu_timer_fire(timer);

    if (old)
        sample_to_timespec(timer->it_clock, old_incr, &old->it_interval);
    return 0;
}

int posix_cpu_timer_del(struct k_itimer *timer)
{
    struct task_struct *p = timer->it.cpu.task;
    WARN_ON_ONCE(!p);
    int ret = 0;
    unsigned long flags;
    if (!lock_task_sighand(p, &flags)) {
        // Reaped: its exit detached every timer already.
        WARN_ON_ONCE(!list_empty(&timer->it.cpu.entry));
    } else {
        if (timer->it.cpu.firing)
            ret = TIMER_RETRY;
        else
            list_del(&timer->it.cpu.entry);
        unlock_task_sighand(p, &flags);
    }
    if (!ret)
        put_task_struct(p);
    return ret;
}

void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec *itp)
{
    struct task_struct *p = timer->it.cpu.task;
    WARN_ON_ONCE(!p);
    sample_to_timespec(timer->it_clock, timer->it.cpu.incr, &itp->it_interval);
    itp->it_value.tv_sec = 0;
    itp->it_value.tv_nsec = 0;
    if (timer->it.cpu.expires == 0)
        return;

    unsigned long flags;
    if (!lock_task_sighand(p, &flags)) {
        // The task is gone: so is the clock the timer counted on.
        timer->it.cpu.expires = 0;
        return;
    }
    u64 now;
    if (cpuclock_perthread(timer->it_clock))
        cpu_clock_sample(timer->it_clock, p, &now);
    else
        cpu_timer_sample_group(timer->it_clock, p, &now);
    unlock_task_sighand(p, &flags);

    if (now < timer->it.cpu.expires)
        sample_to_timespec(timer->it_clock, timer->it.cpu.expires - now, &itp->it_value);
    else
        itp->it_value.tv_nsec = 1; // due, not fired yet
}

bool task_cputime_zero(const struct task_cputime *c) { return !c->utime && !c->stime && !c->sum_exec_runtime; }

bool task_cputime_expired(const struct task_cputime *sample, const struct task_cputime *expires)
{
    if (expires->utime && sample->utime >= expires->utime)
        return true;
    if (expires->stime && (u64)sample->utime + sample->stime >= expires->stime)
        return true;
    if (expires->sum_exec_runtime && sample->sum_exec_runtime >= expires->sum_exec_runtime)
        return true;
    return false;
}

// Moves the due timers of one sorted list to `firing`; returns the first
// expiry left (0: none).
u64 check_timers_list(struct list_head *timers, struct list_head *firing, u64 curr)
{
    int maxfire = MAXFIRE;
    while (!list_empty(timers)) {
        struct cpu_timer_list *t = list_first_entry(timers, struct cpu_timer_list, entry);
        if (!--maxfire || curr < t->expires)
            return t->expires;
        t->firing = 1;
        list_move_tail(&t->entry, firing);
    }
    return 0;
}

// Thread timers and the real-time runtime limit (siglock held).
void check_thread_timers(struct task_struct *tsk, struct list_head *firing)
{
    struct list_head *timers = tsk->cpu_timers;
    struct signal_struct *const sig = tsk->signal;
    struct task_cputime *tsk_expires = &tsk->cputime_expires;

    tsk_expires->stime =
        (unsigned long)check_timers_list(&timers[CPUCLOCK_PROF], firing, (u64)tsk->utime + tsk->stime);
    tsk_expires->utime = (unsigned long)check_timers_list(&timers[CPUCLOCK_VIRT], firing, tsk->utime);
    tsk_expires->sum_exec_runtime = check_timers_list(&timers[CPUCLOCK_SCHED], firing, tsk->se.sum_exec_runtime);

    unsigned long soft = READ_ONCE(sig->rlim[RLIMIT_RTTIME].rlim_cur);
    if (soft == RLIM_INFINITY)
        return;
    unsigned long hard = READ_ONCE(sig->rlim[RLIMIT_RTTIME].rlim_max);
    // The limits are in microseconds, `rt.timeout` in ticks.
    if (hard != RLIM_INFINITY && tsk->rt.timeout > DIV_ROUND_UP(hard, USEC_PER_SEC / HZ)) {
        __group_send_sig_info(SIGKILL, SIGINFO_KERNEL, tsk);
        return;
    }
    if (tsk->rt.timeout > DIV_ROUND_UP(soft, USEC_PER_SEC / HZ)) {
        if (soft < hard) {
            soft += USEC_PER_SEC;
            sig->rlim[RLIMIT_RTTIME].rlim_cur = soft;
        }
        printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", tsk->comm, task_pid_vnr(tsk));
        __group_send_sig_info(SIGXCPU, SIGINFO_KERNEL, tsk);
    }
}

void stop_process_timers(struct signal_struct *sig)
{
    struct thread_group_cputimer *cputimer = &sig->cputimer;
    unsigned long flags;
    raw_spin_lock_irqsave(&cputimer->lock, flags);
    WRITE_ONCE(cputimer->running, 0);
    raw_spin_unlock_irqrestore(&cputimer->lock, flags);
}

// ITIMER_PROF or ITIMER_VIRTUAL: a period that is no whole number of
// jiffies was rounded up; the rounding adds up in `error` and one jiffy is
// taken back whenever it reaches one, so the long-run period is kept.
void check_cpu_itimer(struct task_struct *tsk, struct cpu_itimer *it, u64 *expires, u64 cur_time, int signo)
{
    if (!it->expires)
        return;
    if (cur_time >= it->expires) {
        if (it->incr) {
            it->expires += it->incr;
            it->error += it->incr_error;
            if (it->error >= onecputick) {
                it->expires -= 1;
                it->error -= onecputick;
            }
        } else {
            it->expires = 0;
        }
        __group_send_sig_info(signo, SIGINFO_KERNEL, tsk);
    }
    if (it->expires && (!*expires || it->expires < *expires))
        *expires = it->expires;
}

// Process timers, interval timers and RLIMIT_CPU (siglock held).
void check_process_timers(struct task_struct *tsk, struct list_head *firing)
{
    struct signal_struct *const sig = tsk->signal;
    struct list_head *timers = sig->cpu_timers;
    struct task_cputime cputime;
    thread_group_cputimer(tsk, &cputime);
    u64 utime = cputime.utime;
    u64 ptime = utime + cputime.stime;

    u64 prof_expires = check_timers_list(&timers[CPUCLOCK_PROF], firing, ptime);
    u64 virt_expires = check_timers_list(&timers[CPUCLOCK_VIRT], firing, utime);
    u64 sched_expires = check_timers_list(&timers[CPUCLOCK_SCHED], firing, cputime.sum_exec_runtime);

    check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &prof_expires, ptime, SIGPROF);
    check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &virt_expires, utime, SIGVTALRM);

    unsigned long soft = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_cur);
    if (soft != RLIM_INFINITY) {
        unsigned long psecs = (unsigned long)ptime / HZ;
        unsigned long hard = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_max);
        if (psecs >= hard) {
            __group_send_sig_info(SIGKILL, SIGINFO_KERNEL, tsk);
            return;
        }
        if (psecs >= soft) {
            __group_send_sig_info(SIGXCPU, SIGINFO_KERNEL, tsk);
            // One more second, then the next warning.
            if (soft < hard) {
                soft++;
                sig->rlim[RLIMIT_CPU].rlim_cur = soft;
            }
        }
        u64 x = (u64)(u32)(soft * HZ);
        if (!prof_expires || x < prof_expires)
            prof_expires = x;
    }

    sig->cputime_expires.stime = (unsigned long)prof_expires;
    sig->cputime_expires.utime = (unsigned long)virt_expires;
    sig->cputime_expires.sum_exec_runtime = sched_expires;
    if (task_cputime_zero(&sig->cputime_expires))
        stop_process_timers(sig);
}

// Anything due for the current task or its process?  Lock-free but for
// the totals' own lock: the caches are only lowered under siglock, and a
// stale read costs at most one tick.
bool fastpath_timer_check(struct task_struct *tsk)
{
    if (!task_cputime_zero(&tsk->cputime_expires)) {
        struct task_cputime task_sample = {tsk->utime, tsk->stime, tsk->se.sum_exec_runtime};
        if (task_cputime_expired(&task_sample, &tsk->cputime_expires))
            return true;
    }
    struct signal_struct *sig = tsk->signal;
    if (READ_ONCE(sig->cputimer.running)) {
        struct task_cputime group_sample;
        raw_spin_lock(&sig->cputimer.lock);
        group_sample = sig->cputimer.cputime;
        raw_spin_unlock(&sig->cputimer.lock);
        if (task_cputime_expired(&group_sample, &sig->cputime_expires))
            return true;
    }
    return false;
}

int do_cpu_nanosleep(const clockid_t which_clock, int flags, struct timespec *rqtp, struct itimerspec *it)
{
    struct k_itimer timer;
    memset(&timer, 0, sizeof(timer));
    spin_lock_init(&timer.it_lock);
    timer.it_clock = which_clock;
    timer.it_overrun = -1;
    int error = posix_cpu_timer_create(&timer);
    if (error)
        return error;
    // No sigqueue: firing wakes this task (its own pid needs no reference
    // while it sleeps here).
    timer.it_pid = task_pid(current);

    memset(it, 0, sizeof(*it));
    it->it_value = *rqtp;
    spin_lock_irq(&timer.it_lock);
    error = posix_cpu_timer_set(&timer, flags, it, nullptr);
    if (error) {
        spin_unlock_irq(&timer.it_lock);
        put_task_struct(timer.it.cpu.task);
        return error;
    }
    while (!signal_pending(current)) {
        if (timer.it.cpu.expires == 0) {
            // Fired: it left its list when it was collected.
            posix_cpu_timer_del(&timer);
            spin_unlock_irq(&timer.it_lock);
            return 0;
        }
        __set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock_irq(&timer.it_lock);
        schedule();
        spin_lock_irq(&timer.it_lock);
    }

    // Interrupted: the absolute expiry for a restart, the time left in it.
    sample_to_timespec(which_clock, timer.it.cpu.expires, rqtp);
    struct itimerspec zero_it = {};
    error = posix_cpu_timer_set(&timer, 0, &zero_it, it);
    if (!error)
        posix_cpu_timer_del(&timer);
    spin_unlock_irq(&timer.it_lock);
    while (error == TIMER_RETRY) {
        spin_lock_irq(&timer.it_lock);
        error = posix_cpu_timer_del(&timer);
        spin_unlock_irq(&timer.it_lock);
    }
    if ((it->it_value.tv_sec | it->it_value.tv_nsec) == 0)
        return 0; // it fired after all
    return -ERESTART_RESTARTBLOCK;
}

long posix_cpu_nsleep_restart(struct restart_block *restart_block)
{
    clockid_t which_clock = restart_block->nanosleep.clockid;
    struct timespec t = ns_to_timespec((s64)restart_block->nanosleep.expires);
    struct itimerspec it;
    int error = do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t, &it);
    if (error == -ERESTART_RESTARTBLOCK) {
        auto *rmtp = static_cast<struct timespec __user *>(restart_block->nanosleep.rmtp);
        if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp)))
            return -EFAULT;
        restart_block->nanosleep.expires = (u64)timespec_to_ns(&t);
    }
    return error;
}

int posix_cpu_nsleep(const clockid_t which_clock, int flags, struct timespec *rqtp, struct timespec __user *rmtp)
{
    // The own thread clock stands still while its thread sleeps.
    if (cpuclock_perthread(which_clock) &&
        (cpuclock_pid(which_clock) == 0 || cpuclock_pid(which_clock) == task_pid_vnr(current)))
        return -EINVAL;

    struct itimerspec it;
    int error = do_cpu_nanosleep(which_clock, flags, rqtp, &it);
    if (error == -ERESTART_RESTARTBLOCK) {
        if (flags & TIMER_ABSTIME)
            return -ERESTARTNOHAND;
        if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp)))
            return -EFAULT;
        struct restart_block *restart_block = &current_thread_info()->restart_block;
        restart_block->fn = posix_cpu_nsleep_restart;
        restart_block->nanosleep.clockid = which_clock;
        restart_block->nanosleep.rmtp = rmtp;
        restart_block->nanosleep.expires = (u64)timespec_to_ns(rqtp);
    }
    return error;
}

int process_cpu_clock_getres(const clockid_t, struct timespec *tp) { return posix_cpu_clock_getres(PROCESS_CLOCK, tp); }
int process_cpu_clock_get(const clockid_t, struct timespec *tp) { return posix_cpu_clock_get(PROCESS_CLOCK, tp); }
int process_cpu_timer_create(struct k_itimer *timer)
{
    timer->it_clock = PROCESS_CLOCK;
    return posix_cpu_timer_create(timer);
}
int process_cpu_nsleep(const clockid_t, int flags, struct timespec *rqtp, struct timespec __user *rmtp)
{
    return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp, rmtp);
}
// Its sleeps restart through the general CPU-clock restart.
long process_cpu_nsleep_restart(struct restart_block *) { return -EINVAL; }
int thread_cpu_clock_getres(const clockid_t, struct timespec *tp) { return posix_cpu_clock_getres(THREAD_CLOCK, tp); }
int thread_cpu_clock_get(const clockid_t, struct timespec *tp) { return posix_cpu_clock_get(THREAD_CLOCK, tp); }
int thread_cpu_timer_create(struct k_itimer *timer)
{
    timer->it_clock = THREAD_CLOCK;
    return posix_cpu_timer_create(timer);
}

int init_posix_cpu_timers(void)
{
    struct k_clock process = {};
    process.clock_getres = process_cpu_clock_getres;
    process.clock_get = process_cpu_clock_get;
    process.timer_create = process_cpu_timer_create;
    process.nsleep = process_cpu_nsleep;
    process.nsleep_restart = process_cpu_nsleep_restart;

    struct k_clock thread = {};
    thread.clock_getres = thread_cpu_clock_getres;
    thread.clock_get = thread_cpu_clock_get;
    thread.timer_create = thread_cpu_timer_create;

    posix_timers_register_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
    posix_timers_register_clock(CLOCK_THREAD_CPUTIME_ID, &thread);
    return 0;
}
__initcall(init_posix_cpu_timers);

} // namespace

extern "C" {

struct k_clock clock_posix_cpu = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_set = posix_cpu_clock_set,
    .clock_get = posix_cpu_clock_get,
    .clock_adj = nullptr,
    .timer_create = posix_cpu_timer_create,
    .nsleep = posix_cpu_nsleep,
    .nsleep_restart = posix_cpu_nsleep_restart,
    .timer_set = posix_cpu_timer_set,
    .timer_del = posix_cpu_timer_del,
    .timer_get = posix_cpu_timer_get,
};

void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times)
{
    struct thread_group_cputimer *cputimer = &tsk->signal->cputimer;
    unsigned long flags;
    if (!READ_ONCE(cputimer->running)) {
        // Start the totals from the threads' own times; a total that ran
        // before never goes back.
        struct task_cputime sum;
        thread_group_cputime(tsk, &sum);
        sum.sum_exec_runtime = group_accounted_runtime(tsk);
        raw_spin_lock_irqsave(&cputimer->lock, flags);
        WRITE_ONCE(cputimer->running, 1);
        if (sum.utime > cputimer->cputime.utime)
            cputimer->cputime.utime = sum.utime;
        if (sum.stime > cputimer->cputime.stime)
            cputimer->cputime.stime = sum.stime;
        if (sum.sum_exec_runtime > cputimer->cputime.sum_exec_runtime)
            cputimer->cputime.sum_exec_runtime = sum.sum_exec_runtime;
    } else {
        raw_spin_lock_irqsave(&cputimer->lock, flags);
    }
    *times = cputimer->cputime;
    raw_spin_unlock_irqrestore(&cputimer->lock, flags);
}

void posix_cpu_timer_schedule(struct k_itimer *timer)
{
    struct task_struct *p = timer->it.cpu.task;
    WARN_ON_ONCE(!p);
    unsigned long flags;
    u64 now;
    if (cpuclock_perthread(timer->it_clock)) {
        cpu_clock_sample(timer->it_clock, p, &now);
        bump_cpu_timer(timer, now);
        // An exiting thread's clock stops: nothing to re-arm on.
        if (unlikely(p->exit_state) || !lock_task_sighand(p, &flags))
            goto out;
    } else {
        if (!lock_task_sighand(p, &flags)) {
            timer->it.cpu.expires = 0;
            goto out;
        }
        if (unlikely(p->exit_state) && thread_group_empty(p)) {
            unlock_task_sighand(p, &flags);
            goto out;
        }
        cpu_timer_sample_group(timer->it_clock, p, &now);
        bump_cpu_timer(timer, now);
    }
    WARN_ON_ONCE(!irqs_disabled());
    arm_timer(timer);
    unlock_task_sighand(p, &flags);
out:
    timer->it_overrun_last = timer->it_overrun;
    timer->it_overrun = -1;
    ++timer->it_requeue_pending;
}

void run_posix_cpu_timers(struct task_struct *tsk)
{
    WARN_ON_ONCE(!irqs_disabled());
    if (!fastpath_timer_check(tsk))
        return;
    unsigned long flags;
    if (!lock_task_sighand(tsk, &flags))
        return;
    LIST_HEAD(firing);
    check_thread_timers(tsk, &firing);
    if (READ_ONCE(tsk->signal->cputimer.running))
        check_process_timers(tsk, &firing);
    unlock_task_sighand(tsk, &flags);

    // Fired outside siglock: sending takes it, and set or delete of one of
    // these timers waits on its it_lock or sees `firing`.
    struct k_itimer *timer, *next;
    list_for_each_entry_safe(timer, next, &firing, it.cpu.entry) {
        spin_lock(&timer->it_lock);
        list_del_init(&timer->it.cpu.entry);
        int cpu_firing = timer->it.cpu.firing;
        timer->it.cpu.firing = 0;
        // -1: re-set meanwhile; this expiry is no longer wanted.
        if (likely(cpu_firing >= 0))
            cpu_timer_fire(timer);
        spin_unlock(&timer->it_lock);
    }
}

void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, unsigned long long *newval,
                           unsigned long long *oldval)
{
    WARN_ON_ONCE(clock_idx == CPUCLOCK_SCHED);
    u64 now;
    cpu_timer_sample_group((clockid_t)clock_idx, tsk, &now);
    if (oldval) {
        if (*oldval) {
            if (*oldval <= now)
                *oldval = 1; // due: one jiffy, never "disarmed"
            else
                *oldval -= now;
        }
        if (!*newval)
            return;
        *newval += now;
    }
    struct task_cputime *exp = &tsk->signal->cputime_expires;
    if (clock_idx == CPUCLOCK_PROF) {
        if (expires_gt(exp->stime, *newval))
            exp->stime = (unsigned long)*newval;
    } else if (clock_idx == CPUCLOCK_VIRT) {
        if (expires_gt(exp->utime, *newval))
            exp->utime = (unsigned long)*newval;
    }
}

void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new)
{
    unsigned long long cputime = (u32)(rlim_new * HZ);
    unsigned long flags;
    // prlimit may name a process that is being reaped.
    if (!lock_task_sighand(task, &flags))
        return;
    set_process_cpu_timer(task, CPUCLOCK_PROF, &cputime, nullptr);
    unlock_task_sighand(task, &flags);
}

void posix_cpu_timers_exit(struct task_struct *tsk)
{
    add_device_randomness(&tsk->se.sum_exec_runtime, sizeof(unsigned long long));
    cleanup_timers(tsk->cpu_timers);
}

void posix_cpu_timers_exit_group(struct task_struct *tsk) { cleanup_timers(tsk->signal->cpu_timers); }

} // extern "C"
