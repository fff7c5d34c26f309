// Microsoft Hyper-V: its feature and hint leaves, the local APIC timer's
// rate from the frequency MSR, the partition reference counter as a clock
// source, and the callback vector its bus driver asks for.
#include <tovix/bug.h>
#include <tovix/clocksource.h>
#include <tovix/cpumask.h>
#include <tovix/export.h>
#include <tovix/hardirq.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/x86/apic_timer.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/entry.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/hypervisor.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/irq_vectors.h>
#include <tovix/x86/processor.h>

struct ms_hyperv_info ms_hyperv;
EXPORT_SYMBOL_GPL(ms_hyperv);

namespace {

void (*vmbus_handler)(void);

u64 read_hv_clock(struct clocksource *) { return rdmsrl(HV_X64_MSR_TIME_REF_COUNT); }

struct clocksource hyperv_cs = [] {
    struct clocksource cs {};
    cs.name = "hyperv_clocksource";
    cs.rating = 400;
    cs.read = read_hv_clock;
    cs.mask = CLOCKSOURCE_MASK(64);
    return cs;
}();

unsigned int ms_hyperv_detect()
{
    hv_cpuid_regs leaf{};
    const bool bit = boot_cpu_has(X86_FEATURE_HYPERVISOR);
    if (bit)
        cpuid(HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS, &leaf.eax, &leaf.ebx, &leaf.ecx, &leaf.edx);
    return ms_hyperv_priority(bit, leaf);
}

void ms_hyperv_init_platform()
{
    ms_hyperv.features = cpuid_eax(HYPERV_CPUID_FEATURES);
    ms_hyperv.hints = cpuid_eax(HYPERV_CPUID_ENLIGHTMENT_INFO);
    pr_info("HyperV: features 0x%x, hints 0x%x\n", ms_hyperv.features, ms_hyperv.hints);

    if (ms_hyperv.features & HV_X64_ACCESS_FREQUENCY_MSRS) {
        lapic_timer_frequency = ms_hyperv_lapic_freq(rdmsrl(HV_X64_MSR_APIC_FREQUENCY));
        pr_info("HyperV: LAPIC Timer Frequency: %#x\n", lapic_timer_frequency);
    }
    if (ms_hyperv.features & HV_X64_MSR_TIME_REF_COUNT_AVAILABLE)
        clocksource_register_hz(&hyperv_cs, 10000000);
    // The emulated timer's wiring is not worth checking under Hyper-V.
    no_timer_check = 1;
}

} // namespace

const struct hypervisor_x86 x86_hyper_ms_hyperv = {
    "Microsoft HyperV", ms_hyperv_detect, nullptr, ms_hyperv_init_platform, nullptr,
};

void hyperv_vector_handler(struct pt_regs *regs)
{
    struct pt_regs *old = set_irq_regs(regs);
    irq_enter();
    inc_irq_stat(irq_hv_callback_count);
    if (vmbus_handler)
        vmbus_handler();
    irq_exit();
    set_irq_regs(old);
}

void hv_setup_vmbus_irq(void (*handler)(void))
{
    vmbus_handler = handler;
    if (test_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors))
        return;
    // Claimed here, not by alloc_intr_gate, so that the per-processor
    // tables are in place before the gate can fire.
    BUG_ON(test_and_set_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors));
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        per_cpu(vector_irq, cpu)[HYPERVISOR_CALLBACK_VECTOR] = HYPERV_CALLBACK_PIPELINE_IRQ;
    if (first_system_vector > HYPERVISOR_CALLBACK_VECTOR)
        first_system_vector = HYPERVISOR_CALLBACK_VECTOR;
    set_intr_gate(HYPERVISOR_CALLBACK_VECTOR, (const void *)hyperv_callback_vector);
}
EXPORT_SYMBOL_GPL(hv_setup_vmbus_irq);

void hv_remove_vmbus_irq(void)
{
    vmbus_handler = nullptr;
}
EXPORT_SYMBOL_GPL(hv_remove_vmbus_irq);
