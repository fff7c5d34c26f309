// One BAR at a time: recording what firmware placed, placing or growing a
// BAR inside the windows of its bus, writing it to the function, and
// turning on the decoding a driver asks for.
//
// Callers serialise: boot-time assignment runs before drivers bind, later
// callers hold `pci_lock_rescan_remove`.  The resource trees have their own
// lock.
#include <tovix/errno.h>
#include <tovix/ioport.h>
#include <tovix/not_built.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/x86/e820.h>
#include <tovix/x86/pci.h>

namespace {

// The lowest bus address handed out: below 0x1000 the I/O space belongs to
// the board's legacy devices, and memory below the largest gap under 4 GiB
// is RAM or firmware.
resource_size_t min_alloc_addr(const struct resource *res)
{
    if (res->flags & IORESOURCE_IO)
        return 0x1000;
    return pci_mem_start;
}

int alloc_on_bus(struct pci_bus *bus, struct pci_dev *dev, struct resource *res, resource_size_t size,
                 resource_size_t align)
{
    unsigned long type_mask = IORESOURCE_IO | IORESOURCE_MEM;
    resource_size_t min = min_alloc_addr(res);
    // A window that matches exactly comes first; a 64-bit prefetchable BAR
    // may live in a 32-bit prefetchable window; a prefetchable or 64-bit BAR
    // may finally live in any window of its type (the bus allocator keeps
    // non-prefetchable BARs out of prefetchable windows).
    int ret = pci_bus_alloc_resource(bus, res, size, align, min, type_mask | IORESOURCE_PREFETCH | IORESOURCE_MEM_64,
                                     pcibios_align_resource, dev);
    if (ret == 0)
        return 0;
    if ((res->flags & (IORESOURCE_PREFETCH | IORESOURCE_MEM_64)) == (IORESOURCE_PREFETCH | IORESOURCE_MEM_64)) {
        ret = pci_bus_alloc_resource(bus, res, size, align, min, type_mask | IORESOURCE_PREFETCH,
                                     pcibios_align_resource, dev);
        if (ret == 0)
            return 0;
    }
    if (res->flags & (IORESOURCE_PREFETCH | IORESOURCE_MEM_64))
        ret = pci_bus_alloc_resource(bus, res, size, align, min, type_mask, pcibios_align_resource, dev);
    return ret;
}

const char *res_kind(const struct resource *res)
{
    if (res->flags & IORESOURCE_MEM)
        return (res->flags & IORESOURCE_PREFETCH) ? "mem pref" : "mem";
    if (res->flags & IORESOURCE_IO)
        return "io";
    return "unknown";
}

// Tries the device's bus, then up through transparent bridges.
int assign_on_buses(struct pci_dev *dev, int resno, resource_size_t size, resource_size_t align)
{
    struct resource *res = dev->resource + resno;
    struct pci_bus *bus = dev->bus;
    int ret;
    while ((ret = alloc_on_bus(bus, dev, res, size, align)) != 0) {
        if (!bus->parent || !bus->self || !bus->self->transparent)
            break;
        bus = bus->parent;
    }
    if (ret)
        dev_info(&dev->dev, "BAR %d: can't assign %s (size %#llx)\n", resno, res_kind(res),
                 (unsigned long long)size);
    return ret;
}

int pci_revert_fw_address(struct resource *res, struct pci_dev *dev, int resno, resource_size_t size)
{
    resource_size_t fw_addr = pcibios_retrieve_fw_addr(dev, resno);
    if (!fw_addr)
        return -ENOMEM;
    resource_size_t start = res->start, end = res->end;
    res->start = fw_addr;
    res->end = fw_addr + size - 1;
    struct resource *root = pci_find_parent_resource(dev, res);
    if (!root)
        root = (res->flags & IORESOURCE_IO) ? &ioport_resource : &iomem_resource;
    dev_info(&dev->dev, "BAR %d: trying firmware assignment %pR\n", resno, res);
    struct resource *conflict = request_resource_conflict(root, res);
    if (conflict) {
        dev_info(&dev->dev, "BAR %d: %pR conflicts with %s %pR\n", resno, res, conflict->name, conflict);
        res->start = start;
        res->end = end;
        return -EBUSY;
    }
    return 0;
}

} // namespace

extern "C" {

resource_size_t pci_cardbus_resource_alignment(struct resource *res)
{
    if (res->flags & IORESOURCE_IO)
        return pci_cardbus_io_size;
    if (res->flags & IORESOURCE_MEM)
        return pci_cardbus_mem_size;
    return 0;
}

resource_size_t pci_resource_alignment(struct pci_dev *dev, struct resource *res)
{
    int resno = (int)(res - dev->resource);
    if (resno >= PCI_IOV_RESOURCES && resno <= PCI_IOV_RESOURCE_END)
        return pci_sriov_resource_alignment(dev, resno);
    if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
        return pci_cardbus_resource_alignment(res);
    return resource_alignment(res);
}

int pci_claim_resource(struct pci_dev *dev, int resource)
{
    struct resource *res = &dev->resource[resource];
    if (res->flags & IORESOURCE_UNSET) {
        dev_info(&dev->dev, "can't claim BAR %d %pR: no address assigned\n", resource, res);
        return -EINVAL;
    }
    struct resource *root = pci_find_parent_resource(dev, res);
    if (!root) {
        dev_info(&dev->dev, "can't claim BAR %d %pR: no compatible bridge window\n", resource, res);
        return -EINVAL;
    }
    struct resource *conflict = request_resource_conflict(root, res);
    if (conflict) {
        dev_info(&dev->dev, "can't claim BAR %d %pR: address conflict with %s %pR\n", resource, res,
                 conflict->name, conflict);
        return -EBUSY;
    }
    return 0;
}

void pci_update_resource(struct pci_dev *dev, int resno)
{
    struct resource *res = dev->resource + resno;
    if (!res->flags || (res->flags & (IORESOURCE_UNSET | IORESOURCE_PCI_FIXED)))
        return;

    struct pci_bus_region region;
    pcibios_resource_to_bus(dev->bus, &region, res);
    u32 new_val = (u32)region.start | (u32)(res->flags & 0xf);
    u32 mask = (res->flags & IORESOURCE_IO) ? (u32)PCI_BASE_ADDRESS_IO_MASK : (u32)PCI_BASE_ADDRESS_MEM_MASK;

    enum pci_bar_type type;
    int reg = pci_resource_bar(dev, resno, &type);
    if (!reg)
        return;
    if (type != pci_bar_unknown) {
        // The ROM: its address is written only while its decoding is wanted.
        if (!(res->flags & IORESOURCE_ROM_ENABLE))
            return;
        new_val |= PCI_ROM_ADDRESS_ENABLE;
    }

    // Half of a 64-bit BAR written while decoding is on would make the
    // function answer at a mixed address.
    bool disable = (res->flags & IORESOURCE_MEM_64) && !dev->mmio_always_on;
    u16 cmd = 0;
    if (disable) {
        pci_read_config_word(dev, PCI_COMMAND, &cmd);
        pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd & ~PCI_COMMAND_MEMORY));
    }

    u32 check;
    pci_write_config_dword(dev, reg, new_val);
    pci_read_config_dword(dev, reg, &check);
    if ((new_val ^ check) & mask)
        dev_err(&dev->dev, "BAR %d: error updating (%#08x != %#08x)\n", resno, new_val, check);

    if (res->flags & IORESOURCE_MEM_64) {
        new_val = (u32)(region.start >> 32);
        pci_write_config_dword(dev, reg + 4, new_val);
        pci_read_config_dword(dev, reg + 4, &check);
        if (check != new_val)
            dev_err(&dev->dev, "BAR %d: error updating (high %#08x != %#08x)\n", resno, new_val, check);
    }

    if (disable)
        pci_write_config_word(dev, PCI_COMMAND, cmd);
}

int pci_assign_resource(struct pci_dev *dev, int resno)
{
    struct resource *res = dev->resource + resno;
    res->flags |= IORESOURCE_UNSET;
    resource_size_t align = pci_resource_alignment(dev, res);
    if (!align) {
        dev_info(&dev->dev, "BAR %d: can't assign %pR (bogus alignment)\n", resno, res);
        return -EINVAL;
    }
    resource_size_t size = resource_size(res);
    int ret = assign_on_buses(dev, resno, size, align);
    if (ret < 0) {
        // Where firmware had it is better than nothing.
        ret = pci_revert_fw_address(res, dev, resno, size);
        if (ret)
            return 1;
    }
    res->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
    dev_info(&dev->dev, "BAR %d: assigned %pR\n", resno, res);
    if (resno < PCI_BRIDGE_RESOURCES)
        pci_update_resource(dev, resno);
    return 0;
}

int pci_reassign_resource(struct pci_dev *dev, int resno, resource_size_t addsize, resource_size_t min_align)
{
    struct resource *res = dev->resource + resno;
    unsigned long flags = res->flags;
    res->flags |= IORESOURCE_UNSET;
    if (!res->parent) {
        dev_info(&dev->dev, "BAR %d: can't reassign an unassigned resource %pR\n", resno, res);
        return -EINVAL;
    }
    resource_size_t new_size = resource_size(res) + addsize;
    int ret = assign_on_buses(dev, resno, new_size, min_align);
    if (ret) {
        res->flags = flags;
        dev_info(&dev->dev, "BAR %d: %pR (failed to expand by %#llx)\n", resno, res, (unsigned long long)addsize);
        return ret;
    }
    res->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
    dev_info(&dev->dev, "BAR %d: reassigned %pR\n", resno, res);
    if (resno < PCI_BRIDGE_RESOURCES)
        pci_update_resource(dev, resno);
    return 0;
}

int pci_enable_resources(struct pci_dev *dev, int mask)
{
    u16 cmd, old_cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    old_cmd = cmd;
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        if (!(mask & (1 << i)))
            continue;
        struct resource *r = &dev->resource[i];
        if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
            continue;
        if (i == PCI_ROM_RESOURCE && !(r->flags & IORESOURCE_ROM_ENABLE))
            continue;
        if (r->flags & IORESOURCE_UNSET) {
            dev_err(&dev->dev, "can't enable device: BAR %d %pR not assigned\n", i, r);
            return -EINVAL;
        }
        if (!r->parent) {
            dev_err(&dev->dev, "can't enable device: BAR %d %pR not claimed\n", i, r);
            return -EINVAL;
        }
        if (r->flags & IORESOURCE_IO)
            cmd |= PCI_COMMAND_IO;
        if (r->flags & IORESOURCE_MEM)
            cmd |= PCI_COMMAND_MEMORY;
    }
    if (cmd != old_cmd) {
        dev_info(&dev->dev, "enabling device (%04x -> %04x)\n", old_cmd, cmd);
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    return 0;
}

void pci_disable_bridge_window(struct pci_dev *dev)
{
    dev_info(&dev->dev, "disabling bridge mem windows\n");
    // A base above its limit closes a window.
    pci_write_config_dword(dev, PCI_MEMORY_BASE, 0x0000fff0);
    pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
    pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000fff0);
    pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xffffffff);
}

} // extern "C"
