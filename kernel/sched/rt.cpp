// The real-time class: one FIFO list per priority, round-robin rotation,
// the runtime limit per period with its throttling timer, and the CPU
// online/offline steps.
//
// A CPU holding more than one real-time task of which one could run
// elsewhere is overloaded: it pushes the waiting ones to CPUs running less
// urgent work (found through the root domain's priority map), and a CPU
// that lowers its priority pulls from the overloaded ones.
#include "sched.h"

#include <tovix/bug.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/math64.h>
#include <tovix/printk.h>
#include <tovix/sched_signal.h>
#include <uapi/tovix/resource.h>

extern "C" {

int sched_rr_timeslice = RR_TIMESLICE;
// Real-time throttling: 950 ms of every second, in µs.
int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
struct rt_bandwidth def_rt_bandwidth;

} // extern "C"

namespace {

constexpr u64 RUNTIME_INF = ~0ULL;

enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer);

inline struct task_struct *rt_task_of(struct sched_rt_entity *rt_se)
{
    return container_of(rt_se, struct task_struct, rt);
}
inline struct rq *rq_of_rt_rq(struct rt_rq *rt_rq) { return container_of(rt_rq, struct rq, rt); }
inline bool on_rt_rq(const struct sched_rt_entity *rt_se) { return !list_empty(&rt_se->run_list); }
inline bool rt_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }
inline bitmap_word *prio_bits(struct rt_prio_array *a) { return (bitmap_word *)a->bitmap; }

} // namespace

extern "C" {

void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime)
{
    rt_b->rt_period = (s64)period;
    rt_b->rt_runtime = runtime;
    raw_spin_lock_init(&rt_b->rt_runtime_lock);
    hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    rt_b->rt_period_timer.function = sched_rt_period_timer;
}

void init_rt_rq(struct rt_rq *rt_rq, struct rq *)
{
    struct rt_prio_array *array = &rt_rq->active;
    for (int i = 0; i < MAX_RT_PRIO; i++) {
        INIT_LIST_HEAD(array->queue + i);
        __clear_bit(i, prio_bits(array));
    }
    // The search for the most urgent list stops at this bit.
    __set_bit(MAX_RT_PRIO, prio_bits(array));
    rt_rq->highest_prio.curr = MAX_RT_PRIO;
    rt_rq->highest_prio.next = MAX_RT_PRIO;
    rt_rq->rt_nr_running = 0;
    rt_rq->rt_nr_migratory = 0;
    rt_rq->rt_nr_total = 0;
    rt_rq->overloaded = 0;
    plist_head_init(&rt_rq->pushable_tasks);
    rt_rq->rt_queued = 0;
    rt_rq->rt_time = 0;
    rt_rq->rt_throttled = 0;
    rt_rq->rt_runtime = 0;
    raw_spin_lock_init(&rt_rq->rt_runtime_lock);
}


void start_bandwidth_timer(struct hrtimer *period_timer, ktime_t period)
{
    while (!hrtimer_active(period_timer)) {
        ktime_t now = period_timer->base->get_time();
        hrtimer_forward(period_timer, now, period);
        ktime_t soft = hrtimer_get_softexpires(period_timer);
        ktime_t hard = hrtimer_get_expires(period_timer);
        // No wake-up of the timer soft interrupt: callers hold a run-queue lock.
        __hrtimer_start_range_ns(period_timer, soft, (unsigned long)(hard - soft), HRTIMER_MODE_ABS_PINNED, 0);
    }
}

bool sched_rt_bandwidth_account(struct rt_rq *rt_rq)
{
    return hrtimer_active(&def_rt_bandwidth.rt_period_timer) || rt_rq->rt_time < def_rt_bandwidth.rt_runtime;
}

} // extern "C"

namespace {

// ---- Borrowing runtime.

// Takes a share of the spare runtime of the root domain's other CPUs,
// up to one whole period.  rt_rq's runtime lock is not held.
void do_balance_runtime(struct rt_rq *rt_rq)
{
    struct root_domain *rd = rq_of_rt_rq(rt_rq)->rd;
    struct rt_bandwidth *rt_b = &def_rt_bandwidth;
    unsigned int weight = cpumask_weight(&rd->span);
    u64 rt_period = (u64)rt_b->rt_period;
    unsigned int i;

    raw_spin_lock(&rt_b->rt_runtime_lock);
    for_each_cpu(i, &rd->span) {
        struct rt_rq *iter = &cpu_rq(i)->rt;
        if (iter == rt_rq)
            continue;
        raw_spin_lock(&iter->rt_runtime_lock);
        if (iter->rt_runtime != RUNTIME_INF) {
            s64 diff = (s64)(iter->rt_runtime - iter->rt_time);
            if (diff > 0) {
                diff = (s64)div64_u64((u64)diff, weight);
                if (rt_rq->rt_runtime + (u64)diff > rt_period)
                    diff = (s64)(rt_period - rt_rq->rt_runtime);
                iter->rt_runtime -= (u64)diff;
                rt_rq->rt_runtime += (u64)diff;
                if (rt_rq->rt_runtime == rt_period) {
                    raw_spin_unlock(&iter->rt_runtime_lock);
                    break;
                }
            }
        }
        raw_spin_unlock(&iter->rt_runtime_lock);
    }
    raw_spin_unlock(&rt_b->rt_runtime_lock);
}

// rt_rq's runtime lock held; dropped while the others are asked.
void balance_runtime(struct rt_rq *rt_rq)
{
    if (!sched_feat(RT_RUNTIME_SHARE))
        return;
    if (rt_rq->rt_time > rt_rq->rt_runtime) {
        raw_spin_unlock(&rt_rq->rt_runtime_lock);
        do_balance_runtime(rt_rq);
        raw_spin_lock(&rt_rq->rt_runtime_lock);
    }
}

// ---- Overload state and priority bookkeeping.

void rt_set_overload(struct rq *rq)
{
    if (!rq->online)
        return;
    cpumask_set_cpu(rq->cpu, &rq->rd->rto_mask);
    // The mask bit must be visible before a puller sees the count.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    atomic_inc(&rq->rd->rto_count);
}

void rt_clear_overload(struct rq *rq)
{
    if (!rq->online)
        return;
    atomic_dec(&rq->rd->rto_count);
    cpumask_clear_cpu(rq->cpu, &rq->rd->rto_mask);
}

void update_rt_migration(struct rt_rq *rt_rq)
{
    struct rq *rq = rq_of_rt_rq(rt_rq);
    if (rt_rq->rt_nr_migratory && rt_rq->rt_nr_total > 1) {
        if (!rt_rq->overloaded) {
            rt_set_overload(rq);
            rt_rq->overloaded = 1;
        }
    } else if (rt_rq->overloaded) {
        rt_clear_overload(rq);
        rt_rq->overloaded = 0;
    }
}

void inc_rt_migration(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
    struct task_struct *p = rt_task_of(rt_se);
    rt_rq->rt_nr_total++;
    if (task_may_migrate(p))
        rt_rq->rt_nr_migratory++;
    update_rt_migration(rt_rq);
}

void dec_rt_migration(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
    struct task_struct *p = rt_task_of(rt_se);
    rt_rq->rt_nr_total--;
    if (task_may_migrate(p))
        rt_rq->rt_nr_migratory--;
    update_rt_migration(rt_rq);
}

bool has_pushable_tasks(struct rq *rq) { return !plist_head_empty(&rq->rt.pushable_tasks); }

void enqueue_pushable_task(struct rq *rq, struct task_struct *p)
{
    plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
    plist_node_init(&p->pushable_tasks, p->prio);
    plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
    if (p->prio < rq->rt.highest_prio.next)
        rq->rt.highest_prio.next = p->prio;
}

void dequeue_pushable_task(struct rq *rq, struct task_struct *p)
{
    plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
    if (has_pushable_tasks(rq))
        rq->rt.highest_prio.next = plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks)->prio;
    else
        rq->rt.highest_prio.next = MAX_RT_PRIO;
}

void inc_rt_prio(struct rt_rq *rt_rq, int prio)
{
    if (prio < rt_rq->highest_prio.curr) {
        rt_rq->highest_prio.curr = prio;
        struct rq *rq = rq_of_rt_rq(rt_rq);
        if (rq->online)
            cpupri_set(&rq->rd->cpupri, rq->cpu, prio);
    }
}

void dec_rt_prio(struct rt_rq *rt_rq, int prio)
{
    int prev_prio = rt_rq->highest_prio.curr;
    if (rt_rq->rt_nr_running) {
        WARN_ON(prio < prev_prio);
        if (prio == prev_prio)
            rt_rq->highest_prio.curr = (int)find_first_bit(prio_bits(&rt_rq->active), MAX_RT_PRIO);
    } else {
        rt_rq->highest_prio.curr = MAX_RT_PRIO;
    }
    struct rq *rq = rq_of_rt_rq(rt_rq);
    if (rq->online && rt_rq->highest_prio.curr != prev_prio)
        cpupri_set(&rq->rd->cpupri, rq->cpu, rt_rq->highest_prio.curr);
}

// ---- Pushing and pulling between CPUs.

DEFINE_PER_CPU(struct cpumask, local_cpu_mask);
constexpr int RT_MAX_TRIES = 3;

// The CPU running the least urgent work that task could preempt, close to
// the task's CPU; -1 when none.
int find_lowest_rq(struct task_struct *task)
{
    struct cpumask *lowest_mask = this_cpu_ptr(&local_cpu_mask);
    int this_cpu = raw_smp_processor_id();
    int cpu = (int)task_cpu(task);
    struct sched_domain *sd;

    if (!task_may_migrate(task))
        return -1;
    if (!cpupri_find(&task_rq(task)->rd->cpupri, task, lowest_mask))
        return -1;
    // Its own CPU is best: the cache is warm.
    if (cpumask_test_cpu((unsigned)cpu, lowest_mask))
        return cpu;
    if (!cpumask_test_cpu((unsigned)this_cpu, lowest_mask))
        this_cpu = -1;

    rcu_read_lock();
    for_each_domain(cpu, sd) {
        if (!(sd->flags & SD_WAKE_AFFINE))
            continue;
        if (this_cpu != -1 && cpumask_test_cpu((unsigned)this_cpu, sched_domain_span(sd))) {
            rcu_read_unlock();
            return this_cpu;
        }
        unsigned int best_cpu = cpumask_first_and(lowest_mask, sched_domain_span(sd));
        if (best_cpu < nr_cpu_ids) {
            rcu_read_unlock();
            return (int)best_cpu;
        }
    }
    rcu_read_unlock();

    if (this_cpu != -1)
        return this_cpu;
    unsigned int any = cpumask_any(lowest_mask);
    return any < nr_cpu_ids ? (int)any : -1;
}

// Locks rq (held) and the target's run queue; NULL when there is none.
struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq)
{
    return find_lock_target_rq(task, rq, RT_MAX_TRIES, find_lowest_rq,
                               [task](struct rq *lowest_rq) { return lowest_rq->rt.highest_prio.curr > task->prio; });
}

struct task_struct *pick_next_pushable_task(struct rq *rq)
{
    if (!has_pushable_tasks(rq))
        return nullptr;
    struct task_struct *p = plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks);
    BUG_ON(rq->cpu != (int)task_cpu(p));
    BUG_ON(task_current(rq, p));
    BUG_ON(!task_may_migrate(p));
    BUG_ON(!task_on_rq_queued(p));
    BUG_ON(!rt_task(p));
    return p;
}

int push_rt_task(struct rq *rq)
{
    struct task_struct *next_task;
    struct rq *lowest_rq;
    int ret = 0;

    if (!rq->rt.overloaded)
        return 0;
    next_task = pick_next_pushable_task(rq);
    if (!next_task)
        return 0;
retry:
    if (unlikely(next_task == rq->curr)) {
        WARN_ON(1);
        return 0;
    }
    // More urgent than what runs here: it should run here, not move.
    if (unlikely(next_task->prio < rq->curr->prio)) {
        resched_task(rq->curr);
        return 0;
    }
    get_task_struct(next_task);
    lowest_rq = find_lock_lowest_rq(next_task, rq);
    if (!lowest_rq) {
        struct task_struct *task = pick_next_pushable_task(rq);
        // Still the first in line: nowhere to go now; a CPU that lowers
        // its priority will pull it.
        if ((int)task_cpu(next_task) == rq->cpu && task == next_task)
            goto out;
        if (!task)
            goto out;
        put_task_struct(next_task);
        next_task = task;
        goto retry;
    }
    deactivate_task(rq, next_task, 0);
    set_task_cpu(next_task, (unsigned)lowest_rq->cpu);
    activate_task(lowest_rq, next_task, 0);
    ret = 1;
    resched_task(lowest_rq->curr);
    double_unlock_balance(rq, lowest_rq);
out:
    put_task_struct(next_task);
    return ret;
}

void push_rt_tasks(struct rq *rq)
{
    while (push_rt_task(rq))
        ;
}

struct task_struct *pick_highest_pushable_task(struct rq *rq, int cpu)
{
    struct task_struct *p;
    if (!has_pushable_tasks(rq))
        return nullptr;
    plist_for_each_entry(p, &rq->rt.pushable_tasks, pushable_tasks)
    {
        if (!task_running(rq, p) && cpumask_test_cpu((unsigned)cpu, &p->cpus_allowed))
            return p;
    }
    return nullptr;
}

int pull_rt_task(struct rq *this_rq)
{
    int this_cpu = this_rq->cpu, ret = 0;
    unsigned int cpu;

    if (!atomic_read(&this_rq->rd->rto_count))
        return 0;
    __atomic_thread_fence(__ATOMIC_ACQUIRE); // pairs with rt_set_overload

    for_each_cpu(cpu, &this_rq->rd->rto_mask) {
        if ((int)cpu == this_cpu)
            continue;
        struct rq *src_rq = cpu_rq(cpu);
        // A hint; looked at again under the lock.
        if (READ_ONCE(src_rq->rt.highest_prio.next) >= this_rq->rt.highest_prio.curr)
            continue;
        double_lock_balance(this_rq, src_rq);
        struct task_struct *p = pick_highest_pushable_task(src_rq, this_cpu);
        if (p && p->prio < this_rq->rt.highest_prio.curr) {
            WARN_ON(p == src_rq->curr);
            WARN_ON(!task_on_rq_queued(p));
            // About to run where it is.
            if (p->prio < src_rq->curr->prio)
                goto skip;
            ret = 1;
            deactivate_task(src_rq, p, 0);
            set_task_cpu(p, (unsigned)this_cpu);
            activate_task(this_rq, p, 0);
        }
    skip:
        double_unlock_balance(this_rq, src_rq);
    }
    return ret;
}

void start_rt_bandwidth(struct rt_bandwidth *rt_b)
{
    if (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF)
        return;
    if (hrtimer_active(&rt_b->rt_period_timer))
        return;
    raw_spin_lock(&rt_b->rt_runtime_lock);
    start_bandwidth_timer(&rt_b->rt_period_timer, rt_b->rt_period);
    raw_spin_unlock(&rt_b->rt_runtime_lock);
}

// ---- The queue's share of the CPU's running count.

void dequeue_top_rt_rq(struct rt_rq *rt_rq)
{
    struct rq *rq = rq_of_rt_rq(rt_rq);
    if (!rt_rq->rt_queued)
        return;
    BUG_ON(!rq->nr_running);
    sub_nr_running(rq, rt_rq->rt_nr_running);
    rt_rq->rt_queued = 0;
}

void enqueue_top_rt_rq(struct rt_rq *rt_rq)
{
    if (rt_rq->rt_queued || rt_rq->rt_throttled || !rt_rq->rt_nr_running)
        return;
    add_nr_running(rq_of_rt_rq(rt_rq), rt_rq->rt_nr_running);
    rt_rq->rt_queued = 1;
}

void __enqueue_rt_entity(struct sched_rt_entity *rt_se, bool head)
{
    struct task_struct *p = rt_task_of(rt_se);
    struct rt_rq *rt_rq = &task_rq(p)->rt;
    struct list_head *queue = rt_rq->active.queue + p->prio;
    if (head)
        list_add(&rt_se->run_list, queue);
    else
        list_add_tail(&rt_se->run_list, queue);
    __set_bit(p->prio, prio_bits(&rt_rq->active));

    WARN_ON(!rt_prio(p->prio));
    rt_rq->rt_nr_running++;
    inc_rt_prio(rt_rq, p->prio);
    inc_rt_migration(rt_se, rt_rq);
    start_rt_bandwidth(&def_rt_bandwidth);
}

void __dequeue_rt_entity(struct sched_rt_entity *rt_se)
{
    struct task_struct *p = rt_task_of(rt_se);
    struct rt_rq *rt_rq = &task_rq(p)->rt;
    list_del_init(&rt_se->run_list);
    if (list_empty(rt_rq->active.queue + p->prio))
        __clear_bit(p->prio, prio_bits(&rt_rq->active));

    WARN_ON(!rt_prio(p->prio));
    WARN_ON(!rt_rq->rt_nr_running);
    rt_rq->rt_nr_running--;
    dec_rt_prio(rt_rq, p->prio);
    dec_rt_migration(rt_se, rt_rq);
}

void enqueue_rt_entity(struct sched_rt_entity *rt_se, bool head)
{
    struct rt_rq *rt_rq = &task_rq(rt_task_of(rt_se))->rt;
    dequeue_top_rt_rq(rt_rq);
    if (on_rt_rq(rt_se))
        __dequeue_rt_entity(rt_se);
    __enqueue_rt_entity(rt_se, head);
    enqueue_top_rt_rq(rt_rq);
}

void dequeue_rt_entity(struct sched_rt_entity *rt_se)
{
    struct rt_rq *rt_rq = &task_rq(rt_task_of(rt_se))->rt;
    dequeue_top_rt_rq(rt_rq);
    if (on_rt_rq(rt_se))
        __dequeue_rt_entity(rt_se);
    enqueue_top_rt_rq(rt_rq);
}

// ---- Runtime accounting and throttling.

int sched_rt_runtime_exceeded(struct rt_rq *rt_rq)
{
    if (rt_rq->rt_throttled)
        return 1;
    if (rt_rq->rt_runtime >= (u64)def_rt_bandwidth.rt_period)
        return 0;
    balance_runtime(rt_rq);
    u64 runtime = rt_rq->rt_runtime;
    if (runtime == RUNTIME_INF)
        return 0;
    if (rt_rq->rt_time > runtime) {
        if (def_rt_bandwidth.rt_runtime) {
            rt_rq->rt_throttled = 1;
            static bool once;
            if (!once) {
                once = true;
                printk_deferred("sched: RT throttling activated\n");
            }
        } else {
            // A zero budget means real-time tasks may not run at all.
            rt_rq->rt_time = 0;
        }
        if (rt_rq->rt_throttled) {
            dequeue_top_rt_rq(rt_rq);
            return 1;
        }
    }
    return 0;
}

void update_curr_rt(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    if (curr->sched_class != &rt_sched_class)
        return;
    u64 delta_exec = rq->clock_task - curr->se.exec_start;
    if ((s64)delta_exec <= 0)
        return;
    curr->se.sum_exec_runtime += delta_exec;
    curr->se.exec_start = rq->clock_task;
    cpuacct_charge(curr, delta_exec);
    account_group_exec_runtime(curr, delta_exec);
    rq->rt_avg += delta_exec;
    sched_avg_update(rq);

    if (!rt_bandwidth_enabled())
        return;
    struct rt_rq *rt_rq = &rq->rt;
    if (rt_rq->rt_runtime != RUNTIME_INF) {
        raw_spin_lock(&rt_rq->rt_runtime_lock);
        rt_rq->rt_time += delta_exec;
        if (sched_rt_runtime_exceeded(rt_rq))
            resched_task(curr);
        raw_spin_unlock(&rt_rq->rt_runtime_lock);
    }
}

int do_sched_rt_period_timer(struct rt_bandwidth *rt_b, u64 overrun)
{
    int idle = 1, throttled = 0;
    unsigned int i;
    for_each_cpu(i, cpu_online_mask) {
        struct rq *rq = cpu_rq(i);
        struct rt_rq *rt_rq = &rq->rt;
        bool enqueue = false;
        raw_spin_lock(&rq->lock);
        if (rt_rq->rt_time) {
            raw_spin_lock(&rt_rq->rt_runtime_lock);
            if (rt_rq->rt_throttled)
                balance_runtime(rt_rq);
            u64 runtime = rt_rq->rt_runtime;
            u64 back = overrun * runtime;
            rt_rq->rt_time -= rt_rq->rt_time < back ? rt_rq->rt_time : back;
            if (rt_rq->rt_throttled && rt_rq->rt_time < runtime) {
                rt_rq->rt_throttled = 0;
                enqueue = true;
                // The idle task has not been updating the clock.
                if (rt_rq->rt_nr_running && rq->curr == rq->idle)
                    rq->skip_clock_update = -1;
            }
            if (rt_rq->rt_time || rt_rq->rt_nr_running)
                idle = 0;
            raw_spin_unlock(&rt_rq->rt_runtime_lock);
        } else if (rt_rq->rt_nr_running) {
            idle = 0;
            if (!rt_rq->rt_throttled)
                enqueue = true;
        }
        if (rt_rq->rt_throttled)
            throttled = 1;
        if (enqueue && rt_rq->rt_nr_running) {
            enqueue_top_rt_rq(rt_rq);
            resched_task(rq->curr);
        }
        raw_spin_unlock(&rq->lock);
    }
    if (!throttled && (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF))
        return 1;
    return idle;
}

enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer)
{
    struct rt_bandwidth *rt_b = container_of(timer, struct rt_bandwidth, rt_period_timer);
    int idle = 0;
    for (;;) {
        ktime_t now = timer->base->get_time();
        u64 overrun = hrtimer_forward(timer, now, rt_b->rt_period);
        if (!overrun)
            break;
        idle = do_sched_rt_period_timer(rt_b, overrun);
    }
    return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

// Gives the queue its whole bandwidth back (CPU coming online).
void enable_runtime(struct rq *rq)
{
    if (!scheduler_running)
        return;
    struct rt_rq *rt_rq = &rq->rt;
    raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
    raw_spin_lock(&rt_rq->rt_runtime_lock);
    rt_rq->rt_runtime = def_rt_bandwidth.rt_runtime;
    rt_rq->rt_time = 0;
    rt_rq->rt_throttled = 0;
    raw_spin_unlock(&rt_rq->rt_runtime_lock);
    raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
}

// Takes back runtime lent to or borrowed from other CPUs (going offline):
// the CPU leaves with neither debts nor credits.
void disable_runtime(struct rq *rq)
{
    if (!scheduler_running)
        return;
    struct rt_rq *rt_rq = &rq->rt;
    struct rt_bandwidth *rt_b = &def_rt_bandwidth;
    raw_spin_lock(&rt_b->rt_runtime_lock);
    raw_spin_lock(&rt_rq->rt_runtime_lock);
    if (rt_rq->rt_runtime != RUNTIME_INF && rt_rq->rt_runtime != rt_b->rt_runtime) {
        raw_spin_unlock(&rt_rq->rt_runtime_lock);
        s64 want = (s64)(rt_b->rt_runtime - rt_rq->rt_runtime);
        unsigned int i;
        for_each_cpu(i, &rq->rd->span) {
            struct rt_rq *iter = &cpu_rq(i)->rt;
            if (iter == rt_rq || iter->rt_runtime == RUNTIME_INF)
                continue;
            raw_spin_lock(&iter->rt_runtime_lock);
            if (want > 0) {
                s64 diff = (s64)iter->rt_runtime < want ? (s64)iter->rt_runtime : want;
                iter->rt_runtime -= (u64)diff;
                want -= diff;
            } else {
                iter->rt_runtime -= (u64)want;
                want = 0;
            }
            raw_spin_unlock(&iter->rt_runtime_lock);
            if (!want)
                break;
        }
        raw_spin_lock(&rt_rq->rt_runtime_lock);
        BUG_ON(want);
    }
    rt_rq->rt_runtime = RUNTIME_INF;
    rt_rq->rt_throttled = 0;
    raw_spin_unlock(&rt_rq->rt_runtime_lock);
    raw_spin_unlock(&rt_b->rt_runtime_lock);
}

// ---- Class operations.

void rq_online_rt(struct rq *rq)
{
    if (rq->rt.overloaded)
        rt_set_overload(rq);
    enable_runtime(rq);
    cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio.curr);
}

void rq_offline_rt(struct rq *rq)
{
    if (rq->rt.overloaded)
        rt_clear_overload(rq);
    disable_runtime(rq);
    cpupri_set(&rq->rd->cpupri, rq->cpu, -1); // invalid: the CPU is gone
}

void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
    struct sched_rt_entity *rt_se = &p->rt;
    if (flags & ENQUEUE_WAKEUP)
        rt_se->timeout = 0;
    enqueue_rt_entity(rt_se, flags & ENQUEUE_HEAD);
    if (!task_current(rq, p) && task_may_migrate(p))
        enqueue_pushable_task(rq, p);
}

void dequeue_task_rt(struct rq *rq, struct task_struct *p, int)
{
    update_curr_rt(rq);
    dequeue_rt_entity(&p->rt);
    dequeue_pushable_task(rq, p);
}

void requeue_task_rt(struct rq *rq, struct task_struct *p, bool head)
{
    struct sched_rt_entity *rt_se = &p->rt;
    if (!on_rt_rq(rt_se))
        return;
    struct list_head *queue = rq->rt.active.queue + p->prio;
    if (head)
        list_move(&rt_se->run_list, queue);
    else
        list_move_tail(&rt_se->run_list, queue);
}

void yield_task_rt(struct rq *rq) { requeue_task_rt(rq, rq->curr, false); }

void check_preempt_curr_rt(struct rq *rq, struct task_struct *p, int)
{
    if (p->prio < rq->curr->prio) {
        resched_task(rq->curr);
        return;
    }
    // Equal priority: only worth a reschedule when the running task could
    // go elsewhere and p could not.
    if (p->prio != rq->curr->prio || test_tsk_need_resched(rq->curr))
        return;
    if (!task_may_migrate(rq->curr) || find_lowest_rq(rq->curr) == -1)
        return;
    if (task_may_migrate(p) && find_lowest_rq(p) != -1)
        return;
    requeue_task_rt(rq, p, true);
    resched_task(rq->curr);
}

struct task_struct *pick_next_task_rt(struct rq *rq, struct task_struct *prev)
{
    struct rt_rq *rt_rq = &rq->rt;
    if (rt_rq->highest_prio.curr > prev->prio) {
        pull_rt_task(rq);
        if (unlikely((rq->stop && task_on_rq_queued(rq->stop)) || rq->dl.dl_nr_running))
            return RETRY_TASK;
    }
    if (prev->sched_class == &rt_sched_class)
        update_curr_rt(rq);
    if (!rt_rq->rt_queued)
        return nullptr;

    prev->sched_class->put_prev_task(rq, prev);

    unsigned long idx = find_first_bit(prio_bits(&rt_rq->active), MAX_RT_PRIO + 1);
    BUG_ON(idx >= MAX_RT_PRIO);
    struct sched_rt_entity *rt_se = list_first_entry(rt_rq->active.queue + idx, struct sched_rt_entity, run_list);
    struct task_struct *p = rt_task_of(rt_se);
    p->se.exec_start = rq->clock_task;

    // The running task is never pushable.
    dequeue_pushable_task(rq, p);
    rq->post_schedule = has_pushable_tasks(rq);
    return p;
}

void put_prev_task_rt(struct rq *rq, struct task_struct *p)
{
    update_curr_rt(rq);
    if (on_rt_rq(&p->rt) && task_may_migrate(p))
        enqueue_pushable_task(rq, p);
}

int select_task_rq_rt(struct task_struct *p, int cpu, int sd_flag, int)
{
    if (!task_may_migrate(p) || (sd_flag != SD_BALANCE_WAKE && sd_flag != SD_BALANCE_FORK))
        return cpu;
    rcu_read_lock();
    struct task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);
    if (curr && rt_prio(curr->prio) && (!task_may_migrate(curr) || curr->prio <= p->prio)) {
        int target = find_lowest_rq(p);
        if (target != -1)
            cpu = target;
    }
    rcu_read_unlock();
    return cpu;
}

void post_schedule_rt(struct rq *rq) { push_rt_tasks(rq); }

void task_woken_rt(struct rq *rq, struct task_struct *p)
{
    if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && has_pushable_tasks(rq) &&
        task_may_migrate(p) && (dl_task(rq->curr) || rt_task(rq->curr)) &&
        (!task_may_migrate(rq->curr) || rq->curr->prio <= p->prio))
        post_schedule_rt(rq);
}

void set_cpus_allowed_rt(struct task_struct *p, const struct cpumask *new_mask)
{
    BUG_ON(!rt_task(p));
    if (!task_on_rq_queued(p))
        return;
    bool could = task_may_migrate(p);
    bool can = cpumask_weight(new_mask) > 1;
    if (could == can)
        return;
    struct rq *rq = task_rq(p);
    if (!can) {
        if (!task_current(rq, p))
            dequeue_pushable_task(rq, p);
        BUG_ON(!rq->rt.rt_nr_migratory);
        rq->rt.rt_nr_migratory--;
    } else {
        if (!task_current(rq, p))
            enqueue_pushable_task(rq, p);
        rq->rt.rt_nr_migratory++;
    }
    update_rt_migration(&rq->rt);
}

void set_curr_task_rt(struct rq *rq)
{
    struct task_struct *p = rq->curr;
    p->se.exec_start = rq->clock_task;
    dequeue_pushable_task(rq, p);
}

// A task that used up its real-time CPU-time limit gets its CPU timers
// checked at once.
void watchdog(struct rq *, struct task_struct *p)
{
    unsigned long soft = task_rlimit(p, RLIMIT_RTTIME);
    if (soft == RLIM_INFINITY)
        return;
    unsigned long hard = p->signal->rlim[RLIMIT_RTTIME].rlim_max;
    if (p->rt.watchdog_stamp != jiffies) {
        p->rt.timeout++;
        p->rt.watchdog_stamp = jiffies;
    }
    unsigned long lim = soft < hard ? soft : hard;
    unsigned long next = DIV_ROUND_UP(lim, USEC_PER_SEC / HZ);
    // The CPU-timer check of this tick then sees a due scheduler expiry.
    if (p->rt.timeout > next)
        p->cputime_expires.sum_exec_runtime = p->se.sum_exec_runtime;
}

void task_tick_rt(struct rq *rq, struct task_struct *p, int)
{
    update_curr_rt(rq);
    watchdog(rq, p);
    if (p->policy != SCHED_RR)
        return;
    if (--p->rt.time_slice)
        return;
    p->rt.time_slice = (unsigned)sched_rr_timeslice;
    // Rotate only when another task of the same priority waits.
    if (p->rt.run_list.prev != p->rt.run_list.next) {
        requeue_task_rt(rq, p, false);
        set_tsk_need_resched(p);
    }
}

unsigned int get_rr_interval_rt(struct rq *, struct task_struct *task)
{
    return task->policy == SCHED_RR ? (unsigned)sched_rr_timeslice : 0;
}

void switched_from_rt(struct rq *rq, struct task_struct *p)
{
    if (!p->on_rq || rq->rt.rt_nr_running)
        return;
    if (pull_rt_task(rq))
        resched_task(rq->curr);
}

void switched_to_rt(struct rq *rq, struct task_struct *p)
{
    if (!p->on_rq || rq->curr == p)
        return;
    if (task_may_migrate(p) && rq->rt.overloaded && push_rt_task(rq) && rq != task_rq(p))
        return;
    if (p->prio < rq->curr->prio)
        resched_task(rq->curr);
}

void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
    if (!p->on_rq)
        return;
    if (rq->curr == p) {
        if (oldprio < p->prio)
            pull_rt_task(rq);
        if (p->prio > rq->rt.highest_prio.curr && rq->curr == p)
            resched_task(p);
    } else if (p->prio < rq->curr->prio) {
        resched_task(rq->curr);
    }
}

} // namespace

extern "C" {

const struct sched_class rt_sched_class = {
    .next = &fair_sched_class,
    .enqueue_task = enqueue_task_rt,
    .dequeue_task = dequeue_task_rt,
    .yield_task = yield_task_rt,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_rt,
    .pick_next_task = pick_next_task_rt,
    .put_prev_task = put_prev_task_rt,
    .select_task_rq = select_task_rq_rt,
    .migrate_task_rq = nullptr,
    .post_schedule = post_schedule_rt,
    .task_waking = nullptr,
    .task_woken = task_woken_rt,
    .set_cpus_allowed = set_cpus_allowed_rt,
    .rq_online = rq_online_rt,
    .rq_offline = rq_offline_rt,
    .set_curr_task = set_curr_task_rt,
    .task_tick = task_tick_rt,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = switched_from_rt,
    .switched_to = switched_to_rt,
    .prio_changed = prio_changed_rt,
    .get_rr_interval = get_rr_interval_rt,
    .task_move_group = nullptr,
};

void init_sched_rt_class(void)
{
    unsigned int i;
    for_each_possible_cpu(i) cpumask_clear(&per_cpu(local_cpu_mask, i));
}

} // extern "C"
