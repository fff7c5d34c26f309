// The audit records the system-call paths would write for an audited
// task.  Auditing comes later; until then nothing sets the flag that leads
// here, and each stand-in answers as if no audit rule were present.
#include <tovix/not_built.h>

extern "C" {

void __audit_syscall_entry(int, int, unsigned long, unsigned long, unsigned long, unsigned long)
{
    NOT_BUILT("__audit_syscall_entry (system-call audit records)");
}

void __audit_syscall_exit(int, long)
{
    NOT_BUILT("__audit_syscall_exit (system-call audit records)");
}

} // extern "C"
