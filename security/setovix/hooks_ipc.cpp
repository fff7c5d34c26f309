// SETovix hooks for System V message queues, semaphore sets and shared-memory segments.
#include <tovix/security.h>

// Declared with the hook-table assembly; filled slot by slot below.
void setovix_install_ipc_hooks(struct security_operations *ops);

void setovix_install_ipc_hooks(struct security_operations *ops)
{
    (void)ops;
}
