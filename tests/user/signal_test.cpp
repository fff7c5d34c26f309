// Signals as a program sees them: the registers and frame a handler gets,
// the return through sigreturn, restarts of interrupted calls, the
// alternate stack, default actions and stops, and the calls' argument and
// permission rules.
#include "runtime/ulib.h"
#include "vdso_lookup.h"

#include <uapi/tovix/ucontext.h>

// The capturing handler's entry records the registers the kernel set, then
// continues in sig_capture_c with the stack untouched, which copies what
// the tests look at out of the frame (it is gone once the handler returns).
struct frame_view {
    unsigned long words[4];     // pretcode, sig, and for rt frames pinfo, puc
    unsigned char code[8];      // what the return address points at
    siginfo_t info;             // rt frames only
    ucontext uc;                // rt frames only
};

extern "C" {
volatile unsigned long cap_eax, cap_ecx, cap_edx, cap_esp, cap_ret;
volatile int cap_count;
volatile bool cap_rt; // set when the handler was installed with SA_SIGINFO
frame_view cap;
void sig_capture_entry();
void sig_capture_c(int, siginfo_t *info, void *ctx)
{
    cap_count = cap_count + 1;
    memcpy(cap.words, (const void *)cap_esp, sizeof(cap.words));
    memcpy(cap.code, (const void *)cap_ret, sizeof(cap.code));
    if (cap_rt) {
        cap.info = *info;
        memcpy(&cap.uc, ctx, sizeof(cap.uc));
    }
}
}
__asm__(".text\n"
        ".globl sig_capture_entry\n"
        "sig_capture_entry:\n\t"
        "movl %eax, cap_eax\n\t"
        "movl %ecx, cap_ecx\n\t"
        "movl %edx, cap_edx\n\t"
        "movl %esp, cap_esp\n\t"
        "pushl %eax\n\t"
        "movl 4(%esp), %eax\n\t"
        "movl %eax, cap_ret\n\t"
        "popl %eax\n\t"
        "jmp sig_capture_c\n");

namespace {

volatile int handled;
volatile int last_sig;
volatile int handled_in_altstack;
sigset_t mask_in_handler;

void count_handler(int sig)
{
    handled = handled + 1;
    last_sig = sig;
}

// kill(self, sig) with the stack pointer lowered by skew bytes first.
void kill_self_skewed(int sig, unsigned long skew)
{
    long pid = sys_getpid(), r;
    __asm__ __volatile__("movl %%esp, %%edi\n\t"
                         "subl %%edx, %%esp\n\t"
                         "int $0x80\n\t"
                         "movl %%edi, %%esp"
                         : "=a"(r)
                         : "0"((long)__NR_kill), "b"(pid), "c"(sig), "d"(skew)
                         : "edi", "memory", "cc");
}

void reset_capture(bool rt)
{
    cap_rt = rt;
    cap_count = 0;
    cap_eax = 0;
    cap_ecx = 0;
    cap_edx = 0;
    cap_esp = 0;
    cap_ret = 0;
}

// Without SA_SIGINFO: the number in EAX, EDX and ECX zero; the frame sits
// so that (frame + 4) is 16-byte aligned, whatever the stack was.
int test_plain_handler_registers()
{
    CHECK(set_handler(SIGUSR1, (void *)sig_capture_entry, 0) == 0);
    for (unsigned long skew = 0; skew < 16; skew++) {
        reset_capture(false);
        kill_self_skewed(SIGUSR1, skew);
        CHECK(cap_count == 1);
        CHECK(cap_eax == SIGUSR1 && cap_edx == 0 && cap_ecx == 0);
        CHECK((cap_esp + 4) % 16 == 0);
        CHECK(cap_ret == (unsigned long)__restore);
        CHECK(cap.words[1] == SIGUSR1);
    }
    return 0;
}

// With SA_SIGINFO: EDX and ECX point at the frame's info and context.
int test_siginfo_handler_registers()
{
    CHECK(set_handler(SIGUSR2, (void *)sig_capture_entry, SA_SIGINFO) == 0);
    for (unsigned long skew = 0; skew < 16; skew++) {
        reset_capture(true);
        kill_self_skewed(SIGUSR2, skew);
        CHECK(cap_count == 1);
        CHECK(cap_eax == SIGUSR2);
        CHECK((cap_esp + 4) % 16 == 0);
        CHECK(cap_edx == cap_esp + 16 && cap_ecx == cap_esp + 144);
        CHECK(cap_ret == (unsigned long)__restore_rt);
        CHECK(cap.words[1] == SIGUSR2 && cap.words[2] == cap_edx && cap.words[3] == cap_ecx);
        const siginfo_t *info = &cap.info;
        CHECK(info->si_signo == SIGUSR2 && info->si_code == SI_USER && info->si_pid == sys_getpid());
        const ucontext *uc = &cap.uc;
        // XSAVE processors mark extended state; a program that never used
        // the FPU gets no FPU part.
        CHECK(uc->uc_flags == 1 && uc->uc_link == 0);
        CHECK(uc->uc_mcontext.fpstate == 0);
        CHECK(uc->uc_mcontext.ax == 0 && uc->uc_mcontext.cs == 0x73 && uc->uc_mcontext.ss == 0x7b);
        CHECK(uc->uc_stack.ss_flags == 2);
    }
    return 0;
}

// Handlers installed without a restorer, as a C library installs them.
// With a vDSO, both frames return through its sigreturn entries, so the
// program's own stack (not executable) is all they need; both kinds of
// handler return and run again.
int test_return_through_vdso()
{
    // What a C library's program does: a handler without a restorer, the
    // frame on the ordinary stack.  The child must come back from it.
    if (vdso::expected()) {
        long pid = sys_fork();
        if (pid == 0) {
            set_handler_no_restorer(SIGUSR1, (void *)count_handler, 0);
            set_handler_no_restorer(SIGUSR2, (void *)count_handler, SA_SIGINFO);
            kill_self_skewed(SIGUSR1, 0);
            kill_self_skewed(SIGUSR2, 0);
            sys_exit(handled == 2 ? 0 : 1);
        }
        int status = -1;
        CHECK(sys_wait4((int)pid, &status, 0) == pid);
        CHECK(status == 0);
    }
    unsigned long base = getauxval(AT_SYSINFO_EHDR);
    CHECK(!base == !vdso::expected());
    if (!base)
        return 0; // the run without a vDSO checks the frames' own code
    unsigned long sigreturn = vdso::lookup("__kernel_sigreturn");
    unsigned long rt_sigreturn = vdso::lookup("__kernel_rt_sigreturn");
    CHECK(sigreturn > base && sigreturn < base + 4096);
    CHECK(rt_sigreturn > base && rt_sigreturn < base + 4096);

    CHECK(set_handler_no_restorer(SIGUSR1, (void *)sig_capture_entry, 0) == 0);
    reset_capture(false);
    kill_self_skewed(SIGUSR1, 0);
    CHECK(cap_count == 1 && cap_ret == sigreturn);
    CHECK(!memcmp(cap.code, "\x58\xb8\x77\x00\x00\x00\xcd\x80", 8));
    kill_self_skewed(SIGUSR1, 5);
    CHECK(cap_count == 2);

    CHECK(set_handler_no_restorer(SIGUSR2, (void *)sig_capture_entry, SA_SIGINFO) == 0);
    reset_capture(true);
    kill_self_skewed(SIGUSR2, 0);
    CHECK(cap_count == 1 && cap_ret == rt_sigreturn);
    CHECK(!memcmp(cap.code, "\xb8\xad\x00\x00\x00\xcd\x80", 7));
    CHECK(cap.words[2] == cap_edx && cap.words[3] == cap_ecx);
    kill_self_skewed(SIGUSR2, 7);
    CHECK(cap_count == 2);

    // The handler's own restorer still wins over the vDSO.
    CHECK(set_handler(SIGUSR1, (void *)sig_capture_entry, 0) == 0);
    reset_capture(false);
    kill_self_skewed(SIGUSR1, 0);
    CHECK(cap_count == 1 && cap_ret == (unsigned long)__restore);
    return 0;
}

// No restorer and no vDSO: both frames return through their own code.
// That code runs on the stack, which a program's stack does not allow
// (PT_GNU_STACK without execute), so these frames go to an executable
// alternate stack.
int test_return_through_retcode()
{
    if (getauxval(AT_SYSINFO_EHDR))
        return 0; // the vDSO's entries are the return (above)
    void *xstack = sys_mmap(nullptr, 65536, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK((unsigned long)xstack < (unsigned long)-4095);
    stack_t ss = {};
    ss.ss_sp = xstack;
    ss.ss_size = 65536;
    CHECK(sys(__NR_sigaltstack, L(&ss), 0) == 0);
    CHECK(set_handler_no_restorer(SIGUSR1, (void *)sig_capture_entry, SA_ONSTACK) == 0);
    reset_capture(false);
    kill_self_skewed(SIGUSR1, 0);
    CHECK(cap_count == 1 && cap_ret == cap_esp + 724);
    CHECK(!memcmp(cap.code, "\x58\xb8\x77\x00\x00\x00\xcd\x80", 8));
    CHECK(set_handler_no_restorer(SIGUSR2, (void *)sig_capture_entry, SA_SIGINFO | SA_ONSTACK) == 0);
    reset_capture(true);
    kill_self_skewed(SIGUSR2, 0);
    CHECK(cap_count == 1 && cap_ret == cap_esp + 260);
    CHECK(!memcmp(cap.code, "\xb8\xad\x00\x00\x00\xcd\x80", 7));
    // Still alive, and again.
    kill_self_skewed(SIGUSR2, 3);
    CHECK(cap_count == 2);
    ss.ss_flags = SS_DISABLE;
    CHECK(sys(__NR_sigaltstack, L(&ss), 0) == 0);
    return 0;
}

// A child that signals its parent once the parent sleeps (in the call
// under test: nothing else sleeps between the fork and it) and exits 7.
long spawn_signaller(int sig)
{
    long parent = sys_getpid();
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(wait_task_sleeping(parent) && sys_kill((int)parent, sig) == 0 ? 7 : 1);
    return pid;
}

// wait4 interrupted by a handled signal: restarted under SA_RESTART,
// -EINTR without.  The child signals only once the parent sleeps in the
// wait, and exits only once the handler has run (it writes to a pipe), so
// the signal always finds the wait and the wait never finds the exit
// first, however late either side is scheduled.
int handler_pipe[2];

void reporting_handler(int sig)
{
    count_handler(sig);
    sys_write(handler_pipe[1], "h", 1);
}

int test_restart_wait4()
{
    static constexpr struct {
        unsigned long flags;
        bool restarts;
    } rows[] = {{SA_RESTART, true}, {0, false}};
    CHECK(sys(__NR_pipe, L(handler_pipe)) == 0);
    long parent = sys_getpid();
    for (auto &row : rows) {
        handled = 0;
        CHECK(set_handler(SIGUSR1, (void *)reporting_handler, row.flags) == 0);
        long pid = sys_fork();
        if (pid == 0) {
            char c;
            bool sent = wait_task_sleeping(parent) && sys_kill((int)parent, SIGUSR1) == 0;
            sys_exit(sent && sys_read(handler_pipe[0], &c, 1) == 1 ? 7 : 1);
        }
        CHECK(pid > 0);
        int status = -1;
        long r = sys_wait4((int)pid, &status, 0);
        CHECK(handled == 1);
        if (row.restarts) {
            CHECK(r == pid && exited(status) && exit_code(status) == 7);
        } else {
            CHECK(r == -EINTR);
            CHECK(sys_wait4((int)pid, &status, 0) == pid && exit_code(status) == 7);
        }
    }
    return 0;
}

// pause and sigsuspend end with -EINTR once a handler ran, SA_RESTART or
// not; sigsuspend puts the old mask back.
int test_pause_and_sigsuspend()
{
    CHECK(set_handler(SIGUSR1, (void *)count_handler, SA_RESTART) == 0);
    handled = 0;
    long pid = spawn_signaller(SIGUSR1);
    CHECK(sys_pause() == -EINTR && handled == 1);
    int status;
    CHECK(sys_wait4((int)pid, &status, 0) == pid);

    sigset_t blocked = sigset_of(SIGUSR1), empty = {}, now;
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, &blocked, nullptr) == 0);
    handled = 0;
    pid = spawn_signaller(SIGUSR1);
    CHECK(sys_rt_sigsuspend(&empty) == -EINTR && handled == 1);
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, nullptr, &now) == 0 && sigset_has(now, SIGUSR1));
    CHECK(sys_wait4((int)pid, &status, 0) == pid);

    // The old call takes the mask word as its third argument.
    handled = 0;
    pid = spawn_signaller(SIGUSR1);
    CHECK(sys(__NR_sigsuspend, 0, 0, 0) == -EINTR && handled == 1);
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, nullptr, &now) == 0 && sigset_has(now, SIGUSR1));
    CHECK(sys_wait4((int)pid, &status, 0) == pid);
    return 0;
}

// nanosleep stopped and continued: restarted through restart_syscall, it
// still sleeps its time and returns 0.  The stop is sent once the child is
// seen asleep, and the sleep is long enough that a parent scheduled late
// still stops it there.
int test_nanosleep_across_stop()
{
    long pid = sys_fork();
    CHECK(pid >= 0);
    if (pid == 0)
        sys_exit(sys_nanosleep(2, 0) == 0 ? 0 : 1);
    CHECK(wait_task_sleeping(pid));
    CHECK(sys_kill((int)pid, SIGSTOP) == 0);
    int status = 0;
    CHECK(sys_wait4((int)pid, &status, WUNTRACED) == pid && stopped_by(status, SIGSTOP));
    CHECK(sys_kill((int)pid, SIGCONT) == 0);
    CHECK(sys_wait4((int)pid, &status, WCONTINUED) == pid && status == 0xffff);
    CHECK(sys_wait4((int)pid, &status, 0) == pid && status == 0);
    return 0;
}

// ---- sigreturn's checks
volatile unsigned long set_flags, set_cs, set_ss;

void context_handler(int, siginfo_t *, void *ctx)
{
    auto *uc = static_cast<ucontext *>(ctx);
    uc->uc_mcontext.flags |= set_flags;
    if (set_cs)
        uc->uc_mcontext.cs = (unsigned short)set_cs;
    if (set_ss)
        uc->uc_mcontext.ss = (unsigned short)set_ss;
}

// Only the arithmetic, trap, direction, resume and alignment flags come
// from the context: IOPL and NT do not.
int test_sigreturn_flags()
{
    CHECK(set_handler(SIGUSR1, (void *)context_handler, SA_SIGINFO) == 0);
    set_flags = 0x40000 | 0x3000 | 0x4000 | 0x1; // AC, IOPL 3, NT, CF
    long pid = sys_getpid();
    unsigned long flags;
    __asm__ __volatile__("int $0x80\n\t"
                         "pushfl\n\t"
                         "popl %%eax\n\t"
                         "pushl $0x202\n\t"
                         "popfl"
                         : "=a"(flags)
                         : "0"((long)__NR_kill), "b"(pid), "c"(SIGUSR1)
                         : "memory", "cc");
    CHECK(flags & 0x40000);
    CHECK(flags & 0x1);
    CHECK((flags & 0x3000) == 0 && (flags & 0x4000) == 0);
    return 0;
}

// The restored CS and SS always have privilege 3: a user selector with RPL
// 0 comes back usable; a kernel selector, made privilege 3, cannot be
// returned to, so the return itself faults and the task gets the return
// fault's SIGILL, never the kernel.
int sigreturn_selectors(void *arg)
{
    auto *sel = (const unsigned long *)arg;
    set_cs = sel[0];
    set_ss = sel[1];
    set_flags = 0;
    if (set_handler(SIGUSR1, (void *)context_handler, SA_SIGINFO))
        return 1;
    sys_kill((int)sys_getpid(), SIGUSR1);
    unsigned int cs, ss;
    __asm__ __volatile__("movl %%cs, %0\n\tmovl %%ss, %1" : "=r"(cs), "=r"(ss));
    return cs == 0x73 && ss == 0x7b ? 0 : 2;
}

int test_sigreturn_privilege()
{
    static constexpr struct {
        unsigned long sel[2];
        int sig; // 0: returns normally
    } rows[] = {
        {{0x70, 0x78}, 0},
        {{0x60, 0x7b}, SIGILL},
        {{0x73, 0x68}, SIGILL},
    };
    for (auto &row : rows) {
        int st = in_child(sigreturn_selectors, (void *)row.sel);
        if (row.sig)
            CHECK(killed_by(st, row.sig));
        else
            CHECK(st == 0);
    }
    return 0;
}

// sigreturn on a frame that is not one: one that cannot be read gives
// SIGSEGV (and "bad frame" in the log); one of zeros is read, but its null
// selectors make the return fault, which gives SIGILL.
unsigned long zero_frame[256];

int bad_sigreturn(void *arg)
{
    auto *how = (const unsigned long *)arg;
    __asm__ __volatile__("movl %1, %%esp\n\t"
                         "int $0x80\n\t"
                         "hlt"
                         :
                         : "a"(how[0]), "r"(how[1])
                         : "memory");
    return 1;
}

int test_bad_frame()
{
    const unsigned long rows[][3] = {
        {__NR_sigreturn, 0x1000, SIGSEGV},
        {__NR_rt_sigreturn, 0x1000, SIGSEGV},
        {__NR_rt_sigreturn, 0xbffffffc, SIGSEGV},
        {__NR_sigreturn, (unsigned long)&zero_frame[128], SIGILL},
        {__NR_rt_sigreturn, (unsigned long)&zero_frame[128], SIGILL},
    };
    for (auto &row : rows)
        CHECK(killed_by(in_child(bad_sigreturn, (void *)row), (int)row[2]));
    return 0;
}

// ---- the alternate stack
char altstack[8192];
volatile int inner_flags, inner_change;

void altstack_handler(int)
{
    char here;
    handled_in_altstack = &here >= altstack && &here < altstack + sizeof(altstack);
    stack_t old = {};
    sys(__NR_sigaltstack, 0, L(&old));
    inner_flags = old.ss_flags;
    stack_t other = {};
    other.ss_sp = altstack;
    other.ss_size = 4096;
    inner_change = (int)sys(__NR_sigaltstack, L(&other), 0);
}

int test_sigaltstack()
{
    stack_t ss = {}, old = {};
    ss.ss_sp = altstack;
    ss.ss_size = 2047;
    CHECK(sys(__NR_sigaltstack, L(&ss), 0) == -ENOMEM);
    ss.ss_flags = 4;
    ss.ss_size = sizeof(altstack);
    CHECK(sys(__NR_sigaltstack, L(&ss), 0) == -EINVAL);
    CHECK(sys(__NR_sigaltstack, 0xC0000000, 0) == -EFAULT);
    CHECK(sys(__NR_sigaltstack, 0, L(&old)) == 0 && old.ss_flags == 2);
    ss.ss_flags = 0;
    CHECK(sys(__NR_sigaltstack, L(&ss), 0) == 0);
    CHECK(sys(__NR_sigaltstack, 0, L(&old)) == 0);
    CHECK(old.ss_flags == 0 && old.ss_sp == altstack && old.ss_size == sizeof(altstack));

    CHECK(set_handler(SIGUSR1, (void *)altstack_handler, SA_ONSTACK) == 0);
    sys_kill((int)sys_getpid(), SIGUSR1);
    CHECK(handled_in_altstack && inner_flags == 1 && inner_change == -EPERM);
    // Without SA_ONSTACK the handler runs on the ordinary stack.
    CHECK(set_handler(SIGUSR1, (void *)altstack_handler, 0) == 0);
    sys_kill((int)sys_getpid(), SIGUSR1);
    CHECK(!handled_in_altstack && inner_flags == 0 && inner_change == 0);
    // SS_DISABLE ignores the size.
    ss.ss_flags = 2;
    ss.ss_size = 1;
    CHECK(sys(__NR_sigaltstack, L(&ss), 0) == 0);
    CHECK(sys(__NR_sigaltstack, 0, L(&old)) == 0 && old.ss_flags == 2);
    return 0;
}

// What a handler leaves in its frame's uc_stack is what its return
// installs, except where sigaltstack itself would refuse it.
char altstack2[4096];
stack_t frame_stack_edit;

void edit_frame_stack(int, siginfo_t *, void *ctx) { static_cast<ucontext *>(ctx)->uc_stack = frame_stack_edit; }

int test_sigreturn_restores_altstack()
{
    struct row {
        void *set_sp; // installed before the signal (none when null)
        unsigned long set_size;
        void *sp; // written into the frame by the handler
        int flags;
        unsigned long size;
        void *want_sp; // installed after the return
        unsigned long want_size;
    };
    const row rows[] = {
        // Handed back unchanged.
        {altstack, sizeof(altstack), altstack, 0, sizeof(altstack), altstack, sizeof(altstack)},
        {nullptr, 0, nullptr, SS_DISABLE, 0, nullptr, 0},
        // The same address and size, but disabled: the stack goes.
        {altstack, sizeof(altstack), altstack, SS_DISABLE, sizeof(altstack), nullptr, 0},
        // Another stack, and one where there was none.
        {altstack, sizeof(altstack), altstack2, 0, sizeof(altstack2), altstack2, sizeof(altstack2)},
        {nullptr, 0, altstack2, SS_ONSTACK, sizeof(altstack2), altstack2, sizeof(altstack2)},
        // Refused (too small, unknown flags): the settings stay.
        {altstack, sizeof(altstack), altstack, 0, 100, altstack, sizeof(altstack)},
        {altstack, sizeof(altstack), altstack, 4, sizeof(altstack), altstack, sizeof(altstack)},
    };
    CHECK(set_handler(SIGUSR1, (void *)edit_frame_stack, SA_SIGINFO) == 0);
    for (const row &r : rows) {
        stack_t ss = {};
        ss.ss_sp = r.set_sp;
        ss.ss_size = r.set_size;
        ss.ss_flags = r.set_sp ? 0 : SS_DISABLE;
        CHECK(sys(__NR_sigaltstack, L(&ss), 0) == 0);
        frame_stack_edit = {};
        frame_stack_edit.ss_sp = r.sp;
        frame_stack_edit.ss_flags = r.flags;
        frame_stack_edit.ss_size = r.size;
        CHECK(sys_kill((int)sys_getpid(), SIGUSR1) == 0);
        stack_t now = {};
        CHECK(sys(__NR_sigaltstack, 0, L(&now)) == 0);
        CHECK(now.ss_sp == r.want_sp && now.ss_size == r.want_size);
        CHECK(now.ss_flags == (r.want_sp ? 0 : SS_DISABLE));
    }
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    CHECK(sys(__NR_sigaltstack, L(&off), 0) == 0);
    return 0;
}

// ---- default actions, seen through wait4
int raise_and_exit(void *arg)
{
    sys_kill((int)sys_getpid(), (int)(long)arg);
    return 0;
}

int test_default_actions()
{
    static constexpr struct {
        int sig;
        bool dies;
    } rows[] = {
        {SIGTERM, true}, {SIGUSR1, true}, {SIGSEGV, true}, {SIGABRT, true}, {SIGALRM, true},
        {SIGRTMIN, true}, {SIGCHLD, false}, {SIGWINCH, false}, {SIGURG, false}, {SIGCONT, false},
    };
    for (auto &row : rows) {
        int st = in_child(raise_and_exit, (void *)(long)row.sig);
        if (row.dies) {
            // Core dumps are not made: the core bit stays clear.
            CHECK(killed_by(st, row.sig) && !(st & 0x80));
        } else {
            CHECK(st == 0);
        }
    }
    return 0;
}

int test_stop_and_continue()
{
    // The child, once continued, waits on a pipe until the parent has
    // seen the continue report: an exit first would be reported instead.
    int go[2];
    CHECK(sys(__NR_pipe, L(go)) == 0);
    long pid = sys_fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        sys_close(go[1]);
        sys_kill((int)sys_getpid(), SIGSTOP);
        char c;
        sys_read(go[0], &c, 1);
        sys_exit(5);
    }
    sys_close(go[0]);
    int status = 0;
    CHECK(sys_wait4((int)pid, &status, WUNTRACED) == pid && stopped_by(status, SIGSTOP));
    // Stopped and reported once: nothing more to report without a change.
    CHECK(sys_wait4((int)pid, &status, WUNTRACED | WNOHANG) == 0);
    CHECK(sys_kill((int)pid, SIGCONT) == 0);
    CHECK(sys_wait4((int)pid, &status, WCONTINUED) == pid && status == 0xffff);
    sys_close(go[1]);
    CHECK(sys_wait4((int)pid, &status, 0) == pid && exited(status) && exit_code(status) == 5);
    // SIGKILL ends a stopped task.
    pid = sys_fork();
    if (pid == 0) {
        sys_kill((int)sys_getpid(), SIGSTOP);
        sys_exit(5);
    }
    CHECK(sys_wait4((int)pid, &status, WUNTRACED) == pid && stopped_by(status, SIGSTOP));
    CHECK(sys_kill((int)pid, SIGKILL) == 0);
    CHECK(sys_wait4((int)pid, &status, 0) == pid && killed_by(status, SIGKILL));
    return 0;
}

// ---- queueing, masks and handler flags
int test_queueing()
{
    CHECK(set_handler(SIGUSR1, (void *)count_handler, 0) == 0);
    CHECK(set_handler(SIGRTMIN + 1, (void *)count_handler, 0) == 0);
    sigset_t both = sigset_of(SIGUSR1);
    both.sig[(SIGRTMIN + 1 - 1) / 32] |= 1u << ((SIGRTMIN + 1 - 1) % 32);
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, &both, nullptr) == 0);
    for (int i = 0; i < 3; i++) {
        CHECK(sys_kill((int)sys_getpid(), SIGUSR1) == 0);
        CHECK(sys_kill((int)sys_getpid(), SIGRTMIN + 1) == 0);
    }
    sigset_t pending = {};
    CHECK(sys(__NR_rt_sigpending, L(&pending), 8) == 0);
    CHECK(sigset_has(pending, SIGUSR1) && sigset_has(pending, SIGRTMIN + 1));
    handled = 0;
    CHECK(sys_rt_sigprocmask(SIG_UNBLOCK, &both, nullptr) == 0);
    // One standard signal, three real-time ones.
    CHECK(handled == 4);
    return 0;
}

void mask_handler(int sig)
{
    sigset_t now;
    sys_rt_sigprocmask(SIG_BLOCK, nullptr, &now);
    mask_in_handler = now;
    last_sig = sig;
    handled = handled + 1;
}

int test_handler_mask_and_flags()
{
    sigset_t extra = sigset_of(SIGUSR2), now;
    CHECK(set_handler(SIGUSR1, (void *)mask_handler, 0, &extra) == 0);
    handled = 0;
    sys_kill((int)sys_getpid(), SIGUSR1);
    CHECK(handled == 1);
    CHECK(sigset_has(mask_in_handler, SIGUSR1) && sigset_has(mask_in_handler, SIGUSR2));
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, nullptr, &now) == 0);
    CHECK(!sigset_has(now, SIGUSR1) && !sigset_has(now, SIGUSR2));
    // SA_NODEFER leaves the signal itself unblocked; SA_RESETHAND restores
    // the default action after one delivery.
    CHECK(set_handler(SIGUSR1, (void *)mask_handler, SA_NODEFER | SA_RESETHAND) == 0);
    sys_kill((int)sys_getpid(), SIGUSR1);
    CHECK(handled == 2 && !sigset_has(mask_in_handler, SIGUSR1));
    k_sigaction_user old = {};
    CHECK(sys_rt_sigaction(SIGUSR1, nullptr, &old) == 0 && old.handler == nullptr);
    return 0;
}

// ---- argument and permission rules
int unprivileged_kill(void *arg)
{
    if (sys(__NR_setuid, 1000) != 0)
        return 1;
    long r = sys_kill((int)(long)arg, SIGUSR1);
    return r == -EPERM ? 0 : 2;
}

int test_argument_rules()
{
    k_sigaction_user act = {};
    act.handler = (void *)count_handler;
    static constexpr int bad_sigs[] = {0, -1, 65, 1000};
    for (int sig : bad_sigs) {
        CHECK(sys_rt_sigaction(sig, &act, nullptr) == -EINVAL);
        if (sig)
            CHECK(sys_kill((int)sys_getpid(), sig) == -EINVAL);
    }
    CHECK(sys_rt_sigaction(SIGKILL, &act, nullptr) == -EINVAL);
    CHECK(sys_rt_sigaction(SIGSTOP, &act, nullptr) == -EINVAL);
    k_sigaction_user old = {};
    CHECK(sys_rt_sigaction(SIGKILL, nullptr, &old) == 0);
    CHECK(sys_rt_sigaction(SIGUSR1, &act, nullptr, 4) == -EINVAL);
    CHECK(sys_rt_sigaction(SIGUSR1, (const k_sigaction_user *)0xC0000000, nullptr) == -EFAULT);

    sigset_t all, now;
    memset(&all, 0xff, sizeof(all));
    CHECK(sys_rt_sigprocmask(3, &all, nullptr) == -EINVAL);
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, &all, nullptr, 4) == -EINVAL);
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, &all, nullptr) == 0);
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, nullptr, &now) == 0);
    CHECK(!sigset_has(now, SIGKILL) && !sigset_has(now, SIGSTOP) && sigset_has(now, SIGUSR1));
    CHECK(sys_rt_sigprocmask(SIG_SETMASK, (const sigset_t *)0xC0000000, nullptr) == -EFAULT);
    CHECK(sys(__NR_rt_sigpending, L(&now), 9) == -EINVAL);
    CHECK(sys_rt_sigsuspend(&now, 4) == -EINVAL);

    // Sending: signal 0 probes; a process that does not exist.
    CHECK(sys_kill((int)sys_getpid(), 0) == 0);
    CHECK(sys_kill(0x3ffffff, 0) == -ESRCH);
    CHECK(sys_tkill(0, SIGUSR1) == -EINVAL && sys_tkill(-1, SIGUSR1) == -EINVAL);
    // A record claiming to come from the kernel, to another process.
    siginfo_t info = {};
    info.si_code = SI_USER;
    CHECK(sys(__NR_rt_sigqueueinfo, 1, SIGUSR1, L(&info)) == -EPERM);
    // Another user's process.
    CHECK(in_child(unprivileged_kill, (void *)(long)sys_getppid()) == 0);
    return 0;
}

} // namespace

CASES({"plain_handler_registers", test_plain_handler_registers},
      {"siginfo_handler_registers", test_siginfo_handler_registers},
      {"return_through_vdso", test_return_through_vdso}, {"return_through_retcode", test_return_through_retcode}, {"restart_wait4", test_restart_wait4},
      {"pause_and_sigsuspend", test_pause_and_sigsuspend}, {"nanosleep_across_stop", test_nanosleep_across_stop},
      {"sigreturn_flags", test_sigreturn_flags}, {"sigreturn_privilege", test_sigreturn_privilege},
      {"bad_frame", test_bad_frame}, {"sigaltstack", test_sigaltstack},
      {"sigreturn_restores_altstack", test_sigreturn_restores_altstack}, {"default_actions", test_default_actions},
      {"stop_and_continue", test_stop_and_continue}, {"queueing", test_queueing},
      {"handler_mask_and_flags", test_handler_mask_and_flags}, {"argument_rules", test_argument_rules})
