// System-call entry: the table's edges, the registers a call leaves alone,
// the vDSO's entry, the SYSENTER path as a hostile program uses it, and the
// vDSO itself (its image, time entries, areas and switch).
#include "runtime/ulib.h"
#include "vdso_lookup.h"

#include <uapi/tovix/elf.h>
#include <uapi/tovix/ldt.h>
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
// raw_sysenter_resume; EFLAGS as given (TF included) for the instruction,
// and as they were on arrival at raw_sysenter_resume.
struct raw_call {
    unsigned long nr, user_bp, flags, ret, flags_out;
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
        "pushfl\n\t"
        "popl %edx\n\t"
        "movl raw_saved_esp, %esp\n\t"
        "pushl $0x202\n\t"
        "popfl\n\t"
        "popl %ecx\n\t"
        "movl %eax, 12(%ecx)\n\t"
        "movl %edx, 16(%ecx)\n\t"
        "popl %edi\n\t"
        "popl %esi\n\t"
        "popl %ebx\n\t"
        "popl %ebp\n\t"
        "ret\n");

constexpr unsigned long kTF = 0x100, kNT = 0x4000, kAC = 0x40000;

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
    if (!vdso::expected())
        return false;
    const unsigned char *p = (const unsigned char *)getauxval(AT_SYSINFO);
    return p && !memcmp(p, "\x51\x52\x55\x89\xe5\x0f\x34", 7);
}

// Calls through the entry: results as by int 0x80, and every register but
// EAX, the sixth argument's EBP included, as it was.
int test_vsyscall_calls()
{
    if (!vdso::expected())
        return 0;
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
    if (!vdso::expected())
        return 0;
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
    uc->uc_mcontext.sp = raw_saved_esp;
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
        raw_call c = {__NR_getpid, bp, 0x202, 0, 0};
        raw_sysenter(&c);
        CHECK(seen_sig == SIGSEGV);
        CHECK(seen_ip >= vdso_base && seen_ip < vdso_base + 4096);
        CHECK((long)seen_ax == -EFAULT);
        CHECK(seen_sp == bp);
    }
    return 0;
}

// Flags a program may leave set when it calls: NT and AC stay the
// program's, never the kernel's.  With NT live in the kernel, the first
// kernel iret that ends an interrupt would fault; a long read of
// /dev/urandom and a sleep give the timer many chances.  Both come back
// with the flags as the program had them.
int test_sysenter_flags()
{
    if (!vdso::expected())
        return 0;
    long fd = sys_open("/dev/urandom", O_RDONLY);
    CHECK(fd >= 0);
    const unsigned long size = 1 << 20;
    void *buf = sys_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK((unsigned long)buf < (unsigned long)-4095);
    static const unsigned long flag_sets[] = {0x202 | kNT, 0x202 | kAC, 0x202 | kNT | kAC};
    for (unsigned long flags : flag_sets) {
        unsigned long out = 0;
        long r = vsyscall(__NR_read, fd, (long)buf, (long)size, flags, &out);
        CHECK(r > 0 && (unsigned long)r <= size);
        CHECK((out & (kNT | kAC | kTF)) == (flags & (kNT | kAC)));
        struct timespec ts = {0, 20 * 1000000};
        CHECK(vsyscall(__NR_nanosleep, (long)&ts, 0, 0, flags, &out) == 0);
        CHECK((out & (kNT | kAC | kTF)) == (flags & (kNT | kAC)));
    }
    sys_close((int)fd);
    CHECK(sys_munmap(buf, size) == 0);
    return 0;
}

volatile int trap_count, trap_code;
volatile unsigned long trap_ip;

void trap_handler(int, siginfo_t *info, void *ctx)
{
    auto *uc = static_cast<ucontext *>(ctx);
    trap_count = trap_count + 1;
    trap_code = info->si_code;
    trap_ip = uc->uc_mcontext.ip;
    // One step is enough.
    uc->uc_mcontext.flags &= ~kTF;
}

// FS and GS come back by SYSEXIT's own loads: one that no longer loads (the
// call emptied its TLS slot) comes back as the null selector, through
// either register, and the call still returns its result.
int test_sysexit_dead_selector()
{
    if (!sysenter_image())
        return 0;
    static volatile unsigned int block[4] = {0x5a5a5a5a, 0, 0, 0};
    for (int use_fs = 0; use_fs < 2; use_fs++) {
        user_desc d = {};
        d.entry_number = (unsigned int)-1;
        d.base_addr = (unsigned int)(unsigned long)block;
        d.limit = 0xfffff;
        d.seg_32bit = 1;
        d.limit_in_pages = 1;
        d.useable = 1;
        CHECK(sys(__NR_set_thread_area, L(&d)) == 0);
        unsigned int sel = d.entry_number * 8 + 3, after;
        if (use_fs)
            __asm__ __volatile__("movl %0, %%fs" : : "r"(sel));
        else
            __asm__ __volatile__("movl %0, %%gs" : : "r"(sel));
        user_desc empty = {};
        empty.entry_number = d.entry_number;
        empty.read_exec_only = 1;
        empty.seg_not_present = 1;
        CHECK(vsyscall(__NR_set_thread_area, L(&empty)) == 0);
        if (use_fs)
            __asm__ __volatile__("movl %%fs, %0" : "=r"(after));
        else
            __asm__ __volatile__("movl %%gs, %0" : "=r"(after));
        CHECK(after == 0);
    }
    return 0;
}

// A single step set before SYSENTER: the kernel does not step through
// itself, and the step is not lost either: the trap comes once the call
// has returned, in the vDSO's return path.
int test_sysenter_single_step()
{
    if (!sysenter_image())
        return 0;
    CHECK(set_handler(SIGTRAP, (void *)trap_handler, SA_SIGINFO) == 0);
    const unsigned long vdso_base = getauxval(AT_SYSINFO_EHDR);
    for (int i = 0; i < 2; i++) {
        trap_count = 0;
        raw_call c = {__NR_getpid, 0, 0x202 | kTF, 0, 0};
        raw_sysenter(&c);
        CHECK((long)c.ret == sys_getpid());
        CHECK(trap_count == 1 && trap_code == TRAP_TRACE);
        CHECK(trap_ip > vdso_base && trap_ip < vdso_base + 4096);
        CHECK(!(c.flags_out & kTF));
    }
    return 0;
}

// ---- The vDSO image itself, its time entries, its areas and its switch.

struct Verdef {
    unsigned short version, flags, ndx, cnt;
    unsigned int hash, aux, next;
};
struct Verdaux {
    unsigned int name, next;
};
constexpr long DT_SONAME = 14, DT_SYMBOLIC = 16, DT_FLAGS = 30, DT_VERSYM = 0x6ffffff0, DT_VERDEF = 0x6ffffffc;

// The release code this kernel's uname gives (major << 16 | minor << 8 |
// sublevel), which the image's own note must carry.
unsigned release_code()
{
    char u[6][65];
    if (sys(__NR_newuname, L(u)) != 0)
        return 0;
    unsigned part[3] = {0, 0, 0};
    const char *p = u[2];
    for (int i = 0; i < 3; i++) {
        while (*p >= '0' && *p <= '9')
            part[i] = part[i] * 10 + (unsigned)(*p++ - '0');
        if (*p++ != '.')
            break;
    }
    return part[0] << 16 | part[1] << 8 | part[2];
}

// What a dynamic linker relies on: a shared object linked at 0 in one
// read-execute segment, its soname, symbolic binding, version definitions
// with each entry in its version, the two notes and the unwind header.
int test_vdso_image()
{
    if (!vdso::expected())
        return 0;
    const unsigned long base = getauxval(AT_SYSINFO_EHDR);
    CHECK(base && base % 4096 == 0);
    auto *eh = (const Elf32_Ehdr *)base;
    CHECK(!memcmp(eh->e_ident, "\x7f" "ELF\x01\x01", 6));
    CHECK(eh->e_type == 3 && eh->e_machine == 3);
    int loads = 0;
    bool eh_frame = false;
    const vdso::Dyn *dyn = nullptr;
    const Elf32_Phdr *note = nullptr;
    for (unsigned i = 0; i < eh->e_phnum; i++) {
        auto *ph = (const Elf32_Phdr *)(base + eh->e_phoff + i * eh->e_phentsize);
        if (ph->p_type == PT_LOAD) {
            loads++;
            CHECK(ph->p_vaddr == 0 && ph->p_offset == 0 && ph->p_flags == 5 && ph->p_memsz <= 4096);
        } else if (ph->p_type == PT_DYNAMIC) {
            dyn = (const vdso::Dyn *)(base + ph->p_vaddr);
        } else if (ph->p_type == PT_NOTE) {
            note = ph;
        } else if (ph->p_type == PT_GNU_EH_FRAME) {
            eh_frame = ph->p_memsz > 0;
        }
    }
    CHECK(loads == 1 && dyn && note && eh_frame);

    const char *strs = nullptr;
    unsigned long soname = ~0ul, verdef = 0, versym = 0, flags = 0;
    bool symbolic = false;
    for (const vdso::Dyn *d = dyn; d->tag != vdso::DT_NULL; d++) {
        if (d->tag == vdso::DT_STRTAB)
            strs = (const char *)(base + d->val);
        else if (d->tag == DT_SONAME)
            soname = d->val;
        else if (d->tag == DT_SYMBOLIC)
            symbolic = true;
        else if (d->tag == DT_FLAGS)
            flags = d->val;
        else if (d->tag == DT_VERDEF)
            verdef = base + d->val;
        else if (d->tag == DT_VERSYM)
            versym = base + d->val;
        // Nothing may need relocating.
        CHECK(d->tag != 17 && d->tag != 7 && d->tag != 22 && d->tag != 23);
    }
    CHECK(strs && soname != ~0ul && streq(strs + soname, "tovix-gate.so.1"));
    CHECK(symbolic || (flags & 2));

    // The version definitions: the base (the soname), then the two.
    const char *names[4] = {};
    CHECK(verdef && versym);
    for (const Verdef *v = (const Verdef *)verdef;; v = (const Verdef *)((unsigned long)v + v->next)) {
        CHECK(v->ndx < 4);
        names[v->ndx] = strs + ((const Verdaux *)((unsigned long)v + v->aux))->name;
        if (v->ndx == 1)
            CHECK(v->flags & 1);
        if (!v->next)
            break;
    }
    CHECK(names[1] && streq(names[1], "tovix-gate.so.1"));
    static const struct {
        const char *sym, *version;
    } entries[] = {
        {"__kernel_vsyscall", "TOVIX_2.5"},    {"__kernel_sigreturn", "TOVIX_2.5"},
        {"__kernel_rt_sigreturn", "TOVIX_2.5"}, {"__vdso_clock_gettime", "TOVIX_2.6"},
        {"__vdso_gettimeofday", "TOVIX_2.6"},  {"__vdso_time", "TOVIX_2.6"},
    };
    const unsigned int *hash = nullptr;
    const vdso::Sym *syms = nullptr;
    for (const vdso::Dyn *d = dyn; d->tag != vdso::DT_NULL; d++) {
        if (d->tag == vdso::DT_HASH)
            hash = (const unsigned int *)(base + d->val);
        else if (d->tag == vdso::DT_SYMTAB)
            syms = (const vdso::Sym *)(base + d->val);
    }
    CHECK(hash && syms);
    for (auto &e : entries) {
        bool found = false;
        for (unsigned i = 1; i < hash[1]; i++) {
            if (!streq(strs + syms[i].name, e.sym))
                continue;
            unsigned short ndx = ((const unsigned short *)versym)[i] & 0x7fff;
            CHECK(ndx < 4 && names[ndx] && streq(names[ndx], e.version));
            CHECK(syms[i].shndx != 0 && syms[i].value > 0 && syms[i].value < 4096);
            found = true;
        }
        CHECK(found);
    }

    // The notes: a 20-byte build ID, and the release.
    bool build_id = false, release = false;
    for (unsigned long p = base + note->p_offset; p < base + note->p_offset + note->p_filesz;) {
        auto *n = (const unsigned int *)p;
        const char *name = (const char *)(n + 3);
        const unsigned int *desc = (const unsigned int *)(p + 12 + ((n[0] + 3) & ~3u));
        if (n[0] == 4 && !memcmp(name, "GNU", 4) && n[2] == 3)
            build_id = n[1] == 20;
        if (n[0] == 6 && !memcmp(name, "Tovix", 6) && n[2] == 0)
            release = n[1] == 4 && desc[0] == release_code();
        p += 12 + ((n[0] + 3) & ~3u) + ((n[1] + 3) & ~3u);
    }
    CHECK(build_id && release);
    return 0;
}

using clock_gettime_fn = int (*)(int, struct timespec *);
using gettimeofday_fn = int (*)(struct timeval *, struct timezone *);
using time_fn = long (*)(long *);

bool ts_le(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// The clock mode of the kernel's time data (0: the entries make the system
// call; 1: they read the TSC).
int vclock_mode()
{
    return *(volatile int *)(getauxval(AT_SYSINFO_EHDR) + 4096 + 128 + 4);
}

int check_vdso_time();

// The time entries, with whatever clock the boot runs on, and again once
// the TSC (which becomes the clock source about a second after boot) is
// read from user mode.  If it never does (the watchdog may refuse it on a
// busy host), the second round is skipped.
int test_vdso_time()
{
    if (!vdso::expected())
        return 0;
    int r = check_vdso_time();
    if (r)
        return r;
    for (int i = 0; i < 40 && vclock_mode() == 0; i++)
        sys_nanosleep(0, 100 * 1000000);
    if (vclock_mode() == 0) {
        print("the TSC is not the clock source: the counter reads are not checked\n");
        return 0;
    }
    return check_vdso_time();
}

// The time entries agree with the system calls: each value lies between a
// call's value before and after it, for the fine and coarse clocks, the
// time of day and the time zone (which settimeofday changes in the data
// the entries read); other clocks go to the system call.
int check_vdso_time()
{
    auto cg = (clock_gettime_fn)vdso::lookup("__vdso_clock_gettime");
    auto gtod = (gettimeofday_fn)vdso::lookup("__vdso_gettimeofday");
    auto tm = (time_fn)vdso::lookup("__vdso_time");
    CHECK(cg && gtod && tm);

    static const int clocks[] = {0, 1, 5, 6};
    for (int id : clocks) {
        for (int i = 0; i < 200; i++) {
            struct timespec before, mid = {-1, -1}, after;
            CHECK(sys(__NR_clock_gettime, id, L(&before)) == 0);
            CHECK(cg(id, &mid) == 0);
            CHECK(sys(__NR_clock_gettime, id, L(&after)) == 0);
            CHECK(mid.tv_nsec >= 0 && mid.tv_nsec < 1000000000);
            CHECK(ts_le(before, mid) && ts_le(mid, after));
        }
    }
    // The process CPU clock and a clock that does not exist: the system
    // call's answers.
    struct timespec cpu, cpu_sys;
    CHECK(cg(2, &cpu) == sys(__NR_clock_gettime, 2, L(&cpu_sys)));
    CHECK(cg(99, &cpu) == -EINVAL);

    struct timeval tb, tv = {-1, -1}, ta;
    CHECK(sys(__NR_gettimeofday, L(&tb), 0) == 0);
    CHECK(gtod(&tv, nullptr) == 0);
    CHECK(sys(__NR_gettimeofday, L(&ta), 0) == 0);
    CHECK(tv.tv_usec >= 0 && tv.tv_usec < 1000000);
    CHECK(tb.tv_sec < tv.tv_sec || (tb.tv_sec == tv.tv_sec && tb.tv_usec <= tv.tv_usec));
    CHECK(tv.tv_sec < ta.tv_sec || (tv.tv_sec == ta.tv_sec && tv.tv_usec <= ta.tv_usec));

    struct timezone tz = {-60, 0}, seen = {1, 1};
    CHECK(sys(__NR_settimeofday, 0, L(&tz)) == 0);
    CHECK(gtod(nullptr, &seen) == 0);
    CHECK(seen.tz_minuteswest == -60 && seen.tz_dsttime == 0);
    tz.tz_minuteswest = 0;
    CHECK(sys(__NR_settimeofday, 0, L(&tz)) == 0);
    CHECK(gtod(nullptr, &seen) == 0 && seen.tz_minuteswest == 0);

    long t0 = sys(__NR_time, 0), t = -1;
    long r = tm(&t);
    long t1 = sys(__NR_time, 0);
    CHECK(r == t && t0 <= r && r <= t1);
    CHECK(tm(nullptr) >= r);

    // The monotonic clock never goes back.
    struct timespec last = {0, 0}, now;
    for (int i = 0; i < 2000; i++) {
        CHECK(cg(1, &now) == 0);
        CHECK(ts_le(last, now));
        last = now;
    }
    return 0;
}

void hex8(char *out, unsigned long v)
{
    for (int i = 7; i >= 0; i--, v >>= 4)
        out[i] = "0123456789abcdef"[v & 15];
    out[8] = 0;
}

// Finds the maps line of the range [start, end) with the given
// permissions: its text, or null.
const char *maps_line(const char *maps, unsigned long start, unsigned long end, const char *perms)
{
    char want[32];
    hex8(want, start);
    want[8] = '-';
    hex8(want + 9, end);
    want[17] = ' ';
    memcpy(want + 18, perms, 5);
    want[23] = 0;
    for (const char *p = maps; *p;) {
        if (starts_with(p, want))
            return p;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return nullptr;
}

bool line_has(const char *line, const char *what)
{
    unsigned long n = strlen(what);
    for (; *line && *line != '\n'; line++)
        if (!memcmp(line, what, n))
            return true;
    return false;
}

// The areas as /proc/self/maps shows them: the image, read and execute,
// named [vdso]; the data area right after it, read-only, named [vvar],
// two pages (the time data and the HPET's place).  The data cannot be
// made writable or executable, and the time page is readable.
int test_vdso_maps()
{
    if (!vdso::expected())
        return 0;
    const unsigned long base = getauxval(AT_SYSINFO_EHDR);
    static char maps[8192];
    CHECK(vdso::proc_file("self/maps", maps, sizeof(maps)) > 0);
    const char *text = maps_line(maps, base, base + 4096, "r-xp ");
    const char *data = maps_line(maps, base + 4096, base + 3 * 4096, "r--p ");
    CHECK(text && line_has(text, "[vdso]"));
    CHECK(data && line_has(data, "[vvar]"));
    CHECK(sys(__NR_mprotect, (long)(base + 4096), 4096, PROT_READ | PROT_WRITE) == -EACCES);
    CHECK(sys(__NR_mprotect, (long)(base + 4096), 4096, PROT_READ | PROT_EXEC) == -EACCES);
    // The first page is the kernel's time data (its wall-clock seconds at
    // byte 128 + 40); the HPET's place has no page here: a touch is a bus
    // error.
    long t0 = sys(__NR_time, 0);
    unsigned long sec = *(volatile unsigned int *)(base + 4096 + 128 + 40);
    long t1 = sys(__NR_time, 0);
    CHECK((unsigned long)t0 <= sec && sec <= (unsigned long)t1);
    long pid = sys_fork();
    if (pid == 0) {
        (void)*(volatile char *)(base + 2 * 4096);
        sys_exit(0);
    }
    int status = 0;
    CHECK(sys_wait4((int)pid, &status, 0) == pid);
    CHECK((status & 0x7f) == SIGBUS);
    return 0;
}

// vm.vdso_enabled: with 0 (or 2) a new program gets no vDSO (no entries in its
// auxiliary vector, no areas: the helper checks); back at 1 the next one
// has it again.
int test_vdso_sysctl()
{
    if (!vdso::expected())
        return 0;
    char buf[16];
    CHECK(vdso::proc_file("sys/vm/vdso_enabled", buf, sizeof(buf)) > 0 && streq(buf, "1\n"));
    // Anything but exactly 1 maps nothing.
    static const char *const off[] = {"0", "2"};
    for (const char *value : off) {
        CHECK(vdso::proc_file("sys/vm/vdso_enabled", buf, sizeof(buf), value) == 1);
        const char *const argv[] = {"h_exec", nullptr};
        const char *const envp[] = {"MODE=novdso", nullptr};
        int status = run_program("/bin/h_exec", argv, envp);
        CHECK(vdso::proc_file("sys/vm/vdso_enabled", buf, sizeof(buf), "1") == 1);
        CHECK(status == 0);
    }
    const char *const argv2[] = {"/bin/t_entry", "vsyscall_calls", nullptr};
    const char *const noenv[] = {nullptr};
    CHECK(run_program("/bin/t_entry", argv2, noenv) == 0);
    return 0;
}

} // namespace

CASES({"unimplemented", test_unimplemented}, {"six_arguments_preserved", test_six_arguments_preserved},
      {"vsyscall_calls", test_vsyscall_calls}, {"vsyscall_restart", test_vsyscall_restart},
      {"sysenter_bad_stack", test_sysenter_bad_stack}, {"sysenter_flags", test_sysenter_flags},
      {"sysenter_single_step", test_sysenter_single_step},
      {"sysexit_dead_selector", test_sysexit_dead_selector}, {"vdso_image", test_vdso_image},
      {"vdso_time", test_vdso_time}, {"vdso_maps", test_vdso_maps}, {"vdso_sysctl", test_vdso_sysctl})
