// Test tasks, before kernel threads exist.  A test task is a copy of the
// current task's record and thread_info in new memory (an order-1 stack),
// made by the scheduler's own sched_fork, the architecture's copy_thread
// (kernel-thread branch) and wake_up_new_task.  Its function ends with
// exit's last step: state TASK_DEAD (64), then schedule.  The fixture holds
// a reference, so the task's record is never handed to the task release,
// and frees the memory itself once the task is off the CPU.
#pragma once

struct task_struct;

// Starts a kernel test task running fn(arg) on the fair class at nice 0,
// queued and runnable; returns it (a reference held by the fixture).
task_struct *ktask_start(int (*fn)(void *), void *arg, const char *name);
// Lets the task run until it has ended (fn returned: state 64, off the CPU), then frees it.
void ktask_wait_dead(task_struct *t);
// What fn returned; valid once ktask_wait_dead has seen the task end (call before it).
int ktask_result(task_struct *t);
