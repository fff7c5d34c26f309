// The C library's TLS slot: set_thread_area hands out GDT entries 6-8, GS
// loaded with 0x33 reaches the descriptor's base, and the descriptor
// follows the task through switches, fork, clone's new-TLS step and exec.
// A TLS slot may also serve as a 16-bit stack segment: every return to user
// mode must leave the whole of ESP as the program had it.
#include "runtime/ulib.h"

#include <uapi/tovix/ldt.h>
#include <uapi/tovix/sched.h>

namespace {

volatile unsigned int block_a[4] = {0x1111aaaa, 0, 0, 0};
volatile unsigned int block_b[4] = {0x2222bbbb, 0, 0, 0};

user_desc tls_desc(unsigned int entry, volatile void *base)
{
    user_desc d = {};
    d.entry_number = entry;
    d.base_addr = (unsigned int)(unsigned long)base;
    d.limit = 0xfffff;
    d.seg_32bit = 1;
    d.limit_in_pages = 1;
    d.useable = 1;
    return d;
}

long set_area(user_desc *d) { return sys(__NR_set_thread_area, L(d)); }
long get_area(user_desc *d) { return sys(__NR_get_thread_area, L(d)); }

void load_gs(unsigned int sel) { __asm__ __volatile__("movl %0, %%gs" : : "r"(sel)); }
unsigned int read_gs()
{
    unsigned int gs;
    __asm__ __volatile__("movl %%gs, %0" : "=r"(gs));
    return gs;
}
unsigned int gs_word()
{
    unsigned int v;
    __asm__ __volatile__("movl %%gs:0, %0" : "=r"(v));
    return v;
}

// Entry -1 takes the free slots in order, then there is none.
int test_allocation()
{
    for (unsigned int want = 6; want <= 8; want++) {
        user_desc d = tls_desc((unsigned int)-1, block_a);
        CHECK(set_area(&d) == 0);
        CHECK(d.entry_number == want);
    }
    user_desc d = tls_desc((unsigned int)-1, block_a);
    CHECK(set_area(&d) == -ESRCH);
    // Read back as written, the flag word's unused bits as 0 whatever the
    // buffer held.
    user_desc r;
    memset(&r, 0xaa, sizeof(r));
    r.entry_number = 7;
    CHECK(get_area(&r) == 0);
    unsigned int flag_word;
    memcpy(&flag_word, reinterpret_cast<const char *>(&r) + 12, 4);
    CHECK((flag_word & ~0x7fu) == 0);
    CHECK(r.entry_number == 7 && r.base_addr == (unsigned long)block_a && r.limit == 0xfffff);
    CHECK(r.seg_32bit && r.limit_in_pages && r.useable && !r.read_exec_only && !r.seg_not_present);
    return 0;
}

int test_bad_arguments()
{
    static constexpr unsigned int bad_entries[] = {0, 5, 9, 12, 0x7fffffff};
    for (unsigned int e : bad_entries) {
        user_desc d = tls_desc(e, block_a);
        CHECK(set_area(&d) == -EINVAL);
        CHECK(get_area(&d) == -EINVAL);
    }
    CHECK(sys(__NR_set_thread_area, 0) == -EFAULT);
    CHECK(sys(__NR_get_thread_area, 0xC0000000) == -EFAULT);
    // An empty description clears the slot.
    user_desc d = tls_desc(6, block_a);
    CHECK(set_area(&d) == 0);
    user_desc empty = {};
    empty.entry_number = 6;
    empty.read_exec_only = 1;
    empty.seg_not_present = 1;
    CHECK(set_area(&empty) == 0);
    user_desc r = {};
    r.entry_number = 6;
    CHECK(get_area(&r) == 0 && r.base_addr == 0 && r.limit == 0 && r.seg_not_present && r.read_exec_only);
    return 0;
}

int use_slot(volatile unsigned int *block)
{
    user_desc d = tls_desc(6, block);
    if (set_area(&d) != 0)
        return -1;
    load_gs(0x33);
    return 0;
}

// Two processes with different bases behind the same selector, switching
// back and forth: each keeps seeing its own.
int test_survives_switches()
{
    CHECK(use_slot(block_a) == 0);
    long pid = sys_fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        if (use_slot(block_b))
            sys_exit(2);
        for (int i = 0; i < 2000; i++) {
            if (gs_word() != 0x2222bbbb || read_gs() != 0x33)
                sys_exit(3);
            sys_yield();
        }
        sys_exit(0);
    }
    for (int i = 0; i < 2000; i++) {
        CHECK(read_gs() == 0x33);
        CHECK(gs_word() == 0x1111aaaa);
        sys_yield();
    }
    int status;
    CHECK(sys_wait4((int)pid, &status, 0) == pid && status == 0);
    return 0;
}

int test_fork_keeps()
{
    CHECK(use_slot(block_a) == 0);
    long pid = sys_fork();
    CHECK(pid >= 0);
    if (pid == 0)
        sys_exit(read_gs() == 0x33 && gs_word() == 0x1111aaaa ? 0 : 1);
    int status;
    CHECK(sys_wait4((int)pid, &status, 0) == pid && status == 0);
    return 0;
}

// clone with the new-TLS flag: the child's slot 6 takes the given
// description, the parent's stays.
int test_clone_sets()
{
    CHECK(use_slot(block_a) == 0);
    user_desc d = tls_desc(6, block_b);
    long pid = sys(__NR_clone, SIGCHLD | CLONE_SETTLS, 0, 0, L(&d), 0);
    CHECK(pid >= 0);
    if (pid == 0)
        sys_exit(read_gs() == 0x33 && gs_word() == 0x2222bbbb ? 0 : 1);
    int status;
    CHECK(sys_wait4((int)pid, &status, 0) == pid && status == 0);
    CHECK(gs_word() == 0x1111aaaa);
    return 0;
}

int test_exec_clears()
{
    CHECK(use_slot(block_a) == 0);
    user_desc d = tls_desc(8, block_b);
    CHECK(set_area(&d) == 0);
    const char *const argv[] = {"h_exec", nullptr};
    const char *const envp[] = {"MODE=tls", nullptr};
    CHECK(run_program("/bin/h_exec", argv, envp) == 0);
    return 0;
}

// One round on a borrowed stack segment: SS = sel and ESP = esp, a user-mode
// spin of `spins` turns (where timer interrupts land), then system call nr.
// Nothing touches the stack meanwhile, so the segment's base and limit do
// not matter.  Returns ESP as the program saw it after the first return
// that changed it, else after the call.
extern "C" unsigned int stack_segment_round(unsigned int sel, unsigned int esp, unsigned int spins, unsigned int nr);
__asm__(".pushsection .text\n"
        ".globl stack_segment_round\n"
        "stack_segment_round:\n"
        "    pushl %ebp\n"
        "    pushl %ebx\n"
        "    pushl %esi\n"
        "    pushl %edi\n"
        "    movl 20(%esp), %eax\n"
        "    movl 24(%esp), %esi\n"
        "    movl 28(%esp), %ecx\n"
        "    movl 32(%esp), %edi\n"
        "    movl %esp, round_esp\n"
        "    movl %ss, %edx\n"
        "    movl %edx, round_ss\n"
        "    movl %eax, %ss\n" // the next instruction runs before any interrupt
        "    movl %esi, %esp\n"
        "1:  cmpl %esi, %esp\n"
        "    jne 2f\n"
        "    decl %ecx\n"
        "    jnz 1b\n"
        "    movl %edi, %eax\n"
        "    int $0x80\n"
        "2:  movl %esp, %eax\n"
        "    movl round_ss, %edx\n"
        "    movl %edx, %ss\n"
        "    movl round_esp, %esp\n"
        "    popl %edi\n"
        "    popl %esi\n"
        "    popl %ebx\n"
        "    popl %ebp\n"
        "    ret\n"
        ".popsection\n"
        ".pushsection .bss\n"
        ".balign 4\n"
        "round_esp: .long 0\n"
        "round_ss: .long 0\n"
        ".popsection\n");

long monotonic_ms()
{
    timespec ts = {};
    sys(__NR_clock_gettime, 1 /* monotonic */, L(&ts));
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A stack segment in a TLS slot, 16-bit and 32-bit: system calls, sleeps
// and timer interrupts all return with the program's ESP, high word
// included (an iret to a 16-bit SS restores only the low word by itself).
// The rounds run for many timer ticks, so interrupts surely land in the
// spin, whatever the host's speed.
int test_stack_segment_keeps_esp()
{
    struct {
        unsigned int seg_32bit;
        unsigned int esp;
    } const rows[] = {{0, 0x5a5a1230}, {0, 0x0001fffc}, {1, 0xbf00c140}};
    static constexpr unsigned int calls[] = {__NR_getpid, __NR_sched_yield};
    for (const auto &row : rows) {
        user_desc d = {};
        d.entry_number = 7;
        d.limit = row.seg_32bit ? 0xfffff : 0xffff;
        d.limit_in_pages = row.seg_32bit;
        d.seg_32bit = row.seg_32bit;
        CHECK(set_area(&d) == 0);
        long start = monotonic_ms();
        for (unsigned int round = 0; round < 8 || monotonic_ms() - start < 60; round++) {
            unsigned int seen = stack_segment_round(7 * 8 + 3, row.esp, 200000, calls[round % 2]);
            if (seen != row.esp) {
                char buf[16];
                print("ESP after the return: 0x");
                print(utoa(seen, buf, 16));
                print("\n");
                CHECK(seen == row.esp);
            }
        }
    }
    return 0;
}

} // namespace

CASES({"allocation", test_allocation}, {"bad_arguments", test_bad_arguments},
      {"survives_switches", test_survives_switches}, {"fork_keeps", test_fork_keeps},
      {"clone_sets", test_clone_sets}, {"exec_clears", test_exec_clears},
      {"stack_segment_keeps_esp", test_stack_segment_keeps_esp})
