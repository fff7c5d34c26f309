// Run-time power management: a device goes to a low-power state while the
// system runs, whenever it is idle, and comes back on demand.
//
// Drivers keep a usage count per device; when it drops to zero and no
// child is active, the device gets an idle notification and is then
// suspended, at once, after a delay, or an autosuspend delay after its
// last activity (`last_busy`).  Resuming a device resumes its parent
// first.  Synchronous calls may sleep (except on an `irq_safe` device,
// whose callers spin); RPMF_ASYNC requests are queued to `pm_wq`.
//
// Every state change happens under `dev->power.lock`; callbacks run
// without it.  Results: 1 nothing to do, 0 done, or a negative errno.
#pragma once

#include <tovix/atomic.h>
#include <tovix/device.h>
#include <tovix/jiffies.h>
#include <tovix/pm.h>

struct workqueue_struct;

// Request flags.
constexpr int RPMF_ASYNC = 0x01;   // queue the work instead of doing it
constexpr int RPMF_NOWAIT = 0x02;  // do not wait for an operation in progress
constexpr int RPMF_GET_PUT = 0x04; // take or drop a usage reference first
constexpr int RPMF_AUTO = 0x08;    // honour the autosuspend delay

extern "C" {

// The freezable workqueue "pm" that runs queued requests.
extern struct workqueue_struct *pm_wq;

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
// Brings the active and suspended time counters up to date (for the
// power/ statistics files); the caller holds dev->power.lock.
void update_pm_runtime_accounting(struct device *dev);
} // extern "C"

// ---- Short forms.

static inline bool pm_children_suspended(struct device *dev)
{
    return dev->power.ignore_children || !atomic_read(&dev->power.child_count);
}
static inline void pm_runtime_get_noresume(struct device *dev) { atomic_inc(&dev->power.usage_count); }
static inline void pm_runtime_put_noidle(struct device *dev) { atomic_add_unless(&dev->power.usage_count, -1, 0); }
static inline bool device_run_wake(struct device *dev) { return dev->power.run_wake; }
static inline void device_set_run_wake(struct device *dev, bool enable) { dev->power.run_wake = enable; }
static inline bool pm_runtime_suspended(struct device *dev)
{
    return dev->power.runtime_status == RPM_SUSPENDED && !dev->power.disable_depth;
}
static inline bool pm_runtime_active(struct device *dev)
{
    return dev->power.runtime_status == RPM_ACTIVE || dev->power.disable_depth;
}
static inline bool pm_runtime_status_suspended(struct device *dev)
{
    return dev->power.runtime_status == RPM_SUSPENDED;
}
static inline bool pm_runtime_enabled(struct device *dev) { return !dev->power.disable_depth; }
static inline bool pm_runtime_callbacks_present(struct device *dev) { return !dev->power.no_callbacks; }
static inline void pm_runtime_mark_last_busy(struct device *dev)
{
    __atomic_store_n(&dev->power.last_busy, jiffies, __ATOMIC_RELAXED);
}

static inline int pm_runtime_idle(struct device *dev) { return __pm_runtime_idle(dev, 0); }
static inline int pm_runtime_suspend(struct device *dev) { return __pm_runtime_suspend(dev, 0); }
static inline int pm_runtime_autosuspend(struct device *dev) { return __pm_runtime_suspend(dev, RPMF_AUTO); }
static inline int pm_runtime_resume(struct device *dev) { return __pm_runtime_resume(dev, 0); }
static inline int pm_request_idle(struct device *dev) { return __pm_runtime_idle(dev, RPMF_ASYNC); }
static inline int pm_request_resume(struct device *dev) { return __pm_runtime_resume(dev, RPMF_ASYNC); }
static inline int pm_request_autosuspend(struct device *dev)
{
    return __pm_runtime_suspend(dev, RPMF_ASYNC | RPMF_AUTO);
}
static inline int pm_runtime_get(struct device *dev) { return __pm_runtime_resume(dev, RPMF_GET_PUT | RPMF_ASYNC); }
static inline int pm_runtime_get_sync(struct device *dev) { return __pm_runtime_resume(dev, RPMF_GET_PUT); }
static inline int pm_runtime_put(struct device *dev) { return __pm_runtime_idle(dev, RPMF_GET_PUT | RPMF_ASYNC); }
static inline int pm_runtime_put_autosuspend(struct device *dev)
{
    return __pm_runtime_suspend(dev, RPMF_GET_PUT | RPMF_ASYNC | RPMF_AUTO);
}
static inline int pm_runtime_put_sync(struct device *dev) { return __pm_runtime_idle(dev, RPMF_GET_PUT); }
static inline int pm_runtime_put_sync_suspend(struct device *dev) { return __pm_runtime_suspend(dev, RPMF_GET_PUT); }
static inline int pm_runtime_put_sync_autosuspend(struct device *dev)
{
    return __pm_runtime_suspend(dev, RPMF_GET_PUT | RPMF_AUTO);
}
static inline int pm_runtime_set_active(struct device *dev) { return __pm_runtime_set_status(dev, RPM_ACTIVE); }
static inline void pm_runtime_set_suspended(struct device *dev) { __pm_runtime_set_status(dev, RPM_SUSPENDED); }
static inline void pm_runtime_disable(struct device *dev) { __pm_runtime_disable(dev, true); }
static inline void pm_runtime_use_autosuspend(struct device *dev) { __pm_runtime_use_autosuspend(dev, true); }
static inline void pm_runtime_dont_use_autosuspend(struct device *dev) { __pm_runtime_use_autosuspend(dev, false); }
