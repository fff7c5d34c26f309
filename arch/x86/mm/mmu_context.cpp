// Loading an address space on this CPU: the context switch's change of
// page directory and a kernel thread's borrowing (use_mm) both come here.
//
// The CPU joins next's mask before the page directory changes and leaves
// prev's after, so a TLB shoot-down for either space finds it while it
// may still hold translations of it.  Hardware interrupts stay masked
// across the change: no domain may run on a half-switched CPU.  The
// space's LDT (arch/x86/kernel/ldt.cpp) comes with its page directory.
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/mm_types.h>
#include <tovix/mmu_context.h>
#include <tovix/percpu.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tlbflush.h>

namespace {

void load_cr3(pgd_t *pgdir) { write_cr3(__pa(pgdir)); }

} // namespace

extern "C" {

void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *)
{
    unsigned long flags = hard_local_irq_save();
    unsigned int cpu = (unsigned int)raw_smp_processor_id();
    if (prev != next) {
        this_cpu_write(cpu_tlbstate.state, TLBSTATE_OK);
        this_cpu_write(cpu_tlbstate.active_mm, next);
        cpumask_set_cpu(cpu, mm_cpumask(next));
        load_cr3(next->pgd);
        cpumask_clear_cpu(cpu, mm_cpumask(prev));
        if (prev->context.ldt != next->context.ldt)
            load_LDT_nolock(&next->context);
    } else {
        this_cpu_write(cpu_tlbstate.state, TLBSTATE_OK);
        BUG_ON(this_cpu_read(cpu_tlbstate.active_mm) != next);
        // A lazy CPU that a flush made leave the space missed that
        // flush: it reloads the page directory on coming back.
        // It missed any LDT reload too.
        if (!cpumask_test_and_set_cpu(cpu, mm_cpumask(next))) {
            load_cr3(next->pgd);
            load_LDT_nolock(&next->context);
        }
    }
    hard_local_irq_restore(flags);
}

// A kernel thread keeps the space it runs on without using it: flushes
// for it make this CPU leave it instead (tlb.cpp).
void enter_lazy_tlb(struct mm_struct *, struct task_struct *)
{
    if (this_cpu_read(cpu_tlbstate.state) == TLBSTATE_OK)
        this_cpu_write(cpu_tlbstate.state, TLBSTATE_LAZY);
}

void activate_mm(struct mm_struct *prev, struct mm_struct *next) { switch_mm(prev, next, nullptr); }

} // extern "C"
