// Whether firmware handles a device's errors itself, from the ACPI error
// source table.  A walk that cannot be made means "not firmware-first".
#include <tovix/acpi/apei.h>
#include <tovix/pci.h>
#include <tovix/pci_ids.h>
#include <tovix/pci_regs.h>

#include "aerdrv.h"

namespace {

// The part every AER entry of the error source table starts with.
struct __attribute__((packed)) hest_aer_common {
    acpi_hest_header header;
    u16 reserved1;
    u8 flags; // bit 0 firmware first, bit 1 global
    u8 enabled;
    u32 records_to_preallocate;
    u32 max_sections_per_record;
    u32 bus; // segment in bits 31-8
    u16 device;
    u16 function;
};
static_assert(sizeof(hest_aer_common) == 24);

constexpr u8 HEST_AER_FIRMWARE_FIRST = 0x01;
constexpr u8 HEST_AER_GLOBAL = 0x02;

bool is_aer_entry(const acpi_hest_header *h)
{
    return h->type == ACPI_HEST_TYPE_AER_ROOT_PORT || h->type == ACPI_HEST_TYPE_AER_ENDPOINT ||
           h->type == ACPI_HEST_TYPE_AER_BRIDGE;
}

bool hest_match_type(const acpi_hest_header *h, struct pci_dev *dev)
{
    switch (h->type) {
    case ACPI_HEST_TYPE_AER_ROOT_PORT: return pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT;
    case ACPI_HEST_TYPE_AER_ENDPOINT: return pci_pcie_type(dev) == PCI_EXP_TYPE_ENDPOINT;
    case ACPI_HEST_TYPE_AER_BRIDGE: return (dev->class_ >> 16) == PCI_BASE_CLASS_BRIDGE;
    default: return false;
    }
}

bool hest_match_pci(const hest_aer_common *p, struct pci_dev *dev)
{
    return (u32)pci_domain_nr(dev->bus) == (p->bus >> 8) && dev->bus->number == (p->bus & 0xff) &&
           PCI_SLOT(dev->devfn) == p->device && PCI_FUNC(dev->devfn) == p->function;
}

struct ff_walk {
    struct pci_dev *dev; // null: any AER entry with the bit answers
    bool firmware_first;
};

int aer_hest_parse(acpi_hest_header *h, void *data)
{
    auto *w = static_cast<ff_walk *>(data);
    if (!is_aer_entry(h))
        return 0;
    auto *p = reinterpret_cast<const hest_aer_common *>(h);
    const bool ff = p->flags & HEST_AER_FIRMWARE_FIRST;
    if (!w->dev) {
        if (ff)
            w->firmware_first = true;
        return 0;
    }
    const bool match = (p->flags & HEST_AER_GLOBAL) ? hest_match_type(h, w->dev) : hest_match_pci(p, w->dev);
    if (match)
        w->firmware_first = ff; // the last match wins
    return 0;
}

// A walk that cannot be made means "not firmware-first".
bool hest_walk_firmware_first(struct pci_dev *dev)
{
    ff_walk w = {dev, false};
    if (apei_hest_parse(aer_hest_parse, &w))
        return false;
    return w.firmware_first;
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
