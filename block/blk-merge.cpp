// Physical segments, scatter-gather mapping and the merge decisions: may a
// bio join a request at its back or front, and may two adjacent requests
// become one.
//
// Callers hold the queue lock, or work on task-private data (a plug or a
// bio not yet submitted).  Refused merges are silent; a refused bio merge
// marks the request not mergeable so that it is not offered again.
#include <tovix/blk_integrity.h>
#include <tovix/blkdev.h>
#include <tovix/kernel.h>
#include <tovix/not_built.h>
#include <tovix/scatterlist.h>
#include <tovix/string.h>

#include "blk.h"

namespace {

bool biovec_phys_mergeable(const struct bio_vec *a, const struct bio_vec *b)
{
    return bvec_to_phys(a) + a->bv_len == bvec_to_phys(b);
}

// Both segments lie in the same window of seg_boundary_mask.
bool biovec_seg_boundary(const struct request_queue *q, const struct bio_vec *a, const struct bio_vec *b)
{
    u64 mask = q->limits.seg_boundary_mask;
    u64 start = bvec_to_phys(a);
    u64 last = bvec_to_phys(b) + b->bv_len - 1;
    return (start | mask) == (last | mask);
}

bool page_is_high(const struct request_queue *q, const struct page *page)
{
    return page_to_pfn(page) > q->limits.bounce_pfn;
}

// May segment b extend the physical segment that ends with a (of seg_size bytes)?
bool segments_join(const struct request_queue *q, const struct bio_vec *a, const struct bio_vec *b,
                   unsigned int seg_size)
{
    return blk_queue_cluster(q) && seg_size + b->bv_len <= q->limits.max_segment_size &&
           biovec_phys_mergeable(a, b) && biovec_seg_boundary(q, a, b);
}

unsigned int __blk_recalc_rq_segments(struct request_queue *q, struct bio *bio, bool no_sg_merge)
{
    struct bio_vec bv, bvprv = {nullptr, 0, 0};
    unsigned int seg_size = 0, nr_phys_segs = 0;
    struct bio *fbio, *bbio;
    struct bvec_iter iter;
    bool prev_high = true;

    if (!bio)
        return 0;
    if (bio_is_discard_like(bio))
        return 1;

    fbio = bbio = bio;
    for (; bio; bio = bio->bi_next) {
        bio_for_each_segment(bv, bio, iter) {
            if (no_sg_merge)
                goto new_segment;
            {
                bool high = page_is_high(q, bv.bv_page);
                if (!high && !prev_high && nr_phys_segs && segments_join(q, &bvprv, &bv, seg_size)) {
                    seg_size += bv.bv_len;
                    bvprv = bv;
                    continue;
                }
                prev_high = high;
            }
        new_segment:
            if (nr_phys_segs == 1 && seg_size > fbio->bi_seg_front_size)
                fbio->bi_seg_front_size = seg_size;
            nr_phys_segs++;
            bvprv = bv;
            seg_size = bv.bv_len;
        }
        bbio = bio;
    }
    if (nr_phys_segs == 1 && seg_size > fbio->bi_seg_front_size)
        fbio->bi_seg_front_size = seg_size;
    if (seg_size > bbio->bi_seg_back_size)
        bbio->bi_seg_back_size = seg_size;
    return nr_phys_segs;
}

bool bio_segments_ensure(struct request_queue *q, struct bio *bio)
{
    if (!bio_flagged(bio, BIO_F_SEG_VALID))
        blk_recount_segments(q, bio);
    return true;
}

int ll_new_hw_segment(struct request_queue *q, struct request *req, struct bio *bio)
{
    unsigned int nr = bio->bi_phys_segments;
    if (req->nr_phys_segments + nr > q->limits.max_segments)
        goto no_merge;
    if (bio_integrity(bio) && blk_integrity_merge_bio(q, req, bio))
        goto no_merge;
    req->nr_phys_segments = (unsigned short)(req->nr_phys_segments + nr);
    return 1;
no_merge:
    req->cmd_flags |= REQ_NOMERGE;
    if (req == q->last_merge)
        q->last_merge = nullptr;
    return 0;
}

// The last vector entry a bio's walk ends in, and the first it starts in.
struct bio_vec bio_last_seg(struct bio *bio)
{
    struct bio_vec bv = {nullptr, 0, 0}, cur;
    struct bvec_iter iter;
    bio_for_each_segment(cur, bio, iter) bv = cur;
    return bv;
}

bool special_rq(const struct request *rq) { return !rq->q->mq_ops && rq->special; }

bool same_data_address(struct request *rq, struct bio *bio)
{
    struct bio *first = rq->bio;
    return bio_iovec(first).bv_page == bio_iovec(bio).bv_page &&
           bio_iovec(first).bv_offset == bio_iovec(bio).bv_offset;
}

constexpr u64 DISCARD_LIKE = REQ_DISCARD | REQ_SECURE | REQ_WRITE_SAME;

int ll_merge_requests_fn(struct request_queue *q, struct request *req, struct request *next)
{
    unsigned int total = req->nr_phys_segments + next->nr_phys_segments;
    unsigned int seg_size = req->biotail->bi_seg_back_size + next->bio->bi_seg_front_size;

    if (special_rq(req) || special_rq(next))
        return 0;
    if (blk_rq_sectors(req) + blk_rq_sectors(next) > blk_rq_get_max_sectors(req))
        return 0;

    bool join = blk_queue_cluster(q) && seg_size <= q->limits.max_segment_size;
    if (join && bio_has_data(req->biotail)) {
        struct bio_vec a = bio_last_seg(req->biotail), b = bio_iovec(next->bio);
        join = biovec_phys_mergeable(&a, &b) && biovec_seg_boundary(q, &a, &b);
    }
    if (join) {
        if (req->nr_phys_segments == 1)
            req->bio->bi_seg_front_size = seg_size;
        if (next->nr_phys_segments == 1)
            next->biotail->bi_seg_back_size = seg_size;
        total--;
    }
    if (total > q->limits.max_segments)
        return 0;
    if (blk_integrity_merge_rq(q, req, next))
        return 0;
    req->nr_phys_segments = (unsigned short)total;
    return 1;
}

int attempt_merge(struct request_queue *q, struct request *req, struct request *next)
{
    if (!rq_mergeable(req) || !rq_mergeable(next))
        return 0;
    if ((req->cmd_flags & DISCARD_LIKE) != (next->cmd_flags & DISCARD_LIKE))
        return 0;
    if (blk_rq_pos(req) + blk_rq_sectors(req) != blk_rq_pos(next))
        return 0;
    if (rq_data_dir(req) != rq_data_dir(next) || req->rq_disk != next->rq_disk || special_rq(next))
        return 0;
    if ((req->cmd_flags & REQ_WRITE_SAME) && !same_data_address(req, next->bio))
        return 0;
    if (!ll_merge_requests_fn(q, req, next))
        return 0;

    if ((req->cmd_flags | next->cmd_flags) & REQ_MIXED_MERGE ||
        (req->cmd_flags & REQ_FAILFAST_MASK) != (next->cmd_flags & REQ_FAILFAST_MASK)) {
        blk_rq_set_mixed_merge(req);
        blk_rq_set_mixed_merge(next);
    }
    if (time_after(req->start_time, next->start_time))
        req->start_time = next->start_time;

    req->biotail->bi_next = next->bio;
    req->biotail = next->biotail;
    req->__data_len += blk_rq_bytes(next);
    elv_merge_requests(q, req, next);

    // The absorbed request's accounting ends here.
    blk_account_io_merge(next);

    // The better priority: the lower class number, then the lower level.
    if (next->ioprio && (!req->ioprio || next->ioprio < req->ioprio))
        req->ioprio = next->ioprio;
    if (next->cpu != -1)
        req->cpu = next->cpu;

    next->bio = nullptr;
    __blk_put_request(q, next);
    return 1;
}

} // namespace

extern "C" {

void blk_recount_segments(struct request_queue *q, struct bio *bio)
{
    bool no_sg_merge = queue_flag_test(q, QF_NO_SG_MERGE);
    if (no_sg_merge && !bio_flagged(bio, BIO_F_CLONED) && !bio_is_discard_like(bio)) {
        bio->bi_phys_segments = bio->bi_vcnt;
    } else {
        struct bio *nxt = bio->bi_next;
        bio->bi_next = nullptr;
        bio->bi_phys_segments = __blk_recalc_rq_segments(q, bio, no_sg_merge);
        bio->bi_next = nxt;
    }
    bio_set_flag(bio, BIO_F_SEG_VALID);
}

void blk_recalc_rq_segments(struct request *rq)
{
    rq->nr_phys_segments =
        (unsigned short)__blk_recalc_rq_segments(rq->q, rq->bio, queue_flag_test(rq->q, QF_NO_SG_MERGE));
}

static int __blk_bios_map_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist,
                             struct scatterlist **sg)
{
    struct bio_vec bvec, bvprv = {nullptr, 0, 0};
    struct bvec_iter iter;
    int nsegs = 0;

    if (bio->bi_rw & REQ_DISCARD) {
        // Only a payload added to a discard is mapped.
        if (bio->bi_vcnt)
            goto single_segment;
        return 0;
    }
    if (bio->bi_rw & REQ_WRITE_SAME) {
    single_segment:
        *sg = sglist;
        bvec = bio_iovec(bio);
        sg_set_page(*sg, bvec.bv_page, bvec.bv_len, bvec.bv_offset);
        return 1;
    }

    for (; bio; bio = bio->bi_next) {
        bio_for_each_segment(bvec, bio, iter) {
            if (*sg && segments_join(q, &bvprv, &bvec, (*sg)->length)) {
                (*sg)->length += bvec.bv_len;
            } else {
                if (!*sg) {
                    *sg = sglist;
                } else {
                    sg_unmark_end(*sg);
                    *sg = *sg + 1;
                }
                BUG_ON(((unsigned long)bvec.bv_page) & 3);
                sg_set_page(*sg, bvec.bv_page, bvec.bv_len, bvec.bv_offset);
                nsegs++;
            }
            bvprv = bvec;
        }
    }
    return nsegs;
}

int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist)
{
    struct scatterlist *sg = nullptr;
    int nsegs = 0;

    if (rq->bio)
        nsegs = __blk_bios_map_sg(q, rq->bio, sglist, &sg);

    if ((rq->cmd_flags & REQ_COPY_USER) && (blk_rq_bytes(rq) & q->dma_pad_mask)) {
        unsigned int pad_len = (q->dma_pad_mask & ~blk_rq_bytes(rq)) + 1;
        sg->length += pad_len;
        rq->extra_len += pad_len;
    }

    if (q->dma_drain_size && q->dma_drain_needed && q->dma_drain_needed(rq)) {
        if (rq->cmd_flags & REQ_WRITE)
            memset(q->dma_drain_buffer, 0, q->dma_drain_size);
        if (sg) {
            sg_unmark_end(sg);
            sg = sg + 1;
        } else {
            sg = sglist;
        }
        sg_set_page(sg, virt_to_page(q->dma_drain_buffer), q->dma_drain_size,
                    (unsigned int)((unsigned long)q->dma_drain_buffer & (PAGE_SIZE - 1)));
        nsegs++;
        rq->extra_len += q->dma_drain_size;
    }

    if (sg)
        sg_mark_end(sg);
    return nsegs;
}

int blk_bio_map_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist)
{
    struct scatterlist *sg = nullptr;
    struct bio *next = bio->bi_next;
    bio->bi_next = nullptr;
    int nsegs = __blk_bios_map_sg(q, bio, sglist, &sg);
    bio->bi_next = next;
    if (sg)
        sg_mark_end(sg);
    BUG_ON(bio->bi_phys_segments && (unsigned int)nsegs > bio->bi_phys_segments);
    return nsegs;
}

// A request at its sector limit is marked so that it is not offered again.
static bool ll_merge_fits(struct request_queue *q, struct request *req, struct bio *bio)
{
    if (blk_rq_sectors(req) + bio_sectors(bio) <= blk_rq_get_max_sectors(req))
        return true;
    req->cmd_flags |= REQ_NOMERGE;
    if (req == q->last_merge)
        q->last_merge = nullptr;
    return false;
}

int ll_back_merge_fn(struct request_queue *q, struct request *req, struct bio *bio)
{
    if (!ll_merge_fits(q, req, bio))
        return 0;
    bio_segments_ensure(q, req->biotail);
    bio_segments_ensure(q, bio);
    return ll_new_hw_segment(q, req, bio);
}

int ll_front_merge_fn(struct request_queue *q, struct request *req, struct bio *bio)
{
    if (!ll_merge_fits(q, req, bio))
        return 0;
    bio_segments_ensure(q, bio);
    bio_segments_ensure(q, req->bio);
    return ll_new_hw_segment(q, req, bio);
}

bool blk_rq_merge_ok(struct request *rq, struct bio *bio)
{
    if (!rq_mergeable(rq) || !bio_mergeable(bio))
        return false;
    if ((rq->cmd_flags & DISCARD_LIKE) != (bio->bi_rw & DISCARD_LIKE))
        return false;
    if (bio_data_dir(bio) != rq_data_dir(rq))
        return false;
    if (!bio->bi_bdev || rq->rq_disk != bio->bi_bdev->bd_disk || special_rq(rq))
        return false;
    if (bio_integrity(bio) != bio_integrity(rq->bio))
        return false;
    if ((rq->cmd_flags & REQ_WRITE_SAME) && !same_data_address(rq, bio))
        return false;
    if (queue_flag_test(rq->q, QF_SG_GAPS)) {
        const struct bio_vec *bprev = &rq->biotail->bi_io_vec[rq->biotail->bi_vcnt - 1];
        if (bio->bi_io_vec[0].bv_offset || ((bprev->bv_offset + bprev->bv_len) & (PAGE_SIZE - 1)))
            return false;
    }
    return true;
}

int blk_try_merge(struct request *rq, struct bio *bio)
{
    if (blk_rq_pos(rq) + blk_rq_sectors(rq) == bio->bi_iter.bi_sector)
        return ELV_BACK_MERGE;
    if (blk_rq_pos(rq) - bio_sectors(bio) == bio->bi_iter.bi_sector)
        return ELV_FRONT_MERGE;
    return ELV_NO_MERGE;
}

int attempt_back_merge(struct request_queue *q, struct request *rq)
{
    struct request *next = elv_latter_request(q, rq);
    return next ? attempt_merge(q, rq, next) : 0;
}

int attempt_front_merge(struct request_queue *q, struct request *rq)
{
    struct request *prev = elv_former_request(q, rq);
    return prev ? attempt_merge(q, prev, rq) : 0;
}

int blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next)
{
    return attempt_merge(q, rq, next);
}

void blk_rq_set_mixed_merge(struct request *rq)
{
    u64 ff = rq->cmd_flags & REQ_FAILFAST_MASK;
    struct bio *bio;

    if (rq->cmd_flags & REQ_MIXED_MERGE)
        return;
    // From now on the request's failfast bits follow its first bio.
    for (bio = rq->bio; bio; bio = bio->bi_next) {
        WARN_ON_ONCE((bio->bi_rw & REQ_FAILFAST_MASK) && (bio->bi_rw & REQ_FAILFAST_MASK) != ff);
        bio->bi_rw |= (unsigned long)ff;
    }
    rq->cmd_flags |= REQ_MIXED_MERGE;
}

} // extern "C"

// The protection-data segment walk joins entries by the same rule.
bool blk_bvec_segments_join(const struct request_queue *q, const struct bio_vec *a, const struct bio_vec *b,
                            unsigned int seg_size)
{
    return segments_join(q, a, b, seg_size);
}
