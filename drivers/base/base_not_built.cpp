// Stand-ins for the device model that is not built yet.
// The stand-ins ignore their arguments.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/platform_device.h>

// Stand-ins for the device model that is not built yet: each says so through the
// not-built marker and answers what a caller can live with.
void device_initialize(struct device *dev)
{
    NOT_BUILT("device_initialize");
}
int device_add(struct device *dev)
{
    NOT_BUILT("device_add");
    return -ENOSYS;
}
int device_register(struct device *dev)
{
    NOT_BUILT("device_register");
    return -ENOSYS;
}
void device_del(struct device *dev)
{
    NOT_BUILT("device_del");
}
void device_unregister(struct device *dev)
{
    NOT_BUILT("device_unregister");
}
struct device * get_device(struct device *dev)
{
    NOT_BUILT("get_device");
    return nullptr;
}
void put_device(struct device *dev)
{
    NOT_BUILT("put_device");
}
int dev_set_name(struct device *dev, const char *fmt, ...)
{
    NOT_BUILT("dev_set_name");
    return -ENOSYS;
}
struct device * device_create(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata, const char *fmt, ...)
{
    NOT_BUILT("device_create");
    return (struct device *)ERR_PTR(-ENOSYS);
}
struct device * device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata, const char *fmt, va_list args)
{
    NOT_BUILT("device_create_vargs");
    return (struct device *)ERR_PTR(-ENOSYS);
}
struct device * device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata, const struct attribute_group **groups, const char *fmt, ...)
{
    NOT_BUILT("device_create_with_groups");
    return (struct device *)ERR_PTR(-ENOSYS);
}
void device_destroy(struct class_ *cls, dev_t devt)
{
    NOT_BUILT("device_destroy");
}
int device_create_file(struct device *dev, const struct device_attribute *attr)
{
    NOT_BUILT("device_create_file");
    return -ENOSYS;
}
void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
    NOT_BUILT("device_remove_file");
}
int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
    NOT_BUILT("device_add_groups");
    return -ENOSYS;
}
void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
    NOT_BUILT("device_remove_groups");
}
int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
    NOT_BUILT("device_for_each_child");
    return -ENOSYS;
}
struct device * device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data))
{
    NOT_BUILT("device_find_child");
    return nullptr;
}
const char * dev_driver_string(const struct device *dev)
{
    NOT_BUILT("dev_driver_string");
    return nullptr;
}
struct device * __root_device_register(const char *name, struct module *owner)
{
    NOT_BUILT("__root_device_register");
    return (struct device *)ERR_PTR(-ENOSYS);
}
void root_device_unregister(struct device *root)
{
    NOT_BUILT("root_device_unregister");
}
void device_shutdown(void)
{
    NOT_BUILT("device_shutdown");
}
int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...)
{
    NOT_BUILT("dev_printk_emit");
    return -ENOSYS;
}
int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args)
{
    NOT_BUILT("dev_vprintk_emit");
    return -ENOSYS;
}
int dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
    NOT_BUILT("dev_printk");
    return -ENOSYS;
}
int dev_emerg(const struct device *dev, const char *fmt, ...)
{
    NOT_BUILT("dev_emerg");
    return -ENOSYS;
}
int dev_alert(const struct device *dev, const char *fmt, ...)
{
    NOT_BUILT("dev_alert");
    return -ENOSYS;
}
int dev_crit(const struct device *dev, const char *fmt, ...)
{
    NOT_BUILT("dev_crit");
    return -ENOSYS;
}
int dev_err(const struct device *dev, const char *fmt, ...)
{
    NOT_BUILT("dev_err");
    return -ENOSYS;
}
int dev_warn(const struct device *dev, const char *fmt, ...)
{
    NOT_BUILT("dev_warn");
    return -ENOSYS;
}
int dev_notice(const struct device *dev, const char *fmt, ...)
{
    NOT_BUILT("dev_notice");
    return -ENOSYS;
}
int _dev_info(const struct device *dev, const char *fmt, ...)
{
    NOT_BUILT("_dev_info");
    return -ENOSYS;
}
int bus_register(struct bus_type *bus)
{
    NOT_BUILT("bus_register");
    return -ENOSYS;
}
void bus_unregister(struct bus_type *bus)
{
    NOT_BUILT("bus_unregister");
}
int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data, int (*fn)(struct device *, void *))
{
    NOT_BUILT("bus_for_each_dev");
    return -ENOSYS;
}
struct device * bus_find_device(struct bus_type *bus, struct device *start, void *data, int (*match)(struct device *dev, void *data))
{
    NOT_BUILT("bus_find_device");
    return nullptr;
}
struct device * bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name)
{
    NOT_BUILT("bus_find_device_by_name");
    return nullptr;
}
int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data, int (*fn)(struct device_driver *, void *))
{
    NOT_BUILT("bus_for_each_drv");
    return -ENOSYS;
}
int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb)
{
    NOT_BUILT("bus_register_notifier");
    return -ENOSYS;
}
int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb)
{
    NOT_BUILT("bus_unregister_notifier");
    return -ENOSYS;
}
int driver_register(struct device_driver *drv)
{
    NOT_BUILT("driver_register");
    return -ENOSYS;
}
void driver_unregister(struct device_driver *drv)
{
    NOT_BUILT("driver_unregister");
}
struct device_driver * driver_find(const char *name, struct bus_type *bus)
{
    NOT_BUILT("driver_find");
    return nullptr;
}
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data, int (*fn)(struct device *, void *))
{
    NOT_BUILT("driver_for_each_device");
    return -ENOSYS;
}
int device_attach(struct device *dev)
{
    NOT_BUILT("device_attach");
    return -ENOSYS;
}
int driver_attach(struct device_driver *drv)
{
    NOT_BUILT("driver_attach");
    return -ENOSYS;
}
void device_release_driver(struct device *dev)
{
    NOT_BUILT("device_release_driver");
}
int device_bind_driver(struct device *dev)
{
    NOT_BUILT("device_bind_driver");
    return -ENOSYS;
}
int driver_probe_done(void)
{
    NOT_BUILT("driver_probe_done");
    return -ENOSYS;
}
void wait_for_device_probe(void)
{
    NOT_BUILT("wait_for_device_probe");
}
int __class_register(struct class_ *cls, void *key)
{
    NOT_BUILT("__class_register");
    return -ENOSYS;
}
void class_unregister(struct class_ *cls)
{
    NOT_BUILT("class_unregister");
}
struct class_ * __class_create(struct module *owner, const char *name, void *key)
{
    NOT_BUILT("__class_create");
    return (struct class_ *)ERR_PTR(-ENOSYS);
}
void class_destroy(struct class_ *cls)
{
    NOT_BUILT("class_destroy");
}
int class_for_each_device(struct class_ *cls, struct device *start, void *data, int (*fn)(struct device *, void *))
{
    NOT_BUILT("class_for_each_device");
    return -ENOSYS;
}
struct device * class_find_device(struct class_ *cls, struct device *start, const void *data, int (*match)(struct device *, const void *))
{
    NOT_BUILT("class_find_device");
    return nullptr;
}
int class_create_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
    NOT_BUILT("class_create_file_ns");
    return -ENOSYS;
}
void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
    NOT_BUILT("class_remove_file_ns");
}
int class_interface_register(struct class_interface *intf)
{
    NOT_BUILT("class_interface_register");
    return -ENOSYS;
}
void class_interface_unregister(struct class_interface *intf)
{
    NOT_BUILT("class_interface_unregister");
}
void * devres_alloc(dr_release_t release, size_t size, gfp_t gfp)
{
    NOT_BUILT("devres_alloc");
    return nullptr;
}
void devres_free(void *res)
{
    NOT_BUILT("devres_free");
}
void devres_add(struct device *dev, void *res)
{
    NOT_BUILT("devres_add");
}
void * devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    NOT_BUILT("devres_find");
    return nullptr;
}
void * devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
    NOT_BUILT("devres_get");
    return nullptr;
}
void * devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    NOT_BUILT("devres_remove");
    return nullptr;
}
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    NOT_BUILT("devres_destroy");
    return -ENOSYS;
}
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    NOT_BUILT("devres_release");
    return -ENOSYS;
}
int devres_release_all(struct device *dev)
{
    NOT_BUILT("devres_release_all");
    return -ENOSYS;
}
void * devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
    NOT_BUILT("devres_open_group");
    return nullptr;
}
void devres_close_group(struct device *dev, void *id)
{
    NOT_BUILT("devres_close_group");
}
void devres_remove_group(struct device *dev, void *id)
{
    NOT_BUILT("devres_remove_group");
}
int devres_release_group(struct device *dev, void *id)
{
    NOT_BUILT("devres_release_group");
    return -ENOSYS;
}
void * devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
    NOT_BUILT("devm_kmalloc");
    return nullptr;
}
char * devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
    NOT_BUILT("devm_kstrdup");
    return nullptr;
}
void * devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp)
{
    NOT_BUILT("devm_kmemdup");
    return nullptr;
}
void devm_kfree(struct device *dev, void *p)
{
    NOT_BUILT("devm_kfree");
}
int devm_add_action(struct device *dev, void (*action)(void *), void *data)
{
    NOT_BUILT("devm_add_action");
    return -ENOSYS;
}
void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
    NOT_BUILT("devm_remove_action");
}
void driver_init(void)
{
    NOT_BUILT("driver_init");
}
struct device platform_bus{};
struct bus_type platform_bus_type{};
struct platform_device * platform_device_alloc(const char *name, int id)
{
    NOT_BUILT("platform_device_alloc");
    return nullptr;
}
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num)
{
    NOT_BUILT("platform_device_add_resources");
    return -ENOSYS;
}
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
    NOT_BUILT("platform_device_add_data");
    return -ENOSYS;
}
int platform_device_add(struct platform_device *pdev)
{
    NOT_BUILT("platform_device_add");
    return -ENOSYS;
}
int platform_device_register(struct platform_device *pdev)
{
    NOT_BUILT("platform_device_register");
    return -ENOSYS;
}
int platform_add_devices(struct platform_device **devs, int num)
{
    NOT_BUILT("platform_add_devices");
    return -ENOSYS;
}
void platform_device_del(struct platform_device *pdev)
{
    NOT_BUILT("platform_device_del");
}
void platform_device_unregister(struct platform_device *pdev)
{
    NOT_BUILT("platform_device_unregister");
}
void platform_device_put(struct platform_device *pdev)
{
    NOT_BUILT("platform_device_put");
}
struct platform_device * platform_device_register_full(const struct platform_device_info *pdevinfo)
{
    NOT_BUILT("platform_device_register_full");
    return (struct platform_device *)ERR_PTR(-ENOSYS);
}
struct resource * platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num)
{
    NOT_BUILT("platform_get_resource");
    return nullptr;
}
int platform_get_irq(struct platform_device *dev, unsigned int num)
{
    NOT_BUILT("platform_get_irq");
    return -ENOSYS;
}
struct resource * platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name)
{
    NOT_BUILT("platform_get_resource_byname");
    return nullptr;
}
int platform_get_irq_byname(struct platform_device *dev, const char *name)
{
    NOT_BUILT("platform_get_irq_byname");
    return -ENOSYS;
}
int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
    NOT_BUILT("__platform_driver_register");
    return -ENOSYS;
}
void platform_driver_unregister(struct platform_driver *drv)
{
    NOT_BUILT("platform_driver_unregister");
}
void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *))
{
    NOT_BUILT("klist_init");
}
void klist_add_head(struct klist_node *n, struct klist *k)
{
    NOT_BUILT("klist_add_head");
}
void klist_add_tail(struct klist_node *n, struct klist *k)
{
    NOT_BUILT("klist_add_tail");
}
void klist_add_after(struct klist_node *n, struct klist_node *pos)
{
    NOT_BUILT("klist_add_after");
}
void klist_add_before(struct klist_node *n, struct klist_node *pos)
{
    NOT_BUILT("klist_add_before");
}
void klist_del(struct klist_node *n)
{
    NOT_BUILT("klist_del");
}
void klist_remove(struct klist_node *n)
{
    NOT_BUILT("klist_remove");
}
int klist_node_attached(struct klist_node *n)
{
    NOT_BUILT("klist_node_attached");
    return -ENOSYS;
}
void klist_iter_init(struct klist *k, struct klist_iter *i)
{
    NOT_BUILT("klist_iter_init");
}
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n)
{
    NOT_BUILT("klist_iter_init_node");
}
struct klist_node * klist_next(struct klist_iter *i)
{
    NOT_BUILT("klist_next");
    return nullptr;
}
void klist_iter_exit(struct klist_iter *i)
{
    NOT_BUILT("klist_iter_exit");
}
