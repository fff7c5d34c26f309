// Stand-ins for the interfaces of the core, run-time PM, wake-up sources
// and device QoS that the device sleep phases and the power/ directory
// call, until their owners' code is merged.
#include <tovix/atomic.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/pm.h>
#include <tovix/pm_qos.h>
#include <tovix/pm_runtime.h>
#include <tovix/pm_wakeup.h>
#include <tovix/string.h>
#include <tovix/suspend.h>

extern "C" {

int pm_async_enabled = 1;          // SCAFFOLD
bool pm_print_times_enabled;       // SCAFFOLD
struct suspend_stats suspend_stats; // SCAFFOLD

void dpm_save_failed_dev(const char *name) // SCAFFOLD
{
    strlcpy(suspend_stats.failed_devs[suspend_stats.last_failed_dev], name, sizeof(suspend_stats.failed_devs[0]));
    suspend_stats.last_failed_dev = (suspend_stats.last_failed_dev + 1) % REC_FAILED_NUM;
}

void dpm_save_failed_step(enum suspend_stat_step step) // SCAFFOLD
{
    suspend_stats.failed_steps[suspend_stats.last_failed_step] = step;
    suspend_stats.last_failed_step = (suspend_stats.last_failed_step + 1) % REC_FAILED_NUM;
}

// (run-time PM: drivers/base/power/runtime.cpp on the h-pmrpm branch)

// (wake-up sources: drivers/base/power/wakeup.cpp on the h-pmwake branch)

// (device QoS: drivers/base/power/qos.cpp on the h-pmrpm branch)

} // extern "C"
