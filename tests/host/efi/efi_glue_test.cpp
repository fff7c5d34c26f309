// The EFI glue over a fake firmware: the variable-store check (with the
// case of a write larger than the free store), the EFI clock, the
// configuration-table scan and the memory-map lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tovix/efi.h>
#include <tovix/string.h>
#include <tovix/errno.h>
#include <tovix/string.h>
#include <tovix/time.h>

#include "host_support.h"

namespace efi_glue_test {

// A variable store that reports its free space and, when the dummy
// variable is written, may free some (its garbage collection).
struct fake_store {
    u64 remaining = 0x3d5d8;
    u64 freed_by_gc = 0;
    efi_status_t query_status[2] = {EFI_SUCCESS, EFI_SUCCESS};
    efi_status_t dummy_write_status = EFI_SUCCESS;
    int queries = 0;
    struct write {
        std::u16string name;
        efi_guid_t guid;
        u32 attr;
        unsigned long size;
    };
    std::vector<write> writes;
};
fake_store store;

efi_status_t fake_query_variable_info(u32, u64 *storage, u64 *remaining, u64 *max)
{
    efi_status_t st = store.query_status[store.queries < 2 ? store.queries : 1];
    store.queries++;
    *storage = 0x40000;
    *remaining = store.remaining;
    *max = 0x3ff9c;
    return st;
}

efi_status_t fake_set_variable(efi_char16_t *name, efi_guid_t *vendor, u32 attr, unsigned long size,
                               void *)
{
    std::u16string n;
    for (const efi_char16_t *p = name; *p; p++)
        n.push_back((char16_t)*p);
    store.writes.push_back({n, *vendor, attr, size});
    if (size && store.dummy_write_status == EFI_SUCCESS)
        store.remaining += store.freed_by_gc;
    return size ? store.dummy_write_status : EFI_SUCCESS;
}

// The firmware clock: what GetTime answers and what SetTime received.
struct fake_clock {
    efi_time_t now{};
    efi_status_t get_status = EFI_SUCCESS, set_status = EFI_SUCCESS;
    int sets = 0;
    efi_time_t written{};
};
fake_clock clk;

efi_status_t fake_get_time(efi_time_t *tm, efi_time_cap_t *)
{
    if (clk.get_status == EFI_SUCCESS)
        *tm = clk.now;
    return clk.get_status;
}

efi_status_t fake_set_time(efi_time_t *tm)
{
    clk.sets++;
    clk.written = *tm;
    return clk.set_status;
}

efi_time_t make_time(int y, int mo, int d, int h, int mi, int s)
{
    efi_time_t t{};
    t.year = (u16)y;
    t.month = (u8)mo;
    t.day = (u8)d;
    t.hour = (u8)h;
    t.minute = (u8)mi;
    t.second = (u8)s;
    t.nanosecond = 123;
    return t;
}

class EfiGlue : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = efi;
        saved_paranoia_ = efi_no_storage_paranoia;
        store = fake_store{};
        clk = fake_clock{};
        efi.query_variable_info = fake_query_variable_info;
        efi.set_variable = fake_set_variable;
        efi.get_time = fake_get_time;
        efi.set_time = fake_set_time;
        host_printk_log().clear();
        host_fail_allocs_after(-1);
    }
    void TearDown() override
    {
        host_fail_allocs_after(-1);
        efi = saved_;
        efi_no_storage_paranoia = saved_paranoia_;
    }

private:
    struct efi saved_;
    bool saved_paranoia_;
};

constexpr u32 NV = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                   EFI_VARIABLE_RUNTIME_ACCESS;
constexpr u64 REM = 0x3d5d8; // a fresh store's free space

TEST_F(EfiGlue, QueryVariableStoreCases)
{
    struct row {
        const char *what;
        u32 attr;
        unsigned long size;
        u64 freed_by_gc;
        bool paranoia_off;
        efi_status_t dummy_write;
        efi_status_t expect;
        bool expect_dummy; // the garbage-collection write was tried
    };
    const row rows[] = {
        {"volatile never asks", 6, 0x100000, 0, false, EFI_SUCCESS, EFI_SUCCESS, false},
        {"small write", NV, 100, 0, false, EFI_SUCCESS, EFI_SUCCESS, false},
        {"leaves exactly the reserve", NV, REM - 5120, 0, false, EFI_SUCCESS, EFI_SUCCESS, false},
        {"leaves 5119, nothing collected", NV, REM - 5119, 0, false, EFI_SUCCESS,
         EFI_OUT_OF_RESOURCES, true},
        {"leaves 5119, collection frees a byte", NV, REM - 5119, 1, false, EFI_SUCCESS,
         EFI_SUCCESS, true},
        {"leaves 5119 with paranoia off", NV, REM - 5119, 0, true, EFI_SUCCESS, EFI_SUCCESS,
         false},
        // A write larger than the whole free store: the difference would
        // wrap to a huge "remaining" and let it through.
        {"larger than the free store", NV, REM + 1, 0, false, EFI_SUCCESS, EFI_OUT_OF_RESOURCES,
         true},
        {"far larger than the free store", NV, 0xfffff000ul, 0, false, EFI_SUCCESS,
         EFI_OUT_OF_RESOURCES, true},
        {"larger than the free store, paranoia off", NV, REM + 1, 0, true, EFI_SUCCESS,
         EFI_SUCCESS, false},
        {"larger, collection makes room", NV, REM + 1, 5121, false, EFI_SUCCESS, EFI_SUCCESS,
         true},
        {"dummy write refused", NV, REM, 0, false, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        store = fake_store{};
        store.freed_by_gc = r.freed_by_gc;
        store.dummy_write_status = r.dummy_write;
        efi_no_storage_paranoia = r.paranoia_off;
        EXPECT_EQ(efi_query_variable_store(r.attr, r.size), r.expect);
        if (!(r.attr & EFI_VARIABLE_NON_VOLATILE)) {
            EXPECT_EQ(store.queries, 0);
            continue;
        }
        if (!r.expect_dummy) {
            EXPECT_EQ(store.queries, 1);
            EXPECT_TRUE(store.writes.empty());
            continue;
        }
        EXPECT_EQ(store.queries, 2);
        // The dummy: "DUMMY" under its GUID, non-volatile, a kilobyte
        // more than was free; deleted again only when the write took.
        ASSERT_GE(store.writes.size(), 1u);
        const efi_guid_t dummy_guid = EFI_GUID(0x4424ac57, 0xbe4b, 0x47dd, 0x9e, 0x97, 0xed, 0x50,
                                               0xf0, 0x9f, 0x92, 0xa9);
        EXPECT_EQ(store.writes[0].name, u"DUMMY");
        EXPECT_EQ(efi_guidcmp(store.writes[0].guid, dummy_guid), 0);
        EXPECT_EQ(store.writes[0].attr, 7u);
        EXPECT_EQ(store.writes[0].size, (unsigned long)(REM + 1024));
        if (r.dummy_write == EFI_SUCCESS) {
            ASSERT_EQ(store.writes.size(), 2u);
            EXPECT_EQ(store.writes[1].name, u"DUMMY");
            EXPECT_EQ(store.writes[1].size, 0u);
        } else {
            EXPECT_EQ(store.writes.size(), 1u);
        }
    }
}

TEST_F(EfiGlue, QueryVariableStoreFailures)
{
    // The first query's failure is the answer; nothing is written.
    store.query_status[0] = EFI_DEVICE_ERROR;
    EXPECT_EQ(efi_query_variable_store(NV, 100), EFI_DEVICE_ERROR);
    EXPECT_TRUE(store.writes.empty());

    // The second query's failure is the answer too.
    store = fake_store{};
    store.query_status[1] = EFI_UNSUPPORTED;
    EXPECT_EQ(efi_query_variable_store(NV, REM), EFI_UNSUPPORTED);
    EXPECT_EQ(store.writes.size(), 2u);

    // No memory for the dummy: out of resources, and the firmware never
    // sees a write.
    store = fake_store{};
    host_fail_allocs_after(0);
    EXPECT_EQ(efi_query_variable_store(NV, REM), EFI_OUT_OF_RESOURCES);
    host_fail_allocs_after(-1);
    EXPECT_TRUE(store.writes.empty());
    EXPECT_EQ(store.queries, 1);
}

TEST_F(EfiGlue, SetRtcKeepsTheFirmwareHour)
{
    clk.now = make_time(2030, 1, 1, 5, 0, 0);
    // 2031-03-04 17:26:39 UTC.
    struct timespec now = {(time_t)mktime(2031, 3, 4, 17, 26, 39), 999};
    EXPECT_EQ(efi_set_rtc_mmss(&now), 0);
    ASSERT_EQ(clk.sets, 1);
    EXPECT_EQ(clk.written.year, 2031);
    EXPECT_EQ(clk.written.month, 3);
    EXPECT_EQ(clk.written.day, 4);
    EXPECT_EQ(clk.written.hour, 5);
    EXPECT_EQ(clk.written.minute, 26);
    EXPECT_EQ(clk.written.second, 39);
    EXPECT_EQ(clk.written.nanosecond, 0u);
}

TEST_F(EfiGlue, SetRtcFailures)
{
    struct timespec now = {(time_t)mktime(2030, 1, 1, 0, 0, 0), 0};
    clk.get_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(efi_set_rtc_mmss(&now), -1);
    EXPECT_EQ(clk.sets, 0);
    EXPECT_TRUE(host_printk_logged("efi: Oops: efitime: can't read time!\n"));

    clk = fake_clock{};
    clk.now = make_time(2030, 1, 1, 0, 0, 0);
    clk.set_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(efi_set_rtc_mmss(&now), -1);
    EXPECT_TRUE(host_printk_logged("efi: Oops: efitime: can't write time!\n"));
}

TEST_F(EfiGlue, GetTimeReadsTheFirmwareDate)
{
    clk.now = make_time(2030, 1, 1, 0, 0, 0);
    struct timespec ts = {1, 1};
    efi_get_time(&ts);
    EXPECT_EQ(ts.tv_sec, (time_t)1893456000);
    EXPECT_EQ(ts.tv_nsec, 0);

    clk.now = make_time(2030, 12, 31, 23, 59, 58);
    efi_get_time(&ts);
    EXPECT_EQ(ts.tv_sec, (time_t)mktime(2030, 12, 31, 23, 59, 58));

    clk.get_status = EFI_DEVICE_ERROR;
    efi_get_time(&ts);
    EXPECT_TRUE(host_printk_logged("efi: Oops: efitime: can't read time!\n"));
}

// ---------------------------------------------------------------- tables
std::vector<u8> tables32(const std::vector<std::pair<efi_guid_t, u32>> &rows)
{
    std::vector<u8> out;
    for (auto &[g, a] : rows) {
        efi_config_table_32_t t;
        t.guid = g;
        t.table = a;
        const u8 *p = reinterpret_cast<const u8 *>(&t);
        out.insert(out.end(), p, p + sizeof(t));
    }
    return out;
}

std::vector<u8> tables64(const std::vector<std::pair<efi_guid_t, u64>> &rows)
{
    std::vector<u8> out;
    for (auto &[g, a] : rows) {
        efi_config_table_64_t t;
        t.guid = g;
        t.table = a;
        const u8 *p = reinterpret_cast<const u8 *>(&t);
        out.insert(out.end(), p, p + sizeof(t));
    }
    return out;
}

void reset_table_fields()
{
    for (unsigned long *f : {&efi.mps, &efi.acpi, &efi.acpi20, &efi.smbios, &efi.sal_systab,
                             &efi.boot_info, &efi.hcdp, &efi.uga})
        *f = EFI_INVALID_TABLE_ADDR;
    efi.flags = 0;
}

TEST_F(EfiGlue, ConfigTablesOfTheTestFirmware)
{
    reset_table_fields();
    // This firmware's order: SMBIOS, ACPI 1.0, ACPI 2.0; an unknown table
    // between them is passed over.
    const efi_guid_t unknown = EFI_GUID(0x12345678, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    auto t = tables32({{SMBIOS_TABLE_GUID, 0xecd5000},
                       {unknown, 0x1000},
                       {ACPI_TABLE_GUID, 0xee83000},
                       {ACPI_20_TABLE_GUID, 0xee83014}});
    EXPECT_EQ(efi_config_parse_tables(t.data(), 4, 20, nullptr), 0);
    EXPECT_EQ(efi.smbios, 0xecd5000ul);
    EXPECT_EQ(efi.acpi, 0xee83000ul);
    EXPECT_EQ(efi.acpi20, 0xee83014ul);
    EXPECT_EQ(efi.mps, EFI_INVALID_TABLE_ADDR);
    EXPECT_EQ(efi.hcdp, EFI_INVALID_TABLE_ADDR);
    EXPECT_TRUE(efi_enabled(EFI_CONFIG_TABLES));
    EXPECT_TRUE(host_printk_logged("efi:  SMBIOS=0xecd5000  ACPI=0xee83000  ACPI 2.0=0xee83014 \n"))
        << host_printk_text();
}

TEST_F(EfiGlue, ConfigTablesCommonBeforeArch)
{
    reset_table_fields();
    unsigned long arch_acpi = EFI_INVALID_TABLE_ADDR, arch_own = EFI_INVALID_TABLE_ADDR;
    const efi_guid_t own = EFI_GUID(0xabcdef01, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
    const efi_config_table_type_t arch[] = {
        {ACPI_TABLE_GUID, "ARCHACPI", &arch_acpi},
        {own, "OWN", &arch_own},
        {NULL_GUID, nullptr, nullptr},
    };
    auto t = tables32({{ACPI_TABLE_GUID, 0x1000}, {own, 0x2000}});
    EXPECT_EQ(efi_config_parse_tables(t.data(), 2, 20, arch), 0);
    EXPECT_EQ(efi.acpi, 0x1000ul);
    EXPECT_EQ(arch_acpi, EFI_INVALID_TABLE_ADDR);
    EXPECT_EQ(arch_own, 0x2000ul);
    EXPECT_FALSE(host_printk_logged("ARCHACPI"));
}

TEST_F(EfiGlue, ConfigTables64Bit)
{
    reset_table_fields();
    auto ok = tables64({{ACPI_20_TABLE_GUID, 0xee83014}, {SMBIOS_TABLE_GUID, 0xecd5000}});
    EXPECT_EQ(efi_config_parse_tables(ok.data(), 2, 24, nullptr), 0);
    EXPECT_EQ(efi.acpi20, 0xee83014ul);
    EXPECT_EQ(efi.smbios, 0xecd5000ul);

    // A table above 4 GiB ends the scan: what came before it stays, what
    // follows is not read, and the tables are not marked parsed.
    reset_table_fields();
    auto high = tables64({{ACPI_TABLE_GUID, 0x1000}, {MPS_TABLE_GUID, 0x100000000ull},
                          {SMBIOS_TABLE_GUID, 0x2000}});
    EXPECT_EQ(efi_config_parse_tables(high.data(), 3, 24, nullptr), -EINVAL);
    EXPECT_EQ(efi.acpi, 0x1000ul);
    EXPECT_EQ(efi.mps, EFI_INVALID_TABLE_ADDR);
    EXPECT_EQ(efi.smbios, EFI_INVALID_TABLE_ADDR);
    EXPECT_FALSE(efi_enabled(EFI_CONFIG_TABLES));
    EXPECT_TRUE(host_printk_logged("efi: Table located above 4GB, disabling EFI.\n"));
}

// ---------------------------------------------------------------- memory map
TEST_F(EfiGlue, MemoryMapLookups)
{
    // 48-byte descriptors, as this firmware hands them over.
    constexpr unsigned stride = 48;
    struct {
        u32 type;
        u64 phys, pages, attr;
    } const descs[] = {
        {EFI_CONVENTIONAL_MEMORY, 0x0, 0xa0, EFI_MEMORY_WB},
        {EFI_BOOT_SERVICES_DATA, 0x100000, 0x700, EFI_MEMORY_WB | EFI_MEMORY_UC},
        {EFI_RUNTIME_SERVICES_CODE, 0xee00000, 0x10, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
        {EFI_MEMORY_MAPPED_IO, 0xffc00000, 0x400, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME},
    };
    std::vector<u8> buf(stride * 4, 0xee);
    for (int i = 0; i < 4; i++) {
        efi_memory_desc_t d{};
        d.type = descs[i].type;
        d.phys_addr = descs[i].phys;
        d.num_pages = descs[i].pages;
        d.attribute = descs[i].attr;
        memcpy(buf.data() + i * stride, &d, sizeof(d));
    }
    struct efi_memory_map m{};
    m.map = buf.data();
    m.map_end = buf.data() + buf.size();
    m.nr_map = 4;
    m.desc_size = stride;
    efi.memmap = &m;
    efi.flags = 0;

    // Without the map flag the type is unknown; the attributes are not.
    EXPECT_EQ(efi_mem_type(0x100000), 0u);
    EXPECT_EQ(efi_mem_attributes(0x100000), EFI_MEMORY_WB | EFI_MEMORY_UC);
    efi_set_flag(EFI_MEMMAP);

    struct row {
        unsigned long phys;
        u32 type;
        u64 attr;
    } const rows[] = {
        {0x0, EFI_CONVENTIONAL_MEMORY, EFI_MEMORY_WB},
        {0x9ffff, EFI_CONVENTIONAL_MEMORY, EFI_MEMORY_WB},
        {0xa0000, 0, 0}, // the end is not inside
        {0x7fffff, EFI_BOOT_SERVICES_DATA, EFI_MEMORY_WB | EFI_MEMORY_UC},
        {0x800000, 0, 0},
        {0xee0f000, EFI_RUNTIME_SERVICES_CODE, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
        {0xffffffff, EFI_MEMORY_MAPPED_IO, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.phys);
        EXPECT_EQ(efi_mem_type(r.phys), r.type);
        EXPECT_EQ(efi_mem_attributes(r.phys), r.attr);
    }
}

} // namespace efi_glue_test
