// Which CPUs can ever exist, the boot CPU's own move onto its per-CPU
// area and GDT, and its switch from the 8259 to its local APIC and the
// I/O APICs.  Waking the other CPUs is not built: CPU 0 stays alone.
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/kstrtox.h>
#include <tovix/percpu-alloc.h>
#include <tovix/not_built.h>
#include <tovix/panic.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/mpspec.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/smp.h>
#include <tovix/x86/x86_init.h>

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

namespace {

// No I/O APIC routing: every legacy IRQ stays with the 8259.
void __init smpboot_clear_io_apic()
{
    io_apic_irqs = 0;
    nr_ioapics = 0;
}

// The boot CPU alone, possible and present; its APIC the only one.
void __init disable_smp()
{
    for (unsigned int cpu = 1; cpu < NR_CPUS; cpu++) {
        set_cpu_present(cpu, false);
        set_cpu_possible(cpu, false);
    }
    set_cpu_present(0, true);
    set_cpu_possible(0, true);
    io_apic_irqs = 0;
    if (smp_found_config)
        physid_set_mask_of_physid(boot_cpu_physical_apicid, &phys_cpu_present_map);
    else
        physid_set_mask_of_physid(0, &phys_cpu_present_map);
}

// The firmware and the hardware must agree before the APIC is trusted;
// every failure leaves the machine on CPU 0 (and maybe the 8259) alone.
int __init smp_sanity_check(unsigned max_cpus)
{
    preempt_disable();
    int hard_id = (int)hard_smp_processor_id();
    if (!physid_isset(hard_id, phys_cpu_present_map)) {
        pr_warn("smpboot: weird, boot CPU (#%d) not listed by the BIOS\n", hard_id);
        physid_set(hard_id, phys_cpu_present_map);
    }

    if (!smp_found_config && !acpi_lapic) {
        preempt_enable();
        pr_notice("smpboot: SMP motherboard not detected\n");
        disable_smp();
        if (APIC_init_uniprocessor())
            pr_notice("smpboot: Local APIC not detected. Using dummy APIC emulation.\n");
        return -1;
    }

    if (!apic->check_phys_apicid_present(boot_cpu_physical_apicid)) {
        pr_notice("smpboot: weird, boot CPU (#%d) not listed by the BIOS\n", boot_cpu_physical_apicid);
        physid_set(hard_id, phys_cpu_present_map);
    }
    preempt_enable();

    if (boot_cpu_physical_apicid >= 0 && APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid]) &&
        !boot_cpu_has(X86_FEATURE_APIC)) {
        if (!disable_apic) {
            pr_err("smpboot: BIOS bug, local APIC #%d not detected!...\n", boot_cpu_physical_apicid);
            pr_err("smpboot: ... forcing use of dummy APIC emulation (tell your hw vendor)\n");
        }
        smpboot_clear_io_apic();
        disable_ioapic_support();
        return -1;
    }

    verify_local_APIC();

    if (!max_cpus) {
        pr_info("smpboot: SMP mode deactivated\n");
        smpboot_clear_io_apic();
        connect_bsp_APIC();
        setup_local_APIC();
        bsp_end_local_APIC_setup();
        return -1;
    }
    return 0;
}

} // namespace

// The boot CPU leaves the 8259 for its local APIC (and, with an I/O APIC,
// for the I/O APIC's routing), then starts its APIC timer.
void __init native_smp_prepare_cpus(unsigned max_cpus)
{
    cpumask_clear(&cpu_callin_mask);
    cpumask_set_cpu(0, &cpu_callin_mask);

    if (smp_sanity_check(max_cpus) < 0) {
        pr_info("smpboot: SMP disabled\n");
        disable_smp();
        return;
    }

    default_setup_apic_routing();
    if ((int)read_apic_id() != boot_cpu_physical_apicid)
        panic("Boot APIC ID in local APIC unexpected (%d vs %d)", (int)read_apic_id(), boot_cpu_physical_apicid);

    connect_bsp_APIC();
    unsigned long flags;
    local_irq_save(flags);
    setup_local_APIC();
    local_irq_restore(flags);
    cpu0_logical_apicid = (int)GET_APIC_LOGICAL_ID(apic_read(APIC_LDR));
    if (!skip_ioapic_setup && nr_ioapics)
        enable_IO_APIC();
    bsp_end_local_APIC_setup();
    if (apic->setup_portio_remap)
        apic->setup_portio_remap();
    if (!skip_ioapic_setup && nr_ioapics)
        setup_IO_APIC();
    else
        nr_ioapics = 0;

    pr_info("smpboot: CPU%d: ", 0);
    print_cpu_info(&boot_cpu_data);
    x86_init.timers.setup_percpu_clockev();
    NOT_BUILT("set_mtrr_aps_delayed_init (MTRR)");
}

} // extern "C"
