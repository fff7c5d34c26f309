// Stand-ins for Kesh, the ptrace-scope module, until its own work lands
// (weak: Kesh's definitions replace them).  They answer what Kesh answers
// at its default scope with no relation declared: no restriction beyond
// the capability rules the table applies anyway, no prctl option of its
// own, nothing to forget about a task.
#include <tovix/errno.h>
#include <tovix/security.h>

extern "C" {

__weak int kesh_ptrace_access_check(struct task_struct *, unsigned int) { return 0; }

__weak int kesh_ptrace_traceme(struct task_struct *) { return 0; }

__weak void kesh_task_free(struct task_struct *) {}

__weak int kesh_task_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long) { return -ENOSYS; }

} // extern "C"
