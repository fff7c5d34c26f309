// Multicast listener discovery as the address records reach it.  The
// listener state comes later: until then no device joins a group, so no
// membership is counted, no report is sent and every group test answers
// "not joined".
#include <tovix/addrconf.h>
#include <tovix/if_inet6.h>
#include <tovix/not_built.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>

#include "addrconf_internal.h"

extern "C" {

void ipv6_mc_init_dev(struct inet6_dev *idev)
{
    // The lock and timers exist so that the record's teardown finds them
    // in a known state; nothing arms the timers.
    spin_lock_init(&idev->mc_lock);
    init_timer(&idev->mc_gq_timer);
    init_timer(&idev->mc_ifc_timer);
    init_timer(&idev->mc_dad_timer);
}

void ipv6_mc_up(struct inet6_dev *) {}
void ipv6_mc_down(struct inet6_dev *) {}
void ipv6_mc_destroy_dev(struct inet6_dev *) {}

int ipv6_dev_mc_inc(struct net_device *, const struct in6_addr *)
{
    NOT_BUILT("IPv6 addresses, neighbour discovery, MLD and multicast routing: MLD (no group joined)");
    return 0;
}

int ipv6_dev_mc_dec(struct net_device *, const struct in6_addr *)
{
    NOT_BUILT("IPv6 addresses, neighbour discovery, MLD and multicast routing: MLD (no group joined, none to leave)");
    return 0;
}

void addrconf_leave_solict(struct inet6_dev *idev, const struct in6_addr *addr)
{
    if (idev->dev->flags & (IFF_LOOPBACK | IFF_NOARP))
        return;
    struct in6_addr maddr;
    addrconf_addr_solict_mult(addr, &maddr);
    ipv6_dev_mc_dec(idev->dev, &maddr);
}

bool ipv6_chk_mcast_addr(struct net_device *, const struct in6_addr *, const struct in6_addr *)
{
    NOT_BUILT("IPv6 addresses, neighbour discovery, MLD and multicast routing: "
              "MLD (no group joined, ipv6_chk_mcast_addr false)");
    return false;
}

} // extern "C"
