// The platform bus: devices that no self-describing bus enumerates (the
// legacy PC ports, software devices registered by name), with their I/O,
// memory and interrupt resources.
#pragma once

#include <tovix/device.h>
#include <tovix/ioport.h>

#define PLATFORM_NAME_SIZE 20
#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)

struct mfd_cell;

struct platform_device_id {
    char name[PLATFORM_NAME_SIZE];
    unsigned long driver_data;
};

struct pdev_archdata {};

struct platform_device {
    const char *name;
    int id;
    bool id_auto;
    struct device dev;
    u32 num_resources;
    struct resource *resource;
    const struct platform_device_id *id_entry;
    struct mfd_cell *mfd_cell;
    struct pdev_archdata archdata;
};

#define to_platform_device(x) container_of((x), struct platform_device, dev)

struct platform_device_info {
    struct device *parent;
    struct acpi_dev_node acpi_node;
    const char *name;
    int id;
    const struct resource *res;
    unsigned int num_res;
    const void *data;
    size_t size_data;
    u64 dma_mask;
};

struct platform_driver {
    int (*probe)(struct platform_device *);
    int (*remove)(struct platform_device *);
    void (*shutdown)(struct platform_device *);
    int (*suspend)(struct platform_device *, pm_message_t state);
    int (*resume)(struct platform_device *);
    struct device_driver driver;
    const struct platform_device_id *id_table;
    bool prevent_deferred_probe;
};

#define to_platform_driver(drv) (container_of((drv), struct platform_driver, driver))

extern "C" {
// ---- drivers/base/platform.cpp
extern struct device platform_bus;
extern struct bus_type platform_bus_type;

struct platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num);
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
int platform_device_add(struct platform_device *pdev);
int platform_device_register(struct platform_device *pdev);
int platform_add_devices(struct platform_device **devs, int num);
void platform_device_del(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
void platform_device_put(struct platform_device *pdev);
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo);
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num);
int platform_get_irq(struct platform_device *dev, unsigned int num);
struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name);
int platform_get_irq_byname(struct platform_device *dev, const char *name);
int __platform_driver_register(struct platform_driver *drv, struct module *owner);
void platform_driver_unregister(struct platform_driver *drv);
}

static inline int platform_driver_register(struct platform_driver *drv)
{
    return __platform_driver_register(drv, nullptr);
}
static inline void *platform_get_drvdata(const struct platform_device *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void platform_set_drvdata(struct platform_device *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }
