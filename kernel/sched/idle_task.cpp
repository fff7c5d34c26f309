// The idle class: the lowest class, holding only each CPU's idle task,
// which runs when no other class has anything.  The idle task is never
// queued or dequeued and never changes class or priority.
#include "sched.h"

#include <tovix/bug.h>
#include <tovix/printk.h>

namespace {

int select_task_rq_idle(struct task_struct *p, int, int, int) { return (int)task_cpu(p); }

// Whatever wakes up preempts the idle task.
void check_preempt_curr_idle(struct rq *rq, struct task_struct *, int) { resched_task(rq->idle); }

struct task_struct *pick_next_task_idle(struct rq *rq, struct task_struct *prev)
{
    prev->sched_class->put_prev_task(rq, prev);
    return rq->idle;
}

void dequeue_task_idle(struct rq *rq, struct task_struct *, int)
{
    raw_spin_unlock_irq(&rq->lock);
    printk(KERN_ERR "bad: scheduling from the idle thread!\n");
    dump_stack();
    raw_spin_lock_irq(&rq->lock);
}

void put_prev_task_idle(struct rq *rq, struct task_struct *) { idle_exit_fair(rq); }

void task_tick_idle(struct rq *, struct task_struct *, int) {}
void set_curr_task_idle(struct rq *) {}
void switched_to_idle(struct rq *, struct task_struct *) { BUG(); }
void prio_changed_idle(struct rq *, struct task_struct *, int) { BUG(); }
unsigned int get_rr_interval_idle(struct rq *, struct task_struct *) { return 0; }

} // namespace

extern "C" const struct sched_class idle_sched_class = {
    .next = nullptr,
    .enqueue_task = nullptr,
    .dequeue_task = dequeue_task_idle,
    .yield_task = nullptr,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_idle,
    .pick_next_task = pick_next_task_idle,
    .put_prev_task = put_prev_task_idle,
    .select_task_rq = select_task_rq_idle,
    .migrate_task_rq = nullptr,
    .post_schedule = nullptr,
    .task_waking = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = nullptr,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .set_curr_task = set_curr_task_idle,
    .task_tick = task_tick_idle,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_idle,
    .prio_changed = prio_changed_idle,
    .get_rr_interval = get_rr_interval_idle,
    .task_move_group = nullptr,
};
