// Run-time power management of devices (interface used by the sleep
// phases and the power/ directory; the owner's copy replaces this one).
#pragma once

#include <tovix/atomic.h>
#include <tovix/device.h>
#include <tovix/pm.h>

#define RPMF_ASYNC 0x01
#define RPMF_NOWAIT 0x02
#define RPMF_GET_PUT 0x04
#define RPMF_AUTO 0x08

extern "C" {
int __pm_runtime_idle(struct device *dev, int rpmflags);
int __pm_runtime_suspend(struct device *dev, int rpmflags);
int __pm_runtime_resume(struct device *dev, int rpmflags);
int pm_schedule_suspend(struct device *dev, unsigned int delay);
int __pm_runtime_set_status(struct device *dev, unsigned int status);
int pm_runtime_barrier(struct device *dev);
void pm_runtime_enable(struct device *dev);
void __pm_runtime_disable(struct device *dev, bool check_resume);
void pm_runtime_allow(struct device *dev);
void pm_runtime_forbid(struct device *dev);
void pm_runtime_no_callbacks(struct device *dev);
void pm_runtime_irq_safe(struct device *dev);
void __pm_runtime_use_autosuspend(struct device *dev, bool use);
void pm_runtime_set_autosuspend_delay(struct device *dev, int delay);
unsigned long pm_runtime_autosuspend_expiration(struct device *dev);
void pm_runtime_set_memalloc_noio(struct device *dev, bool enable);
int pm_runtime_force_suspend(struct device *dev);
int pm_runtime_force_resume(struct device *dev);
void pm_runtime_init(struct device *dev);
void pm_runtime_remove(struct device *dev);
// Brings active_jiffies and suspended_jiffies up to now.
void update_pm_runtime_accounting(struct device *dev);
}

static inline void pm_runtime_get_noresume(struct device *dev) { atomic_inc(&dev->power.usage_count); }
static inline void pm_runtime_put_noidle(struct device *dev) { atomic_add_unless(&dev->power.usage_count, -1, 0); }
static inline int pm_runtime_put(struct device *dev) { return __pm_runtime_idle(dev, RPMF_GET_PUT | RPMF_ASYNC); }
static inline int pm_request_idle(struct device *dev) { return __pm_runtime_idle(dev, RPMF_ASYNC); }
static inline int pm_runtime_get_sync(struct device *dev) { return __pm_runtime_resume(dev, RPMF_GET_PUT); }
static inline int pm_runtime_put_sync(struct device *dev) { return __pm_runtime_idle(dev, RPMF_GET_PUT); }
static inline bool pm_runtime_suspended(struct device *dev) { return dev->power.runtime_status == RPM_SUSPENDED && !dev->power.disable_depth; }
static inline bool pm_runtime_status_suspended(struct device *dev) { return dev->power.runtime_status == RPM_SUSPENDED; }
static inline bool pm_runtime_enabled(struct device *dev) { return !dev->power.disable_depth; }
static inline void pm_runtime_disable(struct device *dev) { __pm_runtime_disable(dev, true); }
