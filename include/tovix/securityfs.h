// securityfs: the filesystem where security modules publish their control
// and status files.  It has no files of its own; a module adds entries
// with securityfs_create_file/_dir and takes them away with
// securityfs_remove.  One superblock serves the kernel's own pinned mount
// and every user mount (on /sys/kernel/security); the pinned mount lives
// exactly as long as some created entry does.
//
// Creation and removal may sleep (they take the parent directory's inode
// mutex); two callers in one directory are serialised by it.
#pragma once

#include <tovix/types.h>

struct dentry;
struct file_operations;
struct kobject;

// statfs's f_type of a securityfs mount.
constexpr unsigned long SECURITYFS_MAGIC = 0x73636673;

extern "C" {

// The sysfs directory "security" under /sys/kernel: the mount point.
extern struct kobject *security_kobj;

// Makes `name` in `parent` (the root when null): a directory when `mode`
// has the directory type, else a regular file with mode's permission bits.
// The new dentry carries a reference for the caller, given back by
// securityfs_remove; an error pointer (-EEXIST, -ENOMEM, the mount's or
// the lookup's error) creates nothing.
struct dentry *securityfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
                                      const struct file_operations *fops);
// A directory, rwxr-xr-x.
struct dentry *securityfs_create_dir(const char *name, struct dentry *parent);
// Takes away an entry made above; null and error pointers are ignored.  A
// directory must be emptied first: one that still holds entries stays as
// it is, with its reference and its pin.
void securityfs_remove(struct dentry *dentry);

// Test images: the pins held now (one per entry made and not yet
// removed), and whether the kernel's own mount is up.
int securityfs_pin_count(void);
bool securityfs_mounted(void);

} // extern "C"
