// Platform devices: devices that no self-describing bus enumerates,
// registered by name with an optional instance number and an array of
// I/O, memory and interrupt resources, which are claimed when the device
// is added.  A platform driver binds by a table of names or by its own.
#pragma once

#include <tovix/device.h>
#include <tovix/ioport.h>

constexpr int PLATFORM_DEVID_NONE = -1;
constexpr int PLATFORM_DEVID_AUTO = -2;
constexpr int PLATFORM_NAME_SIZE = 20;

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

static inline struct platform_device *to_platform_device(struct device *dev)
{
    return container_of(dev, struct platform_device, dev);
}

struct platform_driver {
    int (*probe)(struct platform_device *pdev);
    int (*remove)(struct platform_device *pdev);
    void (*shutdown)(struct platform_device *pdev);
    int (*suspend)(struct platform_device *pdev, pm_message_t state);
    int (*resume)(struct platform_device *pdev);
    struct device_driver driver;
    const struct platform_device_id *id_table;
    bool prevent_deferred_probe;
};

static inline struct platform_driver *to_platform_driver(struct device_driver *drv)
{
    return container_of(drv, struct platform_driver, driver);
}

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

static inline void *platform_get_drvdata(const struct platform_device *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void platform_set_drvdata(struct platform_device *pdev, void *data)
{
    dev_set_drvdata(&pdev->dev, data);
}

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
u64 dma_get_required_mask(struct device *dev);

int __platform_driver_register(struct platform_driver *drv, struct module *owner);
void platform_driver_unregister(struct platform_driver *drv);
int platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *));
struct platform_device *platform_create_bundle(struct platform_driver *driver,
                                               int (*probe)(struct platform_device *), struct resource *res,
                                               unsigned int n_res, const void *data, size_t size);
}

static inline int platform_driver_register(struct platform_driver *drv)
{
    return __platform_driver_register(drv, nullptr);
}

static inline struct platform_device *platform_device_register_resndata(struct device *parent, const char *name,
                                                                       int id, const struct resource *res,
                                                                       unsigned int num, const void *data,
                                                                       size_t size)
{
    struct platform_device_info pdevinfo = {parent, {nullptr}, name, id, res, num, data, size, 0};
    return platform_device_register_full(&pdevinfo);
}

static inline struct platform_device *platform_device_register_simple(const char *name, int id,
                                                                     const struct resource *res, unsigned int num)
{
    return platform_device_register_resndata(nullptr, name, id, res, num, nullptr, 0);
}

static inline struct platform_device *platform_device_register_data(struct device *parent, const char *name,
                                                                   int id, const void *data, size_t size)
{
    return platform_device_register_resndata(parent, name, id, nullptr, 0, data, size);
}
