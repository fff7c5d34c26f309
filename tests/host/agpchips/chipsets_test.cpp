// The chipset programmes that no software device of the test image plays:
// NVIDIA nForce, ALi, the AMD64 GART with its bridges, SiS, ServerWorks,
// AMD K7 and Efficeon, each probed on made-up functions and driven through
// its table operations, by the cases that decide what they write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "agpchips_fakes.h"

#include "../../../drivers/char/agp/chipset-agp.h"

#include <tovix/errno.h>
#include <tovix/ioport.h>
#include <tovix/mm.h>
#include <tovix/pci_regs.h>
#include <tovix/x86/chipset_quirks.h>

namespace {

constexpr u32 HOST = 0x060000;
constexpr u32 VGA = 0x030000;
constexpr u32 MB = 1u << 20;

class AgpChips : public testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }

    static int probe(struct pci_driver &drv, fake_fn *f)
    {
        struct pci_device_id id = {};
        id.vendor = f->dev.vendor;
        id.device = f->dev.device;
        return drv.probe(&f->dev, &id);
    }

    static struct agp_bridge_data *bridge() { return fake::added.empty() ? nullptr : fake::added.back(); }

    static bool logged(const std::string &s) { return fake::log().find(s) != std::string::npos; }
};

// ---- NVIDIA nForce

struct nforce {
    fake_fn *bridge, *dev_1, *dev_2, *dev_3;
};

nforce put_nforce(u16 device = 0x01e0)
{
    nforce n;
    n.bridge = fake::add(0, PCI_DEVFN(0, 0), 0x10de, device, HOST);
    fake::agp_cap(n.bridge, 0x44, 0x20, 0x1f000207);
    n.dev_1 = fake::add(0, PCI_DEVFN(0, 1), 0x10de, 0x01eb, 0x050000);
    n.dev_2 = fake::add(0, PCI_DEVFN(0, 2), 0x10de, 0x01ee, 0x050000);
    n.dev_3 = fake::add(0, PCI_DEVFN(30, 0), 0x10de, 0x01e8, 0x060400);
    // The write-back cache flushes at once unless a test says otherwise.
    fake_fn *dev_1 = n.dev_1;
    n.dev_1->on_write = [dev_1](int where, int size, u32 val) {
        if (where != 0xf0 || size != 4)
            return false;
        fake::set(dev_1, 0xf0, 4, val & ~0x80010000u);
        return true;
    };
    return n;
}

std::vector<u32> aperture_pages(33 * 1024);

// Programs the bridge for an aperture of `size_value` at `base`.
struct agp_bridge_data *nforce_configured(nforce &n, u8 size_value, u32 base, int *rc)
{
    fake::set(n.bridge, 0x80, 1, size_value);
    n.bridge->dev.resource[0].start = base;
    n.bridge->dev.resource[0].end = base + 4 * MB - 1;
    fake::ioremap_window(base, aperture_pages.data(), aperture_pages.size() * 4);
    if (agp_nvidia_pci_driver.probe(&n.bridge->dev, nullptr) != 0)
        return nullptr;
    struct agp_bridge_data *b = fake::added.back();
    b->gatt_bus_addr = 0x00400000;
    if (b->driver->fetch_size() == 0)
        return nullptr;
    *rc = b->driver->configure();
    return b;
}

TEST_F(AgpChips, NvidiaDirectoriesFollowTheApertureSize)
{
    struct {
        u8 size_value;
        u32 base;
        int mb;
        off_t pg_offset;
        int active;
        std::vector<u32> dirs; // offsets of the eight directory registers
    } cases[] = {
        // 32 MB, 32 MB above a 64 MB boundary: one directory, the table's upper half.
        {0x0f, 0xe2000000, 32, 8192, 8192, {0, 0, 0, 0, 0, 0, 0, 0}},
        // 32 MB on the boundary: the lower half.
        {0x0f, 0xe4000000, 32, 0, 8192, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0x0e, 0xe4000000, 64, 0, 16384, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0x0c, 0xe8000000, 128, 0, 32768, {0, 0x10000, 0, 0x10000, 0, 0x10000, 0, 0x10000}},
        {0x00, 0xe0000000, 512, 0, 131072, {0, 0x10000, 0x20000, 0x30000, 0x40000, 0x50000, 0x60000, 0x70000}},
    };
    for (auto &c : cases) {
        fake::reset();
        nforce n = put_nforce();
        int rc = -1;
        struct agp_bridge_data *b = nforce_configured(n, c.size_value, c.base, &rc);
        ASSERT_NE(b, nullptr) << c.mb;
        ASSERT_EQ(rc, 0) << c.mb;
        EXPECT_EQ(agp_current_size_mb(b), c.mb);
        EXPECT_EQ(b->gart_bus_addr, c.base);
        u32 limit = c.base + (u32)c.mb * MB - 1;
        EXPECT_EQ(fake::get(n.dev_2, 0xd8, 4), c.base);
        EXPECT_EQ(fake::get(n.dev_2, 0xdc, 4), limit);
        EXPECT_EQ(fake::get(n.dev_3, 0x50, 4), c.base);
        EXPECT_EQ(fake::get(n.dev_3, 0x54, 4), limit);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(fake::get(n.dev_2, 0xe0 + 4 * i, 4), (0x00400000 + c.dirs[i]) | 1) << c.mb << " dir " << i;
        EXPECT_EQ(fake::get(n.dev_2, 0xd0, 4) & 0x11, 0x11u);
        EXPECT_EQ(fake::get(n.bridge, 0x80, 4) & 0x1ff, 0x100u | c.size_value);

        // Entries land at the first usable entry; the limit is the active count.
        std::vector<u32> gatt(agp_current_num_entries(b), 0);
        b->gatt_table = gatt.data();
        struct page *pages[2] = {fake::page(0x100), fake::page(0x101)};
        struct agp_memory mem = {};
        mem.bridge = b;
        mem.pages = pages;
        mem.page_count = 2;
        EXPECT_EQ(b->driver->insert_memory(&mem, c.active - 2, 0), 0) << c.mb;
        EXPECT_EQ(gatt[c.pg_offset + c.active - 2], 0x100001u) << c.mb;
        EXPECT_EQ(gatt[c.pg_offset + c.active - 1], 0x101001u) << c.mb;
        EXPECT_EQ(b->driver->insert_memory(&mem, c.active - 1, 0), -EINVAL);
        EXPECT_EQ(b->driver->insert_memory(&mem, -1, 0), -EINVAL);
        EXPECT_EQ(b->driver->remove_memory(&mem, -1, 0), -EINVAL);
        EXPECT_EQ(b->driver->remove_memory(&mem, c.active - 2, 0), 0);
        EXPECT_EQ(gatt[c.pg_offset + c.active - 2], 0u);
        b->gatt_table = nullptr;
    }
}

TEST_F(AgpChips, NvidiaRoutesTheApertureThroughAFreeIoRange)
{
    constexpr u32 BASE0 = 0xc0010016, MASK0 = 0xc0010017, BASE1 = 0xc0010018, MASK1 = 0xc0010019;
    constexpr u32 APBASE = 0xe0000000;
    struct {
        const char *what;
        std::map<u32, u64> before;
        u32 pair; // 0 for a refusal
    } cases[] = {
        {"pair 0 holds the base", {{BASE0, APBASE | 0x18}, {MASK0, 0xf00000800ull}, {MASK1, 0xf00000800ull}}, BASE0},
        {"pair 1 holds the base", {{BASE1, APBASE | 0x18}, {MASK0, 0xf00000800ull}, {MASK1, 0xf00000800ull}}, BASE1},
        {"pair 1 free", {{BASE0, 0xd0000018}, {MASK0, 0xf00000800ull}}, BASE1},
        {"only pair 0 free", {{BASE1, 0xd0000018}, {MASK1, 0xf00000800ull}}, BASE0},
        {"both in use", {{BASE0, 0xd0000018}, {BASE1, 0xc0000018}, {MASK0, 0xf00000800ull}, {MASK1, 0xf00000800ull}},
         0},
    };
    for (auto &c : cases) {
        fake::reset();
        fake::msrs = c.before;
        nforce n = put_nforce();
        int rc = 0;
        struct agp_bridge_data *b = nforce_configured(n, 0x0e, APBASE, &rc);
        ASSERT_NE(b, nullptr) << c.what;
        if (!c.pair) {
            EXPECT_EQ(rc, -EINVAL) << c.what;
            EXPECT_TRUE(fake::msr_writes.empty()) << c.what;
            continue;
        }
        EXPECT_EQ(rc, 0) << c.what;
        EXPECT_EQ(fake::msrs[c.pair], (u64)(APBASE | 0x18)) << c.what;
        EXPECT_EQ(fake::msrs[c.pair + 1], 0xf00000000ull | ((0u - 64 * MB) & 0xfffff000) | 0x800) << c.what;
        EXPECT_TRUE(fake::msrs[0xc0010010] & (1u << 20)) << c.what;
        u32 other = c.pair == BASE0 ? BASE1 : BASE0;
        for (auto &w : fake::msr_writes)
            EXPECT_NE(w.first, other) << c.what;
    }
}

TEST_F(AgpChips, NvidiaFlushWaitsForTheWriteBackCache)
{
    nforce n = put_nforce(0x01a4);
    int rc = -1;
    struct agp_bridge_data *b = nforce_configured(n, 0x0e, 0xe0000000, &rc);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(logged("agpgart: Detected NVIDIA nForce chipset"));
    // The cache reports busy for three reads after the request, then done.
    n.dev_1->on_write = nullptr;
    int busy_reads = 0;
    n.dev_1->on_read = [&](int where, int, u32 *val) {
        if (where == 0xf0 && (*val & 0x00010000) && busy_reads++ == 3)
            fake::set(n.dev_1, 0xf0, 4, *val & ~0x00010000u);
    };
    b->driver->tlb_flush(nullptr);
    EXPECT_EQ(fake::writes_to(n.dev_1, 0xf0, 4), std::vector<u32>{0x00010000});
    EXPECT_EQ(busy_reads, 4);
    EXPECT_FALSE(logged("TLB flush took more than 3 seconds"));

    // Cleanup: the controls off, the size back, the range again for it.
    fake::set(n.bridge, 0x80, 1, 0x08);
    fake::msr_writes.clear();
    b->driver->cleanup();
    EXPECT_EQ(fake::get(n.bridge, 0x80, 4) & 0x1ff, 0x0eu);
    EXPECT_EQ(fake::get(n.dev_2, 0xd0, 4) & 0x11, 0u);
    EXPECT_EQ(fake::msr_writes.size(), 3u);
}

TEST_F(AgpChips, NvidiaProbeNeedsItsCompanionsAndAKnownDevice)
{
    fake_fn *lone = fake::add(0, PCI_DEVFN(0, 0), 0x10de, 0x01e0, HOST);
    fake::agp_cap(lone, 0x44, 0x20, 0);
    fake::add(0, PCI_DEVFN(0, 1), 0x10de, 0x01eb, 0x050000);
    EXPECT_EQ(probe(agp_nvidia_pci_driver, lone), -ENODEV);
    EXPECT_TRUE(logged("agpgart: Detected an NVIDIA nForce/nForce2 chipset, but could not find the secondary "
                       "devices."));
    fake::reset();
    nforce n = put_nforce(0x01f0);
    EXPECT_EQ(probe(agp_nvidia_pci_driver, n.bridge), -ENODEV);
    EXPECT_TRUE(logged("agpgart: Unsupported NVIDIA chipset (device id: 01f0)"));
    EXPECT_TRUE(fake::added.empty());
}

// ---- ALi

TEST_F(AgpChips, AliNamesTheChipsetFromItsList)
{
    struct {
        u16 device;
        u8 hidden; // byte 0xFB
        int rc;
        const char *line;
    } cases[] = {
        {0x1621, 0x00, 0, "ALi M1621 chipset"},
        {0x1651, 0x00, 0, "ALi M1651 chipset"},
        {0x1621, 0x31, 0, "ALi M1631 chipset"},
        // The renamed row stays renamed, whatever a later 1621 reports.
        {0x1621, 0x00, 0, "ALi M1631 chipset"},
        {0x1621, 0x47, 0, "ALi M1647 chipset"},
        {0x1621, 0x43, 0, "ALi M1621 chipset"},
        {0x1699, 0x00, -ENODEV, "unsupported ALi chipset [10b9/1699])"},
    };
    for (auto &c : cases) {
        fake::reset();
        fake_fn *f = fake::add(0, 0, 0x10b9, c.device, HOST);
        fake::agp_cap(f, 0xb0, 0x20, 0x1f000203);
        fake::set(f, 0xfb, 1, c.hidden);
        EXPECT_EQ(probe(agp_ali_pci_driver, f), c.rc) << c.line;
        EXPECT_TRUE(logged(c.line)) << c.line << " in: " << fake::log();
    }
}

TEST_F(AgpChips, AliProgramsTheTableBaseAndTranslationCache)
{
    fake_fn *f = fake::add(0, 0, 0x10b9, 0x1647, HOST);
    fake::agp_cap(f, 0xb0, 0x20, 0x1f000203);
    fake::set(f, 0xbc, 4, 0xabcde5a8); // 64 MB (8) under other bits
    fake::set(f, 0xc0, 4, 0x000012ff);
    f->dev.resource[0].start = 0xd0000000;
    ASSERT_EQ(probe(agp_ali_pci_driver, f), 0);
    struct agp_bridge_data *b = bridge();
    EXPECT_TRUE(b->driver->needs_scratch_page);
    ASSERT_EQ(b->driver->fetch_size(), 64);
    b->gatt_bus_addr = 0x12345000;
    ASSERT_EQ(b->driver->configure(), 0);
    EXPECT_EQ(fake::get(f, 0xbc, 4), 0x12345000u | 0x5a0 | 8);
    EXPECT_EQ(fake::get(f, 0xc0, 4), 0x00001210u);
    EXPECT_EQ(b->gart_bus_addr, 0xd0000000u);
    b->driver->tlb_flush(nullptr);
    EXPECT_EQ(fake::get(f, 0xc4, 4), 0x00001213u);
    fake::set(f, 0xbc, 4, 0x12345fa9);
    b->driver->cleanup();
    EXPECT_EQ(fake::writes_to(f, 0xc4, 4).back(), 0x00001203u);
    EXPECT_EQ(fake::get(f, 0xbc, 4), 0x00000fa8u);
}

TEST_F(AgpChips, AliM1541TellsItsCacheOfEveryTableLine)
{
    fake_fn *f = fake::add(0, 0, 0x10b9, 0x1541, HOST);
    fake::agp_cap(f, 0xb0, 0x10, 0x1f000203);
    fake::set(f, 0xbc, 4, 6); // 16 MB: 4096 entries, four pages of table
    fake::set(f, 0xd0, 4, 0xfffff5a5);
    ASSERT_EQ(probe(agp_ali_pci_driver, f), 0);
    struct agp_bridge_data *b = bridge();
    EXPECT_FALSE(b->driver->needs_scratch_page);
    ASSERT_EQ(b->driver->fetch_size(), 16);
    b->gatt_bus_addr = 0x00800000;
    b->driver->cache_flush();
    EXPECT_EQ(fake::cache_flushes, 1);
    std::vector<u32> want;
    u32 low = 0x5a5;
    for (u32 i = 0; i < 4; i++) {
        want.push_back(0x00800000 + i * 4096 | 0x100 | low);
        low = (0x00800000 + i * 4096 | 0x100 | low) & 0xfff;
    }
    EXPECT_EQ(fake::writes_to(f, 0xd0, 4), want);
}

// ---- AMD64 GART

struct amd64_machine {
    fake_fn *nb;
};

amd64_machine put_northbridge(u32 ctl, u32 base)
{
    amd64_machine m;
    m.nb = fake::add(0, PCI_DEVFN(0x18, 3), 0x1022, 0x1103, 0x060000);
    fake::set(m.nb, 0x90, 4, ctl);
    fake::set(m.nb, 0x94, 4, base);
    amd_northbridges.num = 1;
    amd_northbridges.flags = AMD_NB_GART;
    amd_northbridges.nb = new amd_northbridge[1]{};
    amd_northbridges.nb[0].misc = &m.nb->dev;
    return m;
}

fake_fn *put_amd64_bridge(u16 vendor, u16 device, u8 revision, u16 apsize, u32 bar0)
{
    fake_fn *f = fake::add(0, PCI_DEVFN(1, 0), vendor, device, HOST, revision);
    fake::agp_cap(f, 0xa0, 0x35, 0x1f000a1b);
    fake::set(f, 0xa0 + AGPAPSIZE, 2, apsize);
    fake::set(f, PCI_BASE_ADDRESS_0, 4, bar0);
    return f;
}

TEST_F(AgpChips, Amd8151EarlyRevisionsAreTreatedAsAgp30)
{
    struct {
        u8 revision;
        const char *name;
        bool corrected;
    } cases[] = {
        {0x01, "A0", true}, {0x02, "A1", true}, {0x11, "B0", true},  {0x12, "B1", true},
        {0x13, "B2", false}, {0x14, "B3", false}, {0x20, "??", false},
    };
    for (auto &c : cases) {
        fake::reset();
        fake_fn *f = put_amd64_bridge(0x1022, 0x7454, c.revision, 0xffff, 0);
        ASSERT_EQ(probe(agp_amd64_pci_driver, f), 0) << c.name;
        struct agp_bridge_data *b = bridge();
        EXPECT_TRUE(logged(std::string("AMD 8151 AGP Bridge rev ") + c.name)) << c.name;
        EXPECT_EQ(logged("correcting AGP revision (reports 3.5, is really 3.0)"), c.corrected) << c.name;
        // A corrected bridge keeps 3.0: the version is not read again, so
        // the enable never sees 3.5 and never runs the isochronous set-up.
        get_agp_version(b);
        EXPECT_EQ(b->major_version, 3) << c.name;
        EXPECT_EQ(b->minor_version, c.corrected ? 0 : 5) << c.name;
        agp_amd64_pci_driver.remove(&f->dev);
    }
}

TEST_F(AgpChips, Amd64RegistersOneBridgeOnly)
{
    fake_fn *a = put_amd64_bridge(0x1106, 0x3188, 0, 0xffff, 0);
    fake_fn *b = put_amd64_bridge(0x1039, 0x0760, 0, 0xffff, 0);
    b->dev.devfn = PCI_DEVFN(2, 0);
    EXPECT_EQ(probe(agp_amd64_pci_driver, a), 0);
    EXPECT_TRUE(logged("AGP bridge [1106/3188]"));
    EXPECT_EQ(probe(agp_amd64_pci_driver, b), -ENODEV);
    EXPECT_EQ(fake::added.size(), 1u);
    // Once the first is gone, another may come.
    agp_amd64_pci_driver.remove(&a->dev);
    EXPECT_EQ(probe(agp_amd64_pci_driver, b), 0);
    agp_amd64_pci_driver.remove(&b->dev);
}

TEST_F(AgpChips, Amd64NorthbridgeTakesAnApertureItCanUse)
{
    constexpr u32 NB_BASE = 0x20000000 >> 25;
    struct {
        const char *what;
        u32 nb_ctl, nb_base;
        u16 apsize;
        u32 bar0;
        int rc;
        u32 want_ctl, want_base;
        const char *line;
    } cases[] = {
        {"no bridge size, the northbridge's valid", 1 << 1, NB_BASE, 0xffff, 0, 0, 1 << 1, NB_BASE, nullptr},
        {"no bridge size, the northbridge's unset", 1 << 1, 0, 0xffff, 0, -ENODEV, 1 << 1, 0, "no usable aperture found"},
        {"the bridge's larger", 0, NB_BASE, 0xf30, 0xe0000000, 0, (1 << 1) | 1, 0xe0000000 >> 25,
         "aperture from AGP @ e0000000 size 64 MB"},
        {"the northbridge's larger", 2 << 1, NB_BASE, 0xf30, 0xe0000000, 0, 2 << 1, NB_BASE, nullptr},
        {"the bridge's past 4 GB", 0, NB_BASE, 0xf20, 0xfc000000, 0, 0, NB_BASE,
         "aperture size 128 MB is not right, using settings from NB"},
        {"neither usable", 0, 0, 0xf3f, 0, -ENODEV, 0, 0, "no usable aperture found"},
    };
    for (auto &c : cases) {
        fake::reset();
        amd64_machine m = put_northbridge(c.nb_ctl, c.nb_base);
        fake_fn *f = put_amd64_bridge(0x1022, 0x7454, 0x13, c.apsize, c.bar0);
        EXPECT_EQ(probe(agp_amd64_pci_driver, f), c.rc) << c.what;
        EXPECT_EQ(fake::get(m.nb, 0x90, 4), c.want_ctl) << c.what;
        EXPECT_EQ(fake::get(m.nb, 0x94, 4), c.want_base) << c.what;
        if (c.line)
            EXPECT_TRUE(logged(c.line)) << c.what << " in: " << fake::log();
        if (c.rc == 0)
            agp_amd64_pci_driver.remove(&f->dev);
        else
            EXPECT_TRUE(fake::added.empty()) << c.what;
    }
}

TEST_F(AgpChips, Amd64ConfiguresEveryGartAndWritesValidCoherentEntries)
{
    amd64_machine m = put_northbridge(0x30 | (2 << 1), 0x20000000 >> 25);
    fake_fn *f = put_amd64_bridge(0x1022, 0x7454, 0x13, 0xffff, 0);
    ASSERT_EQ(probe(agp_amd64_pci_driver, f), 0);
    struct agp_bridge_data *b = bridge();
    ASSERT_EQ(b->driver->fetch_size(), 128);
    b->gatt_bus_addr = 0x01234000;
    ASSERT_EQ(b->driver->configure(), 0);
    EXPECT_EQ(b->gart_bus_addr, 0x20000000u);
    EXPECT_EQ(fake::get(m.nb, 0x98, 4), (0x01234000u >> 12) << 4);
    EXPECT_EQ(fake::get(m.nb, 0x90, 4), (2u << 1) | 0x41);
    EXPECT_EQ(fake::gart_flushes, 1);

    std::vector<u32> gatt(32768, 0);
    b->gatt_table = gatt.data();
    b->scratch_page = 0x777000;
    gatt[7] = 0x777000;
    struct page *pages[2] = {fake::page(0x1234), fake::page(0x1235)};
    struct agp_memory mem = {};
    mem.bridge = b;
    mem.pages = pages;
    mem.page_count = 2;
    EXPECT_EQ(b->driver->insert_memory(&mem, 6, 0), 0);
    EXPECT_EQ(gatt[6], 0x01234003u);
    EXPECT_EQ(gatt[7], 0x01235003u);
    EXPECT_EQ(fake::gart_flushes, 2);
    EXPECT_EQ(fake::cache_flushes, 1);
    EXPECT_EQ(b->driver->insert_memory(&mem, 5, 0), -EBUSY);
    EXPECT_EQ(gatt[5], 0u);
    EXPECT_EQ(b->driver->insert_memory(&mem, -1, 0), -EINVAL);
    EXPECT_EQ(b->driver->insert_memory(&mem, 32767, 0), -EINVAL);
    EXPECT_EQ(b->driver->insert_memory(&mem, 10, 1), -EINVAL);
    b->gatt_table = nullptr;

    b->driver->cleanup();
    EXPECT_EQ(fake::get(m.nb, 0x90, 4), (2u << 1) | 0x40);
    agp_amd64_pci_driver.remove(&f->dev);
}

TEST_F(AgpChips, Amd64SetsUpNforce3AndUliApertureWindows)
{
    // nForce3: size from the northbridge (64 MB), its window at (11,0).
    amd64_machine m = put_northbridge(1 << 1, 0x20000000 >> 25);
    fake_fn *f = put_amd64_bridge(0x10de, 0x00d1, 0, 0xffff, 0x00000008);
    fake_fn *dev1 = fake::add(0, PCI_DEVFN(11, 0), 0x10de, 0x00e2, 0x060400);
    fake::set(dev1, 0xa8, 4, 0xabcd0005);
    ASSERT_EQ(probe(agp_amd64_pci_driver, f), 0);
    EXPECT_TRUE(logged("setting up Nforce3 AGP"));
    EXPECT_EQ(fake::get(dev1, 0xa8, 4), 0xabcd000eu);
    EXPECT_EQ(fake::get(f, 0x10, 4), 0x20000008u);
    for (int reg : {0x50, 0xd8})
        EXPECT_EQ(fake::get(dev1, reg, 4), 0x20000000u);
    for (int reg : {0x54, 0xdc})
        EXPECT_EQ(fake::get(dev1, reg, 4), 0x20000000u + 64 * MB - 1);
    agp_amd64_pci_driver.remove(&f->dev);

    // Without its window function: refused, nothing registered.
    fake::reset();
    put_northbridge(1 << 1, 0x20000000 >> 25);
    fake_fn *g = put_amd64_bridge(0x10de, 0x00d1, 0, 0xffff, 0);
    EXPECT_EQ(probe(agp_amd64_pci_driver, g), -ENODEV);
    EXPECT_TRUE(logged("can't find Nforce3 secondary device"));
    EXPECT_TRUE(fake::added.empty());

    // ULi: the same size found in its own table, the window at (0,0).
    fake::reset();
    m = put_northbridge(1 << 1, 0x20000000 >> 25);
    fake_fn *u = put_amd64_bridge(0x10b9, 0x1689, 0, 0xffff, 0x00000008);
    fake_fn *w = fake::add(0, PCI_DEVFN(0, 0), 0x10b9, 0x1681, HOST);
    ASSERT_EQ(probe(agp_amd64_pci_driver, u), 0);
    EXPECT_TRUE(logged("setting up ULi AGP"));
    EXPECT_EQ(fake::get(u, 0x10, 4), 0x20000008u);
    EXPECT_EQ(fake::get(w, 0x50, 4), 0x20000000u);
    EXPECT_EQ(fake::get(w, 0x54, 4), 0x20000000u + 64 * MB - 1);
    agp_amd64_pci_driver.remove(&u->dev);
}

// ---- SiS

TEST_F(AgpChips, SisMatchesTheSizeByItsUpperBits)
{
    struct {
        u8 reg;
        int mb;
    } cases[] = {{0x63, 256}, {0x61, 256}, {0x13, 8}, {0x17, 8}, {0x03, 4}, {0x07, 4}, {0x7b, 0}, {0x88, 0}};
    fake_fn *f = fake::add(0, 0, 0x1039, 0x0651, HOST);
    fake::agp_cap(f, 0xc0, 0x20, 0x1f000203);
    ASSERT_EQ(probe(agp_sis_pci_driver, f), 0);
    EXPECT_TRUE(logged("SiS chipset [1039/0651]"));
    struct agp_bridge_data *b = bridge();
    for (auto &c : cases) {
        fake::set(f, 0x94, 1, c.reg);
        EXPECT_EQ(b->driver->fetch_size(), c.mb) << std::hex << (int)c.reg;
    }
    fake::set(f, 0x94, 1, 0x37);
    ASSERT_EQ(b->driver->fetch_size(), 32);
    b->gatt_bus_addr = 0x00a00000;
    f->dev.resource[0].start = 0xe0000000;
    ASSERT_EQ(b->driver->configure(), 0);
    EXPECT_EQ(fake::get(f, 0x97, 1), 5u);
    EXPECT_EQ(fake::get(f, 0x90, 4), 0x00a00000u);
    EXPECT_EQ(fake::get(f, 0x94, 1), 0x33u);
    EXPECT_EQ(b->gart_bus_addr, 0xe0000000u);
    b->driver->tlb_flush(nullptr);
    EXPECT_EQ(fake::writes_to(f, 0x98, 1), std::vector<u32>{2});
    b->driver->cleanup();
    EXPECT_EQ(fake::get(f, 0x94, 1), 0x30u); // the value found, low bits off
}

TEST_F(AgpChips, SisTableFollowsTheBridgeRevision)
{
    struct {
        u16 device;
        u8 rev; // NCAPID revision byte
        bool agp3;
        bool delayed;
    } cases[] = {
        {0x0651, 0x35, true, false}, {0x0651, 0x30, false, false}, {0x0661, 0x20, false, false},
        {0x0648, 0x20, false, true}, {0x0746, 0x35, true, true},   {0x0651, 0x20, false, false},
    };
    for (auto &c : cases) {
        fake::reset();
        fake_fn *f = fake::add(0, 0, 0x1039, c.device, HOST);
        fake::agp_cap(f, 0xc0, c.rev, 0x1f000203);
        ASSERT_EQ(probe(agp_sis_pci_driver, f), 0);
        const struct agp_bridge_driver *d = bridge()->driver;
        EXPECT_EQ(d->num_aperture_sizes, c.agp3 ? 11 : 7) << std::hex << c.device << "/" << (int)c.rev;
        EXPECT_EQ(d->fetch_size == agp3_generic_fetch_size, c.agp3);
        EXPECT_EQ(d->size_type, c.agp3 ? U16_APER_SIZE : U8_APER_SIZE);
        EXPECT_EQ(d->agp_enable != agp_generic_enable, c.delayed) << std::hex << c.device;
    }
}

TEST_F(AgpChips, SisDelayedEnableWritesEachDeviceAndWaitsAfterTheBridge)
{
    fake_fn *card = fake::add(1, 0, 0x1039, 0x6330, VGA);
    fake::agp_cap(card, 0x50, 0x30, 0x1f000203);
    fake_fn *f = fake::add(0, 0, 0x1039, 0x0648, HOST);
    fake::agp_cap(f, 0xc0, 0x30, 0x1f00020a);
    ASSERT_EQ(probe(agp_sis_pci_driver, f), 0);
    struct agp_bridge_data *b = bridge();
    b->driver->agp_enable(b, 0x1f000002);
    u32 command = 0x1f00020a | 0x100;
    EXPECT_EQ(fake::get(card, 0x50 + PCI_AGP_COMMAND, 4), command);
    EXPECT_EQ(fake::get(f, 0xc0 + PCI_AGP_COMMAND, 4), command);
    EXPECT_TRUE(logged("into 8x mode"));
    std::string text = fake::log();
    size_t delay = text.find("SiS delay workaround: giving bridge time to recover");
    ASSERT_NE(delay, std::string::npos);
    EXPECT_EQ(text.find("SiS delay workaround", delay + 1), std::string::npos);
    EXPECT_TRUE(fake::device_commands.empty());
}

// ---- ServerWorks

struct sworks {
    fake_fn *bridge, *fn1;
};

// Function 1 answers the aperture BAR's sizing write with `size` bytes.
sworks put_sworks(u16 device, u32 aperture, u32 size, u32 mmio = 0xfebf0000)
{
    sworks s;
    s.bridge = fake::add(0, PCI_DEVFN(0, 0), 0x1166, device, HOST);
    fake::agp_cap(s.bridge, 0xa0, 0x20, 0x1f000203);
    s.fn1 = fake::add(0, PCI_DEVFN(0, 1), 0x1166, device, HOST);
    fake::set(s.fn1, 0x10, 4, aperture);
    fake::set(s.fn1, 0x14, 4, mmio);
    fake::agp_cap(s.fn1, 0xa0, 0x20, 0x1f00021f);
    fake_fn *fn1 = s.fn1;
    s.fn1->on_write = [fn1, size](int where, int sz, u32 val) {
        if (where != 0x10 || sz != 4 || val != 0xfe000000)
            return false;
        fake::set(fn1, 0x10, 4, (val & ~(size - 1)) | (fake::get(fn1, 0x10, 4) & 0xf));
        return true;
    };
    return s;
}

TEST_F(AgpChips, ServerworksProbeRefusals)
{
    struct {
        u16 device;
        bool fn1;
        u32 aperture, upper, mmio, mmio_upper;
        const char *line;
    } cases[] = {
        {0x0006, true, 0xe0000000, 0, 0xfebf0000, 0, "ServerWorks CNB20HE is unsupported due to lack of documentation"},
        {0x0012, true, 0xe0000000, 0, 0xfebf0000, 0, "unsupported Serverworks chipset [1166/0012]"},
        {0x0008, false, 0, 0, 0, 0, "can't find secondary device"},
        {0x0008, true, 0xe0000004, 1, 0xfebf0000, 0, "64 bit aperture address, but top bits are not zero; disabling AGP"},
        {0x0009, true, 0xe0000004, 0, 0xfebf0004, 2, "64 bit MMIO address, but top bits are not zero; disabling AGP"},
    };
    for (auto &c : cases) {
        fake::reset();
        fake_fn *b = fake::add(0, PCI_DEVFN(0, 0), 0x1166, c.device, HOST);
        fake::agp_cap(b, 0xa0, 0x20, 0);
        if (c.fn1) {
            fake_fn *f1 = fake::add(0, PCI_DEVFN(0, 1), 0x1166, c.device, HOST);
            fake::set(f1, 0x10, 4, c.aperture);
            bool wide = c.aperture & PCI_BASE_ADDRESS_MEM_TYPE_64;
            fake::set(f1, 0x14, 4, wide ? c.upper : c.mmio);
            fake::set(f1, 0x18, 4, c.mmio);
            fake::set(f1, 0x1c, 4, c.mmio_upper);
        }
        EXPECT_EQ(probe(agp_serverworks_pci_driver, b), -ENODEV) << c.line;
        EXPECT_TRUE(logged(c.line)) << c.line << " in: " << fake::log();
        EXPECT_TRUE(fake::added.empty());
    }
}

TEST_F(AgpChips, ServerworksSizesThroughTheBarAndPointsStrayDirectoryEntriesAtScratch)
{
    sworks s = put_sworks(0x0008, 0xe0000008, 256 * MB);
    ASSERT_EQ(probe(agp_serverworks_pci_driver, s.bridge), 0);
    struct agp_bridge_data *b = bridge();
    EXPECT_FALSE(b->driver->needs_scratch_page);
    ASSERT_EQ(b->driver->fetch_size(), 256);
    // The BAR was sized and given back its address.
    EXPECT_EQ(fake::writes_to(s.fn1, 0x10, 4), (std::vector<u32>{0xfe000000, 0xe0000008}));
    EXPECT_EQ(fake::get(s.fn1, 0x10, 4), 0xe0000008u);

    ASSERT_EQ(b->driver->create_gatt_table(b), 0);
    EXPECT_EQ(b->gart_bus_addr, 0xe0000000u);
    std::map<u32, int> values;
    std::set<u32> inside;
    for (unsigned int slot = 0; slot < 1024; slot++) {
        u32 e = b->gatt_table[slot];
        EXPECT_EQ(e & 1, 1u) << slot;
        if (slot >= (0xe0000000u >> 22) && slot < (0xe0000000u >> 22) + 64)
            inside.insert(e);
        else
            values[e]++;
    }
    EXPECT_EQ(inside.size(), 64u); // a table each
    ASSERT_EQ(values.size(), 1u);  // the rest: the scratch directory
    EXPECT_EQ(values.begin()->second, 1024 - 64);
    EXPECT_EQ(inside.count(values.begin()->first), 0u);

    // Inserts take only normal memory, checked against the range first.
    struct page *pages[1] = {fake::page(5)};
    struct agp_memory mem = {};
    mem.bridge = b;
    mem.pages = pages;
    mem.page_count = 1;
    EXPECT_EQ(b->driver->insert_memory(&mem, 0, 1), -EINVAL);
    mem.type = 1;
    EXPECT_EQ(b->driver->insert_memory(&mem, 0, 0), -EINVAL);
    mem.type = 0;
    EXPECT_EQ(b->driver->insert_memory(&mem, -1, 0), -EINVAL);
    EXPECT_EQ(b->driver->insert_memory(&mem, 65536, 0), -EINVAL);
    mem.page_count = 0;
    EXPECT_EQ(b->driver->insert_memory(&mem, 65537, 0), -EINVAL);
    EXPECT_EQ(b->driver->insert_memory(&mem, 10, 0), 0);
    EXPECT_EQ(b->driver->free_gatt_table(b), 0);
    EXPECT_EQ(b->gatt_table, nullptr);
}

TEST_F(AgpChips, ServerworksEnableCommandsItsSecondFunctionInAgp2Form)
{
    sworks s = put_sworks(0x0007, 0xe0000008, 256 * MB);
    ASSERT_EQ(probe(agp_serverworks_pci_driver, s.bridge), 0);
    struct agp_bridge_data *b = bridge();
    b->capndx = 0xa0;
    b->driver->agp_enable(b, 0x1f000207);
    u32 command = (0x1f00021fu & ~0x18u) | 0x100;
    EXPECT_EQ(fake::get(s.fn1, 0xa0 + PCI_AGP_COMMAND, 4), command);
    ASSERT_EQ(fake::device_commands.size(), 1u);
    EXPECT_EQ(fake::device_commands[0], std::make_pair(command, false));
}

// ---- AMD K7

TEST_F(AgpChips, AmdK7ErrataByChipsetAndCard)
{
    struct {
        u16 device;
        u8 revision;
        int card; // 0: none, else the card's vendor
        int rc;
        int flags;
        const char *line;
    } cases[] = {
        {0x7006, 0, 0x10de, 0, AGP_ERRATA_1X, "AMD 751 chipset with NVidia GeForce; forcing 1X due to errata"},
        {0x7006, 0, 0x1002, 0, 0, "AMD Irongate chipset"},
        {0x7006, 0, 0, -ENODEV, 0, "no AGP VGA controller"},
        {0x700e, 0x10, 0x10de, 0, 7, "AMD 761 chipset with errata; disabling AGP fast writes & SBA and forcing to 1X"},
        {0x700e, 0x11, 0, 0, 7, "AMD 761 chipset"},
        {0x700e, 0x12, 0, 0, 0, "AMD 761 chipset"},
        {0x700c, 0x10, 0, 0, 0, "AMD 760MP chipset"},
    };
    for (auto &c : cases) {
        fake::reset();
        if (c.card) {
            fake_fn *card = fake::add(1, 0, c.card, 0x0100, VGA);
            fake::agp_cap(card, 0x60, 0x20, 0x1f000203);
        }
        fake_fn *f = fake::add(0, 0, 0x1022, c.device, HOST, c.revision);
        fake::agp_cap(f, 0xa0, 0x10, 0x1f000203);
        EXPECT_EQ(probe(agp_amdk7_pci_driver, f), c.rc) << c.line;
        EXPECT_TRUE(logged(c.line)) << c.line << " in: " << fake::log();
        if (c.rc == 0)
            EXPECT_EQ(bridge()->flags, c.flags) << c.line;
        else
            EXPECT_TRUE(fake::added.empty());
    }
}

// ---- Efficeon

TEST_F(AgpChips, EfficeonProbeRefusals)
{
    fake_fn *f = fake::add(0, 0, 0x1279, 0x0061, HOST);
    fake::agp_cap(f, 0x40, 0x20, 0);
    EXPECT_EQ(probe(agp_efficeon_pci_driver, f), -ENODEV);
    EXPECT_TRUE(logged("agpgart: Detected Transmeta Efficeon TM8000 series chipset"));
    EXPECT_TRUE(logged("agpgart: Unsupported Efficeon chipset (device id: 0061)"));

    // An aperture the firmware left without an address, which cannot be placed.
    fake::reset();
    f = fake::add(0, 0, 0x1279, 0x0060, HOST);
    fake::agp_cap(f, 0x40, 0x20, 0);
    f->dev.resource[0].start = 0;
    f->dev.resource[0].end = 64 * MB - 1;
    EXPECT_EQ(probe(agp_efficeon_pci_driver, f), -ENODEV);
    EXPECT_TRUE(logged("agpgart: could not assign resource 0"));
    EXPECT_TRUE(fake::added.empty());

    fake::reset();
    f = fake::add(0, 0, 0x1279, 0x0060, HOST);
    fake::agp_cap(f, 0x40, 0x20, 0x1f000203);
    f->dev.resource[0].start = 0xe0000000;
    f->dev.resource[0].end = 0xe0000000 + 64 * MB - 1;
    EXPECT_EQ(probe(agp_efficeon_pci_driver, f), 0);
    EXPECT_EQ(bridge()->mode, 0x1f000203u);
}

// ---- VIA, where the software bus does not reach

TEST_F(AgpChips, ViaUnknownSizeIsReported)
{
    fake_fn *f = fake::add(0, 0, 0x1106, 0x0305, HOST);
    fake::agp_cap(f, 0xa0, 0x20, 0x1f000203);
    fake::set(f, 0x84, 1, 0x07);
    ASSERT_EQ(probe(agp_via_pci_driver, f), 0);
    EXPECT_TRUE(logged("agpgart: Detected VIA Twister-K/KT133x/KM133 chipset"));
    EXPECT_EQ(bridge()->driver->fetch_size(), 0);
    EXPECT_TRUE(logged("agpgart: Unknown aperture size from AGP bridge (0x7)"));
}

} // namespace
