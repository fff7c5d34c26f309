// ICMPv6 inside the kernel: the protocol handler of next header 58, the
// error sender the rest of IPv6 calls, the conversion of received errors
// to errno values, the delivery of received errors to upper protocols,
// and the helpers neighbour discovery and MLD build their messages with.
//
// icmpv6_send and icmpv6_param_prob may be called from any context where
// the offending packet still carries its route (softirq included); they
// never sleep and never fail visibly: a message that cannot or must not
// go is dropped.  Messages leave through the calling CPU's control socket
// of the namespace, taken with a try-lock, so ICMPv6 re-entered while
// sending on the same CPU drops the new message instead of deadlocking.
#pragma once

#include <tovix/skbuff.h>
#include <tovix/types.h>
#include <uapi/tovix/icmpv6.h>

struct ctl_table;
struct flowi6;
struct in6_addr;
struct inet6_dev;
struct inet6_skb_parm;
struct net;
struct sock;

// Room an error quotes of the offending packet: the minimum IPv6 MTU less
// the IPv6 and ICMPv6 headers of the error itself.
constexpr int ICMPV6_QUOTE_MAX = 1280 - 40 - 8;
// Send buffer of each control socket: two 64 KiB messages with overhead.
constexpr int ICMPV6_CTL_SNDBUF = 131840;
// Default of net.ipv6.icmp.ratelimit, in jiffies.
constexpr int ICMPV6_TIME_DEFAULT = 250;

// The sender installed by IPv6; code outside IPv6 reaches it through
// icmpv6_send.  `info` is in host order (pointer, MTU).
typedef void ip6_icmp_send_t(struct sk_buff *skb, u8 type, u8 code, u32 info);

extern "C" {

// Next header 58: always consumes the packet and returns 0.
int icmpv6_rcv(struct sk_buff *skb);
// Errors quoting an ICMPv6 packet this host sent.
void icmpv6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);

// Sends an ICMPv6 error about `skb` (or, under the rules that keep errors
// from multiplying, nothing).  icmp6_send is IPv6's own sender;
// icmpv6_send calls whichever sender is registered, if any.
void icmp6_send(struct sk_buff *skb, u8 type, u8 code, u32 info);
void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, u32 info);
// 0, or -EBUSY when a sender is registered already.
int inet6_register_icmp_sender(ip6_icmp_send_t *fn);
// 0 once no reader can still be calling `fn`; -EINVAL when `fn` is not
// the registered sender.
int inet6_unregister_icmp_sender(ip6_icmp_send_t *fn);
// Parameter Problem with `code` pointing at byte `pos` of the packet
// (counted from its IPv6 header); frees the packet.
void icmpv6_param_prob(struct sk_buff *skb, u8 code, int pos);

// A received error (data at the quoted IPv6 header) to the quoted packet's
// upper protocol and to the raw sockets.
void icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, __be32 info);
// The errno a socket sees for an error; returns 1 when it ends a
// connection.
int icmpv6_err_convert(u8 type, u8 code, int *err);

// A flow for an ICMPv6 message of `type` (code 0) leaving by `oif`,
// classified for the security module.
void icmpv6_flow_init(struct sock *sk, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
                      const struct in6_addr *daddr, int oif);
// Writes `thdr` with the checksum into the corked message of `sk` and
// sends it; `len` is the message's length from its ICMPv6 header.  0.
int icmpv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct icmp6hdr *thdr, int len);

// The "ratelimit" table (directory net/ipv6/icmp) bound to `net`, for the
// IPv6 sysctl registration to place; NULL without memory.
struct ctl_table *ipv6_icmp_sysctl_init(struct net *net);

// Start-up: per-namespace control sockets, the protocol
// handler, the sender.  icmpv6_cleanup undoes it.
int icmpv6_init(void);
void icmpv6_cleanup(void);

} // extern "C"

static inline struct icmp6hdr *icmp6_hdr(const struct sk_buff *skb)
{
    return (struct icmp6hdr *)skb_transport_header(skb);
}
