// The stop class: the highest class, holding at most one task per CPU (the
// CPU's stopper), which preempts everything and is preempted by nothing.
#include "sched.h"

#include <tovix/bug.h>

namespace {

// A stopper never migrates.
int select_task_rq_stop(struct task_struct *p, int, int, int) { return (int)task_cpu(p); }

void check_preempt_curr_stop(struct rq *, struct task_struct *, int) {}

struct task_struct *pick_next_task_stop(struct rq *rq, struct task_struct *prev)
{
    struct task_struct *stop = rq->stop;
    if (!stop || !stop->on_rq)
        return nullptr;
    prev->sched_class->put_prev_task(rq, prev);
    stop->se.exec_start = rq->clock_task;
    return stop;
}

void enqueue_task_stop(struct rq *rq, struct task_struct *, int) { add_nr_running(rq, 1); }
void dequeue_task_stop(struct rq *rq, struct task_struct *, int) { sub_nr_running(rq, 1); }
void yield_task_stop(struct rq *) { BUG(); }

// CPU accounting groups do not exist yet: the runtime goes to the task and
// to its process totals.
void put_prev_task_stop(struct rq *rq, struct task_struct *prev)
{
    struct task_struct *curr = rq->curr;
    s64 delta = (s64)(rq->clock_task - curr->se.exec_start);
    if (delta < 0)
        delta = 0;
    curr->se.sum_exec_runtime += (u64)delta;
    curr->se.exec_start = rq->clock_task;
    cpuacct_charge(curr, (u64)delta);
    account_group_exec_runtime(curr, (u64)delta);
    (void)prev;
}

void task_tick_stop(struct rq *, struct task_struct *, int) {}
void set_curr_task_stop(struct rq *rq) { rq->stop->se.exec_start = rq->clock_task; }
void switched_to_stop(struct rq *, struct task_struct *) { BUG(); }
void prio_changed_stop(struct rq *, struct task_struct *, int) { BUG(); }
unsigned int get_rr_interval_stop(struct rq *, struct task_struct *) { return 0; }

} // namespace

extern "C" const struct sched_class stop_sched_class = {
    .next = &dl_sched_class,
    .enqueue_task = enqueue_task_stop,
    .dequeue_task = dequeue_task_stop,
    .yield_task = yield_task_stop,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_stop,
    .pick_next_task = pick_next_task_stop,
    .put_prev_task = put_prev_task_stop,
    .select_task_rq = select_task_rq_stop,
    .migrate_task_rq = nullptr,
    .post_schedule = nullptr,
    .task_waking = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = nullptr,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .set_curr_task = set_curr_task_stop,
    .task_tick = task_tick_stop,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_stop,
    .prio_changed = prio_changed_stop,
    .get_rr_interval = get_rr_interval_stop,
    .task_move_group = nullptr,
};
