// Private to the CPU identification code: the vendor descriptors and the
// steps that vendor code shares with common.cpp.
#pragma once

#include <tovix/compiler.h>
#include <tovix/bitops.h>
#include <tovix/extable.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/fpu-internal.h>
#include <tovix/x86/msr.h>
#include <tovix/x86/processor.h>

struct legacy_cpu_model_info {
    int family; // 0 ends the list
    const char *model_names[16];
};

// One processor vendor: the CPUID vendor strings it answers to and its
// hooks, each optional.
struct cpu_dev {
    const char *c_vendor;
    const char *c_ident[2];
    void (*c_early_init)(struct cpuinfo_x86 *c);
    void (*c_bsp_init)(struct cpuinfo_x86 *c);
    void (*c_init)(struct cpuinfo_x86 *c);
    void (*c_identify)(struct cpuinfo_x86 *c);
    void (*c_detect_tlb)(struct cpuinfo_x86 *c);
    int c_x86_vendor;
    unsigned int (*legacy_cache_size)(struct cpuinfo_x86 *c, unsigned int size);
    struct legacy_cpu_model_info legacy_models[5];
};

// Vendor code registers its descriptor with this; early_cpu_init copies
// the registered ones into cpu_devs.
#define cpu_dev_register(cpu_devX) \
    static const struct cpu_dev *const __cpu_dev_##cpu_devX __used __section(".x86_cpu_dev.init") = &cpu_devX

extern "C" {
extern const struct cpu_dev *const __x86_cpu_dev_start[], *const __x86_cpu_dev_end[];
extern const struct cpu_dev *cpu_devs[X86_VENDOR_NUM];
// The descriptor of the processor being identified.
extern const struct cpu_dev *this_cpu;
}

// ---- Shared by the vendor code

// Kernel-set capabilities without a printed name.
#define X86_FEATURE_K8 (3 * 32 + 4)
#define X86_FEATURE_K7 (3 * 32 + 5)
#define X86_FEATURE_P3 (3 * 32 + 6)
#define X86_FEATURE_P4 (3 * 32 + 7)
#define X86_FEATURE_MFENCE_RDTSC (3 * 32 + 17)
#define X86_FEATURE_LFENCE_RDTSC (3 * 32 + 18)
#define X86_FEATURE_11AP (3 * 32 + 19)
#define X86_FEATURE_CLFLUSH_MONITOR (3 * 32 + 25)

// Processor bugs, in the word after the capabilities.
#define X86_BUG(n) (NCAPINTS * 32 + (n))
#define X86_BUG_COMA X86_BUG(2)
#define X86_BUG_AMD_TLB_MMATCH X86_BUG(3)
#define X86_BUG_AMD_APIC_C1E X86_BUG(4)

#define MSR_IA32_UCODE_REV 0x0000008b
#define MSR_IA32_ENERGY_PERF_BIAS 0x000001b0
#define MSR_IA32_VMX_PROCBASED_CTLS 0x00000482
#define MSR_IA32_VMX_PROCBASED_CTLS2 0x0000048b
#define MSR_K6_WHCR 0xc0000082
#define MSR_K7_HWCR 0xc0010015
#define MSR_K7_CLK_CTL 0xc001001b
#define MSR_AMD64_NB_CFG 0xc001001f
#define MSR_AMD64_OSVW_ID_LENGTH 0xc0010140
#define MSR_AMD64_OSVW_STATUS 0xc0010141
#define MSR_AMD64_MCx_MASK_4 0xc0010048
#define MSR_FAM10H_NODE_ID 0xc001100c
#define MSR_F15H_IC_CFG 0xc0011021
#define MSR_F16H_LS_CFG 0xc0011020
#define MSR_AMD64_CPUID_EXT_FEAT 0xc0011005
#define MSR_AMD64_BU_CFG2 0xc001102a

// Smallest n with 2^n >= x.
static inline unsigned int count_order(unsigned int x) { return x <= 1 ? 0 : (unsigned int)fls((int)(x - 1)); }

static inline void set_cpu_bug(struct cpuinfo_x86 *c, unsigned int bit) { set_cpu_cap(c, bit); }


extern "C" {
// AMD errata: whether the processor has one, by the firmware's OSVW
// report when it gives one, else by family and model range.
extern const u32 amd_erratum_400[];
extern const u32 amd_erratum_383[];
bool cpu_has_amd_erratum(const struct cpuinfo_x86 *c, const u32 *erratum);
}
