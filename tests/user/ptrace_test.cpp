// Process tracing from the tracer's side: attach, seize and trace-me;
// memory and registers of a stopped tracee; stops at signals, system calls
// and process events; stepping and breakpoints; and the refusals.  Each
// tracee is a forked copy of this program, so addresses of its code and
// data are the same as ours.
#include "runtime/ulib.h"

#include <uapi/tovix/elfcore.h>
#include <uapi/tovix/filter.h>
#include <uapi/tovix/ldt.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/ptrace.h>
#include <uapi/tovix/seccomp.h>
#include <uapi/tovix/uio.h>

namespace {

struct regs_block {
    unsigned long bx, cx, dx, si, di, bp, ax, ds, es, fs, gs, orig_ax, ip, cs, flags, sp, ss;
};
static_assert(sizeof(regs_block) == 68);

constexpr unsigned long kOffAx = 24;
constexpr unsigned long kOffDs = 28;
constexpr unsigned long kOffOrigAx = 44;
constexpr unsigned long kOffIp = 48;
constexpr unsigned long kOffCs = 52;
constexpr unsigned long kOffFlags = 56;
constexpr unsigned long kOffSs = 64;
constexpr unsigned long kDr0 = 252, kDr4 = 268, kDr6 = 276, kDr7 = 280;
constexpr unsigned long kTF = 0x100;

template <typename T> unsigned long U(T v) { return (unsigned long)v; }

long pt(long req, long pid, unsigned long addr = 0, unsigned long data = 0)
{
    return sys(__NR_ptrace, req, pid, (long)addr, (long)data);
}
long peek(long req, long pid, unsigned long addr, unsigned long *out) { return pt(req, pid, addr, L(out)); }

// The stop part of a wait status: the signal, with an event above it.
int stop_sig(int st) { return (st >> 8) & 0xffff; }
bool stopped(int st) { return (st & 0xff) == 0x7f; }

int wait_for(long pid, int options = 0)
{
    int st = -1;
    if (sys_wait4((int)pid, &st, options) != pid)
        return -1;
    return st;
}

// Sends itself SIGSTOP with a raw call, EDI cleared before; returns EDI
// after the stop, so a tracer can hand the program a value through it.
extern "C" long stop_self(long pid);
// Stops like stop_self, then runs three turns of a counted loop; the
// labels mark the instruction after the call and the end of the loop.
extern "C" long stop_then_loop(long pid);
extern "C" char loop_start[], loop_end[];
// vfork whose child exits with 4 at once, touching no stack; the parent
// gets the child's pid.
extern "C" long vfork_exit4(void);
// A function a breakpoint is planted in: returns 42.
extern "C" long bp_target(void);
__asm__(".pushsection .text\n"
        ".globl stop_self\n"
        "stop_self:\n"
        "    pushl %ebx\n"
        "    pushl %edi\n"
        "    xorl %edi, %edi\n"
        "    movl 12(%esp), %ebx\n"
        "    movl $37, %eax\n"
        "    movl $19, %ecx\n"
        "    int $0x80\n"
        "    movl %edi, %eax\n"
        "    popl %edi\n"
        "    popl %ebx\n"
        "    ret\n"
        ".globl stop_then_loop, loop_start, loop_end\n"
        "stop_then_loop:\n"
        "    pushl %ebx\n"
        "    movl 8(%esp), %ebx\n"
        "    movl $37, %eax\n"
        "    movl $19, %ecx\n"
        "    int $0x80\n"
        "loop_start:\n"
        "    movl $3, %ecx\n"
        "1:  decl %ecx\n"
        "    jnz 1b\n"
        "loop_end:\n"
        "    movl $7, %eax\n"
        "    popl %ebx\n"
        "    ret\n"
        ".globl vfork_exit4\n"
        "vfork_exit4:\n"
        "    pushl %ebx\n"
        "    movl $190, %eax\n"
        "    int $0x80\n"
        "    testl %eax, %eax\n"
        "    jnz 1f\n"
        "    movl $1, %eax\n"
        "    movl $4, %ebx\n"
        "    int $0x80\n"
        "1:  popl %ebx\n"
        "    ret\n"
        ".globl bp_target\n"
        "bp_target:\n"
        "    movl $42, %eax\n"
        "    ret\n"
        ".popsection\n");
static_assert(__NR_kill == 37 && SIGSTOP == 19);

// A child that asks to be traced, stops itself and then runs fn; returned
// once it sits in its first traced stop.
long traced_child(int (*fn)())
{
    long pid = sys_fork();
    if (pid == 0) {
        sys_alarm(15);
        if (pt(PTRACE_TRACEME, 0) != 0)
            sys_exit(200);
        sys_exit(fn());
    }
    return pid;
}

// A child that only waits to be signalled.
long sleeping_child()
{
    long pid = sys_fork();
    if (pid == 0) {
        sys_alarm(15);
        for (;;)
            sys_pause();
    }
    return pid;
}

bool kill_and_reap(long pid)
{
    sys_kill((int)pid, SIGKILL);
    return killed_by(wait_for(pid), SIGKILL);
}

// ---------------------------------------------------------------- memory

volatile unsigned long shared_word = 0x11223344;

int peek_poke_child()
{
    stop_self(sys_getpid());
    // The tracer rewrote the word and the function's code.
    return shared_word == 0x55667788 && bp_target() == 43 ? 0 : 1;
}

int test_peek_poke()
{
    long pid = traced_child(peek_poke_child);
    CHECK(stopped_by(wait_for(pid), SIGSTOP));

    unsigned long w = 0;
    CHECK(peek(PTRACE_PEEKDATA, pid, L(&shared_word), &w) == 0);
    CHECK(w == 0x11223344);
    CHECK(pt(PTRACE_POKEDATA, pid, L(&shared_word), 0x55667788) == 0);
    CHECK(shared_word == 0x11223344);

    // Text is a read-only file page: the write goes to the tracee's own
    // copy, ours stays as it was.  "movl $42" becomes "movl $43".
    unsigned long code = 0, mine;
    memcpy(&mine, (const void *)bp_target, 4);
    CHECK(peek(PTRACE_PEEKTEXT, pid, L(bp_target), &code) == 0);
    CHECK(code == mine);
    unsigned long patched = (code & ~0xff00ul) | (43ul << 8);
    CHECK(pt(PTRACE_POKETEXT, pid, L(bp_target), patched) == 0);
    CHECK(peek(PTRACE_PEEKTEXT, pid, L(bp_target), &code) == 0);
    CHECK(code == patched);
    CHECK(bp_target() == 42);

    struct fault_case {
        long req;
        unsigned long addr;
        unsigned long data;
        long want;
    } cases[] = {
        {PTRACE_PEEKDATA, 0, U(&w), -EIO},              // nothing mapped in the tracee
        {PTRACE_POKEDATA, 0, 1, -EIO},                  // nor to write to
        {PTRACE_PEEKDATA, U(&shared_word), 1, -EFAULT}, // our own result word is bad
        {PTRACE_PEEKDATA, 0xC0000000, U(&w), -EIO},     // the kernel's half
    };
    for (const fault_case &c : cases)
        CHECK(pt(c.req, pid, c.addr, c.data) == c.want);

    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 0));
    return 0;
}

// ---------------------------------------------------------------- registers

int regs_child() { return (int)stop_self(sys_getpid()); }

int test_regs()
{
    long pid = traced_child(regs_child);
    CHECK(stopped_by(wait_for(pid), SIGSTOP));

    regs_block r;
    CHECK(pt(PTRACE_GETREGS, pid, 0, L(&r)) == 0);
    CHECK(r.orig_ax == __NR_kill);
    CHECK(r.ax == 0);
    CHECK(r.bx == (unsigned long)pid && r.cx == SIGSTOP && r.di == 0);
    CHECK((r.cs & 3) == 3 && (r.ss & 3) == 3);
    CHECK(pt(PTRACE_GETREGS, pid, 0, 1) == -EFAULT);

    // The old user area: the registers as in the block, zeros between,
    // the debug registers at the end.
    struct peek_case {
        unsigned long off;
        long ret;
        unsigned long value;
    } peeks[] = {
        {kOffOrigAx, 0, __NR_kill}, {kOffAx, 0, 0},     {kOffIp, 0, r.ip}, {kOffSs, 0, r.ss},
        {100, 0, 0},                {kDr0, 0, 0},       {kDr7, 0, 0},      {2, -EIO, 0},
        {284, -EIO, 0},             {0xfffffffc, -EIO, 0},
    };
    for (const peek_case &c : peeks) {
        unsigned long v = 0xdeadbeef;
        CHECK(peek(PTRACE_PEEKUSR, pid, c.off, &v) == c.ret);
        if (c.ret == 0)
            CHECK(v == c.value);
    }

    struct poke_case {
        unsigned long off;
        unsigned long value;
        long ret;
        unsigned long reads; // what a peek sees afterwards, for ret 0
    } pokes[] = {
        {kOffCs, 0, -EIO, 0},         // no null code selector
        {kOffSs, 0, -EIO, 0},         // nor stack selector
        {kOffCs, 0x60, -EIO, 0},      // a kernel privilege level
        {kOffDs, 0x10000 | 0x7b, 0, 0x7b}, // cut to 16 bits
        {kOffDs, 0, 0, 0},            // a null data selector is fine
        {100, 1, -EIO, 0},            // the FPU part of the area
        {kDr4, 0, -EIO, 0},
        {kDr6, 0x4001, 0, 0x4001},
        {kDr7, 0x400, 0, 0},          // enables nothing; reserved bits go
        {kDr0, 0x1000, 0, 0x1000},    // a disabled breakpoint event there
    };
    for (const poke_case &c : pokes) {
        CHECK(pt(PTRACE_POKEUSR, pid, c.off, c.value) == c.ret);
        if (c.ret == 0) {
            unsigned long v = 0xdeadbeef;
            CHECK(peek(PTRACE_PEEKUSR, pid, c.off, &v) == 0);
            CHECK(v == c.reads);
        }
    }
    CHECK(pt(PTRACE_POKEUSR, pid, kOffDs, r.ds) == 0);

    // Only the arithmetic and a few control flags change; IF stays.
    r.di = 0x77;
    r.flags = 0xffffffff & ~kTF;
    CHECK(pt(PTRACE_SETREGS, pid, 0, L(&r)) == 0);
    regs_block back;
    CHECK(pt(PTRACE_GETREGS, pid, 0, L(&back)) == 0);
    CHECK(back.di == 0x77);
    CHECK((back.flags & 0x200) && !(back.flags & 0x4000)); // IF kept, NT not taken
    CHECK(back.flags & 0x1); // CF taken
    back.flags &= ~0x50DD5ul | 0x2;
    CHECK(pt(PTRACE_SETREGS, pid, 0, L(&back)) == 0);

    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 0x77));
    return 0;
}

// Reads memory through DS after the stop.
int selector_child()
{
    stop_self(sys_getpid());
    return (int)shared_word;
}

// A selector the tracer may store but the processor refuses on the way
// back: the tracee dies of a signal, the kernel goes on.
int test_bad_selectors()
{
    struct selector_case {
        unsigned long off, sel;
        bool whole_block; // SETREGS rather than POKEUSR
    } const cases[] = {{kOffCs, 0x63, false}, {kOffSs, 0x63, false}, {kOffCs, 0x63, true}};
    for (const selector_case &c : cases) {
        long pid = traced_child(selector_child);
        CHECK(stopped_by(wait_for(pid), SIGSTOP));
        if (c.whole_block) {
            regs_block r;
            CHECK(pt(PTRACE_GETREGS, pid, 0, L(&r)) == 0);
            memcpy((char *)&r + c.off, &c.sel, 4);
            CHECK(pt(PTRACE_SETREGS, pid, 0, L(&r)) == 0);
        } else {
            CHECK(pt(PTRACE_POKEUSR, pid, c.off, c.sel) == 0);
        }
        CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
        // The return to user mode faults: the traced task stops for the
        // signal (a bad frame on the way back, or the selector's fault)
        // and dies of it when the tracer passes it on.
        int st = wait_for(pid);
        CHECK(stopped(st));
        int sig = (st >> 8) & 0xff;
        CHECK(sig == SIGILL || sig == SIGSEGV);
        CHECK(pt(PTRACE_CONT, pid, 0, (unsigned long)sig) == 0);
        CHECK(killed_by(wait_for(pid), sig));
    }
    return 0;
}

// The data selectors as the tracee found them on its return, in the order
// DS, ES, FS, GS.
extern "C" volatile unsigned long selectors_after[4];

// Stops like stop_self; on the way on it records its data selectors
// before any load through DS, takes the flat data selector back from SS
// for DS and ES, and stops once more for the tracer to read the record.
extern "C" void stop_then_record_selectors(long pid);
__asm__(".pushsection .text\n"
        ".globl stop_then_record_selectors\n"
        "stop_then_record_selectors:\n"
        "    pushl %ebx\n"
        "    pushl %esi\n"
        "    pushl %edi\n"
        "    pushl %ebp\n"
        "    movl 20(%esp), %ebx\n"
        "    movl $37, %eax\n"
        "    movl $19, %ecx\n"
        "    int $0x80\n"
        "    movl %ds, %eax\n"
        "    movl %es, %edx\n"
        "    movl %fs, %esi\n"
        "    movl %gs, %edi\n"
        "    movl %ss, %ebp\n"
        "    movl %ebp, %ds\n"
        "    movl %ebp, %es\n"
        "    movl %eax, selectors_after\n"
        "    movl %edx, selectors_after + 4\n"
        "    movl %esi, selectors_after + 8\n"
        "    movl %edi, selectors_after + 12\n"
        "    movl $37, %eax\n"
        "    movl $19, %ecx\n"
        "    int $0x80\n"
        "    popl %ebp\n"
        "    popl %edi\n"
        "    popl %esi\n"
        "    popl %ebx\n"
        "    ret\n"
        ".popsection\n"
        ".pushsection .bss\n"
        ".balign 4\n"
        ".globl selectors_after\n"
        "selectors_after: .long 0, 0, 0, 0\n"
        ".popsection\n");

int data_selector_child()
{
    stop_then_record_selectors(sys_getpid());
    return 0;
}

// A data selector that names no descriptor (an LDT entry where there is
// no LDT, a GDT entry past the table's end) cannot be loaded on the way
// back: the kernel takes the null selector instead, never faulting for
// ever or dying itself.  The first load through a null DS or ES then
// faults in the program (a processor's check that an emulator may skip,
// so the record is what is compared).
int test_bad_data_selectors()
{
    struct selector_case {
        int reg; // 0 DS, 1 ES, 2 FS, 3 GS
        unsigned long sel;
        bool whole_block; // SETREGS rather than POKEUSR
    } const cases[] = {
        {0, 0x7f, false}, {0, 0x7f, true}, {0, 0xfffb, false}, {1, 0x7f, false}, {2, 0x7f, false},
        {3, 0x7f, false}, {3, 0xfffb, true},
    };
    const unsigned long offs[] = {kOffDs, kOffDs + 4, kOffDs + 8, kOffDs + 12};
    for (const selector_case &c : cases) {
        print_num("register", c.reg);
        print_num("  selector", (long)c.sel);
        long pid = traced_child(data_selector_child);
        CHECK(stopped_by(wait_for(pid), SIGSTOP));
        regs_block r;
        CHECK(pt(PTRACE_GETREGS, pid, 0, L(&r)) == 0);
        unsigned long before[4];
        memcpy(before, &r.ds, sizeof(before));
        if (c.whole_block) {
            memcpy((char *)&r + offs[c.reg], &c.sel, 4);
            CHECK(pt(PTRACE_SETREGS, pid, 0, L(&r)) == 0);
        } else {
            CHECK(pt(PTRACE_POKEUSR, pid, offs[c.reg], c.sel) == 0);
        }
        unsigned long v = 0;
        CHECK(peek(PTRACE_PEEKUSR, pid, offs[c.reg], &v) == 0 && v == c.sel);
        CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
        CHECK(stopped_by(wait_for(pid), SIGSTOP));
        for (int i = 0; i < 4; i++) {
            CHECK(peek(PTRACE_PEEKDATA, pid, U(&selectors_after[i]), &v) == 0);
            CHECK((v & 0xffff) == (i == c.reg ? 0 : before[i]));
        }
        CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
        CHECK(exited_with(wait_for(pid), 0));
    }
    return 0;
}

// ---------------------------------------------------------------- system calls

struct syscall_step {
    long nr;           // the number the tracee asks for
    long new_nr;       // rewritten at entry (0: kept)
    bool own_pid;      // the exit result is the tracee's pid, else `result`
    long result;
    long new_result;   // rewritten at exit (0: kept)
};

long tracer_pid;

int syscalls_child()
{
    stop_self(sys_getpid());
    long r[5];
    r[0] = sys(__NR_getpid);
    r[1] = sys(__NR_getuid);
    r[2] = sys(400);
    r[3] = sys(__NR_getpid);
    r[4] = sys(__NR_getpid);
    int bad = 0;
    bad |= (r[0] != tracer_pid) << 0;
    bad |= (r[1] != 1234) << 1;
    bad |= (r[2] != -ENOSYS) << 2;
    bad |= (r[3] != 4321) << 3;
    bad |= (r[4] != 999) << 4;
    return bad;
}

// Every entry stop has its exit stop, both marked 0x80; the tracer
// rewrites the number at entry and the result at exit.
int test_syscall_stops()
{
    tracer_pid = sys_getpid();
    long pid = traced_child(syscalls_child);
    CHECK(stopped_by(wait_for(pid), SIGSTOP));
    CHECK(pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD) == 0);

    const syscall_step steps[] = {
        {__NR_getpid, __NR_getppid, false, 0, 0}, // number rewritten: the tracer's pid
        {__NR_getuid, -1, false, -ENOSYS, 1234},  // cancelled, given a result
        {400, 0, false, -ENOSYS, 0},              // beyond the table
        {__NR_getpid, 0, true, 0, 4321},          // result rewritten
    };
    tracer_pid = sys_getpid();
    for (const syscall_step &c : steps) {
        print_num("call", c.nr);
        CHECK(pt(PTRACE_SYSCALL, pid, 0, 0) == 0);
        int st = wait_for(pid);
        CHECK(stopped(st) && stop_sig(st) == (SIGTRAP | 0x80));
        unsigned long v = 0;
        CHECK(peek(PTRACE_PEEKUSR, pid, kOffOrigAx, &v) == 0);
        CHECK((long)v == c.nr);
        CHECK(peek(PTRACE_PEEKUSR, pid, kOffAx, &v) == 0);
        CHECK((long)v == -ENOSYS);
        if (c.new_nr)
            CHECK(pt(PTRACE_POKEUSR, pid, kOffOrigAx, (unsigned long)c.new_nr) == 0);

        CHECK(pt(PTRACE_SYSCALL, pid, 0, 0) == 0);
        st = wait_for(pid);
        CHECK(stopped(st) && stop_sig(st) == (SIGTRAP | 0x80));
        CHECK(peek(PTRACE_PEEKUSR, pid, kOffOrigAx, &v) == 0);
        CHECK((long)v == (c.new_nr ? c.new_nr : c.nr));
        CHECK(peek(PTRACE_PEEKUSR, pid, kOffAx, &v) == 0);
        CHECK((long)v == (c.own_pid ? pid : c.nr == __NR_getpid ? tracer_pid : c.result));
        if (c.new_result)
            CHECK(pt(PTRACE_POKEUSR, pid, kOffAx, (unsigned long)c.new_result) == 0);
    }

    // Emulation: the call is not made, the tracer's result stands, and
    // there is no exit stop.
    CHECK(pt(PTRACE_SYSEMU, pid, 0, 0) == 0);
    int st = wait_for(pid);
    CHECK(stopped(st) && stop_sig(st) == (SIGTRAP | 0x80));
    unsigned long v = 0;
    CHECK(peek(PTRACE_PEEKUSR, pid, kOffOrigAx, &v) == 0 && v == __NR_getpid);
    CHECK(pt(PTRACE_POKEUSR, pid, kOffAx, 999) == 0);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 0));
    return 0;
}

// ---------------------------------------------------------------- attach, seize

// The tracer seen through /proc: "TracerPid" and the state letter.
bool proc_shows(long pid, long tracer, char state)
{
    char path[48] = "/proc/";
    char num[16];
    utoa((unsigned long)pid, num);
    memcpy(path + 6, num, strlen(num) + 1);
    memcpy(path + 6 + strlen(num), "/status", 8);
    char buf[1024];
    if (read_file(path, buf, sizeof(buf)) <= 0)
        return false;
    char want[40] = "TracerPid:\t";
    utoa((unsigned long)tracer, num);
    memcpy(want + 11, num, strlen(num) + 1);
    bool tracer_ok = false, state_ok = false;
    for (char *line = buf; *line;) {
        if (starts_with(line, want) && (line[strlen(want)] == '\n'))
            tracer_ok = true;
        if (starts_with(line, "State:\t") && line[7] == state)
            state_ok = true;
        while (*line && *line != '\n')
            line++;
        if (*line)
            line++;
    }
    return tracer_ok && state_ok;
}

int test_attach_detach()
{
    long pid = sleeping_child();
    sleep_ms(20);
    CHECK(pt(PTRACE_ATTACH, pid) == 0);
    CHECK(stopped_by(wait_for(pid), SIGSTOP));
    if (proc_ready())
        CHECK(proc_shows(pid, sys_getpid(), 't'));

    struct refusal {
        long req;
        unsigned long addr, data;
        long want;
    } refusals[] = {
        {PTRACE_ATTACH, 0, 0, -EPERM},           // already traced
        {PTRACE_SEIZE, 0, 0, -EPERM},
        {PTRACE_INTERRUPT, 0, 0, -EIO},          // only for seized tracees
        {PTRACE_LISTEN, 0, 0, -EIO},
        {PTRACE_SETOPTIONS, 0, 0x200, -EINVAL},  // unknown option
        {PTRACE_GETSIGMASK, 4, 0, -EINVAL},      // wrong set size
        {PTRACE_CONT, 0, 65, -EIO},              // no such signal
        {0x420e, 0, 0, -EIO},                    // unknown request
    };
    for (const refusal &c : refusals)
        CHECK(pt(c.req, pid, c.addr, c.data) == c.want);

    // Detached, it runs on; no tracer is left in /proc.
    CHECK(pt(PTRACE_DETACH, pid, 0, 0) == 0);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == -ESRCH);
    sleep_ms(20);
    CHECK(sys_wait4((int)pid, nullptr, WNOHANG | WUNTRACED) == 0);
    if (proc_ready()) {
        // Back asleep once it has run again, which a busy host can delay.
        bool asleep = false;
        for (int i = 0; i < 1000 && !(asleep = proc_shows(pid, 0, 'S')); i++)
            sleep_ms(10);
        CHECK(asleep);
    }
    CHECK(kill_and_reap(pid));
    return 0;
}

int test_refusals()
{
    long pid = sleeping_child();
    struct refusal {
        long req;
        long pid;
        unsigned long addr, data;
        long want;
    } cases[] = {
        {PTRACE_ATTACH, sys_getpid(), 0, 0, -EPERM}, // its own group
        {PTRACE_ATTACH, 2, 0, 0, -EPERM},            // a kernel thread
        {PTRACE_CONT, pid, 0, 0, -ESRCH},            // not traced by the caller
        {PTRACE_PEEKDATA, pid, 0, 0, -ESRCH},
        {PTRACE_ATTACH, 0x3fffff, 0, 0, -ESRCH},     // nobody
        {PTRACE_SEIZE, pid, 1, 0, -EIO},             // seize takes no address
        {PTRACE_SEIZE, pid, 0, 0x200, -EIO},         // nor unknown options
    };
    for (const refusal &c : cases)
        CHECK(pt(c.req, c.pid, c.addr, c.data) == c.want);
    CHECK(kill_and_reap(pid));
    return 0;
}

// A seized tracee does not stop at attach; interrupt stops it with the
// stop event, listen lets it sleep on in it.
int test_seize_interrupt()
{
    long pid = sleeping_child();
    CHECK(pt(PTRACE_SEIZE, pid, 0, PTRACE_O_TRACESYSGOOD) == 0);
    sleep_ms(20);
    CHECK(sys_wait4((int)pid, nullptr, WNOHANG) == 0);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == -ESRCH); // running: no request

    CHECK(pt(PTRACE_INTERRUPT, pid) == 0);
    int st = wait_for(pid);
    CHECK(stopped(st) && stop_sig(st) == (SIGTRAP | PTRACE_EVENT_STOP << 8));
    siginfo_t si;
    memset(&si, 0, sizeof(si));
    CHECK(pt(PTRACE_GETSIGINFO, pid, 0, U(&si)) == 0);
    // The record's code is cut to 16 bits on the way out.
    CHECK(si.si_signo == SIGTRAP && si.si_code == (short)(SIGTRAP | PTRACE_EVENT_STOP << 8));
    CHECK(pt(PTRACE_LISTEN, pid) == 0);
    CHECK(pt(PTRACE_INTERRUPT, pid) == 0);
    st = wait_for(pid);
    CHECK(stopped(st) && stop_sig(st) == (SIGTRAP | PTRACE_EVENT_STOP << 8));
    CHECK(pt(PTRACE_DETACH, pid, 0, 0) == 0);
    CHECK(kill_and_reap(pid));
    return 0;
}

// A tracer that leaves kills its tracees when it asked to, and otherwise
// leaves them running.
int seize_and_leave(long arg)
{
    long target = arg & 0xffffff;
    long opts = (arg >> 24) ? PTRACE_O_EXITKILL : 0;
    return pt(PTRACE_SEIZE, target, 0, (unsigned long)opts) == 0 ? 0 : 1;
}

int test_exit_kill()
{
    for (int kill = 0; kill < 2; kill++) {
        long target = sleeping_child();
        long tracer = spawn(seize_and_leave, target | ((long)kill << 24));
        CHECK(exited_with(reap(tracer), 0));
        if (kill) {
            CHECK(killed_by(wait_for(target), SIGKILL));
        } else {
            sleep_ms(20);
            CHECK(sys_wait4((int)target, nullptr, WNOHANG) == 0);
            CHECK(kill_and_reap(target));
        }
    }
    return 0;
}

// As uid 1000: another user's process is refused; so is its own child
// while the change of uid leaves the memory undumpable, until the program
// makes it dumpable again.
int unprivileged_tracer(long root_pid)
{
    if (sys(__NR_setuid, 1000) != 0)
        return 10;
    if (pt(PTRACE_ATTACH, root_pid) != -EPERM || pt(PTRACE_SEIZE, root_pid) != -EPERM)
        return 11;
    for (int dumpable = 0; dumpable < 2; dumpable++) {
        if (dumpable && sys(__NR_prctl, PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
            return 12;
        long own = sleeping_child();
        long r = pt(PTRACE_ATTACH, own);
        bool ok = dumpable ? r == 0 && stopped_by(wait_for(own), SIGSTOP) : r == -EPERM;
        kill_and_reap(own);
        if (!ok)
            return 13 + dumpable;
    }
    return 0;
}

int test_permissions()
{
    long root_pid = sleeping_child();
    CHECK(exited_with(reap(spawn(unprivileged_tracer, root_pid)), 0));
    CHECK(kill_and_reap(root_pid));
    return 0;
}

// ---------------------------------------------------------------- signals

volatile int usr1_seen;
void on_usr1(int) { usr1_seen = 1; }

int signals_child()
{
    set_handler(SIGUSR1, (void *)on_usr1, 0);
    sigset_t rt = sigset_of(SIGRTMIN + 2);
    sys_rt_sigprocmask(SIG_BLOCK, &rt, nullptr);
    long me = sys_getpid();
    sys(__NR_tkill, me, SIGRTMIN + 2);
    sys(__NR_tkill, me, SIGRTMIN + 2);
    sys_kill((int)me, SIGUSR1); // suppressed by the tracer
    if (usr1_seen)
        return 1;
    volatile unsigned long bad = 0x10;
    *(volatile int *)bad = 1;
    return 2;
}

int test_signal_stops()
{
    long pid = traced_child(signals_child);
    int st = wait_for(pid);
    CHECK(stopped_by(st, SIGUSR1));
    siginfo_t si;
    memset(&si, 0, sizeof(si));
    CHECK(pt(PTRACE_GETSIGINFO, pid, 0, U(&si)) == 0);
    CHECK(si.si_signo == SIGUSR1 && si.si_code == SI_USER && si.si_pid == pid);
    si.si_errno = 5;
    CHECK(pt(PTRACE_SETSIGINFO, pid, 0, U(&si)) == 0);
    memset(&si, 0, sizeof(si));
    CHECK(pt(PTRACE_GETSIGINFO, pid, 0, U(&si)) == 0);
    CHECK(si.si_errno == 5);

    // The two queued real-time signals, peeked without taking them.
    siginfo_t q[4];
    struct peek_case {
        unsigned long long off;
        unsigned int flags;
        int nr;
        long want;
    } peeks[] = {
        {0, 0, 4, 2},        // fewer present than asked for
        {1, 0, 1, 1},
        {5, 0, 1, 0},        // past the end
        {0, 1, 4, 0},        // the shared queue is empty
        {0, 2, 1, -EINVAL},  // unknown flag
        {0, 0, -1, -EINVAL}, // negative count
    };
    for (const peek_case &c : peeks) {
        ptrace_peeksiginfo_args a = {c.off, c.flags, c.nr};
        memset(q, 0, sizeof(q));
        CHECK(pt(PTRACE_PEEKSIGINFO, pid, U(&a), U(q)) == c.want);
        for (long i = 0; i < c.want; i++)
            CHECK(q[i].si_signo == SIGRTMIN + 2 && q[i].si_pid == pid);
    }

    sigset_t mask = {};
    CHECK(pt(PTRACE_GETSIGMASK, pid, 8, U(&mask)) == 0);
    CHECK(sigset_has(mask, SIGRTMIN + 2) && !sigset_has(mask, SIGUSR1));
    sigset_t set = sigset_of(SIGKILL);
    set.sig[1] |= 1u << (SIGRTMIN + 2 - 33);
    set.sig[0] |= 1u << (SIGUSR2 - 1);
    CHECK(pt(PTRACE_SETSIGMASK, pid, 8, U(&set)) == 0);
    CHECK(pt(PTRACE_GETSIGMASK, pid, 8, U(&mask)) == 0);
    CHECK(sigset_has(mask, SIGUSR2) && !sigset_has(mask, SIGKILL));

    // Continued without the signal: the handler never runs.
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    st = wait_for(pid);
    CHECK(stopped_by(st, SIGSEGV));
    memset(&si, 0, sizeof(si));
    CHECK(pt(PTRACE_GETSIGINFO, pid, 0, U(&si)) == 0);
    CHECK(si.si_signo == SIGSEGV && (unsigned long)si.si_addr == 0x10);
    CHECK(pt(PTRACE_KILL, pid) == 0);
    CHECK(killed_by(wait_for(pid), SIGKILL));
    return 0;
}

// ---------------------------------------------------------------- events

int events_child()
{
    stop_self(sys_getpid());
    long g = sys_fork();
    if (g == 0)
        sys_exit(3);
    int st = 0;
    if (sys_wait4((int)g, &st, 0) != g || !exited_with(st, 3))
        return 1;
    g = vfork_exit4();
    if (sys_wait4((int)g, &st, 0) != g || !exited_with(st, 4))
        return 2;
    const char *argv[] = {"/bin/t_ptrace", "-", nullptr};
    const char *envp[] = {nullptr};
    sys_execve(argv[0], argv, envp);
    return 3;
}

bool event_stop(long pid, int event, unsigned long *msg)
{
    int st = wait_for(pid);
    if (!stopped(st) || stop_sig(st) != (SIGTRAP | event << 8)) {
        print_num("unexpected wait status", st);
        return false;
    }
    return pt(PTRACE_GETEVENTMSG, pid, 0, U(msg)) == 0;
}

// A new child of a traced fork or vfork starts traced, stopped; the exec
// and the exit are reported with their messages.
int test_events()
{
    long pid = traced_child(events_child);
    CHECK(stopped_by(wait_for(pid), SIGSTOP));
    CHECK(pt(PTRACE_SETOPTIONS, pid, 0,
             PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEVFORKDONE | PTRACE_O_TRACEEXEC |
                 PTRACE_O_TRACEEXIT) == 0);
    unsigned long msg = 0;

    const int forks[] = {PTRACE_EVENT_FORK, PTRACE_EVENT_VFORK};
    for (int ev : forks) {
        CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
        CHECK(event_stop(pid, ev, &msg));
        long g = (long)msg;
        CHECK(g > 0);
        CHECK(stopped_by(wait_for(g), SIGSTOP));
        CHECK(pt(PTRACE_CONT, g, 0, 0) == 0);
        // Its exit event, then the end the tracer collects first.
        CHECK(event_stop(g, PTRACE_EVENT_EXIT, &msg));
        CHECK(msg == (ev == PTRACE_EVENT_FORK ? 3u : 4u) << 8);
        CHECK(pt(PTRACE_CONT, g, 0, 0) == 0);
        CHECK(exited_with(wait_for(g), ev == PTRACE_EVENT_FORK ? 3 : 4));
        if (ev == PTRACE_EVENT_VFORK) {
            CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
            CHECK(event_stop(pid, PTRACE_EVENT_VFORK_DONE, &msg));
            CHECK((long)msg == g);
        }
        // The new child's end reaches its real parent as SIGCHLD, which
        // the tracer sees first (and suppresses).
        CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
        CHECK(stopped_by(wait_for(pid), SIGCHLD));
    }
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(event_stop(pid, PTRACE_EVENT_EXEC, &msg));
    CHECK((long)msg == pid);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(event_stop(pid, PTRACE_EVENT_EXIT, &msg));
    CHECK(msg == 250u << 8);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 250));
    return 0;
}

// Without the exec option, a plain-attached tracee's exec is a SIGTRAP.
int exec_child()
{
    const char *argv[] = {"/bin/t_ptrace", "-", nullptr};
    const char *envp[] = {nullptr};
    sys_execve(argv[0], argv, envp);
    return 3;
}

int test_exec_sigtrap()
{
    long pid = traced_child(exec_child);
    CHECK(stopped_by(wait_for(pid), SIGTRAP));
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 250));
    return 0;
}

// ---------------------------------------------------------------- seccomp

int seccomp_child()
{
    sock_filter f[] = {
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, 0},
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, __NR_getppid},
        {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_TRACE | 0x42},
        {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
    };
    sock_fprog prog = {4, f};
    if (sys(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        sys(__NR_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, L(&prog), 0, 0) != 0)
        return 100;
    stop_self(sys_getpid());
    long me = sys_getpid();
    int bad = 0;
    bad |= (sys(__NR_getppid) != me) << 0;   // rewritten to getpid
    bad |= (sys(__NR_getppid) != 77) << 1;   // cancelled with a result
    bad |= (sys(__NR_getppid) != -ENOSYS) << 2; // no tracer asking: fails
    return bad;
}

// The trace verdict stops the task for a tracer that asked for seccomp
// events, with the filter's data as the message; the tracer may rewrite
// the call or cancel it.
int test_seccomp_trace()
{
    long pid = traced_child(seccomp_child);
    CHECK(stopped_by(wait_for(pid), SIGSTOP));
    CHECK(pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESECCOMP) == 0);
    unsigned long msg = 0;

    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(event_stop(pid, PTRACE_EVENT_SECCOMP, &msg));
    CHECK(msg == 0x42);
    CHECK(pt(PTRACE_POKEUSR, pid, kOffOrigAx, __NR_getpid) == 0);

    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(event_stop(pid, PTRACE_EVENT_SECCOMP, &msg));
    CHECK(pt(PTRACE_POKEUSR, pid, kOffOrigAx, (unsigned long)-1) == 0);
    CHECK(pt(PTRACE_POKEUSR, pid, kOffAx, 77) == 0);
    CHECK(pt(PTRACE_SETOPTIONS, pid, 0, 0) == 0);

    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 0));
    return 0;
}

// ---------------------------------------------------------------- stepping

int loop_child() { return (int)stop_then_loop(sys_getpid()); }

// Stepping a counted loop takes one stop per instruction: the move and
// three turns of decrement and branch.
int test_single_step()
{
    long pid = traced_child(loop_child);
    CHECK(stopped_by(wait_for(pid), SIGSTOP));
    unsigned long ip = 0;
    CHECK(peek(PTRACE_PEEKUSR, pid, kOffIp, &ip) == 0);
    CHECK(ip == U(loop_start));
    int steps = 0;
    while (ip != U(loop_end) && steps < 20) {
        CHECK(pt(PTRACE_SINGLESTEP, pid, 0, 0) == 0);
        CHECK(stopped_by(wait_for(pid), SIGTRAP));
        CHECK(peek(PTRACE_PEEKUSR, pid, kOffIp, &ip) == 0);
        unsigned long flags = 0;
        CHECK(peek(PTRACE_PEEKUSR, pid, kOffFlags, &flags) == 0);
        CHECK(!(flags & kTF)); // the tracer's TF stays hidden
        steps++;
    }
    CHECK(steps == 7);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 7));
    return 0;
}

// Block-stepping the same loop stops after each taken branch where the
// processor traps on branches (the branch-trap bit of the debug-control
// register); a processor or emulator that ignores the bit traps after
// every instruction instead, as single-stepping does.  Either way the
// stops lie on the loop's path and the program runs on unchanged; which
// one this machine does is printed.
int test_single_block()
{
    long pid = traced_child(loop_child);
    CHECK(stopped_by(wait_for(pid), SIGSTOP));
    unsigned long ip = U(loop_start), seen[20];
    int stops = 0;
    while (stops < 20 && ip >= U(loop_start) && ip < U(loop_end)) {
        CHECK(pt(PTRACE_SINGLEBLOCK, pid, 0, 0) == 0);
        CHECK(stopped_by(wait_for(pid), SIGTRAP));
        CHECK(peek(PTRACE_PEEKUSR, pid, kOffIp, &ip) == 0);
        seen[stops++] = ip;
    }
    const unsigned long dec = U(loop_start) + 5; // after the 5-byte move
    bool per_branch = stops == 3 && seen[0] == dec && seen[1] == dec && (ip < U(loop_start) || ip > U(loop_end));
    bool per_instruction = stops == 7 && ip == U(loop_end) && seen[0] == dec;
    print(per_branch ? "t_ptrace: block-stepping traps on taken branches\n"
                     : "t_ptrace: block-stepping traps after every instruction (branch trap ignored)\n");
    CHECK(per_branch || per_instruction);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 7));
    return 0;
}

int bp_child()
{
    stop_self(sys_getpid());
    return (int)bp_target();
}

// An int3 planted in the tracee's code stops it there; restored and
// stepped back over, the function runs as written.
int test_breakpoint()
{
    long pid = traced_child(bp_child);
    CHECK(stopped_by(wait_for(pid), SIGSTOP));
    unsigned long orig = 0;
    CHECK(peek(PTRACE_PEEKTEXT, pid, U(bp_target), &orig) == 0);
    CHECK(pt(PTRACE_POKETEXT, pid, U(bp_target), (orig & ~0xfful) | 0xcc) == 0);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(stopped_by(wait_for(pid), SIGTRAP));
    regs_block r;
    CHECK(pt(PTRACE_GETREGS, pid, 0, U(&r)) == 0);
    CHECK(r.ip == U(bp_target) + 1);
    CHECK(pt(PTRACE_POKETEXT, pid, U(bp_target), orig) == 0);
    r.ip = U(bp_target);
    CHECK(pt(PTRACE_SETREGS, pid, 0, U(&r)) == 0);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 42));
    return 0;
}

// ---------------------------------------------------------------- POPF

// Stops like stop_self, then loads EFLAGS from its second argument with
// POPF; the labels mark the POPF, the instruction after it and the one
// after that.  Returns 7.
extern "C" long stop_then_popf(long pid, unsigned long flags);
extern "C" char popf_insn[], popf_after[], popf_next[];
__asm__(".pushsection .text\n"
        ".globl stop_then_popf, popf_insn, popf_after, popf_next\n"
        "stop_then_popf:\n"
        "    pushl %ebx\n"
        "    pushl %esi\n"
        "    movl 12(%esp), %ebx\n"
        "    movl 16(%esp), %esi\n"
        "    movl $37, %eax\n"
        "    movl $19, %ecx\n"
        "    int $0x80\n"
        "    pushl %esi\n"
        "popf_insn:\n"
        "    popfl\n"
        "popf_after:\n"
        "    movl $7, %eax\n"
        "popf_next:\n"
        "    popl %esi\n"
        "    popl %ebx\n"
        "    ret\n"
        ".popsection\n");

int popf_plain_child() { return (int)stop_then_popf(sys_getpid(), 0x202); }
int popf_tf_child() { return (int)stop_then_popf(sys_getpid(), 0x302); }

// A POPF sets TF itself, so a step over it must leave TF to what it
// loads: cleared, the program runs on untrapped after the step; set, the
// program owns TF from then on (the tracer sees it, and the next
// instruction traps for the program's own sake).  Block-stepping cannot
// rely on a branch after a POPF that may clear TF: it steps the POPF
// singly.  Before the POPF, the tracer's own TF stays hidden.
int test_popf_step()
{
    struct popf_case {
        int (*child)();
        long second_step; // the request over the POPF
        bool loads_tf;
    } cases[] = {
        {popf_plain_child, PTRACE_SINGLESTEP, false},
        {popf_plain_child, PTRACE_SINGLEBLOCK, false},
        {popf_tf_child, PTRACE_SINGLESTEP, true},
        {popf_tf_child, PTRACE_SINGLEBLOCK, true},
    };
    for (const popf_case &c : cases) {
        print_num("popf loads TF", c.loads_tf);
        print_num("  second step request", c.second_step);
        long pid = traced_child(c.child);
        CHECK(stopped_by(wait_for(pid), SIGSTOP));
        CHECK(pt(PTRACE_SINGLESTEP, pid, 0, 0) == 0); // the push
        CHECK(stopped_by(wait_for(pid), SIGTRAP));
        regs_block r;
        CHECK(pt(PTRACE_GETREGS, pid, 0, U(&r)) == 0);
        CHECK(r.ip == U(popf_insn));
        CHECK(!(r.flags & kTF));
        unsigned long flags = 0;
        CHECK(peek(PTRACE_PEEKUSR, pid, kOffFlags, &flags) == 0);
        CHECK(!(flags & kTF));

        CHECK(pt(c.second_step, pid, 0, 0) == 0);
        CHECK(stopped_by(wait_for(pid), SIGTRAP));
        unsigned long ip = 0;
        CHECK(peek(PTRACE_PEEKUSR, pid, kOffIp, &ip) == 0);
        CHECK(ip == U(popf_after));
        CHECK(peek(PTRACE_PEEKUSR, pid, kOffFlags, &flags) == 0);
        CHECK(!!(flags & kTF) == c.loads_tf);

        CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
        int st = wait_for(pid);
        if (c.loads_tf) {
            // The program's own trap, one instruction on; the tracer takes
            // TF away and lets it finish.
            CHECK(stopped_by(st, SIGTRAP));
            CHECK(peek(PTRACE_PEEKUSR, pid, kOffIp, &ip) == 0);
            CHECK(ip == U(popf_next));
            CHECK(peek(PTRACE_PEEKUSR, pid, kOffFlags, &flags) == 0);
            CHECK(flags & kTF);
            CHECK(pt(PTRACE_POKEUSR, pid, kOffFlags, flags & ~kTF) == 0);
            CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
            st = wait_for(pid);
        }
        CHECK(exited_with(st, 7));
    }
    return 0;
}

// ---------------------------------------------------------------- clone events

volatile u32 clone_tid_seen;
volatile u32 clone_ctid;
unsigned char clone_stack[16384] __attribute__((aligned(16)));

int clone_thread_fn(void *)
{
    clone_tid_seen = (u32)sys_gettid();
    return 0;
}

// Starts a thread after the stop and waits for it to finish; 0 when the
// thread ran and clone gave its id.
int clone_child()
{
    stop_self(sys_getpid());
    clone_ctid = 1;
    long t = spawn_thread(clone_thread_fn, nullptr, clone_stack, sizeof(clone_stack), CLONE_CHILD_CLEARTID,
                          &clone_ctid);
    if (t <= 0)
        return 1;
    for (int i = 0; i < 2000 && clone_ctid; i++)
        sleep_ms(5);
    if (clone_ctid)
        return 2;
    return clone_tid_seen == (u32)t ? 0 : 3;
}

// A thread made by a tracee that asked for clone events is announced by
// the event stop (the new id as the message) and starts traced, in a stop
// of its own that __WALL waits for; both detached, they finish.
int test_clone_event()
{
    long pid = traced_child(clone_child);
    CHECK(stopped_by(wait_for(pid), SIGSTOP));
    CHECK(pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACECLONE) == 0);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    unsigned long msg = 0;
    CHECK(event_stop(pid, PTRACE_EVENT_CLONE, &msg));
    long tid = (long)msg;
    CHECK(tid > 0 && tid != pid);
    unsigned long v = 0;
    CHECK(peek(PTRACE_PEEKUSR, pid, kOffOrigAx, &v) == 0 && v == __NR_clone);

    int st = wait_for(tid, __WALL);
    CHECK(stopped_by(st, SIGSTOP));
    // The thread's side of clone: 0, on its own stack.
    CHECK(peek(PTRACE_PEEKUSR, tid, kOffAx, &v) == 0 && v == 0);
    unsigned long sp = 0;
    CHECK(peek(PTRACE_PEEKUSR, tid, 60, &sp) == 0);
    CHECK(sp > U(clone_stack) && sp <= U(clone_stack) + sizeof(clone_stack));

    CHECK(pt(PTRACE_DETACH, tid, 0, 0) == 0);
    CHECK(pt(PTRACE_DETACH, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 0));
    return 0;
}

// ---------------------------------------------------------------- the scope

const char kScopePath[] = "/proc/sys/kernel/kesh/ptrace_scope";

long read_scope()
{
    char buf[16];
    if (read_file(kScopePath, buf, sizeof(buf)) <= 0 || buf[0] < '0' || buf[0] > '3')
        return -1;
    return buf[0] - '0';
}

bool write_scope(long scope)
{
    long fd = sys_open(kScopePath, O_WRONLY);
    if (fd < 0)
        return false;
    char text[2] = {(char)('0' + scope), '\n'};
    bool ok = sys_write((int)fd, text, 2) == 2;
    sys_close((int)fd);
    return ok;
}

// Two pipes between siblings: the would-be tracer's pid one way, the
// target's answer to its prctl the other.
int to_target[2], to_tracer[2];

[[noreturn]] void scope_target()
{
    sys_alarm(15);
    long tracer = 0;
    if (sys_read(to_target[0], &tracer, sizeof(tracer)) != sizeof(tracer))
        sys_exit(20);
    long r = sys(__NR_prctl, PR_SET_PTRACER, tracer, 0, 0, 0);
    sys_write(to_tracer[1], &r, sizeof(r));
    for (;;)
        sys_pause();
}

bool attach_and_detach(long pid)
{
    if (pt(PTRACE_ATTACH, pid) != 0 || !stopped_by(wait_for(pid), SIGSTOP))
        return false;
    return pt(PTRACE_DETACH, pid, 0, 0) == 0;
}

// The sibling's attempts: refused under the relational scope until the
// target names it; its own child always allowed.
int scope_tracer(long arg)
{
    long target = arg & 0xffffff;
    bool relational = arg >> 24;
    long r = pt(PTRACE_ATTACH, target);
    if (relational ? r != -EPERM : r != 0)
        return 30;
    if (r == 0 && (!stopped_by(wait_for(target), SIGSTOP) || pt(PTRACE_DETACH, target, 0, 0) != 0))
        return 31;
    long me = sys_getpid(), answer = -1;
    if (sys_write(to_target[1], &me, sizeof(me)) != sizeof(me) ||
        sys_read(to_tracer[0], &answer, sizeof(answer)) != sizeof(answer) || answer != 0)
        return 32;
    if (!attach_and_detach(target))
        return 33;
    long own = sleeping_child();
    bool own_ok = attach_and_detach(own);
    kill_and_reap(own);
    return own_ok ? 0 : 34;
}

// As uid 1000, a target and a tracer, siblings; the tracer's verdict.
int scope_as_user(long relational)
{
    if (sys(__NR_setuid, 1000) != 0 || sys(__NR_prctl, PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
        return 10;
    if (sys(__NR_pipe, L(to_target)) != 0 || sys(__NR_pipe, L(to_tracer)) != 0)
        return 11;
    long target = sys_fork();
    if (target == 0)
        scope_target();
    int st = reap(spawn(scope_tracer, target | relational << 24));
    kill_and_reap(target);
    return exited(st) ? exit_code(st) : 12;
}

// The relational scope: only descendants, and tracers the target named
// with PR_SET_PTRACER, may attach.  With scope 0 the same sibling attaches
// at once, so the refusal is the scope's.  The setting is put back
// whatever the outcome.
int test_kesh_scope()
{
    CHECK(proc_ready());
    long old = read_scope();
    CHECK(old >= 0);
    const long scopes[] = {0, 1};
    for (long scope : scopes) {
        print_num("ptrace_scope", scope);
        bool set = write_scope(scope);
        int st = set ? reap(spawn(scope_as_user, scope)) : -1;
        bool restored = write_scope(old);
        CHECK(set && restored);
        CHECK(exited_with(st, 0));
    }
    return 0;
}

// ---------------------------------------------------------------- set-user-ID exec

const char kSuidDir[] = "/ptrace_suid";
const char kSuidCopy[] = "/ptrace_suid/t_ptrace";

// This program, copied onto a fresh tmpfs as root's set-user-ID file.
bool make_setuid_copy()
{
    long r = sys_mkdir(kSuidDir, 0755);
    if ((r != 0 && r != -EEXIST) || sys(__NR_mount, L("none"), L(kSuidDir), L("tmpfs"), 0, 0) != 0)
        return false;
    long in = sys_open("/bin/t_ptrace", O_RDONLY);
    long out = sys_open(kSuidCopy, O_WRONLY | O_CREAT | O_TRUNC, 0700);
    if (in < 0 || out < 0)
        return false;
    static char buf[4096];
    long n;
    while ((n = sys_read((int)in, buf, sizeof(buf))) > 0)
        if (sys_write((int)out, buf, (size_t)n) != n)
            return false;
    sys_close((int)in);
    sys_close((int)out);
    return n == 0 && sys(__NR_chown, L(kSuidCopy), 0, 0) == 0 && sys_chmod(kSuidCopy, 04755) == 0;
}

// Run by the set-user-ID copy: its effective user as its exit code (0
// for root, 10 for 1000).  Run as a case of its own, by root, it passes.
int test_euid_probe()
{
    long euid = sys(__NR_geteuid);
    return euid == 0 ? 0 : euid == 1000 ? 10 : 11;
}

// As uid 1000: a child execs the copy, traced by us or not; the copy's
// verdict.
int exec_setuid_copy(long traced)
{
    if (sys(__NR_setuid, 1000) != 0 || sys(__NR_prctl, PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
        return 40;
    long pid = sys_fork();
    if (pid == 0) {
        if (traced && pt(PTRACE_TRACEME, 0) != 0)
            sys_exit(41);
        const char *argv[] = {kSuidCopy, "euid_probe", nullptr};
        const char *envp[] = {nullptr};
        sys_execve(argv[0], argv, envp);
        sys_exit(42);
    }
    int st = wait_for(pid);
    if (traced) {
        if (!stopped_by(st, SIGTRAP) || pt(PTRACE_CONT, pid, 0, 0) != 0)
            return 43;
        st = wait_for(pid);
    }
    return exited(st) ? exit_code(st) : 44;
}

// A traced exec does not raise the effective user for a tracer without
// the tracing capability: the tracer could otherwise steer a root
// program.  Untraced, the same exec does.
int test_setuid_exec_traced()
{
    CHECK(make_setuid_copy());
    struct {
        long traced;
        int verdict;
    } const rows[] = {{0, 0}, {1, 10}};
    for (const auto &row : rows) {
        print_num("traced", row.traced);
        CHECK(exited_with(reap(spawn(exec_setuid_copy, row.traced)), row.verdict));
    }
    sys_unlink(kSuidCopy);
    sys(__NR_umount, L(kSuidDir));
    return 0;
}


// ---------------------------------------------------------------- FPU and register sets

constexpr unsigned long kFpCwd = 0, kFpSwd = 4, kFpTwd = 8, kFpSt0 = 28;         // the i387 view
constexpr unsigned long kFxMxcsr = 24, kFxMxcsrMask = 28, kFxSt0 = 32, kFxXmm = 160; // the FXSAVE image
constexpr unsigned long kXsSw = 464, kXsHeader = 512;

template <typename T> T at(const void *buf, unsigned long off)
{
    T v;
    memcpy(&v, (const char *)buf + off, sizeof(v));
    return v;
}
template <typename T> void put(void *buf, unsigned long off, T v) { memcpy((char *)buf + off, &v, sizeof(v)); }

void cpuid(unsigned int leaf, unsigned int sub, unsigned int r[4])
{
    __asm__ __volatile__("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "0"(leaf), "2"(sub));
}

// The components the system sized its image for: those it left enabled
// (XCR0) among the low eight; the bound registers, 0x18, are switched off
// first, for want of eager switching.
unsigned int xstate_sized_for()
{
    unsigned int lo, hi;
    __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return lo & 0xffu;
}

// The size of the XSAVE image the system keeps for a task, 0 without
// XSAVE in use (OSXSAVE): from the processor's component table, for the
// enabled components.
unsigned long xstate_image_size()
{
    unsigned int id[4];
    cpuid(1, 0, id);
    if (!(id[2] >> 26 & 1) || !(id[2] >> 27 & 1))
        return 0;
    cpuid(0, 0, id);
    if (id[0] < 0xd)
        return 0;
    unsigned int components = xstate_sized_for();
    unsigned long size = 576; // the FXSAVE image and the header
    for (unsigned int i = 2; i < 8; i++) {
        if (!(components >> i & 1))
            continue;
        cpuid(0xd, i, id);
        if (id[1] + id[0] > size)
            size = id[1] + id[0];
    }
    return size;
}

// What the tracee left in its FPU after the stop, in the order the
// recording code stores it.
struct fpu_record {
    unsigned long long st0;   // as a double
    unsigned short cw;
    unsigned short pad[3];
    unsigned int xmm1[4];
    unsigned int mxcsr;
};
extern "C" fpu_record fpu_out;
extern "C" const unsigned int fpu_pattern[4];

// Puts 1.0 on the x87 stack and a pattern in xmm0, stops like stop_self,
// then records st0, the control word, xmm1 and MXCSR.
extern "C" void fpu_stop(long pid);
__asm__(".pushsection .text\n"
        ".globl fpu_stop\n"
        "fpu_stop:\n"
        "    pushl %ebx\n"
        "    movl 8(%esp), %ebx\n"
        "    fld1\n"
        "    movups fpu_pattern, %xmm0\n"
        "    movl $37, %eax\n"
        "    movl $19, %ecx\n"
        "    int $0x80\n"
        "    fstpl fpu_out\n"
        "    fnstcw fpu_out + 8\n"
        "    movups %xmm1, fpu_out + 16\n"
        "    stmxcsr fpu_out + 32\n"
        "    popl %ebx\n"
        "    ret\n"
        ".popsection\n"
        ".pushsection .rodata\n"
        ".balign 16\n"
        ".globl fpu_pattern\n"
        "fpu_pattern: .long 0x11111111, 0x22222222, 0x33333333, 0x44444444\n"
        ".popsection\n"
        ".pushsection .bss\n"
        ".balign 16\n"
        ".globl fpu_out\n"
        "fpu_out: .space 48\n"
        ".popsection\n");

constexpr unsigned int kXmm1[4] = {0xa1a2a3a4, 0xb1b2b3b4, 0xc1c2c3c4, 0xd1d2d3d4};
constexpr unsigned long long kTwo = 0x4000000000000000ull; // 2.0 as a double

int fpu_child()
{
    fpu_stop(sys_getpid());
    int bad = 0;
    bad |= (fpu_out.st0 != kTwo) << 0;
    bad |= (fpu_out.cw != 0x027f) << 1;
    bad |= (memcmp(fpu_out.xmm1, kXmm1, 16) != 0) << 2;
    bad |= (fpu_out.mxcsr != 0x7f80) << 3;
    return bad;
}

// The i387 view and the FXSAVE image of a stopped tracee: what it loaded
// is there, what the tracer writes is what it finds in its registers, and
// MXCSR bits the processor lacks are dropped.
int test_fpu_requests()
{
    long pid = traced_child(fpu_child);
    CHECK(stopped_by(wait_for(pid), SIGSTOP));

    unsigned char fp[108];
    CHECK(pt(PTRACE_GETFPREGS, pid, 0, U(fp)) == 0);
    CHECK(at<u32>(fp, kFpCwd) == 0xffff037f);
    CHECK((at<u32>(fp, kFpSwd) >> 11 & 7) == 7);        // one push: top is 7
    CHECK(at<u32>(fp, kFpTwd) == 0xffff3fff);           // register 7 valid, the rest empty
    CHECK(at<u64>(fp, kFpSt0) == 0x8000000000000000ull); // 1.0
    CHECK(at<unsigned short>(fp, kFpSt0 + 8) == 0x3fff);
    put<u32>(fp, kFpCwd, 0xffff027f);                     // double precision
    put<unsigned short>(fp, kFpSt0 + 8, 0x4000);          // 2.0
    CHECK(pt(PTRACE_SETFPREGS, pid, 0, U(fp)) == 0);
    unsigned char back[108];
    CHECK(pt(PTRACE_GETFPREGS, pid, 0, U(back)) == 0);
    CHECK(memcmp(fp, back, sizeof(fp)) == 0);
    CHECK(pt(PTRACE_GETFPREGS, pid, 0, 1) == -EFAULT);

    static unsigned char fx[512] __attribute__((aligned(16)));
    CHECK(pt(PTRACE_GETFPXREGS, pid, 0, U(fx)) == 0);
    CHECK(at<unsigned short>(fx, 0) == 0x027f);
    CHECK(at<unsigned short>(fx, kFxSt0 + 8) == 0x4000);
    CHECK(memcmp(fx + kFxXmm, fpu_pattern, 16) == 0);
    CHECK(at<u32>(fx, kFxMxcsr) == 0x1f80);
    u32 mask = at<u32>(fx, kFxMxcsrMask);
    if (!mask)
        mask = 0xffbf;
    memcpy(fx + kFxXmm + 16, kXmm1, 16);
    // Round toward zero, and bits no processor has.
    put<u32>(fx, kFxMxcsr, 0xffff7f80);
    CHECK(pt(PTRACE_SETFPXREGS, pid, 0, U(fx)) == 0);
    static unsigned char fx2[512] __attribute__((aligned(16)));
    CHECK(pt(PTRACE_GETFPXREGS, pid, 0, U(fx2)) == 0);
    CHECK(at<u32>(fx2, kFxMxcsr) == (0xffff7f80 & mask));
    CHECK(!(at<u32>(fx2, kFxMxcsr) & 0xffff0000));
    CHECK(memcmp(fx2 + kFxXmm + 16, kXmm1, 16) == 0);
    CHECK(pt(PTRACE_GETFPXREGS, pid, 0, 1) == -EIO);

    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 0));
    return 0;
}

long regset(long req, long pid, unsigned long type, void *buf, size_t *len)
{
    iovec iov = {buf, *len};
    long r = pt(req, pid, type, U(&iov));
    *len = iov.iov_len;
    return r;
}

// Register sets by note type through an iovec, for a tracee that never
// used the FPU: the sizes, the cut of a long or short length, the
// refusals, and contents that match the block requests (the FPU sets
// showing the initial image).
int test_regset_requests()
{
    long pid = traced_child(regs_child);
    CHECK(stopped_by(wait_for(pid), SIGSTOP));
    unsigned long xsize = xstate_image_size();
    struct size_case {
        unsigned long type;
        size_t len;
        long ret;
        size_t len_back;
    } const sizes[] = {
        {NT_PRSTATUS, 68, 0, 68},      {NT_PRSTATUS, 100, 0, 68},   {NT_PRSTATUS, 20, 0, 20},
        {NT_PRSTATUS, 66, -EINVAL, 66}, {NT_PRFPREG, 108, 0, 108},  {NT_PRFPREG, 110, -EINVAL, 110},
        {NT_PRXFPREG, 512, 0, 512},    {NT_PRXFPREG, 4096, 0, 512}, {NT_386_TLS, 48, 0, 48},
        {NT_386_TLS, 8, -EINVAL, 8},   {NT_386_IOPERM, 8192, -ENXIO, 8192},
        {NT_X86_XSTATE, 4096, xsize ? 0 : -ENODEV, xsize ? xsize : 4096},
        {NT_X86_XSTATE, 12, -EINVAL, 12}, {NT_PRPSINFO, 68, -EINVAL, 68}, {0x4711, 16, -EINVAL, 16},
    };
    static unsigned char buf[4096 + 4];
    for (const size_case &c : sizes) {
        print_num("type", (long)c.type);
        print_num("  length", (long)c.len);
        memset(buf, 0xa5, sizeof(buf));
        size_t len = c.len;
        CHECK(regset(PTRACE_GETREGSET, pid, c.type, buf, &len) == c.ret);
        CHECK(len == c.len_back);
        if (c.ret == 0)
            CHECK(buf[c.len_back] == 0xa5);
    }

    // The same contents as the block requests.
    struct same_case {
        unsigned long type;
        long block_req;
        size_t len;
    } const same[] = {
        {NT_PRSTATUS, PTRACE_GETREGS, 68},
        {NT_PRFPREG, PTRACE_GETFPREGS, 108},
        {NT_PRXFPREG, PTRACE_GETFPXREGS, 512},
    };
    static unsigned char block[512];
    for (const same_case &c : same) {
        size_t len = c.len;
        CHECK(regset(PTRACE_GETREGSET, pid, c.type, buf, &len) == 0 && len == c.len);
        CHECK(pt(c.block_req, pid, 0, U(block)) == 0);
        CHECK(memcmp(buf, block, c.len) == 0);
    }
    // The initial image: control word 0x037f (the i387 view fills the high
    // half), MXCSR 0x1f80.
    CHECK(pt(PTRACE_GETFPREGS, pid, 0, U(block)) == 0);
    CHECK(at<u32>(block, kFpCwd) == 0xffff037f && at<u32>(block, kFpTwd) == 0xffffffff);
    CHECK(pt(PTRACE_GETFPXREGS, pid, 0, U(block)) == 0);
    CHECK(at<unsigned short>(block, 0) == 0x037f && at<u32>(block, kFxMxcsr) == 0x1f80);

    // Setting the general set: the program returns EDI; a short write sets
    // only the words it covers.
    regs_block r;
    CHECK(pt(PTRACE_GETREGS, pid, 0, U(&r)) == 0);
    r.di = 0x55;
    size_t len = 16; // bx, cx, dx, si
    CHECK(regset(PTRACE_SETREGSET, pid, NT_PRSTATUS, &r, &len) == 0 && len == 16);
    CHECK(peek(PTRACE_PEEKUSR, pid, 16, &r.di) == 0 && r.di == 0);
    len = sizeof(r);
    r.di = 0x55;
    CHECK(regset(PTRACE_SETREGSET, pid, NT_PRSTATUS, &r, &len) == 0 && len == sizeof(r));
    len = 8192;
    CHECK(regset(PTRACE_SETREGSET, pid, NT_386_IOPERM, buf, &len) == -EOPNOTSUPP);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 0x55));
    return 0;
}

extern "C" const unsigned int avx_high[4];
extern "C" unsigned int avx_high_out[4];
// Puts a pattern in the upper half of ymm0, stops like stop_self, then
// stores the upper half as it then is.
extern "C" void avx_stop(long pid);
__asm__(".pushsection .text\n"
        ".globl avx_stop\n"
        "avx_stop:\n"
        "    pushl %ebx\n"
        "    movl 8(%esp), %ebx\n"
        "    vinsertf128 $1, avx_high, %ymm0, %ymm0\n"
        "    movl $37, %eax\n"
        "    movl $19, %ecx\n"
        "    int $0x80\n"
        "    vextractf128 $1, %ymm0, avx_high_out\n"
        "    vzeroupper\n"
        "    popl %ebx\n"
        "    ret\n"
        ".popsection\n"
        ".pushsection .rodata\n"
        ".balign 16\n"
        ".globl avx_high\n"
        "avx_high: .long 0x5a5a0001, 0x5a5a0002, 0x5a5a0003, 0x5a5a0004\n"
        ".popsection\n"
        ".pushsection .bss\n"
        ".balign 16\n"
        ".globl avx_high_out\n"
        "avx_high_out: .space 16\n"
        ".popsection\n");

constexpr unsigned int kNewHigh[4] = {0x0f0e0d0c, 0x0b0a0908, 0x07060504, 0x03020100};

int avx_child()
{
    avx_stop(sys_getpid());
    return memcmp(avx_high_out, kNewHigh, 16) == 0 ? 0 : 1;
}

bool has_avx()
{
    unsigned int id[4];
    cpuid(1, 0, id);
    // AVX, with the system's XSAVE enabled for it.
    if (!(id[2] >> 28 & 1) || !(id[2] >> 27 & 1))
        return false;
    unsigned int lo, hi;
    __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6) == 6;
}

// The XSAVE image as a register set: as long as the system's image, the
// mask it was sized for in the software bytes; on a processor with AVX the upper
// half of a YMM register the tracee loaded is in its component, and one
// written there is what the tracee finds.
int test_xstate_regset()
{
    unsigned int id[4];
    cpuid(1, 0, id);
    if (!(id[2] >> 26 & 1) || !(id[2] >> 27 & 1)) {
        print("t_ptrace: no XSAVE here; the XSAVE set is not checked\n");
        return 0;
    }
    bool avx = has_avx();
    unsigned long xsize = xstate_image_size();
    unsigned long long enabled = xstate_sized_for();
    unsigned long avx_off = 576;
    if (avx) {
        cpuid(0xd, 2, id);
        avx_off = id[1];
    }
    CHECK(xsize >= 576 && xsize <= 4096);

    long pid = traced_child(avx ? avx_child : regs_child);
    CHECK(stopped_by(wait_for(pid), SIGSTOP));
    static unsigned char xs[4096] __attribute__((aligned(64)));
    size_t len = sizeof(xs);
    CHECK(regset(PTRACE_GETREGSET, pid, NT_X86_XSTATE, xs, &len) == 0);
    CHECK(len == xsize);
    if (at<u64>(xs, kXsSw) != enabled) {
        print_num("software bytes' mask", (long)at<u64>(xs, kXsSw));
        CHECK(at<u64>(xs, kXsSw) == enabled);
    }
    if (avx) {
        CHECK(at<u64>(xs, kXsHeader) & 4); // the AVX state is there
        CHECK(memcmp(xs + avx_off, avx_high, 16) == 0);
        memcpy(xs + avx_off, kNewHigh, 16);
        CHECK(regset(PTRACE_SETREGSET, pid, NT_X86_XSTATE, xs, &len) == 0 && len == xsize);
        static unsigned char back[4096] __attribute__((aligned(64)));
        CHECK(regset(PTRACE_GETREGSET, pid, NT_X86_XSTATE, back, &len) == 0);
        CHECK(memcmp(back + avx_off, kNewHigh, 16) == 0);
    } else {
        print("t_ptrace: no AVX here; only the XSAVE set's frame is checked\n");
    }
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 0));
    return 0;
}

// ---------------------------------------------------------------- thread areas

constexpr unsigned int kTlsSel6 = 6 << 3 | 3, kTlsSel7 = 7 << 3 | 3, kTlsSel8 = 8 << 3 | 3;
volatile unsigned int tls_blocks[3][4] = {{0x600d0006}, {0x600d0007}, {0x600d0008}};

user_desc tls_desc(unsigned int entry, int block)
{
    user_desc d = {};
    d.entry_number = entry;
    d.base_addr = (unsigned int)U(&tls_blocks[block]);
    d.limit = 0xfffff;
    d.seg_32bit = 1;
    d.limit_in_pages = 1;
    d.useable = 1;
    return d;
}

unsigned int fs_word0(unsigned int sel)
{
    unsigned int v;
    __asm__ __volatile__("movl %1, %%fs\n\tmovl %%fs:0, %0" : "=r"(v) : "r"(sel) : "memory");
    return v;
}

// Takes the first free TLS slot for block 0, stops, then reads the first
// word through each of the three TLS selectors the tracer set.
int tls_child()
{
    user_desc d = tls_desc((unsigned int)-1, 0);
    if (sys(__NR_set_thread_area, L(&d)) != 0 || d.entry_number != 6)
        return 100;
    stop_self(sys_getpid());
    int bad = 0;
    bad |= (fs_word0(kTlsSel6) != 0x600d0006) << 0;
    bad |= (fs_word0(kTlsSel7) != 0x600d0007) << 1;
    bad |= (fs_word0(kTlsSel8) != 0x600d0008) << 2;
    return bad;
}

// The TLS slots of a stopped tracee, one by one (requests 25 and 26) and
// all three as a register set; what the tracer sets, the tracee uses.
int test_thread_area()
{
    long pid = traced_child(tls_child);
    CHECK(stopped_by(wait_for(pid), SIGSTOP));
    user_desc d;
    struct area_case {
        long req;
        long idx;
        long ret;
    } const refusals[] = {
        {PTRACE_GET_THREAD_AREA, -1, -EIO}, {PTRACE_SET_THREAD_AREA, -1, -EIO},
        {PTRACE_GET_THREAD_AREA, 5, -EINVAL}, {PTRACE_GET_THREAD_AREA, 9, -EINVAL},
        {PTRACE_SET_THREAD_AREA, 9, -EINVAL},
    };
    for (const area_case &c : refusals) {
        d = tls_desc(7, 1);
        CHECK(pt(c.req, pid, (unsigned long)c.idx, U(&d)) == c.ret);
    }
    memset(&d, 0, sizeof(d));
    CHECK(pt(PTRACE_GET_THREAD_AREA, pid, 6, U(&d)) == 0);
    user_desc want = tls_desc(6, 0);
    CHECK(memcmp(&d, &want, sizeof(d)) == 0);
    CHECK(pt(PTRACE_GET_THREAD_AREA, pid, 6, 1) == -EFAULT);

    want = tls_desc(7, 1);
    CHECK(pt(PTRACE_SET_THREAD_AREA, pid, 7, U(&want)) == 0);
    CHECK(pt(PTRACE_GET_THREAD_AREA, pid, 7, U(&d)) == 0);
    CHECK(memcmp(&d, &want, sizeof(d)) == 0);

    // All three as a set: 6 and 7 as set, 8 empty.
    user_desc set[3];
    size_t len = sizeof(set);
    CHECK(regset(PTRACE_GETREGSET, pid, NT_386_TLS, set, &len) == 0 && len == sizeof(set));
    user_desc w6 = tls_desc(6, 0);
    CHECK(memcmp(&set[0], &w6, sizeof(w6)) == 0 && memcmp(&set[1], &want, sizeof(want)) == 0);
    CHECK(set[2].entry_number == 8 && set[2].seg_not_present && set[2].read_exec_only && !set[2].base_addr);
    set[2] = tls_desc(8, 2);
    CHECK(regset(PTRACE_SETREGSET, pid, NT_386_TLS, set, &len) == 0 && len == sizeof(set));
    CHECK(pt(PTRACE_GET_THREAD_AREA, pid, 8, U(&d)) == 0);
    CHECK(memcmp(&d, &set[2], sizeof(d)) == 0);

    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 0));
    return 0;
}

// ---------------------------------------------------------------- the I/O bitmap

int ioperm_child()
{
    stop_self(sys_getpid());
    if (sys(__NR_ioperm, 0x80, 1, 1) != 0)
        return 100;
    stop_self(sys_getpid());
    return 0;
}

// The I/O bitmap set: nothing to read until the tracee has a bitmap; then
// its 8192 bytes, a clear bit for each port it may use.
int test_ioperm_regset()
{
    long pid = traced_child(ioperm_child);
    CHECK(stopped_by(wait_for(pid), SIGSTOP));
    static unsigned char bitmap[8192];
    size_t len = sizeof(bitmap);
    CHECK(regset(PTRACE_GETREGSET, pid, NT_386_IOPERM, bitmap, &len) == -ENXIO);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(stopped_by(wait_for(pid), SIGSTOP));
    len = sizeof(bitmap);
    memset(bitmap, 0, sizeof(bitmap));
    CHECK(regset(PTRACE_GETREGSET, pid, NT_386_IOPERM, bitmap, &len) == 0 && len == sizeof(bitmap));
    bool rest_closed = true;
    for (unsigned int i = 0; i < sizeof(bitmap); i++)
        rest_closed &= i == 0x80 / 8 || bitmap[i] == 0xff;
    CHECK(bitmap[0x80 / 8] == 0xfe && rest_closed);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 0));
    return 0;
}

} // namespace

CASES({"peek_poke", test_peek_poke}, {"regs", test_regs}, {"bad_selectors", test_bad_selectors},
      {"bad_data_selectors", test_bad_data_selectors},
      {"syscall_stops", test_syscall_stops}, {"attach_detach", test_attach_detach}, {"refusals", test_refusals},
      {"seize_interrupt", test_seize_interrupt}, {"exit_kill", test_exit_kill}, {"signal_stops", test_signal_stops},
      {"events", test_events}, {"exec_sigtrap", test_exec_sigtrap}, {"single_step", test_single_step}, {"single_block", test_single_block},
      {"breakpoint", test_breakpoint}, {"seccomp_trace", test_seccomp_trace},
      {"permissions", test_permissions}, {"popf_step", test_popf_step}, {"clone_event", test_clone_event},
      {"kesh_scope", test_kesh_scope}, {"euid_probe", test_euid_probe}, {"setuid_exec_traced", test_setuid_exec_traced},
      {"fpu_requests", test_fpu_requests}, {"regset_requests", test_regset_requests},
      {"xstate_regset", test_xstate_regset}, {"thread_area", test_thread_area},
      {"ioperm_regset", test_ioperm_regset})
