// Disk quota as user space sees it: the quotactl commands, the records
// they copy in and out, and the warnings multicast on the "VFS_DQUOT"
// generic netlink family.  All records are in host byte order.
#pragma once

// ---- Commands: cmd = (command << 8) | type.
#define QCMD(cmd, type) (((cmd) << 8) | ((type) & 0xff))
#define SUBCMDMASK 0x00ff
#define SUBCMDSHIFT 8

#define USRQUOTA 0
#define GRPQUOTA 1
#define PRJQUOTA 2
#define MAXQUOTAS 2 // the types a superblock keeps state for

#define Q_SYNC 0x800001
#define Q_QUOTAON 0x800002
#define Q_QUOTAOFF 0x800003
#define Q_GETFMT 0x800004
#define Q_GETINFO 0x800005
#define Q_SETINFO 0x800006
#define Q_GETQUOTA 0x800007
#define Q_SETQUOTA 0x800008

// The extended group: types 0 to 2.
#define XQM_CMD(x) (('X' << 8) + (x))
#define XQM_COMMAND(x) (((x) & (0xff << 8)) == ('X' << 8))
#define Q_XQUOTAON XQM_CMD(1)
#define Q_XQUOTAOFF XQM_CMD(2)
#define Q_XGETQUOTA XQM_CMD(3)
#define Q_XSETQLIM XQM_CMD(4)
#define Q_XGETQSTAT XQM_CMD(5)
#define Q_XQUOTARM XQM_CMD(6)
#define Q_XQUOTASYNC XQM_CMD(7)
#define Q_XGETQSTATV XQM_CMD(8)

// Format identifiers the loader knows by module name; any other is a
// format's own.
#define QFMT_VFS_OLD 1
#define QFMT_VFS_V0 2
#define QFMT_VFS_V1 4

// ---- Limits and usage of one id (Q_GETQUOTA, Q_SETQUOTA).
// Block limits in 1024-byte units, current space in bytes.
#define QIF_BLIMITS 0x1
#define QIF_SPACE 0x2
#define QIF_ILIMITS 0x4
#define QIF_INODES 0x8
#define QIF_BTIME 0x10
#define QIF_ITIME 0x20
#define QIF_LIMITS (QIF_BLIMITS | QIF_ILIMITS)
#define QIF_USAGE (QIF_SPACE | QIF_INODES)
#define QIF_TIMES (QIF_BTIME | QIF_ITIME)
#define QIF_ALL (QIF_LIMITS | QIF_USAGE | QIF_TIMES)

// The 64-bit fields sit at 4-byte alignment, as on i386: 68 bytes.
struct __attribute__((packed, aligned(4))) if_dqblk {
    unsigned long long dqb_bhardlimit;
    unsigned long long dqb_bsoftlimit;
    unsigned long long dqb_curspace;
    unsigned long long dqb_ihardlimit;
    unsigned long long dqb_isoftlimit;
    unsigned long long dqb_curinodes;
    unsigned long long dqb_btime;
    unsigned long long dqb_itime;
    unsigned int dqb_valid; // QIF_*
};
static_assert(sizeof(struct if_dqblk) == 68);
static_assert(__builtin_offsetof(struct if_dqblk, dqb_valid) == 64);

// ---- Grace times and flags of one type (Q_GETINFO, Q_SETINFO).
#define IIF_BGRACE 0x1
#define IIF_IGRACE 0x2
#define IIF_FLAGS 0x4
#define IIF_ALL (IIF_BGRACE | IIF_IGRACE | IIF_FLAGS)

struct __attribute__((packed, aligned(4))) if_dqinfo {
    unsigned long long dqi_bgrace; // seconds
    unsigned long long dqi_igrace;
    unsigned int dqi_flags;
    unsigned int dqi_valid; // IIF_*
};
static_assert(sizeof(struct if_dqinfo) == 24);

// ---- The common form (Q_XGETQUOTA, Q_XSETQLIM).
#define FS_DQUOT_VERSION 1
#define FS_USER_QUOTA 1
#define FS_PROJ_QUOTA 2
#define FS_GROUP_QUOTA 4

// d_fieldmask
#define FS_DQ_ISOFT 0x1
#define FS_DQ_IHARD 0x2
#define FS_DQ_BSOFT 0x4
#define FS_DQ_BHARD 0x8
#define FS_DQ_RTBSOFT 0x10
#define FS_DQ_RTBHARD 0x20
#define FS_DQ_BTIMER 0x40
#define FS_DQ_ITIMER 0x80
#define FS_DQ_RTBTIMER 0x100
#define FS_DQ_BWARNS 0x200
#define FS_DQ_IWARNS 0x400
#define FS_DQ_RTBWARNS 0x800
#define FS_DQ_BCOUNT 0x1000
#define FS_DQ_ICOUNT 0x2000
#define FS_DQ_RTBCOUNT 0x4000
#define FS_DQ_ILIMITS (FS_DQ_ISOFT | FS_DQ_IHARD)
#define FS_DQ_BLIMITS (FS_DQ_BSOFT | FS_DQ_BHARD)

struct fs_disk_quota {
    signed char d_version; // FS_DQUOT_VERSION
    signed char d_flags;   // FS_USER_QUOTA, FS_GROUP_QUOTA
    unsigned short d_fieldmask;
    unsigned int d_id;
    unsigned long long d_blk_hardlimit; // 1024-byte units
    unsigned long long d_blk_softlimit;
    unsigned long long d_ino_hardlimit;
    unsigned long long d_ino_softlimit;
    unsigned long long d_bcount; // bytes
    unsigned long long d_icount;
    int d_itimer;
    int d_btimer;
    unsigned short d_iwarns;
    unsigned short d_bwarns;
    int d_padding2;
    unsigned long long d_rtb_hardlimit;
    unsigned long long d_rtb_softlimit;
    unsigned long long d_rtbcount;
    int d_rtbtimer;
    unsigned short d_rtbwarns;
    short d_padding3;
    char d_padding4[8];
} __attribute__((aligned(4)));
static_assert(sizeof(struct fs_disk_quota) == 112);
static_assert(__builtin_offsetof(struct fs_disk_quota, d_itimer) == 56);
static_assert(__builtin_offsetof(struct fs_disk_quota, d_rtb_hardlimit) == 72);
static_assert(__builtin_offsetof(struct fs_disk_quota, d_rtbtimer) == 96);

// ---- Extended state (Q_XGETQSTAT, Q_XGETQSTATV).
struct __attribute__((packed, aligned(4))) fs_qfilestat {
    unsigned long long qfs_ino;
    unsigned long long qfs_nblks;
    unsigned int qfs_nextents;
};
static_assert(sizeof(struct fs_qfilestat) == 20);

struct fs_quota_stat {
    signed char qs_version;
    unsigned short qs_flags;
    signed char qs_pad;
    struct fs_qfilestat qs_uquota;
    struct fs_qfilestat qs_gquota;
    unsigned int qs_incoredqs;
    int qs_btimelimit;
    int qs_itimelimit;
    int qs_rtbtimelimit;
    unsigned short qs_bwarnlimit;
    unsigned short qs_iwarnlimit;
} __attribute__((aligned(4)));
static_assert(sizeof(struct fs_quota_stat) == 68);
static_assert(__builtin_offsetof(struct fs_quota_stat, qs_uquota) == 8);
static_assert(__builtin_offsetof(struct fs_quota_stat, qs_gquota) == 28);
static_assert(__builtin_offsetof(struct fs_quota_stat, qs_incoredqs) == 48);
static_assert(__builtin_offsetof(struct fs_quota_stat, qs_iwarnlimit) == 66);

#define FS_QSTATV_VERSION1 1

struct fs_qfilestatv {
    unsigned long long qfs_ino;
    unsigned long long qfs_nblks;
    unsigned int qfs_nextents;
    unsigned int qfs_pad;
} __attribute__((aligned(4)));
static_assert(sizeof(struct fs_qfilestatv) == 24);

struct fs_quota_statv {
    signed char qs_version; // FS_QSTATV_VERSION1
    unsigned char qs_pad1;
    unsigned short qs_flags;
    unsigned int qs_incoredqs;
    struct fs_qfilestatv qs_uquota;
    struct fs_qfilestatv qs_gquota;
    struct fs_qfilestatv qs_pquota;
    int qs_btimelimit;
    int qs_itimelimit;
    int qs_rtbtimelimit;
    unsigned short qs_bwarnlimit;
    unsigned short qs_iwarnlimit;
    unsigned long long qs_pad2[8];
} __attribute__((aligned(4)));
static_assert(sizeof(struct fs_quota_statv) == 160);
static_assert(__builtin_offsetof(struct fs_quota_statv, qs_pquota) == 56);
static_assert(__builtin_offsetof(struct fs_quota_statv, qs_btimelimit) == 80);
static_assert(__builtin_offsetof(struct fs_quota_statv, qs_pad2) == 96);

// ---- Warnings (the netlink message's QUOTA_NL_A_WARNING).
#define QUOTA_NL_NOWARN 0
#define QUOTA_NL_IHARDWARN 1
#define QUOTA_NL_ISOFTLONGWARN 2
#define QUOTA_NL_ISOFTWARN 3
#define QUOTA_NL_BHARDWARN 4
#define QUOTA_NL_BSOFTLONGWARN 5
#define QUOTA_NL_BSOFTWARN 6
#define QUOTA_NL_IHARDBELOW 7
#define QUOTA_NL_ISOFTBELOW 8
#define QUOTA_NL_BHARDBELOW 9
#define QUOTA_NL_BSOFTBELOW 10

// The family: id 17 "VFS_DQUOT", version 1, group "events".
#define QUOTA_NL_FAMILY_ID 17
#define QUOTA_NL_C_UNSPEC 0
#define QUOTA_NL_C_WARNING 1

#define QUOTA_NL_A_UNSPEC 0
#define QUOTA_NL_A_QTYPE 1       // u32
#define QUOTA_NL_A_EXCESS_ID 2   // u64
#define QUOTA_NL_A_WARNING 3     // u32
#define QUOTA_NL_A_DEV_MAJOR 4   // u32
#define QUOTA_NL_A_DEV_MINOR 5   // u32
#define QUOTA_NL_A_CAUSED_ID 6   // u64
#define QUOTA_NL_A_MAX QUOTA_NL_A_CAUSED_ID
