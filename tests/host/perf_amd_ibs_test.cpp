// AMD instruction-based sampling over the fake model: set-up by feature,
// capabilities and LVT offset; event initialisation and periods; one event
// per unit and CPU; the two-write stop; and the NMI's samples.
#include <cstring>

#include <gtest/gtest.h>

#include "../../arch/x86/events/amd/amd.h"
#include "perf_pamdunc_event.h"
#include "support/pmu_fake.h"

#include <tovix/errno.h>
#include <tovix/pci_ids.h>
#include <tovix/percpu-alloc.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/segment.h>

namespace {

constexpr u32 CAPS_ALL = IBS_CAPS_AVAIL | IBS_CAPS_FETCHSAM | IBS_CAPS_OPSAM | IBS_CAPS_RDWROPCNT |
                         IBS_CAPS_OPCNT | IBS_CAPS_RIPINVALIDCHK;

void ibs_cpu(int family, bool feature, bool leaf, u32 caps, u64 ibsctl)
{
    pmu_fake_reset();
    pmu_fake_core_reset();
    pmu_fake_eilvt_busy(0);
    boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
    boot_cpu_data.x86 = (u8)family;
    pmu_fake_set_cap(X86_FEATURE_IBS, feature);
    pmu_fake_cpuid(0x80000000, 0, leaf ? IBS_CPUID_FEATURES : 0x80000008, 0, 0, 0);
    if (leaf)
        pmu_fake_cpuid(IBS_CPUID_FEATURES, 0, caps, 0, 0, 0);
    pmu_fake_msr_define(MSR_AMD64_IBSCTL, ibsctl);
    for (u32 msr = MSR_AMD64_IBSFETCHCTL; msr <= MSR_AMD64_IBSDCPHYSAD; msr++)
        pmu_fake_msr_define(msr, 0);
}

void release_units()
{
    for (struct perf_ibs *p : {&perf_ibs_fetch, &perf_ibs_op}) {
        free_percpu(p->pcpu);
        p->pcpu = nullptr;
    }
}

// Runs first: ibs_caps is published only by a successful set-up.
TEST(AmdIbsInit, FeatureCapabilitiesAndLvtOffsetDecide)
{
    ibs_cpu(0x10, false, true, CAPS_ALL, IBSCTL_LVT_OFFSET_VALID | 1);
    EXPECT_EQ(amd_ibs_init(), -ENODEV);
    EXPECT_EQ(get_ibs_caps(), 0u);

    // The firmware left no valid offset, and the forced assignment finds
    // no northbridge to write: nothing is registered.
    ibs_cpu(0x10, true, true, CAPS_ALL, 1);
    EXPECT_EQ(amd_ibs_init(), -EINVAL);
    EXPECT_EQ(get_ibs_caps(), 0u);
    EXPECT_TRUE(pmu_fake_pmus().empty());
    EXPECT_FALSE(pmu_fake_nmi_registered("perf_ibs"));

    // A valid offset whose LVT entry cannot take NMIs.
    ibs_cpu(0x12, true, true, CAPS_ALL, IBSCTL_LVT_OFFSET_VALID | 2);
    pmu_fake_eilvt_busy(1u << 2);
    EXPECT_EQ(amd_ibs_init(), -EINVAL);
    EXPECT_EQ(get_ibs_caps(), 0u);

    // Without the capability leaf: the first IBS's capabilities, and no
    // op-count control.
    ibs_cpu(0x12, true, false, 0, IBSCTL_LVT_OFFSET_VALID | 1);
    ASSERT_EQ(amd_ibs_init(), 0);
    EXPECT_EQ(get_ibs_caps(), IBS_CAPS_DEFAULT);
    ASSERT_EQ(pmu_fake_pmus().size(), 2u);
    EXPECT_EQ(pmu_fake_pmus()[0].name, "ibs_fetch");
    EXPECT_EQ(pmu_fake_pmus()[1].name, "ibs_op");
    EXPECT_TRUE(pmu_fake_nmi_registered("perf_ibs"));
    EXPECT_EQ(perf_ibs_op.config_mask & IBS_OP_CNT_CTL, 0u);
    EXPECT_EQ(perf_ibs_op.pmu.attr_groups, nullptr); // no format files
    ASSERT_NE(perf_ibs_fetch.pmu.attr_groups, nullptr);
    EXPECT_STREQ(perf_ibs_fetch.pmu.attr_groups[0]->name, "format");
    release_units();
}

TEST(AmdIbsInit, Family10hAssignsTheOffsetInEveryNorthbridge)
{
    // The firmware's offset is valid once the northbridge holds one (the
    // fake's MSR already says so); offset 1 is taken, 2 is free.
    ibs_cpu(0x10, true, true, CAPS_ALL, IBSCTL_LVT_OFFSET_VALID | 2);
    pmu_fake_eilvt_busy(1u << 1);
    pmu_fake_pci_define(0, 0x18 << 3 | 3, PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_10H_NB_MISC);
    pmu_fake_pci_define(0, 0x19 << 3 | 3, PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_10H_NB_MISC);
    ASSERT_EQ(amd_ibs_init(), 0);
    EXPECT_EQ(pmu_fake_pci_read(0, 0x18 << 3 | 3, IBSCTL, 4), 0x102u);
    EXPECT_EQ(pmu_fake_pci_read(0, 0x19 << 3 | 3, IBSCTL, 4), 0x102u);
    EXPECT_EQ(get_ibs_caps(), CAPS_ALL);
    EXPECT_NE(perf_ibs_op.config_mask & IBS_OP_CNT_CTL, 0u);
    release_units();
}

class AmdIbs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ibs_cpu(0x12, true, true, CAPS_ALL, IBSCTL_LVT_OFFSET_VALID | 1);
        ASSERT_EQ(amd_ibs_init(), 0);
    }
    void TearDown() override { release_units(); }

    event_ptr op_event(u64 config, u64 period)
    {
        auto a = attr_of((u32)perf_ibs_op.pmu.type, config);
        a.sample_period = period;
        return make_event(a, &perf_ibs_op.pmu);
    }
};

TEST_F(AmdIbs, EventInitialisation)
{
    struct row {
        const char *what;
        struct pmu *pmu;
        u32 type; // ~0u: the unit's own
        u64 config;
        u64 period;
        bool freq;
        int precise;
        bool exclude_user;
        int ret;
        u64 want_period, want_config;
    } rows[] = {
        {"period 100", &perf_ibs_op.pmu, ~0u, 0, 100, false, 0, false, 0, 96, 0},
        {"period 8", &perf_ibs_op.pmu, ~0u, 0, 8, false, 0, false, 0, 16, 0},
        {"frequency start", &perf_ibs_op.pmu, ~0u, 0, 1, true, 0, false, 0, 16, 0},
        {"count in config", &perf_ibs_op.pmu, ~0u, 0x10, 0, false, 0, false, 0, 0x100, 0},
        {"count and period", &perf_ibs_op.pmu, ~0u, 0x10, 100, false, 0, false, -EINVAL, 0, 0},
        {"no period at all", &perf_ibs_op.pmu, ~0u, 0, 0, false, 0, false, -EINVAL, 0, 0},
        {"exclusion", &perf_ibs_op.pmu, ~0u, 0, 100, false, 0, true, -EINVAL, 0, 0},
        {"bit outside the mask", &perf_ibs_op.pmu, ~0u, 1ULL << 20, 100, false, 0, false, -EINVAL, 0, 0},
        {"op count control", &perf_ibs_op.pmu, ~0u, IBS_OP_CNT_CTL, 64, false, 0, false, 0, 64, IBS_OP_CNT_CTL},
        {"fetch randomised", &perf_ibs_fetch.pmu, ~0u, IBS_FETCH_RAND_EN | 0x2, 0, false, 0, false, 0, 0x20,
         IBS_FETCH_RAND_EN},
        {"precise cycles", &perf_ibs_op.pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, 4000, false, 2, false, 0,
         4000, 0},
        {"precise raw 0x76", &perf_ibs_op.pmu, PERF_TYPE_RAW, 0x76, 4000, false, 1, false, 0, 4000, 0},
        {"precise raw 0xC1", &perf_ibs_op.pmu, PERF_TYPE_RAW, 0xC1, 4000, false, 1, false, 0, 4000, IBS_OP_CNT_CTL},
        {"precise 3", &perf_ibs_op.pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, 4000, false, 3, false,
         -EOPNOTSUPP, 0, 0},
        {"not precise", &perf_ibs_op.pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, 4000, false, 0, false,
         -ENOENT, 0, 0},
        {"precise other event", &perf_ibs_op.pmu, PERF_TYPE_RAW, 0x42, 4000, false, 1, false, -EOPNOTSUPP, 0, 0},
        {"precise cache event", &perf_ibs_op.pmu, 3, 0, 4000, false, 1, false, -ENOENT, 0, 0},
        {"offered to fetch", &perf_ibs_fetch.pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, 4000, false, 2,
         false, -ENOENT, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        struct perf_ibs *unit = container_of(r.pmu, struct perf_ibs, pmu);
        auto a = attr_of(r.type == ~0u ? (u32)r.pmu->type : r.type, r.config);
        a.sample_period = r.freq ? 1000 : r.period; // the frequency shares the word
        a.freq = r.freq;
        a.precise_ip = (u64)r.precise;
        a.exclude_user = r.exclude_user;
        auto e = make_event(a, r.pmu);
        e->hw.sample_period = r.period;
        ASSERT_EQ(perf_ibs_init(e.get()), r.ret);
        if (r.ret)
            continue;
        EXPECT_EQ(e->hw.sample_period, r.want_period);
        EXPECT_EQ(e->hw.last_period, r.want_period);
        EXPECT_EQ((u64)e->hw.period_left.counter, r.want_period);
        EXPECT_EQ(e->hw.config, r.want_config);
        EXPECT_EQ(e->hw.config_base, unit->msr);
        if (!r.period)
            EXPECT_EQ(e->attr.sample_period, r.want_period);
    }
}

TEST_F(AmdIbs, OneEventPerUnitAndCpuAndTheTwoWriteStop)
{
    auto first = op_event(0, 100);
    auto second = op_event(0, 100);
    ASSERT_EQ(perf_ibs_init(first.get()), 0);
    ASSERT_EQ(perf_ibs_init(second.get()), 0);

    pmu_fake_clear_log();
    ASSERT_EQ(perf_ibs_add(first.get(), PERF_EF_START), 0);
    EXPECT_EQ(perf_ibs_add(second.get(), PERF_EF_START), -ENOSPC);
    // 96 in units of 16, enabled.
    EXPECT_EQ(pmu_fake_msr(MSR_AMD64_IBSOPCTL), 6 | IBS_OP_ENABLE);

    pmu_fake_clear_log();
    perf_ibs_del(first.get(), 0);
    const auto &log = pmu_fake_write_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].value, IBS_OP_ENABLE); // count cleared first
    EXPECT_EQ(log[1].value, 0u);            // then the enable bit
    EXPECT_NE(first->hw.state & PERF_HES_STOPPED, 0);

    EXPECT_EQ(perf_ibs_add(second.get(), 0), 0);
    EXPECT_EQ(log.size(), 2u); // added stopped: nothing written
    perf_ibs_del(second.get(), 0);
}

TEST_F(AmdIbs, PeriodsLongerThanTheHardwareAreSplit)
{
    struct row {
        u64 period;
        u64 hw_count; // the count field programmed first
    } rows[] = {
        // The first piece is what lies beyond one full hardware period,
        // at least the minimum, so that the last one is full.
        {0xFFFF0, 0xFFFF},
        {0x100000, 0x1},
        {0x150000, 0x5001},
        {0x1FFFE0, 0xFFFF},
        {0x300000, 0xFFFF},
        {0x10, 1},
    };
    for (const row &r : rows) {
        auto e = op_event(0, r.period);
        ASSERT_EQ(perf_ibs_init(e.get()), 0);
        ASSERT_EQ(perf_ibs_add(e.get(), PERF_EF_START), 0);
        EXPECT_EQ(pmu_fake_msr(MSR_AMD64_IBSOPCTL) & IBS_OP_MAX_CNT, r.hw_count) << std::hex << r.period;
        perf_ibs_del(e.get(), 0);
    }
}

TEST_F(AmdIbs, InterruptSamples)
{
    struct row {
        const char *what;
        u64 rip;
        bool rip_invalid;
        bool raw;
        int throttle;
        unsigned long want_ip;
        unsigned long want_cs;
        bool exact;
    } rows[] = {
        {"kernel address", 0xC0123456, false, false, 0, 0xC0123456, 0x60, true},
        {"user address", 0x08048000, false, true, 0, 0x08048000, 0x73, true},
        {"RIP invalid", 0x08048000, true, false, 0, 0x1111, 0x73, false},
        {"throttled", 0x08048000, false, false, 1, 0x08048000, 0x73, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        auto a = attr_of((u32)perf_ibs_op.pmu.type, 0);
        a.sample_period = 96;
        if (r.raw)
            a.sample_type = PERF_SAMPLE_RAW;
        auto e = make_event(a, &perf_ibs_op.pmu);
        ASSERT_EQ(perf_ibs_init(e.get()), 0);
        ASSERT_EQ(perf_ibs_add(e.get(), PERF_EF_START), 0);

        // The unit tagged an op: valid, with the whole period counted.
        pmu_fake_msr_set(MSR_AMD64_IBSOPCTL, IBS_OP_VAL | IBS_OP_ENABLE | 6);
        pmu_fake_msr_set(MSR_AMD64_IBSOPRIP, r.rip);
        pmu_fake_msr_set(MSR_AMD64_IBSOPDATA, r.rip_invalid ? IBS_RIP_INVALID : 0);
        pmu_fake_msr_set(MSR_AMD64_IBSDCPHYSAD, 0xABCD);
        pmu_fake_core_reset();
        pmu_fake_overflow_answer(r.throttle);
        struct pt_regs regs {};
        regs.ip = 0x1111;
        regs.cs = 0x73;
        EXPECT_EQ(pmu_fake_raise_nmi(&regs), 1);

        ASSERT_EQ(pmu_fake_overflows().size(), 1u);
        EXPECT_EQ(pmu_fake_overflows()[0].event, e.get());
        EXPECT_EQ(pmu_fake_overflows()[0].period, 96u);
        const struct pt_regs &sample = pmu_fake_overflows().back().regs;
        EXPECT_EQ(sample.ip, r.want_ip);
        EXPECT_EQ(sample.cs, r.want_cs);
        EXPECT_EQ((sample.flags & PERF_EFLAGS_EXACT) != 0, r.exact);
        EXPECT_EQ((u64)e->count.counter, 96u);
        if (r.raw) {
            // The capabilities, then all seven MSRs in offset order.
            ASSERT_EQ(pmu_fake_overflows().back().raw.size(), 4u + 8 * 7);
            u32 caps;
            u64 msr[7];
            memcpy(&caps, pmu_fake_overflows().back().raw.data(), 4);
            memcpy(msr, pmu_fake_overflows().back().raw.data() + 4, sizeof(msr));
            EXPECT_EQ(caps, CAPS_ALL);
            EXPECT_EQ(msr[0], IBS_OP_VAL | IBS_OP_ENABLE | 6);
            EXPECT_EQ(msr[1], r.rip);
            EXPECT_EQ(msr[6], 0xABCDu);
        } else {
            EXPECT_TRUE(pmu_fake_overflows().back().raw.empty());
        }
        u64 ctl = pmu_fake_msr(MSR_AMD64_IBSOPCTL);
        if (r.throttle)
            EXPECT_EQ(ctl & (IBS_OP_ENABLE | IBS_OP_MAX_CNT), 0u);
        else
            EXPECT_EQ(ctl & (IBS_OP_ENABLE | IBS_OP_MAX_CNT), IBS_OP_ENABLE | 6);
        perf_ibs_del(e.get(), 0);
    }
}

TEST_F(AmdIbs, OnlyValidSamplesAndOneLateNmiAreOurs)
{
    auto e = op_event(0, 96);
    ASSERT_EQ(perf_ibs_init(e.get()), 0);
    ASSERT_EQ(perf_ibs_add(e.get(), PERF_EF_START), 0);
    struct pt_regs regs {};

    pmu_fake_msr_set(MSR_AMD64_IBSOPCTL, IBS_OP_ENABLE | 6); // not valid
    EXPECT_EQ(pmu_fake_raise_nmi(&regs), 0);

    perf_ibs_stop(e.get(), PERF_EF_UPDATE);
    EXPECT_EQ(pmu_fake_raise_nmi(&regs), 1); // the late one after a stop
    EXPECT_EQ(pmu_fake_raise_nmi(&regs), 0);
    EXPECT_TRUE(pmu_fake_overflows().empty());
    perf_ibs_del(e.get(), 0);
}

TEST_F(AmdIbs, StopFoldsTheCurrentCountWithoutTheValidPeriod)
{
    auto e = op_event(0, 96);
    ASSERT_EQ(perf_ibs_init(e.get()), 0);
    ASSERT_EQ(perf_ibs_add(e.get(), PERF_EF_START), 0);
    // 0x30 micro-ops counted so far (current count bits 36-51 hold 0x30 / 16
    // times 16), and a sample taken but not delivered.
    pmu_fake_msr_set(MSR_AMD64_IBSOPCTL, IBS_OP_VAL | IBS_OP_ENABLE | 6 | (0x30ULL << 32));
    perf_ibs_stop(e.get(), PERF_EF_UPDATE);
    EXPECT_EQ((u64)e->count.counter, 0x30u);
    EXPECT_NE(e->hw.state & PERF_HES_UPTODATE, 0);
    perf_ibs_del(e.get(), 0);
}

} // namespace

namespace {

// With IBS set up, the core PMU hands precise requests on to "ibs_op".
TEST_F(AmdIbs, TheCorePmuLeavesPreciseEventsToIbs)
{
    auto a = attr_of(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
    a.precise_ip = 2;
    auto e = make_event(a);
    EXPECT_EQ(amd_pmu_hw_config(e.get()), -ENOENT);
    a.precise_ip = 0;
    auto plain = make_event(a);
    EXPECT_EQ(amd_pmu_hw_config(plain.get()), 0);
}

} // namespace

namespace {

// A sample interrupting virtual-8086 code: the mode moves to the record's
// own flag bit 5.
TEST_F(AmdIbs, Virtual8086ModeIsMarkedInTheSample)
{
    auto e = op_event(0, 96);
    ASSERT_EQ(perf_ibs_init(e.get()), 0);
    ASSERT_EQ(perf_ibs_add(e.get(), PERF_EF_START), 0);
    pmu_fake_msr_set(MSR_AMD64_IBSOPCTL, IBS_OP_VAL | IBS_OP_ENABLE | 6);
    pmu_fake_msr_set(MSR_AMD64_IBSOPRIP, 0x1234);
    struct pt_regs regs {};
    regs.flags = X86_EFLAGS_VM;
    EXPECT_EQ(pmu_fake_raise_nmi(&regs), 1);
    ASSERT_EQ(pmu_fake_overflows().size(), 1u);
    EXPECT_EQ(pmu_fake_overflows().back().regs.flags & X86_EFLAGS_VM, 0u);
    EXPECT_NE(pmu_fake_overflows().back().regs.flags & (1UL << 5), 0u);
    EXPECT_EQ(pmu_fake_overflows().back().regs.ip, 0x1234u);
    perf_ibs_del(e.get(), 0);
}

} // namespace
