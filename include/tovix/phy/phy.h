// Generic PHYs: a transceiver driver creates PHY devices (class "phy")
// with a small operations table; controller drivers find theirs by
// consumer device name and port name and initialise and power it with
// reference counts and runtime PM.  There is no firmware-tree lookup:
// those entry points answer -ENODEV.  Everything here may sleep.
#pragma once

#include <tovix/device.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/types.h>

struct module;
struct phy;
struct of_phandle_args;

struct phy_ops {
    int (*init)(struct phy *phy);
    int (*exit)(struct phy *phy);
    int (*power_on)(struct phy *phy);
    int (*power_off)(struct phy *phy);
    struct module *owner;
};

struct phy_attrs {
    u32 bus_width;
};

// Which consumer device uses the PHY, and for which of its ports.
struct phy_consumer {
    const char *dev_name;
    const char *port;
};

struct phy_init_data {
    unsigned int num_consumers;
    struct phy_consumer *consumers;
};

struct phy {
    struct device dev; // "phy-<parent>.<id>", class "phy"
    int id;
    const struct phy_ops *ops;
    struct phy_init_data *init_data;
    struct mutex mutex; // the counts and the calls into ops
    int init_count;
    int power_count;
    struct phy_attrs attrs;
};

struct phy_provider {
    struct device *dev;
    struct module *owner;
    struct list_head list; // in phy_provider_list
    struct phy *(*of_xlate)(struct device *dev, struct of_phandle_args *args);
};

#define to_phy(d) container_of((d), struct phy, dev)

static inline void phy_set_drvdata(struct phy *phy, void *data) { dev_set_drvdata(&phy->dev, data); }
static inline void *phy_get_drvdata(struct phy *phy) { return dev_get_drvdata(&phy->dev); }
static inline int phy_get_bus_width(struct phy *phy) { return phy->attrs.bus_width; }
static inline void phy_set_bus_width(struct phy *phy, int bus_width) { phy->attrs.bus_width = bus_width; }

extern "C" {
int phy_pm_runtime_get(struct phy *phy);
int phy_pm_runtime_get_sync(struct phy *phy);
int phy_pm_runtime_put(struct phy *phy);
int phy_pm_runtime_put_sync(struct phy *phy);
void phy_pm_runtime_allow(struct phy *phy);
void phy_pm_runtime_forbid(struct phy *phy);
int phy_init(struct phy *phy);
int phy_exit(struct phy *phy);
int phy_power_on(struct phy *phy);
int phy_power_off(struct phy *phy);

struct phy *phy_get(struct device *dev, const char *string);
struct phy *phy_optional_get(struct device *dev, const char *string);
struct phy *devm_phy_get(struct device *dev, const char *string);
struct phy *devm_phy_optional_get(struct device *dev, const char *string);
struct phy *of_phy_get(struct device_node *np, const char *con_id);
struct phy *devm_of_phy_get(struct device *dev, struct device_node *np, const char *con_id);
void phy_put(struct phy *phy);
void devm_phy_put(struct device *dev, struct phy *phy);
struct phy *of_phy_simple_xlate(struct device *dev, struct of_phandle_args *args);

struct phy *phy_create(struct device *dev, const struct phy_ops *ops, struct phy_init_data *init_data);
struct phy *devm_phy_create(struct device *dev, const struct phy_ops *ops, struct phy_init_data *init_data);
void phy_destroy(struct phy *phy);
void devm_phy_destroy(struct device *dev, struct phy *phy);

struct phy_provider *__of_phy_provider_register(struct device *dev, struct module *owner,
                                                struct phy *(*of_xlate)(struct device *dev,
                                                                        struct of_phandle_args *args));
struct phy_provider *__devm_of_phy_provider_register(struct device *dev, struct module *owner,
                                                     struct phy *(*of_xlate)(struct device *dev,
                                                                             struct of_phandle_args *args));
void of_phy_provider_unregister(struct phy_provider *phy_provider);
void devm_of_phy_provider_unregister(struct device *dev, struct phy_provider *phy_provider);
}

#define of_phy_provider_register(dev, xlate) __of_phy_provider_register((dev), THIS_MODULE, (xlate))
#define devm_of_phy_provider_register(dev, xlate) __devm_of_phy_provider_register((dev), THIS_MODULE, (xlate))
