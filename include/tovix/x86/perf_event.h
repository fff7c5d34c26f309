// What the rest of the kernel sees of the x86 performance-monitoring unit
// drivers: the counter reservation the NMI watchdog and the PMU share, the
// microcode loader's and SysRq's entry points, the local APIC set-up hook,
// the capability summary for hypervisor code, and the sample hooks the
// event core calls for an x86 register frame.
//
// Reservation works on two bitmaps (counters, event selects) indexed by the
// counter's number within its bank; an MSR outside the managed range is
// never contended (reserving answers success, releasing does nothing).
// Bits are set and cleared atomically: any context may call these, the NMI
// included.
#pragma once

#include <tovix/types.h>
#include <tovix/x86/ptrace.h>
#include <uapi/tovix/perf_event.h>

struct pt_regs;
struct perf_event;
struct perf_event_mmap_page;
struct perf_guest_info_callbacks;

// Bits of each reservation bitmap; higher bit numbers are not managed.
#define NMI_MAX_COUNTER_BITS 66

// Sample flags of perf_misc_flags (the record header's misc bits).
#define PERF_EFLAGS_EXACT (1UL << 3) // the sample's EFLAGS image: IP was fixed up exactly

// The summary hypervisor code reads; both widths are the counter width.
struct x86_pmu_capability {
    int version;
    int num_counters_gp;
    int num_counters_fixed;
    int bit_width_gp;
    int bit_width_fixed;
    unsigned int events_mask;
    int events_mask_len;
};

// One MSR a hypervisor loads on guest entry (guest) and exit (host).
struct perf_guest_switch_msr {
    unsigned msr;
    u64 host, guest;
};

extern "C" {

// ---- Counter reservation (the NMI watchdog and the PMU drivers)

// 1 when the counter (event select) MSR was free and is now the caller's,
// 0 when another user holds it.
int reserve_perfctr_nmi(unsigned int msr);
void release_perfctr_nmi(unsigned int msr);
int reserve_evntsel_nmi(unsigned int msr);
void release_evntsel_nmi(unsigned int msr);
// Whether counter bit `bit` (0..NMI_MAX_COUNTER_BITS) is free; a larger
// bit is a caller error.
int avail_to_resrv_perfctr_nmi_bit(unsigned int bit);
// The bit an MSR maps to on the boot CPU's vendor and family (above
// NMI_MAX_COUNTER_BITS: not managed).
unsigned int nmi_perfctr_msr_to_bit(unsigned int msr);
unsigned int nmi_evntsel_msr_to_bit(unsigned int msr);

// ---- Entry points for other subsystems

// The microcode loader calls this after an update (the vendor may re-judge
// an erratum).
void perf_check_microcode(void);
// SysRq's register dump of this CPU's counters.
void perf_event_print_debug(void);
// Programs this CPU's APIC performance vector for NMI delivery (local APIC
// set-up calls it on every CPU).
void perf_events_lapic_init(void);
void perf_get_x86_pmu_capability(struct x86_pmu_capability *cap);
// The vendor's guest-switch list and its length, or null with *nr = 0.
struct perf_guest_switch_msr *perf_guest_get_msrs(int *nr);

// ---- Sample hooks of the event core (x86 frames)

unsigned long perf_instruction_pointer(struct pt_regs *regs);
unsigned long perf_misc_flags(struct pt_regs *regs);
// Fills the x86 fields of the control page (time conversion, RDPMC).
void arch_perf_update_userpage(struct perf_event_mmap_page *userpg, u64 now);

} // extern "C"

// A sample's frame is answered in line when no guest is running and its
// code segment is flat (kernel, or user with the flat user CS, not VM86):
// it is every overflow's common case, and the two hooks above would cost a
// call each for it.  Any other frame still goes to the hooks.
extern "C" struct perf_guest_info_callbacks *perf_guest_cbs;

static __always_inline bool perf_frame_is_flat(const struct pt_regs *regs)
{
    return !perf_guest_cbs && !(regs->flags & (1UL << 17)) && (!user_mode(regs) || regs->cs == __USER_CS);
}

// perf_misc_flags for a frame perf_frame_is_flat accepted.
static __always_inline unsigned long perf_flat_misc_flags(const struct pt_regs *regs)
{
    unsigned long misc = user_mode(regs) ? PERF_RECORD_MISC_USER : PERF_RECORD_MISC_KERNEL;
    if (regs->flags & PERF_EFLAGS_EXACT)
        misc |= PERF_RECORD_MISC_EXACT_IP;
    return misc;
}
