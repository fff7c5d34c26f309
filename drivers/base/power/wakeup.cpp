// Wakeup sources and the wakeup check behind /sys/power/wakeup_count.
//
// All that a suspend needs to know is folded into one 32-bit counter:
// the upper half counts registered events (mod 65536), the lower half the
// events in progress.  An activation adds 1; a deactivation adds 0xFFFF,
// which in one atomic step takes an event out of "in progress" and counts
// it as registered, so a reader never sees a half-done transition.
//
// Lock order: a device's power lock, then a source's lock; events_lock is
// never held while a source's lock is taken (and vice versa), and the
// source list is only read under RCU.
#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/debugfs.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/ktime.h>
#include <tovix/pm.h>
#include <tovix/pm_wakeup.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/suspend.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/timer.h>
#include <tovix/wait.h>

namespace {

constexpr unsigned int IN_PROGRESS_BITS = 16;
constexpr unsigned int MAX_IN_PROGRESS = (1u << IN_PROGRESS_BITS) - 1;

atomic_t combined_event_count = ATOMIC_INIT(0);
// The registered count user space accepted; under events_lock.
unsigned int saved_count;
DEFINE_SPINLOCK(events_lock);
DECLARE_WAIT_QUEUE_HEAD(wakeup_count_wait_queue);
LIST_HEAD(wakeup_sources);

void split_counts(unsigned int *cnt, unsigned int *inpr)
{
    unsigned int comb = (unsigned int)atomic_read(&combined_event_count);
    *cnt = comb >> IN_PROGRESS_BITS;
    *inpr = comb & MAX_IN_PROGRESS;
}

// Under ws->lock.
void wakeup_source_activate(struct wakeup_source *ws)
{
    // A freeze sleep in progress must notice the event.
    freeze_wake();
    ws->active = true;
    ws->active_count++;
    ws->last_time = ktime_get();
    if (ws->autosleep_enabled)
        ws->start_prevent_time = ws->last_time;
    atomic_inc(&combined_event_count);
}

// Under ws->lock.
void wakeup_source_report_event(struct wakeup_source *ws)
{
    ws->event_count++;
    if (events_check_enabled)
        ws->wakeup_count++;
    if (!ws->active)
        wakeup_source_activate(ws);
}

// Under ws->lock.
void wakeup_source_deactivate(struct wakeup_source *ws)
{
    ws->relax_count++;
    // An activation that raced with this deactivation wins: the source
    // stays active and the counter keeps its event in progress.
    if (ws->relax_count != ws->active_count) {
        ws->relax_count--;
        return;
    }
    ws->active = false;
    ktime_t now = ktime_get();
    ktime_t duration = ktime_sub(now, ws->last_time);
    ws->total_time = ktime_add(ws->total_time, duration);
    if (duration > ws->max_time)
        ws->max_time = duration;
    ws->last_time = now;
    del_timer(&ws->timer);
    ws->timer_expires = 0;
    if (ws->autosleep_enabled)
        ws->prevent_sleep_time = ktime_add(ws->prevent_sleep_time, ktime_sub(now, ws->start_prevent_time));

    unsigned int comb = (unsigned int)atomic_add_return((int)MAX_IN_PROGRESS, &combined_event_count);
    if ((comb & MAX_IN_PROGRESS) == 0 && waitqueue_active(&wakeup_count_wait_queue))
        wake_up(&wakeup_count_wait_queue);
}

void pm_wakeup_timer_fn(unsigned long data)
{
    auto *ws = reinterpret_cast<struct wakeup_source *>(data);
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    // A later event may have pushed the expiry out after this run was due.
    if (ws->active && ws->timer_expires && time_after_eq(jiffies, ws->timer_expires)) {
        wakeup_source_deactivate(ws);
        ws->expire_count++;
    }
    spin_unlock_irqrestore(&ws->lock, flags);
}

// Milliseconds as whole seconds and microseconds, as the statistics show them.
long long ktime_ms(ktime_t t)
{
    struct timeval tv = ktime_to_timeval(t);
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

int print_wakeup_source_stats(struct seq_file *m, struct wakeup_source *ws)
{
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    ktime_t total_time = ws->total_time;
    ktime_t max_time = ws->max_time;
    ktime_t prevent_sleep_time = ws->prevent_sleep_time;
    ktime_t active_time = 0;
    if (ws->active) {
        ktime_t now = ktime_get();
        active_time = ktime_sub(now, ws->last_time);
        total_time = ktime_add(total_time, active_time);
        if (active_time > max_time)
            max_time = active_time;
        if (ws->autosleep_enabled)
            prevent_sleep_time = ktime_add(prevent_sleep_time, ktime_sub(now, ws->start_prevent_time));
    }
    seq_printf(m, "%-12s\t%lu\t\t%lu\t\t%lu\t\t%lu\t\t%lld\t\t%lld\t\t%lld\t\t%lld\t\t%lld\n", ws->name,
               ws->active_count, ws->event_count, ws->wakeup_count, ws->expire_count, ktime_ms(active_time),
               ktime_ms(total_time), ktime_ms(max_time), ktime_ms(ws->last_time), ktime_ms(prevent_sleep_time));
    spin_unlock_irqrestore(&ws->lock, flags);
    return 0;
}

int wakeup_sources_stats_show(struct seq_file *m, void *)
{
    seq_puts(m, "name\t\tactive_count\tevent_count\twakeup_count\texpire_count\tactive_since\ttotal_time\tmax_time\t"
                "last_change\tprevent_suspend_time\n");
    rcu_read_lock();
    struct wakeup_source *ws;
    list_for_each_entry_rcu(ws, &wakeup_sources, entry) print_wakeup_source_stats(m, ws);
    rcu_read_unlock();
    return 0;
}

int wakeup_sources_stats_open(struct inode *, struct file *file)
{
    return single_open(file, wakeup_sources_stats_show, nullptr);
}

constexpr struct file_operations make_stats_fops()
{
    struct file_operations f = {};
    f.llseek = seq_lseek;
    f.read = seq_read;
    f.open = wakeup_sources_stats_open;
    f.release = single_release;
    return f;
}

constinit const struct file_operations wakeup_sources_stats_fops = make_stats_fops();

int __init wakeup_sources_debugfs_init(void)
{
    debugfs_create_file("wakeup_sources", 0444, nullptr, nullptr, &wakeup_sources_stats_fops);
    return 0;
}

// Under the device's power lock: the device keeps at most one source.
int device_wakeup_attach(struct device *dev, struct wakeup_source *ws)
{
    spin_lock_irq(&dev->power.lock);
    if (dev->power.wakeup) {
        spin_unlock_irq(&dev->power.lock);
        return -EEXIST;
    }
    dev->power.wakeup = ws;
    spin_unlock_irq(&dev->power.lock);
    return 0;
}

struct wakeup_source *device_wakeup_detach(struct device *dev)
{
    spin_lock_irq(&dev->power.lock);
    struct wakeup_source *ws = dev->power.wakeup;
    dev->power.wakeup = nullptr;
    spin_unlock_irq(&dev->power.lock);
    return ws;
}

} // namespace

postcore_initcall(wakeup_sources_debugfs_init);

extern "C" {

bool events_check_enabled;

void wakeup_source_prepare(struct wakeup_source *ws, const char *name)
{
    if (!ws)
        return;
    memset(ws, 0, sizeof(*ws));
    ws->name = name;
}

struct wakeup_source *wakeup_source_create(const char *name)
{
    auto *ws = static_cast<wakeup_source *>(kmalloc(sizeof(wakeup_source), GFP_KERNEL_CTX));
    if (!ws)
        return nullptr;
    wakeup_source_prepare(ws, name ? kstrdup(name, GFP_KERNEL_CTX) : nullptr);
    if (name && !ws->name) {
        kfree(ws);
        return nullptr;
    }
    return ws;
}

void wakeup_source_drop(struct wakeup_source *ws)
{
    if (!ws)
        return;
    del_timer_sync(&ws->timer);
    __pm_relax(ws);
}

void wakeup_source_destroy(struct wakeup_source *ws)
{
    if (!ws)
        return;
    wakeup_source_drop(ws);
    kfree(ws->name);
    kfree(ws);
}

void wakeup_source_add(struct wakeup_source *ws)
{
    if (WARN_ON(!ws))
        return;
    spin_lock_init(&ws->lock);
    setup_timer(&ws->timer, pm_wakeup_timer_fn, reinterpret_cast<unsigned long>(ws));
    ws->active = false;
    ws->last_time = ktime_get();
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    list_add_rcu(&ws->entry, &wakeup_sources);
    spin_unlock_irqrestore(&events_lock, flags);
}

void wakeup_source_remove(struct wakeup_source *ws)
{
    if (WARN_ON(!ws))
        return;
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    list_del_rcu(&ws->entry);
    spin_unlock_irqrestore(&events_lock, flags);
    synchronize_rcu();
}

struct wakeup_source *wakeup_source_register(const char *name)
{
    struct wakeup_source *ws = wakeup_source_create(name);
    if (ws)
        wakeup_source_add(ws);
    return ws;
}

void wakeup_source_unregister(struct wakeup_source *ws)
{
    if (!ws)
        return;
    wakeup_source_remove(ws);
    wakeup_source_destroy(ws);
}

void __pm_stay_awake(struct wakeup_source *ws)
{
    if (!ws)
        return;
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    wakeup_source_report_event(ws);
    // Held until relaxed: no timeout ends it any more.
    del_timer(&ws->timer);
    ws->timer_expires = 0;
    spin_unlock_irqrestore(&ws->lock, flags);
}

void pm_stay_awake(struct device *dev)
{
    if (!dev)
        return;
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    __pm_stay_awake(dev->power.wakeup);
    spin_unlock_irqrestore(&dev->power.lock, flags);
}

void __pm_relax(struct wakeup_source *ws)
{
    if (!ws)
        return;
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    if (ws->active)
        wakeup_source_deactivate(ws);
    spin_unlock_irqrestore(&ws->lock, flags);
}

void pm_relax(struct device *dev)
{
    if (!dev)
        return;
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    __pm_relax(dev->power.wakeup);
    spin_unlock_irqrestore(&dev->power.lock, flags);
}

void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec)
{
    if (!ws)
        return;
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    wakeup_source_report_event(ws);
    if (!msec) {
        wakeup_source_deactivate(ws);
    } else {
        unsigned long expires = jiffies + msecs_to_jiffies(msec);
        // 0 means "not armed".
        if (!expires)
            expires = 1;
        // Only a later expiry moves the timer: the source stays up until
        // the last of its events has run out.
        if (!ws->timer_expires || time_after(expires, ws->timer_expires)) {
            mod_timer(&ws->timer, expires);
            ws->timer_expires = expires;
        }
    }
    spin_unlock_irqrestore(&ws->lock, flags);
}

void pm_wakeup_event(struct device *dev, unsigned int msec)
{
    if (!dev)
        return;
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    __pm_wakeup_event(dev->power.wakeup, msec);
    spin_unlock_irqrestore(&dev->power.lock, flags);
}

unsigned int pm_wakeup_active_count(void)
{
    unsigned int cnt, inpr;
    split_counts(&cnt, &inpr);
    return inpr;
}

bool device_can_wakeup(struct device *dev) { return dev && dev->power.can_wakeup; }

bool device_may_wakeup(struct device *dev) { return dev && dev->power.can_wakeup && dev->power.wakeup; }

void device_set_wakeup_capable(struct device *dev, bool capable)
{
    if (!dev || !!dev->power.can_wakeup == capable)
        return;
    // The power/ directory shows the wakeup files only while capable.
    if (device_is_registered(dev) && !list_empty(&dev->power.entry)) {
        if (capable) {
            if (wakeup_sysfs_add(dev))
                return;
        } else {
            wakeup_sysfs_remove(dev);
        }
    }
    dev->power.can_wakeup = capable;
}

int device_wakeup_enable(struct device *dev)
{
    if (!dev || !dev->power.can_wakeup)
        return -EINVAL;
    struct wakeup_source *ws = wakeup_source_register(dev_name(dev));
    if (!ws)
        return -ENOMEM;
    int ret = device_wakeup_attach(dev, ws);
    if (ret)
        wakeup_source_unregister(ws);
    return ret;
}

int device_wakeup_disable(struct device *dev)
{
    if (!dev || !dev->power.can_wakeup)
        return -EINVAL;
    wakeup_source_unregister(device_wakeup_detach(dev));
    return 0;
}

int device_set_wakeup_enable(struct device *dev, bool enable)
{
    if (!dev || !dev->power.can_wakeup)
        return -EINVAL;
    return enable ? device_wakeup_enable(dev) : device_wakeup_disable(dev);
}

int device_init_wakeup(struct device *dev, bool enable)
{
    if (!dev)
        return -EINVAL;
    if (enable) {
        device_set_wakeup_capable(dev, true);
        return device_wakeup_enable(dev);
    }
    if (dev->power.can_wakeup)
        device_wakeup_disable(dev);
    device_set_wakeup_capable(dev, false);
    return 0;
}

void pm_print_active_wakeup_sources(void)
{
    struct wakeup_source *last_activity_ws = nullptr;
    bool active = false;
    rcu_read_lock();
    struct wakeup_source *ws;
    list_for_each_entry_rcu(ws, &wakeup_sources, entry)
    {
        if (ws->active) {
            pr_info("active wakeup source: %s\n", ws->name);
            active = true;
        } else if (!active && (!last_activity_ws || ws->last_time > last_activity_ws->last_time)) {
            last_activity_ws = ws;
        }
    }
    if (!active && last_activity_ws)
        pr_info("last active wakeup source: %s\n", last_activity_ws->name);
    rcu_read_unlock();
}

bool pm_wakeup_pending(void)
{
    bool ret = false;
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    if (events_check_enabled) {
        unsigned int cnt, inpr;
        split_counts(&cnt, &inpr);
        ret = cnt != saved_count || inpr > 0;
        // Once an event was seen the check stays disarmed until user
        // space hands back a current count.
        events_check_enabled = !ret;
    }
    spin_unlock_irqrestore(&events_lock, flags);
    if (ret) {
        pr_info("PM: Wakeup pending, aborting suspend\n");
        pm_print_active_wakeup_sources();
    }
    return ret;
}

bool pm_get_wakeup_count(unsigned int *count, bool block)
{
    unsigned int cnt, inpr;
    if (block) {
        wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
        for (;;) {
            prepare_to_wait(&wakeup_count_wait_queue, &wait, TASK_INTERRUPTIBLE);
            split_counts(&cnt, &inpr);
            if (inpr == 0 || signal_pending(current))
                break;
            schedule();
        }
        finish_wait(&wakeup_count_wait_queue, &wait);
    }
    split_counts(&cnt, &inpr);
    *count = cnt;
    return !inpr;
}

bool pm_save_wakeup_count(unsigned int count)
{
    events_check_enabled = false;
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    unsigned int cnt, inpr;
    split_counts(&cnt, &inpr);
    if (cnt == count && inpr == 0) {
        saved_count = count;
        events_check_enabled = true;
    }
    spin_unlock_irqrestore(&events_lock, flags);
    return events_check_enabled;
}

} // extern "C"
