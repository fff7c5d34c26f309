// The saved register frame that every entry path builds on the kernel stack.
#pragma once

#include <tovix/types.h>
#include <tovix/x86/segment.h>

// Seventeen words; the entry code addresses them by byte offset, so the
// layout is fixed.  `orig_ax`: the system-call number for system calls, the
// one's complement of the vector for interrupts through a stub, the IRQ
// number for interrupts raised in software, -1 for exceptions.
struct pt_regs {
    unsigned long bx;
    unsigned long cx;
    unsigned long dx;
    unsigned long si;
    unsigned long di;
    unsigned long bp;
    unsigned long ax;
    unsigned long ds;
    unsigned long es;
    unsigned long fs;
    unsigned long gs;
    unsigned long orig_ax;
    unsigned long ip;
    unsigned long cs;
    unsigned long flags;
    // Present only for entries from user mode or vm86.
    unsigned long sp;
    unsigned long ss;
};

#ifndef TOVIX_HOST
static_assert(sizeof(pt_regs) == 68);
static_assert(offsetof(pt_regs, ax) == 24);
static_assert(offsetof(pt_regs, orig_ax) == 44);
static_assert(offsetof(pt_regs, ip) == 48);
static_assert(offsetof(pt_regs, flags) == 56);
static_assert(offsetof(pt_regs, ss) == 64);
#endif

#define X86_EFLAGS_IF 0x00000200
#define X86_EFLAGS_VM 0x00020000

// The user registers a task entered the kernel with: the frame at the top
// of its kernel stack, below the 8 bytes the entry code leaves free there
// (as copy_thread lays it out).  Calls that change the user context
// (fork, exec, sigreturn, sigaltstack) work on it, not on their argument
// words.  Macros: the task record is not complete here.
#define task_pt_regs(task) (reinterpret_cast<struct pt_regs *>(static_cast<char *>((task)->stack) + THREAD_SIZE - 8) - 1)
#define current_pt_regs() task_pt_regs(current)

static inline bool user_mode(const pt_regs *regs) { return (regs->cs & 3) == 3; }
static inline bool user_mode_vm(const pt_regs *regs)
{
    return ((regs->flags & X86_EFLAGS_VM) | (regs->cs & 3)) >= 3;
}
// Points the frame's data, stack and code selectors at the flat user
// segments, for a return to user mode that starts fresh code: a new
// program or a signal handler.  fs and gs are the caller's (TLS).
static inline void set_user_segments(pt_regs *regs)
{
    regs->ds = __USER_DS;
    regs->es = __USER_DS;
    regs->ss = __USER_DS;
    regs->cs = __USER_CS;
}
// A kernel-mode frame has no sp/ss: the interrupted stack ends where they
// would be, unless the frame fills the top of an interrupt stack, whose
// first word then holds the interrupted stack pointer.
static inline unsigned long kernel_stack_pointer(const pt_regs *regs)
{
    constexpr unsigned long kStackBlock = 8192;
    unsigned long sp = (unsigned long)&regs->sp;
    unsigned long block = (unsigned long)regs & ~(kStackBlock - 1);
    if ((sp & ~(kStackBlock - 1)) == block)
        return sp;
    unsigned long prev_esp = *(const unsigned long *)block;
    return prev_esp ? prev_esp : (unsigned long)regs;
}
