// GPIO lines by global number: the integer forms convert to descriptors
// and forward (tovix/gpio/consumer.h).  There is no export to user space.
#pragma once

#include <tovix/gpio/consumer.h>
#include <tovix/gpio/driver.h>

struct device;

// Flags of gpio_request_one.
#define GPIO_REQ_INPUT 0x01u
#define GPIO_REQ_OUTPUT 0x00u
#define GPIO_REQ_START_HIGH 0x02u
#define GPIO_REQ_START_LOW 0x00u
#define GPIO_REQ_OPEN_DRAIN 0x08u
#define GPIO_REQ_OPEN_SOURCE 0x10u
#define GPIO_REQ_EXPORT 0x20u // not available: the request fails with -ENOSYS

// One entry of a request array.
struct gpio {
    unsigned gpio;
    u32 flags;
    const char *label;
};

static inline bool gpio_is_valid(int number) { return number >= 0 && number < ARCH_NR_GPIOS; }

extern "C" {

int gpio_request(unsigned gpio, const char *label);
void gpio_free(unsigned gpio);
int gpio_request_one(unsigned gpio, unsigned long flags, const char *label);
int gpio_request_array(const struct gpio *array, size_t num);
void gpio_free_array(const struct gpio *array, size_t num);

int devm_gpio_request(struct device *dev, unsigned gpio, const char *label);
int devm_gpio_request_one(struct device *dev, unsigned gpio, unsigned long flags, const char *label);
void devm_gpio_free(struct device *dev, unsigned int gpio);

} // extern "C"

static inline int gpio_direction_input(unsigned gpio) { return gpiod_direction_input(gpio_to_desc(gpio)); }
static inline int gpio_direction_output(unsigned gpio, int value)
{
    return gpiod_direction_output_raw(gpio_to_desc(gpio), value);
}
static inline int gpio_set_debounce(unsigned gpio, unsigned debounce)
{
    return gpiod_set_debounce(gpio_to_desc(gpio), debounce);
}
static inline int gpio_get_value_cansleep(unsigned gpio) { return gpiod_get_raw_value_cansleep(gpio_to_desc(gpio)); }
static inline void gpio_set_value_cansleep(unsigned gpio, int value)
{
    gpiod_set_raw_value_cansleep(gpio_to_desc(gpio), value);
}
static inline int __gpio_get_value(unsigned gpio) { return gpiod_get_raw_value(gpio_to_desc(gpio)); }
static inline void __gpio_set_value(unsigned gpio, int value) { gpiod_set_raw_value(gpio_to_desc(gpio), value); }
static inline int gpio_get_value(unsigned gpio) { return __gpio_get_value(gpio); }
static inline void gpio_set_value(unsigned gpio, int value) { __gpio_set_value(gpio, value); }
static inline int gpio_cansleep(unsigned gpio) { return gpiod_cansleep(gpio_to_desc(gpio)); }
static inline int gpio_to_irq(unsigned gpio) { return gpiod_to_irq(gpio_to_desc(gpio)); }
