// What the kernfs files share among themselves and nobody else sees.
#pragma once

#include <tovix/fs.h>
#include <tovix/kernfs.h>
#include <tovix/spinlock_types.h>
#include <tovix/xattr.h>

struct kernfs_iattrs {
    struct iattr ia_iattr;
    void *ia_secdata;
    u32 ia_secdata_len;
    struct simple_xattrs xattrs;
};

// The private data of a kernfs super block.
struct kernfs_super_info {
    struct super_block *sb;
    struct kernfs_root *root;
    const void *ns;
    struct list_head node; // in root->supers
};

static inline struct kernfs_super_info *kernfs_info(struct super_block *sb)
{
    return static_cast<struct kernfs_super_info *>(sb->s_fs_info);
}

static inline struct kernfs_node *kernfs_dentry_node(struct dentry *dentry)
{
    return static_cast<struct kernfs_node *>(dentry->d_fsdata);
}

extern "C" {
extern spinlock_t kernfs_rename_lock;
extern struct kmem_cache *kernfs_node_cache;

// dir.cpp
extern const struct dentry_operations kernfs_dops;
extern const struct file_operations kernfs_dir_fops;
extern const struct inode_operations kernfs_dir_iops;
// file.cpp
extern const struct file_operations kernfs_file_fops;
void kernfs_unmap_bin_file(struct kernfs_node *kn);
// inode.cpp
extern const struct inode_operations kernfs_iops;
extern struct backing_dev_info kernfs_bdi;
void kernfs_evict_inode(struct inode *inode);
int kernfs_iop_permission(struct inode *inode, int mask);
int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr);
int kernfs_iop_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int kernfs_iop_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int kernfs_iop_removexattr(struct dentry *dentry, const char *name);
ssize_t kernfs_iop_getxattr(struct dentry *dentry, const char *name, void *buf, size_t size);
ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size);
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn);
void kernfs_inode_init(void);
// symlink.cpp
extern const struct inode_operations kernfs_symlink_iops;
// mount.cpp
extern const struct super_operations kernfs_sops;
}
