// Descriptor tables: the lowest free descriptor, growth past the inline 32
// and past 256 (and the cap from "nr_open"), dup, dup2 and dup3, a slot
// reserved by an open in flight, close-on-exec at exec, the light lookups,
// and the copy at fork.  Every case runs on a private copy of the test
// thread's table and ends with the file's references all given back.
#include <initializer_list>

#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/resource.h>

#include "file_fixture.h"

namespace {

// The case's file and its private table.  At the end the table goes
// first (closing what the case left open), then the file, which must have
// every reference back.
struct fd_case {
    ktest *t;
    file_fixture f;
    files_guard g;
    bool ok;
    explicit fd_case(ktest *t_) : t(t_) { ok = file_fixture_begin(t, &f, FM_READ) == 0 && g.ok(); }
    ~fd_case()
    {
        g.release();
        file_fixture_end(t, &f);
    }
    struct fdtable *fdt() { return files_fdtable(g.files()); }
    struct file *at(unsigned int fd) { return __fcheck_files(g.files(), fd); }
};

// Raises the soft descriptor limit for a case.
struct nofile_limit {
    unsigned long saved;
    explicit nofile_limit(unsigned long cur) : saved(current->signal->rlim[RLIMIT_NOFILE].rlim_cur)
    {
        current->signal->rlim[RLIMIT_NOFILE].rlim_cur = cur;
    }
    ~nofile_limit() { current->signal->rlim[RLIMIT_NOFILE].rlim_cur = saved; }
};

bool is_open(struct fdtable *fdt, unsigned int fd) { return fdt->open_fds[fd / 32] & (1ul << (fd % 32)); }

void lowest_free_descriptor(ktest *t)
{
    fd_case c(t);
    if (!c.ok)
        return;
    {
        // The copy may hold descriptors of the thread's own: start from an
        // empty table.
        for (unsigned int fd = 0; fd < c.fdt()->max_fds; fd++)
            if (c.at(fd))
                __close_fd(c.g.files(), fd);
        for (int want = 0; want < 6; want++)
            KT_EXPECT_EQ(t, file_fixture_install(&c.f, 0), want);
        KT_EXPECT_EQ(t, sys_close(3), 0);
        KT_EXPECT_EQ(t, file_fixture_install(&c.f, 0), 3);
        KT_EXPECT_EQ(t, sys_close(4), 0);
        KT_EXPECT_EQ(t, sys_close(1), 0);
        KT_EXPECT_EQ(t, file_fixture_install(&c.f, 0), 1);
        KT_EXPECT_EQ(t, file_fixture_install(&c.f, 0), 4);
        KT_EXPECT_EQ(t, file_fixture_install(&c.f, 0), 6);
        // Closing what is not installed changes nothing.
        KT_EXPECT_EQ(t, sys_close(7), -EBADF);
        KT_EXPECT_EQ(t, sys_close(100000), -EBADF);
        KT_EXPECT_EQ(t, file_count(c.f.file), 1 + 7);
    }
    // Dropping the table closes the seven.
    c.g.release();
    KT_EXPECT_EQ(t, file_count(c.f.file), 1);
}

void growth_at_32_and_256(ktest *t)
{
    file_fixture f;
    if (file_fixture_begin(t, &f, FM_READ))
        return;
    {
        files_guard g;
        KT_EXPECT(t, g.ok());
        struct files_struct *files = g.files();
        KT_EXPECT(t, files_fdtable(files) == &files->fdtab);
        KT_EXPECT_EQ(t, files_fdtable(files)->max_fds, 32);
        // Fill the inline slots, then one more: the first grown table.
        int fd = 0;
        while (fd < 32)
            fd = file_fixture_install(&f, 0) + 1;
        KT_EXPECT_EQ(t, files_fdtable(files)->max_fds, 32);
        KT_EXPECT_EQ(t, file_fixture_install(&f, 0), 32);
        struct fdtable *fdt = files_fdtable(files);
        KT_EXPECT(t, fdt != &files->fdtab);
        KT_EXPECT_EQ(t, fdt->max_fds, 256);
        // Everything below moved over: slots, open bits, close-on-exec bits.
        for (unsigned int i = 0; i <= 32; i++)
            KT_EXPECT(t, fdt->fd[i] == f.file && is_open(fdt, i));
        while (fd < 256)
            fd = file_fixture_install(&f, 0) + 1;
        KT_EXPECT_EQ(t, files_fdtable(files)->max_fds, 256);
        set_close_on_exec(200, 1);
        KT_EXPECT_EQ(t, file_fixture_install(&f, 0), 256);
        fdt = files_fdtable(files);
        KT_EXPECT_EQ(t, fdt->max_fds, 512);
        KT_EXPECT(t, get_close_on_exec(200));
        KT_EXPECT(t, !get_close_on_exec(201));
        KT_EXPECT(t, fdt->fd[255] == f.file && fdt->fd[256] == f.file && !fdt->fd[257]);
        KT_EXPECT_EQ(t, file_count(f.file), 1 + 257);
    }
    // The last user of the table closed every descriptor.
    KT_EXPECT_EQ(t, file_count(f.file), 1);
    file_fixture_end(t, &f);
}

void nr_open_caps_growth(ktest *t)
{
    fd_case c(t);
    if (!c.ok)
        return;
    unsigned int saved = sysctl_nr_open;
    {
        nofile_limit limit(4096);
        sysctl_nr_open = 1000;
        int fd = file_fixture_install(&c.f, 0);
        KT_EXPECT(t, fd >= 0);
        // 1000 rounded up to whole bitmap words: up to 1023 usable.
        KT_EXPECT_EQ(t, sys_dup2(fd, 999), 999);
        KT_EXPECT_EQ(t, c.fdt()->max_fds, 1024);
        KT_EXPECT_EQ(t, sys_dup2(fd, 1023), 1023);
        // Growth beyond the bound is refused; dup2 reports a bad descriptor.
        KT_EXPECT_EQ(t, sys_dup2(fd, 1024), -EBADF);
        KT_EXPECT_EQ(t, sys_dup3(fd, 2000, 0), -EBADF);
        KT_EXPECT_EQ(t, __alloc_fd(c.g.files(), 1024, 4096, 0), -EMFILE);
        KT_EXPECT_EQ(t, f_dupfd(1024, c.f.file, 0), -EMFILE);
        KT_EXPECT_EQ(t, c.fdt()->max_fds, 1024);
        // The process limit bounds dup2 (EBADF) and F_DUPFD (EINVAL).
        KT_EXPECT_EQ(t, sys_dup2(fd, 4096), -EBADF);
        KT_EXPECT_EQ(t, f_dupfd(4096, c.f.file, 0), -EINVAL);
        KT_EXPECT_EQ(t, sys_close(999), 0);
        KT_EXPECT_EQ(t, sys_close(1023), 0);
        KT_EXPECT_EQ(t, sys_close(fd), 0);
    }
    sysctl_nr_open = saved;
}

void dup_family(ktest *t)
{
    fd_case c(t);
    file_fixture other;
    if (!c.ok || file_fixture_begin(t, &other, FM_READ))
        return;
    int a = file_fixture_install(&c.f, O_CLOEXEC);
    int b = file_fixture_install(&other, 0);
    KT_EXPECT(t, a >= 0 && b >= 0 && get_close_on_exec(a));

    // Onto itself: the descriptor when open, EBADF when not; never changed.
    KT_EXPECT_EQ(t, sys_dup2(a, a), a);
    KT_EXPECT(t, get_close_on_exec(a));
    KT_EXPECT_EQ(t, sys_dup2(900, 900), -EBADF);
    KT_EXPECT_EQ(t, sys_dup3(a, a, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_dup3(a, 700, O_NONBLOCK), -EINVAL);
    KT_EXPECT_EQ(t, sys_dup3(900, 700, 0), -EBADF);

    // dup: the lowest free descriptor, without close-on-exec.
    int d = (int)sys_dup(a);
    KT_EXPECT(t, d >= 0 && d != a && c.at(d) == c.f.file && !get_close_on_exec(d));
    KT_EXPECT_EQ(t, sys_dup(900), -EBADF);

    // dup3 with O_CLOEXEC marks only the new descriptor.
    KT_EXPECT_EQ(t, sys_dup3(b, 40, O_CLOEXEC), 40);
    KT_EXPECT(t, get_close_on_exec(40) && !get_close_on_exec(b));
    // dup2 onto an open descriptor closes what was there.
    KT_EXPECT_EQ(t, file_count(other.file), 3);
    KT_EXPECT_EQ(t, sys_dup2(a, 40), 40);
    KT_EXPECT(t, c.at(40) == c.f.file && !get_close_on_exec(40));
    KT_EXPECT_EQ(t, file_count(other.file), 2);

    // F_DUPFD: the lowest free at or above the start.
    KT_EXPECT_EQ(t, f_dupfd(35, c.f.file, 0), 35);
    KT_EXPECT_EQ(t, f_dupfd(35, c.f.file, O_CLOEXEC), 36);
    KT_EXPECT(t, get_close_on_exec(36));

    for (int fd : {a, b, d, 35, 36, 40})
        KT_EXPECT_EQ(t, sys_close(fd), 0);
    file_fixture_end(t, &other);
}

void reserved_slot(ktest *t)
{
    fd_case c(t);
    if (!c.ok)
        return;
    int fd = file_fixture_install(&c.f, 0);
    // An open in flight holds a reserved, still empty descriptor.
    int reserved = get_unused_fd_flags(0);
    KT_EXPECT(t, reserved > fd && !c.at(reserved) && is_open(c.fdt(), reserved));
    KT_EXPECT_EQ(t, sys_dup2(fd, reserved), -EBUSY);
    KT_EXPECT_EQ(t, replace_fd(reserved, c.f.file, 0), -EBUSY);
    KT_EXPECT_EQ(t, sys_close(reserved), -EBADF);
    // A fork meanwhile does not inherit it.
    int err = 0;
    struct files_struct *child = dup_fd(c.g.files(), &err);
    KT_EXPECT(t, child != nullptr);
    if (child) {
        struct fdtable *cfdt = files_fdtable(child);
        KT_EXPECT(t, is_open(cfdt, fd) && cfdt->fd[fd] == c.f.file);
        KT_EXPECT(t, !is_open(cfdt, reserved));
        KT_EXPECT_EQ(t, file_count(c.f.file), 3);
        put_files_struct(child);
    }
    // The open failed: the descriptor is free again, and the lowest.
    put_unused_fd(reserved);
    KT_EXPECT(t, !is_open(c.fdt(), reserved));
    KT_EXPECT_EQ(t, get_unused_fd_flags(0), reserved);
    put_unused_fd(reserved);
    KT_EXPECT_EQ(t, sys_close(fd), 0);
}

void fork_copy_grown_table(ktest *t)
{
    fd_case c(t);
    if (!c.ok)
        return;
    KT_EXPECT_EQ(t, replace_fd(300, c.f.file, O_CLOEXEC), 300);
    KT_EXPECT_EQ(t, replace_fd(5, c.f.file, 0), 5);
    long before = file_count(c.f.file);
    int err = 0;
    struct files_struct *child = dup_fd(c.g.files(), &err);
    KT_EXPECT(t, child != nullptr && err == 0);
    if (child) {
        struct fdtable *cfdt = files_fdtable(child);
        // Enough for the highest open descriptor; the same files, bits and
        // close-on-exec bits, one more reference each.
        KT_EXPECT(t, cfdt->max_fds > 300);
        KT_EXPECT(t, cfdt->fd[300] == c.f.file && cfdt->fd[5] == c.f.file);
        KT_EXPECT(t, is_open(cfdt, 300) && (cfdt->close_on_exec[300 / 32] & (1ul << (300 % 32))));
        KT_EXPECT(t, !(cfdt->close_on_exec[0] & (1ul << 5)));
        KT_EXPECT_EQ(t, file_count(c.f.file), before + 2);
        put_files_struct(child);
    }
    KT_EXPECT_EQ(t, file_count(c.f.file), before);
    KT_EXPECT_EQ(t, sys_close(300), 0);
    KT_EXPECT_EQ(t, sys_close(5), 0);
}

void close_on_exec_at_exec(ktest *t)
{
    fd_case c(t);
    if (!c.ok)
        return;
    long base = file_count(c.f.file);
    // Across the inline slots and a grown table: even numbers close.
    for (unsigned int fd = 10; fd < 70; fd++)
        KT_EXPECT_EQ(t, replace_fd(fd, c.f.file, fd % 2 ? 0 : O_CLOEXEC), (int)fd);
    do_close_on_exec(c.g.files());
    for (unsigned int fd = 10; fd < 70; fd++) {
        KT_EXPECT(t, (c.at(fd) != nullptr) == (fd % 2 == 1));
        KT_EXPECT(t, is_open(c.fdt(), fd) == (fd % 2 == 1));
        KT_EXPECT(t, !get_close_on_exec(fd));
    }
    KT_EXPECT_EQ(t, file_count(c.f.file), base + 30);
    // Freed descriptors are found again from the lowest.
    KT_EXPECT_EQ(t, __alloc_fd(c.g.files(), 10, 100, 0), 10);
    put_unused_fd(10);
    for (unsigned int fd = 11; fd < 70; fd += 2)
        sys_close(fd);
}

void light_lookups(ktest *t)
{
    fd_case c(t);
    if (!c.ok)
        return;
    int fd = file_fixture_install(&c.f, 0);
    long refs = file_count(c.f.file);
    // An unshared table: no reference is taken, nothing to undo.
    struct fd l = fdget(fd);
    KT_EXPECT(t, l.file == c.f.file && l.flags == 0);
    KT_EXPECT_EQ(t, file_count(c.f.file), refs);
    fdput(l);
    // Shared: a reference, and with it the position lock of a regular file.
    atomic_inc(&c.g.files()->count);
    l = fdget_pos(fd);
    KT_EXPECT(t, l.file == c.f.file);
    KT_EXPECT_EQ(t, l.flags, FDPUT_FPUT | FDPUT_POS_UNLOCK);
    KT_EXPECT_EQ(t, file_count(c.f.file), refs + 1);
    KT_EXPECT(t, mutex_is_locked(&c.f.file->f_pos_lock));
    fdput_pos(l);
    KT_EXPECT(t, !mutex_is_locked(&c.f.file->f_pos_lock));
    KT_EXPECT_EQ(t, file_count(c.f.file), refs);
    atomic_dec(&c.g.files()->count);
    KT_EXPECT(t, fdget(900).file == nullptr);
    KT_EXPECT(t, fget(100000) == nullptr);

    // Path-only files are found only by the raw lookups.
    c.f.file->f_mode |= FM_PATH;
    KT_EXPECT(t, fget(fd) == nullptr);
    KT_EXPECT(t, fdget(fd).file == nullptr);
    struct file *raw = fget_raw(fd);
    KT_EXPECT(t, raw == c.f.file);
    if (raw)
        fput(raw);
    KT_EXPECT(t, fdget_raw(fd).file == c.f.file);
    // dup accepts them too.
    int d = (int)sys_dup(fd);
    KT_EXPECT(t, d > fd);
    if (d > 0)
        sys_close(d);
    c.f.file->f_mode &= ~FM_PATH;
    KT_EXPECT_EQ(t, sys_close(fd), 0);
}

KTEST_SUITE(fd_table, KTEST_CASE(lowest_free_descriptor), KTEST_CASE(growth_at_32_and_256),
            KTEST_CASE(nr_open_caps_growth), KTEST_CASE(dup_family), KTEST_CASE(reserved_slot),
            KTEST_CASE(fork_copy_grown_table), KTEST_CASE(close_on_exec_at_exec), KTEST_CASE(light_lookups));

} // namespace
