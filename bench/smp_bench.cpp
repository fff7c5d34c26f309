// Cross-CPU call latency, run in the kernel by "ktest=bench_smp" on four
// CPUs under -icount shift=0 (the vCPUs then take turns, and the counter
// counts guest instructions on every one of them alike).
//
// The figure is a waited smp_call_function_single of an empty function to
// CPU 1: the queueing, the IPI, the target's interrupt path and drain, and
// the requester's spin until the lock bit drops.  Its floor is the same
// call to the caller's own CPU, which runs the function in place.  The
// budget (tools/bench-table.py) adds the local APIC timer's interrupt-path
// figure to a multiple of the floor, since the remote call takes one
// interrupt on the target.
//
// The target is kept busy by a thread of its own spinning with PAUSE, as
// the interrupt-path figure's CPU is busy in its loop: the IPI then meets
// a running CPU, not one asleep in the idle loop, and under -icount the
// vCPUs hand each other the turn at every PAUSE.
//
// Nothing here passes or fails on the numbers; with one CPU there is no
// figure (and the table says so).
#include <tovix/cpumask.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/smp.h>
#include <tovix/x86/processor.h>

#include "bench_profile.h"

namespace {

constexpr unsigned int ROUNDS = 2048;

void empty_fn(void *) { __asm__ __volatile__("" ::: "memory"); }

bool busy_stop, busy_running;

int busy_target(void *)
{
    __atomic_store_n(&busy_running, true, __ATOMIC_SEQ_CST);
    while (!__atomic_load_n(&busy_stop, __ATOMIC_SEQ_CST))
        cpu_relax();
    return 0;
}

unsigned long call_cost(int cpu, const char *key)
{
    for (unsigned int i = 0; i < 64; i++)
        smp_call_function_single(cpu, empty_fn, nullptr, 1);
    bool profiled = bench_profiling(key);
    if (profiled) {
        pr_info("bench-profile: %s %u operations\n", key, ROUNDS);
        bench_profile_begin();
    }
    u64 start = rdtsc();
    for (unsigned int i = 0; i < ROUNDS; i++)
        smp_call_function_single(cpu, empty_fn, nullptr, 1);
    u64 ticks = rdtsc() - start;
    if (profiled)
        bench_profile_end();
    return (unsigned long)ticks / ROUNDS;
}

void ipi_round_trip(ktest *t)
{
    (void)t;
    if (!cpu_online(1))
        return;
    // From CPU 0 to CPU 1: the caller must not be CPU 1 itself.
    preempt_disable();
    int self = raw_smp_processor_id();
    preempt_enable();
    int target = self == 1 ? 0 : 1;
    busy_stop = busy_running = false;
    struct task_struct *busy = kthread_create(busy_target, nullptr, "bench_busy/%d", target);
    if (IS_ERR(busy))
        return;
    kthread_bind(busy, (unsigned)target);
    wake_up_process(busy);
    while (!__atomic_load_n(&busy_running, __ATOMIC_SEQ_CST))
        cpu_relax();
    unsigned long floor = call_cost(self, "ipi_floor");
    unsigned long ticks = call_cost(target, "ipi_round_trip");
    __atomic_store_n(&busy_stop, true, __ATOMIC_SEQ_CST);
    unsigned long hundredths = floor ? ticks * 100 / floor : 0;
    pr_info("bench: %-32s %6lu per op, floor %lu, ratio %lu.%02lu\n", "IPI round trip (call, wait)", ticks, floor,
            hundredths / 100, hundredths % 100);
    pr_info("bench-data: %s %lu %lu\n", "ipi_round_trip", ticks, floor);
}

} // namespace

KTEST_SUITE(bench_smp, KTEST_CASE(ipi_round_trip));
