// Opening and the attribute calls on real files (a private ramfs instance
// and a directory of the root filesystem): what an open binds (mode bits,
// the flags kept, write access taken and given back), the deferred release
// of a writer that still refuses deny-write until it runs (the trap a
// just-written program falls into), path-only opens, the open system call
// with its bad names and flags, creat, truncation limits, access, mode and
// owner changes, fallocate's refusals, and close turning restart codes
// into EINTR.
#include <initializer_list>

#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/falloc.h>
#include <uapi/tovix/fcntl.h>

#include "../mm/vm_fixture.h"
#include "file_fixture.h"
#include "fs_fixture.h"
#include "path_ops.h"

namespace {

constexpr unsigned long HOLE = 0x1000;

void writer_release_and_deny_write(ktest *t)
{
    fsfix_settle();
    struct fsfix_counts before = fsfix_count();
    fs_fixture fx;
    if (fsfix_mount_ramfs(t, &fx))
        return;
    struct dentry *x = fsfix_create(fx.root, "prog", 0755);
    KT_EXPECT(t, !IS_ERR(x));
    if (IS_ERR(x)) {
        fsfix_unmount(&fx);
        return;
    }
    struct inode *inode = x->d_inode;
    struct file *w = fsfix_open(&fx, x, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_NOCTTY);
    KT_EXPECT(t, !IS_ERR(w));
    if (!IS_ERR(w)) {
        const fmode_t want = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE | FM_WRITER | FM_ATOMIC_POS |
                             FM_CAN_READ | FM_CAN_WRITE;
        KT_EXPECT_EQ(t, w->f_mode, want);
        // Creation-only flags are gone once open.
        KT_EXPECT_EQ(t, w->f_flags, O_RDWR | O_LARGEFILE);
        KT_EXPECT_EQ(t, atomic_read(&inode->i_writecount), 1);
        loff_t pos = 0;
        KT_EXPECT_EQ(t, fsfix_write(w, "#!", 2, &pos), 2);
    }
    struct file *r = fsfix_open(&fx, x, O_RDONLY);
    KT_EXPECT(t, !IS_ERR(r) && !(r->f_mode & FM_WRITER));
    if (!IS_ERR(w) && !IS_ERR(r)) {
        // The writer's last reference from a kernel thread: released by
        // the worker later, so the program cannot be run yet -- unless the
        // emulator stalled this CPU past the worker's delay, and the worker
        // already ran on another.
        fput(w);
        int denied = deny_write_access(r);
        if (denied == 0)
            allow_write_access(r);
        else
            KT_EXPECT_EQ(t, denied, -ETXTBSY);
        flush_delayed_fput();
        KT_EXPECT_EQ(t, atomic_read(&inode->i_writecount), 0);
        KT_EXPECT_EQ(t, deny_write_access(r), 0);
        // Running it now keeps writers out.
        struct file *w2 = fsfix_open(&fx, x, O_WRONLY);
        KT_EXPECT_EQ(t, PTR_ERR(w2), -ETXTBSY);
        if (!IS_ERR(w2))
            fsfix_close(w2);
        allow_write_access(r);
        KT_EXPECT_EQ(t, atomic_read(&inode->i_writecount), 0);
    }
    if (!IS_ERR(r))
        fsfix_close(r);
    dput(x);
    fsfix_unmount(&fx);
    fsfix_expect_counts(t, before, "writer_release_and_deny_write");
}

void path_only_and_refused_opens(ktest *t)
{
    fsfix_settle();
    struct fsfix_counts before = fsfix_count();
    fs_fixture fx;
    if (fsfix_mount_ramfs(t, &fx))
        return;
    struct dentry *x = fsfix_create(fx.root, "f", 0644);
    if (IS_ERR(x)) {
        KT_EXPECT(t, !"no file");
        fsfix_unmount(&fx);
        return;
    }
    {
        files_guard g;
        struct file *p = file_open_root(fx.root, fx.mnt, "f", O_PATH | O_RDWR | O_APPEND);
        KT_EXPECT(t, !IS_ERR(p));
        if (!IS_ERR(p)) {
            // Nothing but the location: no I/O, no write access.
            KT_EXPECT_EQ(t, p->f_mode, FM_PATH);
            KT_EXPECT(t, p->f_op == &empty_fops);
            KT_EXPECT_EQ(t, atomic_read(&x->d_inode->i_writecount), 0);
            int fd = get_unused_fd_flags(0);
            fd_install((unsigned int)fd, p);
            KT_EXPECT(t, fget((unsigned int)fd) == nullptr);
            struct file *raw = fget_raw((unsigned int)fd);
            KT_EXPECT(t, raw == p);
            if (raw)
                fput(raw);
            KT_EXPECT_EQ(t, sys_close((unsigned int)fd), 0);
        }
        // O_SYNC as its own bit means data-synchronous; O_CLOEXEC is never
        // stored.
        struct file *s = file_open_root(fx.root, fx.mnt, "f", __O_SYNC | O_CLOEXEC | O_RDONLY);
        KT_EXPECT(t, !IS_ERR(s));
        if (!IS_ERR(s)) {
            KT_EXPECT_EQ(t, s->f_flags & (O_DSYNC | __O_SYNC | O_CLOEXEC), O_DSYNC | __O_SYNC);
            fput(s);
        }
        // Refused before or after binding, leaving nothing behind.
        KT_EXPECT_EQ(t, PTR_ERR(file_open_root(fx.root, fx.mnt, "g", O_CREAT | O_RDWR)), -EINVAL);
        // The direct-I/O refusal comes after the binding: the file is
        // released like any other, its write access with it.
        KT_EXPECT_EQ(t, PTR_ERR(fsfix_open(&fx, x, O_RDWR | O_DIRECT)), -EINVAL);
        flush_delayed_fput();
        KT_EXPECT_EQ(t, atomic_read(&x->d_inode->i_writecount), 0);
        KT_EXPECT_EQ(t, PTR_ERR(file_open_root(x, fx.mnt, nullptr, O_DIRECTORY)), -ENOTDIR);
    }
    dput(x);
    fsfix_unmount(&fx);
    fsfix_expect_counts(t, before, "path_only_and_refused_opens");
}

// Names and flags through the open and attribute system calls, relative
// to the thread's working directory (the root filesystem's root).
void system_calls_on_names(ktest *t)
{
    path_ops::private_fs pfs;
    files_guard g;
    KT_EXPECT(t, pfs.ok() && g.ok());
    path_ops::kernel_ds_scope kds;
    const char *dir = "/d_open_test";
    const char *name = "/d_open_test/f";
    KT_EXPECT_EQ(t, path_ops::do_mkdir(dir), 0);

    int fd = (int)sys_open(name, O_CREAT | O_RDWR, 0640);
    KT_EXPECT(t, fd >= 0);
    struct inode *inode = path_ops::inode_of(name);
    KT_EXPECT(t, inode && inode->i_mode == (S_IFREG | 0640));
    // Too-small truncation form without O_LARGEFILE; the 64-bit one is not
    // limited.
    KT_EXPECT_EQ(t, sys_ftruncate((unsigned int)fd, 0x80000000ul), -EINVAL);
    KT_EXPECT_EQ(t, sys_ftruncate64((unsigned int)fd, 0x80000000LL), 0);
    KT_EXPECT(t, inode && i_size_read(inode) == 0x80000000LL);
    KT_EXPECT_EQ(t, sys_ftruncate64((unsigned int)fd, -1), -EINVAL);
    KT_EXPECT_EQ(t, sys_ftruncate((unsigned int)fd, 10), 0);
    KT_EXPECT_EQ(t, sys_truncate64(name, 20), 0);
    KT_EXPECT(t, inode && i_size_read(inode) == 20);
    KT_EXPECT_EQ(t, sys_truncate64(dir, 0), -EISDIR);
    KT_EXPECT_EQ(t, sys_truncate64(name, -1), -EINVAL);

    // creat is open with O_CREAT | O_WRONLY | O_TRUNC: the same file, empty.
    int cfd = (int)sys_creat(name, 0600);
    KT_EXPECT(t, cfd > fd);
    KT_EXPECT(t, inode && i_size_read(inode) == 0 && (inode->i_mode & 0777) == 0640);
    struct file *cf = fget((unsigned int)cfd);
    KT_EXPECT(t, cf && cf->f_flags == O_WRONLY && (cf->f_mode & (FM_READ | FM_WRITE)) == FM_WRITE);
    if (cf)
        fput(cf);

    // Access tests with the real IDs.
    KT_EXPECT_EQ(t, sys_access(name, R_OK | W_OK), 0);
    KT_EXPECT_EQ(t, sys_access(name, 8), -EINVAL);
    KT_EXPECT_EQ(t, sys_access("/d_open_test/none", F_OK), -ENOENT);

    // Mode and owner: chown with neither ID still clears set-user-ID.
    KT_EXPECT_EQ(t, sys_chmod(name, 04755), 0);
    KT_EXPECT(t, inode && inode->i_mode == (S_IFREG | 04755));
    KT_EXPECT_EQ(t, sys_chown(name, (uid_t)-1, (gid_t)-1), 0);
    KT_EXPECT(t, inode && inode->i_mode == (S_IFREG | 0755));
    KT_EXPECT_EQ(t, sys_fchmod((unsigned int)fd, 0600), 0);
    KT_EXPECT(t, inode && inode->i_mode == (S_IFREG | 0600));
    KT_EXPECT_EQ(t, sys_fchownat(AT_FDCWD, name, 0, 0, 0x4), -EINVAL);
    KT_EXPECT_EQ(t, sys_fchmod(900, 0600), -EBADF);

    // An unnamed temporary file nobody may write: refused before any
    // descriptor is taken.  rootfs (tmpfs) makes a writable one.
    int next = get_unused_fd_flags(0);
    put_unused_fd((unsigned int)next);
    KT_EXPECT_EQ(t, sys_open(dir, O_TMPFILE | O_RDONLY, 0600), -EINVAL);
    KT_EXPECT_EQ(t, get_unused_fd_flags(0), next);
    put_unused_fd((unsigned int)next);
    const long tfd = sys_open(dir, O_TMPFILE | O_RDWR, 0600);
    KT_EXPECT_EQ(t, tfd, next);
    if (tfd >= 0)
        KT_EXPECT_EQ(t, sys_close((unsigned int)tfd), 0);

    KT_EXPECT_EQ(t, sys_close((unsigned int)cfd), 0);
    KT_EXPECT_EQ(t, sys_close((unsigned int)fd), 0);
    KT_EXPECT_EQ(t, path_ops::do_unlink(name), 0);
    KT_EXPECT_EQ(t, path_ops::do_rmdir(dir), 0);
    path_ops::settle();
}

void bad_names(ktest *t)
{
    files_guard g;
    vm_test_space s{};
    if (vm_space_begin_case(t, &s))
        return;
    mm_segment_t old = get_fs();
    set_fs(USER_DS);
    unsigned long u = vm_map_anon(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE);
    KT_EXPECT(t, !IS_ERR_VALUE(u));
    int next = get_unused_fd_flags(0);
    put_unused_fd((unsigned int)next);
    // Unmapped, and without a terminating NUL in 4096 bytes.
    KT_EXPECT_EQ(t, sys_open((const char *)HOLE, O_RDONLY, 0), -EFAULT);
    KT_EXPECT_EQ(t, clear_user((void *)u, 2 * PAGE_SIZE), 0);
    static char as[PAGE_SIZE];
    memset(as, 'a', sizeof(as));
    KT_EXPECT_EQ(t, copy_to_user((void *)u, as, sizeof(as)), 0);
    KT_EXPECT_EQ(t, sys_open((const char *)u, O_RDONLY, 0), -ENAMETOOLONG);
    KT_EXPECT_EQ(t, sys_open((const char *)u, O_TMPFILE | O_RDONLY, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_truncate((const char *)HOLE, 0), -EFAULT);
    KT_EXPECT_EQ(t, sys_access((const char *)HOLE, R_OK), -EFAULT);
    KT_EXPECT_EQ(t, sys_chmod((const char *)HOLE, 0600), -EFAULT);
    KT_EXPECT_EQ(t, sys_fchownat(AT_FDCWD, (const char *)HOLE, 0, 0, 0), -EFAULT);
    // None of these took a descriptor.
    KT_EXPECT_EQ(t, get_unused_fd_flags(0), next);
    put_unused_fd((unsigned int)next);
    set_fs(old);
    vm_space_end(&s);
}

int restart_flush(struct file *, fl_owner_t) { return -ERESTARTSYS; }

void fallocate_and_close_codes(ktest *t)
{
    file_fixture f;
    if (file_fixture_begin(t, &f, FM_READ | FM_WRITE))
        return;
    const struct {
        int mode;
        loff_t offset, len;
        int want;
    } cases[] = {
        {0, 0, 4096, 0},
        {FALLOC_FL_KEEP_SIZE, 100, 10, 0},
        {FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 10, 0},
        {0, 0, 0, -EINVAL},
        {0, -1, 10, -EINVAL},
        {0x20, 0, 10, -EOPNOTSUPP},
        {FALLOC_FL_PUNCH_HOLE, 0, 10, -EOPNOTSUPP},
        {FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 0, 10, -EOPNOTSUPP},
        {FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_KEEP_SIZE, 0, 10, -EINVAL},
        {0, 0x7fffffffffffff00LL, 0x1000, -EFBIG},
    };
    for (const auto &k : cases) {
        int got = do_fallocate(f.file, k.mode, k.offset, k.len);
        if (got != k.want)
            ktest_fail(t, __FILE__, __LINE__, "fallocate mode %#x at %lld+%lld: %d, expected %d", k.mode,
                       k.offset, k.len, got, k.want);
    }
    // Append-only files may only grow; immutable ones not even that.
    f.inode->i_flags |= IFL_APPEND;
    KT_EXPECT_EQ(t, do_fallocate(f.file, 0, 0, 10), 0);
    KT_EXPECT_EQ(t, do_fallocate(f.file, FALLOC_FL_ZERO_RANGE, 0, 10), -EPERM);
    f.inode->i_flags = IFL_IMMUTABLE;
    KT_EXPECT_EQ(t, do_fallocate(f.file, 0, 0, 10), -EPERM);
    f.inode->i_flags = 0;
    f.file->f_mode &= ~FM_WRITE;
    KT_EXPECT_EQ(t, do_fallocate(f.file, 0, 0, 10), -EBADF);
    f.file->f_mode |= FM_WRITE;
    f.fops.fallocate = nullptr;
    KT_EXPECT_EQ(t, do_fallocate(f.file, 0, 0, 10), -EOPNOTSUPP);

    // A flush answering with a restart code: the descriptor is gone
    // anyway, so close says EINTR.
    {
        files_guard g;
        f.fops.flush = restart_flush;
        int fd = file_fixture_install(&f, 0);
        KT_EXPECT_EQ(t, sys_close((unsigned int)fd), -EINTR);
        KT_EXPECT(t, fget((unsigned int)fd) == nullptr);
    }
    // Large files need O_LARGEFILE to be opened at all.
    i_size_write(f.inode, 0x80000000LL);
    f.file->f_flags = O_RDWR;
    KT_EXPECT_EQ(t, generic_file_open(f.inode, f.file), -EOVERFLOW);
    f.file->f_flags |= O_LARGEFILE;
    KT_EXPECT_EQ(t, generic_file_open(f.inode, f.file), 0);
    file_fixture_end(t, &f);
}

KTEST_SUITE(file_open, KTEST_CASE(writer_release_and_deny_write), KTEST_CASE(path_only_and_refused_opens),
            KTEST_CASE(system_calls_on_names), KTEST_CASE(bad_names), KTEST_CASE(fallocate_and_close_codes));

} // namespace
