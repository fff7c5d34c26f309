// Power resources: shared objects with _ON, _OFF and _STA that devices
// hold on by reference count while a device state (or wake-up) needs
// them.  Each resource is itself an ACPI device object of type power.
//
// Locks: power_resource_list_lock for the list of resources; each
// resource's resource_lock around its count and its methods.
#include <tovix/acpi_bus.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/page.h>

#include "internal.h"

namespace {

struct acpi_power_resource {
    struct acpi_device device;
    struct list_head list_node;
    char *name;
    u32 system_level;
    u32 order;
    unsigned int ref_count;
    bool wakeup_enabled;
    struct mutex resource_lock;
};

struct acpi_power_resource_entry {
    struct list_head node;
    struct acpi_power_resource *resource;
};

LIST_HEAD(acpi_power_resource_list);
DEFINE_MUTEX(power_resource_list_lock);

inline struct acpi_power_resource *to_power_resource(struct acpi_device *adev)
{
    return container_of(adev, struct acpi_power_resource, device);
}

struct acpi_power_resource *acpi_power_get_context(acpi_handle handle)
{
    struct acpi_device *adev;
    if (acpi_bus_get_device(handle, &adev) || adev->device_type != ACPI_BUS_TYPE_POWER)
        return nullptr;
    return to_power_resource(adev);
}

int acpi_power_resources_list_add(acpi_handle handle, struct list_head *list)
{
    struct acpi_power_resource *resource = acpi_power_get_context(handle);
    if (!resource || !list)
        return -EINVAL;
    auto *entry = static_cast<struct acpi_power_resource_entry *>(
        kzalloc(sizeof(struct acpi_power_resource_entry), GFP_KERNEL_CTX));
    if (!entry)
        return -ENOMEM;
    entry->resource = resource;
    // Ascending order; equal orders keep the package's order.
    struct acpi_power_resource_entry *e;
    list_for_each_entry(e, list, node) {
        if (e->resource->order > resource->order) {
            list_add_tail(&entry->node, &e->node);
            return 0;
        }
    }
    list_add_tail(&entry->node, list);
    return 0;
}

int acpi_power_get_state(acpi_handle handle, int *state)
{
    unsigned long long sta;
    if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_STA", nullptr, &sta)))
        return -ENODEV;
    *state = (sta & 1) ? 1 : 0; // 1: on
    return 0;
}

int acpi_power_get_list_state(struct list_head *list, int *state)
{
    int cur_state = 1;
    struct acpi_power_resource_entry *entry;
    list_for_each_entry(entry, list, node) {
        struct acpi_power_resource *resource = entry->resource;
        mutex_lock(&resource->resource_lock);
        int result = acpi_power_get_state(resource->device.handle, &cur_state);
        mutex_unlock(&resource->resource_lock);
        if (result)
            return result;
        if (!cur_state)
            break;
    }
    *state = cur_state;
    return 0;
}

int __acpi_power_on(struct acpi_power_resource *resource)
{
    if (ACPI_FAILURE(acpi_evaluate_object(resource->device.handle, "_ON", nullptr, nullptr)))
        return -ENODEV;
    return 0;
}

int acpi_power_on_unlocked(struct acpi_power_resource *resource)
{
    int result = 0;
    if (resource->ref_count++ == 0) {
        result = __acpi_power_on(resource);
        if (result)
            resource->ref_count--;
    }
    return result;
}

int acpi_power_on(struct acpi_power_resource *resource)
{
    mutex_lock(&resource->resource_lock);
    int result = acpi_power_on_unlocked(resource);
    mutex_unlock(&resource->resource_lock);
    return result;
}

int acpi_power_off_unlocked(struct acpi_power_resource *resource)
{
    if (!resource->ref_count)
        return 0;
    if (--resource->ref_count)
        return 0;
    if (ACPI_FAILURE(acpi_evaluate_object(resource->device.handle, "_OFF", nullptr, nullptr))) {
        resource->ref_count++;
        return -ENODEV;
    }
    return 0;
}

int acpi_power_off(struct acpi_power_resource *resource)
{
    mutex_lock(&resource->resource_lock);
    int result = acpi_power_off_unlocked(resource);
    mutex_unlock(&resource->resource_lock);
    return result;
}

int acpi_power_off_list(struct list_head *list)
{
    struct acpi_power_resource_entry *entry;
    int result = 0;
    list_for_each_entry_reverse(entry, list, node) {
        result = acpi_power_off(entry->resource);
        if (result)
            goto err;
    }
    return 0;
err:
    // Turn back on those this pass already turned off.
    list_for_each_entry_continue(entry, list, node)
        acpi_power_on(entry->resource);
    return result;
}

int acpi_power_on_list(struct list_head *list)
{
    struct acpi_power_resource_entry *entry;
    int result = 0;
    list_for_each_entry(entry, list, node) {
        result = acpi_power_on(entry->resource);
        if (result)
            goto err;
    }
    return 0;
err:
    list_for_each_entry_continue_reverse(entry, list, node)
        acpi_power_off(entry->resource);
    return result;
}

void acpi_release_power_resource(struct device *dev)
{
    struct acpi_device *adev = to_acpi_device(dev);
    struct acpi_power_resource *resource = to_power_resource(adev);
    mutex_lock(&power_resource_list_lock);
    list_del(&resource->list_node);
    mutex_unlock(&power_resource_list_lock);
    acpi_free_pnp_ids(&adev->pnp);
    kfree(resource);
}

ssize_t resource_in_use_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct acpi_power_resource *resource = to_power_resource(to_acpi_device(dev));
    return snprintf(buf, PAGE_SIZE, "%u\n", !!resource->ref_count);
}
struct device_attribute dev_attr_resource_in_use = {{"resource_in_use", 0444},
                                                    resource_in_use_show, nullptr};

void acpi_power_sysfs_remove(struct acpi_device *adev)
{
    device_remove_file(&adev->dev, &dev_attr_resource_in_use);
}

// The sysfs group of one resource list: a link per resource, named like
// the resource's device.
void acpi_power_expose_list(struct acpi_device *adev, struct list_head *resources,
                            const char *group_name)
{
    if (list_empty(resources))
        return;
    static struct attribute *attrs[] = {nullptr};
    struct attribute_group group = {};
    group.name = group_name;
    group.attrs = attrs;
    if (sysfs_create_group(&adev->dev.kobj, &group))
        return;
    struct acpi_power_resource_entry *entry;
    list_for_each_entry(entry, resources, node) {
        struct acpi_device *res_dev = &entry->resource->device;
        if (sysfs_add_link_to_group(&adev->dev.kobj, group_name, &res_dev->dev.kobj,
                                    dev_name(&res_dev->dev))) {
            sysfs_remove_group(&adev->dev.kobj, &group);
            return;
        }
    }
}

void acpi_power_hide_list(struct acpi_device *adev, struct list_head *resources,
                          const char *group_name)
{
    if (list_empty(resources))
        return;
    struct acpi_power_resource_entry *entry;
    list_for_each_entry(entry, resources, node)
        sysfs_remove_link_from_group(&adev->dev.kobj, group_name,
                                     dev_name(&entry->resource->device.dev));
    static struct attribute *attrs[] = {nullptr};
    struct attribute_group group = {};
    group.name = group_name;
    group.attrs = attrs;
    sysfs_remove_group(&adev->dev.kobj, &group);
}

const char *const power_group_names[] = {"power_resources_D0", "power_resources_D1",
                                         "power_resources_D2", "power_resources_D3hot"};

} // namespace

extern "C" {

void acpi_power_resources_list_free(struct list_head *list)
{
    struct acpi_power_resource_entry *entry, *e;
    list_for_each_entry_safe(entry, e, list, node) {
        list_del(&entry->node);
        kfree(entry);
    }
}

int acpi_extract_power_resources(union acpi_object *package, unsigned int start,
                                 struct list_head *list)
{
    int err = 0;
    for (unsigned int i = start; i < package->package.count; i++) {
        union acpi_object *element = &package->package.elements[i];
        if (element->type != ACPI_TYPE_LOCAL_REFERENCE) {
            err = -ENODATA;
            break;
        }
        acpi_handle rhandle = element->reference.handle;
        if (!rhandle) {
            err = -ENODEV;
            break;
        }
        err = acpi_add_power_resource(rhandle);
        if (err)
            break;
        err = acpi_power_resources_list_add(rhandle, list);
        if (err)
            break;
    }
    if (err)
        acpi_power_resources_list_free(list);
    return err;
}

int acpi_power_on_resources(struct acpi_device *adev, int state)
{
    if (!adev || state > (int)ACPI_STATE_D3_HOT)
        return -EINVAL;
    return acpi_power_on_list(&adev->power.states[state].resources);
}

int acpi_power_get_inferred_state(struct acpi_device *adev, int *state)
{
    if (!adev || !state)
        return -EINVAL;
    // The first state whose resources are all on.
    for (int i = (int)ACPI_STATE_D0; i <= (int)ACPI_STATE_D3_HOT; i++) {
        struct list_head *list = &adev->power.states[i].resources;
        if (list_empty(list))
            continue;
        int list_state;
        int result = acpi_power_get_list_state(list, &list_state);
        if (result)
            return result;
        if (list_state == 1) {
            *state = i;
            return 0;
        }
    }
    *state = ACPI_STATE_D3_COLD;
    return 0;
}

int acpi_power_transition(struct acpi_device *adev, int state)
{
    if (!adev || state < (int)ACPI_STATE_D0 || state > (int)ACPI_STATE_D3_COLD)
        return -EINVAL;
    if (adev->power.state == state || !adev->flags.power_manageable)
        return 0;
    if (adev->power.state < (int)ACPI_STATE_D0 || adev->power.state > (int)ACPI_STATE_D3_COLD)
        return -ENODEV;
    int result = 0;
    // Turn on the new state's resources first, then drop the old ones.
    if (state < (int)ACPI_STATE_D3_COLD)
        result = acpi_power_on_list(&adev->power.states[state].resources);
    if (!result && adev->power.state < (int)ACPI_STATE_D3_COLD)
        acpi_power_off_list(&adev->power.states[adev->power.state].resources);
    adev->power.state = result ? (int)ACPI_STATE_UNKNOWN : state;
    return result;
}

int acpi_power_wakeup_list_init(struct list_head *list, int *system_level_p)
{
    int system_level = 5;
    struct acpi_power_resource_entry *entry;
    list_for_each_entry(entry, list, node) {
        struct acpi_power_resource *resource = entry->resource;
        mutex_lock(&resource->resource_lock);
        int state;
        int result = acpi_power_get_state(resource->device.handle, &state);
        if (result) {
            mutex_unlock(&resource->resource_lock);
            return result;
        }
        if (state && !resource->wakeup_enabled) {
            resource->ref_count++;
            resource->wakeup_enabled = true;
        }
        if (system_level > (int)resource->system_level)
            system_level = (int)resource->system_level;
        mutex_unlock(&resource->resource_lock);
    }
    *system_level_p = system_level;
    return 0;
}

int acpi_power_wakeup_list_on(struct list_head *list)
{
    struct acpi_power_resource_entry *entry;
    list_for_each_entry(entry, list, node) {
        struct acpi_power_resource *resource = entry->resource;
        mutex_lock(&resource->resource_lock);
        int err = 0;
        if (!resource->wakeup_enabled) {
            err = acpi_power_on_unlocked(resource);
            if (!err)
                resource->wakeup_enabled = true;
        }
        mutex_unlock(&resource->resource_lock);
        if (err)
            return err;
    }
    return 0;
}

int acpi_power_wakeup_list_off(struct list_head *list)
{
    struct acpi_power_resource_entry *entry;
    list_for_each_entry(entry, list, node) {
        struct acpi_power_resource *resource = entry->resource;
        mutex_lock(&resource->resource_lock);
        int err = 0;
        if (resource->wakeup_enabled) {
            err = acpi_power_off_unlocked(resource);
            if (!err)
                resource->wakeup_enabled = false;
        }
        mutex_unlock(&resource->resource_lock);
        if (err)
            return err;
    }
    return 0;
}

void acpi_power_add_remove_device(struct acpi_device *adev, bool add)
{
    if (adev->wakeup.flags.valid) {
        if (add)
            acpi_power_expose_list(adev, &adev->wakeup.resources, "power_resources_wakeup");
        else
            acpi_power_hide_list(adev, &adev->wakeup.resources, "power_resources_wakeup");
    }
    if (!adev->power.flags.power_resources)
        return;
    for (int state = (int)ACPI_STATE_D0; state <= (int)ACPI_STATE_D3_HOT; state++) {
        if (add)
            acpi_power_expose_list(adev, &adev->power.states[state].resources,
                                   power_group_names[state]);
        else
            acpi_power_hide_list(adev, &adev->power.states[state].resources,
                                 power_group_names[state]);
    }
}

int acpi_add_power_resource(acpi_handle handle)
{
    struct acpi_device *existing = nullptr;
    acpi_bus_get_device(handle, &existing);
    if (existing)
        return 0;

    auto *resource = static_cast<struct acpi_power_resource *>(
        kzalloc(sizeof(struct acpi_power_resource), GFP_KERNEL_CTX));
    if (!resource)
        return -ENOMEM;
    struct acpi_device *device = &resource->device;
    acpi_init_device_object(device, handle, ACPI_BUS_TYPE_POWER, ACPI_STA_DEFAULT);
    mutex_init(&resource->resource_lock);
    INIT_LIST_HEAD(&resource->list_node);
    resource->name = device->pnp.bus_id;
    strcpy(acpi_device_name(device), "Power Resource");
    strcpy(acpi_device_class(device), "power_resource");
    device->power.state = ACPI_STATE_UNKNOWN;

    union acpi_object acpi_object;
    struct acpi_buffer buffer = {sizeof(acpi_object), &acpi_object};
    int state;
    int result = -ENODEV;
    if (ACPI_FAILURE(acpi_evaluate_object(handle, nullptr, nullptr, &buffer)) ||
        acpi_object.type != ACPI_TYPE_POWER)
        goto err;
    resource->system_level = acpi_object.power_resource.system_level;
    resource->order = acpi_object.power_resource.resource_order;

    if (acpi_power_get_state(handle, &state))
        goto err;
    pr_info("ACPI: %s [%s] (%s)\n", acpi_device_name(device), acpi_device_bid(device),
            state ? "on" : "off");

    device->flags.match_driver = true;
    result = acpi_device_add(device, acpi_release_power_resource);
    if (result)
        goto err;
    device_create_file(&device->dev, &dev_attr_resource_in_use);
    device->remove = acpi_power_sysfs_remove;

    mutex_lock(&power_resource_list_lock);
    list_add(&resource->list_node, &acpi_power_resource_list);
    mutex_unlock(&power_resource_list_lock);
    acpi_device_add_finalize(device);
    return 0;
err:
    acpi_free_pnp_ids(&device->pnp);
    kfree(resource);
    return result;
}

void acpi_resume_power_resources(void)
{
    mutex_lock(&power_resource_list_lock);
    struct acpi_power_resource *resource;
    list_for_each_entry(resource, &acpi_power_resource_list, list_node) {
        mutex_lock(&resource->resource_lock);
        int state;
        if (!acpi_power_get_state(resource->device.handle, &state)) {
            if (state == 0 && resource->ref_count) {
                dev_info(&resource->device.dev, "Turning ON\n");
                __acpi_power_on(resource);
            } else if (state == 1 && !resource->ref_count) {
                dev_info(&resource->device.dev, "Turning OFF\n");
                acpi_evaluate_object(resource->device.handle, "_OFF", nullptr, nullptr);
            }
        }
        mutex_unlock(&resource->resource_lock);
    }
    mutex_unlock(&power_resource_list_lock);
}

} // extern "C"
