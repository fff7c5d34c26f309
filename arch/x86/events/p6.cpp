// The P6 family PMU (Pentium Pro, II, III, M): two 32-bit-programmable
// counters with one global enable, bit 22 of control register 0.
#include "perf_event.h"

#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/processor.h>

namespace {

// An event that counts nothing: a disabled counter is programmed with it.
constexpr u64 P6_NOP_EVENT = 0x0000002EULL;

constexpr u64 p6_perfmon_event_map[] = {
    0x0079, // cpu cycles
    0x00c0, // instructions
    0x0f2e, // cache references
    0x012e, // cache misses
    0x00c4, // branch instructions
    0x00c5, // branch misses
    0x0062, // bus cycles
    0x00a2, // stalled cycles frontend
};

constexpr u64 NA = ~0ULL; // the operation does not exist

constexpr u64 p6_hw_cache_event_ids[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX]
                                   [PERF_COUNT_HW_CACHE_RESULT_MAX] = {
    // L1D
    {{0x0043, 0x0045}, {0x0000, 0x0f29}, {0x0000, 0x0000}},
    // L1I
    {{0x0080, 0x0f28}, {NA, NA}, {0x0000, 0x0000}},
    // LL
    {{0x0000, 0x0000}, {0x0000, 0x0025}, {0x0000, 0x0000}},
    // DTLB
    {{0x0043, 0x0000}, {0x0000, 0x0000}, {0x0000, 0x0000}},
    // ITLB
    {{0x0080, 0x0085}, {NA, NA}, {NA, NA}},
    // BPU
    {{0x00c4, 0x00c5}, {NA, NA}, {NA, NA}},
    // NODE
    {{0x0000, 0x0000}, {0x0000, 0x0000}, {0x0000, 0x0000}},
};

struct event_constraint p6_event_constraints[] = {
    INTEL_EVENT_CONSTRAINT(0xc1, 0x1), // FLOPS
    INTEL_EVENT_CONSTRAINT(0x10, 0x1), // FP_COMP_OPS_EXE
    INTEL_EVENT_CONSTRAINT(0x11, 0x2), // FP_ASSIST
    INTEL_EVENT_CONSTRAINT(0x12, 0x2), // MUL
    INTEL_EVENT_CONSTRAINT(0x13, 0x2), // DIV
    INTEL_EVENT_CONSTRAINT(0x14, 0x1), // CYCLES_DIV_BUSY
    EVENT_CONSTRAINT_END,
};

u64 p6_pmu_event_map(int hw_event) { return p6_perfmon_event_map[hw_event]; }

void p6_pmu_disable_all(void)
{
    u64 val = pmu_rdmsrl(MSR_P6_EVNTSEL0);
    val &= ~ARCH_PERFMON_EVENTSEL_ENABLE;
    pmu_wrmsrl(MSR_P6_EVNTSEL0, val);
}

void p6_pmu_enable_all(int)
{
    u64 val = pmu_rdmsrl(MSR_P6_EVNTSEL0);
    val |= ARCH_PERFMON_EVENTSEL_ENABLE;
    pmu_wrmsrl(MSR_P6_EVNTSEL0, val);
}

// Counter 0's enable bit is the global one: rewriting counter 0's control
// must keep it as the PMU has it, or every counter would stop with it.
u64 p6_global_enable(struct hw_perf_event *hwc)
{
    if (hwc->idx == 0 && this_cpu_ptr(&cpu_hw_events)->enabled)
        return ARCH_PERFMON_EVENTSEL_ENABLE;
    return 0;
}

void p6_pmu_disable_event(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    (void)pmu_wrmsrl_safe((u32)hwc->config_base, P6_NOP_EVENT | p6_global_enable(hwc));
}

void p6_pmu_enable_event(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    (void)pmu_wrmsrl_safe((u32)hwc->config_base, hwc->config | p6_global_enable(hwc));
}

PMU_FORMAT_ATTR(event, "config:0-7");
PMU_FORMAT_ATTR(umask, "config:8-15");
PMU_FORMAT_ATTR(edge, "config:18");
PMU_FORMAT_ATTR(pc, "config:19");
PMU_FORMAT_ATTR(inv, "config:23");
PMU_FORMAT_ATTR(cmask, "config:24-31");

struct attribute *intel_p6_formats_attr[] = {
    &format_attr_event.attr, &format_attr_umask.attr, &format_attr_edge.attr, &format_attr_pc.attr,
    &format_attr_inv.attr,   &format_attr_cmask.attr, nullptr,
};

struct x86_pmu p6_pmu_template()
{
    struct x86_pmu p = {};
    p.name = "p6";
    p.handle_irq = x86_pmu_handle_irq;
    p.disable_all = p6_pmu_disable_all;
    p.enable_all = p6_pmu_enable_all;
    p.enable = p6_pmu_enable_event;
    p.disable = p6_pmu_disable_event;
    p.hw_config = x86_pmu_hw_config;
    p.schedule_events = x86_schedule_events;
    p.eventsel = MSR_P6_EVNTSEL0;
    p.perfctr = MSR_P6_PERFCTR0;
    p.event_map = p6_pmu_event_map;
    p.max_events = ARRAY_SIZE(p6_perfmon_event_map);
    p.apic = 1;
    p.max_period = (1ULL << 31) - 1;
    p.version = 0;
    p.num_counters = 2;
    // The counters are 40 bits wide but only 32 of them can be written; the
    // upper ones sign-extend bit 31.
    p.cntval_bits = 32;
    p.cntval_mask = (1ULL << 32) - 1;
    p.get_event_constraints = x86_get_event_constraints;
    p.event_constraints = p6_event_constraints;
    p.format_attrs = intel_p6_formats_attr;
    p.events_sysfs_show = intel_event_sysfs_show;
    return p;
}

void p6_pmu_rdpmc_quirk(void)
{
    if (boot_cpu_data.x86_mask < 9) {
        // Pentium Pro steppings up to 8 may hang on a user RDPMC.
        pr_warn("Userspace RDPMC support disabled due to a CPU erratum\n");
        x86_pmu.attr_rdpmc_broken = 1;
        x86_pmu.attr_rdpmc = 0;
    }
}

} // namespace

extern "C" int p6_pmu_init(void)
{
    bool rdpmc_quirk = false;
    switch (boot_cpu_data.x86_model) {
    case 1: // Pentium Pro
        rdpmc_quirk = true;
        break;
    case 3:  // Pentium II - Klamath
    case 5:  // Pentium II - Deschutes
    case 6:  // Pentium II - Mendocino
    case 7:  // Pentium III - Katmai
    case 8:  // Pentium III - Coppermine
    case 9:  // Pentium M - Banias
    case 10: // Pentium III Xeon
    case 11: // Pentium III - Tualatin
    case 13: // Pentium M - Dothan
        break;
    default:
        pr_cont("unsupported p6 CPU model %d ", boot_cpu_data.x86_model);
        return -ENODEV;
    }

    x86_pmu = p6_pmu_template();
    if (rdpmc_quirk)
        x86_add_quirk(p6_pmu_rdpmc_quirk);
    memcpy(hw_cache_event_ids, p6_hw_cache_event_ids, sizeof(hw_cache_event_ids));
    return 0;
}
