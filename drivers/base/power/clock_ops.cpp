// The clock list a bus keeps for a device's clocks around suspend and
// resume.  Platform clocks are not built: there is no clock to look up,
// so adding one fails with -ENOSYS and the list stays empty; suspend,
// resume and the bus notifier have nothing to switch and answer 0.  The
// list itself lives in the device's subsystem data, so creating and
// destroying it are real.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/not_built.h>
#include <tovix/pm.h>
#include <tovix/spinlock.h>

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

// Nothing was ever added to the list, so only the record's reference goes.
void pm_clk_destroy(struct device *dev)
{
    if (!dev->power.subsys_data)
        return;
    dev_pm_put_subsys_data(dev);
}
EXPORT_SYMBOL_GPL(pm_clk_destroy);

int pm_clk_add(struct device *, const char *)
{
    NOT_BUILT("pm_clk_add (platform clocks)");
    return -ENOSYS;
}
EXPORT_SYMBOL_GPL(pm_clk_add);

void pm_clk_remove(struct device *, const char *) {}
EXPORT_SYMBOL_GPL(pm_clk_remove);

int pm_clk_suspend(struct device *)
{
    NOT_BUILT("pm_clk_suspend (platform clocks)");
    return 0;
}
EXPORT_SYMBOL_GPL(pm_clk_suspend);

int pm_clk_resume(struct device *)
{
    NOT_BUILT("pm_clk_resume (platform clocks)");
    return 0;
}
EXPORT_SYMBOL_GPL(pm_clk_resume);

void pm_clk_add_notifier(struct bus_type *, struct pm_clk_notifier_block *)
{
    NOT_BUILT("pm_clk_add_notifier (platform clocks)");
}
EXPORT_SYMBOL_GPL(pm_clk_add_notifier);

} // extern "C"
