// ACPI PCI hot plug: every PCI bus with an ACPI companion gets a bridge
// record, every ACPI object with _ADR directly below it becomes a function
// of the slot of its device number, and the firmware's bus check, device
// check and eject request on those objects rescan, add or remove the
// slot's functions.
//
// Locks, outermost first: the ACPI scan lock (notifications and user
// ejects), the PCI rescan lock (every enable, disable and bridge check),
// bridge_mutex (bridge_list), the ACPI hot-plug context lock (context
// pointers, their counts and the going-away flags).
#include <tovix/bug.h>
#include <tovix/gfp.h>
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/mutex.h>
#include <tovix/pci-acpi.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

#include "acpiphp.h"

extern "C" bool acpi_device_enumerated(struct acpi_device *adev);

namespace {

#define GLUE "acpiphp_glue: "

LIST_HEAD(bridge_list);
DEFINE_MUTEX(bridge_mutex);

int acpiphp_hotplug_notify(struct acpi_device *adev, u32 type);
void acpiphp_post_dock_fixup(struct acpi_device *adev);
void acpiphp_sanitize_bus(struct pci_bus *bus);
void hotplug_event(u32 type, struct acpiphp_context *context);
void free_bridge(struct kref *kref);

// Under the context lock.
struct acpiphp_context *acpiphp_init_context(struct acpi_device *adev)
{
    auto *context =
        static_cast<struct acpiphp_context *>(kzalloc(sizeof(struct acpiphp_context), GFP_KERNEL_CTX));
    if (!context)
        return nullptr;
    context->refcount = 1;
    context->hp.notify = acpiphp_hotplug_notify;
    context->hp.uevent = nullptr;
    context->hp.fixup = acpiphp_post_dock_fixup;
    acpi_set_hp_context(adev, &context->hp);
    return context;
}

// Under the context lock.
struct acpiphp_context *acpiphp_get_context(struct acpi_device *adev)
{
    if (!adev->hp)
        return nullptr;
    struct acpiphp_context *context = to_acpiphp_context(adev->hp);
    context->refcount++;
    return context;
}

// Under the context lock: the last reference frees the context and clears
// the object's pointer to it.
void acpiphp_put_context(struct acpiphp_context *context)
{
    if (--context->refcount)
        return;
    WARN_ON(context->bridge);
    context->hp.self->hp = nullptr;
    kfree(context);
}

void get_bridge(struct acpiphp_bridge *bridge) { kref_get(&bridge->ref); }

void put_bridge(struct acpiphp_bridge *bridge) { kref_put(&bridge->ref, free_bridge); }

// The context of an object whose bridge is not going away, with a
// reference on that bridge until acpiphp_let_context_go.
struct acpiphp_context *acpiphp_grab_context(struct acpi_device *adev)
{
    acpi_lock_hp_context();
    struct acpiphp_context *context = acpiphp_get_context(adev);
    if (!context)
        goto unlock;
    if (context->func.parent->is_going_away) {
        acpiphp_put_context(context);
        context = nullptr;
        goto unlock;
    }
    get_bridge(context->func.parent);
    acpiphp_put_context(context);
unlock:
    acpi_unlock_hp_context();
    return context;
}

void acpiphp_let_context_go(struct acpiphp_context *context)
{
    put_bridge(context->func.parent);
}

void free_bridge(struct kref *kref)
{
    acpi_lock_hp_context();
    struct acpiphp_bridge *bridge = container_of(kref, struct acpiphp_bridge, ref);
    struct acpiphp_slot *slot, *next;
    list_for_each_entry_safe(slot, next, &bridge->slots, node) {
        struct acpiphp_func *func, *tmp;
        list_for_each_entry_safe(func, tmp, &slot->funcs, sibling)
            acpiphp_put_context(func_to_context(func));
        kfree(slot);
    }
    struct acpiphp_context *context = bridge->context;
    struct acpiphp_bridge *parent = nullptr;
    // A root bridge has no context.
    if (context) {
        // The parent bridge holds the context's function.
        parent = context->func.parent;
        context->bridge = nullptr;
        acpiphp_put_context(context);
    }
    put_device(&bridge->pci_bus->dev);
    pci_dev_put(bridge->pci_dev);
    kfree(bridge);
    acpi_unlock_hp_context();
    // Outside the lock: the parent's last reference frees it under the
    // same lock.
    if (parent)
        put_bridge(parent);
}

// Rewrites a bridge's bus numbers that a dock station's firmware left
// pointing elsewhere.
void acpiphp_post_dock_fixup(struct acpi_device *adev)
{
    struct acpiphp_context *context = acpiphp_grab_context(adev);
    if (!context)
        return;
    struct pci_bus *bus = context->func.slot->bus;
    if (bus->self) {
        u32 buses;
        pci_read_config_dword(bus->self, PCI_PRIMARY_BUS, &buses);
        if (((buses >> 8) & 0xff) != bus->busn_res.start) {
            buses = (buses & 0xff000000) | ((unsigned int)(bus->primary) << 0) |
                    ((unsigned int)(bus->busn_res.start) << 8) |
                    ((unsigned int)(bus->busn_res.end) << 16);
            pci_write_config_dword(bus->self, PCI_PRIMARY_BUS, buses);
        }
    }
    acpiphp_let_context_go(context);
}

// Whether native PCI Express hot plug drives the slots below this bridge.
bool native_hotplug(struct pci_dev *bridge)
{
    if (!bridge || !pci_is_pcie(bridge))
        return false;
    u32 slot_cap = 0;
    pcie_capability_read_dword(bridge, PCI_EXP_SLTCAP, &slot_cap);
    if (!(slot_cap & PCI_EXP_SLTCAP_HPC))
        return false;
    struct pci_bus *root_bus = bridge->bus;
    while (root_bus->parent)
        root_bus = root_bus->parent;
    if (!root_bus->bridge || !ACPI_HANDLE(root_bus->bridge))
        return false;
    struct acpi_pci_root *root = acpi_pci_find_root(ACPI_HANDLE(root_bus->bridge));
    return root && (root->osc_control_set & OSC_PCI_EXPRESS_NATIVE_HP_CONTROL);
}

// One ACPI object below a bridge's companion (depth 1).
acpi_status acpiphp_add_context(acpi_handle handle, u32, void *data, void **)
{
    auto *bridge = static_cast<struct acpiphp_bridge *>(data);
    struct pci_bus *pbus = bridge->pci_bus;
    unsigned long long adr;
    acpi_status status = acpi_evaluate_integer(handle, "_ADR", nullptr, &adr);
    if (ACPI_FAILURE(status)) {
        if (status != AE_NOT_FOUND)
            acpi_handle_printk(KERN_WARNING, handle, "can't evaluate _ADR (%#x)\n", status);
        return AE_OK;
    }
    struct acpi_device *adev = acpi_bus_get_acpi_device_noref(handle);
    if (!adev)
        return AE_OK;

    int device = (int)((adr >> 16) & 0xffff);
    int function = (int)(adr & 0xffff);

    acpi_lock_hp_context();
    struct acpiphp_context *context = acpiphp_init_context(adev);
    if (!context) {
        acpi_unlock_hp_context();
        acpi_handle_printk(KERN_ERR, handle, "No hotplug context\n");
        return AE_NOT_EXIST;
    }
    struct acpiphp_func *newfunc = &context->func;
    newfunc->function = (u8)function;
    newfunc->parent = bridge;
    acpi_unlock_hp_context();

    // A dock station's _EJ0 belongs to the dock, not to the slot.
    if (acpi_has_method(handle, "_EJ0") && !adev->flags.is_dock_station)
        newfunc->flags = FUNC_HAS_EJ0;
    if (acpi_has_method(handle, "_STA"))
        newfunc->flags |= FUNC_HAS_STA;

    struct acpiphp_slot *slot;
    list_for_each_entry(slot, &bridge->slots, node) {
        if (slot->device == device)
            goto slot_found;
    }

    slot = static_cast<struct acpiphp_slot *>(kzalloc(sizeof(*slot), GFP_KERNEL_CTX));
    if (!slot) {
        acpi_lock_hp_context();
        acpiphp_put_context(context);
        acpi_unlock_hp_context();
        return AE_NO_MEMORY;
    }
    slot->bus = bridge->pci_bus;
    slot->device = (u8)device;
    INIT_LIST_HEAD(&slot->funcs);
    list_add_tail(&slot->node, &bridge->slots);

    // Registered with the core only where native hot plug does not drive
    // the bridge's slot.
    if ((acpi_pci_check_ejectable(pbus, handle) || adev->flags.is_dock_station) &&
        !native_hotplug(bridge->pci_dev)) {
        unsigned long long sun;
        bridge->nr_slots++;
        status = acpi_evaluate_integer(handle, "_SUN", nullptr, &sun);
        if (ACPI_FAILURE(status))
            sun = (unsigned long long)bridge->nr_slots;
        pr_debug(GLUE "found ACPI PCI Hotplug slot %llu at PCI %04x:%02x:%02x\n", sun,
                 pci_domain_nr(pbus), pbus->number, device);
        int retval = acpiphp_register_hotplug_slot(slot, (unsigned int)sun);
        if (retval) {
            slot->slot = nullptr;
            bridge->nr_slots--;
            if (retval == -EBUSY)
                pr_warn(GLUE "Slot %llu already registered by another hotplug driver\n", sun);
            else
                pr_warn(GLUE "acpiphp_register_hotplug_slot failed (err code = 0x%x)\n",
                        retval);
        }
        // Even without the core's record the slot is still used.
    }

slot_found:
    newfunc->slot = slot;
    list_add_tail(&newfunc->sibling, &slot->funcs);

    u32 val;
    if (pci_bus_read_dev_vendor_id(pbus, PCI_DEVFN(device, function), &val, 60 * 1000))
        slot->flags |= SLOT_ENABLED;
    return AE_OK;
}

void cleanup_bridge(struct acpiphp_bridge *bridge)
{
    struct acpiphp_slot *slot;
    list_for_each_entry(slot, &bridge->slots, node) {
        struct acpiphp_func *func;
        list_for_each_entry(func, &slot->funcs, sibling) {
            struct acpi_device *adev = func_to_acpi_device(func);
            acpi_lock_hp_context();
            adev->hp->notify = nullptr;
            adev->hp->fixup = nullptr;
            acpi_unlock_hp_context();
        }
        slot->flags |= SLOT_IS_GOING_AWAY;
        if (slot->slot)
            acpiphp_unregister_hotplug_slot(slot);
    }
    mutex_lock(&bridge_mutex);
    list_del(&bridge->list);
    mutex_unlock(&bridge_mutex);
    acpi_lock_hp_context();
    bridge->is_going_away = true;
    acpi_unlock_hp_context();
}

// The highest bus number in use below `bus`.
unsigned char acpiphp_max_busnr(struct pci_bus *bus)
{
    unsigned char max = (unsigned char)bus->busn_res.start;
    struct pci_bus *tmp;
    list_for_each_entry(tmp, &bus->children, node) {
        unsigned char n = pci_bus_max_busnr(tmp);
        if (n > max)
            max = n;
    }
    return max;
}

void acpiphp_set_acpi_region(struct acpiphp_slot *slot)
{
    struct acpiphp_func *func;
    list_for_each_entry(func, &slot->funcs, sibling) {
        union acpi_object params[2];
        params[0].type = ACPI_TYPE_INTEGER;
        params[0].integer.value = ACPI_ADR_SPACE_PCI_CONFIG;
        params[1].type = ACPI_TYPE_INTEGER;
        params[1].integer.value = 1;
        struct acpi_object_list arg_list = {2, params};
        // Firmware without _REG needs nothing here.
        acpi_evaluate_object(func_to_handle(func), "_REG", &arg_list, nullptr);
    }
}

void check_hotplug_bridge(struct acpiphp_slot *slot, struct pci_dev *dev)
{
    struct acpiphp_func *func;
    if (!dev->subordinate)
        return;
    // A bridge that is itself one of the slot's functions.
    if (PCI_SLOT(dev->devfn) == slot->device) {
        list_for_each_entry(func, &slot->funcs, sibling) {
            if (PCI_FUNC(dev->devfn) == func->function) {
                dev->is_hotplug_bridge = 1;
                break;
            }
        }
    }
}

int acpiphp_rescan_slot(struct acpiphp_slot *slot)
{
    struct acpiphp_func *func;
    list_for_each_entry(func, &slot->funcs, sibling) {
        struct acpi_device *adev = func_to_acpi_device(func);
        acpi_bus_scan(adev->handle);
        if (acpi_device_enumerated(adev))
            acpi_device_set_power(adev, ACPI_STATE_D0);
    }
    return pci_scan_slot(slot->bus, PCI_DEVFN(slot->device, 0));
}

// Whether every function of the slot exists on its bus.
bool slot_functions_present(struct acpiphp_slot *slot)
{
    struct acpiphp_func *func;
    list_for_each_entry(func, &slot->funcs, sibling) {
        struct pci_dev *dev = pci_get_slot(slot->bus, PCI_DEVFN(slot->device, func->function));
        if (!dev)
            return false;
        pci_dev_put(dev);
    }
    return true;
}

// Under the PCI rescan lock.
void enable_slot(struct acpiphp_slot *slot)
{
    struct pci_bus *bus = slot->bus;
    struct pci_dev *dev;
    LIST_HEAD(add_list);

    acpiphp_rescan_slot(slot);
    int max = acpiphp_max_busnr(bus);
    for (int pass = 0; pass < 2; pass++) {
        list_for_each_entry(dev, &bus->devices, bus_list) {
            if (PCI_SLOT(dev->devfn) != slot->device)
                continue;
            if (!pci_is_bridge(dev))
                continue;
            max = pci_scan_bridge(bus, dev, max, pass);
            if (pass && dev->subordinate) {
                if (!dev->is_hotplug_bridge)
                    check_hotplug_bridge(slot, dev);
                pcibios_resource_survey_bus(dev->subordinate);
                __pci_bus_size_bridges(dev->subordinate, &add_list);
            }
        }
    }
    __pci_bus_assign_resources(bus, &add_list, nullptr);

    acpiphp_sanitize_bus(bus);
    list_for_each_entry(dev, &bus->devices, bus_list)
        pci_configure_slot(dev);
    acpiphp_set_acpi_region(slot);

    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (!dev->is_added)
            dev->current_state = PCI_D0;
    }
    pci_bus_add_devices(bus);

    slot->flags |= SLOT_ENABLED;
    if (!slot_functions_present(slot))
        slot->flags &= ~SLOT_ENABLED;
}

// The functions of one device number, last first.
template <typename Fn>
void for_each_slot_device_reverse(struct pci_bus *bus, u8 device, Fn fn)
{
    struct pci_dev *dev, *prev;
    list_for_each_entry_safe_reverse(dev, prev, &bus->devices, bus_list) {
        if (PCI_SLOT(dev->devfn) == device)
            fn(dev);
    }
}

// Under the PCI rescan lock.
void disable_slot(struct acpiphp_slot *slot)
{
    for_each_slot_device_reverse(slot->bus, slot->device,
                                 [](struct pci_dev *dev) { pci_stop_and_remove_bus_device(dev); });
    struct acpiphp_func *func;
    list_for_each_entry(func, &slot->funcs, sibling)
        acpi_bus_trim(func_to_acpi_device(func));
    slot->flags &= ~SLOT_ENABLED;
}

bool slot_no_hotplug(struct acpiphp_slot *slot)
{
    struct pci_bus *bus = slot->bus;
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (PCI_SLOT(dev->devfn) == slot->device && dev->ignore_hotplug)
            return true;
    }
    return false;
}

unsigned int get_slot_status(struct acpiphp_slot *slot)
{
    unsigned long long sta = 0;
    struct acpiphp_func *func;
    list_for_each_entry(func, &slot->funcs, sibling) {
        if (func->flags & FUNC_HAS_STA) {
            unsigned long long value;
            acpi_status status =
                acpi_evaluate_integer(func_to_handle(func), "_STA", nullptr, &value);
            if (ACPI_SUCCESS(status) && value) {
                sta = value;
                break;
            }
        } else {
            u32 dvid = 0;
            pci_bus_read_config_dword(slot->bus, PCI_DEVFN(slot->device, func->function),
                                      PCI_VENDOR_ID, &dvid);
            if (dvid != 0xffffffffu) {
                sta = ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_ENABLED | ACPI_STA_DEVICE_UI |
                      ACPI_STA_DEVICE_FUNCTIONING;
                break;
            }
        }
    }
    return (unsigned int)sta;
}

bool device_status_valid(unsigned int sta)
{
    // Enabled and functioning; present and shown do not matter here.
    unsigned int mask = ACPI_STA_DEVICE_ENABLED | ACPI_STA_DEVICE_FUNCTIONING;
    return (sta & mask) == mask;
}

void trim_stale_devices(struct pci_dev *dev)
{
    struct acpi_device *adev = ACPI_COMPANION(&dev->dev);
    struct pci_bus *bus = dev->subordinate;
    bool alive = dev->ignore_hotplug;

    if (adev) {
        unsigned long long sta;
        acpi_status status = acpi_evaluate_integer(adev->handle, "_STA", nullptr, &sta);
        alive = alive || (ACPI_SUCCESS(status) && device_status_valid((unsigned int)sta));
    }
    if (!alive)
        alive = pci_device_is_present(dev);

    if (!alive) {
        pci_stop_and_remove_bus_device(dev);
        if (adev)
            acpi_bus_trim(adev);
    } else if (bus) {
        struct pci_dev *child, *tmp;
        list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list)
            trim_stale_devices(child);
    }
}

// Under the PCI rescan lock.
void acpiphp_check_bridge(struct acpiphp_bridge *bridge)
{
    if (bridge->is_going_away)
        return;
    struct acpiphp_slot *slot;
    list_for_each_entry(slot, &bridge->slots, node) {
        if (slot_no_hotplug(slot)) {
            ; // the device's driver handles its own hot plug
        } else if (device_status_valid(get_slot_status(slot))) {
            for_each_slot_device_reverse(slot->bus, slot->device, trim_stale_devices);
            enable_slot(slot);
        } else {
            disable_slot(slot);
        }
    }
}

// Removes the functions whose I/O or memory resources could not be
// assigned, so that no driver binds a function it cannot reach.
void acpiphp_sanitize_bus(struct pci_bus *bus)
{
    struct pci_dev *dev, *tmp;
    list_for_each_entry_safe_reverse(dev, tmp, &bus->devices, bus_list) {
        for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++) {
            struct resource *res = &dev->resource[i];
            if ((res->flags & (IORESOURCE_MEM | IORESOURCE_IO)) && !res->start && res->end) {
                pci_stop_and_remove_bus_device(dev);
                break;
            }
        }
    }
}

void hotplug_event(u32 type, struct acpiphp_context *context)
{
    struct acpiphp_func *func = &context->func;
    struct acpiphp_slot *slot = func->slot;

    acpi_lock_hp_context();
    struct acpiphp_bridge *bridge = context->bridge;
    if (bridge)
        get_bridge(bridge);
    acpi_unlock_hp_context();

    pci_lock_rescan_remove();
    switch (type) {
    case ACPI_NOTIFY_BUS_CHECK:
        pr_debug(GLUE "Bus check in %s()\n", "hotplug_event");
        if (bridge)
            acpiphp_check_bridge(bridge);
        else if (!(slot->flags & SLOT_IS_GOING_AWAY))
            enable_slot(slot);
        break;
    case ACPI_NOTIFY_DEVICE_CHECK:
        pr_debug(GLUE "Device check in %s()\n", "hotplug_event");
        if (bridge) {
            acpiphp_check_bridge(bridge);
        } else if (!(slot->flags & SLOT_IS_GOING_AWAY)) {
            // Only a rescan that found new functions touches the bridge.
            if (acpiphp_rescan_slot(slot))
                acpiphp_check_bridge(func->parent);
        }
        break;
    case ACPI_NOTIFY_EJECT_REQUEST:
        pr_debug(GLUE "Eject request in %s()\n", "hotplug_event");
        acpiphp_disable_and_eject_slot(slot);
        break;
    }
    pci_unlock_rescan_remove();
    if (bridge)
        put_bridge(bridge);
}

int acpiphp_hotplug_notify(struct acpi_device *adev, u32 type)
{
    struct acpiphp_context *context = acpiphp_grab_context(adev);
    if (!context)
        return -ENODATA;
    hotplug_event(type, context);
    acpiphp_let_context_go(context);
    return 0;
}

void acpiphp_drop_bridge(struct acpiphp_bridge *bridge)
{
    if (pci_is_root_bus(bridge->pci_bus)) {
        acpi_lock_hp_context();
        struct acpi_device *adev = ACPI_COMPANION(bridge->pci_bus->bridge);
        struct acpiphp_root_context *root_context = to_acpiphp_root_context(adev->hp);
        adev->hp = nullptr;
        acpi_unlock_hp_context();
        kfree(root_context);
    }
    cleanup_bridge(bridge);
    put_bridge(bridge);
}

} // namespace

extern "C" {

void acpiphp_init(void)
{
    pr_info("acpiphp: ACPI Hot Plug PCI Controller Driver version: 0.5%s\n",
            acpiphp_disabled ? ", disabled by user; please report a bug" : "");
}

void acpiphp_check_host_bridge(struct acpi_device *adev)
{
    acpi_lock_hp_context();
    struct acpiphp_bridge *bridge = nullptr;
    if (adev->hp) {
        bridge = to_acpiphp_root_context(adev->hp)->root_bridge;
        if (bridge)
            get_bridge(bridge);
    }
    acpi_unlock_hp_context();
    if (!bridge)
        return;
    pci_lock_rescan_remove();
    acpiphp_check_bridge(bridge);
    pci_unlock_rescan_remove();
    put_bridge(bridge);
}

void acpiphp_enumerate_slots(struct pci_bus *bus)
{
    if (acpiphp_disabled)
        return;
    struct acpi_device *adev = ACPI_COMPANION(bus->bridge);
    if (!adev)
        return;
    acpi_handle handle = adev->handle;

    auto *bridge =
        static_cast<struct acpiphp_bridge *>(kzalloc(sizeof(struct acpiphp_bridge), GFP_KERNEL_CTX));
    if (!bridge) {
        acpi_handle_printk(KERN_ERR, handle, "No memory for bridge object\n");
        return;
    }
    INIT_LIST_HEAD(&bridge->slots);
    kref_init(&bridge->ref);
    bridge->pci_dev = pci_dev_get(bus->self);
    bridge->pci_bus = bus;
    get_device(&bus->dev);

    acpi_lock_hp_context();
    if (pci_is_root_bus(bridge->pci_bus)) {
        auto *root_context =
            static_cast<struct acpiphp_root_context *>(kzalloc(sizeof(struct acpiphp_root_context), GFP_KERNEL_CTX));
        if (!root_context)
            goto err;
        root_context->root_bridge = bridge;
        acpi_set_hp_context(adev, &root_context->hp);
    } else {
        // A bridge without our context is not ours (native hot plug, say).
        struct acpiphp_context *context = acpiphp_get_context(adev);
        if (!context)
            goto err;
        bridge->context = context;
        context->bridge = bridge;
        // The parent bridge holds the context; the child keeps it.
        get_bridge(context->func.parent);
    }
    acpi_unlock_hp_context();

    mutex_lock(&bridge_mutex);
    list_add(&bridge->list, &bridge_list);
    mutex_unlock(&bridge_mutex);

    {
        acpi_status status = acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, 1,
                                                 acpiphp_add_context, nullptr, bridge, nullptr);
        if (ACPI_FAILURE(status)) {
            acpi_handle_printk(KERN_ERR, handle, "failed to register slots\n");
            cleanup_bridge(bridge);
            put_bridge(bridge);
        }
    }
    return;

err:
    acpi_unlock_hp_context();
    put_device(&bus->dev);
    pci_dev_put(bridge->pci_dev);
    kfree(bridge);
}

void acpiphp_remove_slots(struct pci_bus *bus)
{
    if (acpiphp_disabled)
        return;
    struct acpiphp_bridge *bridge = nullptr, *b;
    mutex_lock(&bridge_mutex);
    list_for_each_entry(b, &bridge_list, list) {
        if (b->pci_bus == bus) {
            bridge = b;
            break;
        }
    }
    mutex_unlock(&bridge_mutex);
    if (bridge)
        acpiphp_drop_bridge(bridge);
}

int acpiphp_disable_and_eject_slot(struct acpiphp_slot *slot)
{
    if (slot->flags & SLOT_IS_GOING_AWAY)
        return -ENODEV;
    disable_slot(slot);
    struct acpiphp_func *func;
    list_for_each_entry(func, &slot->funcs, sibling) {
        if (func->flags & FUNC_HAS_EJ0) {
            acpi_handle handle = func_to_handle(func);
            if (ACPI_FAILURE(acpi_evaluate_ej0(handle)))
                acpi_handle_printk(KERN_ERR, handle, "_EJ0 failed\n");
            break;
        }
    }
    return 0;
}

int acpiphp_enable_slot(struct acpiphp_slot *slot)
{
    pci_lock_rescan_remove();
    if (slot->flags & SLOT_IS_GOING_AWAY) {
        pci_unlock_rescan_remove();
        return -ENODEV;
    }
    if (!(slot->flags & SLOT_ENABLED))
        enable_slot(slot);
    pci_unlock_rescan_remove();
    return 0;
}

int acpiphp_disable_slot(struct acpiphp_slot *slot)
{
    acpi_scan_lock_acquire();
    pci_lock_rescan_remove();
    int ret = acpiphp_disable_and_eject_slot(slot);
    pci_unlock_rescan_remove();
    acpi_scan_lock_release();
    return ret;
}

u8 acpiphp_get_power_status(struct acpiphp_slot *slot) { return slot->flags & SLOT_ENABLED; }

u8 acpiphp_get_latch_status(struct acpiphp_slot *slot)
{
    return !(get_slot_status(slot) & ACPI_STA_DEVICE_UI);
}

u8 acpiphp_get_adapter_status(struct acpiphp_slot *slot) { return !!get_slot_status(slot); }

} // extern "C"
