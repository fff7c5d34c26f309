// Stand-ins for the scheduler calls that the sleeping locks, wait queues
// and completions make, until the scheduler is merged; its definitions
// replace these.
#include <tovix/not_built.h>

#include "sched_calls.h"

extern "C" {

__weak void schedule_preempt_disabled(void) { NOT_BUILT_HALT("schedule_preempt_disabled"); }
__weak void io_schedule(void) { NOT_BUILT_HALT("io_schedule"); }
__weak long io_schedule_timeout(long) { NOT_BUILT_HALT("io_schedule_timeout"); }

__weak int try_to_wake_up(struct task_struct *, unsigned int, int)
{
    NOT_BUILT("try_to_wake_up");
    return 0;
}
__weak int wake_up_state(struct task_struct *, unsigned int)
{
    NOT_BUILT("wake_up_state");
    return 0;
}
__weak int wake_up_process(struct task_struct *)
{
    NOT_BUILT("wake_up_process");
    return 0;
}

__weak void get_task_struct(struct task_struct *) { NOT_BUILT("get_task_struct"); }
__weak void put_task_struct(struct task_struct *) { NOT_BUILT("put_task_struct"); }

} // extern "C"
