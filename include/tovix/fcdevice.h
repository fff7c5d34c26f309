// Fibre Channel devices for drivers: set-up defaults, allocation with the
// "fc%d" pattern and the header operations.
#pragma once

#include <tovix/netdevice.h>
#include <uapi/tovix/if_fc.h>

extern "C" {

extern const struct header_ops fc_header_ops;

void fc_setup(struct net_device *dev);
struct net_device *alloc_fcdev(int sizeof_priv);
int fc_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
              const void *saddr, unsigned int len);
int fc_rebuild_header(struct sk_buff *skb);

} // extern "C"
