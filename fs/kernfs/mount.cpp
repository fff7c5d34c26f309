// Mounting a kernfs hierarchy: one super block per (hierarchy, namespace
// tag), shared by every mount of that pair, and the boot-time set-up of
// the node cache and the inodes' backing device.
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <uapi/tovix/mount.h>

#include "kernfs-internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int kernfs_sop_remount_fs(struct super_block *sb, int *flags, char *data)
{
    struct kernfs_root *root = kernfs_info(sb)->root;
    struct kernfs_syscall_ops *scops = root->syscall_ops;
    if (scops && scops->remount_fs)
        return scops->remount_fs(root, flags, data);
    return 0;
}

int kernfs_sop_show_options(struct seq_file *sf, struct dentry *dentry)
{
    struct kernfs_root *root = kernfs_root_of(kernfs_dentry_node(dentry));
    struct kernfs_syscall_ops *scops = root->syscall_ops;
    if (scops && scops->show_options)
        return scops->show_options(sf, root);
    return 0;
}

int kernfs_fill_super(struct super_block *sb, unsigned long magic)
{
    struct kernfs_super_info *info = kernfs_info(sb);

    info->sb = sb;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = magic;
    sb->s_op = &kernfs_sops;
    sb->s_time_gran = 1;

    mutex_lock(&kernfs_mutex);
    struct inode *inode = kernfs_get_inode(sb, info->root->kn);
    mutex_unlock(&kernfs_mutex);
    if (!inode) {
        pr_debug("kernfs: could not get root inode\n");
        return -ENOMEM;
    }

    struct dentry *root = d_make_root(inode);
    if (!root) {
        pr_debug("%s: could not get root dentry!\n", "kernfs_fill_super");
        return -ENOMEM;
    }
    kernfs_get(info->root->kn);
    root->d_fsdata = info->root->kn;
    sb->s_root = root;
    sb->s_d_op = &kernfs_dops;
    return 0;
}

int kernfs_test_super(struct super_block *sb, void *data)
{
    struct kernfs_super_info *sb_info = kernfs_info(sb);
    auto *info = static_cast<struct kernfs_super_info *>(data);
    return sb_info->root == info->root && sb_info->ns == info->ns;
}

int kernfs_set_super(struct super_block *sb, void *data)
{
    int error = set_anon_super(sb, data);
    if (!error)
        sb->s_fs_info = data;
    return error;
}

} // namespace

extern "C" {

const struct super_operations kernfs_sops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = kernfs_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = kernfs_sop_remount_fs,
    .show_options = kernfs_sop_show_options,
};

const void *kernfs_super_ns(struct super_block *sb) { return kernfs_info(sb)->ns; }

struct kernfs_root *kernfs_root_from_sb(struct super_block *sb)
{
    if (sb->s_op == &kernfs_sops)
        return kernfs_info(sb)->root;
    return nullptr;
}

struct dentry *kernfs_mount_ns(struct file_system_type *fs_type, int flags, struct kernfs_root *root,
                               unsigned long magic, bool *new_sb_created, const void *ns)
{
    auto *info = static_cast<struct kernfs_super_info *>(kzalloc(sizeof(struct kernfs_super_info), GFP_KERNEL_CTX));
    if (!info)
        return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
    info->root = root;
    info->ns = ns;

    struct super_block *sb = sget(fs_type, kernfs_test_super, kernfs_set_super, flags, info);
    if (IS_ERR(sb)) {
        kfree(info);
        return static_cast<struct dentry *>(ERR_PTR(PTR_ERR(sb)));
    }
    if (kernfs_info(sb) != info)
        kfree(info);

    if (new_sb_created)
        *new_sb_created = !sb->s_root;

    if (!sb->s_root) {
        struct kernfs_super_info *new_info = kernfs_info(sb);
        int error = kernfs_fill_super(sb, magic);
        if (error) {
            deactivate_locked_super(sb);
            return static_cast<struct dentry *>(ERR_PTR(error));
        }
        sb->s_flags |= MOUNT_ACTIVE;

        mutex_lock(&kernfs_mutex);
        list_add(&new_info->node, &root->supers);
        mutex_unlock(&kernfs_mutex);
    }
    return dget(sb->s_root);
}

void kernfs_kill_sb(struct super_block *sb)
{
    struct kernfs_super_info *info = kernfs_info(sb);
    struct kernfs_node *root_kn = sb->s_root ? kernfs_dentry_node(sb->s_root) : nullptr;

    mutex_lock(&kernfs_mutex);
    // A super block that failed to fill was never listed.
    if (info->node.next)
        list_del(&info->node);
    mutex_unlock(&kernfs_mutex);

    // The root dentry was made before the dentry operations were set, so
    // no d_release drops its node reference: that is done here.
    kill_anon_super(sb);
    kfree(info);
    kernfs_put(root_kn);
}

struct super_block *kernfs_pin_sb(struct kernfs_root *root, const void *ns)
{
    struct super_block *sb = nullptr;
    mutex_lock(&kernfs_mutex);
    struct kernfs_super_info *info;
    list_for_each_entry(info, &root->supers, node) {
        if (info->ns == ns) {
            sb = info->sb;
            if (!atomic_inc_not_zero(&info->sb->s_active))
                sb = static_cast<struct super_block *>(ERR_PTR(-EINVAL));
            break;
        }
    }
    mutex_unlock(&kernfs_mutex);
    return sb;
}

void __init kernfs_init(void)
{
    kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0,
                                          SLAB_PANIC_ON_FAILURE, nullptr);
    kernfs_inode_init();
}

} // extern "C"
