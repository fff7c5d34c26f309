// Semaphore sets through the raw ipc() calls: wake-up order, the
// all-or-nothing rule, limits, undo at exit and its sharing, timeouts and
// signals, the waiter counts, the status layouts and /proc/sysvipc/sem.
#include "sysv.h"

#include <uapi/tovix/sched.h>
#include <uapi/tovix/sem.h>

namespace {

constexpr int KEY_BASE = 0x5e30000;

long semget(int key, int nsems, int flags) { return ipc(SEMGET, key, nsems, flags, nullptr); }
long semop(int id, const sembuf *sops, int n) { return ipc(SEMOP, id, n, 0, sops); }
long semtimedop(int id, const sembuf *sops, int n, const timespec *ts)
{
    // The timeout travels as the sixth argument, as the C library passes it.
    return ipc(SEMTIMEDOP, id, n, 0, sops, L(ts));
}
long semctl(int id, int num, int cmd, long arg = 0)
{
    // The union argument goes by reference: one word at ptr.
    long word = arg;
    return ipc(SEMCTL, id, num, cmd, &word);
}
long op1(int id, int num, int op, int flg = 0)
{
    sembuf b = {(unsigned short)num, (short)op, (short)flg};
    return semop(id, &b, 1);
}
long rmid(int id) { return semctl(id, 0, IPC_RMID); }

// Polls a count until it reaches `want`; generous, so a slow host only
// makes it slower.
bool wait_count(int id, int num, int cmd, long want)
{
    for (int i = 0; i < 4000; i++) {
        if (semctl(id, num, cmd) == want)
            return true;
        sleep_ms(5);
    }
    return false;
}

// Helper processes: each does one operation described by a small record
// and exits with 0 on the expected result.
struct sleeper {
    int id;
    sembuf ops[4];
    int n;
    long expect;
};
sleeper plan[8];

int run_plan(long i) { return semop(plan[i].id, plan[i].ops, plan[i].n) == plan[i].expect ? 0 : 1; }

template <int N> long start(int slot, int id, const sembuf (&ops)[N], long expect)
{
    static_assert(N <= 4);
    plan[slot].id = id;
    plan[slot].n = N;
    for (int i = 0; i < N; i++)
        plan[slot].ops[i] = ops[i];
    plan[slot].expect = expect;
    return spawn(run_plan, slot);
}

// One semaphore at 1: B waits for zero, A subtracts 2, C adds 1.  C's
// update completes A (value 0) and that completes B.  Then two sleepers
// subtract 2 and 1 from 0: +1 completes only the younger, +2 the older.
int sem_wake_order()
{
    int id = (int)semget(IPC_PRIVATE, 1, 0600);
    CHECK(id >= 0);
    CHECK(semctl(id, 0, SETVAL, 1) == 0);
    long b = start(0, id, {{0, 0, 0}}, 0);
    CHECK(wait_count(id, 0, GETZCNT, 1));
    long a = start(1, id, {{0, -2, 0}}, 0);
    CHECK(wait_count(id, 0, GETNCNT, 1));
    CHECK(op1(id, 0, 1) == 0);
    CHECK(exited_with(reap(a), 0));
    CHECK(exited_with(reap(b), 0));
    CHECK(semctl(id, 0, GETVAL) == 0);

    long two = start(2, id, {{0, -2, 0}}, 0);
    CHECK(wait_count(id, 0, GETNCNT, 1));
    long one = start(3, id, {{0, -1, 0}}, 0);
    CHECK(wait_count(id, 0, GETNCNT, 2));
    CHECK(op1(id, 0, 1) == 0);
    CHECK(exited_with(reap(one), 0));
    CHECK(semctl(id, 0, GETNCNT) == 1);
    CHECK(semctl(id, 0, GETVAL) == 0);
    CHECK(op1(id, 0, 2) == 0);
    CHECK(exited_with(reap(two), 0));
    CHECK(semctl(id, 0, GETVAL) == 0);
    CHECK(rmid(id) == 0);
    return 0;
}

// Every element or none: a failing element leaves the earlier ones (and
// their adjustments) undone.  Plus the argument errors of semop.
int sem_all_or_nothing()
{
    int id = (int)semget(IPC_PRIVATE, 2, 0600);
    CHECK(id >= 0);
    sembuf nowait[] = {{0, 1, 0}, {1, -1, IPC_NOWAIT}};
    CHECK(semop(id, nowait, 2) == -EAGAIN);
    CHECK(semctl(id, 0, GETVAL) == 0);

    sembuf big[33];
    for (int i = 0; i < 33; i++)
        big[i] = {0, 1, 0};
    sembuf upper = {2, 1, 0};
    struct {
        const sembuf *ops;
        int n;
        int id;
        long want;
    } errs[] = {
        {&upper, 1, id, -EFBIG}, // sem_num == nsems
        {big, 33, id, -E2BIG},   // above the per-call limit
        {big, 0, id, -EINVAL},
        {big, 1, -1, -EINVAL},
        {(const sembuf *)8, 1, id, -EFAULT},
    };
    for (auto &e : errs)
        CHECK(semop(e.id, e.ops, e.n) == e.want);
    CHECK(semop(id, big, 32) == 0); // exactly the limit
    CHECK(semctl(id, 0, GETVAL) == 32);

    // 32767 is the ceiling of a value.
    CHECK(semctl(id, 1, SETVAL, 32767) == 0);
    CHECK(op1(id, 1, 1) == -ERANGE);
    CHECK(semctl(id, 1, SETVAL, 32768) == -ERANGE);
    CHECK(semctl(id, 1, SETVAL, -1) == -ERANGE);
    CHECK(semctl(id, 1, GETVAL) == 32767);

    // Adjustments stay within -32768..32767: +32767 with undo (adjustment
    // -32767), back to 0 without, then +2 with undo would need -32769.
    CHECK(semctl(id, 1, SETVAL, 0) == 0);
    CHECK(op1(id, 1, 32767, SEM_UNDO) == 0);
    CHECK(op1(id, 1, -32767) == 0);
    sembuf both[] = {{0, 5, SEM_UNDO}, {1, 2, SEM_UNDO}};
    CHECK(semop(id, both, 2) == -ERANGE);
    CHECK(semctl(id, 0, GETVAL) == 32);
    CHECK(semctl(id, 1, GETVAL) == 0);
    // The failed call left the adjustment at -32767: one more fits.
    CHECK(op1(id, 1, 1, SEM_UNDO) == 0);
    CHECK(op1(id, 1, 1, SEM_UNDO) == -ERANGE);
    CHECK(rmid(id) == 0);
    return 0;
}

// A helper that applies `op` with SEM_UNDO to semaphore 0, then waits on
// semaphore 1 until released, then exits: its undo runs at that exit.
int undo_then_wait(long op)
{
    int id = plan[0].id;
    if (op1(id, 0, (int)op, SEM_UNDO) != 0)
        return 1;
    return op1(id, 1, -1) == 0 ? 0 : 2;
}

// The exit-time undo: restored, clamped at both ends, and forgotten when
// SETVAL, SETALL or IPC_RMID came between.
int sem_undo_at_exit()
{
    struct {
        int start;
        int op;        // the helper's operation, with SEM_UNDO
        int meanwhile; // 0: nothing; 1: +delta; 2: SETVAL; 3: SETALL
        int delta;
        int want;
    } cases[] = {
        {3, -1, 0, 0, 3},
        {0, 5, 1, -4, 0},        // 1 - 5 clamps to 0
        {5, -5, 1, 32765, 32767}, // 32765 + 5 clamps to 32767
        {3, -1, 2, 2, 2},
        {3, -1, 3, 2, 2},
    };
    for (auto &c : cases) {
        int id = (int)semget(IPC_PRIVATE, 2, 0600);
        CHECK(id >= 0);
        CHECK(semctl(id, 0, SETVAL, c.start) == 0);
        plan[0].id = id;
        long pid = spawn(undo_then_wait, c.op);
        CHECK(wait_count(id, 1, GETNCNT, 1));
        if (c.meanwhile == 1) {
            CHECK(op1(id, 0, c.delta) == 0);
        } else if (c.meanwhile == 2) {
            CHECK(semctl(id, 0, SETVAL, c.delta) == 0);
        } else if (c.meanwhile == 3) {
            unsigned short all[2] = {(unsigned short)c.delta, 0};
            CHECK(semctl(id, 0, SETALL, L(all)) == 0);
        }
        CHECK(op1(id, 1, 1) == 0);
        CHECK(exited_with(reap(pid), 0));
        CHECK(semctl(id, 0, GETVAL) == c.want);
        CHECK(rmid(id) == 0);
    }
    return 0;
}

int sem_rmid_discards_undo()
{
    // The helper's set is removed while it sleeps on a second set; a new
    // set at the same index must not receive the old adjustment.
    int id = (int)semget(IPC_PRIVATE, 1, 0600);
    int gate = (int)semget(IPC_PRIVATE, 1, 0600);
    CHECK(id >= 0 && gate >= 0);
    CHECK(semctl(id, 0, SETVAL, 1) == 0);
    plan[0].id = id;
    plan[1].id = gate;
    long pid = spawn(
        [](long) -> int {
            if (op1(plan[0].id, 0, -1, SEM_UNDO) != 0)
                return 1;
            return op1(plan[1].id, 0, -1) == 0 ? 0 : 2;
        },
        0);
    CHECK(wait_count(gate, 0, GETNCNT, 1));
    CHECK(rmid(id) == 0);
    int fresh = (int)semget(IPC_PRIVATE, 1, 0600);
    CHECK(fresh >= 0 && fresh % 32768 == id % 32768 && fresh != id);
    CHECK(semctl(fresh, 0, SETVAL, 5) == 0);
    // The old identifier: the record's set is gone.
    CHECK(op1(id, 0, 1, SEM_UNDO) == -EIDRM);
    CHECK(op1(gate, 0, 1) == 0);
    CHECK(exited_with(reap(pid), 0));
    CHECK(semctl(fresh, 0, GETVAL) == 5);
    CHECK(rmid(fresh) == 0 && rmid(gate) == 0);
    return 0;
}

// Threads made with CLONE_SYSVSEM share one undo list, applied when the
// last of them exits; a forked child starts with none.
alignas(16) char thread_stack[16384];
volatile u32 thread_tid;

int undo_in_thread(void *arg)
{
    int id = (int)(long)arg;
    return op1(id, 0, -1, SEM_UNDO) == 0 ? 0 : 1;
}

int undo_sharing_process(void *arg)
{
    int id = (int)(long)arg;
    thread_tid = 1;
    long tid = spawn_thread(undo_in_thread, arg, thread_stack, sizeof(thread_stack),
                            CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID, &thread_tid);
    if (tid < 0)
        return 10;
    for (int i = 0; i < 4000 && thread_tid != 0; i++)
        sleep_ms(5);
    if (thread_tid != 0)
        return 11;
    // The thread is gone, the process is not: nothing applied yet.
    if (semctl(id, 0, GETVAL) != 1)
        return 12;
    // A forked child has no undo list of its own to apply.
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(0);
    if (!exited_with(reap(pid), 0))
        return 13;
    if (semctl(id, 0, GETVAL) != 1)
        return 14;
    return 0;
}

int sem_undo_shared_by_threads()
{
    int id = (int)semget(IPC_PRIVATE, 1, 0600);
    CHECK(id >= 0);
    CHECK(semctl(id, 0, SETVAL, 2) == 0);
    int st = in_child(undo_sharing_process, (void *)(long)id);
    CHECK(exited_with(st, 0));
    CHECK(semctl(id, 0, GETVAL) == 2);
    CHECK(rmid(id) == 0);
    return 0;
}

// Leaving the undo list with unshare applies it at once; the process's
// later exit has nothing left to apply.
int unshare_process(void *arg)
{
    int id = (int)(long)arg;
    if (op1(id, 0, -1, SEM_UNDO) != 0 || semctl(id, 0, GETVAL) != 1)
        return 1;
    if (sys(__NR_unshare, CLONE_SYSVSEM) != 0)
        return 2;
    if (semctl(id, 0, GETVAL) != 2)
        return 3;
    // A fresh list from here on.
    return op1(id, 0, -2, SEM_UNDO) == 0 ? 0 : 4;
}

int sem_unshare_applies_undo()
{
    int id = (int)semget(IPC_PRIVATE, 1, 0600);
    CHECK(id >= 0);
    CHECK(semctl(id, 0, SETVAL, 2) == 0);
    CHECK(exited_with(in_child(unshare_process, (void *)(long)id), 0));
    CHECK(semctl(id, 0, GETVAL) == 2);
    CHECK(rmid(id) == 0);
    return 0;
}

long now_ms()
{
    timespec ts = {};
    sys(__NR_clock_gettime, 1, L(&ts));
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int sem_timedop()
{
    int id = (int)semget(IPC_PRIVATE, 1, 0600);
    CHECK(id >= 0);
    sembuf dec = {0, -1, 0};
    timespec bad[] = {{0, 1000000000}, {0, -1}, {-1, 0}};
    for (timespec &ts : bad)
        CHECK(semtimedop(id, &dec, 1, &ts) == -EINVAL);
    CHECK(semtimedop(id, &dec, 1, (const timespec *)8) == -EFAULT);

    timespec zero = {0, 0};
    CHECK(semtimedop(id, &dec, 1, &zero) == -EAGAIN);
    timespec t50 = {0, 50000000};
    unsigned long c0 = (unsigned long)sys(__NR_times, 0);
    CHECK(semtimedop(id, &dec, 1, &t50) == -EAGAIN);
    // The sleep counts the kernel's 4 ms ticks from inside the current
    // one: at least 12 of them pass, which times() counts in hundredths.
    // Not the clock's time: an emulator that the host has starved takes
    // its late ticks in a burst, so a timeout's ticks may pass in less of
    // it.
    CHECK((unsigned long)sys(__NR_times, 0) - c0 >= 4);
    // Nothing left queued behind.
    CHECK(semctl(id, 0, GETNCNT) == 0);
    // A timeout that does not run out.
    CHECK(semctl(id, 0, SETVAL, 1) == 0);
    timespec t10s = {10, 0};
    CHECK(semtimedop(id, &dec, 1, &t10s) == 0);
    CHECK(rmid(id) == 0);
    return 0;
}

volatile int got_signal;
void on_usr1(int) { got_signal = 1; }

int interrupted_sleeper(long timed)
{
    if (set_handler(SIGUSR1, (void *)on_usr1, SA_RESTART) != 0)
        return 3;
    sembuf dec = {0, -1, 0};
    timespec ts = {10, 0};
    long r = timed ? semtimedop(plan[0].id, &dec, 1, &ts) : semop(plan[0].id, &dec, 1);
    return r == -EINTR && got_signal ? 0 : 1;
}

// A handled signal ends the sleep with EINTR even under SA_RESTART.
int sem_signal_eintr()
{
    int id = (int)semget(IPC_PRIVATE, 1, 0600);
    CHECK(id >= 0);
    plan[0].id = id;
    for (long timed = 0; timed < 2; timed++) {
        long pid = spawn(interrupted_sleeper, timed);
        CHECK(wait_count(id, 0, GETNCNT, 1));
        CHECK(sys_kill((int)pid, SIGUSR1) == 0);
        CHECK(exited_with(reap(pid), 0));
        CHECK(semctl(id, 0, GETNCNT) == 0);
    }
    CHECK(rmid(id) == 0);
    return 0;
}

// The counts name only the element an operation is blocked on: a complex
// sleeper counts for that semaphore, not for the others it names.
int sem_counts_with_complex()
{
    int id = (int)semget(IPC_PRIVATE, 3, 0600);
    CHECK(id >= 0);
    CHECK(semctl(id, 2, SETVAL, 1) == 0);
    long simple = start(0, id, {{0, -1, 0}}, 0);
    CHECK(wait_count(id, 0, GETNCNT, 1));
    long complex_dec = start(1, id, {{1, -1, 0}, {0, -1, 0}}, 0);
    CHECK(wait_count(id, 1, GETNCNT, 1));
    long complex_zero = start(2, id, {{2, 0, 0}, {1, 0, 0}}, 0);
    CHECK(wait_count(id, 2, GETZCNT, 1));
    struct {
        int num, cmd;
        long want;
    } counts[] = {
        {0, GETNCNT, 1}, {1, GETNCNT, 1}, {2, GETNCNT, 0},
        {0, GETZCNT, 0}, {1, GETZCNT, 0}, {2, GETZCNT, 1},
    };
    for (auto &c : counts)
        CHECK(semctl(id, c.num, c.cmd) == c.want);
    CHECK(semctl(id, 3, GETNCNT) == -EINVAL);
    CHECK(semctl(id, -1, GETZCNT) == -EINVAL);

    // 0 reaches 2, then 1 reaches 1: the simple sleeper and then the
    // complex decrement complete (0 ends at 0, 1 at 0); 2 to 0 completes
    // the zero-waiter.
    CHECK(op1(id, 0, 2) == 0);
    CHECK(exited_with(reap(simple), 0));
    CHECK(op1(id, 1, 1) == 0);
    CHECK(exited_with(reap(complex_dec), 0));
    CHECK(op1(id, 2, -1) == 0);
    CHECK(exited_with(reap(complex_zero), 0));
    unsigned short all[3] = {9, 9, 9};
    CHECK(semctl(id, 0, GETALL, L(all)) == 0);
    CHECK(all[0] == 0 && all[1] == 0 && all[2] == 0);
    CHECK(rmid(id) == 0);
    return 0;
}

// IPC_RMID wakes every sleeper, simple and complex, with EIDRM.
int sem_rmid_wakes_sleepers()
{
    int id = (int)semget(IPC_PRIVATE, 2, 0600);
    CHECK(id >= 0);
    long a = start(0, id, {{0, -1, 0}}, -EIDRM);
    long b = start(1, id, {{0, 0, 0}, {1, -1, 0}}, -EIDRM);
    long c = start(2, id, {{1, 0, 0}, {0, -1, 0}}, -EIDRM);
    CHECK(wait_count(id, 1, GETNCNT, 1));
    CHECK(wait_count(id, 0, GETNCNT, 2));
    CHECK(rmid(id) == 0);
    CHECK(exited_with(reap(a), 0));
    CHECK(exited_with(reap(b), 0));
    CHECK(exited_with(reap(c), 0));
    CHECK(semctl(id, 0, GETVAL) == -EINVAL);
    return 0;
}

// Single-semaphore operations (per-semaphore locks) racing complex ones
// (array lock) on the same semaphores: no update may be lost.  Each worker
// adds and takes back; the values start with headroom, so that while no
// update is lost no decrement could ever have to wait.  The decrements do
// not wait (IPC_NOWAIT): a lost increment fails the next one at once with
// EAGAIN, and a lost decrement leaves a value off its start.
//
// The rounds also end at a deadline of the guest's clock.  On an idle host
// all of them take well under a second; on a loaded one each hand-over of
// these spinning locks may wait for a processor the host has descheduled,
// and all the rounds took some 100 s at three busy loops per host core.
// How many rounds raced is no verdict.
constexpr int PARALLEL_ROUNDS = 20000;
constexpr long PARALLEL_MS = 5000;
long parallel_deadline;

int adder(long who)
{
    // Only a kernel that hangs is slower than this.
    sys_alarm(120);
    // Spread over the processors there are: on one, the locks' disabled
    // preemption alone would keep the paths apart.  A missing processor
    // refuses the mask and the worker runs where it is.
    unsigned long cpu = 1ul << (who % 4);
    sys(__NR_sched_setaffinity, 0, sizeof(cpu), L(&cpu));
    int id = plan[0].id;
    sembuf up[4] = {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}};
    sembuf down[4] = {{0, -1, IPC_NOWAIT}, {1, -1, IPC_NOWAIT}, {2, -1, IPC_NOWAIT}, {3, -1, IPC_NOWAIT}};
    for (int i = 0; i < PARALLEL_ROUNDS && ((i & 63) || now_ms() < parallel_deadline); i++) {
        bool ok = who < 4 ? semop(id, &up[who], 1) == 0 && semop(id, &down[who], 1) == 0
                          : semop(id, up, 4) == 0 && semop(id, down, 4) == 0;
        if (!ok)
            return 1;
    }
    return 0;
}

int sem_parallel_updates()
{
    int id = (int)semget(IPC_PRIVATE, 4, 0600);
    CHECK(id >= 0);
    plan[0].id = id;
    unsigned short start[4] = {2, 2, 2, 2};
    CHECK(semctl(id, 0, SETALL, L(start)) == 0);
    parallel_deadline = now_ms() + PARALLEL_MS;
    long pids[5];
    for (long w = 0; w < 5; w++)
        pids[w] = spawn(adder, w);
    int status[5];
    for (int w = 0; w < 5; w++)
        status[w] = reap(pids[w]);
    // Gone before the checks, so that a failure here leaves nothing
    // behind for the cases that look at the whole table.
    unsigned short end[4] = {0, 0, 0, 0};
    CHECK(semctl(id, 0, GETALL, L(end)) == 0);
    CHECK(rmid(id) == 0);
    for (int st : status)
        CHECK(exited_with(st, 0));
    for (unsigned short v : end)
        CHECK(v == 2);
    return 0;
}

// IPC_STAT in both layouts, byte for byte; the info records and SEM_STAT.
int sem_layouts()
{
    long t0 = sys(__NR_time, 0);
    int id = (int)semget(KEY_BASE + 1, 3, IPC_CREAT | IPC_EXCL | 0640);
    CHECK(id >= 0);
    CHECK(semget(KEY_BASE + 1, 4, 0) == -EINVAL); // more than the set has
    CHECK(semget(KEY_BASE + 1, 0, 0) == id);
    CHECK(semget(IPC_PRIVATE, 0, 0600) == -EINVAL);
    CHECK(semget(IPC_PRIVATE, 251, 0600) == -EINVAL);
    CHECK(semget(IPC_PRIVATE, -1, 0600) == -EINVAL);

    unsigned char got[72];
    memset(got, 0xaa, sizeof(got));
    CHECK(semctl(id, 0, IPC_STAT | IPC_64, L(got)) == 0);
    semid64_ds want = {};
    want.sem_perm.key = KEY_BASE + 1;
    want.sem_perm.mode = 0640;
    want.sem_perm.seq = (unsigned short)(id / 32768);
    want.sem_nsems = 3;
    // The creation time is the only thing not known in advance.
    semid64_ds seen;
    memcpy(&seen, got, sizeof(seen));
    CHECK(seen.sem_ctime >= (unsigned)t0 && seen.sem_ctime <= (unsigned)sys(__NR_time, 0));
    want.sem_ctime = seen.sem_ctime;
    CHECK(memcmp(got, &want, sizeof(want)) == 0);
    CHECK(got[64] == 0xaa);

    CHECK(op1(id, 1, 0) == 0); // a wait-for-zero that passes stamps the time
    memset(got, 0xaa, sizeof(got));
    CHECK(semctl(id, 0, IPC_STAT, L(got)) == 0);
    semid_ds old_want = {};
    old_want.sem_perm.key = KEY_BASE + 1;
    old_want.sem_perm.mode = 0640;
    old_want.sem_perm.seq = (unsigned short)(id / 32768);
    old_want.sem_nsems = 3;
    old_want.sem_ctime = (int)want.sem_ctime;
    semid_ds old_seen;
    memcpy(&old_seen, got, sizeof(old_seen));
    CHECK(old_seen.sem_otime >= (int)t0);
    old_want.sem_otime = old_seen.sem_otime;
    CHECK(memcmp(got, &old_want, 42) == 0); // the last two bytes are padding
    CHECK(got[44] == 0xaa);

    // IPC_SET through the old layout takes the mode; the owner may.
    old_want.sem_perm.mode = 0600;
    CHECK(semctl(id, 0, IPC_SET, L(&old_want)) == 0);
    semid64_ds after = {};
    CHECK(semctl(id, 0, IPC_STAT | IPC_64, L(&after)) == 0);
    CHECK(after.sem_perm.mode == 0600);

    seminfo before = {};
    long top_before = semctl(0, 0, SEM_INFO, L(&before));
    CHECK(top_before >= 0);
    int two = (int)semget(IPC_PRIVATE, 5, 0600);
    CHECK(two >= 0);
    seminfo si;
    memset(&si, 0xaa, sizeof(si));
    long top = semctl(0, 0, IPC_INFO, L(&si));
    CHECK(top == (two % 32768 > top_before ? two % 32768 : top_before));
    seminfo lim = {32000, 128, 32000, 32000, 250, 32, 32, 20, 32767, 32767};
    CHECK(memcmp(&si, &lim, sizeof(si)) == 0);
    CHECK(semctl(0, 0, SEM_INFO | IPC_64, L(&si)) == top);
    CHECK(si.semusz == before.semusz + 1 && si.semaem == before.semaem + 5);
    CHECK(semctl(0, 0, IPC_INFO, 8) == -EFAULT);

    // Status by table index gives the full identifier.
    CHECK(semctl(two % 32768, 0, SEM_STAT | IPC_64, L(&after)) == two);
    CHECK(after.sem_nsems == 5);
    CHECK(semctl(id, 0, IPC_STAT, 8) == -EFAULT);
    int bad_cmds[] = {4, 10, 20, -1};
    for (int c : bad_cmds)
        CHECK(semctl(id, 0, c) == -EINVAL);
    CHECK(ipc(SEMCTL, id, 0, GETVAL, nullptr) == -EINVAL);
    CHECK(rmid(id) == 0 && rmid(two) == 0);
    CHECK(semctl(id, 0, IPC_STAT | IPC_64, L(&after)) == -EINVAL);
    return 0;
}

// Right-aligned decimal or octal in a field of `width`.
char *field(char *out, unsigned long v, int width, int base = 10)
{
    char tmp[24];
    utoa(v, tmp, base);
    int len = (int)strlen(tmp);
    while (width-- > len)
        *out++ = ' ';
    memcpy(out, tmp, (size_t)len);
    return out + len;
}

int sem_proc_file()
{
    int id = (int)semget(KEY_BASE + 2, 7, IPC_CREAT | 0640);
    CHECK(id >= 0);
    CHECK(op1(id, 6, 1) == 0);
    semid64_ds st = {};
    CHECK(semctl(id, 0, IPC_STAT | IPC_64, L(&st)) == 0);

    static char text[4096];
    CHECK(read_file("/proc/sysvipc/sem", text, sizeof(text)) > 0);
    const char *header = "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n";
    CHECK(starts_with(text, header));
    char line[160];
    char *p = line;
    p = field(p, KEY_BASE + 2, 10);
    *p++ = ' ';
    p = field(p, (unsigned long)id, 10);
    *p++ = ' ';
    *p++ = ' ';
    p = field(p, 0640, 4, 8);
    *p++ = ' ';
    p = field(p, 7, 10);
    for (int i = 0; i < 4; i++) {
        *p++ = ' ';
        p = field(p, 0, 5);
    }
    *p++ = ' ';
    p = field(p, st.sem_otime, 10);
    *p++ = ' ';
    p = field(p, st.sem_ctime, 10);
    *p++ = '\n';
    *p = 0;
    CHECK(streq(text + strlen(header), line));
    CHECK(rmid(id) == 0);
    CHECK(read_file("/proc/sysvipc/sem", text, sizeof(text)) > 0);
    CHECK(streq(text, header));
    return 0;
}

} // namespace

SYSV_CASE_TABLE(sysv_sem_cases, {"sem_wake_order", sem_wake_order}, {"sem_all_or_nothing", sem_all_or_nothing},
                {"sem_undo_at_exit", sem_undo_at_exit}, {"sem_rmid_discards_undo", sem_rmid_discards_undo},
                {"sem_undo_shared_by_threads", sem_undo_shared_by_threads},
                {"sem_unshare_applies_undo", sem_unshare_applies_undo}, {"sem_timedop", sem_timedop},
                {"sem_signal_eintr", sem_signal_eintr}, {"sem_counts_with_complex", sem_counts_with_complex},
                {"sem_rmid_wakes_sleepers", sem_rmid_wakes_sleepers},
                {"sem_parallel_updates", sem_parallel_updates}, {"sem_layouts", sem_layouts},
                {"sem_proc_file", sem_proc_file})
