// Segments of the program's own local descriptor table (modify_ldt): the
// table's reading and writing rules, data, code and stack segments with a
// base of their own reached through LDT selectors, and the table's life
// with its address space (copied by fork, kept across switches, gone after
// exec).
#include "runtime/ulib.h"

#include <uapi/tovix/ldt.h>
#include <uapi/tovix/ptrace.h>
#include <uapi/tovix/sched.h>

namespace {

constexpr int kRead = 0, kWriteOld = 1, kReadDefault = 2, kWrite = 0x11;

long modify_ldt(int func, void *ptr, unsigned long count) { return sys(__NR_modify_ldt, func, L(ptr), (long)count); }

// A selector for LDT entry n at privilege 3.
constexpr unsigned int ldt_sel(unsigned int n) { return n << 3 | 4 | 3; }

user_desc data_desc(unsigned int entry, const volatile void *base)
{
    user_desc d = {};
    d.entry_number = entry;
    d.base_addr = (unsigned int)(unsigned long)base;
    d.limit = 0xfffff;
    d.seg_32bit = 1;
    d.limit_in_pages = 1;
    return d;
}

// A 4 GiB execute-only code segment at base.
user_desc code_desc(unsigned int entry, unsigned int base)
{
    user_desc d = data_desc(entry, nullptr);
    d.base_addr = base;
    d.contents = 2;
    d.read_exec_only = 1;
    return d;
}

long write_entry(const user_desc &d, int func = kWrite)
{
    user_desc copy = d;
    return modify_ldt(func, &copy, sizeof(copy));
}

// The 8-byte descriptor now in entry n (the table read whole up to it).
bool read_entry(unsigned int n, unsigned int *lo, unsigned int *hi)
{
    static unsigned int table[2 * 1024];
    if (n >= 1024 || modify_ldt(kRead, table, (n + 1) * 8) != (long)(n + 1) * 8)
        return false;
    *lo = table[2 * n];
    *hi = table[2 * n + 1];
    return true;
}

unsigned char big[9000];

// Argument checks, and what reading gives before and after the first entry.
int test_rules()
{
    user_desc d = data_desc(0, big);
    CHECK(modify_ldt(3, &d, sizeof(d)) == -ENOSYS);
    CHECK(modify_ldt(0x10, &d, sizeof(d)) == -ENOSYS);
    // No table yet: reading gives nothing and leaves the buffer alone.
    memset(big, 0xaa, sizeof(big));
    CHECK(modify_ldt(kRead, big, 100) == 0);
    CHECK(big[0] == 0xaa);
    // The default table: at most five empty entries.
    CHECK(modify_ldt(kReadDefault, big, 100) == 40);
    CHECK(big[39] == 0 && big[40] == 0xaa);
    CHECK(modify_ldt(kReadDefault, big, 3) == 3);

    struct {
        int func;
        unsigned int entry;
        unsigned int contents;
        unsigned int not_present;
        unsigned long count;
        long want;
    } const rows[] = {
        {kWrite, 0, 0, 0, 15, -EINVAL},       {kWrite, 0, 0, 0, 17, -EINVAL},
        {kWrite, 8192, 0, 0, 16, -EINVAL},    {kWriteOld, 0xffffffff, 0, 0, 16, -EINVAL},
        {kWriteOld, 5, 3, 0, 16, -EINVAL},    {kWriteOld, 5, 3, 1, 16, -EINVAL},
        {kWrite, 5, 3, 0, 16, -EINVAL},       {kWrite, 5, 3, 1, 16, 0},
        {kWrite, 0, 0, 0, 16, 0},
    };
    for (const auto &row : rows) {
        user_desc w = data_desc(row.entry, big);
        w.contents = row.contents;
        w.seg_not_present = row.not_present;
        if (modify_ldt(row.func, &w, row.count) != row.want) {
            print_num("entry", (long)row.entry);
            CHECK(modify_ldt(row.func, &w, row.count) == row.want);
        }
    }
    CHECK(modify_ldt(kWrite, nullptr, 16) == -EFAULT);
    CHECK(modify_ldt(kRead, (void *)0xC0000000, 16) == -EFAULT);

    // One page of 512 entries now: a short read is cut to the request, a
    // long one padded with zeros.
    memset(big, 0xaa, sizeof(big));
    CHECK(modify_ldt(kRead, big, 100) == 100);
    CHECK(big[100] == 0xaa);
    memset(big, 0xaa, sizeof(big));
    CHECK(modify_ldt(kRead, big, 5000) == 5000);
    bool tail_zero = true;
    for (int i = 4096; i < 5000; i++)
        tail_zero &= big[i] == 0;
    CHECK(tail_zero && big[5000] == 0xaa);
    // Entry 600 grows the table to 1024 entries and keeps entry 0.
    unsigned int lo0, hi0;
    CHECK(read_entry(0, &lo0, &hi0) && hi0 != 0);
    CHECK(write_entry(data_desc(600, big)) == 0);
    unsigned int lo, hi;
    CHECK(read_entry(0, &lo, &hi) && lo == lo0 && hi == hi0);
    memset(big, 0xaa, sizeof(big));
    CHECK(modify_ldt(kRead, big, 9000) == 9000);
    CHECK(big[8191] == 0 && big[8192] == 0 && big[8999] == 0);
    return 0;
}

// The descriptor a description becomes, and which descriptions clear
// their entry.
int test_conversion()
{
    user_desc d = {};
    d.entry_number = 3;
    d.base_addr = 0x12345678;
    d.limit = 0xabcde;
    d.seg_32bit = 1;
    d.limit_in_pages = 1;
    d.useable = 1;
    user_desc zero_base = {};
    zero_base.entry_number = 3;
    zero_base.seg_32bit = 1;
    user_desc empty = {};
    empty.entry_number = 3;
    empty.read_exec_only = 1;
    empty.seg_not_present = 1;
    user_desc code = d;
    code.contents = 2;
    code.read_exec_only = 1;
    code.seg_32bit = 0;
    struct {
        const char *what;
        const user_desc *desc;
        int func;
        unsigned int lo, hi;
    } const rows[] = {
        {"data", &d, kWrite, 0x5678bcde, 0x12daf234},
        // Old mode drops the software bit.
        {"data, old mode", &d, kWriteOld, 0x5678bcde, 0x12caf234},
        {"execute-only 16-bit code", &code, kWrite, 0x5678bcde, 0x129af834},
        // Base and limit 0: the new mode keeps a non-empty description...
        {"zero base and limit", &zero_base, kWrite, 0, 0x0040f200},
        // ... the old one clears it, as both clear an empty one.
        {"zero base and limit, old mode", &zero_base, kWriteOld, 0, 0},
        {"empty", &empty, kWrite, 0, 0},
    };
    for (const auto &row : rows) {
        CHECK(write_entry(data_desc(3, big)) == 0);
        unsigned int lo = 1, hi = 1;
        if (write_entry(*row.desc, row.func) != 0 || !read_entry(3, &lo, &hi) || lo != row.lo || hi != row.hi) {
            char buf[16];
            print(row.what);
            print(": 0x");
            print(utoa(hi, buf, 16));
            print(" 0x");
            print(utoa(lo, buf, 16));
            print("\n");
            CHECK(lo == row.lo && hi == row.hi);
        }
    }
    return 0;
}

volatile unsigned int block_a[4] = {0x1111aaaa, 0x1111bbbb, 0, 0};
volatile unsigned int block_b[4] = {0x2222aaaa, 0x2222bbbb, 0, 0};

void load_fs(unsigned int sel) { __asm__ __volatile__("movl %0, %%fs" : : "r"(sel)); }
unsigned int fs_word(unsigned int off)
{
    unsigned int v;
    __asm__ __volatile__("movl %%fs:(%1), %0" : "=r"(v) : "r"(off));
    return v;
}
void load_gs(unsigned int sel) { __asm__ __volatile__("movl %0, %%gs" : : "r"(sel)); }
unsigned int gs_word()
{
    unsigned int v;
    __asm__ __volatile__("movl %%gs:4, %0" : "=r"(v));
    return v;
}

// A data segment based on block_a in entry 1, read through FS and GS; a
// partner process uses the same selector for block_b, and the two switch
// back and forth: each keeps seeing its own.
int test_data_segment_across_switches()
{
    CHECK(write_entry(data_desc(1, block_a)) == 0);
    load_fs(ldt_sel(1));
    load_gs(ldt_sel(1));
    CHECK(fs_word(0) == 0x1111aaaa && fs_word(4) == 0x1111bbbb && gs_word() == 0x1111bbbb);
    long pid = sys_fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        if (write_entry(data_desc(1, block_b)) != 0)
            sys_exit(2);
        load_fs(ldt_sel(1));
        for (int i = 0; i < 2000; i++) {
            if (fs_word(0) != 0x2222aaaa)
                sys_exit(3);
            sys_yield();
        }
        sys_exit(0);
    }
    for (int i = 0; i < 2000; i++) {
        CHECK(fs_word(0) == 0x1111aaaa && gs_word() == 0x1111bbbb);
        sys_yield();
    }
    int status;
    CHECK(sys_wait4((int)pid, &status, 0) == pid && status == 0);
    return 0;
}

// Fork copies the table: the child sees the parent's entries, and its
// own changes stay its own.
int test_fork_copies()
{
    CHECK(write_entry(data_desc(1, block_a)) == 0);
    CHECK(write_entry(data_desc(700, block_b)) == 0);
    load_fs(ldt_sel(1));
    long pid = sys_fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        if (fs_word(0) != 0x1111aaaa)
            sys_exit(2);
        load_fs(ldt_sel(700));
        if (fs_word(4) != 0x2222bbbb)
            sys_exit(3);
        if (write_entry(data_desc(1, block_b)) != 0)
            sys_exit(4);
        load_fs(ldt_sel(1));
        sys_exit(fs_word(0) == 0x2222aaaa ? 0 : 5);
    }
    int status;
    CHECK(sys_wait4((int)pid, &status, 0) == pid && status == 0);
    load_fs(ldt_sel(1));
    CHECK(fs_word(0) == 0x1111aaaa);
    return 0;
}

volatile u32 reader_done;
volatile int reader_result;
volatile int stop_reading;
unsigned char reader_stack[16384] __attribute__((aligned(16)));

int reader(void *)
{
    // The threads share one table: this entry is the main thread's to see.
    if (write_entry(data_desc(4, block_b)) != 0) {
        reader_result = 2;
        return 0;
    }
    while (!stop_reading) {
        load_fs(ldt_sel(1));
        if (fs_word(0) != 0x1111aaaa) {
            reader_result = 3;
            return 0;
        }
        sys_yield();
    }
    reader_result = 1;
    return 0;
}

// One table for all threads of a process: it grows (a new array each
// time, the old one freed) while another thread keeps loading selectors
// from it.
int test_threads_share_a_growing_table()
{
    CHECK(write_entry(data_desc(1, block_a)) == 0);
    reader_done = 1;
    long t = spawn_thread(reader, nullptr, reader_stack, sizeof(reader_stack), CLONE_CHILD_CLEARTID, &reader_done);
    CHECK(t > 0);
    static constexpr unsigned int entries[] = {600, 1500, 3000, 5000, 8191};
    for (unsigned int e : entries) {
        for (int i = 0; i < 50; i++)
            sys_yield();
        CHECK(write_entry(data_desc(e, block_b)) == 0);
    }
    for (int i = 0; i < 50; i++)
        sys_yield();
    stop_reading = 1;
    for (int i = 0; i < 3000 && reader_done; i++)
        sleep_ms(5);
    CHECK(!reader_done && reader_result == 1);
    load_fs(ldt_sel(4));
    CHECK(fs_word(4) == 0x2222bbbb);
    load_fs(ldt_sel(8191));
    CHECK(fs_word(0) == 0x2222aaaa);
    memset(big, 0xaa, sizeof(big));
    CHECK(modify_ldt(kRead, big, 8) == 8);
    return 0;
}

// Run by exec from exec_drops: a new program starts without a table.
int test_fresh_program_has_none()
{
    char buf[64];
    memset(buf, 0xaa, sizeof(buf));
    CHECK(modify_ldt(kRead, buf, sizeof(buf)) == 0);
    return 0;
}

int test_exec_drops()
{
    CHECK(write_entry(data_desc(1, block_a)) == 0);
    const char *const argv[] = {"t_ldt", "fresh_program_has_none", nullptr};
    const char *const envp[] = {nullptr};
    int status = run_program("/bin/t_ldt", argv, envp);
    CHECK(exited_with(status, 0));
    return 0;
}

// A far call into a 32-bit code segment whose base is the page holding
// far_target: EIP inside it is the offset from that base, which the
// callee reports (call/pop), and lret comes back to the flat segment.
extern "C" void far_target();
__asm__(".pushsection .text\n"
        ".balign 16\n"
        ".globl far_target\n"
        "far_target:\n"
        "    call 1f\n"
        "1:  popl %eax\n"
        "    lret\n"
        ".popsection\n");

int test_far_call_through_code_segment()
{
    unsigned long target = (unsigned long)far_target;
    unsigned long base = target & ~0xffful;
    CHECK(write_entry(code_desc(9, (unsigned int)base)) == 0);
    struct {
        unsigned int offset;
        unsigned short sel;
    } __attribute__((packed)) far = {(unsigned int)(target - base), (unsigned short)ldt_sel(9)};
    for (int i = 0; i < 3; i++) {
        unsigned int eip;
        __asm__ __volatile__("lcall *%1" : "=a"(eip) : "m"(far) : "memory");
        CHECK(eip == target - base + 5);
        sys_yield();
    }
    return 0;
}

// Stops itself (kill with SIGSTOP), then makes the far call through the
// 6-byte pointer at its second argument; the labels mark the far call and
// the instruction after it.
extern "C" void stop_then_far_call(long pid, const void *far);
extern "C" char stepped_lcall[], stepped_back[];
__asm__(".pushsection .text\n"
        ".globl stop_then_far_call, stepped_lcall, stepped_back\n"
        "stop_then_far_call:\n"
        "    pushl %ebx\n"
        "    movl 8(%esp), %ebx\n"
        "    movl 12(%esp), %edx\n"
        "    movl $37, %eax\n"
        "    movl $19, %ecx\n"
        "    int $0x80\n"
        "stepped_lcall:\n"
        "    lcall *(%edx)\n"
        "stepped_back:\n"
        "    popl %ebx\n"
        "    ret\n"
        ".popsection\n");

long ptrace_req(long req, long pid, unsigned long addr = 0, unsigned long data = 0)
{
    return sys(__NR_ptrace, req, pid, (long)addr, (long)data);
}

// The tracee of far_call_single_stepped: far_target reached through a
// segment whose base puts the bare offset inside a page of POPF bytes, so
// a step that looked for the instruction at the offset alone would take
// it for one that sets TF itself and give the step's TF to the program.
[[noreturn]] void stepped_far_call_tracee(unsigned long *offset_out)
{
    sys_alarm(15);
    if (ptrace_req(PTRACE_TRACEME, 0) != 0)
        sys_exit(20);
    unsigned long target = (unsigned long)far_target;
    auto *decoy = (unsigned char *)sys_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if ((unsigned long)decoy >= 0xfffff000ul)
        sys_exit(21);
    memset(decoy, 0x9d, 8192);
    unsigned long offset = (unsigned long)decoy + (target & 0xfff);
    *offset_out = offset;
    if (write_entry(code_desc(9, (unsigned int)(target - offset))) != 0)
        sys_exit(22);
    struct {
        unsigned int offset;
        unsigned short sel;
    } __attribute__((packed)) far = {(unsigned int)offset, (unsigned short)ldt_sel(9)};
    stop_then_far_call(sys_getpid(), &far);
    sys_exit(0);
}

volatile unsigned long stepped_offset;

// A tracer single-steps the far call: one stop per instruction, the three
// inside the segment (call, pop, lret) with CS the LDT selector and EIP
// the offset from the segment's base, then back in the flat segment after
// the call.  The tracer's TF stays hidden at every stop, and the program
// runs on untrapped once continued.
int test_far_call_single_stepped()
{
    long pid = sys_fork();
    CHECK(pid >= 0);
    if (pid == 0)
        stepped_far_call_tracee((unsigned long *)&stepped_offset);
    int st = -1;
    CHECK(sys_wait4((int)pid, &st, 0) == pid && stopped_by(st, SIGSTOP));
    unsigned long offset = 0, flat_cs = 0, ip = 0;
    CHECK(ptrace_req(PTRACE_PEEKDATA, pid, (unsigned long)&stepped_offset, (unsigned long)&offset) == 0);
    CHECK(ptrace_req(PTRACE_PEEKUSR, pid, 52, (unsigned long)&flat_cs) == 0);
    CHECK(ptrace_req(PTRACE_PEEKUSR, pid, 48, (unsigned long)&ip) == 0);
    CHECK(ip == (unsigned long)stepped_lcall);
    struct {
        unsigned long cs, ip;
    } const stops[] = {
        {ldt_sel(9), offset},                     // the call's target
        {ldt_sel(9), offset + 5},                 // after the near call
        {ldt_sel(9), offset + 6},                 // after the pop
        {flat_cs, (unsigned long)stepped_back},   // after the far return
    };
    for (const auto &want : stops) {
        CHECK(ptrace_req(PTRACE_SINGLESTEP, pid, 0, 0) == 0);
        CHECK(sys_wait4((int)pid, &st, 0) == pid && stopped_by(st, SIGTRAP));
        unsigned long cs = 0, flags = 0;
        CHECK(ptrace_req(PTRACE_PEEKUSR, pid, 52, (unsigned long)&cs) == 0);
        CHECK(ptrace_req(PTRACE_PEEKUSR, pid, 48, (unsigned long)&ip) == 0);
        CHECK(ptrace_req(PTRACE_PEEKUSR, pid, 56, (unsigned long)&flags) == 0);
        if (cs != want.cs || ip != want.ip || (flags & 0x100)) {
            char buf[16];
            print("stop at cs 0x");
            print(utoa(cs, buf, 16));
            print(" ip 0x");
            print(utoa(ip, buf, 16));
            print(" flags 0x");
            print(utoa(flags, buf, 16));
            print("\n");
            CHECK(cs == want.cs && ip == want.ip && !(flags & 0x100));
        }
    }
    // The pop took the near call's return address, an offset too.
    unsigned long ax = 0;
    CHECK(ptrace_req(PTRACE_PEEKUSR, pid, 24, (unsigned long)&ax) == 0 && ax == offset + 5);
    CHECK(ptrace_req(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(sys_wait4((int)pid, &st, 0) == pid && exited_with(st, 0));
    return 0;
}

// A load through a null pointer, made from a code segment whose base is
// not 0.  The fault handler looks at the faulting instruction to tell a
// prefetch apart (those are retried, never reported); it must look where
// the instruction really is, the segment's base added.  At the address
// the bare offset names lies a prefetch: read there, the fault would be
// retried for ever instead of ending in SIGSEGV.
extern "C" void far_fault();
__asm__(".pushsection .text\n"
        ".balign 16\n"
        ".globl far_fault\n"
        "far_fault:\n"
        "    movl (%ecx), %eax\n"
        "    lret\n"
        ".popsection\n");

int fault_in_segment(long)
{
    unsigned long target = (unsigned long)far_fault;
    auto *decoy = (unsigned char *)sys_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if ((unsigned long)decoy >= 0xfffff000ul)
        return 2;
    unsigned long offset = (unsigned long)decoy + (target & 0xfff);
    // prefetchnta (%eax)
    decoy[target & 0xfff] = 0x0f;
    decoy[(target & 0xfff) + 1] = 0x18;
    decoy[(target & 0xfff) + 2] = 0x00;
    if (write_entry(code_desc(11, (unsigned int)(target - offset))) != 0)
        return 3;
    struct {
        unsigned int offset;
        unsigned short sel;
    } __attribute__((packed)) far = {(unsigned int)offset, (unsigned short)ldt_sel(11)};
    __asm__ __volatile__("lcall *%0" : : "m"(far), "c"(0) : "eax", "memory");
    return 4;
}

int test_fault_in_based_code_segment()
{
    CHECK(killed_by(reap(spawn(fault_in_segment)), SIGSEGV));
    return 0;
}

// One round on a borrowed stack segment: SS = sel and ESP = esp, a user-mode
// spin of `spins` turns (where timer interrupts land), then system call nr.
// Nothing touches the stack meanwhile.  Returns ESP as the program saw it
// after the first return that changed it, else after the call.
extern "C" unsigned int ldt_stack_round(unsigned int sel, unsigned int esp, unsigned int spins, unsigned int nr);
__asm__(".pushsection .text\n"
        ".globl ldt_stack_round\n"
        "ldt_stack_round:\n"
        "    pushl %ebp\n"
        "    pushl %ebx\n"
        "    pushl %esi\n"
        "    pushl %edi\n"
        "    movl 20(%esp), %eax\n"
        "    movl 24(%esp), %esi\n"
        "    movl 28(%esp), %ecx\n"
        "    movl 32(%esp), %edi\n"
        "    movl %esp, ldt_round_esp\n"
        "    movl %ss, %edx\n"
        "    movl %edx, ldt_round_ss\n"
        "    movl %eax, %ss\n"
        "    movl %esi, %esp\n"
        "1:  cmpl %esi, %esp\n"
        "    jne 2f\n"
        "    decl %ecx\n"
        "    jnz 1b\n"
        "    movl %edi, %eax\n"
        "    int $0x80\n"
        "2:  movl %esp, %eax\n"
        "    movl ldt_round_ss, %edx\n"
        "    movl %edx, %ss\n"
        "    movl ldt_round_esp, %esp\n"
        "    popl %edi\n"
        "    popl %esi\n"
        "    popl %ebx\n"
        "    popl %ebp\n"
        "    ret\n"
        ".popsection\n"
        ".pushsection .bss\n"
        ".balign 4\n"
        "ldt_round_esp: .long 0\n"
        "ldt_round_ss: .long 0\n"
        ".popsection\n");

// A 16-bit stack segment in the LDT: every return to user mode (system
// calls, a switch away and back, timer interrupts in the spin) leaves the
// whole of ESP as the program had it, its high half included.
int test_16bit_stack_segment_keeps_esp()
{
    user_desc d = {};
    d.entry_number = 2;
    d.base_addr = (unsigned int)(unsigned long)big;
    d.limit = 0xffff;
    CHECK(write_entry(d) == 0);
    static constexpr unsigned int esps[] = {0x5a5a1230, 0x0001fffc};
    static constexpr unsigned int calls[] = {__NR_getpid, __NR_sched_yield};
    for (unsigned int esp : esps) {
        for (unsigned int round = 0; round < 16; round++) {
            unsigned int seen = ldt_stack_round(ldt_sel(2), esp, 200000, calls[round % 2]);
            if (seen != esp) {
                char buf[16];
                print("ESP after the return: 0x");
                print(utoa(seen, buf, 16));
                print("\n");
                CHECK(seen == esp);
            }
        }
    }
    return 0;
}

} // namespace

CASES({"rules", test_rules}, {"conversion", test_conversion},
      {"data_segment_across_switches", test_data_segment_across_switches}, {"fork_copies", test_fork_copies},
      {"threads_share_a_growing_table", test_threads_share_a_growing_table},
      {"fresh_program_has_none", test_fresh_program_has_none}, {"exec_drops", test_exec_drops},
      {"far_call_through_code_segment", test_far_call_through_code_segment},
      {"fault_in_based_code_segment", test_fault_in_based_code_segment},
      {"far_call_single_stepped", test_far_call_single_stepped},
      {"16bit_stack_segment_keeps_esp", test_16bit_stack_segment_keeps_esp})
