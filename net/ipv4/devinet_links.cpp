// What the address code asks of routing, ARP and multicast, in one place.
//
// Those areas land beside this one; until each is linked in, its entry
// points are weak references and the step it would take is skipped (no
// routes follow an address, a device has no ARP parameters, no groups).
#include "devinet_internal.h"

struct neigh_table;
struct neigh_parms;

extern "C" {
__attribute__((weak)) void fib_add_ifaddr(struct in_ifaddr *ifa);
__attribute__((weak)) void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *prim);
__attribute__((weak)) void rt_cache_flush(struct net *net);
__attribute__((weak)) extern struct neigh_table arp_tbl;
__attribute__((weak)) struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl);
__attribute__((weak)) void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms);
__attribute__((weak)) void arp_ifdown(struct net_device *dev);
__attribute__((weak)) void ip_mc_init_dev(struct in_device *in_dev);
__attribute__((weak)) void ip_mc_up(struct in_device *in_dev);
__attribute__((weak)) void ip_mc_down(struct in_device *in_dev);
__attribute__((weak)) void ip_mc_destroy_dev(struct in_device *in_dev);
__attribute__((weak)) void ip_mc_unmap(struct in_device *in_dev);
__attribute__((weak)) void ip_mc_remap(struct in_device *in_dev);
}

void devinet_fib_add_ifaddr(struct in_ifaddr *ifa)
{
    if (fib_add_ifaddr)
        fib_add_ifaddr(ifa);
}

void devinet_fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *prim)
{
    if (fib_del_ifaddr)
        fib_del_ifaddr(ifa, prim);
}

struct net_device *devinet_local_table_dev(struct net *, __be32)
{
    return nullptr;
}

void devinet_rt_cache_flush(struct net *net)
{
    if (rt_cache_flush)
        rt_cache_flush(net);
}

bool devinet_arp_parms_alloc(struct in_device *in_dev)
{
    if (!neigh_parms_alloc || !&arp_tbl)
        return true;
    in_dev->arp_parms = neigh_parms_alloc(in_dev->dev, &arp_tbl);
    return in_dev->arp_parms != nullptr;
}

void devinet_arp_parms_release(struct in_device *in_dev)
{
    if (in_dev->arp_parms && neigh_parms_release)
        neigh_parms_release(&arp_tbl, in_dev->arp_parms);
    in_dev->arp_parms = nullptr;
}

void devinet_arp_parms_setall(struct in_device *) {}
int devinet_arp_sysctl_register(struct in_device *) { return 0; }
void devinet_arp_sysctl_unregister(struct in_device *) {}

void devinet_arp_ifdown(struct net_device *dev)
{
    if (arp_ifdown)
        arp_ifdown(dev);
}

void devinet_arp_announce(struct net_device *, __be32) {}

void devinet_mc_init_dev(struct in_device *in_dev)
{
    if (ip_mc_init_dev)
        ip_mc_init_dev(in_dev);
}
void devinet_mc_up(struct in_device *in_dev)
{
    if (ip_mc_up)
        ip_mc_up(in_dev);
}
void devinet_mc_down(struct in_device *in_dev)
{
    if (ip_mc_down)
        ip_mc_down(in_dev);
}
void devinet_mc_destroy_dev(struct in_device *in_dev)
{
    if (ip_mc_destroy_dev)
        ip_mc_destroy_dev(in_dev);
}
void devinet_mc_unmap(struct in_device *in_dev)
{
    if (ip_mc_unmap)
        ip_mc_unmap(in_dev);
}
void devinet_mc_remap(struct in_device *in_dev)
{
    if (ip_mc_remap)
        ip_mc_remap(in_dev);
}
