// Legacy PCI interrupt routing on the PC: the firmware's routing table
// ("$PIR" in the BIOS area, or the one the PCI BIOS hands out), the
// chipset's interrupt router and the per-line penalties that spread PCI
// functions over the ISA lines.
#pragma once

#include <tovix/pci.h>
#include <tovix/types.h>

// "$PIR", little-endian.
#define PIRQ_SIGNATURE (('$' << 0) + ('P' << 8) + ('I' << 16) + ('R' << 24))
#define PIRQ_VERSION 0x0100

// One slot's four pins: a router-specific link value (0 not routed,
// 0xF0-0xFF wired to line link & 0xF) and the lines that link may use.
struct irq_info {
    u8 bus, devfn; // only the device number of devfn counts
    struct {
        u8 link;
        u16 bitmap;
    } __attribute__((packed)) irq[4];
    u8 slot;
    u8 rfu;
} __attribute__((packed));
static_assert(sizeof(struct irq_info) == 16);

struct irq_routing_table {
    u32 signature; // PIRQ_SIGNATURE; 0 for a table built from the BIOS answer
    u16 version;
    u16 size; // 32 + 16 x entries
    u8 rtr_bus, rtr_devfn;
    u16 exclusive_irqs;
    u16 rtr_vendor, rtr_device;
    u32 miniport_data;
    u8 rfu[11];
    u8 checksum;
    struct irq_info slots[];
} __attribute__((packed));
static_assert(sizeof(struct irq_routing_table) == 32);

struct irq_router {
    const char *name;
    u16 vendor, device;
    int (*get)(struct pci_dev *router, struct pci_dev *dev, int link);
    int (*set)(struct pci_dev *router, struct pci_dev *dev, int link, int irq);
};

struct irq_router_handler {
    u16 vendor;
    int (*probe)(struct irq_router *r, struct pci_dev *router, u16 device);
};

extern "C" {

extern struct irq_routing_table *pirq_table;
extern unsigned long pirq_table_addr;
extern struct irq_router pirq_router;
extern struct pci_dev *pirq_router_dev;
extern int pirq_penalty[16];
extern unsigned int pcibios_irq_mask;
extern int broken_hp_bios_irq9;
extern int acer_tm360_irqrouting;

// The table at `addr` when it is a valid one (signature, version, size,
// checksum), else NULL.
struct irq_routing_table *pirq_check_routing_table(u8 *addr);
// Picks the router for the table in use and names it.
void pirq_find_router(struct irq_router *r);
// Whether the I/O APIC routes PCI interrupts (from the MP-style table).
bool io_apic_assign_pci_irqs(void);

void pcibios_irq_init(void);
void pcibios_fixup_irqs(void);
int pirq_enable_irq(struct pci_dev *dev);
int pcibios_lookup_irq(struct pci_dev *dev, int assign);
void pcibios_penalize_isa_irq(int irq, int active);
void eisa_set_level_irq(unsigned int irq);

} // extern "C"
