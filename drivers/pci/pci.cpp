// Services a driver or the PCI core uses on one function that already
// exists: capability lookup, enabling with the bridges above, bus mastering
// and latency, Memory-Write-and-Invalidate, INTx control, BAR regions,
// managed ("pcim") enabling, pin swizzling, PCI Express payload sizes,
// PCI-X burst size, and the generic words of "pci=".
//
// Everything here runs in process context under the caller's serialisation
// (usually the device lock held by probe and remove), except the INTx
// check-and-mask pair, which shared-interrupt handlers call with pci_lock.
#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/kstrtox.h>
#include <tovix/pci-aspm.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/pci.h>
#include <tovix/export.h>



extern "C" {
u8 pci_dfl_cache_line_size = 64 >> 2;
u8 pci_cache_line_size;
u8 pcibios_max_latency = 255;
int pcie_bus_config;
bool pcie_ari_disabled;
int pci_domains_supported = 1;
unsigned long pci_cardbus_io_size = 256;
unsigned long pci_cardbus_mem_size = 64ul << 20;
unsigned long pci_hotplug_io_size = 256;
unsigned long pci_hotplug_mem_size = 2ul << 20;
}

namespace {

// A cyclic capability list cannot hold the walk longer than this.
constexpr int PCI_FIND_CAP_TTL = 48;

// Walks a standard capability list from the pointer register `pos`.
u8 find_next_cap_ttl(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap, int *ttl)
{
    u8 id;
    while ((*ttl)--) {
        if (pci_bus_read_config_byte(bus, devfn, pos, &pos))
            return 0;
        if (pos < 0x40)
            break;
        pos &= ~3;
        if (pci_bus_read_config_byte(bus, devfn, pos + PCI_CAP_LIST_ID, &id))
            return 0;
        if (id == 0xff)
            break;
        if (id == cap)
            return pos;
        pos += PCI_CAP_LIST_NEXT;
    }
    return 0;
}

u8 find_next_cap(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap)
{
    int ttl = PCI_FIND_CAP_TTL;
    return find_next_cap_ttl(bus, devfn, pos, cap, &ttl);
}

// The register that holds the head of the list, or 0 when there is none.
u8 find_cap_start(struct pci_bus *bus, unsigned int devfn, u8 hdr_type)
{
    u16 status;
    if (pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status))
        return 0;
    if (!(status & PCI_STATUS_CAP_LIST))
        return 0;
    switch (hdr_type) {
    case PCI_HEADER_TYPE_NORMAL:
    case PCI_HEADER_TYPE_BRIDGE:
        return PCI_CAPABILITY_LIST;
    case PCI_HEADER_TYPE_CARDBUS:
        return PCI_CB_CAPABILITY_LIST;
    default:
        return 0;
    }
}

u8 find_next_ht_cap(struct pci_dev *dev, u8 pos, int ht_cap)
{
    int ttl = PCI_FIND_CAP_TTL;
    // Slave/primary and host/secondary interfaces are told apart by three
    // bits; every other type by five.
    u8 mask = (ht_cap == 0x00 || ht_cap == 0x20) ? 0xe0 : 0xf8;
    pos = find_next_cap_ttl(dev->bus, dev->devfn, pos, PCI_CAP_ID_HT, &ttl);
    while (pos) {
        u8 cap;
        if (pci_read_config_byte(dev, pos + 3, &cap) != PCIBIOS_SUCCESSFUL)
            return 0;
        if ((cap & mask) == ht_cap)
            return pos;
        pos = find_next_cap_ttl(dev->bus, dev->devfn, pos + PCI_CAP_LIST_NEXT, PCI_CAP_ID_HT, &ttl);
    }
    return 0;
}

} // namespace

extern "C" {

// ---- capabilities

int pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap)
{
    return find_next_cap(dev->bus, dev->devfn, pos + PCI_CAP_LIST_NEXT, cap);
}

int pci_find_capability(struct pci_dev *dev, int cap)
{
    u8 pos = find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
    return pos ? find_next_cap(dev->bus, dev->devfn, pos, cap) : 0;
}
EXPORT_SYMBOL(pci_find_capability);

int pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap)
{
    u8 hdr_type;
    if (pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr_type))
        return 0;
    u8 pos = find_cap_start(bus, devfn, hdr_type & 0x7f);
    return pos ? find_next_cap(bus, devfn, pos, cap) : 0;
}
EXPORT_SYMBOL(pci_bus_find_capability);

int pci_find_next_ext_capability(struct pci_dev *dev, int start, int cap)
{
    int pos = start ? start : PCI_CFG_SPACE_SIZE;
    // Each capability takes at least eight bytes.
    int ttl = (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8;
    u32 header;

    if (dev->cfg_size <= PCI_CFG_SPACE_SIZE)
        return 0;
    if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
        return 0;
    if (header == 0)
        return 0;
    while (ttl-- > 0) {
        if ((int)(header & 0xffff) == cap && pos != start)
            return pos;
        pos = (header >> 20) & ~3;
        if (pos < PCI_CFG_SPACE_SIZE)
            break;
        if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
            break;
    }
    return 0;
}

int pci_find_ext_capability(struct pci_dev *dev, int cap) { return pci_find_next_ext_capability(dev, 0, cap); }

int pci_find_next_ht_capability(struct pci_dev *dev, int pos, int ht_cap)
{
    return find_next_ht_cap(dev, pos + PCI_CAP_LIST_NEXT, ht_cap);
}

int pci_find_ht_capability(struct pci_dev *dev, int ht_cap)
{
    u8 pos = find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
    return pos ? find_next_ht_cap(dev, pos, ht_cap) : 0;
}

// ---- regions and BARs

struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res)
{
    const struct pci_bus *bus = dev->bus;
    struct resource *r;
    int i;

    if (!res->start)
        return nullptr;
    pci_bus_for_each_resource(bus, r, i)
    {
        if (!r)
            continue;
        if (resource_type(r) != resource_type(res))
            continue;
        if (res->start < r->start || res->end > r->end)
            continue;
        // A prefetchable window may not hold a BAR with side effects.
        if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
            return nullptr;
        return r;
    }
    return nullptr;
}

int pci_resource_bar(struct pci_dev *dev, int resno, enum pci_bar_type *type)
{
    if (resno < PCI_ROM_RESOURCE) {
        *type = pci_bar_unknown;
        return PCI_BASE_ADDRESS_0 + 4 * resno;
    }
    if (resno == PCI_ROM_RESOURCE) {
        *type = pci_bar_mem32;
        return dev->rom_base_reg;
    }
    if (resno <= PCI_IOV_RESOURCE_END)
        return pci_iov_resource_bar(dev, resno, type);
    dev_err(&dev->dev, "BAR %d: invalid resource\n", resno);
    return 0;
}

int pci_select_bars(struct pci_dev *dev, unsigned long flags)
{
    int bars = 0;
    for (int i = 0; i < PCI_NUM_RESOURCES; i++)
        if (pci_resource_flags(dev, i) & flags)
            bars |= 1 << i;
    return bars;
}

void __iomem *pci_ioremap_bar(struct pci_dev *pdev, int bar)
{
    struct resource *res = &pdev->resource[bar];
    if (!(res->flags & IORESOURCE_MEM)) {
        WARN(1, "pci_ioremap_bar: BAR %d is not a memory BAR\n", bar);
        return nullptr;
    }
    return ioremap_nocache(res->start, resource_size(res));
}

unsigned char pci_bus_max_busnr(struct pci_bus *bus)
{
    unsigned char max = bus->busn_res.end;
    struct pci_bus *tmp;
    list_for_each_entry(tmp, &bus->children, node)
    {
        unsigned char n = pci_bus_max_busnr(tmp);
        if (n > max)
            max = n;
    }
    return max;
}

bool pci_device_is_present(struct pci_dev *pdev)
{
    u32 v;
    if (pci_bus_read_config_dword(pdev->bus, pdev->devfn, PCI_VENDOR_ID, &v))
        return false;
    // A missing function reads as all ones; a retrying one as 0xffff0001.
    return v != 0xffffffff && v != 0 && v != 0x0000ffff && v != 0xffff0000 && v != 0xffff0001;
}

int pci_set_dma_max_seg_size(struct pci_dev *dev, unsigned int size)
{
    if (!dev->dev.dma_parms)
        return -EIO;
    dev->dev.dma_parms->max_segment_size = size;
    return 0;
}

int pci_set_dma_seg_boundary(struct pci_dev *dev, unsigned long mask)
{
    if (!dev->dev.dma_parms)
        return -EIO;
    dev->dev.dma_parms->segment_boundary_mask = mask;
    return 0;
}

} // extern "C"

namespace {

struct pci_devres *find_pci_dr(struct pci_dev *pdev);

int request_region_one(struct pci_dev *pdev, int bar, const char *res_name, int exclusive)
{
    struct pci_devres *dr;

    if (pci_resource_len(pdev, bar) == 0)
        return 0;
    if (pci_resource_flags(pdev, bar) & IORESOURCE_IO) {
        if (!request_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar), res_name))
            goto err_out;
    } else if (pci_resource_flags(pdev, bar) & IORESOURCE_MEM) {
        if (!__request_region(&iomem_resource, pci_resource_start(pdev, bar), pci_resource_len(pdev, bar),
                              res_name, exclusive))
            goto err_out;
    }
    dr = find_pci_dr(pdev);
    if (dr)
        dr->region_mask |= 1u << bar;
    return 0;

err_out:
    dev_warn(&pdev->dev, "BAR %d: can't reserve %pR\n", bar, &pdev->resource[bar]);
    return -EBUSY;
}

int request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name, int excl)
{
    int i;
    for (i = 0; i < 6; i++)
        if (bars & (1 << i))
            if (request_region_one(pdev, i, res_name, excl))
                goto err_out;
    return 0;

err_out:
    while (--i >= 0)
        if (bars & (1 << i))
            pci_release_region(pdev, i);
    return -EBUSY;
}

} // namespace

extern "C" {

void pci_release_region(struct pci_dev *pdev, int bar)
{
    if (pci_resource_len(pdev, bar) == 0)
        return;
    if (pci_resource_flags(pdev, bar) & IORESOURCE_IO)
        release_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
    else if (pci_resource_flags(pdev, bar) & IORESOURCE_MEM)
        release_mem_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));

    struct pci_devres *dr = find_pci_dr(pdev);
    if (dr)
        dr->region_mask &= ~(1u << bar);
}

int pci_request_region(struct pci_dev *pdev, int bar, const char *res_name)
{
    return request_region_one(pdev, bar, res_name, 0);
}

int pci_request_region_exclusive(struct pci_dev *pdev, int bar, const char *res_name)
{
    return request_region_one(pdev, bar, res_name, IORESOURCE_EXCLUSIVE);
}

void pci_release_selected_regions(struct pci_dev *pdev, int bars)
{
    for (int i = 0; i < 6; i++)
        if (bars & (1 << i))
            pci_release_region(pdev, i);
}

int pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name)
{
    return request_selected_regions(pdev, bars, res_name, 0);
}

int pci_request_selected_regions_exclusive(struct pci_dev *pdev, int bars, const char *res_name)
{
    return request_selected_regions(pdev, bars, res_name, IORESOURCE_EXCLUSIVE);
}

void pci_release_regions(struct pci_dev *pdev) { pci_release_selected_regions(pdev, (1 << 6) - 1); }

int pci_request_regions(struct pci_dev *pdev, const char *res_name)
{
    return pci_request_selected_regions(pdev, (1 << 6) - 1, res_name);
}

int pci_request_regions_exclusive(struct pci_dev *pdev, const char *res_name)
{
    return pci_request_selected_regions_exclusive(pdev, (1 << 6) - 1, res_name);
}

// ---- bus mastering, latency, cache line and MWI

void pcibios_set_master(struct pci_dev *dev)
{
    u8 lat;

    // PCI Express has no latency timer.
    if (pci_is_pcie(dev))
        return;
    pci_read_config_byte(dev, PCI_LATENCY_TIMER, &lat);
    if (lat < 16)
        lat = (64 <= pcibios_max_latency) ? 64 : pcibios_max_latency;
    else if (lat > pcibios_max_latency)
        lat = pcibios_max_latency;
    else
        return;
    pci_write_config_byte(dev, PCI_LATENCY_TIMER, lat);
}

void __pci_set_master(struct pci_dev *dev, bool enable)
{
    u16 old_cmd, cmd;

    pci_read_config_word(dev, PCI_COMMAND, &old_cmd);
    if (enable)
        cmd = old_cmd | PCI_COMMAND_MASTER;
    else
        cmd = old_cmd & ~PCI_COMMAND_MASTER;
    if (cmd != old_cmd) {
        dev_dbg(&dev->dev, "%s bus mastering\n", enable ? "enabling" : "disabling");
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    dev->is_busmaster = enable;
}

void pci_set_master(struct pci_dev *dev)
{
    __pci_set_master(dev, true);
    pcibios_set_master(dev);
}

void pci_clear_master(struct pci_dev *dev) { __pci_set_master(dev, false); }

int pci_set_cacheline_size(struct pci_dev *dev)
{
    u8 cacheline_size;

    if (!pci_cache_line_size)
        return -EINVAL;
    pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
    if (cacheline_size >= pci_cache_line_size && (cacheline_size % pci_cache_line_size) == 0)
        return 0;
    pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cache_line_size);
    pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
    if (cacheline_size == pci_cache_line_size)
        return 0;
    dev_dbg(&dev->dev, "cache line size of %d is not supported\n", pci_cache_line_size << 2);
    return -EINVAL;
}

int pci_set_mwi(struct pci_dev *dev)
{
    u16 cmd;
    int rc = pci_set_cacheline_size(dev);
    if (rc)
        return rc;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (!(cmd & PCI_COMMAND_INVALIDATE)) {
        dev_dbg(&dev->dev, "enabling Mem-Wr-Inval\n");
        cmd |= PCI_COMMAND_INVALIDATE;
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    return 0;
}

int pci_try_set_mwi(struct pci_dev *dev) { return pci_set_mwi(dev); }

void pci_clear_mwi(struct pci_dev *dev)
{
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & PCI_COMMAND_INVALIDATE) {
        cmd &= ~PCI_COMMAND_INVALIDATE;
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
}

// ---- INTx

void pci_intx(struct pci_dev *pdev, int enable)
{
    u16 pci_command, new_cmd;

    pci_read_config_word(pdev, PCI_COMMAND, &pci_command);
    if (enable)
        new_cmd = pci_command & ~PCI_COMMAND_INTX_DISABLE;
    else
        new_cmd = pci_command | PCI_COMMAND_INTX_DISABLE;
    if (new_cmd == pci_command)
        return;
    pci_write_config_word(pdev, PCI_COMMAND, new_cmd);

    // A managed device gets the first setting back when its driver goes.
    struct pci_devres *dr = find_pci_dr(pdev);
    if (dr && !dr->restore_intx) {
        dr->restore_intx = 1;
        dr->orig_intx = !enable;
    }
}

bool pci_intx_mask_supported(struct pci_dev *dev)
{
    bool mask_supported = false;
    u16 orig, newv;

    if (dev->broken_intx_masking)
        return false;

    pci_cfg_access_lock(dev);
    pci_read_config_word(dev, PCI_COMMAND, &orig);
    pci_write_config_word(dev, PCI_COMMAND, orig ^ PCI_COMMAND_INTX_DISABLE);
    pci_read_config_word(dev, PCI_COMMAND, &newv);
    if ((newv ^ orig) & ~PCI_COMMAND_INTX_DISABLE) {
        dev_err(&dev->dev, "Command register changed from 0x%x to 0x%x: driver or hardware bug?\n", orig, newv);
    } else if ((newv ^ orig) & PCI_COMMAND_INTX_DISABLE) {
        mask_supported = true;
        pci_write_config_word(dev, PCI_COMMAND, orig);
    }
    pci_cfg_access_unlock(dev);
    return mask_supported;
}

} // extern "C"

namespace {

bool check_and_set_intx_mask(struct pci_dev *dev, bool mask)
{
    struct pci_bus *bus = dev->bus;
    bool mask_updated = true;
    u32 cmd_status_dword;
    u16 origcmd, newcmd;
    unsigned long flags;
    bool irq_pending;

    // Command and status are read as one dword so that the pending bit and
    // the mask are seen at one instant.
    raw_spin_lock_irqsave(&pci_lock, flags);
    bus->ops->read(bus, dev->devfn, PCI_COMMAND, 4, &cmd_status_dword);
    irq_pending = (cmd_status_dword >> 16) & PCI_STATUS_INTERRUPT;
    if (mask != irq_pending) {
        mask_updated = false;
        goto done;
    }
    origcmd = cmd_status_dword;
    newcmd = origcmd & ~PCI_COMMAND_INTX_DISABLE;
    if (mask)
        newcmd |= PCI_COMMAND_INTX_DISABLE;
    if (newcmd != origcmd)
        bus->ops->write(bus, dev->devfn, PCI_COMMAND, 2, newcmd);
done:
    raw_spin_unlock_irqrestore(&pci_lock, flags);
    return mask_updated;
}

} // namespace

extern "C" {

bool pci_check_and_mask_intx(struct pci_dev *dev) { return check_and_set_intx_mask(dev, true); }
bool pci_check_and_unmask_intx(struct pci_dev *dev) { return check_and_set_intx_mask(dev, false); }

void pci_msi_off(struct pci_dev *dev)
{
    int pos;
    u16 control;

    pos = pci_find_capability(dev, PCI_CAP_ID_MSI);
    if (pos) {
        pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &control);
        control &= ~PCI_MSI_FLAGS_ENABLE;
        pci_write_config_word(dev, pos + PCI_MSI_FLAGS, control);
    }
    pos = pci_find_capability(dev, PCI_CAP_ID_MSIX);
    if (pos) {
        pci_read_config_word(dev, pos + PCI_MSIX_FLAGS, &control);
        control &= ~PCI_MSIX_FLAGS_ENABLE;
        pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, control);
    }
}

// ---- enabling and disabling

} // extern "C"

namespace {

int do_pci_enable_device(struct pci_dev *dev, int bars)
{
    int err;
    u16 cmd;
    u8 pin;

    err = pci_set_power_state(dev, PCI_D0);
    if (err < 0 && err != -EIO)
        return err;
    if (dev->bus->self)
        pcie_aspm_powersave_config_link(dev->bus->self);
    err = pcibios_enable_device(dev, bars);
    if (err < 0)
        return err;
    pci_fixup_device(pci_fixup_enable, dev);

    if (dev->msi_enabled || dev->msix_enabled)
        return 0;
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
    if (pin) {
        pci_read_config_word(dev, PCI_COMMAND, &cmd);
        if (cmd & PCI_COMMAND_INTX_DISABLE)
            pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INTX_DISABLE);
    }
    return 0;
}

void pci_enable_bridge(struct pci_dev *dev)
{
    struct pci_dev *bridge;
    int retval;

    bridge = pci_upstream_bridge(dev);
    if (bridge)
        pci_enable_bridge(bridge);

    if (pci_is_enabled(dev)) {
        if (!dev->is_busmaster)
            pci_set_master(dev);
        return;
    }
    retval = pci_enable_device(dev);
    if (retval)
        dev_err(&dev->dev, "Error enabling bridge (%d), continuing\n", retval);
    pci_set_master(dev);
}

int pci_enable_device_flags(struct pci_dev *dev, unsigned long flags)
{
    struct pci_dev *bridge;
    int err;
    int i, bars = 0;

    // The state firmware left is the one the count starts from.
    if (dev->pm_cap) {
        u16 pmcsr;
        pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
        dev->current_state = (pci_power_t)(pmcsr & PCI_PM_CTRL_STATE_MASK);
    }

    if (atomic_add_return(1, &dev->enable_cnt) > 1)
        return 0;

    bridge = pci_upstream_bridge(dev);
    if (bridge)
        pci_enable_bridge(bridge);

    // The SR-IOV resources belong to the physical function's own code.
    for (i = 0; i <= PCI_ROM_RESOURCE; i++)
        if (dev->resource[i].flags & flags)
            bars |= (1 << i);
    for (i = PCI_BRIDGE_RESOURCES; i < DEVICE_COUNT_RESOURCE; i++)
        if (dev->resource[i].flags & flags)
            bars |= (1 << i);

    err = do_pci_enable_device(dev, bars);
    if (err < 0)
        atomic_dec(&dev->enable_cnt);
    return err;
}

} // namespace

extern "C" {

int pci_reenable_device(struct pci_dev *dev)
{
    if (pci_is_enabled(dev))
        return do_pci_enable_device(dev, (1 << PCI_NUM_RESOURCES) - 1);
    return 0;
}

int pci_enable_device_io(struct pci_dev *dev) { return pci_enable_device_flags(dev, IORESOURCE_IO); }
int pci_enable_device_mem(struct pci_dev *dev) { return pci_enable_device_flags(dev, IORESOURCE_MEM); }
int pci_enable_device(struct pci_dev *dev) { return pci_enable_device_flags(dev, IORESOURCE_MEM | IORESOURCE_IO); }
EXPORT_SYMBOL(pci_enable_device);

void pci_disable_enabled_device(struct pci_dev *dev)
{
    if (pci_is_enabled(dev)) {
        u16 cmd;
        pci_read_config_word(dev, PCI_COMMAND, &cmd);
        if (cmd & PCI_COMMAND_MASTER)
            pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MASTER);
    }
}

void pci_disable_device(struct pci_dev *dev)
{
    struct pci_devres *dr = find_pci_dr(dev);
    if (dr)
        dr->enabled = 0;

    // A count below zero would make the next enable leave the device
    // running while the count says it is off: an unbalanced disable is
    // reported and otherwise ignored.
    int cnt = atomic_read(&dev->enable_cnt);
    for (;;) {
        if (WARN_ONCE(cnt <= 0, "%s %s: disabling already-disabled device", dev_driver_string(&dev->dev),
                      pci_name(dev)))
            return;
        int seen = atomic_cmpxchg(&dev->enable_cnt, cnt, cnt - 1);
        if (seen == cnt)
            break;
        cnt = seen;
    }
    if (cnt != 1)
        return;

    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & PCI_COMMAND_MASTER)
        pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MASTER);
    pcibios_disable_device(dev);
    dev->is_busmaster = 0;
}
EXPORT_SYMBOL(pci_disable_device);

} // extern "C"

// ---- managed enabling

namespace {

void pcim_release(struct device *gendev, void *res)
{
    struct pci_dev *dev = to_pci_dev(gendev);
    struct pci_devres *this_ = static_cast<struct pci_devres *>(res);

    for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++)
        if (this_->region_mask & (1u << i))
            pci_release_region(dev, i);
    if (this_->restore_intx)
        pci_intx(dev, this_->orig_intx);
    if (pci_is_enabled(dev) && !this_->pinned)
        pci_disable_device(dev);
}

struct pci_devres *get_pci_dr(struct pci_dev *pdev)
{
    struct pci_devres *dr, *new_dr;

    dr = static_cast<struct pci_devres *>(devres_find(&pdev->dev, pcim_release, nullptr, nullptr));
    if (dr)
        return dr;
    new_dr = static_cast<struct pci_devres *>(devres_alloc(pcim_release, sizeof(*new_dr), GFP_KERNEL_CTX | GFP_ZEROED));
    if (!new_dr)
        return nullptr;
    return static_cast<struct pci_devres *>(devres_get(&pdev->dev, new_dr, nullptr, nullptr));
}

struct pci_devres *find_pci_dr(struct pci_dev *pdev)
{
    if (pci_is_managed(pdev))
        return static_cast<struct pci_devres *>(devres_find(&pdev->dev, pcim_release, nullptr, nullptr));
    return nullptr;
}

} // namespace

extern "C" {

int pcim_enable_device(struct pci_dev *pdev)
{
    struct pci_devres *dr = get_pci_dr(pdev);
    if (!dr)
        return -ENOMEM;
    if (dr->enabled)
        return 0;
    int rc = pci_enable_device(pdev);
    if (!rc) {
        pdev->is_managed = 1;
        dr->enabled = 1;
    }
    return rc;
}

void pcim_pin_device(struct pci_dev *pdev)
{
    struct pci_devres *dr = find_pci_dr(pdev);
    WARN_ON(!dr || !dr->enabled);
    if (dr)
        dr->pinned = 1;
}

// ---- interrupt pins

u8 pci_swizzle_interrupt_pin(const struct pci_dev *dev, u8 pin)
{
    int slot;
    if (pci_ari_enabled(dev->bus))
        slot = 0;
    else
        slot = PCI_SLOT(dev->devfn);
    return (((pin - 1) + slot) % 4) + 1;
}

int pci_get_interrupt_pin(struct pci_dev *dev, struct pci_dev **bridge)
{
    u8 pin = dev->pin;
    if (!pin)
        return -1;
    while (!pci_is_root_bus(dev->bus)) {
        pin = pci_swizzle_interrupt_pin(dev, pin);
        dev = dev->bus->self;
    }
    *bridge = dev;
    return pin;
}

u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp)
{
    u8 pin = *pinp;
    while (!pci_is_root_bus(dev->bus)) {
        pin = pci_swizzle_interrupt_pin(dev, pin);
        dev = dev->bus->self;
    }
    *pinp = pin;
    return PCI_SLOT(dev->devfn);
}

// ---- PCI Express and PCI-X sizes

int pcie_get_readrq(struct pci_dev *dev)
{
    u16 ctl;
    pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
    return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}

int pcie_get_mps(struct pci_dev *dev)
{
    u16 ctl;
    pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
    return 128 << ((ctl & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}

} // extern "C"

namespace {

bool size_ok(int v, int lo, int hi) { return v >= lo && v <= hi && (v & (v - 1)) == 0; }

// log2 of a power of two.
int order_of(int v)
{
    int n = 0;
    while (v > 1) {
        v >>= 1;
        n++;
    }
    return n;
}

} // namespace

extern "C" {

int pcie_set_readrq(struct pci_dev *dev, int rq)
{
    if (!size_ok(rq, 128, 4096))
        return -EINVAL;
    // Performance tuning keeps requests no larger than the payload size,
    // so that a completer never splits them.
    if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
        int mps = pcie_get_mps(dev);
        if (mps < rq)
            rq = mps;
    }
    u16 v = (order_of(rq) - 7) << 12;
    return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_READRQ, v);
}

int pcie_set_mps(struct pci_dev *dev, int mps)
{
    if (!size_ok(mps, 128, 4096))
        return -EINVAL;
    int v = order_of(mps) - 7;
    if (v > dev->pcie_mpss)
        return -EINVAL;
    return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_PAYLOAD, v << 5);
}

int pcie_get_minimum_link(struct pci_dev *dev, enum pci_bus_speed *speed, enum pcie_link_width *width)
{
    *speed = PCI_SPEED_UNKNOWN;
    *width = PCIE_LNK_WIDTH_UNKNOWN;
    while (dev) {
        u16 lnksta;
        int ret = pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &lnksta);
        if (ret)
            return ret;
        enum pci_bus_speed next_speed = (enum pci_bus_speed)pcie_link_speed[lnksta & PCI_EXP_LNKSTA_CLS];
        enum pcie_link_width next_width = (enum pcie_link_width)((lnksta & PCI_EXP_LNKSTA_NLW) >> 4);
        if (next_speed < *speed)
            *speed = next_speed;
        if (next_width < *width)
            *width = next_width;
        dev = dev->bus->self;
    }
    return 0;
}

int pcix_get_max_mmrbc(struct pci_dev *dev)
{
    int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    u32 stat;
    if (!cap)
        return -EINVAL;
    if (pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
        return -EINVAL;
    return 512 << ((stat & PCI_X_STATUS_MAX_READ) >> 21);
}

int pcix_get_mmrbc(struct pci_dev *dev)
{
    int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    u16 cmd;
    if (!cap)
        return -EINVAL;
    if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
        return -EINVAL;
    return 512 << ((cmd & PCI_X_CMD_MAX_READ) >> 2);
}

int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc)
{
    int cap;
    u32 stat, v, o;
    u16 cmd;

    if (!size_ok(mmrbc, 512, 4096))
        return -EINVAL;
    v = order_of(mmrbc) - 9;
    cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    if (!cap)
        return -EINVAL;
    if (pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
        return -EINVAL;
    if (v > (stat & PCI_X_STATUS_MAX_READ) >> 21)
        return -E2BIG;
    if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
        return -EINVAL;
    o = (cmd & PCI_X_CMD_MAX_READ) >> 2;
    if (o != v) {
        if (v > o && (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_MMRBC))
            return -EIO;
        cmd &= ~PCI_X_CMD_MAX_READ;
        cmd |= v << 2;
        if (pci_write_config_word(dev, cap + PCI_X_CMD, cmd))
            return -EIO;
    }
    return 0;
}

} // extern "C"

// ---- fabric-wide payload tuning

namespace {

// The supported payload size that counts for safe tuning: a hot-plug bridge
// other than a Root Port may later take a device that supports only 128
// bytes, so it counts as 128.
int effective_mpss(struct pci_dev *dev)
{
    if (dev->is_hotplug_bridge && pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
        return 0;
    return dev->pcie_mpss;
}

int pcie_find_smpss(struct pci_dev *dev, void *data)
{
    u8 *smpss = static_cast<u8 *>(data);
    if (!pci_is_pcie(dev))
        return 0;
    int m = effective_mpss(dev);
    if (m < *smpss)
        *smpss = m;
    return 0;
}

void pcie_write_mps(struct pci_dev *dev, int mps)
{
    if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
        mps = 128 << dev->pcie_mpss;
        if (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT && dev->bus->self)
            // The payload may not outgrow what the bridge above forwards.
            if (pcie_get_mps(dev->bus->self) < mps)
                mps = pcie_get_mps(dev->bus->self);
    }
    if (pcie_set_mps(dev, mps))
        dev_err(&dev->dev, "Failed attempting to set the MPS\n");
}

void pcie_write_mrrs(struct pci_dev *dev)
{
    // Only performance tuning matches read requests to payloads.
    if (pcie_bus_config != PCIE_BUS_PERFORMANCE)
        return;
    int mrrs = pcie_get_mps(dev);
    while (mrrs != pcie_get_readrq(dev) && mrrs >= 128) {
        if (!pcie_set_readrq(dev, mrrs))
            break;
        dev_warn(&dev->dev, "Failed attempting to set the MRRS\n");
        mrrs /= 2;
    }
    if (mrrs < 128)
        dev_err(&dev->dev, "MRRS was unable to be configured with a safe value.  If problems are experienced, "
                           "try running with pci=pcie_bus_safe\n");
}

int pcie_bus_configure_set(struct pci_dev *dev, void *data)
{
    if (!pci_is_pcie(dev))
        return 0;

    if (pcie_bus_config == PCIE_BUS_TUNE_OFF) {
        struct pci_dev *bridge = dev->bus->self;
        if (bridge && pci_is_pcie(bridge)) {
            int mps = pcie_get_mps(dev), p_mps = pcie_get_mps(bridge);
            if (mps != p_mps)
                dev_warn(&dev->dev,
                         "Max Payload Size %d, but upstream %s set to %d; if necessary, use \"pci=pcie_bus_safe\" "
                         "and report a bug\n",
                         mps, pci_name(bridge), p_mps);
        }
        return 0;
    }

    int mps = 128 << *static_cast<u8 *>(data);
    int orig_mps = pcie_get_mps(dev);
    pcie_write_mps(dev, mps);
    pcie_write_mrrs(dev);
    dev_info(&dev->dev, "Max Payload Size set to %4d/%4d (was %4d), Max Read Rq %4d\n", pcie_get_mps(dev),
             128 << dev->pcie_mpss, orig_mps, pcie_get_readrq(dev));
    return 0;
}

} // namespace

extern "C" void pcie_bus_configure_settings(struct pci_bus *bus)
{
    u8 smpss = 0;

    if (!bus->self || !pci_is_pcie(bus->self))
        return;
    if (pcie_bus_config == PCIE_BUS_SAFE) {
        smpss = effective_mpss(bus->self);
        pci_walk_bus(bus, pcie_find_smpss, &smpss);
    }
    pcie_bus_configure_set(bus->self, &smpss);
    pci_walk_bus(bus, pcie_bus_configure_set, &smpss);
}

// ---- ARI, ACS and VGA routing

namespace {

bool pci_acs_enable_requested;

// Every requested control the capability offers (plus egress control) is on.
bool pci_acs_flags_enabled(struct pci_dev *pdev, u16 acs_flags)
{
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ACS);
    u16 cap, ctrl;
    if (!pos)
        return false;
    pci_read_config_word(pdev, pos + PCI_ACS_CAP, &cap);
    acs_flags &= (cap | PCI_ACS_EC);
    pci_read_config_word(pdev, pos + PCI_ACS_CTRL, &ctrl);
    return (ctrl & acs_flags) == acs_flags;
}

} // namespace

extern "C" {

void pci_configure_ari(struct pci_dev *dev)
{
    u32 cap;
    struct pci_dev *bridge;

    if (pcie_ari_disabled || !pci_is_pcie(dev) || dev->devfn)
        return;
    bridge = dev->bus->self;
    if (!bridge)
        return;
    pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
    if (!(cap & PCI_EXP_DEVCAP2_ARI))
        return;
    if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI)) {
        pcie_capability_set_word(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI);
        bridge->ari_enabled = 1;
    } else {
        pcie_capability_clear_word(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI);
        bridge->ari_enabled = 0;
    }
}

void pci_request_acs(void) { pci_acs_enable_requested = true; }

void pci_enable_acs(struct pci_dev *dev)
{
    if (!pci_acs_enable_requested)
        return;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
    if (!pos) {
        pci_dev_specific_enable_acs(dev);
        return;
    }
    u16 cap, ctrl;
    pci_read_config_word(dev, pos + PCI_ACS_CAP, &cap);
    pci_read_config_word(dev, pos + PCI_ACS_CTRL, &ctrl);
    ctrl |= (cap & (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF));
    pci_write_config_word(dev, pos + PCI_ACS_CTRL, ctrl);
}

bool pci_acs_enabled(struct pci_dev *pdev, u16 acs_flags)
{
    int ret = pci_dev_specific_acs_enabled(pdev, acs_flags);
    if (ret >= 0)
        return ret > 0;
    if (!pci_is_pcie(pdev))
        return false;
    switch (pci_pcie_type(pdev)) {
    case PCI_EXP_TYPE_PCI_BRIDGE:
    case PCI_EXP_TYPE_PCIE_BRIDGE:
    case PCI_EXP_TYPE_RC_EC:
        return false;
    case PCI_EXP_TYPE_DOWNSTREAM:
    case PCI_EXP_TYPE_ROOT_PORT:
        return pci_acs_flags_enabled(pdev, acs_flags);
    case PCI_EXP_TYPE_ENDPOINT:
    case PCI_EXP_TYPE_LEG_END:
    case PCI_EXP_TYPE_UPSTREAM:
    case PCI_EXP_TYPE_RC_END:
        // A single function cannot talk to a sibling without the fabric.
        if (!pdev->multifunction)
            return true;
        return pci_acs_flags_enabled(pdev, acs_flags);
    default:
        return true;
    }
}

bool pci_acs_path_enabled(struct pci_dev *start, struct pci_dev *end, u16 acs_flags)
{
    struct pci_dev *pdev, *parent = start;
    do {
        pdev = parent;
        if (!pci_acs_enabled(pdev, acs_flags))
            return false;
        if (pci_is_root_bus(pdev->bus))
            return end == nullptr;
        parent = pdev->bus->self;
    } while (pdev != end);
    return true;
}

int pci_set_vga_state(struct pci_dev *dev, bool decode, unsigned int command_bits, u32 flags)
{
    struct pci_bus *bus;
    struct pci_dev *bridge;
    u16 cmd;

    WARN_ON((flags & PCI_VGA_STATE_CHANGE_DECODES) && (command_bits & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
    // No platform hook watches VGA routing here.
    if (flags & PCI_VGA_STATE_CHANGE_DECODES) {
        pci_read_config_word(dev, PCI_COMMAND, &cmd);
        if (decode)
            cmd |= command_bits;
        else
            cmd &= ~command_bits;
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    if (!(flags & PCI_VGA_STATE_CHANGE_BRIDGE))
        return 0;
    bus = dev->bus;
    while (bus) {
        bridge = bus->self;
        if (bridge) {
            pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &cmd);
            if (decode)
                cmd |= PCI_BRIDGE_CTL_VGA;
            else
                cmd &= ~PCI_BRIDGE_CTL_VGA;
            pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, cmd);
        }
        bus = bus->parent;
    }
    return 0;
}

} // extern "C"

// ---- forced resource alignment ("resource_alignment=" and its bus file)

namespace {

constexpr int RESOURCE_ALIGNMENT_PARAM_SIZE = 2048;
char resource_alignment_param[RESOURCE_ALIGNMENT_PARAM_SIZE];
DEFINE_SPINLOCK(resource_alignment_lock);

// The alignment the parameter asks of `dev`, or 0.
resource_size_t pci_specified_resource_alignment(struct pci_dev *dev)
{
    int seg, bus, slot, func, align_order, count;
    resource_size_t align = 0;
    const char *p;

    spin_lock(&resource_alignment_lock);
    p = resource_alignment_param;
    while (*p) {
        count = 0;
        if (sscanf(p, "%d%n", &align_order, &count) == 1 && p[count] == '@') {
            p += count + 1;
        } else {
            align_order = -1;
        }
        if (sscanf(p, "%x:%x:%x.%x%n", &seg, &bus, &slot, &func, &count) != 4) {
            seg = 0;
            if (sscanf(p, "%x:%x.%x%n", &bus, &slot, &func, &count) != 3) {
                pr_err("PCI: Can't parse resource_alignment parameter: %s\n", p);
                break;
            }
        }
        p += count;
        if (seg == pci_domain_nr(dev->bus) && bus == dev->bus->number && slot == (int)PCI_SLOT(dev->devfn) &&
            func == (int)PCI_FUNC(dev->devfn)) {
            align = align_order == -1 ? 4096 : (resource_size_t)1 << align_order;
            break;
        }
        if (*p != ';' && *p != ',')
            break;
        p++;
    }
    spin_unlock(&resource_alignment_lock);
    return align;
}

} // namespace

extern "C" {

ssize_t pci_set_resource_alignment_param(const char *buf, size_t count)
{
    if (count > RESOURCE_ALIGNMENT_PARAM_SIZE - 1)
        count = RESOURCE_ALIGNMENT_PARAM_SIZE - 1;
    spin_lock(&resource_alignment_lock);
    strncpy(resource_alignment_param, buf, count);
    resource_alignment_param[count] = '\0';
    spin_unlock(&resource_alignment_lock);
    return count;
}

ssize_t pci_get_resource_alignment_param(char *buf, size_t size)
{
    spin_lock(&resource_alignment_lock);
    size_t count = snprintf(buf, size, "%s", resource_alignment_param);
    spin_unlock(&resource_alignment_lock);
    return count;
}

// Gives a function named by the parameter fresh, aligned memory resources:
// they are made unset here, and the assignment pass places them.
void pci_reassigndev_resource_alignment(struct pci_dev *dev)
{
    resource_size_t align = pci_specified_resource_alignment(dev);
    if (!align)
        return;
    if (dev->hdr_type == PCI_HEADER_TYPE_NORMAL && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST) {
        dev_warn(&dev->dev, "Can't reassign resources to host bridge.\n");
        return;
    }

    dev_info(&dev->dev, "Disabling memory decoding and releasing memory resources.\n");
    u16 command;
    pci_read_config_word(dev, PCI_COMMAND, &command);
    command &= ~PCI_COMMAND_MEMORY;
    pci_write_config_word(dev, PCI_COMMAND, command);

    for (int i = 0; i <= PCI_IOV_RESOURCE_END; i++) {
        struct resource *r = &dev->resource[i];
        if (!(r->flags & IORESOURCE_MEM))
            continue;
        resource_size_t size = resource_size(r);
        if (size < align) {
            size = align;
            dev_info(&dev->dev, "Rounding up size of resource #%d to %#llx.\n", i, (unsigned long long)size);
        }
        r->flags |= IORESOURCE_UNSET;
        r->end = size - 1;
        r->start = 0;
    }
    // A bridge's memory windows are sized again below it.
    if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
        for (int i = PCI_BRIDGE_RESOURCES; i <= PCI_BRIDGE_RESOURCE_END; i++) {
            struct resource *r = &dev->resource[i];
            if (!(r->flags & IORESOURCE_MEM))
                continue;
            resource_size_t size = resource_size(r);
            r->flags |= IORESOURCE_UNSET;
            r->start = 0;
            r->end = size - 1;
        }
    }
}

} // extern "C"

// ---- "pci=" words that are not the platform's

namespace {

// A size with an optional K/M/G suffix.
unsigned long parse_size(const char *s) { return (unsigned long)memparse(s, nullptr); }

bool has_prefix(const char *s, const char *p) { return !strncmp(s, p, strlen(p)); }

// One word; true when it is known here.
bool pci_setup_word(char *str)
{
    if (!strcmp(str, "nomsi"))
        return true;
    // Error reporting takes this word when it exists; until then there is
    // nothing to switch.
    if (!strcmp(str, "noaer"))
        return true;
    if (!strcmp(str, "realloc")) {
        pci_realloc_get_opt("on");
        return true;
    }
    if (has_prefix(str, "realloc=")) {
        pci_realloc_get_opt(str + 8);
        return true;
    }
    if (!strcmp(str, "nodomains")) {
        pci_domains_supported = 0;
        return true;
    }
    if (!strcmp(str, "noari")) {
        pcie_ari_disabled = true;
        return true;
    }
    if (has_prefix(str, "cbiosize=")) {
        pci_cardbus_io_size = parse_size(str + 9);
        return true;
    }
    if (has_prefix(str, "cbmemsize=")) {
        pci_cardbus_mem_size = parse_size(str + 10);
        return true;
    }
    if (has_prefix(str, "resource_alignment=")) {
        pci_set_resource_alignment_param(str + 19, strlen(str + 19));
        return true;
    }
    if (has_prefix(str, "ecrc="))
        return true;
    if (has_prefix(str, "hpiosize=")) {
        pci_hotplug_io_size = parse_size(str + 9);
        return true;
    }
    if (has_prefix(str, "hpmemsize=")) {
        pci_hotplug_mem_size = parse_size(str + 10);
        return true;
    }
    if (has_prefix(str, "pcie_bus_tune_off")) {
        pcie_bus_config = PCIE_BUS_TUNE_OFF;
        return true;
    }
    if (has_prefix(str, "pcie_bus_safe")) {
        pcie_bus_config = PCIE_BUS_SAFE;
        return true;
    }
    if (has_prefix(str, "pcie_bus_perf")) {
        pcie_bus_config = PCIE_BUS_PERFORMANCE;
        return true;
    }
    if (has_prefix(str, "pcie_bus_peer2peer")) {
        pcie_bus_config = PCIE_BUS_PEER2PEER;
        return true;
    }
    if (has_prefix(str, "pcie_scan_all")) {
        pci_add_flags(PCI_SCAN_ALL_PCIE_DEVS);
        return true;
    }
    return false;
}

} // namespace

extern "C" int pci_setup(char *str)
{
    while (str) {
        char *k = strchr(str, ',');
        if (k)
            *k++ = 0;
        if (*str) {
            // The platform sees every word first; what it leaves comes back.
            str = pcibios_setup(str);
            if (str && *str && !pci_setup_word(str))
                pr_err("PCI: Unknown option `%s'\n", str);
        }
        str = k;
    }
    return 0;
}
early_param("pci", pci_setup);
