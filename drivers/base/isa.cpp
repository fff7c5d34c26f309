// The ISA bus.  A candidate device points at the driver that made it
// (platform_data); a candidate whose driver's match says no loses that
// pointer and is removed again.  ISA DMA reaches the first 16 MiB only.
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/isa.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

// Bus records name only the callbacks they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr u64 ISA_DMA_MASK = 0xffffff;

void isa_bus_release(struct device *)
{
    // The bus device is static and stays for good.
}

struct device isa_bus = {.init_name = "isa", .release = isa_bus_release};

struct isa_driver *isa_driver_of(struct device *dev) { return static_cast<struct isa_driver *>(dev->platform_data); }

int isa_bus_match(struct device *dev, struct device_driver *driver)
{
    struct isa_driver *isa_driver = isa_driver_of(dev);

    if (dev->platform_data == to_isa_driver(driver)) {
        if (!isa_driver->match || isa_driver->match(dev, to_isa_dev(dev)->id))
            return 1;
        // Not there: the registration loop sees the cleared pointer.
        dev->platform_data = nullptr;
    }
    return 0;
}

int isa_bus_probe(struct device *dev)
{
    struct isa_driver *isa_driver = isa_driver_of(dev);
    if (isa_driver && isa_driver->probe)
        return isa_driver->probe(dev, to_isa_dev(dev)->id);
    return 0;
}

int isa_bus_remove(struct device *dev)
{
    struct isa_driver *isa_driver = isa_driver_of(dev);
    if (isa_driver && isa_driver->remove)
        return isa_driver->remove(dev, to_isa_dev(dev)->id);
    return 0;
}

void isa_bus_shutdown(struct device *dev)
{
    struct isa_driver *isa_driver = isa_driver_of(dev);
    if (isa_driver && isa_driver->shutdown)
        isa_driver->shutdown(dev, to_isa_dev(dev)->id);
}

int isa_bus_suspend(struct device *dev, pm_message_t state)
{
    struct isa_driver *isa_driver = isa_driver_of(dev);
    if (isa_driver && isa_driver->suspend)
        return isa_driver->suspend(dev, to_isa_dev(dev)->id, state);
    return 0;
}

int isa_bus_resume(struct device *dev)
{
    struct isa_driver *isa_driver = isa_driver_of(dev);
    if (isa_driver && isa_driver->resume)
        return isa_driver->resume(dev, to_isa_dev(dev)->id);
    return 0;
}

void isa_dev_release(struct device *dev) { kfree(to_isa_dev(dev)); }

int __init isa_bus_init(void)
{
    int error = bus_register(&isa_bus_type);
    if (!error) {
        error = device_register(&isa_bus);
        if (error)
            bus_unregister(&isa_bus_type);
    }
    return error;
}

} // namespace

extern "C" {

struct bus_type isa_bus_type = {
    .name = "isa",
    .match = isa_bus_match,
    .probe = isa_bus_probe,
    .remove = isa_bus_remove,
    .shutdown = isa_bus_shutdown,
    .suspend = isa_bus_suspend,
    .resume = isa_bus_resume,
};

void isa_unregister_driver(struct isa_driver *isa_driver)
{
    struct device *dev = isa_driver->devices;
    while (dev) {
        struct device *next = to_isa_dev(dev)->next;
        device_unregister(dev);
        dev = next;
    }
    isa_driver->devices = nullptr;
    driver_unregister(&isa_driver->driver);
}

int isa_register_driver(struct isa_driver *isa_driver, unsigned int ndev)
{
    int error;

    isa_driver->driver.bus = &isa_bus_type;
    isa_driver->devices = nullptr;
    error = driver_register(&isa_driver->driver);
    if (error)
        return error;

    for (unsigned int id = 0; id < ndev; id++) {
        auto *isa_dev = static_cast<struct isa_dev *>(kzalloc(sizeof(struct isa_dev), GFP_KERNEL_CTX));
        if (!isa_dev) {
            error = -ENOMEM;
            break;
        }
        isa_dev->dev.parent = &isa_bus;
        isa_dev->dev.bus = &isa_bus_type;
        dev_set_name(&isa_dev->dev, "%s.%u", isa_driver->driver.name, id);
        isa_dev->dev.platform_data = isa_driver;
        isa_dev->dev.release = isa_dev_release;
        isa_dev->id = id;
        isa_dev->dev.coherent_dma_mask = ISA_DMA_MASK;
        isa_dev->dev.dma_mask = &isa_dev->dev.coherent_dma_mask;

        // Registration matches and probes the candidate.
        error = device_register(&isa_dev->dev);
        if (error) {
            put_device(&isa_dev->dev);
            break;
        }
        if (isa_dev->dev.platform_data) {
            isa_dev->next = isa_driver->devices;
            isa_driver->devices = &isa_dev->dev;
        } else {
            device_unregister(&isa_dev->dev);
        }
    }

    if (!error && !isa_driver->devices)
        error = -ENODEV;
    if (error)
        isa_unregister_driver(isa_driver);
    return error;
}

} // extern "C"

device_initcall(isa_bus_init);
