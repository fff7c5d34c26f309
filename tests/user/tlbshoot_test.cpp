// TLB shoot-down seen from user space: four threads, each pinned to a CPU
// of its own, spin on reads of one page while the main thread changes the
// mapping under them.  Each change must reach every CPU before the system
// call returns:
//   - mprotect to read-only: the next write of every thread faults;
//   - a different file page mapped over the address (MAP_FIXED): no thread
//     reads the old page's contents again;
//   - munmap: the next read of every thread faults.
// The threads keep the old translations hot right up to each change, so a
// CPU left out of a flush keeps using its stale entry.
//
// The rounds default to 2000 (a minute's work or less under emulation;
// a host busy enough to stretch that past a time budget ends the run after
// the first 200); "t_tlbshoot <rounds>" (or "tlbshoot_rounds=N" in the
// environment) sets another count, 10000 for the long run.
#include "cpu_pin.h"
#include "runtime/ulib.h"

#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/signal.h>
#include <uapi/tovix/ucontext.h>

namespace {

constexpr int kThreads = 4;
constexpr long kPage = 4096;
constexpr u32 kOld = 0xa0000000u, kNew = 0xb0000000u;

enum phase : int {
    kSpinWritable = 1, // page A, read-write: write once, then read
    kReadOnly,         // page A, read-only: one write must fault, then read
    kRemapped,         // page B over it: every read sees B
    kUnmapped,         // nothing: one read must fault
    kDone,
};

// Where the write and read probes resume after a fault; the handler sets
// the interrupted instruction pointer to them.
extern "C" char tlb_probe_resume[], tlb_read_resume[];

struct shared_state {
    volatile u32 *addr;
    int phase;
    int round;
    int acks[kThreads];
    int cpu_of[kThreads];
    int failures;
    int fail_round;
    int fail_what;
    int fail_thread;
    int main_cpu; // the threads on it share it with the main thread: they yield
} st;

// A wait on a CPU shared with another spinner yields it, else pauses.
inline void relax(bool shared)
{
    if (shared)
        sys_yield();
    else
        __builtin_ia32_pause();
}

unsigned char stacks[kThreads][16384] __attribute__((aligned(16)));

// Writes v to p; true if the write faulted.
__attribute__((noinline)) bool write_faults(volatile u32 *p, u32 v)
{
    int faulted;
    __asm__ __volatile__("movl %2, (%1)\n\t"
                         "xorl %0, %0\n\t"
                         "jmp 2f\n"
                         ".globl tlb_probe_resume\n"
                         "tlb_probe_resume:\n\t"
                         "movl $1, %0\n"
                         "2:"
                         : "=&a"(faulted)
                         : "r"(p), "r"(v)
                         : "memory");
    return faulted;
}

// Reads *p into *out; true if the read faulted.
__attribute__((noinline)) bool read_faults(volatile u32 *p, u32 *out)
{
    int faulted;
    u32 v = 0;
    __asm__ __volatile__("movl (%2), %1\n\t"
                         "xorl %0, %0\n\t"
                         "jmp 3f\n"
                         ".globl tlb_read_resume\n"
                         "tlb_read_resume:\n\t"
                         "movl $1, %0\n"
                         "3:"
                         : "=&a"(faulted), "+r"(v)
                         : "r"(p)
                         : "memory");
    *out = v;
    return faulted;
}

bool in_page(const void *a)
{
    return (unsigned long)a - (unsigned long)st.addr < (unsigned long)kPage;
}

void on_segv(int, siginfo_t *si, void *ctx)
{
    auto *uc = static_cast<ucontext *>(ctx);
    unsigned long ip = uc->uc_mcontext.ip;
    // A probe's fault resumes after the probe; anything else is a real
    // crash and ends the program.
    if (in_page(si->si_addr) && ip >= (unsigned long)write_faults && ip < (unsigned long)tlb_probe_resume)
        uc->uc_mcontext.ip = (unsigned long)tlb_probe_resume;
    else if (in_page(si->si_addr) && ip >= (unsigned long)read_faults && ip < (unsigned long)tlb_read_resume)
        uc->uc_mcontext.ip = (unsigned long)tlb_read_resume;
    else
        sys(__NR_exit_group, 99);
}

int load(int *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

void fail(int thread, int what)
{
    if (__atomic_fetch_add(&st.failures, 1, __ATOMIC_SEQ_CST) == 0) {
        st.fail_round = load(&st.round);
        st.fail_what = what;
        st.fail_thread = thread;
    }
}

void ack(int self, int ph) { __atomic_store_n(&st.acks[self], ph, __ATOMIC_RELEASE); }

// Spins reading the page while the phase stays ph.  The main thread's
// next change may land in the middle: a read may then see what comes next
// (next_tag, or a fault when next_tag is 0), never anything older.
void spin_reads(int self, int ph, u32 tag, u32 next_tag)
{
    bool shared = st.cpu_of[self] == st.main_cpu;
    while (load(&st.phase) == ph) {
        u32 v;
        if (read_faults(st.addr, &v)) {
            if (next_tag)
                fail(self, ph * 10 + 1);
        } else if (v != tag && v != next_tag) {
            fail(self, ph * 10 + 2);
        }
        relax(shared);
    }
}

int thread_main(void *arg)
{
    int self = (int)(long)arg;
    if (!pin_to(st.cpu_of[self]))
        fail(self, 2);

    bool shared = st.cpu_of[self] == st.main_cpu;
    int seen = 0;
    for (;;) {
        int ph;
        while ((ph = load(&st.phase)) == seen)
            relax(shared);
        seen = ph;
        u32 v;
        switch (ph) {
        case kSpinWritable:
            if (write_faults(st.addr + 1 + self, 1))
                fail(self, 11);
            ack(self, ph);
            spin_reads(self, ph, kOld, kOld);
            break;
        case kReadOnly:
            // The first write after mprotect returned.
            if (!write_faults(st.addr + 1 + self, 2))
                fail(self, 20);
            ack(self, ph);
            spin_reads(self, ph, kOld, kNew);
            break;
        case kRemapped:
            ack(self, ph);
            spin_reads(self, ph, kNew, 0);
            break;
        case kUnmapped:
            if (!read_faults(st.addr, &v))
                fail(self, 40);
            ack(self, ph);
            break;
        case kDone:
            return 0;
        }
    }
}

void wait_acks(int ph)
{
    for (int i = 0; i < kThreads; i++)
        while (load(&st.acks[i]) != ph)
            relax(st.cpu_of[i] == st.main_cpu || st.cpu_of[(i + 1) % kThreads] == st.main_cpu);
}

void set_phase(int ph) { __atomic_store_n(&st.phase, ph, __ATOMIC_RELEASE); }

long monotonic_s()
{
    timespec ts = {};
    sys(__NR_clock_gettime, 1, L(&ts));
    return ts.tv_sec;
}

int shoot_down(long rounds)
{
    int cpus[32];
    int ncpus = online_cpus(cpus);
    CHECK(ncpus >= 1);
    print_num("t_tlbshoot: CPUs", ncpus);
    for (int i = 0; i < kThreads; i++)
        st.cpu_of[i] = cpus[i % ncpus];
    // The main thread on the first CPU, which one thread shares with it.
    st.main_cpu = cpus[0];
    pin_to(st.main_cpu);
    // Longer than the runner's per-case limit: the rounds take their time
    // under emulation.
    sys_alarm(280);

    // Two file pages: the old contents and the new.
    long fd = sys_open("/tmp/tlbshoot", O_RDWR | O_CREAT, 0600);
    CHECK(fd >= 0);
    static u32 page[kPage / 4];
    for (int i = 0; i < kPage / 4; i++)
        page[i] = kOld;
    CHECK(sys_write((int)fd, page, kPage) == kPage);
    for (int i = 0; i < kPage / 4; i++)
        page[i] = kNew;
    CHECK(sys_write((int)fd, page, kPage) == kPage);

    CHECK(set_handler(SIGSEGV, (void *)on_segv, SA_SIGINFO | SA_NODEFER) == 0);
    void *base = sys_mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    CHECK((long)base > 0 || (long)base < -4095);
    st.addr = (volatile u32 *)base;

    for (int i = 0; i < kThreads; i++)
        CHECK(spawn_thread(thread_main, (void *)(long)i, stacks[i], sizeof(stacks[i]), 0) > 0);

    // Every round needs each CPU's thread to run: a host that keeps the
    // emulator's CPUs waiting stretches a round a hundredfold.  Past a time
    // budget the run ends early, once enough rounds have shown every change
    // reaching every CPU: further rounds repeat the same checks, and the
    // budget is what a small CI machine can spend on them.
    const long budget_s = 45, enough = 200;
    const long start_s = monotonic_s();
    for (long r = 0; r < rounds && load(&st.failures) == 0; r++) {
        if (r >= enough && monotonic_s() - start_s > budget_s) {
            print_num("t_tlbshoot: time budget spent, rounds", r);
            break;
        }
        __atomic_store_n(&st.round, (int)r, __ATOMIC_RELEASE);
        if (r % 1000 == 0)
            print_num("t_tlbshoot: round", r);
        if (r > 0) {
            void *m = sys_mmap(base, kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, (int)fd, 0);
            CHECK(m == base);
        }
        set_phase(kSpinWritable);
        wait_acks(kSpinWritable);
        CHECK(sys(__NR_mprotect, L(base), kPage, PROT_READ) == 0);
        set_phase(kReadOnly);
        wait_acks(kReadOnly);
        void *m = sys_mmap(base, kPage, PROT_READ, MAP_SHARED | MAP_FIXED, (int)fd, 1);
        CHECK(m == base);
        set_phase(kRemapped);
        wait_acks(kRemapped);
        CHECK(sys_munmap(base, kPage) == 0);
        set_phase(kUnmapped);
        wait_acks(kUnmapped);
    }
    set_phase(kDone);
    sleep_ms(10);
    if (st.failures) {
        print_num("t_tlbshoot: failures", st.failures);
        print_num("t_tlbshoot: first in round", st.fail_round);
        print_num("t_tlbshoot: what", st.fail_what);
        print_num("t_tlbshoot: thread", st.fail_thread);
    }
    CHECK(st.failures == 0);
    sys_close((int)fd);
    sys_unlink("/tmp/tlbshoot");
    return 0;
}

long g_rounds = 2000;

int test_shoot_down() { return shoot_down(g_rounds); }

} // namespace

int main(int argc, char **argv, char **)
{
    // "tlbshoot_rounds=N" on the kernel's command line sets the count too.
    const char *env = getenv("tlbshoot_rounds");
    if (env && argc == 1) {
        static char arg1[16];
        static char *args[3] = {argv[0], arg1, nullptr};
        int i = 0;
        for (; env[i] && i < 15; i++)
            arg1[i] = env[i];
        arg1[i] = '\0';
        argv = args;
        argc = 2;
    }
    if (argc > 1 && argv[1][0] >= '0' && argv[1][0] <= '9') {
        g_rounds = 0;
        for (const char *p = argv[1]; *p >= '0' && *p <= '9'; p++)
            g_rounds = g_rounds * 10 + (*p - '0');
        argc = 1;
    }
    static const user_case cases[] = {{"shoot_down", test_shoot_down}};
    run_cases(argv[0], cases, 1, argc, argv);
}
