// ioctl on a stand-alone file: the commands every file answers as a table
// (close-on-exec, non-blocking, asynchronous mode, size queries, block
// size, freezing without the filesystem's support), those of regular files
// (bytes readable, block mapping, preallocation), the file's own command
// slot with its no-such-command answer, and extent maps through an inode
// operation that reports three extents.
#include <initializer_list>

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/falloc.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/fiemap.h>
#include <uapi/tovix/ioctls.h>

#include "../mm/vm_fixture.h"
#include "file_fixture.h"

namespace {

constexpr unsigned long HOLE = 0x1000;

struct ioctl_case {
    ktest *t;
    mm_segment_t saved_fs;
    file_fixture f;
    files_guard g;
    vm_test_space s{};
    unsigned long ubuf = 0; // 2 pages
    unsigned int fd = 0;
    bool ok = false;
    explicit ioctl_case(ktest *t_) : t(t_), saved_fs(get_fs())
    {
        set_fs(USER_DS);
        if (file_fixture_begin(t, &f, FM_READ | FM_WRITE))
            return;
        if (vm_space_begin_case(t, &s))
            return;
        ubuf = vm_map_anon(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE);
        int n = file_fixture_install(&f, 0);
        fd = (unsigned int)n;
        ok = g.ok() && !IS_ERR_VALUE(ubuf) && n >= 0;
        KT_EXPECT(t, ok);
    }
    ~ioctl_case()
    {
        g.release();
        if (s.mm)
            vm_space_end(&s);
        file_fixture_end(t, &f);
        set_fs(saved_fs);
    }
    template <typename T> T get(unsigned long off = 0)
    {
        T v{};
        if (copy_from_user(&v, (void *)(ubuf + off), sizeof(v)))
            ktest_fail(t, __FILE__, __LINE__, "user buffer unreadable");
        return v;
    }
    template <typename T> void put(T v, unsigned long off = 0)
    {
        if (copy_to_user((void *)(ubuf + off), &v, sizeof(v)))
            ktest_fail(t, __FILE__, __LINE__, "user buffer unwritable");
    }
};

void generic_commands(ktest *t)
{
    ioctl_case c(t);
    if (!c.ok)
        return;
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FIOCLEX, 0), 0);
    KT_EXPECT(t, get_close_on_exec(c.fd));
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FIONCLEX, 0), 0);
    KT_EXPECT(t, !get_close_on_exec(c.fd));

    const struct {
        int value;
        bool nonblock;
    } nbio[] = {{1, true}, {0, false}, {-7, true}, {0, false}};
    for (const auto &k : nbio) {
        c.put(k.value);
        KT_EXPECT_EQ(t, sys_ioctl(c.fd, FIONBIO, c.ubuf), 0);
        KT_EXPECT_EQ(t, (c.f.file->f_flags & O_NONBLOCK) != 0, k.nonblock);
    }
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FIONBIO, HOLE), -EFAULT);

    // Asynchronous mode without a fasync slot: refused only when it would
    // change something.
    c.put(0);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FIOASYNC, c.ubuf), 0);
    c.put(1);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FIOASYNC, c.ubuf), -ENOTTY);
    c.f.fops.fasync = file_fixture_fasync;
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FIOASYNC, c.ubuf), 0);
    KT_EXPECT(t, (c.f.file->f_flags & FASYNC) && c.f.fasync_list);
    c.put(0);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FIOASYNC, c.ubuf), 0);
    KT_EXPECT(t, !(c.f.file->f_flags & FASYNC) && !c.f.fasync_list);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FIOASYNC, HOLE), -EFAULT);

    // Bytes used, 64 bits; the block size as an int.
    c.f.inode->i_blocks = 3;
    c.f.inode->i_bytes = 100;
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FIOQSIZE, c.ubuf), 0);
    KT_EXPECT_EQ(t, c.get<long long>(), 3 * 512 + 100);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FIGETBSZ, c.ubuf), 0);
    KT_EXPECT_EQ(t, c.get<int>(), 4096);
    // Freezing needs the filesystem's operation (the caller is privileged).
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FIFREEZE, 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, sys_ioctl(900, FIOCLEX, 0), -EBADF);
}

void regular_file_commands(ktest *t)
{
    ioctl_case c(t);
    if (!c.ok)
        return;
    file_fixture_set_size(&c.f, 100);
    // Bytes readable from the position: negative past the end.
    const struct {
        loff_t pos;
        int want;
    } nread[] = {{0, 100}, {40, 60}, {100, 0}, {150, -50}};
    for (const auto &k : nread) {
        c.f.file->f_pos = k.pos;
        KT_EXPECT_EQ(t, sys_ioctl(c.fd, FIONREAD, c.ubuf), 0);
        KT_EXPECT_EQ(t, c.get<int>(), k.want);
    }
    // No block mapping in this file's mapping.
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FIBMAP, c.ubuf), -EINVAL);

    // Preallocation: the start is relative to the origin; the range goes
    // to fallocate with the keep-size mode.
    struct space_resv sr = {};
    sr.l_whence = SEEK_CUR;
    sr.l_start = 10;
    sr.l_len = 500;
    c.f.file->f_pos = 30;
    c.put(sr);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FS_IOC_RESVSP64, c.ubuf), 0);
    KT_EXPECT(t, c.f.fallocate_args[0] == FALLOC_FL_KEEP_SIZE && c.f.fallocate_args[1] == 40 &&
                     c.f.fallocate_args[2] == 500);
    sr.l_whence = SEEK_END;
    sr.l_start = -20;
    c.put(sr);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FS_IOC_RESVSP, c.ubuf), 0);
    KT_EXPECT_EQ(t, c.f.fallocate_args[1], 80);
    sr.l_whence = 3;
    c.put(sr);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FS_IOC_RESVSP64, c.ubuf), -EINVAL);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FS_IOC_RESVSP64, HOLE), -EFAULT);

    // Everything else is the file's: its answer, except that "no such
    // command" becomes ENOTTY, as it is without the slot.
    const struct {
        long slot;
        long want;
    } own[] = {{0, 0}, {42, 42}, {-EPERM, -EPERM}, {-ENOIOCTLCMD, -ENOTTY}};
    for (const auto &k : own) {
        c.f.ioctl_result = k.slot;
        KT_EXPECT_EQ(t, sys_ioctl(c.fd, 0x1234, 0), k.want);
    }
    c.f.fops.unlocked_ioctl = nullptr;
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, 0x1234, 0), -ENOTTY);
    // Not a regular file: the regular-file commands are the file's too.
    c.f.inode->i_mode = S_IFCHR | 0600;
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FIONREAD, c.ubuf), -ENOTTY);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FIOQSIZE, c.ubuf), -ENOTTY);
    c.f.inode->i_mode = S_IFREG | 0644;
}

// Three extents of 4 KiB at 0, 8 KiB and 16 KiB, the last one marked so.
int three_extents(struct inode *, struct fiemap_extent_info *info, u64, u64)
{
    int ret = fiemap_check_flags(info, FIEMAP_FLAG_SYNC);
    if (ret)
        return ret;
    for (u64 i = 0; i < 3; i++) {
        ret = fiemap_fill_next_extent(info, i * 8192, 0x100000 + i * 4096, 4096,
                                      (i == 2 ? FIEMAP_EXTENT_LAST : 0) | (i == 1 ? FIEMAP_EXTENT_DELALLOC : 0));
        if (ret)
            return ret < 0 ? ret : 0;
    }
    return 0;
}

void extent_maps(ktest *t)
{
    ioctl_case c(t);
    if (!c.ok)
        return;
    struct fiemap fm = {};
    fm.fm_length = 1 << 20;
    c.put(fm);
    // No extent operation: not supported.
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FS_IOC_FIEMAP, c.ubuf), -EOPNOTSUPP);
    c.f.iops.fiemap = three_extents;

    // Counting only.
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FS_IOC_FIEMAP, c.ubuf), 0);
    KT_EXPECT_EQ(t, c.get<struct fiemap>().fm_mapped_extents, 3);

    // Room for two: two written, in order, with the implied flags.
    fm.fm_extent_count = 2;
    c.put(fm);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FS_IOC_FIEMAP, c.ubuf), 0);
    KT_EXPECT_EQ(t, c.get<struct fiemap>().fm_mapped_extents, 2);
    auto e1 = c.get<struct fiemap_extent>(sizeof(struct fiemap) + sizeof(struct fiemap_extent));
    KT_EXPECT(t, e1.fe_logical == 8192 && e1.fe_physical == 0x101000 && e1.fe_length == 4096);
    KT_EXPECT_EQ(t, e1.fe_flags, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN);

    // Unsupported request flags come back in fm_flags.
    fm.fm_flags = FIEMAP_FLAG_XATTR | FIEMAP_FLAG_SYNC;
    c.put(fm);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FS_IOC_FIEMAP, c.ubuf), -EBADR);
    KT_EXPECT_EQ(t, c.get<struct fiemap>().fm_flags, FIEMAP_FLAG_XATTR);

    // Bad ranges and arrays.
    fm.fm_flags = 0;
    fm.fm_length = 0;
    c.put(fm);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FS_IOC_FIEMAP, c.ubuf), -EINVAL);
    fm.fm_length = 4096;
    fm.fm_extent_count = 76695845;
    c.put(fm);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FS_IOC_FIEMAP, c.ubuf), -EINVAL);
    fm.fm_extent_count = 76695844; // allowed, but runs past the user range's end
    c.put(fm);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FS_IOC_FIEMAP, c.ubuf), -EFAULT);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FS_IOC_FIEMAP, HOLE), -EFAULT);
    c.f.sb->s_maxbytes = 1 << 20;
    fm.fm_extent_count = 0;
    fm.fm_start = (1 << 20) + 1;
    c.put(fm);
    KT_EXPECT_EQ(t, sys_ioctl(c.fd, FS_IOC_FIEMAP, c.ubuf), -EFBIG);
}

KTEST_SUITE(ioctl, KTEST_CASE(generic_commands), KTEST_CASE(regular_file_commands), KTEST_CASE(extent_maps));

} // namespace
