// Filesystem statistics: the record sizes statfs64 accepts, the flag word
// built from the mount, the native record's refusal of what its 32-bit
// counters cannot hold (with "unknown" passing through), a filesystem
// without statistics, and ustat by device number.
//
// The counters come from a ramfs instance whose superblock operations the
// case swaps for a copy with its own statfs slot, answering whatever the
// row puts in `answer`.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kdev_t.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/mount.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/statfs.h>

#include "../mm/vm_fixture.h"
#include "path_ops.h"

using namespace path_ops;

namespace {

constexpr unsigned long HOLE = 0x1000; // user range, never mapped
constexpr unsigned int RAMFS_MAGIC = 0x858458f6;

long statfs_k(const char *name, struct statfs *buf)
{
    kernel_ds_scope ds;
    return sys_statfs(name, buf);
}

long statfs64_k(const char *name, size_t sz, struct statfs64 *buf)
{
    kernel_ds_scope ds;
    return sys_statfs64(name, sz, buf);
}

long ustat_k(u32 dev, struct ustat *buf)
{
    kernel_ds_scope ds;
    return sys_ustat(dev, buf);
}

struct kstatfs answer;

int answer_statfs(struct dentry *, struct kstatfs *buf)
{
    *buf = answer;
    return 0;
}

// A ramfs mounted at `dir` whose statistics the case decides.
class probe_mount {
public:
    probe_mount(ktest *t, const char *dir, bool with_statfs) : dir_(dir)
    {
        do_mkdir(dir);
        if (do_mount("none", dir, "ramfs", 0)) {
            KT_EXPECT(t, !"mount failed");
            return;
        }
        struct vfsmount *mnt = mount_of(dir);
        sb_ = mnt ? mnt->mnt_sb : nullptr;
        if (!sb_)
            return;
        saved_ = sb_->s_op;
        ops_ = *saved_;
        ops_.statfs = with_statfs ? answer_statfs : nullptr;
        sb_->s_op = &ops_;
    }
    ~probe_mount()
    {
        if (sb_) {
            sb_->s_op = saved_;
            do_umount(dir_);
        }
        do_rmdir(dir_);
    }
    struct super_block *sb() const { return sb_; }
    probe_mount(const probe_mount &) = delete;
    probe_mount &operator=(const probe_mount &) = delete;

private:
    const char *dir_;
    struct super_block *sb_ = nullptr;
    const struct super_operations *saved_ = nullptr;
    struct super_operations ops_ = {};
};

// statfs64's size argument must be the record's; both records of a
// plain ramfs; the flag word: always valid, the rest from the mount (and
// synchronous/mandatory locking from the superblock).
void record_sizes_and_flag_word(ktest *t)
{
    do_mkdir("/kt_sf");
    do_mkdir("/kt_sf/plain");
    do_mkdir("/kt_sf/flags");
    KT_EXPECT_EQ(t, do_mount("none", "/kt_sf/plain", "ramfs", 0), 0);
    const unsigned long many = MOUNT_RDONLY | MOUNT_NOSUID | MOUNT_NODEV | MOUNT_NOEXEC | MOUNT_NOATIME |
                               MOUNT_NODIRATIME | MOUNT_SYNCHRONOUS | MOUNT_MANDLOCK;
    KT_EXPECT_EQ(t, do_mount("none", "/kt_sf/flags", "ramfs", many), 0);
    int fd = (int)do_open("/kt_sf/plain", O_RDONLY | O_DIRECTORY);

    struct statfs64 s64;
    struct statfs s;
    KT_EXPECT_EQ(t, statfs64_k("/kt_sf/plain", 64, &s64), -EINVAL);
    KT_EXPECT_EQ(t, statfs64_k("/kt_sf/plain", 88, &s64), -EINVAL);
    KT_EXPECT_EQ(t, statfs64_k("/kt_sf/plain", 0, &s64), -EINVAL);
    {
        kernel_ds_scope ds;
        KT_EXPECT_EQ(t, sys_fstatfs64((unsigned int)fd, 64, &s64), -EINVAL);
        KT_EXPECT_EQ(t, sys_fstatfs64((unsigned int)fd, 84, &s64), 0);
        KT_EXPECT_EQ(t, s64.f_type, RAMFS_MAGIC);
        KT_EXPECT_EQ(t, sys_fstatfs((unsigned int)fd, &s), 0);
        KT_EXPECT_EQ(t, s.f_type, RAMFS_MAGIC);
        KT_EXPECT_EQ(t, sys_fstatfs(999, &s), -EBADF);
    }

    memset(&s64, 0xAA, sizeof(s64));
    KT_EXPECT_EQ(t, statfs64_k("/kt_sf/plain", 84, &s64), 0);
    KT_EXPECT_EQ(t, s64.f_type, RAMFS_MAGIC);
    KT_EXPECT_EQ(t, s64.f_bsize, 4096);
    KT_EXPECT_EQ(t, s64.f_frsize, 4096); // none given: the block size
    KT_EXPECT_EQ(t, s64.f_namelen, 255);
    KT_EXPECT_EQ(t, s64.f_blocks, 0);
    KT_EXPECT_EQ(t, s64.f_spare[3], 0);
    memset(&s, 0xAA, sizeof(s));
    KT_EXPECT_EQ(t, statfs_k("/kt_sf/plain", &s), 0);
    KT_EXPECT_EQ(t, s.f_type, RAMFS_MAGIC);
    KT_EXPECT_EQ(t, s.f_frsize, 4096);
    KT_EXPECT_EQ(t, s.f_flags, s64.f_flags);

    // The relatime default is the mount's to choose; everything else is
    // fixed by the flags asked for.
    struct vfsmount *plain = mount_of("/kt_sf/plain"), *flagged = mount_of("/kt_sf/flags");
    if (plain && flagged) {
        unsigned int rel_plain = (plain->mnt_flags & MNTF_RELATIME) ? ST_RELATIME : 0;
        unsigned int rel_flagged = (flagged->mnt_flags & MNTF_RELATIME) ? ST_RELATIME : 0;
        KT_EXPECT_EQ(t, s.f_flags, ST_VALID | rel_plain);
        KT_EXPECT_EQ(t, statfs_k("/kt_sf/flags", &s), 0);
        KT_EXPECT_EQ(t, s.f_flags, ST_VALID | ST_RDONLY | ST_NOSUID | ST_NODEV | ST_NOEXEC | ST_NOATIME |
                                       ST_NODIRATIME | ST_SYNCHRONOUS | ST_MANDLOCK | rel_flagged);
    }

    do_close(fd);
    do_umount("/kt_sf/flags");
    do_umount("/kt_sf/plain");
    do_rmdir("/kt_sf/flags");
    do_rmdir("/kt_sf/plain");
    do_rmdir("/kt_sf");
}

// The native record: counters and sizes that need more than 32 bits are
// refused, except the file counts' "unknown" (all ones); the 64-bit
// record copies everything as it came.
void native_record_overflow(ktest *t)
{
    probe_mount m(t, "/kt_sfo", true);
    if (!m.sb())
        return;
    constexpr u64 BIG = 0x100000000ull, ALL = ~0ull;
    const struct {
        const char *what;
        s32 bsize, frsize;
        u64 blocks, bfree, bavail, files, ffree;
        long result;
    } rows[] = {
        {"all fit", 4096, 0, 0xFFFFFFFF, 7, 6, 100, 50, 0},
        {"blocks past 32 bits", 4096, 0, BIG, 0, 0, 0, 0, -EOVERFLOW},
        {"free blocks past 32 bits", 4096, 0, BIG + 1, BIG, 0, 0, 0, -EOVERFLOW},
        {"available blocks past 32 bits", 4096, 0, 1, 1, BIG, 0, 0, -EOVERFLOW},
        {"negative block size", -4096, 0, 1, 1, 1, 0, 0, -EOVERFLOW},
        {"negative fragment size", 4096, -1, 1, 1, 1, 0, 0, -EOVERFLOW},
        {"files unknown", 4096, 0, 1, 1, 1, ALL, 5, 0},
        {"free files unknown", 4096, 0, 1, 1, 1, 5, ALL, 0},
        {"files past 32 bits", 4096, 0, 1, 1, 1, BIG, 5, -EOVERFLOW},
        {"free files past 32 bits", 4096, 0, 1, 1, 1, 5, ALL - 1, -EOVERFLOW},
    };
    for (const auto &row : rows) {
        answer = {};
        answer.f_type = 0x1234;
        answer.f_bsize = row.bsize;
        answer.f_frsize = row.frsize;
        answer.f_blocks = row.blocks;
        answer.f_bfree = row.bfree;
        answer.f_bavail = row.bavail;
        answer.f_files = row.files;
        answer.f_ffree = row.ffree;
        answer.f_fsid[0] = 11;
        answer.f_fsid[1] = 12;
        answer.f_namelen = 99;
        answer.f_spare[0] = 0x5151; // never shown in the native record
        struct statfs s;
        memset(&s, 0xAA, sizeof(s));
        long r = statfs_k("/kt_sfo", &s);
        if (r != row.result) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", row.what, r, row.result);
            continue;
        }
        if (r == 0 && (s.f_type != 0x1234 || s.f_blocks != (u32)row.blocks || s.f_files != (u32)row.files ||
                       s.f_ffree != (u32)row.ffree || s.f_fsid[0] != 11 || s.f_fsid[1] != 12 || s.f_namelen != 99 ||
                       s.f_frsize != (u32)(row.frsize ? row.frsize : row.bsize) || s.f_spare[0] != 0 ||
                       s.f_spare[3] != 0))
            ktest_fail(t, __FILE__, __LINE__, "%s: fields wrong", row.what);
        struct statfs64 s64;
        KT_EXPECT_EQ(t, statfs64_k("/kt_sfo", sizeof(s64), &s64), 0);
        if (s64.f_blocks != row.blocks || s64.f_bfree != row.bfree || s64.f_bavail != row.bavail ||
            s64.f_files != row.files || s64.f_ffree != row.ffree || (s32)s64.f_bsize != row.bsize ||
            s64.f_spare[0] != 0x5151)
            ktest_fail(t, __FILE__, __LINE__, "%s: 64-bit record differs", row.what);
    }
}

// A filesystem without statistics; ustat by the device number in the
// 64-bit records' encoding.
void without_statfs_and_ustat(ktest *t)
{
    struct statfs s;
    struct ustat u;
    {
        probe_mount m(t, "/kt_sfn", false);
        if (!m.sb())
            return;
        KT_EXPECT_EQ(t, statfs_k("/kt_sfn", &s), -ENOSYS);
        KT_EXPECT_EQ(t, ustat_k(new_encode_dev(m.sb()->s_dev), &u), -ENOSYS);
    }
    probe_mount m(t, "/kt_sfu", true);
    if (!m.sb())
        return;
    answer = {};
    answer.f_bsize = 4096;
    answer.f_bfree = 0x100000007ull; // cut to 32 bits
    answer.f_ffree = 0x300000009ull;
    memset(&u, 0xAA, sizeof(u));
    KT_EXPECT_EQ(t, ustat_k(new_encode_dev(m.sb()->s_dev), &u), 0);
    KT_EXPECT_EQ(t, u.f_tfree, 7);
    KT_EXPECT_EQ(t, u.f_tinode, 9);
    const char zero[12] = {};
    KT_EXPECT(t, memcmp(u.f_fname, zero, 6) == 0 && memcmp(u.f_fpack, zero, 6) == 0);
    // No superblock has this device.
    KT_EXPECT_EQ(t, ustat_k(new_encode_dev(MKDEV(4000, 0x12345)), &u), -EINVAL);
}

// Records written to user memory that faults.
void user_buffers(ktest *t)
{
    probe_mount m(t, "/kt_sfb", true);
    if (!m.sb())
        return;
    answer = {};
    answer.f_bsize = 4096;
    int fd = (int)do_open("/kt_sfb", O_RDONLY | O_DIRECTORY);
    mm_segment_t saved = get_fs();
    set_fs(USER_DS);
    vm_test_space s{};
    if (!vm_space_begin_case(t, &s)) {
        unsigned long u = vm_map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
        KT_EXPECT(t, !IS_ERR_VALUE(u));
        char *name = (char *)u;
        KT_EXPECT_EQ(t, copy_to_user(name, "/kt_sfb", 8), 0);
        KT_EXPECT_EQ(t, sys_statfs(name, (struct statfs *)(u + 64)), 0);
        KT_EXPECT_EQ(t, sys_statfs(name, (struct statfs *)HOLE), -EFAULT);
        KT_EXPECT_EQ(t, sys_statfs64(name, 84, (struct statfs64 *)HOLE), -EFAULT);
        KT_EXPECT_EQ(t, sys_fstatfs((unsigned int)fd, (struct statfs *)HOLE), -EFAULT);
        KT_EXPECT_EQ(t, sys_fstatfs64((unsigned int)fd, 84, (struct statfs64 *)PAGE_OFFSET), -EFAULT);
        KT_EXPECT_EQ(t, sys_ustat(new_encode_dev(m.sb()->s_dev), (struct ustat *)HOLE), -EFAULT);
        vm_space_end(&s);
    }
    set_fs(saved);
    do_close(fd);
}

} // namespace

KTEST_SUITE(statfs, KTEST_CASE(record_sizes_and_flag_word), KTEST_CASE(native_record_overflow),
            KTEST_CASE(without_statfs_and_ustat), KTEST_CASE(user_buffers));
