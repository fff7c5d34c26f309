// Performance-counter reservation: which of the counter and event-select
// MSRs some user (the NMI watchdog, the PMU drivers) has claimed.  Two
// bitmaps indexed by the counter's number within its bank; nothing here
// sleeps or locks, so the NMI may call it.
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/export.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/perf_event.h>
#include <tovix/x86/processor.h>

namespace {

constexpr unsigned int NMI_MAX_COUNTER_BITS_ALLOC = NMI_MAX_COUNTER_BITS + 1;

DECLARE_BITMAP(perfctr_nmi_owner, NMI_MAX_COUNTER_BITS_ALLOC);
DECLARE_BITMAP(evntsel_nmi_owner, NMI_MAX_COUNTER_BITS_ALLOC);

// The register banks' first numbers.  With the core extension AMD
// interleaves controls and counters from 0xc0010200, two apart.
constexpr u32 AMD_F15H_PERF_CTL = 0xc0010200;
constexpr u32 AMD_F15H_PERF_CTR = 0xc0010201;
constexpr u32 AMD_K7_EVNTSEL0 = 0xc0010000;
constexpr u32 AMD_K7_PERFCTR0 = 0xc0010004;
constexpr u32 P6_PERFCTR0 = 0xc1;
constexpr u32 P6_EVNTSEL0 = 0x186;
constexpr u32 KNC_PERFCTR0 = 0x20;
constexpr u32 KNC_EVNTSEL0 = 0x28;
constexpr u32 P4_BPU_PERFCTR0 = 0x300;
constexpr u32 P4_BSU_ESCR0 = 0x3a0;

} // namespace

extern "C" {

// An MSR below its bank's base wraps to a huge bit, which is not managed.
unsigned int nmi_perfctr_msr_to_bit(unsigned int msr)
{
    switch (boot_cpu_data.x86_vendor) {
    case X86_VENDOR_AMD:
        if (msr >= AMD_F15H_PERF_CTR)
            return (msr - AMD_F15H_PERF_CTR) >> 1;
        return msr - AMD_K7_PERFCTR0;
    case X86_VENDOR_INTEL:
        if (boot_cpu_has(X86_FEATURE_ARCH_PERFMON))
            return msr - P6_PERFCTR0;
        switch (boot_cpu_data.x86) {
        case 6:
            return msr - P6_PERFCTR0;
        case 11:
            return msr - KNC_PERFCTR0;
        case 15:
            return msr - P4_BPU_PERFCTR0;
        }
    }
    return 0;
}

unsigned int nmi_evntsel_msr_to_bit(unsigned int msr)
{
    switch (boot_cpu_data.x86_vendor) {
    case X86_VENDOR_AMD:
        if (msr >= AMD_F15H_PERF_CTL)
            return (msr - AMD_F15H_PERF_CTL) >> 1;
        return msr - AMD_K7_EVNTSEL0;
    case X86_VENDOR_INTEL:
        if (boot_cpu_has(X86_FEATURE_ARCH_PERFMON))
            return msr - P6_EVNTSEL0;
        switch (boot_cpu_data.x86) {
        case 6:
            return msr - P6_EVNTSEL0;
        case 11:
            return msr - KNC_EVNTSEL0;
        case 15:
            return msr - P4_BSU_ESCR0;
        }
    }
    return 0;
}

int avail_to_resrv_perfctr_nmi_bit(unsigned int counter)
{
    BUG_ON(counter > NMI_MAX_COUNTER_BITS);
    return !test_bit(counter, perfctr_nmi_owner);
}

int reserve_perfctr_nmi(unsigned int msr)
{
    unsigned int counter = nmi_perfctr_msr_to_bit(msr);
    if (counter > NMI_MAX_COUNTER_BITS)
        return 1;
    return !test_and_set_bit(counter, perfctr_nmi_owner);
}

void release_perfctr_nmi(unsigned int msr)
{
    unsigned int counter = nmi_perfctr_msr_to_bit(msr);
    if (counter > NMI_MAX_COUNTER_BITS)
        return;
    clear_bit(counter, perfctr_nmi_owner);
}

int reserve_evntsel_nmi(unsigned int msr)
{
    unsigned int counter = nmi_evntsel_msr_to_bit(msr);
    if (counter > NMI_MAX_COUNTER_BITS)
        return 1;
    return !test_and_set_bit(counter, evntsel_nmi_owner);
}

void release_evntsel_nmi(unsigned int msr)
{
    unsigned int counter = nmi_evntsel_msr_to_bit(msr);
    if (counter > NMI_MAX_COUNTER_BITS)
        return;
    clear_bit(counter, evntsel_nmi_owner);
}

} // extern "C"

EXPORT_SYMBOL(avail_to_resrv_perfctr_nmi_bit);
EXPORT_SYMBOL(reserve_perfctr_nmi);
EXPORT_SYMBOL(release_perfctr_nmi);
EXPORT_SYMBOL(reserve_evntsel_nmi);
EXPORT_SYMBOL(release_evntsel_nmi);
