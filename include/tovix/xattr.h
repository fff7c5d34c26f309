// Extended attributes inside the kernel: the records a security module
// hands a file system to store on a new inode.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/xattr.h>

struct inode;

struct xattr {
    const char *name; // without the "security." prefix
    void *value;
    size_t value_len;
};

// Stores a list of attributes on a new inode; the list ends at the
// first entry without a name.
typedef int (*initxattrs)(struct inode *inode, const struct xattr *xattr_array, void *fs_data);
