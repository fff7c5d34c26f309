// Device power management: the per-device record every device carries
// (system-sleep flags and lists, run-time state, wake-up and QoS links),
// the callback tables of buses, classes, types, domains and drivers, the
// system-sleep phases that walk every device, the generic callbacks that
// forward a phase to the driver, the per-device subsystem data and the
// power/ directory in sysfs.
//
// The device model calls device_pm_init at initialisation, device_pm_add
// and dpm_sysfs_add when a device is added, device_pm_remove and
// dpm_sysfs_remove when it goes, and device_pm_move_* when it gets a new
// parent.  Suspend and hibernation drive the phases through
// dpm_suspend_start / dpm_suspend_end and dpm_resume_start / dpm_resume_end.
#pragma once

#include <tovix/atomic.h>
#include <tovix/completion.h>
#include <tovix/list.h>
#include <tovix/notifier.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>

struct device;
struct bus_type;
struct clk;
struct wakeup_source;
struct dev_pm_qos;

// ---- Events of a system transition.

struct pm_message {
    int event;
};
typedef struct pm_message pm_message_t;

#define PM_EVENT_INVALID (-1)
#define PM_EVENT_ON 0x0000
#define PM_EVENT_FREEZE 0x0001
#define PM_EVENT_SUSPEND 0x0002
#define PM_EVENT_HIBERNATE 0x0004
#define PM_EVENT_QUIESCE 0x0008
#define PM_EVENT_RESUME 0x0010
#define PM_EVENT_THAW 0x0020
#define PM_EVENT_RESTORE 0x0040
#define PM_EVENT_RECOVER 0x0080

#define PM_EVENT_SLEEP (PM_EVENT_SUSPEND | PM_EVENT_HIBERNATE)

#define PMSG_INVALID (pm_message_t{PM_EVENT_INVALID})
#define PMSG_ON (pm_message_t{PM_EVENT_ON})
#define PMSG_FREEZE (pm_message_t{PM_EVENT_FREEZE})
#define PMSG_QUIESCE (pm_message_t{PM_EVENT_QUIESCE})
#define PMSG_SUSPEND (pm_message_t{PM_EVENT_SUSPEND})
#define PMSG_HIBERNATE (pm_message_t{PM_EVENT_HIBERNATE})
#define PMSG_RESUME (pm_message_t{PM_EVENT_RESUME})
#define PMSG_THAW (pm_message_t{PM_EVENT_THAW})
#define PMSG_RESTORE (pm_message_t{PM_EVENT_RESTORE})
#define PMSG_RECOVER (pm_message_t{PM_EVENT_RECOVER})

// ---- Callback tables.

// Sleep and run-time callbacks of a power domain, bus, class, type or
// driver; every entry may be null.
struct dev_pm_ops {
    int (*prepare)(struct device *dev);
    void (*complete)(struct device *dev);
    int (*suspend)(struct device *dev);
    int (*resume)(struct device *dev);
    int (*freeze)(struct device *dev);
    int (*thaw)(struct device *dev);
    int (*poweroff)(struct device *dev);
    int (*restore)(struct device *dev);
    int (*suspend_late)(struct device *dev);
    int (*resume_early)(struct device *dev);
    int (*freeze_late)(struct device *dev);
    int (*thaw_early)(struct device *dev);
    int (*poweroff_late)(struct device *dev);
    int (*restore_early)(struct device *dev);
    int (*suspend_noirq)(struct device *dev);
    int (*resume_noirq)(struct device *dev);
    int (*freeze_noirq)(struct device *dev);
    int (*thaw_noirq)(struct device *dev);
    int (*poweroff_noirq)(struct device *dev);
    int (*restore_noirq)(struct device *dev);
    int (*runtime_suspend)(struct device *dev);
    int (*runtime_resume)(struct device *dev);
    int (*runtime_idle)(struct device *dev);
};

// A table shared by a group of devices; it overrides type, class, bus
// and driver.
struct dev_pm_domain {
    struct dev_pm_ops ops;
};

// ---- Run-time state.

enum rpm_status {
    RPM_ACTIVE = 0,
    RPM_RESUMING = 1,
    RPM_SUSPENDED = 2,
    RPM_SUSPENDING = 3,
};

enum rpm_request {
    RPM_REQ_NONE = 0,
    RPM_REQ_IDLE = 1,
    RPM_REQ_SUSPEND = 2,
    RPM_REQ_AUTOSUSPEND = 3,
    RPM_REQ_RESUME = 4,
};

// ---- Per-device subsystem data and its clock list.

enum pce_status {
    PCE_STATUS_NONE = 0,
    PCE_STATUS_ACQUIRED = 1,
    PCE_STATUS_ENABLED = 2,
    PCE_STATUS_ERROR = 3,
};

struct pm_clock_entry {
    struct list_head node;
    char *con_id;
    struct clk *clk;
    enum pce_status status;
};

struct pm_subsys_data {
    spinlock_t lock;
    unsigned int refcount;
    struct list_head clock_list;
};

struct pm_clk_notifier_block {
    struct notifier_block nb;
    struct dev_pm_domain *pm_domain;
    const char **con_ids; // ended by a null pointer
};

// ---- The per-device record (the `power` member of every device).

struct dev_pm_info {
    pm_message_t power_state;
    // System sleep.
    unsigned int can_wakeup : 1;
    unsigned int async_suspend : 1;
    bool is_prepared : 1;
    bool is_suspended : 1;
    bool is_noirq_suspended : 1;
    bool is_late_suspended : 1;
    bool ignore_children : 1;
    bool early_init : 1; // the lock below is initialised
    bool direct_complete : 1;
    bool wakeup_path : 1;
    bool syscore : 1;
    spinlock_t lock; // also guards the flags a child sets in its parent
    struct list_head entry; // the phase list the device is on
    struct completion completion;
    struct wakeup_source *wakeup;
    // Run-time power management, all under `lock`.
    struct timer_list suspend_timer;
    unsigned long timer_expires;
    struct work_struct work;
    wait_queue_head_t wait_queue;
    atomic_t usage_count;
    atomic_t child_count;
    unsigned int disable_depth : 3;
    unsigned int idle_notification : 1;
    unsigned int request_pending : 1;
    unsigned int deferred_resume : 1;
    unsigned int run_wake : 1;
    unsigned int runtime_auto : 1;
    unsigned int no_callbacks : 1;
    unsigned int irq_safe : 1;
    unsigned int use_autosuspend : 1;
    unsigned int timer_autosuspends : 1;
    unsigned int memalloc_noio : 1;
    enum rpm_request request;
    enum rpm_status runtime_status;
    int runtime_error;
    int autosuspend_delay;
    unsigned long last_busy;
    unsigned long active_jiffies;
    unsigned long suspended_jiffies;
    unsigned long accounting_timestamp;
    // Subsystem data (clock list) and QoS.
    struct pm_subsys_data *subsys_data;
    void (*set_latency_tolerance)(struct device *dev, s32 value);
    struct dev_pm_qos *qos;
};

extern "C" {

// Sleep-side switches shown in /sys/power; defined by the core.
extern int pm_async_enabled;
extern bool pm_print_times_enabled;

// ---- The device list and the system-sleep phases.

// Sleep and run-time set-up at device initialisation.
void device_pm_init(struct device *dev);
void device_pm_sleep_init(struct device *dev);
void device_pm_add(struct device *dev);
void device_pm_remove(struct device *dev);
// The caller holds the list lock (device_pm_lock).
void device_pm_move_before(struct device *deva, struct device *devb);
void device_pm_move_after(struct device *deva, struct device *devb);
void device_pm_move_last(struct device *dev);
void device_pm_lock(void);
void device_pm_unlock(void);
void dpm_for_each_dev(void *data, void (*fn)(struct device *, void *));
int device_pm_wait_for_dev(struct device *sub, struct device *dev);
void __suspend_report_result(const char *function, void *fn, int ret);

// Suspend side: 0 or the first error; a failed phase has already brought
// the devices it reached one phase back up.
int dpm_prepare(pm_message_t state);
int dpm_suspend(pm_message_t state);
int dpm_suspend_start(pm_message_t state);
int dpm_suspend_late(pm_message_t state);
int dpm_suspend_noirq(pm_message_t state);
int dpm_suspend_end(pm_message_t state);
// Resume side: failures are logged and counted, never returned.
void dpm_resume_noirq(pm_message_t state);
void dpm_resume_early(pm_message_t state);
void dpm_resume_start(pm_message_t state);
void dpm_resume(pm_message_t state);
void dpm_complete(pm_message_t state);
void dpm_resume_end(pm_message_t state);

// ---- The power/ directory.
int dpm_sysfs_add(struct device *dev);
void dpm_sysfs_remove(struct device *dev);
void rpm_sysfs_remove(struct device *dev);
int wakeup_sysfs_add(struct device *dev);
void wakeup_sysfs_remove(struct device *dev);
int pm_qos_sysfs_add_resume_latency(struct device *dev);
void pm_qos_sysfs_remove_resume_latency(struct device *dev);
int pm_qos_sysfs_add_flags(struct device *dev);
void pm_qos_sysfs_remove_flags(struct device *dev);
int pm_qos_sysfs_add_latency_tolerance(struct device *dev);
void pm_qos_sysfs_remove_latency_tolerance(struct device *dev);

// ---- Generic callbacks: forward to the driver's own table.
int pm_generic_prepare(struct device *dev);
void pm_generic_complete(struct device *dev);
int pm_generic_suspend(struct device *dev);
int pm_generic_resume(struct device *dev);
int pm_generic_freeze(struct device *dev);
int pm_generic_thaw(struct device *dev);
int pm_generic_poweroff(struct device *dev);
int pm_generic_restore(struct device *dev);
int pm_generic_suspend_late(struct device *dev);
int pm_generic_resume_early(struct device *dev);
int pm_generic_freeze_late(struct device *dev);
int pm_generic_thaw_early(struct device *dev);
int pm_generic_poweroff_late(struct device *dev);
int pm_generic_restore_early(struct device *dev);
int pm_generic_suspend_noirq(struct device *dev);
int pm_generic_resume_noirq(struct device *dev);
int pm_generic_freeze_noirq(struct device *dev);
int pm_generic_thaw_noirq(struct device *dev);
int pm_generic_poweroff_noirq(struct device *dev);
int pm_generic_restore_noirq(struct device *dev);
int pm_generic_runtime_suspend(struct device *dev);
int pm_generic_runtime_resume(struct device *dev);

// ---- Subsystem data.
int dev_pm_get_subsys_data(struct device *dev);
int dev_pm_put_subsys_data(struct device *dev);

// ---- Clock list.  Platform clocks are not built: adding a clock fails
// with -ENOSYS; suspend, resume and the notifier do nothing and answer 0.
void pm_clk_init(struct device *dev);
int pm_clk_create(struct device *dev);
void pm_clk_destroy(struct device *dev);
int pm_clk_add(struct device *dev, const char *con_id);
void pm_clk_remove(struct device *dev, const char *con_id);
int pm_clk_suspend(struct device *dev);
int pm_clk_resume(struct device *dev);
void pm_clk_add_notifier(struct bus_type *bus, struct pm_clk_notifier_block *clknb);

} // extern "C"

#define suspend_report_result(fn, ret) __suspend_report_result(__func__, reinterpret_cast<void *>(fn), ret)

static inline bool pm_event_is_sleep(pm_message_t m) { return (m.event & PM_EVENT_SLEEP) != 0; }
