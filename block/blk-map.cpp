// Attaching user and kernel buffers to an already allocated request (the
// pass-through paths).  Each piece is mapped zero-copy when its address
// and length suit the queue's DMA alignment, else copied through pages of
// our own; everything mapped so far is undone on any failure.  Runs in the
// submitting task and may sleep.
#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/sched.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/page.h>
#include <uapi/tovix/sg.h>

namespace {

constexpr unsigned long MAX_MAP_STEP = 1048576;
constexpr unsigned long MAX_MAP_STEP_PAGES = 256;

// Undoes the mapping of one bio (the bounce clone's source when bounced).
int __blk_rq_unmap_user(struct bio *bio)
{
    if (!bio)
        return 0;
    if (bio_flagged(bio, BIO_F_USER_MAPPED)) {
        bio_unmap_user(bio);
        return 0;
    }
    return bio_uncopy_user(bio);
}

int __blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data, void *ubuf,
                      unsigned int len, gfp_t gfp_mask)
{
    const int write_to_vm = rq_data_dir(rq) == READ;
    const unsigned long uaddr = (unsigned long)ubuf;
    struct bio *bio;
    if (!(uaddr & q->dma_alignment) && !(len & q->dma_pad_mask) && !map_data)
        bio = bio_map_user(q, nullptr, uaddr, len, write_to_vm, gfp_mask);
    else
        bio = bio_copy_user(q, map_data, uaddr, len, write_to_vm, gfp_mask);
    if (IS_ERR(bio))
        return (int)PTR_ERR(bio);
    if (map_data && map_data->null_mapped)
        bio_set_flag(bio, BIO_F_NULL_MAPPED);

    struct bio *orig_bio = bio;
    blk_queue_bounce(q, &bio);
    // The extra reference keeps the bio across a failed append's endio.
    bio_get(bio);
    int ret = blk_rq_append_bio(q, rq, bio);
    if (!ret)
        return (int)bio->bi_iter.bi_size;

    bio_endio(bio, 0);
    __blk_rq_unmap_user(orig_bio);
    bio_put(bio);
    return ret;
}

} // namespace

extern "C" {

int blk_rq_append_bio(struct request_queue *q, struct request *rq, struct bio *bio)
{
    if (!rq->bio) {
        blk_rq_bio_prep(q, rq, bio);
    } else {
        if (!ll_back_merge_fn(q, rq, bio))
            return -EINVAL;
        rq->biotail->bi_next = bio;
        rq->biotail = bio;
        rq->__data_len += bio->bi_iter.bi_size;
    }
    return 0;
}

int blk_rq_unmap_user(struct bio *bio)
{
    int ret = 0;
    while (bio) {
        struct bio *mapped_bio = bio;
        if (bio_flagged(bio, BIO_F_BOUNCED))
            mapped_bio = (struct bio *)bio->bi_private;
        int ret2 = __blk_rq_unmap_user(mapped_bio);
        if (ret2 && !ret)
            ret = ret2;
        struct bio *next = bio->bi_next;
        bio_put(bio);
        bio = next;
    }
    return ret;
}

int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data, void *ubuf,
                    unsigned long len, gfp_t gfp_mask)
{
    if (len > (unsigned long)q->limits.max_hw_sectors << 9)
        return -EINVAL;
    if (!len)
        return -EINVAL;
    if (!ubuf && (!map_data || !map_data->null_mapped))
        return -EINVAL;

    unsigned long bytes_read = 0;
    struct bio *bio = nullptr;
    while (bytes_read != len) {
        unsigned long map_len = len - bytes_read;
        if (map_len > MAX_MAP_STEP)
            map_len = MAX_MAP_STEP;
        unsigned long start = (unsigned long)ubuf & PAGE_MASK;
        unsigned long end = ((unsigned long)ubuf + map_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (end - (start >> PAGE_SHIFT) > MAX_MAP_STEP_PAGES)
            map_len -= PAGE_SIZE;

        int ret = __blk_rq_map_user(q, rq, map_data, ubuf, (unsigned int)map_len, gfp_mask);
        if (ret < 0) {
            blk_rq_unmap_user(bio);
            rq->bio = nullptr;
            return ret;
        }
        if (!bio)
            bio = rq->bio;
        bytes_read += (unsigned long)ret;
        ubuf = (char *)ubuf + ret;
        if (map_data)
            map_data->offset += (unsigned long)ret;
    }
    if (!bio_flagged(bio, BIO_F_USER_MAPPED))
        rq->cmd_flags |= REQ_COPY_USER;
    return 0;
}

int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
                        const struct sg_iovec *iov, int iov_count, unsigned int len, gfp_t gfp_mask)
{
    if (!iov || iov_count <= 0)
        return -EINVAL;
    bool unaligned = false;
    for (int i = 0; i < iov_count; i++) {
        if (!iov[i].iov_len)
            return -EINVAL;
        if ((unsigned long)iov[i].iov_base & q->dma_alignment)
            unaligned = true;
    }
    const int write_to_vm = rq_data_dir(rq) == READ;
    struct bio *bio;
    if (unaligned || (q->dma_pad_mask & len) || map_data)
        bio = bio_copy_user_iov(q, map_data, iov, iov_count, write_to_vm, gfp_mask);
    else
        bio = bio_map_user_iov(q, nullptr, iov, iov_count, write_to_vm, gfp_mask);
    if (IS_ERR(bio))
        return (int)PTR_ERR(bio);

    if (bio->bi_iter.bi_size != len) {
        // A short mapping would hand the device a shorter transfer than
        // asked.  Undoing the mapping drops every reference the bio has.
        bio_endio(bio, 0);
        __blk_rq_unmap_user(bio);
        return -EINVAL;
    }
    if (!bio_flagged(bio, BIO_F_USER_MAPPED))
        rq->cmd_flags |= REQ_COPY_USER;
    blk_queue_bounce(q, &bio);
    bio_get(bio);
    blk_rq_bio_prep(q, rq, bio);
    return 0;
}

int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask)
{
    if (len > (q->limits.max_hw_sectors << 9))
        return -EINVAL;
    if (!len || !kbuf)
        return -EINVAL;
    const int reading = rq_data_dir(rq) == READ;
    const unsigned long addr = (unsigned long)kbuf;
    const unsigned long stack = (unsigned long)current->stack;
    const bool on_stack = addr >= stack && addr < stack + THREAD_SIZE;
    const bool do_copy = ((addr | len) & (q->dma_alignment | q->dma_pad_mask)) || on_stack ||
                         is_vmalloc_addr(kbuf);
    struct bio *bio;
    if (do_copy)
        bio = bio_copy_kern(q, kbuf, len, gfp_mask, reading);
    else
        bio = bio_map_kern(q, kbuf, len, gfp_mask);
    if (IS_ERR(bio))
        return (int)PTR_ERR(bio);
    if (!reading)
        bio->bi_rw |= REQ_WRITE;
    if (do_copy)
        rq->cmd_flags |= REQ_COPY_USER;
    if (blk_rq_append_bio(q, rq, bio)) {
        bio_put(bio);
        return -EINVAL;
    }
    // The request's only bio may be replaced by its bounce clone.
    struct bio *first = rq->bio;
    blk_queue_bounce(q, &rq->bio);
    if (rq->biotail == first)
        rq->biotail = rq->bio;
    return 0;
}

} // extern "C"
