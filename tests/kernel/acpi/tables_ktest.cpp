// The ACPI table services on the machine's own tables and on scratch
// copies built here: lookups and their refusals, subtable walks (limits,
// zero lengths, entries running past the table), the MADT entry lines,
// the firmware blacklist, the MADT instance option, the OS layer's
// permanent mappings and port reads, and the fixed register blocks in
// the I/O port tree.  Under "ktest.acpi_override" the boot carries a
// RAM-disk MADT, and the case checks that it replaced the firmware's.
#include <tovix/acpi.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/panic.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/io_apic.h>

namespace {

// ---- scratch tables ----------------------------------------------------------

struct scratch {
    alignas(4) u8 bytes[256];
    u32 used;

    acpi_table_header *header() { return reinterpret_cast<acpi_table_header *>(bytes); }

    void start(const char *sig, u32 head)
    {
        memset(bytes, 0, sizeof(bytes));
        memcpy(header()->signature, sig, 4);
        used = head;
        header()->length = used;
    }
    void add(u8 type, u8 length, u8 fill = 0)
    {
        bytes[used] = type;
        bytes[used + 1] = length;
        for (u32 i = 2; i < length; i++)
            bytes[used + i] = fill;
        used += length ? length : 2;
        header()->length = used;
    }
};

int calls;
unsigned long last_end;
unsigned long last_entry;

int count_entry(acpi_subtable_header *h, const unsigned long end)
{
    calls++;
    last_end = end;
    last_entry = (unsigned long)h;
    return 0;
}

int refuse_entry(acpi_subtable_header *, const unsigned long) { return 1; }

bool contains(const char *text, const char *what) { return text && strstr(text, what); }

void parse_limits_on_a_scratch_madt(ktest *t)
{
    scratch s;
    s.start("APIC", sizeof(acpi_table_madt));
    for (int i = 0; i < 5; i++)
        s.add(ACPI_MADT_TYPE_LOCAL_APIC, 8);
    s.add(ACPI_MADT_TYPE_IO_APIC, 12);

    struct row {
        int type;
        unsigned int limit;
        int result;
        int handled;
        const char *log; // null: no "ignored" line
    };
    const row rows[] = {
        {ACPI_MADT_TYPE_LOCAL_APIC, 2, 5, 2, "ACPI: [APIC:0x00] ignored 3 entries of 5 found"},
        {ACPI_MADT_TYPE_LOCAL_APIC, 0, 0, 5, nullptr},
        {ACPI_MADT_TYPE_LOCAL_APIC, 5, 5, 5, nullptr},
        {ACPI_MADT_TYPE_LOCAL_APIC, 6, 5, 5, nullptr},
        {ACPI_MADT_TYPE_IO_APIC, 1, 1, 1, nullptr},
        {ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, 3, 0, 0, nullptr},
    };
    for (const row &r : rows) {
        calls = 0;
        ktest_capture_begin();
        int got = acpi_parse_entries("APIC", sizeof(acpi_table_madt), count_entry, s.header(), r.type, r.limit);
        const char *log = ktest_capture_end();
        KT_EXPECT_EQ(t, got, r.result);
        KT_EXPECT_EQ(t, calls, r.handled);
        if (r.log)
            KT_EXPECT(t, contains(log, r.log));
        else
            KT_EXPECT(t, !contains(log, "ignored"));
        if (r.handled)
            KT_EXPECT_EQ(t, last_end, (unsigned long)s.bytes + s.used);
    }
    // A handler's refusal ends the walk.
    KT_EXPECT_EQ(t, acpi_parse_entries("APIC", sizeof(acpi_table_madt), refuse_entry, s.header(), 0, 0), -EINVAL);
    KT_EXPECT_EQ(t, acpi_parse_entries("APIC", sizeof(acpi_table_madt), nullptr, s.header(), 0, 0), -EINVAL);
}

void zero_length_and_past_the_end(ktest *t)
{
    scratch s;
    // A zero-length subtable ends the walk with its message; the entry
    // before it was handled, nothing after it is looked at.
    s.start("APIC", sizeof(acpi_table_madt));
    s.add(ACPI_MADT_TYPE_LOCAL_APIC, 8);
    s.add(ACPI_MADT_TYPE_IO_APIC, 0);
    s.add(ACPI_MADT_TYPE_LOCAL_APIC, 8);
    calls = 0;
    ktest_capture_begin();
    int got = acpi_parse_entries("APIC", sizeof(acpi_table_madt), count_entry, s.header(), ACPI_MADT_TYPE_LOCAL_APIC, 0);
    const char *log = ktest_capture_end();
    KT_EXPECT_EQ(t, got, -EINVAL);
    KT_EXPECT_EQ(t, calls, 1);
    KT_EXPECT(t, contains(log, "ACPI: [APIC:0x00] Invalid zero length"));

    // An entry claiming more bytes than the table holds is handed over
    // with the table's end, so that its handler can refuse it; the walk
    // goes no further.  A last byte too short for a subtable header is
    // never read as one.
    s.start("APIC", sizeof(acpi_table_madt));
    s.add(ACPI_MADT_TYPE_LOCAL_APIC, 8);
    s.add(ACPI_MADT_TYPE_LOCAL_APIC, 40);
    s.header()->length = s.used - 30;
    calls = 0;
    got = acpi_parse_entries("APIC", sizeof(acpi_table_madt), count_entry, s.header(), ACPI_MADT_TYPE_LOCAL_APIC, 9);
    KT_EXPECT_EQ(t, got, 2);
    KT_EXPECT_EQ(t, calls, 2);
    KT_EXPECT_EQ(t, last_end, (unsigned long)s.bytes + s.header()->length);
    KT_EXPECT_EQ(t, last_entry, (unsigned long)s.bytes + sizeof(acpi_table_madt) + 8);

    s.start("APIC", sizeof(acpi_table_madt));
    s.add(ACPI_MADT_TYPE_LOCAL_APIC, 8);
    s.bytes[s.used] = ACPI_MADT_TYPE_LOCAL_APIC; // one byte: no header fits
    s.header()->length = s.used + 1;
    calls = 0;
    got = acpi_parse_entries("APIC", sizeof(acpi_table_madt), count_entry, s.header(), ACPI_MADT_TYPE_LOCAL_APIC, 9);
    KT_EXPECT_EQ(t, got, 1);
    KT_EXPECT_EQ(t, calls, 1);
}

void madt_entry_lines(ktest *t)
{
    struct row {
        u8 bytes[16];
        const char *line;
    };
    const row rows[] = {
        {{0, 8, 0x01, 0x02, 1, 0, 0, 0}, "ACPI: LAPIC (acpi_id[0x01] lapic_id[0x02] enabled)\n"},
        {{0, 8, 0x03, 0x04, 0, 0, 0, 0}, "ACPI: LAPIC (acpi_id[0x03] lapic_id[0x04] disabled)\n"},
        {{1, 12, 0, 0, 0x00, 0x00, 0xC0, 0xFE, 0, 0, 0, 0},
         "ACPI: IOAPIC (id[0x00] address[0xfec00000] gsi_base[0])\n"},
        {{2, 10, 0, 0, 2, 0, 0, 0, 0, 0}, "ACPI: INT_SRC_OVR (bus 0 bus_irq 0 global_irq 2 dfl dfl)\n"},
        {{2, 10, 0, 14, 14, 0, 0, 0, 0x0D, 0}, "ACPI: INT_SRC_OVR (bus 0 bus_irq 14 global_irq 14 high level)\n"},
        {{2, 10, 0, 5, 5, 0, 0, 0, 0x37, 0}, "ACPI: INT_SRC_OVR unexpected reserved flags: 0x30\n"},
        {{3, 8, 0x0B, 0, 7, 0, 0, 0}, "ACPI: NMI_SRC (low res global_irq 7)\n"},
        {{4, 6, 0xFF, 0x06, 0, 1}, "ACPI: LAPIC_NMI (acpi_id[0xff] res edge lint[0x1])\n"},
        {{9, 16, 0, 0, 0x20, 0, 0, 0, 1, 0, 0, 0, 0x21, 0, 0, 0},
         "ACPI: X2APIC (apic_id[0x20] uid[0x21] enabled)\n"},
        {{10, 12, 0x0F, 0, 0x05, 0, 0, 0, 1, 0, 0, 0}, "ACPI: X2APIC_NMI (uid[0x05] low level lint[0x1])\n"},
        {{0x7F, 2}, "ACPI: Found unsupported MADT entry (type = 0x7f)\n"},
    };
    for (const row &r : rows) {
        alignas(4) u8 copy[16];
        memcpy(copy, r.bytes, sizeof(copy));
        ktest_capture_begin();
        acpi_table_print_madt_entry(reinterpret_cast<acpi_subtable_header *>(copy));
        const char *log = ktest_capture_end();
        if (!contains(log, r.line))
            ktest_fail(t, __FILE__, __LINE__, "type %u: wanted \"%s\", got \"%s\"", r.bytes[0], r.line,
                       log ? log : "");
    }
}

void blacklist_revisions(ktest *t)
{
    struct row {
        const char *sig, *oem, *table_id;
        u32 revision;
        int blacklisted;
    };
    const row rows[] = {
        {"DSDT", "IBM   ", "TP600E  ", 0x104, 1},
        {"DSDT", "IBM   ", "TP600E  ", 0x105, 1},
        {"DSDT", "IBM   ", "TP600E  ", 0x106, 0},
        {"DSDT", "IBM   ", "TP600X  ", 0x104, 0},
        {"SSDT", "IBM   ", "TP600E  ", 0x104, 0},
        {"DSDT", "SONY  ", "U0      ", 0x20010313, 1},
        {"DSDT", "PTLTD ", "  DSDT  ", 0x06040001, 0},
        {"DSDT", "INT440", "SYSFexxx", 0, 1},
        {"DSDT", "BOCHS ", "BXPCDSDT", 1, 0},
    };
    for (const row &r : rows) {
        acpi_table_header h = {};
        memcpy(h.signature, r.sig, 4);
        memcpy(h.oem_id, r.oem, 6);
        memcpy(h.oem_table_id, r.table_id, 8);
        h.oem_revision = r.revision;
        ktest_capture_begin();
        int got = acpi_blacklist_match(&h);
        const char *log = ktest_capture_end();
        if (got != r.blacklisted)
            ktest_fail(t, __FILE__, __LINE__, "%.6s %.8s 0x%x: %d", r.oem, r.table_id, r.revision, got);
        KT_EXPECT_EQ(t, contains(log, "has a known ACPI BIOS problem."), r.blacklisted);
    }
    acpi_table_header h = {};
    memcpy(h.signature, "DSDT", 4);
    memcpy(h.oem_id, "IBM   ", 6);
    memcpy(h.oem_table_id, "TP600E  ", 8);
    h.oem_revision = 0x104;
    ktest_capture_begin();
    acpi_blacklist_match(&h);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, contains(log, "ACPI: Vendor \"IBM   \" System \"TP600E  \" Revision 0x104 has a known ACPI BIOS problem.\n"));
    KT_EXPECT(t, contains(log, "ACPI: Reason: Incorrect _ADR. This is a non-recoverable error\n"));
    // The machine's own firmware is not on the list.
    KT_EXPECT_EQ(t, acpi_blacklisted(), 0);
}

void apic_instance_option(ktest *t)
{
    int saved = acpi_apic_instance;
    struct row {
        const char *value;
        int result; // what the option leaves in acpi_apic_instance
        bool logged;
    };
    const row rows[] = {
        {"2", 2, true}, {"0", 0, true}, {"0x1", 1, true}, {"x", 7, false}, {"-1", 7, false}, {"", 7, false},
    };
    for (const row &r : rows) {
        char value[8];
        strlcpy(value, r.value, sizeof(value));
        acpi_apic_instance = 7;
        char name[] = "acpi_apic_instance";
        ktest_capture_begin();
        do_early_param(name, value, "test");
        const char *log = ktest_capture_end();
        if (acpi_apic_instance != r.result)
            ktest_fail(t, __FILE__, __LINE__, "\"%s\" gave %d", r.value, acpi_apic_instance);
        KT_EXPECT_EQ(t, contains(log, "ACPI: Shall use APIC/MADT table"), r.logged);
    }
    acpi_apic_instance = saved;
}

// ---- the machine's tables ------------------------------------------------------

int overrides;
bool irq9_overridden;
u32 ioapic_address;

int count_override(acpi_subtable_header *h, const unsigned long end)
{
    auto *p = reinterpret_cast<acpi_madt_interrupt_override *>(h);
    if ((unsigned long)h + sizeof(*p) > end)
        return 1;
    overrides++;
    irq9_overridden |= p->source_irq == 9;
    return 0;
}

int note_ioapic(acpi_subtable_header *h, const unsigned long end)
{
    auto *p = reinterpret_cast<acpi_madt_io_apic *>(h);
    if ((unsigned long)h + sizeof(*p) > end)
        return 1;
    ioapic_address = p->address;
    return 0;
}

u64 hpet_base;
int note_hpet(acpi_table_header *table)
{
    hpet_base = reinterpret_cast<acpi_table_hpet *>(table)->address.address;
    return 0;
}

void live_tables(ktest *t)
{
    KT_EXPECT(t, !acpi_disabled);
    static const char *const sigs[] = {"FACP", "DSDT", "FACS", "APIC"};
    for (const char *sig : sigs) {
        acpi_table_header *table = nullptr;
        if (ACPI_FAILURE(acpi_get_table(sig, 0, &table))) {
            ktest_fail(t, __FILE__, __LINE__, "no %s table", sig);
            continue;
        }
        KT_EXPECT(t, !memcmp(table->signature, sig, 4));
        acpi_put_table(table);
    }
    // The MADT: one I/O APIC; overrides for 0 and for 5, 9, 10 and 11.
    ioapic_address = 0;
    KT_EXPECT_EQ(t, acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, note_ioapic, 4), 1);
    KT_EXPECT_EQ(t, ioapic_address, 0xFEC00000u);
    overrides = 0;
    irq9_overridden = false;
    KT_EXPECT_EQ(t, acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, count_override, 0), 0);
    // The boot code's route for ISA IRQ 9 follows the MADT it was given.
    int irq9_routes = 0;
    unsigned short irq9_flags = 0xFFFF;
    for (int i = 0; i < mp_irq_entries; i++)
        if (mp_irqs[i].srcbus == 0 && mp_irqs[i].srcbusirq == 9) {
            irq9_routes++;
            irq9_flags = mp_irqs[i].irqflag;
        }
    KT_EXPECT_EQ(t, irq9_routes, 1);
    if (ktest_cmdline_has("ktest.acpi_override")) {
        // The RAM disk's MADT lacks the IRQ 9 override.  IRQ 9 is the
        // SCI, whose route without an override is level, active low.
        KT_EXPECT_EQ(t, overrides, 4);
        KT_EXPECT(t, !irq9_overridden);
        KT_EXPECT(t, test_taint(TAINT_OVERRIDDEN_ACPI_TABLE));
        KT_EXPECT_EQ(t, irq9_flags, ACPI_MADT_POLARITY_ACTIVE_LOW | ACPI_MADT_TRIGGER_LEVEL);
    } else {
        KT_EXPECT_EQ(t, overrides, 5);
        KT_EXPECT(t, irq9_overridden);
        KT_EXPECT(t, !test_taint(TAINT_OVERRIDDEN_ACPI_TABLE));
        KT_EXPECT_EQ(t, irq9_flags, ACPI_MADT_POLARITY_ACTIVE_HIGH | ACPI_MADT_TRIGGER_LEVEL);
    }

    hpet_base = 0;
    KT_EXPECT_EQ(t, acpi_table_parse(ACPI_SIG_HPET, note_hpet), 0);
    KT_EXPECT_EQ(t, hpet_base, 0xFED00000u);
    KT_EXPECT_EQ(t, acpi_table_parse(nullptr, note_hpet), -EINVAL);
    KT_EXPECT_EQ(t, acpi_table_parse(ACPI_SIG_MADT, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, acpi_table_parse("XXXX", note_hpet), -ENODEV);
    ktest_capture_begin();
    int got = acpi_table_parse_entries("XXXX", 36, 0, count_entry, 0);
    const char *log = ktest_capture_end();
    KT_EXPECT_EQ(t, got, -ENODEV);
    KT_EXPECT(t, contains(log, "ACPI: XXXX not present"));
}

// ---- OS layer --------------------------------------------------------------------

void permanent_mappings_count_references(ktest *t)
{
    // A RAM page: reached through its kernel mapping, one page at most.
    void *buf = kmalloc(PAGE_SIZE, GFP_KERNEL_CTX);
    KT_EXPECT(t, buf != nullptr);
    if (!buf)
        return;
    auto phys = (acpi_physical_address)__pa(buf);
    u32 off = phys & ~PAGE_MASK;
    void *a = acpi_os_map_memory(phys, 16);
    void *b = acpi_os_map_memory(phys + 4, 8);
    KT_EXPECT(t, a != nullptr);
    KT_EXPECT_EQ(t, (unsigned long)b, (unsigned long)a + 4);
    static_cast<volatile u32 *>(buf)[0] = 0x5A5A1234;
    u64 v = 0;
    KT_EXPECT_EQ(t, acpi_os_read_memory(phys, &v, 32), AE_OK);
    KT_EXPECT_EQ(t, v, 0x5A5A1234);
    KT_EXPECT_EQ(t, acpi_os_read_memory(phys, nullptr, 16), AE_OK);
    acpi_os_unmap_memory(b, 8);
    void *c = acpi_os_get_iomem(phys, 4);
    KT_EXPECT_EQ(t, (unsigned long)c, (unsigned long)a);
    acpi_os_unmap_memory(c, 4);
    acpi_os_unmap_memory(a, 16);
    KT_EXPECT(t, acpi_os_get_iomem(phys, 4) == nullptr);

    // Unmapping what was never mapped changes nothing but a warning.
    ktest_capture_begin();
    acpi_os_unmap_memory(buf, 4);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, contains(log, "ACPI: acpi_os_unmap_iomem: bad address"));

    // RAM across a page boundary cannot be mapped.
    if (off + 16 <= PAGE_SIZE)
        KT_EXPECT(t, acpi_os_map_memory((phys & PAGE_MASK) + PAGE_SIZE - 8, 16) == nullptr);
    kfree(buf);
}

void port_reads(ktest *t)
{
    // The PM timer (24 bits): a read of width 12 is a 16-bit read.
    u32 port = (u32)acpi_gbl_FADT.xpm_timer_block.address;
    KT_EXPECT(t, port != 0);
    if (!port)
        return;
    u32 v = 0xFFFFFFFF;
    KT_EXPECT_EQ(t, acpi_os_read_port(port, &v, 12), AE_OK);
    KT_EXPECT(t, v <= 0xFFFF);
    v = 0xFFFFFFFF;
    KT_EXPECT_EQ(t, acpi_os_read_port(port, &v, 32), AE_OK);
    KT_EXPECT(t, v <= 0xFFFFFF);
    KT_EXPECT_EQ(t, acpi_os_read_port(port, nullptr, 8), AE_OK);
}

const resource *find_named(const resource *r, const char *name)
{
    for (const resource *c = r->child; c; c = c->sibling) {
        if (c->name && !strcmp(c->name, name))
            return c;
        if (const resource *d = find_named(c, name))
            return d;
    }
    return nullptr;
}

void fixed_blocks_claimed(ktest *t)
{
    const acpi_table_fadt &f = acpi_gbl_FADT;
    struct row {
        const char *name;
        u64 start;
        u32 length;
    };
    const row rows[] = {
        {"ACPI PM1a_EVT_BLK", f.xpm1a_event_block.address, f.pm1_event_length},
        {"ACPI PM1a_CNT_BLK", f.xpm1a_control_block.address, f.pm1_control_length},
        {"ACPI PM_TMR", f.xpm_timer_block.address, 4},
        {"ACPI GPE0_BLK", f.xgpe0_block.address, f.gpe0_block_length},
    };
    for (const row &r : rows) {
        const resource *res = find_named(&ioport_resource, r.name);
        if (!res) {
            ktest_fail(t, __FILE__, __LINE__, "%s not in the I/O port tree", r.name);
            continue;
        }
        KT_EXPECT_EQ(t, res->start, r.start);
        KT_EXPECT_EQ(t, res->end, r.start + r.length - 1);
    }
    // QEMU has no second PM1 block.
    KT_EXPECT(t, find_named(&ioport_resource, "ACPI PM1b_EVT_BLK") == nullptr);
}

} // namespace

KTEST_BOOT_SUITE(acpi_tables, KTEST_CASE(parse_limits_on_a_scratch_madt), KTEST_CASE(zero_length_and_past_the_end),
                 KTEST_CASE(madt_entry_lines), KTEST_CASE(blacklist_revisions), KTEST_CASE(apic_instance_option),
                 KTEST_CASE(live_tables), KTEST_CASE(permanent_mappings_count_references), KTEST_CASE(port_reads),
                 KTEST_CASE(fixed_blocks_claimed));
