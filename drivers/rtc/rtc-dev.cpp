// /dev/rtcN: one exclusive open file per clock, the clock's ioctls, and a
// blocking read of the event word the class's interrupt path fills.  Every
// clock operation goes through the class interface, which takes `ops_lock`
// itself; only the privilege tests, the periodic-event commands and the
// driver's own commands run under `ops_lock` here.
#include <tovix/capability.h>
#include <tovix/cdev.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/mutex.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/rtc.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/uaccess.h>
#include <tovix/wait.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/poll.h>

namespace {

dev_t rtc_devt;

struct rtc_device *file_rtc(struct file *file) { return static_cast<struct rtc_device *>(file->private_data); }

int rtc_dev_open(struct inode *inode, struct file *file)
{
    struct rtc_device *rtc = container_of(inode->i_cdev, struct rtc_device, char_dev);

    if (test_and_set_bit(RTC_DEV_BUSY, &rtc->flags))
        return -EBUSY;

    // The open file keeps the record alive past an unregistration; the
    // interface then answers -ENODEV.
    get_device(&rtc->dev);
    int err = 0;
    mutex_lock(&rtc->ops_lock);
    if (!rtc->ops)
        err = -ENODEV;
    else if (rtc->ops->open)
        err = rtc->ops->open(rtc->dev.parent);
    mutex_unlock(&rtc->ops_lock);
    if (err) {
        put_device(&rtc->dev);
        clear_bit(RTC_DEV_BUSY, &rtc->flags);
        return err;
    }

    file->private_data = rtc;
    spin_lock_irq(&rtc->irq_lock);
    rtc->irq_data = 0;
    spin_unlock_irq(&rtc->irq_lock);
    return 0;
}

// Takes and clears the event word.
unsigned long take_events(struct rtc_device *rtc)
{
    spin_lock_irq(&rtc->irq_lock);
    unsigned long data = rtc->irq_data;
    rtc->irq_data = 0;
    spin_unlock_irq(&rtc->irq_lock);
    return data;
}

ssize_t rtc_dev_read(struct file *file, char *buf, size_t count, loff_t *)
{
    struct rtc_device *rtc = file_rtc(file);
    if (count < sizeof(u32))
        return -EINVAL;

    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    unsigned long data = 0;
    ssize_t ret = 0;
    for (;;) {
        long intr = prepare_to_wait_event(&rtc->irq_queue, &wait, TASK_INTERRUPTIBLE);
        data = take_events(rtc);
        if (data)
            break;
        if (file->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (intr) {
            ret = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    finish_wait(&rtc->irq_queue, &wait);
    if (ret)
        return ret;

    mutex_lock(&rtc->ops_lock);
    if (rtc->ops && rtc->ops->read_callback)
        data = (unsigned long)rtc->ops->read_callback(rtc->dev.parent, (int)data);
    mutex_unlock(&rtc->ops_lock);

    u32 word = (u32)data;
    if (copy_to_user(buf, &word, sizeof(word)))
        return -EFAULT;
    return sizeof(word);
}

unsigned int rtc_dev_poll(struct file *file, struct poll_table_struct *wait)
{
    struct rtc_device *rtc = file_rtc(file);
    poll_wait(file, &rtc->irq_queue, wait);
    spin_lock_irq(&rtc->irq_lock);
    unsigned long data = rtc->irq_data;
    spin_unlock_irq(&rtc->irq_lock);
    return data ? (POLLIN | POLLRDNORM) : 0;
}

// The time-of-day alarm: today's date, or tomorrow's when the time of day
// has already passed; stored disabled until the alarm-events-on command.
int set_alarm_time_of_day(struct rtc_device *rtc, const void *uarg)
{
    struct rtc_wkalrm alarm = {};
    if (copy_from_user(&alarm.time, uarg, sizeof(alarm.time)))
        return -EFAULT;
    alarm.enabled = 0;
    alarm.pending = 0;
    alarm.time.tm_wday = -1;
    alarm.time.tm_yday = -1;
    alarm.time.tm_isdst = -1;

    struct rtc_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err < 0)
        return err;
    unsigned long now = 0;
    rtc_tm_to_time(&tm, &now);

    alarm.time.tm_mday = tm.tm_mday;
    alarm.time.tm_mon = tm.tm_mon;
    alarm.time.tm_year = tm.tm_year;
    err = rtc_valid_tm(&alarm.time);
    if (err < 0)
        return err;
    unsigned long then = 0;
    rtc_tm_to_time(&alarm.time, &then);
    if (then < now) {
        rtc_time_to_tm(now + 24 * 60 * 60, &tm);
        alarm.time.tm_mday = tm.tm_mday;
        alarm.time.tm_mon = tm.tm_mon;
        alarm.time.tm_year = tm.tm_year;
    }
    return rtc_set_alarm(rtc, &alarm);
}

long rtc_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct rtc_device *rtc = file_rtc(file);
    void *uarg = reinterpret_cast<void *>(arg);

    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops) {
        mutex_unlock(&rtc->ops_lock);
        return -ENODEV;
    }

    // Privilege tests, before anything is carried out.
    switch (cmd) {
    case RTC_REQ_SET_TIME:
    case RTC_REQ_SET_EPOCH:
        if (!capable(CAP_SYS_TIME))
            err = -EACCES;
        break;
    case RTC_REQ_SET_FREQ:
        if (arg > (unsigned long)rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
            err = -EACCES;
        break;
    case RTC_REQ_PERIODIC_ON:
        if (rtc->irq_freq > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
            err = -EACCES;
        break;
    default:
        break;
    }
    if (err) {
        mutex_unlock(&rtc->ops_lock);
        return err;
    }

    // Commands served under ops_lock, then the driver's own.
    switch (cmd) {
    case RTC_REQ_PERIODIC_ON:
    case RTC_REQ_PERIODIC_OFF:
        mutex_unlock(&rtc->ops_lock);
        return rtc_irq_set_state(rtc, nullptr, cmd == RTC_REQ_PERIODIC_ON);
    case RTC_REQ_READ_FREQ: {
        u32 freq = (u32)rtc->irq_freq;
        mutex_unlock(&rtc->ops_lock);
        return copy_to_user(uarg, &freq, sizeof(freq)) ? -EFAULT : 0;
    }
    case RTC_REQ_SET_FREQ:
        mutex_unlock(&rtc->ops_lock);
        return rtc_irq_set_freq(rtc, nullptr, (int)arg);
    case RTC_REQ_ALARM_ON:
    case RTC_REQ_ALARM_OFF:
    case RTC_REQ_UPDATE_ON:
    case RTC_REQ_UPDATE_OFF:
    case RTC_REQ_SET_ALARM_TIME:
    case RTC_REQ_READ_ALARM_TIME:
    case RTC_REQ_READ_TIME:
    case RTC_REQ_SET_TIME:
    case RTC_REQ_SET_WAKE_ALARM:
    case RTC_REQ_READ_WAKE_ALARM:
        break;
    default: {
        // Anything else, set epoch included, is the driver's.
        long ret = -ENOIOCTLCMD;
        if (rtc->ops->ioctl)
            ret = rtc->ops->ioctl(rtc->dev.parent, cmd, arg);
        mutex_unlock(&rtc->ops_lock);
        return ret == -ENOIOCTLCMD ? -ENOTTY : ret;
    }
    }
    // The interface takes ops_lock itself.
    mutex_unlock(&rtc->ops_lock);

    switch (cmd) {
    case RTC_REQ_ALARM_ON:
        return rtc_alarm_irq_enable(rtc, 1);
    case RTC_REQ_ALARM_OFF:
        return rtc_alarm_irq_enable(rtc, 0);
    case RTC_REQ_UPDATE_ON:
        return rtc_update_irq_enable(rtc, 1);
    case RTC_REQ_UPDATE_OFF:
        return rtc_update_irq_enable(rtc, 0);
    case RTC_REQ_SET_ALARM_TIME:
        return set_alarm_time_of_day(rtc, uarg);
    case RTC_REQ_READ_ALARM_TIME: {
        struct rtc_wkalrm alarm;
        err = rtc_read_alarm(rtc, &alarm);
        if (err < 0)
            return err;
        return copy_to_user(uarg, &alarm.time, sizeof(alarm.time)) ? -EFAULT : 0;
    }
    case RTC_REQ_READ_TIME: {
        struct rtc_time tm;
        err = rtc_read_time(rtc, &tm);
        if (err < 0)
            return err;
        return copy_to_user(uarg, &tm, sizeof(tm)) ? -EFAULT : 0;
    }
    case RTC_REQ_SET_TIME: {
        struct rtc_time tm;
        if (copy_from_user(&tm, uarg, sizeof(tm)))
            return -EFAULT;
        return rtc_set_time(rtc, &tm);
    }
    case RTC_REQ_SET_WAKE_ALARM: {
        struct rtc_wkalrm alarm;
        if (copy_from_user(&alarm, uarg, sizeof(alarm)))
            return -EFAULT;
        return rtc_set_alarm(rtc, &alarm);
    }
    case RTC_REQ_READ_WAKE_ALARM: {
        struct rtc_wkalrm alarm;
        err = rtc_read_alarm(rtc, &alarm);
        if (err < 0)
            return err;
        return copy_to_user(uarg, &alarm, sizeof(alarm)) ? -EFAULT : 0;
    }
    default:
        return -ENOTTY;
    }
}

int rtc_dev_fasync(int fd, struct file *file, int on)
{
    struct rtc_device *rtc = file_rtc(file);
    return fasync_helper(fd, file, on, &rtc->async_queue);
}

int rtc_dev_release(struct inode *, struct file *file)
{
    struct rtc_device *rtc = file_rtc(file);

    // Events stop with the last user; the alarm stays, it may wake the
    // machine later.
    rtc_dev_ioctl(file, RTC_REQ_UPDATE_OFF, 0);
    rtc_update_irq_enable(rtc, 0);
    rtc_irq_set_state(rtc, nullptr, 0);

    mutex_lock(&rtc->ops_lock);
    if (rtc->ops && rtc->ops->release)
        rtc->ops->release(rtc->dev.parent);
    mutex_unlock(&rtc->ops_lock);

    clear_bit(RTC_DEV_BUSY, &rtc->flags);
    put_device(&rtc->dev);
    return 0;
}

constexpr struct file_operations make_rtc_dev_fops()
{
    struct file_operations f = {};
    f.llseek = no_llseek;
    f.read = rtc_dev_read;
    f.poll = rtc_dev_poll;
    f.unlocked_ioctl = rtc_dev_ioctl;
    f.open = rtc_dev_open;
    f.release = rtc_dev_release;
    f.fasync = rtc_dev_fasync;
    return f;
}

constinit const struct file_operations rtc_dev_fops = make_rtc_dev_fops();

} // namespace

extern "C" {

void __init rtc_dev_init(void)
{
    int err = alloc_chrdev_region(&rtc_devt, 0, RTC_DEV_MAX, "rtc");
    if (err < 0) {
        pr_err("%s: failed to allocate char dev region\n", __FILE__);
        rtc_devt = 0;
    }
}

void rtc_dev_prepare(struct rtc_device *rtc)
{
    if (!rtc_devt)
        return;
    if (rtc->id >= RTC_DEV_MAX) {
        pr_debug("%s: too many RTC devices\n", rtc->name);
        return;
    }
    rtc->dev.devt = MKDEV(MAJOR(rtc_devt), (unsigned int)rtc->id);
    cdev_init(&rtc->char_dev, &rtc_dev_fops);
    rtc->char_dev.owner = rtc->owner;
}

void rtc_dev_add_device(struct rtc_device *rtc)
{
    if (!rtc->dev.devt)
        return;
    if (cdev_add(&rtc->char_dev, rtc->dev.devt, 1))
        dev_warn(&rtc->dev, "%s: failed to add char device %d:%d\n", rtc->name, MAJOR(rtc->dev.devt),
                 rtc->id);
    else
        dev_dbg(&rtc->dev, "%s: dev (%d:%d)\n", rtc->name, MAJOR(rtc->dev.devt), rtc->id);
}

void rtc_dev_del_device(struct rtc_device *rtc)
{
    if (rtc->dev.devt)
        cdev_del(&rtc->char_dev);
}

} // extern "C"
