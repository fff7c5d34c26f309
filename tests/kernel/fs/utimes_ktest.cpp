// Setting file times: utimensat's "now" and "omit" per time, the value
// checks of each call (nanoseconds, microseconds), which file a request
// reaches (links, descriptors), and who may do what: "now" for anyone
// who may write, explicit times only for the owner or CAP_FOWNER.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/time.h>
#include <uapi/tovix/utime.h>

#include "../mm/vm_fixture.h"
#include "path_ops.h"
#include "scoped_creds.h"

using namespace path_ops;

namespace {

constexpr unsigned long HOLE = 0x1000; // user range, never mapped

long utimensat_k(int dfd, const char *name, const struct timespec *ts, int flags)
{
    kernel_ds_scope ds;
    return sys_utimensat(dfd, name, (struct timespec *)ts, flags);
}

long futimesat_k(int dfd, const char *name, const struct timeval *tv)
{
    kernel_ds_scope ds;
    return sys_futimesat(dfd, name, (struct timeval *)tv);
}

long utimes_k(const char *name, const struct timeval *tv)
{
    kernel_ds_scope ds;
    return sys_utimes(name, (struct timeval *)tv);
}

long utime_k(const char *name, const struct utimbuf *b)
{
    kernel_ds_scope ds;
    return sys_utime(name, (struct utimbuf *)b);
}

// The times a case starts from: far in the past, so "now" stands out.
void set_old_times(struct inode *inode)
{
    inode->i_atime = {100, 1};
    inode->i_mtime = {200, 2};
    inode->i_ctime = {300, 3};
}

bool ts_eq(struct timespec a, struct timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
bool ts_ge(struct timespec a, struct timespec b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// What a time should be after the call: as it was, "now" (not before
// the sample taken before the call), or a given value.
enum kind { KEPT, NOW, GIVEN };

bool time_is(struct timespec got, kind k, struct timespec old, struct timespec given, struct timespec before)
{
    switch (k) {
    case KEPT:
        return ts_eq(got, old);
    case NOW:
        return ts_ge(got, before);
    case GIVEN:
        return ts_eq(got, given);
    }
    return false;
}

// utimensat, one row per pair of requests.
void now_and_omit_per_time(ktest *t)
{
    do_mkdir("/kt_ut");
    do_mkfile("/kt_ut/f");
    struct inode *inode = inode_of("/kt_ut/f");
    if (!inode) {
        KT_EXPECT(t, !"no file");
        return;
    }
    const struct timespec A = {4000, 999999999}, M = {5000, 0};
    const struct {
        const char *what;
        struct timespec ts[2];
        bool null_times;
        long result;
        kind atime, mtime, ctime;
    } rows[] = {
        {"both omitted", {{1, UTIME_OMIT}, {2, UTIME_OMIT}}, false, 0, KEPT, KEPT, KEPT},
        {"both now", {{1, UTIME_NOW}, {2, UTIME_NOW}}, false, 0, NOW, NOW, NOW},
        {"no times", {}, true, 0, NOW, NOW, NOW},
        {"atime now, mtime omitted", {{1, UTIME_NOW}, {0, UTIME_OMIT}}, false, 0, NOW, KEPT, NOW},
        {"atime omitted, mtime given", {{0, UTIME_OMIT}, M}, false, 0, KEPT, GIVEN, NOW},
        {"both given", {A, M}, false, 0, GIVEN, GIVEN, NOW},
        {"atime given, mtime now", {A, {7, UTIME_NOW}}, false, 0, GIVEN, NOW, NOW},
        {"nanoseconds of a second", {{4000, 1000000000}, M}, false, -EINVAL, KEPT, KEPT, KEPT},
        {"negative nanoseconds", {A, {5000, -1}}, false, -EINVAL, KEPT, KEPT, KEPT},
        {"one below the special values", {A, {5000, UTIME_OMIT - 1}}, false, -EINVAL, KEPT, KEPT, KEPT},
    };
    for (const auto &row : rows) {
        set_old_times(inode);
        const struct timespec old_a = inode->i_atime, old_m = inode->i_mtime, old_c = inode->i_ctime;
        const struct timespec before = current_fs_time(inode->i_sb);
        long r = utimensat_k(AT_FDCWD, "/kt_ut/f", row.null_times ? nullptr : row.ts, 0);
        if (r != row.result)
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", row.what, r, row.result);
        if (!time_is(inode->i_atime, row.atime, old_a, row.ts[0], before) ||
            !time_is(inode->i_mtime, row.mtime, old_m, row.ts[1], before) ||
            !time_is(inode->i_ctime, row.ctime, old_c, {}, before))
            ktest_fail(t, __FILE__, __LINE__, "%s: atime %ld.%ld mtime %ld.%ld ctime %ld.%ld", row.what,
                       inode->i_atime.tv_sec, inode->i_atime.tv_nsec, inode->i_mtime.tv_sec, inode->i_mtime.tv_nsec,
                       inode->i_ctime.tv_sec, inode->i_ctime.tv_nsec);
    }

    // Both omitted: not even the name is looked at.
    const struct timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    KT_EXPECT_EQ(t, utimensat_k(AT_FDCWD, "/kt_ut/missing", omit, 0), 0);
    KT_EXPECT_EQ(t, utimensat_k(AT_FDCWD, "/kt_ut/missing", now, 0), -ENOENT);
    KT_EXPECT_EQ(t, utimensat_k(AT_FDCWD, "/kt_ut/missing", nullptr, 0), -ENOENT);
    do_unlink("/kt_ut/f");
    do_rmdir("/kt_ut");
}

// Which file a request reaches: the link or its target, a name relative
// to a directory descriptor, or the descriptor itself (no name).
void which_file_is_changed(ktest *t)
{
    do_mkdir("/kt_uw");
    do_mkfile("/kt_uw/f");
    do_symlink("f", "/kt_uw/l");
    struct inode *f = inode_of("/kt_uw/f");
    struct path lp;
    if (!f || kern_path("/kt_uw/l", 0, &lp)) {
        KT_EXPECT(t, !"no files");
        return;
    }
    struct inode *l = lp.dentry->d_inode;
    path_put(&lp);
    int dir = (int)do_open("/kt_uw", O_RDONLY | O_DIRECTORY);
    int ffd = (int)do_open("/kt_uw/f", O_RDONLY);
    const struct timespec T[2] = {{7000, 7}, {8000, 8}};

    const struct {
        const char *what;
        int dfd;
        const char *name;
        int flags;
        long result;
        struct inode *changed; // null: neither
    } rows[] = {
        {"link followed", AT_FDCWD, "/kt_uw/l", 0, 0, f},
        {"link itself", AT_FDCWD, "/kt_uw/l", AT_SYMLINK_NOFOLLOW, 0, l},
        {"relative to a directory", dir, "l", AT_SYMLINK_NOFOLLOW, 0, l},
        {"the descriptor itself", ffd, nullptr, 0, 0, f},
        {"descriptor and no-follow", ffd, nullptr, AT_SYMLINK_NOFOLLOW, -EINVAL, nullptr},
        {"bad descriptor", 999, nullptr, 0, -EBADF, nullptr},
        {"other flag bits", AT_FDCWD, "/kt_uw/f", 0x200, -EINVAL, nullptr},
        {"empty-path flag is not ours", AT_FDCWD, "/kt_uw/f", AT_EMPTY_PATH, -EINVAL, nullptr},
    };
    for (const auto &row : rows) {
        set_old_times(f);
        set_old_times(l);
        long r = utimensat_k(row.dfd, row.name, T, row.flags);
        bool f_set = ts_eq(f->i_mtime, T[1]) && ts_eq(f->i_atime, T[0]);
        bool l_set = ts_eq(l->i_mtime, T[1]) && ts_eq(l->i_atime, T[0]);
        if (r != row.result || f_set != (row.changed == f) || l_set != (row.changed == l))
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld, target changed %d, link changed %d", row.what, r, f_set, l_set);
    }
    // A relative name of utimes' family goes through futimesat's descriptor.
    const struct timeval tv[2] = {{9000, 1}, {9001, 2}};
    KT_EXPECT_EQ(t, futimesat_k(dir, "f", tv), 0);
    KT_EXPECT_EQ(t, f->i_mtime.tv_sec, 9001);

    do_close(ffd);
    do_close(dir);
    do_unlink("/kt_uw/l");
    do_unlink("/kt_uw/f");
    do_rmdir("/kt_uw");
}

// utimes and futimesat take microseconds (0..999999, checked before the
// conversion); utime takes whole seconds.
void microseconds_and_seconds(ktest *t)
{
    do_mkfile("/kt_uu");
    struct inode *inode = inode_of("/kt_uu");
    if (!inode) {
        KT_EXPECT(t, !"no file");
        return;
    }
    const struct {
        const char *what;
        struct timeval tv[2];
        long result;
        long a_nsec, m_nsec;
    } rows[] = {
        {"a million microseconds", {{10, 1000000}, {20, 0}}, -EINVAL, 0, 0},
        {"negative microseconds", {{10, 0}, {20, -1}}, -EINVAL, 0, 0},
        {"largest microseconds", {{10, 999999}, {20, 0}}, 0, 999999000, 0},
        {"small microseconds", {{10, 1}, {20, 500000}}, 0, 1000, 500000000},
    };
    for (const auto &row : rows) {
        set_old_times(inode);
        long r = utimes_k("/kt_uu", row.tv);
        if (r != row.result) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", row.what, r, row.result);
            continue;
        }
        if (r)
            KT_EXPECT(t, inode->i_atime.tv_sec == 100 && inode->i_mtime.tv_sec == 200);
        else if (inode->i_atime.tv_sec != 10 || inode->i_atime.tv_nsec != row.a_nsec || inode->i_mtime.tv_sec != 20 ||
                 inode->i_mtime.tv_nsec != row.m_nsec)
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld.%ld %ld.%ld", row.what, inode->i_atime.tv_sec,
                       inode->i_atime.tv_nsec, inode->i_mtime.tv_sec, inode->i_mtime.tv_nsec);
    }

    set_old_times(inode);
    struct timespec before = current_fs_time(inode->i_sb);
    KT_EXPECT_EQ(t, utimes_k("/kt_uu", nullptr), 0);
    KT_EXPECT(t, ts_ge(inode->i_mtime, before) && ts_ge(inode->i_atime, before));

    const struct utimbuf b = {111, 222};
    KT_EXPECT_EQ(t, utime_k("/kt_uu", &b), 0);
    KT_EXPECT(t, ts_eq(inode->i_atime, {111, 0}) && ts_eq(inode->i_mtime, {222, 0}));
    set_old_times(inode);
    before = current_fs_time(inode->i_sb);
    KT_EXPECT_EQ(t, utime_k("/kt_uu", nullptr), 0);
    KT_EXPECT(t, ts_ge(inode->i_mtime, before));
    do_unlink("/kt_uu");
}

// Who may set times: "now" (both, or no times) needs write permission
// unless the caller owns the file or has CAP_FOWNER; anything else needs
// ownership or CAP_FOWNER; an immutable file refuses both.
void who_may_set_times(ktest *t)
{
    do_mkdir("/kt_up");
    do_mkfile("/kt_up/f");
    struct inode *inode = inode_of("/kt_up/f");
    if (!inode) {
        KT_EXPECT(t, !"no file");
        return;
    }
    inode->i_uid = KUIDT_INIT(1000);
    inode->i_gid = KGIDT_INIT(1000);
    const struct timespec given[2] = {{4000, 0}, {5000, 0}};
    const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    const struct timespec now_omit[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    enum req { NONE, BOTH_NOW, NOW_OMIT, GIVEN_TIMES };
    const struct {
        const char *what;
        umode_t mode;
        uid_t uid; // 0: the test thread's own (root) credentials
        bool fowner;
        bool immutable;
        req request;
        long result;
    } rows[] = {
        {"other user, may write: no times", 0666, 2000, false, false, NONE, 0},
        {"other user, may write: both now", 0666, 2000, false, false, BOTH_NOW, 0},
        {"other user, may not write: no times", 0644, 2000, false, false, NONE, -EACCES},
        {"other user, may not write: both now", 0644, 2000, false, false, BOTH_NOW, -EACCES},
        {"other user, may write: given times", 0666, 2000, false, false, GIVEN_TIMES, -EPERM},
        {"other user, may write: now and omit", 0666, 2000, false, false, NOW_OMIT, -EPERM},
        {"owner, may not write: no times", 0444, 1000, false, false, NONE, 0},
        {"owner, may not write: given times", 0444, 1000, false, false, GIVEN_TIMES, 0},
        {"CAP_FOWNER, may not write: no times", 0600, 2000, true, false, NONE, 0},
        {"CAP_FOWNER: given times", 0600, 2000, true, false, GIVEN_TIMES, 0},
        {"immutable, root: no times", 0666, 0, false, true, NONE, -EACCES},
        {"immutable, root: given times", 0666, 0, false, true, GIVEN_TIMES, -EPERM},
    };
    for (const auto &row : rows) {
        inode->i_mode = S_IFREG | row.mode;
        if (row.immutable)
            inode->i_flags |= IFL_IMMUTABLE;
        set_old_times(inode);
        const struct timespec *ts = row.request == NONE       ? nullptr
                                    : row.request == BOTH_NOW ? now
                                    : row.request == NOW_OMIT ? now_omit
                                                              : given;
        long r;
        if (row.uid) {
            as_user u(row.uid, row.fowner);
            KT_EXPECT(t, u.ok());
            r = utimensat_k(AT_FDCWD, "/kt_up/f", ts, 0);
        } else {
            r = utimensat_k(AT_FDCWD, "/kt_up/f", ts, 0);
        }
        inode->i_flags &= ~IFL_IMMUTABLE;
        bool changed = inode->i_mtime.tv_sec != 200;
        if (r != row.result || changed != (row.result == 0))
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld (times %s)", row.what, r, row.result,
                       changed ? "changed" : "kept");
    }

    // A read-only mount refuses before any of that.
    do_mkdir("/kt_up/ro");
    KT_EXPECT_EQ(t, do_mount("none", "/kt_up/ro", "ramfs", MS_RDONLY), 0);
    KT_EXPECT_EQ(t, utimensat_k(AT_FDCWD, "/kt_up/ro", nullptr, 0), -EROFS);
    KT_EXPECT_EQ(t, utimensat_k(AT_FDCWD, "/kt_up/ro", given, 0), -EROFS);
    KT_EXPECT_EQ(t, do_umount("/kt_up/ro"), 0);
    do_rmdir("/kt_up/ro");

    inode->i_mode = S_IFREG | 0644;
    do_unlink("/kt_up/f");
    do_rmdir("/kt_up");
}

// Times read from user memory that faults.
void user_buffers(ktest *t)
{
    do_mkfile("/kt_ub");
    mm_segment_t saved = get_fs();
    set_fs(USER_DS);
    vm_test_space s{};
    if (!vm_space_begin_case(t, &s)) {
        unsigned long u = vm_map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
        KT_EXPECT(t, !IS_ERR_VALUE(u));
        char *name = (char *)u;
        KT_EXPECT_EQ(t, copy_to_user(name, "/kt_ub", 7), 0);
        KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, name, (struct timespec *)HOLE, 0), -EFAULT);
        KT_EXPECT_EQ(t, sys_utimes(name, (struct timeval *)HOLE), -EFAULT);
        KT_EXPECT_EQ(t, sys_futimesat(AT_FDCWD, name, (struct timeval *)HOLE), -EFAULT);
        KT_EXPECT_EQ(t, sys_utime(name, (struct utimbuf *)HOLE), -EFAULT);
        KT_EXPECT_EQ(t, sys_utime(name, (struct utimbuf *)PAGE_OFFSET), -EFAULT);
        // The same from good memory.
        const struct timespec ts[2] = {{50, 0}, {60, 0}};
        KT_EXPECT_EQ(t, copy_to_user(name + 16, ts, sizeof(ts)), 0);
        KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, name, (struct timespec *)(name + 16), 0), 0);
        KT_EXPECT_EQ(t, inode_of("/kt_ub")->i_mtime.tv_sec, 60);
        vm_space_end(&s);
    }
    set_fs(saved);
    do_unlink("/kt_ub");
}

} // namespace

KTEST_SUITE(utimes, KTEST_CASE(now_and_omit_per_time), KTEST_CASE(which_file_is_changed),
            KTEST_CASE(microseconds_and_seconds), KTEST_CASE(who_may_set_times), KTEST_CASE(user_buffers));
