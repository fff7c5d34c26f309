// What the firmware tables registered, and the MP configuration table's
// reader: lookups on the registered I/O APIC, duplicate interrupt
// sources, the processor limit, the live MP table read again into a copy
// and compared with the registration, the default configurations, and
// malformed tables on scratch buffers.
#include <tovix/bootmem.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/mpspec.h>
#include <tovix/x86/page.h>

#include "../capture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The MADT registered the processors and I/O APICs; otherwise ("acpi=off",
// no MADT) the MP table did.
bool madt_registered() { return acpi_lapic && acpi_ioapic; }

// ---- a sink that keeps what the reader reports

struct seen {
    int ncpu;
    struct mpc_cpu cpu[16];
    int nbus;
    struct mpc_bus bus[16];
    int nio;
    struct mpc_ioapic io[4];
    int nint;
    struct mpc_intsrc ints[64];
    int nlint;
    struct mpc_lintsrc lint[8];
    int entries;
};

template <typename T, int N> void keep(int &n, T (&arr)[N], const T *m, int &entries)
{
    if (n < N)
        arr[n] = *m;
    n++;
    entries++;
}

void s_cpu(void *c, const struct mpc_cpu *m) { auto *s = static_cast<seen *>(c); keep(s->ncpu, s->cpu, m, s->entries); }
void s_bus(void *c, const struct mpc_bus *m) { auto *s = static_cast<seen *>(c); keep(s->nbus, s->bus, m, s->entries); }
void s_io(void *c, const struct mpc_ioapic *m) { auto *s = static_cast<seen *>(c); keep(s->nio, s->io, m, s->entries); }
void s_int(void *c, const struct mpc_intsrc *m) { auto *s = static_cast<seen *>(c); keep(s->nint, s->ints, m, s->entries); }
void s_lint(void *c, const struct mpc_lintsrc *m)
{
    auto *s = static_cast<seen *>(c);
    keep(s->nlint, s->lint, m, s->entries);
}

struct mpc_sink sink_for(seen *s) { return {s, s_cpu, s_bus, s_io, s_int, s_lint}; }

bool seen_bus_is_isa(const seen &s, int busid)
{
    for (int i = 0; i < s.nbus && i < 16; i++)
        if (s.bus[i].busid == busid)
            return memcmp(s.bus[i].bustype, "ISA", 3) == 0 || memcmp(s.bus[i].bustype, "EISA", 4) == 0;
    return false;
}

// ---- the registered I/O APIC

void find_ioapic_on_the_registered_pins(ktest *t)
{
    // QEMU: one I/O APIC at 0xfec00000 with 24 pins, GSIs 0-23.
    KT_EXPECT_EQ(t, nr_ioapics, 1);
    if (nr_ioapics != 1)
        return;
    KT_EXPECT_EQ(t, mpc_ioapic_addr(0), 0xfec00000u);
    KT_EXPECT_EQ(t, ioapics[0].nr_registers, 24);
    KT_EXPECT_EQ(t, gsi_top, 24u);
    KT_EXPECT_EQ(t, mp_ioapic_gsi_routing(0)->gsi_base, 0u);
    KT_EXPECT_EQ(t, mp_ioapic_gsi_routing(0)->gsi_end, 23u);
    // The version register read through the mapping agrees.
    unsigned int ver = io_apic_read(0, 1);
    KT_EXPECT_EQ(t, (ver >> 16) & 0xff, 23u);
    KT_EXPECT_EQ(t, ver & 0xff, (unsigned int)mpc_ioapic_ver(0));
    KT_EXPECT_EQ(t, io_apic_read(0, 0) >> 24, (unsigned int)mpc_ioapic_id(0));

    KT_EXPECT_EQ(t, mp_find_ioapic(0), 0);
    KT_EXPECT_EQ(t, mp_find_ioapic(23), 0);
    KT_EXPECT_EQ(t, mp_find_ioapic_pin(0, 0), 0);
    KT_EXPECT_EQ(t, mp_find_ioapic_pin(0, 23), 23);

    ktest_util::capture cap;
    KT_EXPECT_EQ(t, mp_find_ioapic(24), -1);
    const char *out = cap.finish();
    if (!strstr(out, "ERROR: Unable to locate IOAPIC for GSI 24\n"))
        ktest_fail(t, __FILE__, __LINE__, "no message for GSI 24: [%s]", out);
}

void isa_lookups_follow_the_entries(ktest *t)
{
    // IRQ 0 comes in on pin 2 of the one I/O APIC; the timer's own pin 0
    // and the cascade (IRQ 2) carry no ISA interrupt.
    KT_EXPECT_EQ(t, find_isa_irq_pin(0, mp_INT), 2);
    KT_EXPECT_EQ(t, find_isa_irq_apic(0, mp_INT), 0);
    KT_EXPECT_EQ(t, find_isa_irq_pin(1, mp_INT), 1);
    KT_EXPECT_EQ(t, find_isa_irq_pin(2, mp_INT), -1);
    KT_EXPECT_EQ(t, find_isa_irq_apic(2, mp_INT), -1);
    KT_EXPECT_EQ(t, find_isa_irq_pin(16, mp_INT), -1);
    KT_EXPECT_EQ(t, find_isa_irq_pin(0, mp_SMI), -1);

    int trig = -5, pol = -5;
    // Pin 2: the timer, edge and active high.
    KT_EXPECT_EQ(t, acpi_get_override_irq(2, &trig, &pol), 0);
    KT_EXPECT_EQ(t, trig, 0);
    KT_EXPECT_EQ(t, pol, 0);
    // No entry for pin 0 (the timer went to pin 2).
    KT_EXPECT_EQ(t, acpi_get_override_irq(0, &trig, &pol), -1);
    // Beyond every I/O APIC.
    {
        ktest_util::capture cap;
        KT_EXPECT_EQ(t, acpi_get_override_irq(40, &trig, &pol), -1);
    }
    // Skipping I/O APIC set-up answers nothing.
    int old = skip_ioapic_setup;
    skip_ioapic_setup = 1;
    KT_EXPECT_EQ(t, acpi_get_override_irq(2, &trig, &pol), -1);
    skip_ioapic_setup = old;
}

void duplicate_intsrc_is_ignored(ktest *t)
{
    KT_EXPECT(t, mp_irq_entries > 0);
    if (mp_irq_entries <= 0 || mp_irq_entries >= MAX_IRQ_SOURCES - 2)
        return;
    int before = mp_irq_entries;

    // Every registered entry, offered again, changes nothing.
    for (int i = 0; i < before; i++) {
        struct mpc_intsrc again = mp_irqs[i];
        mp_save_irq(&again);
    }
    KT_EXPECT_EQ(t, mp_irq_entries, before);

    // One byte different is a new entry, kept once however often it comes.
    struct mpc_intsrc other = mp_irqs[0];
    other.srcbus = 0xfe;
    mp_save_irq(&other);
    KT_EXPECT_EQ(t, mp_irq_entries, before + 1);
    mp_save_irq(&other);
    KT_EXPECT_EQ(t, mp_irq_entries, before + 1);
    KT_EXPECT(t, memcmp(&mp_irqs[before], &other, sizeof(other)) == 0);

    // Leave the table as start-up left it.
    mp_irq_entries = before;
    memset(&mp_irqs[before], 0, sizeof(mp_irqs[before]));
}

// ---- the registered processors

void processors_registered(ktest *t)
{
    // Every registered processor is present and possible, none is left
    // for hot-plug, and the boot CPU's APIC is CPU 0.  (How many there are
    // is the boot's: the MADT lists every processor of -smp N, QEMU's MP
    // table the boot processor alone.)
    KT_EXPECT(t, num_processors >= 1);
    KT_EXPECT_EQ(t, disabled_cpus, 0u);
    KT_EXPECT_EQ(t, nr_cpu_ids, num_processors);
    KT_EXPECT_EQ(t, cpumask_weight(cpu_present_mask), num_processors);
    KT_EXPECT(t, boot_cpu_physical_apicid >= 0);
    KT_EXPECT_EQ(t, (int)read_apic_id(), boot_cpu_physical_apicid);
    KT_EXPECT_EQ(t, x86_cpu_to_apicid[0], boot_cpu_physical_apicid);
    unsigned int ids = 0;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        KT_EXPECT(t, cpu_present(cpu));
        int id = x86_cpu_to_apicid[cpu];
        KT_EXPECT_EQ(t, x86_bios_cpu_apicid[cpu], id);
        KT_EXPECT(t, id >= 0 && id < MAX_LOCAL_APIC && physid_isset(id, phys_cpu_present_map));
        for (unsigned int other = 0; other < cpu; other++)
            KT_EXPECT(t, x86_cpu_to_apicid[other] != id);
        ids++;
    }
    unsigned int in_map = 0;
    for (int id = 0; id < MAX_LOCAL_APIC; id++)
        in_map += physid_isset(id, phys_cpu_present_map);
    KT_EXPECT_EQ(t, in_map, ids);
    KT_EXPECT_EQ(t, mp_lapic_addr, (unsigned long)APIC_DEFAULT_PHYS_BASE);
    // The version byte was read from the local APIC itself: an integrated
    // APIC.
    KT_EXPECT(t, APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid]));
}

void processor_beyond_the_limit_is_refused(ktest *t)
{
    // With every slot of nr_cpu_ids taken, one more APIC is counted and
    // refused.
    if (num_processors < nr_cpu_ids) {
        ktest_fail(t, __FILE__, __LINE__, "needs every CPU slot taken (-smp 2)");
        return;
    }
    unsigned int disabled = disabled_cpus, nproc = num_processors;
    ktest_util::capture cap;
    KT_EXPECT_EQ(t, generic_processor_info(0x5, 0x14), -EINVAL);
    const char *out = cap.finish();
    char want[120];
    snprintf(want, sizeof(want), "ACPI: NR_CPUS/possible_cpus limit of %u reached.  Processor %u/0x5 ignored.\n",
             nr_cpu_ids, nr_cpu_ids + disabled);
    if (!strstr(out, want))
        ktest_fail(t, __FILE__, __LINE__, "want [%s] in [%s]", want, out);
    KT_EXPECT_EQ(t, disabled_cpus, disabled + 1);
    KT_EXPECT_EQ(t, num_processors, nproc);
    KT_EXPECT(t, !physid_isset(0x5, phys_cpu_present_map));
    disabled_cpus = disabled;
}

// ---- the live MP table against the registration

// The first INT entry for ISA IRQ irq (irq >= 0), or the first with
// destination pin `pin` (irq < 0).
int find_seen_intsrc(const seen &s, int irq, int pin)
{
    for (int i = 0; i < s.nint && i < 64; i++) {
        const struct mpc_intsrc &m = s.ints[i];
        if (m.irqtype != mp_INT)
            continue;
        if (irq >= 0 ? seen_bus_is_isa(s, m.srcbus) && m.srcbusirq == irq : m.dstirq == pin)
            return i;
    }
    return -1;
}

// The trigger (1 level) and polarity (1 low) an entry stands for.
void entry_modes(const seen &s, const struct mpc_intsrc &m, int *trig, int *pol)
{
    bool isa = seen_bus_is_isa(s, m.srcbus);
    switch (m.irqflag & MP_IRQTRIG_MASK) {
    case MP_IRQTRIG_EDGE: *trig = 0; break;
    case MP_IRQTRIG_LEVEL: *trig = 1; break;
    default: *trig = isa ? 0 : 1; break;
    }
    switch (m.irqflag & MP_IRQPOL_MASK) {
    case MP_IRQPOL_ACTIVE_HIGH: *pol = 0; break;
    case MP_IRQPOL_ACTIVE_LOW: *pol = 1; break;
    default: *pol = isa ? 0 : 1; break;
    }
}

void live_table_matches_registration(ktest *t)
{
    KT_EXPECT(t, mpf_found != nullptr);
    if (!mpf_found)
        return;
    KT_EXPECT(t, mpf_valid(mpf_found));
    KT_EXPECT_EQ(t, mpf_found->feature1, 0);
    unsigned long phys = mpf_found->physptr;
    KT_EXPECT(t, phys && phys < (max_low_pfn << PAGE_SHIFT));
    if (!phys || phys >= (max_low_pfn << PAGE_SHIFT))
        return;

    // Copy the table out, then read the copy.
    const struct mpc_table *live = static_cast<const struct mpc_table *>(__va(phys));
    unsigned long len = live->length;
    KT_EXPECT(t, len >= sizeof(struct mpc_table) && len < 65536);
    unsigned char *copy = static_cast<unsigned char *>(kmalloc(len, GFP_KERNEL_CTX));
    seen *s = static_cast<seen *>(kzalloc(sizeof(seen), GFP_KERNEL_CTX));
    if (!copy || !s) {
        ktest_fail(t, __FILE__, __LINE__, "no memory");
        kfree(copy);
        kfree(s);
        return;
    }
    memcpy(copy, live, len);
    struct mpc_sink sink = sink_for(s);
    KT_EXPECT_EQ(t, mpc_parse(copy, len, &sink), MPC_OK);
    KT_EXPECT_EQ(t, s->entries, static_cast<const struct mpc_table *>((void *)copy)->oemcount);
    KT_EXPECT_EQ(t, static_cast<const struct mpc_table *>((void *)copy)->lapic, (unsigned int)mp_lapic_addr);

    // Processors: every enabled one is registered, the table's boot
    // processor is CPU 0; when the table did the registering, nothing
    // else is.
    int enabled = 0;
    for (int i = 0; i < s->ncpu && i < 16; i++) {
        if (!(s->cpu[i].cpuflag & CPU_ENABLED))
            continue;
        enabled++;
        KT_EXPECT(t, physid_isset(s->cpu[i].apicid, phys_cpu_present_map));
        if (s->cpu[i].cpuflag & CPU_BOOTPROCESSOR)
            KT_EXPECT_EQ(t, s->cpu[i].apicid, x86_cpu_to_apicid[0]);
    }
    KT_EXPECT(t, enabled >= 1);
    if (!madt_registered())
        KT_EXPECT_EQ(t, enabled, (int)num_processors);

    // I/O APICs: same IDs, addresses and order.
    KT_EXPECT_EQ(t, s->nio, nr_ioapics);
    for (int i = 0; i < s->nio && i < nr_ioapics && i < 4; i++) {
        KT_EXPECT_EQ(t, s->io[i].apicid, mpc_ioapic_id(i));
        KT_EXPECT_EQ(t, s->io[i].apicaddr, mpc_ioapic_addr(i));
    }

    // ISA IRQs 0-15.  Where the MP table routes the IRQ, the registration
    // has the same pin, trigger and polarity.  QEMU's MP table leaves out
    // the IRQs its PCI devices may use (5, 9, 10, 11): the MADT routes
    // those level-triggered, and the MP table's PCI entry for the same pin,
    // where it has one, must agree on the modes.
    for (int irq = 0; irq < 16; irq++) {
        int idx = find_seen_intsrc(*s, irq, -1);
        int pin = find_isa_irq_pin(irq, mp_INT);
        int trig = -1, pol = -1, want_trig, want_pol;
        if (idx >= 0) {
            if (pin != s->ints[idx].dstirq) {
                ktest_fail(t, __FILE__, __LINE__, "ISA IRQ %d: MP table pin %d, registered %d", irq,
                           s->ints[idx].dstirq, pin);
                continue;
            }
        } else {
            if (pin < 0)
                continue;
            if (!madt_registered()) {
                ktest_fail(t, __FILE__, __LINE__, "ISA IRQ %d: registered on pin %d, not in the MP table", irq, pin);
                continue;
            }
            // Whatever the MP table has on that pin: another ISA IRQ there
            // is a conflict, a PCI entry must agree, none says nothing.
            idx = find_seen_intsrc(*s, -1, pin);
            if (idx < 0)
                continue;
            if (seen_bus_is_isa(*s, s->ints[idx].srcbus)) {
                ktest_fail(t, __FILE__, __LINE__, "ISA IRQ %d: registered on pin %d, which the MP table gives IRQ %d",
                           irq, pin, s->ints[idx].srcbusirq);
                continue;
            }
        }
        entry_modes(*s, s->ints[idx], &want_trig, &want_pol);
        KT_EXPECT_EQ(t, acpi_get_override_irq((u32)pin, &trig, &pol), 0);
        if (trig != want_trig || pol != want_pol)
            ktest_fail(t, __FILE__, __LINE__, "ISA IRQ %d pin %d: MP table trigger %d polarity %d, registered %d %d",
                       irq, pin, want_trig, want_pol, trig, pol);
    }
    kfree(copy);
    kfree(s);
}

// ---- scratch tables

struct scratch {
    unsigned char b[256];
    unsigned long len;
};

void put(scratch &x, const void *e, unsigned long n)
{
    memcpy(x.b + x.len, e, n);
    x.len += n;
}

void fix(scratch &x)
{
    auto *h = reinterpret_cast<struct mpc_table *>(x.b);
    h->length = (unsigned short)x.len;
    h->checksum = 0;
    h->checksum = (char)(0x100 - mpf_checksum(x.b, x.len));
}

// Two processors, an ISA bus, an I/O APIC, two interrupt sources, a local
// interrupt: 7 entries.
// A revision 1.4 header for a table of `entries` entries (length and
// checksum set by fix), then the boot processor.
scratch table_start(unsigned short entries)
{
    scratch x = {};
    struct mpc_table h = {};
    memcpy(h.signature, MPC_SIGNATURE, 4);
    h.spec = 4;
    memcpy(h.oem, "TOVIX   ", 8);
    h.oemcount = entries;
    h.lapic = 0xfee00000u;
    put(x, &h, sizeof(h));
    struct mpc_cpu c = {MP_PROCESSOR, 0, 0x14, CPU_ENABLED | CPU_BOOTPROCESSOR};
    put(x, &c, sizeof(c));
    return x;
}

// ISA IRQ 9 (level, active high) on pin 9, NMI on every LINT1, and the
// length and checksum.
scratch table_end(scratch &x)
{
    struct mpc_intsrc i9 = {MP_INTSRC, mp_INT, MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_HIGH, 0, 9, 2, 9};
    put(x, &i9, sizeof(i9));
    struct mpc_lintsrc l = {MP_LINTSRC, mp_NMI, 0, 0, 0, MP_APIC_ALL, 1};
    put(x, &l, sizeof(l));
    fix(x);
    return x;
}

scratch good_table()
{
    scratch x = table_start(7);
    struct mpc_cpu c = {MP_PROCESSOR, 1, 0x14, CPU_ENABLED};
    put(x, &c, sizeof(c));
    struct mpc_bus b = {MP_BUS, 0, {'I', 'S', 'A', ' ', ' ', ' '}};
    put(x, &b, sizeof(b));
    struct mpc_ioapic io = {MP_IOAPIC, 2, 0x11, MPC_APIC_USABLE, 0xfec00000u};
    put(x, &io, sizeof(io));
    struct mpc_intsrc i0 = {MP_INTSRC, mp_INT, 0, 0, 0, 2, 2};
    put(x, &i0, sizeof(i0));
    return table_end(x);
}

void scratch_tables(ktest *t)
{
    enum mutation { NONE, FLIP_BYTE, TRUNCATE_LAST, TRUNCATE_CPU, UNKNOWN_TYPE, LONGER_THAN_BUFFER,
                    BAD_SIGNATURE, REVISION_2, NO_LAPIC, SHORT_HEADER };
    struct row {
        const char *what;
        mutation m;
        int result;
        int entries; // reported before the reader stopped
    };
    const row rows[] = {
        {"good", NONE, MPC_OK, 7},
        {"checksum", FLIP_BYTE, MPC_BAD_CHECKSUM, 0},
        {"last entry cut short", TRUNCATE_LAST, MPC_BAD_ENTRY, 6},
        {"processor entry cut short", TRUNCATE_CPU, MPC_BAD_ENTRY, 0},
        {"unknown entry type", UNKNOWN_TYPE, MPC_UNKNOWN_ENTRY, 7},
        {"length beyond the buffer", LONGER_THAN_BUFFER, MPC_BAD_LENGTH, 0},
        {"signature", BAD_SIGNATURE, MPC_BAD_SIGNATURE, 0},
        {"revision 2", REVISION_2, MPC_BAD_VERSION, 0},
        {"no local APIC", NO_LAPIC, MPC_NO_LAPIC, 0},
        {"length below the header", SHORT_HEADER, MPC_BAD_LENGTH, 0},
    };
    for (const row &r : rows) {
        scratch x = good_table();
        auto *h = reinterpret_cast<struct mpc_table *>(x.b);
        unsigned long avail = x.len;
        switch (r.m) {
        case NONE:
            break;
        case FLIP_BYTE:
            x.b[sizeof(struct mpc_table) + 1] ^= 0x40; // the first APIC ID
            break;
        case TRUNCATE_LAST:
            // The table ends 4 bytes into its last entry; the bytes after
            // it in the buffer are those of the full entry.
            x.len -= 4;
            fix(x);
            break;
        case TRUNCATE_CPU:
            // A table of the header and the first 12 bytes of a processor.
            x.len = sizeof(struct mpc_table) + 12;
            fix(x);
            break;
        case UNKNOWN_TYPE: {
            const unsigned char odd[8] = {7, 1, 2, 3, 4, 5, 6, 7};
            put(x, odd, sizeof(odd));
            fix(x);
            avail = x.len;
            break;
        }
        case LONGER_THAN_BUFFER:
            h->length = (unsigned short)(x.len + 8);
            break;
        case BAD_SIGNATURE:
            h->signature[0] = 'Q';
            fix(x);
            break;
        case REVISION_2:
            h->spec = 2;
            fix(x);
            break;
        case NO_LAPIC:
            h->lapic = 0;
            fix(x);
            break;
        case SHORT_HEADER:
            h->length = 40;
            h->checksum = 0;
            h->checksum = (char)(0x100 - mpf_checksum(x.b, 40));
            break;
        }
        seen s = {};
        struct mpc_sink sink = sink_for(&s);
        int got = mpc_parse(x.b, avail, &sink);
        if (got != r.result || s.entries != r.entries)
            ktest_fail(t, __FILE__, __LINE__, "%s: result %d entries %d, want %d and %d", r.what, got, s.entries,
                       r.result, r.entries);
        if (r.m == NONE) {
            KT_EXPECT_EQ(t, s.ncpu, 2);
            KT_EXPECT_EQ(t, s.cpu[1].apicid, 1);
            KT_EXPECT_EQ(t, s.nio, 1);
            KT_EXPECT_EQ(t, s.io[0].apicaddr, 0xfec00000u);
            KT_EXPECT_EQ(t, s.nint, 2);
            KT_EXPECT_EQ(t, s.ints[1].irqflag, MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_HIGH);
            KT_EXPECT_EQ(t, s.nlint, 1);
            // Without a sink only the header is checked.
            KT_EXPECT_EQ(t, mpc_parse(x.b, avail, nullptr), MPC_OK);
        }
    }
}

// ---- the update of a table with the PCI functions' interrupt entries

// An ISA bus 0 and a PCI bus 1, with an entry for each of ISA IRQs 0 and 9
// around one for a PCI function (slot 3, pin A): 8 entries.
scratch pci_table()
{
    scratch x = table_start(8);
    struct mpc_bus isa = {MP_BUS, 0, {'I', 'S', 'A', ' ', ' ', ' '}};
    put(x, &isa, sizeof(isa));
    struct mpc_bus pci = {MP_BUS, 1, {'P', 'C', 'I', ' ', ' ', ' '}};
    put(x, &pci, sizeof(pci));
    struct mpc_ioapic io = {MP_IOAPIC, 2, 0x11, MPC_APIC_USABLE, 0xfec00000u};
    put(x, &io, sizeof(io));
    struct mpc_intsrc i0 = {MP_INTSRC, mp_INT, 0, 0, 0, 2, 2};
    put(x, &i0, sizeof(i0));
    struct mpc_intsrc p3 = {MP_INTSRC, mp_INT, MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_LOW, 1, 3 << 2, 2, 16};
    put(x, &p3, sizeof(p3));
    return table_end(x);
}

void update_with_pci_entries(ktest *t)
{
    const struct mpc_intsrc fresh[2] = {
        {MP_INTSRC, mp_INT, MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_LOW, 1, 4 << 2, 2, 17},
        {MP_INTSRC, mp_INT, MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_LOW, 1, (5 << 2) | 1, 2, 18},
    };
    struct row {
        const char *what;
        bool with_pci_bus;
        int n;       // fresh entries given
        int slack;   // room beyond the result (-1: one byte short)
        bool broken; // checksum spoilt
        long result; // bytes, or the error
        // Interrupt sources of the result by their destination pin, in order.
        int pins[5];
    };
    const long pci_len = sizeof(struct mpc_table) + 20 + 8 * 7;
    const long plain_len = sizeof(struct mpc_table) + 40 + 8 * 5;
    const row rows[] = {
        {"the PCI entry replaced where it was", true, 2, 0, false, pci_len + 8, {2, 17, 18, 9, -1}},
        {"no entries left for the PCI bus", true, 0, 0, false, pci_len - 8, {2, 9, -1}},
        {"no PCI bus: after the last source", false, 1, 16, false, plain_len + 8, {2, 9, 17, -1}},
        {"one byte short of room", true, 2, -1, false, MPC_NO_ROOM, {-1}},
        {"a broken table is left alone", true, 2, 0, true, MPC_BAD_CHECKSUM, {-1}},
    };
    for (const row &r : rows) {
        scratch x = r.with_pci_bus ? pci_table() : good_table();
        if (r.broken)
            x.b[sizeof(struct mpc_table) + 1] ^= 0x40;
        unsigned char out[256];
        memset(out, 0xee, sizeof(out));
        unsigned long want_room = r.result > 0 ? (unsigned long)r.result : (unsigned long)pci_len + 8;
        unsigned long room = (unsigned long)((long)want_room + r.slack);
        long got = mpc_update_pci_intsrc(x.b, x.len, out, room, fresh, r.n);
        if (got != r.result) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", r.what, got, r.result);
            continue;
        }
        if (got < 0)
            continue;
        // The result reads as a whole table with every entry counted.
        seen s = {};
        struct mpc_sink sink = sink_for(&s);
        KT_EXPECT_EQ(t, mpc_parse(out, (unsigned long)got, &sink), MPC_OK);
        auto *h = reinterpret_cast<const struct mpc_table *>(out);
        KT_EXPECT_EQ(t, (long)h->length, got);
        KT_EXPECT_EQ(t, (int)h->oemcount, s.entries);
        KT_EXPECT_EQ(t, out[got], 0xee); // nothing written past it
        int i = 0;
        for (; i < 5 && r.pins[i] >= 0; i++)
            if (i >= s.nint || s.ints[i].dstirq != r.pins[i])
                ktest_fail(t, __FILE__, __LINE__, "%s: source %d has pin %d, want %d", r.what, i,
                           i < s.nint ? s.ints[i].dstirq : -1, r.pins[i]);
        KT_EXPECT_EQ(t, s.nint, i);
        KT_EXPECT_EQ(t, s.nlint, 1);
        KT_EXPECT_EQ(t, s.ncpu, r.with_pci_bus ? 1 : 2);
    }
}

// With "update_mptable", routing a PCI function's interrupt records its
// MP-table entry: the function's bus, slot and pin, the I/O APIC pin.
void pci_entries_recorded_for_the_update(ktest *t)
{
    if (!enable_update_mptable)
        return;
    struct pci_dev *dev = pci_get_device(0x1234, 0x11e8, nullptr); // edu
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT(t, pci_enable_device(dev) == 0);
    bool found = false;
    for (int i = 0; i < mp_pci_irq_entries; i++) {
        const struct mpc_intsrc &m = mp_pci_irqs[i];
        if (m.srcbus == dev->bus->number && m.srcbusirq == ((PCI_SLOT(dev->devfn) << 2) | ((dev->pin - 1) & 3))) {
            found = true;
            KT_EXPECT_EQ(t, m.irqtype, mp_INT);
            KT_EXPECT_EQ(t, m.irqflag & MP_IRQTRIG_MASK, MP_IRQTRIG_LEVEL);
            KT_EXPECT_EQ(t, (unsigned)m.dstirq, dev->irq);
            KT_EXPECT_EQ(t, m.dstapic, mpc_ioapic_id(0));
        }
    }
    KT_EXPECT(t, found);
    pci_disable_device(dev);
    pci_dev_put(dev);
}

void floating_pointers(ktest *t)
{
    auto make = [](unsigned char spec, unsigned char length) {
        struct mpf_intel f = {};
        memcpy(f.signature, MPF_SIGNATURE, 4);
        f.physptr = 0xf0000;
        f.length = length;
        f.specification = spec;
        f.checksum = (unsigned char)(0x100 - mpf_checksum(&f, sizeof(f)));
        return f;
    };
    struct row {
        unsigned char spec, length;
        bool valid;
    };
    const row rows[] = {{4, 1, true}, {1, 1, true}, {2, 1, false}, {0, 1, false}, {4, 2, false}, {4, 0, false}};
    for (const row &r : rows) {
        struct mpf_intel f = make(r.spec, r.length);
        if (mpf_valid(&f) != r.valid)
            ktest_fail(t, __FILE__, __LINE__, "revision %d length %d: valid %d", r.spec, r.length, !r.valid);
    }
    struct mpf_intel f = make(4, 1);
    f.feature2 ^= 0x80;
    KT_EXPECT(t, !mpf_valid(&f));
    f = make(4, 1);
    f.signature[3] = 'X';
    f.checksum = 0;
    f.checksum = (unsigned char)(0x100 - mpf_checksum(&f, sizeof(f)));
    KT_EXPECT(t, !mpf_valid(&f));
}

void default_configurations(ktest *t)
{
    for (int type = 1; type <= 7; type++) {
        seen s = {};
        struct mpc_sink sink = sink_for(&s);
        mpc_default_configuration(&sink, type);
        KT_EXPECT_EQ(t, s.ncpu, 2);
        KT_EXPECT_EQ(t, s.cpu[0].cpuflag, CPU_ENABLED | CPU_BOOTPROCESSOR);
        KT_EXPECT_EQ(t, s.cpu[1].apicid, 1);
        // 82489DX for 1-4, integrated from 5.
        KT_EXPECT_EQ(t, s.cpu[0].apicver, type > 4 ? 0x10 : 0x01);
        KT_EXPECT_EQ(t, s.nbus, type > 4 ? 2 : 1);
        KT_EXPECT_EQ(t, s.nio, 1);
        KT_EXPECT_EQ(t, s.io[0].apicid, 2);
        KT_EXPECT_EQ(t, s.io[0].apicaddr, 0xfec00000u);
        KT_EXPECT_EQ(t, s.nlint, 2);
        // ExtINT on pin 0, then IRQ 0 on pin 2 and IRQ n on pin n, without
        // the cascade; configuration 2 wires neither IRQ 0 nor IRQ 13.
        KT_EXPECT_EQ(t, s.nint, type == 2 ? 14 : 16);
        KT_EXPECT_EQ(t, s.ints[0].irqtype, mp_ExtINT);
        KT_EXPECT_EQ(t, s.ints[0].dstirq, 0);
        bool irq0 = false, irq13 = false, irq2 = false;
        for (int i = 1; i < s.nint && i < 64; i++) {
            const struct mpc_intsrc &m = s.ints[i];
            if (m.srcbusirq == 0) {
                irq0 = true;
                KT_EXPECT_EQ(t, m.dstirq, 2);
            } else {
                KT_EXPECT_EQ(t, m.dstirq, m.srcbusirq);
            }
            irq13 |= m.srcbusirq == 13;
            irq2 |= m.srcbusirq == 2;
        }
        KT_EXPECT_EQ(t, irq0, type != 2);
        KT_EXPECT_EQ(t, irq13, type != 2);
        KT_EXPECT(t, !irq2);
    }
}

} // namespace

KTEST_SUITE(mp, KTEST_CASE(find_ioapic_on_the_registered_pins), KTEST_CASE(isa_lookups_follow_the_entries),
            KTEST_CASE(duplicate_intsrc_is_ignored), KTEST_CASE(processors_registered),
            KTEST_CASE(processor_beyond_the_limit_is_refused), KTEST_CASE(live_table_matches_registration),
            KTEST_CASE(scratch_tables), KTEST_CASE(update_with_pci_entries),
            KTEST_CASE(pci_entries_recorded_for_the_update), KTEST_CASE(floating_pointers),
            KTEST_CASE(default_configurations));
