// The platform operation tables with their defaults (x86_init.h).  A
// default whose service is not built yet is a stand-in here that reports
// itself when called and gives the answer its slot allows; building the
// service means pointing its slot at it.
#include <tovix/errno.h>
#include <tovix/x86/e820.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/i8259.h>
#include <tovix/x86/io.h>
#include <tovix/x86/mpspec.h>
#include <tovix/x86/pci.h>
#include <tovix/x86/pci_irq.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/setup.h>
#include <tovix/x86/time.h>
#include <tovix/x86/apic_timer.h>
#include <tovix/x86/x86_init.h>

// The TSC's own operations, built with the TSC clock.
extern "C" {
unsigned long native_calibrate_tsc(void);
void tsc_save_sched_clock_state(void);
void tsc_restore_sched_clock_state(void);
}

namespace {

// ---- start-up: MP table, interrupts, timers, PCI

void fixup_cpu_id_noop(struct cpuinfo_x86 *, int) {}

// ---- run time: clocks

// ---- run time: what is real already

// The legacy video and BIOS area, whose attributes the firmware owns.
bool is_ISA_range(u64 start, u64 end) { return start >= 0xa0000 && end <= 0x100000; }

void default_nmi_init(void) {}

// NMI status and control.
unsigned char default_get_nmi_reason(void) { return inb(0x61); }

// A PS/2 controller may be present.
int default_i8042_detect(void) { return 1; }

} // namespace

extern "C" {

void x86_init_noop(void) {}
void x86_init_uint_noop(unsigned int) {}
int iommu_init_noop(void) { return 0; }
void iommu_shutdown_noop(void) {}

struct x86_init_ops x86_init = {
    .resources =
        {
            .probe_roms = probe_roms,
            .reserve_resources = reserve_standard_io_resources,
            .memory_setup = default_machine_specific_memory_setup,
        },
    .mpparse =
        {
            .mpc_record = x86_init_uint_noop,
            .setup_ioapic_ids = x86_init_noop,
            .mpc_apic_id = default_mpc_apic_id,
            .smp_read_mpc_oem = default_smp_read_mpc_oem,
            .mpc_oem_pci_bus = nullptr,
            .mpc_oem_bus_info = default_mpc_oem_bus_info,
            .find_smp_config = default_find_smp_config,
            .get_smp_config = default_get_smp_config,
        },
    .irqs =
        {
            .pre_vector_init = init_ISA_irqs,
            .intr_init = native_init_IRQ,
            .trap_init = x86_init_noop,
        },
    .oem =
        {
            .arch_setup = x86_init_noop,
            .banner = x86_init_noop,
        },
    .paging =
        {
            .pagetable_init = native_pagetable_init,
        },
    .timers =
        {
            .setup_percpu_clockev = setup_boot_APIC_clock,
            .tsc_pre_init = x86_init_noop,
            .timer_init = hpet_time_init,
            .wallclock_init = x86_init_noop,
        },
    .iommu =
        {
            .iommu_init = iommu_init_noop,
        },
    .pci =
        {
            .arch_init = nullptr,
            .init = pci_acpi_init,
            .init_irq = pcibios_irq_init,
            .fixup_irqs = pcibios_fixup_irqs,
        },
};

struct x86_cpuinit_ops x86_cpuinit = {
    .setup_percpu_clockev = setup_secondary_APIC_clock,
    .fixup_cpu_id = fixup_cpu_id_noop,
};

struct x86_platform_ops x86_platform = {
    .calibrate_tsc = native_calibrate_tsc,
    .get_wallclock = mach_get_cmos_time,
    .set_wallclock = mach_set_rtc_mmss,
    .iommu_shutdown = iommu_shutdown_noop,
    .is_untracked_pat_range = is_ISA_range,
    .nmi_init = default_nmi_init,
    .get_nmi_reason = default_get_nmi_reason,
    .i8042_detect = default_i8042_detect,
    .save_sched_clock_state = tsc_save_sched_clock_state,
    .restore_sched_clock_state = tsc_restore_sched_clock_state,
    .apic_post_init = nullptr,
};

} // extern "C"
