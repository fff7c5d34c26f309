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

// Family 7 (bridge): the handlers of entries and ports, and their
// registration.
int rtnl_fdb_add(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_fdb_del(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb);
int rtnl_bridge_getlink(struct sk_buff *skb, struct netlink_callback *cb);
int rtnl_bridge_setlink(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_bridge_dellink(struct sk_buff *skb, struct nlmsghdr *nlh);
// One entry message (RTM_NEWNEIGH or RTM_DELNEIGH) to RTNLGRP_NEIGH.
void rtnl_fdb_notify(struct net_device *dev, const unsigned char *addr, int type);
void rtnl_bridge_register_handlers(void);

// The table lookups of the receive path, with family 0 as the fallback
// (msgindex = type - RTM_BASE).
rtnl_doit_func rtnl_get_doit(int family, int msgindex);
rtnl_dumpit_func rtnl_get_dumpit(int family, int msgindex);
rtnl_calcit_func rtnl_get_calcit(int family, int msgindex);

} // extern "C"
