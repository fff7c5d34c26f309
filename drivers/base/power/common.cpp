// Per-device subsystem data: one reference-counted record per device,
// shared by the users that need it (the clock list today).  The record is
// allocated before the power lock is taken, since allocating may sleep;
// whoever finds a record already installed frees the spare one.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/pm.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>

extern "C" {

int dev_pm_get_subsys_data(struct device *dev)
{
    auto *psd = static_cast<struct pm_subsys_data *>(kzalloc(sizeof(struct pm_subsys_data), GFP_KERNEL_CTX));
    if (!psd)
        return -ENOMEM;

    spin_lock_irq(&dev->power.lock);
    if (dev->power.subsys_data) {
        dev->power.subsys_data->refcount++;
    } else {
        spin_lock_init(&psd->lock);
        psd->refcount = 1;
        INIT_LIST_HEAD(&psd->clock_list);
        dev->power.subsys_data = psd;
        psd = nullptr;
    }
    spin_unlock_irq(&dev->power.lock);
    kfree(psd);
    return 0;
}
EXPORT_SYMBOL_GPL(dev_pm_get_subsys_data);

// 1 when the record is gone (or never was), 0 while users remain.
int dev_pm_put_subsys_data(struct device *dev)
{
    struct pm_subsys_data *psd = nullptr;
    int ret = 1;

    if (!dev)
        return 1;
    spin_lock_irq(&dev->power.lock);
    struct pm_subsys_data *cur = dev->power.subsys_data;
    if (cur && --cur->refcount == 0) {
        dev->power.subsys_data = nullptr;
        psd = cur;
    } else if (cur) {
        ret = 0;
    }
    spin_unlock_irq(&dev->power.lock);
    kfree(psd);
    return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_put_subsys_data);

} // extern "C"
