// PCI on ACPI: host bridges described in the namespace ("PNP0A03") as root
// buses, interrupt links ("PNP0C0F") with their penalty table, routing of
// a function's pin through _PRT, slots named by _SUN, and the glue that
// gives PCI devices their namespace companions and platform power hooks.
//
// _OSC traffic of every root is serialised by one mutex; links and their
// penalties by another.  Routing and link allocation sleep (they evaluate
// AML): call them from process context.
#pragma once

#include <tovix/acpi_bus.h>
#include <tovix/ioport.h>
#include <tovix/types.h>

struct pci_bus;
struct pci_dev;

// _OSC support bits of a host bridge.
#define OSC_PCI_EXT_CONFIG_SUPPORT 0x00000001
#define OSC_PCI_ASPM_SUPPORT 0x00000002
#define OSC_PCI_CLOCK_PM_SUPPORT 0x00000004
#define OSC_PCI_SEGMENT_GROUPS_SUPPORT 0x00000008
#define OSC_PCI_MSI_SUPPORT 0x00000010
#define OSC_PCI_SUPPORT_MASKS 0x0000001f
// _OSC control bits.
#define OSC_PCI_EXPRESS_NATIVE_HP_CONTROL 0x00000001
#define OSC_PCI_SHPC_NATIVE_HP_CONTROL 0x00000002
#define OSC_PCI_EXPRESS_PME_CONTROL 0x00000004
#define OSC_PCI_EXPRESS_AER_CONTROL 0x00000008
#define OSC_PCI_EXPRESS_CAPABILITY_CONTROL 0x00000010
#define OSC_PCI_CONTROL_MASKS 0x0000001f

// One ACPI host bridge; the ACPI device's driver_data.
struct acpi_pci_root {
    struct acpi_device *device;
    struct pci_bus *bus;
    u16 segment;
    struct resource secondary; // bus numbers behind the bridge
    u32 osc_support_set;
    u32 osc_control_set;
    phys_addr_t mcfg_addr; // from _CBA, 0 if none
};

extern "C" {

// The kit's name of a status ("AE_NOT_FOUND"), for the messages below.
const char *acpi_format_exception(acpi_status status);

// ---- root bridges ---------------------------------------------------------
bool acpi_is_root_bridge(acpi_handle handle);
struct acpi_pci_root *acpi_pci_find_root(acpi_handle handle);
acpi_status acpi_pci_osc_control_set(acpi_handle handle, u32 *mask, u32 req);
// With a reference the caller drops (pci_dev_put), or null.
struct pci_dev *acpi_get_pci_dev(acpi_handle handle);
// The x86 root scan for one bridge (arch/x86/pci/acpi.cpp).
struct pci_bus *pci_acpi_scan_root(struct acpi_pci_root *root);
// Rechecks the ACPI hot-plug slots below a root (drivers/pci/hotplug).
void acpiphp_check_host_bridge(struct acpi_device *adev);

// ---- interrupt links ------------------------------------------------------
int acpi_pci_link_allocate_irq(acpi_handle handle, int index, int *triggering, int *polarity,
                               char **name);
int acpi_pci_link_free_irq(acpi_handle handle);
void acpi_penalize_isa_irq(int irq, int active);
int acpi_irq_penalty_init(void);

// ---- routing ---------------------------------------------------------------
int acpi_pci_irq_enable(struct pci_dev *dev);
void acpi_pci_irq_disable(struct pci_dev *dev);

// ---- slots -----------------------------------------------------------------
void acpi_pci_slot_init(void);
void acpi_pci_slot_enumerate(struct pci_bus *bus);
void acpi_pci_slot_remove(struct pci_bus *bus);

// ---- PCI-ACPI glue ----------------------------------------------------------
phys_addr_t acpi_pci_root_get_mcfg_addr(acpi_handle handle);
void acpi_pci_add_bus(struct pci_bus *bus);
void acpi_pci_remove_bus(struct pci_bus *bus);
acpi_status pci_acpi_add_bus_pm_notifier(struct acpi_device *dev, struct pci_bus *pci_bus);
acpi_status pci_acpi_remove_bus_pm_notifier(struct acpi_device *dev);
acpi_status pci_acpi_add_pm_notifier(struct acpi_device *dev, struct pci_dev *pci_dev);
acpi_status pci_acpi_remove_pm_notifier(struct acpi_device *dev);
int pci_create_firmware_label_files(struct pci_dev *pdev);
void pci_remove_firmware_label_files(struct pci_dev *pdev);

} // extern "C"
