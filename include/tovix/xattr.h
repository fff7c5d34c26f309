// Extended attributes inside the kernel: the per-prefix handler tables a
// filesystem may hang off its superblock (`s_xattr`) and call through the
// generic_* inode operations, the in-memory attribute lists of
// filesystems that keep everything in memory (tmpfs), and the records a
// security module hands a file system to store on a new inode.
//
// An in-memory list is guarded by its own spinlock; records and name
// copies are allocated and freed outside it, so its calls may sleep.
#pragma once

#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <uapi/tovix/xattr.h>

struct dentry;
struct inode;

struct xattr {
    const char *name; // without the "security." prefix
    void *value;
    size_t value_len;
};

// Stores a list of attributes on a new inode; the list ends at the
// first entry without a name.
typedef int (*initxattrs)(struct inode *inode, const struct xattr *xattr_array, void *fs_data);

// One name prefix of one filesystem; `s_xattr` is a null-terminated array
// of these, searched in order (an empty prefix matches every name).  The
// callbacks get the name after the prefix and the handler's `flags`.
struct xattr_handler {
    const char *prefix;
    int flags;
    // Appends the names it contributes (each with its NUL) to `list`, or
    // with a null list returns the bytes they need.
    size_t (*list)(struct dentry *dentry, char *list, size_t list_size, const char *name, size_t name_len,
                   int flags);
    // The value's length or an error; with size 0 only the length.
    int (*get)(struct dentry *dentry, const char *name, void *buffer, size_t size, int flags);
    // A null value removes the attribute.
    int (*set)(struct dentry *dentry, const char *name, const void *buffer, size_t size, int set_flags,
               int flags);
};

// An inode's attributes kept in memory, newest first.
struct simple_xattrs {
    struct list_head head;
    spinlock_t lock;
};

// One attribute: the record and its value are one allocation; the name is
// a separate copy the list owns.
struct simple_xattr {
    struct list_head list;
    char *name;
    size_t size;
    char value[];
};

static inline void simple_xattrs_init(struct simple_xattrs *xattrs)
{
    INIT_LIST_HEAD(&xattrs->head);
    spin_lock_init(&xattrs->lock);
}

extern "C" {
// ---- fs/xattr_vfs.cpp: the checks and calls in front of the inode's
// operations.  Set and remove take the inode's i_mutex; get and list no
// VFS lock.
// 0 when the caller may read (PERM_READ) or write (PERM_WRITE) `name`:
// -EPERM for writes and -ENODATA for reads the name space refuses.
int xattr_permission(struct inode *inode, const char *name, int mask);
int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
// Without a permission check (security modules' own labels too).
int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size);
ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
int vfs_removexattr(struct dentry *dentry, const char *name);
// The security module's value of "security.<name>": its length (copied
// when it fits a given buffer, else -ERANGE).
ssize_t xattr_getsecurity(struct inode *inode, const char *name, void *value, size_t size);
// The value into *xattr_value, grown (zeroed, one byte over) when it is
// null or smaller than `xattr_size` says; its length or an error.
ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value, size_t xattr_size,
                           gfp_t flags);
// 0 when the attribute holds exactly `value`, -EINVAL when it differs.
int vfs_xattr_cmp(struct dentry *dentry, const char *xattr_name, const char *value, size_t size, gfp_t flags);

// ---- fs/xattr_syscalls.cpp
long sys_setxattr(const char *pathname, const char *name, const void *value, size_t size, int flags);
long sys_lsetxattr(const char *pathname, const char *name, const void *value, size_t size, int flags);
long sys_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags);
long sys_getxattr(const char *pathname, const char *name, void *value, size_t size);
long sys_lgetxattr(const char *pathname, const char *name, void *value, size_t size);
long sys_fgetxattr(int fd, const char *name, void *value, size_t size);
long sys_listxattr(const char *pathname, char *list, size_t size);
long sys_llistxattr(const char *pathname, char *list, size_t size);
long sys_flistxattr(int fd, char *list, size_t size);
long sys_removexattr(const char *pathname, const char *name);
long sys_lremovexattr(const char *pathname, const char *name);
long sys_fremovexattr(int fd, const char *name);

// ---- fs/xattr.cpp: the superblock's handler table as inode operations
ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size);
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int generic_removexattr(struct dentry *dentry, const char *name);

// ---- fs/xattr.cpp: in-memory lists
// A record for `size` bytes of `value` (name unset), or null.
struct simple_xattr *simple_xattr_alloc(const void *value, size_t size);
// The value's length (copied when `buffer` is given): -ENODATA when
// absent, -ERANGE when `size` is too small.
int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size);
// Stores (a null value removes) under the XATTR_MUST_* flags.
int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value, size_t size, int flags);
int simple_xattr_remove(struct simple_xattrs *xattrs, const char *name);
// Every name with its NUL ("trusted." ones only for the administrator):
// the bytes needed, or -ERANGE when they do not fit a given buffer.
ssize_t simple_xattr_list(struct simple_xattrs *xattrs, char *buffer, size_t size);
void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr);
// Frees every record; the inode is going away, nobody else holds the list.
void simple_xattrs_free(struct simple_xattrs *xattrs);
}
