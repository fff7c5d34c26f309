// The x86 core PMU drivers' shared model: the one `x86_pmu` record the
// vendor init fills at boot, the per-CPU `cpu_hw_events`, counter
// constraints and extra registers, and the generic routines the vendor
// halves (Intel, AMD, P4, P6, KNC) and the uncore PMUs build on.
//
// Counter indexes: 0..31 general-purpose counters, 32..63 fixed counters
// (fixed counter n is 32 + n), 48 the branch-tracing pseudo counter with no
// register, -1 unassigned.
//
// Every per-CPU record is touched only on its own CPU, with interrupts
// disabled or from the overflow NMI; nothing reachable from an overflow
// path takes a lock or allocates.
//
// Hardware access: the drivers reach MSRs, RDPMC, CPUID, CR4's RDPMC
// enable and the APIC performance vector only through the pmu_* helpers at
// the end of this file.  In the kernel they are the project's own
// accessors; a host build (TOVIX_HOST) links them to the fake model in
// tests/host/support/pmu_fake.cpp.
#pragma once

#include <tovix/atomic.h>
#include <tovix/atomic64.h>
#include <tovix/bitops.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/vsprintf.h>
#include <tovix/perf_event.h>
#include <tovix/percpu.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>
#include <tovix/x86/perf_event.h>
#include <uapi/tovix/perf_event.h>

struct pt_regs;
struct debug_store; // the Intel debug-store area (intel/intel.h)
struct amd_nb;      // the AMD northbridge constraint record (amd/amd.h)

// ---- Counter index space

#define X86_PMC_IDX_MAX 64 // a macro: array bounds in headers that predate this one
inline constexpr int INTEL_PMC_MAX_GENERIC = 32;
inline constexpr int INTEL_PMC_MAX_FIXED = 3;
inline constexpr int INTEL_PMC_IDX_FIXED = 32;
inline constexpr int INTEL_PMC_IDX_FIXED_BTS = INTEL_PMC_IDX_FIXED + 16;
inline constexpr u64 INTEL_PMC_MSK_FIXED_BTS = 1ULL << INTEL_PMC_IDX_FIXED_BTS;
// The RDPMC number's flag for a fixed counter.
inline constexpr u32 INTEL_PMC_FIXED_RDPMC_BASE = 1U << 30;
inline constexpr int MAX_LBR_ENTRIES = 16;
inline constexpr int MAX_PEBS_EVENTS = 8;
inline constexpr int MAX_GUEST_SWITCH_MSRS = X86_PMC_IDX_MAX;

// ---- MSRs (hardware numbers) of the generic code and of the drivers in
// this directory.  The vendor headers (intel/intel.h, amd/amd.h) add their
// own; a name lives in exactly one header.

// Intel architectural (and the P6 control and counter banks, which are the
// same registers).
inline constexpr u32 MSR_P6_PERFCTR0 = 0xc1;
inline constexpr u32 MSR_P6_EVNTSEL0 = 0x186;
inline constexpr u32 MSR_ARCH_PERFMON_PERFCTR0 = 0xc1;
inline constexpr u32 MSR_ARCH_PERFMON_EVENTSEL0 = 0x186;
inline constexpr u32 MSR_IA32_PMC0 = 0x4c1; // full-width counter writes
inline constexpr u32 MSR_ARCH_PERFMON_FIXED_CTR0 = 0x309;
inline constexpr u32 MSR_ARCH_PERFMON_FIXED_CTR_CTRL = 0x38d;
inline constexpr u32 MSR_CORE_PERF_GLOBAL_STATUS = 0x38e;
inline constexpr u32 MSR_CORE_PERF_GLOBAL_CTRL = 0x38f;
inline constexpr u32 MSR_CORE_PERF_GLOBAL_OVF_CTRL = 0x390;
inline constexpr u32 MSR_IA32_PEBS_ENABLE = 0x3f1;
// P4 (Netburst): counter n at 0x300 + n, CCCR n at 0x360 + n, ESCRs from 0x3a0.
inline constexpr u32 MSR_P4_BPU_PERFCTR0 = 0x300;
inline constexpr u32 MSR_P4_BPU_CCCR0 = 0x360;
inline constexpr u32 MSR_P4_ESCR_BASE = 0x3a0;
inline constexpr u32 MSR_P4_PEBS_MATRIX_VERT = 0x3f2;
inline constexpr u64 MSR_IA32_MISC_ENABLE_EMON = 1ULL << 7; // performance monitoring available
// KNC.
inline constexpr u32 MSR_KNC_PERFCTR0 = 0x20;
inline constexpr u32 MSR_KNC_EVNTSEL0 = 0x28;
inline constexpr u32 MSR_KNC_IA32_PERF_GLOBAL_STATUS = 0x2d;
inline constexpr u32 MSR_KNC_IA32_PERF_GLOBAL_OVF_CONTROL = 0x2e;
inline constexpr u32 MSR_KNC_IA32_PERF_GLOBAL_CTRL = 0x2f;
// AMD uncore (northbridge and L2): control n at base + 2n, counter at base + 2n + 1.
inline constexpr u32 MSR_F16H_L2I_PERF_CTL = 0xc0010230;
inline constexpr u32 MSR_F15H_NB_PERF_CTL = 0xc0010240;
// RAPL.
inline constexpr u32 MSR_RAPL_POWER_UNIT = 0x606;
inline constexpr u32 MSR_PKG_ENERGY_STATUS = 0x611;
inline constexpr u32 MSR_DRAM_ENERGY_STATUS = 0x619;
inline constexpr u32 MSR_PP0_ENERGY_STATUS = 0x639;
inline constexpr u32 MSR_PP1_ENERGY_STATUS = 0x641;

// ---- Event-select register format

#define ARCH_PERFMON_EVENTSEL_EVENT 0x000000FFULL
#define ARCH_PERFMON_EVENTSEL_UMASK 0x0000FF00ULL
#define ARCH_PERFMON_EVENTSEL_USR (1ULL << 16)
#define ARCH_PERFMON_EVENTSEL_OS (1ULL << 17)
#define ARCH_PERFMON_EVENTSEL_EDGE (1ULL << 18)
#define ARCH_PERFMON_EVENTSEL_PIN_CONTROL (1ULL << 19)
#define ARCH_PERFMON_EVENTSEL_INT (1ULL << 20)
#define ARCH_PERFMON_EVENTSEL_ANY (1ULL << 21)
#define ARCH_PERFMON_EVENTSEL_ENABLE (1ULL << 22)
#define ARCH_PERFMON_EVENTSEL_INV (1ULL << 23)
#define ARCH_PERFMON_EVENTSEL_CMASK 0xFF000000ULL
#define HSW_IN_TX (1ULL << 32)
#define HSW_IN_TX_CHECKPOINTED (1ULL << 33)
#define INTEL_ARCH_EVENT_MASK (ARCH_PERFMON_EVENTSEL_UMASK | ARCH_PERFMON_EVENTSEL_EVENT)
// Event, unit mask, edge, invert, counter mask: what a raw config may set.
#define X86_RAW_EVENT_MASK                                                                          \
    (ARCH_PERFMON_EVENTSEL_EVENT | ARCH_PERFMON_EVENTSEL_UMASK | ARCH_PERFMON_EVENTSEL_EDGE |      \
     ARCH_PERFMON_EVENTSEL_INV | ARCH_PERFMON_EVENTSEL_CMASK)
static_assert(X86_RAW_EVENT_MASK == 0xFF84FFFFULL);
// The fixed-counter constraints' match mask (raw bits plus the TSX bits).
#define FIXED_EVENT_FLAGS (X86_RAW_EVENT_MASK | HSW_IN_TX | HSW_IN_TX_CHECKPOINTED)
static_assert(FIXED_EVENT_FLAGS == 0x3FF84FFFFULL);

// hw_perf_event.flags of the x86 drivers.
#define PERF_X86_EVENT_PEBS_LDLAT 0x1 // constraint kinds (event_constraint.flags)
#define PERF_X86_EVENT_PEBS_ST 0x2
#define PERF_X86_EVENT_PEBS_ST_HSW 0x4
#define PERF_X86_EVENT_COMMITTED 0x8 // the event's constraint is committed

// ---- Constraints

// An event matches when (config & cmask) == code; it may then use the
// counters of idxmsk.  weight is the number of those counters; overlap
// marks a mask that overlaps another's without being a subset of it (the
// scheduler keeps a backtracking point there).
struct event_constraint {
    union {
        bitmap_word idxmsk[BITS_TO_LONGS(X86_PMC_IDX_MAX)];
        u64 idxmsk64;
    };
    u64 code;
    u64 cmask;
    int weight;
    int overlap;
    int flags;
};

#define __EVENT_CONSTRAINT(c, n, m, w, o, f)                                                        \
    {                                                                                              \
        .idxmsk64 = (n), .code = (c), .cmask = (m), .weight = (w), .overlap = (o), .flags = (f)  \
    }
#define EVENT_CONSTRAINT(c, n, m) __EVENT_CONSTRAINT(c, n, m, __builtin_popcountll(n), 0, 0)
// Use only where the counter mask overlaps another constraint's without
// being a subset or superset of it: each one costs the search a saved state.
#define EVENT_CONSTRAINT_OVERLAP(c, n, m) __EVENT_CONSTRAINT(c, n, m, __builtin_popcountll(n), 1, 0)
// Matches the event select (bits 0-7).
#define INTEL_EVENT_CONSTRAINT(c, n) EVENT_CONSTRAINT(c, n, ARCH_PERFMON_EVENTSEL_EVENT)
// The full config, on fixed counter n (a general counter too once
// `intel_pmu_init` widens it).
#define FIXED_EVENT_CONSTRAINT(c, n) EVENT_CONSTRAINT(c, (1ULL << (32 + (n))), FIXED_EVENT_FLAGS)
// Event select and unit mask.
#define INTEL_UEVENT_CONSTRAINT(c, n) EVENT_CONSTRAINT(c, n, INTEL_ARCH_EVENT_MASK)
#define INTEL_PLD_CONSTRAINT(c, n)                                                                  \
    __EVENT_CONSTRAINT(c, n, INTEL_ARCH_EVENT_MASK, __builtin_popcountll(n), 0,                    \
                       PERF_X86_EVENT_PEBS_LDLAT)
#define INTEL_PST_CONSTRAINT(c, n)                                                                  \
    __EVENT_CONSTRAINT(c, n, INTEL_ARCH_EVENT_MASK, __builtin_popcountll(n), 0, PERF_X86_EVENT_PEBS_ST)
#define INTEL_PST_HSW_CONSTRAINT(c, n)                                                              \
    __EVENT_CONSTRAINT(c, n, INTEL_ARCH_EVENT_MASK, __builtin_popcountll(n), 0,                    \
                       PERF_X86_EVENT_PEBS_ST_HSW)
// Every event (the whole raw config) on the counters of n.
#define INTEL_ALL_EVENT_CONSTRAINT(code, n) EVENT_CONSTRAINT(code, n, FIXED_EVENT_FLAGS)
// Ends a table.
#define EVENT_CONSTRAINT_END                                                                        \
    {                                                                                              \
        .idxmsk64 = 0, .code = 0, .cmask = 0, .weight = -1, .overlap = 0, .flags = 0             \
    }
#define for_each_event_constraint(e, c) for ((e) = (c); (e)->weight != -1; (e)++)

// ---- Extra registers (offcore response, load latency, LBR select)

enum extra_reg_type {
    EXTRA_REG_NONE = -1,
    EXTRA_REG_RSP_0 = 0,
    EXTRA_REG_RSP_1 = 1,
    EXTRA_REG_LBR = 2,
    EXTRA_REG_LDLAT = 3,
    EXTRA_REG_MAX,
};

// An event with (config & config_mask) == event also programs msr with
// its config1 (only the bits of valid_mask may be set).
struct extra_reg {
    unsigned int event;
    unsigned int msr;
    u64 config_mask;
    u64 valid_mask;
    int idx;
    bool extra_msr_access;
};

#define EVENT_EXTRA_REG(e, ms, m, vm, i)                                                            \
    {                                                                                              \
        .event = (e), .msr = (ms), .config_mask = (m), .valid_mask = (vm), .idx = EXTRA_REG_##i,    \
        .extra_msr_access = true                                                                   \
    }
#define INTEL_EVENT_EXTRA_REG(event, msr, vm, idx)                                                  \
    EVENT_EXTRA_REG(event, msr, ARCH_PERFMON_EVENTSEL_EVENT, vm, idx)
#define INTEL_UEVENT_EXTRA_REG(event, msr, vm, idx)                                                 \
    EVENT_EXTRA_REG(event, msr, ARCH_PERFMON_EVENTSEL_EVENT | ARCH_PERFMON_EVENTSEL_UMASK, vm, idx)
#define INTEL_UEVENT_PEBS_LDLAT_EXTRA_REG(c)                                                        \
    INTEL_UEVENT_EXTRA_REG(c, MSR_PEBS_LD_LAT_THRESHOLD, 0xffff, LDLAT)
#define EVENT_EXTRA_END EVENT_EXTRA_REG(0, 0, 0, 0, RSP_0)

// The shared extra-register records (er_account, intel_shared_regs) and
// the `er_flags` bits belong to the Intel driver (intel/intel.h).
struct er_account;
struct intel_shared_regs;

// ---- Per CPU

struct cpu_hw_events {
    // The generic part.
    struct perf_event *events[X86_PMC_IDX_MAX]; // the event on each counter index
    DECLARE_BITMAP(active_mask, X86_PMC_IDX_MAX); // counters started
    DECLARE_BITMAP(running, X86_PMC_IDX_MAX);     // counters that may still interrupt
    int enabled;

    int n_events; // events collected
    int n_added;  // collected since the last enable
    int n_txn;    // collected in the open transaction

    int assign[X86_PMC_IDX_MAX]; // counter chosen for each event_list entry
    u64 tags[X86_PMC_IDX_MAX];   // generation per assignment slot
    struct perf_event *event_list[X86_PMC_IDX_MAX];

    unsigned int group_flag; // PERF_EVENT_TXN: a transaction is open
    int is_fake;             // a scratch record for schedulability tests

    // Intel debug store.
    struct debug_store *ds;
    u64 pebs_enabled;

    // Intel LBR.
    int lbr_users;
    void *lbr_context;
    struct perf_branch_stack lbr_stack;
    struct perf_branch_entry lbr_entries[MAX_LBR_ENTRIES];
    struct er_account *lbr_sel;
    u64 br_sel;

    // Intel host/guest exclusion.
    u64 intel_ctrl_guest_mask;
    u64 intel_ctrl_host_mask;
    struct perf_guest_switch_msr guest_switch_msrs[MAX_GUEST_SWITCH_MSRS];

    // Intel checkpointed counters (TSX).
    u64 intel_cp_status;

    // Intel shared extra registers (offcore response and friends).
    struct intel_shared_regs *shared_regs;

    // AMD.
    struct amd_nb *amd_nb;
    u64 perf_ctr_virt_mask; // cleared from every enable write (host/guest only)

    void *kfree_on_online; // freed once the CPU is online
};

// group_flag bit 0.
#define PERF_EVENT_TXN 0x1

DECLARE_PER_CPU(struct cpu_hw_events, cpu_hw_events);
// The last period programmed into each counter (read by the register dump).
DECLARE_PER_CPU(u64, pmc_prev_left[X86_PMC_IDX_MAX]);

// ---- The vendor record

// A function run once at boot, newest first.
struct x86_pmu_quirk {
    struct x86_pmu_quirk *next;
    void (*func)(void);
};

union perf_capabilities {
    struct {
        u64 lbr_format : 6;
        u64 pebs_trap : 1;
        u64 pebs_arch_reg : 1;
        u64 pebs_format : 4;
        u64 smm_freeze : 1;
        u64 full_width_write : 1;
    };
    u64 capabilities;
};

struct x86_pmu {
    // Generic x86 PMU fields.
    const char *name;
    int version;
    int (*handle_irq)(struct pt_regs *regs);
    void (*disable_all)(void);
    void (*enable_all)(int added);
    void (*enable)(struct perf_event *event);
    void (*disable)(struct perf_event *event);
    int (*hw_config)(struct perf_event *event);
    int (*schedule_events)(struct cpu_hw_events *cpuc, int n, int *assign);
    unsigned eventsel;
    unsigned perfctr;
    int (*addr_offset)(int index, bool eventsel);
    int (*rdpmc_index)(int index);
    u64 (*event_map)(int id);
    int max_events;
    int num_counters;
    int num_counters_fixed;
    int cntval_bits;
    u64 cntval_mask;
    union {
        u32 events_maskl;
        bitmap_word events_mask[1];
    };
    int events_mask_len;
    int apic;
    u64 max_period;
    struct event_constraint *(*get_event_constraints)(struct cpu_hw_events *cpuc, struct perf_event *event);
    void (*put_event_constraints)(struct cpu_hw_events *cpuc, struct perf_event *event);
    struct event_constraint *event_constraints;
    struct x86_pmu_quirk *quirks;
    int perfctr_second_write;
    bool late_ack;

    // sysfs.
    int attr_rdpmc_broken;
    int attr_rdpmc;
    struct attribute **format_attrs;
    struct attribute **event_attrs;
    ssize_t (*events_sysfs_show)(char *page, u64 config);
    struct attribute **cpu_events;

    // CPU hotplug.
    int (*cpu_prepare)(int cpu);
    void (*cpu_starting)(int cpu);
    void (*cpu_dying)(int cpu);
    void (*cpu_dead)(int cpu);

    void (*check_microcode)(void);
    void (*flush_branch_stack)(void);

    // Intel architectural PMU.
    u64 intel_ctrl;
    union perf_capabilities intel_cap;

    // Intel debug store.
    unsigned int bts : 1, bts_active : 1, pebs : 1, pebs_active : 1, pebs_broken : 1;
    int pebs_record_size;
    void (*drain_pebs)(struct pt_regs *regs);
    struct event_constraint *pebs_constraints;
    void (*pebs_aliases)(struct perf_event *event);
    int max_pebs_events;

    // Intel LBR.
    unsigned long lbr_tos, lbr_from, lbr_to; // MSR numbers
    int lbr_nr;
    u64 lbr_sel_mask;
    const int *lbr_sel_map;
    bool lbr_double_abort;

    // Extra registers (ended by an entry whose msr is 0).
    struct extra_reg *extra_regs;
    unsigned int er_flags;

    // Guest/host exclusion.
    struct perf_guest_switch_msr *(*guest_get_msrs)(int *nr);
};

extern struct x86_pmu x86_pmu;

// Appends func to the boot-time quirk list (run newest first).
#define x86_add_quirk(func_)                                                                        \
    do {                                                                                           \
        static struct x86_pmu_quirk __quirk = {.next = nullptr, .func = (func_)};                  \
        __quirk.next = x86_pmu.quirks;                                                             \
        x86_pmu.quirks = &__quirk;                                                                 \
    } while (0)

// The shared constraints: every general counter (set at boot), and none.
extern struct event_constraint unconstrained;
extern struct event_constraint emptyconstraint;

// The vendor's cache-event tables ([type][operation][result]): 0 not
// supported, all ones invalid, else the config (and the extra register
// value for the same slot).
extern u64 hw_cache_event_ids[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX]
                             [PERF_COUNT_HW_CACHE_RESULT_MAX];
extern u64 hw_cache_extra_regs[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX]
                              [PERF_COUNT_HW_CACHE_RESULT_MAX];

// ---- sysfs attribute helpers

// An "events" file: shows event_str when set, else the vendor's
// description of generic event `id`.
struct perf_pmu_events_attr {
    struct device_attribute attr;
    u64 id;
    const char *event_str;
};

// A "format" file: the string and a newline.
#define PMU_FORMAT_ATTR(_name, _format)                                                             \
    static ssize_t _name##_show(struct device *, struct device_attribute *, char *page)            \
    {                                                                                              \
        static_assert(sizeof(_format) < 4096);                                                     \
        return sprintf(page, "%s\n", _format);                                                     \
    }                                                                                              \
    static struct device_attribute format_attr_##_name = {                                         \
        .attr = {.name = #_name, .mode = 0444}, .show = _name##_show, .store = nullptr}

// Generic events (by id) and fixed-string events of the "cpu" PMU.
#define EVENT_VAR(_id) event_attr_##_id
#define EVENT_PTR(_id) &event_attr_##_id.attr.attr
#define EVENT_ATTR(_name, _id)                                                                      \
    static struct perf_pmu_events_attr EVENT_VAR(_id) = {                                          \
        .attr = {.attr = {.name = #_name, .mode = 0444}, .show = events_sysfs_show, .store = nullptr}, \
        .id = PERF_COUNT_HW_##_id, .event_str = nullptr}
#define EVENT_ATTR_STR(_name, v, str)                                                               \
    static struct perf_pmu_events_attr event_attr_##v = {                                          \
        .attr = {.attr = {.name = #_name, .mode = 0444}, .show = events_sysfs_show, .store = nullptr}, \
        .id = 0, .event_str = (str)}

extern "C" {

// ---- Generic routines shared with the vendor parts

// Folds the counter's movement since prev_count into the event's count;
// the new raw counter value.
u64 x86_perf_event_update(struct perf_event *event);
// Programs the next period; 1 when a new period began.
int x86_perf_event_set_period(struct perf_event *event);
void x86_pmu_enable_all(int added);
void x86_pmu_disable_all(void);
void x86_pmu_enable_event(struct perf_event *event);
void x86_pmu_disable_event(struct perf_event *event);
int x86_pmu_hw_config(struct perf_event *event);
int x86_setup_perfctr(struct perf_event *event);
int x86_schedule_events(struct cpu_hw_events *cpuc, int n, int *assign);
struct event_constraint *x86_get_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event);
int x86_pmu_handle_irq(struct pt_regs *regs);
ssize_t x86_event_sysfs_show(char *page, u64 config, u64 event);
// sysfs show routine of the "events" files.
ssize_t events_sysfs_show(struct device *dev, struct device_attribute *attr, char *page);

// Places n events (their hw.constraint already set) on counters, lowest
// weight first, backtracking at overlapping constraints; assign[i] gets
// event i's counter (assign may be null).  The number left unassigned.
int perf_assign_events(struct perf_event **events, int n, int wmin, int wmax, int *assign);

// The "cpu" PMU operations (also the vendor handlers' stop on overflow).
void x86_pmu_start(struct perf_event *event, int flags);
void x86_pmu_stop(struct perf_event *event, int flags);
void x86_pmu_read(struct perf_event *event);

// Vendor initialisations: 0, or -ENODEV when this CPU has no such PMU.
int intel_pmu_init(void); // intel/core.cpp
int amd_pmu_init(void);   // amd/core.cpp
int p6_pmu_init(void);
int p4_pmu_init(void);
int knc_pmu_init(void);

// The Intel description of a generic event (event code = config bits 0-7).
ssize_t intel_event_sysfs_show(char *page, u64 config);
// A zeroed shared extra-register record (the scratch CPU record of event
// validation takes one when the PMU has extra registers); null on failure.
struct intel_shared_regs *allocate_shared_regs(int cpu);
// The debug-store buffers (BTS and PEBS) of every CPU, reserved with the
// counters by the first event and released by the last.
void reserve_ds_buffers(void);
void release_ds_buffers(void);

// The reservation of the counter MSRs the whole PMU shares with the NMI
// watchdog: true when every counter and control MSR is now the PMU's.
bool reserve_pmc_hardware(void);
void release_pmc_hardware(void);

// The boot initialisation (an early initcall); always 0.
int init_hw_perf_events(void);

} // extern "C"

// ---- Small helpers of the drivers

// The control and counter MSR of general-purpose counter index.
static inline unsigned int x86_pmu_config_addr(int index)
{
    return x86_pmu.eventsel + (x86_pmu.addr_offset ? x86_pmu.addr_offset(index, true) : index);
}
static inline unsigned int x86_pmu_event_addr(int index)
{
    return x86_pmu.perfctr + (x86_pmu.addr_offset ? x86_pmu.addr_offset(index, false) : index);
}
static inline int x86_pmu_rdpmc_index(int index)
{
    return x86_pmu.rdpmc_index ? x86_pmu.rdpmc_index(index) : index;
}

// ---- Hardware access (see the file comment)

#include <tovix/x86/apic.h> // APIC_DM_NMI, the performance vector's delivery

#ifndef TOVIX_HOST
#include <tovix/x86/msr.h>
#include <tovix/x86/processor.h>

static inline u64 pmu_rdmsrl(u32 msr) { return rdmsrl(msr); }
static inline void pmu_wrmsrl(u32 msr, u64 v) { wrmsrl(msr, v); }
static inline int pmu_rdmsrl_safe(u32 msr, u64 *v) { return rdmsrl_safe(msr, v); }
static inline int pmu_wrmsrl_safe(u32 msr, u64 v) { return wrmsrl_safe(msr, v); }
static inline u64 pmu_rdpmcl(u32 counter)
{
    u32 lo, hi;
    __asm__ __volatile__("rdpmc" : "=a"(lo), "=d"(hi) : "c"(counter));
    return (u64)hi << 32 | lo;
}
static inline void pmu_cpuid_count(u32 op, u32 count, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    cpuid_count(op, count, eax, ebx, ecx, edx);
}
#else
extern "C" {
u64 pmu_rdmsrl(u32 msr);
void pmu_wrmsrl(u32 msr, u64 v);
int pmu_rdmsrl_safe(u32 msr, u64 *v);
int pmu_wrmsrl_safe(u32 msr, u64 v);
u64 pmu_rdpmcl(u32 counter);
void pmu_cpuid_count(u32 op, u32 count, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
}
#endif

extern "C" {
// Whether this CPU has a usable local APIC; writes its performance vector.
bool pmu_have_lapic(void);
void pmu_apic_write_lvtpc(u32 value);
// Sets (clears) CR4's RDPMC-enable bit on this CPU.
void pmu_cr4_set_pce(bool on);
// Counts one performance-monitoring interrupt on this CPU.
void pmu_count_pmi(void);
}

static inline void pmu_cpuid(u32 op, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    pmu_cpuid_count(op, 0, eax, ebx, ecx, edx);
}

// Compare-and-exchange on a 64-bit count the overflow NMI also updates;
// the value found.
static inline s64 pmu_atomic64_cmpxchg(atomic64_t *v, s64 old, s64 val)
{
    return __sync_val_compare_and_swap(&v->counter, old, val);
}

// Writes an event's control register with the given enable bits, minus the
// CPU's host/guest mask.
static inline void __x86_pmu_enable_event(struct hw_perf_event *hwc, u64 enable_mask)
{
    u64 disable_mask = this_cpu_ptr(&cpu_hw_events)->perf_ctr_virt_mask;
    if (hwc->extra_reg.reg)
        pmu_wrmsrl(hwc->extra_reg.reg, hwc->extra_reg.config);
    pmu_wrmsrl(hwc->config_base, (hwc->config | enable_mask) & ~disable_mask);
}

// Appends the enabled siblings of leader that belong to the caller's PMU
// (accept) to list, which holds n events; the new count, or -EINVAL once
// more would not fit in max_count counters.
template <typename Accept>
int collect_group_siblings(struct perf_event *leader, struct perf_event **list, int n, int max_count, Accept accept)
{
    struct perf_event *event;
    list_for_each_entry(event, &leader->sibling_list, group_entry) {
        if (!accept(event) || event->state <= PERF_EVENT_STATE_OFF)
            continue;
        if (n >= max_count)
            return -EINVAL;
        list[n++] = event;
    }
    return n;
}
