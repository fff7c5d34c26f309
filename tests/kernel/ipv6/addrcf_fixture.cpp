// The address-configuration suites' device helpers (addrcf_fixture.h).
#include "addrcf_fixture.h"

#include "mld_fixture.h"

namespace addrcffx {

// The address's flags and detection state, or false when the device does
// not have it.
bool addr_state(struct net_device *dev, const struct in6_addr &addr, u32 *flags, int *state)
{
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), &addr, dev, 1);
    if (!ifp)
        return false;
    spin_lock_bh(&ifp->lock);
    *flags = ifp->flags;
    spin_unlock_bh(&ifp->lock);
    if (state)
        *state = READ_ONCE(ifp->state);
    in6_ifa_put(ifp);
    return true;
}

bool confirmed(struct net_device *dev, const struct in6_addr &addr)
{
    u32 flags = 0;
    return addr_state(dev, addr, &flags) && !(flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED));
}

// Deletes every address of the device (its prefix routes with them).
void strip_addresses(struct net_device *dev)
{
    rtnl_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    while (idev) {
        read_lock_bh(&idev->lock);
        struct inet6_ifaddr *ifp = nullptr;
        if (!list_empty(&idev->addr_list)) {
            ifp = list_first_entry(&idev->addr_list, struct inet6_ifaddr, if_list);
            in6_ifa_hold(ifp);
        }
        read_unlock_bh(&idev->lock);
        if (!ifp)
            break;
        ipv6_del_addr(ifp);
    }
    rtnl_unlock();
}

// An up test device that sends nothing of its own accord: no detection,
// no router solicitation; its link-local address confirmed.
struct net_device *quiet_device(ktest *t)
{
    struct net_device *dev;
    {
        dflt_guard g;
        g->accept_dad = 0;
        g->rtr_solicits = 0;
        // The listener reports of its solicited-node group still go out,
        // and are repeated: a tick apart, so that they are over at once.
        g->mldv1_unsolicited_report_interval = 1;
        g->mldv2_unsolicited_report_interval = 1;
        dev = ethfx::up_device6(t);
    }
    if (!dev)
        return nullptr;
    const struct in6_addr ll = link_local_of(dev);
    KT_EXPECT(t, ethfx::wait_for([&] { return confirmed(dev, ll); }));
    struct inet6_dev *idev = __in6_dev_get(dev);
    KT_EXPECT(t, ethfx::wait_for([&] { return !idev || mldfx::reports_idle(idev); }));
    ethfx::drain(dev);
    return dev;
}

// An up test device without any address.
struct net_device *bare_device(ktest *t)
{
    struct net_device *dev = quiet_device(t);
    if (dev)
        strip_addresses(dev);
    return dev;
}

} // namespace addrcffx
