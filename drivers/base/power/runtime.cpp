// Run-time power management of one device: the usage and child counts,
// the idle / suspend / resume state machine, the queued requests on
// `pm_wq`, the suspend timer and the time accounting.
//
// Every state change happens with dev->power.lock held (interrupts off);
// the lock is dropped around callbacks and waits and taken again, so each
// step re-reads the state after such a drop.  A child's lock is never
// held while the parent's is taken, except for the short parent checks
// of the resume step and of setting the status.  Callbacks of an
// `irq_safe` device run with interrupts left off, and its waits spin.
#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/jiffies.h>
#include <tovix/mutex.h>
#include <tovix/pm_qos.h>
#include <tovix/pm_runtime.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/time.h>
#include <tovix/timer.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>
#include <tovix/x86/processor.h>

namespace {

using pm_callback_t = int (*)(struct device *);
using pm_cb_member = int (*dev_pm_ops::*)(struct device *);

int rpm_resume(struct device *dev, int rpmflags);
int rpm_suspend(struct device *dev, int rpmflags);

// The first table among domain, type, class and bus, then the driver's
// when that table lacks the entry.
pm_callback_t rpm_get_callback(struct device *dev, pm_cb_member member)
{
    const struct dev_pm_ops *ops = nullptr;
    if (dev->pm_domain)
        ops = &dev->pm_domain->ops;
    else if (dev->type && dev->type->pm)
        ops = dev->type->pm;
    else if (dev->class_ && dev->class_->pm)
        ops = dev->class_->pm;
    else if (dev->bus && dev->bus->pm)
        ops = dev->bus->pm;
    pm_callback_t cb = ops ? ops->*member : nullptr;
    if (!cb && dev->driver && dev->driver->pm)
        cb = dev->driver->pm->*member;
    return cb;
}

// The lock is released the way it was taken: an irq_safe device keeps
// interrupts off across its callbacks.
void rpm_unlock(struct device *dev)
{
    if (dev->power.irq_safe)
        spin_unlock(&dev->power.lock);
    else
        spin_unlock_irq(&dev->power.lock);
}
void rpm_relock(struct device *dev)
{
    if (dev->power.irq_safe)
        spin_lock(&dev->power.lock);
    else
        spin_lock_irq(&dev->power.lock);
}

void update_accounting_locked(struct device *dev)
{
    unsigned long now = jiffies;
    unsigned long delta = now - dev->power.accounting_timestamp;
    dev->power.accounting_timestamp = now;
    if (dev->power.disable_depth > 0)
        return;
    if (dev->power.runtime_status == RPM_SUSPENDED)
        dev->power.suspended_jiffies += delta;
    else
        dev->power.active_jiffies += delta;
}

void rpm_set_status(struct device *dev, enum rpm_status status)
{
    update_accounting_locked(dev);
    dev->power.runtime_status = status;
}

void rpm_disarm_timer(struct device *dev)
{
    if (dev->power.timer_expires > 0) {
        del_timer(&dev->power.suspend_timer);
        dev->power.timer_expires = 0;
    }
}

// Disarms the timer and forgets a queued request (the work item, if
// queued, finds nothing to do).
void rpm_cancel_pending(struct device *dev)
{
    rpm_disarm_timer(dev);
    dev->power.request = RPM_REQ_NONE;
}

void rpm_queue(struct device *dev, enum rpm_request req)
{
    dev->power.request = req;
    if (!dev->power.request_pending) {
        dev->power.request_pending = true;
        queue_work(pm_wq, &dev->power.work);
    }
}

// Sleeps (or, for an irq_safe device, spins) with the lock dropped until
// `busy` no longer holds; the lock is held again on return.
template <typename Busy> void rpm_wait_while(struct device *dev, Busy busy)
{
    if (dev->power.irq_safe) {
        while (busy()) {
            spin_unlock(&dev->power.lock);
            cpu_relax();
            spin_lock(&dev->power.lock);
        }
        return;
    }
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    for (;;) {
        prepare_to_wait(&dev->power.wait_queue, &wait, TASK_UNINTERRUPTIBLE);
        if (!busy())
            break;
        spin_unlock_irq(&dev->power.lock);
        schedule();
        spin_lock_irq(&dev->power.lock);
    }
    finish_wait(&dev->power.wait_queue, &wait);
}

int rpm_check_suspend_allowed(struct device *dev)
{
    if (dev->power.runtime_error)
        return -EINVAL;
    if (dev->power.disable_depth > 0)
        return -EACCES;
    if (atomic_read(&dev->power.usage_count) > 0)
        return -EAGAIN;
    if (!dev->power.ignore_children && atomic_read(&dev->power.child_count))
        return -EBUSY;
    if ((dev->power.deferred_resume && dev->power.runtime_status == RPM_SUSPENDING) ||
        (dev->power.request_pending && dev->power.request == RPM_REQ_RESUME))
        return -EAGAIN;
    if (__dev_pm_qos_read_value(dev) < 0)
        return -EPERM;
    if (dev->power.runtime_status == RPM_SUSPENDED)
        return 1;
    return 0;
}

// Runs a suspend or resume callback with the lock dropped; the raw result
// is kept as the device's error, -EACCES comes back as -EIO (it would
// read as "disabled").
int rpm_callback(pm_callback_t cb, struct device *dev)
{
    if (!cb)
        return -ENOSYS;
    rpm_unlock(dev);
    int retval;
    if (dev->power.memalloc_noio) {
        unsigned int noio = memalloc_noio_save();
        retval = cb(dev);
        memalloc_noio_restore(noio);
    } else {
        retval = cb(dev);
    }
    rpm_relock(dev);
    dev->power.runtime_error = retval;
    return retval != -EACCES ? retval : -EIO;
}

int rpm_idle(struct device *dev, int rpmflags)
{
    int retval = rpm_check_suspend_allowed(dev);
    if (retval < 0)
        return retval;
    if (dev->power.runtime_status != RPM_ACTIVE)
        return -EAGAIN;
    if (dev->power.request_pending && dev->power.request > RPM_REQ_IDLE)
        return -EAGAIN;
    if (dev->power.idle_notification)
        return -EINPROGRESS;

    dev->power.request = RPM_REQ_NONE;
    if (!dev->power.no_callbacks) {
        if (rpmflags & RPMF_ASYNC) {
            rpm_queue(dev, RPM_REQ_IDLE);
            return 0;
        }
        dev->power.idle_notification = true;
        pm_callback_t cb = rpm_get_callback(dev, &dev_pm_ops::runtime_idle);
        if (cb) {
            rpm_unlock(dev);
            retval = cb(dev);
            rpm_relock(dev);
        }
        dev->power.idle_notification = false;
        wake_up_all(&dev->power.wait_queue);
        if (retval)
            return retval;
    }
    return rpm_suspend(dev, rpmflags | RPMF_AUTO);
}

int rpm_suspend(struct device *dev, int rpmflags)
{
    struct device *parent = nullptr;
    int retval;

repeat:
    retval = rpm_check_suspend_allowed(dev);
    if (retval < 0)
        return retval;
    if (dev->power.runtime_status == RPM_RESUMING && !(rpmflags & RPMF_ASYNC))
        return -EAGAIN;
    if (retval)
        return retval;

    if ((rpmflags & RPMF_AUTO) && dev->power.runtime_status != RPM_SUSPENDING) {
        unsigned long expires = pm_runtime_autosuspend_expiration(dev);
        if (expires != 0) {
            dev->power.request = RPM_REQ_NONE;
            // A timer already due at or before this time does the job.
            if (!(dev->power.timer_expires && !time_after(dev->power.timer_expires, expires))) {
                dev->power.timer_expires = expires;
                mod_timer(&dev->power.suspend_timer, expires);
            }
            dev->power.timer_autosuspends = true;
            return 0;
        }
    }

    rpm_cancel_pending(dev);

    if (dev->power.runtime_status == RPM_SUSPENDING) {
        if (rpmflags & (RPMF_ASYNC | RPMF_NOWAIT))
            return -EINPROGRESS;
        rpm_wait_while(dev, [dev] { return dev->power.runtime_status == RPM_SUSPENDING; });
        goto repeat;
    }

    if (dev->power.no_callbacks)
        goto no_callback;

    if (rpmflags & RPMF_ASYNC) {
        rpm_queue(dev, (rpmflags & RPMF_AUTO) ? RPM_REQ_AUTOSUSPEND : RPM_REQ_SUSPEND);
        return 0;
    }

    rpm_set_status(dev, RPM_SUSPENDING);
    retval = rpm_callback(rpm_get_callback(dev, &dev_pm_ops::runtime_suspend), dev);
    if (retval) {
        rpm_set_status(dev, RPM_ACTIVE);
        dev->power.deferred_resume = false;
        wake_up_all(&dev->power.wait_queue);
        if (retval == -EAGAIN || retval == -EBUSY) {
            dev->power.runtime_error = 0;
            // The driver marked itself busy again: wait for the new time.
            if ((rpmflags & RPMF_AUTO) && pm_runtime_autosuspend_expiration(dev) != 0)
                goto repeat;
        } else {
            rpm_cancel_pending(dev);
        }
        return retval;
    }

no_callback:
    rpm_set_status(dev, RPM_SUSPENDED);
    rpm_disarm_timer(dev);
    if (dev->parent) {
        parent = dev->parent;
        atomic_add_unless(&parent->power.child_count, -1, 0);
    }
    wake_up_all(&dev->power.wait_queue);

    if (dev->power.deferred_resume) {
        dev->power.deferred_resume = false;
        rpm_resume(dev, 0);
        return -EAGAIN;
    }

    if (parent && !parent->power.ignore_children && !dev->power.irq_safe) {
        spin_unlock(&dev->power.lock);
        spin_lock(&parent->power.lock);
        rpm_idle(parent, RPMF_ASYNC);
        spin_unlock(&parent->power.lock);
        spin_lock(&dev->power.lock);
    }
    return 0;
}

int rpm_resume(struct device *dev, int rpmflags)
{
    struct device *parent = nullptr;
    int retval = 0;

repeat:
    if (dev->power.runtime_error)
        retval = -EINVAL;
    else if (dev->power.disable_depth == 1 && dev->power.is_suspended &&
             dev->power.runtime_status == RPM_ACTIVE)
        retval = 1;
    else if (dev->power.disable_depth > 0)
        retval = -EACCES;
    if (retval)
        goto out;

    dev->power.request = RPM_REQ_NONE;
    if (!dev->power.timer_autosuspends)
        rpm_disarm_timer(dev);

    if (dev->power.runtime_status == RPM_ACTIVE) {
        retval = 1;
        goto out;
    }

    if (dev->power.runtime_status == RPM_RESUMING || dev->power.runtime_status == RPM_SUSPENDING) {
        if (rpmflags & (RPMF_ASYNC | RPMF_NOWAIT)) {
            if (dev->power.runtime_status == RPM_SUSPENDING)
                dev->power.deferred_resume = true;
            else
                retval = -EINPROGRESS;
            goto out;
        }
        rpm_wait_while(dev, [dev] {
            return dev->power.runtime_status == RPM_RESUMING || dev->power.runtime_status == RPM_SUSPENDING;
        });
        goto repeat;
    }

    if (dev->power.no_callbacks && !parent && dev->parent) {
        spin_lock(&dev->parent->power.lock);
        if (dev->parent->power.disable_depth > 0 || dev->parent->power.ignore_children ||
            dev->parent->power.runtime_status == RPM_ACTIVE) {
            atomic_inc(&dev->parent->power.child_count);
            spin_unlock(&dev->parent->power.lock);
            retval = 1;
            goto no_callback;
        }
        spin_unlock(&dev->parent->power.lock);
    }

    if (rpmflags & RPMF_ASYNC) {
        rpm_queue(dev, RPM_REQ_RESUME);
        retval = 0;
        goto out;
    }

    if (!parent && dev->parent) {
        parent = dev->parent;
        if (dev->power.irq_safe)
            goto skip_parent;
        spin_unlock(&dev->power.lock);
        pm_runtime_get_noresume(parent);
        spin_lock(&parent->power.lock);
        if (!parent->power.disable_depth && !parent->power.ignore_children) {
            rpm_resume(parent, 0);
            if (parent->power.runtime_status != RPM_ACTIVE)
                retval = -EBUSY;
        }
        spin_unlock(&parent->power.lock);
        spin_lock(&dev->power.lock);
        if (retval)
            goto out;
        goto repeat;
    }
skip_parent:

    if (dev->power.no_callbacks)
        goto no_callback;

    rpm_set_status(dev, RPM_RESUMING);
    retval = rpm_callback(rpm_get_callback(dev, &dev_pm_ops::runtime_resume), dev);
    if (retval) {
        rpm_set_status(dev, RPM_SUSPENDED);
        rpm_cancel_pending(dev);
        wake_up_all(&dev->power.wait_queue);
    } else {
    no_callback:
        rpm_set_status(dev, RPM_ACTIVE);
        if (parent)
            atomic_inc(&parent->power.child_count);
        wake_up_all(&dev->power.wait_queue);
    }
    if (retval >= 0)
        rpm_idle(dev, RPMF_ASYNC);

out:
    if (parent && !dev->power.irq_safe) {
        rpm_unlock(dev);
        __pm_runtime_idle(parent, RPMF_GET_PUT | RPMF_ASYNC);
        rpm_relock(dev);
    }
    return retval;
}

void pm_runtime_work(struct work_struct *work)
{
    struct device *dev = container_of(work, struct device, power.work);
    spin_lock_irq(&dev->power.lock);
    if (dev->power.request_pending) {
        enum rpm_request req = dev->power.request;
        dev->power.request = RPM_REQ_NONE;
        dev->power.request_pending = false;
        switch (req) {
        case RPM_REQ_IDLE:
            rpm_idle(dev, RPMF_NOWAIT);
            break;
        case RPM_REQ_SUSPEND:
            rpm_suspend(dev, RPMF_NOWAIT);
            break;
        case RPM_REQ_AUTOSUSPEND:
            rpm_suspend(dev, RPMF_NOWAIT | RPMF_AUTO);
            break;
        case RPM_REQ_RESUME:
            rpm_resume(dev, RPMF_NOWAIT);
            break;
        case RPM_REQ_NONE:
            break;
        }
    }
    spin_unlock_irq(&dev->power.lock);
}

void pm_suspend_timer_fn(unsigned long data)
{
    struct device *dev = reinterpret_cast<struct device *>(data);
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    unsigned long expires = dev->power.timer_expires;
    // A timer re-armed or disarmed since it fired finds a later or zero time.
    if (expires > 0 && !time_after(expires, jiffies)) {
        dev->power.timer_expires = 0;
        rpm_suspend(dev, dev->power.timer_autosuspends ? (RPMF_ASYNC | RPMF_AUTO) : RPMF_ASYNC);
    }
    spin_unlock_irqrestore(&dev->power.lock, flags);
}

// The barrier of disabling: no timer, no queued or running work, no
// operation in progress once it returns.  Lock held; may drop it.
void __pm_runtime_barrier(struct device *dev)
{
    rpm_disarm_timer(dev);
    if (dev->power.request_pending) {
        dev->power.request = RPM_REQ_NONE;
        spin_unlock_irq(&dev->power.lock);
        cancel_work_sync(&dev->power.work);
        spin_lock_irq(&dev->power.lock);
        dev->power.request_pending = false;
    }
    rpm_wait_while(dev, [dev] {
        return dev->power.runtime_status == RPM_SUSPENDING || dev->power.runtime_status == RPM_RESUMING ||
               dev->power.idle_notification;
    });
}

// Re-evaluates after the autosuspend settings changed; lock held.
void update_autosuspend(struct device *dev, int old_delay, int old_use)
{
    int delay = dev->power.autosuspend_delay;
    if (dev->power.use_autosuspend && delay < 0) {
        // A negative delay means "never": hold the device through a
        // usage reference, taken once.
        if (!old_use || old_delay >= 0) {
            atomic_inc(&dev->power.usage_count);
            rpm_resume(dev, 0);
        }
    } else {
        if (old_use && old_delay < 0)
            atomic_dec(&dev->power.usage_count);
        rpm_idle(dev, RPMF_AUTO);
    }
}

DEFINE_MUTEX(dev_hotplug_mutex);

bool dev_memalloc_noio(struct device *dev)
{
    // Whether any child of dev still needs the flag.
    bool found = false;
    struct device_walk {
        static int check(struct device *child, void *data)
        {
            if (child->power.memalloc_noio) {
                *static_cast<bool *>(data) = true;
                return 1;
            }
            return 0;
        }
    };
    device_for_each_child(dev, &found, device_walk::check);
    return found;
}

} // namespace

extern "C" {

void update_pm_runtime_accounting(struct device *dev) { update_accounting_locked(dev); }

unsigned long pm_runtime_autosuspend_expiration(struct device *dev)
{
    if (!dev->power.use_autosuspend)
        return 0;
    int delay = __atomic_load_n(&dev->power.autosuspend_delay, __ATOMIC_RELAXED);
    if (delay < 0)
        return 0;
    unsigned long last_busy = __atomic_load_n(&dev->power.last_busy, __ATOMIC_RELAXED);
    unsigned long now = jiffies;
    if (time_before(now, last_busy))
        return 0;
    unsigned long expires = last_busy + msecs_to_jiffies(delay);
    if (delay >= 1000)
        expires = round_jiffies(expires);
    expires += !expires;
    if (now - last_busy >= expires - last_busy)
        return 0;
    return expires;
}

int __pm_runtime_idle(struct device *dev, int rpmflags)
{
    if ((rpmflags & RPMF_GET_PUT) && !atomic_dec_and_test(&dev->power.usage_count))
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    int retval = rpm_idle(dev, rpmflags);
    spin_unlock_irqrestore(&dev->power.lock, flags);
    return retval;
}

int __pm_runtime_suspend(struct device *dev, int rpmflags)
{
    if ((rpmflags & RPMF_GET_PUT) && !atomic_dec_and_test(&dev->power.usage_count))
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    int retval = rpm_suspend(dev, rpmflags);
    spin_unlock_irqrestore(&dev->power.lock, flags);
    return retval;
}

int __pm_runtime_resume(struct device *dev, int rpmflags)
{
    if (rpmflags & RPMF_GET_PUT)
        atomic_inc(&dev->power.usage_count);
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    int retval = rpm_resume(dev, rpmflags);
    spin_unlock_irqrestore(&dev->power.lock, flags);
    return retval;
}

int pm_schedule_suspend(struct device *dev, unsigned int delay)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    int retval;
    if (!delay) {
        retval = rpm_suspend(dev, RPMF_ASYNC);
    } else {
        retval = rpm_check_suspend_allowed(dev);
        if (!retval) {
            rpm_cancel_pending(dev);
            unsigned long expires = jiffies + msecs_to_jiffies(delay);
            expires += !expires;
            dev->power.timer_expires = expires;
            dev->power.timer_autosuspends = false;
            mod_timer(&dev->power.suspend_timer, expires);
        }
    }
    spin_unlock_irqrestore(&dev->power.lock, flags);
    return retval;
}

int __pm_runtime_set_status(struct device *dev, unsigned int status)
{
    struct device *parent = dev->parent;
    bool notify_parent = false;
    int error = 0;

    if (status != RPM_ACTIVE && status != RPM_SUSPENDED)
        return -EINVAL;

    spin_lock_irq(&dev->power.lock);
    if (!dev->power.runtime_error && !dev->power.disable_depth) {
        error = -EAGAIN;
        goto out;
    }
    if (dev->power.runtime_status == status)
        goto out_set;

    if (status == RPM_SUSPENDED) {
        if (parent) {
            atomic_add_unless(&parent->power.child_count, -1, 0);
            notify_parent = !parent->power.ignore_children;
        }
        goto out_set;
    }

    if (parent) {
        spin_lock(&parent->power.lock);
        // An enabled, suspended parent that minds its children cannot
        // have an active child.
        if (!parent->power.disable_depth && !parent->power.ignore_children &&
            parent->power.runtime_status != RPM_ACTIVE)
            error = -EBUSY;
        else if (dev->power.runtime_status == RPM_SUSPENDED)
            atomic_inc(&parent->power.child_count);
        spin_unlock(&parent->power.lock);
        if (error)
            goto out;
    }

out_set:
    rpm_set_status(dev, static_cast<enum rpm_status>(status));
    dev->power.runtime_error = 0;
out:
    spin_unlock_irq(&dev->power.lock);
    if (notify_parent)
        pm_request_idle(parent);
    return error;
}
EXPORT_SYMBOL_GPL(__pm_runtime_set_status);

int pm_runtime_barrier(struct device *dev)
{
    int retval = 0;
    pm_runtime_get_noresume(dev);
    spin_lock_irq(&dev->power.lock);
    if (dev->power.request_pending && dev->power.request == RPM_REQ_RESUME) {
        rpm_resume(dev, 0);
        retval = 1;
    }
    __pm_runtime_barrier(dev);
    spin_unlock_irq(&dev->power.lock);
    pm_runtime_put_noidle(dev);
    return retval;
}

void __pm_runtime_disable(struct device *dev, bool check_resume)
{
    spin_lock_irq(&dev->power.lock);
    if (dev->power.disable_depth > 0) {
        dev->power.disable_depth++;
        goto out;
    }
    // A queued resume means I/O waits for the device: do it before the
    // door closes.
    if (check_resume && dev->power.request_pending && dev->power.request == RPM_REQ_RESUME) {
        pm_runtime_get_noresume(dev);
        rpm_resume(dev, 0);
        pm_runtime_put_noidle(dev);
    }
    if (!dev->power.disable_depth++)
        __pm_runtime_barrier(dev);
out:
    spin_unlock_irq(&dev->power.lock);
}
EXPORT_SYMBOL_GPL(__pm_runtime_disable);

void pm_runtime_enable(struct device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    if (dev->power.disable_depth > 0) {
        // Time while disabled counts nowhere.
        if (dev->power.disable_depth == 1)
            dev->power.accounting_timestamp = jiffies;
        dev->power.disable_depth--;
    } else {
        dev_warn(dev, "Unbalanced %s!\n", __func__);
    }
    spin_unlock_irqrestore(&dev->power.lock, flags);
}
EXPORT_SYMBOL_GPL(pm_runtime_enable);

void pm_runtime_forbid(struct device *dev)
{
    spin_lock_irq(&dev->power.lock);
    if (dev->power.runtime_auto) {
        dev->power.runtime_auto = false;
        atomic_inc(&dev->power.usage_count);
        rpm_resume(dev, 0);
    }
    spin_unlock_irq(&dev->power.lock);
}

void pm_runtime_allow(struct device *dev)
{
    spin_lock_irq(&dev->power.lock);
    if (!dev->power.runtime_auto) {
        dev->power.runtime_auto = true;
        if (atomic_dec_and_test(&dev->power.usage_count))
            rpm_idle(dev, RPMF_AUTO);
    }
    spin_unlock_irq(&dev->power.lock);
}

void pm_runtime_no_callbacks(struct device *dev)
{
    spin_lock_irq(&dev->power.lock);
    dev->power.no_callbacks = true;
    spin_unlock_irq(&dev->power.lock);
    if (device_is_registered(dev))
        rpm_sysfs_remove(dev);
}

void pm_runtime_irq_safe(struct device *dev)
{
    if (dev->parent)
        pm_runtime_get_sync(dev->parent);
    spin_lock_irq(&dev->power.lock);
    dev->power.irq_safe = true;
    spin_unlock_irq(&dev->power.lock);
}

void pm_runtime_set_autosuspend_delay(struct device *dev, int delay)
{
    spin_lock_irq(&dev->power.lock);
    int old_delay = dev->power.autosuspend_delay;
    int old_use = dev->power.use_autosuspend;
    dev->power.autosuspend_delay = delay;
    update_autosuspend(dev, old_delay, old_use);
    spin_unlock_irq(&dev->power.lock);
}

void __pm_runtime_use_autosuspend(struct device *dev, bool use)
{
    spin_lock_irq(&dev->power.lock);
    int old_delay = dev->power.autosuspend_delay;
    int old_use = dev->power.use_autosuspend;
    dev->power.use_autosuspend = use;
    update_autosuspend(dev, old_delay, old_use);
    spin_unlock_irq(&dev->power.lock);
}

void pm_runtime_set_memalloc_noio(struct device *dev, bool enable)
{
    mutex_lock(&dev_hotplug_mutex);
    for (;;) {
        spin_lock_irq(&dev->power.lock);
        bool had = dev->power.memalloc_noio;
        dev->power.memalloc_noio = enable;
        spin_unlock_irq(&dev->power.lock);
        if (had && enable)
            break;
        dev = dev->parent;
        // A parent stays marked while another child still needs it.
        if (!dev || (!enable && dev_memalloc_noio(dev)))
            break;
    }
    mutex_unlock(&dev_hotplug_mutex);
}

int pm_runtime_force_suspend(struct device *dev)
{
    pm_runtime_disable(dev);
    if (pm_runtime_status_suspended(dev))
        return 0;
    pm_callback_t cb = rpm_get_callback(dev, &dev_pm_ops::runtime_suspend);
    int ret = cb ? cb(dev) : -ENOSYS;
    if (ret) {
        pm_runtime_enable(dev);
        return ret;
    }
    pm_runtime_set_suspended(dev);
    return 0;
}

int pm_runtime_force_resume(struct device *dev)
{
    pm_callback_t cb = rpm_get_callback(dev, &dev_pm_ops::runtime_resume);
    int ret = cb ? cb(dev) : -ENOSYS;
    if (!ret) {
        pm_runtime_set_active(dev);
        pm_runtime_mark_last_busy(dev);
    }
    pm_runtime_enable(dev);
    return ret;
}

void pm_runtime_init(struct device *dev)
{
    dev->power.runtime_status = RPM_SUSPENDED;
    dev->power.idle_notification = false;
    dev->power.disable_depth = 1;
    atomic_set(&dev->power.usage_count, 0);
    dev->power.runtime_error = 0;
    atomic_set(&dev->power.child_count, 0);
    dev->power.ignore_children = false;
    dev->power.runtime_auto = true;
    dev->power.request_pending = false;
    dev->power.request = RPM_REQ_NONE;
    dev->power.deferred_resume = false;
    dev->power.accounting_timestamp = jiffies;
    INIT_WORK(&dev->power.work, pm_runtime_work);
    dev->power.timer_expires = 0;
    init_timer(&dev->power.suspend_timer);
    dev->power.suspend_timer.function = pm_suspend_timer_fn;
    dev->power.suspend_timer.data = reinterpret_cast<unsigned long>(dev);
    init_waitqueue_head(&dev->power.wait_queue);
}

void pm_runtime_remove(struct device *dev)
{
    __pm_runtime_disable(dev, false);
    // Disabled, nothing re-arms them; a timer or work item still on its
    // way out of another CPU must be done before the device can go.
    del_timer_sync(&dev->power.suspend_timer);
    cancel_work_sync(&dev->power.work);
    if (dev->power.runtime_status == RPM_ACTIVE)
        pm_runtime_set_suspended(dev);
    if (dev->power.irq_safe && dev->parent)
        pm_runtime_put(dev->parent);
}

} // extern "C"
