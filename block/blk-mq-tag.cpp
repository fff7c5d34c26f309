// Tag spaces of multiqueue hardware queues: two bitmaps (normal and
// reserved tags) searched without a lock from per-processor hints, fair
// sharing of one space among several request queues, and sleeping for a
// tag with wake-ups batched over eight wait queues.  Bits are set with
// acquire and cleared with release ordering, so the next owner of a tag
// sees its request as the last owner left it.
#include <tovix/blk-mq.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

constexpr unsigned int BITS_PER_LONG = sizeof(unsigned long) * 8;

bool bt_set_bit(struct blk_align_bitmap *bm, unsigned int bit)
{
    unsigned long mask = 1ul << bit;
    return !(__atomic_fetch_or(&bm->word, mask, __ATOMIC_ACQUIRE) & mask);
}

void bt_clear_bit(struct blk_align_bitmap *bm, unsigned int bit)
{
    __atomic_fetch_and(&bm->word, ~(1ul << bit), __ATOMIC_RELEASE);
}

unsigned long bt_word(const struct blk_align_bitmap *bm) { return __atomic_load_n(&bm->word, __ATOMIC_ACQUIRE); }

void bt_update_count(struct blk_mq_bitmap_tags *bt, unsigned int depth)
{
    unsigned int tags_per_word = 1u << bt->bits_per_word;
    unsigned int left = depth;
    // Only the last word may be short; words past the depth hold none.
    for (unsigned int i = 0; i < bt->map_nr; i++) {
        bt->map[i].depth = left < tags_per_word ? left : tags_per_word;
        left -= bt->map[i].depth;
    }
    bt->wake_cnt = blk_mq_bt_wake_cnt(depth);
    bt->depth = depth;
}

int bt_alloc(struct blk_mq_bitmap_tags *bt, unsigned int depth)
{
    struct blk_mq_bt_shape shape = blk_mq_bt_shape_of(depth);
    bt->bits_per_word = shape.bits_per_word;
    bt->map_nr = shape.map_nr;
    if (depth) {
        bt->map = (struct blk_align_bitmap *)kzalloc(shape.map_nr * sizeof(struct blk_align_bitmap), GFP_KERNEL_CTX);
        if (!bt->map)
            return -ENOMEM;
    }
    bt->bs = (struct bt_wait_state *)kzalloc(BT_WAIT_QUEUES * sizeof(struct bt_wait_state), GFP_KERNEL_CTX);
    if (!bt->bs) {
        kfree(bt->map);
        bt->map = nullptr;
        return -ENOMEM;
    }
    bt_update_count(bt, depth);
    for (unsigned int i = 0; i < BT_WAIT_QUEUES; i++) {
        init_waitqueue_head(&bt->bs[i].wait);
        atomic_set(&bt->bs[i].wait_cnt, (int)bt->wake_cnt);
    }
    atomic_set(&bt->wake_index, 0);
    return 0;
}

void bt_free(struct blk_mq_bitmap_tags *bt)
{
    kfree(bt->map);
    kfree(bt->bs);
}

// Fair share of a space several request queues use.
bool hctx_may_queue(struct blk_mq_hw_ctx *hctx, struct blk_mq_bitmap_tags *bt)
{
    if (!hctx || !(hctx->flags & BLK_MQ_F_TAG_SHARED))
        return true;
    if (!(__atomic_load_n(&hctx->state, __ATOMIC_ACQUIRE) & (1ul << BLK_MQ_S_TAG_ACTIVE)))
        return true;
    if (bt->depth == 1)
        return true;
    int users = atomic_read(&hctx->tags->active_queues);
    if (!users)
        return true;
    return (unsigned int)atomic_read(&hctx->nr_active) < blk_mq_fair_share(bt->depth, (unsigned int)users);
}

int __bt_get_word(struct blk_align_bitmap *bm, unsigned int last_tag)
{
    unsigned int org_last_tag = last_tag;
    unsigned int end = (unsigned int)bm->depth;
    for (;;) {
        int tag = blk_mq_word_next_zero(bt_word(bm), end, last_tag);
        if (tag < 0) {
            // Wrap once: from bit 0 up to where this search began.
            if (org_last_tag && last_tag) {
                end = last_tag;
                last_tag = 0;
                org_last_tag = 0;
                continue;
            }
            return -1;
        }
        if (bt_set_bit(bm, (unsigned int)tag))
            return tag;
        // Lost a race for it: go on after it.
        last_tag = (unsigned int)tag + 1;
    }
}

int __bt_get(struct blk_mq_hw_ctx *hctx, struct blk_mq_bitmap_tags *bt, unsigned int *tag_cache)
{
    if (!hctx_may_queue(hctx, bt))
        return -1;
    if (!bt->map_nr)
        return -1;

    unsigned int last_tag = *tag_cache;
    unsigned int index = last_tag >> bt->bits_per_word;
    if (index >= bt->map_nr) {
        index = 0;
        last_tag = 0;
    }
    unsigned int org_last_tag = last_tag;
    unsigned int bit = last_tag & ((1u << bt->bits_per_word) - 1);

    for (unsigned int i = 0; i < bt->map_nr; i++) {
        int found = __bt_get_word(&bt->map[index], bit);
        if (found != -1) {
            int tag = found + (int)(index << bt->bits_per_word);
            if ((unsigned int)tag == org_last_tag) {
                last_tag = (unsigned int)tag + 1;
                if (last_tag >= bt->depth - 1)
                    last_tag = 0;
                *tag_cache = last_tag;
            }
            return tag;
        }
        bit = 0;
        index++;
        if (index >= bt->map_nr)
            index = 0;
    }
    *tag_cache = 0;
    return -1;
}

struct bt_wait_state *bt_wait_ptr(struct blk_mq_bitmap_tags *bt, struct blk_mq_hw_ctx *hctx)
{
    if (!hctx)
        return &bt->bs[0];
    int wait_index = atomic_read(&hctx->wait_index);
    struct bt_wait_state *bs = &bt->bs[wait_index];
    atomic_cmpxchg(&hctx->wait_index, wait_index, (wait_index + 1) % (int)BT_WAIT_QUEUES);
    return bs;
}

int bt_get(struct blk_mq_alloc_data *data, struct blk_mq_bitmap_tags *bt, struct blk_mq_hw_ctx *hctx,
           unsigned int *last_tag)
{
    int tag = __bt_get(hctx, bt, last_tag);
    if (tag != -1)
        return tag;
    if (!(data->gfp & GFP_MAY_WAIT))
        return -1;

    struct bt_wait_state *bs = bt_wait_ptr(bt, hctx);
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    do {
        prepare_to_wait(&bs->wait, &wait, (int)TASK_UNINTERRUPTIBLE);
        tag = __bt_get(hctx, bt, last_tag);
        if (tag != -1)
            break;

        blk_mq_put_ctx(data->ctx);
        io_schedule();

        // The task may have moved: take this processor's contexts again.
        data->ctx = blk_mq_get_ctx(data->q);
        data->hctx = data->q->mq_ops->map_queue(data->q, (int)data->ctx->cpu);
        if (data->reserved) {
            bt = &data->hctx->tags->breserved_tags;
        } else {
            last_tag = &data->ctx->last_tag;
            hctx = data->hctx;
            bt = &hctx->tags->bitmap_tags;
        }
        finish_wait(&bs->wait, &wait);
        bs = bt_wait_ptr(bt, hctx);
    } while (true);

    finish_wait(&bs->wait, &wait);
    return tag;
}

unsigned int __blk_mq_get_tag(struct blk_mq_alloc_data *data)
{
    int tag = bt_get(data, &data->hctx->tags->bitmap_tags, data->hctx, &data->ctx->last_tag);
    if (tag >= 0)
        return (unsigned int)tag + data->hctx->tags->nr_reserved_tags;
    return BLK_MQ_TAG_FAIL;
}

unsigned int __blk_mq_get_reserved_tag(struct blk_mq_alloc_data *data)
{
    if (unlikely(!data->hctx->tags->nr_reserved_tags)) {
        WARN_ON_ONCE(1);
        return BLK_MQ_TAG_FAIL;
    }
    // Reserved allocations keep no hint between calls.
    unsigned int zero = 0;
    int tag = bt_get(data, &data->hctx->tags->breserved_tags, nullptr, &zero);
    if (tag < 0)
        return BLK_MQ_TAG_FAIL;
    return (unsigned int)tag;
}

struct bt_wait_state *bt_wake_ptr(struct blk_mq_bitmap_tags *bt)
{
    int wake_index = atomic_read(&bt->wake_index);
    for (unsigned int i = 0; i < BT_WAIT_QUEUES; i++) {
        struct bt_wait_state *bs = &bt->bs[wake_index];
        if (waitqueue_active(&bs->wait)) {
            int o = atomic_read(&bt->wake_index);
            if (wake_index != o)
                atomic_cmpxchg(&bt->wake_index, o, wake_index);
            return bs;
        }
        wake_index = (wake_index + 1) % (int)BT_WAIT_QUEUES;
    }
    return nullptr;
}

void bt_clear_tag(struct blk_mq_bitmap_tags *bt, unsigned int tag)
{
    const unsigned int index = tag >> bt->bits_per_word;
    bt_clear_bit(&bt->map[index], tag & ((1u << bt->bits_per_word) - 1));

    struct bt_wait_state *bs = bt_wake_ptr(bt);
    if (!bs)
        return;
    int wait_cnt = atomic_sub_return(1, &bs->wait_cnt);
    if (wait_cnt < 0)
        atomic_inc(&bs->wait_cnt);
    if (wait_cnt == 0) {
        atomic_add_return((int)bt->wake_cnt, &bs->wait_cnt);
        int wi = atomic_read(&bt->wake_index);
        atomic_cmpxchg(&bt->wake_index, wi, (wi + 1) % (int)BT_WAIT_QUEUES);
        wake_up(&bs->wait);
    }
}

void bt_wake_all(struct blk_mq_bitmap_tags *bt)
{
    int wake_index = atomic_read(&bt->wake_index);
    for (unsigned int i = 0; i < BT_WAIT_QUEUES; i++) {
        struct bt_wait_state *bs = &bt->bs[wake_index];
        if (waitqueue_active(&bs->wait))
            wake_up(&bs->wait);
        wake_index = (wake_index + 1) % (int)BT_WAIT_QUEUES;
    }
}

unsigned int bt_unused_tags(struct blk_mq_bitmap_tags *bt)
{
    unsigned int used = 0;
    for (unsigned int i = 0; i < bt->map_nr; i++) {
        unsigned long word = bt_word(&bt->map[i]);
        for (unsigned int b = 0; b < bt->map[i].depth; b++)
            if (word & (1ul << b))
                used++;
    }
    return bt->depth - used;
}

// Marks every free tag of a bitmap in `free_map`, offset by `off`.
void bt_for_each_free(struct blk_mq_bitmap_tags *bt, unsigned long *free_map, unsigned int off)
{
    for (unsigned int i = 0; i < bt->map_nr; i++) {
        unsigned long word = bt_word(&bt->map[i]);
        for (unsigned int b = 0; b < bt->map[i].depth; b++) {
            if (word & (1ul << b))
                continue;
            unsigned int tag = off + (i << bt->bits_per_word) + b;
            free_map[tag / BITS_PER_LONG] |= 1ul << (tag % BITS_PER_LONG);
        }
    }
}

} // namespace

extern "C" {

bool blk_mq_has_free_tags(struct blk_mq_tags *tags)
{
    if (!tags)
        return true;
    struct blk_mq_bitmap_tags *bt = &tags->bitmap_tags;
    for (unsigned int i = 0; i < bt->map_nr; i++)
        if (blk_mq_word_next_zero(bt_word(&bt->map[i]), (unsigned int)bt->map[i].depth, 0) >= 0)
            return true;
    return false;
}

bool blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx)
{
    if (!(hctx->flags & BLK_MQ_F_TAG_SHARED))
        return false;
    if (!(__atomic_load_n(&hctx->state, __ATOMIC_ACQUIRE) & (1ul << BLK_MQ_S_TAG_ACTIVE)) &&
        !(__atomic_fetch_or(&hctx->state, 1ul << BLK_MQ_S_TAG_ACTIVE, __ATOMIC_SEQ_CST) &
          (1ul << BLK_MQ_S_TAG_ACTIVE)))
        atomic_inc(&hctx->tags->active_queues);
    return true;
}

void blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx)
{
    if (!(hctx->flags & BLK_MQ_F_TAG_SHARED) || !hctx->tags)
        return;
    if (!(__atomic_fetch_and(&hctx->state, ~(1ul << BLK_MQ_S_TAG_ACTIVE), __ATOMIC_SEQ_CST) &
          (1ul << BLK_MQ_S_TAG_ACTIVE)))
        return;
    atomic_dec(&hctx->tags->active_queues);
    // The others' share grew.
    bt_wake_all(&hctx->tags->bitmap_tags);
}

unsigned int blk_mq_get_tag(struct blk_mq_alloc_data *data)
{
    if (!data->reserved)
        return __blk_mq_get_tag(data);
    return __blk_mq_get_reserved_tag(data);
}

void blk_mq_put_tag(struct blk_mq_hw_ctx *hctx, unsigned int tag, unsigned int *last_tag)
{
    struct blk_mq_tags *tags = hctx->tags;
    if (tag >= tags->nr_reserved_tags) {
        const unsigned int real_tag = tag - tags->nr_reserved_tags;
        BUG_ON(real_tag >= tags->nr_tags);
        bt_clear_tag(&tags->bitmap_tags, real_tag);
        *last_tag = real_tag;
    } else {
        bt_clear_tag(&tags->breserved_tags, tag);
    }
}

void blk_mq_tag_busy_iter(struct blk_mq_tags *tags, void (*fn)(void *, unsigned long *), void *data)
{
    size_t words = (tags->nr_tags + BITS_PER_LONG - 1) / BITS_PER_LONG;
    auto *tag_map = (unsigned long *)kzalloc(words * sizeof(unsigned long), GFP_ATOMIC_CTX);
    if (!tag_map)
        return;
    bt_for_each_free(&tags->bitmap_tags, tag_map, tags->nr_reserved_tags);
    if (tags->nr_reserved_tags)
        bt_for_each_free(&tags->breserved_tags, tag_map, 0);
    fn(data, tag_map);
    kfree(tag_map);
}

struct blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int)
{
    if (total_tags > BLK_MQ_TAG_MAX) {
        printk(KERN_ERR "blk-mq: tag depth too large\n");
        return nullptr;
    }
    auto *tags = (struct blk_mq_tags *)kzalloc(sizeof(struct blk_mq_tags), GFP_KERNEL_CTX);
    if (!tags)
        return nullptr;
    tags->nr_tags = total_tags;
    tags->nr_reserved_tags = reserved_tags;
    INIT_LIST_HEAD(&tags->page_list);
    if (bt_alloc(&tags->bitmap_tags, total_tags - reserved_tags))
        goto fail;
    if (bt_alloc(&tags->breserved_tags, reserved_tags)) {
        bt_free(&tags->bitmap_tags);
        goto fail;
    }
    return tags;
fail:
    kfree(tags);
    return nullptr;
}

void blk_mq_free_tags(struct blk_mq_tags *tags)
{
    bt_free(&tags->bitmap_tags);
    bt_free(&tags->breserved_tags);
    kfree(tags);
}

int blk_mq_tag_update_depth(struct blk_mq_tags *tags, unsigned int tdepth)
{
    tdepth -= tags->nr_reserved_tags;
    // No deeper than the normal tags that exist: a bit past them would
    // name a request beyond the map.
    if (tdepth > tags->nr_tags - tags->nr_reserved_tags)
        return -EINVAL;
    bt_update_count(&tags->bitmap_tags, tdepth);
    bt_wake_all(&tags->bitmap_tags);
    return 0;
}

ssize_t blk_mq_tag_sysfs_show(struct blk_mq_tags *tags, char *page)
{
    if (!tags)
        return 0;
    char *orig = page;
    page += sprintf(page, "nr_tags=%u, reserved_tags=%u, bits_per_word=%u\n", tags->nr_tags,
                    tags->nr_reserved_tags, tags->bitmap_tags.bits_per_word);
    unsigned int free_tags = bt_unused_tags(&tags->bitmap_tags);
    unsigned int res_tags = bt_unused_tags(&tags->breserved_tags);
    page += sprintf(page, "nr_free=%u, nr_reserved=%u\n", free_tags, res_tags);
    page += sprintf(page, "active_queues=%u\n", (unsigned int)atomic_read(&tags->active_queues));
    return page - orig;
}

} // extern "C"
