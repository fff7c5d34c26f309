// The real-time clock class.  Every hardware clock registers a table of
// `rtc_class_ops` and becomes an `rtc_device` named "rtc%d" (lowest free
// number first).  The class serialises every call into the driver with
// `ops_lock` and multiplexes any number of kernel timers (`rtc_timer`) onto
// the one hardware alarm of each clock: the hardware always holds the
// earliest expiry of the clock's time-ordered queue, and a work item runs
// the queue after every driver interrupt, time change or past-due alarm.
//
// Contracts, stated once:
// - Every function returns 0 or a negative error number unless it says
//   otherwise.  After `rtc_device_unregister` the clock's `ops` is NULL and
//   every operation gives -ENODEV; a missing optional slot gives -EINVAL.
// - User-facing calls take `ops_lock` interruptibly (-EINTR on a signal);
//   `rtc_timer_start`, `rtc_timer_cancel`, unregistration and the queue
//   work take it uninterruptibly.  None may be called from interrupt
//   context except `rtc_update_irq`, which only defers to the work item, and
//   `rtc_handle_legacy_irq`.
// - Times are UTC; the class never applies a time zone.  Seconds counts
//   are 32-bit (1970 to 2106 unsigned); nanosecond times are 64-bit.
#pragma once

#include <tovix/bitops.h>
#include <tovix/cdev.h>
#include <tovix/compiler.h>
#include <tovix/device.h>
#include <tovix/hrtimer.h>
#include <tovix/mutex.h>
#include <tovix/spinlock.h>
#include <tovix/time.h>
#include <tovix/timerqueue.h>
#include <tovix/types.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>
#include <tovix/rtc_calc.h>
#include <uapi/tovix/rtc.h>

struct module;
struct seq_file;
struct fasync_struct;

// A callback with its argument: the legacy periodic-interrupt client, and
// the action of an RTC timer.
struct rtc_task {
    void (*func)(void *private_data);
    void *private_data;
};

// A kernel timer on a clock's hardware alarm.  `node.expires` is the
// expiry in nanoseconds since 1970 (the clock's own time); `period` 0 is
// one-shot.  `enabled` is 1 while the timer is queued.
struct rtc_timer {
    struct rtc_task task;
    struct timerqueue_node node;
    ktime_t period;
    int enabled;
};

// The driver's operations, all optional, each taking the hardware device
// that registered the clock.  Called with the clock's `ops_lock` held.
struct rtc_class_ops {
    int (*open)(struct device *dev);
    void (*release)(struct device *dev);
    int (*ioctl)(struct device *dev, unsigned int cmd, unsigned long arg);
    int (*read_time)(struct device *dev, struct rtc_time *tm);
    int (*set_time)(struct device *dev, struct rtc_time *tm);
    // Fields the hardware cannot match may be left -1.
    int (*read_alarm)(struct device *dev, struct rtc_wkalrm *alrm);
    int (*set_alarm)(struct device *dev, struct rtc_wkalrm *alrm);
    int (*proc)(struct device *dev, struct seq_file *seq);
    int (*set_mmss)(struct device *dev, unsigned long secs);
    // Transforms the event word before a read of /dev/rtcN returns it.
    int (*read_callback)(struct device *dev, int data);
    int (*alarm_irq_enable)(struct device *dev, unsigned int enabled);
};

constexpr int RTC_DEVICE_NAME_SIZE = 20;
// Bit of `rtc_device.flags`: the character device is open, or a legacy
// task is being registered.
constexpr int RTC_DEV_BUSY = 0;
// Minors of the "rtc" character-device region: clocks numbered from this
// on get no /dev node.
constexpr int RTC_DEV_MAX = 16;

struct rtc_device {
    struct device dev; // class "rtc", parent = the driver's device
    struct module *owner;
    int id; // N of "rtc%d"
    char name[RTC_DEVICE_NAME_SIZE];
    const struct rtc_class_ops *ops; // NULL once unregistered
    struct mutex ops_lock;
    struct cdev char_dev;
    bitmap_word flags; // RTC_DEV_BUSY
    unsigned long irq_data; // the pending event word, under irq_lock
    spinlock_t irq_lock;    // taken with interrupts off
    wait_queue_head_t irq_queue;
    struct fasync_struct *async_queue;
    struct rtc_task *irq_task;
    spinlock_t irq_task_lock; // irq_task, pie_enabled, irq_freq, pie_timer; interrupts off
    int irq_freq;
    int max_user_freq;
    struct timerqueue_head timerqueue;
    struct rtc_timer aie_timer;    // the user-visible alarm
    struct rtc_timer uie_rtctimer; // once-per-second update events
    struct hrtimer pie_timer;      // periodic events
    int pie_enabled;
    struct work_struct irqwork; // runs rtc_timer_do_work
    int uie_unsupported;
};

static inline struct rtc_device *to_rtc_device(struct device *d)
{
    return container_of(d, struct rtc_device, dev);
}

extern "C" {

// ---- The class (drivers/rtc/class.cpp).
extern struct class_ *rtc_class;
// The result of the last setting of the system clock from "rtc0";
// -ENODEV until one succeeds.
extern int rtc_hctosys_ret;

struct rtc_device *rtc_device_register(const char *name, struct device *dev, const struct rtc_class_ops *ops,
                                       struct module *owner);
// Released when the driver detaches from `dev`; -ENOMEM (as an error
// pointer) when the managed record cannot be allocated.
struct rtc_device *devm_rtc_device_register(struct device *dev, const char *name, const struct rtc_class_ops *ops,
                                            struct module *owner);
void rtc_device_unregister(struct rtc_device *rtc);
// Warns when `rtc` was not registered through `dev`.
void devm_rtc_device_unregister(struct device *dev, struct rtc_device *rtc);

// The clock whose device name is `name`, its driver module pinned and a
// device reference held; NULL if none or the module is going away.
struct rtc_device *rtc_class_open(const char *name);
void rtc_class_close(struct rtc_device *rtc);

// ---- The interface (drivers/rtc/interface.cpp).
int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_set_mmss(struct rtc_device *rtc, unsigned long secs);
// The class's view: enabled = the alarm timer's state, pending = 0.
int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alrm);
// The hardware's alarm with fields the hardware left -1 completed to the
// next matching time; used at registration.
int __rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alrm);
int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alrm);
int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alrm);
int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled);
int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled);
// From a driver's interrupt handler: `events` are RTC_EVENT_* bits.
// Ignores a NULL or error pointer.
void rtc_update_irq(struct rtc_device *rtc, unsigned long num, unsigned long events);

int rtc_irq_register(struct rtc_device *rtc, struct rtc_task *task);
void rtc_irq_unregister(struct rtc_device *rtc, struct rtc_task *task);
// `task` NULL means user space.
int rtc_irq_set_state(struct rtc_device *rtc, struct rtc_task *task, int enabled);
int rtc_irq_set_freq(struct rtc_device *rtc, struct rtc_task *task, int freq);

void rtc_timer_init(struct rtc_timer *timer, void (*f)(void *p), void *data);
int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period);
int rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer);
void rtc_timer_do_work(struct work_struct *work);

// Adds `count` events of kind `mode` (RTC_EVENT_*) to the event word,
// calls the legacy task, wakes readers and signals SIGIO subscribers.
void rtc_handle_legacy_irq(struct rtc_device *rtc, int count, int mode);

// Sets the system time from "rtc0" to the middle of the second it shows;
// run once at the end of start-up.  Stores its result in rtc_hctosys_ret.
int rtc_hctosys(void);

// Writes the system time, rounded to the nearest second, to "rtc0".
int rtc_set_ntp_time(struct timespec now);

// ---- The user interfaces on each clock (drivers/rtc/rtc-dev.cpp,
// rtc-sysfs.cpp, rtc-proc.cpp), called by the class.
// At class start-up (level 4): the "rtc" region of RTC_DEV_MAX minors.
void rtc_dev_init(void);
// At registration, before the device is added: prepares `char_dev`.
void rtc_dev_prepare(struct rtc_device *rtc);
// After the device is added, and at unregistration under `ops_lock`.
void rtc_dev_add_device(struct rtc_device *rtc);
void rtc_dev_del_device(struct rtc_device *rtc);
void rtc_sysfs_add_device(struct rtc_device *rtc);
void rtc_sysfs_del_device(struct rtc_device *rtc);
void rtc_proc_add_device(struct rtc_device *rtc);
void rtc_proc_del_device(struct rtc_device *rtc);
// The class's attribute group (name, date, time, since_epoch,
// max_user_freq, hctosys), installed as the class's dev_groups.
const struct attribute_group **rtc_get_dev_attribute_groups(void);

} // extern "C"
