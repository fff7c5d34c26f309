// Private to the CPU identification code: the vendor descriptors and the
// steps that vendor code shares with common.cpp.
#pragma once

#include <tovix/compiler.h>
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
