// Bouncing: a device that reaches memory only below its queue's bounce
// limit never sees a page above it.  Such a bio is replaced by a clone
// whose high pages are swapped for pages of a reserve pool; a write's data
// is copied in before submission, a read's is copied back at completion.
// Completion may run in interrupt context: it only copies (interrupts
// off), returns pool pages and completes the source bio.
#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/mempool.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/mutex.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/vmstat.h>

namespace {

mempool_t *page_pool;
mempool_t *isa_page_pool;
DEFINE_MUTEX(isa_pool_mutex);

void *mempool_alloc_pages_isa(gfp_t gfp_mask, void *data)
{
    return mempool_alloc_pages(gfp_mask | GFP_ZONE_DMA, data);
}

// Copies every bounced segment of the source back from the clone.
void copy_to_high_bio_irq(struct bio *to, struct bio *from)
{
    struct bvec_iter iter;
    struct bio_vec tovec;
    struct bio_vec *fromvec = from->bi_io_vec;
    bio_for_each_segment(tovec, to, iter) {
        if (tovec.bv_page != fromvec->bv_page) {
            // The clone's page holds the data at the source segment's offset.
            char *vfrom = (char *)page_address(fromvec->bv_page) + tovec.bv_offset;
            unsigned long flags;
            local_irq_save(flags);
            char *vto = (char *)kmap_atomic(tovec.bv_page);
            memcpy(vto + tovec.bv_offset, vfrom, tovec.bv_len);
            kunmap_atomic(vto);
            local_irq_restore(flags);
        }
        fromvec++;
    }
}

void bounce_end_io(struct bio *bio, mempool_t *pool, int err)
{
    auto *bio_orig = (struct bio *)bio->bi_private;
    if (bio_flagged(bio, BIO_F_EOPNOTSUPP))
        bio_set_flag(bio_orig, BIO_F_EOPNOTSUPP);
    // Pair the clone's entries with the source's segments from the
    // source's own position: only pages the clone swapped are ours.
    struct bio_vec *bvec = bio->bi_io_vec;
    struct bvec_iter iter;
    struct bio_vec orig_vec;
    bio_for_each_segment(orig_vec, bio_orig, iter) {
        if (bvec->bv_page != orig_vec.bv_page) {
            dec_zone_page_state(bvec->bv_page, NR_BOUNCE);
            mempool_free(bvec->bv_page, pool);
        }
        bvec++;
    }
    bio_endio(bio_orig, err);
    bio_put(bio);
}

void bounce_end_io_write(struct bio *bio, int err) { bounce_end_io(bio, page_pool, err); }
void bounce_end_io_write_isa(struct bio *bio, int err) { bounce_end_io(bio, isa_page_pool, err); }

void __bounce_end_io_read(struct bio *bio, mempool_t *pool, int err)
{
    auto *bio_orig = (struct bio *)bio->bi_private;
    if (bio_flagged(bio, BIO_F_UPTODATE))
        copy_to_high_bio_irq(bio_orig, bio);
    bounce_end_io(bio, pool, err);
}

void bounce_end_io_read(struct bio *bio, int err) { __bounce_end_io_read(bio, page_pool, err); }
void bounce_end_io_read_isa(struct bio *bio, int err) { __bounce_end_io_read(bio, isa_page_pool, err); }

void __blk_queue_bounce(struct request_queue *q, struct bio **bio_orig, mempool_t *pool)
{
    const int rw = bio_data_dir(*bio_orig);
    struct bvec_iter iter;
    struct bio_vec from;
    bool bounce = false;
    bio_for_each_segment(from, *bio_orig, iter) {
        if (page_to_pfn(from.bv_page) > q->limits.bounce_pfn) {
            bounce = true;
            break;
        }
    }
    if (!bounce)
        return;

    struct bio *bio = bio_clone_bioset(*bio_orig, GFP_NOIO_CTX, fs_bio_set);
    struct bio_vec *to;
    int i;
    bio_for_each_segment_all(to, bio, i) {
        struct page *page = to->bv_page;
        if (page_to_pfn(page) <= q->limits.bounce_pfn)
            continue;
        to->bv_page = (struct page *)mempool_alloc(pool, q->bounce_gfp);
        inc_zone_page_state(to->bv_page, NR_BOUNCE);
        if (rw == WRITE) {
            char *vfrom = (char *)kmap_atomic(page);
            memcpy((char *)page_address(to->bv_page) + to->bv_offset, vfrom + to->bv_offset, to->bv_len);
            kunmap_atomic(vfrom);
        }
    }
    bio_set_flag(bio, BIO_F_BOUNCED);
    if (pool == page_pool)
        bio->bi_end_io = rw == WRITE ? bounce_end_io_write : bounce_end_io_read;
    else
        bio->bi_end_io = rw == WRITE ? bounce_end_io_write_isa : bounce_end_io_read_isa;
    bio->bi_private = *bio_orig;
    *bio_orig = bio;
}

int init_emergency_pool(void)
{
    // Without high memory no default queue ever needs a bounce page.
    if (blk_max_pfn <= blk_max_low_pfn)
        return 0;
    page_pool = mempool_create_page_pool(BOUNCE_POOL_SIZE, 0);
    BUG_ON(!page_pool);
    pr_info("bounce: pool size: %d pages\n", BOUNCE_POOL_SIZE);
    return 0;
}

} // namespace

device_initcall(init_emergency_pool);

extern "C" {

int init_emergency_isa_pool(void)
{
    mutex_lock(&isa_pool_mutex);
    if (!isa_page_pool) {
        isa_page_pool = mempool_create(ISA_POOL_SIZE, mempool_alloc_pages_isa, mempool_free_pages, (void *)0);
        BUG_ON(!isa_page_pool);
        pr_info("bounce: isa pool size: %d pages\n", ISA_POOL_SIZE);
    }
    mutex_unlock(&isa_pool_mutex);
    return 0;
}

void blk_queue_bounce(struct request_queue *q, struct bio **bio_orig)
{
    if (!bio_has_data(*bio_orig))
        return;
    mempool_t *pool;
    if (!(q->bounce_gfp & GFP_ZONE_DMA)) {
        if (q->limits.bounce_pfn >= blk_max_pfn)
            return;
        pool = page_pool;
    } else {
        BUG_ON(!isa_page_pool);
        pool = isa_page_pool;
    }
    BUG_ON(!pool);
    __blk_queue_bounce(q, bio_orig, pool);
}

} // extern "C"
