// Bridge port settings in routing netlink link messages of family 7: the
// attributes nested in IFLA_AF_SPEC and the values of IFLA_BRIDGE_FLAGS,
// which say who handles a request (the port's bridge, the device itself,
// or both).
#pragma once

#include <tovix/types.h>

enum {
    IFLA_BRIDGE_FLAGS = 0,     // u16: BRIDGE_FLAGS_*
    IFLA_BRIDGE_MODE = 1,      // u16: the port's forwarding mode
    IFLA_BRIDGE_VLAN_INFO = 2, // the bridge's own
    __IFLA_BRIDGE_MAX
};
#define IFLA_BRIDGE_MAX (__IFLA_BRIDGE_MAX - 1)

#define BRIDGE_FLAGS_MASTER 1 // the bridge the device is a port of
#define BRIDGE_FLAGS_SELF 2   // the device itself
