// SETovix hooks for inode labelling, name-space and attribute checks, and the context conversions.
#include <tovix/security.h>

// Declared with the hook-table assembly; filled slot by slot below.
void setovix_install_inode_hooks(struct security_operations *ops);

void setovix_install_inode_hooks(struct security_operations *ops)
{
    (void)ops;
}
