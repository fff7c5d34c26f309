// The scheduler's share of the periodic tick: keep the scheduler clock's
// filter moving, let the running task's class account its slice, refresh
// the load history and give the load balancer its chance.
#include <tovix/perf_event.h>
#include "sched.h"

#include <tovix/sched_clock.h>

extern "C" {
void sched_clock_tick(void);

void update_cpu_load_active(struct rq *this_rq);

void scheduler_tick(void)
{
    int cpu = raw_smp_processor_id();
    struct rq *rq = cpu_rq(cpu);
    struct task_struct *curr = rq->curr;

    sched_clock_tick();

    raw_spin_lock(&rq->lock);
    update_rq_clock(rq);
    curr->sched_class->task_tick(rq, curr, 0);
    update_cpu_load_active(rq);
    raw_spin_unlock(&rq->lock);

    perf_event_task_tick();
    rq->idle_balance = (unsigned char)idle_cpu(cpu);
    trigger_load_balance(rq);
}

} // extern "C"
