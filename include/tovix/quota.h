// Disk quota in the kernel: the record cache (`dquot`), the per-superblock
// quota state, the format and operation tables a filesystem and a quota
// file format fill, and the charging calls a filesystem makes.
//
// Contract:
// - No format and no quota filesystem is built in: both come as modules
//   and use these interfaces.  A format registers a quota_format_type; a
//   filesystem sets `dq_op` and `s_qcop` (usually dquot_operations and
//   dquot_quotactl_ops) and provides `quota_read`/`quota_write`.
// - Lock order: dqonoff_mutex, then dqptr_sem, then dq_lock, then
//   dqio_mutex; dqptr_sem before dq_data_lock; dq_list_lock before
//   dq_state_lock.  dqget and dqput run outside dqptr_sem.
#pragma once

#include <tovix/bitops.h>
#include <tovix/fs.h>
#include <tovix/mutex.h>
#include <tovix/spinlock.h>
#include <tovix/uidgid.h>
#include <tovix/wait.h>
#include <uapi/tovix/quota.h>

struct path;
struct user_namespace;
struct module;

// C linkage throughout: modules link against these by name.
extern "C" {

typedef u32 qid_t;
typedef long long qsize_t; // signed: usage may be reported below zero

enum quota_type {
    USRQUOTA_T = USRQUOTA,
    GRPQUOTA_T = GRPQUOTA,
    PRJQUOTA_T = PRJQUOTA,
};

// ---- Identifiers.
struct kqid {
    union {
        kuid_t uid;
        kgid_t gid;
        kprojid_t projid;
    };
    int type; // USRQUOTA, GRPQUOTA, PRJQUOTA
};

bool qid_eq(struct kqid left, struct kqid right);
bool qid_lt(struct kqid left, struct kqid right);
qid_t from_kqid(struct user_namespace *to, struct kqid qid);
qid_t from_kqid_munged(struct user_namespace *to, struct kqid qid);
bool qid_valid(struct kqid qid);
// The id `qid` of `type` seen from `from`; an unmapped one is not valid.
struct kqid make_kqid(struct user_namespace *from, int type, qid_t qid);
static inline struct kqid make_kqid_uid(kuid_t uid)
{
    struct kqid q;
    q.uid = uid;
    q.type = USRQUOTA;
    return q;
}
static inline struct kqid make_kqid_gid(kgid_t gid)
{
    struct kqid q;
    q.gid = gid;
    q.type = GRPQUOTA;
    return q;
}

// ---- The record.
struct mem_dqblk {
    qsize_t dqb_bhardlimit; // bytes; 0: none
    qsize_t dqb_bsoftlimit;
    qsize_t dqb_curspace;
    qsize_t dqb_rsvspace; // reserved by delayed allocation
    qsize_t dqb_ihardlimit;
    qsize_t dqb_isoftlimit;
    qsize_t dqb_curinodes;
    long long dqb_btime; // end of the space grace period; 0: not running
    long long dqb_itime;
};

constexpr int DQF_DIRTY_B = 0;
constexpr int DQF_BLOCKS_WARNED_B = 1;
constexpr int DQF_INODES_WARNED_B = 2;
constexpr int DQF_NO_LIMITS_B = 3;
constexpr int DQF_READ_B = 4;
constexpr int DQF_ACTIVE_B = 5;
constexpr int DQF_SET_B = 6; // + QIF_*_B: fields the administrator set

enum {
    QIF_BLIMITS_B = 0,
    QIF_SPACE_B,
    QIF_ILIMITS_B,
    QIF_INODES_B,
    QIF_BTIME_B,
    QIF_ITIME_B,
};

struct dquot {
    struct hlist_node dq_hash;
    struct list_head dq_inuse;
    struct list_head dq_free;
    struct list_head dq_dirty;
    struct mutex dq_lock;
    atomic_t dq_count;
    wait_queue_head_t dq_wait_unused;
    struct super_block *dq_sb;
    struct kqid dq_id;
    loff_t dq_off; // of the record in the quota file; 0: not there yet
    bitmap_word dq_flags; // DQF_*_B bits
    struct mem_dqblk dq_dqb;
};

// ---- Per-superblock state (quota_info.flags).
constexpr unsigned int _DQUOT_USAGE_ENABLED = 0;
constexpr unsigned int _DQUOT_LIMITS_ENABLED = 1;
constexpr unsigned int _DQUOT_SUSPENDED = 2;
constexpr unsigned int _DQUOT_STATE_FLAGS = 3;
constexpr unsigned int dquot_state_flag(unsigned int flags, int type) { return flags << (_DQUOT_STATE_FLAGS * type); }
constexpr unsigned int DQUOT_USAGE_ENABLED = 1u << _DQUOT_USAGE_ENABLED;
constexpr unsigned int DQUOT_LIMITS_ENABLED = 1u << _DQUOT_LIMITS_ENABLED;
constexpr unsigned int DQUOT_SUSPENDED = 1u << _DQUOT_SUSPENDED;
constexpr unsigned int DQUOT_STATE_FLAGS = DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED | DQUOT_SUSPENDED;
constexpr unsigned int QI_SYS_FILE = 0x40;       // the files are hidden and the filesystem's
constexpr unsigned int QI_NEGATIVE_USAGE = 0x80; // usage may go below zero

constexpr unsigned int DQI_INFO_DIRTY_B = 31;
constexpr u32 DQI_SYS_FILE = 0x10000;
constexpr u32 DQF_INFO_DIRTY = 1u << DQI_INFO_DIRTY_B;

static inline struct quota_info *sb_dqopt(struct super_block *sb) { return &sb->s_dquot; }
static inline struct mem_dqinfo *sb_dqinfo(struct super_block *sb, int type) { return &sb->s_dquot.info[type]; }
bool sb_has_quota_usage_enabled(struct super_block *sb, int type);
bool sb_has_quota_limits_enabled(struct super_block *sb, int type);
bool sb_has_quota_suspended(struct super_block *sb, int type);
bool sb_has_quota_loaded(struct super_block *sb, int type);
bool sb_has_quota_active(struct super_block *sb, int type);
bool sb_any_quota_loaded(struct super_block *sb);

// ---- Formats.
struct quota_format_ops {
    int (*check_quota_file)(struct super_block *sb, int type); // nonzero: the file is of this format
    int (*read_file_info)(struct super_block *sb, int type);
    int (*write_file_info)(struct super_block *sb, int type);
    int (*free_file_info)(struct super_block *sb, int type);
    int (*read_dqblk)(struct dquot *dquot);
    int (*commit_dqblk)(struct dquot *dquot);
    int (*release_dqblk)(struct dquot *dquot);
};

struct quota_format_type {
    int qf_fmt_id;
    const struct quota_format_ops *qf_ops;
    struct module *qf_owner;
    struct quota_format_type *qf_next;
};

int register_quota_format(struct quota_format_type *fmt);
void unregister_quota_format(struct quota_format_type *fmt);

struct dquot_operations {
    int (*write_dquot)(struct dquot *);
    struct dquot *(*alloc_dquot)(struct super_block *, int);
    void (*destroy_dquot)(struct dquot *);
    int (*acquire_dquot)(struct dquot *);
    int (*release_dquot)(struct dquot *);
    int (*mark_dirty)(struct dquot *);
    int (*write_info)(struct super_block *, int);
    qsize_t *(*get_reserved_space)(struct inode *);
};

struct quotactl_ops {
    int (*quota_on)(struct super_block *, int, int, struct path *);
    int (*quota_on_meta)(struct super_block *, int, int);
    int (*quota_off)(struct super_block *, int);
    int (*quota_sync)(struct super_block *, int);
    int (*get_info)(struct super_block *, int, struct if_dqinfo *);
    int (*set_info)(struct super_block *, int, struct if_dqinfo *);
    int (*get_dqblk)(struct super_block *, struct kqid, struct fs_disk_quota *);
    int (*set_dqblk)(struct super_block *, struct kqid, struct fs_disk_quota *);
    int (*get_xstate)(struct super_block *, struct fs_quota_stat *);
    int (*set_xstate)(struct super_block *, unsigned int, int);
    int (*get_xstatev)(struct super_block *, struct fs_quota_statv *);
    int (*rm_xquota)(struct super_block *, unsigned int);
};

extern const struct dquot_operations dquot_operations;
extern const struct quotactl_ops dquot_quotactl_ops;

// ---- The cache (fs/quota/dquot.cpp).
enum {
    DQST_LOOKUPS,
    DQST_DROPS,
    DQST_READS,
    DQST_WRITES,
    DQST_CACHE_HITS,
    DQST_ALLOC_DQUOTS,
    DQST_FREE_DQUOTS,
    DQST_SYNCS,
    _DQST_DQSTAT_LAST
};
// The exact sum of one statistic (never negative).
long dqstats_read(int type);

extern spinlock_t dq_data_lock;

struct dquot *dqget(struct super_block *sb, struct kqid qid);
void dqput(struct dquot *dquot);
// Drops a reference that is not the last, without sleeping: false (and
// nothing done) when it is the last.
bool dqput_unless_last(struct dquot *dquot);
int dquot_acquire(struct dquot *dquot);
int dquot_release(struct dquot *dquot);
int dquot_commit(struct dquot *dquot);
int dquot_commit_info(struct super_block *sb, int type);
int dquot_mark_dquot_dirty(struct dquot *dquot);
struct dquot *dquot_alloc(struct super_block *sb, int type);
void dquot_destroy(struct dquot *dquot);
int dquot_scan_active(struct super_block *sb, int (*fn)(struct dquot *dquot, unsigned long priv), unsigned long priv);
int dquot_writeback_dquots(struct super_block *sb, int type);
int dquot_quota_sync(struct super_block *sb, int type);
int dquot_get_dqinfo(struct super_block *sb, int type, struct if_dqinfo *ii);
int dquot_set_dqinfo(struct super_block *sb, int type, struct if_dqinfo *ii);
int dquot_get_dqblk(struct super_block *sb, struct kqid qid, struct fs_disk_quota *di);
int dquot_set_dqblk(struct super_block *sb, struct kqid qid, struct fs_disk_quota *di);
int dquot_enable(struct inode *inode, int type, int format_id, unsigned int flags);
int dquot_quota_on(struct super_block *sb, int type, int format_id, struct path *path);
int dquot_quota_on_mount(struct super_block *sb, const char *qf_name, int format_id, int type);
int dquot_disable(struct super_block *sb, int type, unsigned int flags);
int dquot_quota_off(struct super_block *sb, int type);
int dquot_resume(struct super_block *sb, int type);
static inline int dquot_suspend(struct super_block *sb, int type) { return dquot_disable(sb, type, DQUOT_SUSPENDED); }
// Shrinks the cache of unreferenced records by up to `nr`; the number freed.
unsigned long dquot_shrink_free(unsigned long nr);

__printf(3, 4) void __quota_error(struct super_block *sb, const char *func, const char *fmt, ...);
#define quota_error(sb, fmt, args...) __quota_error((sb), __func__, fmt, ##args)

static inline void mark_dquot_dirty(struct dquot *dquot) { dquot->dq_sb->dq_op->mark_dirty(dquot); }
static inline bool dquot_dirty(struct dquot *dquot) { return test_bit(DQF_DIRTY_B, &dquot->dq_flags); }
void mark_info_dirty(struct super_block *sb, int type);
bool info_dirty(struct mem_dqinfo *info);

// ---- Accounting (fs/quota/dquot_acct.cpp).
constexpr int DQ_SPACE_WARN = 0x1;    // warnings may be given; without it a preallocation
constexpr int DQ_SPACE_RESERVE = 0x2; // reserve, do not charge
constexpr int DQ_SPACE_NOFAIL = 0x4;  // charge even over the limit

struct dquot_warn {
    struct super_block *w_sb;
    struct kqid w_dq_id;
    short w_type; // QUOTA_NL_*; 0: none
};

void __dquot_initialize(struct inode *inode, int type);
void dquot_initialize(struct inode *inode);
void dquot_drop(struct inode *inode);
int dquot_file_open(struct inode *inode, struct file *file);
int __dquot_alloc_space(struct inode *inode, qsize_t number, int flags);
void __dquot_free_space(struct inode *inode, qsize_t number, int flags);
int dquot_alloc_inode(const struct inode *inode);
void dquot_free_inode(const struct inode *inode);
int dquot_claim_space_nodirty(struct inode *inode, qsize_t number);
void dquot_reclaim_space_nodirty(struct inode *inode, qsize_t number);
int __dquot_transfer(struct inode *inode, struct dquot **transfer_to);
int dquot_transfer(struct inode *inode, struct iattr *iattr);
// Attaches the type's records to every inode open for writing (quota on).
void add_dquot_ref(struct super_block *sb, int type);
// Drops every inode's record of the type (quota off); `to_free` collects
// the last references.
void remove_dquot_ref(struct super_block *sb, int type, struct list_head *to_free);

void inode_add_rsv_space(struct inode *inode, qsize_t number);
void inode_sub_rsv_space(struct inode *inode, qsize_t number);
void inode_claim_rsv_space(struct inode *inode, qsize_t number);
void inode_reclaim_rsv_space(struct inode *inode, qsize_t number);
qsize_t inode_get_rsv_space(struct inode *inode);

static inline int dquot_alloc_space_nodirty(struct inode *inode, qsize_t nr)
{
    return __dquot_alloc_space(inode, nr, DQ_SPACE_WARN);
}
static inline int dquot_alloc_space(struct inode *inode, qsize_t nr)
{
    int ret = dquot_alloc_space_nodirty(inode, nr);
    if (!ret)
        mark_inode_dirty_sync(inode);
    return ret;
}
static inline int dquot_alloc_block(struct inode *inode, qsize_t nr)
{
    return dquot_alloc_space(inode, nr << inode->i_blkbits);
}
static inline void dquot_free_space_nodirty(struct inode *inode, qsize_t nr) { __dquot_free_space(inode, nr, 0); }
static inline void dquot_free_space(struct inode *inode, qsize_t nr)
{
    dquot_free_space_nodirty(inode, nr);
    mark_inode_dirty_sync(inode);
}
static inline void dquot_free_block(struct inode *inode, qsize_t nr) { dquot_free_space(inode, nr << inode->i_blkbits); }

static inline bool IS_NOQUOTA(const struct inode *inode) { return inode->i_flags & IFL_NOQUOTA; }

// ---- Warnings (fs/quota/netlink.cpp): the "events" multicast.
void quota_send_warning(struct kqid qid, dev_t dev, const char warntype);
// Whether warnings also go to the offending task's terminal
// (/proc/sys/fs/quota/warnings).
extern int flag_print_warnings;

// ---- The system call (fs/quota/quota.cpp).
long sys_quotactl(unsigned int cmd, const char __user *special, qid_t id, void __user *addr);

} // extern "C"

#include <tovix/quota_conv.h>
