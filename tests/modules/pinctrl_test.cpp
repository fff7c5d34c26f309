// A test pin controller and a consumer of it (test builds only), as a
// board's drivers would use pin control.  At load: the map table for the
// consumer "pinctrl-cons" (a "default" state with a mux group and a group
// configuration, a "sleep" state with one pin's configuration, a dummy
// "idle" state) and the controller's own "default" hog, and the two
// platform drivers "pinctrl-test" and "pinctrl-cons".  No device is made
// here: the test registers them in the order it wants to see.
//
// The controller has six pins (number 4 without a name, number 10 after a
// gap) and three groups, the last of which cannot report its pins.  The
// consumer's probe accepts the device only when the device core has put
// its pins in the "default" state before calling it.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/module.h>
#include <tovix/pinctrl/consumer.h>
#include <tovix/pinctrl/devinfo.h>
#include <tovix/pinctrl/machine.h>
#include <tovix/pinctrl/pinctrl.h>
#include <tovix/platform_device.h>
#include <tovix/string.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr struct pinctrl_pin_desc test_pins[] = {
    {0, "uart_tx", nullptr}, {1, "uart_rx", nullptr}, {2, "spi_clk", nullptr},
    {3, "spi_mosi", nullptr}, {4, nullptr, nullptr}, {10, "gpio_a", nullptr},
};

constexpr unsigned uart_pins[] = {0, 1};
constexpr unsigned spi_pins[] = {2, 3};

struct group {
    const char *name;
    const unsigned *pins;
    unsigned npins;
};

constexpr group groups[] = {
    {"uart_grp", uart_pins, 2},
    {"spi_grp", spi_pins, 2},
    {"broken_grp", nullptr, 0},
};

int get_groups_count(struct pinctrl_dev *) { return sizeof(groups) / sizeof(groups[0]); }

const char *get_group_name(struct pinctrl_dev *, unsigned selector) { return groups[selector].name; }

int get_group_pins(struct pinctrl_dev *, unsigned selector, const unsigned **pins, unsigned *num_pins)
{
    if (!groups[selector].pins)
        return -EIO;
    *pins = groups[selector].pins;
    *num_pins = groups[selector].npins;
    return 0;
}

const struct pinctrl_ops test_pctlops = {get_groups_count, get_group_name, get_group_pins, nullptr, nullptr,
                                         nullptr};

struct pinctrl_desc test_desc = {"pinctrl-test", test_pins, sizeof(test_pins) / sizeof(test_pins[0]),
                                 &test_pctlops, nullptr, nullptr, THIS_MODULE};

unsigned long uart_configs[] = {0x11, 0x22};
unsigned long tx_sleep_configs[] = {0x33};

struct pinctrl_map test_maps[5];

void fill_maps()
{
    test_maps[0] = {"pinctrl-cons", "default", PIN_MAP_TYPE_MUX_GROUP, "pinctrl-test", {}};
    test_maps[0].data.mux = {"uart_grp", "uart"};
    test_maps[1] = {"pinctrl-cons", "default", PIN_MAP_TYPE_CONFIGS_GROUP, "pinctrl-test", {}};
    test_maps[1].data.configs = {"uart_grp", uart_configs, 2};
    test_maps[2] = {"pinctrl-cons", "sleep", PIN_MAP_TYPE_CONFIGS_PIN, "pinctrl-test", {}};
    test_maps[2].data.configs = {"uart_tx", tx_sleep_configs, 1};
    test_maps[3] = {"pinctrl-cons", "idle", PIN_MAP_TYPE_DUMMY_STATE, nullptr, {}};
    test_maps[4] = {"pinctrl-test", "default", PIN_MAP_TYPE_MUX_GROUP, "pinctrl-test", {}};
    test_maps[4].data.mux = {"spi_grp", "spi"};
}

int ctl_probe(struct platform_device *pdev)
{
    struct pinctrl_dev *pctldev = pinctrl_register(&test_desc, &pdev->dev, nullptr);
    if (!pctldev)
        return -EINVAL;
    platform_set_drvdata(pdev, pctldev);
    return 0;
}

int ctl_remove(struct platform_device *pdev)
{
    pinctrl_unregister(static_cast<struct pinctrl_dev *>(platform_get_drvdata(pdev)));
    return 0;
}

int cons_probe(struct platform_device *pdev)
{
    struct dev_pin_info *pins = pdev->dev.pins;
    if (!pins || !pins->p || pins->p->state != pins->default_state)
        return -EINVAL;
    if (strcmp(pins->p->state->name, PINCTRL_STATE_DEFAULT))
        return -EINVAL;
    return 0;
}

int cons_remove(struct platform_device *) { return 0; }

struct platform_driver ctl_driver = {ctl_probe, ctl_remove};
struct platform_driver cons_driver = {cons_probe, cons_remove};

int pinctrl_test_init(void)
{
    fill_maps();
    int ret = pinctrl_register_map(test_maps, sizeof(test_maps) / sizeof(test_maps[0]), false, false);
    if (ret)
        return ret;
    ctl_driver.driver.name = "pinctrl-test";
    cons_driver.driver.name = "pinctrl-cons";
    ret = __platform_driver_register(&ctl_driver, THIS_MODULE);
    if (ret)
        goto out_maps;
    ret = __platform_driver_register(&cons_driver, THIS_MODULE);
    if (ret)
        goto out_ctl;
    return 0;

out_ctl:
    platform_driver_unregister(&ctl_driver);
out_maps:
    pinctrl_unregister_map(test_maps);
    return ret;
}

void pinctrl_test_exit(void)
{
    platform_driver_unregister(&cons_driver);
    platform_driver_unregister(&ctl_driver);
    pinctrl_unregister_map(test_maps);
}

} // namespace

module_init(pinctrl_test_init);
module_exit(pinctrl_test_exit);
