// The bio side of data integrity: a protection payload per bio, filled in
// the submitter's context before a write and checked after a read on
// "kintegrityd" (verification maps pages and may be slow; never in the
// completion interrupt).  The payload follows the bio through cloning,
// splitting and advancing, and is freed with it.
#include <tovix/bio.h>
#include <tovix/blk_integrity.h>
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/mempool.h>
#include <tovix/mutex.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/workqueue.h>

namespace {

struct kmem_cache *bip_slab;
struct workqueue_struct *kintegrityd_wq;
DEFINE_MUTEX(bip_setup_mutex);

constexpr size_t BIP_OBJECT_SIZE = sizeof(struct bio_integrity_payload) + sizeof(struct bio_vec) * BIP_INLINE_VECS;

// The payload cache and the verification queue, made once.
void bio_integrity_setup(void)
{
    mutex_lock(&bip_setup_mutex);
    if (!kintegrityd_wq) {
        kintegrityd_wq = alloc_workqueue("kintegrityd", WQ_MEM_RECLAIM | WQ_HIGHPRI | WQ_CPU_INTENSIVE, 1);
        if (!kintegrityd_wq)
            panic("Failed to create kintegrityd\n");
    }
    if (!bip_slab) {
        bip_slab = kmem_cache_create("bio_integrity_payload", BIP_OBJECT_SIZE, 0, SLAB_ALIGN_CACHELINE, nullptr);
        if (!bip_slab)
            panic("Failed to create slab\n");
    }
    mutex_unlock(&bip_setup_mutex);
}

int bio_integrity_init(void)
{
    bio_integrity_setup();
    return 0;
}

struct blk_integrity *bio_disk_integrity(struct bio *bio)
{
    if (!bio->bi_bdev || !bio->bi_bdev->bd_disk)
        return nullptr;
    return bio->bi_bdev->bd_disk->integrity;
}

bool bio_has_integrity_pool(const struct bio *bio) { return bio->bi_pool && bio->bi_pool->bio_integrity_pool; }

// Protection bytes for this many 512-byte sectors.
unsigned int bio_integrity_bytes(const struct blk_integrity *bi, unsigned int sectors)
{
    if (bi->sector_size == 4096)
        sectors >>= 3;
    return sectors * bi->tuple_size;
}

// Runs the profile over every data entry of the bio: generation for a
// write, verification (first failure returned) after a read.
int bio_integrity_generate_verify(struct bio *bio, bool generate)
{
    struct blk_integrity *bi = bio_disk_integrity(bio);
    struct bio_integrity_payload *bip = bio->bi_integrity;
    struct blk_integrity_exchg bix;
    // Records are numbered in the disk's own sectors, as the walk below
    // advances them; the bio's address is in 512-byte units.
    sector_t sector = generate ? bio->bi_iter.bi_sector : bip->bip_iter.bi_sector;
    if (bi->sector_size == 4096)
        sector >>= 3;
    char *prot_buf = (char *)bip->bip_buf;
    bix.disk_name = bio->bi_bdev->bd_disk->disk_name;
    bix.sector_size = bi->sector_size;

    struct bio_vec *bv;
    int i;
    bio_for_each_segment_all(bv, bio, i) {
        char *kaddr = (char *)kmap_atomic(bv->bv_page);
        bix.data_buf = kaddr + bv->bv_offset;
        bix.data_size = bv->bv_len;
        bix.prot_buf = prot_buf;
        bix.sector = sector;
        if (generate) {
            bi->generate_fn(&bix);
        } else {
            int ret = bi->verify_fn(&bix);
            if (ret) {
                kunmap_atomic(kaddr);
                return ret;
            }
        }
        unsigned int sectors = bv->bv_len / bi->sector_size;
        sector += sectors;
        prot_buf += sectors * bi->tuple_size;
        kunmap_atomic(kaddr);
    }
    return 0;
}

void bio_integrity_verify_fn(struct work_struct *work)
{
    auto *bip = container_of(work, struct bio_integrity_payload, bip_work);
    struct bio *bio = bip->bip_bio;
    int error = bio_integrity_generate_verify(bio, false);
    // The bio's own callback sees one completion, with the verdict.
    bio->bi_end_io = bip->bip_end_io;
    bio_endio_nodec(bio, error);
}

int bio_integrity_tag(struct bio *bio, void *tag_buf, unsigned int len, bool set)
{
    struct bio_integrity_payload *bip = bio->bi_integrity;
    struct blk_integrity *bi = bio_disk_integrity(bio);
    BUG_ON(!bip->bip_buf);
    if (!bi->tag_size)
        return -1;
    unsigned int nr_sectors = (len + bi->tag_size - 1) / bi->tag_size;
    if (bi->sector_size == 4096)
        nr_sectors >>= 3;
    if (nr_sectors * bi->tuple_size > bip->bip_iter.bi_size) {
        pr_err("%s: tag too big for bio: %u > %u\n", "bio_integrity_tag", nr_sectors * bi->tuple_size,
               bip->bip_iter.bi_size);
        return -1;
    }
    if (set)
        bi->set_tag_fn(bip->bip_buf, tag_buf, nr_sectors);
    else
        bi->get_tag_fn(bip->bip_buf, tag_buf, nr_sectors);
    return 0;
}

} // namespace

subsys_initcall(bio_integrity_init);

extern "C" {

struct bio_integrity_payload *bio_integrity_alloc(struct bio *bio, gfp_t gfp_mask, unsigned int nr_vecs)
{
    struct bio_set *bs = bio->bi_pool;
    struct bio_integrity_payload *bip;
    unsigned int inline_vecs;
    if (!bio_has_integrity_pool(bio)) {
        bip = (struct bio_integrity_payload *)kmalloc(
            sizeof(struct bio_integrity_payload) + sizeof(struct bio_vec) * nr_vecs, gfp_mask);
        inline_vecs = nr_vecs;
    } else {
        bip = (struct bio_integrity_payload *)mempool_alloc(bs->bio_integrity_pool, gfp_mask);
        inline_vecs = BIP_INLINE_VECS;
    }
    if (!bip)
        return nullptr;
    memset(bip, 0, sizeof(*bip));

    if (nr_vecs > inline_vecs) {
        unsigned long idx = 0;
        bip->bip_vec = bvec_alloc(gfp_mask, (int)nr_vecs, &idx, bs->bvec_integrity_pool);
        if (!bip->bip_vec) {
            mempool_free(bip, bs->bio_integrity_pool);
            return nullptr;
        }
        bip->bip_slab = (unsigned short)idx;
        bip->bip_max_vcnt = (unsigned short)bvec_nr_vecs((unsigned short)idx);
    } else {
        bip->bip_vec = bip->bip_inline_vecs;
        bip->bip_slab = BIP_SLAB_INLINE;
        // The room really there: a payload without a set has exactly the
        // entries it asked for, not the set's inline four.
        bip->bip_max_vcnt = (unsigned short)inline_vecs;
    }
    bip->bip_bio = bio;
    bio->bi_integrity = bip;
    return bip;
}

void bio_integrity_free(struct bio *bio)
{
    struct bio_integrity_payload *bip = bio->bi_integrity;
    struct bio_set *bs = bio->bi_pool;
    if (bip->bip_owns_buf)
        kfree(bip->bip_buf);
    if (bio_has_integrity_pool(bio)) {
        if (bip->bip_slab != BIP_SLAB_INLINE)
            bvec_free(bs->bvec_integrity_pool, bip->bip_vec, bip->bip_slab);
        mempool_free(bip, bs->bio_integrity_pool);
    } else {
        kfree(bip);
    }
    bio->bi_integrity = nullptr;
}

int bio_integrity_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
    struct bio_integrity_payload *bip = bio->bi_integrity;
    if (bip->bip_vcnt >= bip->bip_max_vcnt) {
        pr_err("%s: bip_vec full\n", "bio_integrity_add_page");
        return 0;
    }
    struct bio_vec *iv = bip->bip_vec + bip->bip_vcnt;
    iv->bv_page = page;
    iv->bv_len = len;
    iv->bv_offset = offset;
    bip->bip_vcnt++;
    return (int)len;
}

bool bio_integrity_enabled(struct bio *bio)
{
    if (!bio_is_rw(bio))
        return false;
    if (bio_integrity(bio))
        return false;
    struct blk_integrity *bi = bio_disk_integrity(bio);
    if (!bi)
        return false;
    if (bio_data_dir(bio) == READ && bi->verify_fn && (bi->flags & INTEGRITY_FLAG_READ))
        return true;
    if (bio_data_dir(bio) == WRITE && bi->generate_fn && (bi->flags & INTEGRITY_FLAG_WRITE))
        return true;
    return false;
}

int bio_integrity_prep(struct bio *bio)
{
    struct blk_integrity *bi = bio_disk_integrity(bio);
    BUG_ON(!bi);
    BUG_ON(bio_integrity(bio));
    struct request_queue *q = bdev_get_queue(bio->bi_bdev);

    unsigned int len = bio_integrity_bytes(bi, bio_sectors(bio));
    char *buf = (char *)kmalloc(len, GFP_NOIO_CTX | q->bounce_gfp);
    if (!buf) {
        pr_err("could not allocate integrity buffer\n");
        return -ENOMEM;
    }
    unsigned long end = ((unsigned long)buf + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long start = (unsigned long)buf >> PAGE_SHIFT;
    const unsigned int nr_pages = (unsigned int)(end - start);

    struct bio_integrity_payload *bip = bio_integrity_alloc(bio, GFP_NOIO_CTX, nr_pages);
    if (!bip) {
        pr_err("could not allocate data integrity bioset\n");
        kfree(buf);
        return -EIO;
    }
    bip->bip_owns_buf = 1;
    bip->bip_buf = buf;
    bip->bip_iter.bi_size = len;
    bip->bip_iter.bi_sector = bio->bi_iter.bi_sector;

    unsigned int offset = (unsigned int)((unsigned long)buf & ~PAGE_MASK);
    for (unsigned int i = 0; i < nr_pages && len; i++) {
        unsigned int bytes = PAGE_SIZE - offset;
        if (bytes > len)
            bytes = len;
        if (bio_integrity_add_page(bio, virt_to_page(buf), bytes, offset) < (int)bytes) {
            // A buffer the vector cannot describe whole would let the
            // device see records for only part of the data.
            bio_integrity_free(bio);
            return -EIO;
        }
        buf += bytes;
        len -= bytes;
        offset = 0;
    }

    if (bio_data_dir(bio) == READ) {
        bip->bip_end_io = bio->bi_end_io;
        bio->bi_end_io = bio_integrity_endio;
    } else {
        bio_integrity_generate_verify(bio, true);
    }
    return 0;
}

void bio_integrity_endio(struct bio *bio, int error)
{
    struct bio_integrity_payload *bip = bio->bi_integrity;
    BUG_ON(bip->bip_bio != bio);
    if (error) {
        bio->bi_end_io = bip->bip_end_io;
        bio_endio_nodec(bio, error);
        return;
    }
    INIT_WORK(&bip->bip_work, bio_integrity_verify_fn);
    queue_work(kintegrityd_wq, &bip->bip_work);
}

void bio_integrity_advance(struct bio *bio, unsigned int bytes_done)
{
    struct bio_integrity_payload *bip = bio->bi_integrity;
    struct blk_integrity *bi = bio_disk_integrity(bio);
    unsigned int bytes = bio_integrity_bytes(bi, bytes_done >> 9);
    bvec_iter_advance(bip->bip_vec, &bip->bip_iter, bytes);
}

void bio_integrity_trim(struct bio *bio, unsigned int offset, unsigned int sectors)
{
    struct bio_integrity_payload *bip = bio->bi_integrity;
    struct blk_integrity *bi = bio_disk_integrity(bio);
    bio_integrity_advance(bio, offset << 9);
    bip->bip_iter.bi_size = bio_integrity_bytes(bi, sectors);
}

int bio_integrity_clone(struct bio *bio, struct bio *bio_src, gfp_t gfp_mask)
{
    struct bio_integrity_payload *bip_src = bio_src->bi_integrity;
    BUG_ON(!bip_src);
    struct bio_integrity_payload *bip = bio_integrity_alloc(bio, gfp_mask, bip_src->bip_vcnt);
    if (!bip)
        return -EIO;
    memcpy(bip->bip_vec, bip_src->bip_vec, bip_src->bip_vcnt * sizeof(struct bio_vec));
    bip->bip_vcnt = bip_src->bip_vcnt;
    bip->bip_iter = bip_src->bip_iter;
    return 0;
}

int bio_integrity_tag_size(struct bio *bio)
{
    struct blk_integrity *bi = bio_disk_integrity(bio);
    BUG_ON(bio->bi_iter.bi_size == 0);
    return (int)(bi->tag_size * (bio->bi_iter.bi_size / bi->sector_size));
}

int bio_integrity_set_tag(struct bio *bio, void *tag_buf, unsigned int len)
{
    BUG_ON(bio_data_dir(bio) != WRITE);
    return bio_integrity_tag(bio, tag_buf, len, true);
}

int bio_integrity_get_tag(struct bio *bio, void *tag_buf, unsigned int len)
{
    BUG_ON(bio_data_dir(bio) != READ);
    return bio_integrity_tag(bio, tag_buf, len, false);
}

int bioset_integrity_create(struct bio_set *bs, int pool_size)
{
    if (bs->bio_integrity_pool)
        return 0;
    bio_integrity_setup();
    bs->bio_integrity_pool = mempool_create_slab_pool(pool_size, bip_slab);
    if (!bs->bio_integrity_pool)
        return -1;
    bs->bvec_integrity_pool = biovec_create_pool(pool_size);
    if (!bs->bvec_integrity_pool) {
        mempool_destroy(bs->bio_integrity_pool);
        bs->bio_integrity_pool = nullptr;
        return -1;
    }
    return 0;
}

void bioset_integrity_free(struct bio_set *bs)
{
    if (bs->bio_integrity_pool) {
        mempool_destroy(bs->bio_integrity_pool);
        bs->bio_integrity_pool = nullptr;
    }
    if (bs->bvec_integrity_pool) {
        mempool_destroy(bs->bvec_integrity_pool);
        bs->bvec_integrity_pool = nullptr;
    }
}

} // extern "C"
