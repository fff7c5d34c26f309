// A task's root and working directory and its file-creation mask, shared
// by the tasks cloned with CLONE_FS.  Until the filesystems exist both
// paths are empty: nothing is looked up relative to them.
#pragma once

#include <tovix/seqlock.h>
#include <tovix/spinlock.h>

struct vfsmount;
struct dentry;

// A place in the name space: a mount and a directory entry in it.  Empty
// (both null) before the filesystems exist.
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
}
