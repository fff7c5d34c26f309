// The power/ directory of every device: run-time PM control and
// statistics, the asynchronous-suspend switch, wake-up control and
// statistics, and the PM QoS files.  The base group creates the directory;
// the others are merged into it when they apply to the device, and taken
// out again when they stop applying (a device loses its run-time
// callbacks, its wake-up capability, its exposed QoS request).
//
// Writers that change run-time PM settings hold the device lock; readers
// of counters hold the device's power lock so that they see one state.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/kstrtox.h>
#include <tovix/math64.h>
#include <tovix/pm.h>
#include <tovix/pm_qos.h>
#include <tovix/pm_runtime.h>
#include <tovix/pm_wakeup.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/time.h>
#include <tovix/vsprintf.h>

namespace {

const char power_group_name[] = "power";

// The length of a written word up to its first newline.
size_t word_len(const char *buf, size_t n)
{
    const char *cp = static_cast<const char *>(memchr(buf, '\n', n));
    return cp ? static_cast<size_t>(cp - buf) : n;
}

bool word_is(const char *buf, size_t n, const char *word)
{
    size_t len = word_len(buf, n);
    return len == strlen(word) && strncmp(buf, word, len) == 0;
}

// ---- Run-time PM.

ssize_t control_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", dev->power.runtime_auto ? "auto" : "on");
}

ssize_t control_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
    bool allow;
    if (word_is(buf, n, "auto"))
        allow = true;
    else if (word_is(buf, n, "on"))
        allow = false;
    else
        return -EINVAL;
    device_lock(dev);
    if (allow)
        pm_runtime_allow(dev);
    else
        pm_runtime_forbid(dev);
    device_unlock(dev);
    return static_cast<ssize_t>(n);
}

ssize_t runtime_active_time_show(struct device *dev, struct device_attribute *, char *buf)
{
    spin_lock_irq(&dev->power.lock);
    update_pm_runtime_accounting(dev);
    int ret = sprintf(buf, "%i\n", jiffies_to_msecs(dev->power.active_jiffies));
    spin_unlock_irq(&dev->power.lock);
    return ret;
}

ssize_t runtime_suspended_time_show(struct device *dev, struct device_attribute *, char *buf)
{
    spin_lock_irq(&dev->power.lock);
    update_pm_runtime_accounting(dev);
    int ret = sprintf(buf, "%i\n", jiffies_to_msecs(dev->power.suspended_jiffies));
    spin_unlock_irq(&dev->power.lock);
    return ret;
}

ssize_t runtime_status_show(struct device *dev, struct device_attribute *, char *buf)
{
    const char *p;

    if (dev->power.runtime_error) {
        p = "error\n";
    } else if (dev->power.disable_depth) {
        p = "unsupported\n";
    } else {
        switch (dev->power.runtime_status) {
        case RPM_SUSPENDED:
            p = "suspended\n";
            break;
        case RPM_SUSPENDING:
            p = "suspending\n";
            break;
        case RPM_RESUMING:
            p = "resuming\n";
            break;
        case RPM_ACTIVE:
            p = "active\n";
            break;
        default:
            return -EIO;
        }
    }
    return sprintf(buf, "%s", p);
}

ssize_t autosuspend_delay_ms_show(struct device *dev, struct device_attribute *, char *buf)
{
    if (!dev->power.use_autosuspend)
        return -EIO;
    return sprintf(buf, "%d\n", dev->power.autosuspend_delay);
}

ssize_t autosuspend_delay_ms_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
    long delay;

    if (!dev->power.use_autosuspend)
        return -EIO;
    if (kstrtol(buf, 10, &delay) != 0 || delay != static_cast<long>(static_cast<int>(delay)))
        return -EINVAL;
    device_lock(dev);
    pm_runtime_set_autosuspend_delay(dev, static_cast<int>(delay));
    device_unlock(dev);
    return static_cast<ssize_t>(n);
}

ssize_t runtime_usage_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", atomic_read(&dev->power.usage_count));
}

ssize_t runtime_active_kids_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", dev->power.ignore_children ? 0 : atomic_read(&dev->power.child_count));
}

ssize_t runtime_enabled_show(struct device *dev, struct device_attribute *, char *buf)
{
    if (dev->power.disable_depth && !dev->power.runtime_auto)
        return sprintf(buf, "disabled & forbidden\n");
    if (dev->power.disable_depth)
        return sprintf(buf, "disabled\n");
    if (!dev->power.runtime_auto)
        return sprintf(buf, "forbidden\n");
    return sprintf(buf, "enabled\n");
}

// ---- Asynchronous suspend.

ssize_t async_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", dev->power.async_suspend ? "enabled" : "disabled");
}

ssize_t async_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
    bool enable;
    if (word_is(buf, n, "enabled"))
        enable = true;
    else if (word_is(buf, n, "disabled"))
        enable = false;
    else
        return -EINVAL;
    // A device in a transition keeps the mode it entered it with.
    if (!dev->power.is_prepared)
        dev->power.async_suspend = enable;
    return static_cast<ssize_t>(n);
}

// ---- Wake-up.

ssize_t wakeup_show(struct device *dev, struct device_attribute *, char *buf)
{
    const char *state = "";
    if (dev->power.can_wakeup)
        state = dev->power.wakeup ? "enabled" : "disabled";
    return sprintf(buf, "%s\n", state);
}

ssize_t wakeup_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
    if (!dev->power.can_wakeup)
        return -EINVAL;
    if (word_is(buf, n, "enabled"))
        device_set_wakeup_enable(dev, true);
    else if (word_is(buf, n, "disabled"))
        device_set_wakeup_enable(dev, false);
    else
        return -EINVAL;
    return static_cast<ssize_t>(n);
}

s64 ktime_to_msecs(ktime_t t)
{
    if (t <= 0)
        return 0;
    u64 ns = static_cast<u64>(t);
    do_div(ns, 1000000u);
    return static_cast<s64>(ns);
}

// A counter of the device's source, or an empty line without one.
template <typename Get>
ssize_t wakeup_stat_show(struct device *dev, char *buf, const char *fmt, Get get)
{
    spin_lock_irq(&dev->power.lock);
    struct wakeup_source *ws = dev->power.wakeup;
    int ret = ws ? sprintf(buf, fmt, get(ws)) : sprintf(buf, "\n");
    spin_unlock_irq(&dev->power.lock);
    return ret;
}

ssize_t wakeup_count_show(struct device *dev, struct device_attribute *, char *buf)
{
    return wakeup_stat_show(dev, buf, "%lu\n", [](struct wakeup_source *ws) { return (unsigned long)ws->event_count; });
}

ssize_t wakeup_active_count_show(struct device *dev, struct device_attribute *, char *buf)
{
    return wakeup_stat_show(dev, buf, "%lu\n", [](struct wakeup_source *ws) { return (unsigned long)ws->active_count; });
}

ssize_t wakeup_abort_count_show(struct device *dev, struct device_attribute *, char *buf)
{
    return wakeup_stat_show(dev, buf, "%lu\n", [](struct wakeup_source *ws) { return (unsigned long)ws->wakeup_count; });
}

ssize_t wakeup_expire_count_show(struct device *dev, struct device_attribute *, char *buf)
{
    return wakeup_stat_show(dev, buf, "%lu\n", [](struct wakeup_source *ws) { return (unsigned long)ws->expire_count; });
}

ssize_t wakeup_active_show(struct device *dev, struct device_attribute *, char *buf)
{
    return wakeup_stat_show(dev, buf, "%u\n", [](struct wakeup_source *ws) { return (unsigned int)ws->active; });
}

ssize_t wakeup_total_time_ms_show(struct device *dev, struct device_attribute *, char *buf)
{
    return wakeup_stat_show(dev, buf, "%lld\n",
                            [](struct wakeup_source *ws) { return (long long)ktime_to_msecs(ws->total_time); });
}

ssize_t wakeup_max_time_ms_show(struct device *dev, struct device_attribute *, char *buf)
{
    return wakeup_stat_show(dev, buf, "%lld\n",
                            [](struct wakeup_source *ws) { return (long long)ktime_to_msecs(ws->max_time); });
}

ssize_t wakeup_last_time_ms_show(struct device *dev, struct device_attribute *, char *buf)
{
    return wakeup_stat_show(dev, buf, "%lld\n",
                            [](struct wakeup_source *ws) { return (long long)ktime_to_msecs(ws->last_time); });
}

// ---- PM QoS.

ssize_t pm_qos_resume_latency_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", dev_pm_qos_requested_resume_latency(dev));
}

ssize_t pm_qos_resume_latency_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
    int value;
    if (kstrtoint(buf, 0, &value) != 0 || value < 0)
        return -EINVAL;
    int ret = dev_pm_qos_update_request(dev->power.qos->resume_latency_req, value);
    return ret < 0 ? ret : static_cast<ssize_t>(n);
}

ssize_t pm_qos_latency_tolerance_show(struct device *dev, struct device_attribute *, char *buf)
{
    s32 value = dev_pm_qos_get_user_latency_tolerance(dev);
    if (value < 0)
        return sprintf(buf, "auto\n");
    if (value == PM_QOS_LATENCY_ANY)
        return sprintf(buf, "any\n");
    return sprintf(buf, "%d\n", value);
}

ssize_t pm_qos_latency_tolerance_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
    int value;
    if (kstrtoint(buf, 0, &value) != 0) {
        if (!strcmp(buf, "auto") || !strcmp(buf, "auto\n"))
            value = -1;
        else if (!strcmp(buf, "any") || !strcmp(buf, "any\n"))
            value = PM_QOS_LATENCY_ANY;
        else
            return -EINVAL;
    }
    int ret = dev_pm_qos_update_user_latency_tolerance(dev, value);
    return ret < 0 ? ret : static_cast<ssize_t>(n);
}

ssize_t qos_flag_show(struct device *dev, char *buf, s32 flag)
{
    return sprintf(buf, "%d\n", !!(dev_pm_qos_requested_flags(dev) & flag));
}

ssize_t qos_flag_store(struct device *dev, const char *buf, size_t n, s32 flag)
{
    int set;
    if (kstrtoint(buf, 0, &set) != 0 || (set != 0 && set != 1))
        return -EINVAL;
    int ret = dev_pm_qos_update_flags(dev, flag, set != 0);
    return ret < 0 ? ret : static_cast<ssize_t>(n);
}

ssize_t pm_qos_no_power_off_show(struct device *dev, struct device_attribute *, char *buf)
{
    return qos_flag_show(dev, buf, PM_QOS_FLAG_NO_POWER_OFF);
}
ssize_t pm_qos_no_power_off_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
    return qos_flag_store(dev, buf, n, PM_QOS_FLAG_NO_POWER_OFF);
}
ssize_t pm_qos_remote_wakeup_show(struct device *dev, struct device_attribute *, char *buf)
{
    return qos_flag_show(dev, buf, PM_QOS_FLAG_REMOTE_WAKEUP);
}
ssize_t pm_qos_remote_wakeup_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
    return qos_flag_store(dev, buf, n, PM_QOS_FLAG_REMOTE_WAKEUP);
}

// ---- The groups.

struct device_attribute dev_attr_async = {{"async", 0644}, async_show, async_store};
struct device_attribute dev_attr_runtime_status = {{"runtime_status", 0444}, runtime_status_show, nullptr};
struct device_attribute dev_attr_runtime_usage = {{"runtime_usage", 0444}, runtime_usage_show, nullptr};
struct device_attribute dev_attr_runtime_active_kids = {{"runtime_active_kids", 0444}, runtime_active_kids_show,
                                                        nullptr};
struct device_attribute dev_attr_runtime_enabled = {{"runtime_enabled", 0444}, runtime_enabled_show, nullptr};

struct attribute *power_attrs[] = {
    &dev_attr_async.attr,         &dev_attr_runtime_status.attr,  &dev_attr_runtime_usage.attr,
    &dev_attr_runtime_active_kids.attr, &dev_attr_runtime_enabled.attr, nullptr,
};
const struct attribute_group pm_attr_group = {power_group_name, nullptr, power_attrs, nullptr};

struct device_attribute dev_attr_control = {{"control", 0644}, control_show, control_store};
struct device_attribute dev_attr_runtime_suspended_time = {{"runtime_suspended_time", 0444},
                                                           runtime_suspended_time_show, nullptr};
struct device_attribute dev_attr_runtime_active_time = {{"runtime_active_time", 0444}, runtime_active_time_show,
                                                        nullptr};
struct device_attribute dev_attr_autosuspend_delay_ms = {{"autosuspend_delay_ms", 0644}, autosuspend_delay_ms_show,
                                                         autosuspend_delay_ms_store};

struct attribute *runtime_attrs[] = {
    &dev_attr_control.attr, &dev_attr_runtime_suspended_time.attr, &dev_attr_runtime_active_time.attr,
    &dev_attr_autosuspend_delay_ms.attr, nullptr,
};
const struct attribute_group pm_runtime_attr_group = {power_group_name, nullptr, runtime_attrs, nullptr};

struct device_attribute dev_attr_wakeup = {{"wakeup", 0644}, wakeup_show, wakeup_store};
struct device_attribute dev_attr_wakeup_count = {{"wakeup_count", 0444}, wakeup_count_show, nullptr};
struct device_attribute dev_attr_wakeup_active_count = {{"wakeup_active_count", 0444}, wakeup_active_count_show,
                                                        nullptr};
struct device_attribute dev_attr_wakeup_abort_count = {{"wakeup_abort_count", 0444}, wakeup_abort_count_show,
                                                       nullptr};
struct device_attribute dev_attr_wakeup_expire_count = {{"wakeup_expire_count", 0444}, wakeup_expire_count_show,
                                                        nullptr};
struct device_attribute dev_attr_wakeup_active = {{"wakeup_active", 0444}, wakeup_active_show, nullptr};
struct device_attribute dev_attr_wakeup_total_time_ms = {{"wakeup_total_time_ms", 0444}, wakeup_total_time_ms_show,
                                                         nullptr};
struct device_attribute dev_attr_wakeup_max_time_ms = {{"wakeup_max_time_ms", 0444}, wakeup_max_time_ms_show,
                                                       nullptr};
struct device_attribute dev_attr_wakeup_last_time_ms = {{"wakeup_last_time_ms", 0444}, wakeup_last_time_ms_show,
                                                        nullptr};

struct attribute *wakeup_attrs[] = {
    &dev_attr_wakeup.attr,
    &dev_attr_wakeup_count.attr,
    &dev_attr_wakeup_active_count.attr,
    &dev_attr_wakeup_abort_count.attr,
    &dev_attr_wakeup_expire_count.attr,
    &dev_attr_wakeup_active.attr,
    &dev_attr_wakeup_total_time_ms.attr,
    &dev_attr_wakeup_max_time_ms.attr,
    &dev_attr_wakeup_last_time_ms.attr,
    nullptr,
};
const struct attribute_group pm_wakeup_attr_group = {power_group_name, nullptr, wakeup_attrs, nullptr};

struct device_attribute dev_attr_pm_qos_resume_latency_us = {
    {"pm_qos_resume_latency_us", 0644}, pm_qos_resume_latency_show, pm_qos_resume_latency_store};
struct attribute *pm_qos_resume_latency_attrs[] = {&dev_attr_pm_qos_resume_latency_us.attr, nullptr};
const struct attribute_group pm_qos_resume_latency_attr_group = {power_group_name, nullptr,
                                                                 pm_qos_resume_latency_attrs, nullptr};

struct device_attribute dev_attr_pm_qos_latency_tolerance_us = {
    {"pm_qos_latency_tolerance_us", 0644}, pm_qos_latency_tolerance_show, pm_qos_latency_tolerance_store};
struct attribute *pm_qos_latency_tolerance_attrs[] = {&dev_attr_pm_qos_latency_tolerance_us.attr, nullptr};
const struct attribute_group pm_qos_latency_tolerance_attr_group = {power_group_name, nullptr,
                                                                    pm_qos_latency_tolerance_attrs, nullptr};

struct device_attribute dev_attr_pm_qos_no_power_off = {{"pm_qos_no_power_off", 0644}, pm_qos_no_power_off_show,
                                                        pm_qos_no_power_off_store};
struct device_attribute dev_attr_pm_qos_remote_wakeup = {{"pm_qos_remote_wakeup", 0644}, pm_qos_remote_wakeup_show,
                                                         pm_qos_remote_wakeup_store};
struct attribute *pm_qos_flags_attrs[] = {&dev_attr_pm_qos_no_power_off.attr, &dev_attr_pm_qos_remote_wakeup.attr,
                                          nullptr};
const struct attribute_group pm_qos_flags_attr_group = {power_group_name, nullptr, pm_qos_flags_attrs, nullptr};

} // namespace

extern "C" {

int dpm_sysfs_add(struct device *dev)
{
    int rc = sysfs_create_group(&dev->kobj, &pm_attr_group);
    if (rc)
        return rc;
    if (!dev->power.no_callbacks) {
        rc = sysfs_merge_group(&dev->kobj, &pm_runtime_attr_group);
        if (rc)
            goto err_out;
    }
    if (dev->power.can_wakeup) {
        rc = sysfs_merge_group(&dev->kobj, &pm_wakeup_attr_group);
        if (rc)
            goto err_runtime;
    }
    if (dev->power.set_latency_tolerance) {
        rc = sysfs_merge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
        if (rc)
            goto err_wakeup;
    }
    return 0;

err_wakeup:
    sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group);
err_runtime:
    sysfs_unmerge_group(&dev->kobj, &pm_runtime_attr_group);
err_out:
    sysfs_remove_group(&dev->kobj, &pm_attr_group);
    return rc;
}

void dpm_sysfs_remove(struct device *dev)
{
    sysfs_unmerge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
    // The QoS teardown also takes the exposed request files away.
    dev_pm_qos_constraints_destroy(dev);
    rpm_sysfs_remove(dev);
    sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group);
    sysfs_remove_group(&dev->kobj, &pm_attr_group);
}

int wakeup_sysfs_add(struct device *dev) { return sysfs_merge_group(&dev->kobj, &pm_wakeup_attr_group); }
void wakeup_sysfs_remove(struct device *dev) { sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group); }

int pm_qos_sysfs_add_resume_latency(struct device *dev)
{
    return sysfs_merge_group(&dev->kobj, &pm_qos_resume_latency_attr_group);
}
void pm_qos_sysfs_remove_resume_latency(struct device *dev)
{
    sysfs_unmerge_group(&dev->kobj, &pm_qos_resume_latency_attr_group);
}

int pm_qos_sysfs_add_flags(struct device *dev) { return sysfs_merge_group(&dev->kobj, &pm_qos_flags_attr_group); }
void pm_qos_sysfs_remove_flags(struct device *dev) { sysfs_unmerge_group(&dev->kobj, &pm_qos_flags_attr_group); }

int pm_qos_sysfs_add_latency_tolerance(struct device *dev)
{
    return sysfs_merge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
}
void pm_qos_sysfs_remove_latency_tolerance(struct device *dev)
{
    sysfs_unmerge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
}

void rpm_sysfs_remove(struct device *dev) { sysfs_unmerge_group(&dev->kobj, &pm_runtime_attr_group); }

} // extern "C"
