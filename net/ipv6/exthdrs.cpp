// IPv6 extension headers on receive and on send.
//
// Receive: the hop-by-hop parser the input path calls for next header 0
// (router alert, jumbo payload) and the protocol handlers of destination
// options (60), routing headers (43) and no next header (59).  Mobile
// IPv6 addresses (the home-address option, the type-2 routing header)
// count only when a route-optimisation state accepts them
// (`xfrm6_input_addr`).
//
// Send: pushing a socket's option set in front of a packet, copying and
// renewing sets, and the flow's first hop under a routing header.  A set
// is never changed once built; a socket replaces its pointer.
#include "frag6_util.h"

#include <tovix/addrconf.h>
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/flow.h>
#include <tovix/icmpv6.h>
#include <tovix/if_inet6.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_protocol.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/timekeeping.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/ipv6.h>


namespace {

struct net *pkt_net(struct sk_buff *skb) { return dev_net(skb_dst(skb) ? skb_dst(skb)->dev : skb->dev); }

// ---- destination options

bool ipv6_dest_hao(struct sk_buff *skb, int optoff)
{
    struct inet6_skb_parm *opt = IP6CB(skb);
    struct ipv6hdr *ipv6h = ipv6_hdr(skb);
    const auto *hao = reinterpret_cast<const struct ipv6_destopt_hao *>(skb_network_header(skb) + optoff);

    if (opt->dsthao) {
        if (net_ratelimit())
            pr_debug("hao duplicated\n");
        goto discard;
    }
    opt->dsthao = opt->dst1;
    opt->dst1 = 0;

    if (hao->length != 16) {
        if (net_ratelimit())
            pr_debug("hao invalid option length = %d\n", hao->length);
        goto discard;
    }
    {
        struct in6_addr home;
        memcpy(&home, &hao->addr, sizeof(home)); // unaligned in the option
        if (!(ipv6_addr_type(&home) & IN6T_UNICAST)) {
            if (net_ratelimit())
                pr_debug("hao is not an unicast addr: %pI6\n", &home);
            goto discard;
        }
        if (xfrm6_input_addr(skb, &ipv6h->daddr, &home, NEXTHDR_DEST) <= 0)
            goto discard;

        // The home address becomes the source the upper layers see.
        if (skb_cloned(skb)) {
            if (pskb_expand_head(skb, 0, 0, GFP_ATOMIC_CTX))
                goto discard;
            hao = reinterpret_cast<const struct ipv6_destopt_hao *>(skb_network_header(skb) + optoff);
            ipv6h = ipv6_hdr(skb);
        }
        if (skb->ip_summed == SKB_CSUM_COMPLETE)
            skb->ip_summed = SKB_CSUM_NONE;
        memcpy(const_cast<struct in6_addr *>(&hao->addr), &ipv6h->saddr, sizeof(home));
        ipv6h->saddr = home;
        if (!skb->tstamp)
            skb->tstamp = ktime_get_real();
        return true;
    }
discard:
    kfree_skb(skb);
    return false;
}

const struct tlvtype_proc tlvprocdestopt_lst[] = {
    {IPV6_TLV_HAO, ipv6_dest_hao},
    {-1, nullptr},
};

int ipv6_destopt_rcv(struct sk_buff *skb)
{
    struct inet6_skb_parm *opt = IP6CB(skb);
    struct inet6_dev *idev = pkt_idev(skb);
    struct net *net = pkt_net(skb);

    if (!pskb_may_pull(skb, skb_transport_offset(skb) + 8) ||
        !pskb_may_pull(skb, skb_transport_offset(skb) + ((skb_transport_header(skb)[1] + 1) << 3))) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return -1;
    }

    opt->lastopt = opt->dst1 = (u16)skb_network_header_len(skb);
    int dstbuf = opt->dst1;

    if (ip6_parse_tlv(tlvprocdestopt_lst, skb)) {
        skb->transport_header += (u16)((skb_transport_header(skb)[1] + 1) << 3);
        opt = IP6CB(skb);
        opt->nhoff = (u16)dstbuf;
        return 1;
    }

    IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
    return -1;
}

// ---- routing headers

int ipv6_rthdr_rcv(struct sk_buff *skb)
{
    struct inet6_skb_parm *opt = IP6CB(skb);
    struct inet6_dev *idev = pkt_idev(skb);
    struct net *net = pkt_net(skb);
    int accept_source_route = net->ipv6.devconf_all->accept_source_route;

    if (idev && accept_source_route > idev->cnf.accept_source_route)
        accept_source_route = idev->cnf.accept_source_route;

    if (!pskb_may_pull(skb, skb_transport_offset(skb) + 8) ||
        !pskb_may_pull(skb, skb_transport_offset(skb) + ((skb_transport_header(skb)[1] + 1) << 3))) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return -1;
    }

    auto *hdr = reinterpret_cast<struct ipv6_rt_hdr *>(skb_transport_header(skb));

    if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) || skb->pkt_type != PACKET_HOST) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INADDRERRORS);
        kfree_skb(skb);
        return -1;
    }

    if (hdr->segments_left == 0) {
        // A type-2 header names our home address only after this host
        // swapped it in; one that arrives spent was not meant for us.
        if (hdr->type == IPV6_SRCRT_TYPE_2 && !(opt->flags & IP6SKB_XFRM_TRANSFORMED)) {
            IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INADDRERRORS);
            kfree_skb(skb);
            return -1;
        }
        opt->lastopt = opt->srcrt = (u16)skb_network_header_len(skb);
        skb->transport_header += (u16)((hdr->hdrlen + 1) << 3);
        opt->dst0 = opt->dst1;
        opt->dst1 = 0;
        opt->nhoff = (u16)((&hdr->nexthdr) - skb_network_header(skb));
        return 1;
    }

    if (hdr->type != IPV6_SRCRT_TYPE_2 || accept_source_route < 0) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
        icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, (int)((&hdr->type) - skb_network_header(skb)));
        return -1;
    }

    // Type 2 carries exactly one address.
    if (hdr->hdrlen != 2 || hdr->segments_left != 1) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return -1;
    }

    int n = hdr->hdrlen >> 1;
    if (hdr->segments_left > n) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
        icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, (int)((&hdr->segments_left) - skb_network_header(skb)));
        return -1;
    }

    // The header is rewritten: a shared packet gets its own copy first.
    if (skb_cloned(skb)) {
        if (pskb_expand_head(skb, 0, 0, GFP_ATOMIC_CTX)) {
            IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_OUTDISCARDS);
            kfree_skb(skb);
            return -1;
        }
        hdr = reinterpret_cast<struct ipv6_rt_hdr *>(skb_transport_header(skb));
    }
    if (skb->ip_summed == SKB_CSUM_COMPLETE)
        skb->ip_summed = SKB_CSUM_NONE;

    hdr->segments_left--;
    {
        auto *addr = reinterpret_cast<struct rt0_hdr *>(hdr)->addr + (n - hdr->segments_left - 1);

        // The address to visit must be a home address of ours that a
        // route-optimisation state accepts.
        if (xfrm6_input_addr(skb, addr, &ipv6_hdr(skb)->saddr, NEXTHDR_ROUTING) <= 0 ||
            !ipv6_chk_home_addr(net, addr) || ipv6_addr_is_multicast(addr)) {
            IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INADDRERRORS);
            kfree_skb(skb);
            return -1;
        }

        struct in6_addr daddr = *addr;
        *addr = ipv6_hdr(skb)->daddr;
        ipv6_hdr(skb)->daddr = daddr;
    }

    skb_dst_drop(skb);
    ip6_route_input(skb);
    if (skb_dst(skb)->error) {
        skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
        dst_input(skb);
        return -1;
    }
    if (skb_dst(skb)->dev->flags & IFF_LOOPBACK) {
        if (ipv6_hdr(skb)->hop_limit <= 1) {
            IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
            icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
            kfree_skb(skb);
            return -1;
        }
        ipv6_hdr(skb)->hop_limit--;
        // Ours again: the spent header is passed over as any other.
        opt->lastopt = opt->srcrt = (u16)skb_network_header_len(skb);
        skb->transport_header += (u16)((hdr->hdrlen + 1) << 3);
        opt->dst0 = opt->dst1;
        opt->dst1 = 0;
        opt->nhoff = (u16)((&hdr->nexthdr) - skb_network_header(skb));
        return 1;
    }
    skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
    dst_input(skb);
    return -1;
}

int dst_discard_rcv(struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

const struct inet6_protocol rthdr_protocol = {
    .early_demux = nullptr,
    .handler = ipv6_rthdr_rcv,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY,
};

const struct inet6_protocol destopt_protocol = {
    .early_demux = nullptr,
    .handler = ipv6_destopt_rcv,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY,
};

const struct inet6_protocol nodata_protocol = {
    .early_demux = nullptr,
    .handler = dst_discard_rcv,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY,
};

// ---- hop-by-hop options

bool ipv6_hop_ra(struct sk_buff *skb, int optoff)
{
    const unsigned char *nh = skb_network_header(skb);

    if (nh[optoff + 1] == 2) {
        IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
        memcpy(&IP6CB(skb)->ra, nh + optoff + 2, sizeof(IP6CB(skb)->ra));
        return true;
    }
    if (net_ratelimit())
        pr_debug("ipv6_hop_ra: wrong RA length %d\n", nh[optoff + 1]);
    kfree_skb(skb);
    return false;
}

bool ipv6_hop_jumbo(struct sk_buff *skb, int optoff)
{
    const unsigned char *nh = skb_network_header(skb);
    struct net *net = pkt_net(skb);
    struct inet6_dev *idev = pkt_idev(skb);
    u32 pkt_len;

    if (nh[optoff + 1] != 4 || (optoff & 3) != 2) {
        if (net_ratelimit())
            pr_debug("ipv6_hop_jumbo: wrong jumbo opt length/alignment %d\n", nh[optoff + 1]);
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
        goto drop;
    }

    __be32 raw;
    memcpy(&raw, nh + optoff + 2, sizeof(raw));
    pkt_len = ntohl(raw);
    if (pkt_len <= IPV6_MAXPLEN) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
        icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, optoff + 2);
        return false;
    }
    if (ipv6_hdr(skb)->payload_len) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
        icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, optoff);
        return false;
    }
    if (pkt_len > skb->len - sizeof(struct ipv6hdr)) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INTRUNCATEDPKTS);
        goto drop;
    }
    if (pskb_trim_rcsum(skb, pkt_len + sizeof(struct ipv6hdr)))
        goto drop;
    return true;

drop:
    kfree_skb(skb);
    return false;
}

const struct tlvtype_proc tlvprochopopt_lst[] = {
    {IPV6_TLV_ROUTERALERT, ipv6_hop_ra},
    {IPV6_TLV_JUMBO, ipv6_hop_jumbo},
    {-1, nullptr},
};

// ---- send

void ipv6_push_rthdr(struct sk_buff *skb, u8 *proto, struct ipv6_rt_hdr *opt, struct in6_addr **addr_p)
{
    // Only the type-0 layout (addresses after an 8-byte head) is sent.
    int hops = opt->hdrlen / 2;
    auto *phdr = reinterpret_cast<struct ipv6_rt_hdr *>(skb_push(skb, (unsigned int)((opt->hdrlen + 1) << 3)));
    memcpy(phdr, opt, 8);
    struct in6_addr *src = reinterpret_cast<struct rt0_hdr *>(opt)->addr;
    struct in6_addr *dst = reinterpret_cast<struct rt0_hdr *>(phdr)->addr;
    // The packet goes to the first hop; the list that travels names the
    // rest, ending with the final destination.
    if (hops > 1)
        memcpy(dst, src + 1, (size_t)(hops - 1) * sizeof(struct in6_addr));
    if (hops > 0) {
        dst[hops - 1] = **addr_p;
        *addr_p = src;
    }
    phdr->nexthdr = *proto;
    *proto = NEXTHDR_ROUTING;
}

void ipv6_push_exthdr(struct sk_buff *skb, u8 *proto, u8 type, struct ipv6_opt_hdr *opt)
{
    unsigned int len = (unsigned int)((opt->hdrlen + 1) << 3);
    auto *h = reinterpret_cast<struct ipv6_opt_hdr *>(skb_push(skb, len));
    memcpy(h, opt, len);
    h->nexthdr = *proto;
    *proto = type;
}

int ipv6_optlen(const struct ipv6_opt_hdr *p) { return (p->hdrlen + 1) << 3; }

// Copies one header into the new set's room (4-byte steps).
int ipv6_renew_option(const void *ohdr, struct ipv6_opt_hdr __user *newopt, int newoptlen, bool inherit,
                      struct ipv6_opt_hdr **hdr, char **p)
{
    if (inherit) {
        if (ohdr) {
            const auto *h = static_cast<const struct ipv6_opt_hdr *>(ohdr);
            memcpy(*p, h, (size_t)ipv6_optlen(h));
            *hdr = reinterpret_cast<struct ipv6_opt_hdr *>(*p);
            *p += ALIGN(ipv6_optlen(*hdr), 4);
        }
    } else if (newopt) {
        if (copy_from_user(*p, newopt, (unsigned long)newoptlen))
            return -EFAULT;
        *hdr = reinterpret_cast<struct ipv6_opt_hdr *>(*p);
        if (ipv6_optlen(*hdr) > newoptlen)
            return -EINVAL;
        *p += ALIGN(newoptlen, 4);
    }
    return 0;
}

int renew_size(const void *h, bool replaced)
{
    return (!replaced && h) ? ALIGN(ipv6_optlen(static_cast<const struct ipv6_opt_hdr *>(h)), 4) : 0;
}

} // namespace

int ipv6_parse_hopopts(struct sk_buff *skb)
{
    struct inet6_skb_parm *opt = IP6CB(skb);

    // The header was checked to follow the IPv6 header directly.
    if (!pskb_may_pull(skb, skb_transport_offset(skb) + 8) ||
        !pskb_may_pull(skb, skb_transport_offset(skb) + ((skb_transport_header(skb)[1] + 1) << 3))) {
        kfree_skb(skb);
        return -1;
    }

    opt->hop = sizeof(struct ipv6hdr);
    if (ip6_parse_tlv(tlvprochopopt_lst, skb)) {
        skb->transport_header += (u16)((skb_transport_header(skb)[1] + 1) << 3);
        opt = IP6CB(skb);
        opt->nhoff = sizeof(struct ipv6hdr);
        return 1;
    }
    return -1;
}

int ipv6_exthdrs_init(void)
{
    int ret = inet6_add_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
    if (ret)
        return ret;
    ret = inet6_add_protocol(&destopt_protocol, NEXTHDR_DEST);
    if (ret)
        goto out_rthdr;
    ret = inet6_add_protocol(&nodata_protocol, NEXTHDR_NONE);
    if (ret)
        goto out_destopt;
    return 0;

out_destopt:
    inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
out_rthdr:
    inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
    return ret;
}

void ipv6_exthdrs_exit(void)
{
    inet6_del_protocol(&nodata_protocol, NEXTHDR_NONE);
    inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
    inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
}

void ipv6_push_nfrag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto, struct in6_addr **daddr)
{
    if (opt->srcrt) {
        ipv6_push_rthdr(skb, proto, opt->srcrt, daddr);
        // Destination options before a routing header are read by every
        // hop it names: they only make sense with one.
        if (opt->dst0opt)
            ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst0opt);
    }
    if (opt->hopopt)
        ipv6_push_exthdr(skb, proto, NEXTHDR_HOP, opt->hopopt);
}

void ipv6_push_frag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto)
{
    if (opt->dst1opt)
        ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst1opt);
}

struct ipv6_txoptions *ipv6_dup_options(struct sock *sk, struct ipv6_txoptions *opt)
{
    auto *opt2 = static_cast<struct ipv6_txoptions *>(sock_kmalloc(sk, opt->tot_len, GFP_ATOMIC_CTX));
    if (opt2) {
        long dif = (char *)opt2 - (char *)opt;
        memcpy(opt2, opt, (size_t)opt->tot_len);
        auto move = [dif]<typename T>(T *&p) {
            if (p)
                p = reinterpret_cast<T *>((char *)p + dif);
        };
        move(opt2->hopopt);
        move(opt2->dst0opt);
        move(opt2->dst1opt);
        move(opt2->srcrt);
    }
    return opt2;
}

struct ipv6_txoptions *ipv6_renew_options(struct sock *sk, struct ipv6_txoptions *opt, int newtype,
                                          struct ipv6_opt_hdr *newopt, int newoptlen)
{
    int tot_len = 0;
    if (opt) {
        tot_len += renew_size(opt->hopopt, newtype == IPV6_HOPOPTS);
        tot_len += renew_size(opt->dst0opt, newtype == IPV6_RTHDRDSTOPTS);
        tot_len += renew_size(opt->srcrt, newtype == IPV6_RTHDR);
        tot_len += renew_size(opt->dst1opt, newtype == IPV6_DSTOPTS);
    }
    if (newopt && newoptlen)
        tot_len += ALIGN(newoptlen, 4);
    if (!tot_len)
        return nullptr;

    tot_len += (int)sizeof(struct ipv6_txoptions);
    auto *opt2 = static_cast<struct ipv6_txoptions *>(sock_kmalloc(sk, tot_len, GFP_ATOMIC_CTX));
    if (!opt2)
        return static_cast<struct ipv6_txoptions *>(ERR_PTR(-ENOBUFS));
    memset(opt2, 0, (size_t)tot_len);
    opt2->tot_len = tot_len;
    char *p = reinterpret_cast<char *>(opt2 + 1);

    struct ipv6_opt_hdr *srcrt = nullptr;
    int err = ipv6_renew_option(opt ? opt->hopopt : nullptr, newopt, newoptlen, newtype != IPV6_HOPOPTS,
                                &opt2->hopopt, &p);
    if (!err)
        err = ipv6_renew_option(opt ? opt->dst0opt : nullptr, newopt, newoptlen, newtype != IPV6_RTHDRDSTOPTS,
                                &opt2->dst0opt, &p);
    if (!err)
        err = ipv6_renew_option(opt ? opt->srcrt : nullptr, newopt, newoptlen, newtype != IPV6_RTHDR, &srcrt, &p);
    opt2->srcrt = reinterpret_cast<struct ipv6_rt_hdr *>(srcrt);
    if (!err)
        err = ipv6_renew_option(opt ? opt->dst1opt : nullptr, newopt, newoptlen, newtype != IPV6_DSTOPTS,
                                &opt2->dst1opt, &p);
    if (err) {
        sock_kfree_s(sk, opt2, opt2->tot_len);
        return static_cast<struct ipv6_txoptions *>(ERR_PTR(err));
    }

    opt2->opt_nflen = (u16)((opt2->hopopt ? ipv6_optlen(opt2->hopopt) : 0) +
                            (opt2->dst0opt ? ipv6_optlen(opt2->dst0opt) : 0) +
                            (opt2->srcrt ? ipv6_optlen(reinterpret_cast<struct ipv6_opt_hdr *>(opt2->srcrt)) : 0));
    opt2->opt_flen = (u16)(opt2->dst1opt ? ipv6_optlen(opt2->dst1opt) : 0);
    return opt2;
}

struct ipv6_txoptions *ipv6_fixup_options(struct ipv6_txoptions *opt_space, struct ipv6_txoptions *opt)
{
    // A dst0opt without a routing header is never sent, so it does not
    // count in the lengths the sender reserves either.
    if (opt && opt->dst0opt && !opt->srcrt) {
        if (opt_space != opt) {
            memcpy(opt_space, opt, sizeof(*opt_space));
            opt = opt_space;
        }
        opt->opt_nflen = (u16)(opt->opt_nflen - ipv6_optlen(opt->dst0opt));
        opt->dst0opt = nullptr;
    }
    return opt;
}

struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_txoptions *opt, struct in6_addr *orig)
{
    if (!opt || !opt->srcrt)
        return nullptr;
    *orig = fl6->daddr;
    fl6->daddr = reinterpret_cast<const struct rt0_hdr *>(opt->srcrt)->addr[0];
    return orig;
}
