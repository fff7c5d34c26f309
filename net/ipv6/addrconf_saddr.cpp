// Choosing a source address for a destination: every usable address of
// the namespace (or of the outgoing device, for multicast and link-local
// destinations) is held against the best so far by the ten rules of
// addrconf_select.cpp.  Runs in any context under RCU and the records'
// read locks; the best holds an address reference while it is best.
#include <tovix/addrconf.h>
#include <tovix/errno.h>
#include <tovix/if_inet6.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_saddr.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>

namespace {

void saddr_view(struct ipv6_saddr_cand *c, struct net *net, struct inet6_dev *idev, struct inet6_ifaddr *ifa,
                unsigned int type)
{
    c->addr = ifa->addr;
    c->addr_type = type;
    c->src_scope = (int)((__ipv6_addr_type(&ifa->addr) >> 16) & 0xf);
    c->flags = ifa->flags;
    c->prefix_len = ifa->prefix_len;
    c->ifindex = idev->dev->ifindex;
    c->label = ipv6_addr_label(net, &ifa->addr, (int)type, idev->dev->ifindex);
    c->use_tempaddr = idev->cnf.use_tempaddr;
}

} // namespace

extern "C" int ipv6_dev_get_saddr(struct net *net, const struct net_device *dst_dev, const struct in6_addr *daddr,
                                  unsigned int prefs, struct in6_addr *saddr)
{
    unsigned int dst_type_word = __ipv6_addr_type(daddr);
    unsigned int dst_type = dst_type_word & 0xffff;
    struct ipv6_saddr_dst dst;
    dst.addr = daddr;
    dst.ifindex = dst_dev ? dst_dev->ifindex : 0;
    dst.scope = dst_type_word == IN6T_ANY ? -1 : (int)((dst_type_word >> 16) & 0xf);
    dst.label = ipv6_addr_label(net, daddr, (int)dst_type, dst.ifindex);
    dst.prefs = prefs;

    // Two views, swapped as candidates win: `hiscore` is the best so far.
    struct ipv6_saddr_cand views[2];
    struct ipv6_saddr_score scores[2] = {};
    struct ipv6_saddr_score *hiscore = &scores[0], *score = &scores[1];
    hiscore->rule = -1;
    hiscore->ifa = nullptr;
    hiscore->cand = nullptr;

    rcu_read_lock();
    struct net_device *dev;
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
        // Multicast and link-local destinations leave by the given device.
        if (((dst_type & IN6T_MULTICAST) || dst.scope <= IPV6_ADDR_SCOPE_LINKLOCAL) && dst.ifindex &&
            dev->ifindex != dst.ifindex)
            continue;
        struct inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        read_lock_bh(&idev->lock);
        struct inet6_ifaddr *ifa;
        list_for_each_entry(ifa, &idev->addr_list, if_list) {
            // Tentative addresses may not be used, optimistic ones may.
            if ((ifa->flags & IFA_F_TENTATIVE) && !(ifa->flags & IFA_F_OPTIMISTIC))
                continue;
            unsigned int type = ipv6_addr_type(&ifa->addr);
            if (type == IN6T_ANY || (type & IN6T_MULTICAST)) {
                if (net_ratelimit())
                    pr_debug("ADDRCONF: unspecified / multicast address assigned as unicast address on %s",
                             dev->name);
                continue;
            }
            struct ipv6_saddr_cand *view = hiscore->cand == &views[0] ? &views[1] : &views[0];
            saddr_view(view, net, idev, ifa, type);
            score->rule = -1;
            score->scorebits = 0;
            score->addr_type = (int)type;
            score->ifa = ifa;
            score->cand = view;
            if (ipv6_saddr_compare(hiscore, score, &dst) > 0) {
                in6_ifa_hold(ifa);
                if (hiscore->ifa)
                    in6_ifa_put(hiscore->ifa);
                struct ipv6_saddr_score *t = hiscore;
                hiscore = score;
                score = t;
            }
        }
        read_unlock_bh(&idev->lock);
    }
    rcu_read_unlock();

    if (!hiscore->ifa)
        return -EADDRNOTAVAIL;
    *saddr = hiscore->ifa->addr;
    in6_ifa_put(hiscore->ifa);
    return 0;
}
