// The Intel core PMU's three files and what they share: core.cpp (the
// model table, configuration, constraints, the shared offcore registers,
// enabling and the overflow handler), lbr.cpp (the last-branch ring, its
// hardware select filter and the software filter over decoded branches)
// and ds.cpp (the debug-store area, branch trace store and PEBS).
//
// Everything here runs either at boot and CPU hot-plug (may sleep and
// allocate), from the event core with interrupts disabled, or from the
// PMI in NMI context (lbr read, PEBS and BTS drains, the status loop): the
// NMI paths take no lock and allocate nothing.  The per-CPU state lives in
// `cpu_hw_events` (arch/x86/events/perf_event.h); this header adds only
// the records and tables the three files pass between themselves.
#pragma once

#include "../perf_event.h"

#include <tovix/atomic.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

struct perf_event;
struct perf_sample_data;
struct pt_regs;
struct cpu_hw_events;

// ---- Intel-only MSRs (hardware numbers; the architectural counter
// registers are in arch/x86/events/perf_event.h)
inline constexpr u32 MSR_IA32_PERF_CAPABILITIES = 0x345;
inline constexpr u32 MSR_OFFCORE_RSP_0 = 0x1a6;
inline constexpr u32 MSR_OFFCORE_RSP_1 = 0x1a7;
inline constexpr u32 MSR_PEBS_LD_LAT_THRESHOLD = 0x3f6;
inline constexpr u32 MSR_IA32_DS_AREA = 0x600;
inline constexpr u32 MSR_LBR_SELECT = 0x1c8;
inline constexpr u32 MSR_LBR_TOS = 0x1c9;
inline constexpr u32 MSR_LBR_NHM_FROM = 0x680;
inline constexpr u32 MSR_LBR_NHM_TO = 0x6c0;
inline constexpr u32 MSR_LBR_CORE_FROM = 0x40;
inline constexpr u32 MSR_LBR_CORE_TO = 0x60;

// Debug-control MSR (0x1d9) bits the LBR and BTS code sets.
inline constexpr u64 DEBUGCTLMSR_LBR = 1ull << 0;
inline constexpr u64 DEBUGCTLMSR_TR = 1ull << 6;
inline constexpr u64 DEBUGCTLMSR_BTS = 1ull << 7;
inline constexpr u64 DEBUGCTLMSR_BTINT = 1ull << 8;
inline constexpr u64 DEBUGCTLMSR_BTS_OFF_OS = 1ull << 9;
inline constexpr u64 DEBUGCTLMSR_BTS_OFF_USR = 1ull << 10;
inline constexpr u64 DEBUGCTLMSR_FREEZE_LBRS_ON_PMI = 1ull << 11;

// Global status bits beyond the counters.
inline constexpr int GLOBAL_STATUS_BUFFER_OVF_BIT = 62;
inline constexpr int GLOBAL_STATUS_COND_CHG_BIT = 63;

// LBR record formats (`lbr_format`).
inline constexpr int LBR_FORMAT_32 = 0;
inline constexpr int LBR_FORMAT_LIP = 1;
inline constexpr int LBR_FORMAT_EIP = 2;
inline constexpr int LBR_FORMAT_EIP_FLAGS = 3;
inline constexpr int LBR_FORMAT_EIP_FLAGS2 = 4;

// ---- Shared extra registers (one record per core; slots by
// `extra_reg_type`)

// One slot: the value and MSR locked in by the events that use it.
struct er_account {
    raw_spinlock_t lock; // taken with interrupts disabled
    u64 config;
    u64 reg;
    atomic_t ref;
};

struct intel_shared_regs {
    struct er_account regs[EXTRA_REG_MAX];
    int refcnt;  // CPUs sharing the record
    int core_id; // -1 until a CPU attaches it
};

// `er_flags` bits.
inline constexpr unsigned ERF_NO_HT_SHARING = 1;
inline constexpr unsigned ERF_HAS_RSP_1 = 2;

// ---- Branch classes of the software LBR filter (`br_sel`)
enum : int {
    X86_BR_NONE = 0,
    X86_BR_USER = 1 << 0,
    X86_BR_KERNEL = 1 << 1,
    X86_BR_CALL = 1 << 2,
    X86_BR_RET = 1 << 3,
    X86_BR_SYSCALL = 1 << 4,
    X86_BR_SYSRET = 1 << 5,
    X86_BR_INT = 1 << 6,
    X86_BR_IRET = 1 << 7,
    X86_BR_JCC = 1 << 8,
    X86_BR_JMP = 1 << 9,
    X86_BR_IRQ = 1 << 10,
    X86_BR_IND_CALL = 1 << 11,
    X86_BR_ABORT = 1 << 12,
    X86_BR_IN_TX = 1 << 13,
    X86_BR_NO_TX = 1 << 14,
};
inline constexpr int X86_BR_PLM = X86_BR_USER | X86_BR_KERNEL;
inline constexpr int X86_BR_ANY = X86_BR_CALL | X86_BR_RET | X86_BR_SYSCALL | X86_BR_SYSRET | X86_BR_INT |
                                  X86_BR_IRET | X86_BR_JCC | X86_BR_JMP | X86_BR_IRQ | X86_BR_ABORT |
                                  X86_BR_IND_CALL;
inline constexpr int X86_BR_ALL = X86_BR_PLM | X86_BR_ANY;
inline constexpr int X86_BR_ANY_CALL = X86_BR_CALL | X86_BR_IND_CALL | X86_BR_SYSCALL | X86_BR_IRQ | X86_BR_INT;

// LBR select bits (set = suppress).
inline constexpr u64 LBR_KERNEL = 1 << 0;
inline constexpr u64 LBR_USER = 1 << 1;
inline constexpr u64 LBR_JCC = 1 << 2;
inline constexpr u64 LBR_REL_CALL = 1 << 3;
inline constexpr u64 LBR_IND_CALL = 1 << 4;
inline constexpr u64 LBR_RETURN = 1 << 5;
inline constexpr u64 LBR_IND_JMP = 1 << 6;
inline constexpr u64 LBR_REL_JMP = 1 << 7;
inline constexpr u64 LBR_FAR = 1 << 8;
inline constexpr u64 LBR_SEL_MASK = 0x1ff;
// Number of branch-sample-type bits the hardware maps index.
inline constexpr int PERF_SAMPLE_BRANCH_MAX_SHIFT = 10;
inline constexpr int LBR_SEL_MAP_SIZE = PERF_SAMPLE_BRANCH_MAX_SHIFT + 1;

// ---- Debug store (hardware layout, one per CPU)
struct debug_store {
    u64 bts_buffer_base;
    u64 bts_index;
    u64 bts_absolute_maximum;
    u64 bts_interrupt_threshold;
    u64 pebs_buffer_base;
    u64 pebs_index;
    u64 pebs_absolute_maximum;
    u64 pebs_interrupt_threshold;
    u64 pebs_event_reset[8];
};
static_assert(sizeof(debug_store) == 128);

inline constexpr unsigned long BTS_BUFFER_SIZE = 65536;
inline constexpr unsigned long PEBS_BUFFER_SIZE = 4096;
inline constexpr unsigned long BTS_RECORD_SIZE = 24;
inline constexpr unsigned long PEBS_FIXUP_SIZE = 4096;

struct bts_record {
    u64 from;
    u64 to;
    u64 flags;
};
static_assert(sizeof(bts_record) == BTS_RECORD_SIZE);

struct pebs_record_core {
    u64 flags, ip;
    u64 ax, bx, cx, dx;
    u64 si, di, bp, sp;
    u64 r8, r9, r10, r11;
    u64 r12, r13, r14, r15;
};
struct pebs_record_nhm {
    u64 flags, ip;
    u64 ax, bx, cx, dx;
    u64 si, di, bp, sp;
    u64 r8, r9, r10, r11;
    u64 r12, r13, r14, r15;
    u64 status, dla, dse, lat;
};
struct pebs_record_hsw {
    u64 flags, ip;
    u64 ax, bx, cx, dx;
    u64 si, di, bp, sp;
    u64 r8, r9, r10, r11;
    u64 r12, r13, r14, r15;
    u64 status, dla, dse, lat;
    u64 real_ip, tsx_tuning;
};
static_assert(sizeof(pebs_record_core) == 144);
static_assert(sizeof(pebs_record_nhm) == 176);
static_assert(sizeof(pebs_record_hsw) == 192);

extern "C" {

// ---- core.cpp
int intel_pmu_handle_irq(struct pt_regs *regs);
void intel_pmu_disable_all(void);
void intel_pmu_enable_all(int added);
void intel_pmu_nhm_enable_all(int added);
void intel_pmu_enable_event(struct perf_event *event);
void intel_pmu_disable_event(struct perf_event *event);
int intel_pmu_hw_config(struct perf_event *event);
int hsw_hw_config(struct perf_event *event);
u64 intel_pmu_event_map(int hw_event);
struct event_constraint *intel_get_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event);
struct event_constraint *hsw_get_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event);
void intel_put_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event);
void intel_pebs_aliases_core2(struct perf_event *event);
void intel_pebs_aliases_snb(struct perf_event *event);
int intel_pmu_cpu_prepare(int cpu);
void intel_pmu_cpu_starting(int cpu);
void intel_pmu_cpu_dying(int cpu);
void intel_pmu_flush_branch_stack(void);
struct perf_guest_switch_msr *intel_guest_get_msrs(int *nr);
struct perf_guest_switch_msr *core_guest_get_msrs(int *nr);
void core_pmu_enable_all(int added);
void core_pmu_enable_event(struct perf_event *event);
int intel_pmu_save_and_restart(struct perf_event *event);
void intel_snb_check_microcode(void);

// ---- lbr.cpp
int intel_pmu_setup_lbr_filter(struct perf_event *event);
void intel_pmu_lbr_reset(void);
void intel_pmu_lbr_enable(struct perf_event *event);
void intel_pmu_lbr_disable(struct perf_event *event);
void intel_pmu_lbr_enable_all(void);
void intel_pmu_lbr_disable_all(void);
void intel_pmu_lbr_read(void);
void intel_pmu_lbr_init_core(void);
void intel_pmu_lbr_init_nhm(void);
void intel_pmu_lbr_init_snb(void);
void intel_pmu_lbr_init_atom(void);
// The class of the branch from -> to (X86_BR_*), 0 when it has none.
int branch_type(unsigned long from, unsigned long to, int abort);

// ---- ds.cpp
void intel_ds_init(void);
void reserve_ds_buffers(void);
void release_ds_buffers(void);
void init_debug_store_on_cpu(int cpu);
void fini_debug_store_on_cpu(int cpu);
void perf_restore_debug_store(void);
void intel_pmu_enable_bts(u64 config);
void intel_pmu_disable_bts(void);
int intel_pmu_drain_bts_buffer(void);
struct event_constraint *intel_pebs_constraints(struct perf_event *event);
void intel_pmu_pebs_enable(struct perf_event *event);
void intel_pmu_pebs_disable(struct perf_event *event);
void intel_pmu_pebs_enable_all(void);
void intel_pmu_pebs_disable_all(void);
void intel_pmu_drain_pebs_core(struct pt_regs *iregs);
void intel_pmu_drain_pebs_nhm(struct pt_regs *iregs);
int intel_pmu_pebs_fixup_ip(struct pt_regs *regs);

// PEBS constraint tables (ds.cpp), installed by the model table.
extern struct event_constraint intel_core2_pebs_event_constraints[];
extern struct event_constraint intel_atom_pebs_event_constraints[];
extern struct event_constraint intel_slm_pebs_event_constraints[];
extern struct event_constraint intel_nehalem_pebs_event_constraints[];
extern struct event_constraint intel_westmere_pebs_event_constraints[];
extern struct event_constraint intel_snb_pebs_event_constraints[];
extern struct event_constraint intel_ivb_pebs_event_constraints[];
extern struct event_constraint intel_hsw_pebs_event_constraints[];

// Load data-source values by the PEBS record's dse bits 0-3.
extern const u64 pebs_data_source[16];

} // extern "C"
