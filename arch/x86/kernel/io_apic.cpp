// The I/O APICs and interrupt sources the firmware tables register, the
// vector configuration of the legacy IRQs, and the IRQ space the generic
// layer may use.
//
// Registration records each I/O APIC (mapped at its fixmap slot so that
// its ID and version registers can be read) and each interrupt-source
// entry, and answers lookups on them.  Routing is not built: no pin is
// programmed, the legacy IRQs 0-15 arrive through the 8259 on vectors
// 0x30 + irq with their static `irq_cfgx` records, and dynamic IRQs get no
// vector yet.
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/not_built.h>
#include <tovix/oflux.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/i8259.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/pgtable_types.h>
#include <tovix/x86/processor.h>

namespace {

constexpr int IRQ0_VECTOR = 0x30;
constexpr int IRQ_MOVE_CLEANUP_VECTOR = 0x20;
constexpr int IRQ_MOVE_CLEANUP_IRQ = 32;

// The register window: an index register, and the data register it
// selects.
constexpr unsigned int IO_APIC_INDEX = 0x00;
constexpr unsigned int IO_APIC_DATA = 0x10;

// APIC IDs already given out while unique I/O APIC IDs are chosen.
physid_mask_t apic_id_map;
bool apic_id_map_filled;

volatile u32 *io_apic_base(unsigned int idx)
{
    unsigned long virt = fix_to_virt((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx));
    return reinterpret_cast<volatile u32 *>(virt + (ioapics[idx].mp_config.apicaddr & ~PAGE_MASK));
}

// The physical broadcast ID: 0xff on an xAPIC, 0x0f before.
unsigned int physical_broadcast()
{
    if (boot_cpu_physical_apicid >= 0 && apic_version[boot_cpu_physical_apicid] > 0x13)
        return 0xff;
    return 0x0f;
}

bool bus_is_isa(int bus) { return bus >= 0 && bus < MAX_MP_BUSSES && test_bit(bus, mp_bus_not_pci); }

int find_isa_irq_entry(int irq, int type)
{
    for (int i = 0; i < mp_irq_entries; i++) {
        if (bus_is_isa(mp_irqs[i].srcbus) && mp_irqs[i].irqtype == type && mp_irqs[i].srcbusirq == irq)
            return i;
    }
    return -1;
}

bool bad_ioapic_register(unsigned int idx)
{
    return io_apic_read(idx, 0) == 0xffffffffu && io_apic_read(idx, 1) == 0xffffffffu &&
           io_apic_read(idx, 2) == 0xffffffffu;
}

// Older (pre-xAPIC) Intel systems share one APIC-ID space between the
// processors and the I/O APICs: an I/O APIC's ID must be free there.
int io_apic_unique_id(int idx, int id)
{
    if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || physical_broadcast() == 0xff)
        return id;

    if (!apic_id_map_filled) {
        apic->ioapic_phys_id_map(&phys_cpu_present_map, &apic_id_map);
        apic_id_map_filled = true;
    }

    unsigned int broadcast = physical_broadcast();
    unsigned int reg0 = io_apic_read((unsigned int)idx, 0);
    int hw_id = (int)((reg0 >> 24) & 0xff);

    if (id < 0 || (unsigned int)id >= broadcast) {
        pr_info("IOAPIC[%d]: Invalid apic_id %d, trying %d\n", idx, id, hw_id);
        id = hw_id;
    }
    if (physid_isset(id, apic_id_map)) {
        int free = -1;
        for (unsigned int i = 0; i < broadcast; i++) {
            if (!physid_isset((int)i, apic_id_map)) {
                free = (int)i;
                break;
            }
        }
        if (free < 0)
            panic("Max apic_id exceeded!\n");
        pr_info("IOAPIC[%d]: apic_id %d already used, trying %d\n", idx, id, free);
        id = free;
    }
    physid_mask_t one;
    apic->apicid_to_cpu_present(id, &one);
    for (unsigned int w = 0; w < ARRAY_SIZE(one.mask); w++)
        apic_id_map.mask[w] |= one.mask[w];

    if (hw_id != id) {
        unsigned long flags = __oflux_spin_lock_irqsave(&ioapic_lock);
        volatile u32 *base = io_apic_base((unsigned int)idx);
        base[IO_APIC_INDEX / 4] = 0;
        base[IO_APIC_DATA / 4] = (reg0 & 0x00ffffffu) | ((unsigned int)id << 24);
        base[IO_APIC_INDEX / 4] = 0;
        unsigned int back = base[IO_APIC_DATA / 4];
        __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
        if (((back >> 24) & 0xff) != (unsigned int)id) {
            pr_err("IOAPIC[%d]: Unable to change apic_id!\n", idx);
            return id;
        }
        apic_printk(APIC_VERBOSE, KERN_INFO "IOAPIC[%d]: Assigned apic_id %d\n", idx, id);
    }
    return id;
}

} // namespace

extern "C" {

// Register access, on any CPU and in any domain: the index and data
// writes must not interleave.
DEFINE_OFLUX_SPINLOCK(ioapic_lock);
DEFINE_OFLUX_SPINLOCK(vector_lock);

struct irq_cfg irq_cfgx[NR_IRQS_LEGACY];
int noioapicquirk;
int noioapicreroute;
int sis_apic_bug = -1;
int pirq_entries[MAX_PIRQS] = {-1, -1, -1, -1, -1, -1, -1, -1};

// Polarity and trigger of an entry: 1 for active low, resp. level.  An
// entry conforming to its bus takes the bus's default: ISA buses are
// edge-triggered active high, PCI level-triggered active low.
int irq_polarity(int idx)
{
    switch (mp_irqs[idx].irqflag & MP_IRQPOL_MASK) {
    case MP_IRQPOL_DEFAULT:
        return bus_is_isa(mp_irqs[idx].srcbus) ? 0 : 1;
    case MP_IRQPOL_ACTIVE_HIGH:
        return 0;
    case MP_IRQPOL_ACTIVE_LOW:
        return 1;
    default:
        pr_warn("broken BIOS!!\n");
        return 1;
    }
}

int irq_trigger(int idx)
{
    switch (mp_irqs[idx].irqflag & MP_IRQTRIG_MASK) {
    case MP_IRQTRIG_DEFAULT:
        return bus_is_isa(mp_irqs[idx].srcbus) ? 0 : 1;
    case MP_IRQTRIG_EDGE:
        return 0;
    case MP_IRQTRIG_LEVEL:
        return 1;
    default:
        pr_warn("broken BIOS!!\n");
        return 1;
    }
}

// The entry of that type whose destination is this I/O APIC's pin.
int find_irq_entry(int ioapic_idx, int pin, int type)
{
    for (int i = 0; i < mp_irq_entries; i++) {
        if (mp_irqs[i].irqtype == type &&
            (mp_irqs[i].dstapic == mpc_ioapic_id(ioapic_idx) || mp_irqs[i].dstapic == MP_APIC_ALL) &&
            mp_irqs[i].dstirq == pin)
            return i;
    }
    return -1;
}


unsigned long io_apic_irqs;
int nr_ioapics;
int nr_irqs_gsi = NR_IRQS_LEGACY;
unsigned int gsi_top;
struct ioapic ioapics[MAX_IO_APICS];
struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
int skip_ioapic_setup;

unsigned int io_apic_read(unsigned int apic_idx, unsigned int reg)
{
    unsigned long flags = __oflux_spin_lock_irqsave(&ioapic_lock);
    volatile u32 *base = io_apic_base(apic_idx);
    base[IO_APIC_INDEX / 4] = reg;
    unsigned int v = base[IO_APIC_DATA / 4];
    __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
    return v;
}

void mp_save_irq(struct mpc_intsrc *m)
{
    apic_printk(APIC_VERBOSE,
                "Int: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC INT %02x\n",
                m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbus, m->srcbusirq, m->dstapic,
                m->dstirq);

    for (int i = 0; i < mp_irq_entries; i++) {
        if (memcmp(&mp_irqs[i], m, sizeof(*m)) == 0)
            return;
    }
    memcpy(&mp_irqs[mp_irq_entries], m, sizeof(*m));
    if (++mp_irq_entries == MAX_IRQ_SOURCES)
        panic("Max # of irq sources exceeded!!\n");
}

int mp_find_ioapic(u32 gsi)
{
    if (nr_ioapics == 0)
        return -1;
    for (int i = 0; i < nr_ioapics; i++) {
        struct mp_ioapic_gsi *r = &ioapics[i].gsi_config;
        if (gsi >= r->gsi_base && gsi <= r->gsi_end)
            return i;
    }
    pr_err("ERROR: Unable to locate IOAPIC for GSI %d\n", (int)gsi);
    return -1;
}

int mp_find_ioapic_pin(int ioapic_idx, u32 gsi)
{
    if (WARN_ON(ioapic_idx < 0 || ioapic_idx >= nr_ioapics))
        return -1;
    struct mp_ioapic_gsi *r = &ioapics[ioapic_idx].gsi_config;
    if (WARN_ON(gsi > r->gsi_end))
        return -1;
    return (int)(gsi - r->gsi_base);
}

struct mp_ioapic_gsi *mp_ioapic_gsi_routing(int ioapic_idx) { return &ioapics[ioapic_idx].gsi_config; }

int mpc_ioapic_id(int ioapic_idx) { return ioapics[ioapic_idx].mp_config.apicid; }

unsigned int mpc_ioapic_addr(int ioapic_idx) { return ioapics[ioapic_idx].mp_config.apicaddr; }

int mpc_ioapic_ver(int ioapic_idx) { return ioapics[ioapic_idx].mp_config.apicver; }

int acpi_get_override_irq(u32 gsi, int *trigger, int *polarity)
{
    if (skip_ioapic_setup)
        return -1;
    int ioapic_idx = mp_find_ioapic(gsi);
    if (ioapic_idx < 0)
        return -1;
    int pin = mp_find_ioapic_pin(ioapic_idx, gsi);
    if (pin < 0)
        return -1;
    int idx = find_irq_entry(ioapic_idx, pin, mp_INT);
    if (idx < 0)
        return -1;
    *trigger = irq_trigger(idx);
    *polarity = irq_polarity(idx);
    return 0;
}

void mp_register_ioapic(int id, u32 address, u32 gsi_base)
{
    int idx = nr_ioapics;
    if (idx >= MAX_IO_APICS) {
        pr_warn("WARNING: Max # of I/O APICs (%d) exceeded (found %d), skipping\n", MAX_IO_APICS, idx);
        return;
    }
    if (!address) {
        pr_warn("WARNING: Bogus (zero) I/O APIC address found in table, skipping!\n");
        return;
    }

    struct ioapic *io = &ioapics[idx];
    memset(io, 0, sizeof(*io));
    io->mp_config.type = MP_IOAPIC;
    io->mp_config.flags = MPC_APIC_USABLE;
    io->mp_config.apicaddr = address;
    // Device registers: never cached.
    native_set_fixmap((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx), address & PAGE_MASK,
                      __pgprot(__PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT));

    if (bad_ioapic_register((unsigned int)idx)) {
        pr_warn("I/O APIC 0x%x registers return all ones, skipping!\n", address);
        clear_fixmap((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx));
        memset(io, 0, sizeof(*io));
        return;
    }

    io->mp_config.apicid = (unsigned char)io_apic_unique_id(idx, id);
    unsigned int reg1 = io_apic_read((unsigned int)idx, 1);
    io->mp_config.apicver = (unsigned char)(reg1 & 0xff);
    int entries = (int)((reg1 >> 16) & 0xff) + 1;
    io->gsi_config.gsi_base = gsi_base;
    io->gsi_config.gsi_end = gsi_base + (u32)entries - 1;
    io->nr_registers = entries;
    if (io->gsi_config.gsi_end >= gsi_top)
        gsi_top = io->gsi_config.gsi_end + 1;

    pr_info("IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx, io->mp_config.apicid,
            io->mp_config.apicver, address, (int)io->gsi_config.gsi_base, (int)io->gsi_config.gsi_end);
    nr_ioapics++;
}

int find_isa_irq_pin(int irq, int type)
{
    int i = find_isa_irq_entry(irq, type);
    return i < 0 ? -1 : mp_irqs[i].dstirq;
}

int find_isa_irq_apic(int irq, int type)
{
    int i = find_isa_irq_entry(irq, type);
    if (i < 0)
        return -1;
    for (int a = 0; a < nr_ioapics; a++) {
        if (mpc_ioapic_id(a) == mp_irqs[i].dstapic)
            return a;
    }
    return -1;
}

struct irq_cfg *irq_cfg(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc ? static_cast<struct irq_cfg *>(desc->irq_data.chip_data) : nullptr;
}

int __oflux_get_ioapic_irq_vector(int irq)
{
    if (irq >= OFLUX_FIRST_APIC_IRQ && irq < OFLUX_FIRST_APIC_IRQ + OFLUX_NR_APIC_IRQS)
        return oflux_apic_irq_vector(irq);
    if (irq == IRQ_MOVE_CLEANUP_IRQ)
        return IRQ_MOVE_CLEANUP_VECTOR;
    if (irq < 0)
        return 0;
    struct irq_cfg *cfg = irq_cfg((unsigned int)irq);
    return cfg ? cfg->vector : 0;
}

// The IRQ space: at most 256 per CPU, and no more than the GSIs, their
// message interrupts and a few per CPU can use.  The legacy IRQs get their
// descriptors at once.
int arch_probe_nr_irqs(void)
{
    if (nr_irqs > (int)(256 * nr_cpu_ids))
        nr_irqs = (int)(256 * nr_cpu_ids);
    int nr = nr_irqs_gsi + 8 * (int)nr_cpu_ids + nr_irqs_gsi * 16;
    if (nr < nr_irqs)
        nr_irqs = nr;
    return NR_IRQS_LEGACY;
}

int arch_early_irq_init(void)
{
    // Without a PIC, any legacy IRQ may go through an I/O APIC.
    if (!nr_legacy_irqs())
        io_apic_irqs = ~0ul;

    for (unsigned int i = 0; i < NR_IRQS_LEGACY; i++) {
        struct irq_cfg *cfg = &irq_cfgx[i];
        irq_set_chip_data(i, cfg);
        cpumask_clear(&cfg->domain);
        cpumask_clear(&cfg->old_domain);
        if ((int)i < nr_legacy_irqs()) {
            cfg->vector = (u8)(IRQ0_VECTOR + i);
            cpumask_setall(&cfg->domain);
        }
    }
    return 0;
}

unsigned int arch_dynirq_lower_bound(unsigned int from)
{
    return from < (unsigned int)nr_irqs_gsi ? (unsigned int)nr_irqs_gsi : from;
}

int arch_setup_hwirq(unsigned int, int)
{
    NOT_BUILT("arch_setup_hwirq (vector allocation for dynamic IRQs)");
    return -ENOSYS;
}

void arch_teardown_hwirq(unsigned int) { NOT_BUILT("arch_teardown_hwirq (vector release for dynamic IRQs)"); }

} // extern "C"
