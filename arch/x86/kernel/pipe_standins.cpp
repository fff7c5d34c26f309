// Weak stand-ins for what the x86 pipeline layer calls in the co-kernel
// interface, built alongside it, so that this layer links and its
// tests run on their own.  The real definitions replace them by being
// linked in; each gives the answer its interface allows when nothing is
// configured, and reports itself once where that answer is a hole.
#include <tovix/not_built.h>
#include <tovix/oflux.h>

extern "C" {

// No co-kernel: nobody takes a trap, which is all there is to report.
__weak int __oflux_notify_trap(int, struct pt_regs *) { return 0; }

__weak void __oflux_call_mayday(struct pt_regs *) { NOT_BUILT("__oflux_call_mayday"); }

} // extern "C"
