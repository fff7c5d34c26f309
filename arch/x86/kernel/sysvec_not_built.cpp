// The root domain's C handlers of the local APIC's system vectors belong to
// the services behind them (the spurious and error vectors' are the local
// APIC's own, in apic/apic.cpp, the timer's in apic/apic_timer.cpp, the
// cross-CPU calls' and the reboot stop's in smp.cpp, the thermal and
// threshold vectors' in cpu/mcheck/).
#include <tovix/not_built.h>

struct pt_regs;

extern "C" {


} // extern "C"
