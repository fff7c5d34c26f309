// The page allocator on a node laid out over host memory: zone set-up and
// the hand-over from a fake boot memory map, the buddy lists, the per-CPU
// lists, watermarks, counters and the slow path's exits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <set>
#include <vector>

#include "host_support.h"
#include "mm_host.h"

#include "../../mm/internal.h"

#include <tovix/bootmem.h>
#include <tovix/memblock.h>
#include <tovix/vsprintf.h>
#include <tovix/cpumask.h>
#include <tovix/highmem.h>
#include <tovix/jiffies.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>

namespace {

constexpr unsigned long MB = 1UL << 20;

struct zone *Z(int i) { return &contig_page_data.node_zones[i]; }
unsigned long free_count(struct zone *z) { return zone_page_state(z, NR_FREE_PAGES); }

std::vector<unsigned long> nr_free_of(struct zone *z)
{
    std::vector<unsigned long> v;
    for (int o = 0; o < MAX_ORDER; o++)
        v.push_back(z->free_area[o].nr_free);
    return v;
}

// The head pfns on one free list, in list order.
std::vector<unsigned long> list_pfns(struct zone *z, int order, int mt)
{
    std::vector<unsigned long> v;
    struct page *p;
    list_for_each_entry(p, &z->free_area[order].free_list[mt], lru) v.push_back(page_to_pfn(p));
    return v;
}

class PageAllocTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_mm_free_all();
        host_set_slab_available(false);
        mminit_reset_state();
        host_memblock_reset();
        cpumask_clear(&__cpu_possible_mask);
        cpumask_clear(&__cpu_online_mask);
        cpumask_clear(&__cpu_present_mask);
        cpumask_set_cpu(0, &__cpu_possible_mask);
        cpumask_set_cpu(0, &__cpu_online_mask);
        cpumask_set_cpu(0, &__cpu_present_mask);
        memset(vm_stat, 0, sizeof(vm_stat));
        memset(&vm_event_states, 0, sizeof(vm_event_states));
        memset(&boot_pageset, 0, sizeof(boot_pageset));
        page_group_by_mobility_disabled = 0;
        percpu_pagelist_fraction = 0;
        min_free_kbytes = 1024;
        user_min_free_kbytes = -1;
        sysctl_lowmem_reserve_ratio[0] = 256;
        sysctl_lowmem_reserve_ratio[1] = 32;
        sysctl_lowmem_reserve_ratio[2] = 32;
        gfp_allowed_mask = GFP_BOOT_MASK;
        mminit_loglevel = 0;
        host_task()->flags = 0;
        host_printk_log().clear();
    }

    void TearDown() override
    {
        for (int i = 0; i < MAX_NR_ZONES; i++) {
            struct zone *z = Z(i);
            if (z->pageset && z->pageset != &boot_pageset && !is_fixture_set(z->pageset))
                free_percpu(z->pageset);
            z->pageset = &boot_pageset;
        }
        host_mm_free_all();
        host_memblock_reset();
        host_set_slab_available(true);
        gfp_allowed_mask = GFP_BOOT_MASK;
        host_task()->flags = 0;
    }

    bool is_fixture_set(struct per_cpu_pageset *p) { return p == &pset_; }

    // Gives the zone the fixture's per-CPU list with these limits.
    void use_pageset(struct zone *z, int high, int batch)
    {
        pageset_init(&pset_);
        pset_.pcp.high = high;
        pset_.pcp.batch = batch;
        z->pageset = &pset_;
    }

    // A node of frames [0, end_pfn) with the usual hole at 640K-1M, the
    // first frame and the "kernel image" [256, 1024) reserved, zones at
    // 16 MiB and low_pfn; then the zone list and the hand-over as the
    // architecture's mem_init does it.
    void boot(unsigned long end_pfn, unsigned long low_pfn, bool all_reserved = false)
    {
        host_memblock_add(0, 160UL << PAGE_SHIFT);
        host_memblock_add(256UL << PAGE_SHIFT, (end_pfn - 256) << PAGE_SHIFT);
        if (all_reserved) {
            host_memblock_reserve(0, (phys_addr_t)end_pfn << PAGE_SHIFT);
        } else {
            host_memblock_reserve(0, PAGE_SIZE);
            host_memblock_reserve(256UL << PAGE_SHIFT, 768UL << PAGE_SHIFT);
        }
        // All memory on node 0, as the architecture's initmem_init says.
        memblock_set_node(0, ~(phys_addr_t)0, &memblock.memory, 0);
        max_low_pfn = low_pfn;
        max_pfn = end_pfn;
        unsigned long limits[MAX_NR_ZONES] = {MAX_DMA_PFN, low_pfn, end_pfn, 0};
        if (low_pfn < MAX_DMA_PFN)
            limits[0] = low_pfn;
        free_area_init_nodes(limits);
        build_all_zonelists(nullptr, nullptr);
        handover();
    }

    void handover()
    {
        reset_all_zones_managed_pages();
        // High frames one by one, as mem_init releases them.
        u64 i;
        phys_addr_t start, end;
        for_each_free_mem_range(i, NUMA_NO_NODE, &start, &end, nullptr)
        {
            unsigned long s = PFN_UP(start), e = PFN_DOWN(end);
            if (s < max_low_pfn)
                s = max_low_pfn;
            for (unsigned long pfn = s; pfn < e; pfn++)
                free_highmem_page(pfn_to_page(pfn));
        }
        free_all_bootmem();
    }

    struct per_cpu_pageset pset_ = {};
};

// ---- Zone set-up and hand-over

TEST_F(PageAllocTest, ZoneSetupCountsAndReports)
{
    boot(8192, 6001);
    EXPECT_EQ(Z(ZONE_DMA)->spanned_pages, 4096u);
    EXPECT_EQ(Z(ZONE_DMA)->present_pages, 4096u - 96);
    EXPECT_EQ(Z(ZONE_NORMAL)->zone_start_pfn, 4096u);
    EXPECT_EQ(Z(ZONE_NORMAL)->present_pages, 6001u - 4096);
    EXPECT_EQ(Z(ZONE_HIGHMEM)->zone_start_pfn, 6001u);
    EXPECT_EQ(Z(ZONE_HIGHMEM)->present_pages, 8192u - 6001);
    EXPECT_EQ(Z(ZONE_MOVABLE)->present_pages, 0u);
    EXPECT_EQ(contig_page_data.node_present_pages, 8192u - 96);
    EXPECT_EQ(contig_page_data.nr_zones, 3);
    EXPECT_EQ(max_mapnr, 8192u);

    const std::string &log = host_printk_log();
    EXPECT_NE(log.find("Zone ranges:\n"), std::string::npos);
    EXPECT_NE(log.find("  Normal   [mem 0x01000000-0x01770fff]\n"), std::string::npos);
    EXPECT_NE(log.find("  HighMem  [mem 0x01771000-0x01ffffff]\n"), std::string::npos);
    EXPECT_NE(log.find("Movable zone start for each node\nEarly memory node ranges\n"), std::string::npos);
    EXPECT_NE(log.find("  node   0: [mem 0x00100000-0x01ffffff]\n"), std::string::npos);
    EXPECT_NE(log.find("Built 1 zonelists in Zone order, mobility grouping on.  Total pages: "), std::string::npos);

    // Records: zone bits, reserved until released, movable page blocks.
    EXPECT_EQ(page_zonenum(pfn_to_page(4095)), ZONE_DMA);
    EXPECT_EQ(page_zonenum(pfn_to_page(6001)), ZONE_HIGHMEM);
    EXPECT_TRUE(PageReserved(pfn_to_page(300)));
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(5000)), MIGRATE_MOVABLE);
    EXPECT_EQ(Z(ZONE_NORMAL)->wait_table_hash_nr_entries, 8u);
}

// The managed counts are cleared once, before the first high page is
// released: HighMem keeps what free_highmem_page counted, and every page
// is counted once in every total.
TEST_F(PageAllocTest, HandOverCountsEveryPageOnce)
{
    boot(8192, 6001);
    EXPECT_TRUE(reset_managed_pages_done);
    EXPECT_EQ(Z(ZONE_HIGHMEM)->managed_pages, 8192u - 6001);
    EXPECT_EQ(totalhigh_pages, 8192u - 6001);
    EXPECT_EQ(Z(ZONE_DMA)->managed_pages, 4000u - 1 - 768);
    EXPECT_EQ(Z(ZONE_NORMAL)->managed_pages, 6001u - 4096);
    unsigned long sum = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        EXPECT_EQ(Z(i)->managed_pages, free_count(Z(i))) << zone_names[i];
        sum += Z(i)->managed_pages;
    }
    EXPECT_EQ(totalram_pages, sum);
    EXPECT_EQ(global_page_state(NR_FREE_PAGES), sum);

    // A second hand-over call must not clear them again.
    reset_all_zones_managed_pages();
    EXPECT_EQ(Z(ZONE_HIGHMEM)->managed_pages, 8192u - 6001);
}

// Each block has the largest order that is both aligned and fits.
TEST_F(PageAllocTest, HandOverRangeRule)
{
    boot(8192, 6001, true);
    EXPECT_EQ(free_count(Z(ZONE_DMA)), 0u);
    EXPECT_EQ(__free_memory_core(1536UL << PAGE_SHIFT, 3000UL << PAGE_SHIFT), 1464u);
    const struct {
        unsigned long pfn;
        unsigned int order;
    } blocks[] = {{1536, 9}, {2048, 9}, {2560, 8}, {2816, 7}, {2944, 5}, {2976, 4}, {2992, 3}};
    for (auto b : blocks) {
        struct page *p = pfn_to_page(b.pfn);
        EXPECT_TRUE(PageBuddy(p)) << b.pfn;
        EXPECT_EQ(page_order(p), b.order) << b.pfn;
    }
    EXPECT_EQ(Z(ZONE_DMA)->managed_pages, 1464u);
    EXPECT_EQ(free_count(Z(ZONE_DMA)), 1464u);
    // Only low memory is released here.
    EXPECT_EQ(__free_memory_core(6100UL << PAGE_SHIFT, 6200UL << PAGE_SHIFT), 0u);
    EXPECT_EQ(__free_memory_core(5990UL << PAGE_SHIFT, 6200UL << PAGE_SHIFT), 11u);
}

// After the hand-over, boot memory given back late is released frame by
// frame and counted.
TEST_F(PageAllocTest, LateFreeReleasesWholeFrames)
{
    boot(4096, 4096, true);
    unsigned long before = totalram_pages;
    __memblock_free_late(0x10800, 0x3000); // frames 0x11 and 0x12 whole
    EXPECT_EQ(totalram_pages, before + 2);
    EXPECT_EQ(free_count(Z(ZONE_DMA)), 2u);
    EXPECT_TRUE(is_free_buddy_page(pfn_to_page(0x11)));
    EXPECT_TRUE(is_free_buddy_page(pfn_to_page(0x12)));
    EXPECT_FALSE(is_free_buddy_page(pfn_to_page(0x13)));
    free_bootmem_late(0x13000, 0x1000);
    EXPECT_TRUE(is_free_buddy_page(pfn_to_page(0x13)));
    EXPECT_EQ(Z(ZONE_DMA)->managed_pages, 3u);
}

TEST_F(PageAllocTest, ZoneListHighestFirstAndMobilityGrouping)
{
    boot(8192, 6001);
    struct zonelist *zl = &contig_page_data.node_zonelists[0];
    EXPECT_EQ(zl->_zonerefs[0].zone, Z(ZONE_HIGHMEM));
    EXPECT_EQ(zl->_zonerefs[1].zone, Z(ZONE_NORMAL));
    EXPECT_EQ(zl->_zonerefs[2].zone, Z(ZONE_DMA));
    EXPECT_EQ(zl->_zonerefs[3].zone, nullptr);
    // The walk visits the empty Movable zone all the same.
    int n = 0;
    struct zone *zone;
    for_each_zone(zone) n++;
    EXPECT_EQ(n, 4);
    struct zone *first;
    first_zones_zonelist(zl, ZONE_NORMAL, nullptr, &first);
    EXPECT_EQ(first, Z(ZONE_NORMAL));

    // A node too small for grouping: every type below the reserve is
    // stored as unmovable.
    SetUp();
    boot(2048, 2048);
    EXPECT_EQ(page_group_by_mobility_disabled, 1);
    EXPECT_NE(host_printk_log().find("mobility grouping off"), std::string::npos);
    struct page *p = pfn_to_page(1536);
    set_pageblock_migratetype(p, MIGRATE_MOVABLE);
    EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_UNMOVABLE);
    set_pageblock_migratetype(p, MIGRATE_RESERVE);
    EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_RESERVE);
}

TEST_F(PageAllocTest, PageBlockBitsSitAtTheTopOfTheirWord)
{
    boot(8192, 6001);
    u32 *bits = reinterpret_cast<u32 *>(Z(ZONE_DMA)->pageblock_flags);
    set_pageblock_migratetype(pfn_to_page(0), MIGRATE_RESERVE);
    set_pageblock_migratetype(pfn_to_page(512), MIGRATE_RECLAIMABLE);
    EXPECT_EQ(bits[0] & 0xff000000u, (3u << 29) | (1u << 25));
    set_pfnblock_flags_mask(pfn_to_page(0), 1, 0, PB_migrate_skip, 1);
    EXPECT_EQ(bits[0] >> 28, 0x7u);
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(100)), MIGRATE_RESERVE);
}

TEST_F(PageAllocTest, MovableZoneFromKernelcore)
{
    char arg[] = "16M";
    ASSERT_EQ(cmdline_parse_kernelcore(arg), 0);
    boot(8192, 6001);
    EXPECT_EQ(movable_zone, ZONE_HIGHMEM);
    EXPECT_EQ(zone_movable_pfn[0], 6144u);
    EXPECT_EQ(Z(ZONE_HIGHMEM)->spanned_pages, 143u);
    EXPECT_EQ(Z(ZONE_MOVABLE)->zone_start_pfn, 6144u);
    EXPECT_EQ(Z(ZONE_MOVABLE)->present_pages, 2048u);
    EXPECT_EQ(Z(ZONE_MOVABLE)->managed_pages, 2048u);
    EXPECT_NE(host_printk_log().find("Movable zone start for each node\n  Node 0: 0x01800000\n"),
              std::string::npos);
    EXPECT_EQ(cmdline_parse_kernelcore(nullptr), -EINVAL);
}

TEST_F(PageAllocTest, MovablecoreBeyondMemoryLeavesMovableEmpty)
{
    char arg[] = "1G";
    ASSERT_EQ(cmdline_parse_movablecore(arg), 0);
    boot(8192, 6001);
    EXPECT_EQ(Z(ZONE_MOVABLE)->present_pages, 0u);
    EXPECT_EQ(Z(ZONE_HIGHMEM)->present_pages, 8192u - 6001);
    EXPECT_EQ(Z(ZONE_NORMAL)->present_pages, 6001u - 4096);
}

// ---- Buddy lists

TEST_F(PageAllocTest, EveryOrderSplitsAndMergesBack)
{
    boot(8192, 6001);
    auto before = nr_free_of(Z(ZONE_NORMAL));
    unsigned long free_before = free_count(Z(ZONE_NORMAL));
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
        struct page *p = alloc_pages(GFP_KERNEL_CTX, order);
        ASSERT_NE(p, nullptr) << order;
        EXPECT_EQ(page_zonenum(p), ZONE_NORMAL);
        EXPECT_EQ(page_to_pfn(p) & ((1UL << order) - 1), 0u) << order;
        EXPECT_EQ(page_count(p), 1);
        EXPECT_FALSE(PageBuddy(p));
        EXPECT_EQ(free_count(Z(ZONE_NORMAL)), free_before - (1UL << order));
        __free_pages(p, order);
        EXPECT_EQ(nr_free_of(Z(ZONE_NORMAL)), before) << order;
        EXPECT_EQ(free_count(Z(ZONE_NORMAL)), free_before);
    }
}

TEST_F(PageAllocTest, OrderElevenFailsAtOnce)
{
    boot(8192, 6001);
    EXPECT_EQ(alloc_pages(GFP_KERNEL_CTX | GFP_QUIET, MAX_ORDER), nullptr);
    EXPECT_EQ(last_slowpath_exit, SLOWPATH_ORDER);
    EXPECT_EQ(host_printk_log().find("page allocation failure"), std::string::npos);
}

// Two halves of an order-1 block merge; the result goes to the tail of its
// list when the next larger block is free too, else to the head.
TEST_F(PageAllocTest, MergedBlockPlacement)
{
    for (bool higher_free : {false, true}) {
        SetUp();
        boot(4096, 4096, true);
        struct zone *z = Z(ZONE_DMA);
        __free_pages_bootmem(pfn_to_page(100), 1); // an order-1 block already listed
        if (higher_free)
            __free_pages_bootmem(pfn_to_page(12), 2);
        __free_pages_bootmem(pfn_to_page(9), 0);
        EXPECT_EQ(page_order(pfn_to_page(9)), 0u);
        __free_pages_bootmem(pfn_to_page(8), 0);
        EXPECT_TRUE(PageBuddy(pfn_to_page(8)));
        EXPECT_FALSE(PageBuddy(pfn_to_page(9)));
        EXPECT_EQ(page_order(pfn_to_page(8)), 1u);
        std::vector<unsigned long> want = higher_free ? std::vector<unsigned long>{100, 8}
                                                      : std::vector<unsigned long>{8, 100};
        EXPECT_EQ(list_pfns(z, 1, MIGRATE_MOVABLE), want) << higher_free;
        TearDown();
    }
}

TEST_F(PageAllocTest, NoMergeAcrossZonesOrBeyondTheLargestOrder)
{
    boot(8192, 6001);
    // 6000 (Normal) and 6001 (HighMem) are buddies by number only.
    EXPECT_TRUE(PageBuddy(pfn_to_page(6000)));
    EXPECT_EQ(page_order(pfn_to_page(6000)), 0u);
    EXPECT_TRUE(PageBuddy(pfn_to_page(6001)));
    EXPECT_EQ(page_order(pfn_to_page(6001)), 0u);
    // Free [4096, 6000) holds its order-10 block; its buddy at 5120 is
    // free too but orders stop at 10.
    EXPECT_TRUE(PageBuddy(pfn_to_page(4096)));
    EXPECT_EQ(page_order(pfn_to_page(4096)), 10u);
    EXPECT_EQ(Z(ZONE_NORMAL)->free_area[10].nr_free, 1u);
}

TEST_F(PageAllocTest, StealingPrefersReclaimableAndLargestBlocks)
{
    boot(4096, 4096, true);
    struct zone *z = Z(ZONE_DMA);
    set_pageblock_migratetype(pfn_to_page(1024), MIGRATE_RECLAIMABLE);
    __free_pages_bootmem(pfn_to_page(512), 9);  // movable block
    __free_pages_bootmem(pfn_to_page(1024), 9); // reclaimable block
    spin_lock(&z->lock);
    struct page *p = __rmqueue(z, 0, MIGRATE_UNMOVABLE);
    spin_unlock(&z->lock);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(page_to_pfn(p), 1024u);
    EXPECT_LT(page_to_pfn(p), 1536u);
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(1024)), MIGRATE_UNMOVABLE);
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(512)), MIGRATE_MOVABLE);
    EXPECT_EQ(get_freepage_migratetype(p), MIGRATE_UNMOVABLE);
}

TEST_F(PageAllocTest, StealingClaimsABlockOnlyWhenMostOfItIsFree)
{
    boot(4096, 4096, true);
    struct zone *z = Z(ZONE_DMA);
    // Half the block free as two order-8 blocks: moving them claims it.
    __free_pages_bootmem(pfn_to_page(2048), 8);
    __free_pages_bootmem(pfn_to_page(2304), 8);
    // Another block with only 16 pages free: it keeps its type.
    __free_pages_bootmem(pfn_to_page(3072), 4);
    spin_lock(&z->lock);
    struct page *a = __rmqueue(z, 0, MIGRATE_UNMOVABLE);
    spin_unlock(&z->lock);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(2048)), MIGRATE_UNMOVABLE);

    // Drain the claimed block, then the 16-page one is taken without
    // changing its block.
    spin_lock(&z->lock);
    for (int i = 0; i < 511; i++)
        ASSERT_NE(__rmqueue(z, 0, MIGRATE_UNMOVABLE), nullptr);
    struct page *b = __rmqueue(z, 0, MIGRATE_UNMOVABLE);
    spin_unlock(&z->lock);
    ASSERT_NE(b, nullptr);
    EXPECT_GE(page_to_pfn(b), 3072u);
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(3072)), MIGRATE_MOVABLE);
    EXPECT_EQ(list_pfns(z, 0, MIGRATE_MOVABLE).size(), 1u); // the split halves kept the movable type
}

TEST_F(PageAllocTest, ReserveBlocksServeLast)
{
    boot(4096, 4096, true);
    struct zone *z = Z(ZONE_DMA);
    set_pageblock_migratetype(pfn_to_page(512), MIGRATE_RESERVE);
    __free_pages_bootmem(pfn_to_page(512), 9);
    spin_lock(&z->lock);
    struct page *p = __rmqueue(z, 2, MIGRATE_UNMOVABLE);
    struct page *none = __rmqueue(z, 10, MIGRATE_UNMOVABLE);
    spin_unlock(&z->lock);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(page_to_pfn(p), 512u);
    EXPECT_EQ(none, nullptr);
}

TEST_F(PageAllocTest, BadPageOnFreeIsReportedAndKeptOut)
{
    boot(8192, 6001);
    struct page *p = alloc_page(GFP_KERNEL_CTX);
    ASSERT_NE(p, nullptr);
    unsigned long free_before = global_page_state(NR_FREE_PAGES);
    SetPageLRU(p);
    host_printk_log().clear();
    __free_page(p);
    const std::string &log = host_printk_log();
    EXPECT_NE(log.find("BUG: Bad page state in process host  pfn:"), std::string::npos) << log;
    EXPECT_NE(log.find("page dumped because: PAGE_FLAGS_CHECK_AT_FREE flag(s) set"), std::string::npos);
    EXPECT_NE(log.find("bad because of flags:\n"), std::string::npos);
    EXPECT_NE(log.find("(lru)\n"), std::string::npos);
    EXPECT_EQ(global_page_state(NR_FREE_PAGES), free_before);
    EXPECT_FALSE(PageBuddy(p));
    EXPECT_TRUE(test_taint(TAINT_BAD_PAGE));

    // A poisoned page is kept out without a word.
    struct page *q = alloc_page(GFP_KERNEL_CTX);
    ASSERT_NE(q, nullptr);
    free_before = global_page_state(NR_FREE_PAGES);
    SetPageHWPoison(q);
    host_printk_log().clear();
    __free_page(q);
    EXPECT_EQ(host_printk_log().find("Bad page"), std::string::npos);
    EXPECT_EQ(global_page_state(NR_FREE_PAGES), free_before);

    // A reference still held is reported by its own reason.
    struct page *r = alloc_page(GFP_KERNEL_CTX);
    ASSERT_NE(r, nullptr);
    host_printk_log().clear();
    free_hot_cold_page(r, false);
    EXPECT_NE(host_printk_log().find("page dumped because: nonzero _count"), std::string::npos);
}

// A burst of reports stops at 60; the first report a minute later counts
// what was held back.
TEST_F(PageAllocTest, BadPageReportsAreRateLimited)
{
    boot(2048, 2048);
    struct page *p = pfn_to_page(300);
    auto count = [](const std::string &log, const char *what) {
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            n++;
        return n;
    };
    host_printk_log().clear();
    for (int i = 0; i < 200; i++)
        bad_page(p, "test", 0);
    int shown = count(host_printk_log(), "BUG: Bad page state in process");
    EXPECT_GT(shown, 0);
    EXPECT_LE(shown, 60);
    EXPECT_EQ(atomic_read(&p->_mapcount), -1);

    jiffies += 61 * HZ;
    host_printk_log().clear();
    bad_page(p, "test", 0);
    char want[80];
    snprintf(want, sizeof(want), "BUG: Bad page state: %d messages suppressed\n", 200 - shown);
    EXPECT_NE(host_printk_log().find(want), std::string::npos) << host_printk_log();
    EXPECT_EQ(count(host_printk_log(), "BUG: Bad page state in process"), 1);
}

TEST_F(PageAllocTest, CompoundPagesBuildAndFreeThroughTheirDestructor)
{
    boot(8192, 6001);
    unsigned long free_before = global_page_state(NR_FREE_PAGES);
    struct page *head = alloc_pages(GFP_KERNEL_CTX | GFP_COMPOUND, 2);
    ASSERT_NE(head, nullptr);
    EXPECT_TRUE(PageHead(head));
    EXPECT_EQ(compound_order(head), 2u);
    for (int i = 1; i < 4; i++) {
        EXPECT_TRUE(PageTail(head + i));
        EXPECT_EQ(compound_head(head + i), head);
        EXPECT_EQ(page_count(head + i), 0);
    }
    put_page(head + 3);
    EXPECT_EQ(global_page_state(NR_FREE_PAGES), free_before);

    // A tail that lost its head is reported when the page is dismantled.
    struct page *c = alloc_pages(GFP_KERNEL_CTX | GFP_COMPOUND, 1);
    ASSERT_NE(c, nullptr);
    c[1].first_page = c + 1;
    host_printk_log().clear();
    EXPECT_EQ(destroy_compound_page(c, 1), 1);
    EXPECT_NE(host_printk_log().find("first_page not consistent"), std::string::npos);
}

TEST_F(PageAllocTest, SplitPageAndSplitFreePage)
{
    boot(8192, 6001);
    init_per_zone_wmark_min();
    unsigned long free_before = global_page_state(NR_FREE_PAGES);
    struct page *p = alloc_pages(GFP_KERNEL_CTX, 3);
    ASSERT_NE(p, nullptr);
    split_page(p, 3);
    for (int i = 0; i < 8; i++)
        __free_page(p + i);
    EXPECT_EQ(global_page_state(NR_FREE_PAGES), free_before);

    struct zone *z = Z(ZONE_NORMAL);
    struct page *block = pfn_to_page(4096);
    ASSERT_TRUE(PageBuddy(block));
    unsigned long saved_low = z->watermark[WMARK_LOW];
    z->watermark[WMARK_LOW] = free_count(z); // below it after taking the block
    spin_lock(&z->lock);
    EXPECT_EQ(split_free_page(block), 0);
    spin_unlock(&z->lock);
    EXPECT_TRUE(PageBuddy(block));
    z->watermark[WMARK_LOW] = saved_low;
    spin_lock(&z->lock);
    EXPECT_EQ(split_free_page(block), 1024);
    spin_unlock(&z->lock);
    EXPECT_FALSE(PageBuddy(block));
    EXPECT_EQ(page_count(block + 1023), 1);
    EXPECT_EQ(free_count(z), z->managed_pages - 1024);
}

TEST_F(PageAllocTest, ZeroedPagesAreClearedThroughTheTemporaryMapping)
{
    boot(8192, 6001);
    struct page *p = alloc_pages(GFP_HIGHUSER_CTX | GFP_ZEROED, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(page_zonenum(p), ZONE_HIGHMEM);
    for (unsigned long pfn = page_to_pfn(p); pfn < page_to_pfn(p) + 2; pfn++)
        for (int i = 0; i < PAGE_SIZE; i++)
            ASSERT_EQ(host_frame(pfn)[i], 0) << pfn << " " << i;
    EXPECT_EQ(host_kmap_depth(), 0);
    __free_pages(p, 1);
}

// ---- Per-CPU lists

// A zone whose high mark is 0 (a small DMA zone, or the boot set) must
// send every freed page straight back: "count reaches high" never fires
// when count starts above it.
TEST_F(PageAllocTest, HighMarkZeroReturnsEveryPage)
{
    boot(8192, 6001);
    struct zone *z = Z(ZONE_DMA);
    use_pageset(z, 0, 1);
    struct page *p = alloc_pages(GFP_ZONE_DMA, 0);
    ASSERT_NE(p, nullptr);
    unsigned long free_before = free_count(z);
    __free_page(p);
    EXPECT_EQ(pset_.pcp.count, 0);
    EXPECT_EQ(free_count(z), free_before + 1);
    EXPECT_TRUE(PageBuddy(p));
}

TEST_F(PageAllocTest, FullListReturnsABatchColdestFirst)
{
    boot(8192, 6001);
    struct zone *z = Z(ZONE_NORMAL);
    struct page *p[4];
    for (auto &x : p)
        ASSERT_NE(x = alloc_page(GFP_KERNEL_CTX), nullptr);
    use_pageset(z, 4, 2);
    for (int i = 0; i < 3; i++)
        __free_page(p[i]);
    EXPECT_EQ(pset_.pcp.count, 3);
    __free_page(p[3]);
    EXPECT_EQ(pset_.pcp.count, 2);
    // The first freed are the coldest.
    EXPECT_TRUE(PageBuddy(p[0]) || !list_empty(&p[0]->lru));
    EXPECT_FALSE(is_free_buddy_page(p[3]));
    EXPECT_FALSE(is_free_buddy_page(p[2]));
    EXPECT_TRUE(is_free_buddy_page(p[0]));
    EXPECT_TRUE(is_free_buddy_page(p[1]));

    // The hot end serves the next allocation: the last page freed.
    EXPECT_EQ(alloc_page(GFP_KERNEL_CTX), p[3]);
    EXPECT_EQ(alloc_page(GFP_KERNEL_CTX | GFP_CACHE_COLD), p[2]);
    EXPECT_EQ(pset_.pcp.count, 0);
}

// A page that went bad while it lay on this CPU's list is reported by its
// own reason, never handed out, and the request is served by another.
TEST_F(PageAllocTest, ListPageIsCheckedBeforeItIsHandedOut)
{
    boot(8192, 6001);
    struct zone *z = Z(ZONE_NORMAL);
    use_pageset(z, 64, 8);
    const struct {
        const char *reason;
        void (*spoil)(struct page *);
    } cases[] = {
        {"nonzero mapcount", [](struct page *p) { atomic_set(&p->_mapcount, 0); }},
        {"non-NULL mapping", [](struct page *p) { p->mapping = (struct address_space *)0x1000; }},
        {"nonzero _count", [](struct page *p) { set_page_count(p, 1); }},
        {"PAGE_FLAGS_CHECK_AT_PREP flag set", [](struct page *p) { SetPageDirty(p); }},
        // A flag outranks the other reasons.
        {"PAGE_FLAGS_CHECK_AT_PREP flag set",
         [](struct page *p) {
             SetPageUptodate(p);
             set_page_count(p, 2);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        struct page *p = alloc_page(GFP_KERNEL_CTX);
        ASSERT_NE(p, nullptr);
        __free_page(p);
        int count = pset_.pcp.count;
        c.spoil(p);
        host_printk_log().clear();
        struct page *q = alloc_page(GFP_KERNEL_CTX);
        ASSERT_NE(q, nullptr);
        EXPECT_NE(q, p);
        const std::string &log = host_printk_log();
        EXPECT_NE(log.find(std::string("page dumped because: ") + c.reason + "\n"), std::string::npos) << log;
        EXPECT_FALSE(PageBuddy(p));
        // p left the list for good; q came from it or from a refill.
        EXPECT_LE(pset_.pcp.count, count - 1 + pset_.pcp.batch);
        __free_page(q);
        EXPECT_NE(alloc_page(GFP_KERNEL_CTX), p);
    }
}

// A page on this CPU's list is still subject to the watermarks, and its
// allocation is counted like any other.
TEST_F(PageAllocTest, ListPageKeepsTheWatermarksAndTheCounts)
{
    boot(8192, 6001);
    struct zone *z = Z(ZONE_NORMAL);
    use_pageset(z, 64, 8);
    struct page *p = alloc_page(GFP_KERNEL_CTX);
    ASSERT_NE(p, nullptr);
    __free_page(p);

    unsigned long allocs = per_cpu_ptr(&vm_event_states, 0)->event[PGALLOC_NORMAL];
    long batch = atomic_long_read(&z->vm_stat[NR_ALLOC_BATCH]);
    long diff = pset_.vm_stat_diff[NR_ALLOC_BATCH];
    EXPECT_EQ(alloc_page(GFP_KERNEL_CTX), p);
    EXPECT_EQ(per_cpu_ptr(&vm_event_states, 0)->event[PGALLOC_NORMAL], allocs + 1);
    EXPECT_EQ(atomic_long_read(&z->vm_stat[NR_ALLOC_BATCH]) + pset_.vm_stat_diff[NR_ALLOC_BATCH], batch + diff - 1);
    __free_page(p);

    // Every mark of every zone above what is free: the page stays on the
    // list for a request that may not sleep, even one that may dig into
    // the reserves a little.
    int count = pset_.pcp.count;
    unsigned long saved[MAX_NR_ZONES][NR_WMARK];
    for (int i = 0; i < MAX_NR_ZONES; i++)
        for (int m = 0; m < NR_WMARK; m++) {
            saved[i][m] = Z(i)->watermark[m];
            Z(i)->watermark[m] = 4 * (zone_page_state(Z(i), NR_FREE_PAGES) + 100);
        }
    EXPECT_EQ(alloc_page(GFP_ATOMIC_CTX | GFP_QUIET), nullptr);
    EXPECT_EQ(alloc_page(GFP_NOWAIT_CTX | GFP_QUIET), nullptr);
    EXPECT_EQ(pset_.pcp.count, count);
    // Only the reserves' own right passes every mark.
    EXPECT_EQ(alloc_page(GFP_NOWAIT_CTX | GFP_USE_RESERVES), p);
    __free_page(p);

    // Just above the low mark plus the reserve the list serves again.
    for (int i = 0; i < MAX_NR_ZONES; i++)
        for (int m = 0; m < NR_WMARK; m++)
            Z(i)->watermark[m] = saved[i][m];
    long free_now = (long)zone_page_state(z, NR_FREE_PAGES);
    z->watermark[WMARK_LOW] = (unsigned long)(free_now - 1);
    EXPECT_EQ(alloc_page(GFP_KERNEL_CTX), p);
    __free_page(p);
    z->watermark[WMARK_LOW] = saved[ZONE_NORMAL][WMARK_LOW];
}

TEST_F(PageAllocTest, BulkReturnGoesRoundRobinOverTheLists)
{
    boot(8192, 6001);
    struct zone *z = Z(ZONE_NORMAL);
    pageset_init(&pset_);
    struct page *pages[MIGRATE_PCPTYPES][2];
    for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
        for (int i = 0; i < 2; i++) {
            struct page *pg = alloc_page(GFP_KERNEL_CTX);
            ASSERT_NE(pg, nullptr);
            set_page_count(pg, 0);
            set_freepage_migratetype(pg, MIGRATE_MOVABLE);
            list_add(&pg->lru, &pset_.pcp.lists[mt]); // pages[mt][0] ends at the tail
            pset_.pcp.count++;
            pages[mt][i] = pg;
        }
    z->pageset = &pset_;
    for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
        ASSERT_EQ(page_zonenum(pages[mt][0]), ZONE_NORMAL);
    free_pcppages_bulk(z, 3, &pset_.pcp);
    pset_.pcp.count -= 3;
    for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++) {
        EXPECT_TRUE(is_free_buddy_page(pages[mt][0])) << mt;
        EXPECT_FALSE(is_free_buddy_page(pages[mt][1])) << mt;
    }
    // One list left with pages: everything asked comes from it.
    drain_local_pages(nullptr);
    EXPECT_EQ(pset_.pcp.count, 0);
    for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
        EXPECT_TRUE(list_empty(&pset_.pcp.lists[mt]));
}

TEST_F(PageAllocTest, RefillTakesABatchInBuddyOrder)
{
    boot(8192, 6001);
    struct zone *z = Z(ZONE_NORMAL);
    use_pageset(z, 100, 5);
    unsigned long free_before = free_count(z);
    struct page *first = alloc_page(GFP_KERNEL_CTX);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pset_.pcp.count, 4);
    EXPECT_EQ(free_count(z), free_before - 5);
    struct page *second = alloc_page(GFP_KERNEL_CTX);
    EXPECT_EQ(second, first + 1);
    // Drained, the pages return and merge.
    __free_page(first);
    __free_page(second);
    drain_all_pages();
    EXPECT_EQ(pset_.pcp.count, 0);
    EXPECT_EQ(free_count(z), free_before);
}

// A refill takes whole free blocks of the list's type and splits back
// only what the batch does not want: every page of every batch size is
// handed out once, typed, clean, and counted; drained, they all merge
// back into the blocks they came from.
TEST_F(PageAllocTest, RefillTakesWholeBlocksAndSplitsBackTheRest)
{
    boot(8192, 6001);
    struct zone *z = Z(ZONE_NORMAL);
    constexpr gfp_t movable = GFP_KERNEL_CTX | GFP_ZONE_MOVABLE;
    for (int batch : {1, 2, 5, 31, 64, 100}) {
        use_pageset(z, 1000, batch);
        host_printk_log().clear();
        auto blocks_before = nr_free_of(z);
        unsigned long free_before = free_count(z);
        std::vector<struct page *> pages;
        for (int i = 0; i < batch; i++) {
            struct page *p = alloc_page(movable);
            ASSERT_NE(p, nullptr) << batch;
            pages.push_back(p);
            EXPECT_EQ(pset_.pcp.count, batch - 1 - i) << batch;
            EXPECT_EQ(free_count(z), free_before - (unsigned long)batch) << batch;
            EXPECT_EQ(page_zonenum(p), ZONE_NORMAL);
            EXPECT_EQ(page_count(p), 1);
            EXPECT_FALSE(PageBuddy(p));
            if (i == 0) {
                // What waits on the list is typed and no longer a buddy.
                struct page *q;
                list_for_each_entry(q, &pset_.pcp.lists[MIGRATE_MOVABLE], lru)
                {
                    EXPECT_EQ(get_freepage_migratetype(q), MIGRATE_MOVABLE);
                    EXPECT_FALSE(PageBuddy(q));
                    EXPECT_EQ(page_private(q), 0u);
                }
            }
        }
        EXPECT_EQ(std::set<struct page *>(pages.begin(), pages.end()).size(), pages.size()) << batch;
        EXPECT_TRUE(host_printk_log().empty()) << host_printk_log();
        for (struct page *p : pages)
            __free_page(p);
        drain_all_pages();
        EXPECT_EQ(pset_.pcp.count, 0);
        EXPECT_EQ(free_count(z), free_before) << batch;
        EXPECT_EQ(nr_free_of(z), blocks_before) << batch;
    }
}

TEST_F(PageAllocTest, BatchAndHighSizes)
{
    struct zone *z = Z(ZONE_NORMAL);
    z->zone_pgdat = &contig_page_data;
    z->present_pages = z->managed_pages = 262144;
    EXPECT_EQ(zone_batchsize(z), 31);
    pageset_init(&pset_);
    pageset_set_high_and_batch(z, &pset_);
    EXPECT_EQ(pset_.pcp.batch, 31);
    EXPECT_EQ(pset_.pcp.high, 186);

    z->managed_pages = 4095;
    EXPECT_EQ(zone_batchsize(z), 0);
    pageset_set_high_and_batch(z, &pset_);
    EXPECT_EQ(pset_.pcp.high, 0);
    EXPECT_EQ(pset_.pcp.batch, 1);

    z->managed_pages = 100000;
    z->pageset = &pset_;
    EXPECT_EQ(percpu_pagelist_fraction_update(8), 0);
    EXPECT_EQ(pset_.pcp.high, 12500);
    EXPECT_EQ(pset_.pcp.batch, 96);
    EXPECT_EQ(percpu_pagelist_fraction_update(5), -EINVAL);
    EXPECT_EQ(percpu_pagelist_fraction, 8);
    EXPECT_EQ(pset_.pcp.high, 12500);
    EXPECT_EQ(percpu_pagelist_fraction_update(0), 0);
    EXPECT_EQ(pset_.pcp.batch, zone_batchsize(z));
    EXPECT_EQ(pset_.pcp.high, 6 * zone_batchsize(z));
}

// ---- Watermarks and reserves

TEST_F(PageAllocTest, WatermarkTest)
{
    struct zone *z = Z(ZONE_NORMAL);
    EXPECT_FALSE(__zone_watermark_ok(z, 0, 100, 0, 0, 100));
    EXPECT_TRUE(__zone_watermark_ok(z, 0, 99, 0, 0, 100));
    EXPECT_TRUE(__zone_watermark_ok(z, 0, 150, 0, ALLOCF_HIGH, 100));    // 75
    EXPECT_FALSE(__zone_watermark_ok(z, 0, 200, 0, ALLOCF_HIGH, 100));   // 100
    EXPECT_TRUE(__zone_watermark_ok(z, 0, 200, 0, ALLOCF_HIGH | ALLOCF_HARDER, 100)); // 75
    z->lowmem_reserve[1] = 30;
    EXPECT_FALSE(__zone_watermark_ok(z, 0, 80, 1, 0, 100));
    EXPECT_TRUE(__zone_watermark_ok(z, 0, 80, 0, 0, 100));
    z->lowmem_reserve[1] = 0;
    // Blocks below the order do not count: 97 - 80 = 17 > 5, then
    // 17 - 16 = 1 <= 2.
    z->free_area[0].nr_free = 80;
    z->free_area[1].nr_free = 8;
    EXPECT_TRUE(__zone_watermark_ok(z, 1, 10, 0, 0, 100));
    EXPECT_FALSE(__zone_watermark_ok(z, 2, 10, 0, 0, 100));
}

TEST_F(PageAllocTest, MinimumWatermarksFromLowMemory)
{
    pg_data_t *pgdat = &contig_page_data;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        Z(i)->zone_pgdat = pgdat;
        Z(i)->pageset = &boot_pageset;
    }
    Z(ZONE_NORMAL)->present_pages = Z(ZONE_NORMAL)->managed_pages = 131072; // 512 MiB
    Z(ZONE_HIGHMEM)->present_pages = Z(ZONE_HIGHMEM)->managed_pages = 20000;
    build_zonelists(pgdat);
    init_per_zone_wmark_min();
    EXPECT_EQ(min_free_kbytes, 2896);
    EXPECT_EQ(Z(ZONE_NORMAL)->watermark[WMARK_MIN], 724u);
    EXPECT_EQ(Z(ZONE_NORMAL)->watermark[WMARK_LOW], 724u + 181);
    EXPECT_EQ(Z(ZONE_NORMAL)->watermark[WMARK_HIGH], 724u + 362);
    EXPECT_EQ(Z(ZONE_HIGHMEM)->watermark[WMARK_MIN], 32u);
    EXPECT_EQ(atomic_long_read(&Z(ZONE_NORMAL)->vm_stat[NR_ALLOC_BATCH]), 181);
    // Lower zones keep back a part of the zones above them.
    EXPECT_EQ(Z(ZONE_NORMAL)->lowmem_reserve[ZONE_HIGHMEM], 20000u / 32);
    EXPECT_EQ(Z(ZONE_DMA)->lowmem_reserve[ZONE_HIGHMEM], (20000u + 131072) / 256);
    // HighMem's share of the minimum: 724 x 20000 / 131072 = 110.
    EXPECT_EQ(Z(ZONE_HIGHMEM)->watermark[WMARK_HIGH], 32u + 55);
    EXPECT_EQ(totalreserve_pages, (1086u + 625) + (32 + 55));

    Z(ZONE_HIGHMEM)->managed_pages = 131072;
    setup_per_zone_wmarks();
    EXPECT_EQ(Z(ZONE_HIGHMEM)->watermark[WMARK_MIN], 128u);

    // A value written by the user is kept against a smaller candidate.
    min_free_kbytes_update(5000);
    host_printk_log().clear();
    init_per_zone_wmark_min();
    EXPECT_EQ(min_free_kbytes, 5000);
    EXPECT_NE(host_printk_log().find("min_free_kbytes is not updated to "), std::string::npos);
    EXPECT_NE(host_printk_log().find(" because user defined value 5000 is preferred"), std::string::npos);

    // Tiny low memory: the floor of 128 KiB.
    user_min_free_kbytes = -1;
    Z(ZONE_NORMAL)->managed_pages = 100;
    init_per_zone_wmark_min();
    EXPECT_EQ(min_free_kbytes, 128);
}

TEST_F(PageAllocTest, ReserveBlocksFollowTheMinimum)
{
    boot(8192, 6001);
    init_per_zone_wmark_min();
    struct zone *z = Z(ZONE_NORMAL);
    int reserve = 0;
    for (unsigned long pfn = ALIGN(z->zone_start_pfn, pageblock_nr_pages); pfn < zone_end_pfn(z);
         pfn += pageblock_nr_pages)
        reserve += get_pageblock_migratetype(pfn_to_page(pfn)) == MIGRATE_RESERVE;
    EXPECT_EQ(reserve, z->nr_migrate_reserve_block);
    EXPECT_EQ(z->nr_migrate_reserve_block, 1);
    EXPECT_FALSE(list_pfns(z, 9, MIGRATE_RESERVE).empty() && list_pfns(z, 10, MIGRATE_RESERVE).empty() &&
                 list_pfns(z, 8, MIGRATE_RESERVE).empty());
}

// ---- The slow path: every failure is clean and prompt

TEST_F(PageAllocTest, ExhaustionFailsCleanly)
{
    boot(2048, 2048);
    init_per_zone_wmark_min();
    struct zone *z = Z(ZONE_DMA);
    std::vector<struct page *> got;
    // No sleeping allowed (the start-up mask strips it from GFP_KERNEL_CTX):
    // down to the minimum less a quarter, then a clean failure.
    struct page *p;
    while ((p = alloc_page(GFP_KERNEL_CTX | GFP_QUIET)))
        got.push_back(p);
    EXPECT_EQ(last_slowpath_exit, SLOWPATH_NOWAIT);
    long min = (long)z->watermark[WMARK_MIN];
    EXPECT_LE((long)free_count(z), min - min / 4 + 1);
    EXPECT_GT((long)free_count(z), min / 2);
    // High priority goes further: half, then a quarter of the rest.
    while ((p = alloc_page(GFP_ATOMIC_CTX | GFP_QUIET)))
        got.push_back(p);
    long deep = min - min / 2;
    EXPECT_LE((long)free_count(z), deep - deep / 4 + 1);
    // The reserves may be emptied.
    while ((p = alloc_page(GFP_USE_RESERVES | GFP_QUIET)))
        got.push_back(p);
    EXPECT_EQ(free_count(z), 0u);
    EXPECT_TRUE(got.back()->pfmemalloc);

    // With sleeping allowed: reclaim makes no progress, so every variant
    // gives up at once instead of looping.
    gfp_allowed_mask = GFP_BITS_MASK;
    const struct {
        gfp_t gfp;
        unsigned int order;
        enum slowpath_exit exit;
    } cases[] = {
        {GFP_KERNEL_CTX, 0, SLOWPATH_OOM},
        {GFP_KERNEL_CTX | GFP_FAIL_FAST, 0, SLOWPATH_NO_RETRY},
        {GFP_NOIO_CTX, 0, SLOWPATH_NO_RETRY},
        {GFP_NOFS_CTX, 2, SLOWPATH_NO_RETRY},
        {GFP_KERNEL_CTX | GFP_RETRY_HARD, 4, SLOWPATH_OOM},
        {GFP_NOWAIT_CTX, 0, SLOWPATH_NOWAIT},
    };
    for (auto c : cases) {
        slowpath_rounds = 0;
        host_oom_kills = 0;
        EXPECT_EQ(alloc_pages(c.gfp | GFP_QUIET, c.order), nullptr) << c.gfp;
        EXPECT_EQ(last_slowpath_exit, c.exit) << c.gfp;
        // An order-0 request that reaches the killer starts over once,
        // as the victim; the victim's reserves are empty too, so it fails.
        bool killed = c.exit == SLOWPATH_OOM && c.order <= 3;
        EXPECT_EQ(host_oom_kills, killed ? 1u : 0u) << c.gfp;
        EXPECT_EQ(slowpath_rounds, killed ? 2u : 1u) << c.gfp;
        clear_tsk_thread_flag(host_task(), TIF_MEMDIE);
    }
    // Reclaiming tasks may not recurse into reclaim.
    host_task()->flags = TSK_MEMALLOC;
    EXPECT_EQ(alloc_page(GFP_KERNEL_CTX | GFP_QUIET), nullptr);
    EXPECT_EQ(last_slowpath_exit, SLOWPATH_RECURSION);
    host_task()->flags = 0;

    // The failure report, when not asked to keep quiet.
    host_printk_log().clear();
    EXPECT_EQ(alloc_page(GFP_NOWAIT_CTX), nullptr);
    EXPECT_NE(host_printk_log().find("host: page allocation failure: order:0, mode:0x0"), std::string::npos);

    for (struct page *q : got)
        __free_page(q);
    EXPECT_EQ(free_count(z), z->managed_pages);
}

TEST_F(PageAllocTest, ReclaimingTaskIgnoresWatermarks)
{
    boot(2048, 2048);
    init_per_zone_wmark_min();
    host_task()->flags = TSK_MEMALLOC;
    EXPECT_TRUE(gfp_pfmemalloc_allowed(GFP_KERNEL_CTX));
    EXPECT_FALSE(gfp_pfmemalloc_allowed(GFP_KERNEL_CTX | GFP_NO_RESERVES));
    std::vector<struct page *> got;
    struct page *p;
    while ((p = alloc_page(GFP_KERNEL_CTX | GFP_QUIET)))
        got.push_back(p);
    EXPECT_EQ(free_count(Z(ZONE_DMA)), 0u);
    for (struct page *q : got)
        __free_page(q);
}

TEST_F(PageAllocTest, SuspendMasksIoAndFilesystems)
{
    gfp_allowed_mask = GFP_BITS_MASK;
    EXPECT_FALSE(pm_suspended_storage());
    pm_restrict_gfp_mask();
    EXPECT_TRUE(pm_suspended_storage());
    EXPECT_EQ(gfp_allowed_mask & (GFP_MAY_IO | GFP_MAY_FS), 0u);
    pm_restore_gfp_mask();
    EXPECT_EQ(gfp_allowed_mask, GFP_BITS_MASK);
}

// ---- Counters

TEST_F(PageAllocTest, CounterThresholdsAndFolding)
{
    struct zone *z = Z(ZONE_NORMAL);
    z->zone_pgdat = &contig_page_data;
    z->present_pages = z->managed_pages = 262144;
    for (int cpu = 1; cpu < 4; cpu++)
        cpumask_set_cpu(cpu, &__cpu_online_mask);
    EXPECT_EQ(calculate_normal_threshold(z), 30);
    cpumask_clear(&__cpu_online_mask);
    cpumask_set_cpu(0, &__cpu_online_mask);
    z->managed_pages = 25600;
    EXPECT_EQ(calculate_normal_threshold(z), 2);

    pageset_init(&pset_);
    pset_.stat_threshold = 30;
    z->pageset = &pset_;
    for (int i = 0; i < 31; i++)
        __inc_zone_state(z, NR_FILE_PAGES);
    EXPECT_EQ(atomic_long_read(&z->vm_stat[NR_FILE_PAGES]), 46);
    EXPECT_EQ(pset_.vm_stat_diff[NR_FILE_PAGES], -15);
    EXPECT_EQ(zone_page_state_snapshot(z, NR_FILE_PAGES), 31u);
    mod_zone_page_state(z, NR_FILE_PAGES, -20);
    EXPECT_EQ(pset_.vm_stat_diff[NR_FILE_PAGES], 0);
    EXPECT_EQ(atomic_long_read(&vm_stat[NR_FILE_PAGES]), 11);
    __mod_zone_page_state(z, NR_FILE_PAGES, 5);
    refresh_cpu_vm_stats();
    EXPECT_EQ(pset_.vm_stat_diff[NR_FILE_PAGES], 0);
    EXPECT_EQ(zone_page_state(z, NR_FILE_PAGES), 16u);
}

TEST_F(PageAllocTest, FragmentationIndex)
{
    struct zone *z = Z(ZONE_NORMAL);
    EXPECT_EQ(fragmentation_index(z, 3), 0);
    z->free_area[3].nr_free = 1;
    EXPECT_EQ(fragmentation_index(z, 2), -1000);
    z->free_area[3].nr_free = 0;
    z->free_area[0].nr_free = 64; // plenty of memory, all in single pages
    EXPECT_EQ(fragmentation_index(z, 4), 1000 - (1000 + 64 * 1000 / 16) / 64);
    struct contig_page_info info;
    fill_contig_page_info(z, 4, &info);
    EXPECT_EQ(unusable_free_index(4, &info), 1000);
}

// ---- Boot-time hash tables

TEST_F(PageAllocTest, HashTableSizing)
{
    nr_kernel_pages = 65024;
    nr_all_pages = 65024;
    unsigned int shift = 0, mask = 0;
    EXPECT_NE(alloc_large_system_hash("Test", 4, 0, 14, SYSHASH_BOOTMEM, &shift, &mask, 0, 0), nullptr);
    EXPECT_EQ(shift, 14u);
    EXPECT_EQ(mask, 16383u);
    EXPECT_NE(host_printk_log().find("Test hash table entries: 16384 (order: 4, 65536 bytes)"), std::string::npos);

    EXPECT_NE(alloc_large_system_hash("Given", 4, 1000, 14, SYSHASH_BOOTMEM, &shift, nullptr, 0, 0), nullptr);
    EXPECT_EQ(shift, 10u);

    host_printk_log().clear();
    EXPECT_NE(alloc_large_system_hash("Small", 2, 1024, 14, SYSHASH_BOOTMEM, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_NE(host_printk_log().find("Small hash table entries: 1024 (order: -1, 2048 bytes)"), std::string::npos);

    // A minimum shift raises a tiny automatic count; the limits bound it.
    shift = 4;
    nr_kernel_pages = 256;
    EXPECT_NE(alloc_large_system_hash("PID", 4, 0, 18, SYSHASH_BOOTMEM | SYSHASH_MIN_SHIFT, &shift, nullptr, 0, 4096),
              nullptr);
    EXPECT_EQ(shift, 4u);
    EXPECT_NE(alloc_large_system_hash("Capped", 4, 1 << 20, 14, SYSHASH_BOOTMEM, &shift, nullptr, 0, 4096), nullptr);
    EXPECT_EQ(shift, 12u);
}

TEST_F(PageAllocTest, SummaryLineCountsSectionsOnce)
{
    boot(8192, 6001);
    host_set_image_layout([](struct image_layout *l) {
        l->stext = 0x100000;
        l->etext = 0x300000; // 2 MiB of text holding 64 KiB of init text
        l->sinittext = 0x2f0000;
        l->einittext = 0x300000;
        l->init_begin = 0x2e0000;
        l->init_end = 0x300000;
        l->sdata = 0x400000;
        l->edata = 0x480000;
        l->start_rodata = 0x300000;
        l->end_rodata = 0x380000;
        l->bss_start = 0x480000;
        l->bss_stop = 0x4a0000;
    });
    host_printk_log().clear();
    mem_init_print_info(nullptr);
    host_set_image_layout(nullptr);
    char want[200];
    unsigned long physpages = 8192 - 96;
    snprintf(want, sizeof(want),
             "Memory: %luK/%luK available (1984K kernel code, 512K rwdata, 512K rodata, 128K init, 128K bss, "
             "%luK reserved, %luK highmem)\n",
             global_page_state(NR_FREE_PAGES) * 4, physpages * 4, (physpages - totalram_pages) * 4,
             totalhigh_pages * 4);
    EXPECT_EQ(host_printk_log(), want);
}

} // namespace
