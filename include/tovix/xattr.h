// Extended attributes inside the kernel: the per-prefix handler tables a
// filesystem may hang off its superblock (`s_xattr`) and call through the
// generic_* inode operations, the in-memory attribute lists of
// filesystems that keep everything in memory (tmpfs), and the records a
// security module hands a file system to store on a new inode.
//
// An in-memory list is guarded by its own spinlock; records and name
// copies are allocated and freed outside it, so its calls may sleep.
#pragma once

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
