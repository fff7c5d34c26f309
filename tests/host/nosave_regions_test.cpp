// The frames no hibernation image may hold, as the memory map gives them:
// holes between entries and entries that are neither RAM nor kernel-
// reserved RAM, up to the end of low memory; regions that touch become
// one.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "host_support.h"

#include <tovix/list.h>
#include <tovix/slab.h>
#include <tovix/x86/e820.h>

#include "../../kernel/power/power.h"

namespace nosave_regions_testing {

namespace {

using span = std::tuple<u64, u64, u32>;          // start, end (exclusive), type
using pfn_range = std::pair<unsigned long, unsigned long>; // start, end (exclusive)

constexpr u32 RAM = E820_RAM, RES = E820_RESERVED, ACPI = E820_ACPI, NVS = E820_NVS, KERN = E820_RESERVED_KERN;

std::vector<pfn_range> regions_for(const std::vector<span> &map, unsigned long limit_pfn)
{
    const struct e820map saved = e820;
    e820.nr_map = 0;
    for (const span &s : map)
        e820.map[e820.nr_map++] = e820entry{std::get<0>(s), std::get<1>(s) - std::get<0>(s), std::get<2>(s)};
    struct list_head boot;
    list_replace_init(&nosave_regions, &boot);
    e820_mark_nosave_regions(limit_pfn);
    std::vector<pfn_range> out;
    struct nosave_region *r, *n;
    list_for_each_entry_safe(r, n, &nosave_regions, list) {
        out.emplace_back(r->start_pfn, r->end_pfn);
        list_del(&r->list);
        kfree(r);
    }
    list_replace_init(&boot, &nosave_regions);
    e820 = saved;
    return out;
}

struct row {
    const char *what;
    std::vector<span> map;
    unsigned long limit_pfn;
    std::vector<pfn_range> want;
};

TEST(NosaveRegions, FromTheMemoryMap)
{
    const row rows[] = {
        {"the emulator's map: the low firmware area is one region",
         {{0, 0x9fc00, RAM}, {0x9fc00, 0xa0000, RES}, {0xf0000, 0x100000, RES}, {0x100000, 0x10000000, RAM}},
         0x10000,
         {{0x9f, 0x100}}},
        {"firmware tables and NVS inside RAM",
         {{0, 0x9f000, RAM},
          {0x100000, 0x7f00000, RAM},
          {0x7f00000, 0x7f10000, NVS},
          {0x7f10000, 0x7f20000, ACPI},
          {0x7f20000, 0x8000000, RAM}},
         0x8000,
         {{0x9f, 0x100}, {0x7f00, 0x7f20}}},
        {"kernel-reserved RAM is saved", {{0, 0x9f000, RAM}, {0x9f000, 0x100000, KERN}, {0x100000, 0x200000, RAM}}, 0x200, {}},
        {"a hole's partial pages are never saved", {{0, 0x9f800, RAM}, {0x100400, 0x200000, RAM}}, 0x200, {{0x9f, 0x101}}},
        {"nothing past the end of low memory",
         {{0, 0x1000000, RAM}, {0x1000000, 0x1001000, RES}, {0x1001000, 0x2000000, RAM}, {0x3000000, 0x3001000, NVS}},
         0x1800,
         {{0x1000, 0x1001}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.want, regions_for(r.map, r.limit_pfn));
    }
}

TEST(NosaveRegions, EachRegistrationIsLogged)
{
    host_printk_log().clear();
    regions_for({{0, 0x9fc00, RAM}, {0x9fc00, 0xa0000, RES}, {0xf0000, 0x100000, RES}, {0x100000, 0x1000000, RAM}},
                0x1000);
    EXPECT_TRUE(host_printk_logged("PM: Registered nosave memory: [mem 0x0009f000-0x0009ffff]\n"));
    EXPECT_TRUE(host_printk_logged("PM: Registered nosave memory: [mem 0x000f0000-0x000fffff]\n"));
}

} // namespace

} // namespace nosave_regions_testing
