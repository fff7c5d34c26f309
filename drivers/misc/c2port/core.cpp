// The C2 port class: each registered port becomes "c2port%d" with the
// files that switch the interface on, reset the target, read its
// identifiers and program its flash.  The protocol is c2port_proto.cpp.
#include "c2port_proto.h"

#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/idr.h>
#include <tovix/init.h>
#include <tovix/module.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>

#define DRIVER_NAME "c2port"
#define DRIVER_VERSION "0.51.0"

namespace {

struct class_ *c2port_class;
DEFINE_IDR(c2port_idr);
DEFINE_SPINLOCK(c2port_idr_lock);

// The port and its flash file, sized by this port's flash.
struct c2port_record {
    struct c2port_device port;
    struct bin_attribute flash_data;
};

struct c2port_device *port_of(struct device *dev)
{
    return static_cast<struct c2port_device *>(dev_get_drvdata(dev));
}

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", port_of(dev)->name);
}

ssize_t flash_blocks_num_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", port_of(dev)->ops->blocks_num);
}

ssize_t flash_block_size_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", port_of(dev)->ops->block_size);
}

ssize_t flash_size_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct c2port_ops *ops = port_of(dev)->ops;
    return sprintf(buf, "%d\n", ops->blocks_num * ops->block_size);
}

ssize_t access_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", port_of(dev)->access);
}

ssize_t access_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return c2port_store_access(port_of(dev), buf, count);
}

ssize_t reset_store(struct device *dev, struct device_attribute *, const char *, size_t count)
{
    return c2port_store_reset(port_of(dev), count);
}

ssize_t show_id(struct device *dev, u8 reg, char *buf)
{
    u8 v;
    int ret = c2port_read_id(port_of(dev), reg, &v);
    return ret < 0 ? ret : sprintf(buf, "%d\n", v);
}

ssize_t dev_id_show(struct device *dev, struct device_attribute *, char *buf)
{
    return show_id(dev, C2PORT_DEVICEID, buf);
}

ssize_t rev_id_show(struct device *dev, struct device_attribute *, char *buf)
{
    return show_id(dev, C2PORT_REVID, buf);
}

ssize_t flash_access_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", port_of(dev)->flash_access);
}

ssize_t flash_access_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return c2port_store_flash_access(port_of(dev), buf, count);
}

ssize_t flash_erase_store(struct device *dev, struct device_attribute *, const char *, size_t count)
{
    return c2port_store_flash_erase(port_of(dev), count);
}

ssize_t flash_data_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
                        size_t count)
{
    return c2port_flash_read(port_of(kobj_to_dev(kobj)), buf, off, count);
}

ssize_t flash_data_write(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
                         size_t count)
{
    return c2port_flash_write(port_of(kobj_to_dev(kobj)), buf, off, count);
}

struct device_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};
struct device_attribute dev_attr_flash_blocks_num = {{"flash_blocks_num", 0444}, flash_blocks_num_show, nullptr};
struct device_attribute dev_attr_flash_block_size = {{"flash_block_size", 0444}, flash_block_size_show, nullptr};
struct device_attribute dev_attr_flash_size = {{"flash_size", 0444}, flash_size_show, nullptr};
struct device_attribute dev_attr_access = {{"access", 0644}, access_show, access_store};
struct device_attribute dev_attr_reset = {{"reset", 0200}, nullptr, reset_store};
struct device_attribute dev_attr_dev_id = {{"dev_id", 0444}, dev_id_show, nullptr};
struct device_attribute dev_attr_rev_id = {{"rev_id", 0444}, rev_id_show, nullptr};
struct device_attribute dev_attr_flash_access = {{"flash_access", 0644}, flash_access_show, flash_access_store};
struct device_attribute dev_attr_flash_erase = {{"flash_erase", 0200}, nullptr, flash_erase_store};

struct attribute *c2port_attrs[] = {
    &dev_attr_name.attr,        &dev_attr_flash_blocks_num.attr, &dev_attr_flash_block_size.attr,
    &dev_attr_flash_size.attr,  &dev_attr_access.attr,           &dev_attr_reset.attr,
    &dev_attr_dev_id.attr,      &dev_attr_rev_id.attr,           &dev_attr_flash_access.attr,
    &dev_attr_flash_erase.attr, nullptr,
};

const struct attribute_group c2port_group = {nullptr, nullptr, c2port_attrs, nullptr};
const struct attribute_group *c2port_groups[] = {&c2port_group, nullptr};

int take_port_number(struct c2port_device *port)
{
    unsigned long flags;
    idr_preload(GFP_KERNEL_CTX);
    spin_lock_irqsave(&c2port_idr_lock, flags);
    int id = idr_alloc(&c2port_idr, port, 0, 0, GFP_NOWAIT_CTX);
    spin_unlock_irqrestore(&c2port_idr_lock, flags);
    idr_preload_end();
    return id;
}

void release_port_number(int id)
{
    unsigned long flags;
    spin_lock_irqsave(&c2port_idr_lock, flags);
    idr_remove(&c2port_idr, id);
    spin_unlock_irqrestore(&c2port_idr_lock, flags);
}

} // namespace

struct c2port_device *c2port_device_register(char *name, struct c2port_ops *ops, void *devdata)
{
    (void)devdata;
    if (!c2port_ops_valid(ops))
        return static_cast<struct c2port_device *>(ERR_PTR(-EINVAL));

    auto *rec = static_cast<struct c2port_record *>(kzalloc(sizeof(struct c2port_record), GFP_KERNEL_CTX));
    if (!rec)
        return static_cast<struct c2port_device *>(ERR_PTR(-ENOMEM));
    struct c2port_device *c2dev = &rec->port;

    int id = take_port_number(c2dev);
    if (id < 0) {
        kfree(rec);
        return static_cast<struct c2port_device *>(ERR_PTR(id));
    }
    c2dev->id = id;
    c2port_init_port(c2dev, name, ops);

    unsigned int size = unsigned(ops->blocks_num) * ops->block_size;
    rec->flash_data.attr.name = "flash_data";
    rec->flash_data.attr.mode = 0644;
    // Left unsized: a sized binary file ends every access at its size
    // before the port sees it, and a write past the flash must fail with
    // EINVAL, not end quietly.  The flash reads and writes bound every
    // transfer by the flash size themselves; flash_size tells the size.
    rec->flash_data.size = 0;
    rec->flash_data.read = flash_data_read;
    rec->flash_data.write = flash_data_write;

    struct device *dev = device_create(c2port_class, nullptr, 0, c2dev, "c2port%d", id);
    int ret = IS_ERR(dev) ? int(PTR_ERR(dev)) : 0;
    if (!ret) {
        c2dev->dev = dev;
        ret = device_create_bin_file(dev, &rec->flash_data);
        if (ret)
            device_unregister(dev);
    }
    if (ret) {
        release_port_number(id);
        kfree(rec);
        return static_cast<struct c2port_device *>(ERR_PTR(ret));
    }

    pr_info("C2 port %s added\n", c2dev->name);
    pr_info("%s flash has %d blocks x %d bytes (%d bytes total)\n", c2dev->name, ops->blocks_num,
            ops->block_size, int(size));
    return c2dev;
}
EXPORT_SYMBOL(c2port_device_register);

void c2port_device_unregister(struct c2port_device *c2dev)
{
    if (!c2dev)
        return;
    struct c2port_record *rec = container_of(c2dev, struct c2port_record, port);

    pr_info("C2 port %s removed\n", c2dev->name);
    release_port_number(c2dev->id);
    device_remove_bin_file(c2dev->dev, &rec->flash_data);
    device_unregister(c2dev->dev);
    kfree(rec);
}
EXPORT_SYMBOL(c2port_device_unregister);

static int __init c2port_init(void)
{
    pr_info("Silicon Labs C2 port support v. " DRIVER_VERSION "\n");
    c2port_class = class_create(THIS_MODULE, "c2port");
    if (IS_ERR(c2port_class)) {
        pr_err("c2port: failed to allocate class\n");
        return int(PTR_ERR(c2port_class));
    }
    c2port_class->dev_groups = c2port_groups;
    return 0;
}

static void c2port_exit(void)
{
    class_destroy(c2port_class);
}

module_init(c2port_init);
module_exit(c2port_exit);

MODULE_INFO(description, "Silicon Labs C2 port support v. " DRIVER_VERSION);
