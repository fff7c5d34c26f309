// Stand-ins for the GPIO library's lookups until its code is merged.
#include <tovix/export.h>
#include <tovix/gpio/consumer.h>

extern "C" {
struct gpio_desc *gpio_to_desc(unsigned gpio) { (void)gpio; return nullptr; } // SCAFFOLD
struct gpio_chip *gpiod_to_chip(const struct gpio_desc *desc) { (void)desc; return nullptr; } // SCAFFOLD
}
