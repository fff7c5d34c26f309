// FDDI devices for drivers: set-up defaults, allocation with the
// "fddi%d" pattern, the header operations, the receive classifier and the
// MTU range.
#pragma once

#include <tovix/netdevice.h>
#include <uapi/tovix/if_fddi.h>

extern "C" {

extern const struct header_ops fddi_header_ops;

void fddi_setup(struct net_device *dev);
struct net_device *alloc_fddidev(int sizeof_priv);
int fddi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
                const void *saddr, unsigned int len);
int fddi_rebuild_header(struct sk_buff *skb);
__be16 fddi_type_trans(struct sk_buff *skb, struct net_device *dev);
int fddi_change_mtu(struct net_device *dev, int new_mtu);

} // extern "C"
