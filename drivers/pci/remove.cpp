// Orderly stop and removal of functions and buses: drivers of a subtree
// are detached last-first, then the objects are unlinked and their
// resources released.  Callers outside boot hold `pci_lock_rescan_remove`.
#include <tovix/kernel.h>
#include <tovix/pci-aspm.h>
#include <tovix/pci.h>
#include <tovix/gfp.h>
#include <tovix/rwsem.h>
#include "pci_core.h"


namespace {

void pci_free_resources(struct pci_dev *dev)
{
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        struct resource *res = dev->resource + i;
        if (res->parent)
            release_resource(res);
    }
}

void pci_stop_dev(struct pci_dev *dev)
{
    pci_pme_active(dev, false);
    if (dev->is_added) {
        pci_proc_detach_device(dev);
        pci_remove_sysfs_dev_files(dev);
        device_release_driver(&dev->dev);
        dev->is_added = 0;
    }
    if (dev->bus->self)
        pcie_aspm_exit_link_state(dev);
}

void pci_destroy_dev(struct pci_dev *dev)
{
    if (!dev->dev.kobj.parent)
        return;
    device_del(&dev->dev);
    down_write(&pci_bus_sem);
    list_del(&dev->bus_list);
    up_write(&pci_bus_sem);
    pci_cleanup_rom(dev);
    pci_free_resources(dev);
    put_device(&dev->dev);
}

void pci_stop_bus_device(struct pci_dev *dev)
{
    struct pci_bus *bus = dev->subordinate;
    // Dependent functions go first, last-first.
    if (bus) {
        struct pci_dev *child, *tmp;
        list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list)
            pci_stop_bus_device(child);
    }
    pci_stop_dev(dev);
}

void pci_remove_bus_device(struct pci_dev *dev)
{
    struct pci_bus *bus = dev->subordinate;
    if (bus) {
        struct pci_dev *child, *tmp;
        list_for_each_entry_safe(child, tmp, &bus->devices, bus_list)
            pci_remove_bus_device(child);
        pci_remove_bus(bus);
        dev->subordinate = nullptr;
    }
    pci_destroy_dev(dev);
}

} // namespace

extern "C" {

void pci_remove_bus(struct pci_bus *bus)
{
    pci_proc_detach_bus(bus);
    down_write(&pci_bus_sem);
    list_del(&bus->node);
    pci_bus_release_busn_res(bus);
    up_write(&pci_bus_sem);
    pcibios_remove_bus(bus);
    device_unregister(&bus->dev);
}

void pci_stop_and_remove_bus_device(struct pci_dev *dev)
{
    pci_stop_bus_device(dev);
    pci_remove_bus_device(dev);
}

void pci_stop_and_remove_bus_device_locked(struct pci_dev *dev)
{
    pci_lock_rescan_remove();
    pci_stop_and_remove_bus_device(dev);
    pci_unlock_rescan_remove();
}

void pci_stop_root_bus(struct pci_bus *bus)
{
    if (!pci_is_root_bus(bus))
        return;
    struct pci_dev *child, *tmp;
    list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list)
        pci_stop_bus_device(child);
    struct pci_host_bridge *host_bridge = to_pci_host_bridge(bus->bridge);
    device_release_driver(&host_bridge->dev);
}

void pci_remove_root_bus(struct pci_bus *bus)
{
    if (!pci_is_root_bus(bus))
        return;
    struct pci_host_bridge *host_bridge = to_pci_host_bridge(bus->bridge);
    struct pci_dev *child, *tmp;
    list_for_each_entry_safe(child, tmp, &bus->devices, bus_list)
        pci_remove_bus_device(child);
    pci_remove_bus(bus);
    host_bridge->bus = nullptr;
    device_unregister(&host_bridge->dev);
}

void pci_set_host_bridge_release(struct pci_host_bridge *bridge, void (*release_fn)(struct pci_host_bridge *),
                                 void *release_data)
{
    bridge->release_fn = release_fn;
    bridge->release_data = release_data;
}

} // extern "C"
