// The edu test driver shared by the interrupt-routing suites.
#include "edu_test.h"

#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/io.h>
#include <tovix/jiffies.h>
#include <tovix/pci_regs.h>
#include <tovix/x86/io.h>

namespace edu {
namespace {

irqreturn_t edu_irq(int, void *data)
{
    auto *b = static_cast<bound *>(data);
    u32 status = readl(b->regs + STATUS);
    if (!status) {
        __atomic_add_fetch(&b->foreign, 1, __ATOMIC_SEQ_CST);
        return IRQ_NONE;
    }
    writel(status, b->regs + ACK);
    __atomic_add_fetch(&b->hits, 1, __ATOMIC_SEQ_CST);
    return IRQ_HANDLED;
}

int edu_probe(struct pci_dev *dev, const struct pci_device_id *id)
{
    auto *d = reinterpret_cast<test_driver *>(id->driver_data);
    if (d->n == MAX_BOUND)
        return -ENOSPC;
    bound *b = &d->dev[d->n];
    *b = {};
    b->dev = dev;
    pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &b->fw_line);
    int rc = pci_enable_device(dev);
    if (rc)
        return rc;
    rc = pci_request_regions(dev, d->driver.name);
    if (rc)
        goto disable;
    b->regs = static_cast<u8 __iomem *>(pci_ioremap_bar(dev, 0));
    if (!b->regs) {
        rc = -ENOMEM;
        goto release;
    }
    b->ident = readl(b->regs + IDENT);
    writel(0x0f0f1234, b->regs + LIVENESS);
    b->liveness = readl(b->regs + LIVENESS);
    b->irq = dev->irq;
    b->irq_err = request_irq(dev->irq, edu_irq, IRQ_REQ_SHARED, d->driver.name, b);
    pci_set_drvdata(dev, b);
    d->n++;
    return 0;
release:
    pci_release_regions(dev);
disable:
    pci_disable_device(dev);
    return rc;
}

void edu_remove(struct pci_dev *dev)
{
    auto *b = static_cast<bound *>(pci_get_drvdata(dev));
    if (!b->irq_err)
        free_irq(b->irq, b);
    iounmap(b->regs);
    pci_release_regions(dev);
    pci_disable_device(dev);
    b->removed = true;
}

} // namespace

int register_driver(test_driver *d, const char *name)
{
    *d = {};
    d->ids[0].vendor = VENDOR;
    d->ids[0].device = DEVICE;
    d->ids[0].subvendor = PCI_ANY_ID;
    d->ids[0].subdevice = PCI_ANY_ID;
    d->ids[0].driver_data = reinterpret_cast<unsigned long>(d);
    d->driver.name = name;
    d->driver.id_table = d->ids;
    d->driver.probe = edu_probe;
    d->driver.remove = edu_remove;
    return pci_register_driver(&d->driver);
}

void unregister_driver(test_driver *d) { pci_unregister_driver(&d->driver); }

unsigned int hits(const bound *b) { return __atomic_load_n(&b->hits, __ATOMIC_SEQ_CST); }

bool raise_and_wait(bound *b, unsigned int want)
{
    writel(0x100u << (want & 7), b->regs + RAISE);
    unsigned long end = jiffies + 10 * HZ;
    while (hits(b) < want) {
        if (time_after(jiffies, end))
            return false;
        msleep(1);
    }
    return true;
}

bool elcr_level(unsigned int irq) { return inb((u16)(0x4d0 + irq / 8)) & (1u << (irq % 8)); }

} // namespace edu
