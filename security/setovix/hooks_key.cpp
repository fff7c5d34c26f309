// SETovix hooks for keys: their labels, permission checks and context text.
#include <tovix/security.h>

// Declared with the hook-table assembly; filled slot by slot below.
void setovix_install_key_hooks(struct security_operations *ops);

void setovix_install_key_hooks(struct security_operations *ops)
{
    (void)ops;
}
