// The IPv6 neighbour table: `nd_tbl` over the protocol-neutral engine of
// net/core/neighbour.cpp, its entry constructor and operation tables, the
// link-layer mapping of multicast addresses, proxy entries and the device
// events, and each namespace's control socket.  The messages themselves
// are built in ndisc_send.cpp and received in ndisc_rcv.cpp.
#include <tovix/addrconf.h>
#include <tovix/addrconf_msg.h>
#include <tovix/errno.h>
#include <tovix/if_inet6.h>
#include <tovix/ip6_fib.h>
#include <tovix/ipv6.h>
#include <tovix/ndisc.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/notifier.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/if_arp.h>

#include "addrconf_internal.h"
#include "ndisc_internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

u32 ndisc_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
    return ndisc_hashfn(pkey, dev, hash_rnd);
}

// The packet that waited for the entry goes back to its route's owner as
// a link failure.
void ndisc_error_report(struct neighbour *, struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    if (dst && dst->ops && dst->ops->link_failure)
        dst->ops->link_failure(skb);
    kfree_skb(skb);
}

const struct neigh_ops ndisc_generic_ops = {
    .family = AF_INET6,
    .solicit = ndisc_solicit,
    .error_report = ndisc_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

const struct neigh_ops ndisc_hh_ops = {
    .family = AF_INET6,
    .solicit = ndisc_solicit,
    .error_report = ndisc_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
};

const struct neigh_ops ndisc_direct_ops = {
    .family = AF_INET6,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

int ndisc_constructor(struct neighbour *neigh)
{
    const struct in6_addr *addr = (const struct in6_addr *)&neigh->primary_key;
    struct net_device *dev = neigh->dev;
    rcu_read_lock();
    struct inet6_dev *in6_dev = __in6_dev_get(dev);
    if (!in6_dev) {
        rcu_read_unlock();
        return -EINVAL;
    }
    struct neigh_parms *parms = in6_dev->nd_parms;
    neigh_parms_put(neigh->parms);
    neigh->parms = neigh_parms_clone(parms);
    rcu_read_unlock();

    bool is_multicast = ipv6_addr_is_multicast(addr);
    neigh->type = is_multicast ? RTN_MULTICAST : RTN_UNICAST;
    if (!dev->header_ops) {
        neigh->nud_state = NUD_NOARP;
        neigh->ops = &ndisc_direct_ops;
        neigh->output = neigh_direct_output;
        return 0;
    }
    if (is_multicast) {
        neigh->nud_state = NUD_NOARP;
        ndisc_mc_map(addr, (char *)neigh->ha, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
        if (dev->flags & IFF_LOOPBACK)
            neigh->type = RTN_LOCAL;
    } else if (dev->flags & IFF_POINTOPOINT) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->broadcast, dev->addr_len);
    }
    neigh->ops = dev->header_ops->cache ? &ndisc_hh_ops : &ndisc_generic_ops;
    neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
    return 0;
}

// A proxied address's solicitations go to its solicited-node group.
int pndisc_constructor(struct pneigh_entry *n)
{
    const struct in6_addr *addr = (const struct in6_addr *)&n->key;
    struct net_device *dev = n->dev;
    if (!dev || !__in6_dev_get(dev))
        return -EINVAL;
    struct in6_addr maddr;
    addrconf_addr_solict_mult(addr, &maddr);
    ipv6_dev_mc_inc(dev, &maddr);
    return 0;
}

void pndisc_destructor(struct pneigh_entry *n)
{
    const struct in6_addr *addr = (const struct in6_addr *)&n->key;
    struct net_device *dev = n->dev;
    if (!dev || !__in6_dev_get(dev))
        return;
    struct in6_addr maddr;
    addrconf_addr_solict_mult(addr, &maddr);
    ipv6_dev_mc_dec(dev, &maddr);
}

int ndisc_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    struct net *net = dev_net(dev);
    switch (event) {
    case NETDEV_EVT_CHANGEADDR: {
        neigh_changeaddr(&nd_tbl, dev);
        fib6_run_gc(0, net, false);
        struct inet6_dev *idev = in6_dev_get(dev);
        if (idev) {
            if (idev->cnf.ndisc_notify)
                ndisc_send_unsol_na(dev);
            in6_dev_put(idev);
        }
        break;
    }
    case NETDEV_EVT_DOWN:
        neigh_ifdown(&nd_tbl, dev);
        fib6_run_gc(0, net, false);
        break;
    case NETDEV_EVT_NOTIFY_PEERS:
        ndisc_send_unsol_na(dev);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

struct notifier_block ndisc_netdev_notifier = {
    .notifier_call = ndisc_netdev_event,
};

// A namespace's proxy entries and control socket go with it.
void ndisc_net_exit(struct net *net)
{
    pneigh_net_flush(&nd_tbl, net);
    ndisc_ctl_sock_exit(net);
}

struct pernet_operations ndisc_net_ops = {
    .init = ndisc_ctl_sock_init,
    .exit = ndisc_net_exit,
};

} // namespace

extern "C" {

struct neigh_table nd_tbl = {
    .family = AF_INET6,
    .entry_size = 0,
    .key_len = (int)sizeof(struct in6_addr),
    .hash = ndisc_hash,
    .constructor = ndisc_constructor,
    .pconstructor = pndisc_constructor,
    .pdestructor = pndisc_destructor,
    .proxy_redo = pndisc_redo,
    .id = "ndisc_cache",
    .parms =
        {
            .tbl = &nd_tbl,
            .reachable_time = 30 * HZ,
            .data =
                {
                    [NEIGH_VAR_MCAST_PROBES] = 3,
                    [NEIGH_VAR_UCAST_PROBES] = 3,
                    [NEIGH_VAR_APP_PROBES] = 0,
                    [NEIGH_VAR_RETRANS_TIME] = 1 * HZ,
                    [NEIGH_VAR_BASE_REACHABLE_TIME] = 30 * HZ,
                    [NEIGH_VAR_DELAY_PROBE_TIME] = 5 * HZ,
                    [NEIGH_VAR_GC_STALETIME] = 60 * HZ,
                    [NEIGH_VAR_QUEUE_LEN_BYTES] = 64 * 1024,
                    [NEIGH_VAR_PROXY_QLEN] = 64,
                    [NEIGH_VAR_ANYCAST_DELAY] = 1 * HZ,
                    [NEIGH_VAR_PROXY_DELAY] = (8 * HZ) / 10,
                    [NEIGH_VAR_LOCKTIME] = 0,
                },
        },
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

int ndisc_mc_map(const struct in6_addr *addr, char *buf, struct net_device *dev, int dir)
{
    switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_IEEE802:
    case ARPHRD_FDDI:
        buf[0] = 0x33;
        buf[1] = 0x33;
        memcpy(buf + 2, &addr->s6_addr32[3], 4);
        return 0;
    case ARPHRD_ARCNET:
        buf[0] = 0;
        return 0;
    case ARPHRD_INFINIBAND: {
        const u8 *b = dev->broadcast;
        buf[0] = 0;
        buf[1] = (char)0xff;
        buf[2] = (char)0xff;
        buf[3] = (char)0xff;
        buf[4] = (char)0xff;
        buf[5] = (char)(0x10 | (b[5] & 0x0f));
        buf[6] = 0x60;
        buf[7] = 0x1b;
        buf[8] = (char)b[8];
        buf[9] = (char)b[9];
        memcpy(buf + 10, addr->s6_addr + 6, 10);
        return 0;
    }
    case ARPHRD_IPGRE: {
        const u8 *b = dev->broadcast;
        if (b[0] | b[1] | b[2] | b[3]) {
            memcpy(buf, b, 4);
            return 0;
        }
        if (ipv6_addr_v4mapped(addr)) {
            memcpy(buf, &addr->s6_addr32[3], 4);
            return 0;
        }
        return -EINVAL;
    }
    default:
        if (dir) {
            memcpy(buf, dev->broadcast, dev->addr_len);
            return 0;
        }
    }
    return -EINVAL;
}

int ndisc_init(void)
{
    int err = register_pernet_subsys(&ndisc_net_ops);
    if (err)
        return err;
    neigh_table_init(&nd_tbl);
    // net/ipv6/neigh/default: the parameters new devices start from.
    err = neigh_sysctl_register(nullptr, &nd_tbl.parms, ndisc_ifinfo_sysctl_change);
    if (err) {
        neigh_table_clear(&nd_tbl);
        unregister_pernet_subsys(&ndisc_net_ops);
        return err;
    }
    return 0;
}

int ndisc_late_init(void) { return register_netdevice_notifier(&ndisc_netdev_notifier); }

void ndisc_late_cleanup(void) { unregister_netdevice_notifier(&ndisc_netdev_notifier); }

void ndisc_cleanup(void)
{
    neigh_sysctl_unregister(&nd_tbl.parms);
    neigh_table_clear(&nd_tbl);
    unregister_pernet_subsys(&ndisc_net_ops);
}

} // extern "C"
