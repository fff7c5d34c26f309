// kernfs inodes: made on demand for a node on one super block, refreshed
// from the node before every permission check and stat, so that owner,
// mode and times set through any super block (or by the owner) live in
// the node and survive the inode.  Extended attributes ("trusted." kept
// in memory, "security." through the security module) live there too.
#include <tovix/backing-dev.h>
#include <tovix/bug.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mm.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/panic.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/xattr.h>
#include <uapi/tovix/xattr.h>

#include "kernfs-internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

const struct address_space_operations kernfs_aops = {
    .readpage = simple_readpage,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

// Serialises the first allocation of a node's attribute record.
DEFINE_MUTEX(iattr_mutex);

struct kernfs_iattrs *kernfs_iattrs_of(struct kernfs_node *kn)
{
    mutex_lock(&iattr_mutex);
    if (!kn->iattr) {
        auto *attrs = static_cast<struct kernfs_iattrs *>(kzalloc(sizeof(struct kernfs_iattrs), GFP_KERNEL_CTX));
        if (attrs) {
            struct iattr *iattrs = &attrs->ia_iattr;
            iattrs->ia_mode = kn->mode;
            iattrs->ia_uid = GLOBAL_ROOT_UID;
            iattrs->ia_gid = GLOBAL_ROOT_GID;
            iattrs->ia_atime = iattrs->ia_mtime = iattrs->ia_ctime = current_kernel_time();
            simple_xattrs_init(&attrs->xattrs);
            kn->iattr = attrs;
        }
    }
    mutex_unlock(&iattr_mutex);
    return kn->iattr;
}

int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
    struct kernfs_iattrs *attrs = kernfs_iattrs_of(kn);
    if (!attrs)
        return -ENOMEM;
    struct iattr *iattrs = &attrs->ia_iattr;
    unsigned int ia_valid = iattr->ia_valid;

    if (ia_valid & IA_UID)
        iattrs->ia_uid = iattr->ia_uid;
    if (ia_valid & IA_GID)
        iattrs->ia_gid = iattr->ia_gid;
    if (ia_valid & IA_ATIME)
        iattrs->ia_atime = iattr->ia_atime;
    if (ia_valid & IA_MTIME)
        iattrs->ia_mtime = iattr->ia_mtime;
    if (ia_valid & IA_CTIME)
        iattrs->ia_ctime = iattr->ia_ctime;
    if (ia_valid & IA_MODE) {
        umode_t mode = iattr->ia_mode;
        iattrs->ia_mode = kn->mode = mode;
    }
    return 0;
}

void set_inode_attr(struct inode *inode, struct iattr *iattr)
{
    inode->i_uid = iattr->ia_uid;
    inode->i_gid = iattr->ia_gid;
    inode->i_atime = iattr->ia_atime;
    inode->i_mtime = iattr->ia_mtime;
    inode->i_ctime = iattr->ia_ctime;
}

// Caller holds kernfs_mutex.
void kernfs_refresh_inode(struct kernfs_node *kn, struct inode *inode)
{
    struct kernfs_iattrs *attrs = kn->iattr;
    inode->i_mode = kn->mode;
    if (attrs) {
        set_inode_attr(inode, &attrs->ia_iattr);
        security_inode_notifysecctx(inode, attrs->ia_secdata, attrs->ia_secdata_len);
    }
    if (kernfs_type(kn) == KERNFS_DIR)
        set_nlink(inode, static_cast<unsigned int>(kn->dir.subdirs + 2));
}

void kernfs_init_inode(struct kernfs_node *kn, struct inode *inode)
{
    kernfs_get(kn);
    inode->i_private = kn;
    inode->i_mapping->a_ops = &kernfs_aops;
    inode->i_mapping->backing_dev_info = &kernfs_bdi;
    inode->i_op = &kernfs_iops;

    inode->i_mode = kn->mode;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    kernfs_refresh_inode(kn, inode);

    switch (kernfs_type(kn)) {
    case KERNFS_DIR:
        inode->i_op = &kernfs_dir_iops;
        inode->i_fop = &kernfs_dir_fops;
        break;
    case KERNFS_FILE:
        inode->i_size = kn->attr.size;
        inode->i_fop = &kernfs_file_fops;
        break;
    case KERNFS_LINK:
        inode->i_op = &kernfs_symlink_iops;
        break;
    default:
        BUG();
    }
    unlock_new_inode(inode);
}

} // namespace

extern "C" {

struct backing_dev_info kernfs_bdi = {
    .ra_pages = 0,
    // No dirty accounting, no writeback, no writeback accounting.
    .capabilities = 0x83,
    .name = "kernfs",
};

const struct inode_operations kernfs_iops = {
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};

int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
    mutex_lock(&kernfs_mutex);
    int ret = __kernfs_setattr(kn, iattr);
    mutex_unlock(&kernfs_mutex);
    return ret;
}

int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr)
{
    struct inode *inode = dentry->d_inode;
    struct kernfs_node *kn = kernfs_dentry_node(dentry);
    if (!kn)
        return -EINVAL;

    mutex_lock(&kernfs_mutex);
    int error = inode_change_ok(inode, iattr);
    if (error)
        goto out;
    error = __kernfs_setattr(kn, iattr);
    if (error)
        goto out;
    // Sizes mean nothing here.
    iattr->ia_valid &= ~IA_SIZE;
    setattr_copy(inode, iattr);
out:
    mutex_unlock(&kernfs_mutex);
    return error;
}

int kernfs_iop_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
    struct kernfs_node *kn = kernfs_dentry_node(dentry);
    struct kernfs_iattrs *attrs = kernfs_iattrs_of(kn);
    if (!attrs)
        return -ENOMEM;

    if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) {
        const char *suffix = name + XATTR_SECURITY_PREFIX_LEN;
        void *secdata;
        u32 secdata_len = 0;

        int error = security_inode_setsecurity(dentry->d_inode, suffix, value, size, flags);
        if (error)
            return error;
        error = security_inode_getsecctx(dentry->d_inode, &secdata, &secdata_len);
        if (error)
            return error;

        mutex_lock(&kernfs_mutex);
        void *old = attrs->ia_secdata;
        u32 old_len = attrs->ia_secdata_len;
        attrs->ia_secdata = secdata;
        attrs->ia_secdata_len = secdata_len;
        mutex_unlock(&kernfs_mutex);
        if (old)
            security_release_secctx(static_cast<char *>(old), old_len);
        return 0;
    }
    if (!strncmp(name, XATTR_TRUSTED_PREFIX, sizeof(XATTR_TRUSTED_PREFIX) - 1))
        return simple_xattr_set(&attrs->xattrs, name, value, size, flags);
    return -EINVAL;
}

int kernfs_iop_removexattr(struct dentry *dentry, const char *name)
{
    struct kernfs_iattrs *attrs = kernfs_iattrs_of(kernfs_dentry_node(dentry));
    if (!attrs)
        return -ENOMEM;
    return simple_xattr_remove(&attrs->xattrs, name);
}

ssize_t kernfs_iop_getxattr(struct dentry *dentry, const char *name, void *buf, size_t size)
{
    struct kernfs_iattrs *attrs = kernfs_iattrs_of(kernfs_dentry_node(dentry));
    if (!attrs)
        return -ENOMEM;
    return simple_xattr_get(&attrs->xattrs, name, buf, size);
}

ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size)
{
    struct kernfs_iattrs *attrs = kernfs_iattrs_of(kernfs_dentry_node(dentry));
    if (!attrs)
        return -ENOMEM;
    return simple_xattr_list(&attrs->xattrs, buf, size);
}

int kernfs_iop_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
    struct kernfs_node *kn = kernfs_dentry_node(dentry);
    struct inode *inode = dentry->d_inode;

    mutex_lock(&kernfs_mutex);
    kernfs_refresh_inode(kn, inode);
    mutex_unlock(&kernfs_mutex);

    generic_fillattr(inode, stat);
    return 0;
}

int kernfs_iop_permission(struct inode *inode, int mask)
{
    if (mask & PERM_NOT_BLOCK)
        return -ECHILD;

    auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
    mutex_lock(&kernfs_mutex);
    kernfs_refresh_inode(kn, inode);
    mutex_unlock(&kernfs_mutex);

    return generic_permission(inode, mask);
}

struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn)
{
    struct inode *inode = iget_locked(sb, kn->ino);
    if (inode && (inode->i_state & IST_NEW))
        kernfs_init_inode(kn, inode);
    return inode;
}

void kernfs_evict_inode(struct inode *inode)
{
    auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    kernfs_put(kn);
}

void kernfs_inode_init(void)
{
    if (bdi_init(&kernfs_bdi))
        panic("failed to init kernfs_bdi");
}

} // extern "C"
