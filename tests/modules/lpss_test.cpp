// A test platform driver for two LPSS controllers of the test SSDT, so
// that they have a bound driver with run-time power management: the UART
// INT33C4:00 (whose latency tolerance the glue offers) and the I2C
// controller 80860F41:00 (which gets the LPSS PM domain once bound).  The
// device starts active and may suspend whenever it is idle; the counts of
// its own run-time callbacks are the parameters "suspends" and "resumes".
#include <tovix/errno.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/platform_device.h>
#include <tovix/pm.h>
#include <tovix/pm_runtime.h>

namespace {

int suspends;
int resumes;

int lpss_test_runtime_suspend(struct device *)
{
    suspends++;
    return 0;
}

int lpss_test_runtime_resume(struct device *)
{
    resumes++;
    return 0;
}

int lpss_test_probe(struct platform_device *pdev)
{
    pm_runtime_set_active(&pdev->dev);
    pm_runtime_enable(&pdev->dev);
    return 0;
}

int lpss_test_remove(struct platform_device *pdev)
{
    pm_runtime_disable(&pdev->dev);
    return 0;
}

const struct platform_device_id lpss_test_ids[] = {
    {"INT33C4:00", 0},
    {"80860F41:00", 0},
    {"", 0},
};

struct dev_pm_ops lpss_test_pm = [] {
    struct dev_pm_ops o = {};
    o.runtime_suspend = lpss_test_runtime_suspend;
    o.runtime_resume = lpss_test_runtime_resume;
    return o;
}();

struct platform_driver lpss_test_driver = [] {
    struct platform_driver d = {};
    d.probe = lpss_test_probe;
    d.remove = lpss_test_remove;
    d.driver.name = "lpss_test";
    d.driver.pm = &lpss_test_pm;
    d.id_table = lpss_test_ids;
    return d;
}();

int lpss_test_init(void)
{
    return __platform_driver_register(&lpss_test_driver, THIS_MODULE);
}

void lpss_test_exit(void)
{
    platform_driver_unregister(&lpss_test_driver);
}

} // namespace

module_param(suspends, int, 0444);
module_param(resumes, int, 0444);

module_init(lpss_test_init);
module_exit(lpss_test_exit);
