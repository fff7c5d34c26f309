// Task work: callbacks that a task runs itself, on its way back to user
// mode or at exit (the delayed release of a file's last reference, for
// one).
//
// Adding is lock-free and may be done for any task from any context that
// may not sleep; the works of one task run in the order they were added,
// in process context, by `task_work_run` of that task.  Once the exiting
// task has run its last works the list holds the `work_exited` sentinel
// and every later add fails with -ESRCH, so nothing queued is ever lost.
#pragma once

#include <tovix/rcupdate.h>
#include <tovix/sched.h>

typedef void (*task_work_func_t)(struct callback_head *);

static inline void init_task_work(struct callback_head *twork, task_work_func_t func) { twork->func = func; }

extern "C" {

// The sentinel of a task that takes no more work.
extern struct callback_head work_exited;

// 0, or -ESRCH once the task has run its exit-time works.  notify: make
// the task look at its works at its next return to user mode.
int task_work_add(struct task_struct *task, struct callback_head *twork, bool notify);
// Removes and returns the first queued work with this function, NULL if none.
struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func);
// Runs the current task's works, those added meanwhile included.
void task_work_run(void);

} // extern "C"

// The exiting task's last run (current only): it leaves the sentinel, so
// afterwards adds fail.
static inline void exit_task_work(struct task_struct *) { task_work_run(); }
