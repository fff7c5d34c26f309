// Memory micro-benchmarks, run in the kernel by "ktest=bench" (`make bench`
// boots the test image under -icount shift=0, where the time-stamp counter
// counts guest instructions, so the figures repeat from run to run).
//
// Each figure is guest instructions per operation, beside the floor
// measured in the same run: a loop calling an empty function.  Nothing
// here passes or fails on the numbers; a case fails only when the
// operation itself does.
#include "kernel_bench.h"

#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/processor.h>

namespace {

using bench::per_op;
using bench::report;
using bench::ROUNDS;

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
