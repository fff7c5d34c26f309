// Which CPUs can ever exist, and the boot CPU's own move onto its per-CPU
// area and GDT.  Waking the other CPUs comes with the APIC code.
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/smp.h>

extern "C" {
int setup_possible_cpus = -1;
unsigned int setup_max_cpus = NR_CPUS;
int total_cpus;
struct cpumask cpu_callout_mask, cpu_callin_mask;

// Processors the firmware tables registered (generic_processor_info),
// and those they listed disabled or that registration refused.
unsigned int num_processors;
unsigned int disabled_cpus;
}

DEFINE_PER_CPU(int, cpu_state);

namespace {

int __init _setup_possible_cpus(char *str)
{
    int n;
    if (!str || kstrtoint(str, 0, &n) || n < 0)
        return -EINVAL;
    setup_possible_cpus = n;
    return 0;
}

} // namespace
early_param("possible_cpus", _setup_possible_cpus);

extern "C" {

// CPUs that are not there may be hot-added later, up to the number the
// option or the firmware allows: they are possible, so every per-CPU
// structure exists for them from the start.
void __init prefill_possible_map(void)
{
    int possible;
    if (!num_processors)
        num_processors = 1;

    int i = setup_max_cpus ? (int)setup_max_cpus : 1;
    if (setup_possible_cpus == -1) {
        possible = (int)num_processors;
        if (setup_max_cpus)
            possible += (int)disabled_cpus;
    } else {
        possible = setup_possible_cpus;
    }
    int registered = (int)(num_processors + disabled_cpus);
    total_cpus = possible > registered ? possible : registered;

    if (possible > (int)nr_cpu_ids) {
        pr_warn("smpboot: %d Processors exceeds NR_CPUS limit of %d\n", possible, (int)nr_cpu_ids);
        possible = (int)nr_cpu_ids;
    }
    if (!setup_max_cpus && possible > i) {
        pr_warn("smpboot: %d Processors exceeds max_cpus limit of %u\n", possible, setup_max_cpus);
        possible = i;
    }

    int hotplug = possible - (int)num_processors;
    pr_info("smpboot: Allowing %d CPUs, %d hotplug CPUs\n", possible, hotplug > 0 ? hotplug : 0);

    for (i = 0; i < possible; i++)
        set_cpu_possible((unsigned int)i, true);
    for (; i < NR_CPUS; i++)
        set_cpu_possible((unsigned int)i, false);
    nr_cpu_ids = (unsigned int)possible;
}

// The boot CPU runs on its own per-CPU area and GDT from here, and counts
// as called out and online.
void __init native_smp_prepare_boot_cpu(void)
{
    int me = raw_smp_processor_id();
    switch_to_new_gdt(me);
    cpumask_set_cpu((unsigned int)me, &cpu_callout_mask);
    per_cpu(cpu_state, (unsigned int)me) = CPU_ONLINE;
}

} // extern "C"
