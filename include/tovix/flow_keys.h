// Flow dissection: the outer addresses, ports and transport protocol of a
// packet, parsed without protocol processing, and the direction-independent
// flow hash built from them.  Headers are read in place when linear and
// copied to the stack otherwise: dissection never allocates.
#pragma once

#include <tovix/byteorder.h>
#include <tovix/types.h>

struct sk_buff;

extern "C" {

struct flow_keys {
    __be32 src;
    __be32 dst;
    union {
        __be32 ports;
        __be16 port16[2]; // source first
    };
    u16 thoff;   // transport header offset from data
    u8 ip_proto; // 0 when unknown or a fragment
};

// Fills flow (zeroed first); false when the headers cannot be parsed.
bool skb_flow_dissect(const struct sk_buff *skb, struct flow_keys *flow);
// The four bytes at the port position of the transport header, or 0.
__be32 skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto);
// Offset of the payload after the transport header; 0 when not parseable.
u32 __skb_get_poff(const struct sk_buff *skb);
// The symmetric flow hash of dissected keys under seed (never 0).
u32 flow_keys_hash(const struct flow_keys *keys, u32 seed);
// The seed of every flow and transmit-queue hash, drawn once on first use.
u32 flow_hash_seed(void);
void __skb_get_hash(struct sk_buff *skb);

} // extern "C"
