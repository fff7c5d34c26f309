// Replaced by the message queue code; until then its entry points answer
// as not built, so the shared IPC code links.
#include <tovix/errno.h>
#include <tovix/not_built.h>

#include "util.h"

extern "C" {
void msg_init(void) {}
void msg_init_ns(struct ipc_namespace *) {}
void msg_exit_ns(struct ipc_namespace *) {}
void recompute_msgmni(struct ipc_namespace *) {}
long sys_msgget(key_t, int) { NOT_BUILT("System V message queues"); return -ENOSYS; }
long sys_msgsnd(int, void *, size_t, int) { NOT_BUILT("System V message queues"); return -ENOSYS; }
long sys_msgrcv(int, void *, size_t, long, int) { NOT_BUILT("System V message queues"); return -ENOSYS; }
long sys_msgctl(int, int, void *) { NOT_BUILT("System V message queues"); return -ENOSYS; }
}
