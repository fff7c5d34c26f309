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

} // namespace

extern "C" {

// runtime / period in 20-bit fixed point.
u64 to_ratio(u64 period, u64 runtime)
{
    if (runtime == RUNTIME_INF)
        return 1ULL << 20;
    if (period == 0)
        return 0;
    return div64_u64(runtime << 20, period);
}

void setparam_dl(struct task_struct *p, const struct sched_attr *attr)
{
    struct sched_dl_entity *dl_se = &p->dl;
    dl_se->dl_runtime = attr->sched_runtime;
    dl_se->dl_deadline = attr->sched_deadline;
    dl_se->dl_period = attr->sched_period ? attr->sched_period : dl_se->dl_deadline;
    dl_se->flags = (unsigned int)attr->sched_flags;
    dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
    dl_se->dl_throttled = 0;
    dl_se->dl_new = 1;
    dl_se->dl_yielded = 0;
}

// Deadline bandwidth is admitted per root domain: the admitted tasks'
// ratios may not add up to more than bw on each of its active CPUs.
bool dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr)
{
    struct dl_bw *dl_b = &task_rq(p)->rd->dl_bw;
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    u64 new_bw = policy == SCHED_DEADLINE ? to_ratio(period, attr->sched_runtime) : 0;
    if (new_bw == p->dl.dl_bw)
        return false;
    struct cpumask active;
    cpumask_and(&active, &task_rq(p)->rd->span, cpu_active_mask);
    u64 cpus = cpumask_weight(&active);
    auto overflows = [&](u64 total) { return dl_b->bw != (u64)-1 && dl_b->bw * cpus < total; };
    bool err = true;
    raw_spin_lock(&dl_b->lock);
    if (policy == SCHED_DEADLINE && !task_has_dl_policy(p)) {
        if (!overflows(dl_b->total_bw + new_bw)) {
            dl_b->total_bw += new_bw;
            err = false;
        }
    } else if (policy == SCHED_DEADLINE && task_has_dl_policy(p)) {
        u64 total = dl_b->total_bw - p->dl.dl_bw + new_bw;
        if (!overflows(total)) {
            dl_b->total_bw = total;
            err = false;
        }
    } else if (policy != SCHED_DEADLINE && task_has_dl_policy(p)) {
        dl_b->total_bw -= p->dl.dl_bw;
        err = false;
    }
    raw_spin_unlock(&dl_b->lock);
    return err;
}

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
