// The DMI scan on the machine's own table: the entry point was found, the
// identity slots answer match tables (substring, exact, empty, absent
// slots, callbacks that stop the walk), the date parser reads the BIOS
// date and its odd forms, and a later walk of the firmware table sees the
// structures the scan counted.
#include <tovix/dmi.h>
#include <tovix/ktest.h>
#include <tovix/string.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

void scan_found_the_table(ktest *t)
{
    KT_EXPECT(t, dmi_initialized);
    KT_EXPECT(t, dmi_available);
    // QEMU's SeaBIOS hands over SMBIOS 2.8.
    KT_EXPECT_EQ(t, dmi_ver, 0x0208);
    KT_EXPECT(t, dmi_get_system_info(DMI_BIOS_VENDOR) != nullptr);
    KT_EXPECT(t, dmi_get_system_info(DMI_SYS_VENDOR) != nullptr);
    KT_EXPECT(t, dmi_get_system_info(DMI_STRING_MAX) == nullptr);
    KT_EXPECT(t, dmi_get_system_info(-1) == nullptr);
}

int callbacks;
int count_and_go_on(const dmi_system_id *) { return callbacks++, 0; }
int count_and_stop(const dmi_system_id *) { return callbacks++, 1; }

dmi_system_id make(int (*cb)(const dmi_system_id *), int slot, bool exact, const char *s)
{
    dmi_system_id id = {};
    id.callback = cb;
    id.ident = s;
    id.matches[0].slot = (unsigned char)slot;
    id.matches[0].exact_match = exact;
    strlcpy(id.matches[0].substr, s, sizeof(id.matches[0].substr));
    return id;
}

void matching_on_the_booted_table(ktest *t)
{
    const char *vendor = dmi_get_system_info(DMI_SYS_VENDOR);
    const char *bios = dmi_get_system_info(DMI_BIOS_VENDOR);
    KT_EXPECT(t, vendor && bios && strlen(vendor) > 1);
    if (!vendor || !bios || strlen(vendor) < 2)
        return;
    char head[2] = {vendor[0], 0};

    struct row {
        int slot;
        bool exact;
        const char *s;
        bool match;
    };
    const row rows[] = {
        {DMI_SYS_VENDOR, false, vendor, true},  {DMI_SYS_VENDOR, true, vendor, true},
        {DMI_SYS_VENDOR, false, head, true},    {DMI_SYS_VENDOR, true, head, false},
        {DMI_SYS_VENDOR, false, "", true},      {DMI_BIOS_VENDOR, true, bios, true},
        {DMI_SYS_VENDOR, false, "no such vendor", false},
    };
    for (const row &r : rows) {
        dmi_system_id list[2] = {make(nullptr, r.slot, r.exact, r.s), {}};
        if ((dmi_check_system(list) == 1) != r.match || (dmi_first_match(list) == list) != r.match)
            ktest_fail(t, __FILE__, __LINE__, "slot %d %s \"%s\": wanted %d", r.slot, r.exact ? "exact" : "sub",
                       r.s, r.match);
    }

    // An absent slot never matches, not even the empty string; the end
    // marker is never tested.  A slot absent on every QEMU board: the
    // UUID of a machine started without -uuid.
    if (!dmi_get_system_info(DMI_PRODUCT_UUID)) {
        dmi_system_id list[2] = {make(nullptr, DMI_PRODUCT_UUID, false, ""), {}};
        KT_EXPECT_EQ(t, dmi_check_system(list), 0);
        KT_EXPECT(t, dmi_match(DMI_PRODUCT_UUID, nullptr));
        KT_EXPECT(t, !dmi_match(DMI_PRODUCT_UUID, ""));
    }

    // Every criterion must hold; the callback that returns non-zero stops
    // the walk and is counted.
    dmi_system_id list[5] = {
        make(count_and_go_on, DMI_SYS_VENDOR, false, head),
        make(count_and_go_on, DMI_SYS_VENDOR, false, head),
        make(count_and_stop, DMI_BIOS_VENDOR, true, bios),
        make(count_and_go_on, DMI_SYS_VENDOR, false, ""),
        {},
    };
    list[1].matches[1] = list[0].matches[0];
    list[1].matches[1].slot = DMI_BIOS_VENDOR;
    strlcpy(list[1].matches[1].substr, "no such bios", sizeof(list[1].matches[1].substr));
    callbacks = 0;
    KT_EXPECT_EQ(t, dmi_check_system(list), 2);
    KT_EXPECT_EQ(t, callbacks, 2);
    KT_EXPECT(t, dmi_first_match(list + 1) == list + 2);
    KT_EXPECT(t, dmi_match(DMI_SYS_VENDOR, vendor));
    KT_EXPECT_EQ(t, dmi_name_in_vendors(head), 1);
    KT_EXPECT_EQ(t, dmi_name_in_vendors("no such vendor"), 0);
}

void dates_from_the_bios_date_slot(ktest *t)
{
    int y = 0, m = 0, d = 0;
    KT_EXPECT(t, dmi_get_date(DMI_BIOS_DATE, &y, &m, &d));
    // SeaBIOS: mm/dd/yyyy.
    KT_EXPECT(t, y >= 1996 && m >= 1 && m <= 12 && d >= 1 && d <= 31);

    struct row {
        const char *date;
        int y, m, d;
    };
    const row rows[] = {
        {"02/30/10", 2010, 2, 30}, {"12/31/1999", 1999, 12, 31}, {"13/01/05", 2005, 0, 0}, {"1/2", 2002, 1, 0},
        {"07/04/95", 2095, 7, 4},  {"", 0, 0, 0},
    };
    // The slot is start-up data, read-only afterwards; the suite runs
    // alone in PID 1, so borrowing it for a moment races with nobody.
    const char *saved = dmi_ident[DMI_BIOS_DATE];
    for (const row &r : rows) {
        dmi_ident[DMI_BIOS_DATE] = r.date;
        y = m = d = -1;
        const bool there = dmi_get_date(DMI_BIOS_DATE, &y, &m, &d);
        if (!there || y != r.y || m != r.m || d != r.d)
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d %d/%d/%d, wanted %d/%d/%d", r.date, there, y, m, d, r.y,
                       r.m, r.d);
    }
    dmi_ident[DMI_BIOS_DATE] = saved;
    y = -1;
    KT_EXPECT(t, !dmi_get_date(DMI_PRODUCT_UUID, &y, nullptr, nullptr) || dmi_get_system_info(DMI_PRODUCT_UUID));
}

struct walk_count {
    int structures;
    int ends;
    int systems;
};

void count(const dmi_header *dm, void *p)
{
    auto *c = static_cast<walk_count *>(p);
    c->structures++;
    c->ends += dm->type == DMI_ENTRY_END_OF_TABLE;
    c->systems += dm->type == DMI_ENTRY_SYSTEM && dm->length >= 8;
}

void walk_after_start_up(ktest *t)
{
    walk_count c = {};
    KT_EXPECT_EQ(t, dmi_walk(count, &c), 0);
    KT_EXPECT_EQ(t, c.structures, dmi_num);
    KT_EXPECT_EQ(t, c.ends, 1);
    KT_EXPECT_EQ(t, c.systems, 1);
}

} // namespace

KTEST_SUITE(dmi, KTEST_CASE(scan_found_the_table), KTEST_CASE(matching_on_the_booted_table),
            KTEST_CASE(dates_from_the_bios_date_slot), KTEST_CASE(walk_after_start_up));
