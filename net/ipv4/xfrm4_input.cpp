// IPv4 packets on their way into and out of the input loop: the receive
// entry of the handler chains, the header fields the mode handlers read,
// the transport-mode finish that re-delivers the plain packet, and the UDP
// receiver of NAT-traversal sockets that unwraps ESP carried in UDP.
#include <tovix/dst.h>
#include <tovix/ip.h>
#include <tovix/route.h>
#include <tovix/skbuff.h>
#include <cstddef>
#include <tovix/udp.h>
#include <tovix/xfrm.h>
#include <tovix/xfrm_glue.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/udp.h>
#include <uapi/tovix/zarkle.h>

namespace {

// SPI and sequence number: the least an ESP packet carries.
constexpr unsigned int kEspHeaderLen = 8;

// Routes the plain packet by its own addresses unless it kept a route,
// and delivers it.
int xfrm4_rcv_encap_finish(struct sk_buff *skb)
{
    if (!skb_dst(skb)) {
        const struct iphdr *iph = ip_hdr(skb);
        if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
            kfree_skb(skb);
            return 0;
        }
    }
    return dst_input(skb);
}

} // namespace

extern "C" {

int xfrm4_extract_input(struct xfrm_state *, struct sk_buff *skb)
{
    const struct iphdr *iph = ip_hdr(skb);
    struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);
    cb->ihl = sizeof(struct iphdr);
    cb->id = iph->id;
    cb->frag_off = iph->frag_off;
    cb->tos = iph->tos;
    cb->ttl = iph->ttl;
    cb->optlen = (u8)(iph->ihl * 4 - sizeof(struct iphdr));
    cb->flow_lbl[0] = cb->flow_lbl[1] = cb->flow_lbl[2] = 0;
    return 0;
}

int xfrm4_transport_finish(struct sk_buff *skb, int)
{
    struct iphdr *iph = ip_hdr(skb);
    iph->protocol = XFRM_MODE_SKB_CB(skb)->protocol;
    __skb_push(skb, skb->data - skb_network_header(skb));
    iph->tot_len = htons((u16)skb->len);
    ip_send_check(iph);
    ZK_HOOK(ZKPROTO_IPV4, ZK_INET_PRE_ROUTING, skb, skb->dev, nullptr, xfrm4_rcv_encap_finish);
    return 0;
}

bool xfrm_icmp_quote_allowed(struct sk_buff *skb, unsigned int icmp_len, unsigned int quoted_len,
                             unsigned short family)
{
    const struct sec_path *sp = skb->sp;
    if (!sp || !sp->len || !(sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP))
        return false;
    if (!pskb_may_pull(skb, icmp_len + quoted_len))
        return false;
    const int nh = skb_network_offset(skb);
    skb_set_network_header(skb, (int)icmp_len);
    const bool allowed = __xfrm_policy_check2(nullptr, XFRM_POLICY_IN, skb, family, 1);
    skb_set_network_header(skb, nh);
    return allowed;
}

int xfrm4_rcv(struct sk_buff *skb) { return xfrm4_rcv_encap(skb, ip_hdr(skb)->protocol, 0, 0); }

int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb)
{
    struct udp_sock *up = udp_sk(sk);
    const u8 encap_type = up->encap_type;
    if (!encap_type)
        return 1;

    // The UDP header and up to eight bytes of what it carries.
    const unsigned int len = skb->len - sizeof(struct udphdr);
    if (!pskb_may_pull(skb, sizeof(struct udphdr) + (len < 8 ? len : 8)))
        return 1;
    const struct udphdr *uh = udp_hdr(skb);
    const u8 *payload = reinterpret_cast<const u8 *>(uh + 1);
    if (len == 1 && payload[0] == 0xff) {
        // A NAT keep-alive: it only had to pass the translator.
        kfree_skb(skb);
        return 0;
    }

    unsigned int strip;
    const __be32 *words = reinterpret_cast<const __be32 *>(payload);
    switch (encap_type) {
    case UDP_ENCAP_ESPINUDP_NON_IKE:
        // Eight zero bytes mark ESP; anything else is the socket's.
        if (len <= 2 * sizeof(u32) + kEspHeaderLen || words[0] || words[1])
            return 1;
        strip = sizeof(struct udphdr) + 2 * sizeof(u32);
        break;
    case UDP_ENCAP_ESPINUDP:
        // A zero first word is IKE's marker: the key daemon reads it.
        if (len <= kEspHeaderLen || !words[0])
            return 1;
        strip = sizeof(struct udphdr);
        break;
    default:
        return 1;
    }

    if (skb_unclone(skb, GFP_ATOMIC_CTX))
        goto drop;
    {
        struct iphdr *iph = ip_hdr(skb);
        const unsigned int iphlen = iph->ihl * 4;
        iph->tot_len = htons((u16)(ntohs(iph->tot_len) - strip));
        // The whole datagram (from its IP header) must hold what goes.
        if (skb->len + (unsigned int)(skb->data - skb_network_header(skb)) < iphlen + strip)
            goto drop;
        __skb_pull(skb, strip);
        skb_reset_transport_header(skb);
        return xfrm4_rcv_encap(skb, IPPROTO_ESP, 0, encap_type);
    }
drop:
    kfree_skb(skb);
    return 0;
}

} // extern "C"
