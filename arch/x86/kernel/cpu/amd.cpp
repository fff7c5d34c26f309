// AMD processors: cores and nodes from the extended leaves, the TSC's
// standing, the K6 write allocation and K7 clock set-up, and the errata
// known by family range or by the OS-visible workaround MSRs.
#include <tovix/bug.h>
#include <tovix/bootmem.h>
#include <tovix/delay.h>
#include <tovix/irqflags.h>
#include <tovix/not_built.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/sched_clock.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/x86/cacheinfo.h>
#include <tovix/x86/io.h>
#include <tovix/x86/page.h>
#include <tovix/x86/topology.h>
#include <tovix/x86/tsc.h>

#include "cpu.h"

// An erratum: its OSVW id, then ranges packing the family (bits 31-24)
// and the first and last model << 4 | stepping (23-12, 11-0); 0 ends.
static constexpr u32 range_word(u32 family, u32 first_ms, u32 last_ms) { return family << 24 | first_ms << 12 | last_ms; }
const u32 amd_erratum_400[] = {1, range_word(0xf, 0x412, 0xfff), range_word(0x10, 0x021, 0xfff), 0};
const u32 amd_erratum_383[] = {3, range_word(0x10, 0x000, 0xfff), 0};

extern "C" bool cpu_has_amd_erratum(const struct cpuinfo_x86 *c, const u32 *erratum)
{
    const u32 osvw_id = erratum[0];
    if (osvw_id < 0x10000 && cpu_has(c, X86_FEATURE_OSVW)) {
        u64 osvw_len;
        if (!rdmsrl_safe(MSR_AMD64_OSVW_ID_LENGTH, &osvw_len) && osvw_id < osvw_len) {
            u64 status;
            if (rdmsrl_safe(MSR_AMD64_OSVW_STATUS + (osvw_id >> 6), &status))
                return false;
            return (status >> (osvw_id & 0x3f)) & 1;
        }
    }
    const u32 ms = (u32)c->x86_model << 4 | c->x86_mask;
    for (const u32 *r = erratum + 1; *r; r++) {
        if ((*r >> 24) == c->x86 && ms >= ((*r >> 12) & 0xfff) && ms <= (*r & 0xfff))
            return true;
    }
    return false;
}

namespace {

inline u32 inl_port(u16 port)
{
    u32 v;
    __asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

// The configuration space of bus 0 through the type-1 ports, before any
// PCI layer exists; the pair of port accesses must not be split.
u32 early_read_pci_config(u8 slot, u8 func, u8 offset)
{
    unsigned long flags = hard_local_irq_save();
    outl(0x80000000u | (u32)slot << 11 | (u32)func << 8 | (offset & 0xfc), 0xcf8);
    u32 v = inl_port(0xcfc);
    hard_local_irq_restore(flags);
    return v;
}

// ---- Errata by family range, or by what the firmware says

// ---- K5/K6/K7

// The time a million calls of a function that does nothing take tells
// K6 stepping B parts with the bad write buffer from the fixed ones.
noinline void vide() { __asm__ __volatile__("" ::: "memory"); }

unsigned long ram_mib() { return max_pfn >> (20 - PAGE_SHIFT); }

void write_k6_whcr(u64 v)
{
    unsigned long flags;
    local_irq_save(flags);
    __asm__ __volatile__("wbinvd" ::: "memory");
    wrmsrl(MSR_K6_WHCR, v);
    local_irq_restore(flags);
}

void init_amd_k5(struct cpuinfo_x86 *c)
{
    // The Elan SC400/410 firmware aliases the frequency registers at
    // 0xFFFC; take the alias away.
    constexpr u16 kCbar = 0xfffc;
    constexpr u32 kCbarEnb = 0x80000000u, kCbarKey = 0xcb;
    if (c->x86_model == 9 || c->x86_model == 10) {
        if (inl_port(kCbar) & kCbarEnb)
            outl(0 | kCbarKey, kCbar);
    }
}

void init_amd_k6(struct cpuinfo_x86 *c)
{
    if (c->x86_model < 6) {
        // The SSA5 model 0 reports an APIC it does not have, and no PGE.
        if (c->x86_model == 0) {
            clear_cpu_cap(c, X86_FEATURE_APIC);
            set_cpu_cap(c, X86_FEATURE_PGE);
        }
        return;
    }

    if (c->x86_model == 6 && c->x86_mask == 1) {
        constexpr int kK6BugLoop = 1000000;
        pr_info("AMD K6 stepping B detected - ");
        u64 t1 = rdtsc();
        for (int n = 0; n < kK6BugLoop; n++)
            vide();
        u64 t2 = rdtsc();
        if (t2 - t1 > 20ull * kK6BugLoop)
            printk(KERN_CONT "system stability may be impaired when more than 32 MB are used.\n");
        else
            printk(KERN_CONT "probably OK (after B9730xxxx).\n");
    }

    // Write allocation: old style on the earlier K6 parts.
    if (c->x86_model < 8 || (c->x86_model == 8 && c->x86_mask < 8)) {
        unsigned long mbytes = ram_mib();
        if (mbytes > 508)
            mbytes = 508;
        u64 whcr = rdmsrl(MSR_K6_WHCR);
        if ((whcr & 0x0000ffff) == 0) {
            write_k6_whcr((u64)(1 | ((mbytes / 4) << 1)));
            pr_info("Enabling old style K6 write allocation for %d Mb\n", (int)mbytes);
        }
        return;
    }

    if ((c->x86_model == 8 && c->x86_mask > 7) || c->x86_model == 9 || c->x86_model == 13) {
        unsigned long mbytes = ram_mib();
        if (mbytes > 4092)
            mbytes = 4092;
        u64 whcr = rdmsrl(MSR_K6_WHCR);
        if ((whcr & 0xffff0000) == 0) {
            write_k6_whcr((u64)(((mbytes / 4) << 22) | (1 << 16)));
            pr_info("Enabling new style K6 write allocation for %d Mb\n", (int)mbytes);
        }
    }
}

void amd_k7_smp_check(struct cpuinfo_x86 *c)
{
    // Only a second processor can make the combination unsuitable.
    if (!c->cpu_index)
        return;
    // Duron 660, Athlon XP/MP before the MP-capable steppings, and parts
    // the boot processor's "mp" bit vouches for.
    if ((c->x86_model == 6 && (c->x86_mask == 0 || c->x86_mask == 1)) || (c->x86_model == 7 && c->x86_mask == 0))
        return;
    if (((c->x86_model == 6 && c->x86_mask >= 2) || (c->x86_model == 7 && c->x86_mask >= 1) ||
         c->x86_model > 7) &&
        boot_cpu_has(X86_FEATURE_MP))
        return;

    static bool warned;
    if (!warned) {
        warned = true;
        pr_warn("WARNING: This combination of AMD processors is not suitable for SMP.\n");
        dump_stack();
    }
    add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
}

void init_amd_k7(struct cpuinfo_x86 *c)
{
    // Firmware on some boards leaves SSE off on parts that have it.
    if (c->x86_model >= 6 && c->x86_model <= 10) {
        if (!cpu_has(c, X86_FEATURE_SSE)) {
            pr_info("Enabling disabled K7/SSE Support.\n");
            msr_clear_bit(MSR_K7_HWCR, 15);
            set_cpu_cap(c, X86_FEATURE_SSE);
        }
    }

    // The clock control MSR of Athlons from model 8 stepping 1 must hold
    // 0x200 in its top bits, or the bus disconnect hangs the machine.
    if ((c->x86_model == 8 && c->x86_mask >= 1) || c->x86_model > 8) {
        u64 v;
        if (!rdmsrl_safe(MSR_K7_CLK_CTL, &v)) {
            u32 l = (u32)v;
            if ((l & 0xfff00000) != 0x20000000) {
                pr_info("CPU: CLK_CTL MSR was %x. Reprogramming to %x\n", l, ((l & 0x000fffff) | 0x20000000));
                wrmsrl_safe(MSR_K7_CLK_CTL, (v & ~0xffffffffull) | ((l & 0x000fffff) | 0x20000000));
            }
        }
    }

    set_cpu_cap(c, X86_FEATURE_K7);
    amd_k7_smp_check(c);
}

// ---- Topology

// Nodes and compute units: from the topology-extension leaf if there is
// one, else from the node-ID MSR.
void amd_get_topology(struct cpuinfo_x86 *c, int cpu)
{
    u32 cores_per_cu = 1;
    u8 node_id;
    u32 nodes;

    if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
        u32 eax, ebx, ecx, edx;
        cpuid(0x8000001e, &eax, &ebx, &ecx, &edx);
        nodes = ((ecx >> 8) & 7) + 1;
        node_id = (u8)(ecx & 7);
        smp_num_siblings = (int)(((ebx >> 8) & 3) + 1);
        c->compute_unit_id = (u8)(ebx & 0xff);
        cores_per_cu += (ebx >> 8) & 3;
    } else if (cpu_has(c, X86_FEATURE_NODEID_MSR)) {
        u64 value;
        if (rdmsrl_safe(MSR_FAM10H_NODE_ID, &value))
            return;
        nodes = (u32)((value >> 3) & 7) + 1;
        node_id = (u8)(value & 7);
    } else {
        return;
    }

    if (nodes > 1) {
        set_cpu_cap(c, X86_FEATURE_AMD_DCM);
        u32 cores_per_node = c->x86_max_cores / nodes;
        u32 cus_per_node = cores_per_node / cores_per_cu;
        per_cpu(cpu_llc_id, cpu) = node_id;
        if (cores_per_node)
            c->cpu_core_id = (u16)(c->cpu_core_id % cores_per_node);
        if (cus_per_node)
            c->compute_unit_id = (u8)(c->compute_unit_id % cus_per_node);
    }
}

// Core and package from the APIC ID, split at the core-ID width.
void amd_detect_cmp(struct cpuinfo_x86 *c)
{
    const int cpu = raw_smp_processor_id();
    const unsigned int bits = c->x86_coreid_bits;
    c->cpu_core_id = (u16)(c->initial_apicid & ((1u << bits) - 1));
    c->phys_proc_id = (u16)(c->initial_apicid >> bits);
    per_cpu(cpu_llc_id, cpu) = c->phys_proc_id;
    amd_get_topology(c, cpu);
}

// ---- The hooks

void early_init_amd_mc(struct cpuinfo_x86 *c)
{
    if (c->extended_cpuid_level < 0x80000008)
        return;
    u32 eax, ebx, ecx, edx;
    cpuid(0x80000008, &eax, &ebx, &ecx, &edx);
    c->x86_max_cores = (u16)((ecx & 0xff) + 1);
    unsigned int bits = (ecx >> 12) & 0xf;
    if (bits == 0)
        bits = count_order(c->x86_max_cores);
    c->x86_coreid_bits = (u8)bits;
}

void early_init_amd(struct cpuinfo_x86 *c)
{
    early_init_amd_mc(c);

    // An invariant TSC ticks at one rate in every power state.
    if (c->x86_power & (1 << 8)) {
        set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
        set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
        if (!check_tsc_unstable())
            set_sched_clock_stable();
    }

    if (c->x86 == 5) {
        if (c->x86_model == 13 || c->x86_model == 9 || (c->x86_model == 8 && c->x86_mask >= 8))
            set_cpu_cap(c, X86_FEATURE_K6_MTRR);
    }

    // The northbridge says whether APIC IDs use eight bits.
    if (boot_cpu_has(X86_FEATURE_APIC) && c->x86 >= 0xf) {
        u32 val = early_read_pci_config(0x18, 0, 0x68);
        if ((val & ((1u << 17) | (1u << 18))) == ((1u << 17) | (1u << 18)))
            set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
    }

    // Erratum 793: a locked access may hang family 16h models 0-Fh.
    if (c->x86 == 0x16 && c->x86_model <= 0xf)
        msr_set_bit(MSR_F16H_LS_CFG, 15);
}

void bsp_init_amd(struct cpuinfo_x86 *c)
{
    if (cpu_has(c, X86_FEATURE_CONSTANT_TSC)) {
        if (c->x86 > 0x10 || (c->x86 == 0x10 && c->x86_model >= 0x2)) {
            u64 val;
            if (!rdmsrl_safe(MSR_K7_HWCR, &val) && !(val & (1u << 24)))
                pr_warn("[Firmware Bug]: TSC doesn't count with P0 frequency!\n");
        }
    }

    if (c->x86 == 0x15) {
        // Family 15h shares its instruction cache between the two cores of
        // a unit; mappings aligned to its upper index bits do not alias.
        NOT_BUILT("va_align (mmap alignment for family 15h)");
    }
}

void init_amd(struct cpuinfo_x86 *c)
{
    // The K8's TLB flush filter misses flushes that the kernel relies on.
    if (c->x86 == 0xf)
        msr_set_bit(MSR_K7_HWCR, 6);

    early_init_amd(c);

    // Bit 31 of word 0 is 3DNow! on AMD, which word 1 has already.
    clear_cpu_cap(c, 0 * 32 + 31);

    switch (c->x86) {
    case 4:
        init_amd_k5(c);
        break;
    case 5:
        init_amd_k6(c);
        break;
    case 6:
        init_amd_k7(c);
        break;
    }

    // Before K7 the machine-check architecture is not the standard one.
    if (c->x86 < 6)
        clear_cpu_cap(c, X86_FEATURE_MCE);
    else
        set_cpu_cap(c, X86_FEATURE_FXSAVE_LEAK);

    if (c->x86 == 0xf && !c->x86_model_id[0])
        strcpy(c->x86_model_id, "Hammer");

    // Firmware may hide the topology extensions of family 15h.
    if (c->x86 == 0x15 && c->x86_model >= 0x10 && c->x86_model <= 0x1f && !cpu_has(c, X86_FEATURE_TOPOEXT)) {
        if (msr_set_bit(MSR_AMD64_CPUID_EXT_FEAT, 54) > 0) {
            u64 value;
            if (!rdmsrl_safe(MSR_AMD64_CPUID_EXT_FEAT, &value) && (value & (1ull << 54))) {
                set_cpu_cap(c, X86_FEATURE_TOPOEXT);
                pr_info("[Firmware Info]: CPU: Re-enabling disabled Topology Extensions Support.\n");
            }
        }
    }

    // The instruction cache of family 15h models 02h-1Fh aliases across
    // cores unless its way predictors are switched off.
    if (c->x86 == 0x15 && c->x86_model >= 0x02 && c->x86_model < 0x20) {
        u64 value;
        if (!rdmsrl_safe(MSR_F15H_IC_CFG, &value) && !(value & 0x1e)) {
            value |= 0x1e;
            wrmsrl_safe(MSR_F15H_IC_CFG, value);
        }
    }

    cpu_detect_cache_sizes(c);

    if (c->extended_cpuid_level >= 0x80000008)
        amd_detect_cmp(c);
    detect_ht(c);
    init_amd_cacheinfo(c);

    if (c->x86 >= 0xf)
        set_cpu_cap(c, X86_FEATURE_K8);
    if (boot_cpu_has(X86_FEATURE_SSE2))
        set_cpu_cap(c, X86_FEATURE_MFENCE_RDTSC);
    if (c->x86 > 0x11)
        set_cpu_cap(c, X86_FEATURE_ARAT);

    if (c->x86 == 0x10) {
        // GART table walk errors are harmless and reported by the
        // thousand.
        msr_set_bit(MSR_AMD64_MCx_MASK_4, 10);
        // The workaround for erratum 721 was set by firmware to a value
        // that hangs other software.
        msr_clear_bit(MSR_AMD64_BU_CFG2, 24);
        if (cpu_has_amd_erratum(c, amd_erratum_383))
            set_cpu_bug(c, X86_BUG_AMD_TLB_MMATCH);
    }
    if (cpu_has_amd_erratum(c, amd_erratum_400))
        set_cpu_bug(c, X86_BUG_AMD_APIC_C1E);

    u64 rev;
    if (!rdmsrl_safe(MSR_IA32_UCODE_REV, &rev))
        c->microcode = (u32)rev;
}

// The L2 some early Athlons and Durons report wrongly.
unsigned int amd_size_cache(struct cpuinfo_x86 *c, unsigned int size)
{
    if (c->x86 == 6) {
        if (c->x86_model == 3 && c->x86_mask == 0)
            size = 64;
        if (c->x86_model == 4 && (c->x86_mask == 0 || c->x86_mask == 1))
            size = 256;
    }
    return size;
}

void cpu_detect_tlb_amd(struct cpuinfo_x86 *c)
{
    if (c->x86 < 0xf || c->extended_cpuid_level < 0x80000006)
        return;

    u32 eax, ebx, ecx, edx;
    u16 mask = 0xfff;
    cpuid(0x80000006, &eax, &ebx, &ecx, &edx);
    tlb_lld_4k[ENTRIES] = (u16)((ebx >> 16) & mask);
    tlb_lli_4k[ENTRIES] = (u16)(ebx & mask);

    // The K8 keeps its large-page counts in the L1 leaf only.
    if (c->x86 == 0xf) {
        cpuid(0x80000005, &eax, &ebx, &ecx, &edx);
        mask = 0xff;
    }

    if (!((eax >> 16) & mask))
        tlb_lld_2m[ENTRIES] = (u16)((cpuid_eax(0x80000005) >> 16) & 0xff);
    else
        tlb_lld_2m[ENTRIES] = (u16)((eax >> 16) & mask);
    tlb_lld_4m[ENTRIES] = tlb_lld_2m[ENTRIES] >> 1;

    if (!(eax & mask)) {
        // Erratum 658: family 15h models up to 1Fh report no large-page
        // instruction TLB in L2.
        if (c->x86 == 0x15 && c->x86_model <= 0x1f)
            tlb_lli_2m[ENTRIES] = 1024;
        else
            tlb_lli_2m[ENTRIES] = (u16)(cpuid_eax(0x80000005) & 0xff);
    } else {
        tlb_lli_2m[ENTRIES] = (u16)(eax & mask);
    }
    tlb_lli_4m[ENTRIES] = tlb_lli_2m[ENTRIES] >> 1;
    tlb_flushall_shift = 6;
}

constexpr struct cpu_dev amd_cpu_dev = {
    .c_vendor = "AMD",
    .c_ident = {"AuthenticAMD", nullptr},
    .c_early_init = early_init_amd,
    .c_bsp_init = bsp_init_amd,
    .c_init = init_amd,
    .c_identify = nullptr,
    .c_detect_tlb = cpu_detect_tlb_amd,
    .c_x86_vendor = X86_VENDOR_AMD,
    .legacy_cache_size = amd_size_cache,
    .legacy_models =
        {
            {4,
             {nullptr, nullptr, nullptr, "486 DX/2", nullptr, nullptr, nullptr, "486 DX/2-WB", "486 DX/4",
              "486 DX/4-WB", nullptr, nullptr, nullptr, nullptr, "Am5x86-WT", "Am5x86-WB"}},
            {0, {}},
        },
};

} // namespace

cpu_dev_register(amd_cpu_dev);

extern "C" u16 amd_get_nb_id(int cpu) { return per_cpu(cpu_llc_id, cpu); }
