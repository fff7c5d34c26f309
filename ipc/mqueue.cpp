// Replaced by the POSIX message queue code; until then a namespace has
// no queue filesystem.
#include <tovix/ipc_namespace.h>

extern "C" {
int mq_init_ns(struct ipc_namespace *) { return 0; }
void mq_clear_sbinfo(struct ipc_namespace *) {}
void mq_put_mnt(struct ipc_namespace *) {}
}
