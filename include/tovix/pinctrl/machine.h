// Map tables: which controller settings each consumer device needs in
// each named state.  Platform code registers tables; the core walks them
// when a device's handle is built.
#pragma once

#include <tovix/list.h>

enum pinctrl_map_type {
    PIN_MAP_TYPE_INVALID = 0,
    PIN_MAP_TYPE_DUMMY_STATE = 1,
    PIN_MAP_TYPE_MUX_GROUP = 2,
    PIN_MAP_TYPE_CONFIGS_PIN = 3,
    PIN_MAP_TYPE_CONFIGS_GROUP = 4,
};

struct pinctrl_map_mux {
    const char *group;
    const char *function;
};

struct pinctrl_map_configs {
    const char *group_or_pin;
    unsigned long *configs;
    unsigned num_configs;
};

struct pinctrl_map {
    const char *dev_name;
    const char *name;
    enum pinctrl_map_type type;
    const char *ctrl_dev_name;
    union {
        struct pinctrl_map_mux mux;
        struct pinctrl_map_configs configs;
    } data;
};

// One registered table, in the global list.
struct pinctrl_maps {
    struct list_head node;
    const struct pinctrl_map *maps;
    unsigned num_maps;
};

extern "C" {
// The table is copied.
int pinctrl_register_mappings(const struct pinctrl_map *maps, unsigned num_maps);
// dup: keep a copy; locked: the caller holds the map-table mutex.
int pinctrl_register_map(const struct pinctrl_map *maps, unsigned num_maps, bool dup, bool locked);
// Removes the first table registered with this array (or a copy of it).
void pinctrl_unregister_map(const struct pinctrl_map *map);
// From now on a state no map defines is an empty state, not -ENODEV.
void pinctrl_provide_dummies(void);
}
