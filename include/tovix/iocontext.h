// Per-task block I/O state: the I/O context, shared by the threads created
// to share I/O, with the task's I/O priority and one record (icq) per
// request queue in which that queue's scheduler keeps its per-task data.
//
// Lock order: a queue's queue_lock before a context's lock; paths that
// start from the context take queue locks only by try-lock with back-off.
// icqs are freed after an RCU grace period.
#pragma once

#include <tovix/atomic.h>
#include <tovix/list.h>
#include <tovix/radix-tree.h>
#include <tovix/rcupdate.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

struct io_context;
struct kmem_cache;
struct request_queue;
struct task_struct;

// io_cq.flags
constexpr unsigned int ICQ_EXITED = 1u << 2;

struct io_cq {
    struct request_queue *q;
    struct io_context *ioc;
    // While linked: on the queue's icq_list; once destroyed the slot keeps
    // the cache the record goes back to (the queue may be gone by then).
    union {
        struct list_head q_node;
        struct kmem_cache *__rcu_icq_cache;
    };
    union {
        struct hlist_node ioc_node;
        struct callback_head __rcu_head;
    };
    unsigned int flags;
};

struct io_context {
    atomic_long_t refcount;
    atomic_t active_ref;
    atomic_t nr_tasks;
    spinlock_t lock;
    unsigned short ioprio;
    int nr_batch_requests;
    unsigned long last_waited;
    struct radix_tree_root icq_tree;
    struct io_cq *icq_hint;
    struct hlist_head icq_list;
    struct work_struct release_work;
};

extern "C" {
void get_io_context(struct io_context *ioc);
void put_io_context(struct io_context *ioc);
void put_io_context_active(struct io_context *ioc);
void exit_io_context(struct task_struct *task);
int create_task_io_context(struct task_struct *task, gfp_t gfp_flags);
struct io_context *get_task_io_context(struct task_struct *task, gfp_t gfp_flags);
// Queue lock held.
struct io_cq *ioc_lookup_icq(struct io_context *ioc, struct request_queue *q);
struct io_cq *ioc_create_icq(struct io_context *ioc, struct request_queue *q, gfp_t gfp_mask);
// Queue lock held.
void ioc_clear_queue(struct request_queue *q);
// Process creation: share the parent's context with CLONE_IO, else give
// the child one of its own carrying the parent's priority.  0 or -ENOMEM.
int copy_io(unsigned long clone_flags, struct task_struct *tsk);
}

// Takes one more task and active reference on a context being shared.
static inline void ioc_task_link(struct io_context *ioc)
{
    atomic_long_add(1, &ioc->refcount);
    atomic_inc(&ioc->active_ref);
    atomic_inc(&ioc->nr_tasks);
}
