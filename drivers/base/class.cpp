// Device classes: the class object, its member list, its interfaces and
// the bare compatibility directories.  Where class devices sit in the tree
// and their per-device links are core.cpp's.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "base.h"

struct class_compat {
    struct kobject *kobj;
};

namespace {

struct kset *class_kset;

ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct class_attribute *class_attr = container_of(attr, struct class_attribute, attr);
    struct subsys_private *cp = to_subsys_private(kobj);
    return class_attr->show ? class_attr->show(cp->class_, class_attr, buf) : -EIO;
}

ssize_t class_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    struct class_attribute *class_attr = container_of(attr, struct class_attribute, attr);
    struct subsys_private *cp = to_subsys_private(kobj);
    return class_attr->store ? class_attr->store(cp->class_, class_attr, buf, count) : -EIO;
}

void class_release(struct kobject *kobj)
{
    struct subsys_private *cp = to_subsys_private(kobj);
    struct class_ *cls = cp->class_;

    pr_debug("class '%s': release.\n", cls->name);
    // A class made by class_create frees itself in its release.
    cls->p = nullptr;
    if (cls->class_release)
        cls->class_release(cls);
    else
        pr_debug("class '%s' does not have a release() function, be careful\n", cls->name);
    kfree(cp);
}

const struct kobj_ns_type_operations *class_child_ns_type(struct kobject *kobj)
{
    return to_subsys_private(kobj)->class_->ns_type;
}

const struct sysfs_ops class_sysfs_ops = {class_attr_show, class_attr_store};

struct kobj_type class_ktype = {class_release, &class_sysfs_ops, nullptr, class_child_ns_type, nullptr};

struct class_ *class_get(struct class_ *cls)
{
    if (cls)
        kset_get(&cls->p->subsys);
    return cls;
}

void class_put(struct class_ *cls)
{
    if (cls)
        kset_put(&cls->p->subsys);
}

int add_class_attrs(struct class_ *cls)
{
    int error = 0;
    if (cls->class_attrs) {
        for (int i = 0; cls->class_attrs[i].attr.name; i++) {
            error = class_create_file(cls, &cls->class_attrs[i]);
            if (error) {
                while (--i >= 0)
                    class_remove_file(cls, &cls->class_attrs[i]);
                break;
            }
        }
    }
    return error;
}

void remove_class_attrs(struct class_ *cls)
{
    if (cls->class_attrs)
        for (int i = 0; cls->class_attrs[i].attr.name; i++)
            class_remove_file(cls, &cls->class_attrs[i]);
}

void klist_class_dev_get(struct klist_node *n) { get_device(container_of(n, struct device, knode_class)); }
void klist_class_dev_put(struct klist_node *n) { put_device(container_of(n, struct device, knode_class)); }

void class_create_release(struct class_ *cls)
{
    pr_debug("%s called for %s\n", __func__, cls->name);
    kfree(cls);
}

} // namespace

extern "C" {

int class_create_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
    return cls ? sysfs_create_file_ns(&cls->p->subsys.kobj, &attr->attr, ns) : -EINVAL;
}

void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
    if (cls)
        sysfs_remove_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

int __class_register(struct class_ *cls, void *)
{
    struct subsys_private *cp;
    int error;

    pr_debug("device class '%s': registering\n", cls->name);

    cp = static_cast<struct subsys_private *>(kzalloc(sizeof(*cp), GFP_KERNEL_CTX));
    if (!cp)
        return -ENOMEM;
    klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
    INIT_LIST_HEAD(&cp->interfaces);
    kset_init(&cp->glue_dirs);
    mutex_init(&cp->mutex);
    error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
    if (error) {
        kfree(cp);
        return error;
    }

    if (!cls->dev_kobj)
        cls->dev_kobj = sysfs_dev_char_kobj;

    cp->subsys.kobj.kset = class_kset;
    cp->subsys.kobj.ktype = &class_ktype;
    cp->class_ = cls;
    cls->p = cp;

    error = kset_register(&cp->subsys);
    if (error) {
        kfree(cp->subsys.kobj.name);
        kfree(cp);
        cls->p = nullptr;
        return error;
    }
    error = add_class_attrs(class_get(cls));
    class_put(cls);
    if (error)
        // The directory's release frees the private record.
        kset_unregister(&cp->subsys);
    return error;
}

void class_unregister(struct class_ *cls)
{
    pr_debug("device class '%s': unregistering\n", cls->name);
    remove_class_attrs(cls);
    kset_unregister(&cls->p->subsys);
}

struct class_ *__class_create(struct module *owner, const char *name, void *key)
{
    struct class_ *cls = static_cast<struct class_ *>(kzalloc(sizeof(*cls), GFP_KERNEL_CTX));
    int retval;

    if (!cls) {
        retval = -ENOMEM;
        goto error;
    }
    cls->name = name;
    cls->owner = owner;
    cls->class_release = class_create_release;

    retval = __class_register(cls, key);
    if (retval)
        goto error;
    return cls;

error:
    kfree(cls);
    return static_cast<struct class_ *>(ERR_PTR(retval));
}
EXPORT_SYMBOL(__class_create);

void class_destroy(struct class_ *cls)
{
    if (cls == nullptr || IS_ERR(cls))
        return;
    class_unregister(cls);
}
EXPORT_SYMBOL(class_destroy);

ssize_t show_class_attr_string(struct class_ *, struct class_attribute *attr, char *buf)
{
    struct class_attribute_string *cs = container_of(attr, struct class_attribute_string, attr);
    return snprintf(buf, 4096, "%s\n", cs->str);
}

void class_dev_iter_init(struct class_dev_iter *iter, struct class_ *cls, struct device *start,
                         const struct device_type *type)
{
    struct klist_node *start_knode = start ? &start->knode_class : nullptr;
    klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start_knode);
    iter->type = type;
}

struct device *class_dev_iter_next(struct class_dev_iter *iter)
{
    for (;;) {
        struct klist_node *knode = klist_next(&iter->ki);
        if (!knode)
            return nullptr;
        struct device *dev = container_of(knode, struct device, knode_class);
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
}

void class_dev_iter_exit(struct class_dev_iter *iter) { klist_iter_exit(&iter->ki); }

int class_for_each_device(struct class_ *cls, struct device *start, void *data,
                          int (*fn)(struct device *, void *))
{
    struct class_dev_iter iter;
    struct device *dev;
    int error = 0;

    if (!cls)
        return -EINVAL;
    if (!cls->p) {
        WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
        return -EINVAL;
    }
    class_dev_iter_init(&iter, cls, start, nullptr);
    while ((dev = class_dev_iter_next(&iter))) {
        error = fn(dev, data);
        if (error)
            break;
    }
    class_dev_iter_exit(&iter);
    return error;
}

struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
                                 int (*match)(struct device *, const void *))
{
    struct class_dev_iter iter;
    struct device *dev;

    if (!cls)
        return nullptr;
    if (!cls->p) {
        WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
        return nullptr;
    }
    class_dev_iter_init(&iter, cls, start, nullptr);
    while ((dev = class_dev_iter_next(&iter))) {
        if (match(dev, data)) {
            get_device(dev);
            break;
        }
    }
    class_dev_iter_exit(&iter);
    return dev;
}

int class_interface_register(struct class_interface *class_intf)
{
    struct class_ *parent;
    struct class_dev_iter iter;
    struct device *dev;

    if (!class_intf || !class_intf->class_)
        return -ENODEV;
    parent = class_get(class_intf->class_);
    if (!parent)
        return -EINVAL;

    mutex_lock(&parent->p->mutex);
    list_add_tail(&class_intf->node, &parent->p->interfaces);
    if (class_intf->add_dev) {
        class_dev_iter_init(&iter, parent, nullptr, nullptr);
        while ((dev = class_dev_iter_next(&iter)))
            class_intf->add_dev(dev, class_intf);
        class_dev_iter_exit(&iter);
    }
    mutex_unlock(&parent->p->mutex);
    return 0;
}

void class_interface_unregister(struct class_interface *class_intf)
{
    struct class_ *parent = class_intf->class_;
    struct class_dev_iter iter;
    struct device *dev;

    if (!parent)
        return;
    mutex_lock(&parent->p->mutex);
    list_del_init(&class_intf->node);
    if (class_intf->remove_dev) {
        class_dev_iter_init(&iter, parent, nullptr, nullptr);
        while ((dev = class_dev_iter_next(&iter)))
            class_intf->remove_dev(dev, class_intf);
        class_dev_iter_exit(&iter);
    }
    mutex_unlock(&parent->p->mutex);
    class_put(parent);
}

struct class_compat *class_compat_register(const char *name)
{
    struct class_compat *cls = static_cast<struct class_compat *>(kmalloc(sizeof(*cls), GFP_KERNEL_CTX));
    if (!cls)
        return nullptr;
    cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
    if (!cls->kobj) {
        kfree(cls);
        return nullptr;
    }
    return cls;
}

void class_compat_unregister(struct class_compat *cls)
{
    kobject_put(cls->kobj);
    kfree(cls);
}

int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link)
{
    int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
    if (error)
        return error;
    if (device_link) {
        error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
        if (error)
            sysfs_remove_link(cls->kobj, dev_name(dev));
    }
    return error;
}

void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link)
{
    if (device_link)
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(cls->kobj, dev_name(dev));
}

int __init classes_init(void)
{
    class_kset = kset_create_and_add("class", nullptr, nullptr);
    return class_kset ? 0 : -ENOMEM;
}

} // extern "C"
