// IPv6 address configuration: the per-device records, the global address
// hash and its lookups, adding and deleting addresses with their host
// routes, the device events and the start of it all.
//
// Writers hold the RTNL.  `addrconf_hash_lock` (bottom halves off) guards
// the hash chains and is taken alone; a record's `lock` guards its lists
// and is taken before an address's `lock`.  Lookups walk the chains under
// RCU with bottom halves off and never sleep.
//
// Only the loopback device is configured here (::1/128 when it comes up);
// every other device gets its record and, once its queue works, the ready
// flag, and keeps whatever `add_addr`/`ipv6_add_addr` give it.
#include <tovix/addrconf.h>
#include <tovix/addrconf_msg.h>
#include <tovix/ipv6_anycast.h>
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/if_inet6.h>
#include <initializer_list>
#include <tovix/inetdevice.h>
#include <tovix/capability.h>
#include <tovix/ip_tunnels.h>
#include <tovix/time.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ipv6_route.h>
#include <tovix/ip6_fib.h>
#include <tovix/ip6_route.h>
#include <tovix/ip6_route_cfg.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_proc.h>
#include <tovix/jiffies.h>
#include <tovix/mld.h>
#include <tovix/ndisc.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/not_built.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rtnetlink.h>
#include <tovix/sch_generic.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/if_arp.h>
#include <uapi/tovix/rtnetlink.h>

#include "addrconf_internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {

// The built-in "all" and "default" settings (the same values).  Times are
// in ticks.
#define ADDRCONF_DEVCONF_TEMPLATE                         \
    {                                                     \
        .forwarding = 0,                                  \
        .hop_limit = 64,                                  \
        .mtu6 = 1280,                                     \
        .accept_ra = 1,                                   \
        .accept_redirects = 1,                            \
        .autoconf = 1,                                    \
        .dad_transmits = 1,                               \
        .rtr_solicits = 3,                                \
        .rtr_solicit_interval = 4 * HZ,                   \
        .rtr_solicit_delay = 1 * HZ,                      \
        .force_mld_version = 0,                           \
        .mldv1_unsolicited_report_interval = 10 * HZ,     \
        .mldv2_unsolicited_report_interval = HZ,          \
        .use_tempaddr = 0,                                \
        .temp_valid_lft = 7 * 24 * 3600,                  \
        .temp_prefered_lft = 24 * 3600,                   \
        .regen_max_retry = 3,                             \
        .max_desync_factor = 600,                         \
        .max_addresses = 16,                              \
        .accept_ra_defrtr = 1,                            \
        .accept_ra_pinfo = 1,                             \
        .accept_ra_rtr_pref = 1,                          \
        .rtr_probe_interval = 60 * HZ,                    \
        .accept_ra_rt_info_max_plen = 0,                  \
        .proxy_ndp = 0,                                   \
        .accept_source_route = 0,                         \
        .optimistic_dad = 0,                              \
        .mc_forwarding = 0,                               \
        .disable_ipv6 = 0,                                \
        .accept_dad = 1,                                  \
        .force_tllao = 0,                                 \
        .ndisc_notify = 0,                                \
        .suppress_frag_ndisc = 1,                         \
        .sysctl = nullptr,                                \
    }

struct ipv6_devconf ipv6_devconf = ADDRCONF_DEVCONF_TEMPLATE;
struct ipv6_devconf ipv6_devconf_dflt = ADDRCONF_DEVCONF_TEMPLATE;

} // extern "C"

namespace addrconf {

struct hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];
DEFINE_SPINLOCK(addrconf_hash_lock);
struct workqueue_struct *addrconf_wq;

int ipv6_addr_src_scope(const struct in6_addr *addr)
{
    unsigned int t = __ipv6_addr_type(addr);
    return t == IN6T_ANY ? -1 : (int)((t >> 16) & 0xf);
}

bool addrconf_qdisc_ok(const struct net_device *dev) { return !qdisc_tx_is_noop(dev); }


// ---- prefix routes of a deleted address

// With the record write-locked: what deleting `ifp` does to the prefix
// route of its prefix, and until when an expiring one stays.
cleanup_prefix_rt_t check_cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long *expires)
{
    cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_DEL;
    struct inet6_ifaddr *ifa;
    *expires = jiffies;
    list_for_each_entry(ifa, &ifp->idev->addr_list, if_list) {
        if (ifa == ifp)
            continue;
        if (!ipv6_prefix_equal(&ifa->addr, &ifp->addr, ifp->prefix_len))
            continue;
        if (ifa->flags & (IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE))
            return CLEANUP_PREFIX_RT_NOP;
        action = CLEANUP_PREFIX_RT_EXPIRE;
        spin_lock(&ifa->lock);
        // An infinite lifetime never ends: the route then keeps no expiry.
        unsigned long lval = addrconf_lifetime_fixup(ifa->valid_lft);
        if (ifa->valid_lft == INFINITY_LIFE_TIME)
            *expires = 0;
        else if (*expires && time_before(*expires, ifa->tstamp + lval * HZ))
            *expires = ifa->tstamp + lval * HZ;
        spin_unlock(&ifa->lock);
    }
    return action;
}

struct rt6_info *addrconf_get_prefix_route(const struct in6_addr *pfx, int plen, const struct net_device *dev,
                                           u32 flags, u32 noflags)
{
    struct fib6_table *table = fib6_get_table(dev_net(dev), RT6_TABLE_MAIN);
    if (!table)
        return nullptr;
    struct rt6_info *found = nullptr;
    read_lock_bh(&table->tb6_lock);
    struct fib6_node *fn = fib6_locate(&table->tb6_root, pfx, plen, nullptr, 0);
    if (fn) {
        for (struct rt6_info *rt = fn->leaf; rt; rt = (struct rt6_info *)rt->dst.rt6_next) {
            if (rt->dst.dev->ifindex != dev->ifindex)
                continue;
            if ((rt->rt6i_flags & flags) != flags)
                continue;
            if ((rt->rt6i_flags & noflags) != 0)
                continue;
            dst_hold(&rt->dst);
            found = rt;
            break;
        }
    }
    read_unlock_bh(&table->tb6_lock);
    return found;
}

void cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long expires, bool del_rt)
{
    struct in6_addr pfx;
    ipv6_addr_prefix(&pfx, &ifp->addr, (int)ifp->prefix_len);
    struct rt6_info *rt =
        addrconf_get_prefix_route(&pfx, (int)ifp->prefix_len, ifp->idev->dev, 0, RTF_GATEWAY | RTF_DEFAULT);
    if (!rt)
        return;
    if (del_rt) {
        ip6_del_rt(rt);
        return;
    }
    if (!(rt->rt6i_flags & RTF_EXPIRES) && expires)
        rt6_set_expires(rt, expires);
    ip6_rt_put(rt);
}


} // namespace addrconf

using namespace addrconf;



namespace {

constexpr unsigned int IPV6_MIN_DEV_MTU = 1280;
// The scope bits of an address type word, as address records keep them.
constexpr unsigned int IPV6_ADDR_SCOPE_MASK = 0x00f0;
// The metric of the routes address configuration adds.
constexpr u32 IP6_RT_PRIO_ADDRCONF = 256;

const struct in6_addr in6addr_loopback = IN6ADDR_LOOPBACK_INIT;
const struct in6_addr in6addr_interfacelocal_allnodes = IN6ADDR_INTERFACELOCAL_ALLNODES_INIT;
const struct in6_addr in6addr_linklocal_allnodes = IN6ADDR_LINKLOCAL_ALLNODES_INIT;
const struct in6_addr in6addr_linklocal_allrouters = IN6ADDR_LINKLOCAL_ALLROUTERS_INIT;




// The statistics of a new record: the per-CPU IP block and the two
// ICMPv6 blocks.
int snmp6_alloc_dev(struct inet6_dev *idev)
{
    idev->stats.ipv6 = ipv6_alloc_ipstats();
    idev->stats.icmpv6dev =
        static_cast<struct icmpv6_mib_device *>(kzalloc(sizeof(struct icmpv6_mib_device), GFP_KERNEL_CTX));
    idev->stats.icmpv6msgdev =
        static_cast<struct icmpv6msg_mib_device *>(kzalloc(sizeof(struct icmpv6msg_mib_device), GFP_KERNEL_CTX));
    if (idev->stats.ipv6 && idev->stats.icmpv6dev && idev->stats.icmpv6msgdev)
        return 0;
    kfree(idev->stats.icmpv6msgdev);
    kfree(idev->stats.icmpv6dev);
    if (idev->stats.ipv6)
        ipv6_free_ipstats(idev->stats.ipv6);
    idev->stats = {};
    return -ENOMEM;
}

// Inserts before the first address whose source scope is not larger, so
// the list runs from global scope down and equal scopes keep newest first.
void ipv6_link_dev_addr(struct inet6_dev *idev, struct inet6_ifaddr *ifp)
{
    int ifp_scope = ipv6_addr_src_scope(&ifp->addr);
    struct list_head *p;
    list_for_each(p, &idev->addr_list) {
        struct inet6_ifaddr *ifa = list_entry(p, struct inet6_ifaddr, if_list);
        if (ifp_scope >= ipv6_addr_src_scope(&ifa->addr))
            break;
    }
    list_add_tail_rcu(&ifp->if_list, p);
}

// Whether `dev` already carries `addr` (hash lock held).
bool ipv6_chk_same_addr(struct net *net, const struct in6_addr *addr, struct net_device *dev)
{
    struct inet6_ifaddr *ifp;
    for_each_hashed_ifa_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(addr)]) {
        if (!net_eq(dev_net(ifp->idev->dev), net))
            continue;
        if (ipv6_addr_equal(&ifp->addr, addr) && (!dev || ifp->idev->dev == dev))
            return true;
    }
    return false;
}

// Whether `addr` shares the first `plen` bits (each address's own prefix
// length when `plen` is negative) with an address of `dev`.
bool chk_prefix_on(const struct in6_addr *addr, struct net_device *dev, int plen)
{
    bool ret = false;
    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (idev) {
        read_lock_bh(&idev->lock);
        struct inet6_ifaddr *ifa;
        list_for_each_entry(ifa, &idev->addr_list, if_list) {
            ret = ipv6_prefix_equal(addr, &ifa->addr, plen < 0 ? ifa->prefix_len : (unsigned int)plen);
            if (ret)
                break;
        }
        read_unlock_bh(&idev->lock);
    }
    rcu_read_unlock();
    return ret;
}


// A user's lifetimes as stored, with the flags and the prefix route's
// expiry they imply: an infinite valid lifetime makes the address
// permanent, a preferred lifetime of 0 deprecated.
struct addr_lifetimes {
    u32 valid;
    u32 prefered;
    unsigned long rt_expires; // clock ticks (100 a second), 0 for none
    u32 rt_flags;
};

addr_lifetimes user_lifetimes(u32 valid_lft, u32 prefered_lft, u32 *ifa_flags)
{
    addr_lifetimes lft = {valid_lft, prefered_lft, 0, 0};
    if (valid_lft == INFINITY_LIFE_TIME) {
        *ifa_flags |= IFA_F_PERMANENT;
    } else {
        lft.valid = addrconf_lifetime_fixup(valid_lft);
        lft.rt_expires = (unsigned long)jiffies_to_clock_t((unsigned long)lft.valid * HZ);
        lft.rt_flags = RTF_EXPIRES;
    }
    if (prefered_lft != INFINITY_LIFE_TIME) {
        lft.prefered = addrconf_lifetime_fixup(prefered_lft);
        if (lft.prefered == 0)
            *ifa_flags |= IFA_F_DEPRECATED;
    }
    return lft;
}

// The request of an address ioctl, for an administrator only.
int admin_ifreq(struct net *net, void __user *arg, struct in6_ifreq *ireq)
{
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    return copy_from_user(ireq, arg, sizeof(*ireq)) ? -EFAULT : 0;
}

// SIOCSIFDSTADDR on an IPv6-in-IPv4 tunnel: a new tunnel to the IPv4 half
// of an IPv4-compatible address, brought up.
int set_tunnel_dstaddr(struct net *net, const struct in6_ifreq *ireq)
{
    struct net_device *dev = __dev_get_by_index(net, ireq->ifr6_ifindex);
    if (!dev || dev->type != ARPHRD_SIT)
        return -ENODEV;
    if (!(__ipv6_addr_type(&ireq->ifr6_addr) & IN6T_COMPATV4))
        return -EADDRNOTAVAIL;
    if (!dev->netdev_ops || !dev->netdev_ops->ndo_do_ioctl)
        return -EOPNOTSUPP;
    struct ip_tunnel_parm p = {};
    p.iph.daddr = ireq->ifr6_addr.s6_addr32[3];
    p.iph.saddr = 0;
    p.iph.ihl_version = 0x45;
    p.iph.protocol = IPPROTO_IPV6;
    p.iph.ttl = 64;
    struct ifreq ifr = {};
    ifr.ifr_ifru.ifru_data = &p;
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int err = dev->netdev_ops->ndo_do_ioctl(dev, &ifr, SIOCADDTUNNEL);
    set_fs(oldfs);
    if (err)
        return err;
    dev = __dev_get_by_name(net, p.name);
    if (!dev)
        return -ENOBUFS;
    return dev_open(dev);
}

// ---- device events

// Restores the host routes of `dev`'s neighbours' addresses that were
// discarded while the loopback device was down, and gives lo ::1/128.
void init_loopback(struct net_device *dev)
{
    ASSERT_RTNL();
    struct inet6_dev *idev = ipv6_find_idev(dev);
    if (!idev) {
        pr_debug("IPv6: %s: add_dev failed\n", "init_loopback");
        return;
    }
    add_addr(idev, &in6addr_loopback, 128, IFA_HOST);

    struct net *net = dev_net(dev);
    struct net_device *sp_dev;
    list_for_each_entry(sp_dev, &net->dev_base_head, dev_list) {
        if (!strcmp(sp_dev->name, dev->name))
            continue;
        struct inet6_dev *sp_idev = __in6_dev_get(sp_dev);
        if (!sp_idev)
            continue;
        read_lock_bh(&sp_idev->lock);
        struct inet6_ifaddr *sp_ifa;
        list_for_each_entry(sp_ifa, &sp_idev->addr_list, if_list) {
            if (sp_ifa->flags & (IFA_F_DADFAILED | IFA_F_TENTATIVE))
                continue;
            if (sp_ifa->rt) {
                // A host route still in use stays; an obsolete one goes.
                if (sp_ifa->rt->dst.obsolete <= 0)
                    continue;
                ip6_rt_put(sp_ifa->rt);
                sp_ifa->rt = nullptr;
            }
            struct rt6_info *sp_rt = addrconf_dst_alloc(sp_idev, &sp_ifa->addr, false);
            if (!IS_ERR(sp_rt)) {
                sp_ifa->rt = sp_rt;
                ip6_ins_rt(sp_rt);
            }
        }
        read_unlock_bh(&sp_idev->lock);
    }
}


// The multicast route ff00::/8 through the device (local table).
void addrconf_add_mroute(struct net_device *dev)
{
    struct fib6_config cfg = {};
    cfg.fc_table = RT6_TABLE_LOCAL;
    cfg.fc_metric = IP6_RT_PRIO_ADDRCONF;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_dst_len = 8;
    cfg.fc_flags = RTF_UP;
    cfg.fc_nlinfo.nl_net = dev_net(dev);
    ipv6_addr_set(&cfg.fc_dst, htonl(0xFF000000), 0, 0, 0);
    ip6_route_add(&cfg);
}

// fe80::/64 with the device's interface identifier; false without one.
bool linklocal_of(struct net_device *dev, struct in6_addr *addr)
{
    ipv6_addr_set(addr, htonl(0xFE800000), 0, 0, 0);
    return ipv6_generate_eui64(addr->s6_addr + 8, dev) == 0;
}

// Hardware with an interface identifier gets its link-local address.
void addrconf_dev_config(struct net_device *dev)
{
    switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
    case ARPHRD_ARCNET:
    case ARPHRD_INFINIBAND:
    case ARPHRD_IEEE802154:
    case ARPHRD_IEEE1394:
    case ARPHRD_TUNNEL6:
    case ARPHRD_6LOWPAN:
        break;
    default:
        return;
    }
    struct inet6_dev *idev = addrconf_add_dev(dev);
    if (IS_ERR(idev))
        return;
    struct in6_addr addr;
    if (linklocal_of(dev, &addr))
        addrconf_add_linklocal(idev, &addr);
}

// An IPv6-in-IPv4 tunnel speaks from the IPv4 addresses it has or, without
// one of its own, from every IPv4 address of the up devices: as
// fe80::a.b.c.d/64 on a point-to-point tunnel, else as ::a.b.c.d/96.
void sit_add_v4_addrs(struct inet6_dev *idev)
{
    struct net_device *tdev = idev->dev;
    bool p2p = tdev->flags & IFF_POINTOPOINT;
    struct in6_addr addr = {};
    memcpy(&addr.s6_addr32[3], tdev->dev_addr, 4);
    int scope = IFA_COMPATV4;
    int plen = 96;
    u32 pflags = RTF_NONEXTHOP;
    if (p2p) {
        addr.s6_addr32[0] = htonl(0xFE800000);
        scope = IFA_LINK;
        plen = 64;
        pflags = 0;
    }
    if (addr.s6_addr32[3]) {
        add_addr(idev, &addr, plen, scope);
        addrconf_prefix_route(&addr, plen, tdev, 0, pflags);
        return;
    }
    struct net_device *dev;
    list_for_each_entry(dev, &dev_net(tdev)->dev_base_head, dev_list) {
        struct in_device *in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev || !(dev->flags & IFF_UP))
            continue;
        int flag = scope;
        for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
            addr.s6_addr32[3] = ifa->ifa_local;
            if (ifa->ifa_scope == RT_SCOPE_LINK)
                continue;
            if (ifa->ifa_scope >= RT_SCOPE_HOST) {
                if (p2p)
                    continue;
                flag |= IFA_HOST;
            }
            add_addr(idev, &addr, plen, flag);
            addrconf_prefix_route(&addr, plen, tdev, 0, pflags);
        }
    }
}

void addrconf_sit_config(struct net_device *dev)
{
    struct inet6_dev *idev = ipv6_find_idev(dev);
    if (!idev) {
        pr_debug("IPv6: %s: add_dev failed\n", "addrconf_sit_config");
        return;
    }
    if (dev->priv_flags & IFF_ISATAP) {
        struct in6_addr addr;
        if (linklocal_of(dev, &addr))
            addrconf_add_linklocal(idev, &addr);
        return;
    }
    sit_add_v4_addrs(idev);
    if (dev->flags & IFF_POINTOPOINT)
        addrconf_add_mroute(dev);
}

void addrconf_gre_config(struct net_device *dev)
{
    struct inet6_dev *idev = ipv6_find_idev(dev);
    if (!idev) {
        pr_debug("IPv6: %s: add_dev failed\n", "addrconf_gre_config");
        return;
    }
    struct in6_addr addr;
    if (linklocal_of(dev, &addr))
        addrconf_add_linklocal(idev, &addr);
    else
        addrconf_prefix_route(&addr, 64, dev, 0, 0);
}

int addrconf_notify_impl(unsigned long event, struct net_device *dev)
{
    struct inet6_dev *idev = __in6_dev_get(dev);
    int run_pending = 0;

    switch (event) {
    case NETDEV_EVT_REGISTER:
        if (!idev && dev->mtu >= IPV6_MIN_DEV_MTU) {
            idev = ipv6_add_dev(dev);
            if (!idev)
                return notifier_from_errno(-ENOMEM);
        }
        break;

    case NETDEV_EVT_UP:
    case NETDEV_EVT_CHANGE:
        if (dev->flags & IFF_SLAVE)
            break;
        if (event == NETDEV_EVT_UP) {
            if (!addrconf_qdisc_ok(dev)) {
                pr_info("IPv6: ADDRCONF(NETDEV_UP): %s: link is not ready\n", dev->name);
                break;
            }
            if (!idev && dev->mtu >= IPV6_MIN_DEV_MTU)
                idev = ipv6_add_dev(dev);
            if (idev) {
                idev->if_flags |= IF_READY;
                run_pending = 1;
            }
        } else {
            if (!addrconf_qdisc_ok(dev))
                break;
            if (idev) {
                if (idev->if_flags & IF_READY)
                    break;
                idev->if_flags |= IF_READY;
            }
            pr_info("IPv6: ADDRCONF(NETDEV_CHANGE): %s: link becomes ready\n", dev->name);
            run_pending = 1;
        }

        switch (dev->type) {
        case ARPHRD_SIT:
            addrconf_sit_config(dev);
            break;
        case ARPHRD_IPGRE:
            addrconf_gre_config(dev);
            break;
        case ARPHRD_LOOPBACK:
            init_loopback(dev);
            break;
        default:
            addrconf_dev_config(dev);
            break;
        }

        if (idev) {
            if (run_pending)
                addrconf_dad_run(idev);
            // The MTU may have changed while the device was down.
            if ((unsigned int)idev->cnf.mtu6 != dev->mtu && dev->mtu >= IPV6_MIN_DEV_MTU) {
                rt6_mtu_change(dev, dev->mtu);
                idev->cnf.mtu6 = (s32)dev->mtu;
            }
            idev->tstamp = jiffies;
            inet6_ifinfo_notify(RTM_NEWLINK, idev);
            // Too small an MTU takes IPv6 off the device altogether.
            if (dev->mtu < IPV6_MIN_DEV_MTU)
                addrconf_ifdown(dev, 1);
        }
        break;

    case NETDEV_EVT_CHANGEMTU:
        if (idev && dev->mtu >= IPV6_MIN_DEV_MTU) {
            rt6_mtu_change(dev, dev->mtu);
            idev->cnf.mtu6 = (s32)dev->mtu;
            break;
        }
        if (!idev && dev->mtu >= IPV6_MIN_DEV_MTU) {
            idev = ipv6_add_dev(dev);
            if (idev)
                break;
        }
        // Below the minimum MTU IPv6 leaves the device, as at unregistration.
        addrconf_ifdown(dev, 1);
        break;

    case NETDEV_EVT_DOWN:
        addrconf_ifdown(dev, 0);
        break;

    case NETDEV_EVT_UNREGISTER:
        addrconf_ifdown(dev, 1);
        break;

    case NETDEV_EVT_CHANGENAME:
        if (idev) {
            snmp6_unregister_dev(idev);
            addrconf_sysctl_unregister(idev);
            addrconf_sysctl_register(idev);
            int err = snmp6_register_dev(idev);
            if (err)
                return notifier_from_errno(err);
        }
        break;

    case NETDEV_EVT_PRE_TYPE_CHANGE:
        // The link-layer filters of the groups follow the device's type.
        if (idev)
            ipv6_mc_unmap(idev);
        break;

    case NETDEV_EVT_POST_TYPE_CHANGE:
        if (idev)
            ipv6_mc_remap(idev);
        break;

    default:
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block ipv6_dev_notf = {
    .notifier_call = addrconf_notify,
    .priority = 0,
};

// ---- namespaces: their "all" and "default" settings

int addrconf_init_net(struct net *net)
{
    struct ipv6_devconf *all = &ipv6_devconf;
    struct ipv6_devconf *dflt = &ipv6_devconf_dflt;
    if (!net_eq(net, &init_net)) {
        all = static_cast<struct ipv6_devconf *>(kmemdup(&ipv6_devconf, sizeof(ipv6_devconf), GFP_KERNEL_CTX));
        if (!all)
            return -ENOMEM;
        dflt = static_cast<struct ipv6_devconf *>(
            kmemdup(&ipv6_devconf_dflt, sizeof(ipv6_devconf_dflt), GFP_KERNEL_CTX));
        if (!dflt) {
            kfree(all);
            return -ENOMEM;
        }
        all->sysctl = nullptr;
        dflt->sysctl = nullptr;
    }
    // The boot-time defaults reach every new device through "default".
    dflt->autoconf = ipv6_defaults.autoconf;
    dflt->disable_ipv6 = ipv6_defaults.disable_ipv6;
    net->ipv6.devconf_all = all;
    net->ipv6.devconf_dflt = dflt;
    atomic_set(&net->ipv6.dev_addr_genid, 0);
    int err = __addrconf_sysctl_register(net, "all", nullptr, all);
    if (!err) {
        err = __addrconf_sysctl_register(net, "default", nullptr, dflt);
        if (err)
            __addrconf_sysctl_unregister(all);
    }
    if (err) {
        if (!net_eq(net, &init_net)) {
            kfree(dflt);
            kfree(all);
        }
        net->ipv6.devconf_dflt = nullptr;
        net->ipv6.devconf_all = nullptr;
    }
    return err;
}

void addrconf_exit_net(struct net *net)
{
    __addrconf_sysctl_unregister(net->ipv6.devconf_dflt);
    __addrconf_sysctl_unregister(net->ipv6.devconf_all);
    if (!net_eq(net, &init_net)) {
        kfree(net->ipv6.devconf_dflt);
        kfree(net->ipv6.devconf_all);
    }
    net->ipv6.devconf_dflt = nullptr;
    net->ipv6.devconf_all = nullptr;
}

struct pernet_operations addrconf_ops = {
    .init = addrconf_init_net,
    .exit = addrconf_exit_net,
};

} // namespace

extern "C" {

// ---- device records

struct inet6_dev *ipv6_add_dev(struct net_device *dev)
{
    ASSERT_RTNL();
    if (dev->mtu < IPV6_MIN_DEV_MTU)
        return nullptr;
    auto *ndev = static_cast<struct inet6_dev *>(kzalloc(sizeof(struct inet6_dev), GFP_KERNEL_CTX));
    if (!ndev)
        return nullptr;
    rwlock_init(&ndev->lock);
    ndev->dev = dev;
    INIT_LIST_HEAD(&ndev->addr_list);
    setup_timer(&ndev->rs_timer, addrconf_rs_timer, (unsigned long)ndev);
    memcpy(&ndev->cnf, dev_net(dev)->ipv6.devconf_dflt, sizeof(ndev->cnf));
    ndev->cnf.sysctl = nullptr;
    ndev->cnf.mtu6 = (s32)dev->mtu;
    ndev->nd_parms = neigh_parms_alloc(dev, &nd_tbl);
    if (!ndev->nd_parms) {
        kfree(ndev);
        return nullptr;
    }
    if (ndev->cnf.forwarding)
        dev_disable_lro(dev);
    // One reference from here to in6_dev_finish_destroy.
    dev_hold(dev);

    if (snmp6_alloc_dev(ndev) < 0) {
        neigh_parms_release(&nd_tbl, ndev->nd_parms);
        dev_put(dev);
        kfree(ndev);
        return nullptr;
    }
    if (snmp6_register_dev(ndev) < 0) {
        neigh_parms_release(&nd_tbl, ndev->nd_parms);
        ndev->dead = 1;
        in6_dev_finish_destroy(ndev);
        return nullptr;
    }

    // The reference `dev->ip6_ptr` owns.
    in6_dev_hold(ndev);

    if (dev->flags & (IFF_NOARP | IFF_LOOPBACK))
        ndev->cnf.accept_dad = -1;
    if (dev->type == ARPHRD_SIT && (dev->priv_flags & IFF_ISATAP)) {
        pr_info("IPv6: %s: Disabled Multicast RS\n", dev->name);
        ndev->cnf.rtr_solicits = 0;
    }

    INIT_LIST_HEAD(&ndev->tempaddr_list);
    setup_timer(&ndev->regen_timer, ipv6_regen_rndid, (unsigned long)ndev);
    if ((dev->flags & IFF_LOOPBACK) || dev->type == ARPHRD_TUNNEL || dev->type == ARPHRD_TUNNEL6 ||
        dev->type == ARPHRD_SIT || dev->type == ARPHRD_NONE) {
        ndev->cnf.use_tempaddr = -1;
    } else {
        // The run draws the identifier and arms its timer, which keeps
        // this reference.
        in6_dev_hold(ndev);
        ipv6_regen_rndid((unsigned long)ndev);
    }

    memset(&ndev->token, 0, sizeof(ndev->token));
    if (netif_running(dev) && addrconf_qdisc_ok(dev))
        ndev->if_flags |= IF_READY;

    ipv6_mc_init_dev(ndev);
    ndev->tstamp = jiffies;
    addrconf_sysctl_register(ndev);
    rcu_assign_pointer(dev->ip6_ptr, ndev);

    // The all-nodes groups of interface and link scope, and the all-routers
    // group of a multicast-capable router.
    ipv6_dev_mc_inc(dev, &in6addr_interfacelocal_allnodes);
    ipv6_dev_mc_inc(dev, &in6addr_linklocal_allnodes);
    if (ndev->cnf.forwarding && (dev->flags & IFF_MULTICAST))
        ipv6_dev_mc_inc(dev, &in6addr_linklocal_allrouters);
    return ndev;
}

struct inet6_dev *ipv6_find_idev(struct net_device *dev)
{
    ASSERT_RTNL();
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (!idev) {
        idev = ipv6_add_dev(dev);
        if (!idev)
            return nullptr;
    }
    if (dev->flags & IFF_UP)
        ipv6_mc_up(idev);
    return idev;
}

struct inet6_dev *addrconf_add_dev(struct net_device *dev)
{
    ASSERT_RTNL();
    struct inet6_dev *idev = ipv6_find_idev(dev);
    if (!idev)
        return (struct inet6_dev *)ERR_PTR(-ENOBUFS);
    if (idev->cnf.disable_ipv6)
        return (struct inet6_dev *)ERR_PTR(-EACCES);
    // Multicast leaves every other device through the multicast route.
    if (!(dev->flags & IFF_LOOPBACK))
        addrconf_add_mroute(dev);
    return idev;
}

// ---- address records

void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp)
{
    WARN_ON(!hlist_unhashed(&ifp->addr_lst));
    in6_dev_put(ifp->idev);
    if (cancel_delayed_work(&ifp->dad_work))
        pr_notice("IPv6: delayed DAD work was pending while freeing ifa=%p\n", ifp);
    if (ifp->state != INET6_IFADDR_STATE_DEAD) {
        pr_warn("IPv6: Freeing alive inet6 address %p\n", ifp);
        return;
    }
    if (ifp->rt)
        ip6_rt_put(ifp->rt);
    kfree_rcu(ifp, rcu);
}

struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *idev, const struct in6_addr *addr,
                                   const struct in6_addr *peer_addr, int pfxlen, int scope, u32 flags,
                                   u32 valid_lft, u32 prefered_lft)
{
    unsigned int addr_type = ipv6_addr_type(addr);
    if (addr_type == IN6T_ANY || (addr_type & IN6T_MULTICAST) ||
        (!(idev->dev->flags & IFF_LOOPBACK) && (addr_type & IN6T_LOOPBACK)))
        return (struct inet6_ifaddr *)ERR_PTR(-EADDRNOTAVAIL);

    struct inet6_ifaddr *ifa = nullptr;
    struct rt6_info *rt = nullptr;
    int err = 0;

    rcu_read_lock_bh();
    if (idev->dead) {
        err = -ENODEV;
        goto out2;
    }
    if (idev->cnf.disable_ipv6) {
        err = -EACCES;
        goto out2;
    }

    spin_lock(&addrconf_hash_lock);
    if (ipv6_chk_same_addr(dev_net(idev->dev), addr, idev->dev)) {
        err = -EEXIST;
        goto out;
    }
    ifa = static_cast<struct inet6_ifaddr *>(kzalloc(sizeof(struct inet6_ifaddr), GFP_ATOMIC_CTX));
    if (!ifa) {
        err = -ENOBUFS;
        goto out;
    }
    rt = addrconf_dst_alloc(idev, addr, false);
    if (IS_ERR(rt)) {
        err = (int)PTR_ERR(rt);
        rt = nullptr;
        goto out;
    }

    // Every value of the device's neighbour parameters now counts as set
    // here: changes of the table defaults no longer reach them.
    bitmap_fill(idev->nd_parms->data_state, NEIGH_VAR_DATA_MAX);

    ifa->addr = *addr;
    if (peer_addr)
        ifa->peer_addr = *peer_addr;
    spin_lock_init(&ifa->lock);
    spin_lock_init(&ifa->state_lock);
    INIT_DELAYED_WORK(&ifa->dad_work, addrconf_dad_work);
    INIT_HLIST_NODE(&ifa->addr_lst);
    INIT_LIST_HEAD(&ifa->if_list);
    INIT_LIST_HEAD(&ifa->tmp_list);
    ifa->scope = (u16)scope;
    ifa->prefix_len = (u32)pfxlen;
    ifa->flags = flags | IFA_F_TENTATIVE;
    ifa->valid_lft = valid_lft;
    ifa->prefered_lft = prefered_lft;
    ifa->cstamp = ifa->tstamp = jiffies;
    ifa->tokenized = false;
    ifa->rt = rt;
    ifa->idev = idev;
    in6_dev_hold(idev);
    // One reference for the caller.
    atomic_set(&ifa->refcnt, 1);

    hlist_add_head_rcu(&ifa->addr_lst, &inet6_addr_lst[inet6_addr_hash(addr)]);
    spin_unlock(&addrconf_hash_lock);

    write_lock(&idev->lock);
    ipv6_link_dev_addr(idev, ifa);
    if (ifa->flags & IFA_F_TEMPORARY) {
        list_add(&ifa->tmp_list, &idev->tempaddr_list);
        in6_ifa_hold(ifa);
    }
    // The device list's reference.
    in6_ifa_hold(ifa);
    write_unlock(&idev->lock);
out2:
    rcu_read_unlock_bh();
    if (likely(err == 0)) {
        inet6addr_notifier_call_chain(NETDEV_EVT_UP, ifa);
        return ifa;
    }
    return (struct inet6_ifaddr *)ERR_PTR(err);
out:
    spin_unlock(&addrconf_hash_lock);
    rcu_read_unlock_bh();
    if (rt)
        ip6_rt_put(rt);
    kfree(ifa);
    return (struct inet6_ifaddr *)ERR_PTR(err);
}

void add_addr(struct inet6_dev *idev, const struct in6_addr *addr, int plen, int scope)
{
    struct inet6_ifaddr *ifp =
        ipv6_add_addr(idev, addr, nullptr, plen, scope, IFA_F_PERMANENT, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    if (IS_ERR(ifp))
        return;
    spin_lock_bh(&ifp->lock);
    ifp->flags &= ~IFA_F_TENTATIVE;
    spin_unlock_bh(&ifp->lock);
    ipv6_ifa_notify(RTM_NEWADDR, ifp);
    in6_ifa_put(ifp);
}

void ipv6_del_addr(struct inet6_ifaddr *ifp)
{
    ASSERT_RTNL();
    spin_lock_bh(&ifp->state_lock);
    int state = ifp->state;
    ifp->state = INET6_IFADDR_STATE_DEAD;
    spin_unlock_bh(&ifp->state_lock);
    if (state == INET6_IFADDR_STATE_DEAD) {
        in6_ifa_put(ifp);
        return;
    }

    spin_lock_bh(&addrconf_hash_lock);
    hlist_del_rcu(&ifp->addr_lst);
    spin_unlock_bh(&addrconf_hash_lock);

    cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_NOP;
    unsigned long expires = 0;
    struct inet6_dev *idev = ifp->idev;
    write_lock_bh(&idev->lock);
    if (ifp->flags & IFA_F_TEMPORARY) {
        list_del(&ifp->tmp_list);
        if (ifp->ifpub) {
            in6_ifa_put(ifp->ifpub);
            ifp->ifpub = nullptr;
        }
        __in6_ifa_put(ifp);
    }
    if ((ifp->flags & IFA_F_PERMANENT) && !(ifp->flags & IFA_F_NOPREFIXROUTE))
        action = check_cleanup_prefix_route(ifp, &expires);
    list_del_rcu(&ifp->if_list);
    __in6_ifa_put(ifp);
    write_unlock_bh(&idev->lock);

    addrconf_del_dad_work(ifp);
    ipv6_ifa_notify(RTM_DELADDR, ifp);
    inet6addr_notifier_call_chain(NETDEV_EVT_DOWN, ifp);

    if (action != CLEANUP_PREFIX_RT_NOP)
        cleanup_prefix_route(ifp, expires, action == CLEANUP_PREFIX_RT_DEL);
    // No route keeps the address as its preferred source.
    rt6_remove_prefsrc(ifp);
    in6_ifa_put(ifp);
}

void addrconf_add_linklocal(struct inet6_dev *idev, const struct in6_addr *addr)
{
    u32 flags = IFA_F_PERMANENT;
    if (idev->cnf.optimistic_dad && !dev_net(idev->dev)->ipv6.devconf_all->forwarding)
        flags |= IFA_F_OPTIMISTIC;
    struct inet6_ifaddr *ifp =
        ipv6_add_addr(idev, addr, nullptr, 64, IFA_LINK, flags, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    if (IS_ERR(ifp))
        return;
    addrconf_prefix_route(&ifp->addr, (int)ifp->prefix_len, idev->dev, 0, 0);
    addrconf_dad_start(ifp);
    in6_ifa_put(ifp);
}

int inet6_addr_add(struct net *net, int ifindex, const struct in6_addr *pfx, const struct in6_addr *peer_pfx,
                   unsigned int plen, u32 ifa_flags, u32 prefered_lft, u32 valid_lft)
{
    ASSERT_RTNL();
    if (plen > 128 || !valid_lft || prefered_lft > valid_lft)
        return -EINVAL;
    if ((ifa_flags & IFA_F_MANAGETEMPADDR) && plen != 64)
        return -EINVAL;
    struct net_device *dev = __dev_get_by_index(net, ifindex);
    if (!dev)
        return -ENODEV;
    struct inet6_dev *idev = addrconf_add_dev(dev);
    if (IS_ERR(idev))
        return (int)PTR_ERR(idev);

    addr_lifetimes lft = user_lifetimes(valid_lft, prefered_lft, &ifa_flags);
    int scope = (int)(__ipv6_addr_type(pfx) & IPV6_ADDR_SCOPE_MASK);
    struct inet6_ifaddr *ifp =
        ipv6_add_addr(idev, pfx, peer_pfx, (int)plen, scope, ifa_flags, lft.valid, lft.prefered);
    if (IS_ERR(ifp))
        return (int)PTR_ERR(ifp);
    if (!(ifa_flags & IFA_F_NOPREFIXROUTE))
        addrconf_prefix_route(&ifp->addr, (int)ifp->prefix_len, dev, lft.rt_expires, lft.rt_flags);
    addrconf_dad_start(ifp);
    if (ifa_flags & IFA_F_MANAGETEMPADDR)
        manage_tempaddrs(idev, ifp, lft.valid, lft.prefered, true, jiffies);
    in6_ifa_put(ifp);
    addrconf_verify_rtnl();
    return 0;
}

int inet6_addr_modify(struct inet6_ifaddr *ifp, u32 ifa_flags, u32 prefered_lft, u32 valid_lft)
{
    ASSERT_RTNL();
    if (!valid_lft || prefered_lft > valid_lft)
        return -EINVAL;
    if ((ifa_flags & IFA_F_MANAGETEMPADDR) && ((ifp->flags & IFA_F_TEMPORARY) || ifp->prefix_len != 64))
        return -EINVAL;
    addr_lifetimes lft = user_lifetimes(valid_lft, prefered_lft, &ifa_flags);

    spin_lock_bh(&ifp->lock);
    bool was_managetempaddr = ifp->flags & IFA_F_MANAGETEMPADDR;
    bool had_prefixroute = (ifp->flags & IFA_F_PERMANENT) && !(ifp->flags & IFA_F_NOPREFIXROUTE);
    ifp->flags &= ~(IFA_F_DEPRECATED | IFA_F_PERMANENT | IFA_F_NODAD | IFA_F_HOMEADDRESS |
                    IFA_F_MANAGETEMPADDR | IFA_F_NOPREFIXROUTE);
    ifp->flags |= ifa_flags;
    ifp->tstamp = jiffies;
    ifp->valid_lft = lft.valid;
    ifp->prefered_lft = lft.prefered;
    bool tentative = ifp->flags & IFA_F_TENTATIVE;
    bool managed = ifp->flags & IFA_F_MANAGETEMPADDR;
    spin_unlock_bh(&ifp->lock);
    if (!tentative)
        ipv6_ifa_notify(0, ifp);

    if (!(ifa_flags & IFA_F_NOPREFIXROUTE)) {
        addrconf_prefix_route(&ifp->addr, (int)ifp->prefix_len, ifp->idev->dev, lft.rt_expires, lft.rt_flags);
    } else if (had_prefixroute) {
        unsigned long rt_expires;
        write_lock_bh(&ifp->idev->lock);
        cleanup_prefix_rt_t action = check_cleanup_prefix_route(ifp, &rt_expires);
        write_unlock_bh(&ifp->idev->lock);
        if (action != CLEANUP_PREFIX_RT_NOP)
            cleanup_prefix_route(ifp, rt_expires, action == CLEANUP_PREFIX_RT_DEL);
    }
    if (was_managetempaddr || managed) {
        u32 valid = lft.valid, prefered = lft.prefered;
        if (was_managetempaddr && !managed)
            valid = prefered = 0;
        manage_tempaddrs(ifp->idev, ifp, valid, prefered, !was_managetempaddr, jiffies);
    }
    addrconf_verify_rtnl();
    return 0;
}

int inet6_addr_del(struct net *net, int ifindex, u32 ifa_flags, const struct in6_addr *pfx, unsigned int plen)
{
    ASSERT_RTNL();
    if (plen > 128)
        return -EINVAL;
    struct net_device *dev = __dev_get_by_index(net, ifindex);
    if (!dev)
        return -ENODEV;
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return -ENXIO;
    read_lock_bh(&idev->lock);
    struct inet6_ifaddr *ifp;
    list_for_each_entry(ifp, &idev->addr_list, if_list) {
        if (ifp->prefix_len != plen || !ipv6_addr_equal(pfx, &ifp->addr))
            continue;
        in6_ifa_hold(ifp);
        read_unlock_bh(&idev->lock);
        // Its temporary addresses run out with it.
        if (!(ifp->flags & IFA_F_TEMPORARY) && (ifa_flags & IFA_F_MANAGETEMPADDR))
            manage_tempaddrs(idev, ifp, 0, 0, false, jiffies);
        ipv6_del_addr(ifp);
        addrconf_verify_rtnl();
        return 0;
    }
    read_unlock_bh(&idev->lock);
    return -EADDRNOTAVAIL;
}

int addrconf_add_ifaddr(struct net *net, void __user *arg)
{
    struct in6_ifreq ireq;
    int err = admin_ifreq(net, arg, &ireq);
    if (err)
        return err;
    rtnl_lock();
    err = inet6_addr_add(net, ireq.ifr6_ifindex, &ireq.ifr6_addr, nullptr, ireq.ifr6_prefixlen, IFA_F_PERMANENT,
                         INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    rtnl_unlock();
    return err;
}

int addrconf_del_ifaddr(struct net *net, void __user *arg)
{
    struct in6_ifreq ireq;
    int err = admin_ifreq(net, arg, &ireq);
    if (err)
        return err;
    rtnl_lock();
    err = inet6_addr_del(net, ireq.ifr6_ifindex, 0, &ireq.ifr6_addr, ireq.ifr6_prefixlen);
    rtnl_unlock();
    return err;
}

int addrconf_set_dstaddr(struct net *net, void __user *arg)
{
    struct in6_ifreq ireq;
    if (copy_from_user(&ireq, arg, sizeof(ireq)))
        return -EFAULT;
    rtnl_lock();
    int err = set_tunnel_dstaddr(net, &ireq);
    rtnl_unlock();
    return err;
}

void addrconf_prefix_route(const struct in6_addr *pfx, int plen, struct net_device *dev, unsigned long expires,
                           u32 flags)
{
    struct fib6_config cfg = {};
    cfg.fc_table = RT6_TABLE_MAIN;
    cfg.fc_metric = IP6_RT_PRIO_ADDRCONF;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_expires = expires;
    cfg.fc_dst_len = plen;
    cfg.fc_flags = RTF_UP | flags;
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_nlinfo.nl_net = dev_net(dev);
    cfg.fc_dst = *pfx;
    // A point-to-point IPv6-in-IPv4 tunnel has no next hop to resolve.
    if (dev->type == ARPHRD_SIT && (dev->flags & IFF_POINTOPOINT))
        cfg.fc_flags |= RTF_NONEXTHOP;
    ip6_route_add(&cfg);
}

void __ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
    struct net *net = dev_net(ifp->idev->dev);
    inet6_ifa_notify(event ? event : RTM_NEWADDR, ifp);

    switch (event) {
    case RTM_NEWADDR:
        // An optimistic address put its host route in at detection start.
        // (A host route that could not be remade after the loopback
        // device came back is simply absent.)
        if (ifp->rt && !ifp->rt->rt6i_node)
            ip6_ins_rt(ifp->rt);
        if (ifp->idev->cnf.forwarding)
            addrconf_join_anycast(ifp);
        if (!ipv6_addr_any(&ifp->peer_addr))
            addrconf_prefix_route(&ifp->peer_addr, 128, ifp->idev->dev, 0, 0);
        break;
    case RTM_DELADDR:
        if (ifp->idev->cnf.forwarding)
            addrconf_leave_anycast(ifp);
        addrconf_leave_solict(ifp->idev, &ifp->addr);
        if (!ipv6_addr_any(&ifp->peer_addr)) {
            struct rt6_info *rt = rt6_lookup(net, &ifp->peer_addr, nullptr, ifp->idev->dev->ifindex, 1);
            if (rt)
                ip6_del_rt(rt);
        }
        // The deletion consumes a reference of its own; the address keeps
        // its one until it is freed.  A route that was not in the tree is
        // released for collection here.
        if (ifp->rt) {
            dst_hold(&ifp->rt->dst);
            if (ip6_del_rt(ifp->rt))
                dst_free(&ifp->rt->dst);
        }
        if (__fib6_flush_trees)
            __fib6_flush_trees(net);
        break;
    default:
        break;
    }
    atomic_inc(&net->ipv6.dev_addr_genid);
}

void ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
    // Also from packet receive (prefix refreshes), without the RTNL: the
    // RCU section keeps a record that turns dead from being freed meanwhile.
    rcu_read_lock_bh();
    if (likely(ifp->idev->dead == 0))
        __ipv6_ifa_notify(event, ifp);
    rcu_read_unlock_bh();
}

// ---- lookups

int ipv6_chk_addr(struct net *net, const struct in6_addr *addr, const struct net_device *dev, int strict)
{
    struct inet6_ifaddr *ifp;
    rcu_read_lock_bh();
    for_each_hashed_ifa_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(addr)]) {
        if (!net_eq(dev_net(ifp->idev->dev), net))
            continue;
        if (ipv6_addr_equal(&ifp->addr, addr) && !(ifp->flags & IFA_F_TENTATIVE) &&
            (!dev || ifp->idev->dev == dev || !((ifp->scope & (IFA_LINK | IFA_HOST)) || strict))) {
            rcu_read_unlock_bh();
            return 1;
        }
    }
    rcu_read_unlock_bh();
    return 0;
}

struct inet6_ifaddr *ipv6_get_ifaddr(struct net *net, const struct in6_addr *addr, struct net_device *dev,
                                     int strict)
{
    struct inet6_ifaddr *ifp, *result = nullptr;
    rcu_read_lock_bh();
    for_each_hashed_ifa_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(addr)]) {
        if (!net_eq(dev_net(ifp->idev->dev), net))
            continue;
        if (ipv6_addr_equal(&ifp->addr, addr) &&
            (!dev || ifp->idev->dev == dev || !((ifp->scope & (IFA_LINK | IFA_HOST)) || strict))) {
            // An address on its way out is not handed out.
            if (atomic_inc_not_zero(&ifp->refcnt)) {
                result = ifp;
                break;
            }
        }
    }
    rcu_read_unlock_bh();
    return result;
}

int ipv6_chk_home_addr(struct net *net, const struct in6_addr *addr)
{
    struct inet6_ifaddr *ifp;
    int ret = 0;
    rcu_read_lock_bh();
    for_each_hashed_ifa_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(addr)]) {
        if (!net_eq(dev_net(ifp->idev->dev), net))
            continue;
        if (ipv6_addr_equal(&ifp->addr, addr) && (ifp->flags & IFA_F_HOMEADDRESS)) {
            ret = 1;
            break;
        }
    }
    rcu_read_unlock_bh();
    return ret;
}

bool ipv6_chk_custom_prefix(const struct in6_addr *addr, unsigned int prefix_len, struct net_device *dev)
{
    return chk_prefix_on(addr, dev, (int)prefix_len);
}

bool ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev) { return chk_prefix_on(addr, dev, -1); }

int __ipv6_get_lladdr(struct inet6_dev *idev, struct in6_addr *addr, u32 banned_flags)
{
    struct inet6_ifaddr *ifp;
    list_for_each_entry_reverse(ifp, &idev->addr_list, if_list) {
        if (ifp->scope > IFA_LINK)
            break;
        if (ifp->scope == IFA_LINK && !(ifp->flags & banned_flags)) {
            *addr = ifp->addr;
            return 0;
        }
    }
    return -EADDRNOTAVAIL;
}

int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags)
{
    int err = -EADDRNOTAVAIL;
    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (idev) {
        read_lock_bh(&idev->lock);
        err = __ipv6_get_lladdr(idev, addr, banned_flags);
        read_unlock_bh(&idev->lock);
    }
    rcu_read_unlock();
    return err;
}

// ---- device events

int addrconf_notify(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    return addrconf_notify_impl(event, dev);
}

int addrconf_ifdown(struct net_device *dev, int how)
{
    ASSERT_RTNL();
    struct net *net = dev_net(dev);
    rt6_ifdown(net, dev);
    neigh_ifdown(&nd_tbl, dev);

    struct inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return -ENODEV;

    // Going away: nobody finds the record from here on.
    if (how) {
        idev->dead = 1;
        RCU_INIT_POINTER(dev->ip6_ptr, nullptr);
        addrconf_sysctl_unregister(idev);
        snmp6_unregister_dev(idev);
    }

    for (unsigned int i = 0; i < IN6_ADDR_HSIZE; i++) {
        struct hlist_head *h = &inet6_addr_lst[i];
        spin_lock_bh(&addrconf_hash_lock);
    restart:
        for (struct hlist_node *n = h->first; n; n = n->next) {
            struct inet6_ifaddr *ifa = container_of(n, struct inet6_ifaddr, addr_lst);
            if (ifa->idev == idev) {
                hlist_del_rcu(&ifa->addr_lst);
                addrconf_del_dad_work(ifa);
                goto restart;
            }
        }
        spin_unlock_bh(&addrconf_hash_lock);
    }

    write_lock_bh(&idev->lock);
    if (del_timer(&idev->rs_timer))
        __in6_dev_put(idev);
    if (!how)
        idev->if_flags &= ~(IF_RS_SENT | IF_RA_RCVD | IF_READY);
    if (how && del_timer(&idev->regen_timer))
        __in6_dev_put(idev);

    while (!list_empty(&idev->tempaddr_list)) {
        struct inet6_ifaddr *ifa = list_first_entry(&idev->tempaddr_list, struct inet6_ifaddr, tmp_list);
        list_del(&ifa->tmp_list);
        write_unlock_bh(&idev->lock);
        spin_lock_bh(&ifa->lock);
        if (ifa->ifpub) {
            in6_ifa_put(ifa->ifpub);
            ifa->ifpub = nullptr;
        }
        spin_unlock_bh(&ifa->lock);
        in6_ifa_put(ifa);
        write_lock_bh(&idev->lock);
    }

    // Every address goes, permanent ones included.
    while (!list_empty(&idev->addr_list)) {
        struct inet6_ifaddr *ifa = list_first_entry(&idev->addr_list, struct inet6_ifaddr, if_list);
        addrconf_del_dad_work(ifa);
        list_del_rcu(&ifa->if_list);
        write_unlock_bh(&idev->lock);

        spin_lock_bh(&ifa->state_lock);
        int state = ifa->state;
        ifa->state = INET6_IFADDR_STATE_DEAD;
        spin_unlock_bh(&ifa->state_lock);
        if (state != INET6_IFADDR_STATE_DEAD) {
            __ipv6_ifa_notify(RTM_DELADDR, ifa);
            inet6addr_notifier_call_chain(NETDEV_EVT_DOWN, ifa);
        }
        in6_ifa_put(ifa);
        write_lock_bh(&idev->lock);
    }
    write_unlock_bh(&idev->lock);

    if (how)
        ipv6_mc_destroy_dev(idev);
    else
        ipv6_mc_down(idev);
    idev->tstamp = jiffies;

    if (how) {
        neigh_parms_release(&nd_tbl, idev->nd_parms);
        neigh_ifdown(&nd_tbl, dev);
        in6_dev_put(idev);
    }
    return 0;
}

// ---- start and stop

int addrconf_init(void)
{
    int err = ipv6_addr_label_init();
    if (err < 0) {
        pr_crit("IPv6: %s: cannot initialize default policy table: %d\n", "addrconf_init", err);
        return err;
    }
    err = register_pernet_subsys(&addrconf_ops);
    if (err < 0)
        goto out_addrlabel;

    addrconf_wq = alloc_workqueue("%s", WQ_MEM_RECLAIM, 1, "ipv6_addrconf");
    if (!addrconf_wq) {
        err = -ENOMEM;
        goto out_nowq;
    }

    // The loopback device exists before IPv6 starts: its record first, so
    // that the host routes of every later address have a device to use.
    rtnl_lock();
    if (!ipv6_add_dev(init_net.loopback_dev))
        err = -ENOMEM;
    rtnl_unlock();
    if (err)
        goto errlo;
    // The initial namespace's special routes were made before lo had a
    // record: they count what reaches them through lo's, and keep that
    // reference as long as the namespace lives.
    for (struct rt6_info *rt :
         {init_net.ipv6.ip6_null_entry, init_net.ipv6.ip6_prohibit_entry, init_net.ipv6.ip6_blk_hole_entry}) {
        if (rt && !rt->rt6i_idev)
            rt->rt6i_idev = in6_dev_get(init_net.loopback_dev);
    }

    for (unsigned int i = 0; i < IN6_ADDR_HSIZE; i++)
        INIT_HLIST_HEAD(&inet6_addr_lst[i]);
    INIT_DELAYED_WORK(&addr_chk_work, addrconf_verify_work);

    // The registration replays register and up for the devices present,
    // which gives lo its ::1.
    register_netdevice_notifier(&ipv6_dev_notf);
    addrconf_rtnl_register();
    ipv6_addr_label_rtnl_register();
    addrconf_verify();
    return 0;

errlo:
    destroy_workqueue(addrconf_wq);
out_nowq:
    unregister_pernet_subsys(&addrconf_ops);
out_addrlabel:
    ipv6_addr_label_cleanup();
    return err;
}

void addrconf_cleanup(void)
{
    unregister_netdevice_notifier(&ipv6_dev_notf);
    unregister_pernet_subsys(&addrconf_ops);
    ipv6_addr_label_cleanup();

    rtnl_lock();
    struct net_device *dev;
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
        if (__in6_dev_get(dev) == nullptr)
            continue;
        addrconf_ifdown(dev, 1);
    }
    addrconf_ifdown(init_net.loopback_dev, 2);
    spin_lock_bh(&addrconf_hash_lock);
    for (unsigned int i = 0; i < IN6_ADDR_HSIZE; i++)
        WARN_ON(!hlist_empty(&inet6_addr_lst[i]));
    spin_unlock_bh(&addrconf_hash_lock);
    cancel_delayed_work(&addr_chk_work);
    rtnl_unlock();

    destroy_workqueue(addrconf_wq);
}

} // extern "C"
