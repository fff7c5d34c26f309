// Sumivo mount checks.
#include <tovix/errno.h>

#include "checks.h"

const char *const sumivo_mounts[7] = {
    "--remount", "--make-unbindable", "--make-private", "--make-slave", "--make-shared", "--bind", "--move",
};

// SCAFFOLD
int sumivo_write_mount(struct sumivo_acl_param *) { return -ENOSYS; }
// SCAFFOLD
int sumivo_mount_permission(const char *, const struct path *, const char *, unsigned long) { return -ENOSYS; }
