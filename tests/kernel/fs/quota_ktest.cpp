// The quota cache on a tbfs of the test block driver, with a format of the
// suite's own that keeps its records in memory and counts its calls:
// lookups that hit the cache, the shrinker taking unreferenced records,
// quota-off waiting for a holder, suspend and resume, the unlinked quota
// file a suspension refuses, and the extended state that quotactl copies
// out whole (its padding never carries the kernel's stack).
#include <tovix/completion.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/jiffies.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/quota.h>
#include <tovix/sched.h>
#include <tovix/shrinker.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <tovix/vmscan.h>

#include "../block/tbfs_fixture.h"
#include "path_ops.h"

#include <initializer_list>

namespace {

constexpr int KT_FMT = 0x6b74;
constexpr unsigned int KT_IDS = 64;

// The records "on file", by id, and the format's calls.
struct mem_store {
    struct mem_dqblk dqb[KT_IDS];
    bool used[KT_IDS];
    int reads, commits, releases;
} store;

int kt_check(struct super_block *, int) { return 1; }

int kt_read_info(struct super_block *sb, int type)
{
    struct mem_dqinfo *info = sb_dqinfo(sb, type);
    info->dqi_bgrace = 3600;
    info->dqi_igrace = 3600;
    info->dqi_maxblimit = 1ll << 40;
    info->dqi_maxilimit = 1ll << 30;
    return 0;
}

int kt_write_info(struct super_block *sb, int type)
{
    sb_dqinfo(sb, type)->dqi_flags &= ~DQF_INFO_DIRTY;
    return 0;
}

int kt_read_dqblk(struct dquot *dquot)
{
    u32 id = dquot->dq_id.uid.val;
    if (id >= KT_IDS)
        return -ERANGE;
    store.reads++;
    spin_lock(&dq_data_lock);
    dquot->dq_dqb = store.used[id] ? store.dqb[id] : mem_dqblk{};
    dquot->dq_off = store.used[id] ? 1 + id : 0;
    spin_unlock(&dq_data_lock);
    return 0;
}

int kt_commit_dqblk(struct dquot *dquot)
{
    u32 id = dquot->dq_id.uid.val;
    store.commits++;
    spin_lock(&dq_data_lock);
    store.dqb[id] = dquot->dq_dqb;
    store.used[id] = true;
    spin_unlock(&dq_data_lock);
    dquot->dq_off = 1 + id;
    return 0;
}

int kt_release_dqblk(struct dquot *)
{
    store.releases++;
    return 0;
}

const struct quota_format_ops kt_ops = {
    .check_quota_file = kt_check,
    .read_file_info = kt_read_info,
    .write_file_info = kt_write_info,
    .free_file_info = nullptr,
    .read_dqblk = kt_read_dqblk,
    .commit_dqblk = kt_commit_dqblk,
    .release_dqblk = kt_release_dqblk,
};

struct quota_format_type kt_format = {KT_FMT, &kt_ops, nullptr, nullptr};

struct kqid uid_q(unsigned int id) { return make_kqid_uid(KUIDT_INIT(id)); }

// The superblock held as quotactl holds it: its umount semaphore read.
class held {
public:
    explicit held(struct super_block *sb) : sb_(sb) { down_read(&sb_->s_umount); }
    ~held() { up_read(&sb_->s_umount); }
    held(const held &) = delete;
    held &operator=(const held &) = delete;

private:
    struct super_block *sb_;
};

int quota_on_mount(struct super_block *sb)
{
    held h(sb);
    return dquot_quota_on_mount(sb, "q", KT_FMT, USRQUOTA);
}

int quota_off(struct super_block *sb)
{
    held h(sb);
    return dquot_quota_off(sb, USRQUOTA);
}

// A tbfs with user quota on over its file "q": 0, or the error (reported).
int quota_mount(ktest *t, struct tbfs_fix *f)
{
    memset(&store, 0, sizeof store);
    if (tbfs_fix_mount(t, f, 1024, 512, 4))
        return -EIO;
    struct file *q = tbfs_fix_create(f, "q", O_RDWR);
    if (IS_ERR(q)) {
        ktest_fail(t, __FILE__, __LINE__, "quota file: %ld", PTR_ERR(q));
        tbfs_fix_unmount(f);
        return (int)PTR_ERR(q);
    }
    fsfix_close(q);
    register_quota_format(&kt_format);
    int err = quota_on_mount(f->fs.sb);
    if (err) {
        ktest_fail(t, __FILE__, __LINE__, "quota on: %d", err);
        unregister_quota_format(&kt_format);
        tbfs_fix_unmount(f);
    }
    return err;
}

void quota_unmount(struct tbfs_fix *f)
{
    tbfs_fix_unmount(f); // turns quota off on the way
    unregister_quota_format(&kt_format);
}

// ---- Cases.

// A second lookup of an id finds the first one's record and counts one
// hit; the format read it once.
void lookup_hits_the_cache(ktest *t)
{
    struct tbfs_fix f;
    if (quota_mount(t, &f))
        return;
    struct super_block *sb = f.fs.sb;
    long hits = dqstats_read(DQST_CACHE_HITS), lookups = dqstats_read(DQST_LOOKUPS);
    struct dquot *a = dqget(sb, uid_q(5));
    KT_EXPECT(t, a != nullptr);
    KT_EXPECT_EQ(t, dqstats_read(DQST_CACHE_HITS), hits);
    struct dquot *b = dqget(sb, uid_q(5));
    KT_EXPECT(t, a == b);
    KT_EXPECT_EQ(t, dqstats_read(DQST_CACHE_HITS), hits + 1);
    KT_EXPECT_EQ(t, dqstats_read(DQST_LOOKUPS), lookups + 2);
    KT_EXPECT_EQ(t, store.reads, 1);
    // Another id is another record; the same id of the group type would be too.
    struct dquot *c = dqget(sb, uid_q(6));
    KT_EXPECT(t, c != nullptr && c != a);
    KT_EXPECT_EQ(t, dqget(sb, make_kqid_gid(KGIDT_INIT(5))), (struct dquot *)nullptr); // group quota is off
    dqput(c);
    dqput(b);
    // Unreferenced, still cached: found again without a read.
    dqput(a);
    a = dqget(sb, uid_q(5));
    KT_EXPECT(t, a != nullptr);
    KT_EXPECT_EQ(t, dqstats_read(DQST_CACHE_HITS), hits + 2);
    KT_EXPECT_EQ(t, store.reads, 2);
    dqput(a);
    quota_unmount(&f);
}

// Unreferenced records go to the shrinker; referenced ones stay.
void shrinker_frees_unreferenced(ktest *t)
{
    struct tbfs_fix f;
    if (quota_mount(t, &f))
        return;
    struct super_block *sb = f.fs.sb;
    struct dquot *held = dqget(sb, uid_q(40));
    for (unsigned int id = 10; id < 30; id++)
        dqput(dqget(sb, uid_q(id)));
    long allocated = dqstats_read(DQST_ALLOC_DQUOTS);
    KT_EXPECT(t, allocated >= 21);
    KT_EXPECT(t, dqstats_read(DQST_FREE_DQUOTS) >= 20);

    struct shrink_control sc = {};
    sc.gfp_mask = GFP_KERNEL_CTX;
    sc.nodes_to_scan.bits[0] = 1;
    for (int round = 0; round < 100 && dqstats_read(DQST_FREE_DQUOTS) > 0; round++)
        shrink_slab(&sc, 1000, 1000);
    KT_EXPECT_EQ(t, dqstats_read(DQST_FREE_DQUOTS), 0);
    KT_EXPECT(t, dqstats_read(DQST_ALLOC_DQUOTS) <= allocated - 20);
    // The held one survived and is the same record.
    struct dquot *again = dqget(sb, uid_q(40));
    KT_EXPECT(t, again == held);
    dqput(again);
    dqput(held);
    quota_unmount(&f);
}

struct offer {
    struct super_block *sb;
    struct completion done;
    int result;
};

int turn_off(void *arg)
{
    auto *o = static_cast<offer *>(arg);
    o->result = quota_off(o->sb);
    complete(&o->done);
    return 0;
}

// Quota-off waits until the last other holder of a record lets go.
void quota_off_waits_for_holder(ktest *t)
{
    struct tbfs_fix f;
    if (quota_mount(t, &f))
        return;
    struct super_block *sb = f.fs.sb;
    struct dquot *held = dqget(sb, uid_q(7));
    KT_EXPECT(t, held != nullptr);
    if (!held) {
        quota_unmount(&f);
        return;
    }
    static offer o;
    o.sb = sb;
    o.result = -1;
    init_completion(&o.done);
    struct task_struct *k = kthread_run(turn_off, &o, "kt_quota_off");
    KT_EXPECT(t, !IS_ERR(k));
    if (IS_ERR(k)) {
        dqput(held);
        quota_unmount(&f);
        return;
    }
    // It sleeps on the record (a bound for a slow host, not a guess).
    unsigned long until = jiffies + 60 * HZ;
    while (!waitqueue_active(&held->dq_wait_unused) && time_before(jiffies, until))
        msleep(1);
    KT_EXPECT(t, waitqueue_active(&held->dq_wait_unused));
    KT_EXPECT(t, !completion_done(&o.done));
    KT_EXPECT(t, !sb_has_quota_loaded(sb, USRQUOTA));
    dqput(held);
    KT_EXPECT(t, wait_for_completion_timeout(&o.done, 60 * HZ) != 0);
    KT_EXPECT_EQ(t, o.result, 0);
    KT_EXPECT_EQ(t, dqget(sb, uid_q(7)), (struct dquot *)nullptr);
    quota_unmount(&f);
}

// Suspended, the type keeps its file and answers no lookups; resumed,
// the records come back from the file.
void suspend_and_resume(ktest *t)
{
    struct tbfs_fix f;
    if (quota_mount(t, &f))
        return;
    struct super_block *sb = f.fs.sb;
    down_read(&sb->s_umount);
    struct fs_disk_quota di = {};
    di.d_fieldmask = FS_DQ_BHARD | FS_DQ_IHARD;
    di.d_blk_hardlimit = 100;
    di.d_ino_hardlimit = 9;
    KT_EXPECT_EQ(t, dquot_set_dqblk(sb, uid_q(9), &di), 0);
    struct inode *qf = sb_dqopt(sb)->files[USRQUOTA];
    KT_EXPECT_EQ(t, dquot_suspend(sb, USRQUOTA), 0);
    KT_EXPECT(t, sb_has_quota_suspended(sb, USRQUOTA));
    KT_EXPECT(t, !sb_has_quota_active(sb, USRQUOTA));
    KT_EXPECT(t, sb_dqopt(sb)->files[USRQUOTA] == qf);
    KT_EXPECT_EQ(t, dqget(sb, uid_q(9)), (struct dquot *)nullptr);
    KT_EXPECT_EQ(t, dquot_get_dqblk(sb, uid_q(9), &di), -ESRCH);
    // Written out on the way: the record is in the store.
    KT_EXPECT(t, store.used[9] && store.dqb[9].dqb_bhardlimit == 100 * 1024);

    KT_EXPECT_EQ(t, dquot_resume(sb, USRQUOTA), 0);
    KT_EXPECT(t, sb_has_quota_active(sb, USRQUOTA));
    KT_EXPECT(t, sb_has_quota_limits_enabled(sb, USRQUOTA));
    memset(&di, 0, sizeof di);
    KT_EXPECT_EQ(t, dquot_get_dqblk(sb, uid_q(9), &di), 0);
    KT_EXPECT_EQ(t, di.d_blk_hardlimit, 100ull);
    KT_EXPECT_EQ(t, di.d_ino_hardlimit, 9ull);
    // Usage on again, limits off then on again.
    KT_EXPECT_EQ(t, dquot_disable(sb, USRQUOTA, DQUOT_LIMITS_ENABLED), 0);
    KT_EXPECT(t, sb_has_quota_active(sb, USRQUOTA) && !sb_has_quota_limits_enabled(sb, USRQUOTA));
    KT_EXPECT_EQ(t, dquot_enable(qf, USRQUOTA, KT_FMT, DQUOT_USAGE_ENABLED), -EBUSY);
    KT_EXPECT_EQ(t, dquot_enable(qf, USRQUOTA, KT_FMT, DQUOT_LIMITS_ENABLED), 0);
    KT_EXPECT(t, sb_has_quota_limits_enabled(sb, USRQUOTA));
    // Off while suspended lets the file go.
    KT_EXPECT_EQ(t, dquot_suspend(sb, USRQUOTA), 0);
    KT_EXPECT_EQ(t, dquot_quota_off(sb, USRQUOTA), 0);
    KT_EXPECT(t, !sb_has_quota_loaded(sb, USRQUOTA) && !sb_has_quota_suspended(sb, USRQUOTA));
    KT_EXPECT(t, sb_dqopt(sb)->files[USRQUOTA] == nullptr);
    up_read(&sb->s_umount);
    quota_unmount(&f);
}

// A quota file that was removed could never be turned on again: the
// suspension says so.
void suspend_of_unlinked_file(ktest *t)
{
    struct tbfs_fix f;
    if (quota_mount(t, &f))
        return;
    struct super_block *sb = f.fs.sb;
    down_read(&sb->s_umount);
    struct dentry *q = fsfix_lookup(f.fs.root, "q");
    KT_EXPECT(t, !IS_ERR_OR_NULL(q) && q->d_inode);
    if (!IS_ERR_OR_NULL(q)) {
        // The file is immutable to users; the inode operation goes past that.
        KT_EXPECT_EQ(t, fsfix_unlink(f.fs.root, q), 0);
        dput(q);
    }
    KT_EXPECT_EQ(t, dquot_suspend(sb, USRQUOTA), -EBUSY);
    KT_EXPECT(t, sb_has_quota_suspended(sb, USRQUOTA));
    KT_EXPECT_EQ(t, dquot_quota_off(sb, USRQUOTA), 0);
    up_read(&sb->s_umount);
    quota_unmount(&f);
}

// ---- The extended state through quotactl.

int fill_xstate(struct super_block *, struct fs_quota_stat *fqs)
{
    // Every named field; the padding is left as it was.
    fqs->qs_version = 1;
    fqs->qs_flags = 0x1234;
    fqs->qs_pad = 0;
    fqs->qs_uquota = {1, 2, 3};
    fqs->qs_gquota = {4, 5, 6};
    fqs->qs_incoredqs = 7;
    fqs->qs_btimelimit = 8;
    fqs->qs_itimelimit = 9;
    fqs->qs_rtbtimelimit = 10;
    fqs->qs_bwarnlimit = 11;
    fqs->qs_iwarnlimit = 12;
    return 0;
}

struct quotactl_ops with_xstate;

// Leaves a patterned stretch of stack below the caller, where the next
// call's frames will lie.
noinline void soil_stack()
{
    volatile unsigned char junk[1024];
    for (unsigned int i = 0; i < sizeof junk; i++)
        junk[i] = 0xa5;
    __asm__ __volatile__("" ::"r"(junk) : "memory");
}

noinline long xgetqstat(const char *node, struct fs_quota_stat *out)
{
    path_ops::kernel_ds_scope ds;
    soil_stack();
    return sys_quotactl(QCMD(Q_XGETQSTAT, USRQUOTA), node, 0, out);
}

void extended_state_is_zeroed(ktest *t)
{
    struct tbfs_fix f;
    if (quota_mount(t, &f))
        return;
    struct super_block *sb = f.fs.sb;
    struct fs_quota_stat out;
    // Nothing implements it here.
    KT_EXPECT_EQ(t, xgetqstat(f.node, &out), -ENOSYS);

    const struct quotactl_ops *old = sb->s_qcop;
    with_xstate = *old;
    with_xstate.get_xstate = fill_xstate;
    sb->s_qcop = &with_xstate;
    memset(&out, 0x77, sizeof out);
    KT_EXPECT_EQ(t, xgetqstat(f.node, &out), 0);
    sb->s_qcop = old;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&out);
    for (unsigned int i : {1u, 5u, 6u, 7u})
        if (b[i] != 0)
            ktest_fail(t, __FILE__, __LINE__, "padding byte %u is 0x%02x", i, b[i]);
    KT_EXPECT_EQ(t, out.qs_flags, 0x1234);
    KT_EXPECT_EQ(t, out.qs_iwarnlimit, 12);
    KT_EXPECT_EQ(t, out.qs_gquota.qfs_nextents, 6u);
    quota_unmount(&f);
}

} // namespace

KTEST_SUITE(quota, KTEST_CASE(lookup_hits_the_cache), KTEST_CASE(shrinker_frees_unreferenced),
            KTEST_CASE(quota_off_waits_for_holder), KTEST_CASE(suspend_and_resume),
            KTEST_CASE(suspend_of_unlinked_file), KTEST_CASE(extended_state_is_zeroed));
