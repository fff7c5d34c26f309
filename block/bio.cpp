// Bios and bio sets: allocation with reserve pools and the rescuer,
// segment vectors by size class, references, cloning, splitting, chaining,
// completion, adding pages and the small data operations.
//
// bio_put and bio_endio may run in any context; the set registry
// (`bio_slab_lock`) and set creation and destruction sleep.  The rescuer
// only ever takes bios off the current task's own pending list.
#include <tovix/iocontext.h>
#include <tovix/bio.h>
#include <tovix/blk-cgroup.h>
#include <tovix/blk_integrity.h>
#include <tovix/blkdev.h>
#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/kernel.h>
#include <tovix/mempool.h>
#include <tovix/mutex.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

struct bio_slab {
    struct kmem_cache *slab;
    unsigned int slab_ref;
    unsigned int slab_size;
    char name[8];
};

DEFINE_MUTEX(bio_slab_lock);
struct bio_slab *bio_slabs;
unsigned int bio_slab_nr, bio_slab_max;

constexpr unsigned int bio_object_size(unsigned int front_pad)
{
    return front_pad + sizeof(struct bio) + BIO_INLINE_VECS * sizeof(struct bio_vec);
}

// A shared cache for this object size, or a new one (null when none can be had).
struct kmem_cache *bio_find_or_create_slab(unsigned int extra_size)
{
    unsigned int sz = sizeof(struct bio) + extra_size;
    struct kmem_cache *slab = nullptr;
    struct bio_slab *bslab, *new_bio_slab;
    unsigned int i, entry = ~0u;

    mutex_lock(&bio_slab_lock);
    for (i = 0; i < bio_slab_nr; i++) {
        bslab = &bio_slabs[i];
        if (!bslab->slab && entry == ~0u)
            entry = i;
        else if (bslab->slab_size == sz) {
            slab = bslab->slab;
            bslab->slab_ref++;
            break;
        }
    }
    if (slab)
        goto out_unlock;

    if (bio_slab_nr == bio_slab_max && entry == ~0u) {
        unsigned int new_max = bio_slab_max << 1;
        new_bio_slab = (struct bio_slab *)krealloc(bio_slabs, new_max * sizeof(struct bio_slab), GFP_KERNEL_CTX);
        if (!new_bio_slab)
            goto out_unlock;
        memset(new_bio_slab + bio_slab_max, 0, (new_max - bio_slab_max) * sizeof(struct bio_slab));
        bio_slab_max = new_max;
        bio_slabs = new_bio_slab;
    }
    if (entry == ~0u)
        entry = bio_slab_nr++;

    bslab = &bio_slabs[entry];
    snprintf(bslab->name, sizeof(bslab->name), "bio-%d", (int)entry);
    slab = kmem_cache_create(bslab->name, sz, 0, SLAB_ALIGN_CACHELINE, nullptr);
    if (!slab)
        goto out_unlock;
    bslab->slab = slab;
    bslab->slab_ref = 1;
    bslab->slab_size = sz;
out_unlock:
    mutex_unlock(&bio_slab_lock);
    return slab;
}

void bio_put_slab(struct bio_set *bs)
{
    struct bio_slab *bslab = nullptr;
    unsigned int i;

    mutex_lock(&bio_slab_lock);
    for (i = 0; i < bio_slab_nr; i++) {
        if (bs->bio_slab == bio_slabs[i].slab) {
            bslab = &bio_slabs[i];
            break;
        }
    }
    if (WARN(!bslab, KERN_ERR "bio: unable to find slab!\n"))
        goto out;
    WARN_ON(!bslab->slab_ref);
    if (bslab->slab_ref && --bslab->slab_ref == 0) {
        kmem_cache_destroy(bslab->slab);
        bslab->slab = nullptr;
        bslab->slab_size = 0;
    }
out:
    mutex_unlock(&bio_slab_lock);
}

void __bio_free(struct bio *bio)
{
    bio_disassociate_task(bio);
    if (bio->bi_integrity)
        bio_integrity_free(bio);
}

void bio_free(struct bio *bio)
{
    struct bio_set *bs = bio->bi_pool;
    __bio_free(bio);
    if (bs) {
        if (bio_flagged(bio, BIO_F_OWNS_VEC))
            bvec_free(bs->bvec_pool, bio->bi_io_vec, (unsigned int)BIO_POOL_IDX(bio));
        mempool_free((char *)bio - bs->front_pad, bs->bio_pool);
    } else {
        kfree(bio);
    }
}

void bio_alloc_rescue(struct work_struct *work)
{
    struct bio_set *bs = container_of(work, struct bio_set, rescue_work);
    for (;;) {
        spin_lock(&bs->rescue_lock);
        struct bio *bio = bio_list_pop(&bs->rescue_list);
        spin_unlock(&bs->rescue_lock);
        if (!bio)
            break;
        generic_make_request(bio);
    }
}

// Hands the bios of this set parked on the current task's pending list to
// the set's rescuer: the allocation about to block may need them to finish.
void punt_bios_to_rescuer(struct bio_set *bs)
{
    struct bio_list punt, nopunt;
    struct bio *bio;

    bio_list_init(&punt);
    bio_list_init(&nopunt);
    while ((bio = bio_list_pop(current->bio_list)))
        bio_list_add(bio->bi_pool == bs ? &punt : &nopunt, bio);
    *current->bio_list = nopunt;

    spin_lock(&bs->rescue_lock);
    bio_list_merge(&bs->rescue_list, &punt);
    spin_unlock(&bs->rescue_lock);
    queue_work(bs->rescue_workqueue, &bs->rescue_work);
}

void submit_bio_wait_endio(struct bio *bio, int error)
{
    auto *ret = (struct submit_bio_ret *)bio->bi_private;
    ret->error = error;
    complete(&ret->event);
}

} // namespace

extern "C" {

struct bio_set *fs_bio_set;

struct biovec_slab bvec_slabs[BIOVEC_NR_POOLS] = {
    {1, "biovec-1", nullptr},   {4, "biovec-4", nullptr},     {16, "biovec-16", nullptr},
    {64, "biovec-64", nullptr}, {128, "biovec-128", nullptr}, {BIO_MAX_PAGES, "biovec-256", nullptr},
};

void bvec_iter_advance(const struct bio_vec *bv, struct bvec_iter *iter, unsigned int bytes)
{
    if (WARN_ONCE(bytes > iter->bi_size, "Attempted to advance past end of bvec iter\n")) {
        iter->bi_size = 0;
        return;
    }
    while (bytes) {
        unsigned int len = bvec_iter_len(bv, *iter);
        if (len > bytes)
            len = bytes;
        bytes -= len;
        iter->bi_size -= len;
        iter->bi_bvec_done += len;
        if (iter->bi_bvec_done == bv[iter->bi_idx].bv_len) {
            iter->bi_bvec_done = 0;
            iter->bi_idx++;
        }
    }
}

unsigned int bvec_nr_vecs(unsigned short idx) { return (unsigned int)bvec_slabs[idx].nr_vecs; }

void bvec_free(mempool_t *pool, struct bio_vec *bv, unsigned int idx)
{
    BUG_ON(idx >= BIOVEC_NR_POOLS);
    if (idx == BIOVEC_MAX_IDX)
        mempool_free(bv, pool);
    else
        kmem_cache_free(bvec_slabs[idx].slab, bv);
}

struct bio_vec *bvec_alloc(gfp_t gfp_mask, int nr, unsigned long *idx, mempool_t *pool)
{
    struct bio_vec *bvl;

    switch (nr) {
    case 1: *idx = 0; break;
    case 2 ... 4: *idx = 1; break;
    case 5 ... 16: *idx = 2; break;
    case 17 ... 64: *idx = 3; break;
    case 65 ... 128: *idx = 4; break;
    case 129 ... BIO_MAX_PAGES: *idx = 5; break;
    default: return nullptr;
    }

    if (*idx == BIOVEC_MAX_IDX) {
fallback:
        bvl = (struct bio_vec *)mempool_alloc(pool, gfp_mask);
    } else {
        // Try the class cache without sleeping or dipping into reserves
        // first; only a caller that may sleep falls back to the reserve.
        gfp_t restricted = (gfp_mask & ~(GFP_MAY_WAIT | GFP_MAY_IO)) | GFP_NO_RESERVES | GFP_FAIL_FAST | GFP_QUIET;
        bvl = (struct bio_vec *)kmem_cache_alloc(bvec_slabs[*idx].slab, restricted);
        if (!bvl && (gfp_mask & GFP_MAY_WAIT)) {
            *idx = BIOVEC_MAX_IDX;
            goto fallback;
        }
    }
    return bvl;
}

mempool_t *biovec_create_pool(int pool_entries)
{
    return mempool_create_slab_pool(pool_entries, bvec_slabs[BIOVEC_MAX_IDX].slab);
}

void bio_init(struct bio *bio)
{
    memset(bio, 0, sizeof(*bio));
    bio->bi_flags = 1ul << BIO_F_UPTODATE;
    atomic_set(&bio->bi_remaining, 1);
    atomic_set(&bio->bi_cnt, 1);
}

void bio_reset(struct bio *bio)
{
    unsigned long flags = bio->bi_flags & (~0ul << BIO_RESET_BITS);
    __bio_free(bio);
    memset(bio, 0, BIO_RESET_BYTES);
    bio->bi_flags = flags | (1ul << BIO_F_UPTODATE);
    atomic_set(&bio->bi_remaining, 1);
}

struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs)
{
    gfp_t saved_gfp = gfp_mask;
    unsigned int front_pad, inline_vecs;
    unsigned long idx = BIO_POOL_NONE;
    struct bio_vec *bvl = nullptr;
    struct bio *bio;
    void *p;

    if (nr_iovecs < 0)
        return nullptr;
    if (!bs) {
        if ((unsigned int)nr_iovecs > BIO_KMALLOC_MAX_VECS)
            return nullptr;
        p = kmalloc(sizeof(struct bio) + (size_t)nr_iovecs * sizeof(struct bio_vec), gfp_mask);
        front_pad = 0;
        inline_vecs = (unsigned int)nr_iovecs;
    } else {
        // Below generic_make_request our submitted bios wait on the
        // pending list; blocking on the reserve they would refill would
        // deadlock, so try without sleeping first and hand them to the
        // rescuer before sleeping.
        if (current->bio_list && !bio_list_empty(current->bio_list))
            gfp_mask &= ~GFP_MAY_WAIT;
        p = mempool_alloc(bs->bio_pool, gfp_mask);
        if (!p && gfp_mask != saved_gfp) {
            punt_bios_to_rescuer(bs);
            gfp_mask = saved_gfp;
            p = mempool_alloc(bs->bio_pool, gfp_mask);
        }
        front_pad = bs->front_pad;
        inline_vecs = BIO_INLINE_VECS;
    }
    if (!p)
        return nullptr;

    bio = (struct bio *)((char *)p + front_pad);
    bio_init(bio);

    if ((unsigned int)nr_iovecs > inline_vecs) {
        bvl = bvec_alloc(gfp_mask, nr_iovecs, &idx, bs->bvec_pool);
        if (!bvl && gfp_mask != saved_gfp) {
            punt_bios_to_rescuer(bs);
            gfp_mask = saved_gfp;
            bvl = bvec_alloc(gfp_mask, nr_iovecs, &idx, bs->bvec_pool);
        }
        if (!bvl) {
            mempool_free(p, bs->bio_pool);
            return nullptr;
        }
        bio_set_flag(bio, BIO_F_OWNS_VEC);
    } else if (nr_iovecs) {
        bvl = bio->bi_inline_vecs;
    }

    bio->bi_pool = bs;
    bio->bi_flags = (bio->bi_flags & ~(0xful << BIO_POOL_OFFSET)) | (idx << BIO_POOL_OFFSET);
    bio->bi_max_vecs = (unsigned short)nr_iovecs;
    bio->bi_io_vec = bvl;
    return bio;
}

void bio_get(struct bio *bio) { atomic_inc(&bio->bi_cnt); }

void bio_put(struct bio *bio)
{
    BUG_ON(!atomic_read(&bio->bi_cnt));
    if (atomic_dec_and_test(&bio->bi_cnt))
        bio_free(bio);
}

int bio_phys_segments(struct request_queue *q, struct bio *bio)
{
    if (!bio_flagged(bio, BIO_F_SEG_VALID))
        blk_recount_segments(q, bio);
    return (int)bio->bi_phys_segments;
}

void __bio_clone_fast(struct bio *bio, struct bio *bio_src)
{
    BUG_ON(bio->bi_pool && BIO_POOL_IDX(bio) != BIO_POOL_NONE);
    bio->bi_bdev = bio_src->bi_bdev;
    bio_set_flag(bio, BIO_F_CLONED);
    bio->bi_rw = bio_src->bi_rw;
    bio->bi_iter = bio_src->bi_iter;
    bio->bi_io_vec = bio_src->bi_io_vec;
}

struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp_mask, struct bio_set *bs)
{
    struct bio *b = bio_alloc_bioset(gfp_mask, 0, bs);
    if (!b)
        return nullptr;
    __bio_clone_fast(b, bio);
    if (bio_integrity(bio) && bio_integrity_clone(b, bio, gfp_mask) < 0) {
        bio_put(b);
        return nullptr;
    }
    return b;
}

struct bio *bio_clone_bioset(struct bio *bio_src, gfp_t gfp_mask, struct bio_set *bs)
{
    struct bvec_iter iter;
    struct bio_vec bv;
    struct bio *bio;
    int nr = 0;

    if (bio_is_discard_like(bio_src)) {
        nr = 1;
    } else {
        bio_for_each_segment(bv, bio_src, iter) nr++;
    }
    bio = bio_alloc_bioset(gfp_mask, nr, bs);
    if (!bio)
        return nullptr;

    bio->bi_bdev = bio_src->bi_bdev;
    bio->bi_rw = bio_src->bi_rw;
    bio->bi_iter.bi_sector = bio_src->bi_iter.bi_sector;
    bio->bi_iter.bi_size = bio_src->bi_iter.bi_size;

    if (bio_src->bi_rw & REQ_DISCARD) {
        // A discard carries no data.
    } else if (bio_src->bi_rw & REQ_WRITE_SAME) {
        bio->bi_io_vec[bio->bi_vcnt++] = bio_src->bi_io_vec[0];
    } else {
        bio_for_each_segment(bv, bio_src, iter) bio->bi_io_vec[bio->bi_vcnt++] = bv;
    }

    if (bio_integrity(bio_src) && bio_integrity_clone(bio, bio_src, gfp_mask) < 0) {
        bio_put(bio);
        return nullptr;
    }
    return bio;
}

// Adds a page within max_sectors and the queue's segment rules.
static int __bio_add_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
                          unsigned int offset, unsigned int max_sectors)
{
    struct bio_vec *bvec;

    if (bio_flagged(bio, BIO_F_CLONED))
        return 0;
    if (((bio->bi_iter.bi_size + len) >> SECTOR_SHIFT) > max_sectors)
        return 0;

    if (bio->bi_vcnt > 0) {
        struct bio_vec *prev = &bio->bi_io_vec[bio->bi_vcnt - 1];
        if (page == prev->bv_page && offset == prev->bv_offset + prev->bv_len) {
            unsigned int prev_bv_len = prev->bv_len;
            prev->bv_len += len;
            if (q->merge_bvec_fn) {
                struct bvec_merge_data bvm = {
                    .bi_bdev = bio->bi_bdev,
                    .bi_sector = bio->bi_iter.bi_sector,
                    .bi_size = bio->bi_iter.bi_size - prev_bv_len,
                    .bi_rw = bio->bi_rw,
                };
                if ((unsigned int)q->merge_bvec_fn(q, &bvm, prev) < prev->bv_len) {
                    prev->bv_len -= len;
                    return 0;
                }
            }
            bio->bi_iter.bi_size += len;
            return (int)len;
        }
        // A device that cannot take gaps needs each page to start where
        // the last one ended on a page boundary.
        if (queue_flag_test(q, QF_SG_GAPS) && (offset || ((prev->bv_offset + prev->bv_len) & (PAGE_SIZE - 1))))
            return 0;
    }

    if (bio->bi_vcnt >= bio->bi_max_vecs)
        return 0;
    if (bio->bi_phys_segments >= q->limits.max_segments) {
        blk_recount_segments(q, bio);
        if (bio->bi_phys_segments >= q->limits.max_segments)
            return 0;
    }

    bvec = &bio->bi_io_vec[bio->bi_vcnt];
    bvec->bv_page = page;
    bvec->bv_len = len;
    bvec->bv_offset = offset;

    if (q->merge_bvec_fn) {
        struct bvec_merge_data bvm = {
            .bi_bdev = bio->bi_bdev,
            .bi_sector = bio->bi_iter.bi_sector,
            .bi_size = bio->bi_iter.bi_size,
            .bi_rw = bio->bi_rw,
        };
        if ((unsigned int)q->merge_bvec_fn(q, &bvm, bvec) < bvec->bv_len) {
            bvec->bv_page = nullptr;
            bvec->bv_len = 0;
            bvec->bv_offset = 0;
            return 0;
        }
    }

    // Joining the previous entry physically may lower the count below the sum.
    if (bio->bi_vcnt > 0 && bvec_to_phys(bvec - 1) + (bvec - 1)->bv_len == bvec_to_phys(bvec))
        bio_clear_flag(bio, BIO_F_SEG_VALID);
    bio->bi_vcnt++;
    bio->bi_phys_segments++;
    bio->bi_iter.bi_size += len;
    return (int)len;
}

int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
                    unsigned int offset)
{
    return __bio_add_page(q, bio, page, len, offset, q->limits.max_hw_sectors);
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
    struct request_queue *q = bdev_get_queue(bio->bi_bdev);
    unsigned int max_sectors = blk_max_size_offset(q, bio->bi_iter.bi_sector);
    // One oversized page may always start a bio.
    if (max_sectors < (len >> SECTOR_SHIFT) && !bio->bi_iter.bi_size)
        max_sectors = len >> SECTOR_SHIFT;
    return __bio_add_page(q, bio, page, len, offset, max_sectors);
}

int bio_get_nr_vecs(struct block_device *bdev)
{
    struct request_queue *q = bdev_get_queue(bdev);
    unsigned int nr = (q->limits.max_sectors >> (PAGE_SHIFT - SECTOR_SHIFT)) + 1;
    if (nr > q->limits.max_segments)
        nr = q->limits.max_segments;
    if (nr > BIO_MAX_PAGES)
        nr = BIO_MAX_PAGES;
    return (int)nr;
}

void bio_advance(struct bio *bio, unsigned int bytes)
{
    if (bio_integrity(bio))
        bio_integrity_advance(bio, bytes);
    bio_advance_iter(bio, &bio->bi_iter, bytes);
}

void bio_trim(struct bio *bio, int offset, int size)
{
    size <<= SECTOR_SHIFT;
    if (offset == 0 && (unsigned int)size == bio->bi_iter.bi_size)
        return;
    bio_clear_flag(bio, BIO_F_SEG_VALID);
    bio_advance(bio, (unsigned int)offset << SECTOR_SHIFT);
    bio->bi_iter.bi_size = (unsigned int)size;
}

struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs)
{
    BUG_ON(sectors <= 0);
    BUG_ON((unsigned int)sectors >= bio_sectors(bio));

    struct bio *split = bio_clone_fast(bio, gfp, bs);
    if (!split)
        return nullptr;
    split->bi_iter.bi_size = (unsigned int)sectors << SECTOR_SHIFT;
    if (bio_integrity(split))
        bio_integrity_trim(split, 0, (unsigned int)sectors);
    bio_advance(bio, split->bi_iter.bi_size);
    return split;
}

void bio_chain_endio(struct bio *bio, int error)
{
    bio_endio((struct bio *)bio->bi_private, error);
    bio_put(bio);
}

void bio_chain(struct bio *bio, struct bio *parent)
{
    BUG_ON(bio->bi_private || bio->bi_end_io);
    bio->bi_private = parent;
    bio->bi_end_io = bio_chain_endio;
    atomic_inc(&parent->bi_remaining);
}

void bio_endio(struct bio *bio, int error)
{
    // Iterative so that a long chain of children does not grow the stack.
    while (bio) {
        BUG_ON(atomic_read(&bio->bi_remaining) <= 0);
        if (error)
            bio_clear_flag(bio, BIO_F_UPTODATE);
        else if (!bio_flagged(bio, BIO_F_UPTODATE))
            error = -EIO;

        if (!atomic_dec_and_test(&bio->bi_remaining))
            return;

        if (bio->bi_end_io == bio_chain_endio) {
            struct bio *parent = (struct bio *)bio->bi_private;
            bio_put(bio);
            bio = parent;
        } else {
            if (bio->bi_end_io)
                bio->bi_end_io(bio, error);
            bio = nullptr;
        }
    }
}

void bio_endio_nodec(struct bio *bio, int error)
{
    atomic_inc(&bio->bi_remaining);
    bio_endio(bio, error);
}

int submit_bio_wait(int rw, struct bio *bio)
{
    struct submit_bio_ret ret;
    init_completion(&ret.event);
    ret.error = 0;
    bio->bi_private = &ret;
    bio->bi_end_io = submit_bio_wait_endio;
    submit_bio(rw | (int)REQ_SYNC, bio);
    wait_for_completion(&ret.event);
    return ret.error;
}

void zero_fill_bio(struct bio *bio)
{
    struct bvec_iter iter;
    struct bio_vec bv;
    bio_for_each_segment(bv, bio, iter) {
        unsigned long flags;
        local_irq_save(flags);
        char *data = (char *)kmap_atomic(bv.bv_page);
        memset(data + bv.bv_offset, 0, bv.bv_len);
        kunmap_atomic(data);
        local_irq_restore(flags);
    }
}

void bio_copy_data(struct bio *dst, struct bio *src)
{
    struct bvec_iter src_iter = src->bi_iter, dst_iter = dst->bi_iter;

    for (;;) {
        if (!src_iter.bi_size) {
            src = src->bi_next;
            if (!src)
                break;
            src_iter = src->bi_iter;
        }
        if (!dst_iter.bi_size) {
            dst = dst->bi_next;
            if (!dst)
                break;
            dst_iter = dst->bi_iter;
        }
        struct bio_vec s = bvec_iter_bvec(src->bi_io_vec, src_iter);
        struct bio_vec d = bvec_iter_bvec(dst->bi_io_vec, dst_iter);
        unsigned int bytes = s.bv_len < d.bv_len ? s.bv_len : d.bv_len;

        char *src_p = (char *)kmap_atomic(s.bv_page);
        char *dst_p = (char *)kmap_atomic(d.bv_page);
        memcpy(dst_p + d.bv_offset, src_p + s.bv_offset, bytes);
        kunmap_atomic(dst_p);
        kunmap_atomic(src_p);

        bio_advance_iter(src, &src_iter, bytes);
        bio_advance_iter(dst, &dst_iter, bytes);
    }
}

int bio_alloc_pages(struct bio *bio, gfp_t gfp_mask)
{
    for (int i = 0; i < bio->bi_vcnt; i++) {
        struct bio_vec *bv = &bio->bi_io_vec[i];
        bv->bv_page = alloc_page(gfp_mask);
        if (!bv->bv_page) {
            while (--i >= 0)
                __free_page(bio->bi_io_vec[i].bv_page);
            return -ENOMEM;
        }
    }
    return 0;
}

int bio_associate_current(struct bio *bio)
{
    if (bio->bi_ioc)
        return -EBUSY;
    struct io_context *ioc = current->io_context;
    if (!ioc)
        return -ENOENT;
    // A plain reference: the bio keeps the context, not the task's activity.
    get_io_context(ioc);
    bio->bi_ioc = ioc;
    rcu_read_lock();
    struct cgroup_subsys_state *css = task_css(current, blkio_cgrp_id);
    if (css && css_tryget(css))
        bio->bi_css = css;
    rcu_read_unlock();
    return 0;
}

void bio_disassociate_task(struct bio *bio)
{
    if (bio->bi_ioc) {
        put_io_context(bio->bi_ioc);
        bio->bi_ioc = nullptr;
    }
    if (bio->bi_css) {
        css_put(bio->bi_css);
        bio->bi_css = nullptr;
    }
}

void bioset_free(struct bio_set *bs)
{
    if (bs->rescue_workqueue)
        destroy_workqueue(bs->rescue_workqueue);
    if (bs->bio_pool)
        mempool_destroy(bs->bio_pool);
    if (bs->bvec_pool)
        mempool_destroy(bs->bvec_pool);
    bioset_integrity_free(bs);
    bio_put_slab(bs);
    kfree(bs);
}

struct bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad)
{
    auto *bs = (struct bio_set *)kzalloc(sizeof(struct bio_set), GFP_KERNEL_CTX);
    if (!bs)
        return nullptr;
    bs->front_pad = front_pad;
    spin_lock_init(&bs->rescue_lock);
    bio_list_init(&bs->rescue_list);
    INIT_WORK(&bs->rescue_work, bio_alloc_rescue);

    bs->bio_slab = bio_find_or_create_slab(bio_object_size(front_pad) - (unsigned int)sizeof(struct bio));
    if (!bs->bio_slab) {
        kfree(bs);
        return nullptr;
    }
    bs->bio_pool = mempool_create_slab_pool((int)pool_size, bs->bio_slab);
    if (!bs->bio_pool)
        goto bad;
    bs->bvec_pool = biovec_create_pool((int)pool_size);
    if (!bs->bvec_pool)
        goto bad;
    bs->rescue_workqueue = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
    if (!bs->rescue_workqueue)
        goto bad;
    return bs;
bad:
    bioset_free(bs);
    return nullptr;
}

} // extern "C"

static int __init init_bio(void)
{
    bio_slab_max = 2;
    bio_slab_nr = 0;
    bio_slabs = (struct bio_slab *)kzalloc(bio_slab_max * sizeof(struct bio_slab), GFP_KERNEL_CTX);
    if (!bio_slabs)
        panic("bio: can't allocate bios\n");

    // Classes of at most the inline count get no cache.
    for (unsigned int i = 0; i < BIOVEC_NR_POOLS; i++) {
        struct biovec_slab *bvs = &bvec_slabs[i];
        if ((unsigned int)bvs->nr_vecs <= BIO_INLINE_VECS) {
            bvs->slab = nullptr;
            continue;
        }
        bvs->slab = kmem_cache_create(bvs->name, (size_t)bvs->nr_vecs * sizeof(struct bio_vec), 0,
                                      SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE, nullptr);
    }

    fs_bio_set = bioset_create(BIO_POOL_SIZE, 0);
    if (!fs_bio_set)
        panic("bio: can't allocate bios\n");
    if (bioset_integrity_create(fs_bio_set, BIO_POOL_SIZE))
        panic("bio: can't create integrity pool\n");
    return 0;
}
subsys_initcall(init_bio);
