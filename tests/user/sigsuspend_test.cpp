// Waiting for a signal the way a shell's wait builtin does: every signal
// blocked, no child to reap yet, then sigsuspend with the old mask until a
// handler has run.  A signal that came while blocked, or that comes while
// the caller sleeps, must end the sigsuspend with -EINTR after its
// handler; wait4 ends with -EINTR for a handler without SA_RESTART and
// goes on waiting under SA_RESTART.  Through int 0x80 and through the
// vDSO's SYSENTER entry.
#include "runtime/ulib.h"

#include <uapi/tovix/auxvec.h>

namespace {

// Every case runs its calls through int 0x80 and, where the kernel mapped
// a vDSO, through its __kernel_vsyscall (SYSENTER), as a C library makes
// them: a restart or an -EINTR goes back through different code there.
int entries() { return getauxval(AT_SYSINFO) ? 2 : 1; }

long call(int entry, long nr, long a = 0, long b = 0, long c = 0, long d = 0)
{
    if (entry == 0)
        return sys(nr, a, b, c, d);
    unsigned long fn = getauxval(AT_SYSINFO);
    long r;
    __asm__ __volatile__("call *%[fn]"
                         : "=a"(r)
                         : "0"(nr), "b"(a), "c"(b), "d"(c), "S"(d), [fn] "D"(fn)
                         : "memory", "cc");
    return r;
}
long sigsuspend_via(int entry, const sigset_t *mask) { return call(entry, __NR_rt_sigsuspend, L(mask), 8); }
long sigprocmask_via(int entry, int how, const sigset_t *set, sigset_t *old)
{
    return call(entry, __NR_rt_sigprocmask, how, L(set), L(old), 8);
}
long wait4_via(int entry, long pid, int *status, int options)
{
    return call(entry, __NR_wait4, pid, L(status), options, 0);
}

constexpr const char *PROC = "/tmp/sp";

volatile int usr1_seen, chld_seen, pending_sig;

void on_usr1(int sig)
{
    usr1_seen = usr1_seen + 1;
    pending_sig = sig;
}
void on_chld(int) { chld_seen = chld_seen + 1; }

sigset_t full_set()
{
    sigset_t s;
    memset(&s, 0xff, sizeof(s));
    return s;
}

bool sets_equal(const sigset_t &a, const sigset_t &b) { return !memcmp(&a, &b, sizeof(a)); }

// The blocked set as the kernel keeps it: SIGKILL and SIGSTOP never in it.
sigset_t as_blocked(sigset_t s)
{
    s.sig[0] &= ~((1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1)));
    return s;
}

// The state letter of /proc/PID/stat ('S' while in an interruptible sleep),
// or 0.
char task_state(long pid)
{
    char path[48], buf[256], n[16];
    const char *parts[] = {PROC, "/", utoa((unsigned long)pid, n), "/stat"};
    char *p = path;
    for (const char *s : parts)
        while (*s)
            *p++ = *s++;
    *p = 0;
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    long len = sys_read((int)fd, buf, sizeof(buf) - 1);
    sys_close((int)fd);
    if (len <= 0)
        return 0;
    buf[len] = 0;
    // "pid (comm) S ...": the comm may hold spaces and parentheses.
    for (long i = len - 1; i > 0; i--)
        if (buf[i] == ')')
            return i + 2 < len ? buf[i + 2] : 0;
    return 0;
}

// Waits until pid sleeps interruptibly: the signal that follows then finds
// it asleep in the call under test, not on its way there.
void wait_until_asleep(long pid)
{
    while (task_state(pid) != 'S')
        sys_nanosleep(0, 1000000);
}

bool mount_proc()
{
    sys_mkdir(PROC, 0755);
    long r = sys(__NR_mount, L("proc"), L(PROC), L("proc"), 0, 0);
    return r == 0 || r == -EBUSY;
}

// A child that sends sig to the parent: at once, or once the parent sleeps.
long spawn_sender(int sig, bool when_asleep)
{
    long parent = sys_getpid();
    long pid = sys_fork();
    if (pid == 0) {
        if (when_asleep)
            wait_until_asleep(parent);
        sys_kill((int)parent, sig);
        sys_exit(0);
    }
    return pid;
}

// A child that sleeps until it is killed.
long spawn_sleeper()
{
    long pid = sys_fork();
    if (pid == 0)
        for (;;)
            sys_pause();
    return pid;
}

long wait_through_signals(long pid, int *status)
{
    long r;
    do
        r = sys_wait4((int)pid, status, 0);
    while (r == -EINTR);
    return r;
}

// ---- the cases

// Sent while blocked, to the process or to the thread: the sigsuspend that
// unblocks it returns -EINTR at once, after the handler ran, and the mask
// from before is back.  Through both calls.
int test_pending_while_blocked()
{
    static constexpr struct {
        bool thread; // tkill: the thread's own pending set, else the group's
        bool old_call;
    } rows[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    CHECK(set_handler(SIGUSR1, (void *)on_usr1, 0) == 0);
    for (int entry = 0; entry < entries(); entry++)
    for (auto &row : rows) {
        sigset_t full = full_set(), old, now, empty = {};
        CHECK(sigprocmask_via(entry, SIG_SETMASK, &full, &old) == 0);
        usr1_seen = 0;
        if (row.thread)
            CHECK(sys_tkill((int)sys_gettid(), SIGUSR1) == 0);
        else
            CHECK(sys_kill((int)sys_getpid(), SIGUSR1) == 0);
        CHECK(usr1_seen == 0);
        long r = row.old_call ? call(entry, __NR_sigsuspend, 0, 0, 0) : sigsuspend_via(entry, &empty);
        CHECK(r == -EINTR);
        CHECK(usr1_seen == 1);
        CHECK(sys_rt_sigprocmask(SIG_SETMASK, &old, &now) == 0);
        CHECK(sets_equal(now, as_blocked(full)));
    }
    return 0;
}

// Sent by another process while the receiver has every signal blocked,
// then sigsuspend with nothing blocked.
int test_pending_from_another_process()
{
    CHECK(set_handler(SIGUSR1, (void *)on_usr1, 0) == 0);
    sigset_t full = full_set(), old, empty = {}, pending;
    CHECK(sys_rt_sigprocmask(SIG_SETMASK, &full, &old) == 0);
    usr1_seen = 0;
    long pid = spawn_sender(SIGUSR1, false);
    CHECK(pid > 0);
    int status;
    CHECK(sys_wait4((int)pid, &status, 0) == pid && status == 0);
    CHECK(sys(__NR_rt_sigpending, L(&pending), 8) == 0 && sigset_has(pending, SIGUSR1));
    CHECK(usr1_seen == 0);
    CHECK(sys_rt_sigsuspend(&empty) == -EINTR && usr1_seen == 1);
    CHECK(sys_rt_sigprocmask(SIG_SETMASK, &old, nullptr) == 0);
    return 0;
}

// wait4 for a child that does not end: a handled signal that finds the
// caller asleep in it ends it with -EINTR without SA_RESTART; under
// SA_RESTART the wait goes on until the child ends.
int test_wait4_interrupted()
{
    static constexpr struct {
        unsigned long flags;
        bool restarts;
    } rows[] = {{0, false}, {SA_RESTART, true}};
    CHECK(mount_proc());
    for (int entry = 0; entry < entries(); entry++)
    for (auto &row : rows) {
        CHECK(set_handler(SIGUSR1, (void *)on_usr1, row.flags) == 0);
        usr1_seen = 0;
        long sleeper = spawn_sleeper();
        CHECK(sleeper > 0);
        long parent = sys_getpid();
        // The sender signals the sleeping parent, then (for the restarted
        // wait) waits until the parent sleeps again and ends the sleeper.
        long sender = sys_fork();
        if (sender == 0) {
            wait_until_asleep(parent);
            sys_kill((int)parent, SIGUSR1);
            if (row.restarts) {
                sys_nanosleep(0, 20000000);
                wait_until_asleep(parent);
                sys_kill((int)sleeper, SIGTERM);
            }
            sys_exit(0);
        }
        CHECK(sender > 0);
        int status = -1;
        long r = wait4_via(entry, sleeper, &status, 0);
        CHECK(usr1_seen == 1);
        if (row.restarts) {
            CHECK(r == sleeper && killed_by(status, SIGTERM));
        } else {
            CHECK(r == -EINTR);
            CHECK(sys_wait4((int)sleeper, &status, WNOHANG) == 0);
            CHECK(sys_kill((int)sleeper, SIGKILL) == 0);
            CHECK(sys_wait4((int)sleeper, &status, 0) == sleeper && killed_by(status, SIGKILL));
        }
        CHECK(sys_wait4((int)sender, &status, 0) == sender && status == 0);
    }
    return 0;
}

// The shell's wait builtin, reduced to its calls: handlers for SIGUSR1 and
// SIGCHLD that block everything while they run; a sleeper that outlives
// the wait; a second child that sends SIGUSR1 (then exits: SIGCHLD too).
// The loop reaps what has ended without blocking, blocks every signal and
// sigsuspends with the old mask until a handler ran.  It must end at the
// SIGUSR1, with the sleeper still running.  Many rounds, the signal sent
// at once or while the waiter sleeps, so that it finds the waiter at every
// step of the loop.
int test_shell_wait_sequence()
{
    CHECK(mount_proc());
    sigset_t full = full_set(), empty = {};
    CHECK(set_handler(SIGUSR1, (void *)on_usr1, 0, &full) == 0);
    CHECK(set_handler(SIGCHLD, (void *)on_chld, 0, &full) == 0);
    for (int round = 0; round < 60; round++) {
        int entry = round / 2 % entries();
        pending_sig = 0;
        long sleeper = spawn_sleeper();
        CHECK(sleeper > 0);
        long sender = spawn_sender(SIGUSR1, round % 2);
        CHECK(sender > 0);
        bool sender_reaped = false;
        for (;;) {
            chld_seen = 0;
            int status;
            long r = wait4_via(entry, -1, &status, WNOHANG | WUNTRACED);
            CHECK(r == 0 || r == sender);
            if (r == sender) {
                sender_reaped = true;
                continue;
            }
            sigset_t old;
            CHECK(sigprocmask_via(entry, SIG_SETMASK, &full, &old) == 0);
            while (!chld_seen && !pending_sig) {
                long s = sigsuspend_via(entry, &old);
                CHECK(s == -EINTR);
            }
            CHECK(sigprocmask_via(entry, SIG_SETMASK, &empty, nullptr) == 0);
            if (pending_sig || !chld_seen)
                break;
        }
        CHECK(pending_sig == SIGUSR1);
        int status;
        CHECK(sys_wait4((int)sleeper, &status, WNOHANG) == 0);
        CHECK(sys_kill((int)sleeper, SIGKILL) == 0);
        // The sender's SIGCHLD may still come and end these waits early.
        CHECK(wait_through_signals(sleeper, &status) == sleeper && killed_by(status, SIGKILL));
        if (!sender_reaped)
            CHECK(wait_through_signals(sender, &status) == sender && status == 0);
    }
    CHECK(set_handler(SIGCHLD, (void *)SIG_DFL, 0) == 0);
    return 0;
}

} // namespace

CASES({"pending_while_blocked", test_pending_while_blocked},
      {"pending_from_another_process", test_pending_from_another_process},
      {"wait4_interrupted", test_wait4_interrupted}, {"shell_wait_sequence", test_shell_wait_sequence})
