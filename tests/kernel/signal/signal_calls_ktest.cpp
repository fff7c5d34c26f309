// The signal system calls called as a program would, from a test task of
// their own with kernel buffers standing for user memory: the argument
// and permission rules, the action and mask records, pending sets, the
// alternate stack, sigtimedwait's timeouts, the queue limit, and a
// sigsuspend sleeper that a wake-up without a signal does not end.
#include <climits>

#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/ktest.h>
#include <tovix/pid.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/x86/thread_info.h>

#include "signal_fixture.h"

namespace {

using namespace signal_fixture;

// An address nothing is mapped at: reading or writing it faults.
void __user *const kBadPtr = reinterpret_cast<void __user *>(0x10);

void rt_sigaction_rules(ktest *t)
{
    struct sigaction act = {};
    act.sa_handler = fake_handler();
    struct {
        int sig;
        bool with_act;
        size_t size;
        long ret;
    } cases[] = {
        {0, true, 8, -EINVAL},       {65, true, 8, -EINVAL},       {-1, false, 8, -EINVAL},
        {SIGKILL, true, 8, -EINVAL}, {SIGSTOP, true, 8, -EINVAL},  {SIGKILL, false, 8, 0}, // reading is allowed
        {SIGUSR1, true, 4, -EINVAL}, {SIGUSR1, true, 16, -EINVAL}, {64, true, 8, 0},
    };
    for (auto &c : cases) {
        struct sigaction old;
        long ret = sys_rt_sigaction(c.sig, c.with_act ? &act : nullptr, &old, c.size);
        if (ret != c.ret)
            ktest_fail(t, __FILE__, __LINE__, "rt_sigaction(%d, %s, size %u): %ld, expected %ld", c.sig,
                       c.with_act ? "act" : "no act", (unsigned)c.size, ret, c.ret);
    }
    KT_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR1, (const struct sigaction *)kBadPtr, nullptr, 8), -EFAULT);
    KT_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR1, nullptr, (struct sigaction *)kBadPtr, 8), -EFAULT);

    // A round trip: SIGKILL and SIGSTOP never enter a handler's mask.
    act.sa_flags = SA_SIGINFO | SA_RESTORER;
    act.sa_restorer = reinterpret_cast<void (*)(void)>(0x08048456);
    act.sa_mask = set_of({SIGKILL, SIGSTOP, SIGUSR2, 40});
    KT_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR1, &act, nullptr, 8), 0);
    struct sigaction back;
    KT_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR1, nullptr, &back, 8), 0);
    KT_EXPECT(t, back.sa_handler == act.sa_handler && back.sa_restorer == act.sa_restorer);
    KT_EXPECT_EQ(t, back.sa_flags, SA_SIGINFO | SA_RESTORER);
    sigset_t want = set_of({SIGUSR2, 40});
    KT_EXPECT(t, sigequalsets(&back.sa_mask, &want));
}

void old_action_records(ktest *t)
{
    // The old record: handler, one-word mask, flags, restorer.
    unsigned int rec[4] = {0x08048200, 0xffffffffu, SA_RESTART, 0x08048300};
    KT_EXPECT_EQ(t, sys_sigaction(SIGUSR2, (const struct old_sigaction *)rec, nullptr), 0);
    struct sigaction now;
    sys_rt_sigaction(SIGUSR2, nullptr, &now, 8);
    KT_EXPECT_EQ(t, now.sa_mask.sig[0], 0xffffffffu & ~(sigmask(SIGKILL) | sigmask(SIGSTOP)));
    KT_EXPECT_EQ(t, now.sa_mask.sig[1], 0);
    KT_EXPECT_EQ(t, now.sa_flags, SA_RESTART);

    unsigned int out[4] = {};
    KT_EXPECT_EQ(t, sys_sigaction(SIGUSR2, nullptr, (struct old_sigaction *)out), 0);
    KT_EXPECT_EQ(t, out[0], 0x08048200);
    KT_EXPECT_EQ(t, out[1], now.sa_mask.sig[0]);
    KT_EXPECT_EQ(t, out[2], SA_RESTART);
    KT_EXPECT_EQ(t, out[3], 0x08048300);
    KT_EXPECT_EQ(t, sys_sigaction(SIGUSR2, (const struct old_sigaction *)kBadPtr, nullptr), -EFAULT);
    KT_EXPECT_EQ(t, sys_sigaction(SIGSTOP, (const struct old_sigaction *)rec, nullptr), -EINVAL);

    // signal(): one-shot, not deferred, nothing else blocked; the old
    // handler comes back.
    KT_EXPECT_EQ(t, sys_signal(SIGUSR2, fake_handler(0x08048400)), 0x08048200);
    sys_rt_sigaction(SIGUSR2, nullptr, &now, 8);
    KT_EXPECT_EQ(t, now.sa_flags, SA_RESETHAND | SA_NODEFER);
    KT_EXPECT(t, sigisemptyset(&now.sa_mask));
    KT_EXPECT_EQ(t, sys_signal(SIGKILL, SIG_IGN), -EINVAL);
}

void ignoring_discards_what_is_pending(ktest *t)
{
    catch_signal(SIGUSR1);
    catch_signal(SIGCHLD);
    sigset_t block = set_of({SIGUSR1, SIGCHLD});
    sigprocmask(SIG_BLOCK, &block, nullptr);
    send_sig(SIGUSR1, current, 1);
    send_sig(SIGCHLD, current, 1);
    KT_EXPECT(t, sigismember(&current->pending.signal, SIGUSR1));
    KT_EXPECT(t, sigismember(&current->pending.signal, SIGCHLD));
    // Ignored now: gone, blocked or not.
    KT_EXPECT_EQ(t, sys_signal(SIGUSR1, SIG_IGN), 0x08048100);
    KT_EXPECT(t, !sigismember(&current->pending.signal, SIGUSR1));
    // SIGCHLD's default is to ignore it.
    sys_signal(SIGCHLD, SIG_DFL);
    KT_EXPECT(t, !sigismember(&current->pending.signal, SIGCHLD));
}

void mask_calls(ktest *t)
{
    sigset_t empty = set_of({}), old;
    sys_rt_sigprocmask(SIG_SETMASK, &empty, nullptr, 8);
    sigset_t set = set_of({SIGKILL, SIGSTOP, SIGUSR1, 40});
    KT_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_BLOCK, &set, &old, 4), -EINVAL);
    KT_EXPECT_EQ(t, sys_rt_sigprocmask(3, &set, &old, 8), -EINVAL);
    KT_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_BLOCK, (sigset_t *)kBadPtr, nullptr, 8), -EFAULT);
    KT_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_BLOCK, &set, &old, 8), 0);
    KT_EXPECT(t, sigisemptyset(&old));
    sigset_t want = set_of({SIGUSR1, 40});
    KT_EXPECT(t, sigequalsets(&current->blocked, &want));
    // The old set is the mask as it was on entry.
    sigset_t unblock = set_of({SIGUSR1});
    KT_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_UNBLOCK, &unblock, &old, 8), 0);
    KT_EXPECT(t, sigequalsets(&old, &want));
    want = set_of({40});
    KT_EXPECT(t, sigequalsets(&current->blocked, &want));

    // The one-word calls touch signals 1..32 only.
    old_sigset_t all = 0xffffffffu, oword = 0;
    KT_EXPECT_EQ(t, sys_sigprocmask(SIG_SETMASK, &all, &oword), 0);
    KT_EXPECT_EQ(t, oword, 0);
    KT_EXPECT_EQ(t, current->blocked.sig[0], 0xffffffffu & ~(sigmask(SIGKILL) | sigmask(SIGSTOP)));
    KT_EXPECT(t, sigismember(&current->blocked, 40));
    KT_EXPECT_EQ(t, sys_sigprocmask(7, &all, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_sgetmask(), (long)current->blocked.sig[0]);
    // ssetmask unblocks every real-time signal.
    KT_EXPECT_EQ(t, sys_ssetmask((int)sigmask(SIGUSR2)), (long)(0xffffffffu & ~(sigmask(SIGKILL) | sigmask(SIGSTOP))));
    want = set_of({SIGUSR2});
    KT_EXPECT(t, sigequalsets(&current->blocked, &want));
}

void pending_sets(ktest *t)
{
    catch_signal(SIGUSR1);
    catch_signal(SIGUSR2);
    catch_signal(40);
    sigset_t block = set_of({SIGUSR1, 40});
    sigprocmask(SIG_SETMASK, &block, nullptr);
    send_sig(SIGUSR1, current, 1);
    send_sig(40, current, 1);
    send_sig(SIGUSR2, current, 1); // not blocked: on its way, not waiting

    sigset_t got;
    KT_EXPECT_EQ(t, sys_rt_sigpending(&got, 9), -EINVAL);
    KT_EXPECT_EQ(t, sys_rt_sigpending(&got, 8), 0);
    KT_EXPECT(t, sigequalsets(&got, &block));
    // A shorter set gets only its bytes.
    got.sig[1] = 0x5a5a5a5a;
    got.sig[0] = 0;
    KT_EXPECT_EQ(t, sys_rt_sigpending(&got, 4), 0);
    KT_EXPECT_EQ(t, got.sig[0], sigmask(SIGUSR1));
    KT_EXPECT_EQ(t, got.sig[1], 0x5a5a5a5a);
    old_sigset_t word = 0;
    KT_EXPECT_EQ(t, sys_sigpending(&word), 0);
    KT_EXPECT_EQ(t, word, sigmask(SIGUSR1));
    KT_EXPECT_EQ(t, sys_rt_sigpending((sigset_t *)kBadPtr, 8), -EFAULT);
}

void sigaltstack_rules(ktest *t)
{
    constexpr unsigned long kBase = 0x50000000;
    constexpr int kUnwritten = (int)0xa5a5a5a5;
    stack_t old;
    struct {
        int flags;
        unsigned long size;
        unsigned long sp; // the stack pointer at the call
        long ret;
        int old_flags;    // what the call reports as it was (not written on failure)
    } cases[] = {
        {0, 2047, 0x60000000, -ENOMEM, kUnwritten},
        {5, 4096, 0x60000000, -EINVAL, kUnwritten},
        {SS_DISABLE, 1, 0x60000000, 0, SS_DISABLE}, // the size is ignored
        {0, 2048, 0x60000000, 0, SS_DISABLE},
        {SS_ONSTACK, 4096, 0x60000000, 0, 0},       // taken as 0
        {0, 8192, kBase + 100, -EPERM, kUnwritten}, // in use: cannot move
        {SS_DISABLE, 0, kBase + 4096, -EPERM, kUnwritten},
        {SS_DISABLE, 0, kBase, 0, 0},               // the base itself is below the stack
    };
    // What a program on its alternate stack is told.
    stack_t ss = {reinterpret_cast<void *>(kBase), 0, 4096};
    do_sigaltstack(&ss, nullptr, 0x60000000);
    KT_EXPECT_EQ(t, do_sigaltstack(nullptr, &old, kBase + 1), 0);
    KT_EXPECT_EQ(t, old.ss_flags, SS_ONSTACK);
    KT_EXPECT(t, old.ss_sp == reinterpret_cast<void *>(kBase) && old.ss_size == 4096);
    ss.ss_flags = SS_DISABLE;
    do_sigaltstack(&ss, nullptr, 0x60000000);
    for (auto &c : cases) {
        stack_t ss = {reinterpret_cast<void *>(kBase), c.flags, c.size};
        memset(&old, 0xa5, sizeof(old));
        long ret = do_sigaltstack(&ss, &old, c.sp);
        if (ret != c.ret || old.ss_flags != c.old_flags)
            ktest_fail(t, __FILE__, __LINE__, "sigaltstack(flags %d, size %lu, sp %#lx): %ld, old flags %d; expected %ld, %d",
                       c.flags, c.size, c.sp, ret, old.ss_flags, c.ret, c.old_flags);
    }
    KT_EXPECT_EQ(t, current->sas_ss_sp, 0);
    KT_EXPECT_EQ(t, current->sas_ss_size, 0);
    KT_EXPECT_EQ(t, do_sigaltstack((const stack_t *)kBadPtr, nullptr, 0x60000000), -EFAULT);
    KT_EXPECT_EQ(t, do_sigaltstack(nullptr, (stack_t *)kBadPtr, 0x60000000), -EFAULT);
}

void kill_and_tkill_rules(ktest *t)
{
    int me = task_pid_vnr(current);
    int parent = task_pid_vnr(current->real_parent);
    struct {
        const char *what;
        long ret;
        long expect;
    } cases[] = {
        {"kill(self, 0)", sys_kill(me, 0), 0},
        {"kill(nobody, 0)", sys_kill(0x3ffffff0, 0), -ESRCH},
        {"kill(INT_MIN, 0)", sys_kill(INT_MIN, 0), -ESRCH},
        {"kill(self, 65)", sys_kill(me, 65), -EINVAL},
        {"kill(-1, 0)", sys_kill(-1, 0), 0}, // others exist, and root may signal them
        {"tkill(0, 0)", sys_tkill(0, 0), -EINVAL},
        {"tkill(self, 0)", sys_tkill(me, 0), 0},
        {"tgkill(0, self, 0)", sys_tgkill(0, me, 0), -EINVAL},
        {"tgkill(self, -1, 0)", sys_tgkill(me, -1, 0), -EINVAL},
        {"tgkill(self, self, 0)", sys_tgkill(me, me, 0), 0},
        {"tgkill(self, parent, 0)", sys_tgkill(me, parent, 0), -ESRCH}, // another group's thread
    };
    for (auto &c : cases)
        if (c.ret != c.expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, c.ret, c.expect);

    // What kill queues names the sender.
    catch_signal(SIGUSR1);
    KT_EXPECT_EQ(t, sys_tkill(me, SIGUSR1), 0);
    siginfo_t info;
    KT_EXPECT_EQ(t, take_signal(&info), SIGUSR1);
    KT_EXPECT_EQ(t, info.si_code, SI_TKILL);
    KT_EXPECT_EQ(t, info.si_pid, me);
}

// Leaves a pattern where the callee's locals will lie.
noinline void dirty_stack()
{
    volatile unsigned char junk[1024];
    for (auto &b : junk)
        b = 0xa5;
}

// A record taken off the queue: the bytes past the sender (offset 20 on)
// are zero up to the end of what a record of its code carries.
int dirty_record_bytes(const siginfo_t &info, unsigned int end)
{
    int dirty = 0;
    for (unsigned int i = 20; i < end; i++)
        dirty += reinterpret_cast<const unsigned char *>(&info)[i] != 0;
    return dirty;
}

// Signalling oneself: the flag is set whether the sender runs or is about
// to sleep, and one about to sleep is woken (its sleep must not swallow
// the signal).  The records carry nothing but the sender, whatever the
// stack held: kill's as far as a kernel record reaches, tkill's (copied
// out whole) to its last byte.
void self_signals(ktest *t)
{
    int me = task_pid_vnr(current);
    catch_signal(SIGUSR1);
    catch_signal(SIGUSR2);

    dirty_stack();
    KT_EXPECT_EQ(t, sys_kill(me, SIGUSR1), 0);
    KT_EXPECT(t, test_tsk_thread_flag(current, TIF_SIGPENDING));
    KT_EXPECT_EQ(t, READ_ONCE(current->state), TASK_RUNNING);

    set_current_state(TASK_INTERRUPTIBLE);
    long ret = sys_kill(me, SIGUSR2);
    long state = READ_ONCE(current->state);
    __set_current_state(TASK_RUNNING);
    KT_EXPECT_EQ(t, ret, 0);
    KT_EXPECT_EQ(t, state, TASK_RUNNING);

    siginfo_t info;
    memset(&info, 0x5a, sizeof(info));
    KT_EXPECT_EQ(t, take_signal(&info), SIGUSR1);
    KT_EXPECT_EQ(t, info.si_code, SI_USER);
    KT_EXPECT_EQ(t, info.si_errno, 0);
    KT_EXPECT_EQ(t, info.si_pid, me);
    KT_EXPECT_EQ(t, dirty_record_bytes(info, SIGINFO_KERNEL_BYTES), 0);
    KT_EXPECT_EQ(t, take_signal(&info), SIGUSR2);

    dirty_stack();
    KT_EXPECT_EQ(t, sys_tkill(me, SIGUSR1), 0);
    memset(&info, 0x5a, sizeof(info));
    KT_EXPECT_EQ(t, take_signal(&info), SIGUSR1);
    KT_EXPECT_EQ(t, info.si_code, SI_TKILL);
    KT_EXPECT_EQ(t, dirty_record_bytes(info, sizeof(info)), 0);
    recalc_sigpending();
    KT_EXPECT(t, !signal_pending(current));
}

void sigqueueinfo_rules(ktest *t)
{
    int me = task_pid_vnr(current);
    int parent = task_pid_vnr(current->real_parent);
    siginfo_t rec = {};
    rec.si_signo = SIGUSR2; // replaced by the call's number
    struct {
        int code;
        int pid;
        long ret;
    } cases[] = {
        {SI_USER, parent, -EPERM},      // only the kernel and kill say SI_USER
        {SI_TKILL, parent, -EPERM},
        {SICODE_KERNEL, parent, -EPERM},
        {SI_QUEUE, parent, 0},          // init ignores it, but it may be sent
        {SI_QUEUE, 0x3ffffff0, -ESRCH},
    };
    for (auto &c : cases) {
        rec.si_code = c.code;
        long ret = sys_rt_sigqueueinfo(c.pid, 40, &rec);
        if (ret != c.ret)
            ktest_fail(t, __FILE__, __LINE__, "rt_sigqueueinfo(code %d): %ld, expected %ld", c.code, ret, c.ret);
    }
    KT_EXPECT_EQ(t, sys_rt_sigqueueinfo(me, 40, (siginfo_t *)kBadPtr), -EFAULT);
    KT_EXPECT_EQ(t, sys_rt_tgsigqueueinfo(0, me, 40, &rec), -EINVAL);
    KT_EXPECT_EQ(t, sys_rt_tgsigqueueinfo(me, 0, 40, &rec), -EINVAL);

    // To oneself any code goes, and the record arrives as written.
    catch_signal(40);
    rec.si_code = SI_USER;
    rec.si_int = 77;
    KT_EXPECT_EQ(t, sys_rt_tgsigqueueinfo(me, me, 40, &rec), 0);
    rec.si_code = SI_QUEUE;
    rec.si_int = 78;
    KT_EXPECT_EQ(t, sys_rt_sigqueueinfo(me, 40, &rec), 0);
    siginfo_t info;
    KT_EXPECT_EQ(t, take_signal(&info), 40);
    KT_EXPECT_EQ(t, info.si_signo, 40);
    KT_EXPECT_EQ(t, info.si_int, 77);
    KT_EXPECT_EQ(t, take_signal(&info), 40);
    KT_EXPECT_EQ(t, info.si_code, SI_QUEUE);
    KT_EXPECT_EQ(t, info.si_int, 78);
}

// Past RLIMIT_SIGPENDING a queued real-time signal fails, while kill still
// delivers one without its record, and a standard signal keeps its record.
void queue_limit(ktest *t)
{
    int me = task_pid_vnr(current);
    catch_signal(40);
    catch_signal(41);
    catch_signal(SIGUSR1);
    struct rlimit *lim = &current->signal->rlim[RLIMIT_SIGPENDING];
    struct rlimit saved = *lim;
    lim->rlim_cur = (unsigned long)atomic_read(&current_user()->sigpending) + 1;

    siginfo_t rec = {};
    rec.si_code = SI_QUEUE;
    rec.si_int = 1;
    KT_EXPECT_EQ(t, sys_rt_sigqueueinfo(me, 41, &rec), 0);
    KT_EXPECT_EQ(t, sys_rt_sigqueueinfo(me, 40, &rec), -EAGAIN);
    KT_EXPECT_EQ(t, sys_kill(me, 40), 0);
    KT_EXPECT_EQ(t, sys_kill(me, SIGUSR1), 0);
    *lim = saved;

    siginfo_t info;
    KT_EXPECT_EQ(t, take_signal(&info), SIGUSR1);
    KT_EXPECT_EQ(t, info.si_code, SI_USER);
    KT_EXPECT_EQ(t, info.si_pid, me);
    KT_EXPECT_EQ(t, take_signal(&info), 40);
    KT_EXPECT_EQ(t, info.si_code, SI_USER);
    KT_EXPECT_EQ(t, info.si_pid, 0); // delivered, its record lost
    KT_EXPECT_EQ(t, take_signal(&info), 41);
    KT_EXPECT_EQ(t, info.si_code, SI_QUEUE);
    KT_EXPECT_EQ(t, info.si_int, 1);
    KT_EXPECT_EQ(t, take_signal(&info), 0);
}

void sigtimedwait_rules(ktest *t)
{
    sigset_t these = set_of({SIGUSR1, SIGKILL});
    siginfo_t info;
    struct timespec zero = {0, 0}, bad_ns = {0, 1000000000}, bad_s = {-1, 0}, tick = {0, 1};
    KT_EXPECT_EQ(t, sys_rt_sigtimedwait(&these, &info, &zero, 4), -EINVAL);
    KT_EXPECT_EQ(t, sys_rt_sigtimedwait(&these, &info, &bad_ns, 8), -EINVAL);
    KT_EXPECT_EQ(t, sys_rt_sigtimedwait(&these, &info, &bad_s, 8), -EINVAL);
    KT_EXPECT_EQ(t, sys_rt_sigtimedwait(&these, &info, &zero, 8), -EAGAIN);
    unsigned long before = jiffies;
    KT_EXPECT_EQ(t, sys_rt_sigtimedwait(&these, &info, &tick, 8), -EAGAIN);
    KT_EXPECT(t, jiffies != before); // a nanosecond still waits into the next tick

    // A pending one comes at once, even blocked, with its record.
    catch_signal(SIGUSR1);
    sigset_t usr1 = set_of({SIGUSR1});
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    send_sig(SIGUSR1, current, 1);
    memset(&info, 0, sizeof(info));
    KT_EXPECT_EQ(t, sys_rt_sigtimedwait(&these, &info, &zero, 8), SIGUSR1);
    KT_EXPECT_EQ(t, info.si_signo, SIGUSR1);
    KT_EXPECT_EQ(t, info.si_code, SICODE_KERNEL);
    KT_EXPECT(t, sigismember(&current->blocked, SIGUSR1));
    KT_EXPECT(t, sigisemptyset(&current->real_blocked));
    send_sig(SIGUSR1, current, 1);
    KT_EXPECT_EQ(t, sys_rt_sigtimedwait(&these, (siginfo_t *)kBadPtr, &zero, 8), -EFAULT);
}

void restart_block_without_restart(ktest *t)
{
    task_thread_info(current)->restart_block.fn = do_no_restart_syscall;
    KT_EXPECT_EQ(t, sys_restart_syscall(), -EINTR);
}

// ---------------------------------------------------------------- sigsuspend

struct sleeper {
    volatile bool started;
    volatile long ret;
    sigset_t blocked_after; // the mask while the wait's result is handed back
    bool restore_flag;
};

int suspend_body(void *arg)
{
    auto *s = static_cast<sleeper *>(arg);
    catch_signal(SIGUSR1);
    sigset_t old = set_of({SIGUSR2});
    sigprocmask(SIG_SETMASK, &old, nullptr);
    s->started = true;
    sigset_t during = set_of({SIGUSR2, 40});
    s->ret = sigsuspend(&during);
    s->blocked_after = current->blocked;
    s->restore_flag = test_restore_sigmask();
    // No return to user mode follows: put the mask back as it would.
    restore_saved_sigmask();
    flush_signals(current);
    return 0;
}

bool asleep(task_struct *p) { return READ_ONCE(p->state) == TASK_INTERRUPTIBLE && !READ_ONCE(p->on_cpu); }

// Only a signal ends sigsuspend: a stray wake-up puts it back to sleep.
void sigsuspend_sleeps_until_a_signal(ktest *t)
{
    sleeper s = {};
    s.ret = 1;
    task_struct *p = ktask_start(suspend_body, &s, "suspender");
    for (int i = 0; i < 200 && !(s.started && asleep(p)); i++)
        schedule_timeout_uninterruptible(1);
    KT_EXPECT(t, asleep(p));
    wake_up_process(p);
    schedule_timeout_uninterruptible(3);
    KT_EXPECT_EQ(t, s.ret, 1);
    KT_EXPECT(t, asleep(p));

    // A blocked signal does not end it either; a caught one does.
    send_sig(40, p, 1);
    schedule_timeout_uninterruptible(3);
    KT_EXPECT_EQ(t, s.ret, 1);
    send_sig(SIGUSR1, p, 1);
    ktask_wait_dead(p);
    KT_EXPECT_EQ(t, s.ret, -ERESTARTNOHAND);
    sigset_t during = set_of({SIGUSR2, 40});
    KT_EXPECT(t, sigequalsets(&s.blocked_after, &during));
    KT_EXPECT(t, s.restore_flag);
}

SIGNAL_CHILD_CASE(rt_sigaction_rules)
SIGNAL_CHILD_CASE(old_action_records)
SIGNAL_CHILD_CASE(ignoring_discards_what_is_pending)
SIGNAL_CHILD_CASE(mask_calls)
SIGNAL_CHILD_CASE(pending_sets)
SIGNAL_CHILD_CASE(sigaltstack_rules)
SIGNAL_CHILD_CASE(kill_and_tkill_rules)
SIGNAL_CHILD_CASE(self_signals)
SIGNAL_CHILD_CASE(sigqueueinfo_rules)
SIGNAL_CHILD_CASE(queue_limit)
SIGNAL_CHILD_CASE(sigtimedwait_rules)
SIGNAL_CHILD_CASE(restart_block_without_restart)

} // namespace

KTEST_SUITE(signal_calls, KTEST_CASE(rt_sigaction_rules_case), KTEST_CASE(old_action_records_case),
            KTEST_CASE(ignoring_discards_what_is_pending_case), KTEST_CASE(mask_calls_case),
            KTEST_CASE(pending_sets_case), KTEST_CASE(sigaltstack_rules_case), KTEST_CASE(kill_and_tkill_rules_case),
            KTEST_CASE(self_signals_case),
            KTEST_CASE(sigqueueinfo_rules_case), KTEST_CASE(queue_limit_case), KTEST_CASE(sigtimedwait_rules_case),
            KTEST_CASE(restart_block_without_restart_case), KTEST_CASE(sigsuspend_sleeps_until_a_signal));
