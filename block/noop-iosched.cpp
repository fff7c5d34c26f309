// The noop scheduler: one first-in-first-out list; ordering comes only
// from the framework's dispatch sort and merging.
#include <tovix/bug.h>
#include <tovix/elevator.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

struct noop_data {
    struct list_head queue;
};

void noop_merged_requests(struct request_queue *, struct request *, struct request *next)
{
    list_del_init(&next->queuelist);
}

int noop_dispatch(struct request_queue *q, int)
{
    auto *nd = (struct noop_data *)q->elevator->elevator_data;
    if (list_empty(&nd->queue))
        return 0;
    struct request *rq = rq_entry(nd->queue.next);
    list_del_init(&rq->queuelist);
    elv_dispatch_sort(q, rq);
    return 1;
}

void noop_add_request(struct request_queue *q, struct request *rq)
{
    auto *nd = (struct noop_data *)q->elevator->elevator_data;
    list_add_tail(&rq->queuelist, &nd->queue);
}

struct request *noop_former_request(struct request_queue *q, struct request *rq)
{
    auto *nd = (struct noop_data *)q->elevator->elevator_data;
    if (rq->queuelist.prev == &nd->queue)
        return nullptr;
    return rq_entry(rq->queuelist.prev);
}

struct request *noop_latter_request(struct request_queue *q, struct request *rq)
{
    auto *nd = (struct noop_data *)q->elevator->elevator_data;
    if (rq->queuelist.next == &nd->queue)
        return nullptr;
    return rq_entry(rq->queuelist.next);
}

int noop_init_queue(struct request_queue *q, struct elevator_type *e)
{
    struct elevator_queue *eq = elevator_alloc(q, e);
    if (!eq)
        return -ENOMEM;
    auto *nd = (struct noop_data *)kzalloc(sizeof(struct noop_data), GFP_KERNEL_CTX);
    if (!nd) {
        kobject_put(&eq->kobj);
        return -ENOMEM;
    }
    eq->elevator_data = nd;
    INIT_LIST_HEAD(&nd->queue);

    spin_lock_irq(q->queue_lock);
    q->elevator = eq;
    spin_unlock_irq(q->queue_lock);
    return 0;
}

void noop_exit_queue(struct elevator_queue *e)
{
    auto *nd = (struct noop_data *)e->elevator_data;
    BUG_ON(!list_empty(&nd->queue));
    kfree(nd);
}

struct elevator_type elevator_noop;

int noop_init(void)
{
    elevator_noop.ops.elevator_merge_req_fn = noop_merged_requests;
    elevator_noop.ops.elevator_dispatch_fn = noop_dispatch;
    elevator_noop.ops.elevator_add_req_fn = noop_add_request;
    elevator_noop.ops.elevator_former_req_fn = noop_former_request;
    elevator_noop.ops.elevator_latter_req_fn = noop_latter_request;
    elevator_noop.ops.elevator_init_fn = noop_init_queue;
    elevator_noop.ops.elevator_exit_fn = noop_exit_queue;
    strlcpy(elevator_noop.elevator_name, "noop", sizeof(elevator_noop.elevator_name));
    return elv_register(&elevator_noop);
}
device_initcall(noop_init);

} // namespace
