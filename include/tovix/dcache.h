// Directory entries: the cached binding of one name in one directory to
// an inode (or to nothing: a negative entry).  Entries form a tree per
// superblock, are found by (parent, name) through one global hash table,
// and stay cached on their superblock's LRU once unused.  The lock-free
// path walk relies on `d_seq`.
#pragma once

#include <tovix/list.h>
#include <tovix/list_bl.h>
#include <tovix/lockref.h>
#include <tovix/rcupdate.h>
#include <tovix/seqlock.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

struct dentry;
struct inode;
struct path;
struct super_block;
struct vfsmount;

// A name with its hash; hash and length overlay one word so both can be
// set in one store.
struct qstr {
    union {
        struct {
            u32 hash;
            u32 len;
        };
        u64 hash_len;
    };
    const unsigned char *name;
};

#define QSTR_INIT(n, l) {{{.hash = 0, .len = (l)}}, (const unsigned char *)(n)}
static inline u64 hashlen_create(u32 hash, u32 len) { return (u64)len << 32 | hash; }
static inline u32 hashlen_hash(u64 hl) { return (u32)hl; }
static inline u32 hashlen_len(u64 hl) { return (u32)(hl >> 32); }

// Inline name storage: names shorter than this live inside the dentry.
constexpr unsigned int DNAME_INLINE_LEN = 36;

struct dentry_operations;

struct dentry {
    unsigned int d_flags; // DFL_*, under d_lock
    seqcount_t d_seq;     // odd while name, parent or inode change
    struct hlist_bl_node d_hash; // hash bucket (or the superblock's s_anon)
    struct dentry *d_parent;     // itself for a root
    struct qstr d_name;
    struct inode *d_inode; // null for a negative entry
    unsigned char d_iname[DNAME_INLINE_LEN];
    struct lockref d_lockref; // d_lock and the reference count
    const struct dentry_operations *d_op;
    struct super_block *d_sb;
    unsigned long d_time; // for the filesystem's revalidation
    void *d_fsdata;
    struct list_head d_lru; // superblock LRU or a private shrink list
    union {
        struct list_head d_child; // in the parent's d_subdirs
        struct rcu_head d_rcu;
    } d_u;
    struct list_head d_subdirs;
    struct hlist_node d_alias; // in the inode's i_dentry
};

#define d_lock d_lockref.lock

// d_flags.
constexpr unsigned int DFL_HAS_HASH = 0x1;
constexpr unsigned int DFL_HAS_COMPARE = 0x2;
constexpr unsigned int DFL_HAS_REVALIDATE = 0x4;
constexpr unsigned int DFL_HAS_DELETE = 0x8;
constexpr unsigned int DFL_HAS_PRUNE = 0x10;
constexpr unsigned int DFL_DISCONNECTED = 0x20;
constexpr unsigned int DFL_REFERENCED = 0x40;
constexpr unsigned int DFL_RCU_FREE = 0x80;
constexpr unsigned int DFL_NO_MOUNT = 0x100;
constexpr unsigned int DFL_PIN_DROPPED = 0x200;
constexpr unsigned int DFL_ON_SHRINK_LIST = 0x400;
constexpr unsigned int DFL_HAS_WEAK_REVALIDATE = 0x800;
constexpr unsigned int DFL_RENAMED_AWAY = 0x1000;
constexpr unsigned int DFL_HAS_COOKIE = 0x2000;
constexpr unsigned int DFL_PARENT_WATCHED = 0x4000;
constexpr unsigned int DFL_KILLED = 0x8000;
constexpr unsigned int DFL_MOUNTED = 0x10000;
constexpr unsigned int DFL_AUTOMOUNT = 0x20000;
constexpr unsigned int DFL_MANAGED_TRANSIT = 0x40000;
constexpr unsigned int DFL_MANAGED = DFL_MOUNTED | DFL_AUTOMOUNT | DFL_MANAGED_TRANSIT;
constexpr unsigned int DFL_ON_LRU = 0x80000;
constexpr unsigned int DFL_TYPE_MASK = 0x700000;
constexpr unsigned int DFL_TYPE_NONE = 0;
constexpr unsigned int DFL_TYPE_DIR = 0x100000;
constexpr unsigned int DFL_TYPE_AUTODIR = 0x200000;
constexpr unsigned int DFL_TYPE_SYMLINK = 0x300000;
constexpr unsigned int DFL_TYPE_FILE = 0x400000;
constexpr unsigned int DFL_MAY_FREE = 0x800000;
// The filesystem holds a reference of its own: the name is its file's only
// record (ramfs, tmpfs).
constexpr unsigned int DFL_FS_PINNED = 0x1000000;

// Every slot is optional.
struct dentry_operations {
    int (*d_revalidate)(struct dentry *, unsigned int flags);
    int (*d_weak_revalidate)(struct dentry *, unsigned int flags);
    int (*d_hash)(const struct dentry *parent, struct qstr *name);
    int (*d_compare)(const struct dentry *parent, const struct dentry *dentry, unsigned int len,
                     const char *str, const struct qstr *name);
    int (*d_delete)(const struct dentry *);
    void (*d_release)(struct dentry *);
    void (*d_prune)(struct dentry *);
    void (*d_iput)(struct dentry *, struct inode *);
    char *(*d_dname)(struct dentry *, char *buf, int buflen);
    struct vfsmount *(*d_automount)(struct path *);
    int (*d_manage)(struct dentry *, bool rcu_mode);
};

// d_walk callbacks' answers.
enum d_walk_ret {
    D_WALK_CONTINUE,
    D_WALK_QUIT,
    D_WALK_NORETRY,
    D_WALK_SKIP,
};

struct dentry_stat_t {
    long nr_dentry;
    long nr_unused;
    long age_limit; // 45
    long want_pages;
    long dummy[2];
};

static inline unsigned int __d_entry_type(const struct dentry *d) { return d->d_flags & DFL_TYPE_MASK; }
static inline bool d_is_miss(const struct dentry *d) { return __d_entry_type(d) == DFL_TYPE_NONE; }
static inline bool d_is_negative(const struct dentry *d) { return d_is_miss(d); }
static inline bool d_is_positive(const struct dentry *d) { return !d_is_negative(d); }
static inline bool d_can_lookup(const struct dentry *d) { return __d_entry_type(d) == DFL_TYPE_DIR; }
static inline bool d_is_autodir(const struct dentry *d) { return __d_entry_type(d) == DFL_TYPE_AUTODIR; }
static inline bool d_is_dir(const struct dentry *d) { return d_can_lookup(d) || d_is_autodir(d); }
static inline bool d_is_symlink(const struct dentry *d) { return __d_entry_type(d) == DFL_TYPE_SYMLINK; }
static inline bool d_is_file(const struct dentry *d) { return __d_entry_type(d) == DFL_TYPE_FILE; }
static inline bool d_mountpoint(const struct dentry *d) { return d->d_flags & DFL_MOUNTED; }
static inline bool d_managed(const struct dentry *d) { return d->d_flags & DFL_MANAGED; }
static inline bool IS_ROOT(const struct dentry *d) { return d == d->d_parent; }
static inline bool d_unhashed(const struct dentry *d) { return hlist_bl_unhashed(&d->d_hash); }
static inline bool d_unlinked(const struct dentry *d) { return d_unhashed(d) && !IS_ROOT(d); }
static inline bool cant_mount(const struct dentry *d) { return d->d_flags & DFL_NO_MOUNT; }
static inline unsigned int d_count(const struct dentry *d) { return d->d_lockref.count; }

// The inode behind a dentry (null for a negative one).
static inline struct inode *d_backing_inode(const struct dentry *dentry) { return dentry->d_inode; }
static inline struct inode *d_inode(const struct dentry *dentry) { return dentry->d_inode; }

extern "C" {
extern seqlock_t rename_lock;
extern struct dentry_stat_t dentry_stat;
extern int sysctl_vfs_cache_pressure;
extern struct kmem_cache *names_cachep;
extern unsigned int d_hash_shift;
extern unsigned int d_hash_mask;

// ---- fs/dcache.cpp
// Boot-time set-up: the hash table (early stage or second stage) and the
// "dentry" and "names_cache" slab caches.
void dcache_init_early(void);
void dcache_init(void);

struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name);
struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name);
struct dentry *d_make_root(struct inode *root_inode);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);
void d_instantiate(struct dentry *dentry, struct inode *inode);
int d_instantiate_no_diralias(struct dentry *dentry, struct inode *inode);
struct dentry *d_instantiate_unique(struct dentry *dentry, struct inode *inode);
void d_tmpfile(struct dentry *dentry, struct inode *inode);
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
struct dentry *d_materialise_unique(struct dentry *dentry, struct inode *inode);
struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name);
struct dentry *d_obtain_alias(struct inode *inode);

struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned int *seq);
struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name);
int d_validate(struct dentry *dentry, struct dentry *dparent);
struct dentry *d_find_alias(struct inode *inode);
struct dentry *d_find_any_alias(struct inode *inode);

void d_rehash(struct dentry *dentry);
void __d_drop(struct dentry *dentry); // caller holds d_lock
void d_drop(struct dentry *dentry);
struct dentry *dget_parent(struct dentry *dentry);
// A counted reference to a dentry (null passes through), and its release.
struct dentry *dget(struct dentry *dentry);
// The filesystem's own reference on a name that is its file's only record,
// taken when the name is made and dropped when it goes.  Marked, so that
// whoever counts a dentry's users can leave it out.
void d_pin_name(struct dentry *dentry);
void d_unpin_name(struct dentry *dentry);
// The references on the dentry besides such a pin.
unsigned int d_count_users(const struct dentry *dentry);
struct dentry *dget_dlock(struct dentry *dentry); // caller holds d_lock
void dput(struct dentry *dentry);
void d_delete(struct dentry *dentry);
int d_invalidate(struct dentry *dentry);
void d_prune_aliases(struct inode *inode);
int check_submounts_and_drop(struct dentry *dentry);
int have_submounts(struct dentry *parent);
int d_set_mounted(struct dentry *dentry);

void d_move(struct dentry *dentry, struct dentry *target);
void d_exchange(struct dentry *dentry1, struct dentry *dentry2);
void dentry_update_name_case(struct dentry *dentry, struct qstr *name);
struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2);
int is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);

void shrink_dcache_parent(struct dentry *parent);
void d_genocide(struct dentry *parent);
void shrink_dcache_sb(struct super_block *sb);
void shrink_dcache_for_umount(struct super_block *sb);
long prune_dcache_sb(struct super_block *sb, unsigned long nr_to_scan, int nid);
void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *),
            void (*finish)(void *));

// The name hash (also computed by the walk's component scanner).
unsigned int full_name_hash(const unsigned char *name, unsigned int len);

// Allocated dentries and unused ones (on an LRU or a shrink list): the
// per-CPU counts summed, negative sums as 0.
long get_nr_dentry(void);
long get_nr_dentry_unused(void);

// fs.dentry-state.
struct ctl_table;
int proc_nr_dentry(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

// ---- fs/d_path.cpp
// Prepends the path from `path` up to `root` to the text ending at *buf:
// 0 (root reached), 1 (the top of a namespace's tree instead), 2 (the top
// of a detached tree), or -ENAMETOOLONG.
int prepend_path(const struct path *path, const struct path *root, char **buf, int *buflen);
long sys_getcwd(char *buf, unsigned long size);
char *d_path(const struct path *path, char *buf, int buflen);
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen);
char *d_absolute_path(const struct path *path, char *buf, int buflen);
char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen);
char *dentry_path(struct dentry *dentry, char *buf, int buflen);
char *simple_dname(struct dentry *dentry, char *buf, int buflen);
char *dynamic_dname(struct dentry *dentry, char *buf, int buflen, const char *fmt, ...);
}
