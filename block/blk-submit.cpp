// Bio submission and plugging: the checks every bio passes, the
// task-local pending list that turns stacked submission into iteration,
// the single-queue make-request function and the task's plug.
//
// The plug and the pending list belong to the current task and need no
// lock; merging into the plug runs unlocked, merging through the elevator
// and inserting take the queue lock.
#include <tovix/blk-cgroup.h>
#include <tovix/blk_integrity.h>
#include <tovix/blk-mq.h>
#include <tovix/blkdev.h>
#include <tovix/genhd.h>
#include <tovix/iocontext.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kernel.h>
#include <tovix/list_sort.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/vmstat.h>
#include <tovix/vsprintf.h>

#include "blk.h"

namespace {


void handle_bad_sector(struct bio *bio)
{
    char b[BDEVNAME_SIZE];
    printk(KERN_INFO "attempt to access beyond end of device\n");
    printk(KERN_INFO "%s: rw=%ld, want=%llu, limit=%llu\n", bdevname(bio->bi_bdev, b),
           (long)bio->bi_rw, (unsigned long long)bio_end_sector(bio),
           (unsigned long long)(i_size_read(bio->bi_bdev->bd_inode) >> 9));
    bio_set_flag(bio, BIO_F_EOF);
}

// 1 when the bio reaches past the end of its device (a known size only).
int bio_check_eod(struct bio *bio, unsigned int nr_sectors)
{
    if (!nr_sectors || !bio->bi_bdev->bd_inode)
        return 0;
    sector_t maxsector = (sector_t)i_size_read(bio->bi_bdev->bd_inode) >> 9;
    if (maxsector) {
        sector_t sector = bio->bi_iter.bi_sector;
        if (maxsector < nr_sectors || maxsector - nr_sectors < sector) {
            handle_bad_sector(bio);
            return 1;
        }
    }
    return 0;
}

void blk_partition_remap(struct bio *bio)
{
    struct block_device *bdev = bio->bi_bdev;
    if (bio_sectors(bio) && bdev->bd_contains && bdev != bdev->bd_contains) {
        bio->bi_iter.bi_sector += bdev->bd_part->start_sect;
        bio->bi_bdev = bdev->bd_contains;
    }
}

bool generic_make_request_checks(struct bio *bio)
{
    struct request_queue *q;
    unsigned int nr_sectors = bio_sectors(bio);
    int err = -EIO;
    char b[BDEVNAME_SIZE];

    if (bio_check_eod(bio, nr_sectors))
        goto end_io;

    q = bdev_get_queue(bio->bi_bdev);
    if (unlikely(!q)) {
        printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
               bdevname(bio->bi_bdev, b), (unsigned long long)bio->bi_iter.bi_sector);
        goto end_io;
    }
    if (likely(bio_is_rw(bio) && nr_sectors > q->limits.max_hw_sectors)) {
        printk(KERN_ERR "bio too big device %s (%u > %u)\n", bdevname(bio->bi_bdev, b), nr_sectors,
               q->limits.max_hw_sectors);
        goto end_io;
    }

    blk_partition_remap(bio);
    if (bio_check_eod(bio, nr_sectors))
        goto end_io;

    // A device without a cache has nothing to flush: drop the bits, and
    // an empty flush is done.
    if ((bio->bi_rw & (REQ_FLUSH | REQ_FUA)) && !q->flush_flags) {
        bio->bi_rw &= ~(unsigned long)(REQ_FLUSH | REQ_FUA);
        if (!nr_sectors) {
            err = 0;
            goto end_io;
        }
    }

    if ((bio->bi_rw & REQ_DISCARD) &&
        (!blk_queue_discard(q) || ((bio->bi_rw & REQ_SECURE) && !blk_queue_secdiscard(q)))) {
        err = -EOPNOTSUPP;
        goto end_io;
    }
    if ((bio->bi_rw & REQ_WRITE_SAME) && !q->limits.max_write_same_sectors) {
        err = -EOPNOTSUPP;
        goto end_io;
    }

    // The submitter's I/O context: a bio parked by throttling keeps it
    // (a failure to make one is tolerated).
    WARN_ON_ONCE(irqs_disabled());
    if (!current->io_context)
        create_task_io_context(current, GFP_ATOMIC_CTX);
    if (blk_throtl_bio(q, bio))
        return false;
    return true;

end_io:
    bio_endio(bio, err);
    return false;
}

int plug_rq_cmp(void *, struct list_head *a, struct list_head *b)
{
    struct request *rqa = rq_entry(a), *rqb = rq_entry(b);
    if (rqa->q != rqb->q)
        return rqa->q < rqb->q ? -1 : 1;
    if (blk_rq_pos(rqa) == blk_rq_pos(rqb))
        return 0;
    return blk_rq_pos(rqa) < blk_rq_pos(rqb) ? -1 : 1;
}

// Hands a queue its plugged requests: runs it and drops its lock.
void queue_unplugged(struct request_queue *q, bool from_schedule)
{
    if (from_schedule)
        blk_run_queue_async(q);
    else
        __blk_run_queue(q);
    spin_unlock(q->queue_lock);
}

void flush_plug_callbacks(struct blk_plug *plug, bool from_schedule)
{
    LIST_HEAD(callbacks);
    while (!list_empty(&plug->cb_list)) {
        list_splice_init(&plug->cb_list, &callbacks);
        while (!list_empty(&callbacks)) {
            struct blk_plug_cb *cb = list_first_entry(&callbacks, struct blk_plug_cb, list);
            list_del(&cb->list);
            cb->callback(cb, from_schedule);
        }
    }
}

} // namespace

extern "C" {

void generic_make_request(struct bio *bio)
{
    struct bio_list bio_list_on_stack;

    if (!generic_make_request_checks(bio))
        return;

    // A make-request function is active lower in this task's stack: it
    // picks the bio up when it returns.
    if (current->bio_list) {
        bio_list_add(current->bio_list, bio);
        return;
    }

    BUG_ON(bio->bi_next);
    bio_list_init(&bio_list_on_stack);
    current->bio_list = &bio_list_on_stack;
    do {
        struct request_queue *q = bdev_get_queue(bio->bi_bdev);
        q->make_request_fn(q, bio);
        bio = bio_list_pop(current->bio_list);
    } while (bio);
    current->bio_list = nullptr;
}

void submit_bio(int rw, struct bio *bio)
{
    bio->bi_rw |= (unsigned long)(unsigned int)rw;

    if (bio_has_data(bio)) {
        unsigned int count;
        if (unlikely(bio->bi_rw & REQ_WRITE_SAME))
            count = bdev_logical_block_size(bio->bi_bdev) >> 9;
        else
            count = bio_sectors(bio);
        if (bio->bi_rw & WRITE) {
            count_vm_events(PGPGOUT, count);
        } else {
            current->ioac.read_bytes += bio->bi_iter.bi_size;
            count_vm_events(PGPGIN, count);
        }
    }
    generic_make_request(bio);
}

void init_request_from_bio(struct request *req, struct bio *bio)
{
    req->cmd_type = REQ_TYPE_FS;
    req->cmd_flags |= bio->bi_rw & REQ_COMMON_MASK;
    if (bio->bi_rw & REQ_RAHEAD)
        req->cmd_flags |= REQ_FAILFAST_MASK;
    req->errors = 0;
    req->__sector = bio->bi_iter.bi_sector;
    req->ioprio = bio_prio(bio);
    blk_rq_bio_prep(req->q, req, bio);
}

void blk_rq_bio_prep(struct request_queue *q, struct request *rq, struct bio *bio)
{
    rq->cmd_flags |= bio->bi_rw & REQ_WRITE;
    if (bio_has_data(bio))
        rq->nr_phys_segments = (unsigned short)bio_phys_segments(q, bio);
    rq->__data_len = bio->bi_iter.bi_size;
    rq->bio = rq->biotail = bio;
    if (bio->bi_bdev)
        rq->rq_disk = bio->bi_bdev->bd_disk;
}

static unsigned short better_ioprio(unsigned short a, unsigned short b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return a < b ? a : b;
}

bool bio_attempt_back_merge(struct request_queue *q, struct request *req, struct bio *bio)
{
    const u64 ff = bio->bi_rw & REQ_FAILFAST_MASK;

    if (!ll_back_merge_fn(q, req, bio))
        return false;
    if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
        blk_rq_set_mixed_merge(req);

    req->biotail->bi_next = bio;
    req->biotail = bio;
    req->__data_len += bio->bi_iter.bi_size;
    req->ioprio = better_ioprio(req->ioprio, bio_prio(bio));
    blk_account_io_start(req, false);
    return true;
}

bool bio_attempt_front_merge(struct request_queue *q, struct request *req, struct bio *bio)
{
    const u64 ff = bio->bi_rw & REQ_FAILFAST_MASK;

    if (!ll_front_merge_fn(q, req, bio))
        return false;
    if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
        blk_rq_set_mixed_merge(req);

    bio->bi_next = req->bio;
    req->bio = bio;
    req->__sector = bio->bi_iter.bi_sector;
    req->__data_len += bio->bi_iter.bi_size;
    req->ioprio = better_ioprio(req->ioprio, bio_prio(bio));
    blk_account_io_start(req, false);
    return true;
}

bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio, unsigned int *request_count)
{
    struct blk_plug *plug = current->plug;
    struct request *rq;

    if (!plug)
        return false;
    *request_count = 0;

    struct list_head *plug_list = q->mq_ops ? &plug->mq_list : &plug->list;
    // Newest first: the request most likely to continue.
    list_for_each_entry_reverse(rq, plug_list, queuelist) {
        bool merged = false;
        if (rq->q == q)
            (*request_count)++;
        if (rq->q != q || !blk_rq_merge_ok(rq, bio))
            continue;
        int el_ret = blk_try_merge(rq, bio);
        if (el_ret == ELV_BACK_MERGE)
            merged = bio_attempt_back_merge(q, rq, bio);
        else if (el_ret == ELV_FRONT_MERGE)
            merged = bio_attempt_front_merge(q, rq, bio);
        if (merged)
            return true;
    }
    return false;
}

void blk_queue_bio(struct request_queue *q, struct bio *bio)
{
    const bool sync = (bio->bi_rw & REQ_SYNC) != 0;
    struct blk_plug *plug;
    int el_ret, where = ELV_INSERT_SORT;
    struct request *req;
    unsigned int request_count = 0;
    u64 rw_flags;

    // Pages the device cannot reach are swapped for low ones first.
    blk_queue_bounce(q, &bio);
    if (bio_integrity_enabled(bio) && bio_integrity_prep(bio)) {
        bio_endio(bio, -EIO);
        return;
    }

    if (bio->bi_rw & (REQ_FLUSH | REQ_FUA)) {
        spin_lock_irq(q->queue_lock);
        where = ELV_INSERT_FLUSH;
        goto get_rq;
    }

    if (!blk_queue_nomerges(q)) {
        if (blk_attempt_plug_merge(q, bio, &request_count))
            return;
    } else {
        request_count = 0;
    }

    spin_lock_irq(q->queue_lock);
    el_ret = elv_merge(q, &req, bio);
    if (el_ret == ELV_BACK_MERGE) {
        if (bio_attempt_back_merge(q, req, bio)) {
            elv_bio_merged(q, req, bio);
            if (!attempt_back_merge(q, req))
                elv_merged_request(q, req, el_ret);
            goto out_unlock;
        }
    } else if (el_ret == ELV_FRONT_MERGE) {
        if (bio_attempt_front_merge(q, req, bio)) {
            elv_bio_merged(q, req, bio);
            if (!attempt_front_merge(q, req))
                elv_merged_request(q, req, el_ret);
            goto out_unlock;
        }
    }

get_rq:
    rw_flags = (u64)bio_data_dir(bio);
    if (sync)
        rw_flags |= REQ_SYNC;

    req = get_request(q, rw_flags, bio, GFP_NOIO_CTX);
    if (unlikely(!req)) {
        bio_endio(bio, -ENODEV);
        goto out_unlock;
    }

    init_request_from_bio(req, bio);
    if (queue_flag_test(q, QF_SAME_COMP))
        req->cpu = raw_smp_processor_id();

    plug = current->plug;
    if (plug) {
        if (request_count >= BLK_MAX_REQUEST_COUNT)
            blk_flush_plug_list(plug, false);
        list_add_tail(&req->queuelist, &plug->list);
        blk_account_io_start(req, true);
    } else {
        spin_lock_irq(q->queue_lock);
        blk_account_io_start(req, true);
        __elv_add_request(q, req, where);
        __blk_run_queue(q);
out_unlock:
        spin_unlock_irq(q->queue_lock);
    }
}

// ---- Plugging.
void blk_start_plug(struct blk_plug *plug)
{
    INIT_LIST_HEAD(&plug->list);
    INIT_LIST_HEAD(&plug->mq_list);
    INIT_LIST_HEAD(&plug->cb_list);
    // Nested plugs are absorbed by the outermost.
    if (!current->plug)
        current->plug = plug;
}

void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
    struct request_queue *q = nullptr;
    unsigned long flags;
    LIST_HEAD(list);

    flush_plug_callbacks(plug, from_schedule);
    if (!list_empty(&plug->mq_list))
        blk_mq_flush_plug_list(plug, from_schedule);
    if (list_empty(&plug->list))
        return;

    list_splice_init(&plug->list, &list);
    list_sort(nullptr, &list, plug_rq_cmp);

    local_irq_save(flags);
    while (!list_empty(&list)) {
        struct request *rq = rq_entry(list.next);
        list_del_init(&rq->queuelist);
        BUG_ON(!rq->q);
        if (rq->q != q) {
            if (q)
                queue_unplugged(q, from_schedule);
            q = rq->q;
            spin_lock(q->queue_lock);
        }
        if (unlikely(blk_queue_dying(q))) {
            blk_end_request_dying(rq, -ENODEV);
            continue;
        }
        if (rq->cmd_flags & (REQ_FLUSH | REQ_FUA))
            __elv_add_request(q, rq, ELV_INSERT_FLUSH);
        else
            __elv_add_request(q, rq, ELV_INSERT_SORT_MERGE);
    }
    if (q)
        queue_unplugged(q, from_schedule);
    local_irq_restore(flags);
}

void blk_finish_plug(struct blk_plug *plug)
{
    blk_flush_plug_list(plug, false);
    if (plug == current->plug)
        current->plug = nullptr;
}

struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size)
{
    struct blk_plug *plug = current->plug;
    struct blk_plug_cb *cb;

    if (!plug)
        return nullptr;
    list_for_each_entry(cb, &plug->cb_list, list) {
        if (cb->callback == unplug && cb->data == data)
            return cb;
    }
    BUG_ON(size < (int)sizeof(*cb));
    cb = (struct blk_plug_cb *)kzalloc((size_t)size, GFP_ATOMIC_CTX);
    if (cb) {
        cb->data = data;
        cb->callback = unplug;
        list_add(&cb->list, &plug->cb_list);
    }
    return cb;
}

} // extern "C"
