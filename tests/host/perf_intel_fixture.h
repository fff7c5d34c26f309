// The Intel PMU host tests' shared fixture: an Intel processor of a given
// model on the fake PMU model, events built the way the x86 core hands
// them to the driver, and a record of what the driver reported.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pmu_fake.h"
#include "pmu_fake_event.h"
#include "support/host_sched.h"
#include "support/host_support.h"

#include "../../arch/x86/events/perf_event.h"
#include "../../arch/x86/events/intel/intel.h"

#include <tovix/errno.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/perf_event.h>
#include <tovix/slab.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>

// Code and data at the 32-bit addresses the driver decodes: user bytes
// become the fake's user windows, kernel ones are what the kernel copies
// read (perf_intel_core_test.cpp stands those in), and an address nobody
// placed faults.  Kernel addresses placed are kernel text.
void place_bytes(unsigned long addr, const std::vector<u8> &bytes);
void clear_placed_bytes();
// Gives the current task a memory map (user copies need one), or none.
void task_has_mm(bool yes);

inline struct cpu_hw_events *cpuc() { return this_cpu_ptr(&cpu_hw_events); }

// An event with its own context, as the x86 core leaves it after event
// initialisation: no counter, no extra or branch register.
struct test_event {
    std::unique_ptr<struct perf_event> ev{new perf_event()};
    std::unique_ptr<struct perf_event_context> ctx{new perf_event_context()};
    test_event()
    {
        pmu_fake_bare_event(ev.get());
        ev->ctx = ctx.get();
    }
    struct perf_event *operator->() { return ev.get(); }
    struct perf_event *get() { return ev.get(); }
};

// Puts the event on counter idx of this CPU as the x86 core's start does.
inline void place_on_counter(struct perf_event *e, int idx)
{
    e->hw.idx = idx;
    if (idx >= INTEL_PMC_IDX_FIXED && idx < INTEL_PMC_IDX_FIXED_BTS) {
        e->hw.config_base = MSR_ARCH_PERFMON_FIXED_CTR_CTRL;
        e->hw.event_base = MSR_ARCH_PERFMON_FIXED_CTR0 + (idx - INTEL_PMC_IDX_FIXED);
        e->hw.event_base_rdpmc = (idx - INTEL_PMC_IDX_FIXED) | INTEL_PMC_FIXED_RDPMC_BASE;
    } else if (idx < INTEL_PMC_IDX_FIXED) {
        e->hw.config_base = MSR_ARCH_PERFMON_EVENTSEL0 + idx;
        e->hw.event_base = MSR_ARCH_PERFMON_PERFCTR0 + idx;
        e->hw.event_base_rdpmc = idx;
    }
    cpuc()->events[idx] = e;
    cpuc()->active_mask[idx / (8 * sizeof(cpuc()->active_mask[0]))] |=
        (bitmap_word)1 << (idx % (8 * sizeof(cpuc()->active_mask[0])));
}

class intel_pmu_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        pmu_fake_reset();
        pmu_fake_core_reset();
        pmu_fake_user_only_mapped();
        everything_logged() += host_printk_text();
        host_printk_log().clear();
        memset(cpuc(), 0, sizeof(*cpuc()));
        memset(&x86_pmu, 0, sizeof(x86_pmu));
        // What the x86 core's boot leaves for an event no table constrains:
        // any of the four general counters every processor here has.
        unconstrained = EVENT_CONSTRAINT(0, 0xf, 0);
        clear_placed_bytes();
        task_has_mm(true);
    }

    // The four general counters (48 bits, counting while their control's
    // enable and their global enable are set, overflow in the global
    // status) and three fixed ones, readable by RDPMC as the x86 core
    // numbers them.
    void define_counters()
    {
        pmu_fake_msr_define_range(MSR_ARCH_PERFMON_EVENTSEL0, 4);
        for (u32 i = 0; i < 4; i++)
            pmu_fake_counter({.counter_msr = MSR_ARCH_PERFMON_PERFCTR0 + i,
                              .control_msr = MSR_ARCH_PERFMON_EVENTSEL0 + i,
                              .enable_mask = ARCH_PERFMON_EVENTSEL_ENABLE, .width = 48,
                              .global_ctrl_msr = MSR_CORE_PERF_GLOBAL_CTRL, .global_bit = i,
                              .status_msr = MSR_CORE_PERF_GLOBAL_STATUS, .status_bit = i, .rdpmc_index = (int)i});
        for (u32 i = 0; i < 3; i++)
            pmu_fake_counter({.counter_msr = MSR_ARCH_PERFMON_FIXED_CTR0 + i, .control_msr = 0, .enable_mask = 0,
                              .width = 48, .global_ctrl_msr = MSR_CORE_PERF_GLOBAL_CTRL, .global_bit = 32 + i,
                              .status_msr = MSR_CORE_PERF_GLOBAL_STATUS, .status_bit = 32 + i,
                              .rdpmc_index = (int)(i | INTEL_PMC_FIXED_RDPMC_BASE)});
    }

    // An Intel family-6 processor with the architectural interface.
    void intel_cpu(int model, int stepping = 0, int version = 3, int counters = 4, int width = 48,
                   int fixed = 3, u32 ebx = 0)
    {
        boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
        boot_cpu_data.x86 = 6;
        boot_cpu_data.x86_model = (u8)model;
        boot_cpu_data.x86_mask = (u8)stepping;
        pmu_fake_set_cap(X86_FEATURE_ARCH_PERFMON, true);
        pmu_fake_cpuid(10, 0, (u32)version | (u32)counters << 8 | (u32)width << 16 | 7u << 24, ebx, 0,
                       (u32)fixed);
    }

    // The LBR MSRs of a 16-deep (Nehalem and later) or shallower ring.
    void define_lbr(unsigned nr, u32 from = MSR_LBR_NHM_FROM, u32 to = MSR_LBR_NHM_TO)
    {
        pmu_fake_lbr(MSR_LBR_TOS, from, to, nr);
    }

    void define_offcore()
    {
        pmu_fake_msr_define(MSR_OFFCORE_RSP_0);
        pmu_fake_msr_define(MSR_OFFCORE_RSP_1);
        pmu_fake_msr_define(MSR_PEBS_LD_LAT_THRESHOLD);
    }

    // The boot-time quirk list, run as the x86 core runs it.
    void run_quirks()
    {
        for (struct x86_pmu_quirk *q = x86_pmu.quirks; q; q = q->next)
            q->func();
    }

    std::string log() { return host_printk_text(); }

    // The warnings given once per boot are given once per test program:
    // whichever test comes first sees them.  These count over the whole run.
    static std::string &everything_logged()
    {
        static std::string all;
        return all;
    }
    static unsigned times_logged(const std::string &s)
    {
        std::string all = everything_logged() + host_printk_text();
        unsigned n = 0;
        for (size_t at = all.find(s); at != std::string::npos; at = all.find(s, at + 1))
            n++;
        return n;
    }
};
