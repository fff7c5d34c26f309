// The package PMUs over the fake model: RAPL ("power") and the AMD
// northbridge and L2 counters ("amd_nb", "amd_l2").
#include "perf_x86_test_util.h"

#include <memory>
#include <vector>

#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/io.h>
#include <tovix/pci.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/processor.h>

extern "C" int rapl_pmu_init(void);
extern "C" int amd_uncore_init(void);

namespace {

struct pmu *registered(const char *name)
{
    for (auto &r : pmu_fake_pmus()) {
        if (r.name == name)
            return r.pmu;
    }
    return nullptr;
}

// Takes every online CPU down through the drivers' notifiers, freeing
// their records, as the end of each test.
void all_cpus_down()
{
    for (unsigned cpu = NR_CPUS; cpu-- > 0;) {
        if (!cpumask_test_cpu(cpu, cpu_online_mask))
            continue;
        pmu_fake_cpu_notify(CPU_DOWN_PREPARE, cpu);
        pmu_fake_cpu_notify(CPU_DYING, cpu);
        pmu_fake_set_online(cpu, false);
        pmu_fake_cpu_notify(CPU_DEAD, cpu);
    }
}

void cpu_up(unsigned cpu)
{
    pmu_fake_cpu_notify(CPU_UP_PREPARE, cpu);
    int saved = pmu_fake_cpu();
    pmu_fake_set_cpu((int)cpu);
    pmu_fake_cpu_notify(CPU_STARTING, cpu);
    pmu_fake_set_cpu(saved);
    pmu_fake_set_online(cpu, true);
    pmu_fake_cpu_notify(CPU_ONLINE, cpu);
}

void cpu_down(unsigned cpu)
{
    pmu_fake_cpu_notify(CPU_DOWN_PREPARE, cpu);
    pmu_fake_cpu_notify(CPU_DYING, cpu);
    pmu_fake_set_online(cpu, false);
    pmu_fake_cpu_notify(CPU_DEAD, cpu);
}

// ---- RAPL

class Rapl : public ::testing::Test {
protected:
    // Boots "power" on `model` with `cpus` online CPUs of one package and
    // the unit register reading `unit`.
    struct pmu *boot(int model, unsigned cpus = 1, u64 unit = 0xa1003)
    {
        pmu_fake_reset();
        pmu_fake_core_reset();
        pmu_fake_load_model(PMU_FAKE_SNB);
        boot_cpu_data.x86_model = (u8)model;
        for (unsigned c = 0; c < cpus; c++)
            pmu_fake_set_online(c, true);
        pmu_fake_msr_define(MSR_RAPL_POWER_UNIT, unit);
        for (u32 msr : {MSR_PKG_ENERGY_STATUS, MSR_DRAM_ENERGY_STATUS, MSR_PP0_ENERGY_STATUS, MSR_PP1_ENERGY_STATUS})
            pmu_fake_msr_define(msr, 0, 0xffffffff);
        host_printk_log().clear();
        EXPECT_EQ(rapl_pmu_init(), 0);
        return registered("power");
    }
    void TearDown() override { all_cpus_down(); }
};

struct rapl_event_case {
    int model;
    u64 config;
    int err;
};

class RaplEvents : public Rapl, public ::testing::WithParamInterface<rapl_event_case> {};

TEST_P(RaplEvents, Init)
{
    const rapl_event_case &c = GetParam();
    struct pmu *pmu = boot(c.model);
    ASSERT_NE(pmu, nullptr);
    test_event ev(pmu, (u32)pmu->type, c.config);
    EXPECT_EQ(ev.init(), c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, RaplEvents,
                         ::testing::Values(rapl_event_case{42, 1, 0}, rapl_event_case{42, 2, 0},
                                           rapl_event_case{42, 4, 0},
                                           rapl_event_case{42, 3, -EINVAL}, // no DRAM counter
                                           rapl_event_case{42, 0x102, -EINVAL}, rapl_event_case{42, 5, -EINVAL},
                                           rapl_event_case{42, 0, -EINVAL}, rapl_event_case{45, 3, 0},
                                           rapl_event_case{45, 4, -EINVAL}, rapl_event_case{60, 3, 0},
                                           rapl_event_case{60, 4, 0}));

TEST_F(Rapl, ModesAndOtherTypesAreRefused)
{
    struct pmu *pmu = boot(58);
    ASSERT_NE(pmu, nullptr);
    test_event other(pmu, PERF_TYPE_RAW, 2);
    EXPECT_EQ(other.init(), -ENOENT);
    test_event sampling(pmu, (u32)pmu->type, 2, 1000);
    EXPECT_EQ(sampling.init(), -EINVAL);
    test_event user_only(pmu, (u32)pmu->type, 2);
    user_only->attr.exclude_kernel = 1;
    EXPECT_EQ(user_only.init(), -EINVAL);
    EXPECT_EQ(pmu->task_ctx_nr, perf_invalid_context);
}

TEST_F(Rapl, BootLineAndSysfs)
{
    // Unit register 0xa1003: energy unit 2^-16 J.
    struct pmu *pmu = boot(42, 1, 0xa1003);
    ASSERT_NE(pmu, nullptr);
    EXPECT_TRUE(host_printk_logged("RAPL PMU detected, hw unit 2^-16 Joules, API unit is 2^-32 Joules, 3 fixed "
                                   "counters 163840 ms ovfl timer\n"))
        << host_printk_text();
    EXPECT_EQ(pmu_sysfs_show(pmu, "events", "energy-pkg"), "event=0x02");
    EXPECT_EQ(pmu_sysfs_show(pmu, "events", "energy-gpu.unit"), "Joules");
    EXPECT_EQ(pmu_sysfs_show(pmu, "events", "energy-cores.scale"), "2.3283064365386962890625e-10");
    EXPECT_EQ(pmu_sysfs_show(pmu, "events", "energy-ram"), "<none>");
    EXPECT_EQ(pmu_sysfs_show(pmu, "format", "event"), "config:0-7\n");
    EXPECT_EQ(pmu_sysfs_show(pmu, nullptr, "cpumask"), "0\n");

    // Events first, then units, then scales, each in the model's order.
    const struct attribute_group *events = pmu->attr_groups[2];
    std::vector<std::string> names;
    for (int i = 0; events->attrs[i]; i++)
        names.push_back(events->attrs[i]->name);
    EXPECT_EQ(names, (std::vector<std::string>{"energy-cores", "energy-pkg", "energy-gpu", "energy-cores.unit",
                                               "energy-pkg.unit", "energy-gpu.unit", "energy-cores.scale",
                                               "energy-pkg.scale", "energy-gpu.scale"}));
}

TEST_F(Rapl, NoCountersBehindTheUnitRegister)
{
    // A unit register that faults, or reads 0 (the emulator's), means no
    // RAPL: nothing is registered, nothing is printed.
    pmu_fake_reset();
    pmu_fake_core_reset();
    pmu_fake_load_model(PMU_FAKE_SNB);
    pmu_fake_msr_fault(MSR_RAPL_POWER_UNIT, true, true);
    host_printk_log().clear();
    EXPECT_EQ(rapl_pmu_init(), 0);
    EXPECT_EQ(registered("power"), nullptr);

    EXPECT_EQ(boot(42, 1, 0), nullptr);
    EXPECT_FALSE(host_printk_logged("RAPL PMU"));

    // Another family: nothing either.
    pmu_fake_core_reset();
    pmu_fake_load_model(PMU_FAKE_AMD_F15H);
    EXPECT_EQ(rapl_pmu_init(), 0);
    EXPECT_TRUE(pmu_fake_pmus().empty());
}

TEST_F(Rapl, CountsInUnitsOfTwoToTheMinus32Joule)
{
    struct pmu *pmu = boot(42, 1, 0xa1003); // 2^-16 J
    ASSERT_NE(pmu, nullptr);
    test_event ev(pmu, (u32)pmu->type, 2);
    ASSERT_EQ(ev.init(), 0);
    pmu_fake_msr_set(MSR_PKG_ENERGY_STATUS, 0xfffffff0);
    ASSERT_EQ(pmu->add(ev.get(), PERF_EF_START), 0);
    // The counter wraps: 0x20 units later it reads 0x10.
    pmu_fake_msr_set(MSR_PKG_ENERGY_STATUS, 0x10);
    pmu->read(ev.get());
    EXPECT_EQ(ev.count(), 0x20ULL << 16);
    pmu->del(ev.get(), 0);
    pmu_fake_msr_set(MSR_PKG_ENERGY_STATUS, 0x50);
    pmu->read(ev.get());
    EXPECT_EQ(ev.count(), 0x60ULL << 16);
}

TEST_F(Rapl, DesignationFollowsTheCpusOfThePackage)
{
    struct pmu *pmu = boot(42, 2);
    ASSERT_NE(pmu, nullptr);
    EXPECT_EQ(pmu_sysfs_show(pmu, nullptr, "cpumask"), "0\n");

    cpu_down(0);
    EXPECT_EQ(pmu_sysfs_show(pmu, nullptr, "cpumask"), "1\n");
    ASSERT_EQ(pmu_fake_migrations().size(), 1u);
    EXPECT_EQ(pmu_fake_migrations()[0].src, 0);
    EXPECT_EQ(pmu_fake_migrations()[0].dst, 1);

    // The last CPU of the package: no designated CPU, and a warning.
    host_printk_log().clear();
    cpu_down(1);
    EXPECT_EQ(pmu_sysfs_show(pmu, nullptr, "cpumask"), "\n");
    EXPECT_EQ(pmu_fake_migrations().size(), 1u);
    EXPECT_NE(host_printk_text().find("WARNING"), std::string::npos) << host_printk_text();

    // A CPU coming up takes the empty package.
    cpu_up(1);
    EXPECT_EQ(pmu_sysfs_show(pmu, nullptr, "cpumask"), "1\n");

    // The host plays CPU 0, which has no record now: its events are
    // refused, nothing is touched.
    test_event ev(pmu, (u32)pmu->type, 2);
    ASSERT_EQ(ev.init(), 0);
    EXPECT_EQ(pmu->add(ev.get(), PERF_EF_START), -ENODEV);
    pmu->del(ev.get(), 0);
}

// ---- AMD uncore

class AmdUncore : public ::testing::Test {
protected:
    // Boots the AMD uncore with `cpus` CPUs; CPU c's node is node_of[c].
    int boot(pmu_fake_model model, unsigned cpus, const std::vector<unsigned> &node_of)
    {
        pmu_fake_reset();
        pmu_fake_core_reset();
        pmu_fake_load_model(model);
        for (unsigned c = 0; c < cpus; c++) {
            pmu_fake_set_online(c, true);
            pmu_fake_cpuid_on((int)c, 0x8000001e, 0, 0, 0, node_of[c], 0);
            // Initial APIC id c; two cores share an L2 complex.
            pmu_fake_cpuid_on((int)c, 1, 0, 0, c << 24, 0, 0);
            pmu_fake_cpuid_on((int)c, 0x8000001d, 2, 1u << 14, 0, 0, 0);
        }
        for (u32 i = 0; i < 8; i++) {
            pmu_fake_msr_define(MSR_F15H_NB_PERF_CTL + i);
            pmu_fake_msr_define(MSR_F16H_L2I_PERF_CTL + i);
        }
        for (int i = 0; i < 4; i++) {
            pmu_fake_counter({.counter_msr = MSR_F15H_NB_PERF_CTL + 1 + 2 * i,
                              .control_msr = MSR_F15H_NB_PERF_CTL + 2 * i, .enable_mask = ARCH_PERFMON_EVENTSEL_ENABLE,
                              .width = 48, .global_ctrl_msr = 0, .global_bit = 0, .status_msr = 0, .status_bit = 0,
                              .rdpmc_index = 6 + i});
        }
        host_printk_log().clear();
        return amd_uncore_init();
    }
    void TearDown() override { all_cpus_down(); }
};

TEST_F(AmdUncore, WhichPmusRegister)
{
    struct uncore_case {
        pmu_fake_model model;
        bool topoext, nb, l2;
        int ret;
        bool has_nb, has_l2;
    };
    const uncore_case cases[] = {
        {PMU_FAKE_AMD_F15H, true, true, false, 0, true, false},
        {PMU_FAKE_AMD_F16H, true, true, true, 0, true, true},
        // Without the northbridge counters only "amd_l2" exists.
        {PMU_FAKE_AMD_F16H, true, false, true, 0, false, true},
        {PMU_FAKE_AMD_F16H, true, false, false, -ENODEV, false, false},
        {PMU_FAKE_AMD_F16H, false, true, true, -ENODEV, false, false},
        {PMU_FAKE_SNB, true, true, true, -ENODEV, false, false},
    };
    for (auto &c : cases) {
        pmu_fake_reset();
        pmu_fake_core_reset();
        pmu_fake_load_model(c.model);
        pmu_fake_set_cap(X86_FEATURE_TOPOEXT, c.topoext);
        pmu_fake_set_cap(X86_FEATURE_PERFCTR_NB, c.nb);
        pmu_fake_set_cap(X86_FEATURE_PERFCTR_L2, c.l2);
        host_printk_log().clear();
        EXPECT_EQ(amd_uncore_init(), c.ret);
        EXPECT_EQ(registered("amd_nb") != nullptr, c.has_nb);
        EXPECT_EQ(registered("amd_l2") != nullptr, c.has_l2);
        EXPECT_EQ(host_printk_logged("perf: AMD NB counters detected\n"), c.has_nb);
        EXPECT_EQ(host_printk_logged("perf: AMD L2I counters detected\n"), c.has_l2);
        all_cpus_down();
    }
}

TEST_F(AmdUncore, EventsGoToTheNodesDesignatedCpu)
{
    ASSERT_EQ(boot(PMU_FAKE_AMD_F15H, 4, {0, 0, 1, 1}), 0);
    struct pmu *nb = registered("amd_nb");
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(pmu_sysfs_show(nb, nullptr, "cpumask"), "0,2\n");
    EXPECT_EQ(pmu_sysfs_show(nb, "format", "event"), "config:0-7,32-35\n");

    test_event ev(nb, (u32)nb->type, 0x1e0 | 0xf00000000ULL | 0xff0000);
    ev->cpu = 3;
    ASSERT_EQ(ev.init(), 0);
    EXPECT_EQ(ev->cpu, 2);
    EXPECT_EQ(ev->hw.config, 0xf000001e0ULL); // only event, unit mask and event bits 8-11

    test_event sampling(nb, (u32)nb->type, 0xe0, 100);
    EXPECT_EQ(sampling.init(), -EINVAL);
    test_event task(nb, (u32)nb->type, 0xe0);
    task->attach_state = PERF_ATTACH_TASK;
    EXPECT_EQ(task.init(), -EINVAL);
    test_event anycpu(nb, (u32)nb->type, 0xe0);
    anycpu->cpu = -1;
    EXPECT_EQ(anycpu.init(), -EINVAL);
}

TEST_F(AmdUncore, AFifthEventOnOneNodeIsBusy)
{
    ASSERT_EQ(boot(PMU_FAKE_AMD_F15H, 2, {0, 0}), 0);
    struct pmu *nb = registered("amd_nb");
    ASSERT_NE(nb, nullptr);
    std::vector<std::unique_ptr<test_event>> evs;
    for (int i = 0; i < 5; i++) {
        evs.push_back(std::make_unique<test_event>(nb, (u32)nb->type, 0xe0 + i));
        (*evs.back())->cpu = i % 2; // either CPU of the node
        ASSERT_EQ(evs.back()->init(), 0);
    }
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(nb->add(evs[i]->get(), PERF_EF_START), 0);
    EXPECT_EQ(nb->add(evs[4]->get(), PERF_EF_START), -EBUSY);
    // Adding one again finds its own counter.
    int idx = (*evs[1])->hw.idx;
    EXPECT_EQ(nb->add(evs[1]->get(), 0), 0);
    EXPECT_EQ((*evs[1])->hw.idx, idx);
    // A freed counter goes to the waiting event.
    nb->del(evs[1]->get(), 0);
    EXPECT_EQ(nb->add(evs[4]->get(), PERF_EF_START), 0);
    EXPECT_EQ((*evs[4])->hw.idx, idx);

    // It counts through RDPMC, 48 bits wide.
    pmu_fake_count(MSR_F15H_NB_PERF_CTL + 1 + 2 * idx, 123);
    nb->read(evs[4]->get());
    EXPECT_EQ(evs[4]->count(), 123u);
}

TEST_F(AmdUncore, DesignationMovesWhenItsCpuGoes)
{
    ASSERT_EQ(boot(PMU_FAKE_AMD_F16H, 4, {0, 0, 0, 0}), 0);
    struct pmu *nb = registered("amd_nb");
    struct pmu *l2 = registered("amd_l2");
    ASSERT_NE(nb, nullptr);
    ASSERT_NE(l2, nullptr);
    EXPECT_EQ(pmu_sysfs_show(nb, nullptr, "cpumask"), "0\n");
    EXPECT_EQ(pmu_sysfs_show(l2, nullptr, "cpumask"), "0,2\n");

    cpu_down(0);
    EXPECT_EQ(pmu_sysfs_show(nb, nullptr, "cpumask"), "1\n");
    EXPECT_EQ(pmu_sysfs_show(l2, nullptr, "cpumask"), "1-2\n");
    ASSERT_EQ(pmu_fake_migrations().size(), 2u);
    test_event ev(nb, (u32)nb->type, 0xe0);
    ev->cpu = 3;
    ASSERT_EQ(ev.init(), 0);
    EXPECT_EQ(ev->cpu, 1);

    // CPU 0 comes back: it shares the node's record, the designation stays.
    cpu_up(0);
    EXPECT_EQ(pmu_sysfs_show(nb, nullptr, "cpumask"), "1\n");
    test_event again(nb, (u32)nb->type, 0xe0);
    again->cpu = 0;
    ASSERT_EQ(again.init(), 0);
    EXPECT_EQ(again->cpu, 1);
}

} // namespace

namespace {

// ---- The fake's platform services, which other PMU tests build on

TEST(FakePlatform, PciDevicesInDefinitionOrder)
{
    pmu_fake_reset();
    pmu_fake_pci_define(0, 0x18 << 3 | 3, 0x1022, 0x1603);
    pmu_fake_pci_define(1, 0x10 << 3, 0x8086, 0x3c44);
    pmu_fake_pci_define(0, 0x19 << 3 | 3, 0x1022, 0x1603);
    struct pci_dev *a = pci_get_device(0x1022, 0x1603, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->devfn, 0x18u << 3 | 3);
    struct pci_dev *b = pci_get_device(0x1022, 0x1603, a);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->devfn, 0x19u << 3 | 3);
    EXPECT_EQ(pci_get_device(0x1022, 0x1603, b), nullptr);
    struct pci_dev *c = pci_get_device(PCI_ANY_ID, 0x3c44, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bus->number, 1);

    u32 v = 0;
    EXPECT_EQ(pci_write_config_dword(c, 0x40, 0xdeadbeef), 0);
    EXPECT_EQ(pci_read_config_dword(c, 0x40, &v), 0);
    EXPECT_EQ(v, 0xdeadbeefu);
    EXPECT_EQ(pmu_fake_pci_read(1, 0x10 << 3, 0x42, 2), 0xdeadu);
    EXPECT_EQ(pmu_fake_pci_dev(2, 0), nullptr);
}

TEST(FakePlatform, ApicVectorsWindowsAndAcknowledge)
{
    pmu_fake_reset();
    pmu_fake_eilvt_busy(1u << 1);
    EXPECT_EQ(setup_APIC_eilvt(1, 0, 4, 0), -EBUSY);
    EXPECT_EQ(setup_APIC_eilvt(2, 0, 4, 0), 0);
    EXPECT_EQ(pmu_fake_eilvt(2).msg_type, 4);
    EXPECT_EQ(pmu_fake_eilvt(1).vector, -1);

    static u32 window[16];
    pmu_fake_ioremap(0xfed10000, sizeof(window), window);
    EXPECT_EQ(ioremap_nocache(0xfed10008, 8), (void *)&window[2]);
    EXPECT_EQ(ioremap_nocache(0xfed20000, 8), nullptr);

    // Writing the acknowledge register clears those status bits.
    pmu_fake_msr_define(MSR_CORE_PERF_GLOBAL_STATUS, 0x7);
    pmu_fake_msr_define(MSR_CORE_PERF_GLOBAL_OVF_CTRL);
    pmu_wrmsrl(MSR_CORE_PERF_GLOBAL_OVF_CTRL, 0x5);
    EXPECT_EQ(pmu_fake_msr(MSR_CORE_PERF_GLOBAL_STATUS), 0x2u);

    // An undefined register faults; a plain access counts the fault.
    u64 val;
    EXPECT_EQ(pmu_rdmsrl_safe(0x1234, &val), -EIO);
    EXPECT_EQ(pmu_fake_unsafe_faults(), 0u);
    pmu_wrmsrl(0x1234, 1);
    EXPECT_EQ(pmu_fake_unsafe_faults(), 1u);
}

TEST(FakePlatform, LbrRingAndDebugStore)
{
    pmu_fake_reset();
    pmu_fake_lbr(0x1c9, 0x680, 0x6c0, 4);
    for (u64 i = 1; i <= 5; i++)
        pmu_fake_lbr_push(0x1000 + i, 0x2000 + i);
    // Five pushes in a ring of four: the top of stack wrapped to 1.
    EXPECT_EQ(pmu_fake_msr(0x1c9), 1u);
    EXPECT_EQ(pmu_fake_msr(0x681), 0x1005u);
    EXPECT_EQ(pmu_fake_msr(0x6c0), 0x2004u);

    static u64 ds[16];
    static u64 bts[6];
    memset(ds, 0, sizeof(ds));
    ds[0] = ds[1] = (u64)(uintptr_t)bts;
    ds[2] = (u64)(uintptr_t)bts + 48;
    pmu_fake_msr_define(0x600, (u64)(uintptr_t)ds);
    EXPECT_TRUE(pmu_fake_ds_push_bts(1, 2, 3));
    EXPECT_TRUE(pmu_fake_ds_push_bts(4, 5, 6));
    EXPECT_FALSE(pmu_fake_ds_push_bts(7, 8, 9));
    EXPECT_EQ(bts[3], 4u);
    EXPECT_EQ(ds[1], (u64)(uintptr_t)bts + 48);
}

} // namespace
