// Test encapsulation modes (test builds only): transport, tunnel and BEET
// for IPv4 and IPv6, and route optimisation for IPv6 (the Mobile IPv6
// types are IPv6 only), standing in for the mode modules the framework
// requests as "xfrm-mode-%d-%d".
//
// Output leaves the room of the state's header between the headers that
// stay in front and the rest, with the mac header at the byte that names
// the next protocol and the transport header where the transform's header
// goes; input undoes it.  Tunnel modes put a whole outer header in front;
// BEET keeps one header and swaps in the state's addresses on the way out
// and the selector's on the way in (same family, no IPv4 options).
#include <tovix/dst.h>
#include <tovix/errno.h>
#include <tovix/ip.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/module.h>
#include <tovix/route.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/in.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
int xfrm_test_mode_init(void);
void xfrm_test_mode_exit(void);
}

namespace {

// ---- IPv4

int transport4_output(struct xfrm_state *x, struct sk_buff *skb)
{
    struct iphdr *iph = ip_hdr(skb);
    const int ihl = iph->ihl * 4;
    skb_set_network_header(skb, -x->props.header_len);
    skb->mac_header = (u16)(skb->network_header + offsetof(struct iphdr, protocol));
    skb->transport_header = (u16)(skb->network_header + ihl);
    __skb_pull(skb, ihl);
    memmove(skb_network_header(skb), iph, ihl);
    return 0;
}

// After the transform's header is gone: the header moves up to the
// payload again.
int transport4_input(struct xfrm_state *, struct sk_buff *skb)
{
    const int ihl = (int)(skb->data - skb_transport_header(skb));
    if (skb->transport_header != skb->network_header) {
        memmove(skb_transport_header(skb), skb_network_header(skb), ihl);
        skb->network_header = skb->transport_header;
    }
    ip_hdr(skb)->tot_len = htons((u16)(skb->len + ihl));
    skb_reset_transport_header(skb);
    return 0;
}

u8 inner_proto(struct sk_buff *skb)
{
    return skb_dst(skb)->ops->family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IPIP;
}

int tunnel4_output2(struct xfrm_state *x, struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    skb_set_network_header(skb, -x->props.header_len);
    skb->mac_header = (u16)(skb->network_header + offsetof(struct iphdr, protocol));
    skb->transport_header = (u16)(skb->network_header + sizeof(struct iphdr));
    struct iphdr *top = ip_hdr(skb);
    memset(top, 0, sizeof(*top));
    top->ihl = 5;
    top->version = 4;
    top->protocol = inner_proto(skb);
    top->tos = XFRM_MODE_SKB_CB(skb)->tos;
    top->frag_off =
        (x->props.flags & XFRM_STATE_NOPMTUDISC) ? 0 : (__be16)(XFRM_MODE_SKB_CB(skb)->frag_off & htons(IP_DF));
    const u32 hops = dst_metric(dst->child, RTAX_HOPLIMIT);
    top->ttl = (u8)(hops ? hops : (u32)sysctl_ip_default_ttl);
    top->saddr = x->props.saddr.a4;
    top->daddr = x->id.daddr.a4;
    return 0;
}

int tunnel4_input2(struct xfrm_state *, struct sk_buff *skb)
{
    if (XFRM_MODE_SKB_CB(skb)->protocol != IPPROTO_IPIP || !pskb_may_pull(skb, sizeof(struct iphdr)) ||
        skb_unclone(skb, GFP_ATOMIC_CTX))
        return -EINVAL;
    skb_reset_network_header(skb);
    return 0;
}

int beet4_output2(struct xfrm_state *x, struct sk_buff *skb)
{
    const int err = transport4_output(x, skb);
    struct iphdr *iph = ip_hdr(skb);
    iph->saddr = x->props.saddr.a4;
    iph->daddr = x->id.daddr.a4;
    return err;
}

// The packet is rebuilt in front of its payload with the selector's
// addresses and handed back whole for another pass.
int beet4_input2(struct xfrm_state *x, struct sk_buff *skb)
{
    transport4_input(x, skb);
    __skb_push(skb, skb->data - skb_network_header(skb));
    struct iphdr *iph = ip_hdr(skb);
    iph->protocol = XFRM_MODE_SKB_CB(skb)->protocol;
    iph->saddr = x->sel.saddr.a4;
    iph->daddr = x->sel.daddr.a4;
    iph->tot_len = htons((u16)skb->len);
    ip_send_check(iph);
    return 0;
}

// ---- IPv6

int transport6_output(struct xfrm_state *x, struct sk_buff *skb)
{
    struct ipv6hdr *iph = ipv6_hdr(skb);
    u8 *prevhdr;
    const int hdr_len = x->type->hdr_offset(x, skb, &prevhdr);
    if (hdr_len < 0)
        return hdr_len;
    skb_set_mac_header(skb, (int)((prevhdr - x->props.header_len) - skb->data));
    skb_set_network_header(skb, -x->props.header_len);
    skb->transport_header = (u16)(skb->network_header + hdr_len);
    __skb_pull(skb, hdr_len);
    memmove(ipv6_hdr(skb), iph, hdr_len);
    return 0;
}

int transport6_input(struct xfrm_state *, struct sk_buff *skb)
{
    const int ihl = (int)(skb->data - skb_transport_header(skb));
    if (skb->transport_header != skb->network_header) {
        memmove(skb_transport_header(skb), skb_network_header(skb), ihl);
        skb->network_header = skb->transport_header;
    }
    ipv6_hdr(skb)->payload_len = htons((u16)(skb->len + ihl - sizeof(struct ipv6hdr)));
    skb_reset_transport_header(skb);
    return 0;
}

int tunnel6_output2(struct xfrm_state *x, struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    skb_set_network_header(skb, -x->props.header_len);
    skb->mac_header = (u16)(skb->network_header + offsetof(struct ipv6hdr, nexthdr));
    skb->transport_header = (u16)(skb->network_header + sizeof(struct ipv6hdr));
    struct ipv6hdr *top = ipv6_hdr(skb);
    memset(top, 0, sizeof(*top));
    const u8 *lbl = XFRM_MODE_SKB_CB(skb)->flow_lbl;
    ip6_flow_hdr(top, XFRM_MODE_SKB_CB(skb)->tos, htonl(((lbl[0] & 0x0fu) << 16) | (lbl[1] << 8) | lbl[2]));
    top->nexthdr = inner_proto(skb);
    top->hop_limit = (u8)ip6_dst_hoplimit(dst->child);
    top->saddr = x->props.saddr.in6;
    top->daddr = x->id.daddr.in6;
    return 0;
}

int tunnel6_input2(struct xfrm_state *, struct sk_buff *skb)
{
    if (XFRM_MODE_SKB_CB(skb)->protocol != IPPROTO_IPV6 || !pskb_may_pull(skb, sizeof(struct ipv6hdr)) ||
        skb_unclone(skb, GFP_ATOMIC_CTX))
        return -EINVAL;
    skb_reset_network_header(skb);
    return 0;
}

int beet6_output2(struct xfrm_state *x, struct sk_buff *skb)
{
    const int err = transport6_output(x, skb);
    if (!err) {
        ipv6_hdr(skb)->saddr = x->props.saddr.in6;
        ipv6_hdr(skb)->daddr = x->id.daddr.in6;
    }
    return err;
}

int beet6_input2(struct xfrm_state *x, struct sk_buff *skb)
{
    transport6_input(x, skb);
    __skb_push(skb, skb->data - skb_network_header(skb));
    struct ipv6hdr *iph = ipv6_hdr(skb);
    skb_network_header(skb)[IP6CB(skb)->nhoff] = XFRM_MODE_SKB_CB(skb)->protocol;
    iph->saddr = x->sel.saddr.in6;
    iph->daddr = x->sel.daddr.in6;
    iph->payload_len = htons((u16)(skb->len - sizeof(struct ipv6hdr)));
    return 0;
}

int ro6_output(struct xfrm_state *x, struct sk_buff *skb)
{
    const int err = transport6_output(x, skb);
    x->lastused = get_seconds();
    return err;
}

struct xfrm_mode modes4[] = {
    {.input2 = nullptr, .input = transport4_input, .output2 = transport4_output, .output = transport4_output,
     .afinfo = nullptr, .owner = THIS_MODULE, .encap = XFRM_MODE_TRANSPORT, .flags = 0},
    {.input2 = tunnel4_input2, .input = xfrm_prepare_input, .output2 = tunnel4_output2, .output = xfrm4_prepare_output,
     .afinfo = nullptr, .owner = THIS_MODULE, .encap = XFRM_MODE_TUNNEL, .flags = XFRM_MODE_FLAG_TUNNEL},
    {.input2 = beet4_input2, .input = xfrm_prepare_input, .output2 = beet4_output2, .output = xfrm4_prepare_output,
     .afinfo = nullptr, .owner = THIS_MODULE, .encap = XFRM_MODE_BEET, .flags = XFRM_MODE_FLAG_TUNNEL},
};

struct xfrm_mode modes6[] = {
    {.input2 = nullptr, .input = transport6_input, .output2 = transport6_output, .output = transport6_output,
     .afinfo = nullptr, .owner = THIS_MODULE, .encap = XFRM_MODE_TRANSPORT, .flags = 0},
    {.input2 = tunnel6_input2, .input = xfrm_prepare_input, .output2 = tunnel6_output2, .output = xfrm6_prepare_output,
     .afinfo = nullptr, .owner = THIS_MODULE, .encap = XFRM_MODE_TUNNEL, .flags = XFRM_MODE_FLAG_TUNNEL},
    {.input2 = beet6_input2, .input = xfrm_prepare_input, .output2 = beet6_output2, .output = xfrm6_prepare_output,
     .afinfo = nullptr, .owner = THIS_MODULE, .encap = XFRM_MODE_BEET, .flags = XFRM_MODE_FLAG_TUNNEL},
    {.input2 = nullptr, .input = nullptr, .output2 = ro6_output, .output = ro6_output, .afinfo = nullptr,
     .owner = THIS_MODULE, .encap = XFRM_MODE_ROUTEOPTIMIZATION, .flags = 0},
};

struct registration {
    struct xfrm_mode *mode;
    int family;
};
const registration all[] = {{&modes4[0], AF_INET},  {&modes4[1], AF_INET},  {&modes4[2], AF_INET},
                            {&modes6[0], AF_INET6}, {&modes6[1], AF_INET6}, {&modes6[2], AF_INET6},
                            {&modes6[3], AF_INET6}};
constexpr int kModes = sizeof(all) / sizeof(all[0]);

} // namespace

extern "C" int xfrm_test_mode_init(void)
{
    for (int i = 0; i < kModes; i++) {
        const int err = xfrm_register_mode(all[i].mode, all[i].family);
        if (err) {
            while (--i >= 0)
                xfrm_unregister_mode(all[i].mode, all[i].family);
            return err;
        }
    }
    return 0;
}

extern "C" void xfrm_test_mode_exit(void)
{
    for (int i = kModes - 1; i >= 0; i--)
        xfrm_unregister_mode(all[i].mode, all[i].family);
}

#ifdef MODULE
module_init(xfrm_test_mode_init);
module_exit(xfrm_test_mode_exit);
MODULE_ALIAS("xfrm-mode-2-0");
MODULE_ALIAS("xfrm-mode-2-1");
MODULE_ALIAS("xfrm-mode-2-4");
MODULE_ALIAS("xfrm-mode-10-0");
MODULE_ALIAS("xfrm-mode-10-1");
MODULE_ALIAS("xfrm-mode-10-2");
MODULE_ALIAS("xfrm-mode-10-4");
#endif
