// Transport classes: classes whose companion devices (attribute
// containers) are set up, added, configured, removed and destroyed in step
// with the device they describe.  An anonymous transport class only calls
// back and makes no companion.
#pragma once

#include <tovix/attribute_container.h>
#include <tovix/bug.h>
#include <tovix/compiler.h>
#include <tovix/device.h>

struct transport_class {
    struct class_ class_;
    int (*setup)(struct transport_class *tclass, struct device *dev, struct device *classdev);
    int (*configure)(struct transport_class *tclass, struct device *dev, struct device *classdev);
    int (*remove)(struct transport_class *tclass, struct device *dev, struct device *classdev);
};

struct anon_transport_class {
    struct transport_class tclass;
    struct attribute_container container;
};

struct transport_container {
    struct attribute_container ac;
    const struct attribute_group *statistics;
};

static inline struct transport_container *attribute_container_to_transport_container(struct attribute_container *x)
{
    return container_of(x, struct transport_container, ac);
}

extern "C" {
int transport_class_register(struct transport_class *tclass);
void transport_class_unregister(struct transport_class *tclass);
int anon_transport_class_register(struct anon_transport_class *atc);
void anon_transport_class_unregister(struct anon_transport_class *atc);
void transport_setup_device(struct device *dev);
int transport_add_device(struct device *dev);
void transport_configure_device(struct device *dev);
void transport_remove_device(struct device *dev);
void transport_destroy_device(struct device *dev);
}

static inline void transport_register_device(struct device *dev)
{
    transport_setup_device(dev);
    transport_add_device(dev);
}

static inline void transport_unregister_device(struct device *dev)
{
    transport_remove_device(dev);
    transport_destroy_device(dev);
}

static inline int transport_container_register(struct transport_container *tc)
{
    return attribute_container_register(&tc->ac);
}

static inline void transport_container_unregister(struct transport_container *tc)
{
    if (unlikely(attribute_container_unregister(&tc->ac)))
        BUG();
}
