// IPv6 extension headers: the receive handlers of hop-by-hop options,
// destination options and routing headers, the options a socket sends
// (`ipv6_txoptions`) with the routines that push, copy and renew them,
// and the helpers that walk a header chain to the upper-layer header.
//
// Receive handlers run in softirq context on one packet and either return
// 1 (continue with the next header at IP6CB(skb)->nhoff) or -1 (the packet
// is gone: freed, or handed to ICMPv6 with an error).  The walking helpers
// only read the packet (skb_header_pointer), so they are safe on shared
// and non-linear buffers alike.  Option sets are immutable once built:
// renewing one makes a new set, and a socket swaps the pointer.
#pragma once

#include <tovix/byteorder.h>
#include <tovix/types.h>
#include <uapi/tovix/ipv6.h>

struct sk_buff;
struct sock;
struct flowi6;
struct in6_addr;
struct ipv6_opt_hdr;
struct ipv6_rt_hdr;

// The option set a socket sends.  When this code allocates it, the
// headers lie in the same block right after the record, each padded to 4
// bytes, and `tot_len` counts the whole block.
struct ipv6_txoptions {
    int tot_len;
    u16 opt_flen;  // fragmentable part: dst1opt
    u16 opt_nflen; // unfragmentable part: hopopt, dst0opt, srcrt
    struct ipv6_opt_hdr *hopopt;
    struct ipv6_opt_hdr *dst0opt; // before the routing header; only sent with one
    struct ipv6_rt_hdr *srcrt;
    struct ipv6_opt_hdr *dst1opt; // after the routing header
};

// A handler of one option type: true to continue with the next option;
// false when it has freed the packet or sent an error.  `optoff` counts
// from the network header.
struct tlvtype_proc {
    int type; // -1 ends a table
    bool (*func)(struct sk_buff *skb, int optoff);
};

// `ipv6_find_hdr` flags.
constexpr int IP6_FH_F_FRAG = 1 << 0;    // out: the packet is a fragment
constexpr int IP6_FH_F_AUTH = 1 << 1;    // in: stop at an authentication header
constexpr int IP6_FH_F_SKIP_RH = 1 << 2; // in: a spent routing header is no target

// The sticky options a socket option replaces one header of.
// (IPV6_HOPOPTS, IPV6_RTHDRDSTOPTS, IPV6_RTHDR, IPV6_DSTOPTS of <uapi/tovix/in6.h>)

extern "C" {

// ---- receive
// Next header 0, called by the input path: 1 with the transport header
// moved past the hop-by-hop header, or -1 (packet gone).
int ipv6_parse_hopopts(struct sk_buff *skb);
// Walks the options of the header at the transport header with a handler
// table.  False: the packet is gone (discarded, or answered with an error).
bool ip6_parse_tlv(const struct tlvtype_proc *procs, struct sk_buff *skb);
// Registers the routing, destination-options and no-next-header handlers.
int ipv6_exthdrs_init(void);
void ipv6_exthdrs_exit(void);

// ---- send
// Push the unfragmentable / fragmentable headers in front of skb->data;
// *proto becomes the first pushed header's type, *daddr the routing
// header's first hop.
void ipv6_push_nfrag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto, struct in6_addr **daddr);
void ipv6_push_frag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto);
// A copy charged to sk's option memory (atomic), or null.
struct ipv6_txoptions *ipv6_dup_options(struct sock *sk, struct ipv6_txoptions *opt);
// `opt` with the header `newtype` replaced by `newoptlen` user bytes at
// `newopt` (none when null): a new set, null when nothing is left, or an
// error pointer (-ENOBUFS, -EFAULT, -EINVAL).
struct ipv6_txoptions *ipv6_renew_options(struct sock *sk, struct ipv6_txoptions *opt, int newtype,
                                          struct ipv6_opt_hdr *newopt, int newoptlen);
// The set to send with: a dst0opt without a routing header is left out
// (the copy lives in opt_space).
struct ipv6_txoptions *ipv6_fixup_options(struct ipv6_txoptions *opt_space, struct ipv6_txoptions *opt);
// With a routing header, points the flow at its first hop and returns
// `orig` holding the final destination; null otherwise.
struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_txoptions *opt, struct in6_addr *orig);

// ---- walking
bool ipv6_ext_hdr(u8 nexthdr);
// Offset of the first non-extension header from `start`, its type in
// *nexthdrp; -1 for no next header or a truncated chain.  A non-first
// fragment stops the walk at its fragment header (*frag_offp != 0).
int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp, __be16 *frag_offp);
// Offset of the first option of `type` in the options header at
// `offset`, or -1.
int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type);
// Type of the header found (`target`, or the upper-layer header when
// target < 0), its offset in *offset; -ENOENT or -EBADMSG.
int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags);

} // extern "C"
