// The elevator framework: the registry of I/O scheduler types, the choice
// of a queue's scheduler, switching schedulers on a live queue, and the
// request bookkeeping every scheduler shares (back-merge hash, sorted
// trees, dispatch-list insertion, requeue and completion).
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/ctype.h>
#include <tovix/elevator.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/iocontext.h>
#include <tovix/kmod.h>
#include <tovix/module.h>
#include <tovix/pm_runtime.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "blk.h"

extern "C" {
char chosen_elevator[ELV_NAME_MAX];
}

namespace {

DEFINE_SPINLOCK(elv_list_lock);
LIST_HEAD(elv_list);

// Built in, the default; noop is the last resort.
constexpr const char *kDefaultElevator = "cfq";

// ---- Back-merge hash.
void elv_rqhash_del(struct request_queue *, struct request *rq)
{
    if (rq->cmd_flags & REQ_HASHED) {
        hlist_del_init(&rq->hash);
        rq->cmd_flags &= ~REQ_HASHED;
    }
}

void elv_rqhash_add(struct request_queue *q, struct request *rq)
{
    struct elevator_queue *e = q->elevator;
    BUG_ON(rq->cmd_flags & REQ_HASHED);
    hlist_add_head(&rq->hash, &e->hash[elv_hash_bucket(rq_end_sector(rq))]);
    rq->cmd_flags |= REQ_HASHED;
}

void elv_rqhash_reposition(struct request_queue *q, struct request *rq)
{
    elv_rqhash_del(q, rq);
    elv_rqhash_add(q, rq);
}

struct request *elv_rqhash_find(struct request_queue *q, sector_t offset)
{
    struct elevator_queue *e = q->elevator;
    struct hlist_node *pos = e->hash[elv_hash_bucket(offset)].first;
    while (pos) {
        struct hlist_node *next = pos->next;
        struct request *rq = hlist_entry(pos, struct request, hash);
        BUG_ON(!(rq->cmd_flags & REQ_HASHED));
        if (!rq_mergeable(rq)) {
            // Became unmergeable since it was hashed: forget it now.
            elv_rqhash_del(q, rq);
        } else if (rq_end_sector(rq) == offset) {
            return rq;
        }
        pos = next;
    }
    return nullptr;
}

// ---- Instance directory.
ssize_t elv_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
    auto *entry = container_of(attr, struct elv_fs_entry, attr);
    auto *e = container_of(kobj, struct elevator_queue, kobj);
    if (!entry->show)
        return -EIO;
    mutex_lock(&e->sysfs_lock);
    ssize_t error = e->type ? entry->show(e, page) : -ENOENT;
    mutex_unlock(&e->sysfs_lock);
    return error;
}

ssize_t elv_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
    auto *entry = container_of(attr, struct elv_fs_entry, attr);
    auto *e = container_of(kobj, struct elevator_queue, kobj);
    if (!entry->store)
        return -EIO;
    mutex_lock(&e->sysfs_lock);
    ssize_t error = e->type ? entry->store(e, page, length) : -ENOENT;
    mutex_unlock(&e->sysfs_lock);
    return error;
}

const struct sysfs_ops elv_sysfs_ops = {
    .show = elv_attr_show,
    .store = elv_attr_store,
};

void elevator_release(struct kobject *kobj)
{
    auto *e = container_of(kobj, struct elevator_queue, kobj);
    module_put(e->type->elevator_owner);
    kfree(e);
}

struct kobj_type elv_ktype = {
    .release = elevator_release,
    .sysfs_ops = &elv_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

// Cuts trailing white space in place; returns the text after leading white space.
char *strip_name(char *s)
{
    size_t n = strlen(s);
    while (n && isspace((unsigned char)s[n - 1]))
        s[--n] = '\0';
    return skip_spaces(s);
}

int __elevator_change(struct request_queue *q, const char *name)
{
    char elevator_name[ELV_NAME_MAX];
    struct elevator_type *e;

    if (!q->elevator)
        return -ENXIO;

    strlcpy(elevator_name, name, sizeof(elevator_name));
    e = elevator_get(strip_name(elevator_name), true);
    if (!e) {
        printk(KERN_ERR "elevator: type %s not found\n", elevator_name);
        return -EINVAL;
    }
    if (!strcmp(q->elevator->type->elevator_name, e->elevator_name)) {
        module_put(e->elevator_owner);
        return 0;
    }

    struct elevator_queue *old = q->elevator;
    bool old_registered = old->registered;
    int err;

    // Everything carrying the old scheduler's data drains first; meanwhile
    // requests go straight to the dispatch list.
    blk_queue_bypass_start(q);
    if (old_registered)
        elv_unregister_queue(q);

    spin_lock_irq(q->queue_lock);
    ioc_clear_queue(q);
    spin_unlock_irq(q->queue_lock);

    err = e->ops.elevator_init_fn(q, e);
    if (err) {
        // The type reference goes with the failed instance or here.
        if (q->elevator == old)
            module_put(e->elevator_owner);
        goto fail_init;
    }

    if (old_registered) {
        err = elv_register_queue(q);
        if (err)
            goto fail_register;
    }

    elevator_exit(old);
    blk_queue_bypass_end(q);
    return 0;

fail_register:
    elevator_exit(q->elevator);
fail_init:
    q->elevator = old;
    elv_register_queue(q);
    blk_queue_bypass_end(q);
    return err;
}

int elevator_setup_handler(char *str)
{
    return elevator_setup(str);
}

} // namespace

__setup("elevator=", elevator_setup_handler);

extern "C" {

int elevator_setup(char *str)
{
    strlcpy(chosen_elevator, str, sizeof(chosen_elevator));
    return 1;
}

// ---- Registry.
struct elevator_type *elevator_find(const char *name)
{
    struct elevator_type *e;
    list_for_each_entry(e, &elv_list, list) {
        if (!strcmp(e->elevator_name, name))
            return e;
    }
    return nullptr;
}

struct elevator_type *elevator_get(const char *name, bool try_loading)
{
    struct elevator_type *e;

    spin_lock(&elv_list_lock);
    e = elevator_find(name);
    if (!e && try_loading) {
        spin_unlock(&elv_list_lock);
        request_module("%s-iosched", name);
        spin_lock(&elv_list_lock);
        e = elevator_find(name);
    }
    if (e && !try_module_get(e->elevator_owner))
        e = nullptr;
    spin_unlock(&elv_list_lock);
    return e;
}

void load_default_elevator_module(void)
{
    struct elevator_type *e;

    if (!chosen_elevator[0])
        return;
    spin_lock(&elv_list_lock);
    e = elevator_find(chosen_elevator);
    spin_unlock(&elv_list_lock);
    if (!e)
        request_module("%s-iosched", chosen_elevator);
}

int elv_register(struct elevator_type *e)
{
    const char *def = "";

    if (e->icq_size) {
        if (WARN_ON(e->icq_size < sizeof(struct io_cq)) || WARN_ON(e->icq_align < __alignof__(struct io_cq)))
            return -EINVAL;
        snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->elevator_name);
        e->icq_cache = kmem_cache_create(e->icq_cache_name, e->icq_size, e->icq_align, 0, nullptr);
        if (!e->icq_cache)
            return -ENOMEM;
    }

    spin_lock(&elv_list_lock);
    if (elevator_find(e->elevator_name)) {
        spin_unlock(&elv_list_lock);
        if (e->icq_cache) {
            kmem_cache_destroy(e->icq_cache);
            e->icq_cache = nullptr;
        }
        return -EBUSY;
    }
    list_add_tail(&e->list, &elv_list);
    spin_unlock(&elv_list_lock);

    if (!strcmp(e->elevator_name, chosen_elevator) ||
        (!chosen_elevator[0] && !strcmp(e->elevator_name, kDefaultElevator)))
        def = " (default)";
    printk(KERN_INFO "io scheduler %s registered%s\n", e->elevator_name, def);
    return 0;
}

void elv_unregister(struct elevator_type *e)
{
    spin_lock(&elv_list_lock);
    list_del_init(&e->list);
    spin_unlock(&elv_list_lock);

    // icq records go back to the cache after a grace period.
    if (e->icq_cache) {
        rcu_barrier();
        kmem_cache_destroy(e->icq_cache);
        e->icq_cache = nullptr;
    }
}

// ---- Instances.
struct elevator_queue *elevator_alloc(struct request_queue *, struct elevator_type *e)
{
    auto *eq = (struct elevator_queue *)kzalloc(sizeof(struct elevator_queue), GFP_KERNEL_CTX);
    if (unlikely(!eq)) {
        module_put(e->elevator_owner);
        return nullptr;
    }
    eq->type = e;
    kobject_init(&eq->kobj, &elv_ktype);
    mutex_init(&eq->sysfs_lock);
    for (auto &h : eq->hash)
        INIT_HLIST_HEAD(&h);
    return eq;
}

void elevator_exit(struct elevator_queue *e)
{
    mutex_lock(&e->sysfs_lock);
    if (e->type->ops.elevator_exit_fn)
        e->type->ops.elevator_exit_fn(e);
    mutex_unlock(&e->sysfs_lock);
    kobject_put(&e->kobj);
}

int elevator_init(struct request_queue *q, char *name)
{
    struct elevator_type *e = nullptr;

    if (unlikely(q->elevator))
        return 0;

    INIT_LIST_HEAD(&q->queue_head);
    q->last_merge = nullptr;
    q->end_sector = 0;
    q->boundary_rq = nullptr;

    if (name) {
        e = elevator_get(name, true);
        if (!e)
            return -EINVAL;
    }

    // No module loading here: queue set-up may run from asynchronous
    // start-up work that a module load would wait for.
    if (!e && chosen_elevator[0]) {
        e = elevator_get(chosen_elevator, false);
        if (!e)
            printk(KERN_ERR "I/O scheduler %s not found\n", chosen_elevator);
    }
    if (!e) {
        e = elevator_get(kDefaultElevator, false);
        if (!e) {
            printk(KERN_ERR "Default I/O scheduler not found. Using noop.\n");
            e = elevator_get("noop", false);
        }
    }
    if (!e)
        return -EINVAL;

    int err = e->ops.elevator_init_fn(q, e);
    if (err && !q->elevator)
        module_put(e->elevator_owner);
    return err;
}

int elv_register_queue(struct request_queue *q)
{
    struct elevator_queue *e = q->elevator;
    int error = kobject_add(&e->kobj, &q->kobj, "%s", "iosched");
    if (!error) {
        struct elv_fs_entry *attr = e->type->elevator_attrs;
        if (attr) {
            while (attr->attr.name) {
                if (sysfs_create_file(&e->kobj, &attr->attr))
                    break;
                attr++;
            }
        }
        kobject_uevent(&e->kobj, KOBJ_ADD);
        e->registered = 1;
    }
    return error;
}

void elv_unregister_queue(struct request_queue *q)
{
    if (q) {
        struct elevator_queue *e = q->elevator;
        kobject_uevent(&e->kobj, KOBJ_REMOVE);
        kobject_del(&e->kobj);
        e->registered = 0;
    }
}

int elevator_change(struct request_queue *q, const char *name)
{
    mutex_lock(&q->sysfs_lock);
    int ret = __elevator_change(q, name);
    mutex_unlock(&q->sysfs_lock);
    return ret;
}

ssize_t elv_iosched_store(struct request_queue *q, const char *name, size_t count)
{
    if (!q->elevator)
        return (ssize_t)count;
    int ret = __elevator_change(q, name);
    if (!ret)
        return (ssize_t)count;
    printk(KERN_ERR "elevator: switch to %s failed\n", name);
    return ret;
}

ssize_t elv_iosched_show(struct request_queue *q, char *name)
{
    struct elevator_queue *e = q->elevator;
    struct elevator_type *elv;
    ssize_t len = 0;
    const size_t room = 4095;

    if (!q->elevator || !queue_flag_test(q, QF_STACKABLE))
        return snprintf(name, room, "none\n");

    spin_lock(&elv_list_lock);
    list_for_each_entry(elv, &elv_list, list) {
        if (!strcmp(elv->elevator_name, e->type->elevator_name))
            len += scnprintf(name + len, room - (size_t)len, "[%s] ", elv->elevator_name);
        else
            len += scnprintf(name + len, room - (size_t)len, "%s ", elv->elevator_name);
    }
    spin_unlock(&elv_list_lock);
    len += scnprintf(name + len, room - (size_t)len, "\n");
    return len;
}

// ---- Sector-sorted trees.
void elv_rb_add(struct rb_root *root, struct request *rq)
{
    struct rb_node **p = &root->rb_node;
    struct rb_node *parent = nullptr;
    while (*p) {
        parent = *p;
        struct request *__rq = rb_entry(parent, struct request, rb_node);
        if (blk_rq_pos(rq) < blk_rq_pos(__rq))
            p = &(*p)->rb_left;
        else
            p = &(*p)->rb_right;
    }
    rb_link_node(&rq->rb_node, parent, p);
    rb_insert_color(&rq->rb_node, root);
}

void elv_rb_del(struct rb_root *root, struct request *rq)
{
    BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
    rb_erase(&rq->rb_node, root);
    RB_CLEAR_NODE(&rq->rb_node);
}

struct request *elv_rb_find(struct rb_root *root, sector_t sector)
{
    struct rb_node *n = root->rb_node;
    while (n) {
        struct request *rq = rb_entry(n, struct request, rb_node);
        if (sector < blk_rq_pos(rq))
            n = n->rb_left;
        else if (sector > blk_rq_pos(rq))
            n = n->rb_right;
        else
            return rq;
    }
    return nullptr;
}

struct request *elv_rb_former_request(struct request_queue *, struct request *rq)
{
    return rb_entry_rq(rb_prev(&rq->rb_node));
}

struct request *elv_rb_latter_request(struct request_queue *, struct request *rq)
{
    return rb_entry_rq(rb_next(&rq->rb_node));
}

// ---- Dispatch list.
void elv_dispatch_sort(struct request_queue *q, struct request *rq)
{
    sector_t boundary;
    struct list_head *entry;

    if (q->last_merge == rq)
        q->last_merge = nullptr;
    elv_rqhash_del(q, rq);
    q->nr_sorted--;

    boundary = q->end_sector;
    const u64 stop_flags = REQ_SOFTBARRIER | REQ_STARTED;
    for (entry = q->queue_head.prev; entry != &q->queue_head; entry = entry->prev) {
        struct request *pos = rq_entry(entry);
        if ((rq->cmd_flags & REQ_DISCARD) != (pos->cmd_flags & REQ_DISCARD))
            break;
        if (rq_data_dir(rq) != rq_data_dir(pos))
            break;
        if (pos->cmd_flags & stop_flags)
            break;
        if (blk_rq_pos(rq) >= boundary) {
            if (blk_rq_pos(pos) < boundary)
                continue;
        } else {
            if (blk_rq_pos(pos) >= boundary)
                break;
        }
        if (blk_rq_pos(rq) >= blk_rq_pos(pos))
            break;
    }
    list_add(&rq->queuelist, entry);
}

void elv_dispatch_add_tail(struct request_queue *q, struct request *rq)
{
    if (q->last_merge == rq)
        q->last_merge = nullptr;
    elv_rqhash_del(q, rq);
    q->nr_sorted--;
    q->end_sector = rq_end_sector(rq);
    q->boundary_rq = rq;
    list_add_tail(&rq->queuelist, &q->queue_head);
}

// ---- Merging.
bool elv_rq_merge_ok(struct request *rq, struct bio *bio)
{
    if (!blk_rq_merge_ok(rq, bio))
        return false;
    struct request_queue *q = rq->q;
    struct elevator_queue *e = q->elevator;
    if (e && e->type->ops.elevator_allow_merge_fn)
        return e->type->ops.elevator_allow_merge_fn(q, rq, bio) != 0;
    return true;
}

int elv_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
    struct elevator_queue *e = q->elevator;
    struct request *__rq;

    if (blk_queue_nomerges(q))
        return ELV_NO_MERGE;

    if (q->last_merge && elv_rq_merge_ok(q->last_merge, bio)) {
        int ret = blk_try_merge(q->last_merge, bio);
        if (ret != ELV_NO_MERGE) {
            *req = q->last_merge;
            return ret;
        }
    }

    if (queue_flag_test(q, QF_NOXMERGES) || !e)
        return ELV_NO_MERGE;

    __rq = elv_rqhash_find(q, bio->bi_iter.bi_sector);
    if (__rq && elv_rq_merge_ok(__rq, bio)) {
        *req = __rq;
        return ELV_BACK_MERGE;
    }

    if (e->type->ops.elevator_merge_fn)
        return e->type->ops.elevator_merge_fn(q, req, bio);
    return ELV_NO_MERGE;
}

void elv_merged_request(struct request_queue *q, struct request *rq, int type)
{
    struct elevator_queue *e = q->elevator;
    if (e && e->type->ops.elevator_merged_fn)
        e->type->ops.elevator_merged_fn(q, rq, type);
    if (e && type == ELV_BACK_MERGE && (rq->cmd_flags & REQ_HASHED))
        elv_rqhash_reposition(q, rq);
    q->last_merge = rq;
}

void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next)
{
    struct elevator_queue *e = q->elevator;
    const bool next_sorted = (next->cmd_flags & REQ_SORTED) != 0;

    if (next_sorted && e && e->type->ops.elevator_merge_req_fn)
        e->type->ops.elevator_merge_req_fn(q, rq, next);

    if (e && (rq->cmd_flags & REQ_HASHED))
        elv_rqhash_reposition(q, rq);
    if (next_sorted) {
        elv_rqhash_del(q, next);
        q->nr_sorted--;
    } else if (!list_empty(&next->queuelist)) {
        // An unsorted request waits on the dispatch list; it leaves it here.
        list_del_init(&next->queuelist);
    }
    if (q->last_merge == next)
        q->last_merge = nullptr;
    q->last_merge = rq;
}

void elv_bio_merged(struct request_queue *q, struct request *rq, struct bio *bio)
{
    struct elevator_queue *e = q->elevator;
    if (e && e->type->ops.elevator_bio_merged_fn)
        e->type->ops.elevator_bio_merged_fn(q, rq, bio);
}

// ---- Insertion.
void elv_drain_elevator(struct request_queue *q)
{
    static int printed;
    struct elevator_queue *e = q->elevator;
    if (!e)
        return;
    while (e->type->ops.elevator_dispatch_fn(q, 1))
        ;
    if (q->nr_sorted && printed++ < 10) {
        printk(KERN_ERR "%s: forced dispatching is broken (nr_sorted=%u), please report this\n",
               e->type->elevator_name, q->nr_sorted);
    }
}

void __elv_add_request(struct request_queue *q, struct request *rq, int where)
{
    if (q->dev && !(rq->cmd_flags & REQ_PM) && q->nr_pending++ == 0 &&
        (q->rpm_status == RPM_SUSPENDED || q->rpm_status == RPM_SUSPENDING))
        pm_request_resume(q->dev);

    rq->q = q;

    if (rq->cmd_flags & REQ_SOFTBARRIER) {
        if (rq->cmd_type == REQ_TYPE_FS) {
            q->end_sector = rq_end_sector(rq);
            q->boundary_rq = rq;
        }
    } else if (!(rq->cmd_flags & REQ_ELVPRIV) && (where == ELV_INSERT_SORT || where == ELV_INSERT_SORT_MERGE)) {
        where = ELV_INSERT_BACK;
    }

    switch (where) {
    case ELV_INSERT_REQUEUE:
    case ELV_INSERT_FRONT:
        rq->cmd_flags |= REQ_SOFTBARRIER;
        list_add(&rq->queuelist, &q->queue_head);
        break;

    case ELV_INSERT_BACK:
        rq->cmd_flags |= REQ_SOFTBARRIER;
        elv_drain_elevator(q);
        list_add_tail(&rq->queuelist, &q->queue_head);
        __blk_run_queue(q);
        break;

    case ELV_INSERT_SORT_MERGE:
        if (!blk_queue_nomerges(q)) {
            bool merged = false;
            if (q->last_merge && blk_attempt_req_merge(q, q->last_merge, rq))
                return;
            if (!queue_flag_test(q, QF_NOXMERGES) && q->elevator) {
                // The grown request may meet another hashed neighbour.
                struct request *cur = rq;
                for (;;) {
                    struct request *__rq = elv_rqhash_find(q, blk_rq_pos(cur));
                    if (!__rq || !blk_attempt_req_merge(q, __rq, cur))
                        break;
                    merged = true;
                    cur = __rq;
                }
            }
            if (merged)
                return;
        }
        [[fallthrough]];
    case ELV_INSERT_SORT:
        BUG_ON(rq->cmd_type != REQ_TYPE_FS);
        rq->cmd_flags |= REQ_SORTED;
        q->nr_sorted++;
        if (rq_mergeable(rq)) {
            elv_rqhash_add(q, rq);
            if (!q->last_merge)
                q->last_merge = rq;
        }
        // The scheduler may run the queue from here: rq is not ours after.
        q->elevator->type->ops.elevator_add_req_fn(q, rq);
        break;

    case ELV_INSERT_FLUSH:
        rq->cmd_flags |= REQ_SOFTBARRIER;
        blk_insert_flush(rq);
        break;

    default:
        printk(KERN_ERR "%s: bad insertion point %d\n", "__elv_add_request", where);
        BUG();
    }
}

void elv_add_request(struct request_queue *q, struct request *rq, int where)
{
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    __elv_add_request(q, rq, where);
    spin_unlock_irqrestore(q->queue_lock, flags);
}

void elv_requeue_request(struct request_queue *q, struct request *rq)
{
    if (blk_rq_started(rq) && rq->cmd_type == REQ_TYPE_FS) {
        q->in_flight[rq_is_sync(rq)]--;
        struct elevator_queue *e = q->elevator;
        if ((rq->cmd_flags & REQ_SORTED) && e && e->type->ops.elevator_deactivate_req_fn)
            e->type->ops.elevator_deactivate_req_fn(q, rq);
    }
    rq->cmd_flags &= ~REQ_STARTED;
    if (q->dev && !(rq->cmd_flags & REQ_PM))
        q->nr_pending--;
    __elv_add_request(q, rq, ELV_INSERT_REQUEUE);
}

void elv_completed_request(struct request_queue *q, struct request *rq)
{
    if (blk_rq_started(rq) && rq->cmd_type == REQ_TYPE_FS) {
        q->in_flight[rq_is_sync(rq)]--;
        struct elevator_queue *e = q->elevator;
        if ((rq->cmd_flags & REQ_SORTED) && e && e->type->ops.elevator_completed_req_fn)
            e->type->ops.elevator_completed_req_fn(q, rq);
    }
}

void elv_activate_rq(struct request_queue *q, struct request *rq)
{
    struct elevator_queue *e = q->elevator;
    if (e && e->type->ops.elevator_activate_req_fn)
        e->type->ops.elevator_activate_req_fn(q, rq);
}

int elv_dispatch_requests(struct request_queue *q, int force)
{
    struct elevator_queue *e = q->elevator;
    return e ? e->type->ops.elevator_dispatch_fn(q, force) : 0;
}

struct request *elv_latter_request(struct request_queue *q, struct request *rq)
{
    struct elevator_queue *e = q->elevator;
    if (e && e->type->ops.elevator_latter_req_fn)
        return e->type->ops.elevator_latter_req_fn(q, rq);
    return nullptr;
}

struct request *elv_former_request(struct request_queue *q, struct request *rq)
{
    struct elevator_queue *e = q->elevator;
    if (e && e->type->ops.elevator_former_req_fn)
        return e->type->ops.elevator_former_req_fn(q, rq);
    return nullptr;
}

// Called without the queue lock, after the request was allocated: the
// submitting task's context and its icq for this queue come first, so
// that the scheduler finds them in the request.
int elv_set_request(struct request_queue *q, struct request *rq, struct bio *bio, gfp_t gfp_mask)
{
    struct elevator_queue *e = q->elevator;
    struct io_cq *icq = nullptr;

    if (!e)
        return 0;
    if (e->type->icq_cache) {
        struct io_context *ioc = current->io_context;
        if (!ioc) {
            create_task_io_context(current, gfp_mask);
            ioc = current->io_context;
        }
        if (!ioc)
            return -ENOMEM;
        spin_lock_irq(q->queue_lock);
        icq = ioc_lookup_icq(ioc, q);
        spin_unlock_irq(q->queue_lock);
        if (!icq)
            icq = ioc_create_icq(ioc, q, gfp_mask);
        if (!icq)
            return -ENOMEM;
    }
    rq->elv.icq = icq;
    if (e->type->ops.elevator_set_req_fn && e->type->ops.elevator_set_req_fn(q, rq, bio, gfp_mask)) {
        rq->elv.icq = nullptr;
        return 1;
    }
    if (icq)
        get_io_context(icq->ioc);
    return 0;
}

void elv_put_request(struct request_queue *q, struct request *rq)
{
    struct elevator_queue *e = q->elevator;
    if (e && e->type->ops.elevator_put_req_fn)
        e->type->ops.elevator_put_req_fn(rq);
    if (rq->elv.icq) {
        // A put from under the queue lock: the context's release defers
        // whatever needs that lock.
        put_io_context(rq->elv.icq->ioc);
        rq->elv.icq = nullptr;
    }
}

int elv_may_queue(struct request_queue *q, int rw)
{
    struct elevator_queue *e = q->elevator;
    if (e && e->type->ops.elevator_may_queue_fn)
        return e->type->ops.elevator_may_queue_fn(q, rw);
    return ELV_MQUEUE_MAY;
}

} // extern "C"
