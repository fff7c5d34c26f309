// Binding drivers to devices: matching, probing, the driver links,
// unbinding, the count of running probes, and deferred probing.
//
// A probe that answers -EPROBE_DEFER parks its device on the pending list;
// every new binding (and the late start-up pass) moves the pending list to
// the active one and lets the "deferwq" worker retry it.  The trigger
// count, read before a probe, catches a binding that happens while the
// deferring probe still runs: the device is then retried at once.
//
// Lock order: parent's device lock, device lock, deferred_probe_mutex.
#include <tovix/bug.h>
#include <tovix/async.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/pinctrl/consumer.h>
#include <tovix/pinctrl/devinfo.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>

#include "base.h"

namespace {

DEFINE_MUTEX(deferred_probe_mutex);
LIST_HEAD(deferred_probe_pending_list);
LIST_HEAD(deferred_probe_active_list);
struct workqueue_struct *deferred_wq;
atomic_t deferred_trigger_count = ATOMIC_INIT(0);
bool driver_deferred_probe_enable = false;

atomic_t probe_count = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

void deferred_probe_work_func(struct work_struct *)
{
    struct device *dev;
    struct device_private *priv;

    mutex_lock(&deferred_probe_mutex);
    while (!list_empty(&deferred_probe_active_list)) {
        priv = list_first_entry(&deferred_probe_active_list, struct device_private, deferred_probe);
        dev = get_device(priv->device);
        list_del_init(&priv->deferred_probe);
        // The retry may defer again or trigger: it must not find the
        // mutex held.
        mutex_unlock(&deferred_probe_mutex);

        // Moving the device to the end of the power-management list has
        // nothing to do: that list holds nothing yet.
        dev_dbg(dev, "Retrying from deferred list\n");
        bus_probe_device(dev);

        mutex_lock(&deferred_probe_mutex);
        put_device(dev);
    }
    mutex_unlock(&deferred_probe_mutex);
}

DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);

void driver_deferred_probe_add(struct device *dev)
{
    mutex_lock(&deferred_probe_mutex);
    if (list_empty(&dev->p->deferred_probe)) {
        dev_dbg(dev, "Added to deferred list\n");
        list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
    }
    mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_trigger(void)
{
    if (!driver_deferred_probe_enable)
        return;
    mutex_lock(&deferred_probe_mutex);
    atomic_inc(&deferred_trigger_count);
    list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
    mutex_unlock(&deferred_probe_mutex);
    queue_work(deferred_wq, &deferred_probe_work);
}

} // namespace

// A device's pins are put in their "default" state before its driver
// probes; only a controller that is not there yet stops the probe.
namespace {

// The record goes with the driver's other managed resources (a failed
// probe, an unbind); the device must not keep pointing at it.
void dev_pin_info_release(struct device *dev, void *res)
{
    if (dev->pins == res)
        dev->pins = nullptr;
}

} // namespace

extern "C" int pinctrl_bind_pins(struct device *dev)
{
    dev->pins = static_cast<struct dev_pin_info *>(
        devres_alloc(dev_pin_info_release, sizeof(struct dev_pin_info), GFP_KERNEL_CTX));
    if (!dev->pins)
        return -ENOMEM;
    devres_add(dev, dev->pins);

    int ret;
    dev->pins->p = devm_pinctrl_get(dev);
    if (IS_ERR(dev->pins->p)) {
        dev_dbg(dev, "no pinctrl handle\n");
        ret = PTR_ERR(dev->pins->p);
        goto cleanup_alloc;
    }

    dev->pins->default_state = pinctrl_lookup_state(dev->pins->p, PINCTRL_STATE_DEFAULT);
    if (IS_ERR(dev->pins->default_state)) {
        dev_dbg(dev, "no default pinctrl state\n");
        ret = 0;
        goto cleanup_get;
    }
    ret = pinctrl_select_state(dev->pins->p, dev->pins->default_state);
    if (ret) {
        dev_dbg(dev, "failed to activate default pinctrl state\n");
        goto cleanup_get;
    }

    dev->pins->sleep_state = pinctrl_lookup_state(dev->pins->p, PINCTRL_STATE_SLEEP);
    if (IS_ERR(dev->pins->sleep_state))
        dev_dbg(dev, "no sleep pinctrl state\n");
    dev->pins->idle_state = pinctrl_lookup_state(dev->pins->p, PINCTRL_STATE_IDLE);
    if (IS_ERR(dev->pins->idle_state))
        dev_dbg(dev, "no idle pinctrl state\n");
    return 0;

cleanup_get:
    devm_pinctrl_put(dev->pins->p);
cleanup_alloc:
    devres_release(dev, dev_pin_info_release, nullptr, nullptr);
    dev->pins = nullptr;
    // Pin problems other than a missing controller never stop a probe.
    if (ret != -EPROBE_DEFER)
        ret = 0;
    return ret;
}

namespace {

void driver_bound(struct device *dev)
{
    if (klist_node_attached(&dev->p->knode_driver)) {
        printk(KERN_WARNING "%s: device %s already bound\n", __func__, kobject_name(&dev->kobj));
        return;
    }
    pr_debug("driver: '%s': %s: bound to device '%s'\n", dev_name(dev), __func__, dev->driver->name);
    klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);

    // A new binding may be what a deferred device waited for.
    driver_deferred_probe_del(dev);
    driver_deferred_probe_trigger();

    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BOUND_DRIVER, dev);
}

int driver_sysfs_add(struct device *dev)
{
    int ret;

    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BIND_DRIVER, dev);
    ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
    if (ret == 0) {
        ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
        if (ret)
            sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
    }
    return ret;
}

void driver_sysfs_remove(struct device *dev)
{
    struct device_driver *drv = dev->driver;
    if (drv) {
        sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
        sysfs_remove_link(&dev->kobj, "driver");
    }
}

int really_probe(struct device *dev, struct device_driver *drv)
{
    int ret = 0;
    int local_trigger_count = atomic_read(&deferred_trigger_count);

    atomic_inc(&probe_count);
    pr_debug("bus: '%s': %s: probing driver %s with device %s\n", drv->bus->name, __func__, drv->name,
             dev_name(dev));
    WARN_ON(!list_empty(&dev->devres_head));

    dev->driver = drv;

    ret = pinctrl_bind_pins(dev);
    if (ret)
        goto probe_failed;

    if (driver_sysfs_add(dev)) {
        printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", __func__, dev_name(dev));
        goto probe_failed;
    }

    if (dev->bus->probe) {
        ret = dev->bus->probe(dev);
        if (ret)
            goto probe_failed;
    } else if (drv->probe) {
        ret = drv->probe(dev);
        if (ret)
            goto probe_failed;
    }

    driver_bound(dev);
    ret = 1;
    pr_debug("bus: '%s': %s: bound device %s to driver %s\n", drv->bus->name, __func__, dev_name(dev),
             drv->name);
    goto done;

probe_failed:
    devres_release_all(dev);
    driver_sysfs_remove(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);

    if (ret == -EPROBE_DEFER) {
        _dev_info(dev, "Driver %s requests probe deferral\n", drv->name);
        driver_deferred_probe_add(dev);
        // Something may have been bound while this probe ran.
        if (local_trigger_count != atomic_read(&deferred_trigger_count))
            driver_deferred_probe_trigger();
    } else if (ret == -ENODEV || ret == -ENXIO) {
        pr_debug("%s: probe of %s rejects match %d\n", drv->name, dev_name(dev), ret);
    } else {
        printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
    }
    // Declined, failed or deferred: the next driver may try.
    ret = 0;
done:
    atomic_dec(&probe_count);
    wake_up_all(&probe_waitqueue);
    return ret;
}

int __device_attach(struct device_driver *drv, void *data)
{
    struct device *dev = static_cast<struct device *>(data);
    if (!driver_match_device(drv, dev))
        return 0;
    return driver_probe_device(drv, dev);
}

int __driver_attach(struct device *dev, void *data)
{
    struct device_driver *drv = static_cast<struct device_driver *>(data);

    if (!driver_match_device(drv, dev))
        return 0;
    if (dev->parent)
        device_lock(dev->parent);
    device_lock(dev);
    if (!dev->driver)
        driver_probe_device(drv, dev);
    device_unlock(dev);
    if (dev->parent)
        device_unlock(dev->parent);
    return 0;
}

void __device_release_driver(struct device *dev)
{
    struct device_driver *drv = dev->driver;
    if (!drv)
        return;

    // Runtime power management has nothing to resume or hold.
    driver_sysfs_remove(dev);
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBIND_DRIVER, dev);

    if (dev->bus && dev->bus->remove)
        dev->bus->remove(dev);
    else if (drv->remove)
        drv->remove(dev);
    devres_release_all(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    klist_remove(&dev->p->knode_driver);
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBOUND_DRIVER, dev);
}

} // namespace

extern "C" {

void driver_deferred_probe_del(struct device *dev)
{
    if (!dev->p)
        return;
    mutex_lock(&deferred_probe_mutex);
    if (!list_empty(&dev->p->deferred_probe)) {
        dev_dbg(dev, "Removed from deferred list\n");
        list_del_init(&dev->p->deferred_probe);
    }
    mutex_unlock(&deferred_probe_mutex);
}

int device_bind_driver(struct device *dev)
{
    int ret = driver_sysfs_add(dev);
    if (!ret)
        driver_bound(dev);
    return ret;
}

int driver_probe_done(void)
{
    pr_debug("%s: probe_count = %d\n", __func__, atomic_read(&probe_count));
    return atomic_read(&probe_count) ? -EBUSY : 0;
}

void wait_for_device_probe(void)
{
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    for (;;) {
        prepare_to_wait(&probe_waitqueue, &wait, (int)TASK_UNINTERRUPTIBLE);
        if (atomic_read(&probe_count) == 0)
            break;
        schedule();
    }
    finish_wait(&probe_waitqueue, &wait);
    async_synchronize_full();
}

int driver_probe_device(struct device_driver *drv, struct device *dev)
{
    if (!device_is_registered(dev))
        return -ENODEV;
    pr_debug("bus: '%s': %s: matched device %s with driver %s\n", drv->bus->name, __func__, dev_name(dev),
             drv->name);
    // Runtime power management has no pending activity to wait for.
    return really_probe(dev, drv);
}

int device_attach(struct device *dev)
{
    int ret = 0;

    device_lock(dev);
    if (dev->driver) {
        if (klist_node_attached(&dev->p->knode_driver)) {
            ret = 1;
            goto out_unlock;
        }
        ret = device_bind_driver(dev);
        if (ret == 0)
            ret = 1;
        else {
            dev->driver = nullptr;
            ret = 0;
        }
    } else {
        ret = bus_for_each_drv(dev->bus, nullptr, dev, __device_attach);
    }
out_unlock:
    device_unlock(dev);
    return ret;
}

int driver_attach(struct device_driver *drv) { return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach); }

void device_release_driver(struct device *dev)
{
    device_lock(dev);
    __device_release_driver(dev);
    device_unlock(dev);
}

void driver_detach(struct device_driver *drv)
{
    struct device_private *dev_prv;
    struct device *dev;

    for (;;) {
        spin_lock(&drv->p->klist_devices.k_lock);
        if (list_empty(&drv->p->klist_devices.k_list)) {
            spin_unlock(&drv->p->klist_devices.k_lock);
            break;
        }
        // The newest binding goes first.
        dev_prv = list_entry(drv->p->klist_devices.k_list.prev, struct device_private, knode_driver.n_node);
        dev = dev_prv->device;
        get_device(dev);
        spin_unlock(&drv->p->klist_devices.k_lock);

        if (dev->parent)
            device_lock(dev->parent);
        device_lock(dev);
        if (dev->driver == drv)
            __device_release_driver(dev);
        device_unlock(dev);
        if (dev->parent)
            device_unlock(dev->parent);
        put_device(dev);
    }
}

} // extern "C"

namespace {

int __init deferred_probe_initcall(void)
{
    deferred_wq = alloc_workqueue("deferwq", WQ_MEM_RECLAIM | WQ_UNBOUND | __WQ_ORDERED, 1);
    if (WARN_ON(!deferred_wq))
        return -ENOMEM;
    driver_deferred_probe_enable = true;
    driver_deferred_probe_trigger();
    // Whatever deferred during start-up gets its retry before this returns.
    flush_workqueue(deferred_wq);
    return 0;
}

} // namespace

late_initcall(deferred_probe_initcall);
