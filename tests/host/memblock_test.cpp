// The boot memory map: adding fills holes and merges, removal and
// isolation split exactly, the lists keep their invariants (sorted, no
// overlap, touching regions of one node and flags merged, total_size the
// sum), arrays double only once allowed, the free-range walks in both
// directions, the top-down search (alignment, the first page, ranges
// smaller than the request), zeroed allocation with its retries, and the
// boot-allocation layer on top.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host_support.h"

#include <tovix/bootmem.h>
#include <tovix/errno.h>
#include <tovix/memblock.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/page.h>

namespace memblock_testing {

namespace {

using ranges = std::vector<std::pair<u64, u64>>; // [start, end)

ranges list(const memblock_type &t)
{
    ranges out;
    for (unsigned long i = 0; i < t.cnt; i++)
        if (t.regions[i].size)
            out.emplace_back(t.regions[i].base, t.regions[i].base + t.regions[i].size);
    return out;
}

ranges free_ranges()
{
    ranges out;
    u64 i;
    phys_addr_t s, e;
    for_each_free_mem_range(i, NUMA_NO_NODE, &s, &e, nullptr)
        out.emplace_back(s, e);
    return out;
}

ranges free_ranges_reverse()
{
    ranges out;
    u64 i;
    phys_addr_t s, e;
    for_each_free_mem_range_reverse(i, NUMA_NO_NODE, &s, &e, nullptr)
        out.emplace_back(s, e);
    return out;
}

// Sorted, disjoint, touching neighbours differ in node or flags, the
// total is the sum, and an empty list is exactly one empty region.
::testing::AssertionResult sound(const memblock_type &t)
{
    if (t.cnt == 0 || t.cnt > t.max)
        return ::testing::AssertionFailure() << "cnt " << t.cnt << " max " << t.max;
    u64 sum = 0;
    for (unsigned long i = 0; i < t.cnt; i++) {
        const memblock_region &r = t.regions[i];
        sum += r.size;
        if (!r.size && t.cnt != 1)
            return ::testing::AssertionFailure() << "empty region " << i << " in a list of " << t.cnt;
        if (i == 0)
            continue;
        const memblock_region &p = t.regions[i - 1];
        if (p.base + p.size > r.base)
            return ::testing::AssertionFailure() << "regions " << i - 1 << " and " << i << " overlap or are unsorted";
        if (p.base + p.size == r.base && p.nid == r.nid && p.flags == r.flags)
            return ::testing::AssertionFailure() << "regions " << i - 1 << " and " << i << " should have merged";
    }
    if (sum != t.total_size)
        return ::testing::AssertionFailure() << "total_size " << t.total_size << " but regions sum to " << sum;
    return ::testing::AssertionSuccess();
}

void reset_type(memblock_type &t, memblock_region *init, int in_slab)
{
    if (in_slab)
        kfree(t.regions);
    memset(init, 0, sizeof(memblock_region) * INIT_MEMBLOCK_REGIONS);
    init[0].nid = MAX_NUMNODES;
    t = memblock_type{1, INIT_MEMBLOCK_REGIONS, 0, init};
}

// Host memory that the map may hand out: __va of its "physical" address
// is the buffer itself.
struct backed_memory {
    explicit backed_memory(size_t size) : size(size)
    {
        buf = static_cast<char *>(std::aligned_alloc(1 << 20, size));
        memset(buf, 0xa5, size);
    }
    ~backed_memory() { std::free(buf); }
    phys_addr_t phys() const { return (phys_addr_t)(uintptr_t)buf - __PAGE_OFFSET; }
    size_t size;
    char *buf;
};

class MemblockTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override
    {
        reset();
        host_set_slab_available(true);
        host_fail_allocs_after(-1);
    }
    static void reset()
    {
        // An array from boot memory belongs to a test's buffer: dropped.
        reset_type(memblock.memory, memblock_memory_init_regions, memblock_memory_in_slab);
        reset_type(memblock.reserved, memblock_reserved_init_regions, memblock_reserved_in_slab);
        memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
        memblock_can_resize = memblock_memory_in_slab = memblock_reserved_in_slab = 0;
        memblock_debug = 0;
        host_printk_log().clear();
    }
};

// ---------------------------------------------------------------- building

TEST_F(MemblockTest, AddingFillsOnlyTheHolesAndMerges)
{
    ASSERT_EQ(0, memblock_add(0x2000, 0x1000));
    ASSERT_EQ(0, memblock_add(0x1000, 0x4000));
    EXPECT_EQ((ranges{{0x1000, 0x5000}}), list(memblock.memory));
    EXPECT_EQ(0x4000u, memblock.memory.total_size);
    EXPECT_TRUE(sound(memblock.memory));
}

TEST_F(MemblockTest, AddTable)
{
    struct step {
        u64 base, size;
    };
    struct {
        const char *what;
        std::vector<step> adds;
        ranges want;
    } cases[] = {
        {"out of order", {{0x9000, 0x1000}, {0x1000, 0x1000}, {0x5000, 0x1000}},
         {{0x1000, 0x2000}, {0x5000, 0x6000}, {0x9000, 0xa000}}},
        {"touching either side", {{0x2000, 0x1000}, {0x1000, 0x1000}, {0x3000, 0x1000}}, {{0x1000, 0x4000}}},
        {"covering several", {{0x2000, 0x1000}, {0x6000, 0x1000}, {0x9000, 0x100}, {0x1000, 0x9000}},
         {{0x1000, 0xa000}}},
        {"inside an existing one", {{0x1000, 0x8000}, {0x2000, 0x10}}, {{0x1000, 0x9000}}},
        {"overlapping the end", {{0x1000, 0x2000}, {0x2800, 0x2000}}, {{0x1000, 0x4800}}},
        {"zero size", {{0x1000, 0}}, {}},
        {"capped at the top", {{0xfffffffffffff000ull, 0x2000}}, {{0xfffffffffffff000ull, 0xffffffffffffffffull}}},
    };
    for (const auto &c : cases) {
        reset();
        for (const step &s : c.adds)
            ASSERT_EQ(0, memblock_add(s.base, s.size)) << c.what;
        EXPECT_EQ(c.want, list(memblock.memory)) << c.what;
        EXPECT_TRUE(sound(memblock.memory)) << c.what;
    }
}

TEST_F(MemblockTest, RegionsOfDifferentNodesOrFlagsStaySeparate)
{
    ASSERT_EQ(0, memblock_add_node(0x1000, 0x1000, 0));
    ASSERT_EQ(0, memblock_add_node(0x2000, 0x1000, 0));
    ASSERT_EQ(0, memblock_add(0x3000, 0x1000)); // no particular node
    EXPECT_EQ((ranges{{0x1000, 0x3000}, {0x3000, 0x4000}}), list(memblock.memory));

    // Assigning the node joins them; a hot-plug mark splits one off again.
    ASSERT_EQ(0, memblock_set_node(0, ~0ull, &memblock.memory, 0));
    EXPECT_EQ((ranges{{0x1000, 0x4000}}), list(memblock.memory));
    EXPECT_EQ(0, memblock.memory.regions[0].nid);
    ASSERT_EQ(0, memblock_mark_hotplug(0x2000, 0x800));
    EXPECT_EQ((ranges{{0x1000, 0x2000}, {0x2000, 0x2800}, {0x2800, 0x4000}}), list(memblock.memory));
    EXPECT_TRUE(memblock_is_hotpluggable(&memblock.memory.regions[1]));
    EXPECT_TRUE(sound(memblock.memory));
    ASSERT_EQ(0, memblock_clear_hotplug(0, ~0ull));
    EXPECT_EQ((ranges{{0x1000, 0x4000}}), list(memblock.memory));
}

TEST_F(MemblockTest, RemovalSplitsExactly)
{
    struct {
        const char *what;
        u64 base, size;
        ranges want;
    } cases[] = {
        {"the middle", 0x3000, 0x1000, {{0x1000, 0x3000}, {0x4000, 0x6000}, {0x8000, 0x9000}}},
        {"across a hole", 0x5000, 0x3800, {{0x1000, 0x5000}, {0x8800, 0x9000}}},
        {"a whole region", 0x8000, 0x1000, {{0x1000, 0x6000}}},
        {"nothing there", 0x6000, 0x2000, {{0x1000, 0x6000}, {0x8000, 0x9000}}},
        {"everything", 0, ~0ull, {}},
        {"to the top", 0x2000, ~0ull, {{0x1000, 0x2000}}},
    };
    for (const auto &c : cases) {
        reset();
        memblock_add(0x1000, 0x5000);
        memblock_add(0x8000, 0x1000);
        ASSERT_EQ(0, memblock_remove(c.base, c.size)) << c.what;
        EXPECT_EQ(c.want, list(memblock.memory)) << c.what;
        EXPECT_TRUE(sound(memblock.memory)) << c.what;
    }
}

TEST_F(MemblockTest, RemovingTheOnlyRegionLeavesOneEmptyRegion)
{
    memblock_reserve(0x4000, 0x1000);
    ASSERT_EQ(0, memblock_free(0x4000, 0x1000));
    EXPECT_EQ(1u, memblock.reserved.cnt);
    EXPECT_EQ(0u, memblock.reserved.regions[0].size);
    EXPECT_EQ(MAX_NUMNODES, memblock.reserved.regions[0].nid);
    EXPECT_EQ(0u, memblock.reserved.total_size);
    // And the empty list takes a new region as its first.
    memblock_reserve(0x9000, 0x10);
    EXPECT_EQ((ranges{{0x9000, 0x9010}}), list(memblock.reserved));
}

TEST_F(MemblockTest, AFullListGrowsOnlyOnceResizingIsAllowed)
{
    for (u64 i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
        ASSERT_EQ(0, memblock_add(i * 0x2000, 0x1000));
    const ranges before = list(memblock.memory);
    EXPECT_EQ(-ENOMEM, memblock_add(0x100000000ull, 0x1000));
    EXPECT_EQ(before, list(memblock.memory));
    // Isolation needs two spare slots: removal from the middle fails alike.
    EXPECT_EQ(-ENOMEM, memblock_remove(0x800, 0x1000));
    EXPECT_EQ(before, list(memblock.memory));

    // Allowed, but the slab allocator has nothing: reported, still full.
    memblock_allow_resize();
    host_fail_allocs_after(0);
    EXPECT_EQ(-ENOMEM, memblock_add(0x100000000ull, 0x1000));
    EXPECT_NE(std::string::npos,
              host_printk_log().find("memblock: Failed to double memory array from 128 to 256 entries !\n"));
    EXPECT_EQ(before, list(memblock.memory));

    host_fail_allocs_after(-1);
    ASSERT_EQ(0, memblock_add(0x100000000ull, 0x1000));
    EXPECT_EQ(256u, memblock.memory.max);
    EXPECT_EQ(129u, memblock.memory.cnt);
    EXPECT_TRUE(memblock_memory_in_slab);
    EXPECT_NE(memblock_memory_init_regions, memblock.memory.regions);
    EXPECT_TRUE(sound(memblock.memory));
}

// Before the slab allocator exists a new array is a boot allocation,
// recorded as reserved, and the old one (when not static) is given back.
TEST_F(MemblockTest, ArraysDoubleIntoBootMemory)
{
    backed_memory mem(1 << 20);
    host_set_slab_available(false);
    memblock_add(mem.phys(), mem.size);
    memblock_allow_resize();

    // Fill the reserved list with small regions low in the buffer; the
    // 129th lands above them and forces the reserved array to double.
    const phys_addr_t base = mem.phys();
    for (u64 i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
        ASSERT_EQ(0, memblock_reserve(base + i * 0x20, 0x10));
    ASSERT_EQ(0, memblock_reserve(base + 0x10000, 0x10));
    EXPECT_EQ(256u, memblock.reserved.max);
    EXPECT_FALSE(memblock_reserved_in_slab);

    // The new array (two pages for 256 regions) sits at the top of the
    // free memory and is itself reserved.
    const phys_addr_t arr = (phys_addr_t)(uintptr_t)memblock.reserved.regions - __PAGE_OFFSET;
    const phys_addr_t arr_size = 256 * sizeof(memblock_region);
    EXPECT_EQ(base + mem.size - 0x2000, arr);
    EXPECT_TRUE(memblock_is_region_reserved(arr, arr_size));
    EXPECT_EQ(130u, memblock.reserved.cnt);
    EXPECT_TRUE(sound(memblock.reserved));

    phys_addr_t addr = 0;
    EXPECT_EQ(0x2000u, get_allocated_memblock_reserved_regions_info(&addr));
    EXPECT_EQ(arr, addr);
    EXPECT_EQ(0u, get_allocated_memblock_memory_regions_info(&addr));

    // Doubling again frees the first boot array.
    for (u64 i = 0; i < 130; i++)
        ASSERT_EQ(0, memblock_reserve(base + 0x20000 + i * 0x20, 0x10));
    EXPECT_EQ(512u, memblock.reserved.max);
    EXPECT_FALSE(memblock_is_region_reserved(arr, arr_size));
    EXPECT_TRUE(sound(memblock.reserved));
}

// ---------------------------------------------------------------- walks

class WalkTest : public MemblockTest {
protected:
    void SetUp() override
    {
        MemblockTest::SetUp();
        memblock_add(0x1000, 0xf000);
        memblock_add(0x20000, 0x10000);
        memblock_reserve(0x2000, 0x1000);
        memblock_reserve(0x8000, 0x19000);
    }
};

TEST_F(WalkTest, FreeRangesAreMemoryMinusReserved)
{
    const ranges want{{0x1000, 0x2000}, {0x3000, 0x8000}, {0x21000, 0x30000}};
    EXPECT_EQ(want, free_ranges());
    EXPECT_EQ((ranges(want.rbegin(), want.rend())), free_ranges_reverse());
}

TEST_F(WalkTest, FreeRangesWithNothingReserved)
{
    memblock_free(0, ~0ull);
    const ranges want{{0x1000, 0x10000}, {0x20000, 0x30000}};
    EXPECT_EQ(want, free_ranges());
    EXPECT_EQ((ranges(want.rbegin(), want.rend())), free_ranges_reverse());
}

TEST_F(WalkTest, ReservationsOutsideMemoryDoNotMatter)
{
    memblock_reserve(0x50000, 0x1000);
    memblock_reserve(0, 0x800);
    EXPECT_EQ((ranges{{0x1000, 0x2000}, {0x3000, 0x8000}, {0x21000, 0x30000}}), free_ranges());
}

TEST_F(WalkTest, FrameRangesRoundInwardsAndSkipSlivers)
{
    memblock_add(0x40800, 0x2000);  // frames 0x41 .. 0x42
    memblock_add(0x50100, 0x800);   // no whole frame
    ranges got;
    int i;
    unsigned long s, e;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, nullptr)
        got.emplace_back(s, e);
    EXPECT_EQ((ranges{{0x1, 0x10}, {0x20, 0x30}, {0x41, 0x42}}), got);
}

TEST_F(WalkTest, NodeFilter)
{
    memblock_set_node(0x20000, 0x10000, &memblock.memory, 0);
    ranges got;
    u64 i;
    phys_addr_t s, e;
    for_each_free_mem_range(i, 0, &s, &e, nullptr)
        got.emplace_back(s, e);
    EXPECT_EQ((ranges{{0x21000, 0x30000}}), got);
}

TEST_F(WalkTest, Queries)
{
    EXPECT_EQ(0x1f000u, memblock_phys_mem_size());
    EXPECT_EQ(0x1000u, memblock_start_of_DRAM());
    EXPECT_EQ(0x30000u, memblock_end_of_DRAM());
    EXPECT_EQ(0x8000u, memblock_mem_size(0x9));
    EXPECT_EQ(0x1f000u, memblock_mem_size(~0ul));
    EXPECT_EQ(0u, memblock_mem_size(0));

    EXPECT_TRUE(memblock_is_memory(0x1000));
    EXPECT_FALSE(memblock_is_memory(0x10000));
    EXPECT_TRUE(memblock_is_memory(0x2ffff));
    EXPECT_TRUE(memblock_is_reserved(0x2fff));
    EXPECT_FALSE(memblock_is_reserved(0x3000));
    EXPECT_TRUE(memblock_is_region_memory(0x20000, 0x10000));
    EXPECT_FALSE(memblock_is_region_memory(0xf000, 0x2000));
    EXPECT_FALSE(memblock_is_region_memory(0x10000, 0x1000));
    EXPECT_TRUE(memblock_is_region_reserved(0x1000, 0x1001));
    EXPECT_FALSE(memblock_is_region_reserved(0x3000, 0x5000));

    unsigned long s = 0, e = 0;
    EXPECT_EQ(MAX_NUMNODES, memblock_search_pfn_nid(0x25, &s, &e));
    EXPECT_EQ(0x20u, s);
    EXPECT_EQ(0x30u, e);
    EXPECT_EQ(-1, memblock_search_pfn_nid(0x15, &s, &e));
}

// ---------------------------------------------------------------- search

TEST_F(WalkTest, SearchIsTopDownAndAligned)
{
    EXPECT_EQ(0x2f000u, memblock_find_in_range(0, 0, 0x1000, 0x1000));
    EXPECT_EQ(0x2fff0u, memblock_find_in_range(0, 0, 0x10, 0x10));
    EXPECT_EQ(0x2c000u, memblock_find_in_range(0, 0, 0x1000, 0x4000));
    EXPECT_EQ(0u, memblock_find_in_range(0, 0, 0x1000, 0x20000));
    // Clamped to the window, and to the current limit when end is 0.
    EXPECT_EQ(0x7000u, memblock_find_in_range(0, 0x10000, 0x1000, 0x1000));
    memblock_set_current_limit(0x2800);
    EXPECT_EQ(0x1000u, memblock_find_in_range(0, 0, 0x1000, 0x1000));
    EXPECT_EQ(0x2f000u, memblock_find_in_range(0, MEMBLOCK_ALLOC_ANYWHERE, 0x1000, 0x1000));
    // Nothing fits: 0.
    EXPECT_EQ(0u, memblock_find_in_range(0, MEMBLOCK_ALLOC_ANYWHERE, 0x10000, 0x1000));
    EXPECT_EQ(0u, memblock_find_in_range(0x30000, MEMBLOCK_ALLOC_ANYWHERE, 0x10, 0x10));
    EXPECT_EQ(0u, memblock_find_in_range(0x9000, 0x8000, 0x10, 0x10));
}

TEST_F(MemblockTest, SearchNeverHandsOutTheFirstPage)
{
    memblock_add(0, 0x2000);
    EXPECT_EQ(0x1000u, memblock_find_in_range(0, 0x2000, 0x1000, 0x1000));
    EXPECT_EQ(0u, memblock_find_in_range(0, 0x1000, 0x100, 0x10));
    memblock_reserve(0x1000, 0x1000);
    EXPECT_EQ(0u, memblock_find_in_range(0, 0, 0x10, 0x10));
}

// A free range smaller than the request below the request's size: the
// candidate (end - size) must not wrap around to a huge address.
TEST_F(MemblockTest, RangesSmallerThanTheRequestAreSkipped)
{
    struct {
        const char *what;
        ranges memory;
        u64 size;
        u64 want;
    } cases[] = {
        {"only a small low range", {{0x1000, 0x3000}}, 0x4000, 0},
        {"a small low range under a small high one", {{0x1000, 0x2000}, {0x10000, 0x11000}}, 0x8000, 0},
        {"a small top range over a fitting low one", {{0x10000, 0x20000}, {0x30000, 0x31000}}, 0x2000, 0x1e000},
        {"exactly the size", {{0x1000, 0x3000}}, 0x2000, 0x1000},
    };
    for (const auto &c : cases) {
        reset();
        for (const auto &r : c.memory)
            memblock_add(r.first, r.second - r.first);
        EXPECT_EQ(c.want, memblock_find_in_range(0, 0, c.size, 0x1000)) << c.what;
        EXPECT_EQ(c.want, memblock_alloc_range(c.size, 0x1000, 0, MEMBLOCK_ALLOC_ANYWHERE)) << c.what;
    }
}

TEST_F(WalkTest, AllocationsReserveWhatTheyReturn)
{
    const phys_addr_t a = memblock_alloc_range(0x100, 0, 0, MEMBLOCK_ALLOC_ANYWHERE);
    EXPECT_EQ(0x2ff00u, a); // default alignment: one cache line
    EXPECT_TRUE(memblock_is_region_reserved(a, 0x100));
    const phys_addr_t b = __memblock_alloc_base(0x1000, 0x1000, 0x8000);
    EXPECT_EQ(0x7000u, b);
    EXPECT_EQ(0x2e000u, memblock_alloc_try_nid(0x1000, 0x1000, 0));
    EXPECT_EQ(0u, memblock_alloc_nid(0x100000, 0x1000, NUMA_NO_NODE));
    EXPECT_EQ((ranges{{0x1000, 0x2000}, {0x3000, 0x7000}, {0x21000, 0x2e000}, {0x2f000, 0x2ff00}}), free_ranges());
    EXPECT_TRUE(sound(memblock.reserved));
}

// ---------------------------------------------------------------- zeroed allocation

class BackedTest : public MemblockTest {
protected:
    void SetUp() override
    {
        MemblockTest::SetUp();
        host_set_slab_available(false);
        base = mem.phys();
        memblock_add(base, mem.size);
    }
    backed_memory mem{4 << 20};
    phys_addr_t base = 0;
    phys_addr_t phys(const void *p) const { return (phys_addr_t)(uintptr_t)p - __PAGE_OFFSET; }
};

TEST_F(BackedTest, ZeroedAllocationsComeFromTheTopAndAreCleared)
{
    char *p = static_cast<char *>(memblock_virt_alloc_try_nid_nopanic(100, 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
                                                                      NUMA_NO_NODE));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(base + mem.size - 128, phys(p));
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(0, p[i]);
    EXPECT_TRUE(memblock_is_region_reserved(phys(p), 100));

    // The maximum is lowered to the current limit.
    memblock_set_current_limit(base + 0x100000);
    char *q = static_cast<char *>(memblock_virt_alloc_try_nid(0x1000, 0x1000, 0, MEMBLOCK_ALLOC_ANYWHERE, 0));
    EXPECT_EQ(base + 0xff000, phys(q));
}

TEST_F(BackedTest, AMinimumAboveAllFreeMemoryIsRetriedFromZero)
{
    void *p = memblock_virt_alloc_try_nid_nopanic(0x1000, 0x1000, base + mem.size, MEMBLOCK_ALLOC_ACCESSIBLE,
                                                  NUMA_NO_NODE);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(base + mem.size - 0x1000, phys(p));
    // Too large anywhere: null from the no-panic form.
    EXPECT_EQ(nullptr, memblock_virt_alloc_try_nid_nopanic(mem.size, 0x1000, base, MEMBLOCK_ALLOC_ACCESSIBLE,
                                                           NUMA_NO_NODE));
}

// The warning is printed once per run: this is the only test that asks
// for node MAX_NUMNODES.
TEST_F(BackedTest, NodeMaxNumnodesMeansAnyNodeWithOneWarning)
{
    EXPECT_NE(nullptr, memblock_virt_alloc_try_nid_nopanic(16, 0, 0, 0, MAX_NUMNODES));
    EXPECT_NE(nullptr, memblock_virt_alloc_try_nid_nopanic(16, 0, 0, 0, MAX_NUMNODES));
    const std::string &log = host_printk_log();
    const std::string warning = "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n";
    const size_t first = log.find(warning);
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, log.find(warning, first + 1));
}

TEST_F(BackedTest, BootAllocationLayerRetriesWithoutTheGoal)
{
    memblock_set_current_limit(base + mem.size);
    pg_data_t node{};
    char *p = static_cast<char *>(__alloc_bootmem_node_nopanic(&node, 0x800, 0x1000, base + 0x1000));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(base + mem.size - 0x1000, phys(p));
    for (int i = 0; i < 0x800; i++)
        ASSERT_EQ(0, p[i]);
    // A goal above all memory: the same search from 0.
    char *q = static_cast<char *>(__alloc_bootmem_node_nopanic(&node, 0x800, 0x1000, base + mem.size));
    EXPECT_EQ(base + mem.size - 0x2000, phys(q));
    free_bootmem_node(&node, (unsigned long)phys(q), 0x800);
    EXPECT_FALSE(memblock_is_region_reserved(phys(q), 0x800));
}

TEST_F(BackedTest, LateCallersGetTheSlabAllocator)
{
    host_set_slab_available(true);
    const phys_addr_t reserved = memblock.reserved.total_size;
    pg_data_t node{};
    char *p = static_cast<char *>(__alloc_bootmem_node_nopanic(&node, 64, 0, 0));
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(0, p[i]);
    EXPECT_EQ(reserved, memblock.reserved.total_size);
    kfree(p);
    void *q = memblock_virt_alloc_try_nid_nopanic(64, 0, 0, 0, NUMA_NO_NODE);
    EXPECT_EQ(reserved, memblock.reserved.total_size);
    kfree(q);
}

// ---------------------------------------------------------------- trimming and limits

TEST_F(MemblockTest, TrimmingKeepsWholePagesOnly)
{
    memblock_add(0x800, 0x1000);   // no whole page
    memblock_add(0x2800, 0x3000);  // pages 3 and 4
    memblock_add(0x8000, 0x2000);  // already whole
    memblock_trim_memory(PAGE_SIZE);
    EXPECT_EQ((ranges{{0x3000, 0x5000}, {0x8000, 0xa000}}), list(memblock.memory));
    EXPECT_TRUE(sound(memblock.memory));
    // Trimming everything away leaves the empty list.
    memblock_trim_memory(0x100000);
    EXPECT_EQ(ranges{}, list(memblock.memory));
    EXPECT_TRUE(sound(memblock.memory));
}

TEST_F(MemblockTest, MemoryLimit)
{
    struct {
        u64 limit;
        ranges memory, reserved;
    } cases[] = {
        {0, {{0x1000, 0x5000}, {0x10000, 0x20000}}, {{0x2000, 0x3000}, {0x18000, 0x19000}}},
        {0x3000, {{0x1000, 0x4000}}, {{0x2000, 0x3000}}},
        {0x4000, {{0x1000, 0x5000}}, {{0x2000, 0x3000}}},
        {0x8000, {{0x1000, 0x5000}, {0x10000, 0x14000}}, {{0x2000, 0x3000}}},
        {0x100000, {{0x1000, 0x5000}, {0x10000, 0x20000}}, {{0x2000, 0x3000}, {0x18000, 0x19000}}},
    };
    for (const auto &c : cases) {
        reset();
        memblock_add(0x1000, 0x4000);
        memblock_add(0x10000, 0x10000);
        memblock_reserve(0x2000, 0x1000);
        memblock_reserve(0x18000, 0x1000);
        memblock_enforce_memory_limit(c.limit);
        EXPECT_EQ(c.memory, list(memblock.memory)) << c.limit;
        EXPECT_EQ(c.reserved, list(memblock.reserved)) << c.limit;
    }
}

// ---------------------------------------------------------------- report

// (The lines with index or flags 0 are left out: the host's printf
// prints a zero with '#' as a bare 0.)
TEST_F(MemblockTest, DebugDump)
{
    memblock_add(0x1000, 0x9f000);
    memblock_add(0x100000, 0x7f00000);
    memblock_set_node(0x100000, ~0ull, &memblock.memory, 0);
    memblock_reserve(0x2000, 0x1000);
    memblock_reserve(0x1000000, 0x20000);
    memblock_mark_hotplug(0x200000, 0x100000);
    host_printk_log().clear();
    __memblock_dump_all();
    const std::string &log = host_printk_log();
    EXPECT_NE(std::string::npos, log.find("MEMBLOCK configuration:\n"));
    EXPECT_NE(std::string::npos, log.find(" memory size = 0x7f9f000 reserved size = 0x21000\n"));
    EXPECT_NE(std::string::npos, log.find(" memory.cnt  = 0x4\n"));
    EXPECT_NE(std::string::npos,
              log.find(" memory[0x2]\t[0x00000000200000-0x000000002fffff], 0x100000 bytes on node 0 flags: 0x1\n"));
    EXPECT_NE(std::string::npos, log.find(" reserved.cnt  = 0x2\n"));
    EXPECT_NE(std::string::npos, log.find(" reserved[0x1]\t[0x00000001000000-0x0000000101ffff], 0x20000 bytes flags: "));
}

} // namespace

} // namespace memblock_testing
