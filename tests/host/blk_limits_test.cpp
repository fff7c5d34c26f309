// Queue limits: defaults, the two record-level setters and the stacking
// rules a device built on other devices combines its components' limits by.
#include <gtest/gtest.h>

#include <tovix/blk_limits.h>

namespace {

queue_limits defaults()
{
    queue_limits l{};
    blk_set_default_limits(&l);
    return l;
}

queue_limits stacking()
{
    queue_limits l{};
    blk_set_stacking_limits(&l);
    return l;
}

TEST(BlkLimits, DefaultsAndStackingDefaults)
{
    queue_limits d = defaults();
    EXPECT_EQ(d.max_hw_sectors, 255u);
    EXPECT_EQ(d.max_sectors, 255u);
    EXPECT_EQ(d.max_segments, 128u);
    EXPECT_EQ(d.max_segment_size, 65536u);
    EXPECT_EQ(d.seg_boundary_mask, 0xFFFFFFFFul);
    EXPECT_EQ(d.logical_block_size, 512u);
    EXPECT_EQ(d.physical_block_size, 512u);
    EXPECT_EQ(d.io_min, 512u);
    EXPECT_EQ(d.cluster, 1u);
    EXPECT_EQ(d.discard_zeroes_data, 0u);
    EXPECT_EQ(d.max_write_same_sectors, 0u);

    queue_limits s = stacking();
    EXPECT_EQ(s.max_hw_sectors, 0xFFFFFFFFu);
    EXPECT_EQ(s.max_sectors, 0xFFFFFFFFu);
    EXPECT_EQ(s.max_segment_size, 0xFFFFFFFFu);
    EXPECT_EQ(s.max_write_same_sectors, 0xFFFFFFFFu);
    EXPECT_EQ(s.max_segments, 65535u);
    EXPECT_EQ(s.discard_zeroes_data, 1u);
}

TEST(BlkLimits, MaxHwSectorsLowerBoundAndSoftCap)
{
    queue_limits l = defaults();
    blk_limits_max_hw_sectors(&l, 4);
    EXPECT_EQ(l.max_hw_sectors, 8u);
    EXPECT_EQ(l.max_sectors, 8u);
    blk_limits_max_hw_sectors(&l, 2048);
    EXPECT_EQ(l.max_hw_sectors, 2048u);
    EXPECT_EQ(l.max_sectors, 1024u);
}

TEST(BlkLimits, IoMinRaisedToBlockSizes)
{
    queue_limits l = defaults();
    l.physical_block_size = 4096;
    blk_limits_io_min(&l, 1024);
    EXPECT_EQ(l.io_min, 4096u);
    blk_limits_io_min(&l, 8192);
    EXPECT_EQ(l.io_min, 8192u);
}

// A bottom with 4096-byte physical blocks starting at sector 1 lands
// 3584 bytes into a block; a second one at sector 0 then conflicts.
TEST(BlkLimits, StackAlignment)
{
    queue_limits t = stacking();
    queue_limits b = defaults();
    b.physical_block_size = 4096;
    b.io_min = 4096;

    EXPECT_EQ(blk_stack_limits(&t, &b, 1), 0);
    EXPECT_EQ(t.alignment_offset, 3584u);
    EXPECT_EQ(t.physical_block_size, 4096u);
    EXPECT_EQ(t.misaligned, 0u);

    EXPECT_EQ(blk_stack_limits(&t, &b, 0), -1);
    EXPECT_EQ(t.misaligned, 1u);

    // A conflict is never forgotten.
    queue_limits plain = defaults();
    blk_stack_limits(&t, &plain, 0);
    EXPECT_EQ(t.misaligned, 1u);
}

TEST(BlkLimits, StackTakesSmallestNonZeroLimits)
{
    struct Case {
        unsigned int top_sectors, bottom_sectors, want;
    };
    const Case cases[] = {
        {0, 128, 128},      // an unset top takes the bottom's value
        {256, 0, 256},      // an unset bottom leaves the top
        {256, 128, 128},
        {64, 128, 64},
        {0xFFFFFFFFu, 255, 255},
    };
    for (const Case &c : cases) {
        queue_limits t = stacking(), b = defaults();
        t.max_sectors = c.top_sectors;
        b.max_sectors = c.bottom_sectors;
        blk_stack_limits(&t, &b, 0);
        EXPECT_EQ(t.max_sectors, c.want) << c.top_sectors << " over " << c.bottom_sectors;
    }

    queue_limits t = stacking(), b = defaults();
    b.max_segments = 32;
    b.max_segment_size = 8192;
    b.seg_boundary_mask = 0xffff;
    b.cluster = 0;
    b.io_opt = 12288;
    t.io_opt = 8192;
    blk_stack_limits(&t, &b, 0);
    EXPECT_EQ(t.max_segments, 32u);
    EXPECT_EQ(t.max_segment_size, 8192u);
    EXPECT_EQ(t.seg_boundary_mask, 0xfffful);
    EXPECT_EQ(t.cluster, 0u);
    // Write-same is only kept when every component has it.
    EXPECT_EQ(t.max_write_same_sectors, 0u);
    EXPECT_EQ(t.discard_zeroes_data, 0u);
    EXPECT_EQ(t.io_opt, 24576u); // least common multiple
}

TEST(BlkLimits, StackBlockSizeConflicts)
{
    // io_opt not a multiple of the physical block size is dropped.
    queue_limits t = stacking(), b = defaults();
    b.physical_block_size = 4096;
    b.io_min = 4096;
    t.io_opt = 6144;
    EXPECT_EQ(blk_stack_limits(&t, &b, 0), -1);
    EXPECT_EQ(t.io_opt, 0u);
    EXPECT_EQ(t.misaligned, 1u);
}

TEST(BlkLimits, StackDiscard)
{
    // A bottom without discard leaves the top's discard fields alone.
    queue_limits t = stacking(), b = defaults();
    t.max_discard_sectors = 1024;
    t.discard_granularity = 4096;
    t.discard_alignment = 512;
    blk_stack_limits(&t, &b, 0);
    EXPECT_EQ(t.max_discard_sectors, 1024u);
    EXPECT_EQ(t.discard_granularity, 4096u);
    EXPECT_EQ(t.discard_alignment, 512u);
    EXPECT_EQ(t.discard_misaligned, 0u);

    // Two bottoms with 8-sector granularity at starts 0 and 3.
    queue_limits top = stacking(), b1 = defaults(), b2 = defaults();
    b1.max_discard_sectors = b2.max_discard_sectors = 2048;
    b1.discard_granularity = b2.discard_granularity = 4096;
    blk_stack_limits(&top, &b1, 0);
    EXPECT_EQ(top.discard_granularity, 4096u);
    EXPECT_EQ(top.discard_alignment, 0u);
    EXPECT_EQ(top.max_discard_sectors, 2048u);
    blk_stack_limits(&top, &b2, 3);
    // The second lands 5 sectors into a granule: (4096 + 2560) % 4096 != 0.
    EXPECT_EQ(top.discard_misaligned, 1u);
    EXPECT_EQ(top.discard_alignment, 2560u);
}

} // namespace
