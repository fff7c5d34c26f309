// The Intel core PMU: processors with the architectural performance-
// monitoring interface.  Fills `x86_pmu` at boot from CPUID leaf 10 and the
// model table, and supplies the Intel operations: configuration, counter
// constraints, the offcore-response registers shared by hyper-threads,
// enabling through the global and fixed-counter controls, and the
// overflow handler's status loop.  Processors without the interface go to
// the P6, KNC or P4 drivers.
//
// The model tables below are written once at boot (init widens the fixed
// constraints and marks inaccessible extra registers) and only read after.
// The overflow handler runs in NMI context with the PMU disabled for its
// whole run; shared-register slots are the only state two CPUs touch, each
// under its own lock with interrupts disabled.
#include "../perf_event.h"
#include "intel.h"

#include <climits>

#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/perf_event.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/topology.h>

namespace {

struct cpu_hw_events *this_cpuc() { return this_cpu_ptr(&cpu_hw_events); }

// ---- Generic event map

constexpr u64 intel_perfmon_event_map_template[PERF_COUNT_HW_MAX] = {
    0x003c, // cpu cycles
    0x00c0, // instructions
    0x4f2e, // cache references
    0x412e, // cache misses
    0x00c4, // branch instructions
    0x00c5, // branch misses
    0x013c, // bus cycles
    0,      // stalled cycles frontend: models set it
    0,      // stalled cycles backend: models set it
    0x0300, // ref cycles
};
u64 intel_perfmon_event_map[PERF_COUNT_HW_MAX];

// The architectural events in CPUID's bit order.
struct arch_event {
    int id;
    const char *name;
};
constexpr arch_event intel_arch_events_map[] = {
    {PERF_COUNT_HW_CPU_CYCLES, "cpu cycles"},
    {PERF_COUNT_HW_INSTRUCTIONS, "instructions"},
    {PERF_COUNT_HW_BUS_CYCLES, "bus cycles"},
    {PERF_COUNT_HW_CACHE_REFERENCES, "cache references"},
    {PERF_COUNT_HW_CACHE_MISSES, "cache misses"},
    {PERF_COUNT_HW_BRANCH_INSTRUCTIONS, "branch instructions"},
    {PERF_COUNT_HW_BRANCH_MISSES, "branch misses"},
};
constexpr int ARCH_PERFMON_EVENTS_COUNT = 7;
constexpr int ARCH_PERFMON_BRANCH_MISSES_BIT = 6;

// ---- Counter constraints

#define F0 FIXED_EVENT_CONSTRAINT(0x00c0, 0) // instructions retired
#define F1 FIXED_EVENT_CONSTRAINT(0x003c, 1) // unhalted core cycles
#define F2 FIXED_EVENT_CONSTRAINT(0x0300, 2) // unhalted reference cycles

struct event_constraint intel_core_event_constraints[] = {
    INTEL_EVENT_CONSTRAINT(0x11, 0x2), INTEL_EVENT_CONSTRAINT(0x12, 0x2), INTEL_EVENT_CONSTRAINT(0x13, 0x2),
    INTEL_EVENT_CONSTRAINT(0x14, 0x1), INTEL_EVENT_CONSTRAINT(0x19, 0x2), INTEL_EVENT_CONSTRAINT(0xc1, 0x1),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_core2_event_constraints[] = {
    F0, F1, F2,
    INTEL_EVENT_CONSTRAINT(0x10, 0x1), INTEL_EVENT_CONSTRAINT(0x11, 0x2), INTEL_EVENT_CONSTRAINT(0x12, 0x2),
    INTEL_EVENT_CONSTRAINT(0x13, 0x2), INTEL_EVENT_CONSTRAINT(0x14, 0x1), INTEL_EVENT_CONSTRAINT(0x18, 0x1),
    INTEL_EVENT_CONSTRAINT(0x19, 0x2), INTEL_EVENT_CONSTRAINT(0xa1, 0x1), INTEL_EVENT_CONSTRAINT(0xc9, 0x1),
    INTEL_EVENT_CONSTRAINT(0xcb, 0x1),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_nehalem_event_constraints[] = {
    F0, F1, F2,
    INTEL_EVENT_CONSTRAINT(0x40, 0x3), INTEL_EVENT_CONSTRAINT(0x41, 0x3), INTEL_EVENT_CONSTRAINT(0x42, 0x3),
    INTEL_EVENT_CONSTRAINT(0x43, 0x3), INTEL_EVENT_CONSTRAINT(0x48, 0x3), INTEL_EVENT_CONSTRAINT(0x4e, 0x3),
    INTEL_EVENT_CONSTRAINT(0x51, 0x3), INTEL_EVENT_CONSTRAINT(0x63, 0x3),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_westmere_event_constraints[] = {
    F0, F1, F2,
    INTEL_EVENT_CONSTRAINT(0x51, 0x3), INTEL_EVENT_CONSTRAINT(0x60, 0x1), INTEL_EVENT_CONSTRAINT(0x63, 0x3),
    INTEL_EVENT_CONSTRAINT(0xb3, 0x1),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_snb_event_constraints[] = {
    F0, F1, F2,
    INTEL_UEVENT_CONSTRAINT(0x04a3, 0xf), INTEL_UEVENT_CONSTRAINT(0x05a3, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x02a3, 0x4), INTEL_UEVENT_CONSTRAINT(0x06a3, 0x4),
    INTEL_EVENT_CONSTRAINT(0x48, 0x4),    INTEL_UEVENT_CONSTRAINT(0x01c0, 0x2),
    INTEL_EVENT_CONSTRAINT(0xcd, 0x8),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_ivb_event_constraints[] = {
    F0, F1, F2,
    INTEL_UEVENT_CONSTRAINT(0x0148, 0x4), INTEL_UEVENT_CONSTRAINT(0x0279, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x019c, 0xf), INTEL_UEVENT_CONSTRAINT(0x02a3, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x04a3, 0xf), INTEL_UEVENT_CONSTRAINT(0x05a3, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x06a3, 0xf), INTEL_UEVENT_CONSTRAINT(0x08a3, 0x4),
    INTEL_UEVENT_CONSTRAINT(0x0ca3, 0x4), INTEL_UEVENT_CONSTRAINT(0x01c0, 0x2),
    // Loads and stores retired: no counter takes them on this model.
    INTEL_EVENT_CONSTRAINT(0xd0, 0x0), INTEL_EVENT_CONSTRAINT(0xd1, 0x0),
    INTEL_EVENT_CONSTRAINT(0xd2, 0x0), INTEL_EVENT_CONSTRAINT(0xd3, 0x0),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_hsw_event_constraints[] = {
    F0, F1, F2,
    INTEL_EVENT_CONSTRAINT(0x48, 0x4),    INTEL_UEVENT_CONSTRAINT(0x01c0, 0x2),
    INTEL_EVENT_CONSTRAINT(0xcd, 0x8),    INTEL_UEVENT_CONSTRAINT(0x08a3, 0x4),
    INTEL_UEVENT_CONSTRAINT(0x0ca3, 0x4), INTEL_UEVENT_CONSTRAINT(0x04a3, 0xf),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_gen_event_constraints[] = {F0, F1, F2, EVENT_CONSTRAINT_END};
struct event_constraint intel_slm_event_constraints[] = {F0, F1, F2, EVENT_CONSTRAINT_END};
struct event_constraint intel_v1_event_constraints[] = {EVENT_CONSTRAINT_END};

#undef F0
#undef F1
#undef F2

// Branch trace store: only the pseudo counter.
struct event_constraint bts_constraint = EVENT_CONSTRAINT(0, 1ULL << INTEL_PMC_IDX_FIXED_BTS, 0);
// A checkpointed event may use counter 2 alone.
struct event_constraint counter2_constraint = EVENT_CONSTRAINT(0, 0x4, 0);

constexpr u64 INTEL_PMC_MSK_FIXED_REF_CYCLES = 1ULL << (INTEL_PMC_IDX_FIXED + 2);

// ---- Extra registers

struct extra_reg intel_nehalem_extra_regs[] = {
    INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0xffff, RSP_0),
    INTEL_UEVENT_PEBS_LDLAT_EXTRA_REG(0x100b),
    EVENT_EXTRA_END,
};
struct extra_reg intel_westmere_extra_regs[] = {
    INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0xffff, RSP_0),
    INTEL_UEVENT_EXTRA_REG(0x01bb, MSR_OFFCORE_RSP_1, 0xffff, RSP_1),
    INTEL_UEVENT_PEBS_LDLAT_EXTRA_REG(0x100b),
    EVENT_EXTRA_END,
};
struct extra_reg intel_snb_extra_regs[] = {
    INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0x3f807f8fffull, RSP_0),
    INTEL_UEVENT_EXTRA_REG(0x01bb, MSR_OFFCORE_RSP_1, 0x3f807f8fffull, RSP_1),
    INTEL_UEVENT_PEBS_LDLAT_EXTRA_REG(0x01cd),
    EVENT_EXTRA_END,
};
struct extra_reg intel_snbep_extra_regs[] = {
    INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0x3fffff8fffull, RSP_0),
    INTEL_UEVENT_EXTRA_REG(0x01bb, MSR_OFFCORE_RSP_1, 0x3fffff8fffull, RSP_1),
    INTEL_UEVENT_PEBS_LDLAT_EXTRA_REG(0x01cd),
    EVENT_EXTRA_END,
};
struct extra_reg intel_slm_extra_regs[] = {
    INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0x768005ffffull, RSP_0),
    INTEL_UEVENT_EXTRA_REG(0x02b7, MSR_OFFCORE_RSP_1, 0x768005ffffull, RSP_1),
    EVENT_EXTRA_END,
};

// ---- Cache event tables
//
// One row per [type][operation][result] that some model supports, with the
// value of each model; rows no model supports stay 0 (-ENOENT).
enum cache_model { C_CORE2, C_NHM, C_WSM, C_SNB, C_ATOM, C_SLM, C_NMODELS };
enum extra_model { X_NHM, X_SNB, X_SLM, X_NMODELS };

struct cache_row {
    u8 type, op, result;
    u64 ids[C_NMODELS];
    u64 extra[X_NMODELS];
};

constexpr u64 INV = ~0ULL; // invalid combination (-EINVAL)
constexpr u8 L1D = PERF_COUNT_HW_CACHE_L1D, L1I = PERF_COUNT_HW_CACHE_L1I, LL = PERF_COUNT_HW_CACHE_LL,
             DTLB = PERF_COUNT_HW_CACHE_DTLB, ITLB = PERF_COUNT_HW_CACHE_ITLB, BPU = PERF_COUNT_HW_CACHE_BPU,
             NODE = PERF_COUNT_HW_CACHE_NODE;
constexpr u8 RD = PERF_COUNT_HW_CACHE_OP_READ, WR = PERF_COUNT_HW_CACHE_OP_WRITE,
             PF = PERF_COUNT_HW_CACHE_OP_PREFETCH;
constexpr u8 ACC = PERF_COUNT_HW_CACHE_RESULT_ACCESS, MISS = PERF_COUNT_HW_CACHE_RESULT_MISS;

//                                 Core2    Nehalem  Westmere SandyBr  Atom     Silvermont  NHM x    SNB x           SLM x
constexpr cache_row cache_rows[] = {
    {L1D, RD, ACC,    {0xf40,   0x10b,   0x10b,   0xf1d0,  0x2140,  0},       {0, 0, 0}},
    {L1D, RD, MISS,   {0x140,   0x151,   0x151,   0x151,   0,       0x104},   {0, 0, 0}},
    {L1D, WR, ACC,    {0xf41,   0x20b,   0x20b,   0xf2d0,  0x2240,  0},       {0, 0, 0}},
    {L1D, WR, MISS,   {0x141,   0x251,   0x251,   0x851,   0,       0},       {0, 0, 0}},
    {L1D, PF, ACC,    {0x104e,  0x14e,   0x14e,   0,       0,       0},       {0, 0, 0}},
    {L1D, PF, MISS,   {0,       0x24e,   0x24e,   0x24e,   0,       0},       {0, 0, 0}},
    {L1I, RD, ACC,    {0x80,    0x380,   0x380,   0,       0x380,   0x380},   {0, 0, 0}},
    {L1I, RD, MISS,   {0x81,    0x280,   0x280,   0x280,   0x280,   0x280},   {0, 0, 0}},
    {L1I, WR, ACC,    {INV,     INV,     INV,     INV,     INV,     INV},     {0, 0, 0}},
    {L1I, WR, MISS,   {INV,     INV,     INV,     INV,     INV,     INV},     {0, 0, 0}},
    {LL, RD, ACC,     {0x4f29,  0x1b7,   0x1b7,   0x1b7,   0x4f29,  0x1b7},   {0xf701, 0x10081, 0x10001}},
    {LL, RD, MISS,    {0x4129,  0x1b7,   0x1b7,   0x1b7,   0x4129,  0x1b7},   {0xf001, 0x3fffc00081, 0x3680000001}},
    {LL, WR, ACC,     {0x4f2a,  0x1b7,   0x1b7,   0x1b7,   0x4f2a,  0x1b7},   {0xf70a, 0x10102, 0x10002}},
    {LL, WR, MISS,    {0x412a,  0x1b7,   0x1b7,   0x1b7,   0x412a,  0x1b7},   {0xf00a, 0x3fffc00102, 0x3680000002}},
    {LL, PF, ACC,     {0,       0x1b7,   0x1b7,   0x1b7,   0,       0x1b7},   {0xf730, 0x10030, 0x10030}},
    {LL, PF, MISS,    {0,       0x1b7,   0x1b7,   0x1b7,   0,       0x1b7},   {0xf030, 0x3fffc00030, 0x3680000030}},
    {DTLB, RD, ACC,   {0xf40,   0xf40,   0x10b,   0x81d0,  0x2140,  0},       {0, 0, 0}},
    {DTLB, RD, MISS,  {0x208,   0x108,   0x108,   0x108,   0x508,   0x804},   {0, 0, 0}},
    {DTLB, WR, ACC,   {0xf41,   0xf41,   0x20b,   0x82d0,  0x2240,  0},       {0, 0, 0}},
    {DTLB, WR, MISS,  {0x808,   0x10c,   0x10c,   0x149,   0x608,   0},       {0, 0, 0}},
    {ITLB, RD, ACC,   {0xc0,    0x1c0,   0x1c0,   0x1085,  0xc0,    0xc0},    {0, 0, 0}},
    {ITLB, RD, MISS,  {0x1282,  0x20c8,  0x185,   0x185,   0x282,   0x282},   {0, 0, 0}},
    {ITLB, WR, ACC,   {INV,     INV,     INV,     INV,     INV,     INV},     {0, 0, 0}},
    {ITLB, WR, MISS,  {INV,     INV,     INV,     INV,     INV,     INV},     {0, 0, 0}},
    {ITLB, PF, ACC,   {INV,     INV,     INV,     INV,     INV,     INV},     {0, 0, 0}},
    {ITLB, PF, MISS,  {INV,     INV,     INV,     INV,     INV,     INV},     {0, 0, 0}},
    {BPU, RD, ACC,    {0xc4,    0xc4,    0xc4,    0xc4,    0xc4,    0xc4},    {0, 0, 0}},
    {BPU, RD, MISS,   {0xc5,    0x3e8,   0x3e8,   0xc5,    0xc5,    0xc5},    {0, 0, 0}},
    {BPU, WR, ACC,    {INV,     INV,     INV,     INV,     INV,     INV},     {0, 0, 0}},
    {BPU, WR, MISS,   {INV,     INV,     INV,     INV,     INV,     INV},     {0, 0, 0}},
    {BPU, PF, ACC,    {INV,     INV,     INV,     INV,     INV,     INV},     {0, 0, 0}},
    {BPU, PF, MISS,   {INV,     INV,     INV,     INV,     INV,     INV},     {0, 0, 0}},
    {NODE, RD, ACC,   {0,       0x1b7,   0x1b7,   0x1b7,   0,       0},       {0x7001, 0x1fffc00081, 0}},
    {NODE, RD, MISS,  {0,       0x1b7,   0x1b7,   0x1b7,   0,       0},       {0x2001, 0x1fff800081, 0}},
    {NODE, WR, ACC,   {0,       0x1b7,   0x1b7,   0x1b7,   0,       0},       {0x700a, 0x1fffc00102, 0}},
    {NODE, WR, MISS,  {0,       0x1b7,   0x1b7,   0x1b7,   0,       0},       {0x200a, 0x1fff800102, 0}},
    {NODE, PF, ACC,   {0,       0x1b7,   0x1b7,   0x1b7,   0,       0},       {0x7030, 0x1fffc00030, 0}},
    {NODE, PF, MISS,  {0,       0x1b7,   0x1b7,   0x1b7,   0,       0},       {0x2030, 0x1fff800030, 0}},
};

void load_cache_ids(int model)
{
    memset(hw_cache_event_ids, 0, sizeof(hw_cache_event_ids));
    for (const cache_row &r : cache_rows)
        hw_cache_event_ids[r.type][r.op][r.result] = r.ids[model];
}

void load_cache_extra(int model)
{
    memset(hw_cache_extra_regs, 0, sizeof(hw_cache_extra_regs));
    if (model < 0)
        return;
    for (const cache_row &r : cache_rows)
        hw_cache_extra_regs[r.type][r.op][r.result] = r.extra[model];
}

// ---- Small predicates

bool has_branch_stack(struct perf_event *event)
{
    return event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK;
}

// The event needs the ring: it samples branches, or its precise IP is
// corrected from the newest branch.
bool intel_pmu_needs_lbr_smpl(struct perf_event *event)
{
    if (has_branch_stack(event))
        return true;
    if (x86_pmu.intel_cap.pebs_trap && event->attr.precise_ip > 1 && x86_pmu.intel_cap.pebs_format < 2)
        return true;
    return false;
}

bool event_is_checkpointed(struct perf_event *event)
{
    return (event->hw.config & HSW_IN_TX_CHECKPOINTED) != 0;
}

bool fixed_index(int idx) { return idx >= INTEL_PMC_IDX_FIXED && idx < INTEL_PMC_IDX_FIXED_BTS; }

// Writes an enabled general counter's control (with its extra register).
void intel_enable_counter(struct hw_perf_event *hwc) { __x86_pmu_enable_event(hwc, ARCH_PERFMON_EVENTSEL_ENABLE); }

// ---- Shared extra registers

// The other offcore-response slot, when the PMU has two.
int intel_alt_er(int idx)
{
    if (!(x86_pmu.er_flags & ERF_HAS_RSP_1))
        return idx;
    if (idx == EXTRA_REG_RSP_0)
        return EXTRA_REG_RSP_1;
    if (idx == EXTRA_REG_RSP_1)
        return EXTRA_REG_RSP_0;
    return idx;
}

// Rewrites the event for the offcore slot it moved to.
void intel_fixup_er(struct perf_event *event, int idx)
{
    event->hw.extra_reg.idx = idx;
    if (idx == EXTRA_REG_RSP_0) {
        event->hw.config &= ~INTEL_ARCH_EVENT_MASK;
        event->hw.config |= x86_pmu.extra_regs[EXTRA_REG_RSP_0].event;
        event->hw.extra_reg.reg = MSR_OFFCORE_RSP_0;
    } else if (idx == EXTRA_REG_RSP_1) {
        event->hw.config &= ~INTEL_ARCH_EVENT_MASK;
        event->hw.config |= x86_pmu.extra_regs[EXTRA_REG_RSP_1].event;
        event->hw.extra_reg.reg = MSR_OFFCORE_RSP_1;
    }
}

// Null when the slot is ours (or already was), the empty constraint when
// another value holds every slot the event could use.
struct event_constraint *__intel_shared_reg_get_constraints(struct cpu_hw_events *cpuc, struct perf_event *event,
                                                            struct hw_perf_event_extra *reg)
{
    if (reg->alloc && !cpuc->is_fake)
        return nullptr;

    int idx = reg->idx;
    for (;;) {
        struct er_account *era = &cpuc->shared_regs->regs[idx];
        unsigned long flags;
        raw_spin_lock_irqsave(&era->lock, flags);
        if (!atomic_read(&era->ref) || era->config == reg->config) {
            // A fake record only tests; the event is left as it was.
            if (!cpuc->is_fake) {
                if (idx != reg->idx)
                    intel_fixup_er(event, idx);
                reg->alloc = 1;
            }
            era->config = reg->config;
            era->reg = reg->reg;
            atomic_inc(&era->ref);
            raw_spin_unlock_irqrestore(&era->lock, flags);
            return nullptr;
        }
        raw_spin_unlock_irqrestore(&era->lock, flags);
        idx = intel_alt_er(idx);
        if (idx == reg->idx)
            return &emptyconstraint;
    }
}

void __intel_shared_reg_put_constraints(struct cpu_hw_events *cpuc, struct hw_perf_event_extra *reg)
{
    if (!reg->alloc || cpuc->is_fake)
        return;
    struct er_account *era = &cpuc->shared_regs->regs[reg->idx];
    atomic_dec(&era->ref);
    reg->alloc = 0;
}

struct event_constraint *intel_shared_regs_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
    if (!cpuc->shared_regs)
        return nullptr;
    struct event_constraint *c;
    if (event->hw.extra_reg.idx != EXTRA_REG_NONE) {
        c = __intel_shared_reg_get_constraints(cpuc, event, &event->hw.extra_reg);
        if (c)
            return c;
    }
    if (event->hw.branch_reg.idx != EXTRA_REG_NONE) {
        c = __intel_shared_reg_get_constraints(cpuc, event, &event->hw.branch_reg);
        if (c) {
            __intel_shared_reg_put_constraints(cpuc, &event->hw.extra_reg);
            return c;
        }
    }
    return nullptr;
}

struct event_constraint *intel_bts_constraints(struct perf_event *event)
{
    if (event->attr.freq)
        return nullptr;
    u64 hw_event = event->hw.config & INTEL_ARCH_EVENT_MASK;
    u64 bts_event = x86_pmu.event_map(PERF_COUNT_HW_BRANCH_INSTRUCTIONS);
    if (hw_event == bts_event && event->hw.sample_period == 1)
        return &bts_constraint;
    return nullptr;
}

// ---- Enabling

void intel_pmu_enable_fixed(struct hw_perf_event *hwc)
{
    int idx = hwc->idx - INTEL_PMC_IDX_FIXED;
    u64 bits = 0x8; // interrupt on overflow
    if (hwc->config & ARCH_PERFMON_EVENTSEL_USR)
        bits |= 0x2;
    if (hwc->config & ARCH_PERFMON_EVENTSEL_OS)
        bits |= 0x1;
    if (x86_pmu.version > 2 && (hwc->config & ARCH_PERFMON_EVENTSEL_ANY))
        bits |= 0x4;
    bits <<= idx * 4;
    u64 mask = 0xfULL << (idx * 4);
    u64 ctrl = pmu_rdmsrl(hwc->config_base);
    ctrl &= ~mask;
    ctrl |= bits;
    pmu_wrmsrl(hwc->config_base, ctrl);
}

void intel_pmu_disable_fixed(struct hw_perf_event *hwc)
{
    int idx = hwc->idx - INTEL_PMC_IDX_FIXED;
    u64 mask = 0xfULL << (idx * 4);
    u64 ctrl = pmu_rdmsrl(hwc->config_base);
    ctrl &= ~mask;
    pmu_wrmsrl(hwc->config_base, ctrl);
}

// The erratum workaround of Nehalem and Westmere: a counter may stop
// counting after it was reprogrammed unless all four first counters are
// run once with these events.
void intel_pmu_nhm_workaround()
{
    struct cpu_hw_events *cpuc = this_cpuc();
    static constexpr u64 nhm_magic[4] = {0x4300b5, 0x4300d2, 0x4300b1, 0x4300b1};

    for (int i = 0; i < 4; i++) {
        struct perf_event *event = cpuc->events[i];
        if (event)
            x86_perf_event_update(event);
    }
    for (int i = 0; i < 4; i++) {
        pmu_wrmsrl(MSR_ARCH_PERFMON_EVENTSEL0 + i, nhm_magic[i]);
        pmu_wrmsrl(MSR_ARCH_PERFMON_PERFCTR0 + i, 0);
    }
    pmu_wrmsrl(MSR_CORE_PERF_GLOBAL_CTRL, 0xf);
    pmu_wrmsrl(MSR_CORE_PERF_GLOBAL_CTRL, 0);
    for (int i = 0; i < 4; i++) {
        struct perf_event *event = cpuc->events[i];
        if (event) {
            x86_perf_event_set_period(event);
            intel_enable_counter(&event->hw);
        } else {
            pmu_wrmsrl(MSR_ARCH_PERFMON_EVENTSEL0 + i, 0);
        }
    }
}

u64 intel_pmu_get_status() { return pmu_rdmsrl(MSR_CORE_PERF_GLOBAL_STATUS); }
void intel_pmu_ack_status(u64 ack) { pmu_wrmsrl(MSR_CORE_PERF_GLOBAL_OVF_CTRL, ack); }

// Clears every counter after a runaway interrupt loop.
void intel_pmu_reset()
{
    struct debug_store *ds = this_cpuc()->ds;
    if (!x86_pmu.num_counters)
        return;
    unsigned long flags;
    local_irq_save(flags);
    pr_info("perf_event_intel: clearing PMU state on CPU#%d\n", raw_smp_processor_id());
    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        pmu_wrmsrl_safe(x86_pmu_config_addr(idx), 0);
        pmu_wrmsrl_safe(x86_pmu_event_addr(idx), 0);
    }
    for (int idx = 0; idx < x86_pmu.num_counters_fixed; idx++)
        pmu_wrmsrl_safe(MSR_ARCH_PERFMON_FIXED_CTR0 + idx, 0);
    if (ds)
        ds->bts_index = ds->bts_buffer_base;
    local_irq_restore(flags);
}

// ---- Quirks

void intel_clovertown_quirk()
{
    // PEBS on this stepping may corrupt the records; nothing to gain.
    pr_warn("perf_event_intel: PEBS disabled due to CPU errata\n");
    x86_pmu.pebs = 0;
    x86_pmu.pebs_constraints = nullptr;
}

void intel_nehalem_quirk()
{
    if (x86_pmu.events_maskl & (1ul << ARCH_PERFMON_BRANCH_MISSES_BIT)) {
        // The erratum makes the architectural encoding miscount; this
        // model-specific one counts right.
        intel_perfmon_event_map[PERF_COUNT_HW_BRANCH_MISSES] = 0x7f89;
        x86_pmu.events_maskl &= ~(1ul << ARCH_PERFMON_BRANCH_MISSES_BIT);
        pr_info("perf_event_intel: CPU erratum AAJ80 worked around\n");
    }
}

void intel_sandybridge_quirk()
{
    x86_pmu.check_microcode = intel_snb_check_microcode;
    intel_snb_check_microcode();
}

void intel_arch_events_quirk()
{
    for (int bit = 0; bit < ARCH_PERFMON_EVENTS_COUNT; bit++) {
        if (!(x86_pmu.events_maskl & (1ul << bit)))
            continue;
        intel_perfmon_event_map[intel_arch_events_map[bit].id] = 0;
        pr_warn("perf_event_intel: CPUID marked event: '%s' unavailable\n", intel_arch_events_map[bit].name);
    }
}

bool intel_snb_pebs_broken(int cpu)
{
    u32 rev = UINT_MAX;
    const struct cpuinfo_x86 &c = per_cpu(cpu_info, cpu);
    switch (c.x86_model) {
    case 42:
        rev = 0x28;
        break;
    case 45:
        switch (c.x86_mask) {
        case 6:
            rev = 0x618;
            break;
        case 7:
            rev = 0x70c;
            break;
        }
        break;
    }
    return c.microcode < rev;
}

// ---- MSR probing

// Whether msr takes a changed value and gives it back; emulators and
// hypervisors often accept neither.  The old value is restored.
bool check_msr(unsigned long msr, u64 mask)
{
    u64 val_old, val_new;
    if (pmu_rdmsrl_safe(msr, &val_old))
        return false;
    u64 val_tmp = val_old ^ mask;
    if (pmu_wrmsrl_safe(msr, val_tmp) || pmu_rdmsrl_safe(msr, &val_new))
        return false;
    if (val_new != val_tmp)
        return false;
    pmu_wrmsrl_safe(msr, val_old);
    return true;
}

// ---- sysfs

PMU_FORMAT_ATTR(event, "config:0-7");
PMU_FORMAT_ATTR(umask, "config:8-15");
PMU_FORMAT_ATTR(edge, "config:18");
PMU_FORMAT_ATTR(pc, "config:19");
PMU_FORMAT_ATTR(any, "config:21");
PMU_FORMAT_ATTR(inv, "config:23");
PMU_FORMAT_ATTR(cmask, "config:24-31");
PMU_FORMAT_ATTR(in_tx, "config:32");
PMU_FORMAT_ATTR(in_tx_cp, "config:33");
PMU_FORMAT_ATTR(offcore_rsp, "config1:0-63");
PMU_FORMAT_ATTR(ldlat, "config1:0-15");

struct attribute *intel_arch_formats_attr[] = {
    &format_attr_event.attr, &format_attr_umask.attr, &format_attr_edge.attr, &format_attr_pc.attr,
    &format_attr_inv.attr,   &format_attr_cmask.attr, nullptr,
};
struct attribute *intel_arch3_formats_attr[] = {
    &format_attr_event.attr, &format_attr_umask.attr,    &format_attr_edge.attr,
    &format_attr_pc.attr,    &format_attr_any.attr,      &format_attr_inv.attr,
    &format_attr_cmask.attr, &format_attr_in_tx.attr,    &format_attr_in_tx_cp.attr,
    &format_attr_offcore_rsp.attr, &format_attr_ldlat.attr, nullptr,
};

EVENT_ATTR_STR(mem-loads, mem_ld_nhm, "event=0x0b,umask=0x10,ldlat=3");
EVENT_ATTR_STR(mem-loads, mem_ld_snb, "event=0xcd,umask=0x1,ldlat=3");
EVENT_ATTR_STR(mem-stores, mem_st_snb, "event=0xcd,umask=0x2");
EVENT_ATTR_STR(tx-start, tx_start, "event=0xc9,umask=0x1");
EVENT_ATTR_STR(tx-commit, tx_commit, "event=0xc9,umask=0x2");
EVENT_ATTR_STR(tx-abort, tx_abort, "event=0xc9,umask=0x4");
EVENT_ATTR_STR(tx-capacity, tx_capacity, "event=0x54,umask=0x2");
EVENT_ATTR_STR(tx-conflict, tx_conflict, "event=0x54,umask=0x1");
EVENT_ATTR_STR(el-start, el_start, "event=0xc8,umask=0x1");
EVENT_ATTR_STR(el-commit, el_commit, "event=0xc8,umask=0x2");
EVENT_ATTR_STR(el-abort, el_abort, "event=0xc8,umask=0x4");
EVENT_ATTR_STR(el-capacity, el_capacity, "event=0x54,umask=0x2");
EVENT_ATTR_STR(el-conflict, el_conflict, "event=0x54,umask=0x1");
EVENT_ATTR_STR(cycles-t, cycles_t, "event=0x3c,in_tx=1");
EVENT_ATTR_STR(cycles-ct, cycles_ct, "event=0x3c,in_tx=1,in_tx_cp=1");
EVENT_ATTR_STR(mem-loads, mem_ld_hsw, "event=0xcd,umask=0x1,ldlat=3");
EVENT_ATTR_STR(mem-stores, mem_st_hsw, "event=0xd0,umask=0x82");

struct attribute *nhm_events_attrs[] = {&event_attr_mem_ld_nhm.attr.attr, nullptr};
struct attribute *snb_events_attrs[] = {&event_attr_mem_ld_snb.attr.attr, &event_attr_mem_st_snb.attr.attr,
                                        nullptr};
struct attribute *hsw_events_attrs[] = {
    &event_attr_tx_start.attr.attr,   &event_attr_tx_commit.attr.attr,   &event_attr_tx_abort.attr.attr,
    &event_attr_tx_capacity.attr.attr, &event_attr_tx_conflict.attr.attr, &event_attr_el_start.attr.attr,
    &event_attr_el_commit.attr.attr,  &event_attr_el_abort.attr.attr,    &event_attr_el_capacity.attr.attr,
    &event_attr_el_conflict.attr.attr, &event_attr_cycles_t.attr.attr,    &event_attr_cycles_ct.attr.attr,
    &event_attr_mem_ld_hsw.attr.attr, &event_attr_mem_st_hsw.attr.attr,  nullptr,
};

u64 intel_event_map_fn(int hw_event) { return intel_perfmon_event_map[hw_event]; }

// ---- The two templates

// What both templates share: the architectural counter MSRs, event map,
// period limit, constraint lookup and sysfs form.
struct x86_pmu arch_perfmon_base()
{
    struct x86_pmu p = {};
    p.schedule_events = x86_schedule_events;
    p.eventsel = MSR_ARCH_PERFMON_EVENTSEL0;
    p.perfctr = MSR_ARCH_PERFMON_PERFCTR0;
    p.event_map = intel_pmu_event_map;
    p.max_events = PERF_COUNT_HW_MAX;
    p.apic = 1;
    // Writes to the low 32 bits sign-extend: a period may not use bit 31.
    p.max_period = (1ULL << 31) - 1;
    p.get_event_constraints = intel_get_event_constraints;
    p.put_event_constraints = intel_put_event_constraints;
    p.events_sysfs_show = intel_event_sysfs_show;
    return p;
}

struct x86_pmu core_pmu_template()
{
    struct x86_pmu p = arch_perfmon_base();
    p.name = "core";
    p.handle_irq = x86_pmu_handle_irq;
    p.disable_all = x86_pmu_disable_all;
    p.enable_all = core_pmu_enable_all;
    p.enable = core_pmu_enable_event;
    p.disable = x86_pmu_disable_event;
    p.hw_config = x86_pmu_hw_config;
    p.event_constraints = intel_core_event_constraints;
    p.guest_get_msrs = core_guest_get_msrs;
    p.format_attrs = intel_arch_formats_attr;
    return p;
}

struct x86_pmu intel_pmu_template()
{
    struct x86_pmu p = arch_perfmon_base();
    p.name = "Intel";
    p.handle_irq = intel_pmu_handle_irq;
    p.disable_all = intel_pmu_disable_all;
    p.enable_all = intel_pmu_enable_all;
    p.enable = intel_pmu_enable_event;
    p.disable = intel_pmu_disable_event;
    p.hw_config = intel_pmu_hw_config;
    p.pebs_aliases = intel_pebs_aliases_core2;
    p.format_attrs = intel_arch3_formats_attr;
    p.cpu_prepare = intel_pmu_cpu_prepare;
    p.cpu_starting = intel_pmu_cpu_starting;
    p.cpu_dying = intel_pmu_cpu_dying;
    p.guest_get_msrs = intel_guest_get_msrs;
    p.flush_branch_stack = intel_pmu_flush_branch_stack;
    return p;
}

// CPUID leaf 10.
union cpuid10_eax {
    struct {
        u32 version_id : 8;
        u32 num_counters : 8;
        u32 bit_width : 8;
        u32 mask_length : 8;
    };
    u32 full;
};
union cpuid10_edx {
    struct {
        u32 num_counters_fixed : 5;
        u32 bit_width_fixed : 8;
        u32 reserved : 19;
    };
    u32 full;
};

} // namespace

extern "C" {

u64 intel_pmu_event_map(int hw_event) { return intel_event_map_fn(hw_event); }

ssize_t intel_event_sysfs_show(char *page, u64 config)
{
    u64 event = config & ARCH_PERFMON_EVENTSEL_EVENT;
    return x86_event_sysfs_show(page, config, event);
}

struct intel_shared_regs *allocate_shared_regs(int cpu)
{
    (void)cpu;
    auto *regs = static_cast<struct intel_shared_regs *>(kzalloc(sizeof(struct intel_shared_regs), GFP_KERNEL_CTX));
    if (!regs)
        return nullptr;
    for (int i = 0; i < EXTRA_REG_MAX; i++)
        raw_spin_lock_init(&regs->regs[i].lock);
    regs->core_id = -1;
    return regs;
}

struct perf_guest_switch_msr *perf_guest_get_msrs(int *nr)
{
    if (x86_pmu.guest_get_msrs)
        return x86_pmu.guest_get_msrs(nr);
    *nr = 0;
    return nullptr;
}

void intel_snb_check_microcode(void)
{
    int pebs_broken = 0;
    int cpu;
    get_online_cpus();
    for_each_online_cpu(cpu) {
        if ((pebs_broken = intel_snb_pebs_broken(cpu)))
            break;
    }
    put_online_cpus();
    if (pebs_broken == (int)x86_pmu.pebs_broken)
        return;
    if (x86_pmu.pebs_broken) {
        pr_info("perf_event_intel: PEBS enabled due to microcode update\n");
        x86_pmu.pebs_broken = 0;
    } else {
        pr_info("perf_event_intel: PEBS disabled due to CPU errata, please upgrade microcode\n");
        x86_pmu.pebs_broken = 1;
    }
}

// ---- Configuration

void intel_pebs_aliases_core2(struct perf_event *event)
{
    // Unhalted core cycles has no PEBS form; instructions retired with
    // invert and counter mask 16 counts every cycle and does.
    if ((event->hw.config & X86_RAW_EVENT_MASK) == 0x003c) {
        u64 alt = 0x108000c0;
        alt |= event->hw.config & ~X86_RAW_EVENT_MASK;
        event->hw.config = alt;
    }
}

void intel_pebs_aliases_snb(struct perf_event *event)
{
    // As above, with micro-ops retired, which these models take on any
    // counter.
    if ((event->hw.config & X86_RAW_EVENT_MASK) == 0x003c) {
        u64 alt = 0x108001c2;
        alt |= event->hw.config & ~X86_RAW_EVENT_MASK;
        event->hw.config = alt;
    }
}

int intel_pmu_hw_config(struct perf_event *event)
{
    int ret = x86_pmu_hw_config(event);
    if (ret)
        return ret;

    if (event->attr.precise_ip && x86_pmu.pebs_aliases)
        x86_pmu.pebs_aliases(event);

    if (intel_pmu_needs_lbr_smpl(event)) {
        ret = intel_pmu_setup_lbr_filter(event);
        if (ret)
            return ret;
    }

    if (event->attr.type != PERF_TYPE_RAW)
        return 0;
    if (!(event->attr.config & ARCH_PERFMON_EVENTSEL_ANY))
        return 0;
    if (x86_pmu.version < 3)
        return -EINVAL;
    // Counting the sibling thread's work shows another task's behaviour.
    if (sysctl_perf_event_paranoid > 0 && !capable(CAP_SYS_ADMIN))
        return -EACCES;
    event->hw.config |= ARCH_PERFMON_EVENTSEL_ANY;
    return 0;
}

int hsw_hw_config(struct perf_event *event)
{
    int ret = intel_pmu_hw_config(event);
    if (ret)
        return ret;
    if (!boot_cpu_has(X86_FEATURE_RTM) && !boot_cpu_has(X86_FEATURE_HLE))
        return 0;
    event->hw.config |= event->attr.config & (HSW_IN_TX | HSW_IN_TX_CHECKPOINTED);

    // The transaction filters cannot be combined with the sibling's count
    // or with PEBS.
    if ((event->hw.config & (HSW_IN_TX | HSW_IN_TX_CHECKPOINTED)) &&
        ((event->hw.config & ARCH_PERFMON_EVENTSEL_ANY) || event->attr.precise_ip > 0))
        return -EOPNOTSUPP;

    if (event_is_checkpointed(event)) {
        // A sampling checkpointed counter rolls back on an abort and could
        // overflow forever without progress; only counting (or a period
        // too large to matter) is safe.
        if (event->attr.sample_period > 0 && event->attr.sample_period < 0x7fffffff)
            return -EOPNOTSUPP;
    }
    return 0;
}

// ---- Constraints

struct event_constraint *intel_get_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
    struct event_constraint *c;
    c = intel_bts_constraints(event);
    if (c)
        return c;
    c = intel_pebs_constraints(event);
    if (c)
        return c;
    c = intel_shared_regs_constraints(cpuc, event);
    if (c)
        return c;
    return x86_get_event_constraints(cpuc, event);
}

struct event_constraint *hsw_get_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
    struct event_constraint *c = intel_get_event_constraints(cpuc, event);
    // Checkpointed counters may only sit on counter 2.
    if (event_is_checkpointed(event)) {
        if (c->idxmsk64 & (1ULL << 2))
            return &counter2_constraint;
        return &emptyconstraint;
    }
    return c;
}

void intel_put_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
    if (event->hw.extra_reg.idx != EXTRA_REG_NONE)
        __intel_shared_reg_put_constraints(cpuc, &event->hw.extra_reg);
    if (event->hw.branch_reg.idx != EXTRA_REG_NONE)
        __intel_shared_reg_put_constraints(cpuc, &event->hw.branch_reg);
}

// ---- Enabling and disabling

void intel_pmu_disable_all(void)
{
    struct cpu_hw_events *cpuc = this_cpuc();
    pmu_wrmsrl(MSR_CORE_PERF_GLOBAL_CTRL, 0);
    if (test_bit(INTEL_PMC_IDX_FIXED_BTS, cpuc->active_mask))
        intel_pmu_disable_bts();
    intel_pmu_pebs_disable_all();
    intel_pmu_lbr_disable_all();
}

void intel_pmu_enable_all(int added)
{
    (void)added;
    struct cpu_hw_events *cpuc = this_cpuc();
    intel_pmu_pebs_enable_all();
    intel_pmu_lbr_enable_all();
    pmu_wrmsrl(MSR_CORE_PERF_GLOBAL_CTRL, x86_pmu.intel_ctrl & ~cpuc->intel_ctrl_guest_mask);
    if (test_bit(INTEL_PMC_IDX_FIXED_BTS, cpuc->active_mask)) {
        struct perf_event *event = cpuc->events[INTEL_PMC_IDX_FIXED_BTS];
        if (WARN_ON_ONCE(!event))
            return;
        intel_pmu_enable_bts(event->hw.config);
    }
}

void intel_pmu_nhm_enable_all(int added)
{
    if (added)
        intel_pmu_nhm_workaround();
    intel_pmu_enable_all(added);
}

void intel_pmu_enable_event(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct cpu_hw_events *cpuc = this_cpuc();

    if (hwc->idx == INTEL_PMC_IDX_FIXED_BTS) {
        if (!cpuc->enabled)
            return;
        intel_pmu_enable_bts(hwc->config);
        return;
    }
    if (intel_pmu_needs_lbr_smpl(event))
        intel_pmu_lbr_enable(event);
    if (event->attr.exclude_host)
        cpuc->intel_ctrl_guest_mask |= 1ULL << hwc->idx;
    if (event->attr.exclude_guest)
        cpuc->intel_ctrl_host_mask |= 1ULL << hwc->idx;
    if (event_is_checkpointed(event))
        cpuc->intel_cp_status |= 1ULL << hwc->idx;

    if (fixed_index(hwc->idx)) {
        intel_pmu_enable_fixed(hwc);
        return;
    }
    if (event->attr.precise_ip)
        intel_pmu_pebs_enable(event);
    intel_enable_counter(hwc);
}

void intel_pmu_disable_event(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct cpu_hw_events *cpuc = this_cpuc();

    if (hwc->idx == INTEL_PMC_IDX_FIXED_BTS) {
        intel_pmu_disable_bts();
        intel_pmu_drain_bts_buffer();
        return;
    }
    cpuc->intel_ctrl_guest_mask &= ~(1ULL << hwc->idx);
    cpuc->intel_ctrl_host_mask &= ~(1ULL << hwc->idx);
    cpuc->intel_cp_status &= ~(1ULL << hwc->idx);

    if (intel_pmu_needs_lbr_smpl(event))
        intel_pmu_lbr_disable(event);

    if (fixed_index(hwc->idx)) {
        intel_pmu_disable_fixed(hwc);
        return;
    }
    x86_pmu_disable_event(event);
    if (event->attr.precise_ip)
        intel_pmu_pebs_disable(event);
}

void core_pmu_enable_all(int added)
{
    (void)added;
    struct cpu_hw_events *cpuc = this_cpuc();
    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        if (!test_bit(idx, cpuc->active_mask) || cpuc->events[idx]->attr.exclude_host)
            continue;
        intel_enable_counter(&cpuc->events[idx]->hw);
    }
}

void core_pmu_enable_event(struct perf_event *event)
{
    if (!event->attr.exclude_host)
        intel_enable_counter(&event->hw);
}

int intel_pmu_save_and_restart(struct perf_event *event)
{
    x86_perf_event_update(event);
    // A checkpointed counter may have been rolled back by an abort: start
    // it from zero so that the next update does not see a negative delta.
    if (event_is_checkpointed(event)) {
        pmu_wrmsrl(event->hw.event_base, 0);
        atomic64_set(&event->hw.prev_count, 0);
    }
    return x86_perf_event_set_period(event);
}

// ---- The overflow handler

int intel_pmu_handle_irq(struct pt_regs *regs)
{
    struct cpu_hw_events *cpuc = this_cpuc();
    int handled = 0;
    int loops = 0;

    // Some models keep the vector masked until this write; others may
    // raise a second PMI if it is written before the status is acked.
    if (!x86_pmu.late_ack)
        pmu_apic_write_lvtpc(APIC_DM_NMI);
    intel_pmu_disable_all();
    handled = intel_pmu_drain_bts_buffer();
    u64 status = intel_pmu_get_status();
    if (!status)
        goto done;

again:
    intel_pmu_ack_status(status);
    if (++loops > 100) {
        static bool warned;
        if (!warned) {
            warned = true;
            WARN(1, "perfevents: irq loop stuck!\n");
            perf_event_print_debug();
        }
        intel_pmu_reset();
        goto done;
    }

    pmu_count_pmi();
    intel_pmu_lbr_read();

    // Conditions changed: nothing to do with the counters.
    status &= ~(1ULL << GLOBAL_STATUS_COND_CHG_BIT);
    if (!status)
        goto done;

    if (status & (1ULL << GLOBAL_STATUS_BUFFER_OVF_BIT)) {
        status &= ~(1ULL << GLOBAL_STATUS_BUFFER_OVF_BIT);
        handled++;
        if (x86_pmu.drain_pebs)
            x86_pmu.drain_pebs(regs);
    }

    // Checkpointed counters may have overflowed and been rolled back.
    status |= cpuc->intel_cp_status;

    for (int bit = 0; bit < X86_PMC_IDX_MAX; bit++) {
        if (!(status & (1ULL << bit)))
            continue;
        handled++;
        if (!test_bit(bit, cpuc->active_mask))
            continue;
        struct perf_event *event = cpuc->events[bit];
        if (!intel_pmu_save_and_restart(event))
            continue;
        struct perf_sample_data data;
        perf_sample_data_init(&data, 0, event->hw.last_period);
        if (has_branch_stack(event))
            data.br_stack = &cpuc->lbr_stack;
        if (perf_event_overflow(event, &data, regs))
            x86_pmu_stop(event, 0);
    }

    status = intel_pmu_get_status();
    if (status)
        goto again;

done:
    intel_pmu_enable_all(0);
    if (x86_pmu.late_ack)
        pmu_apic_write_lvtpc(APIC_DM_NMI);
    return handled;
}

// ---- CPU hot-plug

int intel_pmu_cpu_prepare(int cpu)
{
    struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
    if (!(x86_pmu.extra_regs || x86_pmu.lbr_sel_map))
        return NOTIFY_OK;
    cpuc->shared_regs = allocate_shared_regs(cpu);
    if (!cpuc->shared_regs)
        return NOTIFY_BAD;
    return NOTIFY_OK;
}

void intel_pmu_cpu_starting(int cpu)
{
    struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
    int core_id = per_cpu(cpu_info, cpu).cpu_core_id;

    init_debug_store_on_cpu(cpu);
    // Branches recorded before this CPU came up belong to nobody.
    intel_pmu_lbr_reset();
    cpuc->lbr_sel = nullptr;

    if (!cpuc->shared_regs)
        return;

    if (!(x86_pmu.er_flags & ERF_NO_HT_SHARING)) {
        int i;
        for_each_cpu(i, topology_thread_cpumask(cpu)) {
            struct intel_shared_regs *pc = per_cpu(cpu_hw_events, i).shared_regs;
            if (pc && pc->core_id == core_id) {
                cpuc->kfree_on_online = cpuc->shared_regs;
                cpuc->shared_regs = pc;
                break;
            }
        }
        cpuc->shared_regs->core_id = core_id;
        cpuc->shared_regs->refcnt++;
    }

    if (x86_pmu.lbr_sel_map)
        cpuc->lbr_sel = &cpuc->shared_regs->regs[EXTRA_REG_LBR];
}

void intel_pmu_cpu_dying(int cpu)
{
    struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
    struct intel_shared_regs *pc = cpuc->shared_regs;
    if (pc) {
        if (pc->core_id == -1 || --pc->refcnt == 0)
            kfree(pc);
        cpuc->shared_regs = nullptr;
    }
    fini_debug_store_on_cpu(cpu);
}

void intel_pmu_flush_branch_stack(void)
{
    // The ring may hold the previous task's branches.
    if (x86_pmu.lbr_nr)
        intel_pmu_lbr_reset();
}

// ---- Guest switch lists

struct perf_guest_switch_msr *intel_guest_get_msrs(int *nr)
{
    struct cpu_hw_events *cpuc = this_cpuc();
    struct perf_guest_switch_msr *arr = cpuc->guest_switch_msrs;
    arr[0].msr = MSR_CORE_PERF_GLOBAL_CTRL;
    arr[0].host = x86_pmu.intel_ctrl & ~cpuc->intel_ctrl_guest_mask;
    arr[0].guest = x86_pmu.intel_ctrl & ~cpuc->intel_ctrl_host_mask;
    // PEBS would write guest records into host memory.
    arr[1].msr = MSR_IA32_PEBS_ENABLE;
    arr[1].host = cpuc->pebs_enabled;
    arr[1].guest = 0;
    *nr = 2;
    return arr;
}

struct perf_guest_switch_msr *core_guest_get_msrs(int *nr)
{
    struct cpu_hw_events *cpuc = this_cpuc();
    struct perf_guest_switch_msr *arr = cpuc->guest_switch_msrs;
    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        struct perf_event *event = cpuc->events[idx];
        arr[idx].msr = x86_pmu_config_addr(idx);
        arr[idx].host = arr[idx].guest = 0;
        if (!test_bit(idx, cpuc->active_mask))
            continue;
        arr[idx].host = arr[idx].guest = event->hw.config | ARCH_PERFMON_EVENTSEL_ENABLE;
        if (event->attr.exclude_host)
            arr[idx].host &= ~ARCH_PERFMON_EVENTSEL_ENABLE;
        else if (event->attr.exclude_guest)
            arr[idx].guest &= ~ARCH_PERFMON_EVENTSEL_ENABLE;
    }
    *nr = x86_pmu.num_counters;
    return arr;
}

// ---- Initialisation

int intel_pmu_init(void)
{
    if (!boot_cpu_has(X86_FEATURE_ARCH_PERFMON)) {
        switch (boot_cpu_data.x86) {
        case 0x6:
            return p6_pmu_init();
        case 0xb:
            return knc_pmu_init();
        case 0xf:
            return p4_pmu_init();
        }
        return -ENODEV;
    }

    union cpuid10_eax eax;
    union cpuid10_edx edx;
    u32 ebx, unused;
    pmu_cpuid(10, &eax.full, &ebx, &unused, &edx.full);
    if (eax.mask_length < ARCH_PERFMON_EVENTS_COUNT)
        return -ENODEV;

    int version = eax.version_id;
    x86_pmu = version < 2 ? core_pmu_template() : intel_pmu_template();
    memcpy(intel_perfmon_event_map, intel_perfmon_event_map_template, sizeof(intel_perfmon_event_map));
    memset(hw_cache_event_ids, 0, sizeof(hw_cache_event_ids));
    memset(hw_cache_extra_regs, 0, sizeof(hw_cache_extra_regs));

    x86_pmu.version = version;
    x86_pmu.num_counters = eax.num_counters;
    x86_pmu.cntval_bits = eax.bit_width;
    x86_pmu.cntval_mask = eax.bit_width >= 64 ? ~0ULL : (1ULL << eax.bit_width) - 1;
    x86_pmu.events_maskl = ebx;
    x86_pmu.events_mask_len = eax.mask_length;
    x86_pmu.max_pebs_events = x86_pmu.num_counters < MAX_PEBS_EVENTS ? x86_pmu.num_counters : MAX_PEBS_EVENTS;

    // Version 2 and later have fixed counters even where CPUID says none.
    if (version > 1)
        x86_pmu.num_counters_fixed = (int)edx.num_counters_fixed > 3 ? (int)edx.num_counters_fixed : 3;

    if (boot_cpu_has(X86_FEATURE_PDCM)) {
        u64 capabilities = 0;
        if (!pmu_rdmsrl_safe(MSR_IA32_PERF_CAPABILITIES, &capabilities))
            x86_pmu.intel_cap.capabilities = capabilities;
    }

    intel_ds_init();

    // Installed first, so that it runs last.
    x86_add_quirk(intel_arch_events_quirk);

    switch (boot_cpu_data.x86_model) {
    case 14: // Core Solo/Duo
        pr_cont("Core events, ");
        break;

    case 15: // Core2 (Merom, Clovertown)
        x86_add_quirk(intel_clovertown_quirk);
        [[fallthrough]];
    case 22: // Core2 single core
    case 23: // Core2 (Penryn)
    case 29: // six-core Xeon
        load_cache_ids(C_CORE2);
        intel_pmu_lbr_init_core();
        x86_pmu.event_constraints = intel_core2_event_constraints;
        x86_pmu.pebs_constraints = intel_core2_pebs_event_constraints;
        pr_cont("Core2 events, ");
        break;

    case 26: // Nehalem
    case 30:
    case 46: // Nehalem-EX
        load_cache_ids(C_NHM);
        load_cache_extra(X_NHM);
        intel_pmu_lbr_init_nhm();
        x86_pmu.event_constraints = intel_nehalem_event_constraints;
        x86_pmu.pebs_constraints = intel_nehalem_pebs_event_constraints;
        x86_pmu.enable_all = intel_pmu_nhm_enable_all;
        x86_pmu.extra_regs = intel_nehalem_extra_regs;
        x86_pmu.cpu_events = nhm_events_attrs;
        // Issued micro-ops with no dispatch, and the resource-stall cycles.
        intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = 0x180010e;
        intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_BACKEND] = 0x1803fb1;
        x86_add_quirk(intel_nehalem_quirk);
        pr_cont("Nehalem events, ");
        break;

    case 28: // Atom
    case 38:
    case 39:
    case 53:
    case 54:
        load_cache_ids(C_ATOM);
        intel_pmu_lbr_init_atom();
        x86_pmu.event_constraints = intel_gen_event_constraints;
        x86_pmu.pebs_constraints = intel_atom_pebs_event_constraints;
        pr_cont("Atom events, ");
        break;

    case 55: // Silvermont
    case 77:
        load_cache_ids(C_SLM);
        load_cache_extra(X_SLM);
        intel_pmu_lbr_init_atom();
        x86_pmu.event_constraints = intel_slm_event_constraints;
        x86_pmu.pebs_constraints = intel_slm_pebs_event_constraints;
        x86_pmu.extra_regs = intel_slm_extra_regs;
        x86_pmu.er_flags |= ERF_HAS_RSP_1;
        pr_cont("Silvermont events, ");
        break;

    case 37: // Westmere
    case 44:
    case 47:
        load_cache_ids(C_WSM);
        load_cache_extra(X_NHM);
        intel_pmu_lbr_init_nhm();
        x86_pmu.event_constraints = intel_westmere_event_constraints;
        x86_pmu.enable_all = intel_pmu_nhm_enable_all;
        x86_pmu.pebs_constraints = intel_westmere_pebs_event_constraints;
        x86_pmu.extra_regs = intel_westmere_extra_regs;
        x86_pmu.er_flags |= ERF_HAS_RSP_1;
        x86_pmu.cpu_events = nhm_events_attrs;
        intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = 0x180010e;
        intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_BACKEND] = 0x1803fb1;
        pr_cont("Westmere events, ");
        break;

    case 42: // Sandy Bridge
    case 45: // Sandy Bridge-EP
        x86_add_quirk(intel_sandybridge_quirk);
        load_cache_ids(C_SNB);
        load_cache_extra(X_SNB);
        intel_pmu_lbr_init_snb();
        x86_pmu.event_constraints = intel_snb_event_constraints;
        x86_pmu.pebs_constraints = intel_snb_pebs_event_constraints;
        x86_pmu.pebs_aliases = intel_pebs_aliases_snb;
        x86_pmu.extra_regs = boot_cpu_data.x86_model == 45 ? intel_snbep_extra_regs : intel_snb_extra_regs;
        // Each hyper-thread has its own offcore-response registers.
        x86_pmu.er_flags |= ERF_HAS_RSP_1 | ERF_NO_HT_SHARING;
        x86_pmu.cpu_events = snb_events_attrs;
        intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = 0x180010e;
        intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_BACKEND] = 0x18001b1;
        pr_cont("SandyBridge events, ");
        break;

    case 58: // Ivy Bridge
    case 62: // Ivy Bridge-EP
        load_cache_ids(C_SNB);
        // The DTLB read miss of Sandy Bridge counts only page walks here.
        hw_cache_event_ids[PERF_COUNT_HW_CACHE_DTLB][PERF_COUNT_HW_CACHE_OP_READ]
                          [PERF_COUNT_HW_CACHE_RESULT_MISS] = 0x8108;
        load_cache_extra(X_SNB);
        intel_pmu_lbr_init_snb();
        x86_pmu.event_constraints = intel_ivb_event_constraints;
        x86_pmu.pebs_constraints = intel_ivb_pebs_event_constraints;
        x86_pmu.pebs_aliases = intel_pebs_aliases_snb;
        x86_pmu.extra_regs = boot_cpu_data.x86_model == 62 ? intel_snbep_extra_regs : intel_snb_extra_regs;
        x86_pmu.er_flags |= ERF_HAS_RSP_1 | ERF_NO_HT_SHARING;
        x86_pmu.cpu_events = snb_events_attrs;
        intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = 0x180010e;
        pr_cont("IvyBridge events, ");
        break;

    case 60: // Haswell
    case 63:
    case 69:
    case 70:
    case 71:
        x86_pmu.late_ack = true;
        load_cache_ids(C_SNB);
        load_cache_extra(X_SNB);
        intel_pmu_lbr_init_snb();
        x86_pmu.event_constraints = intel_hsw_event_constraints;
        x86_pmu.pebs_constraints = intel_hsw_pebs_event_constraints;
        x86_pmu.extra_regs = intel_snb_extra_regs;
        x86_pmu.pebs_aliases = intel_pebs_aliases_snb;
        x86_pmu.er_flags |= ERF_HAS_RSP_1 | ERF_NO_HT_SHARING;
        x86_pmu.hw_config = hsw_hw_config;
        x86_pmu.get_event_constraints = hsw_get_event_constraints;
        x86_pmu.cpu_events = hsw_events_attrs;
        x86_pmu.lbr_double_abort = true;
        pr_cont("Haswell events, ");
        break;

    default:
        switch (x86_pmu.version) {
        case 1:
            x86_pmu.event_constraints = intel_v1_event_constraints;
            pr_cont("generic architected perfmon v1, ");
            break;
        default:
            x86_pmu.event_constraints = intel_gen_event_constraints;
            pr_cont("generic architected perfmon, ");
            break;
        }
    }

    if (x86_pmu.num_counters > INTEL_PMC_MAX_GENERIC) {
        pr_err("hw perf events %d > max(%d), clipping!", x86_pmu.num_counters, INTEL_PMC_MAX_GENERIC);
        x86_pmu.num_counters = INTEL_PMC_MAX_GENERIC;
    }
    if (x86_pmu.num_counters_fixed > INTEL_PMC_MAX_FIXED) {
        pr_err("hw perf events fixed %d > max(%d), clipping!", x86_pmu.num_counters_fixed,
             INTEL_PMC_MAX_FIXED);
        x86_pmu.num_counters_fixed = INTEL_PMC_MAX_FIXED;
    }
    x86_pmu.intel_ctrl = ((1ULL << x86_pmu.num_counters) - 1) |
                         (((1ULL << x86_pmu.num_counters_fixed) - 1) << INTEL_PMC_IDX_FIXED);

    // The fixed-counter events can also be counted by any general counter,
    // except reference cycles, which no general counter counts alike.
    if (x86_pmu.event_constraints) {
        struct event_constraint *c;
        for_each_event_constraint(c, x86_pmu.event_constraints) {
            if (c->cmask != FIXED_EVENT_FLAGS || c->idxmsk64 == INTEL_PMC_MSK_FIXED_REF_CYCLES)
                continue;
            // Set rather than added, so that a second initialisation (host
            // tests of several models) lands on the same mask and weight.
            c->idxmsk64 = (c->idxmsk64 & ~((1ULL << INTEL_PMC_IDX_FIXED) - 1)) | ((1ULL << x86_pmu.num_counters) - 1);
            c->weight = (int)hweight64(c->idxmsk64);
        }
    }

    // Emulators and hypervisors may not give us the LBR or extra MSRs:
    // use only what takes a value and gives it back.
    if (x86_pmu.lbr_nr && !check_msr(x86_pmu.lbr_tos, 0x3UL))
        x86_pmu.lbr_nr = 0;
    for (int i = 0; i < x86_pmu.lbr_nr; i++) {
        if (!(check_msr(x86_pmu.lbr_from + i, 0xffffUL) && check_msr(x86_pmu.lbr_to + i, 0xffffUL)))
            x86_pmu.lbr_nr = 0;
    }
    if (x86_pmu.extra_regs) {
        for (struct extra_reg *er = x86_pmu.extra_regs; er->msr; er++) {
            er->extra_msr_access = check_msr(er->msr, 0x1ffUL);
            if (er->idx == EXTRA_REG_LBR && !er->extra_msr_access)
                x86_pmu.lbr_sel_map = nullptr;
        }
    }

    // Full-width writes let a period use every counter bit.
    if (x86_pmu.intel_cap.full_width_write) {
        x86_pmu.max_period = x86_pmu.cntval_mask;
        x86_pmu.perfctr = MSR_IA32_PMC0;
        pr_cont("full-width counters, ");
    }
    return 0;
}

} // extern "C"
