// The twelve attribute system calls: setxattr, getxattr, listxattr and
// removexattr by path (following a final symbolic link), by "l" path (not
// following it) and by "f" descriptor.  Each copies its name and value
// across the boundary, rewrites the ids inside an access control list
// between the caller's user namespace and the initial one, and hands the
// rest to fs/xattr_vfs.cpp.  Changes hold mount write access around them.
#include <tovix/auditsc.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/posix_acl.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <tovix/xattr.h>
#include <uapi/tovix/fcntl.h>

#include "user_path_retry.h"

namespace {

// A name buffer: the longest name and its NUL.
struct xattr_name {
    char name[XATTR_NAME_MAX + 1];
};

// 0, -ERANGE for an empty name or one without a NUL in 256 bytes, -EFAULT.
int copy_xattr_name(struct xattr_name *kname, const char __user *name)
{
    long len = strncpy_from_user(kname->name, name, sizeof(kname->name));
    if (len < 0)
        return (int)len;
    if (len == 0 || len >= (long)sizeof(kname->name))
        return -ERANGE;
    return 0;
}

bool is_acl_name(const char *name)
{
    return strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) == 0 || strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT) == 0;
}

// Values and lists up to 64 KiB: the allocator first, quietly, then the
// virtually contiguous one.  Freed with kvfree.
void *alloc_value(size_t size)
{
    void *p = kmalloc(size, GFP_KERNEL_CTX | GFP_QUIET | GFP_FAIL_FAST);
    if (!p)
        p = vmalloc(size);
    return p;
}

void *alloc_zeroed_value(size_t size)
{
    void *p = alloc_value(size);
    if (p)
        memset(p, 0, size);
    return p;
}

// Ends a get or list: a positive length is copied out of `kbuf` (not for
// a size query), and a buffer of the largest size there is that is still
// too short means the filesystem holds something broken (-E2BIG).  Frees
// `kbuf`.
long finish_query(ssize_t ret, void __user *ubuf, void *kbuf, size_t size, size_t max)
{
    if (ret > 0) {
        if (size && copy_to_user(ubuf, kbuf, (size_t)ret))
            ret = -EFAULT;
    } else if (ret == -ERANGE && size >= max) {
        ret = -E2BIG;
    }
    kvfree(kbuf);
    return ret;
}

long setxattr(struct dentry *d, const char __user *name, const void __user *value, size_t size, int flags)
{
    if (flags & ~(XATTR_MUST_CREATE | XATTR_MUST_REPLACE))
        return -EINVAL;
    struct xattr_name kname;
    int error = copy_xattr_name(&kname, name);
    if (error)
        return error;

    void *kvalue = nullptr;
    if (size) {
        if (size > XATTR_SIZE_MAX)
            return -E2BIG;
        kvalue = alloc_value(size);
        if (!kvalue)
            return -ENOMEM;
        if (copy_from_user(kvalue, value, size)) {
            kvfree(kvalue);
            return -EFAULT;
        }
        if (is_acl_name(kname.name))
            posix_acl_fix_xattr_from_user(kvalue, size);
    }
    error = vfs_setxattr(d, kname.name, kvalue, size, flags);
    kvfree(kvalue);
    return error;
}

long getxattr(struct dentry *d, const char __user *name, void __user *value, size_t size)
{
    struct xattr_name kname;
    int error = copy_xattr_name(&kname, name);
    if (error)
        return error;

    void *kvalue = nullptr;
    if (size) {
        size_t room = size > XATTR_SIZE_MAX ? XATTR_SIZE_MAX : size;
        kvalue = alloc_zeroed_value(room);
        if (!kvalue)
            return -ENOMEM;
        size = room;
    }
    ssize_t ret = vfs_getxattr(d, kname.name, kvalue, size);
    if (ret > 0 && is_acl_name(kname.name))
        posix_acl_fix_xattr_to_user(kvalue, (size_t)ret);
    return finish_query(ret, value, kvalue, size, XATTR_SIZE_MAX);
}

long listxattr(struct dentry *d, char __user *list, size_t size)
{
    char *klist = nullptr;
    if (size) {
        if (size > XATTR_LIST_MAX)
            size = XATTR_LIST_MAX;
        klist = static_cast<char *>(alloc_value(size));
        if (!klist)
            return -ENOMEM;
    }
    return finish_query(vfs_listxattr(d, klist, size), list, klist, size, XATTR_LIST_MAX);
}

long removexattr(struct dentry *d, const char __user *name)
{
    struct xattr_name kname;
    int error = copy_xattr_name(&kname, name);
    if (error)
        return error;
    return vfs_removexattr(d, kname.name);
}

// A change through a path: the walk (retried once on a stale handle) and
// mount write access around `change`.
template <typename Change>
long change_by_path(const char __user *pathname, unsigned int lookup_flags, Change change)
{
    return with_user_path(AT_FDCWD, pathname, lookup_flags, [&](struct path *path) -> long {
        long error = mnt_want_write(path->mnt);
        if (error)
            return error;
        error = change(path->dentry);
        mnt_drop_write(path->mnt);
        return error;
    });
}

template <typename Change>
long change_by_fd(int fd, Change change)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    audit_inode(nullptr, f.file->f_path.dentry, 0);
    long error = mnt_want_write_file(f.file);
    if (!error) {
        error = change(f.file->f_path.dentry);
        mnt_drop_write_file(f.file);
    }
    fdput(f);
    return error;
}

template <typename Query>
long query_by_path(const char __user *pathname, unsigned int lookup_flags, Query query)
{
    return with_user_path(AT_FDCWD, pathname, lookup_flags,
                          [&](struct path *path) -> long { return query(path->dentry); });
}

template <typename Query>
long query_by_fd(int fd, Query query)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    audit_inode(nullptr, f.file->f_path.dentry, 0);
    long ret = query(f.file->f_path.dentry);
    fdput(f);
    return ret;
}

} // namespace

extern "C" {

long sys_setxattr(const char __user *pathname, const char __user *name, const void __user *value, size_t size,
                  int flags)
{
    return change_by_path(pathname, LK_FOLLOW,
                          [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}

long sys_lsetxattr(const char __user *pathname, const char __user *name, const void __user *value, size_t size,
                   int flags)
{
    return change_by_path(pathname, 0, [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}

long sys_fsetxattr(int fd, const char __user *name, const void __user *value, size_t size, int flags)
{
    return change_by_fd(fd, [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}

long sys_getxattr(const char __user *pathname, const char __user *name, void __user *value, size_t size)
{
    return query_by_path(pathname, LK_FOLLOW, [&](struct dentry *d) { return getxattr(d, name, value, size); });
}

long sys_lgetxattr(const char __user *pathname, const char __user *name, void __user *value, size_t size)
{
    return query_by_path(pathname, 0, [&](struct dentry *d) { return getxattr(d, name, value, size); });
}

long sys_fgetxattr(int fd, const char __user *name, void __user *value, size_t size)
{
    return query_by_fd(fd, [&](struct dentry *d) { return getxattr(d, name, value, size); });
}

long sys_listxattr(const char __user *pathname, char __user *list, size_t size)
{
    return query_by_path(pathname, LK_FOLLOW, [&](struct dentry *d) { return listxattr(d, list, size); });
}

long sys_llistxattr(const char __user *pathname, char __user *list, size_t size)
{
    return query_by_path(pathname, 0, [&](struct dentry *d) { return listxattr(d, list, size); });
}

long sys_flistxattr(int fd, char __user *list, size_t size)
{
    return query_by_fd(fd, [&](struct dentry *d) { return listxattr(d, list, size); });
}

long sys_removexattr(const char __user *pathname, const char __user *name)
{
    return change_by_path(pathname, LK_FOLLOW, [&](struct dentry *d) { return removexattr(d, name); });
}

long sys_lremovexattr(const char __user *pathname, const char __user *name)
{
    return change_by_path(pathname, 0, [&](struct dentry *d) { return removexattr(d, name); });
}

long sys_fremovexattr(int fd, const char __user *name)
{
    return change_by_fd(fd, [&](struct dentry *d) { return removexattr(d, name); });
}

} // extern "C"
