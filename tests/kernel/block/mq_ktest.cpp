// Multiqueue, flush sequencing, soft-interrupt completion, time-outs and
// legacy tags against two small RAM drivers kept here: a multiqueue one
// (1-8 hardware queues, a few tags, reserved tags) and a request_fn one.
// Both log every command they are handed as (op, sector, count, flags,
// CPU, hardware queue, tag), and either complete it at once or hold it
// for the test; the multiqueue driver can also answer BUSY or ERROR.
// Cases assert on the log and on completions, never on timing: every
// wait has only a generous upper bound.
#include <tovix/bio.h>
#include <tovix/blk-iopoll.h>
#include <tovix/blk-mq.h>
#include <tovix/blkdev.h>
#include <tovix/completion.h>
#include <tovix/cpu.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/fs.h>
#include <tovix/highmem.h>
#include <tovix/interrupt.h>
#include <tovix/jiffies.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/percpu-alloc.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/vmalloc.h>

#include "tbd/tbd_ktest_util.h"

namespace {

constexpr unsigned int DISK_SECTORS = 1024;
constexpr unsigned int DISK_BYTES = DISK_SECTORS * 512;
constexpr int MAX_LOG = 128;
// Upper bound of every wait: only a broken kernel gets near it.
constexpr unsigned int WAIT_MS = 60000;

struct op_rec {
    u64 flags;
    sector_t sector;
    unsigned int nsect;
    int cpu;
    int hw;
    int tag;
};

enum class completion_mode { inline_, hold };

// The driver's per-request payload.
struct mq_cmd {
    u32 magic;
};

struct testdisk {
    bool mq;
    struct blk_mq_tag_set set;
    struct request_queue *q;
    spinlock_t lock;      // the single-queue driver's queue lock
    spinlock_t hold_lock; // the log and the held list
    struct gendisk disk;
    struct block_device bdev;
    struct inode *inode;
    char *data;

    completion_mode mode;
    int busy_left;
    // What the driver does to its hardware queue when it answers BUSY.
    enum class busy_restart { none, at_once, delayed, on_completion } restart;
    int error_left;
    bool use_tags; // single queue: take legacy tags
    struct op_rec log[MAX_LOG];
    int nlog;
    struct list_head held;
    int nheld;
    int completed_cpu;
    int ncompleted;
    // The time-out handler's answers, in order; the last one repeats.
    enum blk_eh_timer_return answers[4];
    int nanswers;
    int ntimeouts;
    int flush_error; // error a held flush is released with
};

void log_op(struct testdisk *td, struct request *rq, int hw)
{
    unsigned long flags;
    spin_lock_irqsave(&td->hold_lock, flags);
    if (td->nlog < MAX_LOG) {
        td->log[td->nlog] = {rq->cmd_flags, blk_rq_pos(rq), blk_rq_sectors(rq), raw_smp_processor_id(), hw, rq->tag};
        __atomic_store_n(&td->nlog, td->nlog + 1, __ATOMIC_RELEASE);
    }
    spin_unlock_irqrestore(&td->hold_lock, flags);
}

int log_count(struct testdisk *td) { return __atomic_load_n(&td->nlog, __ATOMIC_ACQUIRE); }

// Sleeps until cond holds or the generous bound passes.
template <typename F> bool wait_until(F cond)
{
    for (unsigned int waited = 0; waited < WAIT_MS; waited += 5) {
        if (cond())
            return true;
        msleep(5);
    }
    return cond();
}

void transfer(struct testdisk *td, struct request *rq)
{
    struct bio *bio;
    __rq_for_each_bio(bio, rq) {
        struct bvec_iter iter;
        struct bio_vec bv;
        sector_t sector = bio->bi_iter.bi_sector;
        bio_for_each_segment(bv, bio, iter) {
            char *p = (char *)kmap_atomic(bv.bv_page) + bv.bv_offset;
            char *d = td->data + sector * 512;
            if (bio_data_dir(bio) == WRITE)
                memcpy(d, p, bv.bv_len);
            else
                memcpy(p, d, bv.bv_len);
            kunmap_atomic(p - bv.bv_offset);
            sector += bv.bv_len >> 9;
        }
    }
}

void hold(struct testdisk *td, struct request *rq)
{
    unsigned long flags;
    spin_lock_irqsave(&td->hold_lock, flags);
    list_add_tail(&rq->queuelist, &td->held);
    td->nheld++;
    spin_unlock_irqrestore(&td->hold_lock, flags);
}

// The oldest held request, taken off the list.
struct request *take_held(struct testdisk *td)
{
    unsigned long flags;
    struct request *rq = nullptr;
    spin_lock_irqsave(&td->hold_lock, flags);
    if (!list_empty(&td->held)) {
        rq = list_first_entry(&td->held, struct request, queuelist);
        list_del_init(&rq->queuelist);
        td->nheld--;
    }
    spin_unlock_irqrestore(&td->hold_lock, flags);
    return rq;
}

int held_count(struct testdisk *td) { return __atomic_load_n(&td->nheld, __ATOMIC_ACQUIRE); }

// ---- The multiqueue driver.
int mqd_queue_rq(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
    auto *td = (struct testdisk *)hctx->queue->queuedata;
    log_op(td, rq, (int)hctx->queue_num);
    if (td->busy_left > 0) {
        td->busy_left--;
        using restart = testdisk::busy_restart;
        if (td->restart != restart::none)
            blk_mq_stop_hw_queue(hctx);
        // A slot freed between the driver's check and its answer: the
        // queue runs again before this run has parked the refusal.
        if (td->restart == restart::at_once)
            blk_mq_start_stopped_hw_queues(hctx->queue, false);
        else if (td->restart == restart::delayed)
            blk_mq_delay_queue(hctx, 20);
        return BLK_MQ_RQ_QUEUE_BUSY;
    }
    if (td->error_left > 0) {
        td->error_left--;
        return BLK_MQ_RQ_QUEUE_ERROR;
    }
    transfer(td, rq);
    // Passthrough commands fail with a device status.
    if (blk_rq_is_passthrough(rq))
        rq->errors = 3;
    if (td->mode == completion_mode::hold) {
        hold(td, rq);
        return BLK_MQ_RQ_QUEUE_OK;
    }
    blk_mq_complete_request(rq);
    return BLK_MQ_RQ_QUEUE_OK;
}

void mqd_complete(struct request *rq)
{
    auto *td = (struct testdisk *)rq->q->queuedata;
    __atomic_store_n(&td->completed_cpu, raw_smp_processor_id(), __ATOMIC_RELEASE);
    __atomic_fetch_add(&td->ncompleted, 1, __ATOMIC_SEQ_CST);
    blk_mq_end_io(rq, blk_rq_is_passthrough(rq) ? 0 : rq->errors);
    // Room on the device again: what a driver's completion interrupt does.
    if (td->restart == testdisk::busy_restart::on_completion)
        blk_mq_start_stopped_hw_queues(td->q, true);
}

enum blk_eh_timer_return td_answer(struct testdisk *td, struct request *rq)
{
    int n = __atomic_fetch_add(&td->ntimeouts, 1, __ATOMIC_SEQ_CST);
    enum blk_eh_timer_return ret = td->answers[n < td->nanswers ? n : td->nanswers - 1];
    if (ret == BLK_EH_HANDLED) {
        // The driver gives the request up: off the held list.
        unsigned long flags;
        spin_lock_irqsave(&td->hold_lock, flags);
        if (!list_empty(&rq->queuelist)) {
            list_del_init(&rq->queuelist);
            td->nheld--;
        }
        spin_unlock_irqrestore(&td->hold_lock, flags);
        rq->errors = -ETIMEDOUT;
    } else if (ret == BLK_EH_RESET_TIMER) {
        // Far out: the test completes it long before.
        rq->timeout = 30000;
    }
    return ret;
}

enum blk_eh_timer_return mqd_timeout(struct request *rq)
{
    return td_answer((struct testdisk *)rq->q->queuedata, rq);
}

int mqd_init_request(void *, struct request *rq, unsigned int, unsigned int, unsigned int)
{
    ((struct mq_cmd *)blk_mq_rq_to_pdu(rq))->magic = 0x6d710000;
    return 0;
}

struct blk_mq_ops mqd_ops = {
    mqd_queue_rq, blk_mq_map_queue, mqd_timeout, mqd_complete, nullptr, nullptr, mqd_init_request, nullptr,
};

void td_disk_init(struct testdisk *td, const char *name)
{
    td->data = (char *)vzalloc(DISK_BYTES);
    td->inode = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL_CTX);
    td->inode->i_size = DISK_BYTES;
    INIT_LIST_HEAD(&td->held);
    td->q->queuedata = td;
    strcpy(td->disk.disk_name, name);
    td->disk.queue = td->q;
    td->disk.part0.dkstats = alloc_percpu(struct disk_stats);
    atomic_set(&td->disk.part0.ref, 1);
    td->disk.part0.nr_sects = DISK_SECTORS;
    td->bdev.bd_disk = &td->disk;
    td->bdev.bd_contains = &td->bdev;
    td->bdev.bd_part = &td->disk.part0;
    td->bdev.bd_inode = td->inode;
    td->bdev.bd_block_size = 512;
    td->answers[0] = BLK_EH_NOT_HANDLED;
    td->nanswers = 1;
}

// A registered queue: out of the start-up bypass, as disk registration does.
void td_registered(struct request_queue *q)
{
    queue_flag_set_unlocked(QF_INIT_DONE, q);
    blk_queue_bypass_end(q);
}

struct testdisk *mqd_create(unsigned int nr_hw, unsigned int depth, unsigned int reserved, unsigned int flags,
                            completion_mode mode)
{
    auto *td = (struct testdisk *)kzalloc(sizeof(struct testdisk), GFP_KERNEL_CTX);
    td->mq = true;
    spin_lock_init(&td->lock);
    spin_lock_init(&td->hold_lock);
    td->set.ops = &mqd_ops;
    td->set.nr_hw_queues = nr_hw;
    td->set.queue_depth = depth;
    td->set.reserved_tags = reserved;
    td->set.cmd_size = sizeof(struct mq_cmd);
    td->set.flags = flags;
    td->set.driver_data = td;
    if (blk_mq_alloc_tag_set(&td->set)) {
        kfree(td);
        return nullptr;
    }
    td->q = blk_mq_init_queue(&td->set);
    if (IS_ERR(td->q)) {
        blk_mq_free_tag_set(&td->set);
        kfree(td);
        return nullptr;
    }
    td->mode = mode;
    td_disk_init(td, "mqd");
    td_registered(td->q);
    return td;
}

void td_destroy(struct testdisk *td)
{
    blk_cleanup_queue(td->q);
    if (td->mq)
        blk_mq_free_tag_set(&td->set);
    free_percpu(td->disk.part0.dkstats);
    vfree(td->data);
    kfree(td->inode);
    kfree(td);
}

// ---- The single-queue driver.
void sqd_request_fn(struct request_queue *q)
{
    auto *td = (struct testdisk *)q->queuedata;
    struct request *rq;
    for (;;) {
        if (td->use_tags) {
            rq = blk_peek_request(q);
            if (!rq || blk_queue_start_tag(q, rq))
                break;
        } else {
            rq = blk_fetch_request(q);
            if (!rq)
                break;
        }
        log_op(td, rq, 0);
        transfer(td, rq);
        if (blk_rq_is_passthrough(rq))
            rq->errors = 3;
        if (td->mode == completion_mode::hold) {
            // Tagged requests stay on the busy list; keep them apart.
            if (!td->use_tags)
                hold(td, rq);
            continue;
        }
        if (q->softirq_done_fn)
            blk_complete_request(rq);
        else
            __blk_end_request_all(rq, 0);
    }
}

void sqd_softirq_done(struct request *rq)
{
    auto *td = (struct testdisk *)rq->q->queuedata;
    __atomic_store_n(&td->completed_cpu, raw_smp_processor_id(), __ATOMIC_RELEASE);
    __atomic_fetch_add(&td->ncompleted, 1, __ATOMIC_SEQ_CST);
    blk_end_request_all(rq, blk_rq_is_passthrough(rq) ? 0 : rq->errors);
}

enum blk_eh_timer_return sqd_timeout(struct request *rq)
{
    return td_answer((struct testdisk *)rq->q->queuedata, rq);
}

struct testdisk *sqd_create(completion_mode mode)
{
    auto *td = (struct testdisk *)kzalloc(sizeof(struct testdisk), GFP_KERNEL_CTX);
    spin_lock_init(&td->lock);
    spin_lock_init(&td->hold_lock);
    td->q = blk_init_queue(sqd_request_fn, &td->lock);
    td->mode = mode;
    td_disk_init(td, "sqd");
    return td;
}

// Ends a request the single-queue driver held.
void sqd_end(struct testdisk *td, struct request *rq, int error)
{
    unsigned long flags;
    spin_lock_irqsave(&td->lock, flags);
    __blk_end_request_all(rq, error);
    spin_unlock_irqrestore(&td->lock, flags);
}

// ---- Bios.
struct bio_done {
    atomic_t calls;
    int error;
    int order[8];
    atomic_t norder;
    int id;
};

struct bio_ctx {
    struct bio_done *done;
    int id;
};

void bio_done_fn(struct bio *bio, int error)
{
    auto *d = (struct bio_done *)bio->bi_private;
    d->error = error;
    int n = atomic_add_return(1, &d->norder) - 1;
    if (n < 8)
        d->order[n] = (int)bio->bi_iter.bi_sector;
    atomic_inc(&d->calls);
}

// A bio of npages pages at sector (each page filled), or an empty one.
struct bio *make_bio(struct testdisk *td, sector_t sector, unsigned int npages, unsigned char fill,
                     struct bio_done *done)
{
    struct bio *bio = bio_alloc(GFP_KERNEL_CTX, npages ? npages : 1);
    bio->bi_bdev = &td->bdev;
    bio->bi_iter.bi_sector = sector;
    for (unsigned int i = 0; i < npages; i++) {
        struct page *pg = alloc_page(GFP_KERNEL_CTX);
        memset(page_address(pg), fill + i, PAGE_SIZE);
        bio_add_page(bio, pg, PAGE_SIZE, 0);
    }
    bio->bi_private = done;
    bio->bi_end_io = bio_done_fn;
    return bio;
}

void free_bio(struct bio *bio)
{
    struct bio_vec *bv;
    int i;
    bio_for_each_segment_all(bv, bio, i) __free_page(bv->bv_page);
    bio_put(bio);
}

bool wait_calls(struct bio_done *d, int n)
{
    return wait_until([&] { return atomic_read(&d->calls) >= n; });
}

using tbdkt::run_on_cpu;

struct blk_mq_hw_ctx *hctx_of(struct testdisk *td, unsigned int i) { return td->q->queue_hw_ctx[i]; }

s64 usage(struct testdisk *td) { return percpu_counter_sum(&td->q->mq_usage_counter); }

// Submits each bio from a thread bound to cpu (one software context).
struct submit_many {
    struct bio **bios;
    int n;
    int rw;
    bool plug;
};
void submit_many_fn(void *arg)
{
    auto *s = (struct submit_many *)arg;
    struct blk_plug plug;
    if (s->plug)
        blk_start_plug(&plug);
    for (int i = 0; i < s->n; i++)
        submit_bio(s->rw, s->bios[i]);
    if (s->plug)
        blk_finish_plug(&plug);
}
void submit_on(unsigned int cpu, struct bio **bios, int n, int rw, bool plug = false)
{
    struct submit_many s{bios, n, rw, plug};
    run_on_cpu(cpu, submit_many_fn, &s);
}

bool is_flush_cmd(const struct op_rec &r) { return (r.flags & REQ_FLUSH) && r.nsect == 0; }

// ---- Tag sets and tags.

void tag_set_rules(ktest *t)
{
    static struct blk_mq_ops no_queue_rq = {nullptr, blk_mq_map_queue, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr};
    struct {
        unsigned int nr_hw, depth, reserved;
        bool ops_ok;
        int ret;
    } cases[] = {
        {0, 4, 0, true, -EINVAL}, {1, 0, 0, true, -EINVAL},  {1, 4, 4, true, -EINVAL},
        {1, 4, 3, true, 0},       {1, 4, 0, false, -EINVAL}, {2, 8, 1, true, 0},
    };
    for (auto &c : cases) {
        struct blk_mq_tag_set set{};
        set.ops = c.ops_ok ? &mqd_ops : &no_queue_rq;
        set.nr_hw_queues = c.nr_hw;
        set.queue_depth = c.depth;
        set.reserved_tags = c.reserved;
        int ret = blk_mq_alloc_tag_set(&set);
        KT_EXPECT_EQ(t, ret, c.ret);
        if (!ret) {
            for (unsigned int i = 0; i < c.nr_hw; i++) {
                KT_EXPECT(t, set.tags[i] != nullptr);
                KT_EXPECT_EQ(t, set.tags[i]->nr_tags, c.depth);
                KT_EXPECT_EQ(t, set.tags[i]->nr_reserved_tags, c.reserved);
                // Every request exists, its payload set up by the driver.
                for (unsigned int tag = 0; tag < c.depth; tag++)
                    KT_EXPECT_EQ(t, ((struct mq_cmd *)blk_mq_rq_to_pdu(set.tags[i]->rqs[tag]))->magic, 0x6d710000u);
            }
            blk_mq_free_tag_set(&set);
        }
    }

    struct blk_mq_tag_set big{};
    big.ops = &mqd_ops;
    big.nr_hw_queues = 1;
    big.queue_depth = 20000;
    big.cmd_size = sizeof(struct mq_cmd);
    ktest_capture_begin();
    int ret = blk_mq_alloc_tag_set(&big);
    const char *log = ktest_capture_end();
    KT_EXPECT_EQ(t, ret, 0);
    KT_EXPECT_EQ(t, big.queue_depth, 10240);
    KT_EXPECT(t, log && strstr(log, "blk-mq: reduced tag depth to 10240\n"));
    if (!ret) {
        // The requests sit in page blocks, each where the map says.
        for (unsigned int tag = 0; tag < 10240; tag += 1021)
            KT_EXPECT_EQ(t, ((struct mq_cmd *)blk_mq_rq_to_pdu(big.tags[0]->rqs[tag]))->magic, 0x6d710000u);
        blk_mq_free_tag_set(&big);
    }
}

struct alloc_waiter {
    struct request_queue *q;
    struct request *rq;
    struct completion done;
};
int alloc_waiter_fn(void *data)
{
    auto *w = (struct alloc_waiter *)data;
    w->rq = blk_mq_alloc_request(w->q, WRITE, GFP_KERNEL_CTX, false);
    complete(&w->done);
    return 0;
}

void tags_reserved_exhaustion_and_waiting(ktest *t)
{
    struct testdisk *td = mqd_create(1, 4, 1, 0, completion_mode::inline_);
    struct request_queue *q = td->q;
    struct blk_mq_hw_ctx *hctx = hctx_of(td, 0);
    struct request *rqs[3];
    unsigned int seen = 0;

    for (auto &rq : rqs) {
        rq = blk_mq_alloc_request(q, WRITE, GFP_ATOMIC_CTX, false);
        KT_EXPECT(t, rq != nullptr);
        if (!rq)
            goto out;
        // Normal tags come after the reserved one.
        KT_EXPECT(t, rq->tag >= 1 && rq->tag <= 3);
        seen |= 1u << rq->tag;
    }
    KT_EXPECT_EQ(t, seen, 0xeu);
    KT_EXPECT(t, blk_mq_alloc_request(q, WRITE, GFP_ATOMIC_CTX, false) == nullptr);
    KT_EXPECT(t, !blk_mq_can_queue(hctx));
    {
        struct request *res = blk_mq_alloc_request(q, WRITE, GFP_ATOMIC_CTX, true);
        KT_EXPECT(t, res && res->tag == 0);
        KT_EXPECT(t, blk_mq_alloc_request(q, WRITE, GFP_ATOMIC_CTX, true) == nullptr);
        // Failed allocations gave back what they counted on entry.
        KT_EXPECT_EQ(t, usage(td), 4);

        char *page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL_CTX);
        blk_mq_tag_sysfs_show(hctx->tags, page);
        KT_EXPECT_STREQ(t, page, "nr_tags=4, reserved_tags=1, bits_per_word=5\nnr_free=0, nr_reserved=0\n"
                                 "active_queues=0\n");

        // A sleeping allocation gets the next tag freed.
        struct alloc_waiter w{q, nullptr, {}};
        init_completion(&w.done);
        wake_up_process(kthread_create(alloc_waiter_fn, &w, "mq_alloc_wait"));
        int freed = rqs[1]->tag;
        blk_mq_free_request(rqs[1]);
        KT_EXPECT(t, wait_for_completion_timeout(&w.done, msecs_to_jiffies(WAIT_MS)) != 0);
        KT_EXPECT(t, w.rq && w.rq->tag == freed);
        if (w.rq)
            blk_mq_free_request(w.rq);
        blk_mq_free_request(rqs[0]);
        blk_mq_free_request(rqs[2]);
        blk_mq_free_request(res);

        memset(page, 0, PAGE_SIZE);
        blk_mq_tag_sysfs_show(hctx->tags, page);
        KT_EXPECT_STREQ(t, page, "nr_tags=4, reserved_tags=1, bits_per_word=5\nnr_free=3, nr_reserved=1\n"
                                 "active_queues=0\n");
        KT_EXPECT_EQ(t, usage(td), 0);
        KT_EXPECT(t, blk_mq_can_queue(hctx));

        // 64 tags with 2 reserved: 62 normal ones, 8 to a word.
        struct blk_mq_tags *tags = blk_mq_init_tags(64, 2, 0);
        memset(page, 0, PAGE_SIZE);
        blk_mq_tag_sysfs_show(tags, page);
        KT_EXPECT_STREQ(t, page, "nr_tags=64, reserved_tags=2, bits_per_word=3\nnr_free=62, nr_reserved=2\n"
                                 "active_queues=0\n");
        // Shrinking the usable depth; more than exists is refused.
        KT_EXPECT_EQ(t, blk_mq_tag_update_depth(tags, 10), 0);
        KT_EXPECT_EQ(t, tags->bitmap_tags.depth, 8);
        KT_EXPECT_EQ(t, blk_mq_tag_update_depth(tags, 65), -EINVAL);
        KT_EXPECT_EQ(t, blk_mq_tag_update_depth(tags, 64), 0);
        KT_EXPECT_EQ(t, tags->bitmap_tags.depth, 62);
        KT_EXPECT_EQ(t, blk_mq_tag_update_depth(tags, 1), -EINVAL);
        blk_mq_free_tags(tags);
        kfree(page);
    }
out:
    td_destroy(td);
}

void shared_tags_fair_share(ktest *t)
{
    struct testdisk *td = mqd_create(1, 8, 0, 0, completion_mode::inline_);
    struct request_queue *q2 = blk_mq_init_queue(&td->set);
    KT_EXPECT(t, !IS_ERR(q2));
    if (IS_ERR(q2)) {
        td_destroy(td);
        return;
    }
    td_registered(q2);
    struct blk_mq_hw_ctx *h1 = td->q->queue_hw_ctx[0], *h2 = q2->queue_hw_ctx[0];
    KT_EXPECT(t, (h1->flags & BLK_MQ_F_TAG_SHARED) && (h2->flags & BLK_MQ_F_TAG_SHARED));

    struct request *mine[8];
    int n = 0;
    mine[n++] = blk_mq_alloc_request(td->q, WRITE, GFP_ATOMIC_CTX, false);
    struct request *other = blk_mq_alloc_request(q2, WRITE, GFP_ATOMIC_CTX, false);
    KT_EXPECT(t, mine[0] && other);
    KT_EXPECT_EQ(t, atomic_read(&h1->tags->active_queues), 2);
    // Two active users of 8 tags: each may hold 4, though 7 are free.
    while (n < 8 && (mine[n] = blk_mq_alloc_request(td->q, WRITE, GFP_ATOMIC_CTX, false)) != nullptr)
        n++;
    KT_EXPECT_EQ(t, n, 4);
    KT_EXPECT_EQ(t, atomic_read(&h1->nr_active), 4);
    // The other user turns idle: the share grows.
    blk_mq_tag_idle(h2);
    KT_EXPECT_EQ(t, atomic_read(&h1->tags->active_queues), 1);
    mine[n] = blk_mq_alloc_request(td->q, WRITE, GFP_ATOMIC_CTX, false);
    KT_EXPECT(t, mine[n] != nullptr);
    if (mine[n])
        n++;
    for (int i = 0; i < n; i++)
        if (mine[i])
            blk_mq_free_request(mine[i]);
    if (other)
        blk_mq_free_request(other);
    KT_EXPECT_EQ(t, atomic_read(&h1->nr_active), 0);

    // The set's only queue again: no longer shared.
    blk_cleanup_queue(q2);
    KT_EXPECT(t, !(h1->flags & BLK_MQ_F_TAG_SHARED));
    td_destroy(td);
}

// ---- The request flow.

void busy_error_and_run_histogram(ktest *t)
{
    struct testdisk *td = mqd_create(1, 8, 0, 0, completion_mode::inline_);
    struct blk_mq_hw_ctx *hctx = hctx_of(td, 0);
    struct bio_done d{};
    struct bio *bios[3];
    for (int i = 0; i < 3; i++)
        bios[i] = make_bio(td, (sector_t)(i * 100), 1, (unsigned char)(0x10 + i), &d);

    blk_mq_stop_hw_queue(hctx);
    submit_on(0, bios, 3, WRITE);
    KT_EXPECT_EQ(t, log_count(td), 0);
    KT_EXPECT_EQ(t, hctx->queued, 3);

    // The first request is refused: it waits on the dispatch list.
    td->busy_left = 1;
    blk_mq_start_hw_queue(hctx);
    KT_EXPECT_EQ(t, log_count(td), 1);
    KT_EXPECT_EQ(t, hctx->dispatched[0], 1);
    KT_EXPECT(t, !list_empty(&hctx->dispatch));

    // The next run offers it first, then the rest: three accepted.
    blk_mq_run_hw_queue(hctx, false);
    KT_EXPECT(t, wait_calls(&d, 3));
    KT_EXPECT_EQ(t, d.error, 0);
    KT_EXPECT_EQ(t, log_count(td), 4);
    sector_t want[] = {0, 0, 100, 200};
    for (int i = 0; i < 4 && i < log_count(td); i++)
        KT_EXPECT_EQ(t, td->log[i].sector, want[i]);
    KT_EXPECT_EQ(t, hctx->dispatched[2], 1);
    KT_EXPECT_EQ(t, hctx->run, 2);
    KT_EXPECT_EQ(t, td->data[100 * 512], 0x11);
    for (auto *b : bios)
        free_bio(b);

    // An error answer ends the bio with -EIO and frees the request.
    struct bio_done e{};
    struct bio *bad = make_bio(td, 300, 1, 0x20, &e);
    td->error_left = 1;
    submit_on(0, &bad, 1, WRITE_SYNC);
    KT_EXPECT(t, wait_calls(&e, 1));
    KT_EXPECT_EQ(t, e.error, -EIO);
    KT_EXPECT(t, wait_until([&] { return usage(td) == 0; }));
    free_bio(bad);
    td_destroy(td);
}

// A synchronous read that the driver refuses, stopping its hardware queue
// as a full device does, completes once the driver has the queue
// restarted, whenever the restart comes: at once (before the run that was
// refused has parked the read: the restart's own run finds nothing, so the
// refused run must look again), by a delayed run, or when an earlier
// request completes.  One hardware queue stages the read and runs the
// queue; two issue it to the driver directly first.
struct stopped_read_case {
    const char *name;
    unsigned int hw_queues;
    testdisk::busy_restart restart;
};

const stopped_read_case kStoppedReads[] = {
    {"one queue, restarted at once", 1, testdisk::busy_restart::at_once},
    {"two queues, restarted at once", 2, testdisk::busy_restart::at_once},
    {"one queue, delayed restart", 1, testdisk::busy_restart::delayed},
    {"two queues, restarted by a completion", 2, testdisk::busy_restart::on_completion},
};

void sync_read_under_a_stopped_queue(ktest *t)
{
    for (const stopped_read_case &c : kStoppedReads) {
        struct testdisk *td = mqd_create(c.hw_queues, 8, 0, 0, completion_mode::hold);
        struct blk_mq_hw_ctx *hctx = hctx_of(td, 0);
        memset(td->data + 400 * 512, 0x7e, 512);
        // The earlier request the device still holds.
        struct bio_done w{};
        struct bio *write = make_bio(td, 100, 1, 0x31, &w);
        submit_on(0, &write, 1, WRITE);
        KT_EXPECT(t, wait_until([&] { return held_count(td) == 1; }));

        td->mode = completion_mode::inline_;
        td->restart = c.restart;
        td->busy_left = 1;
        struct bio_done r{};
        struct bio *read = make_bio(td, 400, 1, 0, &r);
        submit_on(0, &read, 1, READ);
        if (c.restart == testdisk::busy_restart::on_completion) {
            struct request *held = take_held(td);
            if (held)
                blk_mq_complete_request(held);
        }
        // A hang shows as this failure, well inside the boot's own limit.
        unsigned long until = jiffies + 30 * HZ;
        while (!atomic_read(&r.calls) && time_before(jiffies, until))
            msleep(5);
        if (!atomic_read(&r.calls))
            ktest_fail(t, __FILE__, __LINE__, "%s: the read never completed (%d offers, stopped %d, dispatch %s)",
                       c.name, log_count(td) - 1, (int)(hctx->state & (1ul << BLK_MQ_S_STOPPED)),
                       list_empty_careful(&hctx->dispatch) ? "empty" : "holding it");
        KT_EXPECT_EQ(t, r.error, 0);
        KT_EXPECT_EQ(t, ((unsigned char *)page_address(read->bi_io_vec[0].bv_page))[0], 0x7e);
        // Refused once, then taken: the read went to the device twice.
        int reads = 0;
        for (int i = 0; i < log_count(td); i++)
            reads += td->log[i].sector == 400;
        KT_EXPECT_EQ(t, reads, 2);
        KT_EXPECT(t, !(hctx->state & (1ul << BLK_MQ_S_STOPPED)));

        // Clean-up after a hang as well: the queue runs once more.
        struct request *held;
        while ((held = take_held(td)) != nullptr)
            blk_mq_complete_request(held);
        blk_mq_start_stopped_hw_queues(td->q, false);
        blk_mq_run_queues(td->q, false);
        KT_EXPECT(t, wait_calls(&w, 1) && wait_calls(&r, 1));
        KT_EXPECT(t, wait_until([&] { return usage(td) == 0; }));
        free_bio(write);
        free_bio(read);
        td_destroy(td);
    }
}

void plugging_and_merging(ktest *t)
{
    struct testdisk *td = mqd_create(1, 8, 0, BLK_MQ_F_SHOULD_MERGE, completion_mode::inline_);
    struct bio_done d{};
    // Plugged: back and front merges on the plug, then one batch.
    sector_t sectors[] = {8, 16, 0, 40};
    struct bio *bios[4];
    for (int i = 0; i < 4; i++)
        bios[i] = make_bio(td, sectors[i], 1, (unsigned char)(0x30 + i), &d);
    submit_on(0, bios, 4, WRITE, true);
    KT_EXPECT(t, wait_calls(&d, 4));
    KT_EXPECT_EQ(t, log_count(td), 2);
    if (log_count(td) == 2) {
        KT_EXPECT_EQ(t, td->log[0].sector, 0);
        KT_EXPECT_EQ(t, td->log[0].nsect, 24);
        KT_EXPECT_EQ(t, td->log[1].sector, 40);
        KT_EXPECT_EQ(t, td->log[1].nsect, 8);
    }
    KT_EXPECT_EQ(t, td->data[0], 0x32);
    KT_EXPECT_EQ(t, td->data[16 * 512], 0x31);
    for (auto *b : bios)
        free_bio(b);

    // Staged in a software context: a later bio merges there.
    struct blk_mq_hw_ctx *hctx = hctx_of(td, 0);
    struct bio_done d2{};
    struct bio *two[2] = {make_bio(td, 100, 1, 0x40, &d2), make_bio(td, 108, 1, 0x41, &d2)};
    blk_mq_stop_hw_queue(hctx);
    submit_on(0, two, 2, WRITE);
    KT_EXPECT_EQ(t, __blk_mq_get_ctx(td->q, 0)->rq_merged, 1);
    blk_mq_start_hw_queue(hctx);
    KT_EXPECT(t, wait_calls(&d2, 2));
    KT_EXPECT_EQ(t, log_count(td), 3);
    if (log_count(td) == 3) {
        KT_EXPECT_EQ(t, td->log[2].sector, 100);
        KT_EXPECT_EQ(t, td->log[2].nsect, 16);
    }
    for (auto *b : two)
        free_bio(b);
    td_destroy(td);

    // Several hardware queues: a sync bio goes straight to the driver,
    // on the submitter's processor and its hardware queue.
    td = mqd_create(2, 8, 0, BLK_MQ_F_SHOULD_MERGE, completion_mode::inline_);
    unsigned int cpu = num_online_cpus() - 1;
    struct bio_done d3{};
    struct bio *sync = make_bio(td, 200, 1, 0x50, &d3);
    submit_on(cpu, &sync, 1, WRITE_SYNC);
    KT_EXPECT(t, wait_calls(&d3, 1));
    KT_EXPECT_EQ(t, log_count(td), 1);
    KT_EXPECT_EQ(t, td->log[0].cpu, (int)cpu);
    KT_EXPECT_EQ(t, td->log[0].hw, (int)td->q->mq_map[cpu]);
    KT_EXPECT_EQ(t, hctx_of(td, td->q->mq_map[cpu])->run, 0);
    free_bio(sync);
    td_destroy(td);
}

void requeue_head_marks(ktest *t)
{
    struct testdisk *td = mqd_create(1, 8, 0, 0, completion_mode::hold);
    struct blk_mq_hw_ctx *hctx = hctx_of(td, 0);
    struct bio_done d{};
    struct bio *bios[3];
    for (int i = 0; i < 3; i++)
        bios[i] = make_bio(td, (sector_t)(i * 100), 1, 0x60, &d);
    submit_on(0, bios, 3, WRITE);
    KT_EXPECT(t, wait_until([&] { return held_count(td) == 3; }));
    struct request *a = take_held(td), *b = take_held(td), *c = take_held(td);
    if (!a || !b || !c) {
        KT_EXPECT(t, false);
        td_destroy(td);
        return;
    }
    KT_EXPECT_EQ(t, blk_rq_pos(a), 0);
    KT_EXPECT_EQ(t, blk_rq_pos(c), 200);

    blk_mq_stop_hw_queue(hctx);
    blk_mq_requeue_request(a);
    blk_mq_add_to_requeue_list(b, false);
    blk_mq_requeue_request(c);
    // Nothing goes back before the kick.
    KT_EXPECT_EQ(t, log_count(td), 3);
    KT_EXPECT(t, list_empty(&__blk_mq_get_ctx(td->q, 0)->rq_list));
    blk_mq_kick_requeue_list(td->q);
    flush_work(&td->q->requeue_work);

    // The list reads C (head mark), A (head mark), B: the marked ones go
    // to the head one after the other, so A ends up first; B at the tail.
    struct blk_mq_ctx *ctx = a->mq_ctx;
    sector_t want[] = {0, 200, 100};
    int i = 0;
    struct request *rq;
    list_for_each_entry(rq, &ctx->rq_list, queuelist) {
        if (i < 3)
            KT_EXPECT_EQ(t, blk_rq_pos(rq), want[i]);
        KT_EXPECT(t, !(rq->cmd_flags & REQ_SOFTBARRIER));
        i++;
    }
    KT_EXPECT_EQ(t, i, 3);

    blk_mq_start_hw_queue(hctx);
    KT_EXPECT(t, wait_until([&] { return held_count(td) == 3; }));
    for (i = 0; i < 3 && 3 + i < log_count(td); i++)
        KT_EXPECT_EQ(t, td->log[3 + i].sector, want[i]);
    while ((rq = take_held(td)) != nullptr)
        blk_mq_complete_request(rq);
    KT_EXPECT(t, wait_calls(&d, 3));
    KT_EXPECT_EQ(t, d.error, 0);
    for (auto *bio : bios)
        free_bio(bio);
    td_destroy(td);
}

void complete_fn(void *arg) { blk_mq_complete_request((struct request *)arg); }
void sq_complete_fn(void *arg) { blk_complete_request((struct request *)arg); }

// Completion runs where the request was submitted when the queue forces it.
void completion_on_submitter(ktest *t)
{
    if (num_online_cpus() < 2)
        return;
    struct testdisk *td = mqd_create(1, 4, 0, 0, completion_mode::hold);
    queue_flag_set_unlocked(QF_SAME_FORCE, td->q);
    struct { bool same_comp; int want; } cases[] = {{true, 1}, {false, 0}};
    for (auto &c : cases) {
        if (!c.same_comp)
            queue_flag_clear_unlocked(QF_SAME_COMP, td->q);
        struct bio_done d{};
        struct bio *bio = make_bio(td, 10, 1, 0x70, &d);
        int before = td->ncompleted;
        submit_on(1, &bio, 1, WRITE);
        KT_EXPECT(t, wait_until([&] { return held_count(td) == 1; }));
        struct request *rq = take_held(td);
        KT_EXPECT(t, rq && rq->mq_ctx->cpu == 1);
        if (rq)
            run_on_cpu(0, complete_fn, rq);
        KT_EXPECT(t, wait_calls(&d, 1));
        KT_EXPECT_EQ(t, td->ncompleted, before + 1);
        KT_EXPECT_EQ(t, td->completed_cpu, c.want);
        free_bio(bio);
    }
    td_destroy(td);

    // The single-queue path through the block soft interrupt.
    td = sqd_create(completion_mode::hold);
    blk_queue_softirq_done(td->q, sqd_softirq_done);
    queue_flag_set_unlocked(QF_SAME_FORCE, td->q);
    struct bio_done d{};
    struct bio *bio = make_bio(td, 10, 1, 0x71, &d);
    submit_on(1, &bio, 1, WRITE);
    KT_EXPECT(t, wait_until([&] { return held_count(td) == 1; }));
    struct request *rq = take_held(td);
    KT_EXPECT(t, rq && rq->cpu == 1);
    if (rq)
        run_on_cpu(0, sq_complete_fn, rq);
    KT_EXPECT(t, wait_calls(&d, 1));
    KT_EXPECT_EQ(t, d.error, 0);
    KT_EXPECT_EQ(t, td->completed_cpu, 1);
    free_bio(bio);
    td_destroy(td);
}

void set_answers(struct testdisk *td, enum blk_eh_timer_return a)
{
    td->answers[0] = a;
    td->nanswers = 1;
    __atomic_store_n(&td->ntimeouts, 0, __ATOMIC_SEQ_CST);
}

// A held request on a queue with a one-tick time-out, for each answer of
// the driver's handler.  `end` completes a request the normal way.
void timeout_answers(ktest *t, struct testdisk *td, void (*complete_normally)(struct request *),
                     void (*end_now)(struct testdisk *, struct request *, int))
{
    // Handled: the request completes with the handler's error.
    {
        set_answers(td, BLK_EH_HANDLED);
        struct bio_done d{};
        struct bio *bio = make_bio(td, 20, 1, 0x80, &d);
        submit_on(0, &bio, 1, WRITE);
        KT_EXPECT(t, wait_calls(&d, 1));
        KT_EXPECT_EQ(t, d.error, -ETIMEDOUT);
        KT_EXPECT_EQ(t, td->ntimeouts, 1);
        KT_EXPECT_EQ(t, held_count(td), 0);
        free_bio(bio);
    }
    // Reset: re-armed, and a later normal completion succeeds.
    {
        set_answers(td, BLK_EH_RESET_TIMER);
        struct bio_done d{};
        struct bio *bio = make_bio(td, 21, 1, 0x81, &d);
        submit_on(0, &bio, 1, WRITE);
        KT_EXPECT(t, wait_until([&] { return td->ntimeouts >= 1; }));
        struct request *rq = take_held(td);
        KT_EXPECT(t, rq != nullptr);
        if (rq)
            complete_normally(rq);
        KT_EXPECT(t, wait_calls(&d, 1));
        KT_EXPECT_EQ(t, d.error, 0);
        free_bio(bio);
    }
    // Not handled: the handler owns it; a normal completion does nothing
    // and the driver ends it later.
    {
        set_answers(td, BLK_EH_NOT_HANDLED);
        struct bio_done d{};
        struct bio *bio = make_bio(td, 22, 1, 0x82, &d);
        submit_on(0, &bio, 1, WRITE);
        KT_EXPECT(t, wait_until([&] { return td->ntimeouts >= 1; }));
        struct request *rq = take_held(td);
        KT_EXPECT(t, rq != nullptr);
        if (rq) {
            int before = td->ncompleted;
            complete_normally(rq);
            KT_EXPECT_EQ(t, td->ncompleted, before);
            KT_EXPECT_EQ(t, atomic_read(&d.calls), 0);
            end_now(td, rq, -EIO);
        }
        KT_EXPECT(t, wait_calls(&d, 1));
        KT_EXPECT_EQ(t, d.error, -EIO);
        free_bio(bio);
    }
}

void mq_complete_normally(struct request *rq) { blk_mq_complete_request(rq); }
void mq_end_now(struct testdisk *, struct request *rq, int error) { blk_mq_end_io(rq, error); }
void sq_complete_normally(struct request *rq) { blk_complete_request(rq); }
void sq_end_now(struct testdisk *td, struct request *rq, int error) { sqd_end(td, rq, error); }

void mq_timeouts_and_abort(ktest *t)
{
    struct testdisk *td = mqd_create(1, 4, 0, 0, completion_mode::hold);
    blk_queue_rq_timeout(td->q, 1);
    timeout_answers(t, td, mq_complete_normally, mq_end_now);

    // An abort times the request out at once, whatever its deadline.
    blk_queue_rq_timeout(td->q, 30000);
    set_answers(td, BLK_EH_HANDLED);
    struct bio_done d{};
    struct bio *bio = make_bio(td, 23, 1, 0x83, &d);
    submit_on(0, &bio, 1, WRITE);
    KT_EXPECT(t, wait_until([&] { return held_count(td) == 1; }));
    struct request *rq = nullptr;
    {
        unsigned long flags;
        spin_lock_irqsave(&td->hold_lock, flags);
        if (!list_empty(&td->held))
            rq = list_first_entry(&td->held, struct request, queuelist);
        spin_unlock_irqrestore(&td->hold_lock, flags);
    }
    if (rq)
        blk_abort_request(rq);
    KT_EXPECT(t, wait_calls(&d, 1));
    KT_EXPECT_EQ(t, d.error, -ETIMEDOUT);
    free_bio(bio);
    KT_EXPECT(t, wait_until([&] { return usage(td) == 0; }));
    td_destroy(td);
}

void sq_softirq_timeouts_and_execute(ktest *t)
{
    struct testdisk *td = sqd_create(completion_mode::hold);
    blk_queue_softirq_done(td->q, sqd_softirq_done);
    blk_queue_rq_timed_out(td->q, sqd_timeout);
    blk_queue_rq_timeout(td->q, 1);
    timeout_answers(t, td, sq_complete_normally, sq_end_now);
    KT_EXPECT(t, list_empty(&td->q->timeout_list));

    // A far deadline is kept, but the timer looks again within five
    // seconds (rounded up to a whole second).  A fresh queue, so that no
    // earlier timer is pending.
    struct testdisk *fresh = sqd_create(completion_mode::hold);
    blk_queue_softirq_done(fresh->q, sqd_softirq_done);
    blk_queue_rq_timed_out(fresh->q, sqd_timeout);
    blk_queue_rq_timeout(fresh->q, 7500);
    struct bio_done far{};
    struct bio *fb = make_bio(fresh, 24, 1, 0x84, &far);
    unsigned long j0 = jiffies;
    submit_on(0, &fb, 1, WRITE);
    KT_EXPECT(t, wait_until([&] { return held_count(fresh) == 1; }));
    struct request *held = take_held(fresh);
    if (held) {
        KT_EXPECT_EQ(t, held->timeout, 7500);
        KT_EXPECT(t, held->deadline - j0 >= 7500);
        KT_EXPECT(t, !list_empty(&held->timeout_list));
        KT_EXPECT(t, timer_pending(&fresh->q->timeout));
        // Unless the first check already ran (a stalled host), the timer
        // sits near the five-second bound, not at the deadline.
        long ahead = (long)(fresh->q->timeout.expires - j0);
        // (Rounding to a second and the timer's slack add a little.)
        KT_EXPECT(t, ahead <= (long)(BLK_MAX_TIMEOUT + 2 * HZ) || jiffies - j0 >= BLK_MAX_TIMEOUT);
        blk_complete_request(held);
    }
    KT_EXPECT(t, wait_calls(&far, 1));
    KT_EXPECT_EQ(t, far.error, 0);
    free_bio(fb);
    td_destroy(fresh);

    // A passthrough command that fails: -EIO, and no borrowed sense left.
    td->mode = completion_mode::inline_;
    blk_queue_rq_timed_out(td->q, nullptr);
    struct request *rq = blk_get_request(td->q, READ, GFP_KERNEL_CTX);
    KT_EXPECT(t, rq != nullptr);
    if (rq) {
        blk_rq_set_block_pc(rq);
        KT_EXPECT_EQ(t, blk_execute_rq(td->q, &td->disk, rq, 0), -EIO);
        KT_EXPECT(t, rq->sense == nullptr && rq->sense_len == 0);
        blk_put_request(rq);
    }
    td_destroy(td);

    struct testdisk *mq = mqd_create(1, 4, 0, 0, completion_mode::inline_);
    rq = blk_get_request(mq->q, READ, GFP_KERNEL_CTX);
    KT_EXPECT(t, rq != nullptr);
    if (rq) {
        blk_rq_set_block_pc(rq);
        KT_EXPECT_EQ(t, blk_execute_rq(mq->q, &mq->disk, rq, 1), -EIO);
        KT_EXPECT(t, rq->sense == nullptr);
        blk_put_request(rq);
    }
    KT_EXPECT_EQ(t, usage(mq), 0);
    td_destroy(mq);
}

// ---- Processor hot-plug.
void map_follows_hotplug(ktest *t)
{
    if (num_online_cpus() < 4 || !cpu_is_hotpluggable(3))
        return;
    struct testdisk *td = mqd_create(2, 8, 0, 0, completion_mode::inline_);
    struct testdisk *three = mqd_create(3, 8, 0, 0, completion_mode::inline_);
    unsigned int want_up[] = {0, 0, 1, 1};
    for (unsigned int cpu = 0; cpu < 4; cpu++) {
        KT_EXPECT_EQ(t, td->q->mq_map[cpu], want_up[cpu]);
        KT_EXPECT_EQ(t, three->q->mq_map[cpu], want_up[cpu]);
    }
    KT_EXPECT_EQ(t, hctx_of(td, 1)->nr_ctx, 2);
    // A third queue with no processor keeps no requests.
    KT_EXPECT(t, hctx_of(three, 2)->tags == nullptr && three->set.tags[2] == nullptr);

    // A request staged on the processor that goes away is not lost.
    struct bio_done d{};
    struct bio *bio = make_bio(td, 500, 1, 0x90, &d);
    blk_mq_stop_hw_queues(td->q);
    submit_on(3, &bio, 1, WRITE);
    KT_EXPECT_EQ(t, log_count(td), 0);
    KT_EXPECT_EQ(t, cpu_down(3), 0);
    KT_EXPECT(t, wait_calls(&d, 1));
    KT_EXPECT_EQ(t, d.error, 0);
    KT_EXPECT_EQ(t, (unsigned char)td->data[500 * 512], 0x90);
    KT_EXPECT(t, log_count(td) == 1 && td->log[0].cpu != 3);
    free_bio(bio);

    unsigned int want_down[] = {0, 0, 1, 0};
    unsigned int want_three[] = {0, 1, 2, 0};
    for (unsigned int cpu = 0; cpu < 4; cpu++) {
        KT_EXPECT_EQ(t, td->q->mq_map[cpu], want_down[cpu]);
        KT_EXPECT_EQ(t, three->q->mq_map[cpu], want_three[cpu]);
    }
    KT_EXPECT_EQ(t, hctx_of(td, 1)->nr_ctx, 1);
    KT_EXPECT(t, !cpumask_test_cpu(3, &hctx_of(td, 1)->cpumask));
    // The third queue now serves processor 2 and needs its requests.
    KT_EXPECT(t, hctx_of(three, 2)->tags != nullptr);
    struct bio_done d2{};
    struct bio *b2 = make_bio(three, 600, 1, 0x91, &d2);
    submit_on(2, &b2, 1, WRITE_SYNC);
    KT_EXPECT(t, wait_calls(&d2, 1));
    KT_EXPECT_EQ(t, d2.error, 0);
    KT_EXPECT(t, log_count(three) == 1 && three->log[0].hw == 2);
    free_bio(b2);

    KT_EXPECT_EQ(t, cpu_up(3), 0);
    for (unsigned int cpu = 0; cpu < 4; cpu++)
        KT_EXPECT_EQ(t, td->q->mq_map[cpu], want_up[cpu]);
    KT_EXPECT_EQ(t, hctx_of(td, 1)->nr_ctx, 2);
    KT_EXPECT(t, hctx_of(three, 2)->tags == nullptr);

    struct bio_done d3{};
    struct bio *b3 = make_bio(td, 700, 1, 0x92, &d3);
    submit_on(3, &b3, 1, WRITE_SYNC);
    KT_EXPECT(t, wait_calls(&d3, 1));
    KT_EXPECT_EQ(t, d3.error, 0);
    free_bio(b3);
    td_destroy(three);
    td_destroy(td);
}

// ---- Flush sequencing.

// The commands the device saw: F flush, W write, U write with FUA.
void op_string(struct testdisk *td, int from, char *out)
{
    int n = 0;
    for (int i = from; i < log_count(td) && n < 15; i++) {
        const struct op_rec &r = td->log[i];
        out[n++] = is_flush_cmd(r) ? 'F' : (r.flags & REQ_FUA) ? 'U' : 'W';
        if (is_flush_cmd(r) && (r.flags & REQ_FUA))
            out[n - 1] = '?';
    }
    out[n] = 0;
}

void flush_table(ktest *t)
{
    struct {
        unsigned int caps;
        u64 bio_flags;
        unsigned int pages;
        const char *want;
    } cases[] = {
        {0, REQ_FLUSH, 0, ""},
        {0, REQ_FLUSH | REQ_FUA, 1, "W"},
        {0, REQ_FUA, 1, "W"},
        {REQ_FLUSH, REQ_FLUSH, 0, "F"},
        {REQ_FLUSH, REQ_FLUSH | REQ_FUA, 1, "FWF"},
        {REQ_FLUSH, REQ_FUA, 1, "WF"},
        {REQ_FLUSH, 0, 1, "W"},
        {REQ_FLUSH | REQ_FUA, REQ_FLUSH, 0, "F"},
        {REQ_FLUSH | REQ_FUA, REQ_FLUSH | REQ_FUA, 1, "FU"},
        {REQ_FLUSH | REQ_FUA, REQ_FUA, 1, "U"},
    };
    for (int multi = 0; multi < 2; multi++) {
        struct testdisk *td = multi ? mqd_create(1, 8, 0, 0, completion_mode::inline_)
                                    : sqd_create(completion_mode::inline_);
        for (auto &c : cases) {
            blk_queue_flush(td->q, c.caps);
            int from = log_count(td);
            struct bio_done d{};
            unsigned char fill = (unsigned char)(0xa0 + (&c - cases));
            struct bio *bio = make_bio(td, 64, c.pages, fill, &d);
            submit_bio((int)(WRITE | c.bio_flags), bio);
            KT_EXPECT(t, wait_calls(&d, 1));
            KT_EXPECT_EQ(t, d.error, 0);
            char got[16];
            op_string(td, from, got);
            if (strcmp(got, c.want) != 0)
                ktest_fail(t, __FILE__, __LINE__, "%s caps %x flags %llx: got \"%s\", want \"%s\"",
                           multi ? "mq" : "sq", c.caps, (unsigned long long)c.bio_flags, got, c.want);
            if (c.pages)
                KT_EXPECT_EQ(t, (unsigned char)td->data[64 * 512], fill);
            // The callback saw the bio once.
            KT_EXPECT_EQ(t, atomic_read(&d.calls), 1);
            free_bio(bio);
        }
        KT_EXPECT(t, list_empty(&td->q->flush_queue[0]) && list_empty(&td->q->flush_queue[1]));
        KT_EXPECT(t, list_empty(&td->q->flush_data_in_flight));
        if (multi)
            KT_EXPECT(t, wait_until([&] { return usage(td) == 0; }));
        td_destroy(td);
    }
}

void end_held(struct testdisk *td, struct request *rq, int error)
{
    if (!rq)
        return;
    if (td->mq) {
        rq->errors = error;
        blk_mq_complete_request(rq);
    } else {
        sqd_end(td, rq, error);
    }
}

int flush_holding_queue_rq(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
    auto *td = (struct testdisk *)hctx->queue->queuedata;
    if ((rq->cmd_flags & REQ_FLUSH) && !blk_rq_bytes(rq)) {
        log_op(td, rq, (int)hctx->queue_num);
        hold(td, rq);
        return BLK_MQ_RQ_QUEUE_OK;
    }
    return mqd_queue_rq(hctx, rq);
}

void one_flush_serves_waiters(ktest *t)
{
    static struct blk_mq_ops holding_ops = mqd_ops;
    holding_ops.queue_rq = flush_holding_queue_rq;
    for (int multi = 0; multi < 2; multi++) {
        struct testdisk *td = multi ? mqd_create(1, 8, 0, 0, completion_mode::inline_)
                                    : sqd_create(completion_mode::hold);
        if (multi)
            td->q->mq_ops = &holding_ops;
        blk_queue_flush(td->q, REQ_FLUSH);

        struct bio_done first{}, rest{};
        struct bio *f1 = make_bio(td, 1, 0, 0, &first);
        submit_bio((int)(WRITE | REQ_FLUSH), f1);
        KT_EXPECT(t, wait_until([&] { return held_count(td) == 1; }));
        KT_EXPECT_EQ(t, log_count(td), 1);

        // Three more while that flush runs: they wait for the next one.
        struct bio *waiters[3];
        for (int i = 0; i < 3; i++) {
            waiters[i] = make_bio(td, (sector_t)(2 + i), 0, 0, &rest);
            submit_bio((int)(WRITE | REQ_FLUSH), waiters[i]);
        }
        KT_EXPECT_EQ(t, log_count(td), 1);
        KT_EXPECT_EQ(t, atomic_read(&rest.calls), 0);

        end_held(td, take_held(td), 0);
        KT_EXPECT(t, wait_calls(&first, 1));
        KT_EXPECT_EQ(t, first.error, 0);
        KT_EXPECT(t, wait_until([&] { return held_count(td) == 1; }));
        KT_EXPECT_EQ(t, log_count(td), 2);

        // The second flush fails: every waiter gets the error, in order.
        end_held(td, take_held(td), -EIO);
        KT_EXPECT(t, wait_calls(&rest, 3));
        KT_EXPECT_EQ(t, rest.error, -EIO);
        for (int i = 0; i < 3; i++)
            KT_EXPECT_EQ(t, rest.order[i], 2 + i);
        KT_EXPECT_EQ(t, log_count(td), 2);
        free_bio(f1);
        for (auto *w : waiters)
            free_bio(w);
        if (multi)
            KT_EXPECT(t, wait_until([&] { return usage(td) == 0; }));
        td_destroy(td);
    }

    // The block device's flush: one command, and no queue at all.
    struct testdisk *td = mqd_create(1, 4, 0, 0, completion_mode::inline_);
    blk_queue_flush(td->q, REQ_FLUSH);
    KT_EXPECT_EQ(t, blkdev_issue_flush(&td->bdev, GFP_KERNEL_CTX, nullptr), 0);
    KT_EXPECT(t, log_count(td) == 1 && is_flush_cmd(td->log[0]));
    struct block_device nodisk{};
    KT_EXPECT_EQ(t, blkdev_issue_flush(&nodisk, GFP_KERNEL_CTX, nullptr), -ENXIO);
    td_destroy(td);
}

// ---- Legacy tags.
void legacy_tag_maps(ktest *t)
{
    struct testdisk *td = sqd_create(completion_mode::hold);
    struct request_queue *q = td->q;

    ktest_capture_begin();
    int ret = blk_queue_init_tags(q, 300, nullptr);
    const char *log = ktest_capture_end();
    KT_EXPECT_EQ(t, ret, 0);
    KT_EXPECT(t, log && strstr(log, "init_tag_map: adjusted depth to 256\n"));
    KT_EXPECT(t, queue_flag_test(q, QF_TAGGED));
    KT_EXPECT(t, q->queue_tags->real_max_depth == 256 && q->queue_tags->max_depth == 256);
    // Shrinking only limits; the arrays stay.
    KT_EXPECT_EQ(t, blk_queue_resize_tags(q, 8), 0);
    KT_EXPECT(t, q->queue_tags->real_max_depth == 256 && q->queue_tags->max_depth == 8);
    KT_EXPECT(t, blk_queue_find_tag(q, 300) == nullptr && blk_queue_find_tag(q, 3) == nullptr);
    blk_queue_free_tags(q);
    KT_EXPECT(t, !queue_flag_test(q, QF_TAGGED) && q->queue_tags != nullptr);

    // A shared map cannot grow; it can still be limited.
    struct blk_queue_tag *shared = blk_init_tags(4);
    struct testdisk *other = sqd_create(completion_mode::hold);
    KT_EXPECT_EQ(t, blk_queue_init_tags(other->q, 4, shared), 0);
    KT_EXPECT_EQ(t, atomic_read(&shared->refcnt), 2);
    KT_EXPECT_EQ(t, blk_queue_resize_tags(other->q, 8), -EBUSY);
    KT_EXPECT_EQ(t, blk_queue_resize_tags(other->q, 2), 0);
    blk_free_tags(shared);
    td_destroy(other);
    // A queue without a map.
    other = sqd_create(completion_mode::hold);
    KT_EXPECT_EQ(t, blk_queue_resize_tags(other->q, 4), -ENXIO);
    td_destroy(other);

    // Ending a tag that is not busy reports it and leaves the map alone.
    struct request fake;
    memset(&fake, 0, sizeof(fake));
    INIT_LIST_HEAD(&fake.queuelist);
    fake.tag = 3;
    fake.cmd_flags = REQ_QUEUED;
    ktest_capture_begin();
    spin_lock_irq(q->queue_lock);
    blk_queue_end_tag(q, &fake);
    spin_unlock_irq(q->queue_lock);
    log = ktest_capture_end();
    KT_EXPECT(t, log && strstr(log, "blk_queue_end_tag: tag 3 is missing\n"));
    KT_EXPECT(t, log && strstr(log, "blk_queue_end_tag: attempt to clear non-busy tag (3)\n"));
    KT_EXPECT_EQ(t, q->queue_tags->tag_map[0], 0);
    KT_EXPECT(t, fake.tag == -1 && !(fake.cmd_flags & REQ_QUEUED));
    td_destroy(td);
}

void legacy_tags_on_the_request_path(ktest *t)
{
    struct testdisk *td = sqd_create(completion_mode::hold);
    struct request_queue *q = td->q;
    td->use_tags = true;
    KT_EXPECT_EQ(t, blk_queue_init_tags(q, 4, nullptr), 0);

    // Two async writes, a sync read, then a third async write: async I/O
    // may hold only tags 0 and 1 of 4, the read any.
    struct bio_done d{};
    struct { sector_t sector; int rw; } subs[] = {{0, WRITE}, {100, WRITE}, {200, READ}, {300, WRITE}};
    struct bio *bios[4];
    for (int i = 0; i < 4; i++) {
        bios[i] = make_bio(td, subs[i].sector, 1, 0xc0, &d);
        submit_bio(subs[i].rw, bios[i]);
    }
    KT_EXPECT_EQ(t, log_count(td), 3);
    int want_tags[] = {0, 1, 2};
    for (int i = 0; i < 3 && i < log_count(td); i++) {
        KT_EXPECT_EQ(t, td->log[i].sector, subs[i].sector);
        KT_EXPECT_EQ(t, td->log[i].tag, want_tags[i]);
    }
    KT_EXPECT_EQ(t, q->in_flight[BLK_RW_ASYNC], 2);

    // Ending the first write frees tag 0 for the waiting one.
    struct request *w0 = blk_queue_find_tag(q, 0);
    KT_EXPECT(t, w0 && blk_rq_pos(w0) == 0);
    if (w0)
        sqd_end(td, w0, 0);
    blk_run_queue(q);
    KT_EXPECT_EQ(t, log_count(td), 4);
    if (log_count(td) == 4)
        KT_EXPECT(t, td->log[3].sector == 300 && td->log[3].tag == 0);

    // A bus reset: every busy request goes back with its tag released,
    // then is served again.
    spin_lock_irq(q->queue_lock);
    blk_queue_invalidate_tags(q);
    spin_unlock_irq(q->queue_lock);
    KT_EXPECT(t, list_empty(&q->tag_busy_list));
    KT_EXPECT_EQ(t, q->queue_tags->tag_map[0], 0);
    td->mode = completion_mode::inline_;
    blk_run_queue(q);
    KT_EXPECT(t, wait_calls(&d, 4));
    KT_EXPECT_EQ(t, d.error, 0);
    KT_EXPECT_EQ(t, log_count(td), 7);
    KT_EXPECT_EQ(t, q->queue_tags->tag_map[0], 0);
    for (auto *b : bios)
        free_bio(b);
    td_destroy(td);

    // Depth 1: async requests are not held back.
    td = sqd_create(completion_mode::inline_);
    td->use_tags = true;
    blk_queue_init_tags(td->q, 1, nullptr);
    struct bio_done d1{};
    struct bio *b = make_bio(td, 8, 1, 0xc1, &d1);
    submit_bio(WRITE, b);
    KT_EXPECT(t, wait_calls(&d1, 1));
    KT_EXPECT(t, log_count(td) == 1 && td->log[0].tag == 0);
    free_bio(b);
    td_destroy(td);
}

// ---- Polling.
struct poll_state {
    struct blk_iopoll iop;
    int calls;
    int full;
};

int poll_fn(struct blk_iopoll *iop, int budget)
{
    auto *ps = container_of(iop, struct poll_state, iop);
    ps->calls++;
    if (ps->calls <= ps->full)
        return budget;
    blk_iopoll_complete(iop);
    return 0;
}

void iopoll_budget_and_disable(ktest *t)
{
    struct poll_state ps{};
    blk_iopoll_init(&ps.iop, 64, poll_fn);
    // Initialised instances start owned by their driver.
    KT_EXPECT(t, !blk_iopoll_sched_prep(&ps.iop));
    blk_iopoll_enable(&ps.iop);
    // Five full turns: four spend the budget of 256, the soft interrupt
    // raises itself again and the instance goes on.
    ps.full = 5;
    KT_EXPECT(t, blk_iopoll_sched_prep(&ps.iop));
    blk_iopoll_sched(&ps.iop);
    KT_EXPECT(t, wait_until([&] {
        return __atomic_load_n(&ps.calls, __ATOMIC_ACQUIRE) >= 6 &&
               !(__atomic_load_n(&ps.iop.state, __ATOMIC_ACQUIRE) & (1ul << IOPOLL_F_SCHED));
    }));
    KT_EXPECT_EQ(t, ps.calls, 6);
    blk_iopoll_disable(&ps.iop);
    KT_EXPECT_EQ(t, ps.iop.state, 1ul << IOPOLL_F_SCHED);
    KT_EXPECT(t, !blk_iopoll_sched_prep(&ps.iop));
}

// ---- Attributes.
ssize_t read_attr(struct kobject *kobj, const char *name, char *page)
{
    memset(page, 0, PAGE_SIZE);
    for (struct attribute **a = kobj->ktype->default_attrs; *a; a++)
        if (!strcmp((*a)->name, name))
            return kobj->ktype->sysfs_ops->show(kobj, *a, page);
    return -999;
}

void mq_directory(ktest *t)
{
    unsigned int online = num_online_cpus();
    struct testdisk *td = mqd_create(8, 4, 0, 0, completion_mode::inline_);
    struct kobject *parent = kobject_create_and_add("mq_test_disk", nullptr);
    char *page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL_CTX);
    KT_EXPECT_EQ(t, blk_mq_register_under(td->q, parent), 0);
    KT_EXPECT(t, td->q->mq_kobj.state_in_sysfs);
    for (unsigned int i = 0; i < 8; i++) {
        // One processor per hardware queue; the rest have no directory.
        struct blk_mq_hw_ctx *hctx = hctx_of(td, i);
        KT_EXPECT_EQ(t, (bool)hctx->kobj.state_in_sysfs, i < online);
        if (i < online)
            KT_EXPECT(t, __blk_mq_get_ctx(td->q, i)->kobj.state_in_sysfs);
    }

    struct blk_mq_hw_ctx *h0 = hctx_of(td, 0);
    read_attr(&h0->kobj, "dispatched", page);
    KT_EXPECT_STREQ(t, page, "       0\t0\n       1\t0\n       2\t0\n       4\t0\n       8\t0\n"
                             "      16\t0\n      32\t0\n      64\t0\n     128\t0\n     256\t0\n");
    read_attr(&h0->kobj, "cpu_list", page);
    KT_EXPECT_STREQ(t, page, "0\n");
    read_attr(&h0->kobj, "tags", page);
    KT_EXPECT_STREQ(t, page, "nr_tags=4, reserved_tags=0, bits_per_word=0\nnr_free=4, nr_reserved=0\n"
                             "active_queues=0\n");
    read_attr(&h0->kobj, "active", page);
    KT_EXPECT_STREQ(t, page, "0\n");
    read_attr(&h0->kobj, "pending", page);
    KT_EXPECT_STREQ(t, page, "HCTX pending:\n");

    // A dispatch list longer than a page is cut after a whole line.
    constexpr int NFAKE = 600;
    auto *fakes = (struct request *)kzalloc(NFAKE * sizeof(struct request), GFP_KERNEL_CTX);
    LIST_HEAD(fake_list);
    for (int i = 0; i < NFAKE; i++)
        list_add_tail(&fakes[i].queuelist, &fake_list);
    spin_lock(&h0->lock);
    list_splice_init(&fake_list, &h0->dispatch);
    spin_unlock(&h0->lock);
    ssize_t len = read_attr(&h0->kobj, "pending", page);
    spin_lock(&h0->lock);
    list_splice_init(&h0->dispatch, &fake_list);
    spin_unlock(&h0->lock);
    KT_EXPECT(t, len > 0 && len <= 4095);
    KT_EXPECT_EQ(t, (size_t)len, strlen(page));
    KT_EXPECT(t, len > 0 && page[len - 1] == '\n');
    int lines = 0;
    for (ssize_t i = 0; i < len; i++)
        lines += page[i] == '\n';
    KT_EXPECT(t, lines > 1 && lines < NFAKE + 1);
    kfree(fakes);

    struct blk_mq_ctx *c0 = __blk_mq_get_ctx(td->q, 0);
    read_attr(&c0->kobj, "rq_list", page);
    KT_EXPECT_STREQ(t, page, "CTX pending:\n");
    read_attr(&c0->kobj, "dispatched", page);
    KT_EXPECT_STREQ(t, page, "0 0\n");

    // A queue being torn down answers no more.
    queue_flag_set_unlocked(QF_DYING, td->q);
    KT_EXPECT_EQ(t, read_attr(&h0->kobj, "run", page), -ENOENT);
    KT_EXPECT_EQ(t, read_attr(&c0->kobj, "merged", page), -ENOENT);
    queue_flag_clear_unlocked(QF_DYING, td->q);

    blk_mq_unregister_under(td->q, parent);
    KT_EXPECT(t, !td->q->mq_kobj.state_in_sysfs && !h0->kobj.state_in_sysfs);
    kobject_put(parent);
    td_destroy(td);

    // One hardware queue serves every processor, listed in order.
    if (online >= 2) {
        td = mqd_create(1, 4, 0, 0, completion_mode::inline_);
        char want[64];
        int n = 0;
        for (unsigned int cpu = 0; cpu < online; cpu++)
            n += snprintf(want + n, sizeof(want) - (size_t)n, cpu ? ", %u" : "%u", cpu);
        snprintf(want + n, sizeof(want) - (size_t)n, "\n");
        parent = kobject_create_and_add("mq_test_disk1", nullptr);
        KT_EXPECT_EQ(t, blk_mq_register_under(td->q, parent), 0);
        read_attr(&hctx_of(td, 0)->kobj, "cpu_list", page);
        KT_EXPECT_STREQ(t, page, want);
        blk_mq_unregister_under(td->q, parent);
        kobject_put(parent);
        td_destroy(td);
    }
    kfree(page);
}

// ---- Freezing.
struct enter_args {
    struct request_queue *q;
    int ret;
    struct completion done;
};
int enter_fn(void *data)
{
    auto *a = (struct enter_args *)data;
    a->ret = blk_mq_queue_enter(a->q);
    if (!a->ret)
        blk_mq_queue_exit(a->q);
    complete(&a->done);
    return 0;
}

void freeze_nests(ktest *t)
{
    struct testdisk *td = mqd_create(1, 4, 0, 0, completion_mode::inline_);
    struct request_queue *q = td->q;
    blk_mq_freeze_queue(q);
    blk_mq_freeze_queue(q);
    blk_mq_unfreeze_queue(q);
    KT_EXPECT(t, blk_queue_bypass(q));

    struct enter_args a{q, -1, {}};
    init_completion(&a.done);
    wake_up_process(kthread_create(enter_fn, &a, "mq_enter"));
    // Still frozen: the submitter cannot have entered.
    msleep(20);
    KT_EXPECT(t, !completion_done(&a.done));
    blk_mq_unfreeze_queue(q);
    KT_EXPECT(t, wait_for_completion_timeout(&a.done, msecs_to_jiffies(WAIT_MS)) != 0);
    KT_EXPECT_EQ(t, a.ret, 0);
    KT_EXPECT(t, !blk_queue_bypass(q));
    KT_EXPECT_EQ(t, usage(td), 0);
    // Depth changes stay within the set.
    KT_EXPECT_EQ(t, blk_mq_update_nr_requests(q, 8), -EINVAL);
    KT_EXPECT_EQ(t, blk_mq_update_nr_requests(q, 2), 0);
    KT_EXPECT_EQ(t, q->nr_requests, 2);
    KT_EXPECT_EQ(t, hctx_of(td, 0)->tags->bitmap_tags.depth, 2);

    // A stopped context restarts itself after a delay.
    struct blk_mq_hw_ctx *hctx = hctx_of(td, 0);
    struct bio_done d{};
    struct bio *bio = make_bio(td, 40, 1, 0xd0, &d);
    blk_mq_stop_hw_queue(hctx);
    submit_on(0, &bio, 1, WRITE);
    KT_EXPECT_EQ(t, log_count(td), 0);
    blk_mq_delay_queue(hctx, 1);
    KT_EXPECT(t, wait_calls(&d, 1));
    KT_EXPECT_EQ(t, d.error, 0);
    KT_EXPECT(t, !(hctx->state & (1ul << BLK_MQ_S_STOPPED)));
    free_bio(bio);

    // Torn down while someone still holds the queue: new I/O is refused
    // and gives back what it counted.
    KT_EXPECT(t, blk_get_queue(q));
    blk_cleanup_queue(q);
    struct bio_done late{};
    struct bio *lb = make_bio(td, 48, 1, 0xd1, &late);
    submit_bio(WRITE_SYNC, lb);
    KT_EXPECT(t, wait_calls(&late, 1));
    KT_EXPECT(t, late.error != 0);
    KT_EXPECT(t, blk_mq_alloc_request(q, WRITE, GFP_KERNEL_CTX, false) == nullptr);
    KT_EXPECT_EQ(t, usage(td), 0);
    free_bio(lb);
    blk_put_queue(q);
    blk_mq_free_tag_set(&td->set);
    free_percpu(td->disk.part0.dkstats);
    vfree(td->data);
    kfree(td->inode);
    kfree(td);
}

} // namespace

KTEST_SUITE(mq, KTEST_CASE(tag_set_rules), KTEST_CASE(tags_reserved_exhaustion_and_waiting),
            KTEST_CASE(shared_tags_fair_share), KTEST_CASE(busy_error_and_run_histogram),
            KTEST_CASE(sync_read_under_a_stopped_queue),
            KTEST_CASE(plugging_and_merging), KTEST_CASE(requeue_head_marks), KTEST_CASE(completion_on_submitter),
            KTEST_CASE(mq_timeouts_and_abort), KTEST_CASE(sq_softirq_timeouts_and_execute),
            KTEST_CASE(map_follows_hotplug), KTEST_CASE(flush_table), KTEST_CASE(one_flush_serves_waiters),
            KTEST_CASE(legacy_tag_maps), KTEST_CASE(legacy_tags_on_the_request_path),
            KTEST_CASE(iopoll_budget_and_disable), KTEST_CASE(mq_directory), KTEST_CASE(freeze_nests));
