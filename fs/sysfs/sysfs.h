// What the sysfs files share: the hierarchy's root and the link lock.
#pragma once

#include <tovix/kernfs.h>
#include <tovix/spinlock_types.h>
#include <tovix/sysfs.h>

extern "C" {
extern struct kernfs_root *sysfs_root;
// Orders clearing an object's `sd` against links reading another object's.
extern spinlock_t sysfs_symlink_target_lock;

int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin, umode_t amode,
                           const void *ns);
int sysfs_add_file(struct kernfs_node *parent, const struct attribute *attr, bool is_bin);
}
