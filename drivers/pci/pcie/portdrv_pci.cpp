// The "pcieport" PCI driver: binds Root Ports and switch ports, creates
// their service devices, and passes power and error-recovery events on to
// the service drivers bound below.
#include <tovix/aer.h>
#include <tovix/device.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/pcieport.h>
#include <tovix/printk.h>
#include <tovix/string.h>

#include "portdrv.h"

extern "C" {

bool pcie_ports_disabled;
bool pcie_ports_auto = true;
bool pcie_pme_msi_disabled;
bool pciehp_msi_disabled;

void pcie_clear_root_pme_status(struct pci_dev *dev) { pcie_capability_set_dword(dev, PCI_EXP_RTSTA, PCI_EXP_RTSTA_PME); }

} // extern "C"

namespace {

bool has_prefix(const char *s, const char *p) { return !strncmp(s, p, strlen(p)); }

int __init pcie_port_setup(char *str)
{
    if (has_prefix(str, "compat")) {
        pcie_ports_disabled = true;
    } else if (has_prefix(str, "native")) {
        pcie_ports_disabled = false;
        pcie_ports_auto = false;
    } else if (has_prefix(str, "auto")) {
        pcie_ports_disabled = false;
        pcie_ports_auto = true;
    }
    return 1;
}

int __init pciehp_setup(char *str)
{
    if (has_prefix(str, "nomsi"))
        pciehp_msi_disabled = true;
    return 1;
}

int __init pcie_pme_setup(char *str)
{
    if (has_prefix(str, "nomsi"))
        pcie_pme_msi_disabled = true;
    return 1;
}

// ---- power

struct pcie_port_d3cold_walk {
    bool no_d3cold;
    unsigned int d3cold_delay;
};

int pcie_port_d3cold_walk_cb(struct pci_dev *dev, void *data)
{
    struct pcie_port_d3cold_walk *walk = (struct pcie_port_d3cold_walk *)data;
    if (dev->no_d3cold)
        walk->no_d3cold = true;
    if (dev->d3cold_delay > walk->d3cold_delay)
        walk->d3cold_delay = dev->d3cold_delay;
    return 0;
}

int pcie_port_resume_noirq(struct device *dev)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    if (pci_pcie_type(pdev) == PCI_EXP_TYPE_ROOT_PORT)
        pcie_clear_root_pme_status(pdev);
    return 0;
}

int pcie_port_runtime_suspend(struct device *dev)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    struct pcie_port_d3cold_walk walk = {false, 10};
    if (pdev->subordinate)
        pci_walk_bus(pdev->subordinate, pcie_port_d3cold_walk_cb, &walk);
    pdev->no_d3cold = walk.no_d3cold;
    pdev->d3cold_delay = walk.d3cold_delay;
    return 0;
}

int pcie_port_runtime_resume(struct device *) { return 0; }

int pme_poll_cb(struct pci_dev *dev, void *data)
{
    if (dev->pme_poll)
        *(bool *)data = true;
    return 0;
}

int pcie_port_runtime_idle(struct device *dev)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    bool pme_poll = false;
    if (pdev->subordinate)
        pci_walk_bus(pdev->subordinate, pme_poll_cb, &pme_poll);
    // A port whose children need no polling may go to sleep later; run-time
    // suspend has nothing to do yet, so no request is scheduled.  Never
    // suspend synchronously from here.
    return -EBUSY;
}

constexpr struct dev_pm_ops pcie_portdrv_pm_ops = [] {
    struct dev_pm_ops o{};
    o.suspend = pcie_port_device_suspend;
    o.resume = pcie_port_device_resume;
    o.freeze = pcie_port_device_suspend;
    o.thaw = pcie_port_device_resume;
    o.poweroff = pcie_port_device_suspend;
    o.restore = pcie_port_device_resume;
    o.resume_noirq = pcie_port_resume_noirq;
    o.runtime_suspend = pcie_port_runtime_suspend;
    o.runtime_resume = pcie_port_runtime_resume;
    o.runtime_idle = pcie_port_runtime_idle;
    return o;
}();

// ---- binding

int pcie_portdrv_probe(struct pci_dev *dev, const struct pci_device_id *)
{
    if (!pci_is_pcie(dev) ||
        (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT && pci_pcie_type(dev) != PCI_EXP_TYPE_UPSTREAM &&
         pci_pcie_type(dev) != PCI_EXP_TYPE_DOWNSTREAM))
        return -ENODEV;
    if (!dev->irq && dev->pin)
        dev_warn(&dev->dev, "device [%04x:%04x] has invalid IRQ; check vendor BIOS\n", dev->vendor, dev->device);
    int status = pcie_port_device_register(dev);
    if (status)
        return status;
    pci_save_state(dev);
    // Ports stay out of D3cold: what sits below would lose power unseen.
    dev->d3cold_allowed = false;
    return 0;
}

void pcie_portdrv_remove(struct pci_dev *dev) { pcie_port_device_remove(dev); }

// ---- error recovery: each step asks the service drivers below the port

struct portdrv_vote {
    struct pci_dev *port;
    pci_channel_state_t state;
    pci_ers_result_t result;
};

const struct pci_error_handlers *child_err_handler(struct device *device)
{
    if (device->bus != &pcie_port_bus_type || !device->driver)
        return nullptr;
    return to_service_driver(device->driver)->err_handler;
}

int error_detected_iter(struct device *device, void *data)
{
    struct portdrv_vote *vote = (struct portdrv_vote *)data;
    const struct pci_error_handlers *err_handler = child_err_handler(device);
    if (err_handler && err_handler->error_detected)
        vote->result = merge_result(vote->result, err_handler->error_detected(vote->port, vote->state));
    return 0;
}

int mmio_enabled_iter(struct device *device, void *data)
{
    struct portdrv_vote *vote = (struct portdrv_vote *)data;
    const struct pci_error_handlers *err_handler = child_err_handler(device);
    if (err_handler && err_handler->mmio_enabled)
        vote->result = merge_result(vote->result, err_handler->mmio_enabled(vote->port));
    return 0;
}

int slot_reset_iter(struct device *device, void *data)
{
    struct portdrv_vote *vote = (struct portdrv_vote *)data;
    const struct pci_error_handlers *err_handler = child_err_handler(device);
    if (err_handler && err_handler->slot_reset)
        vote->result = merge_result(vote->result, err_handler->slot_reset(vote->port));
    return 0;
}

int resume_iter(struct device *device, void *data)
{
    struct portdrv_vote *vote = (struct portdrv_vote *)data;
    const struct pci_error_handlers *err_handler = child_err_handler(device);
    if (err_handler && err_handler->resume)
        err_handler->resume(vote->port);
    return 0;
}

pci_ers_result_t pcie_portdrv_error_detected(struct pci_dev *dev, pci_channel_state_t error)
{
    struct portdrv_vote vote = {dev, error, PCI_ERS_RESULT_CAN_RECOVER};
    device_for_each_child(&dev->dev, &vote, error_detected_iter);
    return vote.result;
}

pci_ers_result_t pcie_portdrv_mmio_enabled(struct pci_dev *dev)
{
    struct portdrv_vote vote = {dev, 0, PCI_ERS_RESULT_RECOVERED};
    device_for_each_child(&dev->dev, &vote, mmio_enabled_iter);
    return vote.result;
}

pci_ers_result_t pcie_portdrv_slot_reset(struct pci_dev *dev)
{
    if (dev->error_state == pci_channel_io_frozen) {
        dev->state_saved = true;
        pci_restore_state(dev);
        if (!pci_enable_device(dev))
            pci_set_master(dev);
        pci_enable_pcie_error_reporting(dev);
    }
    struct portdrv_vote vote = {dev, 0, PCI_ERS_RESULT_RECOVERED};
    device_for_each_child(&dev->dev, &vote, slot_reset_iter);
    return vote.result;
}

void pcie_portdrv_err_resume(struct pci_dev *dev)
{
    struct portdrv_vote vote = {dev, 0, PCI_ERS_RESULT_NONE};
    device_for_each_child(&dev->dev, &vote, resume_iter);
}

// No link reset and no reset notification: the services below decide.
constexpr struct pci_error_handlers pcie_portdrv_err_handler = [] {
    struct pci_error_handlers h{};
    h.error_detected = pcie_portdrv_error_detected;
    h.mmio_enabled = pcie_portdrv_mmio_enabled;
    h.slot_reset = pcie_portdrv_slot_reset;
    h.resume = pcie_portdrv_err_resume;
    return h;
}();

const struct pci_device_id port_pci_ids[] = {
    {.vendor = PCI_ANY_ID,
     .device = PCI_ANY_ID,
     .subvendor = PCI_ANY_ID,
     .subdevice = PCI_ANY_ID,
     .class_ = (PCI_CLASS_BRIDGE_PCI << 8) | 0x00,
     .class_mask = ~0u,
     .driver_data = 0},
    {},
};

constinit struct pci_driver pcie_portdriver = [] {
    struct pci_driver d{};
    d.name = "pcieport";
    d.id_table = port_pci_ids;
    d.probe = pcie_portdrv_probe;
    d.remove = pcie_portdrv_remove;
    d.err_handler = &pcie_portdrv_err_handler;
    d.driver.pm = &pcie_portdrv_pm_ops;
    return d;
}();

int __init dmi_pcie_pme_disable_msi(const struct dmi_system_id *d)
{
    pr_notice("%s detected: will not use MSI for PCIe PME signaling\n", d->ident);
    pcie_pme_msi_disabled = true;
    return 0;
}

const struct dmi_system_id pcie_portdrv_dmi_table[] = {
    {
        .callback = dmi_pcie_pme_disable_msi,
        .ident = "MSI Wind U-100",
        .matches = {DMI_MATCH(DMI_SYS_VENDOR, "MICRO-STAR INTERNATIONAL CO., LTD"),
                    DMI_MATCH(DMI_PRODUCT_NAME, "U-100")},
        .driver_data = nullptr,
    },
    {},
};

int __init pcie_portdrv_init(void)
{
    if (pcie_ports_disabled)
        return pci_register_driver(&pcie_portdriver);
    dmi_check_system(pcie_portdrv_dmi_table);
    int retval = pcie_port_bus_register();
    if (retval) {
        pr_warn("PCIE: bus_register error: %d\n", retval);
        return retval;
    }
    retval = pci_register_driver(&pcie_portdriver);
    if (retval)
        pcie_port_bus_unregister();
    return retval;
}

} // namespace

__setup("pcie_ports=", pcie_port_setup);
__setup("pcie_hp=", pciehp_setup);
__setup("pcie_pme=", pcie_pme_setup);
device_initcall(pcie_portdrv_init);
