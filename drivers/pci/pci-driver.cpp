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

#include "pci_core.h"
#include <tovix/export.h>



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
    &pci_bus_rescan_group,
    nullptr,
};

// The device's "driver_override" file: the one driver name that may bind
// it, read back as "(null)" when none is set.
ssize_t driver_override_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    device_lock(dev);
    ssize_t n = snprintf(buf, PAGE_SIZE, "%s\n", pdev->driver_override ? pdev->driver_override : "(null)");
    device_unlock(dev);
    return n;
}

ssize_t driver_override_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    char *driver_override, *old, *cp;

    if (count > PAGE_SIZE)
        return -EINVAL;
    driver_override = kstrndup(buf, count, GFP_KERNEL_CTX);
    if (!driver_override)
        return -ENOMEM;
    cp = strchr(driver_override, '\n');
    if (cp)
        *cp = '\0';

    // Matching reads the name under the device lock.
    device_lock(dev);
    old = pdev->driver_override;
    if (*driver_override) {
        pdev->driver_override = driver_override;
    } else {
        kfree(driver_override);
        pdev->driver_override = nullptr;
    }
    device_unlock(dev);
    kfree(old);
    return count;
}

struct device_attribute dev_attr_driver_override = {
    .attr = {.name = "driver_override", .mode = 0644},
    .show = driver_override_show,
    .store = driver_override_store,
};

struct attribute *pci_dev_binding_attrs[] = {
    &dev_attr_driver_override.attr,
    nullptr,
};

const struct attribute_group pci_dev_binding_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = pci_dev_binding_attrs,
    .bin_attrs = nullptr,
};

const struct attribute_group *pci_dev_groups[] = {
    &pci_dev_binding_group,
    &pci_dev_attr_group,
    &pci_dev_hp_attr_group,
    &pci_dev_vga_attr_group,
    &sriov_dev_attr_group,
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


// ---- power phases around the driver's callbacks

namespace {

bool pci_has_legacy_pm_support(struct pci_dev *pci_dev)
{
    struct pci_driver *drv = pci_dev->driver;
    bool ret = drv && (drv->suspend || drv->suspend_late || drv->resume || drv->resume_early);
    // Both interfaces at once: the legacy one is used, and that is said.
    WARN_ONCE(ret && drv->driver.pm, "driver %s device %04x:%04x\n", drv->name, pci_dev->vendor, pci_dev->device);
    return ret;
}

const struct dev_pm_ops *driver_pm(struct device *dev) { return dev->driver ? dev->driver->pm : nullptr; }

bool pci_is_bridge_dev(struct pci_dev *pci_dev) { return pci_dev->subordinate != nullptr; }

// The device's state changed under a driver that neither saved it nor left
// the device usable.
bool state_lost(struct pci_dev *pci_dev, pci_power_t prev)
{
    return !pci_dev->state_saved && pci_dev->current_state != PCI_D0 && pci_dev->current_state != PCI_UNKNOWN &&
           pci_dev->current_state != prev;
}

void pci_pm_default_resume(struct pci_dev *pci_dev)
{
    pci_fixup_device(pci_fixup_resume, pci_dev);
    if (!pci_is_bridge_dev(pci_dev))
        pci_enable_wake(pci_dev, PCI_D0, false);
}

void pci_pm_default_resume_early(struct pci_dev *pci_dev)
{
    pci_power_up(pci_dev);
    pci_restore_state(pci_dev);
    pci_fixup_device(pci_fixup_resume_early, pci_dev);
}

void pci_pm_default_suspend(struct pci_dev *pci_dev)
{
    // A bridge stays on: what is behind it may still be in use.
    if (!pci_is_bridge_dev(pci_dev))
        pci_disable_enabled_device(pci_dev);
}

int pci_pm_reenable_device(struct pci_dev *pci_dev)
{
    int retval = pci_reenable_device(pci_dev);
    if (pci_dev->is_busmaster)
        pci_set_master(pci_dev);
    return retval;
}

void pci_pm_set_unknown_state(struct pci_dev *pci_dev)
{
    if (pci_dev->current_state == PCI_D0)
        pci_dev->current_state = PCI_UNKNOWN;
}

int pci_restore_standard_config(struct pci_dev *pci_dev)
{
    pci_update_current_state(pci_dev, PCI_UNKNOWN);
    if (pci_dev->current_state != PCI_D0) {
        int error = pci_set_power_state(pci_dev, PCI_D0);
        if (error)
            return error;
    }
    pci_restore_state(pci_dev);
    return 0;
}

int pci_legacy_suspend(struct device *dev, pm_message_t state)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct pci_driver *drv = pci_dev->driver;

    if (drv && drv->suspend) {
        pci_power_t prev = pci_dev->current_state;
        int error = drv->suspend(pci_dev, state);
        if (error)
            return error;
        if (state_lost(pci_dev, prev))
            WARN_ONCE(1, "PCI PM: Device state not saved by %pF\n", drv->suspend);
    }
    pci_fixup_device(pci_fixup_suspend, pci_dev);
    return 0;
}

int pci_legacy_suspend_late(struct device *dev, pm_message_t state)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct pci_driver *drv = pci_dev->driver;

    if (drv && drv->suspend_late) {
        pci_power_t prev = pci_dev->current_state;
        int error = drv->suspend_late(pci_dev, state);
        if (error)
            return error;
        if (state_lost(pci_dev, prev)) {
            WARN_ONCE(1, "PCI PM: Device state not saved by %pF\n", drv->suspend_late);
            return 0;
        }
    }
    if (!pci_dev->state_saved)
        pci_save_state(pci_dev);
    pci_pm_set_unknown_state(pci_dev);
    return 0;
}

int pci_legacy_resume_early(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct pci_driver *drv = pci_dev->driver;
    return drv && drv->resume_early ? drv->resume_early(pci_dev) : 0;
}

int pci_legacy_resume(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct pci_driver *drv = pci_dev->driver;
    pci_fixup_device(pci_fixup_resume, pci_dev);
    return drv && drv->resume ? drv->resume(pci_dev) : pci_pm_reenable_device(pci_dev);
}

int pci_pm_prepare(struct device *dev)
{
    const struct dev_pm_ops *pm = driver_pm(dev);
    return pm && pm->prepare ? pm->prepare(dev) : 0;
}

// The driver's sleep callback with the PCI work after it.
int pm_suspend_common(struct device *dev, int (*cb)(struct device *), bool quirks)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    pci_dev->state_saved = false;
    if (cb) {
        pci_power_t prev = pci_dev->current_state;
        int error = cb(dev);
        if (error)
            return error;
        if (state_lost(pci_dev, prev))
            WARN_ONCE(1, "PCI PM: State of device not saved by %pF\n", cb);
    }
    if (quirks)
        pci_fixup_device(pci_fixup_suspend, pci_dev);
    return 0;
}

int pci_pm_suspend(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = driver_pm(dev);

    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_suspend(dev, pm_message_t{PM_EVENT_SUSPEND});
    if (!pm) {
        pci_pm_default_suspend(pci_dev);
        pci_fixup_device(pci_fixup_suspend, pci_dev);
        return 0;
    }
    return pm_suspend_common(dev, pm->suspend, true);
}

void ehci_quiesce(struct pci_dev *pci_dev)
{
    // An EHCI controller left running would wake the machine at once.
    if (pci_dev->class_ == PCI_CLASS_SERIAL_USB_EHCI)
        pci_write_config_word(pci_dev, PCI_COMMAND, 0);
}

int pm_suspend_noirq_common(struct device *dev, int (*cb)(struct device *), bool prepare)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    if (cb) {
        pci_power_t prev = pci_dev->current_state;
        int error = cb(dev);
        if (error)
            return error;
        if (state_lost(pci_dev, prev)) {
            WARN_ONCE(1, "PCI PM: State of device not saved by %pF\n", cb);
            return 0;
        }
    }
    if (!pci_dev->state_saved) {
        pci_save_state(pci_dev);
        if (prepare && !pci_is_bridge_dev(pci_dev))
            pci_prepare_to_sleep(pci_dev);
    }
    pci_pm_set_unknown_state(pci_dev);
    ehci_quiesce(pci_dev);
    return 0;
}

int pci_pm_suspend_noirq(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = driver_pm(dev);

    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_suspend_late(dev, pm_message_t{PM_EVENT_SUSPEND});
    if (!pm) {
        pci_save_state(pci_dev);
        return 0;
    }
    return pm_suspend_noirq_common(dev, pm->suspend_noirq, true);
}

int resume_noirq_common(struct device *dev, int (*cb)(struct device *))
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    pci_pm_default_resume_early(pci_dev);
    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_resume_early(dev);
    return cb ? cb(dev) : 0;
}

int pci_pm_resume_noirq(struct device *dev)
{
    const struct dev_pm_ops *pm = driver_pm(dev);
    return resume_noirq_common(dev, pm ? pm->resume_noirq : nullptr);
}

int resume_common(struct device *dev, int (*cb)(struct device *))
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = driver_pm(dev);

    if (pci_dev->state_saved)
        pci_restore_standard_config(pci_dev);
    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_resume(dev);
    pci_pm_default_resume(pci_dev);
    if (pm)
        return cb ? cb(dev) : 0;
    return pci_pm_reenable_device(pci_dev);
}

int pci_pm_resume(struct device *dev)
{
    const struct dev_pm_ops *pm = driver_pm(dev);
    return resume_common(dev, pm ? pm->resume : nullptr);
}

int pci_pm_freeze(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = driver_pm(dev);

    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_suspend(dev, pm_message_t{PM_EVENT_FREEZE});
    if (!pm) {
        pci_pm_default_suspend(pci_dev);
        return 0;
    }
    return pm_suspend_common(dev, pm->freeze, false);
}

int pci_pm_freeze_noirq(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = driver_pm(dev);

    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_suspend_late(dev, pm_message_t{PM_EVENT_FREEZE});
    if (pm && pm->freeze_noirq) {
        int error = pm->freeze_noirq(dev);
        if (error)
            return error;
    }
    if (!pci_dev->state_saved)
        pci_save_state(pci_dev);
    pci_pm_set_unknown_state(pci_dev);
    return 0;
}

int pci_pm_thaw_noirq(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = driver_pm(dev);

    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_resume_early(dev);
    pci_update_current_state(pci_dev, PCI_D0);
    return pm && pm->thaw_noirq ? pm->thaw_noirq(dev) : 0;
}

int pci_pm_thaw(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = driver_pm(dev);
    int error = 0;

    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_resume(dev);
    if (pm) {
        if (pm->thaw)
            error = pm->thaw(dev);
    } else {
        pci_pm_reenable_device(pci_dev);
    }
    pci_dev->state_saved = false;
    return error;
}

int pci_pm_poweroff(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = driver_pm(dev);

    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_suspend(dev, pm_message_t{PM_EVENT_HIBERNATE});
    if (!pm) {
        pci_pm_default_suspend(pci_dev);
        pci_fixup_device(pci_fixup_suspend, pci_dev);
        return 0;
    }
    return pm_suspend_common(dev, pm->poweroff, true);
}

int pci_pm_poweroff_noirq(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = driver_pm(dev);

    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_suspend_late(dev, pm_message_t{PM_EVENT_HIBERNATE});
    if (!pm)
        return 0;
    if (pm->poweroff_noirq) {
        int error = pm->poweroff_noirq(dev);
        if (error)
            return error;
    }
    if (!pci_dev->state_saved && !pci_is_bridge_dev(pci_dev))
        pci_prepare_to_sleep(pci_dev);
    ehci_quiesce(pci_dev);
    return 0;
}

int pci_pm_restore_noirq(struct device *dev)
{
    const struct dev_pm_ops *pm = driver_pm(dev);
    return resume_noirq_common(dev, pm ? pm->restore_noirq : nullptr);
}

int pci_pm_restore(struct device *dev)
{
    const struct dev_pm_ops *pm = driver_pm(dev);
    return resume_common(dev, pm ? pm->restore : nullptr);
}

int pci_pm_runtime_suspend(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = driver_pm(dev);

    if (!pci_dev->driver)
        return 0;
    if (!pm || !pm->runtime_suspend)
        return -ENOSYS;
    pci_dev->state_saved = false;
    pci_dev->no_d3cold = false;
    pci_power_t prev = pci_dev->current_state;
    int error = pm->runtime_suspend(dev);
    if (error)
        return error;
    if (!pci_dev->d3cold_allowed)
        pci_dev->no_d3cold = true;
    pci_fixup_device(pci_fixup_suspend, pci_dev);
    if (!pci_dev->state_saved && pci_dev->current_state != PCI_D0 && pci_dev->current_state != PCI_UNKNOWN) {
        WARN_ONCE(pci_dev->current_state != prev, "PCI PM: State of device not saved by %pF\n", pm->runtime_suspend);
        return 0;
    }
    if (!pci_dev->state_saved) {
        pci_save_state(pci_dev);
        pci_finish_runtime_suspend(pci_dev);
    }
    return 0;
}

int pci_pm_runtime_resume(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = driver_pm(dev);

    if (!pci_dev->driver)
        return 0;
    if (!pm || !pm->runtime_resume)
        return -ENOSYS;
    pci_restore_standard_config(pci_dev);
    pci_fixup_device(pci_fixup_resume_early, pci_dev);
    __pci_enable_wake(pci_dev, PCI_D0, true, false);
    pci_fixup_device(pci_fixup_resume, pci_dev);
    int rc = pm->runtime_resume(dev);
    pci_dev->runtime_d3cold = false;
    return rc;
}

int pci_pm_runtime_idle(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = driver_pm(dev);

    if (!pci_dev->driver)
        return 0;
    if (!pm)
        return -ENOSYS;
    return pm->runtime_idle ? pm->runtime_idle(dev) : 0;
}

} // namespace

extern "C" {

const struct dev_pm_ops pci_dev_pm_ops = {
    .prepare = pci_pm_prepare,
    .complete = nullptr,
    .suspend = pci_pm_suspend,
    .resume = pci_pm_resume,
    .freeze = pci_pm_freeze,
    .thaw = pci_pm_thaw,
    .poweroff = pci_pm_poweroff,
    .restore = pci_pm_restore,
    .suspend_late = nullptr,
    .resume_early = nullptr,
    .freeze_late = nullptr,
    .thaw_early = nullptr,
    .poweroff_late = nullptr,
    .restore_early = nullptr,
    .suspend_noirq = pci_pm_suspend_noirq,
    .resume_noirq = pci_pm_resume_noirq,
    .freeze_noirq = pci_pm_freeze_noirq,
    .thaw_noirq = pci_pm_thaw_noirq,
    .poweroff_noirq = pci_pm_poweroff_noirq,
    .restore_noirq = pci_pm_restore_noirq,
    .runtime_suspend = pci_pm_runtime_suspend,
    .runtime_resume = pci_pm_runtime_resume,
    .runtime_idle = pci_pm_runtime_idle,
};

} // extern "C"

extern "C" {

struct bus_type pci_bus_type = {
    .name = "pci",
    .dev_name = nullptr,
    .dev_root = nullptr,
    .dev_attrs = nullptr,
    .bus_groups = pci_bus_groups,
    .dev_groups = pci_dev_groups,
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
    .pm = &pci_dev_pm_ops,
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
EXPORT_SYMBOL(__pci_register_driver);

void pci_unregister_driver(struct pci_driver *drv)
{
    driver_unregister(&drv->driver);
    pci_free_dynids(drv);
}
EXPORT_SYMBOL(pci_unregister_driver);

} // extern "C"

namespace {

int __init pci_driver_init(void) { return bus_register(&pci_bus_type); }

} // namespace
postcore_initcall(pci_driver_init);
