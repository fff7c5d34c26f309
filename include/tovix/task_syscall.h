// Which system call a task is in, for /proc/PID/syscall and the tracers:
// read from the register frame the task entered the kernel with.
#pragma once

struct task_struct;

extern "C" {

// The system call `task` is blocked in (or, for the current task, is
// executing): its number (-1 when the task is in the kernel for anything
// else), the first `maxargs` arguments (left alone for -1), and the user stack and
// instruction pointers.  0; -EINVAL for more than 6 arguments; -EAGAIN
// when the task runs, or ran while it was being read.  Another task is
// waited for until it is off its CPU.
int task_current_syscall(struct task_struct *task, long *callno, unsigned long args[6], unsigned int maxargs,
                         unsigned long *sp, unsigned long *pc);

} // extern "C"
