// The processor-independent half of the x86 core PMU driver: the "cpu" PMU
// (type 4) over the one `x86_pmu` record a vendor init fills at boot.  It
// owns the boot checks, event set-up and validation, the assignment of
// events to counters under their constraints, programming and reading the
// counters, transactions, the overflow NMI, the hotplug steps and the sysfs
// description of "cpu".
//
// Everything per CPU is touched only on that CPU, with interrupts disabled
// or from the NMI; the overflow path neither locks nor allocates.  The only
// lock, pmc_reserve_mutex, covers the first reservation of the counter
// MSRs and their last release.
#include "perf_event.h"

#ifndef TOVIX_HOST
#include <tovix/kprobes.h>
#endif
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/kstrtox.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/sched_clock.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/nmi.h>
#include <tovix/sched.h>
#include <tovix/uaccess.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/tsc.h>

struct x86_pmu x86_pmu;

// Every CPU's PMU starts enabled (nothing is programmed yet).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
DEFINE_PER_CPU(struct cpu_hw_events, cpu_hw_events) = {
    .events = {},
    .active_mask = {},
    .running = {},
    .enabled = 1,
};
#pragma GCC diagnostic pop
DEFINE_PER_CPU(u64, pmc_prev_left[X86_PMC_IDX_MAX]);

u64 hw_cache_event_ids[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX];
u64 hw_cache_extra_regs[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX];

struct event_constraint emptyconstraint = EVENT_CONSTRAINT(0, 0, 0);
struct event_constraint unconstrained;

namespace {

atomic_t active_events;
DEFINE_MUTEX(pmc_reserve_mutex);

struct pmu x86_core_pmu; // defined below, with its operations

bool x86_pmu_initialized() { return x86_pmu.handle_irq != nullptr; }

bool is_x86_event(struct perf_event *event) { return event->pmu == &x86_core_pmu; }

bool mask_test(const bitmap_word *mask, int bit) { return test_bit(bit, mask); }

} // namespace

extern "C" {

// ---- Counter reservation

bool reserve_pmc_hardware(void)
{
    int i;
    for (i = 0; i < x86_pmu.num_counters; i++) {
        if (!reserve_perfctr_nmi(x86_pmu_event_addr(i)))
            goto perfctr_fail;
    }
    for (i = 0; i < x86_pmu.num_counters; i++) {
        if (!reserve_evntsel_nmi(x86_pmu_config_addr(i)))
            goto eventsel_fail;
    }
    return true;

eventsel_fail:
    for (i--; i >= 0; i--)
        release_evntsel_nmi(x86_pmu_config_addr(i));
    i = x86_pmu.num_counters;
perfctr_fail:
    for (i--; i >= 0; i--)
        release_perfctr_nmi(x86_pmu_event_addr(i));
    return false;
}

void release_pmc_hardware(void)
{
    for (int i = 0; i < x86_pmu.num_counters; i++) {
        release_perfctr_nmi(x86_pmu_event_addr(i));
        release_evntsel_nmi(x86_pmu_config_addr(i));
    }
}

} // extern "C"

namespace {

void hw_perf_event_destroy(struct perf_event *)
{
    if (atomic_add_unless(&active_events, -1, 1))
        return;
    mutex_lock(&pmc_reserve_mutex);
    if (atomic_dec_and_test(&active_events)) {
        release_pmc_hardware();
        release_ds_buffers();
    }
    mutex_unlock(&pmc_reserve_mutex);
}


} // namespace

extern "C" {

// ---- Counting

u64 x86_perf_event_update(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    int shift = 64 - x86_pmu.cntval_bits;
    u64 prev_raw_count, new_raw_count;

    if (hwc->idx == INTEL_PMC_IDX_FIXED_BTS)
        return 0;

    // An NMI may update prev_count between our read of it and of the
    // counter: only the one that swaps its own pair in folds its delta.
    do {
        prev_raw_count = (u64)atomic64_read(&hwc->prev_count);
        new_raw_count = pmu_rdpmcl((u32)hwc->event_base_rdpmc);
    } while ((u64)pmu_atomic64_cmpxchg(&hwc->prev_count, (s64)prev_raw_count, (s64)new_raw_count) !=
             prev_raw_count);

    // The counter is cntval_bits wide: shift its top bit into the sign.
    s64 delta = (s64)((new_raw_count << shift) - (prev_raw_count << shift));
    delta >>= shift;

    atomic64_add(delta, &event->count);
    atomic64_sub(delta, &hwc->period_left);
    return new_raw_count;
}

int x86_perf_event_set_period(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    s64 left = atomic64_read(&hwc->period_left);
    s64 period = (s64)hwc->sample_period;
    int ret = 0, idx = hwc->idx;

    if (idx == INTEL_PMC_IDX_FIXED_BTS)
        return 0;

    // Far behind (the period shrank): start afresh.
    if (left <= -period) {
        left = period;
        atomic64_set(&hwc->period_left, left);
        hwc->last_period = (u64)period;
        ret = 1;
    }
    if (left <= 0) {
        left += period;
        atomic64_set(&hwc->period_left, left);
        hwc->last_period = (u64)period;
        ret = 1;
    }
    // A counter programmed to overflow at once may never raise it.
    if (left < 2)
        left = 2;
    if ((u64)left > x86_pmu.max_period)
        left = (s64)x86_pmu.max_period;

    (*this_cpu_ptr(&pmc_prev_left))[idx] = (u64)left;

    // The counter counts up to the overflow: start it at -left.
    atomic64_set(&hwc->prev_count, -left);
    pmu_wrmsrl((u32)hwc->event_base, (u64)(-left) & x86_pmu.cntval_mask);
    // Some models drop the first write after a reprogramming.
    if (x86_pmu.perfctr_second_write)
        pmu_wrmsrl((u32)hwc->event_base, (u64)(-left) & x86_pmu.cntval_mask);

    perf_event_update_userpage(event);
    return ret;
}

void x86_pmu_enable_all(int)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        if (!mask_test(cpuc->active_mask, idx))
            continue;
        __x86_pmu_enable_event(&cpuc->events[idx]->hw, ARCH_PERFMON_EVENTSEL_ENABLE);
    }
}

void x86_pmu_disable_all(void)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        if (!mask_test(cpuc->active_mask, idx))
            continue;
        u64 val = pmu_rdmsrl(x86_pmu_config_addr(idx));
        if (!(val & ARCH_PERFMON_EVENTSEL_ENABLE))
            continue;
        val &= ~ARCH_PERFMON_EVENTSEL_ENABLE;
        pmu_wrmsrl(x86_pmu_config_addr(idx), val);
    }
}

void x86_pmu_enable_event(struct perf_event *event)
{
    if (this_cpu_ptr(&cpu_hw_events)->enabled)
        __x86_pmu_enable_event(&event->hw, ARCH_PERFMON_EVENTSEL_ENABLE);
}

void x86_pmu_disable_event(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    pmu_wrmsrl((u32)hwc->config_base, hwc->config);
}

} // extern "C"

// ---- Event set-up

namespace {

// Takes the first extra register whose event matches config.
int x86_pmu_extra_regs(u64 config, struct perf_event *event)
{
    if (!x86_pmu.extra_regs)
        return 0;
    struct hw_perf_event_extra *reg = &event->hw.extra_reg;
    for (struct extra_reg *er = x86_pmu.extra_regs; er->msr; er++) {
        if (er->event != (config & er->config_mask))
            continue;
        if (event->attr.config1 & ~er->valid_mask)
            return -EINVAL;
        // The MSR probe at boot found it unwritable (a hypervisor, say).
        if (!er->extra_msr_access)
            return -ENXIO;
        reg->idx = er->idx;
        reg->config = event->attr.config1;
        reg->reg = er->msr;
        break;
    }
    return 0;
}

int set_ext_hw_attr(struct hw_perf_event *hwc, struct perf_event *event)
{
    struct perf_event_attr *attr = &event->attr;
    u64 config = attr->config;
    unsigned int cache_type = config & 0xff;
    if (cache_type >= PERF_COUNT_HW_CACHE_MAX)
        return -EINVAL;
    unsigned int cache_op = (config >> 8) & 0xff;
    if (cache_op >= PERF_COUNT_HW_CACHE_OP_MAX)
        return -EINVAL;
    unsigned int cache_result = (config >> 16) & 0xff;
    if (cache_result >= PERF_COUNT_HW_CACHE_RESULT_MAX)
        return -EINVAL;

    u64 val = hw_cache_event_ids[cache_type][cache_op][cache_result];
    if (val == 0)
        return -ENOENT;
    if (val == ~0ULL)
        return -EINVAL;
    hwc->config |= val;
    attr->config1 = hw_cache_extra_regs[cache_type][cache_op][cache_result];
    return x86_pmu_extra_regs(val, event);
}

bool has_branch_stack(struct perf_event *event) { return event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK; }

// A precise event on PEBS formats below 2 finds its IP through the LBR:
// the event's own branch filter must then be "any branch" at exactly its
// own privilege levels.
bool precise_br_compat(struct perf_event *event)
{
    u64 m = event->attr.branch_sample_type;
    if (!(m & PERF_SAMPLE_BRANCH_ANY))
        return false;
    u64 plm = 0;
    if (!event->attr.exclude_user)
        plm |= PERF_SAMPLE_BRANCH_USER;
    if (!event->attr.exclude_kernel)
        plm |= PERF_SAMPLE_BRANCH_KERNEL;
    return (m & (PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL)) == plm;
}

} // namespace

extern "C" {

int x86_setup_perfctr(struct perf_event *event)
{
    struct perf_event_attr *attr = &event->attr;
    struct hw_perf_event *hwc = &event->hw;

    if (!is_sampling_event(event)) {
        hwc->sample_period = x86_pmu.max_period;
        hwc->last_period = hwc->sample_period;
        atomic64_set(&hwc->period_left, (s64)hwc->sample_period);
    }

    if (attr->type == PERF_TYPE_RAW)
        return x86_pmu_extra_regs(event->attr.config, event);
    if (attr->type == PERF_TYPE_HW_CACHE)
        return set_ext_hw_attr(hwc, event);

    if (attr->config >= (u64)x86_pmu.max_events)
        return -EINVAL;
    u64 config = x86_pmu.event_map((int)attr->config);
    if (config == 0)
        return -ENOENT;
    if (config == ~0ULL)
        return -EINVAL;

    // Every branch at period 1 is branch tracing, which exists only for
    // user-mode branches.
    if (attr->config == PERF_COUNT_HW_BRANCH_INSTRUCTIONS && !attr->freq && hwc->sample_period == 1) {
        if (!x86_pmu.bts_active)
            return -EOPNOTSUPP;
        if (!attr->exclude_kernel)
            return -EOPNOTSUPP;
    }

    hwc->config |= config;
    return 0;
}

int x86_pmu_hw_config(struct perf_event *event)
{
    if (event->attr.precise_ip) {
        unsigned int precise = 0;
        if (x86_pmu.pebs_active && !x86_pmu.pebs_broken) {
            precise++;
            if (x86_pmu.lbr_nr)
                precise++;
        }
        if (event->attr.precise_ip > precise)
            return -EOPNOTSUPP;

        if (event->attr.precise_ip > 1 && x86_pmu.intel_cap.pebs_format < 2) {
            u64 *br_type = &event->attr.branch_sample_type;
            if (has_branch_stack(event)) {
                if (!precise_br_compat(event))
                    return -EOPNOTSUPP;
            } else {
                *br_type = PERF_SAMPLE_BRANCH_ANY;
                if (!event->attr.exclude_user)
                    *br_type |= PERF_SAMPLE_BRANCH_USER;
                if (!event->attr.exclude_kernel)
                    *br_type |= PERF_SAMPLE_BRANCH_KERNEL;
            }
        }
    }

    event->hw.config = ARCH_PERFMON_EVENTSEL_INT;
    if (!event->attr.exclude_user)
        event->hw.config |= ARCH_PERFMON_EVENTSEL_USR;
    if (!event->attr.exclude_kernel)
        event->hw.config |= ARCH_PERFMON_EVENTSEL_OS;
    if (event->attr.type == PERF_TYPE_RAW)
        event->hw.config |= event->attr.config & X86_RAW_EVENT_MASK;

    return x86_setup_perfctr(event);
}

} // extern "C"

namespace {

int __x86_pmu_event_init(struct perf_event *event)
{
    if (!x86_pmu_initialized())
        return -ENODEV;

    int err = 0;
    if (!atomic_inc_not_zero(&active_events)) {
        mutex_lock(&pmc_reserve_mutex);
        if (atomic_read(&active_events) == 0) {
            if (!reserve_pmc_hardware())
                err = -EBUSY;
            else
                reserve_ds_buffers();
        }
        if (!err)
            atomic_inc(&active_events);
        mutex_unlock(&pmc_reserve_mutex);
    }
    if (err)
        return err;

    event->destroy = hw_perf_event_destroy;
    event->hw.idx = -1;
    event->hw.last_cpu = -1;
    event->hw.last_tag = ~0ULL;
    event->hw.extra_reg.idx = EXTRA_REG_NONE;
    event->hw.branch_reg.idx = EXTRA_REG_NONE;

    return x86_pmu.hw_config(event);
}

// Appends leader (and with dogrp its enabled x86 siblings) to the CPU's
// event list; the new count, or -EINVAL past the counters there are.
int collect_events(struct cpu_hw_events *cpuc, struct perf_event *leader, bool dogrp)
{
    int max_count = x86_pmu.num_counters + x86_pmu.num_counters_fixed;
    int n = cpuc->n_events;

    if (is_x86_event(leader)) {
        if (n >= max_count)
            return -EINVAL;
        cpuc->event_list[n++] = leader;
    }
    if (!dogrp)
        return n;
    return collect_group_siblings(leader, cpuc->event_list, n, max_count, is_x86_event);
}

// A scratch CPU record: scheduling tests must never touch the live one.
struct cpu_hw_events *allocate_fake_cpuc()
{
    auto *cpuc = static_cast<struct cpu_hw_events *>(kzalloc(sizeof(struct cpu_hw_events), GFP_KERNEL_CTX));
    if (!cpuc)
        return nullptr;
    if (x86_pmu.extra_regs) {
        cpuc->shared_regs = allocate_shared_regs(raw_smp_processor_id());
        if (!cpuc->shared_regs) {
            kfree(cpuc);
            return nullptr;
        }
    }
    cpuc->is_fake = 1;
    return cpuc;
}

void free_fake_cpuc(struct cpu_hw_events *cpuc)
{
    kfree(cpuc->shared_regs);
    kfree(cpuc);
}

int validate_event(struct perf_event *event)
{
    struct cpu_hw_events *fake_cpuc = allocate_fake_cpuc();
    if (!fake_cpuc)
        return -ENOMEM;
    int ret = 0;
    struct event_constraint *c = x86_pmu.get_event_constraints(fake_cpuc, event);
    if (!c || !c->weight)
        ret = -EINVAL;
    if (x86_pmu.put_event_constraints)
        x86_pmu.put_event_constraints(fake_cpuc, event);
    free_fake_cpuc(fake_cpuc);
    return ret;
}

// Whether the new member fits with its leader and enabled siblings.
int validate_group(struct perf_event *event)
{
    struct perf_event *leader = event->group_leader;
    struct cpu_hw_events *fake_cpuc = allocate_fake_cpuc();
    if (!fake_cpuc)
        return -ENOMEM;

    int ret = -EINVAL;
    int n = collect_events(fake_cpuc, leader, true);
    if (n < 0)
        goto out;
    fake_cpuc->n_events = n;
    n = collect_events(fake_cpuc, event, false);
    if (n < 0)
        goto out;
    fake_cpuc->n_events = n;
    ret = x86_pmu.schedule_events(fake_cpuc, n, nullptr);
out:
    free_fake_cpuc(fake_cpuc);
    return ret ? -EINVAL : 0;
}

int x86_pmu_event_init(struct perf_event *event)
{
    switch (event->attr.type) {
    case PERF_TYPE_RAW:
    case PERF_TYPE_HARDWARE:
    case PERF_TYPE_HW_CACHE:
        break;
    default:
        return -ENOENT;
    }

    int err = __x86_pmu_event_init(event);
    if (!err) {
        if (event->group_leader != event)
            err = validate_group(event);
        else
            err = validate_event(event);
    }
    if (err && event->destroy) {
        event->destroy(event);
        event->destroy = nullptr;
    }
    return err;
}

} // namespace

// ---- Scheduling

namespace {

constexpr int SCHED_STATES_MAX = 2;

struct sched_state {
    int weight;
    int event;      // index in the event list
    int counter;    // first counter to try
    int unassigned; // events still to place
    u64 used;       // counters taken
};

struct perf_sched {
    int max_weight;
    int max_events;
    struct perf_event **events;
    struct sched_state state;
    int saved_states;
    struct sched_state saved[SCHED_STATES_MAX];
};

void perf_sched_init(struct perf_sched *sched, struct perf_event **events, int num, int wmin, int wmax)
{
    int idx;
    memset(sched, 0, sizeof(*sched));
    sched->max_events = num;
    sched->max_weight = wmax;
    sched->events = events;

    for (idx = 0; idx < num; idx++) {
        if (events[idx]->hw.constraint->weight == wmin)
            break;
    }
    sched->state.event = idx;
    sched->state.weight = wmin;
    sched->state.unassigned = num;
}

void perf_sched_save_state(struct perf_sched *sched)
{
    if (WARN_ON_ONCE(sched->saved_states >= SCHED_STATES_MAX))
        return;
    sched->saved[sched->saved_states] = sched->state;
    sched->saved_states++;
}

bool perf_sched_restore_state(struct perf_sched *sched)
{
    if (!sched->saved_states)
        return false;
    sched->saved_states--;
    sched->state = sched->saved[sched->saved_states];
    // Go on from the counter after the one this choice took.
    sched->state.used &= ~(1ULL << sched->state.counter);
    sched->state.counter++;
    return true;
}

bool __perf_sched_find_counter(struct perf_sched *sched)
{
    if (!sched->state.unassigned)
        return false;
    if (sched->state.event >= sched->max_events)
        return false;

    struct event_constraint *c = sched->events[sched->state.event]->hw.constraint;
    int idx;

    // Fixed counters first: they leave the general ones to others.
    if (c->idxmsk64 & (~0ULL << INTEL_PMC_IDX_FIXED)) {
        for (idx = INTEL_PMC_IDX_FIXED; idx < X86_PMC_IDX_MAX; idx++) {
            u64 bit = 1ULL << idx;
            if ((c->idxmsk64 & bit) && !(sched->state.used & bit)) {
                sched->state.used |= bit;
                goto done;
            }
        }
    }
    for (idx = sched->state.counter; idx < INTEL_PMC_IDX_FIXED; idx++) {
        u64 bit = 1ULL << idx;
        if ((c->idxmsk64 & bit) && !(sched->state.used & bit)) {
            sched->state.used |= bit;
            goto done;
        }
    }
    return false;

done:
    sched->state.counter = idx;
    if (c->overlap)
        perf_sched_save_state(sched);
    return true;
}

bool perf_sched_find_counter(struct perf_sched *sched)
{
    while (!__perf_sched_find_counter(sched)) {
        if (!perf_sched_restore_state(sched))
            return false;
    }
    return true;
}

// Moves to the next event of the current weight, or of the next weight.
bool perf_sched_next_event(struct perf_sched *sched)
{
    if (!sched->state.unassigned || !--sched->state.unassigned)
        return false;

    struct event_constraint *c;
    do {
        sched->state.event++;
        if (sched->state.event >= sched->max_events) {
            sched->state.event = 0;
            sched->state.weight++;
            if (sched->state.weight > sched->max_weight)
                return false;
        }
        c = sched->events[sched->state.event]->hw.constraint;
    } while (c->weight != sched->state.weight);

    sched->state.counter = 0;
    return true;
}

} // namespace

extern "C" {

int perf_assign_events(struct perf_event **events, int n, int wmin, int wmax, int *assign)
{
    struct perf_sched sched;
    perf_sched_init(&sched, events, n, wmin, wmax);
    do {
        if (!perf_sched_find_counter(&sched))
            break;
        if (assign)
            assign[sched.state.event] = sched.state.counter;
    } while (perf_sched_next_event(&sched));
    return sched.state.unassigned;
}

struct event_constraint *x86_get_event_constraints(struct cpu_hw_events *, struct perf_event *event)
{
    struct event_constraint *c;
    if (x86_pmu.event_constraints) {
        for_each_event_constraint(c, x86_pmu.event_constraints) {
            if ((event->hw.config & c->cmask) == c->code) {
                event->hw.flags |= c->flags;
                return c;
            }
        }
    }
    return &unconstrained;
}

int x86_schedule_events(struct cpu_hw_events *cpuc, int n, int *assign)
{
    struct event_constraint *c;
    struct hw_perf_event *hwc;
    u64 used_mask = 0;
    int i, wmin, wmax, unsched = 0;

    for (i = 0, wmin = X86_PMC_IDX_MAX, wmax = 0; i < n; i++) {
        c = x86_pmu.get_event_constraints(cpuc, cpuc->event_list[i]);
        cpuc->event_list[i]->hw.constraint = c;
        if (c->weight < wmin)
            wmin = c->weight;
        if (c->weight > wmax)
            wmax = c->weight;
    }

    // Fast path: every event keeps the counter it had.
    for (i = 0; i < n; i++) {
        hwc = &cpuc->event_list[i]->hw;
        c = hwc->constraint;
        if (hwc->idx == -1)
            break;
        if (!(c->idxmsk64 & (1ULL << hwc->idx)))
            break;
        if (used_mask & (1ULL << hwc->idx))
            break;
        used_mask |= 1ULL << hwc->idx;
        if (assign)
            assign[i] = hwc->idx;
    }

    if (i != n)
        unsched = perf_assign_events(cpuc->event_list, n, wmin, wmax, assign);

    if (!unsched && assign) {
        for (i = 0; i < n; i++)
            cpuc->event_list[i]->hw.flags |= PERF_X86_EVENT_COMMITTED;
    }
    // A trial, or a failure: release what the lookups reserved.
    if (!assign || unsched) {
        for (i = 0; i < n; i++) {
            struct perf_event *e = cpuc->event_list[i];
            if (e->hw.flags & PERF_X86_EVENT_COMMITTED)
                continue;
            if (x86_pmu.put_event_constraints)
                x86_pmu.put_event_constraints(cpuc, e);
        }
    }
    return unsched ? -EINVAL : 0;
}

} // extern "C"

// ---- Adding, enabling, starting

namespace {

void x86_assign_hw_event(struct perf_event *event, struct cpu_hw_events *cpuc, int i)
{
    struct hw_perf_event *hwc = &event->hw;
    hwc->idx = cpuc->assign[i];
    hwc->last_cpu = raw_smp_processor_id();
    hwc->last_tag = ++cpuc->tags[i];

    if (hwc->idx == INTEL_PMC_IDX_FIXED_BTS) {
        hwc->config_base = 0;
        hwc->event_base = 0;
    } else if (hwc->idx >= INTEL_PMC_IDX_FIXED) {
        hwc->config_base = MSR_ARCH_PERFMON_FIXED_CTR_CTRL;
        hwc->event_base = MSR_ARCH_PERFMON_FIXED_CTR0 + (hwc->idx - INTEL_PMC_IDX_FIXED);
        hwc->event_base_rdpmc = (int)((hwc->idx - INTEL_PMC_IDX_FIXED) | INTEL_PMC_FIXED_RDPMC_BASE);
    } else {
        hwc->config_base = x86_pmu_config_addr(hwc->idx);
        hwc->event_base = x86_pmu_event_addr(hwc->idx);
        hwc->event_base_rdpmc = x86_pmu_rdpmc_index(hwc->idx);
    }
}

// Whether the event still owns the counter it was last programmed on.
bool match_prev_assignment(struct hw_perf_event *hwc, struct cpu_hw_events *cpuc, int i)
{
    return hwc->idx == cpuc->assign[i] && hwc->last_cpu == raw_smp_processor_id() &&
           hwc->last_tag == cpuc->tags[i];
}

void x86_pmu_enable(struct pmu *)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    if (!x86_pmu_initialized())
        return;
    if (cpuc->enabled)
        return;

    int added = cpuc->n_added;
    if (cpuc->n_added) {
        int n_running = cpuc->n_events - cpuc->n_added;
        // Stop the running events that move to another counter first, so
        // that no two events share a counter for a moment.
        for (int i = 0; i < n_running; i++) {
            struct perf_event *event = cpuc->event_list[i];
            struct hw_perf_event *hwc = &event->hw;
            if (hwc->idx == -1 || match_prev_assignment(hwc, cpuc, i))
                continue;
            // A stopped event must stay stopped across the move.
            if (hwc->state & PERF_HES_STOPPED)
                hwc->state |= PERF_HES_ARCH;
            x86_pmu_stop(event, PERF_EF_UPDATE);
        }
        for (int i = 0; i < cpuc->n_events; i++) {
            struct perf_event *event = cpuc->event_list[i];
            struct hw_perf_event *hwc = &event->hw;
            if (!match_prev_assignment(hwc, cpuc, i))
                x86_assign_hw_event(event, cpuc, i);
            else if (i < n_running)
                continue;
            if (hwc->state & PERF_HES_ARCH)
                continue;
            x86_pmu_start(event, PERF_EF_RELOAD);
        }
        cpuc->n_added = 0;
        perf_events_lapic_init();
    }

    cpuc->enabled = 1;
    __asm__ __volatile__("" ::: "memory");
    x86_pmu.enable_all(added);
}

void x86_pmu_disable(struct pmu *)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    if (!x86_pmu_initialized())
        return;
    if (!cpuc->enabled)
        return;
    cpuc->n_added = 0;
    cpuc->enabled = 0;
    __asm__ __volatile__("" ::: "memory");
    x86_pmu.disable_all();
}

int x86_pmu_add(struct perf_event *event, int flags)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    struct hw_perf_event *hwc = &event->hw;
    int assign[X86_PMC_IDX_MAX];
    int n, n0, ret;

    perf_pmu_disable(event->pmu);
    n0 = cpuc->n_events;
    ret = n = collect_events(cpuc, event, false);
    if (ret < 0)
        goto out;

    hwc->state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
    if (!(flags & PERF_EF_START))
        hwc->state |= PERF_HES_ARCH;

    // In a transaction the whole group is tested at commit.
    if (!(cpuc->group_flag & PERF_EVENT_TXN)) {
        ret = x86_pmu.schedule_events(cpuc, n, assign);
        if (ret)
            goto out;
        memcpy(cpuc->assign, assign, n * sizeof(int));
    }

    cpuc->n_events = n;
    cpuc->n_added += n - n0;
    cpuc->n_txn += n - n0;
    ret = 0;
out:
    perf_pmu_enable(event->pmu);
    return ret;
}

void x86_pmu_del(struct perf_event *event, int)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    int i;

    event->hw.flags &= ~PERF_X86_EVENT_COMMITTED;

    // A cancelled transaction drops its events through n_txn.
    if (cpuc->group_flag & PERF_EVENT_TXN)
        return;

    x86_pmu_stop(event, PERF_EF_UPDATE);

    for (i = 0; i < cpuc->n_events; i++) {
        if (event == cpuc->event_list[i])
            break;
    }
    if (WARN_ON_ONCE(i == cpuc->n_events))
        return;

    if (i >= cpuc->n_events - cpuc->n_added)
        --cpuc->n_added;
    if (x86_pmu.put_event_constraints)
        x86_pmu.put_event_constraints(cpuc, event);
    while (++i < cpuc->n_events)
        cpuc->event_list[i - 1] = cpuc->event_list[i];
    --cpuc->n_events;

    perf_event_update_userpage(event);
}

void x86_pmu_start_txn(struct pmu *pmu)
{
    perf_pmu_disable(pmu);
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    cpuc->group_flag |= PERF_EVENT_TXN;
    cpuc->n_txn = 0;
}

void x86_pmu_cancel_txn(struct pmu *pmu)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    cpuc->group_flag &= ~PERF_EVENT_TXN;
    cpuc->n_added -= cpuc->n_txn;
    cpuc->n_events -= cpuc->n_txn;
    perf_pmu_enable(pmu);
}

int x86_pmu_commit_txn(struct pmu *pmu)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    int assign[X86_PMC_IDX_MAX];

    if (!x86_pmu_initialized())
        return -EAGAIN;

    int n = cpuc->n_events;
    int ret = x86_pmu.schedule_events(cpuc, n, assign);
    if (ret)
        return ret;
    memcpy(cpuc->assign, assign, n * sizeof(int));
    cpuc->group_flag &= ~PERF_EVENT_TXN;
    perf_pmu_enable(pmu);
    return 0;
}

int x86_pmu_event_idx(struct perf_event *event)
{
    int idx = event->hw.idx;
    if (!x86_pmu.attr_rdpmc)
        return 0;
    if (x86_pmu.num_counters_fixed && idx >= INTEL_PMC_IDX_FIXED) {
        idx -= INTEL_PMC_IDX_FIXED;
        idx |= 1 << 30;
    }
    return idx + 1;
}

void x86_pmu_flush_branch_stack(void)
{
    if (x86_pmu.flush_branch_stack)
        x86_pmu.flush_branch_stack();
}

void x86_pmu_del_op(struct perf_event *event, int flags) { x86_pmu_del(event, flags); }

} // namespace

extern "C" {

void x86_pmu_start(struct perf_event *event, int flags)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    int idx = event->hw.idx;

    if (WARN_ON_ONCE(!(event->hw.state & PERF_HES_STOPPED)))
        return;
    if (WARN_ON_ONCE(idx == -1))
        return;
    if (flags & PERF_EF_RELOAD) {
        WARN_ON_ONCE(!(event->hw.state & PERF_HES_UPTODATE));
        x86_perf_event_set_period(event);
    }

    event->hw.state = 0;
    cpuc->events[idx] = event;
    __set_bit(idx, cpuc->active_mask);
    __set_bit(idx, cpuc->running);
    x86_pmu.enable(event);
    perf_event_update_userpage(event);
}

void x86_pmu_stop(struct perf_event *event, int flags)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    struct hw_perf_event *hwc = &event->hw;

    // An event added but never enabled has no counter yet.
    if (hwc->idx >= 0 && __test_and_clear_bit(hwc->idx, cpuc->active_mask)) {
        x86_pmu.disable(event);
        cpuc->events[hwc->idx] = nullptr;
        WARN_ON_ONCE(hwc->state & PERF_HES_STOPPED);
        hwc->state |= PERF_HES_STOPPED;
    }
    if ((flags & PERF_EF_UPDATE) && !(hwc->state & PERF_HES_UPTODATE)) {
        // Drain the count the counter still holds.
        x86_perf_event_update(event);
        hwc->state |= PERF_HES_UPTODATE;
    }
}

void x86_pmu_read(struct perf_event *event) { x86_perf_event_update(event); }

// ---- Overflow

int x86_pmu_handle_irq(struct pt_regs *regs)
{
    struct perf_sample_data data;
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    int handled = 0;

    // Some models mask the vector after delivery: unmask it first.
    pmu_apic_write_lvtpc(APIC_DM_NMI);

    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        if (!mask_test(cpuc->active_mask, idx)) {
            // A counter stopped just before its NMI arrived: the NMI is
            // still ours.
            if (__test_and_clear_bit(idx, cpuc->running))
                handled++;
            continue;
        }

        struct perf_event *event = cpuc->events[idx];
        u64 val = x86_perf_event_update(event);
        // The top bit still set: this counter has not wrapped.
        if (val & (1ULL << (x86_pmu.cntval_bits - 1)))
            continue;

        handled++;
        perf_sample_data_init(&data, 0, event->hw.last_period);
        if (!x86_perf_event_set_period(event))
            continue;
        if (perf_event_overflow(event, &data, regs))
            x86_pmu_stop(event, 0);
    }

    if (handled)
        pmu_count_pmi();
    return handled;
}

} // extern "C"

namespace {

int perf_event_nmi_handler(unsigned int, struct pt_regs *regs)
{
    // With no events the counters are not ours to claim.
    if (!atomic_read(&active_events))
        return NMI_DONE;

    u64 start_clock = sched_clock();
    int ret = x86_pmu.handle_irq(regs);
    u64 finish_clock = sched_clock();
    perf_sample_event_took(finish_clock - start_clock);
    return ret;
}
#ifndef TOVIX_HOST
// Runs from the NMI path, which a probe may not interrupt.
NOKPROBE_SYMBOL(perf_event_nmi_handler);
#endif

// ---- sysfs of "cpu"

ssize_t get_attr_rdpmc(struct device *, struct device_attribute *, char *buf)
{
    return snprintf(buf, 40, "%d\n", x86_pmu.attr_rdpmc);
}

void change_rdpmc(void *info) { pmu_cr4_set_pce(info != nullptr); }

ssize_t set_attr_rdpmc(struct device *, struct device_attribute *, const char *buf, size_t count)
{
    unsigned long val;
    int ret = kstrtoul(buf, 0, &val);
    if (ret)
        return ret;
    if (x86_pmu.attr_rdpmc_broken)
        return -ENOTSUPP;
    if (!!val != !!x86_pmu.attr_rdpmc) {
        x86_pmu.attr_rdpmc = !!val;
        on_each_cpu(change_rdpmc, val ? (void *)1 : nullptr, 1);
    }
    return (ssize_t)count;
}

struct device_attribute dev_attr_rdpmc = {
    .attr = {.name = "rdpmc", .mode = 0600},
    .show = get_attr_rdpmc,
    .store = set_attr_rdpmc,
};

struct attribute *x86_pmu_attrs[] = {&dev_attr_rdpmc.attr, nullptr};

struct attribute_group x86_pmu_attr_group = {
    .name = nullptr, .is_visible = nullptr, .attrs = x86_pmu_attrs, .bin_attrs = nullptr};

struct attribute_group x86_pmu_format_group = {
    .name = "format", .is_visible = nullptr, .attrs = nullptr, .bin_attrs = nullptr};

EVENT_ATTR(cpu-cycles, CPU_CYCLES);
EVENT_ATTR(instructions, INSTRUCTIONS);
EVENT_ATTR(cache-references, CACHE_REFERENCES);
EVENT_ATTR(cache-misses, CACHE_MISSES);
EVENT_ATTR(branch-instructions, BRANCH_INSTRUCTIONS);
EVENT_ATTR(branch-misses, BRANCH_MISSES);
EVENT_ATTR(bus-cycles, BUS_CYCLES);
EVENT_ATTR(stalled-cycles-frontend, STALLED_CYCLES_FRONTEND);
EVENT_ATTR(stalled-cycles-backend, STALLED_CYCLES_BACKEND);
EVENT_ATTR(ref-cycles, REF_CPU_CYCLES);

struct attribute *const generic_events_attr[] = {
    EVENT_PTR(CPU_CYCLES),
    EVENT_PTR(INSTRUCTIONS),
    EVENT_PTR(CACHE_REFERENCES),
    EVENT_PTR(CACHE_MISSES),
    EVENT_PTR(BRANCH_INSTRUCTIONS),
    EVENT_PTR(BRANCH_MISSES),
    EVENT_PTR(BUS_CYCLES),
    EVENT_PTR(STALLED_CYCLES_FRONTEND),
    EVENT_PTR(STALLED_CYCLES_BACKEND),
    EVENT_PTR(REF_CPU_CYCLES),
    nullptr,
};

// The working copy boot filters (each boot starts from the full list).
struct attribute *events_attr[sizeof(generic_events_attr) / sizeof(generic_events_attr[0])];
struct attribute *empty_attrs;

struct attribute_group x86_pmu_events_group = {
    .name = "events", .is_visible = nullptr, .attrs = events_attr, .bin_attrs = nullptr};

const struct attribute_group *x86_pmu_attr_groups[] = {
    &x86_pmu_attr_group,
    &x86_pmu_format_group,
    &x86_pmu_events_group,
    nullptr,
};

struct perf_pmu_events_attr *to_events_attr(struct attribute *a)
{
    return container_of(a, struct perf_pmu_events_attr, attr.attr);
}

// Removes generic events the vendor does not map; later entries move up
// and keep their own ids.
void filter_events(struct attribute **attrs)
{
    for (int i = 0; attrs[i]; i++) {
        struct perf_pmu_events_attr *pmu_attr = to_events_attr(attrs[i]);
        if (pmu_attr->event_str)
            continue;
        if (pmu_attr->id < (u64)x86_pmu.max_events && x86_pmu.event_map((int)pmu_attr->id))
            continue;
        for (int j = i; attrs[j]; j++)
            attrs[j] = attrs[j + 1];
        i--;
    }
}

// A new list: a's entries then b's.
struct attribute **merge_attr(struct attribute **a, struct attribute **b)
{
    int i, j = 0;
    for (i = 0; a[i]; i++)
        j++;
    for (i = 0; b[i]; i++)
        j++;
    j++;
    auto **new_list = static_cast<struct attribute **>(kmalloc(sizeof(struct attribute *) * j, GFP_KERNEL_CTX));
    if (!new_list)
        return nullptr;
    j = 0;
    for (i = 0; a[i]; i++)
        new_list[j++] = a[i];
    for (i = 0; b[i]; i++)
        new_list[j++] = b[i];
    new_list[j] = nullptr;
    return new_list;
}

// ---- Boot

void pmu_check_apic()
{
    if (pmu_have_lapic())
        return;
    x86_pmu.apic = 0;
    pr_info("no APIC, boot with the \"lapic\" boot parameter to force-enable it.\n");
    pr_info("no hardware sampling interrupt available.\n");
    // Counting still works; sampling needs the interrupt.
    x86_core_pmu.capabilities |= PERF_PMU_CAP_NO_INTERRUPT;
}

// Emulators and some hypervisors offer the MSRs without counters behind
// them; firmware may also leave counters running.
bool check_hw_exists()
{
    u64 val, val_fail = 0, val_new = ~0ULL;
    int i, ret = 0, bios_fail = 0;
    u32 reg, reg_fail = 0;

    for (i = 0; i < x86_pmu.num_counters; i++) {
        reg = x86_pmu_config_addr(i);
        ret = pmu_rdmsrl_safe(reg, &val);
        if (ret)
            goto msr_fail;
        if (val & ARCH_PERFMON_EVENTSEL_ENABLE) {
            bios_fail = 1;
            val_fail = val;
            reg_fail = reg;
        }
    }

    if (x86_pmu.num_counters_fixed) {
        reg = MSR_ARCH_PERFMON_FIXED_CTR_CTRL;
        ret = pmu_rdmsrl_safe(reg, &val);
        if (ret)
            goto msr_fail;
        for (i = 0; i < x86_pmu.num_counters_fixed; i++) {
            if (val & (0x03ULL << (i * 4))) {
                bios_fail = 1;
                val_fail = val;
                reg_fail = reg;
            }
        }
    }

    // A register that only reads 0 is not a counter.
    reg = x86_pmu_event_addr(0);
    if (pmu_rdmsrl_safe(reg, &val))
        goto msr_fail;
    val ^= 0xffffULL;
    ret = pmu_wrmsrl_safe(reg, val);
    ret |= pmu_rdmsrl_safe(reg, &val_new);
    if (ret || val != val_new)
        goto msr_fail;

    if (bios_fail) {
        pr_cont("Broken BIOS detected, complain to your hardware vendor.\n");
        pr_err("[Firmware Bug]: the BIOS has corrupted hw-PMU resources (MSR %x is %llx)\n", reg_fail,
               (unsigned long long)val_fail);
    }
    return true;

msr_fail:
    pr_cont("Broken PMU hardware detected, using software events only.\n");
    pr_err("Failed to access perfctr msr (MSR %x is %llx)\n", reg, (unsigned long long)val_new);
    return false;
}

int x86_pmu_notifier(struct notifier_block *, unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned int)(unsigned long)hcpu;
    struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
    int ret = NOTIFY_OK;

    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        cpuc->kfree_on_online = nullptr;
        if (x86_pmu.cpu_prepare)
            ret = x86_pmu.cpu_prepare((int)cpu);
        break;
    case CPU_STARTING:
        if (x86_pmu.attr_rdpmc)
            pmu_cr4_set_pce(true);
        if (x86_pmu.cpu_starting)
            x86_pmu.cpu_starting((int)cpu);
        break;
    case CPU_ONLINE:
        kfree(cpuc->kfree_on_online);
        cpuc->kfree_on_online = nullptr;
        break;
    case CPU_DYING:
        if (x86_pmu.cpu_dying)
            x86_pmu.cpu_dying((int)cpu);
        break;
    case CPU_UP_CANCELED:
    case CPU_DEAD:
        if (x86_pmu.cpu_dead)
            x86_pmu.cpu_dead((int)cpu);
        break;
    default:
        break;
    }
    return ret;
}

struct notifier_block x86_pmu_notifier_nb = {.notifier_call = x86_pmu_notifier, .next = nullptr, .priority = 20};
bool x86_pmu_notifier_registered;

} // namespace

// The "cpu" PMU.
namespace {
struct pmu x86_core_pmu_init()
{
    struct pmu p = {};
    p.attr_groups = x86_pmu_attr_groups;
    p.pmu_enable = x86_pmu_enable;
    p.pmu_disable = x86_pmu_disable;
    p.event_init = x86_pmu_event_init;
    p.add = x86_pmu_add;
    p.del = x86_pmu_del_op;
    p.start = x86_pmu_start;
    p.stop = x86_pmu_stop;
    p.read = x86_pmu_read;
    p.start_txn = x86_pmu_start_txn;
    p.commit_txn = x86_pmu_commit_txn;
    p.cancel_txn = x86_pmu_cancel_txn;
    p.event_idx = x86_pmu_event_idx;
    p.flush_branch_stack = x86_pmu_flush_branch_stack;
    return p;
}
} // namespace

extern "C" {

ssize_t events_sysfs_show(struct device *, struct device_attribute *attr, char *page)
{
    struct perf_pmu_events_attr *pmu_attr = container_of(attr, struct perf_pmu_events_attr, attr);
    if (pmu_attr->event_str)
        return sprintf(page, "%s", pmu_attr->event_str);
    u64 config = x86_pmu.event_map((int)pmu_attr->id);
    return x86_pmu.events_sysfs_show(page, config);
}

ssize_t x86_event_sysfs_show(char *page, u64 config, u64 event)
{
    u64 umask = (config & ARCH_PERFMON_EVENTSEL_UMASK) >> 8;
    u64 cmask = (config & ARCH_PERFMON_EVENTSEL_CMASK) >> 24;
    bool edge = config & ARCH_PERFMON_EVENTSEL_EDGE;
    bool pc = config & ARCH_PERFMON_EVENTSEL_PIN_CONTROL;
    bool any = config & ARCH_PERFMON_EVENTSEL_ANY;
    bool inv = config & ARCH_PERFMON_EVENTSEL_INV;
    ssize_t ret;

    ret = sprintf(page, "event=0x%02llx", (unsigned long long)event);
    if (umask)
        ret += sprintf(page + ret, ",umask=0x%02llx", (unsigned long long)umask);
    if (edge)
        ret += sprintf(page + ret, ",edge");
    if (pc)
        ret += sprintf(page + ret, ",pc");
    if (any)
        ret += sprintf(page + ret, ",any");
    if (inv)
        ret += sprintf(page + ret, ",inv");
    if (cmask)
        ret += sprintf(page + ret, ",cmask=0x%02llx", (unsigned long long)cmask);
    ret += sprintf(page + ret, "\n");
    return ret;
}

int init_hw_perf_events(void)
{
    int err;

    pr_info("Performance Events: ");

    switch (boot_cpu_data.x86_vendor) {
    case X86_VENDOR_INTEL:
        err = intel_pmu_init();
        break;
    case X86_VENDOR_AMD:
        err = amd_pmu_init();
        break;
    default:
        err = -ENOTSUPP;
        break;
    }
    if (err != 0) {
        pr_cont("no PMU driver, software events only.\n");
        // A vendor init may have filled part of the record before refusing.
        memset(&x86_pmu, 0, sizeof(x86_pmu));
        return 0;
    }

    x86_core_pmu = x86_core_pmu_init();
    pmu_check_apic();

    // Software events keep working without the counters; nothing of the
    // record may describe counters that are not there (the control page
    // reads its width).
    if (!check_hw_exists()) {
        memset(&x86_pmu, 0, sizeof(x86_pmu));
        return 0;
    }

    pr_cont("%s PMU driver.\n", x86_pmu.name);

    x86_pmu.attr_rdpmc = 1;

    for (struct x86_pmu_quirk *quirk = x86_pmu.quirks; quirk; quirk = quirk->next)
        quirk->func();

    if (!x86_pmu.intel_ctrl)
        x86_pmu.intel_ctrl = (1ULL << x86_pmu.num_counters) - 1;

    perf_events_lapic_init();
    register_nmi_handler(NMI_LOCAL, perf_event_nmi_handler, 0, "PMI");

    unconstrained = (struct event_constraint)__EVENT_CONSTRAINT(0, (1ULL << x86_pmu.num_counters) - 1, 0,
                                                                x86_pmu.num_counters, 0, 0);

    x86_pmu_format_group.attrs = x86_pmu.format_attrs;

    memcpy(events_attr, generic_events_attr, sizeof(events_attr));
    x86_pmu_events_group.attrs = x86_pmu.event_attrs ? x86_pmu.event_attrs : events_attr;
    if (!x86_pmu.events_sysfs_show)
        x86_pmu_events_group.attrs = &empty_attrs;
    else
        filter_events(x86_pmu_events_group.attrs);

    if (x86_pmu.cpu_events) {
        struct attribute **tmp = merge_attr(x86_pmu_events_group.attrs, x86_pmu.cpu_events);
        if (!WARN_ON(!tmp))
            x86_pmu_events_group.attrs = tmp;
    }

    pr_info("... version:                %d\n", x86_pmu.version);
    pr_info("... bit width:              %d\n", x86_pmu.cntval_bits);
    pr_info("... generic registers:      %d\n", x86_pmu.num_counters);
    pr_info("... value mask:             %016llx\n", (unsigned long long)x86_pmu.cntval_mask);
    pr_info("... max period:             %016llx\n", (unsigned long long)x86_pmu.max_period);
    pr_info("... fixed-purpose events:   %d\n", x86_pmu.num_counters_fixed);
    pr_info("... event mask:             %016llx\n", (unsigned long long)x86_pmu.intel_ctrl);

    perf_pmu_register(&x86_core_pmu, "cpu", PERF_TYPE_RAW);

    // The boot CPU runs the steps a CPU coming up later gets from the
    // notifier.
    get_online_cpus();
    unsigned int cpu = (unsigned int)raw_smp_processor_id();
    x86_pmu_notifier(&x86_pmu_notifier_nb, CPU_UP_PREPARE, (void *)(unsigned long)cpu);
    unsigned long flags;
    local_irq_save(flags);
    x86_pmu_notifier(&x86_pmu_notifier_nb, CPU_STARTING, (void *)(unsigned long)cpu);
    local_irq_restore(flags);
    x86_pmu_notifier(&x86_pmu_notifier_nb, CPU_ONLINE, (void *)(unsigned long)cpu);
    if (!x86_pmu_notifier_registered) {
        register_cpu_notifier(&x86_pmu_notifier_nb);
        x86_pmu_notifier_registered = true;
    }
    put_online_cpus();

    return 0;
}

// ---- Entry points for the rest of the kernel

void perf_events_lapic_init(void)
{
    if (!x86_pmu.apic || !x86_pmu_initialized())
        return;
    pmu_apic_write_lvtpc(APIC_DM_NMI);
}

void arch_perf_update_userpage(struct perf_event_mmap_page *userpg, u64 now)
{
    userpg->cap_user_time = 0;
    userpg->cap_user_time_zero = 0;
    userpg->cap_user_rdpmc = x86_pmu.attr_rdpmc ? 1 : 0;
    userpg->pmc_width = (u16)x86_pmu.cntval_bits;

    if (!sched_clock_stable())
        return;

    struct cyc2ns_data *data = cyc2ns_read_begin();
    userpg->cap_user_time = 1;
    userpg->time_mult = data->cyc2ns_mul;
    userpg->time_shift = (u16)data->cyc2ns_shift;
    userpg->time_offset = data->cyc2ns_offset - now;
    userpg->cap_user_time_zero = 1;
    userpg->time_zero = data->cyc2ns_offset;
    cyc2ns_read_end(data);
}

void perf_check_microcode(void)
{
    if (x86_pmu.check_microcode)
        x86_pmu.check_microcode();
}

void perf_get_x86_pmu_capability(struct x86_pmu_capability *cap)
{
    if (!x86_pmu_initialized()) {
        memset(cap, 0, sizeof(*cap));
        return;
    }
    cap->version = x86_pmu.version;
    cap->num_counters_gp = x86_pmu.num_counters;
    cap->num_counters_fixed = x86_pmu.num_counters_fixed;
    cap->bit_width_gp = x86_pmu.cntval_bits;
    cap->bit_width_fixed = x86_pmu.cntval_bits;
    cap->events_mask = x86_pmu.events_maskl;
    cap->events_mask_len = x86_pmu.events_mask_len;
}

void perf_event_print_debug(void)
{
    if (!x86_pmu.num_counters)
        return;

    unsigned long flags;
    local_irq_save(flags);

    int cpu = raw_smp_processor_id();
    struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
    u64 *prev_left = per_cpu(pmc_prev_left, cpu);

    if (x86_pmu.version >= 2) {
        u64 ctrl = pmu_rdmsrl(MSR_CORE_PERF_GLOBAL_CTRL);
        u64 status = pmu_rdmsrl(MSR_CORE_PERF_GLOBAL_STATUS);
        u64 overflow = pmu_rdmsrl(MSR_CORE_PERF_GLOBAL_OVF_CTRL);
        u64 fixed = pmu_rdmsrl(MSR_ARCH_PERFMON_FIXED_CTR_CTRL);
        u64 pebs = pmu_rdmsrl(MSR_IA32_PEBS_ENABLE);
        pr_info("\n");
        pr_info("CPU#%d: ctrl:       %016llx\n", cpu, (unsigned long long)ctrl);
        pr_info("CPU#%d: status:     %016llx\n", cpu, (unsigned long long)status);
        pr_info("CPU#%d: overflow:   %016llx\n", cpu, (unsigned long long)overflow);
        pr_info("CPU#%d: fixed:      %016llx\n", cpu, (unsigned long long)fixed);
        pr_info("CPU#%d: pebs:       %016llx\n", cpu, (unsigned long long)pebs);
    }
    u64 active = (u64)cpuc->active_mask[0];
    if (sizeof(bitmap_word) < sizeof(u64))
        active |= (u64)cpuc->active_mask[1] << 32;
    pr_info("CPU#%d: active:     %016llx\n", cpu, (unsigned long long)active);

    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        u64 pmc_ctrl = pmu_rdmsrl(x86_pmu_config_addr(idx));
        u64 pmc_count = pmu_rdmsrl(x86_pmu_event_addr(idx));
        pr_info("CPU#%d:   gen-PMC%d ctrl:  %016llx\n", cpu, idx, (unsigned long long)pmc_ctrl);
        pr_info("CPU#%d:   gen-PMC%d count: %016llx\n", cpu, idx, (unsigned long long)pmc_count);
        pr_info("CPU#%d:   gen-PMC%d left:  %016llx\n", cpu, idx, (unsigned long long)prev_left[idx]);
    }
    for (int idx = 0; idx < x86_pmu.num_counters_fixed; idx++) {
        u64 pmc_count = pmu_rdmsrl(MSR_ARCH_PERFMON_FIXED_CTR0 + idx);
        pr_info("CPU#%d: fixed-PMC%d count: %016llx\n", cpu, idx, (unsigned long long)pmc_count);
    }
    local_irq_restore(flags);
}

} // extern "C"

namespace {

// The sample's own mark of a virtual-8086 frame (EFLAGS bit 5, unused by
// the processor), and the processor's.
constexpr unsigned long PERF_EFLAGS_VM = 1UL << 5;
constexpr unsigned long X86_EFLAGS_VM_FLAG = 1UL << 17;
// The user address limit: a frame must lie wholly below it.
constexpr unsigned long USER_ADDR_LIMIT = 0xC0000000UL;

// The user stack's frame-pointer record.
struct user_stack_frame {
    u32 next_frame;
    u32 return_address;
};

bool valid_user_frame(unsigned long fp, unsigned long size)
{
    return fp < USER_ADDR_LIMIT && size <= USER_ADDR_LIMIT - fp;
}

} // namespace

extern "C" {

// May run in NMI context: user memory only through the NMI-safe copy.
void perf_callchain_user(struct perf_callchain_entry *entry, struct pt_regs *regs)
{
    // A guest's stack is not ours to walk.
    if (perf_guest_cbs && perf_guest_cbs->is_in_guest())
        return;
    // Virtual-8086 code has no frame chain we understand.
    if (regs->flags & (X86_EFLAGS_VM_FLAG | PERF_EFLAGS_VM))
        return;

    unsigned long fp = regs->bp;
    perf_callchain_store(entry, regs->ip);
    if (!get_current()->mm)
        return;

    while (entry->nr < PERF_MAX_STACK_DEPTH) {
        struct user_stack_frame frame = {0, 0};
        if (!valid_user_frame(fp, sizeof(frame)))
            break;
        if (copy_from_user_nmi(&frame, reinterpret_cast<const void __user *>(fp), sizeof(frame)))
            break;
        perf_callchain_store(entry, frame.return_address);
        fp = frame.next_frame;
    }
}

} // extern "C"

early_initcall(init_hw_perf_events);

EXPORT_SYMBOL(perf_assign_events);
EXPORT_SYMBOL(perf_check_microcode);
EXPORT_SYMBOL(perf_get_x86_pmu_capability);
