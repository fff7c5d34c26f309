// Each present processor becomes a CPU device at start-up.  Any processor
// but the first may be taken offline; the first only on request
// ("cpu0_hotplug"), on an Intel processor, and only while no legacy
// interrupt that the 8259 routes to it has a handler.
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/irqdesc.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/processor.h>

namespace {

struct cpu cpu_devices[NR_CPUS];
bool cpu0_hotpluggable;

int __init enable_cpu0_hotplug(char *)
{
    cpu0_hotpluggable = true;
    return 1;
}

// A legacy interrupt not routed through an I/O APIC can only reach the
// first processor: one in use keeps that processor online.
bool legacy_irq_pins_cpu0(void)
{
    for (unsigned int irq = 0; irq < 16; irq++) {
        if (io_apic_irqs & (1ul << irq))
            continue;
        struct irq_desc *desc = irq_to_desc(irq);
        if (desc && desc->action)
            return true;
    }
    return false;
}

int __init topology_init(void)
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpu_present(cpu))
            arch_register_cpu(static_cast<int>(cpu));
    return 0;
}

} // namespace
__setup("cpu0_hotplug", enable_cpu0_hotplug);

extern "C" {

int arch_register_cpu(int num)
{
    if (num == 0) {
        bool allowed = cpu0_hotpluggable && boot_cpu_data.x86_vendor == X86_VENDOR_INTEL;
        if (allowed && legacy_irq_pins_cpu0())
            allowed = false;
        cpu_devices[num].hotpluggable = allowed;
    } else {
        cpu_devices[num].hotpluggable = 1;
    }
    return register_cpu(&cpu_devices[num], num);
}

void arch_unregister_cpu(int num) { unregister_cpu(&cpu_devices[num]); }

} // extern "C"

subsys_initcall(topology_init);
