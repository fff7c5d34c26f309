// Signal delivery as the return to user mode runs it, shown on a test
// task that borrows an address space with a mapped stack and plays a user
// context in its saved register frame: the frames built (layout, return
// code, alignment, the alternate stack), the restart rules of interrupted
// calls, the masks around a handler, failures that force SIGSEGV,
// sigreturn's checks, and a group stop ended by SIGCONT.  The task never
// really returns to user mode: every case ends with do_exit.
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <uapi/tovix/sched.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/segment.h>
#include <tovix/x86/sigframe.h>
#include <tovix/x86/signal.h>
#include <tovix/x86/thread_info.h>
#include <tovix/x86/traps.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/unistd.h>
#include <uapi/tovix/wait.h>

#include "../capture.h"
#include "../mm/vm_fixture.h"
#include "signal_fixture.h"

extern "C" long sys_wait4(int upid, int *stat_addr, int options, struct rusage *ru);

namespace {

using namespace signal_fixture;

constexpr unsigned long kStackTop = 0x60000000;
constexpr unsigned long kStackPages = 8;
constexpr unsigned long kAltStack = 0x50000000;
constexpr unsigned long kAltPages = 4;
constexpr unsigned long kUserIp = 0x08048123;
constexpr unsigned long kHandler = 0x08049000;
constexpr unsigned long kEflags = 0x246;

// The borrowed space, its stacks and the user context in the frame the
// return to user mode would restore.
struct user_ctx {
    vm_test_space s;
    struct pt_regs *regs;
    bool ok;
};

bool user_begin(ktest *t, user_ctx *u)
{
    u->ok = false;
    if (vm_space_begin_case(t, &u->s))
        return false;
    set_fs(USER_DS);
    unsigned long start = kStackTop - kStackPages * PAGE_SIZE;
    unsigned long alt = kAltStack;
    if (vm_map_anon(start, kStackPages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED) != start ||
        vm_map_anon(alt, kAltPages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED) != alt) {
        KT_EXPECT(t, !"the stacks could not be mapped");
        return false;
    }
    struct pt_regs *r = current_pt_regs();
    memset(r, 0, sizeof(*r));
    r->cs = __USER_CS;
    r->ss = r->ds = r->es = __USER_DS;
    r->flags = kEflags;
    r->ip = kUserIp;
    r->sp = kStackTop - 0x1003; // misaligned on purpose
    r->bx = 0x1111, r->cx = 0x2222, r->dx = 0x3333, r->si = 0x4444, r->di = 0x5555, r->bp = 0x6666;
    r->orig_ax = -1ul;
    u->regs = r;
    u->ok = true;
    return true;
}

void user_end(user_ctx *u)
{
    set_fs(KERNEL_DS);
    vm_space_end(&u->s);
    flush_signals(current);
}

void catch_at(int sig, unsigned long flags, const sigset_t &mask = set_of({}))
{
    struct k_sigaction ka = {};
    ka.sa.sa_handler = fake_handler(kHandler);
    ka.sa.sa_flags = flags;
    ka.sa.sa_mask = mask;
    do_sigaction(sig, &ka, nullptr);
}

template <typename T> bool read_user(T *to, unsigned long from) { return copy_from_user(to, (const void *)from, sizeof(T)) == 0; }
template <typename T> bool write_user(unsigned long to, const T *from) { return copy_to_user((void *)to, from, sizeof(T)) == 0; }

bool pending(int sig) { return sigismember(&current->pending.signal, sig) || sigismember(&current->signal->shared_pending.signal, sig); }

constexpr unsigned char kSigreturnCode[8] = {0x58, 0xb8, 0x77, 0, 0, 0, 0xcd, 0x80};
constexpr unsigned char kRtSigreturnCode[8] = {0xb8, 0xad, 0, 0, 0, 0xcd, 0x80, 0};

// ---------------------------------------------------------------- frames

// A handler without SA_SIGINFO: the frame, the registers it starts with,
// then (and_return) sigreturn from a frame the handler changed.
void plain_frame_then(ktest *t, bool and_return)
{
    user_ctx u;
    if (!user_begin(t, &u))
        return user_end(&u);
    struct pt_regs *r = u.regs;
    unsigned long sp0 = r->sp;
    catch_at(SIGUSR1, SA_RESTART, set_of({SIGUSR2}));
    sigset_t blocked = set_of({40});
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    current->thread.trap_nr = 14;
    current->thread.error_code = 6;
    current->thread.cr2 = 0x1234;
    r->flags = kEflags | 0x400; // DF: the handler must not inherit it
    r->orig_ax = __NR_read;
    r->ax = (unsigned long)-ERESTARTSYS;
    send_sig(SIGUSR1, current, 1);
    do_signal(r);

    unsigned long frame = r->sp;
    KT_EXPECT_EQ(t, r->ip, kHandler);
    KT_EXPECT_EQ(t, r->ax, SIGUSR1);
    KT_EXPECT_EQ(t, r->dx, 0);
    KT_EXPECT_EQ(t, r->cx, 0);
    KT_EXPECT_EQ(t, (frame + 4) % 16, 0);
    KT_EXPECT(t, frame + sizeof(struct sigframe) <= sp0 && frame + sizeof(struct sigframe) + 16 > sp0);
    KT_EXPECT_EQ(t, r->flags & 0x10500, 0);
    KT_EXPECT(t, r->cs == __USER_CS && r->ss == __USER_DS && r->ds == __USER_DS && r->es == __USER_DS);

    struct sigframe f;
    KT_EXPECT(t, read_user(&f, frame));
    KT_EXPECT_EQ(t, f.pretcode, frame + 724); // no vDSO, no restorer: the frame's own code
    KT_EXPECT_EQ(t, f.sig, SIGUSR1);
    KT_EXPECT(t, memcmp(f.retcode, kSigreturnCode, 8) == 0);
    // SA_RESTART: the saved context executes the call again.
    KT_EXPECT_EQ(t, f.sc.ip, kUserIp - 2);
    KT_EXPECT_EQ(t, f.sc.ax, __NR_read);
    KT_EXPECT(t, f.sc.bx == 0x1111 && f.sc.cx == 0x2222 && f.sc.dx == 0x3333);
    KT_EXPECT(t, f.sc.si == 0x4444 && f.sc.di == 0x5555 && f.sc.bp == 0x6666);
    KT_EXPECT(t, f.sc.sp == sp0 && f.sc.sp_at_signal == sp0);
    KT_EXPECT_EQ(t, f.sc.flags, kEflags | 0x400);
    KT_EXPECT(t, f.sc.cs == __USER_CS && f.sc.__csh == 0 && f.sc.ss == __USER_DS && f.sc.__ssh == 0);
    KT_EXPECT(t, f.sc.trapno == 14 && f.sc.err == 6 && f.sc.cr2 == 0x1234);
    KT_EXPECT_EQ(t, f.sc.fpstate, 0); // this task never used the FPU
    KT_EXPECT_EQ(t, f.sc.oldmask, 0);
    KT_EXPECT_EQ(t, f.extramask[0], 1u << (40 - 33));
    // The handler runs with its mask and its own signal blocked.
    sigset_t during = set_of({SIGUSR1, SIGUSR2, 40});
    KT_EXPECT(t, sigequalsets(&current->blocked, &during));
    if (!and_return)
        return user_end(&u);

    // The handler changed its frame: only the permitted flags come back,
    // and always at privilege 3.
    f.sc.flags = 0xffffffffu;
    f.sc.cs = 0x60;
    f.sc.ss = 0x68;
    f.sc.ax = 0x55;
    f.sc.fpstate = 0;
    write_user(frame, &f);
    r->flags = kEflags;
    r->sp = frame + 8; // the handler's ret and the return code's pop
    r->orig_ax = __NR_sigreturn;
    KT_EXPECT_EQ(t, sys_sigreturn(), 0x55);
    KT_EXPECT_EQ(t, r->cs, 0x63);
    KT_EXPECT_EQ(t, r->ss, 0x6b);
    KT_EXPECT_EQ(t, r->flags, (kEflags & ~0x50DD5ul) | 0x50DD5ul);
    KT_EXPECT_EQ(t, r->ip, kUserIp - 2);
    KT_EXPECT_EQ(t, r->sp, sp0);
    KT_EXPECT_EQ(t, (long)r->orig_ax, -1);
    KT_EXPECT(t, sigequalsets(&current->blocked, &blocked));
    KT_EXPECT(t, task_thread_info(current)->restart_block.fn == do_no_restart_syscall);
    KT_EXPECT(t, !pending(SIGSEGV));
    user_end(&u);
}

// An SA_SIGINFO handler on the alternate stack: the record, the context
// pointers, uc_stack, then (and_return) rt_sigreturn taking its mask and
// stack settings.
void rt_frame_then(ktest *t, bool and_return)
{
    user_ctx u;
    if (!user_begin(t, &u))
        return user_end(&u);
    struct pt_regs *r = u.regs;
    unsigned long sp0 = r->sp;
    current->sas_ss_sp = kAltStack;
    current->sas_ss_size = kAltPages * PAGE_SIZE;
    catch_at(40, SA_SIGINFO | SA_ONSTACK);
    r->orig_ax = __NR_pause;
    r->ax = (unsigned long)-ERESTARTNOHAND;
    siginfo_t rec = {};
    rec.si_signo = 40;
    rec.si_code = SI_QUEUE;
    rec.si_int = 9;
    KT_EXPECT_EQ(t, do_send_sig_info(40, &rec, current, true), 0);
    do_signal(r);

    unsigned long frame = r->sp;
    KT_EXPECT(t, frame >= kAltStack && frame + sizeof(struct rt_sigframe) <= kAltStack + kAltPages * PAGE_SIZE);
    KT_EXPECT_EQ(t, (frame + 4) % 16, 0);
    KT_EXPECT_EQ(t, r->ax, 40);
    KT_EXPECT_EQ(t, r->dx, frame + 16);
    KT_EXPECT_EQ(t, r->cx, frame + 144);
    struct rt_sigframe f;
    KT_EXPECT(t, read_user(&f, frame));
    KT_EXPECT_EQ(t, f.pinfo, frame + 16);
    KT_EXPECT_EQ(t, f.puc, frame + 144);
    // Without a vDSO or a restorer the frame returns through its own code.
    KT_EXPECT_EQ(t, f.pretcode, frame + 260);
    KT_EXPECT(t, memcmp(f.retcode, kRtSigreturnCode, 8) == 0);
    KT_EXPECT(t, f.info.si_signo == 40 && f.info.si_code == SI_QUEUE && f.info.si_int == 9);
    KT_EXPECT_EQ(t, f.uc.uc_flags, boot_cpu_has(X86_FEATURE_XSAVE) ? UC_FP_XSTATE : 0u);
    KT_EXPECT_EQ(t, f.uc.uc_link, 0);
    KT_EXPECT(t, f.uc.uc_stack.ss_sp == reinterpret_cast<void *>(kAltStack));
    KT_EXPECT_EQ(t, f.uc.uc_stack.ss_flags, 0); // the interrupted code was not on it
    KT_EXPECT_EQ(t, f.uc.uc_stack.ss_size, kAltPages * PAGE_SIZE);
    KT_EXPECT_EQ(t, f.uc.uc_mcontext.ax, (unsigned long)-EINTR); // no restart for -ERESTARTNOHAND
    KT_EXPECT_EQ(t, f.uc.uc_mcontext.ip, kUserIp);
    KT_EXPECT(t, sigisemptyset(&f.uc.uc_sigmask));
    if (!and_return)
        return user_end(&u);

    // The handler asks for another mask (SIGKILL cannot be blocked) and
    // for its stack to go.
    f.uc.uc_sigmask = set_of({SIGKILL, SIGUSR2});
    f.uc.uc_stack.ss_flags = SS_DISABLE;
    write_user(frame, &f);
    r->sp = frame + 4;
    r->orig_ax = __NR_rt_sigreturn;
    KT_EXPECT_EQ(t, sys_rt_sigreturn(), -EINTR);
    sigset_t want = set_of({SIGUSR2});
    KT_EXPECT(t, sigequalsets(&current->blocked, &want));
    KT_EXPECT_EQ(t, r->sp, sp0);
    KT_EXPECT_EQ(t, current->sas_ss_size, 0);
    KT_EXPECT(t, !pending(SIGSEGV));
    user_end(&u);
}

void plain_frame(ktest *t) { plain_frame_then(t, false); }
void sigreturn_from_a_changed_frame(ktest *t) { plain_frame_then(t, true); }
void rt_frame_on_the_alternate_stack(ktest *t) { rt_frame_then(t, false); }
void rt_sigreturn_takes_mask_and_stack(ktest *t) { rt_frame_then(t, true); }

// ---------------------------------------------------------------- restarts

void restart_rules(ktest *t)
{
    struct {
        long ax;
        long orig_ax;
        bool handler;
        unsigned long flags;
        long expect_ax; // in the saved context with a handler, in AX without
        bool back;      // IP moved back over the call
    } cases[] = {
        // No handler: every restart code restarts.
        {-ERESTARTSYS, __NR_read, false, 0, __NR_read, true},
        {-ERESTARTNOHAND, __NR_pause, false, 0, __NR_pause, true},
        {-ERESTARTNOINTR, __NR_fork, false, 0, __NR_fork, true},
        {-ERESTART_RESTARTBLOCK, __NR_nanosleep, false, 0, __NR_restart_syscall, true},
        {-EINTR, __NR_read, false, 0, -EINTR, false},
        {-ERESTARTSYS, -1, false, 0, -ERESTARTSYS, false}, // not a system call
        // A handler: only SA_RESTART and -ERESTARTNOINTR restart.
        {-ERESTARTSYS, __NR_read, true, SA_RESTART, __NR_read, true},
        {-ERESTARTSYS, __NR_read, true, 0, -EINTR, false},
        {-ERESTARTNOINTR, __NR_fork, true, 0, __NR_fork, true},
        {-ERESTARTNOHAND, __NR_pause, true, SA_RESTART, -EINTR, false},
        {-ERESTART_RESTARTBLOCK, __NR_nanosleep, true, SA_RESTART, -EINTR, false},
        {-ERESTARTSYS, -1, true, 0, -ERESTARTSYS, false},
    };
    user_ctx u;
    if (!user_begin(t, &u))
        return user_end(&u);
    struct pt_regs *r = u.regs;
    struct pt_regs start = *r;
    int i = 0;
    for (auto &c : cases) {
        *r = start;
        r->ax = (unsigned long)c.ax;
        r->orig_ax = (unsigned long)c.orig_ax;
        long ax;
        unsigned long ip;
        if (c.handler) {
            catch_at(SIGUSR1, c.flags);
            send_sig(SIGUSR1, current, 1);
            do_signal(r);
            struct sigframe f = {};
            read_user(&f, r->sp);
            ax = (long)f.sc.ax;
            ip = f.sc.ip;
            sigset_t none = set_of({});
            sigprocmask(SIG_SETMASK, &none, nullptr);
        } else {
            do_signal(r);
            ax = (long)r->ax;
            ip = r->ip;
        }
        if (ax != c.expect_ax || ip != kUserIp - (c.back ? 2 : 0))
            ktest_fail(t, __FILE__, __LINE__, "case %d: ax %ld ip %#lx, expected %ld %#lx", i, ax, ip, c.expect_ax,
                       kUserIp - (c.back ? 2 : 0));
        i++;
    }
    user_end(&u);
}

// ---------------------------------------------------------------- masks

void masks_around_a_handler(ktest *t)
{
    user_ctx u;
    if (!user_begin(t, &u))
        return user_end(&u);
    struct pt_regs *r = u.regs;
    struct pt_regs start = *r;

    // SA_NODEFER leaves the signal deliverable inside its handler;
    // SA_RESETHAND makes the next one take the default action.
    catch_at(SIGUSR1, SA_NODEFER | SA_RESETHAND);
    send_sig(SIGUSR1, current, 1);
    do_signal(r);
    KT_EXPECT_EQ(t, r->ip, kHandler);
    KT_EXPECT(t, !sigismember(&current->blocked, SIGUSR1));
    KT_EXPECT(t, current->sighand->action[SIGUSR1 - 1].sa.sa_handler == SIG_DFL);

    // A wait widened the mask (sigsuspend): the frame saves the mask from
    // before the wait, and the handler runs with the wait's mask plus its
    // own signal.
    *r = start;
    catch_at(SIGUSR2, 0);
    sigset_t saved = set_of({SIGHUP}), wait = set_of({40});
    current->saved_sigmask = saved;
    sigprocmask(SIG_SETMASK, &wait, nullptr);
    send_sig(SIGUSR2, current, 1);
    set_restore_sigmask();
    do_signal(r);
    struct sigframe f = {};
    KT_EXPECT(t, read_user(&f, r->sp));
    KT_EXPECT_EQ(t, f.sc.oldmask, sigmask(SIGHUP));
    KT_EXPECT_EQ(t, f.extramask[0], 0);
    KT_EXPECT(t, !test_restore_sigmask());
    sigset_t during = set_of({40, SIGUSR2});
    KT_EXPECT(t, sigequalsets(&current->blocked, &during));

    // No handler to run: the mask from before the wait comes back now.
    *r = start;
    sigprocmask(SIG_SETMASK, &wait, nullptr);
    current->saved_sigmask = saved;
    set_restore_sigmask();
    do_signal(r);
    KT_EXPECT(t, sigequalsets(&current->blocked, &saved));
    KT_EXPECT(t, !test_restore_sigmask());

    // Ignored signals and default-ignored ones leave the context alone.
    *r = start;
    sys_signal(SIGUSR1, SIG_IGN);
    sigset_t none = set_of({});
    sigprocmask(SIG_SETMASK, &none, nullptr);
    send_sig(SIGCHLD, current, 1);
    send_sig(SIGWINCH, current, 1);
    do_signal(r);
    KT_EXPECT(t, r->ip == kUserIp && r->sp == start.sp);
    KT_EXPECT(t, !pending(SIGCHLD) && !pending(SIGWINCH));
    user_end(&u);
}

// ---------------------------------------------------------------- failures

// A frame that cannot be written: SIGSEGV instead of a handler.
void unwritable_frames_force_sigsegv(ktest *t)
{
    user_ctx u;
    if (!user_begin(t, &u))
        return user_end(&u);
    struct pt_regs *r = u.regs;
    struct pt_regs start = *r;
    struct {
        const char *what;
        int sig;
        unsigned long sp;
        bool onstack;
    } cases[] = {
        {"unmapped stack", SIGUSR1, 0x20000000, false},
        {"kernel stack pointer", SIGUSR1, PAGE_OFFSET + 0x2000, false},
        {"alternate stack exhausted", SIGUSR1, kAltStack + 100, true},
        {"SIGSEGV itself", SIGSEGV, 0x20000000, false},
    };
    for (auto &c : cases) {
        *r = start;
        r->sp = c.sp;
        current->sas_ss_sp = c.onstack ? kAltStack : 0;
        current->sas_ss_size = c.onstack ? 2048 : 0;
        catch_at(c.sig, SA_ONSTACK);
        send_sig(c.sig, current, 1);
        do_signal(r);
        bool segv = pending(SIGSEGV);
        bool reset = current->sighand->action[SIGSEGV - 1].sa.sa_handler == SIG_DFL;
        if (!segv || r->ip != kUserIp || (c.sig == SIGSEGV && !reset))
            ktest_fail(t, __FILE__, __LINE__, "%s: SIGSEGV %s, ip %#lx, SIGSEGV handler %s", c.what,
                       segv ? "pending" : "missing", r->ip, reset ? "default" : "kept");
        flush_signals(current);
        sigset_t none = set_of({});
        sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    user_end(&u);
}

// sigreturn with a frame it cannot read: logged, SIGSEGV, nothing restored
// from it.
void bad_frames_at_sigreturn(ktest *t)
{
    user_ctx u;
    if (!user_begin(t, &u))
        return user_end(&u);
    struct pt_regs *r = u.regs;
    struct pt_regs start = *r;
    ktest_util::capture log;
    struct {
        unsigned long sp;
        bool rt;
    } cases[] = {
        {0x20000000, false},            // nothing mapped
        {PAGE_OFFSET + 0x1000, false},  // the kernel's
        {kStackTop - 8, false},         // runs past the stack's end
        {0x20000000, true},
        {PAGE_OFFSET - 100, true},
    };
    int n = 0;
    for (auto &c : cases) {
        *r = start;
        r->sp = c.sp;
        long ret = c.rt ? sys_rt_sigreturn() : sys_sigreturn();
        if (ret != 0 || !pending(SIGSEGV))
            ktest_fail(t, __FILE__, __LINE__, "%s at %#lx: %ld, SIGSEGV %s", c.rt ? "rt_sigreturn" : "sigreturn",
                       c.sp, ret, pending(SIGSEGV) ? "pending" : "missing");
        flush_signals(current);
        n++;
    }
    const char *text = log.finish();
    KT_EXPECT(t, strstr(text, "bad frame in sigreturn frame:") != nullptr);
    KT_EXPECT(t, strstr(text, "bad frame in rt_sigreturn frame:") != nullptr);
    user_end(&u);
}

// ---------------------------------------------------------------- job control

struct stopper {
    volatile int stage;
    int sig_after;
    volatile int release; // the child exits only once the parent saw it continue
};

int stop_body(void *arg)
{
    auto *s = static_cast<stopper *>(arg);
    catch_signal(SIGUSR1);
    send_sig(SIGSTOP, current, 1);
    s->stage = 1;
    struct ksignal ksig;
    // Stops here until SIGCONT, then hands over what came meanwhile.
    s->sig_after = get_signal_to_deliver(&ksig.info, &ksig.ka, nullptr, nullptr);
    s->stage = 2;
    // An exit before the parent's wait would report the exit, not the
    // continuation.
    while (!s->release)
        schedule_timeout_uninterruptible(1);
    return 0;
}

void stop_and_continue(ktest *t)
{
    stopper s = {};
    task_struct *p = ktask_start(stop_body, &s, "stopper");
    int pid = task_pid_vnr(p);
    int status = 0;
    long got = 0;
    for (int i = 0; i < 200 && got == 0; i++) {
        got = sys_wait4(pid, &status, WUNTRACED | WNOHANG | __WALL, nullptr);
        if (!got)
            schedule_timeout_uninterruptible(1);
    }
    KT_EXPECT_EQ(t, got, pid);
    KT_EXPECT_EQ(t, status, (SIGSTOP << 8) | 0x7f);
    KT_EXPECT_EQ(t, s.stage, 1);
    KT_EXPECT_EQ(t, READ_ONCE(p->state), TASK_STOPPED);
    KT_EXPECT_EQ(t, p->signal->flags, SIGNAL_STOP_STOPPED);

    // Only SIGCONT (or SIGKILL) ends a stop: other signals stay pending.
    send_sig(SIGUSR1, p, 1);
    schedule_timeout_uninterruptible(2);
    KT_EXPECT_EQ(t, s.stage, 1);
    KT_EXPECT_EQ(t, READ_ONCE(p->state), TASK_STOPPED);

    send_sig(SIGCONT, p, 1);
    got = 0;
    for (int i = 0; i < 200 && got == 0; i++) {
        got = sys_wait4(pid, &status, WCONTINUED | WNOHANG | __WALL, nullptr);
        if (!got)
            schedule_timeout_uninterruptible(1);
    }
    KT_EXPECT_EQ(t, got, pid);
    KT_EXPECT_EQ(t, status, 0xffff);
    s.release = 1;
    ktask_wait_dead(p);
    KT_EXPECT_EQ(t, s.stage, 2);
    KT_EXPECT_EQ(t, s.sig_after, SIGUSR1);
}

// ---------------------------------------------------------------- default actions

// Takes its own signal with the default action: it never comes back.
int die_of(void *arg)
{
    int sig = (int)(long)arg;
    struct k_sigaction ka = {};
    do_sigaction(sig, &ka, nullptr);
    sigset_t none = set_of({});
    sigprocmask(SIG_SETMASK, &none, nullptr);
    send_sig(sig, current, 1);
    struct ksignal ksig;
    get_signal_to_deliver(&ksig.info, &ksig.ka, nullptr, nullptr);
    do_exit(0x7f00); // survived: a status no signal gives
}

// The group dies of the signal; core dumps do not exist, so none of them
// carries the core bit, the synchronous ones included.
void fatal_default_actions(ktest *t)
{
    for (int sig : {SIGTERM, SIGSEGV, SIGKILL, SIGABRT, 40}) {
        int pid = kernel_thread(die_of, (void *)(long)sig, CLONE_FS | CLONE_FILES | SIGCHLD);
        int status = -1;
        long got = pid > 0 ? sys_wait4(pid, &status, __WALL, nullptr) : pid;
        if (got != pid || status != sig)
            ktest_fail(t, __FILE__, __LINE__, "signal %d: wait %ld status %#x, expected status %#x", sig, got,
                       status, sig);
    }
}

SIGNAL_CHILD_CASE(plain_frame)
SIGNAL_CHILD_CASE(rt_frame_on_the_alternate_stack)
SIGNAL_CHILD_CASE(sigreturn_from_a_changed_frame)
SIGNAL_CHILD_CASE(rt_sigreturn_takes_mask_and_stack)
SIGNAL_CHILD_CASE(restart_rules)
SIGNAL_CHILD_CASE(masks_around_a_handler)
SIGNAL_CHILD_CASE(unwritable_frames_force_sigsegv)
SIGNAL_CHILD_CASE(bad_frames_at_sigreturn)

} // namespace

KTEST_SUITE(signal_delivery, KTEST_CASE(plain_frame_case), KTEST_CASE(rt_frame_on_the_alternate_stack_case),
            KTEST_CASE(sigreturn_from_a_changed_frame_case), KTEST_CASE(rt_sigreturn_takes_mask_and_stack_case),
            KTEST_CASE(restart_rules_case), KTEST_CASE(masks_around_a_handler_case),
            KTEST_CASE(unwritable_frames_force_sigsegv_case), KTEST_CASE(bad_frames_at_sigreturn_case),
            KTEST_CASE(stop_and_continue), KTEST_CASE(fatal_default_actions));
