// Weak stand-ins for the timekeeping and tick services the TSC and the
// scheduler clock call, until those services are built.
#include <tovix/compiler.h>
#include <tovix/init.h>
#include <tovix/not_built.h>
#include <tovix/types.h>
#include <tovix/x86/tsc.h>

extern "C" {

int timekeeping_suspended __attribute__((weak));

// Without timekeeping the monotonic clock has not started.
__weak s64 ktime_get(void)
{
    NOT_BUILT("ktime_get (the monotonic clock reads 0)");
    return 0;
}

// Without the PIT tick only the TSC part of the late time set-up runs.
__weak void time_init(void)
{
    NOT_BUILT("time_init (the periodic tick on IRQ 0)");
    late_time_init = tsc_init;
}

} // extern "C"
