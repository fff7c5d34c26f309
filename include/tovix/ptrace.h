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
// Whether the caller may inspect (read mode) or trace (attach mode) `task`:
// true/false, and 0 or a negative error for the inner form, which the
// caller runs with the task's lock held.
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
int __ptrace_may_access(struct task_struct *task, unsigned int mode);
}
