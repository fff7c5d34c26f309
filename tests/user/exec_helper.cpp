// The program the exec tests start: it checks what the kernel built for it
// and exits 0 when all is as expected, else with the failed check's code.
// The environment string MODE says what to check; the builds differ in
// their program headers (see cmake/user.cmake).  No data holds addresses,
// so the position-independent builds need no relocation.
#include "runtime/ulib.h"
#include "vdso_lookup.h"

#include <uapi/tovix/auxvec.h>
#include <uapi/tovix/elf.h>
#include <uapi/tovix/ldt.h>

extern "C" const Elf32_Ehdr __ehdr_start;
extern "C" char _start[];

namespace {

// Initialised data followed by the bss: the bss must read as zero,
// including the rest of the page the data ends in.
volatile unsigned int data_words[37] = {0xdeadbeef, 1, 2, 3};
volatile unsigned int bss_words[3000];

unsigned int auxv_count()
{
    unsigned int n = 0;
    for (unsigned long *a = start_info.auxv; a[0] != AT_NULL; a += 2)
        n++;
    return n;
}

// A tiny decimal reader for the environment's numbers.
unsigned long env_number(const char *name)
{
    const char *s = getenv(name);
    unsigned long v = 0;
    while (s && *s >= '0' && *s <= '9')
        v = v * 10 + (unsigned long)(*s++ - '0');
    return v;
}

// argv[i] must be the string A<i> of the environment, and nothing more.
int check_args(int argc, char **argv)
{
    char name[8] = {'A'};
    int n = 0;
    for (;; n++) {
        utoa(n, name + 1);
        if (!getenv(name))
            break;
    }
    CHECK(argc == n);
    for (int i = 0; i < n; i++) {
        utoa(i, name + 1);
        CHECK(streq(argv[i], getenv(name)));
    }
    CHECK(argv[argc] == nullptr);
    return 0;
}

int check_auxv(int argc, char **argv, char **envp)
{
    unsigned long sp = (unsigned long)start_info.sp;
    CHECK(sp % 16 == 0);
    // The vDSO's two entries first (19 in all), or none of them (17) when
    // the boot turned it off; then always these, in this order.
    static constexpr unsigned long order[] = {AT_HWCAP, AT_PAGESZ, AT_CLKTCK, AT_PHDR, AT_PHENT, AT_PHNUM,
                                              AT_BASE, AT_FLAGS, AT_ENTRY, AT_UID, AT_EUID, AT_GID,
                                              AT_EGID, AT_SECURE, AT_RANDOM, AT_EXECFN, AT_PLATFORM};
    const unsigned int first = vdso::expected() ? 2 : 0;
    CHECK(auxv_count() == 17 + first);
    if (first) {
        CHECK(start_info.auxv[0] == AT_SYSINFO && start_info.auxv[2] == AT_SYSINFO_EHDR);
        // The header is the vDSO's ELF header; the entry lies in its page
        // and is the image's exported system-call entry.
        const unsigned long ehdr = getauxval(AT_SYSINFO_EHDR);
        CHECK(ehdr % 4096 == 0 && ehdr < 0xC0000000);
        CHECK(!memcmp((const void *)ehdr, "\x7f" "ELF", 4));
        CHECK(getauxval(AT_SYSINFO) == vdso::lookup("__kernel_vsyscall"));
        CHECK(getauxval(AT_SYSINFO) > ehdr && getauxval(AT_SYSINFO) < ehdr + 4096);
    }
    for (unsigned int i = 0; i < 17; i++)
        CHECK(start_info.auxv[2 * (first + i)] == order[i]);
    CHECK(getauxval(AT_PAGESZ) == 4096);
    CHECK(getauxval(AT_CLKTCK) == 100);
    CHECK(getauxval(AT_PHDR) == (unsigned long)&__ehdr_start + __ehdr_start.e_phoff);
    CHECK(getauxval(AT_PHENT) == 32);
    CHECK(getauxval(AT_PHNUM) == __ehdr_start.e_phnum);
    CHECK(getauxval(AT_BASE) == 0);
    CHECK(getauxval(AT_FLAGS) == 0);
    CHECK(getauxval(AT_ENTRY) == (unsigned long)_start);
    CHECK(getauxval(AT_UID) == 0 && getauxval(AT_EUID) == 0 && getauxval(AT_GID) == 0 &&
          getauxval(AT_EGID) == 0);
    CHECK(getauxval(AT_SECURE) == 0);
    // The strings lie above the vectors, below the top of user space; the
    // random bytes sit just below the platform string.
    unsigned long random = getauxval(AT_RANDOM);
    unsigned long platform = getauxval(AT_PLATFORM);
    const char *execfn = (const char *)getauxval(AT_EXECFN);
    unsigned long auxv_end = (unsigned long)(start_info.auxv + 2 * (first + 18));
    CHECK(random >= auxv_end && random + 16 <= platform);
    CHECK(platform < 0xC0000000 && strlen((const char *)platform) > 0);
    const unsigned char *r = (const unsigned char *)random;
    bool nonzero = false;
    for (int i = 0; i < 16; i++)
        nonzero |= r[i] != 0;
    CHECK(nonzero);
    CHECK(execfn && streq(execfn, getenv("EXECFN")));
    CHECK((unsigned long)execfn > (unsigned long)argv[0]);
    // The argument strings first, then the environment strings, after the
    // vectors.
    CHECK((unsigned long)argv[0] > platform);
    CHECK(envp[0] && (unsigned long)envp[0] > (unsigned long)argv[argc - 1]);
    return check_args(argc, argv);
}

int check_bss()
{
    CHECK(data_words[0] == 0xdeadbeef && data_words[3] == 3);
    for (unsigned int i = 0; i < sizeof(bss_words) / sizeof(bss_words[0]); i++)
        CHECK(bss_words[i] == 0);
    return 0;
}

int check_fpu()
{
    unsigned short cw = 0;
    unsigned int mxcsr = 0;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
    CHECK(cw == 0x037F);
    CHECK(mxcsr == 0x1F80);
    return 0;
}

// Exec drops the TLS descriptors: GS is 0 and every slot reads back empty.
int check_tls()
{
    unsigned int gs;
    __asm__ __volatile__("movl %%gs, %0" : "=r"(gs));
    CHECK(gs == 0);
    for (unsigned int e = 6; e <= 8; e++) {
        user_desc d = {};
        d.entry_number = e;
        CHECK(sys(__NR_get_thread_area, L(&d)) == 0);
        CHECK(d.base_addr == 0 && d.limit == 0 && d.read_exec_only && d.seg_not_present && !d.seg_32bit);
    }
    return 0;
}

int check_interp(int argc, char **argv)
{
    unsigned long base = getauxval(AT_BASE);
    CHECK(base != 0 && base % 4096 == 0);
    CHECK(getauxval(AT_ENTRY) == (unsigned long)_start);
    return check_args(argc, argv);
}

// Position independent, randomisation off: the first segment (at 0 in the
// file's addresses) lands at 0x80000000.
int check_dyn()
{
    CHECK(__ehdr_start.e_type == ET_DYN);
    CHECK(getauxval(AT_ENTRY) == (unsigned long)_start);
    CHECK(getauxval(AT_PHDR) == (unsigned long)&__ehdr_start + __ehdr_start.e_phoff);
    if (getenv("NORAND"))
        CHECK((unsigned long)&__ehdr_start == 0x80000000);
    return 0;
}

} // namespace

#ifdef FAR_SEGMENT
// The far segment of the large-span build (exec_far.cpp).
extern "C" volatile char far_page[];
#endif

int main(int argc, char **argv, char **envp)
{
    const char *mode = getenv("MODE");
    if (!mode)
        return 250;
    if (streq(mode, "args"))
        return check_args(argc, argv);
    if (streq(mode, "auxv"))
        return check_auxv(argc, argv, envp);
    if (streq(mode, "bss"))
        return check_bss();
    if (streq(mode, "fpu"))
        return check_fpu();
    if (streq(mode, "tls"))
        return check_tls();
    if (streq(mode, "tid"))
        return sys_getpid() == sys_gettid() && sys_getpid() == (long)env_number("PID") ? 0 : 1;
    if (streq(mode, "pers"))
        // READ_IMPLIES_EXEC is 0x0400000.
        return (sys_personality(0xffffffff) & 0x0400000) ? 11 : 10;
    if (streq(mode, "interp"))
        return check_interp(argc, argv);
    if (streq(mode, "dyn"))
        return check_dyn();
#ifdef FAR_SEGMENT
    if (streq(mode, "bigdyn")) {
        int r = check_args(argc, argv);
        if (r)
            return r;
        CHECK(far_page[0] == 0x5a);
        return check_dyn();
    }
#endif
    return 251;
}
