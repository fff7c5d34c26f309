// The slab allocator's layout arithmetic: objects per slab and the order
// search, the on/off-slab choice, colouring, alignment, the per-CPU stack
// sizes and the size-class table.  Brute-force searches stand beside the
// rules, so an off-by-one in either shows.
#include <gtest/gtest.h>

#include "../../mm/slab.h"

namespace sl = slab_layout;

namespace {

constexpr size_t CACHE_LINE = 64;

// The most objects of `size` that fit with a one-byte index each, the
// index array padded to `align`.
unsigned int brute_on_slab(size_t slab, size_t size, size_t align)
{
    unsigned int best = 0;
    for (unsigned int n = 1; n * size <= slab; n++)
        if (n * size + sl::align_up(n, align) <= slab)
            best = n;
    return best;
}

TEST(SlabLayout, EstimateMatchesTheLargestFit)
{
    for (size_t align : {4u, 8u, 16u, 32u, 64u, 128u})
        for (size_t size = align; size <= 3000; size += align)
            for (unsigned int order = 0; order <= 2; order++) {
                size_t slab = sl::SLAB_PAGE_SIZE << order;
                sl::estimate on = sl::cache_estimate(order, size, align, false);
                unsigned int want = brute_on_slab(slab, size, align);
                ASSERT_EQ(on.num, want) << "size " << size << " align " << align << " order " << order;
                ASSERT_EQ(on.left_over, slab - want * size - sl::align_up(want, align));
                sl::estimate off = sl::cache_estimate(order, size, align, true);
                ASSERT_EQ(off.num, slab / size);
                ASSERT_EQ(off.left_over, slab % size);
            }
}

// The layout of each kmalloc class as the boot sequence makes it: the
// classes below 128 bytes are made on-slab, off-slab arrays come from a
// smaller class, and 4 MiB needs the largest slab.
TEST(SlabLayout, KmallocClasses)
{
    struct row {
        size_t size, buffer; // requested, and the distance between objects
        bool early;
        unsigned int max_order;
        unsigned int num, order;
        bool off_slab;
        size_t freelist_size;
        unsigned int colour;
    };
    const row rows[] = {
        {32, 32, true, 1, 124, 0, false, 128, 0},
        {64, 64, true, 1, 63, 0, false, 64, 0},
        // Cache-line alignment makes 96-byte objects 128 apart; the off-slab
        // choice looks at the size before that, so the array stays inside.
        {96, 128, false, 1, 31, 0, false, 64, 1},
        {128, 128, false, 1, 32, 0, true, 32, 0},
        // 4096 - 21 * 192 = 64 bytes over: the array goes back on the slab.
        {192, 192, false, 1, 21, 0, false, 64, 0},
        {256, 256, false, 1, 16, 0, true, 16, 0},
        {1024, 1024, false, 1, 4, 0, true, 4, 0},
        {4096, 4096, false, 1, 1, 0, true, 1, 0},
        {8192, 8192, false, 1, 1, 1, true, 1, 0},
        {4u << 20, 4u << 20, false, 1, 1, 10, true, 1, 0},
    };
    for (const row &r : rows) {
        sl::layout l{};
        size_t align = sl::calculate_alignment(SLAB_ALIGN_CACHELINE, 8, r.size, CACHE_LINE);
        ASSERT_EQ(sl::compute_layout(r.size, align, SLAB_ALIGN_CACHELINE, r.early, r.max_order, CACHE_LINE, &l), 0)
            << r.size;
        EXPECT_EQ(l.size, r.buffer) << r.size;
        EXPECT_EQ(l.num, r.num) << r.size;
        EXPECT_EQ(l.gfporder, r.order) << r.size;
        EXPECT_EQ((l.flags & SLAB_MGMT_OFF_SLAB) != 0, r.off_slab) << r.size;
        EXPECT_EQ(l.freelist_size, r.freelist_size) << r.size;
        EXPECT_EQ(l.colour, r.colour) << r.size;
        if (r.off_slab) {
            // The array's class must exist before this one and not be it.
            EXPECT_LT(l.freelist_size, r.buffer);
        }
        // Objects and management fit the slab.
        size_t mgmt = r.off_slab ? 0 : l.freelist_size;
        EXPECT_LE(l.num * l.size + mgmt + l.colour * l.colour_off, sl::SLAB_PAGE_SIZE << l.gfporder);
    }
}

TEST(SlabLayout, TooLargeAndTooSmall)
{
    sl::layout l{};
    EXPECT_EQ(sl::compute_layout((4u << 20) + 1, 8, 0, false, 1, CACHE_LINE, &l), -E2BIG);
    // A 4-byte object still takes 16: one-byte indices cap a page at 255.
    ASSERT_EQ(sl::compute_layout(4, 4, 0, false, 0, CACHE_LINE, &l), 0);
    EXPECT_EQ(l.size, 16u);
    EXPECT_LE(l.num, sl::MAX_OBJS_PER_SLAB);
    // Odd sizes round up to words, then to the alignment.
    ASSERT_EQ(sl::compute_layout(13, 4, 0, false, 0, CACHE_LINE, &l), 0);
    EXPECT_EQ(l.size, 16u);
    ASSERT_EQ(sl::compute_layout(21, 8, 0, false, 0, CACHE_LINE, &l), 0);
    EXPECT_EQ(l.size, 24u);
    ASSERT_EQ(sl::compute_layout(100, 64, 0, false, 0, CACHE_LINE, &l), 0);
    EXPECT_EQ(l.size, 128u);
}

// A 1100-byte object wastes 788 bytes of one page, more than an eighth:
// the search goes on to two pages when allowed, except for reclaimable
// caches, which take the first order that holds anything.
TEST(SlabLayout, OrderSearchStopsAtTheLimits)
{
    sl::layout l{};
    ASSERT_EQ(sl::compute_layout(1100, 4, SLAB_KEEP_ON_SLAB, false, 0, CACHE_LINE, &l), 0);
    EXPECT_EQ(l.gfporder, 0u);
    EXPECT_EQ(l.num, 3u);
    ASSERT_EQ(sl::compute_layout(1100, 4, SLAB_KEEP_ON_SLAB, false, 1, CACHE_LINE, &l), 0);
    EXPECT_EQ(l.gfporder, 1u);
    EXPECT_EQ(l.num, 7u);
    ASSERT_EQ(sl::compute_layout(1100, 4, SLAB_KEEP_ON_SLAB | SLAB_RECLAIMABLE, false, 1, CACHE_LINE, &l), 0);
    EXPECT_EQ(l.gfporder, 0u);
    // Beyond slab_max_order only when nothing fits below it.
    ASSERT_EQ(sl::compute_layout(20000, 8, 0, false, 0, CACHE_LINE, &l), 0);
    EXPECT_EQ(l.gfporder, 3u);
    EXPECT_EQ(l.num, 1u);
}

TEST(SlabLayout, OffSlabChoice)
{
    sl::layout l{};
    // Large objects go off-slab once the classes exist, not before and
    // not when the creator forbids it.
    ASSERT_EQ(sl::compute_layout(512, 8, 0, false, 0, CACHE_LINE, &l), 0);
    EXPECT_TRUE(l.flags & SLAB_MGMT_OFF_SLAB);
    EXPECT_EQ(l.freelist_size, l.num);
    ASSERT_EQ(sl::compute_layout(512, 8, 0, true, 0, CACHE_LINE, &l), 0);
    EXPECT_FALSE(l.flags & SLAB_MGMT_OFF_SLAB);
    ASSERT_EQ(sl::compute_layout(512, 8, SLAB_KEEP_ON_SLAB, false, 0, CACHE_LINE, &l), 0);
    EXPECT_FALSE(l.flags & SLAB_MGMT_OFF_SLAB);
    // Below 128 bytes always on the slab.
    ASSERT_EQ(sl::compute_layout(120, 8, 0, false, 0, CACHE_LINE, &l), 0);
    EXPECT_FALSE(l.flags & SLAB_MGMT_OFF_SLAB);
    // 200 bytes: 20 objects leave 96 bytes, room for the 24-byte array,
    // which moves back on the slab; the other 72 give one colour step.
    ASSERT_EQ(sl::compute_layout(200, 8, 0, false, 0, CACHE_LINE, &l), 0);
    EXPECT_FALSE(l.flags & SLAB_MGMT_OFF_SLAB);
    EXPECT_EQ(l.num, 20u);
    EXPECT_EQ(l.freelist_size, 24u);
    EXPECT_EQ(l.colour, 1u);
    EXPECT_EQ(l.colour_off, 64u);
}

TEST(SlabLayout, ColourStepIsTheLargerOfLineAndAlignment)
{
    sl::layout l{};
    // 40-byte objects aligned to 8: 99 objects and a 104-byte array leave
    // 32 bytes, no colour step at 64-byte lines, two at 16.
    ASSERT_EQ(sl::compute_layout(40, 8, 0, false, 0, 64, &l), 0);
    EXPECT_EQ(l.num, 99u);
    EXPECT_EQ(l.colour_off, 64u);
    EXPECT_EQ(l.colour, 0u);
    ASSERT_EQ(sl::compute_layout(40, 8, 0, false, 0, 16, &l), 0);
    EXPECT_EQ(l.colour_off, 16u);
    EXPECT_EQ(l.colour, 2u);
    ASSERT_EQ(sl::compute_layout(1000, 256, 0, false, 0, 64, &l), 0);
    EXPECT_EQ(l.colour_off, 256u);
}

TEST(SlabLayout, Alignment)
{
    struct row {
        unsigned long flags;
        size_t align, size, want;
    } rows[] = {
        {0, 0, 100, 8},
        {0, 12, 100, 12},
        {0, 13, 100, 16},
        {SLAB_ALIGN_CACHELINE, 0, 100, 64},
        // Small objects share a line: halved while the object fits a half.
        {SLAB_ALIGN_CACHELINE, 0, 32, 32},
        {SLAB_ALIGN_CACHELINE, 0, 20, 32},
        {SLAB_ALIGN_CACHELINE, 0, 8, 8},
        {SLAB_ALIGN_CACHELINE, 0, 1, 8},
        {SLAB_ALIGN_CACHELINE, 128, 20, 128},
    };
    for (const row &r : rows)
        EXPECT_EQ(sl::calculate_alignment(r.flags, r.align, r.size, 64), r.want)
            << "flags " << r.flags << " align " << r.align << " size " << r.size;
}

TEST(SlabLayout, CpuCacheSizing)
{
    struct row {
        size_t size;
        unsigned int cpus, limit, batch, shared;
    } rows[] = {
        {32, 1, 120, 60, 0},        {256, 4, 120, 60, 8},   {257, 4, 54, 27, 8},
        {1024, 4, 54, 27, 8},       {1025, 4, 24, 12, 8},   {4096, 1, 24, 12, 0},
        {4096, 2, 24, 12, 8},       {4097, 8, 8, 4, 0},     {131072, 8, 8, 4, 0},
        {131073, 8, 1, 1, 0},       {4u << 20, 8, 1, 1, 0},
    };
    for (const row &r : rows) {
        sl::tunables t = sl::cpucache_sizing(r.size, r.cpus);
        EXPECT_EQ(t.limit, r.limit) << r.size;
        EXPECT_EQ(t.batchcount, r.batch) << r.size;
        EXPECT_EQ(t.shared, r.shared) << r.size << " with " << r.cpus << " CPUs";
    }
}

// After the boot sequence's fix-up, the table agrees with the class each
// size must get, at every size up to 4 MiB.
TEST(SlabLayout, SizeClassTable)
{
    s8 table[sl::SIZE_INDEX_ENTRIES];
    for (size_t i = 0; i < sl::SIZE_INDEX_ENTRIES; i++)
        table[i] = sl::SIZE_INDEX_INIT[i];
    for (int i = 0; i < sl::SIZE_INDEX_BOOT_ENTRIES; i++)
        table[i] = KMALLOC_SHIFT_LOW;

    for (size_t size = 1; size <= KMALLOC_MAX_SIZE; size = size < 8192 ? size + 1 : size + 4093) {
        int idx = sl::size_class_index(table, size);
        ASSERT_EQ(idx, kmalloc_index(size)) << size;
        ASSERT_GE(sl::class_size(idx), size) << size;
    }
    for (int shift = 8; shift <= KMALLOC_SHIFT_HIGH; shift++) {
        size_t p = (size_t)1 << shift;
        EXPECT_EQ(sl::size_class_index(table, p), shift);
        if (shift < KMALLOC_SHIFT_HIGH)
            EXPECT_EQ(sl::size_class_index(table, p + 1), shift + 1);
    }
    // Before the fix-up, 1-16 bytes name the missing 8- and 16-byte classes.
    EXPECT_EQ(sl::size_class_index(sl::SIZE_INDEX_INIT, 8), 3);
    EXPECT_EQ(sl::size_class_index(sl::SIZE_INDEX_INIT, 16), 4);
}

} // namespace
