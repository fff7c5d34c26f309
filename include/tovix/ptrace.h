// Process tracing: the modes of an access check, the tracing word of a
// task and the hooks the process paths call.  Reading a task's state (its
// /proc files, its memory from outside) asks in read mode; becoming its
// tracer asks in attach mode.  The no-audit bit keeps a refusal out of the
// audit log.
#pragma once

#include <uapi/tovix/ptrace.h>

#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04

// The tracing word (task_struct::ptrace): traced, the tracer's capability
// at attach, the user's options shifted left by 3, seized.
#define PTF_PTRACED 0x1
#define PTF_PTRACE_CAP 0x4
#define PTF_OPT_SHIFT 3
#define PTF_TRACESYSGOOD (PTRACE_O_TRACESYSGOOD << PTF_OPT_SHIFT)
#define PTF_EXITKILL (PTRACE_O_EXITKILL << PTF_OPT_SHIFT)
#define PTF_SEIZED 0x10000
// The option bit that asks for an event's stop.
#define PTF_EVENT(event) (1u << (PTF_OPT_SHIFT + (event)))

struct task_struct;
struct pt_regs;

extern "C" {
// Whether the caller may inspect (read mode) or trace (attach mode) `task`:
// true/false, and 0 or a negative error for the inner form, which the
// caller runs with the task's lock held.
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
int __ptrace_may_access(struct task_struct *task, unsigned int mode);

// The link between tracer and tracee; both with the task-list lock held
// for writing.
void __ptrace_link(struct task_struct *child, struct task_struct *tracer);
void __ptrace_unlink(struct task_struct *child);
// A tracer leaves: its tracees are detached (or killed, when asked).
// Task-list write lock held; it is dropped and retaken inside.
void exit_ptrace(struct task_struct *tracer);

// Whether the current task's tracer asked for the event's stop; the stop
// itself, with `message` for the get-event-message request.
bool ptrace_event_enabled(struct task_struct *task, int event);
void ptrace_event(int event, unsigned long message);

// The generic requests, and the architecture's (which pass on the rest).
long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data);
void ptrace_disable(struct task_struct *child);
void user_enable_single_step(struct task_struct *child);
void user_enable_block_step(struct task_struct *child);
void user_disable_single_step(struct task_struct *child);

int ptrace_readdata(struct task_struct *tsk, unsigned long src, char *dst, int len);
int ptrace_writedata(struct task_struct *tsk, char *src, unsigned long dst, int len);
}
