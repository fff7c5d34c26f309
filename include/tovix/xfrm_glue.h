// The per-family side of IPsec: the IPv4 and IPv6 glue that the policy
// and state machinery calls through its per-family tables, the receive
// entries and protocol handler chains that feed ESP, AH and IPcomp packets
// into the input loop, UDP encapsulation, the audit records of IPsec
// events and the Mobile IPv6 route-optimisation types.
//
// Handler chains: one per family and protocol (50, 51, 108), sorted by
// descending priority, read under RCU by the receivers and changed under
// one mutex per family.  A deregistration returns only after every
// receiver that could still see the handler has finished.
//
// The audit functions allocate atomically and may be called in any
// context; they write nothing while auditing is off.
#pragma once

#include <tovix/types.h>

struct flowi;
struct in6_addr;
struct inet6_skb_parm;
struct net;
struct sk_buff;
struct sock;
struct xfrm_policy;
struct xfrm_state;
struct xfrm_tmpl;
struct xfrm_dst;
struct dst_ops;
struct ctl_table_header;

// A receiver of one IPsec protocol over IPv4.
struct xfrm4_protocol {
    int (*handler)(struct sk_buff *skb);
    int (*input_handler)(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
    int (*cb_handler)(struct sk_buff *skb, int err);
    int (*err_handler)(struct sk_buff *skb, u32 info);
    struct xfrm4_protocol *next; // under RCU
    int priority;                // higher is asked first
};

// A receiver of one IPsec protocol over IPv6.
struct xfrm6_protocol {
    int (*handler)(struct sk_buff *skb);
    int (*cb_handler)(struct sk_buff *skb, int err);
    int (*err_handler)(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset,
                       __be32 info);
    struct xfrm6_protocol *next; // under RCU
    int priority;
};

// A state property flag the ICMP receivers read: an error about one of the
// state's flows passes the inbound check by the flow it quotes.
constexpr u8 XFRM_STATE_ICMP = 16;

extern "C" {

// ---- start-up
// The framework's own start: the namespace operations and "secpath_cache".
void xfrm_init(void);
// Called by the IPv4 routing start-up after xfrm_init.
void xfrm4_init(void);
// Called by the IPv6 routing start-up; 0 or the first registration error.
int xfrm6_init(void);
void xfrm6_fini(void);
// Registers the family's input callbacks (the handler chains' cb_handler).
int xfrm4_protocol_init(void);
int xfrm6_protocol_init(void);
void xfrm6_protocol_fini(void);
// The two Mobile IPv6 types and the raw-socket Mobility Header filter.
int mip6_init(void);

// ---- handler chains: 0, -EINVAL (protocol not 50/51/108), -EEXIST
// (priority taken), -ENOENT (not registered) or -EAGAIN (protocol table)
int xfrm4_protocol_register(struct xfrm4_protocol *handler, unsigned char protocol);
int xfrm4_protocol_deregister(struct xfrm4_protocol *handler, unsigned char protocol);
int xfrm6_protocol_register(struct xfrm6_protocol *handler, unsigned char protocol);
int xfrm6_protocol_deregister(struct xfrm6_protocol *handler, unsigned char protocol);

// ---- receive entries (consume the packet)
int xfrm4_rcv(struct sk_buff *skb);
// The IPv4 entry for packets taken out of UDP or a tunnel.
int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
int xfrm6_rcv(struct sk_buff *skb);
int xfrm6_rcv_spi(struct sk_buff *skb, int nexthdr, __be32 spi);
// UDP's receive for sockets with an encapsulation type: 1 gives the packet
// back to the socket, 0 means it was taken (or dropped).
int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb);

// An ICMP error that failed the inbound check may still pass when its
// security path's last state allows ICMP (XFRM_STATE_ICMP) and the packet
// it quotes (behind `icmp_len` bytes of ICMP header, `quoted_len` bytes
// made linear) passes the reverse check.  Whether it passes.
bool xfrm_icmp_quote_allowed(struct sk_buff *skb, unsigned int icmp_len, unsigned int quoted_len,
                             unsigned short family);

// ---- per-family state operations the mode modules call
int xfrm4_extract_input(struct xfrm_state *x, struct sk_buff *skb);
int xfrm4_extract_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm4_prepare_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm4_output(struct sock *sk, struct sk_buff *skb);
int xfrm4_output_finish(struct sk_buff *skb);
int xfrm4_transport_finish(struct sk_buff *skb, int async);
void xfrm4_local_error(struct sk_buff *skb, u32 mtu);
int xfrm6_extract_input(struct xfrm_state *x, struct sk_buff *skb);
int xfrm6_extract_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm6_prepare_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm6_output(struct sock *sk, struct sk_buff *skb);
int xfrm6_output_finish(struct sk_buff *skb);
int xfrm6_transport_finish(struct sk_buff *skb, int async);
void xfrm6_local_error(struct sk_buff *skb, u32 mtu);
// Where a transform header goes: the first fragmentable offset.
int xfrm6_find_1stfragopt(struct xfrm_state *x, struct sk_buff *skb, u8 **prevhdr);
// The IPv6 templates' and states' order: transport, route optimisation,
// tunnel/BEET (AH transport states after the other transport states).
int __xfrm6_tmpl_sort(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n);
int __xfrm6_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n);

// ---- Mobile IPv6
// A home-address option or type-2 routing header met on input: 1 when a
// route-optimisation state accepts the addresses, -1 otherwise.
int xfrm6_input_addr(struct sk_buff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr,
                     u8 proto);
// The raw-socket check of Mobility Header messages: 0 to deliver, -1 to drop.
int mip6_mh_filter(struct sock *sk, struct sk_buff *skb);

// ---- audit records (type 1415)
void xfrm_audit_policy_add(struct xfrm_policy *xp, int result, bool task_valid);
void xfrm_audit_policy_delete(struct xfrm_policy *xp, int result, bool task_valid);
void xfrm_audit_state_add(struct xfrm_state *x, int result, bool task_valid);
void xfrm_audit_state_delete(struct xfrm_state *x, int result, bool task_valid);
void xfrm_audit_state_replay_overflow(struct xfrm_state *x, struct sk_buff *skb);
void xfrm_audit_state_replay(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq);
void xfrm_audit_state_notfound_simple(struct sk_buff *skb, u16 family);
void xfrm_audit_state_notfound(struct sk_buff *skb, u16 family, __be32 net_spi, __be32 net_seq);
void xfrm_audit_state_icvfail(struct xfrm_state *x, struct sk_buff *skb, u8 proto);

} // extern "C"

// ---- between the glue files of the two families
// Each family's state operations (registered by xfrm4_init / xfrm6_init).
int xfrm4_state_init(void);
int xfrm6_state_init(void);
void xfrm6_state_fini(void);
// Releases what a bundle entry holds: policies, plain route, state, keys.
void xfrm_dst_release(struct xfrm_dst *xdst);
// The namespace whose bundle route operations `ops` are (the family's
// template stands for the initial namespace); NULL when none is.
struct net *xfrm_dst_ops_net(struct dst_ops *ops, struct dst_ops *tmpl, unsigned short family);
// The family's "xfrm4_gc_thresh"/"xfrm6_gc_thresh" entry of one namespace,
// hidden in namespaces of unprivileged user namespaces; 0 or -ENOMEM.
int xfrm_gc_sysctl_register(struct net *net, const char *path, const char *name, struct dst_ops *ops,
                            struct ctl_table_header **hdr);
void xfrm_gc_sysctl_unregister(struct ctl_table_header *hdr);

// ---- for C++ callers: the chain edits both families share (the family's
// mutex held; readers follow `next` under RCU).
#include <tovix/errno.h>
#include <tovix/rcupdate.h>

namespace xfrm_chain {

// Links `h` before the first handler of lower priority: 0, or -EEXIST when
// one of the same priority is there.
template <typename P> int link(P **head, P *h)
{
    P **pp = head;
    for (P *t; (t = *pp) != nullptr; pp = &t->next) {
        if (t->priority < h->priority)
            break;
        if (t->priority == h->priority)
            return -EEXIST;
    }
    h->next = *pp;
    rcu_assign_pointer(*pp, h);
    return 0;
}

// Unlinks `h`: 0, or -ENOENT when it is not in the chain.
template <typename P> int unlink(P **head, P *h)
{
    for (P **pp = head; *pp; pp = &(*pp)->next)
        if (*pp == h) {
            rcu_assign_pointer(*pp, h->next);
            return 0;
        }
    return -ENOENT;
}

// What `offer` answers when every handler declined (or there is none).
constexpr int DECLINED = -0x7fffffff - 1;

// The first answer of `ask(handler)` that `taken` accepts, in chain order,
// else DECLINED.
template <typename P, typename Ask, typename Taken> int offer(P *const &head, Ask ask, Taken taken)
{
    for (P *h = rcu_dereference(head); h; h = rcu_dereference(h->next)) {
        const int ret = ask(h);
        if (taken(ret))
            return ret;
    }
    return DECLINED;
}

} // namespace xfrm_chain
