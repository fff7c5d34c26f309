// Event counters, signal descriptors and timer descriptors as a program
// sees them: counting, semaphore mode and the counter's limits, blocking
// and waking across processes, poll, the descriptors' /proc views and
// their shared anonymous inode; signal records per code class; timer
// expiries on each clock, periods, disarming, and cancellation when the
// wall clock is set.
//
// Timer checks measure in the kernel's own clocks, never against the
// host: an expiry is never before its time, and once the tick-driven
// coarse clock has passed it by two jiffies the expiry has been counted.
#include "runtime/ulib.h"

#include <uapi/tovix/eventfd.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/signalfd.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/timerfd.h>

namespace {

constexpr u64 kAllOnes = ~0ULL;

struct pollfd {
    int fd;
    short events;
    short revents;
};

long eventfd2(unsigned int count, int flags) { return sys(__NR_eventfd2, (long)count, flags); }
long fcntl(long fd, int cmd, long arg = 0) { return sys(__NR_fcntl, fd, cmd, arg); }
long poll(pollfd *fds, unsigned n, int timeout_ms) { return sys(__NR_poll, L(fds), (long)n, timeout_ms); }
long readlink(const char *path, char *buf, long n) { return sys(__NR_readlink, L(path), L(buf), n); }
long fstat64(int fd, struct stat64 *st) { return sys(__NR_fstat64, fd, L(st)); }
long dup(long fd) { return sys(__NR_dup, fd); }
long signalfd4(long fd, const sigset_t *mask, long size, int flags)
{
    return sys(__NR_signalfd4, fd, L(mask), size, flags);
}
long block(const sigset_t &set) { return sys_rt_sigprocmask(SIG_BLOCK, &set, nullptr); }
sigset_t sigset_of2(int a, int b)
{
    sigset_t s = sigset_of(a);
    s.sig[(b - 1) / 32] |= 1u << ((b - 1) % 32);
    return s;
}

long write64(long fd, u64 v) { return sys_write((int)fd, &v, sizeof(v)); }
// The value read, or the negative result as a value no test expects.
long read64(long fd, u64 *v)
{
    *v = 0xdeadbeefULL;
    return sys_read((int)fd, v, sizeof(*v));
}

short revents(long fd, short events = POLLIN | POLLOUT)
{
    pollfd p = {(int)fd, events, 0};
    return poll(&p, 1, 0) == 1 ? p.revents : 0;
}

const char *num(long v)
{
    static char bufs[4][16];
    static int next;
    char *b = bufs[next++ & 3];
    return utoa((unsigned long)v, b);
}

const char *cat(char *buf, const char *a, const char *b = "", const char *c = "")
{
    char *p = buf;
    const char *const parts[] = {a, b, c};
    for (const char *s : parts)
        while (*s)
            *p++ = *s++;
    *p = 0;
    return buf;
}

// The text of /proc/self/fdinfo/FD, NUL-terminated; false if unreadable.
bool fdinfo(long fd, char *text, long size)
{
    char path[64];
    long info = sys_open(cat(path, "/proc/self/fdinfo/", num(fd)), O_RDONLY);
    if (info < 0)
        return false;
    long n = sys_read((int)info, text, size - 1);
    sys_close((int)info);
    if (n < 0)
        return false;
    text[n] = 0;
    return true;
}

// Whether text holds line (the whole line, with its newline).
bool has_line(const char *text, const char *line)
{
    size_t len = strlen(line);
    for (const char *p = text; *p;) {
        if ((p == text || p[-1] == '\n') && memcmp(p, line, len) == 0 && p[len] == '\n')
            return true;
        p++;
    }
    return false;
}

// ---- event counters

// What reads take from a counter created with 3, plain and in semaphore
// mode, and what a read of an empty non-blocking counter says.
int eventfd_counts()
{
    struct row {
        int flags;
        u64 reads[4];
    };
    static const row rows[] = {
        {EFD_NONBLOCK, {3, 0, 0, 0}},
        {EFD_NONBLOCK | EFD_SEMAPHORE, {1, 1, 1, 0}},
    };
    for (const row &r : rows) {
        long fd = eventfd2(3, r.flags);
        CHECK(fd >= 0);
        for (u64 want : r.reads) {
            u64 v;
            if (want == 0) {
                CHECK(read64(fd, &v) == -EAGAIN && v == 0xdeadbeefULL);
            } else {
                CHECK(read64(fd, &v) == 8 && v == want);
            }
        }
        // Writes add up; a write of zero succeeds and changes nothing.
        CHECK(write64(fd, 5) == 8 && write64(fd, 0) == 8 && write64(fd, 2) == 8);
        u64 v;
        CHECK(read64(fd, &v) == 8 && v == ((r.flags & EFD_SEMAPHORE) ? 1u : 7u));
        sys_close((int)fd);
    }
    return 0;
}

// The counter's ceiling, the all-ones value, short buffers, bad flags and
// unmapped buffers.
int eventfd_limits_and_bad_input()
{
    long fd = eventfd2(0, EFD_NONBLOCK);
    CHECK(fd >= 0);
    CHECK(write64(fd, kAllOnes) == -EINVAL);
    CHECK(write64(fd, kAllOnes - 1) == 8);
    CHECK(revents(fd) == POLLIN); // full: no room for even 1
    CHECK(write64(fd, 1) == -EAGAIN);
    CHECK(write64(fd, 0) == 8);
    u64 v;
    CHECK(read64(fd, &v) == 8 && v == kAllOnes - 1);
    CHECK(revents(fd) == POLLOUT);

    char buf[16] = {};
    CHECK(sys_read((int)fd, buf, 7) == -EINVAL);
    CHECK(sys_write((int)fd, buf, 7) == -EINVAL);
    // A longer buffer moves exactly eight bytes.
    CHECK(sys_write((int)fd, buf, 16) == 8);
    CHECK(write64(fd, 9) == 8);
    CHECK(sys_read((int)fd, buf, 16) == 8 && buf[0] == 9);
    CHECK(sys_write((int)fd, (void *)16, 8) == -EFAULT);
    CHECK(write64(fd, 1) == 8);
    // A read that faults has already taken the count.
    CHECK(sys_read((int)fd, (void *)16, 8) == -EFAULT);
    CHECK(read64(fd, &v) == -EAGAIN);
    sys_close((int)fd);

    static const int bad_flags[] = {0x2, 0x4, 0x40, O_RDWR, 0x100000, (int)0x80000000};
    for (int f : bad_flags)
        CHECK(eventfd2(0, f) == -EINVAL);
    // The creation flags show as descriptor and file flags.
    fd = eventfd2(0, EFD_CLOEXEC | EFD_NONBLOCK);
    CHECK(fd >= 0);
    CHECK(fcntl(fd, F_GETFD) == FD_CLOEXEC);
    CHECK((fcntl(fd, F_GETFL) & (O_NONBLOCK | O_ACCMODE)) == (O_NONBLOCK | O_RDWR));
    sys_close((int)fd);
    fd = sys(__NR_eventfd, 4);
    CHECK(fd >= 0 && fcntl(fd, F_GETFD) == 0 && (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0);
    CHECK(read64(fd, &v) == 8 && v == 4);
    sys_close((int)fd);
    return 0;
}

long g_fd = -1;

int write_later(long value)
{
    sleep_ms(30);
    return write64(g_fd, (u64)value) == 8 ? 0 : 1;
}

int read_later(long)
{
    sleep_ms(30);
    u64 v;
    return read64(g_fd, &v) == 8 ? 0 : 1;
}

// A blocked read wakes on another process's write, and a blocked write
// on another's read; poll sees the same changes.
int eventfd_blocking_across_processes()
{
    g_fd = eventfd2(0, 0);
    CHECK(g_fd >= 0);
    long pid = spawn(write_later, 6);
    u64 v;
    CHECK(read64(g_fd, &v) == 8 && v == 6);
    CHECK(exited_with(reap(pid), 0));

    CHECK(write64(g_fd, kAllOnes - 1) == 8);
    pid = spawn(read_later);
    CHECK(write64(g_fd, 2) == 8); // waits for the reader to make room
    CHECK(exited_with(reap(pid), 0));
    CHECK(read64(g_fd, &v) == 8 && v == 2);

    pid = spawn(write_later, 1);
    pollfd p = {(int)g_fd, POLLIN, 0};
    CHECK(poll(&p, 1, 5000) == 1 && p.revents == POLLIN);
    CHECK(exited_with(reap(pid), 0));
    sys_close((int)g_fd);
    return 0;
}

// The fdinfo line, the /proc/self/fd link and the one inode all counters
// share.
int eventfd_proc_and_inode()
{
    CHECK(proc_ready());
    long a = eventfd2(0x2a, 0), b = eventfd2(0, EFD_SEMAPHORE);
    CHECK(a >= 0 && b >= 0);
    char text[512];
    CHECK(fdinfo(a, text, sizeof(text)));
    CHECK(has_line(text, "eventfd-count:               2a"));
    CHECK(write64(a, 0x123456789aULL - 0x2a) == 8);
    CHECK(fdinfo(a, text, sizeof(text)));
    CHECK(has_line(text, "eventfd-count:       123456789a"));

    char path[64], link[64];
    long n = readlink(cat(path, "/proc/self/fd/", num(b)), link, sizeof(link));
    CHECK(n == 20 && memcmp(link, "anon_inode:[eventfd]", 20) == 0);
    struct stat64 sa, sb;
    CHECK(fstat64((int)a, &sa) == 0 && fstat64((int)b, &sb) == 0);
    CHECK(sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev);
    sys_close((int)a);
    sys_close((int)b);
    return 0;
}

// A duplicate keeps the counter: closing one descriptor of two changes
// nothing for the other.
int eventfd_shared_by_dup()
{
    long a = eventfd2(0, EFD_NONBLOCK);
    CHECK(a >= 0);
    long b = dup(a);
    CHECK(b >= 0);
    CHECK(write64(a, 11) == 8);
    sys_close((int)a);
    u64 v;
    CHECK(read64(b, &v) == 8 && v == 11);
    sys_close((int)b);
    return 0;
}


// ---- signal descriptors

int sigchld_child(long code) { return (int)code; }

// One row per class of signal code: how it is sent, and the record's
// fields that class carries.  (No row for the timer class: this system
// has no POSIX timers to send one yet.)
int signalfd_records_per_code_class()
{
    enum sender { KILL, TKILL, SIGQUEUE, CHILD_EXIT, PIPE_SIGIO };
    struct row {
        sender how;
        int sig;
        int code;
        bool own_pid; // ssi_pid is this process (else the child's, or 0)
        int status;
        bool value;  // carries ssi_int and ssi_ptr
    };
    static const row rows[] = {
        {KILL, SIGUSR1, SI_USER, true, 0, false},
        {TKILL, SIGUSR2, SI_TKILL, true, 0, false},
        {SIGQUEUE, SIGRTMIN + 3, SI_QUEUE, true, 0, true},
        {CHILD_EXIT, SIGCHLD, CLD_EXITED, false, 7, false},
        {PIPE_SIGIO, SIGRTMIN + 4, 1, false, 0, false}, // POLL_IN, with band and fd
    };
    const long me = sys_getpid();
    for (const row &r : rows) {
        sigset_t set = sigset_of(r.sig);
        CHECK(block(set) == 0);
        long fd = signalfd4(-1, &set, 8, SFD_NONBLOCK);
        CHECK(fd >= 0);
        long child = 0;
        int pipefd[2] = {-1, -1};
        switch (r.how) {
        case KILL:
            CHECK(sys_kill((int)me, r.sig) == 0);
            break;
        case TKILL:
            CHECK(sys_tkill((int)sys_gettid(), r.sig) == 0);
            break;
        case SIGQUEUE: {
            siginfo_t info = {};
            info.si_signo = r.sig;
            info.si_code = SI_QUEUE;
            info.si_pid = (int)me;
            info.si_ptr = (void *)0x80000001u;
            CHECK(sys(__NR_rt_sigqueueinfo, me, r.sig, L(&info)) == 0);
            break;
        }
        case CHILD_EXIT:
            child = spawn(sigchld_child, r.status);
            CHECK(child > 0);
            break;
        case PIPE_SIGIO:
            CHECK(sys(__NR_pipe, L(pipefd)) == 0);
            CHECK(fcntl(pipefd[0], F_SETOWN, me) == 0 && fcntl(pipefd[0], F_SETSIG, r.sig) == 0);
            CHECK(fcntl(pipefd[0], F_SETFL, FASYNC) == 0);
            CHECK(sys_write(pipefd[1], "x", 1) == 1);
            break;
        }
        pollfd p = {(int)fd, POLLIN, 0};
        CHECK(poll(&p, 1, 5000) == 1 && p.revents == POLLIN);
        // Room for two records, one pending: one record, no sleep.
        signalfd_siginfo rec[2];
        memset(rec, 0xa5, sizeof(rec));
        CHECK(sys_read((int)fd, rec, sizeof(rec)) == 128);
        const signalfd_siginfo &x = rec[0];
        CHECK(x.ssi_signo == (unsigned)r.sig && x.ssi_errno == 0 && x.ssi_code == r.code);
        long want_pid = r.own_pid ? me : child;
        CHECK(x.ssi_pid == (unsigned)want_pid && x.ssi_uid == 0);
        CHECK(x.ssi_status == r.status && x.ssi_tid == 0);
        if (r.how == PIPE_SIGIO)
            CHECK(x.ssi_fd == pipefd[0] && (x.ssi_band & POLLIN));
        else
            CHECK(x.ssi_fd == 0 && x.ssi_band == 0);
        CHECK(x.ssi_int == (r.value ? (int)0x80000001u : 0));
        CHECK(x.ssi_ptr == (r.value ? 0xffffffff80000001ULL : 0));
        CHECK(x.ssi_addr == 0 && x.ssi_addr_lsb == 0 && x.ssi_trapno == 0);
        if (r.how != CHILD_EXIT)
            CHECK(x.ssi_utime == 0 && x.ssi_stime == 0);
        for (unsigned char c : x.__pad)
            CHECK(c == 0);
        CHECK(((unsigned char *)&rec[1])[0] == 0xa5);
        CHECK(sys_read((int)fd, rec, sizeof(rec)) == -EAGAIN);
        if (child)
            CHECK(exited_with(reap(child), r.status));
        sys_close(pipefd[0]);
        sys_close(pipefd[1]);
        sys_close((int)fd);
    }
    return 0;
}

// Refused arguments, SIGKILL and SIGSTOP never accepted, the fdinfo line,
// a record lost to a fault, and replacing the set of a descriptor.
int signalfd_edges_and_fdinfo()
{
    CHECK(proc_ready());
    sigset_t set = sigset_of(SIGUSR1);
    set.sig[0] |= 1u << (SIGKILL - 1) | 1u << (SIGSTOP - 1);
    set.sig[1] |= 1u << (63 - 32);
    struct bad {
        long fd;
        const sigset_t *mask;
        long size;
        int flags;
        long err;
    };
    long efd = eventfd2(0, 0);
    CHECK(efd >= 0);
    const bad rows[] = {
        {-1, &set, 7, 0, -EINVAL},          {-1, &set, 16, 0, -EINVAL},
        {-1, &set, 8, 0x1, -EINVAL},         {-1, &set, 8, O_RDWR, -EINVAL},
        {-1, (sigset_t *)16, 8, 0, -EINVAL}, {-2, &set, 8, 0, -EBADF},
        {900, &set, 8, 0, -EBADF},           {efd, &set, 8, 0, -EINVAL},
    };
    for (const bad &b : rows)
        CHECK(signalfd4(b.fd, b.mask, b.size, b.flags) == b.err);

    CHECK(block(sigset_of2(SIGUSR1, SIGUSR2)) == 0);
    long fd = sys(__NR_signalfd, -1, L(&set), 8);
    CHECK(fd >= 0 && fcntl(fd, F_GETFD) == 0);
    char text[512];
    CHECK(fdinfo(fd, text, sizeof(text)));
    CHECK(has_line(text, "sigmask:\t8000000000000200"));
    char path[64], link[64];
    CHECK(readlink(cat(path, "/proc/self/fd/", num(fd)), link, sizeof(link)) == 21 &&
          memcmp(link, "anon_inode:[signalfd]", 21) == 0);

    signalfd_siginfo rec;
    CHECK(sys_read((int)fd, &rec, 127) == -EINVAL);
    CHECK(sys_kill((int)sys_getpid(), SIGUSR1) == 0);
    CHECK(revents(fd, POLLIN) == POLLIN);
    // The record could not be stored: the signal is gone all the same.
    CHECK(sys_read((int)fd, (void *)16, 128) == -EFAULT);
    CHECK(revents(fd, POLLIN) == 0);

    // A new set on the same descriptor: SIGUSR2 now, SIGUSR1 no longer.
    sigset_t two = sigset_of(SIGUSR2);
    CHECK(signalfd4(fd, &two, 8, SFD_NONBLOCK) == fd);
    CHECK(fdinfo(fd, text, sizeof(text)));
    CHECK(has_line(text, "sigmask:\t0000000000000800"));
    CHECK(sys_kill((int)sys_getpid(), SIGUSR1) == 0);
    CHECK(revents(fd, POLLIN) == 0);
    CHECK(sys_kill((int)sys_getpid(), SIGUSR2) == 0);
    CHECK(sys_read((int)fd, &rec, 128) == 128 && rec.ssi_signo == SIGUSR2);
    sys_close((int)fd);

    // Neither SIGKILL nor SIGSTOP, however asked for.
    sigset_t all;
    memset(&all, 0xff, sizeof(all));
    fd = signalfd4(-1, &all, 8, SFD_CLOEXEC | SFD_NONBLOCK);
    CHECK(fd >= 0 && fcntl(fd, F_GETFD) == FD_CLOEXEC);
    CHECK(fdinfo(fd, text, sizeof(text)));
    CHECK(has_line(text, "sigmask:\tfffffffffffbfeff"));
    sys_close((int)fd);
    sys_close((int)efd);
    return 0;
}

struct reader_state {
    long fd;
    volatile long result;
    volatile unsigned int signo;
    volatile int done;
};
reader_state g_reader;
alignas(16) char reader_stack[16384];

int sleeping_reader(void *)
{
    signalfd_siginfo rec = {};
    g_reader.result = sys_read((int)g_reader.fd, &rec, sizeof(rec));
    g_reader.signo = rec.ssi_signo;
    __atomic_store_n(&g_reader.done, 1, __ATOMIC_RELEASE);
    return 0;
}

// A thread sleeps reading a descriptor for SIGUSR1 while SIGUSR2 is
// already pending; giving the descriptor SIGUSR2 wakes it to take that.
int signalfd_mask_replaced_under_sleeping_reader()
{
    CHECK(block(sigset_of2(SIGUSR1, SIGUSR2)) == 0);
    sigset_t one = sigset_of(SIGUSR1), two = sigset_of(SIGUSR2);
    g_reader.fd = signalfd4(-1, &one, 8, 0);
    CHECK(g_reader.fd >= 0);
    CHECK(sys_kill((int)sys_getpid(), SIGUSR2) == 0);
    sys_alarm(10);
    CHECK(spawn_thread(sleeping_reader, nullptr, reader_stack, sizeof(reader_stack), 0) > 0);
    sleep_ms(100);
    CHECK(!__atomic_load_n(&g_reader.done, __ATOMIC_ACQUIRE));
    CHECK(signalfd4(g_reader.fd, &two, 8, 0) == g_reader.fd);
    for (int i = 0; i < 500 && !__atomic_load_n(&g_reader.done, __ATOMIC_ACQUIRE); i++)
        sleep_ms(10);
    CHECK(g_reader.done && g_reader.result == 128 && g_reader.signo == SIGUSR2);
    return 0;
}

int read_own_signals(long fd)
{
    signalfd_siginfo rec;
    // The parent's pending SIGUSR1 is not this process's.
    if (sys_read((int)fd, &rec, sizeof(rec)) != -EAGAIN)
        return 1;
    if (sys_kill((int)sys_getpid(), SIGUSR2) != 0)
        return 2;
    if (sys_read((int)fd, &rec, sizeof(rec)) != 128 || rec.ssi_signo != SIGUSR2 ||
        rec.ssi_pid != (unsigned)sys_getpid())
        return 3;
    return 0;
}

// A descriptor inherited across fork reads the reader's own signals.
int signalfd_reads_own_signals_after_fork()
{
    sigset_t set = sigset_of2(SIGUSR1, SIGUSR2);
    CHECK(block(set) == 0);
    long fd = signalfd4(-1, &set, 8, SFD_NONBLOCK);
    CHECK(fd >= 0);
    CHECK(sys_kill((int)sys_getpid(), SIGUSR1) == 0);
    CHECK(exited_with(reap(spawn(read_own_signals, fd)), 0));
    signalfd_siginfo rec;
    CHECK(sys_read((int)fd, &rec, sizeof(rec)) == 128 && rec.ssi_signo == SIGUSR1);
    CHECK(sys_read((int)fd, &rec, sizeof(rec)) == -EAGAIN);
    return 0;
}

void on_usr2(int) {}

int signal_parent_later(long sig)
{
    sleep_ms(50);
    return sys_kill((int)sys_getppid(), (int)sig) == 0 ? 0 : 1;
}

// A blocking read ends with EINTR when a handled signal arrives.
int signalfd_read_interrupted()
{
    CHECK(block(sigset_of(SIGUSR1)) == 0);
    CHECK(set_handler(SIGUSR2, (void *)on_usr2, 0) == 0);
    sigset_t one = sigset_of(SIGUSR1);
    long fd = signalfd4(-1, &one, 8, 0);
    CHECK(fd >= 0);
    long pid = spawn(signal_parent_later, SIGUSR2);
    signalfd_siginfo rec;
    CHECK(sys_read((int)fd, &rec, sizeof(rec)) == -EINTR);
    CHECK(exited_with(reap(pid), 0));
    return 0;
}

// ---- timer descriptors

constexpr long long kNsec = 1000000000LL;
constexpr long long kJiffy = 4000000; // the tick, 250 Hz
constexpr int CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1, CLOCK_MONOTONIC_COARSE = 6, CLOCK_BOOTTIME = 7;
// The coarse clock moves only when a tick has been handled, and timers
// run in that same tick: once it has passed a time, every timer due by
// then has run, however late the host let the tick come.
constexpr int TICK_CLOCK = CLOCK_MONOTONIC_COARSE;

long timerfd_create(int clock, int flags) { return sys(__NR_timerfd_create, clock, flags); }
long timerfd_settime(long fd, int flags, const itimerspec *n, itimerspec *old = nullptr)
{
    return sys(__NR_timerfd_settime, fd, flags, L(n), L(old));
}
long timerfd_gettime(long fd, itimerspec *cur) { return sys(__NR_timerfd_gettime, fd, L(cur)); }

// Quotient of two non-negative values (the runtime has no 64-bit
// division); a negative dividend counts as 0.
long long div64(long long a, long long b)
{
    if (a <= 0)
        return 0;
    unsigned long long q = 0, r = 0;
    for (int bit = 63; bit >= 0; bit--) {
        r = r << 1 | ((unsigned long long)a >> bit & 1);
        if (r >= (unsigned long long)b) {
            r -= (unsigned long long)b;
            q |= 1ULL << bit;
        }
    }
    return (long long)q;
}

long long ns_of(const timespec &t) { return (long long)t.tv_sec * kNsec + t.tv_nsec; }
timespec ts_of(long long ns)
{
    long long sec = div64(ns, kNsec);
    return timespec{(long)sec, (long)(ns - sec * kNsec)};
}
long long now_ns(int clock)
{
    timespec t = {};
    sys(__NR_clock_gettime, clock, L(&t));
    return ns_of(t);
}
itimerspec its(long long value_ns, long long interval_ns = 0) { return itimerspec{ts_of(interval_ns), ts_of(value_ns)}; }

// Spins until the clock reaches `until`, then lets the tick's work run.
void spin_until(int clock, long long until)
{
    while (now_ns(clock) < until)
        ;
    sys_yield();
}

// Clocks and flags timerfd_create takes and refuses; the alarm clocks 8
// and 9 are taken (on alarm timers).
int timerfd_create_edges()
{
    CHECK(proc_ready());
    struct row {
        int clock;
        int flags;
        long want; // 0: a descriptor
    };
    static const row rows[] = {
        {CLOCK_REALTIME, 0, 0},  {CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC, 0}, {CLOCK_BOOTTIME, 0, 0},
        {8, 0, 0},               {9, TFD_NONBLOCK, 0},                             {2, 0, -EINVAL},
        {3, 0, -EINVAL},         {4, 0, -EINVAL},                                  {5, 0, -EINVAL},
        {6, 0, -EINVAL},         {11, 0, -EINVAL},                                 {-1, 0, -EINVAL},
        {CLOCK_MONOTONIC, 1, -EINVAL}, {CLOCK_MONOTONIC, O_RDWR, -EINVAL},         {CLOCK_MONOTONIC, 0x40, -EINVAL},
    };
    for (const row &r : rows) {
        long fd = timerfd_create(r.clock, r.flags);
        if (r.want) {
            CHECK(fd == r.want);
            continue;
        }
        CHECK(fd >= 0);
        CHECK(fcntl(fd, F_GETFD) == ((r.flags & TFD_CLOEXEC) ? FD_CLOEXEC : 0));
        CHECK((fcntl(fd, F_GETFL) & (O_NONBLOCK | O_ACCMODE)) == ((r.flags & TFD_NONBLOCK) | O_RDWR));
        char path[64], link[64];
        CHECK(readlink(cat(path, "/proc/self/fd/", num(fd)), link, sizeof(link)) == 20 &&
              memcmp(link, "anon_inode:[timerfd]", 20) == 0);
        // A new timer is disarmed.
        itimerspec cur;
        memset(&cur, 0x5a, sizeof(cur));
        CHECK(timerfd_gettime(fd, &cur) == 0 && ns_of(cur.it_value) == 0 && ns_of(cur.it_interval) == 0);
        sys_close((int)fd);
    }
    return 0;
}

// Invalid times, flags, descriptors and buffers.
int timerfd_bad_input()
{
    long fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    long efd = eventfd2(0, 0);
    CHECK(fd >= 0 && efd >= 0);
    struct row {
        long fd;
        int flags;
        itimerspec t;
        long want;
    };
    const row rows[] = {
        {fd, 0, {{0, 0}, {0, 1000000000}}, -EINVAL},  {fd, 0, {{0, 1000000000}, {1, 0}}, -EINVAL},
        {fd, 0, {{0, 0}, {-1, 0}}, -EINVAL},          {fd, 0, {{-1, 0}, {1, 0}}, -EINVAL},
        {fd, 0, {{0, 0}, {0, -1}}, -EINVAL},          {fd, 4, {{0, 0}, {1, 0}}, -EINVAL},
        {-1, 0, {{0, 0}, {1, 0}}, -EBADF},            {900, 0, {{0, 0}, {1, 0}}, -EBADF},
        {efd, 0, {{0, 0}, {1, 0}}, -EINVAL},          {fd, 0, {{0, 999999999}, {0, 999999999}}, 0},
    };
    for (const row &r : rows)
        CHECK(timerfd_settime(r.fd, r.flags, &r.t) == r.want);
    itimerspec t = its(kNsec);
    CHECK(timerfd_settime(fd, 0, (itimerspec *)16) == -EFAULT);
    CHECK(timerfd_settime(fd, 0, &t, (itimerspec *)16) == -EFAULT);
    CHECK(timerfd_gettime(fd, (itimerspec *)16) == -EFAULT);
    CHECK(timerfd_gettime(efd, &t) == -EINVAL);
    CHECK(timerfd_gettime(-1, &t) == -EBADF);
    char buf[8];
    CHECK(sys_read((int)fd, buf, 7) == -EINVAL);
    CHECK(sys_write((int)fd, buf, 8) == -EINVAL);
    return 0;
}

// One-shot timers on each clock, relative and absolute: never early,
// counted within two jiffies of their time, read once.
int timerfd_one_shot_expiries()
{
    struct row {
        int clock;
        bool absolute;
        long long value;
        bool blocking; // wait in read rather than by spinning
    };
    static const row rows[] = {
        {CLOCK_MONOTONIC, false, 10000000, false}, {CLOCK_MONOTONIC, false, 1000000, true},
        {CLOCK_MONOTONIC, true, 15000000, false},  {CLOCK_REALTIME, false, 10000000, true},
        {CLOCK_REALTIME, true, 25000000, false},   {CLOCK_BOOTTIME, false, 10000000, false},
        {CLOCK_BOOTTIME, true, 5000000, true},
    };
    int late_rows = 0;
    for (int r_index = 0; r_index < (int)(sizeof(rows) / sizeof(rows[0])); r_index++) {
        const row &r = rows[r_index];
        long fd = timerfd_create(r.clock, r.blocking ? 0 : TFD_NONBLOCK);
        CHECK(fd >= 0);
        long long t0_mono = now_ns(CLOCK_MONOTONIC);
        long long t0 = now_ns(r.clock);
        long long due = t0 + r.value; // the earliest the timer may fire
        long long due_mono = t0_mono + r.value; // no earlier, in monotonic terms
        itimerspec t = its(r.absolute ? due : r.value);
        CHECK(timerfd_settime(fd, r.absolute ? TFD_TIMER_ABSTIME : 0, &t) == 0);
        u64 v;
        if (r.blocking) {
            CHECK(read64(fd, &v) == 8 && v == 1);
            CHECK(now_ns(r.clock) >= due);
        } else {
            itimerspec cur;
            CHECK(timerfd_gettime(fd, &cur) == 0 && ns_of(cur.it_value) <= r.value && ns_of(cur.it_interval) == 0);
            // Never early: whenever it shows as fired, its time has come.
            bool late = false;
            for (;;) {
                long long ticked = now_ns(TICK_CLOCK);
                if (revents(fd, POLLIN) == POLLIN)
                    break;
                late = late || ticked >= due_mono + 2 * kJiffy;
                // One that has not fired in a second never will.
                CHECK(ticked < due_mono + 1000000000LL);
                spin_until(CLOCK_MONOTONIC, now_ns(CLOCK_MONOTONIC) + kJiffy / 4);
            }
            CHECK(now_ns(r.clock) >= due);
            // Not fired two jiffies past its time.  A guest held up by a
            // busy host may see that now and then, so a late row is timed
            // again, a few times in all; a kernel that fires late does it
            // every time.
            if (late && ++late_rows <= 3) {
                sys_close((int)fd);
                print("evfd: timerfd row late, again\n");
                r_index--;
                continue;
            }
            CHECK(!late);
            CHECK(read64(fd, &v) == 8 && v == 1);
            CHECK(read64(fd, &v) == -EAGAIN);
            CHECK(timerfd_gettime(fd, &cur) == 0 && ns_of(cur.it_value) == 0);
        }
        sys_close((int)fd);
    }
    return 0;
}

// Timers on the alarm clocks 8 and 9 follow the realtime and boot-time
// clocks: armed relative or absolute (in the followed clock's time), never
// early, and a periodic one is re-armed by its reader.
int timerfd_alarm_clocks()
{
    struct row {
        int clock, follows;
        bool absolute;
        long long value, period;
    };
    static const row rows[] = {
        {8, CLOCK_REALTIME, false, 10000000, 0}, {8, CLOCK_REALTIME, true, 5000000, 0},
        {9, CLOCK_BOOTTIME, false, 1000000, 0},  {9, CLOCK_BOOTTIME, true, 10000000, 0},
        {9, CLOCK_BOOTTIME, false, 5000000, 5000000},
    };
    for (const row &r : rows) {
        long fd = timerfd_create(r.clock, 0);
        CHECK(fd >= 0);
        long long due = now_ns(r.follows) + r.value;
        itimerspec t = its(r.absolute ? due : r.value, r.period);
        CHECK(timerfd_settime(fd, r.absolute ? TFD_TIMER_ABSTIME : 0, &t) == 0);
        itimerspec cur;
        CHECK(timerfd_gettime(fd, &cur) == 0 && ns_of(cur.it_value) <= r.value && ns_of(cur.it_interval) == r.period);
        u64 v;
        CHECK(read64(fd, &v) == 8 && v >= 1);
        CHECK(now_ns(r.follows) >= due);
        if (r.period) {
            CHECK(read64(fd, &v) == 8 && v >= 1);
            CHECK(now_ns(r.follows) >= due + r.period);
        }
        // Disarming reads as zero.
        itimerspec zero = its(0);
        CHECK(timerfd_settime(fd, 0, &zero) == 0);
        CHECK(timerfd_gettime(fd, &cur) == 0 && ns_of(cur.it_value) == 0);
        sys_close((int)fd);
    }
    return 0;
}

// A 1 ms period read after about 100 ms: one read returns every period
// that ended, as the kernel's clock counts them.
int timerfd_periodic_counts_missed_periods()
{
    constexpr long long kPeriod = 1000000;
    long fd = timerfd_create(CLOCK_MONOTONIC, 0);
    CHECK(fd >= 0);
    itimerspec t = its(kPeriod, kPeriod);
    long long t0 = now_ns(CLOCK_MONOTONIC);
    CHECK(timerfd_settime(fd, 0, &t) == 0);
    long long t0s = now_ns(CLOCK_MONOTONIC);
    sleep_ms(100);
    long long t1 = now_ns(CLOCK_MONOTONIC);
    u64 v;
    CHECK(read64(fd, &v) == 8);
    long long t2 = now_ns(CLOCK_MONOTONIC);
    CHECK((long long)v >= div64(t1 - t0s, kPeriod) - 1);
    CHECK((long long)v <= div64(t2 - t0, kPeriod) + 1);
    CHECK(v >= 90);
    // Re-armed by the read: the next expiry is at most a period away.
    itimerspec cur;
    CHECK(timerfd_gettime(fd, &cur) == 0 && ns_of(cur.it_value) <= kPeriod && ns_of(cur.it_interval) == kPeriod);
    CHECK(read64(fd, &v) == 8 && v >= 1);
    sys_close((int)fd);
    return 0;
}

// gettime on an expired periodic timer reports the time to the next
// expiry; the periods it skipped over come with the next read.
int timerfd_gettime_on_expired_periodic()
{
    constexpr long long kPeriod = 20000000;
    long fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    CHECK(fd >= 0);
    itimerspec t = its(kPeriod, kPeriod);
    long long t0 = now_ns(CLOCK_MONOTONIC);
    CHECK(timerfd_settime(fd, 0, &t) == 0);
    long long t0s = now_ns(CLOCK_MONOTONIC);
    spin_until(TICK_CLOCK, t0s + 3 * kPeriod + kPeriod / 2);
    long long t1 = now_ns(CLOCK_MONOTONIC);
    // An expiry that falls between the forwarding and the reading of what
    // remains leaves 0 (it is due now): a later look sees the one after.
    // A stalled CPU may let that happen a few times running; a timer never
    // forwarded would read 0 for the whole second.
    itimerspec cur;
    long long give_up = now_ns(CLOCK_MONOTONIC) + 1000000000LL;
    do
        CHECK(timerfd_gettime(fd, &cur) == 0);
    while (ns_of(cur.it_value) == 0 && now_ns(CLOCK_MONOTONIC) < give_up);
    CHECK(ns_of(cur.it_value) > 0 && ns_of(cur.it_value) <= kPeriod && ns_of(cur.it_interval) == kPeriod);
    u64 v;
    CHECK(read64(fd, &v) == 8);
    // Expiries go on landing up to the read itself: bound them by a clock
    // read taken after it.
    long long t3 = now_ns(CLOCK_MONOTONIC);
    CHECK((long long)v >= div64(t1 - t0s, kPeriod) - 1 && (long long)v <= div64(t3 - t0, kPeriod));
    CHECK(v >= 2);
    sys_close((int)fd);
    return 0;
}

// A zero value disarms and hands back the previous setting.
int timerfd_disarm_returns_old_setting()
{
    long fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    CHECK(fd >= 0);
    itimerspec t = its(10 * kNsec, 3 * kNsec), old;
    CHECK(timerfd_settime(fd, 0, &t, &old) == 0);
    CHECK(ns_of(old.it_value) == 0 && ns_of(old.it_interval) == 0);
    itimerspec zero = its(0, 0);
    memset(&old, 0x5a, sizeof(old));
    CHECK(timerfd_settime(fd, 0, &zero, &old) == 0);
    CHECK(ns_of(old.it_interval) == 3 * kNsec);
    CHECK(ns_of(old.it_value) > 0 && ns_of(old.it_value) <= 10 * kNsec);
    itimerspec cur;
    CHECK(timerfd_gettime(fd, &cur) == 0 && ns_of(cur.it_value) == 0 && ns_of(cur.it_interval) == 0);
    // Disarmed means no expiry comes: give it the time a 1 ms timer needs.
    t = its(1000000);
    CHECK(timerfd_settime(fd, 0, &t) == 0 && timerfd_settime(fd, 0, &zero) == 0);
    spin_until(TICK_CLOCK, now_ns(CLOCK_MONOTONIC) + 3 * kJiffy);
    u64 v;
    CHECK(read64(fd, &v) == -EAGAIN);
    sys_close((int)fd);
    return 0;
}

long set_wall_clock_now()
{
    timespec t = ts_of(now_ns(CLOCK_REALTIME));
    return sys(__NR_clock_settime, CLOCK_REALTIME, L(&t));
}

int set_wall_clock_later(long)
{
    sleep_ms(50);
    return set_wall_clock_now() == 0 ? 0 : 1;
}

// An absolute wall-clock timer that asks to be cancelled on a clock set:
// a blocked read ends with ECANCELED, the next read blocks again; settime
// reports a set that came meanwhile, yet arms the timer.  Timers without
// the request, or relative ones, go on.
int timerfd_cancel_on_set()
{
    long fd = timerfd_create(CLOCK_REALTIME, 0);
    long plain = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK);
    long rel = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK);
    long mono = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    CHECK(fd >= 0 && plain >= 0 && rel >= 0 && mono >= 0);
    itimerspec far = its(now_ns(CLOCK_REALTIME) + 100 * kNsec);
    const int both = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
    CHECK(timerfd_settime(fd, both, &far) == 0);
    CHECK(timerfd_settime(plain, TFD_TIMER_ABSTIME, &far) == 0);
    itimerspec far_rel = its(100 * kNsec);
    CHECK(timerfd_settime(rel, TFD_TIMER_CANCEL_ON_SET, &far_rel) == 0);
    itimerspec far_mono = its(now_ns(CLOCK_MONOTONIC) + 100 * kNsec);
    CHECK(timerfd_settime(mono, both, &far_mono) == 0);

    long pid = spawn(set_wall_clock_later);
    u64 v;
    CHECK(read64(fd, &v) == -ECANCELED);
    CHECK(exited_with(reap(pid), 0));
    const long others[] = {plain, rel, mono};
    for (long other : others)
        CHECK(read64(other, &v) == -EAGAIN);
    // Reported once: the next read blocks again.
    CHECK(fcntl(fd, F_SETFL, O_NONBLOCK) == 0);
    CHECK(read64(fd, &v) == -EAGAIN);
    CHECK(revents(fd, POLLIN) == 0);

    // A set while armed is reported by settime, which arms the timer all
    // the same.
    CHECK(set_wall_clock_now() == 0);
    CHECK(revents(fd, POLLIN) == POLLIN);
    CHECK(timerfd_settime(fd, both, &far) == -ECANCELED);
    itimerspec cur;
    CHECK(timerfd_gettime(fd, &cur) == 0 && ns_of(cur.it_value) > 90 * kNsec);
    CHECK(read64(fd, &v) == -EAGAIN);
    // Without the request it is off the list: a set changes nothing.
    CHECK(timerfd_settime(fd, TFD_TIMER_ABSTIME, &far) == 0);
    CHECK(set_wall_clock_now() == 0);
    CHECK(read64(fd, &v) == -EAGAIN);
    sys_close((int)fd);
    for (long other : others)
        sys_close((int)other);
    return 0;
}

} // namespace

CASES({"eventfd_counts", eventfd_counts}, {"eventfd_limits_and_bad_input", eventfd_limits_and_bad_input},
      {"eventfd_blocking_across_processes", eventfd_blocking_across_processes},
      {"eventfd_proc_and_inode", eventfd_proc_and_inode}, {"eventfd_shared_by_dup", eventfd_shared_by_dup},
      {"signalfd_records_per_code_class", signalfd_records_per_code_class},
      {"signalfd_edges_and_fdinfo", signalfd_edges_and_fdinfo},
      {"signalfd_mask_replaced_under_sleeping_reader", signalfd_mask_replaced_under_sleeping_reader},
      {"signalfd_reads_own_signals_after_fork", signalfd_reads_own_signals_after_fork},
      {"signalfd_read_interrupted", signalfd_read_interrupted}, {"timerfd_create_edges", timerfd_create_edges},
      {"timerfd_alarm_clocks", timerfd_alarm_clocks},
      {"timerfd_bad_input", timerfd_bad_input}, {"timerfd_one_shot_expiries", timerfd_one_shot_expiries},
      {"timerfd_periodic_counts_missed_periods", timerfd_periodic_counts_missed_periods},
      {"timerfd_gettime_on_expired_periodic", timerfd_gettime_on_expired_periodic},
      {"timerfd_disarm_returns_old_setting", timerfd_disarm_returns_old_setting},
      {"timerfd_cancel_on_set", timerfd_cancel_on_set})
