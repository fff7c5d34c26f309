// The real-time class: its empty queues, bandwidth records and CPU
// online/offline steps.
//
// No task can enter the class before the policy calls exist, so every slot
// that would need a queued real-time task halts through its marker; the
// slots the core calls for a task that is not queued (class and priority
// changes) have nothing to do.
#include "sched.h"

#include <tovix/not_built.h>

extern "C" {

int sched_rr_timeslice = RR_TIMESLICE;
// Real-time throttling: 950 ms of every second, in µs.
int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
struct rt_bandwidth def_rt_bandwidth;

void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime)
{
    rt_b->rt_period = (s64)period;
    rt_b->rt_runtime = runtime;
    raw_spin_lock_init(&rt_b->rt_runtime_lock);
    // The period timer waits for high-resolution timers; nothing is ever
    // throttled before a real-time task can exist.
}

void init_rt_rq(struct rt_rq *rt_rq, struct rq *)
{
    struct rt_prio_array *array = &rt_rq->active;
    for (int i = 0; i < MAX_RT_PRIO; i++) {
        INIT_LIST_HEAD(array->queue + i);
        __clear_bit(i, (bitmap_word *)array->bitmap);
    }
    // The search for the most urgent list stops at this bit.
    __set_bit(MAX_RT_PRIO, (bitmap_word *)array->bitmap);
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

// The per-CPU search masks serve the priority map, which is not built.
void init_sched_rt_class(void) {}

} // extern "C"

namespace {

constexpr u64 RUNTIME_INF = ~0ULL;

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

// Takes back runtime lent to or borrowed from other CPUs (going offline).
void disable_runtime(struct rq *rq)
{
    if (!scheduler_running)
        return;
    struct rt_rq *rt_rq = &rq->rt;
    raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
    raw_spin_lock(&rt_rq->rt_runtime_lock);
    // Runtime moves between CPUs only when a real-time task ran out of
    // its own, which cannot happen yet: the queue still has exactly its
    // share.
    if (rt_rq->rt_runtime != RUNTIME_INF && rt_rq->rt_runtime != def_rt_bandwidth.rt_runtime)
        NOT_BUILT_HALT("real-time runtime reclaim");
    rt_rq->rt_runtime = RUNTIME_INF;
    rt_rq->rt_throttled = 0;
    raw_spin_unlock(&rt_rq->rt_runtime_lock);
    raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
}

void rq_online_rt(struct rq *rq)
{
    if (rq->rt.overloaded)
        NOT_BUILT_HALT("real-time overload mask");
    enable_runtime(rq);
    cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio.curr);
}

void rq_offline_rt(struct rq *rq)
{
    if (rq->rt.overloaded)
        NOT_BUILT_HALT("real-time overload mask");
    disable_runtime(rq);
    cpupri_set(&rq->rd->cpupri, rq->cpu, -1); // invalid: the CPU is gone
}

struct task_struct *pick_next_task_rt(struct rq *rq, struct task_struct *prev)
{
    // A pull finds nothing: no other CPU is overloaded with real-time tasks
    // (the overload count of the root domain stays 0).
    if (rq->rt.highest_prio.curr > prev->prio && atomic_read(&rq->rd->rto_count))
        NOT_BUILT_HALT("real-time pull");
    if (prev->sched_class == &rt_sched_class)
        NOT_BUILT_HALT("real-time accounting");
    if (!rq->rt.rt_queued)
        return nullptr;
    NOT_BUILT_HALT("real-time pick");
}

void enqueue_task_rt(struct rq *, struct task_struct *, int) { NOT_BUILT_HALT("real-time enqueue"); }
void dequeue_task_rt(struct rq *, struct task_struct *, int) { NOT_BUILT_HALT("real-time dequeue"); }
void yield_task_rt(struct rq *) { NOT_BUILT_HALT("real-time yield"); }
void check_preempt_curr_rt(struct rq *, struct task_struct *, int) { NOT_BUILT_HALT("real-time preemption"); }
void put_prev_task_rt(struct rq *, struct task_struct *) { NOT_BUILT_HALT("real-time put"); }
int select_task_rq_rt(struct task_struct *, int, int, int) { NOT_BUILT_HALT("real-time CPU selection"); }
void post_schedule_rt(struct rq *) { NOT_BUILT_HALT("real-time push"); }
void task_woken_rt(struct rq *, struct task_struct *) { NOT_BUILT_HALT("real-time push on wake-up"); }
void set_cpus_allowed_rt(struct task_struct *, const struct cpumask *) { NOT_BUILT_HALT("real-time affinity"); }
void set_curr_task_rt(struct rq *) { NOT_BUILT_HALT("real-time current task"); }
void task_tick_rt(struct rq *, struct task_struct *, int) { NOT_BUILT_HALT("real-time tick"); }
unsigned int get_rr_interval_rt(struct rq *, struct task_struct *) { NOT_BUILT_HALT("real-time interval"); }

// A task that is not queued has nothing to move between classes.
void switched_from_rt(struct rq *, struct task_struct *p)
{
    if (p->on_rq)
        NOT_BUILT_HALT("real-time class change");
}
void switched_to_rt(struct rq *, struct task_struct *p)
{
    if (p->on_rq)
        NOT_BUILT_HALT("real-time class change");
}
void prio_changed_rt(struct rq *, struct task_struct *p, int)
{
    if (p->on_rq)
        NOT_BUILT_HALT("real-time priority change");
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

} // extern "C"
