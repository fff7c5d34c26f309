// The scheduling-policy calls as a program sees them: argument checks and
// errors, the unprivileged rules (RLIMIT_RTPRIO, owner, reset-on-fork),
// sched_attr's sizes, affinity on the one online CPU, the round-robin slice
// tunable, and how the real-time class runs tasks: a FIFO task preempts a
// normal one at once, round-robin tasks take turns, FIFO ones never do, and
// throttling leaves normal tasks a share of every period.
//
// Every case runs in a child of its own: a policy, a lowered limit or a
// dropped privilege does not outlive it.
#include "runtime/ulib.h"

#include <uapi/tovix/mman.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/times.h>

namespace {

constexpr int SCHED_NORMAL = 0, SCHED_FIFO = 1, SCHED_RR = 2, SCHED_BATCH = 3, SCHED_IDLE = 5, SCHED_DEADLINE = 6;
constexpr long kNoSuchPid = 30000;
constexpr unsigned kUser = 1000;

long setscheduler(long pid, long policy, int prio)
{
    sched_param p = {prio};
    return sys(__NR_sched_setscheduler, pid, policy, L(&p));
}
long getscheduler(long pid) { return sys(__NR_sched_getscheduler, pid); }
long setparam(long pid, int prio)
{
    sched_param p = {prio};
    return sys(__NR_sched_setparam, pid, L(&p));
}
int getparam(long pid)
{
    sched_param p = {-1};
    long r = sys(__NR_sched_getparam, pid, L(&p));
    return r ? (int)r : p.sched_priority;
}
long setattr(long pid, const void *attr, unsigned flags = 0) { return sys(__NR_sched_setattr, pid, L(attr), flags); }
long getattr(long pid, void *attr, unsigned size, unsigned flags = 0)
{
    return sys(__NR_sched_getattr, pid, L(attr), size, flags);
}
long setrlimit(int res, unsigned long cur, unsigned long max)
{
    rlimit r = {cur, max};
    return sys(__NR_setrlimit, res, L(&r));
}
bool drop_root() { return sys(__NR_setresuid, kUser, kUser, kUser) == 0; }

long clock_ms(int clock)
{
    timespec ts = {};
    sys(__NR_clock_gettime, clock, L(&ts));
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
long now_ms() { return clock_ms(1); }
// This process's CPU time as the ticks charge it (its profiling clock),
// the currency a round-robin slice is counted in: a host that holds the
// virtual CPU still passes the guest's clocks by, and the one tick that
// ends the stall is the only one charged for it.
long cpu_ms() { return clock_ms((int)(~0u << 3)); }

template <typename T> T *shared_page()
{
    void *p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    return (long)p < 0 && (long)p > -4096 ? nullptr : (T *)p;
}

// proc at /tmp/proc (PID 1 run alone has no /proc).
bool proc_mounted()
{
    long fd = sys_open("/tmp/proc/uptime", O_RDONLY);
    if (fd >= 0) {
        sys_close((int)fd);
        return true;
    }
    sys_mkdir("/tmp/proc", 0755);
    long r = sys(__NR_mount, L("proc"), L("/tmp/proc"), L("proc"), 0, 0);
    return r == 0 || r == -EBUSY;
}

// Writes a /proc/sys value; the number of bytes written or an error.
long write_sysctl(const char *path, const char *value)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = sys_write((int)fd, value, strlen(value));
    sys_close((int)fd);
    return r;
}

long read_sysctl(const char *path)
{
    char buf[32];
    long n = read_file(path, buf, sizeof(buf));
    if (n < 0)
        return n;
    if (n == 0)
        return -1000;
    bool neg = buf[0] == '-';
    long v = 0;
    for (char *c = buf + neg; *c >= '0' && *c <= '9'; c++)
        v = v * 10 + (*c - '0');
    return neg ? -v : v;
}

int test_argument_errors()
{
    struct {
        long policy;
        int prio;
        long expect;
    } cases[] = {
        {4, 0, -EINVAL},           {7, 0, -EINVAL},           {SCHED_FIFO, 0, -EINVAL},
        {SCHED_RR, 100, -EINVAL},  {SCHED_NORMAL, 1, -EINVAL}, {SCHED_BATCH, 1, -EINVAL},
        {SCHED_IDLE, 1, -EINVAL},  {-1, 0, -EINVAL},          {SCHED_BATCH, 0, 0},
        {SCHED_NORMAL, 0, 0},
    };
    for (auto &c : cases)
        CHECK(setscheduler(0, c.policy, c.prio) == c.expect);
    CHECK(setscheduler(kNoSuchPid, SCHED_NORMAL, 0) == -ESRCH);
    CHECK(setscheduler(-1, SCHED_NORMAL, 0) == -EINVAL);
    CHECK(sys(__NR_sched_setscheduler, 0, SCHED_NORMAL, 0) == -EINVAL);
    CHECK(sys(__NR_sched_setscheduler, 0, SCHED_NORMAL, 0xC0000000) == -EFAULT);
    CHECK(getscheduler(-1) == -EINVAL && getscheduler(kNoSuchPid) == -ESRCH);
    CHECK(sys(__NR_sched_getparam, 0, 0) == -EINVAL);
    CHECK(sys(__NR_sched_getparam, 0, 0xC0000000) == -EFAULT);

    struct {
        long policy, max, min;
    } range[] = {{SCHED_NORMAL, 0, 0}, {SCHED_FIFO, 99, 1}, {SCHED_RR, 99, 1}, {SCHED_BATCH, 0, 0},
                 {4, -EINVAL, -EINVAL}, {SCHED_IDLE, 0, 0}, {SCHED_DEADLINE, 0, 0}, {-1, -EINVAL, -EINVAL}};
    for (auto &r : range) {
        CHECK(sys(__NR_sched_get_priority_max, r.policy) == r.max);
        CHECK(sys(__NR_sched_get_priority_min, r.policy) == r.min);
    }
    // Privileged: FIFO 10, then setparam keeps the policy.
    CHECK(setscheduler(0, SCHED_FIFO, 10) == 0 && getscheduler(0) == SCHED_FIFO && getparam(0) == 10);
    CHECK(setparam(0, 20) == 0 && getscheduler(0) == SCHED_FIFO && getparam(0) == 20);
    CHECK(setparam(0, 0) == -EINVAL);
    CHECK(setscheduler(0, SCHED_NORMAL, 0) == 0 && getparam(0) == 0);
    return 0;
}

// RLIMIT_RTPRIO bounds what an unprivileged task may ask for.
int test_unprivileged_rules()
{
    CHECK(setrlimit(RLIMIT_RTPRIO, 10, 10) == 0);
    CHECK(setrlimit(RLIMIT_NICE, 0, 20) == 0);
    CHECK(setscheduler(0, SCHED_FIFO, 5) == 0);
    CHECK(drop_root());
    // Above both the current priority and the limit: refused; up to the limit: fine.
    CHECK(setscheduler(0, SCHED_FIFO, 11) == -EPERM);
    CHECK(setscheduler(0, SCHED_FIFO, 10) == 0 && getparam(0) == 10);
    // Another real-time policy is a change of policy, allowed under a nonzero limit.
    CHECK(setscheduler(0, SCHED_RR, 3) == 0 && getscheduler(0) == SCHED_RR);
    CHECK(setscheduler(0, SCHED_NORMAL, 0) == 0);
    // With a zero limit no real-time policy at all.
    CHECK(setrlimit(RLIMIT_RTPRIO, 0, 10) == 0);
    CHECK(setscheduler(0, SCHED_FIFO, 1) == -EPERM);
    // Deadline needs the privilege always.
    sched_attr a = {};
    a.size = sizeof(a);
    a.sched_policy = SCHED_DEADLINE;
    a.sched_runtime = 10000000;
    a.sched_deadline = a.sched_period = 100000000;
    CHECK(setattr(0, &a) == -EPERM);
    // Another owner's task: refused.
    CHECK(setscheduler(1, SCHED_NORMAL, 0) == -EPERM);
    // Reset-on-fork once set cannot be cleared without the privilege.
    CHECK(setscheduler(0, SCHED_NORMAL | SCHED_RESET_ON_FORK, 0) == 0);
    CHECK(setscheduler(0, SCHED_BATCH, 0) == -EPERM);
    CHECK(setscheduler(0, SCHED_BATCH | SCHED_RESET_ON_FORK, 0) == 0);
    // Leaving the idle policy needs the right to the current nice value
    // (RLIMIT_NICE 20 for nice 0).
    CHECK(setscheduler(0, SCHED_IDLE | SCHED_RESET_ON_FORK, 0) == 0);
    CHECK(setscheduler(0, SCHED_NORMAL | SCHED_RESET_ON_FORK, 0) == -EPERM);
    CHECK(setrlimit(RLIMIT_NICE, 20, 20) == 0);
    CHECK(setscheduler(0, SCHED_NORMAL | SCHED_RESET_ON_FORK, 0) == 0);
    return 0;
}

int test_deadline_parameters()
{
    struct {
        unsigned long long runtime, deadline, period;
    } bad[] = {
        {1000, 1000000, 1000000},      // runtime below 1024 ns
        {2000000, 1000000, 1000000},   // runtime beyond the deadline
        {1000000, 0, 0},               // no deadline
        {1000000, 10000000, 5000000},  // period shorter than the deadline
        {1000000, 1ULL << 63, 0},      // bit 63
        {1000000, 10000000, 1ULL << 63},
    };
    for (auto &b : bad) {
        sched_attr a = {};
        a.size = sizeof(a);
        a.sched_policy = SCHED_DEADLINE;
        a.sched_runtime = b.runtime;
        a.sched_deadline = b.deadline;
        a.sched_period = b.period;
        CHECK(setattr(0, &a) == -EINVAL);
    }
    sched_attr a = {};
    a.size = sizeof(a);
    a.sched_policy = SCHED_DEADLINE;
    a.sched_runtime = 2000000;
    a.sched_deadline = a.sched_period = 10000000;
    a.sched_flags = 2; // only reset-on-fork is a flag
    CHECK(setattr(0, &a) == -EINVAL);
    return 0;
}

int test_attr_sizes()
{
    // Room past the 48 bytes the kernel knows, for the larger layouts.
    unsigned char buf[96];
    auto *a = (sched_attr *)buf;
    memset(buf, 0, sizeof(buf));
    a->size = 40;
    CHECK(setattr(0, a) == -E2BIG && a->size == 48);
    a->size = 4097;
    CHECK(setattr(0, a) == -E2BIG && a->size == 48);
    a->size = 56;
    a->sched_policy = SCHED_BATCH;
    a->sched_nice = 3;
    CHECK(setattr(0, a) == 0 && getscheduler(0) == SCHED_BATCH);
    buf[50] = 1;
    a->size = 56;
    CHECK(setattr(0, a) == -E2BIG && a->size == 48);
    buf[50] = 0;
    a->size = 0; // the first layout
    a->sched_policy = SCHED_NORMAL;
    a->sched_nice = 100; // clamped to 19
    CHECK(setattr(0, a) == 0);
    CHECK(setattr(0, a, 1) == -EINVAL && setattr(-1, a) == -EINVAL && setattr(0, nullptr) == -EINVAL);
    a->sched_policy = 0x80000000u;
    CHECK(setattr(0, a) == -EINVAL);
    CHECK(setattr(0, (void *)0xC0000000) == -EFAULT);

    memset(buf, 0xA5, sizeof(buf));
    CHECK(getattr(0, buf, 47) == -EINVAL && getattr(0, buf, 4097) == -EINVAL && getattr(0, buf, 48, 1) == -EINVAL);
    CHECK(getattr(0, buf, 64) == 0);
    CHECK(a->size == 48 && a->sched_policy == SCHED_NORMAL && a->sched_nice == 19 && a->sched_flags == 0);
    // Exactly 48 bytes written.
    CHECK(buf[48] == 0xA5 && buf[63] == 0xA5);
    CHECK(getattr(0, (void *)0xC0000000, 48) == -EFAULT);
    CHECK(setscheduler(0, SCHED_RR, 7) == 0 && getattr(0, buf, 48) == 0);
    CHECK(a->sched_policy == SCHED_RR && a->sched_priority == 7 && a->sched_nice == 0);
    return 0;
}

int test_reset_on_fork()
{
    CHECK(setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, 1) == 0);
    CHECK(getscheduler(0) == 0x40000001);
    sched_attr a = {};
    CHECK(getattr(0, &a, sizeof(a)) == 0 && a.sched_flags == 1 && a.sched_policy == SCHED_FIFO);
    // setparam keeps the bit.
    CHECK(setparam(0, 2) == 0 && getscheduler(0) == 0x40000001);
    long child = sys_fork();
    if (child == 0)
        sys_exit(getscheduler(0) == SCHED_NORMAL && getparam(0) == 0 ? 0 : 1);
    int st = 0;
    CHECK(sys_wait4((int)child, &st, 0) == child && exited(st) && exit_code(st) == 0);
    // Without the bit a child inherits the policy.
    CHECK(setscheduler(0, SCHED_FIFO, 2) == 0 && getscheduler(0) == SCHED_FIFO);
    child = sys_fork();
    if (child == 0)
        sys_exit(getscheduler(0) == SCHED_FIFO && getparam(0) == 2 ? 0 : 1);
    CHECK(sys_wait4((int)child, &st, 0) == child && exited(st) && exit_code(st) == 0);
    return 0;
}

// The online CPUs as a mask, from their "cpuN" lines in /proc/stat; 0 when
// it cannot be read.
unsigned long online_cpus()
{
    static char buf[4096];
    if (!proc_mounted())
        return 0;
    long n = read_file("/tmp/proc/stat", buf, sizeof(buf) - 1);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    unsigned long mask = 0;
    for (char *c = buf; c + 4 < buf + n; c++) {
        if (memcmp(c, "\ncpu", 4) || c[4] < '0' || c[4] > '9')
            continue;
        unsigned long cpu = 0;
        for (char *d = c + 4; *d >= '0' && *d <= '9'; d++)
            cpu = cpu * 10 + (unsigned long)(*d - '0');
        if (cpu < 8 * sizeof(mask))
            mask |= 1ul << cpu;
    }
    return mask;
}

int test_affinity()
{
    unsigned long mask[2] = {~0ul, ~0ul};
    unsigned long online = online_cpus();
    CHECK(online & 1);
    CHECK(sys(__NR_sched_getaffinity, 0, 2, L(mask)) == -EINVAL);
    CHECK(sys(__NR_sched_getaffinity, 0, 6, L(mask)) == -EINVAL);
    CHECK(sys(__NR_sched_getaffinity, 0, 8, L(mask)) == 4);
    // Only the online CPUs, and the second word untouched.
    CHECK(mask[0] == online && mask[1] == ~0ul);
    CHECK(sys(__NR_sched_getaffinity, kNoSuchPid, 4, L(mask)) == -ESRCH);
    CHECK(sys(__NR_sched_getaffinity, 0, 4, 0xC0000000) == -EFAULT);
    unsigned long none = 0, cpu0 = 1, all = ~0ul;
    CHECK(sys(__NR_sched_setaffinity, 0, 4, L(&none)) == -EINVAL);
    CHECK(sys(__NR_sched_setaffinity, 0, 4, L(&cpu0)) == 0);
    CHECK(sys(__NR_sched_setaffinity, 0, 4, L(&all)) == 0);
    // A short mask reads as zeros beyond it.
    CHECK(sys(__NR_sched_setaffinity, 0, 1, L(&cpu0)) == 0);
    CHECK(sys(__NR_sched_setaffinity, 0, 4, 0xC0000000) == -EFAULT);
    CHECK(drop_root());
    CHECK(sys(__NR_sched_setaffinity, 1, 4, L(&cpu0)) == -EPERM);
    return 0;
}

int test_rr_interval()
{
    const char *slice = "/tmp/proc/sys/kernel/sched_rr_timeslice_ms";
    timespec ts = {-1, -1};
    CHECK(proc_mounted());
    CHECK(setscheduler(0, SCHED_RR, 1) == 0);
    CHECK(sys(__NR_sched_rr_get_interval, 0, L(&ts)) == 0 && ts.tv_sec == 0 && ts.tv_nsec == 100000000);
    CHECK(write_sysctl(slice, "40") == 2 && read_sysctl(slice) == 10);
    CHECK(sys(__NR_sched_rr_get_interval, 0, L(&ts)) == 0 && ts.tv_nsec == 40000000);
    CHECK(write_sysctl(slice, "0") == 1 && read_sysctl(slice) == 25);
    CHECK(setscheduler(0, SCHED_FIFO, 1) == 0);
    CHECK(sys(__NR_sched_rr_get_interval, 0, L(&ts)) == 0 && ts.tv_sec == 0 && ts.tv_nsec == 0);
    CHECK(setscheduler(0, SCHED_NORMAL, 0) == 0);
    CHECK(sys(__NR_sched_rr_get_interval, -1, L(&ts)) == -EINVAL);
    CHECK(sys(__NR_sched_rr_get_interval, 0, 0xC0000000) == -EFAULT);
    return 0;
}

int test_rt_runtime_tunable()
{
    const char *runtime = "/tmp/proc/sys/kernel/sched_rt_runtime_us";
    const char *period = "/tmp/proc/sys/kernel/sched_rt_period_us";
    CHECK(proc_mounted());
    CHECK(read_sysctl(runtime) == 950000 && read_sysctl(period) == 1000000);
    CHECK(write_sysctl(runtime, "1000001") == -EINVAL && read_sysctl(runtime) == 950000);
    CHECK(write_sysctl(runtime, "-2") == -EINVAL && read_sysctl(runtime) == 950000);
    CHECK(write_sysctl(period, "0") == -EINVAL && read_sysctl(period) == 1000000);
    CHECK(write_sysctl(runtime, "-1") == 2 && read_sysctl(runtime) == -1);
    CHECK(write_sysctl(runtime, "950000") == 6 && read_sysctl(runtime) == 950000);
    return 0;
}

// The preemption cases are about one CPU: this process and its children
// (which keep the mask) share CPU 0.
bool on_cpu0()
{
    unsigned long cpu0 = 1;
    return sys(__NR_sched_setaffinity, 0, 4, L(&cpu0)) == 0;
}

// A task made FIFO while it sleeps runs as soon as it wakes: before the
// normal task that woke it gets back from the write.
int test_fifo_preempts_normal()
{
    CHECK(on_cpu0());
    auto *flag = shared_page<volatile int>();
    CHECK(flag != nullptr);
    int fds[2];
    CHECK(sys(__NR_pipe, L(fds)) == 0);
    long child = sys_fork();
    if (child == 0) {
        char c;
        sys_read(fds[0], &c, 1);
        *flag = 1;
        sys_exit(0);
    }
    // Let it block in read first.
    sys_nanosleep(0, 50 * 1000000);
    CHECK(setscheduler(child, SCHED_FIFO, 10) == 0);
    CHECK(sys_write(fds[1], "x", 1) == 1);
    int seen = *flag;
    int st = 0;
    CHECK(sys_wait4((int)child, &st, 0) == child);
    CHECK(seen == 1);
    return 0;
}

// Each of two spinners of one priority logs who ran when the owner of the
// CPU changed.  Round-robin ones take turns; FIFO ones run one after the
// other.  Each spins for a span of its own CPU time, so the slices it uses
// up are the same however long the host keeps the guest waiting.
struct turns {
    volatile int last;
    volatile int switches;
};

void spin_and_log(turns *t, int me, long ms)
{
    long end = cpu_ms() + ms;
    while (cpu_ms() < end) {
        if (t->last != me) {
            t->last = me;
            t->switches = t->switches + 1;
        }
    }
    sys_exit(0);
}

int run_pair(int policy, turns *t, long ms)
{
    // The parent outranks both until it waits, so they start together.
    CHECK(setscheduler(0, SCHED_FIFO, 50) == 0);
    long a = sys_fork();
    if (a == 0)
        spin_and_log(t, 1, ms);
    long b = sys_fork();
    if (b == 0)
        spin_and_log(t, 2, ms);
    CHECK(setscheduler(a, policy, 10) == 0 && setscheduler(b, policy, 10) == 0);
    int st = 0;
    CHECK(sys_wait4((int)a, &st, 0) == a && exited(st));
    CHECK(sys_wait4((int)b, &st, 0) == b && exited(st));
    return 0;
}

int test_rr_takes_turns_fifo_does_not()
{
    CHECK(on_cpu0());
    auto *t = shared_page<turns>();
    CHECK(t != nullptr);
    CHECK(run_pair(SCHED_RR, t, 600) == 0);
    // 100 ms slices over 1.2 s of work: about a dozen turns; a slice that
    // never reloads would give hundreds.
    CHECK(t->switches >= 4);
    CHECK(t->switches <= 1200 / 50 + 4);
    auto *f = shared_page<turns>();
    CHECK(f != nullptr);
    CHECK(run_pair(SCHED_FIFO, f, 300) == 0);
    CHECK(f->switches == 2);
    return 0;
}

// A FIFO task that never sleeps still leaves normal tasks 50 ms of every
// second: the parent runs before the spinner is done.
// A FIFO child spins for up to spin_ms, and stops early once this (normal)
// task has run beside it; 1 when this task got to run before the child
// was done, 0 when only after, negative on an error.
// The throttling periods keep their own phase, not the spinner's: a spinner
// that starts just after a period began has its runtime cut back at the
// next boundary and only runs out 950 ms into the period after, about 1.9 s
// after it started.  A busy host that holds a virtual CPU still can also
// swallow a 50 ms window.  So the bound spans several periods, and the
// spinner stops as soon as the share was seen.
struct spinner_state {
    volatile int done;
    volatile int parent_ran;
};

int normal_task_runs_beside_spinner(long spin_ms)
{
    auto *state = shared_page<spinner_state>();
    if (!state)
        return -1;
    long child = sys_fork();
    if (child == 0) {
        if (setscheduler(0, SCHED_FIFO, 10) != 0)
            sys_exit(2);
        long end = now_ms() + spin_ms;
        while (now_ms() < end && !state->parent_ran)
            ;
        state->done = 1;
        sys_exit(0);
    }
    // Wait until the child is FIFO: from then on this task only runs in the
    // throttled part of a period, or after the child.  (Bounded, so that a
    // kernel without the policy fails rather than hangs.)
    long give_up = now_ms() + 5000;
    while (getscheduler(child) != SCHED_FIFO && now_ms() < give_up)
        sys_yield();
    int early = state->done == 0;
    state->parent_ran = 1;
    int st = 0;
    if (sys_wait4((int)child, &st, 0) != child || !exited(st) || exit_code(st) != 0)
        return -2;
    return early;
}

int count_in_log(const char *what)
{
    static char log[131072];
    long n = sys(__NR_syslog, 3, L(log), sizeof(log) - 1);
    if (n < 0)
        return -1;
    log[n] = '\0';
    int count = 0;
    size_t m = strlen(what);
    for (const char *h = log; *h; h++)
        if (memcmp(h, what, m) == 0)
            count++;
    return count;
}

// A FIFO task that never sleeps still leaves normal tasks 50 ms of every
// second, and says so in the log once; with "sched_rt_runtime_us" at -1
// nothing is throttled.
// With other CPUs online, a CPU whose real-time tasks run out of runtime
// borrows the others' unused runtime and is not throttled: the case is
// about one CPU's share, so this process and the spinner stay on CPU 0
// and the borrowing is off meanwhile.  Runtime borrowed by earlier cases
// stays with its CPU until the limit is written again.
bool runtime_sharing(bool on)
{
    sys_mkdir("/tmp/debug", 0755);
    long r = sys(__NR_mount, L("debugfs"), L("/tmp/debug"), L("debugfs"), 0, 0);
    if (r != 0 && r != -EBUSY)
        return false;
    const char *word = on ? "RT_RUNTIME_SHARE" : "NO_RT_RUNTIME_SHARE";
    return write_sysctl("/tmp/debug/sched_features", word) == (long)strlen(word) &&
           write_sysctl("/tmp/proc/sys/kernel/sched_rt_runtime_us", "950000") == 6;
}

int test_throttling_leaves_a_share()
{
    CHECK(proc_mounted());
    bool several = (online_cpus() & ~1ul) != 0;
    if (several)
        CHECK(on_cpu0() && runtime_sharing(false));
    int beside = normal_task_runs_beside_spinner(6000);
    if (several)
        CHECK(runtime_sharing(true));
    CHECK(beside == 1);
    CHECK(count_in_log("sched: RT throttling activated") == 1);
    const char *runtime = "/tmp/proc/sys/kernel/sched_rt_runtime_us";
    CHECK(write_sysctl(runtime, "-1") == 2);
    int r = normal_task_runs_beside_spinner(1200);
    CHECK(write_sysctl(runtime, "950000") == 6);
    CHECK(r == 0);
    CHECK(count_in_log("sched: RT throttling activated") == 1);
    return 0;
}

int test_yield()
{
    CHECK(sys_yield() == 0);
    CHECK(setscheduler(0, SCHED_FIFO, 1) == 0 && sys_yield() == 0);
    return 0;
}

// CPU time of a busy task: times() and getrusage() count it, never go
// back, and the parent sees it among its children's once it is reaped.
int test_busy_times()
{
    long child = sys_fork();
    if (child == 0) {
        long last_tms = 0, last_ru = 0;
        long end = now_ms() + 400;
        while (now_ms() < end) {
            tms t = {};
            sys(__NR_times, L(&t));
            rusage ru = {};
            sys(__NR_getrusage, 0, L(&ru));
            long tms_sum = t.tms_utime + t.tms_stime;
            long ru_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 + ru.ru_utime.tv_usec +
                         ru.ru_stime.tv_usec;
            if (tms_sum < last_tms || ru_us < last_ru)
                sys_exit(2);
            last_tms = tms_sum;
            last_ru = ru_us;
        }
        // 400 ms on the CPU: well over one tick of each count.
        sys_exit(last_tms > 0 && last_ru > 0 ? 0 : 3);
    }
    int st = 0;
    CHECK(sys_wait4((int)child, &st, 0) == child && exited(st) && exit_code(st) == 0);
    tms t = {};
    sys(__NR_times, L(&t));
    CHECK(t.tms_cutime + t.tms_cstime > 0);
    rusage ru = {};
    CHECK(sys(__NR_getrusage, -1, L(&ru)) == 0);
    CHECK(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec > 0);
    return 0;
}

// Idle time counts while nothing runs: /proc/uptime's second figure and
// /proc/stat's idle column grow across a sleep.
long read_number_at(const char *path, int field)
{
    char buf[256];
    long n = read_file(path, buf, sizeof(buf));
    if (n < 0)
        return n;
    if (n == 0)
        return -1;
    // Fields split by spaces; a fraction's dot ends the number.
    char *c = buf;
    for (int f = 0; f < field; f++) {
        while (*c && *c != ' ')
            c++;
        while (*c == ' ')
            c++;
    }
    long v = 0;
    for (; *c >= '0' && *c <= '9'; c++)
        v = v * 10 + (*c - '0');
    if (*c == '.') {
        v = v * 100 + (c[1] - '0') * 10 + (c[2] - '0');
    }
    return v;
}

int test_idle_time()
{
    CHECK(proc_mounted());
    long up0 = read_number_at("/tmp/proc/uptime", 1);
    long stat0 = read_number_at("/tmp/proc/stat", 4); // "cpu" user nice system idle
    sys_nanosleep(0, 300 * 1000000);
    long up1 = read_number_at("/tmp/proc/uptime", 1);
    long stat1 = read_number_at("/tmp/proc/stat", 4);
    CHECK(up0 >= 0 && stat0 >= 0);
    CHECK(up1 > up0);
    CHECK(stat1 > stat0);
    return 0;
}

// A new session gets an autogroup of its own, shared by its children; its
// nice value is set through /proc/PID/autogroup.

int test_autogroup()
{
    CHECK(proc_mounted());
    CHECK(sys(__NR_setsid) > 0);
    char mine[64], child_view[64];
    CHECK(read_file("/tmp/proc/self/autogroup", mine, sizeof(mine)) > 0);
    CHECK(starts_with(mine, "/autogroup-"));
    const char *nice0 = mine;
    while (*nice0 && *nice0 != ' ')
        nice0++;
    CHECK(streq(nice0, " nice 0\n"));
    auto *shared = shared_page<char>();
    CHECK(shared != nullptr);
    long child = sys_fork();
    if (child == 0) {
        read_file("/tmp/proc/self/autogroup", shared, 64);
        sys_exit(0);
    }
    int st = 0;
    CHECK(sys_wait4((int)child, &st, 0) == child);
    memcpy(child_view, shared, sizeof(child_view));
    CHECK(streq(child_view, mine));

    const char *path = "/tmp/proc/self/autogroup";
    CHECK(write_sysctl(path, "5") == 1);
    CHECK(read_file(path, mine, sizeof(mine)) > 0 && streq(nice0, " nice 5\n"));
    CHECK(write_sysctl(path, "20") == -EINVAL);
    CHECK(write_sysctl(path, "-21") == -EINVAL);
    // The unprivileged part: a user that was never root (after an exec, so
    // that its /proc files are its own), in the same session.
    child = sys_fork();
    if (child == 0) {
        const char *const argv[] = {"/bin/t_sched", "autogroup_unprivileged", nullptr};
        const char *const envp[] = {nullptr};
        if (drop_root())
            sys(__NR_execve, L(argv[0]), L(argv), L(envp));
        sys_exit(99);
    }
    CHECK(sys_wait4((int)child, &st, 0) == child && exited(st) && exit_code(st) == 0);
    CHECK(read_file(path, mine, sizeof(mine)) > 0 && streq(nice0, " nice 7\n"));
    return 0;
}

int test_autogroup_unprivileged()
{
    // Run by test_autogroup after dropping root; alone it has nothing to do.
    if (sys(__NR_getuid) == 0)
        return 0;
    CHECK(proc_mounted());
    const char *path = "/tmp/proc/self/autogroup";
    // Lowering nice needs RLIMIT_NICE room (0 here).
    CHECK(write_sysctl(path, "-1") == -EPERM);
    sys_nanosleep(0, 150 * 1000000);
    CHECK(write_sysctl(path, "7") == 1);
    // One change per 100 ms for the unprivileged.
    CHECK(write_sysctl(path, "8") == -EAGAIN);
    return 0;
}


// The scheduler's debug files: the whole state, and one task's statistics
// (a busy child's run time shows in se.sum_exec_runtime).
int test_debug_files()
{
    CHECK(proc_mounted());
    static char buf[16384];
    CHECK(read_file("/tmp/proc/sched_debug", buf, sizeof(buf)) > 0);
    CHECK(starts_with(buf, "Sched Debug Version: v0.11, "));
    const char *needles[] = {"sysctl_sched_latency", "(logaritmic)", "cpu#0, ", "  .nr_running", "\ncfs_rq[0]:/\n",
                             "\nrt_rq[0]:\n", "  .rt_runtime                    : 950.000000\n", "\nrunnable tasks:\n",
                             "t_sched"};
    for (const char *n : needles)
        CHECK(contains(buf, n));
    long child = sys_fork();
    if (child == 0) {
        long end = now_ms() + 200;
        while (now_ms() < end)
            ;
        sys_pause();
        sys_exit(0);
    }
    sys_nanosleep(0, 400 * 1000000);
    char path[64] = "/tmp/proc/";
    utoa((unsigned long)child, path + strlen(path));
    memcpy(path + strlen(path), "/sched", 7);
    CHECK(read_file(path, buf, sizeof(buf)) > 0);
    sys_kill((int)child, SIGKILL);
    int st;
    sys_wait4((int)child, &st, 0);
    CHECK(starts_with(buf, "t_sched ("));
    CHECK(contains(buf, "-------------------------------------------------------------------\n"));
    const char *sum = "se.sum_exec_runtime";
    const char *at = nullptr;
    for (const char *h = buf; *h && !at; h++)
        if (starts_with(h, sum))
            at = h;
    CHECK(at != nullptr);
    // "%-45s:%14Ld.%06ld": milliseconds before the dot; 200 ms of spinning.
    const char *c = at + 46;
    while (*c == ' ')
        c++;
    long ms = 0;
    for (; *c >= '0' && *c <= '9'; c++)
        ms = ms * 10 + (*c - '0');
    CHECK(*c == '.');
    CHECK(ms >= 100);
    return 0;
}

sched_attr dl_attr(unsigned long long runtime_ms, unsigned long long period_ms)
{
    sched_attr a = {};
    a.size = sizeof(a);
    a.sched_policy = SCHED_DEADLINE;
    a.sched_runtime = runtime_ms * 1000000;
    a.sched_deadline = a.sched_period = period_ms * 1000000;
    return a;
}

// Admission keeps the admitted bandwidth within 95 % of the CPU; a dead
// task gives its share back; a deadline task may not fork.
int test_deadline_admission()
{
    // 95 % of every online CPU is there to give: as many 40 % tasks as fit
    // in it are admitted, the next one is not.
    int cpus = 0;
    for (unsigned long m = online_cpus(); m; m &= m - 1)
        cpus++;
    CHECK(cpus >= 1 && cpus <= 8);
    const int fit = 95 * cpus / 40, count = fit + 1;
    const unsigned long long spare = 95ull * (unsigned)cpus - 40ull * (unsigned)fit;
    long kids[20];
    long results[20];
    for (int i = 0; i < count; i++) {
        kids[i] = sys_fork();
        if (kids[i] == 0) {
            for (;;)
                sys_pause();
        }
        sched_attr a = dl_attr(40, 100);
        results[i] = setattr(kids[i], &a);
    }
    for (int i = 0; i < fit; i++)
        CHECK(results[i] == 0);
    CHECK(results[fit] == -EBUSY);
    sched_attr got = {};
    CHECK(getattr(kids[0], &got, sizeof(got)) == 0);
    CHECK(got.sched_policy == SCHED_DEADLINE && got.sched_runtime == 40000000 && got.sched_period == 100000000 &&
          got.sched_deadline == 100000000);
    CHECK(getscheduler(kids[0]) == SCHED_DEADLINE);
    // Changing an admitted task's share is admitted against the others:
    // one percent more than is spare is refused.
    sched_attr more = dl_attr(40 + spare + 1, 100);
    CHECK(setattr(kids[0], &more) == -EBUSY);
    sched_attr less = dl_attr(10, 100);
    CHECK(setattr(kids[0], &less) == 0);
    // Leaving the class gives the share back.
    CHECK(setscheduler(kids[1], SCHED_NORMAL, 0) == 0);
    sched_attr again = dl_attr(40, 100);
    CHECK(setattr(kids[fit], &again) == 0);
    for (int i = 0; i < count; i++) {
        int st;
        sys_kill((int)kids[i], SIGKILL);
        sys_wait4((int)kids[i], &st, 0);
    }
    // All dead: the whole 95 % is free again.  A reaped task gives its
    // share back at its last switch away, which may come after its parent
    // has reaped it: the request waits for that (10 s at most).
    long child = sys_fork();
    if (child == 0) {
        sched_attr big = dl_attr(90, 100);
        long r = setattr(0, &big);
        for (int tries = 0; r == -EBUSY && tries < 1000; tries++) {
            sys_nanosleep(0, 10 * 1000000);
            r = setattr(0, &big);
        }
        if (r != 0)
            sys_exit(2);
        sys_exit(sys_fork() == -EAGAIN ? 0 : 3);
    }
    int st = 0;
    CHECK(sys_wait4((int)child, &st, 0) == child && exited(st) && exit_code(st) == 0);
    return 0;
}

// A deadline task of 10 ms per 100 ms that never sleeps gets about 10 %.
long sum_exec_ms(long pid)
{
    char path[64] = "/tmp/proc/";
    utoa((unsigned long)pid, path + strlen(path));
    memcpy(path + strlen(path), "/sched", 7);
    static char buf[4096];
    if (read_file(path, buf, sizeof(buf)) <= 0)
        return -1;
    const char *at = nullptr;
    for (const char *h = buf; *h && !at; h++)
        if (starts_with(h, "se.sum_exec_runtime"))
            at = h;
    if (!at)
        return -1;
    const char *c = at + 46;
    while (*c == ' ')
        c++;
    long ms = 0;
    for (; *c >= '0' && *c <= '9'; c++)
        ms = ms * 10 + (*c - '0');
    return ms;
}

int test_deadline_bandwidth()
{
    CHECK(proc_mounted());
    auto *ready = shared_page<volatile int>();
    CHECK(ready != nullptr);
    long child = sys_fork();
    if (child == 0) {
        sched_attr a = dl_attr(10, 100);
        if (setattr(0, &a) != 0)
            sys_exit(2);
        *ready = 1;
        for (;;)
            ;
    }
    for (int i = 0; i < 500 && !*ready; i++)
        sys_nanosleep(0, 10 * 1000000);
    if (!*ready) {
        int st;
        sys_kill((int)child, SIGKILL);
        sys_wait4((int)child, &st, 0);
        CHECK(*ready);
    }
    // 10 ms per 100 ms: never more, save one period's slack.  A guest
    // that a busy host holds up while the task runs charges it the held
    // time, more than its budget, and the excess is paid back in the
    // periods that follow, perhaps after the window closed: a window over
    // the bound is measured again, a few times in all.  A task left
    // unthrottled takes some 90 % every time.
    bool measured = true, within = false, some = true;
    for (int tries = 0; tries < 3 && measured && !within; tries++) {
        long start_ms = now_ms();
        long start_run = sum_exec_ms(child);
        // This normal task gets the other 90 %: a sleep ends on time.
        sys_nanosleep(1, 0);
        long elapsed = now_ms() - start_ms;
        long ran = sum_exec_ms(child) - start_run;
        measured = start_run >= 0 && elapsed >= 1000;
        within = ran <= elapsed / 10 + 15;
        some = ran >= 20;
        if (!within)
            print_num("sched: deadline task over its share, ms ", ran);
    }
    sys_kill((int)child, SIGKILL);
    int st;
    sys_wait4((int)child, &st, 0);
    CHECK(measured);
    CHECK(within);
    CHECK(some);
    return 0;
}

// With "sched_autogroup_enabled" a new session's tasks run in its group:
// the group's queue shows in /proc/sched_debug while they are busy, and
// two sessions' spinners share the CPU.
int test_autogroup_enabled()
{
    CHECK(proc_mounted());
    CHECK(on_cpu0());
    const char *knob = "/tmp/proc/sys/kernel/sched_autogroup_enabled";
    CHECK(read_sysctl(knob) == 0);
    CHECK(write_sysctl(knob, "2") == -EINVAL);
    CHECK(write_sysctl(knob, "1") == 1);
    auto *stop = shared_page<volatile int>();
    CHECK(stop != nullptr);
    long kids[2];
    for (long &k : kids) {
        k = sys_fork();
        if (k == 0) {
            sys(__NR_setsid);
            while (!*stop)
                ;
            sys_exit(0);
        }
    }
    sys_nanosleep(0, 300 * 1000000);
    static char buf[32768];
    long n = read_file("/tmp/proc/sched_debug", buf, sizeof(buf));
    long ran0 = sum_exec_ms(kids[0]), ran1 = sum_exec_ms(kids[1]);
    *stop = 1;
    for (long k : kids) {
        int st;
        sys_wait4((int)k, &st, 0);
    }
    CHECK(write_sysctl(knob, "0") == 1);
    CHECK(n > 0);
    CHECK(contains(buf, "\ncfs_rq[0]:/autogroup-"));
    CHECK(contains(buf, "  .se->load.weight"));
    // Both sessions got CPU time.
    CHECK(ran0 > 0 && ran1 > 0);
    return 0;
}

} // namespace

CASES({"argument_errors", test_argument_errors}, {"unprivileged_rules", test_unprivileged_rules},
      {"deadline_parameters", test_deadline_parameters}, {"attr_sizes", test_attr_sizes},
      {"reset_on_fork", test_reset_on_fork}, {"affinity", test_affinity}, {"rr_interval", test_rr_interval},
      {"rt_runtime_tunable", test_rt_runtime_tunable}, {"fifo_preempts_normal", test_fifo_preempts_normal},
      {"rr_takes_turns_fifo_does_not", test_rr_takes_turns_fifo_does_not},
      {"throttling_leaves_a_share", test_throttling_leaves_a_share}, {"yield", test_yield}, {"busy_times", test_busy_times},
      {"idle_time", test_idle_time}, {"autogroup", test_autogroup},
      {"autogroup_unprivileged", test_autogroup_unprivileged}, {"debug_files", test_debug_files},
      {"deadline_admission", test_deadline_admission}, {"deadline_bandwidth", test_deadline_bandwidth},
      {"autogroup_enabled", test_autogroup_enabled})
