// The root domain's C handlers of the local APIC's system vectors belong to
// the services behind them (the spurious and error vectors' are the local
// APIC's own, in apic/apic.cpp, the timer's in apic/apic_timer.cpp):
// cross-CPU calls,
// machine checks, vector moves and reboot (IRQ work's lives with IRQ
// work).  None is built yet, and without a local APIC none of these
// vectors is ever delivered; a
// handler reached all the same reports itself once and handles nothing.
#include <tovix/not_built.h>

struct pt_regs;

extern "C" {

__weak void smp_thermal_interrupt(struct pt_regs *) { NOT_BUILT("smp_thermal_interrupt"); }
__weak void smp_threshold_interrupt(struct pt_regs *) { NOT_BUILT("smp_threshold_interrupt"); }
__weak void smp_reschedule_interrupt(struct pt_regs *) { NOT_BUILT("smp_reschedule_interrupt"); }
__weak void smp_call_function_interrupt(struct pt_regs *) { NOT_BUILT("smp_call_function_interrupt"); }
__weak void smp_call_function_single_interrupt(struct pt_regs *) { NOT_BUILT("smp_call_function_single_interrupt"); }
__weak void smp_reboot_interrupt(struct pt_regs *) { NOT_BUILT("smp_reboot_interrupt"); }

} // extern "C"
