// The PCI hierarchy the boot-time scan built, against what QEMU presents
// (the device sets of cmake/pci_tests.cmake): every function with its IDs,
// class, header type, configuration-space size, capability offsets, bus
// range and BARs; where each sits in the device model; and the
// configuration mechanisms chosen.  The machine is told apart by its host
// bridge.  A mismatch prints the function as found, in table syntax.
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/pci.h>

namespace {

// Type bits of a BAR as the scan records them.
constexpr unsigned long BAR_TYPE = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;
constexpr unsigned long IO = IORESOURCE_IO;
constexpr unsigned long MEM = IORESOURCE_MEM;
constexpr unsigned long PREF64 = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;

struct bar_fix {
    int idx;
    u64 size;
    unsigned long type;
};

struct fn_fix {
    const char *name; // domain:bus:dev.fn
    u16 vendor, device;
    u32 class_;
    u8 hdr_type;
    int cfg_size; // with extended access; 256 without it
    u8 pcie_cap, msi_cap, msix_cap;
    int secondary, subordinate; // -1 for functions without a bus behind them
    const char *path;           // below /devices
    bar_fix bars[7];
};

// ---- pc: i440FX/PIIX3 with edu, pci-testdev (membar 2 MiB), a pci-bridge
// in slot 5 with an edu behind it in slot 3.
constinit const fn_fix pc_table[] = {
#include "pc_fixture.inc"
};

// ---- q35: as above plus a root port with an e1000e, a root port with an
// x3130 switch (an edu behind its downstream port), and a pcie-pci-bridge.
constinit const fn_fix q35_table[] = {
#include "q35_fixture.inc"
};

struct found {
    struct pci_dev *devs[64];
    int n;
};

void collect(struct pci_bus *bus, found *f)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (f->n < 64)
            f->devs[f->n++] = dev;
    }
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (dev->subordinate)
            collect(dev->subordinate, f);
    }
}

void collect_all(found *f)
{
    f->n = 0;
    struct pci_bus *bus;
    list_for_each_entry(bus, &pci_root_buses, node)
        collect(bus, f);
}

u64 bar_size(const struct resource *r) { return r->flags ? r->end - r->start + 1 : 0; }

// The function as found, in the fixture's syntax.
void print_found(struct pci_dev *dev)
{
    char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL_CTX);
    pr_info("    {\"%s\", 0x%04x, 0x%04x, 0x%06x, %u, %d, 0x%02x, 0x%02x, 0x%02x, %d, %d, \"%s\",\n", pci_name(dev),
            dev->vendor, dev->device, dev->class_, dev->hdr_type, dev->cfg_size, dev->pcie_cap, dev->msi_cap,
            dev->msix_cap, dev->subordinate ? dev->subordinate->number : -1,
            dev->subordinate ? (int)dev->subordinate->busn_res.end : -1, path ? path : "?");
    pr_info("     {");
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        const struct resource *r = &dev->resource[i];
        if (r->flags)
            pr_cont("{%d, 0x%llx, 0x%lx}, ", i, (unsigned long long)bar_size(r), r->flags & BAR_TYPE);
    }
    pr_cont("}},\n");
    kfree(path);
}

const fn_fix *machine_table(int *n)
{
    struct pci_bus *root = pci_find_bus(0, 0);
    if (!root)
        return nullptr;
    struct pci_dev *host = pci_get_slot(root, PCI_DEVFN(0, 0));
    if (!host)
        return nullptr;
    u16 id = host->device;
    put_device(&host->dev);
    if (id == PCI_DEVICE_ID_INTEL_82441) {
        *n = sizeof(pc_table) / sizeof(pc_table[0]);
        return pc_table;
    }
    if (id == PCI_DEVICE_ID_INTEL_Q35_MCH) {
        *n = sizeof(q35_table) / sizeof(q35_table[0]);
        return q35_table;
    }
    return nullptr;
}

bool same_function(ktest *t, const fn_fix *fx, struct pci_dev *dev)
{
    int failures = t->failures;
    int want_cfg = pci_ext_cfg_avail() ? fx->cfg_size : PCI_CFG_SPACE_SIZE;
    KT_EXPECT_EQ(t, dev->vendor, fx->vendor);
    KT_EXPECT_EQ(t, dev->device, fx->device);
    KT_EXPECT_EQ(t, dev->class_, fx->class_);
    KT_EXPECT_EQ(t, dev->hdr_type, fx->hdr_type);
    KT_EXPECT_EQ(t, dev->cfg_size, want_cfg);
    KT_EXPECT_EQ(t, dev->pcie_cap, fx->pcie_cap);
    KT_EXPECT_EQ(t, dev->msi_cap, fx->msi_cap);
    KT_EXPECT_EQ(t, dev->msix_cap, fx->msix_cap);
    KT_EXPECT_EQ(t, dev->subordinate ? dev->subordinate->number : -1, fx->secondary);
    KT_EXPECT_EQ(t, dev->subordinate ? (int)dev->subordinate->busn_res.end : -1, fx->subordinate);
    char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL_CTX);
    KT_EXPECT_STREQ(t, path, fx->path);
    kfree(path);
    // Every BAR of the table, and no other.
    bool listed[PCI_ROM_RESOURCE + 1] = {};
    for (const bar_fix &b : fx->bars) {
        if (b.size == 0)
            break;
        listed[b.idx] = true;
        const struct resource *r = &dev->resource[b.idx];
        KT_EXPECT_EQ(t, bar_size(r), b.size);
        KT_EXPECT_EQ(t, r->flags & BAR_TYPE, b.type);
        // Firmware placed it: an address, aligned to the size.
        KT_EXPECT(t, r->start != 0);
        KT_EXPECT_EQ(t, r->start & (b.size - 1), 0);
        KT_EXPECT(t, !(r->flags & IORESOURCE_UNSET));
    }
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        if (!listed[i])
            KT_EXPECT_EQ(t, dev->resource[i].flags, 0);
    }
    return failures == t->failures;
}

// The whole list: same functions, same order (bus by bus, depth after
// breadth as the scan adds them), same properties.
void pci_scan_matches_machine(ktest *t)
{
    int n = 0;
    const fn_fix *table = machine_table(&n);
    KT_EXPECT(t, table != nullptr);
    if (!table)
        return;
    found *f = static_cast<found *>(kzalloc(sizeof(found), GFP_KERNEL_CTX));
    collect_all(f);
    KT_EXPECT_EQ(t, f->n, n);
    for (int i = 0; i < f->n; i++) {
        struct pci_dev *dev = f->devs[i];
        const fn_fix *fx = nullptr;
        for (int j = 0; j < n; j++) {
            if (strcmp(table[j].name, pci_name(dev)) == 0)
                fx = &table[j];
        }
        if (!fx) {
            ktest_fail(t, __FILE__, __LINE__, "unexpected function %s", pci_name(dev));
            print_found(dev);
            continue;
        }
        if (fx != &table[i])
            ktest_fail(t, __FILE__, __LINE__, "%s found at place %d, listed at %d", pci_name(dev), i,
                       (int)(fx - table));
        if (!same_function(t, fx, dev))
            print_found(dev);
    }
    kfree(f);
}

// A 64-bit BAR fills two slots: the one after it stays empty, and the
// upper half of the address is part of the value.
void pci_64bit_bar_takes_two_slots(ktest *t)
{
    found *f = static_cast<found *>(kzalloc(sizeof(found), GFP_KERNEL_CTX));
    collect_all(f);
    int seen = 0;
    for (int i = 0; i < f->n; i++) {
        struct pci_dev *dev = f->devs[i];
        if (dev->vendor != PCI_VENDOR_ID_REDHAT || dev->device != PCI_DEVICE_ID_REDHAT_TEST)
            continue;
        seen++;
        for (int b = 0; b < 5; b++) {
            const struct resource *r = &dev->resource[b];
            if (!(r->flags & IORESOURCE_MEM_64))
                continue;
            KT_EXPECT_EQ(t, dev->resource[b + 1].flags, 0);
            u32 lo, hi;
            pci_read_config_dword(dev, PCI_BASE_ADDRESS_0 + 4 * b, &lo);
            pci_read_config_dword(dev, PCI_BASE_ADDRESS_0 + 4 * b + 4, &hi);
            u64 bus_addr = ((u64)hi << 32) | (lo & ~0xfu);
            KT_EXPECT_EQ(t, r->start, bus_addr);
            // The membar size the device set gives.
            KT_EXPECT_EQ(t, bar_size(r), 0x200000);
        }
    }
    KT_EXPECT_EQ(t, seen, 1);
    kfree(f);
}

// Sizing wrote all ones into live BARs: decoding was restored and the
// firmware addresses are back in place.
void pci_sizing_leaves_registers(ktest *t)
{
    found *f = static_cast<found *>(kzalloc(sizeof(found), GFP_KERNEL_CTX));
    collect_all(f);
    for (int i = 0; i < f->n; i++) {
        struct pci_dev *dev = f->devs[i];
        for (int b = 0; b < PCI_ROM_RESOURCE; b++) {
            const struct resource *r = &dev->resource[b];
            if (!r->flags || (r->flags & IORESOURCE_PCI_FIXED))
                continue;
            u32 lo;
            pci_read_config_dword(dev, PCI_BASE_ADDRESS_0 + 4 * b, &lo);
            u32 mask = (r->flags & IORESOURCE_IO) ? ~3u : ~0xfu;
            KT_EXPECT_EQ(t, lo & mask, (u32)r->start & mask);
        }
    }
    kfree(f);
}

// The bus layer's alignment rule and the raw dispatch by register.
void pci_config_access_rules(ktest *t)
{
    struct pci_bus *root = pci_find_bus(0, 0);
    KT_EXPECT(t, root != nullptr);
    if (!root)
        return;
    u16 w = 0x1234;
    KT_EXPECT_EQ(t, pci_bus_read_config_word(root, 0, 1, &w), PCIBIOS_BAD_REGISTER_NUMBER);
    KT_EXPECT_EQ(t, w, 0x1234);
    u32 d = 0x5678;
    KT_EXPECT_EQ(t, pci_bus_read_config_dword(root, 0, 2, &d), PCIBIOS_BAD_REGISTER_NUMBER);
    KT_EXPECT_EQ(t, d, 0x5678);
    u32 id;
    KT_EXPECT_EQ(t, pci_bus_read_config_dword(root, 0, PCI_VENDOR_ID, &id), 0);
    u8 lo;
    KT_EXPECT_EQ(t, pci_bus_read_config_byte(root, 0, 1, &lo), 0);
    KT_EXPECT_EQ(t, lo, (id >> 8) & 0xff);
    KT_EXPECT_EQ(t, pcibios_err_to_errno(PCIBIOS_BAD_REGISTER_NUMBER), -EFAULT);
    KT_EXPECT_EQ(t, pcibios_err_to_errno(0x82), -ERANGE);
    KT_EXPECT_EQ(t, pcibios_err_to_errno(0x8a), -ERANGE);
    KT_EXPECT_EQ(t, pcibios_err_to_errno(-EINVAL), -EINVAL);
    // Register 0x100 of domain 0 goes to the extended mechanism or nowhere.
    u32 v = 0;
    int ret = raw_pci_read(0, 0, 0, 0x100, 4, &v);
    if (pci_ext_cfg_avail())
        KT_EXPECT_EQ(t, ret, 0);
    else
        KT_EXPECT_EQ(t, ret, -EINVAL);
    KT_EXPECT_EQ(t, raw_pci_read(1, 0, 0, 0, 4, &v), -EINVAL);
}

// The user layer: misalignment is an error number, a failed read reads as
// all ones, and a blocked function holds user access until unblocked.
void pci_user_access_and_blocking(ktest *t)
{
    struct pci_bus *root = pci_find_bus(0, 0);
    struct pci_dev *dev = root ? pci_get_slot(root, 0) : nullptr;
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    u16 w = 0;
    KT_EXPECT_EQ(t, pci_user_read_config_word(dev, 1, &w), -EINVAL);
    KT_EXPECT_EQ(t, pci_user_read_config_word(dev, 0, &w), 0);
    KT_EXPECT_EQ(t, w, dev->vendor);
    u32 d = 0;
    // Beyond what any mechanism reaches.
    KT_EXPECT(t, pci_user_read_config_dword(dev, 4096, &d) < 0);
    KT_EXPECT_EQ(t, d, 0xffffffffu);
    KT_EXPECT(t, pci_cfg_access_trylock(dev));
    KT_EXPECT(t, !pci_cfg_access_trylock(dev));
    // Kernel accessors are not held off.
    KT_EXPECT_EQ(t, pci_read_config_word(dev, 0, &w), 0);
    pci_cfg_access_unlock(dev);
    KT_EXPECT_EQ(t, pci_user_read_config_word(dev, PCI_DEVICE_ID, &w), 0);
    KT_EXPECT_EQ(t, w, dev->device);
    put_device(&dev->dev);
}

// On q35 with MMCONFIG the root port's extended space is reachable: its
// first extended capability header is not the "nothing here" pattern.
void pci_root_port_extended_space(ktest *t)
{
    found *f = static_cast<found *>(kzalloc(sizeof(found), GFP_KERNEL_CTX));
    collect_all(f);
    int ports = 0;
    for (int i = 0; i < f->n; i++) {
        struct pci_dev *dev = f->devs[i];
        if (!pci_is_pcie(dev) || pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
            continue;
        ports++;
        u32 hdr = 0;
        int ret = pci_read_config_dword(dev, 0x100, &hdr);
        if (pci_ext_cfg_avail()) {
            KT_EXPECT_EQ(t, ret, 0);
            KT_EXPECT(t, hdr != 0xffffffffu && hdr != 0);
            KT_EXPECT_EQ(t, dev->cfg_size, PCI_CFG_SPACE_EXP_SIZE);
        } else {
            KT_EXPECT(t, ret != 0);
            KT_EXPECT_EQ(t, dev->cfg_size, PCI_CFG_SPACE_SIZE);
        }
    }
    // Only q35 has root ports.
    int n = 0;
    const fn_fix *table = machine_table(&n);
    KT_EXPECT_EQ(t, ports, table == q35_table ? 2 : 0);
    kfree(f);
}

// Look-ups by position and bus number.
void pci_lookups(ktest *t)
{
    found *f = static_cast<found *>(kzalloc(sizeof(found), GFP_KERNEL_CTX));
    collect_all(f);
    for (int i = 0; i < f->n; i++) {
        struct pci_dev *dev = f->devs[i];
        KT_EXPECT(t, pci_find_bus(0, dev->bus->number) == dev->bus);
        struct pci_dev *again = pci_get_slot(dev->bus, dev->devfn);
        KT_EXPECT(t, again == dev);
        if (again)
            put_device(&again->dev);
    }
    KT_EXPECT(t, pci_find_bus(1, 0) == nullptr);
    KT_EXPECT(t, pci_find_bus(0, 0xee) == nullptr);
    KT_EXPECT(t, pci_find_next_bus(nullptr) == pci_find_bus(0, 0));
    KT_EXPECT(t, pci_find_next_bus(pci_find_bus(0, 0)) == nullptr);
    kfree(f);
}

// Walking a subtree visits a bridge, then what is behind it, before the
// bridge's next sibling; a non-zero answer stops the walk.
struct walk_state {
    struct pci_dev *seen[64];
    int n;
    int stop_at_bridge;
};

int walk_cb(struct pci_dev *dev, void *data)
{
    auto *w = static_cast<walk_state *>(data);
    if (w->n < 64)
        w->seen[w->n++] = dev;
    return (w->stop_at_bridge && dev->subordinate) ? 1 : 0;
}

void pci_walk_order(ktest *t)
{
    struct pci_bus *root = pci_find_bus(0, 0);
    KT_EXPECT(t, root != nullptr);
    if (!root)
        return;
    auto *w = static_cast<walk_state *>(kzalloc(sizeof(walk_state), GFP_KERNEL_CTX));
    pci_walk_bus(root, walk_cb, w);
    found *f = static_cast<found *>(kzalloc(sizeof(found), GFP_KERNEL_CTX));
    collect_all(f);
    KT_EXPECT_EQ(t, w->n, f->n);
    for (int i = 0; i < w->n; i++) {
        struct pci_dev *dev = w->seen[i];
        // Each function comes after its bridge, and the functions of a bus
        // come in list order.
        if (dev->bus->self) {
            bool bridge_before = false;
            for (int j = 0; j < i; j++)
                bridge_before |= (w->seen[j] == dev->bus->self);
            KT_EXPECT(t, bridge_before);
        }
        if (i > 0 && w->seen[i - 1]->bus == dev->bus)
            KT_EXPECT(t, w->seen[i - 1]->devfn < dev->devfn);
    }
    memset(w, 0, sizeof(*w));
    w->stop_at_bridge = 1;
    pci_walk_bus(root, walk_cb, w);
    KT_EXPECT(t, w->n >= 1);
    KT_EXPECT(t, w->n >= 1 && w->seen[w->n - 1]->subordinate != nullptr);
    for (int i = 0; i + 1 < w->n; i++)
        KT_EXPECT(t, w->seen[i]->subordinate == nullptr);
    kfree(f);
    kfree(w);
}

// Fix-up rows of the test image: the scan runs each phase's rows on the
// functions they match, by ID and by class, once per function.
int edu_header_calls, edu_final_calls, bridge_early_calls;
void count_edu_header(struct pci_dev *) { edu_header_calls++; }
void count_edu_final(struct pci_dev *) { edu_final_calls++; }
void count_bridge_early(struct pci_dev *) { bridge_early_calls++; }
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_QEMU, PCI_DEVICE_ID_QEMU_EDU, count_edu_header);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_QEMU, PCI_DEVICE_ID_QEMU_EDU, count_edu_final);
DECLARE_PCI_FIXUP_CLASS_EARLY(PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_BRIDGE_PCI, 8, count_bridge_early);

void pci_fixup_phases_match(ktest *t)
{
    found *f = static_cast<found *>(kzalloc(sizeof(found), GFP_KERNEL_CTX));
    collect_all(f);
    int edus = 0, bridges = 0;
    for (int i = 0; i < f->n; i++) {
        struct pci_dev *dev = f->devs[i];
        edus += dev->vendor == PCI_VENDOR_ID_QEMU && dev->device == PCI_DEVICE_ID_QEMU_EDU;
        bridges += (dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI;
    }
    KT_EXPECT(t, edus >= 2);
    KT_EXPECT_EQ(t, edu_header_calls, edus);
    KT_EXPECT_EQ(t, edu_final_calls, edus);
    KT_EXPECT_EQ(t, bridge_early_calls, bridges);
    kfree(f);
}

// The Express capability accessors hide registers a port type or version
// lacks: reads give 0 (a slotless Downstream Port reports presence), writes
// do nothing; implemented ones read what configuration space holds.
void pci_express_register_presence(ktest *t)
{
    found *f = static_cast<found *>(kzalloc(sizeof(found), GFP_KERNEL_CTX));
    collect_all(f);
    int express = 0;
    for (int i = 0; i < f->n; i++) {
        struct pci_dev *dev = f->devs[i];
        u16 w = 0xdead;
        u32 d = 0xdeadbeef;
        KT_EXPECT_EQ(t, pcie_capability_read_word(dev, 1, &w), -EINVAL);
        KT_EXPECT_EQ(t, w, 0);
        KT_EXPECT_EQ(t, pcie_capability_read_dword(dev, 2, &d), -EINVAL);
        if (!pci_is_pcie(dev)) {
            // Not an Express function: everything reads 0, successfully.
            KT_EXPECT_EQ(t, pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &w), 0);
            KT_EXPECT_EQ(t, w, 0);
            continue;
        }
        express++;
        u16 raw;
        pci_read_config_word(dev, dev->pcie_cap + PCI_EXP_DEVCTL, &raw);
        KT_EXPECT_EQ(t, pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &w), 0);
        KT_EXPECT_EQ(t, w, raw);
        int type = pci_pcie_type(dev);
        bool slot = (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM) &&
                    (dev->pcie_flags_reg & PCI_EXP_FLAGS_SLOT);
        pci_read_config_word(dev, dev->pcie_cap + PCI_EXP_SLTSTA, &raw);
        KT_EXPECT_EQ(t, pcie_capability_read_word(dev, PCI_EXP_SLTSTA, &w), 0);
        if (slot)
            KT_EXPECT_EQ(t, w, raw);
        else if (type == PCI_EXP_TYPE_DOWNSTREAM)
            KT_EXPECT_EQ(t, w, PCI_EXP_SLTSTA_PDS);
        else
            KT_EXPECT_EQ(t, w, 0);
        bool root = type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC;
        KT_EXPECT_EQ(t, pcie_capability_read_word(dev, PCI_EXP_RTCTL, &w), 0);
        if (!root) {
            KT_EXPECT_EQ(t, w, 0);
            // A write to an absent register reaches nothing.
            u16 beyond;
            pci_read_config_word(dev, dev->pcie_cap + PCI_EXP_RTCTL, &beyond);
            KT_EXPECT_EQ(t, pcie_capability_write_word(dev, PCI_EXP_RTCTL, 0xffff), 0);
            u16 after;
            pci_read_config_word(dev, dev->pcie_cap + PCI_EXP_RTCTL, &after);
            KT_EXPECT_EQ(t, after, beyond);
        }
        // Offsets outside the table are never registers.
        KT_EXPECT_EQ(t, pcie_capability_read_word(dev, 60, &w), 0);
        KT_EXPECT_EQ(t, w, 0);
    }
    int n = 0;
    const fn_fix *table = machine_table(&n);
    KT_EXPECT(t, table == q35_table ? express >= 5 : express == 0);
    kfree(f);
}

KTEST_SUITE(pci, KTEST_CASE(pci_scan_matches_machine), KTEST_CASE(pci_express_register_presence), KTEST_CASE(pci_fixup_phases_match), KTEST_CASE(pci_64bit_bar_takes_two_slots),
            KTEST_CASE(pci_sizing_leaves_registers), KTEST_CASE(pci_config_access_rules),
            KTEST_CASE(pci_user_access_and_blocking), KTEST_CASE(pci_root_port_extended_space),
            KTEST_CASE(pci_lookups), KTEST_CASE(pci_walk_order));

// With no configuration mechanism there is no hierarchy at all.
void pci_none_found(ktest *t)
{
    KT_EXPECT(t, raw_pci_ops == nullptr);
    KT_EXPECT(t, raw_pci_ext_ops == nullptr);
    KT_EXPECT(t, list_empty(&pci_root_buses));
    KT_EXPECT(t, pci_find_bus(0, 0) == nullptr);
}

KTEST_SUITE(pci_none, KTEST_CASE(pci_none_found));

} // namespace
