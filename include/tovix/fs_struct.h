// A task's root and working directory and its file-creation mask, shared
// by the tasks cloned with CLONE_FS.
#pragma once

#include <tovix/seqlock.h>
#include <tovix/spinlock.h>

struct vfsmount;
struct dentry;

// A place in the name space: a mount and a directory entry in it.
struct path {
    struct vfsmount *mnt;
    struct dentry *dentry;
};

struct fs_struct {
    int users; // tasks sharing the record, under `lock`
    spinlock_t lock;
    seqcount_t seq; // changes of root and pwd
    int umask;
    int in_exec; // an exec of one of the sharers is in progress
    struct path root, pwd;
};

extern "C" {
extern struct fs_struct init_fs;

// A private copy of `old` for a child (one user, paths referenced), or null.
struct fs_struct *copy_fs_struct(struct fs_struct *old);
// Drops the paths' references and frees the record.
void free_fs_struct(struct fs_struct *fs);
// The task lets go of its record; the last user frees it.
void exit_fs(struct task_struct *tsk);
// The fork side: share the caller's record (CLONE_FS) or copy it.
int copy_fs(unsigned long clone_flags, struct task_struct *tsk);
// The calling task's file-creation mask.
int current_umask(void);
// Replace root / pwd (references taken on the new path, the old dropped).
void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
// pivot_root: every task whose root or pwd is exactly old_root.
void chroot_fs_refs(const struct path *old_root, const struct path *new_root);
// Give the calling task a private copy: 0 or -ENOMEM.
int unshare_fs_struct(void);
// Referenced copies of the root / pwd.
void get_fs_root(struct fs_struct *fs, struct path *root);
void get_fs_pwd(struct fs_struct *fs, struct path *pwd);
}
