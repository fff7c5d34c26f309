// Generic callbacks for the tables of buses and classes that have nothing
// of their own to do in a phase: each forwards to the same slot of the
// driver's table, and a device without a driver (or a driver without the
// slot) has nothing to do and succeeds.
#include <tovix/device.h>
#include <tovix/export.h>
#include <tovix/pm.h>
#include <tovix/pm_runtime.h>

namespace {

template <int (*dev_pm_ops::*Slot)(struct device *)>
int forward(struct device *dev)
{
    const struct dev_pm_ops *pm = dev->driver ? dev->driver->pm : nullptr;
    return pm && pm->*Slot ? (pm->*Slot)(dev) : 0;
}

} // namespace

extern "C" {

int pm_generic_prepare(struct device *dev) { return forward<&dev_pm_ops::prepare>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_prepare);
int pm_generic_suspend(struct device *dev) { return forward<&dev_pm_ops::suspend>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_suspend);
int pm_generic_resume(struct device *dev) { return forward<&dev_pm_ops::resume>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_resume);
int pm_generic_freeze(struct device *dev) { return forward<&dev_pm_ops::freeze>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_freeze);
int pm_generic_thaw(struct device *dev) { return forward<&dev_pm_ops::thaw>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_thaw);
int pm_generic_poweroff(struct device *dev) { return forward<&dev_pm_ops::poweroff>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_poweroff);
int pm_generic_restore(struct device *dev) { return forward<&dev_pm_ops::restore>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_restore);
int pm_generic_suspend_late(struct device *dev) { return forward<&dev_pm_ops::suspend_late>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_suspend_late);
int pm_generic_resume_early(struct device *dev) { return forward<&dev_pm_ops::resume_early>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_resume_early);
int pm_generic_freeze_late(struct device *dev) { return forward<&dev_pm_ops::freeze_late>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_freeze_late);
int pm_generic_thaw_early(struct device *dev) { return forward<&dev_pm_ops::thaw_early>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_thaw_early);
int pm_generic_poweroff_late(struct device *dev) { return forward<&dev_pm_ops::poweroff_late>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_poweroff_late);
int pm_generic_restore_early(struct device *dev) { return forward<&dev_pm_ops::restore_early>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_restore_early);
int pm_generic_suspend_noirq(struct device *dev) { return forward<&dev_pm_ops::suspend_noirq>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_suspend_noirq);
int pm_generic_resume_noirq(struct device *dev) { return forward<&dev_pm_ops::resume_noirq>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_resume_noirq);
int pm_generic_freeze_noirq(struct device *dev) { return forward<&dev_pm_ops::freeze_noirq>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_freeze_noirq);
int pm_generic_thaw_noirq(struct device *dev) { return forward<&dev_pm_ops::thaw_noirq>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_thaw_noirq);
int pm_generic_poweroff_noirq(struct device *dev) { return forward<&dev_pm_ops::poweroff_noirq>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_poweroff_noirq);
int pm_generic_restore_noirq(struct device *dev) { return forward<&dev_pm_ops::restore_noirq>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_restore_noirq);
int pm_generic_runtime_suspend(struct device *dev) { return forward<&dev_pm_ops::runtime_suspend>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_runtime_suspend);
int pm_generic_runtime_resume(struct device *dev) { return forward<&dev_pm_ops::runtime_resume>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_runtime_resume);

void pm_generic_complete(struct device *dev)
{
    struct device_driver *drv = dev->driver;
    if (drv && drv->pm && drv->pm->complete)
        drv->pm->complete(dev);
    // A device left idle across the transition may now suspend at run time.
    pm_request_idle(dev);
}
EXPORT_SYMBOL_GPL(pm_generic_complete);

} // extern "C"
