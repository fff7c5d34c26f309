// The multiqueue request flow: allocation with a tag, the two bio entry
// points, staging in the per-processor software contexts, running the
// hardware contexts, requeue, completion on the submitting processor and
// the time-out scan; and the set-up side: tag sets with their request
// maps, queue creation and release, usage counting and freezing, and the
// re-mapping that follows processor hot-plug.
//
// A software context is used with preemption disabled on its processor;
// its `lock` guards `rq_list` against runs on other processors.  A
// hardware context's `lock` guards `dispatch`; its `state` bits are
// atomic.  The driver's queue_rq may be called for one hardware context
// from several processors at once.
#include <tovix/bio.h>
#include <tovix/blk_integrity.h>
#include <tovix/blk-mq.h>
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/list_sort.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_clock.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timer.h>
#include "blk.h"

extern "C" int cpus_share_cache(int this_cpu, int that_cpu);

namespace {

DEFINE_MUTEX(all_q_mutex);
LIST_HEAD(all_q_list);

constexpr s32 USAGE_BATCH = 1000000;
constexpr unsigned int MERGE_LOOKBACK = 8;
constexpr unsigned int CTX_BITS_PER_WORD = 8;

bool hctx_stopped(const struct blk_mq_hw_ctx *hctx)
{
    return __atomic_load_n(&hctx->state, __ATOMIC_ACQUIRE) & (1ul << BLK_MQ_S_STOPPED);
}

// Clears the stopped bit; true when it was set.  Such a restart is
// counted before its caller runs the queue.
bool hctx_restart(struct blk_mq_hw_ctx *hctx)
{
    if (!(__atomic_fetch_and(&hctx->state, ~(1ul << BLK_MQ_S_STOPPED), __ATOMIC_SEQ_CST) & (1ul << BLK_MQ_S_STOPPED)))
        return false;
    __atomic_fetch_add(&hctx->restarts, 1, __ATOMIC_SEQ_CST);
    return true;
}

bool rq_flag_test_and_set(struct request *rq, int bit)
{
    return __atomic_fetch_or(&rq->atomic_flags, 1ul << bit, __ATOMIC_SEQ_CST) & (1ul << bit);
}
void rq_flag_clear(struct request *rq, int bit) { __atomic_and_fetch(&rq->atomic_flags, ~(1ul << bit), __ATOMIC_SEQ_CST); }
bool rq_flag_test(const struct request *rq, int bit)
{
    return __atomic_load_n(&rq->atomic_flags, __ATOMIC_SEQ_CST) & (1ul << bit);
}

// ---- The pending bitmap: one bit per mapped software context.
struct blk_align_bitmap *ctx_word(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
    return &hctx->ctx_map.map[ctx->index_hw / hctx->ctx_map.bits_per_word];
}
unsigned long ctx_bit(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
    return 1ul << (ctx->index_hw % hctx->ctx_map.bits_per_word);
}

void blk_mq_hctx_mark_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
    struct blk_align_bitmap *bm = ctx_word(hctx, ctx);
    if (!(__atomic_load_n(&bm->word, __ATOMIC_RELAXED) & ctx_bit(hctx, ctx)))
        __atomic_fetch_or(&bm->word, ctx_bit(hctx, ctx), __ATOMIC_SEQ_CST);
}

void blk_mq_hctx_clear_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
    __atomic_fetch_and(&ctx_word(hctx, ctx)->word, ~ctx_bit(hctx, ctx), __ATOMIC_SEQ_CST);
}

bool blk_mq_hctx_has_pending(struct blk_mq_hw_ctx *hctx)
{
    for (unsigned int i = 0; i < hctx->ctx_map.map_size; i++)
        if (__atomic_load_n(&hctx->ctx_map.map[i].word, __ATOMIC_SEQ_CST))
            return true;
    return false;
}

int blk_mq_alloc_bitmap(struct blk_mq_ctxmap *bitmap)
{
    unsigned int total = nr_cpu_ids;
    bitmap->bits_per_word = CTX_BITS_PER_WORD;
    bitmap->map_size = (total + CTX_BITS_PER_WORD - 1) / CTX_BITS_PER_WORD;
    bitmap->map =
        (struct blk_align_bitmap *)kzalloc(bitmap->map_size * sizeof(struct blk_align_bitmap), GFP_KERNEL_CTX);
    if (!bitmap->map)
        return -ENOMEM;
    for (unsigned int i = 0; i < bitmap->map_size; i++) {
        bitmap->map[i].depth = total < CTX_BITS_PER_WORD ? total : CTX_BITS_PER_WORD;
        total -= (unsigned int)bitmap->map[i].depth;
    }
    return 0;
}

void blk_mq_free_bitmap(struct blk_mq_ctxmap *bitmap)
{
    kfree(bitmap->map);
    bitmap->map = nullptr;
}

// ---- Requests.
void blk_mq_rq_ctx_init(struct request_queue *q, struct blk_mq_ctx *ctx, struct request *rq, u64 rw_flags)
{
    if (blk_queue_io_stat(q))
        rw_flags |= REQ_IO_STAT;
    INIT_LIST_HEAD(&rq->queuelist);
    rq->q = q;
    rq->mq_ctx = ctx;
    rq->cmd_flags |= rw_flags;
    rq->cpu = -1;
    INIT_HLIST_NODE(&rq->hash);
    RB_CLEAR_NODE(&rq->rb_node);
    rq->bio = rq->biotail = nullptr;
    rq->__data_len = 0;
    rq->__sector = (sector_t)-1;
    rq->rq_disk = nullptr;
    rq->part = nullptr;
    rq->rl = nullptr;
    rq->special = nullptr;
    rq->sense = nullptr;
    rq->end_io = nullptr;
    rq->end_io_data = nullptr;
    rq->next_rq = nullptr;
    rq->start_time = jiffies;
    rq->start_time_ns = sched_clock();
    rq->io_start_time_ns = 0;
    rq->nr_phys_segments = 0;
    rq->nr_integrity_segments = 0;
    rq->errors = 0;
    rq->extra_len = 0;
    rq->sense_len = 0;
    rq->resid_len = 0;
    rq->timeout = 0;
    rq->cmd = rq->__cmd;
    rq->cmd_len = BLK_MAX_CDB;
    INIT_LIST_HEAD(&rq->timeout_list);
    ctx->rq_dispatched[rw_is_sync(rw_flags)]++;
}

struct request *__blk_mq_alloc_request(struct blk_mq_alloc_data *data, u64 rw)
{
    unsigned int tag = blk_mq_get_tag(data);
    if (tag == BLK_MQ_TAG_FAIL)
        return nullptr;
    struct request *rq = data->hctx->tags->rqs[tag];
    rq->cmd_flags = 0;
    if (blk_mq_tag_busy(data->hctx)) {
        rq->cmd_flags = REQ_MQ_INFLIGHT;
        atomic_inc(&data->hctx->nr_active);
    }
    rq->tag = (int)tag;
    blk_mq_rq_ctx_init(data->q, data->ctx, rq, rw);
    return rq;
}

// The hardware context whose tag space holds the request.  The software
// context may have been replaced since allocation (its processor went
// offline), so the map alone could name another hardware queue.
struct blk_mq_hw_ctx *rq_owner_hctx(struct request *rq)
{
    struct request_queue *q = rq->q;
    struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, (int)rq->mq_ctx->cpu);
    unsigned int tag = (unsigned int)rq->tag;
    if (hctx->tags && tag < hctx->tags->nr_tags && hctx->tags->rqs[tag] == rq)
        return hctx;
    for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
        struct blk_mq_tags *tags = q->queue_hw_ctx[i]->tags;
        if (tags && tag < tags->nr_tags && tags->rqs[tag] == rq)
            return q->queue_hw_ctx[i];
    }
    return hctx;
}

void __blk_mq_free_request(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, struct request *rq)
{
    struct request_queue *q = rq->q;
    const unsigned int tag = (unsigned int)rq->tag;

    if (rq->cmd_flags & REQ_MQ_INFLIGHT)
        atomic_dec(&hctx->nr_active);
    rq->cmd_flags = 0;
    rq_flag_clear(rq, REQ_ATOM_STARTED);
    blk_mq_put_tag(hctx, tag, &ctx->last_tag);
    blk_mq_queue_exit(q);
}

void __blk_mq_requeue_request(struct request *rq)
{
    struct request_queue *q = rq->q;
    rq_flag_clear(rq, REQ_ATOM_STARTED);
    rq->cmd_flags &= ~REQ_END;
    if (q->dma_drain_size && blk_rq_bytes(rq))
        rq->nr_phys_segments--;
}

void __blk_mq_complete_request_remote(void *data)
{
    struct request *rq = (struct request *)data;
    rq->q->softirq_done_fn(rq);
}

void blk_mq_ipi_complete_request(struct request *rq)
{
    struct blk_mq_ctx *ctx = rq->mq_ctx;
    struct request_queue *q = rq->q;

    if (!queue_flag_test(q, QF_SAME_COMP)) {
        q->softirq_done_fn(rq);
        return;
    }
    preempt_disable();
    int cpu = raw_smp_processor_id();
    bool shared = !queue_flag_test(q, QF_SAME_FORCE) && cpus_share_cache(cpu, (int)ctx->cpu);
    if (cpu != (int)ctx->cpu && !shared && cpu_online(ctx->cpu)) {
        rq->csd.func = __blk_mq_complete_request_remote;
        rq->csd.info = rq;
        rq->csd.flags = 0;
        smp_call_function_single_async((int)ctx->cpu, &rq->csd);
    } else {
        q->softirq_done_fn(rq);
    }
    preempt_enable();
}

// ---- Running hardware contexts.
int blk_mq_hctx_next_cpu(struct blk_mq_hw_ctx *hctx)
{
    int cpu = hctx->next_cpu;
    if (--hctx->next_cpu_batch <= 0) {
        unsigned int next = cpumask_next(hctx->next_cpu, &hctx->cpumask);
        if (next >= nr_cpu_ids)
            next = cpumask_first(&hctx->cpumask);
        hctx->next_cpu = (int)next;
        hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
    }
    if ((unsigned int)cpu >= nr_cpu_ids || !cpu_online((unsigned int)cpu))
        return WORK_CPU_UNBOUND;
    return cpu;
}

void flush_busy_ctxs(struct blk_mq_hw_ctx *hctx, struct list_head *list)
{
    for (unsigned int i = 0; i < hctx->ctx_map.map_size; i++) {
        struct blk_align_bitmap *bm = &hctx->ctx_map.map[i];
        for (unsigned int bit = 0; bit < bm->depth; bit++) {
            unsigned long mask = 1ul << bit;
            if (!(__atomic_load_n(&bm->word, __ATOMIC_SEQ_CST) & mask))
                continue;
            __atomic_fetch_and(&bm->word, ~mask, __ATOMIC_SEQ_CST);
            unsigned int idx = i * hctx->ctx_map.bits_per_word + bit;
            if (idx >= hctx->nr_ctx)
                continue;
            struct blk_mq_ctx *ctx = hctx->ctxs[idx];
            spin_lock(&ctx->lock);
            list_splice_tail_init(&ctx->rq_list, list);
            spin_unlock(&ctx->lock);
        }
    }
}

void __blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx)
{
    struct request_queue *q = hctx->queue;
    LIST_HEAD(rq_list);
    unsigned long queued = 0;

    WARN_ON(!cpumask_test_cpu((unsigned int)raw_smp_processor_id(), &hctx->cpumask));

    // Read before the stopped test, so that any restart from here on
    // shows in the count.
    const unsigned long restarts = __atomic_load_n(&hctx->restarts, __ATOMIC_SEQ_CST);
    if (unlikely(hctx_stopped(hctx)))
        return;
    hctx->run++;

    flush_busy_ctxs(hctx, &rq_list);

    // Requests the driver refused last time go first.
    if (!list_empty_careful(&hctx->dispatch)) {
        spin_lock(&hctx->lock);
        if (!list_empty(&hctx->dispatch))
            list_splice_init(&hctx->dispatch, &rq_list);
        spin_unlock(&hctx->lock);
    }

    while (!list_empty(&rq_list)) {
        struct request *rq = list_first_entry(&rq_list, struct request, queuelist);
        list_del_init(&rq->queuelist);
        blk_mq_start_request(rq, list_empty(&rq_list));

        int ret = q->mq_ops->queue_rq(hctx, rq);
        if (ret == BLK_MQ_RQ_QUEUE_OK) {
            queued++;
            continue;
        }
        if (ret == BLK_MQ_RQ_QUEUE_BUSY) {
            list_add(&rq->queuelist, &rq_list);
            __blk_mq_requeue_request(rq);
            break;
        }
        if (ret != BLK_MQ_RQ_QUEUE_ERROR)
            printk(KERN_ERR "blk-mq: bad return on queue: %d\n", ret);
        rq->errors = -EIO;
        blk_mq_end_io(rq, rq->errors);
    }

    int bucket = blk_mq_dispatch_bucket(queued);
    if (bucket >= 0)
        hctx->dispatched[bucket]++;

    if (!list_empty(&rq_list)) {
        spin_lock(&hctx->lock);
        list_splice(&rq_list, &hctx->dispatch);
        spin_unlock(&hctx->lock);
        // A driver that answered BUSY stopped the queue, and its restart
        // (a completion on another processor, or the driver itself once it
        // found room) may have come already: that restart's run looked
        // before the refused requests were on the dispatch list and left
        // them there, with nothing to run the queue again and a
        // synchronous waiter waiting for ever.  A restart seen after the
        // splice is run again; one still to come finds the list.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (__atomic_load_n(&hctx->restarts, __ATOMIC_SEQ_CST) != restarts)
            blk_mq_run_hw_queue(hctx, true);
    }
}

void blk_mq_run_work_fn(struct work_struct *work)
{
    struct blk_mq_hw_ctx *hctx = container_of(work, struct blk_mq_hw_ctx, run_work.work);
    __blk_mq_run_hw_queue(hctx);
}

void blk_mq_delay_work_fn(struct work_struct *work)
{
    struct blk_mq_hw_ctx *hctx = container_of(work, struct blk_mq_hw_ctx, delay_work.work);
    if (hctx_restart(hctx))
        __blk_mq_run_hw_queue(hctx);
}

int hctx_work_cpu(struct blk_mq_hw_ctx *hctx)
{
    if (hctx->queue->nr_hw_queues == 1)
        return WORK_CPU_UNBOUND;
    return blk_mq_hctx_next_cpu(hctx);
}

// ---- Staging.
void __blk_mq_insert_request(struct blk_mq_hw_ctx *hctx, struct request *rq, bool at_head)
{
    struct blk_mq_ctx *ctx = rq->mq_ctx;
    if (at_head)
        list_add(&rq->queuelist, &ctx->rq_list);
    else
        list_add_tail(&rq->queuelist, &ctx->rq_list);
    blk_mq_hctx_mark_pending(hctx, ctx);
}

void blk_mq_insert_requests(struct request_queue *q, struct blk_mq_ctx *ctx, struct list_head *list, bool from_schedule)
{
    struct blk_mq_ctx *current_ctx = blk_mq_get_ctx(q);
    if (!cpu_online(ctx->cpu))
        ctx = current_ctx;
    struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, (int)ctx->cpu);

    spin_lock(&ctx->lock);
    while (!list_empty(list)) {
        struct request *rq = list_first_entry(list, struct request, queuelist);
        list_del_init(&rq->queuelist);
        rq->mq_ctx = ctx;
        __blk_mq_insert_request(hctx, rq, false);
    }
    spin_unlock(&ctx->lock);

    blk_mq_run_hw_queue(hctx, from_schedule);
    blk_mq_put_ctx(current_ctx);
}

int plug_ctx_cmp(void *, struct list_head *a, struct list_head *b)
{
    struct request *rqa = container_of(a, struct request, queuelist);
    struct request *rqb = container_of(b, struct request, queuelist);
    if (rqa->mq_ctx != rqb->mq_ctx)
        return rqa->mq_ctx < rqb->mq_ctx ? -1 : 1;
    if (blk_rq_pos(rqa) != blk_rq_pos(rqb))
        return blk_rq_pos(rqa) < blk_rq_pos(rqb) ? -1 : 1;
    return 0;
}

void blk_mq_bio_to_request(struct request *rq, struct bio *bio)
{
    init_request_from_bio(rq, bio);
    if (blk_do_io_stat(rq))
        blk_account_io_start(rq, true);
}

bool blk_mq_attempt_merge(struct request_queue *q, struct blk_mq_ctx *ctx, struct bio *bio)
{
    struct request *rq;
    unsigned int checked = MERGE_LOOKBACK;

    list_for_each_entry_reverse(rq, &ctx->rq_list, queuelist) {
        if (!checked--)
            break;
        if (!blk_rq_merge_ok(rq, bio))
            continue;
        int el_ret = blk_try_merge(rq, bio);
        if (el_ret == ELV_BACK_MERGE) {
            if (bio_attempt_back_merge(q, rq, bio)) {
                ctx->rq_merged++;
                return true;
            }
            break;
        } else if (el_ret == ELV_FRONT_MERGE) {
            if (bio_attempt_front_merge(q, rq, bio)) {
                ctx->rq_merged++;
                return true;
            }
            break;
        }
    }
    return false;
}

// True when the bio went into a staged request and `rq` was given back.
bool blk_mq_merge_queue_io(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, struct request *rq, struct bio *bio)
{
    struct request_queue *q = hctx->queue;

    if (!(hctx->flags & BLK_MQ_F_SHOULD_MERGE)) {
        blk_mq_bio_to_request(rq, bio);
        spin_lock(&ctx->lock);
        __blk_mq_insert_request(hctx, rq, false);
        spin_unlock(&ctx->lock);
        return false;
    }
    spin_lock(&ctx->lock);
    if (!blk_mq_attempt_merge(q, ctx, bio)) {
        blk_mq_bio_to_request(rq, bio);
        __blk_mq_insert_request(hctx, rq, false);
        spin_unlock(&ctx->lock);
        return false;
    }
    spin_unlock(&ctx->lock);
    ctx->rq_completed[rq_is_sync(rq)]++;
    __blk_mq_free_request(hctx, ctx, rq);
    return true;
}

struct request *blk_mq_map_request(struct request_queue *q, struct bio *bio, struct blk_mq_alloc_data *data)
{
    if (unlikely(blk_mq_queue_enter(q))) {
        bio_endio(bio, -EIO);
        return nullptr;
    }
    struct blk_mq_ctx *ctx = blk_mq_get_ctx(q);
    struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, (int)ctx->cpu);
    u64 rw = (u64)bio_data_dir(bio);
    if (rw_is_sync(bio->bi_rw))
        rw |= REQ_SYNC;

    *data = {q, GFP_ATOMIC_CTX, false, ctx, hctx};
    struct request *rq = __blk_mq_alloc_request(data, rw);
    if (unlikely(!rq)) {
        // Let the driver free some, then wait for one.
        blk_mq_run_hw_queue(hctx, false);
        blk_mq_put_ctx(ctx);
        ctx = blk_mq_get_ctx(q);
        hctx = q->mq_ops->map_queue(q, (int)ctx->cpu);
        *data = {q, GFP_ATOMIC_CTX | GFP_MAY_WAIT, false, ctx, hctx};
        rq = __blk_mq_alloc_request(data, rw);
    }
    data->hctx->queued++;
    return rq;
}

// Common steps of both entry points: pages the device cannot reach are
// bounced, protection data is prepared; false when the bio was ended.
bool blk_mq_bio_checks(struct request_queue *q, struct bio **bio)
{
    blk_queue_bounce(q, bio);
    if (bio_integrity_enabled(*bio) && bio_integrity_prep(*bio)) {
        bio_endio(*bio, -EIO);
        return false;
    }
    return true;
}

void blk_mq_flush_seq_submit(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, struct request *rq, struct bio *bio)
{
    blk_mq_bio_to_request(rq, bio);
    blk_mq_put_ctx(ctx);
    blk_insert_flush(rq);
    blk_mq_run_hw_queue(hctx, true);
}

// A request for the bio, or NULL when the bio was ended or went to flush
// sequencing with its request.  The contexts in `data` stay held.
struct request *blk_mq_map_or_flush(struct request_queue *q, struct bio *bio, struct blk_mq_alloc_data *data)
{
    struct request *rq = blk_mq_map_request(q, bio, data);
    if (unlikely(!rq))
        return nullptr;
    if (unlikely(bio->bi_rw & (REQ_FLUSH | REQ_FUA))) {
        blk_mq_flush_seq_submit(data->hctx, data->ctx, rq, bio);
        return nullptr;
    }
    return rq;
}

void blk_mq_make_request(struct request_queue *q, struct bio *bio)
{
    const bool is_sync = rw_is_sync(bio->bi_rw);
    struct blk_mq_alloc_data data;

    if (!blk_mq_bio_checks(q, &bio))
        return;
    struct request *rq = blk_mq_map_or_flush(q, bio, &data);
    if (!rq)
        return;

    if (is_sync) {
        // Straight to the driver.
        blk_mq_bio_to_request(rq, bio);
        blk_mq_start_request(rq, true);
        int ret = q->mq_ops->queue_rq(data.hctx, rq);
        if (ret == BLK_MQ_RQ_QUEUE_OK) {
            blk_mq_put_ctx(data.ctx);
            return;
        }
        __blk_mq_requeue_request(rq);
        if (ret == BLK_MQ_RQ_QUEUE_ERROR) {
            rq->errors = -EIO;
            blk_mq_end_io(rq, rq->errors);
            blk_mq_put_ctx(data.ctx);
            return;
        }
        // Busy: stage it; it already carries the bio.
        spin_lock(&data.ctx->lock);
        __blk_mq_insert_request(data.hctx, rq, false);
        spin_unlock(&data.ctx->lock);
        blk_mq_run_hw_queue(data.hctx, false);
        blk_mq_put_ctx(data.ctx);
        return;
    }

    if (!blk_mq_merge_queue_io(data.hctx, data.ctx, rq, bio))
        blk_mq_run_hw_queue(data.hctx, !is_sync);
    blk_mq_put_ctx(data.ctx);
}

void blk_sq_make_request(struct request_queue *q, struct bio *bio)
{
    const bool is_sync = rw_is_sync(bio->bi_rw);
    const bool is_flush_fua = bio->bi_rw & (REQ_FLUSH | REQ_FUA);
    const bool use_plug = !is_flush_fua;
    unsigned int request_count = 0;
    struct blk_mq_alloc_data data;

    if (!blk_mq_bio_checks(q, &bio))
        return;
    if (use_plug && !blk_queue_nomerges(q) && blk_attempt_plug_merge(q, bio, &request_count))
        return;

    struct request *rq = blk_mq_map_or_flush(q, bio, &data);
    if (!rq)
        return;

    if (use_plug) {
        struct blk_plug *plug = current->plug;
        if (plug) {
            blk_mq_bio_to_request(rq, bio);
            // The request is ours: the flush below may run the driver and
            // need not do so with preemption off.
            blk_mq_put_ctx(data.ctx);
            if (!list_empty(&plug->mq_list) && request_count >= BLK_MAX_REQUEST_COUNT)
                blk_flush_plug_list(plug, false);
            list_add_tail(&rq->queuelist, &plug->mq_list);
            return;
        }
    }

    if (!blk_mq_merge_queue_io(data.hctx, data.ctx, rq, bio))
        blk_mq_run_hw_queue(data.hctx, !is_sync);
    blk_mq_put_ctx(data.ctx);
}

// ---- Requeue.
void blk_mq_requeue_work(struct work_struct *work)
{
    struct request_queue *q = container_of(work, struct request_queue, requeue_work);
    LIST_HEAD(rq_list);
    struct request *rq, *next;
    unsigned long flags;

    spin_lock_irqsave(&q->requeue_lock, flags);
    list_splice_init(&q->requeue_list, &rq_list);
    spin_unlock_irqrestore(&q->requeue_lock, flags);

    list_for_each_entry_safe(rq, next, &rq_list, queuelist) {
        if (!(rq->cmd_flags & REQ_SOFTBARRIER))
            continue;
        rq->cmd_flags &= ~REQ_SOFTBARRIER;
        list_del_init(&rq->queuelist);
        blk_mq_insert_request(rq, true, false, false);
    }
    while (!list_empty(&rq_list)) {
        rq = list_first_entry(&rq_list, struct request, queuelist);
        list_del_init(&rq->queuelist);
        blk_mq_insert_request(rq, false, false, false);
    }
    blk_mq_run_queues(q, false);
}

// ---- Time-outs.
struct timeout_scan {
    struct request_queue *q;
    struct blk_mq_hw_ctx *hctx;
    unsigned long next;
    unsigned int next_set;
};

void blk_mq_timeout_check(void *data, unsigned long *free_tags)
{
    auto *scan = (struct timeout_scan *)data;
    struct blk_mq_tags *tags = scan->hctx->tags;
    constexpr unsigned int LBITS = sizeof(unsigned long) * 8;

    for (unsigned int tag = 0; tag < tags->nr_tags; tag++) {
        if (free_tags[tag / LBITS] & (1ul << (tag % LBITS)))
            continue;
        struct request *rq = blk_mq_tag_to_rq(tags, tag);
        if (rq->q != scan->q)
            continue;
        if (!rq_flag_test(rq, REQ_ATOM_STARTED))
            continue;
        blk_rq_check_expired(rq, &scan->next, &scan->next_set);
    }
}

void blk_mq_rq_timer(unsigned long data)
{
    auto *q = (struct request_queue *)data;
    struct timeout_scan scan = {q, nullptr, 0, 0};
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;

    queue_for_each_hw_ctx(q, hctx, i) {
        // Unmapped contexts have no tags and nothing in flight.
        if (!hctx->nr_ctx || !hctx->tags)
            continue;
        scan.hctx = hctx;
        blk_mq_tag_busy_iter(hctx->tags, blk_mq_timeout_check, &scan);
    }

    if (scan.next_set) {
        mod_timer(&q->timeout, blk_rq_timeout(round_jiffies_up(scan.next)));
    } else {
        queue_for_each_hw_ctx(q, hctx, i) blk_mq_tag_idle(hctx);
    }
}

} // namespace

extern "C" {

struct blk_mq_ctx *__blk_mq_get_ctx(struct request_queue *q, unsigned int cpu) { return per_cpu_ptr(q->queue_ctx, cpu); }

struct blk_mq_ctx *blk_mq_get_ctx(struct request_queue *q)
{
    preempt_disable();
    return __blk_mq_get_ctx(q, (unsigned int)raw_smp_processor_id());
}

void blk_mq_put_ctx(struct blk_mq_ctx *) { preempt_enable(); }

struct blk_mq_hw_ctx *blk_mq_map_queue(struct request_queue *q, const int cpu)
{
    return q->queue_hw_ctx[q->mq_map[cpu]];
}

bool blk_mq_can_queue(struct blk_mq_hw_ctx *hctx) { return blk_mq_has_free_tags(hctx->tags); }

// ---- Usage counting and freezing.
int blk_mq_queue_enter(struct request_queue *q)
{
    __percpu_counter_add(&q->mq_usage_counter, 1, USAGE_BATCH);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (likely(!blk_queue_dying(q) && (!blk_queue_bypass(q) || !queue_flag_test(q, QF_INIT_DONE))))
        return 0;
    __percpu_counter_add(&q->mq_usage_counter, -1, USAGE_BATCH);

    int ret = 0;
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    spin_lock_irq(q->queue_lock);
    for (;;) {
        if (!blk_queue_bypass(q) || blk_queue_dying(q))
            break;
        long r = prepare_to_wait_event(&q->mq_freeze_wq, &wait, (int)TASK_INTERRUPTIBLE);
        if (r) {
            ret = -ERESTARTSYS;
            break;
        }
        if (!blk_queue_bypass(q) || blk_queue_dying(q))
            break;
        spin_unlock_irq(q->queue_lock);
        schedule();
        spin_lock_irq(q->queue_lock);
    }
    finish_wait(&q->mq_freeze_wq, &wait);
    if (blk_queue_dying(q))
        ret = -ENODEV;
    else if (!ret)
        __percpu_counter_add(&q->mq_usage_counter, 1, USAGE_BATCH);
    spin_unlock_irq(q->queue_lock);
    return ret;
}

void blk_mq_queue_exit(struct request_queue *q) { __percpu_counter_add(&q->mq_usage_counter, -1, USAGE_BATCH); }

void blk_mq_drain_queue(struct request_queue *q)
{
    for (;;) {
        spin_lock_irq(q->queue_lock);
        s64 count = percpu_counter_sum(&q->mq_usage_counter);
        spin_unlock_irq(q->queue_lock);
        if (count == 0)
            break;
        blk_mq_start_hw_queues(q);
        msleep(10);
    }
}

void blk_mq_freeze_queue(struct request_queue *q)
{
    bool drain;
    spin_lock_irq(q->queue_lock);
    drain = !q->bypass_depth++;
    queue_flag_set(QF_BYPASS, q);
    spin_unlock_irq(q->queue_lock);
    if (drain)
        blk_mq_drain_queue(q);
}

void blk_mq_unfreeze_queue(struct request_queue *q)
{
    bool wake = false;
    spin_lock_irq(q->queue_lock);
    if (!--q->bypass_depth) {
        queue_flag_clear(QF_BYPASS, q);
        wake = true;
    }
    WARN_ON_ONCE(q->bypass_depth < 0);
    spin_unlock_irq(q->queue_lock);
    if (wake)
        wake_up_all(&q->mq_freeze_wq);
}

// ---- Requests for drivers and the rest of the block layer.
struct request *blk_mq_alloc_request(struct request_queue *q, int rw, gfp_t gfp, bool reserved)
{
    if (blk_mq_queue_enter(q))
        return nullptr;

    struct blk_mq_ctx *ctx = blk_mq_get_ctx(q);
    struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, (int)ctx->cpu);
    struct blk_mq_alloc_data data = {q, gfp & ~GFP_MAY_WAIT, reserved, ctx, hctx};
    struct request *rq = __blk_mq_alloc_request(&data, (u64)rw);
    if (!rq && (gfp & GFP_MAY_WAIT)) {
        blk_mq_run_hw_queue(hctx, false);
        blk_mq_put_ctx(ctx);
        ctx = blk_mq_get_ctx(q);
        hctx = q->mq_ops->map_queue(q, (int)ctx->cpu);
        data = {q, gfp, reserved, ctx, hctx};
        rq = __blk_mq_alloc_request(&data, (u64)rw);
        ctx = data.ctx;
    }
    blk_mq_put_ctx(ctx);
    // The usage count taken on entry goes with a failed allocation, or a
    // later freeze would wait for ever.
    if (!rq)
        blk_mq_queue_exit(q);
    return rq;
}

void blk_mq_free_request(struct request *rq)
{
    struct blk_mq_ctx *ctx = rq->mq_ctx;
    ctx->rq_completed[rq_is_sync(rq)]++;
    __blk_mq_free_request(rq_owner_hctx(rq), ctx, rq);
}

void __blk_mq_end_io(struct request *rq, int error)
{
    blk_account_io_done(rq);
    if (rq->end_io) {
        rq->end_io(rq, error);
    } else {
        if (unlikely(rq->next_rq))
            blk_mq_free_request(rq->next_rq);
        blk_mq_free_request(rq);
    }
}

void blk_mq_end_io(struct request *rq, int error)
{
    if (blk_update_request(rq, error, blk_rq_bytes(rq)))
        BUG();
    __blk_mq_end_io(rq, error);
}

void __blk_mq_complete_request(struct request *rq)
{
    if (!rq->q->softirq_done_fn)
        blk_mq_end_io(rq, rq->errors);
    else
        blk_mq_ipi_complete_request(rq);
}

void blk_mq_complete_request(struct request *rq)
{
    // The time-out path may own it.
    if (rq_flag_test_and_set(rq, REQ_ATOM_COMPLETE))
        return;
    __blk_mq_complete_request(rq);
}

void blk_mq_start_request(struct request *rq, bool last)
{
    struct request_queue *q = rq->q;

    rq->resid_len = blk_rq_bytes(rq);
    if (unlikely(rq->next_rq))
        rq->next_rq->resid_len = blk_rq_bytes(rq->next_rq);
    blk_add_timer(rq);
    if (!rq_flag_test(rq, REQ_ATOM_STARTED))
        rq_flag_test_and_set(rq, REQ_ATOM_STARTED);
    if (rq_flag_test(rq, REQ_ATOM_COMPLETE))
        rq_flag_clear(rq, REQ_ATOM_COMPLETE);
    if (q->dma_drain_size && blk_rq_bytes(rq))
        rq->nr_phys_segments++;
    if (last)
        rq->cmd_flags |= REQ_END;
}

void blk_mq_requeue_request(struct request *rq)
{
    __blk_mq_requeue_request(rq);
    rq_flag_clear(rq, REQ_ATOM_COMPLETE);
    BUG_ON(!list_empty(&rq->queuelist));
    blk_mq_add_to_requeue_list(rq, true);
}

void blk_mq_add_to_requeue_list(struct request *rq, bool at_head)
{
    struct request_queue *q = rq->q;
    unsigned long flags;

    BUG_ON(rq->cmd_flags & REQ_SOFTBARRIER);
    spin_lock_irqsave(&q->requeue_lock, flags);
    if (at_head) {
        rq->cmd_flags |= REQ_SOFTBARRIER;
        list_add(&rq->queuelist, &q->requeue_list);
    } else {
        list_add_tail(&rq->queuelist, &q->requeue_list);
    }
    spin_unlock_irqrestore(&q->requeue_lock, flags);
}

void blk_mq_kick_requeue_list(struct request_queue *q) { kblockd_schedule_work(&q->requeue_work); }

struct request *blk_mq_tag_to_rq(struct blk_mq_tags *tags, unsigned int tag)
{
    struct request *rq = tags->rqs[tag];
    if ((rq->cmd_flags & REQ_FLUSH_SEQ) && rq->q->flush_rq->tag == (int)tag)
        return rq->q->flush_rq;
    return rq;
}

void blk_mq_clone_flush_request(struct request *flush_rq, struct request *orig_rq)
{
    struct blk_mq_hw_ctx *hctx = orig_rq->q->mq_ops->map_queue(orig_rq->q, (int)orig_rq->mq_ctx->cpu);
    flush_rq->mq_ctx = orig_rq->mq_ctx;
    flush_rq->tag = orig_rq->tag;
    memcpy(blk_mq_rq_to_pdu(flush_rq), blk_mq_rq_to_pdu(orig_rq), hctx->cmd_size);
}

void blk_mq_rq_timed_out(struct request *req, bool) { blk_rq_timed_out(req); }

enum blk_eh_timer_return blk_mq_rq_timed_out_hook(struct request *rq)
{
    struct request_queue *q = rq->q;
    // Not at the driver (staged or requeued): nothing to time out.
    if (!rq_flag_test(rq, REQ_ATOM_STARTED))
        return BLK_EH_NOT_HANDLED;
    if (!q->mq_ops->timeout)
        return BLK_EH_RESET_TIMER;
    return q->mq_ops->timeout(rq);
}

// ---- Running and stopping.
void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async)
{
    if (unlikely(hctx_stopped(hctx)))
        return;
    if (!async) {
        preempt_disable();
        if (cpumask_test_cpu((unsigned int)raw_smp_processor_id(), &hctx->cpumask)) {
            __blk_mq_run_hw_queue(hctx);
            preempt_enable();
            return;
        }
        preempt_enable();
    }
    kblockd_schedule_delayed_work_on(hctx_work_cpu(hctx), &hctx->run_work, 0);
}

void blk_mq_run_queues(struct request_queue *q, bool async)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) {
        if ((!blk_mq_hctx_has_pending(hctx) && list_empty_careful(&hctx->dispatch)) || hctx_stopped(hctx))
            continue;
        preempt_disable();
        blk_mq_run_hw_queue(hctx, async);
        preempt_enable();
    }
}

void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx)
{
    cancel_delayed_work(&hctx->run_work);
    cancel_delayed_work(&hctx->delay_work);
    __atomic_fetch_or(&hctx->state, 1ul << BLK_MQ_S_STOPPED, __ATOMIC_SEQ_CST);
}

void blk_mq_stop_hw_queues(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_stop_hw_queue(hctx);
}

void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx)
{
    hctx_restart(hctx);
    blk_mq_run_hw_queue(hctx, false);
}

void blk_mq_start_hw_queues(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_start_hw_queue(hctx);
}

void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (hctx_restart(hctx))
            blk_mq_run_hw_queue(hctx, async);
    }
}

void blk_mq_delay_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs)
{
    kblockd_schedule_delayed_work_on(hctx_work_cpu(hctx), &hctx->delay_work, msecs_to_jiffies((unsigned int)msecs));
}

// ---- Insertion.
void blk_mq_insert_request(struct request *rq, bool at_head, bool run_queue, bool async)
{
    __blk_mq_insert_request_flush(rq, at_head, run_queue, async, true);
}

void __blk_mq_insert_request_flush(struct request *rq, bool at_head, bool run_queue, bool async, bool to_flush)
{
    struct request_queue *q = rq->q;
    struct blk_mq_ctx *ctx = rq->mq_ctx;
    struct blk_mq_ctx *current_ctx = blk_mq_get_ctx(q);

    if (!cpu_online(ctx->cpu))
        rq->mq_ctx = ctx = current_ctx;
    struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, (int)ctx->cpu);

    if (to_flush && (rq->cmd_flags & (REQ_FLUSH | REQ_FUA)) && !(rq->cmd_flags & REQ_FLUSH_SEQ)) {
        blk_insert_flush(rq);
    } else {
        spin_lock(&ctx->lock);
        __blk_mq_insert_request(hctx, rq, at_head);
        spin_unlock(&ctx->lock);
    }
    if (run_queue)
        blk_mq_run_hw_queue(hctx, async);
    blk_mq_put_ctx(current_ctx);
}

void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
    struct blk_mq_ctx *this_ctx = nullptr;
    struct request_queue *this_q = nullptr;
    LIST_HEAD(list);
    LIST_HEAD(ctx_list);

    list_splice_init(&plug->mq_list, &list);
    list_sort(nullptr, &list, plug_ctx_cmp);

    while (!list_empty(&list)) {
        struct request *rq = list_first_entry(&list, struct request, queuelist);
        list_del_init(&rq->queuelist);
        BUG_ON(!rq->q);
        if (rq->mq_ctx != this_ctx) {
            if (this_ctx)
                blk_mq_insert_requests(this_q, this_ctx, &ctx_list, from_schedule);
            this_ctx = rq->mq_ctx;
            this_q = rq->q;
        }
        list_add_tail(&rq->queuelist, &ctx_list);
    }
    if (this_ctx)
        blk_mq_insert_requests(this_q, this_ctx, &ctx_list, from_schedule);
}

} // extern "C"

// ---- Set-up: request maps, tag sets, queues, hot-plug.
namespace {

constexpr unsigned int RQ_MAP_MAX_ORDER = 4;

// One block of pages that holds requests.
struct rq_page_block {
    struct list_head list;
    struct page *page;
    unsigned int order;
};

size_t cache_line_round(size_t n) { return (n + SMP_CACHE_BYTES - 1) & ~(size_t)(SMP_CACHE_BYTES - 1); }

void blk_mq_free_rq_map(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx)
{
    if (tags->rqs && set->ops->exit_request) {
        for (unsigned int i = 0; i < tags->nr_tags; i++) {
            if (!tags->rqs[i])
                continue;
            set->ops->exit_request(set->driver_data, tags->rqs[i], hctx_idx, i);
        }
    }
    while (!list_empty(&tags->page_list)) {
        struct rq_page_block *blk = list_first_entry(&tags->page_list, struct rq_page_block, list);
        list_del(&blk->list);
        __free_pages(blk->page, blk->order);
        kfree(blk);
    }
    kfree(tags->rqs);
    blk_mq_free_tags(tags);
}

struct blk_mq_tags *blk_mq_init_rq_map(struct blk_mq_tag_set *set, unsigned int hctx_idx)
{
    struct blk_mq_tags *tags = blk_mq_init_tags(set->queue_depth, set->reserved_tags, set->numa_node);
    if (!tags)
        return nullptr;
    tags->rqs = (struct request **)kzalloc(set->queue_depth * sizeof(struct request *), GFP_KERNEL_CTX);
    if (!tags->rqs) {
        blk_mq_free_tags(tags);
        return nullptr;
    }

    const size_t rq_size = cache_line_round(sizeof(struct request) + set->cmd_size);
    size_t left = rq_size * set->queue_depth;
    unsigned int i = 0;

    while (i < set->queue_depth) {
        unsigned int this_order = RQ_MAP_MAX_ORDER;
        // Smaller blocks once the remainder fits in the next lower order.
        while (this_order && left < (size_t)(PAGE_SIZE << (this_order - 1)))
            this_order--;

        struct page *page;
        for (;;) {
            page = alloc_pages(GFP_KERNEL_CTX | GFP_QUIET | GFP_ZEROED, this_order);
            if (page)
                break;
            if (!this_order--)
                break;
            if ((size_t)(PAGE_SIZE << this_order) < rq_size)
                break;
        }
        if (!page)
            goto fail;
        auto *blk = (struct rq_page_block *)kzalloc(sizeof(struct rq_page_block), GFP_KERNEL_CTX);
        if (!blk) {
            __free_pages(page, this_order);
            goto fail;
        }
        blk->page = page;
        blk->order = this_order;
        list_add_tail(&blk->list, &tags->page_list);

        char *p = (char *)page_address(page);
        size_t entries = (PAGE_SIZE << this_order) / rq_size;
        if (entries > set->queue_depth - i)
            entries = set->queue_depth - i;
        left -= entries * rq_size;
        for (size_t j = 0; j < entries; j++) {
            auto *rq = (struct request *)p;
            rq->atomic_flags = 0;
            rq->cmd_flags = 0;
            tags->rqs[i] = rq;
            if (set->ops->init_request &&
                set->ops->init_request(set->driver_data, rq, hctx_idx, i, (unsigned int)set->numa_node)) {
                tags->rqs[i] = nullptr;
                goto fail;
            }
            p += rq_size;
            i++;
        }
    }
    return tags;

fail:
    printk(KERN_WARNING "%s: failed to allocate requests\n", "blk_mq_init_rq_map");
    blk_mq_free_rq_map(set, tags, hctx_idx);
    return nullptr;
}

// ---- Processor hot-plug on one hardware context.
int blk_mq_hctx_cpu_offline(struct blk_mq_hw_ctx *hctx, unsigned int cpu)
{
    struct request_queue *q = hctx->queue;
    struct blk_mq_ctx *ctx = __blk_mq_get_ctx(q, cpu);
    LIST_HEAD(tmp);

    spin_lock(&ctx->lock);
    if (!list_empty(&ctx->rq_list)) {
        list_splice_init(&ctx->rq_list, &tmp);
        blk_mq_hctx_clear_pending(q->mq_ops->map_queue(q, (int)cpu), ctx);
    }
    spin_unlock(&ctx->lock);
    if (list_empty(&tmp))
        return NOTIFY_OK;

    ctx = blk_mq_get_ctx(q);
    spin_lock(&ctx->lock);
    while (!list_empty(&tmp)) {
        struct request *rq = list_first_entry(&tmp, struct request, queuelist);
        rq->mq_ctx = ctx;
        list_move_tail(&rq->queuelist, &ctx->rq_list);
    }
    hctx = q->mq_ops->map_queue(q, (int)ctx->cpu);
    blk_mq_hctx_mark_pending(hctx, ctx);
    spin_unlock(&ctx->lock);

    blk_mq_run_hw_queue(hctx, true);
    blk_mq_put_ctx(ctx);
    return NOTIFY_OK;
}

int blk_mq_hctx_cpu_online(struct blk_mq_hw_ctx *hctx, unsigned int)
{
    struct request_queue *q = hctx->queue;
    struct blk_mq_tag_set *set = q->tag_set;

    if (set->tags[hctx->queue_num])
        return NOTIFY_OK;
    set->tags[hctx->queue_num] = blk_mq_init_rq_map(set, hctx->queue_num);
    if (!set->tags[hctx->queue_num])
        return NOTIFY_STOP;
    hctx->tags = set->tags[hctx->queue_num];
    return NOTIFY_OK;
}

int blk_mq_hctx_notify(void *data, unsigned long action, unsigned int cpu)
{
    auto *hctx = (struct blk_mq_hw_ctx *)data;
    if (action == CPU_DEAD || action == CPU_DEAD_FROZEN)
        return blk_mq_hctx_cpu_offline(hctx, cpu);
    if (action == CPU_ONLINE || action == CPU_ONLINE_FROZEN)
        return blk_mq_hctx_cpu_online(hctx, cpu);
    return NOTIFY_OK;
}

void blk_mq_exit_hctx(struct request_queue *, struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx,
                      unsigned int hctx_idx)
{
    blk_mq_tag_idle(hctx);
    if (set->ops->exit_hctx)
        set->ops->exit_hctx(hctx, hctx_idx);
    blk_mq_unregister_cpu_notifier(&hctx->cpu_notifier);
    kfree(hctx->ctxs);
    hctx->ctxs = nullptr;
    blk_mq_free_bitmap(&hctx->ctx_map);
}

void blk_mq_exit_hw_queues(struct request_queue *q, struct blk_mq_tag_set *set, unsigned int nr_queue)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (i == nr_queue)
            break;
        blk_mq_exit_hctx(q, set, hctx, i);
    }
}

void blk_mq_free_hw_queues(struct request_queue *q)
{
    for (unsigned int i = 0; i < q->nr_hw_queues; i++)
        kfree(q->queue_hw_ctx[i]);
}

int blk_mq_init_hw_queues(struct request_queue *q, struct blk_mq_tag_set *set)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;

    queue_for_each_hw_ctx(q, hctx, i) {
        INIT_DELAYED_WORK(&hctx->run_work, blk_mq_run_work_fn);
        INIT_DELAYED_WORK(&hctx->delay_work, blk_mq_delay_work_fn);
        spin_lock_init(&hctx->lock);
        INIT_LIST_HEAD(&hctx->dispatch);
        hctx->queue = q;
        hctx->queue_num = i;
        hctx->flags = set->flags;
        hctx->cmd_size = set->cmd_size;
        blk_mq_init_cpu_notifier(&hctx->cpu_notifier, blk_mq_hctx_notify, hctx);
        blk_mq_register_cpu_notifier(&hctx->cpu_notifier);
        hctx->tags = set->tags[i];

        hctx->ctxs = (struct blk_mq_ctx **)kzalloc(nr_cpu_ids * sizeof(void *), GFP_KERNEL_CTX);
        if (!hctx->ctxs || blk_mq_alloc_bitmap(&hctx->ctx_map)) {
            blk_mq_unregister_cpu_notifier(&hctx->cpu_notifier);
            kfree(hctx->ctxs);
            hctx->ctxs = nullptr;
            break;
        }
        hctx->nr_ctx = 0;
        if (set->ops->init_hctx && set->ops->init_hctx(hctx, set->driver_data, i)) {
            blk_mq_unregister_cpu_notifier(&hctx->cpu_notifier);
            kfree(hctx->ctxs);
            hctx->ctxs = nullptr;
            blk_mq_free_bitmap(&hctx->ctx_map);
            break;
        }
    }
    if (i == q->nr_hw_queues)
        return 0;
    blk_mq_exit_hw_queues(q, set, i);
    return 1;
}

void blk_mq_init_cpu_queues(struct request_queue *q, unsigned int nr_hw_queues)
{
    for (unsigned int i = 0; i < nr_cpu_ids; i++) {
        if (!cpu_possible(i))
            continue;
        struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, i);
        memset(ctx, 0, sizeof(*ctx));
        ctx->cpu = i;
        spin_lock_init(&ctx->lock);
        INIT_LIST_HEAD(&ctx->rq_list);
        ctx->queue = q;
        if (!cpu_online(i))
            continue;
        struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, (int)i);
        cpumask_set_cpu(i, &hctx->cpumask);
        hctx->nr_ctx++;
        (void)nr_hw_queues; // one memory node: nothing to choose
    }
}

void blk_mq_map_swqueue(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    struct blk_mq_tag_set *set = q->tag_set;
    unsigned int i;

    queue_for_each_hw_ctx(q, hctx, i) {
        cpumask_clear(&hctx->cpumask);
        hctx->nr_ctx = 0;
    }
    for (i = 0; i < nr_cpu_ids; i++) {
        if (!cpu_possible(i) || !cpu_online(i))
            continue;
        struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, i);
        hctx = q->mq_ops->map_queue(q, (int)i);
        cpumask_set_cpu(i, &hctx->cpumask);
        ctx->index_hw = hctx->nr_ctx;
        hctx->ctxs[hctx->nr_ctx++] = ctx;
    }
    queue_for_each_hw_ctx(q, hctx, i) {
        // Nothing maps here: its requests would never be used.
        if (!hctx->nr_ctx) {
            if (set->tags[i]) {
                blk_mq_free_rq_map(set, set->tags[i], i);
                set->tags[i] = nullptr;
            }
            hctx->tags = nullptr;
            continue;
        }
        // A context that gained processors when one went offline may
        // have had its requests freed while it had none.
        if (!set->tags[i])
            set->tags[i] = blk_mq_init_rq_map(set, i);
        hctx->tags = set->tags[i];
        hctx->next_cpu = (int)cpumask_first(&hctx->cpumask);
        hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
    }
}

void blk_mq_update_tag_set_depth(struct blk_mq_tag_set *set)
{
    struct request_queue *q;
    bool shared = !list_empty(&set->tag_list) && set->tag_list.next->next != &set->tag_list;

    list_for_each_entry(q, &set->tag_list, tag_set_list) {
        struct blk_mq_hw_ctx *hctx;
        unsigned int i;
        blk_mq_freeze_queue(q);
        queue_for_each_hw_ctx(q, hctx, i) {
            if (shared)
                hctx->flags |= BLK_MQ_F_TAG_SHARED;
            else
                hctx->flags &= ~BLK_MQ_F_TAG_SHARED;
        }
        blk_mq_unfreeze_queue(q);
    }
}

void blk_mq_del_queue_tag_set(struct request_queue *q)
{
    struct blk_mq_tag_set *set = q->tag_set;
    blk_mq_freeze_queue(q);
    mutex_lock(&set->tag_list_lock);
    list_del_init(&q->tag_set_list);
    blk_mq_update_tag_set_depth(set);
    mutex_unlock(&set->tag_list_lock);
    blk_mq_unfreeze_queue(q);
}

void blk_mq_add_queue_tag_set(struct blk_mq_tag_set *set, struct request_queue *q)
{
    q->tag_set = set;
    mutex_lock(&set->tag_list_lock);
    list_add_tail(&q->tag_set_list, &set->tag_list);
    blk_mq_update_tag_set_depth(set);
    mutex_unlock(&set->tag_list_lock);
}

void blk_mq_queue_reinit(struct request_queue *q)
{
    blk_mq_freeze_queue(q);
    blk_mq_sysfs_unregister(q);
    blk_mq_update_queue_map(q->mq_map, q->nr_hw_queues);
    blk_mq_map_swqueue(q);
    blk_mq_sysfs_register(q);
    blk_mq_unfreeze_queue(q);
}

int blk_mq_queue_reinit_notify(struct notifier_block *, unsigned long action, void *)
{
    action &= ~(unsigned long)CPU_TASKS_FROZEN;
    if (action != CPU_DEAD && action != CPU_ONLINE)
        return NOTIFY_OK;
    mutex_lock(&all_q_mutex);
    struct request_queue *q;
    list_for_each_entry(q, &all_q_list, all_q_node) blk_mq_queue_reinit(q);
    mutex_unlock(&all_q_mutex);
    return NOTIFY_OK;
}

struct notifier_block blk_mq_queue_reinit_nb = {blk_mq_queue_reinit_notify, nullptr, -10};

} // namespace

extern "C" {

int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set)
{
    if (!set->nr_hw_queues || !set->queue_depth || set->queue_depth < set->reserved_tags + 1 || !set->ops ||
        !set->ops->queue_rq || !set->ops->map_queue)
        return -EINVAL;
    if (set->queue_depth > BLK_MQ_MAX_DEPTH) {
        printk(KERN_INFO "blk-mq: reduced tag depth to %u\n", (unsigned int)BLK_MQ_MAX_DEPTH);
        set->queue_depth = BLK_MQ_MAX_DEPTH;
    }

    set->tags = (struct blk_mq_tags **)kzalloc(set->nr_hw_queues * sizeof(struct blk_mq_tags *), GFP_KERNEL_CTX);
    if (!set->tags)
        return -ENOMEM;
    for (unsigned int i = 0; i < set->nr_hw_queues; i++) {
        set->tags[i] = blk_mq_init_rq_map(set, i);
        if (!set->tags[i]) {
            while (i--)
                blk_mq_free_rq_map(set, set->tags[i], i);
            kfree(set->tags);
            set->tags = nullptr;
            return -ENOMEM;
        }
    }
    mutex_init(&set->tag_list_lock);
    INIT_LIST_HEAD(&set->tag_list);
    return 0;
}

void blk_mq_free_tag_set(struct blk_mq_tag_set *set)
{
    for (unsigned int i = 0; i < set->nr_hw_queues; i++)
        if (set->tags[i])
            blk_mq_free_rq_map(set, set->tags[i], i);
    kfree(set->tags);
    set->tags = nullptr;
}

struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set)
{
    struct blk_mq_hw_ctx **hctxs;
    struct blk_mq_ctx *ctx;
    struct request_queue *q;
    unsigned int *map;
    unsigned int i;

    ctx = alloc_percpu(struct blk_mq_ctx);
    if (!ctx)
        return (struct request_queue *)ERR_PTR(-ENOMEM);
    hctxs = (struct blk_mq_hw_ctx **)kzalloc(set->nr_hw_queues * sizeof(*hctxs), GFP_KERNEL_CTX);
    if (!hctxs) {
        free_percpu(ctx);
        return (struct request_queue *)ERR_PTR(-ENOMEM);
    }
    map = blk_mq_make_queue_map(set);
    if (!map)
        goto err_map;

    for (i = 0; i < set->nr_hw_queues; i++) {
        hctxs[i] = (struct blk_mq_hw_ctx *)kzalloc(sizeof(struct blk_mq_hw_ctx), GFP_KERNEL_CTX);
        if (!hctxs[i])
            goto err_hctxs;
        cpumask_clear(&hctxs[i]->cpumask);
        atomic_set(&hctxs[i]->nr_active, 0);
        hctxs[i]->numa_node = 0;
        hctxs[i]->queue_num = i;
    }

    q = blk_alloc_queue_node(GFP_KERNEL_CTX, set->numa_node);
    if (!q)
        goto err_hctxs;
    if (percpu_counter_init(&q->mq_usage_counter, 0))
        goto err_map_q;

    setup_timer(&q->timeout, blk_mq_rq_timer, (unsigned long)q);
    blk_queue_rq_timeout(q, BLK_MQ_DEFAULT_TIMEOUT);

    q->nr_queues = nr_cpu_ids;
    q->nr_hw_queues = set->nr_hw_queues;
    q->mq_map = map;
    q->queue_ctx = ctx;
    q->queue_hw_ctx = hctxs;
    q->mq_ops = set->ops;
    q->queue_flags |= (1ul << QF_SAME_COMP) | (1ul << QF_IO_STAT);
    if (!(set->flags & BLK_MQ_F_SG_MERGE))
        q->queue_flags |= 1ul << QF_NO_SG_MERGE;
    q->sg_reserved_size = 0x7fffffff;

    INIT_WORK(&q->requeue_work, blk_mq_requeue_work);
    INIT_LIST_HEAD(&q->requeue_list);
    spin_lock_init(&q->requeue_lock);

    if (q->nr_hw_queues > 1)
        blk_queue_make_request(q, blk_mq_make_request);
    else
        blk_queue_make_request(q, blk_sq_make_request);
    blk_queue_rq_timed_out(q, blk_mq_rq_timed_out_hook);
    if (set->timeout)
        blk_queue_rq_timeout(q, set->timeout);
    q->nr_requests = set->queue_depth;
    if (set->ops->complete)
        blk_queue_softirq_done(q, set->ops->complete);
    blk_mq_init_flush(q);
    blk_mq_init_cpu_queues(q, set->nr_hw_queues);

    q->flush_rq = (struct request *)kzalloc(cache_line_round(sizeof(struct request) + set->cmd_size),
                                            GFP_KERNEL_CTX);
    if (!q->flush_rq)
        goto err_hw;
    if (blk_mq_init_hw_queues(q, set))
        goto err_flush_rq;

    mutex_lock(&all_q_mutex);
    list_add_tail(&q->all_q_node, &all_q_list);
    mutex_unlock(&all_q_mutex);

    blk_mq_add_queue_tag_set(set, q);
    blk_mq_map_swqueue(q);
    return q;

err_flush_rq:
    kfree(q->flush_rq);
    q->flush_rq = nullptr;
err_hw:
    percpu_counter_destroy(&q->mq_usage_counter);
err_map_q:
    // Cleaned up as a plain queue: the contexts are freed below.
    q->mq_ops = nullptr;
    q->queue_hw_ctx = nullptr;
    blk_cleanup_queue(q);
err_hctxs:
    for (i = 0; i < set->nr_hw_queues; i++)
        kfree(hctxs[i]);
    kfree(map);
err_map:
    kfree(hctxs);
    free_percpu(ctx);
    return (struct request_queue *)ERR_PTR(-ENOMEM);
}

void blk_mq_free_queue(struct request_queue *q)
{
    struct blk_mq_tag_set *set = q->tag_set;

    blk_mq_del_queue_tag_set(q);
    blk_mq_exit_hw_queues(q, set, set->nr_hw_queues);
    blk_mq_free_hw_queues(q);
    percpu_counter_destroy(&q->mq_usage_counter);
    free_percpu(q->queue_ctx);
    kfree(q->queue_hw_ctx);
    kfree(q->mq_map);
    q->queue_ctx = nullptr;
    q->queue_hw_ctx = nullptr;
    q->mq_map = nullptr;

    mutex_lock(&all_q_mutex);
    list_del_init(&q->all_q_node);
    mutex_unlock(&all_q_mutex);
}

int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr)
{
    struct blk_mq_tag_set *set = q->tag_set;
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;

    if (!set || nr > set->queue_depth)
        return -EINVAL;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (!hctx->tags)
            continue;
        int ret = blk_mq_tag_update_depth(hctx->tags, nr);
        if (ret)
            return ret;
    }
    q->nr_requests = nr;
    return 0;
}

void blk_mq_disable_hotplug(void) { mutex_lock(&all_q_mutex); }
void blk_mq_enable_hotplug(void) { mutex_unlock(&all_q_mutex); }
bool blk_mq_try_disable_hotplug(void) { return mutex_trylock(&all_q_mutex) != 0; }

} // extern "C"

static int __init blk_mq_init(void)
{
    register_cpu_notifier(&blk_mq_queue_reinit_nb);
    return 0;
}
subsys_initcall(blk_mq_init);
