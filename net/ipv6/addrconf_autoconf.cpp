// Stateless autoconfiguration from router advertisements' prefix
// options, the interface identifiers it and the link-local addresses use,
// and privacy (temporary) addresses with their random identifier.
//
// Prefix options arrive in packet-receive context: nothing here sleeps
// (addresses and routes are allocated without sleeping; the announcements
// are atomic).  The record's write lock guards `rndid` and
// `tempaddr_list`, each address's lock its lifetimes and `regen_count`.
#include <tovix/addrconf.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/if_inet6.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_wire.h>
#include <tovix/jiffies.h>
#include <tovix/ndisc.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/nlattr.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/rtnetlink.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <uapi/tovix/ipv6_route.h>
#include <uapi/tovix/rtnetlink.h>

#include "addrconf_internal.h"

using namespace addrconf;

namespace {

constexpr unsigned int SCOPE_MASK = 0x00f0; // the scope bits of a type word
constexpr u8 AUTOCONF_PREFIX_LEN = 64;

// The last 8 bytes of the device's first confirmed link-local address.
int ipv6_inherit_eui64(u8 *eui, struct inet6_dev *idev)
{
    int err = -1;
    read_lock_bh(&idev->lock);
    struct inet6_ifaddr *ifp;
    list_for_each_entry_reverse(ifp, &idev->addr_list, if_list) {
        if (ifp->scope > IFA_LINK)
            break;
        if (ifp->scope == IFA_LINK && !(ifp->flags & IFA_F_TENTATIVE)) {
            memcpy(eui, ifp->addr.s6_addr + 8, 8);
            err = 0;
            break;
        }
    }
    read_unlock_bh(&idev->lock);
    return err;
}

int ipv6_count_addresses(struct inet6_dev *idev)
{
    int cnt = 0;
    read_lock_bh(&idev->lock);
    struct inet6_ifaddr *ifp;
    list_for_each_entry(ifp, &idev->addr_list, if_list) cnt++;
    read_unlock_bh(&idev->lock);
    return cnt;
}

int inet6_fill_prefix(struct sk_buff *skb, struct inet6_dev *idev, const struct prefix_info *pinfo, int event)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, event, sizeof(struct prefixmsg), 0);
    if (!nlh)
        return -EMSGSIZE;
    auto *pmsg = static_cast<struct prefixmsg *>(nlmsg_data(nlh));
    pmsg->prefix_family = AF_INET6;
    pmsg->prefix_pad1 = 0;
    pmsg->prefix_pad2 = 0;
    pmsg->prefix_ifindex = idev->dev->ifindex;
    pmsg->prefix_len = pinfo->prefix_len;
    pmsg->prefix_type = pinfo->type;
    pmsg->prefix_pad3 = 0;
    pmsg->prefix_flags = 0;
    if (pinfo->flags & PREFIX_INFO_ONLINK)
        pmsg->prefix_flags |= PREFIX_FLAG_ONLINK;
    if (pinfo->flags & PREFIX_INFO_AUTOCONF)
        pmsg->prefix_flags |= PREFIX_FLAG_AUTOCONF;
    struct prefix_cacheinfo ci;
    ci.preferred_time = ntohl(pinfo->prefered);
    ci.valid_time = ntohl(pinfo->valid);
    if (nla_put(skb, PREFIX_ADDRESS, sizeof(pinfo->prefix), &pinfo->prefix) ||
        nla_put(skb, PREFIX_CACHEINFO, sizeof(ci), &ci)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// RTM_NEWPREFIX to the prefix group of the device's namespace.
void inet6_prefix_notify(int event, struct inet6_dev *idev, const struct prefix_info *pinfo)
{
    struct net *net = dev_net(idev->dev);
    size_t size = NLMSG_ALIGN(sizeof(struct prefixmsg)) + (size_t)nla_total_size(sizeof(struct in6_addr)) +
                  (size_t)nla_total_size(sizeof(struct prefix_cacheinfo));
    struct sk_buff *skb = nlmsg_new(size, GFP_ATOMIC_CTX);
    if (!skb) {
        rtnl_set_sk_err(net, RTNLGRP_IPV6_PREFIX, -ENOBUFS);
        return;
    }
    if (inet6_fill_prefix(skb, idev, pinfo, event) < 0) {
        kfree_skb(skb);
        rtnl_set_sk_err(net, RTNLGRP_IPV6_PREFIX, -EMSGSIZE);
        return;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_IPV6_PREFIX, nullptr, GFP_ATOMIC_CTX);
}

// The on-link half of a prefix option: the prefix route follows the
// advertised valid lifetime (0 removes it).
void prefix_rcv_onlink(struct net_device *dev, const struct prefix_info *pinfo, u32 valid_lft)
{
    bool finite = valid_lft != ADDRCONF_INFINITE_LIFE;
    unsigned long rt_expires = (unsigned long)addrconf_lifetime_fixup(valid_lft) * HZ;
    struct rt6_info *rt = addrconf_get_prefix_route(&pinfo->prefix, pinfo->prefix_len, dev,
                                                    RTF_ADDRCONF | RTF_PREFIX_RT, RTF_GATEWAY | RTF_DEFAULT);
    if (rt) {
        if (valid_lft == 0) {
            ip6_del_rt(rt);
            return;
        }
        if (finite)
            rt6_set_expires(rt, jiffies + rt_expires);
        else
            rt6_clean_expires(rt);
        ip6_rt_put(rt);
        return;
    }
    if (!valid_lft)
        return;
    u32 flags = RTF_ADDRCONF | RTF_PREFIX_RT;
    unsigned long expires = 0;
    if (finite) {
        flags |= RTF_EXPIRES;
        expires = (unsigned long)jiffies_to_clock_t(rt_expires);
    }
    addrconf_prefix_route(&pinfo->prefix, pinfo->prefix_len, dev, expires, flags);
}

// The autonomous half: false when no address could be had for the prefix
// (no announcement of the prefix then).
bool prefix_rcv_autoconf(struct net_device *dev, struct inet6_dev *idev, const struct prefix_info *pinfo,
                         u32 valid_lft, u32 prefered_lft, bool sllao)
{
    struct net *net = dev_net(dev);
    if (pinfo->prefix_len != AUTOCONF_PREFIX_LEN) {
        if (net_ratelimit())
            pr_debug("IPv6: IPv6 addrconf: prefix with wrong length %d\n", pinfo->prefix_len);
        return false;
    }
    struct in6_addr addr;
    bool tokenized = false;
    memcpy(addr.s6_addr, pinfo->prefix.s6_addr, 8);
    read_lock_bh(&idev->lock);
    bool has_token = !ipv6_addr_any(&idev->token);
    if (has_token)
        memcpy(addr.s6_addr + 8, idev->token.s6_addr + 8, 8);
    read_unlock_bh(&idev->lock);
    if (has_token)
        tokenized = true;
    else if (ipv6_generate_eui64(addr.s6_addr + 8, dev) && ipv6_inherit_eui64(addr.s6_addr + 8, idev))
        return false;

    bool create = false;
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &addr, dev, 1);
    if (!ifp && valid_lft) {
        int max_addresses = idev->cnf.max_addresses;
        if (max_addresses && ipv6_count_addresses(idev) >= max_addresses)
            return false;
        u32 addr_flags = 0;
        if (idev->cnf.optimistic_dad && !net->ipv6.devconf_all->forwarding && sllao)
            addr_flags = IFA_F_OPTIMISTIC;
        ifp = ipv6_add_addr(idev, &addr, nullptr, AUTOCONF_PREFIX_LEN,
                            (int)(__ipv6_addr_type(&addr) & SCOPE_MASK), addr_flags, valid_lft, prefered_lft);
        if (IS_ERR(ifp))
            return false;
        spin_lock_bh(&ifp->lock);
        ifp->flags |= IFA_F_MANAGETEMPADDR;
        ifp->cstamp = jiffies;
        ifp->tokenized = tokenized;
        spin_unlock_bh(&ifp->lock);
        addrconf_dad_start(ifp);
        create = true;
    }
    if (!ifp)
        return true;

    spin_lock_bh(&ifp->lock);
    unsigned long now = jiffies;
    unsigned long elapsed = (now - ifp->tstamp) / HZ;
    u32 stored_lft = ifp->valid_lft > elapsed ? (u32)(ifp->valid_lft - elapsed) : 0;
    if (!create && stored_lft) {
        // Nobody shortens what an address has left below two hours.
        valid_lft = addrconf_refresh_valid(valid_lft, stored_lft);
        ifp->valid_lft = valid_lft;
        ifp->prefered_lft = prefered_lft;
        ifp->tstamp = now;
        u32 flags = ifp->flags;
        ifp->flags &= ~IFA_F_DEPRECATED;
        spin_unlock_bh(&ifp->lock);
        if (!(flags & IFA_F_TENTATIVE))
            ipv6_ifa_notify(0, ifp);
    } else {
        spin_unlock_bh(&ifp->lock);
    }
    manage_tempaddrs(idev, ifp, valid_lft, prefered_lft, create, now);
    in6_ifa_put(ifp);
    addrconf_verify();
    return true;
}

} // namespace

extern "C" {

int ipv6_generate_eui64(u8 *eui, struct net_device *dev)
{
    struct ipv6_ifid_hw hw = {};
    hw.type = dev->type;
    hw.addr = dev->dev_addr;
    hw.addr_len = dev->addr_len;
    hw.perm_addr = dev->perm_addr;
    hw.dev_id = dev->dev_id;
    hw.isatap = (dev->priv_flags & IFF_ISATAP) != 0;
    return ipv6_ifid_of(eui, &hw);
}

void addrconf_prefix_rcv(struct net_device *dev, u8 *opt, int len, bool sllao)
{
    auto *pinfo = reinterpret_cast<struct prefix_info *>(opt);
    if (len < (int)sizeof(struct prefix_info))
        return;
    unsigned int addr_type = __ipv6_addr_type(&pinfo->prefix);
    if (addr_type & (IN6T_MULTICAST | IN6T_LINKLOCAL))
        return;
    u32 valid_lft = ntohl(pinfo->valid);
    u32 prefered_lft = ntohl(pinfo->prefered);
    if (prefered_lft > valid_lft) {
        if (net_ratelimit())
            pr_warn("IPv6: addrconf: prefix option has invalid lifetime\n");
        return;
    }
    struct inet6_dev *idev = in6_dev_get(dev);
    if (!idev) {
        if (net_ratelimit())
            pr_debug("IPv6: addrconf: device %s not configured\n", dev->name);
        return;
    }
    if (pinfo->flags & PREFIX_INFO_ONLINK)
        prefix_rcv_onlink(dev, pinfo, valid_lft);
    if ((pinfo->flags & PREFIX_INFO_AUTOCONF) && idev->cnf.autoconf &&
        !prefix_rcv_autoconf(dev, idev, pinfo, valid_lft, prefered_lft, sllao)) {
        in6_dev_put(idev);
        return;
    }
    inet6_prefix_notify(RTM_NEWPREFIX, idev, pinfo);
    in6_dev_put(idev);
}

void __ipv6_regen_rndid(struct inet6_dev *idev) { ipv6_rndid_draw(idev->rndid, get_random_bytes); }

void ipv6_regen_rndid(unsigned long data)
{
    auto *idev = reinterpret_cast<struct inet6_dev *>(data);
    rcu_read_lock_bh();
    write_lock_bh(&idev->lock);
    if (!idev->dead) {
        __ipv6_regen_rndid(idev);
        // The identifier is due again when the first temporary address
        // made from it must be replaced.
        unsigned long now = jiffies;
        unsigned long expires = now + (unsigned long)idev->cnf.temp_prefered_lft * HZ -
                                (unsigned long)idev->cnf.regen_max_retry * (unsigned long)idev->cnf.dad_transmits *
                                    (unsigned long)NEIGH_VAR(idev->nd_parms, RETRANS_TIME) -
                                (unsigned long)idev->cnf.max_desync_factor * HZ;
        if (time_before(expires, now)) {
            pr_warn("IPv6: %s: too short regeneration interval; timer disabled for %s\n", "ipv6_regen_rndid",
                    idev->dev->name);
        } else if (!mod_timer(&idev->regen_timer, expires)) {
            in6_dev_hold(idev);
        }
    }
    write_unlock_bh(&idev->lock);
    rcu_read_unlock_bh();
    in6_dev_put(idev);
}

int ipv6_create_tempaddr(struct inet6_ifaddr *ifp, struct inet6_ifaddr *ift)
{
    struct inet6_dev *idev = ifp->idev;
    struct in6_addr addr;
    u8 in_use[8];
    bool have_in_use = false;
    unsigned long now = jiffies;

    write_lock_bh(&idev->lock);
    if (ift) {
        spin_lock_bh(&ift->lock);
        memcpy(in_use, ift->addr.s6_addr + 8, 8);
        spin_unlock_bh(&ift->lock);
        have_in_use = true;
    }
    for (;;) {
        in6_dev_hold(idev);
        if (idev->cnf.use_tempaddr <= 0) {
            write_unlock_bh(&idev->lock);
            pr_info("IPv6: %s: use_tempaddr is disabled\n", "ipv6_create_tempaddr");
            in6_dev_put(idev);
            return -1;
        }
        spin_lock_bh(&ifp->lock);
        if (ifp->regen_count++ >= idev->cnf.regen_max_retry) {
            idev->cnf.use_tempaddr = -1;
            spin_unlock_bh(&ifp->lock);
            write_unlock_bh(&idev->lock);
            pr_warn("IPv6: %s: regeneration time exceeded - disabled temporary address support\n",
                    "ipv6_create_tempaddr");
            in6_dev_put(idev);
            return -1;
        }
        in6_ifa_hold(ifp);
        memcpy(addr.s6_addr, ifp->addr.s6_addr, 8);
        // Never the identifier of the address being replaced.
        if (have_in_use && !memcmp(idev->rndid, in_use, 8))
            __ipv6_regen_rndid(idev);
        memcpy(addr.s6_addr + 8, idev->rndid, 8);
        unsigned long age = (now - ifp->tstamp) / HZ;
        u32 tmp_valid_lft = (u32)idev->cnf.temp_valid_lft + (u32)age;
        if (ifp->valid_lft < tmp_valid_lft)
            tmp_valid_lft = ifp->valid_lft;
        u32 tmp_prefered_lft = (u32)idev->cnf.temp_prefered_lft + (u32)age - (u32)idev->cnf.max_desync_factor;
        if (ifp->prefered_lft < tmp_prefered_lft)
            tmp_prefered_lft = ifp->prefered_lft;
        int tmp_plen = (int)ifp->prefix_len;
        unsigned long tmp_tstamp = ifp->tstamp;
        bool optimistic = ifp->flags & IFA_F_OPTIMISTIC;
        spin_unlock_bh(&ifp->lock);
        unsigned long regen_advance = (unsigned long)idev->cnf.regen_max_retry *
                                      (unsigned long)idev->cnf.dad_transmits *
                                      (unsigned long)NEIGH_VAR(idev->nd_parms, RETRANS_TIME) / HZ;
        write_unlock_bh(&idev->lock);

        // An address that would be replaced as soon as it is made is not
        // worth making.
        if (tmp_prefered_lft <= regen_advance + addrconf_age(now, tmp_tstamp)) {
            in6_ifa_put(ifp);
            in6_dev_put(idev);
            return -1;
        }

        u32 addr_flags = IFA_F_TEMPORARY | (optimistic ? IFA_F_OPTIMISTIC : 0);
        struct inet6_ifaddr *tmp = ipv6_add_addr(idev, &addr, nullptr, tmp_plen,
                                                 (int)(__ipv6_addr_type(&addr) & SCOPE_MASK), addr_flags,
                                                 tmp_valid_lft, tmp_prefered_lft);
        if (IS_ERR(tmp)) {
            in6_ifa_put(ifp);
            in6_dev_put(idev);
            pr_info("IPv6: %s: retry temporary address regeneration\n", "ipv6_create_tempaddr");
            memcpy(in_use, addr.s6_addr + 8, 8);
            have_in_use = true;
            write_lock_bh(&idev->lock);
            continue;
        }
        spin_lock_bh(&tmp->lock);
        tmp->ifpub = ifp; // keeps the reference taken above
        tmp->cstamp = now;
        tmp->tstamp = tmp_tstamp;
        spin_unlock_bh(&tmp->lock);
        addrconf_dad_start(tmp);
        in6_ifa_put(tmp);
        in6_dev_put(idev);
        return 0;
    }
}

void manage_tempaddrs(struct inet6_dev *idev, struct inet6_ifaddr *ifp, u32 valid_lft, u32 prefered_lft,
                      bool create, unsigned long now)
{
    read_lock_bh(&idev->lock);
    struct inet6_ifaddr *ift;
    list_for_each_entry(ift, &idev->tempaddr_list, tmp_list) {
        if (ift->ifpub != ifp)
            continue;
        // A temporary address never outlives its own caps, counted from
        // its creation, nor its public address.
        long age = (long)((now - ift->cstamp) / HZ);
        long max_valid = idev->cnf.temp_valid_lft - age;
        long max_prefered = idev->cnf.temp_prefered_lft - idev->cnf.max_desync_factor - age;
        if (max_valid < 0)
            max_valid = 0;
        if (max_prefered < 0)
            max_prefered = 0;
        if (valid_lft > (u32)max_valid)
            valid_lft = (u32)max_valid;
        if (prefered_lft > (u32)max_prefered)
            prefered_lft = (u32)max_prefered;

        spin_lock(&ift->lock);
        u32 flags = ift->flags;
        ift->valid_lft = valid_lft;
        ift->prefered_lft = prefered_lft;
        ift->tstamp = now;
        if (prefered_lft > 0)
            ift->flags &= ~IFA_F_DEPRECATED;
        spin_unlock(&ift->lock);
        if (!(flags & IFA_F_TENTATIVE))
            ipv6_ifa_notify(0, ift);
    }
    bool make = (create || list_empty(&idev->tempaddr_list)) && idev->cnf.use_tempaddr > 0;
    read_unlock_bh(&idev->lock);
    if (make)
        ipv6_create_tempaddr(ifp, nullptr);
}

} // extern "C"
