// Memory micro-benchmarks, run in the kernel by "ktest=bench" (`make bench`
// boots the test image under -icount shift=0, where the time-stamp counter
// counts guest instructions, so the figures repeat from run to run).
//
// Each figure is guest instructions per operation, beside the floor
// measured in the same run: a loop calling an empty function.  Nothing
// here passes or fails on the numbers; a case fails only when the
// operation itself does.
#include "bench_profile.h"

#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/processor.h>

namespace {

constexpr unsigned int ROUNDS = 4096;

// The benchmark named by "bench_profile=", empty when none.
char profile_key[32];

int bench_profile_setup(char *str)
{
    strlcpy(profile_key, str, sizeof(profile_key));
    // Not claimed: /init of the user-space benchmarks reads it as well.
    return 0;
}
__setup("bench_profile=", bench_profile_setup);

noinline void empty_op() { __asm__ __volatile__("" ::: "memory"); }

// Counter ticks per call of op, averaged over ROUNDS after a warm-up; the
// timed loop is marked for the profiler when key is the one it asked for.
template <typename Op> unsigned long per_op(Op op, const char *key = nullptr)
{
    for (unsigned int i = 0; i < 64; i++)
        op();
    bool profiled = key && bench_profiling(key);
    if (profiled) {
        pr_info("bench-profile: %s %u operations\n", key, ROUNDS);
        bench_profile_begin();
    }
    u64 start = rdtsc();
    for (unsigned int i = 0; i < ROUNDS; i++)
        op();
    u64 ticks = rdtsc() - start;
    if (profiled)
        bench_profile_end();
    // Well below 2^32 for these operations: no 64-bit division needed.
    return (unsigned long)ticks / ROUNDS;
}

// The line for people, then the one tools/bench-table.py reads.
void report(const char *what, const char *key, unsigned long ticks, unsigned long floor)
{
    unsigned long hundredths = floor ? ticks * 100 / floor : 0;
    pr_info("bench: %-32s %6lu per op, floor %lu, ratio %lu.%02lu\n", what, ticks, floor, hundredths / 100,
            hundredths % 100);
    pr_info("bench-data: %s %lu %lu\n", key, ticks, floor);
}

unsigned long floor_ticks() { return per_op(empty_op); }

// An order-0 page taken from and given back to this CPU's list: after the
// warm-up the list holds the page, so neither side reaches the buddy lists.
void page_alloc_free(ktest *t)
{
    bool failed = false;
    unsigned long ticks = per_op([&] {
        struct page *page = alloc_page(GFP_KERNEL_CTX);
        if (!page) {
            failed = true;
            return;
        }
        __free_page(page);
    }, "page_alloc");
    KT_EXPECT(t, !failed);
    report("order-0 page alloc+free", "page_alloc", ticks, floor_ticks());
}

// A 64-byte object through this CPU's stack of the kmalloc-64 class.
void kmalloc64_kfree(ktest *t)
{
    bool failed = false;
    unsigned long ticks = per_op([&] {
        void *p = kmalloc(64, GFP_KERNEL_CTX);
        if (!p) {
            failed = true;
            return;
        }
        kfree(p);
    }, "kmalloc64");
    KT_EXPECT(t, !failed);
    report("kmalloc(64)+kfree", "kmalloc64", ticks, floor_ticks());
}

} // namespace

// Out of line and told apart by their bodies, so that each has an address
// of its own for the profiler's stops.
extern "C" noinline void bench_profile_begin(void) { __asm__ __volatile__("nop" ::: "memory"); }
extern "C" noinline void bench_profile_end(void) { __asm__ __volatile__("nop; nop" ::: "memory"); }

bool bench_profiling(const char *key) { return profile_key[0] && !strcmp(profile_key, key); }

KTEST_SUITE(bench, KTEST_CASE(page_alloc_free), KTEST_CASE(kmalloc64_kfree));
