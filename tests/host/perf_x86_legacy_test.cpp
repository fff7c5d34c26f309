// The P6, KNC and P4 drivers over the fake model.
#include "perf_x86_test_util.h"

#include <memory>
#include <vector>

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/security.h>
#include <tovix/user_namespace.h>
#include <tovix/errno.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/topology.h>

namespace {

int handoff(void)
{
    switch (boot_cpu_data.x86) {
    case 6:
        return p6_pmu_init();
    case 11:
        return knc_pmu_init();
    case 15:
        return p4_pmu_init();
    }
    return -ENODEV;
}

// ---- P6

void p6_hardware()
{
    pmu_fake_msr_define_range(MSR_P6_EVNTSEL0, 2);
    // Both counters count while the global enable, bit 22 of control
    // register 0, is set.
    for (u32 i = 0; i < 2; i++) {
        pmu_fake_counter({.counter_msr = MSR_P6_PERFCTR0 + i, .control_msr = MSR_P6_EVNTSEL0,
                          .enable_mask = ARCH_PERFMON_EVENTSEL_ENABLE, .width = 32, .global_ctrl_msr = 0,
                          .global_bit = 0, .status_msr = 0, .status_bit = 0, .rdpmc_index = (int)i});
    }
}

struct p6_model_case {
    int model;
    bool accepted;
};

class P6Models : public ::testing::TestWithParam<p6_model_case> {};

TEST_P(P6Models, AcceptedOrRefused)
{
    const p6_model_case &c = GetParam();
    pmu_fake_reset();
    pmu_fake_core_reset();
    pmu_fake_load_model(PMU_FAKE_PENTIUM_M);
    boot_cpu_data.x86_model = (u8)c.model;
    p6_hardware();
    pmu_fake_vendor_init(handoff, nullptr);
    reset_cpu_hw_events();
    host_printk_log().clear();
    x86_pmu = {};
    init_hw_perf_events();
    if (c.accepted) {
        EXPECT_TRUE(host_printk_logged("Performance Events: p6 PMU driver.\n")) << host_printk_text();
        EXPECT_EQ(pmu_fake_pmus().size(), 1u);
    } else {
        EXPECT_TRUE(host_printk_logged("Performance Events: unsupported p6 CPU model " + std::to_string(c.model) +
                                       " no PMU driver, software events only.\n"))
            << host_printk_text();
        EXPECT_TRUE(pmu_fake_pmus().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Models, P6Models,
                         ::testing::Values(p6_model_case{1, true}, p6_model_case{3, true}, p6_model_case{5, true},
                                           p6_model_case{6, true}, p6_model_case{7, true}, p6_model_case{8, true},
                                           p6_model_case{9, true}, p6_model_case{10, true}, p6_model_case{11, true},
                                           p6_model_case{13, true}, p6_model_case{2, false},
                                           p6_model_case{14, false}, p6_model_case{42, false}));

TEST(P6, CountingWaitsForTheGlobalEnable)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_PENTIUM_M, handoff, nullptr, [] { p6_hardware(); });
    ASSERT_NE(pmu, nullptr);
    EXPECT_EQ(x86_pmu.cntval_mask, 0xffffffffULL);
    EXPECT_EQ(x86_pmu.max_period, 0x7fffffffULL);

    test_event ev(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS);
    ASSERT_EQ(ev.init(), 0);
    perf_pmu_disable(pmu);
    ASSERT_EQ(pmu->add(ev.get(), PERF_EF_START), 0);
    perf_pmu_enable(pmu);
    ASSERT_GE(ev->hw.idx, 0);
    EXPECT_TRUE(pmu_fake_msr(MSR_P6_EVNTSEL0) & ARCH_PERFMON_EVENTSEL_ENABLE);
    pmu_fake_count(0, 10);
    pmu->read(ev.get());
    EXPECT_EQ(ev.count(), 10u);

    // With the PMU disabled the event stays programmed but nothing counts;
    // programming it again does not set the global enable either.
    perf_pmu_disable(pmu);
    EXPECT_FALSE(pmu_fake_msr(MSR_P6_EVNTSEL0) & ARCH_PERFMON_EVENTSEL_ENABLE);
    x86_pmu.enable(ev.get());
    EXPECT_EQ(pmu_fake_msr(ev->hw.config_base) & 0xff, 0xc0u);
    EXPECT_FALSE(pmu_fake_msr(MSR_P6_EVNTSEL0) & ARCH_PERFMON_EVENTSEL_ENABLE);
    pmu_fake_count(0, 5);
    pmu->read(ev.get());
    EXPECT_EQ(ev.count(), 10u);
    perf_pmu_enable(pmu);
    pmu_fake_count(0, 5);
    pmu->read(ev.get());
    EXPECT_EQ(ev.count(), 15u);

    // A stopped event counts the event that counts nothing.
    pmu->stop(ev.get(), PERF_EF_UPDATE);
    EXPECT_EQ(pmu_fake_msr(ev->hw.config_base) & 0xff, 0x2eu);
}

TEST(P6, StoppingCounterZeroKeepsCounterOneCounting)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_PENTIUM_M, handoff, nullptr, [] { p6_hardware(); });
    ASSERT_NE(pmu, nullptr);
    test_event flops(pmu, PERF_TYPE_RAW, 0xc1); // counter 0 only
    test_event div(pmu, PERF_TYPE_RAW, 0x13);   // counter 1 only
    ASSERT_EQ(flops.init(), 0);
    ASSERT_EQ(div.init(), 0);
    perf_pmu_disable(pmu);
    ASSERT_EQ(pmu->add(flops.get(), PERF_EF_START), 0);
    ASSERT_EQ(pmu->add(div.get(), PERF_EF_START), 0);
    perf_pmu_enable(pmu);
    ASSERT_EQ(flops->hw.idx, 0);
    ASSERT_EQ(div->hw.idx, 1);

    // Counter 0's enable is the global one: stopping its event (as a
    // throttled overflow does, with the PMU enabled) must not stop the
    // other counter.
    pmu->stop(flops.get(), PERF_EF_UPDATE);
    pmu_fake_count(MSR_P6_PERFCTR0 + 1, 7);
    pmu->read(div.get());
    EXPECT_EQ(div.count(), 7u);
}

// ---- KNC

void knc_hardware()
{
    pmu_fake_msr_define_range(MSR_KNC_EVNTSEL0, 2);
    pmu_fake_msr_define(MSR_KNC_IA32_PERF_GLOBAL_CTRL);
    pmu_fake_msr_define(MSR_KNC_IA32_PERF_GLOBAL_STATUS);
    pmu_fake_msr_define(MSR_KNC_IA32_PERF_GLOBAL_OVF_CONTROL);
    pmu_fake_msr_ack(MSR_KNC_IA32_PERF_GLOBAL_OVF_CONTROL, MSR_KNC_IA32_PERF_GLOBAL_STATUS);
    for (u32 i = 0; i < 2; i++) {
        pmu_fake_counter({.counter_msr = MSR_KNC_PERFCTR0 + i, .control_msr = MSR_KNC_EVNTSEL0 + i,
                          .enable_mask = ARCH_PERFMON_EVENTSEL_ENABLE, .width = 40,
                          .global_ctrl_msr = MSR_KNC_IA32_PERF_GLOBAL_CTRL, .global_bit = i,
                          .status_msr = MSR_KNC_IA32_PERF_GLOBAL_STATUS, .status_bit = i, .rdpmc_index = (int)i});
    }
}

TEST(Knc, OverflowThroughTheStatusRegister)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_KNC, handoff, nullptr, [] { knc_hardware(); });
    ASSERT_NE(pmu, nullptr);
    EXPECT_TRUE(host_printk_logged("knc PMU driver.\n"));
    test_event ev(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, 50);
    ASSERT_EQ(ev.init(), 0);
    perf_pmu_disable(pmu);
    ASSERT_EQ(pmu->add(ev.get(), PERF_EF_START), 0);
    perf_pmu_enable(pmu);
    EXPECT_EQ(pmu_fake_msr(MSR_KNC_IA32_PERF_GLOBAL_CTRL) & 3, 3u);

    // No status: nothing handled, counting goes on.
    struct pt_regs regs = {};
    EXPECT_EQ(pmu_fake_raise_nmi(&regs), 0);
    EXPECT_EQ(pmu_fake_msr(MSR_KNC_IA32_PERF_GLOBAL_CTRL) & 3, 3u);

    EXPECT_EQ(pmu_fake_count(0, 50), 1);
    EXPECT_EQ(pmu_fake_msr(MSR_KNC_IA32_PERF_GLOBAL_STATUS), 1ULL << ev->hw.idx);
    EXPECT_EQ(pmu_fake_raise_nmi(&regs), 1);
    ASSERT_EQ(pmu_fake_overflows().size(), 1u);
    EXPECT_EQ(pmu_fake_overflows()[0].period, 50u);
    EXPECT_EQ(pmu_fake_msr(MSR_KNC_IA32_PERF_GLOBAL_STATUS), 0u);
    EXPECT_EQ(pmu_fake_pmi_count(), 1u);
    EXPECT_EQ(pmu_fake_msr(MSR_KNC_IA32_PERF_GLOBAL_CTRL) & 3, 3u);
    EXPECT_EQ(ev.count(), 50u);
}

TEST(Knc, AnInterruptStormEndsAfterAHundredPasses)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_KNC, handoff, nullptr, [] { knc_hardware(); });
    ASSERT_NE(pmu, nullptr);
    test_event ev(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
    ASSERT_EQ(ev.init(), 0);
    perf_pmu_disable(pmu);
    ASSERT_EQ(pmu->add(ev.get(), PERF_EF_START), 0);
    perf_pmu_enable(pmu);

    // A status bit that never clears.
    pmu_fake_msr_ack(MSR_KNC_IA32_PERF_GLOBAL_OVF_CONTROL, 0);
    pmu_fake_msr_set(MSR_KNC_IA32_PERF_GLOBAL_STATUS, 1ULL << ev->hw.idx);
    struct pt_regs regs = {};
    host_printk_log().clear();
    pmu_fake_clear_log();
    x86_pmu.handle_irq(&regs);
    unsigned acks = 0;
    for (auto &w : pmu_fake_write_log())
        acks += w.msr == MSR_KNC_IA32_PERF_GLOBAL_OVF_CONTROL;
    EXPECT_EQ(acks, 101u);
    EXPECT_EQ(pmu_fake_pmi_count(), 100u);
    EXPECT_TRUE(host_printk_logged("perf: irq loop stuck!\n"));
    EXPECT_TRUE(host_printk_logged("CPU#0: active:     "));
    // Counting resumes.
    EXPECT_EQ(pmu_fake_msr(MSR_KNC_IA32_PERF_GLOBAL_CTRL) & 3, 3u);

    // The warning is given once per boot; the dump on every storm.
    host_printk_log().clear();
    x86_pmu.handle_irq(&regs);
    EXPECT_FALSE(host_printk_logged("perf: irq loop stuck!\n"));
    EXPECT_TRUE(host_printk_logged("CPU#0: active:     "));
}

// ---- P4

// Config images: ESCR in bits 32-62, CCCR in 0-31.
constexpr u64 escr(u64 v) { return v << 32; }
constexpr u64 p4_event(u64 idx, u64 emask) { return escr(idx << 25 | emask); }

void p4_hardware()
{
    pmu_fake_msr_define(0x1a0, MSR_IA32_MISC_ENABLE_EMON);
    pmu_fake_msr_define_range(MSR_P4_BPU_CCCR0, 18);
    for (u32 a = 0x3a0; a <= 0x3e1; a++)
        pmu_fake_msr_define(a);
    pmu_fake_msr_define(MSR_IA32_PEBS_ENABLE);
    pmu_fake_msr_define(MSR_P4_PEBS_MATRIX_VERT);
    for (u32 i = 0; i < 18; i++) {
        pmu_fake_counter({.counter_msr = MSR_P4_BPU_PERFCTR0 + i, .control_msr = MSR_P4_BPU_CCCR0 + i,
                          .enable_mask = 1u << 12, .width = 40, .global_ctrl_msr = 0, .global_bit = 0,
                          .status_msr = 0, .status_bit = 0, .rdpmc_index = (int)i});
    }
}

struct p4_raw_case {
    const char *name;
    u64 config;
    int model;
    int err;
};

const p4_raw_case p4_raw_cases[] = {
    {"instructions retired", p4_event(38, 0x200), 2, 0},
    {"event index 46", p4_event(46, 0), 2, -EINVAL},
    {"event mask bit outside the allowed mask", p4_event(38, 0x2000), 2, -EINVAL},
    {"PEBS enable set by the user", p4_event(37, 0x200) | 0x80, 2, -EINVAL},
    {"PEBS metric 10", p4_event(37, 0x200) | 10, 2, -EINVAL},
    {"PEBS metric 9", p4_event(37, 0x200) | 9, 2, 0},
    {"instructions completed on model 2", p4_event(45, 0x200), 2, -EINVAL},
    {"instructions completed on model 3", p4_event(45, 0x200), 3, 0},
};

class P4Raw : public ::testing::TestWithParam<p4_raw_case> {};

TEST_P(P4Raw, Validation)
{
    const p4_raw_case &c = GetParam();
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_P4, handoff, nullptr, [] { p4_hardware(); });
    ASSERT_NE(pmu, nullptr);
    boot_cpu_data.x86_model = (u8)c.model;
    test_event ev(pmu, PERF_TYPE_RAW, c.config);
    EXPECT_EQ(ev.init(), c.err);
    if (!c.err) {
        // Thread 0, both privilege levels, its overflow interrupt.
        u64 cfg = ev->hw.config;
        EXPECT_EQ((cfg >> 32) & 0xc, 0xcu);
        EXPECT_TRUE(cfg & (1u << 26));
        EXPECT_EQ(cfg & 0x30000, 0x30000u);
        EXPECT_FALSE(cfg >> 63);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, P4Raw, ::testing::ValuesIn(p4_raw_cases),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(P4, BootAndUnsupportedModel)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_P4, handoff, nullptr, [] { p4_hardware(); });
    ASSERT_NE(pmu, nullptr);
    EXPECT_TRUE(host_printk_logged("Performance Events: Netburst events, Netburst P4/Xeon PMU driver.\n"));
    EXPECT_EQ(pmu_sysfs_show(pmu, "format", "escr"), "config:32-62\n");
    // Every CCCR was cleared at boot.
    for (u32 i = 0; i < 18; i++)
        EXPECT_GE(pmu_fake_msr_writes(MSR_P4_BPU_CCCR0 + i), 1u);

    pmu = boot_x86_pmu(PMU_FAKE_P4, handoff, nullptr, [] {
        p4_hardware();
        pmu_fake_msr_set(0x1a0, 0);
    });
    EXPECT_EQ(pmu, nullptr);
    EXPECT_TRUE(host_printk_logged("Performance Events: unsupported Netburst CPU model 2 no PMU driver"));
}

TEST(P4, SharedEventNeedsPrivilegeWithHyperThreading)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_P4_HT, handoff, nullptr, [] { p4_hardware(); });
    ASSERT_NE(pmu, nullptr);
    smp_num_siblings = 2;
    cpumask_set_cpu(0, &cpu_sibling_map);
    // A root task's credentials, when the program has none yet, under the
    // capability checks of the security framework.
    static struct cred root = {};
    if (!current_cred()) {
        security_init();
        root.user_ns = &init_user_ns;
        root.cap_effective = root.cap_permitted = CAP_FULL_SET;
        commit_creds(&root);
    }
    auto *cred = (struct cred *)current_cred();
    kernel_cap_t saved = cred->cap_effective;
    cap_lower(cred->cap_effective, CAP_SYS_ADMIN);
    {
        test_event shared(pmu, PERF_TYPE_RAW, p4_event(0, 0x200)); // TC_DELIVER_MODE
        EXPECT_EQ(shared.init(), -EACCES);
        test_event own(pmu, PERF_TYPE_RAW, p4_event(38, 0x200));
        EXPECT_EQ(own.init(), 0);
    }
    cred->cap_effective = saved;
    test_event shared(pmu, PERF_TYPE_RAW, p4_event(0, 0x200));
    EXPECT_EQ(shared.init(), 0);
}

TEST(P4, SecondThreadGetsItsOwnBits)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_P4_HT, handoff, nullptr, [] { p4_hardware(); });
    ASSERT_NE(pmu, nullptr);
    // The host plays CPU 0; a sibling mask that starts elsewhere makes it
    // the second thread of its core.
    smp_num_siblings = 2;
    cpumask_set_cpu(1, &cpu_sibling_map);
    test_event ev(pmu, PERF_TYPE_RAW, p4_event(38, 0x200));
    ASSERT_EQ(ev.init(), 0);
    u64 cfg = ev->hw.config;
    EXPECT_TRUE(cfg >> 63);
    EXPECT_EQ((cfg >> 32) & 0xf, 0x3u); // thread-1 user and kernel
    EXPECT_TRUE(cfg & (1u << 27));
    // Its counters are the thread-1 ones.
    perf_pmu_disable(pmu);
    ASSERT_EQ(pmu->add(ev.get(), PERF_EF_START), 0);
    perf_pmu_enable(pmu);
    EXPECT_EQ(ev->hw.idx, 14);
    // The ESCR written is thread 1's, with the real event code.
    EXPECT_EQ(pmu_fake_msr(0x3b9) >> 25, 0x02u);
}

TEST(P4, CyclesMoveToTheAliasWhenTheirCounterIsTaken)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_P4, handoff, nullptr, [] { p4_hardware(); });
    ASSERT_NE(pmu, nullptr);
    test_event a(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
    test_event b(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
    ASSERT_EQ(a.init(), 0);
    ASSERT_EQ(b.init(), 0);
    perf_pmu_disable(pmu);
    ASSERT_EQ(pmu->add(a.get(), PERF_EF_START), 0);
    ASSERT_EQ(pmu->add(b.get(), PERF_EF_START), 0);
    perf_pmu_enable(pmu);
    EXPECT_EQ(a->hw.idx, 0);
    // b counts the execution-event alias on 12, 13 or 16.
    EXPECT_TRUE(b->hw.idx == 12 || b->hw.idx == 13 || b->hw.idx == 16) << b->hw.idx;
    EXPECT_EQ((b->hw.config >> (32 + 25)) & 0x3f, 36u);
    // Its CCCR selects the alias's ESCR (select 5) and compares.
    u64 cccr = pmu_fake_msr(b->hw.config_base);
    EXPECT_EQ((cccr >> 13) & 7, 5u);
    EXPECT_TRUE(cccr & (1u << 18));
    EXPECT_EQ((cccr >> 20) & 0xf, 15u);
    // The alias's ESCR (0x3cc for thread 0) holds its real event code.
    EXPECT_EQ((pmu_fake_msr(0x3cc) >> 25) & 0x3f, 0x0cu);

    // A third cycles event has no counter left of either kind.
    test_event c(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
    ASSERT_EQ(c.init(), 0);
    perf_pmu_disable(pmu);
    EXPECT_EQ(pmu->add(c.get(), PERF_EF_START), -EINVAL);
    perf_pmu_enable(pmu);
}

TEST(P4, OverflowFlagAndLostFlag)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_P4, handoff, nullptr, [] { p4_hardware(); });
    ASSERT_NE(pmu, nullptr);
    test_event ev(pmu, PERF_TYPE_RAW, p4_event(38, 0x200), 100);
    ASSERT_EQ(ev.init(), 0);
    perf_pmu_disable(pmu);
    ASSERT_EQ(pmu->add(ev.get(), PERF_EF_START), 0);
    perf_pmu_enable(pmu);
    // Both writes of the period landed.
    EXPECT_EQ(pmu_fake_msr(ev->hw.event_base), ((u64)-100) & ((1ULL << 40) - 1));

    struct pt_regs regs = {};
    // The CCCR's overflow flag: handled, and cleared.
    pmu_fake_count(ev->hw.event_base, 100);
    pmu_fake_msr_set(ev->hw.config_base, pmu_fake_msr(ev->hw.config_base) | (1ULL << 31));
    EXPECT_EQ(x86_pmu.handle_irq(&regs), 1);
    EXPECT_FALSE(pmu_fake_msr(ev->hw.config_base) & (1ULL << 31));
    EXPECT_EQ(pmu_fake_overflows().size(), 1u);
    EXPECT_EQ(pmu_fake_lvtpc(), APIC_DM_NMI);

    // A lost flag: bit 39 fell, the overflow still counts.
    pmu_fake_count(ev->hw.event_base, 100);
    EXPECT_EQ(x86_pmu.handle_irq(&regs), 1);
    EXPECT_EQ(pmu_fake_overflows().size(), 2u);

    // Neither: nothing handled.
    pmu_fake_count(ev->hw.event_base, 10);
    EXPECT_EQ(x86_pmu.handle_irq(&regs), 0);
    EXPECT_EQ(pmu_fake_overflows().size(), 2u);
}

TEST(P4, CacheEventsCarryTheirPebsMetric)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_P4, handoff, nullptr, [] { p4_hardware(); });
    ASSERT_NE(pmu, nullptr);
    // L1D read miss: replay event with metric 1.
    test_event ev(pmu, PERF_TYPE_HW_CACHE,
                  PERF_COUNT_HW_CACHE_L1D | PERF_COUNT_HW_CACHE_OP_READ << 8 | PERF_COUNT_HW_CACHE_RESULT_MISS << 16);
    ASSERT_EQ(ev.init(), 0);
    perf_pmu_disable(pmu);
    ASSERT_EQ(pmu->add(ev.get(), PERF_EF_START), 0);
    perf_pmu_enable(pmu);
    EXPECT_EQ(pmu_fake_msr(MSR_IA32_PEBS_ENABLE), 0x1000001u);
    EXPECT_EQ(pmu_fake_msr(MSR_P4_PEBS_MATRIX_VERT), 0x1u);
    // The driver's own CCCR bits never reach the register.
    EXPECT_EQ(pmu_fake_msr(ev->hw.config_base) & 0xfff, 0u);

    test_event node(pmu, PERF_TYPE_HW_CACHE, PERF_COUNT_HW_CACHE_NODE);
    EXPECT_EQ(node.init(), -EINVAL);
    test_event stalled(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_STALLED_CYCLES_FRONTEND);
    EXPECT_EQ(stalled.init(), -ENOENT);
}

} // namespace
