// Component aggregation: a function made of several devices probed apart
// and in any order.  Each part adds itself as a component; the aggregate
// driver adds a master that recognises its components and is bound once
// all are present, and taken down when any one goes.
#pragma once

#include <tovix/device.h>

struct master;

struct component_ops {
    int (*bind)(struct device *comp, struct device *master, void *master_data);
    void (*unbind)(struct device *comp, struct device *master, void *master_data);
};

struct component_master_ops {
    // Non-zero while not every component is there yet.
    int (*add_components)(struct device *master_dev, struct master *master);
    int (*bind)(struct device *master_dev);
    void (*unbind)(struct device *master_dev);
};

extern "C" {
int component_add(struct device *dev, const struct component_ops *ops);
void component_del(struct device *dev, const struct component_ops *ops);
int component_master_add(struct device *dev, const struct component_master_ops *ops);
void component_master_del(struct device *dev, const struct component_master_ops *ops);
// From add_components: the first free component compare() accepts.
int component_master_add_child(struct master *master, int (*compare)(struct device *, void *), void *compare_data);
// From the master's bind and unbind (which run under the aggregation lock).
int component_bind_all(struct device *master_dev, void *master_data);
void component_unbind_all(struct device *master_dev, void *master_data);
}
