// Flush sequencing: each write that asks for a cache flush before it
// (REQ_FLUSH) or for its own data on stable media (REQ_FUA) becomes the
// sequence its device needs: pre-flush, data, post-flush.  At most one
// flush command is in flight per queue; every request that reached its
// flush step before that flush was issued shares it.
//
// Single queue: everything runs under the queue lock.  Multiqueue:
// `mq_flush_lock` (interrupts off) guards the lists and indices, and the
// steps reach the driver through the requeue list.
#include <tovix/bio.h>
#include <tovix/blk-mq.h>
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/jiffies.h>
#include <tovix/panic.h>
#include "blk.h"

namespace {

unsigned int blk_flush_policy(unsigned int fflags, struct request *rq)
{
    unsigned int policy = 0;
    if (blk_rq_sectors(rq))
        policy |= REQ_FSEQ_DATA;
    if (fflags & REQ_FLUSH) {
        if (rq->cmd_flags & REQ_FLUSH)
            policy |= REQ_FSEQ_PREFLUSH;
        if (!(fflags & REQ_FUA) && (rq->cmd_flags & REQ_FUA))
            policy |= REQ_FSEQ_POSTFLUSH;
    }
    return policy;
}

unsigned int blk_flush_cur_seq(struct request *rq)
{
    unsigned int left = ~rq->flush.seq;
    return 1u << __builtin_ctz(left);
}

void blk_flush_restore_request(struct request *rq)
{
    // The data completion advanced `bio` past the end; `biotail` is still
    // the request's only bio.
    rq->bio = rq->biotail;
    rq->cmd_flags &= ~REQ_FLUSH_SEQ;
    rq->end_io = rq->flush.saved_end_io;
    __atomic_and_fetch(&rq->atomic_flags, ~(1ul << REQ_ATOM_COMPLETE), __ATOMIC_SEQ_CST);
}

bool blk_flush_queue_rq(struct request *rq, bool add_front)
{
    struct request_queue *q = rq->q;
    if (q->mq_ops) {
        blk_mq_add_to_requeue_list(rq, add_front);
        blk_mq_kick_requeue_list(q);
        return false;
    }
    if (add_front)
        list_add(&rq->queuelist, &q->queue_head);
    else
        list_add_tail(&rq->queuelist, &q->queue_head);
    return true;
}

void flush_end_io(struct request *flush_rq, int error);

bool blk_kick_flush(struct request_queue *q)
{
    struct list_head *pending = &q->flush_queue[q->flush_pending_idx];

    if (q->flush_pending_idx != q->flush_running_idx || list_empty(pending))
        return false;
    // Let data writes still in flight join this flush, for a while.
    if (!list_empty(&q->flush_data_in_flight) &&
        time_before(jiffies, q->flush_pending_since + FLUSH_PENDING_TIMEOUT))
        return false;

    struct request *first = list_first_entry(pending, struct request, flush.list);
    q->flush_pending_idx ^= 1;

    blk_rq_init(q, q->flush_rq);
    if (q->mq_ops)
        blk_mq_clone_flush_request(q->flush_rq, first);
    q->flush_rq->cmd_type = REQ_TYPE_FS;
    q->flush_rq->cmd_flags = REQ_WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FLUSH | REQ_FLUSH_SEQ;
    q->flush_rq->rq_disk = first->rq_disk;
    q->flush_rq->end_io = flush_end_io;
    return blk_flush_queue_rq(q->flush_rq, false);
}

void flush_end_io(struct request *flush_rq, int error)
{
    struct request_queue *q = flush_rq->q;
    bool queued = false;
    unsigned long flags = 0;

    if (q->mq_ops) {
        spin_lock_irqsave(&q->mq_flush_lock, flags);
        flush_rq->tag = -1;
    }

    BUG_ON(q->flush_pending_idx == q->flush_running_idx);
    struct list_head *running = &q->flush_queue[q->flush_running_idx];
    q->flush_running_idx ^= 1;
    if (!q->mq_ops)
        elv_completed_request(q, flush_rq);

    struct request *rq, *n;
    list_for_each_entry_safe(rq, n, running, flush.list) {
        unsigned int seq = blk_flush_cur_seq(rq);
        BUG_ON(seq != REQ_FSEQ_PREFLUSH && seq != REQ_FSEQ_POSTFLUSH);
        queued |= blk_flush_complete_seq(rq, seq, error);
    }

    // Completion context must not call into the driver directly.
    if (queued || q->flush_queue_delayed) {
        WARN_ON(q->mq_ops);
        blk_run_queue_async(q);
    }
    q->flush_queue_delayed = 0;
    if (q->mq_ops)
        spin_unlock_irqrestore(&q->mq_flush_lock, flags);
}

void flush_data_end_io(struct request *rq, int error)
{
    struct request_queue *q = rq->q;
    // Queue lock held by the request's completion.
    if (blk_flush_complete_seq(rq, REQ_FSEQ_DATA, error))
        blk_run_queue_async(q);
}

void mq_flush_data_end_io(struct request *rq, int error)
{
    struct request_queue *q = rq->q;
    struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, (int)rq->mq_ctx->cpu);
    unsigned long flags;

    spin_lock_irqsave(&q->mq_flush_lock, flags);
    if (blk_flush_complete_seq(rq, REQ_FSEQ_DATA, error))
        blk_mq_run_hw_queue(hctx, true);
    spin_unlock_irqrestore(&q->mq_flush_lock, flags);
}

} // namespace

extern "C" {

bool blk_flush_complete_seq(struct request *rq, unsigned int seq, int error)
{
    struct request_queue *q = rq->q;
    struct list_head *pending = &q->flush_queue[q->flush_pending_idx];
    bool queued = false, kicked;

    BUG_ON(rq->flush.seq & seq);
    rq->flush.seq |= seq;

    if (likely(!error))
        seq = blk_flush_cur_seq(rq);
    else
        seq = REQ_FSEQ_DONE;

    switch (seq) {
    case REQ_FSEQ_PREFLUSH:
    case REQ_FSEQ_POSTFLUSH:
        if (list_empty(pending))
            q->flush_pending_since = jiffies;
        list_move_tail(&rq->flush.list, pending);
        break;
    case REQ_FSEQ_DATA:
        list_move_tail(&rq->flush.list, &q->flush_data_in_flight);
        queued = blk_flush_queue_rq(rq, true);
        break;
    case REQ_FSEQ_DONE:
        BUG_ON(!list_empty(&rq->queuelist));
        list_del_init(&rq->flush.list);
        blk_flush_restore_request(rq);
        if (q->mq_ops)
            blk_mq_end_io(rq, error);
        else
            __blk_end_request_all(rq, error);
        break;
    default:
        BUG();
    }

    kicked = blk_kick_flush(q);
    return kicked || queued;
}

void blk_insert_flush(struct request *rq)
{
    struct request_queue *q = rq->q;
    unsigned int fflags = __atomic_load_n(&q->flush_flags, __ATOMIC_RELAXED);
    unsigned int policy = blk_flush_policy(fflags, rq);

    // The flags now describe what the device itself is asked for.
    rq->cmd_flags &= ~REQ_FLUSH;
    if (!(fflags & REQ_FUA))
        rq->cmd_flags &= ~REQ_FUA;

    if (!policy) {
        if (q->mq_ops)
            blk_mq_end_io(rq, 0);
        else
            __blk_end_request(rq, 0, 0);
        return;
    }

    BUG_ON(rq->bio != rq->biotail);

    if ((policy & REQ_FSEQ_DATA) && !(policy & (REQ_FSEQ_PREFLUSH | REQ_FSEQ_POSTFLUSH))) {
        if (q->mq_ops)
            __blk_mq_insert_request_flush(rq, false, false, true, false);
        else
            list_add_tail(&rq->queuelist, &q->queue_head);
        return;
    }

    memset(&rq->flush, 0, sizeof(rq->flush));
    INIT_LIST_HEAD(&rq->flush.list);
    rq->cmd_flags |= REQ_FLUSH_SEQ;
    rq->flush.saved_end_io = rq->end_io;
    if (q->mq_ops) {
        rq->end_io = mq_flush_data_end_io;
        spin_lock_irq(&q->mq_flush_lock);
        blk_flush_complete_seq(rq, REQ_FSEQ_ACTIONS & ~policy, 0);
        spin_unlock_irq(&q->mq_flush_lock);
        return;
    }
    rq->end_io = flush_data_end_io;
    blk_flush_complete_seq(rq, REQ_FSEQ_ACTIONS & ~policy, 0);
}

int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector)
{
    if (!bdev->bd_disk)
        return -ENXIO;
    struct request_queue *q = bdev_get_queue(bdev);
    if (!q || !q->make_request_fn)
        return -ENXIO;

    struct bio *bio = bio_alloc(gfp_mask, 0);
    bio->bi_bdev = bdev;
    int ret = submit_bio_wait((int)(WRITE_SYNC | REQ_FLUSH), bio);
    if (error_sector)
        *error_sector = bio->bi_iter.bi_sector;
    bio_put(bio);
    return ret;
}

void blk_mq_init_flush(struct request_queue *q) { spin_lock_init(&q->mq_flush_lock); }

} // extern "C"
