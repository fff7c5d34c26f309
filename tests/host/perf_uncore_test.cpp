// The Intel uncore PMUs over the fake model: which types each model gets,
// the bus-to-package map, PMU names and sysfs text, event initialisation,
// box programming and counting, designation and hand-over across CPUs,
// the client memory controller, counter constraints, and the shared
// filter and match registers.
#include <gtest/gtest.h>

#include "../../arch/x86/events/intel/uncore.h"
#include "perf_pamdunc_event.h"
#include "support/pmu_fake.h"

#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/pci.h>
#include <tovix/pci_ids.h>
#include <tovix/percpu-alloc.h>
#include <tovix/slab.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/processor.h>

namespace {

void intel_cpu(int model, int cores)
{
    pmu_fake_reset();
    pmu_fake_core_reset();
    boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
    boot_cpu_data.x86 = 6;
    boot_cpu_data.x86_model = (u8)model;
    boot_cpu_data.x86_max_cores = (u16)cores;
    for (int &p : pcibus_to_physid)
        p = -1;
}

std::vector<std::string> type_names(struct intel_uncore_type **types)
{
    std::vector<std::string> names;
    for (int i = 0; types[i]; i++)
        names.push_back(types[i]->name);
    return names;
}

std::string show(struct attribute *attr)
{
    char buf[4096] = {};
    auto *dattr = container_of(attr, struct device_attribute, attr);
    dattr->show(nullptr, dattr, buf);
    return buf;
}

std::string show_named(const struct attribute_group *group, const char *name)
{
    for (struct attribute **a = group->attrs; *a; a++)
        if (!strcmp((*a)->name, name))
            return show(*a);
    return "(none)";
}

// Frees every box the types' PMUs still point at, then the types.
void release_all(struct intel_uncore_type **types)
{
    std::vector<struct intel_uncore_box *> boxes;
    for (int i = 0; types[i]; i++) {
        if (!types[i]->pmus)
            continue;
        for (int j = 0; j < types[i]->num_boxes; j++) {
            for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
                if (types[i]->pmus[j].box[cpu])
                    boxes.push_back(types[i]->pmus[j].box[cpu]);
            struct intel_uncore_box *b, *n;
            list_for_each_entry_safe(b, n, &types[i]->pmus[j].box_list, list) boxes.push_back(b);
        }
    }
    for (size_t i = 0; i < boxes.size(); i++) {
        bool seen = false;
        for (size_t k = 0; k < i; k++)
            seen |= boxes[k] == boxes[i];
        if (!seen)
            kfree(boxes[i]);
    }
    uncore_types_exit(types);
}

TEST(UncoreModels, EachModelGetsItsTypes)
{
    struct row {
        int model, cores;
        std::vector<std::string> msr;
        int cbox_boxes; // -1: no C-box
        bool nhmex;
    } rows[] = {
        {26, 4, {""}, -1, false},
        {44, 6, {""}, -1, false},
        {42, 4, {"cbox"}, 4, false},
        {58, 4, {"cbox"}, 4, false},
        {45, 8, {"ubox", "cbox", "pcu"}, 8, false},
        {46, 8, {"ubox", "cbox", "bbox", "sbox", "mbox", "rbox", "wbox"}, 8, true},
        {47, 10, {"ubox", "cbox", "bbox", "sbox", "mbox", "rbox", "wbox"}, 8, false},
        // An IvyTown package of 10 cores has 10 C-boxes, not 15.
        {62, 10, {"ubox", "cbox", "pcu"}, 10, false},
        {60, 4, {}, -1, false},
        {13, 1, {}, -1, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.model);
        intel_cpu(r.model, r.cores);
        uncore_cpu_model_setup();
        EXPECT_EQ(type_names(msr_uncores), r.msr);
        for (int i = 0; msr_uncores[i]; i++)
            if (!strcmp(msr_uncores[i]->name, "cbox"))
                EXPECT_EQ(msr_uncores[i]->num_boxes, r.cbox_boxes);
        if (r.model == 46 || r.model == 47)
            EXPECT_EQ(uncore_nhmex, r.nhmex);
    }
    // The M-box event list follows the model.
    intel_cpu(47, 10);
    uncore_cpu_model_setup();
    EXPECT_STREQ(nhmex_uncore_mbox.event_descs[0].attr.attr.name, "bbox_cmds_read");
    EXPECT_EQ(show(&nhmex_uncore_mbox.event_descs[0].attr.attr), "inc_sel=0xd,fvc=0x5000");
    intel_cpu(46, 8);
    uncore_cpu_model_setup();
    EXPECT_EQ(show(&nhmex_uncore_mbox.event_descs[0].attr.attr), "inc_sel=0xd,fvc=0x2800");
    msr_uncores = empty_uncore;
}

TEST(UncoreModels, StartUpRefusesOtherVendorsGuestsAndMissingBridges)
{
    intel_cpu(42, 4);
    boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
    EXPECT_EQ(intel_uncore_init(), -ENODEV);

    intel_cpu(42, 4);
    pmu_fake_set_cap(X86_FEATURE_HYPERVISOR, true);
    EXPECT_EQ(intel_uncore_init(), -ENODEV);

    // Sandy Bridge without its memory controller's host bridge: the map
    // fails and nothing is registered.
    intel_cpu(42, 4);
    EXPECT_EQ(intel_uncore_init(), -ENOTTY);
    EXPECT_TRUE(pmu_fake_pmus().empty());
    EXPECT_EQ(pci_uncores[0], nullptr);
    msr_uncores = pci_uncores = empty_uncore;
}

TEST(UncoreModels, BusToPackageMap)
{
    intel_cpu(45, 8);
    // Two U-boxes: node 0 on bus 0x3f, node 5 on bus 0x7f; the mapping
    // word names node 0 in slot 0 and node 5 in slot 1.
    u32 map = 0 | 5 << 3 | 7 << 6;
    pmu_fake_pci_define(0x3f, 0x50, PCI_VENDOR_ID_INTEL, 0x3ce0);
    pmu_fake_pci_write(0x3f, 0x50, SNBEP_CPUNODEID, 4, 0);
    pmu_fake_pci_write(0x3f, 0x50, SNBEP_GIDNIDMAP, 4, map);
    pmu_fake_pci_define(0x7f, 0x50, PCI_VENDOR_ID_INTEL, 0x3ce0);
    pmu_fake_pci_write(0x7f, 0x50, SNBEP_CPUNODEID, 4, 5);
    pmu_fake_pci_write(0x7f, 0x50, SNBEP_GIDNIDMAP, 4, map);
    ASSERT_EQ(snbep_pci2phy_map_init(0x3ce0), 0);
    struct {
        int bus, pkg;
    } rows[] = {{0x00, 0}, {0x3e, 0}, {0x3f, 0}, {0x40, 1}, {0x7f, 1}, {0x80, -1}, {0xff, -1}};
    for (auto r : rows)
        EXPECT_EQ(pcibus_to_physid[r.bus], r.pkg) << r.bus;

    intel_cpu(42, 4);
    EXPECT_EQ(snb_pci2phy_map_init(0x0100), -ENOTTY);
    pmu_fake_pci_define(0, 0, PCI_VENDOR_ID_INTEL, 0x0100);
    EXPECT_EQ(snb_pci2phy_map_init(0x0100), 0);
    EXPECT_EQ(pcibus_to_physid[0], 0);
    EXPECT_EQ(pcibus_to_physid[1], -1);
    pmu_fake_reset();
}

// A 4-core Sandy Bridge package with CPUs 0 and 1 online, started as the
// boot does: the PCI types and the memory controller's probe, then the MSR
// types and the designation of CPU 0.
class UncoreSnb : public ::testing::Test {
protected:
    void SetUp() override
    {
        intel_cpu(42, 4);
        for (u32 msr : {0x391u, 0x394u, 0x395u})
            pmu_fake_msr_define(msr, 0);
        for (int box = 0; box < 4; box++)
            for (int i = 0; i < 2; i++) {
                pmu_fake_msr_define(0x700 + 0x10 * box + i, 0);
                pmu_fake_msr_define(0x706 + 0x10 * box + i, 0);
            }
        pmu_fake_pci_define(0, 0, PCI_VENDOR_ID_INTEL, 0x0100);
        pmu_fake_pci_write(0, 0, 0x48, 4, 0xFED10123);
        memset(mmio, 0, sizeof(mmio));
        pmu_fake_ioremap(0xFED10000, sizeof(mmio), mmio);
        cpumask_clear(&uncore_cpu_mask);
        set_cpu_online(0, true);
        set_cpu_online(1, true);

        ASSERT_EQ(uncore_pci_init(), 0);
        ASSERT_NE(uncore_pci_driver, nullptr);
        EXPECT_STREQ(uncore_pci_driver->name, "snb_uncore");
        imc_dev = pmu_fake_pci_dev(0, 0);
        imc_id.driver_data = uncore_pci_driver->id_table[0].driver_data;
        ASSERT_EQ(uncore_pci_probe(imc_dev, &imc_id), 0);
        ASSERT_EQ(uncore_cpu_init(), 0);
        uncore_cpumask_init();
        uncore_pmus_register();
    }
    void TearDown() override
    {
        uncore_pci_remove(imc_dev);
        release_all(msr_uncores);
        release_all(pci_uncores);
        msr_uncores = pci_uncores = empty_uncore;
        cpumask_clear(&uncore_cpu_mask);
        set_cpu_online(1, false);
        pmu_fake_reset();
    }
    struct intel_uncore_pmu *cbox(int i) { return &snb_uncore_cbox.pmus[i]; }
    struct intel_uncore_pmu *imc() { return &snb_uncore_imc.pmus[0]; }
    event_ptr event_on(struct intel_uncore_pmu *pmu, u64 config, int cpu = 0)
    {
        return make_event(attr_of((u32)pmu->pmu.type, config), &pmu->pmu, cpu);
    }
    std::string cpumask_text() { return show(snb_uncore_cbox.attr_groups[0]->attrs[0]); }

    u32 mmio[0x6000 / 4];
    struct pci_dev *imc_dev = nullptr;
    struct pci_device_id imc_id {};
};

TEST_F(UncoreSnb, NamesSysfsAndTheGlobalEnable)
{
    std::vector<std::string> names;
    for (const auto &r : pmu_fake_pmus())
        names.push_back(r.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"uncore_cbox_0", "uncore_cbox_1", "uncore_cbox_2", "uncore_cbox_3", "uncore_imc"}));
    EXPECT_EQ(cpumask_text(), "0\n");
    EXPECT_EQ(show_named(snb_uncore_cbox.attr_groups[1], "cmask"), "config:24-28\n");
    EXPECT_EQ(show_named(snb_uncore_cbox.attr_groups[1], "event"), "config:0-7\n");
    EXPECT_EQ(show_named(snb_uncore_cbox.attr_groups[2], "clockticks"), "event=0xff,umask=0x00");
    EXPECT_EQ(show_named(snb_uncore_imc.attr_groups[2], "data_reads.scale"), "6.103515625e-5");
    // One global enable for the package, written by box 0 only.
    EXPECT_EQ(pmu_fake_msr_writes(0x391), 1u);
    EXPECT_EQ(pmu_fake_msr(0x391), 0x2000000FULL);
    // The memory controller's window, page-aligned (the fake maps only the
    // page the BAR names), polled every 5 s.
    EXPECT_EQ(uncore_pmu_to_box(imc(), 0)->io_addr, static_cast<void *>(mmio));
    EXPECT_EQ(uncore_pmu_to_box(imc(), 0)->hrtimer_duration, 5000000000ULL);
    EXPECT_EQ(uncore_pmu_to_box(imc(), 0)->cpu, 0);
}

TEST_F(UncoreSnb, EventInitialisation)
{
    struct row {
        const char *what;
        int box;
        u64 config;
        int cpu;
        bool sampling, exclude_kernel, foreign;
        int ret;
        u64 hw_config;
    } rows[] = {
        {"plain", 0, 0x12345678, 0, false, false, false, 0, 0x12345678ULL & 0x1F84FFFF},
        {"sampling", 0, 0x10, 0, true, false, false, -EINVAL, 0},
        {"exclude kernel", 0, 0x10, 0, false, true, false, -EINVAL, 0},
        {"per task", 0, 0x10, -1, false, false, false, -EINVAL, 0},
        {"another PMU's type", 0, 0x10, 0, false, false, true, -ENOENT, 0},
        {"fixed on box 0", 0, 0xFF, 0, false, false, false, 0, 0},
        {"fixed on box 1", 1, 0xFF, 0, false, false, false, -EINVAL, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        auto a = attr_of((u32)cbox(r.box)->pmu.type + (r.foreign ? 100 : 0), r.config);
        a.sample_period = r.sampling ? 1000 : 0;
        a.exclude_kernel = r.exclude_kernel;
        auto e = make_event(a, &cbox(r.box)->pmu, r.cpu);
        ASSERT_EQ(uncore_pmu_event_init(e.get()), r.ret);
        if (!r.ret)
            EXPECT_EQ(e->hw.config, r.hw_config);
    }
    // Opened on another CPU of the package, it moves to the designated one.
    ASSERT_EQ(uncore_cpu_notifier(nullptr, CPU_UP_PREPARE, (void *)1L), NOTIFY_OK);
    ASSERT_EQ(uncore_cpu_notifier(nullptr, CPU_STARTING, (void *)1L), NOTIFY_OK);
    ASSERT_EQ(uncore_cpu_notifier(nullptr, CPU_ONLINE, (void *)1L), NOTIFY_OK);
    EXPECT_EQ(cbox(2)->box[1], cbox(2)->box[0]);
    auto e = event_on(cbox(2), 0x10, 1);
    ASSERT_EQ(uncore_pmu_event_init(e.get()), 0);
    EXPECT_EQ(e->cpu, 0);
    EXPECT_EQ(cpumask_text(), "0\n");
}

TEST_F(UncoreSnb, AGroupLargerThanTheBoxIsRefused)
{
    // Two counters and the fixed one: a fourth event does not fit.
    auto leader = event_on(cbox(0), 0x10);
    event_ptr siblings[3];
    for (auto &s : siblings) {
        s = event_on(cbox(0), 0x11);
        s->group_leader = leader.get();
        s->state = PERF_EVENT_STATE_INACTIVE;
    }
    list_add_tail(&siblings[0]->group_entry, &leader->sibling_list);
    list_add_tail(&siblings[1]->group_entry, &leader->sibling_list);
    EXPECT_EQ(uncore_pmu_event_init(siblings[2].get()), -EINVAL);
    // A disabled sibling does not take a counter.
    siblings[1]->state = PERF_EVENT_STATE_OFF;
    siblings[2]->attr.config = 0xFF;
    EXPECT_EQ(uncore_pmu_event_init(siblings[2].get()), 0);
}

TEST_F(UncoreSnb, CountersAreProgrammedCountedAndPolled)
{
    auto e0 = event_on(cbox(1), 0x80); // counter 0 only
    auto e1 = event_on(cbox(1), 0x22);
    auto fixed = event_on(cbox(0), 0xFF);
    for (auto *e : {e0.get(), e1.get(), fixed.get()})
        ASSERT_EQ(uncore_pmu_event_init(e), 0);

    // A 44-bit counter about to wrap.
    pmu_fake_msr_set(0x716, (1ULL << 44) - 10);
    ASSERT_EQ(uncore_pmu_event_add(e0.get(), PERF_EF_START), 0);
    EXPECT_EQ(e0->hw.idx, 0);
    EXPECT_EQ(e0->hw.config_base, 0x710u);
    EXPECT_EQ(e0->hw.event_base, 0x716u);
    EXPECT_EQ(pmu_fake_msr(0x710), 0x80 | UNCORE_EVENTSEL_EN);
    struct hrtimer *timer = &uncore_pmu_to_box(cbox(1), 0)->hrtimer;
    EXPECT_TRUE(pmu_fake_hrtimer_active(timer));
    EXPECT_EQ(pmu_fake_hrtimer_interval(timer), 60000000000LL);

    ASSERT_EQ(uncore_pmu_event_add(e1.get(), PERF_EF_START), 0);
    EXPECT_EQ(e1->hw.idx, 1);
    EXPECT_EQ(pmu_fake_msr(0x711), 0x22 | UNCORE_EVENTSEL_EN);

    pmu_fake_msr_set(0x716, 5);
    uncore_pmu_event_read(e0.get());
    EXPECT_EQ(e0->count.counter, 15);
    // The timer folds the counts in too.
    pmu_fake_msr_set(0x716, 25);
    EXPECT_EQ(uncore_pmu_hrtimer(&uncore_pmu_to_box(cbox(1), 0)->hrtimer), HRTIMER_RESTART);
    EXPECT_EQ(e0->count.counter, 35);

    ASSERT_EQ(uncore_pmu_event_add(fixed.get(), PERF_EF_START), 0);
    EXPECT_EQ(fixed->hw.idx, UNCORE_PMC_IDX_FIXED);
    EXPECT_EQ(fixed->hw.config_base, 0x394u);
    EXPECT_EQ(pmu_fake_msr(0x394), UNCORE_EVENTSEL_EN);

    uncore_pmu_event_del(e0.get(), 0);
    EXPECT_EQ(pmu_fake_msr(0x710), 0u);
    EXPECT_EQ(e0->hw.idx, -1);
    EXPECT_TRUE(pmu_fake_hrtimer_active(timer)); // e1 still counts
    uncore_pmu_event_del(e1.get(), 0);
    EXPECT_FALSE(pmu_fake_hrtimer_active(timer));
    EXPECT_EQ(uncore_pmu_hrtimer(&uncore_pmu_to_box(cbox(1), 0)->hrtimer), HRTIMER_NORESTART);
    uncore_pmu_event_del(fixed.get(), 0);
    EXPECT_EQ(uncore_pmu_to_box(cbox(1), 0)->n_events, 0);
}

TEST_F(UncoreSnb, TheDesignatedCpuHandsOverAndTheLastLeavesNone)
{
    uncore_cpu_notifier(nullptr, CPU_UP_PREPARE, (void *)1L);
    uncore_cpu_notifier(nullptr, CPU_STARTING, (void *)1L);
    uncore_cpu_notifier(nullptr, CPU_ONLINE, (void *)1L);

    uncore_cpu_notifier(nullptr, CPU_DOWN_PREPARE, (void *)0L);
    EXPECT_EQ(cpumask_text(), "1\n");
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(uncore_pmu_to_box(cbox(i), 1)->cpu, 1);
    EXPECT_EQ(uncore_pmu_to_box(imc(), 1)->cpu, 1);
    ASSERT_EQ(pmu_fake_migrations().size(), 5u);
    for (auto &m : pmu_fake_migrations()) {
        EXPECT_EQ(m.src, 0);
        EXPECT_EQ(m.dst, 1);
    }
    set_cpu_online(0, false);
    uncore_cpu_notifier(nullptr, CPU_DYING, (void *)0L);
    uncore_cpu_notifier(nullptr, CPU_DEAD, (void *)0L);
    EXPECT_EQ(cbox(0)->box[0], nullptr);
    EXPECT_NE(cbox(0)->box[1], nullptr); // shared: still held by CPU 1

    // The package's last CPU: nobody to take over.  (The reset forgets the
    // migrations so far, and puts back CPU 0 alone online.)
    pmu_fake_core_reset();
    pmu_fake_set_online(0, false);
    pmu_fake_set_online(1, true);
    uncore_cpu_notifier(nullptr, CPU_DOWN_PREPARE, (void *)1L);
    EXPECT_EQ(cpumask_text(), "\n");
    EXPECT_EQ(uncore_pmu_to_box(cbox(0), 1)->cpu, -1);
    EXPECT_TRUE(pmu_fake_migrations().empty());
    auto e = event_on(cbox(0), 0x10, 1);
    EXPECT_EQ(uncore_pmu_event_init(e.get()), -EINVAL);

    // It comes back (the down failed): designated again.
    uncore_cpu_notifier(nullptr, CPU_DOWN_FAILED, (void *)1L);
    EXPECT_EQ(cpumask_text(), "1\n");
    EXPECT_EQ(uncore_pmu_to_box(cbox(0), 1)->cpu, 1);
    set_cpu_online(0, true);
}

TEST_F(UncoreSnb, MemoryControllerCountsFreeRunningMmio)
{
    struct row {
        u64 config;
        bool exclude_guest;
        int ret;
        unsigned base;
    } rows[] = {
        {1, false, 0, 0x5050}, {2, false, 0, 0x5054}, {3, false, -EINVAL, 0},
        {0x101, false, -EINVAL, 0}, {1, true, -EINVAL, 0},
    };
    const struct pmu *ops = &imc()->pmu;
    for (const row &r : rows) {
        auto a = attr_of((u32)imc()->pmu.type, r.config);
        a.exclude_guest = r.exclude_guest;
        auto e = make_event(a, &imc()->pmu, 0);
        ASSERT_EQ(ops->event_init(e.get()), r.ret) << r.config;
        if (r.ret)
            continue;
        EXPECT_EQ(e->hw.event_base, r.base);
    }

    auto reads = event_on(imc(), 1);
    ASSERT_EQ(ops->event_init(reads.get()), 0);
    mmio[0x5050 / 4] = 0xFFFFFFF0; // a 32-bit counter about to wrap
    ASSERT_EQ(ops->add(reads.get(), PERF_EF_START), 0);
    struct hrtimer *timer = &uncore_pmu_to_box(imc(), 0)->hrtimer;
    EXPECT_TRUE(pmu_fake_hrtimer_active(timer));
    EXPECT_EQ(pmu_fake_hrtimer_interval(timer), 5000000000LL);
    mmio[0x5050 / 4] = 0x10;
    ops->read(reads.get());
    EXPECT_EQ(reads->count.counter, 0x20);
    ops->del(reads.get(), 0);
    EXPECT_FALSE(pmu_fake_hrtimer_active(timer));
}

// ---- Constraints and shared registers, on boxes of their own

class UncoreBoxes : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (auto *b : boxes)
            kfree(b);
        for (auto *t : types) {
            struct intel_uncore_type *list[] = {t, nullptr};
            uncore_types_exit(list);
        }
        pmu_fake_reset();
    }
    struct intel_uncore_box *box_of(struct intel_uncore_type *type, int idx, int phys_id = 0)
    {
        if (!type->pmus) {
            struct intel_uncore_type *list[] = {type, nullptr};
            EXPECT_EQ(uncore_types_init(list), 0);
            types.push_back(type);
        }
        struct intel_uncore_box *box = uncore_alloc_box(type, -1);
        box->pmu = &type->pmus[idx];
        box->phys_id = phys_id;
        boxes.push_back(box);
        return box;
    }
    event_ptr event_of(struct intel_uncore_box *box, u64 config, u64 config1 = 0, u64 config2 = 0)
    {
        auto a = attr_of(0, config);
        a.config1 = config1;
        a.config2 = config2;
        auto e = make_event(a, &box->pmu->pmu);
        e->hw.config = config & box->pmu->type->event_mask;
        if (box->pmu->type->ops->hw_config)
            EXPECT_EQ(box->pmu->type->ops->hw_config(box, e.get()), 0);
        return e;
    }
    bool claim(struct intel_uncore_box *box, struct perf_event *e)
    {
        return box->pmu->type->ops->get_constraint(box, e) == nullptr;
    }
    std::vector<struct intel_uncore_box *> boxes;
    std::vector<struct intel_uncore_type *> types;
};

TEST_F(UncoreBoxes, CounterConstraints)
{
    pmu_fake_reset();
    struct row {
        struct intel_uncore_type *type;
        u64 config;
        u64 mask;
        bool overlap;
    } rows[] = {
        {&snb_uncore_cbox, 0x80, 0x1, false},
        {&snb_uncore_cbox, 0x83, 0x1, false},
        {&snb_uncore_cbox, 0x81, 0x3, false},
        {&snbep_uncore_cbox, 0x1F, 0xE, true}, // counters 1-3, never 0
        {&snbep_uncore_cbox, 0x1B, 0xC, false},
        {&snbep_uncore_cbox, 0x01, 0x1, false},
        {&snbep_uncore_cbox, 0x50, 0xF, false},
        {&ivt_uncore_cbox, 0x3B, 0x1, false},
        {&snbep_uncore_r2pcie, 0x12, 0x1, false},
        {&snbep_uncore_r3qpi, 0x13, 0x1, false},
        {&snbep_uncore_r3qpi, 0x27, 0x7, false},
        {&nhmex_uncore_bbox, 2 << 6 | 0x8, 0x4, false}, // the counter field picks
        {&nhmex_uncore_bbox, 3 << 6 | 0x2, 0x8, false},
    };
    for (const row &r : rows) {
        struct intel_uncore_box *box = box_of(r.type, 0);
        auto e = make_event(attr_of(0, r.config), &box->pmu->pmu);
        e->hw.config = r.config;
        struct event_constraint *c = uncore_get_event_constraint(box, e.get());
        EXPECT_EQ(c->idxmsk64, r.mask) << r.type->name << std::hex << r.config;
        EXPECT_EQ(c->overlap != 0, r.overlap) << r.type->name << std::hex << r.config;
    }
    auto fixed = make_event(attr_of(0, 0xFF), nullptr);
    EXPECT_EQ(uncore_get_event_constraint(box_of(&snb_uncore_cbox, 0), fixed.get()), &constraint_fixed);
}

TEST_F(UncoreBoxes, CboxThreadFilterMustAgree)
{
    pmu_fake_reset();
    struct intel_uncore_box *box = box_of(&snbep_uncore_cbox, 3);
    const u64 tid_en = 1ULL << 19;
    auto a = event_of(box, tid_en | 0x34, 3);
    auto b = event_of(box, tid_en | 0x34, 5);
    auto c = event_of(box, tid_en | 0x34, 3);
    EXPECT_EQ(a->hw.extra_reg.reg, 0xD14u + 0x20 * 3);
    EXPECT_EQ(a->hw.extra_reg.idx, 0x1);
    EXPECT_TRUE(claim(box, a.get()));
    EXPECT_FALSE(claim(box, b.get())); // another thread id
    EXPECT_TRUE(claim(box, c.get()));  // the same one
    snbep_cbox_put_constraint(box, a.get());
    snbep_cbox_put_constraint(box, c.get());
    EXPECT_TRUE(claim(box, b.get()));

    // The enable writes the whole filter, then the control.
    pmu_fake_msr_define(0xD14 + 0x60, 0);
    pmu_fake_msr_define(0xD10 + 0x60, 0);
    b->hw.config_base = 0xD10 + 0x60;
    box->pmu->type->ops->enable_event(box, b.get());
    EXPECT_EQ(pmu_fake_msr(0xD14 + 0x60), 5u);
}

TEST_F(UncoreBoxes, CboxFailedClaimGivesBackItsFields)
{
    pmu_fake_reset();
    struct intel_uncore_box *box = box_of(&snbep_uncore_cbox, 0);
    // 0x4334 filters on node (bits 10-17) and state (bits 18-22).
    auto held = event_of(box, 0x4334, 1 << 10 | 1 << 18);
    auto clash = event_of(box, 0x4334, 1 << 10 | 2 << 18); // same node, other state
    auto later = event_of(box, 0x4334, 2 << 10 | 2 << 18);
    EXPECT_EQ(held->hw.extra_reg.idx, 0x6);
    EXPECT_TRUE(claim(box, held.get()));
    EXPECT_FALSE(claim(box, clash.get()));
    snbep_cbox_put_constraint(box, held.get());
    // Had the failed claim kept its node count, this one would not fit.
    EXPECT_TRUE(claim(box, later.get()));

    // IvyTown writes its 64-bit filter in two halves, six MSRs apart.
    struct intel_uncore_box *ivt = box_of(&ivt_uncore_cbox, 1);
    auto e = event_of(ivt, 0x4135, 0x7ULL << 32); // the node field, bits 32-47
    EXPECT_EQ(e->hw.extra_reg.idx, 0x18);
    EXPECT_EQ(e->hw.extra_reg.config, 0x7ULL << 32);
    ASSERT_TRUE(claim(ivt, e.get()));
    for (u32 msr : {0xD34u, 0xD3Au, 0xD30u})
        pmu_fake_msr_define(msr, 0);
    e->hw.config_base = 0xD30;
    ivt->pmu->type->ops->enable_event(ivt, e.get());
    EXPECT_EQ(pmu_fake_msr(0xD34), 0u);
    EXPECT_EQ(pmu_fake_msr(0xD3A), 7u);
}

TEST_F(UncoreBoxes, PcuBandsMoveToTheNextFreeBand)
{
    pmu_fake_reset();
    struct intel_uncore_box *box = box_of(&snbep_uncore_pcu, 0);
    struct row {
        u64 thresh;
        bool ok;
        u64 event;  // the event code afterwards
        int band;
    } rows[] = {
        {0x10, true, 0x0B, 0}, {0x20, true, 0x0C, 1}, {0x30, true, 0x0D, 2},
        {0x40, true, 0x0E, 3}, {0x50, false, 0x0B, 0}, {0x10, true, 0x0B, 0}, // agrees with band 0
    };
    std::vector<event_ptr> held;
    for (const row &r : rows) {
        auto e = event_of(box, 0x0B, r.thresh);
        EXPECT_EQ(claim(box, e.get()), r.ok) << r.thresh;
        EXPECT_EQ(e->hw.config & 0xFF, r.event) << r.thresh;
        EXPECT_EQ(e->hw.extra_reg.idx, r.band) << r.thresh;
        EXPECT_EQ(e->hw.extra_reg.config, r.thresh << (8 * r.band)) << r.thresh;
        held.push_back(std::move(e));
    }
    pmu_fake_msr_define(0xC34, 0);
    pmu_fake_msr_define(0xC30, 0);
    held[3]->hw.config_base = 0xC30;
    box->pmu->type->ops->enable_event(box, held[3].get());
    EXPECT_EQ(pmu_fake_msr(0xC34), 0x40302010u);
    EXPECT_EQ(pmu_fake_msr(0xC30), 0x0E | UNCORE_EVENTSEL_EN);

    // On the scratch box nothing moves and nothing is recorded.
    struct intel_uncore_box *scratch = box_of(&snbep_uncore_pcu, 0, -1);
    auto probe = event_of(scratch, 0x0B, 0x10);
    auto other = event_of(scratch, 0x0B, 0x20);
    EXPECT_TRUE(claim(scratch, probe.get()));
    EXPECT_TRUE(claim(scratch, other.get()));
    EXPECT_EQ(other->hw.config & 0xFF, 0x0Bu);
    EXPECT_EQ(other->hw.extra_reg.alloc, 0);
}

TEST_F(UncoreBoxes, QpiPacketMatchGoesToTheFilterFunction)
{
    pmu_fake_reset();
    pmu_fake_pci_define(0x7f, 0x40, PCI_VENDOR_ID_INTEL, 0x3c41); // the link's box
    pmu_fake_pci_define(0x7f, 0x60, PCI_VENDOR_ID_INTEL, 0x3c86); // its packet filter
    struct intel_uncore_box *box = box_of(&snbep_uncore_qpi, 0, 1);
    box->pci_dev = pmu_fake_pci_dev(0x7f, 0x40);
    auto e = event_of(box, 0x38, 0x1122334455667788ULL, 0x99AABBCCDDEEFF00ULL);
    EXPECT_EQ(e->hw.extra_reg.idx, 0);
    auto other = event_of(box, 0x38, 0x1, 0x2);
    EXPECT_TRUE(claim(box, e.get()));
    EXPECT_FALSE(claim(box, other.get()));
    e->hw.config_base = 0xD8;

    // No filter function on this package: counts unfiltered.
    extra_pci_dev[1][0] = nullptr;
    box->pmu->type->ops->enable_event(box, e.get());
    EXPECT_EQ(pmu_fake_pci_read(0x7f, 0x40, 0xD8, 4), 0x38 | UNCORE_EVENTSEL_EN);

    extra_pci_dev[1][0] = pmu_fake_pci_dev(0x7f, 0x60);
    box->pmu->type->ops->enable_event(box, e.get());
    EXPECT_EQ(pmu_fake_pci_read(0x7f, 0x60, 0x228, 4), 0x55667788u);
    EXPECT_EQ(pmu_fake_pci_read(0x7f, 0x60, 0x22C, 4), 0x11223344u);
    EXPECT_EQ(pmu_fake_pci_read(0x7f, 0x60, 0x238, 4), 0xDDEEFF00u);
    EXPECT_EQ(pmu_fake_pci_read(0x7f, 0x60, 0x23C, 4), 0x99AABBCCu);
    extra_pci_dev[1][0] = nullptr;
}

TEST_F(UncoreBoxes, NehalemExMboxFvcSubEventsMove)
{
    pmu_fake_reset();
    uncore_nhmex = true;
    struct intel_uncore_box *box = box_of(&nhmex_uncore_mbox, 1);
    const u64 inc_sel_d = 0xDULL << 9;
    // Sub-event 0's three bits are 11-13 on Nehalem-EX.
    auto a = event_of(box, inc_sel_d, 1ULL << 11);
    auto b = event_of(box, inc_sel_d, 2ULL << 11);
    EXPECT_EQ(a->hw.extra_reg.idx & 0xFF, 7);
    EXPECT_EQ(a->hw.extra_reg.reg & 0xFFFF, 0xCABu + 0x40);
    EXPECT_TRUE(claim(box, a.get()));
    EXPECT_TRUE(claim(box, b.get()));
    // b moved to inc_sel 0x0E, its value shifted to sub-event 1's bits.
    EXPECT_EQ(b->hw.config & (0x1FULL << 9), 0xEULL << 9);
    EXPECT_EQ(b->hw.extra_reg.config, 2ULL << 14);
    EXPECT_EQ(b->hw.extra_reg.idx & 0xFF, 8);

    // Enabled: the shared FVC register holds both sub-events.
    pmu_fake_msr_define(0xCAB + 0x40, 0);
    pmu_fake_msr_define(0xCB0 + 0x40, 0);
    b->hw.config_base = 0xCB0 + 0x40;
    nhmex_mbox_msr_enable_event(box, b.get());
    EXPECT_EQ(pmu_fake_msr(0xCAB + 0x40), 1ULL << 11 | 2ULL << 14);
    EXPECT_EQ(pmu_fake_msr(0xCB0 + 0x40), (0xEULL << 9) | NHMEX_PMON_CTL_EN_BIT0);

    // Two rows that are not the PLD pair are refused.
    auto pld = event_of(box, 0xAULL << 9, 0x5ULL | 0x6ULL << 32);
    EXPECT_EQ(pld->hw.extra_reg.idx & 0xFFFF, 6 << 8 | 2); // ISS in slot 0, PLD in slot 1
    EXPECT_EQ(pld->hw.branch_reg.idx, 0);                  // and the address filter
    EXPECT_EQ(pld->hw.branch_reg.config, ~0ULL);
}

TEST_F(UncoreBoxes, NehalemExRboxPairsAndRange)
{
    pmu_fake_reset();
    struct intel_uncore_box *box = box_of(&nhmex_uncore_rbox, 0);
    auto bad = make_event(attr_of(0, 24 << 1), &box->pmu->pmu);
    bad->hw.config = 24 << 1;
    EXPECT_EQ(nhmex_rbox_hw_config(box, bad.get()), -EINVAL);

    // Kind 2 of set 0 (QLX bits 0-7), twice with different values: the
    // second moves to kind 3 (bits 8-15).
    auto a = event_of(box, 2 << 1, 0x11);
    auto b = event_of(box, 2 << 1, 0x22);
    EXPECT_TRUE(claim(box, a.get()));
    EXPECT_TRUE(claim(box, b.get()));
    EXPECT_EQ(b->hw.extra_reg.idx, 3);
    EXPECT_EQ(b->hw.config & 0x3E, 3u << 1);
    EXPECT_EQ(b->hw.extra_reg.config, 0x2200u);
    auto c = event_of(box, 2 << 1, 0x33);
    EXPECT_FALSE(claim(box, c.get()));

    pmu_fake_msr_define(0xE0C, 0);
    pmu_fake_msr_define(0xE10, 0);
    b->hw.config_base = 0xE10;
    nhmex_rbox_msr_enable_event(box, b.get());
    EXPECT_EQ(pmu_fake_msr(0xE0C), 0x2211u);
    EXPECT_EQ(pmu_fake_msr(0xE10), 3u << 1 | 1);
}

TEST_F(UncoreBoxes, RegisterAddressesOfTheFamilies)
{
    pmu_fake_reset();
    struct row {
        struct intel_uncore_type *type;
        int box, idx;
        unsigned ctl, ctr;
    } rows[] = {
        {&snb_uncore_cbox, 2, 1, 0x721, 0x727},
        {&nhmex_uncore_cbox, 3, 2, 0xD10 + 0xC0 + 4, 0xD11 + 0xC0 + 4}, // its own offset table, pairs
        {&nhmex_uncore_bbox, 1, 1, 0xC30 + 0x40 + 2, 0xC31 + 0x40 + 2},
        {&snbep_uncore_cbox, 5, 3, 0xD10 + 0xA0 + 3, 0xD16 + 0xA0 + 3},
    };
    for (const row &r : rows) {
        struct intel_uncore_box *box = box_of(r.type, r.box);
        EXPECT_EQ(uncore_event_ctl(box, r.idx), r.ctl) << r.type->name;
        EXPECT_EQ(uncore_perf_ctr(box, r.idx), r.ctr) << r.type->name;
    }
    struct intel_uncore_box *pci = box_of(&snbep_uncore_imc, 0);
    pci->pci_dev = reinterpret_cast<struct pci_dev *>(1); // only tested for presence
    EXPECT_EQ(uncore_event_ctl(pci, 2), 0xD8u + 8);
    EXPECT_EQ(uncore_perf_ctr(pci, 2), 0xA0u + 16);
    EXPECT_EQ(uncore_fixed_ctl(pci), 0xF0u);
    pci->pci_dev = nullptr;
}

} // namespace

namespace {

TEST_F(UncoreBoxes, BoxControlByFamily)
{
    pmu_fake_reset();
    // Nehalem-EX: the box control enables one bit per counter (and bit 31
    // for the fixed counter); the global control is set at box set-up.
    struct intel_uncore_box *w = box_of(&nhmex_uncore_wbox, 0);
    struct intel_uncore_box *c = box_of(&nhmex_uncore_cbox, 0);
    for (u32 msr : {0xC00u, 0xC80u, 0xD00u})
        pmu_fake_msr_define(msr, 0);
    nhmex_uncore_wbox.ops->init_box(w);
    EXPECT_EQ(pmu_fake_msr(0xC00), 0x10000000u);
    nhmex_uncore_wbox.ops->enable_box(w);
    EXPECT_EQ(pmu_fake_msr(0xC80), 0x8000000Fu);
    nhmex_uncore_cbox.ops->enable_box(c);
    EXPECT_EQ(pmu_fake_msr(0xD00), 0x3Fu);
    nhmex_uncore_wbox.ops->disable_box(w);
    EXPECT_EQ(pmu_fake_msr(0xC80), 0u);

    // SNB-EP PCI boxes: reset at set-up, frozen by bit 8.
    pmu_fake_pci_define(0x3f, 0x10, PCI_VENDOR_ID_INTEL, 0x3cb0);
    struct intel_uncore_box *imc = box_of(&snbep_uncore_imc, 0);
    imc->pci_dev = pmu_fake_pci_dev(0x3f, 0x10);
    snbep_uncore_imc.ops->init_box(imc);
    EXPECT_EQ(pmu_fake_pci_read(0x3f, 0x10, 0xF4, 4), 0x10003u);
    snbep_uncore_imc.ops->disable_box(imc);
    EXPECT_EQ(pmu_fake_pci_read(0x3f, 0x10, 0xF4, 4), 0x10103u);
    snbep_uncore_imc.ops->enable_box(imc);
    EXPECT_EQ(pmu_fake_pci_read(0x3f, 0x10, 0xF4, 4), 0x10003u);
    // A 48-bit count in two configuration words.
    pmu_fake_pci_write(0x3f, 0x10, 0xA8, 4, 0x89ABCDEF);
    pmu_fake_pci_write(0x3f, 0x10, 0xAC, 4, 0x1234);
    auto e = make_event(attr_of(0, 0x04), &imc->pmu->pmu);
    e->hw.event_base = uncore_perf_ctr(imc, 1);
    EXPECT_EQ(snbep_uncore_imc.ops->read_counter(imc, e.get()), 0x123489ABCDEFULL);

    // IvyTown's IRP box reaches counter 2 through its own table.
    pmu_fake_pci_define(0x3f, 0x20, PCI_VENDOR_ID_INTEL, 0x0e39);
    struct intel_uncore_box *irp = box_of(&ivt_uncore_irp, 0);
    irp->pci_dev = pmu_fake_pci_dev(0x3f, 0x20);
    ivt_uncore_irp.ops->init_box(irp);
    EXPECT_EQ(pmu_fake_pci_read(0x3f, 0x20, 0xF4, 4), 0x3u);
    auto r = make_event(attr_of(0, 0x11), &irp->pmu->pmu);
    r->hw.idx = 2;
    r->hw.config = 0x11;
    ivt_uncore_irp.ops->enable_event(irp, r.get());
    EXPECT_EQ(pmu_fake_pci_read(0x3f, 0x20, 0xE0, 4), 0x11 | UNCORE_EVENTSEL_EN);
    pmu_fake_pci_write(0x3f, 0x20, 0xB8, 4, 77);
    EXPECT_EQ(ivt_uncore_irp.ops->read_counter(irp, r.get()), 77u);
}

TEST_F(UncoreBoxes, PciBoxesFollowProbeAndRemoval)
{
    pmu_fake_reset();
    for (int &p : pcibus_to_physid)
        p = -1;
    pcibus_to_physid[0x3f] = 1;
    struct intel_uncore_type *list[] = {&snbep_uncore_ha, &snbep_uncore_imc, &snbep_uncore_qpi, nullptr};
    struct intel_uncore_type **saved = pci_uncores;
    pci_uncores = list;
    ASSERT_EQ(uncore_types_init(list), 0);
    pmu_fake_pci_define(0x3f, 0x28, PCI_VENDOR_ID_INTEL, 0x3cb1); // imc 1
    pmu_fake_pci_define(0x3f, 0x30, PCI_VENDOR_ID_INTEL, 0x3c86); // QPI port 0 filter
    pmu_fake_pci_define(0x80, 0x28, PCI_VENDOR_ID_INTEL, 0x3cb1); // a bus of no package
    struct pci_device_id imc_id {}, filter_id {};
    imc_id.driver_data = UNCORE_PCI_DEV_DATA(1, 1);
    filter_id.driver_data = UNCORE_PCI_DEV_DATA(UNCORE_EXTRA_PCI_DEV, SNBEP_PCI_QPI_PORT0_FILTER);

    struct pci_dev *imc = pmu_fake_pci_dev(0x3f, 0x28);
    ASSERT_EQ(uncore_pci_probe(imc, &imc_id), 0);
    EXPECT_EQ(snbep_uncore_imc.pmus[1].func_id, 0x28);
    EXPECT_EQ(pmu_fake_pci_read(0x3f, 0x28, 0xF4, 4), 0x10003u); // initialised at probe
    struct pci_dev *filter = pmu_fake_pci_dev(0x3f, 0x30);
    ASSERT_EQ(uncore_pci_probe(filter, &filter_id), 0);
    EXPECT_EQ(extra_pci_dev[1][0], filter);
    EXPECT_EQ(uncore_pci_probe(pmu_fake_pci_dev(0x80, 0x28), &imc_id), -ENODEV);

    // A CPU of package 1 finds the box lazily.
    per_cpu(cpu_info, 3).phys_proc_id = 1;
    struct intel_uncore_box *box = uncore_pmu_to_box(&snbep_uncore_imc.pmus[1], 3);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->pci_dev, imc);
    EXPECT_EQ(atomic_read(&box->refcnt), 2);

    uncore_pci_remove(filter);
    EXPECT_EQ(extra_pci_dev[1][0], nullptr);
    uncore_pci_remove(imc);
    EXPECT_EQ(snbep_uncore_imc.pmus[1].box[3], nullptr);
    EXPECT_TRUE(list_empty(&snbep_uncore_imc.pmus[1].box_list));
    per_cpu(cpu_info, 3).phys_proc_id = 0;
    uncore_types_exit(list);
    pci_uncores = saved;
}

} // namespace

namespace {

TEST_F(UncoreBoxes, NehalemExMatchRegisters)
{
    pmu_fake_reset();
    // B-box: which counter/event pairs take the match and mask.
    struct row {
        int counter, event;
        bool uses;
    } rows[] = {
        {0, 3, true}, {0, 4, false}, {1, 6, true}, {1, 7, false},
        {2, 4, true}, {2, 3, false}, {3, 0, false},
    };
    struct intel_uncore_box *b1 = box_of(&nhmex_uncore_bbox, 1);
    for (const row &r : rows) {
        auto e = event_of(b1, (u64)r.counter << 6 | (u64)r.event << 1, 0x12, 0x34);
        EXPECT_EQ(e->hw.extra_reg.idx == 0, r.uses) << r.counter << "/" << r.event;
        if (r.uses)
            EXPECT_EQ(e->hw.extra_reg.reg, 0xE4Du);
    }
    auto b = event_of(b1, 2 << 6 | 4 << 1, 0x12, 0x34);
    for (u32 msr : {0xE4Du, 0xE4Eu, 0xC76u})
        pmu_fake_msr_define(msr, 0);
    b->hw.config_base = 0xC76;
    pmu_fake_clear_log();
    nhmex_uncore_bbox.ops->enable_event(b1, b.get());
    EXPECT_EQ(pmu_fake_msr(0xE4D), 0x12u);
    EXPECT_EQ(pmu_fake_msr(0xE4E), 0x34u);
    EXPECT_EQ(pmu_fake_msr(0xC76), (4u << 1) | 1); // the counter field is not written

    // S-box: event 0 only; the match is armed after it is written.
    struct intel_uncore_box *s0 = box_of(&nhmex_uncore_sbox, 0);
    auto other = event_of(s0, 0x05, 1, 2);
    EXPECT_EQ(other->hw.extra_reg.idx, EXTRA_REG_NONE);
    auto s = event_of(s0, 0x00, 0xAA, 0xBB);
    EXPECT_EQ(s->hw.extra_reg.reg, 0xE48u);
    for (u32 msr : {0xE48u, 0xE49u, 0xE4Au, 0xC50u})
        pmu_fake_msr_define(msr, 0);
    s->hw.config_base = 0xC50;
    pmu_fake_clear_log();
    nhmex_uncore_sbox.ops->enable_event(s0, s.get());
    const auto &log = pmu_fake_write_log();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].msr, 0xE48u);
    EXPECT_EQ(log[0].value, 0u);
    EXPECT_EQ(log[1].value, 0xAAu);
    EXPECT_EQ(log[2].value, 0xBBu);
    EXPECT_EQ(log[3].msr, 0xE48u);
    EXPECT_EQ(log[3].value, 1ULL << 63);
    EXPECT_EQ(log[4].value, UNCORE_EVENTSEL_EN);

    // M-box PLD event: ISS and PLD values in the two halves of config1,
    // and the address filter (match bits 0-33, mask bits 34-60).
    uncore_nhmex = true;
    struct intel_uncore_box *m0 = box_of(&nhmex_uncore_mbox, 0);
    const u64 filter = 1ULL << 63 | 0x1234ULL << 34 | 0x5678;
    auto pld = event_of(m0, 0xAULL << 9, 0x5ULL | 0x6ULL << 32, filter);
    ASSERT_TRUE(claim(m0, pld.get()));
    for (u32 msr : {0xCA6u, 0xCAAu, 0xE54u, 0xE55u, 0xE56u, 0xCB0u})
        pmu_fake_msr_define(msr, 0);
    pld->hw.config_base = 0xCB0;
    nhmex_mbox_msr_enable_event(m0, pld.get());
    EXPECT_EQ(pmu_fake_msr(0xCA6), 0x5u);
    EXPECT_EQ(pmu_fake_msr(0xCAA), 0x6u);
    EXPECT_EQ(pmu_fake_msr(0xE55), 0x5678u);
    EXPECT_EQ(pmu_fake_msr(0xE56), 0x1234u);
    EXPECT_EQ(pmu_fake_msr(0xE54), 1ULL << 63);
    // The same registers with other values cannot be shared.
    auto clash = event_of(m0, 0xAULL << 9, 0x7ULL | 0x6ULL << 32, filter);
    EXPECT_FALSE(claim(m0, clash.get()));
    nhmex_mbox_put_constraint(m0, pld.get());
    EXPECT_TRUE(claim(m0, clash.get()));
}

} // namespace
