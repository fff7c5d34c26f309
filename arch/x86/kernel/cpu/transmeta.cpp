// Transmeta Crusoe and Efficeon: their own feature word, the processor
// and code-morphing revisions, and the standard features the firmware
// may have masked.
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/string.h>

#include "cpu.h"

namespace {

constexpr u32 MSR_TMTA_CPUID_MASK = 0x80860004;

void early_init_transmeta(struct cpuinfo_x86 *c)
{
    u32 xlvl = cpuid_eax(0x80860000);
    if ((xlvl & 0xffff0000) == 0x80860000 && xlvl >= 0x80860001)
        c->x86_capability[2] = cpuid_edx(0x80860001);
}

void init_transmeta(struct cpuinfo_x86 *c)
{
    early_init_transmeta(c);
    cpu_detect_cache_sizes(c);

    u32 max = cpuid_eax(0x80860000);
    u32 cpu_rev = 0, cpu_freq = 0, cms_rev1 = 0, cms_rev2 = 0, dummy;
    if (max >= 0x80860001) {
        cpuid(0x80860001, &dummy, &cpu_rev, &cpu_freq, &dummy);
        if (cpu_rev != 0x02000000) {
            pr_info("CPU: Processor revision %u.%u.%u.%u, %u MHz\n", (cpu_rev >> 24) & 0xff,
                    (cpu_rev >> 16) & 0xff, (cpu_rev >> 8) & 0xff, cpu_rev & 0xff, cpu_freq);
        }
    }
    if (max >= 0x80860002) {
        u32 new_cpu_rev;
        cpuid(0x80860002, &new_cpu_rev, &cms_rev1, &cms_rev2, &dummy);
        if (cpu_rev == 0x02000000)
            pr_info("CPU: Processor revision %08X, %u MHz\n", new_cpu_rev, cpu_freq);
        pr_info("CPU: Code Morphing Software revision %u.%u.%u-%u-%u\n", (cms_rev1 >> 24) & 0xff,
                (cms_rev1 >> 16) & 0xff, (cms_rev1 >> 8) & 0xff, cms_rev1 & 0xff, cms_rev2);
    }
    if (max >= 0x80860006) {
        char cpu_info[65];
        u32 *p = (u32 *)cpu_info;
        for (u32 leaf = 0x80860003; leaf <= 0x80860006; leaf++, p += 4)
            cpuid(leaf, &p[0], &p[1], &p[2], &p[3]);
        cpu_info[64] = '\0';
        pr_info("CPU: %s\n", cpu_info);
    }

    // Unhide the standard features the firmware's mask left out.
    u64 cap_mask;
    if (!rdmsrl_safe(MSR_TMTA_CPUID_MASK, &cap_mask)) {
        wrmsrl_safe(MSR_TMTA_CPUID_MASK, ~0ull);
        c->x86_capability[0] = cpuid_edx(0x00000001);
        wrmsrl_safe(MSR_TMTA_CPUID_MASK, cap_mask);
    }

    // The TSC runs at the nominal rate whatever LongRun does.
    set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);

    // Randomised address-space layouts defeat the code-morphing
    // translation cache.
    randomize_va_space = 0;
}

constexpr struct cpu_dev transmeta_cpu_dev = {
    .c_vendor = "Transmeta",
    .c_ident = {"GenuineTMx86", "TransmetaCPU"},
    .c_early_init = early_init_transmeta,
    .c_bsp_init = nullptr,
    .c_init = init_transmeta,
    .c_identify = nullptr,
    .c_detect_tlb = nullptr,
    .c_x86_vendor = X86_VENDOR_TRANSMETA,
    .legacy_cache_size = nullptr,
    .legacy_models = {},
};

} // namespace

cpu_dev_register(transmeta_cpu_dev);
