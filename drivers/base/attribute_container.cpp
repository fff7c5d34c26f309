// Attribute containers: for every device a container accepts, a companion
// class device named like the device, with the container's attributes,
// under the device's glue directory for the container's class.
//
// One mutex serialises registration and every walk of the container
// list; the callbacks run under it and must not register containers.  A
// container's companions sit on a klist whose visits hold the companion.
#include <tovix/attribute_container.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/mutex.h>
#include <tovix/slab.h>

#include <type_traits>

namespace {

// One companion: its device is what a class sees.
struct internal_container {
    struct klist_node node;
    struct attribute_container *cont;
    struct device classdev;
};

void internal_container_klist_get(struct klist_node *n)
{
    get_device(&container_of(n, struct internal_container, node)->classdev);
}

void internal_container_klist_put(struct klist_node *n)
{
    put_device(&container_of(n, struct internal_container, node)->classdev);
}

LIST_HEAD(attribute_container_list);
DEFINE_MUTEX(attribute_container_mutex);

// The last reference of a companion frees it and lets go of its device.
void attribute_container_release(struct device *classdev)
{
    struct internal_container *ic = container_of(classdev, struct internal_container, classdev);
    struct device *dev = classdev->parent;
    kfree(ic);
    put_device(dev);
}

struct internal_container *next_of(struct klist_iter *iter)
{
    struct klist_node *n = klist_next(iter);
    return n ? container_of(n, struct internal_container, node) : nullptr;
}

// Whether cont keeps a companion for dev; a container without companions is
// not asked to match.
bool makes_companion_for(struct attribute_container *cont, struct device *dev)
{
    return !attribute_container_no_classdevs(cont) && cont->match(cont, dev);
}

// Visits the companions cont made for dev.  The walk holds each one while
// fn runs, so fn may take it off the list; an fn that returns bool ends the
// walk by returning true.
template <typename Fn>
void for_each_companion_of(struct attribute_container *cont, struct device *dev, Fn fn)
{
    struct klist_iter iter;
    struct internal_container *ic;
    klist_iter_init(&cont->containers, &iter);
    while ((ic = next_of(&iter))) {
        if (dev != ic->classdev.parent)
            continue;
        if constexpr (std::is_same_v<decltype(fn(ic)), bool>) {
            if (fn(ic))
                break;
        } else {
            fn(ic);
        }
    }
    klist_iter_exit(&iter);
}

} // namespace

extern "C" {

struct attribute_container *attribute_container_classdev_to_container(struct device *classdev)
{
    return container_of(classdev, struct internal_container, classdev)->cont;
}

int attribute_container_register(struct attribute_container *cont)
{
    INIT_LIST_HEAD(&cont->node);
    klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
    mutex_lock(&attribute_container_mutex);
    list_add_tail(&cont->node, &attribute_container_list);
    mutex_unlock(&attribute_container_mutex);
    return 0;
}

int attribute_container_unregister(struct attribute_container *cont)
{
    int retval = -EBUSY;

    mutex_lock(&attribute_container_mutex);
    spin_lock(&cont->containers.k_lock);
    // A container with companions stays: they still point at it.
    if (list_empty(&cont->containers.k_list)) {
        retval = 0;
        list_del(&cont->node);
    }
    spin_unlock(&cont->containers.k_lock);
    mutex_unlock(&attribute_container_mutex);
    return retval;
}

void attribute_container_add_device(struct device *dev,
                                    int (*fn)(struct attribute_container *, struct device *, struct device *))
{
    struct attribute_container *cont;

    mutex_lock(&attribute_container_mutex);
    list_for_each_entry (cont, &attribute_container_list, node) {
        if (!makes_companion_for(cont, dev))
            continue;

        auto *ic = static_cast<struct internal_container *>(kzalloc(sizeof(struct internal_container), GFP_KERNEL_CTX));
        if (!ic) {
            dev_err(dev, "failed to allocate class container\n");
            continue;
        }
        ic->cont = cont;
        device_initialize(&ic->classdev);
        ic->classdev.parent = get_device(dev);
        ic->classdev.class_ = cont->class_;
        cont->class_->dev_release = attribute_container_release;
        dev_set_name(&ic->classdev, "%s", dev_name(dev));
        if (fn)
            fn(cont, dev, &ic->classdev);
        else
            attribute_container_add_class_device(&ic->classdev);
        klist_add_tail(&ic->node, &cont->containers);
    }
    mutex_unlock(&attribute_container_mutex);
}

void attribute_container_remove_device(struct device *dev,
                                       void (*fn)(struct attribute_container *, struct device *, struct device *))
{
    struct attribute_container *cont;

    mutex_lock(&attribute_container_mutex);
    list_for_each_entry (cont, &attribute_container_list, node) {
        if (!makes_companion_for(cont, dev))
            continue;

        for_each_companion_of(cont, dev, [&](struct internal_container *ic) {
            // Off the list first; the walk's own reference keeps the
            // companion until the walk moves on.
            klist_del(&ic->node);
            if (fn) {
                fn(cont, dev, &ic->classdev);
            } else {
                attribute_container_remove_attrs(&ic->classdev);
                device_unregister(&ic->classdev);
            }
        });
    }
    mutex_unlock(&attribute_container_mutex);
}

void attribute_container_device_trigger(struct device *dev,
                                        int (*fn)(struct attribute_container *, struct device *, struct device *))
{
    struct attribute_container *cont;

    mutex_lock(&attribute_container_mutex);
    list_for_each_entry (cont, &attribute_container_list, node) {
        if (!cont->match(cont, dev))
            continue;
        if (attribute_container_no_classdevs(cont)) {
            fn(cont, dev, nullptr);
            continue;
        }

        for_each_companion_of(cont, dev, [&](struct internal_container *ic) { fn(cont, dev, &ic->classdev); });
    }
    mutex_unlock(&attribute_container_mutex);
}

void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *))
{
    struct attribute_container *cont;

    mutex_lock(&attribute_container_mutex);
    list_for_each_entry (cont, &attribute_container_list, node)
        if (cont->match(cont, dev))
            fn(cont, dev);
    mutex_unlock(&attribute_container_mutex);
}

int attribute_container_add_attrs(struct device *classdev)
{
    struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
    struct device_attribute **attrs = cont->attrs;

    if (!attrs && !cont->grp)
        return 0;
    // One or the other: a container with both is a broken record.
    BUG_ON(attrs && cont->grp);
    if (cont->grp)
        return sysfs_create_group(&classdev->kobj, cont->grp);
    for (int i = 0; attrs[i]; i++) {
        int error = device_create_file(classdev, attrs[i]);
        if (error)
            return error;
    }
    return 0;
}

int attribute_container_add_class_device(struct device *classdev)
{
    int error = device_add(classdev);
    if (error)
        return error;
    return attribute_container_add_attrs(classdev);
}

int attribute_container_add_class_device_adapter(struct attribute_container *, struct device *,
                                                 struct device *classdev)
{
    return attribute_container_add_class_device(classdev);
}

void attribute_container_remove_attrs(struct device *classdev)
{
    struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
    struct device_attribute **attrs = cont->attrs;

    if (!attrs && !cont->grp)
        return;
    if (cont->grp) {
        sysfs_remove_group(&classdev->kobj, cont->grp);
        return;
    }
    for (int i = 0; attrs[i]; i++)
        device_remove_file(classdev, attrs[i]);
}

void attribute_container_class_device_del(struct device *classdev)
{
    attribute_container_remove_attrs(classdev);
    device_del(classdev);
}

struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev)
{
    struct device *cdev = nullptr;
    for_each_companion_of(cont, dev, [&](struct internal_container *ic) {
        cdev = &ic->classdev;
        return true;
    });
    return cdev;
}

} // extern "C"
