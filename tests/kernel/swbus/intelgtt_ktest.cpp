// Intel host bridges on the software PCI bus.  A G41 host bridge with its
// graphics function becomes the fake-AGP bridge over a translation table
// that lives in the graphics function's register BAR (reserved RAM, so the
// suite reads and seeds it like the chip would hold it); an 845 bridge with
// a real AGP port runs its register programme over the core's flat table;
// bridges the driver does not serve are refused.  Each case puts its
// functions on the bus and takes them off again.
#include <tovix/agp_backend.h>
#include <tovix/errno.h>
#include <tovix/intel-gtt.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/kernel.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/pci_swbus.h>
#include <tovix/scatterlist.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "../../../drivers/char/agp/agp.h"
#include "../../../drivers/char/agp/intel-agp.h"

namespace {

constexpr unsigned int HB = PCI_DEVFN(0, 0);
constexpr unsigned int GFX = PCI_DEVFN(2, 0);

// The G41's registers, as the graphics driver's documentation names them.
constexpr unsigned int PGETBL_CTL = 0x2020;
constexpr unsigned int PGETBL_CTL2 = 0x20C4;
constexpr unsigned int GFX_FLSH_CNTL = 0x2170;
constexpr unsigned long GTT_OFFSET = 2 * 1024 * 1024;
constexpr u32 REGS_SIZE = 4 * 1024 * 1024;
constexpr u32 APERTURE = 32 * 1024 * 1024;

// Graphics control: a 1.5 MiB table (size field 0xA) and 1 MiB stolen (0x10).
constexpr u16 GMCH_CTRL = 0x0A10;
constexpr unsigned int TOTAL = 1536 * 1024 / 4;
constexpr unsigned int MAPPABLE = APERTURE / 4096;
constexpr unsigned int STOLEN_ENTRIES = 256;
// What the firmware left in the page-table control: a base, a 512 KiB size
// field, enabled.
constexpr u32 PGETBL_FIRMWARE = 0x0DF00001;
constexpr u32 PGETBL_WANT = (PGETBL_FIRMWARE & ~0xFu) | 0xA;
// An entry of the stolen memory the firmware mapped.
constexpr u32 STOLEN_ENTRY(unsigned int i) { return 0x0DE00001u + (i << 12); }

struct g41 {
    struct pci_dev *gfx = nullptr;
    struct pci_dev *hb = nullptr;
    u8 __iomem *regs = nullptr;
    u32 __iomem *gtt = nullptr;
    struct agp_bridge_data *bridge = nullptr;
};

void gfx_config(u8 *cfg)
{
    pci_swbus_cfg_put(cfg, PCI_VENDOR_ID, 2, 0x8086);
    pci_swbus_cfg_put(cfg, PCI_DEVICE_ID, 2, 0x2E32);
    pci_swbus_cfg_put(cfg, PCI_CLASS_REVISION, 4, 0x03000003);
    pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_0, 4, PCI_SWBUS_BAR_MEM32(REGS_SIZE));
    pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_2, 4, PCI_SWBUS_BAR_MEM32_PREF(APERTURE));
}

void bridge_config(u8 *cfg, u16 device, bool agp_cap)
{
    pci_swbus_cfg_put(cfg, PCI_VENDOR_ID, 2, 0x8086);
    pci_swbus_cfg_put(cfg, PCI_DEVICE_ID, 2, device);
    pci_swbus_cfg_put(cfg, PCI_CLASS_REVISION, 4, 0x06000002);
    if (agp_cap) {
        pci_swbus_cfg_put(cfg, PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
        pci_swbus_cfg_put(cfg, PCI_CAPABILITY_LIST, 1, 0xA0);
        pci_swbus_cfg_put(cfg, 0xA0, 1, PCI_CAP_ID_AGP);
        pci_swbus_cfg_put(cfg, 0xA2, 1, 0x20);
        pci_swbus_cfg_put(cfg, 0xA4, 4, 0x1F000217);
    }
}

u32 gtt_entry(const g41 &g, unsigned int i) { return readl(g.gtt + i); }
u32 reg(const g41 &g, unsigned int r) { return readl(g.regs + r); }

// The graphics function first, its register file seeded as the firmware
// leaves it, then the bridge, whose driver probes as it is added.
int add_g41(g41 *g, const char **log)
{
    u8 cfg[256] = {};
    gfx_config(cfg);
    g->gfx = pci_swbus_add_function(GFX, cfg, sizeof(cfg));
    if (IS_ERR(g->gfx)) {
        g->gfx = nullptr;
        return -ENODEV;
    }
    g->regs = static_cast<u8 __iomem *>(ioremap_nocache(pci_resource_start(g->gfx, 0), REGS_SIZE));
    if (!g->regs)
        return -ENOMEM;
    g->gtt = reinterpret_cast<u32 __iomem *>(g->regs + GTT_OFFSET);
    writel(PGETBL_FIRMWARE, g->regs + PGETBL_CTL);
    writel(0x3, g->regs + PGETBL_CTL2);
    writel(0xFFFF, g->regs + GFX_FLSH_CNTL);
    for (unsigned int i = 0; i < STOLEN_ENTRIES; i++)
        writel(STOLEN_ENTRY(i), g->gtt + i);

    u8 hcfg[256] = {};
    bridge_config(hcfg, 0x2E30, false);
    pci_swbus_cfg_put(hcfg, 0x52, 2, GMCH_CTRL);
    ktest_capture_begin();
    g->hb = pci_swbus_add_function(HB, hcfg, sizeof(hcfg));
    *log = ktest_capture_end();
    if (IS_ERR(g->hb)) {
        g->hb = nullptr;
        return -ENODEV;
    }
    g->bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(g->hb));
    return g->bridge ? 0 : -ENODEV;
}

void remove_g41(g41 *g)
{
    if (g->hb)
        pci_swbus_remove_function(HB);
    if (g->regs)
        iounmap(g->regs);
    if (g->gfx)
        pci_swbus_remove_function(GFX);
    *g = g41{};
}

// The memory region named `name` anywhere under `root`.
struct resource *find_region(struct resource *root, const char *name)
{
    for (struct resource *r = root->child; r; r = r->sibling) {
        if (r->name && strcmp(r->name, name) == 0)
            return r;
        if (struct resource *c = find_region(r, name))
            return c;
    }
    return nullptr;
}

// Probe and configure: the lines, the table's size taken from graphics
// control, the page-table control and write-buffer flush the enable
// writes, the flush page placed and enabled, and the aperture.
void g41_probe_and_configure(ktest *t)
{
    g41 g;
    const char *log = nullptr;
    int err = add_g41(&g, &log);
    KT_EXPECT_EQ(t, err, 0);
    if (err) {
        remove_g41(&g);
        return;
    }
    KT_EXPECT(t, log && strstr(log, "Intel G41 Chipset"));
    KT_EXPECT(t, log && strstr(log, "detected gtt size: 1572864K total, 32768K mappable"));
    KT_EXPECT(t, log && strstr(log, "detected 1024K stolen memory"));
    char want[64];
    snprintf(want, sizeof(want), "AGP aperture is 32M @ 0x%lx",
             static_cast<unsigned long>(pci_resource_start(g.gfx, 2)));
    KT_EXPECT(t, log && strstr(log, want));

    KT_EXPECT(t, agp_bridge == g.bridge);
    KT_EXPECT_EQ(t, g.bridge->dev, g.hb);
    KT_EXPECT_EQ(t, g.bridge->gart_bus_addr, pci_resource_start(g.gfx, 2));
    KT_EXPECT_EQ(t, agp_num_entries(), MAPPABLE);
    KT_EXPECT(t, g.bridge->gatt_table == nullptr);

    // Size field replaced, the second control's enable cleared, the
    // firmware's enable bit dropped (this chip has none), the write
    // buffers flushed.
    KT_EXPECT_EQ(t, reg(g, PGETBL_CTL), PGETBL_WANT & ~1u);
    KT_EXPECT_EQ(t, reg(g, PGETBL_CTL2), 0x2);
    KT_EXPECT_EQ(t, reg(g, GFX_FLSH_CNTL), 0);

    // The flush page: high half first, then the low half with its enable.
    static struct pci_swbus_write w[PCI_SWBUS_LOG_SIZE];
    unsigned int n = pci_swbus_get_writes(HB, w, PCI_SWBUS_LOG_SIZE);
    int hi = -1, lo = -1;
    for (unsigned int i = 0; i < n && i < PCI_SWBUS_LOG_SIZE; i++) {
        if (w[i].where == 0x74 && w[i].size == 4)
            hi = static_cast<int>(i);
        if (w[i].where == 0x70 && w[i].size == 4)
            lo = static_cast<int>(i);
    }
    KT_EXPECT(t, hi >= 0 && lo > hi);
    u32 ifp = pci_swbus_peek(HB, 0x70, 4);
    KT_EXPECT_EQ(t, pci_swbus_peek(HB, 0x74, 4), 0);
    KT_EXPECT_EQ(t, ifp & 0xFFF, 1);
    phys_addr_t page = ifp & ~0xFFFu;
    KT_EXPECT(t, page >= PCI_SWBUS_MEM_BASE && page < PCI_SWBUS_MEM_BASE + PCI_SWBUS_MEM_SIZE);
    struct resource *r = find_region(&iomem_resource, "Intel Flush Page");
    KT_EXPECT(t, r && r->start == page && r->end == page + 4095);

    // A chipset flush writes the flush page.
    u32 __iomem *fp = static_cast<u32 __iomem *>(ioremap_nocache(page, 4096));
    KT_EXPECT(t, fp != nullptr);
    if (fp) {
        writel(0, fp);
        intel_gtt_chipset_flush();
        KT_EXPECT_EQ(t, readl(fp), 1);
        iounmap(fp);
    }

    size_t total = 0, stolen = 0;
    phys_addr_t base = 0;
    unsigned long end = 0;
    intel_gtt_get(&total, &stolen, &base, &end);
    KT_EXPECT_EQ(t, total, static_cast<size_t>(TOTAL) * 4096);
    KT_EXPECT_EQ(t, stolen, 1024 * 1024);
    KT_EXPECT_EQ(t, base, pci_resource_start(g.gfx, 2));
    KT_EXPECT_EQ(t, end, APERTURE);

    // Removal gives the flush page back and leaves the bridge to the next probe.
    remove_g41(&g);
    KT_EXPECT(t, find_region(&iomem_resource, "Intel Flush Page") == nullptr);
    KT_EXPECT(t, agp_bridge == nullptr);
}

// Binds and unbinds: the first bind points the mappable range past the
// stolen memory at the scratch page and leaves the firmware's entries; the
// bound pages' entries, cached user pages, physical blocks; every refusal
// leaves the table as it was.
void g41_binds_and_unbinds(ktest *t)
{
    g41 g;
    const char *log = nullptr;
    if (add_g41(&g, &log) != 0) {
        KT_EXPECT(t, false);
        remove_g41(&g);
        return;
    }
    struct agp_bridge_data *b = g.bridge;
    struct agp_memory *a = agp_allocate_memory(b, 3, AGP_NORMAL_MEMORY);
    struct agp_memory *c = agp_allocate_memory(b, 2, AGP_NORMAL_MEMORY);
    KT_EXPECT(t, a && c);
    if (!a || !c)
        goto out;

    KT_EXPECT_EQ(t, agp_bind_memory(a, 300), 0);
    {
        u32 scratch = gtt_entry(g, STOLEN_ENTRIES);
        KT_EXPECT_EQ(t, scratch & 0xFFF, 1);
        KT_EXPECT(t, scratch != 0);
        bool ok = true;
        for (unsigned int i = STOLEN_ENTRIES; i < MAPPABLE; i++)
            if ((i < 300 || i >= 303) && gtt_entry(g, i) != scratch)
                ok = false;
        KT_EXPECT(t, ok);
        for (unsigned int i = 0; i < STOLEN_ENTRIES; i++)
            if (gtt_entry(g, i) != STOLEN_ENTRY(i))
                ok = false;
        KT_EXPECT(t, ok);
        for (int i = 0; i < 3; i++)
            KT_EXPECT_EQ(t, gtt_entry(g, 300 + i), static_cast<u32>(page_to_phys(a->pages[i])) | 1);

        // Over the bound block, over the firmware's stolen memory: busy.
        KT_EXPECT_EQ(t, agp_bind_memory(c, 302), -EBUSY);
        KT_EXPECT_EQ(t, agp_bind_memory(c, STOLEN_ENTRIES - 1), -EBUSY);
        KT_EXPECT(t, !c->is_bound);
        KT_EXPECT_EQ(t, gtt_entry(g, 303), scratch);
        KT_EXPECT_EQ(t, gtt_entry(g, STOLEN_ENTRIES - 1), STOLEN_ENTRY(STOLEN_ENTRIES - 1));

        // Ranges before the table or past its last entry; a type the block lacks.
        struct {
            off_t pg_start;
            int type;
            int want;
        } refused[] = {
            {-1, 0, -EINVAL},
            {-2048, 0, -EINVAL},
            {static_cast<off_t>(TOTAL) - 1, 0, -EINVAL},
            {static_cast<off_t>(TOTAL), 0, -EINVAL},
            {400, 2, -EINVAL},
        };
        for (const auto &r : refused) {
            int got = b->driver->insert_memory(c, r.pg_start, r.type);
            if (got != r.want)
                ktest_fail(t, __FILE__, __LINE__, "insert at %ld type %d: %d", static_cast<long>(r.pg_start),
                           r.type, got);
        }
        KT_EXPECT_EQ(t, b->driver->remove_memory(c, -1, 0), -EINVAL);
        KT_EXPECT_EQ(t, agp_bind_memory(c, -1), -EINVAL);
        KT_EXPECT_EQ(t, gtt_entry(g, TOTAL - 1), 0);
        KT_EXPECT_EQ(t, gtt_entry(g, 303), scratch);

        // The last entries of the whole table take a block.
        KT_EXPECT_EQ(t, agp_bind_memory(c, TOTAL - 2), 0);
        KT_EXPECT_EQ(t, gtt_entry(g, TOTAL - 1), static_cast<u32>(page_to_phys(c->pages[1])) | 1);
        KT_EXPECT_EQ(t, agp_unbind_memory(c), 0);
        KT_EXPECT_EQ(t, gtt_entry(g, TOTAL - 1), scratch);

        KT_EXPECT_EQ(t, agp_unbind_memory(a), 0);
        for (int i = 0; i < 3; i++)
            KT_EXPECT_EQ(t, gtt_entry(g, 300 + i), scratch);
        // The entries a held are free again.
        KT_EXPECT_EQ(t, agp_bind_memory(c, 301), 0);
        KT_EXPECT_EQ(t, agp_unbind_memory(c), 0);

        // Cached user pages get the snooped entry.
        struct agp_memory *u = agp_allocate_memory(b, 2, AGP_USER_CACHED_MEMORY);
        KT_EXPECT(t, u != nullptr);
        if (u) {
            u->pages[0] = a->pages[0];
            u->pages[1] = a->pages[1];
            u->page_count = 2;
            KT_EXPECT_EQ(t, agp_bind_memory(u, 500), 0);
            KT_EXPECT_EQ(t, gtt_entry(g, 500), static_cast<u32>(page_to_phys(a->pages[0])) | 7);
            KT_EXPECT_EQ(t, gtt_entry(g, 501), static_cast<u32>(page_to_phys(a->pages[1])) | 7);
            KT_EXPECT_EQ(t, agp_unbind_memory(u), 0);
            KT_EXPECT_EQ(t, gtt_entry(g, 500), scratch);
            u->page_count = 0;
            agp_free_memory(u);
        }

        // Physical blocks: one page, four contiguous pages, and no other count.
        int before = atomic_read(&b->current_memory_agp);
        struct agp_memory *p1 = agp_allocate_memory(b, 1, AGP_PHYS_MEMORY);
        struct agp_memory *p4 = agp_allocate_memory(b, 4, AGP_PHYS_MEMORY);
        KT_EXPECT(t, agp_allocate_memory(b, 3, AGP_PHYS_MEMORY) == nullptr);
        KT_EXPECT(t, p1 && p4);
        if (p1 && p4) {
            KT_EXPECT_EQ(t, atomic_read(&b->current_memory_agp), before + 2);
            KT_EXPECT_EQ(t, p4->page_count, 4);
            KT_EXPECT_EQ(t, p4->physical, page_to_phys(p4->pages[0]));
            KT_EXPECT_EQ(t, page_to_phys(p4->pages[3]), page_to_phys(p4->pages[0]) + 3 * 4096);
            KT_EXPECT_EQ(t, agp_bind_memory(p4, 600), 0);
            for (int i = 0; i < 4; i++)
                KT_EXPECT_EQ(t, gtt_entry(g, 600 + i), (p4->physical + i * 4096u) | 1);
            KT_EXPECT_EQ(t, agp_bind_memory(p1, 604), 0);
            KT_EXPECT_EQ(t, gtt_entry(g, 604), p1->physical | 1);
        }
        agp_free_memory(p1); // unbinds first
        agp_free_memory(p4);
        KT_EXPECT_EQ(t, atomic_read(&b->current_memory_agp), before);
        for (int i = 600; i < 605; i++)
            KT_EXPECT_EQ(t, gtt_entry(g, i), scratch);
    }
out:
    agp_free_memory(a);
    agp_free_memory(c);
    remove_g41(&g);
}

// A graphics driver beside the fake-AGP bridge: its probe only counts, its
// scatter lists fill entries page by page, a cleared range points at the
// scratch page, and its remove leaves the bridge's table working.
void g41_graphics_driver(ktest *t)
{
    g41 g;
    const char *log = nullptr;
    if (add_g41(&g, &log) != 0) {
        KT_EXPECT(t, false);
        remove_g41(&g);
        return;
    }
    KT_EXPECT_EQ(t, intel_gmch_probe(g.hb, g.gfx, nullptr), 1);

    struct scatterlist sg[2];
    sg_init_table(sg, 2);
    sg[0].dma_address = 0x12345000ull;
    sg[0].dma_length = 2 * 4096;
    sg[1].dma_address = 0x9ABCD000ull | (0x3ull << 32); // above 4 GiB: bits 32-35 in 4-7
    sg[1].dma_length = 4096;
    struct sg_table st = {sg, 2, 2};
    intel_gtt_insert_sg_entries(&st, 1000, AGP_USER_MEMORY);
    KT_EXPECT_EQ(t, gtt_entry(g, 1000), 0x12345001u);
    KT_EXPECT_EQ(t, gtt_entry(g, 1001), 0x12346001u);
    KT_EXPECT_EQ(t, gtt_entry(g, 1002), 0x9ABCD031u);
    intel_gtt_insert_sg_entries(&st, 1010, AGP_USER_CACHED_MEMORY);
    KT_EXPECT_EQ(t, gtt_entry(g, 1012), 0x9ABCD037u);

    u32 before = gtt_entry(g, 999);
    intel_gtt_clear_range(1000, 3);
    u32 scratch = gtt_entry(g, 1000);
    KT_EXPECT_EQ(t, scratch & 0xFFF, 1);
    KT_EXPECT_EQ(t, gtt_entry(g, 1002), scratch);
    KT_EXPECT_EQ(t, gtt_entry(g, 999), before);
    KT_EXPECT_EQ(t, gtt_entry(g, 1010), 0x12345007u);
    intel_gtt_clear_range(1010, 3);

    intel_gmch_remove();
    struct agp_memory *a = agp_allocate_memory(g.bridge, 1, AGP_NORMAL_MEMORY);
    KT_EXPECT(t, a != nullptr);
    if (a) {
        KT_EXPECT_EQ(t, agp_bind_memory(a, 700), 0);
        KT_EXPECT_EQ(t, gtt_entry(g, 700), static_cast<u32>(page_to_phys(a->pages[0])) | 1);
        agp_free_memory(a);
    }
    remove_g41(&g);
}

// An 845 host bridge with an AGP port: the configure programme over the
// core's table, the TLB flush of a bind, and the cleanup.
void i845_registers(ktest *t)
{
    u8 cfg[256] = {};
    bridge_config(cfg, 0x1A30, true);
    pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_0, 4, PCI_SWBUS_BAR_MEM32_PREF(4 * 1024 * 1024));
    pci_swbus_cfg_put(cfg, 0xB4, 1, 0x3F); // 4 MB
    pci_swbus_cfg_put(cfg, 0x50, 2, 0x0400);
    pci_swbus_cfg_put(cfg, 0xB0, 4, 0x80);
    ktest_capture_begin();
    struct pci_dev *pdev = pci_swbus_add_function(HB, cfg, sizeof(cfg));
    const char *log = ktest_capture_end();
    KT_EXPECT(t, !IS_ERR(pdev));
    if (IS_ERR(pdev))
        return;
    auto *b = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
    KT_EXPECT(t, b != nullptr);
    KT_EXPECT(t, log && strstr(log, "Intel i845 Chipset"));
    char want[64];
    snprintf(want, sizeof(want), "AGP aperture is 4M @ 0x%lx",
             static_cast<unsigned long>(pci_resource_start(pdev, 0)));
    KT_EXPECT(t, log && strstr(log, want));
    if (!b) {
        pci_swbus_remove_function(HB);
        return;
    }
    KT_EXPECT_EQ(t, b->mode, 0x1F000217);
    KT_EXPECT_EQ(t, b->apbase_config, pci_resource_start(pdev, 0));
    KT_EXPECT_EQ(t, pci_swbus_peek(HB, 0xB4, 1), 0x3F);
    KT_EXPECT_EQ(t, pci_swbus_peek(HB, 0xB8, 4), b->gatt_bus_addr);
    KT_EXPECT_EQ(t, pci_swbus_peek(HB, 0xB0, 4), 0);
    KT_EXPECT_EQ(t, pci_swbus_peek(HB, 0x50, 2), 0x0600);
    KT_EXPECT_EQ(t, pci_swbus_peek(HB, 0xC8, 2), 0x1C);

    struct agp_memory *m = agp_allocate_memory(b, 2, AGP_NORMAL_MEMORY);
    KT_EXPECT(t, m != nullptr);
    if (m) {
        pci_swbus_clear_writes(HB);
        KT_EXPECT_EQ(t, agp_bind_memory(m, 10), 0);
        KT_EXPECT_EQ(t, readl(b->gatt_table + 10), static_cast<u32>(page_to_phys(m->pages[0])) | 0x17);
        KT_EXPECT_EQ(t, readl(b->gatt_table + 11), static_cast<u32>(page_to_phys(m->pages[1])) | 0x17);
        struct pci_swbus_write w[4];
        unsigned int n = pci_swbus_get_writes(HB, w, 4);
        KT_EXPECT_EQ(t, n, 2);
        KT_EXPECT(t, n == 2 && w[0].where == 0xB0 && !(w[0].val & 0x80) && w[1].where == 0xB0 &&
                         (w[1].val & 0x80));
        KT_EXPECT_EQ(t, b->driver->insert_memory(m, -1, 0), -EINVAL);
        agp_free_memory(m);
    }

    // Cleanup, by unbinding the driver while the function stays: the
    // aperture enable goes and the size found at probe comes back.
    pci_swbus_poke(HB, 0xB4, 1, 0x30);
    pci_swbus_clear_writes(HB);
    device_release_driver(&pdev->dev);
    KT_EXPECT_EQ(t, pci_swbus_peek(HB, 0x50, 2), 0x0400);
    u32 last = 0;
    KT_EXPECT_EQ(t, pci_swbus_count_writes(HB, 0xB4, 1, &last), 1);
    KT_EXPECT_EQ(t, last, 0x3F);
    KT_EXPECT(t, agp_bridge == nullptr);
    pci_swbus_remove_function(HB);
}

// Bridges the driver does not take: the machine's own host bridge (no
// capability, no graphics) quietly, an integrated-graphics bridge with an
// AGP capability but no graphics function with a warning.
void refused_bridges(ktest *t)
{
    struct pci_dev *host = pci_get_device(0x8086, 0x1237, nullptr);
    if (!host)
        host = pci_get_device(0x8086, 0x29C0, nullptr);
    KT_EXPECT(t, host != nullptr);
    if (host) {
        ktest_capture_begin();
        int err = agp_intel_probe(host, nullptr);
        const char *log = ktest_capture_end();
        KT_EXPECT_EQ(t, err, -ENODEV);
        KT_EXPECT(t, !log || !strstr(log, "Intel"));
        KT_EXPECT(t, agp_bridge == nullptr);
        pci_dev_put(host);
    }

    u8 cfg[256] = {};
    bridge_config(cfg, 0x2E30, true);
    ktest_capture_begin();
    struct pci_dev *pdev = pci_swbus_add_function(HB, cfg, sizeof(cfg));
    const char *log = ktest_capture_end();
    KT_EXPECT(t, !IS_ERR(pdev));
    KT_EXPECT(t, log && strstr(log, "unsupported Intel chipset [8086/2e30]"));
    if (!IS_ERR(pdev))
        KT_EXPECT(t, pci_get_drvdata(pdev) == nullptr);
    KT_EXPECT(t, agp_bridge == nullptr);
    pci_swbus_remove_function(HB);
}

} // namespace

KTEST_SUITE(swb_intelgtt, KTEST_CASE(g41_probe_and_configure), KTEST_CASE(g41_binds_and_unbinds),
            KTEST_CASE(g41_graphics_driver), KTEST_CASE(i845_registers), KTEST_CASE(refused_bridges));
