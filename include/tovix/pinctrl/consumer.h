// Pin control for consumer devices: a reference-counted handle per device
// holding its named states, built from the map tables; selecting a state
// applies its settings in order.  Everything here may sleep.
#pragma once

#include <tovix/list.h>

struct device;

#define PINCTRL_STATE_DEFAULT "default"
#define PINCTRL_STATE_IDLE "idle"
#define PINCTRL_STATE_SLEEP "sleep"

struct pinctrl_dev;

struct pinctrl_setting_mux {
    unsigned group;
    unsigned func;
};

struct pinctrl_setting_configs {
    unsigned group_or_pin;
    unsigned long *configs;
    unsigned num_configs;
};

struct pinctrl_setting {
    struct list_head node;
    int type; // enum pinctrl_map_type
    struct pinctrl_dev *pctldev;
    const char *dev_name;
    union {
        struct pinctrl_setting_mux mux;
        struct pinctrl_setting_configs configs;
    } data;
};

struct pinctrl_state {
    struct list_head node;
    const char *name;
    struct list_head settings;
};

// A consumer device's handle.
struct pinctrl {
    struct list_head node; // in pinctrl_list
    struct device *dev;
    struct list_head states;
    struct pinctrl_state *state; // current, or none
    struct list_head dt_maps;
    int users;
};

extern "C" {
struct pinctrl *pinctrl_get(struct device *dev);
void pinctrl_put(struct pinctrl *p);
struct pinctrl *devm_pinctrl_get(struct device *dev);
void devm_pinctrl_put(struct pinctrl *p);
struct pinctrl_state *pinctrl_lookup_state(struct pinctrl *p, const char *name);
int pinctrl_select_state(struct pinctrl *p, struct pinctrl_state *state);
int pinctrl_pm_select_default_state(struct device *dev);
int pinctrl_pm_select_sleep_state(struct device *dev);
int pinctrl_pm_select_idle_state(struct device *dev);

// GPIO numbers routed through a controller that covers them.
int pinctrl_request_gpio(unsigned gpio);
void pinctrl_free_gpio(unsigned gpio);
int pinctrl_gpio_direction_input(unsigned gpio);
int pinctrl_gpio_direction_output(unsigned gpio);
}
