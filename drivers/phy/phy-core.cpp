// The generic PHY framework: PHY devices of the class "phy", found by
// consumer device name and port, with counted init and power calls under
// each PHY's mutex and runtime PM references held while powered.
//
// The managed put, destroy and unregister run the removed record's
// release as well, like every other framework's managed release by hand:
// a driver that gives its PHY back early must not keep holding it.
#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/idr.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/phy/phy.h>
#include <tovix/pm_runtime.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "phy-core.h"

extern "C" {
DEFINE_MUTEX(phy_provider_mutex);
LIST_HEAD(phy_provider_list);
}

namespace {

struct class_ *phy_class;
DEFINE_IDA(phy_ida);

template <typename T> T *err_ptr(long err) { return static_cast<T *>(ERR_PTR(err)); }

void devm_phy_release(struct device *dev, void *res)
{
    (void)dev;
    phy_put(*static_cast<struct phy **>(res));
}

void devm_phy_consume(struct device *dev, void *res)
{
    (void)dev;
    phy_destroy(*static_cast<struct phy **>(res));
}

void devm_phy_provider_release(struct device *dev, void *res)
{
    (void)dev;
    of_phy_provider_unregister(*static_cast<struct phy_provider **>(res));
}

int devm_phy_match(struct device *dev, void *res, void *match_data)
{
    (void)dev;
    return *static_cast<void **>(res) == match_data;
}

struct phy *phy_lookup(struct device *device, const char *port)
{
    const char *devname = dev_name(device);
    struct class_dev_iter iter;
    class_dev_iter_init(&iter, phy_class, nullptr, nullptr);
    struct device *dev;
    while ((dev = class_dev_iter_next(&iter))) {
        struct phy *phy = to_phy(dev);
        if (!phy->init_data)
            continue;
        for (unsigned i = 0; i < phy->init_data->num_consumers; i++) {
            const struct phy_consumer *c = &phy->init_data->consumers[i];
            if (c->dev_name && c->port && !strcmp(c->dev_name, devname) && !strcmp(c->port, port)) {
                class_dev_iter_exit(&iter);
                return phy;
            }
        }
    }
    class_dev_iter_exit(&iter);
    return err_ptr<struct phy>(-ENODEV);
}

void phy_release(struct device *dev)
{
    struct phy *phy = to_phy(dev);
    dev_dbg(dev, "releasing '%s'\n", dev_name(dev));
    ida_simple_remove(&phy_ida, phy->id);
    kfree(phy);
}

} // namespace

extern "C" {

// ---- runtime PM of the PHY device

int phy_pm_runtime_get(struct phy *phy)
{
    if (!pm_runtime_enabled(&phy->dev))
        return -ENOTSUPP;
    int ret = pm_runtime_get(&phy->dev);
    if (ret < 0 && ret != -EINPROGRESS)
        pm_runtime_put_noidle(&phy->dev);
    return ret;
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_get);

int phy_pm_runtime_get_sync(struct phy *phy)
{
    if (!pm_runtime_enabled(&phy->dev))
        return -ENOTSUPP;
    int ret = pm_runtime_get_sync(&phy->dev);
    if (ret < 0)
        pm_runtime_put_sync(&phy->dev);
    return ret;
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_get_sync);

int phy_pm_runtime_put(struct phy *phy)
{
    if (!pm_runtime_enabled(&phy->dev))
        return -ENOTSUPP;
    return pm_runtime_put(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_put);

int phy_pm_runtime_put_sync(struct phy *phy)
{
    if (!pm_runtime_enabled(&phy->dev))
        return -ENOTSUPP;
    return pm_runtime_put_sync(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_put_sync);

void phy_pm_runtime_allow(struct phy *phy)
{
    if (!pm_runtime_enabled(&phy->dev))
        return;
    pm_runtime_allow(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_allow);

void phy_pm_runtime_forbid(struct phy *phy)
{
    if (!pm_runtime_enabled(&phy->dev))
        return;
    pm_runtime_forbid(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_forbid);

// ---- counted use

int phy_init(struct phy *phy)
{
    if (!phy)
        return 0;
    int ret = phy_pm_runtime_get_sync(phy);
    if (ret < 0 && ret != -ENOTSUPP)
        return ret;
    ret = 0; // "already active" and "no runtime PM" are not results

    mutex_lock(&phy->mutex);
    if (phy->init_count == 0 && phy->ops->init) {
        ret = phy->ops->init(phy);
        if (ret < 0) {
            dev_err(&phy->dev, "phy init failed --> %d\n", ret);
            goto out;
        }
    }
    ++phy->init_count;
out:
    mutex_unlock(&phy->mutex);
    phy_pm_runtime_put(phy);
    return ret;
}
EXPORT_SYMBOL_GPL(phy_init);

int phy_exit(struct phy *phy)
{
    if (!phy)
        return 0;
    int ret = phy_pm_runtime_get_sync(phy);
    if (ret < 0 && ret != -ENOTSUPP)
        return ret;
    ret = 0;

    mutex_lock(&phy->mutex);
    // An exit without a matching init must not drive the count below
    // zero: the next init would then never call the provider.
    if (WARN_ON(phy->init_count == 0))
        goto out;
    if (phy->init_count == 1 && phy->ops->exit) {
        ret = phy->ops->exit(phy);
        if (ret < 0) {
            dev_err(&phy->dev, "phy exit failed --> %d\n", ret);
            goto out;
        }
    }
    --phy->init_count;
out:
    mutex_unlock(&phy->mutex);
    phy_pm_runtime_put(phy);
    return ret;
}
EXPORT_SYMBOL_GPL(phy_exit);

int phy_power_on(struct phy *phy)
{
    if (!phy)
        return 0;
    int ret = phy_pm_runtime_get_sync(phy);
    if (ret < 0 && ret != -ENOTSUPP)
        return ret;

    mutex_lock(&phy->mutex);
    if (phy->power_count == 0 && phy->ops->power_on) {
        ret = phy->ops->power_on(phy);
        if (ret < 0) {
            dev_err(&phy->dev, "phy poweron failed --> %d\n", ret);
            mutex_unlock(&phy->mutex);
            phy_pm_runtime_put_sync(phy);
            return ret;
        }
    }
    ++phy->power_count;
    mutex_unlock(&phy->mutex);
    // The runtime PM reference stays until the matching power-off.
    return 0;
}
EXPORT_SYMBOL_GPL(phy_power_on);

int phy_power_off(struct phy *phy)
{
    if (!phy)
        return 0;
    mutex_lock(&phy->mutex);
    // Unbalanced: there is no power-on reference to give back.
    if (WARN_ON(phy->power_count == 0)) {
        mutex_unlock(&phy->mutex);
        return 0;
    }
    if (phy->power_count == 1 && phy->ops->power_off) {
        int ret = phy->ops->power_off(phy);
        if (ret < 0) {
            dev_err(&phy->dev, "phy poweroff failed --> %d\n", ret);
            mutex_unlock(&phy->mutex);
            return ret;
        }
    }
    --phy->power_count;
    mutex_unlock(&phy->mutex);
    phy_pm_runtime_put(phy);
    return 0;
}
EXPORT_SYMBOL_GPL(phy_power_off);

// ---- consumers

struct phy *phy_get(struct device *dev, const char *string)
{
    if (!string) {
        WARN(1, "%s %s: missing string\n", dev_driver_string(dev), dev_name(dev));
        return err_ptr<struct phy>(-EINVAL);
    }
    // No firmware-tree lookup here.
    if (dev->of_node)
        return err_ptr<struct phy>(-ENODEV);

    struct phy *phy = phy_lookup(dev, string);
    if (IS_ERR(phy))
        return phy;
    if (!try_module_get(phy->ops->owner))
        return err_ptr<struct phy>(-EPROBE_DEFER);
    get_device(&phy->dev);
    return phy;
}
EXPORT_SYMBOL_GPL(phy_get);

struct phy *phy_optional_get(struct device *dev, const char *string)
{
    struct phy *phy = phy_get(dev, string);
    if (PTR_ERR(phy) == -ENODEV)
        phy = nullptr;
    return phy;
}
EXPORT_SYMBOL_GPL(phy_optional_get);

struct phy *devm_phy_get(struct device *dev, const char *string)
{
    auto **ptr = static_cast<struct phy **>(devres_alloc(devm_phy_release, sizeof(void *), GFP_KERNEL_CTX));
    if (!ptr)
        return err_ptr<struct phy>(-ENOMEM);
    struct phy *phy = phy_get(dev, string);
    if (!IS_ERR(phy)) {
        *ptr = phy;
        devres_add(dev, ptr);
    } else {
        devres_free(ptr);
    }
    return phy;
}
EXPORT_SYMBOL_GPL(devm_phy_get);

struct phy *devm_phy_optional_get(struct device *dev, const char *string)
{
    struct phy *phy = devm_phy_get(dev, string);
    if (PTR_ERR(phy) == -ENODEV)
        phy = nullptr;
    return phy;
}
EXPORT_SYMBOL_GPL(devm_phy_optional_get);

struct phy *of_phy_get(struct device_node *np, const char *con_id)
{
    (void)np;
    (void)con_id;
    return err_ptr<struct phy>(-ENODEV);
}
EXPORT_SYMBOL_GPL(of_phy_get);

struct phy *devm_of_phy_get(struct device *dev, struct device_node *np, const char *con_id)
{
    (void)dev;
    auto **ptr = static_cast<struct phy **>(devres_alloc(devm_phy_release, sizeof(void *), GFP_KERNEL_CTX));
    if (!ptr)
        return err_ptr<struct phy>(-ENOMEM);
    struct phy *phy = of_phy_get(np, con_id);
    devres_free(ptr);
    return phy;
}
EXPORT_SYMBOL_GPL(devm_of_phy_get);

void phy_put(struct phy *phy)
{
    if (IS_ERR_OR_NULL(phy))
        return;
    module_put(phy->ops->owner);
    put_device(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_put);

void devm_phy_put(struct device *dev, struct phy *phy)
{
    if (!phy)
        return;
    int r = devres_release(dev, devm_phy_release, devm_phy_match, phy);
    WARN_ONCE(r, "%s %s: couldn't find PHY resource\n", dev_driver_string(dev), dev_name(dev));
}
EXPORT_SYMBOL_GPL(devm_phy_put);

struct phy *of_phy_simple_xlate(struct device *dev, struct of_phandle_args *args)
{
    (void)args;
    struct class_dev_iter iter;
    class_dev_iter_init(&iter, phy_class, nullptr, nullptr);
    struct device *d;
    while ((d = class_dev_iter_next(&iter))) {
        if (d->of_node == dev->of_node) {
            class_dev_iter_exit(&iter);
            return to_phy(d);
        }
    }
    class_dev_iter_exit(&iter);
    return err_ptr<struct phy>(-ENODEV);
}
EXPORT_SYMBOL_GPL(of_phy_simple_xlate);

// ---- providers

struct phy *phy_create(struct device *dev, const struct phy_ops *ops, struct phy_init_data *init_data)
{
    if (WARN_ON(!dev))
        return err_ptr<struct phy>(-EINVAL);

    auto *phy = static_cast<struct phy *>(kzalloc(sizeof(struct phy), GFP_KERNEL_CTX));
    if (!phy)
        return err_ptr<struct phy>(-ENOMEM);

    int id = ida_simple_get(&phy_ida, 0, 0, GFP_KERNEL_CTX);
    if (id < 0) {
        dev_err(dev, "unable to get id\n");
        kfree(phy);
        return err_ptr<struct phy>(id);
    }

    device_initialize(&phy->dev);
    mutex_init(&phy->mutex);
    phy->dev.class_ = phy_class;
    phy->dev.parent = dev;
    phy->dev.of_node = dev->of_node;
    phy->id = id;
    phy->ops = ops;
    phy->init_data = init_data;

    // From here the device's release frees the identifier and the record.
    int ret = dev_set_name(&phy->dev, "phy-%s.%d", dev_name(dev), id);
    if (!ret)
        ret = device_add(&phy->dev);
    if (ret) {
        put_device(&phy->dev);
        return err_ptr<struct phy>(ret);
    }

    if (pm_runtime_enabled(dev)) {
        pm_runtime_enable(&phy->dev);
        pm_runtime_no_callbacks(&phy->dev);
    }
    return phy;
}
EXPORT_SYMBOL_GPL(phy_create);

struct phy *devm_phy_create(struct device *dev, const struct phy_ops *ops, struct phy_init_data *init_data)
{
    auto **ptr = static_cast<struct phy **>(devres_alloc(devm_phy_consume, sizeof(void *), GFP_KERNEL_CTX));
    if (!ptr)
        return err_ptr<struct phy>(-ENOMEM);
    struct phy *phy = phy_create(dev, ops, init_data);
    if (!IS_ERR(phy)) {
        *ptr = phy;
        devres_add(dev, ptr);
    } else {
        devres_free(ptr);
    }
    return phy;
}
EXPORT_SYMBOL_GPL(devm_phy_create);

void phy_destroy(struct phy *phy)
{
    pm_runtime_disable(&phy->dev);
    device_unregister(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_destroy);

void devm_phy_destroy(struct device *dev, struct phy *phy)
{
    int r = devres_release(dev, devm_phy_consume, devm_phy_match, phy);
    WARN_ONCE(r, "%s %s: couldn't find PHY resource\n", dev_driver_string(dev), dev_name(dev));
}
EXPORT_SYMBOL_GPL(devm_phy_destroy);

struct phy_provider *__of_phy_provider_register(struct device *dev, struct module *owner,
                                                struct phy *(*of_xlate)(struct device *dev,
                                                                        struct of_phandle_args *args))
{
    auto *phy_provider = static_cast<struct phy_provider *>(kzalloc(sizeof(struct phy_provider), GFP_KERNEL_CTX));
    if (!phy_provider)
        return err_ptr<struct phy_provider>(-ENOMEM);
    phy_provider->dev = dev;
    phy_provider->owner = owner;
    phy_provider->of_xlate = of_xlate;
    mutex_guard g(phy_provider_mutex);
    list_add_tail(&phy_provider->list, &phy_provider_list);
    return phy_provider;
}
EXPORT_SYMBOL_GPL(__of_phy_provider_register);

struct phy_provider *__devm_of_phy_provider_register(struct device *dev, struct module *owner,
                                                     struct phy *(*of_xlate)(struct device *dev,
                                                                             struct of_phandle_args *args))
{
    auto **ptr = static_cast<struct phy_provider **>(
        devres_alloc(devm_phy_provider_release, sizeof(void *), GFP_KERNEL_CTX));
    if (!ptr)
        return err_ptr<struct phy_provider>(-ENOMEM);
    struct phy_provider *phy_provider = __of_phy_provider_register(dev, owner, of_xlate);
    if (!IS_ERR(phy_provider)) {
        *ptr = phy_provider;
        devres_add(dev, ptr);
    } else {
        devres_free(ptr);
    }
    return phy_provider;
}
EXPORT_SYMBOL_GPL(__devm_of_phy_provider_register);

void of_phy_provider_unregister(struct phy_provider *phy_provider)
{
    if (IS_ERR(phy_provider))
        return;
    mutex_guard g(phy_provider_mutex);
    list_del(&phy_provider->list);
    kfree(phy_provider);
}
EXPORT_SYMBOL_GPL(of_phy_provider_unregister);

void devm_of_phy_provider_unregister(struct device *dev, struct phy_provider *phy_provider)
{
    int r = devres_release(dev, devm_phy_provider_release, devm_phy_match, phy_provider);
    WARN_ONCE(r, "%s %s: couldn't find PHY provider device resource\n", dev_driver_string(dev), dev_name(dev));
}
EXPORT_SYMBOL_GPL(devm_of_phy_provider_unregister);

} // extern "C"

namespace {

int phy_core_init(void)
{
    phy_class = class_create(THIS_MODULE, "phy");
    if (IS_ERR(phy_class)) {
        pr_err("failed to create phy class --> %ld\n", PTR_ERR(phy_class));
        return PTR_ERR(phy_class);
    }
    phy_class->dev_release = phy_release;
    return 0;
}

} // namespace

device_initcall(phy_core_init);
