// The sysfs files of each clock: six read through the class's attribute
// group, and wakealarm added per clock when its parent can wake the
// machine.  No lock of their own: every interface call takes `ops_lock`.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/kstrtox.h>
#include <tovix/pm_wakeup.h>
#include <tovix/rtc.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>

namespace {

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", to_rtc_device(dev)->name);
}

ssize_t date_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct rtc_time tm;
    int err = rtc_read_time(to_rtc_device(dev), &tm);
    if (err)
        return err;
    return sprintf(buf, "%04d-%02d-%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

ssize_t time_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct rtc_time tm;
    int err = rtc_read_time(to_rtc_device(dev), &tm);
    if (err)
        return err;
    return sprintf(buf, "%02d:%02d:%02d\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

ssize_t since_epoch_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct rtc_time tm;
    int err = rtc_read_time(to_rtc_device(dev), &tm);
    if (err)
        return err;
    unsigned long secs = 0;
    rtc_tm_to_time(&tm, &secs);
    return sprintf(buf, "%lu\n", secs);
}

ssize_t max_user_freq_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", to_rtc_device(dev)->max_user_freq);
}

ssize_t max_user_freq_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
    unsigned long val = 0;
    int err = kstrtoul(buf, 0, &val);
    if (err)
        return err;
    if (val == 0 || val >= 4096)
        return -EINVAL;
    to_rtc_device(dev)->max_user_freq = (int)val;
    return (ssize_t)n;
}

ssize_t hctosys_show(struct device *dev, struct device_attribute *, char *buf)
{
    bool set_it = rtc_hctosys_ret == 0 && strcmp(dev_name(&to_rtc_device(dev)->dev), "rtc0") == 0;
    return sprintf(buf, set_it ? "1\n" : "0\n");
}

ssize_t wakealarm_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct rtc_wkalrm alarm;
    int err = rtc_read_alarm(to_rtc_device(dev), &alarm);
    if (err)
        return err;
    if (!alarm.enabled)
        return 0;
    unsigned long secs = 0;
    rtc_tm_to_time(&alarm.time, &secs);
    return sprintf(buf, "%lu\n", secs);
}

// An armed alarm is never overwritten except by an explicit push ("+=N");
// anything not in the future disarms.
ssize_t wakealarm_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
    struct rtc_device *rtc = to_rtc_device(dev);
    struct rtc_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err < 0)
        return err;
    unsigned long now = 0;
    rtc_tm_to_time(&tm, &now);

    bool push = false;
    bool relative = false;
    const char *text = buf;
    if (text[0] == '+' && text[1] == '=') {
        push = true;
        text += 2;
    } else if (text[0] == '+') {
        relative = true;
        text += 1;
    }
    unsigned long number = 0;
    err = kstrtoul(text, 0, &number);
    if (err)
        return err;
    unsigned long alarm = relative ? now + number : number;

    struct rtc_wkalrm record = {};
    if (alarm > now || push) {
        err = rtc_read_alarm(rtc, &record);
        if (err < 0)
            return err;
        if (record.enabled) {
            if (!push)
                return -EBUSY;
            unsigned long armed = 0;
            rtc_tm_to_time(&record.time, &armed);
            alarm = number + armed;
        } else if (push) {
            return -EINVAL;
        }
        record.enabled = 1;
    } else {
        // Disarmed, with a stored time that is still valid and ahead.
        record.enabled = 0;
        alarm = now + 300;
    }
    record.pending = 0;
    rtc_time_to_tm(alarm, &record.time);
    err = rtc_set_alarm(rtc, &record);
    return err < 0 ? err : (ssize_t)n;
}

struct device_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};
struct device_attribute dev_attr_date = {{"date", 0444}, date_show, nullptr};
struct device_attribute dev_attr_time = {{"time", 0444}, time_show, nullptr};
struct device_attribute dev_attr_since_epoch = {{"since_epoch", 0444}, since_epoch_show, nullptr};
struct device_attribute dev_attr_max_user_freq = {{"max_user_freq", 0644}, max_user_freq_show,
                                                  max_user_freq_store};
struct device_attribute dev_attr_hctosys = {{"hctosys", 0444}, hctosys_show, nullptr};
struct device_attribute dev_attr_wakealarm = {{"wakealarm", 0644}, wakealarm_show, wakealarm_store};

struct attribute *rtc_attrs[] = {
    &dev_attr_name.attr, &dev_attr_date.attr,    &dev_attr_time.attr, &dev_attr_since_epoch.attr,
    &dev_attr_max_user_freq.attr, &dev_attr_hctosys.attr, nullptr,
};

struct attribute_group rtc_attr_group = {nullptr, nullptr, rtc_attrs, nullptr};

const struct attribute_group *rtc_attr_groups[] = {&rtc_attr_group, nullptr};

bool rtc_does_wakealarm(struct rtc_device *rtc)
{
    if (!rtc->dev.parent || !device_can_wakeup(rtc->dev.parent))
        return false;
    return rtc->ops && rtc->ops->set_alarm != nullptr;
}

} // namespace

extern "C" {

const struct attribute_group **rtc_get_dev_attribute_groups(void) { return rtc_attr_groups; }

void rtc_sysfs_add_device(struct rtc_device *rtc)
{
    if (!rtc_does_wakealarm(rtc))
        return;
    int err = device_create_file(&rtc->dev, &dev_attr_wakealarm);
    if (err)
        dev_err(rtc->dev.parent, "failed to create alarm attribute, %d\n", err);
}

void rtc_sysfs_del_device(struct rtc_device *rtc)
{
    // Whether the file was made is decided by the same test, while the
    // driver is still attached.
    if (rtc_does_wakealarm(rtc))
        device_remove_file(&rtc->dev, &dev_attr_wakealarm);
}

} // extern "C"
