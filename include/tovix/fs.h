// Inodes and open files as the services built so far see them.  Only the
// members those services read exist yet; the file-system work adds the
// rest in declaration order (and the operation slots in theirs).
#pragma once

#include <tovix/atomic.h>
#include <tovix/fs_struct.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/rbtree.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>
#include <uapi/tovix/fs.h>

struct address_space_operations;
struct backing_dev_info;
struct dentry;
struct file;
struct file_lock;
struct inode;
struct kiocb;
struct iov_iter;
struct page;
struct pipe_inode_info;
struct poll_table_struct;
struct dir_context;
struct seq_file;
struct super_block;
struct vm_area_struct;
struct module;
typedef void *fl_owner_t;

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

// A file's page cache: the memory areas that map it are indexed here too
// (the page tree and the operations come with the page cache).
struct address_space {
    struct inode *host;
    // Shared writable mappings (negative: writable mappings forbidden).
    atomic_t i_mmap_writable;
    struct rb_root i_mmap; // areas mapping the file, by page-offset range
    struct list_head i_mmap_nonlinear;
    struct mutex i_mmap_mutex; // guards i_mmap and i_mmap_nonlinear
    unsigned long nrpages;
    const struct address_space_operations *a_ops;
    // Bits 0-24: the allocation flags for the mapping's pages; 25-30 AS_*.
    unsigned long flags;
    struct backing_dev_info *backing_dev_info;
};

// Bits of address_space.flags above the allocation mask.
enum {
    AS_EIO = 25,
    AS_ENOSPC = 26,
    AS_MM_ALL_LOCKS = 27, // mm_take_all_locks holds i_mmap_mutex
    AS_UNEVICTABLE = 28,
    AS_BALLOON_MAP = 29,
    AS_EXITING = 30,
};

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
    struct super_block *i_sb;
    struct address_space *i_mapping; // &i_data unless redirected
    void *i_security; // the security module's record
    // Writers (positive) or deny-write holders (negative).
    atomic_t i_writecount;
    struct file_lock *i_flock; // locks and leases; null when none
    struct address_space i_data;
};

static inline bool IS_PRIVATE(const struct inode *inode) { return inode->i_flags & IFL_PRIVATE; }

struct file_operations {
    struct module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read)(struct file *, char *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
    ssize_t (*aio_read)(struct kiocb *, const struct iovec *, unsigned long, loff_t);
    ssize_t (*aio_write)(struct kiocb *, const struct iovec *, unsigned long, loff_t);
    ssize_t (*read_iter)(struct kiocb *, struct iov_iter *);
    ssize_t (*write_iter)(struct kiocb *, struct iov_iter *);
    int (*iterate)(struct file *, struct dir_context *);
    unsigned int (*poll)(struct file *, struct poll_table_struct *);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    int (*mmap)(struct file *, struct vm_area_struct *);
    int (*open)(struct inode *, struct file *);
    int (*flush)(struct file *, fl_owner_t id);
    int (*release)(struct inode *, struct file *);
    int (*fsync)(struct file *, loff_t, loff_t, int datasync);
    int (*aio_fsync)(struct kiocb *, int datasync);
    int (*fasync)(int, struct file *, int);
    int (*lock)(struct file *, int, struct file_lock *);
    ssize_t (*sendpage)(struct file *, struct page *, int, size_t, loff_t *, int);
    unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long, unsigned long,
                                       unsigned long);
    int (*check_flags)(int);
    int (*flock)(struct file *, int, struct file_lock *);
    ssize_t (*splice_write)(struct pipe_inode_info *, struct file *, loff_t *, size_t, unsigned int);
    ssize_t (*splice_read)(struct file *, loff_t *, struct pipe_inode_info *, size_t, unsigned int);
    int (*setlease)(struct file *, long, struct file_lock **);
    long (*fallocate)(struct file *, int mode, loff_t offset, loff_t len);
    int (*show_fdinfo)(struct seq_file *, struct file *);
};

struct file {
    struct path f_path;     // holds its mount and dentry
    struct inode *f_inode;  // the inode of f_path.dentry
    const struct file_operations *f_op;
    atomic_long_t f_count; // descriptors, mappings, calls in flight
    unsigned int f_flags;  // open flags
    fmode_t f_mode;
    struct address_space *f_mapping; // page cache used for I/O
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

extern "C" {
// References on an open file; the last fput releases it.
static inline struct file *get_file(struct file *f)
{
    atomic_long_inc(&f->f_count);
    return f;
}
void fput(struct file *file);
// Writers of an inode against deny-write mappings (exec, MAP_DENYWRITE):
// -ETXTBSY / -EPERM when the other side holds it.
int deny_write_access(struct file *file);
static inline void allow_write_access(struct file *file)
{
    if (file)
        atomic_inc(&file_inode(file)->i_writecount);
}
// A shared writable mapping of the file: -EPERM while writable mappings
// are forbidden.
int mapping_map_writable(struct address_space *mapping);
static inline void mapping_unmap_writable(struct address_space *mapping)
{
    atomic_dec(&mapping->i_mmap_writable);
}
static inline bool mapping_mapped(struct address_space *mapping)
{
    return mapping->i_mmap.rb_node || !list_empty(&mapping->i_mmap_nonlinear);
}
// Updates the file's modification time (the file-system work; nothing yet).
void file_update_time(struct file *file);
}

// Inode flags the mapping code asks about.
constexpr unsigned int IFL_APPEND = 0x4; // writes only at the end


