// Real-mode code run through vm86old and vm86: a snippet at 0x1000:0x0100
// (linear 0x10100), its stack at the top of the same 64 KiB segment.  The
// privileged instructions it runs are emulated against the virtual
// interrupt flag, whose visible bits depend on the cpu_type; software
// interrupts go through a real-mode vector table at linear 0 (mapped with
// vm.mmap_min_addr at 0 for the while) or back to the caller; the call's
// return code says why vm86 mode ended.  Each snippet ends in HLT, which
// is never emulated: code 1 with IP left on it.
#include "runtime/ulib.h"

#include <uapi/tovix/auxvec.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/vm86.h>

namespace {

constexpr unsigned long kSeg = 0x1000;
constexpr unsigned long kBase = kSeg << 4;
constexpr unsigned long kCodeIp = 0x100;
constexpr unsigned long kSp = 0xfff0;
constexpr unsigned long kVIF = 0x80000, kVIP = 0x100000, kTF = 0x100;
constexpr int kEnterOld = 0, kEnterPlus = 1;

// Hidden from the compiler, which takes address 0 for a null pointer.
unsigned char *lin(unsigned long addr)
{
    __asm__("" : "+r"(addr));
    return reinterpret_cast<unsigned char *>(addr);
}
unsigned short word_at(unsigned long addr) { return (unsigned short)(lin(addr)[0] | lin(addr)[1] << 8); }
unsigned long long_at(unsigned long addr) { return word_at(addr) | (unsigned long)word_at(addr + 2) << 16; }

bool map_fixed(unsigned long addr, unsigned long len)
{
    void *p = sys_mmap(reinterpret_cast<void *>(addr), len, PROT_READ | PROT_WRITE | PROT_EXEC,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED);
    return p == reinterpret_cast<void *>(addr);
}

bool map_segment() { return map_fixed(kBase, 0x10000); }

// The real-mode vector table needs the lowest page, below the usual
// mmap_min_addr: lowered as root for the mapping and set back at once.
bool write_min_addr(const char *v)
{
    long fd = sys_open("/proc/sys/vm/mmap_min_addr", 1 /* O_WRONLY */);
    if (fd < 0)
        return false;
    bool ok = sys_write((int)fd, v, strlen(v)) == (long)strlen(v);
    sys_close((int)fd);
    return ok;
}
bool map_vector_table()
{
    char old[32] = {};
    if (read_file("/proc/sys/vm/mmap_min_addr", old, sizeof(old) - 1) <= 0 || !write_min_addr("0\n"))
        return false;
    bool ok = map_fixed(0, 0x1000);
    return write_min_addr(old) && ok;
}
void set_vector(int n, unsigned short seg, unsigned short off)
{
    lin(n * 4)[0] = (unsigned char)off;
    lin(n * 4)[1] = (unsigned char)(off >> 8);
    lin(n * 4)[2] = (unsigned char)seg;
    lin(n * 4)[3] = (unsigned char)(seg >> 8);
}

vm86plus_struct block(unsigned long cpu_type, unsigned long eflags = 0)
{
    vm86plus_struct b;
    memset(&b, 0, sizeof(b));
    b.regs.cs = b.regs.ss = b.regs.ds = b.regs.es = (unsigned short)kSeg;
    b.regs.eip = kCodeIp;
    b.regs.esp = kSp;
    b.regs.eflags = (long)eflags;
    b.cpu_type = cpu_type;
    return b;
}

void load(unsigned long ip, const unsigned char *code, size_t n) { memcpy(lin(kBase + ip), code, n); }

long enter(vm86plus_struct &b, int how)
{
    if (how == kEnterPlus)
        return sys(__NR_vm86, VM86_ENTER, L(&b));
    return sys(__NR_vm86old, L(&b));
}

void report(const char *what, unsigned long v)
{
    char buf[16];
    print(what);
    print(" 0x");
    print(utoa(v, buf, 16));
    print("\n");
}

// ---- cases

int test_install_check_and_bad_block()
{
    CHECK(sys(__NR_vm86, VM86_PLUS_INSTALL_CHECK, 0x12345) == 0);
    CHECK(sys(__NR_vm86old, 0) == -EFAULT);
    CHECK(sys(__NR_vm86, VM86_ENTER, 0x10) == -EFAULT);
    // A block that ends past the mapping: the whole of it must be read.
    void *page = sys_mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK(sys_munmap(static_cast<char *>(page) + 0x1000, 0x1000) == 0);
    CHECK(sys(__NR_vm86old, L(static_cast<char *>(page) + 0x1000 - 100)) == -EFAULT);
    CHECK(sys(__NR_vm86, VM86_ENTER, L(static_cast<char *>(page) + 0x1000 - 170)) == -EFAULT);
    return 0;
}

// PUSHF shows the program's flags under 0xDFF, IF from the virtual IF and
// IOPL 3, and of the virtual flags only those its cpu_type lets it own.
int test_pushf_by_cpu_type()
{
    CHECK(map_segment());
    struct {
        unsigned long cpu_type;
        bool wide;
        unsigned long eflags;
        unsigned long shown;
    } const rows[] = {
        {CPU_286, true, 0x247000 | kVIF | 0x1, 0x3203},
        {CPU_286, true, 0x247000 | 0x1, 0x3003},
        {CPU_386, true, 0x247000 | kVIF, 0x7202},
        {CPU_486, true, 0x247000 | kVIF | 0x80, 0x47282},
        {CPU_586, true, 0x247000 | kVIF, 0x247202},
        {6, true, 0x247000 | kVIF | 0x800, 0x247a02},
        {6, true, 0x000000 | kVIF, 0x3202},
        {CPU_586, false, 0x247000 | kVIF, 0x7202},
    };
    for (const auto &row : rows) {
        static const unsigned char wide[] = {0x66, 0x9c, 0xf4};
        static const unsigned char narrow[] = {0x9c, 0xf4, 0xf4};
        load(kCodeIp, row.wide ? wide : narrow, 3);
        vm86plus_struct b = block(row.cpu_type, row.eflags);
        CHECK(enter(b, kEnterOld) == VM86_UNKNOWN);
        CHECK((unsigned long)b.regs.eip == kCodeIp + (row.wide ? 2 : 1));
        CHECK((unsigned long)b.regs.esp == kSp - (row.wide ? 4 : 2));
        unsigned long shown = row.wide ? long_at(kBase + kSp - 4) : word_at(kBase + kSp - 2);
        if (shown != row.shown) {
            report("pushed flags", shown);
            CHECK(shown == row.shown);
        }
    }
    return 0;
}

// POPF and IRET change, of the virtual flags, VIF and the bits the
// cpu_type allows; without 0x66 only the low 16 bits.  The flags written
// back are the program's view: the real flags with those bits in place.
int test_popf_iret_by_cpu_type()
{
    CHECK(map_segment());
    constexpr unsigned long kOwnable = 0x247000;
    struct {
        const char *name;
        unsigned char code[16];
        size_t len;
        unsigned long cpu_type;
        unsigned long set; // of kOwnable | kVIF, the bits the program then holds
    } const rows[] = {
        // mov eax, 0x00247201; push eax; popf (32-bit); hlt
        {"popf32 286", {0x66, 0xb8, 0x01, 0x72, 0x24, 0x00, 0x66, 0x50, 0x66, 0x9d, 0xf4}, 11, CPU_286, kVIF},
        {"popf32 386", {0x66, 0xb8, 0x01, 0x72, 0x24, 0x00, 0x66, 0x50, 0x66, 0x9d, 0xf4}, 11, CPU_386, kVIF | 0x7000},
        {"popf32 486", {0x66, 0xb8, 0x01, 0x72, 0x24, 0x00, 0x66, 0x50, 0x66, 0x9d, 0xf4}, 11, CPU_486, kVIF | 0x47000},
        {"popf32 586", {0x66, 0xb8, 0x01, 0x72, 0x24, 0x00, 0x66, 0x50, 0x66, 0x9d, 0xf4}, 11, CPU_586, kVIF | 0x247000},
        // the same value through the 16-bit POPF: only NT and IOPL reachable
        {"popf16 586", {0x66, 0xb8, 0x01, 0x72, 0x24, 0x00, 0x50, 0x9d, 0xf4}, 9, CPU_586, kVIF | 0x7000},
        // mov ax, 0x0001; push ax; popf; hlt: VIF off again
        {"popf16 clears", {0xb8, 0x01, 0x00, 0x50, 0x9d, 0xf4}, 6, CPU_586, 0},
        // push 0x7201 (flags); push cs; push 0x0120 (ip); iret; at 0x120: hlt
        {"iret16 586", {0xb8, 0x01, 0x72, 0x50, 0x0e, 0xb8, 0x20, 0x01, 0x50, 0xcf}, 10, CPU_586, kVIF | 0x7000},
        {"iret16 286", {0xb8, 0x01, 0x72, 0x50, 0x0e, 0xb8, 0x20, 0x01, 0x50, 0xcf}, 10, CPU_286, kVIF},
    };
    for (const auto &row : rows) {
        memset(lin(kBase + kCodeIp), 0xf4, 0x40);
        load(kCodeIp, row.code, row.len);
        vm86plus_struct b = block(row.cpu_type, 0);
        long rc = enter(b, kEnterOld);
        unsigned long got = (unsigned long)b.regs.eflags & (kOwnable | kVIF);
        if (rc != VM86_UNKNOWN || got != row.set || !(b.regs.eflags & 1)) {
            print(row.name);
            report(": return code", (unsigned long)rc);
            report("eflags", (unsigned long)b.regs.eflags);
            CHECK(false);
        }
        CHECK(b.regs.esp == (long)kSp);
        if (row.code[row.len - 1] == 0xcf)
            CHECK(b.regs.eip == 0x120);
    }
    return 0;
}

// CLI and STI move only the virtual flag; STI while VIP is set ends the
// call at once with code 3 and VIF already set; with force_return_for_pic
// an emulated instruction with virtual interrupts on ends it with code 4.
int test_cli_sti_and_pic_returns()
{
    CHECK(map_segment());
    // sti; pushf; cli; pushf; hlt
    static const unsigned char cli_sti[] = {0xfb, 0x9c, 0xfa, 0x9c, 0xf4};
    load(kCodeIp, cli_sti, sizeof(cli_sti));
    vm86plus_struct b = block(CPU_586, 0);
    CHECK(enter(b, kEnterOld) == VM86_UNKNOWN);
    CHECK(word_at(kBase + kSp - 2) & 0x200);
    CHECK(!(word_at(kBase + kSp - 4) & 0x200));
    CHECK(!(b.regs.eflags & kVIF));

    b = block(CPU_586, kVIP);
    CHECK(enter(b, kEnterOld) == VM86_STI);
    CHECK(b.regs.eflags & kVIF);
    CHECK(b.regs.eip == (long)kCodeIp + 1);

    for (int how = kEnterOld; how <= kEnterPlus; how++) {
        b = block(CPU_586, kVIF);
        b.vm86plus.force_return_for_pic = 1;
        // vm86old has no such field: the snippet runs on to the HLT.
        // vm86 stops after the first emulated instruction, the STI.
        long want = how == kEnterPlus ? VM86_PICRETURN : VM86_UNKNOWN;
        CHECK(enter(b, how) == want);
        CHECK(b.regs.eip == (long)kCodeIp + (how == kEnterPlus ? 1 : 4));
    }
    return 0;
}

// Software interrupts: through the table at 0 to a handler that returns
// with IRET, or back to the caller with code 2 and the number.
int test_int_through_vector_table()
{
    CHECK(map_segment());
    CHECK(map_vector_table());
    // handler at 0x1000:0x0200: mov bx, 0x1234; iret
    static const unsigned char handler[] = {0xbb, 0x34, 0x12, 0xcf};
    load(0x200, handler, sizeof(handler));
    set_vector(0x40, (unsigned short)kSeg, 0x200);
    set_vector(0x41, 0xf000, 0x200);
    set_vector(0x21, (unsigned short)kSeg, 0x200);
    // int 0x40; pushf; hlt
    static const unsigned char code[] = {0xcd, 0x40, 0xf4};
    load(kCodeIp, code, sizeof(code));
    vm86plus_struct b = block(CPU_586, kVIF);
    CHECK(enter(b, kEnterOld) == VM86_UNKNOWN);
    CHECK(b.regs.ebx == 0x1234);
    CHECK(b.regs.eip == (long)kCodeIp + 2);
    CHECK(b.regs.esp == (long)kSp);
    CHECK(b.regs.cs == kSeg);
    // What the INT pushed: flags (IF from VIF), CS, IP after the INT.
    CHECK(word_at(kBase + kSp - 2) & 0x200);
    CHECK(word_at(kBase + kSp - 4) == kSeg);
    CHECK(word_at(kBase + kSp - 6) == kCodeIp + 2);
    // The IRET brought VIF back.
    CHECK(b.regs.eflags & kVIF);

    struct {
        const char *name;
        unsigned char vector;
        unsigned long ah;
        int how;
        int what; // 0 plain, 1 int_revectored, 2 int21_revectored, 3 debugger table
        long want;
    } const rows[] = {
        {"vector into the BIOS", 0x41, 0, kEnterOld, 0, 0x4102},
        {"revectored", 0x40, 0, kEnterOld, 1, 0x4002},
        {"int21 ah revectored", 0x21, 0x30, kEnterOld, 2, 0x2102},
        {"int21 other ah", 0x21, 0x31, kEnterOld, 2, VM86_UNKNOWN},
        {"debugger wants it", 0x40, 0, kEnterPlus, 3, 0x4002},
        {"debugger table ignored by vm86old", 0x40, 0, kEnterOld, 3, VM86_UNKNOWN},
    };
    for (const auto &row : rows) {
        unsigned char c[] = {0xcd, row.vector, 0xf4};
        load(kCodeIp, c, sizeof(c));
        b = block(CPU_586, kVIF);
        b.regs.eax = (long)(row.ah << 8);
        if (row.what == 1)
            b.int_revectored.__map[row.vector >> 5] |= 1u << (row.vector & 31);
        if (row.what == 2)
            b.int21_revectored.__map[0x30 >> 5] |= 1u << (0x30 & 31);
        if (row.what == 3) {
            b.vm86plus.vm86dbg_active = 1;
            b.vm86plus.vm86dbg_intxxtab[row.vector >> 3] |= (unsigned char)(1 << (row.vector & 7));
        }
        long rc = enter(b, row.how);
        if (rc != row.want) {
            print(row.name);
            report(": return code", (unsigned long)rc);
            CHECK(rc == row.want);
        }
        if (rc != VM86_UNKNOWN) {
            // Handed back untouched: IP after the INT, nothing pushed.
            CHECK(b.regs.eip == (long)kCodeIp + 2);
            CHECK(b.regs.esp == (long)kSp);
        }
    }

    // Code running in the BIOS segment hands every INT back.
    CHECK(map_fixed(0xf0000, 0x1000));
    lin(0xf0000)[0] = 0xcd;
    lin(0xf0000)[1] = 0x40;
    b = block(CPU_586, kVIF);
    b.regs.cs = 0xf000;
    b.regs.eip = 0;
    CHECK(enter(b, kEnterOld) == 0x4002);

    // A divide error in a vm86plus program goes through vector 0:
    // mov bl, 0; div bl; at 0x1000:0x0300: mov cx, 0x5678; hlt
    static const unsigned char div0[] = {0xb3, 0x00, 0xf6, 0xf3, 0xf4};
    static const unsigned char de_handler[] = {0xb9, 0x78, 0x56, 0xf4};
    load(kCodeIp, div0, sizeof(div0));
    load(0x300, de_handler, sizeof(de_handler));
    set_vector(0, (unsigned short)kSeg, 0x300);
    b = block(CPU_586, kVIF);
    CHECK(enter(b, kEnterPlus) == VM86_UNKNOWN);
    CHECK(b.regs.ecx == 0x5678);
    CHECK(b.regs.eip == 0x303);
    CHECK(word_at(kBase + kSp - 6) == kCodeIp + 2); // the faulting DIV
    return 0;
}

// Without a readable table the INT goes back to the caller.
int test_int_without_table()
{
    CHECK(map_segment());
    static const unsigned char code[] = {0xcd, 0x40, 0xf4};
    load(kCodeIp, code, sizeof(code));
    vm86plus_struct b = block(CPU_586, kVIF);
    CHECK(enter(b, kEnterOld) == 0x4002);
    return 0;
}

// Instructions the emulation does not know, and prefix runs longer than
// any instruction, end the call with code 1 and IP on the first prefix.
int test_unknown_and_prefix_bound()
{
    CHECK(map_segment());
    struct {
        const char *name;
        int prefixes;
        unsigned char op;
        unsigned long ip_after; // relative to kCodeIp; 0: left on the first prefix
        unsigned long sp_after;
    } const rows[] = {
        {"hlt", 0, 0xf4, 0, kSp},
        {"cs hlt", 1, 0xf4, 0, kSp},
        {"in al, dx", 2, 0xec, 0, kSp},
        // 14 prefixes and the opcode: 15 bytes, still an instruction
        {"pushf after 14 prefixes", 14, 0x9c, 15, kSp - 2},
        {"pushf after 15 prefixes", 15, 0x9c, 0, kSp},
        {"pushf after 40 prefixes", 40, 0x9c, 0, kSp},
    };
    for (const auto &row : rows) {
        memset(lin(kBase + kCodeIp), 0x2e, row.prefixes);
        lin(kBase + kCodeIp + row.prefixes)[0] = row.op;
        lin(kBase + kCodeIp + row.prefixes + 1)[0] = 0xf4;
        vm86plus_struct b = block(CPU_586, kVIF);
        long rc = enter(b, kEnterOld);
        unsigned long want_ip = kCodeIp + row.ip_after;
        if (rc != VM86_UNKNOWN || (unsigned long)b.regs.eip != want_ip || (unsigned long)b.regs.esp != row.sp_after) {
            print(row.name);
            report(": return code", (unsigned long)rc);
            report("ip", (unsigned long)b.regs.eip);
            CHECK(false);
        }
    }
    // A whole segment of prefixes (CS:IP wraps round inside it).
    memset(lin(kBase), 0x3e, 0x10000);
    vm86plus_struct b = block(CPU_586, kVIF);
    CHECK(enter(b, kEnterOld) == VM86_UNKNOWN);
    CHECK(b.regs.eip == (long)kCodeIp);
    return 0;
}

// Screen-bitmap tracking: the video window's present pages turn read-only
// on entry, and each page the program writes gets its bit in the written-
// back screen_bitmap.  Without the flag the supplied bitmap comes back as
// it was.
int test_screen_bitmap()
{
    CHECK(map_segment());
    CHECK(map_fixed(0xa0000, 0x20000));
    lin(0xa0000)[0] = lin(0xa5000)[0] = lin(0xa7000)[0] = 1;
    // mov ax, 0xa000; mov es, ax; mov byte [es:0x5000], 0x77;
    // mov byte [es:0x3000], 0x55; mov byte [es:0], 0x33; hlt
    static const unsigned char code[] = {0xb8, 0x00, 0xa0, 0x8e, 0xc0, 0x26, 0xc6, 0x06, 0x00, 0x50, 0x77, 0x26,
                                         0xc6, 0x06, 0x00, 0x30, 0x55, 0x26, 0xc6, 0x06, 0x00, 0x00, 0x33, 0xf4};
    load(kCodeIp, code, sizeof(code));
    struct {
        unsigned long flags;
        unsigned long given;
        unsigned long want;
    } const rows[] = {
        {VM86_SCREEN_BITMAP, 0, (1ul << 0) | (1ul << 3) | (1ul << 5)},
        {0, 0x100, 0x100},
    };
    for (const auto &row : rows) {
        vm86plus_struct b = block(CPU_586, kVIF);
        b.flags = row.flags;
        b.screen_bitmap = row.given;
        CHECK(enter(b, kEnterOld) == VM86_UNKNOWN);
        CHECK(lin(0xa5000)[0] == 0x77 && lin(0xa3000)[0] == 0x55 && lin(0xa0000)[0] == 0x33);
        if (b.screen_bitmap != row.want) {
            report("screen_bitmap", b.screen_bitmap);
            CHECK(b.screen_bitmap == row.want);
        }
        lin(0xa5000)[0] = lin(0xa3000)[0] = lin(0xa0000)[0] = 0;
    }
    return 0;
}

// The same calls made through the vDSO's entry (SYSENTER where the
// processor has it): vm86 mode is left for the 32-bit caller the same
// way, and SYSENTER works again afterwards.
long vdso_call(long nr, long a, long b)
{
    unsigned long entry = getauxval(AT_SYSINFO);
    long ret;
    __asm__ __volatile__("call *%[e]" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), [e] "D"(entry) : "memory", "edx", "esi");
    return ret;
}

int test_through_vdso_entry()
{
    if (!getauxval(AT_SYSINFO))
        return 0; // booted with vdso=0: int 0x80 is the only entry
    CHECK(map_segment());
    // pushf; hlt
    static const unsigned char pushf[] = {0x9c, 0xf4};
    // mov ax, 0x0100; push ax; popf; nop; hlt: a debug trap after the NOP
    static const unsigned char step[] = {0xb8, 0x00, 0x01, 0x50, 0x9d, 0x90, 0xf4};
    for (int round = 0; round < 20; round++) {
        load(kCodeIp, pushf, sizeof(pushf));
        vm86plus_struct b = block(CPU_386, kVIF);
        CHECK(vdso_call(__NR_vm86old, L(&b), 0) == VM86_UNKNOWN);
        CHECK(word_at(kBase + kSp - 2) == 0x3202);
        load(kCodeIp, step, sizeof(step));
        b = block(CPU_586, kVIF);
        CHECK(vdso_call(__NR_vm86, VM86_ENTER, L(&b)) == 0x106);
        CHECK(b.regs.eip == (long)kCodeIp + 6);
        CHECK(vdso_call(__NR_getpid, 0, 0) == sys_getpid());
    }
    return 0;
}

volatile int usr1_seen, trap_seen;
void on_usr1(int) { usr1_seen = usr1_seen + 1; }
void on_trap(int) { trap_seen = trap_seen + 1; }

int pester_parent(long ppid)
{
    for (;;) {
        sys_kill((int)ppid, SIGUSR1);
        sleep_ms(20);
    }
}

// A signal while the program spins in vm86 mode ends the call with code 0
// after the handler ran; the written-back IP is the loop's.
int test_signal_during_vm86()
{
    CHECK(map_segment());
    CHECK(set_handler(SIGUSR1, reinterpret_cast<void *>(on_usr1), 0) == 0);
    static const unsigned char spin[] = {0xeb, 0xfe}; // jmp $
    load(kCodeIp, spin, sizeof(spin));
    for (int how = kEnterOld; how <= kEnterPlus; how++) {
        usr1_seen = 0;
        long child = spawn(pester_parent, sys_getpid());
        CHECK(child > 0);
        vm86plus_struct b = block(CPU_586, kVIF);
        b.regs.ebx = 0x55aa;
        long rc = 1;
        // The first signal may land before the call: the loop then spins
        // until the next.
        while (rc != VM86_SIGNAL || usr1_seen == 0) {
            rc = enter(b, how);
            CHECK(rc == VM86_SIGNAL || rc == -EINTR);
            b.regs.eip = kCodeIp;
        }
        sys_kill((int)child, SIGKILL);
        reap(child);
        CHECK(usr1_seen > 0);
        CHECK(b.regs.ebx == 0x55aa);
        CHECK(b.regs.cs == kSeg);
    }
    return 0;
}

// A program that sets TF through POPF traps after its next instruction:
// code 0x106 for vm86plus, SIGTRAP for a vm86old caller.  An emulated
// instruction run with TF already set is followed by the trap at once.
int test_single_step()
{
    CHECK(map_segment());
    CHECK(set_handler(SIGTRAP, reinterpret_cast<void *>(on_trap), 0) == 0);
    // mov ax, 0x0100; push ax; popf; nop; nop; hlt
    static const unsigned char code[] = {0xb8, 0x00, 0x01, 0x50, 0x9d, 0x90, 0x90, 0xf4};
    load(kCodeIp, code, sizeof(code));
    vm86plus_struct b = block(CPU_586, kVIF);
    CHECK(enter(b, kEnterPlus) == 0x106);
    CHECK(b.regs.eip == (long)kCodeIp + 6);
    CHECK(b.regs.eflags & kTF);

    trap_seen = 0;
    b = block(CPU_586, kVIF);
    CHECK(enter(b, kEnterOld) == VM86_SIGNAL);
    CHECK(trap_seen == 1);
    CHECK(b.regs.eip == (long)kCodeIp + 6);

    // TF set on entry: the emulated CLI itself is stepped over.
    static const unsigned char cli[] = {0xfa, 0xf4};
    load(kCodeIp, cli, sizeof(cli));
    b = block(CPU_586, kVIF | kTF);
    CHECK(enter(b, kEnterPlus) == 0x106);
    CHECK(b.regs.eip == (long)kCodeIp + 1);
    CHECK(!(b.regs.eflags & kVIF));
    return 0;
}

// A vm86 call cannot nest: from inside vm86 mode none can be made, and
// the state is clean for the next call after each return.
int test_back_to_back_calls()
{
    CHECK(map_segment());
    static const unsigned char code[] = {0x9c, 0xf4};
    load(kCodeIp, code, sizeof(code));
    for (int i = 0; i < 50; i++) {
        vm86plus_struct b = block(CPU_586, kVIF);
        CHECK(enter(b, i % 2 ? kEnterPlus : kEnterOld) == VM86_UNKNOWN);
    }
    // The 32-bit state survived: segments and a system call still work.
    CHECK(sys_getpid() > 0);
    return 0;
}

// Legacy IRQ lines: the checks on the request, ownership, collection of a
// line that never fired, and release when the owner dies.
int free_other(long irq) { return sys(__NR_vm86, VM86_FREE_IRQ, irq) == -EPERM ? 0 : 1; }
int take_and_die(long irq) { return sys(__NR_vm86, VM86_REQUEST_IRQ, irq) == irq ? 0 : 1; }

int test_irq_requests()
{
    struct {
        long arg;
        long want;
    } const refused[] = {
        {2, -EPERM}, {16, -EPERM}, {0, -EPERM}, {(9 << 8) | 10, -EPERM}, {(1 << 8) | 10, -EPERM}, {(32 << 8) | 10, -EPERM},
    };
    for (const auto &row : refused)
        CHECK(sys(__NR_vm86, VM86_REQUEST_IRQ, row.arg) == row.want);

    // Find a line no driver holds: a driver's line refuses with its own
    // error, not -EPERM.
    long irq = -1;
    for (long line = 15; line >= 3 && irq < 0; line--) {
        long rc = sys(__NR_vm86, VM86_REQUEST_IRQ, (SIGUSR1 << 8) | line);
        if (rc == line)
            irq = line;
        else
            CHECK(rc < 0 && rc != -EPERM);
    }
    CHECK(irq > 0);
    CHECK(sys(__NR_vm86, VM86_REQUEST_IRQ, irq) == -EPERM); // owned already
    CHECK(!(sys(__NR_vm86, VM86_GET_IRQ_BITS, 0) & (1 << irq)));
    CHECK(sys(__NR_vm86, VM86_GET_AND_RESET_IRQ, irq) == 0);
    CHECK(sys(__NR_vm86, VM86_GET_AND_RESET_IRQ, 2) == 0);
    CHECK(exited_with(reap(spawn(free_other, irq)), 0));
    CHECK(sys(__NR_vm86, VM86_FREE_IRQ, irq) == 0);
    CHECK(sys(__NR_vm86, VM86_FREE_IRQ, irq) == 0); // no owner
    CHECK(sys(__NR_vm86, VM86_FREE_IRQ, 1) == -EPERM);
    // Signal 0 binds without signalling; the line goes free with its
    // owner.
    CHECK(exited_with(reap(spawn(take_and_die, irq)), 0));
    CHECK(sys(__NR_vm86, VM86_REQUEST_IRQ, irq) == irq);
    CHECK(sys(__NR_vm86, VM86_FREE_IRQ, irq) == 0);
    return 0;
}

// Without CAP_SYS_ADMIN no line is handed out.
int test_irq_needs_privilege()
{
    CHECK(sys(__NR_setresuid, 1000, 1000, 1000) == 0);
    CHECK(sys(__NR_vm86, VM86_REQUEST_IRQ, 10) == -EPERM);
    CHECK(sys(__NR_vm86, VM86_PLUS_INSTALL_CHECK, 0) == 0);
    return 0;
}

} // namespace

CASES({"install_check_and_bad_block", test_install_check_and_bad_block}, {"pushf_by_cpu_type", test_pushf_by_cpu_type},
      {"popf_iret_by_cpu_type", test_popf_iret_by_cpu_type},
      {"cli_sti_and_pic_returns", test_cli_sti_and_pic_returns},
      {"int_through_vector_table", test_int_through_vector_table}, {"int_without_table", test_int_without_table},
      {"unknown_and_prefix_bound", test_unknown_and_prefix_bound}, {"signal_during_vm86", test_signal_during_vm86},
      {"single_step", test_single_step}, {"back_to_back_calls", test_back_to_back_calls},
      {"irq_requests", test_irq_requests}, {"irq_needs_privilege", test_irq_needs_privilege},
      {"screen_bitmap", test_screen_bitmap}, {"through_vdso_entry", test_through_vdso_entry})
