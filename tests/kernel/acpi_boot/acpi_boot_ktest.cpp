// The platform's ACPI glue on the machine's own tables (QEMU: one I/O APIC
// at 0xfec00000 with 24 pins, ISA IRQ 0 overridden to GSI 2, IRQs 5, 9,
// 10 and 11 level active-high, the SCI on IRQ 9, the PM timer at 0x608):
// GSI <-> IRQ translation, the global-lock word protocol, a CPU the tables
// could not name, and what start-up registered from the MADT or, with
// "acpi=off", from the MP table.  The "acpi=" switches as the command line
// set them.
#include <tovix/acpi.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/io.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/mpspec.h>

#include "../capture.h"

namespace {

constexpr u16 level_high = MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_HIGH;

bool overrides_in_use() { return !acpi_disabled && acpi_ioapic; }

void gsi_and_irq_numbers(ktest *t)
{
    u32 gsi = 99;
    KT_EXPECT_EQ(t, acpi_isa_irq_to_gsi(16, &gsi), -1);
    KT_EXPECT_EQ(t, gsi, 99);
    KT_EXPECT_EQ(t, gsi_top, 24);
    KT_EXPECT_EQ(t, acpi_gsi_to_irq_number(20), 20);
    KT_EXPECT_EQ(t, acpi_gsi_to_irq_number(23), 23);
    if (!overrides_in_use()) {
        // No override was read: every ISA IRQ is its own GSI.
        for (unsigned int irq = 0; irq < 16; irq++) {
            KT_EXPECT_EQ(t, acpi_isa_irq_to_gsi(irq, &gsi), 0);
            KT_EXPECT_EQ(t, gsi, irq);
            KT_EXPECT_EQ(t, acpi_gsi_to_irq_number(irq), irq);
        }
        return;
    }
    KT_EXPECT_EQ(t, acpi_isa_irq_to_gsi(0, &gsi), 0);
    KT_EXPECT_EQ(t, gsi, 2);
    KT_EXPECT_EQ(t, acpi_isa_irq_to_gsi(9, &gsi), 0);
    KT_EXPECT_EQ(t, gsi, 9);
    // GSI 2 is ISA IRQ 0's; GSI 0, which no ISA IRQ uses, moves past the
    // GSIs so as not to pose as ISA IRQ 0.
    KT_EXPECT_EQ(t, acpi_gsi_to_irq_number(2), 0);
    KT_EXPECT_EQ(t, acpi_gsi_to_irq_number(0), 24);
    unsigned int irq = 99;
    KT_EXPECT_EQ(t, acpi_gsi_to_irq(2, &irq), 0);
    KT_EXPECT_EQ(t, irq, 0);
    if (acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC) {
        // The I/O APIC set up: a device's GSI programs its pin, once; the
        // same trigger and polarity again is fine, others are refused.
        KT_EXPECT(t, !skip_ioapic_setup);
        KT_EXPECT_EQ(t, acpi_register_gsi(nullptr, 20, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW), 20);
        struct IO_APIC_route_entry e = ioapic_read_entry(0, 20);
        struct irq_cfg *cfg = irq_cfg(20);
        KT_EXPECT(t, cfg && cfg->vector && e.vector == cfg->vector);
        KT_EXPECT_EQ(t, e.trigger, 1);
        KT_EXPECT_EQ(t, e.polarity, 1);
        KT_EXPECT_EQ(t, acpi_register_gsi(nullptr, 20, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW), 20);
        KT_EXPECT_EQ(t, mp_register_gsi(nullptr, 20, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_LOW), (int)0x80000000u);
        clear_IO_APIC_pin(0, 20);
        if (cfg && cfg->vector)
            clear_irq_vector(20, cfg);
        clear_bit(20, ioapics[0].pin_programmed);
    } else {
        // The 8259 delivers everything: a device's GSI registers as its
        // IRQ number.
        KT_EXPECT_EQ(t, acpi_irq_model, ACPI_IRQ_MODEL_PIC);
        KT_EXPECT_EQ(t, acpi_register_gsi(nullptr, 2, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH), 0);
        KT_EXPECT_EQ(t, acpi_register_gsi(nullptr, 20, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_LOW), 20);
        KT_EXPECT_EQ(t, mp_register_gsi(nullptr, 20, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW), 20);
    }
    KT_EXPECT_EQ(t, acpi_register_ioapic(nullptr, 0xfec01000, 24), -EINVAL);
    KT_EXPECT_EQ(t, acpi_unregister_ioapic(nullptr, 24), -EINVAL);
}

void global_lock_words(ktest *t)
{
    struct row {
        bool acquire;
        unsigned int before, after;
        int result;
    };
    const row rows[] = {
        {true, 0, 2, -1},   // free: taken
        {true, 2, 3, 0},    // owned: wait, pending noted
        {true, 3, 3, 0},    // owned with a waiter already
        {false, 3, 0, 1},   // a waiter must be told
        {false, 2, 0, 0},   // nobody waits
        {false, 0x13, 0x10, 1}, // reserved bits survive
    };
    for (const row &r : rows) {
        unsigned int word = r.before;
        int got = r.acquire ? __acpi_acquire_global_lock(&word) : __acpi_release_global_lock(&word);
        if (word != r.after || got != r.result)
            ktest_fail(t, __FILE__, __LINE__, "%s of %#x: word %#x result %d, expected %#x and %d",
                       r.acquire ? "acquire" : "release", r.before, word, got, r.after, r.result);
    }
}

void lapic_the_tables_cannot_name(ktest *t)
{
    unsigned int processors = num_processors, disabled = disabled_cpus;
    ktest_util::capture c;
    KT_EXPECT_EQ(t, acpi_register_lapic(300, 1), -EINVAL);
    KT_EXPECT(t, strstr(c.finish(), "ACPI: skipped apicid that is too big\n"));
    // A disabled processor is counted, never registered.
    KT_EXPECT_EQ(t, acpi_register_lapic(7, 0), -EINVAL);
    KT_EXPECT_EQ(t, disabled_cpus, disabled + 1);
    KT_EXPECT_EQ(t, num_processors, processors);
    KT_EXPECT(t, !physid_isset(7, phys_cpu_present_map));
    disabled_cpus = disabled;
}

unsigned int elcr() { return inb(0x4d0) | (inb(0x4d1) << 8); }

// The SCI's trigger on the 8259s: a line may be made level and edge again,
// but the lines that are edge-only on a PC stay so whatever a table says.
void sci_trigger_on_the_8259(ktest *t)
{
    unsigned int before = elcr();
    const unsigned int edge_only[] = {0, 1, 2, 8, 13};
    for (unsigned int irq : edge_only)
        acpi_pic_sci_set_trigger(irq, 3);
    KT_EXPECT_EQ(t, elcr(), before);
    // IRQ 12 (the mouse, nothing here) level, then edge again.
    KT_EXPECT(t, !(before & (1u << 12)));
    acpi_pic_sci_set_trigger(12, 3);
    KT_EXPECT_EQ(t, elcr(), before | (1u << 12));
    acpi_pic_sci_set_trigger(12, 1);
    KT_EXPECT_EQ(t, elcr(), before);
    acpi_pic_sci_set_trigger(16, 3);
    KT_EXPECT_EQ(t, elcr(), before);
    outb((u8)before, 0x4d0);
    outb((u8)(before >> 8), 0x4d1);
}

// The ISA bus's INT entry for irq, or null.
const mpc_intsrc *isa_route(unsigned int irq)
{
    const mpc_intsrc *found = nullptr;
    for (int i = 0; i < mp_irq_entries; i++) {
        const mpc_intsrc &e = mp_irqs[i];
        if (e.irqtype == mp_INT && test_bit(e.srcbus, mp_bus_not_pci) &&
            mp_bus_id_to_type[e.srcbus] == MP_BUS_ISA && e.srcbusirq == irq) {
            if (found)
                return nullptr; // two routes for one IRQ: as bad as none
            found = &e;
        }
    }
    return found;
}

void registered_machine(ktest *t)
{
    KT_EXPECT(t, smp_found_config);
    // Every CPU the tables name, APIC IDs 0 up, the boot CPU first.
    KT_EXPECT_EQ(t, num_processors, num_present_cpus());
    KT_EXPECT_EQ(t, disabled_cpus, 0);
    for (unsigned int id = 0; id < MAX_LOCAL_APIC; id++)
        KT_EXPECT_EQ(t, physid_isset((int)id, phys_cpu_present_map), id < num_processors);
    KT_EXPECT_EQ(t, x86_cpu_to_apicid[0], boot_cpu_physical_apicid);

    KT_EXPECT_EQ(t, nr_ioapics, 1);
    KT_EXPECT_EQ(t, mpc_ioapic_addr(0), 0xfec00000u);
    KT_EXPECT_EQ(t, mp_ioapic_gsi_routing(0)->gsi_base, 0);
    KT_EXPECT_EQ(t, mp_ioapic_gsi_routing(0)->gsi_end, 23);
    KT_EXPECT_EQ(t, mp_find_ioapic(23), 0);

    // ISA IRQ 0 on pin 2, which IRQ 2 therefore does not get; the others
    // on their own pins.  The MP table leaves out the four lines the PCI
    // devices share (5, 9, 10, 11); the MADT names them level-triggered.
    int apic_id = mpc_ioapic_id(0);
    for (unsigned int irq = 0; irq < 16; irq++) {
        const mpc_intsrc *e = isa_route(irq);
        bool level = irq == 5 || irq == 9 || irq == 10 || irq == 11;
        if (irq == 2 || (level && !overrides_in_use() && !e)) {
            KT_EXPECT(t, !e);
            continue;
        }
        if (!e) {
            ktest_fail(t, __FILE__, __LINE__, "ISA IRQ %u: no single route", irq);
            continue;
        }
        KT_EXPECT_EQ(t, e->dstirq, irq ? irq : 2);
        KT_EXPECT(t, e->dstapic == apic_id || e->dstapic == MP_APIC_ALL);
        if (overrides_in_use())
            KT_EXPECT_EQ(t, e->irqflag, level ? level_high : 0);
    }
    if (overrides_in_use()) {
        KT_EXPECT_EQ(t, acpi_sci_override_gsi, acpi_gbl_FADT.sci_interrupt);
        KT_EXPECT_EQ(t, acpi_sci_override_gsi, 9);
        KT_EXPECT_EQ(t, acpi_sci_flags, level_high);
    }
}

void timers_from_the_tables(ktest *t)
{
    if (acpi_disabled) {
        KT_EXPECT_EQ(t, hpet_address, 0);
        KT_EXPECT_EQ(t, acpi_lapic, 0);
        KT_EXPECT_EQ(t, acpi_ioapic, 0);
        return;
    }
    KT_EXPECT(t, acpi_lapic);
    KT_EXPECT_EQ(t, hpet_address, ktest_cmdline_has("ktest.no_hpet") ? 0ul : 0xfed00000ul);
    // The tables' port is checked in the log ("ACPI: PM-Timer IO Port:
    // 0x608"); the clock source's start-up may still drop the timer (port
    // 0) when a busy host stretches its rate check past every attempt.
    if (!ktest_cmdline_has("pmtmr"))
        KT_EXPECT(t, pmtmr_ioport == 0x608 || pmtmr_ioport == 0);
}

// What each "acpi=" value turns on; an unknown one changes nothing.
void switches_from_the_command_line(ktest *t)
{
    bool off = ktest_cmdline_has("acpi=off");
    bool noirq = off || ktest_cmdline_has("acpi=noirq");
    KT_EXPECT_EQ(t, acpi_disabled, off);
    KT_EXPECT_EQ(t, acpi_pci_disabled, off);
    KT_EXPECT_EQ(t, acpi_noirq, noirq);
    KT_EXPECT_EQ(t, acpi_strict, ktest_cmdline_has("acpi=strict"));
    KT_EXPECT_EQ(t, acpi_force, ktest_cmdline_has("acpi=force"));
    KT_EXPECT_EQ(t, acpi_ioapic, !noirq);
}

} // namespace

KTEST_SUITE(acpi_boot, KTEST_CASE(gsi_and_irq_numbers), KTEST_CASE(global_lock_words),
            KTEST_CASE(lapic_the_tables_cannot_name), KTEST_CASE(sci_trigger_on_the_8259),
            KTEST_CASE(registered_machine),
            KTEST_CASE(timers_from_the_tables), KTEST_CASE(switches_from_the_command_line));
