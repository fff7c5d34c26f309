// Stand-ins for the security framework's start-up, for host test programs
// of their own that link the host library: its clock brings the
// framework's objects along (time setting asks the security hooks), which
// name Kesh's hooks and the security initcall table.  These programs run
// neither, so Kesh answers "allowed" and the table is empty.
#include <tovix/errno.h>

struct task_struct;

extern "C" {
int kesh_ptrace_access_check(struct task_struct *, unsigned int) { return 0; }
int kesh_ptrace_traceme(struct task_struct *) { return 0; }
void kesh_task_free(struct task_struct *) {}
int kesh_task_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long) { return -ENOSYS; }
}

asm(".pushsection .data.rel.ro.host_security_initcalls,\"aw\"\n"
    ".balign 8\n"
    ".globl __security_initcall_start\n"
    "__security_initcall_start:\n"
    ".globl __security_initcall_end\n"
    "__security_initcall_end:\n"
    ".popsection\n");
