// GPIO consumers: lines reached through descriptors.
//
// Raw values are the line level (0 or 1); logical values invert it for
// active-low lines.  The plain get and set calls never sleep and warn on a
// chip that may; the _cansleep calls may sleep.  Every call takes a null
// descriptor (an optional line that nothing describes) and does nothing.
#pragma once

#include <tovix/types.h>

struct device;
struct gpio_desc;
struct gpio_chip;

extern "C" {

struct gpio_desc *gpio_to_desc(unsigned gpio);
int desc_to_gpio(const struct gpio_desc *desc);
struct gpio_chip *gpiod_to_chip(const struct gpio_desc *desc);

int gpiod_request(struct gpio_desc *desc, const char *label);
void gpiod_free(struct gpio_desc *desc);

int gpiod_get_direction(const struct gpio_desc *desc);
int gpiod_direction_input(struct gpio_desc *desc);
int gpiod_direction_output_raw(struct gpio_desc *desc, int value);
int gpiod_direction_output(struct gpio_desc *desc, int value);
int gpiod_set_debounce(struct gpio_desc *desc, unsigned debounce);
int gpiod_is_active_low(const struct gpio_desc *desc);

int gpiod_get_raw_value(const struct gpio_desc *desc);
int gpiod_get_value(const struct gpio_desc *desc);
void gpiod_set_raw_value(struct gpio_desc *desc, int value);
void gpiod_set_value(struct gpio_desc *desc, int value);
int gpiod_get_raw_value_cansleep(const struct gpio_desc *desc);
int gpiod_get_value_cansleep(const struct gpio_desc *desc);
void gpiod_set_raw_value_cansleep(struct gpio_desc *desc, int value);
void gpiod_set_value_cansleep(struct gpio_desc *desc, int value);
int gpiod_cansleep(const struct gpio_desc *desc);

int gpiod_to_irq(const struct gpio_desc *desc);
int gpiod_lock_as_irq(struct gpio_desc *desc);
void gpiod_unlock_as_irq(struct gpio_desc *desc);

// A device's line: ACPI resources first, then the lookup tables.
struct gpio_desc *gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx);
struct gpio_desc *gpiod_get(struct device *dev, const char *con_id);
// As above, with "nothing describes it" (-ENOENT) turned into null.
struct gpio_desc *gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index);
struct gpio_desc *gpiod_get_optional(struct device *dev, const char *con_id);
void gpiod_put(struct gpio_desc *desc);

// Released with the device.
struct gpio_desc *devm_gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx);
struct gpio_desc *devm_gpiod_get(struct device *dev, const char *con_id);
struct gpio_desc *devm_gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index);
struct gpio_desc *devm_gpiod_get_optional(struct device *dev, const char *con_id);
void devm_gpiod_put(struct device *dev, struct gpio_desc *desc);

} // extern "C"
