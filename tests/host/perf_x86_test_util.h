// Shared set-up of the x86 PMU host tests: booting the generic x86 code
// over a fake model, and events built the way the event core builds them.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "host_support.h"
#include "pmu_fake.h"
#include "pmu_fake_event.h"

#include "arch/x86/events/perf_event.h"
#include <tovix/list.h>
#include <tovix/x86/ptrace.h>

// The legacy four-counter record (K7 layout: controls from 0xc0010000,
// counters from 0xc0010004), filled the way a vendor init fills it.
inline int k7_like_init()
{
    x86_pmu = {};
    x86_pmu.name = "K7-like";
    x86_pmu.handle_irq = x86_pmu_handle_irq;
    x86_pmu.disable_all = x86_pmu_disable_all;
    x86_pmu.enable_all = x86_pmu_enable_all;
    x86_pmu.enable = x86_pmu_enable_event;
    x86_pmu.disable = x86_pmu_disable_event;
    x86_pmu.hw_config = x86_pmu_hw_config;
    x86_pmu.schedule_events = x86_schedule_events;
    x86_pmu.eventsel = 0xc0010000;
    x86_pmu.perfctr = 0xc0010004;
    static const u64 map[] = {0x76, 0xc0, 0x80, 0x81, 0xc2, 0xc3, 0, 0, 0, 0};
    x86_pmu.event_map = [](int id) { return map[id]; };
    x86_pmu.max_events = 10;
    x86_pmu.num_counters = 4;
    x86_pmu.cntval_bits = 48;
    x86_pmu.cntval_mask = (1ULL << 48) - 1;
    x86_pmu.apic = 1;
    x86_pmu.max_period = (1ULL << 47) - 1;
    x86_pmu.get_event_constraints = x86_get_event_constraints;
    x86_pmu.events_sysfs_show = intel_event_sysfs_show;
    return 0;
}

// The K7-like counters in the fake: each counts while its own enable bit
// is set, 48 bits wide, RDPMC index n.
inline void fake_k7_counters(int n = 4)
{
    for (int i = 0; i < n; i++) {
        pmu_fake_msr_define(0xc0010000 + i);
        pmu_fake_counter({.counter_msr = 0xc0010004u + i, .control_msr = 0xc0010000u + i,
                          .enable_mask = ARCH_PERFMON_EVENTSEL_ENABLE, .width = 48, .global_ctrl_msr = 0,
                          .global_bit = 0, .status_msr = 0, .status_bit = 0, .rdpmc_index = i});
    }
}

// A fresh CPU record, as at boot.
inline void reset_cpu_hw_events()
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    memset(cpuc, 0, sizeof(*cpuc));
    cpuc->enabled = 1;
}

// The emulator's hardware: every register of the list reads 0 and keeps
// nothing.
inline void emulator_registers()
{
    for (u32 msr : {0xc1u, 0xc2u, 0x186u, 0x187u, 0x38du, 0x38fu, 0x1d9u, 0xc0010200u})
        pmu_fake_msr_reads_zero(msr);
    for (u32 i = 0; i < 4; i++) {
        pmu_fake_msr_reads_zero(0xc0010000 + i);
        pmu_fake_msr_reads_zero(0xc0010004 + i);
    }
}

// Resets the model and the core doubles, loads a processor, lets the test
// lay out its hardware and runs the boot initialisation with the vendor
// inits the program links; the "cpu" PMU it registered, or null.
inline struct pmu *boot_x86_pmu_as_linked(pmu_fake_model model, void (*hardware)() = nullptr)
{
    pmu_fake_reset();
    pmu_fake_core_reset();
    pmu_fake_load_model(model);
    if (hardware)
        hardware();
    reset_cpu_hw_events();
    host_printk_log().clear();
    x86_pmu = {};
    memset(hw_cache_event_ids, 0, sizeof(hw_cache_event_ids));
    memset(hw_cache_extra_regs, 0, sizeof(hw_cache_extra_regs));
    init_hw_perf_events();
    for (auto &r : pmu_fake_pmus()) {
        if (r.name == "cpu")
            return r.pmu;
    }
    return nullptr;
}

// The same with the vendor inits the test chooses (a program linking
// pmu_fake_vendor.cpp in place of the Intel and AMD drivers).
inline struct pmu *boot_x86_pmu(pmu_fake_model model, int (*intel)(void), int (*amd)(void),
                                void (*hardware)() = nullptr)
{
    pmu_fake_vendor_init(intel, amd);
    return boot_x86_pmu_as_linked(model, hardware);
}

// An event as the core hands it to event_init: zeroed, its own leader.
class test_event {
public:
    test_event(struct pmu *pmu, u32 type, u64 config, u64 period = 0)
        : ev_(static_cast<struct perf_event *>(calloc(1, sizeof(struct perf_event))))
    {
        pmu_fake_bare_event(ev_);
        ev_->pmu = pmu;
        ev_->attr.type = type;
        ev_->attr.config = config;
        ev_->attr.sample_period = period;
        ev_->hw.sample_period = period;
        ev_->hw.last_period = period;
        atomic64_set(&ev_->hw.period_left, (s64)period);
        ev_->cpu = 0;
        ev_->state = PERF_EVENT_STATE_INACTIVE;
    }
    ~test_event()
    {
        if (ev_->destroy)
            ev_->destroy(ev_);
        free(ev_);
    }
    test_event(const test_event &) = delete;
    test_event &operator=(const test_event &) = delete;

    struct perf_event *get() const { return ev_; }
    struct perf_event *operator->() const { return ev_; }
    // Creation in leader's group: event_init sees the leader and its
    // members so far; the core links the member in once it succeeded.
    int init_in(test_event &leader)
    {
        ev_->group_leader = leader.get();
        int err = init();
        if (!err)
            list_add_tail(&ev_->group_entry, &leader->sibling_list);
        return err;
    }
    int init() { return ev_->pmu->event_init(ev_); }
    u64 count() const { return (u64)atomic64_read(&ev_->count); }

private:
    struct perf_event *ev_;
};

// The text of a sysfs attribute of a registered PMU, by group and name.
inline struct device_attribute *pmu_sysfs_attr(struct pmu *pmu, const char *group, const char *name)
{
    for (int g = 0; pmu->attr_groups[g]; g++) {
        const struct attribute_group *grp = pmu->attr_groups[g];
        bool same = (!group && !grp->name) || (group && grp->name && !strcmp(group, grp->name));
        if (!same || !grp->attrs)
            continue;
        for (int i = 0; grp->attrs[i]; i++) {
            if (!strcmp(grp->attrs[i]->name, name))
                return container_of(grp->attrs[i], struct device_attribute, attr);
        }
    }
    return nullptr;
}

inline std::string pmu_sysfs_show(struct pmu *pmu, const char *group, const char *name)
{
    struct device_attribute *a = pmu_sysfs_attr(pmu, group, name);
    if (!a)
        return "<none>";
    char page[4096] = {};
    ssize_t n = a->show(nullptr, a, page);
    return n < 0 ? "<error>" : std::string(page, (size_t)n);
}
