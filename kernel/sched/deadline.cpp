// The deadline class: its empty queue, bandwidth records and CPU
// online/offline steps.
//
// No task can enter the class before the policy calls exist, so every slot
// that would need a queued deadline task halts through its marker; the
// slots the core calls for a task that is not queued have nothing to do.
#include "sched.h"

#include <tovix/math64.h>
#include <tovix/not_built.h>

extern "C" {

struct dl_bandwidth def_dl_bandwidth;

void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime)
{
    raw_spin_lock_init(&dl_b->dl_runtime_lock);
    dl_b->dl_period = period;
    dl_b->dl_runtime = runtime;
}

} // extern "C"

namespace {

constexpr u64 RUNTIME_INF = ~0ULL;

u64 global_rt_period() { return (u64)sysctl_sched_rt_period * 1000; }
u64 global_rt_runtime()
{
    if (sysctl_sched_rt_runtime < 0)
        return RUNTIME_INF;
    return (u64)sysctl_sched_rt_runtime * 1000;
}

// runtime / period in 20-bit fixed point.
u64 to_ratio(u64 period, u64 runtime)
{
    if (runtime == RUNTIME_INF)
        return 1ULL << 20;
    if (period == 0)
        return 0;
    return div64_u64(runtime << 20, period);
}

} // namespace

extern "C" {

void init_dl_bw(struct dl_bw *dl_b)
{
    raw_spin_lock_init(&dl_b->lock);
    raw_spin_lock(&def_dl_bandwidth.dl_runtime_lock);
    if (global_rt_runtime() == RUNTIME_INF)
        dl_b->bw = (u64)-1;
    else
        dl_b->bw = to_ratio(global_rt_period(), global_rt_runtime());
    raw_spin_unlock(&def_dl_bandwidth.dl_runtime_lock);
    dl_b->total_bw = 0;
}

void init_dl_rq(struct dl_rq *dl_rq, struct rq *)
{
    dl_rq->rb_root = RB_ROOT;
    dl_rq->rb_leftmost = nullptr;
    dl_rq->dl_nr_running = 0;
    dl_rq->earliest_dl.curr = 0;
    dl_rq->earliest_dl.next = 0;
    dl_rq->dl_nr_migratory = 0;
    dl_rq->overloaded = 0;
    dl_rq->pushable_dl_tasks_root = RB_ROOT;
    dl_rq->pushable_dl_tasks_leftmost = nullptr;
}

// The per-CPU search masks serve the CPU heap, which is not built.
void init_sched_dl_class(void) {}

} // extern "C"

namespace {

void rq_online_dl(struct rq *rq)
{
    if (rq->dl.overloaded)
        NOT_BUILT_HALT("deadline overload mask");
    if (rq->dl.dl_nr_running > 0)
        cpudl_set(&rq->rd->cpudl, rq->cpu, rq->dl.earliest_dl.curr, 1);
}

void rq_offline_dl(struct rq *rq)
{
    if (rq->dl.overloaded)
        NOT_BUILT_HALT("deadline overload mask");
    cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
}

struct task_struct *pick_next_task_dl(struct rq *rq, struct task_struct *prev)
{
    if (prev->sched_class == &dl_sched_class)
        NOT_BUILT_HALT("deadline pull and accounting");
    if (!rq->dl.dl_nr_running)
        return nullptr;
    NOT_BUILT_HALT("deadline pick");
}

void enqueue_task_dl(struct rq *, struct task_struct *, int) { NOT_BUILT_HALT("deadline enqueue"); }
void dequeue_task_dl(struct rq *, struct task_struct *, int) { NOT_BUILT_HALT("deadline dequeue"); }
void yield_task_dl(struct rq *) { NOT_BUILT_HALT("deadline yield"); }
void check_preempt_curr_dl(struct rq *, struct task_struct *, int) { NOT_BUILT_HALT("deadline preemption"); }
void put_prev_task_dl(struct rq *, struct task_struct *) { NOT_BUILT_HALT("deadline put"); }
int select_task_rq_dl(struct task_struct *, int, int, int) { NOT_BUILT_HALT("deadline CPU selection"); }
void post_schedule_dl(struct rq *) { NOT_BUILT_HALT("deadline push"); }
void task_woken_dl(struct rq *, struct task_struct *) { NOT_BUILT_HALT("deadline push on wake-up"); }
void set_cpus_allowed_dl(struct task_struct *, const struct cpumask *) { NOT_BUILT_HALT("deadline affinity"); }
void set_curr_task_dl(struct rq *) { NOT_BUILT_HALT("deadline current task"); }
void task_tick_dl(struct rq *, struct task_struct *, int) { NOT_BUILT_HALT("deadline tick"); }
// A fork by a deadline task is refused before it gets here.
void task_fork_dl(struct task_struct *) {}
void task_dead_dl(struct task_struct *) { NOT_BUILT_HALT("deadline task exit"); }

// A task that is not queued has nothing to move between classes.
void switched_from_dl(struct rq *, struct task_struct *p)
{
    if (p->on_rq)
        NOT_BUILT_HALT("deadline class change");
}
void switched_to_dl(struct rq *, struct task_struct *p)
{
    if (p->on_rq)
        NOT_BUILT_HALT("deadline class change");
}
void prio_changed_dl(struct rq *, struct task_struct *p, int)
{
    if (p->on_rq)
        NOT_BUILT_HALT("deadline priority change");
}

} // namespace

extern "C" {

const struct sched_class dl_sched_class = {
    .next = &rt_sched_class,
    .enqueue_task = enqueue_task_dl,
    .dequeue_task = dequeue_task_dl,
    .yield_task = yield_task_dl,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_dl,
    .pick_next_task = pick_next_task_dl,
    .put_prev_task = put_prev_task_dl,
    .select_task_rq = select_task_rq_dl,
    .migrate_task_rq = nullptr,
    .post_schedule = post_schedule_dl,
    .task_waking = nullptr,
    .task_woken = task_woken_dl,
    .set_cpus_allowed = set_cpus_allowed_dl,
    .rq_online = rq_online_dl,
    .rq_offline = rq_offline_dl,
    .set_curr_task = set_curr_task_dl,
    .task_tick = task_tick_dl,
    .task_fork = task_fork_dl,
    .task_dead = task_dead_dl,
    .switched_from = switched_from_dl,
    .switched_to = switched_to_dl,
    .prio_changed = prio_changed_dl,
    .get_rr_interval = nullptr,
    .task_move_group = nullptr,
};

} // extern "C"
