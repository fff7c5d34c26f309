// Duplicate address detection and router solicitation.
//
// Every new address starts tentative in predetection; its `dad_work`
// (on "ipv6_addrconf", under the RTNL) joins the solicited-node group,
// waits a random part of `rtr_solicit_delay`, sends `dad_transmits`
// solicitations from :: a retransmit time apart and confirms the address
// when no duplicate answered.  A duplicate seen by neighbour discovery
// moves the address to the error state and the work ends detection there.
// The first confirmed link-local address starts the solicitation of
// routers: at once, then every `rtr_solicit_interval` up to
// `rtr_solicits`, stopped by an advertisement.
//
// Locks: `state_lock` alone; otherwise the record's lock before the
// address's lock.  The work and the timer hold a reference on what they
// serve while pending.
#include <tovix/addrconf.h>
#include <tovix/if_inet6.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/jiffies.h>
#include <tovix/mld.h>
#include <tovix/ndisc.h>
#include <tovix/neighbour.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/rtnetlink.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/rtnetlink.h>

#include "addrconf_internal.h"


using namespace addrconf;

namespace {

const struct in6_addr in6addr_any_ = IN6ADDR_ANY_INIT;
const struct in6_addr allrouters = IN6ADDR_LINKLOCAL_ALLROUTERS_INIT;

void send_ns(struct net_device *dev, const struct in6_addr *solicit, const struct in6_addr *daddr)
{
    ndisc_send_ns(dev, nullptr, solicit, daddr, &in6addr_any_);
}

void send_rs(struct net_device *dev, const struct in6_addr *saddr) { ndisc_send_rs(dev, saddr, &allrouters); }

void addrconf_dad_completed(struct inet6_ifaddr *ifp);

// Ends detection: a permanent address stays configured but unusable, a
// temporary one makes way for a replacement, any other goes.  Consumes
// one reference.
void addrconf_dad_stop(struct inet6_ifaddr *ifp, int dad_failed)
{
    if (ifp->flags & IFA_F_PERMANENT) {
        spin_lock_bh(&ifp->lock);
        addrconf_del_dad_work(ifp);
        ifp->flags |= IFA_F_TENTATIVE;
        if (dad_failed)
            ifp->flags |= IFA_F_DADFAILED;
        spin_unlock_bh(&ifp->lock);
        if (dad_failed)
            ipv6_ifa_notify(0, ifp);
        in6_ifa_put(ifp);
        return;
    }
    if (ifp->flags & IFA_F_TEMPORARY) {
        spin_lock_bh(&ifp->lock);
        struct inet6_ifaddr *ifpub = ifp->ifpub;
        if (ifpub)
            in6_ifa_hold(ifpub);
        spin_unlock_bh(&ifp->lock);
        if (ifpub) {
            ipv6_create_tempaddr(ifpub, ifp);
            in6_ifa_put(ifpub);
        }
    }
    ipv6_del_addr(ifp);
}

// Predetection became detection: confirm at once where no detection is
// due, wait for the link where it is not ready, else start probing.
void addrconf_dad_begin(struct inet6_ifaddr *ifp)
{
    struct inet6_dev *idev = ifp->idev;
    struct net_device *dev = idev->dev;

    addrconf_join_solict(dev, &ifp->addr);
    prandom_seed(ifp->addr.s6_addr32[3]);

    read_lock_bh(&idev->lock);
    spin_lock(&ifp->lock);
    if (ifp->state == INET6_IFADDR_STATE_DEAD) {
        spin_unlock(&ifp->lock);
        read_unlock_bh(&idev->lock);
        return;
    }
    if ((dev->flags & (IFF_LOOPBACK | IFF_NOARP)) || idev->cnf.accept_dad < 1 ||
        !(ifp->flags & IFA_F_TENTATIVE) || (ifp->flags & IFA_F_NODAD)) {
        ifp->flags &= ~(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED);
        spin_unlock(&ifp->lock);
        read_unlock_bh(&idev->lock);
        addrconf_dad_completed(ifp);
        return;
    }
    if (!(idev->if_flags & IF_READY)) {
        spin_unlock(&ifp->lock);
        read_unlock_bh(&idev->lock);
        // A permanent address waits tentative for the link; the kick of
        // the device's up event restarts it.
        in6_ifa_hold(ifp);
        addrconf_dad_stop(ifp, 0);
        return;
    }
    bool optimistic = ifp->flags & IFA_F_OPTIMISTIC;
    addrconf_dad_kick(ifp);
    spin_unlock(&ifp->lock);
    read_unlock_bh(&idev->lock);
    // An optimistic address is usable while it is checked: its host route
    // goes in now (the work that probes cannot run before we return).
    if (optimistic && ifp->rt && !ifp->rt->rt6i_node)
        ip6_ins_rt(ifp->rt);
}

// With the record read-locked: no other link-local address of the device
// is confirmed and permanent.
bool ipv6_lonely_lladdr(struct inet6_ifaddr *ifp)
{
    if (ifp->scope != IFA_LINK)
        return false;
    struct inet6_ifaddr *ifa;
    list_for_each_entry_reverse(ifa, &ifp->idev->addr_list, if_list) {
        if (ifa->scope > IFA_LINK)
            break;
        if (ifa != ifp && ifa->scope == IFA_LINK &&
            (ifa->flags & (IFA_F_PERMANENT | IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED)) ==
                IFA_F_PERMANENT)
            return false;
    }
    return true;
}

void addrconf_dad_completed(struct inet6_ifaddr *ifp)
{
    struct inet6_dev *idev = ifp->idev;
    struct net_device *dev = idev->dev;

    addrconf_del_dad_work(ifp);
    ipv6_ifa_notify(RTM_NEWADDR, ifp);

    read_lock_bh(&idev->lock);
    bool lonely = ipv6_lonely_lladdr(ifp);
    bool solicit = lonely && ipv6_accept_ra(idev) && idev->cnf.rtr_solicits > 0 && !(dev->flags & IFF_LOOPBACK);
    read_unlock_bh(&idev->lock);

    // Reports made during detection left from ::; now they have a source.
    if (lonely)
        ipv6_mc_dad_complete(idev);
    if (!solicit)
        return;
    struct in6_addr lladdr;
    if (ipv6_get_lladdr(dev, &lladdr, IFA_F_TENTATIVE))
        return;
    send_rs(dev, &lladdr);
    write_lock_bh(&idev->lock);
    spin_lock(&ifp->lock);
    idev->rs_probes = 1;
    idev->if_flags |= IF_RS_SENT;
    addrconf_mod_rs_timer(idev, (unsigned long)idev->cnf.rtr_solicit_interval);
    spin_unlock(&ifp->lock);
    write_unlock_bh(&idev->lock);
}

// Detection became postdetection; false when it was in another state
// (a duplicate or a deletion got there first).
bool addrconf_dad_end(struct inet6_ifaddr *ifp)
{
    bool ended = false;
    spin_lock_bh(&ifp->state_lock);
    if (ifp->state == INET6_IFADDR_STATE_DAD) {
        ifp->state = INET6_IFADDR_STATE_POSTDAD;
        ended = true;
    }
    spin_unlock_bh(&ifp->state_lock);
    return ended;
}

} // namespace

namespace addrconf {

void addrconf_mod_dad_work(struct inet6_ifaddr *ifp, unsigned long delay)
{
    in6_ifa_hold(ifp);
    if (mod_delayed_work(addrconf_wq, &ifp->dad_work, delay))
        in6_ifa_put(ifp);
}

void addrconf_del_dad_work(struct inet6_ifaddr *ifp)
{
    if (cancel_delayed_work(&ifp->dad_work))
        __in6_ifa_put(ifp);
}

void addrconf_dad_kick(struct inet6_ifaddr *ifp)
{
    unsigned long delay = 0;
    if (!(ifp->flags & IFA_F_OPTIMISTIC)) {
        int bound = ifp->idev->cnf.rtr_solicit_delay;
        delay = prandom_u32() % (unsigned long)(bound > 0 ? bound : 1);
    }
    ifp->dad_probes = (u8)ifp->idev->cnf.dad_transmits;
    addrconf_mod_dad_work(ifp, delay);
}

void addrconf_dad_run(struct inet6_dev *idev)
{
    read_lock_bh(&idev->lock);
    struct inet6_ifaddr *ifp;
    list_for_each_entry(ifp, &idev->addr_list, if_list) {
        spin_lock(&ifp->lock);
        if ((ifp->flags & IFA_F_TENTATIVE) && ifp->state == INET6_IFADDR_STATE_DAD)
            addrconf_dad_kick(ifp);
        spin_unlock(&ifp->lock);
    }
    read_unlock_bh(&idev->lock);
}

void addrconf_dad_work(struct work_struct *w)
{
    struct inet6_ifaddr *ifp = container_of(to_delayed_work(w), struct inet6_ifaddr, dad_work);
    struct inet6_dev *idev = ifp->idev;
    enum { DAD_PROCESS, DAD_BEGIN, DAD_ABORT } action = DAD_PROCESS;

    rtnl_lock();
    spin_lock_bh(&ifp->state_lock);
    if (ifp->state == INET6_IFADDR_STATE_PREDAD) {
        ifp->state = INET6_IFADDR_STATE_DAD;
        action = DAD_BEGIN;
    } else if (ifp->state == INET6_IFADDR_STATE_ERRDAD) {
        ifp->state = INET6_IFADDR_STATE_POSTDAD;
        action = DAD_ABORT;
    }
    spin_unlock_bh(&ifp->state_lock);

    if (action == DAD_BEGIN) {
        addrconf_dad_begin(ifp);
        goto out;
    }
    if (action == DAD_ABORT) {
        in6_ifa_hold(ifp);
        addrconf_dad_stop(ifp, 1);
        goto out;
    }

    if (!ifp->dad_probes && !addrconf_dad_end(ifp))
        goto out;

    write_lock_bh(&idev->lock);
    if (idev->dead || !(idev->if_flags & IF_READY)) {
        write_unlock_bh(&idev->lock);
        goto out;
    }
    spin_lock(&ifp->lock);
    if (ifp->state == INET6_IFADDR_STATE_DEAD) {
        spin_unlock(&ifp->lock);
        write_unlock_bh(&idev->lock);
        goto out;
    }
    if (ifp->dad_probes == 0) {
        // Nobody answered: the address is ours.
        ifp->flags &= ~(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED);
        spin_unlock(&ifp->lock);
        write_unlock_bh(&idev->lock);
        addrconf_dad_completed(ifp);
        goto out;
    }
    ifp->dad_probes--;
    addrconf_mod_dad_work(ifp, (unsigned long)NEIGH_VAR(idev->nd_parms, RETRANS_TIME));
    spin_unlock(&ifp->lock);
    write_unlock_bh(&idev->lock);
    {
        struct in6_addr mcaddr;
        addrconf_addr_solict_mult(&ifp->addr, &mcaddr);
        send_ns(idev->dev, &ifp->addr, &mcaddr);
    }
out:
    in6_ifa_put(ifp);
    rtnl_unlock();
}

} // namespace addrconf

extern "C" {

bool ipv6_accept_ra(const struct inet6_dev *idev)
{
    return idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra != 0;
}

void addrconf_dad_start(struct inet6_ifaddr *ifp)
{
    bool begin = false;
    spin_lock_bh(&ifp->state_lock);
    if (ifp->state != INET6_IFADDR_STATE_DEAD) {
        ifp->state = INET6_IFADDR_STATE_PREDAD;
        begin = true;
    }
    spin_unlock_bh(&ifp->state_lock);
    if (begin)
        addrconf_mod_dad_work(ifp, 0);
}

void addrconf_dad_failure(struct inet6_ifaddr *ifp)
{
    struct inet6_dev *idev = ifp->idev;
    struct net_device *dev = idev->dev;

    spin_lock_bh(&ifp->state_lock);
    if (ifp->state != INET6_IFADDR_STATE_DAD) {
        spin_unlock_bh(&ifp->state_lock);
        in6_ifa_put(ifp);
        return;
    }
    ifp->state = INET6_IFADDR_STATE_POSTDAD;
    spin_unlock_bh(&ifp->state_lock);

    if (net_ratelimit())
        pr_info("IPv6: %s: IPv6 duplicate address %pI6c detected!\n", dev->name, &ifp->addr);

    // A duplicate of the address the hardware itself gives: the link is
    // not one IPv6 can be used on.
    if (idev->cnf.accept_dad > 1 && !idev->cnf.disable_ipv6) {
        struct in6_addr hw_ll = {};
        hw_ll.s6_addr[0] = 0xfe;
        hw_ll.s6_addr[1] = 0x80;
        if (!ipv6_generate_eui64(hw_ll.s6_addr + 8, dev) && ipv6_addr_equal(&ifp->addr, &hw_ll)) {
            WRITE_ONCE(idev->cnf.disable_ipv6, 1);
            pr_info("IPv6: %s: IPv6 being disabled!\n", dev->name);
        }
    }

    spin_lock_bh(&ifp->state_lock);
    ifp->state = INET6_IFADDR_STATE_ERRDAD;
    spin_unlock_bh(&ifp->state_lock);
    addrconf_mod_dad_work(ifp, 0);
    in6_ifa_put(ifp);
}

void addrconf_join_solict(struct net_device *dev, const struct in6_addr *addr)
{
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP))
        return;
    struct in6_addr maddr;
    addrconf_addr_solict_mult(addr, &maddr);
    ipv6_dev_mc_inc(dev, &maddr);
}

void addrconf_leave_solict(struct inet6_dev *idev, const struct in6_addr *addr)
{
    if (idev->dev->flags & (IFF_LOOPBACK | IFF_NOARP))
        return;
    struct in6_addr maddr;
    addrconf_addr_solict_mult(addr, &maddr);
    __ipv6_dev_mc_dec(idev, &maddr);
}

void addrconf_mod_rs_timer(struct inet6_dev *idev, unsigned long when)
{
    if (!mod_timer(&idev->rs_timer, jiffies + when))
        in6_dev_hold(idev);
}

void addrconf_rs_timer(unsigned long data)
{
    auto *idev = reinterpret_cast<struct inet6_dev *>(data);
    struct net_device *dev = idev->dev;
    struct in6_addr lladdr;

    write_lock(&idev->lock);
    if (idev->dead || !(idev->if_flags & IF_READY) || !ipv6_accept_ra(idev) || (idev->if_flags & IF_RA_RCVD))
        goto out;
    if (idev->rs_probes++ < idev->cnf.rtr_solicits) {
        write_unlock(&idev->lock);
        if (ipv6_get_lladdr(dev, &lladdr, IFA_F_TENTATIVE))
            goto put;
        send_rs(dev, &lladdr);
        write_lock(&idev->lock);
        // After the last one, a short wait for late answers.
        addrconf_mod_rs_timer(idev, (unsigned long)(idev->rs_probes == idev->cnf.rtr_solicits
                                                        ? idev->cnf.rtr_solicit_delay
                                                        : idev->cnf.rtr_solicit_interval));
    } else {
        pr_debug("IPv6: %s: no IPv6 routers present\n", dev->name);
    }
out:
    write_unlock(&idev->lock);
put:
    in6_dev_put(idev);
}

} // extern "C"
