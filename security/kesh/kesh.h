// Kesh: how freely one task may attach to another with ptrace, on top of
// the capability rules and whatever security module is active.  It has no
// hook table: the framework's ptrace, trace-me, task-free and prctl
// wrappers call these four functions first, so it is always there.
//
// One setting, `ptrace_scope` (sysctl kernel.kesh.ptrace_scope), decides:
//   0  no restriction beyond the capability rules;
//   1  relational: the tracer must be an ancestor of the target, or the
//      target's declared tracer (or its descendant), or hold
//      CAP_SYS_PTRACE in the target's user namespace;
//   2  the tracer must hold CAP_SYS_PTRACE there;
//   3  nobody attaches, and the setting can no longer change.
// A process declares its tracer with prctl(PR_SET_PTRACER, pid | 0 | -1).
// Declarations are read under RCU and changed under a spinlock; one that a
// task's end invalidates is unlinked by a work item and freed after a
// grace period.
#pragma once

#include <tovix/sysctl.h>

struct task_struct;

#define KESH_SCOPE_DISABLED 0
#define KESH_SCOPE_RELATIONAL 1
#define KESH_SCOPE_CAPABILITY 2
#define KESH_SCOPE_NO_ATTACH 3

extern "C" {
extern int ptrace_scope;

// Start-up (a security initcall): reports the scope and registers its
// sysctl; a failed registration stops the kernel.
int kesh_init(void);

// 0 or -EPERM (or the capability rule's refusal); only attach mode is
// restricted.  A refusal is logged, rate-limited.
int kesh_ptrace_access_check(struct task_struct *child, unsigned int mode);
// The current task asks to be traced by `parent`: 0 or -EPERM.
int kesh_ptrace_traceme(struct task_struct *parent);
// Forgets every declaration that names `task` as tracer or tracee.
void kesh_task_free(struct task_struct *task);
// The capability rules' options first; then PR_SET_PTRACER; -ENOSYS for
// every other option.
int kesh_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
// The scope's sysctl handler: writing needs CAP_SYS_PTRACE, and writing
// the strictest scope raises the lower bound to it.
int kesh_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
}
