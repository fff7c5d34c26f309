// The scheduler clock on the machine: local_clock never goes back, over
// plain reads and across ticks taken with the root stage stalled; the
// filtered clock never runs more than one tick ahead of the monotonic
// clock; and a stable raw clock is handed out unfiltered.
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/sched_clock.h>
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
            KTEST_CASE(idle_wakeup_takes_the_given_global_time), KTEST_CASE(a_stable_clock_is_the_raw_clock));
