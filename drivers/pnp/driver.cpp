// The pnp bus: binding PnP drivers to devices (activating or disabling the
// device's resources around probe), the bus power callbacks, and card
// drivers that claim a whole ISA PnP board and then pick its logical
// devices.  Probe, remove and the power callbacks run under the device's
// own lock (the device model's); pnp_lock only guards the attach status and
// the card-driver list.
#include <tovix/errno.h>
#include <tovix/pnp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

int pnp_device_attach(struct pnp_dev *pnp_dev)
{
    spin_lock(&pnp_lock);
    if (pnp_dev->status != 0) {
        spin_unlock(&pnp_lock);
        return -EBUSY;
    }
    pnp_dev->status = 1;
    spin_unlock(&pnp_lock);
    return 0;
}

void pnp_device_detach(struct pnp_dev *pnp_dev)
{
    spin_lock(&pnp_lock);
    if (pnp_dev->status == 1)
        pnp_dev->status = 0;
    spin_unlock(&pnp_lock);
    pnp_disable_dev(pnp_dev);
}

static int pnp_bus_match(struct device *dev, struct device_driver *drv)
{
    return pnp_match_device(to_pnp_driver(drv), to_pnp_dev(dev)) != nullptr;
}

static int pnp_device_probe(struct device *dev)
{
    struct pnp_driver *pnp_drv = to_pnp_driver(dev->driver);
    struct pnp_dev *pnp_dev = to_pnp_dev(dev);

    int error = pnp_device_attach(pnp_dev);
    if (error < 0)
        return error;

    if (pnp_dev->active == 0) {
        if (!(pnp_drv->flags & PNP_DRIVER_RES_DO_NOT_CHANGE)) {
            error = pnp_activate_dev(pnp_dev);
            if (error < 0)
                return error;
        }
    } else if ((pnp_drv->flags & PNP_DRIVER_RES_DISABLE) == PNP_DRIVER_RES_DISABLE) {
        error = pnp_disable_dev(pnp_dev);
        if (error < 0)
            return error;
    }
    error = 0;
    if (pnp_drv->probe) {
        const struct pnp_device_id *dev_id = pnp_match_device(pnp_drv, pnp_dev);
        if (dev_id)
            error = pnp_drv->probe(pnp_dev, dev_id);
    }
    if (error < 0) {
        pnp_device_detach(pnp_dev);
        return error;
    }
    pnp_dev->driver = pnp_drv;
    return 0;
}

static int pnp_device_remove(struct device *dev)
{
    struct pnp_dev *pnp_dev = to_pnp_dev(dev);
    struct pnp_driver *drv = pnp_dev->driver;
    if (drv) {
        if (drv->remove)
            drv->remove(pnp_dev);
        pnp_dev->driver = nullptr;
    }
    pnp_device_detach(pnp_dev);
    return 0;
}

static void pnp_device_shutdown(struct device *dev)
{
    struct pnp_dev *pnp_dev = to_pnp_dev(dev);
    struct pnp_driver *drv = pnp_dev->driver;
    if (drv && drv->shutdown)
        drv->shutdown(pnp_dev);
}

static int __pnp_bus_suspend(struct device *dev, pm_message_t state)
{
    struct pnp_dev *pnp_dev = to_pnp_dev(dev);
    struct pnp_driver *pnp_drv = pnp_dev->driver;
    if (!pnp_drv)
        return 0;

    if (pnp_drv->driver.pm && pnp_drv->driver.pm->suspend) {
        int error = pnp_drv->driver.pm->suspend(dev);
        if (error) {
            pr_err("PM: %pf returns %d\n", pnp_drv->driver.pm->suspend, error);
            return error;
        }
    }
    if (pnp_drv->suspend) {
        int error = pnp_drv->suspend(pnp_dev, state);
        if (error)
            return error;
    }
    if (pnp_can_disable(pnp_dev)) {
        int error = pnp_stop_dev(pnp_dev);
        if (error)
            return error;
    }
    if (pnp_dev->protocol->suspend)
        pnp_dev->protocol->suspend(pnp_dev, state);
    return 0;
}

static int pnp_bus_suspend(struct device *dev) { return __pnp_bus_suspend(dev, pm_message_t{PM_EVENT_SUSPEND}); }
static int pnp_bus_freeze(struct device *dev) { return __pnp_bus_suspend(dev, pm_message_t{PM_EVENT_FREEZE}); }
static int pnp_bus_poweroff(struct device *dev) { return __pnp_bus_suspend(dev, pm_message_t{PM_EVENT_HIBERNATE}); }

static int pnp_bus_resume(struct device *dev)
{
    struct pnp_dev *pnp_dev = to_pnp_dev(dev);
    struct pnp_driver *pnp_drv = pnp_dev->driver;
    if (!pnp_drv)
        return 0;

    if (pnp_dev->protocol->resume) {
        int error = pnp_dev->protocol->resume(pnp_dev);
        if (error)
            return error;
    }
    if (pnp_can_write(pnp_dev)) {
        int error = pnp_start_dev(pnp_dev);
        if (error)
            return error;
    }
    if (pnp_drv->driver.pm && pnp_drv->driver.pm->resume) {
        int error = pnp_drv->driver.pm->resume(dev);
        if (error)
            return error;
    }
    if (pnp_drv->resume)
        return pnp_drv->resume(pnp_dev);
    return 0;
}

static const struct dev_pm_ops pnp_bus_dev_pm_ops = {
    .prepare = nullptr,
    .complete = nullptr,
    .suspend = pnp_bus_suspend,
    .resume = pnp_bus_resume,
    .freeze = pnp_bus_freeze,
    .thaw = pnp_bus_resume,
    .poweroff = pnp_bus_poweroff,
    .restore = pnp_bus_resume,
    .suspend_late = nullptr,
    .resume_early = nullptr,
    .freeze_late = nullptr,
    .thaw_early = nullptr,
    .poweroff_late = nullptr,
    .restore_early = nullptr,
    .suspend_noirq = nullptr,
    .resume_noirq = nullptr,
    .freeze_noirq = nullptr,
    .thaw_noirq = nullptr,
    .poweroff_noirq = nullptr,
    .restore_noirq = nullptr,
    .runtime_suspend = nullptr,
    .runtime_resume = nullptr,
    .runtime_idle = nullptr,
};

struct bus_type pnp_bus_type = {
    .name = "pnp",
    .dev_name = nullptr,
    .dev_root = nullptr,
    .dev_attrs = nullptr,
    .bus_groups = nullptr,
    .dev_groups = pnp_dev_groups,
    .drv_groups = nullptr,
    .match = pnp_bus_match,
    .uevent = nullptr,
    .probe = pnp_device_probe,
    .remove = pnp_device_remove,
    .shutdown = pnp_device_shutdown,
    .online = nullptr,
    .offline = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .pm = &pnp_bus_dev_pm_ops,
    .iommu_ops = nullptr,
    .p = nullptr,
};

int pnp_register_driver(struct pnp_driver *drv)
{
    drv->driver.name = drv->name;
    drv->driver.bus = &pnp_bus_type;
    return driver_register(&drv->driver);
}

void pnp_unregister_driver(struct pnp_driver *drv) { driver_unregister(&drv->driver); }

// ---- card drivers

static void card_remove(struct pnp_dev *dev) { dev->card_link = nullptr; }

static void card_remove_first(struct pnp_dev *dev)
{
    struct pnp_card_driver *drv = to_pnp_card_driver(dev->driver);
    if (!dev->card || !drv)
        return;
    if (drv->remove)
        drv->remove(dev->card_link);
    // Later devices of the same card only lose their link.
    drv->link.remove = &card_remove;
    kfree(dev->card_link);
    card_remove(dev);
}

static int card_suspend(struct pnp_dev *dev, pm_message_t state)
{
    struct pnp_card_link *link = dev->card_link;
    if (link->pm_state.event == state.event)
        return 0;
    link->pm_state = state;
    return link->driver->suspend(link, state);
}

static int card_resume(struct pnp_dev *dev)
{
    struct pnp_card_link *link = dev->card_link;
    if (link->pm_state.event == PM_EVENT_ON)
        return 0;
    link->pm_state = pm_message_t{PM_EVENT_ON};
    link->driver->resume(link);
    return 0;
}

static const struct pnp_card_device_id *match_card(struct pnp_card_driver *drv, struct pnp_card *card)
{
    const struct pnp_card_device_id *drv_id = drv->id_table;
    for (; drv_id->id[0]; drv_id++) {
        if (!compare_pnp_id(card->id, drv_id->id))
            continue;
        bool all = true;
        for (int i = 0; i < PNP_MAX_DEVICES && drv_id->devs[i].id[0]; i++) {
            bool found = false;
            struct pnp_dev *dev;
            card_for_each_dev(card, dev)
            {
                if (compare_pnp_id(dev->id, drv_id->devs[i].id)) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                all = false;
                break;
            }
        }
        if (all)
            return drv_id;
    }
    return nullptr;
}

int pnp_card_probe(struct pnp_card *card, struct pnp_card_driver *drv)
{
    if (!drv->probe)
        return 0;
    const struct pnp_card_device_id *id = match_card(drv, card);
    if (!id)
        return 0;

    auto *clink = static_cast<struct pnp_card_link *>(pnp_alloc(sizeof(struct pnp_card_link)));
    if (!clink)
        return 0;
    clink->card = card;
    clink->driver = drv;
    clink->pm_state = pm_message_t{PM_EVENT_ON};

    if (drv->probe(clink, id) >= 0)
        return 1;

    // Hand back every device the failed probe had taken.
    struct pnp_dev *dev;
    card_for_each_dev(card, dev)
    {
        if (dev->card_link == clink)
            pnp_release_card_device(dev);
    }
    kfree(clink);
    return 0;
}

struct pnp_dev *pnp_request_card_device(struct pnp_card_link *clink, const char *id, struct pnp_dev *from)
{
    if (!clink || !id)
        return nullptr;

    struct pnp_card *card = clink->card;
    struct pnp_card_driver *drv = clink->driver;
    struct list_head *pos;
    if (!from) {
        pos = card->devices.next;
    } else {
        if (from->card != card)
            return nullptr;
        pos = from->card_list.next;
    }
    struct pnp_dev *dev = nullptr;
    for (; pos != &card->devices; pos = pos->next) {
        struct pnp_dev *cand = list_entry(pos, struct pnp_dev, card_list);
        if (!cand->card_link && compare_pnp_id(cand->id, id)) {
            dev = cand;
            break;
        }
    }
    if (!dev)
        return nullptr;

    dev->card_link = clink;
    dev->dev.driver = &drv->link.driver;
    if (pnp_bus_type.probe(&dev->dev))
        goto err_out;
    if (device_bind_driver(&dev->dev))
        goto err_out;
    return dev;

err_out:
    dev->dev.driver = nullptr;
    dev->card_link = nullptr;
    return nullptr;
}

void pnp_release_card_device(struct pnp_dev *dev)
{
    struct pnp_driver *drv = dev->driver;
    if (!drv)
        return;
    drv->remove = &card_remove;
    device_release_driver(&dev->dev);
    drv->remove = &card_remove_first;
}

int pnp_register_card_driver(struct pnp_card_driver *drv)
{
    drv->link.name = drv->name;
    drv->link.id_table = nullptr;
    drv->link.flags = drv->flags;
    drv->link.probe = nullptr;
    drv->link.remove = &card_remove_first;
    drv->link.suspend = drv->suspend ? card_suspend : nullptr;
    drv->link.resume = drv->resume ? card_resume : nullptr;

    int error = pnp_register_driver(&drv->link);
    if (error < 0)
        return error;

    spin_lock(&pnp_lock);
    list_add_tail(&drv->global_list, &pnp_card_drivers);
    spin_unlock(&pnp_lock);

    struct pnp_card *card;
    list_for_each_entry(card, &pnp_cards, global_list)
    {
        pnp_card_probe(card, drv);
    }
    return 0;
}

void pnp_unregister_card_driver(struct pnp_card_driver *drv)
{
    spin_lock(&pnp_lock);
    list_del(&drv->global_list);
    spin_unlock(&pnp_lock);
    pnp_unregister_driver(&drv->link);
}
