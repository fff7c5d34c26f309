// Process tracing: the modes of an access check.  Reading a task's state
// (its /proc files, its memory from outside) asks in read mode; becoming
// its tracer asks in attach mode.  The no-audit bit keeps a refusal out of
// the audit log.
#pragma once

#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04

struct task_struct;

extern "C" {
// 0 when the caller may inspect (read mode) or trace (attach mode) `task`,
// else -EPERM or the security module's refusal.  The caller holds the
// task's lock, so its credentials and address space stay put.
int __ptrace_may_access(struct task_struct *task, unsigned int mode);
// The same under the task's lock, as a yes or no.
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
}
