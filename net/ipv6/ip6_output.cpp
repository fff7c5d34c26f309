// IPv6 transmit and forwarding: the connected-socket transmit, the output
// operation of every IPv6 route (fragmenting when the packet is too big,
// multicast loop-back, the neighbour output), forwarding with its checks,
// its redirects and its path MTU, the router-alert chain, and the route
// lookups of senders with source selection and the optimistic-address
// detour.
//
// Transmit runs in process or packet context, forwarding in the receive
// softirq; counters may be updated from either.  Local output, forwarding
// and post-routing pass the packet-hook points (skipped inline while no
// hook is registered), and a sender's route passes the IPsec output
// lookup, which may hand back a bundle in its place.
#include <tovix/addrconf.h>
#include <tovix/err.h>
#include <tovix/icmpv6.h>
#include <tovix/if_inet6.h>
#include <tovix/inetpeer.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/xfrm.h>
#include <tovix/ipv6_frag.h>
#include <tovix/ipv6_sock.h>
#include <tovix/jiffies.h>
#include <tovix/mroute6.h>
#include <tovix/ndisc.h>
#include <tovix/neighbour.h>
#include <tovix/not_built.h>
#include <tovix/rawv6.h>
#include <tovix/rcupdate.h>
#include <tovix/rwlock.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/if_addr.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/if_packet.h>
#include <uapi/tovix/socket.h>

struct ip6_ra_chain *ip6_ra_chain;
DEFINE_RWLOCK(ip6_ra_lock);

namespace {

// Whether a multicast packet of `sk` is looped back to local listeners.
bool ip6_mc_loop(const struct sock *sk)
{
    if (!sk)
        return true;
    if (sk->sk_family == AF_INET)
        return inet_sk(sk)->mc_loop;
    if (sk->sk_family == AF_INET6)
        return inet6_sk(sk)->mc_loop;
    WARN_ON(1);
    return true;
}

// The MTU a packet leaving through its route is held to.
unsigned int ip6_skb_dst_mtu(const struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    const struct sock *sk = skb->sk;
    const struct ipv6_pinfo *np = sk && sk->sk_family == AF_INET6 ? inet6_sk(sk) : nullptr;
    if (np && np->pmtudisc >= IPV6_PMTUDISC_PROBE)
        return dst->dev->mtu;
    return dst_mtu(dst);
}

// The MTU a forwarded packet is held to: a locked route MTU, else the
// device's IPv6 MTU; never below the IPv6 minimum.
unsigned int ip6_dst_mtu_forward(const struct dst_entry *dst)
{
    unsigned int mtu = 0;
    if (dst_metric_locked(dst, RTAX_MTU))
        mtu = dst_metric_raw(dst, RTAX_MTU);
    if (!mtu) {
        mtu = IPV6_MIN_MTU;
        rcu_read_lock();
        struct inet6_dev *idev = __in6_dev_get(dst->dev);
        if (idev)
            mtu = (unsigned int)idev->cnf.mtu6;
        rcu_read_unlock();
    }
    return mtu < IPV6_MIN_MTU ? IPV6_MIN_MTU : mtu;
}

bool ip6_pkt_too_big(const struct sk_buff *skb, unsigned int mtu)
{
    if (skb->len <= mtu)
        return false;
    // A reassembled packet must not leave in larger pieces than it came.
    if (IP6CB(skb)->frag_max_size && IP6CB(skb)->frag_max_size > mtu)
        return true;
    if (skb->ignore_df)
        return false;
    if (skb_is_gso(skb) &&
        skb_gso_transport_seglen(skb) + (unsigned int)(skb_transport_header(skb) - skb_network_header(skb)) <= mtu)
        return false;
    return true;
}

// A neighbour-discovery message to a proxied address is ours (> 0); a
// link-local destination cannot be proxied (< 0); anything else is
// forwarded (0).
int ip6_forward_proxy_check(struct sk_buff *skb)
{
    const struct ipv6hdr *hdr = ipv6_hdr(skb);
    u8 nexthdr = hdr->nexthdr;
    int offset = sizeof(*hdr);

    if (ipv6_ext_hdr(nexthdr)) {
        __be16 frag_off;
        offset = ipv6_skip_exthdr(skb, offset, &nexthdr, &frag_off);
        if (offset < 0)
            return 0;
    }
    if (nexthdr == IPPROTO_ICMPV6) {
        if (!pskb_may_pull(skb, (unsigned int)(skb_network_header(skb) + offset + 1 - skb->data)))
            return 0;
        const struct icmp6hdr *icmp6 = reinterpret_cast<const struct icmp6hdr *>(skb_network_header(skb) + offset);
        switch (icmp6->icmp6_type) {
        case ICMPV6_NDISC_RS:
        case ICMPV6_NDISC_RA:
        case ICMPV6_NDISC_NS:
        case ICMPV6_NDISC_NA:
        case ICMPV6_NDISC_REDIRECT:
            return 1;
        default:
            break;
        }
    }
    if (ipv6_addr_type(&ipv6_hdr(skb)->daddr) & IN6T_LINKLOCAL) {
        struct dst_entry *dst = skb_dst(skb);
        if (dst && dst->ops->link_failure)
            dst->ops->link_failure(skb);
        return -1;
    }
    return 0;
}

struct inet_peer *inet_getpeer_v6(struct inet_peer_base *base, const struct in6_addr *a, int create)
{
    struct inetpeer_addr daddr = {};
    for (int i = 0; i < 4; i++)
        daddr.addr[i] = a->s6_addr32[i];
    daddr.family = AF_INET6;
    return inet_getpeer(base, &daddr, create);
}

// A cached route still fits the flow when its key is the flow's own /128
// address, or the socket connected to that address.
bool ip6_rt_check(const struct rt6key *rt_key, const struct in6_addr *fl_addr, const struct in6_addr *addr_cache)
{
    return (rt_key->plen != 128 || !ipv6_addr_equal(fl_addr, &rt_key->addr)) &&
           (!addr_cache || !ipv6_addr_equal(fl_addr, addr_cache));
}

struct dst_entry *ip6_sk_dst_check(struct sock *sk, struct dst_entry *dst, const struct flowi6 *fl6)
{
    if (!dst)
        return nullptr;
    if (dst->ops->family != AF_INET6) {
        dst_release(dst);
        return nullptr;
    }
    struct rt6_info *rt = dst_rt6_info(dst);
    const struct ipv6_pinfo *np = inet6_sk(sk);
    if (ip6_rt_check(&rt->rt6i_dst, &fl6->daddr, np->daddr_cache) ||
        ip6_rt_check(&rt->rt6i_src, &fl6->saddr, np->saddr_cache) ||
        (fl6->flowi6_oif && fl6->flowi6_oif != dst->dev->ifindex)) {
        dst_release(dst);
        return nullptr;
    }
    return dst;
}

int ip6_dst_lookup_tail(struct net *net, struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6)
{
    int err;

    if (!*dst)
        *dst = ip6_route_output(net, sk, fl6);
    err = (*dst)->error;
    if (err)
        goto out_err_release;

    if (ipv6_addr_any(&fl6->saddr)) {
        err = ip6_route_get_saddr(net, dst_rt6_info(*dst), &fl6->daddr, sk ? inet6_sk(sk)->srcprefs : 0,
                                  &fl6->saddr);
        if (err)
            goto out_err_release;
    }

    {
        // An optimistic source may not resolve its next hop: the packet
        // goes by the default router instead.
        struct rt6_info *rt = dst_rt6_info(*dst);
        rcu_read_lock_bh();
        struct neighbour *n = __ipv6_neigh_lookup_noref(rt->dst.dev, &rt->rt6i_gateway);
        const bool unresolved = n && !(n->nud_state & NUD_VALID);
        rcu_read_unlock_bh();
        if (unresolved) {
            struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &fl6->saddr, (*dst)->dev, 1);
            const bool redirect = ifp && (ifp->flags & IFA_F_OPTIMISTIC);
            if (ifp)
                in6_ifa_put(ifp);
            if (redirect) {
                dst_release(*dst);
                struct flowi6 fl_gw6 = *fl6;
                memset(&fl_gw6.daddr, 0, sizeof(fl_gw6.daddr));
                *dst = ip6_route_output(net, sk, &fl_gw6);
                err = (*dst)->error;
                if (err)
                    goto out_err_release;
            }
        }
    }
    return 0;

out_err_release:
    if (err == -ENETUNREACH)
        IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTNOROUTES);
    dst_release(*dst);
    *dst = nullptr;
    return err;
}

} // namespace

int ip6_xmit(struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6, struct ipv6_txoptions *opt, int tclass)
{
    struct net *net = sock_net(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct in6_addr *first_hop = &fl6->daddr;
    struct dst_entry *dst = skb_dst(skb);
    u8 proto = fl6->flowi6_proto;
    unsigned int seg_len = skb->len;

    if (opt) {
        seg_len += opt->opt_nflen + opt->opt_flen;
        unsigned int head_room = opt->opt_nflen + opt->opt_flen + sizeof(struct ipv6hdr) + ip6_ll_reserved_space(dst->dev);
        if (skb_headroom(skb) < head_room) {
            struct sk_buff *skb2 = skb_realloc_headroom(skb, head_room);
            if (!skb2) {
                IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTDISCARDS);
                kfree_skb(skb);
                return -ENOBUFS;
            }
            consume_skb(skb);
            skb = skb2;
            skb_set_owner_w(skb, sk);
        }
        if (opt->opt_flen)
            ipv6_push_frag_opts(skb, opt, &proto);
        if (opt->opt_nflen)
            ipv6_push_nfrag_opts(skb, opt, &proto, &first_hop);
    }

    skb_push(skb, sizeof(struct ipv6hdr));
    skb_reset_network_header(skb);
    struct ipv6hdr *hdr = ipv6_hdr(skb);

    int hlimit = np ? np->hop_limit : -1;
    if (hlimit < 0)
        hlimit = ip6_dst_hoplimit(dst);

    ip6_flow_hdr(hdr, (unsigned int)tclass, fl6->flowlabel & htonl(IPV6_FLOWINFO_FLOWLABEL));
    hdr->payload_len = htons((u16)seg_len);
    hdr->nexthdr = proto;
    hdr->hop_limit = (u8)hlimit;
    hdr->saddr = fl6->saddr;
    hdr->daddr = *first_hop;

    skb->protocol = htons(ETH_P_IPV6);
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;

    const unsigned int mtu = dst_mtu(dst);
    if (skb->len <= mtu || skb->ignore_df || skb_is_gso(skb)) {
        IP6_UPD_PO_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTPKTS, IPSTATS_MIB_OUTOCTETS, skb->len);
        return ZK_HOOK(ZKPROTO_IPV6, ZK_INET_LOCAL_OUT, skb, nullptr, dst->dev, dst_output);
    }

    // A connected socket never fragments here: it learns the MTU instead.
    ipv6_local_error(sk, EMSGSIZE, fl6, mtu);
    IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_FRAGFAILS);
    kfree_skb(skb);
    return -EMSGSIZE;
}

int ip6_output(struct sock *, struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    struct inet6_dev *idev = ip6_dst_idev(dst);
    if (unlikely(!idev || idev->cnf.disable_ipv6)) {
        IP6_INC_STATS(dev_net(dst->dev), idev, IPSTATS_MIB_OUTDISCARDS);
        kfree_skb(skb);
        return 0;
    }
    return ZK_HOOK_COND(ZKPROTO_IPV6, ZK_INET_POST_ROUTING, skb, nullptr, dst->dev, ip6_finish_output,
                        !(IP6CB(skb)->flags & IP6SKB_REROUTED));
}

int ip6_finish_output(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    if ((skb->len > ip6_skb_dst_mtu(skb) && !skb_is_gso(skb)) || dst_allfrag(dst) ||
        (IP6CB(skb)->frag_max_size && skb->len > IP6CB(skb)->frag_max_size))
        return ip6_fragment(skb, ip6_finish_output2);
    return ip6_finish_output2(skb);
}

int ip6_finish_output2(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    struct net_device *dev = dst->dev;
    struct net *net = dev_net(dev);
    struct inet6_dev *idev = ip6_dst_idev(dst);

    skb->protocol = htons(ETH_P_IPV6);
    skb->dev = dev;

    const struct ipv6hdr *hdr = ipv6_hdr(skb);
    if (ipv6_addr_is_multicast(&hdr->daddr)) {
        if (!(dev->flags & IFF_LOOPBACK) && ip6_mc_loop(skb->sk) &&
            ((mroute6_socket(net, skb) && !(IP6CB(skb)->flags & IP6SKB_FORWARDED)) ||
             ipv6_chk_mcast_addr(dev, &hdr->daddr, &hdr->saddr))) {
            struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC_CTX);
            // Local listeners get a copy even of what may not leave.
            if (newskb)
                ZK_HOOK(ZKPROTO_IPV6, ZK_INET_POST_ROUTING, newskb, nullptr, newskb->dev,
                        dev_loopback_xmit);
            if (hdr->hop_limit == 0) {
                IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
                kfree_skb(skb);
                return 0;
            }
        }
        IP6_UPD_PO_STATS(net, idev, IPSTATS_MIB_OUTMCASTPKTS, IPSTATS_MIB_OUTMCASTOCTETS, skb->len);
        if (IPV6_ADDR_MC_SCOPE(&hdr->daddr) <= IPV6_ADDR_SCOPE_NODELOCAL && !(dev->flags & IFF_LOOPBACK)) {
            kfree_skb(skb);
            return 0;
        }
    }

    rcu_read_lock_bh();
    const struct in6_addr *nexthop = &dst_rt6_info(dst)->rt6i_gateway;
    struct neighbour *neigh = __ipv6_neigh_lookup_noref(dev, nexthop);
    if (!neigh)
        neigh = __neigh_create(&nd_tbl, nexthop, dev, false);
    if (!IS_ERR_OR_NULL(neigh)) {
        int ret = dst_neigh_output(dst, neigh, skb);
        rcu_read_unlock_bh();
        return ret;
    }
    rcu_read_unlock_bh();

    IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTNOROUTES);
    kfree_skb(skb);
    return -EINVAL;
}

bool ip6_call_ra_chain(struct sk_buff *skb, int sel)
{
    struct sock *last = nullptr;

    read_lock(&ip6_ra_lock);
    for (struct ip6_ra_chain *ra = ip6_ra_chain; ra; ra = ra->next) {
        struct sock *sk = ra->sk;
        if (!sk || ra->sel != sel || (sk->sk_bound_dev_if && sk->sk_bound_dev_if != skb->dev->ifindex))
            continue;
        if (last) {
            struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC_CTX);
            if (skb2)
                rawv6_rcv(last, skb2);
        }
        last = sk;
    }
    if (last) {
        rawv6_rcv(last, skb);
        read_unlock(&ip6_ra_lock);
        return true;
    }
    read_unlock(&ip6_ra_lock);
    return false;
}

int ip6_forward_finish(struct sk_buff *skb) { return dst_output(skb); }

int ip6_forward(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    struct ipv6hdr *hdr = ipv6_hdr(skb);
    struct inet6_skb_parm *opt = IP6CB(skb);
    struct net *net = dev_net(dst->dev);
    unsigned int mtu;

    if (net->ipv6.devconf_all->forwarding == 0)
        goto error;
    if (skb->pkt_type != PACKET_HOST)
        goto drop;
    // A receive aggregate cannot be forwarded as it is.
    if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type)
        goto drop;
    if (!xfrm6_policy_check(nullptr, XFRM_POLICY_FWD, skb)) {
        IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_INDISCARDS);
        goto drop;
    }

    // The header will change.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;

    if ((opt->flags & IP6SKB_ROUTERALERT) && ip6_call_ra_chain(skb, ntohs(opt->ra)))
        return 0;

    if (hdr->hop_limit <= 1) {
        // The error leaves from the interface the packet would have taken.
        skb->dev = dst->dev;
        icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
        IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return -ETIMEDOUT;
    }

    if (net->ipv6.devconf_all->proxy_ndp && pneigh_lookup(&nd_tbl, net, &hdr->daddr, skb->dev, 0)) {
        int proxied = ip6_forward_proxy_check(skb);
        if (proxied > 0)
            return ip6_input(skb);
        if (proxied < 0) {
            IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_INDISCARDS);
            goto drop;
        }
    }

    if (!xfrm6_route_forward(skb)) {
        IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_INDISCARDS);
        goto drop;
    }
    dst = skb_dst(skb);
    hdr = ipv6_hdr(skb);

    if (skb->dev == dst->dev && opt->srcrt == 0) {
        // Back out of the arrival interface: tell the sender of a better
        // first hop, at most once a second per destination prefix.
        struct rt6_info *rt = dst_rt6_info(dst);
        const struct in6_addr *target = (rt->rt6i_flags & RTF_GATEWAY) ? &rt->rt6i_gateway : &hdr->daddr;
        struct inet_peer *peer = inet_getpeer_v6(net->ipv6.peers, &rt->rt6i_dst.addr, 1);
        if (inet_peer_xrlim_allow(peer, 1 * HZ))
            ndisc_send_redirect(skb, target);
        if (peer)
            inet_putpeer(peer);
    } else {
        const unsigned int addrtype = ipv6_addr_type(&hdr->saddr);
        if (addrtype == IN6T_ANY || (addrtype & (IN6T_MULTICAST | IN6T_LOOPBACK)))
            goto error;
        if (addrtype & IN6T_LINKLOCAL) {
            icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR, 0);
            goto error;
        }
    }

    mtu = ip6_dst_mtu_forward(dst);
    if (ip6_pkt_too_big(skb, mtu)) {
        skb->dev = dst->dev;
        icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
        IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_INTOOBIGERRORS);
        IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_FRAGFAILS);
        kfree_skb(skb);
        return -EMSGSIZE;
    }

    if (skb_cow(skb, dst->dev->hard_header_len)) {
        IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTDISCARDS);
        goto drop;
    }

    hdr = ipv6_hdr(skb);
    hdr->hop_limit--;
    IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTFORWDATAGRAMS);
    IP6_ADD_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTOCTETS, skb->len);
    return ZK_HOOK(ZKPROTO_IPV6, ZK_INET_FORWARD, skb, skb->dev, dst->dev, ip6_forward_finish);

error:
    IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_INADDRERRORS);
drop:
    kfree_skb(skb);
    return -EINVAL;
}

int ip6_dst_lookup(struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6)
{
    *dst = nullptr;
    return ip6_dst_lookup_tail(sock_net(sk), sk, dst, fl6);
}

namespace {

// The lookup's route for a flow that had `dst` (or none) to begin with;
// IPsec then sees the final destination.
struct dst_entry *lookup_flow(struct sock *sk, struct dst_entry *dst, struct flowi6 *fl6,
                              const struct in6_addr *final_dst)
{
    int err = ip6_dst_lookup_tail(sock_net(sk), sk, &dst, fl6);
    if (err)
        return static_cast<struct dst_entry *>(ERR_PTR(err));
    if (final_dst)
        fl6->daddr = *final_dst;
    return xfrm_lookup_route(sock_net(sk), dst, flowi6_to_flowi(fl6), sk, 0);
}

} // namespace

struct dst_entry *ip6_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst)
{
    return lookup_flow(sk, nullptr, fl6, final_dst);
}

struct dst_entry *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst)
{
    struct dst_entry *dst = sk_dst_check(sk, inet6_sk(sk)->dst_cookie);
    return lookup_flow(sk, ip6_sk_dst_check(sk, dst, fl6), fl6, final_dst);
}
