// The AMD core PMU over the fake model: model set-up, host/guest bits,
// the family-15h constraints and the sharing of northbridge counters
// between the cores of one node.
#include <gtest/gtest.h>

#include "../../arch/x86/events/amd/amd.h"
#include "perf_pamdunc_event.h"
#include "support/pmu_fake.h"

#include <tovix/errno.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/slab.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/processor.h>

namespace {

void amd_cpu(int family, bool core_ext)
{
    pmu_fake_reset();
    boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
    boot_cpu_data.x86 = (u8)family;
    pmu_fake_set_cap(X86_FEATURE_PERFCTR_CORE, core_ext);
}

TEST(AmdCore, InitDescribesTheModel)
{
    struct row {
        int family;
        bool core_ext;
        int ret;
        int counters;
        unsigned eventsel, perfctr;
        int offset_of_2; // the MSR distance of counter 2 from the base
        bool f15h;
    } rows[] = {
        {5, false, -ENODEV, 0, 0, 0, 0, false},
        // The emulator's max: family 6 without the extension.
        {6, false, 0, 4, MSR_K7_EVNTSEL0, MSR_K7_PERFCTR0, 2, false},
        {0x10, false, 0, 4, MSR_K7_EVNTSEL0, MSR_K7_PERFCTR0, 2, false},
        {0x15, true, 0, 6, MSR_F15H_PERF_CTL, MSR_F15H_PERF_CTR, 4, true},
        // The extension on a family without its constraints.
        {0x16, true, -ENODEV, 0, 0, 0, 0, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.family);
        amd_cpu(r.family, r.core_ext);
        ASSERT_EQ(amd_pmu_init(), r.ret);
        if (r.ret)
            continue;
        EXPECT_STREQ(x86_pmu.name, "AMD");
        EXPECT_EQ(x86_pmu.num_counters, r.counters);
        EXPECT_EQ(x86_pmu.eventsel, r.eventsel);
        EXPECT_EQ(x86_pmu.perfctr, r.perfctr);
        EXPECT_EQ(x86_pmu.addr_offset(2, true), r.offset_of_2);
        EXPECT_EQ(x86_pmu.addr_offset(2, false), r.offset_of_2);
        EXPECT_EQ(x86_pmu.addr_offset(0, true), 0);
        EXPECT_EQ(x86_pmu.cntval_bits, 48);
        EXPECT_EQ(x86_pmu.cntval_mask, (1ULL << 48) - 1);
        EXPECT_EQ(x86_pmu.max_period, (1ULL << 47) - 1);
        EXPECT_EQ(x86_pmu.apic, 1);
        EXPECT_EQ(x86_pmu.get_event_constraints == amd_get_event_constraints_f15h, r.f15h);
    }
}

TEST(AmdCore, EventMapAndCacheTable)
{
    amd_cpu(0x10, false);
    ASSERT_EQ(amd_pmu_init(), 0);
    EXPECT_EQ(x86_pmu.max_events, 9); // ref-cycles (id 9) lies beyond
    const u64 map[] = {0x76, 0xC0, 0x80, 0x81, 0xC2, 0xC3, 0, 0xD0, 0xD1};
    for (int id = 0; id < 9; id++)
        EXPECT_EQ(x86_pmu.event_map(id), map[id]) << id;

    struct cache_row {
        int cache, op, result;
        u64 config;
    } rows[] = {
        {PERF_COUNT_HW_CACHE_L1D, PERF_COUNT_HW_CACHE_OP_READ, PERF_COUNT_HW_CACHE_RESULT_MISS, 0x141},
        {PERF_COUNT_HW_CACHE_L1D, PERF_COUNT_HW_CACHE_OP_PREFETCH, PERF_COUNT_HW_CACHE_RESULT_ACCESS, 0x267},
        {PERF_COUNT_HW_CACHE_L1D, PERF_COUNT_HW_CACHE_OP_WRITE, PERF_COUNT_HW_CACHE_RESULT_MISS, 0},
        {PERF_COUNT_HW_CACHE_L1I, PERF_COUNT_HW_CACHE_OP_WRITE, PERF_COUNT_HW_CACHE_RESULT_ACCESS, ~0ULL},
        {PERF_COUNT_HW_CACHE_LL, PERF_COUNT_HW_CACHE_OP_WRITE, PERF_COUNT_HW_CACHE_RESULT_ACCESS, 0x17F},
        {PERF_COUNT_HW_CACHE_DTLB, PERF_COUNT_HW_CACHE_OP_READ, PERF_COUNT_HW_CACHE_RESULT_MISS, 0x746},
        {PERF_COUNT_HW_CACHE_ITLB, PERF_COUNT_HW_CACHE_OP_PREFETCH, PERF_COUNT_HW_CACHE_RESULT_MISS, ~0ULL},
        {PERF_COUNT_HW_CACHE_NODE, PERF_COUNT_HW_CACHE_OP_READ, PERF_COUNT_HW_CACHE_RESULT_ACCESS, 0xB8E9},
        {PERF_COUNT_HW_CACHE_NODE, PERF_COUNT_HW_CACHE_OP_READ, PERF_COUNT_HW_CACHE_RESULT_MISS, 0x98E9},
    };
    for (const cache_row &r : rows)
        EXPECT_EQ(hw_cache_event_ids[r.cache][r.op][r.result], r.config) << r.cache << r.op << r.result;
}

TEST(AmdCore, HostAndGuestExclusion)
{
    amd_cpu(0x10, false);
    ASSERT_EQ(amd_pmu_init(), 0);
    struct row {
        bool exclude_host, exclude_guest;
        u64 set, clear;
    } rows[] = {
        // Both excluded: the hardware would count in both; count nothing.
        {true, true, 0, ARCH_PERFMON_EVENTSEL_USR | ARCH_PERFMON_EVENTSEL_OS | AMD64_EVENTSEL_GUESTONLY |
                            AMD64_EVENTSEL_HOSTONLY},
        {true, false, AMD64_EVENTSEL_GUESTONLY, AMD64_EVENTSEL_HOSTONLY},
        {false, true, AMD64_EVENTSEL_HOSTONLY, AMD64_EVENTSEL_GUESTONLY},
        {false, false, ARCH_PERFMON_EVENTSEL_USR | ARCH_PERFMON_EVENTSEL_OS,
         AMD64_EVENTSEL_GUESTONLY | AMD64_EVENTSEL_HOSTONLY},
    };
    for (const row &r : rows) {
        auto a = attr_of(PERF_TYPE_HARDWARE, 0);
        a.exclude_host = r.exclude_host;
        a.exclude_guest = r.exclude_guest;
        auto e = make_event(a);
        ASSERT_EQ(amd_pmu_hw_config(e.get()), 0);
        EXPECT_EQ(e->hw.config & r.set, r.set) << r.exclude_host << r.exclude_guest;
        EXPECT_EQ(e->hw.config & r.clear, 0u) << r.exclude_host << r.exclude_guest;
    }
}

TEST(AmdCore, RawEventsKeepTheHighEventBitsAndBranchStacksAreRefused)
{
    amd_cpu(0x10, false);
    ASSERT_EQ(amd_pmu_init(), 0);
    auto raw = make_event(attr_of(PERF_TYPE_RAW, 0x3ULL << 32 | 0x1D6));
    ASSERT_EQ(amd_pmu_hw_config(raw.get()), 0);
    EXPECT_EQ(raw->hw.config & AMD64_EVENTSEL_EVENT, 0x3ULL << 32 | 0xD6);

    auto a = attr_of(PERF_TYPE_HARDWARE, 0);
    a.sample_type = PERF_SAMPLE_BRANCH_STACK;
    auto br = make_event(a);
    EXPECT_EQ(amd_pmu_hw_config(br.get()), -EOPNOTSUPP);

    char page[64];
    ASSERT_GT(amd_event_sysfs_show(page, 0x3ULL << 32 | 0x1D6), 0);
    // Bits 32-35 become event bits 8-11; the unit mask is config bits 8-15.
    EXPECT_STREQ(page, "event=0x3d6,umask=0x01\n");
}

TEST(AmdCore, Family15hConstraints)
{
    amd_cpu(0x15, true);
    ASSERT_EQ(amd_pmu_init(), 0);
    struct row {
        u64 config;
        u64 mask; // 0: no counter
        bool overlap;
    } rows[] = {
        {0x000, 0x38, false},        // unit mask halves not both set
        {0x000 | 0x1100, 0x08, false},
        {0x003, 0x08, false},
        {0x004 | 0x0100, 0x38, false}, // one unit-mask bit
        {0x004 | 0x0300, 0x08, false},
        {0x01F, 0x38, false},
        {0x023, 0x07, false},
        {0x02D, 0x08, false},
        {0x02E, 0x09, true},
        {0x031 | 0x0100, 0x07, false},
        {0x031 | 0x0300, 0, false}, // two unit-mask bits: never schedulable
        {0x0C0 | (0x1ULL << 32), 0x38, false}, // 0x1C0
        {0x0C1, 0x3F, false},
        {0x08F, 0x01, false},
        {0x087 | (0x1ULL << 32), 0x01, false}, // 0x187
        {0x0DB, 0x3F, false},
        {0x0D6 | (0x1ULL << 32), 0x3F, false}, // 0x1D6
        {0x076, 0x07, false},
        {0x0E0, 0, false}, // northbridge: the AMD uncore's
        {0x0F0, 0, false},
        {0x0A0, 0, false},
    };
    struct cpu_hw_events cpuc {};
    for (const row &r : rows) {
        auto e = make_event(attr_of(PERF_TYPE_RAW, 0));
        e->hw.config = r.config;
        struct event_constraint *c = amd_get_event_constraints_f15h(&cpuc, e.get());
        EXPECT_EQ(c->idxmsk64, r.mask) << std::hex << r.config;
        EXPECT_EQ(c->weight, __builtin_popcountll(r.mask)) << std::hex << r.config;
        EXPECT_EQ(c->overlap != 0, r.overlap) << std::hex << r.config;
    }
}

// Two cores of one node, sharing its northbridge record.
class AmdNorthbridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        amd_cpu(0x10, false);
        boot_cpu_data.x86_max_cores = 4;
        ASSERT_EQ(amd_pmu_init(), 0);
        // What the x86 core's boot leaves for an event no table constrains:
        // any of the four counters.
        unconstrained = EVENT_CONSTRAINT(0, 0xf, 0);
        per_cpu(cpu_hw_events, 0).amd_nb = nullptr;
        ASSERT_EQ(amd_pmu_cpu_prepare(0), NOTIFY_OK);
        nb = per_cpu(cpu_hw_events, 0).amd_nb;
        ASSERT_NE(nb, nullptr);
        EXPECT_EQ(nb->nb_id, -1);
        nb->nb_id = 0;
        core[0].amd_nb = core[1].amd_nb = nb;
        for (auto &e : events) {
            e = make_event(attr_of(PERF_TYPE_RAW, 0xE0));
            e->hw.config = 0xE0; // event bits 5-7 set: a northbridge event
        }
    }
    void TearDown() override
    {
        kfree(nb);
        per_cpu(cpu_hw_events, 0).amd_nb = nullptr;
    }
    int counter_of(int core_no, int ev)
    {
        struct event_constraint *c = amd_get_event_constraints(&core[core_no], events[ev].get());
        if (c->weight == 0)
            return -1;
        EXPECT_EQ(c->weight, 1);
        return __builtin_ctzll(c->idxmsk64);
    }
    struct amd_nb *nb = nullptr;
    struct cpu_hw_events core[2] {};
    event_ptr events[6];
};

TEST_F(AmdNorthbridge, CoresGetDifferentCountersAndAFifthEventNone)
{
    EXPECT_EQ(counter_of(0, 0), 0);
    EXPECT_EQ(counter_of(1, 1), 1);
    EXPECT_EQ(counter_of(0, 2), 2);
    EXPECT_EQ(counter_of(1, 3), 3);
    EXPECT_EQ(counter_of(0, 4), -1);
    EXPECT_EQ(counter_of(1, 4), -1);
    // Asking again for a held event finds its slot and claims no other.
    EXPECT_EQ(counter_of(1, 1), 1);
    EXPECT_EQ(nb->owners[1], events[1].get());

    amd_put_event_constraints(&core[1], events[1].get());
    EXPECT_EQ(nb->owners[1], nullptr);
    EXPECT_EQ(counter_of(0, 4), 1);
}

TEST_F(AmdNorthbridge, AnEventPrefersItsPreviousCounterAndGivesBackTheFirstChoice)
{
    events[0]->hw.idx = 2;
    EXPECT_EQ(counter_of(0, 0), 2);
    EXPECT_EQ(nb->owners[0], nullptr); // claimed on the way, given back
    EXPECT_EQ(nb->owners[2], events[0].get());
}

TEST_F(AmdNorthbridge, OtherEventsAndScratchRecordsAreUnconstrained)
{
    auto plain = make_event(attr_of(PERF_TYPE_RAW, 0xC0));
    plain->hw.config = 0xC0;
    EXPECT_EQ(amd_get_event_constraints(&core[0], plain.get()), &unconstrained);

    struct cpu_hw_events fake {};
    fake.amd_nb = nb;
    fake.is_fake = 1;
    EXPECT_EQ(amd_get_event_constraints(&fake, events[0].get()), &unconstrained);
    EXPECT_EQ(nb->owners[0], nullptr);

    // A core whose record is not attached to a node yet.
    nb->nb_id = -1;
    EXPECT_EQ(amd_get_event_constraints(&core[0], events[0].get()), &unconstrained);
}

TEST(AmdCore, VirtualisationSwitchRewritesTheControls)
{
    amd_cpu(0x10, false);
    ASSERT_EQ(amd_pmu_init(), 0);
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    struct amd_nb *nb = cpuc->amd_nb;
    memset(cpuc, 0, sizeof(*cpuc)); // no event of an earlier test left on it
    cpuc->amd_nb = nb;
    amd_pmu_cpu_starting(0);
    EXPECT_EQ(cpuc->perf_ctr_virt_mask, AMD64_EVENTSEL_HOSTONLY);
    // A host-only event counting on counter 1: while no guest runs, the
    // host-only bit never reaches its control; with virtualisation on it
    // does, and each switch rewrites the enabled control at once.
    pmu_fake_msr_define_range(MSR_K7_EVNTSEL0, 4);
    pmu_fake_msr_define_range(MSR_K7_PERFCTR0, 4);
    auto e = make_event(attr_of(PERF_TYPE_RAW, 0x76));
    e->hw.config = 0x76 | ARCH_PERFMON_EVENTSEL_USR | AMD64_EVENTSEL_HOSTONLY;
    e->hw.idx = 1;
    e->hw.config_base = MSR_K7_EVNTSEL0 + 1;
    cpuc->events[1] = e.get();
    __set_bit(1, cpuc->active_mask);
    pmu_fake_msr_set(MSR_K7_EVNTSEL0 + 1, (e->hw.config | ARCH_PERFMON_EVENTSEL_ENABLE) & ~AMD64_EVENTSEL_HOSTONLY);
    amd_pmu_enable_virt();
    EXPECT_EQ(cpuc->perf_ctr_virt_mask, 0u);
    EXPECT_EQ(pmu_fake_msr(MSR_K7_EVNTSEL0 + 1), e->hw.config | ARCH_PERFMON_EVENTSEL_ENABLE);
    amd_pmu_disable_virt();
    EXPECT_EQ(cpuc->perf_ctr_virt_mask, AMD64_EVENTSEL_HOSTONLY);
    EXPECT_EQ(pmu_fake_msr(MSR_K7_EVNTSEL0 + 1),
              (e->hw.config | ARCH_PERFMON_EVENTSEL_ENABLE) & ~AMD64_EVENTSEL_HOSTONLY);
    // Counters without an event are left alone.
    EXPECT_EQ(pmu_fake_msr_writes(MSR_K7_EVNTSEL0), 0u);
    __clear_bit(1, cpuc->active_mask);
    cpuc->events[1] = nullptr;
}

} // namespace

namespace {

TEST(AmdCore, NorthbridgeRecordFollowsTheCpu)
{
    amd_cpu(0x10, false);
    ASSERT_EQ(amd_pmu_init(), 0);
    struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, 0);
    cpuc->amd_nb = nullptr;

    // A single-core processor has no record to share.
    boot_cpu_data.x86_max_cores = 1;
    EXPECT_EQ(amd_pmu_cpu_prepare(0), NOTIFY_OK);
    EXPECT_EQ(cpuc->amd_nb, nullptr);

    boot_cpu_data.x86_max_cores = 2;
    ASSERT_EQ(amd_pmu_cpu_prepare(0), NOTIFY_OK);
    ASSERT_NE(cpuc->amd_nb, nullptr);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(cpuc->amd_nb->event_constraints[i].idxmsk64, 1ULL << i);
        EXPECT_EQ(cpuc->amd_nb->event_constraints[i].weight, 1);
    }
    amd_pmu_cpu_starting(0); // its node (0) has no record yet: it keeps its own
    EXPECT_EQ(cpuc->amd_nb->nb_id, 0);
    EXPECT_EQ(cpuc->amd_nb->refcnt, 1);
    EXPECT_EQ(cpuc->kfree_on_online, nullptr);
    amd_pmu_cpu_dead(0); // the last user frees it
    EXPECT_EQ(cpuc->amd_nb, nullptr);
}

} // namespace
