// Block-layer internals shared by the files of block/: the elevator entry
// points the request path calls, and helpers between the core, merging and
// accounting.  Callers hold the queue lock unless a line says otherwise.
#pragma once

#include <tovix/blkdev.h>

extern "C" {
// ---- Elevator entry points (block/elevator.cpp).
int elv_merge(struct request_queue *q, struct request **req, struct bio *bio);
void elv_merged_request(struct request_queue *q, struct request *rq, int type);
void elv_bio_merged(struct request_queue *q, struct request *rq, struct bio *bio);
void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next);
void __elv_add_request(struct request_queue *q, struct request *rq, int where);
void elv_requeue_request(struct request_queue *q, struct request *rq);
void elv_drain_elevator(struct request_queue *q);
int elv_may_queue(struct request_queue *q, int rw);
int elv_set_request(struct request_queue *q, struct request *rq, struct bio *bio, gfp_t gfp_mask);
void elv_put_request(struct request_queue *q, struct request *rq);
void elv_completed_request(struct request_queue *q, struct request *rq);
void elv_activate_rq(struct request_queue *q, struct request *rq);
struct request *elv_latter_request(struct request_queue *q, struct request *rq);
struct request *elv_former_request(struct request_queue *q, struct request *rq);
// Moves requests from the scheduler to the dispatch list; 0 when none moved.
int elv_dispatch_requests(struct request_queue *q, int force);
int elevator_init(struct request_queue *q, char *name);
void elevator_exit(struct elevator_queue *e);

// ---- Between the core, submission, merging and completion.
// Queue lock held on entry; released on success, held on failure (NULL).
struct request *get_request(struct request_queue *q, u64 rw_flags, struct bio *bio, gfp_t gfp_mask);
void blk_queue_congestion_threshold(struct request_queue *q);
// Ends the accounting of a request absorbed by a merge.
void blk_account_io_merge(struct request *req);
// Ends a request whose queue is going away; lock held.
void blk_end_request_dying(struct request *rq, int error);

// ---- Multiqueue and flush sequencing.
// The time-out hook of a multiqueue queue (block/blk-mq.cpp).
enum blk_eh_timer_return blk_mq_rq_timed_out_hook(struct request *rq);
// blk_mq_insert_request; to_flush false sends a FUA write that needs no
// sequence straight to its software context (flush sequencing's own path).
void __blk_mq_insert_request_flush(struct request *rq, bool at_head, bool run_queue, bool async, bool to_flush);
// blk_mq_disable_hotplug without waiting; true when it is now held.
bool blk_mq_try_disable_hotplug(void);
// ---- The queue directory's operations and files (blk-sysfs.cpp).
extern const struct sysfs_ops queue_sysfs_ops;
extern struct attribute *queue_default_attrs[];
}

static inline bool blk_do_io_stat(const struct request *rq)
{
    return rq->rq_disk && (rq->cmd_flags & REQ_IO_STAT) && rq->cmd_type == REQ_TYPE_FS;
}

// May segment b extend the physical segment that ends with a (seg_size bytes)?
bool blk_bvec_segments_join(const struct request_queue *q, const struct bio_vec *a, const struct bio_vec *b,
                            unsigned int seg_size);
