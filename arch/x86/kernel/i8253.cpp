// The platform's use of the PIT: channel 0 ticks when no HPET does, and
// becomes a clock source where nothing better can exist.
#include <tovix/clockchips.h>
#include <tovix/cpumask.h>
#include <tovix/init.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/hpet.h>
#include <tovix/x86/i8253.h>

extern "C" {

void setup_pit_timer(void)
{
    clockevent_i8253_init(true);
    global_clock_event = &i8253_clockevent;
}

int init_pit_clocksource(void)
{
    // The HPET counts better, and channel 0 no longer ticks.
    if (is_hpet_enabled())
        return 0;
    // Several CPUs, or channel 0 off its rate: the count says nothing.
    if (num_possible_cpus() > 1 || i8253_clockevent.mode != CLOCK_EVT_MODE_PERIODIC) {
        if (boot_cpu_has(X86_FEATURE_TSC))
            return 0;
    }
    return clocksource_i8253_init();
}

} // extern "C"

arch_initcall(init_pit_clocksource);
