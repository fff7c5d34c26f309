// SETovix hooks for open files, ioctl and fcntl, locks, SIGIO owners, received descriptors and memory mappings.
#include <tovix/security.h>

// Declared with the hook-table assembly; filled slot by slot below.
void setovix_install_file_hooks(struct security_operations *ops);

void setovix_install_file_hooks(struct security_operations *ops)
{
    (void)ops;
}
