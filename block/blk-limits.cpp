// Queue limits on the record alone: the defaults, the stacking defaults,
// the two setters that work on a bare record, and the stacking rules.
//
// Stacking only ever lowers a limit or raises a granularity, and never
// clears a misalignment mark; it is pure arithmetic, shared with the host
// tests.  No 64-bit division on the target: the one 64-bit modulo goes
// through do_div.
#include <tovix/blk_limits.h>
#include <tovix/lcm.h>
#include <tovix/math64.h>
#include <tovix/printk.h>

namespace {

// The smaller of two limits where zero means "no limit".
template <typename T>
constexpr T min_not_zero(T a, T b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return a < b ? a : b;
}
template <typename T>
constexpr T min_of(T a, T b) { return a < b ? a : b; }
template <typename T>
constexpr T max_of(T a, T b) { return a > b ? a : b; }

// Where the bottom device's natural alignment falls, seen from the top
// device, when its data start at sector start.
unsigned int limit_alignment_offset(const struct queue_limits *b, sector_t start)
{
    unsigned int g = max_of(b->physical_block_size, b->io_min);
    unsigned int off = (unsigned int)(start << 9) & (g - 1);
    return (g + b->alignment_offset - off) & (g - 1);
}

unsigned int limit_discard_alignment(const struct queue_limits *b, sector_t start)
{
    if (!b->max_discard_sectors)
        return 0;
    unsigned int granularity = b->discard_granularity >> 9;
    if (!granularity)
        return 0;
    unsigned int alignment = b->discard_alignment >> 9;
    u64 s = start;
    unsigned int offset = do_div(s, granularity);
    offset = (granularity + alignment - offset) % granularity;
    return offset << 9;
}

} // namespace

extern "C" {

void blk_set_default_limits(struct queue_limits *lim)
{
    lim->max_segments = BLK_MAX_SEGMENTS;
    lim->max_integrity_segments = 0;
    lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
    lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
    lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
    lim->chunk_sectors = 0;
    lim->max_write_same_sectors = 0;
    lim->max_discard_sectors = 0;
    lim->discard_granularity = 0;
    lim->discard_alignment = 0;
    lim->discard_misaligned = 0;
    lim->discard_zeroes_data = 0;
    lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
    lim->io_opt = 0;
    lim->bounce_pfn = ~0ul;
    lim->alignment_offset = 0;
    lim->misaligned = 0;
    lim->cluster = 1;
    lim->raid_partial_stripes_expensive = 0;
}

void blk_set_stacking_limits(struct queue_limits *lim)
{
    blk_set_default_limits(lim);
    // A stacking device starts unlimited and inherits from its components.
    lim->discard_zeroes_data = 1;
    lim->max_segments = 65535;
    lim->max_hw_sectors = ~0u;
    lim->max_sectors = ~0u;
    lim->max_segment_size = ~0u;
    lim->max_write_same_sectors = ~0u;
}

void blk_limits_max_hw_sectors(struct queue_limits *limits, unsigned int max_hw_sectors)
{
    if ((max_hw_sectors << 9) < 4096) {
        max_hw_sectors = 4096 >> 9;
        printk(KERN_INFO "%s: set to minimum %d\n", "blk_limits_max_hw_sectors", (int)max_hw_sectors);
    }
    limits->max_hw_sectors = max_hw_sectors;
    limits->max_sectors = min_of(max_hw_sectors, (unsigned int)BLK_DEF_MAX_SECTORS);
}

void blk_limits_io_min(struct queue_limits *limits, unsigned int min)
{
    limits->io_min = min;
    if (limits->io_min < limits->logical_block_size)
        limits->io_min = limits->logical_block_size;
    if (limits->io_min < limits->physical_block_size)
        limits->io_min = limits->physical_block_size;
}

void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt) { limits->io_opt = opt; }

int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start)
{
    unsigned int top, bottom, alignment;
    int ret = 0;

    t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
    t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
    t->max_write_same_sectors = min_of(t->max_write_same_sectors, b->max_write_same_sectors);
    t->bounce_pfn = min_not_zero(t->bounce_pfn, b->bounce_pfn);
    t->seg_boundary_mask = min_not_zero(t->seg_boundary_mask, b->seg_boundary_mask);
    t->max_segments = min_not_zero(t->max_segments, b->max_segments);
    t->max_integrity_segments = min_not_zero(t->max_integrity_segments, b->max_integrity_segments);
    t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
    t->misaligned |= b->misaligned;

    alignment = limit_alignment_offset(b, start);
    if (t->alignment_offset != alignment) {
        top = max_of(t->physical_block_size, t->io_min) + t->alignment_offset;
        bottom = max_of(b->physical_block_size, b->io_min) + alignment;
        if (max_of(top, bottom) & (min_of(top, bottom) - 1)) {
            t->misaligned = 1;
            ret = -1;
        }
    }

    t->logical_block_size = max_of(t->logical_block_size, b->logical_block_size);
    t->physical_block_size = max_of(t->physical_block_size, b->physical_block_size);
    t->io_min = max_of(t->io_min, b->io_min);
    t->io_opt = lcm(t->io_opt, b->io_opt);
    t->cluster &= b->cluster;
    t->discard_zeroes_data &= b->discard_zeroes_data;

    if (t->physical_block_size & (t->logical_block_size - 1u)) {
        t->physical_block_size = t->logical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_min & (t->physical_block_size - 1)) {
        t->io_min = t->physical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_opt & (t->physical_block_size - 1)) {
        t->io_opt = 0;
        t->misaligned = 1;
        ret = -1;
    }

    t->raid_partial_stripes_expensive = max_of(t->raid_partial_stripes_expensive, b->raid_partial_stripes_expensive);

    t->alignment_offset = lcm(t->alignment_offset, alignment) & (max_of(t->physical_block_size, t->io_min) - 1);
    if (t->alignment_offset & (t->logical_block_size - 1u)) {
        t->misaligned = 1;
        ret = -1;
    }

    if (b->discard_granularity) {
        alignment = limit_discard_alignment(b, start);
        if (t->discard_granularity != 0 && t->discard_alignment != alignment) {
            top = t->discard_granularity + t->discard_alignment;
            bottom = b->discard_granularity + alignment;
            if ((max_of(top, bottom) % min_of(top, bottom)) != 0)
                t->discard_misaligned = 1;
        }
        t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
        t->discard_granularity = max_of(t->discard_granularity, b->discard_granularity);
        t->discard_alignment = lcm(t->discard_alignment, alignment) % t->discard_granularity;
    }
    return ret;
}

} // extern "C"
