// Alarm timers: high-resolution timers on the realtime or boot-time clock
// that are also kept in a per-clock queue, so that at suspend the earliest
// one can be programmed into a real-time clock able to wake the machine.
// Programs reach them as clocks 8 and 9; the kernel through alarm_*.
//
// Each base's queue changes under its spinlock (interrupts disabled),
// together with the start of the alarm's hrtimer; callbacks run without
// it.  Until a wake-capable real-time clock is chosen (`rtcdev`), the POSIX
// clocks answer that they are not supported.
#include <tovix/alarmtimer.h>
#include <tovix/capability.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/freezer.h>
#include <tovix/hrtimer.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/platform_device.h>
#include <tovix/pm_wakeup.h>
#include <tovix/posix-timers.h>
#include <tovix/rtc.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/spinlock.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/thread_info.h>
#include <uapi/tovix/timerfd.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr clockid_t CLOCK_REALTIME_ALARM = 8;
constexpr clockid_t CLOCK_BOOTTIME_ALARM = 9;

struct alarm_base {
    spinlock_t lock;
    struct timerqueue_head timerqueue;
    ktime_t (*gettime)(void);
    clockid_t base_clockid;
};

alarm_base alarm_bases[ALARM_NUMTYPE];

// The chosen wake-capable real-time clock: none until one registers, and
// then set once by the first capable device.
struct rtc_device *rtcdev;
// Holds a suspend off while an alarm is about to fire.
struct wakeup_source *ws;
DEFINE_SPINLOCK(rtcdev_lock);
ktime_t freezer_delta;
DEFINE_SPINLOCK(freezer_delta_lock);

// The device alarm that wakes the machine for the earliest alarm timer.
struct rtc_timer rtctimer;

struct rtc_device *get_rtcdev(void)
{
    unsigned long flags;
    spin_lock_irqsave(&rtcdev_lock, flags);
    struct rtc_device *ret = rtcdev;
    spin_unlock_irqrestore(&rtcdev_lock, flags);
    return ret;
}

// The first real-time clock that can both hold an alarm and wake the
// machine becomes `rtcdev`, for good: its reference is never dropped.
int alarmtimer_rtc_add_device(struct device *dev, struct class_interface *)
{
    struct rtc_device *rtc = to_rtc_device(dev);
    if (rtcdev)
        return -EBUSY;
    if (!rtc->ops->set_alarm)
        return -1;
    if (!device_may_wakeup(rtc->dev.parent))
        return -1;

    unsigned long flags;
    spin_lock_irqsave(&rtcdev_lock, flags);
    if (!rtcdev) {
        rtcdev = rtc;
        get_device(dev);
    }
    spin_unlock_irqrestore(&rtcdev_lock, flags);
    return 0;
}

struct class_interface alarmtimer_rtc_interface = {
    .add_dev = alarmtimer_rtc_add_device,
};

int alarmtimer_rtc_interface_setup(void)
{
    alarmtimer_rtc_interface.class_ = rtc_class;
    return class_interface_register(&alarmtimer_rtc_interface);
}

void alarmtimer_rtc_interface_remove(void) { class_interface_unregister(&alarmtimer_rtc_interface); }

// Base lock held.
void alarmtimer_enqueue(alarm_base *base, struct alarm *alarm)
{
    if (alarm->state & ALARMTIMER_STATE_ENQUEUED)
        timerqueue_del(&base->timerqueue, &alarm->node);
    timerqueue_add(&base->timerqueue, &alarm->node);
    alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

void alarmtimer_dequeue(alarm_base *base, struct alarm *alarm)
{
    if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED))
        return;
    timerqueue_del(&base->timerqueue, &alarm->node);
    alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

enum hrtimer_restart alarmtimer_fired(struct hrtimer *timer)
{
    struct alarm *alarm = container_of(timer, struct alarm, timer);
    alarm_base *base = &alarm_bases[alarm->type];
    unsigned long flags;
    int restart = ALARMTIMER_NORESTART;

    spin_lock_irqsave(&base->lock, flags);
    alarmtimer_dequeue(base, alarm);
    spin_unlock_irqrestore(&base->lock, flags);

    if (alarm->function)
        restart = alarm->function(alarm, base->gettime());

    spin_lock_irqsave(&base->lock, flags);
    enum hrtimer_restart ret = HRTIMER_NORESTART;
    if (restart != ALARMTIMER_NORESTART) {
        // The function moved node.expires forward.
        hrtimer_set_expires(&alarm->timer, alarm->node.expires);
        alarmtimer_enqueue(base, alarm);
        ret = HRTIMER_RESTART;
    }
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

enum alarmtimer_type clock2alarm(clockid_t clockid)
{
    return clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME;
}

// ---------------------------------------------------------------- POSIX clocks 8 and 9

int alarm_clock_getres(const clockid_t which_clock, struct timespec *tp)
{
    if (!get_rtcdev())
        return -EINVAL;
    return hrtimer_get_res(alarm_bases[clock2alarm(which_clock)].base_clockid, tp);
}

int alarm_clock_get(clockid_t which_clock, struct timespec *tp)
{
    if (!get_rtcdev())
        return -EINVAL;
    *tp = ktime_to_timespec(alarm_bases[clock2alarm(which_clock)].gettime());
    return 0;
}

enum alarmtimer_restart alarm_handle_timer(struct alarm *alarm, ktime_t now)
{
    struct k_itimer *ptr = container_of(alarm, struct k_itimer, it.alarm.alarmtimer);
    enum alarmtimer_restart result = ALARMTIMER_NORESTART;
    unsigned long flags;
    spin_lock_irqsave(&ptr->it_lock, flags);
    if ((ptr->it_sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE) {
        // An ignored signal still counts the expiry.
        if (posix_timer_event(ptr, 0) != 0)
            ptr->it_overrun++;
    }
    // Periodic alarm timers re-arm here, not at signal delivery.
    if (ptr->it.alarm.interval) {
        ptr->it_overrun += (int)alarm_forward(alarm, now, ptr->it.alarm.interval);
        result = ALARMTIMER_RESTART;
    }
    spin_unlock_irqrestore(&ptr->it_lock, flags);
    return result;
}

int alarm_timer_create(struct k_itimer *new_timer)
{
    if (!get_rtcdev())
        return -ENOTSUPP;
    if (!capable(CAP_WAKE_ALARM))
        return -EPERM;
    alarm_init(&new_timer->it.alarm.alarmtimer, clock2alarm(new_timer->it_clock), alarm_handle_timer);
    return 0;
}

void alarm_timer_get(struct k_itimer *timr, struct itimerspec *cur_setting)
{
    ktime_t relative = alarm_expires_remaining(&timr->it.alarm.alarmtimer);
    cur_setting->it_value = relative > 0 ? ktime_to_timespec(relative) : timespec{0, 0};
    cur_setting->it_interval = ktime_to_timespec(timr->it.alarm.interval);
}

int alarm_timer_del(struct k_itimer *timr)
{
    if (!get_rtcdev())
        return -ENOTSUPP;
    if (alarm_try_to_cancel(&timr->it.alarm.alarmtimer) < 0)
        return 1; // TIMER_RETRY
    return 0;
}

int alarm_timer_set(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
                    struct itimerspec *old_setting)
{
    if (!get_rtcdev())
        return -ENOTSUPP;
    if (flags & ~TIMER_ABSTIME)
        return -EINVAL;
    if (old_setting)
        alarm_timer_get(timr, old_setting);
    if (alarm_try_to_cancel(&timr->it.alarm.alarmtimer) < 0)
        return 1; // TIMER_RETRY
    // A zero value disarms, as on the other clocks: the timer stays
    // cancelled and reads as zero.
    timr->it.alarm.interval = timespec_to_ktime(new_setting->it_interval);
    if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec) {
        timr->it.alarm.interval = 0;
        timr->it.alarm.alarmtimer.node.expires = 0;
        return 0;
    }
    ktime_t exp = timespec_to_ktime(new_setting->it_value);
    if (flags != TIMER_ABSTIME)
        exp = ktime_add(exp, alarm_bases[timr->it.alarm.alarmtimer.type].gettime());
    alarm_start(&timr->it.alarm.alarmtimer, exp);
    return 0;
}

enum alarmtimer_restart alarmtimer_nsleep_wakeup(struct alarm *alarm, ktime_t)
{
    auto *task = static_cast<struct task_struct *>(alarm->data);
    alarm->data = nullptr;
    if (task)
        wake_up_process(task);
    return ALARMTIMER_NORESTART;
}

// 1 when the sleep ran out, 0 when a signal ended it.
int alarmtimer_do_nsleep(struct alarm *alarm, ktime_t absexp)
{
    alarm->data = current;
    do {
        set_current_state(TASK_INTERRUPTIBLE);
        alarm_start(alarm, absexp);
        if (likely(__atomic_load_n(&alarm->data, __ATOMIC_ACQUIRE)))
            freezable_schedule();
        alarm_cancel(alarm);
    } while (__atomic_load_n(&alarm->data, __ATOMIC_ACQUIRE) && !signal_pending(current));
    __set_current_state(TASK_RUNNING);
    return alarm->data == nullptr;
}

// The shortest remaining time of a sleep the freezer interrupted; the
// next suspend must wake in time for it.
void alarmtimer_freezerset(ktime_t absexp, enum alarmtimer_type type)
{
    ktime_t delta = ktime_sub(absexp, alarm_bases[type].gettime());
    unsigned long flags;
    spin_lock_irqsave(&freezer_delta_lock, flags);
    if (!freezer_delta || delta < freezer_delta)
        freezer_delta = delta;
    spin_unlock_irqrestore(&freezer_delta_lock, flags);
}

int update_rmtp(ktime_t exp, enum alarmtimer_type type, struct timespec __user *rmtp)
{
    ktime_t rem = ktime_sub(exp, alarm_bases[type].gettime());
    if (rem <= 0)
        return 0;
    struct timespec rmt = ktime_to_timespec(rem);
    if (copy_to_user(rmtp, &rmt, sizeof(*rmtp)))
        return -EFAULT;
    return 1;
}

long alarm_timer_nsleep_restart(struct restart_block *restart)
{
    auto type = (enum alarmtimer_type)restart->nanosleep.clockid;
    ktime_t exp = (ktime_t)restart->nanosleep.expires;
    auto *rmtp = static_cast<struct timespec __user *>(restart->nanosleep.rmtp);
    struct alarm alarm;
    alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
    if (alarmtimer_do_nsleep(&alarm, exp))
        return 0;
    if (freezing(current))
        alarmtimer_freezerset(exp, type);
    if (rmtp) {
        int ret = update_rmtp(exp, type, rmtp);
        if (ret <= 0)
            return ret;
    }
    return -ERESTART_RESTARTBLOCK;
}

int alarm_timer_nsleep(const clockid_t which_clock, int flags, struct timespec *tsreq,
                       struct timespec __user *rmtp)
{
    enum alarmtimer_type type = clock2alarm(which_clock);
    if (!get_rtcdev())
        return -ENOTSUPP;
    if (flags & ~TIMER_ABSTIME)
        return -EINVAL;
    if (!capable(CAP_WAKE_ALARM))
        return -EPERM;

    struct alarm alarm;
    alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
    ktime_t exp = timespec_to_ktime(*tsreq);
    if (flags != TIMER_ABSTIME)
        exp = ktime_add(alarm_bases[type].gettime(), exp);
    if (alarmtimer_do_nsleep(&alarm, exp))
        return 0;
    if (freezing(current))
        alarmtimer_freezerset(exp, type);
    if (flags == TIMER_ABSTIME)
        return -ERESTARTNOHAND;
    if (rmtp) {
        int ret = update_rmtp(exp, type, rmtp);
        if (ret <= 0)
            return ret;
    }
    struct restart_block *restart = &current_thread_info()->restart_block;
    restart->fn = alarm_timer_nsleep_restart;
    restart->nanosleep.clockid = type;
    restart->nanosleep.expires = (u64)exp;
    restart->nanosleep.rmtp = rmtp;
    return -ERESTART_RESTARTBLOCK;
}

// ---------------------------------------------------------------- suspend

// Refuses a suspend that an alarm would end within 2 s; otherwise the
// earliest alarm goes into the real-time clock's own alarm.
int alarmtimer_suspend(struct device *)
{
    unsigned long flags;
    spin_lock_irqsave(&freezer_delta_lock, flags);
    ktime_t min = freezer_delta;
    freezer_delta = 0;
    spin_unlock_irqrestore(&freezer_delta_lock, flags);

    if (!get_rtcdev())
        return 0;
    for (int i = 0; i < ALARM_NUMTYPE; i++) {
        alarm_base *base = &alarm_bases[i];
        spin_lock_irqsave(&base->lock, flags);
        struct timerqueue_node *next = timerqueue_getnext(&base->timerqueue);
        ktime_t delta = next ? ktime_sub(next->expires, base->gettime()) : 0;
        spin_unlock_irqrestore(&base->lock, flags);
        if (next && (!min || delta < min))
            min = delta;
    }
    if (!min)
        return 0;
    // Too close to bother sleeping: stay up for the alarm instead.
    if (min < 2 * NSEC_PER_SEC) {
        __pm_wakeup_event(ws, 2 * MSEC_PER_SEC);
        return -EBUSY;
    }
    struct rtc_device *rtc = get_rtcdev();
    rtc_timer_cancel(rtc, &rtctimer);
    // The device alarm counts in the device's own time.  A device whose
    // time cannot be read cannot be trusted to wake us either.
    struct rtc_time tm = {};
    int ret = rtc_read_time(rtc, &tm);
    if (!ret)
        ret = rtc_timer_start(rtc, &rtctimer, ktime_add(rtc_tm_to_ktime(tm), min), 0);
    if (ret < 0)
        __pm_wakeup_event(ws, MSEC_PER_SEC);
    return ret;
}

const struct dev_pm_ops alarmtimer_pm_ops = {
    .suspend = alarmtimer_suspend,
};

struct platform_driver alarmtimer_driver = {
    .driver = {
        .name = "alarmtimer",
        .pm = &alarmtimer_pm_ops,
    },
};

int __init alarmtimer_init(void)
{
    struct k_clock alarm_clock = {};
    alarm_clock.clock_getres = alarm_clock_getres;
    alarm_clock.clock_get = alarm_clock_get;
    alarm_clock.timer_create = alarm_timer_create;
    alarm_clock.timer_set = alarm_timer_set;
    alarm_clock.timer_del = alarm_timer_del;
    alarm_clock.timer_get = alarm_timer_get;
    alarm_clock.nsleep = alarm_timer_nsleep;
    posix_timers_register_clock(CLOCK_REALTIME_ALARM, &alarm_clock);
    posix_timers_register_clock(CLOCK_BOOTTIME_ALARM, &alarm_clock);

    alarm_bases[ALARM_REALTIME].base_clockid = CLOCK_REALTIME;
    alarm_bases[ALARM_REALTIME].gettime = ktime_get_real;
    alarm_bases[ALARM_BOOTTIME].base_clockid = CLOCK_BOOTTIME;
    alarm_bases[ALARM_BOOTTIME].gettime = ktime_get_boottime;
    for (auto &base : alarm_bases) {
        timerqueue_init_head(&base.timerqueue);
        spin_lock_init(&base.lock);
    }
    rtc_timer_init(&rtctimer, nullptr, nullptr);

    int error = alarmtimer_rtc_interface_setup();
    if (error)
        return error;
    error = platform_driver_register(&alarmtimer_driver);
    if (error) {
        alarmtimer_rtc_interface_remove();
        return error;
    }
    struct platform_device *pdev = platform_device_register_simple("alarmtimer", -1, nullptr, 0);
    if (IS_ERR(pdev)) {
        platform_driver_unregister(&alarmtimer_driver);
        alarmtimer_rtc_interface_remove();
        return (int)PTR_ERR(pdev);
    }
    ws = wakeup_source_register("alarmtimer");
    return 0;
}

} // namespace

device_initcall(alarmtimer_init);

extern "C" {

struct rtc_device *alarmtimer_get_rtcdev(void) { return get_rtcdev(); }

void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
                enum alarmtimer_restart (*function)(struct alarm *, ktime_t))
{
    timerqueue_init(&alarm->node);
    hrtimer_init(&alarm->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
    alarm->timer.function = alarmtimer_fired;
    alarm->function = function;
    alarm->type = type;
    alarm->state = ALARMTIMER_STATE_INACTIVE;
}

int alarm_start(struct alarm *alarm, ktime_t start)
{
    alarm_base *base = &alarm_bases[alarm->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    alarm->node.expires = start;
    alarmtimer_enqueue(base, alarm);
    int ret = hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int alarm_start_relative(struct alarm *alarm, ktime_t start)
{
    return alarm_start(alarm, ktime_add(start, alarm_bases[alarm->type].gettime()));
}

void alarm_restart(struct alarm *alarm)
{
    alarm_base *base = &alarm_bases[alarm->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    hrtimer_set_expires(&alarm->timer, alarm->node.expires);
    hrtimer_start_range_ns(&alarm->timer, alarm->node.expires, 0, HRTIMER_MODE_ABS);
    alarmtimer_enqueue(base, alarm);
    spin_unlock_irqrestore(&base->lock, flags);
}

int alarm_try_to_cancel(struct alarm *alarm)
{
    alarm_base *base = &alarm_bases[alarm->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    int ret = hrtimer_try_to_cancel(&alarm->timer);
    if (ret >= 0)
        alarmtimer_dequeue(base, alarm);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int alarm_cancel(struct alarm *alarm)
{
    for (;;) {
        int ret = alarm_try_to_cancel(alarm);
        if (ret >= 0)
            return ret;
        cpu_relax();
    }
}

u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval)
{
    ktime_t delta = ktime_sub(now, alarm->node.expires);
    if (delta < 0)
        return 0;
    u64 overrun = 1;
    if (delta >= interval) {
        overrun = ktime_divns(delta, interval);
        alarm->node.expires = ktime_add(alarm->node.expires, (ktime_t)overrun * interval);
        if (alarm->node.expires > now)
            return overrun;
        overrun++;
    }
    alarm->node.expires = ktime_add(alarm->node.expires, interval);
    return overrun;
}

u64 alarm_forward_now(struct alarm *alarm, ktime_t interval)
{
    return alarm_forward(alarm, alarm_bases[alarm->type].gettime(), interval);
}

ktime_t alarm_expires_remaining(const struct alarm *alarm)
{
    return ktime_sub(alarm->node.expires, alarm_bases[alarm->type].gettime());
}

} // extern "C"
