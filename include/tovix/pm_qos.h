// Device PM QoS (interface used by the power/ directory; the owner's copy
// replaces this one).
#pragma once

#include <tovix/types.h>

struct device;
struct dev_pm_qos;

#define PM_QOS_FLAG_NO_POWER_OFF (1 << 0)
#define PM_QOS_FLAG_REMOTE_WAKEUP (1 << 1)
#define PM_QOS_LATENCY_ANY ((s32)0x7FFFFFFF)

extern "C" {
// The value of the request behind "pm_qos_resume_latency_us".
s32 dev_pm_qos_exposed_latency(struct device *dev);
int dev_pm_qos_update_exposed_latency(struct device *dev, s32 value);
// The flags of the request behind "pm_qos_no_power_off" and "pm_qos_remote_wakeup".
s32 dev_pm_qos_exposed_flags(struct device *dev);
int dev_pm_qos_update_flags(struct device *dev, s32 mask, bool set);
s32 dev_pm_qos_get_user_latency_tolerance(struct device *dev);
int dev_pm_qos_update_user_latency_tolerance(struct device *dev, s32 val);
void dev_pm_qos_constraints_init(struct device *dev);
void dev_pm_qos_constraints_destroy(struct device *dev);
}
