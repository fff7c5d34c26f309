// POSIX interval timers as a program sees them: timer_create's checks and
// ids, setting and reading, the signal's record, overruns of a timer whose
// signal waits, a fast timer whose signal is ignored, thread-directed and
// silent timers, signals left queued by a deleted or re-armed timer, the
// timers' end at exec and exit, /proc/PID/timers; and how late sleeps and
// timers wake.
//
// The optional argument names the clock mode the boot must be in: "hres"
// (high resolution), "lowres" (tickless, one-jiffy resolution) or
// "periodic".  Those boots run under an instruction-counted clock, where
// lateness repeats exactly, so it is held to tight bounds; without the
// argument (a plain boot on a busy host) only "never early" and a
// generous bound are checked.
#include "runtime/ulib.h"

#include <uapi/tovix/itimer.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/sigevent.h>

namespace {

constexpr int CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1, CLOCK_BOOTTIME = 7, CLOCK_TAI = 11;
constexpr int TIMER_ABSTIME = 1;
constexpr int SI_TIMER_USER = -2;
constexpr int SIG_A = 34, SIG_B = 35; // real-time: they queue, and no one else sends them
constexpr long long kUsec = 1000, kMsec = 1000 * kUsec, kSec = 1000 * kMsec;
constexpr long long kJiffy = 4 * kMsec;

// The mode the argument asks for; 0 when none was given.
enum Mode { kAny, kHres, kLowres, kPeriodic };
Mode wanted = kAny;

long timer_create(int clock, sigevent *ev, int *id) { return sys(__NR_timer_create, clock, L(ev), L(id)); }
long timer_settime(int id, int flags, const itimerspec *v, itimerspec *old = nullptr)
{
    return sys(__NR_timer_settime, id, flags, L(v), L(old));
}
long timer_gettime(int id, itimerspec *cur) { return sys(__NR_timer_gettime, id, L(cur)); }
long timer_getoverrun(int id) { return sys(__NR_timer_getoverrun, id); }
long timer_delete(int id) { return sys(__NR_timer_delete, id); }

long long now_ns(int clock = CLOCK_MONOTONIC)
{
    timespec t = {};
    sys(__NR_clock_gettime, clock, L(&t));
    return (long long)t.tv_sec * kSec + t.tv_nsec;
}
timespec ts_of(long long ns) { return timespec{(long)(ns / kSec), (long)(ns % kSec)}; }
long long ns_of(const timespec &t) { return (long long)t.tv_sec * kSec + t.tv_nsec; }
itimerspec its(long long value_ns, long long interval_ns = 0) { return itimerspec{ts_of(interval_ns), ts_of(value_ns)}; }

sigevent sigev(int notify, int signo, int value = 0, int tid = 0)
{
    sigevent ev;
    memset(&ev, 0, sizeof(ev));
    ev.sigev_notify = notify;
    ev.sigev_signo = signo;
    ev.sigev_value.sival_int = value;
    ev.sigev_notify_thread_id = tid;
    return ev;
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

// Takes one pending `sig` (blocked by the caller), waiting up to
// timeout_ns; its number or a negative error (-EAGAIN: none came).
long take(int sig, siginfo_t *info, long long timeout_ns)
{
    sigset_t s = sigset_of(sig);
    timespec t = ts_of(timeout_ns);
    memset(info, 0, sizeof(*info));
    return sys(__NR_rt_sigtimedwait, L(&s), L(info), L(&t), 8);
}
// What the monotonic clock resolves: a periodic timer's interval is
// raised to it.
long long resolution()
{
    timespec res = {};
    sys(__NR_clock_getres, CLOCK_MONOTONIC, L(&res));
    return ns_of(res);
}
long long effective(long long interval)
{
    long long res = resolution();
    return interval < res ? res : interval;
}

bool pending(int sig)
{
    sigset_t set = {};
    sys(__NR_rt_sigpending, L(&set), 8);
    return sigset_has(set, sig);
}

int count_of(const char *hay, const char *needle)
{
    int c = 0;
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            c++;
    return c;
}
// "prefix" followed by a decimal number, written into a buffer.
const char *with_num(char *buf, const char *prefix, long v)
{
    size_t n = strlen(prefix);
    memcpy(buf, prefix, n);
    char num[16];
    utoa((unsigned long)v, num);
    memcpy(buf + n, num, strlen(num) + 1);
    return buf;
}

volatile int handled;
volatile int handled_tid;
void on_signal(int, siginfo_t *, void *)
{
    handled_tid = (int)sys_gettid();
    handled = handled + 1;
}

// ---------------------------------------------------------------- calls

int test_default_notification()
{
    CHECK(block(SIGALRM) == 0);
    sys_alarm(0);
    int ids[2];
    for (int &id : ids)
        CHECK(timer_create(CLOCK_MONOTONIC, nullptr, &id) == 0);
    CHECK(ids[1] == ids[0] + 1);
    // The second one fires: the record names it, by id and by value.
    itimerspec v = its(2 * kMsec);
    CHECK(timer_settime(ids[1], 0, &v) == 0);
    siginfo_t info;
    CHECK(take(SIGALRM, &info, 5 * kSec) == SIGALRM);
    CHECK(info.si_signo == SIGALRM && info.si_code == SI_TIMER_USER && info.si_errno == 0);
    CHECK(info.si_tid == ids[1] && info.si_value.sival_int == ids[1] && info.si_overrun == 0);
    // The kernel's own word in the record stays in the kernel.
    CHECK(info.si_sys_private == 0);
    // A handler sees the same record.
    CHECK(set_handler(SIGALRM, (void *)on_signal, SA_SIGINFO) == 0);
    CHECK(unblock(SIGALRM) == 0);
    CHECK(timer_settime(ids[0], 0, &v) == 0);
    for (int i = 0; i < 1000 && !handled; i++)
        sleep_ms(5);
    CHECK(handled == 1);
    return 0;
}

int test_refused_arguments()
{
    int id = -1;
    // Clocks that cannot make timers, and clocks that do not exist.
    struct clock_row {
        int clock;
        long err;
    };
    const clock_row clocks[] = {{4, -EOPNOTSUPP}, {5, -EOPNOTSUPP}, {6, -EOPNOTSUPP}, {10, -EINVAL},
                                {12, -EINVAL},     {15, -EINVAL},     {16, -EINVAL},     {1000, -EINVAL}};
    for (const clock_row &r : clocks)
        CHECK(timer_create(r.clock, nullptr, &id) == r.err);

    long child = sys_fork();
    if (child == 0) {
        sys_pause();
        sys_exit(0);
    }
    CHECK(child > 0);
    int self = (int)sys_gettid();
    struct event_row {
        int notify, signo, tid;
        long err;
    };
    const event_row events[] = {
        {SIGEV_SIGNAL, 0, 0, -EINVAL},
        {SIGEV_SIGNAL, 65, 0, -EINVAL},
        {SIGEV_SIGNAL, -1, 0, -EINVAL},
        {SIGEV_SIGNAL, 64, 0, 0},
        {SIGEV_SIGNAL, 1, 0, 0},
        {SIGEV_NONE, 0, 0, 0},
        {SIGEV_NONE, 65, 0, 0},
        {SIGEV_THREAD, 0, 0, -EINVAL},
        {SIGEV_THREAD, SIG_A, 0, 0},
        {SIGEV_SIGNAL | SIGEV_THREAD_ID, SIG_A, self, 0},
        {SIGEV_SIGNAL | SIGEV_THREAD_ID, 0, self, -EINVAL},
        {SIGEV_NONE | SIGEV_THREAD_ID, SIG_A, self, -EINVAL},
        {SIGEV_THREAD | SIGEV_THREAD_ID, SIG_A, self, -EINVAL},
        {SIGEV_SIGNAL | SIGEV_THREAD_ID, SIG_A, (int)child, -EINVAL}, // another process's thread
        {SIGEV_SIGNAL | SIGEV_THREAD_ID, SIG_A, 0, -EINVAL},
        {SIGEV_SIGNAL | SIGEV_THREAD_ID, SIG_A, 0x3fffffff, -EINVAL},
    };
    int made = 0;
    for (const event_row &r : events) {
        sigevent ev = sigev(r.notify, r.signo, 0, r.tid);
        id = -1;
        long ret = timer_create(CLOCK_MONOTONIC, &ev, &id);
        if (ret != r.err) {
            print_num("timer_create notify", r.notify);
            print_num("  signo", r.signo);
            print_num("  result", ret);
        }
        CHECK(ret == r.err);
        made += ret == 0;
    }
    sys_kill((int)child, SIGKILL);
    CHECK(reap(child) >= 0);

    // Unreadable event, unwritable id: nothing is left behind.
    CHECK(timer_create(CLOCK_MONOTONIC, (sigevent *)16, &id) == -EFAULT);
    CHECK(timer_create(CLOCK_MONOTONIC, nullptr, (int *)16) == -EFAULT);
    if (proc_ready()) {
        static char buf[8192];
        CHECK(read_file("/proc/self/timers", buf, sizeof(buf)) > 0);
        CHECK(count_of(buf, "ClockID: ") == made);
    }

    CHECK(timer_create(CLOCK_MONOTONIC, nullptr, &id) == 0);
    struct set_row {
        long long value_sec, value_nsec, interval_sec, interval_nsec;
    };
    const set_row settings[] = {
        {0, 1000000000, 0, 0}, {0, 0, 0, 1000000000}, {-1, 0, 0, 0},
        {0, -1, 0, 0},         {0, 0, -1, 0},         {1, 0, 0, -1},
    };
    for (const set_row &r : settings) {
        itimerspec v{{(long)r.interval_sec, (long)r.interval_nsec}, {(long)r.value_sec, (long)r.value_nsec}};
        itimerspec old = its(77, 77);
        CHECK(timer_settime(id, 0, &v, &old) == -EINVAL);
        CHECK(ns_of(old.it_value) == 77); // not written
    }
    CHECK(timer_settime(id, 0, nullptr) == -EINVAL);
    CHECK(timer_settime(id, 0, (itimerspec *)16) == -EFAULT);
    // An old setting that cannot be written is reported after the new
    // one took.
    itimerspec v = its(30 * kSec);
    CHECK(timer_settime(id, 0, &v, (itimerspec *)16) == -EFAULT);
    itimerspec cur;
    CHECK(timer_gettime(id, &cur) == 0 && ns_of(cur.it_value) > 29 * kSec);
    CHECK(timer_gettime(id, (itimerspec *)16) == -EFAULT);

    // Ids that name no timer of this process.
    const int bad_ids[] = {-1, id + 1, 0x7fffffff, (int)0x80000000};
    for (int bad : bad_ids) {
        CHECK(timer_settime(bad, 0, &v) == -EINVAL);
        CHECK(timer_gettime(bad, &cur) == -EINVAL);
        CHECK(timer_getoverrun(bad) == -EINVAL);
        CHECK(timer_delete(bad) == -EINVAL);
    }
    CHECK(timer_delete(id) == 0);
    CHECK(timer_delete(id) == -EINVAL);
    CHECK(timer_gettime(id, &cur) == -EINVAL);

    // The monotonic clock cannot be set.
    timespec t = {1, 0};
    CHECK(sys(__NR_clock_settime, CLOCK_MONOTONIC, L(&t)) == -EINVAL);
    return 0;
}

// Ids count up per process from 0, are not reused at once, and a child
// starts its own count.
int test_ids()
{
    int id[4];
    for (int i = 0; i < 3; i++)
        CHECK(timer_create(CLOCK_MONOTONIC, nullptr, &id[i]) == 0 && id[i] == i);
    CHECK(timer_delete(id[1]) == 0);
    CHECK(timer_create(CLOCK_MONOTONIC, nullptr, &id[3]) == 0 && id[3] == 3);
    long pid = sys_fork();
    if (pid == 0) {
        int c = -1;
        // A child has no timers and counts from 0.
        sys_exit(timer_gettime(0, nullptr) == -EINVAL && timer_create(CLOCK_MONOTONIC, nullptr, &c) == 0 && c == 0
                     ? 0
                     : 1);
    }
    CHECK(exited_with(reap(pid), 0));
    // Two processes' timers with the same id stay apart.
    itimerspec cur;
    CHECK(timer_gettime(0, &cur) == 0 && timer_gettime(1, &cur) == -EINVAL);
    return 0;
}

int test_setting_and_reading()
{
    CHECK(block(SIG_A) == 0);
    sigevent ev = sigev(SIGEV_SIGNAL, SIG_A, 5);
    int id;
    CHECK(timer_create(CLOCK_MONOTONIC, &ev, &id) == 0);
    itimerspec cur, old;
    // Created disarmed.
    CHECK(timer_gettime(id, &cur) == 0 && ns_of(cur.it_value) == 0 && ns_of(cur.it_interval) == 0);

    itimerspec v = its(10 * kSec, 3 * kSec);
    CHECK(timer_settime(id, 0, &v, &old) == 0);
    CHECK(ns_of(old.it_value) == 0 && ns_of(old.it_interval) == 0);
    CHECK(timer_gettime(id, &cur) == 0);
    CHECK(ns_of(cur.it_value) > 9 * kSec && ns_of(cur.it_value) <= 10 * kSec);
    CHECK(ns_of(cur.it_interval) == 3 * kSec);
    // Re-arming answers the old setting; zero disarms.
    itimerspec zero = its(0, 5 * kSec);
    CHECK(timer_settime(id, 0, &zero, &old) == 0);
    CHECK(ns_of(old.it_value) > 9 * kSec && ns_of(old.it_interval) == 3 * kSec);
    CHECK(timer_gettime(id, &cur) == 0 && ns_of(cur.it_value) == 0 && ns_of(cur.it_interval) == 0);

    // Absolute expiries, on every clock that makes timers: one in the
    // past fires at once, one a second ahead reads at most a second.
    const int timer_clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME, CLOCK_TAI};
    for (int clock : timer_clocks) {
        int t;
        CHECK(timer_create(clock, &ev, &t) == 0);
        itimerspec a = its(now_ns(clock) + kSec);
        CHECK(timer_settime(t, TIMER_ABSTIME, &a) == 0);
        CHECK(timer_gettime(t, &cur) == 0 && ns_of(cur.it_value) > 0 && ns_of(cur.it_value) <= kSec);
        itimerspec past = its(1);
        CHECK(timer_settime(t, TIMER_ABSTIME, &past) == 0);
        siginfo_t info;
        CHECK(take(SIG_A, &info, 5 * kSec) == SIG_A && info.si_tid == t && info.si_value.sival_int == 5);
        // A fired one-shot timer reads as disarmed.
        CHECK(timer_gettime(t, &cur) == 0 && ns_of(cur.it_value) == 0);
        itimerspec rel = its(kMsec);
        long long t0 = now_ns();
        CHECK(timer_settime(t, 0, &rel) == 0);
        CHECK(take(SIG_A, &info, 5 * kSec) == SIG_A && info.si_tid == t);
        CHECK(now_ns() - t0 >= kMsec);
        CHECK(timer_delete(t) == 0);
    }
    return 0;
}

// A notification-none timer counts down and never signals.
int test_sigev_none()
{
    CHECK(block(SIG_A) == 0);
    CHECK(set_handler(SIGALRM, (void *)on_signal, SA_SIGINFO) == 0);
    sigevent ev = sigev(SIGEV_NONE, SIG_A);
    int once, periodic, counting;
    CHECK(timer_create(CLOCK_MONOTONIC, &ev, &once) == 0);
    CHECK(timer_create(CLOCK_MONOTONIC, &ev, &periodic) == 0);
    CHECK(timer_create(CLOCK_MONOTONIC, &ev, &counting) == 0);
    // The count-down is read from a timer far from its expiry, so that a
    // guest held up by its host cannot see it run out between reads.
    itimerspec v1 = its(40 * kMsec), v2 = its(10 * kMsec, 10 * kMsec), v3 = its(600 * kSec), cur;
    CHECK(timer_settime(once, 0, &v1) == 0 && timer_settime(periodic, 0, &v2) == 0);
    CHECK(timer_settime(counting, 0, &v3) == 0);
    long long prev = 600 * kSec + 1;
    for (int i = 0; i < 3; i++) {
        CHECK(timer_gettime(counting, &cur) == 0);
        CHECK(ns_of(cur.it_value) > 0 && ns_of(cur.it_value) < prev);
        prev = ns_of(cur.it_value);
        sleep_ms(5);
    }
    CHECK(timer_delete(counting) == 0);
    sleep_ms(60);
    // Expired: zero, not the 1 ns of a due timer with a signal.
    CHECK(timer_gettime(once, &cur) == 0 && ns_of(cur.it_value) == 0 && ns_of(cur.it_interval) == 0);
    // The periodic one reads from its next period.
    CHECK(timer_gettime(periodic, &cur) == 0);
    CHECK(ns_of(cur.it_value) > 0 && ns_of(cur.it_value) <= 10 * kMsec && ns_of(cur.it_interval) == 10 * kMsec);
    CHECK(!pending(SIG_A) && handled == 0);
    siginfo_t info;
    CHECK(take(SIG_A, &info, 0) == -EAGAIN);
    return 0;
}

// A 1-ms periodic timer whose signal stays blocked for 100 ms queues one
// signal; its delivery reports the periods missed meanwhile.
int test_overruns()
{
    sys_alarm(0);
    CHECK(block(SIGALRM) == 0 && block(SIG_A) == 0);
    int id;
    CHECK(timer_create(CLOCK_MONOTONIC, nullptr, &id) == 0);
    itimerspec v = its(kMsec, kMsec);
    long long a0 = now_ns();
    CHECK(timer_settime(id, 0, &v) == 0);
    long long a1 = now_ns();
    sleep_ms(100);
    long long b0 = now_ns();
    CHECK(pending(SIGALRM));
    siginfo_t info;
    CHECK(take(SIGALRM, &info, 0) == SIGALRM);
    long long b1 = now_ns();
    // The first expiry 1 ms after arming, then one each period (the
    // interval raised to the clock's resolution): all those before the
    // delivery are counted.
    long long p = effective(kMsec);
    long long lo = (b0 - a1 - kMsec) / p, hi = (b1 - a0 - kMsec) / p;
    if (info.si_overrun < lo || info.si_overrun > hi) {
        print_num("overrun", info.si_overrun);
        print_num("  expected at least", (long)lo);
        print_num("  and at most", (long)hi);
    }
    CHECK(info.si_overrun >= lo && info.si_overrun <= hi);
    CHECK(timer_getoverrun(id) == info.si_overrun);
    CHECK(timer_delete(id) == 0);

    // The same on a queueing signal: still one record, however long the
    // signal waits.
    sigevent ev = sigev(SIGEV_SIGNAL, SIG_A);
    CHECK(timer_create(CLOCK_MONOTONIC, &ev, &id) == 0);
    CHECK(timer_settime(id, 0, &v) == 0);
    sleep_ms(50);
    itimerspec off = its(0);
    CHECK(timer_settime(id, 0, &off) == 0);
    CHECK(take(SIG_A, &info, 0) == SIG_A);
    CHECK(take(SIG_A, &info, 0) == -EAGAIN);
    return 0;
}

// Settings changed while a signal waits: the stale signal re-arms nothing
// and reports no overruns; a deleted timer's signal is still delivered.
int test_stale_signals()
{
    CHECK(block(SIG_A) == 0);
    sigevent ev = sigev(SIGEV_SIGNAL, SIG_A, 9);
    int id;
    CHECK(timer_create(CLOCK_MONOTONIC, &ev, &id) == 0);
    itimerspec fast = its(kMsec, kMsec), slow = its(3600 * kSec, 3600 * kSec), cur;
    CHECK(timer_settime(id, 0, &fast) == 0);
    sleep_ms(20);
    CHECK(pending(SIG_A));
    CHECK(timer_settime(id, 0, &slow) == 0);
    siginfo_t info;
    CHECK(take(SIG_A, &info, 0) == SIG_A);
    CHECK(info.si_tid == id && info.si_overrun == 0 && timer_getoverrun(id) == 0);
    // Still the new setting: the stale delivery did not move it.
    CHECK(timer_gettime(id, &cur) == 0 && ns_of(cur.it_value) > 3599 * kSec);
    CHECK(take(SIG_A, &info, 10 * kMsec) == -EAGAIN);

    // Deleted while its signal waits, many times over: the signal comes
    // once each time, naming the dead timer, and its id stays dead.
    for (int round = 0; round < 200; round++) {
        int t;
        CHECK(timer_create(CLOCK_MONOTONIC, &ev, &t) == 0);
        itimerspec v = round % 2 ? its(10 * kUsec) : its(10 * kUsec, 10 * kUsec);
        CHECK(timer_settime(t, 0, &v) == 0);
        while (!pending(SIG_A))
            sys_yield();
        CHECK(timer_delete(t) == 0);
        CHECK(take(SIG_A, &info, 0) == SIG_A && info.si_tid == t);
        CHECK(take(SIG_A, &info, 0) == -EAGAIN);
        CHECK(timer_getoverrun(t) == -EINVAL);
    }
    // And deleted while it runs unblocked into a handler.
    CHECK(set_handler(SIG_B, (void *)on_signal, SA_SIGINFO) == 0);
    sigevent evb = sigev(SIGEV_SIGNAL, SIG_B);
    for (int round = 0; round < 200; round++) {
        int t;
        CHECK(timer_create(CLOCK_MONOTONIC, &evb, &t) == 0);
        itimerspec v = its(20 * kUsec, 20 * kUsec);
        CHECK(timer_settime(t, 0, &v) == 0);
        for (int spin = 0; spin < round % 7 * 100; spin++)
            __asm__ __volatile__("" ::: "memory");
        CHECK(timer_delete(t) == 0);
    }
    return 0;
}

// A 100-us periodic timer whose signal is ignored keeps running on its
// own, at most once a jiffy, counting its periods.
int test_ignored_fast_timer()
{
    k_sigaction_user ign = {};
    ign.handler = (void *)SIG_IGN;
    CHECK(sys_rt_sigaction(SIG_A, &ign, nullptr) == 0);
    sigevent ev = sigev(SIGEV_SIGNAL, SIG_A);
    int id;
    CHECK(timer_create(CLOCK_MONOTONIC, &ev, &id) == 0);
    itimerspec v = its(100 * kUsec, 100 * kUsec), cur;
    long long t0 = now_ns();
    CHECK(timer_settime(id, 0, &v) == 0);
    // After its first expiry it waits about a jiffy between runs, so its
    // next expiry is mostly more than one period away.
    sleep_ms(2);
    int far = 0;
    for (int i = 0; i < 20; i++) {
        CHECK(timer_gettime(id, &cur) == 0);
        CHECK(ns_of(cur.it_interval) == 100 * kUsec);
        CHECK(ns_of(cur.it_value) > 0 && ns_of(cur.it_value) <= kJiffy + effective(100 * kUsec));
        far += ns_of(cur.it_value) > 200 * kUsec;
        sleep_ms(1);
    }
    CHECK(far > 0);
    sleep_ms(30);
    // Catching it again: the next run queues the signal, whose delivery
    // reports every period since the start.
    CHECK(block(SIG_A) == 0);
    CHECK(set_handler(SIG_A, (void *)on_signal, SA_SIGINFO) == 0);
    siginfo_t info;
    CHECK(take(SIG_A, &info, 5 * kSec) == SIG_A);
    long long t1 = now_ns();
    long long elapsed = t1 - t0;
    CHECK(elapsed >= 50 * kMsec);
    long long p = effective(100 * kUsec);
    CHECK(info.si_overrun >= 50 * kMsec / p - 2 && info.si_overrun <= elapsed / p);
    return 0;
}

// ---------------------------------------------------------------- threads

char thread_stack[16384] __attribute__((aligned(16)));
volatile u32 thread_tid;
volatile int thread_go, thread_got;

// Waits, with SIG_A blocked, for the timer's signal meant for it.
int waiting_thread(void *)
{
    block(SIG_A);
    thread_go = 1;
    siginfo_t info;
    long r = take(SIG_A, &info, 5 * kSec);
    thread_got = r == SIG_A ? info.si_tid + 1 : -1;
    return 0;
}
volatile int thread_release;
int exiting_thread(void *)
{
    block(SIG_A);
    thread_go = 1;
    while (!thread_release)
        sys_yield();
    return 0;
}

bool wait_thread_gone()
{
    for (int i = 0; i < 2000 && thread_tid; i++)
        sleep_ms(1);
    return thread_tid == 0;
}

int test_thread_target()
{
    // The main thread catches SIG_A: a process-wide signal would land
    // here; the thread-directed one must wait for the thread.
    CHECK(set_handler(SIG_A, (void *)on_signal, SA_SIGINFO) == 0);
    CHECK(unblock(SIG_A) == 0);
    long tid = spawn_thread(waiting_thread, nullptr, thread_stack, sizeof(thread_stack),
                            CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID, &thread_tid);
    CHECK(tid > 0);
    while (!thread_go)
        sys_yield();
    sigevent ev = sigev(SIGEV_SIGNAL | SIGEV_THREAD_ID, SIG_A, 0, (int)tid);
    int id;
    CHECK(timer_create(CLOCK_MONOTONIC, &ev, &id) == 0);
    if (proc_ready()) {
        static char buf[4096], line[64];
        CHECK(read_file("/proc/self/timers", buf, sizeof(buf)) > 0);
        CHECK(contains(buf, with_num(line, "notify: signal/tid.", tid)));
    }
    itimerspec v = its(5 * kMsec);
    CHECK(timer_settime(id, 0, &v) == 0);
    CHECK(wait_thread_gone());
    CHECK(thread_got == id + 1);
    CHECK(handled == 0);

    // The named thread is gone: the timer still runs, fires into nothing,
    // and is deleted as usual.
    itimerspec p = its(kMsec, kMsec), cur;
    CHECK(timer_settime(id, 0, &p) == 0);
    sleep_ms(20);
    CHECK(handled == 0 && !pending(SIG_A));
    CHECK(timer_gettime(id, &cur) == 0 && ns_of(cur.it_interval) == kMsec);
    CHECK(timer_delete(id) == 0);

    // A thread that exits while its timer runs: what it had pending goes
    // with it, and nothing reaches the rest of the process.
    thread_tid = 0;
    thread_go = 0;
    tid = spawn_thread(exiting_thread, nullptr, thread_stack, sizeof(thread_stack),
                       CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID, &thread_tid);
    CHECK(tid > 0);
    while (!thread_go)
        sys_yield();
    ev = sigev(SIGEV_SIGNAL | SIGEV_THREAD_ID, SIG_A, 0, (int)tid);
    CHECK(timer_create(CLOCK_MONOTONIC, &ev, &id) == 0);
    CHECK(timer_settime(id, 0, &p) == 0);
    sleep_ms(5);
    thread_release = 1;
    CHECK(wait_thread_gone());
    sleep_ms(10);
    CHECK(handled == 0 && !pending(SIG_A));
    CHECK(timer_gettime(id, &cur) == 0 && ns_of(cur.it_interval) == kMsec);
    CHECK(timer_delete(id) == 0);
    // A thread that is gone cannot be named.
    CHECK(timer_create(CLOCK_MONOTONIC, &ev, &id) == -EINVAL);
    return 0;
}

// ---------------------------------------------------------------- files

int test_proc_timers()
{
    CHECK(proc_ready());
    CHECK(block(SIG_A) == 0);
    static char buf[4096], line[64];
    CHECK(read_file("/proc/self/timers", buf, sizeof(buf)) == 0);
    int a, b, c;
    CHECK(timer_create(CLOCK_MONOTONIC, nullptr, &a) == 0);
    sigevent none = sigev(SIGEV_NONE, 0);
    CHECK(timer_create(CLOCK_REALTIME, &none, &b) == 0);
    sigevent th = sigev(SIGEV_SIGNAL | SIGEV_THREAD_ID, SIG_A, 0x1234, (int)sys_gettid());
    CHECK(timer_create(CLOCK_BOOTTIME, &th, &c) == 0);
    CHECK(read_file("/proc/self/timers", buf, sizeof(buf)) > 0);
    CHECK(count_of(buf, "ClockID: ") == 3 && count_of(buf, "\nID: ") == 2 && starts_with(buf, "ID: "));
    long pid = sys_getpid();
    // Newest first.
    CHECK(starts_with(buf, "ID: 2\nsignal: 34/"));
    CHECK(contains(buf, with_num(line, "1234\nnotify: signal/tid.", pid)));
    CHECK(contains(buf, "\nClockID: 7\nID: 1\nsignal: 0/"));
    CHECK(contains(buf, with_num(line, "\nnotify: none/pid.", pid)));
    CHECK(contains(buf, "\nClockID: 0\nID: 0\nsignal: 14/"));
    CHECK(contains(buf, with_num(line, "\nnotify: signal/pid.", pid)));
    int len = (int)strlen(buf);
    CHECK(len > 12 && !memcmp(buf + len - 12, "\nClockID: 1\n", 12));
    CHECK(timer_delete(b) == 0);
    CHECK(read_file("/proc/self/timers", buf, sizeof(buf)) > 0);
    CHECK(count_of(buf, "ClockID: ") == 2 && !contains(buf, "\nID: 1\n"));
    return 0;
}

// ---------------------------------------------------------------- exec and exit

constexpr int kMany = 100;

// Arms kMany fast periodic timers with their signals blocked, so that
// many wait queued when the process ends or execs.
int arm_many()
{
    CHECK(block(SIG_A) == 0 && block(SIGALRM) == 0);
    sigevent ev = sigev(SIGEV_SIGNAL, SIG_A);
    for (int i = 0; i < kMany; i++) {
        int id;
        CHECK(timer_create(i % 2 ? CLOCK_MONOTONIC : CLOCK_REALTIME, i % 3 ? &ev : nullptr, &id) == 0);
        itimerspec v = its(10 * kUsec * (i % 5 + 1), 10 * kUsec * (i % 5 + 1));
        CHECK(timer_settime(id, 0, &v) == 0);
    }
    sleep_ms(5);
    return 0;
}

// The program image after the exec: no timer survived, none of their
// signals is pending (the blocked mask survives the exec).
int after_exec()
{
    itimerspec cur;
    for (int i = 0; i < kMany; i++)
        CHECK(timer_gettime(i, &cur) == -EINVAL);
    CHECK(!pending(SIG_A) && !pending(SIGALRM));
    static char buf[1024];
    CHECK(read_file("/proc/self/timers", buf, sizeof(buf)) == 0);
    sleep_ms(10);
    CHECK(!pending(SIG_A) && !pending(SIGALRM));
    return 0;
}

int exec_with_timers(void *)
{
    int r = arm_many();
    if (r)
        return r;
    const char *argv[] = {"/bin/t_timers", "after_exec", nullptr};
    const char *envp[] = {nullptr};
    sys_execve(argv[0], argv, envp);
    return 99;
}

int exit_with_timers(void *)
{
    int r = arm_many();
    return r ? r : 42;
}

// The timer cache's line of /proc/slabinfo, just past its name, or null.
const char *timer_cache_line(char *buf, size_t size)
{
    if (read_file("/proc/slabinfo", buf, size) <= 0)
        return nullptr;
    const char *p = buf;
    for (; *p; p++)
        if ((p == buf || p[-1] == '\n') && starts_with(p, "posix_timers_cache "))
            break;
    return *p ? p + strlen("posix_timers_cache ") : nullptr;
}

long next_number(const char **pp)
{
    const char *p = *pp;
    while (*p == ' ' || *p == ':' || (*p >= 'a' && *p <= 'z'))
        p++;
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    *pp = p;
    return v;
}

// The timer objects in use, from /proc/slabinfo, or -1 when there is no
// such file.  Its active count includes the freed objects the CPUs' stacks
// keep for reuse: re-tuning the cache to the sizes it has gives it empty
// stacks and its old stacks' objects back to the slabs, so the count read
// right after is what is in use.
long timer_cache_count()
{
    static char buf[65536];
    const char *p = timer_cache_line(buf, sizeof buf);
    if (!p)
        return -1;
    long fields[8];
    for (long &f : fields)
        f = next_number(&p); // 5 counts, then limit, batchcount, shared
    char cmd[96] = "posix_timers_cache", num[24];
    size_t at = strlen(cmd);
    for (int i = 5; i < 8; i++) {
        cmd[at++] = ' ';
        utoa((unsigned long)fields[i], num);
        memcpy(cmd + at, num, strlen(num));
        at += strlen(num);
    }
    cmd[at] = '\0';
    if (write_text_file("/proc/slabinfo", cmd) != (long)at)
        return -2;
    p = timer_cache_line(buf, sizeof buf);
    return p ? next_number(&p) : -1;
}

int test_exec_and_exit()
{
    CHECK(proc_ready());
    long before = timer_cache_count();
    CHECK(before != -2);
    if (before < 0)
        print("t_timers: no /proc/slabinfo: the timer cache's count is not checked\n");
    for (int round = 0; round < 3; round++) {
        CHECK(exited_with(in_child(exec_with_timers), 0));
        CHECK(exited_with(in_child(exit_with_timers), 42));
    }
    // Killed while its timers run.
    long pid = sys_fork();
    if (pid == 0) {
        arm_many();
        for (;;)
            sys_pause();
    }
    sleep_ms(10);
    CHECK(sys_kill((int)pid, SIGKILL) == 0);
    CHECK(killed_by(reap(pid), SIGKILL));
    if (before >= 0) {
        // Freed after a grace period: give it a moment.  Timers of the
        // cases before may still have been waiting for theirs when
        // `before` was read, so fewer is fine; more is a leak.
        long after = -1;
        for (int i = 0; i < 100 && (after = timer_cache_count()) > before; i++)
            sleep_ms(10);
        if (after > before) {
            print_num("t_timers: timer objects in use before ", before);
            print_num("t_timers: timer objects in use after ", after);
        }
        CHECK(after >= 0 && after <= before);
    }
    return 0;
}

// alarm's rounding of what is left, in this boot's clock mode (t_itimer's
// own case).
int test_alarm_rounding()
{
    const char *argv[] = {"/bin/t_itimer", "alarm_rounding", nullptr};
    const char *envp[] = {nullptr};
    int status = run_program(argv[0], argv, envp);
    if (status != 0)
        print_num("t_timers: t_itimer alarm_rounding status", status);
    CHECK(status == 0);
    return 0;
}

// A timer that is due but whose expiry has not run yet reads as armed:
// 1 us for setitimer, 1 ns for timer_gettime.  At one-jiffy resolution
// the expiry waits for the tick, so a short busy wait after arming finds
// it due; in high resolution it runs at once and reads as disarmed.
int test_due_timers_read_as_armed()
{
    sys_alarm(0);
    CHECK(block(SIGALRM) == 0 && block(SIG_A) == 0);
    sigevent ev = sigev(SIGEV_SIGNAL, SIG_A);
    int id;
    CHECK(timer_create(CLOCK_MONOTONIC, &ev, &id) == 0);
    bool hres = resolution() == 1;
    bool seen_itimer = false, seen_posix = false;
    siginfo_t info;
    for (int attempt = 0; attempt < 50 && !(seen_itimer && seen_posix); attempt++) {
        itimerval v = {{0, 0}, {0, 1}}, cur;
        itimerspec p = its(1000), pcur;
        CHECK(sys(__NR_setitimer, ITIMER_REAL, L(&v), 0) == 0 && timer_settime(id, 0, &p) == 0);
        long long t0 = now_ns();
        while (now_ns() - t0 < 20 * kUsec)
            ;
        CHECK(sys(__NR_getitimer, ITIMER_REAL, L(&cur)) == 0 && timer_gettime(id, &pcur) == 0);
        long long left_us = (long long)cur.it_value.tv_sec * 1000000 + cur.it_value.tv_usec;
        bool ran = left_us == 0 && ns_of(pcur.it_value) == 0;
        if (hres && !ran && wanted == kAny) {
            // Only the counted clock promises the interrupt within the
            // busy wait; on a free-running one try again.
        } else if (hres) {
            // Already run: disarmed, the signals sent.
            CHECK(left_us == 0 && ns_of(pcur.it_value) == 0);
            CHECK(pending(SIGALRM) && pending(SIG_A));
            seen_itimer = seen_posix = true;
        } else {
            // 1 unless a tick came in between and ran them.
            CHECK(left_us == 1 || (left_us == 0 && pending(SIGALRM)));
            CHECK(ns_of(pcur.it_value) == 1 || (ns_of(pcur.it_value) == 0 && pending(SIG_A)));
            seen_itimer |= left_us == 1;
            seen_posix |= ns_of(pcur.it_value) == 1;
        }
        CHECK(take(SIGALRM, &info, 5 * kSec) == SIGALRM);
        CHECK(take(SIG_A, &info, 5 * kSec) == SIG_A);
    }
    CHECK(seen_itimer && seen_posix);
    return 0;
}

// ---------------------------------------------------------------- precision

// How late a wake-up may be in the boot's mode: the sleeper's slack in
// high resolution, two jiffies otherwise, each plus 50 us for the path from
// the timer's interrupt to the sleeper reading the clock (a sleep that
// starts just after a tick ends two jiffies later, and only that path's
// instructions decide by how much it passes them); and a generous second
// where wall time is not counted by instructions.
long long slack_ns() { return sys(__NR_prctl, PR_GET_TIMERSLACK, 0, 0, 0, 0); }

bool high_res() { return resolution() == 1; }

long long late_bound()
{
    if (wanted == kAny)
        return kSec;
    if (high_res())
        return slack_ns() + 50 * kUsec;
    return 2 * kJiffy + 50 * kUsec;
}

enum Way { kNanosleep, kClockRel, kClockAbs, kTimerOnce, kTimerPeriodic, kSetitimer };
const char *const way_names[] = {"nanosleep",           "clock_nanosleep rel", "clock_nanosleep abs",
                                 "timer_settime once",  "timer_settime periodic", "setitimer"};

// One wait of d ns; the lateness, or -1 for an early or failed wake-up.
long long wait_once(Way way, long long d, int timer)
{
    siginfo_t info;
    long long t0 = now_ns(), target = t0 + d;
    switch (way) {
    case kNanosleep: {
        timespec t = ts_of(d);
        if (sys(__NR_nanosleep, L(&t), 0) != 0)
            return -1;
        break;
    }
    case kClockRel:
    case kClockAbs: {
        timespec t = ts_of(way == kClockAbs ? target : d);
        if (sys(__NR_clock_nanosleep, CLOCK_MONOTONIC, way == kClockAbs ? TIMER_ABSTIME : 0, L(&t), 0) != 0)
            return -1;
        break;
    }
    case kTimerOnce: {
        itimerspec v = its(d);
        if (timer_settime(timer, 0, &v) != 0 || take(SIG_A, &info, 10 * kSec) != SIG_A)
            return -1;
        break;
    }
    case kSetitimer: {
        itimerval v = {{0, 0}, {(long)(d / kSec), (long)(d % kSec / kUsec)}};
        if (sys(__NR_setitimer, ITIMER_REAL, L(&v), 0) != 0 || take(SIGALRM, &info, 10 * kSec) != SIGALRM)
            return -1;
        break;
    }
    case kTimerPeriodic: {
        // Five deliveries; each must come after the periods it reports.
        itimerspec v = its(d, d);
        if (timer_settime(timer, 0, &v) != 0)
            return -1;
        long long periods = 0, worst = 0, p = effective(d);
        for (int i = 0; i < 5; i++) {
            if (take(SIG_A, &info, 10 * kSec) != SIG_A)
                return -1;
            long long t1 = now_ns();
            periods += 1 + info.si_overrun;
            // The first expiry d after arming, then one each period.
            long long late = t1 - (t0 + d + (periods - 1) * p);
            if (late < 0)
                return -1;
            // The first signal wakes its taker as a one-shot would; later
            // ones may be up to a period past the last period they count
            // (more would have been one more overrun).
            long long over = i == 0 ? late : late - p;
            if (over > worst)
                worst = over;
        }
        itimerspec off = its(0);
        timer_settime(timer, 0, &off);
        // A period that ran out after the last take left its signal
        // queued, and disarming does not take it back: the next wait
        // must not find it.
        while (take(SIG_A, &info, 0) == SIG_A)
            ;
        return worst;
    }
    }
    long long late = now_ns() - target;
    return late < 0 ? -1 : late;
}

int test_precision()
{
    sys_alarm(0);
    CHECK(block(SIG_A) == 0 && block(SIGALRM) == 0);
    sigevent ev = sigev(SIGEV_SIGNAL, SIG_A);
    int timer;
    CHECK(timer_create(CLOCK_MONOTONIC, &ev, &timer) == 0);
    const long long bound = late_bound();
    const long long durations[] = {10 * kUsec, 100 * kUsec, kMsec, 9 * kMsec};
    int failed = 0;
    for (int w = kNanosleep; w <= kSetitimer; w++) {
        for (long long d : durations) {
            long long worst = 0;
            for (int rep = 0; rep < 3; rep++) {
                long long late = wait_once((Way)w, d, timer);
                if (late < 0) {
                    worst = -1;
                    break;
                }
                if (late > worst)
                    worst = late;
            }
            // One line a row: the worst lateness (-1: early or failed).
            bool ok = worst >= 0 && worst < bound;
            char num[16];
            print(ok ? "t_timers: " : "t_timers: FAIL ");
            print(way_names[w]);
            print(" ");
            print(utoa((unsigned long)d, num));
            print(" ns: late ");
            print(worst < 0 ? "-1" : utoa((unsigned long)worst, num));
            print(" ns, bound ");
            print(utoa((unsigned long)bound, num));
            print("\n");
            failed += !ok;
        }
    }
    CHECK(failed == 0);
    return 0;
}

// ---------------------------------------------------------------- mode

// CPU 0's count on the /proc/interrupts row labelled `label` ("0:",
// "LOC:"), or -1 when there is no such row.
long interrupt_row(const char *label)
{
    static char buf[8192];
    if (read_file("/proc/interrupts", buf, sizeof(buf)) <= 0)
        return -1;
    size_t n = 0;
    while (label[n])
        n++;
    for (const char *p = buf; *p; p++) {
        if ((p == buf || p[-1] == '\n')) {
            const char *q = p;
            while (*q == ' ')
                q++;
            if (starts_with(q, label)) {
                q += n;
                while (*q == ' ')
                    q++;
                long v = 0;
                while (*q >= '0' && *q <= '9')
                    v = v * 10 + (*q++ - '0');
                return v;
            }
        }
    }
    return -1;
}

// The tick's interrupts: IRQ 0 (PIT or HPET) and the local APIC timer's
// (LOC), whichever is the tick device.
long tick_count()
{
    long irq0 = interrupt_row("0:"), loc = interrupt_row("LOC:");
    if (irq0 < 0)
        return -1;
    return irq0 + (loc > 0 ? loc : 0);
}

// A field of CPU 0's record in /proc/timer_list ("  .name   : value"),
// or -1.
long timer_list_field(const char *name)
{
    static char buf[16384];
    if (read_file("/proc/timer_list", buf, sizeof(buf)) <= 0)
        return -1;
    size_t n = 0;
    while (name[n])
        n++;
    for (const char *p = buf; *p; p++) {
        if (!(p == buf || p[-1] == '\n') || !starts_with(p, "  .") || !starts_with(p + 3, name))
            continue;
        const char *q = p + 3 + n;
        while (*q == ' ')
            q++;
        if (*q++ != ':')
            continue;
        while (*q == ' ')
            q++;
        long v = 0;
        while (*q >= '0' && *q <= '9')
            v = v * 10 + (*q++ - '0');
        return v;
    }
    return -1;
}

// The mode the argument named: high resolution shows in the clock's
// resolution; a periodic tick takes about 250 interrupts in an idle
// second, a tickless one far fewer.
int test_mode()
{
    if (wanted == kAny)
        return 0;
    timespec res = {};
    if (wanted == kHres) {
        // The switch waits for the clock source to be found good for it.
        for (int i = 0; i < 100 && resolution() != 1; i++)
            sleep_ms(100);
        CHECK(sys(__NR_clock_getres, CLOCK_MONOTONIC, L(&res)) == 0 && ns_of(res) == 1);
        CHECK(proc_ready());
        CHECK(timer_list_field("hres_active") == 1);
        CHECK(timer_list_field("nohz_mode") == 2);
        return 0;
    }
    CHECK(sys(__NR_clock_getres, CLOCK_MONOTONIC, L(&res)) == 0 && ns_of(res) == kJiffy);
    CHECK(proc_ready());
    // The tickless switch, like the high-resolution one, waits for the
    // clock source to be found good.
    for (int i = 0; i < 100 && wanted != kPeriodic && timer_list_field("nohz_mode") != 1; i++)
        sleep_ms(100);
    CHECK(timer_list_field("hres_active") == 0);
    CHECK(timer_list_field("nohz_mode") == (wanted == kPeriodic ? 0 : 1));
    long a = tick_count();
    sleep_ms(1000);
    long b = tick_count();
    CHECK(a >= 0 && b > a);
    print_num("t_timers: tick interrupts in an idle second", b - a);
    if (wanted == kPeriodic)
        CHECK(b - a >= 200);
    else
        CHECK(b - a <= 100);
    return 0;
}

const user_case cases[] = {
    {"mode", test_mode},
    {"default_notification", test_default_notification},
    {"refused_arguments", test_refused_arguments},
    {"ids", test_ids},
    {"setting_and_reading", test_setting_and_reading},
    {"sigev_none", test_sigev_none},
    {"overruns", test_overruns},
    {"stale_signals", test_stale_signals},
    {"ignored_fast_timer", test_ignored_fast_timer},
    {"thread_target", test_thread_target},
    {"proc_timers", test_proc_timers},
    {"exec_and_exit", test_exec_and_exit},
    {"alarm_rounding", test_alarm_rounding},
    {"due_timers_read_as_armed", test_due_timers_read_as_armed},
    {"precision", test_precision},
    {"after_exec", after_exec},
};

} // namespace

int main(int argc, char **argv, char **)
{
    constexpr int count = sizeof(cases) / sizeof(cases[0]);
    if (argc > 1) {
        const char *modes[] = {"hres", "lowres", "periodic"};
        for (int m = 0; m < 3; m++) {
            if (streq(argv[1], modes[m])) {
                wanted = (Mode)(m + 1);
                // Every case but the exec helper's image.
                char *none[] = {argv[0], nullptr};
                run_cases("t_timers", cases, count - 1, 1, none);
            }
        }
        run_cases("t_timers", cases, count, argc, argv);
    }
    char *none[] = {argv[0], nullptr};
    run_cases("t_timers", cases, count - 1, 1, none);
}
