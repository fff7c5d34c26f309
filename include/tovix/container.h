// Container devices: devices that group others (made from the firmware's
// container objects) and go offline as a whole, on the "container" bus.
#pragma once

#include <tovix/device.h>

struct container_dev {
    struct device dev;
    // Decides whether the container may go offline; none: it may.
    int (*offline)(struct container_dev *cdev);
};

static inline struct container_dev *to_container_dev(struct device *dev)
{
    return container_of(dev, struct container_dev, dev);
}

extern "C" {
extern struct bus_type container_subsys;
}
