// IPv4 addresses of network devices: the device records, their address
// lists with primary and secondary addresses, the namespace-wide address
// hash, address lifetimes, the address messages and the classic interface
// ioctls.  The per-device configuration (sysctls, netconf, link messages)
// lives in devinet_conf.cpp.
//
// Every change runs under the RTNL.  Readers (source selection, ARP's
// confirmation, the hash lookup, dumps) walk under RCU: a list link is
// published only after the address is complete, and addresses and records
// are freed after a grace period.
#include <tovix/if_addr_cacheinfo.h>
#include "devinet_internal.h"

#include <tovix/arp.h>
#include <tovix/igmp.h>
#include <tovix/ip_fib.h>
#include <tovix/neighbour.h>
#include <tovix/route.h>

#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/if_arp.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/sockios.h>

namespace {

// ---- The device's ARP parameters.

bool devinet_arp_parms_alloc(struct in_device *in_dev)
{
    // A table that has not started (no family yet) hands out nothing.
    if (!arp_tbl.family)
        return true;
    in_dev->arp_parms = neigh_parms_alloc(in_dev->dev, &arp_tbl);
    return in_dev->arp_parms != nullptr;
}

void devinet_arp_parms_release(struct in_device *in_dev)
{
    if (in_dev->arp_parms)
        neigh_parms_release(&arp_tbl, in_dev->arp_parms);
    in_dev->arp_parms = nullptr;
}

void devinet_arp_parms_setall(struct in_device *in_dev)
{
    struct neigh_parms *p = in_dev->arp_parms;
    if (!p)
        return;
    for (int i = 0; i < NEIGH_VAR_DATA_MAX; i++)
        set_bit(i, p->data_state);
}

// The device a local-table route of type local gives for `addr` (RCU).
struct net_device *devinet_local_table_dev(struct net *net, __be32 addr)
{
    struct fib_table *tb = fib_get_table(net, RT_TABLE_LOCAL);
    if (!tb)
        return nullptr;
    struct flowi4 fl4;
    memset(&fl4, 0, sizeof(fl4));
    fl4.daddr = addr;
    struct fib_result res;
    if (fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF) || res.type != RTN_LOCAL)
        return nullptr;
    return FIB_RES_DEV(res);
}

// ---- The namespace-wide address hash: 256 buckets keyed by the local
// address mixed with the namespace.
constexpr unsigned int IN4_ADDR_HSIZE_SHIFT = 8;
constexpr unsigned int IN4_ADDR_HSIZE = 1u << IN4_ADDR_HSIZE_SHIFT;
struct hlist_head inet_addr_lst[IN4_ADDR_HSIZE];

u32 inet_addr_hash(const struct net *net, __be32 addr)
{
    u32 val = (u32)addr ^ (u32)((uintptr_t)net >> 6);
    return (val * 0x9E370001u) >> (32 - IN4_ADDR_HSIZE_SHIFT);
}

void inet_hash_insert(struct net *net, struct in_ifaddr *ifa)
{
    ASSERT_RTNL();
    hlist_add_head_rcu(&ifa->hash, &inet_addr_lst[inet_addr_hash(net, ifa->ifa_local)]);
}

void inet_hash_remove(struct in_ifaddr *ifa)
{
    ASSERT_RTNL();
    hlist_del_rcu(&ifa->hash);
}

BLOCKING_NOTIFIER_HEAD(inetaddr_chain);

// Lifetimes beyond this many seconds are clamped: it keeps seconds * HZ
// within 31 bits.
constexpr u32 ADDRCONF_TIMER_FUZZ_MAX = 62; // jiffies of rounding slack
constexpr u32 LIFETIME_CLAMP = 8589934;

void check_lifetime(struct work_struct *work);
struct delayed_work check_lifetime_work;

void kick_lifetime_work()
{
    cancel_delayed_work(&check_lifetime_work);
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
}

// ---- Addresses and records: allocation and deferred release.

struct in_ifaddr *inet_alloc_ifa()
{
    auto *ifa = static_cast<struct in_ifaddr *>(kzalloc(sizeof(struct in_ifaddr), GFP_KERNEL_CTX));
    if (ifa)
        INIT_HLIST_NODE(&ifa->hash);
    return ifa;
}

void inet_rcu_free_ifa(struct callback_head *head)
{
    struct in_ifaddr *ifa = container_of(head, struct in_ifaddr, callback_head);
    if (ifa->ifa_dev)
        in_dev_put(ifa->ifa_dev);
    kfree(ifa);
}

void inet_free_ifa(struct in_ifaddr *ifa) { call_rcu(&ifa->callback_head, inet_rcu_free_ifa); }

void in_dev_rcu_put(struct callback_head *head)
{
    struct in_device *idev = container_of(head, struct in_device, callback_head);
    in_dev_put(idev);
}

bool same_subnet(const struct in_ifaddr *a, const struct in_ifaddr *b)
{
    return a->ifa_mask == b->ifa_mask && inet_ifa_match(a->ifa_address, b);
}

bool ipv4_addr_loopback(__be32 addr) { return (ntohl(addr) >> 24) == 127; }

// ---- Notifications.

size_t inet_nlmsg_size()
{
    return NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + nla_total_size(4) /* IFA_ADDRESS */
           + nla_total_size(4)                                        /* IFA_LOCAL */
           + nla_total_size(4)                                        /* IFA_BROADCAST */
           + nla_total_size(IFNAMSIZ)                                 /* IFA_LABEL */
           + nla_total_size(4)                                        /* IFA_FLAGS */
           + nla_total_size(sizeof(struct ifa_cacheinfo));            /* IFA_CACHEINFO */
}
static_assert(NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + 3 * 8 + 20 + 8 + 20 == 80);

int inet_fill_ifaddr(struct sk_buff *skb, struct in_ifaddr *ifa, u32 portid, u32 seq, int event,
                     unsigned int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
    ifm->ifa_family = AF_INET;
    ifm->ifa_prefixlen = ifa->ifa_prefixlen;
    ifm->ifa_flags = (u8)ifa->ifa_flags;
    ifm->ifa_scope = ifa->ifa_scope;
    ifm->ifa_index = ifa->ifa_dev->dev->ifindex;

    u32 preferred, valid;
    if (!(ifm->ifa_flags & IFA_F_PERMANENT)) {
        preferred = ifa->ifa_preferred_lft;
        valid = ifa->ifa_valid_lft;
        ifa_lifetimes_left(jiffies, ifa->ifa_tstamp, &preferred, &valid);
    } else {
        preferred = INFINITY_LIFE_TIME;
        valid = INFINITY_LIFE_TIME;
    }
    if ((ifa->ifa_address && nla_put_be32(skb, IFA_ADDRESS, ifa->ifa_address)) ||
        (ifa->ifa_local && nla_put_be32(skb, IFA_LOCAL, ifa->ifa_local)) ||
        (ifa->ifa_broadcast && nla_put_be32(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
        (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
        nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) ||
        put_cacheinfo(skb, ifa->ifa_cstamp, ifa->ifa_tstamp, preferred, valid)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
    u32 seq = nlh ? nlh->nlmsg_seq : 0;
    struct net *net = dev_net(ifa->ifa_dev->dev);
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(inet_nlmsg_size(), GFP_KERNEL_CTX);
    if (!skb)
        goto errout;
    err = inet_fill_ifaddr(skb, ifa, portid, seq, event, 0);
    if (err < 0) {
        // The size above is the bound of every address message.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL_CTX);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_IPV4_IFADDR, err);
}

void addr_changed(struct in_device *in_dev) { dev_addr_genid_bump(dev_net(in_dev->dev)); }

// ---- Inserting and deleting.

int __inet_insert_ifa(struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
    struct in_device *in_dev = ifa->ifa_dev;
    ASSERT_RTNL();

    if (!ifa->ifa_local) {
        inet_free_ifa(ifa);
        return 0;
    }

    ifa->ifa_flags &= ~IFA_F_SECONDARY;
    struct in_ifaddr **last_primary = &in_dev->ifa_list;
    struct in_ifaddr **ifap = &in_dev->ifa_list;
    struct in_ifaddr *ifa1;
    for (; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
        if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope >= ifa->ifa_scope)
            last_primary = &ifa1->ifa_next;
        if (same_subnet(ifa1, ifa)) {
            if (ifa1->ifa_local == ifa->ifa_local) {
                inet_free_ifa(ifa);
                return -EEXIST;
            }
            if (ifa1->ifa_scope != ifa->ifa_scope) {
                inet_free_ifa(ifa);
                return -EINVAL;
            }
            ifa->ifa_flags |= IFA_F_SECONDARY;
        }
    }

    if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
        prandom_seed(ifa->ifa_local);
        ifap = last_primary;
    }
    ifa->ifa_next = *ifap;
    rcu_assign_pointer(*ifap, ifa);

    inet_hash_insert(dev_net(in_dev->dev), ifa);
    addr_changed(in_dev);
    kick_lifetime_work();

    // The message first: listeners learn of the address before the routes
    // the notifier chain adds for it.
    rtmsg_ifa(RTM_NEWADDR, ifa, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_EVT_UP, ifa);
    return 0;
}

int inet_insert_ifa(struct in_ifaddr *ifa) { return __inet_insert_ifa(ifa, nullptr, 0); }

void __inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy, struct nlmsghdr *nlh,
                    u32 portid)
{
    struct in_ifaddr *ifa1 = *ifap;
    struct in_ifaddr *promote = nullptr;
    struct in_ifaddr *last_prim = in_dev->ifa_list;
    struct in_ifaddr *prev_prom = nullptr;
    bool do_promote = IN_DEV_PROMOTE_SECONDARIES(in_dev);
    ASSERT_RTNL();

    // A primary takes its subnet's secondaries with it, or hands the
    // subnet to the first of them.
    if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
        struct in_ifaddr **ifap1 = &ifa1->ifa_next;
        struct in_ifaddr *ifa;
        while ((ifa = *ifap1) != nullptr) {
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
                last_prim = ifa;
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) || !same_subnet(ifa1, ifa)) {
                ifap1 = &ifa->ifa_next;
                prev_prom = ifa;
                continue;
            }
            if (!do_promote) {
                inet_hash_remove(ifa);
                *ifap1 = ifa->ifa_next;
                addr_changed(in_dev);
                rtmsg_ifa(RTM_DELADDR, ifa, nlh, portid);
                blocking_notifier_call_chain(&inetaddr_chain, NETDEV_EVT_DOWN, ifa);
                inet_free_ifa(ifa);
            } else {
                promote = ifa;
                break;
            }
        }
    }

    // The routes of the subnet go quietly; they come back with the
    // promoted address as their preferred source.
    for (struct in_ifaddr *ifa = promote; ifa; ifa = ifa->ifa_next) {
        if (same_subnet(ifa1, ifa))
            fib_del_ifaddr(ifa, ifa1);
    }

    *ifap = ifa1->ifa_next;
    inet_hash_remove(ifa1);
    addr_changed(in_dev);

    rtmsg_ifa(RTM_DELADDR, ifa1, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_EVT_DOWN, ifa1);

    if (promote) {
        struct in_ifaddr *next_sec = promote->ifa_next;
        if (prev_prom) {
            prev_prom->ifa_next = promote->ifa_next;
            if (last_prim == ifa1) {
                // The victim was the list's first address and no primary
                // came after it: the promoted one leads now.
                promote->ifa_next = in_dev->ifa_list;
                rcu_assign_pointer(in_dev->ifa_list, promote);
            } else {
                promote->ifa_next = last_prim->ifa_next;
                rcu_assign_pointer(last_prim->ifa_next, promote);
            }
        }
        promote->ifa_flags &= ~IFA_F_SECONDARY;
        rtmsg_ifa(RTM_NEWADDR, promote, nlh, portid);
        blocking_notifier_call_chain(&inetaddr_chain, NETDEV_EVT_UP, promote);
        for (struct in_ifaddr *ifa = next_sec; ifa; ifa = ifa->ifa_next) {
            if (same_subnet(ifa1, ifa))
                fib_add_ifaddr(ifa);
        }
    }
    if (destroy)
        inet_free_ifa(ifa1);
}

void inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy)
{
    __inet_del_ifa(in_dev, ifap, destroy, nullptr, 0);
}

void set_ifa_lifetime(struct in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft)
{
    ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
    unsigned long timeout = valid_lft < LIFETIME_CLAMP ? valid_lft : LIFETIME_CLAMP;
    if (valid_lft == INFINITY_LIFE_TIME)
        ifa->ifa_flags |= IFA_F_PERMANENT;
    else
        ifa->ifa_valid_lft = (u32)timeout;
    if (prefered_lft != INFINITY_LIFE_TIME) {
        timeout = prefered_lft < LIFETIME_CLAMP ? prefered_lft : LIFETIME_CLAMP;
        if (!timeout)
            ifa->ifa_flags |= IFA_F_DEPRECATED;
        ifa->ifa_preferred_lft = (u32)timeout;
    } else {
        ifa->ifa_preferred_lft = INFINITY_LIFE_TIME;
    }
    if (valid_lft == INFINITY_LIFE_TIME)
        ifa->ifa_valid_lft = INFINITY_LIFE_TIME;
    ifa->ifa_tstamp = jiffies;
    if (!ifa->ifa_cstamp)
        ifa->ifa_cstamp = ifa->ifa_tstamp;
}

// Hands `ifa` to the device's record and inserts it (set-address ioctl).
int inet_set_ifa(struct net_device *dev, struct in_ifaddr *ifa)
{
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    ASSERT_RTNL();
    if (!in_dev) {
        inet_free_ifa(ifa);
        return -ENOBUFS;
    }
    ipv4_devconf_setall(in_dev);
    devinet_arp_parms_setall(in_dev);
    if (ifa->ifa_dev != in_dev) {
        WARN_ON(ifa->ifa_dev);
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
    }
    if (ipv4_addr_loopback(ifa->ifa_local))
        ifa->ifa_scope = RT_SCOPE_HOST;
    return inet_insert_ifa(ifa);
}

// ---- Lifetimes.

bool lifetime_change_needed(struct in_ifaddr *ifa, unsigned long now, unsigned long *next)
{
    if (ifa->ifa_flags & IFA_F_PERMANENT)
        return false;
    unsigned long age = (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
    if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft)
        return true;
    if (ifa->ifa_preferred_lft == INFINITY_LIFE_TIME)
        return false;
    if (age >= ifa->ifa_preferred_lft) {
        unsigned long when = ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ;
        if (time_before(when, *next))
            *next = when;
        return !(ifa->ifa_flags & IFA_F_DEPRECATED);
    }
    unsigned long when = ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ;
    if (time_before(when, *next))
        *next = when;
    return false;
}

void check_lifetime(struct work_struct *)
{
    unsigned long now = jiffies;
    unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);

    for (unsigned int i = 0; i < IN4_ADDR_HSIZE; i++) {
        bool change_needed = false;
        rcu_read_lock();
        for (struct hlist_node *n = rcu_dereference(inet_addr_lst[i].first); n; n = rcu_dereference(n->next)) {
            struct in_ifaddr *ifa = container_of(n, struct in_ifaddr, hash);
            if (lifetime_change_needed(ifa, now, &next))
                change_needed = true;
        }
        rcu_read_unlock();
        if (!change_needed)
            continue;

        rtnl_lock();
        struct hlist_node *n = inet_addr_lst[i].first;
        while (n) {
            struct hlist_node *nn = n->next;
            struct in_ifaddr *ifa = container_of(n, struct in_ifaddr, hash);
            n = nn;
            if (ifa->ifa_flags & IFA_F_PERMANENT)
                continue;
            unsigned long age = (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
            if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
                struct in_device *in_dev = ifa->ifa_dev;
                for (struct in_ifaddr **ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
                    if (*ifap == ifa) {
                        inet_del_ifa(in_dev, ifap, 1);
                        // A primary takes its subnet's secondaries with
                        // it, and the next address of this chain may have
                        // been one of them, unhashed and on its way to
                        // being freed: walk the chain again from its head.
                        // What is left of it is still valid, already
                        // deprecated, or yet to be looked at.
                        n = inet_addr_lst[i].first;
                        break;
                    }
                }
            } else if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_preferred_lft &&
                       !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
                ifa->ifa_flags |= IFA_F_DEPRECATED;
                rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
            }
        }
        rtnl_unlock();
    }

    unsigned long next_sec = round_jiffies_up(next);
    unsigned long next_sched = next;
    // A whole second is worth a little lateness; a minimum keeps the work
    // from spinning on an address that expires now.
    if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ_MAX))
        next_sched = next_sec;
    now = jiffies;
    if (time_before(next_sched, now + ADDRCONF_TIMER_FUZZ_MIN))
        next_sched = now + ADDRCONF_TIMER_FUZZ_MIN;
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, next_sched - now);
}

// ---- Address messages.

constexpr policy_table<IFA_MAX> make_ifa_ipv4_policy()
{
    policy_table<IFA_MAX> t;
    t.set(IFA_LOCAL, NLA_U32)
        .set(IFA_ADDRESS, NLA_U32)
        .set(IFA_BROADCAST, NLA_U32)
        .set(IFA_LABEL, NLA_STRING, IFNAMSIZ - 1)
        .set(IFA_CACHEINFO, NLA_UNSPEC, sizeof(struct ifa_cacheinfo))
        .set(IFA_FLAGS, NLA_U32);
    return t;
}
constinit const policy_table<IFA_MAX> ifa_ipv4_policy = make_ifa_ipv4_policy();

struct in_ifaddr *rtm_to_ifaddr(struct net *net, struct nlmsghdr *nlh, u32 *pvalid_lft, u32 *pprefered_lft,
                                int *errp)
{
    struct nlattr *tb[IFA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy.p);
    if (err < 0)
        goto errout;
    {
        auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
        err = -EINVAL;
        if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
            goto errout;
        struct net_device *dev = __dev_get_by_index(net, (int)ifm->ifa_index);
        err = -ENODEV;
        if (!dev)
            goto errout;
        struct in_device *in_dev = __in_dev_get_rtnl(dev);
        err = -ENOBUFS;
        if (!in_dev)
            goto errout;
        struct in_ifaddr *ifa = inet_alloc_ifa();
        if (!ifa)
            goto errout;

        ipv4_devconf_setall(in_dev);
        devinet_arp_parms_setall(in_dev);
        in_dev_hold(in_dev);

        if (!tb[IFA_ADDRESS])
            tb[IFA_ADDRESS] = tb[IFA_LOCAL];
        ifa->ifa_prefixlen = ifm->ifa_prefixlen;
        ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
        ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
        ifa->ifa_scope = ifm->ifa_scope;
        ifa->ifa_dev = in_dev;
        ifa->ifa_local = nla_get_be32(tb[IFA_LOCAL]);
        ifa->ifa_address = nla_get_be32(tb[IFA_ADDRESS]);
        if (tb[IFA_BROADCAST])
            ifa->ifa_broadcast = nla_get_be32(tb[IFA_BROADCAST]);
        if (tb[IFA_LABEL])
            nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
        else
            memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);

        if (tb[IFA_CACHEINFO]) {
            struct ifa_cacheinfo ci;
            memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
            if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
                err = -EINVAL;
                inet_free_ifa(ifa);
                goto errout;
            }
            *pvalid_lft = ci.ifa_valid;
            *pprefered_lft = ci.ifa_prefered;
        } else {
            *pvalid_lft = INFINITY_LIFE_TIME;
            *pprefered_lft = INFINITY_LIFE_TIME;
        }
        return ifa;
    }
errout:
    *errp = err;
    return nullptr;
}

int inet_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    u32 valid_lft = INFINITY_LIFE_TIME, prefered_lft = INFINITY_LIFE_TIME;
    int err = 0;
    ASSERT_RTNL();

    struct in_ifaddr *ifa = rtm_to_ifaddr(net, nlh, &valid_lft, &prefered_lft, &err);
    if (!ifa)
        return err;

    struct in_ifaddr *existing = nullptr;
    for (struct in_ifaddr *i = ifa->ifa_dev->ifa_list; i; i = i->ifa_next) {
        if (same_subnet(i, ifa) && i->ifa_local == ifa->ifa_local) {
            existing = i;
            break;
        }
    }
    if (!existing) {
        set_ifa_lifetime(ifa, valid_lft, prefered_lft);
        return __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb).portid);
    }
    inet_free_ifa(ifa);
    if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
        return -EEXIST;
    set_ifa_lifetime(existing, valid_lft, prefered_lft);
    kick_lifetime_work();
    rtmsg_ifa(RTM_NEWADDR, existing, nlh, NETLINK_CB(skb).portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_EVT_UP, existing);
    return 0;
}

int inet_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[IFA_MAX + 1];
    ASSERT_RTNL();

    int err = nlmsg_parse(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy.p);
    if (err < 0)
        return err;
    auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
    rcu_read_lock();
    struct in_device *in_dev = inetdev_by_index(net, (int)ifm->ifa_index);
    rcu_read_unlock();
    if (!in_dev)
        return -ENODEV;

    for (struct in_ifaddr **ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
        struct in_ifaddr *ifa = *ifap;
        if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_be32(tb[IFA_LOCAL]))
            continue;
        if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
            continue;
        if (tb[IFA_ADDRESS] &&
            (ifm->ifa_prefixlen != ifa->ifa_prefixlen || !inet_ifa_match(nla_get_be32(tb[IFA_ADDRESS]), ifa)))
            continue;
        __inet_del_ifa(in_dev, ifap, 1, nlh, NETLINK_CB(skb).portid);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

int inet_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    long s_h = cb->args[0];
    long s_idx = cb->args[1];
    long s_ip_idx = cb->args[2];
    long h;
    int idx = 0, ip_idx = 0;

    for (h = s_h; h < (long)NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        rcu_read_lock();
        cb->seq = (unsigned int)dev_addr_genid(net) ^ net->dev_base_seq;
        struct hlist_head *head = &net->dev_index_head[h];
        for (struct hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
            struct net_device *dev = container_of(n, struct net_device, index_hlist);
            if (idx < s_idx)
                goto cont;
            if (h > s_h || idx > s_idx)
                s_ip_idx = 0;
            {
                struct in_device *in_dev = __in_dev_get_rcu(dev);
                if (!in_dev)
                    goto cont;
                ip_idx = 0;
                for (struct in_ifaddr *ifa = rcu_dereference(in_dev->ifa_list); ifa;
                     ifa = rcu_dereference(ifa->ifa_next), ip_idx++) {
                    if (ip_idx < s_ip_idx)
                        continue;
                    if (inet_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                         RTM_NEWADDR, NLM_F_MULTI) < 0) {
                        rcu_read_unlock();
                        goto done;
                    }
                    nl_dump_check_consistent(cb, nlmsg_hdr(skb));
                }
            }
        cont:
            idx++;
        }
        rcu_read_unlock();
    }
done:
    cb->args[0] = h;
    cb->args[1] = idx;
    cb->args[2] = ip_idx;
    return (int)skb->len;
}

// ---- Device records.

struct in_device *inetdev_init(struct net_device *dev)
{
    ASSERT_RTNL();
    auto *in_dev = static_cast<struct in_device *>(kzalloc(sizeof(struct in_device), GFP_KERNEL_CTX));
    if (!in_dev)
        return nullptr;
    struct net *net = dev_net(dev);
    memcpy(&in_dev->cnf, net->ipv4.devconf_dflt, sizeof(in_dev->cnf));
    in_dev->cnf.sysctl = nullptr;
    in_dev->dev = dev;
    spin_lock_init(&in_dev->mc_tomb_lock);
    if (!devinet_arp_parms_alloc(in_dev)) {
        kfree(in_dev);
        return nullptr;
    }
    if (IPV4_DEVCONF(in_dev->cnf, FORWARDING))
        dev_disable_lro(dev);
    dev_hold(dev);
    atomic_set(&in_dev->refcnt, 1);

    int err = devinet_sysctl_register(in_dev);
    if (err) {
        in_dev->dead = 1;
        devinet_arp_parms_release(in_dev);
        in_dev_put(in_dev);
        return nullptr;
    }
    ip_mc_init_dev(in_dev);
    if (dev->flags & IFF_UP)
        ip_mc_up(in_dev);
    rcu_assign_pointer(dev->ip_ptr, in_dev);
    return in_dev;
}

void inetdev_destroy(struct in_device *in_dev)
{
    struct net_device *dev = in_dev->dev;
    ASSERT_RTNL();
    in_dev->dead = 1;
    ip_mc_destroy_dev(in_dev);

    struct in_ifaddr *ifa;
    while ((ifa = in_dev->ifa_list) != nullptr) {
        inet_del_ifa(in_dev, &in_dev->ifa_list, 0);
        inet_free_ifa(ifa);
    }
    RCU_INIT_POINTER(dev->ip_ptr, nullptr);
    devinet_sysctl_unregister(in_dev);
    devinet_arp_parms_release(in_dev);
    arp_ifdown(dev);
    call_rcu(&in_dev->callback_head, in_dev_rcu_put);
}

// The loopback device's own address: 127.0.0.1/8, scope host, for ever.
void inetdev_add_loopback_addr(struct net_device *dev, struct in_device *in_dev)
{
    struct in_ifaddr *ifa = inet_alloc_ifa();
    if (!ifa)
        return;
    ifa->ifa_local = ifa->ifa_address = htonl(0x7f000001u);
    ifa->ifa_prefixlen = 8;
    ifa->ifa_mask = inet_make_mask(8);
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    ifa->ifa_scope = RT_SCOPE_HOST;
    memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    ipv4_devconf_setall(in_dev);
    devinet_arp_parms_setall(in_dev);
    // A second up finds it there already: -EEXIST is expected.
    inet_insert_ifa(ifa);
}

void inetdev_changename(struct net_device *dev, struct in_device *in_dev)
{
    int named = 0;
    for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        char old[IFNAMSIZ];
        memcpy(old, ifa->ifa_label, IFNAMSIZ);
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        if (named++ == 0)
            goto skip;
        {
            char *dot = strchr(old, ':');
            if (!dot) {
                snprintf(old, IFNAMSIZ, ":%d", named);
                dot = old;
            }
            size_t dlen = strlen(dot);
            size_t nlen = strlen(ifa->ifa_label);
            if (nlen + dlen <= IFNAMSIZ - 1)
                strcat(ifa->ifa_label, dot);
            else
                strcpy(ifa->ifa_label + (IFNAMSIZ - 1 - dlen), dot);
        }
    skip:
        rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
    }
}

void inetdev_send_gratuitous_arp(struct net_device *dev, struct in_device *in_dev)
{
    for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
        arp_send(ARPOP_REQUEST, ETH_P_ARP, ifa->ifa_local, dev, ifa->ifa_local, nullptr, dev->dev_addr, nullptr);
}

int inetdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev(static_cast<struct netdev_notifier_info *>(ptr));
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    ASSERT_RTNL();

    if (!in_dev) {
        if (event == NETDEV_EVT_REGISTER) {
            in_dev = inetdev_init(dev);
            if (!in_dev)
                return notifier_from_errno(-ENOMEM);
            if (dev->flags & IFF_LOOPBACK) {
                IN_DEV_CONF_SET(in_dev, NOXFRM, 1);
                IN_DEV_CONF_SET(in_dev, NOPOLICY, 1);
            }
        } else if (event == NETDEV_EVT_CHANGEMTU) {
            if (dev->mtu >= 68)
                inetdev_init(dev);
        }
        return NOTIFY_DONE;
    }

    switch (event) {
    case NETDEV_EVT_REGISTER:
        // A record already hangs there: a stale pointer, dropped.
        RCU_INIT_POINTER(dev->ip_ptr, nullptr);
        break;
    case NETDEV_EVT_UP:
        if (dev->mtu < 68)
            break;
        if (dev->flags & IFF_LOOPBACK)
            inetdev_add_loopback_addr(dev, in_dev);
        ip_mc_up(in_dev);
        [[fallthrough]];
    case NETDEV_EVT_CHANGEADDR:
        if (!IN_DEV_ARP_NOTIFY(in_dev))
            break;
        [[fallthrough]];
    case NETDEV_EVT_NOTIFY_PEERS:
        inetdev_send_gratuitous_arp(dev, in_dev);
        break;
    case NETDEV_EVT_DOWN:
        ip_mc_down(in_dev);
        break;
    case NETDEV_EVT_PRE_TYPE_CHANGE:
        ip_mc_unmap(in_dev);
        break;
    case NETDEV_EVT_POST_TYPE_CHANGE:
        ip_mc_remap(in_dev);
        break;
    case NETDEV_EVT_CHANGEMTU:
        if (dev->mtu >= 68)
            break;
        [[fallthrough]];
    case NETDEV_EVT_UNREGISTER:
        inetdev_destroy(in_dev);
        break;
    case NETDEV_EVT_CHANGENAME:
        inetdev_changename(dev, in_dev);
        devinet_sysctl_unregister(in_dev);
        devinet_sysctl_register(in_dev);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

struct notifier_block ip_netdev_notifier = {
    .notifier_call = inetdev_event,
    .next = nullptr,
    .priority = 0,
};

// ---- ioctls.

// The class prefix of an address: 0 for 0.x.x.x, 8 for class A, 16 for
// B, 24 for C, -1 for multicast and above.
int inet_abc_len(__be32 addr)
{
    u32 haddr = ntohl(addr);
    if ((haddr >> 24) == 0)
        return 0;
    if (!(haddr & 0x80000000u))
        return 8;
    if ((haddr & 0xc0000000u) == 0x80000000u)
        return 16;
    if ((haddr & 0xe0000000u) == 0xc0000000u)
        return 24;
    return -1;
}

int inet_gifconf(struct net_device *dev, char __user *buf, int len)
{
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    int done = 0;
    if (!in_dev)
        return 0;
    for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        if (!buf) {
            done += (int)sizeof(struct ifreq);
            continue;
        }
        if (len < (int)sizeof(struct ifreq))
            break;
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        strcpy(ifr.ifr_name, ifa->ifa_label);
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = ifa->ifa_local;
        if (copy_to_user(buf + done, &ifr, sizeof(ifr)))
            return -EFAULT;
        len -= (int)sizeof(struct ifreq);
        done += (int)sizeof(struct ifreq);
    }
    return done;
}

} // namespace

// The device's ARP parameters' sysctl directory, when it has them.
int devinet_arp_sysctl_register(struct in_device *in_dev)
{
    if (!in_dev->arp_parms)
        return 0;
    return neigh_sysctl_register(in_dev->dev, in_dev->arp_parms, nullptr);
}

void devinet_arp_sysctl_unregister(struct in_device *in_dev)
{
    if (in_dev->arp_parms)
        neigh_sysctl_unregister(in_dev->arp_parms);
}

extern "C" {

// ---- Lookups.

struct in_device *inetdev_by_index(struct net *net, int ifindex)
{
    struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
    return dev ? __in_dev_get_rcu(dev) : nullptr;
}

struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref)
{
    struct net_device *result = nullptr;
    u32 hash = inet_addr_hash(net, addr);
    rcu_read_lock();
    for (struct hlist_node *n = rcu_dereference(inet_addr_lst[hash].first); n; n = rcu_dereference(n->next)) {
        struct in_ifaddr *ifa = container_of(n, struct in_ifaddr, hash);
        if (ifa->ifa_local == addr) {
            struct net_device *dev = ifa->ifa_dev->dev;
            if (!net_eq(dev_net(dev), net))
                continue;
            result = dev;
            break;
        }
    }
    if (!result)
        result = devinet_local_table_dev(net, addr);
    if (result && devref)
        dev_hold(result);
    rcu_read_unlock();
    return result;
}

__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope)
{
    __be32 addr = 0;
    struct net *net = dev_net(dev);
    rcu_read_lock();
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    if (in_dev) {
        for (struct in_ifaddr *ifa = rcu_dereference(in_dev->ifa_list);
             ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = rcu_dereference(ifa->ifa_next)) {
            if (ifa->ifa_scope > scope)
                continue;
            if (!dst || inet_ifa_match(dst, ifa)) {
                addr = ifa->ifa_local;
                break;
            }
            if (!addr)
                addr = ifa->ifa_local;
        }
    }
    if (!addr) {
        // Any device's primary of a wide enough scope will do; the
        // loopback device comes first in the list.
        struct net_device *d;
        list_for_each_entry_rcu(d, &net->dev_base_head, dev_list) {
            in_dev = __in_dev_get_rcu(d);
            if (!in_dev)
                continue;
            for (struct in_ifaddr *ifa = rcu_dereference(in_dev->ifa_list);
                 ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = rcu_dereference(ifa->ifa_next)) {
                if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope) {
                    addr = ifa->ifa_local;
                    goto out;
                }
            }
        }
    }
out:
    rcu_read_unlock();
    return addr;
}

} // extern "C"

namespace {

__be32 confirm_addr_indev(struct in_device *in_dev, __be32 dst, __be32 local, int scope)
{
    bool same = false;
    __be32 addr = 0;
    for (struct in_ifaddr *ifa = rcu_dereference(in_dev->ifa_list); ifa; ifa = rcu_dereference(ifa->ifa_next)) {
        if (!addr && (local == ifa->ifa_local || !local) && ifa->ifa_scope <= scope) {
            addr = ifa->ifa_local;
            if (same)
                break;
        }
        if (!same) {
            same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
            if (same && addr) {
                if (local || !dst)
                    break;
                // Is the selected address in this subnet?
                if (inet_ifa_match(addr, ifa))
                    break;
                // No: take this one if its scope allows it.
                if (ifa->ifa_scope <= scope) {
                    addr = ifa->ifa_local;
                    break;
                }
                // Keep searching.
                same = false;
            }
        }
    }
    return same ? addr : 0;
}

} // namespace

extern "C" {

__be32 inet_confirm_addr(struct net *net, struct in_device *in_dev, __be32 dst, __be32 local, int scope)
{
    if (in_dev)
        return confirm_addr_indev(in_dev, dst, local, scope);
    __be32 addr = 0;
    rcu_read_lock();
    struct net_device *dev;
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
        in_dev = __in_dev_get_rcu(dev);
        if (in_dev) {
            addr = confirm_addr_indev(in_dev, dst, local, scope);
            if (addr)
                break;
        }
    }
    rcu_read_unlock();
    return addr;
}

int inet_addr_onlink(struct in_device *in_dev, __be32 a, __be32 b)
{
    rcu_read_lock();
    for (struct in_ifaddr *ifa = rcu_dereference(in_dev->ifa_list); ifa && !(ifa->ifa_flags & IFA_F_SECONDARY);
         ifa = rcu_dereference(ifa->ifa_next)) {
        if (inet_ifa_match(a, ifa)) {
            if (!b || inet_ifa_match(b, ifa)) {
                rcu_read_unlock();
                return 1;
            }
        }
    }
    rcu_read_unlock();
    return 0;
}

struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, __be32 prefix, __be32 mask)
{
    ASSERT_RTNL();
    for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next) {
        if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
            return ifa;
    }
    return nullptr;
}

int register_inetaddr_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&inetaddr_chain, nb);
}

int unregister_inetaddr_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}

void in_dev_finish_destroy(struct in_device *idev)
{
    struct net_device *dev = idev->dev;
    WARN_ON(idev->ifa_list);
    WARN_ON(idev->mc_list);
    kfree(idev->mc_hash);
    idev->mc_hash = nullptr;
    dev_put(dev);
    if (!idev->dead)
        pr_err("Freeing alive in_device %p\n", idev);
    else
        kfree(idev);
}

int devinet_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
    struct ifreq ifr;
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr);
    struct in_device *in_dev;
    struct in_ifaddr **ifap = nullptr;
    struct in_ifaddr *ifa = nullptr;
    struct net_device *dev;
    bool tryaddrmatch = false;
    __be32 want = 0;
    int ret = -EFAULT;

    if (copy_from_user(&ifr, arg, sizeof(struct ifreq)))
        goto out;
    ifr.ifr_name[IFNAMSIZ - 1] = 0;

    {
        // The device is named without the alias; the alias names the address.
        char *colon = strchr(ifr.ifr_name, ':');
        if (colon)
            *colon = 0;
        dev_load(net, ifr.ifr_name);

        switch (cmd) {
        case SIOCGIFADDR:
        case SIOCGIFBRDADDR:
        case SIOCGIFDSTADDR:
        case SIOCGIFNETMASK:
            // A given IPv4 address picks among the device's aliases.
            tryaddrmatch = sin->sin_family == AF_INET;
            want = sin->sin_addr.s_addr;
            memset(sin, 0, sizeof(*sin));
            sin->sin_family = AF_INET;
            break;
        case SIOCSIFFLAGS:
            ret = -EPERM;
            if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
                goto out;
            break;
        case SIOCSIFADDR:
        case SIOCSIFBRDADDR:
        case SIOCSIFDSTADDR:
        case SIOCSIFNETMASK:
            ret = -EPERM;
            if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
                goto out;
            ret = -EINVAL;
            if (sin->sin_family != AF_INET)
                goto out;
            break;
        default:
            ret = -EINVAL;
            goto out;
        }

        rtnl_lock();
        ret = -ENODEV;
        dev = __dev_get_by_name(net, ifr.ifr_name);
        if (!dev)
            goto done;
        if (colon)
            *colon = ':';

        in_dev = __in_dev_get_rtnl(dev);
        if (in_dev) {
            if (tryaddrmatch) {
                for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
                    if (!strcmp(ifr.ifr_name, ifa->ifa_label) && want == ifa->ifa_local)
                        break;
                }
            }
            if (!ifa) {
                for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
                    if (!strcmp(ifr.ifr_name, ifa->ifa_label))
                        break;
                }
            }
        }

        ret = -EADDRNOTAVAIL;
        if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS)
            goto done;

        switch (cmd) {
        case SIOCGIFADDR:
            sin->sin_addr.s_addr = ifa->ifa_local;
            goto rarok;
        case SIOCGIFBRDADDR:
            sin->sin_addr.s_addr = ifa->ifa_broadcast;
            goto rarok;
        case SIOCGIFDSTADDR:
            sin->sin_addr.s_addr = ifa->ifa_address;
            goto rarok;
        case SIOCGIFNETMASK:
            sin->sin_addr.s_addr = ifa->ifa_mask;
            goto rarok;

        case SIOCSIFFLAGS:
            if (colon) {
                ret = -EADDRNOTAVAIL;
                if (!ifa)
                    break;
                ret = 0;
                if (!(ifr.ifr_flags & IFF_UP))
                    inet_del_ifa(in_dev, ifap, 1);
                break;
            }
            ret = dev_change_flags(dev, (u16)ifr.ifr_flags);
            break;

        case SIOCSIFADDR: {
            __be32 addr = sin->sin_addr.s_addr;
            ret = -EINVAL;
            if (inet_abc_len(addr) < 0)
                break;
            if (!ifa) {
                ret = -ENOBUFS;
                ifa = inet_alloc_ifa();
                if (!ifa)
                    break;
                if (colon)
                    memcpy(ifa->ifa_label, ifr.ifr_name, IFNAMSIZ);
                else
                    memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
            } else {
                ret = 0;
                if (ifa->ifa_local == addr)
                    break;
                inet_del_ifa(in_dev, ifap, 0);
                ifa->ifa_broadcast = 0;
                ifa->ifa_scope = 0;
            }
            ifa->ifa_address = ifa->ifa_local = addr;
            if (!(dev->flags & IFF_POINTOPOINT)) {
                ifa->ifa_prefixlen = (unsigned char)inet_abc_len(addr);
                ifa->ifa_mask = inet_make_mask(ifa->ifa_prefixlen);
                if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
                    ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
            } else {
                ifa->ifa_prefixlen = 32;
                ifa->ifa_mask = inet_make_mask(32);
            }
            set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
            ret = inet_set_ifa(dev, ifa);
            break;
        }

        case SIOCSIFBRDADDR:
            ret = 0;
            if (ifa->ifa_broadcast != sin->sin_addr.s_addr) {
                inet_del_ifa(in_dev, ifap, 0);
                ifa->ifa_broadcast = sin->sin_addr.s_addr;
                ret = inet_insert_ifa(ifa);
            }
            break;

        case SIOCSIFDSTADDR:
            ret = 0;
            if (ifa->ifa_address == sin->sin_addr.s_addr)
                break;
            ret = -EINVAL;
            if (inet_abc_len(sin->sin_addr.s_addr) < 0)
                break;
            inet_del_ifa(in_dev, ifap, 0);
            ifa->ifa_address = sin->sin_addr.s_addr;
            ret = inet_insert_ifa(ifa);
            break;

        case SIOCSIFNETMASK: {
            ret = -EINVAL;
            if (bad_mask(sin->sin_addr.s_addr, 0))
                break;
            ret = 0;
            if (ifa->ifa_mask == sin->sin_addr.s_addr)
                break;
            __be32 old_mask = ifa->ifa_mask;
            inet_del_ifa(in_dev, ifap, 0);
            ifa->ifa_mask = sin->sin_addr.s_addr;
            ifa->ifa_prefixlen = (unsigned char)inet_mask_len(ifa->ifa_mask);
            // A broadcast that followed the old mask follows the new one.
            if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
                ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
                ifa->ifa_broadcast = ifa->ifa_local | ~sin->sin_addr.s_addr;
            ret = inet_insert_ifa(ifa);
            break;
        }
        }
        goto done;
    }

rarok:
    rtnl_unlock();
    ret = copy_to_user(arg, &ifr, sizeof(struct ifreq)) ? -EFAULT : 0;
    goto out;
done:
    rtnl_unlock();
out:
    return ret;
}

void __init devinet_init(void)
{
    for (unsigned int i = 0; i < IN4_ADDR_HSIZE; i++)
        INIT_HLIST_HEAD(&inet_addr_lst[i]);
    devinet_conf_init();
    register_gifconf(PF_INET, inet_gifconf);
    register_netdevice_notifier(&ip_netdev_notifier);

    INIT_DELAYED_WORK(&check_lifetime_work, check_lifetime);
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);

    devinet_conf_register_af();
    rtnl_register(PF_INET, RTM_NEWADDR, inet_rtm_newaddr, nullptr, nullptr);
    rtnl_register(PF_INET, RTM_DELADDR, inet_rtm_deladdr, nullptr, nullptr);
    rtnl_register(PF_INET, RTM_GETADDR, nullptr, inet_dump_ifaddr, nullptr);
    devinet_conf_register_netconf();
}

} // extern "C"
