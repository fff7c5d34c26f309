// Neighbours of timekeeping and the tick that later work builds: each reports itself
// once and gives the answer its interface allows when nothing is
// configured.  Weak, so the real one replaces it.
#include <tovix/not_built.h>
#include <tovix/timekeeping.h>
#include <tovix/clockchips.h>
#include <tovix/hrtimer.h>

extern "C" {

// High-resolution timers: none exist to re-evaluate.
__attribute__((weak)) void clock_was_set(void) { NOT_BUILT("clock_was_set (high-resolution timers)"); }
__attribute__((weak)) void clock_was_set_delayed(void)
{
    NOT_BUILT("clock_was_set_delayed (high-resolution timers)");
}

// High-resolution timers cannot be started yet, so the queues the tick
// and the TIMER soft interrupt look at are empty, and the tick stays
// periodic: nothing to run, nothing to switch, no event.
__attribute__((weak)) void hrtimer_run_queues(void) {}
__attribute__((weak)) void hrtimer_run_pending(void) {}
__attribute__((weak)) ktime_t hrtimer_get_next_event(void) { return KTIME_MAX; }

// The tick stays periodic: nothing to switch.
__attribute__((weak)) void tick_clock_notify(void) { NOT_BUILT("tick_clock_notify (one-shot tick)"); }
__attribute__((weak)) int tick_oneshot_mode_active(void) { return 0; }

// The load average belongs to the scheduler.
__attribute__((weak)) void calc_global_load(unsigned long) { NOT_BUILT("calc_global_load (load average)"); }

} // extern "C"
