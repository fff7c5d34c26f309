// "amd_nb" and "amd_l2": the counters of an AMD northbridge (one per node)
// and of an L2 complex, shared by every core of the unit.  Counting only,
// CPU-wide, on one designated CPU per unit, which "cpumask" names; the
// designation moves when that CPU goes offline.
//
// A unit's record is reached from each of its CPUs through a per-CPU
// table; counter slots are claimed and released by compare-and-swap since
// all the unit's CPUs share the record.
#include "../perf_event.h"

#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/sysfs.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/processor.h>

namespace {

constexpr int NUM_COUNTERS_NB = 4;
constexpr int NUM_COUNTERS_L2 = 4;
constexpr int MAX_COUNTERS = NUM_COUNTERS_NB;
constexpr int RDPMC_BASE_NB = 6;
constexpr int RDPMC_BASE_L2 = 10;
// The counters are 48 bits wide.
constexpr int COUNTER_SHIFT = 16;
// Event and unit mask, and event-select bits 8-11.
constexpr u64 AMD64_RAW_EVENT_MASK_NB = 0xffffULL | (0xfULL << 32);

struct amd_uncore {
    int id;
    int refcnt;
    int cpu;
    int num_counters;
    int rdpmc_base;
    u32 msr_base;
    struct cpumask *active_mask;
    struct pmu *pmu;
    struct perf_event *events[MAX_COUNTERS];
    struct amd_uncore *free_when_cpu_online;
};

struct amd_uncore *amd_uncore_nb[NR_CPUS];
struct amd_uncore *amd_uncore_l2[NR_CPUS];
bool have_nb, have_l2;

struct pmu amd_nb_pmu;
struct pmu amd_l2_pmu;

struct cpumask amd_nb_active_mask;
struct cpumask amd_l2_active_mask;

bool is_nb_event(struct perf_event *event) { return event->pmu->type == amd_nb_pmu.type; }

struct amd_uncore *event_to_amd_uncore(struct perf_event *event)
{
    if (event->cpu < 0 || event->cpu >= NR_CPUS)
        return nullptr;
    return is_nb_event(event) ? amd_uncore_nb[event->cpu] : amd_uncore_l2[event->cpu];
}

struct perf_event *cmpxchg_event(struct perf_event **slot, struct perf_event *old, struct perf_event *val)
{
    __atomic_compare_exchange_n(slot, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}

void amd_uncore_read(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    // No interrupt ever updates these counters: no compare-and-swap.
    u64 prev = (u64)atomic64_read(&hwc->prev_count);
    u64 now = pmu_rdpmcl((u32)hwc->event_base_rdpmc);
    atomic64_set(&hwc->prev_count, (s64)now);
    s64 delta = (s64)((now << COUNTER_SHIFT) - (prev << COUNTER_SHIFT));
    delta >>= COUNTER_SHIFT;
    atomic64_add(delta, &event->count);
}

void amd_uncore_start(struct perf_event *event, int flags)
{
    struct hw_perf_event *hwc = &event->hw;
    if (flags & PERF_EF_RELOAD)
        pmu_wrmsrl((u32)hwc->event_base, (u64)atomic64_read(&hwc->prev_count));
    hwc->state = 0;
    pmu_wrmsrl((u32)hwc->config_base, hwc->config | ARCH_PERFMON_EVENTSEL_ENABLE);
    perf_event_update_userpage(event);
}

void amd_uncore_stop(struct perf_event *event, int flags)
{
    struct hw_perf_event *hwc = &event->hw;
    pmu_wrmsrl((u32)hwc->config_base, hwc->config);
    hwc->state |= PERF_HES_STOPPED;
    if ((flags & PERF_EF_UPDATE) && !(hwc->state & PERF_HES_UPTODATE)) {
        amd_uncore_read(event);
        hwc->state |= PERF_HES_UPTODATE;
    }
}

int amd_uncore_add(struct perf_event *event, int flags)
{
    struct amd_uncore *uncore = event_to_amd_uncore(event);
    struct hw_perf_event *hwc = &event->hw;
    int i;

    if (!uncore)
        return -ENODEV;

    // Already ours?
    if (hwc->idx != -1 && uncore->events[hwc->idx] == event)
        goto out;
    for (i = 0; i < uncore->num_counters; i++) {
        if (uncore->events[i] == event) {
            hwc->idx = i;
            goto out;
        }
    }
    hwc->idx = -1;
    for (i = 0; i < uncore->num_counters; i++) {
        if (cmpxchg_event(&uncore->events[i], nullptr, event) == nullptr) {
            hwc->idx = i;
            break;
        }
    }

out:
    if (hwc->idx == -1)
        return -EBUSY;

    hwc->config_base = uncore->msr_base + 2 * hwc->idx;
    hwc->event_base = uncore->msr_base + 1 + 2 * hwc->idx;
    hwc->event_base_rdpmc = uncore->rdpmc_base + hwc->idx;
    hwc->state = PERF_HES_UPTODATE | PERF_HES_STOPPED;

    if (flags & PERF_EF_START)
        amd_uncore_start(event, PERF_EF_RELOAD);
    return 0;
}

void amd_uncore_del(struct perf_event *event, int)
{
    struct amd_uncore *uncore = event_to_amd_uncore(event);
    struct hw_perf_event *hwc = &event->hw;

    amd_uncore_stop(event, PERF_EF_UPDATE);
    if (uncore) {
        for (int i = 0; i < uncore->num_counters; i++) {
            if (cmpxchg_event(&uncore->events[i], event, nullptr) == event)
                break;
        }
    }
    hwc->idx = -1;
}

int amd_uncore_event_init(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;

    if (event->attr.type != (u32)event->pmu->type)
        return -ENOENT;

    // Counts of a whole node or complex: no sampling, no task, no mode
    // filters.
    if (is_sampling_event(event) || (event->attach_state & PERF_ATTACH_TASK))
        return -EINVAL;
    if (event->attr.exclude_user || event->attr.exclude_kernel || event->attr.exclude_host ||
        event->attr.exclude_guest)
        return -EINVAL;

    hwc->config = event->attr.config & AMD64_RAW_EVENT_MASK_NB;
    hwc->idx = -1;

    if (event->cpu < 0)
        return -EINVAL;
    struct amd_uncore *uncore = event_to_amd_uncore(event);
    if (!uncore)
        return -ENODEV;

    // Every CPU of the unit sees the same counters: the events live on
    // the designated one.
    event->cpu = uncore->cpu;
    return 0;
}

ssize_t show_cpumask(const struct cpumask *active_mask, char *buf)
{
    int n = cpulist_scnprintf(buf, 4096 - 2, active_mask);
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}

ssize_t amd_nb_show_cpumask(struct device *, struct device_attribute *, char *buf)
{
    return show_cpumask(&amd_nb_active_mask, buf);
}

ssize_t amd_l2_show_cpumask(struct device *, struct device_attribute *, char *buf)
{
    return show_cpumask(&amd_l2_active_mask, buf);
}

// One "cpumask" per PMU: each shows its own kind's designated CPUs.
struct device_attribute dev_attr_nb_cpumask = {
    .attr = {.name = "cpumask", .mode = 0444}, .show = amd_nb_show_cpumask, .store = nullptr};
struct device_attribute dev_attr_l2_cpumask = {
    .attr = {.name = "cpumask", .mode = 0444}, .show = amd_l2_show_cpumask, .store = nullptr};

struct attribute *amd_nb_attrs[] = {&dev_attr_nb_cpumask.attr, nullptr};
struct attribute *amd_l2_attrs[] = {&dev_attr_l2_cpumask.attr, nullptr};

struct attribute_group amd_nb_attr_group = {
    .name = nullptr, .is_visible = nullptr, .attrs = amd_nb_attrs, .bin_attrs = nullptr};
struct attribute_group amd_l2_attr_group = {
    .name = nullptr, .is_visible = nullptr, .attrs = amd_l2_attrs, .bin_attrs = nullptr};

PMU_FORMAT_ATTR(event, "config:0-7,32-35");
PMU_FORMAT_ATTR(umask, "config:8-15");

struct attribute *amd_uncore_format_attr[] = {&format_attr_event.attr, &format_attr_umask.attr, nullptr};

struct attribute_group amd_uncore_format_group = {
    .name = "format", .is_visible = nullptr, .attrs = amd_uncore_format_attr, .bin_attrs = nullptr};

const struct attribute_group *amd_nb_attr_groups[] = {
    &amd_nb_attr_group,
    &amd_uncore_format_group,
    nullptr,
};
const struct attribute_group *amd_l2_attr_groups[] = {
    &amd_l2_attr_group,
    &amd_uncore_format_group,
    nullptr,
};

struct pmu amd_uncore_pmu_template(const struct attribute_group **groups)
{
    struct pmu p = {};
    p.attr_groups = groups;
    p.task_ctx_nr = perf_invalid_context;
    p.event_init = amd_uncore_event_init;
    p.add = amd_uncore_add;
    p.del = amd_uncore_del;
    p.start = amd_uncore_start;
    p.stop = amd_uncore_stop;
    p.read = amd_uncore_read;
    return p;
}

// ---- CPU hotplug

struct amd_uncore *amd_uncore_alloc(int cpu, int num_counters, int rdpmc_base, u32 msr_base,
                                    struct cpumask *active_mask, struct pmu *pmu)
{
    auto *uncore = static_cast<struct amd_uncore *>(kzalloc(sizeof(struct amd_uncore), GFP_KERNEL_CTX));
    if (!uncore)
        return nullptr;
    uncore->cpu = cpu;
    uncore->num_counters = num_counters;
    uncore->rdpmc_base = rdpmc_base;
    uncore->msr_base = msr_base;
    uncore->active_mask = active_mask;
    uncore->pmu = pmu;
    return uncore;
}

// A CPU needs its records before it starts: without them bring-up fails.
int amd_uncore_cpu_up_prepare(unsigned int cpu)
{
    if (have_nb) {
        amd_uncore_nb[cpu] = amd_uncore_alloc((int)cpu, NUM_COUNTERS_NB, RDPMC_BASE_NB, MSR_F15H_NB_PERF_CTL,
                                              &amd_nb_active_mask, &amd_nb_pmu);
        if (!amd_uncore_nb[cpu])
            return -ENOMEM;
    }
    if (have_l2) {
        amd_uncore_l2[cpu] = amd_uncore_alloc((int)cpu, NUM_COUNTERS_L2, RDPMC_BASE_L2, MSR_F16H_L2I_PERF_CTL,
                                              &amd_l2_active_mask, &amd_l2_pmu);
        if (!amd_uncore_l2[cpu]) {
            kfree(amd_uncore_nb[cpu]);
            amd_uncore_nb[cpu] = nullptr;
            return -ENOMEM;
        }
    }
    return 0;
}

// Another online CPU's record of the same unit, which this CPU then
// shares (its own record is freed once it is online).
struct amd_uncore *amd_uncore_find_online_sibling(struct amd_uncore *thisu, struct amd_uncore **table)
{
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        struct amd_uncore *that = table[cpu];
        if (!that || that == thisu)
            continue;
        if (thisu->id == that->id) {
            that->free_when_cpu_online = thisu;
            thisu = that;
            break;
        }
    }
    thisu->refcnt++;
    return thisu;
}

// Runs on cpu itself: its CPUID names its units.
void amd_uncore_cpu_starting(unsigned int cpu)
{
    u32 eax, ebx, ecx, edx;

    if (have_nb && amd_uncore_nb[cpu]) {
        struct amd_uncore *uncore = amd_uncore_nb[cpu];
        pmu_cpuid(0x8000001e, &eax, &ebx, &ecx, &edx);
        uncore->id = (int)(ecx & 0xff);
        amd_uncore_nb[cpu] = amd_uncore_find_online_sibling(uncore, amd_uncore_nb);
    }
    if (have_l2 && amd_uncore_l2[cpu]) {
        struct amd_uncore *uncore = amd_uncore_l2[cpu];
        pmu_cpuid(1, &eax, &ebx, &ecx, &edx);
        unsigned int apicid = ebx >> 24;
        pmu_cpuid_count(0x8000001d, 2, &eax, &ebx, &ecx, &edx);
        unsigned int nshared = ((eax >> 14) & 0xfff) + 1;
        uncore->id = (int)(apicid - apicid % nshared);
        amd_uncore_l2[cpu] = amd_uncore_find_online_sibling(uncore, amd_uncore_l2);
    }
}

void uncore_online(unsigned int cpu, struct amd_uncore **table)
{
    struct amd_uncore *uncore = table[cpu];
    if (!uncore)
        return;
    kfree(uncore->free_when_cpu_online);
    uncore->free_when_cpu_online = nullptr;
    if ((int)cpu == uncore->cpu)
        cpumask_set_cpu(cpu, uncore->active_mask);
}

void amd_uncore_cpu_online(unsigned int cpu)
{
    if (have_nb)
        uncore_online(cpu, amd_uncore_nb);
    if (have_l2)
        uncore_online(cpu, amd_uncore_l2);
}

// The designated CPU goes: its events move to another CPU of the unit.
void uncore_down_prepare(unsigned int cpu, struct amd_uncore **table)
{
    struct amd_uncore *thisu = table[cpu];
    if (!thisu || thisu->cpu != (int)cpu)
        return;
    unsigned int i;
    for_each_online_cpu(i) {
        if (i == cpu)
            continue;
        struct amd_uncore *that = table[i];
        if (thisu == that) {
            perf_pmu_migrate_context(thisu->pmu, (int)cpu, (int)i);
            cpumask_clear_cpu(cpu, that->active_mask);
            cpumask_set_cpu(i, that->active_mask);
            that->cpu = (int)i;
            break;
        }
    }
}

void amd_uncore_cpu_down_prepare(unsigned int cpu)
{
    if (have_nb)
        uncore_down_prepare(cpu, amd_uncore_nb);
    if (have_l2)
        uncore_down_prepare(cpu, amd_uncore_l2);
}

void uncore_dead(unsigned int cpu, struct amd_uncore **table)
{
    struct amd_uncore *uncore = table[cpu];
    if (!uncore)
        return;
    if ((int)cpu == uncore->cpu)
        cpumask_clear_cpu(cpu, uncore->active_mask);
    // A CPU cancelled before it started never took its reference.
    if (--uncore->refcnt <= 0) {
        kfree(uncore->free_when_cpu_online);
        kfree(uncore);
    }
    table[cpu] = nullptr;
}

void amd_uncore_cpu_dead(unsigned int cpu)
{
    if (have_nb)
        uncore_dead(cpu, amd_uncore_nb);
    if (have_l2)
        uncore_dead(cpu, amd_uncore_l2);
}

int amd_uncore_cpu_notifier(struct notifier_block *, unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned int)(unsigned long)hcpu;
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        return notifier_from_errno(amd_uncore_cpu_up_prepare(cpu));
    case CPU_STARTING:
        amd_uncore_cpu_starting(cpu);
        break;
    case CPU_ONLINE:
        amd_uncore_cpu_online(cpu);
        break;
    case CPU_DOWN_PREPARE:
        amd_uncore_cpu_down_prepare(cpu);
        break;
    case CPU_UP_CANCELED:
    case CPU_DEAD:
        amd_uncore_cpu_dead(cpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block amd_uncore_cpu_notifier_block = {
    .notifier_call = amd_uncore_cpu_notifier, .next = nullptr, .priority = 21};
bool amd_uncore_notifier_registered;

void init_cpu_already_online(void *info)
{
    unsigned int cpu = (unsigned int)(unsigned long)info;
    amd_uncore_cpu_starting(cpu);
    amd_uncore_cpu_online(cpu);
}

} // namespace

extern "C" int amd_uncore_init(void)
{
    int ret = -ENODEV;

    if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD)
        return -ENODEV;
    if (!boot_cpu_has(X86_FEATURE_TOPOEXT))
        return -ENODEV;

    have_nb = have_l2 = false;
    if (boot_cpu_has(X86_FEATURE_PERFCTR_NB)) {
        amd_nb_pmu = amd_uncore_pmu_template(amd_nb_attr_groups);
        have_nb = true;
        perf_pmu_register(&amd_nb_pmu, "amd_nb", -1);
        pr_info("perf: AMD NB counters detected\n");
        ret = 0;
    }
    if (boot_cpu_has(X86_FEATURE_PERFCTR_L2)) {
        amd_l2_pmu = amd_uncore_pmu_template(amd_l2_attr_groups);
        have_l2 = true;
        perf_pmu_register(&amd_l2_pmu, "amd_l2", -1);
        pr_info("perf: AMD L2I counters detected\n");
        ret = 0;
    }
    if (ret)
        return -ENODEV;

    get_online_cpus();
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        // A CPU left without records refuses its events with -ENODEV.
        if (amd_uncore_cpu_up_prepare(cpu))
            continue;
        smp_call_function_single((int)cpu, init_cpu_already_online, (void *)(unsigned long)cpu, 1);
    }
    if (!amd_uncore_notifier_registered) {
        register_cpu_notifier(&amd_uncore_cpu_notifier_block);
        amd_uncore_notifier_registered = true;
    }
    put_online_cpus();
    return 0;
}

device_initcall(amd_uncore_init);
