// Debug traps in user mode become SIGTRAP: a single step (TF set by popf
// or by a signal return) reports TRAP_TRACE, the one-byte int1 (icebp)
// TRAP_BRKPT, both with the address the program resumes at.  A handler that
// clears TF in its context ends the stepping; without a handler the task
// dies of the signal.
#include "runtime/ulib.h"

#include <uapi/tovix/ucontext.h>

namespace {

constexpr unsigned long kTF = 0x100;
// The code of a signal the kernel raised on its own behalf.
constexpr int kSiKernel = 0x80;

struct trap_record {
    int count;
    int signo;
    int code;
    unsigned long addr;
    unsigned long ip;
    unsigned long flags;
};
volatile trap_record seen;

void trap_handler(int, siginfo_t *info, void *ctx)
{
    auto *uc = static_cast<ucontext *>(ctx);
    seen.count = seen.count + 1;
    seen.signo = info->si_signo;
    seen.code = info->si_code;
    seen.addr = (unsigned long)info->si_addr;
    seen.ip = uc->uc_mcontext.ip;
    seen.flags = uc->uc_mcontext.flags;
    // Stop stepping: a step that goes on would trap again after every
    // instruction of the program.
    uc->uc_mcontext.flags &= ~kTF;
}

// Sets TF with popf, runs one instruction and returns the address where
// the step trap is due (just after that instruction).
extern "C" unsigned long step_after_popf(void);
// Executes int1 and returns the address just after it.
extern "C" unsigned long run_icebp(void);
// Executes int3 and returns the address just after it.
extern "C" unsigned long run_int3(void);
// Sends itself SIGUSR1 with kill(pid); the handler sets TF in the frame it
// returns through.  Returns the address where the step trap is due.
extern "C" unsigned long step_after_sigreturn(long pid);
__asm__(".pushsection .text\n"
        ".globl step_after_popf\n"
        "step_after_popf:\n"
        "    pushfl\n"
        "    orl $0x100, (%esp)\n"
        "    popfl\n"
        "    nop\n"
        "1:  movl $1b, %eax\n"
        "    ret\n"
        ".globl run_icebp\n"
        "run_icebp:\n"
        "    .byte 0xf1\n"
        "1:  movl $1b, %eax\n"
        "    ret\n"
        ".globl run_int3\n"
        "run_int3:\n"
        "    int3\n"
        "1:  movl $1b, %eax\n"
        "    ret\n"
        ".globl step_after_sigreturn\n"
        "step_after_sigreturn:\n"
        "    pushl %ebx\n"
        "    movl 8(%esp), %ebx\n"
        "    movl $37, %eax\n" // kill
        "    movl $10, %ecx\n" // SIGUSR1
        "    int $0x80\n"
        "    nop\n"
        "1:  movl $1b, %eax\n"
        "    popl %ebx\n"
        "    ret\n"
        ".popsection\n");
static_assert(__NR_kill == 37 && SIGUSR1 == 10);

void set_tf_handler(int, siginfo_t *, void *ctx) { static_cast<ucontext *>(ctx)->uc_mcontext.flags |= kTF; }

unsigned long read_flags()
{
    unsigned long f;
    __asm__ __volatile__("pushfl; popl %0" : "=r"(f));
    return f;
}

int die_by_step(void *) { return (int)step_after_popf(); }
int die_by_icebp(void *) { return (int)run_icebp(); }

// Some emulators decode int1 as an invalid opcode: no debug trap reaches
// the kernel at all.  A kernel never turns a debug trap into SIGILL, so
// that answer tells the emulator's gap from a kernel fault.
bool emulator_lacks_icebp()
{
    static int answer = -1;
    if (answer < 0) {
        answer = killed_by(in_child(die_by_icebp), SIGILL);
        if (answer)
            print("int1: the processor raises an invalid opcode; its cases are skipped\n");
    }
    return answer;
}

struct trap_case {
    const char *what;
    unsigned long (*run)();
    int code;
    bool icebp;
};

unsigned long run_sigreturn_step() { return step_after_sigreturn(sys_getpid()); }

// Each way of raising a debug trap: one SIGTRAP with its code, the address
// the program resumes at as both si_addr and the context's ip, and TF gone
// once the handler cleared it.  int3 is not a debug trap: the kernel sends
// its SIGTRAP as its own (code 0x80), with no address.
const trap_case trap_cases[] = {
    {"popf", step_after_popf, TRAP_TRACE, false},
    {"sigreturn", run_sigreturn_step, TRAP_TRACE, false},
    {"int1", run_icebp, TRAP_BRKPT, true},
    {"int3", run_int3, kSiKernel, false},
};

int test_handler_sees_trap()
{
    CHECK(set_handler(SIGTRAP, (void *)trap_handler, SA_SIGINFO) == 0);
    CHECK(set_handler(SIGUSR1, (void *)set_tf_handler, SA_SIGINFO) == 0);
    for (const trap_case &c : trap_cases) {
        if (c.icebp && emulator_lacks_icebp())
            continue;
        print(c.what);
        print("\n");
        seen.count = 0;
        unsigned long due = c.run();
        CHECK(seen.count == 1);
        CHECK(seen.signo == SIGTRAP);
        CHECK(seen.code == c.code);
        CHECK(seen.ip == due);
        CHECK(seen.addr == (c.code == kSiKernel ? 0 : due));
        CHECK(!!(seen.flags & kTF) == (c.code == TRAP_TRACE));
        CHECK(!(read_flags() & kTF));
    }
    return 0;
}

// With no handler the trap ends the task by SIGTRAP; with the signal
// blocked too (a forced signal is never held back).
int test_no_handler_kills()
{
    int (*const ways[])(void *) = {die_by_step, die_by_icebp};
    for (int (*fn)(void *) : ways) {
        if (fn == die_by_icebp && emulator_lacks_icebp())
            continue;
        int st = in_child(fn);
        CHECK(killed_by(st, SIGTRAP));
        sigset_t block = sigset_of(SIGTRAP);
        CHECK(sys_rt_sigprocmask(SIG_BLOCK, &block, nullptr) == 0);
        st = in_child(fn);
        CHECK(killed_by(st, SIGTRAP));
        CHECK(sys_rt_sigprocmask(SIG_UNBLOCK, &block, nullptr) == 0);
    }
    return 0;
}

} // namespace

CASES({"handler_sees_trap", test_handler_sees_trap}, {"no_handler_kills", test_no_handler_kills})
