// The AMD core PMU: the `x86_pmu` description for families 6 and later,
// host/guest counting bits, the family-15h counter constraints and the
// sharing of northbridge events between the cores of one node.
//
// Northbridge events count in a unit shared by every core of a node, so
// each of its counters can hold the northbridge event of only one core at
// a time.  The cores schedule independently and without a common lock:
// the `owners` slots of the node's `amd_nb` are claimed and released by
// compare-and-swap alone.  Everything else here runs on the CPU it
// concerns, from the x86 PMU core's callers.
#include "amd.h"

#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/kernel.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/processor.h>

namespace {

constexpr u64 C_UNSUPPORTED = 0;
constexpr u64 C_INVALID = ~0ULL;

// [cache][operation][result]; rows not listed are unsupported.
constexpr u64 amd_hw_cache_event_ids[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX]
                                    [PERF_COUNT_HW_CACHE_RESULT_MAX] = {
    // L1D
    {{0x0040, 0x0141}, {0x0142, C_UNSUPPORTED}, {0x0267, 0x0167}},
    // L1I
    {{0x0080, 0x0081}, {C_INVALID, C_INVALID}, {0x014B, C_UNSUPPORTED}},
    // LL
    {{0x037D, 0x037E}, {0x017F, C_UNSUPPORTED}, {C_UNSUPPORTED, C_UNSUPPORTED}},
    // DTLB
    {{0x0040, 0x0746}, {C_UNSUPPORTED, C_UNSUPPORTED}, {C_UNSUPPORTED, C_UNSUPPORTED}},
    // ITLB
    {{0x0080, 0x0385}, {C_INVALID, C_INVALID}, {C_INVALID, C_INVALID}},
    // BPU
    {{0x00C2, 0x00C3}, {C_INVALID, C_INVALID}, {C_INVALID, C_INVALID}},
    // NODE
    {{0xB8E9, 0x98E9}, {C_INVALID, C_INVALID}, {C_INVALID, C_INVALID}},
};

// Generic hardware events; bus cycles are not supported, ref-cycles lie
// beyond max_events.
constexpr u64 amd_perfmon_event_map[] = {
    0x0076, // cycles
    0x00C0, // instructions
    0x0080, // cache references
    0x0081, // cache misses
    0x00C2, // branch instructions
    0x00C3, // branch misses
    0,      // bus cycles
    0x00D0, // stalled cycles, front end
    0x00D1, // stalled cycles, back end
};
constexpr int AMD_MAX_EVENTS = sizeof(amd_perfmon_event_map) / sizeof(amd_perfmon_event_map[0]);

// Counter offsets from the base MSRs, computed once per index.
constinit int event_offsets[X86_PMC_IDX_MAX];
constinit int count_offsets[X86_PMC_IDX_MAX];

bool has_perfctr_core() { return boot_cpu_has(X86_FEATURE_PERFCTR_CORE); }

bool amd_is_nb_event(const struct hw_perf_event *hwc)
{
    return (hwc->config & AMD64_NB_EVENT_MASK) == AMD64_NB_EVENT_MASK;
}

bool amd_has_nb(const struct cpu_hw_events *cpuc)
{
    return cpuc->amd_nb && cpuc->amd_nb->nb_id != -1;
}

struct perf_event *owner_cmpxchg(struct perf_event **slot, struct perf_event *old, struct perf_event *new_)
{
    __atomic_compare_exchange_n(slot, &old, new_, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old; // the slot's value before the exchange
}

// Binds a northbridge event to one counter of its node.  Within the walk
// over the allowed counters a slot is claimed only while nothing has been
// chosen yet, or at the event's previous counter (so that a rescheduled
// event keeps its counter); elsewhere the walk only looks for a slot the
// event already holds, and stops there.  Each new choice gives back the
// one before it.
struct event_constraint *__amd_get_nb_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event,
                                                        struct event_constraint *c)
{
    struct hw_perf_event *hwc = &event->hw;
    struct amd_nb *nb = cpuc->amd_nb;
    int new_ = -1;

    if (!c)
        c = &unconstrained;
    if (cpuc->is_fake)
        return c;

    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        if (!(c->idxmsk64 & (1ULL << idx)))
            continue;
        struct perf_event *old;
        if (new_ == -1 || hwc->idx == idx)
            old = owner_cmpxchg(&nb->owners[idx], nullptr, event);
        else if (__atomic_load_n(&nb->owners[idx], __ATOMIC_SEQ_CST) == event)
            old = event;
        else
            continue;
        if (old && old != event)
            continue; // held by another event
        if (new_ != -1)
            owner_cmpxchg(&nb->owners[new_], event, nullptr);
        new_ = idx;
        if (old == event)
            break; // it already held this one
    }
    if (new_ == -1)
        return &emptyconstraint;
    return &nb->event_constraints[new_];
}

struct amd_nb *amd_alloc_nb(int cpu)
{
    (void)cpu;
    auto *nb = static_cast<struct amd_nb *>(kzalloc(sizeof(struct amd_nb), GFP_KERNEL_CTX));
    if (!nb)
        return nullptr;
    nb->nb_id = -1;
    // Entry n binds an event to counter n alone.
    for (int i = 0; i < x86_pmu.num_counters; i++) {
        struct event_constraint *c = &nb->event_constraints[i];
        c->idxmsk64 = 1ULL << i;
        c->code = 0;
        c->cmask = 0;
        c->weight = 1;
        c->overlap = 0;
        c->flags = 0;
    }
    return nb;
}

int amd_core_hw_config(struct perf_event *event)
{
    if (event->attr.exclude_host && event->attr.exclude_guest)
        // Excluding both would count in both modes on this hardware:
        // count in neither.
        event->hw.config &= ~(ARCH_PERFMON_EVENTSEL_USR | ARCH_PERFMON_EVENTSEL_OS);
    else if (event->attr.exclude_host)
        event->hw.config |= AMD64_EVENTSEL_GUESTONLY;
    else if (event->attr.exclude_guest)
        event->hw.config |= AMD64_EVENTSEL_HOSTONLY;
    return 0;
}

// ---- Family 15h constraints

struct event_constraint amd_f15_PMC0 = EVENT_CONSTRAINT(0, 0x01, 0);
struct event_constraint amd_f15_PMC20 = EVENT_CONSTRAINT(0, 0x07, 0);
struct event_constraint amd_f15_PMC3 = EVENT_CONSTRAINT(0, 0x08, 0);
struct event_constraint amd_f15_PMC30 = EVENT_CONSTRAINT_OVERLAP(0, 0x09, 0);
struct event_constraint amd_f15_PMC50 = EVENT_CONSTRAINT(0, 0x3F, 0);
struct event_constraint amd_f15_PMC53 = EVENT_CONSTRAINT(0, 0x38, 0);

// ---- sysfs

struct amd_format_attr {
    struct device_attribute attr;
    const char *text;
};

ssize_t amd_format_show(struct device *, struct device_attribute *attr, char *page)
{
    return sprintf(page, "%s", container_of(attr, struct amd_format_attr, attr)->text);
}

#define AMD_FORMAT_ATTR(var, name_, text_)                                                         \
    struct amd_format_attr format_attr_##var = {                                                   \
        .attr = {.attr = {.name = name_, .mode = 0444}, .show = amd_format_show, .store = nullptr}, \
        .text = text_}

AMD_FORMAT_ATTR(event, "event", "config:0-7,32-35\n");
AMD_FORMAT_ATTR(umask, "umask", "config:8-15\n");
AMD_FORMAT_ATTR(edge, "edge", "config:18\n");
AMD_FORMAT_ATTR(inv, "inv", "config:23\n");
AMD_FORMAT_ATTR(cmask, "cmask", "config:24-31\n");

struct attribute *amd_format_attr[] = {
    &format_attr_event.attr.attr, &format_attr_umask.attr.attr, &format_attr_edge.attr.attr,
    &format_attr_inv.attr.attr,   &format_attr_cmask.attr.attr, nullptr,
};

// The AMD description; fields not set are 0 (no Intel parts, no quirks).
void amd_pmu_fill(struct x86_pmu *p)
{
    *p = {};
    p->name = "AMD";
    p->handle_irq = x86_pmu_handle_irq;
    p->disable_all = x86_pmu_disable_all;
    p->enable_all = x86_pmu_enable_all;
    p->enable = x86_pmu_enable_event;
    p->disable = x86_pmu_disable_event;
    p->hw_config = amd_pmu_hw_config;
    p->schedule_events = x86_schedule_events;
    p->eventsel = MSR_K7_EVNTSEL0;
    p->perfctr = MSR_K7_PERFCTR0;
    p->addr_offset = amd_pmu_addr_offset;
    p->event_map = amd_pmu_event_map;
    p->max_events = AMD_MAX_EVENTS;
    p->num_counters = AMD64_NUM_COUNTERS;
    p->cntval_bits = AMD64_CNTVAL_BITS;
    p->cntval_mask = (1ULL << AMD64_CNTVAL_BITS) - 1;
    p->apic = 1;
    // The top bit of the counter is the overflow test.
    p->max_period = (1ULL << (AMD64_CNTVAL_BITS - 1)) - 1;
    p->get_event_constraints = amd_get_event_constraints;
    p->put_event_constraints = amd_put_event_constraints;
    p->format_attrs = amd_format_attr;
    p->events_sysfs_show = amd_event_sysfs_show;
    p->cpu_prepare = amd_pmu_cpu_prepare;
    p->cpu_starting = amd_pmu_cpu_starting;
    p->cpu_dead = amd_pmu_cpu_dead;
}

int setup_perfctr_core()
{
    if (!has_perfctr_core())
        return 0;

    if (boot_cpu_data.x86 != 0x15) {
        pr_err("core perfctr but no constraints; unknown hardware!\n");
        return -ENODEV;
    }
    pr_cont("Fam15h ");
    x86_pmu.get_event_constraints = amd_get_event_constraints_f15h;

    // The extension's registers interleave, and the offsets computed for
    // the legacy ones no longer hold.
    x86_pmu.eventsel = MSR_F15H_PERF_CTL;
    x86_pmu.perfctr = MSR_F15H_PERF_CTR;
    x86_pmu.num_counters = AMD64_NUM_COUNTERS_CORE;
    memset(event_offsets, 0, sizeof(event_offsets));
    memset(count_offsets, 0, sizeof(count_offsets));
    pr_cont("core perfctr, ");
    return 0;
}

} // namespace

extern "C" {

u64 amd_pmu_event_map(int hw_event)
{
    if (hw_event < 0 || hw_event >= AMD_MAX_EVENTS)
        return 0;
    return amd_perfmon_event_map[hw_event];
}

int amd_pmu_addr_offset(int index, bool eventsel)
{
    if (!index)
        return 0;
    int *offsets = eventsel ? event_offsets : count_offsets;
    if (offsets[index])
        return offsets[index];
    offsets[index] = has_perfctr_core() ? index << 1 : index;
    return offsets[index];
}

int amd_pmu_hw_config(struct perf_event *event)
{
    // Precise cycles and micro-ops are IBS's: refusing them here makes the
    // event core offer the event to "ibs_op".
    if (event->attr.precise_ip && get_ibs_caps())
        return -ENOENT;
    if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
        return -EOPNOTSUPP;

    int ret = x86_pmu_hw_config(event);
    if (ret)
        return ret;
    if (event->attr.type == PERF_TYPE_RAW)
        event->hw.config |= event->attr.config & AMD64_RAW_EVENT_MASK;
    return amd_core_hw_config(event);
}

struct event_constraint *amd_get_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
    if (!(amd_has_nb(cpuc) && amd_is_nb_event(&event->hw)))
        return &unconstrained;
    return __amd_get_nb_event_constraints(cpuc, event, nullptr);
}

void amd_put_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
    if (!(amd_has_nb(cpuc) && amd_is_nb_event(&event->hw)))
        return;
    struct amd_nb *nb = cpuc->amd_nb;
    for (int i = 0; i < x86_pmu.num_counters; i++)
        if (owner_cmpxchg(&nb->owners[i], event, nullptr) == event)
            break;
}

struct event_constraint *amd_get_event_constraints_f15h(struct cpu_hw_events *, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    unsigned int event_code = (unsigned int)(((hwc->config >> 24) & 0x0F00) | (hwc->config & 0x00FF));

    switch (event_code & 0xF0) { // the group, event bits 4-7
    case 0x00:
    case 0x10: // floating point
        switch (event_code) {
        case 0x000:
            if (!(hwc->config & 0x0000F000ULL))
                break;
            if (!(hwc->config & 0x00000F00ULL))
                break;
            return &amd_f15_PMC3;
        case 0x004:
            if (__builtin_popcountll(hwc->config & ARCH_PERFMON_EVENTSEL_UMASK) <= 1)
                break;
            return &amd_f15_PMC3;
        case 0x003:
        case 0x00B:
        case 0x00D:
            return &amd_f15_PMC3;
        }
        return &amd_f15_PMC53;
    case 0x20:
    case 0x30:
    case 0x40:
    case 0x50:
    case 0xC0: // load/store, data cache, execution
        switch (event_code) {
        case 0x023:
        case 0x043:
        case 0x045:
        case 0x046:
        case 0x054:
        case 0x055:
            return &amd_f15_PMC20;
        case 0x02D:
            return &amd_f15_PMC3;
        case 0x02E:
            return &amd_f15_PMC30;
        case 0x031:
            if (__builtin_popcountll(hwc->config & ARCH_PERFMON_EVENTSEL_UMASK) <= 1)
                return &amd_f15_PMC20;
            return &emptyconstraint;
        case 0x1C0:
            return &amd_f15_PMC53;
        default:
            return &amd_f15_PMC50;
        }
    case 0x60:
    case 0x70:
    case 0x80:
    case 0x90:
    case 0xD0: // combined unit, instruction cache, decoder
        switch (event_code) {
        case 0x08F:
        case 0x187:
        case 0x188:
            return &amd_f15_PMC0;
        case 0x0DB:
        case 0x0DC:
        case 0x0DD:
        case 0x0DE:
        case 0x0DF:
        case 0x1D6:
        case 0x1D8:
            return &amd_f15_PMC50;
        default:
            return &amd_f15_PMC20;
        }
    default: // northbridge events belong to the AMD uncore PMU
        return &emptyconstraint;
    }
}

ssize_t amd_event_sysfs_show(char *page, u64 config)
{
    u64 event = (config & ARCH_PERFMON_EVENTSEL_EVENT) | ((config & AMD64_EVENTSEL_EVENT) >> 24);
    return x86_event_sysfs_show(page, config, event);
}

int amd_pmu_cpu_prepare(int cpu)
{
    struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);

    WARN_ON_ONCE(cpuc->amd_nb);
    if (boot_cpu_data.x86_max_cores < 2)
        return NOTIFY_OK;
    cpuc->amd_nb = amd_alloc_nb(cpu);
    if (!cpuc->amd_nb)
        return NOTIFY_BAD;
    return NOTIFY_OK;
}

void amd_pmu_cpu_starting(int cpu)
{
    struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);

    cpuc->perf_ctr_virt_mask = AMD64_EVENTSEL_HOSTONLY;
    if (boot_cpu_data.x86_max_cores < 2)
        return;

    int nb_id = amd_get_nb_id(cpu);
    WARN_ON_ONCE(nb_id == 0xFF);

    int i;
    for_each_online_cpu(i) {
        struct amd_nb *nb = per_cpu(cpu_hw_events, i).amd_nb;
        if (WARN_ON_ONCE(!nb))
            continue;
        if (nb->nb_id == nb_id) {
            // Another core of the node owns the record: share it.
            cpuc->kfree_on_online = cpuc->amd_nb;
            cpuc->amd_nb = nb;
            break;
        }
    }
    cpuc->amd_nb->nb_id = nb_id;
    cpuc->amd_nb->refcnt++;
}

void amd_pmu_cpu_dead(int cpu)
{
    if (boot_cpu_data.x86_max_cores < 2)
        return;
    struct cpu_hw_events *cpuhw = &per_cpu(cpu_hw_events, cpu);
    if (cpuhw->amd_nb) {
        struct amd_nb *nb = cpuhw->amd_nb;
        if (nb->nb_id == -1 || --nb->refcnt == 0)
            kfree(nb);
        cpuhw->amd_nb = nullptr;
    }
}

int amd_pmu_init(void)
{
    if (boot_cpu_data.x86 < 6)
        return -ENODEV;

    amd_pmu_fill(&x86_pmu);
    memset(event_offsets, 0, sizeof(event_offsets));
    memset(count_offsets, 0, sizeof(count_offsets));
    int ret = setup_perfctr_core();
    if (ret)
        return ret;
    memcpy(hw_cache_event_ids, amd_hw_cache_event_ids, sizeof(hw_cache_event_ids));
    return 0;
}

void amd_pmu_enable_virt(void)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    cpuc->perf_ctr_virt_mask = 0;
    // Rewrite every enabled control so that the change takes effect.
    x86_pmu_disable_all();
    x86_pmu_enable_all(0);
}

void amd_pmu_disable_virt(void)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    cpuc->perf_ctr_virt_mask = AMD64_EVENTSEL_HOSTONLY;
    x86_pmu_disable_all();
    x86_pmu_enable_all(0);
}

} // extern "C"
