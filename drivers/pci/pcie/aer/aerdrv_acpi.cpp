// Whether firmware handles a device's errors itself, from the ACPI error
// source table.  A walk that cannot be made means "not firmware-first".
#include <tovix/not_built.h>
#include <tovix/pci.h>

#include "aerdrv.h"

namespace {

// The answer of a table walk over the AER entries; the walker itself
// belongs to the ACPI error-source layer.
bool hest_walk_firmware_first(struct pci_dev *)
{
    NOT_BUILT("apei_hest_parse (the ACPI error source table)");
    return false;
}

bool aer_firmware_first_known;
bool aer_firmware_first_any;

} // namespace

extern "C" {

bool pcie_aer_get_firmware_first(struct pci_dev *dev)
{
    if (!pci_is_pcie(dev))
        return false;
    if (!dev->__aer_firmware_first_valid) {
        dev->__aer_firmware_first = hest_walk_firmware_first(dev);
        dev->__aer_firmware_first_valid = 1;
    }
    return dev->__aer_firmware_first;
}

bool aer_acpi_firmware_first(void)
{
    if (!aer_firmware_first_known) {
        aer_firmware_first_any = hest_walk_firmware_first(nullptr);
        aer_firmware_first_known = true;
    }
    return aer_firmware_first_any;
}

} // extern "C"
