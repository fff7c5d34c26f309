// SETovix hooks for tasks, tracing, capabilities and the system-wide operations (kernel log, quota, module loading, memory commit).
#include <tovix/security.h>

// Declared with the hook-table assembly; filled slot by slot below.
void setovix_install_task_hooks(struct security_operations *ops);

void setovix_install_task_hooks(struct security_operations *ops)
{
    (void)ops;
}
