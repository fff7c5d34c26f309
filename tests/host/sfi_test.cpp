// The SFI core over a fabricated BIOS area: finding SYST (bad checksums
// and page-crossing candidates skipped), verifying the listed tables,
// looking tables up by signature and OEM ids, and the XSDT's ACPI tables.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <tovix/errno.h>
#include <tovix/sfi.h>
#include <tovix/string.h>

#include "host_support.h"

extern "C" int acpi_disabled;
int acpi_disabled = 1;

namespace {

// Physical memory: 0xe0000-0xfffff (the search area) and a high area for
// listed tables.
std::vector<u8> low(0x20000), high(0x10000);
constexpr u64 kHigh = 0x7f000000;
int maps, unmaps;
int platform_result;

u8 *phys(u64 pa)
{
    if (pa >= 0xe0000 && pa < 0x100000)
        return low.data() + (pa - 0xe0000);
    if (pa >= kHigh && pa < kHigh + high.size())
        return high.data() + (pa - kHigh);
    return nullptr;
}

void put_header(u64 pa, const char *sig, u32 len, const char *oem = "OEMID ", const char *table = "TABLEID ")
{
    auto *h = reinterpret_cast<sfi_table_header *>(phys(pa));
    memcpy(h->sig, sig, 4);
    h->len = len;
    h->rev = 1;
    memcpy(h->oem_id, oem, 6);
    memcpy(h->oem_table_id, table, 8);
}

void fix_checksum(u64 pa, u32 len)
{
    u8 *p = phys(pa);
    auto *h = reinterpret_cast<sfi_table_header *>(p);
    h->csum = 0;
    u8 sum = 0;
    for (u32 i = 0; i < len; i++)
        sum += p[i];
    h->csum = (u8)-sum;
}

// A simple table: header and u64 entries.
void put_simple(u64 pa, const char *sig, std::vector<u64> entries, const char *oem = "OEMID ")
{
    u32 len = 24 + 8 * (u32)entries.size();
    put_header(pa, sig, len, oem);
    memcpy(phys(pa) + 24, entries.data(), 8 * entries.size());
    fix_checksum(pa, len);
}

void put_xsdt(u64 pa, std::vector<u64> entries)
{
    // ACPI header: 36 bytes, length at 4, checksum at 9.
    u8 *p = phys(pa);
    u32 len = 36 + 8 * (u32)entries.size();
    memset(p, 0, len);
    memcpy(p, "XSDT", 4);
    memcpy(p + 4, &len, 4);
    memcpy(p + 36, entries.data(), 8 * entries.size());
    fix_checksum(pa, len);
}

std::vector<std::string> seen;
int record(struct sfi_table_header *t)
{
    seen.emplace_back(t->sig, 4);
    return 7;
}

class Sfi : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::fill(low.begin(), low.end(), 0);
        std::fill(high.begin(), high.end(), 0);
        maps = unmaps = 0;
        platform_result = 0;
        seen.clear();
        sfi_disabled = 0;
        acpi_disabled = 1;
        syst_pa = 0;
        host_printk_log().clear();
    }
};

} // namespace

extern "C" {
void *sfi_map_memory(u64 pa, u32 size)
{
    if (!pa || !size)
        return nullptr;
    maps++;
    return phys(pa);
}
void sfi_unmap_memory(void *virt, u32 size)
{
    if (virt && size)
        unmaps++;
}
int sfi_platform_init(void) { return platform_result; }
}

TEST_F(Sfi, WithAcpiNothingIsSearched)
{
    acpi_disabled = 0;
    put_simple(0xe1000, "SYST", {});
    sfi_init();
    EXPECT_EQ(sfi_disabled, 1);
    EXPECT_EQ(maps, 0);
    EXPECT_EQ(sfi_table_parse("CPUS", nullptr, nullptr, record), -EINVAL);
}

TEST_F(Sfi, FindsTheFirstGoodSystAndParsesTables)
{
    // A candidate with a bad checksum first, then one crossing a page.
    put_simple(0xe0100, "SYST", {kHigh});
    phys(0xe0100)[30] ^= 1;
    put_simple(0xe0ff0, "SYST", {kHigh});
    put_simple(0xe2000, "SYST", {kHigh, kHigh + 0x2000, kHigh + 0x100});
    put_simple(kHigh, "CPUS", {1, 2});
    put_simple(kHigh + 0x2000, "APIC", {0xfec00000}, "OTHER ");
    // A table whose header is on SYST's page? No: on a high page with CPUS.
    put_simple(kHigh + 0x100, "MMAP", {});

    sfi_init();
    EXPECT_EQ(sfi_disabled, 0);
    EXPECT_EQ(syst_pa, 0xe2000u);
    EXPECT_TRUE(host_printk_logged("SFI: Checksum"));
    EXPECT_TRUE(host_printk_logged("SFI: SYST 0xe0ff0 + 0x20 crosses page"));
    EXPECT_TRUE(host_printk_logged("SFI: CPUS 7F000000, 0028 (v1 OEMID  TABLEID )"));

    EXPECT_EQ(sfi_table_parse("APIC", nullptr, nullptr, record), 7);
    EXPECT_EQ(sfi_table_parse("APIC", "OTHER ", nullptr, record), 7);
    EXPECT_EQ(sfi_table_parse("APIC", "OEMID ", nullptr, record), -EINVAL);
    EXPECT_EQ(sfi_table_parse("WAKE", nullptr, nullptr, record), -EINVAL);
    EXPECT_EQ(sfi_table_parse(nullptr, nullptr, nullptr, record), -EINVAL);
    EXPECT_EQ(sfi_table_parse("CPUS", nullptr, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(seen, (std::vector<std::string>{"APIC", "APIC"}));
}

TEST_F(Sfi, BadListedTablesDisableSfi)
{
    struct Case {
        const char *what;
        void (*spoil)();
    } cases[] = {
        {"checksum", [] { phys(kHigh)[24] ^= 0x55; }},
        {"length", [] { reinterpret_cast<sfi_table_header *>(phys(kHigh))->len = 0x100001; }},
    };
    for (auto &c : cases) {
        SetUp();
        put_simple(0xe2000, "SYST", {kHigh});
        put_simple(kHigh, "CPUS", {1});
        c.spoil();
        sfi_init();
        EXPECT_EQ(sfi_disabled, 1) << c.what;
        EXPECT_EQ(sfi_table_parse("CPUS", nullptr, nullptr, record), -EINVAL) << c.what;
    }
    EXPECT_TRUE(host_printk_logged("SFI: Invalid table length 0x100001"));
}

TEST_F(Sfi, NoSystOrPlatformFailureDisables)
{
    sfi_init();
    EXPECT_EQ(sfi_disabled, 1);

    SetUp();
    put_simple(0xe2000, "SYST", {});
    platform_result = -ENOSYS;
    sfi_init();
    EXPECT_EQ(sfi_disabled, 1);
}

TEST_F(Sfi, AcpiTablesThroughTheXsdt)
{
    put_simple(0xe2000, "SYST", {kHigh + 0x1000});
    put_xsdt(kHigh + 0x1000, {kHigh + 0x3000});
    put_simple(kHigh + 0x3000, "FACP", {5});
    sfi_init();
    ASSERT_EQ(sfi_disabled, 0);
    EXPECT_EQ(sfi_acpi_table_parse("FACP", nullptr, nullptr, record), -EINVAL); // before the late set-up
    sfi_init_late();
    EXPECT_EQ(sfi_acpi_table_parse("FACP", nullptr, nullptr, record), 7);
    EXPECT_EQ(sfi_acpi_table_parse("SSDT", nullptr, nullptr, record), -EINVAL);
    sfi_disabled = 1;
    EXPECT_EQ(sfi_acpi_table_parse("FACP", nullptr, nullptr, record), -1);
}
