// The scheduler's share of the tick.  Its first step keeps the scheduler
// clock's per-CPU filter moving; the class work, load tracking and
// balancing come with the scheduler core.
#include <tovix/not_built.h>

extern "C" {
void sched_clock_tick(void);

void scheduler_tick(void)
{
    sched_clock_tick();
    NOT_BUILT("scheduler_tick: task_tick, cpu load, perf tick, load balancing");
}

} // extern "C"
