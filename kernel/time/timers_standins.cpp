// Weak stand-ins for what the timers call and other work provides; each
// real one replaces its stand-in.
#include <tovix/not_built.h>
#include <tovix/percpu.h>
#include <tovix/smp.h>

#include "timers_standins.h"

extern "C" {

// Without the scheduler's idle test every timer stays on the CPU that arms it.
__attribute__((weak)) int get_nohz_timer_target(int)
{
    NOT_BUILT("get_nohz_timer_target (timers move to busy CPUs)");
    return raw_smp_processor_id();
}

// Every CPU keeps its periodic tick: none needs waking to see a new timer.
__attribute__((weak)) void wake_up_nohz_cpu(int) {}

// No timer file descriptors exist to tell.
__attribute__((weak)) void timerfd_clock_was_set(void) {}

} // extern "C"
