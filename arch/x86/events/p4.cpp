// The Netburst (Pentium 4) PMU: 18 counters, each with its configuration
// register (CCCR), fed by event-selection registers (ESCRs) that counters
// and the two hyper-threads of a core share.  An event's config packs both
// images: bits 0-31 the CCCR, 32-62 the ESCR (whose event field holds an
// index into the bind map until the ESCR is written), bit 63 the thread
// the config was built for.
#include "perf_event.h"

#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/page.h>
#include <tovix/x86/topology.h>

namespace {

constexpr int ARCH_P4_MAX_CCCR = 18;
constexpr int ARCH_P4_CNTRVAL_BITS = 40;
constexpr u64 ARCH_P4_CNTRVAL_MASK = (1ULL << ARCH_P4_CNTRVAL_BITS) - 1;
constexpr u64 ARCH_P4_UNFLAGGED_BIT = 1ULL << (ARCH_P4_CNTRVAL_BITS - 1);
constexpr int P4_CNTR_LIMIT = 3;

// ESCR image bits.
constexpr u32 P4_ESCR_T1_USR = 1U << 0;
constexpr u32 P4_ESCR_T1_OS = 1U << 1;
constexpr u32 P4_ESCR_T0_USR = 1U << 2;
constexpr u32 P4_ESCR_T0_OS = 1U << 3;
constexpr u32 P4_ESCR_EVENTMASK_MASK = 0x01fffe00U;
constexpr u32 P4_ESCR_EVENT_MASK = 0x7e000000U;
constexpr int P4_ESCR_EVENT_SHIFT = 25;
constexpr u32 P4_ESCR_EVENT(u32 v) { return (v << P4_ESCR_EVENT_SHIFT) & P4_ESCR_EVENT_MASK; }

// CCCR image bits.
constexpr u32 P4_CCCR_RESERVED = 0x00000fffU; // the driver's own bits
constexpr u32 P4_CCCR_ENABLE = 1U << 12;
constexpr int P4_CCCR_ESCR_SELECT_SHIFT = 13;
constexpr u32 P4_CCCR_ESCR_SELECT_MASK = 0x0000e000U;
constexpr u32 P4_CCCR_ESEL(u32 v) { return v << P4_CCCR_ESCR_SELECT_SHIFT; }
constexpr u32 P4_CCCR_THREAD_ANY = 0x00030000U;
constexpr u32 P4_CCCR_COMPARE = 1U << 18;
constexpr u32 P4_CCCR_COMPLEMENT = 1U << 19;
constexpr u32 P4_CCCR_THRESHOLD_MASK = 0x00f00000U;
constexpr u32 P4_CCCR_THRESHOLD(u32 v) { return v << 20; }
constexpr u32 P4_CCCR_EDGE = 1U << 24;
constexpr u32 P4_CCCR_FORCE_OVF = 1U << 25;
constexpr u32 P4_CCCR_OVF_PMI_T0 = 1U << 26;
constexpr u32 P4_CCCR_OVF_PMI_T1 = 1U << 27;
constexpr u32 P4_CCCR_CASCADE = 1U << 30;
constexpr u32 P4_CCCR_OVF = 1U << 31;

// The driver's CCCR bits: PEBS metric index, PEBS enable, alias mark.
constexpr u32 P4_PEBS_CONFIG_METRIC_MASK = 0x3fU;
constexpr u32 P4_PEBS_CONFIG_ENABLE = 1U << 7;
constexpr u64 P4_CONFIG_ALIASABLE = 1ULL << 9;
constexpr u64 P4_CONFIG_HT_SHIFT = 63;
constexpr u64 P4_CONFIG_HT = 1ULL << P4_CONFIG_HT_SHIFT;

constexpr u64 p4_config_pack_escr(u64 v) { return v << 32; }
constexpr u64 p4_config_pack_cccr(u64 v) { return v & 0xffffffffULL; }
constexpr u32 p4_config_unpack_escr(u64 v) { return (u32)((v >> 32) & 0x7fffffffULL); }
constexpr u32 p4_config_unpack_cccr(u64 v) { return (u32)(v & 0xffffffffULL); }
constexpr u32 p4_config_unpack_event(u64 v) { return (p4_config_unpack_escr(v) & P4_ESCR_EVENT_MASK) >> P4_ESCR_EVENT_SHIFT; }
constexpr u32 p4_config_unpack_metric(u64 v) { return p4_config_unpack_cccr(v) & P4_PEBS_CONFIG_METRIC_MASK; }

// What a raw config may set: ESCR bits 4-30, CCCR bits 0-11 and 16-24.
constexpr u64 P4_CONFIG_MASK_ESCR = 0x7ffffff0ULL;
constexpr u64 P4_CONFIG_MASK_CCCR = 0x01ff0fffULL;
constexpr u64 P4_CONFIG_MASK = p4_config_pack_escr(P4_CONFIG_MASK_ESCR) | p4_config_pack_cccr(P4_CONFIG_MASK_CCCR);

// The bits of a config that name the event an alias replaces, and the
// bits an alias keeps.
constexpr u64 P4_CONFIG_EVENT_ALIAS_MASK =
    p4_config_pack_escr(P4_ESCR_EVENT_MASK | P4_ESCR_EVENTMASK_MASK) |
    p4_config_pack_cccr(P4_CCCR_EDGE | P4_CCCR_THRESHOLD_MASK | P4_CCCR_COMPLEMENT | P4_CCCR_COMPARE);
constexpr u64 P4_CONFIG_EVENT_ALIAS_IMMUTABLE_BITS =
    p4_config_pack_escr(P4_ESCR_T0_OS | P4_ESCR_T0_USR | P4_ESCR_T1_OS | P4_ESCR_T1_USR) |
    p4_config_pack_cccr(P4_CCCR_OVF | P4_CCCR_CASCADE | P4_CCCR_FORCE_OVF | P4_CCCR_THREAD_ANY |
                        P4_CCCR_OVF_PMI_T0 | P4_CCCR_OVF_PMI_T1) |
    P4_CONFIG_ALIASABLE | P4_CONFIG_HT;

// Events by their bind-map index.
enum P4_EVENTS {
    P4_EVENT_TC_DELIVER_MODE,
    P4_EVENT_BPU_FETCH_REQUEST,
    P4_EVENT_ITLB_REFERENCE,
    P4_EVENT_MEMORY_CANCEL,
    P4_EVENT_MEMORY_COMPLETE,
    P4_EVENT_LOAD_PORT_REPLAY,
    P4_EVENT_STORE_PORT_REPLAY,
    P4_EVENT_MOB_LOAD_REPLAY,
    P4_EVENT_PAGE_WALK_TYPE,
    P4_EVENT_BSQ_CACHE_REFERENCE,
    P4_EVENT_IOQ_ALLOCATION,
    P4_EVENT_IOQ_ACTIVE_ENTRIES,
    P4_EVENT_FSB_DATA_ACTIVITY,
    P4_EVENT_BSQ_ALLOCATION,
    P4_EVENT_BSQ_ACTIVE_ENTRIES,
    P4_EVENT_SSE_INPUT_ASSIST,
    P4_EVENT_PACKED_SP_UOP,
    P4_EVENT_PACKED_DP_UOP,
    P4_EVENT_SCALAR_SP_UOP,
    P4_EVENT_SCALAR_DP_UOP,
    P4_EVENT_64BIT_MMX_UOP,
    P4_EVENT_128BIT_MMX_UOP,
    P4_EVENT_X87_FP_UOP,
    P4_EVENT_TC_MISC,
    P4_EVENT_GLOBAL_POWER_EVENTS,
    P4_EVENT_TC_MS_XFER,
    P4_EVENT_UOP_QUEUE_WRITES,
    P4_EVENT_RETIRED_MISPRED_BRANCH_TYPE,
    P4_EVENT_RETIRED_BRANCH_TYPE,
    P4_EVENT_RESOURCE_STALL,
    P4_EVENT_WC_BUFFER,
    P4_EVENT_B2B_CYCLES,
    P4_EVENT_BNR,
    P4_EVENT_SNOOP,
    P4_EVENT_RESPONSE,
    P4_EVENT_FRONT_END_EVENT,
    P4_EVENT_EXECUTION_EVENT,
    P4_EVENT_REPLAY_EVENT,
    P4_EVENT_INSTR_RETIRED,
    P4_EVENT_UOPS_RETIRED,
    P4_EVENT_UOP_TYPE,
    P4_EVENT_BRANCH_RETIRED,
    P4_EVENT_MISPRED_BRANCH_RETIRED,
    P4_EVENT_X87_ASSIST,
    P4_EVENT_MACHINE_CLEAR,
    P4_EVENT_INSTR_COMPLETED,
};

struct p4_event_bind {
    unsigned int opcode;       // real event code << 8 | ESCR select
    unsigned int escr_msr[2];  // for thread 0 and thread 1
    unsigned int escr_emask;   // event-mask bits the event allows
    unsigned int shared;       // the ESCR is shared between threads
    signed char cntr[2][P4_CNTR_LIMIT];
};

constexpr unsigned int P4_OPCODE_EVNT(unsigned int op) { return op >> 8; }
constexpr unsigned int P4_OPCODE_ESEL(unsigned int op) { return op & 0xff; }

#define B(op, e0, e1, em, sh, a0, a1, a2, b0, b1, b2)                                               \
    {                                                                                              \
        (op), {(e0), (e1)}, (em), (sh), { {(a0), (a1), (a2)}, {(b0), (b1), (b2)} }                 \
    }

const struct p4_event_bind p4_event_bind_map[] = {
    B(0x0101, 0x3c4, 0x3c5, 0xfe00, 1, 4, 5, -1, 6, 7, -1),
    B(0x0300, 0x3b2, 0x3b3, 0x200, 0, 0, -1, -1, 2, -1, -1),
    B(0x1803, 0x3b6, 0x3b7, 0xe00, 0, 0, -1, -1, 2, -1, -1),
    B(0x0205, 0x3a8, 0x3a9, 0x1800, 0, 8, 9, -1, 10, 11, -1),
    B(0x0802, 0x3ae, 0x3af, 0x600, 0, 8, 9, -1, 10, 11, -1),
    B(0x0402, 0x3ae, 0x3af, 0x400, 0, 8, 9, -1, 10, 11, -1),
    B(0x0502, 0x3ae, 0x3af, 0x400, 0, 8, 9, -1, 10, 11, -1),
    B(0x0302, 0x3aa, 0x3ab, 0x7400, 0, 0, -1, -1, 2, -1, -1),
    B(0x0104, 0x3ac, 0x3ad, 0x600, 1, 0, -1, -1, 2, -1, -1),
    B(0x0c07, 0x3a0, 0x3a1, 0xe7e00, 0, 0, -1, -1, 2, -1, -1),
    B(0x0306, 0x3a2, 0x3a3, 0x1dfc200, 0, 0, -1, -1, 2, -1, -1),
    B(0x1a06, 0x3a3, 0x3a3, 0x1dfc200, 0, 2, -1, -1, 3, -1, -1),
    B(0x1706, 0x3a2, 0x3a3, 0x7e00, 1, 0, -1, -1, 2, -1, -1),
    B(0x0507, 0x3a0, 0x3a0, 0x7fde00, 0, 0, -1, -1, 1, -1, -1),
    B(0x0607, 0x3a1, 0x3a1, 0x7fde00, 0, 2, -1, -1, 3, -1, -1),
    B(0x3401, 0x3a4, 0x3a5, 0x1000000, 1, 8, 9, -1, 10, 11, -1),
    B(0x0801, 0x3a4, 0x3a5, 0x1000000, 1, 8, 9, -1, 10, 11, -1),
    B(0x0c01, 0x3a4, 0x3a5, 0x1000000, 1, 8, 9, -1, 10, 11, -1),
    B(0x0a01, 0x3a4, 0x3a5, 0x1000000, 1, 8, 9, -1, 10, 11, -1),
    B(0x0e01, 0x3a4, 0x3a5, 0x1000000, 1, 8, 9, -1, 10, 11, -1),
    B(0x0201, 0x3a4, 0x3a5, 0x1000000, 1, 8, 9, -1, 10, 11, -1),
    B(0x1a01, 0x3a4, 0x3a5, 0x1000000, 1, 8, 9, -1, 10, 11, -1),
    B(0x0401, 0x3a4, 0x3a5, 0x1000000, 1, 8, 9, -1, 10, 11, -1),
    B(0x0601, 0x3c4, 0x3c5, 0x2000, 0, 4, 5, -1, 6, 7, -1),
    B(0x1306, 0x3a2, 0x3a3, 0x200, 0, 0, -1, -1, 2, -1, -1),
    B(0x0500, 0x3c0, 0x3c1, 0x200, 0, 4, 5, -1, 6, 7, -1),
    B(0x0900, 0x3c0, 0x3c1, 0xe00, 0, 4, 5, -1, 6, 7, -1),
    B(0x0502, 0x3c2, 0x3c2, 0x3c00, 0, 4, 5, -1, 6, 7, -1),
    B(0x0402, 0x3c2, 0x3c3, 0x3c00, 0, 4, 5, -1, 6, 7, -1),
    B(0x0101, 0x3ca, 0x3cb, 0x4000, 0, 12, 13, 16, 14, 15, 17),
    B(0x0505, 0x3a8, 0x3a9, 0x600, 1, 8, 9, -1, 10, 11, -1),
    B(0x1603, 0x3a2, 0x3a3, 0, 0, 0, -1, -1, 2, -1, -1),
    B(0x0803, 0x3a2, 0x3a3, 0, 0, 0, -1, -1, 2, -1, -1),
    B(0x0603, 0x3a2, 0x3a3, 0, 0, 0, -1, -1, 2, -1, -1),
    B(0x0403, 0x3a2, 0x3a3, 0, 0, 0, -1, -1, 2, -1, -1),
    B(0x0805, 0x3cc, 0x3cd, 0x600, 0, 12, 13, 16, 14, 15, 17),
    B(0x0c05, 0x3cc, 0x3cd, 0x1fe00, 0, 12, 13, 16, 14, 15, 17),
    B(0x0905, 0x3cc, 0x3cd, 0x600, 0, 12, 13, 16, 14, 15, 17),
    B(0x0204, 0x3b8, 0x3b9, 0x1e00, 0, 12, 13, 16, 14, 15, 17),
    B(0x0104, 0x3b8, 0x3b9, 0x600, 0, 12, 13, 16, 14, 15, 17),
    B(0x0202, 0x3bc, 0x3bd, 0xc00, 0, 12, 13, 16, 14, 15, 17),
    B(0x0605, 0x3cc, 0x3cd, 0x1e00, 0, 12, 13, 16, 14, 15, 17),
    B(0x0304, 0x3b8, 0x3b9, 0x200, 0, 12, 13, 16, 14, 15, 17),
    B(0x0305, 0x3cc, 0x3cd, 0x3e00, 0, 12, 13, 16, 14, 15, 17),
    B(0x0205, 0x3cc, 0x3cd, 0xe00, 0, 12, 13, 16, 14, 15, 17),
    B(0x0704, 0x3b8, 0x3b9, 0x600, 0, 12, 13, 16, 14, 15, 17),
};
#undef B
static_assert(ARRAY_SIZE(p4_event_bind_map) == P4_EVENT_INSTR_COMPLETED + 1);

// The PEBS metrics: values for MSR_IA32_PEBS_ENABLE and the PEBS matrix.
struct p4_pebs_bind {
    unsigned int metric_pebs;
    unsigned int metric_vert;
};
const struct p4_pebs_bind p4_pebs_bind_map[] = {
    {0, 0},
    {0x1000001, 0x1}, // first-level cache load miss retired
    {0x1000002, 0x1}, // second-level cache load miss retired
    {0x1000004, 0x1}, // DTLB load miss retired
    {0x1000004, 0x2}, // DTLB store miss retired
    {0x1000004, 0x3}, // DTLB any miss retired
    {0x1018000, 0x10}, // tagged mispredicted branch
    {0x1000200, 0x1}, // MOB load replay retired
    {0x1000400, 0x1}, // split load retired
    {0x1000400, 0x2}, // split store retired
};

// ESCR MSRs 0x3a0 + n that exist.
constexpr unsigned int P4_ESCR_MSR_TABLE_SIZE = 66;
constexpr bool p4_escr_valid(unsigned int addr)
{
    return (addr >= 0x3a0 && addr <= 0x3c5) || (addr >= 0x3c8 && addr <= 0x3cd) || addr == 0x3e0 ||
           addr == 0x3e1;
}

constexpr u64 p4_gen_event(unsigned int ev, u32 emask) { return p4_config_pack_escr(P4_ESCR_EVENT(ev) | emask); }

const u64 p4_general_events[] = {
    // cpu cycles: power events while running, with the execution-event alias
    p4_gen_event(P4_EVENT_GLOBAL_POWER_EVENTS, 0x200) | P4_CONFIG_ALIASABLE,
    p4_gen_event(P4_EVENT_INSTR_RETIRED, 0xa00),
    p4_gen_event(P4_EVENT_BSQ_CACHE_REFERENCE, 0x7e00),
    p4_gen_event(P4_EVENT_BSQ_CACHE_REFERENCE, 0xe0000),
    p4_gen_event(P4_EVENT_RETIRED_BRANCH_TYPE, 0x3c00),
    p4_gen_event(P4_EVENT_MISPRED_BRANCH_RETIRED, 0x200),
    p4_gen_event(P4_EVENT_FSB_DATA_ACTIVITY, 0x600) | p4_config_pack_cccr(P4_CCCR_EDGE | P4_CCCR_COMPARE),
    0, // stalled cycles frontend
    0, // stalled cycles backend
    0, // ref cycles
};

struct p4_event_alias {
    u64 original;
    u64 alternative;
};
// Cycles also counts as every execution event with the threshold and
// complement set, on the other counter group.
const struct p4_event_alias p4_event_aliases[] = {
    {
        p4_gen_event(P4_EVENT_GLOBAL_POWER_EVENTS, 0x200),
        p4_gen_event(P4_EVENT_EXECUTION_EVENT, 0x1fe00) |
            p4_config_pack_cccr(P4_CCCR_THRESHOLD(15) | P4_CCCR_COMPLEMENT | P4_CCCR_COMPARE),
    },
};

constexpr u64 NA = ~0ULL;
constexpr u64 p4_cache_event(unsigned int ev, u32 emask, u32 esel, u32 metric)
{
    return p4_config_pack_escr(P4_ESCR_EVENT(ev) | emask) | p4_config_pack_cccr(metric | P4_CCCR_ESEL(esel));
}

const u64 p4_hw_cache_event_ids[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX]
                               [PERF_COUNT_HW_CACHE_RESULT_MAX] = {
    // L1D
    {{0, p4_cache_event(P4_EVENT_REPLAY_EVENT, 0x200, 5, 1)}, {0, 0}, {0, 0}},
    // L1I
    {{0, 0}, {0, 0}, {0, 0}},
    // LL
    {{0, p4_cache_event(P4_EVENT_REPLAY_EVENT, 0x200, 5, 2)}, {0, 0}, {0, 0}},
    // DTLB
    {{0, p4_cache_event(P4_EVENT_REPLAY_EVENT, 0x200, 5, 3)},
     {0, p4_cache_event(P4_EVENT_REPLAY_EVENT, 0x200, 5, 4)},
     {0, 0}},
    // ITLB
    {{p4_cache_event(P4_EVENT_ITLB_REFERENCE, 0x200, 3, 0), p4_cache_event(P4_EVENT_ITLB_REFERENCE, 0x400, 3, 0)},
     {NA, NA},
     {NA, NA}},
    // BPU
    {{0, 0}, {0, 0}, {0, 0}},
    // NODE
    {{NA, NA}, {NA, NA}, {NA, NA}},
};

// ---- Threads

bool p4_ht_active() { return smp_num_siblings > 1; }

// The second hyper-thread of a core is thread 1.
int p4_ht_thread(int cpu)
{
    if (smp_num_siblings == 2)
        return (unsigned int)cpu != cpumask_first(&per_cpu(cpu_sibling_map, cpu));
    return 0;
}

int p4_ht_config_thread(u64 config) { return !!(config & P4_CONFIG_HT); }

bool p4_should_swap_ts(u64 config, int cpu) { return p4_ht_config_thread(config) != p4_ht_thread(cpu); }

u32 p4_default_cccr_conf(int cpu)
{
    u32 cccr = P4_CCCR_THREAD_ANY;
    cccr |= p4_ht_thread(cpu) ? P4_CCCR_OVF_PMI_T1 : P4_CCCR_OVF_PMI_T0;
    return cccr;
}

u32 p4_default_escr_conf(int cpu, int exclude_os, int exclude_usr)
{
    u32 escr = 0;
    if (!p4_ht_thread(cpu)) {
        if (!exclude_os)
            escr |= P4_ESCR_T0_OS;
        if (!exclude_usr)
            escr |= P4_ESCR_T0_USR;
    } else {
        if (!exclude_os)
            escr |= P4_ESCR_T1_OS;
        if (!exclude_usr)
            escr |= P4_ESCR_T1_USR;
    }
    return escr;
}

const struct p4_event_bind *p4_config_get_bind(u64 config)
{
    unsigned int evnt = p4_config_unpack_event(config);
    if (evnt < ARRAY_SIZE(p4_event_bind_map))
        return &p4_event_bind_map[evnt];
    return nullptr;
}

u64 p4_pmu_event_map(int hw_event)
{
    u64 config = p4_general_events[hw_event];
    // An unsupported id must stay 0, not become event 0 with its select.
    if (!config)
        return 0;
    const struct p4_event_bind *bind = p4_config_get_bind(config);
    config |= p4_config_pack_cccr(P4_CCCR_ESEL(P4_OPCODE_ESEL(bind->opcode)));
    return config;
}

// Event 45 counts only on models 3, 4 and 6.
bool p4_event_match_cpu_model(unsigned int event_idx)
{
    if (event_idx == P4_EVENT_INSTR_COMPLETED) {
        if (boot_cpu_data.x86_model != 3 && boot_cpu_data.x86_model != 4 && boot_cpu_data.x86_model != 6)
            return false;
    }
    return true;
}

int p4_validate_raw_event(struct perf_event *event)
{
    unsigned int v = p4_config_unpack_event(event->attr.config);
    if (v >= ARRAY_SIZE(p4_event_bind_map))
        return -EINVAL;
    if (!p4_event_match_cpu_model(v))
        return -EINVAL;

    // A shared ESCR lets one thread see the other's counts.
    if (p4_ht_active() && p4_event_bind_map[v].shared) {
        if (sysctl_perf_event_paranoid > 0 && !capable(CAP_SYS_ADMIN))
            return -EACCES;
    }

    u32 emask = p4_config_unpack_escr(event->attr.config) & P4_ESCR_EVENTMASK_MASK;
    if (emask & ~p4_event_bind_map[v].escr_emask)
        return -EINVAL;

    // PEBS is the driver's, set only through the cache events.
    if (p4_config_unpack_cccr(event->attr.config) & P4_PEBS_CONFIG_ENABLE)
        return -EINVAL;
    if (p4_config_unpack_metric(event->attr.config) >= ARRAY_SIZE(p4_pebs_bind_map))
        return -EINVAL;
    return 0;
}

int p4_hw_config(struct perf_event *event)
{
    int cpu = raw_smp_processor_id();
    int rc = 0;

    u32 cccr = p4_default_cccr_conf(cpu);
    u32 escr = p4_default_escr_conf(cpu, event->attr.exclude_kernel, event->attr.exclude_user);
    event->hw.config = p4_config_pack_escr(escr) | p4_config_pack_cccr(cccr);
    if (p4_ht_active() && p4_ht_thread(cpu))
        event->hw.config |= P4_CONFIG_HT;

    if (event->attr.type == PERF_TYPE_RAW) {
        event->attr.config &= P4_CONFIG_MASK;
        rc = p4_validate_raw_event(event);
        if (rc)
            return rc;
        event->hw.config |= event->attr.config;
        const struct p4_event_bind *bind = p4_config_get_bind(event->attr.config);
        if (!bind)
            return -EINVAL;
        event->hw.config |= p4_config_pack_cccr(P4_CCCR_ESEL(P4_OPCODE_ESEL(bind->opcode)));
    }

    return x86_setup_perfctr(event);
}

// The counter's overflow flag (cleared here), or a counter whose top bit
// fell while the flag was lost.
int p4_pmu_clear_cccr_ovf(struct hw_perf_event *hwc)
{
    u64 v = pmu_rdmsrl((u32)hwc->config_base);
    if (v & P4_CCCR_OVF) {
        pmu_wrmsrl((u32)hwc->config_base, v & ~(u64)P4_CCCR_OVF);
        return 1;
    }
    v = pmu_rdmsrl((u32)hwc->event_base);
    if (!(v & ARCH_P4_UNFLAGGED_BIT))
        return 1;
    return 0;
}

void p4_pmu_disable_event(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    // Clearing the overflow flag too keeps a stopped counter from
    // interrupting again.
    u32 cccr = p4_config_unpack_cccr(hwc->config);
    (void)pmu_wrmsrl_safe((u32)hwc->config_base, cccr & ~P4_CCCR_ENABLE & ~P4_CCCR_OVF & ~P4_CCCR_RESERVED);
}

void p4_pmu_disable_all(void)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        struct perf_event *event = cpuc->events[idx];
        if (!test_bit(idx, cpuc->active_mask))
            continue;
        p4_pmu_disable_event(event);
    }
}

void p4_pmu_enable_pebs(u64 config)
{
    unsigned int idx = p4_config_unpack_metric(config);
    if (idx == 0 || idx >= ARRAY_SIZE(p4_pebs_bind_map))
        return;
    const struct p4_pebs_bind *bind = &p4_pebs_bind_map[idx];
    (void)pmu_wrmsrl_safe(MSR_IA32_PEBS_ENABLE, bind->metric_pebs);
    (void)pmu_wrmsrl_safe(MSR_P4_PEBS_MATRIX_VERT, bind->metric_vert);
}

void p4_pmu_enable_event(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    int thread = p4_ht_config_thread(hwc->config);
    u32 escr_conf = p4_config_unpack_escr(hwc->config & ~P4_CONFIG_HT);
    unsigned int idx = p4_config_unpack_event(hwc->config);
    const struct p4_event_bind *bind = &p4_event_bind_map[idx];
    u32 escr_addr = bind->escr_msr[thread];

    // Cascading and counter 1 are not used: both run into errata.
    WARN_ONCE(p4_config_unpack_cccr(hwc->config) & P4_CCCR_CASCADE, "P4 PMU: cascaded counter\n");
    WARN_ONCE(hwc->idx == 1, "P4 PMU: counter 1 in use\n");

    escr_conf &= ~P4_ESCR_EVENT_MASK;
    escr_conf |= P4_ESCR_EVENT(P4_OPCODE_EVNT(bind->opcode));
    u32 cccr = p4_config_unpack_cccr(hwc->config);

    p4_pmu_enable_pebs(hwc->config);
    (void)pmu_wrmsrl_safe(escr_addr, escr_conf);
    (void)pmu_wrmsrl_safe((u32)hwc->config_base, (cccr & ~P4_CCCR_RESERVED) | P4_CCCR_ENABLE);
}

void p4_pmu_enable_all(int)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        struct perf_event *event = cpuc->events[idx];
        if (!test_bit(idx, cpuc->active_mask))
            continue;
        p4_pmu_enable_event(event);
    }
}

int p4_pmu_handle_irq(struct pt_regs *regs)
{
    struct perf_sample_data data;
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    int handled = 0;

    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        if (!test_bit(idx, cpuc->active_mask)) {
            if (__test_and_clear_bit(idx, cpuc->running))
                handled++;
            continue;
        }
        struct perf_event *event = cpuc->events[idx];
        struct hw_perf_event *hwc = &event->hw;
        WARN_ON_ONCE(hwc->idx != idx);

        int overflow = p4_pmu_clear_cccr_ovf(hwc);
        u64 val = x86_perf_event_update(event);
        if (!overflow && (val & (1ULL << (x86_pmu.cntval_bits - 1))))
            continue;

        handled += overflow;
        perf_sample_data_init(&data, 0, hwc->last_period);
        if (!x86_perf_event_set_period(event))
            continue;
        if (perf_event_overflow(event, &data, regs))
            x86_pmu_stop(event, 0);
    }

    if (handled)
        pmu_count_pmi();
    // Unmask the vector only now, with every overflow flag cleared.
    pmu_apic_write_lvtpc(APIC_DM_NMI);
    return handled;
}

// Moves a config to this CPU's thread: overflow interrupt, privilege bits
// and the thread mark.
void p4_pmu_swap_config_ts(struct hw_perf_event *hwc, int cpu)
{
    if (!p4_should_swap_ts(hwc->config, cpu))
        return;

    u32 escr = p4_config_unpack_escr(hwc->config);
    u32 cccr = p4_config_unpack_cccr(hwc->config);

    if (p4_ht_thread(cpu)) {
        cccr &= ~P4_CCCR_OVF_PMI_T0;
        cccr |= P4_CCCR_OVF_PMI_T1;
        if (escr & P4_ESCR_T0_OS) {
            escr &= ~P4_ESCR_T0_OS;
            escr |= P4_ESCR_T1_OS;
        }
        if (escr & P4_ESCR_T0_USR) {
            escr &= ~P4_ESCR_T0_USR;
            escr |= P4_ESCR_T1_USR;
        }
        hwc->config = p4_config_pack_escr(escr) | p4_config_pack_cccr(cccr) | P4_CONFIG_HT;
    } else {
        cccr &= ~P4_CCCR_OVF_PMI_T1;
        cccr |= P4_CCCR_OVF_PMI_T0;
        if (escr & P4_ESCR_T1_OS) {
            escr &= ~P4_ESCR_T1_OS;
            escr |= P4_ESCR_T0_OS;
        }
        if (escr & P4_ESCR_T1_USR) {
            escr &= ~P4_ESCR_T1_USR;
            escr |= P4_ESCR_T0_USR;
        }
        hwc->config = p4_config_pack_escr(escr) | p4_config_pack_cccr(cccr);
    }
}

int p4_get_escr_idx(unsigned int addr)
{
    unsigned int idx = addr - MSR_P4_ESCR_BASE;
    if (idx >= P4_ESCR_MSR_TABLE_SIZE || !p4_escr_valid(addr)) {
        WARN_ONCE(1, "P4 PMU: Wrong address passed: %x\n", addr);
        return -1;
    }
    return (int)idx;
}

int p4_next_cntr(int thread, const bitmap_word *used_mask, const struct p4_event_bind *bind)
{
    for (int j = 0; j < P4_CNTR_LIMIT; j++) {
        int i = bind->cntr[thread][j];
        if (i != -1 && !test_bit(i, used_mask))
            return i;
    }
    return -1;
}

// The other form of an aliased event, keeping what the alias must keep;
// 0 when it has none.  Its ESCR select follows the new event.
u64 p4_get_alias_event(u64 config)
{
    if (!(config & P4_CONFIG_ALIASABLE))
        return 0;
    u64 config_match = config & P4_CONFIG_EVENT_ALIAS_MASK;
    u64 alias = 0;
    unsigned int i;
    for (i = 0; i < ARRAY_SIZE(p4_event_aliases); i++) {
        if (config_match == p4_event_aliases[i].original) {
            alias = p4_event_aliases[i].alternative;
            break;
        }
        if (config_match == p4_event_aliases[i].alternative) {
            alias = p4_event_aliases[i].original;
            break;
        }
    }
    if (i >= ARRAY_SIZE(p4_event_aliases))
        return 0;
    alias |= config & P4_CONFIG_EVENT_ALIAS_IMMUTABLE_BITS;
    const struct p4_event_bind *bind = p4_config_get_bind(alias);
    alias |= p4_config_pack_cccr(P4_CCCR_ESEL(P4_OPCODE_ESEL(bind->opcode)));
    return alias;
}

int p4_pmu_schedule_events(struct cpu_hw_events *cpuc, int n, int *assign)
{
    DECLARE_BITMAP(used_mask, X86_PMC_IDX_MAX);
    DECLARE_BITMAP(escr_mask, P4_ESCR_MSR_TABLE_SIZE);
    int cpu = raw_smp_processor_id();
    int i, num;

    memset(used_mask, 0, sizeof(used_mask));
    memset(escr_mask, 0, sizeof(escr_mask));

    for (i = 0, num = n; i < n; i++, num--) {
        struct hw_perf_event *hwc = &cpuc->event_list[i]->hw;
        int thread = p4_ht_thread(cpu);
        int pass = 0, cntr_idx, escr_idx;
        const struct p4_event_bind *bind;

        for (;;) {
            if (pass > 2)
                goto done;
            bind = p4_config_get_bind(hwc->config);
            if (!bind)
                goto done;
            escr_idx = p4_get_escr_idx(bind->escr_msr[thread]);
            if (escr_idx == -1)
                goto done;

            if (hwc->idx != -1 && !p4_should_swap_ts(hwc->config, cpu)) {
                cntr_idx = hwc->idx;
                if (assign)
                    assign[i] = hwc->idx;
                break;
            }

            cntr_idx = p4_next_cntr(thread, used_mask, bind);
            if (cntr_idx == -1 || test_bit(escr_idx, escr_mask)) {
                u64 config_alias = p4_get_alias_event(hwc->config);
                if (!config_alias)
                    goto done;
                hwc->config = config_alias;
                pass++;
                continue;
            }
            // Built for the other thread: it takes a counter of this one.
            if (p4_should_swap_ts(hwc->config, cpu))
                hwc->idx = -1;
            p4_pmu_swap_config_ts(hwc, cpu);
            if (assign)
                assign[i] = cntr_idx;
            break;
        }
        __set_bit(cntr_idx, used_mask);
        __set_bit(escr_idx, escr_mask);
    }

done:
    return num ? -EINVAL : 0;
}

PMU_FORMAT_ATTR(cccr, "config:0-31");
PMU_FORMAT_ATTR(escr, "config:32-62");
PMU_FORMAT_ATTR(ht, "config:63");

struct attribute *intel_p4_formats_attr[] = {
    &format_attr_cccr.attr,
    &format_attr_escr.attr,
    &format_attr_ht.attr,
    nullptr,
};

struct x86_pmu p4_pmu_template()
{
    struct x86_pmu p = {};
    p.name = "Netburst P4/Xeon";
    p.handle_irq = p4_pmu_handle_irq;
    p.disable_all = p4_pmu_disable_all;
    p.enable_all = p4_pmu_enable_all;
    p.enable = p4_pmu_enable_event;
    p.disable = p4_pmu_disable_event;
    p.hw_config = p4_hw_config;
    p.schedule_events = p4_pmu_schedule_events;
    p.eventsel = MSR_P4_BPU_CCCR0;
    p.perfctr = MSR_P4_BPU_PERFCTR0;
    p.event_map = p4_pmu_event_map;
    p.max_events = ARRAY_SIZE(p4_general_events);
    p.get_event_constraints = x86_get_event_constraints;
    // A counter write may not take effect the first time.
    p.perfctr_second_write = 1;
    p.num_counters = ARCH_P4_MAX_CCCR;
    p.apic = 1;
    p.cntval_bits = ARCH_P4_CNTRVAL_BITS;
    p.cntval_mask = ARCH_P4_CNTRVAL_MASK;
    p.max_period = (1ULL << (ARCH_P4_CNTRVAL_BITS - 1)) - 1;
    p.format_attrs = intel_p4_formats_attr;
    return p;
}

} // namespace

extern "C" int p4_pmu_init(void)
{
    static_assert(ARCH_P4_MAX_CCCR <= INTEL_PMC_MAX_GENERIC);

    u64 misc = pmu_rdmsrl(MSR_IA32_MISC_ENABLE);
    if (!(misc & MSR_IA32_MISC_ENABLE_EMON)) {
        pr_cont("unsupported Netburst CPU model %d ", boot_cpu_data.x86_model);
        return -ENODEV;
    }

    memcpy(hw_cache_event_ids, p4_hw_cache_event_ids, sizeof(hw_cache_event_ids));
    pr_cont("Netburst events, ");
    x86_pmu = p4_pmu_template();

    // The other thread may have left a counter running: no interrupts
    // from it.
    for (int i = 0; i < x86_pmu.num_counters; i++)
        (void)pmu_wrmsrl_safe(x86_pmu_config_addr(i), 0ULL);
    return 0;
}
