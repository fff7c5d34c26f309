// The platform bus: devices registered by name with resources claimed in
// the kernel's resource trees, and the drivers that bind to them by name
// or by a table of names.  ACPI gives no companion to any device, so the
// ACPI match, modalias and power attach answer "nothing"; the early
// platform registry (early consoles and timers named on the command line)
// holds nothing in this system.
#include <tovix/bitops.h>
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/idr.h>
#include <tovix/init.h>
#include <tovix/mm.h>
#include <tovix/platform_device.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "base.h"

namespace {

DEFINE_IDA(platform_devid_ida);

// The device and its name in one allocation.
struct platform_object {
    struct platform_device pdev;
    char name[];
};

void platform_device_release(struct device *dev)
{
    struct platform_object *pa = container_of(dev, struct platform_object, pdev.dev);
    kfree(pa->pdev.dev.platform_data);
    kfree(pa->pdev.mfd_cell);
    kfree(pa->pdev.resource);
    kfree(pa);
}

const struct platform_device_id *platform_match_id(const struct platform_device_id *id,
                                                   struct platform_device *pdev)
{
    while (id->name[0]) {
        if (strcmp(pdev->name, id->name) == 0) {
            pdev->id_entry = id;
            return id;
        }
        id++;
    }
    return nullptr;
}

int platform_match(struct device *dev, struct device_driver *drv)
{
    struct platform_device *pdev = to_platform_device(dev);
    struct platform_driver *pdrv = to_platform_driver(drv);

    // No device has an ACPI companion: the ACPI table never matches.
    if (pdrv->id_table)
        return platform_match_id(pdrv->id_table, pdev) != nullptr;
    return strcmp(pdev->name, drv->name) == 0;
}

int platform_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    struct platform_device *pdev = to_platform_device(dev);
    return add_uevent_var(env, "MODALIAS=%s%s", "platform:", pdev->name);
}

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct platform_device *pdev = to_platform_device(dev);
    int len = snprintf(buf, 4096, "platform:%s\n", pdev->name);
    return len > 4095 ? 4095 : len;
}

struct device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
struct attribute *platform_dev_attrs[] = {&dev_attr_modalias.attr, nullptr};
const struct attribute_group platform_dev_group = {nullptr, nullptr, platform_dev_attrs, nullptr};
const struct attribute_group *platform_dev_groups[] = {&platform_dev_group, nullptr};

int platform_legacy_suspend(struct device *dev, pm_message_t mesg)
{
    struct platform_driver *pdrv = to_platform_driver(dev->driver);
    struct platform_device *pdev = to_platform_device(dev);
    return pdrv->suspend ? pdrv->suspend(pdev, mesg) : 0;
}

int platform_legacy_resume(struct device *dev)
{
    struct platform_driver *pdrv = to_platform_driver(dev->driver);
    struct platform_device *pdev = to_platform_device(dev);
    return pdrv->resume ? pdrv->resume(pdev) : 0;
}

// One sleep transition: the driver's dev_pm_ops entry when it has
// power-management operations (an absent entry is success), else the
// legacy callbacks.
template <int (*const dev_pm_ops::*Op)(struct device *)>
int platform_pm_call(struct device *dev, bool suspending, int event)
{
    struct device_driver *drv = dev->driver;
    if (!drv)
        return 0;
    if (drv->pm)
        return drv->pm->*Op ? (drv->pm->*Op)(dev) : 0;
    return suspending ? platform_legacy_suspend(dev, pm_message_t{event}) : platform_legacy_resume(dev);
}

int platform_pm_suspend(struct device *dev) { return platform_pm_call<&dev_pm_ops::suspend>(dev, true, PM_EVENT_SUSPEND); }
int platform_pm_resume(struct device *dev) { return platform_pm_call<&dev_pm_ops::resume>(dev, false, 0); }
int platform_pm_freeze(struct device *dev) { return platform_pm_call<&dev_pm_ops::freeze>(dev, true, PM_EVENT_FREEZE); }
int platform_pm_thaw(struct device *dev) { return platform_pm_call<&dev_pm_ops::thaw>(dev, false, 0); }
int platform_pm_poweroff(struct device *dev)
{
    return platform_pm_call<&dev_pm_ops::poweroff>(dev, true, PM_EVENT_HIBERNATE);
}
int platform_pm_restore(struct device *dev) { return platform_pm_call<&dev_pm_ops::restore>(dev, false, 0); }

// Runtime power management has nothing to do: those slots stay empty.
constexpr struct dev_pm_ops make_platform_dev_pm_ops()
{
    struct dev_pm_ops ops{};
    ops.suspend = platform_pm_suspend;
    ops.resume = platform_pm_resume;
    ops.freeze = platform_pm_freeze;
    ops.thaw = platform_pm_thaw;
    ops.poweroff = platform_pm_poweroff;
    ops.restore = platform_pm_restore;
    return ops;
}

constinit const struct dev_pm_ops platform_dev_pm_ops = make_platform_dev_pm_ops();

int platform_drv_probe(struct device *_dev)
{
    struct platform_driver *drv = to_platform_driver(_dev->driver);
    struct platform_device *dev = to_platform_device(_dev);

    // No ACPI companion: attaching to ACPI power management does nothing.
    int ret = drv->probe(dev);
    if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
        dev_warn(_dev, "probe deferral not supported\n");
        ret = -ENXIO;
    }
    return ret;
}

int platform_drv_probe_fail(struct device *) { return -ENXIO; }

int platform_drv_remove(struct device *_dev)
{
    struct platform_driver *drv = to_platform_driver(_dev->driver);
    return drv->remove(to_platform_device(_dev));
}

void platform_drv_shutdown(struct device *_dev)
{
    struct platform_driver *drv = to_platform_driver(_dev->driver);
    drv->shutdown(to_platform_device(_dev));
}

void release_resources_before(struct platform_device *pdev, u32 count)
{
    while (count-- > 0) {
        struct resource *r = &pdev->resource[count];
        unsigned long type = r->flags & IORESOURCE_TYPE_BITS;
        if (type == IORESOURCE_MEM || type == IORESOURCE_IO)
            release_resource(r);
    }
}

} // namespace

extern "C" {

struct device platform_bus = {};
struct bus_type platform_bus_type = {
    "platform", nullptr, nullptr, nullptr, nullptr, platform_dev_groups, nullptr, platform_match,
    platform_uevent, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &platform_dev_pm_ops,
    nullptr, nullptr,
};

struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        struct resource *r = &dev->resource[i];
        if (type == (r->flags & IORESOURCE_TYPE_BITS) && num-- == 0)
            return r;
    }
    return nullptr;
}

int platform_get_irq(struct platform_device *dev, unsigned int num)
{
    struct resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
    return r ? static_cast<int>(r->start) : -ENXIO;
}

struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        struct resource *r = &dev->resource[i];
        if (unlikely(!r->name))
            continue;
        if (type == (r->flags & IORESOURCE_TYPE_BITS) && !strcmp(r->name, name))
            return r;
    }
    return nullptr;
}

int platform_get_irq_byname(struct platform_device *dev, const char *name)
{
    struct resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
    return r ? static_cast<int>(r->start) : -ENXIO;
}

u64 dma_get_required_mask(struct device *)
{
    u32 low_totalram = static_cast<u32>((max_pfn - 1) << PAGE_SHIFT);
    u32 high_totalram = static_cast<u32>((max_pfn - 1) >> (32 - PAGE_SHIFT));
    u64 mask;

    if (!high_totalram) {
        // The smallest 2^n - 1 that covers the highest address.
        low_totalram = 1u << (fls(static_cast<int>(low_totalram)) - 1);
        low_totalram += low_totalram - 1;
        mask = low_totalram;
    } else {
        high_totalram = 1u << (fls(static_cast<int>(high_totalram)) - 1);
        high_totalram += high_totalram - 1;
        mask = (static_cast<u64>(high_totalram) << 32) + 0xffffffff;
    }
    return mask;
}

struct platform_device *platform_device_alloc(const char *name, int id)
{
    size_t len = strlen(name) + 1;
    struct platform_object *pa =
        static_cast<struct platform_object *>(kzalloc(sizeof(*pa) + len, GFP_KERNEL_CTX));
    if (pa) {
        memcpy(pa->name, name, len);
        pa->pdev.name = pa->name;
        pa->pdev.id = id;
        device_initialize(&pa->pdev.dev);
        pa->pdev.dev.release = platform_device_release;
    }
    return pa ? &pa->pdev : nullptr;
}

int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num)
{
    struct resource *r = nullptr;
    if (res) {
        r = static_cast<struct resource *>(kmemdup(res, sizeof(struct resource) * num, GFP_KERNEL_CTX));
        if (!r)
            return -ENOMEM;
    }
    kfree(pdev->resource);
    pdev->resource = r;
    pdev->num_resources = num;
    return 0;
}

int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
    void *d = nullptr;
    if (data) {
        d = kmemdup(data, size, GFP_KERNEL_CTX);
        if (!d)
            return -ENOMEM;
    }
    kfree(pdev->dev.platform_data);
    pdev->dev.platform_data = d;
    return 0;
}

int platform_device_add(struct platform_device *pdev)
{
    u32 i;
    int ret;

    if (!pdev)
        return -EINVAL;
    if (!pdev->dev.parent)
        pdev->dev.parent = &platform_bus;
    pdev->dev.bus = &platform_bus_type;

    switch (pdev->id) {
    default:
        dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
        break;
    case PLATFORM_DEVID_NONE:
        dev_set_name(&pdev->dev, "%s", pdev->name);
        break;
    case PLATFORM_DEVID_AUTO:
        ret = ida_simple_get(&platform_devid_ida, 0, 0, GFP_KERNEL_CTX);
        if (ret < 0)
            goto err_out;
        pdev->id = ret;
        pdev->id_auto = true;
        dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
        break;
    }

    for (i = 0; i < pdev->num_resources; i++) {
        struct resource *p, *r = &pdev->resource[i];
        if (r->name == nullptr)
            r->name = dev_name(&pdev->dev);
        p = r->parent;
        if (!p) {
            if ((r->flags & IORESOURCE_TYPE_BITS) == IORESOURCE_MEM)
                p = &iomem_resource;
            else if ((r->flags & IORESOURCE_TYPE_BITS) == IORESOURCE_IO)
                p = &ioport_resource;
        }
        if (p && insert_resource(p, r)) {
            dev_err(&pdev->dev, "failed to claim resource %d\n", i);
            ret = -EBUSY;
            goto failed;
        }
    }

    pr_debug("Registering platform device '%s'. Parent at %s\n", dev_name(&pdev->dev),
             dev_name(pdev->dev.parent));
    ret = device_add(&pdev->dev);
    if (ret == 0)
        return ret;

failed:
    if (pdev->id_auto) {
        ida_simple_remove(&platform_devid_ida, pdev->id);
        pdev->id = PLATFORM_DEVID_AUTO;
    }
    release_resources_before(pdev, i);
err_out:
    return ret;
}

int platform_device_register(struct platform_device *pdev)
{
    device_initialize(&pdev->dev);
    return platform_device_add(pdev);
}

int platform_add_devices(struct platform_device **devs, int num)
{
    int ret = 0;
    for (int i = 0; i < num; i++) {
        ret = platform_device_register(devs[i]);
        if (ret) {
            while (--i >= 0)
                platform_device_unregister(devs[i]);
            break;
        }
    }
    return ret;
}

void platform_device_del(struct platform_device *pdev)
{
    if (!pdev)
        return;
    device_del(&pdev->dev);
    if (pdev->id_auto) {
        ida_simple_remove(&platform_devid_ida, pdev->id);
        pdev->id = PLATFORM_DEVID_AUTO;
    }
    release_resources_before(pdev, pdev->num_resources);
}

void platform_device_put(struct platform_device *pdev)
{
    if (pdev)
        put_device(&pdev->dev);
}

void platform_device_unregister(struct platform_device *pdev)
{
    platform_device_del(pdev);
    platform_device_put(pdev);
}
EXPORT_SYMBOL(platform_device_unregister);

struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo)
{
    int ret = -ENOMEM;
    struct platform_device *pdev = platform_device_alloc(pdevinfo->name, pdevinfo->id);
    if (!pdev)
        goto err_alloc;

    pdev->dev.parent = pdevinfo->parent;
    pdev->dev.acpi_node.companion = pdevinfo->acpi_node.companion;

    if (pdevinfo->dma_mask) {
        pdev->dev.dma_mask = static_cast<u64 *>(kmalloc(sizeof(*pdev->dev.dma_mask), GFP_KERNEL_CTX));
        if (!pdev->dev.dma_mask)
            goto err;
        *pdev->dev.dma_mask = pdevinfo->dma_mask;
        pdev->dev.coherent_dma_mask = pdevinfo->dma_mask;
    }

    ret = platform_device_add_resources(pdev, pdevinfo->res, pdevinfo->num_res);
    if (ret)
        goto err;
    ret = platform_device_add_data(pdev, pdevinfo->data, pdevinfo->size_data);
    if (ret)
        goto err;
    ret = platform_device_add(pdev);
    if (ret) {
err:
        pdev->dev.acpi_node.companion = nullptr;
        kfree(pdev->dev.dma_mask);
err_alloc:
        platform_device_put(pdev);
        return static_cast<struct platform_device *>(ERR_PTR(ret));
    }
    return pdev;
}
EXPORT_SYMBOL(platform_device_register_full);

int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
    drv->driver.owner = owner;
    drv->driver.bus = &platform_bus_type;
    if (drv->probe)
        drv->driver.probe = platform_drv_probe;
    if (drv->remove)
        drv->driver.remove = platform_drv_remove;
    if (drv->shutdown)
        drv->driver.shutdown = platform_drv_shutdown;
    return driver_register(&drv->driver);
}
EXPORT_SYMBOL_GPL(__platform_driver_register);

void platform_driver_unregister(struct platform_driver *drv) { driver_unregister(&drv->driver); }
EXPORT_SYMBOL_GPL(platform_driver_unregister);

int platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *))
{
    int retval, code;

    // Bind now or never: a device added later must not find the probe.
    drv->prevent_deferred_probe = true;
    drv->driver.suppress_bind_attrs = true;
    drv->probe = probe;
    retval = code = platform_driver_register(drv);

    // The bus's driver-list lock keeps a device from being probed with
    // the temporary callback after the check.
    spin_lock(&drv->driver.bus->p->klist_drivers.k_lock);
    drv->probe = nullptr;
    if (code == 0 && list_empty(&drv->driver.p->klist_devices.k_list))
        retval = -ENODEV;
    drv->driver.probe = platform_drv_probe_fail;
    spin_unlock(&drv->driver.bus->p->klist_drivers.k_lock);

    if (code != retval)
        platform_driver_unregister(drv);
    return retval;
}

struct platform_device *platform_create_bundle(struct platform_driver *driver,
                                               int (*probe)(struct platform_device *), struct resource *res,
                                               unsigned int n_res, const void *data, size_t size)
{
    struct platform_device *pdev;
    int error;

    pdev = platform_device_alloc(driver->driver.name, -1);
    if (!pdev) {
        error = -ENOMEM;
        goto err_out;
    }
    error = platform_device_add_resources(pdev, res, n_res);
    if (error)
        goto err_pdev_put;
    error = platform_device_add_data(pdev, data, size);
    if (error)
        goto err_pdev_put;
    error = platform_device_add(pdev);
    if (error)
        goto err_pdev_put;
    error = platform_driver_probe(driver, probe);
    if (error)
        goto err_pdev_del;
    return pdev;

err_pdev_del:
    platform_device_del(pdev);
err_pdev_put:
    platform_device_put(pdev);
err_out:
    return static_cast<struct platform_device *>(ERR_PTR(error));
}

int __init platform_bus_init(void)
{
    // The early platform list holds nothing to forget.
    platform_bus.init_name = "platform";
    int error = device_register(&platform_bus);
    if (error)
        return error;
    error = bus_register(&platform_bus_type);
    if (error)
        device_unregister(&platform_bus);
    return error;
}

} // extern "C"
