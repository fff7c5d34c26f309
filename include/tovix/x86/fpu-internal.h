// The FPU state of tasks: what the signal frames, exec, fork, exit and the
// traps ask of it.  Switching is lazy: a task's registers are loaded on its
// first FPU instruction after a switch (the device-not-available trap) and
// saved when it is switched out, so `has_fpu` says where the live copy is.
#pragma once

#include <tovix/uaccess.h>
#include <tovix/sched.h>
#include <tovix/types.h>

struct fpu;
struct task_struct;

extern "C" {

// Bytes of one task's save area (FNSAVE 112, FXSAVE 512, or the XSAVE size).
extern unsigned int xstate_size;

int init_fpu(struct task_struct *tsk);
void fpu_finit(struct fpu *fpu);
void math_state_restore(void);
void unlazy_fpu(struct task_struct *tsk);
// Forget the task's FPU state (exec, exit, before a handler runs): the next
// FPU instruction starts from the initial image.
void drop_fpu(struct task_struct *tsk);

// The FPU part of a 32-bit signal frame.  buf is its start, buf_fx the start
// of the FXSAVE/XSAVE image (buf + 112 with FXSR), size the bytes reserved.
int save_xstate_sig(void __user *buf, void __user *buf_fx, int size);
int __restore_xstate_sig(void __user *buf, void __user *buf_fx, int size);

// exec: the old program's TLS descriptors, breakpoints and FPU state go.
void flush_thread(void);

} // extern "C"

static inline bool tsk_used_math(const struct task_struct *tsk) { return tsk->flags & PF_USED_MATH; }
static inline bool used_math() { return tsk_used_math(current); }
