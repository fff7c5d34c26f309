// What the pipeline calls in other parts of the kernel that are not built
// yet: the APIC acknowledge and the hard-interrupt accounting of the soft
// interrupt layer.  Each stand-in is weak, so the real service replaces it
// by being linked in, and reports itself the first time it runs.
#include <tovix/oflux.h>
#include <tovix/not_built.h>

extern "C" {

__weak void __oflux_ack_apic(unsigned int, struct irq_desc *)
{
    NOT_BUILT("__oflux_ack_apic (local APIC end of interrupt)");
}

__weak void irq_enter(void) { NOT_BUILT("irq_enter"); }

__weak void irq_exit(void) { NOT_BUILT("irq_exit"); }

} // extern "C"
