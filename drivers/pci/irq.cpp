// The report a driver asks for when its device's interrupt never arrives:
// the likely cause, and what the driver should turn off.
#include <tovix/bug.h>
#include <tovix/pci.h>
#include <tovix/x86/acpi.h>

namespace {

void pci_note_irq_problem(struct pci_dev *pdev, const char *reason)
{
    // The bridge above the function; a function on a root bus names the
    // host bridge's device, whose IDs are not a function's.
    struct pci_dev *parent = pdev->bus->self;
    if (parent)
        dev_err(&pdev->dev, "Potentially misrouted IRQ (Bridge %s %04x:%04x)\n", pci_name(parent), parent->vendor,
                parent->device);
    else
        dev_err(&pdev->dev, "Potentially misrouted IRQ (Bridge %s %04x:%04x)\n",
                pdev->dev.parent ? dev_name(pdev->dev.parent) : "none", 0, 0);
    dev_err(&pdev->dev, "%s\n", reason);
    dev_err(&pdev->dev, "Please report to tovix-devel@lists.tovix.org\n");
    WARN_ON(1);
}

} // namespace

extern "C" enum pci_lost_interrupt_reason pci_lost_interrupt(struct pci_dev *pdev)
{
    if (pdev->msix_enabled) {
        pci_note_irq_problem(pdev, "MSIX routing failure");
        return PCI_LOST_IRQ_DISABLE_MSIX;
    }
    if (pdev->msi_enabled) {
        pci_note_irq_problem(pdev, "MSI routing failure");
        return PCI_LOST_IRQ_DISABLE_MSI;
    }
    if (!acpi_disabled && !acpi_noirq) {
        pci_note_irq_problem(pdev, "Potential ACPI misrouting please reboot with acpi=noirq");
        return PCI_LOST_IRQ_DISABLE_ACPI;
    }
    pci_note_irq_problem(pdev, "unknown cause (not MSI or ACPI)");
    return PCI_LOST_IRQ_NO_INFORMATION;
}
