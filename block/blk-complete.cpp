// Request completion in bytes and I/O accounting: the completed part of
// each bio is advanced and bios that are done end in order; a request
// with nothing left is finished and freed or handed to its owner.  Also
// the per-partition statistics and the helpers of request-stacking
// drivers.
//
// blk_update_request runs without the queue lock (drivers call it from
// interrupt context); finishing needs the lock, which the variants without
// a leading double underscore take themselves.  Statistics are per
// processor with preemption off, plus atomic in-flight counts.
#include <tovix/blkdev.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/not_built.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/ratelimit.h>
#include <tovix/writeback.h>

#include "blk.h"

namespace {

DEFINE_RATELIMIT_STATE(end_request_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

const char *error_kind(int error)
{
    switch (error) {
    case -ENOLINK: return "recoverable transport";
    case -EREMOTEIO: return "critical target";
    case -EBADE: return "critical nexus";
    case -ETIMEDOUT: return "timeout";
    case -ENOSPC: return "critical space allocation";
    case -ENODATA: return "critical medium";
    default: return "I/O";
    }
}

void req_bio_endio(struct request *rq, struct bio *bio, unsigned int nbytes, int error)
{
    if (error)
        bio_clear_flag(bio, BIO_F_UPTODATE);
    else if (!bio_flagged(bio, BIO_F_UPTODATE))
        error = -EIO;
    if (unlikely(rq->cmd_flags & REQ_QUIET))
        bio_set_flag(bio, BIO_F_QUIET);

    bio_advance(bio, nbytes);
    // A flush sequence ends its data bios itself.
    if (bio->bi_iter.bi_size == 0 && !(rq->cmd_flags & REQ_FLUSH_SEQ))
        bio_endio(bio, error);
}

// Adds to a partition's counters on this processor, and to the whole
// disk's for a real partition.  Preemption is off.
template <typename F>
void part_stat_update(struct gendisk *disk, struct hd_struct *part, int cpu, F &&f)
{
    f(per_cpu_ptr(part->dkstats, (unsigned int)cpu));
    if (part->partno)
        f(per_cpu_ptr(disk->part0.dkstats, (unsigned int)cpu));
}

void part_round_stats_single(int cpu, struct hd_struct *part, unsigned long now)
{
    if (now == part->stamp)
        return;
    int inflight = atomic_read(&part->in_flight[0]) + atomic_read(&part->in_flight[1]);
    if (inflight) {
        struct disk_stats *ds = per_cpu_ptr(part->dkstats, (unsigned int)cpu);
        ds->time_in_queue += (unsigned long)inflight * (now - part->stamp);
        ds->io_ticks += now - part->stamp;
    }
    part->stamp = now;
}

void part_inc_in_flight(struct gendisk *disk, struct hd_struct *part, int rw)
{
    atomic_inc(&part->in_flight[rw]);
    if (part->partno)
        atomic_inc(&disk->part0.in_flight[rw]);
}

void part_dec_in_flight(struct gendisk *disk, struct hd_struct *part, int rw)
{
    atomic_dec(&part->in_flight[rw]);
    if (part->partno)
        atomic_dec(&disk->part0.in_flight[rw]);
}

// Partition 0 lives as long as its disk; any other partition goes with
// its last reference.
void hd_struct_put(struct hd_struct *part)
{
    if (part->partno)
        hd_struct_put_final(part);
    else
        atomic_dec(&part->ref);
}

bool hd_struct_try_get(struct hd_struct *part) { return atomic_inc_not_zero(&part->ref); }

// The partition that serves a sector.
struct hd_struct *disk_map_sector(struct gendisk *disk, sector_t sector)
{
    rcu_read_lock();
    struct hd_struct *part = disk_map_sector_rcu(disk, sector);
    rcu_read_unlock();
    return part;
}

bool blk_update_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
    if (blk_update_request(rq, error, nr_bytes))
        return true;
    if (unlikely(rq->next_rq) && blk_update_request(rq->next_rq, error, bidi_bytes))
        return true;
    if (queue_flag_test(rq->q, QF_ADD_RANDOM) && rq->rq_disk)
        add_disk_randomness(rq->rq_disk);
    return false;
}

} // namespace

extern "C" {

void part_round_stats(int cpu, struct hd_struct *part)
{
    unsigned long now = jiffies;
    // A real partition rounds its disk's part0 first.
    if (part->partno)
        part_round_stats_single(cpu, &part_to_disk(part)->part0, now);
    part_round_stats_single(cpu, part, now);
}

void blk_account_io_start(struct request *rq, bool new_io)
{
    int rw = rq_data_dir(rq);
    if (!blk_do_io_stat(rq))
        return;

    preempt_disable();
    int cpu = raw_smp_processor_id();
    struct hd_struct *part;
    if (!new_io) {
        part = rq->part;
        part_stat_update(rq->rq_disk, part, cpu, [rw](struct disk_stats *ds) { ds->merges[rw]++; });
    } else {
        part = disk_map_sector(rq->rq_disk, blk_rq_pos(rq));
        if (!hd_struct_try_get(part)) {
            // Being deleted: charge the whole disk.
            part = &rq->rq_disk->part0;
            atomic_inc(&part->ref);
        }
        part_round_stats(cpu, part);
        part_inc_in_flight(rq->rq_disk, part, rw);
        rq->part = part;
    }
    preempt_enable();
}

void blk_account_io_completion(struct request *req, unsigned int bytes)
{
    if (!blk_do_io_stat(req))
        return;
    const int rw = rq_data_dir(req);
    preempt_disable();
    int cpu = raw_smp_processor_id();
    part_stat_update(req->rq_disk, req->part, cpu, [rw, bytes](struct disk_stats *ds) { ds->sectors[rw] += bytes >> 9; });
    preempt_enable();
}

void blk_account_io_done(struct request *req)
{
    if (!blk_do_io_stat(req) || (req->cmd_flags & REQ_FLUSH_SEQ))
        return;
    unsigned long duration = jiffies - req->start_time;
    const int rw = rq_data_dir(req);
    struct hd_struct *part = req->part;

    preempt_disable();
    int cpu = raw_smp_processor_id();
    part_stat_update(req->rq_disk, part, cpu, [rw, duration](struct disk_stats *ds) {
        ds->ios[rw]++;
        ds->ticks[rw] += duration;
    });
    part_round_stats(cpu, part);
    part_dec_in_flight(req->rq_disk, part, rw);
    hd_struct_put(part);
    preempt_enable();
}

void blk_account_io_merge(struct request *req)
{
    if (!blk_do_io_stat(req) || !req->part)
        return;
    struct hd_struct *part = req->part;
    preempt_disable();
    part_round_stats(raw_smp_processor_id(), part);
    part_dec_in_flight(req->rq_disk, part, rq_data_dir(req));
    hd_struct_put(part);
    preempt_enable();
}

void blk_dump_rq_flags(struct request *rq, const char *msg)
{
    printk(KERN_INFO "%s: dev %s: type=%x, flags=%llx\n", msg, rq->rq_disk ? rq->rq_disk->disk_name : "?",
           (unsigned int)rq->cmd_type, (unsigned long long)rq->cmd_flags);
    printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq), blk_rq_sectors(rq),
           blk_rq_cur_sectors(rq));
    printk(KERN_INFO "  bio %p, biotail %p, len %u\n", rq->bio, rq->biotail, blk_rq_bytes(rq));
    if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
        printk(KERN_INFO "  cdb: ");
        for (unsigned int i = 0; i < BLK_MAX_CDB; i++)
            printk(KERN_CONT "%02x ", rq->cmd[i]);
        printk(KERN_CONT "\n");
    }
}

bool blk_update_request(struct request *req, int error, unsigned int nr_bytes)
{
    unsigned int total_bytes = 0;

    if (!req->bio)
        return false;

    // Each partial completion stands alone.
    if (req->cmd_type == REQ_TYPE_FS)
        req->errors = 0;

    if (error && req->cmd_type == REQ_TYPE_FS && !(req->cmd_flags & REQ_QUIET) && __ratelimit(&end_request_rs)) {
        printk(KERN_ERR "end_request: %s error, dev %s, sector %llu\n", error_kind(error),
               req->rq_disk ? req->rq_disk->disk_name : "?", (unsigned long long)blk_rq_pos(req));
    }

    blk_account_io_completion(req, nr_bytes);

    // At least one pass: an empty bio (a bare flush, or the data bio of a
    // flush sequence already advanced to its end) is ended by a call for
    // zero bytes.
    while (req->bio) {
        struct bio *bio = req->bio;
        unsigned int bio_bytes = bio->bi_iter.bi_size < nr_bytes ? bio->bi_iter.bi_size : nr_bytes;
        if (bio_bytes == bio->bi_iter.bi_size)
            req->bio = bio->bi_next;
        req_bio_endio(req, bio, bio_bytes, error);
        total_bytes += bio_bytes;
        nr_bytes -= bio_bytes;
        if (!nr_bytes)
            break;
    }

    if (!req->bio) {
        // Nothing left: a stacking driver reads the length to know.
        req->__data_len = 0;
        return false;
    }

    req->__data_len -= total_bytes;
    if (req->cmd_type == REQ_TYPE_FS)
        req->__sector += total_bytes >> 9;
    if (req->cmd_flags & REQ_MIXED_MERGE) {
        req->cmd_flags &= ~REQ_FAILFAST_MASK;
        req->cmd_flags |= req->bio->bi_rw & REQ_FAILFAST_MASK;
    }
    if (blk_rq_bytes(req) < blk_rq_cur_bytes(req)) {
        blk_dump_rq_flags(req, "request botched");
        req->__data_len = blk_rq_cur_bytes(req);
    }
    blk_recalc_rq_segments(req);
    return true;
}

void blk_unprep_request(struct request *req)
{
    struct request_queue *q = req->q;
    req->cmd_flags &= ~REQ_DONTPREP;
    if (q->unprep_rq_fn)
        q->unprep_rq_fn(q, req);
}

void blk_finish_request(struct request *req, int error)
{
    if (blk_rq_tagged(req))
        blk_queue_end_tag(req->q, req);
    BUG_ON(!list_empty(&req->queuelist));
    // The disk is awake: laptop mode writes the dirty pages out once it
    // has been idle for the delay.
    if (unlikely(laptop_mode) && blk_fs_request(req))
        laptop_io_completion(&req->q->backing_dev_info);
    list_del_init(&req->timeout_list);
    if (req->cmd_flags & REQ_DONTPREP)
        blk_unprep_request(req);
    blk_account_io_done(req);

    if (req->end_io) {
        req->end_io(req, error);
    } else {
        if (req->next_rq)
            __blk_put_request(req->next_rq->q, req->next_rq);
        __blk_put_request(req->q, req);
    }
}

bool blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
    struct request_queue *q = rq->q;
    unsigned long flags;

    if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
        return true;
    spin_lock_irqsave(q->queue_lock, flags);
    blk_finish_request(rq, error);
    spin_unlock_irqrestore(q->queue_lock, flags);
    return false;
}

bool __blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
    if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
        return true;
    blk_finish_request(rq, error);
    return false;
}

bool blk_end_request(struct request *rq, int error, unsigned int nr_bytes)
{
    return blk_end_bidi_request(rq, error, nr_bytes, 0);
}

bool __blk_end_request(struct request *rq, int error, unsigned int nr_bytes)
{
    return __blk_end_bidi_request(rq, error, nr_bytes, 0);
}

void blk_end_request_all(struct request *rq, int error)
{
    unsigned int bidi_bytes = rq->next_rq ? blk_rq_bytes(rq->next_rq) : 0;
    bool pending = blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi_bytes);
    BUG_ON(pending);
}

void __blk_end_request_all(struct request *rq, int error)
{
    unsigned int bidi_bytes = rq->next_rq ? blk_rq_bytes(rq->next_rq) : 0;
    bool pending = __blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi_bytes);
    BUG_ON(pending);
}

bool blk_end_request_cur(struct request *rq, int error) { return blk_end_request(rq, error, blk_rq_cur_bytes(rq)); }
bool __blk_end_request_cur(struct request *rq, int error) { return __blk_end_request(rq, error, blk_rq_cur_bytes(rq)); }

bool blk_end_request_err(struct request *rq, int error)
{
    WARN_ON(error >= 0);
    return blk_end_request(rq, error, blk_rq_err_bytes(rq));
}

bool __blk_end_request_err(struct request *rq, int error)
{
    WARN_ON(error >= 0);
    return __blk_end_request(rq, error, blk_rq_err_bytes(rq));
}

unsigned int blk_rq_err_bytes(const struct request *rq)
{
    unsigned int ff = (unsigned int)(rq->cmd_flags & REQ_FAILFAST_MASK);
    unsigned int bytes = 0;

    if (!(rq->cmd_flags & REQ_MIXED_MERGE))
        return blk_rq_bytes(rq);
    // The leading bios that would fail fast as the request does.
    for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
        if ((bio->bi_rw & ff) != ff)
            break;
        bytes += bio->bi_iter.bi_size;
    }
    BUG_ON(blk_rq_bytes(rq) && !bytes);
    return bytes;
}

void blk_rq_unprep_clone(struct request *rq)
{
    struct bio *bio;
    while ((bio = rq->bio) != nullptr) {
        rq->bio = bio->bi_next;
        bio_put(bio);
    }
}

int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
                      int (*bio_ctr)(struct bio *, struct bio *, void *), void *data)
{
    struct bio *bio, *bio_src;

    if (!bs)
        bs = fs_bio_set;
    blk_rq_init(nullptr, rq);

    __rq_for_each_bio(bio_src, rq_src) {
        bio = bio_clone_bioset(bio_src, gfp_mask, bs);
        if (!bio)
            goto free_and_out;
        if (bio_ctr && bio_ctr(bio, bio_src, data))
            goto free_and_out;
        if (rq->bio) {
            rq->biotail->bi_next = bio;
            rq->biotail = bio;
        } else {
            rq->bio = rq->biotail = bio;
        }
    }

    rq->cpu = rq_src->cpu;
    rq->cmd_flags = (rq_src->cmd_flags & REQ_CLONE_MASK) | REQ_NOMERGE;
    rq->cmd_type = rq_src->cmd_type;
    rq->__sector = blk_rq_pos(rq_src);
    rq->__data_len = blk_rq_bytes(rq_src);
    rq->nr_phys_segments = rq_src->nr_phys_segments;
    rq->ioprio = rq_src->ioprio;
    rq->extra_len = rq_src->extra_len;
    return 0;

free_and_out:
    if (bio)
        bio_put(bio);
    blk_rq_unprep_clone(rq);
    return -ENOMEM;
}

int blk_rq_check_limits(struct request_queue *q, struct request *rq)
{
    if (!rq_mergeable(rq))
        return 0;
    if (blk_rq_sectors(rq) > blk_queue_get_max_sectors(q, rq->cmd_flags)) {
        printk(KERN_ERR "%s: over max size limit.\n", "blk_rq_check_limits");
        return -EIO;
    }
    // The segment count may differ on this queue's limits.
    rq->nr_phys_segments = 0;
    struct request_queue *orig = rq->q;
    rq->q = q;
    blk_recalc_rq_segments(rq);
    rq->q = orig;
    if (rq->nr_phys_segments > q->limits.max_segments) {
        printk(KERN_ERR "%s: over max segments limit.\n", "blk_rq_check_limits");
        return -EIO;
    }
    return 0;
}

int blk_insert_cloned_request(struct request_queue *q, struct request *rq)
{
    unsigned long flags;
    int where = ELV_INSERT_BACK;

    if (blk_rq_check_limits(q, rq))
        return -EIO;

    spin_lock_irqsave(q->queue_lock, flags);
    if (unlikely(blk_queue_dying(q))) {
        spin_unlock_irqrestore(q->queue_lock, flags);
        return -ENODEV;
    }
    BUG_ON(!list_empty(&rq->queuelist));
    if (rq->cmd_flags & (REQ_FLUSH | REQ_FUA))
        where = ELV_INSERT_FLUSH;
    rq->q = q;
    blk_account_io_start(rq, true);
    __elv_add_request(q, rq, where);
    if (where == ELV_INSERT_FLUSH)
        __blk_run_queue(q);
    spin_unlock_irqrestore(q->queue_lock, flags);
    return 0;
}

void blk_add_request_payload(struct request *rq, struct page *page, unsigned int len)
{
    struct bio *bio = rq->bio;
    bio->bi_io_vec->bv_page = page;
    bio->bi_io_vec->bv_offset = 0;
    bio->bi_io_vec->bv_len = len;
    bio->bi_iter.bi_size = len;
    bio->bi_vcnt = 1;
    bio->bi_phys_segments = 1;
    rq->__data_len = rq->resid_len = len;
    rq->nr_phys_segments = 1;
}

} // extern "C"
