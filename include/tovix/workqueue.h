// Workqueues: work items run later, in process context, on kworker threads.
//
// An item is owned by whoever sets its pending bit (bit 0 of `data`); that
// owner queues it exactly once.  The rest of the data word says where the
// item is: while queued it holds the address of its pool_workqueue (aligned
// to 256 bytes, so the low byte carries flags and the flush colour); off
// queue it holds the ID of the pool it last ran in, so that a requeue or a
// flush finds the worker still executing it.  Queueing is allowed from any
// context, once init_workqueues (an early initcall) has made the system
// workqueues; nothing may queue before it.
#pragma once

#include <tovix/atomic.h>
#include <tovix/cpumask.h>
#include <tovix/list.h>
#include <tovix/timer.h>
#include <tovix/types.h>

struct workqueue_struct;
struct work_struct;
struct lock_class_key;

typedef void (*work_func_t)(struct work_struct *work);

// Bits and fields of the data word.
enum : unsigned long {
    WORK_STRUCT_PENDING_BIT = 0,
    WORK_STRUCT_DELAYED_BIT = 1,
    WORK_STRUCT_PWQ_BIT = 2,
    WORK_STRUCT_LINKED_BIT = 3,
    WORK_STRUCT_COLOR_SHIFT = 4,
    WORK_STRUCT_COLOR_BITS = 4,

    WORK_STRUCT_PENDING = 1UL << WORK_STRUCT_PENDING_BIT,
    WORK_STRUCT_DELAYED = 1UL << WORK_STRUCT_DELAYED_BIT,
    WORK_STRUCT_PWQ = 1UL << WORK_STRUCT_PWQ_BIT,
    WORK_STRUCT_LINKED = 1UL << WORK_STRUCT_LINKED_BIT,

    WORK_NR_COLORS = 15,
    WORK_NO_COLOR = 15,

    WORK_CPU_UNBOUND = 8,

    // pwqs are aligned to this many low bits of the data word
    WORK_STRUCT_FLAG_BITS = 8,
    WORK_STRUCT_FLAG_MASK = (1UL << WORK_STRUCT_FLAG_BITS) - 1,
    WORK_STRUCT_WQ_DATA_MASK = ~WORK_STRUCT_FLAG_MASK & 0xffffffffUL,

    WORK_OFFQ_FLAG_BASE = 4,
    WORK_OFFQ_CANCELING_BIT = 4,
    WORK_OFFQ_CANCELING = 1UL << WORK_OFFQ_CANCELING_BIT,
    WORK_OFFQ_POOL_SHIFT = 5,
    WORK_OFFQ_POOL_BITS = 27,
    WORK_OFFQ_POOL_NONE = (1UL << WORK_OFFQ_POOL_BITS) - 1,

    // an initialised, never-queued item: no pool, no flags
    WORK_STRUCT_NO_POOL = (WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT) & 0xffffffffUL,

    WORK_BUSY_PENDING = 1,
    WORK_BUSY_RUNNING = 2,

    WORKER_DESC_LEN = 24,
};

static_assert(WORK_STRUCT_NO_POOL == 0xffffffe0UL);

struct work_struct {
    atomic_long_t data;
    struct list_head entry;
    work_func_t func;
};

struct delayed_work {
    struct work_struct work;
    struct timer_list timer;
    // where the timer queues the item when it fires
    struct workqueue_struct *wq;
    int cpu;
};

struct execute_work {
    struct work_struct work;
};

// Workqueue flags.
enum : unsigned int {
    WQ_UNBOUND = 1 << 1,
    WQ_FREEZABLE = 1 << 2,
    WQ_MEM_RECLAIM = 1 << 3,
    WQ_HIGHPRI = 1 << 4,
    WQ_CPU_INTENSIVE = 1 << 5,
    WQ_SYSFS = 1 << 6,
    WQ_POWER_EFFICIENT = 1 << 7,

    __WQ_DRAINING = 1 << 16,
    __WQ_ORDERED = 1 << 17,

    WQ_MAX_ACTIVE = 512,
    WQ_MAX_UNBOUND_PER_CPU = 4,
    WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2,
    WQ_NAME_LEN = 24,
};

// Attributes of an unbound workqueue and of its pool.
struct workqueue_attrs {
    int nice;
    struct cpumask cpumask;
    bool no_numa; // always false in a pool
};

extern "C" {

extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;

struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active,
                                               struct lock_class_key *key, const char *lock_name, ...)
    __printf(1, 6);
void destroy_workqueue(struct workqueue_struct *wq);

struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask);
void free_workqueue_attrs(struct workqueue_attrs *attrs);
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);
void workqueue_set_max_active(struct workqueue_struct *wq, int max_active);
int wq_clamp_max_active(int max_active, unsigned int flags, const char *name);
int workqueue_sysfs_register(struct workqueue_struct *wq);

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
                           unsigned long delay);
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
                         unsigned long delay);
void delayed_work_timer_fn(unsigned long data);

void flush_workqueue(struct workqueue_struct *wq);
void drain_workqueue(struct workqueue_struct *wq);
void flush_scheduled_work(void);
bool flush_work(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
bool cancel_work_sync(struct work_struct *work);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);

unsigned int work_busy(struct work_struct *work);
bool workqueue_congested(int cpu, struct workqueue_struct *wq);
int schedule_on_each_cpu(work_func_t func);
long work_on_cpu(int cpu, long (*fn)(void *), void *arg);
int execute_in_process_context(work_func_t fn, struct execute_work *ew);

bool current_is_workqueue_rescuer(void);
void set_worker_desc(const char *fmt, ...) __printf(1, 2);
void print_worker_info(const char *log_lvl, struct task_struct *task);

void freeze_workqueues_begin(void);
bool freeze_workqueues_busy(void);
void thaw_workqueues(void);

// The scheduler's hooks: called with the run-queue lock held, only for
// tasks with PF_WQ_WORKER.
void wq_worker_waking_up(struct task_struct *task, int cpu);
struct task_struct *wq_worker_sleeping(struct task_struct *task, int cpu);

} // extern "C"

#define WORK_DATA_INIT() ATOMIC_LONG_INIT((long)WORK_STRUCT_NO_POOL)

#define __WORK_INITIALIZER(n, f) {WORK_DATA_INIT(), LIST_HEAD_INIT((n).entry), (f)}
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)

static inline void INIT_WORK(struct work_struct *work, work_func_t func)
{
    atomic_long_set(&work->data, (long)WORK_STRUCT_NO_POOL);
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}

// The timer queues the item from its callback: irq-safe, so that cancelling
// may steal it from any context.
static inline void __init_delayed_work(struct delayed_work *dwork, work_func_t func, unsigned int tflags)
{
    INIT_WORK(&dwork->work, func);
    init_timer_key(&dwork->timer, TIMER_IRQSAFE | tflags, nullptr, nullptr);
    dwork->timer.function = delayed_work_timer_fn;
    dwork->timer.data = (unsigned long)dwork;
    dwork->wq = nullptr;
    dwork->cpu = 0;
}
static inline void INIT_DELAYED_WORK(struct delayed_work *dwork, work_func_t func)
{
    __init_delayed_work(dwork, func, 0);
}
static inline void INIT_DEFERRABLE_WORK(struct delayed_work *dwork, work_func_t func)
{
    __init_delayed_work(dwork, func, TIMER_DEFERRABLE);
}

static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
    return container_of(work, struct delayed_work, work);
}

static inline bool work_pending(struct work_struct *work)
{
    return (unsigned long)atomic_long_read(&work->data) & WORK_STRUCT_PENDING;
}
static inline bool delayed_work_pending(struct delayed_work *dwork) { return work_pending(&dwork->work); }

#define alloc_workqueue(fmt, flags, max_active, ...) \
    __alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##__VA_ARGS__)
#define alloc_ordered_workqueue(fmt, flags, ...) \
    alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | (flags), 1, ##__VA_ARGS__)
#define create_workqueue(name) alloc_workqueue("%s", WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name) alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, (name))

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
    return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
                                      unsigned long delay)
{
    return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
                                    unsigned long delay)
{
    return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool schedule_work_on(int cpu, struct work_struct *work)
{
    return queue_work_on(cpu, system_wq, work);
}
static inline bool schedule_work(struct work_struct *work) { return queue_work(system_wq, work); }
static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}
static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work(system_wq, dwork, delay);
}
