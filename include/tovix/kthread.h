// Kernel threads: tasks without user memory that run one function.  All are
// children of kthreadd, which forks them on request so that each starts from
// a clean context.  A new thread sleeps until its creator wakes it; stop and
// park requests are bits in a small record on the thread's own stack, found
// through the task's vfork_done, so a thread sees them only where it checks
// (kthread_should_stop, kthread_should_park/kthread_parkme).
#pragma once

#include <tovix/completion.h>
#include <tovix/err.h>
#include <tovix/list.h>
#include <tovix/spinlock.h>
#include <tovix/wait.h>

struct task_struct;

extern "C" {

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char *namefmt, ...) __printf(4, 5);
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
                                          const char *namefmt);
void kthread_bind(struct task_struct *k, unsigned int cpu);
int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool kthread_freezable_should_stop(bool *was_frozen);
void *kthread_data(struct task_struct *k);
void *probe_kthread_data(struct task_struct *k);
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
void kthread_parkme(void);
int tsk_fork_get_node(struct task_struct *tsk);

int kthreadd(void *unused);
extern struct task_struct *kthreadd_task;

} // extern "C"

#define kthread_create(threadfn, data, namefmt, ...) \
    kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

// Created and woken at once.
#define kthread_run(threadfn, data, namefmt, ...)                                  \
    ({                                                                           \
        struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
        if (!IS_ERR(__k))                                                        \
            wake_up_process(__k);                                                \
        __k;                                                                     \
    })

// A single-thread work queue served by kthread_worker_fn.
struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);

struct kthread_worker {
    spinlock_t lock; // taken with interrupts disabled
    struct list_head work_list;
    struct task_struct *task;
    struct kthread_work *current_work;
};

struct kthread_work {
    struct list_head node;
    kthread_work_func_t func;
    wait_queue_head_t done;
    struct kthread_worker *worker;
};

extern "C" {
void __init_kthread_worker(struct kthread_worker *worker);
int kthread_worker_fn(void *worker_ptr);
bool queue_kthread_work(struct kthread_worker *worker, struct kthread_work *work);
void flush_kthread_work(struct kthread_work *work);
void flush_kthread_worker(struct kthread_worker *worker);
}

static inline void init_kthread_worker(struct kthread_worker *worker) { __init_kthread_worker(worker); }

static inline void init_kthread_work(struct kthread_work *work, kthread_work_func_t fn)
{
    *work = kthread_work{};
    INIT_LIST_HEAD(&work->node);
    work->func = fn;
    __init_waitqueue_head(&work->done, "kthread_work", nullptr);
}
