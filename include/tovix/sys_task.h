// The calls that tell a task who it is and what it has used: its process,
// thread and parent numbers, and its resource usage.
#pragma once

#ifndef __user
#define __user
#endif

struct rusage;
struct task_struct;

// getrusage's kernel-only selector: the task's group and its reaped
// children together (what a wait reports on the child it collects).
#define RUSAGE_BOTH (-2)

extern "C" {

// Fills `ru` with p's usage for `who` (RUSAGE_SELF, RUSAGE_CHILDREN,
// RUSAGE_THREAD for the current task, or RUSAGE_BOTH): 0 or -EFAULT.
int getrusage(struct task_struct *p, int who, struct rusage __user *ru);

long sys_getpid(void);
long sys_gettid(void);
long sys_getppid(void);
long sys_getrusage(int who, struct rusage __user *ru);

} // extern "C"
