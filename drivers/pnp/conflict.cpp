// Conflict tests for a candidate PnP resource: against the device's own
// other resources, every other PnP device, PCI devices, the kernel's
// resource trees and the boot-time reservations ("pnp_reserve_*=").  Each
// answers 1 when the candidate is usable.  Other devices' lists are read
// without a lock (see manager.cpp).
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/kstrtox.h>
#include <tovix/dma.h>
#include <tovix/pci.h>
#include <tovix/pnp.h>

#define PNP_UNSET8 -1, -1, -1, -1, -1, -1, -1, -1
int pnp_reserve_irq[16] = {PNP_UNSET8, PNP_UNSET8};
int pnp_reserve_dma[8] = {PNP_UNSET8};
int pnp_reserve_io[16] = {PNP_UNSET8, PNP_UNSET8};
int pnp_reserve_mem[16] = {PNP_UNSET8, PNP_UNSET8};
#undef PNP_UNSET8

namespace {

void parse_list(char *str, int *out, int n)
{
    for (int i = 0; i < n; i++) {
        if (get_option(&str, &out[i]) != 2)
            break;
    }
}

int __init pnp_setup_reserve_irq(char *str)
{
    parse_list(str, pnp_reserve_irq, 16);
    return 1;
}
int __init pnp_setup_reserve_dma(char *str)
{
    parse_list(str, pnp_reserve_dma, 8);
    return 1;
}
int __init pnp_setup_reserve_io(char *str)
{
    parse_list(str, pnp_reserve_io, 16);
    return 1;
}
int __init pnp_setup_reserve_mem(char *str)
{
    parse_list(str, pnp_reserve_mem, 16);
    return 1;
}

bool ranged_conflict(resource_size_t s1, resource_size_t e1, resource_size_t s2, resource_size_t e2)
{
    return s1 <= e2 && e1 >= s2;
}

bool in_reserved_pairs(const int *pairs, resource_size_t start, resource_size_t end)
{
    for (int i = 0; i < 8; i++) {
        // Entries are signed: an unset pair (-1) never meets a real range.
        resource_size_t rs = (resource_size_t)(s64)pairs[i * 2];
        resource_size_t re = rs + (resource_size_t)(s64)pairs[i * 2 + 1] - 1;
        if (ranged_conflict(start, end, rs, re))
            return true;
    }
    return false;
}

// The range tests shared by ports and memory.
int check_range(pnp_dev *dev, struct resource *res, unsigned long type, struct resource *tree, const int *reserved)
{
    if (res->flags & IORESOURCE_DISABLED)
        return 1;
    resource_size_t start = res->start, end = res->end;

    if (!dev->active) {
        if (__check_region(tree, start, end - start + 1))
            return 0;
    }
    if (in_reserved_pairs(reserved, start, end))
        return 0;

    struct resource *tres;
    for (unsigned int i = 0; (tres = pnp_get_resource(dev, type, i)); i++) {
        if (tres != res && ranged_conflict(start, end, tres->start, tres->end))
            return 0;
    }

    pnp_dev *tdev;
    pnp_for_each_dev(tdev)
    {
        if (tdev == dev)
            continue;
        for (unsigned int i = 0; (tres = pnp_get_resource(tdev, type, i)); i++) {
            if (tres->flags & (IORESOURCE_DISABLED | IORESOURCE_WINDOW))
                continue;
            if (ranged_conflict(start, end, tres->start, tres->end))
                return 0;
        }
    }
    return 1;
}

irqreturn_t pnp_test_handler(int, void *) { return IRQ_HANDLED; }

bool pci_dev_uses_irq(pnp_dev *, struct pci_dev *pci, unsigned int irq)
{
    if (pci->irq == irq)
        return true;
    // IDE controllers in legacy mode hold 14 and 15 whatever irq says.
    u32 class_rev;
    pci_read_config_dword(pci, PCI_CLASS_REVISION, &class_rev);
    if ((class_rev >> 16) == PCI_CLASS_STORAGE_IDE) {
        u8 progif = (class_rev >> 8) & 0xff;
        if ((progif & 5) != 5 && (irq == 14 || irq == 15))
            return true;
    }
    return false;
}

bool pci_uses_irq(pnp_dev *dev, unsigned int irq)
{
    struct pci_dev *pci = nullptr;
    for_each_pci_dev(pci)
    {
        if (pci_dev_uses_irq(dev, pci, irq)) {
            pci_dev_put(pci);
            return true;
        }
    }
    return false;
}

} // namespace

__setup("pnp_reserve_irq=", pnp_setup_reserve_irq);
__setup("pnp_reserve_dma=", pnp_setup_reserve_dma);
__setup("pnp_reserve_io=", pnp_setup_reserve_io);
__setup("pnp_reserve_mem=", pnp_setup_reserve_mem);

int pnp_check_port(struct pnp_dev *dev, struct resource *res)
{
    return check_range(dev, res, IORESOURCE_IO, &ioport_resource, pnp_reserve_io);
}

int pnp_check_mem(struct pnp_dev *dev, struct resource *res)
{
    return check_range(dev, res, IORESOURCE_MEM, &iomem_resource, pnp_reserve_mem);
}

int pnp_check_irq(struct pnp_dev *dev, struct resource *res)
{
    if (res->flags & IORESOURCE_DISABLED)
        return 1;
    resource_size_t irq = res->start;
    if (irq > 15)
        return 0;
    for (int r : pnp_reserve_irq) {
        if (r >= 0 && (resource_size_t)r == irq)
            return 0;
    }

    struct resource *tres;
    for (unsigned int i = 0; (tres = pnp_get_resource(dev, IORESOURCE_IRQ, i)); i++) {
        if (tres != res && tres->start == irq)
            return 0;
    }

    if (pci_uses_irq(dev, (unsigned int)irq))
        return 0;

    if (!dev->active) {
        if (request_irq((unsigned int)irq, pnp_test_handler, IRQ_REQ_PROBE_SHARED, "pnp", nullptr))
            return 0;
        free_irq((unsigned int)irq, nullptr);
    }

    pnp_dev *tdev;
    pnp_for_each_dev(tdev)
    {
        if (tdev == dev)
            continue;
        for (unsigned int i = 0; (tres = pnp_get_resource(tdev, IORESOURCE_IRQ, i)); i++) {
            if (tres->flags & IORESOURCE_DISABLED)
                continue;
            if (tres->start == irq)
                return 0;
        }
    }
    return 1;
}

int pnp_check_dma(struct pnp_dev *dev, struct resource *res)
{
    if (res->flags & IORESOURCE_DISABLED)
        return 1;
    resource_size_t dma = res->start;
    // Channel 4 cascades the two controllers.
    if (dma == 4 || dma > 7)
        return 0;
    for (int r : pnp_reserve_dma) {
        if (r >= 0 && (resource_size_t)r == dma)
            return 0;
    }

    struct resource *tres;
    for (unsigned int i = 0; (tres = pnp_get_resource(dev, IORESOURCE_DMA, i)); i++) {
        if (tres != res && tres->start == dma)
            return 0;
    }

    // An inactive device's channel must not be one a legacy driver holds:
    // the registry is asked, and the channel given back at once.
    if (!dev->active) {
        if (request_dma((unsigned int)dma, "pnp"))
            return 0;
        free_dma((unsigned int)dma);
    }

    pnp_dev *tdev;
    pnp_for_each_dev(tdev)
    {
        if (tdev == dev)
            continue;
        for (unsigned int i = 0; (tres = pnp_get_resource(tdev, IORESOURCE_DMA, i)); i++) {
            if (tres->flags & IORESOURCE_DISABLED)
                continue;
            if (tres->start == dma)
                return 0;
        }
    }
    return 1;
}
