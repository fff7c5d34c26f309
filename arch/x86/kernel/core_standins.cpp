// Stand-ins for the scheduler core's calls until it is merged: each
// reports its absence and answers "nothing".
#include <tovix/compiler.h>
#include <tovix/not_built.h>
#include <tovix/sched.h>

extern "C" {
__weak void schedule_tail(struct task_struct *) { NOT_BUILT("schedule_tail"); }
__weak int in_sched_functions(unsigned long) { NOT_BUILT("in_sched_functions"); return 0; }
__weak void cpu_idle_poll_ctrl(bool) { NOT_BUILT("cpu_idle_poll_ctrl"); }
}
