// The scheduler clock on the machine: local_clock never goes back, over
// plain reads and across ticks taken with the root stage stalled; the
// filtered clock never runs more than one tick ahead of the monotonic
// clock; a read of another CPU's clock couples the two; and a stable raw
// clock is handed out unfiltered.
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/preempt.h>
#include <tovix/sched_clock.h>
#include <tovix/smp.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>

extern "C" s64 ktime_get(void);

namespace {

void running_and_filtered_after_boot(ktest *t)
{
    KT_EXPECT_EQ(t, sched_clock_running, 1);
    // This processor's counter is not declared invariant: the filter runs.
    KT_EXPECT_EQ(t, sched_clock_stable(), 0);
    KT_EXPECT(t, local_clock() != 0);
    u64 a = cpu_clock(0), b = local_clock();
    KT_EXPECT(t, a != 0 && b >= a);
}

void never_goes_back_over_reads_and_ticks(ktest *t)
{
    u64 last = local_clock();
    for (int tick = 0; tick < 100; tick++) {
        // A tick arrives with the root stage stalled, as from the timer.
        unsigned long flags;
        local_irq_save(flags);
        u64 before = local_clock();
        sched_clock_tick();
        u64 after = local_clock();
        local_irq_restore(flags);
        if (after < before || before < last) {
            ktest_fail(t, __FILE__, __LINE__, "tick %d: %llu, %llu, %llu", tick, (unsigned long long)last,
                       (unsigned long long)before, (unsigned long long)after);
            return;
        }
        last = after;
        for (int i = 0; i < 200; i++) {
            u64 v = local_clock();
            if (v < last) {
                ktest_fail(t, __FILE__, __LINE__, "read went back: %llu < %llu", (unsigned long long)v,
                           (unsigned long long)last);
                return;
            }
            last = v;
        }
    }
}

// Between ticks the clock may not run more than a tick past the monotonic
// clock, however fast the raw clock goes.
void never_more_than_a_tick_ahead(ktest *t)
{
    for (int i = 0; i < 1000; i++) {
        u64 v = local_clock();
        u64 now = (u64)ktime_get();
        if (v > now + SCHED_CLOCK_TICK_NSEC) {
            ktest_fail(t, __FILE__, __LINE__, "local_clock %llu, ktime_get %llu", (unsigned long long)v,
                       (unsigned long long)now);
            return;
        }
    }
}

// Leaving idle, the clock's tick takes the global time the caller read: a
// read right after lands on it (never below, at most a tick past), even
// when it lies ahead of what the raw clock alone would give.  A time
// behind the last value handed out never takes the clock back.
void idle_wakeup_takes_the_given_global_time(ktest *t)
{
    // A stable raw clock bypasses the filter and its ticks.
    if (sched_clock_stable())
        return;
    static const s64 ahead_ns[] = {0, 500000, 2000000};
    for (s64 ahead : ahead_ns) {
        unsigned long flags;
        local_irq_save(flags);
        u64 gtod = (u64)(ktime_get() + ahead);
        sched_clock_idle_wakeup_event_at(gtod);
        u64 v = local_clock();
        local_irq_restore(flags);
        if (v < gtod || v > gtod + SCHED_CLOCK_TICK_NSEC)
            ktest_fail(t, __FILE__, __LINE__, "%lld ns ahead: global %llu, clock %llu", (long long)ahead,
                       (unsigned long long)gtod, (unsigned long long)v);
    }

    unsigned long flags;
    local_irq_save(flags);
    u64 before = local_clock();
    sched_clock_idle_wakeup_event_at(before - 10000000ull);
    u64 after = local_clock();
    // The real tick's time back in place.
    sched_clock_tick();
    u64 later = local_clock();
    local_irq_restore(flags);
    KT_EXPECT(t, after >= before);
    KT_EXPECT(t, later >= after);
}

// Run on the other CPU (in its IPI, root stalled): optionally moves its
// clock ahead as a wake-up from idle would, then reads it.
struct other_clock {
    s64 ahead;
    u64 value;
};

void read_here(void *arg)
{
    auto *o = static_cast<other_clock *>(arg);
    if (o->ahead)
        sched_clock_idle_wakeup_event_at((u64)(ktime_get() + o->ahead));
    o->value = local_clock();
}

u64 clock_of(int cpu, s64 ahead)
{
    other_clock o = {ahead, 0};
    smp_call_function_single(cpu, read_here, &o, 1);
    return o.value;
}

// Reading another CPU's clock hands out the later of the two, and leaves
// both at least there: with neither ahead, with the other CPU's ahead (it
// wins and this CPU's clock takes it), and with this CPU's ahead (it wins
// and the other's takes it).
void remote_read_couples_the_clocks(ktest *t)
{
    if (sched_clock_stable())
        return;
    preempt_disable();
    int me = raw_smp_processor_id();
    int other = -1;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if ((int)cpu != me) {
            other = (int)cpu;
            break;
        }
    }
    if (other < 0) {
        preempt_enable();
        return;
    }
    static const char *const leads[] = {"neither", "the other CPU", "this CPU"};
    for (int lead = 0; lead < 3; lead++) {
        // Under a tick ahead: never more than the filter allows anyway.
        const s64 ahead = 2000000;
        u64 other_before = clock_of(other, lead == 1 ? ahead : 0);
        unsigned long flags;
        local_irq_save(flags);
        if (lead == 2)
            sched_clock_idle_wakeup_event_at((u64)(ktime_get() + ahead));
        u64 mine_before = local_clock();
        u64 v = cpu_clock(other);
        u64 mine_after = local_clock();
        local_irq_restore(flags);
        u64 other_after = clock_of(other, 0);
        if (v < other_before || v < mine_before || mine_after < v || other_after < v)
            ktest_fail(t, __FILE__, __LINE__,
                       "%s ahead: other %llu, mine %llu, read %llu, then mine %llu, other %llu", leads[lead],
                       (unsigned long long)other_before, (unsigned long long)mine_before, (unsigned long long)v,
                       (unsigned long long)mine_after, (unsigned long long)other_after);
    }
    preempt_enable();
}

// Declared stable, the raw clock is handed out as it is.
void a_stable_clock_is_the_raw_clock(ktest *t)
{
    set_sched_clock_stable();
    KT_EXPECT_EQ(t, sched_clock_stable(), 1);
    u64 a = sched_clock();
    u64 v = local_clock();
    u64 b = sched_clock();
    KT_EXPECT(t, a <= v && v <= b);
    // Turning it off again needs the workqueue; undo the key by hand.
    clear_sched_clock_stable();
    KT_EXPECT_EQ(t, __sched_clock_stable_early, 0);
    __sched_clock_stable = 0;
    KT_EXPECT_EQ(t, sched_clock_stable(), 0);
}

} // namespace

KTEST_SUITE(sched_clock, KTEST_CASE(running_and_filtered_after_boot),
            KTEST_CASE(never_goes_back_over_reads_and_ticks), KTEST_CASE(never_more_than_a_tick_ahead),
            KTEST_CASE(idle_wakeup_takes_the_given_global_time), KTEST_CASE(remote_read_couples_the_clocks),
            KTEST_CASE(a_stable_clock_is_the_raw_clock));
