// System sleep: the power-management notifier chain, the system-sleep lock,
// the sleep states and the platform operations that enter them, the test
// levels, the sleep statistics, the console switch around sleep and the
// system-wide freezer loop.
//
// A transition (suspend, hibernation, the snapshot device, resume at boot)
// holds pm_mutex throughout, taken through lock_system_sleep() so that the
// holder is skipped by the freezer it is about to start.  Subscribers of
// the notifier chain run in process context with that lock held.
#pragma once

#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/types.h>

struct device;
struct kobject;
struct attribute_group;
struct workqueue_struct;

constexpr unsigned long PM_HIBERNATION_PREPARE = 1;
constexpr unsigned long PM_POST_HIBERNATION = 2;
constexpr unsigned long PM_SUSPEND_PREPARE = 3;
constexpr unsigned long PM_POST_SUSPEND = 4;
constexpr unsigned long PM_RESTORE_PREPARE = 5;
constexpr unsigned long PM_POST_RESTORE = 6;

typedef int suspend_state_t;

constexpr suspend_state_t PM_SUSPEND_ON = 0;
constexpr suspend_state_t PM_SUSPEND_FREEZE = 1;
constexpr suspend_state_t PM_SUSPEND_STANDBY = 2;
constexpr suspend_state_t PM_SUSPEND_MEM = 3;
constexpr suspend_state_t PM_SUSPEND_MIN = PM_SUSPEND_FREEZE;
// Written "disk": hibernation.
constexpr suspend_state_t PM_SUSPEND_MAX = 4;

// Depths at which a test transition stops, waits and comes back.
enum {
    TEST_NONE = 0,
    TEST_CORE = 1,
    TEST_CPUS = 2,
    TEST_PLATFORM = 3,
    TEST_DEVICES = 4,
    TEST_FREEZER = 5,
    __TEST_AFTER_LAST = 6,
};
constexpr int TEST_FIRST = TEST_NONE;
constexpr int TEST_MAX = __TEST_AFTER_LAST - 1;

// Steps recorded for a failed transition.
enum suspend_stat_step {
    SUSPEND_FREEZE = 1,
    SUSPEND_PREPARE,
    SUSPEND_SUSPEND,
    SUSPEND_SUSPEND_LATE,
    SUSPEND_SUSPEND_NOIRQ,
    SUSPEND_RESUME_NOIRQ,
    SUSPEND_RESUME_EARLY,
    SUSPEND_RESUME,
};

constexpr int REC_FAILED_NUM = 2;

// Counters of suspend attempts; the last three are rings whose index names
// the slot the next record goes to.
struct suspend_stats {
    int success;
    int fail;
    int failed_freeze;
    int failed_prepare;
    int failed_suspend;
    int failed_suspend_late;
    int failed_suspend_noirq;
    int failed_resume;
    int failed_resume_early;
    int failed_resume_noirq;
    int last_failed_dev;
    char failed_devs[REC_FAILED_NUM][40];
    int last_failed_errno;
    int errno[REC_FAILED_NUM];
    int last_failed_step;
    enum suspend_stat_step failed_steps[REC_FAILED_NUM];
};

// Platform operations for standby and mem.  Every slot but `valid` and
// `enter` may be null.
struct platform_suspend_ops {
    int (*valid)(suspend_state_t state);
    int (*begin)(suspend_state_t state);
    int (*prepare)(void);
    int (*prepare_late)(void);
    int (*enter)(suspend_state_t state);
    void (*wake)(void);
    void (*finish)(void);
    bool (*suspend_again)(void);
    void (*end)(void);
    void (*recover)(void);
};

// Optional platform hooks around suspend to idle.
struct platform_freeze_ops {
    int (*begin)(void);
    void (*end)(void);
};

// A label of /sys/power/state and the state it enters (0: not available).
struct pm_sleep_state {
    const char *label;
    suspend_state_t state;
};

extern "C" {

// ---- Notifier chain.
int register_pm_notifier(struct notifier_block *nb);
int unregister_pm_notifier(struct notifier_block *nb);
// 0, or the negative error of the answer that stopped the walk.
int pm_notifier_call_chain(unsigned long val);

// ---- The system-sleep lock.
extern struct mutex pm_mutex;
void lock_system_sleep(void);
void unlock_system_sleep(void);

// ---- Configuration shown in /sys/power.
extern struct pm_sleep_state pm_states[PM_SUSPEND_MAX];
extern bool relative_states;
extern int pm_test_level;
extern int pm_async_enabled;
extern bool pm_print_times_enabled;
extern unsigned int freeze_timeout_msecs;
extern struct suspend_stats suspend_stats;
// The freezable workqueue "pm".
extern struct workqueue_struct *pm_wq;
// /sys/power; other sleep code adds its files with sysfs_create_group().
extern struct kobject *power_kobj;
// Adds a group of files to /sys/power (after the core's own files).
int pm_sysfs_add_group(const struct attribute_group *grp);

// ---- Sleep statistics (device phases record their failures here).
void dpm_save_failed_dev(const char *name);
void dpm_save_failed_errno(int err);
void dpm_save_failed_step(enum suspend_stat_step step);

// ---- Console switch around sleep.
// 0 after switching to the sleep terminal, 1 when nothing was redirected.
int pm_prepare_console(void);
void pm_restore_console(void);
void pm_vt_switch_required(struct device *dev, bool required);
void pm_vt_switch_unregister(struct device *dev);

// ---- The system-wide freezer.
int freeze_processes(void);
int freeze_kernel_threads(void);
void thaw_processes(void);
void thaw_kernel_threads(void);

// ---- Suspend to RAM and to idle.
void suspend_set_ops(const struct platform_suspend_ops *ops);
int suspend_valid_only_mem(suspend_state_t state);
void freeze_set_ops(const struct platform_freeze_ops *ops);
// Ends suspend to idle; callable from interrupt context.
void freeze_wake(void);
int pm_suspend(suspend_state_t state);
int suspend_devices_and_enter(suspend_state_t state);
void arch_suspend_disable_irqs(void);
void arch_suspend_enable_irqs(void);
// Test-level wait: when `level` is the current test level, log, busy-wait
// five seconds and answer 1 (take the test exit); else 0.
int suspend_test(int level);

} // extern "C"

static inline bool pm_suspend_valid_state(suspend_state_t s) { return s >= PM_SUSPEND_MIN && s < PM_SUSPEND_MAX; }
