// HIPPI devices for drivers: set-up defaults, allocation with the "hip%d"
// pattern, the header operations, the receive classifier, the MTU and
// address operations and the neighbour parameters (HIPPI resolves no
// addresses dynamically).
#pragma once

#include <tovix/netdevice.h>
#include <uapi/tovix/if_hippi.h>

struct neigh_parms;

// The first word of a packet's control block on a HIPPI device: the
// destination's I-field, for the driver.
struct hippi_cb {
    __u32 ifield;
};

extern "C" {

extern const struct header_ops hippi_header_ops;

void hippi_setup(struct net_device *dev);
struct net_device *alloc_hippi_dev(int sizeof_priv);
int hippi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
                 const void *saddr, unsigned int len);
int hippi_rebuild_header(struct sk_buff *skb);
__be16 hippi_type_trans(struct sk_buff *skb, struct net_device *dev);
int hippi_change_mtu(struct net_device *dev, int new_mtu);
int hippi_mac_addr(struct net_device *dev, void *p);
int hippi_neigh_setup_dev(struct net_device *dev, struct neigh_parms *p);

} // extern "C"
