// The "pci_express" bus: service devices of PCI Express ports meet the
// service drivers that claim them, by service bit and port type.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/pci.h>
#include <tovix/pcieport.h>
#include <tovix/printk.h>

namespace {

int pcie_port_bus_match(struct device *dev, struct device_driver *drv)
{
    if (drv->bus != &pcie_port_bus_type || dev->bus != &pcie_port_bus_type)
        return 0;
    struct pcie_device *pciedev = to_pcie_device(dev);
    struct pcie_port_service_driver *driver = to_service_driver(drv);
    if (driver->service != pciedev->service)
        return 0;
    if (driver->port_type != PCIE_ANY_PORT && driver->port_type != pci_pcie_type(pciedev->port))
        return 0;
    return 1;
}

int pcie_port_probe_service(struct device *dev)
{
    if (!dev || !dev->driver)
        return -ENODEV;
    struct pcie_port_service_driver *driver = to_service_driver(dev->driver);
    if (!driver->probe)
        return -ENODEV;
    struct pcie_device *pciedev = to_pcie_device(dev);
    int status = driver->probe(pciedev);
    if (status)
        return status;
    dev_dbg(dev, "service driver %s loaded\n", driver->name);
    get_device(dev);
    return 0;
}

int pcie_port_remove_service(struct device *dev)
{
    if (!dev || !dev->driver)
        return 0;
    struct pcie_port_service_driver *driver = to_service_driver(dev->driver);
    if (driver->remove) {
        dev_dbg(dev, "unloading service driver %s\n", driver->name);
        driver->remove(to_pcie_device(dev));
    }
    // The reference the probe took goes with the binding, whether or not
    // the driver had anything to undo.
    put_device(dev);
    return 0;
}

void pcie_port_shutdown_service(struct device *) {}

} // namespace

extern "C" {

constinit struct bus_type pcie_port_bus_type = [] {
    struct bus_type b{};
    b.name = "pci_express";
    b.match = pcie_port_bus_match;
    return b;
}();

int pcie_port_bus_register(void) { return bus_register(&pcie_port_bus_type); }

void pcie_port_bus_unregister(void) { bus_unregister(&pcie_port_bus_type); }

int pcie_port_service_register(struct pcie_port_service_driver *drv)
{
    if (pcie_ports_disabled)
        return -ENODEV;
    drv->driver.name = drv->name;
    drv->driver.bus = &pcie_port_bus_type;
    drv->driver.probe = pcie_port_probe_service;
    drv->driver.remove = pcie_port_remove_service;
    drv->driver.shutdown = pcie_port_shutdown_service;
    return driver_register(&drv->driver);
}

void pcie_port_service_unregister(struct pcie_port_service_driver *drv) { driver_unregister(&drv->driver); }

} // extern "C"
