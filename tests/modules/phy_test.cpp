// A test PHY provider and a consumer of it (test builds only), as a
// transceiver driver and a controller driver would use the framework.
// The provider driver "phy-test-prov" creates, managed, one PHY for the
// consumers ("phy-test-cons", "usb") and ("plat-phy-user", "usb"), and
// registers itself as a managed provider; the PHY's operations count
// their calls in a phy_test_counts (the PHY's driver data) and fail on
// request.  The consumer driver "phy-test-cons" takes its "usb" PHY,
// managed, and initialises and powers it in probe; remove powers it off
// and exits it.  No device is made here.
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/module.h>
#include <tovix/phy/phy.h>
#include <tovix/platform_device.h>

#include "phy_test.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct phy_test_counts *counts_of(struct phy *phy) { return static_cast<struct phy_test_counts *>(phy_get_drvdata(phy)); }

int t_init(struct phy *phy)
{
    counts_of(phy)->init++;
    return 0;
}

int t_exit(struct phy *phy)
{
    struct phy_test_counts *c = counts_of(phy);
    c->exit++;
    if (c->fail_exit > 0) {
        c->fail_exit--;
        return -EIO;
    }
    return 0;
}

int t_power_on(struct phy *phy)
{
    struct phy_test_counts *c = counts_of(phy);
    c->power_on++;
    if (c->fail_power_on > 0) {
        c->fail_power_on--;
        return -EIO;
    }
    return 0;
}

int t_power_off(struct phy *phy)
{
    counts_of(phy)->power_off++;
    return 0;
}

struct phy_ops test_ops = {t_init, t_exit, t_power_on, t_power_off, THIS_MODULE};

struct phy_consumer consumers[] = {{"phy-test-cons", "usb"}, {"plat-phy-user", "usb"}};
struct phy_init_data init_data = {2, consumers};
struct phy_test_counts the_counts;

int prov_probe(struct platform_device *pdev)
{
    // One provider device at a time: its counts start afresh.
    struct phy_test_counts *c = &the_counts;
    *c = {};
    struct phy *phy = devm_phy_create(&pdev->dev, &test_ops, &init_data);
    if (IS_ERR(phy))
        return (int)PTR_ERR(phy);
    phy_set_drvdata(phy, c);
    phy_set_bus_width(phy, 8);
    struct phy_provider *prov = devm_of_phy_provider_register(&pdev->dev, of_phy_simple_xlate);
    if (IS_ERR(prov))
        return (int)PTR_ERR(prov);
    platform_set_drvdata(pdev, phy);
    return 0;
}

int prov_remove(struct platform_device *) { return 0; }

int cons_probe(struct platform_device *pdev)
{
    struct phy *phy = devm_phy_get(&pdev->dev, "usb");
    if (IS_ERR(phy))
        return (int)PTR_ERR(phy);
    int ret = phy_init(phy);
    if (ret)
        return ret;
    ret = phy_power_on(phy);
    if (ret) {
        phy_exit(phy);
        return ret;
    }
    platform_set_drvdata(pdev, phy);
    return 0;
}

int cons_remove(struct platform_device *pdev)
{
    auto *phy = static_cast<struct phy *>(platform_get_drvdata(pdev));
    phy_power_off(phy);
    phy_exit(phy);
    return 0;
}

struct platform_driver prov_driver = {prov_probe, prov_remove};
struct platform_driver cons_driver = {cons_probe, cons_remove};

int phy_test_init(void)
{
    prov_driver.driver.name = "phy-test-prov";
    cons_driver.driver.name = "phy-test-cons";
    int ret = __platform_driver_register(&prov_driver, THIS_MODULE);
    if (ret)
        return ret;
    ret = __platform_driver_register(&cons_driver, THIS_MODULE);
    if (ret)
        platform_driver_unregister(&prov_driver);
    return ret;
}

void phy_test_exit(void)
{
    platform_driver_unregister(&cons_driver);
    platform_driver_unregister(&prov_driver);
}

} // namespace

module_init(phy_test_init);
module_exit(phy_test_exit);
