// What the pin-control files share among themselves and with the test
// suites: the global lists and the debugfs show functions.
#pragma once

#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/pinctrl/consumer.h>
#include <tovix/pinctrl/machine.h>
#include <tovix/pinctrl/pinctrl.h>

struct seq_file;

extern "C" {
extern struct mutex pinctrldev_list_mutex;
extern struct list_head pinctrldev_list;
extern struct mutex pinctrl_list_mutex;
extern struct list_head pinctrl_list;
extern struct mutex pinctrl_maps_mutex;
extern struct list_head pinctrl_maps;
extern bool pinctrl_dummy_state;

struct pinctrl_gpio_range *pinctrl_get_device_gpio_range(unsigned gpio, struct pinctrl_dev **outdev);

// The debugfs files' contents; the file's data is the controller for the
// per-controller ones.
int pinctrl_devices_show(struct seq_file *s, void *what);
int pinctrl_maps_show(struct seq_file *s, void *what);
int pinctrl_show(struct seq_file *s, void *what);
int pinctrl_pins_show(struct seq_file *s, void *what);
int pinctrl_groups_show(struct seq_file *s, void *what);
int pinctrl_gpioranges_show(struct seq_file *s, void *what);
}
