// The pin states the device core binds for a device before its driver
// probes (the device's pins field; a managed record).
#pragma once

struct pinctrl;
struct pinctrl_state;
struct device;

struct dev_pin_info {
    struct pinctrl *p;
    struct pinctrl_state *default_state;
    struct pinctrl_state *sleep_state;
    struct pinctrl_state *idle_state;
};

extern "C" {
// 0, or -EPROBE_DEFER: pin problems other than deferral never stop a probe.
int pinctrl_bind_pins(struct device *dev);
}
