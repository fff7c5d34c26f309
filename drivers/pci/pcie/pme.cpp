// The PME service of Root Ports: a device below the port that wants to wake
// sends a PME message, the port records its requester ID and interrupts;
// the work item finds the device, clears its PME status and wakes it.
//
// The spinlock orders the interrupt handler, the work item and suspend
// around the Root Status and Root Control registers.  The work item
// handles requests without it, so the interrupt may fire again meanwhile;
// it only queues the same work.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/pcieport.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/gfp.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/workqueue.h>
#include <tovix/x86/processor.h>

namespace {

struct pcie_pme_service_data {
    spinlock_t lock;
    struct pcie_device *srv;
    struct work_struct work;
    bool noirq; // suspended: the work must not turn the interrupt back on
};

void pcie_pme_wake(struct pci_dev *dev)
{
    dev->pme_poll = false;
    // Wake-up events and run-time resume requests go to power management.
    pci_wakeup(dev);
}

// Conventional PCI functions below `bus` that have PME status set; they
// cannot send messages, so their bridge reported for them.
bool pcie_pme_walk_bus(struct pci_bus *bus)
{
    struct pci_dev *dev;
    bool ret = false;

    list_for_each_entry(dev, &bus->devices, bus_list)
    {
        if (!pci_is_pcie(dev) && pci_check_pme_status(dev)) {
            pcie_pme_wake(dev);
            ret = true;
        }
        if (dev->subordinate && pcie_pme_walk_bus(dev->subordinate))
            ret = true;
    }
    return ret;
}

// A PCI Express to PCI bridge forwards the PMEs of the conventional bus
// below it with its own ID.
bool pcie_pme_from_pci_bridge(struct pci_bus *bus, u8 devfn)
{
    struct pci_dev *dev;
    bool found = false;

    if (devfn)
        return false;
    dev = pci_dev_get(bus->self);
    if (!dev)
        return false;
    if (pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_PCI_BRIDGE) {
        down_read(&pci_bus_sem);
        if (pcie_pme_walk_bus(bus))
            found = true;
        up_read(&pci_bus_sem);
    }
    pci_dev_put(dev);
    return found;
}

void pcie_pme_handle_request(struct pci_dev *port, u16 req_id)
{
    u8 busnr = (u8)(req_id >> 8), devfn = (u8)(req_id & 0xff);
    struct pci_bus *bus;
    struct pci_dev *dev;
    bool found = false;

    // The port's own ID: itself or the conventional functions below it.
    if (port->devfn == devfn && port->bus->number == busnr) {
        port->pme_poll = false;
        if (pci_check_pme_status(port)) {
            pci_wakeup(port);
            found = true;
        } else if (port->subordinate) {
            down_read(&pci_bus_sem);
            found = pcie_pme_walk_bus(port->subordinate);
            up_read(&pci_bus_sem);
        }
        goto out;
    }

    bus = pci_find_bus(pci_domain_nr(port->bus), busnr);
    if (!bus)
        goto out;

    found = pcie_pme_from_pci_bridge(bus, devfn);
    if (found)
        goto out;

    down_read(&pci_bus_sem);
    dev = nullptr;
    {
        struct pci_dev *pdev;
        list_for_each_entry(pdev, &bus->devices, bus_list)
        {
            if (pdev->devfn == devfn) {
                dev = pci_dev_get(pdev);
                break;
            }
        }
    }
    up_read(&pci_bus_sem);

    if (dev) {
        if (pci_check_pme_status(dev)) {
            pcie_pme_wake(dev);
            found = true;
        }
        pci_dev_put(dev);
    } else if (devfn) {
        // A bridge may report with a function number of its own.
        dev_dbg(&port->dev, "PME interrupt generated for non-existent device %02x:%02x.%d\n", busnr,
                PCI_SLOT(devfn), PCI_FUNC(devfn));
        found = pcie_pme_from_pci_bridge(bus, 0);
    }
out:
    if (!found)
        dev_dbg(&port->dev, "Spurious native PME interrupt!\n");
}

void pcie_pme_work_fn(struct work_struct *work)
{
    struct pcie_pme_service_data *data = container_of(work, struct pcie_pme_service_data, work);
    struct pci_dev *port = data->srv->port;
    u32 rtsta;

    spin_lock_irq(&data->lock);
    for (;;) {
        if (data->noirq)
            break;
        pcie_capability_read_dword(port, PCI_EXP_RTSTA, &rtsta);
        if (rtsta & PCI_EXP_RTSTA_PME) {
            // Clear first: a PME arriving meanwhile sets it again.
            pcie_clear_root_pme_status(port);
            spin_unlock_irq(&data->lock);
            pcie_pme_handle_request(port, (u16)(rtsta & 0xffff));
            spin_lock_irq(&data->lock);
            continue;
        }
        if (!(rtsta & PCI_EXP_RTSTA_PENDING))
            break;
        spin_unlock_irq(&data->lock);
        cpu_relax();
        spin_lock_irq(&data->lock);
    }
    if (!data->noirq)
        pcie_pme_interrupt_enable(port, true);
    spin_unlock_irq(&data->lock);
}

irqreturn_t pcie_pme_irq(int, void *context)
{
    struct pcie_device *srv = (struct pcie_device *)context;
    struct pcie_pme_service_data *data = (struct pcie_pme_service_data *)get_service_data(srv);
    struct pci_dev *port = srv->port;
    unsigned long flags;
    u32 rtsta;

    spin_lock_irqsave(&data->lock, flags);
    pcie_capability_read_dword(port, PCI_EXP_RTSTA, &rtsta);
    if (!(rtsta & PCI_EXP_RTSTA_PME)) {
        spin_unlock_irqrestore(&data->lock, flags);
        return IRQ_NONE;
    }
    pcie_pme_interrupt_enable(port, false);
    spin_unlock_irqrestore(&data->lock, flags);
    schedule_work(&data->work);
    return IRQ_HANDLED;
}

int pcie_pme_set_native(struct pci_dev *dev, void *)
{
    dev_info(&dev->dev, "Signaling PME through PCIe PME interrupt\n");
    // The run-time wake flag belongs to power management, not built yet.
    dev->pme_interrupt = true;
    return 0;
}

void pcie_pme_mark_devices(struct pci_dev *port)
{
    pcie_pme_set_native(port, nullptr);
    if (port->subordinate) {
        pci_walk_bus(port->subordinate, pcie_pme_set_native, nullptr);
    } else if (pci_is_pcie(port) && pci_pcie_type(port) == PCI_EXP_TYPE_RC_EC) {
        struct pci_dev *dev;
        down_read(&pci_bus_sem);
        list_for_each_entry(dev, &port->bus->devices, bus_list)
        {
            if (pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END)
                pcie_pme_set_native(dev, nullptr);
        }
        up_read(&pci_bus_sem);
    }
}

int pcie_pme_probe(struct pcie_device *srv)
{
    struct pcie_pme_service_data *data =
        (struct pcie_pme_service_data *)kzalloc(sizeof(*data), GFP_KERNEL_CTX);
    if (!data)
        return -ENOMEM;
    spin_lock_init(&data->lock);
    INIT_WORK(&data->work, pcie_pme_work_fn);
    data->srv = srv;
    set_service_data(srv, data);

    struct pci_dev *port = srv->port;
    pcie_pme_interrupt_enable(port, false);
    pcie_clear_root_pme_status(port);

    int ret = request_irq((unsigned int)srv->irq, pcie_pme_irq, IRQ_REQ_SHARED, "PCIe PME", srv);
    if (ret) {
        set_service_data(srv, nullptr);
        kfree(data);
        return ret;
    }
    pcie_pme_mark_devices(port);
    pcie_pme_interrupt_enable(port, true);
    return 0;
}

int pcie_pme_suspend(struct pcie_device *srv)
{
    struct pcie_pme_service_data *data = (struct pcie_pme_service_data *)get_service_data(srv);
    struct pci_dev *port = srv->port;

    spin_lock_irq(&data->lock);
    pcie_pme_interrupt_enable(port, false);
    pcie_clear_root_pme_status(port);
    data->noirq = true;
    spin_unlock_irq(&data->lock);
    synchronize_irq((unsigned int)srv->irq);
    return 0;
}

int pcie_pme_resume(struct pcie_device *srv)
{
    struct pcie_pme_service_data *data = (struct pcie_pme_service_data *)get_service_data(srv);
    struct pci_dev *port = srv->port;

    spin_lock_irq(&data->lock);
    data->noirq = false;
    pcie_clear_root_pme_status(port);
    pcie_pme_interrupt_enable(port, true);
    spin_unlock_irq(&data->lock);
    return 0;
}

void pcie_pme_remove(struct pcie_device *srv)
{
    pcie_pme_suspend(srv);
    free_irq((unsigned int)srv->irq, srv);
    // A work item queued before the suspend must not outlive the state.
    struct pcie_pme_service_data *data = (struct pcie_pme_service_data *)get_service_data(srv);
    cancel_work_sync(&data->work);
    set_service_data(srv, nullptr);
    kfree(data);
}

constinit struct pcie_port_service_driver pcie_pme_driver = [] {
    struct pcie_port_service_driver d{};
    d.name = "pcie_pme";
    d.probe = pcie_pme_probe;
    d.remove = pcie_pme_remove;
    d.suspend = pcie_pme_suspend;
    d.resume = pcie_pme_resume;
    d.port_type = PCI_EXP_TYPE_ROOT_PORT;
    d.service = PCIE_PORT_SERVICE_PME;
    return d;
}();

int __init pcie_pme_service_init(void) { return pcie_port_service_register(&pcie_pme_driver); }

} // namespace

extern "C" {

void pcie_pme_interrupt_enable(struct pci_dev *dev, bool enable)
{
    if (enable)
        pcie_capability_set_word(dev, PCI_EXP_RTCTL, PCI_EXP_RTCTL_PMEIE);
    else
        pcie_capability_clear_word(dev, PCI_EXP_RTCTL, PCI_EXP_RTCTL_PMEIE);
}

} // extern "C"

device_initcall(pcie_pme_service_init);
