// The ACPI side of the PC host set-up: interrupt routing through ACPI
// chosen at start-up, and the root bus of each ACPI host bridge with the
// windows its _CRS describes and the MMCONFIG range its _CBA gives.
//
// Roots are added from the namespace scan, one at a time under the ACPI
// scan lock; the record made here lives as long as the host bridge.
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ioport.h>
#include <tovix/list.h>
#include <tovix/pci-acpi.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/pci.h>
#include <tovix/x86/x86_init.h>
#include <tovix/acpi/kit_rs.h>

namespace {

struct pci_root_info {
    struct acpi_device *bridge;
    char name[16];
    unsigned int res_num;
    struct resource *res;
    resource_size_t *res_offset;
    struct pci_sysdata sd;
    bool mcfg_added;
    u16 segment;
    u8 start_bus;
    u8 end_bus;
};

// ---- MMCONFIG --------------------------------------------------------------

int setup_mcfg_map(struct pci_root_info *info, u16 seg, u8 start, u8 end, phys_addr_t addr)
{
    struct device *dev = &info->bridge->dev;
    info->start_bus = start;
    info->end_bus = end;
    info->mcfg_added = false;
    // Another extended mechanism already reaches every bus.
    if (raw_pci_ext_ops && raw_pci_ext_ops != &pci_mmcfg)
        return 0;
    int result = -ENODEV;
    if (!(pci_probe & PCI_PROBE_MMCONF) || pci_mmcfg_arch_init_failed) {
        result = -ENODEV;
    } else {
        result = pci_mmconfig_insert(dev, seg, start, end, addr);
        if (result == 0) {
            if (!raw_pci_ext_ops)
                raw_pci_ext_ops = &pci_mmcfg;
            info->mcfg_added = true;
        } else if (result == -EEXIST) {
            result = 0;
        }
    }
    if (result && result != -EEXIST) {
        const char *prefix = !(pci_probe & PCI_PROBE_MMCONF) || pci_mmcfg_arch_init_failed
                                 ? "MMCONFIG is disabled,"
                                 : "fail to add MMCONFIG information,";
        if (seg) {
            dev_err(dev, "%s can't access PCI configuration space under this host bridge.\n", prefix);
            return -EIO;
        }
        dev_warn(dev, "%s can't access extended PCI configuration space under this bridge.\n", prefix);
    }
    return 0;
}

void teardown_mcfg_map(struct pci_root_info *info)
{
    if (info->mcfg_added) {
        pci_mmconfig_delete(info->segment, info->start_bus, info->end_bus);
        info->mcfg_added = false;
    }
}

// ---- windows ---------------------------------------------------------------

// The usable part of one _CRS descriptor as a CPU address range.
acpi_status resource_to_addr(struct acpi_resource *resource, struct acpi_resource_address64 *addr)
{
    memset(addr, 0, sizeof(*addr));
    switch (resource->type) {
    case ACPI_RESOURCE_TYPE_MEMORY24: {
        auto &m = resource->data.memory24;
        // Stored in units of 256 bytes.
        addr->resource_type = ACPI_MEMORY_RANGE;
        addr->minimum = (u64)m.minimum << 8;
        addr->address_length = (u64)m.address_length << 8;
        addr->maximum = addr->minimum + addr->address_length - 1;
        return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_MEMORY32: {
        auto &m = resource->data.memory32;
        addr->resource_type = ACPI_MEMORY_RANGE;
        addr->minimum = m.minimum;
        addr->address_length = m.address_length;
        addr->maximum = addr->minimum + addr->address_length - 1;
        return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32: {
        auto &m = resource->data.fixed_memory32;
        addr->resource_type = ACPI_MEMORY_RANGE;
        addr->minimum = m.address;
        addr->address_length = m.address_length;
        addr->maximum = addr->minimum + addr->address_length - 1;
        return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_ADDRESS16:
    case ACPI_RESOURCE_TYPE_ADDRESS32:
    case ACPI_RESOURCE_TYPE_ADDRESS64: {
        acpi_status status = acpi_resource_to_address64(resource, addr);
        if (ACPI_SUCCESS(status) &&
            (addr->resource_type == ACPI_MEMORY_RANGE || addr->resource_type == ACPI_IO_RANGE) &&
            addr->address_length > 0)
            return AE_OK;
        break;
    }
    }
    return AE_ERROR;
}

acpi_status count_resource(struct acpi_resource *acpi_res, void *data)
{
    auto *info = static_cast<struct pci_root_info *>(data);
    struct acpi_resource_address64 addr;
    if (ACPI_SUCCESS(resource_to_addr(acpi_res, &addr)))
        info->res_num++;
    return AE_OK;
}

// The second walk fills at most what the first counted (res_cap).
struct setup_context {
    struct pci_root_info *info;
    unsigned int res_cap;
};

acpi_status setup_resource(struct acpi_resource *acpi_res, void *data)
{
    auto *ctx = static_cast<struct setup_context *>(data);
    struct pci_root_info *info = ctx->info;
    struct acpi_resource_address64 addr;
    if (ACPI_FAILURE(resource_to_addr(acpi_res, &addr)))
        return AE_OK;
    if (info->res_num >= ctx->res_cap)
        return AE_CTRL_TERMINATE;
    unsigned long flags;
    if (addr.resource_type == ACPI_MEMORY_RANGE) {
        flags = IORESOURCE_MEM;
        if (addr.info.mem.caching == ACPI_PREFETCHABLE_MEMORY)
            flags |= IORESOURCE_PREFETCH;
    } else {
        flags = IORESOURCE_IO;
    }
    u64 start = addr.minimum + addr.translation_offset;
    u64 orig_end = addr.maximum + addr.translation_offset;
    u64 end = orig_end;
    const u64 limit = iomem_resource.end;
    if (start > limit) {
        dev_info(&info->bridge->dev, "host bridge window [%#llx-%#llx] (ignored, not CPU addressable)\n",
                 (unsigned long long)start, (unsigned long long)orig_end);
        return AE_OK;
    }
    if (orig_end > limit) {
        end = limit;
        dev_info(&info->bridge->dev, "host bridge window [%#llx-%#llx] ([%#llx-%#llx] ignored, not CPU addressable)\n",
                 (unsigned long long)start, (unsigned long long)orig_end, (unsigned long long)end + 1,
                 (unsigned long long)orig_end);
    }
    struct resource *res = &info->res[info->res_num];
    res->name = info->name;
    res->flags = flags;
    res->start = start;
    res->end = end;
    info->res_offset[info->res_num] = addr.translation_offset;
    info->res_num++;
    if (!pci_use_crs)
        dev_printk(KERN_DEBUG, &info->bridge->dev, "host bridge window %pR (ignored)\n", res);
    return AE_OK;
}

void get_current_resources(struct acpi_device *device, int busnum, struct pci_root_info *info)
{
    info->bridge = device;
    info->res_num = 0;
    acpi_walk_resources(device->handle, "_CRS", count_resource, info);
    if (!info->res_num)
        return;
    unsigned int cap = info->res_num;
    info->res = static_cast<struct resource *>(kzalloc(cap * sizeof(struct resource), GFP_KERNEL_CTX));
    info->res_offset = static_cast<resource_size_t *>(kzalloc(cap * sizeof(resource_size_t), GFP_KERNEL_CTX));
    info->res_num = 0;
    if (!info->res || !info->res_offset) {
        kfree(info->res);
        kfree(info->res_offset);
        info->res = nullptr;
        info->res_offset = nullptr;
        return;
    }
    snprintf(info->name, sizeof(info->name), "PCI Bus %04x:%02x", info->sd.domain, busnum);
    struct setup_context ctx = {info, cap};
    acpi_walk_resources(device->handle, "_CRS", setup_resource, &ctx);
}

bool resource_overlaps(const struct resource *a, const struct resource *b)
{
    return a->start <= b->end && b->start <= a->end;
}

// Overlapping windows of one type become the later window grown to cover
// both; the earlier is dropped.
void coalesce_windows(struct pci_root_info *info, unsigned long type)
{
    for (unsigned int i = 0; i < info->res_num; i++) {
        struct resource *res1 = &info->res[i];
        if (!(res1->flags & type))
            continue;
        for (unsigned int j = i + 1; j < info->res_num; j++) {
            struct resource *res2 = &info->res[j];
            if (!(res2->flags & type))
                continue;
            if (resource_overlaps(res1, res2)) {
                res2->start = res1->start < res2->start ? res1->start : res2->start;
                res2->end = res1->end > res2->end ? res1->end : res2->end;
                dev_info(&info->bridge->dev, "host bridge window expanded to %pR; %pR ignored\n", res2, res1);
                res1->flags = 0;
            }
        }
    }
}

void add_resources(struct pci_root_info *info, struct list_head *resources)
{
    coalesce_windows(info, IORESOURCE_MEM);
    coalesce_windows(info, IORESOURCE_IO);
    for (unsigned int i = 0; i < info->res_num; i++) {
        struct resource *res = &info->res[i];
        if (!res->flags)
            continue;
        struct resource *root = (res->flags & IORESOURCE_MEM) ? &iomem_resource : &ioport_resource;
        struct resource *conflict = insert_resource_conflict(root, res);
        if (conflict) {
            dev_info(&info->bridge->dev, "ignoring host bridge window %pR (conflicts with %s %pR)\n", res,
                     conflict->name, conflict);
            res->flags = 0;
        } else {
            pci_add_resource_offset(resources, res, info->res_offset[i]);
        }
    }
}

void free_pci_root_info_res(struct pci_root_info *info)
{
    kfree(info->res);
    info->res = nullptr;
    kfree(info->res_offset);
    info->res_offset = nullptr;
    info->res_num = 0;
}

void release_pci_root_info(struct pci_host_bridge *bridge)
{
    auto *info = static_cast<struct pci_root_info *>(bridge->release_data);
    for (unsigned int i = 0; i < info->res_num; i++) {
        struct resource *res = &info->res[i];
        if (res->parent && (res->flags & (IORESOURCE_MEM | IORESOURCE_IO)))
            release_resource(res);
    }
    free_pci_root_info_res(info);
    teardown_mcfg_map(info);
    kfree(info);
}

} // namespace

extern "C" {

struct pci_bus *pci_acpi_scan_root(struct acpi_pci_root *root)
{
    struct acpi_device *device = root->device;
    int domain = pci_ignore_seg ? 0 : root->segment;
    int busnum = (int)root->secondary.start;

    if (domain && !pci_domains_supported) {
        printk(KERN_WARNING "pci_bus %04x:%02x: ignored (multiple domains not supported)\n", domain, busnum);
        return nullptr;
    }
    auto *info = static_cast<struct pci_root_info *>(kzalloc(sizeof(struct pci_root_info), GFP_KERNEL_CTX));
    if (!info) {
        printk(KERN_WARNING "pci_bus %04x:%02x: ignored (out of memory)\n", domain, busnum);
        return nullptr;
    }
    info->sd.domain = domain;
    info->sd.node = 0;
    info->sd.companion = device;
    info->bridge = device;

    struct pci_bus *bus = pci_find_bus(domain, busnum);
    if (bus) {
        // Found before (a legacy scan): it only learns its companion.
        memcpy(bus->sysdata, &info->sd, sizeof(info->sd));
        kfree(info);
    } else {
        LIST_HEAD(resources);
        get_current_resources(device, busnum, info);
        pci_add_resource(&resources, &root->secondary);
        if (pci_use_crs) {
            add_resources(info, &resources);
        } else {
            free_pci_root_info_res(info);
            x86_pci_root_bus_resources(busnum, &resources);
        }
        info->segment = root->segment;
        if (setup_mcfg_map(info, root->segment, (u8)root->secondary.start, (u8)root->secondary.end,
                           root->mcfg_addr)) {
            bus = nullptr;
        } else {
            bus = pci_create_root_bus(nullptr, busnum, &pci_root_ops, &info->sd, &resources);
        }
        if (bus) {
            pci_scan_child_bus(bus);
            pci_set_host_bridge_release(pci_find_host_bridge(bus), release_pci_root_info, info);
        } else {
            pci_free_resource_list(&resources);
            for (unsigned int i = 0; i < info->res_num; i++)
                if (info->res[i].parent)
                    release_resource(&info->res[i]);
            teardown_mcfg_map(info);
            free_pci_root_info_res(info);
            kfree(info);
            return nullptr;
        }
    }

    struct pci_bus *child;
    list_for_each_entry(child, &bus->children, node) pcie_bus_configure_settings(child);
    dev_printk(KERN_DEBUG, &bus->dev, "on NUMA node %d\n", 0);
    return bus;
}

int pci_acpi_init(void)
{
    if (acpi_noirq)
        return -ENODEV;
    pr_info("PCI: Using ACPI for IRQ routing\n");
    acpi_irq_penalty_init();
    pcibios_enable_irq = acpi_pci_irq_enable;
    pcibios_disable_irq = acpi_pci_irq_disable;
    x86_init.pci.init_irq = x86_init_noop;
    if (pci_routeirq) {
        // Routing every function now, not when its driver enables it.
        pr_info("PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" specified\n");
        struct pci_dev *dev = nullptr;
        for_each_pci_dev(dev) acpi_pci_irq_enable(dev);
    }
    return 0;
}

} // extern "C"
