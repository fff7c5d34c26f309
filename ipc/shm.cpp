// Replaced by the shared memory code; until then its entry points answer
// as not built, so the shared IPC code links.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/shm.h>

#include "util.h"

extern "C" {
void shm_init(void) {}
void shm_init_ns(struct ipc_namespace *) {}
void shm_exit_ns(struct ipc_namespace *) {}
void shm_destroy_orphaned(struct ipc_namespace *) {}
void exit_shm(struct task_struct *) {}
bool is_file_shm_hugepages(struct file *) { return false; }
long do_shmat(int, char *, int, unsigned long *, unsigned long) { NOT_BUILT("System V shared memory"); return -ENOSYS; }
long sys_shmdt(char *) { NOT_BUILT("System V shared memory"); return -ENOSYS; }
long sys_shmget(key_t, size_t, int) { NOT_BUILT("System V shared memory"); return -ENOSYS; }
long sys_shmctl(int, int, void *) { NOT_BUILT("System V shared memory"); return -ENOSYS; }
}
