// I/O contexts: a task's block I/O state and its per-queue scheduler
// records (icqs).  An icq is linked on both its context and its queue, so
// it can be destroyed from either side: from the queue's side (scheduler
// switch, queue release) with the queue lock then the context lock, from
// the context's side (release, task exit) by try-locking queue locks.
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/elevator.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/iocontext.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <uapi/tovix/sched.h>

namespace {

struct kmem_cache *iocontext_cachep;

void icq_free_icq_rcu(struct callback_head *head)
{
    struct io_cq *icq = container_of(head, struct io_cq, __rcu_head);
    kmem_cache_free(icq->__rcu_icq_cache, icq);
}

// Both locks held; the scheduler hears of an icq's end once only.
void ioc_exit_icq(struct io_cq *icq)
{
    struct elevator_type *et = icq->q->elevator->type;
    if (icq->flags & ICQ_EXITED)
        return;
    if (et->ops.elevator_exit_icq_fn)
        et->ops.elevator_exit_icq_fn(icq);
    icq->flags |= ICQ_EXITED;
}

// Both locks held.
void ioc_destroy_icq(struct io_cq *icq)
{
    struct io_context *ioc = icq->ioc;
    struct request_queue *q = icq->q;
    struct elevator_type *et = q->elevator->type;

    radix_tree_delete(&ioc->icq_tree, (u32)icq->q->id);
    hlist_del_init(&icq->ioc_node);
    list_del_init(&icq->q_node);

    // A lookup under RCU may still see the hint; it is only a hint.
    if (READ_ONCE(ioc->icq_hint) == icq)
        WRITE_ONCE(ioc->icq_hint, nullptr);

    ioc_exit_icq(icq);

    icq->__rcu_icq_cache = et->icq_cache;
    call_rcu(&icq->__rcu_head, icq_free_icq_rcu);
}

void ioc_release_fn(struct work_struct *work)
{
    struct io_context *ioc = container_of(work, struct io_context, release_work);
    unsigned long flags;

    spin_lock_irqsave(&ioc->lock, flags);
    while (!hlist_empty(&ioc->icq_list)) {
        struct io_cq *icq = hlist_entry(ioc->icq_list.first, struct io_cq, ioc_node);
        struct request_queue *q = icq->q;
        if (spin_trylock(q->queue_lock)) {
            ioc_destroy_icq(icq);
            spin_unlock(q->queue_lock);
        } else {
            spin_unlock_irqrestore(&ioc->lock, flags);
            arch_cpu_relax();
            spin_lock_irqsave(&ioc->lock, flags);
        }
    }
    spin_unlock_irqrestore(&ioc->lock, flags);
    kmem_cache_free(iocontext_cachep, ioc);
}

int blk_ioc_init(void)
{
    iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(struct io_context), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    return 0;
}
subsys_initcall(blk_ioc_init);

} // namespace

extern "C" {

void get_io_context(struct io_context *ioc)
{
    BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
    atomic_long_inc(&ioc->refcount);
}

void put_io_context(struct io_context *ioc)
{
    unsigned long flags;
    bool free_ioc = false;

    if (ioc == nullptr)
        return;
    BUG_ON(atomic_long_read(&ioc->refcount) <= 0);

    if (atomic_long_add_return(-1, &ioc->refcount) == 0) {
        // The caller may hold a queue lock: unlinking icqs, which needs
        // queue locks after the context lock, waits for the work item.
        spin_lock_irqsave(&ioc->lock, flags);
        if (!hlist_empty(&ioc->icq_list))
            queue_work(system_power_efficient_wq, &ioc->release_work);
        else
            free_ioc = true;
        spin_unlock_irqrestore(&ioc->lock, flags);
    }
    if (free_ioc)
        kmem_cache_free(iocontext_cachep, ioc);
}

void put_io_context_active(struct io_context *ioc)
{
    unsigned long flags;
    struct io_cq *icq;

    if (!atomic_dec_and_test(&ioc->active_ref)) {
        put_io_context(ioc);
        return;
    }

    // No more I/O will come: tell every scheduler, queue lock by try-lock.
retry:
    spin_lock_irqsave(&ioc->lock, flags);
    hlist_for_each_entry(icq, &ioc->icq_list, ioc_node) {
        if (icq->flags & ICQ_EXITED)
            continue;
        if (spin_trylock(icq->q->queue_lock)) {
            ioc_exit_icq(icq);
            spin_unlock(icq->q->queue_lock);
        } else {
            spin_unlock_irqrestore(&ioc->lock, flags);
            arch_cpu_relax();
            goto retry;
        }
    }
    spin_unlock_irqrestore(&ioc->lock, flags);
    put_io_context(ioc);
}

void exit_io_context(struct task_struct *task)
{
    struct io_context *ioc;

    task_lock(task);
    ioc = task->io_context;
    task->io_context = nullptr;
    task_unlock(task);
    if (!ioc)
        return;
    atomic_dec(&ioc->nr_tasks);
    put_io_context_active(ioc);
}

void ioc_clear_queue(struct request_queue *q)
{
    while (!list_empty(&q->icq_list)) {
        struct io_cq *icq = list_entry(q->icq_list.next, struct io_cq, q_node);
        struct io_context *ioc = icq->ioc;
        spin_lock(&ioc->lock);
        ioc_destroy_icq(icq);
        spin_unlock(&ioc->lock);
    }
}

int create_task_io_context(struct task_struct *task, gfp_t gfp_flags)
{
    auto *ioc = (struct io_context *)kmem_cache_zalloc(iocontext_cachep, gfp_flags);
    int ret;

    if (unlikely(!ioc))
        return -ENOMEM;

    atomic_long_set(&ioc->refcount, 1);
    atomic_set(&ioc->nr_tasks, 1);
    atomic_set(&ioc->active_ref, 1);
    spin_lock_init(&ioc->lock);
    INIT_RADIX_TREE(&ioc->icq_tree, GFP_ATOMIC_CTX);
    INIT_HLIST_HEAD(&ioc->icq_list);
    INIT_WORK(&ioc->release_work, ioc_release_fn);

    // An exiting task other than the caller has passed exit_io_context:
    // a context installed now would never be released.
    task_lock(task);
    if (!task->io_context && (task == current || !(task->flags & PF_EXITING)))
        task->io_context = ioc;
    else
        kmem_cache_free(iocontext_cachep, ioc);
    ret = task->io_context ? 0 : -EBUSY;
    task_unlock(task);
    return ret;
}

struct io_context *get_task_io_context(struct task_struct *task, gfp_t gfp_flags)
{
    struct io_context *ioc;

    do {
        task_lock(task);
        ioc = task->io_context;
        if (likely(ioc)) {
            get_io_context(ioc);
            task_unlock(task);
            return ioc;
        }
        task_unlock(task);
    } while (!create_task_io_context(task, gfp_flags));
    return nullptr;
}

struct io_cq *ioc_lookup_icq(struct io_context *ioc, struct request_queue *q)
{
    struct io_cq *icq;

    rcu_read_lock();
    icq = READ_ONCE(ioc->icq_hint);
    if (icq && icq->q == q)
        goto out;

    icq = (struct io_cq *)radix_tree_lookup(&ioc->icq_tree, (u32)q->id);
    if (icq && icq->q == q)
        WRITE_ONCE(ioc->icq_hint, icq);
    else
        icq = nullptr;
out:
    rcu_read_unlock();
    return icq;
}

struct io_cq *ioc_create_icq(struct io_context *ioc, struct request_queue *q, gfp_t gfp_mask)
{
    struct elevator_type *et = q->elevator->type;
    struct io_cq *icq;

    icq = (struct io_cq *)kmem_cache_zalloc(et->icq_cache, gfp_mask);
    if (!icq)
        return nullptr;
    if (radix_tree_maybe_preload(gfp_mask) < 0) {
        kmem_cache_free(et->icq_cache, icq);
        return nullptr;
    }

    icq->ioc = ioc;
    icq->q = q;
    INIT_LIST_HEAD(&icq->q_node);
    INIT_HLIST_NODE(&icq->ioc_node);

    spin_lock_irq(q->queue_lock);
    spin_lock(&ioc->lock);
    if (likely(!radix_tree_insert(&ioc->icq_tree, (u32)q->id, icq))) {
        hlist_add_head(&icq->ioc_node, &ioc->icq_list);
        list_add(&icq->q_node, &q->icq_list);
        if (et->ops.elevator_init_icq_fn)
            et->ops.elevator_init_icq_fn(icq);
    } else {
        // Another task of this context linked one first.
        kmem_cache_free(et->icq_cache, icq);
        icq = ioc_lookup_icq(ioc, q);
        if (!icq)
            printk(KERN_ERR "cfq: icq link failed!\n");
    }
    spin_unlock(&ioc->lock);
    spin_unlock_irq(q->queue_lock);
    radix_tree_preload_end();
    return icq;
}

int copy_io(unsigned long clone_flags, struct task_struct *tsk)
{
    struct io_context *ioc = current->io_context;

    tsk->io_context = nullptr;
    if (!ioc)
        return 0;
    if (clone_flags & CLONE_IO) {
        ioc_task_link(ioc);
        tsk->io_context = ioc;
    } else if (ioc->ioprio >> 13) {
        // A child of its own keeps the parent's chosen priority.
        struct io_context *new_ioc = get_task_io_context(tsk, GFP_KERNEL_CTX);
        if (unlikely(!new_ioc))
            return -ENOMEM;
        new_ioc->ioprio = ioc->ioprio;
        put_io_context(new_ioc);
    }
    return 0;
}

} // extern "C"
