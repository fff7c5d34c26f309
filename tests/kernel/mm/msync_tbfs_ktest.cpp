// msync on a shared mapping of a file on a real disk: MS_SYNC writes the
// page the mapping dirtied, and the write reaches the device (its
// operation log) and the disk before the call returns.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/vmalloc.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>

#include "../block/tbd/tbd.h"
#include "../block/tbfs_fixture.h"
#include "vm_fixture.h"

namespace {

constexpr int MS_ASYNC = 1, MS_SYNC = 4;
constexpr unsigned int BS = 1024;

// Whether the log holds a write covering sector.
bool log_has_write(struct tbd_device *dev, u64 sector)
{
    static tbd_log_entry log[64];
    int n = tbd_log_get(dev, log, 64);
    for (int i = 0; i < n; i++)
        if (log[i].op == TBD_OP_WRITE && log[i].sector <= sector && sector < log[i].sector + log[i].count)
            return true;
    return false;
}

void msync_sync_writes_the_page(ktest *t)
{
    tbfs_fix f;
    if (tbfs_fix_mount(t, &f, BS, 512, 4))
        return;
    auto *buf = static_cast<unsigned char *>(vmalloc(2 * PAGE_SIZE));
    struct file *file = tbfs_fix_create(&f, "mapped", O_RDWR);
    KT_EXPECT(t, buf && !IS_ERR(file));
    if (!buf || IS_ERR(file)) {
        vfree(buf);
        tbfs_fix_unmount(&f);
        return;
    }
    tbfs_fix_fill(buf, 2 * PAGE_SIZE, 1);
    KT_EXPECT_EQ(t, tbfs_fix_rw(file, WRITE, 0, buf, 2 * PAGE_SIZE), (ssize_t)(2 * PAGE_SIZE));
    KT_EXPECT_EQ(t, vfs_fsync(file, 0), 0);
    // The file block holding byte 3 of page 1, in sectors.
    sector_t block = bmap(file_inode(file), PAGE_SIZE / BS);
    KT_EXPECT(t, block != 0);

    vm_test_space s;
    if (vm_space_begin_case(t, &s) == 0) {
        unsigned long a = vm_mmap(file, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        KT_EXPECT(t, !(a & ~PAGE_MASK));
        if (!(a & ~PAGE_MASK)) {
            KT_EXPECT(t, vm_write_user_byte(a + PAGE_SIZE + 3, 0xc3));
            KT_EXPECT_EQ(t, sys_msync(a, 2 * PAGE_SIZE, MS_ASYNC | MS_SYNC), -EINVAL);
            tbd_log_clear(f.dev);
            KT_EXPECT_EQ(t, sys_msync(a, 2 * PAGE_SIZE, MS_SYNC), 0);
            KT_EXPECT(t, log_has_write(f.dev, (u64)block * (BS / 512)));
            tbfs_fix_disk(&f, block, 0, buf, BS);
            KT_EXPECT_EQ(t, buf[3], 0xc3);
        }
        vm_space_end(&s);
    }
    fsfix_close(file);
    vfree(buf);
    tbfs_fix_unmount(&f);
}

} // namespace

KTEST_SUITE(msync_tbfs, KTEST_CASE(msync_sync_writes_the_page));
