// The root domain's C handlers of the local APIC's system vectors belong to
// the services behind them (the spurious and error vectors' are the local
// APIC's own, in apic/apic.cpp, the timer's in apic/apic_timer.cpp, the
// cross-CPU calls' and the reboot stop's in smp.cpp).  The machine-check
// ones are not built yet; a handler reached all the same reports itself
// once and handles nothing.
#include <tovix/not_built.h>

struct pt_regs;

extern "C" {

__weak void smp_thermal_interrupt(struct pt_regs *) { NOT_BUILT("smp_thermal_interrupt"); }
__weak void smp_threshold_interrupt(struct pt_regs *) { NOT_BUILT("smp_threshold_interrupt"); }

} // extern "C"
