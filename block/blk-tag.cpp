// Tags for single-queue drivers with command queueing.  Everything runs
// under the owning queue's lock; a map shared by several queues is
// guarded between them only by the atomic bit operations on `tag_map`
// (acquire on set, release on clear), which also order the slot of
// `tag_index` that the bit stands for.
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

constexpr int TAG_WORD_BITS = 32;

bool tag_test(const unsigned long *map, int tag)
{
    return __atomic_load_n(&map[tag / TAG_WORD_BITS], __ATOMIC_ACQUIRE) & (1ul << (tag % TAG_WORD_BITS));
}

// True when this caller set the bit.
bool tag_test_and_set(unsigned long *map, int tag)
{
    unsigned long bit = 1ul << (tag % TAG_WORD_BITS);
    return !(__atomic_fetch_or(&map[tag / TAG_WORD_BITS], bit, __ATOMIC_ACQUIRE) & bit);
}

void tag_clear(unsigned long *map, int tag)
{
    __atomic_fetch_and(&map[tag / TAG_WORD_BITS], ~(1ul << (tag % TAG_WORD_BITS)), __ATOMIC_RELEASE);
}

int tag_find_zero(const unsigned long *map, int limit)
{
    for (int tag = 0; tag < limit; tag++)
        if (!tag_test(map, tag))
            return tag;
    return limit;
}

int nr_words(int depth) { return (depth + TAG_WORD_BITS - 1) / TAG_WORD_BITS; }

int init_tag_map(struct request_queue *q, struct blk_queue_tag *tags, int depth)
{
    if (q && depth > (int)q->nr_requests * 2) {
        depth = (int)q->nr_requests * 2;
        printk(KERN_ERR "%s: adjusted depth to %d\n", "init_tag_map", depth);
    }
    auto **tag_index = (struct request **)kzalloc((size_t)depth * sizeof(struct request *), GFP_ATOMIC_CTX);
    if (!tag_index)
        return -ENOMEM;
    auto *tag_map = (unsigned long *)kzalloc((size_t)nr_words(depth) * sizeof(unsigned long), GFP_ATOMIC_CTX);
    if (!tag_map) {
        kfree(tag_index);
        return -ENOMEM;
    }
    tags->real_max_depth = depth;
    tags->max_depth = depth;
    tags->tag_index = tag_index;
    tags->tag_map = tag_map;
    return 0;
}

struct blk_queue_tag *__blk_queue_init_tags(struct request_queue *q, int depth)
{
    auto *tags = (struct blk_queue_tag *)kzalloc(sizeof(struct blk_queue_tag), GFP_ATOMIC_CTX);
    if (!tags)
        return nullptr;
    if (init_tag_map(q, tags, depth)) {
        kfree(tags);
        return nullptr;
    }
    atomic_set(&tags->refcnt, 1);
    return tags;
}

} // namespace

extern "C" {

struct request *blk_queue_find_tag(struct request_queue *q, int tag)
{
    struct blk_queue_tag *bqt = q->queue_tags;
    if (!bqt || tag < 0 || tag >= bqt->real_max_depth)
        return nullptr;
    return bqt->tag_index[tag];
}

void blk_free_tags(struct blk_queue_tag *bqt)
{
    if (!atomic_dec_and_test(&bqt->refcnt))
        return;
    // A tag still busy here belongs to a request that will never end.
    for (int t = 0; t < bqt->max_depth; t++)
        BUG_ON(tag_test(bqt->tag_map, t));
    kfree(bqt->tag_index);
    kfree(bqt->tag_map);
    kfree(bqt);
}

void __blk_queue_free_tags(struct request_queue *q)
{
    struct blk_queue_tag *bqt = q->queue_tags;
    if (!bqt)
        return;
    blk_free_tags(bqt);
    q->queue_tags = nullptr;
    queue_flag_clear_unlocked(QF_TAGGED, q);
}

void blk_queue_free_tags(struct request_queue *q) { queue_flag_clear_unlocked(QF_TAGGED, q); }

struct blk_queue_tag *blk_init_tags(int depth) { return __blk_queue_init_tags(nullptr, depth); }

int blk_queue_init_tags(struct request_queue *q, int depth, struct blk_queue_tag *tags)
{
    BUG_ON(tags && q->queue_tags && tags != q->queue_tags);

    if (!tags && !q->queue_tags) {
        tags = __blk_queue_init_tags(q, depth);
        if (!tags)
            return -ENOMEM;
    } else if (q->queue_tags) {
        int rc = blk_queue_resize_tags(q, depth);
        if (rc)
            return rc;
        queue_flag_set(QF_TAGGED, q);
        return 0;
    } else {
        atomic_inc(&tags->refcnt);
    }
    q->queue_tags = tags;
    queue_flag_set_unlocked(QF_TAGGED, q);
    INIT_LIST_HEAD(&q->tag_busy_list);
    return 0;
}

int blk_queue_resize_tags(struct request_queue *q, int new_depth)
{
    struct blk_queue_tag *bqt = q->queue_tags;
    if (!bqt)
        return -ENXIO;
    // Tags beyond a smaller depth may still be in flight: only limit.
    if (new_depth <= bqt->real_max_depth) {
        bqt->max_depth = new_depth;
        return 0;
    }
    if (atomic_read(&bqt->refcnt) != 1)
        return -EBUSY;

    struct request **tag_index = bqt->tag_index;
    unsigned long *tag_map = bqt->tag_map;
    int max_depth = bqt->real_max_depth;
    if (init_tag_map(q, bqt, new_depth))
        return -ENOMEM;
    memcpy(bqt->tag_index, tag_index, (size_t)max_depth * sizeof(struct request *));
    memcpy(bqt->tag_map, tag_map, (size_t)nr_words(max_depth) * sizeof(unsigned long));
    kfree(tag_index);
    kfree(tag_map);
    return 0;
}

void blk_queue_end_tag(struct request_queue *q, struct request *rq)
{
    struct blk_queue_tag *bqt = q->queue_tags;
    unsigned int tag = (unsigned int)rq->tag;

    BUG_ON(tag >= (unsigned int)bqt->real_max_depth);

    list_del_init(&rq->queuelist);
    rq->cmd_flags &= ~REQ_QUEUED;
    rq->tag = -1;

    if (unlikely(bqt->tag_index[tag] == nullptr))
        printk(KERN_ERR "%s: tag %d is missing\n", "blk_queue_end_tag", (int)tag);
    bqt->tag_index[tag] = nullptr;

    if (unlikely(!tag_test(bqt->tag_map, (int)tag))) {
        printk(KERN_ERR "%s: attempt to clear non-busy tag (%d)\n", "blk_queue_end_tag", (int)tag);
        return;
    }
    tag_clear(bqt->tag_map, (int)tag);
}

int blk_queue_start_tag(struct request_queue *q, struct request *rq)
{
    struct blk_queue_tag *bqt = q->queue_tags;
    int tag;

    if (unlikely(rq->cmd_flags & REQ_QUEUED)) {
        printk(KERN_ERR "%s: request %p for device [%s] already tagged %d", "blk_queue_start_tag", (void *)rq,
               rq->rq_disk ? rq->rq_disk->disk_name : "?", rq->tag);
        BUG();
    }

    int max_depth = bqt->max_depth;
    // Keep two tags for sync I/O so that writes cannot starve reads.
    if (!rq_is_sync(rq) && max_depth > 1) {
        switch (max_depth) {
        case 2:
            max_depth = 1;
            break;
        case 3:
            max_depth = 2;
            break;
        default:
            max_depth -= 2;
        }
        if ((int)q->in_flight[BLK_RW_ASYNC] > max_depth)
            return 1;
    }

    do {
        tag = tag_find_zero(bqt->tag_map, max_depth);
        if (tag >= max_depth)
            return 1;
    } while (!tag_test_and_set(bqt->tag_map, tag));

    rq->cmd_flags |= REQ_QUEUED;
    rq->tag = tag;
    bqt->tag_index[tag] = rq;
    blk_start_request(rq);
    list_add(&rq->queuelist, &q->tag_busy_list);
    return 0;
}

void blk_queue_invalidate_tags(struct request_queue *q)
{
    struct list_head *tmp, *n;
    list_for_each_safe(tmp, n, &q->tag_busy_list) blk_requeue_request(q, list_entry(tmp, struct request, queuelist));
}

} // extern "C"
