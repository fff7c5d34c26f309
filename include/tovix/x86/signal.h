// Signal delivery on the i386: what the exit paths call on the way back
// to user mode with work pending, and the frame routines that sigreturn
// and the delivery share.  The frame layouts are in sigframe.h.
#pragma once

#include <tovix/sched.h>
#include <tovix/types.h>
#include <tovix/x86/page.h>
#include <tovix/x86/ptrace.h>
#include <uapi/tovix/sigcontext.h>

#ifndef __user
#define __user
#endif

extern "C" {

// thread_info_flags: the flags word as the exit path read it.
void do_notify_resume(struct pt_regs *regs, void *unused, u32 thread_info_flags);
void do_signal(struct pt_regs *regs);

// 0 or -EFAULT.
int setup_sigcontext(struct sigcontext __user *sc, void __user *fpstate, struct pt_regs *regs, unsigned long mask);
// 0 or an error; the saved AX goes to *pax.
int restore_sigcontext(struct pt_regs *regs, struct sigcontext __user *sc, unsigned long *pax);

// A frame sigreturn could not use: logged (rate-limited), SIGSEGV forced.
void signal_fault(struct pt_regs *regs, void __user *frame, const char *where);

long sys_sigreturn(void);
long sys_rt_sigreturn(void);

} // extern "C"
