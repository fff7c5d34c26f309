// How next-header handlers attach to IPv6: one handler record per
// next-header value in `inet6_protos`, one offload record in
// `inet6_offloads`.  Both tables are global, read under RCU by receive and
// the offload engine, and written only by compare-and-swap from or to
// empty, so a taken slot is never overwritten.
#pragma once

#include <tovix/protocol.h>
#include <tovix/skbuff.h>
#include <tovix/types.h>

struct inet6_skb_parm;

struct inet6_protocol {
    // Finds the packet's socket and route before routing; may be none.
    void (*early_demux)(struct sk_buff *skb);
    // Receives the packet with `data` at this header.  Positive: process
    // the next header (recorded by the handler in IP6CB's `nhoff`); 0: the
    // packet was consumed; negative: it was dropped.
    int (*handler)(struct sk_buff *skb);
    // An ICMPv6 error about a packet of this protocol; `offset` is the
    // header's place in the quoted packet.
    void (*err_handler)(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
    unsigned int flags; // INET6_PROTO_*
};

// `inet6_protocol.flags` (INET6_PROTO_NOPOLICY 0x1 is in <tovix/protocol.h>)
constexpr unsigned int INET6_PROTO_FINAL = 0x2; // a transport, not an extension header

extern "C" {

extern const struct inet6_protocol *inet6_protos[MAX_INET_PROTOS]; // under RCU
extern const struct net_offload *inet6_offloads[MAX_INET_PROTOS];  // under RCU

// 0, or -1 when the slot is taken.
int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char protocol);
// 0 when `prot` was installed (after readers are done), -1 otherwise.
int inet6_del_protocol(const struct inet6_protocol *prot, unsigned char protocol);
int inet6_add_offload(const struct net_offload *prot, unsigned char protocol);
int inet6_del_offload(const struct net_offload *prot, unsigned char protocol);

} // extern "C"
