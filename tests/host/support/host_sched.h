// Controls of the host scheduler stand-in (sched_host.cpp).
#pragma once

struct task_struct;

// How many times a task went to sleep in schedule() so far (all threads).
int host_sleeps(void);
// Sets or clears the pending-signal flag of a task (host_current_task()
// is the calling thread's).
void host_set_signal_pending(struct task_struct *p, bool on);
extern "C" struct task_struct *host_current_task(void);
// A task's state, read under the stand-in's lock.
long host_task_state(struct task_struct *p);
