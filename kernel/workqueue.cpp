// Workqueues: worker pools and their kworkers, queueing, flushing and
// cancelling work items, workqueue creation, unbound pools and freezing.
//
// Every CPU owns two bound pools (nice 0 and -20).  A bound pool keeps one of
// its workers runnable while it has work: the scheduler tells us when a
// worker blocks (wq_worker_sleeping) and we hand back an idle worker to run
// in its place.  Unbound pools are shared by all unbound workqueues with
// equal attributes and are not concurrency-managed.  Each workqueue reaches
// a pool through one pool_workqueue (pwq), which limits how many of its items
// are active (max_active) and counts them per flush colour.
//
// A pool lock is a spinlock taken with interrupts disabled; nothing here
// sleeps with it held.  nr_running is changed without it, from the
// scheduler hooks on the pool's own CPU only.
#define MODULE_PARAM_PREFIX "workqueue."

#include <tovix/bug.h>
#include <tovix/export.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/hardirq.h>
#include <tovix/init.h>
#include <tovix/jhash.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/kthread.h>
#include <tovix/moduleparam.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>
#include <tovix/x86/processor.h>

#include "workqueue_internal.h"

extern "C" void call_rcu_sched(struct rcu_head *head, void (*func)(struct rcu_head *head));

namespace {

DEFINE_PER_CPU(struct worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);

DEFINE_IDR(worker_pool_idr);
DEFINE_MUTEX(wq_pool_mutex);
DEFINE_SPINLOCK(wq_mayday_lock);
LIST_HEAD(workqueues);
struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
struct kmem_cache *pwq_cache;
struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
bool workqueue_freezing;
bool wq_power_efficient;
bool wq_disable_numa; // accepted; one memory node here

constexpr int WORK_OFFQ_POOL_NONE_ID = (int)WORK_OFFQ_POOL_NONE;

// The limit of an unbound workqueue's max_active.
int wq_unbound_max_active()
{
    int per_cpu_limit = (int)(WQ_MAX_UNBOUND_PER_CPU * num_possible_cpus());
    return per_cpu_limit > (int)WQ_MAX_ACTIVE ? per_cpu_limit : (int)WQ_MAX_ACTIVE;
}

// ---- The data word.

inline unsigned long work_data(struct work_struct *work) { return (unsigned long)atomic_long_read(&work->data); }

// Every write after initialisation is made by the pending bit's owner.
void set_work_data(struct work_struct *work, unsigned long data, unsigned long flags)
{
    WARN_ON_ONCE(!work_pending(work));
    atomic_long_set(&work->data, (long)(data | flags));
}

void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq, unsigned long extra_flags)
{
    set_work_data(work, (unsigned long)pwq, WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra_flags);
}

void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id)
{
    set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}

// The item's own stores stay before the clearing, and the function that
// runs next sees everything written before the clearing.
void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id)
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
    set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, 0);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void clear_work_data(struct work_struct *work) { set_work_data(work, WORK_STRUCT_NO_POOL, 0); }

struct pool_workqueue *get_work_pwq(struct work_struct *work)
{
    unsigned long data = work_data(work);
    if (data & WORK_STRUCT_PWQ)
        return (struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK);
    return nullptr;
}

int get_work_pool_id(struct work_struct *work)
{
    unsigned long data = work_data(work);
    if (data & WORK_STRUCT_PWQ)
        return ((struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK))->pool->id;
    return (int)(data >> WORK_OFFQ_POOL_SHIFT);
}

void mark_work_canceling(struct work_struct *work)
{
    unsigned long pool_id = (unsigned long)get_work_pool_id(work);
    set_work_data(work, pool_id << WORK_OFFQ_POOL_SHIFT, WORK_OFFQ_CANCELING | WORK_STRUCT_PENDING);
}

bool work_is_canceling(struct work_struct *work)
{
    unsigned long data = work_data(work);
    return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

inline int get_work_color(struct work_struct *work)
{
    return (int)((work_data(work) >> WORK_STRUCT_COLOR_SHIFT) & ((1U << WORK_STRUCT_COLOR_BITS) - 1));
}

inline int work_next_color(int color) { return (color + 1) % (int)WORK_NR_COLORS; }

inline bitmap_word *work_data_bits(struct work_struct *work) { return (bitmap_word *)&work->data.counter; }

// ---- Pool state tests.  Pool lock held.

inline bool __need_more_worker(struct worker_pool *pool) { return !atomic_read(&pool->nr_running); }
inline bool need_more_worker(struct worker_pool *pool)
{
    return !list_empty(&pool->worklist) && __need_more_worker(pool);
}
inline bool may_start_working(struct worker_pool *pool) { return pool->nr_idle != 0; }
inline bool keep_working(struct worker_pool *pool)
{
    return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}
inline bool need_to_create_worker(struct worker_pool *pool)
{
    return need_more_worker(pool) && !may_start_working(pool);
}

bool too_many_workers(struct worker_pool *pool)
{
    bool managing = mutex_is_locked(&pool->manager_arb);
    int nr_idle = pool->nr_idle + (managing ? 1 : 0); // the manager counts as idle
    int nr_busy = pool->nr_workers - nr_idle;
    return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

struct worker *first_idle_worker(struct worker_pool *pool)
{
    if (unlikely(list_empty(&pool->idle_list)))
        return nullptr;
    return list_first_entry(&pool->idle_list, struct worker, entry);
}

void wake_up_worker(struct worker_pool *pool)
{
    struct worker *worker = first_idle_worker(pool);
    if (likely(worker))
        wake_up_process(worker->task);
}

inline int pool_nice(struct worker_pool *pool) { return pool->attrs->nice; }

// ---- Busy hash: top 6 bits of the 32-bit product with the golden ratio.

inline unsigned int busy_hash_key(struct work_struct *work)
{
    return (uint32_t)((uint32_t)(unsigned long)work * 0x9e370001U) >> (32 - BUSY_WORKER_HASH_ORDER);
}

struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work)
{
    struct worker *worker;
    hlist_for_each_entry(worker, &pool->busy_hash[busy_hash_key(work)], hentry)
    {
        if (worker->current_work == work && worker->current_func == work->func)
            return worker;
    }
    return nullptr;
}

// Moves an item and the barriers linked behind it to head; *nextp (if given)
// is advanced past the moved run so a caller walking the list can go on.
void move_linked_works(struct work_struct *work, struct list_head *head, struct work_struct **nextp)
{
    struct work_struct *n;
    list_for_each_entry_safe_from(work, n, nullptr, entry)
    {
        list_move_tail(&work->entry, head);
        if (!(work_data(work) & WORK_STRUCT_LINKED))
            break;
    }
    if (nextp)
        *nextp = n;
}

// ---- pwq references.  Pool lock held.

void get_pwq(struct pool_workqueue *pwq)
{
    WARN_ON_ONCE(pwq->refcnt <= 0);
    pwq->refcnt++;
}

void put_pwq(struct pool_workqueue *pwq)
{
    if (likely(--pwq->refcnt))
        return;
    if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND)))
        return;
    // Freeing takes wq_pool_mutex, which the pool lock forbids: a work item
    // on a bound workqueue does it.
    schedule_work(&pwq->unbound_release_work);
}

void put_pwq_unlocked(struct pool_workqueue *pwq)
{
    if (pwq) {
        spin_lock_irq(&pwq->pool->lock);
        put_pwq(pwq);
        spin_unlock_irq(&pwq->pool->lock);
    }
}

void pwq_activate_delayed_work(struct work_struct *work)
{
    struct pool_workqueue *pwq = get_work_pwq(work);
    move_linked_works(work, &pwq->pool->worklist, nullptr);
    __clear_bit(WORK_STRUCT_DELAYED_BIT, work_data_bits(work));
    pwq->nr_active++;
}

void pwq_activate_first_delayed(struct pool_workqueue *pwq)
{
    struct work_struct *work = list_first_entry(&pwq->delayed_works, struct work_struct, entry);
    pwq_activate_delayed_work(work);
}

void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, int color)
{
    if (color == WORK_NO_COLOR)
        goto out_put;

    pwq->nr_in_flight[color]--;
    pwq->nr_active--;
    if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
        pwq_activate_first_delayed(pwq);

    if (likely(pwq->flush_color != color))
        goto out_put;
    if (pwq->nr_in_flight[color])
        goto out_put;

    pwq->flush_color = -1;
    if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
        complete(&pwq->wq->first_flusher->done);
out_put:
    put_pwq(pwq);
}

} // namespace

extern "C" {

struct worker_pool *wq_cpu_pool(int cpu, int highpri) { return &per_cpu(cpu_worker_pools, cpu)[highpri ? 1 : 0]; }

// Under preemption disabled (the pool is freed only after an RCU-sched
// grace period) or the pool lock.
struct worker_pool *wq_get_work_pool(struct work_struct *work)
{
    unsigned long data = work_data(work);
    if (data & WORK_STRUCT_PWQ)
        return ((struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK))->pool;
    int pool_id = (int)(data >> WORK_OFFQ_POOL_SHIFT);
    if (pool_id == WORK_OFFQ_POOL_NONE_ID)
        return nullptr;
    return (struct worker_pool *)idr_find(&worker_pool_idr, pool_id);
}

bool wq_too_many_workers(struct worker_pool *pool) { return too_many_workers(pool); }

struct worker *wq_task_worker(struct task_struct *task)
{
    if (!(task->flags & PF_WQ_WORKER))
        return nullptr;
    return (struct worker *)kthread_data(task);
}

} // extern "C"

namespace {

struct worker_pool *get_work_pool(struct work_struct *work) { return wq_get_work_pool(work); }

// ---- Worker flags and concurrency management.  Pool lock held, on the
// worker's own task.

void worker_set_flags(struct worker *worker, unsigned int flags, bool wakeup)
{
    struct worker_pool *pool = worker->pool;
    WARN_ON_ONCE(worker->task != current);

    if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING)) {
        if (wakeup) {
            if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist))
                wake_up_worker(pool);
        } else {
            atomic_dec(&pool->nr_running);
        }
    }
    worker->flags |= flags;
}

void worker_clr_flags(struct worker *worker, unsigned int flags)
{
    struct worker_pool *pool = worker->pool;
    unsigned int oflags = worker->flags;
    WARN_ON_ONCE(worker->task != current);

    worker->flags &= ~flags;
    if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
        if (!(worker->flags & WORKER_NOT_RUNNING))
            atomic_inc(&pool->nr_running);
}

// ---- Idle management.  Pool lock held.

void worker_enter_idle(struct worker *worker)
{
    struct worker_pool *pool = worker->pool;

    if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
        WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.next || worker->hentry.pprev)))
        return;

    worker->flags |= WORKER_IDLE;
    pool->nr_idle++;
    worker->last_active = jiffies;
    list_add(&worker->entry, &pool->idle_list);

    if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
        mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);

    WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
                 atomic_read(&pool->nr_running));
}

void worker_leave_idle(struct worker *worker)
{
    struct worker_pool *pool = worker->pool;
    if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
        return;
    worker->flags &= ~WORKER_IDLE;
    pool->nr_idle--;
    list_del_init(&worker->entry);
}

struct worker *alloc_worker()
{
    struct worker *worker = (struct worker *)kzalloc(sizeof(*worker), GFP_KERNEL_CTX);
    if (worker) {
        INIT_LIST_HEAD(&worker->entry);
        INIT_LIST_HEAD(&worker->scheduled);
        INIT_LIST_HEAD(&worker->node);
        worker->flags = WORKER_PREP;
    }
    return worker;
}

void worker_attach_to_pool(struct worker *worker, struct worker_pool *pool)
{
    mutex_lock(&pool->attach_mutex);
    set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask);
    if (pool->flags & POOL_DISASSOCIATED)
        worker->flags |= WORKER_UNBOUND;
    list_add_tail(&worker->node, &pool->workers);
    mutex_unlock(&pool->attach_mutex);
}

void worker_detach_from_pool(struct worker *worker, struct worker_pool *pool)
{
    struct completion *detach_completion = nullptr;

    mutex_lock(&pool->attach_mutex);
    list_del(&worker->node);
    if (list_empty(&pool->workers))
        detach_completion = pool->detach_completion;
    mutex_unlock(&pool->attach_mutex);

    if (detach_completion)
        complete(detach_completion);
}

int worker_thread(void *arg);

struct worker *create_worker(struct worker_pool *pool)
{
    struct worker *worker = nullptr;
    char id_buf[16];

    int id = ida_simple_get(&pool->worker_ida, 0, 0, GFP_KERNEL_CTX);
    if (id < 0)
        return nullptr;

    worker = alloc_worker();
    if (!worker)
        goto fail;
    worker->pool = pool;
    worker->id = id;

    if (pool->cpu >= 0)
        snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool_nice(pool) < 0 ? "H" : "");
    else
        snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);

    worker->task = kthread_create_on_node(worker_thread, worker, pool->node, "kworker/%s", id_buf);
    if (IS_ERR(worker->task))
        goto fail;

    set_user_nice(worker->task, pool_nice(pool));
    worker->task->flags |= PF_NO_SETAFFINITY;
    worker_attach_to_pool(worker, pool);
    return worker;

fail:
    ida_simple_remove(&pool->worker_ida, (unsigned int)id);
    kfree(worker);
    return nullptr;
}

// Pool lock held.
void start_worker(struct worker *worker)
{
    worker->pool->nr_workers++;
    worker_enter_idle(worker);
    wake_up_process(worker->task);
}

int create_and_start_worker(struct worker_pool *pool)
{
    struct worker *worker = create_worker(pool);
    if (worker) {
        spin_lock_irq(&pool->lock);
        start_worker(worker);
        spin_unlock_irq(&pool->lock);
    }
    return worker ? 0 : -ENOMEM;
}

// Pool lock held.  The worker leaves on its own once woken.
void destroy_worker(struct worker *worker)
{
    struct worker_pool *pool = worker->pool;

    if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
        WARN_ON(!(worker->flags & WORKER_IDLE)))
        return;

    pool->nr_workers--;
    pool->nr_idle--;
    list_del_init(&worker->entry);
    worker->flags |= WORKER_DIE;
    wake_up_process(worker->task);
}

void idle_worker_timeout(unsigned long data)
{
    struct worker_pool *pool = (struct worker_pool *)data;

    spin_lock_irq(&pool->lock);
    while (too_many_workers(pool)) {
        struct worker *worker = list_last_entry(&pool->idle_list, struct worker, entry);
        unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
        if (time_before(jiffies, expires)) {
            mod_timer(&pool->idle_timer, expires);
            break;
        }
        destroy_worker(worker);
    }
    spin_unlock_irq(&pool->lock);
}

// wq_mayday_lock held.
void send_mayday(struct work_struct *work)
{
    struct pool_workqueue *pwq = get_work_pwq(work);
    struct workqueue_struct *wq = pwq->wq;

    if (!wq->rescuer)
        return;
    if (list_empty(&pwq->mayday_node)) {
        get_pwq(pwq);
        list_add_tail(&pwq->mayday_node, &wq->maydays);
        wake_up_process(wq->rescuer->task);
    }
}

void pool_mayday_timeout(unsigned long data)
{
    struct worker_pool *pool = (struct worker_pool *)data;

    spin_lock_irq(&wq_mayday_lock);
    spin_lock(&pool->lock);
    if (need_to_create_worker(pool)) {
        struct work_struct *work;
        list_for_each_entry(work, &pool->worklist, entry) send_mayday(work);
    }
    spin_unlock(&pool->lock);
    spin_unlock_irq(&wq_mayday_lock);

    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// Pool lock held on entry and exit, dropped in between.  True: the pool
// lock was dropped and a worker has been made (or none is needed now).
bool maybe_create_worker(struct worker_pool *pool)
{
    if (!need_to_create_worker(pool))
        return false;
restart:
    spin_unlock_irq(&pool->lock);
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);

    for (;;) {
        struct worker *worker = create_worker(pool);
        if (worker) {
            del_timer_sync(&pool->mayday_timer);
            spin_lock_irq(&pool->lock);
            start_worker(worker);
            if (WARN_ON_ONCE(need_to_create_worker(pool)))
                goto restart;
            return true;
        }
        if (!need_to_create_worker(pool))
            break;
        __set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(CREATE_COOLDOWN);
        if (!need_to_create_worker(pool))
            break;
    }

    del_timer_sync(&pool->mayday_timer);
    spin_lock_irq(&pool->lock);
    if (need_to_create_worker(pool))
        goto restart;
    return true;
}

// Pool lock held.  True if this worker managed (the lock may have been
// dropped and the pool's state must be looked at again).
bool manage_workers(struct worker *worker)
{
    struct worker_pool *pool = worker->pool;

    if (!mutex_trylock(&pool->manager_arb))
        return false;
    bool ret = maybe_create_worker(pool);
    mutex_unlock(&pool->manager_arb);
    return ret;
}

// ---- Running one item.  Pool lock held; dropped while the function runs.

void process_one_work(struct worker *worker, struct work_struct *work)
{
    struct pool_workqueue *pwq = get_work_pwq(work);
    struct worker_pool *pool = worker->pool;
    bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;

    WARN_ON_ONCE(!(worker->flags & WORKER_UNBOUND) && !(pool->flags & POOL_DISASSOCIATED) &&
                 raw_smp_processor_id() != pool->cpu);

    // One item never runs twice at once in a pool: hand it to the worker
    // already executing it.
    struct worker *collision = find_worker_executing_work(pool, work);
    if (unlikely(collision)) {
        move_linked_works(work, &collision->scheduled, nullptr);
        return;
    }

    hlist_add_head(&worker->hentry, &pool->busy_hash[busy_hash_key(work)]);
    worker->current_work = work;
    worker->current_func = work->func;
    worker->current_pwq = pwq;
    int work_color = get_work_color(work);

    list_del_init(&work->entry);

    if (unlikely(cpu_intensive))
        worker_set_flags(worker, WORKER_CPU_INTENSIVE, true);

    // Unbound pools are not concurrency-managed: start the next item now.
    if ((worker->flags & WORKER_UNBOUND) && need_more_worker(pool))
        wake_up_worker(pool);

    set_work_pool_and_clear_pending(work, pool->id);
    spin_unlock_irq(&pool->lock);

    worker->current_func(work);

    if (unlikely(in_atomic())) {
        pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %pf\n", current->comm,
               (unsigned int)preempt_count(), current->pid, (void *)worker->current_func);
        dump_stack();
    }

    cond_resched();

    spin_lock_irq(&pool->lock);
    if (unlikely(cpu_intensive))
        worker_clr_flags(worker, WORKER_CPU_INTENSIVE);

    hlist_del_init(&worker->hentry);
    worker->current_work = nullptr;
    worker->current_func = nullptr;
    worker->current_pwq = nullptr;
    worker->desc_valid = false;
    pwq_dec_nr_in_flight(pwq, work_color);
}

void process_scheduled_works(struct worker *worker)
{
    while (!list_empty(&worker->scheduled)) {
        struct work_struct *work = list_first_entry(&worker->scheduled, struct work_struct, entry);
        process_one_work(worker, work);
    }
}

int worker_thread(void *arg)
{
    struct worker *worker = (struct worker *)arg;
    struct worker_pool *pool = worker->pool;

    current->flags |= PF_WQ_WORKER;
woke_up:
    spin_lock_irq(&pool->lock);

    if (unlikely(worker->flags & WORKER_DIE)) {
        spin_unlock_irq(&pool->lock);
        WARN_ON_ONCE(!list_empty(&worker->entry));
        current->flags &= ~PF_WQ_WORKER;

        task_lock(current);
        strlcpy(current->comm, "kworker/dying", sizeof(current->comm));
        task_unlock(current);
        ida_simple_remove(&pool->worker_ida, (unsigned int)worker->id);
        worker_detach_from_pool(worker, pool);
        kfree(worker);
        return 0;
    }

    worker_leave_idle(worker);
recheck:
    if (!need_more_worker(pool))
        goto sleep;

    if (unlikely(!may_start_working(pool)) && manage_workers(worker))
        goto recheck;

    WARN_ON_ONCE(!list_empty(&worker->scheduled));

    // From here on the worker is concurrency-managed.
    worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);

    do {
        struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);
        if (likely(!(work_data(work) & WORK_STRUCT_LINKED))) {
            process_one_work(worker, work);
            if (unlikely(!list_empty(&worker->scheduled)))
                process_scheduled_works(worker);
        } else {
            move_linked_works(work, &worker->scheduled, nullptr);
            process_scheduled_works(worker);
        }
    } while (keep_working(pool));

    worker_set_flags(worker, WORKER_PREP, false);
sleep:
    // Wake-ups come with the pool lock held, so setting the state before
    // dropping it loses none.
    worker_enter_idle(worker);
    __set_current_state(TASK_INTERRUPTIBLE);
    spin_unlock_irq(&pool->lock);
    schedule();
    goto woke_up;
}

int rescuer_thread(void *arg)
{
    struct worker *rescuer = (struct worker *)arg;
    struct workqueue_struct *wq = rescuer->rescue_wq;

    set_user_nice(current, RESCUER_NICE_LEVEL);
    // WORKER_PREP is never cleared: a rescuer stays out of concurrency
    // management.
    current->flags |= PF_WQ_WORKER;
repeat:
    set_current_state(TASK_INTERRUPTIBLE);
    bool should_stop = kthread_should_stop();

    spin_lock_irq(&wq_mayday_lock);
    while (!list_empty(&wq->maydays)) {
        struct pool_workqueue *pwq = list_first_entry(&wq->maydays, struct pool_workqueue, mayday_node);
        struct worker_pool *pool = pwq->pool;

        __set_current_state(TASK_RUNNING);
        list_del_init(&pwq->mayday_node);
        spin_unlock_irq(&wq_mayday_lock);

        worker_attach_to_pool(rescuer, pool);

        spin_lock_irq(&pool->lock);
        rescuer->pool = pool;

        WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
        struct work_struct *work, *n;
        list_for_each_entry_safe(work, n, &pool->worklist, entry)
        {
            if (get_work_pwq(work) == pwq)
                move_linked_works(work, &rescuer->scheduled, &n);
        }
        process_scheduled_works(rescuer);
        spin_unlock_irq(&pool->lock);

        worker_detach_from_pool(rescuer, pool);

        spin_lock_irq(&pool->lock);
        put_pwq(pwq);
        if (keep_working(pool))
            wake_up_worker(pool);
        rescuer->pool = nullptr;
        spin_unlock(&pool->lock);
        spin_lock(&wq_mayday_lock);
    }
    spin_unlock_irq(&wq_mayday_lock);

    if (should_stop) {
        __set_current_state(TASK_RUNNING);
        current->flags &= ~PF_WQ_WORKER;
        return 0;
    }

    WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
    schedule();
    goto repeat;
}

} // namespace

// ---- Queueing.

namespace {

// The pwq a queueing on this CPU goes to.  Preemption disabled.
struct pool_workqueue *target_pwq(struct workqueue_struct *wq, int cpu)
{
    if (!(wq->flags & WQ_UNBOUND))
        return per_cpu_ptr(wq->cpu_pwqs, (unsigned int)cpu);
    return rcu_dereference(wq->numa_pwq_tbl[0]);
}

// Whether the caller is a worker executing an item of wq: chained work,
// allowed onto a draining workqueue.
bool is_chained_work(struct workqueue_struct *wq)
{
    struct worker *worker = wq_task_worker(current);
    return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

// Pool lock held.  Appends the item and wakes a worker if none runs.
void insert_work(struct pool_workqueue *pwq, struct work_struct *work, struct list_head *head,
                 unsigned long extra_flags)
{
    struct worker_pool *pool = pwq->pool;

    set_work_pwq(work, pwq, extra_flags);
    list_add_tail(&work->entry, head);
    get_pwq(pwq);

    // Pairs with the decrement of nr_running in wq_worker_sleeping: either
    // we see 0 and wake a worker, or the sleeping worker sees the item.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);

    if (__need_more_worker(pool))
        wake_up_worker(pool);
}

// Interrupts disabled; the caller owns the pending bit.
void __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
    unsigned int req_cpu = (unsigned int)cpu;

    WARN_ON_ONCE(!irqs_disabled());

    if (unlikely(wq->flags & __WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq)))
        return;
retry:
    if (req_cpu == WORK_CPU_UNBOUND)
        cpu = raw_smp_processor_id();

    struct pool_workqueue *pwq = target_pwq(wq, cpu);

    // Non-reentrance: an item still executing in its last pool is queued
    // there, so that it runs after the current execution, not beside it.
    struct worker_pool *last_pool = get_work_pool(work);
    if (last_pool && last_pool != pwq->pool) {
        spin_lock(&last_pool->lock);
        struct worker *worker = find_worker_executing_work(last_pool, work);
        if (worker && worker->current_pwq->wq == wq) {
            pwq = worker->current_pwq;
        } else {
            spin_unlock(&last_pool->lock);
            spin_lock(&pwq->pool->lock);
        }
    } else {
        spin_lock(&pwq->pool->lock);
    }

    if (unlikely(!pwq->refcnt)) {
        if (wq->flags & WQ_UNBOUND) {
            // Being replaced: a new pwq is already installed.
            spin_unlock(&pwq->pool->lock);
            cpu_relax();
            goto retry;
        }
        WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
    }

    if (WARN_ON(!list_empty(&work->entry))) {
        spin_unlock(&pwq->pool->lock);
        return;
    }

    pwq->nr_in_flight[pwq->work_color]++;
    unsigned long work_flags = (unsigned long)pwq->work_color << WORK_STRUCT_COLOR_SHIFT;

    struct list_head *worklist;
    if (likely(pwq->nr_active < pwq->max_active)) {
        pwq->nr_active++;
        worklist = &pwq->pool->worklist;
    } else {
        work_flags |= WORK_STRUCT_DELAYED;
        worklist = &pwq->delayed_works;
    }
    insert_work(pwq, work, worklist, work_flags);
    spin_unlock(&pwq->pool->lock);
}

void __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    struct timer_list *timer = &dwork->timer;
    struct work_struct *work = &dwork->work;

    WARN_ON_ONCE(timer->function != delayed_work_timer_fn || timer->data != (unsigned long)dwork);
    WARN_ON_ONCE(timer_pending(timer));
    WARN_ON_ONCE(!list_empty(&work->entry));

    if (!delay) {
        __queue_work(cpu, wq, &dwork->work);
        return;
    }

    dwork->wq = wq;
    dwork->cpu = cpu;
    timer->expires = jiffies + delay;

    if (unlikely(cpu != WORK_CPU_UNBOUND))
        add_timer_on(timer, cpu);
    else
        add_timer(timer);
}

// Takes the pending bit from whoever holds it.  1: it was pending and is now
// ours; 0: it was idle and is now ours; -EAGAIN: someone is in the middle of
// queueing it, retry; -ENOENT: someone is cancelling it.  Returns with
// interrupts disabled (state in *flags) when >= 0.
int try_to_grab_pending(struct work_struct *work, bool is_dwork, unsigned long *flags)
{
    local_irq_save(*flags);

    if (is_dwork) {
        struct delayed_work *dwork = to_delayed_work(work);
        // The timer is irq-safe, so its callback cannot be running here.
        if (likely(del_timer(&dwork->timer)))
            return 1;
    }

    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
        return 0;

    struct worker_pool *pool = get_work_pool(work);
    if (!pool)
        goto fail;

    spin_lock(&pool->lock);
    {
        struct pool_workqueue *pwq = get_work_pwq(work);
        if (pwq && pwq->pool == pool) {
            // Keep nr_active right: a delayed item is activated before it
            // is taken off, so the accounting below releases an active slot.
            if (work_data(work) & WORK_STRUCT_DELAYED)
                pwq_activate_delayed_work(work);
            list_del_init(&work->entry);
            pwq_dec_nr_in_flight(pwq, get_work_color(work));
            set_work_pool_and_keep_pending(work, pool->id);
            spin_unlock(&pool->lock);
            return 1;
        }
    }
    spin_unlock(&pool->lock);
fail:
    local_irq_restore(*flags);
    if (work_is_canceling(work))
        return -ENOENT;
    cpu_relax();
    return -EAGAIN;
}

struct wq_barrier {
    struct work_struct work;
    struct completion done;
};

void wq_barrier_func(struct work_struct *work)
{
    struct wq_barrier *barr = container_of(work, struct wq_barrier, work);
    complete(&barr->done);
}

// Pool lock held.  The barrier goes behind target (inheriting its link) or,
// when target is executing, at the head of the worker's scheduled list.
void insert_wq_barrier(struct pool_workqueue *pwq, struct wq_barrier *barr, struct work_struct *target,
                       struct worker *worker)
{
    INIT_WORK(&barr->work, wq_barrier_func);
    __set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&barr->work));
    init_completion(&barr->done);

    struct list_head *head;
    unsigned long linked = 0;
    if (worker) {
        head = worker->scheduled.next;
    } else {
        bitmap_word *bits = work_data_bits(target);
        head = target->entry.next;
        linked = *bits & WORK_STRUCT_LINKED;
        __set_bit(WORK_STRUCT_LINKED_BIT, bits);
    }
    insert_work(pwq, &barr->work, head, (unsigned long)WORK_NO_COLOR << WORK_STRUCT_COLOR_SHIFT | linked);
}

bool start_flush_work(struct work_struct *work, struct wq_barrier *barr)
{
    struct worker *worker = nullptr;

    local_irq_disable();
    struct worker_pool *pool = get_work_pool(work);
    if (!pool) {
        local_irq_enable();
        return false;
    }

    spin_lock(&pool->lock);
    struct pool_workqueue *pwq = get_work_pwq(work);
    if (pwq) {
        if (unlikely(pwq->pool != pool))
            goto already_gone;
    } else {
        worker = find_worker_executing_work(pool, work);
        if (!worker)
            goto already_gone;
        pwq = worker->current_pwq;
    }
    insert_wq_barrier(pwq, barr, work, worker);
    spin_unlock_irq(&pool->lock);
    return true;
already_gone:
    spin_unlock_irq(&pool->lock);
    return false;
}

bool __cancel_work_timer(struct work_struct *work, bool is_dwork)
{
    unsigned long flags;
    int ret;

    do {
        ret = try_to_grab_pending(work, is_dwork, &flags);
        // Another canceller owns it: wait for that one, then look again.
        if (unlikely(ret == -ENOENT))
            flush_work(work);
    } while (unlikely(ret < 0));

    // Stealers that come now back off with -ENOENT.
    mark_work_canceling(work);
    local_irq_restore(flags);

    flush_work(work);
    clear_work_data(work);
    return ret;
}

} // namespace

extern "C" {

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
    bool ret = false;
    unsigned long flags;

    // The system workqueues are null until init_workqueues (an early
    // initcall): queueing sooner is a caller's fault, refused before the
    // pending bit is taken.
    if (WARN_ON_ONCE(!wq))
        return false;

    local_irq_save(flags);
    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) {
        __queue_work(cpu, wq, work);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

void delayed_work_timer_fn(unsigned long data)
{
    struct delayed_work *dwork = (struct delayed_work *)data;
    // Runs with interrupts disabled: the timer is irq-safe.
    __queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    struct work_struct *work = &dwork->work;
    bool ret = false;
    unsigned long flags;

    if (WARN_ON_ONCE(!wq))
        return false;

    local_irq_save(flags);
    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    unsigned long flags;
    int ret;

    if (WARN_ON_ONCE(!wq))
        return false;

    do {
        ret = try_to_grab_pending(&dwork->work, true, &flags);
    } while (unlikely(ret == -EAGAIN));

    if (likely(ret >= 0)) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        local_irq_restore(flags);
    }
    // -ENOENT: someone else is cancelling it; report it as pending.
    return ret != 0;
}

bool flush_work(struct work_struct *work)
{
    struct wq_barrier barr;
    if (start_flush_work(work, &barr)) {
        wait_for_completion(&barr.done);
        return true;
    }
    return false;
}

bool flush_delayed_work(struct delayed_work *dwork)
{
    local_irq_disable();
    if (del_timer_sync(&dwork->timer))
        __queue_work(dwork->cpu, dwork->wq, &dwork->work);
    local_irq_enable();
    return flush_work(&dwork->work);
}

bool cancel_work_sync(struct work_struct *work) { return __cancel_work_timer(work, false); }

bool cancel_delayed_work_sync(struct delayed_work *dwork) { return __cancel_work_timer(&dwork->work, true); }

bool cancel_delayed_work(struct delayed_work *dwork)
{
    unsigned long flags;
    int ret;

    do {
        ret = try_to_grab_pending(&dwork->work, true, &flags);
    } while (unlikely(ret == -EAGAIN));

    if (unlikely(ret < 0))
        return false;

    set_work_pool_and_clear_pending(&dwork->work, get_work_pool_id(&dwork->work));
    local_irq_restore(flags);
    return ret;
}

unsigned int work_busy(struct work_struct *work)
{
    unsigned int ret = 0;
    unsigned long flags;

    if (work_pending(work))
        ret |= WORK_BUSY_PENDING;

    local_irq_save(flags);
    struct worker_pool *pool = get_work_pool(work);
    if (pool) {
        spin_lock(&pool->lock);
        if (find_worker_executing_work(pool, work))
            ret |= WORK_BUSY_RUNNING;
        spin_unlock(&pool->lock);
    }
    local_irq_restore(flags);
    return ret;
}

bool workqueue_congested(int cpu, struct workqueue_struct *wq)
{
    preempt_disable();
    if (cpu == WORK_CPU_UNBOUND)
        cpu = raw_smp_processor_id();
    bool ret = !list_empty(&target_pwq(wq, cpu)->delayed_works);
    preempt_enable();
    return ret;
}

} // extern "C"

// ---- Flushing a whole workqueue.

namespace {

// wq->mutex held.  See flush_workqueue for the colour scheme.
bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_color, int work_color)
{
    bool wait = false;
    struct pool_workqueue *pwq;

    if (flush_color >= 0) {
        WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
        atomic_set(&wq->nr_pwqs_to_flush, 1);
    }

    list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
    {
        struct worker_pool *pool = pwq->pool;
        spin_lock_irq(&pool->lock);
        if (flush_color >= 0) {
            WARN_ON_ONCE(pwq->flush_color != -1);
            if (pwq->nr_in_flight[flush_color]) {
                pwq->flush_color = flush_color;
                atomic_inc(&wq->nr_pwqs_to_flush);
                wait = true;
            }
        }
        if (work_color >= 0) {
            WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
            pwq->work_color = work_color;
        }
        spin_unlock_irq(&pool->lock);
    }

    if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
        complete(&wq->first_flusher->done);
    return wait;
}

} // namespace

extern "C" {

// Each pwq hands out the workqueue's work colour to new items.  A flush
// takes the current colour, moves the work colour on and waits until no pwq
// has items of the taken colour.  The first flusher does the bookkeeping for
// everyone queued behind it; when all colours are in use, later flushers
// wait in the overflow list for a colour to come free.
void flush_workqueue(struct workqueue_struct *wq)
{
    struct wq_flusher this_flusher;
    INIT_LIST_HEAD(&this_flusher.list);
    this_flusher.flush_color = -1;
    init_completion(&this_flusher.done);

    mutex_lock(&wq->mutex);

    int next_color = work_next_color(wq->work_color);
    if (next_color != wq->flush_color) {
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
        this_flusher.flush_color = wq->work_color;
        wq->work_color = next_color;

        if (!wq->first_flusher) {
            WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
            wq->first_flusher = &this_flusher;
            if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
                // nothing to flush, done
                wq->flush_color = next_color;
                wq->first_flusher = nullptr;
                goto out_unlock;
            }
        } else {
            WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
            list_add_tail(&this_flusher.list, &wq->flusher_queue);
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }
    } else {
        list_add_tail(&this_flusher.list, &wq->flusher_overflow);
    }

    mutex_unlock(&wq->mutex);

    wait_for_completion(&this_flusher.done);

    // Only the first flusher has work left: passing the baton on.
    if (wq->first_flusher != &this_flusher)
        return;

    mutex_lock(&wq->mutex);
    if (wq->first_flusher != &this_flusher)
        goto out_unlock;

    wq->first_flusher = nullptr;

    WARN_ON_ONCE(!list_empty(&this_flusher.list));
    WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

    for (;;) {
        struct wq_flusher *next, *tmp;

        // complete every flusher of the colour just flushed
        list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list)
        {
            if (next->flush_color != wq->flush_color)
                break;
            list_del_init(&next->list);
            complete(&next->done);
        }

        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));

        wq->flush_color = work_next_color(wq->flush_color);

        if (!list_empty(&wq->flusher_overflow)) {
            // a colour came free: give it to the overflowed flushers
            list_for_each_entry(tmp, &wq->flusher_overflow, list) tmp->flush_color = wq->work_color;
            wq->work_color = work_next_color(wq->work_color);
            list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }

        if (list_empty(&wq->flusher_queue)) {
            WARN_ON_ONCE(wq->flush_color != wq->work_color);
            break;
        }

        next = list_first_entry(&wq->flusher_queue, struct wq_flusher, list);
        WARN_ON_ONCE(wq->flush_color == wq->work_color);
        WARN_ON_ONCE(wq->flush_color != next->flush_color);

        list_del_init(&next->list);
        wq->first_flusher = next;

        if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
            break;

        // nothing to wait for this colour: go on with the next
        wq->first_flusher = nullptr;
    }

out_unlock:
    mutex_unlock(&wq->mutex);
}

void flush_scheduled_work(void) { flush_workqueue(system_wq); }

void drain_workqueue(struct workqueue_struct *wq)
{
    unsigned int flush_cnt = 0;
    struct pool_workqueue *pwq;

    mutex_lock(&wq->mutex);
    if (!wq->nr_drainers++)
        wq->flags |= __WQ_DRAINING;
    mutex_unlock(&wq->mutex);
reflush:
    flush_workqueue(wq);

    mutex_lock(&wq->mutex);
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
    {
        spin_lock_irq(&pwq->pool->lock);
        bool drained = !pwq->nr_active && list_empty(&pwq->delayed_works);
        spin_unlock_irq(&pwq->pool->lock);

        if (drained)
            continue;

        if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
            pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name, flush_cnt);

        mutex_unlock(&wq->mutex);
        goto reflush;
    }

    if (!--wq->nr_drainers)
        wq->flags &= ~__WQ_DRAINING;
    mutex_unlock(&wq->mutex);
}

int schedule_on_each_cpu(work_func_t func)
{
    struct work_struct *works = alloc_percpu(struct work_struct);
    if (!works)
        return -ENOMEM;

    get_online_cpus();
    unsigned int cpu;
    for_each_online_cpu(cpu)
    {
        struct work_struct *work = per_cpu_ptr(works, cpu);
        INIT_WORK(work, func);
        schedule_work_on((int)cpu, work);
    }
    for_each_online_cpu(cpu) flush_work(per_cpu_ptr(works, cpu));
    put_online_cpus();
    free_percpu(works);
    return 0;
}
EXPORT_SYMBOL(schedule_on_each_cpu);

} // extern "C"

namespace {

struct work_for_cpu {
    struct work_struct work;
    long (*fn)(void *);
    void *arg;
    long ret;
};

void work_for_cpu_fn(struct work_struct *work)
{
    struct work_for_cpu *wfc = container_of(work, struct work_for_cpu, work);
    wfc->ret = wfc->fn(wfc->arg);
}

} // namespace

extern "C" {

long work_on_cpu(int cpu, long (*fn)(void *), void *arg)
{
    struct work_for_cpu wfc = {{}, fn, arg, 0};
    INIT_WORK(&wfc.work, work_for_cpu_fn);
    schedule_work_on(cpu, &wfc.work);
    flush_work(&wfc.work);
    return wfc.ret;
}

int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
    if (!in_interrupt()) {
        fn(&ew->work);
        return 0;
    }
    INIT_WORK(&ew->work, fn);
    schedule_work(&ew->work);
    return 1;
}

} // extern "C"

// ---- Pools, pwqs and workqueues.

namespace {

void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from)
{
    to->nice = from->nice;
    cpumask_copy(&to->cpumask, &from->cpumask);
    to->no_numa = from->no_numa;
}

u32 wqattrs_hash(const struct workqueue_attrs *attrs)
{
    u32 hash = jhash(&attrs->nice, sizeof(u32), 0);
    return jhash(attrs->cpumask.bits, 4, hash);
}

inline unsigned int unbound_pool_bucket(u32 hash) { return (u32)(hash * 0x9e370001U) >> (32 - UNBOUND_POOL_HASH_ORDER); }

bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b)
{
    return a->nice == b->nice && cpumask_equal(&a->cpumask, &b->cpumask);
}

int init_worker_pool(struct worker_pool *pool)
{
    spin_lock_init(&pool->lock);
    pool->id = -1;
    pool->cpu = -1;
    pool->node = -1;
    pool->flags |= POOL_DISASSOCIATED;
    INIT_LIST_HEAD(&pool->worklist);
    INIT_LIST_HEAD(&pool->idle_list);
    for (auto &bucket : pool->busy_hash)
        INIT_HLIST_HEAD(&bucket);

    init_timer_key(&pool->idle_timer, TIMER_DEFERRABLE, nullptr, nullptr);
    pool->idle_timer.function = idle_worker_timeout;
    pool->idle_timer.data = (unsigned long)pool;
    init_timer_key(&pool->mayday_timer, 0, nullptr, nullptr);
    pool->mayday_timer.function = pool_mayday_timeout;
    pool->mayday_timer.data = (unsigned long)pool;

    mutex_init(&pool->manager_arb);
    mutex_init(&pool->attach_mutex);
    INIT_LIST_HEAD(&pool->workers);

    ida_init(&pool->worker_ida);
    INIT_HLIST_NODE(&pool->hash_node);
    pool->refcnt = 1;

    pool->attrs = alloc_workqueue_attrs(GFP_KERNEL_CTX);
    return pool->attrs ? 0 : -ENOMEM;
}

// wq_pool_mutex held.
int worker_pool_assign_id(struct worker_pool *pool)
{
    int ret = idr_alloc(&worker_pool_idr, pool, 0, WORK_OFFQ_POOL_NONE_ID, GFP_KERNEL_CTX);
    if (ret >= 0) {
        pool->id = ret;
        return 0;
    }
    return ret;
}

void rcu_free_pool(struct rcu_head *rcu)
{
    struct worker_pool *pool = container_of(rcu, struct worker_pool, rcu);
    ida_destroy(&pool->worker_ida);
    free_workqueue_attrs(pool->attrs);
    kfree(pool);
}

// wq_pool_mutex held.
void put_unbound_pool(struct worker_pool *pool)
{
    struct completion detach_completion;
    init_completion(&detach_completion);
    struct worker *worker;

    if (--pool->refcnt)
        return;

    if (WARN_ON(!(pool->flags & POOL_DISASSOCIATED)) || WARN_ON(!list_empty(&pool->worklist)))
        return;

    if (pool->id >= 0)
        idr_remove(&worker_pool_idr, pool->id);
    hlist_del_init(&pool->hash_node);

    // With manager_arb held no worker can start managing, and so none
    // blocks on attach_mutex below.
    mutex_lock(&pool->manager_arb);

    spin_lock_irq(&pool->lock);
    while ((worker = first_idle_worker(pool)))
        destroy_worker(worker);
    WARN_ON(pool->nr_workers || pool->nr_idle);
    spin_unlock_irq(&pool->lock);

    mutex_lock(&pool->attach_mutex);
    if (!list_empty(&pool->workers))
        pool->detach_completion = &detach_completion;
    mutex_unlock(&pool->attach_mutex);

    if (pool->detach_completion)
        wait_for_completion(pool->detach_completion);

    mutex_unlock(&pool->manager_arb);

    del_timer_sync(&pool->idle_timer);
    del_timer_sync(&pool->mayday_timer);

    // get_work_pool reads pools with preemption disabled.
    call_rcu_sched(&pool->rcu, rcu_free_pool);
}

// wq_pool_mutex held.  A shared pool with these attributes, or a new one.
struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs)
{
    u32 hash = wqattrs_hash(attrs);
    struct hlist_head *bucket = &unbound_pool_hash[unbound_pool_bucket(hash)];
    struct worker_pool *pool;

    hlist_for_each_entry(pool, bucket, hash_node)
    {
        if (wqattrs_equal(pool->attrs, attrs)) {
            pool->refcnt++;
            return pool;
        }
    }

    pool = (struct worker_pool *)kzalloc(sizeof(*pool), GFP_KERNEL_CTX);
    if (!pool || init_worker_pool(pool) < 0)
        goto fail;

    copy_workqueue_attrs(pool->attrs, attrs);
    pool->attrs->no_numa = false;

    if (worker_pool_assign_id(pool) < 0)
        goto fail;
    if (create_and_start_worker(pool) < 0)
        goto fail;

    hlist_add_head(&pool->hash_node, bucket);
    return pool;
fail:
    if (pool)
        put_unbound_pool(pool);
    return nullptr;
}

void rcu_free_pwq(struct rcu_head *rcu)
{
    kmem_cache_free(pwq_cache, container_of(rcu, struct pool_workqueue, rcu));
}

void pwq_unbound_release_workfn(struct work_struct *work)
{
    struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, unbound_release_work);
    struct workqueue_struct *wq = pwq->wq;
    struct worker_pool *pool = pwq->pool;

    if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND)))
        return;

    mutex_lock(&wq->mutex);
    list_del_rcu(&pwq->pwqs_node);
    bool is_last = list_empty(&wq->pwqs);
    mutex_unlock(&wq->mutex);

    mutex_lock(&wq_pool_mutex);
    put_unbound_pool(pool);
    mutex_unlock(&wq_pool_mutex);

    call_rcu_sched(&pwq->rcu, rcu_free_pwq);

    // Destruction left the workqueue to its last pwq.
    if (is_last) {
        free_workqueue_attrs(wq->unbound_attrs);
        kfree(wq);
    }
}

// wq->mutex held.
void pwq_adjust_max_active(struct pool_workqueue *pwq)
{
    struct workqueue_struct *wq = pwq->wq;
    bool freezable = wq->flags & WQ_FREEZABLE;

    if (!freezable && pwq->max_active == wq->saved_max_active)
        return;

    spin_lock_irq(&pwq->pool->lock);
    if (!freezable || !workqueue_freezing) {
        pwq->max_active = wq->saved_max_active;
        while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
            pwq_activate_first_delayed(pwq);
        wake_up_worker(pwq->pool);
    } else {
        pwq->max_active = 0;
    }
    spin_unlock_irq(&pwq->pool->lock);
}

void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct worker_pool *pool)
{
    memset(pwq, 0, sizeof(*pwq));
    pwq->pool = pool;
    pwq->wq = wq;
    pwq->flush_color = -1;
    pwq->refcnt = 1;
    INIT_LIST_HEAD(&pwq->delayed_works);
    INIT_LIST_HEAD(&pwq->pwqs_node);
    INIT_LIST_HEAD(&pwq->mayday_node);
    INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

// wq->mutex held.
void link_pwq(struct pool_workqueue *pwq)
{
    struct workqueue_struct *wq = pwq->wq;
    if (!list_empty(&pwq->pwqs_node))
        return;
    pwq->work_color = wq->work_color;
    pwq_adjust_max_active(pwq);
    list_add_rcu(&pwq->pwqs_node, &wq->pwqs);
}

// wq_pool_mutex held.
struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
    struct worker_pool *pool = get_unbound_pool(attrs);
    if (!pool)
        return nullptr;

    struct pool_workqueue *pwq = (struct pool_workqueue *)kmem_cache_alloc(pwq_cache, GFP_KERNEL_CTX);
    if (!pwq) {
        put_unbound_pool(pool);
        return nullptr;
    }
    BUG_ON((unsigned long)pwq & WORK_STRUCT_FLAG_MASK);
    init_pwq(pwq, wq, pool);
    return pwq;
}

} // namespace

extern "C" {

struct workqueue_struct *system_wq;
struct workqueue_struct *system_highpri_wq;
struct workqueue_struct *system_long_wq;
struct workqueue_struct *system_unbound_wq;
struct workqueue_struct *system_freezable_wq;
struct workqueue_struct *system_power_efficient_wq;
struct workqueue_struct *system_freezable_power_efficient_wq;

struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask)
{
    struct workqueue_attrs *attrs = (struct workqueue_attrs *)kzalloc(sizeof(*attrs), gfp_mask);
    if (attrs)
        cpumask_copy(&attrs->cpumask, cpu_possible_mask);
    return attrs;
}

void free_workqueue_attrs(struct workqueue_attrs *attrs) { kfree(attrs); }

int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
    int lim = WQ_MAX_ACTIVE;
    if (flags & WQ_UNBOUND)
        lim = wq_unbound_max_active();

    if (max_active < 1 || max_active > lim)
        pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
                max_active, name, 1, lim);
    return max_active < 1 ? 1 : max_active > lim ? lim : max_active;
}

int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
    if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
        return -EINVAL;
    // An ordered workqueue keeps its one pwq: its order depends on it.
    if (WARN_ON((wq->flags & __WQ_ORDERED) && !list_empty(&wq->pwqs)))
        return -EINVAL;

    struct workqueue_attrs *new_attrs = alloc_workqueue_attrs(GFP_KERNEL_CTX);
    struct workqueue_attrs *tmp_attrs = alloc_workqueue_attrs(GFP_KERNEL_CTX);
    struct pool_workqueue *pwq_tbl[1] = {nullptr};
    struct pool_workqueue *dfl_pwq = nullptr;
    struct pool_workqueue *old_node_pwq, *old_dfl_pwq;
    int ret = -ENOMEM;

    if (!new_attrs || !tmp_attrs)
        goto out_free;

    copy_workqueue_attrs(new_attrs, attrs);
    cpumask_and(&new_attrs->cpumask, &new_attrs->cpumask, cpu_possible_mask);
    copy_workqueue_attrs(tmp_attrs, new_attrs);

    get_online_cpus();
    mutex_lock(&wq_pool_mutex);

    dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
    if (!dfl_pwq) {
        mutex_unlock(&wq_pool_mutex);
        put_online_cpus();
        goto out_free;
    }
    // One memory node: the node's pwq is the default one.
    dfl_pwq->refcnt++;
    pwq_tbl[0] = dfl_pwq;

    mutex_lock(&wq->mutex);
    copy_workqueue_attrs(wq->unbound_attrs, new_attrs);
    link_pwq(pwq_tbl[0]);
    old_node_pwq = wq->numa_pwq_tbl[0];
    rcu_assign_pointer(wq->numa_pwq_tbl[0], pwq_tbl[0]);
    link_pwq(dfl_pwq);
    old_dfl_pwq = wq->dfl_pwq;
    wq->dfl_pwq = dfl_pwq;
    mutex_unlock(&wq->mutex);

    // Items still on the old pwqs finish there; the last reference
    // releases them.
    put_pwq_unlocked(old_node_pwq);
    put_pwq_unlocked(old_dfl_pwq);

    mutex_unlock(&wq_pool_mutex);
    put_online_cpus();
    ret = 0;
out_free:
    free_workqueue_attrs(tmp_attrs);
    free_workqueue_attrs(new_attrs);
    return ret;
}

} // extern "C"

// A workqueue published on the "workqueue" bus: its device and the files
// that show and set its limit and, when unbound, its attributes.
struct wq_device {
    struct workqueue_struct *wq;
    struct device dev;
};

namespace {

constexpr size_t WQ_ATTR_BUF = 4096;

struct workqueue_struct *dev_to_wq(struct device *dev) { return container_of(dev, struct wq_device, dev)->wq; }

ssize_t per_cpu_show(struct device *dev, struct device_attribute *, char *buf)
{
    return scnprintf(buf, WQ_ATTR_BUF, "%d\n", !(dev_to_wq(dev)->flags & WQ_UNBOUND));
}

ssize_t max_active_show(struct device *dev, struct device_attribute *, char *buf)
{
    return scnprintf(buf, WQ_ATTR_BUF, "%d\n", dev_to_wq(dev)->saved_max_active);
}

ssize_t max_active_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    int val;
    if (sscanf(buf, "%d", &val) != 1 || val <= 0)
        return -EINVAL;
    workqueue_set_max_active(dev_to_wq(dev), val);
    return count;
}

struct device_attribute dev_attr_per_cpu = {{"per_cpu", 0444}, per_cpu_show, nullptr};
struct device_attribute dev_attr_max_active = {{"max_active", 0644}, max_active_show, max_active_store};
struct attribute *wq_sysfs_attrs[] = {&dev_attr_per_cpu.attr, &dev_attr_max_active.attr, nullptr};
const struct attribute_group wq_sysfs_group = {nullptr, nullptr, wq_sysfs_attrs, nullptr};
const struct attribute_group *wq_sysfs_groups[] = {&wq_sysfs_group, nullptr};

ssize_t wq_pool_ids_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    int written;

    // One memory node: node 0 and the pool of its pwq.
    rcu_read_lock_sched();
    written = scnprintf(buf, WQ_ATTR_BUF, "%s%d:%d", "", 0, rcu_dereference(wq->numa_pwq_tbl[0])->pool->id);
    rcu_read_unlock_sched();
    written += scnprintf(buf + written, WQ_ATTR_BUF - written, "\n");
    return written;
}

ssize_t wq_nice_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    mutex_lock(&wq->mutex);
    int written = scnprintf(buf, WQ_ATTR_BUF, "%d\n", wq->unbound_attrs->nice);
    mutex_unlock(&wq->mutex);
    return written;
}

// Writes start from a copy of the current attributes.
struct workqueue_attrs *wq_sysfs_prep_attrs(struct workqueue_struct *wq)
{
    struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL_CTX);
    if (!attrs)
        return nullptr;
    mutex_lock(&wq->mutex);
    copy_workqueue_attrs(attrs, wq->unbound_attrs);
    mutex_unlock(&wq->mutex);
    return attrs;
}

ssize_t wq_nice_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
    int ret;

    if (!attrs)
        return -ENOMEM;
    if (sscanf(buf, "%d", &attrs->nice) == 1 && attrs->nice >= -20 && attrs->nice <= 19)
        ret = apply_workqueue_attrs(wq, attrs);
    else
        ret = -EINVAL;
    free_workqueue_attrs(attrs);
    return ret ?: static_cast<ssize_t>(count);
}

ssize_t wq_cpumask_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    mutex_lock(&wq->mutex);
    int written = cpumask_scnprintf(buf, WQ_ATTR_BUF, &wq->unbound_attrs->cpumask);
    mutex_unlock(&wq->mutex);
    written += scnprintf(buf + written, WQ_ATTR_BUF - written, "\n");
    return written;
}

ssize_t wq_cpumask_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
    if (!attrs)
        return -ENOMEM;
    int ret = cpumask_parse(buf, &attrs->cpumask);
    if (!ret)
        ret = apply_workqueue_attrs(wq, attrs);
    free_workqueue_attrs(attrs);
    return ret ?: static_cast<ssize_t>(count);
}

ssize_t wq_numa_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    mutex_lock(&wq->mutex);
    int written = scnprintf(buf, WQ_ATTR_BUF, "%d\n", !wq->unbound_attrs->no_numa);
    mutex_unlock(&wq->mutex);
    return written;
}

ssize_t wq_numa_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
    int v, ret;

    if (!attrs)
        return -ENOMEM;
    ret = -EINVAL;
    if (sscanf(buf, "%d", &v) == 1) {
        attrs->no_numa = !v;
        ret = apply_workqueue_attrs(wq, attrs);
    }
    free_workqueue_attrs(attrs);
    return ret ?: static_cast<ssize_t>(count);
}

struct device_attribute wq_sysfs_unbound_attrs[] = {
    {{"pool_ids", 0444}, wq_pool_ids_show, nullptr},
    {{"nice", 0644}, wq_nice_show, wq_nice_store},
    {{"cpumask", 0644}, wq_cpumask_show, wq_cpumask_store},
    {{"numa", 0644}, wq_numa_show, wq_numa_store},
    {{nullptr, 0}, nullptr, nullptr},
};

struct bus_type wq_subsys = {};

void wq_device_release(struct device *dev) { kfree(container_of(dev, struct wq_device, dev)); }

int __init wq_sysfs_init(void)
{
    wq_subsys.name = "workqueue";
    wq_subsys.dev_groups = wq_sysfs_groups;
    return subsys_virtual_register(&wq_subsys, nullptr);
}

} // namespace

core_initcall(wq_sysfs_init);

extern "C" {

int workqueue_sysfs_register(struct workqueue_struct *wq)
{
    struct wq_device *wq_dev;
    int ret;

    // Ordered workqueues keep max_active at 1: no knobs for them.
    if (WARN_ON(wq->flags & __WQ_ORDERED))
        return -EINVAL;

    wq->wq_dev = wq_dev = static_cast<struct wq_device *>(kzalloc(sizeof(*wq_dev), GFP_KERNEL_CTX));
    if (!wq_dev)
        return -ENOMEM;
    wq_dev->wq = wq;
    wq_dev->dev.bus = &wq_subsys;
    wq_dev->dev.init_name = wq->name;
    wq_dev->dev.release = wq_device_release;

    // The "add" event waits until every file is there.
    dev_set_uevent_suppress(&wq_dev->dev, true);
    ret = device_register(&wq_dev->dev);
    if (ret) {
        kfree(wq_dev);
        wq->wq_dev = nullptr;
        return ret;
    }

    if (wq->flags & WQ_UNBOUND) {
        for (struct device_attribute *attr = wq_sysfs_unbound_attrs; attr->attr.name; attr++) {
            ret = device_create_file(&wq_dev->dev, attr);
            if (ret) {
                device_unregister(&wq_dev->dev);
                wq->wq_dev = nullptr;
                return ret;
            }
        }
    }

    dev_set_uevent_suppress(&wq_dev->dev, false);
    kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
    return 0;
}

} // extern "C"

namespace {

int alloc_and_link_pwqs(struct workqueue_struct *wq)
{
    bool highpri = wq->flags & WQ_HIGHPRI;

    if (!(wq->flags & WQ_UNBOUND)) {
        wq->cpu_pwqs = alloc_percpu(struct pool_workqueue);
        if (!wq->cpu_pwqs)
            return -ENOMEM;
        unsigned int cpu;
        for_each_possible_cpu(cpu)
        {
            struct pool_workqueue *pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
            init_pwq(pwq, wq, wq_cpu_pool((int)cpu, highpri));
            mutex_lock(&wq->mutex);
            link_pwq(pwq);
            mutex_unlock(&wq->mutex);
        }
        return 0;
    }
    if (wq->flags & __WQ_ORDERED) {
        int ret = apply_workqueue_attrs(wq, ordered_wq_attrs[highpri]);
        WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
             "ordering guarantee broken for workqueue %s\n", wq->name);
        return ret;
    }
    return apply_workqueue_attrs(wq, unbound_std_wq_attrs[highpri]);
}

} // namespace

extern "C" {

struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active,
                                               struct lock_class_key *key, const char *lock_name, ...)
{
    (void)key;
    if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
        flags |= WQ_UNBOUND;

    struct workqueue_struct *wq = (struct workqueue_struct *)kzalloc(sizeof(*wq), GFP_KERNEL_CTX);
    if (!wq)
        return nullptr;
    if (flags & WQ_UNBOUND) {
        wq->unbound_attrs = alloc_workqueue_attrs(GFP_KERNEL_CTX);
        if (!wq->unbound_attrs)
            goto err_free_wq;
    }

    {
        va_list args;
        va_start(args, lock_name);
        vsnprintf(wq->name, sizeof(wq->name), fmt, args);
        va_end(args);
    }

    max_active = max_active ?: (int)WQ_DFL_ACTIVE;
    max_active = wq_clamp_max_active(max_active, flags, wq->name);

    wq->flags = flags;
    wq->saved_max_active = max_active;
    mutex_init(&wq->mutex);
    atomic_set(&wq->nr_pwqs_to_flush, 0);
    INIT_LIST_HEAD(&wq->pwqs);
    INIT_LIST_HEAD(&wq->flusher_queue);
    INIT_LIST_HEAD(&wq->flusher_overflow);
    INIT_LIST_HEAD(&wq->maydays);
    INIT_LIST_HEAD(&wq->list);

    if (alloc_and_link_pwqs(wq) < 0)
        goto err_free_wq;

    if (flags & WQ_MEM_RECLAIM) {
        struct worker *rescuer = alloc_worker();
        if (!rescuer)
            goto err_destroy;
        rescuer->rescue_wq = wq;
        rescuer->task = kthread_create(rescuer_thread, rescuer, "%s", wq->name);
        if (IS_ERR(rescuer->task)) {
            kfree(rescuer);
            goto err_destroy;
        }
        wq->rescuer = rescuer;
        rescuer->task->flags |= PF_NO_SETAFFINITY;
        wake_up_process(rescuer->task);
    }

    if ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register(wq))
        goto err_destroy;

    // A freeze in progress applies to the new workqueue too.
    mutex_lock(&wq_pool_mutex);
    {
        struct pool_workqueue *pwq;
        mutex_lock(&wq->mutex);
        list_for_each_entry(pwq, &wq->pwqs, pwqs_node) pwq_adjust_max_active(pwq);
        mutex_unlock(&wq->mutex);
    }
    list_add(&wq->list, &workqueues);
    mutex_unlock(&wq_pool_mutex);
    return wq;

err_free_wq:
    free_workqueue_attrs(wq->unbound_attrs);
    kfree(wq);
    return nullptr;
err_destroy:
    destroy_workqueue(wq);
    return nullptr;
}

void destroy_workqueue(struct workqueue_struct *wq)
{
    struct pool_workqueue *pwq;

    drain_workqueue(wq);

    mutex_lock(&wq->mutex);
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
    {
        for (int i = 0; i < (int)WORK_NR_COLORS; i++) {
            if (WARN_ON(pwq->nr_in_flight[i])) {
                mutex_unlock(&wq->mutex);
                return;
            }
        }
        if (WARN_ON(pwq != wq->dfl_pwq && pwq->refcnt > 1) || WARN_ON(pwq->nr_active) ||
            WARN_ON(!list_empty(&pwq->delayed_works))) {
            mutex_unlock(&wq->mutex);
            return;
        }
    }
    mutex_unlock(&wq->mutex);

    // Unlinked only now, so that a freeze racing with the flushes above
    // still sees it.
    mutex_lock(&wq_pool_mutex);
    list_del_init(&wq->list);
    mutex_unlock(&wq_pool_mutex);

    if (wq->wq_dev) {
        struct wq_device *wq_dev = wq->wq_dev;
        wq->wq_dev = nullptr;
        device_unregister(&wq_dev->dev);
    }

    if (wq->rescuer) {
        kthread_stop(wq->rescuer->task);
        kfree(wq->rescuer);
        wq->rescuer = nullptr;
    }

    if (!(wq->flags & WQ_UNBOUND)) {
        free_percpu(wq->cpu_pwqs);
        kfree(wq);
        return;
    }

    // The last pwq's release frees the workqueue; nothing may touch it
    // after the second put.
    pwq = wq->numa_pwq_tbl[0];
    RCU_INIT_POINTER(wq->numa_pwq_tbl[0], nullptr);
    put_pwq_unlocked(pwq);

    pwq = wq->dfl_pwq;
    wq->dfl_pwq = nullptr;
    put_pwq_unlocked(pwq);
}

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
    if (WARN_ON(wq->flags & __WQ_ORDERED))
        return;
    max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);

    mutex_lock(&wq->mutex);
    wq->saved_max_active = max_active;
    struct pool_workqueue *pwq;
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) pwq_adjust_max_active(pwq);
    mutex_unlock(&wq->mutex);
}

bool current_is_workqueue_rescuer(void)
{
    struct worker *worker = wq_task_worker(current);
    return worker && worker->rescue_wq;
}

void set_worker_desc(const char *fmt, ...)
{
    struct worker *worker = wq_task_worker(current);
    if (!worker)
        return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
    va_end(args);
    worker->desc_valid = true;
}

// For task dumps: the task may be anything, so every read is fault-safe.
void print_worker_info(const char *log_lvl, struct task_struct *task)
{
    work_func_t fn = nullptr;
    char name[WQ_NAME_LEN] = {};
    char desc[WORKER_DESC_LEN] = {};
    struct pool_workqueue *pwq = nullptr;
    struct workqueue_struct *wq = nullptr;
    bool desc_valid = false;

    if (!(task->flags & PF_WQ_WORKER))
        return;

    struct worker *worker = (struct worker *)probe_kthread_data(task);
    probe_kernel_read(&fn, &worker->current_func, sizeof(fn));
    probe_kernel_read(&pwq, &worker->current_pwq, sizeof(pwq));
    probe_kernel_read(&wq, &pwq->wq, sizeof(wq));
    probe_kernel_read(name, wq->name, sizeof(name) - 1);

    probe_kernel_read(&desc_valid, &worker->desc_valid, sizeof(desc_valid));
    if (desc_valid)
        probe_kernel_read(desc, worker->desc, sizeof(desc) - 1);

    if (fn || name[0] || desc[0]) {
        printk("%sWorkqueue: %s %pf", log_lvl, name, (void *)fn);
        if (desc[0])
            pr_cont(" (%s)", desc);
        pr_cont("\n");
    }
}

void wq_worker_waking_up(struct task_struct *task, int cpu)
{
    struct worker *worker = (struct worker *)kthread_data(task);
    if (!(worker->flags & WORKER_NOT_RUNNING)) {
        WARN_ON_ONCE(worker->pool->cpu != cpu);
        atomic_inc(&worker->pool->nr_running);
    }
}

// Only the pool's own CPU touches idle_list while this worker is
// concurrency-managed, so it is read here without the pool lock.
struct task_struct *wq_worker_sleeping(struct task_struct *task, int cpu)
{
    struct worker *worker = (struct worker *)kthread_data(task);
    if (worker->flags & WORKER_NOT_RUNNING)
        return nullptr;
    if (WARN_ON_ONCE(cpu != raw_smp_processor_id()))
        return nullptr;

    struct worker_pool *pool = worker->pool;
    struct worker *to_wakeup = nullptr;
    if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist))
        to_wakeup = first_idle_worker(pool);
    return to_wakeup ? to_wakeup->task : nullptr;
}

// ---- Freezing.

void freeze_workqueues_begin(void)
{
    struct workqueue_struct *wq;
    struct pool_workqueue *pwq;

    mutex_lock(&wq_pool_mutex);
    WARN_ON_ONCE(workqueue_freezing);
    workqueue_freezing = true;
    list_for_each_entry(wq, &workqueues, list)
    {
        mutex_lock(&wq->mutex);
        list_for_each_entry(pwq, &wq->pwqs, pwqs_node) pwq_adjust_max_active(pwq);
        mutex_unlock(&wq->mutex);
    }
    mutex_unlock(&wq_pool_mutex);
}

bool freeze_workqueues_busy(void)
{
    bool busy = false;
    struct workqueue_struct *wq;
    struct pool_workqueue *pwq;

    mutex_lock(&wq_pool_mutex);
    WARN_ON_ONCE(!workqueue_freezing);
    list_for_each_entry(wq, &workqueues, list)
    {
        if (!(wq->flags & WQ_FREEZABLE))
            continue;
        preempt_disable();
        list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
        {
            WARN_ON_ONCE(pwq->nr_active < 0);
            if (pwq->nr_active) {
                busy = true;
                break;
            }
        }
        preempt_enable();
        if (busy)
            break;
    }
    mutex_unlock(&wq_pool_mutex);
    return busy;
}

void thaw_workqueues(void)
{
    struct workqueue_struct *wq;
    struct pool_workqueue *pwq;

    mutex_lock(&wq_pool_mutex);
    if (workqueue_freezing) {
        workqueue_freezing = false;
        list_for_each_entry(wq, &workqueues, list)
        {
            mutex_lock(&wq->mutex);
            list_for_each_entry(pwq, &wq->pwqs, pwqs_node) pwq_adjust_max_active(pwq);
            mutex_unlock(&wq->mutex);
        }
    }
    mutex_unlock(&wq_pool_mutex);
}

} // extern "C"

// ---- CPU hot-plug.

namespace {

// Runs on the CPU going down: its pools turn into unbound ones.
void wq_unbind_fn(struct work_struct *)
{
    int cpu = raw_smp_processor_id();
    for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
        struct worker_pool *pool = wq_cpu_pool(cpu, i);
        struct worker *worker;

        WARN_ON_ONCE(cpu != pool->cpu);
        mutex_lock(&pool->attach_mutex);
        spin_lock_irq(&pool->lock);
        list_for_each_entry(worker, &pool->workers, node) worker->flags |= WORKER_UNBOUND;
        pool->flags |= POOL_DISASSOCIATED;
        spin_unlock_irq(&pool->lock);
        mutex_unlock(&pool->attach_mutex);

        // Workers that went to sleep before must be off the CPU before the
        // count is zeroed.
        schedule();
        atomic_set(&pool->nr_running, 0);

        spin_lock_irq(&pool->lock);
        wake_up_worker(pool);
        spin_unlock_irq(&pool->lock);
    }
}

// attach_mutex held.
void rebind_workers(struct worker_pool *pool)
{
    struct worker *worker;

    list_for_each_entry(worker, &pool->workers, node)
        WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask) < 0);

    spin_lock_irq(&pool->lock);
    list_for_each_entry(worker, &pool->workers, node)
    {
        unsigned int worker_flags = worker->flags;
        // An idle worker is woken so that it migrates now.
        if (worker_flags & WORKER_IDLE)
            wake_up_process(worker->task);
        if (WARN_ON_ONCE(!(worker_flags & WORKER_UNBOUND)))
            continue;
        // One store: the worker reads its flags without the lock.  It
        // clears REBOUND itself and so comes back under concurrency
        // management.
        worker_flags |= WORKER_REBOUND;
        worker_flags &= ~WORKER_UNBOUND;
        WRITE_ONCE(worker->flags, worker_flags);
    }
    spin_unlock_irq(&pool->lock);
}

void restore_unbound_workers_cpumask(struct worker_pool *pool, int cpu)
{
    struct cpumask cpumask;
    struct worker *worker;

    if (!cpumask_test_cpu((unsigned int)cpu, &pool->attrs->cpumask))
        return;
    cpumask_and(&cpumask, &pool->attrs->cpumask, cpu_online_mask);
    if (cpumask_weight(&cpumask) != 1)
        return;
    list_for_each_entry(worker, &pool->workers, node)
        WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask) < 0);
}

int restore_pool(int, void *p, void *data)
{
    struct worker_pool *pool = (struct worker_pool *)p;
    int cpu = (int)(long)data;

    mutex_lock(&pool->attach_mutex);
    if (pool->cpu == cpu) {
        spin_lock_irq(&pool->lock);
        pool->flags &= ~POOL_DISASSOCIATED;
        spin_unlock_irq(&pool->lock);
        rebind_workers(pool);
    } else if (pool->cpu < 0) {
        restore_unbound_workers_cpumask(pool, cpu);
    }
    mutex_unlock(&pool->attach_mutex);
    return 0;
}

int workqueue_cpu_up_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;

    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
            struct worker_pool *pool = wq_cpu_pool(cpu, i);
            if (pool->nr_workers)
                continue;
            if (create_and_start_worker(pool) < 0)
                return NOTIFY_BAD;
        }
        break;
    case CPU_DOWN_FAILED:
    case CPU_ONLINE:
        mutex_lock(&wq_pool_mutex);
        idr_for_each(&worker_pool_idr, restore_pool, hcpu);
        mutex_unlock(&wq_pool_mutex);
        break;
    }
    return NOTIFY_OK;
}

int workqueue_cpu_down_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;

    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_DOWN_PREPARE: {
        struct work_struct unbind_work;
        INIT_WORK(&unbind_work, wq_unbind_fn);
        queue_work_on(cpu, system_highpri_wq, &unbind_work);
        flush_work(&unbind_work);
        break;
    }
    }
    return NOTIFY_OK;
}

struct notifier_block workqueue_cpu_up_nb = {workqueue_cpu_up_callback, nullptr, 5};
struct notifier_block workqueue_cpu_down_nb = {workqueue_cpu_down_callback, nullptr, -5};

struct workqueue_attrs *__init alloc_std_attrs(int nice, bool no_numa)
{
    struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL_CTX);
    BUG_ON(!attrs);
    attrs->nice = nice;
    attrs->no_numa = no_numa;
    return attrs;
}

int __init init_workqueues()
{
    const int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};

    pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue), alignof(struct pool_workqueue),
                                  SLAB_PANIC_ON_FAILURE, nullptr);

    register_cpu_notifier(&workqueue_cpu_up_nb);
    register_cpu_notifier(&workqueue_cpu_down_nb);

    unsigned int cpu;
    for_each_possible_cpu(cpu)
    {
        for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
            struct worker_pool *pool = wq_cpu_pool((int)cpu, i);
            BUG_ON(init_worker_pool(pool));
            pool->cpu = (int)cpu;
            cpumask_clear(&pool->attrs->cpumask);
            cpumask_set_cpu(cpu, &pool->attrs->cpumask);
            pool->attrs->nice = std_nice[i];
            pool->node = 0;

            mutex_lock(&wq_pool_mutex);
            BUG_ON(worker_pool_assign_id(pool));
            mutex_unlock(&wq_pool_mutex);
        }
    }

    for_each_online_cpu(cpu)
    {
        for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
            struct worker_pool *pool = wq_cpu_pool((int)cpu, i);
            pool->flags &= ~POOL_DISASSOCIATED;
            BUG_ON(create_and_start_worker(pool) < 0);
        }
    }

    for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
        unbound_std_wq_attrs[i] = alloc_std_attrs(std_nice[i], false);
        ordered_wq_attrs[i] = alloc_std_attrs(std_nice[i], true);
    }

    system_wq = alloc_workqueue("events", 0, 0);
    system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
    system_long_wq = alloc_workqueue("events_long", 0, 0);
    system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, wq_unbound_max_active());
    system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
    system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
    system_freezable_power_efficient_wq =
        alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
    BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq ||
           !system_power_efficient_wq || !system_freezable_power_efficient_wq);
    return 0;
}

} // namespace

early_initcall(init_workqueues);

module_param_named(power_efficient, wq_power_efficient, bool, 0444);
module_param_named(disable_numa, wq_disable_numa, bool, 0444);
