// Mount trees: the mount records, mount points and namespaces that only
// the filesystem core sees.
#pragma once

#include <tovix/err.h>
#include <tovix/fs.h>
#include <tovix/list.h>
#include <tovix/mount.h>
#include <tovix/rcupdate.h>
#include <tovix/seqlock.h>
#include <tovix/wait.h>

struct user_namespace;

struct mnt_namespace {
    atomic_t count;
    unsigned int proc_inum;
    struct mount *root;
    struct list_head list; // every mount of the namespace
    struct user_namespace *user_ns;
    u64 seq; // creation order; the first namespace gets 2
    wait_queue_head_t poll;
    u64 event;
};

struct mnt_pcp {
    int mnt_count;
    int mnt_writers;
};

// Where mounts are attached: one record per covered dentry.
struct mountpoint {
    struct hlist_node m_hash;
    struct dentry *m_dentry;
    int m_count; // mounts attached here, under namespace_sem
};

struct mount {
    struct hlist_node mnt_hash; // (parent, mountpoint); the umount list's link
    struct mount *mnt_parent;   // itself when not attached
    struct dentry *mnt_mountpoint;
    struct vfsmount mnt;
    struct rcu_head mnt_rcu;
    struct mnt_pcp *mnt_pcp; // per CPU
    struct list_head mnt_mounts; // children
    struct list_head mnt_child;
    struct list_head mnt_instance; // in the superblock's s_mounts
    const char *mnt_devname;
    struct list_head mnt_list;
    struct list_head mnt_expire;
    struct list_head mnt_share;
    struct list_head mnt_slave_list;
    struct list_head mnt_slave;
    struct mount *mnt_master;
    struct mnt_namespace *mnt_ns; // null detached; ERR_PTR(-EINVAL) internal
    struct mountpoint *mnt_mp;
    struct hlist_head mnt_fsnotify_marks;
    u32 mnt_fsnotify_mask;
    int mnt_id;
    int mnt_group_id;
    int mnt_expiry_mark;
    int mnt_pinned;
    struct path mnt_ex_mountpoint;
};

// How clone_mnt / copy_tree make a copy.
constexpr int CPY_EXPIRE = 0x1;
constexpr int CPY_SLAVE = 0x2;
constexpr int CPY_COPY_UNBINDABLE = 0x4;
constexpr int CPY_MAKE_SHARED = 0x8;
constexpr int CPY_PRIVATE = 0x10;
constexpr int CPY_SHARED_TO_SLAVE = 0x20;
constexpr int CPY_UNPRIVILEGED = 0x40;
constexpr int CPY_COPY_NS_FILE = 0x80;

static inline struct mount *real_mount(struct vfsmount *mnt) { return container_of(mnt, struct mount, mnt); }
static inline bool mnt_has_parent(const struct mount *mnt) { return mnt != mnt->mnt_parent; }
static inline bool is_mounted(const struct vfsmount *mnt) { return !IS_ERR_OR_NULL(real_mount((struct vfsmount *)mnt)->mnt_ns); }

struct nsproxy;

extern "C" {
extern seqlock_t mount_lock;
extern struct rw_semaphore namespace_sem;

// ---- fs/namespace.cpp
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
struct mount *__lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry);
// The path walk's RCU-mode mount becomes a referenced one if mount_lock
// did not move since `seq`: true with the reference taken.
bool legitimize_mnt(struct vfsmount *bastard, unsigned int seq);
// Grafts an automounted mount onto `path` (-EBUSY when someone else
// mounted there first).
int finish_automount(struct vfsmount *m, struct path *path);
struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag);
void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt);
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
                                  struct fs_struct *new_fs);
struct mnt_namespace *create_mnt_ns(struct vfsmount *mnt);
void put_mnt_ns(struct mnt_namespace *ns);
// Joins the namespace `ns` into the bundle being built by setns.
int mntns_install(struct nsproxy *nsproxy, void *ns);
struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns);
void free_mnt_ns(struct mnt_namespace *ns);
bool our_mnt(struct vfsmount *mnt);
// 0: good (a reference taken when `bastard` is a mount); 1: retry, nothing
// held; -1: a reference is held that must be dropped outside RCU.
int __legitimize_mnt(struct vfsmount *bastard, unsigned int seq);
// The references summed over every CPU (meaningful under mount_lock).
int mnt_get_count(struct mount *mnt);
// Pre-order walk of the tree rooted at `root`; skip_mnt_tree gives the
// last mount of p's subtree, so that next_mnt of it leaves the subtree.
struct mount *next_mnt(struct mount *p, struct mount *root);
struct mount *skip_mnt_tree(struct mount *p);
// Drops a reference without touching the expiry mark.
void mntput_no_expire(struct mount *mnt);

// Peer group ids (namespace_sem held for writing): one for `mnt`, its
// release, ids for every mount of a tree without one (all or none), and
// the release of the ids such a call gave, up to `end`.
int mnt_alloc_group_id(struct mount *mnt);
void mnt_release_group_id(struct mount *mnt);
int invent_group_ids(struct mount *mnt, bool recurse);
void cleanup_group_ids(struct mount *mnt, struct mount *end);

// ---- fs/pnode.cpp
struct mount *propagation_next(struct mount *m, struct mount *origin);
int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
                  struct hlist_head *tree_list);
int propagate_mount_busy(struct mount *mnt, int refcnt);
int propagate_umount(struct hlist_head *list);
void change_mnt_propagation(struct mount *mnt, int type);
int get_dominating_id(struct mount *mnt, const struct path *root);
}

// The mnt_ns of kernel-internal mounts: never released through a namespace.
#define MNT_NS_INTERNAL ((struct mnt_namespace *)ERR_PTR(-EINVAL))

static inline void get_mnt_ns(struct mnt_namespace *ns) { atomic_inc(&ns->count); }
// Created by the propagation in progress, not yet in a namespace.
static inline bool IS_MNT_NEW(const struct mount *m) { return !m->mnt_ns; }
static inline void CLEAR_MNT_SHARED(struct mount *m) { m->mnt.mnt_flags &= ~MNTF_SHARED; }
static inline void set_mnt_shared(struct mount *m)
{
    m->mnt.mnt_flags &= ~MNTF_UNBINDABLE;
    m->mnt.mnt_flags |= MNTF_SHARED;
}

static inline bool IS_MNT_SHARED(const struct mount *m) { return m->mnt.mnt_flags & MNTF_SHARED; }
static inline bool IS_MNT_SLAVE(const struct mount *m) { return m->mnt_master != nullptr; }
static inline bool IS_MNT_UNBINDABLE(const struct mount *m) { return m->mnt.mnt_flags & MNTF_UNBINDABLE; }
