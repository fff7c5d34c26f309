// System-call entry: the table's edges, the registers a call leaves alone,
// and the SYSENTER path of a program that has no vDSO to return through.
#include "runtime/ulib.h"

#include <uapi/tovix/ucontext.h>

// Where a faulted SYSENTER return resumes (in sysenter_call's assembly).
extern "C" void sysenter_resume();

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

// ---- SYSENTER without a vDSO: the return address is 0, so the call runs,
// then the return faults at address 0.  The handler records the context
// and resumes after the instruction.
volatile unsigned long saved_esp;
volatile unsigned long seen_ip, seen_ax, seen_addr, seen_sp;
volatile int seen_sig;
char altstack[16384];


void segv_handler(int sig, siginfo_t *info, void *ctx)
{
    auto *uc = static_cast<ucontext *>(ctx);
    seen_sig = sig;
    seen_ip = uc->uc_mcontext.ip;
    seen_ax = uc->uc_mcontext.ax;
    seen_sp = uc->uc_mcontext.sp;
    seen_addr = (unsigned long)info->si_addr;
    uc->uc_mcontext.ip = (unsigned long)sysenter_resume;
    uc->uc_mcontext.sp = saved_esp;
}

// SYSENTER with EAX = nr and EBP = user_sp (the stack the kernel reads the
// sixth argument from and returns to).
__attribute__((noinline)) void sysenter_call(long nr, unsigned long user_sp)
{
    __asm__ __volatile__("pushl %%ebp\n\t"
                         "movl %%esp, %[saved]\n\t"
                         "testl %%ecx, %%ecx\n\t"
                         "jnz 1f\n\t"
                         "movl %%esp, %%ecx\n"
                         "1:\tmovl %%ecx, %%ebp\n\t"
                         "sysenter\n\t"
                         ".globl sysenter_resume\n"
                         "sysenter_resume:\n\t"
                         "popl %%ebp"
                         : "+a"(nr), "+c"(user_sp), [saved] "=m"(saved_esp)
                         :
                         : "ebx", "edx", "esi", "edi", "memory", "cc");
}

int setup_segv()
{
    stack_t ss = {};
    ss.ss_sp = altstack;
    ss.ss_size = sizeof(altstack);
    CHECK(sys(__NR_sigaltstack, L(&ss), 0) == 0);
    CHECK(set_handler(SIGSEGV, (void *)segv_handler, SA_SIGINFO | SA_ONSTACK | SA_NODEFER) == 0);
    return 0;
}

int test_sysenter_returns_to_zero()
{
    int r = setup_segv();
    if (r)
        return r;
    long pid = sys_getpid();
    sysenter_call(__NR_getpid, 0);
    CHECK(seen_sig == SIGSEGV);
    CHECK(seen_ip == 0 && seen_addr == 0);
    CHECK((long)seen_ax == pid);
    CHECK(seen_sp == saved_esp);
    return 0;
}

int test_sysenter_bad_stack()
{
    int r = setup_segv();
    if (r)
        return r;
    sysenter_call(__NR_getpid, 0xBFFFFFFD);
    CHECK(seen_sig == SIGSEGV);
    CHECK(seen_ip == 0);
    CHECK((long)seen_ax == -EFAULT);
    return 0;
}

} // namespace

CASES({"unimplemented", test_unimplemented}, {"six_arguments_preserved", test_six_arguments_preserved},
      {"sysenter_returns_to_zero", test_sysenter_returns_to_zero},
      {"sysenter_bad_stack", test_sysenter_bad_stack})
