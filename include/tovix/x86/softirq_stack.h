// Running the soft interrupts on this CPU's soft-interrupt stack, in line
// in the caller: the interrupted stack pointer goes into the block's first
// word (the stack walkers find their way back through it) and is cleared
// once the call is back.  The root stage must be stalled.
#pragma once

#include <tovix/interrupt.h>
#include <tovix/x86/hw_irq.h>

// Soft interrupts take no arguments: the call is direct and nothing is laid
// out on the new stack.
static __always_inline void call_softirq_on_stack(struct irq_stack *stk)
{
    unsigned long *sp = stk->stack + sizeof(stk->stack) / sizeof(stk->stack[0]);
    __asm__ __volatile__("movl %%esp, (%[stk])\n\t"
                         "movl %[sp], %%esp\n\t"
                         "call __do_softirq\n\t"
                         "movl (%[stk]), %%esp\n\t"
                         "movl $0, (%[stk])"
                         : [sp] "+a"(sp)
                         : [stk] "b"(stk)
                         : "ecx", "edx", "memory", "cc");
}

// do_softirq_own_stack's body; before the CPU's stacks exist, the current
// stack.
static __always_inline void do_softirq_on_own_stack(void)
{
    struct irq_stack *stk = this_cpu_read(softirq_stack);
    if (!stk) {
        __do_softirq();
        return;
    }
    call_softirq_on_stack(stk);
}
