// The "rtc" device class: registration and removal of clocks, their
// numbering, finding a clock by name for kernel clients, and the class's
// own suspend and resume, which measure the time spent asleep on "rtc0".
//
// A clock's record lives as long as its embedded device: unregistration
// only cuts the driver off (`ops` = NULL under `ops_lock`), so that a
// client still holding the clock gets -ENODEV instead of a freed record.
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/gfp.h>
#include <tovix/errno.h>
#include <tovix/idr.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/module.h>
#include <tovix/pm.h>
#include <tovix/pm_wakeup.h>
#include <tovix/printk.h>
#include <tovix/rtc.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
struct class_ *rtc_class;
}

namespace {

struct ida rtc_ida;

void rtc_device_release(struct device *dev)
{
    struct rtc_device *rtc = to_rtc_device(dev);
    ida_simple_remove(&rtc_ida, (unsigned int)rtc->id);
    kfree(rtc);
}

// The periodic events' timer: one event per elapsed period, counted.
enum hrtimer_restart rtc_pie_update_irq(struct hrtimer *timer)
{
    struct rtc_device *rtc = container_of(timer, struct rtc_device, pie_timer);
    ktime_t period = ktime_set(0, NSEC_PER_SEC / rtc->irq_freq);
    int count = (int)hrtimer_forward_now(timer, period);
    rtc_handle_legacy_irq(rtc, count, RTC_EVENT_PERIODIC);
    return HRTIMER_RESTART;
}

void rtc_aie_update_irq(void *private_data)
{
    rtc_handle_legacy_irq(static_cast<struct rtc_device *>(private_data), 1, RTC_EVENT_ALARM);
}

void rtc_uie_update_irq(void *private_data)
{
    rtc_handle_legacy_irq(static_cast<struct rtc_device *>(private_data), 1, RTC_EVENT_UPDATE);
}

// ---- Time asleep, measured on "rtc0" when timekeeping has no persistent
// clock of its own.
struct timespec old_rtc, old_system, old_delta;

bool rtc_sleep_clock(struct device *dev)
{
    return !persistent_clock_exist && !strcmp(dev_name(dev), "rtc0");
}

int rtc_suspend(struct device *dev)
{
    if (!rtc_sleep_clock(dev))
        return 0;
    struct rtc_device *rtc = to_rtc_device(dev);
    struct rtc_time tm;
    rtc_read_time(rtc, &tm);
    getnstimeofday(&old_system);
    unsigned long secs;
    rtc_tm_to_time(&tm, &secs);
    old_rtc.tv_sec = (long)secs;
    old_rtc.tv_nsec = 0;

    // Once the two clocks agree to within their rounding, keep the old
    // offset: repeated suspends then cannot accumulate drift.
    struct timespec delta = timespec_sub(old_system, old_rtc);
    struct timespec delta_delta = timespec_sub(delta, old_delta);
    if (delta_delta.tv_sec < -2 || delta_delta.tv_sec >= 2)
        old_delta = delta;
    else
        old_system = timespec_sub(old_system, delta_delta);
    return 0;
}

int rtc_resume(struct device *dev)
{
    if (!rtc_sleep_clock(dev))
        return 0;
    struct rtc_device *rtc = to_rtc_device(dev);
    rtc_hctosys_ret = -ENODEV;

    struct timespec new_system;
    getnstimeofday(&new_system);
    struct rtc_time tm;
    rtc_read_time(rtc, &tm);
    if (rtc_valid_tm(&tm) != 0) {
        pr_debug("rtc_core: %s:  bogus resume time\n", dev_name(dev));
        return 0;
    }
    unsigned long secs;
    rtc_tm_to_time(&tm, &secs);
    if ((long)secs < old_rtc.tv_sec) {
        pr_debug("rtc_core: %s:  time travel!\n", dev_name(dev));
        return 0;
    }
    struct timespec new_rtc = {(long)secs, 0};
    struct timespec sleep_time = timespec_sub(timespec_sub(new_rtc, old_rtc), timespec_sub(new_system, old_system));
    if (sleep_time.tv_sec >= 0)
        timekeeping_inject_sleeptime(&sleep_time);
    rtc_hctosys_ret = 0;
    return 0;
}

const struct dev_pm_ops rtc_class_dev_pm_ops = {
    .suspend = rtc_suspend,
    .resume = rtc_resume,
    .freeze = rtc_suspend,
    .thaw = rtc_resume,
    .poweroff = rtc_suspend,
    .restore = rtc_resume,
};

int rtc_match_name(struct device *dev, const void *data)
{
    return !strcmp(dev_name(dev), static_cast<const char *>(data));
}

void devm_rtc_device_release(struct device *, void *res)
{
    rtc_device_unregister(*static_cast<struct rtc_device **>(res));
}

int devm_rtc_device_match(struct device *, void *res, void *data)
{
    struct rtc_device **r = static_cast<struct rtc_device **>(res);
    return *r == data;
}

int __init rtc_init(void)
{
    ida_init(&rtc_ida);
    rtc_class = class_create(nullptr, "rtc");
    if (IS_ERR(rtc_class)) {
        pr_err("rtc_core: couldn't create class\n");
        rtc_class = nullptr;
        return -ENOMEM;
    }
    rtc_class->pm = &rtc_class_dev_pm_ops;
    rtc_class->dev_groups = rtc_get_dev_attribute_groups();
    rtc_dev_init();
    return 0;
}

} // namespace

subsys_initcall(rtc_init);

extern "C" {

struct rtc_device *rtc_device_register(const char *name, struct device *dev, const struct rtc_class_ops *ops,
                                       struct module *owner)
{
    if (!rtc_class)
        return static_cast<struct rtc_device *>(ERR_PTR(-ENODEV));

    int id = ida_simple_get(&rtc_ida, 0, 0, GFP_KERNEL_CTX);
    if (id < 0) {
        dev_err(dev, "rtc core: unable to register %s, err = %d\n", name, id);
        return static_cast<struct rtc_device *>(ERR_PTR(id));
    }

    auto *rtc = static_cast<struct rtc_device *>(kzalloc(sizeof(struct rtc_device), GFP_KERNEL_CTX));
    if (!rtc) {
        ida_simple_remove(&rtc_ida, (unsigned int)id);
        dev_err(dev, "rtc core: unable to register %s, err = %d\n", name, -ENOMEM);
        return static_cast<struct rtc_device *>(ERR_PTR(-ENOMEM));
    }

    rtc->id = id;
    rtc->ops = ops;
    rtc->owner = owner;
    rtc->irq_freq = 1;
    rtc->max_user_freq = RTC_DEFAULT_MAX_USER_FREQ;
    // From here on the last reference's release frees the record and
    // returns the number.
    device_initialize(&rtc->dev);
    rtc->dev.parent = dev;
    rtc->dev.class_ = rtc_class;
    rtc->dev.release = rtc_device_release;

    mutex_init(&rtc->ops_lock);
    spin_lock_init(&rtc->irq_lock);
    spin_lock_init(&rtc->irq_task_lock);
    init_waitqueue_head(&rtc->irq_queue);
    timerqueue_init_head(&rtc->timerqueue);
    INIT_WORK(&rtc->irqwork, rtc_timer_do_work);
    rtc_timer_init(&rtc->aie_timer, rtc_aie_update_irq, rtc);
    rtc_timer_init(&rtc->uie_rtctimer, rtc_uie_update_irq, rtc);
    hrtimer_init(&rtc->pie_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    rtc->pie_timer.function = rtc_pie_update_irq;
    rtc->pie_enabled = 0;

    // An alarm the hardware already holds (set before boot, say) becomes
    // the class's alarm.
    struct rtc_wkalrm alrm;
    if (__rtc_read_alarm(rtc, &alrm) == 0 && rtc_valid_tm(&alrm.time) == 0)
        rtc_initialize_alarm(rtc, &alrm);

    strlcpy(rtc->name, name, RTC_DEVICE_NAME_SIZE);
    int err = dev_set_name(&rtc->dev, "rtc%d", id);
    if (!err) {
        rtc_dev_prepare(rtc);
        err = device_add(&rtc->dev);
    }
    if (err) {
        put_device(&rtc->dev);
        dev_err(dev, "rtc core: unable to register %s, err = %d\n", name, err);
        return static_cast<struct rtc_device *>(ERR_PTR(err));
    }

    rtc_dev_add_device(rtc);
    rtc_sysfs_add_device(rtc);
    rtc_proc_add_device(rtc);
    dev_info(dev, "rtc core: registered %s as %s\n", rtc->name, dev_name(&rtc->dev));
    return rtc;
}

void rtc_device_unregister(struct rtc_device *rtc)
{
    if (!get_device(&rtc->dev))
        return;
    mutex_lock(&rtc->ops_lock);
    rtc_sysfs_del_device(rtc);
    rtc_dev_del_device(rtc);
    rtc_proc_del_device(rtc);
    device_del(&rtc->dev);
    rtc->ops = nullptr;
    mutex_unlock(&rtc->ops_lock);
    // Readers asleep on the event word look again and find the clock gone.
    __wake_up(&rtc->irq_queue, TASK_INTERRUPTIBLE, 0, nullptr);

    // Nothing may run on the record once the driver is gone: no periodic
    // event, no queue work (whose wake reference it then gives back).
    hrtimer_cancel(&rtc->pie_timer);
    if (cancel_work_sync(&rtc->irqwork))
        pm_relax(rtc->dev.parent);

    put_device(&rtc->dev); // the registration's reference
    put_device(&rtc->dev); // ours
}

struct rtc_device *devm_rtc_device_register(struct device *dev, const char *name, const struct rtc_class_ops *ops,
                                            struct module *owner)
{
    auto **ptr = static_cast<struct rtc_device **>(
        devres_alloc(devm_rtc_device_release, sizeof(struct rtc_device *), GFP_KERNEL_CTX));
    if (!ptr)
        return static_cast<struct rtc_device *>(ERR_PTR(-ENOMEM));
    struct rtc_device *rtc = rtc_device_register(name, dev, ops, owner);
    if (IS_ERR(rtc)) {
        devres_free(ptr);
        return rtc;
    }
    *ptr = rtc;
    devres_add(dev, ptr);
    return rtc;
}

void devm_rtc_device_unregister(struct device *dev, struct rtc_device *rtc)
{
    int rc = devres_release(dev, devm_rtc_device_release, devm_rtc_device_match, rtc);
    WARN_ON(rc);
}

struct rtc_device *rtc_class_open(const char *name)
{
    if (!rtc_class)
        return nullptr;
    struct device *dev = class_find_device(rtc_class, nullptr, name, rtc_match_name);
    if (!dev)
        return nullptr;
    struct rtc_device *rtc = to_rtc_device(dev);
    if (!try_module_get(rtc->owner)) {
        put_device(dev);
        return nullptr;
    }
    return rtc;
}

void rtc_class_close(struct rtc_device *rtc)
{
    module_put(rtc->owner);
    put_device(&rtc->dev);
}

} // extern "C"
