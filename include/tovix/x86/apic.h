// The local APIC and the APIC drivers.  The driver record holds everything
// that depends on how APIC IDs, logical destinations and inter-processor
// interrupts are organised on a machine; `apic` points at the driver in
// force: `apic_default` (flat logical mode, up to 8 CPUs) from the start,
// `apic_bigsmp` when the machine asks for physical destinations, and
// `apic_noop` (sends no IPI, reads every register as 0, writes nothing)
// once detection found no usable local APIC.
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
#define APIC_TASKPRI 0x80
#define APIC_TPRI_MASK 0xffu
#define APIC_EOI 0xb0
#define APIC_EOI_ACK 0x0
#define APIC_RRR 0xc0 // what a remote read brought back
#define APIC_LDR 0xd0
#define APIC_LDR_MASK (0xffu << 24)
#define GET_APIC_LOGICAL_ID(x) (((x) >> 24) & 0xffu)
#define SET_APIC_LOGICAL_ID(x) ((x) << 24)
#define APIC_DFR 0xe0
#define APIC_DFR_FLAT 0xffffffffu
#define APIC_SPIV 0xf0
#define APIC_SPIV_FOCUS_DISABLED (1u << 9)
#define APIC_SPIV_APIC_ENABLED (1u << 8)
#define APIC_ISR 0x100 // eight registers, 0x10 apart
#define APIC_TMR 0x180
#define APIC_IRR 0x200
#define APIC_ESR 0x280
#define APIC_LVTCMCI 0x2f0
#define APIC_ICR 0x300
#define APIC_ICR2 0x310
#define APIC_LVTT 0x320
#define APIC_LVTTHMR 0x330
#define APIC_LVTPC 0x340
#define APIC_LVT0 0x350
#define APIC_LVT1 0x360
#define APIC_LVTERR 0x370
#define APIC_TMICT 0x380
#define APIC_TMCCT 0x390
#define APIC_TDCR 0x3e0
#define APIC_EILVTn(n) (0x500 + 0x10 * (n))
#define APIC_EILVT_NR_MAX 4
#define APIC_EILVT_MSG_FIX 0x0
#define APIC_EILVT_MSG_SMI 0x2
#define APIC_EILVT_MSG_NMI 0x4
#define APIC_EILVT_MSG_EXT 0x7
#define APIC_EILVT_MASKED (1u << 16)

#define GET_APIC_VERSION(x) ((x) & 0xffu)
#define GET_APIC_MAXLVT(x) (((x) >> 16) & 0xffu)
#define APIC_INTEGRATED(x) ((x) & 0xf0u)
#define APIC_XAPIC(x) ((x) >= 0x14)

// ICR low word; the high word (APIC_ICR2) holds the destination in 24-31.
#define APIC_DEST_SELF 0x40000u
#define APIC_DEST_ALLINC 0x80000u
#define APIC_DEST_ALLBUT 0xc0000u
#define APIC_SHORT_MASK 0xc0000u
#define APIC_INT_LEVELTRIG 0x08000u
#define APIC_INT_ASSERT 0x04000u
#define APIC_ICR_BUSY 0x01000u
// Remote-read status (ICR bits 16-17).
#define APIC_ICR_RR_MASK 0x30000u
#define APIC_ICR_RR_INPROG 0x10000u
#define APIC_ICR_RR_VALID 0x20000u
#define APIC_DEST_LOGICAL 0x00800u
#define APIC_DEST_PHYSICAL 0x00000u
#define APIC_DM_FIXED 0x00000u
#define APIC_DM_LOWEST 0x00100u
#define APIC_DM_SMI 0x00200u
#define APIC_DM_REMRD 0x00300u
#define APIC_DM_NMI 0x00400u
#define APIC_DM_INIT 0x00500u
#define APIC_DM_STARTUP 0x00600u
#define APIC_DM_EXTINT 0x00700u
#define APIC_VECTOR_MASK 0x000ffu
#define SET_APIC_DEST_FIELD(x) ((x) << 24)
#define GET_APIC_DEST_FIELD(x) (((x) >> 24) & 0xffu)

// LVT entries.
#define APIC_LVT_MASKED (1u << 16)
#define APIC_LVT_LEVEL_TRIGGER (1u << 15)
#define APIC_LVT_REMOTE_IRR (1u << 14)
#define APIC_INPUT_POLARITY (1u << 13)
#define APIC_SEND_PENDING (1u << 12)
#define APIC_MODE_MASK 0x700u
#define GET_APIC_DELIVERY_MODE(x) (((x) >> 8) & 0x7u)
#define SET_APIC_DELIVERY_MODE(x, y) (((x) & ~0x700u) | ((y) << 8))
#define APIC_MODE_FIXED 0x0u
#define APIC_MODE_NMI 0x4u
#define APIC_MODE_EXTINT 0x7u
#define APIC_LVT_TIMER_PERIODIC (1u << 17)
#define APIC_LVT_TIMER_TSCDEADLINE (2u << 17)

// Timer divide configuration (APIC_TDCR).
#define APIC_TDR_DIV_TMBASE (1u << 2)
#define APIC_TDR_DIV_1 0xbu
#define APIC_TDR_DIV_2 0x0u
#define APIC_TDR_DIV_4 0x1u
#define APIC_TDR_DIV_8 0x2u
#define APIC_TDR_DIV_16 0x3u
#define APIC_TDR_DIV_32 0x8u
#define APIC_TDR_DIV_64 0x9u
#define APIC_TDR_DIV_128 0xau

// The APIC base MSR.
#define MSR_IA32_APICBASE 0x1b
#define MSR_IA32_APICBASE_BSP (1u << 8)
#define MSR_IA32_APICBASE_ENABLE (1u << 11)
#define MSR_IA32_APICBASE_BASE (0xfffffu << 12)

// The vector argument of the IPI senders that means "NMI".
#define NMI_VECTOR 0x02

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
static inline void physid_clear(int apicid, physid_mask_t &map) { clear_bit(apicid, map.mask); }
static inline void physids_clear(physid_mask_t &map) { map = physid_mask_t{}; }

struct mpc_table;
struct syscore_ops;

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
// True once the register page is mapped; until then reads answer 0.
extern bool lapic_mapped;
// The boot CPU's APIC ID as the ID register holds it (bits 24-31).
unsigned int read_apic_id(void);
// The shared piece of every driver: the map holding only this APIC ID.
void physid_set_mask_of_physid(int physid, physid_mask_t *map);
}

extern "C" {
// The drivers, in probe order, and the rest of the driver choice.
extern struct apic apic_default;
extern struct apic apic_bigsmp;
extern struct apic *const apic_drivers[];
extern const int nr_apic_drivers;
// Set by "apic=<driver>": the driver was chosen on the command line.
extern int cmdline_apic;
extern int def_to_bigsmp;
extern int dmi_bigsmp;
// IPI shortcuts off (1, the default): an all-but-self or all IPI goes to
// one CPU at a time.  "no_ipi_broadcast=".
extern int no_broadcast;

// Start-up and firmware state.
extern int force_enable_local_apic; // "lapic"
extern int enabled_via_apicbase;    // this kernel set the enable bit of MSR 0x1b
extern int cpu0_logical_apicid;     // the boot CPU's LDR logical ID after set-up

// Saved registers for suspend; `active` once the APIC was set up.
struct apic_pm_state_t {
    int active;
    u32 apic_id;
    u32 apic_taskpri;
    u32 apic_ldr;
    u32 apic_dfr;
    u32 apic_spiv;
    u32 apic_lvtt;
    u32 apic_lvtpc;
    u32 apic_lvt0;
    u32 apic_lvt1;
    u32 apic_lvterr;
    u32 apic_tmict;
    u32 apic_tdcr;
    u32 apic_thmr;
};
extern struct apic_pm_state_t apic_pm_state;

// Queries.
int lapic_get_maxlvt(void);
int modern_apic(void);
int get_physical_broadcast(void);
unsigned int hard_smp_processor_id(void);
// The CPU whose hardware APIC ID this is; for crash paths where the
// per-CPU number may not be trusted.
int safe_smp_processor_id(void);

// Register access of the memory-mapped drivers.
void native_apic_mem_write(u32 reg, u32 v);
void native_apic_icr_write(u32 low, u32 id);
u64 native_apic_icr_read(void);
void native_apic_wait_icr_idle(void);
u32 native_safe_apic_wait_icr_idle(void);

// Bring-up, shut-down and the boot CPU's PIC, virtual-wire and APIC modes.
void init_apic_mappings(void);
void setup_local_APIC(void);
void end_local_APIC_setup(void);
void bsp_end_local_APIC_setup(void);
void clear_local_APIC(void);
void disable_local_APIC(void);
void lapic_shutdown(void);
void connect_bsp_APIC(void);
void disconnect_bsp_APIC(int virt_wire_setup);
void init_bsp_APIC(void);
void sync_Arb_IDs(void);
int verify_local_APIC(void);
int APIC_init_uniprocessor(void);
int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask);
int setup_profiling_timer(unsigned int multiplier);
void apic_set_eoi_write(void (*eoi_write)(u32 reg, u32 v));
// Suspend and resume of this CPU's local APIC, registered as syscore
// operations at start-up when the processor has an APIC.
int lapic_suspend(void);
void lapic_resume(void);
extern struct syscore_ops lapic_syscore_ops;

// Driver choice.
void generic_apic_probe(void);
int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id);
int generic_mps_oem_check(struct mpc_table *mpc, char *oem, char *productid);
void default_setup_apic_routing(void);
void generic_bigsmp_probe(void);
int probe_bigsmp(void);

// Shared driver pieces.
void default_init_apic_ldr(void);
void default_inquire_remote_apic(int apicid);
// Logs what remote reads of another APIC's ID, version and spurious
// vector registers bring back (a CPU that did not answer its wake-up).
void __inquire_remote_apic(int apicid);
int default_cpu_mask_to_apicid_and(const struct cpumask *mask, const struct cpumask *andmask,
                                   unsigned int *apicid);
int flat_cpu_mask_to_apicid_and(const struct cpumask *mask, const struct cpumask *andmask,
                                unsigned int *apicid);

// The IPI senders (vector NMI_VECTOR sends an NMI).  Hardware interrupts
// are masked for each one's duration.
void __default_send_IPI_shortcut(unsigned int shortcut, int vector, unsigned int dest);
void __default_send_IPI_dest_field(unsigned int mask, int vector, unsigned int dest);
void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector);
void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector);
void default_send_IPI_mask_sequence_logical(const struct cpumask *mask, int vector);
void default_send_IPI_mask_allbutself_logical(const struct cpumask *mask, int vector);
void default_send_IPI_mask_logical(const struct cpumask *mask, int vector);
void default_send_IPI_single(int cpu, int vector);
void default_send_IPI_allbutself(int vector);
void default_send_IPI_all(int vector);
void default_send_IPI_self(int vector);

// Root-domain handlers of the spurious (0xff) and error (0xfe) vectors.
struct pt_regs;
void smp_spurious_interrupt(struct pt_regs *regs);
void smp_error_interrupt(struct pt_regs *regs);
void smp_trace_spurious_interrupt(struct pt_regs *regs);
void smp_trace_error_interrupt(struct pt_regs *regs);
}

#define apic_printk(v, s, ...)                                                                                 \
    do {                                                                                                       \
        if ((v) <= apic_verbosity)                                                                             \
            printk(s, ##__VA_ARGS__);                                                                          \
    } while (0)

static inline u32 apic_read(u32 reg) { return apic->read(reg); }
static inline void apic_write(u32 reg, u32 v) { apic->write(reg, v); }
static inline void apic_eoi(void) { apic->eoi_write(APIC_EOI, APIC_EOI_ACK); }
static inline u64 apic_icr_read(void) { return apic->icr_read(); }
static inline void apic_icr_write(u32 low, u32 high) { apic->icr_write(low, high); }
static inline void apic_wait_icr_idle(void) { apic->wait_icr_idle(); }
static inline u32 safe_apic_wait_icr_idle(void) { return apic->safe_wait_icr_idle(); }
