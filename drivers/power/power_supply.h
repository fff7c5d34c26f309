// What the power-supply units share and nobody else sees.
#pragma once

#include <tovix/power_supply.h>

struct device;
struct device_type;
struct kobj_uevent_env;

extern struct device_type power_supply_dev_type;

// Attributes (power_supply_sysfs.cpp).
void power_supply_init_attrs(struct device_type *dev_type);
int power_supply_uevent(struct device *dev, struct kobj_uevent_env *env);

// LED triggers (power_supply_leds.cpp).
int power_supply_create_triggers(struct power_supply *psy);
void power_supply_remove_triggers(struct power_supply *psy);
void power_supply_update_leds(struct power_supply *psy);
