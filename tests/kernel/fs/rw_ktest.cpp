// The read, write and seek calls on a stand-alone file with user buffers in
// a borrowed test address space: positions and accounting, positional and
// vectored I/O (segment limit, the total cut at the transfer limit, the
// per-segment fallback), the transfer checks, seeking with data and hole
// origins, lseek's overflow against _llseek, sendfile's 32-bit limit, and
// user buffers that fault.
#include <initializer_list>

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/sched.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <uapi/tovix/fcntl.h>

#include "../mm/vm_fixture.h"
#include "file_fixture.h"

namespace {

constexpr unsigned long HOLE = 0x1000; // user range, never mapped
constexpr unsigned long RW = PROT_READ | PROT_WRITE;

// A case's file installed in a private table, and a user buffer; the
// thread's address limit is a user task's meanwhile (a kernel thread's
// would let kernel addresses through the range checks).
struct rw_case {
    ktest *t;
    mm_segment_t saved_fs;
    file_fixture f;
    files_guard g;
    vm_test_space s{};
    unsigned long ubuf = 0; // 4 pages
    int fd = -1;
    bool ok = false;
    explicit rw_case(ktest *t_, fmode_t mode = FM_READ | FM_WRITE) : t(t_), saved_fs(get_fs())
    {
        set_fs(USER_DS);
        if (file_fixture_begin(t, &f, mode))
            return;
        if (vm_space_begin_case(t, &s))
            return;
        ubuf = vm_map_anon(0, 4 * PAGE_SIZE, RW);
        fd = file_fixture_install(&f, 0);
        ok = g.ok() && !IS_ERR_VALUE(ubuf) && fd >= 0;
        KT_EXPECT(t, ok);
    }
    ~rw_case()
    {
        g.release();
        if (s.mm)
            vm_space_end(&s);
        file_fixture_end(t, &f);
        set_fs(saved_fs);
    }
    char *u(unsigned long off = 0) { return (char *)(ubuf + off); }
};

void positions_and_accounting(ktest *t)
{
    rw_case c(t);
    if (!c.ok)
        return;
    char pattern[64];
    for (int i = 0; i < 64; i++)
        pattern[i] = (char)('a' + i % 26);
    KT_EXPECT_EQ(t, copy_to_user(c.u(), pattern, sizeof(pattern)), 0);

    auto before = current->ioac;
    KT_EXPECT_EQ(t, sys_write(c.fd, c.u(), 64), 64);
    KT_EXPECT_EQ(t, c.f.file->f_pos, 64);
    KT_EXPECT_EQ(t, sys_write(c.fd, c.u(), 10), 10);
    KT_EXPECT_EQ(t, i_size_read(c.f.inode), 74);
    KT_EXPECT_EQ(t, current->ioac.syscw - before.syscw, 2);
    KT_EXPECT_EQ(t, current->ioac.wchar - before.wchar, 74);

    // Positional calls leave the position alone.
    KT_EXPECT_EQ(t, sys_pread64(c.fd, c.u(PAGE_SIZE), 5, 64), 5);
    KT_EXPECT_EQ(t, c.f.file->f_pos, 74);
    char back[5];
    KT_EXPECT_EQ(t, copy_from_user(back, c.u(PAGE_SIZE), 5), 0);
    KT_EXPECT(t, back[0] == 'a' && back[4] == 'e');
    KT_EXPECT_EQ(t, sys_pwrite64(c.fd, c.u(), 3, 100), 3);
    KT_EXPECT_EQ(t, c.f.file->f_pos, 74);
    KT_EXPECT_EQ(t, i_size_read(c.f.inode), 103);
    KT_EXPECT_EQ(t, sys_pread64(c.fd, c.u(), 1, -1), -EINVAL);

    // A read at the end: the slot is asked, nothing moves, one call counts.
    int reads = atomic_read(&c.f.reads);
    before = current->ioac;
    KT_EXPECT_EQ(t, sys_lseek(c.fd, 0, SEEK_END), 103);
    KT_EXPECT_EQ(t, sys_read(c.fd, c.u(), 50), 0);
    KT_EXPECT_EQ(t, sys_read(c.fd, c.u(), 0), 0);
    KT_EXPECT_EQ(t, atomic_read(&c.f.reads), reads + 2);
    KT_EXPECT_EQ(t, current->ioac.syscr - before.syscr, 2);
    KT_EXPECT_EQ(t, current->ioac.rchar - before.rchar, 0);
    KT_EXPECT_EQ(t, sys_lseek(c.fd, 60, SEEK_SET), 60);
    KT_EXPECT_EQ(t, sys_read(c.fd, c.u(), 50), 43);
    KT_EXPECT_EQ(t, c.f.file->f_pos, 103);
    KT_EXPECT_EQ(t, current->ioac.rchar - before.rchar, 43);
}

void direction_and_slots(ktest *t)
{
    {
        rw_case c(t, FM_READ);
        if (c.ok) {
            KT_EXPECT_EQ(t, sys_write(c.fd, c.u(), 1), -EBADF);
            KT_EXPECT_EQ(t, sys_read(900, c.u(), 1), -EBADF);
            // Open for reading, but no slot to read with.
            c.f.file->f_mode &= ~FM_CAN_READ;
            KT_EXPECT_EQ(t, sys_read(c.fd, c.u(), 1), -EINVAL);
            // Positional I/O refused on a file that does not allow it.
            c.f.file->f_mode |= FM_CAN_READ;
            nonseekable_open(c.f.inode, c.f.file);
            KT_EXPECT_EQ(t, sys_pread64(c.fd, c.u(), 1, 0), -ESPIPE);
            KT_EXPECT_EQ(t, sys_lseek(c.fd, 0, SEEK_SET), -ESPIPE);
        }
    }
    rw_case c(t, FM_WRITE);
    if (c.ok)
        KT_EXPECT_EQ(t, sys_read(c.fd, c.u(), 1), -EBADF);
}

void transfer_checks(ktest *t)
{
    file_fixture f;
    if (file_fixture_begin(t, &f, FM_READ))
        return;
    const struct {
        loff_t pos;
        size_t count;
        bool unsigned_offsets;
        long want;
    } cases[] = {
        {0, 0, false, 0},
        {0, 4096, false, 4096},
        {0, 0x7ffff000, false, 0x7ffff000},
        // Longer requests are cut to the transfer limit...
        {0, 0x7ffff001, false, 0x7ffff000},
        {0, 0x7fffffff, false, 0x7ffff000},
        // ...but a count negative as a signed size is refused.
        {0, 0x80000000u, false, -EINVAL},
        {0, 0xC0000000u, false, -EINVAL},
        {-1, 1, false, -EINVAL},
        {0x7fffffffffffffffLL, 1, false, -EINVAL},
        {0x7fffffffffffff00LL, 0xff, false, 0xff},
        // Negative positions are valid on unsigned-offset files, up to 0.
        {-10, 9, true, 9},
        {-10, 10, true, -EOVERFLOW},
        {0x7fffffffffffffffLL, 1, true, 1},
    };
    for (const auto &c : cases) {
        if (c.unsigned_offsets)
            f.file->f_mode |= FM_UNSIGNED_OFFSET;
        else
            f.file->f_mode &= ~FM_UNSIGNED_OFFSET;
        loff_t pos = c.pos;
        KT_EXPECT_EQ(t, rw_verify_area(READ, f.file, &pos, c.count), c.want);
    }
    f.file->f_mode &= ~FM_UNSIGNED_OFFSET;
    file_fixture_end(t, &f);
}

// A read_iter slot that records what it was handed and moves nothing.
ssize_t record_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
    file_fixture *f = (file_fixture *)iocb->ki_filp->private_data;
    atomic_inc(&f->read_iters);
    f->last_count = iov_iter_count(iter);
    f->last_segs = iter->nr_segs;
    f->last_pos = iocb->ki_pos;
    return 0;
}

void vectored(ktest *t)
{
    rw_case c(t);
    if (!c.ok)
        return;
    // 1025 descriptors of the vector fit in the buffer's pages.
    static struct iovec vec[1025];
    unsigned long uvec = c.ubuf + PAGE_SIZE;
    auto put_vec = [&](unsigned int n) { return copy_to_user((void *)uvec, vec, n * sizeof(struct iovec)) == 0; };

    c.f.fops.read_iter = record_read_iter;
    c.f.fops.read = nullptr;
    for (auto &v : vec)
        v = {c.u(), 1};
    KT_EXPECT(t, put_vec(1025));
    KT_EXPECT_EQ(t, sys_readv(c.fd, (struct iovec *)uvec, 1025), -EINVAL);
    KT_EXPECT_EQ(t, sys_readv(c.fd, (struct iovec *)uvec, 1024), 0);
    KT_EXPECT_EQ(t, c.f.last_segs, 1024);
    KT_EXPECT_EQ(t, c.f.last_count, 1024);

    // A segment negative as a signed size.
    vec[1] = {c.u(), (size_t)-1};
    KT_EXPECT(t, put_vec(2));
    KT_EXPECT_EQ(t, sys_readv(c.fd, (struct iovec *)uvec, 2), -EINVAL);

    // Three huge segments (their range is checked, never touched): the
    // total is cut at the transfer limit, inside the second.
    vec[0] = {(void *)0x1000, 0x40000000};
    vec[1] = {(void *)0x40001000, 0x40000000};
    vec[2] = {(void *)0x80001000, 0x10000000};
    KT_EXPECT(t, put_vec(3));
    KT_EXPECT_EQ(t, sys_readv(c.fd, (struct iovec *)uvec, 3), 0);
    KT_EXPECT_EQ(t, c.f.last_count, 0x7ffff000);

    // Segments totalling nothing: the file is not asked.
    int calls = atomic_read(&c.f.read_iters);
    vec[0] = {c.u(), 0};
    vec[1] = {c.u(), 0};
    KT_EXPECT(t, put_vec(2));
    KT_EXPECT_EQ(t, sys_readv(c.fd, (struct iovec *)uvec, 2), 0);
    KT_EXPECT_EQ(t, atomic_read(&c.f.read_iters), calls);

    // Without read_iter or aio_read: one plain read per segment, ending at
    // the first short one.
    c.f.fops.read_iter = nullptr;
    c.f.fops.read = [](struct file *file, char *buf, size_t count, loff_t *pos) -> ssize_t {
        file_fixture *f = (file_fixture *)file->private_data;
        atomic_inc(&f->reads);
        size_t n = count > 30 ? 30 : count; // 30 bytes per call at most
        *pos += (loff_t)n;
        (void)buf;
        return (ssize_t)n;
    };
    int reads = atomic_read(&c.f.reads);
    vec[0] = {c.u(), 20};
    vec[1] = {c.u(), 40};
    vec[2] = {c.u(), 10};
    KT_EXPECT(t, put_vec(3));
    c.f.file->f_pos = 0;
    KT_EXPECT_EQ(t, sys_readv(c.fd, (struct iovec *)uvec, 3), 50);
    KT_EXPECT_EQ(t, atomic_read(&c.f.reads) - reads, 2);
    KT_EXPECT_EQ(t, c.f.file->f_pos, 50);

    // preadv: a negative position is refused; the position is left alone.
    KT_EXPECT_EQ(t, sys_preadv(c.fd, (struct iovec *)uvec, 3, 0, 0x80000000ul), -EINVAL);
    KT_EXPECT_EQ(t, sys_preadv(c.fd, (struct iovec *)uvec, 3, 7, 0), 50);
    KT_EXPECT_EQ(t, c.f.file->f_pos, 50);

    // writev through the plain write slot, data landing in order.
    c.f.fops.read = nullptr;
    char text[] = "0123456789";
    KT_EXPECT_EQ(t, copy_to_user(c.u(), text, 10), 0);
    vec[0] = {c.u(), 4};
    vec[1] = {c.u(4), 6};
    KT_EXPECT(t, put_vec(2));
    c.f.file->f_pos = 0;
    KT_EXPECT_EQ(t, sys_writev(c.fd, (struct iovec *)uvec, 2), 10);
    KT_EXPECT(t, c.f.data[0] == '0' && c.f.data[4] == '4' && c.f.data[9] == '9');
    KT_EXPECT_EQ(t, c.f.file->f_pos, 10);
}

void seek_origins(ktest *t)
{
    rw_case c(t);
    if (!c.ok)
        return;
    file_fixture_set_size(&c.f, 1000);
    const struct {
        loff_t start;
        loff_t offset;
        int whence;
        loff_t want;
    } cases[] = {
        {0, 10, SEEK_SET, 10},      {5, -5, SEEK_CUR, 0},        {5, 0, SEEK_CUR, 5},
        {0, -10, SEEK_END, 990},    {0, -1, SEEK_SET, -EINVAL},  {0, -1001, SEEK_END, -EINVAL},
        {0, 10, SEEK_DATA, 10},     {0, 999, SEEK_DATA, 999},    {0, 1000, SEEK_DATA, -ENXIO},
        {0, 0, SEEK_HOLE, 1000},    {0, 999, SEEK_HOLE, 1000},   {0, 1000, SEEK_HOLE, -ENXIO},
        {0, 5000, SEEK_SET, 5000},  {7, 3, SEEK_CUR, 10},
    };
    for (const auto &k : cases) {
        c.f.file->f_pos = k.start;
        KT_EXPECT_EQ(t, sys_lseek(c.fd, (off_t)k.offset, (unsigned int)k.whence), (long)k.want);
        KT_EXPECT_EQ(t, c.f.file->f_pos, k.want >= 0 ? k.want : k.start);
    }
    KT_EXPECT_EQ(t, sys_lseek(c.fd, 0, 5), -EINVAL);

    // Past 2 GiB: lseek moves but cannot say where; _llseek can.
    c.f.file->f_pos = 0;
    KT_EXPECT_EQ(t, sys_lseek(c.fd, 0x7fffffff, SEEK_SET), 0x7fffffff);
    KT_EXPECT_EQ(t, sys_lseek(c.fd, 1, SEEK_CUR), -EOVERFLOW);
    KT_EXPECT_EQ(t, c.f.file->f_pos, 0x80000000LL);
    loff_t *res = (loff_t *)c.u(100);
    KT_EXPECT_EQ(t, sys_llseek(c.fd, 1, 0x10, res, SEEK_SET), 0);
    loff_t got = 0;
    KT_EXPECT_EQ(t, copy_from_user(&got, res, sizeof(got)), 0);
    KT_EXPECT_EQ(t, got, 0x100000010LL);
    KT_EXPECT_EQ(t, sys_llseek(c.fd, 0, 0, res, 5), -EINVAL);
    KT_EXPECT_EQ(t, sys_llseek(c.fd, 0, 1000, res, SEEK_DATA), -ENXIO);
    // The answer cannot be stored; the seek itself happened.
    KT_EXPECT_EQ(t, sys_llseek(c.fd, 0, 20, (loff_t *)HOLE, SEEK_SET), -EFAULT);
    KT_EXPECT_EQ(t, c.f.file->f_pos, 20);

    // The inode-locked seek has no upper bound.
    c.f.fops.llseek = default_llseek;
    KT_EXPECT_EQ(t, sys_llseek(c.fd, 0x7fffffff, 0xffffffff, res, SEEK_SET), 0);
    KT_EXPECT_EQ(t, c.f.file->f_pos, 0x7fffffffffffffffLL);
    KT_EXPECT_EQ(t, sys_lseek(c.fd, 0, SEEK_HOLE), 1000);
    KT_EXPECT_EQ(t, sys_lseek(c.fd, -1, SEEK_SET), -EINVAL);
    // fixed_size_llseek knows only the three classic origins.
    KT_EXPECT_EQ(t, fixed_size_llseek(c.f.file, 0, SEEK_DATA, 100), -EINVAL);
    KT_EXPECT_EQ(t, fixed_size_llseek(c.f.file, 101, SEEK_SET, 100), -EINVAL);
    KT_EXPECT_EQ(t, fixed_size_llseek(c.f.file, -1, SEEK_END, 100), 99);
}

void sendfile_limits(ktest *t)
{
    rw_case in(t, FM_READ);
    if (!in.ok)
        return;
    file_fixture out;
    if (file_fixture_begin(t, &out, FM_WRITE))
        return;
    int out_fd = file_fixture_install(&out, 0);
    off_t *uoff = (off_t *)in.u(200);
    off_t off = 0x7fffffff;
    KT_EXPECT_EQ(t, copy_to_user(uoff, &off, sizeof(off)), 0);
    // The 32-bit offset form cannot move past 2 GiB - 1.
    KT_EXPECT_EQ(t, sys_sendfile(out_fd, in.fd, uoff, 100), -EOVERFLOW);
    KT_EXPECT_EQ(t, sys_sendfile(out_fd, in.fd, (off_t *)HOLE, 100), -EFAULT);
    // Direction and descriptor checks.
    KT_EXPECT_EQ(t, sys_sendfile(in.fd, in.fd, nullptr, 1), -EBADF);
    KT_EXPECT_EQ(t, sys_sendfile(out_fd, out_fd, nullptr, 1), -EBADF);
    KT_EXPECT_EQ(t, sys_sendfile(900, in.fd, nullptr, 1), -EBADF);
    KT_EXPECT_EQ(t, sys_sendfile(out_fd, 900, nullptr, 1), -EBADF);
    in.f.file->f_mode &= ~FM_PREAD;
    off = 0;
    KT_EXPECT_EQ(t, copy_to_user(uoff, &off, sizeof(off)), 0);
    KT_EXPECT_EQ(t, sys_sendfile(out_fd, in.fd, uoff, 1), -ESPIPE);
    in.f.file->f_mode |= FM_PREAD;
    KT_EXPECT_EQ(t, sys_close(out_fd), 0);
    file_fixture_end(t, &out);
}

void faulting_buffers(ktest *t)
{
    rw_case c(t);
    if (!c.ok)
        return;
    file_fixture_set_size(&c.f, 100);
    // Not a user range at all: refused before the file is asked.
    int reads = atomic_read(&c.f.reads);
    KT_EXPECT_EQ(t, sys_read(c.fd, (char *)(PAGE_OFFSET - 16), 100), -EFAULT);
    KT_EXPECT_EQ(t, sys_write(c.fd, (const char *)PAGE_OFFSET, 1), -EFAULT);
    KT_EXPECT_EQ(t, atomic_read(&c.f.reads), reads);
    // A user range with nothing mapped: the copy fails; the position stays.
    c.f.file->f_pos = 0;
    KT_EXPECT_EQ(t, sys_read(c.fd, (char *)HOLE, 10), -EFAULT);
    KT_EXPECT_EQ(t, sys_write(c.fd, (const char *)HOLE, 10), -EFAULT);
    KT_EXPECT_EQ(t, c.f.file->f_pos, 0);
    // The vector itself in the hole.
    KT_EXPECT_EQ(t, sys_readv(c.fd, (struct iovec *)HOLE, 2), -EFAULT);
    KT_EXPECT_EQ(t, sys_writev(c.fd, (struct iovec *)HOLE, 2), -EFAULT);
}

KTEST_SUITE(rw, KTEST_CASE(positions_and_accounting), KTEST_CASE(direction_and_slots), KTEST_CASE(transfer_checks),
            KTEST_CASE(vectored), KTEST_CASE(seek_origins), KTEST_CASE(sendfile_limits),
            KTEST_CASE(faulting_buffers));

} // namespace
