// The calls that tell a task who it is and what it has used: its process,
// thread and parent numbers, its process group and session, and its
// resource usage.
#pragma once

#include <tovix/types.h>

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
// Process groups and sessions.
long sys_setpgid(pid_t pid, pid_t pgid);
long sys_getpgid(pid_t pid);
long sys_getpgrp(void);
long sys_getsid(pid_t pid);
long sys_setsid(void);
long sys_getrusage(int who, struct rusage __user *ru);

} // extern "C"
