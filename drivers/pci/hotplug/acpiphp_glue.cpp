// ACPI PCI hot plug: slots whose power and presence the firmware manages
// through _STA, _EJ0 and notifications on the bus's ACPI objects.  The
// slot records, their registration with the hot-plug core and the
// notification handling are not built yet: a bus with an ACPI companion
// gets no ACPI hot-plug slots, and there is nothing to remove.
#include <tovix/acpi_bus.h>
#include <tovix/not_built.h>
#include <tovix/pci.h>

extern "C" {

void acpiphp_enumerate_slots(struct pci_bus *bus)
{
    if (bus->bridge && ACPI_HANDLE(bus->bridge))
        NOT_BUILT("ACPI PCI hot plug (acpiphp slots and notifications)");
}

void acpiphp_remove_slots(struct pci_bus *) {}

void acpiphp_init(void) {}

} // extern "C"
