// The DMI structure table on fabricated tables: the walk's bounds, the
// string lookup, the decoder's slots and device records (with structures
// shorter than the current revision's), the machine-description line, the
// module alias and the date parser.
//
// Each table is an exact-size heap buffer, so that a read past its end is
// an AddressSanitizer report, not a silent pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/dmi.h>
#include <tovix/string.h>

namespace dmi_testing {

namespace {

// dmi_alloc's stand-in: the host heap, kept until the fixture ends, with
// a count of allocations that may succeed before the rest fail.
std::vector<void *> g_allocs;
int g_alloc_budget = -1;

struct structure {
    u8 type;
    std::vector<u8> formatted; // after the 4-byte header
    std::vector<std::string> strings;
    u16 handle = 0;
};

std::vector<u8> encode(const std::vector<structure> &ss)
{
    std::vector<u8> out;
    for (const structure &s : ss) {
        out.push_back(s.type);
        out.push_back((u8)(4 + s.formatted.size()));
        out.push_back((u8)(s.handle & 0xff));
        out.push_back((u8)(s.handle >> 8));
        out.insert(out.end(), s.formatted.begin(), s.formatted.end());
        for (const std::string &str : s.strings) {
            out.insert(out.end(), str.begin(), str.end());
            out.push_back(0);
        }
        if (s.strings.empty())
            out.push_back(0);
        out.push_back(0);
    }
    return out;
}

struct seen {
    u8 type;
    u8 length;
    u16 handle;
};

void record(const dmi_header *dm, void *v)
{
    static_cast<std::vector<seen> *>(v)->push_back({dm->type, dm->length, dm->handle});
}

class DmiTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        dmi_reset();
        dmi_initialized = 1;
        dmi_ver = 0x0208;
        g_alloc_budget = -1;
    }
    void TearDown() override
    {
        for (void *p : g_allocs)
            free(p);
        g_allocs.clear();
        dmi_reset();
        delete[] table_;
    }

    // Copies the bytes into an exact-size buffer and walks it.
    void walk(const std::vector<u8> &bytes, u16 num, void (*decode)(const dmi_header *, void *),
              void *priv = nullptr)
    {
        delete[] table_;
        table_ = new u8[bytes.size() ? bytes.size() : 1];
        memcpy(table_, bytes.data(), bytes.size());
        dmi_table_walk(table_, (u32)bytes.size(), num, decode, priv);
    }

    void decode(const std::vector<structure> &ss) { walk(encode(ss), (u16)ss.size(), dmi_decode); }

    static std::string ident(int f) { return dmi_ident[f] ? dmi_ident[f] : "(absent)"; }

    u8 *table_ = nullptr;
};

std::vector<u8> bytes(std::initializer_list<int> l)
{
    std::vector<u8> v;
    for (int b : l)
        v.push_back((u8)b);
    return v;
}

std::vector<u8> uuid(u8 fill)
{
    return std::vector<u8>(16, fill);
}

std::vector<u8> concat(std::vector<u8> a, const std::vector<u8> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

extern "C" void *dmi_alloc(size_t len)
{
    if (g_alloc_budget == 0)
        return nullptr;
    if (g_alloc_budget > 0)
        g_alloc_budget--;
    void *p = malloc(len ? len : 1);
    g_allocs.push_back(p);
    return p;
}

TEST_F(DmiTable, WalkStopsAtTheTableEndTheCountAndAnOpenStringSet)
{
    const std::vector<structure> three = {
        {0, bytes({1, 2, 0, 0, 3}), {"a", "b", "c"}, 0x10},
        {1, bytes({}), {}, 0x11}, // no strings: two NULs right after the header
        {127, bytes({}), {}, 0x12},
    };
    const std::vector<u8> full = encode(three);
    struct row {
        const char *what;
        std::vector<u8> table;
        u16 num;
        std::vector<u16> handles;
    };
    std::vector<u8> open_strings = full;
    open_strings.resize(full.size() - 1); // the last double NUL cut in half
    std::vector<u8> short_header = encode({three[0]});
    short_header.insert(short_header.end(), {1, 4, 0}); // 3 bytes of a header
    const std::vector<row> rows = {
        {"whole table", full, 3, {0x10, 0x11, 0x12}},
        {"count ends the walk", full, 2, {0x10, 0x11}},
        {"count beyond the structures", full, 50, {0x10, 0x11, 0x12}},
        {"last string set runs off the end", open_strings, 3, {0x10, 0x11}},
        {"a header that does not fit", short_header, 5, {0x10}},
        {"empty table", {}, 3, {}},
        {"one byte", {0}, 3, {}},
    };
    for (const row &r : rows) {
        std::vector<seen> got;
        walk(r.table, r.num, record, &got);
        std::vector<u16> handles;
        for (const seen &s : got)
            handles.push_back(s.handle);
        EXPECT_EQ(handles, r.handles) << r.what;
    }
}

TEST_F(DmiTable, FormattedAreaLongerThanTheTableIsNotDecoded)
{
    // A length byte that points past the end: no structure, no read past it.
    std::vector<u8> t = bytes({1, 200, 7, 0, 1, 0, 0});
    std::vector<seen> got;
    walk(t, 4, record, &got);
    EXPECT_TRUE(got.empty());
}

TEST_F(DmiTable, StringLookup)
{
    const std::vector<u8> t = encode({{1, bytes({1, 2, 3, 4}), {"first", "        eight", "       ", "last"}}});
    delete[] table_;
    table_ = new u8[t.size()];
    memcpy(table_, t.data(), t.size());
    auto *dm = reinterpret_cast<const dmi_header *>(table_);
    struct row {
        u8 n;
        std::string want;
        bool blank;
    };
    const std::vector<row> rows = {
        {0, "", false},    {1, "first", false}, {2, "        ", true}, // eight leading blanks
        {3, "       ", false},                                           // seven: kept as they are
        {4, "last", false}, {5, "", false},     {255, "", false},
    };
    for (const row &r : rows) {
        const char *s = dmi_string_nosave(dm, r.n);
        EXPECT_EQ(std::string(s), r.want) << "string " << int(r.n);
        EXPECT_EQ(s == dmi_empty_string, r.blank) << "string " << int(r.n);
    }
}

TEST_F(DmiTable, IdentitySlotsFromTheFirstStructureOfEachType)
{
    const std::vector<u8> sys = concat(bytes({1, 2, 3, 4}), uuid(0x11));
    decode({
        {0, bytes({1, 2, 0, 0, 3}), {"SeaBIOS", "rel-1.16", "04/01/2014"}},
        {0, bytes({1, 1, 0, 0, 1}), {"Other BIOS"}},
        {1, sys, {"Tovix Test", "T1", "v1", "S42"}},
        {1, bytes({1, 1, 1, 1}), {"second system"}},
        {2, bytes({1, 2, 0, 3, 4}), {"Board Co", "B7", "bs", "tag"}},
        {3, bytes({1, 0x81, 0, 0, 0}), {"Chassis Co"}},
    });
    const std::vector<std::pair<int, std::string>> want = {
        {DMI_BIOS_VENDOR, "SeaBIOS"},       {DMI_BIOS_VERSION, "rel-1.16"},
        {DMI_BIOS_DATE, "04/01/2014"},      {DMI_SYS_VENDOR, "Tovix Test"},
        {DMI_PRODUCT_NAME, "T1"},           {DMI_PRODUCT_VERSION, "v1"},
        {DMI_PRODUCT_SERIAL, "S42"},        {DMI_PRODUCT_UUID, "11111111-1111-1111-1111-111111111111"},
        {DMI_BOARD_VENDOR, "Board Co"},     {DMI_BOARD_NAME, "B7"},
        {DMI_BOARD_VERSION, ""},            {DMI_BOARD_SERIAL, "bs"},
        {DMI_BOARD_ASSET_TAG, "tag"},       {DMI_CHASSIS_VENDOR, "Chassis Co"},
        {DMI_CHASSIS_TYPE, "1"},            {DMI_CHASSIS_VERSION, ""},
        {DMI_CHASSIS_SERIAL, ""},           {DMI_CHASSIS_ASSET_TAG, ""},
    };
    for (const auto &[f, s] : want)
        EXPECT_EQ(ident(f), s) << "slot " << f;
}

// SMBIOS 2.0's system structure ends after the serial number (8 bytes):
// the UUID field does not exist, and the 16 bytes at offset 8 are the
// strings, or, for the last structure, whatever lies past the table.
TEST_F(DmiTable, FieldsOutsideTheFormattedAreaAreAbsent)
{
    decode({
        {2, bytes({1, 2}), {"Board Co", "B7", "not a version", "not a serial", "not a tag"}},
        {3, bytes({1}), {"Chassis Co", "xyz"}},
        {41, bytes({1, 0x85, 0, 0}), {"eth0"}},
        {11, bytes({}), {"oem"}},
        {1, bytes({1, 2, 3, 4}), {"Old Vendor", "Old Product", "1.0", "SERIAL-NUMBER-LONG"}},
    });
    EXPECT_EQ(ident(DMI_SYS_VENDOR), "Old Vendor");
    EXPECT_EQ(ident(DMI_PRODUCT_SERIAL), "SERIAL-NUMBER-LONG");
    EXPECT_EQ(ident(DMI_PRODUCT_UUID), "(absent)");
    EXPECT_EQ(ident(DMI_BOARD_NAME), "B7");
    EXPECT_EQ(ident(DMI_BOARD_VERSION), "(absent)");
    EXPECT_EQ(ident(DMI_BOARD_SERIAL), "(absent)");
    EXPECT_EQ(ident(DMI_BOARD_ASSET_TAG), "(absent)");
    EXPECT_EQ(ident(DMI_CHASSIS_VENDOR), "Chassis Co");
    EXPECT_EQ(ident(DMI_CHASSIS_TYPE), "(absent)");
    EXPECT_EQ(ident(DMI_CHASSIS_VERSION), "(absent)");
    EXPECT_EQ(dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, nullptr), nullptr);
}

TEST_F(DmiTable, UuidByRevisionAndTheUnsetPatterns)
{
    const std::vector<u8> id = bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                                      0xdd, 0xee, 0xff});
    struct row {
        u16 ver;
        std::vector<u8> bytes;
        std::string want;
    };
    const std::vector<row> rows = {
        {0x0208, id, "33221100-5544-7766-8899-AABBCCDDEEFF"},
        {0x0206, id, "33221100-5544-7766-8899-AABBCCDDEEFF"},
        {0x0205, id, "00112233-4455-6677-8899-AABBCCDDEEFF"},
        {0x0208, uuid(0xFF), "(absent)"},
        {0x0208, uuid(0x00), "(absent)"},
    };
    for (const row &r : rows) {
        dmi_reset();
        dmi_initialized = 1;
        dmi_ver = r.ver;
        decode({{1, concat(bytes({0, 0, 0, 0}), r.bytes), {}}});
        EXPECT_EQ(ident(DMI_PRODUCT_UUID), r.want) << std::hex << r.ver;
    }
}

TEST_F(DmiTable, BlankAndMissingStrings)
{
    decode({{1, bytes({1, 2, 0, 9}), {"          padded", "  two"}}});
    EXPECT_EQ(dmi_ident[DMI_SYS_VENDOR], dmi_empty_string); // shared, not copied
    EXPECT_EQ(ident(DMI_PRODUCT_NAME), "  two");
    EXPECT_EQ(ident(DMI_PRODUCT_VERSION), "");  // string number 0
    EXPECT_EQ(ident(DMI_PRODUCT_SERIAL), ""); // beyond the set
}

TEST_F(DmiTable, OnboardDevicesOemStringsAndIpmi)
{
    decode({
        // type 10: enabled video, disabled sound, enabled video again (a duplicate)
        {10, bytes({0x83, 1, 0x07, 2, 0x83, 1}), {"vga", "snd"}},
        {11, bytes({3}), {"oem one", "         blank", "oem three"}},
        {38, bytes({1, 2, 3, 4, 5, 6}), {}},
        {41, bytes({1, 0x85, 2, 0x34, 0x12, 3, 0x18}), {"eth0"}},
        {41, bytes({1, 0x05, 2, 0, 0, 3, 0x18}), {"disabled"}},
    });
    std::vector<std::pair<int, std::string>> got;
    for (const dmi_device *d = dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, nullptr); d;
         d = dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, d))
        got.emplace_back(d->type, d->name);
    const std::vector<std::pair<int, std::string>> want = {
        {DMI_DEV_TYPE_ETHERNET, "eth0"}, {DMI_DEV_TYPE_DEV_ONBOARD, "eth0"},
        {DMI_DEV_TYPE_OEM_STRING, "oem three"}, {DMI_DEV_TYPE_OEM_STRING, "oem one"},
        {DMI_DEV_TYPE_VIDEO, "vga"}, {DMI_DEV_TYPE_IPMI, "IPMI controller"},
    };
    EXPECT_EQ(got, want);

    const auto *onboard = reinterpret_cast<const dmi_dev_onboard *>(
        dmi_find_device(DMI_DEV_TYPE_DEV_ONBOARD, "eth0", nullptr));
    ASSERT_NE(onboard, nullptr);
    EXPECT_EQ(onboard->dev.device_data, onboard);
    EXPECT_EQ(onboard->instance, 2);
    EXPECT_EQ(onboard->segment, 0x1234);
    EXPECT_EQ(onboard->bus, 3);
    EXPECT_EQ(onboard->devfn, 0x18);
    const dmi_device *ipmi = dmi_find_device(DMI_DEV_TYPE_IPMI, nullptr, nullptr);
    ASSERT_NE(ipmi, nullptr);
    EXPECT_EQ(memcmp(ipmi->device_data, bytes({38, 10, 0, 0, 1, 2, 3, 4, 5, 6}).data(), 10), 0);
    EXPECT_EQ(dmi_find_device(DMI_DEV_TYPE_SOUND, nullptr, nullptr), nullptr);
    EXPECT_EQ(dmi_find_device(DMI_DEV_TYPE_ANY, "nothing", nullptr), nullptr);
}

TEST_F(DmiTable, AllocationFailureLeavesTheSlotOut)
{
    g_alloc_budget = 1;
    decode({{1, bytes({1, 2}), {"kept", "lost"}}});
    EXPECT_EQ(ident(DMI_SYS_VENDOR), "kept");
    EXPECT_EQ(ident(DMI_PRODUCT_NAME), "(absent)");
}

TEST_F(DmiTable, MemoryDevicesCountedThenSaved)
{
    std::vector<u8> mem(0x13 - 4, 0);
    mem[0x10 - 4] = 1;
    mem[0x11 - 4] = 2;
    std::vector<u8> short_mem(0x10 - 4, 0); // ends before the locators
    std::vector<structure> ss = {
        {17, mem, {"DIMM 0", "BANK 0"}, 0x1100},
        {0, bytes({}), {}},
        {17, short_mem, {"DIMM 1"}, 0x1101},
    };
    std::vector<u8> t = encode(ss);
    int count = 0;
    walk(t, 3, dmi_memdev_count, &count);
    EXPECT_EQ(count, 2);

    std::vector<dmi_memdev_info> arr(1);
    dmi_memdev = arr.data();
    dmi_memdev_nr = 1;
    host_printk_log().clear();
    int nr = 0;
    walk(t, 3, dmi_memdev_save, &nr);
    EXPECT_NE(host_printk_log().find("Too many DIMM entries"), std::string::npos);

    const char *bank = "untouched", *device = "untouched";
    dmi_memdev_name(0x1100, &bank, &device);
    EXPECT_STREQ(bank, "BANK 0");
    EXPECT_STREQ(device, "DIMM 0");
    bank = device = "untouched";
    dmi_memdev_name(0x1101, &bank, &device);
    EXPECT_STREQ(bank, "untouched");

    // Room for both: the short one has no locators.
    std::vector<dmi_memdev_info> two(2);
    dmi_memdev = two.data();
    dmi_memdev_nr = 2;
    nr = 0;
    walk(t, 3, dmi_memdev_save, &nr);
    EXPECT_EQ(two[1].handle, 0x1101);
    EXPECT_EQ(two[1].device, nullptr);
    EXPECT_EQ(two[1].bank, nullptr);
    dmi_memdev = nullptr;
    dmi_memdev_nr = 0;
}

TEST_F(DmiTable, MachineDescriptionLine)
{
    decode({
        {0, bytes({1, 2, 0, 0, 3}), {"SeaBIOS", "rel\x01", "04/01/2014"}},
        {1, bytes({1, 2}), {"QEMU", "Standard PC"}},
    });
    char buf[128];
    dmi_format_ids(buf, sizeof(buf));
    EXPECT_STREQ(buf, "QEMU Standard PC, BIOS rel\\x01 04/01/2014");

    decode({{2, bytes({0, 1}), {"Board"}}});
    dmi_format_ids(buf, sizeof(buf));
    EXPECT_STREQ(buf, "QEMU Standard PC/Board, BIOS rel\\x01 04/01/2014");

    // Never past the buffer, always terminated.
    char small[12];
    dmi_format_ids(small, sizeof(small));
    EXPECT_STREQ(small, "QEMU Standa");
}

TEST_F(DmiTable, ModaliasFiltersAndTruncates)
{
    char buf[4096];
    EXPECT_EQ(dmi_format_modalias(buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "dmi:");

    dmi_ident[DMI_BIOS_VENDOR] = "Acme Systems: Inc";
    dmi_ident[DMI_SYS_VENDOR] = "T\xe9st\tCo";
    dmi_ident[DMI_PRODUCT_SERIAL] = "S42"; // never part of the alias
    dmi_ident[DMI_PRODUCT_UUID] = "11111111-1111-1111-1111-111111111111";
    dmi_ident[DMI_CHASSIS_TYPE] = "1";
    int n = dmi_format_modalias(buf, sizeof(buf));
    EXPECT_STREQ(buf, "dmi:bvnAcmeSystemsInc:svnTstCo:ct1:");
    EXPECT_EQ(n, (int)strlen(buf));

    // A small buffer: cut, still ending in ":" inside the buffer.
    char small[16];
    memset(small, 'x', sizeof(small));
    n = dmi_format_modalias(small, sizeof(small));
    EXPECT_EQ(n, (int)strlen(small));
    EXPECT_LT(n, (int)sizeof(small));
    EXPECT_EQ(std::string(small), "dmi:bvnAcmeSys:");
}

TEST_F(DmiTable, DatesAndMatching)
{
    struct row {
        const char *date;
        int y, m, d;
    };
    const std::vector<row> rows = {
        {"02/30/10", 2010, 2, 30}, {"12/31/1999", 1999, 12, 31}, {"13/01/05", 2005, 0, 0},
        {"1/2", 2002, 1, 0},       {"04/01/2014", 2014, 4, 1},   {"01/02/96", 1996, 1, 2},
        {"01/32/99", 1999, 1, 0},  {"no slash", 0, 0, 0},        {"01/02/123456", 0, 1, 2},
    };
    for (const row &r : rows) {
        dmi_ident[DMI_BIOS_DATE] = r.date;
        int y = -1, m = -1, d = -1;
        EXPECT_TRUE(dmi_get_date(DMI_BIOS_DATE, &y, &m, &d));
        EXPECT_EQ(y, r.y) << r.date;
        EXPECT_EQ(m, r.m) << r.date;
        EXPECT_EQ(d, r.d) << r.date;
    }
    int y = -1;
    EXPECT_FALSE(dmi_get_date(DMI_BOARD_NAME, &y, nullptr, nullptr));
    EXPECT_EQ(y, 0);

    dmi_ident[DMI_SYS_VENDOR] = "Tovix Test";
    static int calls;
    calls = 0;
    auto cb = [](const dmi_system_id *id) -> int {
        calls++;
        return id->driver_data != nullptr;
    };
    static int stop;
    const dmi_system_id table[] = {
        {cb, "sub", {DMI_MATCH(DMI_SYS_VENDOR, "Test")}, nullptr},
        {cb, "empty matches present", {DMI_MATCH(DMI_SYS_VENDOR, "")}, nullptr},
        {cb, "empty on absent", {DMI_MATCH(DMI_BOARD_NAME, "")}, nullptr},
        {cb, "exact miss", {DMI_EXACT_MATCH(DMI_SYS_VENDOR, "Tovix")}, nullptr},
        {cb, "exact, stops", {DMI_EXACT_MATCH(DMI_SYS_VENDOR, "Tovix Test")}, &stop},
        {cb, "after stop", {DMI_MATCH(DMI_SYS_VENDOR, "T")}, nullptr},
        {},
    };
    EXPECT_EQ(dmi_check_system(table), 3);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(dmi_first_match(table + 2), table + 4);
    EXPECT_TRUE(dmi_match(DMI_BOARD_NAME, nullptr));
    EXPECT_FALSE(dmi_match(DMI_BOARD_NAME, ""));
    EXPECT_TRUE(dmi_match(DMI_SYS_VENDOR, "Tovix Test"));
    EXPECT_EQ(dmi_name_in_vendors("Tovix"), 1);
    EXPECT_EQ(dmi_name_in_serial("4"), 0);
}

} // namespace dmi_testing
