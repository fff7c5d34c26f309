// Waiting on descriptors and the clocks, as a program sees them: select,
// old select, pselect6, poll and ppoll (zero timeouts, closed descriptors,
// wake-ups from a terminal's input, a hung-up terminal, interruption and
// restart, hundreds of descriptors, the signal mask of a wait), the clock
// calls on every clock id, and the sync calls' refusals.
//
// Input comes from the second serial line in loop mode: what a helper
// writes comes straight back as input, so a waiter wakes on it.  /dev/null
// has no poll operation: it reads as ready for reading and writing.
#include "runtime/serial_line.h"
#include "runtime/ulib.h"

#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/serial.h>
#include <uapi/tovix/termbits.h>

namespace {

struct pollfd {
    int fd;
    short events;
    short revents;
};
static_assert(sizeof(pollfd) == 8);

// select's descriptor sets: 32-bit words, as many as the call's n needs.
struct fdset {
    u32 w[32]; // 1024 descriptors
    void set(int fd) { w[fd / 32] |= 1u << (fd % 32); }
    bool has(int fd) const { return w[fd / 32] >> (fd % 32) & 1; }
};

constexpr long long kNsec = 1000000000LL;
constexpr int CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1, CLOCK_MONOTONIC_RAW = 4, CLOCK_REALTIME_COARSE = 5,
              CLOCK_MONOTONIC_COARSE = 6, CLOCK_BOOTTIME = 7, CLOCK_TAI = 11;
constexpr int TIMER_ABSTIME = 1;
constexpr unsigned int kAllEvents = 0x3ff;
// What a hung-up terminal reports: IN, OUT, ERR, HUP, RDNORM, WRNORM.
constexpr unsigned int kHungUpMask = 0x15D;

long ioctl_val(long fd, unsigned long cmd, long arg) { return sys(__NR_ioctl, fd, (long)cmd, arg); }
long ioctl(long fd, unsigned long cmd, const void *arg = nullptr) { return ioctl_val(fd, cmd, L(arg)); }
long dup2(long fd, long to) { return sys(__NR_dup2, fd, to); }

long poll(pollfd *fds, unsigned n, int timeout_ms) { return sys(__NR_poll, L(fds), (long)n, timeout_ms); }
long ppoll(pollfd *fds, unsigned n, timespec *ts, const sigset_t *mask, long size = 8)
{
    return sys(__NR_ppoll, L(fds), (long)n, L(ts), L(mask), size);
}
long select(int n, void *in, void *out, void *ex, timeval *tv)
{
    return sys(__NR_select, n, L(in), L(out), L(ex), L(tv));
}
long pselect6(int n, void *in, void *out, void *ex, timespec *ts, const sigset_t *mask, long size = 8)
{
    unsigned long sig[2] = {(unsigned long)L(mask), (unsigned long)size};
    return sys(__NR_pselect6, n, L(in), L(out), L(ex), L(ts), L(sig));
}

long clock_gettime(int id, timespec *ts) { return sys(__NR_clock_gettime, id, L(ts)); }
long clock_getres(int id, timespec *ts) { return sys(__NR_clock_getres, id, L(ts)); }
long clock_nanosleep(int id, int flags, const timespec *req, timespec *rem)
{
    return sys(__NR_clock_nanosleep, id, flags, L(req), L(rem));
}

long long ns_of(const timespec &t) { return (long long)t.tv_sec * kNsec + t.tv_nsec; }
long long now_ns(int id = CLOCK_MONOTONIC)
{
    timespec t = {};
    clock_gettime(id, &t);
    return ns_of(t);
}

long open_line(bool loop) { return open_serial_line(loop, false); }

long g_line = -1;

// Writes one byte to the line after a pause: it comes back as input.
int write_later(long ms)
{
    sleep_ms(ms);
    return sys_write((int)g_line, "x", 1) == 1 ? 0 : 1;
}

// ---- cases

// A zero timeout scans once and returns at once; nothing is written back.
int test_zero_timeout()
{
    g_line = open_line(false);
    CHECK(g_line >= 0);
    pollfd p = {(int)g_line, POLLIN, -1};
    CHECK(poll(&p, 1, 0) == 0 && p.revents == 0);
    p = {(int)g_line, POLLIN | POLLOUT, -1};
    CHECK(poll(&p, 1, 0) == 1 && p.revents == POLLOUT);

    fdset in = {}, out = {};
    in.set((int)g_line);
    timeval tv = {0, 0};
    CHECK(select((int)g_line + 1, &in, nullptr, nullptr, &tv) == 0);
    CHECK(!in.has((int)g_line) && tv.tv_sec == 0 && tv.tv_usec == 0);
    in.set((int)g_line);
    out.set((int)g_line);
    timespec ts = {0, 0};
    CHECK(pselect6((int)g_line + 1, &in, &out, nullptr, &ts, nullptr) == 1);
    CHECK(!in.has((int)g_line) && out.has((int)g_line));
    p = {(int)g_line, POLLIN, -1};
    CHECK(ppoll(&p, 1, &ts, nullptr) == 0 && ts.tv_sec == 0 && ts.tv_nsec == 0);
    return 0;
}

// select refuses a closed descriptor; poll reports it as POLLNVAL and
// counts it, and skips negative ones.  Bad arguments are refused.
int test_bad_descriptor()
{
    long null_fd = sys_open("/dev/null", O_RDWR);
    long gone = sys_open("/dev/null", O_RDWR);
    CHECK(null_fd >= 0 && gone > null_fd && sys_close(gone) == 0);

    fdset in = {};
    in.set((int)gone);
    timeval tv = {0, 0};
    CHECK(select((int)gone + 1, &in, nullptr, nullptr, &tv) == -EBADF);
    // Not asked for, a closed descriptor is no error.
    fdset none = {};
    CHECK(select((int)gone + 1, &none, nullptr, nullptr, &tv) == 0);

    pollfd p[3] = {{(int)gone, POLLIN, -1}, {-1, POLLIN, -1}, {(int)null_fd, POLLIN, -1}};
    CHECK(poll(p, 3, 0) == 2);
    CHECK(p[0].revents == POLLNVAL && p[1].revents == 0 && p[2].revents == POLLIN);

    CHECK(select(-1, nullptr, nullptr, nullptr, &tv) == -EINVAL);
    timeval bad_tv = {0, -1};
    CHECK(select(1, nullptr, nullptr, nullptr, &bad_tv) == -EINVAL);
    bad_tv = {-1, 0};
    CHECK(select(1, nullptr, nullptr, nullptr, &bad_tv) == -EINVAL);
    timespec bad_ts = {0, (long)kNsec};
    CHECK(ppoll(p, 1, &bad_ts, nullptr) == -EINVAL);
    CHECK(poll(p, 100000, 0) == -EINVAL); // above RLIMIT_NOFILE
    CHECK(poll((pollfd *)16, 1, 0) == -EFAULT);
    CHECK(select((int)null_fd + 1, (void *)16, nullptr, nullptr, &tv) == -EFAULT);
    sigset_t mask = {};
    CHECK(pselect6(1, nullptr, nullptr, nullptr, &bad_ts, nullptr) == -EINVAL);
    timespec ts = {0, 0};
    CHECK(pselect6(1, nullptr, nullptr, nullptr, &ts, &mask, 4) == -EINVAL);
    CHECK(ppoll(p, 1, &ts, &mask, 4) == -EINVAL);
    return 0;
}

// A file without a poll operation is ready both ways: counted twice by
// select, never exceptional; poll keeps only the events asked for.
int test_both_sets()
{
    long fd = sys_open("/dev/null", O_RDWR);
    CHECK(fd >= 0);
    fdset in = {}, out = {}, ex = {};
    in.set((int)fd);
    out.set((int)fd);
    ex.set((int)fd);
    CHECK(select((int)fd + 1, &in, &out, &ex, nullptr) == 2);
    CHECK(in.has((int)fd) && out.has((int)fd) && !ex.has((int)fd));
    pollfd p = {(int)fd, POLLOUT, -1};
    CHECK(poll(&p, 1, -1) == 1 && p.revents == POLLOUT);
    p = {(int)fd, (short)kAllEvents, -1};
    CHECK(poll(&p, 1, -1) == 1 && p.revents == (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM));
    // The old call takes its five arguments in one block.
    struct {
        unsigned long n;
        void *in, *out, *ex;
        timeval *tv;
    } block = {(unsigned long)fd + 1, &in, nullptr, nullptr, nullptr};
    static_assert(sizeof(block) == 20);
    in = {};
    in.set((int)fd);
    CHECK(sys(__NR_old_select, L(&block)) == 1 && in.has((int)fd));
    return 0;
}

// Waits end when input arrives, with and without a timeout; what is left
// of select's timeout is written back.
int test_wakeup()
{
    g_line = open_line(true);
    CHECK(g_line >= 0);
    long helper = spawn(write_later, 300);
    CHECK(helper > 0);
    pollfd p = {(int)g_line, POLLIN, -1};
    CHECK(poll(&p, 1, -1) == 1 && p.revents == POLLIN);
    CHECK(exited_with(reap(helper), 0));
    char c;
    CHECK(sys_read((int)g_line, &c, 1) == 1 && c == 'x');

    helper = spawn(write_later, 300);
    fdset in = {};
    in.set((int)g_line);
    timeval tv = {5, 0};
    long long t0 = now_ns();
    CHECK(select((int)g_line + 1, &in, nullptr, nullptr, &tv) == 1 && in.has((int)g_line));
    long long t1 = now_ns();
    CHECK(exited_with(reap(helper), 0));
    long long left = (long long)tv.tv_sec * kNsec + tv.tv_usec * 1000LL;
    CHECK(left < 5 * kNsec && left >= 5 * kNsec - (t1 - t0) - 1000000);
    CHECK(sys_read((int)g_line, &c, 1) == 1);

    // A timeout with nothing arriving: 0, the set emptied, nothing left.
    in.set((int)g_line);
    tv = {0, 200000};
    t0 = now_ns();
    CHECK(select((int)g_line + 1, &in, nullptr, nullptr, &tv) == 0 && !in.has((int)g_line));
    CHECK(now_ns() - t0 >= 200000000LL && tv.tv_sec == 0 && tv.tv_usec == 0);
    return 0;
}

// More waits than fit inline in the caller's frame: 40 descriptors of the
// same line, every one woken by one byte.
int test_many_waiters()
{
    g_line = open_line(true);
    CHECK(g_line >= 0);
    constexpr int kN = 40;
    pollfd p[kN];
    for (int i = 0; i < kN; i++) {
        long fd = i == 0 ? g_line : sys(__NR_dup, g_line);
        CHECK(fd >= 0);
        p[i] = {(int)fd, POLLIN, -1};
    }
    CHECK(poll(p, kN, 100) == 0);
    long helper = spawn(write_later, 300);
    CHECK(poll(p, kN, 5000) == kN);
    for (int i = 0; i < kN; i++)
        CHECK(p[i].revents == POLLIN);
    CHECK(exited_with(reap(helper), 0));
    return 0;
}

// Past the first stack chunk (31 records) and page chunk (511), and select
// past the stack bitmaps (320 descriptors).
int test_many_descriptors()
{
    long base = sys_open("/dev/null", O_RDWR);
    CHECK(base >= 0);
    constexpr int kTop = 400; // descriptors base..kTop-1 open, kTop..kTop+9 closed
    for (int fd = (int)base + 1; fd < kTop; fd++)
        CHECK(dup2(base, fd) == fd);

    // Records cycle through the open descriptors and ten closed ones; every
    // seventh is negative.
    constexpr int kN = 700;
    static pollfd p[kN];
    int want = 0;
    for (int i = 0; i < kN; i++) {
        int fd = i % 7 == 3 ? -1 : (int)base + i % (kTop + 10 - (int)base);
        p[i] = {fd, POLLIN, -1};
        want += fd >= 0;
    }
    CHECK(poll(p, kN, 0) == want);
    for (int i = 0; i < kN; i++) {
        short expect = p[i].fd < 0 ? 0 : p[i].fd >= kTop ? POLLNVAL : POLLIN;
        CHECK(p[i].revents == expect);
    }

    static fdset in, out;
    in = {};
    out = {};
    for (int fd = (int)base; fd < kTop; fd += 3)
        in.set(fd);
    out.set(kTop - 1);
    int count = 0;
    for (int fd = (int)base; fd < kTop; fd += 3)
        count++;
    CHECK(select(kTop, &in, &out, nullptr, nullptr) == count + 1);
    for (int fd = 0; fd < kTop; fd++)
        CHECK(in.has(fd) == (fd >= (int)base && (fd - (int)base) % 3 == 0));
    CHECK(out.has(kTop - 1));
    // A closed descriptor above the stack bitmaps' reach.
    in = {};
    in.set(kTop + 5);
    CHECK(select(kTop + 10, &in, nullptr, nullptr, nullptr) == -EBADF);
    return 0;
}

// A hung-up terminal reports 0x15D to poll and is ready both ways for select.
int test_hangup()
{
    g_line = open_line(false);
    CHECK(g_line >= 0);
    CHECK(ioctl(g_line, TTY_VHANGUP) == 0);
    pollfd p = {(int)g_line, (short)kAllEvents, -1};
    CHECK(poll(&p, 1, -1) == 1);
    CHECK((unsigned short)p.revents == kHungUpMask);
    // Only what was asked for, plus errors and hang-ups.
    p = {(int)g_line, POLLPRI, -1};
    CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLERR | POLLHUP));
    fdset in = {}, out = {};
    in.set((int)g_line);
    out.set((int)g_line);
    CHECK(select((int)g_line + 1, &in, &out, nullptr, nullptr) == 2);
    return 0;
}

volatile int g_signals;
void count_signal(int) { g_signals = g_signals + 1; }

// Sends SIGALRM to its parent after ms milliseconds.
int alarm_parent(long ms)
{
    sleep_ms(ms);
    return sys_kill((int)sys_getppid(), SIGALRM) == 0 ? 0 : 1;
}

// A handler interrupts the wait even with SA_RESTART: EINTR, and select
// writes back what was left of its timeout (bracketed by the clock).
int test_interrupted_by_handler()
{
    g_line = open_line(false);
    CHECK(g_line >= 0);
    CHECK(set_handler(SIGALRM, (void *)count_signal, SA_RESTART) == 0);

    fdset in = {};
    in.set((int)g_line);
    timeval tv = {5, 0};
    long long t0 = now_ns();
    long helper = spawn(alarm_parent, 1000);
    CHECK(select((int)g_line + 1, &in, nullptr, nullptr, &tv) == -EINTR);
    long long t1 = now_ns();
    CHECK(exited_with(reap(helper), 0));
    CHECK(g_signals == 1);
    long long left = (long long)tv.tv_sec * kNsec + tv.tv_usec * 1000LL;
    CHECK(left < 5 * kNsec && left >= 5 * kNsec - (t1 - t0) - 1000000);

    pollfd p = {(int)g_line, POLLIN, -1};
    t0 = now_ns();
    helper = spawn(alarm_parent, 1000);
    CHECK(poll(&p, 1, 5000) == -EINTR);
    CHECK(exited_with(reap(helper), 0));
    CHECK(g_signals == 2 && now_ns() - t0 < 4 * kNsec);

    // With the sticky-timeouts personality nothing is written back.
    CHECK(sys_personality(0x4000000) >= 0);
    tv = {5, 0};
    helper = spawn(alarm_parent, 500);
    CHECK(select((int)g_line + 1, &in, nullptr, nullptr, &tv) == -EINTR);
    CHECK(exited_with(reap(helper), 0));
    CHECK(g_signals == 3 && tv.tv_sec == 5 && tv.tv_usec == 0);
    return 0;
}

// The stop's times as the parent saw them, in memory both sides share,
// and the pipe that lets the child check them only once they are all set.
struct stop_times {
    volatile long long sent, stopped, continued; // 0: never stopped
};
stop_times *g_stop;
int g_stop_done[2];

constexpr long long kStopWait = 4 * kNsec;

int stopped_poll(long use_select)
{
    long line = open_line(false);
    if (line < 0)
        return 10;
    long long t0 = now_ns();
    long r;
    if (use_select) {
        fdset in = {};
        in.set((int)line);
        timeval tv = {(long)(kStopWait / kNsec), 0};
        r = select((int)line + 1, &in, nullptr, nullptr, &tv);
        if (r == 0 && (tv.tv_sec != 0 || tv.tv_usec != 0))
            return 11;
    } else {
        pollfd p = {(int)line, POLLIN, -1};
        r = poll(&p, 1, (int)(kStopWait / 1000000));
    }
    long long t1 = now_ns();
    if (r != 0) {
        print_num("stopped wait's result", r);
        return 12;
    }
    char c;
    if (sys_read(g_stop_done[0], &c, 1) != 1)
        return 14;
    // Never earlier than its end.
    if (t1 - t0 < kStopWait - 5000000)
        return 13;
    // The parent came too late: the wait was over before the stop was sent.
    if (!g_stop->sent || t1 < g_stop->sent)
        return 0;
    // Made again with its whole timeout, either would end no sooner than
    // that timeout after the continue.  Poll's end is the first call's:
    // it was stopped halfway and continued a second after the stop.
    // Select waits for the time it had left when it was stopped, which is
    // no less than what remained when the parent saw it stopped (the
    // select's own end is a little later than t0's).
    long long full_again = g_stop->continued + kStopWait;
    long long least = use_select ? g_stop->continued + (t0 + kStopWait - g_stop->stopped) - 10000000 : t0;
    if (t1 >= full_again || t1 < least) {
        print_num("stopped wait ended after the continue (ms, roughly)", (long)((t1 - g_stop->continued) >> 20));
        print_num("time left at the stop (ms, roughly)", (long)((t0 + kStopWait - g_stop->stopped) >> 20));
        return 13;
    }
    return 0;
}

// Stopped and continued (no handler runs), the call is restarted: poll
// waits only until the first call's end, select for the time it had left
// when it was stopped.  The stop comes halfway through the wait, timed
// from when the child is seen asleep in it; the child judges its wait by
// the times the parent took.
int test_restart_after_stop()
{
    g_stop = (stop_times *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    CHECK((unsigned long)g_stop < (unsigned long)-4095);
    for (long use_select = 0; use_select < 2; use_select++) {
        g_stop->sent = 0;
        g_stop->stopped = 0;
        g_stop->continued = 0;
        CHECK(sys(__NR_pipe, L(g_stop_done)) == 0);
        long child = spawn(stopped_poll, use_select);
        CHECK(child > 0);
        CHECK(wait_task_sleeping(child));
        sleep_ms(kStopWait / 2 / 1000000);
        g_stop->sent = now_ns();
        CHECK(sys_kill((int)child, SIGSTOP) == 0);
        // The child cannot end before it reads the pipe: it stops in the
        // wait, or after it in that read.
        int st = 0;
        CHECK(sys_wait4((int)child, &st, WUNTRACED) == child && stopped_by(st, SIGSTOP));
        g_stop->stopped = now_ns();
        sleep_ms(1000);
        g_stop->continued = now_ns();
        CHECK(sys_kill((int)child, SIGCONT) == 0);
        CHECK(sys_write(g_stop_done[1], "d", 1) == 1);
        CHECK(exited_with(reap(child), 0));
        sys_close(g_stop_done[0]);
        sys_close(g_stop_done[1]);
    }
    return 0;
}

// pselect6 and ppoll wait with the caller's mask: a blocked pending signal
// that the wait's mask lets through runs its handler during the call, and
// the old mask is back afterwards.
int test_wait_mask()
{
    CHECK(set_handler(SIGUSR1, (void *)count_signal, 0) == 0);
    sigset_t usr1 = sigset_of(SIGUSR1), old = {}, now = {};
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, &usr1, &old) == 0);
    CHECK(sys_kill((int)sys_getpid(), SIGUSR1) == 0);
    CHECK(g_signals == 0);

    sigset_t open_mask = {};
    timespec ts = {5, 0};
    long long t0 = now_ns();
    CHECK(pselect6(0, nullptr, nullptr, nullptr, &ts, &open_mask) == -EINTR);
    CHECK(g_signals == 1 && now_ns() - t0 < 4 * kNsec);
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, nullptr, &now) == 0 && sigset_has(now, SIGUSR1));
    // The remaining time was written back to the timespec.
    CHECK(ts.tv_sec >= 3 && ns_of(ts) <= 5 * kNsec);

    CHECK(sys_kill((int)sys_getpid(), SIGUSR1) == 0);
    long null_fd = sys_open("/dev/null", O_RDONLY);
    pollfd p = {-1, POLLIN, -1};
    ts = {5, 0};
    CHECK(ppoll(&p, 1, &ts, &open_mask) == -EINTR);
    CHECK(g_signals == 2);
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, nullptr, &now) == 0 && sigset_has(now, SIGUSR1));

    // A wait's mask cannot block SIGKILL or SIGSTOP, and one that blocks
    // the pending signal leaves it pending.
    CHECK(sys_kill((int)sys_getpid(), SIGUSR1) == 0);
    sigset_t all = {{~0u, ~0u}};
    p = {(int)null_fd, POLLIN, -1};
    ts = {0, 0};
    CHECK(ppoll(&p, 1, &ts, &all) == 1 && g_signals == 2);
    CHECK(sys_rt_sigprocmask(SIG_SETMASK, &old, nullptr) == 0 && g_signals == 3);
    return 0;
}

// Every registered clock reads, reports its resolution and orders sanely;
// unregistered ids, ids past the table and negative ids that name no CPU
// clock are refused (the CPU clocks are t_cputimers').
int test_clocks()
{
    const int ids[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_REALTIME_COARSE,
                       CLOCK_MONOTONIC_COARSE, CLOCK_BOOTTIME, CLOCK_TAI};
    for (int id : ids) {
        timespec a = {-1, -1}, b = {-1, -1}, res = {-1, -1};
        CHECK(clock_gettime(id, &a) == 0 && a.tv_sec >= 0 && (unsigned long)a.tv_nsec < (unsigned long)kNsec);
        CHECK(clock_gettime(id, &b) == 0 && ns_of(b) >= ns_of(a));
        CHECK(clock_getres(id, &res) == 0 && res.tv_sec == 0);
        if (id == CLOCK_REALTIME_COARSE || id == CLOCK_MONOTONIC_COARSE)
            CHECK(res.tv_nsec == 4000000);
        else
            CHECK(res.tv_nsec == 4000000 || res.tv_nsec == 1);
        CHECK(clock_getres(id, nullptr) == 0);
    }
    // The wall clocks agree with gettimeofday; boot time counts at least
    // the monotonic time.
    timeval tv = {};
    CHECK(sys(__NR_gettimeofday, L(&tv), 0) == 0);
    long long real = now_ns(CLOCK_REALTIME), coarse = now_ns(CLOCK_REALTIME_COARSE);
    long long tod = (long long)tv.tv_sec * kNsec + tv.tv_usec * 1000LL;
    CHECK(real - tod < 2 * kNsec && real - tod > -2 * kNsec);
    CHECK(coarse - tod < 2 * kNsec && coarse - tod > -2 * kNsec);
    long long mono = now_ns(CLOCK_MONOTONIC);
    CHECK(now_ns(CLOCK_BOOTTIME) >= mono);

    // The alarm clocks (8, 9) read once the machine has its CMOS clock.
    const int alarm_clocks[] = {8, 9};
    for (int id : alarm_clocks) {
        timespec t;
        CHECK(clock_gettime(id, &t) == 0);
    }
    const int refused[] = {12, 15, 16, 1000, -1, -5};
    for (int id : refused) {
        timespec t;
        CHECK(clock_gettime(id, &t) == -EINVAL);
        CHECK(clock_getres(id, &t) == -EINVAL);
    }
    CHECK(clock_gettime(CLOCK_MONOTONIC, (timespec *)16) == -EFAULT);
    timespec t = {1, 0};
    CHECK(sys(__NR_clock_settime, CLOCK_MONOTONIC, L(&t)) == -EINVAL);
    CHECK(sys(__NR_clock_settime, 2, L(&t)) == -EINVAL);
    static char timex[128];
    CHECK(sys(__NR_clock_adjtime, CLOCK_MONOTONIC, L(timex)) == -EOPNOTSUPP);
    CHECK(clock_nanosleep(CLOCK_MONOTONIC_RAW, 0, &t, nullptr) == -EOPNOTSUPP);
    CHECK(clock_nanosleep(3, 0, &t, nullptr) == -EOPNOTSUPP);
    // Reading the wall clock's adjustment state changes nothing.
    CHECK(sys(__NR_clock_adjtime, CLOCK_REALTIME, L(timex)) >= 0);
    // A clock that cannot make timers says so.
    CHECK(sys(__NR_timer_create, CLOCK_MONOTONIC_RAW, 0, L(timex)) == -EOPNOTSUPP);
    return 0;
}

int interrupted_sleep(long)
{
    timespec req = {3, 0}, rem = {-1, -1};
    long long t0 = now_ns();
    long r = clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem);
    long long t1 = now_ns();
    if (r != -EINTR)
        return 20;
    if (ns_of(rem) < 3 * kNsec - (t1 - t0) - 1000000 || ns_of(rem) >= 3 * kNsec)
        return 21;
    return 0;
}

// Relative and absolute sleeps on the clocks that can sleep; an
// interrupted relative sleep reports what was left.
int test_clock_nanosleep()
{
    timespec req = {0, 100000000};
    long long t0 = now_ns();
    CHECK(clock_nanosleep(CLOCK_MONOTONIC, 0, &req, nullptr) == 0);
    CHECK(now_ns() - t0 >= 100000000LL);

    const int abs_ids[] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};
    for (int id : abs_ids) {
        timespec abs = {};
        CHECK(clock_gettime(id, &abs) == 0);
        abs.tv_nsec += 200000000L;
        if (abs.tv_nsec >= 1000000000L) {
            abs.tv_sec++;
            abs.tv_nsec -= 1000000000L;
        }
        long long target = ns_of(abs);
        CHECK(clock_nanosleep(id, TIMER_ABSTIME, &abs, nullptr) == 0);
        CHECK(now_ns(id) >= target);
    }
    // An end already past returns at once.
    timespec past = {0, 1};
    CHECK(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &past, nullptr) == 0);

    timespec bad = {0, (long)kNsec};
    CHECK(clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, nullptr) == -EINVAL);
    bad = {-1, 0};
    CHECK(clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, nullptr) == -EINVAL);
    CHECK(clock_nanosleep(CLOCK_MONOTONIC, 0, (timespec *)16, nullptr) == -EFAULT);

    CHECK(set_handler(SIGUSR1, (void *)count_signal, SA_RESTART) == 0);
    long child = sys_fork();
    if (child == 0) {
        sys_alarm(10);
        sys_exit(interrupted_sleep(0));
    }
    CHECK(child > 0);
    sleep_ms(500);
    CHECK(sys_kill((int)child, SIGUSR1) == 0);
    CHECK(exited_with(reap(child), 0));
    return 0;
}

long sync_file_range(long fd, long long off, long long n, unsigned flags)
{
    return sys(__NR_sync_file_range, fd, (long)(u32)off, (long)(off >> 32), (long)(u32)n, (long)(n >> 32),
               (long)flags);
}

// The sync calls: what they accept and what they refuse.
int test_sync_calls()
{
    CHECK(sys(__NR_sync) == 0);
    long file = sys_open("/tmp/poll_sync", O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(file >= 0 && sys_write((int)file, "data", 4) == 4);
    long line = open_line(false);
    CHECK(line >= 0);
    constexpr long kBad = 900;

    CHECK(sys(__NR_fsync, file) == 0 && sys(__NR_fdatasync, file) == 0);
    CHECK(sys(__NR_syncfs, file) == 0);
    CHECK(sys(__NR_fsync, kBad) == -EBADF && sys(__NR_fdatasync, kBad) == -EBADF);
    CHECK(sys(__NR_syncfs, kBad) == -EBADF);
    // A terminal has no fsync operation.
    CHECK(sys(__NR_fsync, line) == -EINVAL);

    struct {
        long long off, n;
        unsigned flags;
        long fd;
        long want;
    } const rows[] = {
        {0, 0, 0, file, 0},
        {0, 4, 7, file, 0},
        {2, 0, 2, file, 0},
        {0, 0, 8, file, -EINVAL},
        {0, 0, 0x80000000u, file, -EINVAL},
        {-1, 0, 0, file, -EINVAL},
        {0, -1, 0, file, -EINVAL},
        {0x7fffffffffffffffLL, 1, 0, file, -EINVAL}, // the end wraps
        {1LL << 44, 0, 7, kBad, 0},                  // past the page cache: nothing to do
        {(1LL << 44) - 4096, 8192, 7, file, 0},
        {0, 0, 0, kBad, -EBADF},
        {0, 0, 0, line, -ESPIPE},
    };
    for (const auto &row : rows)
        CHECK(sync_file_range(row.fd, row.off, row.n, row.flags) == row.want);
    CHECK(sys_unlink("/tmp/poll_sync") == 0);
    return 0;
}

long fadvise64_64(long fd, long long off, long long len, long advice)
{
    return sys(__NR_fadvise64_64, fd, (long)(u32)off, (long)(off >> 32), (long)(u32)len, (long)(len >> 32), advice);
}

long fadvise64(long fd, long long off, long len, long advice)
{
    return sys(__NR_fadvise64, fd, (long)(u32)off, (long)(off >> 32), len, advice);
}

long readahead(long fd, long long off, long count)
{
    return sys(__NR_readahead, fd, (long)(u32)off, (long)(off >> 32), count);
}

// readahead and the two fadvise calls on a ramfs file and a pipe: what
// they accept and what they refuse.  Their effect on the page cache is
// the kernel suites' concern; here the argument words of the 64-bit
// offsets and lengths must arrive intact.
int test_advice_calls()
{
    sys_mkdir("/tmp/advice", 0755);
    CHECK(sys(__NR_mount, L("none"), L("/tmp/advice"), L("ramfs"), 0, 0) == 0);
    long file = sys_open("/tmp/advice/f", O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(file >= 0);
    static char block[8192];
    CHECK(sys_write((int)file, block, sizeof(block)) == (long)sizeof(block));
    long wronly = sys_open("/tmp/advice/f", O_WRONLY);
    CHECK(wronly >= 0);
    int fds[2];
    CHECK(sys(__NR_pipe, L(fds)) == 0);
    constexpr long kBad = 900;

    struct {
        long fd;
        long long off, len;
        long advice;
        long want;
    } const rows[] = {
        {file, 0, 0, 0, 0},
        {file, 0, 8192, 3, 0},           // WILLNEED
        {file, 1LL << 40, 4096, 5, 0},   // DONTNEED far past the end
        {file, 0, -1, 0, -EINVAL},       // a negative length
        {file, 0, 0, 6, -EINVAL},
        {file, 0, 1LL << 33, 4, 0},      // a length above 32 bits
        {kBad, 0, 0, 0, -EBADF},
        {fds[0], 0, 0, 4, -ESPIPE},      // even NOREUSE
        {fds[1], 0, 0, 1, -ESPIPE},
    };
    for (const auto &row : rows)
        CHECK(fadvise64_64(row.fd, row.off, row.len, row.advice) == row.want);
    CHECK(fadvise64(file, 4096, 4096, 2) == 0);
    CHECK(fadvise64(file, 0, 0, 7) == -EINVAL);
    CHECK(fadvise64(fds[0], 0, 0, 0) == -ESPIPE);

    CHECK(readahead(file, 0, 8192) == 0);
    CHECK(readahead(file, 1LL << 36, 4096) == 0); // past the end: nothing
    CHECK(readahead(wronly, 0, 4096) == -EBADF);
    CHECK(readahead(kBad, 0, 4096) == -EBADF);
    CHECK(readahead(fds[0], 0, 4096) == -EINVAL); // no page cache to fill

    sys_close((int)fds[0]);
    sys_close((int)fds[1]);
    sys_close((int)wronly);
    sys_close((int)file);
    CHECK(sys(__NR_umount, L("/tmp/advice"), 0) == 0);
    return 0;
}

} // namespace

CASES({"zero_timeout", test_zero_timeout}, {"bad_descriptor", test_bad_descriptor}, {"both_sets", test_both_sets},
      {"wakeup", test_wakeup}, {"many_waiters", test_many_waiters}, {"many_descriptors", test_many_descriptors},
      {"hangup", test_hangup}, {"interrupted_by_handler", test_interrupted_by_handler},
      {"restart_after_stop", test_restart_after_stop}, {"wait_mask", test_wait_mask}, {"clocks", test_clocks},
      {"clock_nanosleep", test_clock_nanosleep}, {"sync_calls", test_sync_calls},
      {"advice_calls", test_advice_calls})
