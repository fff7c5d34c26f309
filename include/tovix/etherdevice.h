// Ethernet-like devices: set-up defaults, allocation, header operations and
// the receive classifier drivers call on every frame.
#pragma once

#include <tovix/bug.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <uapi/tovix/if_ether.h>

extern "C" {

extern const struct header_ops eth_header_ops;

void ether_setup(struct net_device *dev);
struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
               const void *saddr, unsigned int len);
int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr);
int eth_rebuild_header(struct sk_buff *skb);
int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, u16 type);
void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
int eth_prepare_mac_addr_change(struct net_device *dev, void *p);
void eth_commit_mac_addr_change(struct net_device *dev, void *p);
int eth_mac_addr(struct net_device *dev, void *p);
int eth_change_mtu(struct net_device *dev, int new_mtu);
int eth_validate_addr(struct net_device *dev);
u16 eth_type_trans(struct sk_buff *skb, struct net_device *dev); // network order
// The type of a frame whose type field is a length (802.3 or 802.2).
u16 eth_type_trans_length(const struct sk_buff *skb);
ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len);

} // extern "C"

static inline struct net_device *alloc_etherdev(int sizeof_priv) { return alloc_etherdev_mqs(sizeof_priv, 1, 1); }

static inline bool is_zero_ether_addr(const u8 *a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }
static inline bool is_multicast_ether_addr(const u8 *a) { return a[0] & 1; }
static inline bool is_broadcast_ether_addr(const u8 *a) { return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xff; }
static inline bool is_unicast_ether_addr(const u8 *a) { return !is_multicast_ether_addr(a); }
static inline bool is_valid_ether_addr(const u8 *a) { return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a); }
// A word and a half-word compared rather than a call to memcmp: every
// received frame's destination goes through here.
static inline bool ether_addr_equal(const u8 *a, const u8 *b)
{
    u32 a0, b0;
    u16 a1, b1;
    __builtin_memcpy(&a0, a, 4);
    __builtin_memcpy(&b0, b, 4);
    __builtin_memcpy(&a1, a + 4, 2);
    __builtin_memcpy(&b1, b + 4, 2);
    return ((a0 ^ b0) | (u32)(a1 ^ b1)) == 0;
}
static inline void eth_zero_addr(u8 *a) { memset(a, 0, ETH_ALEN); }
static inline void eth_broadcast_addr(u8 *a) { memset(a, 0xff, ETH_ALEN); }

// eth_type_trans in line, for a driver that hands every frame straight on
// (lo): sets the MAC header, pulls the Ethernet header, classifies the
// destination and gives the protocol, network order.
static __always_inline u16 __eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
    skb->dev = dev;
    skb_reset_mac_header(skb);
    // The length is checked here already: only the paged-data limit of
    // skb_pull is left to keep, without the call.
    if (skb->len >= ETH_HLEN) {
        BUG_ON(skb->len - ETH_HLEN < skb->data_len);
        __skb_pull(skb, ETH_HLEN);
    }
    const struct ethhdr *eth = (const struct ethhdr *)skb_mac_header(skb);
    if (is_multicast_ether_addr(eth->h_dest)) {
        if (ether_addr_equal(eth->h_dest, dev->broadcast))
            skb->pkt_type = PKT_TYPE_BROADCAST;
        else
            skb->pkt_type = PKT_TYPE_MULTICAST;
    } else if (!ether_addr_equal(eth->h_dest, dev->dev_addr)) {
        skb->pkt_type = PKT_TYPE_OTHERHOST;
    }
    // A type, not a length, when its high byte (the first, in network
    // order) is at least that of 0x0600.
    static_assert((ETH_P_802_3_MIN & 0xff) == 0);
    if (likely(((const u8 *)&eth->h_proto)[0] >= ETH_P_802_3_MIN >> 8))
        return eth->h_proto;
    return eth_type_trans_length(skb);
}
