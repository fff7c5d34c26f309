// mremap seen from other CPUs.  A large shared tmpfs mapping moves while a
// thread on a second CPU keeps storing into its first page through the old
// address, and a thread on a third CPU punches that page out of the file
// part-way through the move.  The punch finds the page at its new address
// and shoots down only that translation; the writer's CPU must not still
// hold the old one then, or its stores go on into a page that has just
// been freed.  So a store the writer completes after the punch returned
// must be in the file when everything is over.
//
// The mapping spans 512 MiB with one page in each page table's reach, so
// that the move walks some two thousand steps and the punch lands inside
// it: each round starts the punch at another fraction of the move's
// duration in the round before.  A punch that lands before the move or
// after it checks nothing more than that the file keeps the writer's last
// store; one that lands during it is the race.
#include "cpu_pin.h"
#include "runtime/ulib.h"

#include <uapi/tovix/falloc.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/signal.h>

namespace {

constexpr unsigned long kPage = 4096;
constexpr unsigned long kTableSpan = 2ul << 20; // what one page table maps
constexpr unsigned long kLen = 512ul << 20;
constexpr unsigned long kOld = 0x20000000ul, kNew = 0x50000000ul;
constexpr int kRounds = 40;
// A busy host slows every round; past this the run ends with the rounds
// it has done, once it has done a few.
constexpr long kBudgetS = 150;
constexpr int kEnoughRounds = 10;

struct race_state {
    int round;        // the round the helper threads belong to
    int writing;      // the round whose writer has stored at least once
    int moving;       // the round whose mremap is under way
    int punched;      // the round whose punch has returned
    int writer_done;  // the round whose writer faulted at the old address
    int punch_delay_us;
    long punch_result;
    u32 seq;          // the writer's last value
    u32 last_after;   // the last value it stored after the punch returned
    u32 stores_after; // how many such stores completed
    long writer_tid;
    int writer_cpu, puncher_cpu;
    int fd;
    int misplaced;    // a helper not on its CPU
} st;

int load(const int *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store(int *p, int v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

void wait_for(const int *p, int v)
{
    while (load(p) != v)
        __builtin_ia32_pause();
}

// Microseconds since the program's first call: small enough for a long.
long now_us()
{
    static long base_s = -1;
    timespec ts = {};
    sys(__NR_clock_gettime, 1, L(&ts));
    if (base_s < 0)
        base_s = ts.tv_sec;
    return (ts.tv_sec - base_s) * 1000000 + ts.tv_nsec / 1000;
}

// The writer's fault at the old address once the move is over ends the
// writer; any other fault is a crash.
void on_segv(int, siginfo_t *si, void *)
{
    unsigned long a = (unsigned long)si->si_addr;
    if (sys_gettid() != __atomic_load_n(&st.writer_tid, __ATOMIC_ACQUIRE) || a - kOld >= kPage)
        sys(__NR_exit_group, 99);
    store(&st.writer_done, st.round);
    thread_exit(0);
}

int writer(void *arg)
{
    int r = (int)(long)arg;
    if (!pin_to(st.writer_cpu))
        __atomic_fetch_add(&st.misplaced, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&st.writer_tid, sys_gettid(), __ATOMIC_RELEASE);
    volatile u32 *p = (volatile u32 *)kOld;
    for (bool announced = false;; announced = true) {
        bool after = load(&st.punched) == r;
        u32 v = ++st.seq;
        *p = v;
        if (after) {
            __atomic_store_n(&st.last_after, v, __ATOMIC_RELEASE);
            __atomic_store_n(&st.stores_after, st.stores_after + 1, __ATOMIC_RELEASE);
        }
        if (!announced)
            store(&st.writing, r);
    }
}

int puncher(void *arg)
{
    int r = (int)(long)arg;
    if (!pin_to(st.puncher_cpu))
        __atomic_fetch_add(&st.misplaced, 1, __ATOMIC_SEQ_CST);
    wait_for(&st.moving, r);
    for (long t0 = now_us(); now_us() - t0 < st.punch_delay_us;)
        __builtin_ia32_pause();
    st.punch_result = sys(__NR_fallocate, st.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 0, (long)kPage, 0);
    store(&st.punched, r);
    return 0;
}

unsigned char writer_stack[16384] __attribute__((aligned(16)));
unsigned char puncher_stack[16384] __attribute__((aligned(16)));

// Starts fn(round) on stack; *tid clears when the thread has gone.
bool start(int (*fn)(void *), int r, unsigned char *stack, size_t size, volatile u32 *tid)
{
    *tid = 1;
    return spawn_thread(fn, (void *)(long)r, stack, size, CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID, tid) > 0;
}

void wait_gone(volatile u32 *tid)
{
    while (__atomic_load_n(tid, __ATOMIC_ACQUIRE))
        sys_yield();
}

int test_move_under_writer_and_punch()
{
    int cpus[32];
    int ncpus = online_cpus(cpus);
    // The race needs the mover, the writer and the puncher each on a CPU.
    CHECK(ncpus >= 3);
    CHECK(pin_to(cpus[0]));
    st.writer_cpu = cpus[1];
    st.puncher_cpu = cpus[2];
    sys_alarm(280);

    long fd = sys_open("/tmp/mremap_race", O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0);
    st.fd = (int)fd;
    CHECK(sys(__NR_ftruncate, fd, (long)kLen) == 0);
    CHECK(set_handler(SIGSEGV, (void *)on_segv, SA_SIGINFO) == 0);

    long move_us = 0;
    int raced = 0;
    const long start_us = now_us();
    for (int r = 1; r <= kRounds; r++) {
        if (r > kEnoughRounds && now_us() - start_us > kBudgetS * 1000000) {
            print_num("t_mremap: time budget spent, rounds ", r - 1);
            break;
        }
        void *m = sys_mmap((void *)kOld, kLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, (int)fd, 0);
        CHECK(m == (void *)kOld);
        for (unsigned long off = 0; off < kLen; off += kTableSpan)
            *(volatile u32 *)(kOld + off) = 0;

        st.last_after = 0;
        st.stores_after = 0;
        st.writer_tid = 0;
        st.punch_delay_us = (int)(move_us * ((r * 7) % 10) / 10);
        store(&st.round, r);
        static volatile u32 writer_tid, puncher_tid;
        CHECK(start(writer, r, writer_stack, sizeof(writer_stack), &writer_tid));
        CHECK(start(puncher, r, puncher_stack, sizeof(puncher_stack), &puncher_tid));
        // The writer's CPU holds the old translation from here on.
        wait_for(&st.writing, r);

        store(&st.moving, r);
        long t0 = now_us();
        long moved = sys(__NR_mremap, (long)kOld, (long)kLen, (long)kLen, MREMAP_MAYMOVE | MREMAP_FIXED, (long)kNew);
        move_us = now_us() - t0;
        CHECK(moved == (long)kNew);
        wait_for(&st.writer_done, r);
        wait_for(&st.punched, r);
        wait_gone(&writer_tid);
        wait_gone(&puncher_tid);
        CHECK(st.misplaced == 0);
        CHECK(st.punch_result == 0);

        u32 in_file = ~0u;
        CHECK(sys(__NR_pread64, fd, L(&in_file), 4, 0, 0) == 4);
        if (st.stores_after)
            raced++;
        if (st.stores_after && in_file != st.last_after) {
            print_num("t_mremap: round ", r);
            print_num("t_mremap: stores after the punch ", st.stores_after);
            print_num("t_mremap: the last of them ", st.last_after);
            print_num("t_mremap: what the file holds ", in_file);
        }
        CHECK(!st.stores_after || in_file == st.last_after);
        CHECK(sys_munmap((void *)kNew, kLen) == 0);
    }
    print_num("t_mremap: rounds with stores after the punch ", raced);
    print_num("t_mremap: last move took us ", move_us);
    sys_close((int)fd);
    sys_unlink("/tmp/mremap_race");
    return 0;
}

} // namespace

CASES({"move_under_writer_and_punch", test_move_under_writer_and_punch});
