// The IPv6 state operations: what new states take from a flow or a
// template, the order in which templates and states of several policies
// are applied, and the output path of IPv6 packets through their bundle
// (path-MTU reports, the post-routing hook, fragmentation of tunnel
// packets before they are transformed).
#include <tovix/dst.h>
#include <tovix/export.h>
#include <tovix/icmpv6.h>
#include <tovix/inet_sock.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_frag.h>
#include <tovix/ipv6_sock.h>
#include <tovix/ipv6_wire.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/xfrm.h>
#include <tovix/xfrm_glue.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/zarkle.h>

#include "xfrm6_sort.h"

namespace {

void __xfrm6_init_tempsel(struct xfrm_selector *sel, const struct flowi *fl)
{
    const struct flowi6 *fl6 = &fl->u.ip6;
    sel->daddr.in6 = fl6->daddr;
    sel->saddr.in6 = fl6->saddr;
    sel->dport = xfrm_flowi_dport(fl, &fl6->uli);
    sel->dport_mask = htons(0xffff);
    sel->sport = xfrm_flowi_sport(fl, &fl6->uli);
    sel->sport_mask = htons(0xffff);
    sel->family = AF_INET6;
    sel->prefixlen_d = 128;
    sel->prefixlen_s = 128;
    sel->proto = fl6->flowi6_proto;
    sel->ifindex = fl6->flowi6_oif;
}

void xfrm6_init_temprop(struct xfrm_state *x, const struct xfrm_tmpl *tmpl, const xfrm_address_t *daddr,
                        const xfrm_address_t *saddr)
{
    x->id = tmpl->id;
    if (ipv6_addr_any(&tmpl->id.daddr.in6))
        x->id.daddr = *daddr;
    x->props.saddr = tmpl->saddr;
    if (ipv6_addr_any(&tmpl->saddr.in6))
        x->props.saddr = *saddr;
    x->props.mode = tmpl->mode;
    x->props.reqid = tmpl->reqid;
    x->props.family = AF_INET6;
}

// A UDP or raw socket that asked not to fragment learns the path MTU
// through its receive queue.
bool xfrm6_local_dontfrag(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    if (!sk || (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_RAW))
        return false;
    return inet6_sk(sk) && inet6_sk(sk)->dontfrag;
}

void xfrm6_local_rxpmtu(struct sk_buff *skb, u32 mtu)
{
    struct flowi6 fl6 = {};
    fl6.flowi6_oif = skb->sk->sk_bound_dev_if;
    fl6.daddr = ipv6_hdr(skb)->daddr;
    ipv6_local_rxpmtu(skb->sk, &fl6, mtu);
}

int __xfrm6_output_finish(struct sk_buff *skb)
{
    struct xfrm_state *x = skb_dst(skb)->xfrm;
    return x->outer_mode->afinfo->output_finish(skb);
}

int __xfrm6_output(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    struct xfrm_state *x = dst->xfrm;
    if (!x) {
        IP6CB(skb)->flags |= IP6SKB_REROUTED;
        return dst_output(skb);
    }

    u32 mtu;
    if (skb->protocol == htons(ETH_P_IPV6) && skb->sk && inet6_sk(skb->sk) &&
        inet6_sk(skb->sk)->pmtudisc > IPV6_PMTUDISC_DO)
        mtu = dst->dev->mtu;
    else
        mtu = dst_mtu(dst);

    if (skb->len > mtu && xfrm6_local_dontfrag(skb)) {
        xfrm6_local_rxpmtu(skb, mtu);
        return -EMSGSIZE;
    }
    if (!skb->ignore_df && skb->len > mtu && skb->sk) {
        xfrm_local_error(skb, (int)mtu);
        return -EMSGSIZE;
    }
    if ((x->props.mode == XFRM_MODE_TUNNEL && skb->len > mtu && !skb_is_gso(skb)) || dst_allfrag(dst))
        return ip6_fragment(skb, __xfrm6_output_finish);
    return x->outer_mode->afinfo->output_finish(skb);
}

struct xfrm_state_afinfo xfrm6_state_afinfo = {
    .family = AF_INET6,
    .proto = IPPROTO_IPV6,
    .eth_proto = htons(ETH_P_IPV6),
    .owner = nullptr,
    .type_map = {},
    .mode_map = {},
    .init_flags = nullptr,
    .init_tempsel = __xfrm6_init_tempsel,
    .init_temprop = xfrm6_init_temprop,
    .tmpl_sort = __xfrm6_tmpl_sort,
    .state_sort = __xfrm6_state_sort,
    .output = xfrm6_output,
    .output_finish = xfrm6_output_finish,
    .extract_input = xfrm6_extract_input,
    .extract_output = xfrm6_extract_output,
    .transport_finish = xfrm6_transport_finish,
    .local_error = xfrm6_local_error,
};

} // namespace

extern "C" {

int __xfrm6_tmpl_sort(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n)
{
    return xfrm6_sort::by_class(dst, src, n, [](const struct xfrm_tmpl *t) { return xfrm6_sort::tmpl_class(t->mode); });
}

int __xfrm6_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n)
{
    return xfrm6_sort::by_class(
        dst, src, n, [](const struct xfrm_state *x) { return xfrm6_sort::state_class(x->props.mode, x->id.proto); });
}

int xfrm6_find_1stfragopt(struct xfrm_state *, struct sk_buff *skb, u8 **prevhdr)
{
    return ip6_find_1stfragopt(skb, prevhdr);
}

int xfrm6_extract_output(struct xfrm_state *x, struct sk_buff *skb)
{
    u32 mtu = dst_mtu(skb_dst(skb));
    if (mtu < IPV6_MIN_MTU)
        mtu = IPV6_MIN_MTU;
    if (!skb->ignore_df && skb->len > mtu) {
        skb->dev = skb_dst(skb)->dev;
        if (xfrm6_local_dontfrag(skb))
            xfrm6_local_rxpmtu(skb, mtu);
        else if (skb->sk)
            xfrm_local_error(skb, (int)mtu);
        else
            icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
        return -EMSGSIZE;
    }
    XFRM_MODE_SKB_CB(skb)->protocol = ipv6_hdr(skb)->nexthdr;
    return xfrm6_extract_input(x, skb);
}

int xfrm6_prepare_output(struct xfrm_state *x, struct sk_buff *skb)
{
    const int err = xfrm_inner_extract_output(x, skb);
    if (err)
        return err;
    skb->ignore_df = 1;
    skb->protocol = htons(ETH_P_IPV6);
    return x->outer_mode->output2(x, skb);
}
EXPORT_SYMBOL(xfrm6_prepare_output);

int xfrm6_output_finish(struct sk_buff *skb)
{
    memset(IP6CB(skb), 0, sizeof(*IP6CB(skb)));
    IP6CB(skb)->flags |= IP6SKB_XFRM_TRANSFORMED;
    skb->protocol = htons(ETH_P_IPV6);
    return xfrm_output(skb);
}

int xfrm6_output(struct sock *, struct sk_buff *skb)
{
    return ZK_HOOK_COND(ZKPROTO_IPV6, ZK_INET_POST_ROUTING, skb, nullptr, skb_dst(skb)->dev, __xfrm6_output,
                        !(IP6CB(skb)->flags & IP6SKB_REROUTED));
}

void xfrm6_local_error(struct sk_buff *skb, u32 mtu)
{
    const auto *hdr = reinterpret_cast<const struct ipv6hdr *>(
        skb->encapsulation ? skb_inner_network_header(skb) : skb_network_header(skb));
    struct flowi6 fl6 = {};
    fl6.daddr = hdr->daddr;
    fl6.fl6_dport = inet_sk(skb->sk)->inet_dport;
    ipv6_local_error(skb->sk, EMSGSIZE, &fl6, mtu);
}

} // extern "C"

int xfrm6_state_init(void) { return xfrm_state_register_afinfo(&xfrm6_state_afinfo); }
void xfrm6_state_fini(void) { xfrm_state_unregister_afinfo(&xfrm6_state_afinfo); }
