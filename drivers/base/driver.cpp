// Registering drivers on their bus, finding them, and walking the devices
// a driver serves.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/string.h>

#include "base.h"

namespace {

struct device *next_device(struct klist_iter *i)
{
    struct klist_node *n = klist_next(i);
    return n ? to_device_private_driver(n)->device : nullptr;
}

} // namespace

extern "C" {

int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
                           int (*fn)(struct device *, void *))
{
    struct klist_iter i;
    struct device *dev;
    int error = 0;

    if (!drv)
        return -EINVAL;
    klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
    while ((dev = next_device(&i)) && !error)
        error = fn(dev, data);
    klist_iter_exit(&i);
    return error;
}

struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
                                  int (*match)(struct device *dev, void *data))
{
    struct klist_iter i;
    struct device *dev;

    if (!drv || !drv->p)
        return nullptr;
    klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
    while ((dev = next_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr)
{
    return drv ? sysfs_create_file(&drv->p->kobj, &attr->attr) : -EINVAL;
}

void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr)
{
    if (drv)
        sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups)
{
    return groups ? sysfs_create_groups(&drv->p->kobj, groups) : 0;
}

void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups)
{
    if (groups)
        sysfs_remove_groups(&drv->p->kobj, groups);
}

int driver_register(struct device_driver *drv)
{
    int ret;
    struct device_driver *other;

    // Registering on a bus that is not there is a programming error.
    BUG_ON(!drv->bus->p);

    if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
        (drv->bus->shutdown && drv->shutdown))
        printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);

    other = driver_find(drv->name, drv->bus);
    if (other) {
        printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
        return -EBUSY;
    }

    ret = bus_add_driver(drv);
    if (ret)
        return ret;
    ret = driver_add_groups(drv, drv->groups);
    if (ret) {
        bus_remove_driver(drv);
        return ret;
    }
    kobject_uevent(&drv->p->kobj, KOBJ_ADD);
    return ret;
}

void driver_unregister(struct device_driver *drv)
{
    if (!drv || !drv->p) {
        WARN(1, "Unexpected driver unregister!\n");
        return;
    }
    driver_remove_groups(drv, drv->groups);
    bus_remove_driver(drv);
}

struct device_driver *driver_find(const char *name, struct bus_type *bus)
{
    struct kobject *k = kset_find_obj(bus->p->drivers_kset, name);
    if (k) {
        // Only the caller's own care keeps the driver alive after this.
        kobject_put(k);
        return to_driver(k)->driver;
    }
    return nullptr;
}

} // extern "C"
