// /proc/irq: the default affinity and, per IRQ, its masks, node, spurious
// statistics and one directory per named handler.
#include "internals.h"

#include <tovix/not_built.h>

extern "C" {

int no_irq_affinity;

void init_irq_proc(void) { NOT_BUILT("/proc/irq entries (register_irq_proc, register_handler_proc)"); }
void register_irq_proc(unsigned int, struct irq_desc *)
{
    NOT_BUILT("/proc/irq entries (register_irq_proc, register_handler_proc)");
}
void unregister_irq_proc(unsigned int, struct irq_desc *) {}
void register_handler_proc(unsigned int, struct irqaction *) {}
void unregister_handler_proc(unsigned int, struct irqaction *) {}

} // extern "C"
