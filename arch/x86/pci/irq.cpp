// Legacy PCI interrupt routing: without ACPI routing and without an I/O
// APIC that the MP-style tables route PCI through, the firmware's routing
// table says which chipset link each slot's pins reach, and the chipset's
// router says (or is told) which ISA line a link drives.  Lines already in
// ISA use carry a penalty, so that PCI functions spread over free ones.
#include <tovix/bug.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/interrupt.h>
#include <tovix/io.h>
#include <tovix/kernel.h>
#include <tovix/mm.h>
#include <tovix/pci.h>
#include <tovix/pci_ids.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/io.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/pci.h>
#include <tovix/x86/pci_irq.h>
#include <tovix/x86/x86_init.h>

extern "C" {

struct irq_routing_table *pirq_table;
struct irq_router pirq_router;
struct pci_dev *pirq_router_dev;
// Lower is better: the timer, keyboard and cascade never; the lines the
// PC's own devices usually hold, expensive.
int pirq_penalty[16] = {1000000, 1000000, 1000000, 1000, 1000, 0,      1000,   1000,
                        0,       0,       0,       0,    1000, 100000, 100000, 100000};
unsigned int pcibios_irq_mask = 0xfff8;
int broken_hp_bios_irq9;
int acer_tm360_irqrouting;

} // extern "C"

namespace {

// ---- link access helpers

// Nybble nr of the configuration bytes from `offset`.
unsigned int read_config_nybble(struct pci_dev *router, unsigned int offset, unsigned int nr)
{
    u8 x = 0;
    pci_read_config_byte(router, (int)(offset + (nr >> 1)), &x);
    return (nr & 1) ? (x >> 4) : (x & 0xf);
}

void write_config_nybble(struct pci_dev *router, unsigned int offset, unsigned int nr, unsigned int val)
{
    unsigned int reg = offset + (nr >> 1);
    u8 x = 0;
    pci_read_config_byte(router, (int)reg, &x);
    x = (nr & 1) ? (u8)((x & 0x0f) | (val << 4)) : (u8)((x & 0xf0) | (val & 0xf));
    pci_write_config_byte(router, (int)reg, x);
}

// A link value the router cannot decode: a warning, once per router kind.
bool bad_link(bool *warned, const char *router, int link, int limit)
{
    if (link >= 1 && link <= limit)
        return false;
    if (!*warned) {
        *warned = true;
        WARN(1, "%s router: link value %d out of range\n", router, link);
    }
    return true;
}

// ---- the routers

int pirq_piix_get(struct pci_dev *router, struct pci_dev *, int link)
{
    u8 x = 0;
    pci_read_config_byte(router, link, &x);
    return x < 16 ? x : 0;
}

int pirq_piix_set(struct pci_dev *router, struct pci_dev *, int link, int irq)
{
    pci_write_config_byte(router, link, (u8)irq);
    return 1;
}

bool ali_warned;
int pirq_ali_get(struct pci_dev *router, struct pci_dev *, int link)
{
    static const u8 irqmap[16] = {0, 9, 3, 10, 4, 5, 7, 6, 1, 11, 0, 12, 0, 14, 0, 15};
    if (bad_link(&ali_warned, "ALI", link, 16))
        return 0;
    return irqmap[read_config_nybble(router, 0x48, (unsigned int)link - 1)];
}

int pirq_ali_set(struct pci_dev *router, struct pci_dev *, int link, int irq)
{
    static const u8 irqmap[16] = {0, 8, 0, 2, 4, 5, 7, 6, 0, 1, 3, 9, 11, 0, 13, 15};
    if (bad_link(&ali_warned, "ALI", link, 16) || irq < 0 || irq > 15)
        return 0;
    unsigned int val = irqmap[irq];
    if (!val)
        return 0;
    write_config_nybble(router, 0x48, (unsigned int)link - 1, val);
    return 1;
}

bool ite_warned;
const u8 ite_map[4] = {1, 0, 2, 3};
int pirq_ite_get(struct pci_dev *router, struct pci_dev *, int link)
{
    if (bad_link(&ite_warned, "ITE", link, 4))
        return 0;
    return (int)read_config_nybble(router, 0x43, ite_map[link - 1]);
}

int pirq_ite_set(struct pci_dev *router, struct pci_dev *, int link, int irq)
{
    if (bad_link(&ite_warned, "ITE", link, 4))
        return 0;
    write_config_nybble(router, 0x43, ite_map[link - 1], (unsigned int)irq);
    return 1;
}

bool via586_warned;
const u8 via586_map[5] = {3, 2, 5, 1, 1};
int pirq_via586_get(struct pci_dev *router, struct pci_dev *, int link)
{
    if (bad_link(&via586_warned, "VIA", link, 5))
        return 0;
    return (int)read_config_nybble(router, 0x55, via586_map[link - 1]);
}

int pirq_via586_set(struct pci_dev *router, struct pci_dev *, int link, int irq)
{
    if (bad_link(&via586_warned, "VIA", link, 5))
        return 0;
    write_config_nybble(router, 0x55, via586_map[link - 1], (unsigned int)irq);
    return 1;
}

// Link 4's lines sit a nybble further up.
unsigned int via_nybble(int link) { return link == 4 ? 5 : (unsigned int)link; }

int pirq_via_get(struct pci_dev *router, struct pci_dev *, int link)
{
    return (int)read_config_nybble(router, 0x55, via_nybble(link));
}

int pirq_via_set(struct pci_dev *router, struct pci_dev *, int link, int irq)
{
    write_config_nybble(router, 0x55, via_nybble(link), (unsigned int)irq);
    return 1;
}

int pirq_opti_get(struct pci_dev *router, struct pci_dev *, int link)
{
    return (int)read_config_nybble(router, 0xb8, (unsigned int)link >> 4);
}

int pirq_opti_set(struct pci_dev *router, struct pci_dev *, int link, int irq)
{
    write_config_nybble(router, 0xb8, (unsigned int)link >> 4, (unsigned int)irq);
    return 1;
}

int sis_reg(int link) { return link >= 1 && link <= 4 ? 0x40 + link : link; }

int pirq_sis_get(struct pci_dev *router, struct pci_dev *, int link)
{
    u8 x = 0;
    pci_read_config_byte(router, sis_reg(link), &x);
    return (x & 0x80) ? 0 : (x & 0x0f);
}

int pirq_sis_set(struct pci_dev *router, struct pci_dev *, int link, int irq)
{
    int reg = sis_reg(link);
    u8 x = 0;
    pci_read_config_byte(router, reg, &x);
    x &= 0x70;
    x |= irq ? (u8)irq : 0x80;
    pci_write_config_byte(router, reg, x);
    return 1;
}

int pirq_cyrix_get(struct pci_dev *router, struct pci_dev *, int link)
{
    return (int)read_config_nybble(router, 0x5c, ((unsigned int)link - 1) ^ 1);
}

int pirq_cyrix_set(struct pci_dev *router, struct pci_dev *, int link, int irq)
{
    write_config_nybble(router, 0x5c, ((unsigned int)link - 1) ^ 1, (unsigned int)irq);
    return 1;
}

bool vlsi_warned;
bool vlsi_escape(int link)
{
    if (!bad_link(&vlsi_warned, "VLSI", link, 8))
        return false;
    pr_info("VLSI router PIRQ escape (%d)\n", link);
    return true;
}

int pirq_vlsi_get(struct pci_dev *router, struct pci_dev *, int link)
{
    if (vlsi_escape(link))
        return 0;
    return (int)read_config_nybble(router, 0x74, (unsigned int)link - 1);
}

int pirq_vlsi_set(struct pci_dev *router, struct pci_dev *, int link, int irq)
{
    if (vlsi_escape(link))
        return 0;
    write_config_nybble(router, 0x74, (unsigned int)link - 1, (unsigned int)irq);
    return 1;
}

// ServerWorks: an index/data pair in I/O space.
int pirq_serverworks_get(struct pci_dev *, struct pci_dev *, int link)
{
    outb((u8)link, 0xc00);
    return inb(0xc01) & 0xf;
}

int pirq_serverworks_set(struct pci_dev *, struct pci_dev *, int link, int irq)
{
    outb((u8)link, 0xc00);
    outb((u8)irq, 0xc01);
    return 1;
}

int pirq_amd756_get(struct pci_dev *router, struct pci_dev *dev, int link)
{
    int irq = 0;
    if (link >= 1 && link <= 4)
        irq = (int)read_config_nybble(router, 0x56, (unsigned int)link - 1);
    dev_info(&dev->dev, "AMD756: dev [%04x:%04x], router PIRQ %d get IRQ %d\n", dev->vendor, dev->device, link,
             irq);
    return irq;
}

int pirq_amd756_set(struct pci_dev *router, struct pci_dev *dev, int link, int irq)
{
    dev_info(&dev->dev, "AMD756: dev [%04x:%04x], router PIRQ %d set IRQ %d\n", dev->vendor, dev->device, link,
             irq);
    if (link >= 1 && link <= 4)
        write_config_nybble(router, 0x56, (unsigned int)link - 1, (unsigned int)irq);
    return 1;
}

// PicoPower: an index register selects the byte holding a pair of links.
void pico_select(int link) { outb((u8)(0x10 + ((link - 1) >> 1)), 0x24); }

int pirq_pico_get(struct pci_dev *, struct pci_dev *, int link)
{
    pico_select(link);
    u8 x = inb(0x26);
    return ((link - 1) & 1) ? (x >> 4) : (x & 0xf);
}

int pirq_pico_set(struct pci_dev *, struct pci_dev *, int link, int irq)
{
    pico_select(link);
    u8 x = inb(0x26);
    x = ((link - 1) & 1) ? (u8)((x & 0x0f) | (irq << 4)) : (u8)((x & 0xf0) | (irq & 0xf));
    outb(x, 0x26);
    return 1;
}

// The firmware's own call, on the pin as the root bus sees it.
int pirq_bios_set(struct pci_dev *, struct pci_dev *dev, int, int irq)
{
    u8 pin = 0;
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
    while (dev->bus->self) {
        pin = pci_swizzle_interrupt_pin(dev, pin);
        dev = dev->bus->self;
    }
    return pcibios_set_irq_routing(dev, pin - 1, irq);
}

// ---- router probes, in the order they are tried

void set_router(struct irq_router *r, const char *name, int (*get)(struct pci_dev *, struct pci_dev *, int),
                int (*set)(struct pci_dev *, struct pci_dev *, int, int))
{
    r->name = name;
    r->get = get;
    r->set = set;
}

int intel_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    // The 440GX's own routing is wired differently from what its
    // south bridge's registers say.
    static const u16 gx_hosts[] = {0x71a0, 0x71a2};
    for (u16 gx : gx_hosts) {
        struct pci_dev *host = pci_get_device(PCI_VENDOR_ID_INTEL, gx, nullptr);
        if (host) {
            pci_dev_put(host);
            return 0;
        }
    }
    static const u16 ids[] = {0x122e, 0x1234, 0x1d40, 0x1d41, 0x2410, 0x2420, 0x2440, 0x244c, 0x2450,
                              0x2480, 0x248c, 0x24c0, 0x24d0, 0x25a1, 0x2640, 0x2641, 0x2670, 0x27b0,
                              0x27b8, 0x27b9, 0x27bc, 0x27bd, 0x2810, 0x2811, 0x2812, 0x2814, 0x2815,
                              0x2910, 0x2912, 0x2913, 0x2914, 0x2917, 0x2919, 0x3a14, 0x3a16, 0x3a18,
                              0x3a1a, 0x5031, 0x7000, 0x7110, 0x7198};
    bool known = false;
    for (u16 id : ids)
        known |= id == device;
    known |= (device >= 0x3b00 && device <= 0x3b1f) || (device >= 0x1c41 && device <= 0x1c5f) ||
             (device >= 0x2310 && device <= 0x231f) || (device >= 0x1e40 && device <= 0x1e5f);
    if (!known)
        return 0;
    set_router(r, "PIIX/ICH", pirq_piix_get, pirq_piix_set);
    return 1;
}

int ali_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    if (device != 0x1533 && device != 0x1563)
        return 0;
    set_router(r, "ALI", pirq_ali_get, pirq_ali_set);
    return 1;
}

int ite_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    if (device != 0xe886)
        return 0;
    set_router(r, "ITE", pirq_ite_get, pirq_ite_set);
    return 1;
}

int via_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
    // Firmware that names the 586 for a later south bridge: the router's
    // own identity decides.
    if (device == 0x0586 && (router->device == 0x3177 || router->device == 0x3227 || router->device == 0x0686))
        device = router->device;
    switch (device) {
    case 0x0586:
        set_router(r, "VIA", pirq_via586_get, pirq_via586_set);
        return 1;
    case 0x0596:
    case 0x0686:
    case 0x8231:
    case 0x3147:
    case 0x3177:
    case 0x3227:
        set_router(r, "VIA", pirq_via_get, pirq_via_set);
        return 1;
    }
    return 0;
}

int opti_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    if (device != 0xc700)
        return 0;
    set_router(r, "OPTI", pirq_opti_get, pirq_opti_set);
    return 1;
}

int sis_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    if (device != 0x0008)
        return 0;
    set_router(r, "SIS", pirq_sis_get, pirq_sis_set);
    return 1;
}

int cyrix_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    if (device != 0x0002)
        return 0;
    set_router(r, "NatSemi", pirq_cyrix_get, pirq_cyrix_set);
    return 1;
}

int vlsi_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    if (device != 0x0102)
        return 0;
    set_router(r, "VLSI 82C534", pirq_vlsi_get, pirq_vlsi_set);
    return 1;
}

int serverworks_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    if (device != 0x0200 && device != 0x0201)
        return 0;
    set_router(r, "ServerWorks", pirq_serverworks_get, pirq_serverworks_set);
    return 1;
}

int amd_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    const char *name;
    switch (device) {
    case 0x740b:
        name = "AMD756";
        break;
    case 0x7413:
        name = "AMD766";
        break;
    case 0x7443:
        name = "AMD768";
        break;
    default:
        return 0;
    }
    set_router(r, name, pirq_amd756_get, pirq_amd756_set);
    return 1;
}

int pico_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    switch (device) {
    case 0x0002:
        set_router(r, "PicoPower PT86C523", pirq_pico_get, pirq_pico_set);
        return 1;
    case 0x8002:
        set_router(r, "PicoPower PT86C523 rev. BB+", pirq_pico_get, pirq_pico_set);
        return 1;
    }
    return 0;
}

const struct irq_router_handler pirq_routers[] = {
    {0x8086, intel_router_probe},  {0x10b9, ali_router_probe},  {0x1283, ite_router_probe},
    {0x1106, via_router_probe},    {0x1045, opti_router_probe}, {0x1039, sis_router_probe},
    {0x1078, cyrix_router_probe},  {0x1004, vlsi_router_probe}, {0x1166, serverworks_router_probe},
    {0x1022, amd_router_probe},    {0x1066, pico_router_probe},
};

// ---- the table

int table_entries(const struct irq_routing_table *rt)
{
    return ((int)rt->size - (int)sizeof(struct irq_routing_table)) / (int)sizeof(struct irq_info);
}

// A valid table at physical `addr` that ends below `limit`: a size field
// that runs past the area looked at is no table.
struct irq_routing_table *pirq_table_at(unsigned long addr, unsigned long limit)
{
    if (addr >= limit || limit - addr < sizeof(struct irq_routing_table))
        return nullptr;
    auto *rt = static_cast<struct irq_routing_table *>(__va(addr));
    if (rt->size > limit - addr)
        return nullptr;
    return pirq_check_routing_table(reinterpret_cast<u8 *>(rt));
}

struct irq_routing_table *pirq_find_routing_table()
{
    if (pirq_table_addr) {
        // Only what the kernel maps.
        struct irq_routing_table *rt = pirq_table_at(pirq_table_addr, __pa(high_memory));
        if (rt)
            return rt;
        pr_warn("PCI: PIRQ table NOT found at pirqaddr\n");
    }
    for (unsigned long addr = 0xf0000; addr < 0x100000; addr += 16) {
        struct irq_routing_table *rt = pirq_table_at(addr, 0x100000);
        if (rt)
            return rt;
    }
    return nullptr;
}

// Buses the table names that no scan found yet: peers of bus 0.
void pirq_peer_trick()
{
    u8 busmap[256] = {};
    for (int i = 0; i < table_entries(pirq_table); i++)
        busmap[pirq_table->slots[i].bus] = 1;
    for (int i = 1; i < 256; i++)
        if (busmap[i])
            pcibios_scan_specific_bus(i);
    pcibios_last_bus = -1;
}

struct irq_info *pirq_get_info(struct pci_dev *dev)
{
    struct irq_routing_table *rt = pirq_table;
    for (int i = 0; i < table_entries(rt); i++) {
        struct irq_info *info = &rt->slots[i];
        if (info->bus == dev->bus->number && PCI_SLOT(info->devfn) == PCI_SLOT(dev->devfn))
            return info;
    }
    return nullptr;
}

u8 read_pin(struct pci_dev *dev)
{
    u8 pin = 0;
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
    return pin > 4 ? 0 : pin;
}

int fix_broken_hp_bios_irq9(const struct dmi_system_id *d)
{
    if (!broken_hp_bios_irq9) {
        broken_hp_bios_irq9 = 1;
        pr_info("%s detected - fixing broken IRQ routing\n", d->ident);
    }
    return 0;
}

int fix_acer_tm360_irqrouting(const struct dmi_system_id *d)
{
    if (!acer_tm360_irqrouting) {
        acer_tm360_irqrouting = 1;
        pr_info("%s detected - fixing broken IRQ routing\n", d->ident);
    }
    return 0;
}

const struct dmi_system_id pciirq_dmi_table[] = {
    {
        .callback = fix_broken_hp_bios_irq9,
        .ident = "HP Pavilion N5400 Series Laptop",
        .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_BIOS_VERSION, "GE.M1.03"),
                    DMI_MATCH(DMI_PRODUCT_VERSION, "HP Pavilion Notebook Model GE"),
                    DMI_MATCH(DMI_BOARD_VERSION, "OmniBook N32N-736")},
        .driver_data = nullptr,
    },
    {
        .callback = fix_acer_tm360_irqrouting,
        .ident = "Acer TravelMate 36x Laptop",
        .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Acer"), DMI_MATCH(DMI_PRODUCT_NAME, "TravelMate 360"), {}, {}},
        .driver_data = nullptr,
    },
    {},
};

} // namespace

extern "C" {

int (*pcibios_enable_irq)(struct pci_dev *dev) = pirq_enable_irq;
void (*pcibios_disable_irq)(struct pci_dev *dev);

bool io_apic_assign_pci_irqs(void) { return mp_irq_entries && !skip_ioapic_setup && io_apic_irqs; }

struct irq_routing_table *pirq_check_routing_table(u8 *addr)
{
    auto *rt = reinterpret_cast<struct irq_routing_table *>(addr);
    if (rt->signature != PIRQ_SIGNATURE || rt->version != PIRQ_VERSION || rt->size % 16 ||
        rt->size < sizeof(struct irq_routing_table))
        return nullptr;
    u8 sum = 0;
    for (unsigned int i = 0; i < rt->size; i++)
        sum = (u8)(sum + addr[i]);
    if (sum)
        return nullptr;
    pr_debug("PCI: Interrupt Routing Table found at 0x%lx\n", (unsigned long)__pa(addr));
    return rt;
}

void pirq_find_router(struct irq_router *r)
{
    struct irq_routing_table *rt = pirq_table;
    r->name = "default";
    r->get = nullptr;
    r->set = nullptr;
    if (rt->signature != PIRQ_SIGNATURE) {
        r->name = "BIOS";
        r->set = pirq_bios_set;
        pr_info("PCI: Using BIOS for IRQ routing\n");
        return;
    }
    pirq_router_dev = pci_get_domain_bus_and_slot(0, rt->rtr_bus, rt->rtr_devfn);
    if (!pirq_router_dev) {
        pr_debug("PCI: Interrupt router not found at %02x:%02x\n", rt->rtr_bus, rt->rtr_devfn);
        return;
    }
    for (const struct irq_router_handler &h : pirq_routers) {
        if (rt->rtr_vendor == h.vendor && h.probe(r, pirq_router_dev, rt->rtr_device))
            break;
        if (pirq_router_dev->vendor == h.vendor && h.probe(r, pirq_router_dev, pirq_router_dev->device))
            break;
    }
    r->vendor = pirq_router_dev->vendor;
    r->device = pirq_router_dev->device;
    dev_info(&pirq_router_dev->dev, "%s IRQ router [%04x:%04x]\n", r->name, pirq_router_dev->vendor,
             pirq_router_dev->device);
    // The router device stays referenced for the life of the system.
}

int pcibios_lookup_irq(struct pci_dev *dev, int assign)
{
    struct irq_router *r = &pirq_router;
    u8 pin = read_pin(dev);
    if (!pin) {
        dev_dbg(&dev->dev, "no interrupt pin\n");
        return 0;
    }
    if (io_apic_assign_pci_irqs() || !pirq_table)
        return 0;
    char c = (char)('A' + pin - 1);
    struct irq_info *info = pirq_get_info(dev);
    if (!info) {
        dev_dbg(&dev->dev, "PCI INT %c not found in routing table\n", c);
        return 0;
    }
    int link = info->irq[pin - 1].link;
    unsigned int mask = info->irq[pin - 1].bitmap;
    if (!link) {
        dev_dbg(&dev->dev, "PCI INT %c not routed\n", c);
        return 0;
    }
    dev_dbg(&dev->dev, "PCI INT %c -> PIRQ %02x, mask %04x, excl %04x", c, link, mask, pirq_table->exclusive_irqs);
    mask &= pcibios_irq_mask;
    bool use_mask = pci_probe & PCI_USE_PIRQ_MASK;

    if (broken_hp_bios_irq9 && link == 0x59 && dev->irq == 9) {
        dev->irq = 11;
        pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 11);
        if (r->set)
            r->set(pirq_router_dev, dev, link, 11);
    }
    if (acer_tm360_irqrouting && dev->irq == 11 && dev->vendor == 0x1217) {
        link = 0x68;
        mask = 0x400;
        dev->irq = r->get ? (unsigned int)r->get(pirq_router_dev, dev, link) : 0;
        pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)dev->irq);
    }

    int newirq = dev->irq < 16 ? (int)dev->irq : 0;
    if (newirq && !((1u << newirq) & mask)) {
        if (use_mask)
            newirq = 0;
        else
            dev_warn(&dev->dev, "IRQ %d doesn't match PIRQ mask %#x; try pci=usepirqmask\n", newirq, mask);
    }
    if (!newirq && assign) {
        for (int i = 0; i < 16; i++) {
            if (!(mask & (1u << i)))
                continue;
            if (pirq_penalty[i] < pirq_penalty[newirq] && can_request_irq((unsigned int)i, IRQ_REQ_SHARED))
                newirq = i;
        }
    }
    dev_dbg(&dev->dev, "PCI INT %c -> newirq %d", c, newirq);

    const char *msg = nullptr;
    int irq = 0;
    if ((link & 0xf0) == 0xf0) {
        irq = link & 0xf;
        msg = "hardcoded";
    } else if (r->get && (irq = r->get(pirq_router_dev, dev, link)) && (!use_mask || ((1u << irq) & mask))) {
        msg = "found";
        eisa_set_level_irq((unsigned int)irq);
    } else if (newirq && r->set && (dev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA) {
        if (r->set(pirq_router_dev, dev, link, newirq)) {
            eisa_set_level_irq((unsigned int)newirq);
            msg = "assigned";
            irq = newirq;
        }
    }
    // The router's own answer, though the mask forbids it, when nothing
    // better could be programmed.
    if (!msg && irq)
        msg = "reported";
    if (!irq) {
        if (newirq && mask == (1u << newirq)) {
            msg = "guessed";
            irq = newirq;
        } else {
            dev_dbg(&dev->dev, "can't route interrupt\n");
            return 0;
        }
    }
    dev_info(&dev->dev, "%s PCI INT %c -> IRQ %d\n", msg, c, irq);

    // Every function wired to the same link drives the same line.
    struct pci_dev *dev2 = nullptr;
    for_each_pci_dev(dev2) {
        u8 pin2 = read_pin(dev2);
        if (!pin2)
            continue;
        struct irq_info *info2 = pirq_get_info(dev2);
        if (!info2 || info2->irq[pin2 - 1].link != link)
            continue;
        if (dev2->irq && dev2->irq != (unsigned int)irq &&
            (!use_mask || (dev2->irq < 16 && ((1u << dev2->irq) & mask)))) {
            dev_info(&dev2->dev, "IRQ routing conflict: have IRQ %d, want IRQ %d\n", dev2->irq, irq);
            continue;
        }
        dev2->irq = (unsigned int)irq;
        pirq_penalty[irq]++;
        if (dev2 != dev)
            dev_info(&dev->dev, "sharing IRQ %d with %s\n", irq, pci_name(dev2));
    }
    return 1;
}

void pcibios_fixup_irqs(void)
{
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (dev->irq >= 16) {
            dev_dbg(&dev->dev, "ignoring bogus IRQ %d\n", dev->irq);
            dev->irq = 0;
        }
        // A line PCI already uses loses its ISA penalty.
        if (pirq_penalty[dev->irq] >= 100 && pirq_penalty[dev->irq] < 100000)
            pirq_penalty[dev->irq] = 0;
        pirq_penalty[dev->irq]++;
    }
    if (io_apic_assign_pci_irqs())
        return;
    dev = nullptr;
    for_each_pci_dev(dev) {
        if (read_pin(dev) && !dev->irq)
            pcibios_lookup_irq(dev, 0);
    }
}

void pcibios_irq_init(void)
{
    if (!raw_pci_ops)
        return;
    dmi_check_system(pciirq_dmi_table);

    pirq_table = pirq_find_routing_table();
    if (!pirq_table && (pci_probe & PCI_BIOS_IRQ_SCAN))
        pirq_table = pcibios_get_irq_routing_table();
    if (pirq_table) {
        pirq_peer_trick();
        pirq_find_router(&pirq_router);
        if (pirq_table->exclusive_irqs) {
            for (int i = 0; i < 16; i++)
                if (!(pirq_table->exclusive_irqs & (1u << i)))
                    pirq_penalty[i] += 100;
        }
        // The I/O APIC's routing wins over the table.
        if (io_apic_assign_pci_irqs())
            pirq_table = nullptr;
    }

    x86_init.pci.fixup_irqs();

    if (io_apic_assign_pci_irqs() && pci_routeirq) {
        pr_info("PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" specified\n");
        struct pci_dev *dev = nullptr;
        for_each_pci_dev(dev)
            pirq_enable_irq(dev);
    }
}

int pirq_enable_irq(struct pci_dev *dev)
{
    u8 pin = read_pin(dev);
    if (!pin || pcibios_lookup_irq(dev, 1))
        return 0;
    char c = (char)('A' + pin - 1);
    const char *msg;
    if (io_apic_assign_pci_irqs()) {
        struct io_apic_irq_attr attr;
        int irq = IO_APIC_get_PCI_irq_vector(dev->bus->number, PCI_SLOT(dev->devfn), pin - 1, &attr);
        // Not described: the bridges above may be, with the pin as they
        // see it.
        struct pci_dev *temp = dev;
        u8 bpin = pin;
        while (irq < 0 && temp->bus->self) {
            struct pci_dev *bridge = temp->bus->self;
            bpin = pci_swizzle_interrupt_pin(temp, bpin);
            irq = IO_APIC_get_PCI_irq_vector(bridge->bus->number, PCI_SLOT(bridge->devfn), bpin - 1, &attr);
            if (irq >= 0)
                dev_warn(&dev->dev, "using bridge %s INT %c to get IRQ %d\n", pci_name(bridge), 'A' + bpin - 1,
                         irq);
            temp = bridge;
        }
        if (irq >= 0) {
            io_apic_set_pci_routing(&dev->dev, irq, &attr);
            dev->irq = (unsigned int)irq;
            dev_info(&dev->dev, "PCI->APIC IRQ transform: INT %c -> IRQ %d\n", c, irq);
            return 0;
        }
        msg = "; probably buggy MP table";
    } else if (dev->irq) {
        return 0;
    } else {
        msg = (pci_probe & PCI_BIOS_IRQ_SCAN) ? "" : "; please try using pci=biosirq";
    }
    // An IDE controller in legacy mode on both channels uses 14 and 15.
    bool legacy_ide = (dev->class_ >> 8) == PCI_CLASS_STORAGE_IDE && !(dev->class_ & 0x5);
    if (!legacy_ide)
        dev_warn(&dev->dev, "can't find IRQ for PCI INT %c%s\n", c, msg);
    return 0;
}

void pcibios_penalize_isa_irq(int irq, int active)
{
    // Interrupt routing through ACPI keeps its own account; until it
    // exists the table's penalties are the only ones.
    if (irq >= 0 && irq < 16)
        pirq_penalty[irq] += active ? 1000 : 100;
}

} // extern "C"
