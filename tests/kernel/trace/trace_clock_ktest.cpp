// The trace clocks: the global clock strictly increasing across four CPUs
// under contention and left alone by an NMI, the jiffies clock's origin and
// rate, the counter's strict global order.
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/preempt.h>
#include <tovix/sched_clock.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/sort.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/trace_clock.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/processor.h>

#include "../lib/cpu_crew.h"

namespace {

using lib_ktest::cpu_crew;
using lib_ktest::wait_for;

constexpr unsigned PER_CPU = 4000;

// Each CPU's values in the order it got them: each run must increase
// strictly, and no value may be handed out twice across CPUs.
u64 *values[NR_CPUS];

int global_clock_body(cpu_crew::member *m)
{
    u64 *v = values[m->index];
    for (unsigned i = 0; i < PER_CPU; i++)
        v[i] = trace_clock_global();
    return 0;
}

int cmp_u64(const void *a, const void *b)
{
    u64 x = *(const u64 *)a, y = *(const u64 *)b;
    return x < y ? -1 : x > y;
}

void global_clock_strictly_increasing_across_cpus(ktest *t)
{
    int n = (int)num_online_cpus();
    u64 *all = static_cast<u64 *>(kmalloc(sizeof(u64) * PER_CPU * n, GFP_KERNEL_CTX));
    KT_EXPECT(t, all != nullptr);
    if (!all)
        return;
    for (int i = 0; i < n; i++)
        values[i] = all + i * PER_CPU;
    cpu_crew crew(global_clock_body);
    KT_EXPECT_EQ(t, crew.start(), n);
    KT_EXPECT_EQ(t, crew.finish(), 0);
    for (int i = 0; i < n; i++) {
        for (unsigned j = 1; j < PER_CPU; j++) {
            if (values[i][j] <= values[i][j - 1]) {
                ktest_fail(t, __FILE__, __LINE__, "cpu %d: %llu after %llu", i, values[i][j], values[i][j - 1]);
                break;
            }
        }
    }
    // Handed out under one lock: no value twice, on any two CPUs.
    sort(all, PER_CPU * n, sizeof(u64), cmp_u64, nullptr);
    unsigned dup = 0;
    for (unsigned j = 1; j < PER_CPU * (unsigned)n; j++) {
        if (all[j] == all[j - 1] && !dup++)
            ktest_fail(t, __FILE__, __LINE__, "%llu handed out twice", all[j]);
    }
    KT_EXPECT_EQ(t, dup, 0);
    // And the next call anywhere comes after all of them.
    KT_EXPECT(t, trace_clock_global() > all[PER_CPU * n - 1]);
    kfree(all);
}

unsigned nmi_pending;
u64 nmi_value;
int clock_nmi(unsigned int, pt_regs *)
{
    if (!__atomic_load_n(&nmi_pending, __ATOMIC_SEQ_CST))
        return NMI_DONE;
    nmi_value = trace_clock_global();
    __atomic_store_n(&nmi_pending, 0, __ATOMIC_SEQ_CST);
    return NMI_HANDLED;
}

// In an NMI the global clock takes no lock and hands out the raw per-CPU
// value; the order outside goes on from where it was.  The raw value is
// this CPU's own clock, which can lag the order another CPU moved on: it
// is compared with this CPU's clock, and the case stays on one CPU.
void global_clock_in_nmi(ktest *t)
{
    if (apic == &apic_noop)
        return; // no self NMI without a local APIC
    KT_EXPECT_EQ(t, register_nmi_handler(NMI_LOCAL, clock_nmi, 0, "kt_trace_clock"), 0);
    preempt_disable();
    const int cpu = raw_smp_processor_id(); // preemption is off
    u64 raw_before = sched_clock_cpu(cpu);
    u64 before = trace_clock_global();
    __atomic_store_n(&nmi_pending, 1, __ATOMIC_SEQ_CST);
    apic->send_IPI_self(NMI_VECTOR);
    // A self NMI arrives at once; the bound only means "never came".
    for (unsigned long spins = 0; __atomic_load_n(&nmi_pending, __ATOMIC_SEQ_CST) && spins < 1000000000ul; spins++)
        cpu_relax();
    bool arrived = !__atomic_load_n(&nmi_pending, __ATOMIC_SEQ_CST);
    u64 after = trace_clock_global();
    preempt_enable();
    unregister_nmi_handler(NMI_LOCAL, "kt_trace_clock");
    KT_EXPECT(t, arrived);
    KT_EXPECT(t, nmi_value >= raw_before);
    KT_EXPECT(t, after > before);
    KT_EXPECT(t, after >= nmi_value);
}

// Ticks of 1/100 s since boot: what jiffies_64 counted from its start,
// converted; two clock ticks per five timer ticks at 250 Hz.
void jiffies_clock(ktest *t)
{
    KT_EXPECT_EQ(t, TRACE_CLOCK_JIFFIES_START, (u64)INITIAL_JIFFIES);
    u64 j = jiffies_64;
    u64 c = trace_clock_jiffies();
    u64 j2 = jiffies_64;
    KT_EXPECT(t, c >= jiffies_64_to_clock_t(j - TRACE_CLOCK_JIFFIES_START));
    KT_EXPECT(t, c <= jiffies_64_to_clock_t(j2 - TRACE_CLOCK_JIFFIES_START));
    struct row {
        u64 ticks, clock;
    } rows[] = {{0, 0}, {5, 2}, {10, 4}, {250, 100}, {251, 100}, {2500, 1000}};
    for (const row &r : rows)
        KT_EXPECT_EQ(t, jiffies_64_to_clock_t(r.ticks), r.clock);
    KT_EXPECT(t, wait_for([&] { return trace_clock_jiffies() > c; }));
}

u64 *counter_values[NR_CPUS];
int counter_body(cpu_crew::member *m)
{
    for (unsigned i = 0; i < PER_CPU; i++)
        counter_values[m->index][i] = trace_clock_counter();
    return 0;
}

// 1, 2, 3 ... across all CPUs, no value twice, none missing.
void counter_clock(ktest *t)
{
    u64 first = trace_clock_counter();
    int n = (int)num_online_cpus();
    u64 *all = static_cast<u64 *>(kmalloc(sizeof(u64) * PER_CPU * n, GFP_KERNEL_CTX));
    KT_EXPECT(t, all != nullptr);
    if (!all)
        return;
    for (int i = 0; i < n; i++)
        counter_values[i] = all + i * PER_CPU;
    cpu_crew crew(counter_body);
    crew.start();
    KT_EXPECT_EQ(t, crew.finish(), 0);
    sort(all, PER_CPU * n, sizeof(u64), cmp_u64, nullptr);
    unsigned wrong = 0;
    for (unsigned j = 0; j < PER_CPU * (unsigned)n; j++)
        wrong += all[j] != first + 1 + j;
    KT_EXPECT_EQ(t, wrong, 0);
    KT_EXPECT_EQ(t, trace_clock_counter(), first + 1 + PER_CPU * n);
    kfree(all);
}

void local_clocks_move_on(ktest *t)
{
    u64 a = trace_clock_local(), b = trace_clock();
    KT_EXPECT(t, wait_for([&] { return trace_clock_local() > a && trace_clock() > b; }));
}

} // namespace

KTEST_SUITE(trace_clock, KTEST_CASE(global_clock_strictly_increasing_across_cpus), KTEST_CASE(global_clock_in_nmi),
            KTEST_CASE(jiffies_clock), KTEST_CASE(counter_clock), KTEST_CASE(local_clocks_move_on));
