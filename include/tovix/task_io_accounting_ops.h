// Adding to a task's I/O totals (its `ioac`).  Only the task itself
// updates them.
#pragma once

#include <tovix/sched.h>

static inline void add_rchar(struct task_struct *tsk, ssize_t amt) { tsk->ioac.rchar += (u64)amt; }
static inline void add_wchar(struct task_struct *tsk, ssize_t amt) { tsk->ioac.wchar += (u64)amt; }
static inline void inc_syscr(struct task_struct *tsk) { tsk->ioac.syscr++; }
static inline void inc_syscw(struct task_struct *tsk) { tsk->ioac.syscw++; }
