// The generic x86 PMU code over the fake model: the boot checks, counter
// reservation, event set-up and validation, the assignment search,
// programming periods, the overflow handler and the "cpu" sysfs files.
#include "perf_x86_test_util.h"

#include <memory>
#include <vector>

#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/processor.h>
#include <tovix/cpu.h>
#include <tovix/gfp.h>
#include <tovix/notifier.h>
#include <tovix/slab.h>

namespace {

// ---- Boot checks

int handoff_to_p6() { return p6_pmu_init(); }

struct boot_case {
    const char *name;
    pmu_fake_model model;
    int (*intel)(void);
    int (*amd)(void);
    void (*hardware)();
    bool registered;
    std::vector<std::string> lines;
};

const boot_case boot_cases[] = {
    {"emulated SandyBridge: P6 refuses model 42", PMU_FAKE_EMU_SANDYBRIDGE, handoff_to_p6, nullptr,
     emulator_registers, false,
     {"Performance Events: unsupported p6 CPU model 42 no PMU driver, software events only.\n"}},
    {"emulated max: counter 0 reads 0 after the XOR write", PMU_FAKE_EMU_MAX, nullptr, k7_like_init,
     emulator_registers, false,
     {"Performance Events: Broken PMU hardware detected, using software events only.\n",
      "Failed to access perfctr msr (MSR c0010004 is 0)\n"}},
    {"a control register that faults", PMU_FAKE_AMD_F10H, nullptr, k7_like_init,
     [] {
         fake_k7_counters();
         pmu_fake_msr_fault(0xc0010002, true, false);
     },
     false,
     {"Broken PMU hardware detected, using software events only.\n",
      "Failed to access perfctr msr (MSR c0010002 is ffffffffffffffff)\n"}},
    {"a counter left running by the firmware", PMU_FAKE_AMD_F10H, nullptr, k7_like_init,
     [] {
         fake_k7_counters();
         pmu_fake_msr_set(0xc0010001, 0x430076);
     },
     true,
     {"Performance Events: Broken BIOS detected, complain to your hardware vendor.\n",
      "[Firmware Bug]: the BIOS has corrupted hw-PMU resources (MSR c0010001 is 430076)\n",
      "K7-like PMU driver.\n"}},
    {"working counters", PMU_FAKE_AMD_F10H, nullptr, k7_like_init, [] { fake_k7_counters(); }, true,
     {"Performance Events: K7-like PMU driver.\n", "... generic registers:      4\n",
      "... value mask:             0000ffffffffffff\n", "... event mask:             000000000000000f\n"}},
    {"an unknown vendor", PMU_FAKE_VIA, nullptr, nullptr, nullptr, false,
     {"Performance Events: no PMU driver, software events only.\n"}},
};

class X86BootTest : public ::testing::TestWithParam<boot_case> {};

TEST_P(X86BootTest, LinesAndRegistration)
{
    const boot_case &c = GetParam();
    struct pmu *pmu = boot_x86_pmu(c.model, c.intel, c.amd, c.hardware);
    EXPECT_EQ(pmu != nullptr, c.registered);
    std::string log = host_printk_text();
    for (auto &line : c.lines)
        EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "in:\n" << log;
    if (!c.registered) {
        // Nothing of the PMU stays armed: no "PMI" handler claims NMIs.
        EXPECT_FALSE(pmu_fake_nmi_registered("PMI"));
        EXPECT_EQ(log.find(" PMU driver.\n"), std::string::npos);
        // Nothing describes counters that are not there.
        EXPECT_EQ(x86_pmu.cntval_bits, 0);
        EXPECT_EQ(x86_pmu.num_counters, 0);
    } else {
        EXPECT_TRUE(pmu_fake_nmi_registered("PMI"));
        EXPECT_EQ(pmu_fake_lvtpc(), APIC_DM_NMI);
        EXPECT_TRUE(pmu_fake_cr4_pce()); // user RDPMC on by default
    }
}

INSTANTIATE_TEST_SUITE_P(Boot, X86BootTest, ::testing::ValuesIn(boot_cases),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(X86Boot, WithoutApicOnlyCountingWorks)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, k7_like_init, [] {
        fake_k7_counters();
        pmu_fake_set_lapic(false);
    });
    ASSERT_NE(pmu, nullptr);
    EXPECT_TRUE(host_printk_logged("no APIC, boot with the \"lapic\" boot parameter to force-enable it.\n"));
    EXPECT_TRUE(host_printk_logged("no hardware sampling interrupt available.\n"));
    // The core refuses sampling events of a PMU with this capability.
    EXPECT_TRUE(pmu->capabilities & PERF_PMU_CAP_NO_INTERRUPT);
    EXPECT_EQ(x86_pmu.apic, 0);
    EXPECT_EQ(pmu_fake_lvtpc_writes(), 0u);

    test_event counting(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS);
    EXPECT_EQ(counting.init(), 0);
}

// ---- Counter reservation

struct reservation_case {
    const char *name;
    pmu_fake_model model;
    unsigned int counter_msr, evntsel_msr, bit;
};

const reservation_case reservation_cases[] = {
    {"AMD legacy", PMU_FAKE_AMD_F10H, 0xc0010006, 0xc0010002, 2},
    {"AMD core extension", PMU_FAKE_AMD_F15H, 0xc0010205, 0xc0010204, 2},
    {"P6", PMU_FAKE_PENTIUM_M, 0xc2, 0x187, 1},
    {"architectural", PMU_FAKE_SNB, 0xc4, 0x189, 3},
    {"KNC", PMU_FAKE_KNC, 0x21, 0x29, 1},
    {"P4", PMU_FAKE_P4, 0x30c, 0x3a5, 12},
};

class ReservationTest : public ::testing::TestWithParam<reservation_case> {};

TEST_P(ReservationTest, SecondReserveFailsUntilReleased)
{
    const reservation_case &c = GetParam();
    pmu_fake_load_model(c.model);
    EXPECT_EQ(nmi_perfctr_msr_to_bit(c.counter_msr), c.bit);
    // P4's event selects are its ESCRs, numbered from 0x3a0.
    EXPECT_EQ(nmi_evntsel_msr_to_bit(c.evntsel_msr), c.model == PMU_FAKE_P4 ? 5u : c.bit);

    EXPECT_TRUE(avail_to_resrv_perfctr_nmi_bit(c.bit));
    EXPECT_EQ(reserve_perfctr_nmi(c.counter_msr), 1);
    EXPECT_FALSE(avail_to_resrv_perfctr_nmi_bit(c.bit));
    EXPECT_EQ(reserve_perfctr_nmi(c.counter_msr), 0);
    release_perfctr_nmi(c.counter_msr);
    EXPECT_EQ(reserve_perfctr_nmi(c.counter_msr), 1);
    release_perfctr_nmi(c.counter_msr);

    EXPECT_EQ(reserve_evntsel_nmi(c.evntsel_msr), 1);
    EXPECT_EQ(reserve_evntsel_nmi(c.evntsel_msr), 0);
    release_evntsel_nmi(c.evntsel_msr);
    EXPECT_EQ(reserve_evntsel_nmi(c.evntsel_msr), 1);
    release_evntsel_nmi(c.evntsel_msr);
}

INSTANTIATE_TEST_SUITE_P(Vendors, ReservationTest, ::testing::ValuesIn(reservation_cases),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(Reservation, UnmanagedAndUnknownVendor)
{
    pmu_fake_load_model(PMU_FAKE_PENTIUM_M);
    // Below the bank (wraps) or far above it: never contended.
    EXPECT_EQ(reserve_perfctr_nmi(0xc0), 1);
    EXPECT_EQ(reserve_perfctr_nmi(0xc0), 1);
    EXPECT_EQ(reserve_perfctr_nmi(0xc1 + 67), 1);
    EXPECT_EQ(reserve_perfctr_nmi(0xc1 + 67), 1);
    release_perfctr_nmi(0xc0);

    // Every MSR of an unknown vendor is bit 0.
    pmu_fake_load_model(PMU_FAKE_VIA);
    EXPECT_EQ(reserve_perfctr_nmi(0x1234), 1);
    EXPECT_EQ(reserve_perfctr_nmi(0x5678), 0);
    release_perfctr_nmi(0x5678);
    EXPECT_TRUE(avail_to_resrv_perfctr_nmi_bit(0));
}

TEST(Reservation, EventInitIsBusyWhileTheWatchdogHoldsACounter)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, k7_like_init, [] { fake_k7_counters(); });
    ASSERT_NE(pmu, nullptr);
    ASSERT_EQ(reserve_evntsel_nmi(0xc0010003), 1);
    {
        test_event ev(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
        EXPECT_EQ(ev.init(), -EBUSY);
        EXPECT_EQ(ev->destroy, nullptr);
    }
    // The failed attempt released what it had taken.
    for (unsigned bit = 0; bit < 4; bit++)
        EXPECT_TRUE(avail_to_resrv_perfctr_nmi_bit(bit)) << bit;
    release_evntsel_nmi(0xc0010003);

    test_event ev(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
    EXPECT_EQ(ev.init(), 0);
    EXPECT_FALSE(avail_to_resrv_perfctr_nmi_bit(3));
    EXPECT_EQ(reserve_perfctr_nmi(0xc0010004), 0);
}

TEST(Reservation, LastEventReleasesTheCounters)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, k7_like_init, [] { fake_k7_counters(); });
    ASSERT_NE(pmu, nullptr);
    {
        test_event a(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
        test_event b(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS);
        ASSERT_EQ(a.init(), 0);
        ASSERT_EQ(b.init(), 0);
        EXPECT_FALSE(avail_to_resrv_perfctr_nmi_bit(0));
    }
    EXPECT_TRUE(avail_to_resrv_perfctr_nmi_bit(0));
    EXPECT_EQ(reserve_evntsel_nmi(0xc0010000), 1);
    release_evntsel_nmi(0xc0010000);
}

// ---- Event set-up

struct setup_case {
    const char *name;
    u32 type;
    u64 config;
    u64 period;
    int err;
    u64 hw_config; // when err is 0
};

const setup_case setup_cases[] = {
    {"cycles", PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, 0, 0, 0x130076},
    {"raw keeps only the raw mask", PERF_TYPE_RAW, 0xffffffffffffffffULL, 0, 0, 0xFF97FFFFULL},
    {"unmapped generic event", PERF_TYPE_HARDWARE, PERF_COUNT_HW_BUS_CYCLES, 0, -ENOENT, 0},
    {"generic id past max_events", PERF_TYPE_HARDWARE, 10, 0, -EINVAL, 0},
    {"software type", PERF_TYPE_SOFTWARE, 0, 0, -ENOENT, 0},
    {"tracepoint type", PERF_TYPE_TRACEPOINT, 0, 0, -ENOENT, 0},
    {"breakpoint type", PERF_TYPE_BREAKPOINT, 0, 0, -ENOENT, 0},
    {"cache type out of range", PERF_TYPE_HW_CACHE, 7, 0, -EINVAL, 0},
    {"cache op out of range", PERF_TYPE_HW_CACHE, 0x300, 0, -EINVAL, 0},
    {"cache result out of range", PERF_TYPE_HW_CACHE, 0x20000, 0, -EINVAL, 0},
    {"unsupported cache event", PERF_TYPE_HW_CACHE, 0x10000, 0, -ENOENT, 0},
    {"branches at period 1 without BTS", PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_INSTRUCTIONS, 1, -EOPNOTSUPP, 0},
};

class EventSetupTest : public ::testing::TestWithParam<setup_case> {};

TEST_P(EventSetupTest, InitAnswers)
{
    const setup_case &c = GetParam();
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, k7_like_init, [] { fake_k7_counters(); });
    ASSERT_NE(pmu, nullptr);
    test_event ev(pmu, c.type, c.config, c.period);
    EXPECT_EQ(ev.init(), c.err);
    if (c.err == 0) {
        EXPECT_EQ(ev->hw.config, c.hw_config);
        EXPECT_EQ(ev->hw.idx, -1);
        EXPECT_EQ(ev->hw.last_tag, ~0ULL);
        EXPECT_EQ(ev->hw.extra_reg.idx, EXTRA_REG_NONE);
    }
    if (c.err && c.err != -ENOENT)
        EXPECT_EQ(ev->destroy, nullptr); // released on the way out
    // A non-sampling event counts whole max periods.
    if (c.err == 0 && !c.period)
        EXPECT_EQ(ev->hw.sample_period, x86_pmu.max_period);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventSetupTest, ::testing::ValuesIn(setup_cases),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(EventSetup, ExclusionsAndExtraRegisters)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, k7_like_init, [] { fake_k7_counters(); });
    ASSERT_NE(pmu, nullptr);
    {
        test_event ev(pmu, PERF_TYPE_RAW, 0xc0);
        ev->attr.exclude_kernel = 1;
        ASSERT_EQ(ev.init(), 0);
        EXPECT_EQ(ev->hw.config, 0x1100c0u); // user and interrupt, no kernel
    }

    static struct extra_reg regs[] = {
        EVENT_EXTRA_REG(0x01b7, 0x1a6, 0xffff, 0xff, RSP_0),
        EVENT_EXTRA_END,
    };
    x86_pmu.extra_regs = regs;
    {
        test_event ev(pmu, PERF_TYPE_RAW, 0x01b7);
        ev->attr.config1 = 0x42;
        ASSERT_EQ(ev.init(), 0);
        EXPECT_EQ(ev->hw.extra_reg.reg, 0x1a6u);
        EXPECT_EQ(ev->hw.extra_reg.config, 0x42u);
        EXPECT_EQ(ev->hw.extra_reg.idx, EXTRA_REG_RSP_0);
    }
    {
        test_event ev(pmu, PERF_TYPE_RAW, 0x01b7);
        ev->attr.config1 = 0x100;
        EXPECT_EQ(ev.init(), -EINVAL);
    }
    regs[0].extra_msr_access = false;
    {
        test_event ev(pmu, PERF_TYPE_RAW, 0x01b7);
        EXPECT_EQ(ev.init(), -ENXIO);
    }
    x86_pmu.extra_regs = nullptr;

    // Precision needs PEBS.
    test_event precise(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
    precise->attr.precise_ip = 1;
    EXPECT_EQ(precise.init(), -EOPNOTSUPP);
}

// ---- Group validation

TEST(GroupValidation, OneMoreThanTheCountersIsRefused)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, k7_like_init, [] { fake_k7_counters(); });
    ASSERT_NE(pmu, nullptr);
    test_event leader(pmu, PERF_TYPE_RAW, 0x76);
    ASSERT_EQ(leader.init(), 0);
    std::vector<std::unique_ptr<test_event>> members;
    // The leader and three members fill the four counters.
    for (int i = 0; i < 3; i++) {
        members.push_back(std::make_unique<test_event>(pmu, PERF_TYPE_RAW, 0xc0 + i));
        EXPECT_EQ(members.back()->init_in(leader), 0);
    }
    test_event extra(pmu, PERF_TYPE_RAW, 0xd0);
    EXPECT_EQ(extra.init_in(leader), -EINVAL);
    // A disabled member does not take a counter.
    (*members[0])->state = PERF_EVENT_STATE_OFF;
    test_event again(pmu, PERF_TYPE_RAW, 0xd0);
    EXPECT_EQ(again.init_in(leader), 0);
}

TEST(GroupValidation, AllOnCounterZeroIsRefused)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_PENTIUM_M, handoff_to_p6, nullptr, [] {
        pmu_fake_msr_define_range(0x186, 2);
        pmu_fake_msr_define_range(0xc1, 2, 0, 0xffffffff);
    });
    ASSERT_NE(pmu, nullptr);
    // Event 0xc1 (FLOPS) counts only on counter 0.
    test_event leader(pmu, PERF_TYPE_RAW, 0xc1);
    ASSERT_EQ(leader.init(), 0);
    test_event member(pmu, PERF_TYPE_RAW, 0x14);
    EXPECT_EQ(member.init_in(leader), -EINVAL);
    test_event other(pmu, PERF_TYPE_RAW, 0x11); // counter 1 only
    EXPECT_EQ(other.init_in(leader), 0);
}

// ---- The assignment search

struct fake_events {
    std::vector<struct event_constraint> constraints;
    std::vector<struct perf_event> events;
    std::vector<struct perf_event *> list;
    explicit fake_events(const std::vector<struct event_constraint> &c) : constraints(c), events(c.size())
    {
        for (size_t i = 0; i < c.size(); i++) {
            memset(&events[i], 0, sizeof(events[i]));
            events[i].hw.constraint = &constraints[i];
            list.push_back(&events[i]);
        }
    }
};

struct event_constraint ovl(u64 mask) { return EVENT_CONSTRAINT_OVERLAP(0, mask, 0); }
struct event_constraint plain(u64 mask) { return EVENT_CONSTRAINT(0, mask, 0); }

struct assign_case {
    const char *name;
    std::vector<struct event_constraint> constraints;
    int unassigned;
    std::vector<int> assign; // when all are placed
};

const assign_case assign_cases[] = {
    {"weights in increasing order", {plain(0xf), plain(0x1), plain(0x3)}, 0, {2, 0, 1}},
    // The overlapping event takes counter 0 first; the three others then
    // need it: backtracking moves the first one to counter 3.
    {"overlap backtracks", {ovl(0x9), plain(0x7), plain(0x7), plain(0x7)}, 0, {3, 0, 1, 2}},
    {"the same without the overlap mark fails", {plain(0x9), plain(0x7), plain(0x7), plain(0x7)}, 1, {}},
    {"fixed counters first", {plain(0x1ULL << 32 | 0x3), plain(0x3)}, 0, {32, 0}},
    {"more events than counters", {plain(0x3), plain(0x3), plain(0x3)}, 1, {}},
    {"an empty constraint", {plain(0x0)}, 1, {}},
};

class AssignTest : public ::testing::TestWithParam<assign_case> {};

TEST_P(AssignTest, Search)
{
    const assign_case &c = GetParam();
    fake_events f(c.constraints);
    int wmin = 64, wmax = 0;
    for (auto &k : f.constraints) {
        wmin = std::min(wmin, k.weight);
        wmax = std::max(wmax, k.weight);
    }
    std::vector<int> assign(c.constraints.size(), -1);
    EXPECT_EQ(perf_assign_events(f.list.data(), (int)f.list.size(), wmin, wmax, assign.data()), c.unassigned);
    if (c.unassigned == 0)
        EXPECT_EQ(assign, c.assign);
    // Without an assignment array only the verdict comes back.
    EXPECT_EQ(perf_assign_events(f.list.data(), (int)f.list.size(), wmin, wmax, nullptr), c.unassigned);
}

INSTANTIATE_TEST_SUITE_P(Cases, AssignTest, ::testing::ValuesIn(assign_cases),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(Schedule, KeepsPreviousCountersAndCommits)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, k7_like_init, [] { fake_k7_counters(); });
    ASSERT_NE(pmu, nullptr);
    test_event a(pmu, PERF_TYPE_RAW, 0x76);
    test_event b(pmu, PERF_TYPE_RAW, 0xc0);
    ASSERT_EQ(a.init(), 0);
    ASSERT_EQ(b.init(), 0);
    struct cpu_hw_events fake = {};
    fake.event_list[0] = a.get();
    fake.event_list[1] = b.get();
    a->hw.idx = 3;
    b->hw.idx = 2;
    int assign[2] = {-1, -1};
    EXPECT_EQ(x86_schedule_events(&fake, 2, assign), 0);
    EXPECT_EQ(assign[0], 3);
    EXPECT_EQ(assign[1], 2);
    EXPECT_TRUE(a->hw.flags & PERF_X86_EVENT_COMMITTED);
    // Two events claiming one counter: the search places them afresh.
    b->hw.idx = 3;
    EXPECT_EQ(x86_schedule_events(&fake, 2, assign), 0);
    EXPECT_NE(assign[0], assign[1]);
}

// ---- Adding, enabling and counting

class Counting : public ::testing::Test {
protected:
    void SetUp() override
    {
        pmu_ = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, k7_like_init, [] { fake_k7_counters(); });
        ASSERT_NE(pmu_, nullptr);
    }
    // add + enable, the way the core schedules an event in.
    void schedule_in(test_event &ev)
    {
        perf_pmu_disable(pmu_);
        ASSERT_EQ(pmu_->add(ev.get(), PERF_EF_START), 0);
        perf_pmu_enable(pmu_);
    }
    struct pmu *pmu_ = nullptr;
};

TEST_F(Counting, CountsWhatTheCounterCounted)
{
    test_event ev(pmu_, PERF_TYPE_RAW, 0x76);
    ASSERT_EQ(ev.init(), 0);
    schedule_in(ev);
    int idx = ev->hw.idx;
    ASSERT_GE(idx, 0);
    EXPECT_TRUE(pmu_fake_msr(0xc0010000 + idx) & ARCH_PERFMON_EVENTSEL_ENABLE);
    pmu_fake_count(0xc0010004 + idx, 1000);
    pmu_->read(ev.get());
    EXPECT_EQ(ev.count(), 1000u);

    perf_pmu_disable(pmu_);
    pmu_->del(ev.get(), 0);
    perf_pmu_enable(pmu_);
    EXPECT_FALSE(pmu_fake_msr(0xc0010000 + idx) & ARCH_PERFMON_EVENTSEL_ENABLE);
    pmu_fake_count(0xc0010004 + idx, 5);
    EXPECT_EQ(ev.count(), 1000u);
    EXPECT_EQ(this_cpu_ptr(&cpu_hw_events)->n_events, 0);
}

TEST_F(Counting, AnEventKeepsItsCounterAcrossEnables)
{
    test_event a(pmu_, PERF_TYPE_RAW, 0x76);
    test_event b(pmu_, PERF_TYPE_RAW, 0xc0);
    ASSERT_EQ(a.init(), 0);
    ASSERT_EQ(b.init(), 0);
    schedule_in(a);
    int idx = a->hw.idx;
    unsigned writes = pmu_fake_msr_writes(0xc0010004 + idx);
    schedule_in(b);
    // a was not reprogrammed: its counter kept counting.
    EXPECT_EQ(a->hw.idx, idx);
    EXPECT_EQ(pmu_fake_msr_writes(0xc0010004 + idx), writes);
    EXPECT_NE(b->hw.idx, idx);
}

TEST_F(Counting, PeriodsAreClamped)
{
    // A period of 1 is programmed as 2.
    test_event one(pmu_, PERF_TYPE_RAW, 0x76, 1);
    ASSERT_EQ(one.init(), 0);
    schedule_in(one);
    u64 mask = x86_pmu.cntval_mask;
    EXPECT_EQ(pmu_fake_msr(one->hw.event_base), (u64)-2 & mask);

    // A period past max_period is programmed as max_period; the rest
    // comes in later overflows.
    u64 big = x86_pmu.max_period + 1000;
    test_event large(pmu_, PERF_TYPE_RAW, 0xc0, big);
    ASSERT_EQ(large.init(), 0);
    schedule_in(large);
    EXPECT_EQ(pmu_fake_msr(large->hw.event_base), (u64)-(s64)x86_pmu.max_period & mask);

    struct pt_regs regs = {};
    pmu_fake_count(large->hw.event_base, x86_pmu.max_period);
    EXPECT_EQ(pmu_fake_raise_nmi(&regs), 1);
    EXPECT_TRUE(pmu_fake_overflows().empty()); // not yet the end of the period
    EXPECT_EQ(pmu_fake_msr(large->hw.event_base), (u64)-1000 & mask);
    pmu_fake_count(large->hw.event_base, 1000);
    EXPECT_EQ(pmu_fake_raise_nmi(&regs), 1);
    ASSERT_EQ(pmu_fake_overflows().size(), 1u);
    EXPECT_EQ(pmu_fake_overflows()[0].event, large.get());
    EXPECT_EQ(pmu_fake_overflows()[0].period, big);
    EXPECT_EQ(large.count(), big);
}

TEST_F(Counting, OnlyWrappedCountersOverflow)
{
    test_event a(pmu_, PERF_TYPE_RAW, 0x76, 100);
    test_event b(pmu_, PERF_TYPE_RAW, 0xc0, 100);
    ASSERT_EQ(a.init(), 0);
    ASSERT_EQ(b.init(), 0);
    schedule_in(a);
    schedule_in(b);
    struct pt_regs regs = {};

    // b's counter still has its top bit set: not an overflow.
    pmu_fake_count(a->hw.event_base, 100);
    pmu_fake_count(b->hw.event_base, 99);
    EXPECT_EQ(pmu_fake_raise_nmi(&regs), 1);
    ASSERT_EQ(pmu_fake_overflows().size(), 1u);
    EXPECT_EQ(pmu_fake_overflows()[0].event, a.get());
    EXPECT_EQ(pmu_fake_pmi_count(), 1u);
    EXPECT_EQ(pmu_fake_took().size(), 1u); // the limiter hears of it

    // The core asks for a stop: the counter is disabled.
    pmu_fake_overflow_answer(1);
    pmu_fake_count(b->hw.event_base, 1);
    EXPECT_EQ(pmu_fake_raise_nmi(&regs), 1);
    EXPECT_FALSE(pmu_fake_msr(b->hw.config_base) & ARCH_PERFMON_EVENTSEL_ENABLE);
    EXPECT_TRUE(b->hw.state & PERF_HES_STOPPED);

    // The next NMI, from the counter stopped just now, is still claimed,
    // once.
    EXPECT_EQ(pmu_fake_raise_nmi(&regs), 1);
    EXPECT_EQ(pmu_fake_raise_nmi(&regs), 0);
}

TEST_F(Counting, LateNmiOfAStoppedCounterIsClaimed)
{
    test_event a(pmu_, PERF_TYPE_RAW, 0x76, 100);
    ASSERT_EQ(a.init(), 0);
    schedule_in(a);
    pmu_->stop(a.get(), PERF_EF_UPDATE);
    struct pt_regs regs = {};
    EXPECT_EQ(pmu_fake_raise_nmi(&regs), 1);
    EXPECT_EQ(pmu_fake_raise_nmi(&regs), 0);
}

TEST_F(Counting, TransactionsTestTheGroupAtCommit)
{
    std::vector<std::unique_ptr<test_event>> evs;
    for (int i = 0; i < 5; i++) {
        evs.push_back(std::make_unique<test_event>(pmu_, PERF_TYPE_RAW, 0x40 + i));
        ASSERT_EQ(evs.back()->init(), 0);
    }
    pmu_->start_txn(pmu_);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(pmu_->add(evs[i]->get(), 0), 0);
    EXPECT_EQ(pmu_->commit_txn(pmu_), 0);
    EXPECT_EQ(this_cpu_ptr(&cpu_hw_events)->n_events, 4);

    // A fifth does not fit: commit refuses, cancel drops what was added.
    pmu_->start_txn(pmu_);
    EXPECT_EQ(pmu_->add(evs[4]->get(), 0), -EINVAL); // past the counters
    pmu_->cancel_txn(pmu_);
    EXPECT_EQ(this_cpu_ptr(&cpu_hw_events)->n_events, 4);
    for (int i = 0; i < 4; i++)
        pmu_->del(evs[i]->get(), 0);
    EXPECT_EQ(this_cpu_ptr(&cpu_hw_events)->n_events, 0);
}

// ---- The "cpu" sysfs files and user RDPMC

TEST(CpuSysfs, RdpmcSwitchAndEventIndex)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, k7_like_init, [] { fake_k7_counters(); });
    ASSERT_NE(pmu, nullptr);
    EXPECT_EQ(pmu_sysfs_show(pmu, nullptr, "rdpmc"), "1\n");
    test_event ev(pmu, PERF_TYPE_RAW, 0x76);
    ASSERT_EQ(ev.init(), 0);
    ev->hw.idx = 2;
    EXPECT_EQ(pmu->event_idx(ev.get()), 3);

    struct device_attribute *a = pmu_sysfs_attr(pmu, nullptr, "rdpmc");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->attr.mode, 0600);
    EXPECT_EQ(a->store(nullptr, a, "0", 1), 1);
    EXPECT_EQ(pmu->event_idx(ev.get()), 0);
    EXPECT_FALSE(pmu_fake_cr4_pce());
    EXPECT_EQ(a->store(nullptr, a, "0x10", 4), 4);
    EXPECT_EQ(pmu_sysfs_show(pmu, nullptr, "rdpmc"), "1\n");
    EXPECT_TRUE(pmu_fake_cr4_pce());
    EXPECT_EQ(a->store(nullptr, a, "x", 1), -EINVAL);
}

TEST(CpuSysfs, ControlPageFollowsTheRdpmcSwitch)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, k7_like_init, [] { fake_k7_counters(); });
    ASSERT_NE(pmu, nullptr);
    static struct perf_event_mmap_page page;
    memset(&page, 0, sizeof(page));
    arch_perf_update_userpage(&page, 400);
    EXPECT_EQ(page.cap_user_rdpmc, 1u);
    EXPECT_EQ(page.pmc_width, 48u);
    EXPECT_EQ(page.cap_user_time, 1u);
    EXPECT_EQ(page.time_mult, 1536u);
    EXPECT_EQ(page.time_shift, 10u);
    EXPECT_EQ(page.time_offset, 600u);
    EXPECT_EQ(page.cap_user_time_zero, 1u);
    EXPECT_EQ(page.time_zero, 1000u);

    struct device_attribute *a = pmu_sysfs_attr(pmu, nullptr, "rdpmc");
    ASSERT_EQ(a->store(nullptr, a, "0", 1), 1);
    arch_perf_update_userpage(&page, 400);
    EXPECT_EQ(page.cap_user_rdpmc, 0u);
}

TEST(CpuSysfs, PentiumProRdpmcErratum)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_PENTIUM_PRO, handoff_to_p6, nullptr, [] {
        pmu_fake_msr_define_range(0x186, 2);
        pmu_fake_msr_define_range(0xc1, 2, 0, 0xffffffff);
    });
    ASSERT_NE(pmu, nullptr);
    EXPECT_TRUE(host_printk_logged("Userspace RDPMC support disabled due to a CPU erratum\n"));
    EXPECT_EQ(pmu_sysfs_show(pmu, nullptr, "rdpmc"), "0\n");
    struct device_attribute *a = pmu_sysfs_attr(pmu, nullptr, "rdpmc");
    EXPECT_EQ(a->store(nullptr, a, "1", 1), -ENOTSUPP);
    EXPECT_EQ(pmu_sysfs_show(pmu, nullptr, "rdpmc"), "0\n");
}

TEST(CpuSysfs, EventsTheVendorDoesNotMapAreHidden)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, k7_like_init, [] { fake_k7_counters(); });
    ASSERT_NE(pmu, nullptr);
    // The K7-like map has no bus cycles, stalls or ref cycles.
    EXPECT_EQ(pmu_sysfs_show(pmu, "events", "bus-cycles"), "<none>");
    EXPECT_EQ(pmu_sysfs_show(pmu, "events", "ref-cycles"), "<none>");
    // Those after a removed one keep their own ids.
    EXPECT_EQ(pmu_sysfs_show(pmu, "events", "cpu-cycles"), "event=0x76\n");
    EXPECT_EQ(pmu_sysfs_show(pmu, "events", "branch-misses"), "event=0xc3\n");
}

TEST(CpuSysfs, EventDescriptionFormat)
{
    char page[128];
    x86_event_sysfs_show(page, 0x01c4ULL | ARCH_PERFMON_EVENTSEL_EDGE | ARCH_PERFMON_EVENTSEL_INV | (3ULL << 24), 0xc4);
    EXPECT_STREQ(page, "event=0xc4,umask=0x01,edge,inv,cmask=0x03\n");
    x86_event_sysfs_show(page, 0x3c | ARCH_PERFMON_EVENTSEL_PIN_CONTROL | ARCH_PERFMON_EVENTSEL_ANY, 0x3c);
    EXPECT_STREQ(page, "event=0x3c,pc,any\n");
}

TEST(Capability, SummaryOfThePmu)
{
    struct x86_pmu_capability cap;
    boot_x86_pmu(PMU_FAKE_VIA, nullptr, nullptr);
    perf_get_x86_pmu_capability(&cap);
    EXPECT_EQ(cap.num_counters_gp, 0);
    boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, k7_like_init, [] { fake_k7_counters(); });
    perf_get_x86_pmu_capability(&cap);
    EXPECT_EQ(cap.num_counters_gp, 4);
    EXPECT_EQ(cap.bit_width_gp, 48);
    EXPECT_EQ(cap.bit_width_fixed, 48);
}

} // namespace

namespace {

// ---- Fixed counters, hotplug hooks and the register dump

struct event_constraint fixed_constraints[] = {
    FIXED_EVENT_CONSTRAINT(0x00c0, 0), // instructions on fixed counter 0
    EVENT_CONSTRAINT_END,
};

int prepared_cpu = -1, started_cpu = -1, dead_cpu = -1;

// A K7-like record with one fixed counter, and hotplug hooks.
int with_fixed_init()
{
    k7_like_init();
    x86_pmu.name = "with-fixed";
    x86_pmu.version = 2;
    x86_pmu.num_counters_fixed = 1;
    x86_pmu.event_constraints = fixed_constraints;
    x86_pmu.cpu_prepare = [](int cpu) {
        prepared_cpu = cpu;
        // Memory that must outlive the starting step.
        this_cpu_ptr(&cpu_hw_events)->kfree_on_online = kmalloc(16, GFP_KERNEL_CTX);
        return NOTIFY_OK;
    };
    x86_pmu.cpu_starting = [](int cpu) { started_cpu = cpu; };
    x86_pmu.cpu_dead = [](int cpu) { dead_cpu = cpu; };
    return 0;
}

void fixed_hardware()
{
    fake_k7_counters();
    for (u32 msr : {MSR_ARCH_PERFMON_FIXED_CTR_CTRL, MSR_CORE_PERF_GLOBAL_CTRL, MSR_CORE_PERF_GLOBAL_STATUS,
                    MSR_CORE_PERF_GLOBAL_OVF_CTRL, MSR_IA32_PEBS_ENABLE})
        pmu_fake_msr_define(msr);
    pmu_fake_counter({.counter_msr = MSR_ARCH_PERFMON_FIXED_CTR0, .control_msr = 0, .enable_mask = 0, .width = 48,
                      .global_ctrl_msr = 0, .global_bit = 0, .status_msr = 0, .status_bit = 0,
                      .rdpmc_index = (int)INTEL_PMC_FIXED_RDPMC_BASE});
}

TEST(FixedCounters, ProgrammedThroughTheFixedRegisters)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, with_fixed_init, fixed_hardware);
    ASSERT_NE(pmu, nullptr);
    test_event ev(pmu, PERF_TYPE_RAW, 0xc0);
    ev->attr.exclude_kernel = 1;
    ev->attr.exclude_user = 1;
    ASSERT_EQ(ev.init(), 0);
    perf_pmu_disable(pmu);
    ASSERT_EQ(pmu->add(ev.get(), PERF_EF_START), 0);
    perf_pmu_enable(pmu);
    EXPECT_EQ(ev->hw.idx, INTEL_PMC_IDX_FIXED);
    EXPECT_EQ(ev->hw.config_base, MSR_ARCH_PERFMON_FIXED_CTR_CTRL);
    EXPECT_EQ(ev->hw.event_base, MSR_ARCH_PERFMON_FIXED_CTR0);
    EXPECT_EQ((u32)ev->hw.event_base_rdpmc, INTEL_PMC_FIXED_RDPMC_BASE);
    // User RDPMC of fixed counter 0: (0 | 1 << 30) + 1.
    EXPECT_EQ(pmu->event_idx(ev.get()), (1 << 30) + 1);
    pmu_fake_count(MSR_ARCH_PERFMON_FIXED_CTR0, 77);
    pmu->read(ev.get());
    EXPECT_EQ(ev.count(), 77u);
    // A firmware-enabled fixed counter is reported at the next boot.
    boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, with_fixed_init, [] {
        fixed_hardware();
        pmu_fake_msr_set(MSR_ARCH_PERFMON_FIXED_CTR_CTRL, 0x2);
    });
    EXPECT_TRUE(host_printk_logged("[Firmware Bug]: the BIOS has corrupted hw-PMU resources (MSR 38d is 2)\n"));
}

TEST(Hotplug, VendorHooksAndMemoryFreedOnline)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, with_fixed_init, fixed_hardware);
    ASSERT_NE(pmu, nullptr);
    // The boot CPU went through prepare, starting and online at init.
    EXPECT_EQ(prepared_cpu, 0);
    EXPECT_EQ(started_cpu, 0);
    EXPECT_EQ(this_cpu_ptr(&cpu_hw_events)->kfree_on_online, nullptr);
    // A CPU that comes up later goes through the notifier.
    prepared_cpu = started_cpu = dead_cpu = -1;
    EXPECT_EQ(pmu_fake_cpu_notify(CPU_UP_PREPARE, 1), 0);
    EXPECT_EQ(prepared_cpu, 1);
    EXPECT_NE(this_cpu_ptr(&cpu_hw_events)->kfree_on_online, nullptr);
    pmu_fake_cpu_notify(CPU_STARTING | CPU_TASKS_FROZEN, 1);
    EXPECT_EQ(started_cpu, 1);
    pmu_fake_cpu_notify(CPU_ONLINE, 1);
    EXPECT_EQ(this_cpu_ptr(&cpu_hw_events)->kfree_on_online, nullptr);
    pmu_fake_cpu_notify(CPU_UP_CANCELED, 1);
    EXPECT_EQ(dead_cpu, 1);
}

TEST(RegisterDump, LinesOfTheDump)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, with_fixed_init, fixed_hardware);
    ASSERT_NE(pmu, nullptr);
    pmu_fake_msr_set(MSR_CORE_PERF_GLOBAL_CTRL, 0x10000000fULL);
    pmu_fake_msr_set(0xc0010005, 0x1234);
    host_printk_log().clear();
    perf_event_print_debug();
    for (const char *line : {"\nCPU#0: ctrl:       000000010000000f\n", "CPU#0: status:     0000000000000000\n",
                             "CPU#0: active:     0000000000000000\n", "CPU#0:   gen-PMC1 count: 0000000000001234\n",
                             "CPU#0:   gen-PMC3 left:  0000000000000000\n",
                             "CPU#0: fixed-PMC0 count: 0000000000000000\n"})
        EXPECT_TRUE(host_printk_logged(line)) << line << host_printk_text();
    // Without counters there is nothing to print.
    boot_x86_pmu(PMU_FAKE_VIA, nullptr, nullptr);
    host_printk_log().clear();
    perf_event_print_debug();
    EXPECT_EQ(host_printk_text(), "");
}

} // namespace

namespace {

// ---- Precision, branch tracing and model events

struct precise_case {
    const char *name;
    bool pebs_active, pebs_broken;
    int lbr_nr, pebs_format;
    unsigned precise;
    bool exclude_kernel;
    u64 branch_filter; // with PERF_SAMPLE_BRANCH_STACK when non-zero
    int err;
    u64 filter_after;
};

const precise_case precise_cases[] = {
    {"no PEBS", false, false, 16, 1, 1, false, 0, -EOPNOTSUPP, 0},
    {"broken PEBS", true, true, 16, 1, 1, false, 0, -EOPNOTSUPP, 0},
    {"PEBS without LBR: level 1", true, false, 0, 1, 1, false, 0, 0, 0},
    {"PEBS without LBR: not level 2", true, false, 0, 1, 2, false, 0, -EOPNOTSUPP, 0},
    {"level 2 sets the branch filter", true, false, 16, 1, 2, true, 0, 0,
     PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_USER},
    {"level 2 with a matching filter", true, false, 16, 1, 2, false,
     PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL, 0,
     PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL},
    {"level 2 with a filter missing the kernel", true, false, 16, 1, 2, false,
     PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_USER, -EOPNOTSUPP, 0},
    {"level 2 with a filter that is not any-branch", true, false, 16, 1, 2, false,
     PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL, -EOPNOTSUPP, 0},
    {"format 2 needs no filter", true, false, 16, 2, 2, false, 0, 0, 0},
    {"level 3", true, false, 16, 2, 3, false, 0, -EOPNOTSUPP, 0},
};

class PreciseTest : public ::testing::TestWithParam<precise_case> {};

TEST_P(PreciseTest, Levels)
{
    const precise_case &c = GetParam();
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, k7_like_init, [] { fake_k7_counters(); });
    ASSERT_NE(pmu, nullptr);
    x86_pmu.pebs_active = c.pebs_active;
    x86_pmu.pebs_broken = c.pebs_broken;
    x86_pmu.lbr_nr = c.lbr_nr;
    x86_pmu.intel_cap.pebs_format = (u64)c.pebs_format;
    test_event ev(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, 1000);
    ev->attr.precise_ip = c.precise;
    ev->attr.exclude_kernel = c.exclude_kernel;
    if (c.branch_filter) {
        ev->attr.sample_type |= PERF_SAMPLE_BRANCH_STACK;
        ev->attr.branch_sample_type = c.branch_filter;
    }
    EXPECT_EQ(ev.init(), c.err);
    if (!c.err)
        EXPECT_EQ(ev->attr.branch_sample_type, c.filter_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, PreciseTest, ::testing::ValuesIn(precise_cases),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(BranchTracing, EveryBranchNeedsBtsAndNoKernel)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, k7_like_init, [] { fake_k7_counters(); });
    ASSERT_NE(pmu, nullptr);
    x86_pmu.bts_active = 1;
    test_event kernel(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_INSTRUCTIONS, 1);
    EXPECT_EQ(kernel.init(), -EOPNOTSUPP);
    test_event user(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_INSTRUCTIONS, 1);
    user->attr.exclude_kernel = 1;
    EXPECT_EQ(user.init(), 0);
    // In frequency mode the period is not a request for every branch.
    x86_pmu.bts_active = 0;
    test_event freq(pmu, PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_INSTRUCTIONS, 1);
    freq->attr.freq = 1;
    EXPECT_EQ(freq.init(), 0);
}

TEST(CacheEvents, TableValueAndExtraRegister)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, k7_like_init, [] { fake_k7_counters(); });
    ASSERT_NE(pmu, nullptr);
    hw_cache_event_ids[PERF_COUNT_HW_CACHE_LL][PERF_COUNT_HW_CACHE_OP_READ][PERF_COUNT_HW_CACHE_RESULT_MISS] = 0x01b7;
    hw_cache_extra_regs[PERF_COUNT_HW_CACHE_LL][PERF_COUNT_HW_CACHE_OP_READ][PERF_COUNT_HW_CACHE_RESULT_MISS] = 0x77;
    hw_cache_event_ids[PERF_COUNT_HW_CACHE_LL][PERF_COUNT_HW_CACHE_OP_WRITE][PERF_COUNT_HW_CACHE_RESULT_MISS] = ~0ULL;
    static struct extra_reg regs[] = {
        EVENT_EXTRA_REG(0x01b7, 0x1a6, 0xffff, 0xff, RSP_0),
        EVENT_EXTRA_END,
    };
    x86_pmu.extra_regs = regs;
    const u64 ll_read_miss =
        PERF_COUNT_HW_CACHE_LL | PERF_COUNT_HW_CACHE_OP_READ << 8 | (u64)PERF_COUNT_HW_CACHE_RESULT_MISS << 16;
    test_event ev(pmu, PERF_TYPE_HW_CACHE, ll_read_miss);
    ASSERT_EQ(ev.init(), 0);
    EXPECT_EQ(ev->hw.config & 0xffff, 0x01b7u);
    EXPECT_EQ(ev->attr.config1, 0x77u);
    EXPECT_EQ(ev->hw.extra_reg.reg, 0x1a6u);
    test_event invalid(pmu, PERF_TYPE_HW_CACHE,
                       PERF_COUNT_HW_CACHE_LL | PERF_COUNT_HW_CACHE_OP_WRITE << 8 |
                           (u64)PERF_COUNT_HW_CACHE_RESULT_MISS << 16);
    EXPECT_EQ(invalid.init(), -EINVAL);
    x86_pmu.extra_regs = nullptr;
}

EVENT_ATTR_STR(mem-loads, model_mem_loads, "event=0xcd,umask=0x1,ldlat=3");
struct attribute *model_events[] = {EVENT_PTR(model_mem_loads), nullptr};

int with_model_events_init()
{
    k7_like_init();
    x86_pmu.cpu_events = model_events;
    return 0;
}

TEST(CpuSysfs, ModelEventsFollowTheGenericOnes)
{
    struct pmu *pmu = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr, with_model_events_init, [] { fake_k7_counters(); });
    ASSERT_NE(pmu, nullptr);
    EXPECT_EQ(pmu_sysfs_show(pmu, "events", "mem-loads"), "event=0xcd,umask=0x1,ldlat=3");
    const struct attribute_group *events = pmu->attr_groups[2];
    int n = 0;
    while (events->attrs[n])
        n++;
    EXPECT_EQ(n, 7); // six mapped generic events, then the model's
    EXPECT_STREQ(events->attrs[n - 1]->name, "mem-loads");
    // The merged list is the boot's own allocation (kept for the life of
    // the system); this program boots again.
    kfree(events->attrs);
    // Without a formatter the events directory is empty.
    struct pmu *bare = boot_x86_pmu(PMU_FAKE_AMD_F10H, nullptr,
                                    [] {
                                        k7_like_init();
                                        x86_pmu.events_sysfs_show = nullptr;
                                        return 0;
                                    },
                                    [] { fake_k7_counters(); });
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->attr_groups[2]->attrs[0], nullptr);
}

} // namespace
