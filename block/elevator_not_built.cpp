// The elevator framework is not built.  A queue is set up without an
// elevator, and these entry points give the request path what a queue
// without one does: requests go straight to the dispatch list in arrival
// order (requeued and front insertions at its head), nothing is held back
// for sorting, and no scheduler data is kept.  A queue that somehow had an
// elevator attached reaches the marker.  Queue lock held throughout.
#include <tovix/blkdev.h>
#include <tovix/errno.h>
#include <tovix/not_built.h>

#include "blk.h"

extern "C" {

int elv_merge(struct request_queue *q, struct request **, struct bio *)
{
    if (q->elevator)
        NOT_BUILT("elv_merge (elevator)");
    return ELV_NO_MERGE;
}

void elv_merged_request(struct request_queue *q, struct request *, int)
{
    if (q->elevator)
        NOT_BUILT("elv_merged_request (elevator)");
}

void elv_bio_merged(struct request_queue *q, struct request *, struct bio *)
{
    if (q->elevator)
        NOT_BUILT("elv_bio_merged (elevator)");
}

void elv_merge_requests(struct request_queue *q, struct request *, struct request *next)
{
    if (q->elevator)
        NOT_BUILT("elv_merge_requests (elevator)");
    // The absorbed request leaves the dispatch list it was waiting on.
    list_del_init(&next->queuelist);
    if (q->last_merge == next)
        q->last_merge = nullptr;
}

void __elv_add_request(struct request_queue *q, struct request *rq, int where)
{
    if (q->elevator)
        NOT_BUILT("__elv_add_request (elevator)");
    rq->q = q;

    if ((where == ELV_INSERT_FLUSH) || (rq->cmd_flags & (REQ_FLUSH | REQ_FUA) && where != ELV_INSERT_REQUEUE &&
                                        where != ELV_INSERT_FRONT)) {
        rq->cmd_flags |= REQ_SOFTBARRIER;
        blk_insert_flush(rq);
        return;
    }

    switch (where) {
    case ELV_INSERT_REQUEUE:
    case ELV_INSERT_FRONT:
        rq->cmd_flags |= REQ_SOFTBARRIER;
        list_add(&rq->queuelist, &q->queue_head);
        break;
    default:
        list_add_tail(&rq->queuelist, &q->queue_head);
        break;
    }
}

void elv_requeue_request(struct request_queue *q, struct request *rq)
{
    // A started request leaves the driver's count of requests in flight.
    if ((rq->cmd_flags & REQ_STARTED) && rq->cmd_type == REQ_TYPE_FS)
        q->in_flight[rq_is_sync(rq)]--;
    rq->cmd_flags &= ~REQ_STARTED;
    __elv_add_request(q, rq, ELV_INSERT_REQUEUE);
}

void elv_drain_elevator(struct request_queue *q)
{
    if (q->elevator)
        NOT_BUILT("elv_drain_elevator (elevator)");
}

int elv_may_queue(struct request_queue *q, int)
{
    if (q->elevator)
        NOT_BUILT("elv_may_queue (elevator)");
    return ELV_MQUEUE_MAY;
}

int elv_set_request(struct request_queue *q, struct request *, struct bio *, gfp_t)
{
    if (q->elevator)
        NOT_BUILT("elv_set_request (elevator)");
    return 0;
}

void elv_put_request(struct request_queue *q, struct request *)
{
    if (q->elevator)
        NOT_BUILT("elv_put_request (elevator)");
}

void elv_completed_request(struct request_queue *q, struct request *rq)
{
    if ((rq->cmd_flags & REQ_STARTED) && rq->cmd_type == REQ_TYPE_FS)
        q->in_flight[rq_is_sync(rq)]--;
    if (q->elevator)
        NOT_BUILT("elv_completed_request (elevator)");
}

void elv_activate_rq(struct request_queue *q, struct request *)
{
    if (q->elevator)
        NOT_BUILT("elv_activate_rq (elevator)");
}

struct request *elv_latter_request(struct request_queue *q, struct request *rq)
{
    if (q->elevator)
        NOT_BUILT("elv_latter_request (elevator)");
    // Arrival order stands in for sector order: the list neighbour.
    if (list_empty(&rq->queuelist) || rq->queuelist.next == &q->queue_head)
        return nullptr;
    return rq_entry(rq->queuelist.next);
}

struct request *elv_former_request(struct request_queue *q, struct request *rq)
{
    if (q->elevator)
        NOT_BUILT("elv_former_request (elevator)");
    if (list_empty(&rq->queuelist) || rq->queuelist.prev == &q->queue_head)
        return nullptr;
    return rq_entry(rq->queuelist.prev);
}

int elv_dispatch_requests(struct request_queue *q, int)
{
    if (q->elevator)
        NOT_BUILT("elevator_dispatch_fn (elevator)");
    return 0;
}

int elevator_init(struct request_queue *, char *)
{
    // No scheduler is registered: the queue runs without one.
    return 0;
}

void elevator_exit(struct elevator_queue *e)
{
    if (e)
        NOT_BUILT("elevator_exit (elevator)");
}

} // extern "C"
