// CPU-time clocks as a program sees them: the ids of thread and process
// clocks and what each accepts, timers that fire after that much CPU time
// (and overruns of one faster than the tick), sleeps on another thread's
// or the process's CPU time and their restart, RLIMIT_CPU's warnings and
// kill, the CPU interval timers' rounding to jiffies, and a timer whose
// process has been reaped.
//
// CPU time is real time under emulation: every bound on "after that much
// CPU time" is checked from below against the clocks themselves (a timer
// is never early); upper bounds only catch a timer that runs far too slow
// or far too often.
#include "runtime/ulib.h"

#include <uapi/tovix/itimer.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/sigevent.h>

namespace {

constexpr int CLOCK_MONOTONIC = 1;
constexpr int CLOCK_PROCESS_CPUTIME_ID = 2;
constexpr int CLOCK_THREAD_CPUTIME_ID = 3;
constexpr int TIMER_ABSTIME = 1;
constexpr long long kUsec = 1000, kMsec = 1000 * kUsec, kSec = 1000 * kMsec;
constexpr long long kJiffy = 4 * kMsec;

// Kinds of a CPU clock: user + system jiffies, user jiffies, run time in ns.
constexpr int PROF = 0, VIRT = 1, SCHED = 2;
constexpr int process_clock(int pid, int kind) { return (int)(((unsigned)~pid << 3) | (unsigned)kind); }
constexpr int thread_clock(int tid, int kind) { return process_clock(tid, kind) | 4; }

long clock_getres(int clk, timespec *ts) { return sys(__NR_clock_getres, clk, L(ts)); }
long clock_gettime(int clk, timespec *ts) { return sys(__NR_clock_gettime, clk, L(ts)); }
long clock_settime(int clk, const timespec *ts) { return sys(__NR_clock_settime, clk, L(ts)); }
long clock_nanosleep(int clk, int flags, const timespec *req, timespec *rem)
{
    return sys(__NR_clock_nanosleep, clk, flags, L(req), L(rem));
}
long timer_create(int clk, sigevent *sev, int *id) { return sys(__NR_timer_create, clk, L(sev), L(id)); }
long timer_settime(int id, int flags, const itimerspec *v, itimerspec *old = nullptr)
{
    return sys(__NR_timer_settime, id, flags, L(v), L(old));
}
long timer_gettime(int id, itimerspec *v) { return sys(__NR_timer_gettime, id, L(v)); }
long timer_getoverrun(int id) { return sys(__NR_timer_getoverrun, id); }
long timer_delete(int id) { return sys(__NR_timer_delete, id); }
long setitimer(long which, const itimerval *v, itimerval *old = nullptr)
{
    return sys(__NR_setitimer, which, L(v), L(old));
}
long getitimer(long which, itimerval *cur) { return sys(__NR_getitimer, which, L(cur)); }
long setrlimit(int res, unsigned long cur, unsigned long max)
{
    rlimit r = {cur, max};
    return sys(__NR_setrlimit, res, L(&r));
}

long long ns_of(const timespec &t) { return (long long)t.tv_sec * kSec + t.tv_nsec; }
// No 64-bit division in this runtime; the times here are a few seconds.
timespec ts_of(long long ns)
{
    long sec = 0;
    for (; ns >= kSec; ns -= kSec)
        sec++;
    return {sec, (long)ns};
}
long long us_of(const timeval &tv) { return (long long)tv.tv_sec * 1000000 + tv.tv_usec; }
itimerval itv(long value_us, long interval_us = 0)
{
    itimerval v;
    v.it_value = {value_us / 1000000, value_us % 1000000};
    v.it_interval = {interval_us / 1000000, interval_us % 1000000};
    return v;
}
itimerspec its(long long value_ns, long long interval_ns = 0)
{
    itimerspec v;
    v.it_value = ts_of(value_ns);
    v.it_interval = ts_of(interval_ns);
    return v;
}

// A clock's reading in ns, or -1.
long long read_clock(int clk)
{
    timespec t = {};
    return clock_gettime(clk, &t) == 0 ? ns_of(t) : -1;
}
long long now_ns() { return read_clock(CLOCK_MONOTONIC); }

// Burns CPU time, mostly in user mode, until `clk` reads at least
// `until`, or until `flag` becomes non-zero; gives up after `wall_limit`
// of monotonic time.
bool spin_until(int clk, long long until, volatile int *flag = nullptr, long long wall_limit = 15 * kSec)
{
    long long start = now_ns();
    for (;;) {
        for (int i = 0; i < 20000; i++)
            __asm__ volatile("" ::: "memory");
        if (flag && *flag)
            return true;
        if (!flag && read_clock(clk) >= until)
            return true;
        if (now_ns() - start > wall_limit)
            return false;
    }
}

volatile int sig_count;
volatile long long sig_at[8]; // the process's CPU time at each signal
volatile int sig_code;
volatile int sig_overrun[8]; // of a timer's signals
void on_signal(int, siginfo_t *info, void *)
{
    int n = sig_count;
    if (n < 8) {
        sig_at[n] = read_clock(CLOCK_PROCESS_CPUTIME_ID);
        sig_overrun[n] = info->si_overrun;
    }
    sig_code = info->si_code;
    sig_count = n + 1;
}

long block(int sig)
{
    sigset_t s = sigset_of(sig);
    return sys_rt_sigprocmask(SIG_BLOCK, &s, nullptr);
}
long unblock(int sig)
{
    sigset_t s = sigset_of(sig);
    return sys_rt_sigprocmask(SIG_UNBLOCK, &s, nullptr);
}

int spin_forever(long)
{
    for (;;) {
    }
}

// ---------------------------------------------------------------- clocks

int test_clock_ids()
{
    const int self = (int)sys_getpid(), tid = (int)sys_gettid();
    struct row {
        int clk;
        long getres; // the resolution in ns, or the error of every call
        long settime = -EPERM;
    };
    const row rows[] = {
        // The registered ids have no way to set at all.
        {CLOCK_PROCESS_CPUTIME_ID, 1, -EINVAL},
        {CLOCK_THREAD_CPUTIME_ID, 1, -EINVAL},
        {process_clock(0, SCHED), 1},
        {thread_clock(0, SCHED), 1},
        {process_clock(self, SCHED), 1},
        {thread_clock(tid, SCHED), 1},
        {process_clock(0, PROF), kJiffy},
        {process_clock(0, VIRT), kJiffy},
        {thread_clock(0, PROF), kJiffy},
        {thread_clock(tid, VIRT), kJiffy},
        // Kind 3 is no CPU clock; with bit 2 clear it names a clock
        // behind a device instead, so only the thread form is asked.
        {thread_clock(0, 3), -EINVAL},
        {thread_clock(self, 3), -EINVAL},
        // No such process; another process's thread.
        {process_clock(999999, SCHED), -EINVAL},
        {thread_clock((int)sys_getppid(), SCHED), -EINVAL},
    };
    for (const row &r : rows) {
        timespec t = {7, 7};
        if (r.getres > 0) {
            CHECK(clock_getres(r.clk, &t) == 0 && t.tv_sec == 0 && t.tv_nsec == r.getres);
            CHECK(clock_getres(r.clk, nullptr) == 0);
            CHECK(clock_gettime(r.clk, &t) == 0 && ns_of(t) >= 0);
            // CPU time cannot be set, not even to what it is.
            CHECK(clock_settime(r.clk, &t) == r.settime);
        } else {
            CHECK(clock_getres(r.clk, &t) == r.getres && t.tv_sec == 7 && t.tv_nsec == 7);
            CHECK(clock_gettime(r.clk, &t) == r.getres);
            CHECK(clock_settime(r.clk, &t) == r.getres);
        }
    }
    return 0;
}

volatile u32 thread_done;
int spin_a_while(void *arg)
{
    long long until = read_clock(thread_clock(0, SCHED)) + (long long)(long)arg * kMsec;
    spin_until(thread_clock(0, SCHED), until);
    return 0;
}
alignas(16) char thread_stack[16384];

int test_clock_readings()
{
    // This thread's clocks move with its work; the process clock adds the
    // other thread's time.
    // (The process clock first: it then reads no more than the thread's.)
    long long p0 = read_clock(CLOCK_PROCESS_CPUTIME_ID), t0 = read_clock(CLOCK_THREAD_CPUTIME_ID);
    CHECK(spin_until(CLOCK_THREAD_CPUTIME_ID, t0 + 30 * kMsec));
    CHECK(read_clock(CLOCK_PROCESS_CPUTIME_ID) >= p0 + 30 * kMsec);
    // User time first: read later, the sum includes at least as much.
    long long virt = read_clock(process_clock(0, VIRT));
    CHECK(read_clock(process_clock(0, PROF)) >= virt);

    long long p1 = read_clock(CLOCK_PROCESS_CPUTIME_ID), t1 = read_clock(CLOCK_THREAD_CPUTIME_ID);
    thread_done = 1;
    long t = spawn_thread(spin_a_while, (void *)100L, thread_stack, sizeof(thread_stack),
                          CLONE_CHILD_CLEARTID, &thread_done);
    CHECK(t > 0);
    // Its thread clock is readable from here; its pid names no process.
    CHECK(read_clock(thread_clock((int)t, SCHED)) >= 0);
    timespec ts;
    CHECK(clock_gettime(process_clock((int)t, SCHED), &ts) == -EINVAL);
    for (int i = 0; i < 3000 && thread_done; i++)
        sleep_ms(5);
    CHECK(!thread_done);
    CHECK(read_clock(CLOCK_PROCESS_CPUTIME_ID) >= p1 + 100 * kMsec);
    CHECK(read_clock(CLOCK_THREAD_CPUTIME_ID) < t1 + 100 * kMsec);

    // A child's process clock is readable by its pid.
    long pid = spawn(spin_forever);
    CHECK(pid > 0);
    long long c0 = read_clock(process_clock((int)pid, SCHED));
    sleep_ms(50);
    CHECK(c0 >= 0 && read_clock(process_clock((int)pid, SCHED)) > c0);
    sys_kill((int)pid, SIGKILL);
    CHECK(killed_by(reap(pid), SIGKILL));
    CHECK(clock_gettime(process_clock((int)pid, SCHED), &ts) == -EINVAL);
    return 0;
}

// ---------------------------------------------------------------- timers

int create_signal_timer(int clk, int sig, int *id)
{
    sigevent sev = {};
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = sig;
    sev.sigev_value.sival_int = 77;
    return (int)timer_create(clk, &sev, id);
}

int test_timer_fires_after_cpu_time()
{
    CHECK(set_handler(SIGUSR1, (void *)on_signal, SA_SIGINFO) == 0);
    struct row {
        int clk;
        long long value;
    };
    const row rows[] = {
        {CLOCK_PROCESS_CPUTIME_ID, 100 * kMsec},
        {CLOCK_THREAD_CPUTIME_ID, 60 * kMsec},
        {process_clock(0, PROF), 50 * kMsec},
        {thread_clock(0, VIRT), 30 * kMsec},
    };
    for (const row &r : rows) {
        int id = -1;
        sig_count = 0;
        CHECK(create_signal_timer(r.clk, SIGUSR1, &id) == 0);
        long long start = read_clock(r.clk);
        itimerspec v = its(r.value);
        CHECK(timer_settime(id, 0, &v) == 0);
        itimerspec cur;
        // Jiffy clocks round the value up to whole jiffies.
        CHECK(timer_gettime(id, &cur) == 0 && ns_of(cur.it_value) > 0 && ns_of(cur.it_value) < r.value + kJiffy);
        CHECK(spin_until(r.clk, 0, &sig_count));
        long long at = read_clock(r.clk);
        CHECK(at - start >= r.value);       // never early
        CHECK(at - start < r.value + kSec); // and not lost
        CHECK(sig_code == -2);              // SI_TIMER
        // One-shot: it reads disarmed and fires no more.
        CHECK(timer_gettime(id, &cur) == 0 && ns_of(cur.it_value) == 0);
        long long later = read_clock(r.clk);
        CHECK(spin_until(r.clk, later + r.value + 10 * kMsec));
        CHECK(sig_count == 1);
        CHECK(timer_delete(id) == 0);
    }

    // An absolute expiry already reached fires from timer_settime itself.
    int id = -1;
    sig_count = 0;
    CHECK(block(SIGUSR1) == 0);
    CHECK(create_signal_timer(CLOCK_PROCESS_CPUTIME_ID, SIGUSR1, &id) == 0);
    itimerspec past = its(1);
    CHECK(timer_settime(id, TIMER_ABSTIME, &past) == 0);
    sigset_t pending = {};
    sys(__NR_rt_sigpending, L(&pending), 8);
    CHECK(sigset_has(pending, SIGUSR1));
    CHECK(unblock(SIGUSR1) == 0 && sig_count == 1);

    // Disarming an armed timer reports what it had left.
    itimerspec v = its(10 * kSec, 5 * kSec), old, zero = its(0);
    CHECK(timer_settime(id, 0, &v) == 0);
    CHECK(timer_settime(id, 0, &zero, &old) == 0);
    CHECK(ns_of(old.it_value) > 9 * kSec && ns_of(old.it_value) <= 10 * kSec && ns_of(old.it_interval) == 5 * kSec);
    CHECK(timer_delete(id) == 0);

    // Kind 3 makes no timer; nor does a foreign thread's clock.
    CHECK(create_signal_timer(thread_clock(0, 3), SIGUSR1, &id) == -EINVAL);
    CHECK(create_signal_timer(thread_clock((int)sys_getppid(), SCHED), SIGUSR1, &id) == -EINVAL);
    return 0;
}

// A periodic timer far faster than the tick: the tick fires it once, and
// the intervals that passed until its signal is taken are overruns, not
// more signals.
int test_subtick_overruns()
{
    CHECK(set_handler(SIGUSR1, (void *)on_signal, SA_SIGINFO) == 0);
    constexpr long long interval = 100 * kUsec;
    const int clocks[] = {CLOCK_THREAD_CPUTIME_ID, CLOCK_PROCESS_CPUTIME_ID};
    for (int clk : clocks) {
        int id = -1;
        sig_count = 0;
        CHECK(block(SIGUSR1) == 0);
        CHECK(create_signal_timer(clk, SIGUSR1, &id) == 0);
        long long armed = read_clock(clk);
        itimerspec v = its(interval, interval);
        CHECK(timer_settime(id, 0, &v) == 0);
        CHECK(spin_until(clk, armed + 40 * kMsec));
        const long long before = read_clock(clk);
        CHECK(unblock(SIGUSR1) == 0);
        long long taken = read_clock(clk);
        // One signal was queued however many intervals passed (and the
        // timer runs on: each tick while it is unblocked may fire it
        // again; a host that stalls the machine makes up for the ticks it
        // missed in a burst, each charging a jiffy to this thread).
        CHECK(block(SIGUSR1) == 0);
        const long long blocked = read_clock(clk);
        int taken_count = sig_count;
        CHECK(taken_count >= 1 && taken_count <= 8 &&
              (taken_count - 2) * kJiffy <= blocked - before);
        // timer_getoverrun tells what the last delivered signal told.
        CHECK(timer_getoverrun(id) == sig_overrun[taken_count - 1]);
        CHECK(timer_delete(id) == 0);
        // A signal it queued meanwhile is still delivered: here, not in
        // the next row.
        CHECK(unblock(SIGUSR1) == 0);
        long long overrun = sig_overrun[0];
        // The intervals between its firing and the delivery are counted,
        // and no more than have passed since arming.  It fires at a tick
        // after its first expiry: one jiffy later on a quiet host, but a
        // guest held up by its host sees its tick late, with the spin's
        // time already counted, so only half of the spin is asked for.
        CHECK(overrun * interval >= (40 * kMsec - kJiffy - 2 * interval) / 2);
        CHECK(overrun * interval <= taken - armed);
    }
    return 0;
}

// ---------------------------------------------------------------- sleeps

volatile int spinner_stop;
int spinner(void *)
{
    while (!spinner_stop) {
    }
    return 0;
}

// Waits for the parent to be asleep: a busy host can hold it up past any
// fixed delay between forking a helper and the sleep the helper is for.
void wait_until_asleep(long parent)
{
    wait_task_sleeping(parent);
    sleep_ms(30);
}

// Stops the parent (whose sleep is then restarted) and lets it go on.
int stop_and_continue(long parent)
{
    wait_until_asleep(parent);
    sys_kill((int)parent, SIGSTOP);
    sleep_ms(30);
    sys_kill((int)parent, SIGCONT);
    return 0;
}

int poke_with_usr1(long parent)
{
    wait_until_asleep(parent);
    sys_kill((int)parent, SIGUSR1);
    return 0;
}

int test_sleeps()
{
    const int tid = (int)sys_gettid();
    timespec req = ts_of(10 * kMsec), rem = {};
    // A thread's own clock stands still while it sleeps on it.
    CHECK(clock_nanosleep(thread_clock(0, SCHED), 0, &req, &rem) == -EINVAL);
    CHECK(clock_nanosleep(thread_clock(tid, PROF), 0, &req, &rem) == -EINVAL);
    CHECK(clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, &req, &rem) == -EOPNOTSUPP);

    // The process clock moves with the other thread's work.
    spinner_stop = 0;
    thread_done = 1;
    long t = spawn_thread(spinner, nullptr, thread_stack, sizeof(thread_stack), CLONE_CHILD_CLEARTID,
                          &thread_done);
    CHECK(t > 0);

    struct row {
        const char *what;
        int clk;
        int (*helper)(long); // run beside the sleep in a child
        long expect;         // the sleep's result
    };
    const row rows[] = {
        {"plain", CLOCK_PROCESS_CPUTIME_ID, nullptr, 0},
        {"profiling clock", process_clock(0, PROF), nullptr, 0},
        {"stopped and continued", CLOCK_PROCESS_CPUTIME_ID, stop_and_continue, 0},
        {"handler", CLOCK_PROCESS_CPUTIME_ID, poke_with_usr1, -EINTR},
    };
    CHECK(set_handler(SIGUSR1, (void *)on_signal, SA_SIGINFO | SA_RESTART) == 0);
    for (const row &r : rows) {
        constexpr long long want = 200 * kMsec;
        long long start = read_clock(r.clk);
        long helper = r.helper ? spawn(r.helper, sys_getpid()) : 0;
        req = ts_of(want);
        rem = {-1, -1};
        long ret = clock_nanosleep(r.clk, 0, &req, &rem);
        long long slept = read_clock(r.clk) - start;
        CHECK(ret == r.expect);
        if (ret == 0) {
            CHECK(slept >= want); // never early, stops or not
        } else {
            // Interrupted: what was left is written, and is what was left.
            CHECK(ns_of(rem) > 0 && ns_of(rem) <= want);
            CHECK(ns_of(rem) >= want - slept - kJiffy);
        }
        if (helper)
            CHECK(exited_with(reap(helper), 0));
    }

    // An absolute sleep to a time already passed returns at once.
    req = ts_of(read_clock(CLOCK_PROCESS_CPUTIME_ID) / 2);
    CHECK(clock_nanosleep(CLOCK_PROCESS_CPUTIME_ID, TIMER_ABSTIME, &req, nullptr) == 0);
    req = ts_of(read_clock(CLOCK_PROCESS_CPUTIME_ID) + 50 * kMsec);
    CHECK(clock_nanosleep(CLOCK_PROCESS_CPUTIME_ID, TIMER_ABSTIME, &req, nullptr) == 0);
    CHECK(read_clock(CLOCK_PROCESS_CPUTIME_ID) >= ns_of(req));

    spinner_stop = 1;
    for (int i = 0; i < 3000 && thread_done; i++)
        sleep_ms(5);
    CHECK(!thread_done);
    return 0;
}

// ---------------------------------------------------------------- limits

struct limit_report {
    volatile int xcpu;
    volatile long long xcpu_at[4];
    volatile long long last_prof;
    // The tick clock (jiffies) when the burner turned real-time, and at its
    // last reading.
    // The burner's ticks (its tick-sampled CPU time) when it turned
    // real-time, and at its last reading.
    volatile long long rt_start_ticks, last_ticks;
};
limit_report *report;

void on_xcpu(int, siginfo_t *, void *)
{
    int n = report->xcpu;
    if (n < 4)
        report->xcpu_at[n] = read_clock(process_clock(0, PROF));
    report->xcpu = n + 1;
}

int burn_with_limit(long set_before_fork)
{
    if (!set_before_fork)
        CHECK(setrlimit(RLIMIT_CPU, 1, 3) == 0);
    CHECK(set_handler(SIGXCPU, (void *)on_xcpu, SA_SIGINFO) == 0);
    for (;;)
        report->last_prof = read_clock(process_clock(0, PROF));
}

// RLIMIT_CPU soft 1 s, hard 3 s: SIGXCPU after 1 s and 2 s of CPU time
// (the soft limit rises by a second each time), SIGKILL at 3 s.  The limit
// set by the process itself, and inherited from its parent at fork.
int test_rlimit_cpu()
{
    report = (limit_report *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    CHECK((long)report > 0 || (long)report < -4096);
    for (long before_fork = 0; before_fork < 2; before_fork++) {
        memset((void *)report, 0, sizeof(*report));
        if (before_fork)
            CHECK(setrlimit(RLIMIT_CPU, 1, 3) == 0);
        long pid = sys_fork();
        if (pid == 0)
            sys_exit(burn_with_limit(before_fork));
        CHECK(pid > 0);
        int status = reap(pid);
        CHECK(killed_by(status, SIGKILL));
        CHECK(report->xcpu == 2);
        CHECK(report->xcpu_at[0] >= 1 * kSec && report->xcpu_at[0] < 2 * kSec);
        CHECK(report->xcpu_at[1] >= 2 * kSec && report->xcpu_at[1] < 3 * kSec);
        // The kill comes with the tick that reaches 3 s; the last reading
        // the burner made may lie a few ticks before it, when a busy host
        // delivers ticks back to back with no user time between them.
        CHECK(report->last_prof >= 3 * kSec - 25 * kJiffy && report->last_prof < 3 * kSec + kJiffy);
    }
    return 0;
}

// A real-time thread that runs without sleeping past RLIMIT_RTTIME's
// soft limit (50 ms) gets SIGXCPU, and the limit a second more; past the
// hard one (200 ms) SIGKILL.
int burn_realtime(long)
{
    CHECK(setrlimit(RLIMIT_RTTIME, 50000, 200000) == 0);
    CHECK(set_handler(SIGXCPU, (void *)on_xcpu, SA_SIGINFO) == 0);
    int param = 1;
    // On one CPU of several, alone there (see below).
    u32 first = 1;
    CHECK(sys(__NR_sched_setaffinity, 0, 4, L(&first)) == 0);
    report->rt_start_ticks = read_clock(process_clock(0, PROF));
    CHECK(sys(__NR_sched_setscheduler, 0, 1 /* SCHED_FIFO */, L(&param)) == 0);
    for (;;) {
        report->last_prof = read_clock(CLOCK_THREAD_CPUTIME_ID);
        report->last_ticks = read_clock(process_clock(0, PROF));
    }
}

// One burner's run; 0 when its kill came by its 51st tick, -1 when only
// that timing bound missed, else the failed check's code.
int rttime_run()
{
    memset((void *)report, 0, sizeof(*report));
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(burn_realtime(0));
    CHECK(pid > 0);
    int status = reap(pid);
    CHECK(killed_by(status, SIGKILL));
    CHECK(report->xcpu == 1);
    // Counted in the burner's ticks, each one that finds jiffies moved
    // since the last: the soft limit at the 13th, the hard one at the 51st.
    // Its run took at least 49 ticks' time, and its tick-sampled time shows
    // the ticks it took: on one CPU each moves jiffies itself and counts.
    // On several, another CPU may keep jiffies at first, ticking at the
    // same moments: the burner's tick may read it before or after that
    // update, and reading it after and then before leaves one tick
    // uncounted, every other one at most.  The burner, the only busy CPU,
    // takes jiffies over as soon as the other one goes idle.
    CHECK(report->last_prof >= 49 * kJiffy);
    long long ticks = report->last_ticks - report->rt_start_ticks;
    u32 mask = 0;
    CHECK(sys(__NR_sched_getaffinity, 0, 4, L(&mask)) > 0);
    if (ticks <= ((mask & (mask - 1)) ? 2 * 51 : 51) * kJiffy)
        return 0;
    // A tick the host held back can arrive on the heels of the next, or
    // before the clock shows its period over: charged, but moving no
    // jiffies, so uncounted.  Only a kill that is late every time is the
    // kernel's.
    print_num("cputimers: rttime run over, tick-sampled ns ", (long)ticks);
    return -1;
}

int test_rlimit_rttime()
{
    report = (limit_report *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    CHECK((long)report > 0 || (long)report < -4096);
    int r = -1;
    for (int tries = 0; tries < 4 && r == -1; tries++)
        r = rttime_run();
    CHECK(r == 0);
    return 0;
}

// ---------------------------------------------------------------- interval timers

// 10 ms is 2.5 jiffies: rounded up to 3, plus the tick in progress.
int test_itimer_virtual_arming()
{
    bool exact = false;
    for (int i = 0; i < 20 && !exact; i++) {
        itimerval v = itv(10000), cur;
        CHECK(setitimer(ITIMER_VIRTUAL, &v) == 0);
        CHECK(getitimer(ITIMER_VIRTUAL, &cur) == 0);
        // A user tick between the two calls takes one jiffy off.
        CHECK(us_of(cur.it_value) == 16000 || us_of(cur.it_value) == 12000);
        exact = us_of(cur.it_value) == 16000;
    }
    CHECK(exact);
    itimerval zero = itv(0);
    CHECK(setitimer(ITIMER_VIRTUAL, &zero) == 0);
    return 0;
}

// Counts an interval timer's signals.  The handler runs with its signal
// unblocked: a starved host hands the guest its ticks in bursts, and an
// expiry that came while the signal was held would merge with the next
// one; unblocked, each tick's expiry is taken on the way back to user
// mode.  The count is one locked add, whole even when a handler nests.
volatile int period_count;
void on_period(int, siginfo_t *, void *) { __atomic_fetch_add(&period_count, 1, __ATOMIC_RELAXED); }

// A 10-ms period is 3 jiffies with 2 ms too many; the excess is taken back
// a jiffy at a time, so the signals come every 10 ms in the long run
// (every 12 ms without it).
int test_itimer_periods()
{
    struct row {
        long which;
        int sig;
        int clk; // the clock the period counts on
    };
    const row rows[] = {
        {ITIMER_PROF, SIGPROF, process_clock(0, PROF)},
        {ITIMER_VIRTUAL, SIGVTALRM, process_clock(0, VIRT)},
    };
    for (const row &r : rows) {
        CHECK(set_handler(r.sig, (void *)on_period, SA_SIGINFO | SA_RESTART | SA_NODEFER) == 0);
        period_count = 0;
        long long start = read_clock(r.clk);
        itimerval v = itv(10000, 10000);
        CHECK(setitimer(r.which, &v) == 0);
        CHECK(spin_until(r.clk, start + 600 * kMsec));
        itimerval zero = itv(0), old;
        CHECK(setitimer(r.which, &zero, &old) == 0);
        long long spent = read_clock(r.clk) - start;
        CHECK(us_of(old.it_interval) == 12000);
        // The first expiry is 4 jiffies out, then one every 2.5: within
        // two of 1 + (spent - 4 jiffies) / 2.5 jiffies.
        long long fired = (long long)(period_count - 1) * 5 * kJiffy, due = 2 * (spent - 4 * kJiffy);
        CHECK(fired >= due - 15 * kJiffy && fired <= due + 10 * kJiffy);
    }
    return 0;
}

// ---------------------------------------------------------------- exit

int test_reaped_timer_reads_zero()
{
    struct row {
        int kind;
        int notify;
    };
    const row rows[] = {{SCHED, SIGEV_NONE}, {PROF, SIGEV_NONE}, {SCHED, SIGEV_SIGNAL}};
    for (const row &r : rows) {
        long pid = spawn(spin_forever);
        CHECK(pid > 0);
        sigevent sev = {};
        sev.sigev_notify = r.notify;
        sev.sigev_signo = SIGUSR2;
        int id = -1;
        CHECK(timer_create(process_clock((int)pid, r.kind), &sev, &id) == 0);
        itimerspec v = its(100 * kSec), cur;
        CHECK(timer_settime(id, 0, &v) == 0);
        CHECK(timer_gettime(id, &cur) == 0 && ns_of(cur.it_value) > 90 * kSec);
        sys_kill((int)pid, SIGKILL);
        CHECK(killed_by(reap(pid), SIGKILL));
        CHECK(timer_gettime(id, &cur) == 0 && ns_of(cur.it_value) == 0 && ns_of(cur.it_interval) == 0);
        CHECK(timer_delete(id) == 0);
    }
    // A thread's timer once the thread is gone.
    spinner_stop = 0;
    thread_done = 1;
    long t = spawn_thread(spinner, nullptr, thread_stack, sizeof(thread_stack), CLONE_CHILD_CLEARTID,
                          &thread_done);
    CHECK(t > 0);
    sigevent sev = {};
    sev.sigev_notify = SIGEV_NONE;
    int id = -1;
    CHECK(timer_create(thread_clock((int)t, SCHED), &sev, &id) == 0);
    itimerspec v = its(100 * kSec), cur;
    CHECK(timer_settime(id, 0, &v) == 0);
    spinner_stop = 1;
    for (int i = 0; i < 3000 && thread_done; i++)
        sleep_ms(5);
    CHECK(!thread_done);
    // Its release follows the wake-up closely.
    bool zero = false;
    for (int i = 0; i < 400 && !zero; i++) {
        CHECK(timer_gettime(id, &cur) == 0);
        zero = ns_of(cur.it_value) == 0;
        if (!zero)
            sleep_ms(5);
    }
    CHECK(zero);
    CHECK(timer_delete(id) == 0);
    return 0;
}

} // namespace

CASES({"clock_ids", test_clock_ids}, {"clock_readings", test_clock_readings},
      {"itimer_virtual_arming", test_itimer_virtual_arming}, {"itimer_periods", test_itimer_periods},
      {"rlimit_cpu", test_rlimit_cpu}, {"rlimit_rttime", test_rlimit_rttime}, {"sleeps", test_sleeps},
      {"timer_fires_after_cpu_time", test_timer_fires_after_cpu_time}, {"subtick_overruns", test_subtick_overruns},
      {"reaped_timer_reads_zero", test_reaped_timer_reads_zero}, )
