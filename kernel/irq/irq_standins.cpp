// What the generic IRQ layer calls in the architecture's interrupt code
// that is not linked in yet.  Each stand-in is weak, so the real one
// replaces it by being linked in, and reports itself the first time it
// runs.
#include <tovix/atomic.h>
#include <tovix/interrupt.h>
#include <tovix/not_built.h>

extern "C" {

__weak atomic_t irq_err_count;

// Nothing to acknowledge: no local APIC is in use.
__weak void ack_bad_irq(unsigned int) { NOT_BUILT("ack_bad_irq (report of an unexpected IRQ)"); }

// The soft interrupts run on the interrupted stack until the per-CPU
// soft-interrupt stacks exist.
__weak void do_softirq_own_stack(void)
{
    NOT_BUILT("do_softirq_own_stack (soft interrupts run on the current stack)");
    __do_softirq();
}

} // extern "C"
