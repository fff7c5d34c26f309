// The per-CPU interrupt stacks: hard-interrupt flow handlers and soft
// interrupts run on stacks of their own, so that an interrupt's depth never
// adds to the interrupted task's 8 KB stack.
//
// A switch saves the interrupted stack pointer in the first word of the
// block (the stack walkers find their way back through it) and clears it
// once it is back.  These stacks are used only by the root domain, with
// the root stage stalled.  Code running on them must not find its task
// from the stack pointer: the block's base holds no thread_info.
#include <tovix/bug.h>
#include <tovix/gfp.h>
#include <tovix/interrupt.h>
#include <tovix/irqdesc.h>
#include <tovix/kernel.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/softirq_stack.h>

DEFINE_PER_CPU(struct irq_stack *, hardirq_stack);
DEFINE_PER_CPU(struct irq_stack *, softirq_stack);

extern "C" void handle_irq_desc_on_stack(unsigned int irq, struct irq_desc *desc, struct pt_regs *regs);

static_assert(IRQ_STACK_SIZE == PAGE_SIZE << IRQ_STACK_ORDER);

namespace {

// Calls fn(a, b) on the stack block stk and comes back to this stack.  The
// arguments are laid out on the new stack first, since the call must not
// touch the old one.
void call_on_stack(struct irq_stack *stk, const void *fn, unsigned long a, unsigned long b)
{
    unsigned long *sp = stk->stack + ARRAY_SIZE(stk->stack) - 2;
    sp[0] = a;
    sp[1] = b;
    __asm__ __volatile__("movl %%esp, (%[stk])\n\t"
                         "movl %[sp], %%esp\n\t"
                         "call *%[fn]\n\t"
                         "movl (%[stk]), %%esp\n\t"
                         "movl $0, (%[stk])"
                         : [sp] "+S"(sp), [fn] "+D"(fn)
                         : [stk] "b"(stk)
                         : "eax", "ecx", "edx", "memory", "cc");
}

__always_inline struct irq_stack *current_stack_block()
{
    unsigned long sp;
    __asm__("movl %%esp, %0" : "=r"(sp));
    return reinterpret_cast<struct irq_stack *>(sp & ~(unsigned long)(IRQ_STACK_SIZE - 1));
}

} // namespace

extern "C" {

void irq_ctx_init(int cpu)
{
    if (per_cpu(hardirq_stack, cpu))
        return;
    // Zeroed: the first word says "not in use", and nothing below reads
    // leftovers as a task's record.
    constexpr gfp_t gfp = GFP_KERNEL_CTX | GFP_ZEROED;
    auto *hard = reinterpret_cast<struct irq_stack *>(__get_free_pages(gfp, IRQ_STACK_ORDER));
    auto *soft = reinterpret_cast<struct irq_stack *>(__get_free_pages(gfp, IRQ_STACK_ORDER));
    // Start-up cannot go on without them.
    BUG_ON(!hard || !soft);
    per_cpu(hardirq_stack, cpu) = hard;
    per_cpu(softirq_stack, cpu) = soft;
    printk(KERN_DEBUG "CPU %u irqstacks, hard=%p soft=%p\n", cpu, hard, soft);
}

bool handle_irq(unsigned int irq, struct pt_regs *regs)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return false;
    handle_irq_desc_on_stack(irq, desc, regs);
    return true;
}

void handle_irq_desc_on_stack(unsigned int irq, struct irq_desc *desc, struct pt_regs *regs)
{
    // From user mode the task's stack is empty: no need to move.  The
    // stacks exist once the CPU's interrupt set-up ran.
    // The flow handler is called straight, as generic_handle_irq_desc
    // would: one call less on every interrupt.
    struct irq_stack *stk = this_cpu_read(hardirq_stack);
    irq_flow_handler_t flow = desc->handle_irq;
    if (user_mode_vm(regs) || !stk || current_stack_block() == stk)
        flow(irq, desc);
    else
        call_on_stack(stk, (const void *)flow, irq, (unsigned long)desc);
}

void do_softirq_own_stack(void) { do_softirq_on_own_stack(); }

} // extern "C"
