// What the GPIO library and its ACPI binding share, and nobody else.
#pragma once

#include <tovix/gpio/driver.h>

struct device;

struct acpi_gpio_info {
    bool gpioint;
    bool active_low;
};

extern "C" {

// Without an ACPI companion these do nothing.
void acpi_gpiochip_add(struct gpio_chip *chip);
void acpi_gpiochip_remove(struct gpio_chip *chip);
// The `index`-th GpioIo or GpioInt resource of the device's _CRS, counted
// together from 0.
struct gpio_desc *acpi_get_gpiod_by_index(struct device *dev, int index, struct acpi_gpio_info *info);

} // extern "C"
