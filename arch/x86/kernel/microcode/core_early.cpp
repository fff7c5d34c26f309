// The microcode loader's early dispatch.  load_ucode_bsp runs from
// startup_32 on the boot CPU before paging is on: the kernel's globals are
// reached at their physical addresses (ucode_early_pa), and nothing here
// may rely on a jump table, a stack canary or any other data the compiler
// would address at the link address.  The vendor halves do the work.
#include <tovix/initrd.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/microcode.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>

namespace {

enum early_vendor { EARLY_INTEL, EARLY_AMD, EARLY_UNKNOWN };

// CPUID 0's vendor text, as the three registers hold it: the words are
// compared as numbers so that no string has to be reached before paging.
constexpr u32 kIntelEbx = 0x756e6547, kIntelEdx = 0x49656e69, kIntelEcx = 0x6c65746e; // "GenuineIntel"
constexpr u32 kAmdEbx = 0x68747541, kAmdEdx = 0x69746e65, kAmdEcx = 0x444d4163;       // "AuthenticAMD"

early_vendor vendor_of(u32 ebx, u32 ecx, u32 edx)
{
    if (ebx == kIntelEbx && edx == kIntelEdx && ecx == kIntelEcx)
        return EARLY_INTEL;
    if (ebx == kAmdEbx && edx == kAmdEdx && ecx == kAmdEcx)
        return EARLY_AMD;
    return EARLY_UNKNOWN;
}

unsigned int family_of(u32 sig)
{
    unsigned int fam = (sig >> 8) & 0xf;
    if (fam == 0xf)
        fam += (sig >> 20) & 0xff;
    return fam;
}

// Whether `flag` stands as a whole word of the NUL-terminated `line`.
// Byte by byte on purpose: no library routine and no literal table.
bool early_cmdline_has(const char *line, const char *flag, unsigned long max)
{
    unsigned long i = 0;
    while (i < max && line[i]) {
        while (i < max && line[i] == ' ')
            i++;
        unsigned long j = 0;
        while (i + j < max && flag[j] && line[i + j] == flag[j])
            j++;
        if (!flag[j] && (i + j >= max || line[i + j] == ' ' || !line[i + j]))
            return true;
        while (i < max && line[i] && line[i] != ' ')
            i++;
    }
    return false;
}

} // namespace

extern "C" {

void load_ucode_bsp(void)
{
    bool *disabled = ucode_early_pa(&dis_ucode_ldr);
    if (early_cmdline_has(ucode_early_pa(boot_command_line), ucode_early_pa("dis_ucode_ldr"), COMMAND_LINE_SIZE))
        *disabled = true;
    if (*disabled || !flag_is_changeable_p(X86_EFLAGS_ID))
        return;

    u32 eax, ebx, ecx, edx;
    cpuid(0, &eax, &ebx, &ecx, &edx);
    early_vendor vendor = vendor_of(ebx, ecx, edx);
    if (vendor == EARLY_UNKNOWN || eax < 1)
        return;
    unsigned int family = family_of(cpuid_eax(1));

    if (vendor == EARLY_INTEL && family >= 6)
        load_ucode_intel_bsp();
    else if (vendor == EARLY_AMD && family >= 0x10)
        load_ucode_amd_bsp();
}

// Secondary processors get their update from the late path, when their
// device is added or they come online.
void load_ucode_ap(void) {}

#ifdef CONFIG_KTEST
// The archive the vendor halves copied their images out of, for the test
// that finds none of the kept copies left inside the freed pages.
unsigned long ucode_ktest_initrd_range[2];
#endif

int save_microcode_in_initrd(void)
{
    const struct cpuinfo_x86 *c = &boot_cpu_data;
#ifdef CONFIG_KTEST
    ucode_ktest_initrd_range[0] = initrd_start;
    ucode_ktest_initrd_range[1] = initrd_end;
#endif
    if (c->x86_vendor == X86_VENDOR_INTEL && c->x86 > 5)
        save_microcode_in_initrd_intel();
    else if (c->x86_vendor == X86_VENDOR_AMD && c->x86 > 15)
        save_microcode_in_initrd_amd();
    return 0;
}

} // extern "C"
