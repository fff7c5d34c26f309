// The devices controller: which device nodes a task's cgroup may create,
// read and write.
#pragma once

#include <tovix/types.h>

struct inode;

extern "C" {
// 0, or -EPERM when the task's devices group refuses `mask` (PERM_READ,
// PERM_WRITE) on the device inode.
int __devcgroup_inode_permission(struct inode *inode, int mask);
// 0, or -EPERM when it refuses creating a device node of `mode` and `dev`.
int devcgroup_inode_mknod(int mode, dev_t dev);
// 0, or -EPERM when the current task's devices group refuses `access`
// (read, write, mknod bits) to the device of `type` (block, char).
int __devcgroup_check_permission(short type, u32 major, u32 minor, short access);
}
