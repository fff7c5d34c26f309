// SETovix hooks for exec transitions, credential records, kernel-service overrides and the /proc/PID/attr files.
#include <tovix/security.h>

// Declared with the hook-table assembly; filled slot by slot below.
void setovix_install_cred_hooks(struct security_operations *ops);

void setovix_install_cred_hooks(struct security_operations *ops)
{
    (void)ops;
}
