// Capability bits that live in odd corners of CPUID (power management,
// XSAVE variants, SVM details), gathered into word 7, word 8 and one bit
// of word 3.  A leaf is read only when it lies inside the range its own
// group reports: outside it, processors answer with some other leaf's
// data, and a bit read there means nothing.
#include <tovix/x86/cpufeature.h>

namespace {

enum cpuid_regs {
    CR_EAX = 0,
    CR_ECX,
    CR_EDX,
    CR_EBX,
};

struct cpuid_bit {
    u16 feature;
    u8 reg;
    u8 bit;
    u32 level;
    u32 sub_leaf;
};

constexpr cpuid_bit cpuid_bits[] = {
    {X86_FEATURE_DTHERM, CR_EAX, 0, 0x00000006, 0},
    {X86_FEATURE_IDA, CR_EAX, 1, 0x00000006, 0},
    {X86_FEATURE_ARAT, CR_EAX, 2, 0x00000006, 0},
    {X86_FEATURE_PLN, CR_EAX, 4, 0x00000006, 0},
    {X86_FEATURE_PTS, CR_EAX, 6, 0x00000006, 0},
    {X86_FEATURE_APERFMPERF, CR_ECX, 0, 0x00000006, 0},
    {X86_FEATURE_EPB, CR_ECX, 3, 0x00000006, 0},
    {X86_FEATURE_XSAVEOPT, CR_EAX, 0, 0x0000000d, 1},
    {X86_FEATURE_HW_PSTATE, CR_EDX, 7, 0x80000007, 0},
    {X86_FEATURE_CPB, CR_EDX, 9, 0x80000007, 0},
    {X86_FEATURE_PROC_FEEDBACK, CR_EDX, 11, 0x80000007, 0},
    {X86_FEATURE_NPT, CR_EDX, 0, 0x8000000a, 0},
    {X86_FEATURE_LBRV, CR_EDX, 1, 0x8000000a, 0},
    {X86_FEATURE_SVM_LOCK, CR_EDX, 2, 0x8000000a, 0},
    {X86_FEATURE_NRIP_SAVE, CR_EDX, 3, 0x8000000a, 0},
    {X86_FEATURE_TSC_SCALE, CR_EDX, 4, 0x8000000a, 0},
    {X86_FEATURE_VMCB_CLEAN, CR_EDX, 5, 0x8000000a, 0},
    {X86_FEATURE_FLUSHBYASID, CR_EDX, 6, 0x8000000a, 0},
    {X86_FEATURE_DECODEASSISTS, CR_EDX, 7, 0x8000000a, 0},
    {X86_FEATURE_PAUSEFILTER, CR_EDX, 10, 0x8000000a, 0},
    {X86_FEATURE_PFTHRESHOLD, CR_EDX, 12, 0x8000000a, 0},
};

} // namespace

extern "C" void init_scattered_cpuid_features(struct cpuinfo_x86 *c)
{
    for (const cpuid_bit &cb : cpuid_bits) {
        // The highest leaf of the group this leaf belongs to.
        u32 max_level = cpuid_eax(cb.level & 0xffff0000);
        if (max_level < cb.level || max_level > (cb.level | 0xffff))
            continue;
        u32 regs[4];
        cpuid_count(cb.level, cb.sub_leaf, &regs[CR_EAX], &regs[CR_EBX], &regs[CR_ECX], &regs[CR_EDX]);
        if (regs[cb.reg] & (1u << cb.bit))
            set_cpu_cap(c, cb.feature);
    }
}
