// Queue-level limit setters, the driver hooks, the installation of a
// make-request function with its queue defaults, and the stacking entry
// points that look through a block device to its queue.
//
// Drivers call these while setting a queue up, before I/O flows; nothing
// here takes the queue lock.
#include <tovix/blkdev.h>
#include <tovix/bootmem.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>

extern "C" {

unsigned long blk_max_low_pfn;
unsigned long blk_max_pfn;

// Congestion thresholds follow nr_requests (block/blk-core.cpp).
void blk_queue_congestion_threshold(struct request_queue *q);

void blk_queue_prep_rq(struct request_queue *q, prep_rq_fn_t *pfn) { q->prep_rq_fn = pfn; }
void blk_queue_unprep_rq(struct request_queue *q, unprep_rq_fn_t *ufn) { q->unprep_rq_fn = ufn; }
void blk_queue_merge_bvec(struct request_queue *q, merge_bvec_fn_t *mbfn) { q->merge_bvec_fn = mbfn; }
void blk_queue_softirq_done(struct request_queue *q, softirq_done_fn_t *fn) { q->softirq_done_fn = fn; }
void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout) { q->rq_timeout = timeout; }
void blk_queue_rq_timed_out(struct request_queue *q, rq_timed_out_fn_t *fn) { q->rq_timed_out_fn = fn; }
void blk_queue_lld_busy(struct request_queue *q, lld_busy_fn_t *fn) { q->lld_busy_fn = fn; }

void blk_queue_make_request(struct request_queue *q, make_request_fn_t *mfn)
{
    q->nr_requests = BLKDEV_MAX_RQ;
    q->make_request_fn = mfn;
    blk_queue_dma_alignment(q, 511);
    blk_queue_congestion_threshold(q);
    q->nr_batching = BLK_BATCH_REQ;
    blk_set_default_limits(&q->limits);
    // A bio-based driver sees every page above low memory bounced.
    blk_queue_bounce_limit(q, (u64)blk_max_low_pfn << PAGE_SHIFT);
}

void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr)
{
    unsigned long b_pfn = (unsigned long)(max_addr >> PAGE_SHIFT);
    q->bounce_gfp = GFP_NOIO_CTX;
    q->limits.bounce_pfn = b_pfn;
    if (b_pfn < blk_max_low_pfn) {
        // A device below low memory needs ISA-DMA bounce pages.
        init_emergency_isa_pool();
        q->bounce_gfp = GFP_NOIO_CTX | GFP_ZONE_DMA;
    }
}

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
    blk_limits_max_hw_sectors(&q->limits, max_hw_sectors);
}

void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors)
{
    BUG_ON(!chunk_sectors || (chunk_sectors & (chunk_sectors - 1)));
    q->limits.chunk_sectors = chunk_sectors;
}

void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int n) { q->limits.max_discard_sectors = n; }
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int n) { q->limits.max_write_same_sectors = n; }

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
    if (!max_segments) {
        max_segments = 1;
        printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segments", (int)max_segments);
    }
    q->limits.max_segments = max_segments;
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
    if (max_size < PAGE_SIZE) {
        max_size = PAGE_SIZE;
        printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segment_size", (int)max_size);
    }
    q->limits.max_segment_size = max_size;
}

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
    if (mask < PAGE_SIZE - 1) {
        mask = PAGE_SIZE - 1;
        printk(KERN_INFO "%s: set to minimum %lx\n", "blk_queue_segment_boundary", mask);
    }
    q->limits.seg_boundary_mask = mask;
}

void blk_queue_logical_block_size(struct request_queue *q, unsigned short size)
{
    q->limits.logical_block_size = size;
    if (q->limits.physical_block_size < size)
        q->limits.physical_block_size = size;
    if (q->limits.io_min < q->limits.physical_block_size)
        q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size)
{
    q->limits.physical_block_size = size;
    if (q->limits.physical_block_size < q->limits.logical_block_size)
        q->limits.physical_block_size = q->limits.logical_block_size;
    if (q->limits.io_min < q->limits.physical_block_size)
        q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset)
{
    q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
    q->limits.misaligned = 0;
}

void blk_queue_io_min(struct request_queue *q, unsigned int min) { blk_limits_io_min(&q->limits, min); }
void blk_queue_io_opt(struct request_queue *q, unsigned int opt) { blk_limits_io_opt(&q->limits, opt); }

void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b)
{
    blk_stack_limits(&t->limits, &b->limits, 0);
}

int bdev_stack_limits(struct queue_limits *t, struct block_device *bdev, sector_t start)
{
    struct request_queue *bq = bdev_get_queue(bdev);
    start += bdev->bd_part ? bdev->bd_part->start_sect : 0;
    return blk_stack_limits(t, &bq->limits, start);
}

void disk_stack_limits(struct gendisk *disk, struct block_device *bdev, sector_t offset)
{
    struct request_queue *t = disk->queue;
    if (bdev_stack_limits(&t->limits, bdev, offset >> 9) < 0) {
        const char *name = bdev->bd_disk ? bdev->bd_disk->disk_name : "?";
        printk(KERN_NOTICE "%s: Warning: Device %s is misaligned\n", disk->disk_name, name);
    }
}

void blk_queue_dma_pad(struct request_queue *q, unsigned int mask) { q->dma_pad_mask = mask; }

void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask)
{
    if (mask > q->dma_pad_mask)
        q->dma_pad_mask = mask;
}

int blk_queue_dma_drain(struct request_queue *q, dma_drain_needed_fn_t *dma_drain_needed, void *buf,
                        unsigned int size)
{
    if (q->limits.max_segments < 2)
        return -EINVAL;
    // One entry is kept for the drain buffer.
    blk_queue_max_segments(q, (unsigned short)(q->limits.max_segments - 1));
    q->dma_drain_needed = dma_drain_needed;
    q->dma_drain_buffer = buf;
    q->dma_drain_size = size;
    return 0;
}

void blk_queue_dma_alignment(struct request_queue *q, int mask) { q->dma_alignment = (unsigned int)mask; }

void blk_queue_update_dma_alignment(struct request_queue *q, int mask)
{
    BUG_ON(mask > (int)PAGE_SIZE);
    if ((unsigned int)mask > q->dma_alignment)
        q->dma_alignment = (unsigned int)mask;
}

void blk_queue_flush(struct request_queue *q, unsigned int flush)
{
    WARN_ON_ONCE(flush & ~(unsigned int)(REQ_FLUSH | REQ_FUA));
    if (WARN_ON_ONCE(!(flush & REQ_FLUSH) && (flush & REQ_FUA)))
        flush &= ~(unsigned int)REQ_FUA;
    q->flush_flags = flush & (unsigned int)(REQ_FLUSH | REQ_FUA);
}

void blk_queue_flush_queueable(struct request_queue *q, bool queueable) { q->flush_not_queueable = !queueable; }

} // extern "C"

static int __init blk_settings_init(void)
{
    blk_max_low_pfn = max_low_pfn - 1;
    blk_max_pfn = max_pfn - 1;
    return 0;
}
subsys_initcall(blk_settings_init);
