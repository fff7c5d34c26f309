// The bracket around every hard-interrupt handler of the root domain.
//
// irq_enter raises the hard-interrupt count; irq_exit lowers it and, when
// that leaves the CPU outside any interrupt with soft interrupts pending,
// runs them on the soft-interrupt stack.  irq_exit returns with the root
// stage stalled; its caller restores the stage.
#pragma once

#include <tovix/preempt.h>
#include <tovix/x86/hardirq.h>

extern "C" {
void irq_enter(void);
void irq_exit(void);
}
