// The Intel core PMU over the fake PMU model: the model table and its
// quirks, MSR probing, configuration, constraints, the shared offcore
// registers, enabling and the overflow handler's status loop.
#include "perf_intel_fixture.h"

#include <deque>

#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/smp.h>
#include <tovix/x86/topology.h>

// ---- The memory the driver decodes: user and kernel bytes become the
// fake's windows, in blocks that live until the next test.
namespace {
std::deque<std::vector<u8>> g_placed_blocks;
} // namespace
void task_has_mm(bool yes)
{
    // Only its being there matters to the driver.
    static long fake_mm;
    get_current()->mm = yes ? reinterpret_cast<struct mm_struct *>(&fake_mm) : nullptr;
}
void place_bytes(unsigned long addr, const std::vector<u8> &bytes)
{
    g_placed_blocks.push_back(bytes);
    if (addr < 0xC0000000ul)
        pmu_fake_user_map(addr, g_placed_blocks.back().data(), bytes.size());
    else
        pmu_fake_kernel_map(addr, g_placed_blocks.back().data(), bytes.size());
}
// The fake forgets its windows at its reset, which runs first.
void clear_placed_bytes() { g_placed_blocks.clear(); }

namespace {

u64 map_of(int id) { return x86_pmu.event_map(id); }

// The constraint a bare event of this config gets.
struct event_constraint *constraint_for(u64 config)
{
    test_event e;
    e->hw.config = config;
    e->hw.sample_period = 0;
    return x86_pmu.get_event_constraints(cpuc(), e.get());
}

struct model_row {
    int model;
    int stepping;
    const char *printed;
    int lbr_nr;        // with every LBR MSR present
    bool extra_regs;
    unsigned er_flags;
    bool late_ack;
    u64 map7, map8;
    u64 probe;         // an event config ...
    u64 probe_mask;    // ... and the counters it may use
};

const model_row model_rows[] = {
    {14, 0, "Core events, ", 0, false, 0, false, 0, 0, 0x00c0, 0xf},
    {15, 0, "Core2 events, ", 4, false, 0, false, 0, 0, 0x0010, 0x1},
    {23, 0, "Core2 events, ", 4, false, 0, false, 0, 0, 0x00cb, 0x1},
    {26, 0, "Nehalem events, ", 16, true, 0, false, 0x180010e, 0x1803fb1, 0x0040, 0x3},
    {28, 10, "Atom events, ", 8, false, 0, false, 0, 0, 0x00c0, 0x1ULL << 32 | 0xf},
    {55, 0, "Silvermont events, ", 8, true, ERF_HAS_RSP_1, false, 0, 0, 0x003c, 0x2ULL << 32 | 0xf},
    {44, 0, "Westmere events, ", 16, true, ERF_HAS_RSP_1, false, 0x180010e, 0x1803fb1, 0x0060, 0x1},
    {42, 0, "SandyBridge events, ", 16, true, ERF_HAS_RSP_1 | ERF_NO_HT_SHARING, false, 0x180010e, 0x18001b1,
     0x01c0, 0x2},
    {45, 7, "SandyBridge events, ", 16, true, ERF_HAS_RSP_1 | ERF_NO_HT_SHARING, false, 0x180010e, 0x18001b1,
     0x00cd, 0x8},
    {58, 0, "IvyBridge events, ", 16, true, ERF_HAS_RSP_1 | ERF_NO_HT_SHARING, false, 0x180010e, 0, 0x0148, 0x4},
    {60, 0, "Haswell events, ", 16, true, ERF_HAS_RSP_1 | ERF_NO_HT_SHARING, true, 0, 0, 0x08a3, 0x4},
    {99, 0, "generic architected perfmon, ", 0, false, 0, false, 0, 0, 0x0300, 0x4ULL << 32},
};

} // namespace

class intel_model_test : public intel_pmu_test, public ::testing::WithParamInterface<model_row> {};

TEST_P(intel_model_test, fills_the_record_for_its_line)
{
    const model_row &r = GetParam();
    intel_cpu(r.model, r.stepping);
    define_lbr(16);
    define_lbr(16, MSR_LBR_CORE_FROM, MSR_LBR_CORE_TO);
    define_offcore();
    ASSERT_EQ(intel_pmu_init(), 0);
    run_quirks();

    EXPECT_TRUE(host_printk_logged(r.printed)) << log();
    EXPECT_STREQ(x86_pmu.name, "Intel");
    EXPECT_EQ(x86_pmu.lbr_nr, r.lbr_nr);
    EXPECT_EQ(x86_pmu.extra_regs != nullptr, r.extra_regs);
    EXPECT_EQ(x86_pmu.er_flags, r.er_flags);
    EXPECT_EQ(x86_pmu.late_ack, r.late_ack);
    EXPECT_EQ(map_of(PERF_COUNT_HW_STALLED_CYCLES_FRONTEND), r.map7);
    EXPECT_EQ(map_of(PERF_COUNT_HW_STALLED_CYCLES_BACKEND), r.map8);
    EXPECT_EQ(constraint_for(r.probe)->idxmsk64, r.probe_mask) << std::hex << r.probe;
    EXPECT_EQ(x86_pmu.num_counters, 4);
    EXPECT_EQ(x86_pmu.num_counters_fixed, 3);
    EXPECT_EQ(x86_pmu.intel_ctrl, 0x70000000fULL);
    EXPECT_EQ(x86_pmu.cntval_mask, (1ULL << 48) - 1);
    EXPECT_EQ(x86_pmu.max_period, (1ULL << 31) - 1);
}

INSTANTIATE_TEST_SUITE_P(models, intel_model_test, ::testing::ValuesIn(model_rows));

TEST_F(intel_pmu_test, model_specific_settings_beyond_the_line)
{
    // Haswell takes its own configuration and constraint hooks and logs
    // aborts twice; Ivy Bridge's DTLB read miss differs from Sandy Bridge's.
    intel_cpu(60);
    ASSERT_EQ(intel_pmu_init(), 0);
    EXPECT_EQ(x86_pmu.hw_config, hsw_hw_config);
    EXPECT_EQ(x86_pmu.get_event_constraints, hsw_get_event_constraints);
    EXPECT_TRUE(x86_pmu.lbr_double_abort);
    EXPECT_EQ(x86_pmu.pebs_aliases, intel_pebs_aliases_snb);

    intel_cpu(58);
    ASSERT_EQ(intel_pmu_init(), 0);
    EXPECT_EQ(hw_cache_event_ids[PERF_COUNT_HW_CACHE_DTLB][PERF_COUNT_HW_CACHE_OP_READ]
                                [PERF_COUNT_HW_CACHE_RESULT_MISS],
              0x8108u);
    EXPECT_EQ(hw_cache_extra_regs[PERF_COUNT_HW_CACHE_LL][PERF_COUNT_HW_CACHE_OP_READ]
                                 [PERF_COUNT_HW_CACHE_RESULT_MISS],
              0x3fffc00081u);
    // Events 0xD0-0xD3 never fit a counter on Ivy Bridge.
    for (u64 ev : {0xd0, 0xd1, 0xd2, 0xd3})
        EXPECT_EQ(constraint_for(0x0100 | ev)->weight, 0) << std::hex << ev;

    intel_cpu(42);
    ASSERT_EQ(intel_pmu_init(), 0);
    EXPECT_EQ(hw_cache_event_ids[PERF_COUNT_HW_CACHE_DTLB][PERF_COUNT_HW_CACHE_OP_READ]
                                [PERF_COUNT_HW_CACHE_RESULT_MISS],
              0x108u);
    EXPECT_EQ(hw_cache_event_ids[PERF_COUNT_HW_CACHE_L1I][PERF_COUNT_HW_CACHE_OP_WRITE]
                                [PERF_COUNT_HW_CACHE_RESULT_ACCESS],
              ~0ULL);
    // Sandy Bridge-EP's offcore registers take more bits.
    intel_cpu(45, 7);
    ASSERT_EQ(intel_pmu_init(), 0);
    EXPECT_EQ(x86_pmu.extra_regs[0].valid_mask, 0x3fffff8fffULL);
}

TEST_F(intel_pmu_test, counter_geometry_from_cpuid)
{
    struct row {
        int version, counters, width, fixed;
        const char *name;
        int want_counters, want_fixed;
        u64 want_ctrl;
        const char *line;
    } rows[] = {
        // Version 2 reporting no fixed counters still has three.
        {2, 2, 40, 0, "Intel", 2, 3, 0x700000003ULL, "generic architected perfmon, "},
        {1, 2, 40, 0, "core", 2, 0, 0x3ULL, "generic architected perfmon v1, "},
        {3, 40, 48, 5, "Intel", 32, 3, 0x7ffffffffULL, "hw perf events 40 > max(32), clipping!"},
    };
    for (const row &r : rows) {
        SetUp();
        intel_cpu(99, 0, r.version, r.counters, r.width, r.fixed);
        ASSERT_EQ(intel_pmu_init(), 0);
        EXPECT_STREQ(x86_pmu.name, r.name);
        EXPECT_EQ(x86_pmu.num_counters, r.want_counters);
        EXPECT_EQ(x86_pmu.num_counters_fixed, r.want_fixed);
        EXPECT_EQ(x86_pmu.intel_ctrl, r.want_ctrl);
        EXPECT_EQ(x86_pmu.cntval_mask, (1ULL << r.width) - 1);
        EXPECT_TRUE(host_printk_logged(r.line)) << log();
    }
    EXPECT_TRUE(host_printk_logged("hw perf events fixed 5 > max(3), clipping!")) << log();
}

TEST_F(intel_pmu_test, refuses_what_it_cannot_drive)
{
    // A short event vector, and an Intel family without a fallback driver.
    intel_cpu(42);
    pmu_fake_cpuid(10, 0, 3 | 4 << 8 | 48 << 16 | 6 << 24, 0, 0, 3);
    EXPECT_EQ(intel_pmu_init(), -ENODEV);
    SetUp();
    boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
    boot_cpu_data.x86 = 7;
    EXPECT_EQ(intel_pmu_init(), -ENODEV);
}

TEST_F(intel_pmu_test, without_the_architectural_interface_the_family_picks_the_driver)
{
    // The family's own driver then decides alone, and says why it refuses.
    struct row {
        int family, model;
        bool emon; // the Netburst monitoring enable in IA32_MISC_ENABLE
        int want;
        const char *name; // the record it filled, when it took the processor
        const char *line;
    } rows[] = {
        {6, 42, false, -ENODEV, nullptr, "unsupported p6 CPU model 42 "}, // the emulator's SandyBridge
        {6, 13, false, 0, "p6", nullptr},
        {15, 2, true, 0, "Netburst P4/Xeon", "Netburst events, "},
        {15, 2, false, -ENODEV, nullptr, "unsupported Netburst CPU model 2 "},
        {11, 1, false, 0, "knc", nullptr},
        {5, 4, false, -ENODEV, nullptr, nullptr},
    };
    for (const row &r : rows) {
        SetUp();
        boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
        boot_cpu_data.x86 = (u8)r.family;
        boot_cpu_data.x86_model = (u8)r.model;
        pmu_fake_msr_define(MSR_IA32_MISC_ENABLE, r.emon ? MSR_IA32_MISC_ENABLE_EMON : 0);
        // CPUID leaf 10 is never asked.
        pmu_fake_cpuid(10, 0, 3 | 4 << 8 | 48 << 16 | 7 << 24, 0, 0, 3);
        EXPECT_EQ(intel_pmu_init(), r.want) << r.family << "/" << r.model;
        if (r.name)
            EXPECT_STREQ(x86_pmu.name, r.name);
        else
            EXPECT_EQ(x86_pmu.name, nullptr) << r.family << "/" << r.model;
        if (r.line)
            EXPECT_TRUE(host_printk_logged(r.line)) << log();
        EXPECT_EQ(pmu_fake_unsafe_faults(), 0u) << r.family << "/" << r.model;
    }
}

TEST_F(intel_pmu_test, sysfs_format_and_model_events)
{
    auto show_all = [](struct attribute **attrs) {
        std::vector<std::string> v;
        for (; attrs && *attrs; attrs++) {
            auto *da = reinterpret_cast<struct device_attribute *>(*attrs);
            char page[64] = {};
            da->show(nullptr, da, page);
            v.push_back(std::string(da->attr.name) + "=" + page);
        }
        return v;
    };
    intel_cpu(60);
    ASSERT_EQ(intel_pmu_init(), 0);
    EXPECT_EQ(show_all(x86_pmu.format_attrs),
              (std::vector<std::string>{"event=config:0-7\n", "umask=config:8-15\n", "edge=config:18\n",
                                        "pc=config:19\n", "any=config:21\n", "inv=config:23\n",
                                        "cmask=config:24-31\n", "in_tx=config:32\n", "in_tx_cp=config:33\n",
                                        "offcore_rsp=config1:0-63\n", "ldlat=config1:0-15\n"}));
    std::vector<std::string> names;
    for (struct attribute **a = x86_pmu.cpu_events; *a; a++)
        names.push_back((*a)->name);
    EXPECT_EQ(names, (std::vector<std::string>{"tx-start", "tx-commit", "tx-abort", "tx-capacity", "tx-conflict",
                                               "el-start", "el-commit", "el-abort", "el-capacity", "el-conflict",
                                               "cycles-t", "cycles-ct", "mem-loads", "mem-stores"}));
    auto *last = reinterpret_cast<struct perf_pmu_events_attr *>(x86_pmu.cpu_events[13]);
    EXPECT_STREQ(last->event_str, "event=0xd0,umask=0x82");
    for (struct attribute **a = x86_pmu.cpu_events; *a; a++)
        EXPECT_EQ((*a)->mode, 0444);

    intel_cpu(42);
    ASSERT_EQ(intel_pmu_init(), 0);
    auto *ld = reinterpret_cast<struct perf_pmu_events_attr *>(x86_pmu.cpu_events[0]);
    EXPECT_STREQ(ld->event_str, "event=0xcd,umask=0x1,ldlat=3");

    // Version 1: the architectural list without the v3 fields.
    intel_cpu(99, 0, 1);
    ASSERT_EQ(intel_pmu_init(), 0);
    EXPECT_EQ(show_all(x86_pmu.format_attrs),
              (std::vector<std::string>{"event=config:0-7\n", "umask=config:8-15\n", "edge=config:18\n",
                                        "pc=config:19\n", "inv=config:23\n", "cmask=config:24-31\n"}));
    EXPECT_EQ(x86_pmu.cpu_events, nullptr);
}

TEST_F(intel_pmu_test, fixed_constraints_widen_to_the_general_counters_except_ref_cycles)
{
    intel_cpu(42);
    ASSERT_EQ(intel_pmu_init(), 0);
    struct event_constraint *f0 = constraint_for(0x00c0);
    EXPECT_EQ(f0->idxmsk64, 1ULL << 32 | 0xf);
    EXPECT_EQ(f0->weight, 5);
    struct event_constraint *f2 = constraint_for(0x0300);
    EXPECT_EQ(f2->idxmsk64, 1ULL << 34);
    EXPECT_EQ(f2->weight, 1);
    // A second initialisation lands on the same weights.
    ASSERT_EQ(intel_pmu_init(), 0);
    EXPECT_EQ(constraint_for(0x00c0)->weight, 5);
}

TEST_F(intel_pmu_test, probes_lbr_and_extra_msrs_and_drops_what_does_not_hold_a_value)
{
    struct row {
        const char *what;
        std::function<void()> arrange;
        int lbr_nr;
        bool rsp0_access;
        bool sel_map;
    } rows[] = {
        {"all present", [] {}, 16, true, true},
        {"no LBR at all (the emulator)", [] { pmu_fake_msr_undefine(MSR_LBR_TOS); }, 0, true, true},
        {"one TO register faults", [] { pmu_fake_msr_fault(MSR_LBR_NHM_TO + 9, false, true); }, 0, true, true},
        {"offcore register keeps nothing", [] { pmu_fake_msr_reads_zero(MSR_OFFCORE_RSP_0); }, 16, false, true},
    };
    for (const row &r : rows) {
        SetUp();
        intel_cpu(42);
        define_lbr(16);
        define_offcore();
        r.arrange();
        ASSERT_EQ(intel_pmu_init(), 0) << r.what;
        EXPECT_EQ(x86_pmu.lbr_nr, r.lbr_nr) << r.what;
        EXPECT_EQ(x86_pmu.extra_regs[0].extra_msr_access, r.rsp0_access) << r.what;
        EXPECT_EQ(x86_pmu.lbr_sel_map != nullptr, r.sel_map) << r.what;
        // Probing restores what it changed.
        if (r.lbr_nr)
            EXPECT_EQ(pmu_fake_msr(MSR_LBR_NHM_FROM + 3), 0u) << r.what;
        EXPECT_EQ(pmu_fake_unsafe_faults(), 0u) << r.what;
    }
}

TEST_F(intel_pmu_test, full_width_counters_take_the_whole_width)
{
    intel_cpu(60);
    pmu_fake_set_cap(X86_FEATURE_PDCM, true);
    pmu_fake_msr_define(MSR_IA32_PERF_CAPABILITIES, 1ULL << 13 | 2ULL << 8 | 4);
    ASSERT_EQ(intel_pmu_init(), 0);
    EXPECT_EQ(x86_pmu.perfctr, MSR_IA32_PMC0);
    EXPECT_EQ(x86_pmu.max_period, (1ULL << 48) - 1);
    EXPECT_EQ(x86_pmu.intel_cap.lbr_format, 4u);
    EXPECT_EQ(x86_pmu.intel_cap.pebs_format, 2u);
    EXPECT_TRUE(host_printk_logged("full-width counters, ")) << log();
}

TEST_F(intel_pmu_test, quirks)
{
    // Architectural events CPUID marks unavailable leave the map; on
    // Nehalem the branch-miss one is worked around first.
    intel_cpu(99, 0, 3, 4, 48, 3, 1u << 0 | 1u << 6);
    ASSERT_EQ(intel_pmu_init(), 0);
    run_quirks();
    EXPECT_EQ(map_of(PERF_COUNT_HW_CPU_CYCLES), 0u);
    EXPECT_EQ(map_of(PERF_COUNT_HW_BRANCH_MISSES), 0u);
    EXPECT_EQ(map_of(PERF_COUNT_HW_INSTRUCTIONS), 0xc0u);
    EXPECT_TRUE(host_printk_logged("perf_event_intel: CPUID marked event: 'cpu cycles' unavailable")) << log();
    EXPECT_TRUE(host_printk_logged("perf_event_intel: CPUID marked event: 'branch misses' unavailable"));

    SetUp();
    intel_cpu(26, 0, 3, 4, 48, 3, 1u << 6);
    ASSERT_EQ(intel_pmu_init(), 0);
    run_quirks();
    EXPECT_EQ(map_of(PERF_COUNT_HW_BRANCH_MISSES), 0x7f89u);
    EXPECT_EQ(x86_pmu.events_maskl, 0u);
    EXPECT_TRUE(host_printk_logged("perf_event_intel: CPU erratum AAJ80 worked around")) << log();
    EXPECT_FALSE(host_printk_logged("unavailable"));

    // Clovertown loses PEBS: a precise event then fits no counter.
    SetUp();
    intel_cpu(15);
    ASSERT_EQ(intel_pmu_init(), 0);
    run_quirks();
    EXPECT_EQ(x86_pmu.pebs_constraints, nullptr);
    EXPECT_TRUE(host_printk_logged("perf_event_intel: PEBS disabled due to CPU errata")) << log();
    test_event e;
    e->attr.precise_ip = 1;
    e->hw.config = 0x00c0;
    EXPECT_EQ(x86_pmu.get_event_constraints(cpuc(), e.get())->weight, 0);
}

TEST_F(intel_pmu_test, sandy_bridge_pebs_follows_the_microcode)
{
    struct row {
        int model, stepping;
        u32 microcode;
        unsigned broken;
    } rows[] = {
        {42, 0, 0x27, 1}, {42, 0, 0x28, 0}, {45, 6, 0x617, 1}, {45, 6, 0x618, 0},
        {45, 7, 0x70b, 1}, {45, 7, 0x70c, 0}, {45, 5, 0x7fffffff, 1},
    };
    for (const row &r : rows) {
        SetUp();
        intel_cpu(r.model, r.stepping);
        per_cpu(cpu_info, 0) = boot_cpu_data;
        per_cpu(cpu_info, 0).microcode = r.microcode;
        set_cpu_online(0, true);
        ASSERT_EQ(intel_pmu_init(), 0);
        run_quirks();
        EXPECT_EQ(x86_pmu.pebs_broken, r.broken) << r.model << "/" << r.stepping << " " << std::hex << r.microcode;
        EXPECT_EQ(x86_pmu.check_microcode, intel_snb_check_microcode);
    }
    // An update changes the verdict, once.
    SetUp();
    intel_cpu(42);
    per_cpu(cpu_info, 0) = boot_cpu_data;
    per_cpu(cpu_info, 0).microcode = 0x10;
    set_cpu_online(0, true);
    ASSERT_EQ(intel_pmu_init(), 0);
    run_quirks();
    EXPECT_TRUE(host_printk_logged("perf_event_intel: PEBS disabled due to CPU errata, please upgrade microcode"));
    per_cpu(cpu_info, 0).microcode = 0x29;
    x86_pmu.check_microcode();
    EXPECT_EQ(x86_pmu.pebs_broken, 0u);
    EXPECT_TRUE(host_printk_logged("perf_event_intel: PEBS enabled due to microcode update")) << log();
    host_printk_log().clear();
    x86_pmu.check_microcode();
    EXPECT_EQ(log(), "");
}

// ---- Configuration

TEST_F(intel_pmu_test, configuration)
{
    struct row {
        const char *what;
        int model, version;
        u32 type;
        u64 config;
        int precise;
        u64 sample_type;
        int paranoid;
        int want;
        u64 want_config; // the raw bits of hw.config
    } rows[] = {
        {"Core2 aliases precise cycles", 23, 3, PERF_TYPE_RAW, 0x003c, 1, 0, 1, 0, 0x108000c0},
        {"Sandy Bridge aliases precise cycles", 42, 3, PERF_TYPE_RAW, 0x003c, 1, 0, 1, 0, 0x108001c2},
        {"a non-cycles precise event is left", 42, 3, PERF_TYPE_RAW, 0x01c2, 1, 0, 1, 0, 0x01c2},
        {"any-thread below version 3", 99, 2, PERF_TYPE_RAW, 0x20003c, 0, 0, 1, -EINVAL, 0},
        {"any-thread with paranoia off", 99, 3, PERF_TYPE_RAW, 0x20003c, 0, 0, 0, 0, 0x20003c},
        {"branch stack without an LBR", 99, 3, PERF_TYPE_RAW, 0x00c4, 0, PERF_SAMPLE_BRANCH_STACK, 1, -EOPNOTSUPP,
         0},
    };
    for (const row &r : rows) {
        SetUp();
        intel_cpu(r.model, 0, r.version);
        define_lbr(16, MSR_LBR_CORE_FROM, MSR_LBR_CORE_TO);
        ASSERT_EQ(intel_pmu_init(), 0) << r.what;
        // The PEBS buffers are reserved (as the first event's set-up leaves
        // them), so that the x86 core lets a precise event reach the driver.
        x86_pmu.pebs_active = 1;
        sysctl_perf_event_paranoid = r.paranoid;
        test_event e;
        e->attr.type = r.type;
        e->attr.config = r.config;
        e->attr.precise_ip = r.precise;
        e->attr.sample_type = r.sample_type;
        e->attr.branch_sample_type = PERF_SAMPLE_BRANCH_ANY;
        EXPECT_EQ(x86_pmu.hw_config(e.get()), r.want) << r.what;
        if (!r.want)
            EXPECT_EQ(e->hw.config & (X86_RAW_EVENT_MASK | ARCH_PERFMON_EVENTSEL_ANY), r.want_config) << r.what;
    }
    sysctl_perf_event_paranoid = 1;
}

TEST_F(intel_pmu_test, haswell_transaction_filters)
{
    struct row {
        const char *what;
        u64 config;
        int precise;
        u64 period;
        int want;
        u64 want_mask; // the constraint of an accepted event
    } rows[] = {
        {"in transaction, precise", HSW_IN_TX | 0x3c, 1, 0, -EOPNOTSUPP, 0},
        {"in transaction, any thread", HSW_IN_TX | ARCH_PERFMON_EVENTSEL_ANY | 0x3c, 0, 0, -EOPNOTSUPP, 0},
        {"checkpointed, sampling", HSW_IN_TX_CHECKPOINTED | 0x3c, 0, 10000, -EOPNOTSUPP, 0},
        {"checkpointed, counting", HSW_IN_TX_CHECKPOINTED | 0xc4, 0, 0, 0, 0x4},
        {"in transaction, counting", HSW_IN_TX | 0xc4, 0, 0, 0, 0xf},
    };
    for (const row &r : rows) {
        SetUp();
        intel_cpu(60);
        pmu_fake_set_cap(X86_FEATURE_RTM, true);
        ASSERT_EQ(intel_pmu_init(), 0);
        x86_pmu.pebs_active = 1; // as above: the refusals are the driver's own
        sysctl_perf_event_paranoid = 0;
        test_event e;
        e->attr.type = PERF_TYPE_RAW;
        e->attr.config = r.config;
        e->attr.precise_ip = r.precise;
        e->attr.sample_period = r.period;
        e->hw.sample_period = r.period;
        EXPECT_EQ(x86_pmu.hw_config(e.get()), r.want) << r.what;
        if (!r.want)
            EXPECT_EQ(x86_pmu.get_event_constraints(cpuc(), e.get())->idxmsk64, r.want_mask) << r.what;
    }
    sysctl_perf_event_paranoid = 1;
}

TEST_F(intel_pmu_test, branch_instructions_with_period_one_take_the_bts_counter)
{
    intel_cpu(42);
    ASSERT_EQ(intel_pmu_init(), 0);
    test_event e;
    e->hw.config = 0x00c4;
    e->hw.sample_period = 1;
    EXPECT_EQ(x86_pmu.get_event_constraints(cpuc(), e.get())->idxmsk64, 1ULL << INTEL_PMC_IDX_FIXED_BTS);
    e->hw.sample_period = 2;
    EXPECT_EQ(x86_pmu.get_event_constraints(cpuc(), e.get())->idxmsk64, 0xfULL);
    e->hw.sample_period = 1;
    e->attr.freq = 1;
    EXPECT_EQ(x86_pmu.get_event_constraints(cpuc(), e.get())->idxmsk64, 0xfULL);
}

// ---- Shared offcore registers

TEST_F(intel_pmu_test, offcore_response_registers_are_shared_by_value)
{
    struct row {
        const char *what;
        int model; // 26: one offcore register, 44: two
        u64 first, second;
        bool second_fits;
        u32 second_msr;   // where the second event's value goes
        u64 second_event; // its event code after the move
    } rows[] = {
        {"one register, same value", 26, 0x10, 0x10, true, MSR_OFFCORE_RSP_0, 0x01b7},
        {"one register, other value: no counter", 26, 0x10, 0x20, false, 0, 0},
        {"two registers, other value moves over", 44, 0x10, 0x20, true, MSR_OFFCORE_RSP_1, 0x01bb},
    };
    for (const row &r : rows) {
        SetUp();
        intel_cpu(r.model);
        define_offcore();
        ASSERT_EQ(intel_pmu_init(), 0) << r.what;
        cpuc()->shared_regs = allocate_shared_regs(0);
        test_event a, b;
        for (auto *t : {&a, &b}) {
            (*t)->attr.type = PERF_TYPE_RAW;
            (*t)->attr.config = 0x01b7;
        }
        a->attr.config1 = r.first;
        b->attr.config1 = r.second;
        // The x86 core's extra-register match.
        for (auto *t : {&a, &b}) {
            (*t)->hw.config = 0x01b7 | ARCH_PERFMON_EVENTSEL_INT;
            (*t)->hw.extra_reg.idx = EXTRA_REG_RSP_0;
            (*t)->hw.extra_reg.reg = MSR_OFFCORE_RSP_0;
            (*t)->hw.extra_reg.config = (*t)->attr.config1;
        }
        EXPECT_GT(x86_pmu.get_event_constraints(cpuc(), a.get())->weight, 0) << r.what;
        struct event_constraint *c = x86_pmu.get_event_constraints(cpuc(), b.get());
        EXPECT_EQ(c->weight > 0, r.second_fits) << r.what;
        if (r.second_fits) {
            EXPECT_EQ(b->hw.extra_reg.reg, r.second_msr) << r.what;
            EXPECT_EQ(b->hw.config & INTEL_ARCH_EVENT_MASK, r.second_event) << r.what;
            EXPECT_EQ(b->hw.config & ARCH_PERFMON_EVENTSEL_INT, ARCH_PERFMON_EVENTSEL_INT) << r.what;
        }
        // Releasing the first frees its slot for any value.
        x86_pmu.put_event_constraints(cpuc(), a.get());
        x86_pmu.put_event_constraints(cpuc(), b.get());
        test_event c2;
        c2->hw.config = 0x01b7;
        c2->hw.extra_reg = {0x99, MSR_OFFCORE_RSP_0, 0, EXTRA_REG_RSP_0};
        EXPECT_GT(x86_pmu.get_event_constraints(cpuc(), c2.get())->weight, 0) << r.what;
        x86_pmu.put_event_constraints(cpuc(), c2.get());
        kfree(cpuc()->shared_regs);
    }
}

TEST_F(intel_pmu_test, a_fake_record_tests_without_taking_the_slot_for_good)
{
    intel_cpu(26);
    define_offcore();
    ASSERT_EQ(intel_pmu_init(), 0);
    struct cpu_hw_events fake = {};
    fake.is_fake = 1;
    fake.shared_regs = allocate_shared_regs(0);
    test_event e;
    e->hw.config = 0x01b7;
    e->hw.extra_reg = {0x10, MSR_OFFCORE_RSP_0, 0, EXTRA_REG_RSP_0};
    EXPECT_GT(x86_pmu.get_event_constraints(&fake, e.get())->weight, 0);
    EXPECT_EQ(e->hw.extra_reg.alloc, 0);
    kfree(fake.shared_regs);
}

// ---- Enabling

TEST_F(intel_pmu_test, fixed_counter_control_fields)
{
    struct row {
        int idx;
        u64 config;
        int version;
        u64 field; // the counter's 4 bits
    } rows[] = {
        {32, ARCH_PERFMON_EVENTSEL_USR | ARCH_PERFMON_EVENTSEL_OS, 3, 0xb},
        {33, ARCH_PERFMON_EVENTSEL_USR, 3, 0xa},
        {34, ARCH_PERFMON_EVENTSEL_OS | ARCH_PERFMON_EVENTSEL_ANY, 3, 0xd},
        {34, ARCH_PERFMON_EVENTSEL_OS | ARCH_PERFMON_EVENTSEL_ANY, 2, 0x9},
    };
    for (const row &r : rows) {
        SetUp();
        intel_cpu(99, 0, r.version);
        ASSERT_EQ(intel_pmu_init(), 0);
        pmu_fake_msr_define(MSR_ARCH_PERFMON_FIXED_CTR_CTRL, 0xfff);
        test_event e;
        e->hw.config = r.config;
        place_on_counter(e.get(), r.idx);
        x86_pmu.enable(e.get());
        int shift = (r.idx - 32) * 4;
        u64 ctrl = pmu_fake_msr(MSR_ARCH_PERFMON_FIXED_CTR_CTRL);
        EXPECT_EQ((ctrl >> shift) & 0xf, r.field) << r.idx;
        // The other counters' fields are left as they were.
        EXPECT_EQ(ctrl & ~(0xfULL << shift), 0xfffULL & ~(0xfULL << shift));
        x86_pmu.disable(e.get());
        EXPECT_EQ((pmu_fake_msr(MSR_ARCH_PERFMON_FIXED_CTR_CTRL) >> shift) & 0xf, 0u);
    }
}

TEST_F(intel_pmu_test, host_and_guest_exclusion_reach_the_switch_list)
{
    intel_cpu(42);
    ASSERT_EQ(intel_pmu_init(), 0);
    pmu_fake_msr_define_range(MSR_ARCH_PERFMON_EVENTSEL0, 4);
    test_event host_only, guest_only;
    host_only->attr.exclude_guest = 1;
    guest_only->attr.exclude_host = 1;
    place_on_counter(host_only.get(), 0);
    place_on_counter(guest_only.get(), 1);
    x86_pmu.enable(host_only.get());
    x86_pmu.enable(guest_only.get());
    cpuc()->pebs_enabled = 0x4;
    int nr = 0;
    struct perf_guest_switch_msr *m = perf_guest_get_msrs(&nr);
    ASSERT_EQ(nr, 2);
    EXPECT_EQ(m[0].msr, MSR_CORE_PERF_GLOBAL_CTRL);
    EXPECT_EQ(m[0].host, x86_pmu.intel_ctrl & ~0x2ULL);
    EXPECT_EQ(m[0].guest, x86_pmu.intel_ctrl & ~0x1ULL);
    EXPECT_EQ(m[1].msr, MSR_IA32_PEBS_ENABLE);
    EXPECT_EQ(m[1].host, 0x4u);
    EXPECT_EQ(m[1].guest, 0u);
    // The global enable leaves the guest-only counter off.
    pmu_fake_msr_define(MSR_CORE_PERF_GLOBAL_CTRL);
    x86_pmu.enable_all(0);
    EXPECT_EQ(pmu_fake_msr(MSR_CORE_PERF_GLOBAL_CTRL), x86_pmu.intel_ctrl & ~0x2ULL);
    x86_pmu.disable(guest_only.get());
    EXPECT_EQ(cpuc()->intel_ctrl_guest_mask, 0u);

    // Version 1: each counter's own control, enable removed on the side
    // the event excludes.
    SetUp();
    intel_cpu(99, 0, 1);
    ASSERT_EQ(intel_pmu_init(), 0);
    test_event h, g;
    h->attr.exclude_guest = 1;
    g->attr.exclude_host = 1;
    h->hw.config = g->hw.config = 0x3c;
    place_on_counter(h.get(), 0);
    place_on_counter(g.get(), 1);
    m = perf_guest_get_msrs(&nr);
    ASSERT_EQ(nr, 4);
    EXPECT_EQ(m[0].host, 0x3c | ARCH_PERFMON_EVENTSEL_ENABLE);
    EXPECT_EQ(m[0].guest, 0x3cu);
    EXPECT_EQ(m[1].host, 0x3cu);
    EXPECT_EQ(m[1].guest, 0x3c | ARCH_PERFMON_EVENTSEL_ENABLE);
    EXPECT_EQ(m[2].host | m[2].guest, 0u);
}

TEST_F(intel_pmu_test, nehalem_enable_runs_the_erratum_sequence_when_events_were_added)
{
    intel_cpu(26);
    ASSERT_EQ(intel_pmu_init(), 0);
    define_counters();
    pmu_fake_msr_define(MSR_CORE_PERF_GLOBAL_CTRL);
    test_event e;
    e->hw.config = 0xc0 | ARCH_PERFMON_EVENTSEL_INT;
    e->hw.sample_period = 1000;
    atomic64_set(&e->hw.period_left, 1000);
    place_on_counter(e.get(), 1);
    x86_pmu.enable_all(1);
    std::vector<std::pair<u32, u64>> want = {
        {0x186, 0x4300b5}, {0xc1, 0}, {0x187, 0x4300d2}, {0xc2, 0}, {0x188, 0x4300b1}, {0xc3, 0},
        {0x189, 0x4300b1}, {0xc4, 0}, {0x38f, 0xf}, {0x38f, 0},
        // The event's counter starts again on what is left of its period.
        {0x186, 0}, {0xc2, (u64)-1000 & x86_pmu.cntval_mask},
        {0x187, 0xc0 | ARCH_PERFMON_EVENTSEL_INT | ARCH_PERFMON_EVENTSEL_ENABLE}, {0x188, 0},
        {0x189, 0}, {0x38f, x86_pmu.intel_ctrl},
    };
    std::vector<std::pair<u32, u64>> got;
    for (auto &w : pmu_fake_write_log())
        got.push_back({w.msr, w.value});
    EXPECT_EQ(got, want);
    pmu_fake_clear_log();
    x86_pmu.enable_all(0);
    ASSERT_EQ(pmu_fake_write_log().size(), 1u);
    EXPECT_EQ(pmu_fake_write_log()[0].msr, MSR_CORE_PERF_GLOBAL_CTRL);
}

// ---- The status loop

class intel_irq_test : public intel_pmu_test {
protected:
    test_event ev[4];
    struct pt_regs regs = {};

    void SetUp() override
    {
        intel_pmu_test::SetUp();
        intel_cpu(42);
        ASSERT_EQ(intel_pmu_init(), 0);
        pmu_fake_msr_define(MSR_CORE_PERF_GLOBAL_STATUS);
        pmu_fake_msr_define(MSR_CORE_PERF_GLOBAL_OVF_CTRL);
        pmu_fake_msr_define(MSR_CORE_PERF_GLOBAL_CTRL);
        define_counters();
        // The rest of what a Sandy Bridge has and the handler may touch.
        pmu_fake_msr_define(MSR_ARCH_PERFMON_FIXED_CTR_CTRL);
        pmu_fake_msr_define(MSR_IA32_PEBS_ENABLE);
        pmu_fake_msr_define(MSR_IA32_DEBUGCTLMSR);
        regs.ip = 0x08048123;
    }
    // The handler touches only registers the processor has.
    void TearDown() override
    {
        EXPECT_EQ(pmu_fake_unsafe_faults(), 0u);
        for (auto &w : pmu_fake_write_log())
            EXPECT_FALSE(w.faulted) << std::hex << w.msr;
    }

    std::vector<u64> acks()
    {
        std::vector<u64> v;
        for (auto &w : pmu_fake_write_log())
            if (w.msr == MSR_CORE_PERF_GLOBAL_OVF_CTRL)
                v.push_back(w.value);
        return v;
    }
};

TEST_F(intel_irq_test, status_loop)
{
    struct row {
        const char *what;
        u64 status;
        std::vector<int> active;
        int want_handled;
        std::vector<int> want_overflows; // counter indexes, in order
        std::vector<u64> want_acks;
    } rows[] = {
        {"nothing pending", 0, {0}, 0, {}, {}},
        {"conditions changed alone", 1ULL << 63, {0}, 0, {}, {1ULL << 63}},
        {"two counters", 0x5, {0, 2}, 2, {0, 2}, {0x5}},
        {"a counter no longer active counts but samples nothing", 0x3, {0}, 2, {0}, {0x3}},
        {"buffer overflow and a counter", 1ULL << 62 | 0x2, {1}, 2, {1}, {1ULL << 62 | 0x2}},
    };
    for (const row &r : rows) {
        SetUp();
        for (int idx : r.active)
            place_on_counter(ev[idx].get(), idx);
        pmu_fake_msr_set(MSR_CORE_PERF_GLOBAL_STATUS, r.status);
        EXPECT_EQ(x86_pmu.handle_irq(&regs), r.want_handled) << r.what;
        std::vector<int> got;
        for (auto &o : pmu_fake_overflows())
            got.push_back(o.event->hw.idx);
        EXPECT_EQ(got, r.want_overflows) << r.what;
        EXPECT_EQ(acks(), r.want_acks) << r.what;
        // One interrupt counted per pass of the loop.
        EXPECT_EQ(pmu_fake_pmi_count(), r.want_acks.size()) << r.what;
        // The handler leaves the PMU enabled and the vector unmasked.
        EXPECT_EQ(pmu_fake_msr(MSR_CORE_PERF_GLOBAL_CTRL), x86_pmu.intel_ctrl) << r.what;
        EXPECT_EQ(pmu_fake_lvtpc(), APIC_DM_NMI) << r.what;
    }
}

TEST_F(intel_irq_test, overflow_raised_again_while_handling_gets_a_second_pass)
{
    place_on_counter(ev[0].get(), 0);
    place_on_counter(ev[3].get(), 3);
    pmu_fake_msr_set(MSR_CORE_PERF_GLOBAL_STATUS, 0x1);
    int calls = 0;
    pmu_fake_overflow_hook([&](struct perf_event *) {
        if (calls++ == 0)
            pmu_fake_msr_set(MSR_CORE_PERF_GLOBAL_STATUS, 0x8);
    });
    EXPECT_EQ(x86_pmu.handle_irq(&regs), 2);
    ASSERT_EQ(pmu_fake_overflows().size(), 2u);
    EXPECT_EQ(pmu_fake_overflows()[1].event, ev[3].get());
    EXPECT_EQ(acks(), (std::vector<u64>{0x1, 0x8}));
}

TEST_F(intel_irq_test, asked_to_stop_the_handler_stops_the_counter)
{
    // A sampling event whose period ran out: the sample carries the period
    // that just ended, and the counter is stopped for good.
    place_on_counter(ev[1].get(), 1);
    ev[1]->hw.config = 0xc0 | ARCH_PERFMON_EVENTSEL_INT;
    ev[1]->hw.sample_period = 5000;
    x86_pmu.enable(ev[1].get());
    pmu_fake_msr_set(MSR_CORE_PERF_GLOBAL_STATUS, 0x2);
    pmu_fake_overflow_answer(1);
    x86_pmu.handle_irq(&regs);
    ASSERT_EQ(pmu_fake_overflows().size(), 1u);
    EXPECT_EQ(pmu_fake_overflows()[0].period, 5000u);
    EXPECT_EQ(pmu_fake_overflows()[0].regs.ip, regs.ip);
    EXPECT_FALSE(test_bit(1, cpuc()->active_mask));
    EXPECT_EQ(cpuc()->events[1], nullptr);
    EXPECT_NE(ev[1]->hw.state & PERF_HES_STOPPED, 0);
    EXPECT_EQ(pmu_fake_msr(MSR_ARCH_PERFMON_EVENTSEL0 + 1) & ARCH_PERFMON_EVENTSEL_ENABLE, 0u);
    // Some of the period still left: no sample, and the counter starts
    // over on what is left.
    SetUp();
    place_on_counter(ev[1].get(), 1);
    ev[1]->hw.sample_period = 5000;
    ev[1]->hw.state = 0;
    atomic64_set(&ev[1]->hw.prev_count, 0);
    atomic64_set(&ev[1]->hw.period_left, 3000);
    pmu_fake_msr_set(MSR_CORE_PERF_GLOBAL_STATUS, 0x2);
    EXPECT_EQ(x86_pmu.handle_irq(&regs), 1);
    EXPECT_TRUE(pmu_fake_overflows().empty());
    EXPECT_EQ(pmu_fake_msr(MSR_ARCH_PERFMON_PERFCTR0 + 1), (u64)-3000 & x86_pmu.cntval_mask);
    EXPECT_TRUE(test_bit(1, cpuc()->active_mask));
}

TEST_F(intel_irq_test, a_stuck_status_ends_after_a_hundred_passes_with_a_reset)
{
    place_on_counter(ev[0].get(), 0);
    pmu_fake_msr_set(MSR_ARCH_PERFMON_EVENTSEL0 + 2, 0x43003c);
    pmu_fake_msr_set(MSR_ARCH_PERFMON_PERFCTR0 + 2, 1234);
    pmu_fake_msr_set(MSR_ARCH_PERFMON_FIXED_CTR0 + 1, 99);
    // Acknowledging does not clear the bit.
    pmu_fake_msr_set(MSR_CORE_PERF_GLOBAL_STATUS, 0x1);
    pmu_fake_msr_ack(MSR_CORE_PERF_GLOBAL_OVF_CTRL, 0);
    x86_pmu.handle_irq(&regs);
    EXPECT_EQ(pmu_fake_overflows().size(), 100u);
    EXPECT_EQ(acks().size(), 101u);
    EXPECT_EQ(times_logged("perfevents: irq loop stuck!"), 1u) << log();
    EXPECT_TRUE(host_printk_logged("perf_event_intel: clearing PMU state on CPU#0")) << log();
    EXPECT_EQ(pmu_fake_msr(MSR_ARCH_PERFMON_EVENTSEL0 + 2), 0u);
    EXPECT_EQ(pmu_fake_msr(MSR_ARCH_PERFMON_PERFCTR0 + 2), 0u);
    EXPECT_EQ(pmu_fake_msr(MSR_ARCH_PERFMON_FIXED_CTR0 + 1), 0u);
    // The warning is given once.
    everything_logged() += host_printk_text();
    host_printk_log().clear();
    x86_pmu.handle_irq(&regs);
    EXPECT_FALSE(host_printk_logged("irq loop stuck"));
    EXPECT_TRUE(host_printk_logged("clearing PMU state"));
}

TEST_F(intel_irq_test, late_ack_writes_the_vector_after_the_loop)
{
    // Haswell: the vector is written last, after the PMU is enabled again.
    intel_cpu(60);
    ASSERT_EQ(intel_pmu_init(), 0);
    place_on_counter(ev[0].get(), 0);
    pmu_fake_msr_set(MSR_CORE_PERF_GLOBAL_STATUS, 0x1);
    x86_pmu.handle_irq(&regs);
    EXPECT_EQ(pmu_fake_lvtpc_writes(), 1u);
    EXPECT_EQ(pmu_fake_write_log().back().msr, MSR_CORE_PERF_GLOBAL_CTRL);
}

TEST_F(intel_irq_test, checkpointed_counters_are_always_probed)
{
    intel_cpu(60);
    ASSERT_EQ(intel_pmu_init(), 0);
    ev[2]->hw.config = HSW_IN_TX_CHECKPOINTED | 0xc4;
    place_on_counter(ev[2].get(), 2);
    x86_pmu.enable(ev[2].get());
    EXPECT_EQ(cpuc()->intel_cp_status, 0x4u);
    pmu_fake_msr_set(MSR_ARCH_PERFMON_PERFCTR0 + 2, 777);
    // Only counter 0's bit is set: counter 2 is looked at anyway, keeps
    // what it counted, and its counter starts again from zero before its
    // next period is programmed.
    place_on_counter(ev[0].get(), 0);
    pmu_fake_msr_set(MSR_CORE_PERF_GLOBAL_STATUS, 0x1);
    pmu_fake_clear_log();
    x86_pmu.handle_irq(&regs);
    EXPECT_EQ(pmu_fake_overflows().size(), 2u);
    EXPECT_EQ(atomic64_read(&ev[2]->count), 777);
    std::vector<u64> writes;
    for (auto &w : pmu_fake_write_log())
        if (w.msr == MSR_ARCH_PERFMON_PERFCTR0 + 2)
            writes.push_back(w.value);
    EXPECT_EQ(writes, (std::vector<u64>{0, (u64)-2 & x86_pmu.cntval_mask}));
}

TEST_F(intel_irq_test, a_branch_sampling_counter_gets_the_ring_read_in_this_pass)
{
    define_lbr(16);
    pmu_fake_set_cap(X86_FEATURE_PDCM, true);
    pmu_fake_msr_define(MSR_IA32_PERF_CAPABILITIES, LBR_FORMAT_EIP_FLAGS);
    ASSERT_EQ(intel_pmu_init(), 0);
    ev[1]->attr.sample_type = PERF_SAMPLE_BRANCH_STACK;
    ev[1]->attr.branch_sample_type = PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL;
    ASSERT_EQ(intel_pmu_setup_lbr_filter(ev[1].get()), 0);
    place_on_counter(ev[1].get(), 1);
    place_on_counter(ev[2].get(), 2);
    intel_pmu_lbr_enable(ev[1].get());
    pmu_fake_lbr_push(0x08048000, 0x08049000);
    pmu_fake_msr_set(MSR_CORE_PERF_GLOBAL_STATUS, 0x6);
    x86_pmu.handle_irq(&regs);
    ASSERT_EQ(pmu_fake_overflows().size(), 2u);
    EXPECT_EQ(pmu_fake_overflows()[0].br_stack, &cpuc()->lbr_stack);
    EXPECT_EQ(pmu_fake_overflows()[1].br_stack, nullptr);
    EXPECT_EQ(cpuc()->lbr_entries[0].from, 0x08048000u);
}

TEST_F(intel_irq_test, the_bts_pseudo_counter_follows_the_global_enable)
{
    pmu_fake_msr_define(MSR_IA32_DEBUGCTLMSR);
    pmu_fake_msr_define(MSR_IA32_DS_AREA);
    test_event bts;
    bts->hw.config = ARCH_PERFMON_EVENTSEL_USR | 0xc4;
    place_on_counter(bts.get(), INTEL_PMC_IDX_FIXED_BTS);
    x86_pmu.enable_all(0);
    EXPECT_EQ(pmu_fake_msr(MSR_IA32_DEBUGCTLMSR), 0x1c0 | DEBUGCTLMSR_BTS_OFF_OS);
    // Disabling BTS needs the CPU's debug-store area.
    struct debug_store area = {};
    cpuc()->ds = &area;
    x86_pmu.disable_all();
    EXPECT_EQ(pmu_fake_msr(MSR_IA32_DEBUGCTLMSR), 0u);
    EXPECT_EQ(pmu_fake_msr(MSR_CORE_PERF_GLOBAL_CTRL), 0u);
    // Enabling the event itself waits for the PMU to be enabled.
    cpuc()->enabled = 0;
    x86_pmu.enable(bts.get());
    EXPECT_EQ(pmu_fake_msr(MSR_IA32_DEBUGCTLMSR), 0u);
    cpuc()->enabled = 1;
    x86_pmu.enable(bts.get());
    EXPECT_EQ(pmu_fake_msr(MSR_IA32_DEBUGCTLMSR), 0x1c0 | DEBUGCTLMSR_BTS_OFF_OS);
    cpuc()->ds = nullptr;
}

TEST_F(intel_pmu_test, version_one_enables_each_counter_unless_it_excludes_the_host)
{
    intel_cpu(99, 0, 1);
    ASSERT_EQ(intel_pmu_init(), 0);
    pmu_fake_msr_define_range(MSR_ARCH_PERFMON_EVENTSEL0, 4);
    test_event a, b;
    a->hw.config = 0x3c;
    b->hw.config = 0xc0;
    b->attr.exclude_host = 1;
    place_on_counter(a.get(), 0);
    place_on_counter(b.get(), 2);
    x86_pmu.enable_all(0);
    EXPECT_EQ(pmu_fake_msr(MSR_ARCH_PERFMON_EVENTSEL0), 0x3c | ARCH_PERFMON_EVENTSEL_ENABLE);
    EXPECT_EQ(pmu_fake_msr(MSR_ARCH_PERFMON_EVENTSEL0 + 2), 0u);
    pmu_fake_clear_log();
    x86_pmu.enable(b.get());
    EXPECT_TRUE(pmu_fake_write_log().empty());
    x86_pmu.enable(a.get());
    EXPECT_EQ(pmu_fake_write_log().size(), 1u);
    EXPECT_EQ(x86_pmu.handle_irq, x86_pmu_handle_irq);
}
