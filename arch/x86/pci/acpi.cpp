// The ACPI side of the PC host set-up.  Interrupt routing through ACPI and
// root bridges described by the namespace need the ACPI namespace; until it
// exists the answer is the one "pci=noacpi" gives, so the legacy scan runs.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/pci.h>
#include <tovix/gfp.h>

extern "C" {

int pci_acpi_init(void)
{
    if (acpi_noirq || acpi_pci_disabled)
        return -ENODEV;
    NOT_BUILT("ACPI PCI interrupt routing and root bridges (the ACPI namespace)");
    return -ENODEV;
}

} // extern "C"
