// Stand-ins for the pin controller core, until its own code is merged.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/pinctrl/pinctrl.h>

extern "C" {

// SCAFFOLD
struct pinctrl_dev *pinctrl_find_and_add_gpio_range(const char *, struct pinctrl_gpio_range *)
{
    return static_cast<struct pinctrl_dev *>(ERR_PTR(-EPROBE_DEFER)); // SCAFFOLD
}
// SCAFFOLD
int pinctrl_get_group_pins(struct pinctrl_dev *, const char *, const unsigned **, unsigned *) { return -EINVAL; } // SCAFFOLD
// SCAFFOLD
void pinctrl_add_gpio_range(struct pinctrl_dev *, struct pinctrl_gpio_range *) {} // SCAFFOLD
// SCAFFOLD
void pinctrl_remove_gpio_range(struct pinctrl_dev *, struct pinctrl_gpio_range *) {} // SCAFFOLD

} // extern "C"
