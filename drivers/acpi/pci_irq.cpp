// PCI interrupt routing through _PRT: a function's pin is looked up in the
// routing table of its bus's bridge object, climbing bridges by the pin
// swizzle when a bridge has none; the entry names an interrupt link or a
// GSI, and the GSI is registered with the interrupt controller.
//
// Every call evaluates AML and may sleep; each lookup allocates its own
// entry, so concurrent enables on several CPUs share nothing here (the
// links serialise themselves).
#include <tovix/acpi_bus.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/pci-acpi.h>
#include <tovix/pci.h>
#include <tovix/pci_ids.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/pci.h>
#include <tovix/acpi/kit_rs.h>

namespace {

struct acpi_prt_entry {
    struct {
        u16 segment;
        u16 bus;
        u16 device;
        u16 function;
    } id;
    u8 pin; // 1 = INTA
    acpi_handle link;
    u32 index; // the link's resource index, or the GSI
};

char pin_name(int pin) { return (char)('A' + pin - 1); }

// ---- firmware fixes --------------------------------------------------------

#define SYS(vendor, product) {DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product)}

const struct dmi_system_id medion_md9580[] = {
    {nullptr, "Medion MD9580-F laptop", SYS("MEDIONNB", "A555"), nullptr},
    {},
};
const struct dmi_system_id dell_optiplex[] = {
    {nullptr, "Dell Optiplex GX1", SYS("Dell Computer Corporation", "OptiPlex GX1 600S+"), nullptr},
    {},
};
const struct dmi_system_id hp_t5710[] = {
    {nullptr,
     "HP t5710",
     {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "hp t5000 series"),
      DMI_MATCH(DMI_BOARD_NAME, "098Ch")},
     nullptr},
    {},
};

struct prt_quirk {
    const struct dmi_system_id *system;
    unsigned int segment;
    unsigned int bus;
    unsigned int device;
    unsigned char pin; // as in _PRT: 0 = INTA
    const char *source;
    const char *actual_source;
};

constinit const struct prt_quirk prt_quirks[] = {
    {medion_md9580, 0, 0, 9, 0, "\\_SB_.PCI0.ISA_.LNKA", "\\_SB_.PCI0.ISA_.LNKB"},
    {dell_optiplex, 0, 0, 0xd, 0, "\\_SB_.LNKB", "\\_SB_.LNKA"},
    {hp_t5710, 0, 0, 1, 0, "\\_SB_.PCI0.LNK1", "\\_SB_.PCI0.LNK3"},
};

void do_prt_fixups(const struct acpi_prt_entry *entry, struct acpi_pci_routing_table *prt)
{
    for (const auto &quirk : prt_quirks) {
        if (!dmi_check_system(quirk.system))
            continue;
        if (entry->id.segment == quirk.segment && entry->id.bus == quirk.bus &&
            entry->id.device == quirk.device && prt->pin == quirk.pin && !strcmp(prt->source, quirk.source) &&
            strlen(prt->source) >= strlen(quirk.actual_source)) {
            printk(KERN_WARNING "ACPI: firmware reports %04x:%02x:%02x PCI INT %c connected to %s; changing to %s\n",
                   quirk.segment, quirk.bus, quirk.device, pin_name(quirk.pin + 1), prt->source,
                   quirk.actual_source);
            strcpy(prt->source, quirk.actual_source);
        }
    }
}

// ---- lookup ------------------------------------------------------------------

int find_prt_entry(struct pci_dev *dev, int pin, struct acpi_prt_entry **entry_ptr)
{
    struct pci_bus *bus = dev->bus;
    acpi_handle handle = bus->bridge ? ACPI_HANDLE(bus->bridge) : nullptr;
    if (!handle)
        return -ENODEV;
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    if (ACPI_FAILURE(acpi_get_irq_routing_table(handle, &buffer))) {
        kfree(buffer.pointer);
        return -ENODEV;
    }
    u8 *p = static_cast<u8 *>(buffer.pointer);
    auto *prt = reinterpret_cast<struct acpi_pci_routing_table *>(p);
    while (prt->length) {
        if ((u32)((prt->address >> 16) & 0xffff) == PCI_SLOT(dev->devfn) && (int)prt->pin + 1 == pin) {
            auto *entry = static_cast<struct acpi_prt_entry *>(kzalloc(sizeof(struct acpi_prt_entry), GFP_KERNEL_CTX));
            if (entry) {
                entry->id.segment = (u16)pci_domain_nr(bus);
                entry->id.bus = bus->number;
                entry->id.device = (u16)((prt->address >> 16) & 0xffff);
                entry->pin = (u8)(prt->pin + 1);
                do_prt_fixups(entry, prt);
                entry->index = prt->source_index;
                if (prt->source[0])
                    acpi_get_handle(handle, prt->source, &entry->link);
                *entry_ptr = entry;
                break;
            }
            // No memory for this one: a later entry may still serve.
        }
        prt = reinterpret_cast<struct acpi_pci_routing_table *>(reinterpret_cast<u8 *>(prt) + prt->length);
    }
    kfree(buffer.pointer);
    return 0;
}

struct acpi_prt_entry *irq_get_prt_entry(struct pci_dev *dev, int pin)
{
    struct acpi_prt_entry *entry = nullptr;
    int ret = find_prt_entry(dev, pin, &entry);
    return ret ? nullptr : entry;
}

// Chipsets that can raise a boot interrupt for a rerouted line.
constexpr unsigned INTEL_IRQ_REROUTE_VARIANT = 1;

struct acpi_prt_entry *irq_lookup(struct pci_dev *dev, int pin)
{
    struct acpi_prt_entry *entry = irq_get_prt_entry(dev, pin);
    if (entry) {
        if (!noioapicquirk && noioapicreroute <= 0) {
            for (struct pci_bus *bus = dev->bus; bus && bus->self; bus = bus->parent) {
                struct pci_dev *bridge = bus->self;
                if (!bridge->irq_reroute_variant)
                    continue;
                if (bridge->irq_reroute_variant == INTEL_IRQ_REROUTE_VARIANT) {
                    u32 rerouted = entry->index % 4 + 16;
                    dev_info(&dev->dev, "PCI IRQ %d -> rerouted to legacy IRQ %d\n", entry->index, rerouted);
                    entry->index = rerouted;
                } else {
                    dev_warn(&dev->dev, "Cannot reroute IRQ %d to legacy IRQ: unknown mapping\n", entry->index);
                }
                break;
            }
        }
        return entry;
    }
    // No entry for the function itself: use its bridge's, with the pin
    // swizzled at each level.
    struct pci_dev *child = dev;
    struct pci_bus *bus = dev->bus;
    while (bus->self) {
        struct pci_dev *bridge = bus->self;
        pin = pci_swizzle_interrupt_pin(child, (u8)pin);
        if ((bridge->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS) {
            // A CardBus card uses its bridge's own line.
            pin = bridge->pin;
            if (!pin)
                return nullptr;
        }
        entry = irq_get_prt_entry(bridge, pin);
        if (entry)
            return entry;
        child = bridge;
        bus = bus->parent;
    }
    dev_warn(&child->dev, "can't derive routing for PCI INT %c\n", pin_name(dev->pin));
    return nullptr;
}

bool ide_in_legacy_mode(struct pci_dev *dev)
{
    return (dev->class_ >> 8) == PCI_CLASS_STORAGE_IDE && (dev->class_ & 0x05) == 0;
}

} // namespace

extern "C" {

int acpi_pci_irq_enable(struct pci_dev *dev)
{
    int pin = dev->pin;
    if (!pin)
        return 0;
    int triggering = ACPI_LEVEL_SENSITIVE;
    int polarity = ACPI_ACTIVE_LOW;
    char *link = nullptr;
    int gsi;

    struct acpi_prt_entry *entry = irq_lookup(dev, pin);
    if (!entry && ide_in_legacy_mode(dev))
        return 0; // legacy IDE keeps IRQ 14 and 15
    if (entry) {
        if (entry->link)
            gsi = acpi_pci_link_allocate_irq(entry->link, (int)entry->index, &triggering, &polarity, &link);
        else
            gsi = (int)entry->index;
    } else {
        gsi = -1;
    }

    if (gsi < 0) {
        // Keep what the BIOS put in the interrupt line register, if it
        // names an ISA interrupt.
        u32 isa_gsi;
        if (dev->irq > 0 && dev->irq < 16 && acpi_isa_irq_to_gsi(dev->irq, &isa_gsi) == 0) {
            dev_warn(&dev->dev, "PCI INT %c: no GSI - using ISA IRQ %d\n", pin_name(pin), dev->irq);
            acpi_register_gsi(&dev->dev, isa_gsi, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
        } else {
            dev_warn(&dev->dev, "PCI INT %c: no GSI\n", pin_name(pin));
        }
        kfree(entry);
        return 0;
    }

    int rc = acpi_register_gsi(&dev->dev, (u32)gsi, triggering, polarity);
    if (rc < 0) {
        dev_warn(&dev->dev, "PCI INT %c: failed to register GSI\n", pin_name(pin));
        kfree(entry);
        return rc;
    }
    dev->irq = (unsigned int)rc;

    char link_desc[16];
    if (link)
        snprintf(link_desc, sizeof(link_desc), " -> Link[%s]", link);
    else
        link_desc[0] = '\0';
    dev_dbg(&dev->dev, "PCI INT %c%s -> GSI %u (%s, %s) -> IRQ %d\n", pin_name(pin), link_desc, gsi,
            triggering == ACPI_LEVEL_SENSITIVE ? "level" : "edge", polarity == ACPI_ACTIVE_LOW ? "low" : "high",
            dev->irq);
    kfree(entry);
    return 0;
}

void acpi_pci_irq_disable(struct pci_dev *dev)
{
    int pin = dev->pin;
    if (!pin)
        return;
    struct acpi_prt_entry *entry = irq_lookup(dev, pin);
    if (!entry)
        return;
    if (entry->link)
        acpi_pci_link_free_irq(entry->link);
    kfree(entry);
    dev_dbg(&dev->dev, "PCI INT %c disabled\n", pin_name(pin));
    // The GSI stays registered: another function may share it.
}

} // extern "C"
