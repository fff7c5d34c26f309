// Breakpoint events from inside the kernel: a wide breakpoint on a kernel
// word hits on every CPU and holds a register on each, so a task gets only
// three more; a refused modification leaves the old watch in force and an
// accepted one moves it; the per-CPU images put the registers back after
// something clobbered them.
#include <tovix/atomic.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/hw_breakpoint.h>
#include <tovix/ktest.h>
#include <tovix/perf_event.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/string.h>

namespace {

// Watched words, each alone in its cache line.
alignas(64) volatile unsigned long watched_a;
alignas(64) volatile unsigned long watched_b;
// Hits seen by the handler, per CPU and in all; the trap handler writes
// them between a watched store and the next read, unseen by the compiler.
// The total is counted by every CPU at once: an atomic, or increments go.
volatile int hits_on[NR_CPUS];
atomic_t hits;

void count_hit(struct perf_event *, struct perf_sample_data *, struct pt_regs *)
{
    int cpu = raw_smp_processor_id();
    hits_on[cpu] = hits_on[cpu] + 1;
    atomic_inc(&hits);
}

struct perf_event_attr kernel_watch(const volatile void *addr, unsigned long len)
{
    struct perf_event_attr a;
    memset(&a, 0, sizeof(a));
    a.type = PERF_TYPE_BREAKPOINT;
    a.size = sizeof(a);
    a.bp_type = HW_BREAKPOINT_W;
    a.bp_addr = (unsigned long)addr;
    a.bp_len = len;
    a.sample_period = 1;
    a.pinned = 1;
    return a;
}

void write_a(void *)
{
    watched_a = watched_a + 1;
}

void reset_hits()
{
    for (int i = 0; i < NR_CPUS; i++)
        hits_on[i] = 0;
    atomic_set(&hits, 0);
}

void wide_breakpoint_hits_on_every_cpu(ktest *t)
{
    struct perf_event_attr a = kernel_watch(&watched_a, HW_BREAKPOINT_LEN_4);
    reset_hits();
    struct perf_event **wide = register_wide_hw_breakpoint(&a, count_hit, nullptr);
    KT_EXPECT(t, !IS_ERR(wide));
    if (IS_ERR(wide))
        return;
    on_each_cpu(write_a, nullptr, 1);
    int cpu;
    for_each_online_cpu(cpu)
        KT_EXPECT_EQ(t, hits_on[cpu], 1);
    KT_EXPECT_EQ(t, atomic_read(&hits), (int)num_online_cpus());

    // One register is taken on every CPU: a task has room for three.
    struct perf_event *mine[4];
    for (int i = 0; i < 4; i++) {
        struct perf_event_attr b = kernel_watch(&watched_b, HW_BREAKPOINT_LEN_4);
        mine[i] = register_user_hw_breakpoint(&b, count_hit, nullptr, current);
        if (i < 3)
            KT_EXPECT(t, !IS_ERR(mine[i]));
        else
            KT_EXPECT_EQ(t, PTR_ERR(mine[i]), -ENOSPC);
    }
    for (int i = 0; i < 3; i++)
        if (!IS_ERR(mine[i]))
            unregister_hw_breakpoint(mine[i]);

    unregister_wide_hw_breakpoint(wide);
    reset_hits();
    on_each_cpu(write_a, nullptr, 1);
    KT_EXPECT_EQ(t, atomic_read(&hits), 0);
    // Everything given back: four fit again.
    for (int i = 0; i < 4; i++) {
        struct perf_event_attr b = kernel_watch(&watched_b, HW_BREAKPOINT_LEN_4);
        mine[i] = register_user_hw_breakpoint(&b, count_hit, nullptr, current);
        KT_EXPECT(t, !IS_ERR(mine[i]));
    }
    for (int i = 0; i < 4; i++)
        if (!IS_ERR(mine[i]))
            unregister_hw_breakpoint(mine[i]);
}

void refused_modification_keeps_the_old_watch(ktest *t)
{
    struct perf_event_attr a = kernel_watch(&watched_a, HW_BREAKPOINT_LEN_4);
    reset_hits();
    struct perf_event *bp = register_user_hw_breakpoint(&a, count_hit, nullptr, current);
    KT_EXPECT(t, !IS_ERR(bp));
    if (IS_ERR(bp))
        return;
    watched_a = 1;
    KT_EXPECT_EQ(t, atomic_read(&hits), 1);

    struct perf_event_attr moved = a;
    moved.bp_addr = (unsigned long)&watched_b + 2; // four bytes, misaligned
    KT_EXPECT_EQ(t, modify_user_hw_breakpoint(bp, &moved), -EINVAL);
    KT_EXPECT_EQ(t, bp->attr.bp_addr, (unsigned long)&watched_a);
    watched_a = 2;
    KT_EXPECT_EQ(t, atomic_read(&hits), 2);

    moved.bp_addr = (unsigned long)&watched_b;
    KT_EXPECT_EQ(t, modify_user_hw_breakpoint(bp, &moved), 0);
    watched_a = 3;
    KT_EXPECT_EQ(t, atomic_read(&hits), 2);
    watched_b = 3;
    KT_EXPECT_EQ(t, atomic_read(&hits), 3);

    // Disabled by a modification: no hits until enabled again.
    moved.disabled = 1;
    KT_EXPECT_EQ(t, modify_user_hw_breakpoint(bp, &moved), 0);
    watched_b = 4;
    KT_EXPECT_EQ(t, atomic_read(&hits), 3);
    moved.disabled = 0;
    KT_EXPECT_EQ(t, modify_user_hw_breakpoint(bp, &moved), 0);
    watched_b = 5;
    KT_EXPECT_EQ(t, atomic_read(&hits), 4);
    unregister_hw_breakpoint(bp);
    watched_b = 6;
    KT_EXPECT_EQ(t, atomic_read(&hits), 4);
}

void restore_reloads_the_registers(ktest *t)
{
    struct perf_event_attr a = kernel_watch(&watched_a, HW_BREAKPOINT_LEN_4);
    reset_hits();
    struct perf_event *bp = register_user_hw_breakpoint(&a, count_hit, nullptr, current);
    KT_EXPECT(t, !IS_ERR(bp));
    if (IS_ERR(bp))
        return;
    preempt_disable();
    // Something else (a debugger stub) wipes the registers.
    __asm__ __volatile__("movl %0, %%db7\n\t"
                         "movl %0, %%db0\n\t"
                         "movl %0, %%db1\n\t"
                         "movl %0, %%db2\n\t"
                         "movl %0, %%db3" ::"r"(0ul));
    watched_a = 1;
    int wiped = atomic_read(&hits);
    hw_breakpoint_restore();
    watched_a = 2;
    preempt_enable();
    KT_EXPECT_EQ(t, wiped, 0);
    KT_EXPECT_EQ(t, atomic_read(&hits), 1);
    unregister_hw_breakpoint(bp);
}

} // namespace

KTEST_SUITE(hw_breakpoint, KTEST_CASE(wide_breakpoint_hits_on_every_cpu),
            KTEST_CASE(refused_modification_keeps_the_old_watch), KTEST_CASE(restore_reloads_the_registers));
