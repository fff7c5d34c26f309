// What the system-call paths call for a traced or audited task: the
// tracer's stops around each call and the audit records.  Tracing and
// auditing come later; until then nothing sets the flags that lead here
// except a single step into a call, whose report the tracer would take.
// Each stand-in answers as if no tracer and no audit rule were present.
#include <tovix/not_built.h>
#include <tovix/x86/ptrace.h>

extern "C" {

// The number to run: unchanged, as no tracer rewrote it.
long syscall_trace_enter(struct pt_regs *regs)
{
    NOT_BUILT("syscall_trace_enter (tracer stop before a system call)");
    return (long)regs->orig_ax;
}

void syscall_trace_leave(struct pt_regs *)
{
    NOT_BUILT("syscall_trace_leave (tracer stop after a system call)");
}

void __audit_syscall_entry(int, int, unsigned long, unsigned long, unsigned long, unsigned long)
{
    NOT_BUILT("__audit_syscall_entry (system-call audit records)");
}

void __audit_syscall_exit(int, long)
{
    NOT_BUILT("__audit_syscall_exit (system-call audit records)");
}

} // extern "C"
