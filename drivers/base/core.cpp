// Device objects: initialise, add, delete, release; their place in the
// tree (with the glue directories that class devices sit in), the event
// variables every device event carries, the device-prefixed log functions
// and the shutdown walk.
//
// Adding undoes exactly the steps it took when one fails, in reverse.  A
// device is "registered" while its kobject is added; only registered
// devices are probed.
#include <tovix/export.h>
#include <tovix/module.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/kstrtox.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/user_namespace.h>
#include <tovix/vsprintf.h>

#include "base.h"

extern "C" {
int (*platform_notify)(struct device *dev);
int (*platform_notify_remove)(struct device *dev);
struct kset *devices_kset;
struct kobject *sysfs_dev_char_kobj;
struct kobject *sysfs_dev_block_kobj;
}

namespace {

constexpr size_t ATTR_BUF_SIZE = 4096;

struct kobject *dev_kobj;
DEFINE_MUTEX(device_hotplug_lock);
// Serialises the look-up-or-create of glue directories.
DEFINE_MUTEX(gdp_mutex);
// Serialises moves: the tree (and, once devices suspend, their power
// order) changes for one device at a time.
DEFINE_MUTEX(device_move_mutex);
// /sys/devices/virtual, the home of devices that have no parent.
struct kobject *virtual_dir;
DEFINE_MUTEX(virtual_dir_mutex);

// A glue directory: the class's name under the parent of class devices.
struct class_dir {
    struct kobject kobj;
    struct class_ *class_;
};

const struct kobj_ns_type_operations *class_dir_child_ns_type(struct kobject *kobj)
{
    return container_of(kobj, struct class_dir, kobj)->class_->ns_type;
}

void class_dir_release(struct kobject *kobj) { kfree(container_of(kobj, struct class_dir, kobj)); }

struct kobj_type class_dir_ktype = {class_dir_release, &kobj_sysfs_ops, nullptr, class_dir_child_ns_type, nullptr};

ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct device_attribute *dev_attr = container_of(attr, struct device_attribute, attr);
    struct device *dev = kobj_to_dev(kobj);
    if (!dev_attr->show)
        return -EIO;
    ssize_t ret = dev_attr->show(dev, dev_attr, buf);
    if (ret >= static_cast<ssize_t>(ATTR_BUF_SIZE))
        printk(KERN_ERR "dev_attr_show: %pS returned bad count\n", reinterpret_cast<void *>(dev_attr->show));
    return ret;
}

ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    struct device_attribute *dev_attr = container_of(attr, struct device_attribute, attr);
    if (!dev_attr->store)
        return -EIO;
    return dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count);
}

const struct sysfs_ops dev_sysfs_ops = {dev_attr_show, dev_attr_store};

void device_release(struct kobject *kobj)
{
    struct device *dev = kobj_to_dev(kobj);
    struct device_private *p = dev->p;

    // Whatever the device still holds goes before the record itself.
    devres_release_all(dev);

    if (dev->release)
        dev->release(dev);
    else if (dev->type && dev->type->release)
        dev->type->release(dev);
    else if (dev->class_ && dev->class_->dev_release)
        dev->class_->dev_release(dev);
    else
        WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
             dev_name(dev));
    kfree(p);
}

const void *device_namespace(struct kobject *kobj)
{
    struct device *dev = kobj_to_dev(kobj);
    if (dev->class_ && dev->class_->ns_type && dev->class_->namespace_)
        return dev->class_->namespace_(dev);
    return nullptr;
}

struct kobj_type device_ktype = {device_release, &dev_sysfs_ops, nullptr, nullptr, device_namespace};

int dev_uevent_filter(struct kset *, struct kobject *kobj)
{
    if (get_ktype(kobj) == &device_ktype) {
        struct device *dev = kobj_to_dev(kobj);
        if (dev->bus)
            return 1;
        if (dev->class_)
            return 1;
    }
    return 0;
}

const char *dev_uevent_name(struct kset *, struct kobject *kobj)
{
    struct device *dev = kobj_to_dev(kobj);
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return nullptr;
}

int dev_uevent(struct kset *, struct kobject *kobj, struct kobj_uevent_env *env)
{
    struct device *dev = kobj_to_dev(kobj);
    int retval = 0;

    if (MAJOR(dev->devt)) {
        const char *tmp;
        const char *name;
        umode_t mode = 0;
        kuid_t uid = GLOBAL_ROOT_UID;
        kgid_t gid = GLOBAL_ROOT_GID;

        add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
        add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
        name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
        if (name) {
            add_uevent_var(env, "DEVNAME=%s", name);
            if (mode)
                add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
            if (!uid_eq(uid, GLOBAL_ROOT_UID))
                add_uevent_var(env, "DEVUID=%u", from_kuid(&init_user_ns, uid));
            if (!gid_eq(gid, GLOBAL_ROOT_GID))
                add_uevent_var(env, "DEVGID=%u", from_kgid(&init_user_ns, gid));
            kfree(tmp);
        }
    }

    if (dev->type && dev->type->name)
        add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
    if (dev->driver)
        add_uevent_var(env, "DRIVER=%s", dev->driver->name);

    if (dev->bus && dev->bus->uevent) {
        retval = dev->bus->uevent(dev, env);
        if (retval)
            pr_debug("device: '%s': %s: bus uevent() returned %d\n", dev_name(dev), __func__, retval);
    }
    if (dev->class_ && dev->class_->dev_uevent) {
        retval = dev->class_->dev_uevent(dev, env);
        if (retval)
            pr_debug("device: '%s': %s: class uevent() returned %d\n", dev_name(dev), __func__, retval);
    }
    if (dev->type && dev->type->uevent) {
        retval = dev->type->uevent(dev, env);
        if (retval)
            pr_debug("device: '%s': %s: dev_type uevent() returned %d\n", dev_name(dev), __func__, retval);
    }
    return retval;
}

const struct kset_uevent_ops device_uevent_ops = {dev_uevent_filter, dev_uevent_name, dev_uevent};

ssize_t uevent_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct kobject *top_kobj;
    struct kset *kset;
    struct kobj_uevent_env *env = nullptr;
    size_t count = 0;
    int retval;

    top_kobj = &dev->kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        goto out;
    kset = top_kobj->kset;
    if (!kset->uevent_ops || !kset->uevent_ops->uevent)
        goto out;
    if (kset->uevent_ops->filter && !kset->uevent_ops->filter(kset, &dev->kobj))
        goto out;

    env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(*env), GFP_KERNEL_CTX));
    if (!env)
        return -ENOMEM;
    retval = kset->uevent_ops->uevent(kset, &dev->kobj, env);
    if (retval)
        goto out;
    for (int i = 0; i < env->envp_idx; i++)
        count += sprintf(&buf[count], "%s\n", env->envp[i]);
out:
    kfree(env);
    return count;
}

ssize_t uevent_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    enum kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&dev->kobj, action);
    else
        dev_err(dev, "uevent: unknown action-string\n");
    return count;
}

struct device_attribute dev_attr_uevent = {{"uevent", 0644}, uevent_show, uevent_store};

ssize_t dev_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

struct device_attribute dev_attr_dev = {{"dev", 0444}, dev_show, nullptr};

ssize_t online_show(struct device *dev, struct device_attribute *, char *buf)
{
    device_lock(dev);
    bool val = !dev->offline;
    device_unlock(dev);
    return sprintf(buf, "%u\n", val);
}

ssize_t online_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    bool val;
    int ret = strtobool(buf, &val);
    if (ret < 0)
        return ret;
    ret = lock_device_hotplug_sysfs();
    if (ret)
        return ret;
    ret = val ? device_online(dev) : device_offline(dev);
    unlock_device_hotplug();
    return ret < 0 ? ret : static_cast<ssize_t>(count);
}

struct device_attribute dev_attr_online = {{"online", 0644}, online_show, online_store};

int device_add_attrs(struct device *dev)
{
    struct class_ *cls = dev->class_;
    const struct device_type *type = dev->type;
    int error;

    if (cls) {
        error = device_add_groups(dev, cls->dev_groups);
        if (error)
            return error;
    }
    if (type) {
        error = device_add_groups(dev, type->groups);
        if (error)
            goto err_remove_class_groups;
    }
    error = device_add_groups(dev, dev->groups);
    if (error)
        goto err_remove_type_groups;

    if (dev->bus && dev->bus->online && dev->bus->offline && !dev->offline_disabled) {
        error = device_create_file(dev, &dev_attr_online);
        if (error)
            goto err_remove_dev_groups;
    }
    return 0;

err_remove_dev_groups:
    device_remove_groups(dev, dev->groups);
err_remove_type_groups:
    if (type)
        device_remove_groups(dev, type->groups);
err_remove_class_groups:
    if (cls)
        device_remove_groups(dev, cls->dev_groups);
    return error;
}

void device_remove_attrs(struct device *dev)
{
    device_remove_file(dev, &dev_attr_online);
    device_remove_groups(dev, dev->groups);
    if (dev->type)
        device_remove_groups(dev, dev->type->groups);
    if (dev->class_)
        device_remove_groups(dev, dev->class_->dev_groups);
}

void klist_children_get(struct klist_node *n) { get_device(to_device_private_parent(n)->device); }
void klist_children_put(struct klist_node *n) { put_device(to_device_private_parent(n)->device); }

struct kobject *get_device_parent(struct device *dev, struct device *parent)
{
    if (dev->class_) {
        struct kobject *kobj = nullptr;
        struct kobject *parent_kobj;
        struct kobject *k;

        // A class device under a class device sits in its parent's
        // directory, unless the namespaces of its class must be kept apart.
        if (parent == nullptr)
            parent_kobj = virtual_device_parent(dev);
        else if (parent->class_ && !dev->class_->ns_type)
            return &parent->kobj;
        else
            parent_kobj = &parent->kobj;
        if (!parent_kobj)
            return nullptr;

        mutex_lock(&gdp_mutex);
        spin_lock(&dev->class_->p->glue_dirs.list_lock);
        list_for_each_entry (k, &dev->class_->p->glue_dirs.list, entry) {
            if (k->parent == parent_kobj) {
                kobj = kobject_get(k);
                break;
            }
        }
        spin_unlock(&dev->class_->p->glue_dirs.list_lock);
        if (kobj) {
            mutex_unlock(&gdp_mutex);
            return kobj;
        }

        struct class_dir *dir = static_cast<struct class_dir *>(kzalloc(sizeof(*dir), GFP_KERNEL_CTX));
        if (!dir) {
            mutex_unlock(&gdp_mutex);
            return nullptr;
        }
        dir->class_ = dev->class_;
        kobject_init(&dir->kobj, &class_dir_ktype);
        dir->kobj.kset = &dev->class_->p->glue_dirs;
        int retval = kobject_add(&dir->kobj, parent_kobj, "%s", dev->class_->name);
        if (retval < 0) {
            kobject_put(&dir->kobj);
            mutex_unlock(&gdp_mutex);
            return nullptr;
        }
        mutex_unlock(&gdp_mutex);
        return &dir->kobj;
    }

    if (parent)
        return &parent->kobj;
    if (dev->bus && dev->bus->dev_root)
        return &dev->bus->dev_root->kobj;
    return nullptr;
}

void cleanup_glue_dir(struct device *dev, struct kobject *glue_dir)
{
    // Only a glue directory of the device's own class is ours to drop.
    if (!glue_dir || !dev->class_ || glue_dir->kset != &dev->class_->p->glue_dirs)
        return;
    mutex_lock(&gdp_mutex);
    kobject_put(glue_dir);
    mutex_unlock(&gdp_mutex);
}

void cleanup_device_parent(struct device *dev) { cleanup_glue_dir(dev, dev->kobj.parent); }

int device_add_class_symlinks(struct device *dev)
{
    int error;

    if (!dev->class_)
        return 0;
    error = sysfs_create_link(&dev->kobj, &dev->class_->p->subsys.kobj, "subsystem");
    if (error)
        return error;
    if (dev->parent) {
        error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
        if (error)
            goto out_subsys;
    }
    error = sysfs_create_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_device;
    return 0;

out_device:
    if (dev->parent)
        sysfs_remove_link(&dev->kobj, "device");
out_subsys:
    sysfs_remove_link(&dev->kobj, "subsystem");
    return error;
}

void device_remove_class_symlinks(struct device *dev)
{
    if (!dev->class_)
        return;
    if (dev->parent)
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_delete_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

struct kobject *device_to_dev_kobj(struct device *dev)
{
    return dev->class_ ? dev->class_->dev_kobj : sysfs_dev_char_kobj;
}

int device_create_sys_dev_entry(struct device *dev)
{
    struct kobject *kobj = device_to_dev_kobj(dev);
    char devt_str[15];
    if (!kobj)
        return 0;
    snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
    return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

void device_remove_sys_dev_entry(struct device *dev)
{
    struct kobject *kobj = device_to_dev_kobj(dev);
    char devt_str[15];
    if (!kobj)
        return;
    snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
    sysfs_remove_link(kobj, devt_str);
}

void device_create_release(struct device *dev)
{
    pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
    kfree(dev);
}

__printf(6, 0) struct device *device_create_groups_vargs(struct class_ *cls, struct device *parent, dev_t devt,
                                                         void *drvdata, const struct attribute_group **groups,
                                                         const char *fmt, va_list args)
{
    struct device *dev;
    int retval = -ENODEV;

    if (cls == nullptr || IS_ERR(cls))
        goto error;
    dev = static_cast<struct device *>(kzalloc(sizeof(*dev), GFP_KERNEL_CTX));
    if (!dev) {
        retval = -ENOMEM;
        goto error;
    }
    device_initialize(dev);
    dev->devt = devt;
    dev->class_ = cls;
    dev->parent = parent;
    dev->groups = groups;
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);

    retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
    if (retval)
        goto error_put;
    retval = device_add(dev);
    if (retval)
        goto error_put;
    return dev;

error_put:
    put_device(dev);
error:
    return static_cast<struct device *>(ERR_PTR(retval));
}

int __match_devt(struct device *dev, const void *data)
{
    return dev->devt == *static_cast<const dev_t *>(data);
}

void root_device_release(struct device *dev) { kfree(container_of(dev, struct root_device, dev)); }

bool device_supports_offline(struct device *dev) { return dev->bus && dev->bus->online && dev->bus->offline; }

int device_check_offline(struct device *dev, void *)
{
    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;
    return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

// The "device" link of a class device follows it to its new parent.
int device_move_class_links(struct device *dev, struct device *old_parent, struct device *new_parent)
{
    if (old_parent)
        sysfs_remove_link(&dev->kobj, "device");
    if (new_parent)
        return sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
    return 0;
}

__printf(3, 0) int dev_vprintk_emit_dict(int level, const struct device *dev, const char *fmt, va_list args)
{
    char dict[128];
    size_t dictlen = 0;
    const char *subsys;

    if (!dev)
        return vprintk_emit(0, level, nullptr, 0, fmt, args);

    if (dev->class_)
        subsys = dev->class_->name;
    else if (dev->bus)
        subsys = dev->bus->name;
    else
        return vprintk_emit(0, level, nullptr, 0, fmt, args);
    // The bus names the subsystem when there is one.
    if (dev->bus)
        subsys = dev->bus->name;

    dictlen += scnprintf(dict, sizeof(dict), "SUBSYSTEM=%s", subsys);
    // Entries are separated by a NUL byte.
    dictlen++;
    if (MAJOR(dev->devt)) {
        char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';
        dictlen += scnprintf(dict + dictlen, sizeof(dict) - dictlen, "DEVICE=%c%u:%u", c, MAJOR(dev->devt),
                             MINOR(dev->devt));
    } else {
        // Network devices would give their interface index here.
        dictlen += scnprintf(dict + dictlen, sizeof(dict) - dictlen, "DEVICE=+%s:%s", subsys, dev_name(dev));
    }
    return vprintk_emit(0, level, dictlen ? dict : nullptr, dictlen, fmt, args);
}

int __dev_printk(const char *level, const struct device *dev, struct va_format *vaf)
{
    if (dev)
        return dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
    return printk("%s(NULL device *): %pV", level, vaf);
}

} // namespace

extern "C" {

struct kobject *virtual_device_parent(struct device *)
{
    // Made on first use; two first users must not make two.
    mutex_lock(&virtual_dir_mutex);
    if (!virtual_dir)
        virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
    mutex_unlock(&virtual_dir_mutex);
    return virtual_dir;
}

int device_private_init(struct device *dev)
{
    dev->p = static_cast<struct device_private *>(kzalloc(sizeof(*dev->p), GFP_KERNEL_CTX));
    if (!dev->p)
        return -ENOMEM;
    dev->p->device = dev;
    klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
    INIT_LIST_HEAD(&dev->p->deferred_probe);
    return 0;
}

void device_initialize(struct device *dev)
{
    dev->kobj.kset = devices_kset;
    kobject_init(&dev->kobj, &device_ktype);
    INIT_LIST_HEAD(&dev->dma_pools);
    mutex_init(&dev->mutex);
    device_pm_init(dev);
    INIT_LIST_HEAD(&dev->devres_head);
    spin_lock_init(&dev->devres_lock);
}

int dev_set_name(struct device *dev, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
    va_end(vargs);
    return err;
}

struct device *get_device(struct device *dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }
EXPORT_SYMBOL(get_device);

void put_device(struct device *dev)
{
    if (dev)
        kobject_put(&dev->kobj);
}
EXPORT_SYMBOL(put_device);

int device_add(struct device *dev)
{
    struct device *parent = nullptr;
    struct kobject *kobj;
    int error = -EINVAL;

    dev = get_device(dev);
    if (!dev)
        goto done;

    if (!dev->p) {
        error = device_private_init(dev);
        if (error)
            goto done;
    }

    if (dev->init_name) {
        dev_set_name(dev, "%s", dev->init_name);
        dev->init_name = nullptr;
    }
    if (!dev_name(dev) && dev->bus && dev->bus->dev_name)
        dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
    if (!dev_name(dev)) {
        error = -EINVAL;
        goto name_error;
    }

    pr_debug("device: '%s': %s\n", dev_name(dev), __func__);

    parent = get_device(dev->parent);
    kobj = get_device_parent(dev, parent);
    if (kobj)
        dev->kobj.parent = kobj;

    error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
    if (error)
        goto Error;

    if (platform_notify)
        platform_notify(dev);

    error = device_create_file(dev, &dev_attr_uevent);
    if (error)
        goto attrError;

    if (MAJOR(dev->devt)) {
        error = device_create_file(dev, &dev_attr_dev);
        if (error)
            goto ueventattrError;
        error = device_create_sys_dev_entry(dev);
        if (error)
            goto devtattrError;
        devtmpfs_create_node(dev);
    }

    error = device_add_class_symlinks(dev);
    if (error)
        goto SymlinkError;
    error = device_add_attrs(dev);
    if (error)
        goto AttrsError;
    error = bus_add_device(dev);
    if (error)
        goto BusError;
    error = dpm_sysfs_add(dev);
    if (error)
        goto DPMError;
    device_pm_add(dev);

    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_ADD_DEVICE, dev);

    kobject_uevent(&dev->kobj, KOBJ_ADD);
    bus_probe_device(dev);
    if (parent)
        klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);

    if (dev->class_) {
        mutex_lock(&dev->class_->p->mutex);
        klist_add_tail(&dev->knode_class, &dev->class_->p->klist_devices);
        struct class_interface *class_intf;
        list_for_each_entry (class_intf, &dev->class_->p->interfaces, node)
            if (class_intf->add_dev)
                class_intf->add_dev(dev, class_intf);
        mutex_unlock(&dev->class_->p->mutex);
    }
done:
    put_device(dev);
    return error;

DPMError:
    bus_remove_device(dev);
BusError:
    device_remove_attrs(dev);
AttrsError:
    device_remove_class_symlinks(dev);
SymlinkError:
    if (MAJOR(dev->devt))
        devtmpfs_delete_node(dev);
    if (MAJOR(dev->devt))
        device_remove_sys_dev_entry(dev);
devtattrError:
    if (MAJOR(dev->devt))
        device_remove_file(dev, &dev_attr_dev);
ueventattrError:
    device_remove_file(dev, &dev_attr_uevent);
attrError:
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    kobject_del(&dev->kobj);
Error:
    cleanup_device_parent(dev);
    put_device(parent);
name_error:
    kfree(dev->p);
    dev->p = nullptr;
    goto done;
}

int device_register(struct device *dev)
{
    device_initialize(dev);
    return device_add(dev);
}

void device_del(struct device *dev)
{
    struct device *parent = dev->parent;

    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DEL_DEVICE, dev);
    dpm_sysfs_remove(dev);
    if (parent)
        klist_del(&dev->p->knode_parent);
    if (MAJOR(dev->devt)) {
        devtmpfs_delete_node(dev);
        device_remove_sys_dev_entry(dev);
        device_remove_file(dev, &dev_attr_dev);
    }
    if (dev->class_) {
        device_remove_class_symlinks(dev);
        mutex_lock(&dev->class_->p->mutex);
        struct class_interface *class_intf;
        list_for_each_entry (class_intf, &dev->class_->p->interfaces, node)
            if (class_intf->remove_dev)
                class_intf->remove_dev(dev, class_intf);
        klist_del(&dev->knode_class);
        mutex_unlock(&dev->class_->p->mutex);
    }
    device_remove_file(dev, &dev_attr_uevent);
    device_remove_attrs(dev);
    bus_remove_device(dev);
    device_pm_remove(dev);
    driver_deferred_probe_del(dev);

    if (platform_notify_remove)
        platform_notify_remove(dev);
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    cleanup_device_parent(dev);
    kobject_del(&dev->kobj);
    put_device(parent);
}

void device_unregister(struct device *dev)
{
    pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
    device_del(dev);
    put_device(dev);
}
EXPORT_SYMBOL(device_unregister);

struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                   const char *fmt, va_list args)
{
    return device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
}

struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    struct device *dev = device_create_vargs(cls, parent, devt, drvdata, fmt, vargs);
    va_end(vargs);
    return dev;
}
EXPORT_SYMBOL(device_create);

struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                         const struct attribute_group **groups, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
    va_end(vargs);
    return dev;
}

void device_destroy(struct class_ *cls, dev_t devt)
{
    struct device *dev = class_find_device(cls, nullptr, &devt, __match_devt);
    if (dev) {
        put_device(dev);
        device_unregister(dev);
    }
}

struct device *__root_device_register(const char *name, struct module *owner)
{
    struct root_device *root = static_cast<struct root_device *>(kzalloc(sizeof(*root), GFP_KERNEL_CTX));
    if (!root)
        return static_cast<struct device *>(ERR_PTR(-ENOMEM));

    int err = dev_set_name(&root->dev, "%s", name);
    if (err) {
        kfree(root);
        return static_cast<struct device *>(ERR_PTR(err));
    }
    root->dev.release = root_device_release;
    err = device_register(&root->dev);
    if (err) {
        put_device(&root->dev);
        return static_cast<struct device *>(ERR_PTR(err));
    }
    if (owner) {
        err = sysfs_create_link(&root->dev.kobj, &owner->mkobj.kobj, "module");
        if (err) {
            device_unregister(&root->dev);
            return static_cast<struct device *>(ERR_PTR(err));
        }
        root->owner = owner;
    }
    return &root->dev;
}

void root_device_unregister(struct device *dev)
{
    struct root_device *root = container_of(dev, struct root_device, dev);
    if (root->owner)
        sysfs_remove_link(&root->dev.kobj, "module");
    device_unregister(dev);
}

int device_create_file(struct device *dev, const struct device_attribute *attr)
{
    if (!dev)
        return 0;
    WARN(((attr->attr.mode & 0222) && !attr->store), "Attribute %s: write permission without 'store'\n",
         attr->attr.name);
    WARN(((attr->attr.mode & 0444) && !attr->show), "Attribute %s: read permission without 'show'\n",
         attr->attr.name);
    return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
    if (dev)
        sysfs_remove_file(&dev->kobj, &attr->attr);
}

bool device_remove_file_self(struct device *dev, const struct device_attribute *attr)
{
    return dev ? sysfs_remove_file_self(&dev->kobj, &attr->attr) : false;
}

int device_create_bin_file(struct device *dev, const struct bin_attribute *attr)
{
    return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}
EXPORT_SYMBOL(device_create_bin_file);

void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr)
{
    if (dev)
        sysfs_remove_bin_file(&dev->kobj, attr);
}
EXPORT_SYMBOL(device_remove_bin_file);

int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
    return groups ? sysfs_create_groups(&dev->kobj, groups) : 0;
}

void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
    if (groups)
        sysfs_remove_groups(&dev->kobj, groups);
}

ssize_t device_show_ulong(struct device *, struct device_attribute *attr, char *buf)
{
    struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
    return snprintf(buf, ATTR_BUF_SIZE, "%lx\n", *static_cast<unsigned long *>(ea->var));
}

ssize_t device_store_ulong(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
    struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
    char *end;
    unsigned long new_value = simple_strtoul(buf, &end, 0);
    if (end == buf)
        return -EINVAL;
    *static_cast<unsigned long *>(ea->var) = new_value;
    // Whatever follows the number is accepted and ignored.
    return size;
}

ssize_t device_show_int(struct device *, struct device_attribute *attr, char *buf)
{
    struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
    return snprintf(buf, ATTR_BUF_SIZE, "%d\n", *static_cast<int *>(ea->var));
}

ssize_t device_store_int(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
    struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
    char *end;
    long new_value = simple_strtol(buf, &end, 0);
    if (end == buf)
        return -EINVAL;
    *static_cast<int *>(ea->var) = static_cast<int>(new_value);
    return size;
}

ssize_t device_show_bool(struct device *, struct device_attribute *attr, char *buf)
{
    struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
    return snprintf(buf, ATTR_BUF_SIZE, "%d\n", *static_cast<bool *>(ea->var));
}

ssize_t device_store_bool(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
    struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
    if (strtobool(buf, static_cast<bool *>(ea->var)) < 0)
        return -EINVAL;
    return size;
}

int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
    struct klist_iter i;
    struct klist_node *n;
    int error = 0;

    if (!parent->p)
        return 0;
    klist_iter_init(&parent->p->klist_children, &i);
    while ((n = klist_next(&i)) && !error)
        error = fn(to_device_private_parent(n)->device, data);
    klist_iter_exit(&i);
    return error;
}

struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data))
{
    struct klist_iter i;
    struct klist_node *n;
    struct device *child = nullptr;

    if (!parent)
        return nullptr;
    klist_iter_init(&parent->p->klist_children, &i);
    while ((n = klist_next(&i))) {
        struct device *d = to_device_private_parent(n)->device;
        if (match(d, data) && get_device(d)) {
            child = d;
            break;
        }
    }
    klist_iter_exit(&i);
    return child;
}

int device_rename(struct device *dev, const char *new_name)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;

    int error;
    struct kobject *kobj = &dev->kobj;
    char *old_name = kstrdup(dev_name(dev), GFP_KERNEL_CTX);
    if (!old_name) {
        error = -ENOMEM;
        goto out;
    }
    pr_debug("device: '%s': %s: renaming to '%s'\n", old_name, __func__, new_name);

    // The class directory's entry follows first: a failure there leaves
    // the device as it was.
    if (dev->class_) {
        error = sysfs_rename_link_ns(&dev->class_->p->subsys.kobj, kobj, old_name, new_name,
                                     kobject_namespace(kobj));
        if (error)
            goto out;
    }
    error = kobject_rename(kobj, new_name);
    // A device whose directory kept its name keeps its class entry's too.
    if (error && dev->class_)
        sysfs_rename_link_ns(&dev->class_->p->subsys.kobj, kobj, new_name, old_name, kobject_namespace(kobj));
out:
    put_device(dev);
    kfree(old_name);
    return error;
}

int device_move(struct device *dev, struct device *new_parent, int dpm_order)
{
    int error;
    struct device *old_parent;
    struct kobject *new_parent_kobj;
    struct kobject *old_parent_kobj;

    dev = get_device(dev);
    if (!dev)
        return -EINVAL;

    mutex_lock(&device_move_mutex);
    device_pm_lock();
    new_parent = get_device(new_parent);
    new_parent_kobj = get_device_parent(dev, new_parent);
    old_parent_kobj = dev->kobj.parent;

    pr_debug("device: '%s': %s: moving to '%s'\n", dev_name(dev), __func__,
             new_parent ? dev_name(new_parent) : "<NULL>");
    error = kobject_move(&dev->kobj, new_parent_kobj);
    if (error) {
        cleanup_glue_dir(dev, new_parent_kobj);
        put_device(new_parent);
        goto out;
    }
    old_parent = dev->parent;
    dev->parent = new_parent;
    if (old_parent)
        klist_remove(&dev->p->knode_parent);
    if (new_parent)
        klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);

    if (dev->class_) {
        error = device_move_class_links(dev, old_parent, new_parent);
        if (error) {
            // Put everything back where it was; errors on the way back
            // cannot be mended any further.
            device_move_class_links(dev, new_parent, old_parent);
            if (!kobject_move(&dev->kobj, old_parent_kobj)) {
                if (new_parent)
                    klist_remove(&dev->p->knode_parent);
                dev->parent = old_parent;
                if (old_parent)
                    klist_add_tail(&dev->p->knode_parent, &old_parent->p->klist_children);
            }
            cleanup_glue_dir(dev, new_parent_kobj);
            put_device(new_parent);
            goto out;
        }
    }

    // The glue directory the device left holds one device fewer; the
    // last one to leave takes it away.
    cleanup_glue_dir(dev, old_parent_kobj);
    // The suspend order must keep a parent before its children.
    switch (dpm_order) {
    case DPM_ORDER_NONE:
        break;
    case DPM_ORDER_DEV_AFTER_PARENT:
        if (new_parent)
            device_pm_move_after(dev, new_parent);
        break;
    case DPM_ORDER_PARENT_BEFORE_DEV:
        if (new_parent)
            device_pm_move_before(new_parent, dev);
        break;
    case DPM_ORDER_DEV_LAST:
        device_pm_move_last(dev);
        break;
    }
    put_device(old_parent);
out:
    device_pm_unlock();
    mutex_unlock(&device_move_mutex);
    put_device(dev);
    return error;
}

const char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp)
{
    char *s;

    *tmp = nullptr;
    if (dev->type && dev->type->devnode)
        *tmp = dev->type->devnode(dev, mode, uid, gid);
    if (*tmp)
        return *tmp;
    if (dev->class_ && dev->class_->devnode)
        *tmp = dev->class_->devnode(dev, mode);
    if (*tmp)
        return *tmp;

    // A '!' in a device name stands for a '/' of its node's path.
    if (strchr(dev_name(dev), '!') == nullptr)
        return dev_name(dev);
    s = kstrdup(dev_name(dev), GFP_KERNEL_CTX);
    if (!s)
        return nullptr;
    for (char *t = s; (t = strchr(t, '!'));)
        *t = '/';
    *tmp = s;
    return s;
}

const char *dev_driver_string(const struct device *dev)
{
    // The driver may be going away under us: read it once.
    struct device_driver *drv = READ_ONCE(dev->driver);
    return drv ? drv->name : (dev->bus ? dev->bus->name : (dev->class_ ? dev->class_->name : ""));
}

int device_online(struct device *dev)
{
    int ret = 0;

    device_lock(dev);
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = dev->bus->online(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_ONLINE);
                dev->offline = false;
            }
        } else {
            ret = 1;
        }
    }
    device_unlock(dev);
    return ret;
}

int device_offline(struct device *dev)
{
    if (dev->offline_disabled)
        return -EPERM;

    // A device goes offline only after every descendant that can has gone.
    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;

    device_lock(dev);
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = 1;
        } else {
            ret = dev->bus->offline(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
                dev->offline = true;
            }
        }
    }
    device_unlock(dev);
    return ret;
}

void lock_device_hotplug(void) { mutex_lock(&device_hotplug_lock); }
void unlock_device_hotplug(void) { mutex_unlock(&device_hotplug_lock); }

int lock_device_hotplug_sysfs(void)
{
    if (mutex_trylock(&device_hotplug_lock))
        return 0;
    // A sysfs writer must never wait for a remover that waits for the
    // writer's file to go: it restarts the call instead.
    msleep(5);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    return -ERESTARTNOINTR;
}

void device_shutdown(void)
{
    struct device *dev, *parent;

    spin_lock(&devices_kset->list_lock);
    // The newest device first: children go down before their parents.
    while (!list_empty(&devices_kset->list)) {
        dev = list_entry(devices_kset->list.prev, struct device, kobj.entry);
        parent = get_device(dev->parent);
        get_device(dev);
        list_del_init(&dev->kobj.entry);
        spin_unlock(&devices_kset->list_lock);

        if (parent)
            device_lock(parent);
        device_lock(dev);
        // Runtime power management has no activity to settle.
        if (dev->bus && dev->bus->shutdown) {
            if (initcall_debug)
                _dev_info(dev, "shutdown\n");
            dev->bus->shutdown(dev);
        } else if (dev->driver && dev->driver->shutdown) {
            if (initcall_debug)
                _dev_info(dev, "shutdown\n");
            dev->driver->shutdown(dev);
        }
        device_unlock(dev);
        if (parent)
            device_unlock(parent);
        put_device(dev);
        put_device(parent);
        spin_lock(&devices_kset->list_lock);
    }
    spin_unlock(&devices_kset->list_lock);
}

int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args)
{
    return dev_vprintk_emit_dict(level, dev, fmt, args);
}

int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = dev_vprintk_emit(level, dev, fmt, args);
    va_end(args);
    return r;
}

int dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
    struct va_format vaf;
    va_list args;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    int r = __dev_printk(level, dev, &vaf);
    va_end(args);
    return r;
}

#define define_dev_printk_level(func, kern_level)                     \
    int func(const struct device *dev, const char *fmt, ...)          \
    {                                                                 \
        struct va_format vaf;                                         \
        va_list args;                                                 \
        va_start(args, fmt);                                          \
        vaf.fmt = fmt;                                                \
        vaf.va = &args;                                               \
        int r = __dev_printk(kern_level, dev, &vaf);                  \
        va_end(args);                                                 \
        return r;                                                     \
    }

define_dev_printk_level(dev_emerg, KERN_EMERG)
define_dev_printk_level(dev_alert, KERN_ALERT)
define_dev_printk_level(dev_crit, KERN_CRIT)
define_dev_printk_level(dev_err, KERN_ERR)
EXPORT_SYMBOL(dev_err);
define_dev_printk_level(dev_warn, KERN_WARNING)
EXPORT_SYMBOL(dev_warn);
define_dev_printk_level(dev_notice, KERN_NOTICE)
define_dev_printk_level(_dev_info, KERN_INFO)

int __init devices_init(void)
{
    devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
    if (!devices_kset)
        return -ENOMEM;
    dev_kobj = kobject_create_and_add("dev", nullptr);
    if (!dev_kobj)
        goto dev_kobj_err;
    sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
    if (!sysfs_dev_block_kobj)
        goto block_kobj_err;
    sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
    if (!sysfs_dev_char_kobj)
        goto char_kobj_err;
    return 0;

char_kobj_err:
    kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
    kobject_put(dev_kobj);
dev_kobj_err:
    kset_unregister(devices_kset);
    return -ENOMEM;
}

} // extern "C"
