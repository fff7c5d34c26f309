// The user records of Q_GETQUOTA/Q_SETQUOTA and the common form the
// quota operations take.
#include <tovix/quota_conv.h>

void copy_to_if_dqblk(struct if_dqblk *dst, const struct fs_disk_quota *src)
{
    dst->dqb_bhardlimit = src->d_blk_hardlimit;
    dst->dqb_bsoftlimit = src->d_blk_softlimit;
    dst->dqb_curspace = src->d_bcount;
    dst->dqb_ihardlimit = src->d_ino_hardlimit;
    dst->dqb_isoftlimit = src->d_ino_softlimit;
    dst->dqb_curinodes = src->d_icount;
    // The timers are signed 32-bit seconds in the common form.
    dst->dqb_btime = (unsigned long long)(long long)src->d_btimer;
    dst->dqb_itime = (unsigned long long)(long long)src->d_itimer;
    dst->dqb_valid = QIF_ALL;
}

void copy_from_if_dqblk(struct fs_disk_quota *dst, const struct if_dqblk *src)
{
    dst->d_blk_hardlimit = src->dqb_bhardlimit;
    dst->d_blk_softlimit = src->dqb_bsoftlimit;
    dst->d_bcount = src->dqb_curspace;
    dst->d_ino_hardlimit = src->dqb_ihardlimit;
    dst->d_ino_softlimit = src->dqb_isoftlimit;
    dst->d_icount = src->dqb_curinodes;
    dst->d_btimer = (int)src->dqb_btime;
    dst->d_itimer = (int)src->dqb_itime;

    unsigned int mask = 0;
    if (src->dqb_valid & QIF_BLIMITS)
        mask |= FS_DQ_BSOFT | FS_DQ_BHARD;
    if (src->dqb_valid & QIF_SPACE)
        mask |= FS_DQ_BCOUNT;
    if (src->dqb_valid & QIF_ILIMITS)
        mask |= FS_DQ_ISOFT | FS_DQ_IHARD;
    if (src->dqb_valid & QIF_INODES)
        mask |= FS_DQ_ICOUNT;
    if (src->dqb_valid & QIF_BTIME)
        mask |= FS_DQ_BTIMER;
    if (src->dqb_valid & QIF_ITIME)
        mask |= FS_DQ_ITIMER;
    dst->d_fieldmask = (unsigned short)mask;
}
