// I/O APICs that sit on the PCI bus as functions of their own (class
// I/O APIC or I/OxAPIC), described in the ACPI namespace with their GSI
// base: the driver enables the function, claims its register window and
// hands both to the platform's I/O APIC registration.
#include <tovix/acpi_bus.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/x86/acpi.h>

namespace {

struct ioapic {
    void *handle;
    u32 gsi_base;
};

constexpr u32 CLASS_IOAPIC = 0x080010;
constexpr u32 CLASS_IOXAPIC = 0x080020;

// The _GSB method of the function's ACPI object: 0 and the base, or an
// error when the object or the method is missing.
int evaluate_gsb(struct pci_dev *dev, void **handle, u32 *gsi_base)
{
    acpi_handle h = ACPI_HANDLE(&dev->dev);
    if (!h)
        return -ENODEV;
    unsigned long long gsb;
    if (ACPI_FAILURE(acpi_evaluate_integer(h, "_GSB", nullptr, &gsb)))
        return -ENODEV;
    *handle = h;
    *gsi_base = (u32)gsb;
    return 0;
}

int ioapic_probe(struct pci_dev *dev, const struct pci_device_id *)
{
    void *handle = nullptr;
    u32 gsi_base = 0;
    if (evaluate_gsb(dev, &handle, &gsi_base))
        return -EINVAL;

    auto *ioapic = static_cast<struct ioapic *>(kzalloc(sizeof(struct ioapic), GFP_KERNEL_CTX));
    if (!ioapic)
        return -ENOMEM;
    ioapic->handle = handle;
    ioapic->gsi_base = gsi_base;
    const char *type = dev->class_ == CLASS_IOAPIC ? "IOAPIC" : "IOxAPIC";

    if (pci_enable_device(dev) < 0)
        goto free;
    pci_set_master(dev);
    if (pci_request_region(dev, 0, type))
        goto disable;
    if (acpi_register_ioapic(handle, pci_resource_start(dev, 0), gsi_base))
        goto release;
    pci_set_drvdata(dev, ioapic);
    dev_info(&dev->dev, "%s at %pR, GSI %u\n", type, &dev->resource[0], gsi_base);
    return 0;

release:
    pci_release_region(dev, 0);
disable:
    pci_disable_device(dev);
free:
    kfree(ioapic);
    return -ENODEV;
}

void ioapic_remove(struct pci_dev *dev)
{
    auto *ioapic = static_cast<struct ioapic *>(pci_get_drvdata(dev));
    acpi_unregister_ioapic(ioapic->handle, ioapic->gsi_base);
    pci_release_region(dev, 0);
    pci_disable_device(dev);
    kfree(ioapic);
}

const struct pci_device_id ioapic_devices[] = {
    {.vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,
     .class_ = CLASS_IOAPIC, .class_mask = 0xffffff, .driver_data = 0},
    {.vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,
     .class_ = CLASS_IOXAPIC, .class_mask = 0xffffff, .driver_data = 0},
    {},
};

constexpr struct pci_driver make_driver()
{
    struct pci_driver d{};
    d.name = "ioapic";
    d.id_table = ioapic_devices;
    d.probe = ioapic_probe;
    d.remove = ioapic_remove;
    return d;
}
constinit struct pci_driver ioapic_driver = make_driver();

int ioapic_init() { return pci_register_driver(&ioapic_driver); }
device_initcall(ioapic_init);

} // namespace
