// The power capping class: a uniform sysfs tree for drivers of
// power-limiting hardware.  A control type (one per kind of mechanism)
// holds a hierarchy of power zones; each zone offers its readings and up
// to POWERCAP_CONSTRAINTS_MAX numbered constraints (a power limit over a
// time window).  The class only registers and parses: every value comes
// from, and every setting goes to, the driver's operation tables.
//
// A record the caller supplies stays the caller's and comes back through
// its ops' release; a record the class allocates is freed by the class.
#pragma once

#include <tovix/device.h>
#include <tovix/idr.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/types.h>

constexpr int POWERCAP_CONSTRAINTS_MAX = 10;

struct powercap_control_type;
struct powercap_zone;

struct powercap_control_type_ops {
    int (*set_enable)(struct powercap_control_type *control_type, bool mode);
    int (*get_enable)(struct powercap_control_type *control_type, bool *mode);
    int (*release)(struct powercap_control_type *control_type);
};

struct powercap_control_type {
    struct device dev;
    struct idr idr;      // ids of the top-level zones
    int nr_zones;        // under lock
    const struct powercap_control_type_ops *ops;
    struct mutex lock;   // zone registration under this type
    bool allocated;
    struct list_head node;
};

struct powercap_zone_ops {
    int (*get_max_energy_range_uj)(struct powercap_zone *zone, u64 *val);
    int (*get_energy_uj)(struct powercap_zone *zone, u64 *val);
    int (*reset_energy_uj)(struct powercap_zone *zone);
    int (*get_max_power_range_uw)(struct powercap_zone *zone, u64 *val);
    int (*get_power_uw)(struct powercap_zone *zone, u64 *val);
    int (*set_enable)(struct powercap_zone *zone, bool mode);
    int (*get_enable)(struct powercap_zone *zone, bool *mode);
    int (*release)(struct powercap_zone *zone);
};

struct powercap_zone_constraint_ops {
    int (*set_power_limit_uw)(struct powercap_zone *zone, int id, u64 power_uw);
    int (*get_power_limit_uw)(struct powercap_zone *zone, int id, u64 *power_uw);
    int (*set_time_window_us)(struct powercap_zone *zone, int id, u64 window_us);
    int (*get_time_window_us)(struct powercap_zone *zone, int id, u64 *window_us);
    int (*get_max_power_uw)(struct powercap_zone *zone, int id, u64 *power_uw);
    int (*get_min_power_uw)(struct powercap_zone *zone, int id, u64 *power_uw);
    int (*get_max_time_window_us)(struct powercap_zone *zone, int id, u64 *window_us);
    int (*get_min_time_window_us)(struct powercap_zone *zone, int id, u64 *window_us);
    const char *(*get_name)(struct powercap_zone *zone, int id);
};

struct powercap_zone_constraint {
    int id;
    struct powercap_zone *power_zone;
    const struct powercap_zone_constraint_ops *ops;
};

struct powercap_zone {
    int id;                 // among its siblings
    char *name;             // private copy
    void *control_type_inst;
    const struct powercap_zone_ops *ops;
    struct device dev;      // parent: the parent zone or the control type
    int const_id_cnt;       // constraints registered
    struct idr idr;         // ids of the child zones
    struct idr *parent_idr; // where this zone's id came from
    void *private_data;     // the driver's
    struct attribute **zone_dev_attrs;
    int zone_attr_count;
    struct attribute_group dev_zone_attr_group;
    const struct attribute_group *dev_attr_groups[2]; // one group, then null
    bool allocated;
    struct powercap_zone_constraint *constraints;
};

static inline void *powercap_get_zone_data(struct powercap_zone *power_zone)
{
    return power_zone ? power_zone->private_data : nullptr;
}

static inline void powercap_set_zone_data(struct powercap_zone *power_zone, void *pdata)
{
    if (power_zone)
        power_zone->private_data = pdata;
}

extern "C" {

// The control type, or an error pointer (-EINVAL, -ENOMEM, the device's).
struct powercap_control_type *powercap_register_control_type(struct powercap_control_type *control_type,
                                                             const char *name,
                                                             const struct powercap_control_type_ops *ops);
// 0; -EINVAL while zones remain; -ENODEV when it is not registered.
int powercap_unregister_control_type(struct powercap_control_type *instance);
// The zone, or an error pointer.  parent NULL: a top-level zone.
struct powercap_zone *powercap_register_zone(struct powercap_zone *power_zone,
                                             struct powercap_control_type *control_type, const char *name,
                                             struct powercap_zone *parent, const struct powercap_zone_ops *ops,
                                             int nr_constraints,
                                             const struct powercap_zone_constraint_ops *const_ops);
int powercap_unregister_zone(struct powercap_control_type *control_type, struct powercap_zone *power_zone);

} // extern "C"
