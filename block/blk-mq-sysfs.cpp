// The "mq" directory of a multiqueue disk: one directory per hardware
// context that has software contexts, named by its index, and inside it
// one "cpu%u" directory per mapped software context.  Every file is
// read-only and produced afresh on each read under the queue's
// `sysfs_lock`.  The objects belong to the queue: their release does
// nothing.
#include <tovix/blk-mq.h>
#include <tovix/genhd.h>
#include <tovix/blkdev.h>
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/kobject.h>
#include <tovix/mutex.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>
#include "blk.h"

namespace {

// A sysfs page holds at most this much text.
constexpr size_t SHOW_MAX = 4095;

struct blk_mq_ctx_sysfs_entry {
    struct attribute attr;
    ssize_t (*show)(struct blk_mq_ctx *, char *);
    ssize_t (*store)(struct blk_mq_ctx *, const char *, size_t);
};

struct blk_mq_hw_ctx_sysfs_entry {
    struct attribute attr;
    ssize_t (*show)(struct blk_mq_hw_ctx *, char *);
    ssize_t (*store)(struct blk_mq_hw_ctx *, const char *, size_t);
};

void blk_mq_sysfs_release(struct kobject *) {}

// Runs an attribute operation under the queue's sysfs lock; a missing
// operation is -EIO, a queue being torn down -ENOENT.
template <typename Op, typename Ctx, typename... Args>
ssize_t call_attr(Op op, Ctx *ctx, struct request_queue *q, Args... args)
{
    if (!op)
        return -EIO;
    ssize_t res = -ENOENT;
    mutex_lock(&q->sysfs_lock);
    if (!blk_queue_dying(q))
        res = op(ctx, args...);
    mutex_unlock(&q->sysfs_lock);
    return res;
}

ssize_t blk_mq_sysfs_show(struct kobject *kobj, struct attribute *attr, char *page)
{
    auto *entry = container_of(attr, struct blk_mq_ctx_sysfs_entry, attr);
    struct blk_mq_ctx *ctx = container_of(kobj, struct blk_mq_ctx, kobj);
    return call_attr(entry->show, ctx, ctx->queue, page);
}

ssize_t blk_mq_sysfs_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
    auto *entry = container_of(attr, struct blk_mq_ctx_sysfs_entry, attr);
    struct blk_mq_ctx *ctx = container_of(kobj, struct blk_mq_ctx, kobj);
    return call_attr(entry->store, ctx, ctx->queue, page, length);
}

ssize_t blk_mq_hw_sysfs_show(struct kobject *kobj, struct attribute *attr, char *page)
{
    auto *entry = container_of(attr, struct blk_mq_hw_ctx_sysfs_entry, attr);
    struct blk_mq_hw_ctx *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);
    return call_attr(entry->show, hctx, hctx->queue, page);
}

ssize_t blk_mq_hw_sysfs_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
    auto *entry = container_of(attr, struct blk_mq_hw_ctx_sysfs_entry, attr);
    struct blk_mq_hw_ctx *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);
    return call_attr(entry->store, hctx, hctx->queue, page, length);
}

// "<title>:\n" then one "\t%p\n" per request; the list stops at the last
// whole line that fits in the page.
ssize_t show_rq_list(char *page, const char *title, struct list_head *list)
{
    struct request *rq;
    size_t len = (size_t)snprintf(page, SHOW_MAX + 1, "%s:\n", title);
    list_for_each_entry(rq, list, queuelist) {
        char line[32];
        size_t n = (size_t)snprintf(line, sizeof(line), "\t%p\n", (void *)rq);
        if (len + n > SHOW_MAX)
            break;
        memcpy(page + len, line, n + 1);
        len += n;
    }
    return (ssize_t)len;
}

ssize_t ctx_dispatched_show(struct blk_mq_ctx *ctx, char *page)
{
    return sprintf(page, "%lu %lu\n", ctx->rq_dispatched[1], ctx->rq_dispatched[0]);
}
ssize_t ctx_merged_show(struct blk_mq_ctx *ctx, char *page) { return sprintf(page, "%lu\n", ctx->rq_merged); }
ssize_t ctx_completed_show(struct blk_mq_ctx *ctx, char *page)
{
    return sprintf(page, "%lu %lu\n", ctx->rq_completed[1], ctx->rq_completed[0]);
}
ssize_t ctx_rq_list_show(struct blk_mq_ctx *ctx, char *page)
{
    spin_lock(&ctx->lock);
    ssize_t ret = show_rq_list(page, "CTX pending", &ctx->rq_list);
    spin_unlock(&ctx->lock);
    return ret;
}

ssize_t hctx_queued_show(struct blk_mq_hw_ctx *hctx, char *page) { return sprintf(page, "%lu\n", hctx->queued); }
ssize_t hctx_run_show(struct blk_mq_hw_ctx *hctx, char *page) { return sprintf(page, "%lu\n", hctx->run); }
ssize_t hctx_dispatched_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    char *start = page;
    page += sprintf(page, "%8u\t%lu\n", 0u, hctx->dispatched[0]);
    for (unsigned int i = 1; i < BLK_MQ_MAX_DISPATCH_ORDER; i++) {
        unsigned long d = 1ul << (i - 1);
        page += sprintf(page, "%8lu\t%lu\n", d, hctx->dispatched[i]);
    }
    return page - start;
}
ssize_t hctx_pending_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    spin_lock(&hctx->lock);
    ssize_t ret = show_rq_list(page, "HCTX pending", &hctx->dispatch);
    spin_unlock(&hctx->lock);
    return ret;
}
ssize_t hctx_tags_show(struct blk_mq_hw_ctx *hctx, char *page) { return blk_mq_tag_sysfs_show(hctx->tags, page); }
ssize_t hctx_active_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    return sprintf(page, "%u\n", (unsigned int)atomic_read(&hctx->nr_active));
}
ssize_t hctx_cpus_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    // Re-mapping holds the hot-plug mutex while it removes these
    // directories and waits for their readers: a reader that found it
    // taken copies the mask as it stands rather than wait for the remover.
    bool held = blk_mq_try_disable_hotplug();
    cpumask_t mask = hctx->cpumask;
    if (held)
        blk_mq_enable_hotplug();
    char *start = page;
    bool first = true;
    unsigned int cpu;
    for_each_cpu(cpu, &mask) {
        page += sprintf(page, first ? "%u" : ", %u", cpu);
        first = false;
    }
    page += sprintf(page, "\n");
    return page - start;
}

#define CTX_ENTRY(n, fn) blk_mq_ctx_sysfs_entry{{n, 0444}, fn, nullptr}
#define HCTX_ENTRY(n, fn) blk_mq_hw_ctx_sysfs_entry{{n, 0444}, fn, nullptr}

struct blk_mq_ctx_sysfs_entry ctx_entries[] = {
    CTX_ENTRY("dispatched", ctx_dispatched_show),
    CTX_ENTRY("merged", ctx_merged_show),
    CTX_ENTRY("completed", ctx_completed_show),
    CTX_ENTRY("rq_list", ctx_rq_list_show),
};
struct blk_mq_hw_ctx_sysfs_entry hctx_entries[] = {
    HCTX_ENTRY("queued", hctx_queued_show),   HCTX_ENTRY("run", hctx_run_show),
    HCTX_ENTRY("dispatched", hctx_dispatched_show), HCTX_ENTRY("pending", hctx_pending_show),
    HCTX_ENTRY("tags", hctx_tags_show),       HCTX_ENTRY("cpu_list", hctx_cpus_show),
    HCTX_ENTRY("active", hctx_active_show),
};

struct attribute *ctx_attrs[] = {&ctx_entries[0].attr, &ctx_entries[1].attr, &ctx_entries[2].attr,
                                 &ctx_entries[3].attr, nullptr};
struct attribute *hctx_attrs[] = {&hctx_entries[0].attr, &hctx_entries[1].attr, &hctx_entries[2].attr,
                                  &hctx_entries[3].attr, &hctx_entries[4].attr, &hctx_entries[5].attr,
                                  &hctx_entries[6].attr, nullptr};

const struct sysfs_ops blk_mq_sysfs_ops = {blk_mq_sysfs_show, blk_mq_sysfs_store};
const struct sysfs_ops blk_mq_hw_sysfs_ops = {blk_mq_hw_sysfs_show, blk_mq_hw_sysfs_store};

struct kobj_type blk_mq_ktype = {blk_mq_sysfs_release, nullptr, nullptr, nullptr, nullptr};
struct kobj_type blk_mq_ctx_ktype = {blk_mq_sysfs_release, &blk_mq_sysfs_ops, ctx_attrs, nullptr, nullptr};
struct kobj_type blk_mq_hw_ktype = {blk_mq_sysfs_release, &blk_mq_hw_sysfs_ops, hctx_attrs, nullptr, nullptr};

bool hctx_listed(struct blk_mq_hw_ctx *hctx) { return hctx->nr_ctx && (hctx->flags & BLK_MQ_F_SYSFS_UP); }

void blk_mq_unregister_hctx(struct blk_mq_hw_ctx *hctx)
{
    struct blk_mq_ctx *ctx;
    unsigned int i;
    if (!hctx_listed(hctx))
        return;
    hctx_for_each_ctx(hctx, ctx, i) kobject_del(&ctx->kobj);
    kobject_del(&hctx->kobj);
}

int blk_mq_register_hctx(struct blk_mq_hw_ctx *hctx)
{
    struct request_queue *q = hctx->queue;
    struct blk_mq_ctx *ctx;
    unsigned int i;

    if (!hctx_listed(hctx))
        return 0;
    int ret = kobject_add(&hctx->kobj, &q->mq_kobj, "%u", hctx->queue_num);
    if (ret)
        return ret;
    hctx_for_each_ctx(hctx, ctx, i) {
        ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
        if (ret)
            break;
    }
    return ret;
}

void blk_mq_sysfs_init(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;

    kobject_init(&q->mq_kobj, &blk_mq_ktype);
    queue_for_each_hw_ctx(q, hctx, i) kobject_init(&hctx->kobj, &blk_mq_hw_ktype);
    // Every possible processor: one coming online later joins a context.
    for (i = 0; i < nr_cpu_ids; i++)
        if (cpu_possible(i))
            kobject_init(&__blk_mq_get_ctx(q, i)->kobj, &blk_mq_ctx_ktype);
}

} // namespace

extern "C" {

void blk_mq_unregister_under(struct request_queue *q, struct kobject *parent)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;

    queue_for_each_hw_ctx(q, hctx, i) {
        blk_mq_unregister_hctx(hctx);
        // Re-mapping after hot-plug must not bring them back.
        hctx->flags &= ~BLK_MQ_F_SYSFS_UP;
    }
    for (i = 0; i < nr_cpu_ids; i++)
        if (cpu_possible(i))
            kobject_put(&__blk_mq_get_ctx(q, i)->kobj);
    queue_for_each_hw_ctx(q, hctx, i) kobject_put(&hctx->kobj);

    kobject_uevent(&q->mq_kobj, KOBJ_REMOVE);
    kobject_del(&q->mq_kobj);
    kobject_put(&q->mq_kobj);
    kobject_put(parent);
}

int blk_mq_register_under(struct request_queue *q, struct kobject *parent)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;

    blk_mq_sysfs_init(q);
    int ret = kobject_add(&q->mq_kobj, kobject_get(parent), "%s", "mq");
    if (ret < 0) {
        kobject_put(parent);
        return ret;
    }
    kobject_uevent(&q->mq_kobj, KOBJ_ADD);

    queue_for_each_hw_ctx(q, hctx, i) {
        hctx->flags |= BLK_MQ_F_SYSFS_UP;
        ret = blk_mq_register_hctx(hctx);
        if (ret)
            break;
    }
    if (ret) {
        blk_mq_unregister_under(q, parent);
        return ret;
    }
    return 0;
}

int blk_mq_register_disk(struct gendisk *disk)
{
    return blk_mq_register_under(disk->queue, &disk_to_dev(disk)->kobj);
}

void blk_mq_unregister_disk(struct gendisk *disk)
{
    blk_mq_unregister_under(disk->queue, &disk_to_dev(disk)->kobj);
}

void blk_mq_sysfs_unregister(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_unregister_hctx(hctx);
}

int blk_mq_sysfs_register(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    int ret = 0;
    queue_for_each_hw_ctx(q, hctx, i) {
        ret = blk_mq_register_hctx(hctx);
        if (ret)
            break;
    }
    return ret;
}

} // extern "C"
