// Processor capability bits: bit word * 32 + bit of `x86_capability`
// (cpuinfo_x86, processor.h).  Words 0-9 are the capability words, filled
// from CPUID and by the kernel; word 10 holds bug bits.  The names are the
// flag names that /proc/cpuinfo prints, in capitals.
//
// cpu_caps_cleared and cpu_caps_set force bits off and on for every
// processor; the boot options and start-up code that force a bit write
// both boot_cpu_data and the mask (setup_clear_cpu_cap), so the choice
// survives re-identification.
#pragma once

#include <tovix/bitops.h>
#include <tovix/x86/processor.h>

#define X86_FEATURE_FPU (0 * 32 + 0)
#define X86_FEATURE_VME (0 * 32 + 1)
#define X86_FEATURE_DE (0 * 32 + 2)
#define X86_FEATURE_PSE (0 * 32 + 3)
#define X86_FEATURE_TSC (0 * 32 + 4)
#define X86_FEATURE_MSR (0 * 32 + 5)
#define X86_FEATURE_PAE (0 * 32 + 6)
#define X86_FEATURE_MCE (0 * 32 + 7)
#define X86_FEATURE_CX8 (0 * 32 + 8)
#define X86_FEATURE_APIC (0 * 32 + 9)
#define X86_FEATURE_SEP (0 * 32 + 11)
#define X86_FEATURE_MTRR (0 * 32 + 12)
#define X86_FEATURE_PGE (0 * 32 + 13)
#define X86_FEATURE_MCA (0 * 32 + 14)
#define X86_FEATURE_CMOV (0 * 32 + 15)
#define X86_FEATURE_PAT (0 * 32 + 16)
#define X86_FEATURE_PSE36 (0 * 32 + 17)
#define X86_FEATURE_PN (0 * 32 + 18)
#define X86_FEATURE_CLFLUSH (0 * 32 + 19)
#define X86_FEATURE_DTS (0 * 32 + 21)
#define X86_FEATURE_ACPI (0 * 32 + 22)
#define X86_FEATURE_MMX (0 * 32 + 23)
#define X86_FEATURE_FXSR (0 * 32 + 24)
#define X86_FEATURE_SSE (0 * 32 + 25)
#define X86_FEATURE_SSE2 (0 * 32 + 26)
#define X86_FEATURE_SS (0 * 32 + 27)
#define X86_FEATURE_HT (0 * 32 + 28)
#define X86_FEATURE_TM (0 * 32 + 29)
#define X86_FEATURE_IA64 (0 * 32 + 30)
#define X86_FEATURE_PBE (0 * 32 + 31)
#define X86_FEATURE_SYSCALL (1 * 32 + 11)
#define X86_FEATURE_MP (1 * 32 + 19)
#define X86_FEATURE_NX (1 * 32 + 20)
#define X86_FEATURE_MMXEXT (1 * 32 + 22)
#define X86_FEATURE_FXSR_OPT (1 * 32 + 25)
#define X86_FEATURE_PDPE1GB (1 * 32 + 26)
#define X86_FEATURE_RDTSCP (1 * 32 + 27)
#define X86_FEATURE_LM (1 * 32 + 29)
#define X86_FEATURE_3DNOWEXT (1 * 32 + 30)
#define X86_FEATURE_3DNOW (1 * 32 + 31)
#define X86_FEATURE_RECOVERY (2 * 32 + 0)
#define X86_FEATURE_LONGRUN (2 * 32 + 1)
#define X86_FEATURE_LRTI (2 * 32 + 3)
#define X86_FEATURE_CXMMX (3 * 32 + 0)
#define X86_FEATURE_K6_MTRR (3 * 32 + 1)
#define X86_FEATURE_CYRIX_ARR (3 * 32 + 2)
#define X86_FEATURE_CENTAUR_MCR (3 * 32 + 3)
#define X86_FEATURE_CONSTANT_TSC (3 * 32 + 8)
#define X86_FEATURE_UP (3 * 32 + 9)
#define X86_FEATURE_ARCH_PERFMON (3 * 32 + 11)
#define X86_FEATURE_PEBS (3 * 32 + 12)
#define X86_FEATURE_BTS (3 * 32 + 13)
#define X86_FEATURE_REP_GOOD (3 * 32 + 16)
#define X86_FEATURE_NOPL (3 * 32 + 20)
#define X86_FEATURE_XTOPOLOGY (3 * 32 + 22)
#define X86_FEATURE_TSC_RELIABLE (3 * 32 + 23)
#define X86_FEATURE_NONSTOP_TSC (3 * 32 + 24)
#define X86_FEATURE_EXTD_APICID (3 * 32 + 26)
#define X86_FEATURE_AMD_DCM (3 * 32 + 27)
#define X86_FEATURE_APERFMPERF (3 * 32 + 28)
#define X86_FEATURE_EAGERFPU (3 * 32 + 29)
#define X86_FEATURE_NONSTOP_TSC_S3 (3 * 32 + 30)
#define X86_FEATURE_PNI (4 * 32 + 0)
#define X86_FEATURE_PCLMULQDQ (4 * 32 + 1)
#define X86_FEATURE_DTES64 (4 * 32 + 2)
#define X86_FEATURE_MONITOR (4 * 32 + 3)
#define X86_FEATURE_DS_CPL (4 * 32 + 4)
#define X86_FEATURE_VMX (4 * 32 + 5)
#define X86_FEATURE_SMX (4 * 32 + 6)
#define X86_FEATURE_EST (4 * 32 + 7)
#define X86_FEATURE_TM2 (4 * 32 + 8)
#define X86_FEATURE_SSSE3 (4 * 32 + 9)
#define X86_FEATURE_CID (4 * 32 + 10)
#define X86_FEATURE_FMA (4 * 32 + 12)
#define X86_FEATURE_CX16 (4 * 32 + 13)
#define X86_FEATURE_XTPR (4 * 32 + 14)
#define X86_FEATURE_PDCM (4 * 32 + 15)
#define X86_FEATURE_PCID (4 * 32 + 17)
#define X86_FEATURE_DCA (4 * 32 + 18)
#define X86_FEATURE_SSE4_1 (4 * 32 + 19)
#define X86_FEATURE_SSE4_2 (4 * 32 + 20)
#define X86_FEATURE_X2APIC (4 * 32 + 21)
#define X86_FEATURE_MOVBE (4 * 32 + 22)
#define X86_FEATURE_POPCNT (4 * 32 + 23)
#define X86_FEATURE_TSC_DEADLINE_TIMER (4 * 32 + 24)
#define X86_FEATURE_AES (4 * 32 + 25)
#define X86_FEATURE_XSAVE (4 * 32 + 26)
#define X86_FEATURE_AVX (4 * 32 + 28)
#define X86_FEATURE_F16C (4 * 32 + 29)
#define X86_FEATURE_RDRAND (4 * 32 + 30)
#define X86_FEATURE_HYPERVISOR (4 * 32 + 31)
#define X86_FEATURE_RNG (5 * 32 + 2)
#define X86_FEATURE_RNG_EN (5 * 32 + 3)
#define X86_FEATURE_ACE (5 * 32 + 6)
#define X86_FEATURE_ACE_EN (5 * 32 + 7)
#define X86_FEATURE_ACE2 (5 * 32 + 8)
#define X86_FEATURE_ACE2_EN (5 * 32 + 9)
#define X86_FEATURE_PHE (5 * 32 + 10)
#define X86_FEATURE_PHE_EN (5 * 32 + 11)
#define X86_FEATURE_PMM (5 * 32 + 12)
#define X86_FEATURE_PMM_EN (5 * 32 + 13)
#define X86_FEATURE_LAHF_LM (6 * 32 + 0)
#define X86_FEATURE_CMP_LEGACY (6 * 32 + 1)
#define X86_FEATURE_SVM (6 * 32 + 2)
#define X86_FEATURE_EXTAPIC (6 * 32 + 3)
#define X86_FEATURE_CR8_LEGACY (6 * 32 + 4)
#define X86_FEATURE_ABM (6 * 32 + 5)
#define X86_FEATURE_SSE4A (6 * 32 + 6)
#define X86_FEATURE_MISALIGNSSE (6 * 32 + 7)
#define X86_FEATURE_3DNOWPREFETCH (6 * 32 + 8)
#define X86_FEATURE_OSVW (6 * 32 + 9)
#define X86_FEATURE_IBS (6 * 32 + 10)
#define X86_FEATURE_XOP (6 * 32 + 11)
#define X86_FEATURE_SKINIT (6 * 32 + 12)
#define X86_FEATURE_WDT (6 * 32 + 13)
#define X86_FEATURE_LWP (6 * 32 + 15)
#define X86_FEATURE_FMA4 (6 * 32 + 16)
#define X86_FEATURE_TCE (6 * 32 + 17)
#define X86_FEATURE_NODEID_MSR (6 * 32 + 19)
#define X86_FEATURE_TBM (6 * 32 + 21)
#define X86_FEATURE_TOPOEXT (6 * 32 + 22)
#define X86_FEATURE_PERFCTR_CORE (6 * 32 + 23)
#define X86_FEATURE_PERFCTR_NB (6 * 32 + 24)
#define X86_FEATURE_PERFCTR_L2 (6 * 32 + 28)
#define X86_FEATURE_IDA (7 * 32 + 0)
#define X86_FEATURE_ARAT (7 * 32 + 1)
#define X86_FEATURE_CPB (7 * 32 + 2)
#define X86_FEATURE_EPB (7 * 32 + 3)
#define X86_FEATURE_XSAVEOPT (7 * 32 + 4)
#define X86_FEATURE_PLN (7 * 32 + 5)
#define X86_FEATURE_PTS (7 * 32 + 6)
#define X86_FEATURE_DTHERM (7 * 32 + 7)
#define X86_FEATURE_HW_PSTATE (7 * 32 + 8)
#define X86_FEATURE_PROC_FEEDBACK (7 * 32 + 9)
#define X86_FEATURE_TPR_SHADOW (8 * 32 + 0)
#define X86_FEATURE_VNMI (8 * 32 + 1)
#define X86_FEATURE_FLEXPRIORITY (8 * 32 + 2)
#define X86_FEATURE_EPT (8 * 32 + 3)
#define X86_FEATURE_VPID (8 * 32 + 4)
#define X86_FEATURE_NPT (8 * 32 + 5)
#define X86_FEATURE_LBRV (8 * 32 + 6)
#define X86_FEATURE_SVM_LOCK (8 * 32 + 7)
#define X86_FEATURE_NRIP_SAVE (8 * 32 + 8)
#define X86_FEATURE_TSC_SCALE (8 * 32 + 9)
#define X86_FEATURE_VMCB_CLEAN (8 * 32 + 10)
#define X86_FEATURE_FLUSHBYASID (8 * 32 + 11)
#define X86_FEATURE_DECODEASSISTS (8 * 32 + 12)
#define X86_FEATURE_PAUSEFILTER (8 * 32 + 13)
#define X86_FEATURE_PFTHRESHOLD (8 * 32 + 14)
#define X86_FEATURE_FSGSBASE (9 * 32 + 0)
#define X86_FEATURE_TSC_ADJUST (9 * 32 + 1)
#define X86_FEATURE_BMI1 (9 * 32 + 3)
#define X86_FEATURE_HLE (9 * 32 + 4)
#define X86_FEATURE_AVX2 (9 * 32 + 5)
#define X86_FEATURE_SMEP (9 * 32 + 7)
#define X86_FEATURE_BMI2 (9 * 32 + 8)
#define X86_FEATURE_ERMS (9 * 32 + 9)
#define X86_FEATURE_INVPCID (9 * 32 + 10)
#define X86_FEATURE_RTM (9 * 32 + 11)
#define X86_FEATURE_MPX (9 * 32 + 14)
#define X86_FEATURE_AVX512F (9 * 32 + 16)
#define X86_FEATURE_RDSEED (9 * 32 + 18)
#define X86_FEATURE_ADX (9 * 32 + 19)
#define X86_FEATURE_SMAP (9 * 32 + 20)
#define X86_FEATURE_CLFLUSHOPT (9 * 32 + 23)
#define X86_FEATURE_AVX512PF (9 * 32 + 26)
#define X86_FEATURE_AVX512ER (9 * 32 + 27)
#define X86_FEATURE_AVX512CD (9 * 32 + 28)
// Set on every processor, so that a test of it always succeeds.
#define X86_FEATURE_ALWAYS (3 * 32 + 21)

extern "C" {
extern u32 cpu_caps_cleared[NCAPINTS];
extern u32 cpu_caps_set[NCAPINTS];
// The printable name of every bit of words 0-9 (null: not printed).
extern const char *const x86_cap_flags[NCAPINTS * 32];
// Whether bit is set in boot_cpu_data (the slow path of patched tests).
bool __static_cpu_has_safe(u16 bit);
}

static inline bool cpu_has(const struct cpuinfo_x86 *c, unsigned int bit)
{
    return test_bit(bit, (const volatile bitmap_word *)c->x86_capability);
}
static inline bool boot_cpu_has(unsigned int bit) { return cpu_has(&boot_cpu_data, bit); }
static inline void set_cpu_cap(struct cpuinfo_x86 *c, unsigned int bit)
{
    set_bit(bit, (volatile bitmap_word *)c->x86_capability);
}
static inline void clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int bit)
{
    clear_bit(bit, (volatile bitmap_word *)c->x86_capability);
}
// Forces bit off (on) for every processor, now and after re-identification.
static inline void setup_clear_cpu_cap(unsigned int bit)
{
    clear_cpu_cap(&boot_cpu_data, bit);
    set_bit(bit, (volatile bitmap_word *)cpu_caps_cleared);
}
static inline void setup_force_cpu_cap(unsigned int bit)
{
    set_cpu_cap(&boot_cpu_data, bit);
    set_bit(bit, (volatile bitmap_word *)cpu_caps_set);
}
