// System-call entry: the table's edges, the registers a call leaves alone,
// the vDSO's entry, and the SYSENTER path as a hostile program uses it.
#include "runtime/ulib.h"
#include "vdso_lookup.h"

#include <uapi/tovix/ucontext.h>

namespace {

// Slots of the table that no call fills, and numbers beyond it.
int test_unimplemented()
{
    static constexpr long empty_slots[] = {17,  31,  32,  35,  44,  53,  56,  58,  98,  112,
                                           127, 130, 137, 167, 169, 188, 189, 222, 223, 251,
                                           273, 274, 275, 276, 285, 294, 317, 354, 355};
    for (long nr : empty_slots)
        CHECK(sys(nr, 1, 2, 3, 4, 5, 6) == -ENOSYS);
    static constexpr long beyond[] = {357, 358, 1000, 0x7fffffff, -1, (long)0x80000000};
    for (long nr : beyond)
        CHECK(sys(nr) == -ENOSYS);
    // The slot just below the end is a real call.
    CHECK(sys(356, 0, 0) != -ENOSYS);
    return 0;
}

// A six-argument call (mmap2) must give back EBX..EBP as they were: the
// handler may scribble over its argument slots, never over the registers.
int test_six_arguments_preserved()
{
    unsigned long in[6] = {0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, (unsigned long)-1, 0};
    unsigned long out[6];
    unsigned long *inp = in;
    long ret;
    __asm__ __volatile__("pushl %%ebp\n\t"
                         "pushl %%eax\n\t" // out
                         "movl 0(%%ecx), %%ebx\n\t"
                         "movl 8(%%ecx), %%edx\n\t"
                         "movl 12(%%ecx), %%esi\n\t"
                         "movl 16(%%ecx), %%edi\n\t"
                         "movl 20(%%ecx), %%ebp\n\t"
                         "movl 4(%%ecx), %%ecx\n\t"
                         "movl $192, %%eax\n\t"
                         "int $0x80\n\t"
                         "xchgl %%eax, (%%esp)\n\t" // result on the stack, out in EAX
                         "movl %%ebx, 0(%%eax)\n\t"
                         "movl %%ecx, 4(%%eax)\n\t"
                         "movl %%edx, 8(%%eax)\n\t"
                         "movl %%esi, 12(%%eax)\n\t"
                         "movl %%edi, 16(%%eax)\n\t"
                         "movl %%ebp, 20(%%eax)\n\t"
                         "popl %%eax\n\t"
                         "popl %%ebp"
                         : "=a"(ret), "+c"(inp)
                         : "0"(out)
                         : "ebx", "edx", "esi", "edi", "memory");
    // The address may lie above 2 GiB: only the top 4095 values are errors.
    CHECK((unsigned long)ret < (unsigned long)-4095 && ret % 4096 == 0);
    for (int i = 0; i < 6; i++)
        CHECK(out[i] == in[i]);
    *(volatile char *)ret = 1;
    CHECK(sys_munmap((void *)ret, 4096) == 0);
    return 0;
}

// ---- SYSENTER through the vDSO.  __kernel_vsyscall (AT_SYSINFO) makes
// calls with the int 0x80 register convention and leaves every register
// but EAX as it was, whichever entry the processor has.

// One call through an entry: the registers (EAX..EBP) and EFLAGS to call
// with, and what they were right after the call.
struct vcall {
    unsigned long entry, flags;
    unsigned long in[7]; // eax, ebx, ecx, edx, esi, edi, ebp
    unsigned long out[7];
    unsigned long flags_out;
};
static_assert(__builtin_offsetof(vcall, in) == 8 && __builtin_offsetof(vcall, out) == 36 &&
              __builtin_offsetof(vcall, flags_out) == 64);

// Raw SYSENTER: a stack as __kernel_vsyscall leaves it (EBP, EDX, ECX and
// the return address), so that the vDSO's return point comes back to
// sysenter_resume; EFLAGS as given (TF included) for the instruction.
struct raw_call {
    unsigned long nr, user_bp, flags, ret;
};

extern "C" {
long vcall_run(vcall *c);
long raw_sysenter(raw_call *c);
void raw_sysenter_resume();
volatile unsigned long raw_saved_esp;
}

__asm__(".text\n"
        ".globl vcall_run\n"
        "vcall_run:\n\t"
        "pushl %ebp\n\t"
        "pushl %ebx\n\t"
        "pushl %esi\n\t"
        "pushl %edi\n\t"
        "movl 20(%esp), %eax\n\t"
        "pushl %eax\n\t"           // the record
        "pushl 0(%eax)\n\t"        // the entry
        "pushl 4(%eax)\n\t"        // the flags
        "movl 12(%eax), %ebx\n\t"
        "movl 16(%eax), %ecx\n\t"
        "movl 20(%eax), %edx\n\t"
        "movl 24(%eax), %esi\n\t"
        "movl 28(%eax), %edi\n\t"
        "movl 32(%eax), %ebp\n\t"
        "movl 8(%eax), %eax\n\t"
        "popfl\n\t"
        "call *(%esp)\n\t"
        "pushfl\n\t"
        "pushl %eax\n\t"
        "movl 12(%esp), %eax\n\t"
        "movl %ebx, 40(%eax)\n\t"
        "movl %ecx, 44(%eax)\n\t"
        "movl %edx, 48(%eax)\n\t"
        "movl %esi, 52(%eax)\n\t"
        "movl %edi, 56(%eax)\n\t"
        "movl %ebp, 60(%eax)\n\t"
        "popl 36(%eax)\n\t"
        "popl 64(%eax)\n\t"
        "addl $8, %esp\n\t"
        "movl 36(%eax), %eax\n\t"
        "pushl $0x202\n\t"         // TF and the rest off again
        "popfl\n\t"
        "popl %edi\n\t"
        "popl %esi\n\t"
        "popl %ebx\n\t"
        "popl %ebp\n\t"
        "ret\n"

        ".globl raw_sysenter\n"
        "raw_sysenter:\n\t"
        "pushl %ebp\n\t"
        "pushl %ebx\n\t"
        "pushl %esi\n\t"
        "pushl %edi\n\t"
        "movl 20(%esp), %eax\n\t"
        "pushl %eax\n\t"           // the record
        "movl %esp, raw_saved_esp\n\t"
        "pushl $raw_sysenter_resume\n\t"
        "pushl $0\n\t"             // ecx
        "pushl $0\n\t"             // edx
        "pushl $0\n\t"             // ebp
        "movl 4(%eax), %ebp\n\t"
        "testl %ebp, %ebp\n\t"
        "jnz 1f\n\t"
        "movl %esp, %ebp\n"
        "1:\tpushl 8(%eax)\n\t"
        "movl 0(%eax), %eax\n\t"
        "popfl\n\t"
        "sysenter\n"
        ".globl raw_sysenter_resume\n"
        "raw_sysenter_resume:\n\t"
        "movl raw_saved_esp, %esp\n\t"
        "pushl $0x202\n\t"
        "popfl\n\t"
        "popl %ecx\n\t"
        "movl %eax, 12(%ecx)\n\t"
        "popl %edi\n\t"
        "popl %esi\n\t"
        "popl %ebx\n\t"
        "popl %ebp\n\t"
        "ret\n");

long vsyscall(long nr, long a = 0, long b = 0, long c = 0, unsigned long flags = 0x202,
              unsigned long *flags_out = nullptr)
{
    vcall v = {getauxval(AT_SYSINFO), flags, {(unsigned long)nr, (unsigned long)a, (unsigned long)b,
                                              (unsigned long)c, 0, 0, 0}, {}, 0};
    long r = vcall_run(&v);
    if (flags_out)
        *flags_out = v.flags_out;
    return r;
}

// The vDSO's entry is the SYSENTER one (rather than int 0x80's): it saves
// three registers and moves the stack pointer into EBP first.
bool sysenter_image()
{
    const unsigned char *p = (const unsigned char *)getauxval(AT_SYSINFO);
    return p && !memcmp(p, "\x51\x52\x55\x89\xe5\x0f\x34", 7);
}

// Calls through the entry: results as by int 0x80, and every register but
// EAX, the sixth argument's EBP included, as it was.
int test_vsyscall_calls()
{
    CHECK(getauxval(AT_SYSINFO) == vdso::lookup("__kernel_vsyscall"));
    CHECK(getauxval(AT_SYSINFO) != 0);
    CHECK(vsyscall(__NR_getpid) == sys_getpid());
    CHECK(vsyscall(1000) == -ENOSYS);
    vcall v = {getauxval(AT_SYSINFO), 0x202,
               {192, 0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, (unsigned long)-1, 0}, {}, 0};
    long addr = vcall_run(&v);
    CHECK((unsigned long)addr < (unsigned long)-4095 && addr % 4096 == 0);
    for (int i = 1; i < 7; i++)
        CHECK(v.out[i] == v.in[i]);
    *(volatile char *)(addr + 4096) = 1;
    CHECK(vsyscall(__NR_munmap, addr, 8192) == 0);
    return 0;
}

volatile int usr1_count;
void usr1_handler(int) { usr1_count = usr1_count + 1; }

// A read of a pipe through the entry, interrupted by a handled signal: the
// handler's SA_RESTART makes the entry's restart point call again and the
// read gets the data; without it the read ends with -EINTR.
int test_vsyscall_restart()
{
    for (int restart = 0; restart < 2; restart++) {
        CHECK(set_handler(SIGUSR1, (void *)usr1_handler, restart ? SA_RESTART : 0) == 0);
        int fds[2];
        CHECK(sys(__NR_pipe, L(fds)) == 0);
        usr1_count = 0;
        long parent = sys_getpid();
        long pid = sys_fork();
        if (pid == 0) {
            sys_nanosleep(0, 50 * 1000000);
            sys_kill((int)parent, SIGUSR1);
            sys_nanosleep(0, 50 * 1000000);
            sys_write(fds[1], "x", 1);
            sys_exit(0);
        }
        char c = 0;
        long r = vsyscall(__NR_read, fds[0], (long)&c, 1);
        long again = r == -EINTR ? vsyscall(__NR_read, fds[0], (long)&c, 1) : 0;
        CHECK(sys_wait4((int)pid, nullptr, 0) == pid);
        sys_close(fds[0]);
        sys_close(fds[1]);
        CHECK(usr1_count == 1);
        // The signal may come before the read starts (a slow machine):
        // then nothing is interrupted and the read simply waits.
        if (restart)
            CHECK(r == 1 && c == 'x');
        else
            CHECK((r == -EINTR && again == 1) || r == 1);
    }
    return 0;
}

// ---- A hostile program's own SYSENTER.  The segfault handler records the
// context and resumes after the raw call.
volatile unsigned long seen_ip, seen_ax, seen_sp;
volatile int seen_sig;
char altstack[16384];

void segv_handler(int sig, siginfo_t *, void *ctx)
{
    auto *uc = static_cast<ucontext *>(ctx);
    seen_sig = sig;
    seen_ip = uc->uc_mcontext.ip;
    seen_ax = uc->uc_mcontext.ax;
    seen_sp = uc->uc_mcontext.sp;
    uc->uc_mcontext.ip = (unsigned long)raw_sysenter_resume;
}

// A stack pointer (EBP) the sixth argument cannot be read from: the call
// is not made and EAX says -EFAULT.  The return to the vDSO's return point
// on that stack then faults: an ordinary SIGSEGV at the return point, with
// the -EFAULT in the context.
int test_sysenter_bad_stack()
{
    if (!sysenter_image())
        return 0;
    stack_t ss = {};
    ss.ss_sp = altstack;
    ss.ss_size = sizeof(altstack);
    CHECK(sys(__NR_sigaltstack, L(&ss), 0) == 0);
    CHECK(set_handler(SIGSEGV, (void *)segv_handler, SA_SIGINFO | SA_ONSTACK | SA_NODEFER) == 0);
    CHECK(set_handler(SIGILL, (void *)segv_handler, SA_SIGINFO | SA_ONSTACK | SA_NODEFER) == 0);
    const unsigned long vdso_base = getauxval(AT_SYSINFO_EHDR);
    // Above the user limit, at it, and unmapped below it.
    static const unsigned long bad[] = {0xBFFFFFFD, 0xBFFFFFFF, 0xFFFFFFF0, 0x1000};
    for (unsigned long bp : bad) {
        seen_sig = 0;
        raw_call c = {__NR_getpid, bp, 0x202, 0};
        raw_sysenter(&c);
        CHECK(seen_sig == SIGSEGV);
        CHECK(seen_ip >= vdso_base && seen_ip < vdso_base + 4096);
        CHECK((long)seen_ax == -EFAULT);
        CHECK(seen_sp == bp);
    }
    return 0;
}

} // namespace

CASES({"unimplemented", test_unimplemented}, {"six_arguments_preserved", test_six_arguments_preserved},
      {"vsyscall_calls", test_vsyscall_calls}, {"vsyscall_restart", test_vsyscall_restart},
      {"sysenter_bad_stack", test_sysenter_bad_stack})
