// The Intel AGP bridges and the graphics translation table on made-up
// machines (intelgtt_fake.h): what each gfx_chip generation reads to size its
// table, where it finds the table, what it reports, how it turns the table
// on, the entries it writes, the fake-AGP bridge's blocks, the chipset
// flushes and flush page, and the AGP chipsets' register programmes.
#include <gtest/gtest.h>

#include "intelgtt_fake.h"

#include <cstring>

#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/scatterlist.h>
#include <tovix/ctype.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

using namespace igtt;

namespace {

constexpr unsigned int HB = PCI_DEVFN(0, 0);
constexpr unsigned int GFX = PCI_DEVFN(2, 0);
constexpr u64 BAR0 = 0xE0000000;
constexpr u64 BAR1 = 0xE8000000;
constexpr u64 BAR2 = 0xC0000000;
constexpr u64 BAR3 = 0xEC000000;
constexpr u64 FLUSH_PAGE = 0xF0000000;
constexpr u64 MiB = 1024 * 1024;

constexpr unsigned int PGETBL_CTL = 0x2020;

// One integrated-graphics machine: what the firmware left in the bridge's
// graphics control (0x52) and register 0x70, the table control, the size
// of the aperture BAR, and the register the i830 reads for local memory.
struct gfx_chip {
    const char *name;
    u16 gpu, bridge;
    u16 gmch;
    u32 reg70;
    u32 pgetbl;
    u64 aperture;
    u8 rdram;
    u32 dram_ctl;
};

struct IntelGtt : ::testing::Test {
    function *hb = nullptr, *gfx = nullptr;
    u8 *regs = nullptr;

    void SetUp() override { reset(); }
    void TearDown() override
    {
        for (int i = 0; i < 4; i++)
            intel_gmch_remove();
        reset();
    }

    int gen_of(u16 gpu) const
    {
        switch (gpu) {
        case 0x7121: case 0x7123: case 0x7125: case 0x1132:
            return 1;
        case 0x3577: case 0x2562: case 0x358E: case 0x3582: case 0x2572:
            return 2;
        }
        return 0;
    }

    // The register window the gfx_chip's set-up maps, and where its table lies.
    u64 regs_base(const gfx_chip &c) const { return gen_of(c.gpu) ? BAR1 : BAR0; }

    void build(const gfx_chip &c)
    {
        hb = add_function(HB, 0x8086, c.bridge, 0x06000000);
        hb->put(0x52, 2, c.gmch);
        hb->put(0x70, 4, c.reg70);
        gfx = add_function(GFX, 0x8086, c.gpu, 0x03000000);
        set_bar(gfx, 0, gen_of(c.gpu) ? BAR2 : BAR0, gen_of(c.gpu) ? c.aperture : 4 * MiB);
        set_bar(gfx, 1, BAR1, 512 * 1024);
        set_bar(gfx, 2, BAR2, gen_of(c.gpu) ? 0 : c.aperture);
        set_bar(gfx, 3, BAR3, 2 * MiB);
        add_memory(BAR1, 512 * 1024);
        add_memory(BAR0, 4 * MiB);
        add_memory(BAR3, 2 * MiB);
        add_memory(FLUSH_PAGE, 4096);
        regs = add_memory(0, 0); // placeholder replaced below
        m.memory.erase(0);
        set_mem32(regs_base(c) + PGETBL_CTL, c.pgetbl);
        set_mem32(regs_base(c) + 0x3000, c.dram_ctl);
        set_mem32(regs_base(c) + 0x3010, c.rdram);
    }

    // The bridge's probe as the PCI core runs it: fake AGP over the GTT.
    int probe() { return agp_intel_probe(&hb->dev, nullptr); }
    void remove() { agp_intel_remove(&hb->dev); }
    struct agp_bridge_data *bridge() const
    {
        return static_cast<struct agp_bridge_data *>(pci_get_drvdata(&hb->dev));
    }
    bool logged(const char *text) const { return m.log.find(text) != std::string::npos; }
};

// ---- sizes, places and lines by gfx_chip

struct size_case {
    gfx_chip c;
    unsigned int total, mappable;
    size_t stolen;
    u64 gtt_phys;     // where entry 0 lies
    u64 mappable_base;
    const char *lines[3];
};

class IntelGttSizes : public IntelGtt, public ::testing::WithParamInterface<size_case> {};

TEST_P(IntelGttSizes, ProbeSizesAndReports)
{
    const size_case &k = GetParam();
    build(k.c);
    ASSERT_EQ(probe(), 0) << m.log;
    EXPECT_EQ(m.agp_adds, 1);
    ASSERT_NE(bridge(), nullptr);
    EXPECT_EQ(bridge()->dev, &hb->dev);

    size_t total = 0, stolen = 0;
    phys_addr_t base = 0;
    unsigned long end = 0;
    intel_gtt_get(&total, &stolen, &base, &end);
    EXPECT_EQ(total, static_cast<size_t>(k.total) * 4096);
    EXPECT_EQ(end, static_cast<unsigned long>(k.mappable) * 4096);
    EXPECT_EQ(stolen, k.stolen);
    EXPECT_EQ(base, k.mappable_base);
    EXPECT_EQ(bridge()->gart_bus_addr, k.mappable_base);

    char want[96];
    snprintf(want, sizeof(want), "Intel %s Chipset", k.c.name);
    EXPECT_TRUE(logged(want)) << m.log;
    snprintf(want, sizeof(want), "detected gtt size: %uK total, %uK mappable", k.total * 4, k.mappable * 4);
    EXPECT_TRUE(logged(want)) << m.log;
    for (const char *line : k.lines) {
        if (line)
            EXPECT_TRUE(logged(line)) << line << "\n" << m.log;
    }
    if (gen_of(k.c.gpu) == 1)
        EXPECT_FALSE(logged("video memory detected")) << m.log;

    // The table is where the gfx_chip keeps it: entry 0 and the last one.
    intel_gtt_clear_range(0, 1);
    intel_gtt_clear_range(k.total - 1, 1);
    EXPECT_NE(mem32(k.gtt_phys), 0u);
    EXPECT_EQ(mem32(k.gtt_phys), mem32(k.gtt_phys + (k.total - 1) * 4ull));

    remove();
    EXPECT_EQ(m.live_maps, 0);
    EXPECT_EQ(m.uc_pages, 0);
    EXPECT_EQ(m.live_pages, 0);
    EXPECT_EQ(hb->refs, 0);
    EXPECT_EQ(gfx->refs, 0);
}

// gen 1: the aperture from register 0x70 bit 16; gen 2: from graphics
// control bit 0, stolen from bits 4-6 (the 830M and 845G) or 4-7; later
// chips from BAR 2, the table size from its control register (gen 5 first
// from graphics control bits 8-11).
INSTANTIATE_TEST_SUITE_P(
    Chips, IntelGttSizes,
    ::testing::Values(
        size_case{{"i810", 0x7121, 0x7120, 0, 1u << 16, 0, 0, 0, 1}, 8192, 8192, 0, BAR1 + 0x10000, BAR2,
                  {"detected 4MB dedicated video ram"}},
        size_case{{"i810", 0x7125, 0x7124, 0, 0, 0, 0, 0, 0}, 16384, 16384, 0, BAR1 + 0x10000, BAR2, {}},
        size_case{{"830M", 0x3577, 0x3575, 0x0011, 0, 0, 0, 0x28, 0}, 16384, 16384, 32 * MiB, BAR1 + 0x10000,
                  BAR2, {"detected 32768K local memory"}},
        size_case{{"830M", 0x3577, 0x3575, 0x0010, 0, 0, 0, 0x38, 0}, 32768, 32768, 128 * MiB, BAR1 + 0x10000,
                  BAR2, {"detected 131072K local memory"}},
        size_case{{"830M", 0x3577, 0x3575, 0x0020, 0, 0, 0, 0x38, 0}, 32768, 32768, 512 * 1024, BAR1 + 0x10000,
                  BAR2, {"detected 512K stolen memory"}},
        size_case{{"845G", 0x2562, 0x2560, 0x0030, 0, 0, 0, 0, 0}, 32768, 32768, 1 * MiB, BAR1 + 0x10000, BAR2,
                  {"detected 1024K stolen memory"}},
        size_case{{"855GM", 0x3582, 0x3580, 0x0090, 0, 0, 0, 0, 0}, 32768, 32768, 256 * MiB, BAR1 + 0x10000,
                  BAR2, {"detected 262144K stolen memory"}},
        size_case{{"915G", 0x2582, 0x2580, 0x0040, 0, 0, 256 * MiB, 0, 0}, 65536, 65536, 16 * MiB, BAR3, BAR2,
                  {"detected 16384K stolen memory"}},
        size_case{{"G33", 0x29C2, 0x29C0, 0x0000, 0, 0x2, 256 * MiB, 0, 0}, 65536, 65536, 0, BAR3, BAR2,
                  {"no pre-allocated video memory detected"}},
        size_case{{"965G", 0x29A2, 0x29A0, 0x00D0, 0, 0x4, 64 * MiB, 0, 0}, 32768, 16384, 352 * MiB,
                  BAR0 + 512 * 1024, BAR2, {"detected 360448K stolen memory"}},
        size_case{{"G45/G43", 0x2E22, 0x2E20, 0x0A50, 0, 0x0, 512 * MiB, 0, 0}, 393216, 131072, 32 * MiB,
                  BAR0 + 2 * MiB, BAR2, {"detected 32768K stolen memory"}},
        size_case{{"HD Graphics", 0x0042, 0x0040, 0x0900, 0, 0x8, 128 * MiB, 0, 0}, 262144, 32768, 0,
                  BAR0 + 2 * MiB, BAR2, {}},
        size_case{{"GMA3150", 0xA001, 0xA000, 0x00A0, 0, 0xC, 256 * MiB, 0, 0}, 131072, 65536, 96 * MiB, BAR3,
                  BAR2, {"unknown page table size, assuming 512KB", "detected 98304K stolen memory"}}),
    [](const ::testing::TestParamInfo<size_case> &i) {
        std::string n = std::to_string(i.index) + "_" + i.param.c.name;
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

// ---- turning the table on

TEST_F(IntelGtt, EnableWritesTheSavedControlAndAdjustsGen5Size)
{
    // A G45 whose graphics control asks for a 1.5 MiB table, firmware
    // control enabled with a 512 KiB size: the size field is replaced, the
    // second control's enable cleared, bit 0 dropped (no enable bit on
    // this gfx_chip), the write buffers flushed.
    build({"G45/G43", 0x2E22, 0x2E20, 0x0A00, 0, 0x12340001, 256 * MiB, 0, 0});
    set_mem32(BAR0 + 0x20C4, 0x5);
    set_mem32(BAR0 + 0x2170, 0xFF);
    ASSERT_EQ(probe(), 0) << m.log;
    EXPECT_EQ(mem32(BAR0 + PGETBL_CTL), 0x1234000Au);
    EXPECT_EQ(mem32(BAR0 + 0x20C4), 0x4u);
    EXPECT_EQ(mem32(BAR0 + 0x2170), 0u);
    // Resume enables again with what probe saved.
    set_mem32(BAR0 + PGETBL_CTL, 0);
    EXPECT_EQ(agp_intel_resume(&hb->dev), 0);
    EXPECT_EQ(mem32(BAR0 + PGETBL_CTL), 0x1234000Au);
    remove();
}

TEST_F(IntelGtt, EnableKeepsTheEnableBitWhereTheChipHasOne)
{
    build({"965G", 0x29A2, 0x29A0, 0, 0, 0x00ABC004, 64 * MiB, 0, 0});
    ASSERT_EQ(probe(), 0) << m.log;
    EXPECT_EQ(mem32(BAR0 + PGETBL_CTL), 0x00ABC005u);
    remove();
}

TEST_F(IntelGtt, Gen2EnableThatDoesNotStickFailsTheRegistration)
{
    build({"865", 0x2572, 0x2570, 0x0030, 0, 0, 0, 0, 0});
    hb->stuck_clear[0x52] = 1u << 2;
    EXPECT_NE(probe(), 0);
    EXPECT_TRUE(logged("failed to enable the GTT: GMCH_CTRL=30")) << m.log;
    EXPECT_EQ(bridge(), nullptr);
    // The GTT layer let go of everything with the bridge.
    EXPECT_EQ(m.live_maps, 0);
    EXPECT_EQ(m.live_pages, 0);
    EXPECT_EQ(hb->refs, 0);
    EXPECT_EQ(gfx->refs, 0);
    // And a graphics driver can probe the gfx_chip afresh.
    hb->stuck_clear.clear();
    EXPECT_EQ(intel_gmch_probe(&hb->dev, &gfx->dev, nullptr), 1);
    EXPECT_TRUE(intel_enable_gtt());
    EXPECT_EQ(hb->get(0x52, 2) & 4, 4u);
    intel_gmch_remove();
    EXPECT_EQ(m.live_maps, 0);
}

TEST_F(IntelGtt, GraphicsDeviceSearch)
{
    // A graphics id on function 1 is passed over for the next device with it.
    hb = add_function(HB, 0x8086, 0x2E30, 0x06000000);
    function *f1 = add_function(PCI_DEVFN(2, 1), 0x8086, 0x2E32, 0x03800000);
    gfx = add_function(PCI_DEVFN(3, 0), 0x8086, 0x2E32, 0x03000000);
    for (function *f : {f1, gfx}) {
        set_bar(f, 0, BAR0, 4 * MiB);
        set_bar(f, 2, BAR2, 32 * MiB);
    }
    add_memory(BAR0, 4 * MiB);
    EXPECT_EQ(intel_gmch_probe(&hb->dev, nullptr, nullptr), 1);
    EXPECT_EQ(gfx->refs, 1);
    EXPECT_EQ(f1->refs, 0);
    // A later probe only counts; the gfx_chip goes with the last remove.
    EXPECT_EQ(intel_gmch_probe(&hb->dev, nullptr, nullptr), 1);
    intel_gmch_remove();
    EXPECT_EQ(gfx->refs, 1);
    EXPECT_EQ(m.live_maps, 2);
    intel_gmch_remove();
    EXPECT_EQ(gfx->refs, 0);
    EXPECT_EQ(hb->refs, 0);
    EXPECT_EQ(m.live_maps, 0);

    // A given device of another id: no gfx_chip.
    function *other = add_function(PCI_DEVFN(4, 0), 0x8086, 0x1234, 0x03000000);
    EXPECT_EQ(intel_gmch_probe(&hb->dev, &other->dev, nullptr), 0);
    EXPECT_EQ(other->refs, 0);
}

TEST_F(IntelGtt, TableMappedUncachedWhenWriteCombiningFails)
{
    build({"G45/G43", 0x2E22, 0x2E20, 0x0100, 0, 0, 256 * MiB, 0, 0});
    m.fail_ioremap_at = 2; // registers, flush page, then the table's write-combined try
    ASSERT_EQ(probe(), 0) << m.log;
    intel_gtt_clear_range(0, 1);
    EXPECT_NE(mem32(BAR0 + 2 * MiB), 0u);
    remove();
    EXPECT_EQ(m.live_maps, 0);
}

TEST_F(IntelGtt, FailedSetUpLeavesNothingBehind)
{
    // The table cannot be mapped at all: the probe falls back to the
    // bridge tables, which do not list the G45 bridge, and says nothing
    // (the bridge has no AGP port).
    build({"G45/G43", 0x2E22, 0x2E20, 0x0100, 0, 0, 256 * MiB, 0, 0});
    m.fail_ioremap_at = 2;
    m.fail_ioremaps = 2;
    EXPECT_EQ(probe(), -ENODEV);
    EXPECT_EQ(m.agp_adds, 0);
    EXPECT_EQ(m.live_maps, 0);
    EXPECT_EQ(hb->refs, 0);
    EXPECT_EQ(gfx->refs, 0);
    EXPECT_EQ(m.requested.size(), m.released.size());
    EXPECT_FALSE(logged("unsupported")) << m.log;
}

// ---- entries

TEST_F(IntelGtt, EntryFormats)
{
    struct {
        gfx_chip c;
        u64 table;
        unsigned int flags;
        dma_addr_t addr;
        u32 want;
    } rows[] = {
        // the plain format: address bits 12-31, valid; cached user memory adds bits 1-2
        {{"915G", 0x2582, 0x2580, 0, 0, 0, 256 * MiB, 0, 0}, BAR3, 0, 0x12345000, 0x12345001},
        {{"915G", 0x2582, 0x2580, 0, 0, 0, 256 * MiB, 0, 0}, BAR3, AGP_USER_CACHED_MEMORY, 0x12345000, 0x12345007},
        {{"915G", 0x2582, 0x2580, 0, 0, 0, 256 * MiB, 0, 0}, BAR3, AGP_DCACHE_MEMORY, 0x12345000, 0x12345001},
        {{"915G", 0x2582, 0x2580, 0, 0, 0, 256 * MiB, 0, 0}, BAR3, 0, 0x512345000ull, 0x12345001},
        // gen 1's local video memory
        {{"i810", 0x7121, 0x7120, 0, 1u << 16, 0, 0, 0, 0}, BAR1 + 0x10000, AGP_DCACHE_MEMORY, 0x7000, 0x7003},
        {{"i810", 0x7121, 0x7120, 0, 1u << 16, 0, 0, 0, 0}, BAR1 + 0x10000, AGP_USER_CACHED_MEMORY, 0x7000,
         0x7007},
        // the wide format: address bits 32-35 in entry bits 4-7
        {{"G33", 0x29C2, 0x29C0, 0, 0, 0, 256 * MiB, 0, 0}, BAR3, 0, 0xA12345000ull, 0x123450A1},
        {{"G41", 0x2E32, 0x2E30, 0, 0, 0, 256 * MiB, 0, 0}, BAR0 + 2 * MiB, AGP_USER_CACHED_MEMORY,
         0xF9ABCD000ull, 0x9ABCD0F7},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.c.name);
        reset();
        build(r.c);
        ASSERT_EQ(intel_gmch_probe(&hb->dev, &gfx->dev, nullptr), 1) << m.log;
        struct scatterlist sg[2];
        sg_init_table(sg, 2);
        sg[0].dma_address = r.addr;
        sg[0].dma_length = 2 * 4096;
        sg[1].dma_address = r.addr + 0x10000;
        sg[1].dma_length = 4096;
        struct sg_table st = {sg, 2, 2};
        intel_gtt_insert_sg_entries(&st, 5, r.flags);
        EXPECT_EQ(mem32(r.table + 5 * 4), r.want);
        EXPECT_EQ(mem32(r.table + 6 * 4), r.want + 0x1000);
        EXPECT_EQ(mem32(r.table + 7 * 4), r.want + 0x10000);
        EXPECT_EQ(mem32(r.table + 8 * 4), 0u);
        u32 before = mem32(r.table + 4 * 4);
        intel_gtt_clear_range(5, 3);
        u32 scratch = mem32(r.table + 5 * 4);
        EXPECT_EQ(scratch & 0xFFF, 1u);
        EXPECT_EQ(mem32(r.table + 7 * 4), scratch);
        EXPECT_EQ(mem32(r.table + 4 * 4), before);
        intel_gmch_remove();
        EXPECT_EQ(m.live_maps, 0);
    }
}

TEST_F(IntelGtt, GraphicsDriverRangesStopAtTheTable)
{
    // A 915G with 64 MiB behind BAR 2: 16384 entries, the table in BAR 3
    // with made-up memory right after it that must stay untouched.
    build({"915G", 0x2582, 0x2580, 0, 0, 0, 64 * MiB, 0, 0});
    ASSERT_EQ(intel_gmch_probe(&hb->dev, &gfx->dev, nullptr), 1) << m.log;
    constexpr u64 past = BAR3 + 16384 * 4;
    set_mem32(past, 0x5A5A5A5A);
    intel_gtt_clear_range(16380, 100);
    intel_gtt_clear_range(20000, 1);
    EXPECT_EQ(mem32(past), 0x5A5A5A5Au);
    u32 scratch = mem32(past - 4);
    EXPECT_EQ(scratch & 1, 1u);
    struct scatterlist sg[1];
    sg_init_table(sg, 1);
    sg[0].dma_address = 0x100000;
    sg[0].dma_length = 8 * 4096;
    struct sg_table st = {sg, 1, 1};
    intel_gtt_insert_sg_entries(&st, 16382, 0);
    EXPECT_EQ(mem32(past - 8), 0x100001u);
    EXPECT_EQ(mem32(past - 4), 0x101001u);
    EXPECT_EQ(mem32(past), 0x5A5A5A5Au);
    intel_gmch_remove();
    // Without a chip there is nothing to write and nothing to enable.
    intel_gtt_clear_range(0, 1);
    intel_gtt_insert_sg_entries(&st, 0, 0);
    EXPECT_FALSE(intel_enable_gtt());
    intel_gtt_chipset_flush();
}

// ---- the fake-AGP bridge's blocks

struct agp_memory *block(struct agp_bridge_data *b, size_t pages, u32 type)
{
    struct agp_memory *mem = b->driver->alloc_by_type(pages, static_cast<int>(type));
    if (mem)
        mem->bridge = b;
    return mem;
}

TEST_F(IntelGtt, FirstInsertClearsPastStolenMemory)
{
    // 32 MiB of local memory on the 830M: the first 8192 entries keep what
    // the firmware wrote, the rest of the 64 MiB aperture gets the scratch page.
    build({"830M", 0x3577, 0x3575, 0x0011, 0, 0, 0, 0x28, 0});
    for (unsigned int i = 0; i < 16384; i++)
        set_mem32(BAR1 + 0x10000 + i * 4, 0xAAAA0001);
    ASSERT_EQ(probe(), 0) << m.log;
    struct agp_bridge_data *b = bridge();
    struct agp_memory *p = block(b, 1, AGP_PHYS_MEMORY);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(b->driver->insert_memory(p, 9000, AGP_PHYS_MEMORY), 0);
    u64 t = BAR1 + 0x10000;
    EXPECT_EQ(mem32(t + 8191 * 4), 0xAAAA0001u);
    u32 scratch = mem32(t + 8192 * 4);
    EXPECT_NE(scratch, 0xAAAA0001u);
    EXPECT_EQ(mem32(t + 16383 * 4), scratch);
    EXPECT_EQ(mem32(t + 9000 * 4), p->physical | 1);
    // Later inserts leave the others alone.
    set_mem32(t + 10000 * 4, scratch); // as cleared
    EXPECT_EQ(b->driver->remove_memory(p, 9000, AGP_PHYS_MEMORY), 0);
    EXPECT_EQ(mem32(t + 9000 * 4), scratch);
    set_mem32(t + 8192 * 4, 0);
    EXPECT_EQ(b->driver->insert_memory(p, 9000, AGP_PHYS_MEMORY), 0);
    EXPECT_EQ(mem32(t + 8192 * 4), 0u);
    b->driver->remove_memory(p, 9000, AGP_PHYS_MEMORY);
    b->driver->free_by_type(p);
    remove();
    EXPECT_EQ(m.live_pages, 0);
    EXPECT_EQ(m.live_keys, 0);
}

TEST_F(IntelGtt, InsertAndRemoveRefusals)
{
    build({"945G", 0x2772, 0x2770, 0x0010, 0, 0, 128 * MiB, 0, 0});
    ASSERT_EQ(probe(), 0) << m.log;
    struct agp_bridge_data *b = bridge();
    struct agp_memory *p = block(b, 4, AGP_PHYS_MEMORY);
    ASSERT_NE(p, nullptr);
    // The firmware's entries for its 1 MiB of stolen memory.
    for (unsigned int i = 0; i < 256; i++)
        set_mem32(BAR3 + i * 4, 0x07F00001u + (i << 12));
    struct {
        off_t pg_start;
        int type;
        u32 block_type;
        int want;
    } rows[] = {
        {-1, AGP_PHYS_MEMORY, AGP_PHYS_MEMORY, -EINVAL},
        {-4, AGP_PHYS_MEMORY, AGP_PHYS_MEMORY, -EINVAL},
        {32765, AGP_PHYS_MEMORY, AGP_PHYS_MEMORY, -EINVAL},       // past the last entry
        {100, 0, AGP_PHYS_MEMORY, -EINVAL},                       // not the block's type
        {100, 3, 3, -EINVAL},                                     // a type the gfx_chip refuses
        {100, AGP_USER_MEMORY + 5, AGP_USER_MEMORY + 5, -EINVAL}, // nor this one
    };
    for (const auto &r : rows) {
        p->type = r.block_type;
        EXPECT_EQ(b->driver->insert_memory(p, r.pg_start, r.type), r.want) << r.pg_start << " " << r.type;
    }
    p->type = AGP_PHYS_MEMORY;
    EXPECT_EQ(b->driver->remove_memory(p, -1, AGP_PHYS_MEMORY), -EINVAL);
    EXPECT_EQ(b->driver->remove_memory(p, 32766, AGP_PHYS_MEMORY), -EINVAL);
    // Only the first insert's clearing of the range past stolen memory
    // touched the table: nothing was written for a refused insert.
    u32 scratch = mem32(BAR3 + 256 * 4);
    EXPECT_NE(scratch, 0u);
    EXPECT_EQ(mem32(BAR3 + 255 * 4), 0x07F00001u + (255u << 12));
    for (unsigned int i = 256; i < 32768; i++)
        if (mem32(BAR3 + i * 4) != scratch)
            ADD_FAILURE() << "entry " << i;
    // Over a used entry: busy, and the table stays.
    EXPECT_EQ(b->driver->insert_memory(p, 32764, AGP_PHYS_MEMORY), 0);
    struct agp_memory *q = block(b, 1, AGP_PHYS_MEMORY);
    EXPECT_EQ(b->driver->insert_memory(q, 32767, AGP_PHYS_MEMORY), -EBUSY);
    EXPECT_EQ(mem32(BAR3 + 32767 * 4), (p->physical + 3 * 4096) | 1);
    EXPECT_EQ(b->driver->insert_memory(q, 10, AGP_PHYS_MEMORY), -EBUSY); // firmware's stolen entry
    b->driver->remove_memory(p, 32764, AGP_PHYS_MEMORY);
    b->driver->free_by_type(p);
    b->driver->free_by_type(q);
    remove();
    EXPECT_EQ(m.live_pages, 0);
    EXPECT_EQ(m.uc_pages, 0);
}

TEST_F(IntelGtt, BlocksByType)
{
    // The i810 with its 4 MB of local memory: the one local block of 1024
    // pages, physical blocks of 1 and 4 pages, nothing else.
    build({"i810", 0x7121, 0x7120, 0, 1u << 16, 0, 0, 0, 1});
    ASSERT_EQ(probe(), 0) << m.log;
    struct agp_bridge_data *b = bridge();
    int pages = m.live_pages;

    EXPECT_EQ(block(b, 1023, AGP_DCACHE_MEMORY), nullptr);
    struct agp_memory *local = block(b, 1024, AGP_DCACHE_MEMORY);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->pages, nullptr);
    EXPECT_EQ(local->num_scratch_pages, 0);
    EXPECT_EQ(m.live_pages, pages);
    int flushes = m.cache_flushes;
    EXPECT_EQ(b->driver->insert_memory(local, 0, AGP_DCACHE_MEMORY), 0);
    EXPECT_EQ(m.cache_flushes, flushes + 1);
    EXPECT_EQ(mem32(BAR1 + 0x10000), 0x3u);
    EXPECT_EQ(mem32(BAR1 + 0x10000 + 1023 * 4), (1023u << 12) | 3);
    EXPECT_EQ(b->driver->insert_memory(local, 1, AGP_DCACHE_MEMORY), -EINVAL);
    EXPECT_EQ(b->driver->insert_memory(local, -1, AGP_DCACHE_MEMORY), -EINVAL);
    EXPECT_EQ(b->driver->remove_memory(local, 0, AGP_DCACHE_MEMORY), 0);

    EXPECT_EQ(block(b, 3, AGP_PHYS_MEMORY), nullptr);
    EXPECT_EQ(block(b, 2, AGP_PHYS_MEMORY), nullptr);
    EXPECT_EQ(block(b, 1, 5), nullptr);
    int counted = atomic_read(&b->current_memory_agp);
    struct agp_memory *one = block(b, 1, AGP_PHYS_MEMORY);
    struct agp_memory *four = block(b, 4, AGP_PHYS_MEMORY);
    ASSERT_TRUE(one && four);
    EXPECT_EQ(atomic_read(&b->current_memory_agp), counted + 2);
    EXPECT_EQ(four->page_count, 4u);
    EXPECT_EQ(four->num_scratch_pages, 4);
    EXPECT_EQ(four->physical, page_to_phys(four->pages[0]));
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(page_to_phys(four->pages[i]), four->physical + i * 4096u);
    EXPECT_EQ(m.uc_pages, 1 + 1 + 4); // the scratch page too
    EXPECT_EQ(b->driver->insert_memory(four, 2000, AGP_PHYS_MEMORY), 0);
    EXPECT_EQ(mem32(BAR1 + 0x10000 + 2003 * 4), (four->physical + 3 * 4096) | 1);
    b->driver->remove_memory(four, 2000, AGP_PHYS_MEMORY);
    b->driver->free_by_type(local);
    b->driver->free_by_type(one);
    b->driver->free_by_type(four);
    EXPECT_EQ(atomic_read(&b->current_memory_agp), counted);
    EXPECT_EQ(m.uc_pages, 1);
    EXPECT_EQ(m.live_pages, pages);
    remove();
    EXPECT_EQ(m.live_pages, 0);
    EXPECT_EQ(m.live_keys, 0);
}

TEST_F(IntelGtt, FourPageBlockThatCannotBeUncachedIsRefused)
{
    build({"855GM", 0x3582, 0x3580, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(probe(), 0) << m.log;
    int pages = m.live_pages;
    m.fail_uc = true;
    EXPECT_EQ(block(bridge(), 4, AGP_PHYS_MEMORY), nullptr);
    EXPECT_EQ(m.live_pages, pages);
    m.fail_uc = false;
    remove();
}

// ---- chipset flushes and the flush page

TEST_F(IntelGtt, I830FlushPollsUntilTheChipIsDone)
{
    for (int clears_after : {3, -1}) {
        reset();
        build({"845G", 0x2562, 0x2560, 0, 0, 0, 0, 0, 0});
        ASSERT_EQ(intel_gmch_probe(&hb->dev, &gfx->dev, nullptr), 1);
        // The bit stays set until the gfx_chip clears it (or never does).
        m.hic_reg = m.memory[BAR1].data() + 0x70;
        m.hic_clears_after = clears_after;
        int wb = m.wbinvds;
        intel_gtt_chipset_flush();
        EXPECT_EQ(m.wbinvds, wb + 1);
        EXPECT_EQ(mem32(BAR1 + 0x70) & 0x7FFFFFFFu, 0u);
        EXPECT_EQ(m.delays, clears_after > 0 ? clears_after : 20000);
        intel_gmch_remove();
    }
}

struct flush_case {
    const char *what;
    gfx_chip c;
    u32 lo, hi; // the bridge's flush-page register(s) as the firmware left them
    bool fail_alloc, fail_claim, fail_map;
    bool mapped;
    u64 page;
    bool released;
};

class IntelGttFlushPage : public IntelGtt, public ::testing::WithParamInterface<flush_case> {};

TEST_P(IntelGttFlushPage, PlacedClaimedAndGivenBack)
{
    const flush_case &k = GetParam();
    build(k.c);
    bool wide = k.c.gpu != 0x2582;
    int reg = wide ? 0x70 : 0x60;
    hb->put(reg, 4, k.lo);
    if (wide)
        hb->put(0x74, 4, k.hi);
    add_memory(0x1F0000000ull, 4096);
    m.fail_alloc_resource = k.fail_alloc;
    m.fail_request_resource = k.fail_claim;
    if (k.fail_map)
        m.fail_ioremap_at = 1;
    ASSERT_EQ(intel_gmch_probe(&hb->dev, &gfx->dev, nullptr), 1) << m.log;

    if (k.lo & 1) {
        EXPECT_TRUE(hb->writes.empty());
    } else if (!k.fail_alloc) {
        // A placed page is written enabled, the high half first.
        ASSERT_GE(hb->writes.size(), wide ? 2u : 1u);
        if (wide) {
            EXPECT_EQ(hb->writes[0], (cfg_write{0x74, 4, 0}));
            EXPECT_EQ(hb->writes[1], (cfg_write{0x70, 4, static_cast<u32>(FLUSH_PAGE) | 1}));
        } else {
            EXPECT_EQ(hb->writes[0], (cfg_write{0x60, 4, static_cast<u32>(FLUSH_PAGE) | 1}));
        }
    }
    EXPECT_EQ(logged("can't ioremap flush page - no chipset flushing"), k.fail_map) << m.log;
    if (k.mapped) {
        set_mem32(k.page, 0);
        intel_gtt_chipset_flush();
        EXPECT_EQ(mem32(k.page), 1u);
    } else {
        intel_gtt_chipset_flush(); // nothing to write, nothing breaks
    }
    m.released.clear();
    intel_gmch_remove();
    EXPECT_EQ(m.released.size(), k.released ? 1u : 0u);
    EXPECT_EQ(m.live_maps, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntelGttFlushPage,
    ::testing::Values(
        flush_case{"915 placed", {"915G", 0x2582, 0x2580, 0, 0, 0, 256 * MiB, 0, 0}, 0, 0, false, false, false,
                   true, FLUSH_PAGE, true},
        flush_case{"G33 placed", {"G33", 0x29C2, 0x29C0, 0, 0, 0, 256 * MiB, 0, 0}, 0, 0, false, false, false,
                   true, FLUSH_PAGE, true},
        flush_case{"965 firmware's", {"965G", 0x29A2, 0x29A0, 0, 0, 0, 64 * MiB, 0, 0}, 0xF0000001u, 0x1, false,
                   false, false, true, 0x1F0000000ull, true},
        flush_case{"915 firmware's, reserved", {"915G", 0x2582, 0x2580, 0, 0, 0, 256 * MiB, 0, 0}, 0xF0000001u, 0,
                   false, true, false, true, FLUSH_PAGE, false},
        flush_case{"no room", {"G41", 0x2E32, 0x2E30, 0, 0, 0, 256 * MiB, 0, 0}, 0, 0, true, false, false, false,
                   0, false},
        flush_case{"unmappable", {"G41", 0x2E32, 0x2E30, 0, 0, 0, 256 * MiB, 0, 0}, 0, 0, false, false, true,
                   false, 0, true}),
    [](const ::testing::TestParamInfo<flush_case> &i) {
        std::string n = i.param.what;
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

// ---- the bridges with an AGP port

struct table_case {
    u16 device;
    const char *name;
    int size_reg_width;   // 2: the 440's word, 1: a byte
    u32 size_value;       // what the firmware left in 0xB4
    int aperture_mb;
    std::vector<cfg_write> configure;
    std::vector<cfg_write> cleanup;
    bool tlb_8xx, tlb_440;
};

class IntelAgpTables : public IntelGtt, public ::testing::WithParamInterface<table_case> {};

TEST_P(IntelAgpTables, ConfigureFlushCleanup)
{
    const table_case &k = GetParam();
    hb = add_function(HB, 0x8086, k.device, 0x06000000);
    hb->put(PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
    hb->put(PCI_CAPABILITY_LIST, 1, 0xA0);
    hb->put(0xA0, 1, PCI_CAP_ID_AGP);
    hb->put(0xA4, 4, 0x1F000203);
    hb->put(0xB4, k.size_reg_width, k.size_value);
    hb->put(0x50, 2, 0xFF00);
    hb->put(0xB8, 4, 0xE0000000u);
    set_bar(gfx = hb, 0, 0xD0000000, 256 * MiB);
    ASSERT_EQ(probe(), 0) << m.log;
    struct agp_bridge_data *b = bridge();
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(logged((std::string("Intel ") + k.name + " Chipset").c_str())) << m.log;
    EXPECT_EQ(b->mode, 0x1F000203u);
    EXPECT_EQ(b->gart_bus_addr, 0xD0000000ul);
    EXPECT_EQ(static_cast<const struct aper_size_info_common *>(b->current_size)->size, k.aperture_mb);
    EXPECT_TRUE(b->driver->needs_scratch_page);
    EXPECT_EQ(b->driver->masks[0].mask, 0x17ul);
    EXPECT_EQ(hb->writes, k.configure);

    hb->writes.clear();
    b->driver->tlb_flush(nullptr);
    if (k.tlb_440)
        EXPECT_EQ(hb->writes, (std::vector<cfg_write>{{0xB0, 4, 0x2200}, {0xB0, 4, 0x2280}}));
    else if (k.tlb_8xx)
        EXPECT_EQ(hb->writes, (std::vector<cfg_write>{{0xB0, 4, 0}, {0xB0, 4, 0x80}}));
    else
        EXPECT_TRUE(hb->writes.empty());

    hb->writes.clear();
    remove();
    EXPECT_EQ(hb->writes, k.cleanup);
}

constexpr u32 GATT = 0x00100000;

INSTANTIATE_TEST_SUITE_P(
    Chipsets, IntelAgpTables,
    ::testing::Values(
        table_case{0x7180, "440LX", 2, 0x38, 32,
                   {{0xB4, 2, 0x38}, {0xB8, 4, GATT}, {0xB0, 4, 0x2280}, {0x50, 2, 0xFB00}, {0x92, 1, 7}},
                   {{0x50, 2, 0xF900}, {0xB4, 2, 0x38}}, false, true},
        table_case{0x7190, "440BX", 2, 0x3F, 4,
                   {{0xB4, 2, 0x3F}, {0xB8, 4, GATT}, {0xB0, 4, 0x2280}, {0x50, 2, 0xFB00}, {0x92, 1, 7}},
                   {{0x50, 2, 0xF900}, {0xB4, 2, 0x3F}}, false, true},
        table_case{0x1130, "i815", 1, 0xF8, 32,
                   {{0xB4, 1, 8}, {0xB8, 4, 0xE0000000u | GATT}, {0xB0, 4, 0}, {0x51, 1, 0xFF}},
                   {{0x50, 2, 0xFD00}, {0xB4, 1, 8}}, true, false},
        table_case{0x2501, "i820", 1, 0x30, 64, {{0xB4, 1, 0x30}, {0xB8, 4, GATT}, {0xB0, 4, 0}, {0x51, 1, 0xFF}, {0xC8, 2, 0x1C}},
                   {{0x51, 1, 0xFD}, {0xB4, 1, 0x30}}, false, false},
        table_case{0x3575, "830M", 1, 0x38, 32,
                   {{0xB4, 1, 0x38}, {0xB8, 4, GATT}, {0xB0, 4, 0}, {0x50, 2, 0xFF00}, {0x92, 2, 0x1C}},
                   {{0x50, 2, 0xFD00}, {0xB4, 1, 0x38}}, true, false},
        table_case{0x1A21, "i840", 1, 0x00, 256,
                   {{0xB4, 1, 0x00}, {0xB8, 4, GATT}, {0xB0, 4, 0}, {0x50, 2, 0xFF00}, {0xC8, 2, 0xC000}},
                   {{0x50, 2, 0xFD00}, {0xB4, 1, 0x00}}, true, false},
        table_case{0x2570, "865", 1, 0x3E, 8, {{0xB4, 1, 0x3E}, {0xB8, 4, GATT}, {0xB0, 4, 0}, {0x51, 1, 0xFF}, {0xC8, 2, 0x1C}},
                   {{0x50, 2, 0xFD00}, {0xB4, 1, 0x3E}}, true, false},
        table_case{0x2530, "i850", 1, 0x3C, 16,
                   {{0xB4, 1, 0x3C}, {0xB8, 4, GATT}, {0xB0, 4, 0}, {0x50, 2, 0xFF00}, {0xC8, 2, 0x1C}},
                   {{0x50, 2, 0xFD00}, {0xB4, 1, 0x3C}}, true, false},
        table_case{0x2531, "i860", 1, 0x20, 128,
                   {{0xB4, 1, 0x20}, {0xB8, 4, GATT}, {0xB0, 4, 0}, {0x50, 2, 0xFF00}, {0xC8, 2, 0xF700}},
                   {{0x50, 2, 0xFD00}, {0xB4, 1, 0x20}}, true, false},
        table_case{0x255D, "E7205", 1, 0x38, 32, {{0xB4, 1, 0x38}, {0xB8, 4, GATT}, {0xB0, 4, 0}, {0x50, 2, 0xFF00}},
                   {{0x50, 2, 0xFD00}, {0xB4, 1, 0x38}}, true, false}),
    [](const ::testing::TestParamInfo<table_case> &i) { return std::to_string(i.index) + "_" + std::to_string(i.param.device); });

TEST_F(IntelGtt, I845ResumeRestoresTheApertureBase)
{
    hb = add_function(HB, 0x8086, 0x1A30, 0x06000000);
    hb->put(0xB4, 1, 0x38);
    set_bar(hb, 0, 0xD0000000, 32 * MiB);
    ASSERT_EQ(probe(), 0) << m.log;
    EXPECT_EQ(bridge()->apbase_config, 0xD0000000u);
    EXPECT_EQ(std::count_if(hb->writes.begin(), hb->writes.end(), [](const cfg_write &w) { return w.where == 0x10; }),
              0);
    hb->put(0x10, 4, 0);
    hb->writes.clear();
    EXPECT_EQ(agp_intel_resume(&hb->dev), 0);
    EXPECT_EQ(hb->get(0x10, 4), 0xD0000000u);
    remove();
}

TEST_F(IntelGtt, I815TableAbove512MiBRefused)
{
    hb = add_function(HB, 0x8086, 0x1130, 0x06000000);
    hb->put(0xB4, 1, 0x08);
    set_bar(hb, 0, 0xD0000000, 64 * MiB);
    m.gatt_bus_addr = 0x20000000;
    EXPECT_EQ(probe(), -EINVAL);
    EXPECT_TRUE(logged("gatt bus addr too high")) << m.log;
    EXPECT_EQ(hb->get(0xB8, 4), 0u);
    EXPECT_EQ(agp_bridge, nullptr);
}

TEST_F(IntelGtt, ProbeRefusals)
{
    struct {
        const char *what;
        u16 device;
        bool cap;
        bool unplaced, fail_assign, fail_enable;
        int want;
        const char *line; // null: no line at all
    } rows[] = {
        {"the pc's bridge", 0x1237, false, false, false, false, -ENODEV, nullptr},
        {"the q35's bridge", 0x29C0, false, false, false, false, -ENODEV, nullptr},
        {"an IGP bridge with a port", 0x2E30, true, false, false, false, -ENODEV,
         "unsupported Intel chipset [8086/2e30]"},
        {"aperture not placed", 0x7190, true, true, true, false, -ENODEV, "can't assign resource 0"},
        {"not enabled", 0x7190, true, false, false, true, -ENODEV, "can't enable PCI device"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        reset();
        hb = add_function(HB, 0x8086, r.device, 0x06000000);
        if (r.cap) {
            hb->put(PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
            hb->put(PCI_CAPABILITY_LIST, 1, 0xA0);
            hb->put(0xA0, 1, PCI_CAP_ID_AGP);
        }
        set_bar(hb, 0, r.unplaced ? 0 : 0xD0000000, 32 * MiB);
        m.fail_assign = r.fail_assign;
        m.fail_enable = r.fail_enable;
        EXPECT_EQ(probe(), r.want);
        if (r.line) {
            EXPECT_TRUE(logged(r.line)) << m.log;
        } else {
            EXPECT_EQ(m.log, "");
        }
        EXPECT_EQ(m.agp_adds, 0);
        EXPECT_EQ(agp_bridge, nullptr);
        EXPECT_EQ(bridge(), nullptr);
    }
    // A placed aperture is assigned only when it has no address.
    reset();
    hb = add_function(HB, 0x8086, 0x7190, 0x06000000);
    hb->put(0xB4, 2, 0x38);
    set_bar(hb, 0, 0, 32 * MiB);
    EXPECT_EQ(probe(), 0) << m.log;
    EXPECT_EQ(bridge()->gart_bus_addr, 0xE0000000ul);
    remove();
}

} // namespace
