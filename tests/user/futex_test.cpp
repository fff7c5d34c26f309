// Futexes as a thread library uses them: waits and wakes with their
// errors, restarts after signals, keys shared across processes, bitsets,
// requeue and wake-op, priority-inheritance words (with requeue onto them),
// robust lists released at exit, and the TID words of clone.
//
// Threads are raw clones sharing the case's memory; each case runs in a
// child process of its own (run_cases), so a thread left asleep by a
// failed case dies with it.  No check depends on timing: a test waits for
// a thread to be asleep by reading its state from /proc, and every wait
// for an event is bounded only to turn a hang into a failure.
#include "runtime/ulib.h"

#include <uapi/tovix/futex.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/sched.h>

namespace {

constexpr int CLOCK_REALTIME_ID = 0;
constexpr int CLOCK_MONOTONIC_ID = 1;

long futex(volatile u32 *uaddr, int op, u32 val, const timespec *ts = nullptr, volatile u32 *uaddr2 = nullptr,
           u32 val3 = 0)
{
    return sys(__NR_futex, L(uaddr), op, (long)val, L(ts), L(uaddr2), (long)val3);
}
// The requeue and wake-op forms take a count where the timeout goes.
long futex2(volatile u32 *uaddr, int op, u32 val, u32 val2, volatile u32 *uaddr2, u32 val3)
{
    return sys(__NR_futex, L(uaddr), op, (long)val, (long)val2, L(uaddr2), (long)val3);
}

u32 cas(volatile u32 *p, u32 old, u32 v)
{
    return __sync_val_compare_and_swap(p, old, v);
}

u64 now_ns(int clock = CLOCK_MONOTONIC_ID)
{
    timespec ts;
    sys(__NR_clock_gettime, clock, L(&ts));
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}


// ---- threads

constexpr int NSTACKS = 8;
char stacks[NSTACKS][16384] __attribute__((aligned(16)));

// A thread running fn(arg) on stack slot, then exiting with its result.
long spawn(int (*fn)(void *), void *arg, int slot, long extra = CLONE_CHILD_CLEARTID, volatile u32 *ctid = nullptr)
{
    return spawn_thread(fn, arg, stacks[slot], sizeof(stacks[slot]), extra, ctid);
}

// A joinable thread: its TID word is set by the kernel and cleared (with
// a wake) when it exits.
struct thread {
    volatile u32 tid;
};

bool start(thread &t, int (*fn)(void *), void *arg, int slot)
{
    t.tid = 0xffffffffu;
    long r = spawn(fn, arg, slot, CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID, &t.tid);
    if (r <= 0)
        return false;
    // The child stores its TID before it runs; wait for that store to be
    // visible here before anyone reads the word.
    for (int i = 0; i < 100000 && t.tid == 0xffffffffu; i++)
        sys_nanosleep(0, 1000000);
    // 0: it ran and exited already.
    return t.tid == (u32)r || t.tid == 0;
}

// True once the thread's word was cleared; bounded so that a kernel that
// never clears it fails instead of hanging.
bool join(thread &t)
{
    timespec one = {1, 0};
    for (int i = 0; i < 60; i++) {
        u32 v = t.tid;
        if (v == 0)
            return true;
        futex(&t.tid, FUTEX_WAIT, v, &one);
    }
    return t.tid == 0;
}

// ---- /proc

char stat_buf[1024];

// Field n (from 3, the state) of a thread's stat line, as a number (the
// state as its letter).
bool task_stat_field(long pid, long tid, int n, long long &out)
{
    char path[64] = "/proc/";
    utoa((unsigned long)pid, path + strlen(path));
    memcpy(path + strlen(path), "/task/", 7);
    utoa((unsigned long)tid, path + strlen(path));
    memcpy(path + strlen(path), "/stat", 6);
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return false;
    long len = sys_read((int)fd, stat_buf, sizeof(stat_buf) - 1);
    sys_close((int)fd);
    if (len <= 0)
        return false;
    stat_buf[len] = 0;
    const char *p = nullptr;
    for (const char *q = stat_buf; *q; q++)
        if (*q == ')')
            p = q;
    if (!p)
        return false;
    p += 2; // the state
    for (int f = 3; f < n; f++) {
        while (*p && *p != ' ')
            p++;
        if (!*p)
            return false;
        p++;
    }
    if (n == 3) {
        out = *p;
        return true;
    }
    bool neg = *p == '-';
    if (neg)
        p++;
    long long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    out = neg ? -v : v;
    return true;
}

// Waits until the thread sleeps ('S'); false if it never does.
bool asleep(long pid, long tid)
{
    for (int i = 0; i < 20000; i++) {
        long long st;
        if (task_stat_field(pid, tid, 3, st) && st == 'S')
            return true;
        sys_nanosleep(0, 1000000);
    }
    return false;
}
bool thread_asleep(u32 tid) { return asleep(sys_getpid(), (long)tid); }

// ---- plain waits: the error table

volatile u32 word __attribute__((aligned(4)));

int test_errors()
{
    void *page = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK(sys_munmap(page, 4096) == 0);
    volatile u32 *gone = (volatile u32 *)page;
    word = 5;
    struct row {
        volatile u32 *uaddr;
        int op;
        u32 val;
        u32 val3;
        long expect;
    } rows[] = {
        // Alignment is checked before the page: the unmapped one says EINVAL.
        {(volatile u32 *)((char *)&word + 1), FUTEX_WAIT, 5, 0, -EINVAL},
        {(volatile u32 *)((char *)gone + 2), FUTEX_WAIT, 0, 0, -EINVAL},
        {(volatile u32 *)((char *)gone + 2), FUTEX_WAKE, 1, 0, -EINVAL},
        {&word, FUTEX_WAIT, 6, 0, -EAGAIN},
        {&word, FUTEX_WAIT_PRIVATE, 6, 0, -EAGAIN},
        {gone, FUTEX_WAIT, 0, 0, -EFAULT},
        {gone, FUTEX_WAIT_PRIVATE, 0, 0, -EFAULT},
        {gone, FUTEX_WAKE, 1, 0, -EFAULT},
        {(volatile u32 *)0xc0000000u, FUTEX_WAIT_PRIVATE, 0, 0, -EFAULT},
        {&word, FUTEX_WAIT_BITSET, 5, 0, -EINVAL},
        {&word, FUTEX_WAKE_BITSET, 1, 0, -EINVAL},
        {&word, FUTEX_WAKE | FUTEX_CLOCK_REALTIME, 1, 0, -ENOSYS},
        {&word, FUTEX_WAIT | FUTEX_CLOCK_REALTIME, 6, 0, -ENOSYS},
        {&word, FUTEX_FD, 0, 0, -ENOSYS},
        {&word, 13, 0, 0, -ENOSYS},
        {&word, FUTEX_WAKE, 1, 0, 0},
        {&word, FUTEX_WAKE_PRIVATE, 10, 0, 0},
    };
    for (auto &r : rows) {
        long got = futex(r.uaddr, r.op, r.val, nullptr, nullptr, r.val3);
        if (got != r.expect) {
            print_num("row op", r.op);
            print_num("  got", got);
        }
        CHECK(got == r.expect);
    }
    // Timeouts: a bad one is refused, an expired one reports it.
    timespec bad = {0, 1000000000};
    CHECK(futex(&word, FUTEX_WAIT, 5, &bad) == -EINVAL);
    timespec neg = {-1, 0};
    CHECK(futex(&word, FUTEX_WAIT, 5, &neg) == -EINVAL);
    timespec short_ts = {0, 20000000};
    u64 t0 = now_ns();
    CHECK(futex(&word, FUTEX_WAIT_PRIVATE, 5, &short_ts) == -ETIMEDOUT);
    CHECK(now_ns() - t0 >= 20000000ull);
    // wait-bitset takes an absolute time, on the realtime clock on request.
    timespec past;
    sys(__NR_clock_gettime, CLOCK_REALTIME_ID, L(&past));
    past.tv_sec -= 1;
    CHECK(futex(&word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, 5, &past, nullptr, FUTEX_BITSET_MATCH_ANY) ==
          -ETIMEDOUT);
    return 0;
}

// ---- restarts after a handled signal

volatile int handled;
extern "C" void on_usr1(int) { handled = handled + 1; }

volatile int storm_ending;
extern "C" void on_storm_end(int) { storm_ending = 1; }

// Stops and continues the parent every few milliseconds for 20 s, or
// until told to end with SIGTERM (its handler set before the fork).  It
// ends only after a SIGCONT: a stop sent while the parent is inside a
// system call takes effect when that call returns, so a storm killed just
// after its SIGSTOP would leave the parent stopped for good.
[[noreturn]] void stop_storm(long target)
{
    for (int i = 0; i < 2000; i++) {
        sys_kill((int)target, SIGSTOP);
        sys_nanosleep(0, 5000000);
        sys_kill((int)target, SIGCONT);
        if (storm_ending)
            break;
        sys_nanosleep(0, 5000000);
    }
    sys_exit(0);
}

// A timed wait interrupted by a stop restarts through the restart block
// with its first absolute expiry: one re-armed with its relative timeout
// would not end before the storm does.  A signal with a handler ends it.
int test_timed_wait_restart()
{
    CHECK(proc_ready());
    long me = sys_getpid();
    CHECK(set_handler(SIGTERM, (void *)on_storm_end, 0) == 0);
    long pid = sys_fork();
    if (pid == 0)
        stop_storm(me);
    CHECK(pid > 0);
    word = 1;
    timespec ts = {0, 300000000};
    u64 t0 = now_ns();
    long r = futex(&word, FUTEX_WAIT_PRIVATE, 1, &ts);
    u64 took = now_ns() - t0;
    sys_kill((int)pid, SIGTERM);
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    CHECK(exited_with(st, 0));
    CHECK(set_handler(SIGTERM, (void *)SIG_DFL, 0) == 0);
    if (r != -ETIMEDOUT)
        print_num("timed wait under stops", r);
    CHECK(r == -ETIMEDOUT);
    CHECK(took >= 300000000ull);
    CHECK(took < 15000000000ull);

    CHECK(set_handler(SIGUSR1, (void *)on_usr1, SA_RESTART) == 0);
    handled = 0;
    pid = sys_fork();
    if (pid == 0) {
        while (!asleep(me, me))
            ;
        sys_kill((int)me, SIGUSR1);
        sys_exit(0);
    }
    ts = {30, 0};
    r = futex(&word, FUTEX_WAIT_PRIVATE, 1, &ts);
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    CHECK(handled == 1);
    CHECK(r == -EINTR);
    return 0;
}

struct kick {
    volatile u32 *w;
    u32 main_tid;
    volatile int wake_after; // 0: only signal
    volatile int waiting;    // main is entering its wait
};

// Interrupts the sleeping main thread with SIGUSR1, then (if asked)
// changes the word and wakes it.
int kick_thread(void *arg)
{
    kick *k = (kick *)arg;
    // Main may sleep elsewhere (starting us) before its wait.
    while (!k->waiting)
        sys_nanosleep(0, 1000000);
    if (!thread_asleep(k->main_tid))
        return 1;
    sys(__NR_tgkill, sys_getpid(), k->main_tid, SIGUSR1);
    if (!k->wake_after)
        return 0;
    for (int i = 0; i < 20000 && !handled; i++)
        sys_nanosleep(0, 1000000);
    // Asleep again: the wait was restarted, not ended.
    if (!thread_asleep(k->main_tid))
        return 2;
    *k->w = 2;
    futex(k->w, FUTEX_WAKE_PRIVATE, 1);
    return 0;
}

// Without a timeout the wait restarts when the handler asks for it and
// ends with EINTR when it does not.
int test_untimed_restart_per_sa_restart()
{
    CHECK(proc_ready());
    static kick k;
    for (int restart = 0; restart < 2; restart++) {
        handled = 0;
        CHECK(set_handler(SIGUSR1, (void *)on_usr1, restart ? SA_RESTART : 0) == 0);
        word = 1;
        k.w = &word;
        k.main_tid = (u32)sys_gettid();
        k.wake_after = restart;
        k.waiting = 0;
        thread t;
        CHECK(start(t, kick_thread, &k, 0));
        k.waiting = 1;
        long r = futex(&word, FUTEX_WAIT_PRIVATE, 1);
        CHECK(join(t));
        CHECK(handled == 1);
        CHECK(r == (restart ? 0 : -EINTR));
    }
    return 0;
}

// ---- keys shared between processes

// A child that waits on w (op) and exits with 0 when woken, 1 otherwise.
long fork_waiter(volatile u32 *w, int op, u32 val)
{
    long pid = sys_fork();
    if (pid == 0) {
        long r = futex(w, op, val);
        sys_exit(r == 0 ? 0 : 1);
    }
    return pid;
}

bool child_asleep(long pid) { return asleep(pid, pid); }

int test_shared_anonymous_page_across_fork()
{
    CHECK(proc_ready());
    volatile u32 *w = (volatile u32 *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    *w = 7;
    long pid = fork_waiter(w, FUTEX_WAIT, 7);
    CHECK(pid > 0);
    CHECK(child_asleep(pid));
    // A private wake of the same address does not reach another process.
    CHECK(futex(w, FUTEX_WAKE_PRIVATE, 1) == 0);
    CHECK(futex(w, FUTEX_WAKE, 1) == 1);
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    CHECK(exited(st) && exit_code(st) == 0);
    return 0;
}

// A new file of `size` zero bytes (at most 8192), open for reading and
// writing: its descriptor, or a negative error.
long zeroed_file(const char *path, size_t size)
{
    static const char zero[8192] = {};
    long fd = sys_open(path, O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0)
        return fd;
    long n = sys_write((int)fd, zero, size);
    if (n == (long)size)
        return fd;
    sys_close((int)fd);
    return n < 0 ? n : -EIO;
}

int test_file_page_at_different_addresses()
{
    CHECK(proc_ready());
    long fd = zeroed_file("/futex_file", 8192);
    CHECK(fd >= 0);
    // The word is at offset 4100 of the file: second page, offset 4.
    char *a = (char *)sys_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    if ((unsigned long)a > 0xfffff000ul)
        print_num("file mmap", (long)a);
    CHECK((unsigned long)a < 0xfffff000ul);
    long pid = sys_fork();
    if (pid == 0) {
        // The child's own mapping of the page alone, elsewhere.
        char *b = (char *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 1);
        if ((unsigned long)b > 0xfffff000ul || b == a + 4096)
            sys_exit(2);
        long r = futex((volatile u32 *)(b + 4), FUTEX_WAIT, 0);
        sys_exit(r == 0 ? 0 : 1);
    }
    CHECK(pid > 0);
    CHECK(child_asleep(pid));
    CHECK(futex((volatile u32 *)(a + 4096 + 4), FUTEX_WAKE, 1) == 1);
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    CHECK(exited(st) && exit_code(st) == 0);
    sys_close((int)fd);
    sys_unlink("/futex_file");
    return 0;
}

// A non-private futex on a private page names (address space, address):
// after fork the two copies are different words.
int test_private_page_not_shared_after_fork()
{
    CHECK(proc_ready());
    volatile u32 *w = (volatile u32 *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    *w = 3;
    long pid = fork_waiter(w, FUTEX_WAIT, 3);
    CHECK(pid > 0);
    CHECK(child_asleep(pid));
    CHECK(futex(w, FUTEX_WAKE, 1) == 0);
    CHECK(sys_kill((int)pid, SIGKILL) == 0);
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    CHECK(killed_by(st, SIGKILL));
    return 0;
}

// ---- wait and wake among threads

// The calling thread on the FIFO class at prio (0: left as it is).
bool become_fifo(int prio)
{
    if (!prio)
        return true;
    sched_param sp = {prio};
    return sys(__NR_sched_setscheduler, 0, 1 /* SCHED_FIFO */, L(&sp)) == 0;
}

struct waiter_arg {
    volatile u32 *w;
    int op;
    u32 val;
    u32 bitset;
    volatile u32 *order; // woken waiters append their index here
    volatile u32 *norder;
    int index;
    int fifo; // a FIFO priority for the waiter, or 0
    volatile long result;
};

int waiter_thread(void *arg)
{
    waiter_arg *a = (waiter_arg *)arg;
    if (!become_fifo(a->fifo))
        return 1;
    a->result = futex(a->w, a->op, a->val, nullptr, nullptr, a->bitset);
    if (a->order)
        a->order[__sync_fetch_and_add(a->norder, 1)] = (u32)a->index;
    return 0;
}

int test_bitset_selects_waiters()
{
    CHECK(proc_ready());
    word = 0;
    static waiter_arg a;
    a = {};
    a.w = &word;
    a.op = FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG;
    a.bitset = 0x1;
    a.result = 1;
    thread t;
    CHECK(start(t, waiter_thread, &a, 0));
    CHECK(thread_asleep(t.tid));
    CHECK(futex(&word, FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0x2) == 0);
    CHECK(futex(&word, FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0x3) == 1);
    CHECK(join(t));
    CHECK(a.result == 0);
    return 0;
}

// Start n waiters on w in order, each asleep before the next starts.
bool start_waiters(thread *t, waiter_arg *a, int n, volatile u32 *w, volatile u32 *order, volatile u32 *norder,
                   int fifo_last = 0)
{
    for (int i = 0; i < n; i++) {
        a[i] = {};
        a[i].w = w;
        a[i].op = FUTEX_WAIT_PRIVATE;
        a[i].val = *w;
        a[i].order = order;
        a[i].norder = norder;
        a[i].index = i;
        a[i].fifo = i == n - 1 ? fifo_last : 0;
        a[i].result = 1;
        if (!start(t[i], waiter_thread, &a[i], i) || !thread_asleep(t[i].tid))
            return false;
    }
    return true;
}

// Waiters of equal priority are woken in arrival order; a FIFO waiter
// queued last goes before them all.
int test_wake_in_arrival_order()
{
    CHECK(proc_ready());
    static thread t[3];
    static waiter_arg a[3];
    static volatile u32 order[3], norder;
    const struct {
        int fifo_last;
        u32 order[3];
    } cases[] = {{0, {0, 1, 2}}, {10, {2, 0, 1}}};
    for (const auto &c : cases) {
        norder = 0;
        word = 0;
        CHECK(start_waiters(t, a, 3, &word, order, &norder, c.fifo_last));
        for (u32 i = 0; i < 3; i++) {
            CHECK(futex(&word, FUTEX_WAKE_PRIVATE, 1) == 1);
            while (norder < i + 1)
                sys_nanosleep(0, 1000000);
        }
        for (int i = 0; i < 3; i++)
            CHECK(join(t[i]));
        for (u32 i = 0; i < 3; i++)
            CHECK(order[i] == c.order[i]);
    }
    return 0;
}

volatile u32 word2 __attribute__((aligned(4)));

int test_cmp_requeue()
{
    CHECK(proc_ready());
    static thread t[5];
    static waiter_arg a[5];
    static volatile u32 order[5], norder;
    norder = 0;
    word = 0;
    word2 = 0;
    CHECK(start_waiters(t, a, 5, &word, order, &norder));
    CHECK(futex2(&word, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, 1, 2, &word2, 1) == -EAGAIN);
    CHECK(futex2(&word, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, 1, 2, &word2, 0) == 3);
    CHECK(join(t[0]));
    // The next two moved to word2, the last two stayed.
    CHECK(futex(&word2, FUTEX_WAKE_PRIVATE, 10) == 2);
    CHECK(futex(&word, FUTEX_WAKE_PRIVATE, 10) == 2);
    for (int i = 1; i < 5; i++)
        CHECK(join(t[i]));
    CHECK(order[0] == 0);
    return 0;
}

int test_wake_op()
{
    CHECK(proc_ready());
    static thread t[2];
    static waiter_arg a[2];
    word = 0;
    word2 = 0;
    // One waiter on each word.
    for (int i = 0; i < 2; i++) {
        a[i] = {};
        a[i].w = i ? &word2 : &word;
        a[i].op = FUTEX_WAIT_PRIVATE;
        a[i].val = 0;
        a[i].result = 1;
        CHECK(start(t[i], waiter_thread, &a[i], i));
        CHECK(thread_asleep(t[i].tid));
    }
    // Unknown operation: refused, word untouched; unknown comparison:
    // refused after the operation.
    CHECK(futex2(&word, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, 1, &word2, (5u << 28) | 1) == -ENOSYS);
    CHECK(word2 == 0);
    CHECK(futex2(&word, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, 1, &word2, FUTEX_OP(FUTEX_OP_ADD, 0, 6, 0)) == -ENOSYS);
    CHECK(word2 == 0);
    CHECK(futex2(&word, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, 1, &word2,
                 FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_EQ, 0)) == 2);
    CHECK(word2 == 1);
    CHECK(join(t[0]) && join(t[1]));
    CHECK(a[0].result == 0 && a[1].result == 0);
    // The comparison false: only the first word's waiters.
    CHECK(futex2(&word, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, 1, &word2,
                 FUTEX_OP(FUTEX_OP_OR | FUTEX_OP_OPARG_SHIFT, 4, FUTEX_OP_CMP_GT, 5)) == 0);
    CHECK(word2 == 17);
    return 0;
}

// ---- priority inheritance

int test_pi_table()
{
    u32 me = (u32)sys_gettid();
    word = 0;
    // A free word is taken in the kernel.
    CHECK(futex(&word, FUTEX_LOCK_PI_PRIVATE, 0) == 0);
    CHECK(word == me);
    CHECK(futex(&word, FUTEX_LOCK_PI_PRIVATE, 0) == -EDEADLK);
    CHECK(futex(&word, FUTEX_TRYLOCK_PI_PRIVATE, 0) == -EDEADLK);
    CHECK(futex(&word, FUTEX_UNLOCK_PI_PRIVATE, 0) == 0);
    CHECK(word == 0);
    // Not the owner.
    word = me + 1;
    CHECK(futex(&word, FUTEX_UNLOCK_PI_PRIVATE, 0) == -EPERM);
    // Owner died and cleaned up: taken with the bits kept.
    word = FUTEX_OWNER_DIED;
    CHECK(futex(&word, FUTEX_LOCK_PI_PRIVATE, 0) == 0);
    CHECK(word == (FUTEX_OWNER_DIED | FUTEX_WAITERS | me));
    CHECK(futex(&word, FUTEX_UNLOCK_PI_PRIVATE, 0) == 0);
    CHECK(word == 0);
    // An owner TID that names no task.
    word = 0x3ffffff0u;
    CHECK(futex(&word, FUTEX_LOCK_PI_PRIVATE, 0) == -ESRCH);
    // A plain sleeper on a free PI word: the kernel's state and the word
    // disagree.
    CHECK(proc_ready());
    word = 0;
    static waiter_arg a;
    a = {};
    a.w = &word;
    a.op = FUTEX_WAIT_PRIVATE;
    a.result = 1;
    thread t;
    CHECK(start(t, waiter_thread, &a, 0));
    CHECK(thread_asleep(t.tid));
    CHECK(futex(&word, FUTEX_LOCK_PI_PRIVATE, 0) == -EINVAL);
    word = 0;
    CHECK(futex(&word, FUTEX_WAKE_PRIVATE, 1) == 1);
    CHECK(join(t));
    return 0;
}

struct pi_arg {
    volatile u32 *w;
    volatile u32 *order;
    volatile u32 *norder;
    int index;
    int nice;
    int fifo; // a FIFO priority for the locker, or 0
    volatile long result;
    volatile u32 word_seen;
};

// Locks the PI word in the kernel, records the order, unlocks.
int pi_locker(void *arg)
{
    pi_arg *a = (pi_arg *)arg;
    if (a->nice)
        sys(__NR_setpriority, PRIO_PROCESS, 0, a->nice);
    if (!become_fifo(a->fifo))
        return 1;
    a->result = futex(a->w, FUTEX_LOCK_PI_PRIVATE, 0);
    a->word_seen = *a->w;
    if (a->order)
        a->order[__sync_fetch_and_add(a->norder, 1)] = (u32)a->index;
    u32 me = (u32)sys_gettid();
    if (cas(a->w, me, 0) != me)
        futex(a->w, FUTEX_UNLOCK_PI_PRIVATE, 0);
    return 0;
}

int pi_trylocker(void *arg)
{
    pi_arg *a = (pi_arg *)arg;
    a->result = futex(a->w, FUTEX_TRYLOCK_PI_PRIVATE, 0);
    return 0;
}

// Unlock hands the word to exactly one waiter, in arrival order, with the
// waiters bit; a trylock of a held word is refused.
int test_pi_handover()
{
    CHECK(proc_ready());
    u32 me = (u32)sys_gettid();
    word = me; // taken in user space
    static thread t[3];
    static pi_arg a[3];
    static volatile u32 order[2], norder;
    u32 tids[2];
    norder = 0;
    for (int i = 0; i < 2; i++) {
        a[i] = {};
        a[i].w = &word;
        a[i].order = order;
        a[i].norder = &norder;
        a[i].index = i;
        a[i].result = 1;
        CHECK(start(t[i], pi_locker, &a[i], i));
        tids[i] = t[i].tid;
        CHECK(thread_asleep(t[i].tid));
    }
    CHECK(word == (me | FUTEX_WAITERS));
    a[2] = {};
    a[2].w = &word;
    a[2].result = 1;
    CHECK(start(t[2], pi_trylocker, &a[2], 2));
    CHECK(join(t[2]));
    CHECK(a[2].result == -EAGAIN);

    CHECK(futex(&word, FUTEX_UNLOCK_PI_PRIVATE, 0) == 0);
    CHECK(join(t[0]) && join(t[1]));
    CHECK(a[0].result == 0 && a[1].result == 0);
    CHECK(order[0] == 0 && order[1] == 1);
    // Each was handed the word with its own TID and the waiters bit.
    CHECK(a[0].word_seen == (tids[0] | FUTEX_WAITERS));
    CHECK(a[1].word_seen == (tids[1] | FUTEX_WAITERS));
    CHECK(word == 0);
    return 0;
}

struct plain_owner {
    volatile u32 *w;
    volatile u32 go;
};

// Takes the word in user space and keeps it until told.
int user_owner(void *arg)
{
    plain_owner *o = (plain_owner *)arg;
    u32 me = (u32)sys_gettid();
    if (cas(o->w, 0, me) != 0)
        return 1;
    while (!o->go)
        sys_nanosleep(0, 1000000);
    if (cas(o->w, me, 0) != me)
        return futex(o->w, FUTEX_UNLOCK_PI_PRIVATE, 0) == 0 ? 0 : 2;
    return 0;
}

// A lock with an absolute realtime timeout gives up at it, leaves the word
// to its owner with the waiters bit, and the owner's unlock then clears it.
int test_pi_lock_times_out()
{
    word = 0;
    static plain_owner o;
    o = {};
    o.w = &word;
    thread t;
    CHECK(start(t, user_owner, &o, 0));
    u32 owner = t.tid;
    while (word != owner)
        sys_nanosleep(0, 1000000);
    timespec at;
    sys(__NR_clock_gettime, CLOCK_REALTIME_ID, L(&at));
    at.tv_nsec += 50000000;
    if (at.tv_nsec >= 1000000000) {
        at.tv_nsec -= 1000000000;
        at.tv_sec++;
    }
    CHECK(futex(&word, FUTEX_LOCK_PI_PRIVATE, 0, &at) == -ETIMEDOUT);
    CHECK(word == (owner | FUTEX_WAITERS));
    o.go = 1;
    CHECK(join(t));
    CHECK(word == 0);
    return 0;
}

struct boost_owner {
    volatile u32 *w;
    volatile u32 go;
    volatile u32 locked;
};

int pi_owner(void *arg)
{
    boost_owner *o = (boost_owner *)arg;
    if (futex(o->w, FUTEX_LOCK_PI_PRIVATE, 0) != 0)
        return 1;
    o->locked = 1;
    while (!o->go)
        sys_nanosleep(0, 1000000);
    u32 me = (u32)sys_gettid();
    if (cas(o->w, me, 0) != me)
        futex(o->w, FUTEX_UNLOCK_PI_PRIVATE, 0);
    o->locked = 2;
    while (o->go != 2)
        sys_nanosleep(0, 1000000);
    return 0;
}

// A nice-0 owner takes its top waiter's priority (stat field 18: 15 for a
// nice -5 waiter, -51 for a FIFO 50 one) while it holds the word, keeps
// it when reniced to 5 meanwhile, and has its own (25) once it unlocks.
int test_pi_boosts_owner()
{
    CHECK(proc_ready());
    const struct {
        int nice, fifo;
        long long boosted;
    } cases[] = {{-5, 0, 15}, {0, 50, -51}};
    for (const auto &c : cases) {
        word = 0;
        static boost_owner o;
        o = {};
        o.w = &word;
        static thread owner, waiter;
        CHECK(start(owner, pi_owner, &o, 0));
        while (!o.locked)
            sys_nanosleep(0, 1000000);
        long long prio;
        CHECK(task_stat_field(sys_getpid(), owner.tid, 18, prio));
        CHECK(prio == 20);
        static pi_arg a;
        a = {};
        a.w = &word;
        a.nice = c.nice;
        a.fifo = c.fifo;
        a.result = 1;
        CHECK(start(waiter, pi_locker, &a, 1));
        CHECK(thread_asleep(waiter.tid));
        // The waiter shows as sleeping from the moment it blocks, before
        // its walk up the chain has boosted the owner: on another CPU that
        // walk may still be under way.
        for (int i = 0; i < 2000; i++) {
            CHECK(task_stat_field(sys_getpid(), owner.tid, 18, prio));
            if (prio == c.boosted)
                break;
            sys_nanosleep(0, 1000000);
        }
        CHECK(prio == c.boosted);
        CHECK(sys(__NR_setpriority, PRIO_PROCESS, owner.tid, 5) == 0);
        CHECK(task_stat_field(sys_getpid(), owner.tid, 18, prio));
        CHECK(prio == c.boosted);
        o.go = 1;
        CHECK(join(waiter));
        CHECK(a.result == 0);
        while (o.locked != 2)
            sys_nanosleep(0, 1000000);
        CHECK(task_stat_field(sys_getpid(), owner.tid, 18, prio));
        CHECK(prio == 25);
        o.go = 2;
        CHECK(join(owner));
    }
    return 0;
}

// ---- requeue onto a PI word

struct rq_arg {
    volatile u32 *cond;
    volatile u32 *mutex;
    volatile u32 *order;
    volatile u32 *norder;
    int index;
    bool shared; // non-private operations
    volatile long result;
    volatile u32 owned; // the word names us on return
};

int requeue_waiter(void *arg)
{
    rq_arg *a = (rq_arg *)arg;
    int priv = a->shared ? 0 : FUTEX_PRIVATE_FLAG;
    a->result = futex(a->cond, FUTEX_WAIT_REQUEUE_PI | priv, 0, nullptr, a->mutex);
    u32 me = (u32)sys_gettid();
    if (a->result != 0)
        return 0;
    a->owned = (*a->mutex & FUTEX_TID_MASK) == me;
    if (a->order)
        a->order[__sync_fetch_and_add(a->norder, 1)] = (u32)a->index;
    if (cas(a->mutex, me, 0) != me)
        futex(a->mutex, FUTEX_UNLOCK_PI | priv, 0);
    return 0;
}

int test_requeue_pi_in_order()
{
    CHECK(proc_ready());
    static thread t[3];
    static rq_arg a[3];
    static volatile u32 order[3], norder;
    norder = 0;
    word = 0;  // the condition
    word2 = 0; // the PI mutex, free
    for (int i = 0; i < 3; i++) {
        a[i] = {};
        a[i].cond = &word;
        a[i].mutex = &word2;
        a[i].order = order;
        a[i].norder = &norder;
        a[i].index = i;
        a[i].result = 1;
        CHECK(start(t[i], requeue_waiter, &a[i], i));
        CHECK(thread_asleep(t[i].tid));
    }
    // The argument checks first.
    CHECK(futex2(&word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 2, 10, &word2, 0) == -EINVAL);
    CHECK(futex2(&word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 1, 10, &word, 0) == -EINVAL);
    CHECK(futex(&word, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 0, nullptr, &word) == -EINVAL);
    // A plain wake may not take a requeue-PI waiter.
    CHECK(futex(&word, FUTEX_WAKE_PRIVATE, 1) == -EINVAL);
    // The first takes the free mutex at once, the others queue on it.
    CHECK(futex2(&word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 1, 10, &word2, 0) == 3);
    for (int i = 0; i < 3; i++)
        CHECK(join(t[i]));
    for (u32 i = 0; i < 3; i++) {
        CHECK(a[i].result == 0);
        CHECK(a[i].owned);
        CHECK(order[i] == i);
    }
    CHECK(word2 == 0);
    return 0;
}

// A signal after the requeue cannot restart the wait (it no longer waits
// on the condition): the call answers EAGAIN.
int test_requeue_pi_signal_after_requeue()
{
    CHECK(proc_ready());
    CHECK(set_handler(SIGUSR1, (void *)on_usr1, SA_RESTART) == 0);
    u32 me = (u32)sys_gettid();
    word = 0;
    word2 = me; // we hold the mutex
    static thread t;
    static rq_arg a;
    a = {};
    a.cond = &word;
    a.mutex = &word2;
    a.result = 1;
    CHECK(start(t, requeue_waiter, &a, 0));
    CHECK(thread_asleep(t.tid));
    CHECK(futex2(&word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 1, 1, &word2, 0) == 1);
    CHECK(word2 == (me | FUTEX_WAITERS));
    CHECK(thread_asleep(t.tid));
    CHECK(sys(__NR_tgkill, sys_getpid(), t.tid, SIGUSR1) == 0);
    CHECK(join(t));
    CHECK(a.result == -EAGAIN);
    CHECK(futex(&word2, FUTEX_UNLOCK_PI_PRIVATE, 0) == 0);
    CHECK(word2 == 0);
    return 0;
}

struct exiting_owner {
    volatile u32 *w;
    volatile u32 go;
};

// Takes the word in user space and exits holding it when told.
int owner_then_exit(void *arg)
{
    exiting_owner *o = (exiting_owner *)arg;
    if (cas(o->w, 0, (u32)sys_gettid()) != 0)
        return 1;
    while (!o->go)
        sys_nanosleep(0, 1000000);
    return 0;
}

// A requeued waiter handed the lock by the owner's exit that cannot write
// the word through its own mapping fails with EFAULT, and must not keep
// the lock: the next waiter, which sees the same file page writable at
// another address, takes it.  Both map one page twice, so the read-only
// view belongs to one waiter alone.
int test_requeue_pi_fault_passes_lock_on()
{
    CHECK(proc_ready());
    long fd = zeroed_file("/futex_pi_file", 4096);
    CHECK(fd >= 0);
    char *ro = (char *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    char *rw = (char *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    CHECK((unsigned long)ro < 0xfffff000ul && (unsigned long)rw < 0xfffff000ul && ro != rw);
    volatile u32 *ro_word = (volatile u32 *)ro;
    volatile u32 *rw_word = (volatile u32 *)rw;

    static exiting_owner o;
    o = {};
    o.w = rw_word;
    static thread owner, t[2];
    CHECK(start(owner, owner_then_exit, &o, 0));
    while (*rw_word != owner.tid)
        sys_nanosleep(0, 1000000);

    static rq_arg a[2];
    volatile u32 *views[2] = {ro_word, rw_word};
    word = 0;
    for (int i = 0; i < 2; i++) {
        a[i] = {};
        a[i].cond = &word;
        a[i].mutex = views[i];
        a[i].shared = true; // the two views must name one word
        a[i].result = 1;
        // One at a time: the read-only side queues first and so is first
        // in line for the lock.
        CHECK(start(t[i], requeue_waiter, &a[i], i + 1));
        CHECK(thread_asleep(t[i].tid));
    }
    CHECK(futex2(&word, FUTEX_CMP_REQUEUE_PI, 1, 10, rw_word, 0) == 2);
    CHECK(*rw_word == (owner.tid | FUTEX_WAITERS));
    CHECK(sys(__NR_mprotect, L(ro), 4096, PROT_READ) == 0);
    o.go = 1;
    CHECK(join(owner));
    CHECK(join(t[0]));
    CHECK(a[0].result == -EFAULT);
    CHECK(join(t[1]));
    CHECK(a[1].result == 0 && a[1].owned);
    CHECK(*rw_word == 0);
    sys_munmap(ro, 4096);
    sys_munmap(rw, 4096);
    sys_close((int)fd);
    sys_unlink("/futex_pi_file");
    return 0;
}

// ---- robust lists

struct robust_entry {
    robust_entry *next;
    volatile u32 lock;
};

long set_robust(robust_list_head *h, size_t len = sizeof(robust_list_head))
{
    return sys(__NR_set_robust_list, L(h), (long)len);
}

void robust_init(robust_list_head *h)
{
    h->list.next = &h->list;
    h->futex_offset = __builtin_offsetof(robust_entry, lock);
    h->list_op_pending = nullptr;
}

int test_robust_calls()
{
    static robust_list_head h;
    robust_init(&h);
    CHECK(set_robust(&h, 11) == -EINVAL);
    CHECK(set_robust(&h) == 0);
    robust_list_head *got = nullptr;
    size_t len = 0;
    CHECK(sys(__NR_get_robust_list, 0, L(&got), L(&len)) == 0);
    CHECK(got == &h && len == 12);
    CHECK(sys(__NR_get_robust_list, sys_getpid(), L(&got), L(&len)) == 0);
    CHECK(got == &h);
    CHECK(sys(__NR_get_robust_list, 0x3ffffff0, L(&got), L(&len)) == -ESRCH);
    CHECK(sys(__NR_get_robust_list, 0, 0x10, L(&len)) == -EFAULT);
    // Another user may not read init's list.
    long pid = sys_fork();
    if (pid == 0) {
        if (sys(__NR_setuid, 1000) != 0)
            sys_exit(2);
        sys_exit(sys(__NR_get_robust_list, 1, L(&got), L(&len)) == -EPERM ? 0 : 1);
    }
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    CHECK(exited(st) && exit_code(st) == 0);
    return 0;
}

struct robust_owner {
    robust_list_head head;
    robust_entry e;
    bool pi;
    u32 waiter_tid;
    volatile u32 ready;
    volatile u32 waiting; // the waiter is entering its wait
};

// Takes the lock, lists it, and dies holding it once the waiter sleeps.
int robust_owner_thread(void *arg)
{
    robust_owner *o = (robust_owner *)arg;
    robust_init(&o->head);
    u32 me = (u32)sys_gettid();
    o->e.lock = 0;
    if (o->pi) {
        if (futex(&o->e.lock, FUTEX_LOCK_PI_PRIVATE, 0) != 0)
            return 1;
    } else {
        o->e.lock = me;
    }
    o->e.next = (robust_entry *)((unsigned long)&o->head.list | (o->pi ? 1 : 0));
    o->head.list.next = (robust_list *)((unsigned long)&o->e | (o->pi ? 1 : 0));
    if (set_robust(&o->head) != 0)
        return 2;
    o->ready = 1;
    while (!o->waiting)
        sys_nanosleep(0, 1000000);
    if (!thread_asleep(o->waiter_tid))
        return 3;
    return 0; // exits holding the lock
}

int test_robust_owner_dies()
{
    CHECK(proc_ready());
    static robust_owner o;
    u32 me = (u32)sys_gettid();
    for (int pi = 0; pi < 2; pi++) {
        o = {};
        o.pi = pi;
        o.waiter_tid = me;
        thread t;
        CHECK(start(t, robust_owner_thread, &o, 0));
        while (!o.ready)
            sys_nanosleep(0, 1000000);
        u32 owner = t.tid;
        if (!pi) {
            // A waiter sets the bit and sleeps; the death wakes it (robust
            // words are waited on as shared: the release wakes that key).
            CHECK(cas(&o.e.lock, owner, owner | FUTEX_WAITERS) == owner);
            o.waiting = 1;
            CHECK(futex(&o.e.lock, FUTEX_WAIT, owner | FUTEX_WAITERS) == 0);
            CHECK(o.e.lock == (FUTEX_OWNER_DIED | FUTEX_WAITERS));
        } else {
            // The top waiter inherits it, marked owner-died.
            o.waiting = 1;
            CHECK(futex(&o.e.lock, FUTEX_LOCK_PI_PRIVATE, 0) == 0);
            CHECK(o.e.lock == (FUTEX_OWNER_DIED | FUTEX_WAITERS | me));
            CHECK(futex(&o.e.lock, FUTEX_UNLOCK_PI_PRIVATE, 0) == 0);
        }
        CHECK(join(t));
    }
    return 0;
}

// A process dies with a robust list longer than the walk limit: the first
// 2048 entries are released, the rest are left; the entries live in a
// shared page so that the parent can look.
int test_robust_list_limit()
{
    constexpr int N = ROBUST_LIST_LIMIT + 2;
    size_t bytes = (sizeof(robust_entry) * N + sizeof(robust_list_head) + 4095) & ~4095u;
    char *mem = (char *)sys_mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    CHECK((unsigned long)mem < 0xfffff000ul);
    robust_list_head *h = (robust_list_head *)mem;
    robust_entry *e = (robust_entry *)(mem + sizeof(robust_list_head));
    long pid = sys_fork();
    if (pid == 0) {
        u32 me = (u32)sys_gettid();
        robust_init(h);
        for (int i = 0; i < N; i++) {
            e[i].lock = me;
            e[i].next = i + 1 < N ? &e[i + 1] : (robust_entry *)&h->list;
        }
        h->list.next = (robust_list *)&e[0];
        // The pending entry is the last one, beyond the limit: it is
        // released all the same.
        h->list_op_pending = (robust_list *)&e[N - 1];
        sys_exit(set_robust(h) == 0 ? 0 : 1);
    }
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    CHECK(exited(st) && exit_code(st) == 0);
    for (int i = 0; i < ROBUST_LIST_LIMIT; i++)
        CHECK(e[i].lock == FUTEX_OWNER_DIED);
    CHECK(e[ROBUST_LIST_LIMIT].lock == (u32)pid);
    CHECK(e[N - 1].lock == FUTEX_OWNER_DIED);
    return 0;
}

// A list that loops back on itself ends the walk after the limit and the
// exit completes.
int test_robust_circular_list()
{
    char *mem = (char *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    robust_list_head *h = (robust_list_head *)mem;
    robust_entry *e = (robust_entry *)(mem + 64);
    long pid = sys_fork();
    if (pid == 0) {
        robust_init(h);
        e[0].lock = (u32)sys_gettid();
        e[0].next = &e[1];
        e[1].lock = 0;
        e[1].next = &e[0];
        h->list.next = (robust_list *)&e[0];
        sys_exit(set_robust(h) == 0 ? 0 : 1);
    }
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    CHECK(exited(st) && exit_code(st) == 0);
    CHECK(e[0].lock == FUTEX_OWNER_DIED);
    return 0;
}

// ---- TID words of clone

struct tid_probe {
    volatile u32 *word;
    volatile u32 seen;
};

int tid_probe_thread(void *arg)
{
    tid_probe *p = (tid_probe *)arg;
    p->seen = *p->word == (u32)sys_gettid();
    return 0;
}

int test_child_settid_and_cleartid()
{
    static thread t;
    static tid_probe p;
    p.word = &t.tid;
    p.seen = 0;
    CHECK(start(t, tid_probe_thread, &p, 0));
    // The joiner is woken by the clear, not by the timeout.
    u32 v = t.tid;
    if (v) {
        timespec long_ts = {60, 0};
        long r = futex(&t.tid, FUTEX_WAIT, v, &long_ts);
        CHECK(r == 0 || r == -EAGAIN);
    }
    CHECK(t.tid == 0);
    CHECK(p.seen);
    // fork with CHILD_SETTID: the child's own PID in its copy.
    static volatile u32 w;
    w = 0;
    long pid = sys(__NR_clone, SIGCHLD | CLONE_CHILD_SETTID, 0, 0, 0, L(&w));
    if (pid == 0)
        sys_exit(w == (u32)sys_getpid() ? 0 : 1);
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    CHECK(exited(st) && exit_code(st) == 0);
    CHECK(w == 0);
    return 0;
}

int sleeper_thread(void *)
{
    for (;;)
        sys_pause();
}

// A group killed by a signal writes nothing to its threads' TID words.
int test_killed_group_keeps_tid_word()
{
    volatile u32 *w = (volatile u32 *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    *w = 0;
    long pid = sys_fork();
    if (pid == 0) {
        long tid = spawn(sleeper_thread, nullptr, 0, CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID, w);
        if (tid <= 0)
            sys_exit(1);
        while (*w != (u32)tid)
            sys_nanosleep(0, 1000000);
        sys_kill((int)sys_getpid(), SIGKILL);
        for (;;)
            sys_pause();
    }
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    CHECK(killed_by(st, SIGKILL));
    CHECK(*w != 0);
    return 0;
}

} // namespace

CASES({"errors", test_errors}, {"timed_wait_restart", test_timed_wait_restart},
      {"untimed_restart_per_sa_restart", test_untimed_restart_per_sa_restart},
      {"shared_anonymous_page_across_fork", test_shared_anonymous_page_across_fork},
      {"file_page_at_different_addresses", test_file_page_at_different_addresses},
      {"private_page_not_shared_after_fork", test_private_page_not_shared_after_fork},
      {"bitset_selects_waiters", test_bitset_selects_waiters}, {"wake_in_arrival_order", test_wake_in_arrival_order},
      {"cmp_requeue", test_cmp_requeue}, {"wake_op", test_wake_op}, {"pi_table", test_pi_table},
      {"pi_handover", test_pi_handover}, {"pi_lock_times_out", test_pi_lock_times_out}, {"pi_boosts_owner", test_pi_boosts_owner},
      {"requeue_pi_in_order", test_requeue_pi_in_order},
      {"requeue_pi_signal_after_requeue", test_requeue_pi_signal_after_requeue},
      {"requeue_pi_fault_passes_lock_on", test_requeue_pi_fault_passes_lock_on},
      {"robust_calls", test_robust_calls}, {"robust_owner_dies", test_robust_owner_dies},
      {"robust_list_limit", test_robust_list_limit}, {"robust_circular_list", test_robust_circular_list},
      {"child_settid_and_cleartid", test_child_settid_and_cleartid},
      {"killed_group_keeps_tid_word", test_killed_group_keeps_tid_word})
