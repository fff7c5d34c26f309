// Executing a prepared request (usually a pass-through command) on behalf
// of a kernel caller, optionally waiting for it.
#include <tovix/blk-mq.h>
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/completion.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/nmi.h>
#include <tovix/string.h>
#include "blk.h"

namespace {

constexpr unsigned int SCSI_SENSE_BUFFERSIZE = 96;

void blk_end_sync_rq(struct request *rq, int)
{
    auto *waiting = (struct completion *)rq->end_io_data;
    rq->end_io_data = nullptr;
    // The waiter may free the request as soon as this returns.
    complete(waiting);
}

} // namespace

extern "C" {

void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head,
                           rq_end_io_fn *done)
{
    WARN_ON(irqs_disabled());

    rq->rq_disk = bd_disk;
    rq->end_io = done;

    if (q->mq_ops) {
        blk_mq_insert_request(rq, at_head != 0, true, false);
        return;
    }

    // Read before the request can complete and be freed.
    bool is_pm_resume = rq->cmd_type == REQ_TYPE_PM_RESUME;

    spin_lock_irq(q->queue_lock);
    if (unlikely(blk_queue_dying(q))) {
        rq->cmd_flags |= REQ_QUIET;
        rq->errors = -ENXIO;
        __blk_end_request_all(rq, rq->errors);
        spin_unlock_irq(q->queue_lock);
        return;
    }
    __elv_add_request(q, rq, at_head ? ELV_INSERT_FRONT : ELV_INSERT_BACK);
    __blk_run_queue(q);
    if (is_pm_resume)
        __blk_run_queue_uncond(q);
    spin_unlock_irq(q->queue_lock);
}

int blk_execute_rq(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head)
{
    struct completion wait;
    char sense[SCSI_SENSE_BUFFERSIZE];
    int err = 0;

    init_completion(&wait);
    if (!rq->sense) {
        memset(sense, 0, sizeof(sense));
        rq->sense = sense;
        rq->sense_len = 0;
    }
    rq->end_io_data = &wait;
    blk_execute_rq_nowait(q, bd_disk, rq, at_head, blk_end_sync_rq);

    // Long commands must not look like a hung task.
    unsigned long hang_check = sysctl_hung_task_timeout_secs;
    if (hang_check)
        while (!wait_for_completion_io_timeout(&wait, hang_check * (HZ / 2)))
            ;
    else
        wait_for_completion_io(&wait);

    if (rq->errors)
        err = -EIO;
    if (rq->sense == sense) {
        rq->sense = nullptr;
        rq->sense_len = 0;
    }
    return err;
}

} // extern "C"
