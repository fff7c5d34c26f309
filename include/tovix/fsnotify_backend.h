// The notification core as listeners (inotify, fanotify, dnotify) see it:
// groups, the marks they hang on inodes and mounts, and the event queue
// each group's readers drain.
//
// Lock order: mark_mutex -> mark lock -> the inode's i_lock or the mount
// root dentry's d_lock; destroy_lock and notification_mutex each alone.
// Delivery walks the object mark lists inside an SRCU read section of
// fsnotify_mark_srcu without taking any of these; a destroyed mark is only
// put after a grace period, by the "fsnotify_mark" thread.
#pragma once

#include <tovix/atomic.h>
#include <tovix/fsnotify.h>
#include <tovix/idr.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/spinlock.h>
#include <tovix/srcu.h>
#include <tovix/types.h>
#include <tovix/wait.h>

struct fasync_struct;
struct file;
struct seq_file;
struct user_struct;
struct vfsmount;

// Event bits (the same values travel in the inotify and fanotify records).
constexpr u32 FS_ACCESS = 0x1;
constexpr u32 FS_MODIFY = 0x2;
constexpr u32 FS_ATTRIB = 0x4;
constexpr u32 FS_CLOSE_WRITE = 0x8;
constexpr u32 FS_CLOSE_NOWRITE = 0x10;
constexpr u32 FS_OPEN = 0x20;
constexpr u32 FS_MOVED_FROM = 0x40;
constexpr u32 FS_MOVED_TO = 0x80;
constexpr u32 FS_CREATE = 0x100;
constexpr u32 FS_DELETE = 0x200;
constexpr u32 FS_DELETE_SELF = 0x400;
constexpr u32 FS_MOVE_SELF = 0x800;
constexpr u32 FS_UNMOUNT = 0x2000;
constexpr u32 FS_Q_OVERFLOW = 0x4000;
constexpr u32 FS_IN_IGNORED = 0x8000;
constexpr u32 FS_OPEN_PERM = FSNOTIFY_OPEN_PERM;
constexpr u32 FS_ACCESS_PERM = FSNOTIFY_ACCESS_PERM;
constexpr u32 FS_EXCL_UNLINK = 0x4000000;
constexpr u32 FS_EVENT_ON_CHILD = FSNOTIFY_EVENT_ON_CHILD;
constexpr u32 FS_DN_RENAME = 0x10000000;
constexpr u32 FS_DN_MULTISHOT = 0x20000000;
constexpr u32 FS_ISDIR = 0x40000000;
constexpr u32 FS_IN_ONESHOT = 0x80000000;

constexpr u32 FS_CLOSE = FS_CLOSE_WRITE | FS_CLOSE_NOWRITE;
constexpr u32 FS_MOVE = FS_MOVED_FROM | FS_MOVED_TO;
// Events a child reports to a watching parent directory.
constexpr u32 FS_EVENTS_POSS_ON_CHILD = 0x303ff;
constexpr u32 ALL_FSNOTIFY_PERM_EVENTS = FS_OPEN_PERM | FS_ACCESS_PERM;

// fsnotify_add_notify_event's answer when the queue is full.
constexpr int FSNOTIFY_QUEUE_FULL = 2;

// fsnotify_mark.flags.
constexpr unsigned int FSNOTIFY_MARK_FLAG_INODE = 0x01;
constexpr unsigned int FSNOTIFY_MARK_FLAG_VFSMOUNT = 0x02;
constexpr unsigned int FSNOTIFY_MARK_FLAG_OBJECT_PINNED = 0x04;
constexpr unsigned int FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY = 0x08;
constexpr unsigned int FSNOTIFY_MARK_FLAG_ALIVE = 0x10;

struct fsnotify_group;
struct fsnotify_mark;

// A queued event; listeners embed it at the start of their own record.
struct fsnotify_event {
    struct list_head list; // queue link; self-linked when not queued
    struct inode *inode;   // the inode the event concerns (not referenced)
    u32 mask;
};

struct fsnotify_ops {
    int (*handle_event)(struct fsnotify_group *group, struct inode *inode, struct fsnotify_mark *inode_mark,
                        struct fsnotify_mark *vfsmount_mark, u32 mask, void *data, int data_type,
                        const unsigned char *file_name, u32 cookie);
    void (*free_group_priv)(struct fsnotify_group *group);
    void (*freeing_mark)(struct fsnotify_mark *mark, struct fsnotify_group *group);
    void (*free_event)(struct fsnotify_event *event);
};

struct inotify_group_private_data {
    spinlock_t idr_lock;
    struct idr idr;
    struct user_struct *user;
};

struct fanotify_group_private_data {
    unsigned int f_flags;
    unsigned int max_marks;
    struct user_struct *user;
};

struct fsnotify_group {
    atomic_t refcnt;
    const struct fsnotify_ops *ops;

    struct mutex notification_mutex;
    struct list_head notification_list; // oldest first
    wait_queue_head_t notification_waitq;
    unsigned int q_len;
    unsigned int max_events; // all ones: unlimited

    // 0 for notification-only groups; 1 and 2 see file content first.
    unsigned int priority;

    struct mutex mark_mutex;
    atomic_t num_marks;
    struct list_head marks_list;

    struct fasync_struct *fsn_fa;
    struct fsnotify_event *overflow_event;

    union {
        void *priv;
        struct inotify_group_private_data inotify_data;
        struct fanotify_group_private_data fanotify_data;
    };
};

struct fsnotify_inode_mark {
    struct inode *inode;
    struct hlist_node i_list;
    struct list_head free_i_list;
};

struct fsnotify_vfsmount_mark {
    struct vfsmount *mnt;
    struct hlist_node m_list;
    struct list_head free_m_list;
};

struct fsnotify_mark {
    u32 mask;
    atomic_t refcnt;
    struct fsnotify_group *group;
    struct list_head g_list; // in group->marks_list, under mark_mutex
    spinlock_t lock;
    union {
        struct fsnotify_inode_mark i;
        struct fsnotify_vfsmount_mark m;
    };
    u32 ignored_mask;
    unsigned int flags;
    struct list_head destroy_list;
    void (*free_mark)(struct fsnotify_mark *mark);
};

extern struct srcu_struct fsnotify_mark_srcu;

// Groups.
struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops);
void fsnotify_get_group(struct fsnotify_group *group);
void fsnotify_put_group(struct fsnotify_group *group);
void fsnotify_destroy_group(struct fsnotify_group *group);
int fsnotify_fasync(int fd, struct file *file, int on);

// The queue.
void fsnotify_init_event(struct fsnotify_event *event, struct inode *inode, u32 mask);
int fsnotify_add_notify_event(struct fsnotify_group *group, struct fsnotify_event *event,
                              int (*merge)(struct list_head *, struct fsnotify_event *));
void fsnotify_remove_event(struct fsnotify_group *group, struct fsnotify_event *event);
bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_peek_notify_event(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_remove_notify_event(struct fsnotify_group *group);
void fsnotify_flush_notify(struct fsnotify_group *group);
void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event);
// A listener file's read: events taken with `get` (the next one that fits
// in `count` bytes, null when the queue is empty, an error pointer when the
// first does not fit) and copied out with `copy` (bytes written or an
// error), sleeping for the first one unless the file is non-blocking.
// The bytes read, or the error when none were; a fault beats the count.
ssize_t fsnotify_read_events(struct file *file, struct fsnotify_group *group, char *buf, size_t count,
                             struct fsnotify_event *(*get)(struct fsnotify_group *, size_t),
                             ssize_t (*copy)(struct fsnotify_group *, struct fsnotify_event *, char *));

// Marks.
void fsnotify_init_mark(struct fsnotify_mark *mark, void (*free_mark)(struct fsnotify_mark *mark));
void fsnotify_get_mark(struct fsnotify_mark *mark);
void fsnotify_put_mark(struct fsnotify_mark *mark);
int fsnotify_add_mark(struct fsnotify_mark *mark, struct fsnotify_group *group, struct inode *inode,
                      struct vfsmount *mnt, int allow_dups);
int fsnotify_add_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group, struct inode *inode,
                             struct vfsmount *mnt, int allow_dups);
void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
void fsnotify_destroy_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group);
void fsnotify_set_mark_mask_locked(struct fsnotify_mark *mark, u32 mask);
void fsnotify_set_mark_ignored_mask_locked(struct fsnotify_mark *mark, u32 mask);
struct fsnotify_mark *fsnotify_find_inode_mark(struct fsnotify_group *group, struct inode *inode);
struct fsnotify_mark *fsnotify_find_vfsmount_mark(struct fsnotify_group *group, struct vfsmount *mnt);
void fsnotify_recalc_inode_mask(struct inode *inode);
void fsnotify_recalc_vfsmount_mask(struct vfsmount *mnt);
void fsnotify_clear_marks_by_group_flags(struct fsnotify_group *group, unsigned int flags);
void fsnotify_clear_marks_by_group(struct fsnotify_group *group);
void fsnotify_clear_inode_marks_by_group(struct fsnotify_group *group);
void fsnotify_clear_vfsmount_marks_by_group(struct fsnotify_group *group);
void fsnotify_clear_marks_by_inode(struct inode *inode);
void fsnotify_clear_marks_by_mount(struct vfsmount *mnt);
void fsnotify_duplicate_mark(struct fsnotify_mark *new_mark, struct fsnotify_mark *old);
void __fsnotify_update_child_dentry_flags(struct inode *inode);

// "fhandle-bytes:%x fhandle-type:%x f_handle:..." for the inode, or nothing
// (with a one-time warning) when it cannot be encoded.
int show_mark_fhandle(struct seq_file *m, struct inode *inode);
