// Neighbour discovery on the way in: the checks every message passes,
// solicitations and advertisements (the cache, our own, anycast and
// proxied addresses, duplicates of addresses under detection), router
// solicitations, router advertisements (default router, hop limit, the
// neighbour timers, MTU, prefixes, route information, DNS options to user
// space) and redirects.
//
// Runs in packet receive with bottom halves off; device records are read
// under RCU, neighbour entries change under the table's locks, default
// routes through the route code.  Malformed messages are dropped quietly.
#include <tovix/addrconf.h>
#include <tovix/addrconf_msg.h>
#include <tovix/errno.h>
#include <tovix/icmpv6.h>
#include <tovix/if_inet6.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ndisc.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/nlattr.h>
#include <tovix/printk.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <uapi/tovix/if_addr_flags.h>
#include <uapi/tovix/if_packet.h>
#include <uapi/tovix/ipv6_route.h>
#include <uapi/tovix/rtnetlink.h>

#include "ndisc_internal.h"

namespace {

constexpr struct in6_addr all_nodes = IN6ADDR_LINKLOCAL_ALLNODES_INIT;

// The receive node type of a packet.
constexpr u8 NDISC_NODETYPE_HOST = 1;
constexpr u8 NDISC_NODETYPE_NODEFAULT = 2;

constexpr int RA_RTIME_MIN = HZ / 10;
// Milliseconds whose tick count (×250) still fits 32 bits.
constexpr u32 RA_RETRANS_EXACT_MAX = 17179869;
// The largest reachable time whose stale time (three times it) still
// fits an int of ticks.
constexpr u32 RA_REACHABLE_MAX = 0xaaaaa896u + 1;

struct nd_opt_hdr *src_lladdr_of(const struct ndisc_options &o) { return o.nd_opt_array[ND_OPT_SOURCE_LL_ADDR]; }

// The next user option (DNS server or search list) after cur, up to and
// including end.
struct nd_opt_hdr *next_useropt(struct nd_opt_hdr *cur, struct nd_opt_hdr *end)
{
    if (!cur || !end || cur >= end)
        return nullptr;
    do {
        cur = reinterpret_cast<struct nd_opt_hdr *>(reinterpret_cast<u8 *>(cur) + (cur->nd_opt_len << 3));
    } while (cur < end && cur->nd_opt_type != ND_OPT_RDNSS && cur->nd_opt_type != ND_OPT_DNSSL);
    return cur <= end ? cur : nullptr;
}

// Bytes of a message from its ICMPv6 header to the end.
int msg_len(const struct sk_buff *skb) { return (int)(skb_tail_pointer(skb) - skb_transport_header(skb)); }

// Parses the options after `fixed` bytes of the message and the address
// in its link-layer option of `ll_type` (null without one); false when
// the options are malformed or that option has the wrong size.
bool parse_with_lladdr(struct sk_buff *skb, int fixed, u8 ll_type, struct ndisc_options *ndopts, u8 **lladdr)
{
    u8 *opt = skb_transport_header(skb) + fixed;
    if (!ndisc_parse_options(opt, msg_len(skb) - fixed, ndopts))
        return false;
    *lladdr = nullptr;
    if (struct nd_opt_hdr *o = ndopts->nd_opt_array[ll_type]) {
        *lladdr = ndisc_opt_addr_data(o, skb->dev);
        if (!*lladdr)
            return false;
    }
    return true;
}

bool is_solicited_node(const struct in6_addr *a)
{
    return a->s6_addr32[0] == htonl(0xff020000) && a->s6_addr32[1] == 0 && a->s6_addr32[2] == htonl(1) &&
           a->s6_addr[12] == 0xff;
}

// The router flag of the proxy entry for `addr`, or -1 without one.
int pndisc_is_router(const struct in6_addr *addr, struct net_device *dev)
{
    struct pneigh_entry *n = pneigh_lookup(&nd_tbl, dev_net(dev), addr, dev, 0);
    return n ? !!(n->flags & NTF_ROUTER) : -1;
}

struct neighbour *neigh_find(const struct in6_addr *addr, struct net_device *dev, bool create)
{
    struct neighbour *n = __neigh_lookup(&nd_tbl, addr, dev, create);
    return IS_ERR(n) ? nullptr : n;
}

// Converts milliseconds of an advertisement to ticks (at least 100 ms).
unsigned long ra_ticks(u32 ms)
{
    const unsigned long t = (unsigned long)(((u64)ms * HZ) / 1000);
    return t < RA_RTIME_MIN ? RA_RTIME_MIN : t;
}

// The retransmit timer: exact while ms × 250 fits 32 bits, the largest
// tick value beyond.
unsigned long ra_retrans_ticks(u32 ms) { return ms > RA_RETRANS_EXACT_MAX ? 0x7fffffff : ra_ticks(ms); }

void ndisc_recv_ns(struct sk_buff *skb)
{
    auto *msg = reinterpret_cast<struct nd_msg *>(skb_transport_header(skb));
    const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
    const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
    struct net_device *dev = skb->dev;
    struct net *net = dev_net(dev);
    const bool dad = ipv6_addr_any(saddr);
    const int len = msg_len(skb);
    if (len < NDISC_NA_NS_MIN || ipv6_addr_is_multicast(&msg->target))
        return;
    // Detection solicitations go to the solicited-node group only.
    if (dad && !is_solicited_node(daddr))
        return;
    struct ndisc_options ndopts;
    u8 *lladdr;
    // A detection solicitation must not carry our would-be neighbour's address.
    if (!parse_with_lladdr(skb, NDISC_NA_NS_MIN, ND_OPT_SOURCE_LL_ADDR, &ndopts, &lladdr) || (lladdr && dad))
        return;

    const bool inc = ipv6_addr_is_multicast(daddr);
    int is_router = -1;
    struct inet6_dev *idev = nullptr;
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &msg->target, dev, 1);
    if (ifp) {
        if (ifp->flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
            if (dad) {
                // Someone else is checking the same address: ours loses.
                addrconf_dad_failure(ifp);
                return;
            }
            if (!(ifp->flags & IFA_F_OPTIMISTIC))
                goto out;
        }
        idev = ifp->idev;
    } else {
        idev = in6_dev_get(dev);
        if (!idev)
            return;
        const bool proxy = idev->cnf.forwarding && (net->ipv6.devconf_all->proxy_ndp || idev->cnf.proxy_ndp);
        if (ipv6_chk_acast_addr(net, dev, &msg->target) ||
            (proxy && (is_router = pndisc_is_router(&msg->target, dev)) >= 0)) {
            if (!(NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) && skb->pkt_type != PACKET_HOST && inc &&
                NEIGH_VAR(idev->nd_parms, PROXY_DELAY) != 0) {
                // Answer after a random delay, as a proxy should.
                struct sk_buff *n = skb_clone(skb, GFP_ATOMIC_CTX);
                if (n)
                    pneigh_enqueue(&nd_tbl, idev->nd_parms, n);
                goto out;
            }
        } else {
            goto out;
        }
    }

    if (is_router < 0)
        is_router = idev->cnf.forwarding ? 1 : 0;

    if (dad) {
        ndisc_send_na(dev, nullptr, &all_nodes, &msg->target, is_router != 0, false, ifp != nullptr, true);
        goto out;
    }

    {
        if (inc)
            NEIGH_CACHE_STAT_INC(&nd_tbl, rcv_probes_mcast);
        else
            NEIGH_CACHE_STAT_INC(&nd_tbl, rcv_probes_ucast);
        struct neighbour *neigh = neigh_find(saddr, dev, !inc || lladdr || !dev->addr_len);
        if (neigh)
            neigh_update(neigh, lladdr, NUD_STALE, NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE);
        if (neigh || !dev->header_ops)
            ndisc_send_na(dev, neigh, saddr, &msg->target, is_router != 0, true, ifp != nullptr && inc, inc);
        if (neigh)
            neigh_release(neigh);
    }

out:
    if (ifp)
        in6_ifa_put(ifp);
    else
        in6_dev_put(idev);
}

void ndisc_recv_na(struct sk_buff *skb)
{
    auto *msg = reinterpret_cast<struct nd_msg *>(skb_transport_header(skb));
    const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
    const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
    struct net_device *dev = skb->dev;
    struct net *net = dev_net(dev);
    const int len = msg_len(skb);
    const u8 bits = msg->icmph.icmp6_dataun.un_data8[0];
    const bool solicited = bits & ND_NA_FLAG_SOLICITED;
    if (len < NDISC_NA_NS_MIN || ipv6_addr_is_multicast(&msg->target))
        return;
    if (ipv6_addr_is_multicast(daddr) && solicited)
        return;
    struct ndisc_options ndopts;
    u8 *lladdr;
    if (!parse_with_lladdr(skb, NDISC_NA_NS_MIN, ND_OPT_TARGET_LL_ADDR, &ndopts, &lladdr))
        return;

    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &msg->target, dev, 1);
    if (ifp) {
        const bool looped = skb->pkt_type == PACKET_LOOPBACK;
        if (!looped && (ifp->flags & IFA_F_TENTATIVE)) {
            addrconf_dad_failure(ifp);
            return;
        }
        // Our own advertisement coming back is no news.
        if (!looped && net_ratelimit())
            pr_warn("ICMPv6: NA: someone advertises our address %pI6 on %s!\n", &ifp->addr, ifp->idev->dev->name);
        in6_ifa_put(ifp);
        return;
    }

    struct neighbour *neigh = neigh_lookup(&nd_tbl, &msg->target, dev);
    if (!neigh)
        return;
    const u8 old_flags = neigh->flags;
    if (neigh->nud_state & NUD_FAILED)
        goto out;
    // A proxied address answered with our own hardware address: our own
    // answer coming back.
    if (lladdr && !memcmp(lladdr, dev->dev_addr, dev->addr_len) && net->ipv6.devconf_all->forwarding &&
        net->ipv6.devconf_all->proxy_ndp && pneigh_lookup(&nd_tbl, net, &msg->target, dev, 0))
        goto out;
    neigh_update(neigh, lladdr, solicited ? NUD_REACHABLE : NUD_STALE,
                 NEIGH_UPDATE_F_WEAK_OVERRIDE | ((bits & ND_NA_FLAG_OVERRIDE) ? NEIGH_UPDATE_F_OVERRIDE : 0) |
                     NEIGH_UPDATE_F_OVERRIDE_ISROUTER | ((bits & ND_NA_FLAG_ROUTER) ? NEIGH_UPDATE_F_ISROUTER : 0));
    if ((old_flags & ~neigh->flags) & NTF_ROUTER)
        rt6_clean_tohost(net, saddr);
out:
    neigh_release(neigh);
}

void ndisc_recv_rs(struct sk_buff *skb)
{
    const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
    const int len = msg_len(skb);
    if (len < NDISC_RS_MIN)
        return;
    struct inet6_dev *idev = __in6_dev_get(skb->dev);
    if (!idev) {
        if (net_ratelimit())
            pr_err("ICMPv6: RS: can't find in6 device\n");
        return;
    }
    // Hosts do not listen to solicitations, nor does anyone to ::.
    if (!idev->cnf.forwarding || ipv6_addr_any(saddr))
        return;
    struct ndisc_options ndopts;
    u8 *lladdr;
    if (!parse_with_lladdr(skb, NDISC_RS_MIN, ND_OPT_SOURCE_LL_ADDR, &ndopts, &lladdr))
        return;
    struct neighbour *neigh = neigh_find(saddr, skb->dev, true);
    if (neigh) {
        neigh_update(neigh, lladdr, NUD_STALE,
                     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER);
        neigh_release(neigh);
    }
}

// One RTM_NEWNDUSEROPT to RTNLGRP_ND_USEROPT: the message, the option,
// the router's address.
void ndisc_ra_useropt(struct sk_buff *ra, struct nd_opt_hdr *opt)
{
    struct net *net = dev_net(ra->dev);
    const int opt_bytes = opt->nd_opt_len << 3;
    const int base_size = (int)NLMSG_ALIGN(sizeof(struct nduseroptmsg) + (unsigned)opt_bytes);
    const int msg_size = base_size + nla_total_size(sizeof(struct in6_addr));
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new((size_t)msg_size, GFP_ATOMIC_CTX);
    if (skb) {
        err = -EMSGSIZE;
        struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWNDUSEROPT, base_size, 0);
        if (nlh) {
            auto *ndmsg = static_cast<struct nduseroptmsg *>(nlmsg_data(nlh));
            memset(ndmsg, 0, sizeof(*ndmsg));
            ndmsg->nduseropt_family = AF_INET6;
            ndmsg->nduseropt_ifindex = ra->dev->ifindex;
            ndmsg->nduseropt_icmp_type = NDISC_ROUTER_ADVERTISEMENT;
            ndmsg->nduseropt_icmp_code = 0;
            ndmsg->nduseropt_opts_len = (unsigned short)opt_bytes;
            memcpy(ndmsg + 1, opt, (size_t)opt_bytes);
            if (!nla_put(skb, NDUSEROPT_SRCADDR, sizeof(struct in6_addr), &ipv6_hdr(ra)->saddr)) {
                nlmsg_end(skb, nlh);
                rtnl_notify(skb, net, 0, RTNLGRP_ND_USEROPT, nullptr, GFP_ATOMIC_CTX);
                return;
            }
        }
        nlmsg_free(skb);
    }
    rtnl_set_sk_err(net, RTNLGRP_ND_USEROPT, err);
}

// The neighbour timers an advertisement sets, and whether the link
// information must be announced.
bool ra_set_timers(struct inet6_dev *idev, const struct ra_msg *ra)
{
    struct neigh_parms *p = idev->nd_parms;
    bool changed = false;
    const u32 retrans = ntohl(ra->retrans_timer);
    if (retrans) {
        NEIGH_VAR_SET(p, RETRANS_TIME, (int)ra_retrans_ticks(retrans));
        changed = true;
    }
    const u32 reach = ntohl(ra->reachable_time);
    if (reach >= 1 && reach <= RA_REACHABLE_MAX) {
        const unsigned long rtime = ra_ticks(reach);
        if ((int)rtime != NEIGH_VAR(p, BASE_REACHABLE_TIME)) {
            NEIGH_VAR_SET(p, BASE_REACHABLE_TIME, (int)rtime);
            NEIGH_VAR_SET(p, GC_STALETIME, 3 * (int)rtime);
            p->reachable_time = neigh_rand_reach_time(rtime);
            changed = true;
        }
    }
    return changed;
}

void ndisc_router_discovery(struct sk_buff *skb)
{
    auto *ra_msg = reinterpret_cast<struct ra_msg *>(skb_transport_header(skb));
    const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
    struct net_device *dev = skb->dev;
    struct net *net = dev_net(dev);
    const int optlen = msg_len(skb) - NDISC_RA_MIN;
    const u8 nodetype = skb->ndisc_nodetype;

    if (!(ipv6_addr_type(saddr) & IN6T_LINKLOCAL) || optlen < 0 || nodetype == NDISC_NODETYPE_HOST)
        return;
    struct inet6_dev *in6_dev = __in6_dev_get(dev);
    if (!in6_dev) {
        if (net_ratelimit())
            pr_err("ICMPv6: RA: can't find inet6 device for %s\n", dev->name);
        return;
    }
    struct ndisc_options ndopts;
    if (!ndisc_parse_options(reinterpret_cast<u8 *>(ra_msg + 1), optlen, &ndopts))
        return;

    struct rt6_info *rt = nullptr;
    struct neighbour *neigh = nullptr;
    const u8 *hdr4 = ra_msg->icmph.icmp6_dataun.un_data8;
    const u8 cur_hop_limit = hdr4[0];
    const u8 ra_flags = hdr4[1];

    if (!ipv6_accept_ra(in6_dev) || nodetype == NDISC_NODETYPE_NODEFAULT)
        goto skip_linkparms;

    write_lock_bh(&in6_dev->lock);
    if (in6_dev->if_flags & IF_RS_SENT)
        in6_dev->if_flags |= IF_RA_RCVD;
    in6_dev->if_flags = (in6_dev->if_flags & ~(IF_RA_MANAGED | IF_RA_OTHERCONF)) |
                        ((ra_flags & ND_RA_FLAG_MANAGED) ? IF_RA_MANAGED : 0) |
                        ((ra_flags & ND_RA_FLAG_OTHER) ? IF_RA_OTHERCONF : 0);
    write_unlock_bh(&in6_dev->lock);

    if (in6_dev->cnf.accept_ra_defrtr && !ipv6_chk_addr(net, saddr, nullptr, 0)) {
        const unsigned int lifetime = ntohs(ra_msg->icmph.icmp6_dataun.un_data16[1]);
        unsigned int pref = (ra_flags >> ND_RA_PREF_SHIFT) & 3;
        if (pref == ICMPV6_ROUTER_PREF_INVALID || !in6_dev->cnf.accept_ra_rtr_pref)
            pref = ICMPV6_ROUTER_PREF_MEDIUM;
        rt = rt6_get_dflt_router(saddr, dev);
        if (rt) {
            neigh = neigh_find(&rt->rt6i_gateway, dev, true);
            if (!neigh) {
                if (net_ratelimit())
                    pr_err("ICMPv6: RA: %s got default router without neighbour\n", "ndisc_router_discovery");
                ip6_rt_put(rt);
                return;
            }
        }
        if (rt && lifetime == 0) {
            ip6_del_rt(rt); // takes our reference with it
            rt = nullptr;
        }
        if (!rt && lifetime) {
            rt = rt6_add_dflt_router(saddr, dev, pref);
            if (!rt) {
                if (net_ratelimit())
                    pr_err("ICMPv6: RA: %s failed to add default route\n", "ndisc_router_discovery");
                if (neigh)
                    neigh_release(neigh);
                return;
            }
            if (!neigh)
                neigh = neigh_find(&rt->rt6i_gateway, dev, true);
            if (!neigh) {
                if (net_ratelimit())
                    pr_err("ICMPv6: RA: %s got default router without neighbour\n", "ndisc_router_discovery");
                ip6_rt_put(rt);
                return;
            }
            neigh->flags |= NTF_ROUTER;
        } else if (rt) {
            rt->rt6i_flags = (rt->rt6i_flags & ~RTF_PREF_MASK) | RTF_PREF(pref);
        }
        if (rt)
            rt6_set_expires(rt, jiffies + (unsigned long)HZ * lifetime);
    }

    if (cur_hop_limit) {
        in6_dev->cnf.hop_limit = cur_hop_limit;
        if (rt)
            dst_metric_set(&rt->dst, RTAX_HOPLIMIT, cur_hop_limit);
    }

    if (in6_dev->nd_parms && ra_set_timers(in6_dev, ra_msg)) {
        in6_dev->tstamp = jiffies;
        inet6_ifinfo_notify(RTM_NEWLINK, in6_dev);
    }

skip_linkparms:
    if (!neigh)
        neigh = neigh_find(saddr, dev, true);
    if (neigh) {
        u8 *lladdr = nullptr;
        if (src_lladdr_of(ndopts)) {
            lladdr = ndisc_opt_addr_data(src_lladdr_of(ndopts), dev);
            if (!lladdr)
                goto out;
        }
        neigh_update(neigh, lladdr, NUD_STALE,
                     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER |
                         NEIGH_UPDATE_F_ISROUTER);
    }

    if (!ipv6_accept_ra(in6_dev))
        goto out;

    if (!ipv6_chk_addr(net, saddr, nullptr, 0) && in6_dev->cnf.accept_ra_rtr_pref) {
        for (struct nd_opt_hdr *p = ndopts.nd_opts_ri; p; p = ndisc_next_option(p, ndopts.nd_opts_ri_end)) {
            const int plen = p->nd_opt_len >= 1 ? reinterpret_cast<const u8 *>(p)[2] : 0;
            if (plen == 0 && (nodetype == NDISC_NODETYPE_NODEFAULT || !in6_dev->cnf.accept_ra_defrtr))
                continue;
            if (plen > in6_dev->cnf.accept_ra_rt_info_max_plen)
                continue;
            rt6_route_rcv(dev, reinterpret_cast<u8 *>(p), p->nd_opt_len << 3, saddr);
        }
    }

    if (nodetype == NDISC_NODETYPE_NODEFAULT)
        goto out;

    if (in6_dev->cnf.accept_ra_pinfo) {
        for (struct nd_opt_hdr *p = ndopts.nd_opt_array[ND_OPT_PREFIX_INFO]; p;
             p = ndisc_next_option(p, ndopts.nd_opt_array[__ND_OPT_PREFIX_INFO_END]))
            addrconf_prefix_rcv(dev, reinterpret_cast<u8 *>(p), p->nd_opt_len << 3, src_lladdr_of(ndopts) != nullptr);
    }

    if (struct nd_opt_hdr *m = ndopts.nd_opt_array[ND_OPT_MTU]) {
        const u32 mtu = ntohl(reinterpret_cast<const struct nd_opt_mtu *>(m)->mtu);
        if (mtu < IPV6_MIN_MTU || mtu > dev->mtu) {
            pr_debug("ICMPv6: RA: invalid mtu: %u\n", mtu);
        } else if ((u32)in6_dev->cnf.mtu6 != mtu) {
            in6_dev->cnf.mtu6 = (s32)mtu;
            if (rt)
                dst_metric_set(&rt->dst, RTAX_MTU, mtu);
            rt6_mtu_change(dev, mtu);
        }
    }

    for (struct nd_opt_hdr *p = ndopts.nd_useropts; p; p = next_useropt(p, ndopts.nd_useropts_end))
        ndisc_ra_useropt(skb, p);

out:
    if (rt)
        ip6_rt_put(rt);
    if (neigh)
        neigh_release(neigh);
}

void ndisc_redirect_rcv(struct sk_buff *skb)
{
    const u8 nodetype = skb->ndisc_nodetype;
    if (nodetype == NDISC_NODETYPE_HOST || nodetype == NDISC_NODETYPE_NODEFAULT)
        return;
    if (!(ipv6_addr_type(&ipv6_hdr(skb)->saddr) & IN6T_LINKLOCAL))
        return;
    auto *msg = reinterpret_cast<struct rd_msg *>(skb_transport_header(skb));
    const int optlen = msg_len(skb) - NDISC_RD_MIN;
    struct ndisc_options ndopts;
    if (!ndisc_parse_options(msg->opt, optlen, &ndopts))
        return;
    struct nd_opt_hdr *rh = ndopts.nd_opt_array[ND_OPT_REDIRECT_HDR];
    if (!rh) {
        ip6_redirect_no_header(skb, dev_net(skb->dev), skb->dev->ifindex, 0);
        return;
    }
    // The quoted packet starts 8 bytes into the option.
    const u8 *inner = reinterpret_cast<const u8 *>(rh) + 8;
    if (!pskb_pull(skb, (unsigned)(inner - skb_transport_header(skb))))
        return;
    icmpv6_notify(skb, NDISC_REDIRECT, 0, 0);
}

} // namespace

extern "C" {

int ndisc_rcv(struct sk_buff *skb)
{
    struct inet6_dev *idev = __in6_dev_get(skb->dev);
    if (!idev)
        return 0;
    if ((IP6CB(skb)->flags & IP6SKB_FRAGMENTED) && idev->cnf.suppress_frag_ndisc) {
        if (net_ratelimit())
            pr_warn("ICMPv6: Received fragmented ndisc packet. Carefully consider disabling suppress_frag_ndisc.\n");
        return 0;
    }
    if (skb_linearize(skb))
        return 0;
    // Work from the ICMPv6 header, which the caller pulled past.
    if (skb->data > skb_transport_header(skb))
        __skb_push(skb, (unsigned)(skb->data - skb_transport_header(skb)));
    if (skb->len < sizeof(struct icmp6hdr))
        return 0;
    auto *hdr = reinterpret_cast<struct icmp6hdr *>(skb_transport_header(skb));
    if (ipv6_hdr(skb)->hop_limit != 255 || hdr->icmp6_code != 0)
        return 0;
    memset(NEIGH_CB(skb), 0, sizeof(struct neighbour_cb));
    switch (hdr->icmp6_type) {
    case NDISC_NEIGHBOUR_SOLICITATION:
        ndisc_recv_ns(skb);
        break;
    case NDISC_NEIGHBOUR_ADVERTISEMENT:
        ndisc_recv_na(skb);
        break;
    case NDISC_ROUTER_SOLICITATION:
        ndisc_recv_rs(skb);
        break;
    case NDISC_ROUTER_ADVERTISEMENT:
        ndisc_router_discovery(skb);
        break;
    case NDISC_REDIRECT:
        ndisc_redirect_rcv(skb);
        break;
    default:
        break;
    }
    return 0;
}

void pndisc_redo(struct sk_buff *skb)
{
    rcu_read_lock();
    ndisc_recv_ns(skb);
    rcu_read_unlock();
    kfree_skb(skb);
}

} // extern "C"
