// The APIC driver: everything that depends on how APIC IDs, logical
// destinations and inter-processor interrupts are organised on a machine,
// in one operations record.  `apic` points at the driver in force.  Until
// the local APIC code exists the no-op driver is in force: it sends no IPI,
// reads every register as 0 and writes nothing.
#pragma once

#include <tovix/bitmap.h>
#include <tovix/compiler.h>
#include <tovix/cpumask.h>
#include <tovix/types.h>

#define MAX_LOCAL_APIC 256
#define BAD_APICID 0xffu
#define APIC_EOI 0xb0

// A set of physical APIC IDs.
struct physid_mask {
    bitmap_word mask[BITS_TO_LONGS(MAX_LOCAL_APIC)];
};
typedef struct physid_mask physid_mask_t;

static inline bool physid_isset(int apicid, const physid_mask_t &map) { return test_bit(apicid, map.mask); }
static inline void physid_set(int apicid, physid_mask_t &map) { set_bit(apicid, map.mask); }

struct mpc_table;

struct apic {
    const char *name;
    int (*probe)(void);
    int (*acpi_madt_oem_check)(char *oem_id, char *oem_table_id);
    int (*apic_id_valid)(int apicid);
    int (*apic_id_registered)(void);
    u32 irq_delivery_mode; // 1 lowest priority, 0 fixed
    u32 irq_dest_mode;     // 1 logical, 0 physical
    const struct cpumask *(*target_cpus)(void);
    int disable_esr;
    int dest_logical; // ICR destination-mode bits of IPIs
    unsigned long (*check_apicid_used)(physid_mask_t *map, int apicid);
    unsigned long (*check_apicid_present)(int apicid);
    void (*vector_allocation_domain)(int cpu, struct cpumask *retmask, const struct cpumask *mask);
    void (*init_apic_ldr)(void);
    void (*ioapic_phys_id_map)(physid_mask_t *phys_map, physid_mask_t *retmap);
    void (*setup_apic_routing)(void);
    int (*multi_timer_check)(int apic, int irq);
    int (*cpu_present_to_apicid)(int mps_cpu);
    void (*apicid_to_cpu_present)(int phys_apicid, physid_mask_t *retmap);
    void (*setup_portio_remap)(void);
    int (*check_phys_apicid_present)(int phys_apicid);
    void (*enable_apic_mode)(void);
    int (*phys_pkg_id)(int cpuid_apic, int index_msb);
    int (*mps_oem_check)(struct mpc_table *mpc, char *oem, char *productid);
    unsigned int (*get_apic_id)(unsigned long x);
    unsigned long (*set_apic_id)(unsigned int id);
    unsigned long apic_id_mask;
    int (*cpu_mask_to_apicid_and)(const struct cpumask *cpumask, const struct cpumask *andmask,
                                  unsigned int *apicid);
    void (*send_IPI_mask)(const struct cpumask *mask, int vector);
    void (*send_IPI_mask_allbutself)(const struct cpumask *mask, int vector);
    void (*send_IPI_allbutself)(int vector);
    void (*send_IPI_all)(int vector);
    void (*send_IPI_self)(int vector);
    int (*wakeup_secondary_cpu)(int apicid, unsigned long start_eip);
    int trampoline_phys_low;
    int trampoline_phys_high;
    bool wait_for_init_deassert;
    void (*smp_callin_clear_local_apic)(void);
    void (*inquire_remote_apic)(int apicid);
    u32 (*read)(u32 reg);
    void (*write)(u32 reg, u32 v);
    void (*eoi_write)(u32 reg, u32 v);
    u64 (*icr_read)(void);
    void (*icr_write)(u32 low, u32 high);
    void (*wait_icr_idle)(void);
    u32 (*safe_wait_icr_idle)(void);
    int (*x86_32_early_logical_apicid)(int cpu);
    int (*x86_32_numa_cpu_node)(int cpu);
};

extern "C" {
extern struct apic *apic;
extern struct apic apic_noop;
// Physical APIC IDs of the present CPUs, and each CPU's firmware APIC ID
// (BAD_APICID until the firmware tables are read).
extern physid_mask_t phys_cpu_present_map;
extern int x86_bios_cpu_apicid[NR_CPUS];
// Set when the local APIC must not be used.
extern int disable_apic;
// The shared piece of every driver: the map holding only this APIC ID.
void physid_set_mask_of_physid(int physid, physid_mask_t *map);
}

static inline u32 apic_read(u32 reg) { return apic->read(reg); }
static inline void apic_write(u32 reg, u32 v) { apic->write(reg, v); }
static inline void apic_eoi(void) { apic->eoi_write(APIC_EOI, 0); }
