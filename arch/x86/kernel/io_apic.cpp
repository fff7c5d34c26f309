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
#include <tovix/irqflags.h>
#include <tovix/gfp.h>
#include <tovix/htirq.h>
#include <tovix/pci.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/oflux.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/i8259.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/pgtable_types.h>
#include <tovix/x86/processor.h>

namespace {

// The register window: an index register, and the data register it
// selects.
constexpr unsigned int IO_APIC_INDEX = 0x00;
constexpr unsigned int IO_APIC_DATA = 0x10;
constexpr unsigned int IO_APIC_EOI = 0x40;

// The low word's mask, trigger and remote-IRR bits.
constexpr unsigned int IO_APIC_REDIR_MASKED = 1u << 16;
constexpr unsigned int IO_APIC_REDIR_LEVEL_TRIGGER = 1u << 15;
constexpr unsigned int IO_APIC_REDIR_REMOTE_IRR = 1u << 14;
constexpr unsigned int IO_APIC_REDIR_VECTOR_MASK = 0xffu;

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
    return x86_io_apic_ops.read(apic_idx, reg);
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

unsigned int arch_dynirq_lower_bound(unsigned int from)
{
    return from < (unsigned int)nr_irqs_gsi ? (unsigned int)nr_irqs_gsi : from;
}

} // extern "C"

// ---- Routing: register access, entries, pins, vectors and chips --------

namespace {

// An entry as the two registers hold it.
union entry_union {
    struct {
        u32 w1, w2;
    };
    struct IO_APIC_route_entry entry;
};

#define for_each_irq_pin(entry, head) for (struct irq_pin_list *entry = (head); entry; entry = entry->next)

// Legacy IRQs stay with the 8259 unless their bit in io_apic_irqs is set.
bool io_apic_irq(unsigned int irq) { return irq >= NR_IRQS_LEGACY || (io_apic_irqs & (1ul << irq)); }

// A read of the data register: posted writes to this I/O APIC are done.
void io_apic_sync(struct irq_pin_list *entry) { (void)io_apic_base((unsigned int)entry->apic)[IO_APIC_DATA / 4]; }

// ioapic_lock held.
void io_apic_modify_irq(struct irq_cfg *cfg, unsigned int and_mask, unsigned int or_mask,
                        void (*final)(struct irq_pin_list *entry))
{
    for_each_irq_pin(entry, cfg->irq_2_pin) {
        unsigned int reg = 0x10 + 2 * (unsigned int)entry->pin;
        unsigned int v = io_apic_read((unsigned int)entry->apic, reg);
        v = (v & and_mask) | or_mask;
        io_apic_modify((unsigned int)entry->apic, reg, v);
        if (final)
            final(entry);
    }
}

void __mask_ioapic(struct irq_cfg *cfg) { io_apic_modify_irq(cfg, ~0u, IO_APIC_REDIR_MASKED, io_apic_sync); }

void __unmask_ioapic(struct irq_cfg *cfg) { io_apic_modify_irq(cfg, ~IO_APIC_REDIR_MASKED, 0, nullptr); }

// ioapic_lock held.
void __eoi_ioapic_irq(struct irq_cfg *cfg)
{
    for_each_irq_pin(entry, cfg->irq_2_pin)
        eoi_ioapic_pin(entry->apic, entry->pin, cfg->vector);
}

// The IRQ raised by this pin, when an interrupt-source entry names one.
int irq_entry_trigger(unsigned int irq)
{
    for (int apic_idx = 0; apic_idx < nr_ioapics; apic_idx++) {
        for (int pin = 0; pin < ioapics[apic_idx].nr_registers; pin++) {
            int idx = find_irq_entry(apic_idx, pin, mp_INT);
            if (idx != -1 && pin_2_irq(idx, apic_idx, pin, 0) == (int)irq)
                return irq_trigger(idx);
        }
    }
    return 0;
}

void ioapic_register_intr(unsigned int irq, int trigger)
{
    if (trigger == IOAPIC_LEVEL || (trigger == IOAPIC_AUTO && irq_entry_trigger(irq))) {
        irq_set_status_flags(irq, IRQ_LEVEL);
        irq_set_chip_and_handler_name(irq, &ioapic_chip, handle_fasteoi_irq, "fasteoi");
    } else {
        irq_clear_status_flags(irq, IRQ_LEVEL);
        irq_set_chip_and_handler_name(irq, &ioapic_chip, handle_edge_irq, "edge");
    }
}

void setup_ioapic_irq(unsigned int irq, struct irq_cfg *cfg, struct io_apic_irq_attr *attr)
{
    if (!io_apic_irq(irq))
        return;

    if (assign_irq_vector((int)irq, cfg, apic->target_cpus()))
        return;

    unsigned int dest;
    if (apic->cpu_mask_to_apicid_and(&cfg->domain, apic->target_cpus(), &dest)) {
        pr_warn("Failed to obtain apicid for ioapic %d, pin %d\n", mpc_ioapic_id(attr->ioapic), attr->ioapic_pin);
        clear_irq_vector((int)irq, cfg);
        return;
    }

    apic_printk(APIC_VERBOSE,
                KERN_DEBUG "IOAPIC[%d]: Set routing entry (%d-%d -> 0x%x -> IRQ %d Mode:%i Active:%i Dest:%d)\n",
                attr->ioapic, mpc_ioapic_id(attr->ioapic), attr->ioapic_pin, cfg->vector, irq, attr->trigger,
                attr->polarity, dest);

    struct IO_APIC_route_entry entry;
    if (x86_io_apic_ops.setup_entry((int)irq, &entry, dest, cfg->vector, attr)) {
        pr_warn("Failed to setup ioapic entry for ioapic  %d, pin %d\n", mpc_ioapic_id(attr->ioapic),
                attr->ioapic_pin);
        clear_irq_vector((int)irq, cfg);
        return;
    }

    ioapic_register_intr(irq, attr->trigger);
    if ((int)irq < nr_legacy_irqs())
        mask_legacy_irq(irq);

    ioapic_write_entry(attr->ioapic, attr->ioapic_pin, entry);
}

// The descriptor at irq (an existing one keeps its configuration) and a
// configuration for it.
struct irq_cfg *alloc_irq_and_cfg_at(unsigned int at, int node)
{
    int res = irq_alloc_desc_at(at, node);
    if (res < 0) {
        if (res != -EEXIST)
            return nullptr;
        struct irq_cfg *cfg = irq_cfg(at);
        if (cfg)
            return cfg;
    }
    struct irq_cfg *cfg = alloc_irq_cfg(at, node);
    if (cfg)
        irq_set_chip_data(at, cfg);
    else
        irq_free_desc(at);
    return cfg;
}

// The I/O APIC's destination and vector for mask; ioapic_lock held.
int __ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, unsigned int *dest_id)
{
    struct irq_cfg *cfg = static_cast<struct irq_cfg *>(data->chip_data);
    unsigned int irq = data->irq;

    if (!cpumask_intersects(mask, cpu_online_mask))
        return -EINVAL;
    int err = assign_irq_vector((int)irq, cfg, mask);
    if (err)
        return err;
    err = apic->cpu_mask_to_apicid_and(mask, &cfg->domain, dest_id);
    if (err) {
        if (assign_irq_vector((int)irq, cfg, &data->affinity))
            pr_err("Failed to recover vector for irq %d\n", irq);
        return err;
    }
    cpumask_copy(&data->affinity, mask);
    return 0;
}

// ---- The chips' operations.

unsigned int startup_ioapic_irq(struct irq_data *data)
{
    unsigned int irq = data->irq;
    int was_pending = 0;
    unsigned long flags = __oflux_spin_lock_irqsave(&ioapic_lock);
    if ((int)irq < nr_legacy_irqs()) {
        mask_legacy_irq(irq);
        if (legacy_pic->irq_pending(irq))
            was_pending = 1;
    }
    __unmask_ioapic(static_cast<struct irq_cfg *>(data->chip_data));
    if (__oflux_root_p())
        __oflux_unlock_irq(irq);
    __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
    return (unsigned int)was_pending;
}

void ack_apic_edge(struct irq_data *) { apic_eoi(); }

void mask_ioapic_irq(struct irq_data *data)
{
    unsigned long flags = __oflux_spin_lock_irqsave(&ioapic_lock);
    if (__oflux_root_p())
        __oflux_lock_irq(data->irq);
    __mask_ioapic(static_cast<struct irq_cfg *>(data->chip_data));
    __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
}

void unmask_ioapic(struct irq_data *data)
{
    unsigned long flags = __oflux_spin_lock_irqsave(&ioapic_lock);
    __unmask_ioapic(static_cast<struct irq_cfg *>(data->chip_data));
    if (__oflux_root_p())
        __oflux_unlock_irq(data->irq);
    __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
}

void unmask_ioapic_irq(struct irq_data *data) { unmask_ioapic(data); }

int ioapic_retrigger_irq(struct irq_data *data)
{
    struct irq_cfg *cfg = static_cast<struct irq_cfg *>(data->chip_data);
    unsigned long flags = __oflux_spin_lock_irqsave(&vector_lock);
    apic->send_IPI_mask(cpumask_of(cpumask_first_and(&cfg->domain, cpu_online_mask)), cfg->vector);
    __oflux_spin_unlock_irqrestore(&vector_lock, flags);
    return 1;
}

// Any pin of the IRQ whose level interrupt the CPU has not acknowledged.
bool io_apic_level_ack_pending(struct irq_cfg *cfg)
{
    unsigned long flags = __oflux_spin_lock_irqsave(&ioapic_lock);
    bool pending = false;
    for_each_irq_pin(entry, cfg->irq_2_pin) {
        if (io_apic_read((unsigned int)entry->apic, 0x10 + 2 * (unsigned int)entry->pin) &
            IO_APIC_REDIR_REMOTE_IRR) {
            pending = true;
            break;
        }
    }
    __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
    return pending;
}

// Called for every interrupt in the root domain before its handlers run
// (the pipeline acknowledged it already): a move waiting for this
// interrupt is completed, and an affinity change the generic layer
// deferred is carried out.
void move_xxapic_irq(struct irq_data *data)
{
    struct irq_desc *desc = irq_to_desc(data->irq);
    struct irq_cfg *cfg = static_cast<struct irq_cfg *>(data->chip_data);
    if (!desc || !cfg)
        return;
    // Nearly always nothing to do: spare the descriptor's lock.  Both
    // flags are looked at again under it.
    if (!irqd_is_setaffinity_pending(data) && !cfg->move_in_progress)
        return;

    raw_spin_lock(&desc->lock);
    if (desc->handle_irq == handle_edge_irq) {
        irq_complete_move(cfg);
        irq_move_irq(data);
    } else if (desc->handle_irq == handle_fasteoi_irq) {
        irq_complete_move(cfg);
        if (irqd_is_setaffinity_pending(data)) {
            // A level line moves only while masked with nothing in flight:
            // a remote IRR still set would never be cleared by the EOI of
            // the new vector.  A line masked or disabled already stays as
            // it is; only what is masked here is unmasked again.  A line
            // the pipeline holds is masked at the pin until the flow, or a
            // oneshot thread, lets it go: unmasking it here would take the
            // interrupt again while the device still asserts it.
            bool quiet = data->chip->irq_hold || irqd_irq_masked(data) || irqd_irq_disabled(data);
            unsigned long flags;
            if (!quiet) {
                flags = __oflux_spin_lock_irqsave(&ioapic_lock);
                __mask_ioapic(cfg);
                __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
            }
            if (!io_apic_level_ack_pending(cfg))
                irq_move_masked_irq(data);
            if (!quiet) {
                flags = __oflux_spin_lock_irqsave(&ioapic_lock);
                __unmask_ioapic(cfg);
                __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
            }
        }
    } else {
        WARN_ON_ONCE(1);
    }
    raw_spin_unlock(&desc->lock);
}

void ack_lapic_irq(struct irq_data *) { apic_eoi(); }

void mask_lapic_irq(struct irq_data *data)
{
    unsigned long flags = hard_local_irq_save();
    if (__oflux_root_p())
        __oflux_lock_irq(data->irq);
    apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED);
    hard_local_irq_restore(flags);
}

void unmask_lapic_irq(struct irq_data *data)
{
    unsigned long flags = hard_local_irq_save();
    apic_write(APIC_LVT0, apic_read(APIC_LVT0) & ~APIC_LVT_MASKED);
    if (__oflux_root_p())
        __oflux_unlock_irq(data->irq);
    hard_local_irq_restore(flags);
}

} // namespace

extern "C" {

struct x86_io_apic_ops x86_io_apic_ops = {
    .init = native_io_apic_init_mappings,
    .read = native_io_apic_read,
    .write = native_io_apic_write,
    .modify = native_io_apic_modify,
    .disable = native_disable_io_apic,
    .print_entries = native_io_apic_print_entries,
    .set_affinity = native_ioapic_set_affinity,
    .setup_entry = native_setup_ioapic_entry,
    .eoi_ioapic_pin = native_eoi_ioapic_pin,
};

// Every slot not named stays empty: built at compile time, so the chips
// exist before any code runs.
constexpr struct irq_chip make_ioapic_chip()
{
    struct irq_chip c{};
    c.name = "IO-APIC";
    c.irq_startup = startup_ioapic_irq;
    c.irq_ack = ack_apic_edge;
    c.irq_mask = mask_ioapic_irq;
    c.irq_unmask = unmask_ioapic_irq;
    c.irq_eoi = ack_apic_level;
    c.irq_set_affinity = native_ioapic_set_affinity;
    c.irq_retrigger = ioapic_retrigger_irq;
    c.irq_move = move_xxapic_irq;
    c.irq_hold = hold_ioapic_irq;
    c.irq_release = release_ioapic_irq;
    return c;
}

constexpr struct irq_chip make_lapic_chip()
{
    struct irq_chip c{};
    c.name = "local-APIC";
    c.irq_ack = ack_lapic_irq;
    c.irq_mask = mask_lapic_irq;
    c.irq_unmask = unmask_lapic_irq;
    c.irq_move = move_xxapic_irq;
    return c;
}

constinit struct irq_chip ioapic_chip = make_ioapic_chip();
constinit struct irq_chip lapic_chip = make_lapic_chip();

unsigned int native_io_apic_read(unsigned int apic_idx, unsigned int reg)
{
    volatile u32 *base = io_apic_base(apic_idx);
    base[IO_APIC_INDEX / 4] = reg;
    return base[IO_APIC_DATA / 4];
}

void native_io_apic_write(unsigned int apic_idx, unsigned int reg, unsigned int value)
{
    volatile u32 *base = io_apic_base(apic_idx);
    base[IO_APIC_INDEX / 4] = reg;
    base[IO_APIC_DATA / 4] = value;
}

// Follows a read of the same register: the index is still selected,
// except on chipsets that lose it.
void native_io_apic_modify(unsigned int apic_idx, unsigned int reg, unsigned int value)
{
    volatile u32 *base = io_apic_base(apic_idx);
    if (sis_apic_bug)
        base[IO_APIC_INDEX / 4] = reg;
    base[IO_APIC_DATA / 4] = value;
}

void io_apic_write(unsigned int apic_idx, unsigned int reg, unsigned int value)
{
    x86_io_apic_ops.write(apic_idx, reg, value);
}

void io_apic_modify(unsigned int apic_idx, unsigned int reg, unsigned int value)
{
    x86_io_apic_ops.modify(apic_idx, reg, value);
}

void io_apic_eoi(unsigned int apic_idx, unsigned int vector) { io_apic_base(apic_idx)[IO_APIC_EOI / 4] = vector; }

void native_io_apic_print_entries(unsigned int apic_idx, unsigned int nr_entries)
{
    printk(KERN_DEBUG " NR Dst Mask Trig IRR Pol Stat Dmod Deli Vect:\n");
    for (unsigned int i = 0; i <= nr_entries; i++) {
        struct IO_APIC_route_entry e = ioapic_read_entry((int)apic_idx, (int)i);
        printk(KERN_DEBUG " %02x %02X  ", i, e.dest);
        pr_cont("%1d    %1d    %1d   %1d   %1d    %1d    %1d    %02X\n", e.mask, e.trigger, e.irr, e.polarity,
                e.delivery_status, e.dest_mode, e.delivery_mode, e.vector);
    }
}

struct IO_APIC_route_entry __ioapic_read_entry(int apic_idx, int pin)
{
    union entry_union eu;
    eu.w1 = io_apic_read((unsigned int)apic_idx, 0x10 + 2 * (unsigned int)pin);
    eu.w2 = io_apic_read((unsigned int)apic_idx, 0x11 + 2 * (unsigned int)pin);
    return eu.entry;
}

struct IO_APIC_route_entry ioapic_read_entry(int apic_idx, int pin)
{
    unsigned long flags = __oflux_spin_lock_irqsave(&ioapic_lock);
    struct IO_APIC_route_entry e = __ioapic_read_entry(apic_idx, pin);
    __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
    return e;
}

void __ioapic_write_entry(int apic_idx, int pin, struct IO_APIC_route_entry e)
{
    union entry_union eu;
    eu.entry = e;
    io_apic_write((unsigned int)apic_idx, 0x11 + 2 * (unsigned int)pin, eu.w2);
    io_apic_write((unsigned int)apic_idx, 0x10 + 2 * (unsigned int)pin, eu.w1);
}

void ioapic_write_entry(int apic_idx, int pin, struct IO_APIC_route_entry e)
{
    unsigned long flags = __oflux_spin_lock_irqsave(&ioapic_lock);
    __ioapic_write_entry(apic_idx, pin, e);
    __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
}

void ioapic_mask_entry(int apic_idx, int pin)
{
    unsigned long flags = __oflux_spin_lock_irqsave(&ioapic_lock);
    io_apic_write((unsigned int)apic_idx, 0x10 + 2 * (unsigned int)pin, IO_APIC_REDIR_MASKED);
    io_apic_write((unsigned int)apic_idx, 0x11 + 2 * (unsigned int)pin, 0);
    __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
}

void native_eoi_ioapic_pin(int apic_idx, int pin, int vector)
{
    if (mpc_ioapic_ver(apic_idx) >= 0x20) {
        io_apic_eoi((unsigned int)apic_idx, (unsigned int)vector);
        return;
    }
    // No EOI register: an edge-triggered entry has no remote IRR, so
    // switching to edge and back clears it.
    struct IO_APIC_route_entry entry = __ioapic_read_entry(apic_idx, pin);
    struct IO_APIC_route_entry edge = entry;
    edge.mask = 1;
    edge.trigger = IOAPIC_EDGE;
    __ioapic_write_entry(apic_idx, pin, edge);
    __ioapic_write_entry(apic_idx, pin, entry);
}

void clear_IO_APIC_pin(unsigned int apic_idx, unsigned int pin)
{
    struct IO_APIC_route_entry entry = ioapic_read_entry((int)apic_idx, (int)pin);
    if (entry.delivery_mode == dest_SMI)
        return;

    if (!entry.mask) {
        entry.mask = 1;
        ioapic_write_entry((int)apic_idx, (int)pin, entry);
        entry = ioapic_read_entry((int)apic_idx, (int)pin);
    }

    if (entry.irr) {
        // Only a level entry takes an EOI for its remote IRR.
        if (!entry.trigger) {
            entry.trigger = IOAPIC_LEVEL;
            ioapic_write_entry((int)apic_idx, (int)pin, entry);
        }
        unsigned long flags = __oflux_spin_lock_irqsave(&ioapic_lock);
        eoi_ioapic_pin((int)apic_idx, (int)pin, entry.vector);
        __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
    }

    ioapic_mask_entry((int)apic_idx, (int)pin);
    entry = ioapic_read_entry((int)apic_idx, (int)pin);
    if (entry.irr)
        pr_err("Unable to reset IRR for apic: %d, pin :%d\n", mpc_ioapic_id((int)apic_idx), pin);
}

void clear_IO_APIC(void)
{
    for (int apic_idx = 0; apic_idx < nr_ioapics; apic_idx++)
        for (int pin = 0; pin < ioapics[apic_idx].nr_registers; pin++)
            clear_IO_APIC_pin((unsigned int)apic_idx, (unsigned int)pin);
}

int pin_2_irq(int idx, int apic_idx, int pin, int)
{
    if (mp_irqs[idx].dstirq != pin)
        pr_err("broken BIOS or MPTABLE parser, ayiee!!\n");

    int irq;
    if (bus_is_isa(mp_irqs[idx].srcbus)) {
        irq = mp_irqs[idx].srcbusirq;
    } else {
        u32 gsi = ioapics[apic_idx].gsi_config.gsi_base + (u32)pin;
        // PCI pins below 16 must not take an ISA number.
        irq = gsi >= NR_IRQS_LEGACY ? (int)gsi : (int)(gsi_top + gsi);
    }

    if (pin >= 16 && pin <= 23) {
        int pirq = pirq_entries[pin - 16];
        if (pirq != -1) {
            if (!pirq) {
                apic_printk(APIC_VERBOSE, KERN_DEBUG "disabling PIRQ%d\n", pin - 16);
            } else {
                irq = pirq;
                apic_printk(APIC_VERBOSE, KERN_DEBUG "using PIRQ%d -> IRQ %d\n", pin - 16, irq);
            }
        }
    }
    return irq;
}

int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin, struct io_apic_irq_attr *attr)
{
    apic_printk(APIC_DEBUG, "querying PCI -> IRQ mapping bus:%d, slot:%d, pin:%d.\n", bus, slot, pin);
    if (bus_is_isa(bus)) {
        apic_printk(APIC_VERBOSE, "PCI BIOS passed nonexistent PCI bus %d!\n", bus);
        return -1;
    }

    int best = -1;
    for (int i = 0; i < mp_irq_entries; i++) {
        int lbus = mp_irqs[i].srcbus;
        int ioapic_idx;
        for (ioapic_idx = 0; ioapic_idx < nr_ioapics; ioapic_idx++) {
            if (mpc_ioapic_id(ioapic_idx) == mp_irqs[i].dstapic || mp_irqs[i].dstapic == MP_APIC_ALL)
                break;
        }
        if (ioapic_idx == nr_ioapics)
            continue;
        if (bus_is_isa(lbus) || mp_irqs[i].irqtype != mp_INT || bus != lbus ||
            slot != ((mp_irqs[i].srcbusirq >> 2) & 0x1f))
            continue;

        int irq = pin_2_irq(i, ioapic_idx, mp_irqs[i].dstirq, 0);
        if (ioapic_idx == 0 && !io_apic_irq((unsigned int)irq))
            continue;

        if (pin == (mp_irqs[i].srcbusirq & 3)) {
            set_io_apic_irq_attr(attr, ioapic_idx, mp_irqs[i].dstirq, irq_trigger(i), irq_polarity(i));
            return irq;
        }
        // Tables that give the slot but the wrong pin: the first such
        // entry is the best guess.
        if (best < 0) {
            set_io_apic_irq_attr(attr, ioapic_idx, mp_irqs[i].dstirq, irq_trigger(i), irq_polarity(i));
            best = irq;
        }
    }
    return best;
}

struct irq_cfg *alloc_irq_cfg(unsigned int, int) { return static_cast<struct irq_cfg *>(kzalloc(sizeof(struct irq_cfg), GFP_ATOMIC_CTX)); }

void free_irq_cfg(unsigned int at, struct irq_cfg *cfg)
{
    if (!cfg)
        return;
    irq_set_chip_data(at, nullptr);
    // The legacy records are static.
    if (cfg >= irq_cfgx && cfg < irq_cfgx + NR_IRQS_LEGACY)
        return;
    kfree(cfg);
}

int __add_pin_to_irq_node(struct irq_cfg *cfg, int, int apic_idx, int pin)
{
    struct irq_pin_list **last = &cfg->irq_2_pin;
    for (struct irq_pin_list *entry = cfg->irq_2_pin; entry; entry = entry->next) {
        if (entry->apic == apic_idx && entry->pin == pin)
            return 0;
        last = &entry->next;
    }
    auto *entry = static_cast<struct irq_pin_list *>(kzalloc(sizeof(struct irq_pin_list), GFP_ATOMIC_CTX));
    if (!entry)
        return -ENOMEM;
    entry->apic = apic_idx;
    entry->pin = pin;
    *last = entry;
    return 0;
}

void add_pin_to_irq_node(struct irq_cfg *cfg, int node, int apic_idx, int pin)
{
    if (__add_pin_to_irq_node(cfg, node, apic_idx, pin))
        panic("IO-APIC: failed to add irq-pin. Can not proceed\n");
}

void replace_pin_at_irq_node(struct irq_cfg *cfg, int node, int oldapic, int oldpin, int newapic, int newpin)
{
    for_each_irq_pin(entry, cfg->irq_2_pin) {
        if (entry->apic == oldapic && entry->pin == oldpin) {
            entry->apic = newapic;
            entry->pin = newpin;
            return;
        }
    }
    // The old pin was never on the list: add the new one.
    add_pin_to_irq_node(cfg, node, newapic, newpin);
}

int native_setup_ioapic_entry(int, struct IO_APIC_route_entry *entry, unsigned int destination, int vector,
                              struct io_apic_irq_attr *attr)
{
    memset(entry, 0, sizeof(*entry));
    entry->delivery_mode = apic->irq_delivery_mode;
    entry->dest_mode = apic->irq_dest_mode;
    entry->dest = destination;
    entry->vector = (u32)vector;
    entry->trigger = (u32)attr->trigger;
    entry->polarity = (u32)attr->polarity;
    // A level entry stays masked until the IRQ is started up: an
    // unmasked one could fire before its handler exists and never be
    // acknowledged.
    entry->mask = attr->trigger ? 1 : 0;
    return 0;
}

void mask_legacy_irq(unsigned int irq)
{
    unsigned long flags = hard_local_irq_save();
    legacy_pic->mask(irq);
    __oflux_unlock_irq(irq);
    hard_local_irq_restore(flags);
}

int io_apic_setup_irq_pin(unsigned int irq, int node, struct io_apic_irq_attr *attr)
{
    struct irq_cfg *cfg = alloc_irq_and_cfg_at(irq, node);
    if (!cfg)
        return -EINVAL;
    if (__add_pin_to_irq_node(cfg, node, attr->ioapic, attr->ioapic_pin)) {
        pr_err("can not alloc irq_pin_list (%d,%d,%d)\n", node, attr->ioapic, attr->ioapic_pin);
        return -ENOMEM;
    }
    setup_ioapic_irq(irq, cfg, attr);
    return 0;
}

int io_apic_setup_irq_pin_once(unsigned int irq, int node, struct io_apic_irq_attr *attr)
{
    int ioapic_idx = attr->ioapic;
    int pin = attr->ioapic_pin;

    if (test_bit(pin, ioapics[ioapic_idx].pin_programmed)) {
        pr_debug("Pin %d-%d already programmed\n", mpc_ioapic_id(ioapic_idx), pin);
        struct IO_APIC_route_entry e = ioapic_read_entry(ioapic_idx, pin);
        return (int)e.trigger == attr->trigger && (int)e.polarity == attr->polarity ? 0 : -EBUSY;
    }
    int ret = io_apic_setup_irq_pin(irq, node, attr);
    if (!ret)
        set_bit(pin, ioapics[ioapic_idx].pin_programmed);
    return ret;
}

int io_apic_set_pci_routing(struct device *, int irq, struct io_apic_irq_attr *attr)
{
    if (irq < NR_IRQS_LEGACY && !io_apic_irq((unsigned int)irq)) {
        apic_printk(APIC_QUIET, KERN_ERR "IOAPIC[%d]: Invalid reference to IRQ 0\n", attr->ioapic);
        return -EINVAL;
    }
    return io_apic_setup_irq_pin_once((unsigned int)irq, 0, attr);
}

int setup_IO_APIC_irq_extra(u32 gsi)
{
    int ioapic_idx = mp_find_ioapic(gsi);
    if (ioapic_idx < 0)
        return -1;
    int pin = mp_find_ioapic_pin(ioapic_idx, gsi);
    int idx = find_irq_entry(ioapic_idx, pin, mp_INT);
    if (idx == -1)
        return -1;
    int irq = pin_2_irq(idx, ioapic_idx, pin, 0);
    // The first I/O APIC's pins and the legacy IRQs were set up at boot.
    if (ioapic_idx == 0 || irq < NR_IRQS_LEGACY)
        return 0;

    struct io_apic_irq_attr attr;
    set_io_apic_irq_attr(&attr, ioapic_idx, pin, irq_trigger(idx), irq_polarity(idx));
    return io_apic_setup_irq_pin_once((unsigned int)irq, 0, &attr);
}

int native_ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, bool)
{
    if (!cpumask_intersects(mask, cpu_online_mask))
        return -EINVAL;

    unsigned int dest;
    unsigned long flags = __oflux_spin_lock_irqsave(&ioapic_lock);
    int ret = __ioapic_set_affinity(data, mask, &dest);
    if (!ret) {
        struct irq_cfg *cfg = static_cast<struct irq_cfg *>(data->chip_data);
        for_each_irq_pin(entry, cfg->irq_2_pin) {
            unsigned int lo = 0x10 + 2 * (unsigned int)entry->pin;
            io_apic_write((unsigned int)entry->apic, lo + 1, dest << 24);
            unsigned int v = io_apic_read((unsigned int)entry->apic, lo);
            v = (v & ~IO_APIC_REDIR_VECTOR_MASK) | cfg->vector;
            io_apic_modify((unsigned int)entry->apic, lo, v);
        }
        ret = IRQ_SET_MASK_OK_NOCOPY;
    }
    __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
    return ret;
}

int ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
    return x86_io_apic_ops.set_affinity(data, mask, force);
}

// The pipeline's early acknowledge of a level IRQ, hardware interrupts
// off: the line stays masked while the handler (of any domain) runs, so
// the local EOI can go out at once.
void hold_ioapic_irq(struct irq_data *data)
{
    arch_spin_lock(&ioapic_lock.arch_lock);
    __mask_ioapic(static_cast<struct irq_cfg *>(data->chip_data));
    arch_spin_unlock(&ioapic_lock.arch_lock);
    ack_apic_level(data);
}

void release_ioapic_irq(struct irq_data *data)
{
    unsigned long flags = __oflux_spin_lock_irqsave(&ioapic_lock);
    __unmask_ioapic(static_cast<struct irq_cfg *>(data->chip_data));
    __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
}

void ack_apic_level(struct irq_data *data)
{
    struct irq_cfg *cfg = static_cast<struct irq_cfg *>(data->chip_data);
    unsigned int vector = cfg->vector;
    // The trigger-mode register says how the local APIC took the vector.
    u32 tmr = apic_read(APIC_TMR + ((vector & 0xe0u) >> 1));
    if (!(tmr & (1u << (vector & 0x1f)))) {
        // Taken as edge: the local EOI is not broadcast to the I/O APIC,
        // whose remote IRR would stay set and block the pin for good.
        atomic_inc(&irq_mis_count);
        arch_spin_lock(&ioapic_lock.arch_lock);
        __eoi_ioapic_irq(cfg);
        arch_spin_unlock(&ioapic_lock.arch_lock);
    }
    apic_eoi();
}

void ioapic_zap_locks(void)
{
    __oflux_spinlock_t unlocked = __OFLUX_SPIN_LOCK_UNLOCKED;
    ioapic_lock = unlocked;
}

void disable_ioapic_support(void)
{
    noioapicquirk = 1;
    noioapicreroute = -1;
    skip_ioapic_setup = 1;
}

// ---- HyperTransport interrupts: an edge message carrying vector and
// destination, written through the device's interrupt table.

namespace {

void compose_ht_msg(struct ht_irq_msg *msg, unsigned int dest, unsigned int vector)
{
    msg->address_lo = (msg->address_lo & ~0x00ffff00u) | ((dest & 0xff) << 8) | (vector << 16);
    msg->address_hi = (msg->address_hi & ~0x00ffffffu) | (dest >> 8);
}

int ht_set_affinity(struct irq_data *data, const struct cpumask *mask, bool)
{
    struct irq_cfg *cfg = static_cast<struct irq_cfg *>(data->chip_data);
    unsigned int dest;
    if (__ioapic_set_affinity(data, mask, &dest))
        return -1;
    struct ht_irq_msg msg;
    fetch_ht_irq_msg(data->irq, &msg);
    compose_ht_msg(&msg, dest, cfg->vector);
    write_ht_irq_msg(data->irq, &msg);
    return IRQ_SET_MASK_OK_NOCOPY;
}

constexpr struct irq_chip make_ht_irq_chip()
{
    struct irq_chip c{};
    c.name = "PCI-HT";
    c.irq_ack = ack_apic_edge;
    c.irq_mask = mask_ht_irq;
    c.irq_unmask = unmask_ht_irq;
    c.irq_set_affinity = ht_set_affinity;
    c.irq_retrigger = ioapic_retrigger_irq;
    c.irq_move = move_xxapic_irq;
    return c;
}

constinit struct irq_chip ht_irq_chip = make_ht_irq_chip();

} // namespace

int arch_setup_ht_irq(unsigned int irq, struct pci_dev *dev)
{
    if (disable_apic)
        return -ENXIO;
    struct irq_cfg *cfg = alloc_irq_and_cfg_at(irq, 0);
    if (!cfg)
        return -ENOMEM;
    int err = assign_irq_vector((int)irq, cfg, apic->target_cpus());
    if (err)
        return err;
    unsigned int dest;
    err = apic->cpu_mask_to_apicid_and(&cfg->domain, apic->target_cpus(), &dest);
    if (err)
        return err;

    // Masked until the interrupt is started up.
    struct ht_irq_msg msg = {0xf8000001u, 0};
    compose_ht_msg(&msg, dest, cfg->vector);
    if (apic->irq_dest_mode)
        msg.address_lo |= 0x4;
    if (apic->irq_delivery_mode != dest_LowestPrio)
        msg.address_lo |= 0x40;
    write_ht_irq_msg(irq, &msg);

    irq_set_chip_and_handler_name(irq, &ht_irq_chip, handle_edge_irq, "edge");
    dev_printk(KERN_DEBUG, &dev->dev, "irq %d for HT\n", irq);
    return 0;
}

void arch_teardown_ht_irq(unsigned int irq)
{
    struct irq_cfg *cfg = irq_cfg(irq);
    if (!cfg)
        return;
    clear_irq_vector((int)irq, cfg);
    free_irq_cfg(irq, cfg);
}

} // extern "C"
