// The disk quota cache: one `dquot` per (superblock, user or group), found
// through a global hash, kept on `free_dquots` while nobody holds it, read
// and written through the quota file's format; the per-superblock quota
// state, turning quota on and off, suspending and resuming it, writeback,
// and limits in the common form.  Charging is in dquot_acct.cpp.
#include <tovix/quota.h>

#include <tovix/blkdev.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/kmod.h>
#include <tovix/module.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/panic.h>
#include <tovix/percpu_counter.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/bug.h>
#include <tovix/sysctl.h>
#include <tovix/timekeeping.h>
#include <tovix/user_namespace.h>
#include <tovix/writeback.h>

DEFINE_SPINLOCK(dq_data_lock);
EXPORT_SYMBOL(dq_data_lock);

namespace {

DEFINE_SPINLOCK(dq_list_lock);
DEFINE_SPINLOCK(dq_state_lock);
DEFINE_SPINLOCK(dq_fmt_lock);

struct quota_format_type *quota_formats;

LIST_HEAD(inuse_list);
LIST_HEAD(free_dquots);

constexpr unsigned int dq_hash_bits = 10;
constexpr unsigned int dq_hash_mask = (1u << dq_hash_bits) - 1;
struct hlist_head *dquot_hash;

struct kmem_cache *dquot_cachep;

struct percpu_counter dqstats_counter[_DQST_DQSTAT_LAST];
// The snapshot /proc/sys/fs/quota shows: refreshed on every read.
unsigned long dqstats_stat[_DQST_DQSTAT_LAST];

inline void dqstats_inc(int type) { percpu_counter_inc(&dqstats_counter[type]); }
inline void dqstats_dec(int type) { percpu_counter_dec(&dqstats_counter[type]); }

unsigned int hashfn(const struct super_block *sb, struct kqid qid)
{
    unsigned int id = from_kqid(&init_user_ns, qid);
    int type = qid.type;
    unsigned long tmp = (((unsigned long)sb >> 6) ^ id) * (unsigned long)(MAXQUOTAS - type);
    return (unsigned int)((tmp + (tmp >> dq_hash_bits)) & dq_hash_mask);
}

// ---- Lists; dq_list_lock held.

void insert_dquot_hash(struct dquot *dquot) { hlist_add_head(&dquot->dq_hash, dquot_hash + hashfn(dquot->dq_sb, dquot->dq_id)); }
void remove_dquot_hash(struct dquot *dquot) { hlist_del_init(&dquot->dq_hash); }

struct dquot *find_dquot(unsigned int hashent, struct super_block *sb, struct kqid qid)
{
    struct dquot *dquot;
    hlist_for_each_entry(dquot, dquot_hash + hashent, dq_hash) if (dquot->dq_sb == sb && qid_eq(dquot->dq_id, qid)) return dquot;
    return nullptr;
}

// The most recently released record goes last; the shrinker takes from there.
void put_dquot_last(struct dquot *dquot)
{
    list_add_tail(&dquot->dq_free, &free_dquots);
    dqstats_inc(DQST_FREE_DQUOTS);
}

void remove_free_dquot(struct dquot *dquot)
{
    if (list_empty(&dquot->dq_free))
        return;
    list_del_init(&dquot->dq_free);
    dqstats_dec(DQST_FREE_DQUOTS);
}

void put_inuse(struct dquot *dquot)
{
    list_add_tail(&dquot->dq_inuse, &inuse_list);
    dqstats_inc(DQST_ALLOC_DQUOTS);
}

void remove_inuse(struct dquot *dquot)
{
    dqstats_dec(DQST_ALLOC_DQUOTS);
    list_del(&dquot->dq_inuse);
}

bool clear_dquot_dirty(struct dquot *dquot)
{
    if (!test_and_clear_bit(DQF_DIRTY_B, &dquot->dq_flags))
        return false;
    list_del_init(&dquot->dq_dirty);
    return true;
}

void do_destroy_dquot(struct dquot *dquot) { dquot->dq_sb->dq_op->destroy_dquot(dquot); }

void wait_on_dquot(struct dquot *dquot)
{
    mutex_lock(&dquot->dq_lock);
    mutex_unlock(&dquot->dq_lock);
}

bool dquot_active(struct dquot *dquot) { return test_bit(DQF_ACTIVE_B, &dquot->dq_flags); }

struct dquot *get_empty_dquot(struct super_block *sb, int type)
{
    struct dquot *dquot = sb->dq_op->alloc_dquot(sb, type);
    if (!dquot)
        return nullptr;
    mutex_init(&dquot->dq_lock);
    INIT_LIST_HEAD(&dquot->dq_free);
    INIT_LIST_HEAD(&dquot->dq_inuse);
    INIT_HLIST_NODE(&dquot->dq_hash);
    INIT_LIST_HEAD(&dquot->dq_dirty);
    init_waitqueue_head(&dquot->dq_wait_unused);
    dquot->dq_sb = sb;
    dquot->dq_id.uid = INVALID_UID;
    dquot->dq_id.type = type;
    atomic_set(&dquot->dq_count, 1);
    return dquot;
}

// Sleeps until `done` holds; the waker changes what it tests and then
// wakes `wq`.
template <typename Done> void wait_uninterruptible(wait_queue_head_t *wq, Done done)
{
    for (;;) {
        wait_queue_t wait;
        wait.flags = 0;
        wait.private_ = current;
        wait.func = autoremove_wake_function;
        INIT_LIST_HEAD(&wait.task_list);
        prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
        if (done()) {
            finish_wait(wq, &wait);
            return;
        }
        schedule();
        finish_wait(wq, &wait);
    }
}

// Drops every cached record of the type on sb; referenced ones are
// waited for.
void invalidate_dquots(struct super_block *sb, int type)
{
restart:
    spin_lock(&dq_list_lock);
    struct dquot *dquot, *tmp;
    list_for_each_entry_safe(dquot, tmp, &inuse_list, dq_inuse)
    {
        if (dquot->dq_sb != sb || dquot->dq_id.type != type)
            continue;
        if (atomic_read(&dquot->dq_count)) {
            // Hold it so that it cannot go meanwhile; dqput wakes us when
            // ours is the last reference.
            atomic_inc(&dquot->dq_count);
            spin_unlock(&dq_list_lock);
            wait_uninterruptible(&dquot->dq_wait_unused, [dquot] { return atomic_read(&dquot->dq_count) == 1; });
            dqput(dquot);
            goto restart;
        }
        remove_dquot_hash(dquot);
        remove_free_dquot(dquot);
        remove_inuse(dquot);
        do_destroy_dquot(dquot);
    }
    spin_unlock(&dq_list_lock);
}

// ---- Formats.

struct quota_format_type *find_quota_format(int id)
{
    spin_lock(&dq_fmt_lock);
    struct quota_format_type *actqf = quota_formats;
    while (actqf && (actqf->qf_fmt_id != id || !try_module_get(actqf->qf_owner)))
        actqf = actqf->qf_next;
    spin_unlock(&dq_fmt_lock);
    if (actqf)
        return actqf;

    const char *name = id == QFMT_VFS_OLD ? "quota_v1" : id == QFMT_VFS_V0 || id == QFMT_VFS_V1 ? "quota_v2" : nullptr;
    if (!name || request_module("%s", name))
        return nullptr;
    spin_lock(&dq_fmt_lock);
    actqf = quota_formats;
    while (actqf && (actqf->qf_fmt_id != id || !try_module_get(actqf->qf_owner)))
        actqf = actqf->qf_next;
    spin_unlock(&dq_fmt_lock);
    return actqf;
}

void put_quota_format(struct quota_format_type *fmt) { module_put(fmt->qf_owner); }

int dqstats_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    int type = (int)((unsigned long *)table->data - dqstats_stat);
    dqstats_stat[type] = (unsigned long)dqstats_read(type);
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

} // namespace

int flag_print_warnings = 1;

long dqstats_read(int type)
{
    s64 v = percpu_counter_sum_positive(&dqstats_counter[type]);
    return (long)v;
}

// ---- Identifiers.

bool qid_eq(struct kqid left, struct kqid right)
{
    if (left.type != right.type)
        return false;
    switch (left.type) {
    case USRQUOTA:
        return uid_eq(left.uid, right.uid);
    case GRPQUOTA:
        return gid_eq(left.gid, right.gid);
    default:
        return left.projid.val == right.projid.val;
    }
}

bool qid_lt(struct kqid left, struct kqid right)
{
    if (left.type != right.type)
        return left.type < right.type;
    switch (left.type) {
    case USRQUOTA:
        return uid_lt(left.uid, right.uid);
    case GRPQUOTA:
        return gid_lt(left.gid, right.gid);
    default:
        return left.projid.val < right.projid.val;
    }
}

qid_t from_kqid(struct user_namespace *to, struct kqid qid)
{
    switch (qid.type) {
    case USRQUOTA:
        return from_kuid(to, qid.uid);
    case GRPQUOTA:
        return from_kgid(to, qid.gid);
    default:
        return from_kprojid(to, qid.projid);
    }
}
EXPORT_SYMBOL(from_kqid);

qid_t from_kqid_munged(struct user_namespace *to, struct kqid qid)
{
    switch (qid.type) {
    case USRQUOTA:
        return from_kuid_munged(to, qid.uid);
    case GRPQUOTA:
        return from_kgid_munged(to, qid.gid);
    default: {
        projid_t p = from_kprojid(to, qid.projid);
        return p == (projid_t)-1 ? OVERFLOW_PROJID : p;
    }
    }
}

bool qid_valid(struct kqid qid)
{
    // The three members share their storage.
    return qid.uid.val != (uid_t)-1;
}

struct kqid make_kqid(struct user_namespace *from, int type, qid_t qid)
{
    struct kqid kqid;
    kqid.type = type;
    switch (type) {
    case USRQUOTA:
        kqid.uid = make_kuid(from, qid);
        break;
    case GRPQUOTA:
        kqid.gid = make_kgid(from, qid);
        break;
    default:
        kqid.projid = make_kprojid(from, qid);
        break;
    }
    return kqid;
}

// ---- State.

// Project quota is an identifier type only: no superblock keeps state for
// it (its bits would be QI_SYS_FILE's and QI_NEGATIVE_USAGE's).
bool sb_has_quota_usage_enabled(struct super_block *sb, int type)
{
    return type >= 0 && type < MAXQUOTAS && (sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_USAGE_ENABLED, type));
}
bool sb_has_quota_limits_enabled(struct super_block *sb, int type)
{
    return type >= 0 && type < MAXQUOTAS && (sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_LIMITS_ENABLED, type));
}
bool sb_has_quota_suspended(struct super_block *sb, int type)
{
    return type >= 0 && type < MAXQUOTAS && (sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_SUSPENDED, type));
}
bool sb_has_quota_loaded(struct super_block *sb, int type) { return sb_has_quota_usage_enabled(sb, type); }
bool sb_has_quota_active(struct super_block *sb, int type)
{
    return sb_has_quota_loaded(sb, type) && !sb_has_quota_suspended(sb, type);
}
bool sb_any_quota_loaded(struct super_block *sb)
{
    for (int type = 0; type < MAXQUOTAS; type++)
        if (sb_has_quota_loaded(sb, type))
            return true;
    return false;
}

void mark_info_dirty(struct super_block *sb, int type) { set_bit(DQI_INFO_DIRTY_B, &sb_dqinfo(sb, type)->dqi_flags); }
EXPORT_SYMBOL(mark_info_dirty);
bool info_dirty(struct mem_dqinfo *info) { return test_bit(DQI_INFO_DIRTY_B, &info->dqi_flags); }

void __quota_error(struct super_block *sb, const char *func, const char *fmt, ...)
{
    static unsigned long last;
    if (!printk_timed_ratelimit(&last, 5000))
        return;
    va_list args;
    va_start(args, fmt);
    struct va_format vaf = {fmt, &args};
    printk(KERN_ERR "Quota error (device %s): %s: %pV\n", sb->s_id, func, &vaf);
    va_end(args);
}
EXPORT_SYMBOL(__quota_error);

int register_quota_format(struct quota_format_type *fmt)
{
    spin_lock(&dq_fmt_lock);
    fmt->qf_next = quota_formats;
    quota_formats = fmt;
    spin_unlock(&dq_fmt_lock);
    return 0;
}
EXPORT_SYMBOL(register_quota_format);

void unregister_quota_format(struct quota_format_type *fmt)
{
    spin_lock(&dq_fmt_lock);
    struct quota_format_type **actqf = &quota_formats;
    while (*actqf && *actqf != fmt)
        actqf = &(*actqf)->qf_next;
    if (*actqf)
        *actqf = (*actqf)->qf_next;
    spin_unlock(&dq_fmt_lock);
}
EXPORT_SYMBOL(unregister_quota_format);

// ---- Records.

int dquot_mark_dquot_dirty(struct dquot *dquot)
{
    if (test_bit(DQF_DIRTY_B, &dquot->dq_flags))
        return 1;
    spin_lock(&dq_list_lock);
    if (!test_and_set_bit(DQF_DIRTY_B, &dquot->dq_flags))
        list_add(&dquot->dq_dirty, &sb_dqinfo(dquot->dq_sb, dquot->dq_id.type)->dqi_dirty_list);
    spin_unlock(&dq_list_lock);
    return 0;
}
EXPORT_SYMBOL(dquot_mark_dquot_dirty);

int dquot_acquire(struct dquot *dquot)
{
    int ret = 0, ret2 = 0;
    struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);
    int type = dquot->dq_id.type;

    mutex_lock(&dquot->dq_lock);
    mutex_lock(&dqopt->dqio_mutex);
    if (!test_bit(DQF_READ_B, &dquot->dq_flags)) {
        ret = dqopt->ops[type]->read_dqblk(dquot);
        dqstats_inc(DQST_READS);
    }
    if (ret < 0)
        goto out;
    // The record is set up before it counts as read.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    set_bit(DQF_READ_B, &dquot->dq_flags);
    if (!test_bit(DQF_ACTIVE_B, &dquot->dq_flags) && !dquot->dq_off) {
        ret = dqopt->ops[type]->commit_dqblk(dquot);
        if (info_dirty(&dqopt->info[type]))
            ret2 = dqopt->ops[type]->write_file_info(dquot->dq_sb, type);
        if (ret < 0)
            goto out;
        if (ret2 < 0) {
            ret = ret2;
            goto out;
        }
    }
    __atomic_thread_fence(__ATOMIC_RELEASE);
    set_bit(DQF_ACTIVE_B, &dquot->dq_flags);
out:
    mutex_unlock(&dqopt->dqio_mutex);
    mutex_unlock(&dquot->dq_lock);
    return ret;
}

int dquot_commit(struct dquot *dquot)
{
    int ret = 0;
    struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);
    mutex_lock(&dqopt->dqio_mutex);
    spin_lock(&dq_list_lock);
    if (!clear_dquot_dirty(dquot)) {
        spin_unlock(&dq_list_lock);
        goto out;
    }
    spin_unlock(&dq_list_lock);
    // Inactive records are not written: quota is going off.
    if (dquot_active(dquot)) {
        ret = dqopt->ops[dquot->dq_id.type]->commit_dqblk(dquot);
        dqstats_inc(DQST_WRITES);
    } else {
        ret = -EIO;
    }
out:
    mutex_unlock(&dqopt->dqio_mutex);
    return ret;
}

int dquot_release(struct dquot *dquot)
{
    int ret = 0, ret2 = 0;
    struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);
    int type = dquot->dq_id.type;

    mutex_lock(&dquot->dq_lock);
    // Somebody took it meanwhile: it stays active.
    if (atomic_read(&dquot->dq_count) > 1)
        goto out;
    mutex_lock(&dqopt->dqio_mutex);
    if (dqopt->ops[type]->release_dqblk) {
        ret = dqopt->ops[type]->release_dqblk(dquot);
        if (info_dirty(&dqopt->info[type]))
            ret2 = dqopt->ops[type]->write_file_info(dquot->dq_sb, type);
        if (ret >= 0)
            ret = ret2;
    }
    clear_bit(DQF_ACTIVE_B, &dquot->dq_flags);
    mutex_unlock(&dqopt->dqio_mutex);
out:
    mutex_unlock(&dquot->dq_lock);
    return ret;
}

struct dquot *dquot_alloc(struct super_block *, int)
{
    return static_cast<struct dquot *>(kmem_cache_zalloc(dquot_cachep, GFP_NOFS_CTX));
}

void dquot_destroy(struct dquot *dquot) { kmem_cache_free(dquot_cachep, dquot); }

int dquot_commit_info(struct super_block *sb, int type)
{
    struct quota_info *dqopt = sb_dqopt(sb);
    mutex_lock(&dqopt->dqio_mutex);
    int ret = dqopt->ops[type]->write_file_info(sb, type);
    mutex_unlock(&dqopt->dqio_mutex);
    return ret;
}

void dqput(struct dquot *dquot)
{
    if (!dquot)
        return;
    if (!atomic_read(&dquot->dq_count)) {
        quota_error(dquot->dq_sb, "trying to free free dquot of %s %d",
                    dquot->dq_id.type == USRQUOTA ? "user" : "group", (int)from_kqid(&init_user_ns, dquot->dq_id));
        return;
    }
    dqstats_inc(DQST_DROPS);
we_slept:
    spin_lock(&dq_list_lock);
    if (atomic_read(&dquot->dq_count) > 1) {
        atomic_dec(&dquot->dq_count);
        // Quota-off waits for the other holders to go.
        if (!sb_has_quota_active(dquot->dq_sb, dquot->dq_id.type) && atomic_read(&dquot->dq_count) == 1)
            wake_up(&dquot->dq_wait_unused);
        spin_unlock(&dq_list_lock);
        return;
    }
    if (dquot_active(dquot) && test_bit(DQF_DIRTY_B, &dquot->dq_flags)) {
        spin_unlock(&dq_list_lock);
        int ret = dquot->dq_sb->dq_op->write_dquot(dquot);
        if (ret < 0) {
            quota_error(dquot->dq_sb, "Can't write quota structure (error %d). Quota may get out of sync!", ret);
            // Taken as written: the next change dirties it again.
            spin_lock(&dq_list_lock);
            clear_dquot_dirty(dquot);
            spin_unlock(&dq_list_lock);
        }
        goto we_slept;
    }
    // Not active any more: never written again.
    clear_dquot_dirty(dquot);
    if (dquot_active(dquot)) {
        spin_unlock(&dq_list_lock);
        dquot->dq_sb->dq_op->release_dquot(dquot);
        goto we_slept;
    }
    atomic_dec(&dquot->dq_count);
    put_dquot_last(dquot);
    spin_unlock(&dq_list_lock);
}

bool dqput_unless_last(struct dquot *dquot)
{
    // Under the lock dqput decides under: two droppers must not both see
    // the other's reference and skip the last-reference work.
    spin_lock(&dq_list_lock);
    bool dropped = atomic_read(&dquot->dq_count) > 1;
    if (dropped) {
        atomic_dec(&dquot->dq_count);
        if (!sb_has_quota_active(dquot->dq_sb, dquot->dq_id.type) && atomic_read(&dquot->dq_count) == 1)
            wake_up(&dquot->dq_wait_unused);
    }
    spin_unlock(&dq_list_lock);
    return dropped;
}

struct dquot *dqget(struct super_block *sb, struct kqid qid)
{
    unsigned int hashent = hashfn(sb, qid);
    struct dquot *dquot, *empty = nullptr;

    if (!sb_has_quota_active(sb, qid.type))
        return nullptr;
we_slept:
    spin_lock(&dq_list_lock);
    spin_lock(&dq_state_lock);
    if (!sb_has_quota_active(sb, qid.type)) {
        spin_unlock(&dq_state_lock);
        spin_unlock(&dq_list_lock);
        dquot = nullptr;
        goto out;
    }
    spin_unlock(&dq_state_lock);

    dquot = find_dquot(hashent, sb, qid);
    if (!dquot) {
        if (!empty) {
            spin_unlock(&dq_list_lock);
            empty = get_empty_dquot(sb, qid.type);
            if (!empty)
                yield(); // out of memory for a moment: try again
            goto we_slept;
        }
        dquot = empty;
        empty = nullptr;
        dquot->dq_id = qid;
        put_inuse(dquot);
        insert_dquot_hash(dquot);
        spin_unlock(&dq_list_lock);
        dqstats_inc(DQST_LOOKUPS);
    } else {
        if (!atomic_read(&dquot->dq_count))
            remove_free_dquot(dquot);
        atomic_inc(&dquot->dq_count);
        spin_unlock(&dq_list_lock);
        dqstats_inc(DQST_CACHE_HITS);
        dqstats_inc(DQST_LOOKUPS);
    }
    // A release in progress either finishes or sees our reference.
    wait_on_dquot(dquot);
    if (!test_bit(DQF_ACTIVE_B, &dquot->dq_flags) && sb->dq_op->acquire_dquot(dquot) < 0) {
        dqput(dquot);
        dquot = nullptr;
        goto out;
    }
out:
    if (empty)
        do_destroy_dquot(empty);
    return dquot;
}

int dquot_scan_active(struct super_block *sb, int (*fn)(struct dquot *dquot, unsigned long priv), unsigned long priv)
{
    struct dquot *dquot, *old_dquot = nullptr;
    int ret = 0;

    mutex_lock(&sb_dqopt(sb)->dqonoff_mutex);
    spin_lock(&dq_list_lock);
    list_for_each_entry(dquot, &inuse_list, dq_inuse)
    {
        if (!test_bit(DQF_ACTIVE_B, &dquot->dq_flags) || dquot->dq_sb != sb)
            continue;
        // The reference keeps it on the in-use list while we sleep.
        if (!atomic_read(&dquot->dq_count))
            remove_free_dquot(dquot);
        atomic_inc(&dquot->dq_count);
        spin_unlock(&dq_list_lock);
        dqstats_inc(DQST_LOOKUPS);
        dqput(old_dquot);
        old_dquot = dquot;
        // Active records may be released meanwhile: test again under dq_lock.
        wait_on_dquot(dquot);
        if (test_bit(DQF_ACTIVE_B, &dquot->dq_flags)) {
            ret = fn(dquot, priv);
            if (ret < 0)
                goto out;
        }
        spin_lock(&dq_list_lock);
    }
    spin_unlock(&dq_list_lock);
out:
    dqput(old_dquot);
    mutex_unlock(&sb_dqopt(sb)->dqonoff_mutex);
    return ret;
}

int dquot_writeback_dquots(struct super_block *sb, int type)
{
    struct quota_info *dqopt = sb_dqopt(sb);

    mutex_lock(&dqopt->dqonoff_mutex);
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if (type != -1 && cnt != type)
            continue;
        if (!sb_has_quota_active(sb, cnt))
            continue;
        spin_lock(&dq_list_lock);
        struct list_head *dirty = &dqopt->info[cnt].dqi_dirty_list;
        while (!list_empty(dirty)) {
            struct dquot *dquot = list_first_entry(dirty, struct dquot, dq_dirty);
            if (!dquot_active(dquot)) {
                clear_dquot_dirty(dquot);
                continue;
            }
            if (!atomic_read(&dquot->dq_count))
                remove_free_dquot(dquot);
            atomic_inc(&dquot->dq_count);
            spin_unlock(&dq_list_lock);
            dqstats_inc(DQST_LOOKUPS);
            int err = sb->dq_op->write_dquot(dquot);
            if (err < 0) {
                // Not retried: the record would stay first on the list.
                spin_lock(&dq_list_lock);
                clear_dquot_dirty(dquot);
                spin_unlock(&dq_list_lock);
            }
            dqput(dquot);
            spin_lock(&dq_list_lock);
        }
        spin_unlock(&dq_list_lock);
    }
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
        if ((cnt == type || type == -1) && sb_has_quota_active(sb, cnt) && info_dirty(&dqopt->info[cnt]))
            sb->dq_op->write_info(sb, cnt);
    dqstats_inc(DQST_SYNCS);
    mutex_unlock(&dqopt->dqonoff_mutex);
    return 0;
}

int dquot_quota_sync(struct super_block *sb, int type)
{
    struct quota_info *dqopt = sb_dqopt(sb);
    int ret = dquot_writeback_dquots(sb, type);
    if (ret)
        return ret;
    if (dqopt->flags & QI_SYS_FILE)
        return 0;
    // The quota files go through the page cache: write it, then let the
    // next read see the disk.
    if (sb->s_op->sync_fs)
        sb->s_op->sync_fs(sb, 1);
    if (sb->s_bdev)
        sync_blockdev(sb->s_bdev);
    mutex_lock(&dqopt->dqonoff_mutex);
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if (type != -1 && cnt != type)
            continue;
        if (!sb_has_quota_active(sb, cnt) || !dqopt->files[cnt])
            continue;
        mutex_lock(&dqopt->files[cnt]->i_mutex);
        truncate_inode_pages(&dqopt->files[cnt]->i_data, 0);
        mutex_unlock(&dqopt->files[cnt]->i_mutex);
    }
    mutex_unlock(&dqopt->dqonoff_mutex);
    return 0;
}

unsigned long dquot_shrink_free(unsigned long nr)
{
    unsigned long freed = 0;
    spin_lock(&dq_list_lock);
    while (!list_empty(&free_dquots) && freed < nr) {
        struct dquot *dquot = list_last_entry(&free_dquots, struct dquot, dq_free);
        remove_dquot_hash(dquot);
        remove_free_dquot(dquot);
        remove_inuse(dquot);
        do_destroy_dquot(dquot);
        freed++;
    }
    spin_unlock(&dq_list_lock);
    return freed;
}

namespace {

unsigned long dqcache_shrink_count(struct shrinker *, struct shrink_control *)
{
    // The exact sum: the rough per-CPU reading stays 0 for a few dozen
    // records, which would then never be given back.
    long free = dqstats_read(DQST_FREE_DQUOTS);
    return (unsigned long)free * (unsigned long)sysctl_vfs_cache_pressure / 100;
}

unsigned long dqcache_shrink_scan(struct shrinker *, struct shrink_control *sc)
{
    return dquot_shrink_free(sc->nr_to_scan);
}

struct shrinker dqcache_shrinker = {
    .count_objects = dqcache_shrink_count,
    .scan_objects = dqcache_shrink_scan,
    .seeks = DEFAULT_SEEKS,
    .batch = 0,
    .flags = 0,
    .list = {},
    .nr_deferred = nullptr,
};

// ---- On and off.

// Releases the inode references for the type, then the cached records.
void drop_dquot_refs_and_cache(struct super_block *sb, int type)
{
    LIST_HEAD(tofree_head);
    remove_dquot_ref(sb, type, &tofree_head);
    while (!list_empty(&tofree_head)) {
        struct dquot *dquot = list_first_entry(&tofree_head, struct dquot, dq_free);
        list_del_init(&dquot->dq_free);
        dqput(dquot);
    }
    invalidate_dquots(sb, type);
}

constexpr unsigned int QUOTA_FILE_FLAGS = IFL_NOQUOTA | IFL_NOATIME | IFL_IMMUTABLE;

int vfs_load_quota_inode(struct inode *inode, int type, int format_id, unsigned int flags)
{
    struct super_block *sb = inode->i_sb;
    struct quota_info *dqopt = sb_dqopt(sb);
    unsigned int oldflags = 0;
    int error;

    struct quota_format_type *fmt = find_quota_format(format_id);
    if (!fmt)
        return -ESRCH;
    if (!S_ISREG(inode->i_mode)) {
        error = -EACCES;
        goto out_fmt;
    }
    if (IS_RDONLY(inode)) {
        error = -EROFS;
        goto out_fmt;
    }
    if (!sb->s_op->quota_write || !sb->s_op->quota_read || !(flags & DQUOT_USAGE_ENABLED)) {
        error = -EINVAL;
        goto out_fmt;
    }
    if (!(dqopt->flags & QI_SYS_FILE)) {
        // What was written through the page cache must reach the disk the
        // format reads through quota_read.
        sync_filesystem(sb);
        if (sb->s_bdev)
            invalidate_bdev(sb->s_bdev);
    }
    mutex_lock(&dqopt->dqonoff_mutex);
    if (sb_has_quota_loaded(sb, type)) {
        error = -EBUSY;
        goto out_lock;
    }
    if (!(dqopt->flags & QI_SYS_FILE)) {
        // The file is not charged to anybody, nor changed by anybody else.
        mutex_lock(&inode->i_mutex);
        oldflags = inode->i_flags & QUOTA_FILE_FLAGS;
        inode->i_flags |= QUOTA_FILE_FLAGS;
        mutex_unlock(&inode->i_mutex);
        // Its own records would never be released otherwise.
        dquot_drop(inode);
    }
    error = -EIO;
    dqopt->files[type] = igrab(inode);
    if (!dqopt->files[type])
        goto out_flags;
    error = -EINVAL;
    if (!fmt->qf_ops->check_quota_file(sb, type))
        goto out_file_init;

    dqopt->ops[type] = fmt->qf_ops;
    dqopt->info[type].dqi_format = fmt;
    dqopt->info[type].dqi_fmt_id = format_id;
    INIT_LIST_HEAD(&dqopt->info[type].dqi_dirty_list);
    mutex_lock(&dqopt->dqio_mutex);
    error = dqopt->ops[type]->read_file_info(sb, type);
    if (error < 0) {
        mutex_unlock(&dqopt->dqio_mutex);
        goto out_file_init;
    }
    if (dqopt->flags & QI_SYS_FILE)
        dqopt->info[type].dqi_flags |= DQI_SYS_FILE;
    mutex_unlock(&dqopt->dqio_mutex);
    spin_lock(&dq_state_lock);
    dqopt->flags |= dquot_state_flag(flags, type);
    spin_unlock(&dq_state_lock);

    add_dquot_ref(sb, type);
    mutex_unlock(&dqopt->dqonoff_mutex);
    return 0;

out_file_init:
    dqopt->files[type] = nullptr;
    iput(inode);
out_flags:
    if (oldflags != QUOTA_FILE_FLAGS) {
        mutex_lock(&inode->i_mutex);
        inode->i_flags = (inode->i_flags & ~QUOTA_FILE_FLAGS) | oldflags;
        mutex_unlock(&inode->i_mutex);
    }
out_lock:
    mutex_unlock(&dqopt->dqonoff_mutex);
out_fmt:
    put_quota_format(fmt);
    return error;
}

} // namespace

int dquot_disable(struct super_block *sb, int type, unsigned int flags)
{
    struct quota_info *dqopt = sb_dqopt(sb);
    struct inode *toputinode[MAXQUOTAS];

    // Usage without limits, or suspension with anything else, is no state.
    if ((flags & DQUOT_USAGE_ENABLED && !(flags & DQUOT_LIMITS_ENABLED)) ||
        (flags & DQUOT_SUSPENDED && flags & (DQUOT_LIMITS_ENABLED | DQUOT_USAGE_ENABLED)))
        return -EINVAL;

    mutex_lock(&dqopt->dqonoff_mutex);
    if (!sb_any_quota_loaded(sb)) {
        mutex_unlock(&dqopt->dqonoff_mutex);
        return 0;
    }
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        toputinode[cnt] = nullptr;
        if (type != -1 && cnt != type)
            continue;
        if (!sb_has_quota_loaded(sb, cnt))
            continue;

        if (flags & DQUOT_SUSPENDED) {
            spin_lock(&dq_state_lock);
            dqopt->flags |= dquot_state_flag(DQUOT_SUSPENDED, cnt);
            spin_unlock(&dq_state_lock);
        } else {
            spin_lock(&dq_state_lock);
            dqopt->flags &= ~dquot_state_flag(flags, cnt);
            // Off while suspended: only the kept file goes.
            if (!sb_has_quota_loaded(sb, cnt) && sb_has_quota_suspended(sb, cnt)) {
                dqopt->flags &= ~dquot_state_flag(DQUOT_SUSPENDED, cnt);
                spin_unlock(&dq_state_lock);
                iput(dqopt->files[cnt]);
                dqopt->files[cnt] = nullptr;
                continue;
            }
            spin_unlock(&dq_state_lock);
        }
        // Only the limits went: usage is still counted.
        if (sb_has_quota_loaded(sb, cnt) && !(flags & DQUOT_SUSPENDED))
            continue;

        drop_dquot_refs_and_cache(sb, cnt);
        if (info_dirty(&dqopt->info[cnt]))
            sb->dq_op->write_info(sb, cnt);
        if (dqopt->ops[cnt]->free_file_info)
            dqopt->ops[cnt]->free_file_info(sb, cnt);
        put_quota_format(dqopt->info[cnt].dqi_format);

        toputinode[cnt] = dqopt->files[cnt];
        if (!sb_has_quota_loaded(sb, cnt))
            dqopt->files[cnt] = nullptr;
        dqopt->info[cnt].dqi_flags = 0;
        dqopt->info[cnt].dqi_igrace = 0;
        dqopt->info[cnt].dqi_bgrace = 0;
        dqopt->ops[cnt] = nullptr;
    }
    mutex_unlock(&dqopt->dqonoff_mutex);

    if (!(dqopt->flags & QI_SYS_FILE)) {
        sync_filesystem(sb);
        // Let the file be an ordinary file again, read afresh.
        for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
            if (!toputinode[cnt])
                continue;
            mutex_lock(&dqopt->dqonoff_mutex);
            if (!sb_has_quota_loaded(sb, cnt)) {
                mutex_lock(&toputinode[cnt]->i_mutex);
                toputinode[cnt]->i_flags &= ~QUOTA_FILE_FLAGS;
                truncate_inode_pages(&toputinode[cnt]->i_data, 0);
                mutex_unlock(&toputinode[cnt]->i_mutex);
                mark_inode_dirty_sync(toputinode[cnt]);
            }
            mutex_unlock(&dqopt->dqonoff_mutex);
        }
        if (sb->s_bdev)
            invalidate_bdev(sb->s_bdev);
    }
    int ret = 0;
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if (!toputinode[cnt])
            continue;
        // A suspended type keeps its file for the resume; one that has
        // been removed could not be turned on again.
        if (!(flags & DQUOT_SUSPENDED))
            iput(toputinode[cnt]);
        else if (!toputinode[cnt]->i_nlink)
            ret = -EBUSY;
    }
    return ret;
}

int dquot_quota_off(struct super_block *sb, int type)
{
    return dquot_disable(sb, type, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
}

int dquot_resume(struct super_block *sb, int type)
{
    struct quota_info *dqopt = sb_dqopt(sb);
    int ret = 0;

    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if (type != -1 && cnt != type)
            continue;
        mutex_lock(&dqopt->dqonoff_mutex);
        if (!sb_has_quota_suspended(sb, cnt)) {
            mutex_unlock(&dqopt->dqonoff_mutex);
            continue;
        }
        struct inode *inode = dqopt->files[cnt];
        dqopt->files[cnt] = nullptr;
        spin_lock(&dq_state_lock);
        unsigned int flags = dqopt->flags & dquot_state_flag(DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED, cnt);
        dqopt->flags &= ~dquot_state_flag(DQUOT_STATE_FLAGS, cnt);
        spin_unlock(&dq_state_lock);
        mutex_unlock(&dqopt->dqonoff_mutex);

        flags >>= _DQUOT_STATE_FLAGS * cnt;
        ret = vfs_load_quota_inode(inode, cnt, dqopt->info[cnt].dqi_fmt_id, flags);
        iput(inode);
    }
    return ret;
}

int dquot_enable(struct inode *inode, int type, int format_id, unsigned int flags)
{
    struct super_block *sb = inode->i_sb;
    struct quota_info *dqopt = sb_dqopt(sb);

    // Suspension is only ever set by dquot_disable.
    if (WARN_ON(flags & DQUOT_SUSPENDED))
        return -EINVAL;
    if (!flags)
        return 0;
    if (!sb_has_quota_loaded(sb, type))
        return vfs_load_quota_inode(inode, type, format_id, flags);

    int ret = 0;
    mutex_lock(&dqopt->dqonoff_mutex);
    if (!sb_has_quota_loaded(sb, type)) {
        mutex_unlock(&dqopt->dqonoff_mutex);
        return vfs_load_quota_inode(inode, type, format_id, flags);
    }
    if (flags & DQUOT_USAGE_ENABLED || (flags & DQUOT_LIMITS_ENABLED && sb_has_quota_limits_enabled(sb, type))) {
        ret = -EBUSY;
    } else {
        spin_lock(&dq_state_lock);
        dqopt->flags |= dquot_state_flag(flags, type);
        spin_unlock(&dq_state_lock);
    }
    mutex_unlock(&dqopt->dqonoff_mutex);
    return ret;
}

int dquot_quota_on(struct super_block *sb, int type, int format_id, struct path *path)
{
    int error = security_quota_on(path->dentry);
    if (error)
        return error;
    if (path->dentry->d_sb != sb)
        return -EXDEV;
    return vfs_load_quota_inode(path->dentry->d_inode, type, format_id, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
}

int dquot_quota_on_mount(struct super_block *sb, const char *qf_name, int format_id, int type)
{
    struct inode *root = sb->s_root->d_inode;
    mutex_lock(&root->i_mutex);
    struct dentry *dentry = lookup_one_len(qf_name, sb->s_root, (int)strlen(qf_name));
    mutex_unlock(&root->i_mutex);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    int error = -ENOENT;
    if (dentry->d_inode) {
        error = security_quota_on(dentry);
        if (!error)
            error = vfs_load_quota_inode(dentry->d_inode, type, format_id,
                                         DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
    }
    dput(dentry);
    return error;
}

// ---- Limits in the common form.

int dquot_get_dqblk(struct super_block *sb, struct kqid qid, struct fs_disk_quota *di)
{
    struct dquot *dquot = dqget(sb, qid);
    if (!dquot)
        return -ESRCH;
    struct mem_dqblk *dm = &dquot->dq_dqb;
    memset(di, 0, sizeof(*di));
    di->d_version = FS_DQUOT_VERSION;
    di->d_flags = dquot->dq_id.type == USRQUOTA ? FS_USER_QUOTA : FS_GROUP_QUOTA;
    di->d_id = from_kqid_munged(current_user_ns(), dquot->dq_id);
    spin_lock(&dq_data_lock);
    di->d_blk_hardlimit = (unsigned long long)stoqb(dm->dqb_bhardlimit);
    di->d_blk_softlimit = (unsigned long long)stoqb(dm->dqb_bsoftlimit);
    di->d_ino_hardlimit = (unsigned long long)dm->dqb_ihardlimit;
    di->d_ino_softlimit = (unsigned long long)dm->dqb_isoftlimit;
    di->d_bcount = (unsigned long long)(dm->dqb_curspace + dm->dqb_rsvspace);
    di->d_icount = (unsigned long long)dm->dqb_curinodes;
    di->d_btimer = (int)dm->dqb_btime;
    di->d_itimer = (int)dm->dqb_itime;
    spin_unlock(&dq_data_lock);
    dqput(dquot);
    return 0;
}

int dquot_set_dqblk(struct super_block *sb, struct kqid qid, struct fs_disk_quota *di)
{
    if (di->d_fieldmask & QC_INVALID_FIELDS)
        return -EINVAL;
    struct dquot *dquot = dqget(sb, qid);
    if (!dquot)
        return -ESRCH;
    struct mem_dqblk *dm = &dquot->dq_dqb;
    int check_blim = 0, check_ilim = 0;
    struct mem_dqinfo *dqi = sb_dqinfo(sb, dquot->dq_id.type);
    int ret = 0;

    if (((di->d_fieldmask & FS_DQ_BSOFT) && (qsize_t)di->d_blk_softlimit > dqi->dqi_maxblimit) ||
        ((di->d_fieldmask & FS_DQ_BHARD) && (qsize_t)di->d_blk_hardlimit > dqi->dqi_maxblimit) ||
        ((di->d_fieldmask & FS_DQ_ISOFT) && (qsize_t)di->d_ino_softlimit > dqi->dqi_maxilimit) ||
        ((di->d_fieldmask & FS_DQ_IHARD) && (qsize_t)di->d_ino_hardlimit > dqi->dqi_maxilimit)) {
        ret = -ERANGE;
        goto out;
    }

    spin_lock(&dq_data_lock);
    if (di->d_fieldmask & FS_DQ_BCOUNT) {
        dm->dqb_curspace = (qsize_t)di->d_bcount - dm->dqb_rsvspace;
        check_blim = 1;
        set_bit(DQF_SET_B + QIF_SPACE_B, &dquot->dq_flags);
    }
    if (di->d_fieldmask & FS_DQ_BSOFT)
        dm->dqb_bsoftlimit = qbtos((qsize_t)di->d_blk_softlimit);
    if (di->d_fieldmask & FS_DQ_BHARD)
        dm->dqb_bhardlimit = qbtos((qsize_t)di->d_blk_hardlimit);
    if (di->d_fieldmask & (FS_DQ_BSOFT | FS_DQ_BHARD)) {
        check_blim = 1;
        set_bit(DQF_SET_B + QIF_BLIMITS_B, &dquot->dq_flags);
    }
    if (di->d_fieldmask & FS_DQ_ICOUNT) {
        dm->dqb_curinodes = (qsize_t)di->d_icount;
        check_ilim = 1;
        set_bit(DQF_SET_B + QIF_INODES_B, &dquot->dq_flags);
    }
    if (di->d_fieldmask & FS_DQ_ISOFT)
        dm->dqb_isoftlimit = (qsize_t)di->d_ino_softlimit;
    if (di->d_fieldmask & FS_DQ_IHARD)
        dm->dqb_ihardlimit = (qsize_t)di->d_ino_hardlimit;
    if (di->d_fieldmask & (FS_DQ_ISOFT | FS_DQ_IHARD)) {
        check_ilim = 1;
        set_bit(DQF_SET_B + QIF_ILIMITS_B, &dquot->dq_flags);
    }
    if (di->d_fieldmask & FS_DQ_BTIMER) {
        dm->dqb_btime = di->d_btimer;
        check_blim = 1;
        set_bit(DQF_SET_B + QIF_BTIME_B, &dquot->dq_flags);
    }
    if (di->d_fieldmask & FS_DQ_ITIMER) {
        dm->dqb_itime = di->d_itimer;
        check_ilim = 1;
        set_bit(DQF_SET_B + QIF_ITIME_B, &dquot->dq_flags);
    }

    if (check_blim) {
        if (!dm->dqb_bsoftlimit || dm->dqb_curspace < dm->dqb_bsoftlimit) {
            dm->dqb_btime = 0;
            clear_bit(DQF_BLOCKS_WARNED_B, &dquot->dq_flags);
        } else if (!(di->d_fieldmask & FS_DQ_BTIMER)) {
            dm->dqb_btime = (long long)get_seconds() + dqi->dqi_bgrace;
        }
    }
    if (check_ilim) {
        if (!dm->dqb_isoftlimit || dm->dqb_curinodes < dm->dqb_isoftlimit) {
            dm->dqb_itime = 0;
            clear_bit(DQF_INODES_WARNED_B, &dquot->dq_flags);
        } else if (!(di->d_fieldmask & FS_DQ_ITIMER)) {
            dm->dqb_itime = (long long)get_seconds() + dqi->dqi_igrace;
        }
    }
    if (dm->dqb_bhardlimit || dm->dqb_bsoftlimit || dm->dqb_ihardlimit || dm->dqb_isoftlimit)
        clear_bit(DQF_NO_LIMITS_B, &dquot->dq_flags);
    else
        set_bit(DQF_NO_LIMITS_B, &dquot->dq_flags);
    spin_unlock(&dq_data_lock);
    mark_dquot_dirty(dquot);
out:
    dqput(dquot);
    return ret;
}

int dquot_get_dqinfo(struct super_block *sb, int type, struct if_dqinfo *ii)
{
    mutex_lock(&sb_dqopt(sb)->dqonoff_mutex);
    if (!sb_has_quota_active(sb, type)) {
        mutex_unlock(&sb_dqopt(sb)->dqonoff_mutex);
        return -ESRCH;
    }
    struct mem_dqinfo *mi = sb_dqinfo(sb, type);
    spin_lock(&dq_data_lock);
    ii->dqi_bgrace = mi->dqi_bgrace;
    ii->dqi_igrace = mi->dqi_igrace;
    ii->dqi_flags = (unsigned int)(mi->dqi_flags & 0x1ffff);
    ii->dqi_valid = IIF_ALL;
    spin_unlock(&dq_data_lock);
    mutex_unlock(&sb_dqopt(sb)->dqonoff_mutex);
    return 0;
}

int dquot_set_dqinfo(struct super_block *sb, int type, struct if_dqinfo *ii)
{
    int err = 0;
    mutex_lock(&sb_dqopt(sb)->dqonoff_mutex);
    if (!sb_has_quota_active(sb, type)) {
        err = -ESRCH;
        goto out;
    }
    {
        struct mem_dqinfo *mi = sb_dqinfo(sb, type);
        spin_lock(&dq_data_lock);
        if (ii->dqi_valid & IIF_BGRACE)
            mi->dqi_bgrace = (unsigned int)ii->dqi_bgrace;
        if (ii->dqi_valid & IIF_IGRACE)
            mi->dqi_igrace = (unsigned int)ii->dqi_igrace;
        if (ii->dqi_valid & IIF_FLAGS)
            mi->dqi_flags = (mi->dqi_flags & ~0xffffu) | (ii->dqi_flags & 0xffffu);
        spin_unlock(&dq_data_lock);
        mark_info_dirty(sb, type);
        sb->dq_op->write_info(sb, type);
    }
out:
    mutex_unlock(&sb_dqopt(sb)->dqonoff_mutex);
    return err;
}

namespace {

int dquot_write_dquot(struct dquot *dquot) { return dquot_commit(dquot); }

} // namespace

const struct dquot_operations dquot_operations = {
    .write_dquot = dquot_write_dquot,
    .alloc_dquot = dquot_alloc,
    .destroy_dquot = dquot_destroy,
    .acquire_dquot = dquot_acquire,
    .release_dquot = dquot_release,
    .mark_dirty = dquot_mark_dquot_dirty,
    .write_info = dquot_commit_info,
    .get_reserved_space = nullptr,
};

const struct quotactl_ops dquot_quotactl_ops = {
    .quota_on = dquot_quota_on,
    .quota_on_meta = nullptr,
    .quota_off = dquot_quota_off,
    .quota_sync = dquot_quota_sync,
    .get_info = dquot_get_dqinfo,
    .set_info = dquot_set_dqinfo,
    .get_dqblk = dquot_get_dqblk,
    .set_dqblk = dquot_set_dqblk,
    .get_xstate = nullptr,
    .set_xstate = nullptr,
    .get_xstatev = nullptr,
    .rm_xquota = nullptr,
};

// ---- Start-up.

namespace {

unsigned long zero_ul = 0;
unsigned long max_ul = ~0ul;
int zero_int = 0;
int one_int = 1;

#define DQSTAT_ENTRY(name, idx)                                                                               \
    {                                                                                                         \
        .procname = name, .data = &dqstats_stat[idx], .maxlen = sizeof(unsigned long), .mode = 0444,          \
        .proc_handler = dqstats_handler, .extra1 = &zero_ul, .extra2 = &max_ul,                               \
    }

struct ctl_table fs_dqstats_table[] = {
    DQSTAT_ENTRY("lookups", DQST_LOOKUPS),
    DQSTAT_ENTRY("drops", DQST_DROPS),
    DQSTAT_ENTRY("reads", DQST_READS),
    DQSTAT_ENTRY("writes", DQST_WRITES),
    DQSTAT_ENTRY("cache_hits", DQST_CACHE_HITS),
    DQSTAT_ENTRY("allocated_dquots", DQST_ALLOC_DQUOTS),
    DQSTAT_ENTRY("free_dquots", DQST_FREE_DQUOTS),
    DQSTAT_ENTRY("syncs", DQST_SYNCS),
    {
        .procname = "warnings",
        .data = &flag_print_warnings,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = &zero_int,
        .extra2 = &one_int,
    },
    {},
};
#undef DQSTAT_ENTRY

int __init dquot_init(void)
{
    dquot_cachep = kmem_cache_create("dquot", sizeof(struct dquot), 16,
                                     SLAB_ALIGN_CACHELINE | SLAB_RECLAIMABLE | SLAB_PANIC_ON_FAILURE, nullptr);
    dquot_hash = static_cast<struct hlist_head *>((void *)__get_free_pages(GFP_ATOMIC_CTX, 0));
    if (!dquot_hash)
        panic("Cannot create dquot hash table");
    for (unsigned int i = 0; i <= dq_hash_mask; i++)
        INIT_HLIST_HEAD(dquot_hash + i);
    for (int i = 0; i < _DQST_DQSTAT_LAST; i++)
        if (percpu_counter_init(&dqstats_counter[i], 0))
            panic("Cannot create dquot stat counters");
    register_sysctl("fs/quota", fs_dqstats_table);
    register_shrinker(&dqcache_shrinker);
    return 0;
}
fs_initcall(dquot_init);

} // namespace
