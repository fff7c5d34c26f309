// ARP (RFC 826): the IPv4 neighbour table, its probes, the receive rules
// with replies, proxying and learning, the administrative requests and
// /proc/net/arp.
//
// Receive processing runs in softirq context under RCU; probes run from
// the neighbour timer or the sender's context with the entry unlocked;
// the administrative requests hold the RTNL.
#include <tovix/arp.h>
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/inetdevice.h>
#include <tovix/ip.h>
#include <tovix/ip_fib.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/notifier.h>
#include <tovix/proc_fs.h>
#include <tovix/route.h>
#include <tovix/rtnetlink.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>
#include <tovix/snmp.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>
#include <tovix/vsprintf.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/sockios.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

u16 be16(u16 v) { return __builtin_bswap16(v); }
u32 be32(u32 v) { return __builtin_bswap32(v); }

bool addr_is_multicast(__be32 addr) { return (be32(addr) & 0xf0000000u) == 0xe0000000u; }
bool addr_is_loopback(__be32 addr) { return (be32(addr) & 0xff000000u) == 0x7f000000u; }

u32 arp_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
    return arp_hashfn(*(const u32 *)pkey, dev, hash_rnd[0]);
}

int arp_constructor(struct neighbour *neigh);
void arp_solicit(struct neighbour *neigh, struct sk_buff *skb);
void arp_error_report(struct neighbour *neigh, struct sk_buff *skb);
void parp_redo(struct sk_buff *skb);

const struct neigh_ops arp_generic_ops = {
    .family = AF_INET,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

const struct neigh_ops arp_hh_ops = {
    .family = AF_INET,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
};

const struct neigh_ops arp_direct_ops = {
    .family = AF_INET,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

const struct neigh_ops arp_broken_ops = {
    .family = AF_INET,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_compat_output,
    .connected_output = neigh_compat_output,
};

int arp_mc_map_any(__be32 addr, u8 *haddr, struct net_device *dev, int dir)
{
    switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
    case ARPHRD_IEEE802: {
        u32 a = be32(addr);
        haddr[0] = 0x01;
        haddr[1] = 0x00;
        haddr[2] = 0x5e;
        haddr[3] = (u8)((a >> 16) & 0x7f);
        haddr[4] = (u8)(a >> 8);
        haddr[5] = (u8)a;
        return 0;
    }
    case ARPHRD_INFINIBAND: {
        const u8 *b = dev->broadcast;
        haddr[0] = 0;
        haddr[1] = 0xff;
        haddr[2] = 0xff;
        haddr[3] = 0xff;
        haddr[4] = 0xff;
        haddr[5] = (u8)(0x10 | (b[5] & 0x0f));
        haddr[6] = 0x40;
        haddr[7] = 0x1b;
        haddr[8] = b[8];
        haddr[9] = b[9];
        for (int i = 10; i < 16; i++)
            haddr[i] = 0;
        memcpy(haddr + 16, &addr, 4);
        haddr[16] &= 0x0f;
        return 0;
    }
    case ARPHRD_IPGRE: {
        const u8 *b = dev->broadcast;
        if (b[0] | b[1] | b[2] | b[3])
            memcpy(haddr, b, 4);
        else
            memcpy(haddr, &addr, 4);
        return 0;
    }
    default:
        if (dir) {
            memcpy(haddr, dev->broadcast, dev->addr_len);
            return 0;
        }
    }
    return -EINVAL;
}

int arp_constructor(struct neighbour *neigh)
{
    __be32 addr = *(__be32 *)neigh->primary_key;
    struct net_device *dev = neigh->dev;
    rcu_read_lock();
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return -EINVAL;
    }
    neigh->type = (u8)inet_addr_type(dev_net(dev), addr);
    struct neigh_parms *parms = in_dev->arp_parms;
    if (parms) {
        neigh_parms_put(neigh->parms);
        neigh->parms = neigh_parms_clone(parms);
    }
    rcu_read_unlock();

    if (!dev->header_ops) {
        neigh->nud_state = NUD_NOARP;
        neigh->ops = &arp_direct_ops;
        neigh->output = neigh_direct_output;
        return 0;
    }
    if (dev->type == ARPHRD_NETROM || dev->type == ARPHRD_AX25 || dev->type == ARPHRD_ROSE) {
        neigh->ops = &arp_broken_ops;
        neigh->output = neigh->ops->output;
        return 0;
    }
    if (neigh->type == RTN_MULTICAST) {
        neigh->nud_state = NUD_NOARP;
        arp_mc_map(addr, neigh->ha, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
    } else if (neigh->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->broadcast, dev->addr_len);
    }
    if (dev->header_ops->cache)
        neigh->ops = &arp_hh_ops;
    else
        neigh->ops = &arp_generic_ops;
    if (neigh->nud_state & NUD_VALID)
        neigh->output = neigh->ops->connected_output;
    else
        neigh->output = neigh->ops->output;
    return 0;
}

void arp_error_report(struct neighbour *, struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    if (dst && dst->ops && dst->ops->link_failure)
        dst->ops->link_failure(skb);
    kfree_skb(skb);
}

void arp_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
    __be32 saddr = 0;
    u8 dst_ha[MAX_ADDR_LEN_NEIGH];
    u8 *dst_hw = nullptr;
    struct net_device *dev = neigh->dev;
    __be32 target = *(__be32 *)neigh->primary_key;
    int probes = atomic_read(&neigh->probes);

    rcu_read_lock();
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return;
    }
    switch (IN_DEV_ARP_ANNOUNCE(in_dev)) {
    default:
    case 0:
        if (skb && inet_addr_type(dev_net(dev), ip_hdr(skb)->saddr) == RTN_LOCAL)
            saddr = ip_hdr(skb)->saddr;
        break;
    case 1:
        if (!skb)
            break;
        saddr = ip_hdr(skb)->saddr;
        if (inet_addr_type(dev_net(dev), saddr) == RTN_LOCAL) {
            // Only a source on a subnet of this device that holds the target.
            if (inet_addr_onlink(in_dev, target, saddr))
                break;
        }
        saddr = 0;
        break;
    case 2:
        break;
    }
    rcu_read_unlock();
    if (!saddr)
        saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);

    int ucast = NEIGH_VAR(neigh->parms, UCAST_PROBES);
    int app = NEIGH_VAR(neigh->parms, APP_PROBES);
    if (probes < ucast) {
        if (!(neigh->nud_state & NUD_VALID))
            pr_debug("arp: trying to ucast probe in NUD_INVALID\n");
        neigh_ha_snapshot((char *)dst_ha, neigh, dev);
        dst_hw = dst_ha;
    } else if (probes < ucast + app) {
        neigh_app_ns(neigh);
        return;
    }
    arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, nullptr);
}

// Whether `arp_ignore` keeps this host silent for a request.
int arp_ignore(struct in_device *in_dev, __be32 sip, __be32 tip)
{
    struct net *net = dev_net(in_dev->dev);
    int scope;
    switch (IN_DEV_ARP_IGNORE(in_dev)) {
    case 0:
        return 0;
    case 1:
        sip = 0;
        scope = RT_SCOPE_HOST;
        break;
    case 2:
        scope = RT_SCOPE_HOST;
        break;
    case 3:
        sip = 0;
        scope = RT_SCOPE_LINK;
        in_dev = nullptr;
        break;
    case 8:
        return 1;
    default:
        return 0;
    }
    return !inet_confirm_addr(net, in_dev, sip, tip, scope);
}

int arp_filter(__be32 sip, __be32 tip, struct net_device *dev)
{
    struct net *net = dev_net(dev);
    struct flowi4 fl4 = {};
    fl4.daddr = sip;
    fl4.saddr = tip;
    struct rtable *rt = ip_route_output_key(net, &fl4);
    if (IS_ERR(rt))
        return 1;
    int flag = 0;
    if (rt->dst.dev != dev) {
        NET_INC_STATS_BH(net, TOVIX_MIB_ARPFILTER);
        flag = 1;
    }
    ip_rt_put(rt);
    return flag;
}

bool arp_fwd_proxy(struct in_device *in_dev, struct net_device *dev, struct rtable *rt)
{
    if (rt->dst.dev == dev)
        return false;
    if (!IN_DEV_PROXY_ARP(in_dev))
        return false;
    int imi = IN_DEV_MEDIUM_ID(in_dev);
    if (imi == 0)
        return true;
    if (imi == -1)
        return false;
    struct in_device *out_dev = __in_dev_get_rcu(rt->dst.dev);
    int omi = out_dev ? IN_DEV_MEDIUM_ID(out_dev) : 0;
    return out_dev && omi != imi && omi != -1;
}

bool arp_fwd_pvlan(struct in_device *in_dev, struct net_device *dev, struct rtable *rt, __be32 sip, __be32 tip)
{
    if (rt->dst.dev != dev)
        return false;
    if (sip == tip)
        return false;
    return IN_DEV_PROXY_ARP_PVLAN(in_dev) != 0;
}

bool arp_fwd(struct in_device *in_dev, struct net_device *dev, struct rtable *rt, __be32 sip, __be32 tip)
{
    return arp_fwd_proxy(in_dev, dev, rt) || arp_fwd_pvlan(in_dev, dev, rt, sip, tip);
}

int arp_process(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    struct arphdr *arp;
    unsigned char *arp_ptr;
    unsigned char *sha;
    __be32 sip, tip;
    u16 dev_type = dev->type;
    int addr_type;
    struct neighbour *n;
    struct net *net = dev_net(dev);

    if (!in_dev)
        goto out;
    arp = arp_hdr(skb);
    switch (dev_type) {
    default:
        if (arp->ar_pro != be16(ETH_P_IP) || be16(arp->ar_hrd) != dev_type)
            goto out;
        break;
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
    case ARPHRD_IEEE802:
        if ((arp->ar_hrd != be16(ARPHRD_ETHER) && arp->ar_hrd != be16(ARPHRD_IEEE802)) ||
            arp->ar_pro != be16(ETH_P_IP))
            goto out;
        break;
    case ARPHRD_AX25:
        if (arp->ar_pro != be16(AX25_P_IP) || arp->ar_hrd != be16(ARPHRD_AX25))
            goto out;
        break;
    case ARPHRD_NETROM:
        if (arp->ar_pro != be16(AX25_P_IP) || arp->ar_hrd != be16(ARPHRD_NETROM))
            goto out;
        break;
    }
    if (arp->ar_op != be16(ARPOP_REPLY) && arp->ar_op != be16(ARPOP_REQUEST))
        goto out;

    arp_ptr = (unsigned char *)(arp + 1);
    sha = arp_ptr;
    arp_ptr += dev->addr_len;
    memcpy(&sip, arp_ptr, 4);
    arp_ptr += 4;
    if (dev_type != ARPHRD_IEEE1394)
        arp_ptr += dev->addr_len;
    memcpy(&tip, arp_ptr, 4);

    if (addr_is_multicast(tip) || (!IN_DEV_ROUTE_LOCALNET(in_dev) && addr_is_loopback(tip)))
        goto out;
    // No station owns a group address (RFC 1812, 3.3.2): answering it or
    // learning it would hand this host's traffic for the sender to every
    // station of the link.
    if ((dev_type == ARPHRD_ETHER || dev_type == ARPHRD_FDDI || dev_type == ARPHRD_IEEE802) &&
        is_multicast_ether_addr(sha))
        goto out;
    if (dev_type == ARPHRD_DLCI)
        sha = dev->broadcast;

    // Duplicate-address probe: answered, nothing learned.
    if (sip == 0) {
        if (arp->ar_op == be16(ARPOP_REQUEST) && inet_addr_type(net, tip) == RTN_LOCAL &&
            !arp_ignore(in_dev, sip, tip))
            arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
        goto out;
    }

    if (arp->ar_op == be16(ARPOP_REQUEST) && ip_route_input_noref(skb, tip, sip, 0, dev) == 0) {
        struct rtable *rt = skb_rtable(skb);
        addr_type = rt->rt_type;
        if (addr_type == RTN_LOCAL) {
            int dont_send = arp_ignore(in_dev, sip, tip);
            if (!dont_send && IN_DEV_ARPFILTER(in_dev))
                dont_send = arp_filter(sip, tip, dev);
            if (!dont_send) {
                n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
                if (n) {
                    arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
                    neigh_release(n);
                }
            }
            goto out;
        } else if (IN_DEV_FORWARD(in_dev)) {
            if (addr_type == RTN_UNICAST &&
                (arp_fwd(in_dev, dev, rt, sip, tip) ||
                 (rt->dst.dev != dev && pneigh_lookup(&arp_tbl, net, &tip, dev, 0)))) {
                n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
                if (n)
                    neigh_release(n);
                if ((NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) || skb->pkt_type == PACKET_HOST ||
                    NEIGH_VAR(in_dev->arp_parms, PROXY_DELAY) == 0) {
                    arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
                } else {
                    pneigh_enqueue(&arp_tbl, in_dev->arp_parms, skb);
                    return 0;
                }
                goto out;
            }
        }
    }

    // Table update.
    n = __neigh_lookup(&arp_tbl, &sip, dev, 0);
    if (IN_DEV_ARP_ACCEPT(in_dev)) {
        // Gratuitous requests and unsolicited replies may create an entry.
        if (!n && (arp->ar_op == be16(ARPOP_REPLY) || (arp->ar_op == be16(ARPOP_REQUEST) && tip == sip)) &&
            inet_addr_type(net, sip) == RTN_UNICAST)
            n = __neigh_lookup(&arp_tbl, &sip, dev, 1);
    }
    if (n) {
        u8 state = NUD_REACHABLE;
        // A request, or a reply not for this host, is only hearsay.
        if (arp->ar_op != be16(ARPOP_REPLY) || skb->pkt_type != PACKET_HOST)
            state = NUD_STALE;
        bool override = time_after(jiffies, n->updated + (unsigned long)NEIGH_VAR(n->parms, LOCKTIME));
        neigh_update(n, sha, state, override ? NEIGH_UPDATE_F_OVERRIDE : 0);
        neigh_release(n);
    }
out:
    consume_skb(skb);
    return 0;
}

void parp_redo(struct sk_buff *skb) { arp_process(skb); }

int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
    const struct arphdr *arp;
    if (dev->flags & IFF_NOARP || skb->pkt_type == PACKET_OTHERHOST || skb->pkt_type == PACKET_LOOPBACK)
        goto freeskb;
    skb = skb_share_check(skb, GFP_ATOMIC_CTX);
    if (!skb)
        goto out_of_mem;
    if (!pskb_may_pull(skb, (unsigned int)arp_hdr_len(dev)))
        goto freeskb;
    skb_reset_network_header(skb);
    arp = arp_hdr(skb);
    if (arp->ar_hln != dev->addr_len || arp->ar_pln != 4)
        goto freeskb;
    memset(NEIGH_CB(skb), 0, sizeof(struct neighbour_cb));
    rcu_read_lock();
    ZK_HOOK(ZKPROTO_ARP, ZK_ARP_IN, skb, dev, nullptr, arp_process);
    rcu_read_unlock();
    return 0;
freeskb:
    kfree_skb(skb);
out_of_mem:
    return 0;
}

struct packet_type arp_packet_type = {
    .type = 0x0608, // ETH_P_ARP in network order
    .func = arp_rcv,
};

// ---- administrative requests

int arp_req_set_proxy(struct net *net, struct net_device *dev, int on)
{
    if (!dev) {
        IPV4_DEVCONF_ALL(net, PROXY_ARP) = on;
        return 0;
    }
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (in_dev) {
        IN_DEV_CONF_SET(in_dev, PROXY_ARP, on);
        return 0;
    }
    return -ENXIO;
}

int arp_req_set_public(struct net *net, struct arpreq *r, struct net_device *dev)
{
    __be32 ip = ((struct sockaddr_in *)&r->arp_pa)->sin_addr.s_addr;
    __be32 mask = ((struct sockaddr_in *)&r->arp_netmask)->sin_addr.s_addr;
    if (mask && mask != 0xffffffffu)
        return -EINVAL;
    if (!dev && (r->arp_flags & ATF_COM)) {
        dev = dev_getbyhwaddr_rcu(net, r->arp_ha.sa_family, r->arp_ha.sa_data);
        if (!dev)
            return -ENODEV;
    }
    if (mask) {
        if (!pneigh_lookup(&arp_tbl, net, &ip, dev, 1))
            return -ENOBUFS;
        return 0;
    }
    return arp_req_set_proxy(net, dev, 1);
}

// The device a route to `ip` leaves through, for requests naming none.
int arp_dev_by_route(struct net *net, __be32 ip, struct net_device **devp)
{
    struct flowi4 fl4 = {};
    fl4.daddr = ip;
    fl4.flowi4_tos = RTO_ONLINK;
    struct rtable *rt = ip_route_output_key(net, &fl4);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    *devp = rt->dst.dev;
    ip_rt_put(rt);
    if (!*devp)
        return -EINVAL;
    return 0;
}

int arp_req_set(struct net *net, struct arpreq *r, struct net_device *dev)
{
    if (r->arp_flags & ATF_PUBL)
        return arp_req_set_public(net, r, dev);
    __be32 ip = ((struct sockaddr_in *)&r->arp_pa)->sin_addr.s_addr;
    if (r->arp_flags & ATF_PERM)
        r->arp_flags |= ATF_COM;
    if (!dev) {
        int err = arp_dev_by_route(net, ip, &dev);
        if (err)
            return err;
    }
    switch (dev->type) {
    case ARPHRD_FDDI:
        if (r->arp_ha.sa_family != ARPHRD_FDDI && r->arp_ha.sa_family != ARPHRD_ETHER &&
            r->arp_ha.sa_family != ARPHRD_IEEE802)
            return -EINVAL;
        break;
    default:
        if (r->arp_ha.sa_family != dev->type)
            return -EINVAL;
        break;
    }
    struct neighbour *neigh = __neigh_lookup_errno(&arp_tbl, &ip, dev);
    if (IS_ERR(neigh))
        return (int)PTR_ERR(neigh);
    u8 state = NUD_STALE;
    if (r->arp_flags & ATF_PERM)
        state = NUD_PERMANENT;
    int err = neigh_update(neigh, (r->arp_flags & ATF_COM) ? (const u8 *)r->arp_ha.sa_data : nullptr, state,
                           NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(neigh);
    return err;
}

unsigned int arp_state_to_flags(struct neighbour *neigh)
{
    if (neigh->nud_state & NUD_PERMANENT)
        return ATF_PERM | ATF_COM;
    if (neigh->nud_state & NUD_VALID)
        return ATF_COM;
    return 0;
}

int arp_req_get(struct arpreq *r, struct net_device *dev)
{
    __be32 ip = ((struct sockaddr_in *)&r->arp_pa)->sin_addr.s_addr;
    struct neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
    if (!neigh)
        return -ENXIO;
    read_lock_bh(&neigh->lock);
    // sa_data holds 14 bytes; longer hardware addresses are cut there
    // rather than spilling over the rest of the record.
    memcpy(r->arp_ha.sa_data, neigh->ha, dev->addr_len < sizeof(r->arp_ha.sa_data) ? dev->addr_len
                                                                                     : sizeof(r->arp_ha.sa_data));
    r->arp_flags = (int)arp_state_to_flags(neigh);
    read_unlock_bh(&neigh->lock);
    r->arp_ha.sa_family = dev->type;
    strlcpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
    neigh_release(neigh);
    return 0;
}

int arp_invalidate(struct net_device *dev, __be32 ip)
{
    struct neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
    int err = -ENXIO;
    if (neigh) {
        if (neigh->nud_state & ~NUD_NOARP)
            err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
        neigh_release(neigh);
    }
    return err;
}

int arp_req_delete_public(struct net *net, struct arpreq *r, struct net_device *dev)
{
    __be32 ip = ((struct sockaddr_in *)&r->arp_pa)->sin_addr.s_addr;
    __be32 mask = ((struct sockaddr_in *)&r->arp_netmask)->sin_addr.s_addr;
    if (mask == 0xffffffffu)
        return pneigh_delete(&arp_tbl, net, &ip, dev);
    if (mask)
        return -EINVAL;
    return arp_req_set_proxy(net, dev, 0);
}

int arp_req_delete(struct net *net, struct arpreq *r, struct net_device *dev)
{
    if (r->arp_flags & ATF_PUBL)
        return arp_req_delete_public(net, r, dev);
    __be32 ip = ((struct sockaddr_in *)&r->arp_pa)->sin_addr.s_addr;
    if (!dev) {
        int err = arp_dev_by_route(net, ip, &dev);
        if (err)
            return err;
    }
    return arp_invalidate(dev, ip);
}

// ---- device events

int arp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    switch (event) {
    case NETDEV_EVT_CHANGEADDR:
        neigh_changeaddr(&arp_tbl, dev);
        rt_cache_flush(dev_net(dev));
        break;
    case NETDEV_EVT_CHANGE: {
        struct netdev_notifier_change_info *change_info = (struct netdev_notifier_change_info *)ptr;
        if (change_info->flags_changed & IFF_NOARP)
            neigh_changeaddr(&arp_tbl, dev);
        break;
    }
    default:
        break;
    }
    return NOTIFY_DONE;
}

struct notifier_block arp_netdev_notifier = {
    .notifier_call = arp_netdev_event,
};

// ---- /proc/net/arp

constexpr int HBUFFERLEN = 30;

void arp_format_neigh_entry(struct seq_file *seq, struct neighbour *n)
{
    char hbuffer[HBUFFERLEN];
    int k, j;
    char tbuf[16];
    struct net_device *dev = n->dev;
    int hatype = dev->type;
    read_lock(&n->lock);
    if (hatype == ARPHRD_AX25 || hatype == ARPHRD_NETROM) {
        // Call sign: six shifted characters, then the SSID.
        k = 0;
        for (int i = 0; i < 6; i++) {
            char c = (char)(n->ha[i] >> 1);
            if (c != ' ')
                hbuffer[k++] = c;
        }
        k += snprintf(hbuffer + k, sizeof(hbuffer) - k, "-%d", (n->ha[6] >> 1) & 0x0f);
        hbuffer[k] = 0;
    } else {
        static const char hex[] = "0123456789abcdef";
        for (k = 0, j = 0; k < HBUFFERLEN - 3 && j < dev->addr_len; j++) {
            hbuffer[k++] = hex[(n->ha[j] >> 4) & 15];
            hbuffer[k++] = hex[n->ha[j] & 15];
            hbuffer[k++] = ':';
        }
        if (k != 0)
            --k;
        hbuffer[k] = 0;
    }
    u8 ip[4];
    memcpy(ip, n->primary_key, 4);
    snprintf(tbuf, sizeof(tbuf), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, hatype, arp_state_to_flags(n), hbuffer,
               dev->name);
    read_unlock(&n->lock);
}

void arp_format_pneigh_entry(struct seq_file *seq, struct pneigh_entry *n)
{
    struct net_device *dev = n->dev;
    int hatype = dev ? dev->type : 0;
    char tbuf[16];
    snprintf(tbuf, sizeof(tbuf), "%u.%u.%u.%u", n->key[0], n->key[1], n->key[2], n->key[3]);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, hatype, ATF_PUBL | ATF_PERM,
               "00:00:00:00:00:00", dev ? dev->name : "*");
}

int arp_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
    } else {
        struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_data;
        if (state->flags & NEIGH_SEQ_IS_PNEIGH)
            arp_format_pneigh_entry(seq, (struct pneigh_entry *)v);
        else
            arp_format_neigh_entry(seq, (struct neighbour *)v);
    }
    return 0;
}

void *arp_seq_start(struct seq_file *seq, loff_t *pos)
{
    // No NOARP entries: they are computed, not learned.
    return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

const struct seq_operations arp_seq_ops = {
    .start = arp_seq_start,
    .stop = neigh_seq_stop,
    .next = neigh_seq_next,
    .show = arp_seq_show,
};

int arp_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &arp_seq_ops, sizeof(struct neigh_seq_state));
}

const struct file_operations arp_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = arp_seq_open,
    .release = seq_release_net,
};

int arp_net_init(struct net *net)
{
    if (!proc_create("arp", 0444, net->proc_net, &arp_seq_fops))
        return -ENOMEM;
    return 0;
}

void arp_net_exit(struct net *net)
{
    remove_proc_entry("arp", net->proc_net);
    pneigh_net_flush(&arp_tbl, net);
}

struct pernet_operations arp_net_ops = {
    .init = arp_net_init,
    .exit = arp_net_exit,
};

} // namespace

extern "C" {

struct neigh_table arp_tbl = {
    .family = AF_INET,
    .key_len = 4,
    .hash = arp_hash,
    .constructor = arp_constructor,
    .proxy_redo = parp_redo,
    .id = "arp_cache",
    .parms =
        {
            .tbl = &arp_tbl,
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
                    [NEIGH_VAR_LOCKTIME] = 1 * HZ,
                },
        },
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir)
{
    return arp_mc_map_any(addr, haddr, dev, dir);
}

struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
                           const unsigned char *dest_hw, const unsigned char *src_hw,
                           const unsigned char *target_hw)
{
    int hlen = (int)(((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16);
    int tlen = dev->needed_tailroom;
    struct sk_buff *skb = alloc_skb((unsigned int)(arp_hdr_len(dev) + hlen + tlen), GFP_ATOMIC_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, hlen);
    skb_reset_network_header(skb);
    struct arphdr *arp = (struct arphdr *)skb_put(skb, (unsigned int)arp_hdr_len(dev));
    skb->dev = dev;
    skb->protocol = be16(ETH_P_ARP);
    if (!src_hw)
        src_hw = dev->dev_addr;
    if (!dest_hw)
        dest_hw = dev->broadcast;
    if (dev_hard_header(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
        kfree_skb(skb);
        return nullptr;
    }
    switch (dev->type) {
    default:
        arp->ar_hrd = be16(dev->type);
        arp->ar_pro = be16(ETH_P_IP);
        break;
    case ARPHRD_AX25:
        arp->ar_hrd = be16(ARPHRD_AX25);
        arp->ar_pro = be16(AX25_P_IP);
        break;
    case ARPHRD_NETROM:
        arp->ar_hrd = be16(ARPHRD_NETROM);
        arp->ar_pro = be16(AX25_P_IP);
        break;
    case ARPHRD_FDDI:
        arp->ar_hrd = be16(ARPHRD_ETHER);
        arp->ar_pro = be16(ETH_P_IP);
        break;
    }
    arp->ar_hln = (unsigned char)dev->addr_len;
    arp->ar_pln = 4;
    arp->ar_op = be16((u16)type);
    unsigned char *arp_ptr = (unsigned char *)(arp + 1);
    memcpy(arp_ptr, src_hw, dev->addr_len);
    arp_ptr += dev->addr_len;
    memcpy(arp_ptr, &src_ip, 4);
    arp_ptr += 4;
    if (dev->type != ARPHRD_IEEE1394) {
        if (target_hw)
            memcpy(arp_ptr, target_hw, dev->addr_len);
        else
            memset(arp_ptr, 0, dev->addr_len);
        arp_ptr += dev->addr_len;
    }
    memcpy(arp_ptr, &dest_ip, 4);
    return skb;
}

void arp_xmit(struct sk_buff *skb)
{
    ZK_HOOK(ZKPROTO_ARP, ZK_ARP_OUT, skb, nullptr, skb->dev, dev_queue_xmit);
}

void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
              const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw)
{
    if (dev->flags & IFF_NOARP)
        return;
    struct sk_buff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
    if (!skb)
        return;
    arp_xmit(skb);
}

int arp_find(unsigned char *haddr, struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    if (!skb_dst(skb)) {
        pr_debug("arp: arp_find is called with dst==NULL\n");
        kfree_skb(skb);
        return 1;
    }
    struct rtable *rt = skb_rtable(skb);
    __be32 paddr = rt_nexthop(rt, ip_hdr(skb)->daddr);
    switch (inet_addr_type(dev_net(dev), paddr)) {
    case RTN_LOCAL:
        pr_debug("arp: arp called for own IP address\n");
        memcpy(haddr, dev->dev_addr, dev->addr_len);
        return 0;
    case RTN_MULTICAST:
        arp_mc_map(paddr, haddr, dev, 1);
        return 0;
    case RTN_BROADCAST:
        memcpy(haddr, dev->broadcast, dev->addr_len);
        return 0;
    default:
        break;
    }
    struct neighbour *n = __neigh_lookup(&arp_tbl, &paddr, dev, 1);
    if (!n) {
        kfree_skb(skb);
        return 1;
    }
    n->used = jiffies;
    if ((n->nud_state & NUD_VALID) || neigh_event_send(n, skb) == 0) {
        neigh_ha_snapshot((char *)haddr, n, dev);
        neigh_release(n);
        return 0;
    }
    neigh_release(n);
    return 1;
}

int arp_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
    int err;
    struct arpreq r;
    struct net_device *dev = nullptr;
    switch (cmd) {
    case SIOCDARP:
    case SIOCSARP:
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case SIOCGARP:
        if (copy_from_user(&r, arg, sizeof(struct arpreq)))
            return -EFAULT;
        break;
    default:
        return -EINVAL;
    }
    if (r.arp_pa.sa_family != AF_INET)
        return -EPFNOSUPPORT;
    if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
        return -EINVAL;
    if (!(r.arp_flags & ATF_NETMASK))
        ((struct sockaddr_in *)&r.arp_netmask)->sin_addr.s_addr = 0xffffffffu;
    rtnl_lock();
    if (r.arp_dev[0]) {
        r.arp_dev[sizeof(r.arp_dev) - 1] = 0;
        err = -ENODEV;
        dev = __dev_get_by_name(net, r.arp_dev);
        if (!dev)
            goto out;
        if (!r.arp_ha.sa_family)
            r.arp_ha.sa_family = dev->type;
        err = -EINVAL;
        if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type)
            goto out;
    } else if (cmd == SIOCGARP) {
        err = -ENODEV;
        goto out;
    }
    switch (cmd) {
    case SIOCDARP:
        err = arp_req_delete(net, &r, dev);
        break;
    case SIOCSARP:
        err = arp_req_set(net, &r, dev);
        break;
    case SIOCGARP:
        err = arp_req_get(&r, dev);
        break;
    }
out:
    rtnl_unlock();
    if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof(r)))
        err = -EFAULT;
    return err;
}

void arp_ifdown(struct net_device *dev) { neigh_ifdown(&arp_tbl, dev); }

void arp_init(void)
{
    neigh_table_init(&arp_tbl);
    dev_add_pack(&arp_packet_type);
    register_pernet_subsys(&arp_net_ops);
    neigh_sysctl_register(nullptr, &arp_tbl.parms, nullptr);
    register_netdevice_notifier(&arp_netdev_notifier);
}

} // extern "C"
