// The processor side of a context switch.
//
// switch_to(prev, next, last) is the only way a CPU leaves one task's
// kernel stack for another's.  It runs inside the scheduler's switch with
// hardware interrupts off and the run queue locked.  What survives it is
// only what prev pushed on its own stack (EBP and EFLAGS) and what the
// compiler is told is clobbered; every other register is lost.  `last`
// receives the task this CPU ran just before prev ran again, which is not
// `next` once other switches happened in between.
#pragma once

#include <tovix/sched.h>
#include <tovix/x86/desc.h>

struct tss_struct;

extern "C" {
// Entered by a jump from switch_to with prev in EAX and next in EDX (its
// return address is the one switch_to pushed); answers prev in EAX.
__attribute__((regparm(3))) struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next);
// The rare per-task state (I/O bitmap, TSC access, block stepping,
// user-return notifiers), only for tasks whose flags ask for it.
void __switch_to_xtra(struct task_struct *prev, struct task_struct *next, struct tss_struct *tss);
// Where a new task first runs (entry_32.S): a forked user task, a kernel
// thread.  Both take the previous task in EAX from __switch_to.
void ret_from_fork(void);
void ret_from_kernel_thread(void);
}

// Flag masks that make __switch_to take the slow path: what the outgoing
// task may leave behind, and what the incoming one needs set up.
#define _TIF_WORK_CTXSW_PREV ((1u << TIF_USER_RETURN_NOTIFY) | (1u << TIF_NOTSC) | (1u << TIF_IO_BITMAP) | (1u << TIF_BLOCKSTEP))
#define _TIF_WORK_CTXSW_NEXT ((1u << TIF_NOTSC) | (1u << TIF_IO_BITMAP) | (1u << TIF_BLOCKSTEP))
static_assert(_TIF_WORK_CTXSW_PREV == 0x2410800 && _TIF_WORK_CTXSW_NEXT == 0x2410000);

// prev's EFLAGS and EBP go on its own stack (EBP is the frame pointer, so
// it cannot be a clobber); ESP and the resume address go into its thread
// record.  The stack becomes next's, next's resume address is pushed as
// __switch_to's return address, and next's stack canary is loaded before
// any code of next's can check it.  A task switched out earlier resumes at
// label 1 and pops what it pushed; a new task resumes at ret_from_*.
#define switch_to(prev, next, last)                                                          \
    do {                                                                                     \
        unsigned long __sw_bx, __sw_cx, __sw_dx, __sw_si, __sw_di;                           \
        __asm__ __volatile__("pushfl\n\t"                                                    \
                             "pushl %%ebp\n\t"                                               \
                             "movl %%esp, %[prev_sp]\n\t"                                    \
                             "movl %[next_sp], %%esp\n\t"                                    \
                             "movl $1f, %[prev_ip]\n\t"                                      \
                             "pushl %[next_ip]\n\t"                                          \
                             "movl %c[canary_off](%[n_task]), %%ebx\n\t"                       \
                             "movl %%ebx, %%fs:%[cpu_canary]\n\t"                            \
                             "jmp __switch_to\n"                                             \
                             "1:\t"                                                          \
                             "popl %%ebp\n\t"                                                \
                             "popfl\n"                                                       \
                             : [prev_sp] "=m"((prev)->thread.sp), [prev_ip] "=m"((prev)->thread.ip), \
                               "=a"(last), "=b"(__sw_bx), "=c"(__sw_cx), "=d"(__sw_dx),      \
                               "=S"(__sw_si), "=D"(__sw_di), [cpu_canary] "=m"(stack_canary.canary) \
                             : [next_sp] "m"((next)->thread.sp), [next_ip] "m"((next)->thread.ip), \
                               [p_task] "a"(prev), [n_task] "d"(next),                          \
                               [canary_off] "i"(__builtin_offsetof(struct task_struct, stack_canary)) \
                             : "memory", "cc");                                              \
        (void)__sw_bx; (void)__sw_cx; (void)__sw_dx; (void)__sw_si; (void)__sw_di;           \
    } while (0)
