// Weak stand-ins for services the tick calls that are built elsewhere
// (timekeeping, the scheduler clock, the TSC, the pipeline's timers and
// the calendar).  Each reports itself once and gives the answer its
// interface allows when nothing is configured; the real definitions
// replace them at link time.
#include <tovix/clockchips.h>
#include <tovix/not_built.h>
#include <tovix/seqlock.h>

extern "C" {

__attribute__((weak)) seqlock_t jiffies_lock = __SEQLOCK_UNLOCKED(jiffies_lock);

__attribute__((weak)) void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32, u32, u32)
{
    // The identity conversion: well defined, and only one-shot
    // programming, which nothing does yet, would use it.
    NOT_BUILT("clocks_calc_mult_shift (clock sources)");
    *mult = 1;
    *shift = 0;
}

__attribute__((weak)) ktime_t ktime_get(void)
{
    NOT_BUILT("ktime_get (timekeeping)");
    return 0;
}

__attribute__((weak)) void do_timer(unsigned long)
{
    NOT_BUILT("do_timer (timekeeping)");
}

__attribute__((weak)) void update_wall_time(void)
{
    NOT_BUILT("update_wall_time (timekeeping)");
}

__attribute__((weak)) int timekeeping_valid_for_hres(void)
{
    NOT_BUILT("timekeeping_valid_for_hres (timekeeping)");
    return 0;
}

__attribute__((weak)) void sched_clock_tick(void)
{
    NOT_BUILT("sched_clock_tick (scheduler clock)");
}

__attribute__((weak)) void tsc_init(void)
{
    NOT_BUILT("tsc_init (TSC)");
}

__attribute__((weak)) unsigned long native_calibrate_tsc(void)
{
    NOT_BUILT("native_calibrate_tsc (TSC calibration)");
    return 0;
}

__attribute__((weak)) void tsc_save_sched_clock_state(void)
{
    NOT_BUILT("tsc_save_sched_clock_state (TSC clock)");
}

__attribute__((weak)) void tsc_restore_sched_clock_state(void)
{
    NOT_BUILT("tsc_restore_sched_clock_state (TSC clock)");
}

__attribute__((weak)) void oflux_host_timer_register(struct clock_event_device *)
{
    NOT_BUILT("oflux_host_timer_register (pipeline timers)");
}

__attribute__((weak)) unsigned long mktime(unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,
                                           unsigned int)
{
    NOT_BUILT("mktime (time conversions)");
    return 0;
}

} // extern "C"
