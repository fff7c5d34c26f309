// Intel processors: the bits their CPUID leaves misreport or leave out
// (a constant-rate TSC above all, which decides whether the TSC can be
// the clock), errata worked around through MSRs, the topology and TLB
// sizes, and names for the old models without a brand string.
#include <tovix/bug.h>
#include <tovix/init.h>
#include <tovix/not_built.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/sched_clock.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/x86/cacheinfo.h>
#include <tovix/x86/page.h>
#include <tovix/x86/tsc.h>

#include "cpu.h"

namespace {

bool forcepae;

// The processor's signature as one number, for "older than" tests.
constexpr unsigned int fms(unsigned int family, unsigned int model, unsigned int stepping)
{
    return family << 8 | model << 4 | stepping;
}

// Family 6 from model 0xD on, and every later family, have the MISC_ENABLE
// MSR with the CPUID limit and fast-string bits.
bool has_misc_enable(const struct cpuinfo_x86 *c) { return c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xd); }

void early_init_intel(struct cpuinfo_x86 *c)
{
    // A firmware that capped CPUID at leaf 2 for an old OS hides the
    // topology and power leaves: lift the cap and read them again.
    if (has_misc_enable(c) && msr_clear_bit(MSR_IA32_MISC_ENABLE, 22) > 0) {
        c->cpuid_level = (int)cpuid_eax(0);
        get_cpu_cap(c);
    }

    if ((c->x86 == 0xf && c->x86_model >= 0x03) || (c->x86 == 0x6 && c->x86_model >= 0x0e))
        set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);

    if (c->x86 >= 6 && !cpu_has(c, X86_FEATURE_IA64)) {
        // The revision register is loaded by CPUID leaf 1.
        u64 rev = 0;
        wrmsrl_safe(MSR_IA32_UCODE_REV, 0);
        (void)cpuid_eax(1);
        if (!rdmsrl_safe(MSR_IA32_UCODE_REV, &rev))
            c->microcode = (u32)(rev >> 32);
    }

    // Atom steppings whose large pages go wrong without a microcode fix.
    if (c->x86 == 6 && c->x86_model == 0x1c && c->x86_mask <= 2 && c->microcode < 0x20e) {
        pr_warn("Atom PSE erratum detected, BIOS microcode update recommended\n");
        clear_cpu_cap(c, X86_FEATURE_PSE);
    }

    if (c->x86 == 15 && c->x86_cache_alignment == 64)
        c->x86_cache_alignment = 128;

    if (c->x86 == 0xf && c->x86_model == 0x3 && (c->x86_mask == 0x3 || c->x86_mask == 0x4))
        c->x86_phys_bits = 36;

    // An invariant TSC ticks at one rate in every power state, so the
    // scheduler clock may trust it unless it was already caught out.
    if (c->x86_power & (1 << 8)) {
        set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
        set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
        if (!check_tsc_unstable())
            set_sched_clock_stable();
    }

    if (c->x86 == 6 && (c->x86_model == 0x27 || c->x86_model == 0x35))
        set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC_S3);

    // PAT entries are unreliable on the early family-6 parts.
    if (c->x86 == 6 && c->x86_model < 15)
        clear_cpu_cap(c, X86_FEATURE_PAT);

    // Firmware may switch fast strings off; REP MOVS/STOS are then slow and
    // nothing may prefer them.
    if (has_misc_enable(c)) {
        u64 misc_enable;
        if (!rdmsrl_safe(MSR_IA32_MISC_ENABLE, &misc_enable) && !(misc_enable & 1)) {
            pr_info("Disabled fast string operations\n");
            setup_clear_cpu_cap(X86_FEATURE_REP_GOOD);
            setup_clear_cpu_cap(X86_FEATURE_ERMS);
        }
    }

    // The Quark-era family 5 model 9 says PGE but does not do it.
    if (c->x86 == 5 && c->x86_model == 9) {
        pr_info("Disabling PGE capability bit\n");
        setup_clear_cpu_cap(X86_FEATURE_PGE);
    }
}

// Cores per package from leaf 4, for processors without leaf 0xB.
int intel_num_cpu_cores(const struct cpuinfo_x86 *c)
{
    if (c->cpuid_level < 4)
        return 1;
    u32 eax, ebx, ecx, edx;
    cpuid_count(4, 0, &eax, &ebx, &ecx, &edx);
    if (eax & 0x1f)
        return (int)(eax >> 26) + 1;
    return 1;
}

// The errata workarounds only 32-bit kernels meet: old Pentiums and P4s.
void intel_workarounds(struct cpuinfo_x86 *c)
{
    if (fms(c->x86, c->x86_model, c->x86_mask) < 0x633)
        clear_cpu_cap(c, X86_FEATURE_SEP);

    if (forcepae) {
        pr_warn("PAE forced!\n");
        set_cpu_cap(c, X86_FEATURE_PAE);
        add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
    }

    // P4 Xeon C0 stepping: hardware prefetching corrupts data.
    if (c->x86 == 15 && c->x86_model == 1 && c->x86_mask == 1) {
        if (msr_set_bit(MSR_IA32_MISC_ENABLE, 9) > 0) {
            pr_info("CPU: C0 stepping P4 Xeon detected.\n");
            pr_info("CPU: Disabling hardware prefetching (Errata 037)\n");
        }
    }

    // Pentium local APIC erratum 11AP.
    if (boot_cpu_has(X86_FEATURE_APIC) && c->x86 == 5 && c->x86_model == 2 &&
        (c->x86_mask < 6 || c->x86_mask == 11))
        set_cpu_cap(c, X86_FEATURE_11AP);

    // The unrolled user copy pays off when the two ends are misaligned.
    if (c->x86 == 6 || c->x86 == 15)
        movsl_mask = 7;

    static bool b_step_warned;
    if (c->cpu_index && c->x86 == 5 && c->x86_model <= 3 && c->x86_mask >= 1 && c->x86_mask <= 4 &&
        !b_step_warned) {
        b_step_warned = true;
        pr_warn("WARNING: SMP operation may be unreliablewith B stepping processors.\n");
        dump_stack();
    }
}

// The virtualisation extras the VMX capability MSRs offer.
void detect_vmx_virtcap(struct cpuinfo_x86 *c)
{
    constexpr u32 kTprShadow = 1u << 21, kVnmi = 1u << 22, kSecondary = 1u << 31;
    constexpr u32 kVirtApic = 1u << 0, kEpt = 1u << 1, kVpid = 1u << 5;

    clear_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
    clear_cpu_cap(c, X86_FEATURE_VNMI);
    clear_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
    clear_cpu_cap(c, X86_FEATURE_EPT);
    clear_cpu_cap(c, X86_FEATURE_VPID);

    u64 v;
    if (rdmsrl_safe(MSR_IA32_VMX_PROCBASED_CTLS, &v))
        return;
    u32 procbased = (u32)v | (u32)(v >> 32);
    u32 secondary = 0;
    if ((procbased & kSecondary) && !rdmsrl_safe(MSR_IA32_VMX_PROCBASED_CTLS2, &v))
        secondary = (u32)v | (u32)(v >> 32);

    if (procbased & kTprShadow)
        set_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
    if (procbased & kVnmi)
        set_cpu_cap(c, X86_FEATURE_VNMI);
    if (procbased & kSecondary) {
        if ((secondary & kVirtApic) && (procbased & kTprShadow))
            set_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
        if (secondary & kEpt)
            set_cpu_cap(c, X86_FEATURE_EPT);
        if (secondary & kVpid)
            set_cpu_cap(c, X86_FEATURE_VPID);
    }
}

void init_intel_energy_perf(struct cpuinfo_x86 *c)
{
    if (!cpu_has(c, X86_FEATURE_EPB))
        return;
    u64 epb;
    if (rdmsrl_safe(MSR_IA32_ENERGY_PERF_BIAS, &epb) || (epb & 0xf) != 0)
        return;
    static bool warned;
    if (!warned) {
        warned = true;
        pr_warn("ENERGY_PERF_BIAS: Set to 'normal', was 'performance'\n"
                "ENERGY_PERF_BIAS: View and update with x86_energy_perf_policy(8)\n");
    }
    wrmsrl_safe(MSR_IA32_ENERGY_PERF_BIAS, (epb & ~0xfull) | 6);
}

// L2 size in KiB from the cache leaves or descriptors.
int intel_l2_size(struct cpuinfo_x86 *c)
{
    return (int)init_intel_cacheinfo(c);
}

void init_intel(struct cpuinfo_x86 *c)
{
    early_init_intel(c);
    intel_workarounds(c);

    detect_extended_topology(c);
    if (!cpu_has(c, X86_FEATURE_XTOPOLOGY)) {
        // Leaf 4 counts cores even where leaf 0xB is missing.
        c->x86_max_cores = (u16)intel_num_cpu_cores(c);
        detect_ht(c);
    }

    const int l2 = intel_l2_size(c);

    if (c->cpuid_level > 9) {
        u32 eax = cpuid_eax(10);
        // At least one version and two counters.
        if ((eax & 0xff) && ((eax >> 8) & 0xff) > 1)
            set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
    }

    if (boot_cpu_has(X86_FEATURE_SSE2))
        set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);

    if (boot_cpu_has(X86_FEATURE_DTS)) {
        u64 misc;
        if (!rdmsrl_safe(MSR_IA32_MISC_ENABLE, &misc)) {
            if (!(misc & (1u << 11)))
                set_cpu_cap(c, X86_FEATURE_BTS);
            if (!(misc & (1u << 12)))
                set_cpu_cap(c, X86_FEATURE_PEBS);
        }
    }

    // MONITOR on these misses stores unless the line is flushed first.
    if (c->x86 == 6 && boot_cpu_has(X86_FEATURE_CLFLUSH) &&
        (c->x86_model == 29 || c->x86_model == 46 || c->x86_model == 47))
        set_cpu_cap(c, X86_FEATURE_CLFLUSH_MONITOR);

    // The Celerons and mobile parts share their model numbers with the
    // full parts: only the L2 size tells them apart.
    if (c->x86 == 6 && l2 >= 0) {
        const char *p = nullptr;
        switch (c->x86_model) {
        case 5:
            if (l2 == 0)
                p = "Celeron (Covington)";
            else if (l2 == 256)
                p = "Mobile Pentium II (Dixon)";
            break;
        case 6:
            if (l2 == 128)
                p = "Celeron (Mendocino)";
            else if (c->x86_mask == 0 || c->x86_mask == 5)
                p = "Celeron-A";
            break;
        case 8:
            if (l2 == 128)
                p = "Celeron (Coppermine)";
            break;
        }
        if (p)
            strcpy(c->x86_model_id, p);
    }

    if (c->x86 == 15)
        set_cpu_cap(c, X86_FEATURE_P4);
    if (c->x86 == 6)
        set_cpu_cap(c, X86_FEATURE_P3);

    if (cpu_has(c, X86_FEATURE_VMX))
        detect_vmx_virtcap(c);

    init_intel_energy_perf(c);
}

// A Tualatin that reports no L2 has 256 KiB.
unsigned int intel_size_cache(struct cpuinfo_x86 *c, unsigned int size)
{
    if (c->x86 == 6 && c->x86_model == 11 && size == 0)
        size = 256;
    return size;
}

// The TLB kinds of the leaf-2 descriptors.
enum intel_tlb_kind : u8 {
    STLB_4K = 0x41,
    STLB_4K_2M = 0x42,
    TLB_INST_4K = 0x01,
    TLB_INST_4M = 0x02,
    TLB_INST_2M_4M = 0x03,
    TLB_INST_ALL = 0x05,
    TLB_DATA_4K = 0x11,
    TLB_DATA_4M = 0x12,
    TLB_DATA_2M_4M = 0x13,
    TLB_DATA_4K_4M = 0x14,
    TLB_DATA_1G = 0x16,
    TLB_DATA0_4K = 0x21,
    TLB_DATA0_4M = 0x22,
    TLB_DATA0_2M_4M = 0x23,
};

struct intel_tlb_desc {
    u8 descriptor;
    u8 kind;
    u16 entries;
};

constexpr intel_tlb_desc intel_tlb_table[] = {
    {0x01, TLB_INST_4K, 32},      {0x02, TLB_INST_4M, 2},      {0x03, TLB_DATA_4K, 64},
    {0x04, TLB_DATA_4M, 8},       {0x05, TLB_DATA_4M, 32},     {0x0b, TLB_INST_4M, 4},
    {0x4f, TLB_INST_4K, 32},      {0x50, TLB_INST_ALL, 64},    {0x51, TLB_INST_ALL, 128},
    {0x52, TLB_INST_ALL, 256},    {0x55, TLB_INST_2M_4M, 7},   {0x56, TLB_DATA0_4M, 16},
    {0x57, TLB_DATA0_4K, 16},     {0x59, TLB_DATA0_4K, 16},    {0x5a, TLB_DATA0_2M_4M, 32},
    {0x5b, TLB_DATA_4K_4M, 64},   {0x5c, TLB_DATA_4K_4M, 128}, {0x5d, TLB_DATA_4K_4M, 256},
    {0x61, TLB_INST_4K, 48},      {0x63, TLB_DATA_1G, 4},      {0x76, TLB_INST_2M_4M, 8},
    {0xb0, TLB_INST_4K, 128},     {0xb1, TLB_INST_2M_4M, 4},   {0xb2, TLB_INST_4K, 64},
    {0xb3, TLB_DATA_4K, 128},     {0xb4, TLB_DATA_4K, 256},    {0xb5, TLB_INST_4K, 64},
    {0xb6, TLB_INST_4K, 128},     {0xba, TLB_DATA_4K, 64},     {0xc0, TLB_DATA_4K_4M, 8},
    {0xc1, STLB_4K_2M, 1024},     {0xc2, TLB_DATA_2M_4M, 16},  {0xca, STLB_4K, 512},
    {0x00, 0, 0},
};

void raise_to(u16 *count, u16 entries)
{
    if (count[ENTRIES] < entries)
        count[ENTRIES] = entries;
}

void intel_tlb_lookup(u8 desc)
{
    if (desc == 0)
        return;
    const intel_tlb_desc *k = intel_tlb_table;
    while (k->descriptor != desc && k->descriptor != 0)
        k++;
    if (k->descriptor == 0)
        return;

    const u16 n = k->entries;
    switch (k->kind) {
    case STLB_4K:
        raise_to(tlb_lli_4k, n);
        raise_to(tlb_lld_4k, n);
        break;
    case STLB_4K_2M:
        raise_to(tlb_lli_4k, n);
        raise_to(tlb_lld_4k, n);
        raise_to(tlb_lli_2m, n);
        raise_to(tlb_lld_2m, n);
        raise_to(tlb_lli_4m, n);
        raise_to(tlb_lld_4m, n);
        break;
    case TLB_INST_ALL:
        raise_to(tlb_lli_4k, n);
        raise_to(tlb_lli_2m, n);
        raise_to(tlb_lli_4m, n);
        break;
    case TLB_INST_4K:
        raise_to(tlb_lli_4k, n);
        break;
    case TLB_INST_4M:
        raise_to(tlb_lli_4m, n);
        break;
    case TLB_INST_2M_4M:
        raise_to(tlb_lli_2m, n);
        raise_to(tlb_lli_4m, n);
        break;
    case TLB_DATA_4K:
    case TLB_DATA0_4K:
        raise_to(tlb_lld_4k, n);
        break;
    case TLB_DATA_4M:
    case TLB_DATA0_4M:
        raise_to(tlb_lld_4m, n);
        break;
    case TLB_DATA_2M_4M:
    case TLB_DATA0_2M_4M:
        raise_to(tlb_lld_2m, n);
        raise_to(tlb_lld_4m, n);
        break;
    case TLB_DATA_4K_4M:
        raise_to(tlb_lld_4k, n);
        raise_to(tlb_lld_4m, n);
        break;
    case TLB_DATA_1G:
        raise_to(tlb_lld_1g, n);
        break;
    }
}

void intel_tlb_flushall_shift_set(const struct cpuinfo_x86 *c)
{
    switch ((c->x86 << 8) + c->x86_model) {
    case 0x60f: // original 65 nm Celeron/Pentium/Core2/Xeon
    case 0x616: // single-core 65 nm Celeron/Core2
    case 0x617: // current 45 nm Celeron/Core2/Xeon
    case 0x61d: // six-core 45 nm Xeon
        tlb_flushall_shift = -1;
        break;
    case 0x63a: // Ivy Bridge
        tlb_flushall_shift = 2;
        break;
    default:
        tlb_flushall_shift = 6;
    }
}

void intel_detect_tlb(struct cpuinfo_x86 *c)
{
    if (c->cpuid_level < 2)
        return;
    // The low byte of the first EAX says how often to run the leaf.
    unsigned int n = cpuid_eax(2) & 0xff;
    for (unsigned int i = 0; i < n; i++) {
        u32 regs[4];
        cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
        // A register with bit 31 set holds no descriptors.
        for (int j = 0; j < 3; j++)
            if (regs[j] & (1u << 31))
                regs[j] = 0;
        const u8 *desc = (const u8 *)regs;
        for (int j = 1; j < 16; j++)
            intel_tlb_lookup(desc[j]);
    }
    intel_tlb_flushall_shift_set(c);
}

constexpr struct cpu_dev intel_cpu_dev = {
    .c_vendor = "Intel",
    .c_ident = {"GenuineIntel", nullptr},
    .c_early_init = early_init_intel,
    .c_bsp_init = nullptr,
    .c_init = init_intel,
    .c_identify = nullptr,
    .c_detect_tlb = intel_detect_tlb,
    .c_x86_vendor = X86_VENDOR_INTEL,
    .legacy_cache_size = intel_size_cache,
    .legacy_models =
        {
            {4,
             {"486 DX-25/33", "486 DX-50", "486 SX", "486 DX/2", "486 SL", "486 SX/2", nullptr, "486 DX/2-WB",
              "486 DX/4", "486 DX/4-WB", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
            {5,
             {"Pentium 60/66 A-step", "Pentium 60/66", "Pentium 75 - 200", "OverDrive PODP5V83", "Pentium MMX",
              nullptr, nullptr, "Mobile Pentium 75 - 200", "Mobile Pentium MMX", nullptr, nullptr, nullptr,
              nullptr, nullptr, nullptr, nullptr}},
            {6,
             {"Pentium Pro A-step", "Pentium Pro", nullptr, "Pentium II (Klamath)", "Pentium II (Deschutes)",
              "Pentium II (Deschutes)", "Mobile Pentium II", "Pentium III (Katmai)", "Pentium III (Coppermine)",
              nullptr, "Pentium III (Cascades)", "Pentium III (Tualatin)", nullptr, nullptr, nullptr, nullptr}},
            {15,
             {"Pentium 4 (Unknown)", "Pentium 4 (Willamette)", "Pentium 4 (Northwood)", nullptr,
              "Pentium 4 (Foster)", "Pentium 4 (Foster)", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr, nullptr, nullptr}},
            {0, {}},
        },
};

int forcepae_setup(char *)
{
    forcepae = true;
    return 0;
}

} // namespace

cpu_dev_register(intel_cpu_dev);
early_param("forcepae", forcepae_setup);

// Pentium Pro erratum 50: RAM near 1.75 GiB is not safe to use.
extern "C" int ppro_with_ram_bug(void)
{
    if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 6 && boot_cpu_data.x86_model == 1 &&
        boot_cpu_data.x86_mask < 8) {
        pr_info("Pentium Pro with Errata#50 detected. Taking evasive action.\n");
        return 1;
    }
    return 0;
}
