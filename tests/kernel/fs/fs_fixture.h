// Shared fixture of the file-system suites: a private ramfs instance
// (an internal mount, not attached to any namespace), a small test
// filesystem built with simple_fill_super from a table the case gives,
// helpers that make directories, files and links in them, opens and
// kernel-buffer I/O on their files, and the object counts that must
// return to their start when a case has let go of everything.
//
// Use:
//     fs_fixture f;
//     if (fsfix_mount_ramfs(t, &f)) return;          // failure reported on t
//     struct dentry *d = fsfix_mkdir(f.root, "dir", 0755);
//     struct dentry *x = fsfix_create(d, "file", 0644);
//     struct file *fp = fsfix_open(&f, x, O_RDWR);
//     fsfix_write(fp, "abc", 3, 0); ...
//     fsfix_close(fp); dput(x); dput(d);
//     fsfix_unmount(&f);
//
// The helpers call the inode operations directly under the parent's
// i_mutex (no permission checks, no mount write access): a suite that
// tests those checks goes through the namespace calls itself.  Every
// dentry they return holds a reference the case drops with dput.
#pragma once

#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/types.h>

struct dentry;
struct vfsmount;
struct tree_descr;

struct fs_fixture {
    struct vfsmount *mnt;   // the instance's internal mount
    struct dentry *root;    // mnt->mnt_root (no extra reference)
    struct super_block *sb; // its superblock
};

// A fresh ramfs instance mounted internally with the option text `opts`
// (may be null): 0, or the error (reported on t) with nothing held.
int fsfix_mount_ramfs(ktest *t, struct fs_fixture *f, const char *opts = nullptr);
// A fresh instance of the test filesystem "fsfix_simple" whose root holds
// the files of `files` (simple_fill_super; the table must outlive the
// mount): 0, or the error (reported on t) with nothing held.
int fsfix_mount_simple(ktest *t, struct fs_fixture *f, const struct tree_descr *files);
// Unmounts (kern_unmount) and forgets the instance.
void fsfix_unmount(struct fs_fixture *f);

// The child `name` of `parent`, looked up (a negative dentry when absent),
// with a reference; or an error pointer.
struct dentry *fsfix_lookup(struct dentry *parent, const char *name);
// mkdir / create (regular file) / symlink / mknod through the parent's
// inode operations: the new, positive dentry with a reference, or an
// error pointer (-EEXIST when the name is taken).
struct dentry *fsfix_mkdir(struct dentry *parent, const char *name, umode_t mode);
struct dentry *fsfix_create(struct dentry *parent, const char *name, umode_t mode);
struct dentry *fsfix_symlink(struct dentry *parent, const char *name, const char *target);
struct dentry *fsfix_mknod(struct dentry *parent, const char *name, umode_t mode, dev_t dev);
// unlink / rmdir of a child through the parent's operations (d_delete
// after success, as the namespace calls do): 0 or the error.
int fsfix_unlink(struct dentry *parent, struct dentry *child);
int fsfix_rmdir(struct dentry *parent, struct dentry *child);

// An open file of a dentry of the instance (dentry_open with the kernel's
// credentials), or an error pointer; fsfix_close drops it (fput).
struct file *fsfix_open(struct fs_fixture *f, struct dentry *dentry, int flags);
void fsfix_close(struct file *file);
// read / write / llseek through the file's operations on kernel buffers
// (the address limit is raised around the call).
ssize_t fsfix_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t fsfix_write(struct file *file, const void *buf, size_t count, loff_t *pos);
loff_t fsfix_llseek(struct file *file, loff_t offset, int whence);
// Reads the whole file from position 0 in chunks of `chunk` bytes into
// buf (at most size bytes): the bytes read, or the first error.
ssize_t fsfix_read_all(struct file *file, char *buf, size_t size, size_t chunk);

// Objects of the whole system that a case must give back: allocated
// inodes, dentries and open files.  fsfix_settle first runs the deferred
// last fputs and waits for a grace period, so that what was released is
// gone from the counts.
struct fsfix_counts {
    long inodes;
    long dentries;
    long files;
};
void fsfix_settle(void);
struct fsfix_counts fsfix_count(void);
// Reports on t each count that differs from `before` (after settling).
void fsfix_expect_counts(ktest *t, const struct fsfix_counts &before, const char *where);
