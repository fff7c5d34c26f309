// The device model: devices, the buses that match them with drivers, the
// classes that group them for user space, and the resources a driver's
// probe takes that the core gives back when the driver lets go.
//
// A device is embedded in a larger bus- or class-specific record whose
// owner supplies `release`; the last put_device frees it through that.
#pragma once

#include <tovix/compiler.h>
#include <tovix/err.h>
#include <tovix/gfp.h>
#include <tovix/klist.h>
#include <tovix/kobject.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/pm.h>
#include <tovix/printk.h>
#include <tovix/spinlock.h>
#include <tovix/stdarg.h>
#include <tovix/sysfs.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>

struct device;
struct device_driver;
struct device_private;
struct driver_private;
struct subsys_private;
struct module;
struct kobj_uevent_env;
struct kobj_ns_type_operations;
struct dev_pin_info;
struct dev_pm_domain;
struct device_dma_parameters;
struct dma_coherent_mem;
struct device_node;
struct iommu_ops;
struct iommu_group;
struct acpi_device_id;
struct of_device_id;
struct acpi_device;

// DMA limits of a device: longest segment and the boundary no segment crosses.
struct device_dma_parameters {
    unsigned int max_segment_size;
    unsigned long segment_boundary_mask;
};

// The ACPI companion object; "no companion" on this road.
struct acpi_dev_node {
    struct acpi_device *companion;
};

struct device_type {
    const char *name;
    const struct attribute_group **groups;
    int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
    char *(*devnode)(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
    void (*release)(struct device *dev);
    const struct dev_pm_ops *pm;
};

struct device_attribute {
    struct attribute attr;
    ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
    ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};

struct dev_ext_attribute {
    struct device_attribute attr;
    void *var;
};

struct bus_type {
    const char *name;
    const char *dev_name;
    struct device *dev_root;
    struct device_attribute *dev_attrs; // ended by an entry with a null name
    const struct attribute_group **bus_groups;
    const struct attribute_group **dev_groups;
    const struct attribute_group **drv_groups;
    int (*match)(struct device *dev, struct device_driver *drv);
    int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
    int (*probe)(struct device *dev);
    int (*remove)(struct device *dev);
    void (*shutdown)(struct device *dev);
    int (*online)(struct device *dev);
    int (*offline)(struct device *dev);
    int (*suspend)(struct device *dev, pm_message_t state);
    int (*resume)(struct device *dev);
    const struct dev_pm_ops *pm;
    const struct iommu_ops *iommu_ops;
    struct subsys_private *p;
};

struct device_driver {
    const char *name;
    struct bus_type *bus;
    struct module *owner;
    const char *mod_name;
    bool suppress_bind_attrs;
    const struct of_device_id *of_match_table;
    const struct acpi_device_id *acpi_match_table;
    int (*probe)(struct device *dev);
    int (*remove)(struct device *dev);
    void (*shutdown)(struct device *dev);
    int (*suspend)(struct device *dev, pm_message_t state);
    int (*resume)(struct device *dev);
    const struct attribute_group **groups;
    const struct dev_pm_ops *pm;
    struct driver_private *p;
};

struct bus_attribute {
    struct attribute attr;
    ssize_t (*show)(struct bus_type *bus, char *buf);
    ssize_t (*store)(struct bus_type *bus, const char *buf, size_t count);
};

struct driver_attribute {
    struct attribute attr;
    ssize_t (*show)(struct device_driver *driver, char *buf);
    ssize_t (*store)(struct device_driver *driver, const char *buf, size_t count);
};

struct class_attribute;

// "class" is a keyword here.
struct class_ {
    const char *name;
    struct module *owner;
    struct class_attribute *class_attrs; // ended by an entry with a null name
    const struct attribute_group **dev_groups;
    struct kobject *dev_kobj;
    int (*dev_uevent)(struct device *dev, struct kobj_uevent_env *env);
    char *(*devnode)(struct device *dev, umode_t *mode);
    void (*class_release)(struct class_ *cls);
    void (*dev_release)(struct device *dev);
    int (*suspend)(struct device *dev, pm_message_t state);
    int (*resume)(struct device *dev);
    const struct kobj_ns_type_operations *ns_type;
    const void *(*namespace_)(struct device *dev); // "namespace" is a keyword here
    const struct dev_pm_ops *pm;
    struct subsys_private *p;
};

struct class_attribute {
    struct attribute attr;
    ssize_t (*show)(struct class_ *cls, struct class_attribute *attr, char *buf);
    ssize_t (*store)(struct class_ *cls, struct class_attribute *attr, const char *buf, size_t count);
};

struct class_interface {
    struct list_head node;
    struct class_ *class_; // "class" is a keyword here
    int (*add_dev)(struct device *dev, struct class_interface *intf);
    void (*remove_dev)(struct device *dev, struct class_interface *intf);
};

struct class_attribute_string {
    struct class_attribute attr;
    const char *str;
};

struct class_dev_iter {
    struct klist_iter ki;
    const struct device_type *type;
};

// A bare /sys/class/<name> directory with links to devices of another class.
struct class_compat;

struct subsys_dev_iter {
    struct klist_iter ki;
    const struct device_type *type;
};

// Told of every device that joins or leaves a subsystem.
struct subsys_interface {
    const char *name;
    struct bus_type *subsys;
    struct list_head node;
    int (*add_dev)(struct device *dev, struct subsys_interface *sif);
    int (*remove_dev)(struct device *dev, struct subsys_interface *sif);
};

struct device {
    struct device *parent;
    struct device_private *p;
    struct kobject kobj;
    const char *init_name;
    const struct device_type *type;
    struct mutex mutex;
    struct bus_type *bus;
    struct device_driver *driver;
    void *platform_data;
    void *driver_data;
    struct dev_pm_info power;
    struct dev_pm_domain *pm_domain;
    struct dev_pin_info *pins;
    u64 *dma_mask;
    u64 coherent_dma_mask;
    unsigned long dma_pfn_offset;
    struct device_dma_parameters *dma_parms;
    struct list_head dma_pools;
    struct dma_coherent_mem *dma_mem;
    struct device_node *of_node;
    struct acpi_dev_node acpi_node;
    dev_t devt;
    u32 id;
    spinlock_t devres_lock;
    struct list_head devres_head;
    struct klist_node knode_class;
    struct class_ *class_; // "class" is a keyword here
    const struct attribute_group **groups;
    void (*release)(struct device *dev);
    struct iommu_group *iommu_group;
    bool offline_disabled : 1;
    bool offline : 1;
};

static inline struct device *kobj_to_dev(struct kobject *kobj) { return container_of(kobj, struct device, kobj); }

static inline const char *dev_name(const struct device *dev)
{
    // A device not yet added still goes by its initial name.
    if (dev->init_name)
        return dev->init_name;
    return kobject_name(&dev->kobj);
}

static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
static inline void *dev_get_platdata(const struct device *dev) { return dev->platform_data; }

static inline bool device_is_registered(struct device *dev) { return dev->kobj.state_in_sysfs; }
static inline void dev_set_uevent_suppress(struct device *dev, int val) { dev->kobj.uevent_suppress = val; }

// A device at the top of /sys/devices, owned by a module.
struct root_device {
    struct device dev;
    struct module *owner;
};

static inline void device_lock(struct device *dev) { mutex_lock(&dev->mutex); }
static inline int device_trylock(struct device *dev) { return mutex_trylock(&dev->mutex); }
static inline void device_unlock(struct device *dev) { mutex_unlock(&dev->mutex); }

// Bus notifier events.
#define BUS_NOTIFY_ADD_DEVICE 0x00000001
#define BUS_NOTIFY_DEL_DEVICE 0x00000002
#define BUS_NOTIFY_BIND_DRIVER 0x00000003
#define BUS_NOTIFY_BOUND_DRIVER 0x00000004
#define BUS_NOTIFY_UNBIND_DRIVER 0x00000005
#define BUS_NOTIFY_UNBOUND_DRIVER 0x00000006

typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

struct notifier_block;

extern "C" {
// ---- drivers/base/core.cpp
void device_initialize(struct device *dev);
int device_add(struct device *dev);
int device_register(struct device *dev);
void device_del(struct device *dev);
void device_unregister(struct device *dev);
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
__printf(2, 3) int dev_set_name(struct device *dev, const char *fmt, ...);
__printf(5, 6) struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                            const char *fmt, ...);
struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                   const char *fmt, va_list args);
__printf(6, 7) struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt,
                                                        void *drvdata, const struct attribute_group **groups,
                                                        const char *fmt, ...);
void device_destroy(struct class_ *cls, dev_t devt);
int device_create_file(struct device *dev, const struct device_attribute *attr);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
int device_add_groups(struct device *dev, const struct attribute_group **groups);
void device_remove_groups(struct device *dev, const struct attribute_group **groups);
int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data));
const char *dev_driver_string(const struct device *dev);
struct device *__root_device_register(const char *name, struct module *owner);
void root_device_unregister(struct device *root);
void device_shutdown(void);
__printf(3, 4) int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...);
int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args);
__printf(3, 4) int dev_printk(const char *level, const struct device *dev, const char *fmt, ...);
__printf(2, 3) int dev_emerg(const struct device *dev, const char *fmt, ...);
__printf(2, 3) int dev_alert(const struct device *dev, const char *fmt, ...);
__printf(2, 3) int dev_crit(const struct device *dev, const char *fmt, ...);
__printf(2, 3) int dev_err(const struct device *dev, const char *fmt, ...);
__printf(2, 3) int dev_warn(const struct device *dev, const char *fmt, ...);
__printf(2, 3) int dev_notice(const struct device *dev, const char *fmt, ...);
__printf(2, 3) int _dev_info(const struct device *dev, const char *fmt, ...);

// ---- drivers/base/bus.cpp
int bus_register(struct bus_type *bus);
void bus_unregister(struct bus_type *bus);
int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data, int (*fn)(struct device *, void *));
struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
                               int (*match)(struct device *dev, void *data));
struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name);
int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
                     int (*fn)(struct device_driver *, void *));
int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb);
int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb);

// ---- drivers/base/driver.cpp
int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);
struct device_driver *driver_find(const char *name, struct bus_type *bus);
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
                           int (*fn)(struct device *, void *));

// ---- drivers/base/dd.cpp
int device_attach(struct device *dev);
int driver_attach(struct device_driver *drv);
void device_release_driver(struct device *dev);
int device_bind_driver(struct device *dev);
int driver_probe_done(void);
void wait_for_device_probe(void);

// ---- drivers/base/class.cpp
int __class_register(struct class_ *cls, void *key);
void class_unregister(struct class_ *cls);
struct class_ *__class_create(struct module *owner, const char *name, void *key);
void class_destroy(struct class_ *cls);
int class_for_each_device(struct class_ *cls, struct device *start, void *data, int (*fn)(struct device *, void *));
struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
                                 int (*match)(struct device *, const void *));
int class_create_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns);
void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns);
int class_interface_register(struct class_interface *intf);
void class_interface_unregister(struct class_interface *intf);

// ---- drivers/base/devres.cpp
void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp);
void devres_free(void *res);
void devres_add(struct device *dev, void *res);
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data);
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_release_all(struct device *dev);
void *devres_open_group(struct device *dev, void *id, gfp_t gfp);
void devres_close_group(struct device *dev, void *id);
void devres_remove_group(struct device *dev, void *id);
int devres_release_group(struct device *dev, void *id);
void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp);
char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp);
void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp);
void devm_kfree(struct device *dev, void *p);
int devm_add_action(struct device *dev, void (*action)(void *), void *data);
void devm_remove_action(struct device *dev, void (*action)(void *), void *data);

// ---- drivers/base/init.cpp
void driver_init(void);

// ---- the rest of the device model, beyond what the drivers of this
// issue call
// core.cpp
extern int (*platform_notify)(struct device *dev);
extern int (*platform_notify_remove)(struct device *dev);
extern struct kobject *sysfs_dev_char_kobj;
extern struct kobject *sysfs_dev_block_kobj;
bool device_remove_file_self(struct device *dev, const struct device_attribute *attr);
int device_create_bin_file(struct device *dev, const struct bin_attribute *attr);
void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr);
ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);
ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);
ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);
int device_rename(struct device *dev, const char *new_name);
// How device_move reorders the suspend list.
enum dpm_order {
    DPM_ORDER_NONE = 0,
    DPM_ORDER_DEV_AFTER_PARENT = 1,
    DPM_ORDER_PARENT_BEFORE_DEV = 2,
    DPM_ORDER_DEV_LAST = 3,
};
int device_move(struct device *dev, struct device *new_parent, int dpm_order);
const char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp);
// devtmpfs: the node of a device with a number (0 while devtmpfs is
// unavailable); the instance on a directory with "devtmpfs.mount=1".
int devtmpfs_create_node(struct device *dev);
int devtmpfs_delete_node(struct device *dev);
int devtmpfs_mount(const char *mntdir);
int device_online(struct device *dev);
int device_offline(struct device *dev);
void lock_device_hotplug(void);
void unlock_device_hotplug(void);
int lock_device_hotplug_sysfs(void);
// bus.cpp
int bus_rescan_devices(struct bus_type *bus);
int bus_create_file(struct bus_type *bus, struct bus_attribute *attr);
void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr);
struct device *subsys_find_device_by_id(struct bus_type *bus, unsigned int id, struct device *hint);
void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys, struct device *start,
                          const struct device_type *type);
struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter);
void subsys_dev_iter_exit(struct subsys_dev_iter *iter);
void bus_sort_breadthfirst(struct bus_type *bus, int (*compare)(const struct device *a, const struct device *b));
struct kset *bus_get_kset(struct bus_type *bus);
struct klist *bus_get_device_klist(struct bus_type *bus);
int device_reprobe(struct device *dev);
int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups);
int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups);
int subsys_interface_register(struct subsys_interface *sif);
void subsys_interface_unregister(struct subsys_interface *sif);
// driver.cpp
struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
                                  int (*match)(struct device *dev, void *data));
int driver_create_file(struct device_driver *driver, const struct driver_attribute *attr);
void driver_remove_file(struct device_driver *driver, const struct driver_attribute *attr);
// class.cpp
ssize_t show_class_attr_string(struct class_ *cls, struct class_attribute *attr, char *buf);
void class_dev_iter_init(struct class_dev_iter *iter, struct class_ *cls, struct device *start,
                         const struct device_type *type);
struct device *class_dev_iter_next(struct class_dev_iter *iter);
void class_dev_iter_exit(struct class_dev_iter *iter);
struct class_compat *class_compat_register(const char *name);
void class_compat_unregister(struct class_compat *cls);
int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link);
void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link);
// devres.cpp
void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(struct device *, void *, void *), void *data);
unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp_mask, unsigned int order);
void devm_free_pages(struct device *dev, unsigned long addr);
}

static inline int class_register(struct class_ *cls) { return __class_register(cls, nullptr); }
static inline struct class_ *class_create(struct module *owner, const char *name)
{
    return __class_create(owner, name, nullptr);
}
static inline struct device *root_device_register(const char *name) { return __root_device_register(name, nullptr); }
static inline void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp)
{
    return devm_kmalloc(dev, size, gfp | GFP_ZEROED);
}
static inline int class_create_file(struct class_ *cls, const struct class_attribute *attr)
{
    return class_create_file_ns(cls, attr, nullptr);
}
static inline void class_remove_file(struct class_ *cls, const struct class_attribute *attr)
{
    class_remove_file_ns(cls, attr, nullptr);
}
#define dev_info _dev_info
#ifdef TOVIX_HOST
#define dev_dbg(dev, fmt, ...) no_printk(KERN_DEBUG fmt, ##__VA_ARGS__)
#else
#define dev_dbg(dev, fmt, ...) dynamic_dev_dbg(dev, fmt, ##__VA_ARGS__)
#endif
