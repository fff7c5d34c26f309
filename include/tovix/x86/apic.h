// The APIC driver: everything that depends on how APIC IDs, logical
// destinations and inter-processor interrupts are organised on a machine,
// in one operations record.  `apic` points at the driver in force.  Until
// the local APIC code exists the no-op driver is in force: it sends no IPI,
// reads every register as 0 and writes nothing.
#pragma once

#include <tovix/bitmap.h>
#include <tovix/compiler.h>
#include <tovix/cpumask.h>
#include <tovix/printk.h>
#include <tovix/types.h>

#define MAX_LOCAL_APIC 256
#define BAD_APICID 0xffu
#define APIC_DEFAULT_PHYS_BASE 0xfee00000u

// Register offsets within the local APIC page.
#define APIC_ID 0x20
#define APIC_LVR 0x30
#define APIC_EOI 0xb0
#define GET_APIC_VERSION(x) ((x) & 0xffu)
#define GET_APIC_MAXLVT(x) (((x) >> 16) & 0xffu)
#define APIC_INTEGRATED(x) ((x) & 0xf0u)

// apic_verbosity levels for apic_printk.
#define APIC_QUIET 0
#define APIC_VERBOSE 1
#define APIC_DEBUG 2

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
extern int apic_verbosity;

// What the firmware tables registered (register_lapic_address,
// generic_processor_info).  Written on the boot CPU at start-up only.
// The local APIC's physical base, and the base actually mapped (0: none).
extern unsigned long mp_lapic_addr;
extern unsigned long apic_phys;
// The boot CPU's APIC ID; -1 until read.
extern int boot_cpu_physical_apicid;
// Version byte per APIC ID.
extern int apic_version[MAX_LOCAL_APIC];
extern unsigned int max_physical_apicid;
// Processors registered, and those refused or disabled.
extern unsigned int num_processors;
extern unsigned int disabled_cpus;
// "disable_cpu_apicid=": this APIC ID is refused at registration
// (BAD_APICID: none).
extern unsigned int disabled_cpu_apicid;
// Each CPU's physical APIC ID and logical APIC ID, by CPU number
// (BAD_APICID until registered).
extern int x86_cpu_to_apicid[NR_CPUS];
extern int x86_cpu_to_logical_apicid[NR_CPUS];
// Always 0: the x2APIC mode is not used.
extern int x2apic_mode;

// Maps the local APIC page at its fixmap slot and, when the boot CPU's
// APIC ID is not known yet, reads it and its version.
void register_lapic_address(unsigned long address);
// Registers a processor by APIC ID; answers its logical CPU number or a
// negative error (-ENODEV, -EINVAL) when it is refused.
int generic_processor_info(int apicid, int version);
// The local APIC registers straight from the mapped page, whatever driver
// is in force: for registration, before any driver touches the APIC.
u32 native_apic_mem_read(u32 reg);
// The boot CPU's APIC ID as the ID register holds it (bits 24-31).
unsigned int read_apic_id(void);
// The shared piece of every driver: the map holding only this APIC ID.
void physid_set_mask_of_physid(int physid, physid_mask_t *map);
}

#define apic_printk(v, s, ...)                                                                                 \
    do {                                                                                                       \
        if ((v) <= apic_verbosity)                                                                             \
            printk(s, ##__VA_ARGS__);                                                                          \
    } while (0)

static inline u32 apic_read(u32 reg) { return apic->read(reg); }
static inline void apic_write(u32 reg, u32 v) { apic->write(reg, v); }
static inline void apic_eoi(void) { apic->eoi_write(APIC_EOI, 0); }
