// The ISA bus: cards cannot be enumerated, so a driver says how many it
// will look for and the bus makes that many candidates (named
// "DRIVER.ID"); the driver's match decides which are really there, and
// only those stay, under /sys/devices/isa.
#pragma once

#include <tovix/device.h>

struct isa_driver {
    int (*match)(struct device *dev, unsigned int id);
    int (*probe)(struct device *dev, unsigned int id);
    int (*remove)(struct device *dev, unsigned int id);
    void (*shutdown)(struct device *dev, unsigned int id);
    int (*suspend)(struct device *dev, unsigned int id, pm_message_t state);
    int (*resume)(struct device *dev, unsigned int id);
    struct device_driver driver;
    struct device *devices; // the kept ones, newest first
};

// A candidate, and once kept, a card.
struct isa_dev {
    struct device dev;
    struct device *next; // the next kept device of the same driver
    unsigned int id;     // 0 to n-1
};

static inline struct isa_dev *to_isa_dev(struct device *dev) { return container_of(dev, struct isa_dev, dev); }

#define to_isa_driver(x) container_of((x), struct isa_driver, driver)

extern "C" {
extern struct bus_type isa_bus_type;
// 0 when at least one card was found, -ENODEV when none, or an error.
int isa_register_driver(struct isa_driver *driver, unsigned int ndev);
void isa_unregister_driver(struct isa_driver *driver);
}
