// Stand-ins for what the entry and trap code calls in pieces that are not
// built yet: probes and the NMI handler.  Each is weak, so the real
// service replaces it by being linked in, and each reports itself the first
// time it runs (or stops the machine where returning would loop).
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

// No NMI handler lists yet: every NMI is one nobody claims, reported as
// such unless the reason port names a system error.
__weak void do_nmi(struct pt_regs *, long)
{
    NOT_BUILT("NMI handler lists");
    unsigned char reason = inb(0x61);
    if (reason & 0xc0) {
        NOT_BUILT("NMI system-error and I/O-check reports");
        return;
    }
    pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason, raw_smp_processor_id());
    pr_emerg("Do you have a strange power saving mode enabled?\n");
    pr_emerg("Dazed and confused, but trying to continue\n");
}

} // extern "C"
