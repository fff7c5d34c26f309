// What the UDP files of both families share inside the stack: the
// socket-head fields the tables use, slot selection, the RCU chain
// walkers, the reference rule of readers, and the multicast batch.
#pragma once

#include <tovix/inet_hashtables.h>
#include <tovix/ipv6.h>
#include <tovix/snmp.h>
#include <tovix/udp.h>

namespace udp_impl {

inline u16 &udp_port_hash(struct sock *sk) { return sk->__sk_common.skc_u16hashes[0]; }
inline u16 &udp_portaddr_hash(struct sock *sk) { return sk->__sk_common.skc_u16hashes[1]; }

inline struct udp_hslot *udp_hashslot(struct udp_table *table, const struct net *net, unsigned num)
{
    return &table->hash[(num + net_hash_mix(net)) & table->mask];
}
inline struct udp_hslot *udp_hashslot2(struct udp_table *table, unsigned hash)
{
    return &table->hash2[hash & table->mask];
}

inline u32 next_pseudo_random32(u32 seed) { return seed * 1664525 + 1013904223; }

// Chain walkers: the primary chain links sk_nulls_node, the secondary one
// skc_portaddr_node.
inline struct sock *sk_of_nulls(struct hlist_nulls_node *n) { return container_of(n, struct sock, sk_nulls_node); }
inline struct sock *sk_of_portaddr(struct hlist_nulls_node *n)
{
    return container_of(n, struct sock, __sk_common.skc_portaddr_node);
}

inline struct hlist_nulls_node *nulls_first(struct hlist_nulls_head *h)
{
    return __atomic_load_n(&h->first, __ATOMIC_ACQUIRE);
}
inline struct hlist_nulls_node *nulls_next(struct hlist_nulls_node *n)
{
    return __atomic_load_n(&n->next, __ATOMIC_ACQUIRE);
}

// A reference on a socket that may be being freed; the hint is the most
// likely count.
inline bool sock_hold_not_zero(struct sock *sk)
{
    int c = 2;
    for (;;) {
        const int old = atomic_cmpxchg(&sk->sk_refcnt, c, c + 1);
        if (old == c)
            return true;
        if (old == 0)
            return false;
        c = old;
    }
}

constexpr int MCAST_STACK = 64;

// Did the datagram arrive over IPv6 (its counters and switches apply).
inline bool udp_skb_is_v6(const struct sk_buff *skb) { return skb->protocol == ETH_P_IPV6_BE; }

inline void udp_rx_stats(struct net *net, int field, bool is_lite, bool v6)
{
    if (v6)
        UDP6_INC_STATS(net, field, is_lite);
    else
        UDP_INC_STATS_BH(net, field, is_lite);
}

} // namespace udp_impl

extern "C" {
// Hands the packet (or copies) to each socket of a batch (references
// held by the caller); `final` gives the packet itself to that one.
void udp_flush_stack(struct sock **stack, unsigned count, struct sk_buff *skb, unsigned final);
// Delivers a multicast or broadcast datagram (consumed) to every socket
// of port `hnum`'s primary slot that `match` admits, in batches under the
// slot's lock, the last receiver getting the packet itself.
int udp_lib_mcast_deliver(struct net *net, struct sk_buff *skb, struct udp_table *table, unsigned hnum,
                          bool (*match)(struct sock *sk, const void *key), const void *key);
}

// Is the IPv6 encapsulation hook on (it never goes off again).
bool udpv6_encap_needed(void);
