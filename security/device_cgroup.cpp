// The devices controller's checks.  Until control groups exist every task
// is in the root devices group, which allows every device: both checks
// answer 0.
#include <tovix/device_cgroup.h>

extern "C" {

int __devcgroup_inode_permission(struct inode *, int) { return 0; }

int devcgroup_inode_mknod(int, dev_t) { return 0; }

} // extern "C"
