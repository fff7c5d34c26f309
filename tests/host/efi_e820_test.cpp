// The EFI entry's memory-map conversion: types, merging, the firmware's
// descriptor stride and the overflow past the boot page's 128 entries.
#include <gtest/gtest.h>
#include <vector>
#include "../../arch/x86/boot/efi_e820.h"

using efistub::efi_memmap_to_e820;

namespace {

struct desc {
    u32 type;
    u64 start;
    u64 pages;
};

// A map as the firmware lays it out: `stride` bytes per descriptor, the
// bytes past the record filled with junk that must not be read.
std::vector<u8> firmware_map(const std::vector<desc> &ds, u32 stride)
{
    std::vector<u8> m(ds.size() * stride, 0xa5);
    for (size_t i = 0; i < ds.size(); i++) {
        u8 *p = m.data() + i * stride;
        __builtin_memcpy(p, &ds[i].type, 4);
        __builtin_memcpy(p + 8, &ds[i].start, 8);
        const u64 virt = 0xdeadbeef000ull, attr = 0xf;
        __builtin_memcpy(p + 16, &virt, 8);
        __builtin_memcpy(p + 24, &ds[i].pages, 8);
        __builtin_memcpy(p + 32, &attr, 8);
    }
    return m;
}

TEST(EfiE820, EachFirmwareTypeLandsInItsTableType)
{
    const struct {
        u32 efi;
        u32 e820;
    } cases[] = {
        {0, E820_RESERVED}, {1, E820_RAM},       {2, E820_RAM},      {3, E820_RAM},
        {4, E820_RAM},      {5, E820_RESERVED},  {6, E820_RESERVED}, {7, E820_RAM},
        {8, E820_UNUSABLE}, {9, E820_ACPI},      {10, E820_NVS},     {11, E820_RESERVED},
        {12, E820_RESERVED}, {13, E820_RESERVED}, {14, E820_RESERVED}, {0x70000000, E820_RESERVED},
    };
    for (const auto &c : cases) {
        // Ranges apart from one another, so that none merges.
        auto m = firmware_map({{c.efi, 0x100000, 3}}, 48);
        e820entry t[4];
        auto r = efi_memmap_to_e820(m.data(), m.size(), 48, t, 4, nullptr, 0);
        ASSERT_EQ(r.nr_table, 1u) << "type " << c.efi;
        EXPECT_EQ(t[0].type, c.e820) << "type " << c.efi;
        EXPECT_EQ(t[0].addr, 0x100000u);
        EXPECT_EQ(t[0].size, 3u * 4096);
    }
}

TEST(EfiE820, MergesOnlyContinuingRangesOfOneTableType)
{
    // Boot-services code continuing conventional memory merges (both RAM);
    // a gap, or ACPI memory in between, starts a new entry; an empty
    // descriptor is skipped without breaking the run around it.
    auto m = firmware_map({{7, 0x0, 0x9f},
                           {3, 0x9f000, 1},
                           {0, 0xa0000, 0},
                           {4, 0xa0000, 0x60},
                           {7, 0x200000, 0x10},
                           {9, 0x210000, 0x1},
                           {7, 0x211000, 0x1}},
                          48);
    e820entry t[8];
    auto r = efi_memmap_to_e820(m.data(), m.size(), 48, t, 8, nullptr, 0);
    ASSERT_EQ(r.nr_table, 4u);
    EXPECT_EQ(r.nr_ext, 0u);
    const e820entry want[] = {
        {0x0, 0x100000, E820_RAM},
        {0x200000, 0x10000, E820_RAM},
        {0x210000, 0x1000, E820_ACPI},
        {0x211000, 0x1000, E820_RAM},
    };
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(t[i].addr, want[i].addr) << i;
        EXPECT_EQ(t[i].size, want[i].size) << i;
        EXPECT_EQ(t[i].type, want[i].type) << i;
    }
}

TEST(EfiE820, RangesPastTheBootPageGoToTheExtension)
{
    // 131 adjacent ranges that cannot merge (RAM and reserved by turns),
    // then one more apart: 128 in the page, the next three in the node, in
    // order; the one that fits in neither is counted, not written.
    std::vector<desc> ds;
    for (u32 i = 0; i < 131; i++)
        ds.push_back({i % 2 ? 0u : 7u, 0x100000ull + i * 0x2000ull, 2});
    ds.push_back({0, 0x40000000, 1});
    auto m = firmware_map(ds, 48);
    std::vector<e820entry> t(E820MAX), ext(3);
    auto r = efi_memmap_to_e820(m.data(), m.size(), 48, t.data(), E820MAX, ext.data(), 3);
    EXPECT_EQ(r.nr_table, 128u);
    EXPECT_EQ(r.nr_ext, 3u);
    EXPECT_EQ(r.nr_dropped, 1u);
    EXPECT_EQ(t[127].addr, 0x100000ull + 127 * 0x2000);
    EXPECT_EQ(t[127].type, u32(E820_RESERVED));
    EXPECT_EQ(ext[0].addr, 0x100000ull + 128 * 0x2000);
    EXPECT_EQ(ext[0].type, u32(E820_RAM));
    EXPECT_EQ(ext[2].addr, 0x100000ull + 130 * 0x2000);
    EXPECT_EQ(ext[2].size, 0x2000u);

    // A range continuing the page's last entry grows it, never spilling.
    auto m2 = firmware_map({{7, 0, 1}, {7, 0x1000, 1}, {7, 0x2000, 1}}, 48);
    e820entry one[1], spill[1] = {};
    auto r2 = efi_memmap_to_e820(m2.data(), m2.size(), 48, one, 1, spill, 1);
    EXPECT_EQ(r2.nr_table, 1u);
    EXPECT_EQ(r2.nr_ext, 0u);
    EXPECT_EQ(one[0].size, 0x3000u);
}

TEST(EfiE820, HonoursTheStrideAndRejectsAShortOne)
{
    // With a 40-byte stride the same records are read back to back; a
    // trailing partial descriptor is not read; a stride shorter than the
    // record gives nothing.
    auto m = firmware_map({{7, 0, 1}, {10, 0x5000, 2}}, 40);
    m.resize(m.size() + 20, 0x77);
    e820entry t[4];
    auto r = efi_memmap_to_e820(m.data(), m.size(), 40, t, 4, nullptr, 0);
    ASSERT_EQ(r.nr_table, 2u);
    EXPECT_EQ(t[1].type, u32(E820_NVS));
    EXPECT_EQ(t[1].size, 0x2000u);
    EXPECT_EQ(efi_memmap_to_e820(m.data(), m.size(), 32, t, 4, nullptr, 0).nr_table, 0u);
}

} // namespace
