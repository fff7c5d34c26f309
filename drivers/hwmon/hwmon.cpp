// The hardware-monitoring class: numbering, naming and registration of
// sensor-chip class devices, their managed form, and the one board quirk
// that opens the sensor chip's I/O window at start-up.
//
// The class keeps no list of its own: the identifier allocator and the
// device model hold everything.  Every entry point may sleep.
#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/hwmon.h>
#include <tovix/idr.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>

#include "hwmon_internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr const char *HWMON_ID_FORMAT = "hwmon%d";

struct hwmon_device {
    const char *name; // the driver's string, or null
    struct device dev;
};

inline struct hwmon_device *to_hwmon_device(struct device *dev) { return container_of(dev, struct hwmon_device, dev); }

DEFINE_IDA(hwmon_ida);

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", to_hwmon_device(dev)->name);
}

struct device_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};

struct attribute *hwmon_dev_attrs[] = {&dev_attr_name.attr, nullptr};

umode_t hwmon_dev_name_is_visible(struct kobject *kobj, struct attribute *attr, int)
{
    struct device *dev = kobj_to_dev(kobj);
    if (to_hwmon_device(dev)->name == nullptr)
        return 0;
    return attr->mode;
}

const struct attribute_group hwmon_dev_attr_group = {
    .name = nullptr,
    .is_visible = hwmon_dev_name_is_visible,
    .attrs = hwmon_dev_attrs,
};

const struct attribute_group *hwmon_dev_attr_groups[] = {&hwmon_dev_attr_group, nullptr};

void hwmon_dev_release(struct device *dev) { kfree(to_hwmon_device(dev)); }

struct class_ hwmon_class = {
    .name = "hwmon",
    .owner = nullptr,
    .class_attrs = nullptr,
    .dev_groups = hwmon_dev_attr_groups,
    .dev_kobj = nullptr,
    .dev_uevent = nullptr,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = hwmon_dev_release,
};

// Sensor tools split "chip-bus-address" labels on '-' and glob with '*',
// so a name holding either (or white space) could not be told apart.
bool hwmon_name_refused(const char *name) { return name && (!*name || strpbrk(name, "-* \t\n")); }

// The managed registration: the class device it made.
struct hwmon_devres {
    struct device *hwdev;
};

void devm_hwmon_release(struct device *, void *res)
{
    hwmon_device_unregister(static_cast<hwmon_devres *>(res)->hwdev);
}

int devm_hwmon_match(struct device *, void *res, void *data)
{
    return static_cast<hwmon_devres *>(res)->hwdev == data;
}

constexpr unsigned int SMBUS_VENDOR = 0x1002;     // the south bridge's SMBus function
constexpr unsigned int SMBUS_DEVICE = 0x436C;
constexpr unsigned short BOARD_VENDOR = 0x1462;   // the board whose firmware leaves it shut
constexpr unsigned short BOARD_DEVICE = 0x0031;
constexpr int SMBUS_ENABLES = 0x48;               // byte: bit 2 opens the wide port
constexpr int SMBUS_WIDE_PORT = 0x64;             // word: the port's address
constexpr u16 WIDE_PORT_ADDR = 0x295;

int hwmon_init(void)
{
    struct pci_dev *sb = pci_get_device(SMBUS_VENDOR, SMBUS_DEVICE, nullptr);
    if (sb) {
        hwmon_open_wide_port(sb);
        pci_dev_put(sb);
    }
    int err = class_register(&hwmon_class);
    if (err) {
        pr_err("hwmon: couldn't register hwmon sysfs class\n");
        return err;
    }
    return 0;
}

} // namespace

// The board's firmware leaves the sensor chip's generic port closed; the
// chip's drivers find it only at 0x295.
void hwmon_open_wide_port(struct pci_dev *sb)
{
    if (sb->subsystem_vendor != BOARD_VENDOR || sb->subsystem_device != BOARD_DEVICE)
        return;
    u8 enable;
    u16 base;
    pci_read_config_byte(sb, SMBUS_ENABLES, &enable);
    pci_read_config_word(sb, SMBUS_WIDE_PORT, &base);
    if (base == 0 && !(enable & (1u << 2))) {
        pr_info("Opening wide generic port at 0x295\n");
        pci_write_config_word(sb, SMBUS_WIDE_PORT, WIDE_PORT_ADDR);
        pci_write_config_byte(sb, SMBUS_ENABLES, enable | (1u << 2));
    }
}

subsys_initcall(hwmon_init);

extern "C" {

struct device *hwmon_device_register_with_groups(struct device *dev, const char *name, void *drvdata,
                                                 const struct attribute_group **groups)
{
    if (hwmon_name_refused(name))
        return static_cast<struct device *>(ERR_PTR(-EINVAL));

    int id = ida_simple_get(&hwmon_ida, 0, 0, GFP_KERNEL_CTX);
    if (id < 0)
        return static_cast<struct device *>(ERR_PTR(id));

    struct hwmon_device *hwdev = static_cast<struct hwmon_device *>(kzalloc(sizeof(*hwdev), GFP_KERNEL_CTX));
    if (!hwdev) {
        ida_simple_remove(&hwmon_ida, id);
        return static_cast<struct device *>(ERR_PTR(-ENOMEM));
    }
    hwdev->name = name;
    device_initialize(&hwdev->dev);
    hwdev->dev.class_ = &hwmon_class;
    hwdev->dev.parent = dev;
    hwdev->dev.groups = groups;
    hwdev->dev.of_node = dev ? dev->of_node : nullptr;
    dev_set_drvdata(&hwdev->dev, drvdata);
    int err = dev_set_name(&hwdev->dev, HWMON_ID_FORMAT, id);
    if (!err)
        err = device_add(&hwdev->dev);
    if (err) {
        // The last reference frees the record through the class's release.
        put_device(&hwdev->dev);
        ida_simple_remove(&hwmon_ida, id);
        return static_cast<struct device *>(ERR_PTR(err));
    }
    return &hwdev->dev;
}
EXPORT_SYMBOL_GPL(hwmon_device_register_with_groups);

struct device *hwmon_device_register(struct device *dev)
{
    return hwmon_device_register_with_groups(dev, nullptr, nullptr, nullptr);
}
EXPORT_SYMBOL_GPL(hwmon_device_register);

void hwmon_device_unregister(struct device *dev)
{
    int id;
    if (sscanf(dev_name(dev), HWMON_ID_FORMAT, &id) == 1) {
        device_unregister(dev);
        ida_simple_remove(&hwmon_ida, id);
    } else {
        dev_dbg(dev->parent, "hwmon_device_unregister() failed: bad class ID!\n");
    }
}
EXPORT_SYMBOL_GPL(hwmon_device_unregister);

struct device *devm_hwmon_device_register_with_groups(struct device *dev, const char *name, void *drvdata,
                                                      const struct attribute_group **groups)
{
    if (!dev)
        return static_cast<struct device *>(ERR_PTR(-EINVAL));
    auto *res = static_cast<hwmon_devres *>(devres_alloc(devm_hwmon_release, sizeof(hwmon_devres), GFP_KERNEL_CTX));
    if (!res)
        return static_cast<struct device *>(ERR_PTR(-ENOMEM));
    struct device *hwdev = hwmon_device_register_with_groups(dev, name, drvdata, groups);
    if (IS_ERR(hwdev)) {
        devres_free(res);
        return hwdev;
    }
    res->hwdev = hwdev;
    devres_add(dev, res);
    return hwdev;
}
EXPORT_SYMBOL_GPL(devm_hwmon_device_register_with_groups);

void devm_hwmon_device_unregister(struct device *dev)
{
    // The registration is recorded on the parent the class device was
    // registered under, never on the class device itself: looking there
    // would never find it and leave the chip's files up after its driver
    // let go of the data behind them.
    struct device *owner = dev ? dev->parent : nullptr;
    if (!owner || devres_release(owner, devm_hwmon_release, devm_hwmon_match, dev))
        warn_slowpath_null("drivers/hwmon/hwmon", 230);
}
EXPORT_SYMBOL_GPL(devm_hwmon_device_unregister);

} // extern "C"
