// Byte-range, whole-file and lease locks of open files.
//
// Every lock of an inode hangs on inode->i_flock (under i_lock) in three
// runs: leases, then flock locks, then POSIX-class locks (record and
// open-file-description locks).  A request that must wait is queued on the
// lock in its way (fl_next points at that blocker) and sleeps on its own
// fl_wait until the blocker changes; waiting and blocker links are guarded
// by one global spinlock taken inside i_lock.
#pragma once

#include <tovix/fs.h>
#include <tovix/list.h>
#include <tovix/types.h>
#include <tovix/wait.h>
#include <uapi/tovix/flock.h>

// fl_flags.
#define FL_POSIX 1
#define FL_FLOCK 2
#define FL_DELEG 4   // a lease taken for a lock manager
#define FL_ACCESS 8  // test for conflicts only, never insert
#define FL_EXISTS 16 // an unlock that must find a lock
#define FL_LEASE 32
#define FL_CLOSE 64 // removal on close
#define FL_SLEEP 128
#define FL_DOWNGRADE_PENDING 256
#define FL_UNLOCK_PENDING 512
#define FL_OFDLCK 1024

#define OFFSET_MAX 0x7fffffffffffffffLL

// The answer of a lock call that queued its request and wants its caller
// to sleep and retry.
#define FILE_LOCK_DEFERRED 1

struct file_lock;

struct file_lock_operations {
    void (*fl_copy_lock)(struct file_lock *, struct file_lock *);
    void (*fl_release_private)(struct file_lock *);
};

struct lock_manager_operations {
    int (*lm_compare_owner)(struct file_lock *, struct file_lock *);
    unsigned long (*lm_owner_key)(struct file_lock *);
    void (*lm_notify)(struct file_lock *);
    int (*lm_grant)(struct file_lock *, struct file_lock *, int);
    void (*lm_break)(struct file_lock *);
    int (*lm_change)(struct file_lock **, int);
};

struct file_lock {
    struct file_lock *fl_next; // inode list; for a waiter, its blocker
    struct hlist_node fl_link; // per-CPU list of applied locks, or the blocked hash
    struct list_head fl_block; // a lock's waiters; a waiter's link among them
    fl_owner_t fl_owner;
    unsigned int fl_flags;
    unsigned char fl_type;
    unsigned int fl_pid;
    int fl_link_cpu;
    struct pid *fl_nspid;
    wait_queue_head_t fl_wait;
    struct file *fl_file;
    loff_t fl_start;
    loff_t fl_end;
    struct fasync_struct *fl_fasync;
    unsigned long fl_break_time;
    unsigned long fl_downgrade_time;
    const struct file_lock_operations *fl_ops;
    const struct lock_manager_operations *fl_lmops;
    union {
        void *priv;
    } fl_u;
};

#define IS_POSIX(fl) ((fl)->fl_flags & FL_POSIX)
#define IS_FLOCK(fl) ((fl)->fl_flags & FL_FLOCK)
#define IS_LEASE(fl) ((fl)->fl_flags & (FL_LEASE | FL_DELEG))
#define IS_OFDLCK(fl) ((fl)->fl_flags & FL_OFDLCK)

extern "C" {
extern int leases_enable;
extern int lease_break_time;

struct file_lock *locks_alloc_lock(void);
void locks_init_lock(struct file_lock *fl);
void locks_free_lock(struct file_lock *fl);
void locks_release_private(struct file_lock *fl);
void __locks_copy_lock(struct file_lock *dst, const struct file_lock *src);
void locks_copy_lock(struct file_lock *dst, struct file_lock *src);

int vfs_test_lock(struct file *file, struct file_lock *fl);
int vfs_lock_file(struct file *file, unsigned int cmd, struct file_lock *fl, struct file_lock *conf);
int vfs_cancel_lock(struct file *file, struct file_lock *fl);
void posix_test_lock(struct file *file, struct file_lock *fl);
int posix_lock_file(struct file *file, struct file_lock *fl, struct file_lock *conflock);
int posix_lock_file_wait(struct file *file, struct file_lock *fl);
int posix_unblock_lock(struct file_lock *waiter);
int flock_lock_file_wait(struct file *file, struct file_lock *fl);
int lock_may_read(struct inode *inode, loff_t start, unsigned long len);
int lock_may_write(struct inode *inode, loff_t start, unsigned long len);

int fcntl_getlk(struct file *file, unsigned int cmd, struct flock __user *l);
int fcntl_setlk(unsigned int fd, struct file *file, unsigned int cmd, struct flock __user *l);
int fcntl_getlk64(struct file *file, unsigned int cmd, struct flock64 __user *l);
int fcntl_setlk64(unsigned int fd, struct file *file, unsigned int cmd, struct flock64 __user *l);
long sys_flock(unsigned int fd, unsigned int cmd);

void locks_remove_posix(struct file *filp, fl_owner_t owner);
void locks_remove_file(struct file *filp);
int locks_mandatory_locked(struct file *file);
int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset, size_t count);

// Leases.
int lease_modify(struct file_lock **before, int arg);
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
void lease_get_mtime(struct inode *inode, struct timespec *time);
int generic_setlease(struct file *filp, long arg, struct file_lock **flp);
int vfs_setlease(struct file *filp, long arg, struct file_lock **lease);
int fcntl_setlease(unsigned int fd, struct file *filp, long arg);
int fcntl_getlease(struct file *filp);
}

// Mandatory locking applies: the filesystem is mounted for it and the file
// is set-group-ID without group execute.
static inline bool __mandatory_lock(const struct inode *ino)
{
    return (ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}
static inline bool mandatory_lock(const struct inode *ino)
{
    return (ino->i_sb->s_flags & MOUNT_MANDLOCK) && __mandatory_lock(ino);
}
