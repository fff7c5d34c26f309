// Charging space and inodes to the records of an inode's owner and group:
// limit and grace checks, usage changes under dq_data_lock, owner changes,
// and the warnings given after every lock is dropped (the offending
// task's terminal and the "events" netlink group).
#include <tovix/quota.h>

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/group_info.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/bug.h>
#include <tovix/timekeeping.h>
#include <tovix/tty.h>
#include <tovix/user_namespace.h>

namespace {

inline bool dquot_active(struct dquot *dquot) { return test_bit(DQF_ACTIVE_B, &dquot->dq_flags); }

// Whether the inode takes part in accounting at all.
bool dquot_active_inode(const struct inode *inode)
{
    struct super_block *sb = inode->i_sb;
    if (IS_NOQUOTA(inode))
        return false;
    for (int type = 0; type < MAXQUOTAS; type++)
        if (sb_has_quota_active(sb, type))
            return true;
    return false;
}

void warn_init(struct dquot_warn warn[MAXQUOTAS])
{
    for (int i = 0; i < MAXQUOTAS; i++)
        warn[i].w_type = QUOTA_NL_NOWARN;
}

void prepare_warning(struct dquot_warn *warn, struct dquot *dquot, int warntype)
{
    if (warntype == QUOTA_NL_BHARDWARN || warntype == QUOTA_NL_BSOFTLONGWARN) {
        if (test_and_set_bit(DQF_BLOCKS_WARNED_B, &dquot->dq_flags))
            return;
    } else if (warntype == QUOTA_NL_IHARDWARN || warntype == QUOTA_NL_ISOFTLONGWARN) {
        if (test_and_set_bit(DQF_INODES_WARNED_B, &dquot->dq_flags))
            return;
    }
    warn->w_type = (short)warntype;
    warn->w_sb = dquot->dq_sb;
    warn->w_dq_id = dquot->dq_id;
}

// Whether the warning concerns the current task.
bool need_print_warning(const struct dquot_warn *warn)
{
    if (!flag_print_warnings)
        return false;
    switch (warn->w_dq_id.type) {
    case USRQUOTA:
        return uid_eq(current_fsuid(), warn->w_dq_id.uid);
    case GRPQUOTA:
        return in_group_p(warn->w_dq_id.gid);
    }
    return false;
}

void print_warning(const struct dquot_warn *warn)
{
    static const char *const quotatypes[] = {"user", "group", "undefined"};
    int warntype = warn->w_type;
    if (warntype == QUOTA_NL_IHARDBELOW || warntype == QUOTA_NL_ISOFTBELOW || warntype == QUOTA_NL_BHARDBELOW ||
        warntype == QUOTA_NL_BSOFTBELOW || !need_print_warning(warn))
        return;
    struct tty_struct *tty = get_current_tty();
    if (!tty)
        return;
    char buf[128];
    const char *what;
    switch (warntype) {
    case QUOTA_NL_IHARDWARN:
        what = " file limit reached.\r\n";
        break;
    case QUOTA_NL_ISOFTLONGWARN:
        what = " file quota exceeded too long.\r\n";
        break;
    case QUOTA_NL_ISOFTWARN:
        what = " file quota exceeded.\r\n";
        break;
    case QUOTA_NL_BHARDWARN:
        what = " block limit reached.\r\n";
        break;
    case QUOTA_NL_BSOFTLONGWARN:
        what = " block quota exceeded too long.\r\n";
        break;
    default: // QUOTA_NL_BSOFTWARN
        what = " block quota exceeded.\r\n";
        break;
    }
    int type = warn->w_dq_id.type;
    snprintf(buf, sizeof buf, "%s%s%s%s", warn->w_sb->s_id,
             warntype == QUOTA_NL_ISOFTWARN || warntype == QUOTA_NL_BSOFTWARN ? ": warning, " : ": write failed, ",
             quotatypes[type < 2 ? type : 2], what);
    tty_write_message(tty, buf);
    tty_kref_put(tty);
}

void flush_warnings(struct dquot_warn *warn)
{
    for (int i = 0; i < MAXQUOTAS; i++) {
        if (warn[i].w_type == QUOTA_NL_NOWARN)
            continue;
        print_warning(&warn[i]);
        quota_send_warning(warn[i].w_dq_id, warn[i].w_sb->s_dev, (char)warn[i].w_type);
    }
}

bool ignore_hardlimit(struct dquot *dquot)
{
    struct mem_dqinfo *info = sb_dqinfo(dquot->dq_sb, dquot->dq_id.type);
    // Format 1's root squash holds even the privileged to the limits.
    return capable(CAP_SYS_RESOURCE) && (info->dqi_fmt_id != QFMT_VFS_OLD || !(info->dqi_flags & 0x1));
}

// dq_data_lock held.
int check_idq(struct dquot *dquot, qsize_t inodes, struct dquot_warn *warn)
{
    qsize_t newinodes = dquot->dq_dqb.dqb_curinodes + inodes;
    if (!sb_has_quota_limits_enabled(dquot->dq_sb, dquot->dq_id.type) ||
        test_bit(DQF_NO_LIMITS_B, &dquot->dq_flags))
        return 0;
    struct mem_dqblk *d = &dquot->dq_dqb;
    if (d->dqb_ihardlimit && newinodes > d->dqb_ihardlimit && !ignore_hardlimit(dquot)) {
        prepare_warning(warn, dquot, QUOTA_NL_IHARDWARN);
        return -EDQUOT;
    }
    if (d->dqb_isoftlimit && newinodes > d->dqb_isoftlimit && d->dqb_itime &&
        (long long)get_seconds() >= d->dqb_itime && !ignore_hardlimit(dquot)) {
        prepare_warning(warn, dquot, QUOTA_NL_ISOFTLONGWARN);
        return -EDQUOT;
    }
    if (d->dqb_isoftlimit && newinodes > d->dqb_isoftlimit && d->dqb_itime == 0) {
        prepare_warning(warn, dquot, QUOTA_NL_ISOFTWARN);
        d->dqb_itime = (long long)get_seconds() + sb_dqinfo(dquot->dq_sb, dquot->dq_id.type)->dqi_igrace;
    }
    return 0;
}

// dq_data_lock held.
int check_bdq(struct dquot *dquot, qsize_t space, bool prealloc, struct dquot_warn *warn)
{
    struct super_block *sb = dquot->dq_sb;
    if (!sb_has_quota_limits_enabled(sb, dquot->dq_id.type) || test_bit(DQF_NO_LIMITS_B, &dquot->dq_flags))
        return 0;
    struct mem_dqblk *d = &dquot->dq_dqb;
    qsize_t tspace = d->dqb_curspace + d->dqb_rsvspace + space;
    if (d->dqb_bhardlimit && tspace > d->dqb_bhardlimit && !ignore_hardlimit(dquot)) {
        if (!prealloc)
            prepare_warning(warn, dquot, QUOTA_NL_BHARDWARN);
        return -EDQUOT;
    }
    if (d->dqb_bsoftlimit && tspace > d->dqb_bsoftlimit && d->dqb_btime &&
        (long long)get_seconds() >= d->dqb_btime && !ignore_hardlimit(dquot)) {
        if (!prealloc)
            prepare_warning(warn, dquot, QUOTA_NL_BSOFTLONGWARN);
        return -EDQUOT;
    }
    if (d->dqb_bsoftlimit && tspace > d->dqb_bsoftlimit && d->dqb_btime == 0) {
        // A preallocation never starts the grace period.
        if (prealloc)
            return -EDQUOT;
        prepare_warning(warn, dquot, QUOTA_NL_BSOFTWARN);
        d->dqb_btime = (long long)get_seconds() + sb_dqinfo(sb, dquot->dq_id.type)->dqi_bgrace;
    }
    return 0;
}

int info_idq_free(struct dquot *dquot, qsize_t inodes)
{
    if (test_bit(DQF_NO_LIMITS_B, &dquot->dq_flags) || dquot->dq_dqb.dqb_curinodes <= dquot->dq_dqb.dqb_isoftlimit ||
        !sb_has_quota_limits_enabled(dquot->dq_sb, dquot->dq_id.type))
        return QUOTA_NL_NOWARN;
    qsize_t newinodes = dquot->dq_dqb.dqb_curinodes - inodes;
    if (newinodes <= dquot->dq_dqb.dqb_isoftlimit)
        return QUOTA_NL_ISOFTBELOW;
    if (dquot->dq_dqb.dqb_curinodes >= dquot->dq_dqb.dqb_ihardlimit && newinodes < dquot->dq_dqb.dqb_ihardlimit)
        return QUOTA_NL_IHARDBELOW;
    return QUOTA_NL_NOWARN;
}

int info_bdq_free(struct dquot *dquot, qsize_t space)
{
    if (test_bit(DQF_NO_LIMITS_B, &dquot->dq_flags) || dquot->dq_dqb.dqb_curspace <= dquot->dq_dqb.dqb_bsoftlimit)
        return QUOTA_NL_NOWARN;
    if (dquot->dq_dqb.dqb_curspace - space <= dquot->dq_dqb.dqb_bsoftlimit)
        return QUOTA_NL_BSOFTBELOW;
    if (dquot->dq_dqb.dqb_curspace >= dquot->dq_dqb.dqb_bhardlimit &&
        dquot->dq_dqb.dqb_curspace - space < dquot->dq_dqb.dqb_bhardlimit)
        return QUOTA_NL_BHARDBELOW;
    return QUOTA_NL_NOWARN;
}

// ---- Usage changes; dq_data_lock held.

void dquot_incr_inodes(struct dquot *dquot, qsize_t number) { dquot->dq_dqb.dqb_curinodes += number; }
void dquot_incr_space(struct dquot *dquot, qsize_t number) { dquot->dq_dqb.dqb_curspace += number; }
void dquot_resv_space(struct dquot *dquot, qsize_t number) { dquot->dq_dqb.dqb_rsvspace += number; }

void dquot_claim_reserved_space(struct dquot *dquot, qsize_t number)
{
    if (dquot->dq_dqb.dqb_rsvspace < number) {
        WARN_ON_ONCE(1);
        number = dquot->dq_dqb.dqb_rsvspace;
    }
    dquot->dq_dqb.dqb_curspace += number;
    dquot->dq_dqb.dqb_rsvspace -= number;
}

void dquot_reclaim_reserved_space(struct dquot *dquot, qsize_t number)
{
    if (WARN_ON_ONCE(dquot->dq_dqb.dqb_curspace < number))
        number = dquot->dq_dqb.dqb_curspace;
    dquot->dq_dqb.dqb_rsvspace += number;
    dquot->dq_dqb.dqb_curspace -= number;
}

void dquot_free_reserved_space(struct dquot *dquot, qsize_t number)
{
    if (dquot->dq_dqb.dqb_rsvspace >= number) {
        dquot->dq_dqb.dqb_rsvspace -= number;
    } else {
        WARN_ON_ONCE(1);
        dquot->dq_dqb.dqb_rsvspace = 0;
    }
}

void dquot_decr_inodes(struct dquot *dquot, qsize_t number)
{
    if (sb_dqopt(dquot->dq_sb)->flags & QI_NEGATIVE_USAGE || dquot->dq_dqb.dqb_curinodes >= number)
        dquot->dq_dqb.dqb_curinodes -= number;
    else
        dquot->dq_dqb.dqb_curinodes = 0;
    if (dquot->dq_dqb.dqb_curinodes <= dquot->dq_dqb.dqb_isoftlimit)
        dquot->dq_dqb.dqb_itime = 0;
    clear_bit(DQF_INODES_WARNED_B, &dquot->dq_flags);
}

void dquot_decr_space(struct dquot *dquot, qsize_t number)
{
    if (sb_dqopt(dquot->dq_sb)->flags & QI_NEGATIVE_USAGE || dquot->dq_dqb.dqb_curspace >= number)
        dquot->dq_dqb.dqb_curspace -= number;
    else
        dquot->dq_dqb.dqb_curspace = 0;
    if (dquot->dq_dqb.dqb_curspace <= dquot->dq_dqb.dqb_bsoftlimit)
        dquot->dq_dqb.dqb_btime = 0;
    clear_bit(DQF_BLOCKS_WARNED_B, &dquot->dq_flags);
}

qsize_t *inode_reserved_space(struct inode *inode)
{
    // Filesystems that reserve keep the counter; only they have the slot.
    return inode->i_sb->dq_op->get_reserved_space(inode);
}

void mark_all_dquot_dirty(struct dquot *const *dquot)
{
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
        if (dquot[cnt])
            mark_dquot_dirty(dquot[cnt]);
}

void dqput_all(struct dquot **dquot)
{
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
        dqput(dquot[cnt]);
}

void inode_incr_space(struct inode *inode, qsize_t number, bool reserve)
{
    if (reserve)
        inode_add_rsv_space(inode, number);
    else
        inode_add_bytes(inode, number);
}

void inode_decr_space(struct inode *inode, qsize_t number, bool reserve)
{
    if (reserve)
        inode_sub_rsv_space(inode, number);
    else
        inode_sub_bytes(inode, number);
}

} // namespace

// ---- Reserved space of an inode.

void inode_add_rsv_space(struct inode *inode, qsize_t number)
{
    spin_lock(&inode->i_lock);
    *inode_reserved_space(inode) += number;
    spin_unlock(&inode->i_lock);
}

void inode_claim_rsv_space(struct inode *inode, qsize_t number)
{
    spin_lock(&inode->i_lock);
    *inode_reserved_space(inode) -= number;
    __inode_add_bytes(inode, number);
    spin_unlock(&inode->i_lock);
}

void inode_reclaim_rsv_space(struct inode *inode, qsize_t number)
{
    spin_lock(&inode->i_lock);
    *inode_reserved_space(inode) += number;
    __inode_sub_bytes(inode, number);
    spin_unlock(&inode->i_lock);
}

void inode_sub_rsv_space(struct inode *inode, qsize_t number)
{
    spin_lock(&inode->i_lock);
    *inode_reserved_space(inode) -= number;
    spin_unlock(&inode->i_lock);
}

qsize_t inode_get_rsv_space(struct inode *inode)
{
    if (!inode->i_sb->dq_op->get_reserved_space)
        return 0;
    spin_lock(&inode->i_lock);
    qsize_t ret = *inode_reserved_space(inode);
    spin_unlock(&inode->i_lock);
    return ret;
}

// ---- Attaching and detaching.

void __dquot_initialize(struct inode *inode, int type)
{
    struct dquot *got[MAXQUOTAS];
    struct super_block *sb = inode->i_sb;

    if (!dquot_active_inode(inode))
        return;
    // Look up first, outside dqptr_sem: dqget may read the quota file.
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        got[cnt] = nullptr;
        if (type != -1 && cnt != type)
            continue;
        struct kqid qid = cnt == USRQUOTA ? make_kqid_uid(inode->i_uid) : make_kqid_gid(inode->i_gid);
        got[cnt] = dqget(sb, qid);
    }

    down_write(&sb_dqopt(sb)->dqptr_sem);
    if (!IS_NOQUOTA(inode)) {
        for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
            if (type != -1 && cnt != type)
                continue;
            if (!sb_has_quota_active(sb, cnt) || !got[cnt] || inode->i_dquot[cnt])
                continue;
            inode->i_dquot[cnt] = got[cnt];
            got[cnt] = nullptr;
            // Space reserved before quota came on is the new record's too.
            qsize_t rsv = inode_get_rsv_space(inode);
            if (rsv) {
                spin_lock(&dq_data_lock);
                dquot_resv_space(inode->i_dquot[cnt], rsv);
                spin_unlock(&dq_data_lock);
            }
        }
    }
    up_write(&sb_dqopt(sb)->dqptr_sem);
    dqput_all(got);
}

void dquot_initialize(struct inode *inode) { __dquot_initialize(inode, -1); }

void dquot_drop(struct inode *inode)
{
    struct dquot *put[MAXQUOTAS];
    // Unlocked: nobody attaches to an inode that is going away.  A file
    // that just became a quota file (no-quota) drops what it had too.
    bool any = false;
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
        any |= inode->i_dquot[cnt] != nullptr;
    if (!any)
        return;
    down_write(&sb_dqopt(inode->i_sb)->dqptr_sem);
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        put[cnt] = inode->i_dquot[cnt];
        inode->i_dquot[cnt] = nullptr;
    }
    up_write(&sb_dqopt(inode->i_sb)->dqptr_sem);
    dqput_all(put);
}

int dquot_file_open(struct inode *inode, struct file *file)
{
    int error = generic_file_open(inode, file);
    if (!error && (file->f_mode & FM_WRITE))
        dquot_initialize(inode);
    return error;
}

void add_dquot_ref(struct super_block *sb, int type)
{
    struct inode *inode, *old_inode = nullptr;

    spin_lock(&inode_sb_list_lock);
    list_for_each_entry(inode, &sb->s_inodes, i_sb_list)
    {
        spin_lock(&inode->i_lock);
        if ((inode->i_state & (IST_FREEING | IST_WILL_FREE | IST_NEW)) || !atomic_read(&inode->i_writecount) ||
            !dquot_active_inode(inode) || inode->i_dquot[type]) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(&inode_sb_list_lock);

        iput(old_inode);
        __dquot_initialize(inode, type);
        // Our reference keeps the inode on the list; the next one is
        // found from it after the lock is taken again.
        old_inode = inode;
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    iput(old_inode);
}

void remove_dquot_ref(struct super_block *sb, int type, struct list_head *to_free)
{
    struct inode *inode;

    down_write(&sb_dqopt(sb)->dqptr_sem);
    spin_lock(&inode_sb_list_lock);
    list_for_each_entry(inode, &sb->s_inodes, i_sb_list)
    {
        struct dquot *dquot = inode->i_dquot[type];
        if (!dquot || IS_NOQUOTA(inode))
            continue;
        inode->i_dquot[type] = nullptr;
        // Not the last reference: dropping it cannot sleep.
        if (dqput_unless_last(dquot))
            continue;
        // The last: dqput may write, so later, outside the locks.  The
        // record is off the free list while referenced.
        list_add(&dquot->dq_free, to_free);
    }
    spin_unlock(&inode_sb_list_lock);
    up_write(&sb_dqopt(sb)->dqptr_sem);
}

// ---- Charging.

int __dquot_alloc_space(struct inode *inode, qsize_t number, int flags)
{
    int ret = 0;
    struct dquot_warn warn[MAXQUOTAS];
    bool reserve = flags & DQ_SPACE_RESERVE;
    bool nofail = flags & DQ_SPACE_NOFAIL;

    if (!dquot_active_inode(inode)) {
        inode_incr_space(inode, number, reserve);
        return 0;
    }
    warn_init(warn);
    struct super_block *sb = inode->i_sb;
    down_read(&sb_dqopt(sb)->dqptr_sem);
    struct dquot **dquots = inode->i_dquot;
    spin_lock(&dq_data_lock);
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if (!dquots[cnt])
            continue;
        ret = check_bdq(dquots[cnt], number, !(flags & DQ_SPACE_WARN), &warn[cnt]);
        if (ret && !nofail) {
            spin_unlock(&dq_data_lock);
            goto out_flush;
        }
    }
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if (!dquots[cnt])
            continue;
        if (reserve)
            dquot_resv_space(dquots[cnt], number);
        else
            dquot_incr_space(dquots[cnt], number);
    }
    inode_incr_space(inode, number, reserve);
    spin_unlock(&dq_data_lock);
    if (!reserve)
        mark_all_dquot_dirty(dquots);
out_flush:
    up_read(&sb_dqopt(sb)->dqptr_sem);
    flush_warnings(warn);
    return ret;
}

void __dquot_free_space(struct inode *inode, qsize_t number, int flags)
{
    struct dquot_warn warn[MAXQUOTAS];
    bool reserve = flags & DQ_SPACE_RESERVE;

    if (!dquot_active_inode(inode)) {
        inode_decr_space(inode, number, reserve);
        return;
    }
    struct super_block *sb = inode->i_sb;
    down_read(&sb_dqopt(sb)->dqptr_sem);
    struct dquot **dquots = inode->i_dquot;
    spin_lock(&dq_data_lock);
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        warn[cnt].w_type = QUOTA_NL_NOWARN;
        if (!dquots[cnt])
            continue;
        int wtype = info_bdq_free(dquots[cnt], number);
        if (wtype != QUOTA_NL_NOWARN)
            prepare_warning(&warn[cnt], dquots[cnt], wtype);
        if (reserve)
            dquot_free_reserved_space(dquots[cnt], number);
        else
            dquot_decr_space(dquots[cnt], number);
    }
    inode_decr_space(inode, number, reserve);
    spin_unlock(&dq_data_lock);
    if (!reserve)
        mark_all_dquot_dirty(dquots);
    up_read(&sb_dqopt(sb)->dqptr_sem);
    flush_warnings(warn);
}

int dquot_alloc_inode(const struct inode *inode)
{
    int ret = 0;
    struct dquot_warn warn[MAXQUOTAS];

    if (!dquot_active_inode(inode))
        return 0;
    warn_init(warn);
    struct super_block *sb = inode->i_sb;
    down_read(&sb_dqopt(sb)->dqptr_sem);
    struct dquot *const *dquots = inode->i_dquot;
    spin_lock(&dq_data_lock);
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if (!dquots[cnt])
            continue;
        ret = check_idq(dquots[cnt], 1, &warn[cnt]);
        if (ret)
            goto warn_put_all;
    }
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
        if (dquots[cnt])
            dquot_incr_inodes(dquots[cnt], 1);
warn_put_all:
    spin_unlock(&dq_data_lock);
    if (ret == 0)
        mark_all_dquot_dirty(dquots);
    up_read(&sb_dqopt(sb)->dqptr_sem);
    flush_warnings(warn);
    return ret;
}

void dquot_free_inode(const struct inode *inode)
{
    struct dquot_warn warn[MAXQUOTAS];

    if (!dquot_active_inode(inode))
        return;
    struct super_block *sb = inode->i_sb;
    down_read(&sb_dqopt(sb)->dqptr_sem);
    struct dquot *const *dquots = inode->i_dquot;
    spin_lock(&dq_data_lock);
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        warn[cnt].w_type = QUOTA_NL_NOWARN;
        if (!dquots[cnt])
            continue;
        int wtype = info_idq_free(dquots[cnt], 1);
        if (wtype != QUOTA_NL_NOWARN)
            prepare_warning(&warn[cnt], dquots[cnt], wtype);
        dquot_decr_inodes(dquots[cnt], 1);
    }
    spin_unlock(&dq_data_lock);
    mark_all_dquot_dirty(dquots);
    up_read(&sb_dqopt(sb)->dqptr_sem);
    flush_warnings(warn);
}

int dquot_claim_space_nodirty(struct inode *inode, qsize_t number)
{
    if (!dquot_active_inode(inode)) {
        inode_claim_rsv_space(inode, number);
        return 0;
    }
    struct super_block *sb = inode->i_sb;
    down_read(&sb_dqopt(sb)->dqptr_sem);
    spin_lock(&dq_data_lock);
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
        if (inode->i_dquot[cnt])
            dquot_claim_reserved_space(inode->i_dquot[cnt], number);
    inode_claim_rsv_space(inode, number);
    spin_unlock(&dq_data_lock);
    mark_all_dquot_dirty(inode->i_dquot);
    up_read(&sb_dqopt(sb)->dqptr_sem);
    return 0;
}

void dquot_reclaim_space_nodirty(struct inode *inode, qsize_t number)
{
    if (!dquot_active_inode(inode)) {
        inode_reclaim_rsv_space(inode, number);
        return;
    }
    struct super_block *sb = inode->i_sb;
    down_read(&sb_dqopt(sb)->dqptr_sem);
    spin_lock(&dq_data_lock);
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
        if (inode->i_dquot[cnt])
            dquot_reclaim_reserved_space(inode->i_dquot[cnt], number);
    inode_reclaim_rsv_space(inode, number);
    spin_unlock(&dq_data_lock);
    mark_all_dquot_dirty(inode->i_dquot);
    up_read(&sb_dqopt(sb)->dqptr_sem);
}

// ---- Owner changes.

int __dquot_transfer(struct inode *inode, struct dquot **transfer_to)
{
    struct dquot *transfer_from[MAXQUOTAS] = {};
    struct dquot_warn warn_to[MAXQUOTAS], warn_from_inodes[MAXQUOTAS], warn_from_space[MAXQUOTAS];
    int ret = 0;

    if (IS_NOQUOTA(inode))
        return 0;
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        warn_to[cnt].w_type = QUOTA_NL_NOWARN;
        warn_from_inodes[cnt].w_type = QUOTA_NL_NOWARN;
        warn_from_space[cnt].w_type = QUOTA_NL_NOWARN;
    }
    struct super_block *sb = inode->i_sb;
    down_write(&sb_dqopt(sb)->dqptr_sem);
    if (IS_NOQUOTA(inode)) {
        up_write(&sb_dqopt(sb)->dqptr_sem);
        return 0;
    }
    spin_lock(&dq_data_lock);
    qsize_t cur_space = inode_get_bytes(inode);
    qsize_t rsv_space = inode_get_rsv_space(inode);
    qsize_t space = cur_space + rsv_space;
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        // A target for a type that is off, or none at all: left alone.
        if (!transfer_to[cnt])
            continue;
        if (!sb_has_quota_active(sb, cnt)) {
            continue;
        }
        transfer_from[cnt] = inode->i_dquot[cnt];
        ret = check_idq(transfer_to[cnt], 1, &warn_to[cnt]);
        if (ret)
            goto over_quota;
        ret = check_bdq(transfer_to[cnt], space, false, &warn_to[cnt]);
        if (ret)
            goto over_quota;
    }
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if (!transfer_to[cnt] || !sb_has_quota_active(sb, cnt))
            continue;
        if (transfer_from[cnt]) {
            int w = info_idq_free(transfer_from[cnt], 1);
            if (w != QUOTA_NL_NOWARN)
                prepare_warning(&warn_from_inodes[cnt], transfer_from[cnt], w);
            w = info_bdq_free(transfer_from[cnt], space);
            if (w != QUOTA_NL_NOWARN)
                prepare_warning(&warn_from_space[cnt], transfer_from[cnt], w);
            dquot_decr_inodes(transfer_from[cnt], 1);
            dquot_decr_space(transfer_from[cnt], cur_space);
            dquot_free_reserved_space(transfer_from[cnt], rsv_space);
        }
        dquot_incr_inodes(transfer_to[cnt], 1);
        dquot_incr_space(transfer_to[cnt], cur_space);
        dquot_resv_space(transfer_to[cnt], rsv_space);
        inode->i_dquot[cnt] = transfer_to[cnt];
    }
    spin_unlock(&dq_data_lock);
    up_write(&sb_dqopt(sb)->dqptr_sem);

    mark_all_dquot_dirty(transfer_from);
    mark_all_dquot_dirty(transfer_to);
    flush_warnings(warn_to);
    flush_warnings(warn_from_inodes);
    flush_warnings(warn_from_space);
    // The caller drops what it gets back: the old records.
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
        if (transfer_to[cnt] && sb_has_quota_active(sb, cnt))
            transfer_to[cnt] = transfer_from[cnt];
    return 0;

over_quota:
    spin_unlock(&dq_data_lock);
    up_write(&sb_dqopt(sb)->dqptr_sem);
    flush_warnings(warn_to);
    return ret;
}

int dquot_transfer(struct inode *inode, struct iattr *iattr)
{
    struct dquot *transfer_to[MAXQUOTAS] = {};
    struct super_block *sb = inode->i_sb;

    if (!dquot_active_inode(inode))
        return 0;
    if ((iattr->ia_valid & IA_UID) && !uid_eq(iattr->ia_uid, inode->i_uid))
        transfer_to[USRQUOTA] = dqget(sb, make_kqid_uid(iattr->ia_uid));
    if ((iattr->ia_valid & IA_GID) && !gid_eq(iattr->ia_gid, inode->i_gid))
        transfer_to[GRPQUOTA] = dqget(sb, make_kqid_gid(iattr->ia_gid));
    int ret = __dquot_transfer(inode, transfer_to);
    dqput_all(transfer_to);
    return ret;
}
