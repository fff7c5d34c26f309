// The x86 hooks the event core calls for a sample's register frame (the
// kernel call chain, instruction pointer, record flags), and the kernel half of the PMU drivers' hardware access
// (the APIC performance vector, CR4's RDPMC enable, the interrupt count).
//
// The call-chain walkers and the frame hooks may run in NMI context: they
// copy user memory only with the NMI-safe copy and take no locks.
#include "perf_event.h"

#include <tovix/sched.h>
#include <tovix/sched_clock.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/mmu.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/segment.h>
#include <tovix/x86/stacktrace.h>
#include <tovix/x86/tsc.h>
#include <tovix/mm_types.h>

namespace {

constexpr unsigned long X86_EFLAGS_VM_BIT = 1UL << 17;
constexpr unsigned long SEGMENT_TI_MASK_BIT = 0x4;
constexpr unsigned int X86_CR4_PCE_BIT = 1U << 8;

bool in_guest() { return perf_guest_cbs && perf_guest_cbs->is_in_guest(); }

int backtrace_stack(void *, const char *) { return 0; }

void backtrace_address(void *data, unsigned long addr, int)
{
    perf_callchain_store(static_cast<struct perf_callchain_entry *>(data), addr);
}

const struct stacktrace_ops backtrace_ops = {
    .address = backtrace_address,
    .stack = backtrace_stack,
    .walk_stack = print_context_stack_bp,
};

// The base of a user code segment other than the flat one.
unsigned long get_segment_base(unsigned int segment)
{
    unsigned int idx = segment >> 3;
    struct desc_struct *desc;

    if (segment & SEGMENT_TI_MASK_BIT) {
        struct mm_struct *mm = current->active_mm;
        if (!mm || !mm->context.ldt || idx >= (unsigned int)mm->context.size)
            return 0;
        desc = mm->context.ldt;
    } else {
        if (idx >= GDT_ENTRIES)
            return 0;
        desc = this_cpu_ptr(&gdt_page)->gdt;
    }
    return get_desc_base(desc[idx]);
}

unsigned long code_segment_base(struct pt_regs *regs)
{
    if (regs->flags & X86_EFLAGS_VM_BIT)
        return 0x10 * regs->cs;
    if (user_mode(regs) && regs->cs != __USER_CS)
        return get_segment_base((unsigned int)regs->cs);
    return 0;
}

} // namespace

extern "C" {

void perf_callchain_kernel(struct perf_callchain_entry *entry, struct pt_regs *regs)
{
    // A guest's kernel stack is not ours to walk.
    if (in_guest())
        return;
    perf_callchain_store(entry, regs->ip);
    dump_trace(nullptr, regs, nullptr, 0, &backtrace_ops, entry);
}

unsigned long perf_instruction_pointer(struct pt_regs *regs)
{
    if (in_guest())
        return perf_guest_cbs->get_guest_ip();
    return regs->ip + code_segment_base(regs);
}

unsigned long perf_misc_flags(struct pt_regs *regs)
{
    unsigned long misc = 0;
    if (in_guest()) {
        misc |= perf_guest_cbs->is_user_mode() ? PERF_RECORD_MISC_GUEST_USER : PERF_RECORD_MISC_GUEST_KERNEL;
    } else {
        misc |= user_mode(regs) ? PERF_RECORD_MISC_USER : PERF_RECORD_MISC_KERNEL;
    }
    if (regs->flags & PERF_EFLAGS_EXACT)
        misc |= PERF_RECORD_MISC_EXACT_IP;
    return misc;
}

// ---- Hardware access (the kernel side of the pmu_* helpers)

bool pmu_have_lapic(void) { return boot_cpu_has(X86_FEATURE_APIC) && !disable_apic; }

void pmu_apic_write_lvtpc(u32 value) { apic_write(APIC_LVTPC, value); }

void pmu_cr4_set_pce(bool on)
{
    unsigned long cr4 = read_cr4();
    if (on)
        cr4 |= X86_CR4_PCE_BIT;
    else
        cr4 &= ~(unsigned long)X86_CR4_PCE_BIT;
    write_cr4(cr4);
}

void pmu_count_pmi(void) { inc_irq_stat(apic_perf_irqs); }

} // extern "C"
