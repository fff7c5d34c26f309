// Small helpers the fragment, reassembly and extension-header files share.
#pragma once

#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/skbuff.h>

// The IPv6 state of the device the packet's route leads to (counters go
// there); null without a route.
static inline struct inet6_dev *pkt_idev(const struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    return dst ? dst_rt6_info(dst)->rt6i_idev : nullptr;
}

// ORs bits into the traffic class (the header's bits 4..11).
static inline void ipv6_or_dsfield(struct ipv6hdr *h, u8 bits)
{
    auto *w = reinterpret_cast<__be16 *>(h);
    *w = htons((u16)(ntohs(*w) | (u16)(bits << 4)));
}
