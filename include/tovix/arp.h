// ARP: the IPv4 instance of the neighbour engine.  `arp_tbl` keys entries
// by the IPv4 address in network order; the helpers below are the fast
// lookups the output and route code use, and the senders interface
// addresses use for gratuitous ARP.
#pragma once

#include <tovix/neighbour.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/types.h>
#include <uapi/tovix/if_arp.h>

struct net;

extern "C" {

extern struct neigh_table arp_tbl;

void arp_init(void);
int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir);
int arp_find(unsigned char *haddr, struct sk_buff *skb);
int arp_ioctl(struct net *net, unsigned int cmd, void __user *arg);
void arp_ifdown(struct net_device *dev);
struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
                           const unsigned char *dest_hw, const unsigned char *src_hw,
                           const unsigned char *target_hw);
void arp_xmit(struct sk_buff *skb);
void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
              const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw);

} // extern "C"

// The ARP header of a received or built frame.
static inline struct arphdr *arp_hdr(const struct sk_buff *skb) { return (struct arphdr *)skb_network_header(skb); }

static inline int arp_hdr_len(const struct net_device *dev)
{
    if (dev->type == ARPHRD_IEEE1394)
        return (int)sizeof(struct arphdr) + dev->addr_len + sizeof(u32) * 2;
    return (int)sizeof(struct arphdr) + (dev->addr_len + (int)sizeof(u32)) * 2;
}

static inline u32 arp_hashfn(u32 key, const struct net_device *dev, u32 hash_rnd)
{
    u32 val = key ^ (u32)(unsigned long)dev;
    return val * hash_rnd;
}

// Finds the entry for `key` on `dev` without taking a reference: for
// callers inside rcu_read_lock_bh().
static inline struct neighbour *__ipv4_neigh_lookup_noref(struct net_device *dev, u32 key)
{
    struct neigh_hash_table *nht = rcu_dereference(arp_tbl.nht);
    u32 hash_val = arp_hashfn(key, dev, nht->hash_rnd[0]) >> (32 - nht->hash_shift);
    for (struct neighbour *n = rcu_dereference(nht->hash_buckets[hash_val]); n; n = rcu_dereference(n->next)) {
        if (n->dev == dev && *(const u32 *)n->primary_key == key)
            return n;
    }
    return nullptr;
}

// The same with a reference, or NULL.
static inline struct neighbour *__ipv4_neigh_lookup(struct net_device *dev, u32 key)
{
    rcu_read_lock_bh();
    struct neighbour *n = __ipv4_neigh_lookup_noref(dev, key);
    if (n && !atomic_inc_not_zero(&n->refcnt))
        n = nullptr;
    rcu_read_unlock_bh();
    return n;
}
