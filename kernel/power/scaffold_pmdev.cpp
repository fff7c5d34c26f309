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

void pm_runtime_init(struct device *dev) // SCAFFOLD
{
    dev->power.runtime_status = RPM_SUSPENDED;
    dev->power.disable_depth = 1;
    atomic_set(&dev->power.usage_count, 0);
    atomic_set(&dev->power.child_count, 0);
    dev->power.runtime_auto = true;
    dev->power.runtime_error = 0;
    dev->power.request = RPM_REQ_NONE;
    dev->power.accounting_timestamp = jiffies;
}

void pm_runtime_remove(struct device *dev) { dev->power.disable_depth++; } // SCAFFOLD

int __pm_runtime_idle(struct device *dev, int rpmflags) // SCAFFOLD
{
    if (rpmflags & RPMF_GET_PUT)
        atomic_add_unless(&dev->power.usage_count, -1, 0);
    return 0;
}

int __pm_runtime_suspend(struct device *, int) { return 0; } // SCAFFOLD
int __pm_runtime_resume(struct device *, int) { return 1; }  // SCAFFOLD
int pm_runtime_barrier(struct device *) { return 0; }        // SCAFFOLD

void pm_runtime_enable(struct device *dev) // SCAFFOLD
{
    if (dev->power.disable_depth > 0)
        dev->power.disable_depth--;
}

void __pm_runtime_disable(struct device *dev, bool) { dev->power.disable_depth++; } // SCAFFOLD

void pm_runtime_allow(struct device *dev) { dev->power.runtime_auto = true; }  // SCAFFOLD
void pm_runtime_forbid(struct device *dev) { dev->power.runtime_auto = false; } // SCAFFOLD
void pm_runtime_set_autosuspend_delay(struct device *dev, int delay) { dev->power.autosuspend_delay = delay; } // SCAFFOLD
void update_pm_runtime_accounting(struct device *) {} // SCAFFOLD

void pm_wakeup_event(struct device *, unsigned int) {}      // SCAFFOLD
int device_wakeup_disable(struct device *) { return 0; }    // SCAFFOLD
int device_set_wakeup_enable(struct device *, bool) { return -EINVAL; } // SCAFFOLD

s32 dev_pm_qos_requested_resume_latency(struct device *) { return 0; }              // SCAFFOLD
s32 dev_pm_qos_requested_flags(struct device *) { return 0; }                       // SCAFFOLD
int dev_pm_qos_update_request(struct dev_pm_qos_request *, s32) { return -EINVAL; } // SCAFFOLD
int dev_pm_qos_update_flags(struct device *, s32, bool) { return -EINVAL; }          // SCAFFOLD
s32 dev_pm_qos_get_user_latency_tolerance(struct device *) { return -1; }           // SCAFFOLD
int dev_pm_qos_update_user_latency_tolerance(struct device *, s32) { return -EINVAL; } // SCAFFOLD
void dev_pm_qos_constraints_destroy(struct device *) {}                              // SCAFFOLD

} // extern "C"
