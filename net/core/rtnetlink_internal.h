// What the routing netlink files of net/core share among themselves: the
// registries as the link messages read them and the start-up steps.
#pragma once

#include <tovix/netlink.h>
#include <tovix/rtnetlink.h>

extern "C" {

// The per-family link extensions in registration order (RTNL held).
struct list_head *rtnl_af_ops_head(void);
const struct rtnl_af_ops *rtnl_af_lookup(int family);

// Registers the family-0 link handlers (GETLINK, SETLINK, NEWLINK,
// DELLINK), in that order.
void rtnl_link_register_handlers(void);

// The table lookups of the receive path, with family 0 as the fallback
// (msgindex = type - RTM_BASE).
rtnl_doit_func rtnl_get_doit(int family, int msgindex);
rtnl_dumpit_func rtnl_get_dumpit(int family, int msgindex);
rtnl_calcit_func rtnl_get_calcit(int family, int msgindex);

} // extern "C"
