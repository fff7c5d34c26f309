// The RTC class interface: reading and setting a clock, its one alarm and
// its events, and the time-ordered queue of RTC timers that shares the
// hardware alarm.  The hardware always holds the earliest queued expiry;
// whenever that may have passed (a driver interrupt, a time change, an
// alarm programmed too late) the queue work runs every due timer.
//
// Every call into the driver and every queue change happens under the
// clock's `ops_lock`.  Timer callbacks run under it too, from the queue
// work, so they must not call back into this interface for their clock.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kernel.h>
#include <tovix/ktime.h>
#include <tovix/pm_wakeup.h>
#include <tovix/printk.h>
#include <tovix/rtc.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/x86/processor.h>
#include <uapi/tovix/signal.h>

#ifndef POLL_IN
#define POLL_IN ((2 << 16) | 1)
#endif

namespace {

// Keeps the machine awake until the queue work has run, and queues it.
// Work already queued has its wake reference; do not take a second one.
void rtc_kick_work(struct rtc_device *rtc)
{
    pm_stay_awake(rtc->dev.parent);
    if (!schedule_work(&rtc->irqwork))
        pm_relax(rtc->dev.parent);
}

// ops_lock held.
int __rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->read_time)
        return -EINVAL;
    memset(tm, 0, sizeof(*tm));
    return rtc->ops->read_time(rtc->dev.parent, tm);
}

// The alarm-programming step (ops_lock held): an alarm at or before the
// clock's current second is refused with -ETIME, never programmed.
int __rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    unsigned long scheduled;
    rtc_tm_to_time(&alarm->time, &scheduled);

    struct rtc_time tm;
    err = __rtc_read_time(rtc, &tm);
    if (err)
        return err;
    unsigned long now;
    rtc_tm_to_time(&tm, &now);
    if (scheduled <= now)
        return -ETIME;

    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->set_alarm)
        return -EINVAL;
    return rtc->ops->set_alarm(rtc->dev.parent, alarm);
}

// Programs the hardware for a queued timer's expiry, rounded up to the
// next whole second; a past expiry hands over to the queue work.
int rtc_program_expiry(struct rtc_device *rtc, struct timerqueue_node *node)
{
    struct rtc_wkalrm alarm = {};
    alarm.time = rtc_ktime_to_tm(node->expires);
    alarm.enabled = 1;
    return __rtc_set_alarm(rtc, &alarm);
}

// ops_lock held.
int rtc_timer_enqueue(struct rtc_device *rtc, struct rtc_timer *timer)
{
    timer->enabled = 1;
    timerqueue_add(&rtc->timerqueue, &timer->node);
    if (timerqueue_getnext(&rtc->timerqueue) != &timer->node)
        return 0;

    int err = rtc_program_expiry(rtc, &timer->node);
    if (err == -ETIME) {
        rtc_kick_work(rtc);
    } else if (err) {
        timerqueue_del(&rtc->timerqueue, &timer->node);
        timer->enabled = 0;
        return err;
    }
    return 0;
}

void rtc_alarm_disable(struct rtc_device *rtc)
{
    if (rtc->ops && rtc->ops->alarm_irq_enable)
        rtc->ops->alarm_irq_enable(rtc->dev.parent, 0);
}

// ops_lock held.
void rtc_timer_remove(struct rtc_device *rtc, struct rtc_timer *timer)
{
    struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);
    timerqueue_del(&rtc->timerqueue, &timer->node);
    timer->enabled = 0;
    if (next != &timer->node)
        return;
    next = timerqueue_getnext(&rtc->timerqueue);
    if (!next) {
        rtc_alarm_disable(rtc);
        return;
    }
    if (rtc_program_expiry(rtc, next) == -ETIME)
        rtc_kick_work(rtc);
}

// The alarm as the driver holds it (ops_lock taken here).
int rtc_read_alarm_internal(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    int err;
    if (!rtc->ops) {
        err = -ENODEV;
    } else if (!rtc->ops->read_alarm) {
        err = -EINVAL;
    } else {
        memset(alarm, 0, sizeof(*alarm));
        err = rtc->ops->read_alarm(rtc->dev.parent, alarm);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

// Under irq_task_lock: stops the periodic timer and, if asked, starts it
// with the current frequency.  -1 while its callback runs.
int rtc_update_hrtimer(struct rtc_device *rtc, int enabled)
{
    if (hrtimer_try_to_cancel(&rtc->pie_timer) < 0)
        return -1;
    if (enabled) {
        ktime_t period = ktime_set(0, NSEC_PER_SEC / rtc->irq_freq);
        hrtimer_start(&rtc->pie_timer, period, HRTIMER_MODE_REL);
    }
    return 0;
}

// Registration reads the alarm before the clock has its name: report on
// the driver's device until then.
const struct device *rtc_log_dev(struct rtc_device *rtc)
{
    return dev_name(&rtc->dev) ? &rtc->dev : rtc->dev.parent;
}

enum class missing_part { none, day, month, year };

const char *missing_name(missing_part m)
{
    switch (m) {
    case missing_part::day:
        return "day";
    case missing_part::month:
        return "month";
    case missing_part::year:
        return "year";
    default:
        return "none";
    }
}

} // namespace

extern "C" {

int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    int err = __rtc_read_time(rtc, tm);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm)
{
    int err = rtc_valid_tm(tm);
    if (err)
        return err;
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    if (!rtc->ops) {
        mutex_unlock(&rtc->ops_lock);
        return -ENODEV;
    }
    if (rtc->ops->set_time) {
        err = rtc->ops->set_time(rtc->dev.parent, tm);
    } else if (rtc->ops->set_mmss) {
        unsigned long secs;
        rtc_tm_to_time(tm, &secs);
        err = rtc->ops->set_mmss(rtc->dev.parent, secs);
    } else {
        err = -EINVAL;
    }
    // A queued timer may be due at the new time.
    rtc_kick_work(rtc);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_set_mmss(struct rtc_device *rtc, unsigned long secs)
{
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    if (!rtc->ops) {
        mutex_unlock(&rtc->ops_lock);
        return -ENODEV;
    }
    int err;
    if (rtc->ops->set_mmss) {
        err = rtc->ops->set_mmss(rtc->dev.parent, secs);
    } else if (rtc->ops->read_time && rtc->ops->set_time) {
        struct rtc_time old, now;
        err = __rtc_read_time(rtc, &old);
        if (!err) {
            rtc_time_to_tm(secs, &now);
            // In the last minute of a day a write could land on the wrong
            // day of the month: leave the clock alone then.
            bool last_minute = (old.tm_hour == 23 && old.tm_min == 59) || (now.tm_hour == 23 && now.tm_min == 59);
            if (!last_minute)
                err = rtc->ops->set_time(rtc->dev.parent, &now);
        }
    } else {
        err = -EINVAL;
    }
    rtc_kick_work(rtc);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int __rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
    struct rtc_time before, now;
    int err = rtc_read_time(rtc, &before);
    if (err)
        return err;

    // Complete the alarm against a time whose minute did not change while
    // the alarm was read: seconds may tick, nothing coarser.
    bool first = true;
    do {
        if (!first)
            before = now;
        first = false;
        err = rtc_read_alarm_internal(rtc, alarm);
        if (err)
            return err;
        if (rtc_valid_tm(&alarm->time) == 0)
            return 0;
        err = rtc_read_time(rtc, &now);
        if (err)
            return err;
    } while (before.tm_min != now.tm_min || before.tm_hour != now.tm_hour || before.tm_mon != now.tm_mon ||
             before.tm_year != now.tm_year);

    struct rtc_time &at = alarm->time;
    missing_part missing = missing_part::none;
    if (at.tm_sec == -1)
        at.tm_sec = now.tm_sec;
    if (at.tm_min == -1)
        at.tm_min = now.tm_min;
    if (at.tm_hour == -1)
        at.tm_hour = now.tm_hour;
    if (at.tm_mday < 1 || at.tm_mday > 31) {
        at.tm_mday = now.tm_mday;
        missing = missing_part::day;
    }
    if ((unsigned int)at.tm_mon > 11) {
        at.tm_mon = now.tm_mon;
        if (missing == missing_part::none)
            missing = missing_part::month;
    }
    if (at.tm_year == -1) {
        at.tm_year = now.tm_year;
        if (missing == missing_part::none)
            missing = missing_part::year;
    }

    unsigned long t_now, t_alm;
    rtc_tm_to_time(&now, &t_now);
    rtc_tm_to_time(&at, &t_alm);
    if (t_now < t_alm)
        goto done;

    // The alarm's next occurrence, by the field the hardware cannot hold.
    if (missing != missing_part::none)
        dev_dbg(rtc_log_dev(rtc), "alarm rollover: %s\n", missing_name(missing));
    switch (missing) {
    case missing_part::day:
        t_alm += 86400;
        rtc_time_to_tm(t_alm, &at);
        break;
    case missing_part::month:
        do {
            if (at.tm_mon < 11) {
                at.tm_mon++;
            } else {
                at.tm_mon = 0;
                at.tm_year++;
            }
        } while (rtc_month_days((unsigned int)at.tm_mon, (unsigned int)at.tm_year + 1900) < at.tm_mday);
        break;
    case missing_part::year:
        do {
            at.tm_year++;
        } while (!is_leap_year((unsigned int)at.tm_year + 1900) && rtc_valid_tm(&at) != 0);
        break;
    default:
        dev_warn(rtc_log_dev(rtc), "alarm rollover not handled\n");
        break;
    }

done:
    err = rtc_valid_tm(&at);
    if (err)
        dev_warn(rtc_log_dev(rtc), "invalid alarm value: %d-%d-%d %d:%d:%d\n", at.tm_year + 1900, at.tm_mon + 1, at.tm_mday,
                 at.tm_hour, at.tm_min, at.tm_sec);
    return err;
}

int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    int err = 0;
    if (!rtc->ops) {
        err = -ENODEV;
    } else if (!rtc->ops->read_alarm) {
        err = -EINVAL;
    } else {
        memset(alarm, 0, sizeof(*alarm));
        alarm->enabled = (u8)rtc->aie_timer.enabled;
        alarm->time = rtc_ktime_to_tm(rtc->aie_timer.node.expires);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    if (!rtc->ops) {
        mutex_unlock(&rtc->ops_lock);
        return -ENODEV;
    }
    if (rtc->aie_timer.enabled)
        rtc_timer_remove(rtc, &rtc->aie_timer);
    rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
    rtc->aie_timer.period = 0;
    if (alarm->enabled)
        err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    struct rtc_time now;
    err = rtc_read_time(rtc, &now);
    if (err)
        return err;
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
    rtc->aie_timer.period = 0;
    // The hardware holds this alarm already: queue it without programming.
    if (alarm->enabled && rtc_tm_to_ktime(now) < rtc->aie_timer.node.expires) {
        rtc->aie_timer.enabled = 1;
        timerqueue_add(&rtc->timerqueue, &rtc->aie_timer.node);
    }
    mutex_unlock(&rtc->ops_lock);
    return 0;
}

int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    int err = 0;
    if (!rtc->ops) {
        mutex_unlock(&rtc->ops_lock);
        return -ENODEV;
    }
    if (rtc->aie_timer.enabled != !!enabled) {
        if (enabled)
            err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
        else
            rtc_timer_remove(rtc, &rtc->aie_timer);
    }
    // An enqueue's error stands; otherwise the driver switches the interrupt.
    if (!err) {
        if (!rtc->ops->alarm_irq_enable)
            err = -EINVAL;
        else
            err = rtc->ops->alarm_irq_enable(rtc->dev.parent, enabled);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    int err = 0;
    if (rtc->uie_rtctimer.enabled == !!enabled)
        goto out;
    if (rtc->uie_unsupported) {
        err = -EINVAL;
        goto out;
    }
    if (enabled) {
        // Every update event comes from this timer, one second apart,
        // whatever interrupts the hardware has.
        struct rtc_time tm;
        err = __rtc_read_time(rtc, &tm);
        if (err)
            goto out;
        ktime_t onesec = ktime_set(1, 0);
        rtc->uie_rtctimer.node.expires = ktime_add(rtc_tm_to_ktime(tm), onesec);
        rtc->uie_rtctimer.period = onesec;
        err = rtc_timer_enqueue(rtc, &rtc->uie_rtctimer);
    } else {
        rtc_timer_remove(rtc, &rtc->uie_rtctimer);
    }
out:
    mutex_unlock(&rtc->ops_lock);
    return err;
}

void rtc_handle_legacy_irq(struct rtc_device *rtc, int count, int mode)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc->irq_lock, flags);
    rtc->irq_data = (rtc->irq_data + ((unsigned long)count << RTC_EVENT_COUNT_SHIFT)) | (RTC_EVENT_ANY | (unsigned)mode);
    spin_unlock_irqrestore(&rtc->irq_lock, flags);

    spin_lock_irqsave(&rtc->irq_task_lock, flags);
    if (rtc->irq_task)
        rtc->irq_task->func(rtc->irq_task->private_data);
    spin_unlock_irqrestore(&rtc->irq_task_lock, flags);

    __wake_up(&rtc->irq_queue, TASK_INTERRUPTIBLE, 1, nullptr);
    kill_fasync(&rtc->async_queue, SIGIO, POLL_IN);
}

void rtc_update_irq(struct rtc_device *rtc, unsigned long, unsigned long)
{
    if (IS_ERR_OR_NULL(rtc))
        return;
    // The hardware's events only say "look at the queue".
    rtc_kick_work(rtc);
}

int rtc_irq_register(struct rtc_device *rtc, struct rtc_task *task)
{
    if (!task || !task->func)
        return -EINVAL;
    if (test_and_set_bit_lock(RTC_DEV_BUSY, &rtc->flags))
        return -EBUSY;
    int retval = -EBUSY;
    unsigned long flags;
    spin_lock_irqsave(&rtc->irq_task_lock, flags);
    if (!rtc->irq_task) {
        rtc->irq_task = task;
        retval = 0;
    }
    spin_unlock_irqrestore(&rtc->irq_task_lock, flags);
    clear_bit_unlock(RTC_DEV_BUSY, &rtc->flags);
    return retval;
}

void rtc_irq_unregister(struct rtc_device *rtc, struct rtc_task *task)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc->irq_task_lock, flags);
    if (rtc->irq_task == task)
        rtc->irq_task = nullptr;
    spin_unlock_irqrestore(&rtc->irq_task_lock, flags);
}

int rtc_irq_set_state(struct rtc_device *rtc, struct rtc_task *task, int enabled)
{
    unsigned long flags;
    for (;;) {
        int err = 0;
        spin_lock_irqsave(&rtc->irq_task_lock, flags);
        if (rtc->irq_task && !task) {
            err = -EBUSY;
        } else if (rtc->irq_task != task) {
            err = -EACCES;
        } else if (rtc_update_hrtimer(rtc, enabled) < 0) {
            // The periodic callback runs right now: let it finish.
            spin_unlock_irqrestore(&rtc->irq_task_lock, flags);
            cpu_relax();
            continue;
        } else {
            rtc->pie_enabled = enabled;
        }
        spin_unlock_irqrestore(&rtc->irq_task_lock, flags);
        return err;
    }
}

int rtc_irq_set_freq(struct rtc_device *rtc, struct rtc_task *task, int freq)
{
    if (freq < RTC_FREQ_MIN || freq > RTC_FREQ_MAX)
        return -EINVAL;
    unsigned long flags;
    for (;;) {
        int err = 0;
        spin_lock_irqsave(&rtc->irq_task_lock, flags);
        if (rtc->irq_task && !task) {
            err = -EBUSY;
        } else if (rtc->irq_task != task) {
            err = -EACCES;
        } else {
            rtc->irq_freq = freq;
            if (rtc->pie_enabled && rtc_update_hrtimer(rtc, 1) < 0) {
                spin_unlock_irqrestore(&rtc->irq_task_lock, flags);
                cpu_relax();
                continue;
            }
        }
        spin_unlock_irqrestore(&rtc->irq_task_lock, flags);
        return err;
    }
}

void rtc_timer_init(struct rtc_timer *timer, void (*f)(void *p), void *data)
{
    timerqueue_init(&timer->node);
    timer->enabled = 0;
    timer->task.func = f;
    timer->task.private_data = data;
}

int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period)
{
    mutex_lock(&rtc->ops_lock);
    if (timer->enabled)
        rtc_timer_remove(rtc, timer);
    timer->node.expires = expires;
    timer->period = period;
    int ret = rtc_timer_enqueue(rtc, timer);
    mutex_unlock(&rtc->ops_lock);
    return ret;
}

int rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer)
{
    mutex_lock(&rtc->ops_lock);
    if (timer->enabled)
        rtc_timer_remove(rtc, timer);
    mutex_unlock(&rtc->ops_lock);
    return 0;
}

void rtc_timer_do_work(struct work_struct *work)
{
    struct rtc_device *rtc = container_of(work, struct rtc_device, irqwork);
    mutex_lock(&rtc->ops_lock);
    for (;;) {
        struct rtc_time tm;
        if (__rtc_read_time(rtc, &tm))
            break;
        ktime_t now = rtc_tm_to_ktime(tm);

        struct timerqueue_node *next;
        while ((next = timerqueue_getnext(&rtc->timerqueue)) && next->expires <= now) {
            struct rtc_timer *timer = container_of(next, struct rtc_timer, node);
            timerqueue_del(&rtc->timerqueue, &timer->node);
            timer->enabled = 0;
            if (timer->task.func)
                timer->task.func(timer->task.private_data);
            // A periodic timer moves on by one period, without catching
            // up: if that is still due, this loop runs it again.
            if (timer->period) {
                timer->node.expires = ktime_add(timer->node.expires, timer->period);
                timer->enabled = 1;
                timerqueue_add(&rtc->timerqueue, &timer->node);
            }
        }

        if (!next) {
            rtc_alarm_disable(rtc);
            break;
        }
        // The next expiry passed while we worked: look again.
        if (rtc_program_expiry(rtc, next) != -ETIME)
            break;
    }
    pm_relax(rtc->dev.parent);
    mutex_unlock(&rtc->ops_lock);
}

} // extern "C"
