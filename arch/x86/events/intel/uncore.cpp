// The Intel uncore framework: box bookkeeping per package across CPU
// hot-plug, boxes found as PCI devices, the PMU callbacks, counter
// assignment and the polling timer.  The box types themselves and their
// register programming are in uncore_boxes.cpp, the shared filter and
// match registers in uncore_shared.cpp.
//
// The event core calls add, del, start, stop and read on the box's
// designated CPU with interrupts disabled; the polling timer runs there
// too, with interrupts disabled while it updates, so it never interleaves
// with them.  `uncore_box_lock` guards the PCI box lists and the lazy
// binding of a CPU to its package's PCI box.
#include "uncore.h"

#include <tovix/atomic64.h>
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/kernel.h>
#include <tovix/nodemask.h>
#include <tovix/notifier.h>
#include <tovix/pci.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>

struct intel_uncore_type *empty_uncore[] = {nullptr};
struct intel_uncore_type **msr_uncores = empty_uncore;
struct intel_uncore_type **pci_uncores = empty_uncore;
struct pci_driver *uncore_pci_driver;

namespace {
constexpr auto no_package_map()
{
    struct map {
        int v[256];
    } m{};
    for (int &x : m.v)
        x = -1;
    return m;
}
constinit bool pcidrv_registered = false;
// Boxes whose last CPU went, freed once the hot-plug step is over.
LIST_HEAD(boxes_to_free);
} // namespace

int pcibus_to_physid[256] = {
#define M1 -1, -1, -1, -1, -1, -1, -1, -1
#define M8 M1, M1, M1, M1, M1, M1, M1, M1
    M8, M8, M8, M8,
#undef M8
#undef M1
};
static_assert(sizeof(pcibus_to_physid) / sizeof(pcibus_to_physid[0]) == 256);
struct pci_dev *extra_pci_dev[UNCORE_SOCKET_MAX][UNCORE_EXTRA_PCI_DEV_MAX];
struct cpumask uncore_cpu_mask;
raw_spinlock_t uncore_box_lock;
// Only the fixed counter, for config 0xFF.
struct event_constraint constraint_fixed = EVENT_CONSTRAINT(~0ULL, 1ULL << UNCORE_PMC_IDX_FIXED, ~0ULL);
struct event_constraint constraint_empty = EVENT_CONSTRAINT(0, 0, 0);
bool uncore_nhmex;

// ---- Register addresses of a box

bool uncore_box_is_fake(struct intel_uncore_box *box) { return box->phys_id < 0; }

unsigned uncore_msr_box_offset(struct intel_uncore_box *box)
{
    struct intel_uncore_pmu *pmu = box->pmu;
    return pmu->type->msr_offsets ? pmu->type->msr_offsets[pmu->pmu_idx]
                                  : pmu->type->msr_offset * (unsigned)pmu->pmu_idx;
}

unsigned uncore_pci_box_ctl(struct intel_uncore_box *box) { return box->pmu->type->box_ctl; }
unsigned uncore_pci_fixed_ctl(struct intel_uncore_box *box) { return box->pmu->type->fixed_ctl; }
unsigned uncore_pci_fixed_ctr(struct intel_uncore_box *box) { return box->pmu->type->fixed_ctr; }
unsigned uncore_pci_event_ctl(struct intel_uncore_box *box, int idx)
{
    return box->pmu->type->event_ctl + 4u * (unsigned)idx;
}
unsigned uncore_pci_perf_ctr(struct intel_uncore_box *box, int idx)
{
    return box->pmu->type->perf_ctr + 8u * (unsigned)idx;
}

unsigned uncore_msr_box_ctl(struct intel_uncore_box *box)
{
    if (!box->pmu->type->box_ctl)
        return 0;
    return box->pmu->type->box_ctl + uncore_msr_box_offset(box);
}
unsigned uncore_msr_fixed_ctl(struct intel_uncore_box *box)
{
    if (!box->pmu->type->fixed_ctl)
        return 0;
    return box->pmu->type->fixed_ctl + uncore_msr_box_offset(box);
}
unsigned uncore_msr_fixed_ctr(struct intel_uncore_box *box)
{
    return box->pmu->type->fixed_ctr + uncore_msr_box_offset(box);
}
unsigned uncore_msr_event_ctl(struct intel_uncore_box *box, int idx)
{
    unsigned step = box->pmu->type->pair_ctr_ctl ? 2u * (unsigned)idx : (unsigned)idx;
    return box->pmu->type->event_ctl + step + uncore_msr_box_offset(box);
}
unsigned uncore_msr_perf_ctr(struct intel_uncore_box *box, int idx)
{
    unsigned step = box->pmu->type->pair_ctr_ctl ? 2u * (unsigned)idx : (unsigned)idx;
    return box->pmu->type->perf_ctr + step + uncore_msr_box_offset(box);
}

unsigned uncore_fixed_ctl(struct intel_uncore_box *box)
{
    return box->pci_dev ? uncore_pci_fixed_ctl(box) : uncore_msr_fixed_ctl(box);
}
unsigned uncore_fixed_ctr(struct intel_uncore_box *box)
{
    return box->pci_dev ? uncore_pci_fixed_ctr(box) : uncore_msr_fixed_ctr(box);
}
unsigned uncore_event_ctl(struct intel_uncore_box *box, int idx)
{
    return box->pci_dev ? uncore_pci_event_ctl(box, idx) : uncore_msr_event_ctl(box, idx);
}
unsigned uncore_perf_ctr(struct intel_uncore_box *box, int idx)
{
    return box->pci_dev ? uncore_pci_perf_ctr(box, idx) : uncore_msr_perf_ctr(box, idx);
}
int uncore_perf_ctr_bits(struct intel_uncore_box *box) { return box->pmu->type->perf_ctr_bits; }
int uncore_fixed_ctr_bits(struct intel_uncore_box *box) { return box->pmu->type->fixed_ctr_bits; }
int uncore_num_counters(struct intel_uncore_box *box) { return box->pmu->type->num_counters; }

int uncore_phys_id(int cpu) { return per_cpu(cpu_info, cpu).phys_proc_id; }

namespace {

const struct intel_uncore_ops *ops_of(struct intel_uncore_box *box) { return box->pmu->type->ops; }

void uncore_disable_box(struct intel_uncore_box *box)
{
    if (ops_of(box)->disable_box)
        ops_of(box)->disable_box(box);
}
void uncore_enable_box(struct intel_uncore_box *box)
{
    if (ops_of(box)->enable_box)
        ops_of(box)->enable_box(box);
}
void uncore_disable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    ops_of(box)->disable_event(box, event);
}
void uncore_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    ops_of(box)->enable_event(box, event);
}
u64 uncore_read_counter(struct intel_uncore_box *box, struct perf_event *event)
{
    return ops_of(box)->read_counter(box, event);
}

s64 local64_read(atomic64_t *v) { return atomic64_read(v); }
void local64_set(atomic64_t *v, s64 x) { atomic64_set(v, x); }
s64 local64_xchg(atomic64_t *v, s64 x) { return atomic64_xchg(v, x); }
void local64_add(s64 d, atomic64_t *v) { (void)atomic64_add_return(d, v); }

bool is_uncore_event(struct perf_event *event) { return event->pmu->event_init == uncore_pmu_event_init; }

struct intel_uncore_box *&box_slot(struct intel_uncore_pmu *pmu, int cpu) { return pmu->box[cpu]; }

ssize_t uncore_get_attr_cpumask(struct device *, struct device_attribute *, char *buf)
{
    int n = cpulist_scnprintf(buf, PAGE_SIZE - 2, &uncore_cpu_mask);
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}

struct device_attribute dev_attr_cpumask = {
    .attr = {.name = "cpumask", .mode = 0444}, .show = uncore_get_attr_cpumask, .store = nullptr};
struct attribute *uncore_pmu_attrs[] = {&dev_attr_cpumask.attr, nullptr};
struct attribute_group uncore_pmu_attr_group = {
    .name = nullptr, .is_visible = nullptr, .attrs = uncore_pmu_attrs, .bin_attrs = nullptr};

void uncore_type_exit(struct intel_uncore_type *type)
{
    if (type->pmus) {
        for (int i = 0; i < type->num_boxes; i++)
            kfree(type->pmus[i].box);
        kfree(type->pmus);
        type->pmus = nullptr;
    }
    kfree(type->attr_groups[2]);
    type->attr_groups[2] = nullptr;
}

int uncore_type_init(struct intel_uncore_type *type)
{
    auto *pmus = static_cast<struct intel_uncore_pmu *>(
        kzalloc(sizeof(struct intel_uncore_pmu) * (size_t)type->num_boxes, GFP_KERNEL_CTX));
    if (!pmus)
        return -ENOMEM;
    type->pmus = pmus;

    u64 all = (1ULL << type->num_counters) - 1;
    type->unconstrainted = (struct event_constraint)__EVENT_CONSTRAINT(0, all, 0, type->num_counters, 0, 0);

    for (int i = 0; i < type->num_boxes; i++) {
        pmus[i].func_id = -1;
        pmus[i].pmu_idx = i;
        pmus[i].type = type;
        INIT_LIST_HEAD(&pmus[i].box_list);
        pmus[i].box = static_cast<struct intel_uncore_box **>(
            kzalloc(sizeof(struct intel_uncore_box *) * nr_cpu_ids, GFP_KERNEL_CTX));
        if (!pmus[i].box)
            goto fail;
    }

    if (type->event_descs) {
        int n = 0;
        while (type->event_descs[n].attr.attr.name)
            n++;
        // The group and its NULL-terminated attribute list in one block.
        auto *group = static_cast<struct attribute_group *>(
            kzalloc(sizeof(struct attribute_group) + sizeof(struct attribute *) * (size_t)(n + 1), GFP_KERNEL_CTX));
        if (!group)
            goto fail;
        auto **attrs = reinterpret_cast<struct attribute **>(group + 1);
        group->name = "events";
        group->attrs = attrs;
        for (int j = 0; j < n; j++)
            attrs[j] = &type->event_descs[j].attr.attr;
        type->attr_groups[2] = group;
    }
    type->attr_groups[0] = &uncore_pmu_attr_group;
    return 0;
fail:
    uncore_type_exit(type);
    return -ENOMEM;
}

void uncore_change_context(struct intel_uncore_type **uncores, int old_cpu, int new_cpu)
{
    for (int i = 0; uncores[i]; i++) {
        struct intel_uncore_type *type = uncores[i];
        for (int j = 0; j < type->num_boxes; j++) {
            struct intel_uncore_pmu *pmu = &type->pmus[j];
            struct intel_uncore_box *box = uncore_pmu_to_box(pmu, old_cpu < 0 ? new_cpu : old_cpu);
            if (!box)
                continue;
            if (old_cpu < 0) {
                WARN_ON_ONCE(box->cpu != -1);
                box->cpu = new_cpu;
                continue;
            }
            WARN_ON_ONCE(box->cpu != old_cpu);
            if (new_cpu >= 0) {
                uncore_pmu_cancel_hrtimer(box);
                perf_pmu_migrate_context(&pmu->pmu, old_cpu, new_cpu);
                box->cpu = new_cpu;
            } else {
                box->cpu = -1;
            }
        }
    }
}

void uncore_cpu_setup(void *) { uncore_cpu_starting(raw_smp_processor_id()); }

struct notifier_block uncore_cpu_nb = {
    .notifier_call = uncore_cpu_notifier,
    .next = nullptr,
    // Before the event core's own notifier, which migrates the events.
    .priority = 1,
};

} // namespace

extern "C" {

// ---- Boxes

struct intel_uncore_box *uncore_alloc_box(struct intel_uncore_type *type, int node)
{
    (void)node;
    size_t size = sizeof(struct intel_uncore_box) + type->num_shared_regs * sizeof(struct intel_uncore_extra_reg);
    auto *box = static_cast<struct intel_uncore_box *>(kzalloc(size, GFP_KERNEL_CTX));
    if (!box)
        return nullptr;
    for (unsigned i = 0; i < type->num_shared_regs; i++)
        raw_spin_lock_init(&box->shared_regs[i].lock);
    hrtimer_init(&box->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    box->hrtimer.function = uncore_pmu_hrtimer;
    atomic_set(&box->refcnt, 1);
    box->cpu = -1;
    box->phys_id = -1;
    box->hrtimer_duration = UNCORE_PMU_HRTIMER_INTERVAL;
    INIT_LIST_HEAD(&box->active_list);
    INIT_LIST_HEAD(&box->list);
    return box;
}

void uncore_box_init(struct intel_uncore_box *box)
{
    if (!test_and_set_bit(UNCORE_BOX_FLAG_INITIATED, (bitmap_word *)&box->flags)) {
        if (box->pmu->type->ops->init_box)
            box->pmu->type->ops->init_box(box);
    }
}

struct intel_uncore_box *uncore_pmu_to_box(struct intel_uncore_pmu *pmu, int cpu)
{
    struct intel_uncore_box *box = box_slot(pmu, cpu);
    if (box)
        return box;

    raw_spin_lock(&uncore_box_lock);
    if (!box_slot(pmu, cpu)) {
        list_for_each_entry(box, &pmu->box_list, list) {
            if (box->phys_id == uncore_phys_id(cpu)) {
                atomic_inc(&box->refcnt);
                box_slot(pmu, cpu) = box;
                break;
            }
        }
    }
    raw_spin_unlock(&uncore_box_lock);
    return box_slot(pmu, cpu);
}

struct intel_uncore_pmu *uncore_event_to_pmu(struct perf_event *event)
{
    return container_of(event->pmu, struct intel_uncore_pmu, pmu);
}

struct intel_uncore_box *uncore_event_bind_box(struct intel_uncore_pmu *pmu, struct perf_event *event)
{
    struct intel_uncore_box *box = uncore_pmu_to_box(pmu, event->cpu);
    if (!box || box->cpu < 0)
        return nullptr;
    // The box's counters are read on one CPU of the package; the event runs there.
    event->cpu = box->cpu;

    event->hw.idx = -1;
    event->hw.last_tag = ~0ULL;
    event->hw.extra_reg.idx = EXTRA_REG_NONE;
    event->hw.branch_reg.idx = EXTRA_REG_NONE;
    return box;
}

struct intel_uncore_box *uncore_event_to_box(struct perf_event *event)
{
    return uncore_pmu_to_box(uncore_event_to_pmu(event), raw_smp_processor_id());
}

// ---- Counting

void uncore_assign_hw_event(struct intel_uncore_box *box, struct perf_event *event, int idx)
{
    struct hw_perf_event *hwc = &event->hw;

    hwc->idx = idx;
    hwc->last_tag = ++box->tags[idx];
    if (idx == UNCORE_PMC_IDX_FIXED) {
        hwc->event_base = uncore_fixed_ctr(box);
        hwc->config_base = uncore_fixed_ctl(box);
        return;
    }
    hwc->config_base = uncore_event_ctl(box, idx);
    hwc->event_base = uncore_perf_ctr(box, idx);
}

void uncore_perf_event_update(struct intel_uncore_box *box, struct perf_event *event)
{
    int shift = 64 - (event->hw.idx >= UNCORE_PMC_IDX_FIXED ? uncore_fixed_ctr_bits(box) : uncore_perf_ctr_bits(box));
    u64 prev_count, new_count;

    // An update between the read and the exchange (the timer on this
    // CPU) makes the exchange return another value: read again.
    do {
        prev_count = (u64)local64_read(&event->hw.prev_count);
        new_count = uncore_read_counter(box, event);
    } while ((u64)local64_xchg(&event->hw.prev_count, (s64)new_count) != prev_count);

    // The counter is narrower than 64 bits: the shifts make a wrap between
    // the two reads come out as the right positive delta.
    s64 delta = (s64)((new_count << shift) - (prev_count << shift));
    delta = (s64)((u64)delta >> shift);
    local64_add(delta, &event->count);
}

enum hrtimer_restart uncore_pmu_hrtimer(struct hrtimer *hrtimer)
{
    struct intel_uncore_box *box = container_of(hrtimer, struct intel_uncore_box, hrtimer);

    if (!box->n_active || box->cpu != raw_smp_processor_id())
        return HRTIMER_NORESTART;

    unsigned long flags;
    local_irq_save(flags);
    struct perf_event *event;
    list_for_each_entry(event, &box->active_list, active_entry)
        uncore_perf_event_update(box, event);
    for (int bit = 0; bit < UNCORE_PMC_IDX_MAX; bit++)
        if (test_bit((unsigned long)bit, box->active_mask))
            uncore_perf_event_update(box, box->events[bit]);
    local_irq_restore(flags);

    hrtimer_forward_now(hrtimer, ns_to_ktime(box->hrtimer_duration));
    return HRTIMER_RESTART;
}

void uncore_pmu_start_hrtimer(struct intel_uncore_box *box)
{
    hrtimer_start(&box->hrtimer, ns_to_ktime(box->hrtimer_duration), HRTIMER_MODE_REL_PINNED);
}

void uncore_pmu_cancel_hrtimer(struct intel_uncore_box *box) { hrtimer_cancel(&box->hrtimer); }

// ---- Counter assignment

struct event_constraint *uncore_get_event_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    struct intel_uncore_type *type = box->pmu->type;

    if (type->ops->get_constraint) {
        struct event_constraint *c = type->ops->get_constraint(box, event);
        if (c)
            return c;
    }
    if (event->attr.config == UNCORE_FIXED_EVENT)
        return &constraint_fixed;
    if (type->constraints) {
        struct event_constraint *c;
        for_each_event_constraint(c, type->constraints)
            if ((event->hw.config & c->cmask) == c->code)
                return c;
    }
    return &type->unconstrainted;
}

void uncore_put_event_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    if (box->pmu->type->ops->put_constraint)
        box->pmu->type->ops->put_constraint(box, event);
}

int uncore_assign_events(struct intel_uncore_box *box, int assign[], int n)
{
    u64 used_mask = 0;
    int wmin = UNCORE_PMC_IDX_MAX, wmax = 0;
    int i, ret = 0;

    for (i = 0; i < n; i++) {
        struct event_constraint *c = uncore_get_event_constraint(box, box->event_list[i]);
        box->event_list[i]->hw.constraint = c;
        wmin = c->weight < wmin ? c->weight : wmin;
        wmax = c->weight > wmax ? c->weight : wmax;
    }

    // Fast path: every event keeps the counter it had.
    for (i = 0; i < n; i++) {
        struct hw_perf_event *hwc = &box->event_list[i]->hw;
        if (hwc->idx == -1)
            break;
        if (!(hwc->constraint->idxmsk64 & (1ULL << hwc->idx)))
            break;
        if (used_mask & (1ULL << hwc->idx))
            break;
        used_mask |= 1ULL << hwc->idx;
        if (assign)
            assign[i] = hwc->idx;
    }
    if (i != n)
        ret = perf_assign_events(box->event_list, n, wmin, wmax, assign);

    if (!assign || ret)
        for (i = 0; i < n; i++)
            uncore_put_event_constraint(box, box->event_list[i]);
    return ret ? -EINVAL : 0;
}

int uncore_collect_events(struct intel_uncore_box *box, struct perf_event *leader, bool dogrp)
{
    int max_count = box->pmu->type->num_counters;
    if (box->pmu->type->fixed_ctl)
        max_count++;
    if (box->n_events >= max_count)
        return -EINVAL;

    int n = box->n_events;
    if (is_uncore_event(leader))
        box->event_list[n++] = leader;
    if (!dogrp)
        return n;
    return collect_group_siblings(leader, box->event_list, n, max_count, is_uncore_event);
}

// ---- PMU callbacks

void uncore_pmu_event_start(struct perf_event *event, int)
{
    struct intel_uncore_box *box = uncore_event_to_box(event);
    int idx = event->hw.idx;

    if (WARN_ON_ONCE(!(event->hw.state & PERF_HES_STOPPED)))
        return;
    if (WARN_ON_ONCE(idx == -1 || idx >= UNCORE_PMC_IDX_MAX))
        return;

    event->hw.state = 0;
    box->events[idx] = event;
    box->n_active++;
    __set_bit((unsigned long)idx, box->active_mask);

    local64_set(&event->hw.prev_count, (s64)uncore_read_counter(box, event));
    uncore_enable_event(box, event);

    if (box->n_active == 1) {
        uncore_enable_box(box);
        uncore_pmu_start_hrtimer(box);
    }
}

void uncore_pmu_event_stop(struct perf_event *event, int flags)
{
    struct intel_uncore_box *box = uncore_event_to_box(event);
    struct hw_perf_event *hwc = &event->hw;

    if (hwc->idx >= 0 && hwc->idx < UNCORE_PMC_IDX_MAX &&
        __test_and_clear_bit((unsigned long)hwc->idx, box->active_mask)) {
        uncore_disable_event(box, event);
        box->n_active--;
        box->events[hwc->idx] = nullptr;
        WARN_ON_ONCE(hwc->state & PERF_HES_STOPPED);
        hwc->state |= PERF_HES_STOPPED;

        if (box->n_active == 0) {
            uncore_disable_box(box);
            uncore_pmu_cancel_hrtimer(box);
        }
    }

    if ((flags & PERF_EF_UPDATE) && !(hwc->state & PERF_HES_UPTODATE)) {
        // The event's last counts reach it before the counter is reused.
        uncore_perf_event_update(box, event);
        hwc->state |= PERF_HES_UPTODATE;
    }
}

int uncore_pmu_event_add(struct perf_event *event, int flags)
{
    struct intel_uncore_box *box = uncore_event_to_box(event);
    struct hw_perf_event *hwc = &event->hw;
    int assign[UNCORE_PMC_IDX_MAX];

    if (!box)
        return -ENODEV;

    int n = uncore_collect_events(box, event, false);
    if (n < 0)
        return n;

    hwc->state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
    if (!(flags & PERF_EF_START))
        hwc->state |= PERF_HES_ARCH;

    int ret = uncore_assign_events(box, assign, n);
    if (ret)
        return ret;

    // Stop the events that move to another counter, keeping their counts.
    for (int i = 0; i < box->n_events; i++) {
        struct perf_event *e = box->event_list[i];
        struct hw_perf_event *h = &e->hw;
        if (h->idx == assign[i] && h->last_tag == box->tags[assign[i]])
            continue;
        // A stopped event stays stopped.
        if (h->state & PERF_HES_STOPPED)
            h->state |= PERF_HES_ARCH;
        uncore_pmu_event_stop(e, PERF_EF_UPDATE);
    }

    // Program them (and the new one) on their counters.
    for (int i = 0; i < n; i++) {
        struct perf_event *e = box->event_list[i];
        struct hw_perf_event *h = &e->hw;
        if (h->idx != assign[i] || h->last_tag != box->tags[assign[i]])
            uncore_assign_hw_event(box, e, assign[i]);
        else if (i < box->n_events)
            continue;
        if (h->state & PERF_HES_ARCH)
            continue;
        uncore_pmu_event_start(e, 0);
    }
    box->n_events = n;
    return 0;
}

void uncore_pmu_event_del(struct perf_event *event, int)
{
    struct intel_uncore_box *box = uncore_event_to_box(event);

    uncore_pmu_event_stop(event, PERF_EF_UPDATE);

    for (int i = 0; i < box->n_events; i++) {
        if (event == box->event_list[i]) {
            uncore_put_event_constraint(box, event);
            while (++i < box->n_events)
                box->event_list[i - 1] = box->event_list[i];
            --box->n_events;
            break;
        }
    }
    event->hw.idx = -1;
    event->hw.last_tag = ~0ULL;
}

void uncore_pmu_event_read(struct perf_event *event)
{
    struct intel_uncore_box *box = uncore_event_to_box(event);
    uncore_perf_event_update(box, event);
}

// Whether the event's group fits on one box: tried on a scratch box
// (package -1), whose claims of shared registers are never recorded.
int uncore_validate_group(struct intel_uncore_pmu *pmu, struct perf_event *event)
{
    struct perf_event *leader = event->group_leader;
    int ret = -EINVAL;

    struct intel_uncore_box *fake_box = uncore_alloc_box(pmu->type, NUMA_NO_NODE);
    if (!fake_box)
        return -ENOMEM;
    fake_box->pmu = pmu;

    int n = uncore_collect_events(fake_box, leader, true);
    if (n < 0)
        goto out;
    fake_box->n_events = n;
    n = uncore_collect_events(fake_box, event, false);
    if (n < 0)
        goto out;
    fake_box->n_events = n;
    ret = uncore_assign_events(fake_box, nullptr, n);
out:
    kfree(fake_box);
    return ret;
}

int uncore_pmu_event_init(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;

    if ((int)event->attr.type != event->pmu->type)
        return -ENOENT;
    struct intel_uncore_pmu *pmu = uncore_event_to_pmu(event);
    // No box of this index has been found.
    if (pmu->func_id < 0)
        return -ENOENT;

    // Uncore counters see the whole package: no privilege filters, no
    // sampling (they have no interrupt), no per-task events.
    if (event->attr.exclude_user || event->attr.exclude_kernel || event->attr.exclude_hv ||
        event->attr.exclude_idle)
        return -EINVAL;
    if (event->attr.sample_period)
        return -EINVAL;
    if (event->cpu < 0)
        return -EINVAL;
    struct intel_uncore_box *box = uncore_event_bind_box(pmu, event);
    if (!box)
        return -EINVAL;

    if (event->attr.config == UNCORE_FIXED_EVENT) {
        if (!pmu->type->fixed_ctl)
            return -EINVAL;
        // Only box 0 of a single-fixed type has the fixed counter.
        if (pmu->type->single_fixed && pmu->pmu_idx > 0)
            return -EINVAL;
        hwc->config = 0ULL;
    } else {
        hwc->config = event->attr.config & pmu->type->event_mask;
        if (pmu->type->ops->hw_config) {
            int ret = pmu->type->ops->hw_config(box, event);
            if (ret)
                return ret;
        }
    }

    if (event->group_leader != event)
        return uncore_validate_group(pmu, event);
    return 0;
}

int uncore_pmu_register(struct intel_uncore_pmu *pmu)
{
    if (!pmu->type->pmu) {
        pmu->pmu = {};
        pmu->pmu.attr_groups = pmu->type->attr_groups;
        pmu->pmu.task_ctx_nr = perf_invalid_context;
        pmu->pmu.event_init = uncore_pmu_event_init;
        pmu->pmu.add = uncore_pmu_event_add;
        pmu->pmu.del = uncore_pmu_event_del;
        pmu->pmu.start = uncore_pmu_event_start;
        pmu->pmu.stop = uncore_pmu_event_stop;
        pmu->pmu.read = uncore_pmu_event_read;
    } else {
        pmu->pmu = *pmu->type->pmu;
        pmu->pmu.attr_groups = pmu->type->attr_groups;
    }

    if (pmu->type->num_boxes == 1) {
        if (strlen(pmu->type->name) > 0)
            snprintf(pmu->name, sizeof(pmu->name), "uncore_%s", pmu->type->name);
        else
            snprintf(pmu->name, sizeof(pmu->name), "uncore");
    } else {
        snprintf(pmu->name, sizeof(pmu->name), "uncore_%s_%d", pmu->type->name, pmu->pmu_idx);
    }
    return perf_pmu_register(&pmu->pmu, pmu->name, -1);
}

int uncore_types_init(struct intel_uncore_type **types)
{
    int i, ret = 0;
    for (i = 0; types[i]; i++) {
        ret = uncore_type_init(types[i]);
        if (ret)
            break;
    }
    if (ret)
        while (--i >= 0)
            uncore_type_exit(types[i]);
    return ret;
}

void uncore_types_exit(struct intel_uncore_type **types)
{
    for (int i = 0; types[i]; i++)
        uncore_type_exit(types[i]);
}

// ---- PCI boxes

int uncore_pci_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
    int phys_id = pcibus_to_physid[pdev->bus->number];
    if (phys_id < 0)
        return -ENODEV;

    int type_idx = UNCORE_PCI_DEV_TYPE(id->driver_data);
    int box_idx = UNCORE_PCI_DEV_IDX(id->driver_data);
    if (type_idx == UNCORE_EXTRA_PCI_DEV) {
        // A link's packet-filter function: used by its QPI box, no box.
        if (phys_id >= UNCORE_SOCKET_MAX || box_idx >= UNCORE_EXTRA_PCI_DEV_MAX)
            return -ENODEV;
        extra_pci_dev[phys_id][box_idx] = pdev;
        pci_set_drvdata(pdev, nullptr);
        return 0;
    }

    struct intel_uncore_type *type = pci_uncores[type_idx];
    struct intel_uncore_box *box = uncore_alloc_box(type, NUMA_NO_NODE);
    if (!box)
        return -ENOMEM;

    struct intel_uncore_pmu *pmu = &type->pmus[box_idx];
    if (pmu->func_id < 0)
        pmu->func_id = (int)pdev->devfn;
    else
        WARN_ON_ONCE(pmu->func_id != (int)pdev->devfn);

    box->phys_id = phys_id;
    box->pci_dev = pdev;
    box->pmu = pmu;
    uncore_box_init(box);
    pci_set_drvdata(pdev, box);

    raw_spin_lock(&uncore_box_lock);
    list_add_tail(&box->list, &pmu->box_list);
    raw_spin_unlock(&uncore_box_lock);
    return 0;
}

void uncore_pci_remove(struct pci_dev *pdev)
{
    auto *box = static_cast<struct intel_uncore_box *>(pci_get_drvdata(pdev));
    int phys_id = pcibus_to_physid[pdev->bus->number];

    if (!box) {
        int i = UNCORE_EXTRA_PCI_DEV_MAX;
        if (phys_id >= 0 && phys_id < UNCORE_SOCKET_MAX) {
            for (i = 0; i < UNCORE_EXTRA_PCI_DEV_MAX; i++) {
                if (extra_pci_dev[phys_id][i] == pdev) {
                    extra_pci_dev[phys_id][i] = nullptr;
                    break;
                }
            }
        }
        WARN_ON_ONCE(i >= UNCORE_EXTRA_PCI_DEV_MAX);
        return;
    }

    struct intel_uncore_pmu *pmu = box->pmu;
    if (WARN_ON_ONCE(phys_id != box->phys_id))
        return;

    pci_set_drvdata(pdev, nullptr);
    raw_spin_lock(&uncore_box_lock);
    list_del(&box->list);
    raw_spin_unlock(&uncore_box_lock);

    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (box_slot(pmu, (int)cpu) == box) {
            box_slot(pmu, (int)cpu) = nullptr;
            atomic_dec(&box->refcnt);
        }
    }
    WARN_ON_ONCE(atomic_read(&box->refcnt) != 1);
    kfree(box);
}

int snbep_pci2phy_map_init(int devid)
{
    struct pci_dev *ubox_dev = nullptr;
    int err = 0;

    while ((ubox_dev = pci_get_device(PCI_VENDOR_ID_INTEL, (unsigned)devid, ubox_dev))) {
        int bus = ubox_dev->bus->number;
        u32 nodeid, config;
        err = pci_read_config_dword(ubox_dev, SNBEP_CPUNODEID, &nodeid);
        if (err)
            break;
        err = pci_read_config_dword(ubox_dev, SNBEP_GIDNIDMAP, &config);
        if (err)
            break;
        // The package is the slot of the mapping that names this node.
        for (int i = 0; i < 8; i++) {
            if (nodeid == ((config >> (3 * i)) & 0x7)) {
                pcibus_to_physid[bus] = i;
                break;
            }
        }
    }

    if (!err) {
        // Buses without a U-box belong to the nearest one above them.
        int i = -1;
        for (int bus = 255; bus >= 0; bus--) {
            if (pcibus_to_physid[bus] >= 0)
                i = pcibus_to_physid[bus];
            else
                pcibus_to_physid[bus] = i;
        }
    }
    if (ubox_dev)
        pci_dev_put(ubox_dev);
    return err ? pcibios_err_to_errno(err) : 0;
}

int snb_pci2phy_map_init(int devid)
{
    struct pci_dev *dev = pci_get_device(PCI_VENDOR_ID_INTEL, (unsigned)devid, nullptr);
    if (!dev)
        return -ENOTTY;
    pcibus_to_physid[dev->bus->number] = 0;
    pci_dev_put(dev);
    return 0;
}

int uncore_pci_init(void)
{
    int ret = uncore_pci_model_setup();
    if (ret)
        return ret;
    if (!pci_uncores[0] || !uncore_pci_driver)
        return 0; // no PCI boxes on this model

    ret = uncore_types_init(pci_uncores);
    if (ret)
        return ret;
    uncore_pci_driver->probe = uncore_pci_probe;
    uncore_pci_driver->remove = uncore_pci_remove;
    ret = __pci_register_driver(uncore_pci_driver, nullptr, "perf_event_intel_uncore");
    if (ret == 0)
        pcidrv_registered = true;
    else
        uncore_types_exit(pci_uncores);
    return ret;
}

void uncore_pci_exit(void)
{
    if (pcidrv_registered) {
        pcidrv_registered = false;
        pci_unregister_driver(uncore_pci_driver);
        uncore_types_exit(pci_uncores);
    }
}

// ---- CPU hot-plug

void uncore_kfree_boxes(void)
{
    while (!list_empty(&boxes_to_free)) {
        struct intel_uncore_box *box = list_entry(boxes_to_free.next, struct intel_uncore_box, list);
        list_del(&box->list);
        kfree(box);
    }
}

void uncore_cpu_dying(int cpu)
{
    for (int i = 0; msr_uncores[i]; i++) {
        struct intel_uncore_type *type = msr_uncores[i];
        for (int j = 0; j < type->num_boxes; j++) {
            struct intel_uncore_pmu *pmu = &type->pmus[j];
            struct intel_uncore_box *box = box_slot(pmu, cpu);
            box_slot(pmu, cpu) = nullptr;
            if (box && atomic_dec_and_test(&box->refcnt))
                list_add(&box->list, &boxes_to_free);
        }
    }
}

void uncore_cpu_starting(int cpu)
{
    int phys_id = uncore_phys_id(cpu);

    for (int i = 0; msr_uncores[i]; i++) {
        struct intel_uncore_type *type = msr_uncores[i];
        for (int j = 0; j < type->num_boxes; j++) {
            struct intel_uncore_pmu *pmu = &type->pmus[j];
            struct intel_uncore_box *box = box_slot(pmu, cpu);
            // The package's first CPU brought its box along.
            if (box && box->phys_id >= 0) {
                uncore_box_init(box);
                continue;
            }
            unsigned k;
            for_each_online_cpu(k) {
                struct intel_uncore_box *exist = box_slot(pmu, (int)k);
                if (exist && exist->phys_id == phys_id) {
                    atomic_inc(&exist->refcnt);
                    box_slot(pmu, cpu) = exist;
                    if (box) {
                        list_add(&box->list, &boxes_to_free);
                        box = nullptr;
                    }
                    break;
                }
            }
            if (box) {
                box->phys_id = phys_id;
                uncore_box_init(box);
            }
        }
    }
}

int uncore_cpu_prepare(int cpu, int phys_id)
{
    for (int i = 0; msr_uncores[i]; i++) {
        struct intel_uncore_type *type = msr_uncores[i];
        for (int j = 0; j < type->num_boxes; j++) {
            struct intel_uncore_pmu *pmu = &type->pmus[j];
            if (pmu->func_id < 0)
                pmu->func_id = j;
            struct intel_uncore_box *box = uncore_alloc_box(type, NUMA_NO_NODE);
            if (!box)
                return -ENOMEM;
            box->pmu = pmu;
            box->phys_id = phys_id;
            box_slot(pmu, cpu) = box;
        }
    }
    return 0;
}

void uncore_event_exit_cpu(int cpu)
{
    if (!cpumask_test_and_clear_cpu((unsigned)cpu, &uncore_cpu_mask))
        return;

    // The package's next online CPU takes the events over.
    int phys_id = uncore_phys_id(cpu);
    int target = -1;
    unsigned i;
    for_each_online_cpu(i) {
        if ((int)i == cpu)
            continue;
        if (phys_id == uncore_phys_id((int)i)) {
            target = (int)i;
            break;
        }
    }
    if (target >= 0)
        cpumask_set_cpu((unsigned)target, &uncore_cpu_mask);

    uncore_change_context(msr_uncores, cpu, target);
    uncore_change_context(pci_uncores, cpu, target);
}

void uncore_event_init_cpu(int cpu)
{
    int phys_id = uncore_phys_id(cpu);
    unsigned i;
    for_each_cpu(i, &uncore_cpu_mask)
        if (phys_id == uncore_phys_id((int)i))
            return;

    cpumask_set_cpu((unsigned)cpu, &uncore_cpu_mask);
    uncore_change_context(msr_uncores, -1, cpu);
    uncore_change_context(pci_uncores, -1, cpu);
}

int uncore_cpu_notifier(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;

    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        uncore_cpu_prepare(cpu, -1);
        break;
    case CPU_STARTING:
        uncore_cpu_starting(cpu);
        break;
    case CPU_UP_CANCELED:
    case CPU_DYING:
        uncore_cpu_dying(cpu);
        break;
    case CPU_ONLINE:
    case CPU_DEAD:
        uncore_kfree_boxes();
        break;
    default:
        break;
    }

    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_DOWN_FAILED:
    case CPU_STARTING:
        uncore_event_init_cpu(cpu);
        break;
    case CPU_DOWN_PREPARE:
        uncore_event_exit_cpu(cpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

// ---- Start-up

int uncore_cpu_init(void)
{
    uncore_cpu_model_setup();
    return uncore_types_init(msr_uncores);
}

void uncore_cpumask_init(void)
{
    // Already done if an earlier start-up got this far.
    if (!cpumask_empty(&uncore_cpu_mask))
        return;

    // The hot-plug registration lock: no CPU comes or goes until the
    // notifier is in place.
    cpu_maps_update_begin();
    unsigned cpu;
    for_each_online_cpu(cpu) {
        int phys_id = uncore_phys_id((int)cpu);
        unsigned i;
        bool designated = false;
        for_each_cpu(i, &uncore_cpu_mask) {
            if (phys_id == uncore_phys_id((int)i)) {
                designated = true;
                break;
            }
        }
        if (designated)
            continue;
        uncore_cpu_prepare((int)cpu, phys_id);
        uncore_event_init_cpu((int)cpu);
    }
    on_each_cpu(uncore_cpu_setup, nullptr, 1);
    __register_cpu_notifier(&uncore_cpu_nb);
    cpu_maps_update_done();
}

int uncore_pmus_register(void)
{
    for (int i = 0; msr_uncores[i]; i++)
        for (int j = 0; j < msr_uncores[i]->num_boxes; j++)
            uncore_pmu_register(&msr_uncores[i]->pmus[j]);
    for (int i = 0; pci_uncores[i]; i++)
        for (int j = 0; j < pci_uncores[i]->num_boxes; j++)
            uncore_pmu_register(&pci_uncores[i]->pmus[j]);
    return 0;
}

int intel_uncore_init(void)
{
    if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
        return -ENODEV;
    if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
        return -ENODEV;

    int ret = uncore_pci_init();
    if (ret)
        return ret;
    ret = uncore_cpu_init();
    if (ret) {
        uncore_pci_exit();
        return ret;
    }
    uncore_cpumask_init();
    uncore_pmus_register();
    return 0;
}

} // extern "C"

device_initcall(intel_uncore_init);
