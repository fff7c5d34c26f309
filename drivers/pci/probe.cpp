// Enumeration: builds host bridges, buses and functions from what
// configuration space says, sizes every BAR, follows bridges in two passes
// (firmware-numbered buses first, then the ones that need numbers) and
// registers each function with the device model without binding a driver.
//
// Runs in process context and sleeps (allocation, retry delays, device
// registration).  Bus and device lists change under `pci_bus_sem` (write);
// callers outside boot hold `pci_lock_rescan_remove`.
#include <tovix/bug.h>
#include <tovix/delay.h>
#include <tovix/gfp.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/not_built.h>
#include <tovix/pci-aspm.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include "pci_core.h"

extern "C" {
LIST_HEAD(pci_root_buses);
DECLARE_RWSEM(pci_bus_sem);
int pci_flags;

struct resource busn_resource = {
    .start = 0,
    .end = 255,
    .name = "PCI busn",
    .flags = IORESOURCE_BUS,
    .parent = nullptr,
    .sibling = nullptr,
    .child = nullptr,
};

const unsigned char pcix_bus_speed[16] = {
    PCI_SPEED_UNKNOWN,         PCI_SPEED_66MHz_PCIX,     PCI_SPEED_100MHz_PCIX,    PCI_SPEED_133MHz_PCIX,
    PCI_SPEED_UNKNOWN,         PCI_SPEED_66MHz_PCIX_ECC, PCI_SPEED_100MHz_PCIX_ECC, PCI_SPEED_133MHz_PCIX_ECC,
    PCI_SPEED_UNKNOWN,         PCI_SPEED_66MHz_PCIX_266, PCI_SPEED_100MHz_PCIX_266, PCI_SPEED_133MHz_PCIX_266,
    PCI_SPEED_UNKNOWN,         PCI_SPEED_66MHz_PCIX_533, PCI_SPEED_100MHz_PCIX_533, PCI_SPEED_133MHz_PCIX_533,
};

const unsigned char pcie_link_speed[16] = {
    PCI_SPEED_UNKNOWN, PCIE_SPEED_2_5GT,  PCIE_SPEED_5_0GT,  PCIE_SPEED_8_0GT,
    PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
    PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
    PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
};
}

namespace {

DEFINE_MUTEX(pci_rescan_remove_lock);

// Per-domain record of bus numbers 0-255.
struct pci_domain_busn_res {
    struct list_head list;
    struct resource res;
    int domain_nr;
};
LIST_HEAD(pci_domain_busn_res_list);

struct resource *get_pci_domain_busn_res(int domain_nr)
{
    struct pci_domain_busn_res *r;
    list_for_each_entry(r, &pci_domain_busn_res_list, list) {
        if (r->domain_nr == domain_nr)
            return &r->res;
    }
    r = static_cast<struct pci_domain_busn_res *>(kzalloc(sizeof(*r), GFP_KERNEL_CTX));
    if (!r)
        return nullptr;
    r->domain_nr = domain_nr;
    r->res.start = 0;
    r->res.end = 0xff;
    r->res.flags = IORESOURCE_BUS | IORESOURCE_PCI_FIXED;
    list_add_tail(&r->list, &pci_domain_busn_res_list);
    return &r->res;
}

void release_pcibus_dev(struct device *dev)
{
    struct pci_bus *pci_bus = to_pci_bus(dev);
    put_device(pci_bus->bridge);
    pci_bus_remove_resources(pci_bus);
    kfree(pci_bus);
}

constinit struct class_ pcibus_class = {
    .name = "pci_bus",
    .owner = nullptr,
    .class_attrs = nullptr,
    .dev_groups = pcibus_groups,
    .dev_kobj = nullptr,
    .dev_uevent = nullptr,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = release_pcibus_dev,
    .suspend = nullptr,
    .resume = nullptr,
    .ns_type = nullptr,
    .namespace_ = nullptr,
    .pm = nullptr,
    .p = nullptr,
};

int pcibus_class_init(void) { return class_register(&pcibus_class); }
postcore_initcall(pcibus_class_init);

void pci_release_host_bridge_dev(struct device *dev)
{
    struct pci_host_bridge *bridge = to_pci_host_bridge(dev);
    if (bridge->release_fn)
        bridge->release_fn(bridge);
    pci_free_resource_list(&bridge->windows);
    kfree(bridge);
}

struct pci_bus *pci_alloc_bus(void)
{
    auto *b = static_cast<struct pci_bus *>(kzalloc(sizeof(struct pci_bus), GFP_KERNEL_CTX));
    if (!b)
        return nullptr;
    INIT_LIST_HEAD(&b->node);
    INIT_LIST_HEAD(&b->children);
    INIT_LIST_HEAD(&b->devices);
    INIT_LIST_HEAD(&b->slots);
    INIT_LIST_HEAD(&b->resources);
    b->max_bus_speed = PCI_SPEED_UNKNOWN;
    b->cur_bus_speed = PCI_SPEED_UNKNOWN;
    return b;
}

struct pci_host_bridge *pci_alloc_host_bridge(struct pci_bus *b)
{
    auto *bridge = static_cast<struct pci_host_bridge *>(kzalloc(sizeof(struct pci_host_bridge), GFP_KERNEL_CTX));
    if (!bridge)
        return nullptr;
    INIT_LIST_HEAD(&bridge->windows);
    bridge->bus = b;
    return bridge;
}

void pci_release_dev(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    if (pci_dev->vpd && pci_dev->vpd->ops)
        pci_dev->vpd->ops->release(pci_dev);
    pci_free_cap_save_buffers(pci_dev);
    pci_iov_release(pci_dev);
    pcibios_release_device(pci_dev);
    pci_bus_put(pci_dev->bus);
    kfree(pci_dev->driver_override);
    kfree(pci_dev);
}

// ---- BAR sizing

u64 pci_size(u64 base, u64 maxbase, u64 mask)
{
    u64 size = mask & maxbase;
    if (!size)
        return 0;
    // The lowest bit the device let us set gives the size.
    size = (size & ~(size - 1)) - 1;
    // A BAR that reads back unchanged after all ones were written and
    // decodes less than its mask says is not there at all.
    if (base == maxbase && ((base | size) & mask) != mask)
        return 0;
    return size;
}

unsigned long decode_bar(struct pci_dev *, u32 bar)
{
    if ((bar & PCI_BASE_ADDRESS_SPACE) == PCI_BASE_ADDRESS_SPACE_IO)
        return (bar & ~PCI_BASE_ADDRESS_IO_MASK) | IORESOURCE_IO;
    unsigned long flags = (bar & ~PCI_BASE_ADDRESS_MEM_MASK) | IORESOURCE_MEM;
    if (flags & PCI_BASE_ADDRESS_MEM_PREFETCH)
        flags |= IORESOURCE_PREFETCH;
    if ((bar & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64)
        flags |= IORESOURCE_MEM_64;
    return flags;
}

void pci_read_bases(struct pci_dev *dev, unsigned int howmany, int rom)
{
    for (unsigned int pos = 0; pos < howmany; pos++) {
        struct resource *res = &dev->resource[pos];
        unsigned int reg = PCI_BASE_ADDRESS_0 + (pos << 2);
        pos += __pci_read_base(dev, 0, res, reg);
    }
    if (rom) {
        struct resource *res = &dev->resource[PCI_ROM_RESOURCE];
        dev->rom_base_reg = (u8)rom;
        res->flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_READONLY | IORESOURCE_CACHEABLE |
                     IORESOURCE_SIZEALIGN;
        __pci_read_base(dev, 2, res, rom);
    }
}

// ---- set-up of one function

void set_pcie_port_type(struct pci_dev *pdev)
{
    int pos = pci_find_capability(pdev, PCI_CAP_ID_EXP);
    if (!pos)
        return;
    pdev->pcie_cap = (u8)pos;
    u16 reg16;
    pci_read_config_word(pdev, pos + PCI_EXP_FLAGS, &reg16);
    pdev->pcie_flags_reg = reg16;
    u32 devcap;
    pci_read_config_dword(pdev, pos + PCI_EXP_DEVCAP, &devcap);
    pdev->pcie_mpss = devcap & PCI_EXP_DEVCAP_PAYLOAD;
}

void set_pcie_hotplug_bridge(struct pci_dev *pdev)
{
    u32 reg32;
    pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &reg32);
    if (reg32 & PCI_EXP_SLTCAP_HPC)
        pdev->is_hotplug_bridge = 1;
}

void pci_read_irq(struct pci_dev *dev)
{
    u8 irq;
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
    dev->pin = irq;
    if (irq)
        pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
    dev->irq = irq;
}

int pci_cfg_space_size_ext(struct pci_dev *dev)
{
    u32 status;
    int pos = PCI_CFG_SPACE_SIZE;
    if (pci_read_config_dword(dev, pos, &status) != PCIBIOS_SUCCESSFUL)
        return PCI_CFG_SPACE_SIZE;
    if (status == 0xffffffff)
        return PCI_CFG_SPACE_SIZE;
    // An extended space that repeats the header is an alias, not space.
    u32 header;
    if (pci_read_config_dword(dev, 0, &header) != PCIBIOS_SUCCESSFUL)
        return PCI_CFG_SPACE_EXP_SIZE;
    for (pos = PCI_CFG_SPACE_SIZE; pos < PCI_CFG_SPACE_EXP_SIZE; pos += PCI_CFG_SPACE_SIZE) {
        u32 tmp;
        if (pci_read_config_dword(dev, pos, &tmp) != PCIBIOS_SUCCESSFUL || tmp != header)
            return PCI_CFG_SPACE_EXP_SIZE;
    }
    return PCI_CFG_SPACE_SIZE;
}

enum pci_bus_speed agp_speed(int agp3, int agpstat)
{
    int index = 0;
    if (agpstat & 4)
        index = 3;
    else if (agpstat & 2)
        index = 2;
    else if (agpstat & 1)
        index = 1;
    else
        return AGP_UNKNOWN;
    if (agp3) {
        index += 2;
        if (index == 5)
            index = 0;
    }
    static constexpr enum pci_bus_speed agp_speeds[] = {AGP_UNKNOWN, AGP_1X, AGP_2X, AGP_4X, AGP_8X};
    return agp_speeds[index];
}

void pci_set_bus_speed(struct pci_bus *bus)
{
    struct pci_dev *bridge = bus->self;
    int pos = pci_find_capability(bridge, PCI_CAP_ID_AGP);
    if (!pos)
        pos = pci_find_capability(bridge, PCI_CAP_ID_AGP3);
    if (pos) {
        u32 agpstat, agpcmd;
        pci_read_config_dword(bridge, pos + PCI_AGP_STATUS, &agpstat);
        bus->max_bus_speed = agp_speed(agpstat & 8, agpstat & 7);
        pci_read_config_dword(bridge, pos + PCI_AGP_COMMAND, &agpcmd);
        bus->cur_bus_speed = agp_speed(agpstat & 8, agpcmd & 7);
    }
    pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
    if (pos) {
        u16 status;
        enum pci_bus_speed max;
        pci_read_config_word(bridge, pos + PCI_X_BRIDGE_SSTATUS, &status);
        if (status & PCI_X_SSTATUS_533MHZ) {
            max = PCI_SPEED_133MHz_PCIX_533;
        } else if (status & PCI_X_SSTATUS_266MHZ) {
            max = PCI_SPEED_133MHz_PCIX_266;
        } else if (status & PCI_X_SSTATUS_133MHZ) {
            if ((status & PCI_X_SSTATUS_VERS) == PCI_X_SSTATUS_V2)
                max = PCI_SPEED_133MHz_PCIX_ECC;
            else
                max = PCI_SPEED_133MHz_PCIX;
        } else {
            max = PCI_SPEED_66MHz_PCIX;
        }
        bus->max_bus_speed = (unsigned char)max;
        bus->cur_bus_speed = pcix_bus_speed[(status & PCI_X_SSTATUS_FREQ) >> 6];
        return;
    }
    if (pci_is_pcie(bridge)) {
        u32 linkcap;
        u16 linksta;
        pcie_capability_read_dword(bridge, PCI_EXP_LNKCAP, &linkcap);
        bus->max_bus_speed = pcie_link_speed[linkcap & PCI_EXP_LNKCAP_SLS];
        pcie_capability_read_word(bridge, PCI_EXP_LNKSTA, &linksta);
        pcie_update_link_speed(bus, linksta);
    }
}

void pci_read_bridge_io(struct pci_bus *child)
{
    struct pci_dev *dev = child->self;
    unsigned long io_mask = PCI_IO_RANGE_MASK, io_granularity = 0x1000;
    if (dev->io_window_1k) {
        io_mask = PCI_IO_1K_RANGE_MASK;
        io_granularity = 0x400;
    }
    struct resource *res = child->resource[0];
    u8 io_base_lo, io_limit_lo;
    pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
    pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
    unsigned long base = (io_base_lo & io_mask) << 8;
    unsigned long limit = (io_limit_lo & io_mask) << 8;
    if ((io_base_lo & PCI_IO_RANGE_TYPE_MASK) == PCI_IO_RANGE_TYPE_32) {
        u16 io_base_hi, io_limit_hi;
        pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
        pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &io_limit_hi);
        base |= ((unsigned long)io_base_hi << 16);
        limit |= ((unsigned long)io_limit_hi << 16);
    }
    if (base <= limit) {
        res->flags = (io_base_lo & PCI_IO_RANGE_TYPE_MASK) | IORESOURCE_IO;
        struct pci_bus_region region = {base, limit + io_granularity - 1};
        pcibios_bus_to_resource(dev->bus, res, &region);
        dev_dbg(&dev->dev, "  bridge window %pR\n", res);
    }
}

void pci_read_bridge_mmio(struct pci_bus *child)
{
    struct pci_dev *dev = child->self;
    struct resource *res = child->resource[1];
    u16 mem_base_lo, mem_limit_lo;
    pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
    pci_read_config_word(dev, PCI_MEMORY_LIMIT, &mem_limit_lo);
    unsigned long base = ((unsigned long)mem_base_lo & PCI_MEMORY_RANGE_MASK) << 16;
    unsigned long limit = ((unsigned long)mem_limit_lo & PCI_MEMORY_RANGE_MASK) << 16;
    if (base <= limit) {
        res->flags = (mem_base_lo & PCI_MEMORY_RANGE_TYPE_MASK) | IORESOURCE_MEM;
        struct pci_bus_region region = {base, (u64)limit + 0xfffff};
        pcibios_bus_to_resource(dev->bus, res, &region);
        dev_dbg(&dev->dev, "  bridge window %pR\n", res);
    }
}

void pci_read_bridge_mmio_pref(struct pci_bus *child)
{
    struct pci_dev *dev = child->self;
    struct resource *res = child->resource[2];
    u16 mem_base_lo, mem_limit_lo;
    pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &mem_base_lo);
    pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &mem_limit_lo);
    u64 base = ((u64)mem_base_lo & PCI_PREF_RANGE_MASK) << 16;
    u64 limit = ((u64)mem_limit_lo & PCI_PREF_RANGE_MASK) << 16;
    if ((mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
        u32 mem_base_hi, mem_limit_hi;
        pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &mem_base_hi);
        pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &mem_limit_hi);
        if (mem_base_hi <= mem_limit_hi && (mem_base_hi || mem_limit_hi)) {
            dev_err(&dev->dev, "can't handle 64-bit address space for bridge\n");
            return;
        }
    }
    if (base <= limit) {
        res->flags = (mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) | IORESOURCE_MEM | IORESOURCE_PREFETCH;
        if (res->flags & PCI_PREF_RANGE_TYPE_64)
            res->flags |= IORESOURCE_MEM_64;
        struct pci_bus_region region = {base, limit + 0xfffff};
        pcibios_bus_to_resource(dev->bus, res, &region);
        dev_dbg(&dev->dev, "  bridge window %pR\n", res);
    }
}

struct pci_bus *pci_alloc_child_bus(struct pci_bus *parent, struct pci_dev *bridge, int busnr)
{
    struct pci_bus *child = pci_alloc_bus();
    if (!child)
        return nullptr;
    child->parent = parent;
    child->ops = parent->ops;
    child->msi = parent->msi;
    child->sysdata = parent->sysdata;
    child->bus_flags = parent->bus_flags;
    child->dev.class_ = &pcibus_class;
    dev_set_name(&child->dev, "%04x:%02x", pci_domain_nr(child), busnr);

    child->number = (unsigned char)busnr;
    child->busn_res.start = busnr;
    child->primary = (unsigned char)parent->busn_res.start;
    child->busn_res.end = 0xff;

    if (!bridge) {
        child->dev.parent = parent->bridge;
    } else {
        child->self = bridge;
        child->bridge = get_device(&bridge->dev);
        child->dev.parent = child->bridge;
        pci_set_bus_speed(child);
        for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
            child->resource[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
            child->resource[i]->name = child->name;
        }
        bridge->subordinate = child;
    }
    int ret = device_register(&child->dev);
    WARN_ON(ret < 0);
    pcibios_add_bus(child);
    return child;
}

bool pci_is_root_port_or_downstream(struct pci_dev *dev, bool downstream_needs_flag)
{
    if (!dev || !pci_is_pcie(dev))
        return false;
    if (pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT)
        return true;
    if (pci_pcie_type(dev) == PCI_EXP_TYPE_DOWNSTREAM && downstream_needs_flag &&
        !pci_has_flag(PCI_SCAN_ALL_PCIE_DEVS))
        return true;
    return false;
}

// Only device 0 exists below a Root Port, and below a Downstream Port
// unless every device is to be scanned.
bool only_one_child(struct pci_bus *bus) { return pci_is_root_port_or_downstream(bus->self, true); }

int next_fn(struct pci_bus *bus, struct pci_dev *dev, unsigned int fn)
{
    if (bus->self && bus->self->ari_enabled) {
        if (!dev)
            return 0;
        int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI);
        if (!pos)
            return 0;
        u16 cap;
        pci_read_config_word(dev, pos + PCI_ARI_CAP, &cap);
        unsigned int next = PCI_ARI_CAP_NFN(cap);
        if (next <= fn)
            return 0;
        return (int)next;
    }
    // A single-function function 0 ends the slot; after it all eight are tried.
    if (fn == 0 && dev && !dev->multifunction)
        return 0;
    return (int)((fn + 1) % 8);
}

struct pci_dev *pci_scan_device(struct pci_bus *bus, int devfn)
{
    u32 l;
    if (!pci_bus_read_dev_vendor_id(bus, devfn, &l, 60 * 1000))
        return nullptr;
    struct pci_dev *dev = pci_alloc_dev(bus);
    if (!dev)
        return nullptr;
    dev->devfn = (unsigned int)devfn;
    dev->vendor = (unsigned short)(l & 0xffff);
    dev->device = (unsigned short)((l >> 16) & 0xffff);
    if (pci_setup_device(dev)) {
        pci_bus_put(dev->bus);
        kfree(dev);
        return nullptr;
    }
    return dev;
}

void pci_init_capabilities(struct pci_dev *dev)
{
    pci_allocate_cap_save_buffers(dev);
    pci_pm_init(dev);
    pci_vpd_pci22_init(dev);
    pci_configure_ari(dev);
    pci_iov_init(dev);
    pci_enable_acs(dev);
}

} // namespace

extern "C" {

void pci_lock_rescan_remove(void) { mutex_lock(&pci_rescan_remove_lock); }
void pci_unlock_rescan_remove(void) { mutex_unlock(&pci_rescan_remove_lock); }

struct pci_host_bridge *pci_find_host_bridge(struct pci_bus *bus)
{
    while (bus->parent)
        bus = bus->parent;
    return to_pci_host_bridge(bus->bridge);
}

void pcie_update_link_speed(struct pci_bus *bus, u16 linksta)
{
    bus->cur_bus_speed = pcie_link_speed[linksta & PCI_EXP_LNKSTA_CLS];
}

void pci_fixup_cardbus(struct pci_bus *) {}

int __pci_read_base(struct pci_dev *dev, int type, struct resource *res, unsigned int pos)
{
    u32 l, sz, mask;
    u64 l64, sz64, mask64;
    u16 orig_cmd = 0;
    struct pci_bus_region region, inverted_region;
    bool bar_too_high = false, bar_invalid = false;

    mask = type ? (u32)PCI_ROM_ADDRESS_MASK : ~0u;

    // Sizing writes all ones into a live BAR: keep decoding off meanwhile,
    // and print nothing while the device may be answering at a stray address.
    if (!dev->mmio_always_on) {
        pci_read_config_word(dev, PCI_COMMAND, &orig_cmd);
        if (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
            pci_write_config_word(dev, PCI_COMMAND, orig_cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY));
    }

    res->name = pci_name(dev);

    pci_read_config_dword(dev, pos, &l);
    pci_write_config_dword(dev, pos, l | mask);
    pci_read_config_dword(dev, pos, &sz);
    pci_write_config_dword(dev, pos, l);

    if (sz == 0 || sz == 0xffffffff)
        goto fail;
    if (l == 0xffffffff)
        l = 0;

    if (type == 0) {
        res->flags = decode_bar(dev, l);
        res->flags |= IORESOURCE_SIZEALIGN;
        if (res->flags & IORESOURCE_IO) {
            l &= PCI_BASE_ADDRESS_IO_MASK;
            mask = PCI_BASE_ADDRESS_IO_MASK & (u32)0xffff;
        } else {
            l &= PCI_BASE_ADDRESS_MEM_MASK;
            mask = (u32)PCI_BASE_ADDRESS_MEM_MASK;
        }
    } else {
        res->flags |= (l & IORESOURCE_ROM_ENABLE);
        l &= PCI_ROM_ADDRESS_MASK;
        mask = (u32)PCI_ROM_ADDRESS_MASK;
    }

    if (res->flags & IORESOURCE_MEM_64) {
        l64 = l;
        sz64 = sz;
        mask64 = mask | (u64)~0u << 32;
        pci_read_config_dword(dev, pos + 4, &l);
        pci_write_config_dword(dev, pos + 4, ~0u);
        pci_read_config_dword(dev, pos + 4, &sz);
        pci_write_config_dword(dev, pos + 4, l);
        l64 |= ((u64)l << 32);
        sz64 |= ((u64)sz << 32);
        sz64 = pci_size(l64, sz64, mask64);
        if (!sz64)
            goto fail;
        region.start = l64;
        region.end = l64 + sz64;
    } else {
        sz = (u32)pci_size(l, sz, mask);
        if (!sz)
            goto fail;
        region.start = l;
        region.end = (u64)l + sz;
    }

    pcibios_bus_to_resource(dev->bus, res, &region);
    pcibios_resource_to_bus(dev->bus, &inverted_region, res);

    // The CPU cannot reach this bus address through any host-bridge window:
    // keep the size and leave the address to be assigned.
    if (inverted_region.start != region.start) {
        res->flags |= IORESOURCE_UNSET;
        res->start = 0;
        res->end = region.end - region.start;
        bar_invalid = true;
    }
    goto out;

fail:
    res->flags = 0;
out:
    if (!dev->mmio_always_on && (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)))
        pci_write_config_word(dev, PCI_COMMAND, orig_cmd);
    if (bar_too_high)
        dev_info(&dev->dev, "reg 0x%x: can't handle BAR above 4G\n", pos);
    if (bar_invalid)
        dev_info(&dev->dev, "reg 0x%x: initial BAR value %#010llx invalid\n", pos,
                 (unsigned long long)region.start);
    if (res->flags)
        dev_dbg(&dev->dev, "reg 0x%x: %pR\n", pos, res);
    return (res->flags & IORESOURCE_MEM_64) ? 1 : 0;
}

void pci_read_bridge_bases(struct pci_bus *child)
{
    struct pci_dev *dev = child->self;
    if (pci_is_root_bus(child))
        return;
    dev_info(&dev->dev, "PCI bridge to %pR%s\n", &child->busn_res, dev->transparent ? " (subtractive decode)" : "");
    pci_bus_remove_resources(child);
    for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
        child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];
    pci_read_bridge_io(child);
    pci_read_bridge_mmio(child);
    pci_read_bridge_mmio_pref(child);
    if (dev->transparent) {
        struct resource *res;
        int i;
        pci_bus_for_each_resource(child->parent, res, i) {
            if (res && res->flags) {
                pci_bus_add_resource(child, res, PCI_SUBTRACTIVE_DECODE);
                dev_dbg(&dev->dev, "  bridge window %pR (subtractive decode)\n", res);
            }
        }
    }
}

struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *dev, int busnr)
{
    struct pci_bus *child = pci_alloc_child_bus(parent, dev, busnr);
    if (child) {
        down_write(&pci_bus_sem);
        list_add_tail(&child->node, &parent->children);
        up_write(&pci_bus_sem);
    }
    return child;
}

int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass)
{
    struct pci_bus *child;
    int is_cardbus = (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS);
    u32 buses, i, j = 0;
    u16 bctl;
    u8 primary, secondary, subordinate;
    int broken = 0;

    pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
    primary = buses & 0xff;
    secondary = (buses >> 8) & 0xff;
    subordinate = (buses >> 16) & 0xff;

    dev_dbg(&dev->dev, "scanning [bus %02x-%02x] behind bridge, pass %d\n", secondary, subordinate, pass);

    if (!primary && (primary != bus->number) && secondary && subordinate) {
        dev_warn(&dev->dev, "Primary bus is hard wired to 0\n");
        primary = bus->number;
    }

    // A bridge left half-numbered by firmware is renumbered from scratch.
    if (!pass && (primary != bus->number || secondary <= bus->number || secondary > subordinate)) {
        dev_info(&dev->dev, "bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n", secondary,
                 subordinate);
        broken = 1;
    }

    // Master aborts during the scan would be reported as errors otherwise.
    pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
    pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT);

    if ((secondary || subordinate) && !pcibios_assign_all_busses() && !is_cardbus && !broken) {
        unsigned int cmax;
        if (pass)
            goto out;
        child = pci_find_bus(pci_domain_nr(bus), secondary);
        if (!child) {
            child = pci_add_new_bus(bus, dev, secondary);
            if (!child)
                goto out;
            child->primary = primary;
            pci_bus_insert_busn_res(child, secondary, subordinate);
            child->bridge_ctl = bctl;
        }
        cmax = pci_scan_child_bus(child);
        if (cmax > subordinate)
            dev_warn(&dev->dev, "bridge has subordinate %02x but max busn %02x\n", subordinate, cmax);
        if (subordinate > max)
            max = subordinate;
    } else {
        if (!pass) {
            if (pcibios_assign_all_busses() || broken || is_cardbus)
                pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & ~0xffffffu);
            goto out;
        }
        pci_write_config_word(dev, PCI_STATUS, 0xffff);
        child = pci_find_bus(pci_domain_nr(bus), max + 1);
        if (!child) {
            child = pci_add_new_bus(bus, dev, max + 1);
            if (!child)
                goto out;
            pci_bus_insert_busn_res(child, max + 1, 0xff);
        }
        max++;
        buses = (buses & 0xff000000u) | ((unsigned int)child->primary << 0) |
                ((unsigned int)child->busn_res.start << 8) | ((unsigned int)child->busn_res.end << 16);
        if (is_cardbus) {
            buses &= ~0xff000000u;
            buses |= 176u << 24;
        }
        pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);
        if (!is_cardbus) {
            child->bridge_ctl = bctl;
            max = (int)pci_scan_child_bus(child);
        } else {
            // Room for cards that carry bridges of their own.
            for (i = 0; i < 3; i++) {
                struct pci_bus *parent = bus;
                if (pci_find_bus(pci_domain_nr(bus), max + (int)i + 1))
                    break;
                while (parent->parent) {
                    if (!pcibios_assign_all_busses() && (parent->busn_res.end > (unsigned int)max) &&
                        (parent->busn_res.end <= (unsigned int)max + i)) {
                        j = 1;
                    }
                    parent = parent->parent;
                }
                if (j) {
                    i /= 2;
                    break;
                }
            }
            max += (int)i;
        }
        pci_bus_update_busn_res_end(child, max);
        pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, (u8)max);
    }

    snprintf(child->name, sizeof(child->name), is_cardbus ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x",
             pci_domain_nr(bus), child->number);

    // A subtree whose numbers fall outside an ancestor's range cannot be
    // reached; say which part is hidden.
    while (bus->parent) {
        if ((child->busn_res.end > bus->busn_res.end) || (child->number > bus->busn_res.end) ||
            (child->number < bus->number) || (child->busn_res.end < bus->number)) {
            dev_info(&child->dev, "%pR %s hidden behind%s bridge %s %pR\n", &child->busn_res,
                     (bus->number > child->busn_res.end && bus->busn_res.end < child->number) ? "wholly"
                                                                                             : "partially",
                     bus->self->transparent ? " transparent" : "", dev_name(&bus->dev), &bus->busn_res);
        }
        bus = bus->parent;
    }

out:
    pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
    return max;
}

bool pci_bus_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int crs_timeout)
{
    int delay = 1;
    if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, l))
        return false;
    if (*l == 0xffffffff || *l == 0x00000000 || *l == 0x0000ffff || *l == 0xffff0000)
        return false;
    // The device is still initialising: wait for it, doubling each time.
    while (*l == 0xffff0001) {
        if (!crs_timeout)
            return false;
        msleep((unsigned int)delay);
        delay *= 2;
        if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, l))
            return false;
        if (delay > crs_timeout) {
            pr_warn("pci %04x:%02x:%02x.%d: not responding\n", pci_domain_nr(bus), bus->number, PCI_SLOT(devfn),
                    PCI_FUNC(devfn));
            return false;
        }
    }
    return true;
}

int pci_cfg_space_size(struct pci_dev *dev)
{
    u32 status;
    u16 class_ = (u16)(dev->class_ >> 8);
    if (class_ == PCI_CLASS_BRIDGE_HOST)
        return pci_cfg_space_size_ext(dev);
    if (!pci_is_pcie(dev)) {
        int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
        if (!pos)
            return PCI_CFG_SPACE_SIZE;
        pci_read_config_dword(dev, pos + PCI_X_STATUS, &status);
        if (!(status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ)))
            return PCI_CFG_SPACE_SIZE;
    }
    return pci_cfg_space_size_ext(dev);
}

struct pci_dev *pci_alloc_dev(struct pci_bus *bus)
{
    auto *dev = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL_CTX));
    if (!dev)
        return nullptr;
    INIT_LIST_HEAD(&dev->bus_list);
    dev->bus = pci_bus_get(bus);
    return dev;
}

int pci_setup_device(struct pci_dev *dev)
{
    u32 class_;
    u8 hdr_type;
    int pos = 0;
    struct pci_bus_region region;
    struct resource *res;

    if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type))
        return -EIO;

    dev->sysdata = dev->bus->sysdata;
    dev->dev.parent = dev->bus->bridge;
    dev->dev.bus = &pci_bus_type;
    dev->hdr_type = hdr_type & 0x7f;
    dev->multifunction = !!(hdr_type & 0x80);
    dev->error_state = pci_channel_io_normal;
    set_pcie_port_type(dev);

    struct pci_slot *slot;
    list_for_each_entry(slot, &dev->bus->slots, list) {
        if (PCI_SLOT(dev->devfn) == slot->number)
            dev->slot = slot;
    }

    dev->dma_mask = 0xffffffff;
    dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number, PCI_SLOT(dev->devfn),
                 PCI_FUNC(dev->devfn));

    pci_read_config_dword(dev, PCI_CLASS_REVISION, &class_);
    dev->revision = class_ & 0xff;
    dev->class_ = class_ >> 8;
    dev_dbg(&dev->dev, "[%04x:%04x] type %02x class %#08x\n", dev->vendor, dev->device, dev->hdr_type, dev->class_);

    dev->cfg_size = pci_cfg_space_size(dev);
    dev->current_state = PCI_UNKNOWN;

    pci_fixup_device(pci_fixup_early, dev);
    // A quirk may have changed the class.
    class_ = dev->class_ >> 8;

    switch (dev->hdr_type) {
    case PCI_HEADER_TYPE_NORMAL:
        if (class_ == PCI_CLASS_BRIDGE_PCI)
            goto bad;
        pci_read_irq(dev);
        pci_read_bases(dev, 6, PCI_ROM_ADDRESS);
        pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
        pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);

        // An IDE controller in legacy mode decodes the fixed ISA ranges
        // whatever its BARs say.
        if (class_ == PCI_CLASS_STORAGE_IDE) {
            u8 progif;
            pci_read_config_byte(dev, PCI_CLASS_PROG, &progif);
            if ((progif & 1) == 0) {
                region = {0x1f0, 0x1f7};
                res = &dev->resource[0];
                res->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
                pcibios_bus_to_resource(dev->bus, res, &region);
                dev_info(&dev->dev, "legacy IDE quirk: reg 0x10: %pR\n", res);
                region = {0x3f6, 0x3f6};
                res = &dev->resource[1];
                res->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
                pcibios_bus_to_resource(dev->bus, res, &region);
                dev_info(&dev->dev, "legacy IDE quirk: reg 0x14: %pR\n", res);
            }
            if ((progif & 4) == 0) {
                region = {0x170, 0x177};
                res = &dev->resource[2];
                res->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
                pcibios_bus_to_resource(dev->bus, res, &region);
                dev_info(&dev->dev, "legacy IDE quirk: reg 0x18: %pR\n", res);
                region = {0x376, 0x376};
                res = &dev->resource[3];
                res->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
                pcibios_bus_to_resource(dev->bus, res, &region);
                dev_info(&dev->dev, "legacy IDE quirk: reg 0x1c: %pR\n", res);
            }
        }
        break;

    case PCI_HEADER_TYPE_BRIDGE:
        if (class_ != PCI_CLASS_BRIDGE_PCI)
            goto bad;
        pci_read_irq(dev);
        dev->transparent = ((dev->class_ & 0xff) == 1);
        pci_read_bases(dev, 2, PCI_ROM_ADDRESS1);
        set_pcie_hotplug_bridge(dev);
        pos = pci_find_capability(dev, PCI_CAP_ID_SSVID);
        if (pos) {
            pci_read_config_word(dev, pos + PCI_SSVID_VENDOR_ID, &dev->subsystem_vendor);
            pci_read_config_word(dev, pos + PCI_SSVID_DEVICE_ID, &dev->subsystem_device);
        }
        break;

    case PCI_HEADER_TYPE_CARDBUS:
        if (class_ != PCI_CLASS_BRIDGE_CARDBUS)
            goto bad;
        pci_read_irq(dev);
        pci_read_bases(dev, 1, 0);
        pci_read_config_word(dev, PCI_CB_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
        pci_read_config_word(dev, PCI_CB_SUBSYSTEM_ID, &dev->subsystem_device);
        break;

    default:
        dev_err(&dev->dev, "unknown header type %02x, ignoring device\n", dev->hdr_type);
        return -EIO;

    bad:
        dev_err(&dev->dev, "ignoring class %#08x (doesn't match header type %02x)\n", dev->class_, dev->hdr_type);
        dev->class_ = PCI_CLASS_NOT_DEFINED << 8;
    }

    // Offsets of the interrupt capabilities, kept for the sysfs and the
    // quirks: nothing here enables message-signalled interrupts.
    dev->msi_cap = pci_find_capability(dev, PCI_CAP_ID_MSI);
    dev->msix_cap = pci_find_capability(dev, PCI_CAP_ID_MSIX);
    return 0;
}

void pci_device_add(struct pci_dev *dev, struct pci_bus *bus)
{
    device_initialize(&dev->dev);
    dev->dev.release = pci_release_dev;
    dev->dev.dma_mask = &dev->dma_mask;
    dev->dev.dma_parms = &dev->dma_parms;
    dev->dev.coherent_dma_mask = 0xffffffffull;
    dev->dma_parms.max_segment_size = 65536;
    dev->dma_parms.segment_boundary_mask = 0xffffffff;

    pci_fixup_device(pci_fixup_header, dev);
    pci_reassigndev_resource_alignment(dev);
    dev->state_saved = false;
    pci_init_capabilities(dev);

    down_write(&pci_bus_sem);
    list_add_tail(&dev->bus_list, &bus->devices);
    up_write(&pci_bus_sem);

    int ret = pcibios_add_device(dev);
    WARN_ON(ret < 0);

    dev->match_driver = false;
    ret = device_add(&dev->dev);
    WARN_ON(ret < 0);
}

struct pci_dev *pci_scan_single_device(struct pci_bus *bus, int devfn)
{
    struct pci_dev *dev = pci_get_slot(bus, (unsigned int)devfn);
    if (dev) {
        put_device(&dev->dev);
        return dev;
    }
    dev = pci_scan_device(bus, devfn);
    if (!dev)
        return nullptr;
    pci_device_add(dev, bus);
    return dev;
}

int pci_scan_slot(struct pci_bus *bus, int devfn)
{
    if (only_one_child(bus) && (devfn > 0))
        return 0;
    struct pci_dev *dev = pci_scan_single_device(bus, devfn);
    if (!dev)
        return 0;
    int nr = 0;
    if (!dev->is_added)
        nr++;
    for (int fn = next_fn(bus, dev, 0); fn > 0; fn = next_fn(bus, dev, (unsigned int)fn)) {
        dev = pci_scan_single_device(bus, devfn + fn);
        if (dev) {
            if (!dev->is_added)
                nr++;
            dev->multifunction = 1;
        }
    }
    if (bus->self && nr)
        pcie_aspm_init_link_state(bus->self);
    return nr;
}

unsigned int pci_scan_child_bus(struct pci_bus *bus)
{
    unsigned int devfn, pass, max = bus->busn_res.start;
    dev_dbg(&bus->dev, "scanning bus\n");
    for (devfn = 0; devfn < 0x100; devfn += 8)
        pci_scan_slot(bus, (int)devfn);
    max += (unsigned int)pci_iov_bus_range(bus);

    if (!bus->is_added) {
        dev_dbg(&bus->dev, "fixups for bus\n");
        pcibios_fixup_bus(bus);
        bus->is_added = 1;
    }

    for (pass = 0; pass < 2; pass++) {
        struct pci_dev *dev;
        list_for_each_entry(dev, &bus->devices, bus_list) {
            if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
                max = (unsigned int)pci_scan_bridge(bus, dev, (int)max, (int)pass);
        }
    }
    dev_dbg(&bus->dev, "bus scan returning with max=%02x\n", max);
    return max;
}

int pci_bus_insert_busn_res(struct pci_bus *b, int bus, int bus_max)
{
    struct resource *res = &b->busn_res;
    struct resource *parent_res, *conflict;
    res->start = bus;
    res->end = bus_max;
    res->flags = IORESOURCE_BUS;
    if (!pci_is_root_bus(b))
        parent_res = &b->parent->busn_res;
    else {
        parent_res = get_pci_domain_busn_res(pci_domain_nr(b));
        res->flags |= IORESOURCE_PCI_FIXED;
    }
    if (!parent_res)
        return -ENOMEM;
    conflict = request_resource_conflict(parent_res, res);
    if (conflict)
        dev_printk(KERN_DEBUG, &b->dev, "busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n", res,
                   pci_is_root_bus(b) ? "domain " : "", parent_res, conflict->name, conflict);
    return conflict == nullptr;
}

int pci_bus_update_busn_res_end(struct pci_bus *b, int bus_max)
{
    struct resource *res = &b->busn_res;
    struct resource old_res = *res;
    if ((resource_size_t)bus_max < res->start)
        return -EINVAL;
    resource_size_t size = bus_max - res->start + 1;
    int ret = adjust_resource(res, res->start, size);
    dev_printk(KERN_DEBUG, &b->dev, "busn_res: %pR end %s updated to %02x\n", &old_res, ret ? "can not be" : "is",
               bus_max);
    if (!ret && !res->parent)
        pci_bus_insert_busn_res(b, (int)res->start, (int)res->end);
    return ret;
}

void pci_bus_release_busn_res(struct pci_bus *b)
{
    struct resource *res = &b->busn_res;
    if (!res->flags || !res->parent)
        return;
    int ret = release_resource(res);
    dev_printk(KERN_DEBUG, &b->dev, "busn_res: %pR %s released\n", res, ret ? "can not be" : "is");
}

struct pci_bus *pci_create_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
                                    struct list_head *resources)
{
    int error;
    struct pci_host_bridge *bridge;
    struct pci_bus *b, *b2;
    struct pci_host_bridge_window *window, *n;
    struct resource *res;
    resource_size_t offset;
    char bus_addr[64];
    const char *fmt;

    b = pci_alloc_bus();
    if (!b)
        return nullptr;
    b->sysdata = sysdata;
    b->ops = ops;
    b->number = (unsigned char)bus;
    b->busn_res.start = bus;
    b2 = pci_find_bus(pci_domain_nr(b), bus);
    if (b2) {
        dev_dbg(&b2->dev, "bus already known\n");
        goto err_out;
    }

    bridge = pci_alloc_host_bridge(b);
    if (!bridge)
        goto err_out;

    bridge->dev.parent = parent;
    bridge->dev.release = pci_release_host_bridge_dev;
    dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(b), bus);
    error = pcibios_root_bridge_prepare(bridge);
    if (error) {
        kfree(bridge);
        goto err_out;
    }
    error = device_register(&bridge->dev);
    if (error) {
        put_device(&bridge->dev);
        goto err_out;
    }
    b->bridge = get_device(&bridge->dev);

    b->dev.class_ = &pcibus_class;
    b->dev.parent = b->bridge;
    dev_set_name(&b->dev, "%04x:%02x", pci_domain_nr(b), bus);
    error = device_register(&b->dev);
    if (error)
        goto class_dev_reg_err;

    pcibios_add_bus(b);

    if (parent)
        dev_info(parent, "PCI host bridge to bus %s\n", dev_name(&b->dev));
    else
        pr_info("PCI host bridge to bus %s\n", dev_name(&b->dev));

    list_for_each_entry_safe(window, n, resources, list) {
        list_move_tail(&window->list, &bridge->windows);
        res = window->res;
        offset = window->offset;
        if (res->flags & IORESOURCE_BUS)
            pci_bus_insert_busn_res(b, bus, (int)res->end);
        else
            pci_bus_add_resource(b, res, 0);
        if (offset) {
            if (resource_type(res) == IORESOURCE_IO)
                fmt = " (bus address [%#06llx-%#06llx])";
            else
                fmt = " (bus address [%#010llx-%#010llx])";
            snprintf(bus_addr, sizeof(bus_addr), fmt, (unsigned long long)(res->start - offset),
                     (unsigned long long)(res->end - offset));
        } else {
            bus_addr[0] = '\0';
        }
        dev_info(&b->dev, "root bus resource %pR%s\n", res, bus_addr);
    }

    down_write(&pci_bus_sem);
    list_add_tail(&b->node, &pci_root_buses);
    up_write(&pci_bus_sem);
    return b;

class_dev_reg_err:
    put_device(&bridge->dev);
    device_unregister(&bridge->dev);
err_out:
    kfree(b);
    return nullptr;
}

struct pci_bus *pci_scan_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
                                  struct list_head *resources)
{
    struct pci_host_bridge_window *window;
    bool found = false;
    list_for_each_entry(window, resources, list) {
        if (window->res->flags & IORESOURCE_BUS) {
            found = true;
            break;
        }
    }
    struct pci_bus *b = pci_create_root_bus(parent, bus, ops, sysdata, resources);
    if (!b)
        return nullptr;
    if (!found) {
        dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
        pci_bus_insert_busn_res(b, bus, 255);
    }
    unsigned int max = pci_scan_child_bus(b);
    if (!found)
        pci_bus_update_busn_res_end(b, (int)max);
    pci_bus_add_devices(b);
    return b;
}

struct pci_bus *pci_scan_bus_parented(struct device *parent, int bus, struct pci_ops *ops, void *sysdata)
{
    LIST_HEAD(resources);
    pci_add_resource(&resources, &ioport_resource);
    pci_add_resource(&resources, &iomem_resource);
    pci_add_resource(&resources, &busn_resource);
    struct pci_bus *b = pci_create_root_bus(parent, bus, ops, sysdata, &resources);
    if (b)
        pci_scan_child_bus(b);
    else
        pci_free_resource_list(&resources);
    return b;
}

struct pci_bus *pci_scan_bus(int bus, struct pci_ops *ops, void *sysdata)
{
    LIST_HEAD(resources);
    pci_add_resource(&resources, &ioport_resource);
    pci_add_resource(&resources, &iomem_resource);
    pci_add_resource(&resources, &busn_resource);
    struct pci_bus *b = pci_create_root_bus(nullptr, bus, ops, sysdata, &resources);
    if (b) {
        pci_scan_child_bus(b);
        pci_bus_add_devices(b);
    } else {
        pci_free_resource_list(&resources);
    }
    return b;
}

int no_pci_devices(void)
{
    struct device *dev = bus_find_device(&pci_bus_type, nullptr, nullptr,
                                         [](struct device *, void *) -> int { return 1; });
    int no_devices = (dev == nullptr);
    put_device(dev);
    return no_devices;
}

} // extern "C"
