// The BIOS memory map: sanitising (overlaps, touching and out-of-order
// entries, type priority, the refusals), updating and removing ranges
// with their splits, the "mem=" and "memmap=" forms, the loader's map and
// the legacy sizes, the queries, and the hand-over to the boot memory
// map, the resource tree and the PCI gap.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/ioport.h>
#include <tovix/memblock.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/e820.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/setup.h>

namespace e820_testing {

namespace {

using entry = std::tuple<u64, u64, u32>; // start, end (exclusive), type
using entries = std::vector<entry>;

constexpr u32 RAM = E820_RAM, RES = E820_RESERVED, ACPI = E820_ACPI, NVS = E820_NVS, KERN = E820_RESERVED_KERN;

entries of(const e820entry *map, u32 n)
{
    entries out;
    for (u32 i = 0; i < n; i++)
        out.emplace_back(map[i].addr, map[i].addr + map[i].size, map[i].type);
    return out;
}

entries of(const e820map &m) { return of(m.map, m.nr_map); }

// The map's non-empty entries, as removal leaves empty ones behind.
entries live(const e820map &m)
{
    entries out;
    for (const entry &e : of(m))
        if (std::get<1>(e) != std::get<0>(e))
            out.push_back(e);
    return out;
}

void load(e820map &m, const entries &es)
{
    m.nr_map = 0;
    for (const entry &e : es)
        m.map[m.nr_map++] = e820entry{std::get<0>(e), std::get<1>(e) - std::get<0>(e), std::get<2>(e)};
}

void load_bios(const entries &es)
{
    memset(&boot_params, 0, sizeof(boot_params));
    u32 n = 0;
    for (const entry &e : es)
        boot_params.e820_map[n++] = e820entry{std::get<0>(e), std::get<1>(e) - std::get<0>(e), std::get<2>(e)};
    boot_params.e820_entries = (u8)n;
}

// QEMU's map with 256 MiB.
const entries kQemu256 = {{0, 0x9fc00, RAM},          {0x9fc00, 0xa0000, RES},
                          {0xf0000, 0x100000, RES},   {0x100000, 0xffe0000, RAM},
                          {0xffe0000, 0x10000000, RES}, {0xfffc0000, 0x100000000ull, RES}};

class E820Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&e820, 0, sizeof(e820));
        memset(&e820_saved, 0, sizeof(e820_saved));
        userdef = 0;
        saved_max_pfn = 0;
        host_printk_log().clear();
    }
    static std::string log() { return host_printk_text(); }
    static bool logged(const std::string &s) { return host_printk_logged(s); }
};

// ---------------------------------------------------------------- sanitising

TEST_F(E820Test, SanitiseTable)
{
    struct {
        const char *what;
        entries in, want;
    } cases[] = {
        {"RAM under a reserved range", {{0, 0xa0000, RAM}, {0x9f000, 0x100000, RES}},
         {{0, 0x9f000, RAM}, {0x9f000, 0x100000, RES}}},
        {"touching RAM joins", {{0, 0x1000, RAM}, {0x1000, 0x2000, RAM}}, {{0, 0x2000, RAM}}},
        {"out of order", {{0x100000, 0x200000, RAM}, {0, 0x9f000, RAM}, {0xf0000, 0x100000, RES}},
         {{0, 0x9f000, RAM}, {0xf0000, 0x100000, RES}, {0x100000, 0x200000, RAM}}},
        {"a hole inside RAM", {{0, 0x10000, RAM}, {0x4000, 0x5000, ACPI}},
         {{0, 0x4000, RAM}, {0x4000, 0x5000, ACPI}, {0x5000, 0x10000, RAM}}},
        {"the highest type wins", {{0, 0x10000, NVS}, {0x8000, 0x18000, ACPI}, {0, 0x20000, RAM}},
         {{0, 0x10000, NVS}, {0x10000, 0x18000, ACPI}, {0x18000, 0x20000, RAM}}},
        {"kernel-reserved over everything", {{0, 0x10000, RES}, {0x1000, 0x2000, KERN}},
         {{0, 0x1000, RES}, {0x1000, 0x2000, KERN}, {0x2000, 0x10000, RES}}},
        {"duplicates", {{0, 0x1000, RAM}, {0, 0x1000, RAM}, {0, 0x1000, RAM}}, {{0, 0x1000, RAM}}},
        {"empty entries dropped", {{0x5000, 0x5000, RES}, {0, 0x1000, RAM}, {0x8000, 0x8000, RAM}},
         {{0, 0x1000, RAM}}},
        {"reserved touching RAM stays apart", {{0, 0x1000, RAM}, {0x1000, 0x2000, RES}, {0x2000, 0x3000, RAM}},
         {{0, 0x1000, RAM}, {0x1000, 0x2000, RES}, {0x2000, 0x3000, RAM}}},
        {"an unknown type above RAM", {{0, 0x3000, RAM}, {0x1000, 0x2000, 12}},
         {{0, 0x1000, RAM}, {0x1000, 0x2000, 12}, {0x2000, 0x3000, RAM}}},
    };
    for (const auto &c : cases) {
        e820map m{};
        load(m, c.in);
        EXPECT_EQ(0, e820_sanitize(&m)) << c.what;
        EXPECT_EQ(c.want, of(m)) << c.what;
        // Sanitising a sanitised map changes nothing.
        if (m.nr_map >= 2) {
            EXPECT_EQ(0, e820_sanitize(&m)) << c.what;
            EXPECT_EQ(c.want, of(m)) << c.what;
        }
    }
}

TEST_F(E820Test, SanitiseRefusesShortAndWrappingMaps)
{
    e820map m{};
    load(m, {{0x1000, 0x2000, RAM}});
    EXPECT_EQ(-1, e820_sanitize(&m));
    EXPECT_EQ((entries{{0x1000, 0x2000, RAM}}), of(m));
    m.nr_map = 0;
    EXPECT_EQ(-1, e820_sanitize(&m));

    // An entry whose end wraps: the map is left as it was.
    m.nr_map = 2;
    m.map[0] = e820entry{0x2000, 0x1000, RAM};
    m.map[1] = e820entry{0xfffffffffffff000ull, 0x2000, RES};
    EXPECT_EQ(-1, e820_sanitize(&m));
    EXPECT_EQ(2u, m.nr_map);
    EXPECT_EQ(0x2000u, m.map[0].addr);
}

TEST_F(E820Test, SanitiseStopsWhenTheOutputIsFull)
{
    // Four holes in one RAM range make nine entries; room for eight.
    e820entry map[8] = {{0, 0x9000, RAM}};
    for (u32 i = 0; i < 4; i++)
        map[1 + i] = e820entry{i * 0x2000ull + 0x1000, 0x1000, RES};
    u32 n = 5;
    EXPECT_EQ(0, sanitize_e820_map(map, 8, &n));
    EXPECT_EQ(8u, n);
    EXPECT_EQ((entry{0x7000, 0x8000, RES}), of(map, n).back());
}

// ---------------------------------------------------------------- updating and removing

TEST_F(E820Test, UpdateSplitsAndCounts)
{
    struct {
        const char *what;
        u64 start, size;
        u64 changed;
        entries want; // after sanitising
    } cases[] = {
        {"the whole entry", 0x1000, 0x4000, 0x4000, {{0x1000, 0x5000, RES}, {0x8000, 0x9000, RAM}}},
        {"strictly inside", 0x2000, 0x1000, 0x1000,
         {{0x1000, 0x2000, RAM}, {0x2000, 0x3000, RES}, {0x3000, 0x5000, RAM}, {0x8000, 0x9000, RAM}}},
        {"the head", 0, 0x2000, 0x1000, {{0x1000, 0x2000, RES}, {0x2000, 0x5000, RAM}, {0x8000, 0x9000, RAM}}},
        {"the tail", 0x4000, 0x1000, 0x1000, {{0x1000, 0x4000, RAM}, {0x4000, 0x5000, RES}, {0x8000, 0x9000, RAM}}},
        {"across two", 0x4000, 0x4800, 0x1800,
         {{0x1000, 0x4000, RAM}, {0x4000, 0x5000, RES}, {0x8000, 0x8800, RES}, {0x8800, 0x9000, RAM}}},
        {"nothing of the old type", 0x6000, 0x1000, 0, {{0x1000, 0x5000, RAM}, {0x8000, 0x9000, RAM}}},
        {"to the top, capped", 0x8800, ~0ull, 0x800,
         {{0x1000, 0x5000, RAM}, {0x8000, 0x8800, RAM}, {0x8800, 0x9000, RES}}},
    };
    for (const auto &c : cases) {
        load(e820, {{0x1000, 0x5000, RAM}, {0x8000, 0x9000, RAM}});
        EXPECT_EQ(c.changed, e820_update_range(c.start, c.size, RAM, RES)) << c.what;
        e820_sanitize(&e820);
        EXPECT_EQ(c.want, of(e820)) << c.what;
    }
}

TEST_F(E820Test, RemoveSplitsAndCounts)
{
    load(e820, {{0, 0x9f000, RAM}, {0xf0000, 0x100000, RES}, {0x100000, 0x40000000, RAM}});
    // "mem=512M": the entry across the boundary is cut there.
    EXPECT_EQ(0x20000000u, e820_remove_range(0x20000000, ~0ull - 0x20000000, RAM, 1));
    EXPECT_EQ((entries{{0, 0x9f000, RAM}, {0xf0000, 0x100000, RES}, {0x100000, 0x20000000, RAM}}), live(e820));
    // A range inside an entry splits it; with checktype 0 any type goes.
    EXPECT_EQ(0x1000u, e820_remove_range(0x10000, 0x1000, RAM, 1));
    EXPECT_EQ(0x9000u, e820_remove_range(0xf8000, 0x9000, 0, 0));
    e820_sanitize(&e820);
    EXPECT_EQ((entries{{0, 0x10000, RAM}, {0x11000, 0x9f000, RAM}, {0xf0000, 0xf8000, RES},
                       {0x101000, 0x20000000, RAM}}),
              of(e820));
    // checktype set: other types are left alone.
    EXPECT_EQ(0u, e820_remove_range(0xf0000, 0x1000, RAM, 1));
}

TEST_F(E820Test, AFullMapDropsAdditions)
{
    e820.nr_map = 0;
    for (u64 i = 0; i < E820_X_MAX; i++)
        e820_add_region(i * 0x2000, 0x1000, RAM);
    e820_add_region(0x10000000, 0x1000, RES);
    EXPECT_EQ((u32)E820_X_MAX, e820.nr_map);
    EXPECT_TRUE(logged("e820: too many entries; ignoring [mem 0x10000000-0x10000fff]\n"));
}

// ---------------------------------------------------------------- boot options

TEST_F(E820Test, MemOption)
{
    load(e820, kQemu256);
    char opt[] = "64M";
    EXPECT_EQ(0, parse_memopt(opt));
    EXPECT_EQ(1, userdef);
    finish_e820_parsing();
    EXPECT_EQ((entries{{0, 0x9fc00, RAM},
                       {0x9fc00, 0xa0000, RES},
                       {0xf0000, 0x100000, RES},
                       {0x100000, 0x4000000, RAM},
                       {0xffe0000, 0x10000000, RES},
                       {0xfffc0000, 0x100000000ull, RES}}),
              of(e820));
    EXPECT_TRUE(logged("e820: user-defined physical RAM map:\n"));
    EXPECT_TRUE(logged("user: [mem 0x0000000000100000-0x0000000003ffffff] usable\n"));
}

TEST_F(E820Test, MemOptionRefusals)
{
    load(e820, kQemu256);
    char garbage[] = "foo", zero[] = "0";
    EXPECT_EQ(-EINVAL, parse_memopt(nullptr));
    EXPECT_EQ(0, userdef);
    EXPECT_EQ(-EINVAL, parse_memopt(garbage));
    EXPECT_EQ(-EINVAL, parse_memopt(zero));
    EXPECT_EQ(kQemu256, of(e820));
    // Larger than memory: nothing to remove.
    char big[] = "8G";
    EXPECT_EQ(0, parse_memopt(big));
    finish_e820_parsing();
    EXPECT_EQ(kQemu256, of(e820));
}

TEST_F(E820Test, MemNopentiumClearsLargePages)
{
    load(e820, kQemu256);
    memset(cpu_caps_cleared, 0, sizeof(u32) * NCAPINTS);
    set_cpu_cap(&boot_cpu_data, X86_FEATURE_PSE);
    char opt[] = "nopentium";
    EXPECT_EQ(0, parse_memopt(opt));
    EXPECT_FALSE(boot_cpu_has(X86_FEATURE_PSE));
    EXPECT_TRUE(cpu_caps_cleared[0] & (1u << 3));
    EXPECT_EQ(0, userdef);
    EXPECT_EQ(kQemu256, of(e820));
}

TEST_F(E820Test, MemmapForms)
{
    struct {
        const char *what;
        std::vector<const char *> opts;
        int userdef;
        entries want; // after finish_e820_parsing
    } cases[] = {
        {"exactmap and two RAM ranges", {"exactmap", "640K@0", "255M@1M"}, 1,
         {{0, 0xa0000, RAM}, {0x100000, 0x10000000, RAM}}},
        {"the same as one list", {"exactmap,640K@0,255M@1M"}, 1, {{0, 0xa0000, RAM}, {0x100000, 0x10000000, RAM}}},
        {"reserved", {"16M$64M"}, 1,
         {{0, 0x9fc00, RAM},
          {0x9fc00, 0xa0000, RES},
          {0xf0000, 0x100000, RES},
          {0x100000, 0x4000000, RAM},
          {0x4000000, 0x5000000, RES},
          {0x5000000, 0xffe0000, RAM},
          {0xffe0000, 0x10000000, RES},
          {0xfffc0000, 0x100000000ull, RES}}},
        {"ACPI data", {"1M#0x200000"}, 1,
         {{0, 0x9fc00, RAM},
          {0x9fc00, 0xa0000, RES},
          {0xf0000, 0x100000, RES},
          {0x100000, 0x200000, RAM},
          {0x200000, 0x300000, ACPI},
          {0x300000, 0xffe0000, RAM},
          {0xffe0000, 0x10000000, RES},
          {0xfffc0000, 0x100000000ull, RES}}},
        {"a bare size", {"128M"}, 1,
         {{0, 0x9fc00, RAM},
          {0x9fc00, 0xa0000, RES},
          {0xf0000, 0x100000, RES},
          {0x100000, 0x8000000, RAM},
          {0xffe0000, 0x10000000, RES},
          {0xfffc0000, 0x100000000ull, RES}}},
        {"RAM added over RAM", {"64M@16M"}, 1,
         {{0, 0x9fc00, RAM},
          {0x9fc00, 0xa0000, RES},
          {0xf0000, 0x100000, RES},
          {0x100000, 0xffe0000, RAM},
          {0xffe0000, 0x10000000, RES},
          {0xfffc0000, 0x100000000ull, RES}}},
        {"garbage is skipped", {"zz", ",,", "@1M"}, 0, kQemu256},
    };
    for (const auto &c : cases) {
        SetUp();
        load(e820, kQemu256);
        for (const char *o : c.opts) {
            char buf[64];
            strlcpy(buf, o, sizeof(buf));
            EXPECT_EQ(0, parse_memmap_opt(buf)) << c.what;
        }
        EXPECT_EQ(c.userdef, userdef) << c.what;
        finish_e820_parsing();
        EXPECT_EQ(c.want, of(e820)) << c.what;
        EXPECT_EQ(c.userdef != 0, logged("e820: user-defined physical RAM map:\n")) << c.what;
    }
}

TEST_F(E820Test, MemmapExactmapRemembersTheEndOfRam)
{
    load(e820, kQemu256);
    char opt[] = "exactmap";
    EXPECT_EQ(0, parse_memmap_opt(opt));
    EXPECT_EQ(0xffe0u, saved_max_pfn);
    EXPECT_EQ(0u, e820.nr_map);
    EXPECT_EQ(-EINVAL, parse_memmap_opt(nullptr));
}

// ---------------------------------------------------------------- the loader's map

TEST_F(E820Test, LoaderMapIsSanitisedAndNamed)
{
    load_bios({{0x100000, 0xffe0000, RAM}, {0, 0x9fc00, RAM}, {0x9fc00, 0xa0000, RES}, {0x9f000, 0x9fc00, RES}});
    e820.nr_map = 0;
    EXPECT_STREQ("BIOS-e820", default_machine_specific_memory_setup());
    EXPECT_EQ((entries{{0, 0x9f000, RAM}, {0x9f000, 0xa0000, RES}, {0x100000, 0xffe0000, RAM}}), of(e820));
    EXPECT_EQ(3, boot_params.e820_entries);
}

// The loader's entry count is a byte: it may claim more than the table's
// 128 entries.
TEST_F(E820Test, MoreThan128LoaderEntriesAreClamped)
{
    entries many;
    for (u64 i = 0; i < E820MAX; i++)
        many.emplace_back(i * 0x200000, i * 0x200000 + 0x100000, RAM);
    load_bios(many);
    boot_params.e820_entries = 200;
    e820.nr_map = 0;
    EXPECT_STREQ("BIOS-e820", default_machine_specific_memory_setup());
    EXPECT_EQ((u32)E820MAX, e820.nr_map);
    EXPECT_EQ(E820MAX, boot_params.e820_entries);
    EXPECT_TRUE(logged("e820: the boot loader passed 200 entries; using the first 128\n"));
}

TEST_F(E820Test, LegacySizesWithoutAMap)
{
    struct {
        const char *what;
        entries bios;
        u32 alt_mem_k;
        u16 ext_mem_k;
        const char *who;
        u64 high_end;
    } cases[] = {
        {"no map, function 88", {}, 0, 65535, "BIOS-88", 0x100000 + 65535ull * 1024},
        {"one entry, function E801", {{0, 0x9fc00, RAM}}, 261120, 65535, "BIOS-e801", 0x100000 + 261120ull * 1024},
        {"a wrapping entry", {{0, 0x1000, RAM}, {0x100000, 0x100000, RAM}}, 1024, 1024, "BIOS-e801", 0x200000},
    };
    for (const auto &c : cases) {
        load_bios(c.bios);
        if (c.bios.size() == 2)
            boot_params.e820_map[1].size = ~0ull;
        boot_params.alt_mem_k = c.alt_mem_k;
        boot_params.screen_info.ext_mem_k = c.ext_mem_k;
        load(e820, {{0x5000, 0x6000, RES}}); // stale: cleared
        EXPECT_STREQ(c.who, default_machine_specific_memory_setup()) << c.what;
        EXPECT_EQ((entries{{0, 0x9f000, RAM}, {0x100000, c.high_end, RAM}}), of(e820)) << c.what;
    }
}

TEST_F(E820Test, SetupMemoryMapKeepsACopyAndPrints)
{
    load_bios(kQemu256);
    e820.nr_map = 0;
    setup_memory_map();
    EXPECT_EQ(kQemu256, of(e820_saved));
    EXPECT_TRUE(logged("e820: BIOS-provided physical RAM map:\n"));
    EXPECT_TRUE(logged("BIOS-e820: [mem 0x00000000000f0000-0x00000000000fffff] reserved\n"));
    EXPECT_TRUE(logged("BIOS-e820: [mem 0x00000000fffc0000-0x00000000ffffffff] reserved\n"));
}

TEST_F(E820Test, ExtendedMapFromSetupData)
{
    alignas(8) u8 node[sizeof(setup_data) + 2 * sizeof(e820entry)] = {};
    setup_data *hdr = reinterpret_cast<setup_data *>(node);
    hdr->type = SETUP_E820_EXT;
    hdr->len = 2 * sizeof(e820entry);
    const e820entry ext[2] = {{0x100000000ull, 0x40000000, RAM}, {0x100000, 0x1000, RES}};
    memcpy(hdr->data, ext, sizeof(ext));
    load(e820, {{0, 0x9f000, RAM}, {0x100000, 0x1000000, RAM}});
    parse_e820_ext((phys_addr_t)(uintptr_t)node - __PAGE_OFFSET, sizeof(node));
    EXPECT_EQ((entries{{0, 0x9f000, RAM},
                       {0x100000, 0x101000, RES},
                       {0x101000, 0x1000000, RAM},
                       {0x100000000ull, 0x140000000ull, RAM}}),
              of(e820));
    EXPECT_TRUE(logged("e820: extended physical RAM map:\n"));
    EXPECT_TRUE(logged("extended: [mem 0x0000000100000000-0x000000013fffffff] usable\n"));
}

// ---------------------------------------------------------------- queries

TEST_F(E820Test, AnyAndAllMapped)
{
    load(e820, {{0, 0x9fc00, RAM}, {0x9fc00, 0xa0000, RES}, {0x100000, 0x200000, RAM}, {0x200000, 0x300000, RAM}});
    EXPECT_EQ(1, e820_any_mapped(0x9f000, 0xa0000, RAM));
    EXPECT_EQ(1, e820_any_mapped(0x9fc00, 0x9fc01, 0));
    EXPECT_EQ(0, e820_any_mapped(0x9fc00, 0xa0000, RAM));
    EXPECT_EQ(0, e820_any_mapped(0xa0000, 0x100000, 0));

    EXPECT_EQ(1, e820_all_mapped(0x100000, 0x300000, RAM)); // across two entries
    EXPECT_EQ(1, e820_all_mapped(0, 0xa0000, 0));
    EXPECT_EQ(0, e820_all_mapped(0, 0xa0000, RAM));
    EXPECT_EQ(0, e820_all_mapped(0x90000, 0x110000, 0)); // the hole
    // In map order: an entry that comes too late does not count.
    load(e820, {{0x200000, 0x300000, RAM}, {0x100000, 0x200000, RAM}});
    EXPECT_EQ(0, e820_all_mapped(0x100000, 0x300000, RAM));
}

TEST_F(E820Test, EndOfRam)
{
    load(e820, kQemu256);
    EXPECT_EQ(0xffe0u, e820_end_of_ram_pfn());
    EXPECT_TRUE(logged("e820: last_pfn = 0xffe0 max_arch_pfn = 0x1000000\n"));
    // Reserved entries above RAM do not count; RAM beyond 64 GiB is cut.
    load(e820, {{0, 0x9f000, RAM}, {0x100000000ull, 0x1100000000ull, RAM}, {0x2000000000ull, 0x2000001000ull, RES}});
    EXPECT_EQ(0x1000000u, e820_end_of_ram_pfn());
}

// ---------------------------------------------------------------- hand-over

class HandOverTest : public E820Test {
protected:
    void SetUp() override
    {
        E820Test::SetUp();
        memblock.memory.cnt = 1;
        memblock.memory.total_size = 0;
        memblock.memory.regions[0] = memblock_region{0, 0, 0, MAX_NUMNODES};
        memblock.reserved.cnt = 1;
        memblock.reserved.total_size = 0;
        memblock.reserved.regions[0] = memblock_region{0, 0, 0, MAX_NUMNODES};
        memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
    }
};

TEST_F(HandOverTest, RamAndKernelReservedRamFillTheBootMemoryMap)
{
    load(e820, {{0, 0x9fc00, RAM},
                {0x9fc00, 0xa0000, RES},
                {0x100000, 0x180800, RAM},
                {0x180800, 0x181000, KERN},
                {0x200000, 0x300000, ACPI}});
    memblock_x86_fill();
    ASSERT_EQ(1u + 1, memblock.memory.cnt);
    EXPECT_EQ(0u, memblock.memory.regions[0].base);
    EXPECT_EQ(0x9f000u, memblock.memory.regions[0].size); // trimmed to whole pages
    EXPECT_EQ(0x100000u, memblock.memory.regions[1].base);
    EXPECT_EQ(0x81000u, memblock.memory.regions[1].size);
}

// One pass only: the resource records stay in the tree for the run.
TEST_F(HandOverTest, ResourcesByTypeAndTheLatePass)
{
    const resource saved = iomem_resource;
    iomem_resource.child = nullptr;

    load(e820, {{0, 0x9fc00, RAM},
                {0x9fc00, 0xa0000, RES},
                {0x100000, 0x7ff0000, RAM},
                {0x8000000, 0x8010000, ACPI},
                {0x8010000, 0x8020000, NVS},
                {0x8020000, 0x8030000, E820_UNUSABLE},
                {0xfffc0000, 0x100000000ull, RES}});
    // The firmware map gets the saved map, unmerged and in its own order,
    // with exclusive ends.
    load(e820_saved, {{0x100000, 0x200000, RAM}, {0, 0x9f000, RAM}, {0x9f000, 0xa0000, RES}, {0x8000000, 0x8010000, ACPI}});
    host_fw_map().clear();
    e820_reserve_resources();
    EXPECT_EQ((std::vector<host_fw_map_range>{{0x100000, 0x200000, "System RAM"},
                                              {0, 0x9f000, "System RAM"},
                                              {0x9f000, 0xa0000, "reserved"},
                                              {0x8000000, 0x8010000, "ACPI Tables"}}),
              host_fw_map());

    using node = std::tuple<u64, u64, std::string, unsigned long>;
    auto children = [] {
        std::vector<node> got;
        for (const resource *r = iomem_resource.child; r; r = r->sibling)
            got.emplace_back(r->start, r->end, r->name, r->flags);
        return got;
    };
    // Reserved from 1 MiB up waits for the late pass; below 1 MiB it is
    // busy.  RAM is busy too, so that the RAM walks find it.
    EXPECT_EQ((std::vector<node>{
                  {0, 0x9fbff, "System RAM", IORESOURCE_MEM | IORESOURCE_BUSY},
                  {0x9fc00, 0x9ffff, "reserved", IORESOURCE_MEM | IORESOURCE_BUSY},
                  {0x100000, 0x7feffff, "System RAM", IORESOURCE_MEM | IORESOURCE_BUSY},
                  {0x8000000, 0x800ffff, "ACPI Tables", IORESOURCE_MEM},
                  {0x8010000, 0x801ffff, "ACPI Non-volatile Storage", IORESOURCE_MEM},
                  {0x8020000, 0x802ffff, "Unusable memory", IORESOURCE_MEM},
              }),
              children());

    // The late pass adds it and pads the end of RAM up to 64 KiB below
    // 1 MiB (taken already here) and to 64 MiB above 16 MiB.
    e820_reserve_resources_late();
    EXPECT_TRUE(logged("e820: reserve RAM buffer [mem 0x0009fc00-0x0009ffff]\n"));
    EXPECT_TRUE(logged("e820: reserve RAM buffer [mem 0x07ff0000-0x07ffffff]\n"));
    const std::vector<node> got = children();
    ASSERT_EQ(8u, got.size());
    EXPECT_EQ((node{0x7ff0000, 0x7ffffff, "RAM buffer", IORESOURCE_MEM | IORESOURCE_BUSY}), got[3]);
    EXPECT_EQ((node{0xfffc0000, 0xffffffff, "reserved", IORESOURCE_MEM}), got[7]);

    for (resource *r = iomem_resource.child; r;) {
        resource *next = r->sibling;
        if (std::string(r->name) == "RAM buffer") {
            release_resource(r);
            kfree(r);
        }
        r = next;
    }
    iomem_resource = saved;
}

TEST_F(E820Test, PciGap)
{
    load(e820, kQemu256);
    e820_setup_gap();
    EXPECT_EQ(0x10000000u, pci_mem_start);
    EXPECT_TRUE(logged("e820: [mem 0x10000000-0xfffbffff] available for PCI devices\n"));

    // Memory up to 4 GiB leaves only small gaps: the largest wins, and
    // with none of 4 MiB the default stays.
    load(e820, {{0, 0xe0000000, RAM}, {0xe0800000, 0xfec00000, RES}, {0xff000000, 0x100000000ull, RES}});
    e820_setup_gap();
    EXPECT_EQ(0xe0000000u, pci_mem_start);
    load(e820, {{0, 0xfff00000, RAM}, {0xfff80000, 0x100000000ull, RES}});
    e820_setup_gap();
    EXPECT_EQ(0x10000000u, pci_mem_start);
}

TEST_F(HandOverTest, EarlyReservationsAreReservedInTheSavedMap)
{
    memblock_add(0x100000, 0x100000);
    load(e820_saved, {{0, 0x9f000, RAM}, {0x100000, 0x200000, RAM}});
    const u64 addr = early_reserve_e820(0x1000, 0x1000);
    EXPECT_EQ(0x1ff000u, addr);
    EXPECT_TRUE(memblock_is_reserved(addr));
    EXPECT_EQ((entries{{0, 0x9f000, RAM}, {0x100000, 0x1ff000, RAM}, {0x1ff000, 0x200000, RES}}), of(e820_saved));
    EXPECT_TRUE(logged("e820: update e820_saved for early_reserve_e820\n"));
}

} // namespace

} // namespace e820_testing
