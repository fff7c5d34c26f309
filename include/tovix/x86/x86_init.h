// The platform operation tables: what platform code may replace during
// start-up (`x86_init`), per secondary CPU (`x86_cpuinit`) and at run time
// (`x86_platform`).  Every slot has a default; callers never test a slot
// for null except those whose default is null (mpc_oem_pci_bus,
// pci.arch_init, apic_post_init).
#pragma once

#include <tovix/types.h>

struct cpuinfo_x86;
struct mpc_bus;
struct mpc_cpu;
struct mpc_table;
struct timespec;

extern "C" {

struct x86_init_resources {
    void (*probe_roms)(void);
    void (*reserve_resources)(void);
    // Fills e820; returns the map's name for the boot log.
    const char *(*memory_setup)(void);
};

struct x86_init_mpparse {
    void (*mpc_record)(unsigned int mode);
    void (*setup_ioapic_ids)(void);
    int (*mpc_apic_id)(struct mpc_cpu *m);
    void (*smp_read_mpc_oem)(struct mpc_table *mpc);
    void (*mpc_oem_pci_bus)(struct mpc_bus *m);
    void (*mpc_oem_bus_info)(struct mpc_bus *m, char *name);
    void (*find_smp_config)(void);
    void (*get_smp_config)(unsigned int early);
};

struct x86_init_irqs {
    void (*pre_vector_init)(void);
    void (*intr_init)(void);
    void (*trap_init)(void);
};

struct x86_init_oem {
    void (*arch_setup)(void);
    void (*banner)(void);
};

struct x86_init_paging {
    void (*pagetable_init)(void);
};

struct x86_init_timers {
    void (*setup_percpu_clockev)(void);
    void (*tsc_pre_init)(void);
    void (*timer_init)(void);
    void (*wallclock_init)(void);
};

struct x86_init_iommu {
    int (*iommu_init)(void);
};

struct x86_init_pci {
    int (*arch_init)(void);
    int (*init)(void);
    void (*init_irq)(void);
    void (*fixup_irqs)(void);
};

struct x86_init_ops {
    struct x86_init_resources resources;
    struct x86_init_mpparse mpparse;
    struct x86_init_irqs irqs;
    struct x86_init_oem oem;
    struct x86_init_paging paging;
    struct x86_init_timers timers;
    struct x86_init_iommu iommu;
    struct x86_init_pci pci;
};

struct x86_cpuinit_ops {
    void (*setup_percpu_clockev)(void);
    void (*fixup_cpu_id)(struct cpuinfo_x86 *c, int node);
};

struct x86_platform_ops {
    unsigned long (*calibrate_tsc)(void);
    void (*get_wallclock)(struct timespec *ts);
    int (*set_wallclock)(const struct timespec *ts);
    void (*iommu_shutdown)(void);
    bool (*is_untracked_pat_range)(u64 start, u64 end);
    void (*nmi_init)(void);
    unsigned char (*get_nmi_reason)(void);
    int (*i8042_detect)(void);
    void (*save_sched_clock_state)(void);
    void (*restore_sched_clock_state)(void);
    void (*apic_post_init)(void);
};

extern struct x86_init_ops x86_init;
extern struct x86_cpuinit_ops x86_cpuinit;
extern struct x86_platform_ops x86_platform;

void x86_init_noop(void);
void x86_init_uint_noop(unsigned int unused);
int iommu_init_noop(void);
void iommu_shutdown_noop(void);

} // extern "C"
