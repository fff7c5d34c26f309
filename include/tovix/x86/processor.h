// What the boot path records about a processor.  The processor-features
// work extends this record; the fields here are the ones start-up fills.
#pragma once

#include <tovix/types.h>

#define NCAPINTS 11

struct cpuinfo_x86 {
    u8 x86;             // family
    u8 x86_vendor;
    u8 x86_model;
    u8 x86_mask;        // stepping
    int cpuid_level;    // highest standard leaf, -1 without CPUID
    u32 x86_capability[NCAPINTS];
    char x86_vendor_id[16];
};

extern "C" {
extern cpuinfo_x86 new_cpu_data;
extern cpuinfo_x86 boot_cpu_data;
extern unsigned long mmu_cr4_features;
}

static inline void cpu_relax() { __asm__ __volatile__("rep; nop" ::: "memory"); }

[[noreturn]] static inline void halt_forever()
{
    for (;;)
        __asm__ __volatile__("cli; hlt");
}

static inline unsigned long read_cr0()
{
    unsigned long v;
    __asm__ __volatile__("mov %%cr0, %0" : "=r"(v));
    return v;
}
static inline unsigned long read_cr2()
{
    unsigned long v;
    __asm__ __volatile__("mov %%cr2, %0" : "=r"(v));
    return v;
}
static inline unsigned long read_cr3()
{
    unsigned long v;
    __asm__ __volatile__("mov %%cr3, %0" : "=r"(v));
    return v;
}
static inline unsigned long read_cr4()
{
    unsigned long v;
    __asm__ __volatile__("mov %%cr4, %0" : "=r"(v));
    return v;
}
static inline u64 rdtsc()
{
    u32 lo, hi;
    __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
    return ((u64)hi << 32) | lo;
}
static inline void local_irq_disable_hw() { __asm__ __volatile__("cli" ::: "memory"); }
