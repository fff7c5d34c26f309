// Test tasks: kernel threads, children of the suite runner, with a name
// and a function.  The fixture holds a reference on each task and reaps it
// with wait4, so its record stays readable after its death.
#pragma once

struct task_struct;

// Starts a kernel test task running fn(arg) on the fair class at nice 0,
// queued and runnable; returns it (a reference held by the fixture).
task_struct *ktask_start(int (*fn)(void *), void *arg, const char *name);
// Lets the task run until it has ended (fn returned, the task exited and
// is off the CPU), reaps it and drops the fixture's reference.
void ktask_wait_dead(task_struct *t);
// What fn returned: meaningful once fn has returned, and readable only
// until ktask_wait_dead, which frees the record.
int ktask_result(task_struct *t);
