// Stand-ins for the GPIO library until it is linked in.
#include <tovix/gpio/consumer.h>

extern "C" {
struct gpio_desc *gpio_to_desc(unsigned) { return nullptr; } // SCAFFOLD
void gpiod_set_raw_value(struct gpio_desc *, int) {}         // SCAFFOLD
}
