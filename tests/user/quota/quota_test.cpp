// Disk quota from user space, on a tbfs with 1 KiB blocks over the test
// block driver (disk 0 is a copy of an MBR image, p1 the file system),
// with the test quota-file format (quota_tfmt.ko, identifier 0x7462):
// turning quota on and off, hard and soft limits with their grace,
// owner changes, the privileged exception, who may read whose quota, the
// warnings on the controlling terminal and the "events" netlink group,
// bad pointers, and exact usage after writers on several CPUs.
//
// Each case mounts p1, writes a fresh quota file, turns user quota on,
// and turns it off and unmounts at the end; each uses uids of its own.
#include "runtime/ulib.h"

#include <initializer_list>

#include <uapi/tovix/capability.h>
#include <uapi/tovix/genetlink.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/quota.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/termbits.h>

namespace {

constexpr int FMT_ID = 0x7462;
constexpr const char *DEV = "/tmp/tbd0p1";
constexpr const char *MNT = "/tmp/mnt";
constexpr const char *QFILE = "/tmp/mnt/aquota.user";
constexpr long WEEK = 7 * 24 * 3600;
constexpr const char moddir[] = "/lib/modules/3.16.0-9-vesk-686-pae/";

alignas(4096) char buf[64 * 1024];

long quotactl(unsigned cmd, const char *special, long id, const void *addr)
{
    return sys(__NR_quotactl, (long)cmd, L(special), id, L(addr));
}
unsigned U(int cmd) { return QCMD(cmd, USRQUOTA); }
long now() { return sys(__NR_time, 0); }
long setresuid(long r, long e, long s) { return sys(__NR_setresuid, r, e, s); }
long chown(const char *p, long uid, long gid) { return sys(__NR_chown, L(p), uid, gid); }
long stat_path(const char *path, struct stat64 *st) { return sys(__NR_stat64, L(path), L(st)); }
long pwrite(int fd, const void *b, size_t n, long off) { return sys(__NR_pwrite64, fd, L(b), (long)n, off, 0); }
long ftruncate(int fd, long len) { return sys(__NR_ftruncate, fd, len); }

long load_format()
{
    char path[96];
    size_t l = strlen(moddir);
    memcpy(path, moddir, l);
    memcpy(path + l, "quota_tfmt.ko", 14);
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long r = sys(__NR_finit_module, fd, L(""), 0);
    sys_close((int)fd);
    return r == -EEXIST ? 0 : r;
}

// A fresh quota file of the test format: the 64-byte header, grace times
// as given.
long write_quota_file(long bgrace, long igrace)
{
    u32 h[16] = {0x46514254, 1, (u32)bgrace, (u32)igrace};
    long fd = sys_open(QFILE, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return fd;
    long r = sys_write((int)fd, h, sizeof h);
    sys_close((int)fd);
    return r == (long)sizeof h ? 0 : -EIO;
}

long mount_fs()
{
    if (long r = make_block_node("tbd0p1", DEV); r < 0)
        return r;
    sys_mkdir(MNT, 0755);
    if (long r = sys(__NR_mount, L(DEV), L(MNT), L("tbfs"), 0, 0); r < 0)
        return r;
    // Everybody's files go in here.
    sys_mkdir("/tmp/mnt/d", 0777);
    return sys_chmod("/tmp/mnt/d", 0777);
}

// The state every case starts from: p1 mounted with user quota on.  What
// a failed case left behind goes first.
long begin(long bgrace = WEEK)
{
    quotactl(U(Q_QUOTAOFF), DEV, 0, nullptr);
    sys(__NR_umount, L(MNT));
    if (long r = load_format(); r < 0)
        return r;
    if (long r = mount_fs(); r < 0)
        return r;
    if (long r = write_quota_file(bgrace, WEEK); r < 0)
        return r;
    return quotactl(U(Q_QUOTAON), DEV, FMT_ID, QFILE);
}

long end()
{
    long r = quotactl(U(Q_QUOTAOFF), DEV, 0, nullptr);
    long u = sys(__NR_umount, L(MNT));
    return r ? r : u;
}

if_dqblk getq(long id, long *err = nullptr)
{
    if_dqblk q = {};
    long r = quotactl(U(Q_GETQUOTA), DEV, id, &q);
    if (err)
        *err = r;
    return q;
}

// Limits of one id: blocks of 1024 bytes, inodes.
long set_limits(long id, unsigned long long bsoft, unsigned long long bhard, unsigned long long isoft = 0,
                unsigned long long ihard = 0)
{
    if_dqblk q = {};
    q.dqb_bsoftlimit = bsoft;
    q.dqb_bhardlimit = bhard;
    q.dqb_isoftlimit = isoft;
    q.dqb_ihardlimit = ihard;
    q.dqb_valid = QIF_LIMITS;
    return quotactl(U(Q_SETQUOTA), DEV, id, &q);
}

// ---- The quota warnings' netlink group.

long sc(int call, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    long args[6] = {a0, a1, a2, a3, a4, a5};
    return sys(__NR_socketcall, call, L(args));
}

// A generic netlink socket in the "events" group (17, fixed).
long events_socket()
{
    long fd = sc(SYS_SOCKET, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    if (fd < 0)
        return fd;
    sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
    int group = 17;
    if (sc(SYS_BIND, fd, L(&a), sizeof a) < 0 ||
        sc(SYS_SETSOCKOPT, fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, L(&group), sizeof group) < 0) {
        sys_close((int)fd);
        return -1;
    }
    return fd;
}

struct warning {
    u16 type;
    u8 cmd, version;
    u32 qtype, warntype, major, minor;
    u64 excess, caused;
    int attrs;
};

// The next warning queued on the socket; false when none is.
bool next_warning(long fd, warning *w)
{
    alignas(4) unsigned char m[512];
    long n = sc(SYS_RECV, fd, L(m), sizeof m, MSG_DONTWAIT);
    if (n < (long)(NLMSG_HDRLEN + GENL_HDRLEN))
        return false;
    const nlmsghdr *nlh = (const nlmsghdr *)m;
    const genlmsghdr *g = (const genlmsghdr *)(m + NLMSG_HDRLEN);
    *w = {};
    w->type = nlh->nlmsg_type;
    w->cmd = g->cmd;
    w->version = g->version;
    size_t at = NLMSG_HDRLEN + GENL_HDRLEN;
    while (at + NLA_HDRLEN <= nlh->nlmsg_len) {
        const nlattr *a = (const nlattr *)(m + at);
        const unsigned char *p = (const unsigned char *)a + NLA_HDRLEN;
        u32 v32;
        u64 v64;
        memcpy(&v32, p, 4);
        memcpy(&v64, p, 8);
        switch (a->nla_type) {
        case QUOTA_NL_A_QTYPE:
            w->qtype = v32;
            break;
        case QUOTA_NL_A_EXCESS_ID:
            w->excess = v64;
            break;
        case QUOTA_NL_A_WARNING:
            w->warntype = v32;
            break;
        case QUOTA_NL_A_DEV_MAJOR:
            w->major = v32;
            break;
        case QUOTA_NL_A_DEV_MINOR:
            w->minor = v32;
            break;
        case QUOTA_NL_A_CAUSED_ID:
            w->caused = v64;
            break;
        }
        w->attrs++;
        at += NLA_ALIGN(a->nla_len);
    }
    return true;
}

// ---- Writers as other users.

struct job {
    long uid;
    const char *path;
    long off, len;
    long result; // of the last write
};

// In a child: become uid (no capabilities left), then write len bytes at
// off of path (created if missing); the exit code tells the result:
// 0 written whole, 1 EDQUOT, 2 anything else.
int write_as(void *arg)
{
    auto *j = static_cast<job *>(arg);
    if (setresuid(j->uid, j->uid, j->uid) != 0)
        return 2;
    long fd = sys_open(j->path, O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return 2;
    long r = pwrite((int)fd, buf, (size_t)j->len, j->off);
    sys_close((int)fd);
    return r == j->len ? 0 : r == -EDQUOT ? 1 : 2;
}

int run_write(long uid, const char *path, long off, long len)
{
    job j = {uid, path, off, len, 0};
    int st = in_child(write_as, &j);
    return exited(st) ? exit_code(st) : 3;
}

// Leaves this process every capability but CAP_SYS_RESOURCE (24): root
// that is held to the limits.
long drop_sys_resource()
{
    __user_cap_header_struct h = {_TOVIX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2] = {};
    if (long r = sys(__NR_capget, L(&h), L(d)); r < 0)
        return r;
    d[0].effective &= ~(1u << 24);
    d[0].permitted &= ~(1u << 24);
    return sys(__NR_capset, L(&h), L(d));
}

const char *const given = "/tmp/mnt/d/given";

// chown of `given` to 1003 by root without CAP_SYS_RESOURCE: its result.
int chown_held(void *)
{
    if (drop_sys_resource() != 0)
        return 100;
    long r = chown(given, 1003, -1);
    return r == 0 ? 0 : r == -EDQUOT ? 1 : 2;
}

int chown_held_result()
{
    int st = in_child(chown_held);
    return exited(st) ? exit_code(st) : 3;
}

// ---- Cases.

int on_and_off()
{
    CHECK(begin() == 0);
    u32 fmt = 0;
    CHECK(quotactl(U(Q_GETFMT), DEV, 0, &fmt) == 0);
    CHECK(fmt == (u32)FMT_ID);
    // Once is enough.
    CHECK(quotactl(U(Q_QUOTAON), DEV, FMT_ID, QFILE) == -EBUSY);
    if_dqinfo info = {};
    CHECK(quotactl(U(Q_GETINFO), DEV, 0, &info) == 0);
    CHECK(info.dqi_bgrace == (u64)WEEK && info.dqi_igrace == (u64)WEEK);
    CHECK(info.dqi_valid == IIF_ALL);
    CHECK(quotactl(U(Q_QUOTAOFF), DEV, 0, nullptr) == 0);
    CHECK(quotactl(U(Q_GETFMT), DEV, 0, &fmt) == -ESRCH);
    long err;
    getq(0, &err);
    CHECK(err == -ESRCH);
    // Group quota was never on.
    CHECK(quotactl(QCMD(Q_GETFMT, GRPQUOTA), DEV, 0, &fmt) == -ESRCH);
    // And on again over the same file.
    CHECK(quotactl(U(Q_QUOTAON), DEV, FMT_ID, QFILE) == 0);
    CHECK(quotactl(U(Q_GETFMT), DEV, 0, &fmt) == 0);
    // The file is the filesystem's while quota is on.
    CHECK(sys_open(QFILE, O_WRONLY) == -EACCES);
    CHECK(quotactl(QCMD(Q_QUOTAON, 3), DEV, FMT_ID, QFILE) == -EINVAL);
    CHECK(end() == 0);
    return 0;
}

int missing_formats()
{
    CHECK(load_format() == 0);
    CHECK(mount_fs() == 0);
    CHECK(write_quota_file(WEEK, WEEK) == 0);
    // 1, 2 and 4 name modules this system lacks: modprobe is asked and
    // finds nothing.
    for (int id : {QFMT_VFS_OLD, QFMT_VFS_V0, QFMT_VFS_V1, 12345})
        CHECK(quotactl(U(Q_QUOTAON), DEV, id, QFILE) == -ESRCH);
    u32 fmt;
    CHECK(quotactl(U(Q_GETFMT), DEV, 0, &fmt) == -ESRCH);
    CHECK(sys(__NR_umount, L(MNT)) == 0);
    return 0;
}

int hard_limit_then_edquot()
{
    CHECK(begin() == 0);
    long ev = events_socket();
    CHECK(ev >= 0);
    CHECK(set_limits(1001, 0, 8) == 0);
    const char *f = "/tmp/mnt/d/hard";
    // Exactly the limit: 8 blocks of 1 KiB.
    CHECK(run_write(1001, f, 0, 8192) == 0);
    if_dqblk q = getq(1001);
    CHECK(q.dqb_curspace == 8192);
    CHECK(q.dqb_curinodes == 1);
    warning w;
    CHECK(!next_warning(ev, &w));
    // One byte more needs a ninth block.
    CHECK(run_write(1001, f, 8192, 1) == 1);
    CHECK(run_write(1001, f, 8192, 1) == 1);
    q = getq(1001);
    CHECK(q.dqb_curspace == 8192);
    struct stat64 st;
    CHECK(stat_path(f, &st) == 0);
    CHECK(st.st_size == 8192);
    CHECK(st.st_blocks == 16);
    // One warning for the two refusals, with the table's attributes.
    CHECK(next_warning(ev, &w));
    CHECK(w.type == QUOTA_NL_FAMILY_ID && w.cmd == QUOTA_NL_C_WARNING && w.version == 1);
    CHECK(w.attrs == 6);
    CHECK(w.qtype == USRQUOTA);
    CHECK(w.excess == 1001);
    CHECK(w.warntype == QUOTA_NL_BHARDWARN);
    CHECK(w.caused == 1001);
    CHECK(stat_path(DEV, &st) == 0);
    CHECK(w.major == ((st.st_rdev >> 8) & 0xfff));
    CHECK(w.minor == ((st.st_rdev & 0xff) | ((st.st_rdev >> 12) & 0xfff00)));
    CHECK(!next_warning(ev, &w));
    // Giving space back drops below the limit (a notice) and re-arms the
    // warning.
    long fd = sys_open(f, O_WRONLY);
    CHECK(fd >= 0);
    CHECK(ftruncate((int)fd, 4096) == 0);
    sys_close((int)fd);
    CHECK(getq(1001).dqb_curspace == 4096);
    CHECK(next_warning(ev, &w) && w.warntype == QUOTA_NL_BHARDBELOW);
    CHECK(!next_warning(ev, &w));
    CHECK(run_write(1001, f, 4096, 4096) == 0);
    CHECK(run_write(1001, f, 8192, 1) == 1);
    CHECK(next_warning(ev, &w) && w.warntype == QUOTA_NL_BHARDWARN);
    CHECK(!next_warning(ev, &w));
    CHECK(sys_unlink(f) == 0);
    q = getq(1001);
    CHECK(q.dqb_curspace == 0 && q.dqb_curinodes == 0);
    sys_close((int)ev);
    CHECK(end() == 0);
    return 0;
}

int soft_limit_and_grace()
{
    CHECK(begin() == 0);
    long ev = events_socket();
    CHECK(ev >= 0);
    CHECK(set_limits(1002, 4, 100) == 0);
    const char *f = "/tmp/mnt/d/soft";
    CHECK(run_write(1002, f, 0, 4096) == 0);
    warning w;
    CHECK(!next_warning(ev, &w));
    CHECK(getq(1002).dqb_btime == 0);
    // Over the soft limit: a warning and a week's grace.
    long before = now();
    CHECK(run_write(1002, f, 4096, 1024) == 0);
    CHECK(next_warning(ev, &w) && w.warntype == QUOTA_NL_BSOFTWARN);
    if_dqblk q = getq(1002);
    CHECK((long)q.dqb_btime >= before + WEEK && (long)q.dqb_btime <= now() + WEEK);
    // Back under it: the grace is off.
    long fd = sys_open(f, O_WRONLY);
    CHECK(fd >= 0);
    CHECK(ftruncate((int)fd, 4096) == 0);
    sys_close((int)fd);
    CHECK(getq(1002).dqb_btime == 0);
    CHECK(next_warning(ev, &w) && w.warntype == QUOTA_NL_BSOFTBELOW);

    // A grace of one second, then over again.
    if_dqinfo info = {};
    info.dqi_bgrace = 1;
    info.dqi_valid = IIF_BGRACE;
    CHECK(quotactl(U(Q_SETINFO), DEV, 0, &info) == 0);
    CHECK(quotactl(U(Q_GETINFO), DEV, 0, &info) == 0);
    CHECK(info.dqi_bgrace == 1 && info.dqi_igrace == (u64)WEEK);
    CHECK(run_write(1002, f, 4096, 1024) == 0);
    CHECK(next_warning(ev, &w) && w.warntype == QUOTA_NL_BSOFTWARN);
    q = getq(1002);
    CHECK(q.dqb_btime != 0);
    // Waits for the clock, not for a guess: the end is a second away.
    long limit = clock_ms() + 30000;
    while (now() < (long)q.dqb_btime && clock_ms() < limit)
        sleep_ms(50);
    CHECK(now() >= (long)q.dqb_btime);
    CHECK(run_write(1002, f, 5120, 1024) == 1);
    CHECK(next_warning(ev, &w) && w.warntype == QUOTA_NL_BSOFTLONGWARN);
    CHECK(!next_warning(ev, &w));
    CHECK(getq(1002).dqb_curspace == 5120);
    CHECK(sys_unlink(f) == 0);
    sys_close((int)ev);
    CHECK(end() == 0);
    return 0;
}

int chown_over_limit()
{
    CHECK(begin() == 0);
    const char *f = given;
    long fd = sys_open(f, O_WRONLY | O_CREAT, 0644);
    CHECK(fd >= 0);
    CHECK(pwrite((int)fd, buf, 4096, 0) == 4096);
    sys_close((int)fd);
    if_dqblk root_before = getq(0);
    CHECK(root_before.dqb_curspace >= 4096);
    // 1003 may hold two blocks: the file has four.
    CHECK(set_limits(1003, 0, 2) == 0);
    CHECK(chown_held_result() == 1);
    struct stat64 st;
    CHECK(stat_path(f, &st) == 0);
    CHECK(st.st_uid == 0);
    if_dqblk root_after = getq(0), q = getq(1003);
    CHECK(root_after.dqb_curspace == root_before.dqb_curspace);
    CHECK(root_after.dqb_curinodes == root_before.dqb_curinodes);
    CHECK(q.dqb_curspace == 0 && q.dqb_curinodes == 0);
    // An inode limit stops it too; within both it moves.
    CHECK(set_limits(1003, 0, 100, 0, 1) == 0);
    CHECK(run_write(1003, "/tmp/mnt/d/own1003", 0, 1024) == 0);
    CHECK(chown_held_result() == 1);
    CHECK(stat_path(f, &st) == 0 && st.st_uid == 0);
    CHECK(set_limits(1003, 0, 100, 0, 2) == 0);
    CHECK(chown_held_result() == 0);
    q = getq(1003);
    CHECK(q.dqb_curspace == 5120 && q.dqb_curinodes == 2);
    root_after = getq(0);
    CHECK(root_after.dqb_curspace == root_before.dqb_curspace - 4096);
    CHECK(root_after.dqb_curinodes == root_before.dqb_curinodes - 1);
    CHECK(sys_unlink(f) == 0);
    CHECK(sys_unlink("/tmp/mnt/d/own1003") == 0);
    q = getq(1003);
    CHECK(q.dqb_curspace == 0 && q.dqb_curinodes == 0);
    CHECK(end() == 0);
    return 0;
}

int privileged_ignores_hard_limit()
{
    CHECK(begin() == 0);
    const char *f = "/tmp/mnt/d/priv";
    CHECK(set_limits(1004, 0, 2) == 0);
    CHECK(run_write(1004, f, 0, 1) == 0);
    // Root (CAP_SYS_RESOURCE) writes into 1004's file past its limit.
    long fd = sys_open(f, O_WRONLY);
    CHECK(fd >= 0);
    CHECK(pwrite((int)fd, buf, 8192, 0) == 8192);
    sys_close((int)fd);
    CHECK(getq(1004).dqb_curspace == 8192);
    // The owner itself does not get further.
    CHECK(run_write(1004, f, 8192, 1) == 1);
    CHECK(sys_unlink(f) == 0);
    CHECK(end() == 0);
    return 0;
}

int own_quota_only(void *)
{
    if (setresuid(1000, 1000, 1000) != 0)
        return 10;
    if_dqblk q = {};
    if (quotactl(U(Q_GETQUOTA), DEV, 1000, &q) != 0 || q.dqb_bhardlimit != 50 || q.dqb_valid != QIF_ALL)
        return 11;
    if (quotactl(U(Q_GETQUOTA), DEV, 1001, &q) != -EPERM)
        return 12;
    if (quotactl(U(Q_GETQUOTA), DEV, 0, &q) != -EPERM)
        return 13;
    if (quotactl(U(Q_SETQUOTA), DEV, 1000, &q) != -EPERM)
        return 14;
    if (quotactl(U(Q_QUOTAOFF), DEV, 0, nullptr) != -EPERM)
        return 15;
    // State anybody may read.
    u32 fmt;
    if_dqinfo info;
    if (quotactl(U(Q_GETFMT), DEV, 0, &fmt) != 0 || quotactl(U(Q_GETINFO), DEV, 0, &info) != 0)
        return 16;
    if (quotactl(U(Q_SYNC), DEV, 0, nullptr) != 0)
        return 17;
    return 0;
}

int who_reads_whose()
{
    CHECK(begin() == 0);
    CHECK(set_limits(1000, 40, 50) == 0);
    CHECK(set_limits(1001, 40, 60) == 0);
    int st = in_child(own_quota_only);
    CHECK(exited_with(st, 0));
    // Setting only the block limits leaves the rest.
    CHECK(set_limits(1000, 1, 2, 3, 4) == 0);
    if_dqblk q = {};
    q.dqb_bsoftlimit = 7;
    q.dqb_bhardlimit = 8;
    q.dqb_isoftlimit = 99;
    q.dqb_valid = QIF_BLIMITS;
    CHECK(quotactl(U(Q_SETQUOTA), DEV, 1000, &q) == 0);
    q = getq(1000);
    CHECK(q.dqb_bsoftlimit == 7 && q.dqb_bhardlimit == 8 && q.dqb_isoftlimit == 3 && q.dqb_ihardlimit == 4);
    // An id nobody can be.
    long err;
    getq(-1, &err);
    CHECK(err == -EINVAL);
    CHECK(end() == 0);
    return 0;
}

int sync_without_device()
{
    CHECK(begin() == 0);
    CHECK(set_limits(1006, 10, 20) == 0);
    CHECK(quotactl(U(Q_SYNC), nullptr, 0, nullptr) == 0);
    CHECK(quotactl(QCMD(Q_SYNC, GRPQUOTA), nullptr, 0, nullptr) == 0);
    CHECK(quotactl(QCMD(Q_SYNC, PRJQUOTA), nullptr, 0, nullptr) == -EINVAL);
    if_dqblk q;
    CHECK(quotactl(U(Q_GETQUOTA), nullptr, 0, &q) == -ENODEV);
    CHECK(quotactl(U(Q_QUOTAOFF), nullptr, 0, nullptr) == -ENODEV);
    CHECK(quotactl(U(Q_SYNC), "/dev/null", 0, nullptr) == -ENOTBLK);
    // What was synced is on the disk: a fresh quota-on reads it back.
    CHECK(quotactl(U(Q_QUOTAOFF), DEV, 0, nullptr) == 0);
    CHECK(quotactl(U(Q_QUOTAON), DEV, FMT_ID, QFILE) == 0);
    q = getq(1006);
    CHECK(q.dqb_bsoftlimit == 10 && q.dqb_bhardlimit == 20);
    // The extended calls have nothing behind them here.
    fs_quota_stat fqs;
    CHECK(quotactl(QCMD(Q_XGETQSTAT, USRQUOTA), DEV, 0, &fqs) == -ENOSYS);
    u32 flags = 0;
    CHECK(quotactl(QCMD(Q_XQUOTAON, USRQUOTA), DEV, 0, &flags) == -ENOSYS);
    CHECK(quotactl(QCMD(Q_XQUOTAOFF, USRQUOTA), DEV, 0, &flags) == -ENOSYS);
    CHECK(quotactl(QCMD(Q_XQUOTARM, USRQUOTA), DEV, 0, &flags) == -ENOSYS);
    fs_quota_statv fqsv = {};
    fqsv.qs_version = 2;
    CHECK(quotactl(QCMD(Q_XGETQSTATV, USRQUOTA), DEV, 0, &fqsv) == -EINVAL);
    fqsv.qs_version = 1;
    CHECK(quotactl(QCMD(Q_XGETQSTATV, USRQUOTA), DEV, 0, &fqsv) == -ENOSYS);
    CHECK(quotactl(QCMD(Q_XQUOTASYNC, USRQUOTA), DEV, 0, nullptr) == 0);
    // The common form answers through the same records.
    fs_disk_quota fdq = {};
    CHECK(quotactl(QCMD(Q_XGETQUOTA, USRQUOTA), DEV, 1006, &fdq) == 0);
    CHECK(fdq.d_version == 1 && fdq.d_flags == FS_USER_QUOTA && fdq.d_id == 1006);
    CHECK(fdq.d_blk_softlimit == 10 && fdq.d_blk_hardlimit == 20);
    fdq.d_fieldmask = FS_DQ_RTBHARD;
    CHECK(quotactl(QCMD(Q_XSETQLIM, USRQUOTA), DEV, 1006, &fdq) == -EINVAL);
    fdq.d_fieldmask = FS_DQ_IHARD;
    fdq.d_ino_hardlimit = 1ull << 33;
    CHECK(quotactl(QCMD(Q_XSETQLIM, USRQUOTA), DEV, 1006, &fdq) == -ERANGE);
    // Project ids: the extended commands know the type, nothing keeps it.
    CHECK(quotactl(QCMD(Q_XGETQUOTA, PRJQUOTA), DEV, 1006, &fdq) == -ESRCH);
    fdq.d_fieldmask = FS_DQ_BHARD;
    CHECK(quotactl(QCMD(Q_XSETQLIM, PRJQUOTA), DEV, 1006, &fdq) == -ESRCH);
    CHECK(quotactl(QCMD(Q_XGETQUOTA, 3), DEV, 1006, &fdq) == -EINVAL);
    CHECK(quotactl(QCMD(Q_GETQUOTA, PRJQUOTA), DEV, 1006, &q) == -EINVAL);
    CHECK(end() == 0);
    return 0;
}

int bad_pointers()
{
    CHECK(begin() == 0);
    // Unmapped, and the kernel's own.
    for (const void *bad : {(const void *)16, (const void *)0xc0001000}) {
        const char *badp = (const char *)bad;
        for (int cmd : {Q_SYNC, Q_QUOTAON, Q_QUOTAOFF, Q_GETFMT, Q_GETINFO, Q_SETINFO, Q_GETQUOTA, Q_SETQUOTA,
                        Q_XQUOTAON, Q_XQUOTAOFF, Q_XGETQUOTA, Q_XSETQLIM, Q_XGETQSTAT, Q_XQUOTARM, Q_XQUOTASYNC,
                        Q_XGETQSTATV})
            CHECK(quotactl(U(cmd), badp, 0, buf) == -EFAULT);
        for (int cmd : {Q_QUOTAON, Q_GETFMT, Q_GETINFO, Q_SETINFO, Q_GETQUOTA, Q_SETQUOTA, Q_XQUOTAON,
                        Q_XQUOTAOFF, Q_XGETQUOTA, Q_XSETQLIM, Q_XQUOTARM, Q_XGETQSTATV})
            CHECK(quotactl(U(cmd), DEV, cmd == Q_QUOTAON ? FMT_ID : 0, bad) == -EFAULT);
    }
    // Still on, still whole.
    u32 fmt = 0;
    CHECK(quotactl(U(Q_GETFMT), DEV, 0, &fmt) == 0 && fmt == (u32)FMT_ID);
    CHECK(end() == 0);
    return 0;
}

// ---- Warnings on the controlling terminal.

int warn_on_tty(void *arg)
{
    long *master = static_cast<long *>(arg);
    if (sys(__NR_setsid) < 0)
        return 20;
    sys_mkdir("/dev/pts", 0755);
    sys(__NR_mount, L("devpts"), L("/dev/pts"), L("devpts"), 0, L(""));
    long m = sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
    if (m < 0)
        return 21;
    unsigned n = 0;
    int unlock = 0;
    if (sys(__NR_ioctl, m, (long)PTY_GET_NUMBER, L(&n)) || sys(__NR_ioctl, m, (long)PTY_SET_LOCK, L(&unlock)))
        return 22;
    char path[32] = "/dev/pts/";
    path[9] = (char)('0' + n % 10);
    path[10] = 0;
    if (n >= 10)
        return 23;
    // The slave becomes the session's controlling terminal.
    long s = sys_open(path, O_RDWR | O_NOCTTY);
    if (s < 0 || sys(__NR_ioctl, s, (long)TTY_SET_CTTY, 0) != 0)
        return 24;
    *master = m;
    if (setresuid(1005, 1005, 1005) != 0)
        return 25;
    long fd = sys_open("/tmp/mnt/d/tty", O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return 26;
    if (pwrite((int)fd, buf, 2048, 0) != 2048)
        return 27;
    if (pwrite((int)fd, buf, 1, 2048) != -EDQUOT)
        return 28;
    sys_close((int)fd);
    // The text is queued before the write returns; a read waits for it
    // to cross the pair.
    static const char want[] = "tbd0p1: write failed, user block limit reached.\r\n";
    char got[128] = {};
    long len = 0;
    while (len < (long)sizeof want - 1) {
        long r = sys_read((int)m, got + len, sizeof got - 1 - (size_t)len);
        if (r <= 0)
            return 29;
        len += r;
    }
    if (len != (long)sizeof want - 1 || memcmp(got, want, sizeof want - 1) != 0) {
        sys_write(1, got, (size_t)len);
        return 31;
    }
    // A refusal for another user's quota (1007's full file) is not this
    // terminal's business.
    fd = sys_open("/tmp/mnt/d/other", O_WRONLY);
    if (fd < 0 || pwrite((int)fd, buf, 1, 1024) != -EDQUOT)
        return 32;
    sys_close((int)fd);
    // One warning for this user's one refusal: nothing more to read.
    char more;
    int one = 1;
    if (sys(__NR_ioctl, m, (long)FIONBIO, L(&one)) != 0 || sys_read((int)m, &more, 1) != -EAGAIN)
        return 30;
    return 0;
}

int warning_on_terminal()
{
    CHECK(begin() == 0);
    CHECK(set_limits(1005, 0, 2) == 0);
    // 1007's file, writable by all, at 1007's limit.
    CHECK(set_limits(1007, 0, 1) == 0);
    long fd = sys_open("/tmp/mnt/d/other", O_WRONLY | O_CREAT, 0666);
    CHECK(fd >= 0);
    CHECK(sys(__NR_fchown, fd, 1007, -1) == 0);
    CHECK(sys(__NR_fchmod, fd, 0666) == 0);
    CHECK(pwrite((int)fd, buf, 1024, 0) == 1024);
    sys_close((int)fd);
    long ev = events_socket();
    CHECK(ev >= 0);
    long master = -1;
    int st = in_child(warn_on_tty, &master);
    CHECK(exited_with(st, 0));
    // The netlink group heard both, each about its own user, both caused
    // by 1005.
    warning w;
    CHECK(next_warning(ev, &w) && w.excess == 1005 && w.caused == 1005 && w.warntype == QUOTA_NL_BHARDWARN);
    CHECK(next_warning(ev, &w) && w.excess == 1007 && w.caused == 1005 && w.warntype == QUOTA_NL_BHARDWARN);
    CHECK(!next_warning(ev, &w));
    sys_close((int)ev);
    CHECK(sys_unlink("/tmp/mnt/d/tty") == 0);
    CHECK(sys_unlink("/tmp/mnt/d/other") == 0);
    CHECK(end() == 0);
    return 0;
}

// ---- Writers on several CPUs.

constexpr int WRITERS = 4, FILES = 8;
constexpr long FILE_BYTES = 16 * 1024; // direct blocks only: no map block

int writer(long k)
{
    long uid = 2001 + k;
    if (setresuid(uid, uid, uid) != 0)
        return 2;
    char path[48] = "/tmp/mnt/d/w0-0";
    for (int f = 0; f < FILES; f++) {
        path[12] = (char)('0' + k);
        path[14] = (char)('0' + f);
        long fd = sys_open(path, O_WRONLY | O_CREAT, 0644);
        if (fd < 0)
            return 3;
        // In pieces, so that the writers' allocations interleave.
        for (long off = 0; off < FILE_BYTES; off += 1024)
            if (pwrite((int)fd, buf, 1024, off) != 1024)
                return 4;
        sys_close((int)fd);
    }
    return 0;
}

int parallel_writers()
{
    CHECK(begin() == 0);
    long pids[WRITERS];
    for (int k = 0; k < WRITERS; k++) {
        pids[k] = spawn(writer, k);
        CHECK(pids[k] > 0);
    }
    for (int k = 0; k < WRITERS; k++)
        CHECK(exited_with(reap(pids[k]), 0));
    for (int k = 0; k < WRITERS; k++) {
        if_dqblk q = getq(2001 + k);
        CHECK(q.dqb_curspace == (u64)(FILES * FILE_BYTES));
        CHECK(q.dqb_curinodes == FILES);
    }
    char path[48] = "/tmp/mnt/d/w0-0";
    for (int k = 0; k < WRITERS; k++)
        for (int f = 0; f < FILES; f++) {
            path[12] = (char)('0' + k);
            path[14] = (char)('0' + f);
            CHECK(sys_unlink(path) == 0);
        }
    for (int k = 0; k < WRITERS; k++) {
        if_dqblk q = getq(2001 + k);
        CHECK(q.dqb_curspace == 0 && q.dqb_curinodes == 0);
    }
    // Nobody holds the four records now: reclaim takes them, and the
    // statistics say so.
    long long allocated = read_number_file("/proc/sys/fs/quota/allocated_dquots");
    CHECK(allocated >= WRITERS);
    CHECK(read_number_file("/proc/sys/fs/quota/free_dquots") >= WRITERS);
    CHECK(read_number_file("/proc/sys/fs/quota/warnings") == 1);
    CHECK(write_text_file("/proc/sys/vm/drop_caches", "2") > 0);
    CHECK(read_number_file("/proc/sys/fs/quota/allocated_dquots") <= allocated - WRITERS);
    CHECK(read_number_file("/proc/sys/fs/quota/lookups") > 0);
    CHECK(end() == 0);
    return 0;
}

} // namespace

CASES({"on_and_off", on_and_off}, {"missing_formats", missing_formats},
      {"hard_limit_then_edquot", hard_limit_then_edquot}, {"soft_limit_and_grace", soft_limit_and_grace},
      {"chown_over_limit", chown_over_limit}, {"privileged_ignores_hard_limit", privileged_ignores_hard_limit},
      {"who_reads_whose", who_reads_whose}, {"sync_without_device", sync_without_device},
      {"bad_pointers", bad_pointers}, {"warning_on_terminal", warning_on_terminal},
      {"parallel_writers", parallel_writers})
