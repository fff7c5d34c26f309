// The "pci" bus type: which driver may drive which function (static ID
// tables, IDs added at run time through new_id and remove_id, and the
// driver_override name), probe, remove and shutdown, the uevent variables,
// and the power phases mapped onto a driver's callbacks with the PCI work
// (save, restore, low-power states, re-enabling) around them.
//
// Probe, remove and shutdown run under the device lock the device model
// holds.  The dynamic IDs of a driver are guarded by its own spinlock,
// never held across a call out of this file.
#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>



namespace {

constexpr struct pci_device_id pci_device_id_any = {
    .vendor = PCI_ANY_ID,
    .device = PCI_ANY_ID,
    .subvendor = PCI_ANY_ID,
    .subdevice = PCI_ANY_ID,
    .class_ = 0,
    .class_mask = 0,
    .driver_data = 0,
};

inline bool id_matches(const struct pci_device_id *id, const struct pci_dev *dev)
{
    return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
           (id->device == PCI_ANY_ID || id->device == dev->device) &&
           (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
           (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
           !((id->class_ ^ dev->class_) & id->class_mask);
}

// The end of a static table: vendor, subvendor and class mask all zero.
inline bool id_is_end(const struct pci_device_id *id) { return !id->vendor && !id->subvendor && !id->class_mask; }

} // namespace

extern "C" {

struct pci_driver pci_compat_driver = {
    .node = {},
    .name = "compat",
    .id_table = nullptr,
    .probe = nullptr,
    .remove = nullptr,
    .suspend = nullptr,
    .suspend_late = nullptr,
    .resume_early = nullptr,
    .resume = nullptr,
    .shutdown = nullptr,
    .sriov_configure = nullptr,
    .err_handler = nullptr,
    .driver = {},
    .dynids = {},
};

const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev)
{
    if (!ids)
        return nullptr;
    for (; !id_is_end(ids); ids++)
        if (id_matches(ids, dev))
            return ids;
    return nullptr;
}

int pci_add_dynid(struct pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
                  unsigned int subdevice, unsigned int class_, unsigned int class_mask, unsigned long driver_data)
{
    struct pci_dynid *dynid = static_cast<struct pci_dynid *>(kzalloc(sizeof(*dynid), GFP_KERNEL_CTX));
    if (!dynid)
        return -ENOMEM;
    dynid->id.vendor = vendor;
    dynid->id.device = device;
    dynid->id.subvendor = subvendor;
    dynid->id.subdevice = subdevice;
    dynid->id.class_ = class_;
    dynid->id.class_mask = class_mask;
    dynid->id.driver_data = driver_data;

    spin_lock(&drv->dynids.lock);
    list_add_tail(&dynid->node, &drv->dynids.list);
    spin_unlock(&drv->dynids.lock);

    return driver_attach(&drv->driver);
}

} // extern "C"

namespace {

void pci_free_dynids(struct pci_driver *drv)
{
    struct pci_dynid *dynid, *n;
    spin_lock(&drv->dynids.lock);
    list_for_each_entry_safe(dynid, n, &drv->dynids.list, node)
    {
        list_del(&dynid->node);
        kfree(dynid);
    }
    spin_unlock(&drv->dynids.lock);
}

// Parses up to `max` hexadecimal fields; the optional ones keep the
// defaults already in `f`.
int parse_id_fields(const char *buf, unsigned int f[6], unsigned long *driver_data)
{
    if (driver_data)
        return sscanf(buf, "%x %x %x %x %x %x %lx", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], driver_data);
    return sscanf(buf, "%x %x %x %x %x %x", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
}

ssize_t new_id_store(struct device_driver *driver, const char *buf, size_t count)
{
    struct pci_driver *pdrv = to_pci_driver(driver);
    const struct pci_device_id *ids = pdrv->id_table;
    unsigned int f[6] = {0, 0, PCI_ANY_ID, PCI_ANY_ID, 0, 0};
    unsigned long driver_data = 0;
    int fields, retval;

    fields = parse_id_fields(buf, f, &driver_data);
    if (fields < 2)
        return -EINVAL;

    if (fields != 7) {
        // Without driver data the ID may only add what the table lacks.
        struct pci_dev *pdev = static_cast<struct pci_dev *>(kzalloc(sizeof(*pdev), GFP_KERNEL_CTX));
        if (!pdev)
            return -ENOMEM;
        pdev->vendor = f[0];
        pdev->device = f[1];
        pdev->subsystem_vendor = f[2];
        pdev->subsystem_device = f[3];
        pdev->class_ = f[4];
        bool known = pci_match_id(ids, pdev) != nullptr;
        kfree(pdev);
        if (known)
            return -EEXIST;
    }

    // The driver data must be one the driver already knows how to read.
    if (ids) {
        retval = -EINVAL;
        for (; !id_is_end(ids); ids++)
            if (driver_data == ids->driver_data) {
                retval = 0;
                break;
            }
        if (retval)
            return retval;
    }

    retval = pci_add_dynid(pdrv, f[0], f[1], f[2], f[3], f[4], f[5], driver_data);
    if (retval)
        return retval;
    return count;
}

ssize_t remove_id_store(struct device_driver *driver, const char *buf, size_t count)
{
    struct pci_driver *pdrv = to_pci_driver(driver);
    struct pci_dynid *dynid, *n;
    unsigned int f[6] = {0, 0, PCI_ANY_ID, PCI_ANY_ID, 0, 0};
    ssize_t retval = -ENODEV;

    if (parse_id_fields(buf, f, nullptr) < 2)
        return -EINVAL;

    spin_lock(&pdrv->dynids.lock);
    list_for_each_entry_safe(dynid, n, &pdrv->dynids.list, node)
    {
        struct pci_device_id *id = &dynid->id;
        if (id->vendor == f[0] && id->device == f[1] && (f[2] == PCI_ANY_ID || id->subvendor == f[2]) &&
            (f[3] == PCI_ANY_ID || id->subdevice == f[3]) && !((id->class_ ^ f[4]) & f[5])) {
            list_del(&dynid->node);
            kfree(dynid);
            retval = count;
            break;
        }
    }
    spin_unlock(&pdrv->dynids.lock);
    return retval;
}

struct driver_attribute driver_attr_new_id = {
    .attr = {.name = "new_id", .mode = 0200},
    .show = nullptr,
    .store = new_id_store,
};

struct driver_attribute driver_attr_remove_id = {
    .attr = {.name = "remove_id", .mode = 0200},
    .show = nullptr,
    .store = remove_id_store,
};

struct attribute *pci_drv_attrs[] = {
    &driver_attr_new_id.attr,
    &driver_attr_remove_id.attr,
    nullptr,
};

const struct attribute_group pci_drv_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = pci_drv_attrs,
    .bin_attrs = nullptr,
};

const struct attribute_group *pci_drv_groups[] = {
    &pci_drv_group,
    nullptr,
};

// The bus's "resource_alignment" file: the alignment parameter as text.
ssize_t resource_alignment_show(struct bus_type *, char *buf)
{
    ssize_t n = pci_get_resource_alignment_param(buf, PAGE_SIZE - 1);
    if (n > 0 && buf[n - 1] != '\n')
        buf[n++] = '\n';
    buf[n] = 0;
    return n;
}

ssize_t resource_alignment_store(struct bus_type *, const char *buf, size_t count)
{
    return pci_set_resource_alignment_param(buf, count);
}

struct bus_attribute bus_attr_resource_alignment = {
    .attr = {.name = "resource_alignment", .mode = 0644},
    .show = resource_alignment_show,
    .store = resource_alignment_store,
};

struct attribute *pci_bus_attrs[] = {
    &bus_attr_resource_alignment.attr,
    nullptr,
};

const struct attribute_group pci_bus_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = pci_bus_attrs,
    .bin_attrs = nullptr,
};

const struct attribute_group *pci_bus_groups[] = {
    &pci_bus_group,
    nullptr,
};

} // namespace

extern "C" {

// The ID by which `drv` would drive `dev`, or none.
const struct pci_device_id *pci_match_device(struct pci_driver *drv, struct pci_dev *dev)
{
    struct pci_dynid *dynid;
    const struct pci_device_id *found_id = nullptr;

    // A name forced on the device keeps every other driver off it.
    if (dev->driver_override && strcmp(dev->driver_override, drv->name))
        return nullptr;

    spin_lock(&drv->dynids.lock);
    list_for_each_entry(dynid, &drv->dynids.list, node)
    {
        if (id_matches(&dynid->id, dev)) {
            found_id = &dynid->id;
            break;
        }
    }
    spin_unlock(&drv->dynids.lock);

    if (!found_id)
        found_id = pci_match_id(drv->id_table, dev);
    if (!found_id && dev->driver_override)
        found_id = &pci_device_id_any;
    return found_id;
}

struct pci_driver *pci_dev_driver(const struct pci_dev *dev)
{
    if (dev->driver)
        return dev->driver;
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
        if (dev->resource[i].flags & IORESOURCE_BUSY)
            return &pci_compat_driver;
    return nullptr;
}

struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
    if (dev)
        get_device(&dev->dev);
    return dev;
}

void pci_dev_put(struct pci_dev *dev)
{
    if (dev)
        put_device(&dev->dev);
}

} // extern "C"

namespace {

int pci_bus_match(struct device *dev, struct device_driver *drv)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    if (!pci_dev->match_driver)
        return 0;
    return pci_match_device(to_pci_driver(drv), pci_dev) != nullptr;
}

int pci_device_probe(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct pci_driver *drv = to_pci_driver(dev->driver);
    const struct pci_device_id *id;
    int error;

    pci_dev_get(pci_dev);
    if (pci_dev->driver || !drv->probe)
        return 0;
    id = pci_match_device(drv, pci_dev);
    if (!id) {
        pci_dev_put(pci_dev);
        return -ENODEV;
    }

    // Run-time power management has nothing to resume or hold yet; the
    // probe runs here, on the calling processor.
    pci_dev->driver = drv;
    error = drv->probe(pci_dev, id);
    if (error > 0) {
        dev_warn(dev, "Driver probe function unexpectedly returned %d\n", error);
        error = 0;
    }
    if (error) {
        pci_dev->driver = nullptr;
        pci_dev_put(pci_dev);
    }
    return error;
}

int pci_device_remove(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct pci_driver *drv = pci_dev->driver;

    if (drv) {
        if (drv->remove)
            drv->remove(pci_dev);
        pci_dev->driver = nullptr;
    }

    // What the driver left behind is in an unknown state now.
    if (pci_dev->current_state == PCI_D0)
        pci_dev->current_state = PCI_UNKNOWN;

    pci_dev_put(pci_dev);
    return 0;
}

void pci_device_shutdown(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct pci_driver *drv = pci_dev->driver;

    if (drv && drv->shutdown)
        drv->shutdown(pci_dev);
    // Only a kexec reboot, which this kernel does not do, would also have
    // to stop bus mastering here.
}

int pci_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    if (!dev)
        return -ENODEV;
    struct pci_dev *pdev = to_pci_dev(dev);

    if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_))
        return -ENOMEM;
    if (add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device))
        return -ENOMEM;
    if (add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor, pdev->subsystem_device))
        return -ENOMEM;
    if (add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev)))
        return -ENOMEM;
    if (add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02x", pdev->vendor, pdev->device,
                       pdev->subsystem_vendor, pdev->subsystem_device, (u8)(pdev->class_ >> 16),
                       (u8)(pdev->class_ >> 8), (u8)(pdev->class_)))
        return -ENOMEM;
    return 0;
}

} // namespace

extern "C" {

struct bus_type pci_bus_type = {
    .name = "pci",
    .dev_name = nullptr,
    .dev_root = nullptr,
    .dev_attrs = nullptr,
    .bus_groups = pci_bus_groups,
    .dev_groups = nullptr,
    .drv_groups = pci_drv_groups,
    .match = pci_bus_match,
    .uevent = pci_uevent,
    .probe = pci_device_probe,
    .remove = pci_device_remove,
    .shutdown = pci_device_shutdown,
    .online = nullptr,
    .offline = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .pm = nullptr,
    .iommu_ops = nullptr,
    .p = nullptr,
};

int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
    drv->driver.name = drv->name;
    drv->driver.bus = &pci_bus_type;
    drv->driver.owner = owner;
    drv->driver.mod_name = mod_name;

    spin_lock_init(&drv->dynids.lock);
    INIT_LIST_HEAD(&drv->dynids.list);

    return driver_register(&drv->driver);
}

void pci_unregister_driver(struct pci_driver *drv)
{
    driver_unregister(&drv->driver);
    pci_free_dynids(drv);
}

} // extern "C"

namespace {

int __init pci_driver_init(void) { return bus_register(&pci_bus_type); }

} // namespace
postcore_initcall(pci_driver_init);
