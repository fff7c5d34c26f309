// The routing-netlink face of IPv6 address configuration (family 10):
// address requests, dumps of the unicast and anycast lists, link
// information with its IPv6 attributes (and the interface-identifier
// token), netconf requests, and the notifications of each to its group.
//
// Request handlers run under the RTNL; dumps walk the devices under RCU
// and a record's lists under its read lock, and resume where the previous
// buffer filled up.  Builders never sleep, so notifications go out from
// any context; a builder that overflows a buffer sized here is a bug
// (warned), and the group then gets the error.
#include <tovix/addrconf.h>
#include <tovix/addrconf_msg.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/if_addr_cacheinfo.h>
#include <tovix/if_inet6.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_anycast.h>
#include <tovix/jiffies.h>
#include <tovix/mld.h>
#include <tovix/ndisc.h>
#include <tovix/time.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <uapi/tovix/if_addr.h>
#include <uapi/tovix/if_link.h>
#include <uapi/tovix/ipv6_devconf.h>
#include <uapi/tovix/netconf.h>
#include <uapi/tovix/rtnetlink.h>

#include "addrconf_internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"


namespace {

constexpr int ADDR6_LEN = (int)sizeof(struct in6_addr);
constexpr u32 INFINITE_LIFETIME = 0xFFFFFFFFu;
// The longest hardware address a device has.
constexpr int MAX_ADDR_LEN = (int)sizeof(((struct net_device *)nullptr)->perm_addr);

// ---- addresses

// The route scope a message carries for an address scope.
u8 rt_scope(int ifa_scope)
{
    if (ifa_scope & IFA_HOST)
        return RT_SCOPE_HOST;
    if (ifa_scope & IFA_LINK)
        return RT_SCOPE_LINK;
    if (ifa_scope & IFA_SITE)
        return RT_SCOPE_SITE;
    return RT_SCOPE_UNIVERSE;
}

constexpr int INET6_IFADDR_MSGSIZE = NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + NLA_ALIGN(NLA_HDRLEN + ADDR6_LEN) * 2 +
                                     NLA_ALIGN(NLA_HDRLEN + (int)sizeof(struct ifa_cacheinfo)) +
                                     NLA_ALIGN(NLA_HDRLEN + 4);
static_assert(NLMSG_HDRLEN + INET6_IFADDR_MSGSIZE == 92);

void put_ifaddrmsg(struct nlmsghdr *nlh, u8 prefixlen, u8 flags, u8 scope, int ifindex)
{
    auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
    ifm->ifa_family = AF_INET6;
    ifm->ifa_prefixlen = prefixlen;
    ifm->ifa_flags = flags;
    ifm->ifa_scope = scope;
    ifm->ifa_index = (u32)ifindex;
}

int inet6_fill_ifaddr(struct sk_buff *skb, struct inet6_ifaddr *ifa, u32 portid, u32 seq, int event,
                      unsigned int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    put_ifaddrmsg(nlh, (u8)ifa->prefix_len, (u8)ifa->flags, rt_scope(ifa->scope), ifa->idev->dev->ifindex);

    u32 preferred = ifa->prefered_lft, valid = ifa->valid_lft;
    if ((ifa->flags & IFA_F_PERMANENT) && preferred == INFINITE_LIFETIME)
        valid = INFINITE_LIFETIME;
    else
        ifa_lifetimes_left(jiffies, ifa->tstamp, &preferred, &valid);

    bool peer = !ipv6_addr_any(&ifa->peer_addr);
    if ((peer && (nla_put(skb, IFA_LOCAL, ADDR6_LEN, &ifa->addr) ||
                  nla_put(skb, IFA_ADDRESS, ADDR6_LEN, &ifa->peer_addr))) ||
        (!peer && nla_put(skb, IFA_ADDRESS, ADDR6_LEN, &ifa->addr)) ||
        put_cacheinfo(skb, ifa->cstamp, ifa->tstamp, preferred, valid) || nla_put_u32(skb, IFA_FLAGS, ifa->flags)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// A multicast or anycast entry: a permanent /128 in `attr` with infinite
// lifetimes and the entry's own stamps.
int inet6_fill_group_addr(struct sk_buff *skb, const struct in6_addr *addr, const struct inet6_dev *idev, int attr,
                          unsigned long cstamp, unsigned long tstamp, u32 portid, u32 seq, int event,
                          unsigned int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    u8 scope = (ipv6_addr_scope(addr) == IPV6_ADDR_SCOPE_SITELOCAL) ? RT_SCOPE_SITE : RT_SCOPE_UNIVERSE;
    put_ifaddrmsg(nlh, 128, IFA_F_PERMANENT, scope, idev->dev->ifindex);
    if (nla_put(skb, attr, ADDR6_LEN, addr) ||
        put_cacheinfo(skb, cstamp, tstamp, INFINITE_LIFETIME, INFINITE_LIFETIME)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// One dump state for all the device walks: the index-hash bucket, the
// device's place in it and the entry's place in the device's list.
struct dump_place {
    struct netlink_callback *cb;
    long h, s_h, idx, s_idx, ip_idx, s_ip_idx;
};

// Walks the devices with a record from where the previous buffer stopped;
// `fill(idev, place)` returns < 0 when the buffer is full.
template <typename Fill> int dump_devices(struct sk_buff *skb, struct netlink_callback *cb, Fill fill)
{
    struct net *net = sock_net(skb->sk);
    struct dump_place pl = {cb, 0, cb->args[0], 0, cb->args[1], 0, cb->args[2]};
    for (pl.h = pl.s_h; pl.h < (long)NETDEV_HASHENTRIES; pl.h++, pl.s_idx = 0) {
        pl.idx = 0;
        rcu_read_lock();
        cb->seq = (unsigned int)atomic_read(&net->ipv6.dev_addr_genid) ^ net->dev_base_seq;
        struct hlist_head *head = &net->dev_index_head[pl.h];
        for (struct hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next), pl.idx++) {
            struct net_device *dev = container_of(n, struct net_device, index_hlist);
            if (pl.idx < pl.s_idx)
                continue;
            if (pl.h > pl.s_h || pl.idx > pl.s_idx)
                pl.s_ip_idx = 0;
            pl.ip_idx = 0;
            struct inet6_dev *idev = __in6_dev_get(dev);
            if (!idev)
                continue;
            if (fill(idev, pl) < 0) {
                rcu_read_unlock();
                goto done;
            }
        }
        rcu_read_unlock();
    }
done:
    cb->args[0] = pl.h;
    cb->args[1] = pl.idx;
    cb->args[2] = pl.ip_idx;
    return (int)skb->len;
}

int inet6_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
    u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
    return dump_devices(skb, cb, [&](struct inet6_dev *idev, struct dump_place &pl) {
        int err = 0;
        read_lock_bh(&idev->lock);
        struct inet6_ifaddr *ifa;
        list_for_each_entry(ifa, &idev->addr_list, if_list) {
            if (pl.ip_idx >= pl.s_ip_idx) {
                err = inet6_fill_ifaddr(skb, ifa, portid, seq, RTM_NEWADDR, NLM_F_MULTI);
                if (err < 0)
                    break;
                nl_dump_check_consistent(pl.cb, nlmsg_hdr(skb));
            }
            pl.ip_idx++;
        }
        read_unlock_bh(&idev->lock);
        return err;
    });
}

// A dump of every device's multicast or anycast list: `Entry` the list's
// record, `first` its head in the device record, `next` the link and
// `addr`, `cstamp`, `tstamp` its fields.
template <typename Entry, typename AddrOwner>
int dump_group_list(struct sk_buff *skb, struct netlink_callback *cb, Entry *inet6_dev::*first,
                    Entry *Entry::*next, struct in6_addr AddrOwner::*addr, unsigned long Entry::*cstamp,
                    unsigned long Entry::*tstamp, int attr, int event)
{
    u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
    return dump_devices(skb, cb, [&](struct inet6_dev *idev, struct dump_place &pl) {
        int err = 0;
        read_lock_bh(&idev->lock);
        for (Entry *e = idev->*first; e; e = e->*next, pl.ip_idx++) {
            if (pl.ip_idx < pl.s_ip_idx)
                continue;
            err = inet6_fill_group_addr(skb, &(e->*addr), idev, attr, e->*cstamp, e->*tstamp, portid, seq, event,
                                        NLM_F_MULTI);
            if (err < 0)
                break;
        }
        read_unlock_bh(&idev->lock);
        return err;
    });
}

int inet6_dump_ifacaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
    return dump_group_list(skb, cb, &inet6_dev::ac_list, &ifacaddr6::aca_next, &ifacaddr6::aca_addr,
                           &ifacaddr6::aca_cstamp, &ifacaddr6::aca_tstamp, IFA_ANYCAST, RTM_GETANYCAST);
}

int inet6_dump_ifmcaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
    return dump_group_list(skb, cb, &inet6_dev::mc_list, &ifmcaddr6::next, &ifmcaddr6::mca_addr,
                           &ifmcaddr6::mca_cstamp, &ifmcaddr6::mca_tstamp, IFA_MULTICAST, RTM_GETMULTICAST);
}

constexpr policy_table<IFA_MAX> make_ifa_ipv6_policy()
{
    policy_table<IFA_MAX> t;
    t.set(IFA_ADDRESS, NLA_UNSPEC, ADDR6_LEN)
        .set(IFA_LOCAL, NLA_UNSPEC, ADDR6_LEN)
        .set(IFA_CACHEINFO, NLA_UNSPEC, sizeof(struct ifa_cacheinfo))
        .set(IFA_FLAGS, NLA_U32, 4);
    return t;
}
constinit const policy_table<IFA_MAX> ifa_ipv6_policy = make_ifa_ipv6_policy();

// The request's address: IFA_LOCAL when given (IFA_ADDRESS then names the
// peer when it differs), else IFA_ADDRESS.
struct in6_addr *extract_addr(struct nlattr *addr, struct nlattr *local, struct in6_addr **peer_pfx)
{
    struct in6_addr *pfx = nullptr;
    *peer_pfx = nullptr;
    if (addr)
        pfx = static_cast<struct in6_addr *>(nla_data(addr));
    if (local) {
        if (pfx && nla_memcmp(local, pfx, sizeof(*pfx)))
            *peer_pfx = pfx;
        pfx = static_cast<struct in6_addr *>(nla_data(local));
    }
    return pfx;
}

// Parses an address request: its header and attributes, and its address.
int parse_addr_request(struct nlmsghdr *nlh, struct nlattr *tb[], struct in6_addr **pfx, struct in6_addr **peer)
{
    int err = nlmsg_parse(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX, ifa_ipv6_policy.p);
    if (err < 0)
        return err;
    *pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], peer);
    return *pfx ? 0 : -EINVAL;
}

// The flag bits a request may set: from IFA_FLAGS when given, else the
// header's byte.
u32 request_flags(struct nlattr *tb[], const struct ifaddrmsg *ifm)
{
    return tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
}

int inet6_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[IFA_MAX + 1];
    struct in6_addr *pfx, *peer;
    int err = parse_addr_request(nlh, tb, &pfx, &peer);
    if (err)
        return err;
    auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
    u32 preferred = INFINITE_LIFETIME, valid = INFINITE_LIFETIME;
    if (tb[IFA_CACHEINFO]) {
        auto *ci = static_cast<const struct ifa_cacheinfo *>(nla_data(tb[IFA_CACHEINFO]));
        preferred = ci->ifa_prefered;
        valid = ci->ifa_valid;
    }
    struct net_device *dev = __dev_get_by_index(net, (int)ifm->ifa_index);
    if (!dev)
        return -ENODEV;
    // Tentative and the rest are the kernel's to set.
    u32 flags = request_flags(tb, ifm) & (IFA_F_NODAD | IFA_F_HOMEADDRESS | IFA_F_MANAGETEMPADDR | IFA_F_NOPREFIXROUTE);

    struct inet6_ifaddr *ifa = ipv6_get_ifaddr(net, pfx, dev, 1);
    if (!ifa)
        return inet6_addr_add(net, (int)ifm->ifa_index, pfx, peer, ifm->ifa_prefixlen, flags, preferred, valid);
    if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
        err = -EEXIST;
    else
        err = inet6_addr_modify(ifa, flags, preferred, valid);
    in6_ifa_put(ifa);
    return err;
}

int inet6_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[IFA_MAX + 1];
    struct in6_addr *pfx, *peer;
    int err = parse_addr_request(nlh, tb, &pfx, &peer);
    if (err)
        return err;
    auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
    u32 flags = request_flags(tb, ifm) & IFA_F_MANAGETEMPADDR;
    return inet6_addr_del(net, (int)ifm->ifa_index, flags, pfx, ifm->ifa_prefixlen);
}

int inet6_rtm_getaddr(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(in_skb->sk);
    struct nlattr *tb[IFA_MAX + 1];
    struct in6_addr *addr, *peer;
    int err = parse_addr_request(nlh, tb, &addr, &peer);
    if (err)
        return err;
    auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
    struct net_device *dev = ifm->ifa_index ? __dev_get_by_index(net, (int)ifm->ifa_index) : nullptr;
    struct inet6_ifaddr *ifa = ipv6_get_ifaddr(net, addr, dev, 1);
    if (!ifa)
        return -EADDRNOTAVAIL;
    struct sk_buff *skb = nlmsg_new(INET6_IFADDR_MSGSIZE, GFP_KERNEL_CTX);
    if (!skb) {
        in6_ifa_put(ifa);
        return -ENOBUFS;
    }
    err = inet6_fill_ifaddr(skb, ifa, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWADDR, 0);
    in6_ifa_put(ifa);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

// ---- link information

constexpr int INET6_IFLA6_ATTRS_SIZE = NLA_ALIGN(NLA_HDRLEN + 4)                                    // FLAGS
                                       + NLA_ALIGN(NLA_HDRLEN + (int)sizeof(struct ifla_cacheinfo)) // CACHEINFO
                                       + NLA_ALIGN(NLA_HDRLEN + DEVCONF_MAX * 4)                    // CONF
                                       + NLA_ALIGN(NLA_HDRLEN + __IPSTATS_MIB_MAX * 8)              // STATS
                                       + NLA_ALIGN(NLA_HDRLEN + __ICMP6_MIB_MAX * 8)                // ICMP6STATS
                                       + NLA_ALIGN(NLA_HDRLEN + ADDR6_LEN);                         // TOKEN
static_assert(INET6_IFLA6_ATTRS_SIZE == 528);

constexpr int INET6_IFINFO_MSGSIZE = NLMSG_ALIGN(sizeof(struct ifinfomsg)) + NLA_ALIGN(NLA_HDRLEN + IFNAMSIZ) +
                                     NLA_ALIGN(NLA_HDRLEN + MAX_ADDR_LEN) + NLA_ALIGN(NLA_HDRLEN + 4) * 2 +
                                     NLA_ALIGN(NLA_HDRLEN + INET6_IFLA6_ATTRS_SIZE);
static_assert(NLMSG_HDRLEN + INET6_IFINFO_MSGSIZE == 636);

s32 ticks_to_ms(s32 ticks) { return (s32)jiffies_to_msecs((unsigned long)ticks); }

void ipv6_store_devconf(const struct ipv6_devconf *cnf, s32 *array)
{
    array[DEVCONF_FORWARDING] = cnf->forwarding;
    array[DEVCONF_HOPLIMIT] = cnf->hop_limit;
    array[DEVCONF_MTU6] = cnf->mtu6;
    array[DEVCONF_ACCEPT_RA] = cnf->accept_ra;
    array[DEVCONF_ACCEPT_REDIRECTS] = cnf->accept_redirects;
    array[DEVCONF_AUTOCONF] = cnf->autoconf;
    array[DEVCONF_DAD_TRANSMITS] = cnf->dad_transmits;
    array[DEVCONF_RTR_SOLICITS] = cnf->rtr_solicits;
    array[DEVCONF_RTR_SOLICIT_INTERVAL] = ticks_to_ms(cnf->rtr_solicit_interval);
    array[DEVCONF_RTR_SOLICIT_DELAY] = ticks_to_ms(cnf->rtr_solicit_delay);
    array[DEVCONF_USE_TEMPADDR] = cnf->use_tempaddr;
    array[DEVCONF_TEMP_VALID_LFT] = cnf->temp_valid_lft;
    array[DEVCONF_TEMP_PREFERED_LFT] = cnf->temp_prefered_lft;
    array[DEVCONF_REGEN_MAX_RETRY] = cnf->regen_max_retry;
    array[DEVCONF_MAX_DESYNC_FACTOR] = cnf->max_desync_factor;
    array[DEVCONF_MAX_ADDRESSES] = cnf->max_addresses;
    array[DEVCONF_FORCE_MLD_VERSION] = cnf->force_mld_version;
    array[DEVCONF_ACCEPT_RA_DEFRTR] = cnf->accept_ra_defrtr;
    array[DEVCONF_ACCEPT_RA_PINFO] = cnf->accept_ra_pinfo;
    array[DEVCONF_ACCEPT_RA_RTR_PREF] = cnf->accept_ra_rtr_pref;
    array[DEVCONF_RTR_PROBE_INTERVAL] = ticks_to_ms(cnf->rtr_probe_interval);
    array[DEVCONF_ACCEPT_RA_RT_INFO_MAX_PLEN] = cnf->accept_ra_rt_info_max_plen;
    array[DEVCONF_PROXY_NDP] = cnf->proxy_ndp;
    array[DEVCONF_OPTIMISTIC_DAD] = cnf->optimistic_dad;
    array[DEVCONF_ACCEPT_SOURCE_ROUTE] = cnf->accept_source_route;
    array[DEVCONF_MC_FORWARDING] = cnf->mc_forwarding;
    array[DEVCONF_DISABLE_IPV6] = cnf->disable_ipv6;
    array[DEVCONF_ACCEPT_DAD] = cnf->accept_dad;
    array[DEVCONF_FORCE_TLLAO] = cnf->force_tllao;
    array[DEVCONF_NDISC_NOTIFY] = cnf->ndisc_notify;
    array[DEVCONF_MLDV1_UNSOLICITED_REPORT_INTERVAL] = ticks_to_ms(cnf->mldv1_unsolicited_report_interval);
    array[DEVCONF_MLDV2_UNSOLICITED_REPORT_INTERVAL] = ticks_to_ms(cnf->mldv2_unsolicited_report_interval);
    array[DEVCONF_SUPPRESS_FRAG_NDISC] = cnf->suppress_frag_ndisc;
}

// The count first, then counters 1.. of the block; unaligned u64 stores.
void put_u64_counts(u8 *out, int items, u64 (*get)(const struct inet6_dev *, int), const struct inet6_dev *idev)
{
    u64 v = (u64)items;
    memcpy(out, &v, sizeof(v));
    for (int i = 1; i < items; i++) {
        v = get(idev, i);
        memcpy(out + 8 * i, &v, sizeof(v));
    }
}

u64 ip_counter(const struct inet6_dev *idev, int i)
{
    return snmp_fold_field64(idev->stats.ipv6, i, __builtin_offsetof(struct ipstats_mib, syncp));
}

u64 icmp6_counter(const struct inet6_dev *idev, int i)
{
    return (u64)atomic_long_read(&idev->stats.icmpv6dev->mibs[i]);
}

int inet6_fill_ifla6_attrs(struct sk_buff *skb, struct inet6_dev *idev)
{
    if (nla_put_u32(skb, IFLA_INET6_FLAGS, idev->if_flags))
        return -EMSGSIZE;
    struct ifla_cacheinfo ci;
    ci.max_reasm_len = 65535;
    ci.tstamp = cstamp_delta(idev->tstamp);
    ci.reachable_time = jiffies_to_msecs((unsigned long)idev->nd_parms->reachable_time);
    ci.retrans_time = jiffies_to_msecs((unsigned long)NEIGH_VAR(idev->nd_parms, RETRANS_TIME));
    if (nla_put(skb, IFLA_INET6_CACHEINFO, sizeof(ci), &ci))
        return -EMSGSIZE;
    struct nlattr *nla = nla_reserve(skb, IFLA_INET6_CONF, DEVCONF_MAX * 4);
    if (!nla)
        return -EMSGSIZE;
    s32 conf[DEVCONF_MAX];
    ipv6_store_devconf(&idev->cnf, conf);
    memcpy(nla_data(nla), conf, sizeof(conf));

    nla = nla_reserve(skb, IFLA_INET6_STATS, __IPSTATS_MIB_MAX * 8);
    if (!nla)
        return -EMSGSIZE;
    put_u64_counts(static_cast<u8 *>(nla_data(nla)), __IPSTATS_MIB_MAX, ip_counter, idev);
    nla = nla_reserve(skb, IFLA_INET6_ICMP6STATS, __ICMP6_MIB_MAX * 8);
    if (!nla)
        return -EMSGSIZE;
    put_u64_counts(static_cast<u8 *>(nla_data(nla)), __ICMP6_MIB_MAX, icmp6_counter, idev);

    nla = nla_reserve(skb, IFLA_INET6_TOKEN, ADDR6_LEN);
    if (!nla)
        return -EMSGSIZE;
    read_lock_bh(&idev->lock);
    memcpy(nla_data(nla), &idev->token, ADDR6_LEN);
    read_unlock_bh(&idev->lock);
    return 0;
}

int inet6_fill_ifinfo(struct sk_buff *skb, struct inet6_dev *idev, u32 portid, u32 seq, int event,
                      unsigned int flags)
{
    struct net_device *dev = idev->dev;
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifinfomsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *hdr = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
    hdr->ifi_family = AF_INET6;
    hdr->__ifi_pad = 0;
    hdr->ifi_type = dev->type;
    hdr->ifi_index = dev->ifindex;
    hdr->ifi_flags = dev_get_flags(dev);
    hdr->ifi_change = 0;

    struct nlattr *protoinfo;
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
        nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK, (u32)dev->iflink)))
        goto nla_put_failure;
    protoinfo = nla_nest_start(skb, IFLA_PROTINFO);
    if (!protoinfo || inet6_fill_ifla6_attrs(skb, idev) < 0)
        goto nla_put_failure;
    nla_nest_end(skb, protoinfo);
    nlmsg_end(skb, nlh);
    return 0;

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int inet6_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
    u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
    return dump_devices(skb, cb, [&](struct inet6_dev *idev, struct dump_place &) {
        return inet6_fill_ifinfo(skb, idev, portid, seq, RTM_NEWLINK, NLM_F_MULTI);
    });
}

size_t inet6_get_link_af_size(const struct net_device *dev)
{
    return __in6_dev_get(dev) ? (size_t)INET6_IFLA6_ATTRS_SIZE : 0;
}

int inet6_fill_link_af(struct sk_buff *skb, const struct net_device *dev)
{
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return -ENODATA;
    if (inet6_fill_ifla6_attrs(skb, idev) < 0)
        return -EMSGSIZE;
    return 0;
}

const struct in6_addr all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

int inet6_set_iftoken(struct inet6_dev *idev, const struct in6_addr *token)
{
    struct net_device *dev = idev->dev;
    if (ipv6_addr_any(token))
        return -EINVAL;
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP))
        return -EINVAL;
    if (!ipv6_accept_ra(idev))
        return -EINVAL;
    if (idev->cnf.rtr_solicits <= 0)
        return -EINVAL;

    write_lock_bh(&idev->lock);
    // Only the interface-identifier half counts.
    memcpy(idev->token.s6_addr + 8, token->s6_addr + 8, 8);
    write_unlock_bh(&idev->lock);

    // Ask the routers again, so that the next advertisement forms the
    // token's addresses.
    struct in6_addr ll_addr;
    if (!idev->dead && (idev->if_flags & IF_READY) &&
        !ipv6_get_lladdr(dev, &ll_addr, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
        ndisc_send_rs(dev, &ll_addr, &all_routers);
        write_lock_bh(&idev->lock);
        idev->if_flags |= IF_RS_SENT;
        idev->rs_probes = 1;
        addrconf_mod_rs_timer(idev, (unsigned long)idev->cnf.rtr_solicit_interval);
        write_unlock_bh(&idev->lock);
    }

    // The addresses formed with the old token expire now.
    write_lock_bh(&idev->lock);
    struct inet6_ifaddr *ifp;
    list_for_each_entry(ifp, &idev->addr_list, if_list) {
        spin_lock(&ifp->lock);
        if (ifp->tokenized) {
            ifp->valid_lft = 0;
            ifp->prefered_lft = 0;
        }
        spin_unlock(&ifp->lock);
    }
    write_unlock_bh(&idev->lock);
    addrconf_verify_rtnl();
    return 0;
}

int inet6_set_link_af(struct net_device *dev, const struct nlattr *nla)
{
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return -EAFNOSUPPORT;
    struct nlattr *tb[IFLA_INET6_MAX + 1];
    if (nla_parse_nested(tb, IFLA_INET6_MAX, nla, nullptr) < 0)
        return -EINVAL;
    if (!tb[IFLA_INET6_TOKEN] || nla_len(tb[IFLA_INET6_TOKEN]) < ADDR6_LEN)
        return -EINVAL;
    struct in6_addr token;
    memcpy(&token, nla_data(tb[IFLA_INET6_TOKEN]), sizeof(token));
    return inet6_set_iftoken(idev, &token);
}

struct rtnl_af_ops inet6_ops = {
    .list = {},
    .family = AF_INET6,
    .fill_link_af = inet6_fill_link_af,
    .get_link_af_size = inet6_get_link_af_size,
    .validate_link_af = nullptr,
    .set_link_af = inet6_set_link_af,
};

// ---- netconf

int inet6_netconf_msgsize_devconf(int type)
{
    int size = NLMSG_ALIGN(sizeof(struct netconfmsg)) + nla_total_size(4); // NETCONFA_IFINDEX
    bool all = type == -1;
    if (all || type == NETCONFA_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_MC_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_PROXY_NEIGH)
        size += nla_total_size(4);
    return size;
}

int inet6_netconf_fill_devconf(struct sk_buff *skb, int ifindex, struct ipv6_devconf *devconf, u32 portid,
                               u32 seq, int event, unsigned int flags, int type)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct netconfmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ncm = static_cast<struct netconfmsg *>(nlmsg_data(nlh));
    ncm->ncm_family = AF_INET6;
    bool all = type == -1;
    if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex) ||
        ((all || type == NETCONFA_FORWARDING) && nla_put_s32(skb, NETCONFA_FORWARDING, devconf->forwarding)) ||
        ((all || type == NETCONFA_MC_FORWARDING) &&
         nla_put_s32(skb, NETCONFA_MC_FORWARDING, devconf->mc_forwarding)) ||
        ((all || type == NETCONFA_PROXY_NEIGH) && nla_put_s32(skb, NETCONFA_PROXY_NEIGH, devconf->proxy_ndp))) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

constexpr policy_table<NETCONFA_MAX> make_devconf_ipv6_policy()
{
    policy_table<NETCONFA_MAX> t;
    t.set(NETCONFA_IFINDEX, NLA_UNSPEC, 4).set(NETCONFA_FORWARDING, NLA_UNSPEC, 4).set(NETCONFA_PROXY_NEIGH, NLA_UNSPEC, 4);
    return t;
}
constinit const policy_table<NETCONFA_MAX> devconf_ipv6_policy = make_devconf_ipv6_policy();

int inet6_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(in_skb->sk);
    struct nlattr *tb[NETCONFA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, devconf_ipv6_policy.p);
    if (err < 0)
        return err;
    if (!tb[NETCONFA_IFINDEX])
        return -EINVAL;
    int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
    struct ipv6_devconf *devconf;
    switch (ifindex) {
    case NETCONFA_IFINDEX_ALL:
        devconf = net->ipv6.devconf_all;
        break;
    case NETCONFA_IFINDEX_DEFAULT:
        devconf = net->ipv6.devconf_dflt;
        break;
    default: {
        struct net_device *dev = __dev_get_by_index(net, ifindex);
        struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
        if (!idev)
            return -EINVAL;
        devconf = &idev->cnf;
        break;
    }
    }
    struct sk_buff *skb = nlmsg_new(inet6_netconf_msgsize_devconf(-1), GFP_ATOMIC_CTX);
    if (!skb)
        return -ENOBUFS;
    err = inet6_netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
                                     RTM_NEWNETCONF, 0, -1);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

int inet6_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
    // Buckets past the hash stand for "all" and "default".
    constexpr long ALL_BUCKET = NETDEV_HASHENTRIES, DEFAULT_BUCKET = NETDEV_HASHENTRIES + 1;
    if (cb->args[0] < ALL_BUCKET) {
        bool full = false;
        dump_devices(skb, cb, [&](struct inet6_dev *idev, struct dump_place &pl) {
            int err = inet6_netconf_fill_devconf(skb, idev->dev->ifindex, &idev->cnf, portid, seq, RTM_NEWNETCONF,
                                                 NLM_F_MULTI, -1);
            if (err < 0)
                full = true;
            else
                nl_dump_check_consistent(pl.cb, nlmsg_hdr(skb));
            return err;
        });
        if (full)
            return (int)skb->len;
    }
    if (cb->args[0] == ALL_BUCKET) {
        if (inet6_netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, net->ipv6.devconf_all, portid, seq, RTM_NEWNETCONF,
                                       NLM_F_MULTI, -1) < 0)
            return (int)skb->len;
        cb->args[0]++;
    }
    if (cb->args[0] == DEFAULT_BUCKET) {
        if (inet6_netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, net->ipv6.devconf_dflt, portid, seq,
                                       RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0)
            return (int)skb->len;
        cb->args[0]++;
    }
    return (int)skb->len;
}

// Sends a built message to `group`, or tells the group what went wrong.
template <typename Build> void notify_group(struct net *net, int size, unsigned int group, Build build)
{
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new((size_t)size, GFP_ATOMIC_CTX);
    if (skb) {
        err = build(skb);
        if (err >= 0) {
            rtnl_notify(skb, net, 0, group, nullptr, GFP_ATOMIC_CTX);
            return;
        }
        // Every message here fits the size it was given.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    rtnl_set_sk_err(net, group, err);
}

} // namespace

extern "C" {

void inet6_ifa_notify(int event, struct inet6_ifaddr *ifa)
{
    notify_group(dev_net(ifa->idev->dev), INET6_IFADDR_MSGSIZE, RTNLGRP_IPV6_IFADDR,
                 [&](struct sk_buff *skb) { return inet6_fill_ifaddr(skb, ifa, 0, 0, event, 0); });
}

void inet6_ifinfo_notify(int event, struct inet6_dev *idev)
{
    notify_group(dev_net(idev->dev), INET6_IFINFO_MSGSIZE, RTNLGRP_IPV6_IFINFO,
                 [&](struct sk_buff *skb) { return inet6_fill_ifinfo(skb, idev, 0, 0, event, 0); });
}

void inet6_netconf_notify_devconf(struct net *net, int type, int ifindex, struct ipv6_devconf *devconf)
{
    notify_group(net, inet6_netconf_msgsize_devconf(type), RTNLGRP_IPV6_NETCONF, [&](struct sk_buff *skb) {
        return inet6_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, RTM_NEWNETCONF, 0, type);
    });
}

void addrconf_rtnl_register(void)
{
    rtnl_af_register(&inet6_ops);
    __rtnl_register(PF_INET6, RTM_GETLINK, nullptr, inet6_dump_ifinfo, nullptr);
    __rtnl_register(PF_INET6, RTM_NEWADDR, inet6_rtm_newaddr, nullptr, nullptr);
    __rtnl_register(PF_INET6, RTM_DELADDR, inet6_rtm_deladdr, nullptr, nullptr);
    __rtnl_register(PF_INET6, RTM_GETADDR, inet6_rtm_getaddr, inet6_dump_ifaddr, nullptr);
    __rtnl_register(PF_INET6, RTM_GETMULTICAST, nullptr, inet6_dump_ifmcaddr, nullptr);
    __rtnl_register(PF_INET6, RTM_GETANYCAST, nullptr, inet6_dump_ifacaddr, nullptr);
    __rtnl_register(PF_INET6, RTM_GETNETCONF, inet6_netconf_get_devconf, inet6_netconf_dump_devconf, nullptr);
}

} // extern "C"
