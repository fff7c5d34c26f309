// The shared core of system sleep: the system-sleep lock, the notifier
// chain, /sys/power and its control files, the sleep statistics, and the
// workqueue "pm".
//
// The files only configure and start transitions; the transitions are
// suspend.cpp's and hibernation's.  Every file that changes sleep
// configuration in a way a running transition could see takes the
// system-sleep lock.
#include <tovix/debugfs.h>
#include <tovix/errno.h>
#include <tovix/freezer.h>
#include <tovix/fs.h>
#include <tovix/hibernation.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/kstrtox.h>
#include <tovix/notifier.h>
#include <tovix/pm_wakeup.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <tovix/suspend.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>

#include "power.h"

namespace {

BLOCKING_NOTIFIER_HEAD(pm_chain_head);

constexpr const char *pm_tests[__TEST_AFTER_LAST] = {
    "none", "core", "processors", "platform", "devices", "freezer",
};

} // namespace

extern "C" {

DEFINE_MUTEX(pm_mutex);
int pm_test_level = TEST_NONE;
int pm_async_enabled = 1;
bool pm_print_times_enabled;
struct suspend_stats suspend_stats;
struct workqueue_struct *pm_wq;
struct kobject *power_kobj;

// ---- The system-sleep lock.  Its holder is about to freeze every other
// task and must not be counted among those the freezer waits for.

void lock_system_sleep(void)
{
    current->flags |= PF_FREEZER_SKIP;
    mutex_lock(&pm_mutex);
}

void unlock_system_sleep(void)
{
    // The mark goes first: a freeze started by someone else meanwhile
    // must not find this task skipped once it runs on.
    current->flags &= ~PF_FREEZER_SKIP;
    mutex_unlock(&pm_mutex);
}

// ---- Notifier chain.

int register_pm_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&pm_chain_head, nb); }

int unregister_pm_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&pm_chain_head, nb);
}

int pm_notifier_call_chain(unsigned long val)
{
    int ret = blocking_notifier_call_chain(&pm_chain_head, val, nullptr);
    return notifier_to_errno(ret);
}

// ---- Sleep statistics.

void dpm_save_failed_dev(const char *name)
{
    strlcpy(suspend_stats.failed_devs[suspend_stats.last_failed_dev], name,
            sizeof(suspend_stats.failed_devs[0]));
    suspend_stats.last_failed_dev = (suspend_stats.last_failed_dev + 1) % REC_FAILED_NUM;
}

void dpm_save_failed_errno(int err)
{
    suspend_stats.errno[suspend_stats.last_failed_errno] = err;
    suspend_stats.last_failed_errno = (suspend_stats.last_failed_errno + 1) % REC_FAILED_NUM;
}

void dpm_save_failed_step(enum suspend_stat_step step)
{
    suspend_stats.failed_steps[suspend_stats.last_failed_step] = step;
    suspend_stats.last_failed_step = (suspend_stats.last_failed_step + 1) % REC_FAILED_NUM;
}

// Whichever of the core's init and another sleep file's comes first makes
// the directory; both run at start-up, one after the other.
static struct kobject *power_kobj_get(void)
{
    if (!power_kobj)
        power_kobj = kobject_create_and_add("power", nullptr);
    return power_kobj;
}

int pm_sysfs_add_group(const struct attribute_group *grp)
{
    struct kobject *kobj = power_kobj_get();
    if (!kobj)
        return -ENOMEM;
    return sysfs_create_group(kobj, grp);
}

} // extern "C"

namespace {

const char *suspend_step_name(enum suspend_stat_step step)
{
    switch (step) {
    case SUSPEND_FREEZE:
        return "freeze";
    case SUSPEND_PREPARE:
        return "prepare";
    case SUSPEND_SUSPEND:
        return "suspend";
    case SUSPEND_SUSPEND_LATE:
        return "suspend_late";
    case SUSPEND_SUSPEND_NOIRQ:
        return "suspend_noirq";
    case SUSPEND_RESUME_NOIRQ:
        return "resume_noirq";
    case SUSPEND_RESUME_EARLY:
        return "resume_early";
    case SUSPEND_RESUME:
        return "resume";
    }
    return "";
}

int suspend_stats_show(struct seq_file *s, void *)
{
    const struct suspend_stats &st = suspend_stats;
    const struct {
        const char *name;
        int value;
    } counters[] = {
        {"success", st.success},
        {"fail", st.fail},
        {"failed_freeze", st.failed_freeze},
        {"failed_prepare", st.failed_prepare},
        {"failed_suspend", st.failed_suspend},
        {"failed_suspend_late", st.failed_suspend_late},
        {"failed_suspend_noirq", st.failed_suspend_noirq},
        {"failed_resume", st.failed_resume},
        {"failed_resume_early", st.failed_resume_early},
        {"failed_resume_noirq", st.failed_resume_noirq},
    };
    for (const auto &c : counters)
        seq_printf(s, "%s: %d\n", c.name, c.value);

    // Most recent first: the slot before each ring's index, then the other.
    int last_dev = (st.last_failed_dev + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
    int last_errno = (st.last_failed_errno + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
    int last_step = (st.last_failed_step + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
    seq_printf(s, "failures:\n  last_failed_dev:\t%-s\n", st.failed_devs[last_dev]);
    for (int i = 1; i < REC_FAILED_NUM; i++)
        seq_printf(s, "\t\t\t%-s\n", st.failed_devs[(last_dev + REC_FAILED_NUM - i) % REC_FAILED_NUM]);
    seq_printf(s, "  last_failed_errno:\t%-d\n", st.errno[last_errno]);
    for (int i = 1; i < REC_FAILED_NUM; i++)
        seq_printf(s, "\t\t\t%-d\n", st.errno[(last_errno + REC_FAILED_NUM - i) % REC_FAILED_NUM]);
    seq_printf(s, "  last_failed_step:\t%-s\n", suspend_step_name(st.failed_steps[last_step]));
    for (int i = 1; i < REC_FAILED_NUM; i++)
        seq_printf(s, "\t\t\t%-s\n",
                   suspend_step_name(st.failed_steps[(last_step + REC_FAILED_NUM - i) % REC_FAILED_NUM]));
    return 0;
}

int suspend_stats_open(struct inode *, struct file *file) { return single_open(file, suspend_stats_show, nullptr); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const struct file_operations suspend_stats_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = suspend_stats_open,
    .release = single_release,
};
#pragma GCC diagnostic pop

int __init pm_debugfs_init(void)
{
    debugfs_create_file("suspend_stats", 0444, nullptr, nullptr, &suspend_stats_operations);
    return 0;
}

// ---- /sys/power.

// Length of a written word: up to the first newline, or all of it.
size_t word_len(const char *buf, size_t n)
{
    const char *p = static_cast<const char *>(memchr(buf, '\n', n));
    return p ? static_cast<size_t>(p - buf) : n;
}

// Replaces the trailing separator of a word list by the newline that ends
// the file; an empty list is just the newline.
ssize_t end_word_list(char *buf, char *s)
{
    if (s != buf)
        s--;
    *s++ = '\n';
    return s - buf;
}

ssize_t state_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    char *s = buf;
    for (int i = PM_SUSPEND_MIN; i < PM_SUSPEND_MAX; i++)
        if (pm_states[i].state)
            s += sprintf(s, "%s ", pm_states[i].label);
    if (hibernation_available())
        s += sprintf(s, "disk ");
    return end_word_list(buf, s);
}

suspend_state_t decode_state(const char *buf, size_t n)
{
    size_t len = word_len(buf, n);
    if (len == 4 && !strncmp(buf, "disk", 4))
        return PM_SUSPEND_MAX;
    for (int i = PM_SUSPEND_MIN; i < PM_SUSPEND_MAX; i++) {
        const char *label = pm_states[i].label;
        if (pm_states[i].state && strlen(label) == len && !strncmp(buf, label, len))
            return pm_states[i].state;
    }
    return PM_SUSPEND_ON;
}

ssize_t state_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    suspend_state_t state = decode_state(buf, n);
    int error = state == PM_SUSPEND_MAX ? hibernate() : pm_suspend(state);
    return error ? error : static_cast<ssize_t>(n);
}

ssize_t pm_async_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", pm_async_enabled);
}

ssize_t pm_async_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    unsigned long val;
    if (kstrtoul(buf, 10, &val) || val > 1)
        return -EINVAL;
    pm_async_enabled = static_cast<int>(val);
    return static_cast<ssize_t>(n);
}

ssize_t wakeup_count_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    unsigned int val;
    // False only when the wait for events in progress was interrupted.
    return pm_get_wakeup_count(&val, true) ? sprintf(buf, "%u\n", val) : -EINTR;
}

ssize_t wakeup_count_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    unsigned int val;
    ssize_t error = -EINVAL;
    lock_system_sleep();
    if (sscanf(buf, "%u", &val) == 1) {
        if (pm_save_wakeup_count(val))
            error = static_cast<ssize_t>(n);
        else
            pm_print_active_wakeup_sources();
    }
    unlock_system_sleep();
    return error;
}

ssize_t pm_test_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    char *s = buf;
    for (int level = TEST_FIRST; level <= TEST_MAX; level++)
        s += sprintf(s, level == pm_test_level ? "[%s] " : "%s ", pm_tests[level]);
    return end_word_list(buf, s);
}

ssize_t pm_test_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    size_t len = word_len(buf, n);
    ssize_t error = -EINVAL;
    lock_system_sleep();
    for (int level = TEST_FIRST; level <= TEST_MAX; level++) {
        if (strlen(pm_tests[level]) == len && !strncmp(buf, pm_tests[level], len)) {
            pm_test_level = level;
            error = static_cast<ssize_t>(n);
            break;
        }
    }
    unlock_system_sleep();
    return error;
}

ssize_t pm_print_times_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", pm_print_times_enabled);
}

ssize_t pm_print_times_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    unsigned long val;
    if (kstrtoul(buf, 10, &val) || val > 1)
        return -EINVAL;
    pm_print_times_enabled = val != 0;
    return static_cast<ssize_t>(n);
}

ssize_t pm_freeze_timeout_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", freeze_timeout_msecs);
}

ssize_t pm_freeze_timeout_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    unsigned int val;
    if (kstrtouint(buf, 10, &val))
        return -EINVAL;
    freeze_timeout_msecs = val;
    return static_cast<ssize_t>(n);
}

#define POWER_ATTR(_name) struct kobj_attribute _name##_attr = {{#_name, 0644}, _name##_show, _name##_store}

POWER_ATTR(state);
POWER_ATTR(pm_async);
POWER_ATTR(wakeup_count);
POWER_ATTR(pm_test);
POWER_ATTR(pm_print_times);
POWER_ATTR(pm_freeze_timeout);

struct attribute *g[] = {
    &state_attr.attr,          &pm_async_attr.attr,       &wakeup_count_attr.attr,
    &pm_test_attr.attr,        &pm_print_times_attr.attr, &pm_freeze_timeout_attr.attr,
    nullptr,
};

const struct attribute_group attr_group = {nullptr, nullptr, g, nullptr};

int __init pm_init(void)
{
    pm_wq = alloc_workqueue("pm", WQ_FREEZABLE, 0);
    if (!pm_wq)
        return -ENOMEM;
    hibernate_image_size_init();
    hibernate_reserved_size_init();
    if (!power_kobj_get())
        return -ENOMEM;
    int error = sysfs_create_group(power_kobj, &attr_group);
    if (error)
        return error;
    pm_print_times_enabled = initcall_debug;
    return 0;
}

} // namespace

core_initcall(pm_init);
late_initcall(pm_debugfs_init);
