// Managed I/O mappings (iomap.h): remappings, port cookies and claimed
// memory resources recorded as managed resources of a device, and the
// per-device table of PCI BAR cookies, all undone when the device's
// managed resources are released (a failed probe, an unbind).
//
// Everything here sleeps: process context only.
#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/iomap.h>
#include <tovix/ioport.h>
#include <tovix/pci.h>

namespace {

// The payload of a managed remapping or port cookie: the cookie.
void devm_ioremap_release(struct device *, void *res) { iounmap(*static_cast<void __iomem **>(res)); }

void devm_ioport_map_release(struct device *, void *res) { ioport_unmap(*static_cast<void __iomem **>(res)); }

int devm_cookie_match(struct device *, void *res, void *match_data)
{
    return *static_cast<void __iomem **>(res) == match_data;
}

// Records cookie as a managed resource of dev, or undoes it with release
// and gives NULL when there is no memory for the record.
void __iomem *devm_record(struct device *dev, dr_release_t release, void __iomem *cookie)
{
    if (!cookie)
        return nullptr;
    void __iomem **ptr = static_cast<void __iomem **>(devres_alloc(release, sizeof(*ptr), GFP_KERNEL_CTX));
    if (!ptr) {
        release(dev, &cookie);
        return nullptr;
    }
    *ptr = cookie;
    devres_add(dev, ptr);
    return cookie;
}

struct pcim_iomap_devres {
    void __iomem *table[PCIM_IOMAP_MAX];
};

void pcim_iomap_release(struct device *gendev, void *res)
{
    struct pci_dev *dev = to_pci_dev(gendev);
    struct pcim_iomap_devres *dr = static_cast<struct pcim_iomap_devres *>(res);
    for (void __iomem *cookie : dr->table)
        if (cookie)
            pci_iounmap(dev, cookie);
}

void __iomem **iomap_table(struct pci_dev *pdev)
{
    return const_cast<void __iomem **>(pcim_iomap_table(pdev));
}

// Unmaps and releases the BARs of mask below `below`, the highest first.
void pcim_undo_regions(struct pci_dev *pdev, int mask, int below)
{
    for (int bar = below - 1; bar >= 0; bar--)
        if (mask & (1 << bar)) {
            void __iomem *cookie = iomap_table(pdev)[bar];
            if (cookie)
                pcim_iounmap(pdev, cookie);
            pci_release_region(pdev, bar);
        }
}

constexpr int STANDARD_BARS = (1 << PCIM_IOMAP_MAX) - 1;

} // namespace

extern "C" {

void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, unsigned long size)
{
    // The cached remapping is the uncached one on this processor.
    return devm_ioremap_nocache(dev, offset, size);
}
EXPORT_SYMBOL(devm_ioremap);

void __iomem *devm_ioremap_nocache(struct device *dev, resource_size_t offset, unsigned long size)
{
    return devm_record(dev, devm_ioremap_release, ioremap_nocache(offset, size));
}
EXPORT_SYMBOL(devm_ioremap_nocache);

void devm_iounmap(struct device *dev, void __iomem *addr)
{
    WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_cookie_match, (void *)addr));
    iounmap(addr);
}
EXPORT_SYMBOL(devm_iounmap);

void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr)
{
    return devm_record(dev, devm_ioport_map_release, ioport_map(port, nr));
}
EXPORT_SYMBOL(devm_ioport_map);

void devm_ioport_unmap(struct device *dev, void __iomem *addr)
{
    ioport_unmap(addr);
    WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_cookie_match, (void *)addr));
}
EXPORT_SYMBOL(devm_ioport_unmap);

void __iomem *devm_ioremap_resource(struct device *dev, struct resource *res)
{
    if (!res || resource_type(res) != IORESOURCE_MEM) {
        dev_err(dev, "invalid resource\n");
        return (void __iomem *)ERR_PTR(-EINVAL);
    }
    resource_size_t size = resource_size(res);
    const char *name = res->name ? res->name : dev_name(dev);
    if (!__devm_request_region(dev, &iomem_resource, res->start, size, name)) {
        dev_err(dev, "can't request region for resource %pR\n", res);
        return (void __iomem *)ERR_PTR(-EBUSY);
    }
    void __iomem *dest = devm_ioremap_nocache(dev, res->start, (unsigned long)size);
    if (!dest) {
        dev_err(dev, "ioremap failed for resource %pR\n", res);
        __devm_release_region(dev, &iomem_resource, res->start, size);
        return (void __iomem *)ERR_PTR(-ENOMEM);
    }
    return dest;
}
EXPORT_SYMBOL(devm_ioremap_resource);

void __iomem *devm_request_and_ioremap(struct device *dev, struct resource *res)
{
    void __iomem *dest = devm_ioremap_resource(dev, res);
    return IS_ERR(dest) ? nullptr : dest;
}
EXPORT_SYMBOL(devm_request_and_ioremap);

void __iomem *const *pcim_iomap_table(struct pci_dev *pdev)
{
    auto *dr = static_cast<struct pcim_iomap_devres *>(devres_find(&pdev->dev, pcim_iomap_release, nullptr, nullptr));
    if (dr)
        return dr->table;
    auto *new_dr = static_cast<struct pcim_iomap_devres *>(
        devres_alloc(pcim_iomap_release, sizeof(struct pcim_iomap_devres), GFP_KERNEL_CTX | GFP_ZEROED));
    if (!new_dr)
        return nullptr;
    dr = static_cast<struct pcim_iomap_devres *>(devres_get(&pdev->dev, new_dr, nullptr, nullptr));
    return dr->table;
}
EXPORT_SYMBOL(pcim_iomap_table);

void __iomem *pcim_iomap(struct pci_dev *pdev, int bar, unsigned long maxlen)
{
    BUG_ON(bar < 0 || bar >= PCIM_IOMAP_MAX);
    void __iomem *const *table = pcim_iomap_table(pdev);
    if (!table || table[bar])
        return nullptr;
    void __iomem *cookie = pci_iomap(pdev, bar, maxlen);
    iomap_table(pdev)[bar] = cookie;
    return cookie;
}
EXPORT_SYMBOL(pcim_iomap);

void pcim_iounmap(struct pci_dev *pdev, void __iomem *addr)
{
    void __iomem *const *table = pcim_iomap_table(pdev);
    if (!table)
        return;
    for (int bar = 0; bar < PCIM_IOMAP_MAX; bar++)
        if (addr && table[bar] == addr) {
            iomap_table(pdev)[bar] = nullptr;
            pci_iounmap(pdev, addr);
            return;
        }
    WARN_ON(1);
}
EXPORT_SYMBOL(pcim_iounmap);

int pcim_iomap_regions(struct pci_dev *pdev, int mask, const char *name)
{
    if (!pcim_iomap_table(pdev))
        return -ENOMEM;
    for (int bar = 0; bar < PCIM_IOMAP_MAX; bar++) {
        if (!(mask & (1 << bar)))
            continue;
        int rc = -EINVAL;
        if (pci_resource_len(pdev, bar))
            rc = pci_request_region(pdev, bar, name);
        if (!rc && !pcim_iomap(pdev, bar, 0)) {
            pci_release_region(pdev, bar);
            rc = -ENOMEM;
        }
        if (rc) {
            pcim_undo_regions(pdev, mask, bar);
            return rc;
        }
    }
    return 0;
}
EXPORT_SYMBOL(pcim_iomap_regions);

int pcim_iomap_regions_request_all(struct pci_dev *pdev, int mask, const char *name)
{
    int request_mask = STANDARD_BARS & ~mask;
    int rc = pci_request_selected_regions(pdev, request_mask, name);
    if (rc)
        return rc;
    rc = pcim_iomap_regions(pdev, mask, name);
    if (rc)
        pci_release_selected_regions(pdev, request_mask);
    return rc;
}
EXPORT_SYMBOL(pcim_iomap_regions_request_all);

void pcim_iounmap_regions(struct pci_dev *pdev, int mask)
{
    if (!pcim_iomap_table(pdev))
        return;
    pcim_undo_regions(pdev, mask, PCIM_IOMAP_MAX);
}
EXPORT_SYMBOL(pcim_iounmap_regions);

} // extern "C"
