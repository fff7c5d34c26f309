// The back trace of every CPU, taken through NMIs so that a CPU spinning
// with interrupts off still answers, and the hard-lockup counter's period.
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/init.h>
#include <tovix/kprobes.h>
#include <tovix/nmi.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/spinlock.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/stacktrace.h>
#include <tovix/x86/tsc.h>

namespace {

// The CPUs that still owe their back trace; each clears its own bit.
cpumask backtrace_mask;
// Bit 0: a back trace is in progress; one at a time.
unsigned long backtrace_flag;

// Serialises the CPUs' reports so their lines do not interleave.  Taken
// only in NMI context.
arch_spinlock_t backtrace_print_lock = __ARCH_SPIN_LOCK_UNLOCKED;

int arch_trigger_all_cpu_backtrace_handler(unsigned int, struct pt_regs *regs)
{
    int cpu = raw_smp_processor_id();
    if (!cpumask_test_cpu(cpu, &backtrace_mask))
        return NMI_DONE;

    arch_spin_lock(&backtrace_print_lock);
    printk(KERN_WARNING "NMI backtrace for cpu %d\n", cpu);
    show_regs(regs);
    arch_spin_unlock(&backtrace_print_lock);
    cpumask_clear_cpu(cpu, &backtrace_mask);
    return NMI_HANDLED;
}
NOKPROBE_SYMBOL(arch_trigger_all_cpu_backtrace_handler);

int __init register_trigger_all_cpu_backtrace(void)
{
    register_nmi_handler(NMI_LOCAL, arch_trigger_all_cpu_backtrace_handler, 0, "arch_bt");
    return 0;
}
early_initcall(register_trigger_all_cpu_backtrace);

} // namespace

extern "C" {

u64 hw_nmi_get_sample_period(int watchdog_thresh) { return (u64)cpu_khz * 1000 * watchdog_thresh; }

void arch_trigger_all_cpu_backtrace(bool include_self)
{
    if (__atomic_fetch_or(&backtrace_flag, 1ul, __ATOMIC_ACQUIRE) & 1ul)
        return;

    preempt_disable();
    int cpu = raw_smp_processor_id();
    cpumask_copy(&backtrace_mask, cpu_online_mask);
    if (!include_self)
        cpumask_clear_cpu(cpu, &backtrace_mask);

    if (!cpumask_empty(&backtrace_mask)) {
        pr_info("sending NMI to %s CPUs:\n", include_self ? "all" : "other");
        apic->send_IPI_mask(&backtrace_mask, NMI_VECTOR);
    }

    // Ten seconds for the answers: a CPU with its NMIs blocked never
    // answers, and the caller is usually on its way to a panic.
    for (int i = 0; i < 10 * 1000; i++) {
        if (cpumask_empty(&backtrace_mask))
            break;
        mdelay(1);
        touch_softlockup_watchdog();
    }

    __atomic_fetch_and(&backtrace_flag, ~1ul, __ATOMIC_RELEASE);
    preempt_enable();
}

} // extern "C"
