// What the address code asks of routing, ARP and multicast, in one place.
#include "devinet_internal.h"

#include <tovix/arp.h>
#include <tovix/igmp.h>
#include <tovix/ip_fib.h>
#include <tovix/neighbour.h>
#include <tovix/route.h>
#include <uapi/tovix/if_arp.h>
#include <uapi/tovix/if_ether.h>

void devinet_fib_add_ifaddr(struct in_ifaddr *ifa)
{
    fib_add_ifaddr(ifa);
}

void devinet_fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *prim)
{
    fib_del_ifaddr(ifa, prim);
}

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

void devinet_rt_cache_flush(struct net *net)
{
    rt_cache_flush(net);
}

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

void devinet_arp_ifdown(struct net_device *dev)
{
    arp_ifdown(dev);
}

void devinet_arp_announce(struct net_device *dev, __be32 addr)
{
    arp_send(ARPOP_REQUEST, ETH_P_ARP, addr, dev, addr, nullptr, dev->dev_addr, nullptr);
}

void devinet_mc_init_dev(struct in_device *in_dev)
{
    ip_mc_init_dev(in_dev);
}
void devinet_mc_up(struct in_device *in_dev)
{
    ip_mc_up(in_dev);
}
void devinet_mc_down(struct in_device *in_dev)
{
    ip_mc_down(in_dev);
}
void devinet_mc_destroy_dev(struct in_device *in_dev)
{
    ip_mc_destroy_dev(in_dev);
}
void devinet_mc_unmap(struct in_device *in_dev)
{
    ip_mc_unmap(in_dev);
}
void devinet_mc_remap(struct in_device *in_dev)
{
    ip_mc_remap(in_dev);
}
