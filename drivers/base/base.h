// The device model's private bookkeeping, shared by the files of this
// directory only.
#pragma once

#include <tovix/device.h>
#include <tovix/notifier.h>

// What a bus or a class owns: its directory, the lists of its devices
// (and drivers), its interfaces and the glue directories of a class.
struct subsys_private {
    struct kset subsys;
    struct kset *devices_kset;
    struct list_head interfaces;
    // The "subsys mutex": the interfaces list and class membership.
    struct mutex mutex;
    struct kset *drivers_kset;
    struct klist klist_devices;
    struct klist klist_drivers;
    struct blocking_notifier_head bus_notifier;
    unsigned int drivers_autoprobe : 1;
    struct bus_type *bus;
    struct kset glue_dirs;
    struct class_ *class_;
};

static inline struct subsys_private *to_subsys_private(struct kobject *obj)
{
    return container_of(obj, struct subsys_private, subsys.kobj);
}

struct driver_private {
    struct kobject kobj;
    struct klist klist_devices;
    struct klist_node knode_bus;
    struct module_kobject *mkobj;
    struct device_driver *driver;
};

static inline struct driver_private *to_driver(struct kobject *obj)
{
    return container_of(obj, struct driver_private, kobj);
}

struct device_private {
    struct klist klist_children;
    struct klist_node knode_parent;
    struct klist_node knode_driver;
    struct klist_node knode_bus;
    struct list_head deferred_probe;
    struct device *device;
};

static inline struct device_private *to_device_private_parent(struct klist_node *n)
{
    return container_of(n, struct device_private, knode_parent);
}
static inline struct device_private *to_device_private_driver(struct klist_node *n)
{
    return container_of(n, struct device_private, knode_driver);
}
static inline struct device_private *to_device_private_bus(struct klist_node *n)
{
    return container_of(n, struct device_private, knode_bus);
}

static inline int driver_match_device(struct device_driver *drv, struct device *dev)
{
    return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

extern "C" {
// core.cpp
extern struct kset *devices_kset;
int devices_init(void);
struct kobject *virtual_device_parent(struct device *dev);
int device_private_init(struct device *dev);
// bus.cpp
int buses_init(void);
int bus_add_device(struct device *dev);
void bus_probe_device(struct device *dev);
void bus_remove_device(struct device *dev);
int bus_add_driver(struct device_driver *drv);
void bus_remove_driver(struct device_driver *drv);
extern struct kset *system_kset;
// class.cpp
int classes_init(void);
// platform.cpp
int platform_bus_init(void);
// cpu.cpp, container.cpp
void cpu_dev_init(void);
void container_dev_init(void);
// devtmpfs.cpp
int devtmpfs_init(void);
// firmware.cpp
int firmware_init(void);
// driver.cpp
int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups);
void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups);
// dd.cpp
void driver_detach(struct device_driver *drv);
int driver_probe_device(struct device_driver *drv, struct device *dev);
void driver_deferred_probe_del(struct device *dev);
// module.cpp's two calls live in bus.cpp: built-in drivers only.
void module_add_driver(struct module *mod, struct device_driver *drv);
void module_remove_driver(struct device_driver *drv);
}
