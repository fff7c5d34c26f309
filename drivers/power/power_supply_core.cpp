// The class "power_supply": registration, change reporting and the
// relations between supplies.  A change only marks the supply and queues
// its work, so it may come from interrupt handlers; the work (process
// context, one run per supply at a time) tells the fed supplies, the
// LEDs, the notifier chain and user space.
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/notifier.h>
#include <tovix/pm_wakeup.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>

#include "power_supply.h"

struct device_type power_supply_dev_type = {
    .name = nullptr,
    .groups = nullptr,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = nullptr,
    .pm = nullptr,
};

namespace {

struct class_ power_supply_class_instance = {
    .name = "power_supply",
    .owner = nullptr,
    .class_attrs = nullptr,
    .dev_groups = nullptr,
    .dev_kobj = nullptr,
    .dev_uevent = power_supply_uevent,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .ns_type = nullptr,
    .namespace_ = nullptr,
    .pm = nullptr,
    .p = nullptr,
};

struct power_supply *psy_of(struct device *dev) { return static_cast<struct power_supply *>(dev_get_drvdata(dev)); }

bool __power_supply_is_supplied_by(struct power_supply *supplier, struct power_supply *supply)
{
    if (supply->supplied_from) {
        if (!supplier->name)
            return false;
        for (size_t i = 0; i < supply->num_supplies; i++)
            if (!strcmp(supplier->name, supply->supplied_from[i]))
                return true;
    } else if (supplier->supplied_to) {
        if (!supply->name)
            return false;
        for (size_t i = 0; i < supplier->num_supplicants; i++)
            if (!strcmp(supplier->supplied_to[i], supply->name))
                return true;
    }
    return false;
}

int tell_fed_supply(struct device *dev, void *data)
{
    struct power_supply *pst = psy_of(dev);
    auto *psy = static_cast<struct power_supply *>(data);
    if (__power_supply_is_supplied_by(psy, pst) && pst->external_power_changed)
        pst->external_power_changed(pst);
    return 0;
}

void power_supply_changed_work(struct work_struct *work)
{
    struct power_supply *psy = container_of(work, struct power_supply, changed_work);
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    if (psy->changed) {
        psy->changed = false;
        spin_unlock_irqrestore(&psy->changed_lock, flags);
        class_for_each_device(&power_supply_class_instance, nullptr, psy, tell_fed_supply);
        power_supply_update_leds(psy);
        atomic_notifier_call_chain(&power_supply_notifier, PSY_EVENT_PROP_CHANGED, psy);
        kobject_uevent(&psy->dev->kobj, KOBJ_CHANGE);
        spin_lock_irqsave(&psy->changed_lock, flags);
    }
    // A change that came in meanwhile keeps the system awake until its own
    // run.
    if (!psy->changed)
        pm_relax(psy->dev);
    spin_unlock_irqrestore(&psy->changed_lock, flags);
}

int supplier_online(struct device *dev, void *data)
{
    auto *psy = static_cast<struct power_supply *>(data);
    struct power_supply *epsy = psy_of(dev);
    union power_supply_propval ret;
    if (__power_supply_is_supplied_by(epsy, psy) && !epsy->get_property(epsy, POWER_SUPPLY_PROP_ONLINE, &ret))
        return ret.intval;
    return 0;
}

int system_supply_online(struct device *dev, void *data)
{
    struct power_supply *psy = psy_of(dev);
    unsigned int *count = static_cast<unsigned int *>(data);
    union power_supply_propval ret;
    (*count)++;
    if (psy->type != POWER_SUPPLY_TYPE_BATTERY && !psy->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &ret))
        return ret.intval;
    return 0;
}

int match_name(struct device *dev, const void *data)
{
    const char *name = static_cast<const char *>(data);
    struct power_supply *psy = psy_of(dev);
    return psy->name && !strcmp(psy->name, name);
}

void power_supply_dev_release(struct device *dev) { kfree(dev); }

int __power_supply_register(struct device *parent, struct power_supply *psy, bool ws)
{
    auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL_CTX));
    if (!dev)
        return -ENOMEM;
    device_initialize(dev);
    dev->class_ = &power_supply_class_instance;
    dev->type = &power_supply_dev_type;
    dev->parent = parent;
    dev->release = power_supply_dev_release;
    dev_set_drvdata(dev, psy);
    psy->dev = dev;

    int rc = dev_set_name(dev, "%s", psy->name);
    if (rc)
        goto dev_set_name_failed;

    INIT_WORK(&psy->changed_work, power_supply_changed_work);
    spin_lock_init(&psy->changed_lock);
    psy->changed = false;
    rc = device_init_wakeup(dev, ws);
    if (rc)
        goto wakeup_init_failed;

    rc = device_add(dev);
    if (rc)
        goto device_add_failed;

    rc = power_supply_create_triggers(psy);
    if (rc)
        goto create_triggers_failed;

    power_supply_changed(psy);
    return 0;

create_triggers_failed:
    device_del(dev);
device_add_failed:
    device_init_wakeup(dev, false);
wakeup_init_failed:
dev_set_name_failed:
    psy->dev = nullptr;
    put_device(dev);
    return rc;
}

int __init power_supply_class_init(void)
{
    power_supply_init_attrs(&power_supply_dev_type);
    return class_register(&power_supply_class_instance);
}

} // namespace

subsys_initcall(power_supply_class_init);

extern "C" {

struct class_ *power_supply_class = &power_supply_class_instance;
EXPORT_SYMBOL_GPL(power_supply_class);

ATOMIC_NOTIFIER_HEAD(power_supply_notifier);
EXPORT_SYMBOL_GPL(power_supply_notifier);

void power_supply_changed(struct power_supply *psy)
{
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    psy->changed = true;
    pm_stay_awake(psy->dev);
    spin_unlock_irqrestore(&psy->changed_lock, flags);
    schedule_work(&psy->changed_work);
}
EXPORT_SYMBOL_GPL(power_supply_changed);

int power_supply_am_i_supplied(struct power_supply *psy)
{
    int online = class_for_each_device(&power_supply_class_instance, nullptr, psy, supplier_online);
    return online ? 1 : 0;
}
EXPORT_SYMBOL_GPL(power_supply_am_i_supplied);

int power_supply_is_system_supplied(void)
{
    unsigned int count = 0;
    int online = class_for_each_device(&power_supply_class_instance, nullptr, &count, system_supply_online);
    if (online)
        return online;
    return count == 0 ? 1 : 0;
}
EXPORT_SYMBOL_GPL(power_supply_is_system_supplied);

// The supply stays valid only while its driver keeps it registered: the
// class's reference taken by the lookup is dropped before returning.
struct power_supply *power_supply_get_by_name(const char *name)
{
    struct device *dev = class_find_device(&power_supply_class_instance, nullptr, name, match_name);
    if (!dev)
        return nullptr;
    struct power_supply *psy = psy_of(dev);
    put_device(dev);
    return psy;
}
EXPORT_SYMBOL_GPL(power_supply_get_by_name);

int power_supply_set_battery_charged(struct power_supply *psy)
{
    if (psy->type == POWER_SUPPLY_TYPE_BATTERY && psy->set_charged) {
        psy->set_charged(psy);
        return 0;
    }
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(power_supply_set_battery_charged);

int power_supply_powers(struct power_supply *psy, struct device *dev)
{
    return sysfs_create_link(&psy->dev->kobj, &dev->kobj, "powers");
}
EXPORT_SYMBOL_GPL(power_supply_powers);

int power_supply_reg_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&power_supply_notifier, nb);
}
EXPORT_SYMBOL_GPL(power_supply_reg_notifier);

void power_supply_unreg_notifier(struct notifier_block *nb)
{
    atomic_notifier_chain_unregister(&power_supply_notifier, nb);
}
EXPORT_SYMBOL_GPL(power_supply_unreg_notifier);

int power_supply_register(struct device *parent, struct power_supply *psy)
{
    return __power_supply_register(parent, psy, true);
}
EXPORT_SYMBOL_GPL(power_supply_register);

int power_supply_register_no_ws(struct device *parent, struct power_supply *psy)
{
    return __power_supply_register(parent, psy, false);
}
EXPORT_SYMBOL_GPL(power_supply_register_no_ws);

void power_supply_unregister(struct power_supply *psy)
{
    cancel_work_sync(&psy->changed_work);
    sysfs_remove_link(&psy->dev->kobj, "powers");
    power_supply_remove_triggers(psy);
    device_init_wakeup(psy->dev, false);
    device_unregister(psy->dev);
}
EXPORT_SYMBOL_GPL(power_supply_unregister);

} // extern "C"
