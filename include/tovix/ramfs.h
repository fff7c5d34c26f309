// ramfs: files that live only in the page cache.  It is the filesystem
// type "ramfs" and the body of the initial root filesystem.
#pragma once

#include <tovix/fs.h>

extern "C" {
// ---- fs/ramfs/inode.cpp
extern const struct address_space_operations ramfs_aops;
// A new inode of the instance (its number from get_next_ino), or null.
struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev);
int ramfs_fill_super(struct super_block *sb, void *data, int silent);
struct dentry *ramfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data);
void ramfs_kill_sb(struct super_block *sb);
int init_ramfs_fs(void);

// ---- fs/ramfs/file.cpp
extern const struct file_operations ramfs_file_operations;
extern const struct inode_operations ramfs_file_inode_operations;
}
