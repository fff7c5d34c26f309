// Running a prepared request (a pass-through command) on a queue: either
// handed in with a callback, or waited for in the calling task.
#include <tovix/blkdev.h>
#include <tovix/completion.h>
#include <tovix/errno.h>
#include <tovix/sched.h>

#include "blk.h"

namespace {

void blk_end_sync_rq(struct request *rq, int error)
{
    auto *waiting = (struct completion *)rq->end_io_data;
    rq->end_io_data = nullptr;
    // The request stays with its submitter, who releases it.
    complete(waiting);
    (void)error;
}

} // namespace

extern "C" {

void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head,
                           rq_end_io_fn *done)
{
    const int where = at_head ? ELV_INSERT_FRONT : ELV_INSERT_BACK;
    rq->rq_disk = bd_disk;
    rq->end_io = done;
    spin_lock_irq(q->queue_lock);
    if (blk_queue_dying(q)) {
        rq->cmd_flags |= REQ_QUIET;
        rq->errors = -ENXIO;
        __blk_end_request_all(rq, -ENXIO);
        spin_unlock_irq(q->queue_lock);
        return;
    }
    __elv_add_request(q, rq, where);
    __blk_run_queue(q);
    spin_unlock_irq(q->queue_lock);
}

int blk_execute_rq(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head)
{
    DECLARE_COMPLETION(wait);
    rq->end_io_data = &wait;
    blk_execute_rq_nowait(q, bd_disk, rq, at_head, blk_end_sync_rq);
    wait_for_completion_io(&wait);
    return rq->errors ? -EIO : 0;
}

} // extern "C"
