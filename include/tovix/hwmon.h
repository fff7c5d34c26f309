// The hardware-monitoring class "hwmon": each sensor chip gets a class
// device "hwmon%d" (lowest free number first) under which its driver
// publishes its sensor attributes, with a read-only "name" when the chip
// has a name.  Names are what user-space tools key their configuration
// on, so a name may not be empty nor hold '-', '*' or white space.
#pragma once

#include <tovix/types.h>

struct device;
struct attribute_group;

extern "C" {
// ---- drivers/hwmon/hwmon.cpp
// The class device, or -EINVAL for a refused name, -ENOMEM, or the
// registration's error.
struct device *hwmon_device_register_with_groups(struct device *dev, const char *name, void *drvdata,
                                                 const struct attribute_group **groups);
// No name, no data, no groups.
struct device *hwmon_device_register(struct device *dev);
void hwmon_device_unregister(struct device *dev);
// Released with `dev`; -EINVAL without a parent, -ENOMEM.
struct device *devm_hwmon_device_register_with_groups(struct device *dev, const char *name, void *drvdata,
                                                      const struct attribute_group **groups);
// Releases the managed registration whose class device is `dev` (found
// among its parent's managed resources); a warning when there is none.
void devm_hwmon_device_unregister(struct device *dev);
}
