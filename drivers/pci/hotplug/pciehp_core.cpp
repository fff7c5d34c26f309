// The "pciehp" service driver: binds the hot-plug service of every PCI
// Express port with a slot, registers the slot with the hot-plug core, and
// starts its notifications; plus the choice, made once, whether slots are
// found through the ports' registers or through the firmware's ejectable
// objects.
#define MODULE_PARAM_PREFIX "pciehp."
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/moduleparam.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include "pciehp.h"

#define PCIE_MODULE_NAME "pciehp"

bool pciehp_debug;
bool pciehp_poll_mode;
int pciehp_poll_time;
bool pciehp_force;
static char *pciehp_detect_mode;

module_param(pciehp_debug, bool, 0644);
module_param(pciehp_poll_mode, bool, 0644);
module_param(pciehp_poll_time, int, 0644);
module_param(pciehp_force, bool, 0644);
module_param(pciehp_detect_mode, charp, 0444);

namespace {

// ---- slot detection: the ports' registers ("pcie") or the firmware's
// ejectable objects ("acpi")
enum { PCIEHP_DETECT_PCIE, PCIEHP_DETECT_ACPI, PCIEHP_DETECT_AUTO };
int slot_detection_mode = PCIEHP_DETECT_PCIE;
int dup_slot_id;
int acpi_slot_detected;
LIST_HEAD(dummy_slots);

struct dummy_slot {
    u32 number;
    struct list_head list;
};

int parse_detect_mode(void)
{
    if (!pciehp_detect_mode)
        return PCIEHP_DETECT_AUTO;
    if (!strcmp(pciehp_detect_mode, "pcie"))
        return PCIEHP_DETECT_PCIE;
    if (!strcmp(pciehp_detect_mode, "acpi"))
        return PCIEHP_DETECT_ACPI;
    if (!strcmp(pciehp_detect_mode, "auto"))
        return PCIEHP_DETECT_AUTO;
    printk(KERN_WARNING "%s: bad specifier '%s' for pciehp_detect_mode. Use default\n", PCIE_MODULE_NAME,
           pciehp_detect_mode);
    return PCIEHP_DETECT_AUTO;
}

// The temporary driver of the automatic choice: it records every port's
// slot number and whether firmware describes an ejectable card below it,
// and binds nothing.
int dummy_probe(struct pcie_device *dev)
{
    u32 slot_cap;
    struct pci_dev *pdev = dev->port;
    auto *slot = static_cast<struct dummy_slot *>(kzalloc(sizeof(struct dummy_slot), GFP_KERNEL_CTX));
    if (!slot)
        return -ENOMEM;
    pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &slot_cap);
    slot->number = (slot_cap & PCI_EXP_SLTCAP_PSN) >> 19;
    struct dummy_slot *tmp;
    list_for_each_entry(tmp, &dummy_slots, list) {
        if (tmp->number == slot->number)
            dup_slot_id++;
    }
    list_add_tail(&slot->list, &dummy_slots);
    if (!acpi_slot_detected && acpi_pci_detect_ejectable(nullptr))
        acpi_slot_detected = 1;
    return -ENODEV;
}

struct pcie_port_service_driver dummy_driver = [] {
    struct pcie_port_service_driver d{};
    d.name = "pciehp_dummy";
    d.port_type = PCIE_ANY_PORT;
    d.service = PCIE_PORT_SERVICE_HP;
    d.probe = dummy_probe;
    return d;
}();

int select_detection_mode(void)
{
    struct dummy_slot *slot, *tmp;
    if (pcie_port_service_register(&dummy_driver))
        return PCIEHP_DETECT_ACPI;
    pcie_port_service_unregister(&dummy_driver);
    list_for_each_entry_safe(slot, tmp, &dummy_slots, list) {
        list_del(&slot->list);
        kfree(slot);
    }
    if (acpi_slot_detected && dup_slot_id)
        return PCIEHP_DETECT_ACPI;
    return PCIEHP_DETECT_PCIE;
}

// ---- the slot's operations for the hot-plug core
struct slot *hp_slot(struct hotplug_slot *hotplug_slot) { return static_cast<struct slot *>(hotplug_slot->private_); }

int set_attention_status(struct hotplug_slot *hotplug_slot, u8 status)
{
    hotplug_slot->info->attention_status = status;
    pciehp_set_attention_status(hp_slot(hotplug_slot), status);
    return 0;
}

int enable_slot(struct hotplug_slot *hotplug_slot) { return pciehp_sysfs_enable_slot(hp_slot(hotplug_slot)); }
int disable_slot(struct hotplug_slot *hotplug_slot) { return pciehp_sysfs_disable_slot(hp_slot(hotplug_slot)); }

int get_power_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
    pciehp_get_power_status(hp_slot(hotplug_slot), value);
    return 0;
}
int get_attention_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
    pciehp_get_attention_status(hp_slot(hotplug_slot), value);
    return 0;
}
int get_latch_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
    pciehp_get_latch_status(hp_slot(hotplug_slot), value);
    return 0;
}
int get_adapter_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
    pciehp_get_adapter_status(hp_slot(hotplug_slot), value);
    return 0;
}
int reset_slot(struct hotplug_slot *hotplug_slot, int probe)
{
    return pciehp_reset_slot(hp_slot(hotplug_slot), probe);
}

// The core calls this at deregistration.
void release_slot(struct hotplug_slot *hotplug_slot)
{
    kfree(hotplug_slot->ops);
    kfree(hotplug_slot->info);
    kfree(hotplug_slot);
}

int init_slot(struct controller *ctrl)
{
    struct slot *slot = ctrl->slot;
    struct hotplug_slot *hotplug = nullptr;
    struct hotplug_slot_info *info = nullptr;
    struct hotplug_slot_ops *ops = nullptr;
    char name[10];
    int retval = -ENOMEM;

    hotplug = static_cast<struct hotplug_slot *>(kzalloc(sizeof(*hotplug), GFP_KERNEL_CTX));
    if (!hotplug)
        goto out;
    info = static_cast<struct hotplug_slot_info *>(kzalloc(sizeof(*info), GFP_KERNEL_CTX));
    if (!info)
        goto out;
    ops = static_cast<struct hotplug_slot_ops *>(kzalloc(sizeof(*ops), GFP_KERNEL_CTX));
    if (!ops)
        goto out;

    ops->enable_slot = enable_slot;
    ops->disable_slot = disable_slot;
    ops->get_power_status = get_power_status;
    ops->get_adapter_status = get_adapter_status;
    ops->reset_slot = reset_slot;
    if (MRL_SENS(ctrl))
        ops->get_latch_status = get_latch_status;
    if (ATTN_LED(ctrl)) {
        ops->get_attention_status = get_attention_status;
        ops->set_attention_status = set_attention_status;
    }

    hotplug->info = info;
    hotplug->private_ = slot;
    hotplug->release = release_slot;
    hotplug->ops = ops;
    slot->hotplug_slot = hotplug;
    snprintf(name, sizeof(name), "%u", PSN(ctrl));

    ctrl_dbg(ctrl, "Registering domain:bus:dev=%04x:%02x:00 sun=%x\n", pci_domain_nr(ctrl->pcie->port->subordinate),
             ctrl->pcie->port->subordinate->number, PSN(ctrl));
    retval = __pci_hp_register(hotplug, ctrl->pcie->port->subordinate, 0, name, nullptr, PCIE_MODULE_NAME);
    if (retval)
        ctrl_err(ctrl, "pci_hp_register failed with error %d\n", retval);
out:
    if (retval) {
        kfree(ops);
        kfree(info);
        kfree(hotplug);
        slot->hotplug_slot = nullptr;
    }
    return retval;
}

void cleanup_slot(struct controller *ctrl) { pci_hp_deregister(ctrl->slot->hotplug_slot); }

int pciehp_probe(struct pcie_device *dev)
{
    int rc;
    struct controller *ctrl;
    struct slot *slot;
    u8 occupied, poweron;

    if (pciehp_force)
        dev_info(&dev->device, "Bypassing BIOS check for pciehp use on %s\n", pci_name(dev->port));
    else if (pciehp_acpi_slot_detection_check(dev->port))
        goto err_out_none;

    // A port without a secondary bus has no slot to drive.
    if (!dev->port->subordinate) {
        dev_err(&dev->device, "Hotplug bridge without secondary bus, ignoring\n");
        goto err_out_none;
    }

    ctrl = pcie_init(dev);
    if (!ctrl) {
        dev_err(&dev->device, "Controller initialization failed\n");
        goto err_out_none;
    }
    set_service_data(dev, ctrl);

    rc = init_slot(ctrl);
    if (rc) {
        if (rc == -EBUSY)
            ctrl_warn(ctrl, "Slot already registered by another hotplug driver\n");
        else
            ctrl_err(ctrl, "Slot initialization failed\n");
        goto err_out_release_ctlr;
    }

    rc = pcie_init_notification(ctrl);
    if (rc) {
        ctrl_err(ctrl, "Notification initialization failed\n");
        goto err_out_free_ctrl_slot;
    }

    // Check whether the slot already holds a card.
    slot = ctrl->slot;
    pciehp_get_adapter_status(slot, &occupied);
    pciehp_get_power_status(slot, &poweron);
    if (occupied && pciehp_force) {
        mutex_lock(&slot->hotplug_lock);
        pciehp_enable_slot(slot);
        mutex_unlock(&slot->hotplug_lock);
    }
    // An empty slot left powered by firmware is turned off.  A slot whose
    // presence bit says empty while enumeration found a card in it (the
    // firmware drives that slot another way) is not: the card works.
    if (!occupied) {
        struct pci_dev *card = pci_get_slot(dev->port->subordinate, PCI_DEVFN(0, 0));
        if (card) {
            occupied = 1;
            pci_dev_put(card);
        }
    }
    if (POWER_CTRL(ctrl) && poweron && !occupied)
        pciehp_power_off_slot(slot);
    return 0;

err_out_free_ctrl_slot:
    cleanup_slot(ctrl);
err_out_release_ctlr:
    pciehp_release_ctrl(ctrl);
err_out_none:
    return -ENODEV;
}

void pciehp_remove(struct pcie_device *dev)
{
    auto *ctrl = static_cast<struct controller *>(get_service_data(dev));
    // Events name the slot: stop them, and let those already queued
    // finish, before the core frees the slot's name with its record.
    // (An event drained by the first flush may start the button's delay
    // again: cancel after it, and drain what the cancel let through.)
    pcie_shutdown_notification(ctrl);
    flush_workqueue(ctrl->slot->wq);
    cancel_delayed_work_sync(&ctrl->slot->work);
    flush_workqueue(ctrl->slot->wq);
    cleanup_slot(ctrl);
    pciehp_release_ctrl(ctrl);
}

int pciehp_suspend(struct pcie_device *) { return 0; }

int pciehp_resume(struct pcie_device *dev)
{
    auto *ctrl = static_cast<struct controller *>(get_service_data(dev));
    struct slot *slot = ctrl->slot;
    u8 status;

    pcie_enable_notification(ctrl);
    // The card may have come or gone while the system slept.
    pciehp_get_adapter_status(slot, &status);
    mutex_lock(&slot->hotplug_lock);
    if (status)
        pciehp_enable_slot(slot);
    else
        pciehp_disable_slot(slot);
    mutex_unlock(&slot->hotplug_lock);
    return 0;
}

struct pcie_port_service_driver hpdriver_portdrv = [] {
    struct pcie_port_service_driver d{};
    d.name = PCIE_MODULE_NAME;
    d.port_type = PCIE_ANY_PORT;
    d.service = PCIE_PORT_SERVICE_HP;
    d.probe = pciehp_probe;
    d.remove = pciehp_remove;
    d.suspend = pciehp_suspend;
    d.resume = pciehp_resume;
    return d;
}();

int pcied_init(void)
{
    int retval;
    pciehp_acpi_slot_detection_init();
    retval = pcie_port_service_register(&hpdriver_portdrv);
    if (pciehp_debug)
        printk(KERN_DEBUG "%s: pcie_port_service_register = %d\n", PCIE_MODULE_NAME, retval);
    if (retval) {
        if (pciehp_debug)
            printk(KERN_DEBUG "%s: Failure to register service\n", PCIE_MODULE_NAME);
    } else {
        printk(KERN_INFO "%s: PCI Express Hot Plug Controller Driver version: 0.4\n", PCIE_MODULE_NAME);
    }
    return retval;
}

} // namespace

extern "C" {

int pciehp_acpi_slot_detection_init(void)
{
    slot_detection_mode = parse_detect_mode();
    if (slot_detection_mode != PCIEHP_DETECT_AUTO)
        goto out;
    slot_detection_mode = select_detection_mode();
out:
    if (slot_detection_mode == PCIEHP_DETECT_ACPI)
        printk(KERN_INFO "%s: Using ACPI for slot detection.\n", PCIE_MODULE_NAME);
    return 0;
}

int pciehp_acpi_slot_detection_check(struct pci_dev *)
{
    if (slot_detection_mode != PCIEHP_DETECT_ACPI)
        return 0;
    if (acpi_pci_detect_ejectable(nullptr))
        return 0;
    return -ENODEV;
}

} // extern "C"

device_initcall(pcied_init);
