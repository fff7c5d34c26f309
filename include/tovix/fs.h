// Inodes and open files as the services built so far see them.  Only the
// members those services read exist yet; the file-system work adds the
// rest in declaration order (and the operation slots in theirs).
#pragma once

#include <tovix/fs_struct.h>
#include <tovix/types.h>
#include <uapi/tovix/fs.h>

struct dentry;
struct inode;

// What a permission check asks for (the `mask` of the inode and file
// checks and of their security hooks).
constexpr int PERM_EXEC = 0x1;
constexpr int PERM_WRITE = 0x2;
constexpr int PERM_READ = 0x4;
constexpr int PERM_OPEN = 0x20;      // the check is for an open
constexpr int PERM_NOT_BLOCK = 0x80; // in RCU-mode lookup: must not sleep

// Inode flags (`i_flags`).
constexpr unsigned int IFL_PRIVATE = 0x200; // kernel-internal: no security checks

// An open file's mode bits (`f_mode`).
typedef unsigned int fmode_t;
constexpr fmode_t FM_READ = 0x1;
constexpr fmode_t FM_WRITE = 0x2;
constexpr fmode_t FM_NONOTIFY = 0x1000000; // no change or permission events

struct inode_operations {
    // Copies the attribute `name` into `buffer` (at most `size` bytes;
    // with no buffer only its size is asked): its length, -ERANGE when it
    // does not fit, -ENODATA when absent.
    ssize_t (*getxattr)(struct dentry *dentry, const char *name, void *buffer, size_t size);
    int (*removexattr)(struct dentry *dentry, const char *name);
};

struct inode {
    umode_t i_mode;
    unsigned int i_flags;
    const struct inode_operations *i_op;
    void *i_security; // the security module's record
};

static inline bool IS_PRIVATE(const struct inode *inode) { return inode->i_flags & IFL_PRIVATE; }

struct file {
    struct path f_path;     // holds its mount and dentry
    struct inode *f_inode;  // the inode of f_path.dentry
    fmode_t f_mode;
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
