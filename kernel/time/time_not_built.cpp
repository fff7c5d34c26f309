// Neighbours of timekeeping and the tick that later work builds: each reports itself
// once and gives the answer its interface allows when nothing is
// configured.  Weak, so the real one replaces it.
#include <tovix/not_built.h>
#include <tovix/timekeeping.h>
#include <tovix/clockchips.h>
#include <tovix/hrtimer.h>
#include <tovix/posix-timers.h>

extern "C" {

// The high-resolution timers (kernel/time/hrtimer.cpp) replace these in
// the kernel; the host test program, which has no timers, keeps them.
__attribute__((weak)) void clock_was_set(void) { NOT_BUILT("clock_was_set (high-resolution timers)"); }
__attribute__((weak)) void clock_was_set_delayed(void)
{
    NOT_BUILT("clock_was_set_delayed (high-resolution timers)");
}

// The tick stays periodic: nothing to switch.
__attribute__((weak)) void tick_clock_notify(void) { NOT_BUILT("tick_clock_notify (one-shot tick)"); }
__attribute__((weak)) int tick_oneshot_mode_active(void) { return 0; }

// No clock makes CPU-time timers yet, so no timer reaches this.
__attribute__((weak)) void posix_cpu_timer_schedule(struct k_itimer *)
{
    NOT_BUILT("posix_cpu_timer_schedule (CPU-time timers)");
}

} // extern "C"
