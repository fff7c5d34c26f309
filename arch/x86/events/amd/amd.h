// The AMD core PMU and instruction-based sampling (IBS): the records the
// two drivers share with each other, with the x86 PMU core and with the
// AMD uncore driver.
//
// The core driver fills `x86_pmu` for families 6 and later and shares the
// counters of a northbridge between the cores of its node through one
// `amd_nb` per node, whose `owners` slots are claimed and released only by
// compare-and-swap (the cores schedule independently).  The IBS driver
// registers "ibs_fetch" and "ibs_op"; its interrupt runs in NMI context
// and therefore takes no lock and allocates nothing: the per-CPU state
// bits are atomic bit operations.
#pragma once

#include <tovix/bitops.h>
#include <tovix/types.h>

#include "../perf_event.h"

struct perf_event;
struct pt_regs;
struct attribute;
struct attribute_group;

// ---- Core PMU registers and config bits

// Legacy controls 0xC0010000 + n and counters 0xC0010004 + n; with the
// core performance-counter extension they interleave: control n at
// 0xC0010200 + 2n, counter n at 0xC0010201 + 2n.
inline constexpr u32 MSR_K7_EVNTSEL0 = 0xC0010000;
inline constexpr u32 MSR_K7_PERFCTR0 = 0xC0010004;
inline constexpr u32 MSR_F15H_PERF_CTL = 0xC0010200;
inline constexpr u32 MSR_F15H_PERF_CTR = 0xC0010201;

// Event select bits 8-11 sit in config bits 32-35.
inline constexpr u64 AMD64_EVENTSEL_EVENT = ARCH_PERFMON_EVENTSEL_EVENT | (0x0FULL << 32);
inline constexpr u64 AMD64_EVENTSEL_GUESTONLY = 1ULL << 40;
inline constexpr u64 AMD64_EVENTSEL_HOSTONLY = 1ULL << 41;
inline constexpr u64 AMD64_RAW_EVENT_MASK = X86_RAW_EVENT_MASK | AMD64_EVENTSEL_EVENT;
constexpr int AMD64_NUM_COUNTERS = 4;
constexpr int AMD64_NUM_COUNTERS_CORE = 6;
constexpr int AMD64_CNTVAL_BITS = 48;

// A northbridge event: event-select bits 5-7 all set.
constexpr u64 AMD64_NB_EVENT_MASK = 0xE0;

// One per northbridge node, shared by the cores of the node.
struct amd_nb {
    int nb_id;   // node number; -1 until a CPU attaches it
    int refcnt;  // cores sharing it
    struct perf_event *owners[X86_PMC_IDX_MAX];
    struct event_constraint event_constraints[X86_PMC_IDX_MAX];
};

// ---- IBS registers and capabilities

constexpr u32 MSR_AMD64_IBSFETCHCTL = 0xC0011030;
constexpr u32 MSR_AMD64_IBSFETCHLINAD = 0xC0011031;
constexpr u32 MSR_AMD64_IBSFETCHPHYSAD = 0xC0011032;
constexpr u32 MSR_AMD64_IBSOPCTL = 0xC0011033;
constexpr u32 MSR_AMD64_IBSOPRIP = 0xC0011034;
constexpr u32 MSR_AMD64_IBSOPDATA = 0xC0011035;
constexpr u32 MSR_AMD64_IBSOPDATA2 = 0xC0011036;
constexpr u32 MSR_AMD64_IBSOPDATA3 = 0xC0011037;
constexpr u32 MSR_AMD64_IBSDCLINAD = 0xC0011038;
constexpr u32 MSR_AMD64_IBSDCPHYSAD = 0xC0011039;
// Per node: the local APIC extended-LVT offset (bits 0-3) and a valid bit.
constexpr u32 MSR_AMD64_IBSCTL = 0xC001103A;
constexpr u64 IBSCTL_LVT_OFFSET_VALID = 1ull << 8;
constexpr u64 IBSCTL_LVT_OFFSET_MASK = 0x0F;
// The family-10h northbridge's copy of the offset, in PCI configuration
// space of function 3.
constexpr int IBSCTL = 0x1CC;
constexpr u32 PCI_DEVICE_ID_AMD_10H_NB_MISC = 0x1203;

constexpr u32 IBS_CPUID_FEATURES = 0x8000001B;
constexpr u32 IBS_CAPS_AVAIL = 1u << 0;
constexpr u32 IBS_CAPS_FETCHSAM = 1u << 1;
constexpr u32 IBS_CAPS_OPSAM = 1u << 2;
constexpr u32 IBS_CAPS_RDWROPCNT = 1u << 3;
constexpr u32 IBS_CAPS_OPCNT = 1u << 4;
constexpr u32 IBS_CAPS_BRNTRGT = 1u << 5;
constexpr u32 IBS_CAPS_OPCNTEXT = 1u << 6;
constexpr u32 IBS_CAPS_RIPINVALIDCHK = 1u << 7;
// What a processor with IBS but without the capability leaf can do.
constexpr u32 IBS_CAPS_DEFAULT = IBS_CAPS_AVAIL | IBS_CAPS_FETCHSAM | IBS_CAPS_OPSAM;

constexpr u64 IBS_FETCH_RAND_EN = 1ull << 57;
constexpr u64 IBS_FETCH_VAL = 1ull << 49;
constexpr u64 IBS_FETCH_ENABLE = 1ull << 48;
constexpr u64 IBS_FETCH_CNT = 0xFFFF0000ull;
constexpr u64 IBS_FETCH_MAX_CNT = 0x0000FFFFull;
constexpr u64 IBS_FETCH_CONFIG_MASK = IBS_FETCH_RAND_EN | IBS_FETCH_MAX_CNT;

constexpr u64 IBS_OP_CUR_CNT = 0xFFFF0ull << 32;
constexpr u64 IBS_OP_CNT_CTL = 1ull << 19;
constexpr u64 IBS_OP_VAL = 1ull << 18;
constexpr u64 IBS_OP_ENABLE = 1ull << 17;
constexpr u64 IBS_OP_MAX_CNT = 0x0000FFFFull;
constexpr u64 IBS_OP_CONFIG_MASK = IBS_OP_MAX_CNT;
// In the op data register: the recorded RIP is not valid.
constexpr u64 IBS_RIP_INVALID = 1ull << 38;

constexpr int IBS_MIN_PERIOD = 16;

// Per-CPU state bits of an IBS PMU.
enum ibs_states {
    IBS_ENABLED = 0,
    IBS_STARTED = 1,
    IBS_STOPPING = 2,
    IBS_MAX_STATES,
};

struct cpu_perf_ibs {
    struct perf_event *event;
    DECLARE_BITMAP(state, IBS_MAX_STATES);
};

// The sample MSRs one IBS PMU can read at an interrupt (op has seven).
constexpr int IBS_MAX_SAMPLE_MSRS = 8;

struct perf_ibs {
    struct pmu pmu;
    unsigned int msr;         // control MSR
    u64 config_mask;
    u64 cnt_mask;
    u64 enable_mask;
    u64 valid_mask;
    u64 max_period;
    DECLARE_BITMAP(offset_mask, IBS_MAX_SAMPLE_MSRS); // which MSRs after `msr` form a sample
    int offset_max;
    struct cpu_perf_ibs *pcpu;   // per CPU (indexed by CPU number)
    struct attribute **format_attrs;
    struct attribute_group format_group;
    const struct attribute_group *attr_groups[2];
    u64 (*get_count)(u64 config);
};

// The raw record IBS attaches to a sample: the capabilities, then the
// sample MSRs in offset order.
struct perf_ibs_data {
    u32 size;
    union {
        u32 data[0]; // the raw record starts here
        u32 caps;
    };
    u64 regs[IBS_MAX_SAMPLE_MSRS];
};

extern "C" {

// ---- Core PMU (core.cpp)

// Called by the x86 PMU core for vendor AMD: 0, or -ENODEV (no core PMU).
int amd_pmu_init(void);

int amd_pmu_hw_config(struct perf_event *event);
int amd_pmu_addr_offset(int index, bool eventsel);
u64 amd_pmu_event_map(int hw_event);
struct event_constraint *amd_get_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event);
struct event_constraint *amd_get_event_constraints_f15h(struct cpu_hw_events *cpuc, struct perf_event *event);
void amd_put_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event);
ssize_t amd_event_sysfs_show(char *page, u64 config);
int amd_pmu_cpu_prepare(int cpu);
void amd_pmu_cpu_starting(int cpu);
void amd_pmu_cpu_dead(int cpu);

// For a hypervisor: host-only and guest-only bits reach the hardware
// between these two calls.
void amd_pmu_enable_virt(void);
void amd_pmu_disable_virt(void);

// ---- IBS (ibs.cpp)

// The IBS capabilities; 0 while IBS is not set up.
u32 get_ibs_caps(void);
// Device initcall: finds and registers "ibs_fetch" and "ibs_op".
int amd_ibs_init(void);

int perf_ibs_init(struct perf_event *event);
int perf_ibs_add(struct perf_event *event, int flags);
void perf_ibs_del(struct perf_event *event, int flags);
void perf_ibs_start(struct perf_event *event, int flags);
void perf_ibs_stop(struct perf_event *event, int flags);
void perf_ibs_read(struct perf_event *event);
int perf_ibs_handle_irq(struct perf_ibs *perf_ibs, struct pt_regs *iregs);
int perf_ibs_nmi_handler(unsigned int cmd, struct pt_regs *regs);

} // extern "C"

// The two IBS PMUs, for tests and for the AMD uncore driver.
extern struct perf_ibs perf_ibs_fetch;
extern struct perf_ibs perf_ibs_op;
