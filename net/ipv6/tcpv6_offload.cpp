// TCP segmentation and receive merging over IPv6: the IPv6 pseudo-header
// around IPv4's shared segmenter and merger.  Runs on one buffer in
// transmit or receive-softirq context.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/checksum.h>
#include <tovix/inet_offload.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_protocol.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/udp6.h>
#include <uapi/tovix/in.h>

#include "../ipv4/offload_internal.h"

using namespace offload;

namespace {

// The complemented pseudo-header sum a device (or software) completes.
__sum16 tcp_v6_seed(const struct ipv6hdr *ip6h, unsigned int len)
{
    return (__sum16)~csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, len, IPPROTO_TCP, 0);
}

int tcp_v6_gso_send_check(struct sk_buff *skb)
{
    if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
        return -EINVAL;
    struct tcphdr *th = offload_tcp_hdr(skb);
    th->check = 0;
    skb->ip_summed = CHECKSUM_PARTIAL;
    th->check = tcp_v6_seed(ipv6_hdr(skb), skb->len);
    skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_offset = 16; // offset of `check` in the TCP header
    return 0;
}

struct sk_buff **tcp6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    if (!NAPI_GRO_CB(skb)->flush) {
        const auto *ip6h = reinterpret_cast<const struct ipv6hdr *>(skb_gro_network_header(skb));
        const unsigned int off = skb_gro_offset(skb), plen = skb_gro_len(skb);
        bool ok = true; // a device-verified sum needs nothing more
        if (skb->ip_summed == CHECKSUM_NONE || skb->ip_summed == CHECKSUM_COMPLETE) {
            const __wsum sum = skb->ip_summed == CHECKSUM_NONE
                                   ? skb_checksum(skb, (int)off, (int)plen, NAPI_GRO_CB(skb)->csum)
                                   : NAPI_GRO_CB(skb)->csum;
            ok = !csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, plen, IPPROTO_TCP, sum);
            if (ok)
                skb->ip_summed = CHECKSUM_UNNECESSARY;
        }
        if (!ok) {
            NAPI_GRO_CB(skb)->flush = 1;
            return nullptr;
        }
    }
    return tcp_gro_receive(head, skb);
}

int tcp6_gro_complete(struct sk_buff *skb, int thoff)
{
    struct tcphdr *th = reinterpret_cast<struct tcphdr *>(skb->data + thoff);
    skb_set_transport_header(skb, thoff);
    th->check = tcp_v6_seed(ipv6_hdr(skb), skb->len - (unsigned int)thoff);
    skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
    return tcp_gro_complete(skb);
}

const struct net_offload tcpv6_offload = {
    .callbacks =
        {
            .gso_segment = tcp_gso_segment,
            .gso_send_check = tcp_v6_gso_send_check,
            .gro_receive = tcp6_gro_receive,
            .gro_complete = tcp6_gro_complete,
        },
    .flags = 0,
};

} // namespace

extern "C" int tcpv6_offload_init(void) { return inet6_add_offload(&tcpv6_offload, IPPROTO_TCP); }
