// Stand-ins for what the entry and trap code calls in pieces that are not
// built yet: probes.  Each is weak, so the real service replaces it by
// being linked in.
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/not_built.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/bitops.h>
#include <tovix/x86/io.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/traps.h>

struct siginfo;
struct task_struct;

extern "C" {

// No probes exist: they claim no breakpoint.
__weak int kprobe_int3_handler(struct pt_regs *) { return 0; }
__weak int kprobe_debug_handler(struct pt_regs *) { return 0; }

} // extern "C"
