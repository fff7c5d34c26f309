// Walking kernel stacks, and the oops report built on the walk.
//
// A walk reads every word of the stack that could be a return address and
// hands each kernel-text address to the operations' `address`, marking it
// reliable when it sits just above the frame pointer chain (the kernel is
// built with frame pointers).  Interrupt stacks are followed back to the
// stack they interrupted.
#pragma once

#include <tovix/compiler.h>
#include <tovix/types.h>

struct pt_regs;
struct task_struct;
struct thread_info;
struct stacktrace_ops;

// One frame of the frame-pointer chain.
struct stack_frame {
    struct stack_frame *next_frame;
    unsigned long return_address;
};

typedef unsigned long (*walk_stack_t)(struct thread_info *tinfo, unsigned long *stack, unsigned long bp,
                                      const struct stacktrace_ops *ops, void *data, unsigned long *end,
                                      int *graph);

struct stacktrace_ops {
    void (*address)(void *data, unsigned long address, int reliable);
    // On entering another stack; a negative result ends the walk.
    int (*stack)(void *data, const char *name);
    walk_stack_t walk_stack;
};

extern "C" {
// Raw stack words printed before a trace ("kstack=").
extern int kstack_depth_to_print;
// Code bytes printed around the faulting instruction ("code_bytes=").
extern unsigned int code_bytes;
extern const struct stacktrace_ops print_trace_ops;

unsigned long print_context_stack(struct thread_info *tinfo, unsigned long *stack, unsigned long bp,
                                  const struct stacktrace_ops *ops, void *data, unsigned long *end,
                                  int *graph);
// The frame-pointer chain only: no guesses.
unsigned long print_context_stack_bp(struct thread_info *tinfo, unsigned long *stack, unsigned long bp,
                                     const struct stacktrace_ops *ops, void *data, unsigned long *end,
                                     int *graph);
void dump_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack, unsigned long bp,
                const struct stacktrace_ops *ops, void *data);

void show_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack, unsigned long bp);
void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
                        unsigned long bp, const char *log_lvl);
void show_stack(struct task_struct *task, unsigned long *sp);
void show_stack_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *sp, unsigned long bp,
                        const char *log_lvl);
void printk_address(unsigned long address);

void show_regs(struct pt_regs *regs);
void __show_regs(struct pt_regs *regs, int all);

// The oops report: oops_begin, __die (1 when a die notifier took it), the
// end; die() is the three together.
unsigned long oops_begin(void);
void oops_end(unsigned long flags, struct pt_regs *regs, int signr);
int __die(const char *str, struct pt_regs *regs, long err);
void die(const char *str, struct pt_regs *regs, long err);
}

#ifndef TOVIX_HOST
// The frame pointer of the function this is inlined into.
static __always_inline unsigned long current_frame_pointer(void)
{
    unsigned long bp;
    __asm__ __volatile__("movl %%ebp, %0" : "=r"(bp));
    return bp;
}
#endif
