// prctl's options and seccomp as a C library and a sandbox use them: the
// option table's edge cases, strict mode's four calls, and filter mode's
// verdicts (errno, trap with its SIGSYS record, trace without a tracer,
// kill), the installation limits and privilege rule, and filters carried
// through fork and exec.  Every case runs in a child of its own: a mode
// once set never goes away.
//
// Run with the single argument "getpid_refused" (as the exec'd image of
// filters_survive_exec), the program checks that it inherited the filter.
#include "runtime/ulib.h"

#include <uapi/tovix/auxvec.h>
#include <uapi/tovix/filter.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/seccomp.h>
#include <uapi/tovix/ucontext.h>

namespace {

constexpr unsigned kUser = 1000;
constexpr const char *PROC = "/tmp/psc";

long prctl(long option, unsigned long a2 = 0, unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0)
{
    return sys(__NR_prctl, option, (long)a2, (long)a3, (long)a4, (long)a5);
}
long setresuid(long r, long e, long s) { return sys(__NR_setresuid, r, e, s); }
long sys_pipe(int fds[2]) { return sys(__NR_pipe, L(fds)); }

// A C library's thread exit: strict mode allows exit, not exit_group.
[[noreturn]] void strict_exit(int code) { thread_exit(code); }

// ---- /proc
bool mount_proc()
{
    sys_mkdir(PROC, 0755);
    long fd = sys_open("/tmp/psc/self/status", O_RDONLY);
    if (fd >= 0) {
        sys_close((int)fd);
        return true;
    }
    return sys(__NR_mount, L("proc"), L(PROC), L("proc"), 0, 0) == 0;
}

// Whether /proc/<pid>/status (pid 0: self) has the line `want`.
bool status_has(long pid, const char *want)
{
    char path[64] = "/tmp/psc/";
    char num[16];
    size_t n = strlen(path);
    const char *p = pid ? utoa((unsigned long)pid, num) : "self";
    memcpy(path + n, p, strlen(p));
    n += strlen(p);
    memcpy(path + n, "/status", 8);
    static char buf[4096];
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return false;
    long got = sys_read((int)fd, buf, sizeof(buf) - 1);
    sys_close((int)fd);
    if (got <= 0)
        return false;
    buf[got] = 0;
    size_t wl = strlen(want);
    for (const char *line = buf; *line;) {
        if (!memcmp(line, want, wl) && (line[wl] == '\n' || line[wl] == 0))
            return true;
        while (*line && *line != '\n')
            line++;
        if (*line)
            line++;
    }
    return false;
}

// ---- filters
sock_filter S(unsigned short code, unsigned k) { return sock_filter{code, 0, 0, k}; }
sock_filter J(unsigned short code, unsigned k, unsigned char jt, unsigned char jf) { return sock_filter{code, jt, jf, k}; }

// Installs: "system call nr gets verdict, every other call is allowed".
long install_on(int nr, unsigned verdict)
{
    sock_filter f[] = {
        S(BPF_LD | BPF_W | BPF_ABS, 0),
        J(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)nr, 0, 1),
        S(BPF_RET | BPF_K, verdict),
        S(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {4, f};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, (unsigned long)&prog);
}
long install_all(unsigned verdict)
{
    sock_filter f[] = {S(BPF_RET | BPF_K, verdict)};
    sock_fprog prog = {1, f};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, (unsigned long)&prog);
}
long install(sock_filter *f, unsigned short len)
{
    sock_fprog prog = {len, f};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, (unsigned long)&prog);
}

// getpid through the vDSO's entry (SYSENTER where the processor has it).
long vdso_getpid()
{
    unsigned long entry = getauxval(AT_SYSINFO);
    if (!entry)
        return sys_getpid();
    long ret;
    __asm__ __volatile__("call *%[e]" : "=a"(ret) : "0"((long)__NR_getpid), [e] "m"(entry) : "memory", "cc");
    return ret;
}

// ---- prctl's table

struct einval_case {
    long option;
    unsigned long a2, a3, a4, a5;
};

int test_option_table()
{
    // Unknown options and the argument checks of known ones.
    const einval_case bad[] = {
        {0, 0, 0, 0, 0},   {5, 0, 0, 0, 0},    {6, 0, 0, 0, 0},  {9, 0, 0, 0, 0},  {12, 0, 0, 0, 0},
        {17, 0, 0, 0, 0},  {20, 0, 0, 0, 0},   {43, 0, 0, 0, 0}, {1, 65, 0, 0, 0}, {4, 2, 0, 0, 0},
        {14, 1, 0, 0, 0},  {26, 3, 0, 0, 0},   {33, 2, 0, 0, 0}, {33, 0, 1, 0, 0}, {33, 1, 1, 1, 0},
        {34, 1, 0, 0, 0},  {38, 2, 0, 0, 0},   {38, 1, 1, 0, 0}, {39, 1, 0, 0, 0}, {41, 1, 1, 0, 0},
        {42, 0, 0, 0, 1},  {22, 3, 0, 0, 0},   {22, 0, 0, 0, 0},
    };
    for (const auto &c : bad) {
        if (prctl(c.option, c.a2, c.a3, c.a4, c.a5) != -EINVAL) {
            print_num("option", c.option);
            print_num("arg2", (long)c.a2);
            CHECK(!"-EINVAL");
        }
    }
    CHECK(prctl(PR_GET_TIMING) == 0);
    CHECK(prctl(PR_SET_TIMING, 0) == 0);
    CHECK(prctl(PR_TASK_PERF_EVENTS_DISABLE) == 0);
    CHECK(prctl(PR_TASK_PERF_EVENTS_ENABLE) == 0);
    CHECK(prctl(PR_GET_SECCOMP) == 0);
    return 0;
}

int test_pdeath_signal_and_dumpable()
{
    int v = -1;
    CHECK(prctl(PR_SET_PDEATHSIG, 64) == 0);
    CHECK(prctl(PR_GET_PDEATHSIG, (unsigned long)&v) == 0 && v == 64);
    CHECK(prctl(PR_SET_PDEATHSIG, 0) == 0);
    CHECK(prctl(PR_GET_PDEATHSIG, (unsigned long)&v) == 0 && v == 0);
    CHECK(prctl(PR_GET_PDEATHSIG, 0xc0000000ul) == -EFAULT);

    CHECK(prctl(PR_GET_DUMPABLE) == 1);
    CHECK(prctl(PR_SET_DUMPABLE, 0) == 0);
    CHECK(prctl(PR_GET_DUMPABLE) == 0);
    CHECK(prctl(PR_SET_DUMPABLE, 1) == 0);
    CHECK(prctl(PR_GET_DUMPABLE) == 1);
    return 0;
}

int test_name()
{
    char got[32];
    memset(got, 'x', sizeof(got));
    CHECK(prctl(PR_SET_NAME, (unsigned long)"abcdefghijklmnopqrst") == 0);
    CHECK(prctl(PR_GET_NAME, (unsigned long)got) == 0);
    CHECK(!memcmp(got, "abcdefghijklmno", 16)); // 15 characters and the NUL
    CHECK(got[16] == 'x');                      // 16 bytes written, no more
    CHECK(mount_proc());
    CHECK(status_has(0, "Name:\tabcdefghijklmno"));
    CHECK(prctl(PR_SET_NAME, 0xc0000000ul) == -EFAULT);
    CHECK(prctl(PR_GET_NAME, 0xc0000000ul) == -EFAULT);
    return 0;
}

int test_mce_policy()
{
    CHECK(prctl(PR_MCE_KILL_GET) == PR_MCE_KILL_DEFAULT);
    // A bad policy fails after the own-policy flag is set: the task now
    // follows its own (late) policy, not the system's.
    CHECK(prctl(PR_MCE_KILL, PR_MCE_KILL_SET, 3) == -EINVAL);
    CHECK(prctl(PR_MCE_KILL_GET) == PR_MCE_KILL_LATE);
    CHECK(prctl(PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY) == 0);
    CHECK(prctl(PR_MCE_KILL_GET) == PR_MCE_KILL_EARLY);
    CHECK(prctl(PR_MCE_KILL, PR_MCE_KILL_CLEAR, 0) == 0);
    CHECK(prctl(PR_MCE_KILL_GET) == PR_MCE_KILL_DEFAULT);
    CHECK(prctl(PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY) == 0);
    CHECK(prctl(PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_DEFAULT) == 0);
    CHECK(prctl(PR_MCE_KILL_GET) == PR_MCE_KILL_DEFAULT);
    return 0;
}

int test_slack_subreaper_tid_thp()
{
    CHECK(prctl(PR_GET_TIMERSLACK) == 50000);
    CHECK(prctl(PR_SET_TIMERSLACK, 1234) == 0);
    CHECK(prctl(PR_GET_TIMERSLACK) == 1234);
    CHECK(prctl(PR_SET_TIMERSLACK, 0) == 0); // back to the default
    CHECK(prctl(PR_GET_TIMERSLACK) == 50000);

    int v = -1;
    CHECK(prctl(PR_GET_CHILD_SUBREAPER, (unsigned long)&v) == 0 && v == 0);
    CHECK(prctl(PR_SET_CHILD_SUBREAPER, 7) == 0);
    CHECK(prctl(PR_GET_CHILD_SUBREAPER, (unsigned long)&v) == 0 && v == 1);
    // An orphaned grandchild comes to us, not to init.
    int go[2], answer[2];
    CHECK(sys(__NR_pipe, L(go)) == 0 && sys(__NR_pipe, L(answer)) == 0);
    long child = sys_fork();
    if (child == 0) {
        if (sys_fork() == 0) {
            char c;
            sys_read(go[0], &c, 1); // until the middle one is gone
            long ppid = sys_getppid();
            sys_write(answer[1], &ppid, sizeof(ppid));
            sys_exit(0);
        }
        sys_exit(0);
    }
    int st;
    CHECK(sys_wait4((int)child, &st, 0) == child);
    CHECK(sys_write(go[1], "x", 1) == 1);
    long ppid = 0;
    CHECK(sys_read(answer[0], &ppid, sizeof(ppid)) == sizeof(ppid));
    CHECK(ppid == sys_getpid());
    CHECK(sys_wait4(-1, &st, 0) > 0);

    int *tid_addr = (int *)1;
    CHECK(prctl(PR_GET_TID_ADDRESS, (unsigned long)&tid_addr) == 0 && tid_addr == nullptr);
    int word;
    CHECK(sys(__NR_set_tid_address, L(&word)) > 0);
    CHECK(prctl(PR_GET_TID_ADDRESS, (unsigned long)&tid_addr) == 0 && tid_addr == &word);

    CHECK(prctl(PR_GET_THP_DISABLE) == 0);
    CHECK(prctl(PR_SET_THP_DISABLE, 1) == 0);
    CHECK(prctl(PR_GET_THP_DISABLE) == 1);
    CHECK(prctl(PR_SET_THP_DISABLE, 0) == 0);
    CHECK(prctl(PR_GET_THP_DISABLE) == 0);
    return 0;
}

int test_no_new_privs()
{
    CHECK(prctl(PR_GET_NO_NEW_PRIVS) == 0);
    CHECK(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0);
    CHECK(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1);
    // Inherited, and never cleared.
    int st = in_child([](void *) -> int { return prctl(PR_GET_NO_NEW_PRIVS) == 1 ? 0 : 1; });
    CHECK(exited(st) && exit_code(st) == 0);
    return 0;
}

// ---- the time-stamp counter
volatile int tsc_faults;
void skip_rdtsc(int)
{
    // A non-rt frame: above the return address and the signal number
    // lies the context (the frame pointer is kept in these programs).
    auto *sc = (volatile sigcontext *)((char *)__builtin_frame_address(0) + 12);
    tsc_faults = tsc_faults + 1;
    sc->ip = sc->ip + 2; // rdtsc is two bytes
}
void rdtsc()
{
    unsigned lo, hi;
    __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
}

int test_tsc_mode()
{
    int mode = 0;
    CHECK(prctl(PR_GET_TSC, (unsigned long)&mode) == 0 && mode == PR_TSC_ENABLE);
    CHECK(set_handler(SIGSEGV, (void *)skip_rdtsc, 0) == 0);
    rdtsc();
    CHECK(tsc_faults == 0);
    CHECK(prctl(PR_SET_TSC, PR_TSC_SIGSEGV) == 0);
    CHECK(prctl(PR_GET_TSC, (unsigned long)&mode) == 0 && mode == PR_TSC_SIGSEGV);
    rdtsc();
    CHECK(tsc_faults == 1);
    // The setting follows the task across switches: let others run.
    for (int i = 0; i < 20; i++)
        sys_yield();
    sys_nanosleep(0, 2000000);
    rdtsc();
    CHECK(tsc_faults == 2);
    CHECK(prctl(PR_SET_TSC, PR_TSC_ENABLE) == 0);
    rdtsc();
    CHECK(tsc_faults == 2);
    CHECK(prctl(PR_GET_TSC, 0xc0000000ul) == -EFAULT);
    return 0;
}

// ---- memory-layout fields
int test_set_mm()
{
    unsigned long here = (unsigned long)&test_set_mm;
    CHECK(prctl(PR_SET_MM, PR_SET_MM_AUXV, here, 200) == -EINVAL);
    CHECK(prctl(PR_SET_MM, PR_SET_MM_START_CODE, here, 0, 1) == -EINVAL);
    CHECK(prctl(PR_SET_MM, PR_SET_MM_START_CODE, here, 1) == -EINVAL);
    CHECK(prctl(PR_SET_MM, 14, here) == -EINVAL);
    CHECK(prctl(PR_SET_MM, PR_SET_MM_START_CODE, 0xc0000000ul) == -EINVAL);
    CHECK(prctl(PR_SET_MM, PR_SET_MM_START_CODE, here) == 0);
    CHECK(prctl(PR_SET_MM, PR_SET_MM_ARG_START, here) == 0);
    // A valid vector: its size is all the call checks.
    unsigned long auxv[4] = {AT_PAGESZ, 4096, 0, 0};
    CHECK(prctl(PR_SET_MM, PR_SET_MM_AUXV, (unsigned long)auxv, sizeof(auxv)) == 0);
    CHECK(prctl(PR_SET_MM, PR_SET_MM_AUXV, 0xb0000000ul, sizeof(auxv)) == -EFAULT);
    // The executable: a bad descriptor, a directory, then the running
    // program while it is still mapped.
    CHECK(prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, 99) == -EBADF);
    long dir = sys_open("/", O_RDONLY);
    CHECK(dir >= 0);
    CHECK(prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, (unsigned long)dir) == -EACCES);
    long self = sys_open("/bin/t_prctl_seccomp", O_RDONLY);
    CHECK(self >= 0);
    CHECK(prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, (unsigned long)self) == -EBUSY);
    // Without CAP_SYS_RESOURCE nothing is changed.
    CHECK(setresuid(kUser, kUser, kUser) == 0);
    CHECK(prctl(PR_SET_MM, PR_SET_MM_START_CODE, here) == -EPERM);
    return 0;
}

// ---- strict mode
int strict_child(void *arg)
{
    int *fds = (int *)arg;
    CHECK(set_handler(SIGSEGV, (void *)skip_rdtsc, 0) == 0);
    CHECK(prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) == 0);
    // Allowed: write, read, and sigreturn from the handler of the fault
    // the disabled time-stamp counter raises.
    rdtsc();
    if (tsc_faults != 1)
        strict_exit(50);
    // The parent looks at our status, then lets us go on.
    char c = 0;
    if (sys_write(fds[1], "r", 1) != 1)
        strict_exit(53);
    if (sys_read(fds[2], &c, 1) != 1 || c != 'g')
        strict_exit(54);
    sys_getpid(); // the end
    strict_exit(55);
}

int test_strict_mode()
{
    CHECK(mount_proc());
    int a[2], b[2];
    CHECK(sys_pipe(a) == 0 && sys_pipe(b) == 0);
    int fds[3] = {a[0], a[1], b[0]};
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(strict_child(fds));
    CHECK(pid > 0);
    // Only the child writes a and reads b: an early death ends our read.
    sys_close(a[1]);
    sys_close(b[0]);
    char c = 0;
    CHECK(sys_read(a[0], &c, 1) == 1 && c == 'r');
    CHECK(status_has(pid, "Seccomp:\t1"));
    CHECK(sys_write(b[1], "g", 1) == 1);
    int st = 0;
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    CHECK(killed_by(st, SIGKILL));

    // exit passes (exit_group does not), with its code.
    st = in_child([](void *) -> int {
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT);
        strict_exit(7);
    });
    CHECK(exited(st) && exit_code(st) == 7);
    st = in_child([](void *) -> int {
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT);
        sys(__NR_exit_group, 0);
        strict_exit(8);
    });
    CHECK(killed_by(st, SIGKILL));
    // The vDSO's entry is checked as well.
    st = in_child([](void *) -> int {
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT);
        vdso_getpid();
        strict_exit(9);
    });
    CHECK(killed_by(st, SIGKILL));
    return 0;
}

// ---- filter mode
int test_errno_verdict()
{
    CHECK(prctl(PR_SET_NO_NEW_PRIVS, 1) == 0);
    long pid = sys_getpid();
    CHECK(install_on(__NR_getpid, SECCOMP_RET_ERRNO | 1) == 0);
    CHECK(prctl(PR_GET_SECCOMP) == SECCOMP_MODE_FILTER);
    CHECK(sys_getpid() == -EPERM);
    CHECK(vdso_getpid() == -EPERM);
    CHECK(sys_getppid() > 0);
    CHECK(mount_proc());
    CHECK(status_has(0, "Seccomp:\t2"));
    // Data 0: the call "succeeds" with 0 without running.
    CHECK(install_on(__NR_getppid, SECCOMP_RET_ERRNO | 0) == 0);
    CHECK(sys_getppid() == 0);
    CHECK(pid > 0);
    return 0;
}

// The lowest action wins whatever the order; among equal actions the
// newest filter's data.
int test_verdict_order()
{
    CHECK(prctl(PR_SET_NO_NEW_PRIVS, 1) == 0);
    int st = in_child([](void *) -> int {
        if (install_all(SECCOMP_RET_ALLOW) || install_on(__NR_getpid, SECCOMP_RET_ERRNO | 3))
            return 10;
        return sys_getpid() == -3 ? 0 : 11;
    });
    CHECK(exited(st) && exit_code(st) == 0);
    st = in_child([](void *) -> int {
        if (install_on(__NR_getpid, SECCOMP_RET_ERRNO | 3) || install_all(SECCOMP_RET_ALLOW))
            return 10;
        return sys_getpid() == -3 ? 0 : 11;
    });
    CHECK(exited(st) && exit_code(st) == 0);
    st = in_child([](void *) -> int {
        if (install_on(__NR_getpid, SECCOMP_RET_ERRNO | 5) || install_on(__NR_getpid, SECCOMP_RET_ERRNO | 7))
            return 10;
        return sys_getpid() == -7 ? 0 : 11;
    });
    CHECK(exited(st) && exit_code(st) == 0);
    // Trap below errno: the errno filter installed later loses.
    st = in_child([](void *) -> int {
        if (install_on(__NR_getpid, SECCOMP_RET_KILL) || install_on(__NR_getpid, SECCOMP_RET_ERRNO | 1))
            return 10;
        sys_getpid();
        return 11;
    });
    CHECK(killed_by(st, SIGSYS));
    return 0;
}

// What the SIGSYS handler saw.
struct {
    int signo, err, code, syscall;
    unsigned arch;
    unsigned long call_addr;
    unsigned long ax, bx, cx, dx;
} volatile trap_seen;

void sigsys_handler(int sig, siginfo_t *si, void *ctx)
{
    auto *uc = (ucontext *)ctx;
    trap_seen.signo = sig;
    trap_seen.err = si->si_errno;
    trap_seen.code = si->si_code;
    trap_seen.syscall = si->si_syscall;
    trap_seen.arch = si->si_arch;
    trap_seen.call_addr = (unsigned long)si->si_call_addr;
    trap_seen.ax = uc->uc_mcontext.ax;
    trap_seen.bx = uc->uc_mcontext.bx;
    trap_seen.cx = uc->uc_mcontext.cx;
    trap_seen.dx = uc->uc_mcontext.dx;
    uc->uc_mcontext.ax = 0x1234; // the emulated call's result
}

int test_trap_verdict()
{
    CHECK(prctl(PR_SET_NO_NEW_PRIVS, 1) == 0);
    CHECK(set_handler(SIGSYS, (void *)sigsys_handler, SA_SIGINFO) == 0);
    CHECK(install_on(__NR_getpid, SECCOMP_RET_TRAP | 0x42) == 0);
    long ret;
    unsigned long after;
    __asm__ __volatile__("int $0x80\n"
                         "1:\n\t"
                         "movl $1b, %1"
                         : "=a"(ret), "=S"(after)
                         : "0"((long)__NR_getpid), "b"(0x11), "c"(0x22), "d"(0x33)
                         : "memory", "cc");
    CHECK(ret == 0x1234);
    CHECK(trap_seen.signo == SIGSYS);
    CHECK(trap_seen.err == 0x42);
    CHECK(trap_seen.code == SYS_SECCOMP); // 0x70001 inside the kernel
    CHECK(trap_seen.syscall == __NR_getpid);
    CHECK(trap_seen.arch == AUDIT_ARCH_I386);
    CHECK(trap_seen.call_addr == after);
    CHECK(trap_seen.ax == __NR_getpid);
    CHECK(trap_seen.bx == 0x11 && trap_seen.cx == 0x22 && trap_seen.dx == 0x33);
    // Through the vDSO entry the same.
    trap_seen.signo = 0;
    CHECK(vdso_getpid() == 0x1234);
    CHECK(trap_seen.signo == SIGSYS && trap_seen.syscall == __NR_getpid);
    return 0;
}

int test_trace_and_kill_verdicts()
{
    CHECK(prctl(PR_SET_NO_NEW_PRIVS, 1) == 0);
    int st = in_child([](void *) -> int {
        if (install_on(__NR_getpid, SECCOMP_RET_TRACE | 9))
            return 10;
        return sys_getpid() == -ENOSYS ? 0 : 11;
    });
    CHECK(exited(st) && exit_code(st) == 0);
    st = in_child([](void *) -> int {
        if (install_on(__NR_getpid, SECCOMP_RET_KILL))
            return 10;
        sys_getpid();
        return 11;
    });
    CHECK(killed_by(st, SIGSYS));
    // An action nobody knows counts as kill.
    st = in_child([](void *) -> int {
        if (install_on(__NR_getpid, 0x00010000))
            return 10;
        vdso_getpid();
        return 11;
    });
    CHECK(killed_by(st, SIGSYS));
    return 0;
}

sock_filter big[4097];

int test_install_limits()
{
    CHECK(prctl(PR_SET_NO_NEW_PRIVS, 1) == 0);
    // Record offsets: whole words inside the 64 bytes only.
    const unsigned offsets[] = {62, 64, 2};
    for (unsigned k : offsets) {
        sock_filter f[] = {S(BPF_LD | BPF_W | BPF_ABS, k), S(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
        CHECK(install(f, 2) == -EINVAL);
    }
    sock_filter last[] = {S(BPF_LD | BPF_W | BPF_ABS, 60), S(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    CHECK(install(last, 2) == 0);
    // Packet loads and the checker's refusals.
    sock_filter pkt[] = {S(BPF_LD | BPF_B | BPF_ABS, 0), S(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    CHECK(install(pkt, 2) == -EINVAL);
    sock_filter anc[] = {S(BPF_LD | BPF_W | BPF_ABS, (unsigned)SKF_AD_OFF), S(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    CHECK(install(anc, 2) == -EINVAL);
    sock_filter noret[] = {S(BPF_LD | BPF_IMM, 0)};
    CHECK(install(noret, 1) == -EINVAL);
    CHECK(install(last, 0) == -EINVAL);
    CHECK(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, 0xc0000000ul) == -EFAULT);
    sock_fprog bad_ptr = {2, (sock_filter *)0xc0000000ul};
    CHECK(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, (unsigned long)&bad_ptr) == -EFAULT);

    for (auto &f : big)
        f = S(BPF_LD | BPF_IMM, 0);
    big[4096] = S(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    CHECK(install(big, 4097) == -EINVAL);
    big[4095] = S(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    // Each of these runs 4098 instructions and weighs 4102 in the chain;
    // one of 4 (weight 8) is in already: seven fit beside the new one's
    // 4096 within 32768.
    int ok = 0;
    long r;
    while ((r = install(big, 4096)) == 0)
        ok++;
    CHECK(r == -ENOMEM);
    CHECK(ok == 7);
    CHECK(install(last, 2) == 0); // a small one still fits
    CHECK(sys_getpid() > 0);      // and the whole chain runs
    return 0;
}

int test_privilege()
{
    CHECK(setresuid(kUser, kUser, kUser) == 0);
    CHECK(install_all(SECCOMP_RET_ALLOW) == -EACCES);
    CHECK(prctl(PR_GET_SECCOMP) == 0);
    CHECK(prctl(PR_SET_NO_NEW_PRIVS, 1) == 0);
    CHECK(install_all(SECCOMP_RET_ALLOW) == 0);
    return 0;
}

int test_root_needs_no_no_new_privs()
{
    CHECK(install_on(__NR_getpid, SECCOMP_RET_ERRNO | 2) == 0);
    CHECK(sys_getpid() == -2);
    CHECK(prctl(PR_GET_NO_NEW_PRIVS) == 0);
    return 0;
}

int test_mode_changes()
{
    CHECK(prctl(PR_SET_NO_NEW_PRIVS, 1) == 0);
    CHECK(install_all(SECCOMP_RET_ALLOW) == 0);
    CHECK(prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) == -EINVAL);
    CHECK(prctl(PR_SET_SECCOMP, 3) == -EINVAL);
    CHECK(prctl(PR_GET_SECCOMP) == SECCOMP_MODE_FILTER);
    return 0;
}

int test_filters_survive_fork_and_exec()
{
    CHECK(prctl(PR_SET_NO_NEW_PRIVS, 1) == 0);
    CHECK(install_on(__NR_getpid, SECCOMP_RET_ERRNO | 1) == 0);
    int st = in_child([](void *) -> int {
        if (sys_getpid() != -EPERM)
            return 10;
        // A filter of the child's own does not reach the parent.
        return install_on(__NR_getppid, SECCOMP_RET_ERRNO | 4) == 0 && sys_getppid() == -4 ? 0 : 11;
    });
    CHECK(exited(st) && exit_code(st) == 0);
    CHECK(sys_getppid() > 0);
    const char *argv[] = {"/bin/t_prctl_seccomp", "getpid_refused", nullptr};
    const char *envp[] = {nullptr};
    st = run_program(argv[0], argv, envp);
    CHECK(exited(st) && exit_code(st) == 0);
    return 0;
}

// The exec'd image of the case above.
int getpid_refused()
{
    if (sys_getpid() != -EPERM || prctl(PR_GET_SECCOMP) != SECCOMP_MODE_FILTER ||
        prctl(PR_GET_NO_NEW_PRIVS) != 1)
        return 1;
    if (!mount_proc() || !status_has(0, "Seccomp:\t2"))
        return 2;
    return 0;
}

const user_case cases[] = {
    {"option_table", test_option_table},
    {"pdeath_signal_and_dumpable", test_pdeath_signal_and_dumpable},
    {"name", test_name},
    {"mce_policy", test_mce_policy},
    {"slack_subreaper_tid_thp", test_slack_subreaper_tid_thp},
    {"no_new_privs", test_no_new_privs},
    {"tsc_mode", test_tsc_mode},
    {"set_mm", test_set_mm},
    {"strict_mode", test_strict_mode},
    {"errno_verdict", test_errno_verdict},
    {"verdict_order", test_verdict_order},
    {"trap_verdict", test_trap_verdict},
    {"trace_and_kill_verdicts", test_trace_and_kill_verdicts},
    {"install_limits", test_install_limits},
    {"privilege", test_privilege},
    {"root_needs_no_no_new_privs", test_root_needs_no_no_new_privs},
    {"mode_changes", test_mode_changes},
    {"filters_survive_fork_and_exec", test_filters_survive_fork_and_exec},
};

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 2 && streq(argv[1], "getpid_refused"))
        return getpid_refused();
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
