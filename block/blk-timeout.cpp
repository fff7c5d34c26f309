// Request deadlines.  A single-queue queue keeps its started requests on
// `timeout_list` under the queue lock; a multiqueue queue finds them
// through its tags.  One timer per queue, rounded to whole seconds and
// never more than five seconds out, checks them.  Completion and time-out
// race through REQ_ATOM_COMPLETE: whoever sets it first owns the request.
#include <tovix/blk-mq.h>
#include <tovix/blkdev.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/timer.h>

namespace {

constexpr unsigned long TIMER_SLACK = 125; // ticks: half a second

bool claim_completion(struct request *rq)
{
    return !(__atomic_fetch_or(&rq->atomic_flags, 1ul << REQ_ATOM_COMPLETE, __ATOMIC_SEQ_CST) &
             (1ul << REQ_ATOM_COMPLETE));
}

void release_completion(struct request *rq)
{
    __atomic_and_fetch(&rq->atomic_flags, ~(1ul << REQ_ATOM_COMPLETE), __ATOMIC_SEQ_CST);
}

} // namespace

extern "C" void blk_rq_timed_out(struct request *req)
{
    struct request_queue *q = req->q;
    enum blk_eh_timer_return ret = BLK_EH_RESET_TIMER;

    if (q->rq_timed_out_fn)
        ret = q->rq_timed_out_fn(req);
    switch (ret) {
    case BLK_EH_HANDLED:
        if (q->mq_ops)
            __blk_mq_complete_request(req);
        else
            __blk_complete_request(req);
        break;
    case BLK_EH_RESET_TIMER:
        blk_add_timer(req);
        release_completion(req);
        break;
    case BLK_EH_NOT_HANDLED:
        // The driver completes it later.
        break;
    default:
        printk(KERN_ERR "block: bad eh return: %d\n", (int)ret);
        break;
    }
}

extern "C" {

unsigned long blk_rq_timeout(unsigned long timeout)
{
    unsigned long maxt = round_jiffies_up(jiffies + BLK_MAX_TIMEOUT);
    if (time_after(timeout, maxt))
        timeout = maxt;
    return timeout;
}

void blk_add_timer(struct request *req)
{
    struct request_queue *q = req->q;

    if (!q->rq_timed_out_fn)
        return;
    BUG_ON(!list_empty(&req->timeout_list));

    if (!req->timeout)
        req->timeout = q->rq_timeout;
    req->deadline = jiffies + req->timeout;
    if (!q->mq_ops)
        list_add_tail(&req->timeout_list, &q->timeout_list);

    unsigned long expiry = blk_rq_timeout(round_jiffies_up(req->deadline));
    // Small differences are rounding slack: re-arming for them would
    // touch the timer on nearly every request.
    if (!timer_pending(&q->timeout) || time_before(expiry, q->timeout.expires)) {
        unsigned long diff = q->timeout.expires - expiry;
        if (!timer_pending(&q->timeout) || diff >= TIMER_SLACK)
            mod_timer(&q->timeout, expiry);
    }
}

void blk_delete_timer(struct request *req) { list_del_init(&req->timeout_list); }

void blk_rq_check_expired(struct request *rq, unsigned long *next_timeout, unsigned int *next_set)
{
    if (time_after_eq(jiffies, rq->deadline)) {
        list_del_init(&rq->timeout_list);
        if (claim_completion(rq))
            blk_rq_timed_out(rq);
    } else if (!*next_set || time_after(*next_timeout, rq->deadline)) {
        *next_timeout = rq->deadline;
        *next_set = 1;
    }
}

void blk_rq_timed_out_timer(unsigned long data)
{
    auto *q = (struct request_queue *)data;
    unsigned long flags, next = 0;
    unsigned int next_set = 0;
    struct request *rq, *tmp;

    spin_lock_irqsave(q->queue_lock, flags);
    list_for_each_entry_safe(rq, tmp, &q->timeout_list, timeout_list)
        blk_rq_check_expired(rq, &next, &next_set);
    if (next_set)
        mod_timer(&q->timeout, round_jiffies_up(next));
    spin_unlock_irqrestore(q->queue_lock, flags);
}

void blk_abort_request(struct request *req)
{
    if (!claim_completion(req))
        return;
    if (req->q->mq_ops) {
        blk_mq_rq_timed_out(req, false);
    } else {
        blk_delete_timer(req);
        blk_rq_timed_out(req);
    }
}

} // extern "C"
