// The services that defer to work items and timers: the TSC becomes the
// clock source once its refinement ran a second after boot; the
// clock-source watchdog demotes a counter that drifts from its reference
// and trusts one that keeps pace; turning the stable scheduler clock off
// goes through the system workqueue; a vfree from interrupt context waits
// for a kworker.
#include <tovix/clocksource.h>
#include <tovix/preempt.h>
#include <tovix/ktest.h>
#include <tovix/sched_clock.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vmalloc.h>
#include <tovix/workqueue.h>
#include <tovix/x86/tsc.h>

#include "../time/time_ktest_util.h"

using namespace time_ktest;

namespace {

bool current_is(const char *name) { return curr_clocksource && !strcmp(curr_clocksource->name, name); }

void tsc_becomes_the_clock_source(ktest *t)
{
    // The refinement registers the counter one second after the device
    // initcalls; allow three.  Registered, it has its scale; it is the
    // current choice unless an earlier suite demoted or outranked it
    // (kernel.wq.tsc-switch shows the switch on a boot of its own).
    for (int i = 0; i < 60 && !clocksource_tsc.mult; i++)
        msleep(50);
    KT_EXPECT(t, clocksource_tsc.mult != 0);
    // In one-shot mode it is chosen once the watchdog has verified it,
    // up to a second later.
    for (int i = 0; i < 60 && !current_is("tsc") && !(clocksource_tsc.flags & CS_FLAG_UNSTABLE); i++)
        msleep(50);
    if (clocksource_tsc.rating == 300 && !(clocksource_tsc.flags & CS_FLAG_UNSTABLE))
        KT_EXPECT(t, current_is("tsc"));
}

// Runs at twice the TSC's rate: half a second of the reference shows a
// full second here.
u64 fast_read(struct clocksource *) { return rdtsc() * 2; }

void watchdog_judges_must_verify_counters(ktest *t)
{
    static struct clocksource fast, steady;
    u32 khz = measure_tsc_khz();
    const char *log = nullptr;

    // A stalled emulator loses ticks of the watchdog's reference, which
    // then disagrees with any TSC counter, the steady one too, as a bad
    // reference would: the steady one must stay only in a try that the
    // host left alone.
    for (int attempt = 0; attempt < 6; attempt++) {
        fast = make_tsc_clocksource("ktest-fast", 1);
        steady = make_tsc_clocksource("ktest-steady", 2);
        fast.read = fast_read;
        ktest_capture_begin();
        KT_EXPECT_EQ(t, clocksource_register_khz(&fast, khz), 0);
        KT_EXPECT_EQ(t, clocksource_register_khz(&steady, khz), 0);
        KT_EXPECT(t, !(steady.flags & CS_FLAG_VALID_FOR_HRES));

        // The first pass records, the second compares; kwatchdog then demotes.
        for (int i = 0; i < 60 && fast.rating != 0; i++)
            msleep(50);
        // One more pass for the steady one.
        msleep(600);
        log = ktest_capture_end();
        if (!(steady.flags & CS_FLAG_UNSTABLE) || attempt == 5)
            break;
        KT_EXPECT_EQ(t, clocksource_unregister(&steady), 0);
        KT_EXPECT_EQ(t, clocksource_unregister(&fast), 0);
    }

    KT_EXPECT(t, fast.flags & CS_FLAG_UNSTABLE);
    KT_EXPECT(t, !(fast.flags & CS_FLAG_VALID_FOR_HRES));
    KT_EXPECT_EQ(t, fast.rating, 0);
    KT_EXPECT(t, log && strstr(log, "Clocksource ktest-fast unstable (delta = "));
    KT_EXPECT(t, !(steady.flags & CS_FLAG_UNSTABLE));
    // Fit for high resolution only when the reference is continuous too.
    struct clocksource *ref = clocksource_watchdog_reference();
    KT_EXPECT(t, ref != nullptr);
    KT_EXPECT_EQ(t, !!(steady.flags & CS_FLAG_VALID_FOR_HRES), ref && (ref->flags & CS_FLAG_CONTINUOUS));
    KT_EXPECT_EQ(t, steady.rating, 2);

    KT_EXPECT_EQ(t, clocksource_unregister(&steady), 0);
    KT_EXPECT_EQ(t, clocksource_unregister(&fast), 0);
}

void unstable_sched_clock_goes_through_the_workqueue(ktest *t)
{
    int was = sched_clock_stable();
    set_sched_clock_stable();
    KT_EXPECT(t, sched_clock_stable());
    clear_sched_clock_stable();
    flush_scheduled_work();
    KT_EXPECT(t, !sched_clock_stable());
    if (was)
        set_sched_clock_stable();
}

void vfree_in_interrupt_context_is_deferred(ktest *t)
{
    void *p = vmalloc(3 * 4096);
    KT_EXPECT(t, p);
    if (!p)
        return;
    local_bh_disable();
    vfree(p);
    // Still mapped: unmapping waits for the kworker.
    KT_EXPECT(t, find_vm_area(p) != nullptr);
    local_bh_enable();
    flush_scheduled_work();
    KT_EXPECT(t, find_vm_area(p) == nullptr);
}

} // namespace

KTEST_SUITE(deferred_users, KTEST_CASE(tsc_becomes_the_clock_source),
            KTEST_CASE(watchdog_judges_must_verify_counters),
            KTEST_CASE(unstable_sched_clock_goes_through_the_workqueue),
            KTEST_CASE(vfree_in_interrupt_context_is_deferred));
