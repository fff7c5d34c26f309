// The LPT low-power subsystem's root clock: a fixed 100 MHz "lpss_clk"
// registered by the "clk-lpt" platform device that the LPSS glue creates.
#include <tovix/acpi_lpss.h>
#include <tovix/clk-provider.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/platform_device.h>

namespace {

int lpt_clk_probe(struct platform_device *pdev)
{
    auto *drvdata = static_cast<lpss_clk_data *>(
        devm_kzalloc(&pdev->dev, sizeof(lpss_clk_data), GFP_KERNEL_CTX));
    if (!drvdata)
        return -ENOMEM;

    drvdata->name = "lpss_clk";
    drvdata->clk = clk_register_fixed_rate(&pdev->dev, drvdata->name, nullptr, CLK_ROOT_CLOCK,
                                           100000000);
    if (IS_ERR(drvdata->clk))
        return (int)PTR_ERR(drvdata->clk);

    platform_set_drvdata(pdev, drvdata);
    return 0;
}

struct platform_driver lpt_clk_driver = [] {
    struct platform_driver d = {};
    d.probe = lpt_clk_probe;
    d.driver.name = "clk-lpt";
    return d;
}();

bool lpt_clk_registered;
int lpt_clk_result;

} // namespace

extern "C" {

int lpt_clk_init(void)
{
    if (!lpt_clk_registered) {
        lpt_clk_result = platform_driver_register(&lpt_clk_driver);
        lpt_clk_registered = true;
    }
    return lpt_clk_result;
}

} // extern "C"
