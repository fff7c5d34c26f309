// The software PCI bus itself: a function put on it is enumerated with
// its BARs placed in the reserved RAM (and a mapping of one reaches plain
// memory), its configuration space behaves as the bus promises, a driver
// binds to it and lets go at removal, and the block allocator never hands
// out what a BAR or another caller holds.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/pci_swbus.h>
#include <tovix/string.h>

namespace {

constexpr u16 TEST_VENDOR = 0x1b36;
constexpr u16 TEST_DEVICE = 0x7e57;
constexpr unsigned int DEVFN = PCI_DEVFN(3, 0);

// A function of class "other" (0xff) with a 4 KiB memory BAR, a 32-byte
// I/O BAR, a 1 MiB prefetchable 64-bit BAR, a 64 KiB ROM, a capability
// list and an error bit pending in its status.
void make_config(u8 *cfg)
{
    memset(cfg, 0, 256);
    pci_swbus_cfg_put(cfg, PCI_VENDOR_ID, 2, TEST_VENDOR);
    pci_swbus_cfg_put(cfg, PCI_DEVICE_ID, 2, TEST_DEVICE);
    pci_swbus_cfg_put(cfg, PCI_CLASS_REVISION, 4, 0xff000001);
    pci_swbus_cfg_put(cfg, PCI_STATUS, 2, PCI_STATUS_CAP_LIST | PCI_STATUS_DETECTED_PARITY);
    pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_0, 4, PCI_SWBUS_BAR_MEM32(0x1000));
    pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_1, 4, PCI_SWBUS_BAR_IO(32));
    pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_2, 4, PCI_SWBUS_BAR_MEM64(0x100000) | 0x8);
    pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_3, 4, PCI_SWBUS_BAR_MEM64_HI);
    pci_swbus_cfg_put(cfg, PCI_ROM_ADDRESS, 4, PCI_SWBUS_ROM(0x10000));
    pci_swbus_cfg_put(cfg, PCI_CAPABILITY_LIST, 1, 0x50);
    // A vendor capability at 0x50, the end of the list.
    pci_swbus_cfg_put(cfg, 0x50, 2, PCI_CAP_ID_VNDR);
    pci_swbus_cfg_put(cfg, PCI_INTERRUPT_PIN, 1, 0);
}

bool in_mem_block(const struct resource *r)
{
    return r->start >= PCI_SWBUS_MEM_BASE && r->end < PCI_SWBUS_MEM_BASE + PCI_SWBUS_MEM_SIZE && r->start < r->end;
}

u32 cfg32(struct pci_dev *dev, int where)
{
    u32 v = 0;
    pci_read_config_dword(dev, where, &v);
    return v;
}

void swb_bus_places_bars(ktest *t)
{
    u8 cfg[256];
    make_config(cfg);
    struct pci_dev *dev = pci_swbus_add_function(DEVFN, cfg, sizeof(cfg));
    KT_EXPECT(t, !IS_ERR(dev));
    if (IS_ERR(dev))
        return;
    KT_EXPECT_STREQ(t, dev_name(&dev->dev), "0001:00:03.0");
    KT_EXPECT(t, pci_swbus_owns(dev));
    struct pci_dev *found = pci_get_domain_bus_and_slot(PCI_SWBUS_DOMAIN, 0, DEVFN);
    KT_EXPECT(t, found == dev);
    pci_dev_put(found);
    KT_EXPECT_EQ(t, dev->vendor, TEST_VENDOR);
    KT_EXPECT_EQ(t, dev->class_, 0xff0000);

    const struct resource *r0 = &dev->resource[0], *r1 = &dev->resource[1], *r2 = &dev->resource[2];
    const struct resource *rom = &dev->resource[PCI_ROM_RESOURCE];
    KT_EXPECT(t, (r0->flags & IORESOURCE_MEM) && in_mem_block(r0) && r0->parent);
    KT_EXPECT_EQ(t, resource_size(r0), 0x1000);
    KT_EXPECT_EQ(t, r0->start & 0xfff, 0);
    KT_EXPECT_EQ(t, cfg32(dev, PCI_BASE_ADDRESS_0), (u32)r0->start);
    KT_EXPECT(t, (r1->flags & IORESOURCE_IO) && r1->parent);
    KT_EXPECT(t, r1->start >= PCI_SWBUS_IO_BASE && r1->end < PCI_SWBUS_IO_BASE + PCI_SWBUS_IO_SIZE);
    KT_EXPECT_EQ(t, resource_size(r1), 32);
    KT_EXPECT_EQ(t, cfg32(dev, PCI_BASE_ADDRESS_1), (u32)r1->start | PCI_BASE_ADDRESS_SPACE_IO);
    KT_EXPECT(t, (r2->flags & IORESOURCE_MEM_64) && (r2->flags & IORESOURCE_PREFETCH) && in_mem_block(r2));
    KT_EXPECT_EQ(t, resource_size(r2), 0x100000);
    KT_EXPECT_EQ(t, r2->start & 0xfffff, 0);
    KT_EXPECT_EQ(t, cfg32(dev, PCI_BASE_ADDRESS_2), (u32)r2->start | 0xc);
    KT_EXPECT_EQ(t, cfg32(dev, PCI_BASE_ADDRESS_3), 0);
    KT_EXPECT(t, in_mem_block(rom) && rom->parent);
    KT_EXPECT_EQ(t, resource_size(rom), 0x10000);
    KT_EXPECT_EQ(t, cfg32(dev, PCI_ROM_ADDRESS), (u32)rom->start | PCI_ROM_ADDRESS_ENABLE);
    // No two BARs share a byte.
    KT_EXPECT(t, r0->end < r2->start || r2->end < r0->start);
    KT_EXPECT(t, rom->end < r2->start || r2->end < rom->start);
    KT_EXPECT(t, rom->end < r0->start || r0->end < rom->start);

    // The BAR is plain memory: fresh, then holding what one mapping wrote
    // as another mapping of it reads.
    void __iomem *a = ioremap(r0->start, 0x1000);
    void __iomem *b = ioremap(r0->start, 0x1000);
    KT_EXPECT(t, a && b);
    if (a && b) {
        KT_EXPECT_EQ(t, readl((u8 __iomem *)a + 0xffc), 0);
        for (int i = 0; i < 0x1000; i += 4)
            writel(0xa5000000u | (u32)i, (u8 __iomem *)a + i);
        bool same = true;
        for (int i = 0; i < 0x1000; i += 4)
            same &= readl((u8 __iomem *)b + i) == (0xa5000000u | (u32)i);
        KT_EXPECT(t, same);
    }
    if (a)
        iounmap(a);
    if (b)
        iounmap(b);
    pci_swbus_remove_function(DEVFN);
}

struct hook_state {
    unsigned int writes_seen;
};

// Register 0x44 plays a write-one-to-clear status; reads of 0x48 carry a
// "busy" bit the array never holds.
bool w1c_write(unsigned int, u8 *cfg, int where, int size, u32 val, void *data)
{
    static_cast<hook_state *>(data)->writes_seen++;
    if (where != 0x44 || size != 4)
        return false;
    pci_swbus_cfg_put(cfg, 0x44, 4, pci_swbus_cfg_get(cfg, 0x44, 4) & ~val);
    return true;
}

void busy_read(unsigned int, const u8 *, int where, int size, u32 *val, void *)
{
    if (where == 0x48 && size == 4)
        *val |= 0x80000000u;
}

const struct pci_swbus_hooks test_hooks = {w1c_write, busy_read};

void swb_bus_config_space(ktest *t)
{
    u8 cfg[256];
    make_config(cfg);
    pci_swbus_cfg_put(cfg, 0x44, 4, 0x0000f00f);
    struct pci_dev *dev = pci_swbus_add_function(DEVFN, cfg, sizeof(cfg));
    KT_EXPECT(t, !IS_ERR(dev));
    if (IS_ERR(dev))
        return;
    const u32 bar0 = cfg32(dev, PCI_BASE_ADDRESS_0);

    // Each write, then what the register reads.
    struct {
        int where, size;
        u32 val;
        int read_where, read_size;
        u32 expect;
    } cases[] = {
        {0x40, 4, 0x12345678, 0x40, 4, 0x12345678},         // plain dword
        {0x41, 1, 0xab, 0x40, 4, 0x1234ab78},               // one byte inside it
        {0x42, 2, 0xcdef, 0x40, 4, 0xcdefab78},             // a word inside it
        {PCI_VENDOR_ID, 4, 0, PCI_VENDOR_ID, 4, (u32)TEST_DEVICE << 16 | TEST_VENDOR}, // ids are read-only
        {PCI_CLASS_REVISION, 4, 0, PCI_CLASS_REVISION, 4, 0xff000001},
        {PCI_STATUS, 2, 0xffff, PCI_STATUS, 2, PCI_STATUS_CAP_LIST}, // error bit clears, capability bit stays
        {PCI_CAPABILITY_LIST, 1, 0, PCI_CAPABILITY_LIST, 1, 0x50},
        {PCI_BASE_ADDRESS_0, 4, 0xffffffff, PCI_BASE_ADDRESS_0, 4, PCI_SWBUS_BAR_MEM32(0x1000)}, // sizing
        {PCI_BASE_ADDRESS_0, 4, bar0 | 0xfff, PCI_BASE_ADDRESS_0, 4, bar0}, // low bits stay the type's
        {PCI_BASE_ADDRESS_1, 4, 0xffffffff, PCI_BASE_ADDRESS_1, 4, PCI_SWBUS_BAR_IO(32)},
        {PCI_BASE_ADDRESS_4, 4, 0xffffffff, PCI_BASE_ADDRESS_4, 4, 0}, // no BAR: hard-wired 0
        {PCI_ROM_ADDRESS, 4, 0xffffffff, PCI_ROM_ADDRESS, 4, PCI_SWBUS_ROM(0x10000) | PCI_ROM_ADDRESS_ENABLE},
        {0x100, 4, 0xfeedf00d, 0x100, 4, 0xfeedf00d},       // extended space
        {0xffc, 4, 0x01020304, 0xfff, 1, 0x01},
        {0x44, 4, 0x0000000f, 0x44, 4, 0x0000f000},         // hook: write one to clear
        {0x48, 4, 0x00000001, 0x48, 4, 0x80000001},         // hook: read adds a bit
    };
    hook_state hs = {};
    KT_EXPECT_EQ(t, pci_swbus_set_hooks(DEVFN, &test_hooks, &hs), 0);
    pci_swbus_clear_writes(DEVFN);
    unsigned int n = 0;
    for (auto &c : cases) {
        int rc = c.size == 4 ? pci_write_config_dword(dev, c.where, c.val)
                 : c.size == 2 ? pci_write_config_word(dev, c.where, (u16)c.val)
                               : pci_write_config_byte(dev, c.where, (u8)c.val);
        KT_EXPECT_EQ(t, rc, PCIBIOS_SUCCESSFUL);
        u32 got = ~0u;
        if (c.read_size == 4) {
            pci_read_config_dword(dev, c.read_where, &got);
        } else if (c.read_size == 2) {
            u16 w = 0;
            pci_read_config_word(dev, c.read_where, &w);
            got = w;
        } else {
            u8 b = 0;
            pci_read_config_byte(dev, c.read_where, &b);
            got = b;
        }
        if (got != c.expect)
            ktest_fail(t, __FILE__, __LINE__, "write %#x/%d of %#x: read %#x/%d gives %#x, not %#x", c.where, c.size,
                       c.val, c.read_where, c.read_size, got, c.expect);
        n++;
    }
    // Every write reached the hook and the log, in order and as issued.
    KT_EXPECT_EQ(t, hs.writes_seen, n);
    struct pci_swbus_write log[32];
    KT_EXPECT_EQ(t, pci_swbus_get_writes(DEVFN, log, 32), n);
    bool in_order = true;
    for (unsigned int i = 0; i < n; i++)
        in_order &= log[i].where == cases[i].where && log[i].size == cases[i].size && log[i].val == cases[i].val;
    KT_EXPECT(t, in_order);
    u32 last = 0;
    KT_EXPECT_EQ(t, pci_swbus_count_writes(DEVFN, PCI_BASE_ADDRESS_0, 4, &last), 2);
    KT_EXPECT_EQ(t, last, bar0 | 0xfff);
    KT_EXPECT_EQ(t, pci_swbus_count_writes(DEVFN, 0x41, 1, nullptr), 1);
    KT_EXPECT_EQ(t, pci_swbus_count_writes(DEVFN, 0x41, 2, nullptr), 0);
    // Past the log's room, writes are counted and the first ones kept.
    for (unsigned int i = 0; i < PCI_SWBUS_LOG_SIZE; i++)
        pci_write_config_byte(dev, 0x60, (u8)i);
    KT_EXPECT_EQ(t, pci_swbus_get_writes(DEVFN, log, 1), n + PCI_SWBUS_LOG_SIZE);
    KT_EXPECT_EQ(t, log[0].where, 0x40);
    pci_swbus_clear_writes(DEVFN);
    KT_EXPECT_EQ(t, pci_swbus_get_writes(DEVFN, nullptr, 0), 0);

    // Poke and peek pass by hooks and log: the hardware's own changes.
    pci_swbus_poke(DEVFN, 0x44, 4, 0x00000300);
    KT_EXPECT_EQ(t, pci_swbus_peek(DEVFN, 0x44, 4), 0x300);
    KT_EXPECT_EQ(t, pci_swbus_peek(DEVFN, 0x48, 4), 0x1);
    KT_EXPECT_EQ(t, cfg32(dev, 0x44), 0x300);
    KT_EXPECT_EQ(t, pci_swbus_get_writes(DEVFN, nullptr, 0), 0);
    KT_EXPECT(t, pci_swbus_config(DEVFN) && pci_swbus_config(DEVFN)[0x45] == 0x03);

    // Misaligned accesses are refused before they reach the bus; an empty
    // slot answers all ones.
    u16 w = 0;
    KT_EXPECT_EQ(t, pci_read_config_word(dev, 0x41, &w), PCIBIOS_BAD_REGISTER_NUMBER);
    u32 v = 0;
    KT_EXPECT_EQ(t, pci_bus_read_config_dword(dev->bus, PCI_DEVFN(4, 0), PCI_VENDOR_ID, &v), PCIBIOS_SUCCESSFUL);
    KT_EXPECT_EQ(t, v, 0xffffffffu);
    KT_EXPECT_EQ(t, pci_bus_read_config_word(dev->bus, PCI_DEVFN(4, 0), PCI_STATUS, &w), PCIBIOS_SUCCESSFUL);
    KT_EXPECT_EQ(t, w, 0xffff);
    KT_EXPECT_EQ(t, pci_swbus_peek(PCI_DEVFN(4, 0), 0, 4), 0xffffffffu);
    KT_EXPECT(t, !pci_swbus_config(PCI_DEVFN(4, 0)));
    KT_EXPECT_EQ(t, pci_swbus_set_hooks(PCI_DEVFN(4, 0), &test_hooks, nullptr), -ENODEV);
    pci_swbus_set_hooks(DEVFN, nullptr, nullptr);
    pci_swbus_remove_function(DEVFN);
}

struct drv_state {
    struct pci_dev *probed, *removed;
    int enable_rc;
    u16 cmd;
} g_drv;

int test_probe(struct pci_dev *dev, const struct pci_device_id *)
{
    g_drv.probed = dev;
    g_drv.enable_rc = pci_enable_device(dev);
    pci_read_config_word(dev, PCI_COMMAND, &g_drv.cmd);
    return 0;
}

void test_remove(struct pci_dev *dev)
{
    g_drv.removed = dev;
    pci_disable_device(dev);
}

const struct pci_device_id test_ids[] = {
    {TEST_VENDOR, TEST_DEVICE, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {},
};

struct pci_driver test_driver = {};

void swb_bus_driver_and_removal(ktest *t)
{
    test_driver.name = "swb_bus_test";
    test_driver.id_table = test_ids;
    test_driver.probe = test_probe;
    test_driver.remove = test_remove;
    g_drv = {};
    KT_EXPECT_EQ(t, pci_register_driver(&test_driver), 0);
    u8 cfg[256];
    make_config(cfg);
    struct pci_dev *dev = pci_swbus_add_function(DEVFN, cfg, sizeof(cfg));
    KT_EXPECT(t, !IS_ERR(dev));
    if (IS_ERR(dev)) {
        pci_unregister_driver(&test_driver);
        return;
    }
    // Probed before the add returned, with BARs it could turn on.
    KT_EXPECT(t, g_drv.probed == dev);
    KT_EXPECT_EQ(t, g_drv.enable_rc, 0);
    KT_EXPECT_EQ(t, g_drv.cmd & (PCI_COMMAND_MEMORY | PCI_COMMAND_IO), PCI_COMMAND_MEMORY | PCI_COMMAND_IO);
    const resource_size_t bar0 = dev->resource[0].start, io = dev->resource[1].start;
    KT_EXPECT(t, dev->resource[0].parent && !strcmp(dev->resource[0].parent->name, "PCI software bus memory"));

    pci_swbus_remove_function(DEVFN);
    KT_EXPECT(t, g_drv.removed == dev);
    KT_EXPECT(t, pci_swbus_get_dev(DEVFN) == nullptr);
    KT_EXPECT(t, pci_get_domain_bus_and_slot(PCI_SWBUS_DOMAIN, 0, DEVFN) == nullptr);
    KT_EXPECT_EQ(t, pci_swbus_peek(DEVFN, PCI_VENDOR_ID, 4), 0xffffffffu);
    // The BARs' ranges went back: a function added again gets the same.
    g_drv = {};
    dev = pci_swbus_add_function(DEVFN, cfg, sizeof(cfg));
    KT_EXPECT(t, !IS_ERR(dev));
    if (!IS_ERR(dev)) {
        KT_EXPECT(t, g_drv.probed == dev);
        KT_EXPECT_EQ(t, dev->resource[0].start, bar0);
        KT_EXPECT_EQ(t, dev->resource[1].start, io);
    }
    // Unregistering the driver unbinds it; the function stays.
    pci_unregister_driver(&test_driver);
    KT_EXPECT(t, g_drv.removed == g_drv.probed && g_drv.probed);
    struct pci_dev *still = pci_swbus_get_dev(DEVFN);
    KT_EXPECT(t, still != nullptr);
    pci_dev_put(still);
    pci_swbus_remove_function(DEVFN);
}

void swb_bus_slots(ktest *t)
{
    u8 cfg[256];
    make_config(cfg);
    KT_EXPECT_EQ(t, pci_swbus_insert_function(DEVFN, cfg, PCI_SWBUS_CFG_SIZE + 1), -EINVAL);
    KT_EXPECT_EQ(t, pci_swbus_insert_function(256, cfg, sizeof(cfg)), -EINVAL);
    KT_EXPECT_EQ(t, pci_swbus_insert_function(DEVFN, cfg, sizeof(cfg)), 0);
    KT_EXPECT_EQ(t, pci_swbus_insert_function(DEVFN, cfg, sizeof(cfg)), -EBUSY);
    // Inserted is not enumerated: no device until a scan.
    KT_EXPECT(t, pci_swbus_get_dev(DEVFN) == nullptr);
    KT_EXPECT_EQ(t, pci_swbus_peek(DEVFN, PCI_VENDOR_ID, 2), TEST_VENDOR);
    struct pci_dev *dev = pci_swbus_scan_function(DEVFN);
    KT_EXPECT(t, !IS_ERR(dev) && dev->resource[0].parent);
    // A second scan finds the same device and places nothing anew.
    KT_EXPECT(t, pci_swbus_scan_function(DEVFN) == dev);
    // Pulled without removal: the device stays, its space reads all ones,
    // and a new card may go in.
    pci_swbus_extract_function(DEVFN);
    struct pci_dev *still = pci_swbus_get_dev(DEVFN);
    KT_EXPECT(t, still == dev);
    pci_dev_put(still);
    u16 vendor = 0;
    if (!IS_ERR(dev))
        pci_read_config_word(dev, PCI_VENDOR_ID, &vendor);
    KT_EXPECT_EQ(t, vendor, 0xffff);
    pci_swbus_remove_function(DEVFN);
    KT_EXPECT(t, pci_swbus_get_dev(DEVFN) == nullptr);

    // A function that does not answer as one is not enumerated, and its
    // slot is left empty.
    u8 dead[4] = {0xff, 0xff, 0xff, 0xff};
    dev = pci_swbus_add_function(DEVFN, dead, sizeof(dead));
    KT_EXPECT_EQ(t, PTR_ERR(dev), -ENODEV);
    KT_EXPECT(t, !pci_swbus_config(DEVFN));

    // Two functions of one device: the second is found beside the first.
    cfg[PCI_HEADER_TYPE] = 0x80;
    struct pci_dev *f0 = pci_swbus_add_function(PCI_DEVFN(5, 0), cfg, sizeof(cfg));
    struct pci_dev *f1 = pci_swbus_add_function(PCI_DEVFN(5, 1), cfg, sizeof(cfg));
    KT_EXPECT(t, !IS_ERR(f0) && !IS_ERR(f1) && f0 != f1);
    if (!IS_ERR(f0) && !IS_ERR(f1)) {
        KT_EXPECT(t, f0->multifunction);
        KT_EXPECT(t, f0->resource[0].start != f1->resource[0].start);
    }
    pci_swbus_remove_function(PCI_DEVFN(5, 1));
    pci_swbus_remove_function(PCI_DEVFN(5, 0));
}

void swb_bus_alloc_mem(ktest *t)
{
    struct {
        resource_size_t size, align;
        phys_addr_t got;
    } blocks[] = {{0x1000, 0, 0}, {0x10000, 0x10000, 0}, {0x1800, 0x1000, 0}, {0x200000, 0x200000, 0}};
    for (auto &b : blocks) {
        b.got = pci_swbus_alloc_mem(b.size, b.align);
        KT_EXPECT(t, b.got >= PCI_SWBUS_MEM_BASE && b.got + b.size <= PCI_SWBUS_MEM_BASE + PCI_SWBUS_MEM_SIZE);
        if (b.align)
            KT_EXPECT_EQ(t, b.got & (b.align - 1), 0);
    }
    for (unsigned int i = 0; i < 4; i++)
        for (unsigned int j = i + 1; j < 4; j++)
            KT_EXPECT(t, blocks[i].got + blocks[i].size <= blocks[j].got ||
                             blocks[j].got + blocks[j].size <= blocks[i].got);
    // Fresh blocks read zero; a BAR placed meanwhile overlaps none of them.
    void __iomem *p = ioremap(blocks[1].got, 0x10000);
    KT_EXPECT(t, p != nullptr);
    if (p) {
        bool zero = true;
        for (int i = 0; i < 0x10000; i += 4)
            zero &= readl((u8 __iomem *)p + i) == 0;
        KT_EXPECT(t, zero);
        writel(0xdeadbeef, p);
        iounmap(p);
    }
    u8 cfg[256];
    make_config(cfg);
    struct pci_dev *dev = pci_swbus_add_function(DEVFN, cfg, sizeof(cfg));
    KT_EXPECT(t, !IS_ERR(dev));
    if (!IS_ERR(dev)) {
        for (int r = 0; r <= PCI_ROM_RESOURCE; r++) {
            const struct resource *res = &dev->resource[r];
            if (!(res->flags & IORESOURCE_MEM))
                continue;
            for (auto &b : blocks)
                KT_EXPECT(t, res->end < b.got || b.got + b.size <= res->start);
        }
    }
    pci_swbus_remove_function(DEVFN);
    // Refusals: no size, an alignment that is not a power of two, more
    // than the block holds.
    KT_EXPECT_EQ(t, pci_swbus_alloc_mem(0, 0), 0);
    KT_EXPECT_EQ(t, pci_swbus_alloc_mem(0x1000, 0x3000), 0);
    KT_EXPECT_EQ(t, pci_swbus_alloc_mem(PCI_SWBUS_MEM_SIZE * 2, 0), 0);
    // A freed block can be had again and comes back cleared.
    pci_swbus_free_mem(blocks[1].got);
    phys_addr_t again = pci_swbus_alloc_mem(0x10000, 0x10000);
    KT_EXPECT_EQ(t, again, blocks[1].got);
    p = ioremap(again, 4);
    if (p) {
        KT_EXPECT_EQ(t, readl(p), 0);
        iounmap(p);
    }
    blocks[1].got = again;
    for (auto &b : blocks)
        pci_swbus_free_mem(b.got);
}

} // namespace

KTEST_SUITE(swb_bus, KTEST_CASE(swb_bus_places_bars), KTEST_CASE(swb_bus_config_space),
            KTEST_CASE(swb_bus_driver_and_removal), KTEST_CASE(swb_bus_slots), KTEST_CASE(swb_bus_alloc_mem));
