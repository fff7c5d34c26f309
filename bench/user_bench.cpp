// User-space micro-benchmarks, run as /init of the bench archive by
// `make bench` under -icount shift=0, where the time-stamp counter counts
// guest instructions, so the figures repeat from run to run.
//
// Each figure is counter ticks per operation beside its floor, measured in
// the same run: the empty loop for the memory operations, an int $0x80
// beyond the table (entry and exit with no handler) for the system calls
// and the signal round trip.  Nothing here judges the numbers: the
// figures are printed (seen once the console has a driver), and /init
// exits 0 unless an operation itself failed.
#include "runtime/ulib.h"

namespace {

constexpr unsigned int ROUNDS = 2048;

u64 rdtsc()
{
    unsigned int lo, hi;
    __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
    return (u64)hi << 32 | lo;
}

// Ticks per call of op, averaged over ROUNDS after a warm-up.
template <typename Op> unsigned long per_op(Op op, unsigned int rounds = ROUNDS)
{
    for (unsigned int i = 0; i < 16; i++)
        op();
    u64 start = rdtsc();
    for (unsigned int i = 0; i < rounds; i++)
        op();
    return (unsigned long)(rdtsc() - start) / rounds;
}

void report(const char *what, unsigned long ticks, unsigned long floor)
{
    char buf[24];
    unsigned long hundredths = floor ? ticks * 100 / floor : 0;
    print("bench: ");
    print(what);
    print(" ");
    print(utoa(ticks, buf));
    print(" per op, floor ");
    print(utoa(floor, buf));
    print(", ratio ");
    print(utoa(hundredths / 100, buf));
    print(".");
    if (hundredths % 100 < 10)
        print("0");
    print(utoa(hundredths % 100, buf));
    print("\n");
}

long raw_int80(long nr)
{
    long r;
    __asm__ __volatile__("int $0x80" : "=a"(r) : "0"(nr) : "memory");
    return r;
}

unsigned long empty_floor()
{
    return per_op([] { __asm__ __volatile__("" ::: "memory"); });
}
unsigned long syscall_floor()
{
    return per_op([] { raw_int80(1000); });
}

volatile unsigned int signals_seen;
void on_signal(int, siginfo_t *, void *) { signals_seen = signals_seen + 1; }

} // namespace

int main(int, char **, char **)
{
    bool failed = false;

    report("getpid (int 0x80)", per_op([] { raw_int80(__NR_getpid); }), syscall_floor());

    failed |= set_handler(SIGUSR1, (void *)on_signal, SA_SIGINFO) != 0;
    long pid = sys_getpid();
    signals_seen = 0;
    unsigned long sig = per_op([pid] { sys_kill((int)pid, SIGUSR1); });
    failed |= signals_seen != ROUNDS + 16;
    report("signal round trip (kill, handler, rt_sigreturn)", sig, syscall_floor());

    // First touch of fresh anonymous pages: one fault each.
    constexpr unsigned int PAGES = 512;
    char *area = (char *)sys_mmap(nullptr, PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if ((long)area < 0 && (long)area > -4096) {
        failed = true;
    } else {
        unsigned int page = 0;
        unsigned long fault = per_op([&] { area[(page++ % PAGES) * 4096] = 1; }, PAGES - 16);
        report("anonymous page fault (first touch)", fault, empty_floor());
        failed |= sys_munmap(area, PAGES * 4096) != 0;
    }

    bool map_failed = false;
    unsigned long pair = per_op([&] {
        void *p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
        map_failed |= (long)p < 0 && (long)p > -4096;
        map_failed |= sys_munmap(p, 4096) != 0;
    });
    failed |= map_failed;
    report("mmap+munmap of one page", pair, empty_floor());
    return failed ? 1 : 0;
}
