// The Knights Corner PMU: two 40-bit counters with a global control,
// status and overflow-acknowledge register of its own.
#include "perf_event.h"

#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/printk.h>
#include <tovix/string.h>

namespace {

constexpr u64 KNC_ENABLE_COUNTER0 = 1ULL << 0;
constexpr u64 KNC_ENABLE_COUNTER1 = 1ULL << 1;
// A storm that does not end gives up after this many passes.
constexpr int KNC_IRQ_LOOP_LIMIT = 100;

constexpr u64 knc_perfmon_event_map[] = {
    0x002a, // cpu cycles
    0x0016, // instructions
    0x0028, // cache references
    0x0029, // cache misses
    0x0012, // branch instructions
    0x002b, // branch misses
};

constexpr u64 NA = ~0ULL;

constexpr u64 knc_hw_cache_event_ids[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX]
                                    [PERF_COUNT_HW_CACHE_RESULT_MAX] = {
    // L1D
    {{0x100000, 0x0003}, {0x0001, 0x0004}, {0x0011, 0x001c}},
    // L1I
    {{0x000c, 0x000e}, {NA, NA}, {0x0000, 0x0000}},
    // LL
    {{0x0000, 0x10cb}, {0x10cc, 0x0000}, {0x10fc, 0x10fe}},
    // DTLB
    {{0x100000, 0x0002}, {0x0001, 0x0002}, {0x0000, 0x0000}},
    // ITLB
    {{0x000c, 0x000d}, {NA, NA}, {NA, NA}},
    // BPU
    {{0x0012, 0x002b}, {NA, NA}, {NA, NA}},
    // NODE
    {{0x0000, 0x0000}, {0x0000, 0x0000}, {0x0000, 0x0000}},
};

struct event_constraint knc_event_constraints[] = {
    INTEL_EVENT_CONSTRAINT(0xc3, 0x1), INTEL_EVENT_CONSTRAINT(0xc4, 0x1), INTEL_EVENT_CONSTRAINT(0xc8, 0x1),
    INTEL_EVENT_CONSTRAINT(0xc9, 0x1), INTEL_EVENT_CONSTRAINT(0xca, 0x1), INTEL_EVENT_CONSTRAINT(0xcb, 0x1),
    INTEL_EVENT_CONSTRAINT(0xcc, 0x1), INTEL_EVENT_CONSTRAINT(0xce, 0x1), INTEL_EVENT_CONSTRAINT(0xcf, 0x1),
    INTEL_EVENT_CONSTRAINT(0xd7, 0x1), INTEL_EVENT_CONSTRAINT(0xe3, 0x1), INTEL_EVENT_CONSTRAINT(0xe6, 0x1),
    INTEL_EVENT_CONSTRAINT(0xe7, 0x1), INTEL_EVENT_CONSTRAINT(0xf1, 0x1), INTEL_EVENT_CONSTRAINT(0xf2, 0x1),
    INTEL_EVENT_CONSTRAINT(0xf6, 0x1), INTEL_EVENT_CONSTRAINT(0xf7, 0x1), INTEL_EVENT_CONSTRAINT(0xfc, 0x1),
    INTEL_EVENT_CONSTRAINT(0xfd, 0x1), INTEL_EVENT_CONSTRAINT(0xfe, 0x1), INTEL_EVENT_CONSTRAINT(0xff, 0x1),
    EVENT_CONSTRAINT_END,
};

u64 knc_pmu_event_map(int hw_event) { return knc_perfmon_event_map[hw_event]; }

void knc_pmu_disable_all(void)
{
    u64 val = pmu_rdmsrl(MSR_KNC_IA32_PERF_GLOBAL_CTRL);
    val &= ~(KNC_ENABLE_COUNTER0 | KNC_ENABLE_COUNTER1);
    pmu_wrmsrl(MSR_KNC_IA32_PERF_GLOBAL_CTRL, val);
}

void knc_pmu_enable_all(int)
{
    u64 val = pmu_rdmsrl(MSR_KNC_IA32_PERF_GLOBAL_CTRL);
    val |= KNC_ENABLE_COUNTER0 | KNC_ENABLE_COUNTER1;
    pmu_wrmsrl(MSR_KNC_IA32_PERF_GLOBAL_CTRL, val);
}

void knc_pmu_disable_event(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    (void)pmu_wrmsrl_safe((u32)hwc->config_base, hwc->config & ~ARCH_PERFMON_EVENTSEL_ENABLE);
}

void knc_pmu_enable_event(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    (void)pmu_wrmsrl_safe((u32)hwc->config_base, hwc->config | ARCH_PERFMON_EVENTSEL_ENABLE);
}

u64 knc_pmu_get_status() { return pmu_rdmsrl(MSR_KNC_IA32_PERF_GLOBAL_STATUS); }

void knc_pmu_ack_status(u64 ack) { pmu_wrmsrl(MSR_KNC_IA32_PERF_GLOBAL_OVF_CONTROL, ack); }

// Folds the count in and programs the next period: 1 when one began.
int knc_pmu_save_and_restart(struct perf_event *event)
{
    x86_perf_event_update(event);
    return x86_perf_event_set_period(event);
}

int knc_pmu_handle_irq(struct pt_regs *regs)
{
    struct perf_sample_data data;
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    int handled = 0, loops = 0;

    knc_pmu_disable_all();

    u64 status = knc_pmu_get_status();
    if (!status) {
        knc_pmu_enable_all(0);
        return handled;
    }

    for (;;) {
        knc_pmu_ack_status(status);
        if (++loops > KNC_IRQ_LOOP_LIMIT) {
            WARN_ONCE(1, "perf: irq loop stuck!\n");
            perf_event_print_debug();
            break;
        }
        pmu_count_pmi();

        for (int bit = 0; bit < X86_PMC_IDX_MAX; bit++) {
            if (!(status & (1ULL << bit)))
                continue;
            struct perf_event *event = cpuc->events[bit];
            handled++;
            if (!test_bit(bit, cpuc->active_mask))
                continue;
            if (!knc_pmu_save_and_restart(event))
                continue;
            perf_sample_data_init(&data, 0, event->hw.last_period);
            if (perf_event_overflow(event, &data, regs))
                x86_pmu_stop(event, 0);
        }

        status = knc_pmu_get_status();
        if (!status)
            break;
    }

    knc_pmu_enable_all(0);
    return handled;
}

PMU_FORMAT_ATTR(event, "config:0-7");
PMU_FORMAT_ATTR(umask, "config:8-15");
PMU_FORMAT_ATTR(edge, "config:18");
PMU_FORMAT_ATTR(inv, "config:23");
PMU_FORMAT_ATTR(cmask, "config:24-31");

struct attribute *intel_knc_formats_attr[] = {
    &format_attr_event.attr, &format_attr_umask.attr, &format_attr_edge.attr,
    &format_attr_inv.attr,   &format_attr_cmask.attr, nullptr,
};

struct x86_pmu knc_pmu_template()
{
    struct x86_pmu p = {};
    p.name = "knc";
    p.handle_irq = knc_pmu_handle_irq;
    p.disable_all = knc_pmu_disable_all;
    p.enable_all = knc_pmu_enable_all;
    p.enable = knc_pmu_enable_event;
    p.disable = knc_pmu_disable_event;
    p.hw_config = x86_pmu_hw_config;
    p.schedule_events = x86_schedule_events;
    p.eventsel = MSR_KNC_EVNTSEL0;
    p.perfctr = MSR_KNC_PERFCTR0;
    p.event_map = knc_pmu_event_map;
    p.max_events = ARRAY_SIZE(knc_perfmon_event_map);
    p.apic = 1;
    p.max_period = (1ULL << 39) - 1;
    p.version = 0;
    p.num_counters = 2;
    p.cntval_bits = 40;
    p.cntval_mask = (1ULL << 40) - 1;
    p.get_event_constraints = x86_get_event_constraints;
    p.event_constraints = knc_event_constraints;
    p.format_attrs = intel_knc_formats_attr;
    return p;
}

} // namespace

extern "C" int knc_pmu_init(void)
{
    x86_pmu = knc_pmu_template();
    memcpy(hw_cache_event_ids, knc_hw_cache_event_ids, sizeof(hw_cache_event_ids));
    return 0;
}
