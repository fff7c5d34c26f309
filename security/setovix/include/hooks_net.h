// The network hooks that the socket and packet files share and that the
// kernel suites drive with crafted packets.
#pragma once

#include <tovix/atomic.h>
#include <tovix/types.h>

struct common_audit_data;
struct net_device;
struct sk_buff;
struct sock;
struct zk_hook_ops;

extern "C" {

// Packet-marking rules using this module's labels; non-zero turns mark
// labels on.
extern atomic_t setovix_secmark_refcount;

// The packet's peer label (from IPsec) into *sid; 0 or -EACCES.
int setovix_skb_peerlbl_sid(struct sk_buff *skb, u16 family, u32 *sid);

// Socket receive check of IPv4 and IPv6 socks; 0 or the refusal.
int setovix_socket_sock_rcv_skb(struct sock *sk, struct sk_buff *skb);

// The packet-filter hooks: ZK_ACCEPT, ZK_DROP, or ZK_DROP with
// ECONNREFUSED in the upper 16 bits.
unsigned int setovix_ipv4_forward(const struct zk_hook_ops *ops, struct sk_buff *skb, const struct net_device *in,
                                  const struct net_device *out, int (*okfn)(struct sk_buff *));
unsigned int setovix_ipv4_output(const struct zk_hook_ops *ops, struct sk_buff *skb, const struct net_device *in,
                                 const struct net_device *out, int (*okfn)(struct sk_buff *));
unsigned int setovix_ipv4_postroute(const struct zk_hook_ops *ops, struct sk_buff *skb, const struct net_device *in,
                                    const struct net_device *out, int (*okfn)(struct sk_buff *));
unsigned int setovix_ipv6_forward(const struct zk_hook_ops *ops, struct sk_buff *skb, const struct net_device *in,
                                  const struct net_device *out, int (*okfn)(struct sk_buff *));
unsigned int setovix_ipv6_postroute(const struct zk_hook_ops *ops, struct sk_buff *skb, const struct net_device *in,
                                    const struct net_device *out, int (*okfn)(struct sk_buff *));

} // extern "C"

#include <tovix/rculist.h>

// The node and port caches keep each bucket at `max` entries: a new entry
// goes to the head, and a full bucket gives up its tail (the oldest),
// which the caller frees after a grace period.  Caller holds the cache's
// lock.
static inline struct list_head *stx_bucket_insert(struct list_head *list, unsigned int *size,
                                                  struct list_head *entry, unsigned int max)
{
    struct list_head *evicted = nullptr;
    if (*size >= max) {
        evicted = list->prev;
        list_del_rcu(evicted);
    } else {
        (*size)++;
    }
    list_add_rcu(entry, list);
    return evicted;
}

#include <tovix/string.h>
#include <tovix/tsm_audit.h>

// Network audit data naming `sk` (may be null) and `family`; the caller
// adds addresses, ports and the interface.
static inline void stx_net_audit_init(struct common_audit_data *ad, struct tsm_network_audit *net, struct sock *sk,
                                      u16 family)
{
    memset(net, 0, sizeof(*net));
    memset(ad, 0, sizeof(*ad));
    ad->type = TSM_AUDIT_DATA_NET;
    ad->u.net = net;
    net->sk = sk;
    net->family = family;
}
