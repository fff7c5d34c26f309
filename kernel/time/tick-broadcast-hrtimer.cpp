// A broadcast device made of a high-resolution timer, for machines whose
// only timers stop in deep idle.  The timer is pinned to the CPU that
// armed it (`bound_on`): the broadcast layer keeps that CPU out of deep
// idle while the timer is pending, so someone is always awake to fire it.
#include <tovix/clockchips.h>
#include <tovix/cpumask.h>
#include <tovix/hrtimer.h>
#include <tovix/tick.h>

namespace {

struct hrtimer bctimer;

void bc_set_mode(enum clock_event_mode mode, struct clock_event_device *)
{
    // Only a shutdown stops the timer; one-shot mode is what it does anyway.
    if (mode == CLOCK_EVT_MODE_SHUTDOWN)
        hrtimer_try_to_cancel(&bctimer);
}

int bc_set_next(ktime_t expires, struct clock_event_device *bc);

struct clock_event_device ce_broadcast_hrtimer = [] {
    struct clock_event_device d{};
    d.set_mode = bc_set_mode;
    d.set_next_ktime = bc_set_next;
    d.features = CE_FEAT_ONESHOT | CE_FEAT_KTIME | CE_FEAT_HRTIMER;
    d.rating = 0;
    d.bound_on = -1;
    d.min_delta_ns = 1;
    d.max_delta_ns = (u64)KTIME_MAX;
    d.min_delta_ticks = 1;
    d.max_delta_ticks = 0xffffffffUL;
    d.mult = 1;
    d.shift = 0;
    d.irq = -1;
    return d;
}();

int bc_set_next(ktime_t expires, struct clock_event_device *bc)
{
    int cpu = raw_smp_processor_id();
    // Called from the timer's own callback (the broadcast handler) the
    // timer cannot be cancelled: the callback restarts it at the new
    // expiry, but only on the CPU it is pinned to.
    if (hrtimer_try_to_cancel(&bctimer) >= 0) {
        hrtimer_start(&bctimer, expires, HRTIMER_MODE_ABS_PINNED);
        bc->bound_on = cpu;
    } else if (bc->bound_on == cpu) {
        hrtimer_set_expires(&bctimer, expires);
    }
    return 0;
}

enum hrtimer_restart bc_handler(struct hrtimer *)
{
    ce_broadcast_hrtimer.event_handler(&ce_broadcast_hrtimer);
    if (ce_broadcast_hrtimer.next_event == KTIME_MAX)
        return HRTIMER_NORESTART;
    return HRTIMER_RESTART;
}

} // namespace

extern "C" {

void tick_setup_hrtimer_broadcast(void)
{
    hrtimer_init(&bctimer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    bctimer.function = bc_handler;
    ce_broadcast_hrtimer.cpumask = cpu_possible_mask;
    clockevents_register_device(&ce_broadcast_hrtimer);
}

} // extern "C"
