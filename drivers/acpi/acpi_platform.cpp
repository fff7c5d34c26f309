// Default enumeration of ACPI devices no scan handler claimed: a platform
// device named like the ACPI object, with its current resources; and the
// small scan handlers of the glue: the CMOS clock's address space and
// containers.
#include <tovix/acpi_bus.h>
#include <tovix/container.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ioport.h>
#include <tovix/list.h>
#include <tovix/platform_device.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/x86/mc146818rtc.h>

#include "internal.h"

namespace {

// The legacy PIC, DMA controller and timer are the architecture's.
const struct acpi_device_id forbidden_id_list[] = {
    {"PNP0000", 0}, {"PNP0100", 0}, {"PNP0200", 0}, {"", 0},
};

} // namespace

extern "C" struct platform_device *acpi_create_platform_device(struct acpi_device *adev)
{
    // Something else already stands for this object.
    if (adev->physical_node_count)
        return nullptr;
    if (!acpi_match_device_ids(adev, forbidden_id_list))
        return static_cast<struct platform_device *>(ERR_PTR(-EINVAL));

    LIST_HEAD(resource_list);
    struct resource *resources = nullptr;
    int count = acpi_dev_get_resources(adev, &resource_list, nullptr, nullptr);
    if (count < 0)
        return nullptr;
    if (count > 0) {
        resources = static_cast<struct resource *>(
            kmalloc(sizeof(struct resource) * (size_t)count, GFP_KERNEL_CTX));
        if (!resources) {
            dev_err(&adev->dev, "No memory for resources\n");
            acpi_dev_free_resource_list(&resource_list);
            return static_cast<struct platform_device *>(ERR_PTR(-ENOMEM));
        }
        count = 0;
        struct resource_list_entry *rentry;
        list_for_each_entry(rentry, &resource_list, node)
            resources[count++] = rentry->res;
        acpi_dev_free_resource_list(&resource_list);
    }

    struct platform_device_info pdevinfo = {};
    // The parent is the first physical device bound to the ACPI parent.
    pdevinfo.parent = nullptr;
    if (adev->parent) {
        mutex_lock(&adev->parent->physical_node_lock);
        if (!list_empty(&adev->parent->physical_node_list)) {
            struct acpi_device_physical_node *entry = list_first_entry(
                &adev->parent->physical_node_list, struct acpi_device_physical_node, node);
            pdevinfo.parent = entry->dev;
        }
        mutex_unlock(&adev->parent->physical_node_lock);
    }
    pdevinfo.name = dev_name(&adev->dev);
    pdevinfo.id = PLATFORM_DEVID_NONE;
    pdevinfo.res = resources;
    pdevinfo.num_res = (unsigned int)count;
    pdevinfo.acpi_node.companion = adev;
    struct platform_device *pdev = platform_device_register_full(&pdevinfo);
    if (IS_ERR(pdev))
        dev_err(&adev->dev, "platform device creation failed: %ld\n", PTR_ERR(pdev));
    else
        dev_dbg(&adev->dev, "created platform device %s\n", dev_name(&pdev->dev));
    kfree(resources);
    return pdev;
}

// ---- CMOS clock -------------------------------------------------------------

namespace {

acpi_status acpi_cmos_rtc_space_handler(u32 function, acpi_physical_address address, u32 bits,
                                        u64 *value64, void *, void *)
{
    if (address > 0xFF || !value64)
        return AE_BAD_PARAMETER;
    if (function != ACPI_WRITE && function != ACPI_READ)
        return AE_BAD_PARAMETER;
    u8 *value = reinterpret_cast<u8 *>(value64);
    unsigned long flags;
    flags = _raw_spin_lock_irqsave(&rtc_lock.rlock);
    // Consecutive bytes; the 8-bit CMOS address wraps.
    for (u32 i = 0; i < (bits + 7) / 8; i++, address++, value++) {
        if (function == ACPI_READ)
            *value = rtc_cmos_read((unsigned char)address);
        else
            rtc_cmos_write(*value, (unsigned char)address);
    }
    spin_unlock_irqrestore(&rtc_lock, flags);
    return AE_OK;
}

int acpi_install_cmos_rtc_space_handler(struct acpi_device *adev, const struct acpi_device_id *)
{
    acpi_status status = acpi_install_address_space_handler(
        adev->handle, ACPI_ADR_SPACE_CMOS, acpi_cmos_rtc_space_handler, nullptr, nullptr);
    if (ACPI_FAILURE(status)) {
        pr_err("ACPI: Error installing CMOS-RTC region handler\n");
        return -ENODEV;
    }
    return 1;
}

void acpi_remove_cmos_rtc_space_handler(struct acpi_device *adev)
{
    if (ACPI_FAILURE(acpi_remove_address_space_handler(adev->handle, ACPI_ADR_SPACE_CMOS,
                                                       acpi_cmos_rtc_space_handler)))
        pr_err("ACPI: Error removing CMOS-RTC region handler\n");
}

const struct acpi_device_id acpi_cmos_rtc_ids[] = {
    {"PNP0B00", 0}, {"PNP0B01", 0}, {"PNP0B02", 0}, {"", 0},
};

struct acpi_scan_handler cmos_rtc_handler = {
    .ids = acpi_cmos_rtc_ids,
    .list_node = LIST_HEAD_INIT(cmos_rtc_handler.list_node),
    .match = nullptr,
    .attach = acpi_install_cmos_rtc_space_handler,
    .detach = acpi_remove_cmos_rtc_space_handler,
    .bind = nullptr,
    .unbind = nullptr,
    .hotplug = {},
};

// ---- containers ---------------------------------------------------------------

const struct acpi_device_id container_device_ids[] = {
    {"ACPI0004", 0}, {"PNP0A05", 0}, {"PNP0A06", 0}, {"", 0},
};

int acpi_container_offline(struct container_dev *cdev)
{
    struct acpi_device *adev = ACPI_COMPANION(&cdev->dev);
    struct acpi_device *child;
    // Every child object must already be offline.
    list_for_each_entry(child, &adev->children, node) {
        if (!acpi_scan_is_offline(child, false))
            return -EBUSY;
    }
    return 0;
}

void acpi_container_release(struct device *dev)
{
    kfree(to_container_dev(dev));
}

int container_device_attach(struct acpi_device *adev, const struct acpi_device_id *)
{
    if (adev->flags.is_dock_station)
        return 0;
    auto *cdev = static_cast<struct container_dev *>(kzalloc(sizeof(struct container_dev), GFP_KERNEL_CTX));
    if (!cdev)
        return -ENOMEM;
    cdev->offline = acpi_container_offline;
    struct device *dev = &cdev->dev;
    dev->bus = &container_subsys;
    dev_set_name(dev, "%s", dev_name(&adev->dev));
    ACPI_COMPANION_SET(dev, adev);
    dev->release = acpi_container_release;
    int ret = device_register(dev);
    if (ret) {
        put_device(dev);
        return ret;
    }
    adev->driver_data = dev;
    return 1;
}

void container_device_detach(struct acpi_device *adev)
{
    auto *dev = static_cast<struct device *>(acpi_driver_data(adev));
    adev->driver_data = nullptr;
    if (dev)
        device_unregister(dev);
}

void container_device_online(struct acpi_device *adev)
{
    auto *dev = static_cast<struct device *>(acpi_driver_data(adev));
    kobject_uevent(&dev->kobj, KOBJ_ONLINE);
}

struct acpi_scan_handler container_handler = {
    .ids = container_device_ids,
    .list_node = LIST_HEAD_INIT(container_handler.list_node),
    .match = nullptr,
    .attach = container_device_attach,
    .detach = container_device_detach,
    .bind = nullptr,
    .unbind = nullptr,
    .hotplug = {},
};

} // namespace

extern "C" {

void __init acpi_cmos_rtc_init(void)
{
    acpi_scan_add_handler(&cmos_rtc_handler);
}

void __init acpi_container_init(void)
{
    container_handler.hotplug.enabled = true;
    container_handler.hotplug.demand_offline = true;
    container_handler.hotplug.notify_online = container_device_online;
    acpi_scan_add_handler_with_hotplug(&container_handler, "container");
}

} // extern "C"
