// Chipset drivers on the software PCI bus: a VIA host bridge (in AGP 3
// mode and in AGP 2 form), an ATI IGP and an AMD K7 bridge with their
// two-level table, and an Efficeon bridge with its second-level pages,
// each beside an AGP display function.  The drivers registered at start-up bind
// the bridge as it appears; the cases read back what probe, configure and
// cleanup write, and the translation entries after binds and unbinds.
// Each case takes its functions off the bus again.
#include <tovix/agp_backend.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/io.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/pci_swbus.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "../../../drivers/char/agp/chipset-agp.h"

namespace {

constexpr unsigned int BRIDGE = PCI_DEVFN(0, 0);
constexpr unsigned int DISPLAY = PCI_DEVFN(1, 0);
constexpr u32 APERTURE_BAR = 4u << 20;
constexpr u32 AGP3_STATUS = 0x1f000000u | AGPSTAT_MODE_3_0 | (1u << 9) | 0x3u; // RQ 32, SBA, 4x/8x
constexpr u32 AGP2_STATUS = 0x1f000000u | (1u << 9) | 0x7u;                    // RQ 32, SBA, 1x/2x/4x

u32 peek(unsigned int devfn, int where, int size) { return pci_swbus_peek(devfn, where, size); }

// An AGP display card at DISPLAY, so that the bridge has a card to
// negotiate with.
void put_display(ktest *t, bool agp3)
{
    u8 cfg[256] = {};
    pci_swbus_cfg_put(cfg, PCI_VENDOR_ID, 2, 0x10de);
    pci_swbus_cfg_put(cfg, PCI_DEVICE_ID, 2, 0x0322);
    pci_swbus_cfg_put(cfg, PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
    pci_swbus_cfg_put(cfg, PCI_CLASS_REVISION, 4, 0x03000001);
    pci_swbus_cfg_put(cfg, PCI_CAPABILITY_LIST, 1, 0x60);
    pci_swbus_cfg_put(cfg, 0x60, 1, PCI_CAP_ID_AGP);
    pci_swbus_cfg_put(cfg, 0x62, 1, agp3 ? 0x30 : 0x20);
    pci_swbus_cfg_put(cfg, 0x60 + AGPSTAT, 4, agp3 ? AGP3_STATUS : AGP2_STATUS);
    struct pci_dev *d = pci_swbus_add_function(DISPLAY, cfg, sizeof(cfg));
    KT_EXPECT(t, !IS_ERR_OR_NULL(d));
}

// Adds the bridge function and answers the `pci_dev` with the log its
// probe printed in *log (the capture's buffer).
struct pci_dev *put_bridge(const u8 *cfg, size_t size, const char **log)
{
    ktest_capture_begin();
    struct pci_dev *pdev = pci_swbus_add_function(BRIDGE, cfg, size);
    *log = ktest_capture_end();
    return IS_ERR(pdev) ? nullptr : pdev;
}

bool has(const char *log, const char *what) { return log && strstr(log, what); }

bool aperture_line(const char *log, int mb, struct pci_dev *pdev)
{
    char want[80];
    snprintf(want, sizeof(want), "AGP aperture is %dM @ 0x%lx", mb,
             static_cast<unsigned long>(pdev->resource[0].start));
    return has(log, want);
}

// The driver lets go of the bridge while the function stays, so that the
// cleanup's writes can be read from its log.
void release(struct pci_dev *pdev)
{
    pci_swbus_clear_writes(BRIDGE);
    device_release_driver(&pdev->dev);
}

void take_off(void)
{
    pci_swbus_remove_function(BRIDGE);
    pci_swbus_remove_function(DISPLAY);
}

// ---- VIA

constexpr int VIA_CAP = 0xa0;

struct via_bridge {
    u16 device;
    u16 subsystem;
    u8 cap_revision;
    u8 agpsel; // byte 0xFD
};

void via_config(u8 *cfg, const via_bridge &v)
{
    pci_swbus_cfg_put(cfg, PCI_VENDOR_ID, 2, 0x1106);
    pci_swbus_cfg_put(cfg, PCI_DEVICE_ID, 2, v.device);
    pci_swbus_cfg_put(cfg, PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
    pci_swbus_cfg_put(cfg, PCI_CLASS_REVISION, 4, 0x06000000);
    pci_swbus_cfg_put(cfg, PCI_SUBSYSTEM_VENDOR_ID, 2, 0x1106);
    pci_swbus_cfg_put(cfg, PCI_SUBSYSTEM_ID, 2, v.subsystem);
    pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_0, 4, PCI_SWBUS_BAR_MEM32_PREF(APERTURE_BAR));
    pci_swbus_cfg_put(cfg, PCI_CAPABILITY_LIST, 1, VIA_CAP);
    pci_swbus_cfg_put(cfg, VIA_CAP, 1, PCI_CAP_ID_AGP);
    pci_swbus_cfg_put(cfg, VIA_CAP + 2, 1, v.cap_revision);
    bool agp3 = !(v.agpsel & 2);
    pci_swbus_cfg_put(cfg, VIA_CAP + AGPSTAT, 4, agp3 ? AGP3_STATUS : AGP2_STATUS);
    pci_swbus_cfg_put(cfg, 0xfd, 1, v.agpsel);
    // AGP 2 registers: 16 MB, the controls with bits of their own set.
    pci_swbus_cfg_put(cfg, 0x84, 1, 0xf0);
    pci_swbus_cfg_put(cfg, 0x80, 4, 0x00000040);
    // AGP 3 registers: 8 MB in the size field, a bit above it (one the
    // start-up fix-up of these bridges leaves alone in byte 0x95).
    pci_swbus_cfg_put(cfg, 0x94, 2, 0x1000 | 0xf3e);
    pci_swbus_cfg_put(cfg, 0x90, 4, 0x00000001);
}

// Which register set each bridge is programmed through, what configure and
// cleanup write there, and the names and lines the probe prints.
void via_register_sets(ktest *t)
{
    struct {
        via_bridge v;
        bool agp3;
        const char *name;
        bool disguise;
    } cases[] = {
        {{0x3189, 0x0000, 0x30, 0x00}, true, "KT400/KT400A/KT600", false},
        {{0x3189, 0x0000, 0x30, 0x02}, false, "KT400/KT400A/KT600", false},
        {{0x3099, 0x3189, 0x20, 0x00}, true, "KT266/KY266x/KT333", true},
        {{0x3099, 0x3189, 0x20, 0x02}, false, "KT266/KY266x/KT333", true},
        {{0x3099, 0x0000, 0x20, 0x00}, false, "KT266/KY266x/KT333", false},
    };
    for (auto &c : cases) {
        put_display(t, c.agp3);
        u8 cfg[256] = {};
        via_config(cfg, c.v);
        const char *log;
        struct pci_dev *pdev = put_bridge(cfg, sizeof(cfg), &log);
        char detected[80];
        snprintf(detected, sizeof(detected), "agpgart: Detected VIA %s chipset", c.name);
        struct agp_bridge_data *b = agp_bridge;
        if (!pdev || !b || b->dev != pdev) {
            ktest_fail(t, __FILE__, __LINE__, "%04x/%02x: no bridge registered", c.v.device, c.v.agpsel);
            take_off();
            continue;
        }
        if (!has(log, detected) || has(log, "Found KT400 in disguise as a KT266.") != c.disguise)
            ktest_fail(t, __FILE__, __LINE__, "%04x/%04x: probe lines", c.v.device, c.v.subsystem);
        if (!aperture_line(log, c.agp3 ? 8 : 16, pdev))
            ktest_fail(t, __FILE__, __LINE__, "%04x/%02x: aperture line", c.v.device, c.v.agpsel);
        KT_EXPECT_EQ(t, b->gart_bus_addr, pdev->resource[0].start);
        u32 gatt = static_cast<u32>(b->gatt_bus_addr);

        if (c.agp3) {
            KT_EXPECT_EQ(t, agp_num_entries(), 2048);
            KT_EXPECT_EQ(t, peek(BRIDGE, 0x98, 4), gatt & 0xfffff000);
            KT_EXPECT_EQ(t, peek(BRIDGE, 0x90, 4), 0x181);
            KT_EXPECT_EQ(t, peek(BRIDGE, 0x94, 2), 0x1f3e);
            KT_EXPECT_EQ(t, pci_swbus_count_writes(BRIDGE, 0x84, 1, nullptr), 0);
            KT_EXPECT_EQ(t, pci_swbus_count_writes(BRIDGE, 0x88, 4, nullptr), 0);
            // Someone changed the size field since: the cleanup puts back
            // what the fetch read, keeping the word's other bits.
            pci_swbus_poke(BRIDGE, 0x94, 2, 0x5000 | 0xf3f);
            release(pdev);
            u32 last = 0;
            KT_EXPECT_EQ(t, pci_swbus_count_writes(BRIDGE, 0x94, 2, &last), 1);
            KT_EXPECT_EQ(t, last, 0x5f3e);
            KT_EXPECT_EQ(t, pci_swbus_count_writes(BRIDGE, 0x84, 1, nullptr), 0);
        } else {
            KT_EXPECT_EQ(t, agp_num_entries(), 4096);
            KT_EXPECT_EQ(t, peek(BRIDGE, 0x84, 1), 0xf0);
            KT_EXPECT_EQ(t, peek(BRIDGE, 0x80, 4), 0x0f);
            KT_EXPECT_EQ(t, peek(BRIDGE, 0x88, 4), (gatt & 0xfffff000) | 3);
            KT_EXPECT_EQ(t, pci_swbus_count_writes(BRIDGE, 0x98, 4, nullptr), 0);
            pci_swbus_poke(BRIDGE, 0x84, 1, 0xfc);
            release(pdev);
            u32 last = 0;
            KT_EXPECT_EQ(t, pci_swbus_count_writes(BRIDGE, 0x84, 1, &last), 1);
            KT_EXPECT_EQ(t, last, 0xf0);
        }
        KT_EXPECT(t, agp_bridge == nullptr);
        take_off();
    }

    // Without an AGP capability the bridge is left alone.
    u8 cfg[256] = {};
    via_config(cfg, {0x3189, 0, 0x30, 0});
    cfg[PCI_CAPABILITY_LIST] = 0;
    cfg[PCI_STATUS] = 0;
    const char *log;
    struct pci_dev *pdev = put_bridge(cfg, sizeof(cfg), &log);
    KT_EXPECT(t, pdev != nullptr);
    KT_EXPECT(t, agp_bridge == nullptr);
    KT_EXPECT(t, !has(log, "AGP aperture"));
    take_off();
}

u32 flat_entry(struct agp_bridge_data *b, int i) { return readl(b->gatt_table + i); }

// Binds and unbinds in AGP 3 mode: each page's entry (no valid bit on
// VIA), the two-write TLB flush, a used entry refused, ranges before the
// table refused by the driver's own insert and remove; a resume programs
// the bridge again, and the enable reaches the card beside it.
void via_agp3_binds(ktest *t)
{
    put_display(t, true);
    u8 cfg[256] = {};
    via_config(cfg, {0x3189, 0, 0x30, 0});
    const char *log;
    struct pci_dev *pdev = put_bridge(cfg, sizeof(cfg), &log);
    struct agp_bridge_data *b = agp_bridge;
    KT_EXPECT(t, pdev && b);
    if (!pdev || !b) {
        take_off();
        return;
    }
    const u32 scratch = static_cast<u32>(b->scratch_page);
    KT_EXPECT_EQ(t, scratch, static_cast<u32>(page_to_phys(b->scratch_page_page)));

    struct agp_memory *m = agp_allocate_memory(b, 3, AGP_NORMAL_MEMORY);
    struct agp_memory *n = agp_allocate_memory(b, 2, AGP_NORMAL_MEMORY);
    KT_EXPECT(t, m && n);
    if (m && n) {
        pci_swbus_clear_writes(BRIDGE);
        KT_EXPECT_EQ(t, agp_bind_memory(m, 2045), 0);
        for (int i = 0; i < 3; i++)
            KT_EXPECT_EQ(t, flat_entry(b, 2045 + i), static_cast<u32>(page_to_phys(m->pages[i])));
        KT_EXPECT_EQ(t, flat_entry(b, 2044), scratch);
        struct pci_swbus_write w[4];
        unsigned int nw = pci_swbus_get_writes(BRIDGE, w, 4);
        KT_EXPECT_EQ(t, nw, 2);
        KT_EXPECT(t, nw == 2 && w[0].where == 0x90 && w[0].val == 0x101 && w[1].where == 0x90 && w[1].val == 0x181);

        // Over a used entry: refused, nothing written.
        writel(0x12345000, b->gatt_table + 11);
        KT_EXPECT_EQ(t, agp_bind_memory(n, 10), -EBUSY);
        KT_EXPECT_EQ(t, flat_entry(b, 10), scratch);
        KT_EXPECT_EQ(t, agp_bind_memory(n, 12), 0);
        KT_EXPECT_EQ(t, flat_entry(b, 13), static_cast<u32>(page_to_phys(n->pages[1])));
        writel(scratch, b->gatt_table + 11);

        // A first entry before the table, through the table's own slots.
        const off_t before[] = {-1, -2, -0x7fffffff - 1};
        for (off_t s : before) {
            if (b->driver->insert_memory(n, s, 0) != -EINVAL || b->driver->remove_memory(n, s, 0) != -EINVAL)
                ktest_fail(t, __FILE__, __LINE__, "range at %ld", static_cast<long>(s));
        }
        KT_EXPECT_EQ(t, agp_bind_memory(n, -1), -EINVAL);

        KT_EXPECT_EQ(t, agp_unbind_memory(m), 0);
        KT_EXPECT_EQ(t, agp_unbind_memory(n), 0);
        for (int i = 0; i < 2048; i++)
            if (flat_entry(b, i) != scratch) {
                ktest_fail(t, __FILE__, __LINE__, "entry %d after the unbinds: %x", i, flat_entry(b, i));
                break;
            }
    }
    agp_free_memory(m);
    agp_free_memory(n);

    // A resume programs the registers of the table in use again.
    pci_swbus_clear_writes(BRIDGE);
    KT_EXPECT_EQ(t, agp_via_pci_driver.suspend(pdev, PMSG_SUSPEND), 0);
    KT_EXPECT_EQ(t, agp_via_pci_driver.resume(pdev), 0);
    u32 last = 0;
    KT_EXPECT_EQ(t, pci_swbus_count_writes(BRIDGE, 0x98, 4, &last), 1);
    KT_EXPECT_EQ(t, last, static_cast<u32>(b->gatt_bus_addr) & 0xfffff000);
    KT_EXPECT_EQ(t, peek(BRIDGE, 0x90, 4), 0x181);
    KT_EXPECT_EQ(t, pci_swbus_count_writes(BRIDGE, 0x84, 1, nullptr), 0);

    // The negotiated command goes to the card and the bridge.
    agp_enable(b, 0x1f000000u | AGPSTAT_MODE_3_0 | 0x2);
    KT_EXPECT(t, peek(DISPLAY, 0x60 + AGPCMD, 4) & (1u << 8));
    KT_EXPECT(t, peek(BRIDGE, VIA_CAP + AGPCMD, 4) & (1u << 8));
    take_off();
    KT_EXPECT(t, agp_bridge == nullptr);
}

// ---- ATI

constexpr int ATI_CAP = 0x40;

void ati_config(u8 *cfg, u16 device)
{
    pci_swbus_cfg_put(cfg, PCI_VENDOR_ID, 2, 0x1002);
    pci_swbus_cfg_put(cfg, PCI_DEVICE_ID, 2, device);
    pci_swbus_cfg_put(cfg, PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
    pci_swbus_cfg_put(cfg, PCI_CLASS_REVISION, 4, 0x06000000);
    pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_0, 4, PCI_SWBUS_BAR_MEM32_PREF(APERTURE_BAR));
    pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_1, 4, PCI_SWBUS_BAR_MEM32(4096));
    pci_swbus_cfg_put(cfg, PCI_CAPABILITY_LIST, 1, ATI_CAP);
    pci_swbus_cfg_put(cfg, ATI_CAP, 1, PCI_CAP_ID_AGP);
    pci_swbus_cfg_put(cfg, ATI_CAP + 2, 1, 0x20);
    pci_swbus_cfg_put(cfg, ATI_CAP + AGPSTAT, 4, AGP2_STATUS);
    // 32 MB (size 0) with bits of its own above the size field, in the
    // register this device uses.
    bool r200 = device == 0xcab0 || device == 0xcab2 || device == 0xcab3 || device == 0xcbb2;
    pci_swbus_cfg_put(cfg, r200 ? 0xac : 0xf8, 4, 0x00001230);
}

// The page table an aperture page's entry lives in, found through the
// directory as the chipset would.
u32 *ati_table_of(struct agp_bridge_data *b, unsigned long pg)
{
    unsigned long addr = b->gart_bus_addr + pg * 4096;
    u32 dir = readl(b->gatt_table + (addr >> 22));
    if (!(dir & 1))
        return nullptr;
    return static_cast<u32 *>(__va(dir & 0xfffff000));
}

u32 ati_entry(struct agp_bridge_data *b, unsigned long pg)
{
    unsigned long addr = b->gart_bus_addr + pg * 4096;
    u32 *tbl = ati_table_of(b, pg);
    return tbl ? readl(tbl + ((addr >> 12) & 0x3ff)) : 0xdeadbeef;
}

// What each IGP's probe, table creation, configure and cleanup write, in
// configuration space and in the register window behind BAR 1; the
// directory points at eight page tables for the 32 MB aperture and at the
// scratch value elsewhere.
void ati_registers_and_directory(ktest *t)
{
    struct {
        u16 device;
        int apsize;
        int mode;
        const char *name;
    } cases[] = {
        {0xcab2, 0xac, 0xb0, "Ati IGP330/340/345/350/M chipset"},
        {0x5831, 0xf8, 0xfc, "Ati IGP9100/M chipset"},
    };
    for (auto &c : cases) {
        put_display(t, false);
        u8 cfg[256] = {};
        ati_config(cfg, c.device);
        const char *log;
        struct pci_dev *pdev = put_bridge(cfg, sizeof(cfg), &log);
        struct agp_bridge_data *b = agp_bridge;
        if (!pdev || !b || b->dev != pdev) {
            ktest_fail(t, __FILE__, __LINE__, "%04x: no bridge registered", c.device);
            take_off();
            continue;
        }
        if (!has(log, c.name) || !aperture_line(log, 32, pdev))
            ktest_fail(t, __FILE__, __LINE__, "%04x: probe lines", c.device);
        KT_EXPECT_EQ(t, b->gart_bus_addr, pdev->resource[0].start);
        KT_EXPECT_EQ(t, agp_num_entries(), 8192);

        // Size bits 1-3 (32 MB: 0) and the enable bit, the rest kept.
        KT_EXPECT_EQ(t, peek(BRIDGE, c.apsize, 4), 0x1231);
        KT_EXPECT_EQ(t, peek(BRIDGE, c.mode, 4), 0x20000);
        KT_EXPECT(t, peek(BRIDGE, PCI_COMMAND, 2) & (1u << 14));
        auto *regs = static_cast<volatile u8 *>(ioremap_nocache(pci_resource_start(pdev, 1), 4096));
        KT_EXPECT(t, regs != nullptr);
        if (regs) {
            KT_EXPECT_EQ(t, readl(regs + 0x00), 0x60000);
            KT_EXPECT_EQ(t, readl(regs + 0x04), static_cast<u32>(b->gatt_bus_addr));
        }

        const u32 scratch = static_cast<u32>(b->scratch_page);
        KT_EXPECT_EQ(t, scratch, static_cast<u32>(page_to_phys(b->scratch_page_page)) | 1);
        unsigned int first = static_cast<unsigned int>(b->gart_bus_addr >> 22);
        unsigned int tables = 0, others = 0;
        for (unsigned int slot = 0; slot < 1024; slot++) {
            u32 e = readl(b->gatt_table + slot);
            if (slot >= first && slot < first + 8)
                tables += (e & 1) && e != scratch;
            else
                others += e == scratch;
        }
        KT_EXPECT_EQ(t, tables, 8);
        KT_EXPECT_EQ(t, others, 1024 - 8);
        KT_EXPECT_EQ(t, ati_entry(b, 0), scratch);
        KT_EXPECT_EQ(t, ati_entry(b, 8191), scratch);

        pci_swbus_poke(BRIDGE, c.apsize, 4, 0x1237);
        release(pdev);
        u32 last = 0;
        KT_EXPECT_EQ(t, pci_swbus_count_writes(BRIDGE, c.apsize, 4, &last), 1);
        KT_EXPECT_EQ(t, last, 0x1230);
        KT_EXPECT(t, agp_bridge == nullptr);
        if (regs)
            iounmap(regs);
        take_off();
    }

    // A device of the vendor that is not in the list is refused.
    u8 cfg[256] = {};
    ati_config(cfg, 0x5a41);
    const char *log;
    struct pci_dev *pdev = put_bridge(cfg, sizeof(cfg), &log);
    KT_EXPECT(t, pdev != nullptr);
    KT_EXPECT(t, agp_bridge == nullptr);
    KT_EXPECT(t, has(log, "unsupported Ati chipset [1002/5a41])"));
    take_off();
}

// After a resume: binds across the boundary of two page tables, the
// cache-control write each flush does, a used entry, a first entry before
// the table; the unbinds give every entry back the scratch value.
void ati_binds(ktest *t)
{
    put_display(t, false);
    u8 cfg[256] = {};
    ati_config(cfg, 0xcab2);
    const char *log;
    struct pci_dev *pdev = put_bridge(cfg, sizeof(cfg), &log);
    struct agp_bridge_data *b = agp_bridge;
    KT_EXPECT(t, pdev && b);
    if (!pdev || !b) {
        take_off();
        return;
    }
    const u32 scratch = static_cast<u32>(b->scratch_page);
    auto *regs = static_cast<volatile u8 *>(ioremap_nocache(pci_resource_start(pdev, 1), 4096));
    struct agp_memory *m = agp_allocate_memory(b, 3, AGP_NORMAL_MEMORY);
    struct agp_memory *n = agp_allocate_memory(b, 1, AGP_NORMAL_MEMORY);
    KT_EXPECT(t, regs && m && n);
    if (regs && m && n) {
        // A resume programs the window again, and the flushes go through it.
        writel(0, regs + 0x00);
        writel(0, regs + 0x04);
        KT_EXPECT_EQ(t, agp_ati_pci_driver.suspend(pdev, PMSG_SUSPEND), 0);
        KT_EXPECT_EQ(t, agp_ati_pci_driver.resume(pdev), 0);
        KT_EXPECT_EQ(t, readl(regs + 0x00), 0x60000);
        KT_EXPECT_EQ(t, readl(regs + 0x04), static_cast<u32>(b->gatt_bus_addr));

        writel(0, regs + 0x0c);
        KT_EXPECT_EQ(t, agp_bind_memory(m, 1022), 0);
        KT_EXPECT_EQ(t, readl(regs + 0x0c), 1);
        for (int i = 0; i < 3; i++)
            KT_EXPECT_EQ(t, ati_entry(b, 1022 + i), static_cast<u32>(page_to_phys(m->pages[i])) | 1);
        KT_EXPECT(t, ati_table_of(b, 1023) != ati_table_of(b, 1024));
        KT_EXPECT_EQ(t, ati_entry(b, 1021), scratch);
        KT_EXPECT_EQ(t, ati_entry(b, 1025), scratch);

        // Over an entry of the block bound before, and past the last entry.
        KT_EXPECT_EQ(t, agp_bind_memory(n, 1024), -EBUSY);
        KT_EXPECT_EQ(t, agp_bind_memory(n, 8192), -EINVAL);
        KT_EXPECT_EQ(t, agp_bind_memory(n, 8191), 0);
        KT_EXPECT_EQ(t, ati_entry(b, 8191), static_cast<u32>(page_to_phys(n->pages[0])) | 1);
        const off_t before[] = {-1, -1024, -0x7fffffff - 1};
        for (off_t s : before) {
            if (b->driver->insert_memory(m, s, 0) != -EINVAL || b->driver->remove_memory(m, s, 0) != -EINVAL)
                ktest_fail(t, __FILE__, __LINE__, "range at %ld", static_cast<long>(s));
        }
        // A block type the table does not take.
        KT_EXPECT_EQ(t, b->driver->insert_memory(m, 100, 1), -EINVAL);

        writel(0, regs + 0x0c);
        KT_EXPECT_EQ(t, agp_unbind_memory(m), 0);
        KT_EXPECT_EQ(t, readl(regs + 0x0c), 1);
        KT_EXPECT_EQ(t, agp_unbind_memory(n), 0);
        for (unsigned long pg = 0; pg < 8192; pg++)
            if (ati_entry(b, pg) != scratch) {
                ktest_fail(t, __FILE__, __LINE__, "entry %lu after the unbinds: %x", pg, ati_entry(b, pg));
                break;
            }
    }
    agp_free_memory(m);
    agp_free_memory(n);
    if (regs)
        iounmap(regs);
    take_off();
    KT_EXPECT(t, agp_bridge == nullptr);
}

// ---- AMD K7

// The Irongate family's two-level table: the size and enable in 0xAC,
// the mode bytes, the register window's enable, base and flush; a bind
// across two page tables and its unbind; cleanup's size and enable.
void amd_k7_registers_and_binds(ktest *t)
{
    put_display(t, false);
    u8 cfg[256] = {};
    pci_swbus_cfg_put(cfg, PCI_VENDOR_ID, 2, 0x1022);
    pci_swbus_cfg_put(cfg, PCI_DEVICE_ID, 2, 0x700c);
    pci_swbus_cfg_put(cfg, PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
    pci_swbus_cfg_put(cfg, PCI_CLASS_REVISION, 4, 0x06000000);
    pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_0, 4, PCI_SWBUS_BAR_MEM32_PREF(APERTURE_BAR));
    pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_1, 4, PCI_SWBUS_BAR_MEM32(4096));
    pci_swbus_cfg_put(cfg, PCI_CAPABILITY_LIST, 1, 0xa0);
    pci_swbus_cfg_put(cfg, 0xa0, 1, PCI_CAP_ID_AGP);
    pci_swbus_cfg_put(cfg, 0xa2, 1, 0x10);
    pci_swbus_cfg_put(cfg, 0xa0 + AGPSTAT, 4, AGP2_STATUS);
    pci_swbus_cfg_put(cfg, 0xac, 4, 0x00001230); // 32 MB
    pci_swbus_cfg_put(cfg, 0xb0, 1, 0x11);
    pci_swbus_cfg_put(cfg, 0xb2, 1, 0x22);
    const char *log;
    struct pci_dev *pdev = put_bridge(cfg, sizeof(cfg), &log);
    struct agp_bridge_data *b = agp_bridge;
    auto *regs = pdev ? static_cast<volatile u8 *>(ioremap_nocache(pci_resource_start(pdev, 1), 4096)) : nullptr;
    KT_EXPECT(t, pdev && b && regs);
    if (!pdev || !b || !regs) {
        take_off();
        return;
    }
    KT_EXPECT(t, has(log, "AMD 760MP chipset"));
    KT_EXPECT(t, aperture_line(log, 32, pdev));
    KT_EXPECT_EQ(t, peek(BRIDGE, 0xac, 4), 0x1231);
    KT_EXPECT_EQ(t, peek(BRIDGE, 0xb0, 1), 0x80);
    KT_EXPECT_EQ(t, peek(BRIDGE, 0xb2, 1), 0);
    KT_EXPECT_EQ(t, readl(regs + 0x04), static_cast<u32>(b->gatt_bus_addr));
    KT_EXPECT_EQ(t, readw(regs + 0x02), 4);
    KT_EXPECT_EQ(t, readl(regs + 0x0c), 1);
    KT_EXPECT_EQ(t, b->flags, 0);

    const u32 scratch = static_cast<u32>(b->scratch_page);
    struct agp_memory *m = agp_allocate_memory(b, 2, AGP_NORMAL_MEMORY);
    KT_EXPECT(t, m != nullptr);
    if (m) {
        writel(0, regs + 0x0c);
        KT_EXPECT_EQ(t, agp_bind_memory(m, 4095), 0);
        KT_EXPECT_EQ(t, readl(regs + 0x0c), 1);
        KT_EXPECT_EQ(t, ati_entry(b, 4095), static_cast<u32>(page_to_phys(m->pages[0])) | 1);
        KT_EXPECT_EQ(t, ati_entry(b, 4096), static_cast<u32>(page_to_phys(m->pages[1])) | 1);
        KT_EXPECT_EQ(t, b->driver->insert_memory(m, -1, 0), -EINVAL);
        KT_EXPECT_EQ(t, agp_unbind_memory(m), 0);
        KT_EXPECT_EQ(t, ati_entry(b, 4095), scratch);
        KT_EXPECT_EQ(t, ati_entry(b, 4096), scratch);
        agp_free_memory(m);
    }

    pci_swbus_poke(BRIDGE, 0xac, 4, 0x1237);
    release(pdev);
    u32 last = 0;
    KT_EXPECT_EQ(t, pci_swbus_count_writes(BRIDGE, 0xac, 4, &last), 1);
    KT_EXPECT_EQ(t, last, 0x1230);
    KT_EXPECT_EQ(t, readw(regs + 0x02), 0);
    iounmap(regs);
    take_off();
    KT_EXPECT(t, agp_bridge == nullptr);
}

// ---- Efficeon

// The second-level pages announced through dword 0xB8 (address, slot,
// present bit), each entry written into its page with the valid bit and
// the flush pair in 0xB0 after it; cleanup and the table's release.
void efficeon_second_level_pages(ktest *t)
{
    put_display(t, false);
    u8 cfg[256] = {};
    pci_swbus_cfg_put(cfg, PCI_VENDOR_ID, 2, 0x1279);
    pci_swbus_cfg_put(cfg, PCI_DEVICE_ID, 2, 0x0060);
    pci_swbus_cfg_put(cfg, PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
    pci_swbus_cfg_put(cfg, PCI_CLASS_REVISION, 4, 0x06000000);
    pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_0, 4, PCI_SWBUS_BAR_MEM32_PREF(APERTURE_BAR));
    pci_swbus_cfg_put(cfg, PCI_CAPABILITY_LIST, 1, 0x40);
    pci_swbus_cfg_put(cfg, 0x40, 1, PCI_CAP_ID_AGP);
    pci_swbus_cfg_put(cfg, 0x42, 1, 0x20);
    pci_swbus_cfg_put(cfg, 0x40 + AGPSTAT, 4, AGP2_STATUS);
    pci_swbus_cfg_put(cfg, 0xb4, 2, 0x38); // 32 MB: eight second-level pages
    pci_swbus_cfg_put(cfg, 0x50, 2, 0x5401);
    const char *log;
    struct pci_dev *pdev = put_bridge(cfg, sizeof(cfg), &log);
    struct agp_bridge_data *b = agp_bridge;
    KT_EXPECT(t, pdev && b);
    if (!pdev || !b) {
        take_off();
        return;
    }
    KT_EXPECT(t, has(log, "agpgart: Detected Transmeta Efficeon TM8000 series chipset"));
    KT_EXPECT(t, aperture_line(log, 32, pdev));
    KT_EXPECT_EQ(t, peek(BRIDGE, 0x50, 2), 0x5a01);
    KT_EXPECT_EQ(t, peek(BRIDGE, 0x92, 1), 7);
    KT_EXPECT_EQ(t, peek(BRIDGE, 0xb0, 4), 0x2280);

    struct pci_swbus_write w[PCI_SWBUS_LOG_SIZE];
    unsigned int nw = pci_swbus_get_writes(BRIDGE, w, PCI_SWBUS_LOG_SIZE);
    u32 *pages[8] = {};
    unsigned int announced = 0;
    for (unsigned int i = 0; i < nw && i < PCI_SWBUS_LOG_SIZE; i++) {
        if (w[i].where != 0xb8 || w[i].size != 4)
            continue;
        if ((w[i].val & 0xfff) != (0x100 | announced) || announced >= 8) {
            ktest_fail(t, __FILE__, __LINE__, "announcement %u: %x", announced, w[i].val);
            break;
        }
        pages[announced++] = static_cast<u32 *>(__va(w[i].val & 0xfffff000));
    }
    KT_EXPECT_EQ(t, announced, 8);

    struct agp_memory *m = agp_allocate_memory(b, 3, AGP_NORMAL_MEMORY);
    KT_EXPECT(t, m != nullptr);
    if (m && announced == 8) {
        pci_swbus_clear_writes(BRIDGE);
        KT_EXPECT_EQ(t, agp_bind_memory(m, 1022), 0);
        KT_EXPECT_EQ(t, readl(pages[0] + 1022), static_cast<u32>(page_to_phys(m->pages[0])) | 1);
        KT_EXPECT_EQ(t, readl(pages[0] + 1023), static_cast<u32>(page_to_phys(m->pages[1])) | 1);
        KT_EXPECT_EQ(t, readl(pages[1] + 0), static_cast<u32>(page_to_phys(m->pages[2])) | 1);
        KT_EXPECT_EQ(t, readl(pages[1] + 1), 0);
        struct pci_swbus_write f[4];
        unsigned int nf = pci_swbus_get_writes(BRIDGE, f, 4);
        KT_EXPECT(t, nf == 2 && f[0].where == 0xb0 && f[0].val == 0x2200 && f[1].where == 0xb0 &&
                         f[1].val == 0x2280);
        // Only normal memory, inside the table.
        KT_EXPECT_EQ(t, b->driver->insert_memory(m, 100, 1), -EINVAL);
        KT_EXPECT_EQ(t, b->driver->insert_memory(m, -1, 0), -EINVAL);
        KT_EXPECT_EQ(t, b->driver->insert_memory(m, 8190, 0), -EINVAL);
        KT_EXPECT_EQ(t, agp_unbind_memory(m), 0);
        KT_EXPECT_EQ(t, readl(pages[0] + 1022), 0);
        KT_EXPECT_EQ(t, readl(pages[1] + 0), 0);
    }
    agp_free_memory(m);

    pci_swbus_poke(BRIDGE, 0xb4, 2, 0x30);
    release(pdev);
    u32 last = 0;
    KT_EXPECT_EQ(t, pci_swbus_count_writes(BRIDGE, 0xb4, 2, &last), 1);
    KT_EXPECT_EQ(t, last, 0x38);
    KT_EXPECT_EQ(t, peek(BRIDGE, 0x50, 2), 0x5801);
    // Every slot is told it is empty.
    KT_EXPECT_EQ(t, pci_swbus_count_writes(BRIDGE, 0xb8, 4, &last), 64);
    KT_EXPECT_EQ(t, last, 63);
    take_off();
    KT_EXPECT(t, agp_bridge == nullptr);
}

} // namespace

KTEST_SUITE(swb_agpchips, KTEST_CASE(via_register_sets), KTEST_CASE(via_agp3_binds),
            KTEST_CASE(ati_registers_and_directory), KTEST_CASE(ati_binds), KTEST_CASE(amd_k7_registers_and_binds),
            KTEST_CASE(efficeon_second_level_pages));
