// Companions: every device added to the device model is offered to the
// bus types that can find its ACPI object; a found pair is recorded both
// ways (the device's companion, the object's physical-node list) with the
// sysfs links "firmware_node" and "physical_node[N]".
//
// bus_type_sem orders registration against the lookups made on every
// device addition; each object's physical_node_lock guards its list.
#include <tovix/acpi_bus.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/slab.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>

#include "internal.h"

namespace {

LIST_HEAD(bus_type_list);
DECLARE_RWSEM(bus_type_sem);

constexpr size_t PHYSICAL_NODE_STRING_SIZE = 32;

struct acpi_bus_type *acpi_get_bus_type(struct device *dev)
{
    struct acpi_bus_type *tmp, *ret = nullptr;
    down_read(&bus_type_sem);
    list_for_each_entry(tmp, &bus_type_list, list) {
        if (tmp->match(dev)) {
            ret = tmp;
            break;
        }
    }
    up_read(&bus_type_sem);
    return ret;
}

// _STA missing scores 1, present and enabled 2; anything else (or, when
// children are required, an object without children) is unusable (0).
int find_child_checks(struct acpi_device *adev, bool check_children)
{
    if (check_children && list_empty(&adev->children))
        return 0;
    unsigned long long sta;
    acpi_status status = acpi_evaluate_integer(adev->handle, "_STA", nullptr, &sta);
    if (status == AE_NOT_FOUND)
        return 1;
    if (ACPI_SUCCESS(status) && (sta & ACPI_STA_DEVICE_ENABLED))
        return 2;
    return 0;
}

void physical_node_name(char *buf, unsigned int node_id)
{
    if (node_id > 0)
        snprintf(buf, PHYSICAL_NODE_STRING_SIZE, "physical_node%u", node_id);
    else
        snprintf(buf, PHYSICAL_NODE_STRING_SIZE, "physical_node");
}

int acpi_platform_notify(struct device *dev)
{
    struct acpi_bus_type *type = acpi_get_bus_type(dev);
    int ret = acpi_bind_one(dev, nullptr);
    if (ret && type) {
        struct acpi_device *adev = type->find_companion(dev);
        if (!adev) {
            ret = -ENODEV;
            goto out;
        }
        ret = acpi_bind_one(dev, adev);
        if (ret)
            goto out;
    }
    {
        struct acpi_device *adev = ACPI_COMPANION(dev);
        if (!adev)
            goto out;
        if (type && type->setup)
            type->setup(dev);
        else if (adev->handler && adev->handler->bind)
            adev->handler->bind(dev);
    }
out:
    return ret;
}

int acpi_platform_notify_remove(struct device *dev)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return 0;
    struct acpi_bus_type *type = acpi_get_bus_type(dev);
    if (type && type->cleanup)
        type->cleanup(dev);
    else if (adev->handler && adev->handler->unbind)
        adev->handler->unbind(dev);
    acpi_unbind_one(dev);
    return 0;
}

} // namespace

extern "C" {

int register_acpi_bus_type(struct acpi_bus_type *type)
{
    if (acpi_disabled)
        return -ENODEV;
    if (type && type->match && type->find_companion) {
        down_write(&bus_type_sem);
        list_add_tail(&type->list, &bus_type_list);
        up_write(&bus_type_sem);
        pr_info("ACPI: bus type %s registered\n", type->name);
        return 0;
    }
    return -ENODEV;
}

int unregister_acpi_bus_type(struct acpi_bus_type *type)
{
    if (acpi_disabled)
        return 0;
    if (!type)
        return -ENODEV;
    down_write(&bus_type_sem);
    list_del_init(&type->list);
    up_write(&bus_type_sem);
    pr_info("ACPI: bus type %s unregistered\n", type->name);
    return 0;
}

struct acpi_device *acpi_find_child_device(struct acpi_device *parent, u64 address,
                                           bool check_children)
{
    if (!parent)
        return nullptr;
    struct acpi_device *adev, *ret = nullptr;
    int ret_score = 0;
    list_for_each_entry(adev, &parent->children, node) {
        unsigned long long addr;
        if (ACPI_FAILURE(acpi_evaluate_integer(adev->handle, "_ADR", nullptr, &addr)) ||
            addr != address)
            continue;
        if (!ret) {
            // The first match is the candidate until a second one shows up.
            ret = adev;
            continue;
        }
        if (!ret_score) {
            ret_score = find_child_checks(ret, check_children);
            if (ret_score == 2)
                break;
        }
        int score = find_child_checks(adev, check_children);
        if (score == 2)
            return adev;
        if (score > ret_score) {
            ret = adev;
            ret_score = score;
        }
    }
    return ret;
}

int acpi_bind_one(struct device *dev, struct acpi_device *acpi_dev)
{
    struct acpi_device *companion = ACPI_COMPANION(dev);
    if (companion) {
        if (acpi_dev) {
            dev_warn(dev, "ACPI companion already set\n");
            return -EINVAL;
        }
        acpi_dev = companion;
    }
    if (!acpi_dev)
        return -EINVAL;

    get_device(&acpi_dev->dev);
    get_device(dev);
    auto *physical_node = static_cast<struct acpi_device_physical_node *>(
        kzalloc(sizeof(struct acpi_device_physical_node), GFP_KERNEL_CTX));
    if (!physical_node) {
        put_device(dev);
        put_device(&acpi_dev->dev);
        ACPI_COMPANION_SET(dev, nullptr);
        return -ENOMEM;
    }

    mutex_lock(&acpi_dev->physical_node_lock);
    // The list is sorted by node_id; the first gap is the new number.
    struct list_head *physnode_list = &acpi_dev->physical_node_list;
    unsigned int node_id = 0;
    struct acpi_device_physical_node *pn;
    list_for_each_entry(pn, &acpi_dev->physical_node_list, node) {
        if (pn->dev == dev) {
            mutex_unlock(&acpi_dev->physical_node_lock);
            dev_warn(dev, "Already associated with ACPI node\n");
            kfree(physical_node);
            int ret = 0;
            if (ACPI_COMPANION(dev) != acpi_dev) {
                ACPI_COMPANION_SET(dev, nullptr);
                ret = -EINVAL;
            }
            put_device(dev);
            put_device(&acpi_dev->dev);
            return ret;
        }
        if (pn->node_id == node_id) {
            physnode_list = &pn->node;
            node_id++;
        }
    }
    physical_node->node_id = node_id;
    physical_node->dev = dev;
    list_add(&physical_node->node, physnode_list);
    acpi_dev->physical_node_count++;
    if (!ACPI_COMPANION(dev))
        ACPI_COMPANION_SET(dev, acpi_dev);
    mutex_unlock(&acpi_dev->physical_node_lock);

    char physical_node_name_buf[PHYSICAL_NODE_STRING_SIZE];
    physical_node_name(physical_node_name_buf, node_id);
    int retval = sysfs_create_link(&acpi_dev->dev.kobj, &dev->kobj, physical_node_name_buf);
    if (retval)
        dev_err(&acpi_dev->dev, "Failed to create link %s (%d)\n", physical_node_name_buf, retval);
    retval = sysfs_create_link(&dev->kobj, &acpi_dev->dev.kobj, "firmware_node");
    if (retval)
        dev_err(dev, "Failed to create link firmware_node (%d)\n", retval);

    if (acpi_dev->wakeup.flags.valid)
        acpi_mark_wakeup_capable(dev, true);
    return 0;
}

int acpi_unbind_one(struct device *dev)
{
    struct acpi_device *acpi_dev = ACPI_COMPANION(dev);
    if (!acpi_dev)
        return 0;
    mutex_lock(&acpi_dev->physical_node_lock);
    struct acpi_device_physical_node *entry, *found = nullptr;
    list_for_each_entry(entry, &acpi_dev->physical_node_list, node) {
        if (entry->dev == dev) {
            found = entry;
            break;
        }
    }
    if (found) {
        char physnode_name[PHYSICAL_NODE_STRING_SIZE];
        list_del(&found->node);
        acpi_dev->physical_node_count--;
        physical_node_name(physnode_name, found->node_id);
        sysfs_remove_link(&acpi_dev->dev.kobj, physnode_name);
        sysfs_remove_link(&dev->kobj, "firmware_node");
        ACPI_COMPANION_SET(dev, nullptr);
    }
    mutex_unlock(&acpi_dev->physical_node_lock);
    if (found) {
        // The references acpi_bind_one took; the object's may be its last,
        // so its lock is released first.
        kfree(found);
        put_device(dev);
        put_device(&acpi_dev->dev);
    }
    return 0;
}

int init_acpi_device_notify(void)
{
    if (platform_notify || platform_notify_remove) {
        pr_err("ACPI: Can't use platform_notify\n");
        return 0;
    }
    platform_notify = acpi_platform_notify;
    platform_notify_remove = acpi_platform_notify_remove;
    return 0;
}

} // extern "C"
