// Replaced by the semaphore code; until then its entry points answer as
// not built, so the shared IPC code links.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/sem.h>

#include "util.h"

extern "C" {
void sem_init(void) {}
void sem_init_ns(struct ipc_namespace *) {}
void sem_exit_ns(struct ipc_namespace *) {}
int copy_semundo(unsigned long, struct task_struct *) { return 0; }
void exit_sem(struct task_struct *) {}
long sys_semget(key_t, int, int) { NOT_BUILT("System V semaphores"); return -ENOSYS; }
long sys_semtimedop(int, struct sembuf *, unsigned int, const struct timespec *) { NOT_BUILT("System V semaphores"); return -ENOSYS; }
long sys_semctl(int, int, int, unsigned long) { NOT_BUILT("System V semaphores"); return -ENOSYS; }
}
