// Dock stations and bays: objects whose dependent devices (those whose
// _EJD names the station) come and go together.  Docking runs _DCK(1) and
// rescans the dependents; undocking takes them down and runs _DCK(0),
// _LCK(0) and _EJ0.  Every path here runs under acpi_scan_lock (the
// hot-plug work and the "undock" file take it).
#include <tovix/acpi_bus.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/jiffies.h>
#include <tovix/list.h>
#include <tovix/platform_device.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/page.h>

#include "internal.h"

#define MODULE_PARAM_PREFIX "acpi."
#include <tovix/moduleparam.h>

namespace {

bool immediate_undock = true;

constexpr u32 DOCK_DOCKING = 0x1;
constexpr u32 DOCK_UNDOCKING = 0x2;
constexpr u32 DOCK_IS_DOCK = 0x10;
constexpr u32 DOCK_IS_ATA = 0x20;
constexpr u32 DOCK_IS_BAT = 0x40;
// Notifications that come in a burst while firmware docks are ignored
// for this long after a dock.
constexpr unsigned long DOCK_WINDOW = 250;

enum dock_callback_type { DOCK_CALL_HANDLER = 0, DOCK_CALL_FIXUP, DOCK_CALL_UEVENT };
enum dock_event_kind { DOCK_EVENT = 3, UNDOCK_EVENT = 2 };

struct dock_dependent_device {
    struct list_head list;
    struct acpi_device *adev;
};

struct dock_station {
    acpi_handle handle;
    unsigned long last_dock_time;
    u32 flags;
    struct list_head dependent_devices;
    struct list_head sibling;
    struct platform_device *dock_device;
};

LIST_HEAD(dock_stations);
int dock_station_count;

struct dock_station *find_dock_station(acpi_handle handle)
{
    struct dock_station *ds;
    list_for_each_entry(ds, &dock_stations, sibling) {
        if (ds->handle == handle)
            return ds;
    }
    return nullptr;
}

struct dock_dependent_device *find_dock_dependent_device(struct dock_station *ds,
                                                         struct acpi_device *adev)
{
    struct dock_dependent_device *dd;
    list_for_each_entry(dd, &ds->dependent_devices, list) {
        if (adev == dd->adev)
            return dd;
    }
    return nullptr;
}

int add_dock_dependent_device(struct dock_station *ds, struct acpi_device *adev)
{
    auto *dd = static_cast<struct dock_dependent_device *>(
        kzalloc(sizeof(struct dock_dependent_device), GFP_KERNEL_CTX));
    if (!dd)
        return -ENOMEM;
    dd->adev = adev;
    list_add_tail(&dd->list, &ds->dependent_devices);
    return 0;
}

// The dependent's callback is fetched under the context lock and called
// without it.
void dock_hotplug_event(struct dock_dependent_device *dd, u32 event, enum dock_callback_type type)
{
    struct acpi_device *adev = dd->adev;
    acpi_lock_hp_context();
    if (!adev->hp) {
        acpi_unlock_hp_context();
        return;
    }
    if (type == DOCK_CALL_FIXUP) {
        void (*fixup)(struct acpi_device *) = adev->hp->fixup;
        acpi_unlock_hp_context();
        if (fixup)
            fixup(adev);
    } else if (type == DOCK_CALL_UEVENT) {
        void (*uevent)(struct acpi_device *, u32) = adev->hp->uevent;
        acpi_unlock_hp_context();
        if (uevent)
            uevent(adev, event);
    } else {
        int (*notify)(struct acpi_device *, u32) = adev->hp->notify;
        acpi_unlock_hp_context();
        if (notify)
            notify(adev, event);
    }
}

struct dock_station *find_dock_station_by_dev(struct acpi_device *adev)
{
    return find_dock_station(adev->handle);
}

void hotplug_dock_devices(struct dock_station *ds, u32 event)
{
    struct dock_dependent_device *dd;
    // Dependents before their station: the station is its own first
    // dependent, so walk from the end on removal.
    if (event == ACPI_NOTIFY_EJECT_REQUEST) {
        list_for_each_entry_reverse(dd, &ds->dependent_devices, list)
            dock_hotplug_event(dd, ACPI_NOTIFY_EJECT_REQUEST, DOCK_CALL_HANDLER);
        list_for_each_entry_reverse(dd, &ds->dependent_devices, list)
            acpi_bus_trim(dd->adev);
        return;
    }
    list_for_each_entry(dd, &ds->dependent_devices, list)
        dock_hotplug_event(dd, event, DOCK_CALL_FIXUP);
    list_for_each_entry(dd, &ds->dependent_devices, list)
        dock_hotplug_event(dd, event, DOCK_CALL_HANDLER);
    list_for_each_entry(dd, &ds->dependent_devices, list) {
        struct acpi_device *adev = dd->adev;
        if (!acpi_device_enumerated(adev)) {
            int ret = acpi_bus_scan(adev->handle);
            if (ret)
                dev_dbg(&adev->dev, "scan error %d\n", -ret);
        }
    }
}

void dock_event(struct dock_station *ds, u32 event, int num)
{
    struct device *dev = &ds->dock_device->dev;
    char event_string[13];
    char *envp[] = {event_string, nullptr};
    snprintf(event_string, sizeof(event_string), "EVENT=%s", num == DOCK_EVENT ? "dock" : "undock");
    if (num == DOCK_EVENT)
        kobject_uevent_env(&dev->kobj, KOBJ_CHANGE, envp);
    struct dock_dependent_device *dd;
    list_for_each_entry(dd, &ds->dependent_devices, list)
        dock_hotplug_event(dd, event, DOCK_CALL_UEVENT);
    if (num != DOCK_EVENT)
        kobject_uevent_env(&dev->kobj, KOBJ_CHANGE, envp);
}

void handle_dock(struct dock_station *ds, int dock)
{
    acpi_handle_printk(KERN_INFO, ds->handle, "%s\n", dock ? "docking" : "undocking");
    acpi_status status = acpi_execute_simple_method(ds->handle, "_DCK", (u64)dock);
    if (ACPI_FAILURE(status) && status != AE_NOT_FOUND)
        acpi_handle_printk(KERN_ERR, ds->handle, "Failed to execute _DCK (0x%x)\n", status);
}

bool dock_present(struct dock_station *ds)
{
    unsigned long long sta;
    return ACPI_SUCCESS(acpi_evaluate_integer(ds->handle, "_STA", nullptr, &sta)) && sta;
}

bool dock_in_progress(struct dock_station *ds)
{
    return (ds->flags & DOCK_DOCKING) || time_before(jiffies, ds->last_dock_time + DOCK_WINDOW);
}

void complete_dock(struct dock_station *ds)
{
    ds->flags &= ~DOCK_DOCKING;
    ds->last_dock_time = jiffies;
}

int handle_eject_request(struct dock_station *ds, u32 event)
{
    if (dock_in_progress(ds))
        return -EBUSY;
    // The event goes out while the devices still exist.
    dock_event(ds, event, UNDOCK_EVENT);
    hotplug_dock_devices(ds, ACPI_NOTIFY_EJECT_REQUEST);
    handle_dock(ds, 0);
    acpi_evaluate_lck(ds->handle, 0);
    acpi_evaluate_ej0(ds->handle);
    if (dock_present(ds)) {
        acpi_handle_printk(KERN_ERR, ds->handle, "Unable to undock!\n");
        return -EBUSY;
    }
    ds->flags &= ~DOCK_UNDOCKING;
    return 0;
}

// ---- files of the "dock" platform device ------------------------------------

struct dock_station *dev_station(struct device *dev)
{
    return static_cast<struct dock_station *>(dev_get_platdata(dev));
}

ssize_t docked_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct acpi_device *adev = acpi_bus_get_acpi_device_noref(dev_station(dev)->handle);
    return snprintf(buf, PAGE_SIZE, "%u\n", acpi_device_enumerated(adev));
}

ssize_t flags_show(struct device *dev, struct device_attribute *, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", (int)dev_station(dev)->flags);
}

ssize_t undock_store(struct device *dev, struct device_attribute *, const char *, size_t count)
{
    struct dock_station *ds = dev_station(dev);
    if (!count)
        return -EINVAL;
    acpi_scan_lock_acquire();
    ds->flags |= DOCK_UNDOCKING;
    int ret = handle_eject_request(ds, ACPI_NOTIFY_EJECT_REQUEST);
    acpi_scan_lock_release();
    return ret ? ret : (ssize_t)count;
}

ssize_t uid_show(struct device *dev, struct device_attribute *, char *buf)
{
    unsigned long long lbuf;
    if (ACPI_FAILURE(acpi_evaluate_integer(dev_station(dev)->handle, "_UID", nullptr, &lbuf)))
        return 0;
    return snprintf(buf, PAGE_SIZE, "%llx\n", lbuf);
}

ssize_t type_show(struct device *dev, struct device_attribute *, char *buf)
{
    u32 flags = dev_station(dev)->flags;
    const char *type = (flags & DOCK_IS_DOCK)  ? "dock_station"
                       : (flags & DOCK_IS_ATA) ? "ata_bay"
                       : (flags & DOCK_IS_BAT) ? "battery_bay"
                                               : "unknown";
    return snprintf(buf, PAGE_SIZE, "%s\n", type);
}

struct device_attribute dock_attrs[] = {
    {{"docked", 0444}, docked_show, nullptr}, {{"flags", 0444}, flags_show, nullptr},
    {{"undock", 0200}, nullptr, undock_store}, {{"uid", 0444}, uid_show, nullptr},
    {{"type", 0444}, type_show, nullptr},
};

bool acpi_ata_match(acpi_handle handle)
{
    return acpi_has_method(handle, "_GTF") || acpi_has_method(handle, "_GTM") ||
           acpi_has_method(handle, "_STM") || acpi_has_method(handle, "_SDD");
}

bool acpi_device_is_battery(struct acpi_device *adev)
{
    struct acpi_hardware_id *hwid;
    list_for_each_entry(hwid, &adev->pnp.ids, list) {
        if (!strcmp("PNP0C0A", hwid->id))
            return true;
    }
    return false;
}

} // namespace

extern "C" {

bool acpi_dock_match(acpi_handle handle)
{
    return handle && acpi_has_method(handle, "_DCK");
}

bool acpi_bay_match(acpi_handle handle)
{
    if (!handle || !acpi_has_method(handle, "_EJ0"))
        return false;
    if (acpi_ata_match(handle))
        return true;
    acpi_handle phandle;
    if (ACPI_FAILURE(acpi_get_parent(handle, &phandle)))
        return false;
    return acpi_ata_match(phandle);
}

void register_dock_dependent_device(struct acpi_device *adev, acpi_handle dshandle)
{
    struct dock_station *ds = find_dock_station(dshandle);
    if (ds && !find_dock_dependent_device(ds, adev))
        add_dock_dependent_device(ds, adev);
}

int is_dock_device(struct acpi_device *adev)
{
    if (!dock_station_count)
        return 0;
    if (acpi_dock_match(adev->handle))
        return 1;
    struct dock_station *ds;
    list_for_each_entry(ds, &dock_stations, sibling) {
        if (find_dock_dependent_device(ds, adev))
            return 1;
    }
    return 0;
}

int dock_notify(struct acpi_device *adev, u32 event)
{
    struct dock_station *ds = find_dock_station_by_dev(adev);
    if (!ds)
        return -ENODEV;
    bool surprise_removal = false;
    // A device check on a dock is its request to undock.
    if ((ds->flags & DOCK_IS_DOCK) && event == ACPI_NOTIFY_DEVICE_CHECK)
        event = ACPI_NOTIFY_EJECT_REQUEST;

    switch (event) {
    case ACPI_NOTIFY_BUS_CHECK:
    case ACPI_NOTIFY_DEVICE_CHECK:
        if (!dock_in_progress(ds) && !acpi_device_enumerated(adev)) {
            ds->flags |= DOCK_DOCKING;
            handle_dock(ds, 1);
            if (!dock_present(ds)) {
                acpi_handle_printk(KERN_ERR, ds->handle, "Unable to dock!\n");
                complete_dock(ds);
                break;
            }
            hotplug_dock_devices(ds, event);
            complete_dock(ds);
            dock_event(ds, event, DOCK_EVENT);
            acpi_evaluate_lck(ds->handle, 1);
            acpi_update_all_gpes();
            break;
        }
        if (dock_present(ds) || dock_in_progress(ds))
            break;
        surprise_removal = true;
        event = ACPI_NOTIFY_EJECT_REQUEST;
        [[fallthrough]];
    case ACPI_NOTIFY_EJECT_REQUEST:
        ds->flags |= DOCK_UNDOCKING;
        if ((immediate_undock && !(ds->flags & DOCK_IS_ATA)) || surprise_removal)
            handle_eject_request(ds, event);
        else
            dock_event(ds, event, UNDOCK_EVENT);
        break;
    }
    return 0;
}

void acpi_dock_add(struct acpi_device *adev)
{
    struct dock_station ds_init = {};
    INIT_LIST_HEAD(&ds_init.dependent_devices);
    struct platform_device_info pdevinfo = {};
    pdevinfo.name = "dock";
    pdevinfo.id = dock_station_count;
    pdevinfo.acpi_node.companion = adev;
    pdevinfo.data = &ds_init;
    pdevinfo.size_data = sizeof(ds_init);
    struct platform_device *dd = platform_device_register_full(&pdevinfo);
    if (IS_ERR(dd)) {
        pr_err("%s encountered error %d\n", "acpi_dock_add", (int)PTR_ERR(dd));
        return;
    }
    auto *dock_station = static_cast<struct dock_station *>(dd->dev.platform_data);
    dock_station->handle = adev->handle;
    dock_station->dock_device = dd;
    dock_station->last_dock_time = jiffies - HZ;
    INIT_LIST_HEAD(&dock_station->sibling);
    INIT_LIST_HEAD(&dock_station->dependent_devices);
    dev_set_uevent_suppress(&dd->dev, 0);

    if (acpi_dock_match(adev->handle))
        dock_station->flags |= DOCK_IS_DOCK;
    if (acpi_ata_match(adev->handle))
        dock_station->flags |= DOCK_IS_ATA;
    if (acpi_device_is_battery(adev))
        dock_station->flags |= DOCK_IS_BAT;

    int ret = 0;
    size_t made = 0;
    for (; made < sizeof(dock_attrs) / sizeof(dock_attrs[0]); made++) {
        ret = device_create_file(&dd->dev, &dock_attrs[made]);
        if (ret)
            goto err_files;
    }
    // The station is the first of its own dependents.
    ret = add_dock_dependent_device(dock_station, adev);
    if (ret)
        goto err_files;
    dock_station_count++;
    list_add(&dock_station->sibling, &dock_stations);
    adev->flags.is_dock_station = true;
    dev_info(&adev->dev, "ACPI dock station (docks/bays count: %d)\n", dock_station_count);
    return;

err_files:
    while (made--)
        device_remove_file(&dd->dev, &dock_attrs[made]);
    platform_device_unregister(dd);
    pr_err("%s encountered error %d\n", "acpi_dock_add", ret);
}

} // extern "C"

module_param(immediate_undock, bool, 0644);
