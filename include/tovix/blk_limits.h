// Queue limits: what a request queue's device can take, with the
// defaults, the lower bounds of the setters and the rules by which a
// stacking device combines its components' limits.  Everything here works
// on the record alone (the queue-level setters live with the queue).
#pragma once

#include <tovix/types.h>

// What a queue's device can take (sizes in 512-byte sectors unless named in bytes).
struct queue_limits {
    unsigned long bounce_pfn;
    unsigned long seg_boundary_mask;
    unsigned int max_hw_sectors;
    unsigned int chunk_sectors;
    unsigned int max_sectors;
    unsigned int max_segment_size;
    unsigned int physical_block_size;
    unsigned int alignment_offset;
    unsigned int io_min;
    unsigned int io_opt;
    unsigned int max_discard_sectors;
    unsigned int max_write_same_sectors;
    unsigned int discard_granularity;
    unsigned int discard_alignment;
    unsigned short logical_block_size;
    unsigned short max_segments;
    unsigned short max_integrity_segments;
    unsigned char misaligned;
    unsigned char discard_misaligned;
    unsigned char cluster;
    unsigned char discard_zeroes_data;
    unsigned char raid_partial_stripes_expensive;
};

enum blk_default_limits : unsigned long {
    BLK_MAX_SEGMENTS = 128,
    BLK_SAFE_MAX_SECTORS = 255,
    BLK_DEF_MAX_SECTORS = 1024,
    BLK_MAX_SEGMENT_SIZE = 65536,
    BLK_SEG_BOUNDARY_MASK = 0xFFFFFFFFUL,
};

extern "C" {
void blk_set_default_limits(struct queue_limits *lim);
void blk_set_stacking_limits(struct queue_limits *lim);
void blk_limits_max_hw_sectors(struct queue_limits *limits, unsigned int max_hw_sectors);
void blk_limits_io_min(struct queue_limits *limits, unsigned int min);
void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt);
// 0, or -1 when the bottom device's alignment conflicts with the top's.
int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start);
}
