// Range operations on a block device: discard, write-same and zero-out.
// Each issues a batch of bios from the caller's task and sleeps until all
// of them completed; the bios may complete in any context and touch the
// on-stack batch only through its atomics and its completion.
#include <tovix/bio.h>
#include <tovix/bitops.h>
#include <tovix/blkdev.h>
#include <tovix/completion.h>
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/x86/pgtable.h>

namespace {

struct bio_batch {
    atomic_t done;
    bitmap_word flags; // bit BIO_F_UPTODATE: every bio so far succeeded
    struct completion *wait;
};

void bio_batch_end_io(struct bio *bio, int err)
{
    auto *bb = (struct bio_batch *)bio->bi_private;
    if (err && err != -EOPNOTSUPP)
        clear_bit(BIO_F_UPTODATE, &bb->flags);
    if (atomic_dec_and_test(&bb->done))
        complete(bb->wait);
    bio_put(bio);
}

void bio_batch_init(struct bio_batch *bb, struct completion *wait)
{
    atomic_set(&bb->done, 1);
    bb->flags = 1u << BIO_F_UPTODATE;
    bb->wait = wait;
}

// Drops the issuer's own count and waits for the bios still out.
void bio_batch_wait(struct bio_batch *bb)
{
    if (!atomic_dec_and_test(&bb->done))
        wait_for_completion_io(bb->wait);
}

struct page *zero_page_of_system() { return pfn_to_page(zero_pfn); }

// The device's discard alignment in bytes: a partition's follows from
// where it starts on the disk.
unsigned int bdev_discard_alignment_bytes(struct block_device *bdev, struct request_queue *q)
{
    if (!bdev->bd_part || bdev->bd_contains == bdev || !bdev->bd_part->partno)
        return q->limits.discard_alignment;
    unsigned int granularity = q->limits.discard_granularity ? q->limits.discard_granularity : 512;
    u64 start_bytes = (u64)bdev->bd_part->start_sect << 9;
    unsigned int offset = (unsigned int)(start_bytes % granularity);
    return (granularity + q->limits.discard_alignment - offset) % granularity;
}

} // namespace

extern "C" {

int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                         unsigned long flags)
{
    struct request_queue *q = bdev_get_queue(bdev);
    if (!q)
        return -ENXIO;
    if (!blk_queue_discard(q))
        return -EOPNOTSUPP;

    unsigned int granularity = q->limits.discard_granularity >> 9;
    if (!granularity)
        granularity = 1;
    const unsigned int alignment = (bdev_discard_alignment_bytes(bdev, q) >> 9) % granularity;

    unsigned int max_discard_sectors = q->limits.max_discard_sectors;
    if (max_discard_sectors > BLK_MAX_DISCARD_SECTORS)
        max_discard_sectors = BLK_MAX_DISCARD_SECTORS;
    max_discard_sectors -= max_discard_sectors % granularity;
    if (!max_discard_sectors)
        return -EOPNOTSUPP;

    unsigned long type = REQ_WRITE | REQ_DISCARD;
    if (flags & BLKDEV_DISCARD_SECURE) {
        if (!blk_queue_secdiscard(q))
            return -EOPNOTSUPP;
        type |= REQ_SECURE;
    }

    DECLARE_COMPLETION(wait);
    struct bio_batch bb;
    bio_batch_init(&bb, &wait);
    int ret = 0;
    struct blk_plug plug;
    blk_start_plug(&plug);
    while (nr_sects) {
        struct bio *bio = bio_alloc(gfp_mask, 1);
        if (!bio) {
            ret = -ENOMEM;
            break;
        }
        sector_t req_sects = nr_sects < max_discard_sectors ? nr_sects : max_discard_sectors;
        sector_t end_sect = sector + req_sects;
        // Every bio but the last ends on the device's discard alignment.
        if (req_sects < nr_sects && (unsigned int)(end_sect % granularity) != alignment) {
            end_sect = ((end_sect - alignment) / granularity) * granularity + alignment;
            req_sects = end_sect - sector;
        }
        bio->bi_iter.bi_sector = sector;
        bio->bi_end_io = bio_batch_end_io;
        bio->bi_bdev = bdev;
        bio->bi_private = &bb;
        bio->bi_iter.bi_size = (unsigned int)(req_sects << 9);
        nr_sects -= req_sects;
        sector = end_sect;
        atomic_inc(&bb.done);
        submit_bio((int)type, bio);
        cond_resched();
    }
    blk_finish_plug(&plug);
    bio_batch_wait(&bb);
    if (!test_bit(BIO_F_UPTODATE, &bb.flags))
        ret = -EIO;
    return ret;
}

int blkdev_issue_write_same(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                            struct page *page)
{
    struct request_queue *q = bdev_get_queue(bdev);
    if (!q)
        return -ENXIO;
    const unsigned int max_write_same_sectors = q->limits.max_write_same_sectors;
    if (!max_write_same_sectors)
        return -EOPNOTSUPP;
    unsigned int lbs = bdev_logical_block_size(bdev);
    if (!lbs)
        lbs = 512;

    DECLARE_COMPLETION(wait);
    struct bio_batch bb;
    bio_batch_init(&bb, &wait);
    int ret = 0;
    while (nr_sects) {
        struct bio *bio = bio_alloc(gfp_mask, 1);
        if (!bio) {
            ret = -ENOMEM;
            break;
        }
        bio->bi_iter.bi_sector = sector;
        bio->bi_end_io = bio_batch_end_io;
        bio->bi_bdev = bdev;
        bio->bi_private = &bb;
        bio->bi_vcnt = 1;
        bio->bi_io_vec->bv_page = page;
        bio->bi_io_vec->bv_offset = 0;
        bio->bi_io_vec->bv_len = lbs;
        sector_t step = nr_sects < max_write_same_sectors ? nr_sects : max_write_same_sectors;
        bio->bi_iter.bi_size = (unsigned int)(step << 9);
        nr_sects -= step;
        sector += step;
        atomic_inc(&bb.done);
        submit_bio((int)(REQ_WRITE | REQ_WRITE_SAME), bio);
    }
    bio_batch_wait(&bb);
    if (!test_bit(BIO_F_UPTODATE, &bb.flags))
        ret = -ENOTSUPP;
    return ret;
}

int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask)
{
    struct request_queue *q = bdev_get_queue(bdev);
    if (q && q->limits.max_write_same_sectors) {
        if (!blkdev_issue_write_same(bdev, sector, nr_sects, gfp_mask, zero_page_of_system()))
            return 0;
        pr_err("%s: WRITE SAME failed. Manually zeroing.\n", bdev->bd_disk->disk_name);
    }

    DECLARE_COMPLETION(wait);
    struct bio_batch bb;
    bio_batch_init(&bb, &wait);
    int ret = 0;
    while (nr_sects) {
        unsigned int nvecs = nr_sects < BIO_MAX_PAGES ? (unsigned int)nr_sects : BIO_MAX_PAGES;
        struct bio *bio = bio_alloc(gfp_mask, nvecs);
        if (!bio) {
            ret = -ENOMEM;
            break;
        }
        bio->bi_iter.bi_sector = sector;
        bio->bi_bdev = bdev;
        bio->bi_end_io = bio_batch_end_io;
        bio->bi_private = &bb;
        while (nr_sects) {
            unsigned int sz = nr_sects < (PAGE_SIZE >> 9) ? (unsigned int)nr_sects : (PAGE_SIZE >> 9);
            unsigned int added = (unsigned int)bio_add_page(bio, zero_page_of_system(), sz << 9, 0);
            nr_sects -= added >> 9;
            sector += added >> 9;
            if (added < (sz << 9))
                break;
        }
        atomic_inc(&bb.done);
        submit_bio(WRITE, bio);
    }
    bio_batch_wait(&bb);
    if (!test_bit(BIO_F_UPTODATE, &bb.flags))
        return -EIO;
    return ret;
}

} // extern "C"
