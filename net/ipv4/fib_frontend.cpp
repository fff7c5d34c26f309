// The IPv4 routing tables of each namespace and what connects them to the
// rest of the system: table creation, route messages and ioctls, address
// classification, source validation, the FIB lookup netlink socket and the
// routes addresses and device state make.
//
// Route changes, ioctls, dumps and events hold the RTNL; fib_get_table,
// fib_lookup and the classification are RCU readers.
#include <tovix/arp.h>
#include <tovix/capability.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/inetdevice.h>
#include <tovix/ip.h>
#include <tovix/ip_fib.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/route.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/route.h>
#include <uapi/tovix/sockios.h>

namespace {

inline bool ipv4_is_zeronet(__be32 a) { return (a & htonl(0xff000000)) == 0; }
inline bool ipv4_is_lbcast(__be32 a) { return a == htonl(0xffffffff); }
inline bool ipv4_is_multicast(__be32 a) { return (a & htonl(0xf0000000)) == htonl(0xe0000000); }

void fib_replace_table(struct net *net, struct fib_table *tb)
{
    switch (tb->tb_id) {
    case RT_TABLE_LOCAL: __atomic_store_n(&net->ipv4.fib_local, tb, __ATOMIC_RELEASE); break;
    case RT_TABLE_MAIN: __atomic_store_n(&net->ipv4.fib_main, tb, __ATOMIC_RELEASE); break;
    case RT_TABLE_DEFAULT: __atomic_store_n(&net->ipv4.fib_default, tb, __ATOMIC_RELEASE); break;
    default: break;
    }
}

} // namespace

extern "C" {

struct fib_table *fib_get_table(struct net *net, u32 id)
{
    if (id == 0)
        id = RT_TABLE_MAIN;
    struct hlist_head *hash = net->ipv4.fib_table_hash;
    if (!hash)
        return nullptr;
    struct hlist_head *head = &hash[id & (FIB_TABLE_HASHSZ - 1)];
    for (struct hlist_node *p = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE); p;
         p = __atomic_load_n(&p->next, __ATOMIC_ACQUIRE)) {
        struct fib_table *tb = container_of(p, struct fib_table, tb_hlist);
        if (tb->tb_id == id)
            return tb;
    }
    return nullptr;
}

struct fib_table *fib_new_table(struct net *net, u32 id)
{
    if (id == 0)
        id = RT_TABLE_MAIN;
    struct fib_table *tb = fib_get_table(net, id);
    if (tb)
        return tb;
    tb = fib_trie_table(id);
    if (!tb)
        return nullptr;
    fib_replace_table(net, tb);
    hlist_add_head_rcu(&tb->tb_hlist, &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)]);
    return tb;
}

int fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res)
{
    if (net->ipv4.fib_has_custom_rules)
        return __fib_lookup(net, flp, res);
    res->tclassid = 0;
    struct fib_table *tbs[3] = {__atomic_load_n(&net->ipv4.fib_local, __ATOMIC_ACQUIRE),
                                __atomic_load_n(&net->ipv4.fib_main, __ATOMIC_ACQUIRE),
                                __atomic_load_n(&net->ipv4.fib_default, __ATOMIC_ACQUIRE)};
    for (struct fib_table *tb : tbs)
        if (tb && !fib_table_lookup(tb, flp, res, FIB_LOOKUP_NOREF))
            return 0;
    return -ENETUNREACH;
}

int fib_flush(struct net *net)
{
    int flushed = 0;
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        struct hlist_head *head = &net->ipv4.fib_table_hash[h];
        for (struct hlist_node *p = head->first; p; p = p->next)
            flushed += fib_table_flush(container_of(p, struct fib_table, tb_hlist));
    }
    if (flushed)
        rt_cache_flush(net);
    return flushed;
}

} // extern "C"

namespace {

unsigned __inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr)
{
    if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
        return RTN_BROADCAST;
    if (ipv4_is_multicast(addr))
        return RTN_MULTICAST;
    unsigned ret = RTN_BROADCAST;
    rcu_read_lock();
    struct fib_table *local = fib_get_table(net, RT_TABLE_LOCAL);
    if (local) {
        struct flowi4 fl4 = {};
        fl4.daddr = addr;
        struct fib_result res = {};
        ret = RTN_UNICAST;
        if (!fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF)) {
            if (!dev || dev == res.fi->fib_nh[0].nh_dev)
                ret = res.type;
        }
    }
    rcu_read_unlock();
    return ret;
}

} // namespace

extern "C" {

unsigned inet_addr_type(struct net *net, __be32 addr) { return __inet_dev_addr_type(net, nullptr, addr); }

unsigned inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr)
{
    return __inet_dev_addr_type(net, dev, addr);
}

__be32 fib_compute_spec_dst(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    struct rtable *rt = skb_rtable(skb);
    if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL)) == RTCF_LOCAL)
        return ip_hdr(skb)->daddr;
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    struct net *net = dev_net(dev);
    int scope = RT_SCOPE_UNIVERSE;
    if (!ipv4_is_zeronet(ip_hdr(skb)->saddr)) {
        struct flowi4 fl4 = {};
        fl4.flowi4_iif = 1;
        fl4.daddr = ip_hdr(skb)->saddr;
        fl4.flowi4_tos = RT_TOS(ip_hdr(skb)->tos);
        fl4.flowi4_scope = (u8)scope;
        fl4.flowi4_mark = in_dev && IN_DEV_SRC_VMARK(in_dev) ? skb->mark : 0;
        struct fib_result res = {};
        if (!fib_lookup(net, &fl4, &res))
            return FIB_RES_PREFSRC(net, res);
    } else {
        scope = RT_SCOPE_LINK;
    }
    return inet_select_addr(dev, ip_hdr(skb)->saddr, scope);
}

} // extern "C"

namespace {

int __fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, u8 tos, int oif, struct net_device *dev,
                          int rpf, struct in_device *idev, u32 *itag)
{
    struct net *net = dev_net(dev);
    struct flowi4 fl4 = {};
    fl4.flowi4_oif = 0;
    fl4.flowi4_iif = oif ? oif : 1;
    fl4.daddr = src;
    fl4.saddr = dst;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_mark = IN_DEV_SRC_VMARK(idev) ? skb->mark : 0;
    bool no_addr = idev->ifa_list == nullptr;
    bool accept_local = IN_DEV_ACCEPT_LOCAL(idev);
    struct fib_result res = {};

    if (fib_lookup(net, &fl4, &res))
        goto last_resort;
    if (res.type != RTN_UNICAST && (res.type != RTN_LOCAL || !accept_local))
        return -EINVAL;
    *itag = FIB_RES_NH(res).nh_tclassid << 16;
    if (!*itag)
        *itag = res.tclassid << 16;
    *itag |= res.tclassid >> 16;
    for (int i = 0; i < res.fi->fib_nhs; i++)
        if (res.fi->fib_nh[i].nh_dev == dev)
            return FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
    if (no_addr)
        goto last_resort;
    if (rpf == 1)
        return -EXDEV;
    fl4.flowi4_oif = dev->ifindex;
    if (fib_lookup(net, &fl4, &res) == 0 && res.type == RTN_UNICAST)
        return FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
    return 0;

last_resort:
    if (rpf)
        return -EXDEV;
    *itag = 0;
    return 0;
}

} // namespace

extern "C" int fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, u8 tos, int oif,
                                   struct net_device *dev, struct in_device *idev, u32 *itag)
{
    int r = skb->sp ? 0 : IN_DEV_RPFILTER(idev);
    if (!r && !dev_net(dev)->ipv4.fib_num_tclassid_users && (dev->ifindex != oif || !IN_DEV_TX_REDIRECTS(idev))) {
        *itag = 0;
        return 0;
    }
    return __fib_validate_source(skb, src, dst, tos, oif, dev, r, idev, itag);
}

// ---- route messages

namespace {

struct nla_policy rtm_ipv4_policy[RTA_MAX + 1];

void rtm_policy_init()
{
    rtm_ipv4_policy[RTA_DST] = {NLA_U32, 0};
    rtm_ipv4_policy[RTA_SRC] = {NLA_U32, 0};
    rtm_ipv4_policy[RTA_IIF] = {NLA_U32, 0};
    rtm_ipv4_policy[RTA_OIF] = {NLA_U32, 0};
    rtm_ipv4_policy[RTA_GATEWAY] = {NLA_U32, 0};
    rtm_ipv4_policy[RTA_PRIORITY] = {NLA_U32, 0};
    rtm_ipv4_policy[RTA_PREFSRC] = {NLA_U32, 0};
    rtm_ipv4_policy[RTA_METRICS] = {NLA_NESTED, 0};
    rtm_ipv4_policy[RTA_MULTIPATH] = {NLA_UNSPEC, (u16)sizeof(struct rtnexthop)};
    rtm_ipv4_policy[RTA_FLOW] = {NLA_U32, 0};
}

int rtm_to_fib_config(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct fib_config *cfg)
{
    struct nlattr *tb[RTA_MAX + 1];
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct rtmsg)))
        return -EINVAL;
    int err = nlmsg_parse(nlh, sizeof(struct rtmsg), tb, RTA_MAX, rtm_ipv4_policy);
    if (err < 0)
        return err;
    memset(cfg, 0, sizeof(*cfg));
    struct rtmsg *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
    cfg->fc_dst_len = rtm->rtm_dst_len;
    cfg->fc_tos = rtm->rtm_tos;
    cfg->fc_table = rtm->rtm_table;
    cfg->fc_protocol = rtm->rtm_protocol;
    cfg->fc_scope = rtm->rtm_scope;
    cfg->fc_type = rtm->rtm_type;
    cfg->fc_flags = rtm->rtm_flags;
    cfg->fc_nlflags = nlh->nlmsg_flags;
    cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
    cfg->fc_nlinfo.nlh = nlh;
    cfg->fc_nlinfo.nl_net = net;
    if (cfg->fc_type > RTN_MAX)
        return -EINVAL;
    if (tb[RTA_DST])
        cfg->fc_dst = nla_get_be32(tb[RTA_DST]);
    if (tb[RTA_OIF])
        cfg->fc_oif = (int)nla_get_u32(tb[RTA_OIF]);
    if (tb[RTA_GATEWAY])
        cfg->fc_gw = nla_get_be32(tb[RTA_GATEWAY]);
    if (tb[RTA_PRIORITY])
        cfg->fc_priority = nla_get_u32(tb[RTA_PRIORITY]);
    if (tb[RTA_PREFSRC])
        cfg->fc_prefsrc = nla_get_be32(tb[RTA_PREFSRC]);
    if (tb[RTA_METRICS]) {
        cfg->fc_mx = static_cast<struct nlattr *>(nla_data(tb[RTA_METRICS]));
        cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
    }
    if (tb[RTA_MULTIPATH]) {
        cfg->fc_mp = static_cast<struct rtnexthop *>(nla_data(tb[RTA_MULTIPATH]));
        cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
    }
    if (tb[RTA_FLOW])
        cfg->fc_flow = nla_get_u32(tb[RTA_FLOW]);
    if (tb[RTA_TABLE])
        cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
    return 0;
}

} // namespace

extern "C" {

int inet_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct fib_config cfg;
    int err = rtm_to_fib_config(net, skb, nlh, &cfg);
    if (err < 0)
        return err;
    struct fib_table *tb = fib_get_table(net, cfg.fc_table);
    if (!tb)
        return -ESRCH;
    return fib_table_delete(tb, &cfg);
}

int inet_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct fib_config cfg;
    int err = rtm_to_fib_config(net, skb, nlh, &cfg);
    if (err < 0)
        return err;
    struct fib_table *tb = fib_new_table(net, cfg.fc_table);
    if (!tb)
        return -ENOBUFS;
    return fib_table_insert(tb, &cfg);
}

int inet_dump_fib(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    if (nlmsg_len(cb->nlh) >= (int)sizeof(struct rtmsg) &&
        (static_cast<struct rtmsg *>(nlmsg_data(cb->nlh))->rtm_flags & RTM_F_CLONED))
        return (int)skb->len;
    unsigned int s_h = (unsigned)cb->args[0];
    int s_e = (int)cb->args[1];
    rcu_read_lock();
    for (unsigned int h = s_h; h < FIB_TABLE_HASHSZ; h++, s_e = 0) {
        int e = 0;
        struct hlist_head *head = &net->ipv4.fib_table_hash[h];
        for (struct hlist_node *p = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE); p;
             p = __atomic_load_n(&p->next, __ATOMIC_ACQUIRE), e++) {
            struct fib_table *tb = container_of(p, struct fib_table, tb_hlist);
            if (e < s_e)
                continue;
            if (e > s_e || h > s_h)
                memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
            if (fib_table_dump(tb, skb, cb) < 0) {
                cb->args[0] = h;
                cb->args[1] = e;
                rcu_read_unlock();
                return (int)skb->len;
            }
        }
    }
    rcu_read_unlock();
    cb->args[0] = FIB_TABLE_HASHSZ;
    cb->args[1] = 0;
    return (int)skb->len;
}

} // extern "C"

// ---- route ioctls

namespace {

int put_rtax(struct nlattr *mx, int len, int type, u32 value)
{
    struct nlattr *nla = reinterpret_cast<struct nlattr *>(reinterpret_cast<char *>(mx) + len);
    nla->nla_type = (u16)type;
    nla->nla_len = (u16)nla_attr_size(4);
    memcpy(nla_data(nla), &value, 4);
    return len + nla_total_size(4);
}

int rtentry_to_fib_config(struct net *net, int cmd, struct rtentry *rt, struct fib_config *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->fc_nlinfo.nl_net = net;
    if (rt->rt_dst.sa_family != AF_INET)
        return -EAFNOSUPPORT;

    __be32 addr = reinterpret_cast<struct sockaddr_in *>(&rt->rt_dst)->sin_addr.s_addr;
    int plen = 32;
    if (!(rt->rt_flags & RTF_HOST)) {
        __be32 mask = reinterpret_cast<struct sockaddr_in *>(&rt->rt_genmask)->sin_addr.s_addr;
        if (rt->rt_genmask.sa_family != AF_INET) {
            if (mask || rt->rt_genmask.sa_family)
                return -EAFNOSUPPORT;
        }
        // A run of ones from the top, covering every set bit of the
        // destination.
        u32 hostbits = ntohl(~mask);
        if ((addr & ~mask) || (hostbits & (hostbits + 1)))
            return -EINVAL;
        plen = inet_mask_len(mask);
    }
    cfg->fc_dst_len = (u8)plen;
    cfg->fc_dst = addr;

    if (cmd != SIOCDELRT) {
        cfg->fc_nlflags = NLM_F_CREATE;
        cfg->fc_protocol = RTPROT_BOOT;
    }
    if (rt->rt_metric)
        cfg->fc_priority = (u32)(rt->rt_metric - 1);

    if (rt->rt_flags & RTF_REJECT) {
        cfg->fc_scope = RT_SCOPE_HOST;
        cfg->fc_type = RTN_UNREACHABLE;
        return 0;
    }
    cfg->fc_scope = RT_SCOPE_NOWHERE;
    cfg->fc_type = RTN_UNICAST;

    if (rt->rt_dev) {
        char devname[IFNAMSIZ];
        if (copy_from_user(devname, rt->rt_dev, IFNAMSIZ - 1))
            return -EFAULT;
        devname[IFNAMSIZ - 1] = 0;
        char *colon = strchr(devname, ':');
        if (colon)
            *colon = 0;
        struct net_device *dev = __dev_get_by_name(net, devname);
        if (!dev)
            return -ENODEV;
        cfg->fc_oif = dev->ifindex;
        if (colon) {
            struct in_device *in_dev = __in_dev_get_rtnl(dev);
            if (!in_dev)
                return -ENODEV;
            *colon = ':';
            struct in_ifaddr *found = nullptr;
            for_ifa(in_dev)
            {
                if (strcmp(ifa->ifa_label, devname) == 0) {
                    found = ifa;
                    break;
                }
            }
            if (!found)
                return -ENODEV;
            cfg->fc_prefsrc = found->ifa_local;
        }
    }

    addr = reinterpret_cast<struct sockaddr_in *>(&rt->rt_gateway)->sin_addr.s_addr;
    if (rt->rt_gateway.sa_family == AF_INET && addr) {
        cfg->fc_gw = addr;
        if ((rt->rt_flags & RTF_GATEWAY) && inet_addr_type(net, addr) == RTN_UNICAST)
            cfg->fc_scope = RT_SCOPE_UNIVERSE;
    }
    if (cmd == SIOCDELRT)
        return 0;
    if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw)
        return -EINVAL;
    if (cfg->fc_scope == RT_SCOPE_NOWHERE)
        cfg->fc_scope = RT_SCOPE_LINK;

    if (rt->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
        auto *mx = static_cast<struct nlattr *>(kzalloc(3 * (size_t)nla_total_size(4), GFP_KERNEL_CTX));
        if (!mx)
            return -ENOMEM;
        int len = 0;
        if (rt->rt_flags & RTF_MTU)
            len = put_rtax(mx, len, RTAX_ADVMSS, (u32)(rt->rt_mtu - 40));
        if (rt->rt_flags & RTF_WINDOW)
            len = put_rtax(mx, len, RTAX_WINDOW, (u32)rt->rt_window);
        if (rt->rt_flags & RTF_IRTT)
            len = put_rtax(mx, len, RTAX_RTT, (u32)rt->rt_irtt << 3);
        cfg->fc_mx = mx;
        cfg->fc_mx_len = len;
    }
    return 0;
}

} // namespace

extern "C" int ip_rt_ioctl(struct net *net, unsigned int cmd, void *arg)
{
    if (cmd != SIOCADDRT && cmd != SIOCDELRT)
        return -EINVAL;
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    struct rtentry rt;
    if (copy_from_user(&rt, arg, sizeof(rt)))
        return -EFAULT;
    struct fib_config cfg;
    rtnl_lock();
    int err = rtentry_to_fib_config(net, (int)cmd, &rt, &cfg);
    if (err == 0) {
        if (cmd == SIOCDELRT) {
            struct fib_table *tb = fib_get_table(net, cfg.fc_table);
            err = tb ? fib_table_delete(tb, &cfg) : -ESRCH;
        } else {
            struct fib_table *tb = fib_new_table(net, cfg.fc_table);
            err = tb ? fib_table_insert(tb, &cfg) : -ENOBUFS;
        }
    }
    kfree(cfg.fc_mx);
    rtnl_unlock();
    return err;
}

// ---- routes that follow addresses and devices

namespace {

void fib_magic(int cmd, int type, __be32 dst, int dst_len, struct in_ifaddr *ifa)
{
    struct net *net = dev_net(ifa->ifa_dev->dev);
    struct fib_config cfg = {};
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_type = (u8)type;
    cfg.fc_dst = dst;
    cfg.fc_dst_len = (u8)dst_len;
    cfg.fc_prefsrc = ifa->ifa_local;
    cfg.fc_oif = ifa->ifa_dev->dev->ifindex;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
    cfg.fc_nlinfo.nl_net = net;
    struct fib_table *tb = fib_new_table(net, type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL);
    if (!tb)
        return;
    cfg.fc_table = tb->tb_id;
    cfg.fc_scope = type != RTN_LOCAL ? RT_SCOPE_LINK : RT_SCOPE_HOST;
    if (cmd == RTM_NEWROUTE)
        fib_table_insert(tb, &cfg);
    else
        fib_table_delete(tb, &cfg);
}

void fib_disable_ip(struct net_device *dev, int force)
{
    if (fib_sync_down_dev(dev, force))
        fib_flush(dev_net(dev));
    rt_cache_flush(dev_net(dev));
    arp_ifdown(dev);
}

} // namespace

extern "C" void fib_add_ifaddr(struct in_ifaddr *ifa)
{
    struct in_device *in_dev = ifa->ifa_dev;
    struct net_device *dev = in_dev->dev;
    struct in_ifaddr *prim = ifa;
    __be32 mask = ifa->ifa_mask;
    __be32 addr = ifa->ifa_local;
    __be32 prefix = ifa->ifa_address & mask;

    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet_ifa_byprefix(in_dev, prefix, mask);
        if (!prim) {
            pr_warn("%s: bug: prim == NULL\n", "fib_add_ifaddr");
            return;
        }
    }
    fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim);
    if (!(dev->flags & IFF_UP))
        return;
    if (ifa->ifa_broadcast && ifa->ifa_broadcast != htonl(0xFFFFFFFF))
        fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
    if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) &&
        (prefix != addr || ifa->ifa_prefixlen < 32)) {
        fib_magic(RTM_NEWROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix, ifa->ifa_prefixlen,
                  prim);
        if (ifa->ifa_prefixlen < 31) {
            fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim);
            fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
        }
    }
}

extern "C" void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim)
{
    struct in_device *in_dev = ifa->ifa_dev;
    struct net_device *dev = in_dev->dev;
    struct in_ifaddr *prim = ifa, *prim1 = nullptr;
    __be32 brd = ifa->ifa_address | ~ifa->ifa_mask;
    __be32 any = ifa->ifa_address & ifa->ifa_mask;
    constexpr unsigned LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
    unsigned ok = 0;
    int subnet = 0;
    int gone = 1;
    // Another primary with this address's local address has been seen:
    // from then on the secondaries under it count too.
    bool same_prefsrc = false;

    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet_ifa_byprefix(in_dev, any, ifa->ifa_mask);
        if (!prim) {
            pr_warn("%s: bug: prim == NULL\n", "fib_del_ifaddr");
            return;
        }
        if (iprim && iprim != prim) {
            pr_warn("%s: bug: iprim != prim\n", "fib_del_ifaddr");
            return;
        }
    } else if (!ipv4_is_zeronet(any) && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
        fib_magic(RTM_DELROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, any, ifa->ifa_prefixlen,
                  prim);
        subnet = 1;
    }

    // Which routes some remaining address still needs.
    for (struct in_ifaddr *ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
        if (ifa1 == ifa) {
            // Promotion: the address stays.
            gone = 0;
            continue;
        }
        if (iprim && ifa1->ifa_mask == iprim->ifa_mask && inet_ifa_match(ifa1->ifa_address, iprim))
            continue;
        if (ifa1->ifa_flags & IFA_F_SECONDARY) {
            if (ifa1->ifa_mask == prim->ifa_mask && inet_ifa_match(ifa1->ifa_address, prim)) {
                prim1 = prim;
            } else {
                if (!same_prefsrc)
                    continue;
                if (!prim1 || ifa1->ifa_mask != prim1->ifa_mask || !inet_ifa_match(ifa1->ifa_address, prim1))
                    prim1 = inet_ifa_byprefix(in_dev, ifa1->ifa_address, ifa1->ifa_mask);
                if (!prim1 || prim1->ifa_local != prim->ifa_local)
                    continue;
            }
        } else {
            // A primary counts when it has the same local address as ours:
            // it keeps the local route and its own broadcast routes.
            if (prim->ifa_local != ifa1->ifa_local)
                continue;
            prim1 = ifa1;
            if (prim != prim1)
                same_prefsrc = true;
        }
        if (ifa->ifa_local == ifa1->ifa_local)
            ok |= LOCAL_OK;
        if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
            ok |= BRD_OK;
        if (brd == ifa1->ifa_broadcast)
            ok |= BRD1_OK;
        if (any == ifa1->ifa_broadcast)
            ok |= BRD0_OK;
        if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_prefixlen < 31) {
            __be32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
            __be32 any1 = ifa1->ifa_address & ifa1->ifa_mask;
            if (!ipv4_is_zeronet(any1)) {
                if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1)
                    ok |= BRD_OK;
                if (brd == brd1 || brd == any1)
                    ok |= BRD1_OK;
                if (any == brd1 || any == any1)
                    ok |= BRD0_OK;
            }
        }
    }

    if (!(ok & BRD_OK))
        fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
    if (subnet && ifa->ifa_prefixlen < 31) {
        if (!(ok & BRD1_OK))
            fib_magic(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim);
        if (!(ok & BRD0_OK))
            fib_magic(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim);
    }
    if (!(ok & LOCAL_OK)) {
        fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
        if (gone && inet_addr_type(dev_net(dev), ifa->ifa_local) != RTN_LOCAL) {
            if (fib_sync_down_addr(dev_net(dev), ifa->ifa_local))
                fib_flush(dev_net(dev));
        }
    }
}

namespace {

int fib_inetaddr_event(struct notifier_block *, unsigned long event, void *ptr)
{
    auto *ifa = static_cast<struct in_ifaddr *>(ptr);
    struct net_device *dev = ifa->ifa_dev->dev;
    struct net *net = dev_net(dev);
    switch (event) {
    case NETDEV_EVT_UP:
        fib_add_ifaddr(ifa);
        fib_sync_up(dev);
        dev_addr_genid_bump(net);
        rt_cache_flush(net);
        break;
    case NETDEV_EVT_DOWN:
        fib_del_ifaddr(ifa, nullptr);
        dev_addr_genid_bump(net);
        if (!ifa->ifa_dev->ifa_list)
            fib_disable_ip(dev, 1);
        else
            rt_cache_flush(net);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

int fib_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev(static_cast<struct netdev_notifier_info *>(ptr));
    struct in_device *in_dev;
    struct net *net = dev_net(dev);

    if (event == NETDEV_EVT_UNREGISTER) {
        fib_disable_ip(dev, 2);
        rt_flush_dev(dev);
        return NOTIFY_DONE;
    }
    in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return NOTIFY_DONE;
    switch (event) {
    case NETDEV_EVT_UP:
        for_ifa(in_dev)
        {
            fib_add_ifaddr(ifa);
        }
        fib_sync_up(dev);
        dev_addr_genid_bump(net);
        rt_cache_flush(net);
        break;
    case NETDEV_EVT_DOWN:
        fib_disable_ip(dev, 0);
        break;
    case NETDEV_EVT_CHANGEMTU:
    case NETDEV_EVT_CHANGE:
        rt_cache_flush(net);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

struct notifier_block fib_inetaddr_notifier = {fib_inetaddr_event, nullptr, 0};
struct notifier_block fib_netdev_notifier = {fib_netdev_event, nullptr, 0};

// ---- the FIB lookup netlink socket

void nl_fib_lookup(struct net *net, struct fib_result_nl *frn)
{
    struct fib_table *tb = fib_get_table(net, frn->tb_id_in);
    frn->err = -ENOENT;
    if (!tb)
        return;
    struct flowi4 fl4 = {};
    fl4.daddr = frn->fl_addr;
    fl4.flowi4_mark = frn->fl_mark;
    fl4.flowi4_tos = frn->fl_tos;
    fl4.flowi4_scope = frn->fl_scope;
    struct fib_result res = {};
    frn->tb_id = (unsigned char)tb->tb_id;
    local_bh_disable();
    rcu_read_lock();
    frn->err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
    if (!frn->err) {
        frn->prefixlen = res.prefixlen;
        frn->nh_sel = res.nh_sel;
        frn->type = res.type;
        frn->scope = res.scope;
    }
    rcu_read_unlock();
    local_bh_enable();
}

void nl_fib_input(struct sk_buff *skb)
{
    struct net *net = sock_net(skb->sk);
    struct nlmsghdr *nlh = reinterpret_cast<struct nlmsghdr *>(skb->data);
    if (skb->len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len ||
        nlmsg_len(nlh) < (int)sizeof(struct fib_result_nl))
        return;
    skb = skb_clone(skb, GFP_KERNEL_CTX);
    if (!skb)
        return;
    nlh = reinterpret_cast<struct nlmsghdr *>(skb->data);
    auto *frn = static_cast<struct fib_result_nl *>(nlmsg_data(nlh));
    nl_fib_lookup(net, frn);
    u32 portid = NETLINK_CB(skb).portid;
    NETLINK_CB(skb).portid = 0;
    NETLINK_CB(skb).dst_group = 0;
    netlink_unicast(net->ipv4.fibnl, skb, portid, MSG_DONTWAIT);
}

int nl_fib_lookup_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {};
    cfg.input = nl_fib_input;
    struct sock *sk = netlink_kernel_create(net, NETLINK_FIB_LOOKUP, &cfg);
    if (!sk)
        return -EAFNOSUPPORT;
    net->ipv4.fibnl = sk;
    return 0;
}

void ip_fib_net_exit(struct net *net)
{
    fib4_rules_exit(net);
    rtnl_lock();
    net->ipv4.fib_local = net->ipv4.fib_main = net->ipv4.fib_default = nullptr;
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        struct hlist_head *head = &net->ipv4.fib_table_hash[h];
        while (head->first) {
            struct fib_table *tb = container_of(head->first, struct fib_table, tb_hlist);
            hlist_del(&tb->tb_hlist);
            // Every remaining route is dead now: mark and flush them.
            fib_table_flush(tb);
            fib_free_table(tb);
        }
    }
    rtnl_unlock();
    kfree(net->ipv4.fib_table_hash);
    net->ipv4.fib_table_hash = nullptr;
}

int fib_net_init(struct net *net)
{
    net->ipv4.fib_num_tclassid_users = 0;
    net->ipv4.fib_table_hash =
        static_cast<struct hlist_head *>(kzalloc(FIB_TABLE_HASHSZ * sizeof(struct hlist_head), GFP_KERNEL_CTX));
    if (!net->ipv4.fib_table_hash)
        return -ENOMEM;
    int err = fib4_rules_init(net);
    if (err < 0) {
        kfree(net->ipv4.fib_table_hash);
        net->ipv4.fib_table_hash = nullptr;
        return err;
    }
    err = nl_fib_lookup_init(net);
    if (err < 0)
        goto out_nlfl;
    err = fib_proc_init(net);
    if (err < 0)
        goto out_proc;
    return 0;
out_proc:
    netlink_kernel_release(net->ipv4.fibnl);
    net->ipv4.fibnl = nullptr;
out_nlfl:
    ip_fib_net_exit(net);
    return err;
}

void fib_net_exit(struct net *net)
{
    fib_proc_exit(net);
    netlink_kernel_release(net->ipv4.fibnl);
    net->ipv4.fibnl = nullptr;
    ip_fib_net_exit(net);
}

struct pernet_operations fib_net_ops = {
    .init = fib_net_init,
    .exit = fib_net_exit,
};

} // namespace

extern "C" void ip_fib_init(void)
{
    rtm_policy_init();
    fib_trie_init();
    rtnl_register(PF_INET, RTM_NEWROUTE, inet_rtm_newroute, nullptr, nullptr);
    rtnl_register(PF_INET, RTM_DELROUTE, inet_rtm_delroute, nullptr, nullptr);
    rtnl_register(PF_INET, RTM_GETROUTE, nullptr, inet_dump_fib, nullptr);
    register_pernet_subsys(&fib_net_ops);
    register_netdevice_notifier(&fib_netdev_notifier);
    register_inetaddr_notifier(&fib_inetaddr_notifier);
}
