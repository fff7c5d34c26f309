// The clock list a bus keeps for a device's clocks around suspend and
// resume.  The list lives in the device's subsystem data; its entries are
// clocks looked up by connection name and kept prepared while listed, so
// that suspend and resume only gate them, which never sleeps.  An entry
// whose clock was not found stays in the list in error state and is passed
// over by everything.  The record's spinlock guards the list; a clock is
// released outside it because unpreparing may sleep.
#include <tovix/clk.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/list.h>
#include <tovix/notifier.h>
#include <tovix/pm.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>

namespace {

void __pm_clk_remove(struct pm_clock_entry *ce)
{
    if (!ce)
        return;
    if (ce->status < PCE_STATUS_ERROR) {
        if (ce->status == PCE_STATUS_ENABLED)
            clk_disable(ce->clk);
        if (ce->status >= PCE_STATUS_ACQUIRED) {
            clk_unprepare(ce->clk);
            clk_put(ce->clk);
        }
    }
    kfree(ce->con_id);
    kfree(ce);
}

void pm_clk_acquire(struct device *dev, struct pm_clock_entry *ce)
{
    ce->clk = clk_get(dev, ce->con_id);
    if (IS_ERR(ce->clk)) {
        ce->status = PCE_STATUS_ERROR;
        return;
    }
    clk_prepare(ce->clk);
    ce->status = PCE_STATUS_ACQUIRED;
    dev_dbg(dev, "Clock %s managed by runtime PM.\n", ce->con_id);
}

bool con_id_equal(const char *a, const char *b)
{
    if (!a || !b)
        return !a && !b;
    return !strcmp(a, b);
}

int pm_clk_notify(struct notifier_block *nb, unsigned long action, void *data)
{
    struct pm_clk_notifier_block *clknb = container_of(nb, struct pm_clk_notifier_block, nb);
    struct device *dev = static_cast<struct device *>(data);

    dev_dbg(dev, "%s() %ld\n", __func__, (long)action);

    switch (action) {
    case BUS_NOTIFY_ADD_DEVICE:
        if (dev->pm_domain)
            break;
        if (pm_clk_create(dev))
            break;
        dev->pm_domain = clknb->pm_domain;
        if (clknb->con_ids && clknb->con_ids[0]) {
            for (const char **con_id = clknb->con_ids; *con_id; con_id++)
                pm_clk_add(dev, *con_id);
        } else {
            pm_clk_add(dev, nullptr);
        }
        break;
    case BUS_NOTIFY_DEL_DEVICE:
        if (dev->pm_domain != clknb->pm_domain)
            break;
        dev->pm_domain = nullptr;
        pm_clk_destroy(dev);
        break;
    }
    return 0;
}

} // namespace

extern "C" {

void pm_clk_init(struct device *dev)
{
    struct pm_subsys_data *psd = dev->power.subsys_data;
    if (psd)
        INIT_LIST_HEAD(&psd->clock_list);
}
EXPORT_SYMBOL_GPL(pm_clk_init);

int pm_clk_create(struct device *dev) { return dev_pm_get_subsys_data(dev); }
EXPORT_SYMBOL_GPL(pm_clk_create);

int pm_clk_add(struct device *dev, const char *con_id)
{
    struct pm_subsys_data *psd = dev->power.subsys_data;
    if (!psd)
        return -EINVAL;

    auto *ce = static_cast<struct pm_clock_entry *>(kzalloc(sizeof(struct pm_clock_entry), GFP_KERNEL_CTX));
    if (!ce) {
        dev_err(dev, "Not enough memory for clock entry.\n");
        return -ENOMEM;
    }
    if (con_id) {
        ce->con_id = kstrdup(con_id, GFP_KERNEL_CTX);
        if (!ce->con_id) {
            dev_err(dev, "Not enough memory for clock connection ID.\n");
            kfree(ce);
            return -ENOMEM;
        }
    }

    pm_clk_acquire(dev, ce);

    spin_lock_irq(&psd->lock);
    list_add_tail(&ce->node, &psd->clock_list);
    spin_unlock_irq(&psd->lock);
    return 0;
}
EXPORT_SYMBOL_GPL(pm_clk_add);

void pm_clk_remove(struct device *dev, const char *con_id)
{
    struct pm_subsys_data *psd = dev->power.subsys_data;
    if (!psd)
        return;

    struct pm_clock_entry *ce, *found = nullptr;
    spin_lock_irq(&psd->lock);
    list_for_each_entry(ce, &psd->clock_list, node) {
        if (con_id_equal(con_id, ce->con_id)) {
            found = ce;
            list_del(&ce->node);
            break;
        }
    }
    spin_unlock_irq(&psd->lock);
    __pm_clk_remove(found);
}
EXPORT_SYMBOL_GPL(pm_clk_remove);

void pm_clk_destroy(struct device *dev)
{
    struct pm_subsys_data *psd = dev->power.subsys_data;
    if (!psd)
        return;

    LIST_HEAD(list);
    spin_lock_irq(&psd->lock);
    list_splice_init(&psd->clock_list, &list);
    spin_unlock_irq(&psd->lock);
    dev_pm_put_subsys_data(dev);

    struct pm_clock_entry *ce, *c;
    list_for_each_entry_safe_reverse(ce, c, &list, node) {
        list_del(&ce->node);
        __pm_clk_remove(ce);
    }
}
EXPORT_SYMBOL_GPL(pm_clk_destroy);

int pm_clk_suspend(struct device *dev)
{
    struct pm_subsys_data *psd = dev->power.subsys_data;
    dev_dbg(dev, "%s()\n", __func__);
    if (!psd)
        return 0;

    unsigned long flags;
    spin_lock_irqsave(&psd->lock, flags);
    struct pm_clock_entry *ce;
    list_for_each_entry_reverse(ce, &psd->clock_list, node) {
        if (ce->status >= PCE_STATUS_ERROR)
            continue;
        if (ce->status == PCE_STATUS_ENABLED)
            clk_disable(ce->clk);
        ce->status = PCE_STATUS_ACQUIRED;
    }
    spin_unlock_irqrestore(&psd->lock, flags);
    return 0;
}
EXPORT_SYMBOL_GPL(pm_clk_suspend);

int pm_clk_resume(struct device *dev)
{
    struct pm_subsys_data *psd = dev->power.subsys_data;
    dev_dbg(dev, "%s()\n", __func__);
    if (!psd)
        return 0;

    unsigned long flags;
    spin_lock_irqsave(&psd->lock, flags);
    struct pm_clock_entry *ce;
    list_for_each_entry(ce, &psd->clock_list, node) {
        if (ce->status >= PCE_STATUS_ERROR)
            continue;
        int ret = clk_enable(ce->clk);
        if (ret)
            dev_err(dev, "%s: failed to enable clk %p, error %d\n", "__pm_clk_enable", ce->clk, ret);
        else
            ce->status = PCE_STATUS_ENABLED;
    }
    spin_unlock_irqrestore(&psd->lock, flags);
    return 0;
}
EXPORT_SYMBOL_GPL(pm_clk_resume);

void pm_clk_add_notifier(struct bus_type *bus, struct pm_clk_notifier_block *clknb)
{
    if (!bus || !clknb)
        return;
    clknb->nb.notifier_call = pm_clk_notify;
    bus_register_notifier(bus, &clknb->nb);
}
EXPORT_SYMBOL_GPL(pm_clk_add_notifier);

} // extern "C"
