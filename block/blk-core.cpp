// The request queue and the single-queue request path: queue set-up and
// teardown (bypass, drain), running, stopping and delaying queues on
// "kblockd", request allocation with its congestion and batching rules,
// freeing, dispatch to the driver and requeueing.
//
// The queue lock (interrupts off) guards the dispatch list, the request
// lists and counts, and every request_fn call.  get_request drops it to
// allocate and to sleep; its callers expect the lock state documented on
// it.  Submission and plugging live in blk-submit.cpp, completion and
// accounting in blk-complete.cpp.
#include <tovix/blk-mq.h>
#include <tovix/blkdev.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/idr.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/mempool.h>
#include <tovix/pm_runtime.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_clock.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/writeback.h>

#include <tovix/blk-cgroup.h>
#include <tovix/iocontext.h>

#include "blk.h"

extern "C" {
struct workqueue_struct *kblockd_workqueue;
struct kmem_cache *request_cachep;
struct kmem_cache *blk_requestq_cachep;
}

namespace {

DEFINE_IDA(blk_queue_ida);

void blk_release_queue(struct kobject *kobj)
{
    struct request_queue *q = container_of(kobj, struct request_queue, kobj);
    blk_sync_queue(q);
    if (q->elevator) {
        // The scheduler's per-task records go before the scheduler.
        spin_lock_irq(q->queue_lock);
        ioc_clear_queue(q);
        spin_unlock_irq(q->queue_lock);
        elevator_exit(q->elevator);
    }
    blkcg_exit_queue(q);
    blk_exit_rl(&q->root_rl);
    __blk_queue_free_tags(q);
    if (q->mq_ops)
        blk_mq_free_queue(q);
    kfree(q->flush_rq);
    bdi_destroy(&q->backing_dev_info);
    ida_simple_remove(&blk_queue_ida, (unsigned int)q->id);
    kmem_cache_free(blk_requestq_cachep, q);
}

struct kobj_type blk_queue_ktype = {
    .release = blk_release_queue,
    .sysfs_ops = &queue_sysfs_ops,
    .default_attrs = queue_default_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

void blk_delay_work(struct work_struct *work)
{
    struct request_queue *q = container_of(work, struct request_queue, delay_work.work);
    spin_lock_irq(q->queue_lock);
    __blk_run_queue(q);
    spin_unlock_irq(q->queue_lock);
}

// ---- Request-list bookkeeping.
bool blk_rl_full(const struct request_list *rl, bool sync)
{
    return rl->flags & (sync ? BLK_RL_SYNCFULL : BLK_RL_ASYNCFULL);
}
void blk_set_rl_full(struct request_list *rl, bool sync) { rl->flags |= sync ? BLK_RL_SYNCFULL : BLK_RL_ASYNCFULL; }
void blk_clear_rl_full(struct request_list *rl, bool sync)
{
    rl->flags &= ~(sync ? BLK_RL_SYNCFULL : BLK_RL_ASYNCFULL);
}

// A task is a batcher only through its I/O context, and no task carries
// one until I/O contexts exist: nobody batches, and making a task a
// batcher has no effect.
bool ioc_batching(struct request_queue *) { return false; }
void ioc_set_batching(struct request_queue *) {}

void __freed_request(struct request_list *rl, int sync)
{
    struct request_queue *q = rl->q;
    if (rl == &q->root_rl && rl->count[sync] < (int)q->nr_congestion_off)
        clear_bdi_congested(&q->backing_dev_info, sync);
    if (rl->count[sync] + 1 <= (int)q->nr_requests) {
        if (waitqueue_active(&rl->wait[sync]))
            wake_up(&rl->wait[sync]);
        blk_clear_rl_full(rl, sync);
    }
}

// Gives a request's slot back; queue lock held.
void freed_request(struct request_list *rl, u64 flags)
{
    struct request_queue *q = rl->q;
    int sync = rw_is_sync(flags);

    q->nr_rqs[sync]--;
    rl->count[sync]--;
    if (flags & REQ_ELVPRIV)
        q->nr_rqs_elvpriv--;
    __freed_request(rl, sync);
    if (rl->starved[sync ^ 1])
        __freed_request(rl, sync ^ 1);
}

DEFINE_RATELIMIT_STATE(elv_aux_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// One attempt; queue lock held on entry, released on success only.
struct request *__get_request(struct request_list *rl, u64 rw_flags, struct bio *bio, gfp_t gfp_mask)
{
    struct request_queue *q = rl->q;
    struct request *rq;
    int may_queue;
    const bool is_sync = rw_is_sync(rw_flags);

    if (unlikely(blk_queue_dying(q)))
        return nullptr;

    may_queue = elv_may_queue(q, (int)rw_flags);
    if (may_queue == ELV_MQUEUE_NO)
        goto rq_starved;

    if (rl->count[is_sync] + 1 >= (int)q->nr_congestion_on) {
        if (rl->count[is_sync] + 1 >= (int)q->nr_requests) {
            // The task that fills the list may go on as a batcher; others
            // wait unless the elevator insists.
            if (!blk_rl_full(rl, is_sync)) {
                ioc_set_batching(q);
                blk_set_rl_full(rl, is_sync);
            } else if (may_queue != ELV_MQUEUE_MUST && !ioc_batching(q)) {
                return nullptr;
            }
        }
        if (rl == &q->root_rl)
            set_bdi_congested(&q->backing_dev_info, is_sync);
    }

    // Batchers may go 50 % over the limit, no further.
    if (rl->count[is_sync] >= (int)(3 * q->nr_requests / 2))
        return nullptr;

    q->nr_rqs[is_sync]++;
    rl->count[is_sync]++;
    rl->starved[is_sync] = 0;

    // Scheduler data is kept only where a scheduler is attached.
    if (q->elevator && (!bio || !(bio->bi_rw & (REQ_FLUSH | REQ_FUA))) && !blk_queue_bypass(q)) {
        rw_flags |= REQ_ELVPRIV;
        q->nr_rqs_elvpriv++;
    }
    if (blk_queue_io_stat(q))
        rw_flags |= REQ_IO_STAT;
    spin_unlock_irq(q->queue_lock);

    rq = (struct request *)mempool_alloc(rl->rq_pool, gfp_mask);
    if (!rq) {
        spin_lock_irq(q->queue_lock);
        freed_request(rl, rw_flags);
        goto rq_starved;
    }

    blk_rq_init(q, rq);
    rq->rl = rl;
    rq->cmd_flags = rw_flags | REQ_ALLOCED;

    if (rw_flags & REQ_ELVPRIV) {
        if (elv_set_request(q, rq, bio, gfp_mask)) {
            if (__ratelimit(&elv_aux_rs))
                printk(KERN_WARNING "%s: request aux data allocation failed, iosched may be disturbed\n",
                       q->backing_dev_info.name);
            rq->cmd_flags &= ~REQ_ELVPRIV;
            rq->elv.icq = nullptr;
            spin_lock_irq(q->queue_lock);
            q->nr_rqs_elvpriv--;
            spin_unlock_irq(q->queue_lock);
        }
    }
    return rq;

rq_starved:
    if (unlikely(rl->count[is_sync] == 0))
        rl->starved[is_sync] = 1;
    return nullptr;
}

} // namespace

extern "C" {

// Queue lock held on entry; released on success, held on failure.
struct request *get_request(struct request_queue *q, u64 rw_flags, struct bio *bio, gfp_t gfp_mask)
{
    const bool is_sync = rw_is_sync(rw_flags);
    struct request_list *rl = blk_get_rl(q, bio);
    struct request *rq;

retry:
    rq = __get_request(rl, rw_flags, bio, gfp_mask);
    if (rq)
        return rq;
    if (!(gfp_mask & GFP_MAY_WAIT) || unlikely(blk_queue_dying(q))) {
        blk_put_rl(rl);
        return nullptr;
    }

    wait_queue_t wait = {0, get_current(), autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    prepare_to_wait_exclusive(&rl->wait[is_sync], &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock_irq(q->queue_lock);
    io_schedule();
    ioc_set_batching(q);
    spin_lock_irq(q->queue_lock);
    finish_wait(&rl->wait[is_sync], &wait);
    goto retry;
}

} // extern "C"

namespace {

void __blk_drain_queue(struct request_queue *q, bool drain_all)
{
    for (;;) {
        bool drain = false;

        if (q->elevator)
            elv_drain_elevator(q);
        blkcg_drain_queue(q);
        if (!list_empty(&q->queue_head) && q->request_fn)
            __blk_run_queue(q);

        drain |= q->nr_rqs_elvpriv != 0;
        drain |= q->request_fn_active != 0;
        if (drain_all) {
            drain |= !list_empty(&q->queue_head);
            for (int i = 0; i < 2; i++) {
                drain |= q->nr_rqs[i] != 0;
                drain |= q->in_flight[i] != 0;
                drain |= !list_empty(&q->flush_queue[i]);
            }
        }
        if (!drain)
            break;
        spin_unlock_irq(q->queue_lock);
        msleep(BLK_DRAIN_POLL_MS);
        spin_lock_irq(q->queue_lock);
    }

    // A dead queue fails allocations: nobody may sleep on for a request.
    if (q->request_fn) {
        struct request_list *rl;
        blk_queue_for_each_rl(rl, q) for (int i = 0; i < 2; i++) wake_up_all(&rl->wait[i]);
    }
}

void blk_pm_mark_busy(struct request_queue *q)
{
    if (q->dev)
        pm_runtime_mark_last_busy(q->dev);
}

} // namespace

extern "C" {

// ---- kblockd
bool kblockd_schedule_work(struct work_struct *work) { return queue_work(kblockd_workqueue, work); }
bool kblockd_schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work(kblockd_workqueue, dwork, delay);
}
bool kblockd_schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}

// ---- Running the queue.
void __blk_run_queue_uncond(struct request_queue *q)
{
    if (unlikely(blk_queue_dead(q)))
        return;
    // Counted so that clean-up can wait for request_fn calls that dropped
    // the lock inside.
    q->request_fn_active++;
    q->request_fn(q);
    q->request_fn_active--;
}

void __blk_run_queue(struct request_queue *q)
{
    if (unlikely(blk_queue_stopped(q)))
        return;
    __blk_run_queue_uncond(q);
}

void blk_run_queue(struct request_queue *q)
{
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    __blk_run_queue(q);
    spin_unlock_irqrestore(q->queue_lock, flags);
}

void blk_run_queue_async(struct request_queue *q)
{
    if (likely(!blk_queue_stopped(q) && !blk_queue_dead(q)))
        mod_delayed_work(kblockd_workqueue, &q->delay_work, 0);
}

void blk_delay_queue(struct request_queue *q, unsigned long msecs)
{
    if (likely(!blk_queue_dead(q)))
        queue_delayed_work(kblockd_workqueue, &q->delay_work, msecs_to_jiffies(msecs));
}

void blk_start_queue(struct request_queue *q)
{
    WARN_ON(!irqs_disabled());
    queue_flag_clear(QF_STOPPED, q);
    __blk_run_queue(q);
}

void blk_stop_queue(struct request_queue *q)
{
    cancel_delayed_work(&q->delay_work);
    queue_flag_set(QF_STOPPED, q);
}

void blk_sync_queue(struct request_queue *q)
{
    del_timer_sync(&q->timeout);
    if (q->mq_ops) {
        struct blk_mq_hw_ctx *hctx;
        unsigned int i;
        queue_for_each_hw_ctx(q, hctx, i) {
            cancel_delayed_work_sync(&hctx->run_work);
            cancel_delayed_work_sync(&hctx->delay_work);
        }
    } else
        cancel_delayed_work_sync(&q->delay_work);
}

int blk_lld_busy(struct request_queue *q) { return q->lld_busy_fn ? q->lld_busy_fn(q) : 0; }

// ---- Bypass, drain, clean-up.
void blk_queue_bypass_start(struct request_queue *q)
{
    bool drain;
    spin_lock_irq(q->queue_lock);
    drain = !q->bypass_depth++;
    queue_flag_set(QF_BYPASS, q);
    spin_unlock_irq(q->queue_lock);

    if (drain) {
        spin_lock_irq(q->queue_lock);
        __blk_drain_queue(q, false);
        spin_unlock_irq(q->queue_lock);
        // Lock-free readers must all see bypass from here on.
        synchronize_rcu();
    }
}

void blk_queue_bypass_end(struct request_queue *q)
{
    spin_lock_irq(q->queue_lock);
    if (!--q->bypass_depth)
        queue_flag_clear(QF_BYPASS, q);
    WARN_ON_ONCE(q->bypass_depth < 0);
    spin_unlock_irq(q->queue_lock);
}

void blk_cleanup_queue(struct request_queue *q)
{
    spinlock_t *lock = q->queue_lock;

    mutex_lock(&q->sysfs_lock);
    queue_flag_set_unlocked(QF_DYING, q);
    spin_lock_irq(lock);
    q->bypass_depth++;
    queue_flag_set(QF_BYPASS, q);
    queue_flag_set(QF_NOMERGES, q);
    queue_flag_set(QF_NOXMERGES, q);
    queue_flag_set(QF_DYING, q);
    spin_unlock_irq(lock);
    mutex_unlock(&q->sysfs_lock);

    if (q->mq_ops) {
        blk_mq_freeze_queue(q);
        spin_lock_irq(lock);
    } else {
        spin_lock_irq(lock);
        __blk_drain_queue(q, true);
    }
    queue_flag_set(QF_DEAD, q);
    spin_unlock_irq(lock);

    del_timer_sync(&q->backing_dev_info.laptop_mode_wb_timer);
    blk_sync_queue(q);

    // The driver's lock may go away with the driver.
    spin_lock_irq(lock);
    if (q->queue_lock != &q->__queue_lock)
        q->queue_lock = &q->__queue_lock;
    spin_unlock_irq(lock);

    blk_put_queue(q);
}

bool blk_get_queue(struct request_queue *q)
{
    if (likely(!blk_queue_dying(q))) {
        kobject_get(&q->kobj);
        return true;
    }
    return false;
}

void blk_put_queue(struct request_queue *q) { kobject_put(&q->kobj); }

// ---- Request lists.
int blk_init_rl(struct request_list *rl, struct request_queue *q, gfp_t gfp_mask)
{
    if (unlikely(rl->rq_pool))
        return 0;
    rl->q = q;
    rl->count[0] = rl->count[1] = 0;
    rl->starved[0] = rl->starved[1] = 0;
    init_waitqueue_head(&rl->wait[0]);
    init_waitqueue_head(&rl->wait[1]);
    rl->rq_pool = mempool_create_node(BLKDEV_MIN_RQ, mempool_alloc_slab, mempool_free_slab, request_cachep,
                                      gfp_mask, q->node);
    if (!rl->rq_pool)
        return -ENOMEM;
    return 0;
}

void blk_exit_rl(struct request_list *rl)
{
    if (rl->rq_pool)
        mempool_destroy(rl->rq_pool);
    rl->rq_pool = nullptr;
}

void blk_queue_congestion_threshold(struct request_queue *q)
{
    unsigned long nr = q->nr_requests - (q->nr_requests / 8) + 1;
    if (nr > q->nr_requests)
        nr = q->nr_requests;
    q->nr_congestion_on = (unsigned int)nr;

    long off = (long)q->nr_requests - (long)(q->nr_requests / 8) - (long)(q->nr_requests / 16) - 1;
    if (off < 1)
        off = 1;
    q->nr_congestion_off = (unsigned int)off;
}

int blk_update_nr_requests(struct request_queue *q, unsigned int nr)
{
    struct request_list *rl = &q->root_rl;

    spin_lock_irq(q->queue_lock);
    q->nr_requests = nr;
    blk_queue_congestion_threshold(q);

    for (int sync = BLK_RW_SYNC; sync >= BLK_RW_ASYNC; sync--) {
        if (rl->count[sync] >= (int)q->nr_congestion_on)
            set_bdi_congested(&q->backing_dev_info, sync);
        else if (rl->count[sync] < (int)q->nr_congestion_off)
            clear_bdi_congested(&q->backing_dev_info, sync);
    }
    // Every group's list takes the new size.
    blk_queue_for_each_rl(rl, q) {
        for (int sync = BLK_RW_SYNC; sync >= BLK_RW_ASYNC; sync--) {
            if (rl->count[sync] >= (int)q->nr_requests) {
                blk_set_rl_full(rl, sync);
            } else {
                blk_clear_rl_full(rl, sync);
                wake_up(&rl->wait[sync]);
            }
        }
    }
    spin_unlock_irq(q->queue_lock);
    return 0;
}

struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev)
{
    struct request_queue *q = bdev_get_queue(bdev);
    return q ? &q->backing_dev_info : nullptr;
}

// ---- Queue allocation.
struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id)
{
    auto *q = (struct request_queue *)kmem_cache_zalloc(blk_requestq_cachep, gfp_mask);
    if (!q)
        return nullptr;

    int id = ida_simple_get(&blk_queue_ida, 0, 0, gfp_mask);
    if (id < 0)
        goto fail_q;
    q->id = id;

    q->backing_dev_info.ra_pages = VM_MAX_READAHEAD_PAGES;
    q->backing_dev_info.state = 0;
    q->backing_dev_info.capabilities = BDICAP_MAP_COPY;
    q->backing_dev_info.name = "block";
    q->node = node_id;
    if (bdi_init(&q->backing_dev_info))
        goto fail_id;

    // Laptop mode re-arms it on every completed request; when the disk has
    // been quiet for the delay, all dirty pages go out in one burst.
    setup_timer(&q->backing_dev_info.laptop_mode_wb_timer, laptop_mode_timer_fn, (unsigned long)q);
    setup_timer(&q->timeout, blk_rq_timed_out_timer, (unsigned long)q);
    INIT_LIST_HEAD(&q->queue_head);
    INIT_LIST_HEAD(&q->timeout_list);
    INIT_LIST_HEAD(&q->icq_list);
    INIT_LIST_HEAD(&q->blkg_list);
    INIT_LIST_HEAD(&q->flush_queue[0]);
    INIT_LIST_HEAD(&q->flush_queue[1]);
    INIT_LIST_HEAD(&q->flush_data_in_flight);
    INIT_LIST_HEAD(&q->tag_busy_list);
    INIT_LIST_HEAD(&q->requeue_list);
    INIT_LIST_HEAD(&q->all_q_node);
    INIT_LIST_HEAD(&q->tag_set_list);
    INIT_DELAYED_WORK(&q->delay_work, blk_delay_work);

    kobject_init(&q->kobj, &blk_queue_ktype);
    mutex_init(&q->sysfs_lock);
    spin_lock_init(&q->__queue_lock);
    q->queue_lock = &q->__queue_lock;

    // Bypass until the queue is registered: nothing is scheduled before.
    q->bypass_depth = 1;
    q->queue_flags |= 1ul << QF_BYPASS;

    init_waitqueue_head(&q->mq_freeze_wq);
    if (blkcg_init_queue(q))
        goto fail_bdi;
    return q;

fail_bdi:
    bdi_destroy(&q->backing_dev_info);
fail_id:
    ida_simple_remove(&blk_queue_ida, (unsigned int)id);
fail_q:
    kmem_cache_free(blk_requestq_cachep, q);
    return nullptr;
}

struct request_queue *blk_alloc_queue(gfp_t gfp_mask) { return blk_alloc_queue_node(gfp_mask, NUMA_NO_NODE); }

struct request_queue *blk_init_allocated_queue(struct request_queue *q, request_fn_proc *rfn, spinlock_t *lock)
{
    if (!q)
        return nullptr;

    q->flush_rq = (struct request *)kzalloc(sizeof(struct request), GFP_KERNEL_CTX);
    if (!q->flush_rq)
        return nullptr;
    if (blk_init_rl(&q->root_rl, q, GFP_KERNEL_CTX))
        goto fail;

    q->request_fn = rfn;
    q->prep_rq_fn = nullptr;
    q->unprep_rq_fn = nullptr;
    q->queue_flags |= QUEUE_FLAG_DEFAULT;
    if (lock)
        q->queue_lock = lock;

    blk_queue_make_request(q, blk_queue_bio);
    q->sg_reserved_size = 0x7fffffff; // the largest int

    mutex_lock(&q->sysfs_lock);
    if (elevator_init(q, nullptr)) {
        mutex_unlock(&q->sysfs_lock);
        goto fail;
    }
    mutex_unlock(&q->sysfs_lock);
    return q;

fail:
    kfree(q->flush_rq);
    q->flush_rq = nullptr;
    return nullptr;
}

struct request_queue *blk_init_queue_node(request_fn_proc *rfn, spinlock_t *lock, int node_id)
{
    struct request_queue *uninit_q = blk_alloc_queue_node(GFP_KERNEL_CTX, node_id);
    if (!uninit_q)
        return nullptr;
    struct request_queue *q = blk_init_allocated_queue(uninit_q, rfn, lock);
    if (!q)
        blk_cleanup_queue(uninit_q);
    return q;
}

struct request_queue *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock)
{
    return blk_init_queue_node(rfn, lock, NUMA_NO_NODE);
}

// ---- Requests.
void blk_rq_init(struct request_queue *q, struct request *rq)
{
    memset(rq, 0, sizeof(*rq));
    INIT_LIST_HEAD(&rq->queuelist);
    INIT_LIST_HEAD(&rq->timeout_list);
    rq->cpu = -1;
    rq->q = q;
    rq->__sector = (sector_t)-1;
    INIT_HLIST_NODE(&rq->hash);
    RB_CLEAR_NODE(&rq->rb_node);
    rq->cmd = rq->__cmd;
    rq->cmd_len = BLK_MAX_CDB;
    rq->tag = -1;
    rq->start_time = jiffies;
    rq->start_time_ns = sched_clock();
    rq->part = nullptr;
}

struct request *blk_get_request(struct request_queue *q, int rw, gfp_t gfp_mask)
{
    if (q->mq_ops)
        return blk_mq_alloc_request(q, rw, gfp_mask, false);
    // A bio-based queue keeps no request pool: a pass-through command sent
    // to one is refused, not allocated from nothing.
    if (unlikely(!q->request_fn))
        return nullptr;
    BUG_ON(rw != READ && rw != WRITE);
    // The task's I/O context would be created here; none exist yet.
    spin_lock_irq(q->queue_lock);
    struct request *rq = get_request(q, (u64)rw, nullptr, gfp_mask);
    if (!rq)
        spin_unlock_irq(q->queue_lock);
    return rq;
}

struct request *blk_make_request(struct request_queue *q, struct bio *bio, gfp_t gfp_mask)
{
    struct request *rq = blk_get_request(q, bio_data_dir(bio), gfp_mask);
    if (!rq)
        return (struct request *)ERR_PTR(-ENOMEM);
    blk_rq_set_block_pc(rq);
    while (bio) {
        struct bio *next = bio->bi_next;
        struct bio *bounce_bio = bio;
        blk_queue_bounce(q, &bounce_bio);
        int ret = blk_rq_append_bio(q, rq, bounce_bio);
        if (ret) {
            blk_put_request(rq);
            return (struct request *)ERR_PTR(ret);
        }
        bio = next;
    }
    return rq;
}

void blk_rq_set_block_pc(struct request *rq)
{
    rq->cmd_type = REQ_TYPE_BLOCK_PC;
    rq->__data_len = 0;
    rq->__sector = (sector_t)-1;
    rq->bio = rq->biotail = nullptr;
    memset(rq->__cmd, 0, sizeof(rq->__cmd));
    rq->cmd = rq->__cmd;
}

void __blk_put_request(struct request_queue *q, struct request *req)
{
    if (unlikely(!q))
        return;
    if (q->mq_ops) {
        blk_mq_free_request(req);
        return;
    }
    if (q->dev && !(req->cmd_flags & REQ_PM) && !--q->nr_pending)
        blk_pm_mark_busy(q);

    elv_completed_request(q, req);
    WARN_ON(req->bio != nullptr);

    if (req->cmd_flags & REQ_ALLOCED) {
        u64 flags = req->cmd_flags;
        struct request_list *rl = req->rl;

        BUG_ON(!list_empty(&req->queuelist));
        BUG_ON(req->cmd_flags & REQ_HASHED);
        if (flags & REQ_ELVPRIV)
            elv_put_request(q, req);
        mempool_free(req, rl->rq_pool);
        freed_request(rl, flags);
        blk_put_rl(rl);
    }
}

void blk_put_request(struct request *req)
{
    struct request_queue *q = req->q;
    if (q->mq_ops) {
        blk_mq_free_request(req);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    __blk_put_request(q, req);
    spin_unlock_irqrestore(q->queue_lock, flags);
}

// ---- Dispatch to the driver.
static struct request *__elv_next_request(struct request_queue *q)
{
    for (;;) {
        if (!list_empty(&q->queue_head))
            return rq_entry(q->queue_head.next);
        // A running flush the device cannot queue holds everything back.
        if (q->flush_pending_idx != q->flush_running_idx && q->flush_not_queueable) {
            q->flush_queue_delayed = 1;
            return nullptr;
        }
        if (unlikely(blk_queue_bypass(q)) || !elv_dispatch_requests(q, 0))
            return nullptr;
    }
}

struct request *blk_peek_request(struct request_queue *q)
{
    struct request *rq;
    int ret;

    while ((rq = __elv_next_request(q)) != nullptr) {
        // Runtime PM hides requests while the device is not active.
        if (q->dev && (q->rpm_status == RPM_SUSPENDED ||
                       (q->rpm_status != RPM_ACTIVE && !(rq->cmd_flags & REQ_PM)))) {
            rq = nullptr;
            break;
        }

        if (!(rq->cmd_flags & REQ_STARTED)) {
            if (rq->cmd_flags & REQ_SORTED)
                elv_activate_rq(q, rq);
            // Marked even if not handed out now, so that later requests
            // cannot pass it.
            rq->cmd_flags |= REQ_STARTED;
        }
        if (!q->boundary_rq || q->boundary_rq == rq) {
            q->end_sector = blk_rq_pos(rq) + blk_rq_sectors(rq);
            q->boundary_rq = nullptr;
        }
        if (rq->cmd_flags & REQ_DONTPREP)
            break;

        if (q->dma_drain_size && blk_rq_bytes(rq))
            rq->nr_phys_segments++;
        if (!q->prep_rq_fn)
            break;

        ret = q->prep_rq_fn(q, rq);
        if (ret == BLKPREP_OK) {
            break;
        } else if (ret == BLKPREP_DEFER) {
            if (q->dma_drain_size && blk_rq_bytes(rq) && !(rq->cmd_flags & REQ_DONTPREP))
                rq->nr_phys_segments--;
            rq = nullptr;
            break;
        } else if (ret == BLKPREP_KILL) {
            rq->cmd_flags |= REQ_QUIET;
            blk_start_request(rq);
            __blk_end_request_all(rq, -EIO);
        } else {
            printk(KERN_ERR "%s: bad return=%d\n", "blk_peek_request", ret);
            break;
        }
    }
    return rq;
}

void blk_dequeue_request(struct request *rq)
{
    struct request_queue *q = rq->q;
    BUG_ON(list_empty(&rq->queuelist));
    BUG_ON(rq->cmd_flags & REQ_HASHED);
    list_del_init(&rq->queuelist);
    // Started file-system requests count as in flight.
    if ((rq->cmd_flags & REQ_STARTED) && rq->cmd_type == REQ_TYPE_FS) {
        q->in_flight[rq_is_sync(rq)]++;
        rq->io_start_time_ns = sched_clock();
    }
}

void blk_start_request(struct request *req)
{
    blk_dequeue_request(req);
    req->resid_len = blk_rq_bytes(req);
    if (unlikely(req->next_rq))
        req->next_rq->resid_len = blk_rq_bytes(req->next_rq);
    BUG_ON(req->atomic_flags & (1ul << REQ_ATOM_COMPLETE));
    blk_add_timer(req);
}

struct request *blk_fetch_request(struct request_queue *q)
{
    struct request *rq = blk_peek_request(q);
    if (rq)
        blk_start_request(rq);
    return rq;
}

void blk_requeue_request(struct request_queue *q, struct request *rq)
{
    list_del_init(&rq->timeout_list);
    __atomic_and_fetch(&rq->atomic_flags, ~(1ul << REQ_ATOM_COMPLETE), __ATOMIC_SEQ_CST);
    if (blk_rq_tagged(rq))
        blk_queue_end_tag(q, rq);
    BUG_ON(!list_empty(&rq->queuelist));
    elv_requeue_request(q, rq);
}

// ---- Runtime power management.  The queue keeps its own copy of the
// device's status so that the request paths decide under the queue lock
// alone; the device starts with autosuspend in use but held off by a
// negative delay until its driver sets a real one.
void blk_pm_runtime_init(struct request_queue *q, struct device *dev)
{
    q->dev = dev;
    q->rpm_status = RPM_ACTIVE;
    pm_runtime_set_autosuspend_delay(q->dev, -1);
    pm_runtime_use_autosuspend(q->dev);
}

int blk_pre_runtime_suspend(struct request_queue *q)
{
    int ret = 0;
    spin_lock_irq(q->queue_lock);
    if (q->nr_pending) {
        ret = -EBUSY;
        blk_pm_mark_busy(q);
    } else {
        q->rpm_status = RPM_SUSPENDING;
    }
    spin_unlock_irq(q->queue_lock);
    return ret;
}

void blk_post_runtime_suspend(struct request_queue *q, int err)
{
    spin_lock_irq(q->queue_lock);
    if (!err) {
        q->rpm_status = RPM_SUSPENDED;
    } else {
        q->rpm_status = RPM_ACTIVE;
        blk_pm_mark_busy(q);
    }
    spin_unlock_irq(q->queue_lock);
}

void blk_pre_runtime_resume(struct request_queue *q)
{
    spin_lock_irq(q->queue_lock);
    q->rpm_status = RPM_RESUMING;
    spin_unlock_irq(q->queue_lock);
}

void blk_post_runtime_resume(struct request_queue *q, int err)
{
    spin_lock_irq(q->queue_lock);
    if (!err) {
        q->rpm_status = RPM_ACTIVE;
        __blk_run_queue(q);
        blk_pm_mark_busy(q);
        pm_request_autosuspend(q->dev);
    } else {
        q->rpm_status = RPM_SUSPENDED;
    }
    spin_unlock_irq(q->queue_lock);
}

// Ends a request whose queue died while it waited in a plug; lock held.
void blk_end_request_dying(struct request *rq, int error) { __blk_end_request_all(rq, error); }

int blk_dev_init(void)
{
    kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
    if (!kblockd_workqueue)
        panic("Failed to create kblockd\n");
    request_cachep = kmem_cache_create("blkdev_requests", sizeof(struct request), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    blk_requestq_cachep =
        kmem_cache_create("blkdev_queue", sizeof(struct request_queue), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    return 0;
}

} // extern "C"
