// Buses: their registration, the per-bus device and driver lists, the
// control files user space binds through, subsystems with a root device,
// and the interfaces told of every device that joins or leaves one.
// Binding itself is dd.cpp's.
#include <tovix/module.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "base.h"

extern "C" {
struct kset *system_kset;
}

namespace {

struct kset *bus_kset;

struct bus_type *bus_get(struct bus_type *bus)
{
    if (bus) {
        kset_get(&bus->p->subsys);
        return bus;
    }
    return nullptr;
}

void bus_put(struct bus_type *bus)
{
    if (bus)
        kset_put(&bus->p->subsys);
}

ssize_t drv_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct driver_attribute *drv_attr = container_of(attr, struct driver_attribute, attr);
    struct driver_private *drv_priv = to_driver(kobj);
    return drv_attr->show ? drv_attr->show(drv_priv->driver, buf) : -EIO;
}

ssize_t drv_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    struct driver_attribute *drv_attr = container_of(attr, struct driver_attribute, attr);
    struct driver_private *drv_priv = to_driver(kobj);
    return drv_attr->store ? drv_attr->store(drv_priv->driver, buf, count) : -EIO;
}

const struct sysfs_ops driver_sysfs_ops = {drv_attr_show, drv_attr_store};

void driver_release(struct kobject *kobj)
{
    struct driver_private *drv_priv = to_driver(kobj);
    pr_debug("driver: '%s': %s\n", kobject_name(kobj), __func__);
    kfree(drv_priv);
}

struct kobj_type driver_ktype = {driver_release, &driver_sysfs_ops, nullptr, nullptr, nullptr};

ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct bus_attribute *bus_attr = container_of(attr, struct bus_attribute, attr);
    struct subsys_private *subsys_priv = to_subsys_private(kobj);
    return bus_attr->show ? bus_attr->show(subsys_priv->bus, buf) : 0;
}

ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    struct bus_attribute *bus_attr = container_of(attr, struct bus_attribute, attr);
    struct subsys_private *subsys_priv = to_subsys_private(kobj);
    return bus_attr->store ? bus_attr->store(subsys_priv->bus, buf, count) : 0;
}

const struct sysfs_ops bus_sysfs_ops = {bus_attr_show, bus_attr_store};

void bus_release(struct kobject *kobj)
{
    struct subsys_private *priv = to_subsys_private(kobj);
    struct bus_type *bus = priv->bus;
    kfree(priv);
    bus->p = nullptr;
}

struct kobj_type bus_ktype = {bus_release, &bus_sysfs_ops, nullptr, nullptr, nullptr};

int bus_uevent_filter(struct kset *, struct kobject *kobj)
{
    // Only the bus directories announce themselves, not their "devices"
    // and "drivers" sub-directories.
    return get_ktype(kobj) == &bus_ktype;
}

const struct kset_uevent_ops bus_uevent_ops = {bus_uevent_filter, nullptr, nullptr};

struct device *next_device(struct klist_iter *i)
{
    struct klist_node *n = klist_next(i);
    return n ? to_device_private_bus(n)->device : nullptr;
}

struct device_driver *next_driver(struct klist_iter *i)
{
    struct klist_node *n = klist_next(i);
    return n ? container_of(n, struct driver_private, knode_bus)->driver : nullptr;
}

void klist_devices_get(struct klist_node *n) { get_device(to_device_private_bus(n)->device); }
void klist_devices_put(struct klist_node *n) { put_device(to_device_private_bus(n)->device); }

// sysfs control files of a driver.
ssize_t unbind_store(struct device_driver *drv, const char *buf, size_t count)
{
    struct bus_type *bus = bus_get(drv->bus);
    struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
    int err = -ENODEV;

    if (dev && dev->driver == drv) {
        if (dev->parent)
            device_lock(dev->parent);
        device_release_driver(dev);
        if (dev->parent)
            device_unlock(dev->parent);
        err = count;
    }
    put_device(dev);
    bus_put(bus);
    return err;
}

ssize_t bind_store(struct device_driver *drv, const char *buf, size_t count)
{
    struct bus_type *bus = bus_get(drv->bus);
    struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
    int err = -ENODEV;

    if (dev && dev->driver == nullptr && driver_match_device(drv, dev)) {
        if (dev->parent)
            device_lock(dev->parent);
        device_lock(dev);
        err = driver_probe_device(drv, dev);
        device_unlock(dev);
        if (dev->parent)
            device_unlock(dev->parent);
        if (err > 0)
            err = count;
        else if (err == 0)
            err = -ENODEV;
    }
    put_device(dev);
    bus_put(bus);
    return err;
}

struct driver_attribute driver_attr_unbind = {{"unbind", 0200}, nullptr, unbind_store};
struct driver_attribute driver_attr_bind = {{"bind", 0200}, nullptr, bind_store};

ssize_t show_drivers_autoprobe(struct bus_type *bus, char *buf)
{
    return sprintf(buf, "%d\n", bus->p->drivers_autoprobe);
}

ssize_t store_drivers_autoprobe(struct bus_type *bus, const char *buf, size_t count)
{
    bus->p->drivers_autoprobe = buf[0] != '0';
    return count;
}

ssize_t store_drivers_probe(struct bus_type *bus, const char *buf, size_t count)
{
    struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
    int err = -EINVAL;

    if (!dev)
        return -ENODEV;
    if (dev->driver) {
        err = count;
    } else {
        if (dev->parent)
            device_lock(dev->parent);
        if (device_attach(dev) >= 0)
            err = count;
        if (dev->parent)
            device_unlock(dev->parent);
    }
    put_device(dev);
    return err;
}

ssize_t bus_uevent_store(struct bus_type *bus, const char *buf, size_t count)
{
    enum kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&bus->p->subsys.kobj, action);
    return count;
}

ssize_t driver_uevent_store(struct device_driver *drv, const char *buf, size_t count)
{
    enum kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&drv->p->kobj, action);
    return count;
}

struct bus_attribute bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, store_drivers_probe};
struct bus_attribute bus_attr_drivers_autoprobe = {{"drivers_autoprobe", 0644}, show_drivers_autoprobe,
                                                   store_drivers_autoprobe};
struct bus_attribute bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};
struct driver_attribute driver_attr_uevent = {{"uevent", 0200}, nullptr, driver_uevent_store};

int add_probe_files(struct bus_type *bus)
{
    int retval = bus_create_file(bus, &bus_attr_drivers_probe);
    if (retval)
        return retval;
    retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
    if (retval)
        bus_remove_file(bus, &bus_attr_drivers_probe);
    return retval;
}

void remove_probe_files(struct bus_type *bus)
{
    bus_remove_file(bus, &bus_attr_drivers_autoprobe);
    bus_remove_file(bus, &bus_attr_drivers_probe);
}

int add_bind_files(struct device_driver *drv)
{
    int ret = driver_create_file(drv, &driver_attr_unbind);
    if (ret == 0) {
        ret = driver_create_file(drv, &driver_attr_bind);
        if (ret)
            driver_remove_file(drv, &driver_attr_unbind);
    }
    return ret;
}

void remove_bind_files(struct device_driver *drv)
{
    driver_remove_file(drv, &driver_attr_bind);
    driver_remove_file(drv, &driver_attr_unbind);
}

int device_add_attrs(struct bus_type *bus, struct device *dev)
{
    int error = 0;
    if (!bus->dev_attrs)
        return 0;
    for (int i = 0; bus->dev_attrs[i].attr.name; i++) {
        error = device_create_file(dev, &bus->dev_attrs[i]);
        if (error) {
            while (--i >= 0)
                device_remove_file(dev, &bus->dev_attrs[i]);
            break;
        }
    }
    return error;
}

void device_remove_attrs(struct bus_type *bus, struct device *dev)
{
    if (bus->dev_attrs)
        for (int i = 0; bus->dev_attrs[i].attr.name; i++)
            device_remove_file(dev, &bus->dev_attrs[i]);
}

int match_name(struct device *dev, void *data)
{
    return sysfs_streq(dev_name(dev), static_cast<const char *>(data));
}

int bus_rescan_devices_helper(struct device *dev, void *)
{
    int ret = 0;
    if (!dev->driver) {
        if (dev->parent)
            device_lock(dev->parent);
        ret = device_attach(dev);
        if (dev->parent)
            device_unlock(dev->parent);
    }
    return ret < 0 ? ret : 0;
}

void system_root_device_release(struct device *dev) { kfree(dev); }

int subsys_register(struct bus_type *subsys, const struct attribute_group **groups, struct kobject *parent_of_root)
{
    struct device *dev;
    int err = bus_register(subsys);
    if (err < 0)
        return err;

    dev = static_cast<struct device *>(kzalloc(sizeof(*dev), GFP_KERNEL_CTX));
    if (!dev) {
        err = -ENOMEM;
        goto err_dev;
    }
    err = dev_set_name(dev, "%s", subsys->name);
    if (err < 0)
        goto err_name;
    dev->kobj.parent = parent_of_root;
    dev->groups = groups;
    dev->release = system_root_device_release;
    err = device_register(dev);
    if (err < 0)
        goto err_dev_reg;
    subsys->dev_root = dev;
    return 0;

err_dev_reg:
    put_device(dev);
    dev = nullptr;
err_name:
    kfree(dev);
err_dev:
    bus_unregister(subsys);
    return err;
}

} // namespace

extern "C" {

int bus_create_file(struct bus_type *bus, struct bus_attribute *attr)
{
    int error;
    if (bus_get(bus)) {
        error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
        bus_put(bus);
    } else {
        error = -EINVAL;
    }
    return error;
}

void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr)
{
    if (bus_get(bus)) {
        sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
        bus_put(bus);
    }
}

int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data, int (*fn)(struct device *, void *))
{
    struct klist_iter i;
    struct device *dev;
    int error = 0;

    if (!bus || !bus->p)
        return -EINVAL;
    klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
    while ((dev = next_device(&i)) && !error)
        error = fn(dev, data);
    klist_iter_exit(&i);
    return error;
}

struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
                               int (*match)(struct device *dev, void *data))
{
    struct klist_iter i;
    struct device *dev;

    if (!bus || !bus->p)
        return nullptr;
    klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
    while ((dev = next_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name)
{
    return bus_find_device(bus, start, const_cast<char *>(name), match_name);
}

struct device *subsys_find_device_by_id(struct bus_type *subsys, unsigned int id, struct device *hint)
{
    struct klist_iter i;
    struct device *dev;

    if (!subsys)
        return nullptr;
    if (hint) {
        klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
        dev = next_device(&i);
        if (dev && dev->id == id && get_device(dev)) {
            klist_iter_exit(&i);
            return dev;
        }
        klist_iter_exit(&i);
    }
    klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
    while ((dev = next_device(&i))) {
        if (dev->id == id && get_device(dev)) {
            klist_iter_exit(&i);
            return dev;
        }
    }
    klist_iter_exit(&i);
    return nullptr;
}

int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
                     int (*fn)(struct device_driver *, void *))
{
    struct klist_iter i;
    struct device_driver *drv;
    int error = 0;

    if (!bus || !bus->p)
        return -EINVAL;
    klist_iter_init_node(&bus->p->klist_drivers, &i, start ? &start->p->knode_bus : nullptr);
    while ((drv = next_driver(&i)) && !error)
        error = fn(drv, data);
    klist_iter_exit(&i);
    return error;
}

int bus_add_device(struct device *dev)
{
    struct bus_type *bus = bus_get(dev->bus);
    int error = 0;

    if (!bus)
        return 0;
    pr_debug("bus: '%s': add device %s\n", bus->name, dev_name(dev));
    error = device_add_attrs(bus, dev);
    if (error)
        goto out_put;
    error = device_add_groups(dev, bus->dev_groups);
    if (error)
        goto out_id;
    error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_groups;
    error = sysfs_create_link(&dev->kobj, &dev->bus->p->subsys.kobj, "subsystem");
    if (error)
        goto out_subsys;
    klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
    return 0;

out_subsys:
    sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_groups:
    device_remove_groups(dev, bus->dev_groups);
out_id:
    device_remove_attrs(bus, dev);
out_put:
    bus_put(dev->bus);
    return error;
}

void bus_probe_device(struct device *dev)
{
    struct bus_type *bus = dev->bus;
    struct subsys_interface *sif;

    if (!bus)
        return;
    if (bus->p->drivers_autoprobe) {
        int ret = device_attach(dev);
        WARN_ON(ret < 0);
    }
    mutex_lock(&bus->p->mutex);
    list_for_each_entry (sif, &bus->p->interfaces, node)
        if (sif->add_dev)
            sif->add_dev(dev, sif);
    mutex_unlock(&bus->p->mutex);
}

void bus_remove_device(struct device *dev)
{
    struct bus_type *bus = dev->bus;
    struct subsys_interface *sif;

    if (!bus)
        return;
    mutex_lock(&bus->p->mutex);
    list_for_each_entry (sif, &bus->p->interfaces, node)
        if (sif->remove_dev)
            sif->remove_dev(dev, sif);
    mutex_unlock(&bus->p->mutex);

    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_remove_link(&dev->bus->p->devices_kset->kobj, dev_name(dev));
    device_remove_attrs(dev->bus, dev);
    device_remove_groups(dev, dev->bus->dev_groups);
    if (klist_node_attached(&dev->p->knode_bus))
        klist_del(&dev->p->knode_bus);

    pr_debug("bus: '%s': remove device %s\n", dev->bus->name, dev_name(dev));
    device_release_driver(dev);
    bus_put(dev->bus);
}

int bus_add_driver(struct device_driver *drv)
{
    struct bus_type *bus;
    struct driver_private *priv;
    int error = 0;

    bus = bus_get(drv->bus);
    if (!bus)
        return -EINVAL;
    pr_debug("bus: '%s': add driver %s\n", bus->name, drv->name);

    priv = static_cast<struct driver_private *>(kzalloc(sizeof(*priv), GFP_KERNEL_CTX));
    if (!priv) {
        error = -ENOMEM;
        goto out_put_bus;
    }
    klist_init(&priv->klist_devices, nullptr, nullptr);
    priv->driver = drv;
    drv->p = priv;
    priv->kobj.kset = bus->p->drivers_kset;
    error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
    if (error)
        goto out_unregister;

    klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
    if (drv->bus->p->drivers_autoprobe) {
        error = driver_attach(drv);
        if (error)
            goto out_unregister;
    }
    module_add_driver(drv->owner, drv);

    error = driver_create_file(drv, &driver_attr_uevent);
    if (error)
        printk(KERN_ERR "%s: uevent attr (%s) failed\n", __func__, drv->name);
    error = driver_add_groups(drv, bus->drv_groups);
    if (error)
        printk(KERN_ERR "%s: driver_create_groups(%s) failed\n", __func__, drv->name);
    if (!drv->suppress_bind_attrs) {
        error = add_bind_files(drv);
        if (error)
            printk(KERN_ERR "%s: add_bind_files(%s) failed\n", __func__, drv->name);
    }
    return 0;

out_unregister:
    // The kobject's release frees priv, exactly once.
    kobject_put(&priv->kobj);
    drv->p = nullptr;
out_put_bus:
    bus_put(bus);
    return error;
}

void bus_remove_driver(struct device_driver *drv)
{
    if (!drv->bus)
        return;
    if (!drv->suppress_bind_attrs)
        remove_bind_files(drv);
    driver_remove_groups(drv, drv->bus->drv_groups);
    driver_remove_file(drv, &driver_attr_uevent);
    klist_remove(&drv->p->knode_bus);
    pr_debug("bus: '%s': remove driver %s\n", drv->bus->name, drv->name);
    driver_detach(drv);
    module_remove_driver(drv);
    kobject_put(&drv->p->kobj);
    // The record is gone with its kobject: the driver counts as never
    // registered again.
    drv->p = nullptr;
    bus_put(drv->bus);
}

// "BUS:DRIVER", the name of a driver's link under /sys/module/NAME/drivers.
static char *make_driver_name(struct device_driver *drv)
{
    return kasprintf(GFP_KERNEL_CTX, "%s:%s", drv->bus->name, drv->name);
}

static void module_create_drivers_dir(struct module_kobject *mk)
{
    if (!mk || mk->drivers_dir)
        return;
    mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
}

// The driver's "module" link and the module's link back in its "drivers"
// directory: for a loaded module, or for built-in code whose component has
// a /sys/module directory.  The links are only informative: failures to
// make them are not reported.
void module_add_driver(struct module *mod, struct device_driver *drv)
{
    struct module_kobject *mk = nullptr;
    if (!drv)
        return;
    if (mod) {
        mk = &mod->mkobj;
    } else if (drv->mod_name) {
        struct kobject *mkobj = kset_find_obj(module_kset, drv->mod_name);
        if (mkobj) {
            mk = container_of(mkobj, struct module_kobject, kobj);
            drv->p->mkobj = mk;
            // Built-in directories stay for the whole run.
            kobject_put(mkobj);
        }
    }
    if (!mk)
        return;
    (void)sysfs_create_link(&drv->p->kobj, &mk->kobj, "module");
    char *driver_name = make_driver_name(drv);
    if (driver_name) {
        module_create_drivers_dir(mk);
        (void)sysfs_create_link(mk->drivers_dir, &drv->p->kobj, driver_name);
        kfree(driver_name);
    }
}

void module_remove_driver(struct device_driver *drv)
{
    struct module_kobject *mk = nullptr;
    if (!drv)
        return;
    sysfs_remove_link(&drv->p->kobj, "module");
    if (drv->owner)
        mk = &drv->owner->mkobj;
    else if (drv->p->mkobj)
        mk = drv->p->mkobj;
    if (mk && mk->drivers_dir) {
        char *driver_name = make_driver_name(drv);
        if (driver_name) {
            sysfs_remove_link(mk->drivers_dir, driver_name);
            kfree(driver_name);
        }
    }
}

int bus_rescan_devices(struct bus_type *bus) { return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper); }

int device_reprobe(struct device *dev)
{
    if (dev->driver) {
        if (dev->parent)
            device_lock(dev->parent);
        device_release_driver(dev);
        if (dev->parent)
            device_unlock(dev->parent);
    }
    return bus_rescan_devices_helper(dev, nullptr);
}

int bus_register(struct bus_type *bus)
{
    int retval;
    struct subsys_private *priv;

    priv = static_cast<struct subsys_private *>(kzalloc(sizeof(*priv), GFP_KERNEL_CTX));
    if (!priv)
        return -ENOMEM;
    priv->bus = bus;
    bus->p = priv;
    BLOCKING_INIT_NOTIFIER_HEAD(&priv->bus_notifier);

    retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
    if (retval)
        goto out;
    priv->subsys.kobj.kset = bus_kset;
    priv->subsys.kobj.ktype = &bus_ktype;
    priv->drivers_autoprobe = 1;

    retval = kset_register(&priv->subsys);
    if (retval)
        goto out;
    retval = bus_create_file(bus, &bus_attr_uevent);
    if (retval)
        goto bus_uevent_fail;

    priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
    if (!priv->devices_kset) {
        retval = -ENOMEM;
        goto bus_devices_fail;
    }
    priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
    if (!priv->drivers_kset) {
        retval = -ENOMEM;
        goto bus_drivers_fail;
    }

    INIT_LIST_HEAD(&priv->interfaces);
    mutex_init(&priv->mutex);
    klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
    klist_init(&priv->klist_drivers, nullptr, nullptr);

    retval = add_probe_files(bus);
    if (retval)
        goto bus_probe_files_fail;
    retval = bus->bus_groups ? sysfs_create_groups(&bus->p->subsys.kobj, bus->bus_groups) : 0;
    if (retval)
        goto bus_groups_fail;

    pr_debug("bus: '%s': registered\n", bus->name);
    return 0;

bus_groups_fail:
    remove_probe_files(bus);
bus_probe_files_fail:
    kset_unregister(bus->p->drivers_kset);
bus_drivers_fail:
    kset_unregister(bus->p->devices_kset);
bus_devices_fail:
    bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
    // The kset's release frees priv and clears bus->p.
    kset_unregister(&bus->p->subsys);
    return retval;
out:
    kfree(priv->subsys.kobj.name);
    kfree(bus->p);
    bus->p = nullptr;
    return retval;
}

void bus_unregister(struct bus_type *bus)
{
    pr_debug("bus: '%s': unregistering\n", bus->name);
    if (bus->dev_root)
        device_unregister(bus->dev_root);
    if (bus->bus_groups)
        sysfs_remove_groups(&bus->p->subsys.kobj, bus->bus_groups);
    remove_probe_files(bus);
    kset_unregister(bus->p->drivers_kset);
    kset_unregister(bus->p->devices_kset);
    bus_remove_file(bus, &bus_attr_uevent);
    kset_unregister(&bus->p->subsys);
}

int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

struct kset *bus_get_kset(struct bus_type *bus) { return &bus->p->subsys; }
struct klist *bus_get_device_klist(struct bus_type *bus) { return &bus->p->klist_devices; }

void bus_sort_breadthfirst(struct bus_type *bus, int (*compare)(const struct device *a, const struct device *b))
{
    LIST_HEAD(sorted_devices);
    struct list_head *pos, *tmp;
    struct klist *device_klist = bus_get_device_klist(bus);

    spin_lock(&device_klist->k_lock);
    list_for_each_safe (pos, tmp, &device_klist->k_list) {
        struct device_private *dev_prv = to_device_private_bus(container_of(pos, struct klist_node, n_node));
        struct device *a = dev_prv->device;
        struct list_head *where = &sorted_devices;
        struct list_head *p2;
        list_for_each (p2, &sorted_devices) {
            struct device *b =
                to_device_private_bus(container_of(p2, struct klist_node, n_node))->device;
            if (compare(a, b) <= 0) {
                where = p2;
                break;
            }
        }
        list_move_tail(&dev_prv->knode_bus.n_node, where);
    }
    list_splice(&sorted_devices, &device_klist->k_list);
    spin_unlock(&device_klist->k_lock);
}

void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys, struct device *start,
                          const struct device_type *type)
{
    struct klist_node *start_knode = start ? &start->p->knode_bus : nullptr;
    klist_iter_init_node(&subsys->p->klist_devices, &iter->ki, start_knode);
    iter->type = type;
}

struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter)
{
    for (;;) {
        struct klist_node *knode = klist_next(&iter->ki);
        if (!knode)
            return nullptr;
        struct device *dev = to_device_private_bus(knode)->device;
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
}

void subsys_dev_iter_exit(struct subsys_dev_iter *iter) { klist_iter_exit(&iter->ki); }

int subsys_interface_register(struct subsys_interface *sif)
{
    struct bus_type *subsys;
    struct subsys_dev_iter iter;
    struct device *dev;

    if (!sif || !sif->subsys)
        return -ENODEV;
    subsys = bus_get(sif->subsys);
    if (!subsys)
        return -EINVAL;

    mutex_lock(&subsys->p->mutex);
    list_add_tail(&sif->node, &subsys->p->interfaces);
    if (sif->add_dev) {
        subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
        while ((dev = subsys_dev_iter_next(&iter)))
            sif->add_dev(dev, sif);
        subsys_dev_iter_exit(&iter);
    }
    mutex_unlock(&subsys->p->mutex);
    return 0;
}

void subsys_interface_unregister(struct subsys_interface *sif)
{
    struct bus_type *subsys;
    struct subsys_dev_iter iter;
    struct device *dev;

    if (!sif || !sif->subsys)
        return;
    subsys = sif->subsys;
    mutex_lock(&subsys->p->mutex);
    list_del_init(&sif->node);
    if (sif->remove_dev) {
        subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
        while ((dev = subsys_dev_iter_next(&iter)))
            sif->remove_dev(dev, sif);
        subsys_dev_iter_exit(&iter);
    }
    mutex_unlock(&subsys->p->mutex);
    bus_put(subsys);
}

int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups)
{
    return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups)
{
    struct kobject *virtual_dir = virtual_device_parent(nullptr);
    if (!virtual_dir)
        return -ENOMEM;
    return subsys_register(subsys, groups, virtual_dir);
}

int __init buses_init(void)
{
    bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
    if (!bus_kset)
        return -ENOMEM;
    system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
    if (!system_kset)
        return -ENOMEM;
    return 0;
}

} // extern "C"
