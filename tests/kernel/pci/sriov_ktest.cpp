// SR-IOV on QEMU's NVMe controller (1b36:0010) in a subsystem with two
// virtual functions: the physical function's capability as read at boot, a
// test driver whose SR-IOV configuration method creates and destroys the
// VFs, where the VFs land (routing ID, resources carved from the PF's VF
// BAR, the links between them), and the refusals around them.
//
// Suite "pci_sriov" (q35 with the NVMe set-up of cmake/pci_pcihp_tests.cmake).
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/slab.h>
#include <tovix/ioport.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/kernfs.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>

#include "../../../drivers/pci/iov.h"
#include "../capture.h"

namespace {

constexpr u16 NVME_VENDOR = 0x1b36;
constexpr u16 NVME_DEVICE = 0x0010;

struct sriov_test_driver_state {
    int configured = -1;    // the last count the configuration method was asked for
    int bound_vfs = 0;      // VFs that probed this driver
    int bound_pfs = 0;
};
sriov_test_driver_state g_state;

int sriov_test_probe(struct pci_dev *dev, const struct pci_device_id *)
{
    if (dev->is_virtfn)
        g_state.bound_vfs++;
    else
        g_state.bound_pfs++;
    return 0;
}

void sriov_test_remove(struct pci_dev *dev)
{
    if (dev->is_virtfn)
        g_state.bound_vfs--;
    else
        g_state.bound_pfs--;
}

// The method the "sriov_numvfs" file calls: the count, or an error.
int sriov_test_configure(struct pci_dev *dev, int num_vfs)
{
    g_state.configured = num_vfs;
    if (num_vfs == 0) {
        pci_disable_sriov(dev);
        return 0;
    }
    int err = pci_enable_sriov(dev, num_vfs);
    return err ? err : num_vfs;
}

const struct pci_device_id sriov_test_ids[] = {
    {.vendor = NVME_VENDOR, .device = NVME_DEVICE, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, .class_ = 0,
     .class_mask = 0, .driver_data = 0},
    {},
};

constinit struct pci_driver sriov_test_driver = [] {
    struct pci_driver d{};
    d.name = "sriov_test";
    d.id_table = sriov_test_ids;
    d.probe = sriov_test_probe;
    d.remove = sriov_test_remove;
    d.sriov_configure = sriov_test_configure;
    return d;
}();

struct pci_dev *find_pf(ktest *t)
{
    struct pci_dev *dev = nullptr;
    while ((dev = pci_get_device(NVME_VENDOR, NVME_DEVICE, dev)) != nullptr)
        if (!dev->is_virtfn)
            return dev;
    ktest_fail(t, __FILE__, __LINE__, "no NVMe physical function (boot q35 with the nvme-subsys set-up)");
    return nullptr;
}

int sriov_pos(struct pci_dev *pf) { return pci_find_ext_capability(pf, PCI_EXT_CAP_ID_SRIOV); }

u16 sriov_word(struct pci_dev *pf, int reg)
{
    u16 v;
    pci_read_config_word(pf, sriov_pos(pf) + reg, &v);
    return v;
}

// Places the PF's VF BARs in the bus's windows, as the resource
// assignment of the boot does for BARs the firmware left unplaced (the
// firmware knows nothing of VF BARs): the test needs them placed.
bool place_vf_bars(ktest *t, struct pci_dev *pf)
{
    for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++) {
        struct resource *res = &pf->resource[i];
        if (!res->flags || res->parent)
            continue;
        resource_size_t size = resource_size(res);
        // One VF's share is the alignment the BAR needs.
        resource_size_t align = pci_sriov_resource_alignment(pf, i);
        res->end = size - 1;
        res->start = 0;
        int err = pci_bus_alloc_resource(pf->bus, res, size, align, 0, 0, pcibios_align_resource, pf);
        if (err) {
            ktest_fail(t, __FILE__, __LINE__, "no room for VF BAR %d (%llu bytes): %d", i - PCI_IOV_RESOURCES,
                       (unsigned long long)size, err);
            return false;
        }
        res->flags &= ~IORESOURCE_UNSET;
        struct pci_bus_region region;
        pcibios_resource_to_bus(pf->bus, &region, res);
        enum pci_bar_type type;
        int reg = pci_resource_bar(pf, i, &type);
        pci_write_config_dword(pf, reg, (u32)region.start | (u32)(res->flags & PCI_BASE_ADDRESS_MEM_TYPE_MASK) |
                                            ((res->flags & IORESOURCE_PREFETCH) ? PCI_BASE_ADDRESS_MEM_PREFETCH : 0));
        if (res->flags & IORESOURCE_MEM_64)
            pci_write_config_dword(pf, reg + 4, (u32)(region.start >> 32));
    }
    return true;
}

void pf_capability(ktest *t)
{
    struct pci_dev *pf = find_pf(t);
    if (!pf)
        return;
    KT_EXPECT(t, pf->is_physfn);
    KT_EXPECT(t, pf->sriov != nullptr);
    KT_EXPECT_EQ(t, sriov_word(pf, PCI_SRIOV_TOTAL_VF), 2);
    KT_EXPECT_EQ(t, pci_sriov_get_totalvfs(pf), 2);
    KT_EXPECT_EQ(t, pci_num_vf(pf), 0);
    // NumVFs 0 and VF enable clear as the capability was read.
    KT_EXPECT_EQ(t, sriov_word(pf, PCI_SRIOV_NUM_VF), 0);
    KT_EXPECT_EQ(t, sriov_word(pf, PCI_SRIOV_CTRL) & PCI_SRIOV_CTRL_VFE, 0);

    // Every VF BAR reserves room for all VFs at once: its size is TotalVFs
    // times one VF's share, which is also its alignment.
    int bars = 0;
    for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++) {
        struct resource *res = &pf->resource[i];
        if (!res->flags)
            continue;
        bars++;
        resource_size_t one = pci_sriov_resource_alignment(pf, i);
        KT_EXPECT(t, one >= 4096);
        KT_EXPECT_EQ(t, resource_size(res), one * 2);
        enum pci_bar_type type;
        KT_EXPECT_EQ(t, pci_resource_bar(pf, i, &type), sriov_pos(pf) + PCI_SRIOV_BAR + 4 * (i - PCI_IOV_RESOURCES));
    }
    KT_EXPECT(t, bars >= 1);

    // Refusals that touch nothing: not a PF, too many VFs, a limit above
    // TotalVFs.
    struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, 0);
    if (host) {
        KT_EXPECT_EQ(t, pci_enable_sriov(host, 1), -ENOSYS);
        KT_EXPECT_EQ(t, pci_sriov_set_totalvfs(host, 1), -ENOSYS);
        KT_EXPECT_EQ(t, pci_sriov_get_totalvfs(host), 0);
        KT_EXPECT_EQ(t, pci_num_vf(host), 0);
        pci_dev_put(host);
    }
    KT_EXPECT_EQ(t, pci_enable_sriov(pf, 3), -EINVAL);
    KT_EXPECT_EQ(t, pci_enable_sriov(pf, -1), -EINVAL);
    KT_EXPECT_EQ(t, pci_enable_sriov(pf, 0), 0);
    KT_EXPECT_EQ(t, pci_sriov_set_totalvfs(pf, 3), -EINVAL);
    KT_EXPECT_EQ(t, pci_num_vf(pf), 0);
    pci_dev_put(pf);
}

void vfs_by_driver(ktest *t)
{
    struct pci_dev *pf = find_pf(t);
    if (!pf)
        return;

    // VF BARs nobody placed: enabling refuses and leaves VF enable clear.
    bool unplaced = false;
    for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++)
        unplaced = unplaced || (pf->resource[i].flags && !pf->resource[i].parent);
    if (unplaced) {
        ktest_util::capture cap;
        KT_EXPECT_EQ(t, pci_enable_sriov(pf, 2), -ENOMEM);
        KT_EXPECT(t, strstr(cap.finish(), "not enough MMIO resources for SR-IOV") != nullptr);
        KT_EXPECT_EQ(t, sriov_word(pf, PCI_SRIOV_CTRL) & PCI_SRIOV_CTRL_VFE, 0);
        if (!place_vf_bars(t, pf)) {
            pci_dev_put(pf);
            return;
        }
    }

    g_state = {};
    KT_EXPECT_EQ(t, pci_register_driver(&sriov_test_driver), 0);
    KT_EXPECT_EQ(t, g_state.bound_pfs, 1);
    KT_EXPECT(t, pf->driver == &sriov_test_driver);

    KT_EXPECT_EQ(t, sriov_test_driver.sriov_configure(pf, 2), 2);
    KT_EXPECT_EQ(t, pci_num_vf(pf), 2);
    u16 ctrl = sriov_word(pf, PCI_SRIOV_CTRL);
    KT_EXPECT_EQ(t, ctrl & (PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE), PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE);
    KT_EXPECT_EQ(t, sriov_word(pf, PCI_SRIOV_NUM_VF), 2);
    // While VFs exist the limit cannot change, nor can they be enabled again.
    KT_EXPECT_EQ(t, pci_sriov_set_totalvfs(pf, 1), -EBUSY);
    KT_EXPECT_EQ(t, pci_enable_sriov(pf, 1), -EINVAL);

    u16 offset = sriov_word(pf, PCI_SRIOV_VF_OFFSET), stride = sriov_word(pf, PCI_SRIOV_VF_STRIDE);
    u16 vf_device = sriov_word(pf, PCI_SRIOV_VF_DID);
    struct pci_dev *vfs[2] = {};
    for (int id = 0; id < 2; id++) {
        unsigned int v = pf->devfn + offset + stride * (unsigned int)id;
        struct pci_dev *vf = pci_get_domain_bus_and_slot(0, pf->bus->number + (v >> 8), v & 0xff);
        if (!vf) {
            ktest_fail(t, __FILE__, __LINE__, "VF %d not at %02x:%02x.%d", id, pf->bus->number + (v >> 8),
                       PCI_SLOT(v & 0xff), PCI_FUNC(v & 0xff));
            continue;
        }
        vfs[id] = vf;
        KT_EXPECT(t, vf->is_virtfn);
        KT_EXPECT(t, !vf->is_physfn);
        KT_EXPECT(t, vf->physfn == pf);
        KT_EXPECT(t, pci_physfn(vf) == pf);
        KT_EXPECT_EQ(t, vf->vendor, pf->vendor);
        KT_EXPECT_EQ(t, vf->device, vf_device);
        KT_EXPECT_EQ(t, vf->multifunction, 0u);
        KT_EXPECT(t, vf->dev.parent == pf->dev.parent);
        // Each VF's BAR is its slice of the PF's VF BAR, requested below it.
        for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
            struct resource *pres = &pf->resource[PCI_IOV_RESOURCES + i];
            if (!pres->parent)
                continue;
            resource_size_t one = resource_size(pres) / 2;
            KT_EXPECT_EQ(t, vf->resource[i].start, pres->start + one * (resource_size_t)id);
            KT_EXPECT_EQ(t, resource_size(&vf->resource[i]), one);
            KT_EXPECT(t, vf->resource[i].parent == pres);
        }
        // The links between them in sysfs.
        char name[16];
        snprintf(name, sizeof(name), "virtfn%d", id);
        struct kernfs_node *kn = kernfs_find_and_get(pf->dev.kobj.sd, name);
        KT_EXPECT(t, kn != nullptr);
        kernfs_put(kn);
        kn = kernfs_find_and_get(vf->dev.kobj.sd, "physfn");
        KT_EXPECT(t, kn != nullptr);
        kernfs_put(kn);
    }
    // VFs with this device ID bind the driver too.
    if (vf_device == NVME_DEVICE)
        KT_EXPECT_EQ(t, g_state.bound_vfs, 2);
    // A VF handed to a guest counts as assigned.
    if (vfs[1]) {
        vfs[1]->dev_flags |= PCI_DEV_FLAGS_ASSIGNED;
        KT_EXPECT_EQ(t, pci_vfs_assigned(pf), 1);
        vfs[1]->dev_flags &= (pci_dev_flags_t)~PCI_DEV_FLAGS_ASSIGNED;
    }
    KT_EXPECT_EQ(t, pci_vfs_assigned(pf), 0);
    for (struct pci_dev *vf : vfs)
        if (vf)
            pci_dev_put(vf);

    KT_EXPECT_EQ(t, sriov_test_driver.sriov_configure(pf, 0), 0);
    KT_EXPECT_EQ(t, pci_num_vf(pf), 0);
    KT_EXPECT_EQ(t, g_state.bound_vfs, 0);
    KT_EXPECT_EQ(t, sriov_word(pf, PCI_SRIOV_CTRL) & (PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE), 0);
    KT_EXPECT_EQ(t, sriov_word(pf, PCI_SRIOV_NUM_VF), 0);
    for (int id = 0; id < 2; id++) {
        unsigned int v = pf->devfn + offset + stride * (unsigned int)id;
        struct pci_dev *vf = pci_get_domain_bus_and_slot(0, pf->bus->number + (v >> 8), v & 0xff);
        KT_EXPECT(t, vf == nullptr);
        if (vf)
            pci_dev_put(vf);
        char name[16];
        snprintf(name, sizeof(name), "virtfn%d", id);
        struct kernfs_node *kn = kernfs_find_and_get(pf->dev.kobj.sd, name);
        KT_EXPECT(t, kn == nullptr);
        if (kn)
            kernfs_put(kn);
    }

    // With no VFs the driver's limit may change; it bounds what is offered.
    KT_EXPECT_EQ(t, pci_sriov_set_totalvfs(pf, 1), 0);
    KT_EXPECT_EQ(t, pci_sriov_get_totalvfs(pf), 1);
    KT_EXPECT_EQ(t, pci_sriov_set_totalvfs(pf, 0), 0);
    KT_EXPECT_EQ(t, pci_sriov_get_totalvfs(pf), 2);

    // Enabled again after a disable, fewer this time.
    KT_EXPECT_EQ(t, sriov_test_driver.sriov_configure(pf, 1), 1);
    KT_EXPECT_EQ(t, pci_num_vf(pf), 1);
    pci_unregister_driver(&sriov_test_driver);
    // Unbinding leaves the VFs to the PF's next owner.
    KT_EXPECT_EQ(t, g_state.bound_pfs, 0);
    pci_disable_sriov(pf);
    KT_EXPECT_EQ(t, pci_num_vf(pf), 0);
    pci_dev_put(pf);
}

// After a reset took the capability's settings, restoring the PF's state
// puts back the VF BARs and the page size; with VF enable still set the
// capability is left alone.
void restore_after_reset(ktest *t)
{
    struct pci_dev *pf = find_pf(t);
    if (!pf)
        return;
    int pos = sriov_pos(pf);
    if (!pf->resource[PCI_IOV_RESOURCES].parent && !place_vf_bars(t, pf)) {
        pci_dev_put(pf);
        return;
    }
    u32 bar, pgsz;
    pci_read_config_dword(pf, pos + PCI_SRIOV_BAR, &bar);
    pci_read_config_dword(pf, pos + PCI_SRIOV_SYS_PGSIZE, &pgsz);
    KT_EXPECT_EQ(t, (resource_size_t)(bar & PCI_BASE_ADDRESS_MEM_MASK),
                 pf->resource[PCI_IOV_RESOURCES].start & PCI_BASE_ADDRESS_MEM_MASK);

    pci_write_config_dword(pf, pos + PCI_SRIOV_BAR, 0);
    pci_write_config_dword(pf, pos + PCI_SRIOV_SYS_PGSIZE, 0);
    pci_restore_iov_state(pf);
    u32 v;
    pci_read_config_dword(pf, pos + PCI_SRIOV_BAR, &v);
    KT_EXPECT_EQ(t, v, bar);
    pci_read_config_dword(pf, pos + PCI_SRIOV_SYS_PGSIZE, &v);
    KT_EXPECT_EQ(t, v, pgsz);
    KT_EXPECT_EQ(t, sriov_word(pf, PCI_SRIOV_NUM_VF), 0);

    // VFs on: the capability was not reset, nothing is rewritten.
    KT_EXPECT_EQ(t, pci_enable_sriov(pf, 1), 0);
    pci_write_config_dword(pf, pos + PCI_SRIOV_SYS_PGSIZE, 0);
    pci_restore_iov_state(pf);
    pci_read_config_dword(pf, pos + PCI_SRIOV_SYS_PGSIZE, &v);
    KT_EXPECT_EQ(t, v, 0u);
    pci_write_config_dword(pf, pos + PCI_SRIOV_SYS_PGSIZE, pgsz);
    pci_disable_sriov(pf);
    KT_EXPECT_EQ(t, pci_num_vf(pf), 0);
    pci_dev_put(pf);
}

// ---- the capability as read from made-up functions

constexpr int FAKE_SRIOV = 0x100;

// One made-up PF at devfn 0 of a bus of its own, with up to six VF BARs
// that size like real ones.
struct fake_pf {
    u8 cfg[4096];
    resource_size_t bar_size[PCI_SRIOV_NUM_BARS]; // 0: no BAR
    bool bar64[PCI_SRIOV_NUM_BARS];
};
fake_pf *g_fake;

u32 fake_get(int where, int size)
{
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= (u32)g_fake->cfg[where + i] << (8 * i);
    return v;
}

void fake_put(int where, int size, u32 v)
{
    for (int i = 0; i < size; i++)
        g_fake->cfg[where + i] = (u8)(v >> (8 * i));
}

int fake_read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val)
{
    if (devfn != 0 || where < 0 || where + size > 4096) {
        *val = ~0u;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    *val = fake_get(where, size);
    return 0;
}

int fake_write(struct pci_bus *, unsigned int devfn, int where, int size, u32 val)
{
    if (devfn != 0 || where < 0 || where + size > 4096)
        return PCIBIOS_DEVICE_NOT_FOUND;
    int bar0 = FAKE_SRIOV + PCI_SRIOV_BAR;
    if (size == 4 && where >= bar0 && where < bar0 + 4 * PCI_SRIOV_NUM_BARS) {
        int i = (where - bar0) / 4;
        if (i > 0 && g_fake->bar64[i - 1]) {
            fake_put(where, 4, val); // the upper half of a 64-bit BAR: all bits writable
        } else if (g_fake->bar_size[i]) {
            u32 mask = ~(u32)(g_fake->bar_size[i] - 1) & PCI_BASE_ADDRESS_MEM_MASK;
            fake_put(where, 4, (val & mask) | (g_fake->bar64[i] ? PCI_BASE_ADDRESS_MEM_TYPE_64 : 0));
        } else {
            fake_put(where, 4, 0);
        }
        return 0;
    }
    fake_put(where, size, val);
    return 0;
}

struct pci_ops fake_pf_ops = {fake_read, fake_write};

struct pf_rig {
    struct pci_host_bridge host;
    struct pci_bus bus;
    struct pci_dev dev;
    fake_pf fn;
};

pf_rig *pf_rig_new(u8 busnr)
{
    auto *r = static_cast<pf_rig *>(kzalloc(sizeof(pf_rig), GFP_KERNEL_CTX));
    if (!r)
        return nullptr;
    g_fake = &r->fn;
    INIT_LIST_HEAD(&r->bus.devices);
    INIT_LIST_HEAD(&r->bus.children);
    r->bus.ops = &fake_pf_ops;
    r->bus.number = busnr;
    INIT_LIST_HEAD(&r->host.windows);
    r->host.bus = &r->bus;
    r->bus.bridge = &r->host.dev;
    r->dev.bus = &r->bus;
    r->dev.devfn = 0;
    r->dev.hdr_type = PCI_HEADER_TYPE_NORMAL;
    r->dev.cfg_size = 4096;
    r->dev.pcie_cap = 0x40;
    r->dev.pcie_flags_reg = PCI_EXP_TYPE_ENDPOINT << 4;
    r->dev.dev.init_name = "fake-pf";
    list_add_tail(&r->dev.bus_list, &r->bus.devices);
    // The SR-IOV capability, alone in the extended list.
    fake_put(FAKE_SRIOV, 4, PCI_EXT_CAP_ID_SRIOV | (1 << 16));
    return r;
}

void pf_capability_table(ktest *t)
{
    constexpr resource_size_t K = 1024;
    struct {
        const char *name;
        u8 pcie_type;
        u16 ctrl, total, offset, stride;
        u32 pgsizes;
        resource_size_t bar0, bar2;
        bool bar0_64;
        int rc;
        bool physfn;
        resource_size_t res7, res9; // sizes for all VFs
        u32 pgsz_written;
        int bus_range;
    } cases[] = {
        {"8 VFs at 80", 0, 0, 8, 0x80, 1, 0x553, 16 * K, 0, true, 0, true, 128 * K, 0, 0x1, 0},
        {"8 VFs at 180", 0, 0, 8, 0x180, 1, 0x2, 16 * K, 8 * K, false, 0, true, 128 * K, 64 * K, 0x2, 1},
        {"integrated", 9, 0, 2, 1, 1, 0x10, 4 * K, 0, false, 0, true, 8 * K, 0, 0x10, 0},
        {"VF enable left on", 0, PCI_SRIOV_CTRL_VFE, 2, 1, 1, 0x1, 4 * K, 0, false, 0, true, 8 * K, 0, 0x1, 0},
        {"2 KiB VF BAR", 0, 0, 8, 0x80, 1, 0x1, 2 * K, 8 * K, false, -EIO, false, 0, 0, 0x1, 0},
        {"offset 0", 0, 0, 8, 0, 1, 0x1, 16 * K, 0, false, -EIO, false, 0, 0, 0, 0},
        {"stride 0, 8 VFs", 0, 0, 8, 0x80, 0, 0x1, 16 * K, 0, false, -EIO, false, 0, 0, 0, 0},
        {"stride 0, 1 VF", 0, 0, 1, 0x80, 0, 0x1, 16 * K, 0, false, 0, true, 16 * K, 0, 0x1, 0},
        {"no page sizes", 0, 0, 8, 0x80, 1, 0, 16 * K, 0, false, -EIO, false, 0, 0, 0, 0},
        {"no VFs", 0, 0, 0, 0x80, 1, 0x1, 16 * K, 0, false, 0, false, 0, 0, 0, 0},
        {"root port", 4, 0, 8, 0x80, 1, 0x1, 16 * K, 0, false, -ENODEV, false, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        pf_rig *r = pf_rig_new(3);
        if (!r) {
            ktest_fail(t, __FILE__, __LINE__, "no memory");
            return;
        }
        r->dev.pcie_flags_reg = (u16)(c.pcie_type << 4);
        fake_put(FAKE_SRIOV + PCI_SRIOV_CTRL, 2, c.ctrl);
        fake_put(FAKE_SRIOV + PCI_SRIOV_TOTAL_VF, 2, c.total);
        fake_put(FAKE_SRIOV + PCI_SRIOV_INITIAL_VF, 2, c.total);
        fake_put(FAKE_SRIOV + PCI_SRIOV_NUM_VF, 2, 5);
        fake_put(FAKE_SRIOV + PCI_SRIOV_VF_OFFSET, 2, c.offset);
        fake_put(FAKE_SRIOV + PCI_SRIOV_VF_STRIDE, 2, c.stride);
        fake_put(FAKE_SRIOV + PCI_SRIOV_SUP_PGSIZE, 4, c.pgsizes);
        r->fn.bar_size[0] = c.bar0;
        r->fn.bar64[0] = c.bar0_64;
        r->fn.bar_size[2] = c.bar2;

        int rc = pci_iov_init(&r->dev);
        if (rc != c.rc || (bool)r->dev.is_physfn != c.physfn)
            ktest_fail(t, __FILE__, __LINE__, "%s: rc %d physfn %d", c.name, rc, r->dev.is_physfn);
        KT_EXPECT_EQ(t, resource_size(&r->dev.resource[PCI_IOV_RESOURCES]) * (c.res7 != 0), c.res7);
        KT_EXPECT_EQ(t, (r->dev.resource[PCI_IOV_RESOURCES].flags != 0), c.res7 != 0);
        // The upper half of a 64-bit BAR is no BAR of its own.
        if (c.bar0_64 || !c.physfn)
            KT_EXPECT_EQ(t, r->dev.resource[PCI_IOV_RESOURCES + 1].flags, 0ul);
        if (c.res9)
            KT_EXPECT_EQ(t, resource_size(&r->dev.resource[PCI_IOV_RESOURCES + 2]), c.res9);
        // A failure leaves no VF BAR sized.
        if (c.rc)
            for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++)
                KT_EXPECT_EQ(t, r->dev.resource[i].flags, 0ul);
        if (c.pgsz_written)
            KT_EXPECT_EQ(t, fake_get(FAKE_SRIOV + PCI_SRIOV_SYS_PGSIZE, 4), c.pgsz_written);
        if (c.physfn) {
            // VF enable off, no VFs, and the bus numbers the VFs will need.
            KT_EXPECT_EQ(t, fake_get(FAKE_SRIOV + PCI_SRIOV_CTRL, 2) & PCI_SRIOV_CTRL_VFE, 0u);
            KT_EXPECT_EQ(t, fake_get(FAKE_SRIOV + PCI_SRIOV_NUM_VF, 2), 0u);
            KT_EXPECT_EQ(t, pci_iov_bus_range(&r->bus), c.bus_range);
            KT_EXPECT(t, r->dev.sriov->dev == &r->dev);
            KT_EXPECT_EQ(t, pci_sriov_get_totalvfs(&r->dev), c.total);
            // Enabling with the VF BARs nowhere in the resource tree.
            {
                ktest_util::capture cap;
                KT_EXPECT_EQ(t, pci_enable_sriov(&r->dev, 1), -ENOMEM);
                KT_EXPECT(t, strstr(cap.finish(), "not enough MMIO resources for SR-IOV") != nullptr);
            }
            KT_EXPECT_EQ(t, fake_get(FAKE_SRIOV + PCI_SRIOV_CTRL, 2) & PCI_SRIOV_CTRL_VFE, 0u);
            KT_EXPECT_EQ(t, pci_sriov_set_totalvfs(&r->dev, (u16)(c.total + 1)), -EINVAL);
            r->dev.sriov->ctrl |= PCI_SRIOV_CTRL_VFE;
            KT_EXPECT_EQ(t, pci_sriov_set_totalvfs(&r->dev, 1), -EBUSY);
            r->dev.sriov->ctrl &= (u16)~PCI_SRIOV_CTRL_VFE;
            pci_iov_release(&r->dev);
            KT_EXPECT(t, r->dev.sriov == nullptr);
        }
        g_fake = nullptr;
        kfree(r);
    }
}

} // namespace

KTEST_SUITE(pci_sriov, KTEST_CASE(pf_capability), KTEST_CASE(vfs_by_driver), KTEST_CASE(restore_after_reset),
            KTEST_CASE(pf_capability_table));
