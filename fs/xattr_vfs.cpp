// The checks and calls in front of a filesystem's attribute operations:
// who may touch which name space (`xattr_permission`), the security
// module's say, the inode's i_mutex around changes, the module serving
// "security." names itself where the filesystem keeps none, and the
// attribute-change event after a change.  The system calls above are
// fs/xattr_syscalls.cpp; the handler tables and in-memory lists below,
// fs/xattr.cpp.
//
// Get and list take no VFS lock: the filesystem guards its own storage.
#include <tovix/capability.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/xattr.h>

#include "file_events.h"

namespace {

inline bool has_prefix(const char *name, const char *prefix, size_t len) { return strncmp(name, prefix, len) == 0; }

inline bool is_security_name(const char *name)
{
    return has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN);
}

} // namespace

extern "C" {

int xattr_permission(struct inode *inode, const char *name, int mask)
{
    // Read-only mounts are the system calls' business (mount write access).
    if (mask & PERM_WRITE) {
        if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
            return -EPERM;
    }
    // The security module and the filesystem's handlers decide these.
    if (is_security_name(name) || has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
        return 0;
    if (has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
        if (!capable(CAP_SYS_ADMIN))
            return (mask & PERM_WRITE) ? -EPERM : -ENODATA;
        return 0;
    }
    // Only files and directories hold user data: a link's or device's
    // permission bits say nothing about who may label it.
    if (has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
        if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
            return (mask & PERM_WRITE) ? -EPERM : -ENODATA;
        if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & PERM_WRITE) &&
            !inode_owner_or_capable(inode))
            return -EPERM;
    }
    return inode_permission(inode, mask);
}

int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
    struct inode *inode = dentry->d_inode;
    int error = -EOPNOTSUPP;
    bool security = is_security_name(name);

    // The next write must ask again whether it drops privileges.
    if (security)
        inode->i_flags &= ~IFL_NOSEC;

    if (inode->i_op->setxattr) {
        error = inode->i_op->setxattr(dentry, name, value, size, flags);
        if (!error) {
            fsnotify_xattr(dentry);
            security_inode_post_setxattr(dentry, name, value, size, flags);
        }
    } else if (security) {
        error = security_inode_setsecurity(inode, name + XATTR_SECURITY_PREFIX_LEN, value, size, flags);
        if (!error)
            fsnotify_xattr(dentry);
    }
    return error;
}

int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
    struct inode *inode = dentry->d_inode;
    int error = xattr_permission(inode, name, PERM_WRITE);
    if (error)
        return error;
    mutex_lock(&inode->i_mutex);
    error = security_inode_setxattr(dentry, name, value, size, flags);
    if (!error)
        error = __vfs_setxattr_noperm(dentry, name, value, size, flags);
    mutex_unlock(&inode->i_mutex);
    return error;
}

ssize_t xattr_getsecurity(struct inode *inode, const char *name, void *value, size_t size)
{
    void *buffer = nullptr;
    if (!value || !size)
        return security_inode_getsecurity(inode, name, &buffer, false);

    ssize_t len = security_inode_getsecurity(inode, name, &buffer, true);
    if (len < 0)
        return len;
    if ((size_t)len > size)
        len = -ERANGE;
    else
        memcpy(value, buffer, (size_t)len);
    security_release_secctx(static_cast<char *>(buffer), (u32)(len < 0 ? 0 : len));
    return len;
}

ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
    struct inode *inode = dentry->d_inode;
    int error = xattr_permission(inode, name, PERM_READ);
    if (error)
        return error;
    error = security_inode_getxattr(dentry, name);
    if (error)
        return error;

    if (is_security_name(name)) {
        ssize_t ret = xattr_getsecurity(inode, name + XATTR_SECURITY_PREFIX_LEN, value, size);
        // Only a module that serves nothing itself lets the filesystem
        // answer.
        if (ret != -EOPNOTSUPP)
            return ret;
    }
    if (!inode->i_op->getxattr)
        return -EOPNOTSUPP;
    return inode->i_op->getxattr(dentry, name, value, size);
}

ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
    struct inode *inode = dentry->d_inode;
    int error = security_inode_listxattr(dentry);
    if (error)
        return error;
    if (inode->i_op->listxattr)
        return inode->i_op->listxattr(dentry, list, size);
    ssize_t len = security_inode_listsecurity(inode, list, size);
    if (len >= 0 && size && (size_t)len > size)
        return -ERANGE;
    return len;
}

int vfs_removexattr(struct dentry *dentry, const char *name)
{
    struct inode *inode = dentry->d_inode;
    if (!inode->i_op->removexattr)
        return -EOPNOTSUPP;
    int error = xattr_permission(inode, name, PERM_WRITE);
    if (error)
        return error;
    mutex_lock(&inode->i_mutex);
    error = security_inode_removexattr(dentry, name);
    if (!error)
        error = inode->i_op->removexattr(dentry, name);
    mutex_unlock(&inode->i_mutex);
    if (!error)
        fsnotify_xattr(dentry);
    return error;
}

ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value, size_t xattr_size,
                           gfp_t flags)
{
    struct inode *inode = dentry->d_inode;
    int error = xattr_permission(inode, name, PERM_READ);
    if (error)
        return error;
    if (!inode->i_op->getxattr)
        return -EOPNOTSUPP;

    ssize_t len = inode->i_op->getxattr(dentry, name, nullptr, 0);
    if (len < 0)
        return len;
    char *value = *xattr_value;
    if (!value || (size_t)len > xattr_size) {
        value = static_cast<char *>(krealloc(*xattr_value, (size_t)len + 1, flags));
        if (!value)
            return -ENOMEM;
        memset(value, 0, (size_t)len + 1);
    }
    len = inode->i_op->getxattr(dentry, name, value, (size_t)len);
    *xattr_value = value;
    return len;
}

int vfs_xattr_cmp(struct dentry *dentry, const char *xattr_name, const char *value, size_t size, gfp_t flags)
{
    char *xattr_value = nullptr;
    ssize_t len = vfs_getxattr_alloc(dentry, xattr_name, &xattr_value, 0, flags);
    int rc = 0;
    if (len < 0)
        rc = (int)len;
    else if ((size_t)len != size || memcmp(xattr_value, value, size) != 0)
        rc = -EINVAL;
    kfree(xattr_value);
    return rc;
}

} // extern "C"
