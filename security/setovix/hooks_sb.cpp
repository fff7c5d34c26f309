// SETovix hooks for superblock labelling, mount options and the mount checks.
#include <tovix/security.h>

// Declared with the hook-table assembly; filled slot by slot below.
void setovix_install_sb_hooks(struct security_operations *ops);

void setovix_install_sb_hooks(struct security_operations *ops)
{
    (void)ops;
}
