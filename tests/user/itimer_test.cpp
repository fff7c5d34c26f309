// The real-time interval timer as a program sees it through setitimer,
// getitimer and alarm: the checks on its arguments, what it reads while
// armed, due and disarmed, alarm's rounding of the time left, one-shot and
// periodic SIGALRM (a periodic timer runs again only once its signal is
// taken), and its life across fork, exec and exit; the CPU-time timers
// start disarmed and arm and disarm through the same calls (their firing
// is t_cputimers').
//
// Times are checked only from below (a timer is never early) and, from
// above, against bounds a busy host cannot reach.  Every case starts from
// alarm(0): the case runner arms an alarm of its own.
#include "runtime/ulib.h"

#include <uapi/tovix/itimer.h>

namespace {

constexpr int CLOCK_MONOTONIC = 1;
constexpr int kSiKernel = 0x80; // the code of a record the kernel sent on its own
constexpr long long kUsec = 1000, kMsec = 1000 * kUsec, kSec = 1000 * kMsec;

long setitimer(long which, const itimerval *v, itimerval *old = nullptr)
{
    return sys(__NR_setitimer, which, L(v), L(old));
}
long getitimer(long which, itimerval *cur) { return sys(__NR_getitimer, which, L(cur)); }
long alarm(unsigned int s) { return sys(__NR_alarm, (long)s); }

itimerval itv(long value_us, long interval_us = 0)
{
    itimerval v;
    v.it_value = {value_us / 1000000, value_us % 1000000};
    v.it_interval = {interval_us / 1000000, interval_us % 1000000};
    return v;
}
long long us_of(const timeval &tv) { return (long long)tv.tv_sec * 1000000 + tv.tv_usec; }

long long now_ns()
{
    timespec t = {};
    sys(__NR_clock_gettime, CLOCK_MONOTONIC, L(&t));
    return (long long)t.tv_sec * kSec + t.tv_nsec;
}

// High resolution runs a due timer within microseconds of its time.
bool high_res()
{
    timespec res = {};
    sys(__NR_clock_getres, CLOCK_MONOTONIC, L(&res));
    return res.tv_sec == 0 && res.tv_nsec == 1;
}

bool alrm_pending()
{
    sigset_t set = {};
    sys(__NR_rt_sigpending, L(&set), 8);
    return sigset_has(set, SIGALRM);
}

long block_alrm()
{
    sigset_t s = sigset_of(SIGALRM);
    return sys_rt_sigprocmask(SIG_BLOCK, &s, nullptr);
}
long unblock_alrm()
{
    sigset_t s = sigset_of(SIGALRM);
    return sys_rt_sigprocmask(SIG_UNBLOCK, &s, nullptr);
}

volatile int alrm_count;
volatile int alrm_code;
volatile long long alrm_at[16];
void on_alrm(int, siginfo_t *info, void *)
{
    int n = alrm_count;
    if (n < 16)
        alrm_at[n] = now_ns();
    alrm_code = info->si_code;
    alrm_count = n + 1;
}

// Waits (in small sleeps, up to about ten seconds) until `count` SIGALRMs
// have been handled.
bool wait_alrms(int count)
{
    for (int i = 0; i < 2000 && alrm_count < count; i++)
        sleep_ms(5);
    return alrm_count >= count;
}

// ---------------------------------------------------------------- arguments

int test_bad_arguments()
{
    CHECK(alarm(0) >= 0);
    struct row {
        long which;
        long value_sec, value_usec, interval_sec, interval_usec;
    };
    // Each is refused before anything is armed.
    const row rows[] = {
        {ITIMER_REAL, 1, 1000000, 0, 0},  {ITIMER_REAL, 1, 0, 0, 1000000}, {ITIMER_REAL, 1, -1, 0, 0},
        {ITIMER_REAL, -1, 0, 0, 0},       {ITIMER_REAL, 1, 0, -1, 0},      {ITIMER_REAL, 1, 0, 0, -1},
        {3, 1, 0, 0, 0},                  {-1, 1, 0, 0, 0},                {3, 0, 0, 0, 0},
        {ITIMER_VIRTUAL, 0, 1000000, 0, 0}, {ITIMER_PROF, 0, 0, 0, 1000000},
    };
    for (const row &r : rows) {
        itimerval v;
        v.it_value = {r.value_sec, r.value_usec};
        v.it_interval = {r.interval_sec, r.interval_usec};
        itimerval old = itv(77, 77);
        CHECK(setitimer(r.which, &v, &old) == -EINVAL);
        CHECK(us_of(old.it_value) == 77 && us_of(old.it_interval) == 77); // not written
        itimerval cur;
        CHECK(getitimer(ITIMER_REAL, &cur) == 0 && us_of(cur.it_value) == 0);
    }
    itimerval cur;
    CHECK(getitimer(3, &cur) == -EINVAL && getitimer(-1, &cur) == -EINVAL);

    // Unmapped buffers.  A new value that cannot be read arms nothing; an
    // old one that cannot be written is reported after the new one took.
    CHECK(getitimer(ITIMER_REAL, nullptr) == -EFAULT);
    CHECK(getitimer(ITIMER_REAL, (itimerval *)16) == -EFAULT);
    CHECK(setitimer(ITIMER_REAL, (const itimerval *)16) == -EFAULT);
    CHECK(getitimer(ITIMER_REAL, &cur) == 0 && us_of(cur.it_value) == 0);
    itimerval v = itv(30 * 1000000, 7 * 1000000);
    CHECK(setitimer(ITIMER_REAL, &v, (itimerval *)16) == -EFAULT);
    CHECK(getitimer(ITIMER_REAL, &cur) == 0);
    CHECK(us_of(cur.it_value) > 0 && us_of(cur.it_value) <= 30 * 1000000);
    CHECK(us_of(cur.it_interval) == 7 * 1000000);
    // A refused change leaves the armed timer alone.
    itimerval bad = itv(1);
    bad.it_value.tv_usec = 1000000;
    CHECK(setitimer(ITIMER_REAL, &bad) == -EINVAL);
    CHECK(getitimer(ITIMER_REAL, &cur) == 0 && us_of(cur.it_interval) == 7 * 1000000);
    return 0;
}

// ---------------------------------------------------------------- reading

int test_arm_read_disarm()
{
    CHECK(alarm(0) >= 0);
    itimerval v = itv(3 * 1000000, 1500000), old = itv(99, 99), cur;
    CHECK(setitimer(ITIMER_REAL, &v, &old) == 0);
    CHECK(us_of(old.it_value) == 0 && us_of(old.it_interval) == 0);
    CHECK(getitimer(ITIMER_REAL, &cur) == 0);
    CHECK(us_of(cur.it_value) > 0 && us_of(cur.it_value) <= 3 * 1000000);
    CHECK(cur.it_interval.tv_sec == 1 && cur.it_interval.tv_usec == 500000);

    // Re-arming reports the previous setting; a zero value disarms and
    // drops the interval given with it.
    v = itv(0, 2 * 1000000);
    CHECK(setitimer(ITIMER_REAL, &v, &old) == 0);
    CHECK(us_of(old.it_value) > 0 && us_of(old.it_value) <= 3 * 1000000 && us_of(old.it_interval) == 1500000);
    CHECK(getitimer(ITIMER_REAL, &cur) == 0 && us_of(cur.it_value) == 0 && us_of(cur.it_interval) == 0);

    // Old programs disarm with no new value at all.
    v = itv(5 * 1000000);
    CHECK(setitimer(ITIMER_REAL, &v) == 0);
    CHECK(setitimer(ITIMER_REAL, nullptr, &old) == 0);
    CHECK(us_of(old.it_value) > 0 && us_of(old.it_value) <= 5 * 1000000);
    CHECK(getitimer(ITIMER_REAL, &cur) == 0 && us_of(cur.it_value) == 0);
    return 0;
}

// A timer whose time has come but whose expiry has not run yet still
// reads as armed, with 1 us left, never 0.  The window lasts until the
// timer interrupt runs it; a few tries find it at one-jiffy resolution,
// where that is the next tick.  In high resolution the interrupt follows
// within microseconds, and a read may never fall inside the window.
int test_due_reads_one_usec()
{
    CHECK(alarm(0) >= 0);
    CHECK(block_alrm() == 0);
    bool seen_one = false;
    for (int attempt = 0; attempt < 50 && !seen_one; attempt++) {
        itimerval v = itv(1), cur;
        CHECK(setitimer(ITIMER_REAL, &v) == 0);
        for (;;) {
            CHECK(getitimer(ITIMER_REAL, &cur) == 0);
            long long left = us_of(cur.it_value);
            CHECK(left <= 1);
            if (left == 0)
                break;
            seen_one = true;
        }
        // A few hundred nanoseconds left read as 0 too; it fires soon.
        for (int i = 0; i < 2000 && !alrm_pending(); i++)
            sleep_ms(1);
        CHECK(alrm_pending());
        sigset_t s = sigset_of(SIGALRM);
        siginfo_t info;
        timespec zero = {0, 0};
        CHECK(sys(__NR_rt_sigtimedwait, L(&s), L(&info), L(&zero), 8) == SIGALRM);
    }
    CHECK(seen_one || high_res());
    return 0;
}

// ---------------------------------------------------------------- alarm

int test_alarm_rounding()
{
    CHECK(alarm(0) >= 0);
    CHECK(block_alrm() == 0);
    // Time set, the least it can have left when alarm reads it, and the
    // seconds alarm returns: under half a second rounds down, except that
    // a pending alarm never reads as 0.
    struct row {
        long set_us;
        long expect;
    };
    const row rows[] = {{400000, 1}, {2700000, 3}, {2400000, 2}, {1600000, 2}, {6000000, 6}};
    for (const row &r : rows) {
        itimerval v = itv(r.set_us);
        CHECK(setitimer(ITIMER_REAL, &v) == 0);
        long got = alarm(0);
        // A host that stalls long enough for the 0.4 s timer to fire makes
        // 0 the right answer; the signal is then there.
        if (got == 0 && alrm_pending())
            continue;
        CHECK(got == r.expect);
        CHECK(!alrm_pending());
    }

    // alarm reports what the previous alarm had left and replaces it.
    CHECK(alarm(5) == 0);
    CHECK(alarm(7) == 5);
    itimerval cur;
    CHECK(getitimer(ITIMER_REAL, &cur) == 0);
    CHECK(us_of(cur.it_value) > 6 * 1000000 && us_of(cur.it_value) <= 7 * 1000000 && us_of(cur.it_interval) == 0);
    CHECK(alarm(0) == 7);
    CHECK(alarm(0) == 0);
    // Seconds beyond a signed word are clamped, not refused.
    CHECK(alarm(0xffffffffu) == 0);
    CHECK(getitimer(ITIMER_REAL, &cur) == 0 && cur.it_value.tv_sec >= 0x7fff0000L);
    CHECK(alarm(0) == 0x7fffffffL);
    return 0;
}

// ---------------------------------------------------------------- signals

int alarm_kills(void *)
{
    alarm(0);
    itimerval v = itv(20000);
    setitimer(ITIMER_REAL, &v);
    for (int i = 0; i < 2000; i++)
        sleep_ms(5);
    return 1;
}

int test_one_shot()
{
    CHECK(alarm(0) >= 0);
    // The default action of SIGALRM ends the process.
    int st = in_child(alarm_kills);
    CHECK(killed_by(st, SIGALRM));

    CHECK(set_handler(SIGALRM, (void *)on_alrm, SA_SIGINFO) == 0);
    long long start = now_ns();
    itimerval v = itv(50000), cur;
    CHECK(setitimer(ITIMER_REAL, &v) == 0);
    CHECK(wait_alrms(1));
    CHECK(alrm_at[0] - start >= 50 * kMsec);
    CHECK(alrm_code == kSiKernel);
    CHECK(getitimer(ITIMER_REAL, &cur) == 0 && us_of(cur.it_value) == 0 && us_of(cur.it_interval) == 0);
    // Nothing more comes.
    sleep_ms(120);
    CHECK(alrm_count == 1);
    return 0;
}

int test_periodic()
{
    CHECK(alarm(0) >= 0);
    CHECK(set_handler(SIGALRM, (void *)on_alrm, SA_SIGINFO | SA_RESTART) == 0);
    constexpr long kPeriodUs = 10000;
    long long start = now_ns();
    itimerval v = itv(kPeriodUs, kPeriodUs), cur;
    CHECK(setitimer(ITIMER_REAL, &v) == 0);
    CHECK(wait_alrms(6));
    // The n-th expiry is at least n periods after the start: missed
    // periods are skipped, never made up early.
    for (int n = 0; n < 6; n++) {
        CHECK(alrm_at[n] - start >= (n + 1) * kPeriodUs * kUsec);
        if (n)
            CHECK(alrm_at[n] > alrm_at[n - 1]);
    }
    CHECK(getitimer(ITIMER_REAL, &cur) == 0 && us_of(cur.it_interval) == kPeriodUs);

    // While its signal waits, the timer stops: one signal, not one per
    // period, and nothing armed.  Taking the signal (here without a
    // handler) starts it again.
    CHECK(block_alrm() == 0);
    sleep_ms(30); // a SIGALRM taken just before blocking has re-armed it
    CHECK(alrm_pending());
    sleep_ms(60);
    CHECK(getitimer(ITIMER_REAL, &cur) == 0);
    CHECK(us_of(cur.it_value) == 0 && us_of(cur.it_interval) == kPeriodUs);
    int before = alrm_count;
    sigset_t s = sigset_of(SIGALRM);
    siginfo_t info;
    timespec zero = {0, 0};
    CHECK(sys(__NR_rt_sigtimedwait, L(&s), L(&info), L(&zero), 8) == SIGALRM);
    CHECK(info.si_code == kSiKernel);
    CHECK(getitimer(ITIMER_REAL, &cur) == 0);
    long long left = us_of(cur.it_value);
    CHECK((left > 0 && left <= kPeriodUs) || alrm_pending()); // or it has run out since
    sleep_ms(30);
    CHECK(alrm_pending());
    CHECK(alrm_count == before);
    CHECK(unblock_alrm() == 0);
    CHECK(alrm_count > before);
    CHECK(wait_alrms(alrm_count + 2));

    CHECK(setitimer(ITIMER_REAL, nullptr) == 0);
    return 0;
}

// ---------------------------------------------------------------- processes

int child_has_no_timer(void *)
{
    itimerval cur;
    if (getitimer(ITIMER_REAL, &cur) != 0)
        return 1;
    if (us_of(cur.it_value) != 0 || us_of(cur.it_interval) != 0)
        return 2;
    return alarm(0) == 0 ? 0 : 3;
}

int exec_with_timer(void *)
{
    itimerval v = itv(30 * 1000000, 7 * 1000000);
    if (setitimer(ITIMER_REAL, &v) != 0)
        return 100;
    const char *const argv[] = {"/bin/t_itimer", "--after-exec", nullptr};
    const char *const envp[] = {nullptr};
    sys_execve(argv[0], argv, envp);
    return 101;
}

// In the program an armed process executed: the timer is still there.
int after_exec()
{
    itimerval cur;
    if (getitimer(ITIMER_REAL, &cur) != 0)
        return 1;
    if (us_of(cur.it_interval) != 7 * 1000000)
        return 2;
    return us_of(cur.it_value) > 20 * 1000000 && us_of(cur.it_value) <= 30 * 1000000 ? 0 : 3;
}

int exit_while_armed(void *)
{
    itimerval v = itv(2000, 1000);
    setitimer(ITIMER_REAL, &v);
    return 0;
}

int test_fork_exec_exit()
{
    CHECK(alarm(0) >= 0);
    itimerval v = itv(30 * 1000000), cur;
    CHECK(setitimer(ITIMER_REAL, &v) == 0);
    // A child starts with no timer; the parent keeps its own.
    CHECK(exited_with(in_child(child_has_no_timer), 0));
    CHECK(getitimer(ITIMER_REAL, &cur) == 0 && us_of(cur.it_value) > 20 * 1000000);
    // exec keeps the process, and with it the timer.
    CHECK(exited_with(in_child(exec_with_timer), 0));

    // Processes that exit with their timer about to fire take it with
    // them: nothing reaches a later process, and the parent hears nothing.
    CHECK(set_handler(SIGALRM, (void *)on_alrm, SA_SIGINFO | SA_RESTART) == 0);
    for (int i = 0; i < 40; i++)
        CHECK(exited_with(in_child(exit_while_armed), 0));
    sleep_ms(40);
    CHECK(alrm_count == 0);
    CHECK(getitimer(ITIMER_REAL, &cur) == 0 && us_of(cur.it_value) > 20 * 1000000);
    CHECK(alarm(0) >= 20);
    return 0;
}

// ---------------------------------------------------------------- CPU time

int test_cpu_timers_arm_disarm()
{
    const long kinds[] = {ITIMER_VIRTUAL, ITIMER_PROF};
    for (long which : kinds) {
        itimerval cur = itv(5, 5), old = itv(5, 5);
        CHECK(getitimer(which, &cur) == 0 && us_of(cur.it_value) == 0 && us_of(cur.it_interval) == 0);
        itimerval zero = itv(0);
        CHECK(setitimer(which, &zero, &old) == 0);
        CHECK(us_of(old.it_value) == 0 && us_of(old.it_interval) == 0);
        // A minute of CPU time: this program never spends it.  Times are
        // whole jiffies (4 ms), rounded up.
        itimerval v = itv(60000000, 10000);
        CHECK(setitimer(which, &v) == 0);
        CHECK(getitimer(which, &cur) == 0 && us_of(cur.it_value) > 59000000 &&
              us_of(cur.it_value) <= 60004000 && us_of(cur.it_interval) == 12000);
        CHECK(setitimer(which, &zero, &old) == 0);
        CHECK(us_of(old.it_value) > 59000000 && us_of(old.it_interval) == 12000);
        CHECK(getitimer(which, &cur) == 0 && us_of(cur.it_value) == 0 && us_of(cur.it_interval) == 0);
    }
    return 0;
}

} // namespace

const user_case cases[] = {
    {"bad_arguments", test_bad_arguments}, {"arm_read_disarm", test_arm_read_disarm},
    {"due_reads_one_usec", test_due_reads_one_usec}, {"alarm_rounding", test_alarm_rounding},
    {"one_shot", test_one_shot}, {"periodic", test_periodic},
    {"fork_exec_exit", test_fork_exec_exit}, {"cpu_timers_arm_disarm", test_cpu_timers_arm_disarm},
};

int main(int argc, char **argv, char **)
{
    if (argc > 1 && streq(argv[1], "--after-exec"))
        sys_exit(after_exec());
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
