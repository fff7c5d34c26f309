// File control on a stand-alone file: the descriptor and status-flag
// commands as a table, what F_SETFL may and may not change, the
// notification flag through the file's fasync slot (one list entry per
// file), the owner commands with process groups, missing pids and the
// extended forms in user memory, the signal number's bounds, the commands
// other work serves, and path-only files.
#include <initializer_list>

#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/flock.h>

#include "../mm/vm_fixture.h"
#include "file_fixture.h"

namespace {

constexpr unsigned long HOLE = 0x1000;

struct fcntl_case {
    ktest *t;
    mm_segment_t saved_fs;
    file_fixture f;
    files_guard g;
    vm_test_space s{};
    unsigned long ubuf = 0;
    unsigned int fd = 0;
    bool ok = false;
    explicit fcntl_case(ktest *t_) : t(t_), saved_fs(get_fs())
    {
        set_fs(USER_DS);
        if (file_fixture_begin(t, &f, FM_READ | FM_WRITE))
            return;
        if (vm_space_begin_case(t, &s))
            return;
        ubuf = vm_map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
        int n = file_fixture_install(&f, 0);
        fd = (unsigned int)n;
        ok = g.ok() && !IS_ERR_VALUE(ubuf) && n >= 0;
        KT_EXPECT(t, ok);
    }
    ~fcntl_case()
    {
        g.release();
        if (s.mm)
            vm_space_end(&s);
        file_fixture_end(t, &f);
        set_fs(saved_fs);
    }
};

void descriptor_commands(ktest *t)
{
    fcntl_case c(t);
    if (!c.ok)
        return;
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETFD, 0), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETFD, FD_CLOEXEC | 0x10), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETFD, 0), FD_CLOEXEC);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETFD, 0x10), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETFD, 0), 0);
    // F_DUPFD: the lowest free at or above the argument.
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_DUPFD, 20), 20);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_DUPFD, 20), 21);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETFD, 0), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_DUPFD_CLOEXEC, 20), 22);
    KT_EXPECT_EQ(t, sys_fcntl(22, F_GETFD, 0), FD_CLOEXEC);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_DUPFD, 1u << 30), -EINVAL);
    KT_EXPECT_EQ(t, sys_fcntl(900, F_GETFD, 0), -EBADF);
    for (unsigned int fd : {20u, 21u, 22u})
        KT_EXPECT_EQ(t, sys_close(fd), 0);
}

void status_flags(ktest *t)
{
    fcntl_case c(t);
    if (!c.ok)
        return;
    c.f.file->f_flags = O_RDWR | O_LARGEFILE;
    // Only O_APPEND, O_NONBLOCK, the direct-I/O and no-access-time flags
    // change; the access mode, O_CREAT, O_TRUNC and O_DSYNC do not.
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETFL, O_APPEND | O_NONBLOCK | O_NOATIME | O_WRONLY | O_CREAT | O_TRUNC |
                                                 O_DSYNC | O_EXCL),
                 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETFL, 0), O_RDWR | O_LARGEFILE | O_APPEND | O_NONBLOCK | O_NOATIME);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETFL, 0), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETFL, 0), O_RDWR | O_LARGEFILE);
    // No direct I/O without the mapping's slot.
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETFL, O_DIRECT), -EINVAL);
    // An append-only inode keeps O_APPEND either way.
    c.f.inode->i_flags |= IFL_APPEND;
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETFL, O_APPEND), -EPERM);
    c.f.file->f_flags |= O_APPEND;
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETFL, 0), -EPERM);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETFL, O_APPEND | O_NONBLOCK), 0);
    c.f.inode->i_flags &= ~IFL_APPEND;
    // The file's own veto.
    c.f.fops.check_flags = [](int flags) { return (flags & O_NONBLOCK) ? -EINVAL : 0; };
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETFL, O_NONBLOCK), -EINVAL);
    c.f.fops.check_flags = nullptr;

    // The notification flag without a fasync slot: accepted, never set.
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETFL, FASYNC), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETFL, 0) & FASYNC, 0);
    // With one: set through the slot, one list entry however often asked,
    // the entry following the newest descriptor.
    c.f.fops.fasync = file_fixture_fasync;
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETFL, FASYNC), 0);
    KT_EXPECT(t, sys_fcntl(c.fd, F_GETFL, 0) & FASYNC);
    KT_EXPECT(t, c.f.fasync_list && !c.f.fasync_list->fa_next && c.f.fasync_list->fa_fd == (int)c.fd);
    KT_EXPECT_EQ(t, fasync_helper(77, c.f.file, 1, &c.f.fasync_list), 0);
    KT_EXPECT(t, c.f.fasync_list && !c.f.fasync_list->fa_next && c.f.fasync_list->fa_fd == 77);
    // Asking for the state it is in does not call the slot.
    int calls = atomic_read(&c.f.fasyncs);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETFL, FASYNC | O_NONBLOCK), 0);
    KT_EXPECT_EQ(t, atomic_read(&c.f.fasyncs), calls);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETFL, 0), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETFL, 0) & FASYNC, 0);
    KT_EXPECT(t, c.f.fasync_list == nullptr);
    KT_EXPECT_EQ(t, fasync_helper(5, c.f.file, 0, &c.f.fasync_list), 0);
}

void owner_and_signal(ktest *t)
{
    fcntl_case c(t);
    if (!c.ok)
        return;
    int me = current->tgid; // the initial namespace: the same number
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETOWN, 0), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETOWN, (unsigned long)me), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETOWN, 0), me);
    // A negative value names a process group and reads back the same.
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETOWN, (unsigned long)-me), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETOWN, 0), -me);
    KT_EXPECT_EQ(t, c.f.file->f_owner.pid_type, PIDTYPE_PGID);
    // A number no task has clears the owner, without an error.
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETOWN, 30000), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETOWN, 0), 0);
    KT_EXPECT(t, c.f.file->f_owner.pid == nullptr);

    // The extended form, in user memory.
    struct f_owner_ex *uown = (struct f_owner_ex *)c.ubuf;
    struct f_owner_ex own = {F_OWNER_TID, current->pid};
    KT_EXPECT_EQ(t, copy_to_user(uown, &own, sizeof(own)), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETOWN_EX, (unsigned long)uown), 0);
    KT_EXPECT_EQ(t, c.f.file->f_owner.pid_type, PIDTYPE_MAX);
    own = {};
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETOWN_EX, (unsigned long)(uown + 1)), 0);
    KT_EXPECT_EQ(t, copy_from_user(&own, uown + 1, sizeof(own)), 0);
    KT_EXPECT(t, own.type == F_OWNER_TID && own.pid == current->pid);
    own = {F_OWNER_PID, 30000};
    KT_EXPECT_EQ(t, copy_to_user(uown, &own, sizeof(own)), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETOWN_EX, (unsigned long)uown), -ESRCH);
    own = {7, me};
    KT_EXPECT_EQ(t, copy_to_user(uown, &own, sizeof(own)), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETOWN_EX, (unsigned long)uown), -EINVAL);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETOWN_EX, HOLE), -EFAULT);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETOWN_EX, HOLE), -EFAULT);
    // The owner's user IDs as set by the caller.
    unsigned int *uids = (unsigned int *)(c.ubuf + 64);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETOWNER_UIDS, (unsigned long)uids), 0);
    unsigned int got[2] = {1, 1};
    KT_EXPECT_EQ(t, copy_from_user(got, uids, sizeof(got)), 0);
    KT_EXPECT(t, got[0] == current_uid().val && got[1] == current_euid().val);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETOWNER_UIDS, HOLE), -EFAULT);
    f_delown(c.f.file);
    KT_EXPECT_EQ(t, f_getown(c.f.file), 0);

    // Signal numbers up to 64; 0 is plain SIGIO again.
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETSIG, 64), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETSIG, 0), 64);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETSIG, 65), -EINVAL);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETSIG, 0), 64);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETSIG, 0), 0);
}

void routed_and_unknown_commands(ktest *t)
{
    fcntl_case c(t);
    if (!c.ok)
        return;
    // Served by seals, which this file has none of; the plain call has no
    // 64-bit or per-open-file lock commands; anything else is unknown.
    for (unsigned int cmd : std::initializer_list<unsigned int>{F_ADD_SEALS, F_GET_SEALS, F_GETLK64, F_SETLK64, F_SETLKW64, F_OFD_GETLK,
                             F_OFD_SETLK, F_OFD_SETLKW, 18u, 1027u, 9999u}) {
        if (sys_fcntl(c.fd, cmd, 0) != -EINVAL)
            ktest_fail(t, __FILE__, __LINE__, "fcntl command %u not refused", cmd);
    }
    // Directory-change requests: removing one needs no directory, asking
    // for one does.
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_NOTIFY, 0), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_NOTIFY, 4 /* creations */), -ENOTDIR);
    // The lock commands read their record, a lease needs a regular file,
    // and a file without one reports none.
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETLK, 0), -EFAULT);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETLK, 0), -EFAULT);
    KT_EXPECT_EQ(t, sys_fcntl64(c.fd, F_GETLK64, 0), -EFAULT);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETLEASE, 0), F_UNLCK);
    // The pipe-size commands name the wrong kind of file.
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETPIPE_SZ, 4096), -EBADF);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETPIPE_SZ, 0), -EBADF);
    KT_EXPECT_EQ(t, sys_fcntl64(c.fd, F_GETFL, 0), O_RDWR);
    KT_EXPECT_EQ(t, sys_fcntl64(c.fd, 9999, 0), -EINVAL);

    // A path-only file answers only the descriptor commands and F_GETFL.
    c.f.file->f_mode |= FM_PATH;
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETFL, 0), O_RDWR);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_GETFD, 0), 0);
    int d = (int)sys_fcntl(c.fd, F_DUPFD, 0);
    KT_EXPECT(t, d >= 0);
    if (d >= 0)
        sys_close((unsigned int)d);
    for (unsigned int cmd : std::initializer_list<unsigned int>{F_SETFL, F_GETOWN, F_SETOWN, F_SETSIG, F_GETLK, 9999u}) {
        if (sys_fcntl(c.fd, cmd, 0) != -EBADF)
            ktest_fail(t, __FILE__, __LINE__, "fcntl command %u on a path-only file not EBADF", cmd);
    }
    c.f.file->f_mode &= ~FM_PATH;
}

// Takes SIGIO, SIGURG or signal 40 (which the caller blocked) off its
// queues; 0 when none is there.
int take_blocked(siginfo_t *info)
{
    sigset_t others;
    memset(&others, 0xff, sizeof(others));
    sigdelset(&others, SIGIO);
    sigdelset(&others, SIGURG);
    sigdelset(&others, 40);
    unsigned long flags;
    spin_lock_irqsave(&current->sighand->siglock, flags);
    int sig = dequeue_signal(current, &others, info);
    spin_unlock_irqrestore(&current->sighand->siglock, flags);
    return sig;
}

// Notification to the file's owner, the test thread itself with the
// signals blocked (so they wait on its queue instead of being ignored).
void sigio_to_the_owner(ktest *t)
{
    fcntl_case c(t);
    if (!c.ok)
        return;
    constexpr int RT = 40;
    constexpr int POLL_IN = 0x20001, POLL_OUT = 0x20002, POLL_HUP = 0x20006;
    sigset_t saved = current->blocked;
    sigaddset(&current->blocked, SIGIO);
    sigaddset(&current->blocked, SIGURG);
    sigaddset(&current->blocked, RT);
    c.f.fops.fasync = file_fixture_fasync;
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETOWN, (unsigned long)current->pid), 0);
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETFL, FASYNC), 0);
    siginfo_t info;

    // A queued real-time signal carries the descriptor and the reason's band.
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETSIG, RT), 0);
    const struct {
        int reason;
        long band;
    } reasons[] = {{POLL_IN, 0x41}, {POLL_OUT, 0x304}, {POLL_HUP, 0x18}};
    for (const auto &r : reasons) {
        kill_fasync(&c.f.fasync_list, SIGIO, r.reason);
        memset(&info, 0, sizeof(info));
        KT_EXPECT_EQ(t, take_blocked(&info), RT);
        KT_EXPECT(t, info.si_fd == (int)c.fd && info.si_band == r.band && info.si_code == r.reason);
    }
    // SIGURG reaches an owner that chose a signal...
    kill_fasync(&c.f.fasync_list, SIGURG, POLL_IN);
    KT_EXPECT_EQ(t, take_blocked(&info), RT);
    // ...but not one that did not; plain SIGIO otherwise.
    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETSIG, 0), 0);
    kill_fasync(&c.f.fasync_list, SIGURG, POLL_IN);
    KT_EXPECT_EQ(t, take_blocked(&info), 0);
    kill_fasync(&c.f.fasync_list, SIGIO, POLL_IN);
    KT_EXPECT_EQ(t, take_blocked(&info), SIGIO);
    KT_EXPECT_EQ(t, send_sigurg(&c.f.file->f_owner), 1);
    KT_EXPECT_EQ(t, take_blocked(&info), SIGURG);
    // No owner, no signal.
    f_delown(c.f.file);
    kill_fasync(&c.f.fasync_list, SIGIO, POLL_IN);
    KT_EXPECT_EQ(t, send_sigurg(&c.f.file->f_owner), 0);
    KT_EXPECT_EQ(t, take_blocked(&info), 0);

    KT_EXPECT_EQ(t, sys_fcntl(c.fd, F_SETFL, 0), 0);
    spin_lock_irq(&current->sighand->siglock);
    current->blocked = saved;
    recalc_sigpending();
    spin_unlock_irq(&current->sighand->siglock);
}

KTEST_SUITE(fcntl, KTEST_CASE(descriptor_commands), KTEST_CASE(status_flags), KTEST_CASE(owner_and_signal),
            KTEST_CASE(routed_and_unknown_commands), KTEST_CASE(sigio_to_the_owner));

} // namespace
