// "power": the package energy counters (RAPL) of Intel family 6.  Counting
// only, CPU-wide, on one designated CPU per package; the counters raise no
// interrupt, so a timer folds them in before a 32-bit counter can wrap
// twice.  Counts are in units of 2^-32 joule whatever the package's unit.
//
// Each CPU's record has a spinlock taken with interrupts disabled around
// start, stop and the timer's walk; the timer is pinned to that CPU.
#include "perf_event.h"

#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/hrtimer.h>
#include <tovix/init.h>
#include <tovix/list.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/sysfs.h>
#include <tovix/x86/processor.h>

namespace {

// Counter bits and their events (config values).
constexpr int RAPL_IDX_PP0_NRG_STAT = 0; // cores
constexpr int RAPL_IDX_PKG_NRG_STAT = 1; // whole package
constexpr int RAPL_IDX_RAM_NRG_STAT = 2; // DRAM
constexpr int RAPL_IDX_PP1_NRG_STAT = 3; // graphics
constexpr u64 RAPL_EVENT_MASK = 0xffULL;

// Client parts: cores, package, graphics.
constexpr int RAPL_IDX_CLN = 1 << RAPL_IDX_PP0_NRG_STAT | 1 << RAPL_IDX_PKG_NRG_STAT | 1 << RAPL_IDX_PP1_NRG_STAT;
// Servers: cores, package, DRAM.
constexpr int RAPL_IDX_SRV = 1 << RAPL_IDX_PP0_NRG_STAT | 1 << RAPL_IDX_PKG_NRG_STAT | 1 << RAPL_IDX_RAM_NRG_STAT;
// Haswell clients: all four.
constexpr int RAPL_IDX_HSW = RAPL_IDX_CLN | 1 << RAPL_IDX_RAM_NRG_STAT;

struct rapl_pmu {
    raw_spinlock_t lock;
    int hw_unit; // the package counts 2^-hw_unit joule
    int n_active;
    struct list_head active_list;
    struct pmu *pmu;
    ktime_t timer_interval;
    struct hrtimer hrtimer;
};

struct rapl_pmu *rapl_pmus[NR_CPUS];
// A dying CPU's record, freed one hotplug step later.
struct rapl_pmu *rapl_pmu_to_free[NR_CPUS];
struct cpumask rapl_cpu_mask;
int rapl_cntr_mask;
struct pmu rapl_pmu_class;
bool rapl_notifier_registered;

int rapl_package_of(unsigned int cpu) { return per_cpu(cpu_info, cpu).phys_proc_id; }

u64 rapl_read_counter(struct perf_event *event) { return pmu_rdmsrl((u32)event->hw.event_base); }

u64 rapl_event_update(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct rapl_pmu *pmu = rapl_pmus[raw_smp_processor_id()];
    u64 prev_raw_count, new_raw_count;

    do {
        prev_raw_count = (u64)atomic64_read(&hwc->prev_count);
        new_raw_count = rapl_read_counter(event);
    } while ((u64)pmu_atomic64_cmpxchg(&hwc->prev_count, (s64)prev_raw_count, (s64)new_raw_count) !=
             prev_raw_count);

    // The status registers are 32 bits wide.
    s64 delta = (s64)((new_raw_count << 32) - (prev_raw_count << 32));
    delta >>= 32;
    int unit = pmu ? pmu->hw_unit : 32;
    s64 sdelta = (s64)((u64)delta << (32 - unit));
    atomic64_add(sdelta, &event->count);
    return new_raw_count;
}

void rapl_start_hrtimer(struct rapl_pmu *pmu)
{
    hrtimer_start(&pmu->hrtimer, pmu->timer_interval, HRTIMER_MODE_REL_PINNED);
}

void rapl_stop_hrtimer(struct rapl_pmu *pmu) { hrtimer_cancel(&pmu->hrtimer); }

enum hrtimer_restart rapl_hrtimer_handle(struct hrtimer *hrtimer)
{
    struct rapl_pmu *pmu = container_of(hrtimer, struct rapl_pmu, hrtimer);
    if (!pmu->n_active)
        return HRTIMER_NORESTART;

    unsigned long flags;
    raw_spin_lock_irqsave(&pmu->lock, flags);
    struct perf_event *event;
    list_for_each_entry(event, &pmu->active_list, active_entry)
        rapl_event_update(event);
    raw_spin_unlock_irqrestore(&pmu->lock, flags);

    hrtimer_forward_now(hrtimer, pmu->timer_interval);
    return HRTIMER_RESTART;
}

void rapl_hrtimer_init(struct rapl_pmu *pmu)
{
    hrtimer_init(&pmu->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    pmu->hrtimer.function = rapl_hrtimer_handle;
}

void __rapl_pmu_event_start(struct rapl_pmu *pmu, struct perf_event *event)
{
    if (WARN_ON_ONCE(!(event->hw.state & PERF_HES_STOPPED)))
        return;
    event->hw.state = 0;
    list_add_tail(&event->active_entry, &pmu->active_list);
    atomic64_set(&event->hw.prev_count, (s64)rapl_read_counter(event));
    pmu->n_active++;
    if (pmu->n_active == 1)
        rapl_start_hrtimer(pmu);
}

void rapl_pmu_event_start(struct perf_event *event, int)
{
    struct rapl_pmu *pmu = rapl_pmus[raw_smp_processor_id()];
    unsigned long flags;
    if (!pmu)
        return;
    raw_spin_lock_irqsave(&pmu->lock, flags);
    __rapl_pmu_event_start(pmu, event);
    raw_spin_unlock_irqrestore(&pmu->lock, flags);
}

void rapl_pmu_event_stop(struct perf_event *event, int mode)
{
    struct rapl_pmu *pmu = rapl_pmus[raw_smp_processor_id()];
    struct hw_perf_event *hwc = &event->hw;
    unsigned long flags;

    if (!pmu)
        return;
    raw_spin_lock_irqsave(&pmu->lock, flags);
    if (!(hwc->state & PERF_HES_STOPPED)) {
        WARN_ON_ONCE(pmu->n_active <= 0);
        pmu->n_active--;
        if (pmu->n_active == 0)
            rapl_stop_hrtimer(pmu);
        list_del(&event->active_entry);
        hwc->state |= PERF_HES_STOPPED;
    }
    if ((mode & PERF_EF_UPDATE) && !(hwc->state & PERF_HES_UPTODATE)) {
        rapl_event_update(event);
        hwc->state |= PERF_HES_UPTODATE;
    }
    raw_spin_unlock_irqrestore(&pmu->lock, flags);
}

int rapl_pmu_event_add(struct perf_event *event, int mode)
{
    struct rapl_pmu *pmu = rapl_pmus[raw_smp_processor_id()];
    struct hw_perf_event *hwc = &event->hw;
    unsigned long flags;

    // A CPU whose record could not be made has no counters to offer.
    if (!pmu)
        return -ENODEV;
    raw_spin_lock_irqsave(&pmu->lock, flags);
    hwc->state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
    if (mode & PERF_EF_START)
        __rapl_pmu_event_start(pmu, event);
    raw_spin_unlock_irqrestore(&pmu->lock, flags);
    return 0;
}

void rapl_pmu_event_del(struct perf_event *event, int) { rapl_pmu_event_stop(event, PERF_EF_UPDATE); }

void rapl_pmu_event_read(struct perf_event *event) { rapl_event_update(event); }

int rapl_pmu_event_init(struct perf_event *event)
{
    u64 cfg = event->attr.config & RAPL_EVENT_MASK;
    int bit;
    u32 msr;

    if (event->attr.type != (u32)rapl_pmu_class.type)
        return -ENOENT;
    if (event->attr.config & ~RAPL_EVENT_MASK)
        return -EINVAL;

    switch (cfg) {
    case 1:
        bit = RAPL_IDX_PP0_NRG_STAT;
        msr = MSR_PP0_ENERGY_STATUS;
        break;
    case 2:
        bit = RAPL_IDX_PKG_NRG_STAT;
        msr = MSR_PKG_ENERGY_STATUS;
        break;
    case 3:
        bit = RAPL_IDX_RAM_NRG_STAT;
        msr = MSR_DRAM_ENERGY_STATUS;
        break;
    case 4:
        bit = RAPL_IDX_PP1_NRG_STAT;
        msr = MSR_PP1_ENERGY_STATUS;
        break;
    default:
        return -EINVAL;
    }
    if (!(rapl_cntr_mask & (1 << bit)))
        return -EINVAL;

    // The counters see the whole package: no mode filters, no sampling.
    if (event->attr.exclude_user || event->attr.exclude_kernel || event->attr.exclude_hv ||
        event->attr.exclude_idle || event->attr.exclude_host || event->attr.exclude_guest)
        return -EINVAL;
    if (event->attr.sample_period)
        return -EINVAL;

    event->hw.event_base = msr;
    event->hw.config = cfg;
    event->hw.idx = bit;
    return 0;
}

// ---- sysfs of "power"

ssize_t rapl_get_attr_cpumask(struct device *, struct device_attribute *, char *buf)
{
    int n = cpulist_scnprintf(buf, 4096 - 2, &rapl_cpu_mask);
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}

struct device_attribute dev_attr_cpumask = {
    .attr = {.name = "cpumask", .mode = 0444},
    .show = rapl_get_attr_cpumask,
    .store = nullptr,
};

struct attribute *rapl_pmu_attrs[] = {&dev_attr_cpumask.attr, nullptr};

struct attribute_group rapl_pmu_attr_group = {
    .name = nullptr, .is_visible = nullptr, .attrs = rapl_pmu_attrs, .bin_attrs = nullptr};

ssize_t rapl_sysfs_show(struct device *, struct device_attribute *attr, char *page)
{
    struct perf_pmu_events_attr *pmu_attr = container_of(attr, struct perf_pmu_events_attr, attr);
    return sprintf(page, "%s", pmu_attr->event_str);
}

#define RAPL_EVENT_ATTR_STR(_name, v, str)                                                          \
    struct perf_pmu_events_attr event_attr_##v = {                                                 \
        .attr = {.attr = {.name = _name, .mode = 0444}, .show = rapl_sysfs_show, .store = nullptr}, \
        .id = 0, .event_str = (str)}

RAPL_EVENT_ATTR_STR("energy-cores", rapl_cores, "event=0x01");
RAPL_EVENT_ATTR_STR("energy-pkg", rapl_pkg, "event=0x02");
RAPL_EVENT_ATTR_STR("energy-ram", rapl_ram, "event=0x03");
RAPL_EVENT_ATTR_STR("energy-gpu", rapl_gpu, "event=0x04");

RAPL_EVENT_ATTR_STR("energy-cores.unit", rapl_cores_unit, "Joules");
RAPL_EVENT_ATTR_STR("energy-pkg.unit", rapl_pkg_unit, "Joules");
RAPL_EVENT_ATTR_STR("energy-ram.unit", rapl_ram_unit, "Joules");
RAPL_EVENT_ATTR_STR("energy-gpu.unit", rapl_gpu_unit, "Joules");

// 2^-32 joule, the unit every count is given in.
RAPL_EVENT_ATTR_STR("energy-cores.scale", rapl_cores_scale, "2.3283064365386962890625e-10");
RAPL_EVENT_ATTR_STR("energy-pkg.scale", rapl_pkg_scale, "2.3283064365386962890625e-10");
RAPL_EVENT_ATTR_STR("energy-ram.scale", rapl_ram_scale, "2.3283064365386962890625e-10");
RAPL_EVENT_ATTR_STR("energy-gpu.scale", rapl_gpu_scale, "2.3283064365386962890625e-10");

#define EVENT_PTR_RAPL(v) &event_attr_##v.attr.attr

struct attribute *rapl_events_srv_attr[] = {
    EVENT_PTR_RAPL(rapl_cores),       EVENT_PTR_RAPL(rapl_pkg),        EVENT_PTR_RAPL(rapl_ram),
    EVENT_PTR_RAPL(rapl_cores_unit),  EVENT_PTR_RAPL(rapl_pkg_unit),   EVENT_PTR_RAPL(rapl_ram_unit),
    EVENT_PTR_RAPL(rapl_cores_scale), EVENT_PTR_RAPL(rapl_pkg_scale),  EVENT_PTR_RAPL(rapl_ram_scale),
    nullptr,
};

struct attribute *rapl_events_cln_attr[] = {
    EVENT_PTR_RAPL(rapl_cores),       EVENT_PTR_RAPL(rapl_pkg),        EVENT_PTR_RAPL(rapl_gpu),
    EVENT_PTR_RAPL(rapl_cores_unit),  EVENT_PTR_RAPL(rapl_pkg_unit),   EVENT_PTR_RAPL(rapl_gpu_unit),
    EVENT_PTR_RAPL(rapl_cores_scale), EVENT_PTR_RAPL(rapl_pkg_scale),  EVENT_PTR_RAPL(rapl_gpu_scale),
    nullptr,
};

struct attribute *rapl_events_hsw_attr[] = {
    EVENT_PTR_RAPL(rapl_cores),       EVENT_PTR_RAPL(rapl_pkg),       EVENT_PTR_RAPL(rapl_gpu),
    EVENT_PTR_RAPL(rapl_ram),         EVENT_PTR_RAPL(rapl_cores_unit), EVENT_PTR_RAPL(rapl_pkg_unit),
    EVENT_PTR_RAPL(rapl_gpu_unit),    EVENT_PTR_RAPL(rapl_ram_unit),  EVENT_PTR_RAPL(rapl_cores_scale),
    EVENT_PTR_RAPL(rapl_pkg_scale),   EVENT_PTR_RAPL(rapl_gpu_scale), EVENT_PTR_RAPL(rapl_ram_scale),
    nullptr,
};

struct attribute_group rapl_pmu_events_group = {
    .name = "events", .is_visible = nullptr, .attrs = nullptr, .bin_attrs = nullptr};

PMU_FORMAT_ATTR(event, "config:0-7");
struct attribute *rapl_formats_attr[] = {&format_attr_event.attr, nullptr};

struct attribute_group rapl_pmu_format_group = {
    .name = "format", .is_visible = nullptr, .attrs = rapl_formats_attr, .bin_attrs = nullptr};

const struct attribute_group *rapl_attr_groups[] = {
    &rapl_pmu_attr_group,
    &rapl_pmu_format_group,
    &rapl_pmu_events_group,
    nullptr,
};

// ---- CPU hotplug

// The first CPU of a package carries the package's events.
void rapl_cpu_init(unsigned int cpu)
{
    int phys_id = rapl_package_of(cpu);
    unsigned int i;
    for_each_cpu(i, &rapl_cpu_mask) {
        if (phys_id == rapl_package_of(i))
            return;
    }
    cpumask_set_cpu(cpu, &rapl_cpu_mask);
}

int rapl_cpu_prepare(unsigned int cpu)
{
    if (rapl_pmus[cpu])
        return 0;

    // Virtual machines often fault on the unit register, or offer one
    // that reads 0 (no power, energy or time unit): no counters behind it.
    u64 unit_bits;
    if (pmu_rdmsrl_safe(MSR_RAPL_POWER_UNIT, &unit_bits) || unit_bits == 0)
        return -1;

    auto *pmu = static_cast<struct rapl_pmu *>(kzalloc(sizeof(struct rapl_pmu), GFP_KERNEL_CTX));
    if (!pmu)
        return -1;
    raw_spin_lock_init(&pmu->lock);
    INIT_LIST_HEAD(&pmu->active_list);
    pmu->hw_unit = (int)((unit_bits >> 8) & 0x1f);
    pmu->pmu = &rapl_pmu_class;
    // A 32-bit counter of 2^-hw_unit J units wraps after 2^(32 - hw_unit)
    // J, at 200 W in 2^(32 - hw_unit) / 200 s; half of that, in ms.
    u64 ms = 5ULL << (31 - pmu->hw_unit);
    pmu->timer_interval = ns_to_ktime(ms * 1000000ULL);
    rapl_hrtimer_init(pmu);

    rapl_pmus[cpu] = pmu;
    rapl_pmu_to_free[cpu] = nullptr;
    return 0;
}

void rapl_cpu_kfree(unsigned int cpu)
{
    kfree(rapl_pmu_to_free[cpu]);
    rapl_pmu_to_free[cpu] = nullptr;
}

void rapl_cpu_dying(unsigned int cpu)
{
    struct rapl_pmu *pmu = rapl_pmus[cpu];
    if (!pmu)
        return;
    rapl_pmus[cpu] = nullptr;
    rapl_pmu_to_free[cpu] = pmu;
}

// The CPU goes: its package's events and designation move to another
// online CPU of the package.
void rapl_cpu_exit(unsigned int cpu)
{
    struct rapl_pmu *pmu = rapl_pmus[cpu];
    int phys_id = rapl_package_of(cpu);
    int target = -1;
    unsigned int i;

    for_each_online_cpu(i) {
        if (i == cpu)
            continue;
        if (phys_id == rapl_package_of(i)) {
            target = (int)i;
            break;
        }
    }
    if (cpumask_test_and_clear_cpu(cpu, &rapl_cpu_mask) && target >= 0)
        cpumask_set_cpu((unsigned int)target, &rapl_cpu_mask);

    WARN_ON(cpumask_empty(&rapl_cpu_mask));
    // A CPU without a record never carried events.
    if (!pmu)
        return;
    if (target >= 0)
        perf_pmu_migrate_context(&rapl_pmu_class, (int)cpu, target);
    rapl_stop_hrtimer(pmu);
}

int rapl_cpu_notifier(struct notifier_block *, unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned int)(unsigned long)hcpu;
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        rapl_cpu_prepare(cpu);
        break;
    case CPU_STARTING:
        rapl_cpu_init(cpu);
        break;
    case CPU_UP_CANCELED:
    case CPU_DYING:
        rapl_cpu_dying(cpu);
        break;
    case CPU_ONLINE:
    case CPU_DEAD:
        rapl_cpu_kfree(cpu);
        break;
    case CPU_DOWN_PREPARE:
        rapl_cpu_exit(cpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block rapl_cpu_nb = {.notifier_call = rapl_cpu_notifier, .next = nullptr, .priority = 0};

void rapl_pmu_class_init()
{
    rapl_pmu_class = {};
    rapl_pmu_class.attr_groups = rapl_attr_groups;
    rapl_pmu_class.task_ctx_nr = perf_invalid_context;
    rapl_pmu_class.event_init = rapl_pmu_event_init;
    rapl_pmu_class.add = rapl_pmu_event_add;
    rapl_pmu_class.del = rapl_pmu_event_del;
    rapl_pmu_class.start = rapl_pmu_event_start;
    rapl_pmu_class.stop = rapl_pmu_event_stop;
    rapl_pmu_class.read = rapl_pmu_event_read;
}

} // namespace

extern "C" int rapl_pmu_init(void)
{
    unsigned int cpu;
    int ret;

    if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || boot_cpu_data.x86 != 6)
        return 0;

    switch (boot_cpu_data.x86_model) {
    case 42: // Sandy Bridge
    case 58: // Ivy Bridge
        rapl_cntr_mask = RAPL_IDX_CLN;
        rapl_pmu_events_group.attrs = rapl_events_cln_attr;
        break;
    case 60: // Haswell
    case 69: // Haswell-Celeron
        rapl_cntr_mask = RAPL_IDX_HSW;
        rapl_pmu_events_group.attrs = rapl_events_hsw_attr;
        break;
    case 45: // Sandy Bridge-EP
    case 62: // Ivy Bridge-EP
        rapl_cntr_mask = RAPL_IDX_SRV;
        rapl_pmu_events_group.attrs = rapl_events_srv_attr;
        break;
    default:
        return 0;
    }

    rapl_pmu_class_init();
    get_online_cpus();
    cpumask_clear(&rapl_cpu_mask);
    for_each_online_cpu(cpu) {
        if (rapl_cpu_prepare(cpu)) {
            // No counters here (a virtual machine): leave nothing behind.
            for (unsigned int c = 0; c < NR_CPUS; c++) {
                kfree(rapl_pmus[c]);
                rapl_pmus[c] = nullptr;
            }
            cpumask_clear(&rapl_cpu_mask);
            put_online_cpus();
            return 0;
        }
        rapl_cpu_init(cpu);
    }

    if (!rapl_notifier_registered) {
        register_cpu_notifier(&rapl_cpu_nb);
        rapl_notifier_registered = true;
    }
    ret = perf_pmu_register(&rapl_pmu_class, "power", -1);
    if (WARN_ON(ret)) {
        pr_info("RAPL PMU detected, registration failed (%d), RAPL PMU disabled\n", ret);
        put_online_cpus();
        return -1;
    }

    struct rapl_pmu *pmu = rapl_pmus[raw_smp_processor_id()];
    pr_info("RAPL PMU detected, hw unit 2^-%d Joules, API unit is 2^-32 Joules, %d fixed counters %llu ms ovfl timer\n",
            pmu->hw_unit, __builtin_popcount((unsigned int)rapl_cntr_mask),
            (unsigned long long)(5ULL << (31 - pmu->hw_unit)));
    put_online_cpus();
    return 0;
}

device_initcall(rapl_pmu_init);
