// Pin controllers: the provider side of pin control.  A controller driver
// describes its pins and named groups in a pinctrl_desc and registers it;
// the core keeps the pins in a tree keyed by number, maps GPIO number
// ranges onto them and selects the controller's own ("hog") states.
// There is no multiplexing or configuration back end: pmxops and confops
// are carried but never called.  Everything here may sleep.
#pragma once

#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/radix-tree.h>
#include <tovix/types.h>

struct device;
struct module;
struct seq_file;
struct dentry;
struct device_node;
struct gpio_chip;
struct pinctrl;
struct pinctrl_state;
struct pinctrl_dev;
struct pinctrl_map;
struct pinmux_ops;
struct pinconf_ops;

struct pinctrl_pin_desc {
    unsigned number;
    const char *name; // none: the core names it "PIN%u"
    void *drv_data;
};

// A block of GPIO numbers of one chip served by consecutive controller
// pins from pin_base, or by the listed pins when pins is set.
struct pinctrl_gpio_range {
    struct list_head node;
    const char *name;
    unsigned int id;
    unsigned int base;
    unsigned int pin_base;
    unsigned const *pins;
    unsigned int npins;
    struct gpio_chip *gc;
};

// get_groups_count and get_group_name are required; dt_node_to_map needs
// dt_free_map.
struct pinctrl_ops {
    int (*get_groups_count)(struct pinctrl_dev *pctldev);
    const char *(*get_group_name)(struct pinctrl_dev *pctldev, unsigned selector);
    int (*get_group_pins)(struct pinctrl_dev *pctldev, unsigned selector, const unsigned **pins,
                          unsigned *num_pins);
    void (*pin_dbg_show)(struct pinctrl_dev *pctldev, struct seq_file *s, unsigned offset);
    int (*dt_node_to_map)(struct pinctrl_dev *pctldev, struct device_node *np_config, struct pinctrl_map **map,
                          unsigned *num_maps);
    void (*dt_free_map)(struct pinctrl_dev *pctldev, struct pinctrl_map *map, unsigned num_maps);
};

struct pinctrl_desc {
    const char *name;
    const struct pinctrl_pin_desc *pins;
    unsigned int npins;
    const struct pinctrl_ops *pctlops;
    const struct pinmux_ops *pmxops;
    const struct pinconf_ops *confops;
    struct module *owner;
};

// One registered controller; owned by the core.
struct pinctrl_dev {
    struct list_head node; // in pinctrldev_list
    struct pinctrl_desc *desc;
    struct radix_tree_root pin_desc_tree; // pin number -> pin_desc
    struct list_head gpio_ranges;
    struct device *dev;
    struct module *owner;
    void *driver_data;
    struct pinctrl *p; // the controller's own handle
    struct pinctrl_state *hog_default;
    struct pinctrl_state *hog_sleep;
    struct mutex mutex; // pins and GPIO ranges
    struct dentry *device_root;
};

struct pin_desc {
    struct pinctrl_dev *pctldev;
    const char *name;
    bool dynamic_name; // generated, and owned by the core
};

extern "C" {
struct pinctrl_dev *pinctrl_register(struct pinctrl_desc *pctldesc, struct device *dev, void *driver_data);
void pinctrl_unregister(struct pinctrl_dev *pctldev);
const char *pinctrl_dev_get_name(struct pinctrl_dev *pctldev);
const char *pinctrl_dev_get_devname(struct pinctrl_dev *pctldev);
void *pinctrl_dev_get_drvdata(struct pinctrl_dev *pctldev);
int pinctrl_force_sleep(struct pinctrl_dev *pctldev);
int pinctrl_force_default(struct pinctrl_dev *pctldev);

int pin_get_from_name(struct pinctrl_dev *pctldev, const char *name);
const char *pin_get_name(struct pinctrl_dev *pctldev, const unsigned pin);
bool pin_is_valid(struct pinctrl_dev *pctldev, int pin);
struct pin_desc *pin_desc_get(struct pinctrl_dev *pctldev, unsigned int pin);
int pinctrl_get_group_selector(struct pinctrl_dev *pctldev, const char *pin_group);
int pinctrl_get_group_pins(struct pinctrl_dev *pctldev, const char *pin_group, const unsigned **pins,
                           unsigned *num_pins);
struct pinctrl_dev *get_pinctrl_dev_from_devname(const char *dev_name);
struct pinctrl_dev *get_pinctrl_dev_from_of_node(struct device_node *np);

void pinctrl_add_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range);
void pinctrl_add_gpio_ranges(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *ranges, unsigned nranges);
void pinctrl_remove_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range);
struct pinctrl_dev *pinctrl_find_and_add_gpio_range(const char *devname, struct pinctrl_gpio_range *range);
struct pinctrl_gpio_range *pinctrl_find_gpio_range_from_pin(struct pinctrl_dev *pctldev, unsigned int pin);

// Helpers for controllers that build map tables at run time.
int pinctrl_utils_reserve_map(struct pinctrl_dev *pctldev, struct pinctrl_map **map, unsigned *reserved_maps,
                              unsigned *num_maps, unsigned reserve);
int pinctrl_utils_add_map_mux(struct pinctrl_dev *pctldev, struct pinctrl_map **map, unsigned *reserved_maps,
                              unsigned *num_maps, const char *group, const char *function);
int pinctrl_utils_add_map_configs(struct pinctrl_dev *pctldev, struct pinctrl_map **map, unsigned *reserved_maps,
                                  unsigned *num_maps, const char *group, unsigned long *configs,
                                  unsigned num_configs, int type);
int pinctrl_utils_add_config(struct pinctrl_dev *pctldev, unsigned long **configs, unsigned *num_configs,
                             unsigned long config);
void pinctrl_utils_dt_free_map(struct pinctrl_dev *pctldev, struct pinctrl_map *map, unsigned num_maps);
}
