// A dynamic POSIX clock behind a test character device (243:0 on a ramfs
// instance): the clock calls reach the driver through the descriptor's
// clock id, a read-only descriptor may not set, and once the driver
// unregisters, every call on the still-open descriptor answers -ENODEV
// while the driver's release waits for the last close.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/kdev_t.h>
#include <tovix/ktest.h>
#include <tovix/posix-clock.h>
#include <tovix/posix-timers.h>
#include <tovix/string.h>
#include <tovix/time.h>

#include "../fs/fs_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct test_clock {
    struct posix_clock clock;
    int releases;    // the record handed back
    int file_closes; // the driver's per-file release
};

int tc_gettime(struct posix_clock *, struct timespec *ts)
{
    ts->tv_sec = 42;
    ts->tv_nsec = 7;
    return 0;
}

int tc_file_release(struct posix_clock *pc)
{
    container_of(pc, test_clock, clock)->file_closes++;
    return 0;
}

void tc_release(struct posix_clock *pc) { container_of(pc, test_clock, clock)->releases++; }

// Installs the open file as a descriptor of ours: its clock id.
int install(struct file *file)
{
    int fd = get_unused_fd_flags(0);
    if (fd >= 0)
        fd_install((unsigned int)fd, file);
    return fd;
}

void calls_reach_driver_until_unregistered(ktest *t)
{
    static test_clock tc;
    memset(&tc, 0, sizeof(tc));
    tc.clock.ops.clock_gettime = tc_gettime;
    tc.clock.ops.release = tc_file_release;
    tc.clock.release = tc_release;
    const dev_t dev = MKDEV(243, 0);
    KT_EXPECT_EQ(t, posix_clock_register(&tc.clock, dev), 0);

    fs_fixture f;
    if (fsfix_mount_ramfs(t, &f)) {
        posix_clock_unregister(&tc.clock);
        return;
    }
    struct dentry *node = fsfix_mknod(f.root, "ptp", S_IFCHR | 0600, dev);
    KT_EXPECT(t, !IS_ERR(node));
    struct file *rw = IS_ERR(node) ? nullptr : fsfix_open(&f, node, O_RDWR);
    struct file *ro = IS_ERR(node) ? nullptr : fsfix_open(&f, node, O_RDONLY);
    KT_EXPECT(t, rw && !IS_ERR(rw) && ro && !IS_ERR(ro));
    int rwfd = -1, rofd = -1;
    if (rw && !IS_ERR(rw) && ro && !IS_ERR(ro)) {
        rwfd = install(rw);
        rofd = install(ro);
    }
    KT_EXPECT(t, rwfd >= 0 && rofd >= 0);
    if (rwfd >= 0 && rofd >= 0) {
        const clockid_t rwid = fd_to_clockid(rwfd), roid = fd_to_clockid(rofd);
        KT_EXPECT(t, rwid < 0 && (rwid & 7) == 3);
        struct k_clock *kc = &clock_posix_dynamic;
        struct timespec ts = {};
        KT_EXPECT_EQ(t, kc->clock_get(rwid, &ts), 0);
        KT_EXPECT(t, ts.tv_sec == 42 && ts.tv_nsec == 7);
        KT_EXPECT_EQ(t, kc->clock_getres(rwid, &ts), -EOPNOTSUPP);
        // Setting needs a writable descriptor, checked before the driver.
        KT_EXPECT_EQ(t, kc->clock_set(roid, &ts), -EACCES);
        KT_EXPECT_EQ(t, kc->clock_set(rwid, &ts), -EOPNOTSUPP);
        // An id whose descriptor is not a clock's, or no descriptor.
        KT_EXPECT_EQ(t, kc->clock_get(fd_to_clockid(900), &ts), -EINVAL);

        posix_clock_unregister(&tc.clock);
        KT_EXPECT_EQ(t, tc.releases, 0); // two files still hold it
        KT_EXPECT_EQ(t, kc->clock_get(rwid, &ts), -ENODEV);
        KT_EXPECT_EQ(t, kc->clock_set(rwid, &ts), -ENODEV);
        char c;
        loff_t pos = 0;
        KT_EXPECT_EQ(t, fsfix_read(rw, &c, 1, &pos), (ssize_t)-ENODEV);
        KT_EXPECT_EQ(t, rw->f_op->unlocked_ioctl(rw, 1, 0), -ENODEV);

        sys_close((unsigned int)rwfd);
        fsfix_settle();
        KT_EXPECT_EQ(t, tc.file_closes, 1);
        KT_EXPECT_EQ(t, tc.releases, 0);
        sys_close((unsigned int)rofd);
        fsfix_settle();
        KT_EXPECT_EQ(t, tc.file_closes, 2);
        KT_EXPECT_EQ(t, tc.releases, 1);
    } else {
        posix_clock_unregister(&tc.clock);
    }
    if (!IS_ERR(node))
        dput(node);
    fsfix_unmount(&f);
}

// With no file open, unregistering hands the record back at once.
void unregister_without_files_releases_at_once(ktest *t)
{
    static test_clock tc;
    memset(&tc, 0, sizeof(tc));
    tc.clock.release = tc_release;
    KT_EXPECT_EQ(t, posix_clock_register(&tc.clock, MKDEV(243, 1)), 0);
    KT_EXPECT_EQ(t, tc.releases, 0);
    posix_clock_unregister(&tc.clock);
    KT_EXPECT_EQ(t, tc.releases, 1);
}

} // namespace

KTEST_SUITE(posix_clock, KTEST_CASE(calls_reach_driver_until_unregistered),
            KTEST_CASE(unregister_without_files_releases_at_once));
