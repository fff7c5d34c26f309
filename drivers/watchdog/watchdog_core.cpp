// The watchdog core's registration half: the checks a driver's device
// must pass, its identifier (0-31; 0 also owns the misc node), the device
// file and the class device "watchdog%d", and the time-out the driver
// starts with.  The file operations live in watchdog_dev.cpp.
//
// Registration and unregistration may sleep; a driver calls them from its
// probe and remove paths, never twice at once for one device.
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/idr.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/watchdog.h>

namespace {

DEFINE_IDA(watchdog_ida);

// Limits that contradict each other are dropped rather than trusted.
void watchdog_check_min_max_timeout(struct watchdog_device *wdd)
{
    if (wdd->min_timeout > wdd->max_timeout) {
        pr_info("watchdog: Invalid min and max timeout values, resetting to 0!\n");
        wdd->min_timeout = 0;
        wdd->max_timeout = 0;
    }
}

int watchdog_init(void)
{
    struct class_ *cls = class_create(nullptr, "watchdog");
    if (IS_ERR(cls)) {
        pr_err("watchdog: couldn't create class\n");
        return (int)PTR_ERR(cls);
    }
    watchdog_class = cls;
    int err = watchdog_dev_init();
    if (err < 0) {
        class_destroy(cls);
        watchdog_class = nullptr;
        return err;
    }
    return 0;
}

} // namespace

subsys_initcall(watchdog_init);

extern "C" {

struct class_ *watchdog_class;

int watchdog_init_timeout(struct watchdog_device *wdd, unsigned int timeout_parm, struct device *dev)
{
    watchdog_check_min_max_timeout(wdd);

    if (timeout_parm && !watchdog_timeout_invalid(wdd, timeout_parm)) {
        wdd->timeout = timeout_parm;
        return 0;
    }
    int ret = timeout_parm ? -EINVAL : 0;
    // No firmware tree carries a time-out property here: a device that
    // has a firmware node asked for one that cannot be found.
    if (dev && dev->of_node)
        ret = -EINVAL;
    return ret;
}
EXPORT_SYMBOL_GPL(watchdog_init_timeout);

int watchdog_register_device(struct watchdog_device *wdd)
{
    if (!wdd || !wdd->info || !wdd->ops)
        return -EINVAL;
    if (!wdd->ops->start || !wdd->ops->stop)
        return -EINVAL;
    if (!watchdog_class)
        return -ENODEV;

    watchdog_check_min_max_timeout(wdd);
    mutex_init(&wdd->lock);

    int id = ida_simple_get(&watchdog_ida, 0, MAX_DOGS, GFP_KERNEL_CTX);
    if (id < 0)
        return id;
    wdd->id = id;

    int ret = watchdog_dev_register(wdd);
    if (ret) {
        ida_simple_remove(&watchdog_ida, id);
        // Another driver holds the misc minor: serve the device under a
        // number of its own, without the traditional node.
        if (!(id == 0 && ret == -EBUSY))
            return ret;
        id = ida_simple_get(&watchdog_ida, 1, MAX_DOGS, GFP_KERNEL_CTX);
        if (id < 0)
            return id;
        wdd->id = id;
        ret = watchdog_dev_register(wdd);
        if (ret) {
            ida_simple_remove(&watchdog_ida, id);
            return ret;
        }
    }

    dev_t devno = MKDEV(MAJOR(watchdog_devt), wdd->id);
    struct device *dev = device_create(watchdog_class, wdd->parent, devno, nullptr, "watchdog%d", wdd->id);
    if (IS_ERR(dev)) {
        watchdog_dev_unregister(wdd);
        ida_simple_remove(&watchdog_ida, id);
        return (int)PTR_ERR(dev);
    }
    wdd->dev = dev;
    return 0;
}
EXPORT_SYMBOL_GPL(watchdog_register_device);

void watchdog_unregister_device(struct watchdog_device *wdd)
{
    if (!wdd)
        return;
    dev_t devno = wdd->cdev.dev;
    watchdog_dev_unregister(wdd);
    device_destroy(watchdog_class, devno);
    ida_simple_remove(&watchdog_ida, wdd->id);
    wdd->dev = nullptr;
}
EXPORT_SYMBOL_GPL(watchdog_unregister_device);

} // extern "C"
