// Which services a PCI Express port offers, and their devices on the
// "pci_express" bus.  Each service's interrupt sources are silenced here
// until the driver that claims the service binds.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/pci-acpi.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/pcieport.h>
#include <tovix/printk.h>
#include <tovix/gfp.h>
#include <tovix/slab.h>
#include <tovix/x86/acpi.h>

#include <tovix/aer.h>

namespace {

void release_pcie_device(struct device *dev) { kfree(to_pcie_device(dev)); }

// The services the port has hardware for, out of `capabilities`; the
// sources of their interrupts are turned off on the way.
int get_port_device_capability(struct pci_dev *dev)
{
    int services = 0;
    int cap_mask = PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP | PCIE_PORT_SERVICE_VC;
    if (pci_aer_available())
        cap_mask |= PCIE_PORT_SERVICE_AER;

    if (pcie_ports_auto) {
        // No firmware root for the port: it keeps no services.
        if (pcie_port_acpi_setup(dev, &cap_mask))
            return 0;
    }

    if ((cap_mask & PCIE_PORT_SERVICE_HP) && (pcie_caps_reg(dev) & PCI_EXP_FLAGS_SLOT)) {
        u32 reg32 = 0;
        pcie_capability_read_dword(dev, PCI_EXP_SLTCAP, &reg32);
        if (reg32 & PCI_EXP_SLTCAP_HPC) {
            services |= PCIE_PORT_SERVICE_HP;
            // Nothing may interrupt before the hot-plug driver has the slot.
            pcie_capability_clear_word(dev, PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_HPIE);
        }
    }
    if ((cap_mask & PCIE_PORT_SERVICE_AER) && pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR)) {
        services |= PCIE_PORT_SERVICE_AER;
        pci_disable_pcie_error_reporting(dev);
    }
    // No driver claims virtual channels; the device only marks the port.
    if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_VC))
        services |= PCIE_PORT_SERVICE_VC;
    if ((cap_mask & PCIE_PORT_SERVICE_PME) && pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT) {
        services |= PCIE_PORT_SERVICE_PME;
        pcie_pme_interrupt_enable(dev, false);
    }
    return services;
}

int pcie_device_init(struct pci_dev *pdev, int service, int irq)
{
    struct pcie_device *pcie = (struct pcie_device *)kzalloc(sizeof(*pcie), GFP_KERNEL_CTX);
    if (!pcie)
        return -ENOMEM;
    pcie->port = pdev;
    pcie->irq = irq;
    pcie->service = (u32)service;

    struct device *device = &pcie->device;
    device->bus = &pcie_port_bus_type;
    device->release = release_pcie_device;
    dev_set_name(device, "%s:pcie%02x", pci_name(pdev),
                 ((pci_pcie_type(pdev) - PCIE_RC_PORT) << 4) | service);
    device->parent = &pdev->dev;
    // Nothing suspends devices asynchronously yet: there is no flag to set.
    int retval = device_register(device);
    if (retval) {
        put_device(device);
        return retval;
    }
    return 0;
}

int remove_iter(struct device *dev, void *)
{
    if (dev->bus == &pcie_port_bus_type)
        device_unregister(dev);
    return 0;
}

int suspend_iter(struct device *dev, void *)
{
    if (dev->bus == &pcie_port_bus_type && dev->driver) {
        struct pcie_port_service_driver *service_driver = to_service_driver(dev->driver);
        if (service_driver->suspend)
            service_driver->suspend(to_pcie_device(dev));
    }
    return 0;
}

int resume_iter(struct device *dev, void *)
{
    if (dev->bus == &pcie_port_bus_type && dev->driver) {
        struct pcie_port_service_driver *service_driver = to_service_driver(dev->driver);
        if (service_driver->resume)
            service_driver->resume(to_pcie_device(dev));
    }
    return 0;
}

} // namespace

extern "C" {

int pcie_port_acpi_setup(struct pci_dev *port, int *mask)
{
    if (acpi_pci_disabled)
        return 0;
    struct pci_bus *bus = port->bus;
    while (bus->parent)
        bus = bus->parent;
    if (!bus->bridge || !bus->bridge->acpi_node.companion)
        return -EINVAL;
    struct acpi_pci_root *root = acpi_pci_find_root(bus->bridge->acpi_node.companion->handle);
    if (!root)
        return -ENODEV;
    // What _OSC granted the OS; the rest stays with the firmware.
    *mask = PCIE_PORT_SERVICE_VC;
    if (root->osc_control_set & OSC_PCI_EXPRESS_NATIVE_HP_CONTROL)
        *mask |= PCIE_PORT_SERVICE_HP;
    if (root->osc_control_set & OSC_PCI_EXPRESS_PME_CONTROL)
        *mask |= PCIE_PORT_SERVICE_PME;
    if (root->osc_control_set & OSC_PCI_EXPRESS_AER_CONTROL)
        *mask |= PCIE_PORT_SERVICE_AER;
    return 0;
}

int pcie_port_device_register(struct pci_dev *dev)
{
    int status = pci_enable_device(dev);
    if (status)
        return status;
    if (pcie_ports_disabled)
        return 0;

    int capabilities = get_port_device_capability(dev);
    if (!capabilities)
        return 0;

    pci_set_master(dev);

    int irqs[PCIE_PORT_DEVICE_MAXSERVICES];
    if (dev->irq) {
        for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
            irqs[i] = (int)dev->irq;
        irqs[PCIE_PORT_SERVICE_VC_SHIFT] = -1;
    } else {
        // Without an interrupt only the services that can poll remain.
        for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
            irqs[i] = -1;
        capabilities &= PCIE_PORT_SERVICE_VC | PCIE_PORT_SERVICE_HP;
        if (!capabilities) {
            pci_disable_device(dev);
            return -ENODEV;
        }
    }

    int nr_service = 0;
    for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++) {
        int service = 1 << i;
        if (!(capabilities & service))
            continue;
        if (!pcie_device_init(dev, service, irqs[i]))
            nr_service++;
    }
    if (!nr_service) {
        pci_disable_device(dev);
        return -ENODEV;
    }
    return 0;
}

void pcie_port_device_remove(struct pci_dev *dev)
{
    device_for_each_child(&dev->dev, nullptr, remove_iter);
    pci_disable_device(dev);
}

int pcie_port_device_suspend(struct device *dev) { return device_for_each_child(dev, nullptr, suspend_iter); }

int pcie_port_device_resume(struct device *dev) { return device_for_each_child(dev, nullptr, resume_iter); }

} // extern "C"
