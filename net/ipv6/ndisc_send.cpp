// Neighbour discovery on the way out: the option parser every message
// shares, the link-layer address option, and the building and sending of
// solicitations, advertisements, router solicitations and redirects
// through the namespace's control socket, whose hop limit (255) every
// message carries and which never loops multicast back.
//
// Sending runs in any context (timers, work, receive); buffers are
// allocated without sleeping and a message that cannot get a source, a
// buffer or a route is dropped without a word.
#include <tovix/addrconf.h>
#include <tovix/checksum.h>
#include <tovix/errno.h>
#include <tovix/icmpv6.h>
#include <tovix/if_inet6.h>
#include <tovix/inet_common.h>
#include <tovix/inetpeer.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_sock.h>
#include <tovix/ndisc.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <uapi/tovix/if_addr_flags.h>
#include <uapi/tovix/if_arp.h>
#include <uapi/tovix/if_ether.h>

#include "ndisc_internal.h"

namespace {

constexpr struct in6_addr all_nodes = IN6ADDR_LINKLOCAL_ALLNODES_INIT;
constexpr u32 RTF_GATEWAY_FLAG = 0x2;
constexpr int REDIRECT_INTERVAL = 1 * HZ;

int ndisc_addr_option_pad(unsigned short type) { return type == ARPHRD_INFINIBAND ? 2 : 0; }

int opt_addr_space(unsigned int addr_len, int pad) { return (int)((addr_len + (unsigned)pad + 2 + 7) & ~7u); }

// Writes a link-layer address option at `opt`; returns the bytes after it.
u8 *ndisc_fill_addr_option(u8 *opt, int type, const void *data, const struct net_device *dev)
{
    const int pad = ndisc_addr_option_pad(dev->type);
    const int space = opt_addr_space(dev->addr_len, pad);
    memset(opt, 0, (size_t)space);
    opt[0] = (u8)type;
    opt[1] = (u8)(space >> 3);
    memcpy(opt + 2 + pad, data, dev->addr_len);
    return opt + space;
}

// Room for the link-layer header in front of a message.
unsigned int ndisc_headroom(const struct net_device *dev)
{
    return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}

struct sk_buff *ndisc_alloc_skb(struct net_device *dev, int len)
{
    const unsigned int hlen = ndisc_headroom(dev);
    const unsigned int tlen = dev->needed_tailroom;
    struct sock *sk = dev_net(dev)->ipv6.ndisc_sk;
    struct sk_buff *skb = alloc_skb(hlen + sizeof(struct ipv6hdr) + (unsigned)len + tlen, GFP_ATOMIC_CTX);
    if (!skb) {
        if (net_ratelimit())
            pr_err("ICMPv6: ndisc: %s failed to allocate an skb\n", "ndisc_alloc_skb");
        return nullptr;
    }
    skb->protocol = htons(ETH_P_IPV6);
    skb->dev = dev;
    skb_reserve(skb, (int)(hlen + sizeof(struct ipv6hdr)));
    skb_reset_transport_header(skb);
    if (sk)
        skb_set_owner_w(skb, sk);
    return skb;
}

// A message of `len` bytes from its ICMPv6 header, the header zeroed but
// for its type; NULL without memory.
struct sk_buff *ndisc_new_msg(struct net_device *dev, u8 type, int len)
{
    struct sk_buff *skb = ndisc_alloc_skb(dev, len);
    if (!skb)
        return nullptr;
    u8 *p = static_cast<u8 *>(skb_put(skb, (unsigned)len));
    memset(p, 0, (size_t)len);
    reinterpret_cast<struct icmp6hdr *>(p)->icmp6_type = type;
    return skb;
}

void ip6_nd_hdr(struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr, int hop_limit,
                unsigned int len)
{
    skb_push(skb, sizeof(struct ipv6hdr));
    skb_reset_network_header(skb);
    struct ipv6hdr *hdr = ipv6_hdr(skb);
    *reinterpret_cast<__be32 *>(hdr) = htonl(0x60000000u); // version 6, class 0, label 0
    hdr->payload_len = htons((u16)len);
    hdr->nexthdr = IPPROTO_ICMPV6;
    hdr->hop_limit = (u8)hop_limit;
    hdr->saddr = *saddr;
    hdr->daddr = *daddr;
}

struct inet_peer *peer_of(struct net *net, const struct in6_addr *a)
{
    if (!net->ipv6.peers)
        return nullptr;
    struct inetpeer_addr key = {};
    for (int i = 0; i < 4; i++)
        key.addr[i] = a->s6_addr32[i];
    key.family = AF_INET6;
    return inet_getpeer(net->ipv6.peers, &key, 1);
}

} // namespace

extern "C" {

int ndisc_opt_addr_space(const struct net_device *dev)
{
    return opt_addr_space(dev->addr_len, ndisc_addr_option_pad(dev->type));
}

u8 *ndisc_opt_addr_data(struct nd_opt_hdr *p, const struct net_device *dev)
{
    if (!p)
        return nullptr;
    if ((int)p->nd_opt_len * 8 != ndisc_opt_addr_space(dev))
        return nullptr;
    return reinterpret_cast<u8 *>(p) + NDISC_OPT_HDR_LEN + ndisc_addr_option_pad(dev->type);
}

struct ndisc_options *ndisc_parse_options(const u8 *opt, int opt_len, struct ndisc_options *ndopts)
{
    if (!opt || !ndopts || opt_len < 0)
        return nullptr;
    memset(ndopts, 0, sizeof(*ndopts));
    auto *nd_opt = reinterpret_cast<struct nd_opt_hdr *>(const_cast<u8 *>(opt));
    while (opt_len) {
        if (opt_len < (int)sizeof(struct nd_opt_hdr))
            return nullptr;
        const int l = nd_opt->nd_opt_len << 3;
        if (l == 0 || opt_len < l)
            return nullptr;
        switch (nd_opt->nd_opt_type) {
        case ND_OPT_SOURCE_LL_ADDR:
        case ND_OPT_TARGET_LL_ADDR:
        case ND_OPT_MTU:
        case ND_OPT_REDIRECT_HDR:
            // Only the first of each counts.
            if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
                ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
            break;
        case ND_OPT_PREFIX_INFO:
            ndopts->nd_opt_array[__ND_OPT_PREFIX_INFO_END] = nd_opt;
            if (!ndopts->nd_opt_array[ND_OPT_PREFIX_INFO])
                ndopts->nd_opt_array[ND_OPT_PREFIX_INFO] = nd_opt;
            break;
        case ND_OPT_ROUTE_INFO:
            ndopts->nd_opts_ri_end = nd_opt;
            if (!ndopts->nd_opts_ri)
                ndopts->nd_opts_ri = nd_opt;
            break;
        case ND_OPT_RDNSS:
        case ND_OPT_DNSSL:
            ndopts->nd_useropts_end = nd_opt;
            if (!ndopts->nd_useropts)
                ndopts->nd_useropts = nd_opt;
            break;
        default:
            break; // unknown options are skipped
        }
        opt_len -= l;
        nd_opt = reinterpret_cast<struct nd_opt_hdr *>(reinterpret_cast<u8 *>(nd_opt) + l);
    }
    return ndopts;
}

struct nd_opt_hdr *ndisc_next_option(struct nd_opt_hdr *cur, struct nd_opt_hdr *end)
{
    if (!cur || !end || cur >= end)
        return nullptr;
    const u8 type = cur->nd_opt_type;
    do {
        cur = reinterpret_cast<struct nd_opt_hdr *>(reinterpret_cast<u8 *>(cur) + (cur->nd_opt_len << 3));
    } while (cur < end && cur->nd_opt_type != type);
    return cur <= end && cur->nd_opt_type == type ? cur : nullptr;
}

void ndisc_send_skb(struct sk_buff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
    struct net *net = dev_net(skb->dev);
    struct sock *sk = net->ipv6.ndisc_sk;
    struct icmp6hdr *icmp6h = icmp6_hdr(skb);
    const u8 type = icmp6h->icmp6_type;

    struct dst_entry *dst = skb_dst(skb);
    if (!dst) {
        struct flowi6 fl6;
        icmpv6_flow_init(sk, &fl6, type, saddr, daddr, skb->dev->ifindex);
        dst = icmp6_dst_alloc(skb->dev, &fl6);
        if (IS_ERR(dst)) {
            kfree_skb(skb);
            return;
        }
        skb_dst_set(skb, dst);
    }

    icmp6h->icmp6_cksum = 0;
    icmp6h->icmp6_cksum =
        csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_ICMPV6, csum_partial(icmp6h, (int)skb->len, 0));
    const int hop_limit = sk ? inet6_sk(sk)->hop_limit : 255;
    ip6_nd_hdr(skb, saddr, daddr, hop_limit, skb->len);

    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dst->dev);
    IP6_UPD_PO_STATS(net, idev, IPSTATS_MIB_OUTPKTS, IPSTATS_MIB_OUTOCTETS, skb->len);
    const int err = ip6_local_out(skb);
    if (!err) {
        ICMP6MSGOUT_INC_STATS(net, idev, type);
        ICMP6_INC_STATS(net, idev, ICMP6_MIB_OUTMSGS);
    }
    rcu_read_unlock();
}

void ndisc_send_ns(struct net_device *dev, struct neighbour *, const struct in6_addr *solicit,
                   const struct in6_addr *daddr, const struct in6_addr *saddr)
{
    struct in6_addr addr_buf;
    if (!saddr) {
        if (ipv6_get_lladdr(dev, &addr_buf, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC))
            return;
        saddr = &addr_buf;
    }
    // Detection solicitations from :: must not teach anyone our address.
    const bool inc_opt = !ipv6_addr_any(saddr) && dev->addr_len;
    const int optlen = inc_opt ? ndisc_opt_addr_space(dev) : 0;
    struct sk_buff *skb = ndisc_new_msg(dev, NDISC_NEIGHBOUR_SOLICITATION, (int)sizeof(struct nd_msg) + optlen);
    if (!skb)
        return;
    auto *msg = reinterpret_cast<struct nd_msg *>(skb_transport_header(skb));
    msg->target = *solicit;
    if (inc_opt)
        ndisc_fill_addr_option(msg->opt, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr, dev);
    ndisc_send_skb(skb, daddr, saddr);
}

void ndisc_send_na(struct net_device *dev, struct neighbour *, const struct in6_addr *daddr,
                   const struct in6_addr *solicited_addr, bool router, bool solicited, bool override,
                   bool inc_opt)
{
    struct net *net = dev_net(dev);
    struct in6_addr tmpaddr;
    const struct in6_addr *src_addr;
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, solicited_addr, dev, 1);
    if (ifp) {
        src_addr = solicited_addr;
        // An optimistic address must not displace a true owner's entry.
        if (ifp->flags & IFA_F_OPTIMISTIC)
            override = false;
        inc_opt |= ifp->idev->cnf.force_tllao != 0;
        in6_ifa_put(ifp);
    } else {
        struct sock *sk = net->ipv6.ndisc_sk;
        const unsigned int prefs = sk ? inet6_sk(sk)->srcprefs : 0;
        if (ipv6_dev_get_saddr(net, dev, daddr, prefs, &tmpaddr))
            return;
        src_addr = &tmpaddr;
    }
    if (!dev->addr_len)
        inc_opt = false;
    const int optlen = inc_opt ? ndisc_opt_addr_space(dev) : 0;
    struct sk_buff *skb = ndisc_new_msg(dev, NDISC_NEIGHBOUR_ADVERTISEMENT, (int)sizeof(struct nd_msg) + optlen);
    if (!skb)
        return;
    auto *msg = reinterpret_cast<struct nd_msg *>(skb_transport_header(skb));
    msg->icmph.icmp6_dataun.un_data8[0] =
        (u8)((router ? ND_NA_FLAG_ROUTER : 0) | (solicited ? ND_NA_FLAG_SOLICITED : 0) |
             (override ? ND_NA_FLAG_OVERRIDE : 0));
    msg->target = *solicited_addr;
    if (inc_opt)
        ndisc_fill_addr_option(msg->opt, ND_OPT_TARGET_LL_ADDR, dev->dev_addr, dev);
    ndisc_send_skb(skb, daddr, src_addr);
}

void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr, const struct in6_addr *daddr)
{
    bool send_sllao = dev->addr_len != 0;
    if (send_sllao) {
        struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), saddr, dev, 1);
        if (!ifp || (ifp->flags & IFA_F_OPTIMISTIC))
            send_sllao = false;
        if (ifp)
            in6_ifa_put(ifp);
    }
    const int optlen = send_sllao ? ndisc_opt_addr_space(dev) : 0;
    struct sk_buff *skb = ndisc_new_msg(dev, NDISC_ROUTER_SOLICITATION, (int)sizeof(struct rs_msg) + optlen);
    if (!skb)
        return;
    auto *msg = reinterpret_cast<struct rs_msg *>(skb_transport_header(skb));
    if (send_sllao)
        ndisc_fill_addr_option(msg->opt, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr, dev);
    ndisc_send_skb(skb, daddr, saddr);
}

void ndisc_send_unsol_na(struct net_device *dev)
{
    struct inet6_dev *idev = in6_dev_get(dev);
    if (!idev)
        return;
    read_lock_bh(&idev->lock);
    struct inet6_ifaddr *ifa;
    list_for_each_entry(ifa, &idev->addr_list, if_list)
    {
        ndisc_send_na(dev, nullptr, &all_nodes, &ifa->addr, idev->cnf.forwarding != 0, false, true, true);
    }
    read_unlock_bh(&idev->lock);
    in6_dev_put(idev);
}

void ndisc_send_redirect(struct sk_buff *skb, const struct in6_addr *target)
{
    struct net_device *dev = skb->dev;
    struct net *net = dev_net(dev);
    struct sock *sk = net->ipv6.ndisc_sk;
    const struct ipv6hdr *hdr = ipv6_hdr(skb);
    struct in6_addr saddr_buf;

    if (ipv6_get_lladdr(dev, &saddr_buf, IFA_F_TENTATIVE)) {
        pr_debug("ICMPv6: Redirect: no link-local address on %s\n", dev->name);
        return;
    }
    if (!ipv6_addr_equal(&hdr->daddr, target) &&
        ipv6_addr_type(target) != (IN6T_UNICAST | IN6T_LINKLOCAL)) {
        pr_debug("ICMPv6: Redirect: target address is not link-local unicast\n");
        return;
    }

    struct flowi6 fl6;
    icmpv6_flow_init(sk, &fl6, NDISC_REDIRECT, &saddr_buf, &hdr->saddr, dev->ifindex);
    struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
    if (dst->error) {
        dst_release(dst);
        return;
    }
    auto *rt = reinterpret_cast<struct rt6_info *>(dst);
    if (rt->rt6i_flags & RTF_GATEWAY_FLAG) {
        // The sender is not on this link: it cannot use a better next hop.
        dst_release(dst);
        return;
    }
    struct inet_peer *peer = peer_of(net, &rt->rt6i_dst.addr);
    const bool allowed = inet_peer_xrlim_allow(peer, REDIRECT_INTERVAL);
    if (peer)
        inet_putpeer(peer);
    if (!allowed) {
        dst_release(dst);
        return;
    }

    u8 ha_buf[MAX_ADDR_LEN_NEIGH];
    const u8 *ha = nullptr;
    if (dev->addr_len) {
        struct dst_entry *pdst = skb_dst(skb);
        struct neighbour *neigh = pdst && pdst->ops->neigh_lookup ? pdst->ops->neigh_lookup(pdst, nullptr, target)
                                                                   : nullptr;
        if (!neigh) {
            dst_release(dst);
            return;
        }
        read_lock_bh(&neigh->lock);
        if (neigh->nud_state & NUD_VALID) {
            memcpy(ha_buf, neigh->ha, dev->addr_len);
            ha = ha_buf;
        }
        read_unlock_bh(&neigh->lock);
        neigh_release(neigh);
    }
    const int optlen = ha ? ndisc_opt_addr_space(dev) : 0;
    const unsigned int room = (unsigned)(NDISC_REDIRECT_ROOM - optlen);
    const int rd_len = (int)((room < skb->len + 8 ? room : skb->len + 8) & ~7u);
    const int len = (int)sizeof(struct rd_msg) + optlen + rd_len;

    struct sk_buff *buff = ndisc_new_msg(dev, NDISC_REDIRECT, len);
    if (!buff) {
        dst_release(dst);
        return;
    }
    auto *msg = reinterpret_cast<struct rd_msg *>(skb_transport_header(buff));
    msg->target = *target;
    msg->dest = hdr->daddr;
    u8 *opt = msg->opt;
    if (ha)
        opt = ndisc_fill_addr_option(opt, ND_OPT_TARGET_LL_ADDR, ha, dev);
    // The redirected header: 8 bytes of option header, then as much of
    // the packet as fits.
    opt[0] = ND_OPT_REDIRECT_HDR;
    opt[1] = (u8)(rd_len >> 3);
    if (rd_len > 8)
        skb_copy_bits(skb, skb_network_offset(skb), opt + 8, rd_len - 8);

    skb_dst_set(buff, dst);
    ndisc_send_skb(buff, &hdr->saddr, &saddr_buf);
}

// The neighbour engine's probe: unicast while unicast probes remain, then
// the user-space daemon, then the solicited-node group.
void ndisc_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
    const auto *target = reinterpret_cast<const struct in6_addr *>(neigh->primary_key);
    struct net_device *dev = neigh->dev;
    const struct in6_addr *saddr = nullptr;
    struct in6_addr saddr_buf;
    if (skb) {
        saddr_buf = ipv6_hdr(skb)->saddr;
        if (ipv6_chk_addr(dev_net(dev), &saddr_buf, dev, 1))
            saddr = &saddr_buf;
    }
    int probes = atomic_read(&neigh->probes);
    if ((probes -= NEIGH_VAR(neigh->parms, UCAST_PROBES)) < 0) {
        if (!(neigh->nud_state & NUD_VALID) && net_ratelimit())
            pr_debug("ICMPv6: %s: trying to ucast probe in NUD_INVALID: %pI6\n", "ndisc_solicit", target);
        ndisc_send_ns(dev, neigh, target, target, saddr);
    } else if ((probes -= NEIGH_VAR(neigh->parms, APP_PROBES)) < 0) {
        neigh_app_ns(neigh);
    } else {
        struct in6_addr mcaddr;
        addrconf_addr_solict_mult(target, &mcaddr);
        ndisc_send_ns(dev, nullptr, target, &mcaddr, saddr);
    }
}

int ndisc_ctl_sock_init(struct net *net)
{
    struct sock *sk;
    const int err = inet_ctl_sock_create(&sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);
    if (err < 0) {
        if (net_ratelimit())
            pr_err("ICMPv6: NDISC: Failed to initialize the control socket (err %d)\n", err);
        return err;
    }
    struct ipv6_pinfo *np = inet6_sk(sk);
    np->hop_limit = 255;
    np->mc_loop = 0;
    net->ipv6.ndisc_sk = sk;
    return 0;
}

void ndisc_ctl_sock_exit(struct net *net)
{
    if (net->ipv6.ndisc_sk)
        inet_ctl_sock_destroy(net->ipv6.ndisc_sk);
    net->ipv6.ndisc_sk = nullptr;
}

} // extern "C"
