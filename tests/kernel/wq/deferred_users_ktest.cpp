// The services that defer to work items and timers: the TSC becomes the
// clock source once its refinement ran a second after boot; the
// clock-source watchdog demotes a counter that drifts from its reference
// and trusts one that keeps pace; turning the stable scheduler clock off
// goes through the system workqueue; a vfree from interrupt context waits
// for a kworker.
#include <tovix/clocksource.h>
#include <tovix/preempt.h>
#include <tovix/ktest.h>
#include <tovix/ktime.h>
#include <tovix/kstrtox.h>
#include <tovix/printk.h>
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

// Polls every 50 ms until cond holds, for up to 60 s of the raw clock:
// what the cases wait for are timer-wheel timers, work items and a
// thread kthreadd makes, which a busy host can hold back for seconds.
template <typename F> bool wait_for(F cond)
{
    const u64 give_up = sched_clock() + 60ULL * NSEC_PER_SEC;
    while (!cond()) {
        if (sched_clock() > give_up)
            return cond();
        msleep(50);
    }
    return true;
}

void tsc_becomes_the_clock_source(ktest *t)
{
    // The refinement registers the counter one second after the device
    // initcalls.  Registered, it has its scale; it is the current choice
    // unless an earlier suite demoted or outranked it (kernel.wq.tsc-switch
    // shows the switch on a boot of its own).
    KT_EXPECT(t, wait_for([] { return clocksource_tsc.mult != 0; }));
    // In one-shot mode it is chosen once the watchdog has verified it, two
    // passes later, by the "kwatchdog" thread.
    if (clocksource_tsc.rating == 300 && !(clocksource_tsc.flags & CS_FLAG_UNSTABLE))
        KT_EXPECT(t, wait_for([] { return current_is("tsc") || (clocksource_tsc.flags & CS_FLAG_UNSTABLE); }));
    if (clocksource_tsc.rating == 300 && !(clocksource_tsc.flags & CS_FLAG_UNSTABLE))
        KT_EXPECT(t, current_is("tsc"));
}

// Runs at twice the TSC's rate: half a second of the reference shows a
// full second here.
u64 fast_read(struct clocksource *) { return rdtsc() * 2; }

// Whether a steady counter's demotion with this delta is the reference's
// fault, not the watchdog's: a reference that counts ticks (the PIT's)
// loses those the host swallowed, and a continuous one that wrapped
// between two passes held back by the host shows whole spans of its mask
// fewer than the counter.  Room for the rate measurement's error (1%, on
// either side) over the time the pass covered.
bool explained_by_reference(const struct clocksource *ref, long long delta)
{
    if (!(ref->flags & CS_FLAG_CONTINUOUS))
        return true;
    if (ref->mask >> 40)
        return false;
    const long long span = clocksource_cyc2ns(ref->mask + 1, ref->mult, ref->shift);
    if (delta < span / 2)
        return false;
    const long long wraps = (delta + span / 2) / span;
    const long long off = delta - wraps * span;
    const long long room = (long long)(NSEC_PER_SEC >> 4) + (wraps + 1) * span / 50;
    return off <= room && -off <= room;
}

void watchdog_judges_must_verify_counters(ktest *t)
{
    static struct clocksource fast = make_tsc_clocksource("ktest-fast", 1);
    static struct clocksource steady = make_tsc_clocksource("ktest-steady", 2);
    fast.read = fast_read;
    struct clocksource *ref = clocksource_watchdog_reference();
    KT_EXPECT(t, ref != nullptr);
    if (!ref)
        return;
    u32 khz = measure_tsc_khz();

    ktest_capture_begin();
    KT_EXPECT_EQ(t, clocksource_register_khz(&fast, khz), 0);
    KT_EXPECT_EQ(t, clocksource_register_khz(&steady, khz), 0);
    KT_EXPECT(t, !(steady.flags & CS_FLAG_VALID_FOR_HRES));
    // The first pass records, the second compares; kwatchdog then demotes.
    KT_EXPECT(t, wait_for([] { return fast.rating == 0; }));
    // The same passes judged the steady one (it was listed second, so
    // compared first): trusted for high resolution beside a continuous
    // reference, or demoted.
    if (ref->flags & CS_FLAG_CONTINUOUS)
        KT_EXPECT(t, wait_for([] { return steady.flags & (CS_FLAG_VALID_FOR_HRES | CS_FLAG_UNSTABLE); }));
    else
        msleep(1200);
    const char *log = ktest_capture_end();

    KT_EXPECT(t, fast.flags & CS_FLAG_UNSTABLE);
    KT_EXPECT(t, !(fast.flags & CS_FLAG_VALID_FOR_HRES));
    KT_EXPECT_EQ(t, fast.rating, 0);
    KT_EXPECT(t, log && strstr(log, "Clocksource ktest-fast unstable (delta = "));
    if (steady.flags & CS_FLAG_UNSTABLE) {
        // Demoted only where the reference, not the watchdog, is to blame.
        const char *m = log ? strstr(log, "Clocksource ktest-steady unstable (delta = ") : nullptr;
        KT_EXPECT(t, m != nullptr);
        long long delta = m ? simple_strtoll(m + strlen("Clocksource ktest-steady unstable (delta = "), nullptr, 10) : 0;
        printk(KERN_INFO "ktest: steady counter demoted against %s, delta %lld ns\n", ref->name, delta);
        KT_EXPECT(t, explained_by_reference(ref, delta));
    } else {
        // Fit for high resolution only when the reference is continuous too.
        KT_EXPECT_EQ(t, !!(steady.flags & CS_FLAG_VALID_FOR_HRES), !!(ref->flags & CS_FLAG_CONTINUOUS));
        KT_EXPECT_EQ(t, steady.rating, 2);
    }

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
