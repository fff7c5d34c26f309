// Centaur (IDT WinChip, VIA C3 and later): the feature-control register
// of the WinChips, the VIA crypto and random-number units, and the
// constant-rate TSC of the later models.
#include <tovix/printk.h>
#include <tovix/vsprintf.h>

#include "cpu.h"

namespace {

constexpr u32 MSR_IDT_FCR1 = 0x107;
constexpr u32 MSR_VIA_FCR = 0x1107;
constexpr u32 MSR_VIA_RNG = 0x110b;

// WinChip feature-control bits.
constexpr u32 ECX8 = 1u << 1;   // CX8 reported
constexpr u32 DSMC = 1u << 7;
constexpr u32 DTLOCK = 1u << 8;
constexpr u32 EDCTLB = 1u << 8;
constexpr u32 EMMX = 1u << 9;
constexpr u32 DPDC = 1u << 11;
constexpr u32 EBRPRED = 1u << 12;
constexpr u32 ERETSTK = 1u << 16;
constexpr u32 E2MMX = 1u << 19;
constexpr u32 EAMD3D = 1u << 20;

void early_init_centaur(struct cpuinfo_x86 *c)
{
    if (c->x86 == 5)
        set_cpu_cap(c, X86_FEATURE_CENTAUR_MCR);
    if (c->x86 == 6 && c->x86_model >= 0xf)
        set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
}

// The C3's padlock units: switch on the ones that are present but off.
void init_c3(struct cpuinfo_x86 *c)
{
    if (cpuid_eax(0xc0000000) > 0xc0000000) {
        u32 edx = cpuid_edx(0xc0000001);
        if ((edx & 0xc0) == 0x40) {
            u64 v;
            if (!rdmsrl_safe(MSR_VIA_FCR, &v)) {
                wrmsrl_safe(MSR_VIA_FCR, v | (1u << 28));
                pr_info("CPU: Enabled ACE h/w crypto\n");
            }
        }
        if ((edx & 0x0c) == 0x04) {
            u64 v;
            if (!rdmsrl_safe(MSR_VIA_RNG, &v)) {
                wrmsrl_safe(MSR_VIA_RNG, v | (1u << 6));
                pr_info("CPU: Enabled h/w RNG\n");
            }
        }
        c->x86_capability[5] = cpuid_edx(0xc0000001);
    }

    // Cyrix III family: CX8 and PGE are there but hidden.
    if (c->x86_model >= 6 && c->x86_model <= 13) {
        u64 v;
        if (!rdmsrl_safe(MSR_VIA_FCR, &v))
            wrmsrl_safe(MSR_VIA_FCR, v | (1u << 1) | (1u << 7));
        set_cpu_cap(c, X86_FEATURE_CX8);
    }
    if (c->x86_model >= 6 && c->x86_model < 9)
        set_cpu_cap(c, X86_FEATURE_3DNOW);
    if (c->x86_model > 14) {
        c->x86_cache_alignment = c->x86_clflush_size * 2;
        set_cpu_cap(c, X86_FEATURE_REP_GOOD);
    }
    cpu_detect_cache_sizes(c);
}

void init_winchip(struct cpuinfo_x86 *c)
{
    u32 fcr_set = 0, fcr_clr = 0;
    const char *name = "??";

    switch (c->x86_model) {
    case 4:
        name = "C6";
        fcr_set = ECX8 | DSMC | EDCTLB | EMMX | ERETSTK;
        fcr_clr = DPDC;
        pr_notice("Disabling bugged TSC.\n");
        clear_cpu_cap(c, X86_FEATURE_TSC);
        break;
    case 8:
        switch (c->x86_mask) {
        default:
            name = "2";
            break;
        case 7 ... 9:
            name = "2A";
            break;
        case 10 ... 15:
            name = "2B";
            break;
        }
        fcr_set = ECX8 | DSMC | DTLOCK | EMMX | EBRPRED | ERETSTK | E2MMX | EAMD3D;
        fcr_clr = DPDC;
        break;
    case 9:
        name = "3";
        fcr_set = ECX8 | DSMC | DTLOCK | EMMX | EBRPRED | ERETSTK | E2MMX | EAMD3D;
        fcr_clr = DPDC;
        break;
    default:
        break;
    }
    static_assert((ECX8 | DSMC | EDCTLB | EMMX | ERETSTK) == 0x10382);
    static_assert((ECX8 | DSMC | DTLOCK | EMMX | EBRPRED | ERETSTK | E2MMX | EAMD3D) == 0x191382);

    u64 v;
    if (!rdmsrl_safe(MSR_IDT_FCR1, &v)) {
        u32 lo = (u32)v;
        u32 newlo = (lo | fcr_set) & ~fcr_clr;
        if (newlo != lo) {
            pr_info("Centaur FCR was 0x%X now 0x%X\n", lo, newlo);
            wrmsrl_safe(MSR_IDT_FCR1, (v & ~0xffffffffull) | newlo);
        } else {
            pr_info("Centaur FCR is 0x%X\n", lo);
        }
    }
    set_cpu_cap(c, X86_FEATURE_CENTAUR_MCR);
    set_cpu_cap(c, X86_FEATURE_CX8);
    if (c->x86_model >= 8)
        set_cpu_cap(c, X86_FEATURE_3DNOW);

    if (cpuid_eax(0x80000000) >= 0x80000005) {
        u32 eax, ebx, ecx, edx;
        cpuid(0x80000005, &eax, &ebx, &ecx, &edx);
        c->x86_cache_size = (int)((ecx >> 24) + (edx >> 24));
    }
    snprintf(c->x86_model_id, sizeof(c->x86_model_id), "WinChip %s", name);
}

void init_centaur(struct cpuinfo_x86 *c)
{
    // Bit 31 of word 0 is 3DNow! on these.
    clear_cpu_cap(c, 0 * 32 + 31);
    early_init_centaur(c);
    if (c->x86 == 5)
        init_winchip(c);
    else if (c->x86 == 6)
        init_c3(c);
}

unsigned int centaur_size_cache(struct cpuinfo_x86 *c, unsigned int size)
{
    // The VIA C3 Samuel 1 and 2 report the L2 in the wrong unit.
    if (c->x86 == 6 && (c->x86_model == 7 || c->x86_model == 8))
        size >>= 8;
    // Nehemiah stepping 1 reports one KiB too many.
    if (c->x86 == 6 && c->x86_model == 9 && c->x86_mask == 1 && size == 65)
        size -= 1;
    return size;
}

constexpr struct cpu_dev centaur_cpu_dev = {
    .c_vendor = "Centaur",
    .c_ident = {"CentaurHauls", nullptr},
    .c_early_init = early_init_centaur,
    .c_bsp_init = nullptr,
    .c_init = init_centaur,
    .c_identify = nullptr,
    .c_detect_tlb = nullptr,
    .c_x86_vendor = X86_VENDOR_CENTAUR,
    .legacy_cache_size = centaur_size_cache,
    .legacy_models = {},
};

} // namespace

cpu_dev_register(centaur_cpu_dev);
