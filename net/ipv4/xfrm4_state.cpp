// The IPv4 state operations: what a new state and a state built from a
// template take from the flow, and the output path of IPv4 packets
// through their bundle: the don't-fragment check before tunnelling, the
// post-routing hook, and the hand-over to the output loop.
#include <tovix/dst.h>
#include <tovix/export.h>
#include <tovix/icmp.h>
#include <tovix/inet_sock.h>
#include <tovix/ip.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/xfrm.h>
#include <tovix/xfrm_glue.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/icmp.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/zarkle.h>

namespace {

int xfrm4_init_flags(struct xfrm_state *x)
{
    if (xs_net(x)->ipv4.sysctl_ip_no_pmtu_disc)
        x->props.flags |= XFRM_STATE_NOPMTUDISC;
    return 0;
}

void __xfrm4_init_tempsel(struct xfrm_selector *sel, const struct flowi *fl)
{
    const struct flowi4 *fl4 = &fl->u.ip4;
    sel->daddr.a4 = fl4->daddr;
    sel->saddr.a4 = fl4->saddr;
    sel->dport = xfrm_flowi_dport(fl, &fl4->uli);
    sel->dport_mask = htons(0xffff);
    sel->sport = xfrm_flowi_sport(fl, &fl4->uli);
    sel->sport_mask = htons(0xffff);
    sel->family = AF_INET;
    sel->prefixlen_d = 32;
    sel->prefixlen_s = 32;
    sel->proto = fl4->flowi4_proto;
    sel->ifindex = fl4->flowi4_oif;
}

void xfrm4_init_temprop(struct xfrm_state *x, const struct xfrm_tmpl *tmpl, const xfrm_address_t *daddr,
                        const xfrm_address_t *saddr)
{
    x->id = tmpl->id;
    if (x->id.daddr.a4 == 0)
        x->id.daddr.a4 = daddr->a4;
    x->props.saddr = tmpl->saddr;
    if (x->props.saddr.a4 == 0)
        x->props.saddr.a4 = saddr->a4;
    x->props.mode = tmpl->mode;
    x->props.reqid = tmpl->reqid;
    x->props.family = AF_INET;
}

int __xfrm4_output(struct sk_buff *skb)
{
    struct xfrm_state *x = skb_dst(skb)->xfrm;
    if (!x) {
        // The post-routing hook re-routed the packet off the bundle.
        IPCB(skb)->flags |= IPSKB_REROUTED;
        return dst_output(skb);
    }
    return x->outer_mode->afinfo->output_finish(skb);
}

struct xfrm_state_afinfo xfrm4_state_afinfo = {
    .family = AF_INET,
    .proto = IPPROTO_IPIP,
    .eth_proto = htons(ETH_P_IP),
    .owner = nullptr,
    .type_map = {},
    .mode_map = {},
    .init_flags = xfrm4_init_flags,
    .init_tempsel = __xfrm4_init_tempsel,
    .init_temprop = xfrm4_init_temprop,
    .tmpl_sort = nullptr,
    .state_sort = nullptr,
    .output = xfrm4_output,
    .output_finish = xfrm4_output_finish,
    .extract_input = xfrm4_extract_input,
    .extract_output = xfrm4_extract_output,
    .transport_finish = xfrm4_transport_finish,
    .local_error = xfrm4_local_error,
};

} // namespace

extern "C" {

int xfrm4_extract_output(struct xfrm_state *x, struct sk_buff *skb)
{
    if (!(IPCB(skb)->flags & IPSKB_XFRM_TUNNEL_SIZE)) {
        const struct iphdr *iph = ip_hdr(skb);
        const u32 mtu = dst_mtu(skb_dst(skb));
        if ((iph->frag_off & htons(IP_DF)) && !skb->ignore_df && skb->len > mtu) {
            if (skb->sk)
                xfrm_local_error(skb, (int)mtu);
            else
                icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
            return -EMSGSIZE;
        }
    }
    XFRM_MODE_SKB_CB(skb)->protocol = ip_hdr(skb)->protocol;
    return xfrm4_extract_input(x, skb);
}

int xfrm4_prepare_output(struct xfrm_state *x, struct sk_buff *skb)
{
    const int err = xfrm_inner_extract_output(x, skb);
    if (err)
        return err;
    IPCB(skb)->flags |= IPSKB_XFRM_TUNNEL_SIZE;
    skb->protocol = htons(ETH_P_IP);
    return x->outer_mode->output2(x, skb);
}
EXPORT_SYMBOL(xfrm4_prepare_output);

int xfrm4_output_finish(struct sk_buff *skb)
{
    memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
    IPCB(skb)->flags |= IPSKB_XFRM_TRANSFORMED;
    skb->protocol = htons(ETH_P_IP);
    return xfrm_output(skb);
}

int xfrm4_output(struct sock *, struct sk_buff *skb)
{
    return ZK_HOOK_COND(ZKPROTO_IPV4, ZK_INET_POST_ROUTING, skb, nullptr, skb_dst(skb)->dev, __xfrm4_output,
                        !(IPCB(skb)->flags & IPSKB_REROUTED));
}

void xfrm4_local_error(struct sk_buff *skb, u32 mtu)
{
    const auto *hdr = reinterpret_cast<const struct iphdr *>(skb->encapsulation ? skb_inner_network_header(skb)
                                                                            : skb_network_header(skb));
    ip_local_error(skb->sk, EMSGSIZE, hdr->daddr, inet_sk(skb->sk)->inet_dport, mtu);
}

} // extern "C"

int xfrm4_state_init(void) { return xfrm_state_register_afinfo(&xfrm4_state_afinfo); }
