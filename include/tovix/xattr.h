// Extended attributes inside the kernel: the records a security module
// hands a file system to store on a new inode, and the in-memory lists
// that file systems without backing store keep them in.
#pragma once

#include <tovix/list.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <uapi/tovix/xattr.h>

struct inode;
struct dentry;

struct xattr {
    const char *name; // without the "security." prefix
    void *value;
    size_t value_len;
};

// Stores a list of attributes on a new inode; the list ends at the
// first entry without a name.
typedef int (*initxattrs)(struct inode *inode, const struct xattr *xattr_array, void *fs_data);

// One name space of a file system's attributes; a superblock's s_xattr
// is a null-terminated array of them, searched in order.
struct xattr_handler {
    const char *prefix; // "" matches every name
    int flags;          // handed back to the callbacks
    size_t (*list)(struct dentry *dentry, char *list, size_t list_size, const char *name, size_t name_len,
                   int flags);
    int (*get)(struct dentry *dentry, const char *name, void *buffer, size_t size, int flags);
    int (*set)(struct dentry *dentry, const char *name, const void *buffer, size_t size, int set_flags,
               int flags); // a null value removes
};

// Attributes kept in memory with their inode, newest first.
struct simple_xattrs {
    struct list_head head;
    spinlock_t lock;
};

struct simple_xattr {
    struct list_head list;
    char *name; // a separate copy
    size_t size;
    char value[]; // the bytes follow the record
};

static inline void simple_xattrs_init(struct simple_xattrs *xattrs)
{
    INIT_LIST_HEAD(&xattrs->head);
    spin_lock_init(&xattrs->lock);
}
