// The test clock's driver half.  Each clock hangs on a platform device of
// its own ("trtc.N"), which the operations find their state through.
#include "trtc.h"

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/platform_device.h>
#include <tovix/pm_wakeup.h>
#include <tovix/slab.h>
#include <tovix/time.h>
#include <tovix/workqueue.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int trtc_next_id;
int trtc_error;

struct trtc *to_trtc(struct device *dev) { return static_cast<struct trtc *>(dev_get_drvdata(dev)); }

int trtc_read_time(struct device *dev, struct rtc_time *tm)
{
    struct trtc *t = to_trtc(dev);
    if (t->read_error)
        return t->read_error;
    rtc_time_to_tm(t->secs, tm);
    if (t->bogus_year)
        tm->tm_year = t->bogus_year;
    return 0;
}

int trtc_set_time(struct device *dev, struct rtc_time *tm)
{
    struct trtc *t = to_trtc(dev);
    t->set_time_calls++;
    rtc_tm_to_time(tm, &t->secs);
    return 0;
}

int trtc_set_mmss(struct device *dev, unsigned long secs)
{
    struct trtc *t = to_trtc(dev);
    t->set_mmss_calls++;
    t->last_mmss = secs;
    t->secs = secs;
    return 0;
}

int trtc_read_alarm(struct device *dev, struct rtc_wkalrm *alrm)
{
    *alrm = to_trtc(dev)->hw_alarm;
    return 0;
}

int trtc_set_alarm(struct device *dev, struct rtc_wkalrm *alrm)
{
    struct trtc *t = to_trtc(dev);
    t->set_alarm_calls++;
    t->hw_alarm = *alrm;
    t->alarm_irq = alrm->enabled;
    return 0;
}

int trtc_alarm_irq_enable(struct device *dev, unsigned int enabled)
{
    struct trtc *t = to_trtc(dev);
    t->alarm_irq_calls++;
    t->alarm_irq = enabled;
    return 0;
}

const struct rtc_class_ops trtc_ops[] = {
    [TRTC_FULL] = {.read_time = trtc_read_time,
                   .set_time = trtc_set_time,
                   .read_alarm = trtc_read_alarm,
                   .set_alarm = trtc_set_alarm,
                   .alarm_irq_enable = trtc_alarm_irq_enable},
    [TRTC_NO_ALARM] = {.read_time = trtc_read_time, .set_time = trtc_set_time},
    [TRTC_MMSS_ONLY] = {.read_time = trtc_read_time, .set_mmss = trtc_set_mmss},
    [TRTC_READ_ONLY] = {.read_time = trtc_read_time},
};

} // namespace

struct trtc *trtc_create(enum trtc_kind kind, unsigned long secs, bool wake, const struct rtc_wkalrm *hw_alarm)
{
    auto *t = static_cast<struct trtc *>(kzalloc(sizeof(struct trtc), GFP_KERNEL_CTX));
    if (!t) {
        trtc_error = -ENOMEM;
        return nullptr;
    }
    t->kind = kind;
    t->secs = secs;
    if (hw_alarm) {
        t->hw_alarm = *hw_alarm;
    } else {
        // Blank hardware: a disarmed alarm at the epoch.
        rtc_time_to_tm(0, &t->hw_alarm.time);
    }
    t->pdev = platform_device_register_simple("trtc", trtc_next_id++, nullptr, 0);
    if (IS_ERR(t->pdev)) {
        trtc_error = (int)PTR_ERR(t->pdev);
        kfree(t);
        return nullptr;
    }
    platform_set_drvdata(t->pdev, t);
    if (wake)
        device_init_wakeup(&t->pdev->dev, true);
    t->rtc = rtc_device_register("trtc", &t->pdev->dev, &trtc_ops[kind], nullptr);
    if (IS_ERR(t->rtc)) {
        trtc_error = (int)PTR_ERR(t->rtc);
        platform_device_unregister(t->pdev);
        kfree(t);
        return nullptr;
    }
    trtc_error = 0;
    return t;
}

int trtc_last_error(void) { return trtc_error; }

void trtc_unregister(struct trtc *t)
{
    if (t->rtc) {
        rtc_device_unregister(t->rtc);
        t->rtc = nullptr;
    }
}

void trtc_destroy(struct trtc *t)
{
    if (!t)
        return;
    trtc_unregister(t);
    device_init_wakeup(&t->pdev->dev, false);
    platform_device_unregister(t->pdev);
    kfree(t);
}

void trtc_fire(struct trtc *t, unsigned long secs)
{
    t->secs = secs;
    rtc_update_irq(t->rtc, 1, RTC_EVENT_ANY | RTC_EVENT_ALARM);
    flush_work(&t->rtc->irqwork);
}

unsigned long trtc_alarm_secs(const struct trtc *t)
{
    struct rtc_time tm = t->hw_alarm.time;
    unsigned long secs;
    rtc_tm_to_time(&tm, &secs);
    return secs;
}
