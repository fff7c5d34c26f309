// What the ACPI tables tell the x86 start-up code: the CPUs and interrupt
// controllers of the MADT, the PM timer and SCI of the FADT, the HPET's
// address; and what the rest of the kernel asks of this platform's ACPI
// glue: GSI <-> IRQ translation, GSI registration, the firmware global
// lock and the "acpi=" switches.
//
// The boot steps run once on the boot CPU before the others exist.  The
// translation tables they fill are read-only afterwards, so the queries
// take no lock.
#include <tovix/acpi.h>
#include <tovix/atomic.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/io.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/mpspec.h>

extern "C" {

int acpi_disabled;
int acpi_pci_disabled;
int acpi_noirq;
int acpi_strict;
int acpi_force;
int acpi_lapic;
int acpi_ioapic;
enum acpi_irq_model_id acpi_irq_model = ACPI_IRQ_MODEL_PIC;
u16 acpi_sci_flags;
u32 acpi_sci_override_gsi = ~0u;

} // extern "C"

namespace {

// The GSI of each legacy ISA IRQ: the identity until an interrupt source
// override says otherwise.
u32 isa_irq_to_gsi[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The local APICs' register block as the MADT gives it.
u64 acpi_lapic_addr __initdata;
// The MADT was found and passed its checks: its CPUs and interrupt
// controllers may be registered.
bool madt_usable __initdata;

// ACPI names no buses: its ISA IRQs are on bus 0.
constexpr u8 acpi_isa_bus = 0;

void disable_acpi()
{
    acpi_disabled = 1;
    acpi_pci_disabled = 1;
    acpi_noirq = 1;
}

} // namespace

// ---- GSI and IRQ numbers ---------------------------------------------------

extern "C" {

unsigned int acpi_gsi_to_irq_number(u32 gsi)
{
    for (unsigned int i = 0; i < 16; i++)
        if (isa_irq_to_gsi[i] == gsi)
            return i;
    // A low GSI that no ISA IRQ uses must not collide with an ISA number.
    if (gsi < 16)
        return gsi_top + gsi;
    return gsi;
}

int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi)
{
    if (isa_irq > 15)
        return -1;
    *gsi = isa_irq_to_gsi[isa_irq];
    return 0;
}

int acpi_gsi_to_irq(u32 gsi, unsigned int *irq)
{
    *irq = acpi_gsi_to_irq_number(gsi);
    // A GSI beyond the first I/O APIC (the SCI) gets its pin on first use.
    if (acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC)
        setup_IO_APIC_irq_extra(gsi);
    return 0;
}

void eisa_set_level_irq(unsigned int irq)
{
    // Each line once: the register is shared with the SCI's set-up.
    static bitmap_word handled;
    if (irq >= 16 || test_and_set_bit(irq, &handled))
        return;

    printk(KERN_DEBUG "PCI: setting IRQ %u as level-triggered\n", irq);
    unsigned int port = 0x4d0 + (irq >> 3);
    u8 mask = (u8)(1u << (irq & 7));
    u8 val = inb(port);
    if (!(val & mask))
        outb(val | mask, port);
}

namespace {

int acpi_register_gsi_pic(struct device *, u32 gsi, int trigger, int)
{
    // The 8259's edge/level control register must know a level line.
    if (trigger == ACPI_LEVEL_SENSITIVE)
        eisa_set_level_irq(gsi);
    return (int)gsi;
}

} // namespace

int mp_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity)
{
    // Until the I/O APIC is programmed the 8259 delivers every interrupt:
    // a GSI needs no route of its own.
    if (acpi_irq_model != ACPI_IRQ_MODEL_IOAPIC)
        return (int)gsi;
    // The SCI's route came from the MADT with the I/O APIC set-up.
    if (gsi == acpi_gbl_FADT.sci_interrupt)
        return (int)gsi;
    int ioapic = mp_find_ioapic(gsi);
    if (ioapic < 0) {
        printk(KERN_WARNING "No IOAPIC for GSI %u\n", gsi);
        return (int)gsi;
    }
    int pin = mp_find_ioapic_pin(ioapic, gsi);
    if (pin > 127) {
        printk(KERN_ERR "Invalid reference to IOAPIC pin %d-%d\n", mpc_ioapic_id(ioapic), pin);
        return (int)gsi;
    }
    // The MP table's entry for the function, kept for the table's update
    // ("update_mptable"): source IRQ = slot and pin.
    if (enable_update_mptable && dev && dev->bus == &pci_bus_type) {
        struct pci_dev *pdev = to_pci_dev(dev);
        struct mpc_intsrc m = {};
        m.type = MP_INTSRC;
        m.irqtype = mp_INT;
        m.irqflag = (unsigned short)((trigger == ACPI_EDGE_SENSITIVE ? MP_IRQTRIG_EDGE : MP_IRQTRIG_LEVEL) |
                                     (polarity == ACPI_ACTIVE_HIGH ? MP_IRQPOL_ACTIVE_HIGH : MP_IRQPOL_ACTIVE_LOW));
        m.srcbus = pdev->bus->number;
        m.srcbusirq = (unsigned char)((PCI_SLOT(pdev->devfn) << 2) | ((pdev->pin - 1) & 3));
        m.dstapic = (unsigned char)mpc_ioapic_id(ioapic);
        m.dstirq = (unsigned char)pin;
        mp_save_irq(&m);
        mp_save_pci_irq(&m);
    }
    struct io_apic_irq_attr attr;
    set_io_apic_irq_attr(&attr, ioapic, pin, trigger == ACPI_EDGE_SENSITIVE ? IOAPIC_EDGE : IOAPIC_LEVEL,
                         polarity == ACPI_ACTIVE_HIGH ? 0 : 1);
    if (io_apic_set_pci_routing(dev, (int)acpi_gsi_to_irq_number(gsi), &attr) < 0)
        return (int)0x80000000u;
    return (int)gsi;
}

namespace {

int acpi_register_gsi_ioapic(struct device *dev, u32 gsi, int trigger, int polarity)
{
    return mp_register_gsi(dev, gsi, trigger, polarity);
}

} // namespace

// The 8259's model until the I/O APICs the MADT described are set up.
int (*__acpi_register_gsi)(struct device *dev, u32 gsi, int trigger, int polarity) = acpi_register_gsi_pic;

int acpi_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity)
{
    int r = __acpi_register_gsi(dev, gsi, trigger, polarity);
    if (r < 0)
        return r;
    return (int)acpi_gsi_to_irq_number((u32)r);
}

void acpi_unregister_gsi(u32) {}

void acpi_set_irq_model_ioapic(void)
{
    if (!acpi_ioapic)
        return;
    acpi_irq_model = ACPI_IRQ_MODEL_IOAPIC;
    __acpi_register_gsi = acpi_register_gsi_ioapic;
}

void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger)
{
    // The timer, keyboard, cascade, clock and FPU lines are edge-only on
    // the PC: a table naming one as the SCI must not make it level.
    if (irq > 15 || (trigger == 3 && ((1u << irq) & 0x2107)))
        return;
    // Edge/level control of both 8259s: one bit per IRQ, ports 0x4D0-0x4D1.
    unsigned int old = inb(0x4d0) | (inb(0x4d1) << 8);
    unsigned int mask = 1u << irq;
    unsigned int now = old & ~mask;
    if (trigger == 3) // level
        now |= mask;
    else if (trigger != 1) // neither edge nor level: leave it alone
        return;
    if (now == old)
        return;
    printk(KERN_WARNING "ACPI: setting ELCR to %04x (from %04x)\n", now, old);
    outb((u8)now, 0x4d0);
    outb((u8)(now >> 8), 0x4d1);
}

int acpi_register_ioapic(void *, u64, u32) { return -EINVAL; }
int acpi_unregister_ioapic(void *, u32) { return -EINVAL; }

// ---- CPUs --------------------------------------------------------------------

int acpi_register_lapic(int apic_id, u8 enabled)
{
    if (apic_id < 0 || apic_id >= MAX_LOCAL_APIC) {
        printk(KERN_INFO "ACPI: skipped apicid that is too big\n");
        return -EINVAL;
    }
    if (!enabled) {
        ++disabled_cpus;
        return -EINVAL;
    }
    int version = 0;
    if (boot_cpu_physical_apicid != -1)
        version = apic_version[boot_cpu_physical_apicid];
    return generic_processor_info(apic_id, version);
}

// ---- the firmware global lock ----------------------------------------------
//
// Bit 1 says owned, bit 0 that someone waits for it.  Taking a lock that is
// owned leaves the pending bit set, so the owner's release tells the firmware
// (or the other OS thread) to signal the waiter.

int __acpi_acquire_global_lock(unsigned int *lock)
{
    unsigned int old = __atomic_load_n(lock, __ATOMIC_RELAXED), next;
    do
        next = (old & ~(ACPI_GLOCK_PENDING | ACPI_GLOCK_OWNED)) + ACPI_GLOCK_OWNED + ((old >> 1) & 1);
    while (!__atomic_compare_exchange_n(lock, &old, next, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    return next == ACPI_GLOCK_OWNED ? -1 : 0;
}

int __acpi_release_global_lock(unsigned int *lock)
{
    unsigned int old = __atomic_load_n(lock, __ATOMIC_RELAXED), next;
    do
        next = old & ~(ACPI_GLOCK_PENDING | ACPI_GLOCK_OWNED);
    while (!__atomic_compare_exchange_n(lock, &old, next, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    return old & ACPI_GLOCK_PENDING;
}

} // extern "C"

// ---- the MADT ---------------------------------------------------------------

namespace {

// An entry the handler may read: at least as long as the record of its
// type, and wholly inside the table, by that record's size and by its own
// length.  Anything else is refused before a byte of it is used.
template <typename T> bool madt_entry_ok(const acpi_subtable_header *h, unsigned long end)
{
    if (!h)
        return false;
    unsigned long at = (unsigned long)h;
    if (at >= end || end - at < sizeof(T) || h->length < sizeof(T) || h->length > end - at) {
        printk(KERN_ERR "ACPI: MADT entry type %u of length %u does not fit its type and the table, refused\n",
               h->type, at < end && end - at >= sizeof(*h) ? h->length : 0u);
        return false;
    }
    return true;
}

// The first pass checks and shows every entry of the kinds read here, in
// the order the registration takes them; the registration itself is
// silent.  A MADT with one bad entry of those kinds is not used at all
// rather than half registered.  A zero-length entry is the walker's to
// report: it stops there.
template <typename T> int __init check_entry(acpi_subtable_header *h, const unsigned long end)
{
    if (h && h->length == 0)
        return 0;
    if (!madt_entry_ok<T>(h, end))
        return -EINVAL;
    acpi_table_print_madt_entry(h);
    return 0;
}

// Whether the I/O APIC entries will be read: not with "acpi=noirq" or
// "noapic", nor without a local APIC to deliver to.
bool ioapic_entries_wanted() { return !acpi_noirq && !skip_ioapic_setup && !disable_apic; }

int __init parse_madt_header(acpi_table_header *table)
{
    if (table->length < sizeof(acpi_table_madt)) {
        printk(KERN_ERR "ACPI: MADT too short (%u bytes), not used\n", table->length);
        return -EINVAL;
    }
    auto *madt = reinterpret_cast<acpi_table_madt *>(table);
    acpi_lapic_addr = madt->address;
    printk(KERN_DEBUG "ACPI: Local APIC address 0x%08x\n", madt->address);
    madt_usable = true;
    return 0;
}

bool __init madt_entries_sound()
{
    struct kind {
        acpi_madt_type type;
        acpi_tbl_entry_handler check;
    };
    static const kind cpu_kinds[] __initconst = {
        {ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE, check_entry<acpi_madt_local_apic_override>},
        {ACPI_MADT_TYPE_LOCAL_APIC, check_entry<acpi_madt_local_apic>},
        // LINT1 is wired to NMI on every CPU when the local APIC is set
        // up: these entries, like NMI sources, are only shown.
        {ACPI_MADT_TYPE_LOCAL_APIC_NMI, check_entry<acpi_madt_local_apic_nmi>},
    };
    static const kind ioapic_kinds[] __initconst = {
        {ACPI_MADT_TYPE_IO_APIC, check_entry<acpi_madt_io_apic>},
        {ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, check_entry<acpi_madt_interrupt_override>},
        {ACPI_MADT_TYPE_NMI_SOURCE, check_entry<acpi_madt_nmi_source>},
    };
    for (const kind &k : cpu_kinds)
        if (acpi_table_parse_madt(k.type, k.check, 0) < 0)
            return false;
    if (ioapic_entries_wanted())
        for (const kind &k : ioapic_kinds)
            if (acpi_table_parse_madt(k.type, k.check, 0) < 0)
                return false;
    return true;
}

int __init parse_lapic_addr_ovr(acpi_subtable_header *h, const unsigned long end)
{
    if (!madt_entry_ok<acpi_madt_local_apic_override>(h, end))
        return -EINVAL;
    acpi_lapic_addr = reinterpret_cast<acpi_madt_local_apic_override *>(h)->address;
    return 0;
}

int __init parse_lapic(acpi_subtable_header *h, const unsigned long end)
{
    if (!madt_entry_ok<acpi_madt_local_apic>(h, end))
        return -EINVAL;
    auto *p = reinterpret_cast<acpi_madt_local_apic *>(h);
    // A disabled processor is only counted (it might be hot-added later).
    acpi_register_lapic(p->id, p->lapic_flags & ACPI_MADT_ENABLED);
    return 0;
}

int __init parse_ioapic(acpi_subtable_header *h, const unsigned long end)
{
    if (!madt_entry_ok<acpi_madt_io_apic>(h, end))
        return -EINVAL;
    auto *p = reinterpret_cast<acpi_madt_io_apic *>(h);
    mp_register_ioapic(p->id, p->address, p->global_irq_base);
    return 0;
}

// ISA IRQ bus_irq arrives at gsi with these flags: an interrupt source on
// the ISA bus for the I/O APIC pin, and the translation table updated.
void __init override_legacy_irq(u8 bus_irq, u16 flags, u32 gsi)
{
    int ioapic = mp_find_ioapic(gsi);
    if (ioapic < 0)
        return;
    int pin = mp_find_ioapic_pin(ioapic, gsi);
    mpc_intsrc m = {};
    m.type = MP_INTSRC;
    m.irqtype = mp_INT;
    m.irqflag = flags & (ACPI_MADT_POLARITY_MASK | ACPI_MADT_TRIGGER_MASK);
    m.srcbus = acpi_isa_bus;
    m.srcbusirq = bus_irq;
    m.dstapic = (u8)mpc_ioapic_id(ioapic);
    m.dstirq = (u8)pin;
    mp_save_irq(&m);
    isa_irq_to_gsi[bus_irq] = gsi;
}

bool sci_override_seen __initdata;

int __init parse_int_src_ovr(acpi_subtable_header *h, const unsigned long end)
{
    if (!madt_entry_ok<acpi_madt_interrupt_override>(h, end))
        return -EINVAL;
    auto *p = reinterpret_cast<acpi_madt_interrupt_override *>(h);
    if (p->source_irq > 15) {
        printk(KERN_WARNING "ACPI: override of bus IRQ %u ignored (ISA IRQs end at 15)\n", p->source_irq);
        return 0;
    }
    if (p->source_irq == acpi_gbl_FADT.sci_interrupt) {
        acpi_sci_flags = p->inti_flags;
        acpi_sci_override_gsi = p->global_irq;
        sci_override_seen = true;
    }
    override_legacy_irq(p->source_irq, p->inti_flags, p->global_irq);
    return 0;
}

// ISA IRQs the overrides did not name keep their own GSI, edge and
// active-high as the bus has them, unless an override already took that
// pin (IRQ 2's pin, which usually carries IRQ 0).
void __init add_identity_isa_irqs()
{
    int ioapic = mp_find_ioapic(0);
    if (ioapic < 0)
        return;
    u8 apic_id = (u8)mpc_ioapic_id(ioapic);
    for (unsigned int irq = 0; irq < 16; irq++) {
        if (mp_find_ioapic(irq) != ioapic)
            continue;
        u8 pin = (u8)mp_find_ioapic_pin(ioapic, irq);
        bool taken = false;
        for (int i = 0; i < mp_irq_entries && !taken; i++) {
            const mpc_intsrc &e = mp_irqs[i];
            taken = (e.srcbus == acpi_isa_bus && e.srcbusirq == irq) || (e.dstapic == apic_id && e.dstirq == pin);
        }
        if (taken)
            continue;
        mpc_intsrc m = {};
        m.type = MP_INTSRC;
        m.irqtype = mp_INT;
        m.irqflag = 0; // conforms to the bus: edge, active high on ISA
        m.srcbus = acpi_isa_bus;
        m.srcbusirq = (u8)irq;
        m.dstapic = apic_id;
        m.dstirq = pin;
        mp_save_irq(&m);
    }
}

// The I/O APICs and the ISA routes.  0, or negative when there are none.
int __init process_madt_ioapics()
{
    int count = acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, parse_ioapic, MAX_IO_APICS);
    if (count < 0)
        return count;
    if (!nr_ioapics) {
        printk(KERN_INFO "ACPI: no usable I/O APIC in the MADT\n");
        return -ENODEV;
    }
    mp_bus_id_to_type[acpi_isa_bus] = MP_BUS_ISA;
    set_bit(acpi_isa_bus, mp_bus_not_pci);
    acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, parse_int_src_ovr, 0);
    // Without an override the SCI is its own GSI; on an ISA line it is a
    // shareable level line, active low.
    u32 sci = acpi_gbl_FADT.sci_interrupt;
    if (!sci_override_seen) {
        acpi_sci_override_gsi = sci;
        if (sci && sci < 16) {
            acpi_sci_flags = ACPI_MADT_TRIGGER_LEVEL | ACPI_MADT_POLARITY_ACTIVE_LOW;
            override_legacy_irq((u8)sci, acpi_sci_flags, sci);
        }
    }
    add_identity_isa_irqs();
    return 0;
}

void __init process_madt()
{
    if (!madt_usable)
        return;
    // The boot CPU's APIC ID comes from its registers: it must be known
    // before the table's CPUs are numbered.
    register_lapic_address((unsigned long)acpi_lapic_addr);
    int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, parse_lapic, MAX_LOCAL_APIC);
    if (count <= 0) {
        printk(KERN_ERR "ACPI: no LAPIC entries in the MADT\n");
        return;
    }
    acpi_lapic = 1;
    smp_found_config = 1;
    if (!ioapic_entries_wanted())
        return;
    if (process_madt_ioapics() == 0)
        acpi_ioapic = 1;
}

// ---- FADT and HPET ----------------------------------------------------------

int __init parse_fadt(acpi_table_header *)
{
    // The table manager keeps the FADT widened: a revision-1 table's I/O
    // port blocks are in the extended fields too.
    const acpi_generic_address &pm = acpi_gbl_FADT.xpm_timer_block;
    if (pm.address) {
        if (pm.space_id != ACPI_ADR_SPACE_SYSTEM_IO)
            printk(KERN_WARNING "ACPI: PM timer not in I/O space, not used\n");
        else
            pmtmr_ioport = (u32)pm.address;
    } else {
        pmtmr_ioport = acpi_gbl_FADT.pm_timer_block;
    }
    if (pmtmr_ioport)
        printk(KERN_INFO "ACPI: PM-Timer IO Port: %#x\n", pmtmr_ioport);
    if (acpi_gbl_FADT.century)
        printk(KERN_DEBUG "ACPI: CMOS century register %#x\n", acpi_gbl_FADT.century);
    printk(KERN_DEBUG "ACPI: SCI on GSI %u\n", acpi_gbl_FADT.sci_interrupt);
    return 0;
}

int __init parse_hpet(acpi_table_header *table)
{
    if (table->length < sizeof(acpi_table_hpet)) {
        printk(KERN_WARNING "ACPI: HPET table too short (%u bytes)\n", table->length);
        return -EINVAL;
    }
    auto *h = reinterpret_cast<acpi_table_hpet *>(table);
    if (h->address.space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY) {
        printk(KERN_WARNING "ACPI: HPET timers must be located in memory.\n");
        return -EINVAL;
    }
    if (!h->address.address || h->address.address >> 32) {
        printk(KERN_WARNING "ACPI: HPET id: %#x base: %#llx unusable\n", h->id,
               (unsigned long long)h->address.address);
        return -EINVAL;
    }
    hpet_address = (unsigned long)h->address.address;
    printk(KERN_INFO "ACPI: HPET id: %#x base: %#lx\n", h->id, hpet_address);
    return 0;
}

// ---- "acpi=" ----------------------------------------------------------------

int __init parse_acpi(char *arg)
{
    if (!arg)
        return -EINVAL;
    if (!strcmp(arg, "off")) {
        disable_acpi();
    } else if (!strcmp(arg, "noirq")) {
        acpi_noirq = 1;
    } else if (!strcmp(arg, "strict")) {
        acpi_strict = 1;
    } else if (!strcmp(arg, "force")) {
        acpi_force = 1;
        acpi_disabled = 0;
    } else {
        return -EINVAL;
    }
    return 0;
}
early_param("acpi", parse_acpi);

// "pci=noacpi": PCI goes without ACPI altogether, its root bridges as well
// as its interrupt routing (the PCI code reads the rest of "pci=").
int __init parse_pci(char *arg)
{
    if (arg && !strcmp(arg, "noacpi")) {
        acpi_pci_disabled = 1;
        acpi_noirq = 1;
    }
    return 0;
}
early_param("pci", parse_pci);

} // namespace

// ---- start-up steps ---------------------------------------------------------

extern "C" {

// The MP-table parser is always built in, so the APIC stays usable when
// ACPI is off or gives no interrupt information.
int __init acpi_mps_check(void) { return 0; }

void __init acpi_boot_table_init(void)
{
    if (acpi_disabled)
        return;
    if (acpi_table_init()) {
        disable_acpi();
        return;
    }
    if (acpi_blacklisted()) {
        if (acpi_force) {
            printk(KERN_WARNING "ACPI: acpi=force: using the tables of a blacklisted BIOS\n");
        } else {
            printk(KERN_WARNING "ACPI: BIOS is blacklisted, disabling ACPI\n");
            disable_acpi();
        }
    }
}

int __init early_acpi_boot_init(void)
{
    if (acpi_disabled)
        return 1;
    if (acpi_table_parse(ACPI_SIG_MADT, parse_madt_header) || !madt_usable)
        return 1;
    if (!madt_entries_sound()) {
        printk(KERN_ERR "ACPI: invalid MADT: CPUs and interrupts come from the MP table\n");
        madt_usable = false;
        return 1;
    }
    acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE, parse_lapic_addr_ovr, 1);
    if (acpi_lapic_addr >> 32 || !acpi_lapic_addr) {
        printk(KERN_ERR "ACPI: local APIC address %#llx unusable\n", (unsigned long long)acpi_lapic_addr);
        madt_usable = false;
        return 1;
    }
    // Mapped with the CPUs' registration, once the kernel's final page
    // tables hold the fixed-mapping area wherever "reservetop=" put it.
    return 0;
}

int __init acpi_boot_init(void)
{
    if (acpi_disabled)
        return 1;
    process_madt();
    acpi_table_parse(ACPI_SIG_FADT, parse_fadt);
    acpi_table_parse(ACPI_SIG_HPET, parse_hpet);
    // The MCFG is the PCI code's to read; SRAT and SLIT are not: memory is
    // one node.
    return 0;
}

} // extern "C"
