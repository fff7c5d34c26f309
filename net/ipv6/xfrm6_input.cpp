// IPv6 packets on their way into the input loop and back out of it: the
// receive entries of the handler chains, the header fields the mode
// handlers read, the transport-mode finish, and the Mobile IPv6 address
// check the extension headers ask for.
#include <tovix/ipv6.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/spinlock.h>
#include <cstddef>
#include <tovix/xfrm.h>
#include <tovix/xfrm_glue.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/zarkle.h>

extern "C" {

int xfrm6_extract_input(struct xfrm_state *, struct sk_buff *skb)
{
    const struct ipv6hdr *iph = ipv6_hdr(skb);
    struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);
    cb->ihl = sizeof(struct ipv6hdr);
    cb->id = 0;
    cb->frag_off = htons(IP_DF);
    cb->tos = ipv6_get_dsfield(iph);
    cb->ttl = iph->hop_limit;
    cb->optlen = 0;
    memcpy(cb->flow_lbl, iph->flow_lbl, sizeof(cb->flow_lbl));
    return 0;
}

int xfrm6_transport_finish(struct sk_buff *skb, int)
{
    skb_network_header(skb)[IP6CB(skb)->nhoff] = XFRM_MODE_SKB_CB(skb)->protocol;
    ipv6_hdr(skb)->payload_len = htons((u16)skb->len);
    __skb_push(skb, skb->data - skb_network_header(skb));
    ZK_HOOK(ZKPROTO_IPV6, ZK_INET_PRE_ROUTING, skb, skb->dev, nullptr, ip6_rcv_finish);
    return -1;
}

int xfrm6_rcv_spi(struct sk_buff *skb, int nexthdr, __be32 spi)
{
    XFRM_SPI_SKB_CB(skb)->family = AF_INET6;
    XFRM_SPI_SKB_CB(skb)->daddroff = offsetof(struct ipv6hdr, daddr);
    return xfrm_input(skb, nexthdr, spi, 0);
}

int xfrm6_rcv(struct sk_buff *skb)
{
    return xfrm6_rcv_spi(skb, skb_network_header(skb)[IP6CB(skb)->nhoff], 0);
}

int xfrm6_input_addr(struct sk_buff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr, u8 proto)
{
    struct net *net = dev_net(skb->dev);
    if (!skb->sp || atomic_read(&skb->sp->refcnt) != 1) {
        struct sec_path *sp = secpath_dup(skb->sp);
        if (!sp)
            return -1;
        if (skb->sp)
            secpath_put(skb->sp);
        skb->sp = sp;
    }
    if (skb->sp->len + 1 >= (int)XFRM_MAX_DEPTH)
        return -1;

    // The exact pair first, then any source, then any address at all; the
    // wildcard pairs only take states meant for wildcard receive.
    static constinit const xfrm_address_t any = {};
    const xfrm_address_t *dst = reinterpret_cast<const xfrm_address_t *>(daddr);
    const xfrm_address_t *src = reinterpret_cast<const xfrm_address_t *>(saddr);
    const xfrm_address_t *pairs[3][2] = {{dst, src}, {dst, &any}, {&any, &any}};
    struct xfrm_state *x = nullptr;
    for (int i = 0; i < 3 && !x; i++) {
        x = xfrm_state_lookup_byaddr(net, skb->mark, pairs[i][0], pairs[i][1], proto, AF_INET6);
        if (!x)
            continue;
        spin_lock(&x->lock);
        const bool usable = (i == 0 || (x->props.flags & XFRM_STATE_WILDRECV)) &&
                            x->km.state == XFRM_STATE_VALID && !xfrm_state_check_expire(x);
        spin_unlock(&x->lock);
        if (!usable || x->type->input(x, skb) <= 0) {
            xfrm_state_put(x);
            x = nullptr;
        }
    }
    if (!x) {
        xfrm_audit_state_notfound_simple(skb, AF_INET6);
        return -1;
    }

    skb->sp->xvec[skb->sp->len++] = x;
    spin_lock(&x->lock);
    x->curlft.bytes += skb->len;
    x->curlft.packets++;
    spin_unlock(&x->lock);
    return 1;
}

} // extern "C"
