// IPv4 routes: output resolution, the nexthop slots that keep resolved
// routes, the uncached list, and start-up of everything routing needs.
// Input resolution lives in route_input.cpp, exceptions, dst operations
// and the route query in route_ops.cpp.  See include/tovix/route.h for
// the caching contract.
#include "route_internal.h"

#include <tovix/errno.h>
#include <tovix/igmp.h>
#include <tovix/init.h>
#include <tovix/inet_sock.h>
#include <tovix/inetpeer.h>
#include <tovix/rtnetlink.h>
#include <tovix/sock.h>
#include <tovix/ip.h>
#include <tovix/mroute.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/random.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/xfrm.h>

DEFINE_PER_CPU(struct rt_cache_stat, rt_cache_stat);

extern "C" struct rt_cache_stat *rt_cache_stat_cpu(int cpu) { return per_cpu_ptr(&rt_cache_stat, cpu); }

extern "C" {
struct ip_rt_acct *ip_rt_acct;
}

namespace route_impl {
DEFINE_SPINLOCK(fnhe_lock);
} // namespace route_impl

namespace {

// Routes no nexthop slot holds: a device going away re-points them.
LIST_HEAD(rt_uncached_list);
DEFINE_SPINLOCK(rt_uncached_lock);

} // namespace

using namespace route_impl;

// ---- making and caching routes

extern "C" struct rtable *rt_dst_alloc(struct net_device *dev, bool nopolicy, bool noxfrm, bool will_cache)
{
    unsigned short flags = (nopolicy ? DST_NOPOLICY : 0) | (noxfrm ? DST_NOXFRM : 0) |
                           (will_cache ? 0 : (DST_HOST | DST_NOCACHE));
    auto *rt = static_cast<struct rtable *>(dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, flags));
    if (rt) {
        rt->rt_genid = 0;
        rt->rt_flags = 0;
        rt->rt_type = 0;
        rt->rt_is_input = 0;
        rt->rt_uses_gateway = 0;
        rt->rt_iif = 0;
        rt->rt_gateway = 0;
        rt->rt_pmtu = 0;
        INIT_LIST_HEAD(&rt->rt_uncached);
    }
    return rt;
}

extern "C" void dst_rcu_free(struct callback_head *head)
{
    struct dst_entry *dst = container_of(head, struct dst_entry, callback_head);
    dst_free(dst);
}

// Frees a route that left its slot, once readers that found it are gone.
void route_impl::rt_free(struct rtable *rt)
{
    call_rcu(&rt->dst.callback_head, dst_rcu_free);
}

extern "C" void rt_fibinfo_free(struct rtable **rtp)
{
    struct rtable *rt = *rtp;
    if (!rt)
        return;
    // The nexthop is already unreachable to readers: no grace period needed.
    dst_free(&rt->dst);
}

extern "C" void rt_fibinfo_free_cpus(struct rtable **rtp)
{
    if (!rtp)
        return;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct rtable *rt = *per_cpu_ptr(rtp, cpu);
        if (rt)
            dst_free(&rt->dst);
    }
}

extern "C" bool rt_cache_route(struct fib_nh *nh, struct rtable *rt)
{
    struct rtable **p = rt->rt_is_input ? &nh->nh_rth_input : this_cpu_ptr(nh->nh_pcpu_rth_output);
    struct rtable *orig = __atomic_load_n(p, __ATOMIC_ACQUIRE);
    struct rtable *expected = orig;
    if (__atomic_compare_exchange_n(p, &expected, rt, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        if (orig)
            rt_free(orig);
        return true;
    }
    return false;
}

extern "C" void rt_add_uncached_list(struct rtable *rt)
{
    spin_lock_bh(&rt_uncached_lock);
    list_add_tail(&rt->rt_uncached, &rt_uncached_list);
    spin_unlock_bh(&rt_uncached_lock);
}

void route_impl::ipv4_dst_destroy(struct dst_entry *dst)
{
    auto *rt = reinterpret_cast<struct rtable *>(dst);
    if (!list_empty(&rt->rt_uncached)) {
        spin_lock_bh(&rt_uncached_lock);
        list_del(&rt->rt_uncached);
        spin_unlock_bh(&rt_uncached_lock);
    }
}

extern "C" void rt_flush_dev(struct net_device *dev)
{
    if (list_empty(&rt_uncached_list))
        return;
    struct net *net = dev_net(dev);
    spin_lock_bh(&rt_uncached_lock);
    struct list_head *pos;
    list_for_each(pos, &rt_uncached_list) {
        struct rtable *rt = container_of(pos, struct rtable, rt_uncached);
        if (rt->dst.dev != dev)
            continue;
        rt->dst.dev = net->loopback_dev;
        dev_hold(rt->dst.dev);
        dev_put(dev);
    }
    spin_unlock_bh(&rt_uncached_lock);
}

extern "C" void rt_cache_flush(struct net *net) { rt_genid_bump_ipv4(net); }

extern "C" void ip_rt_multicast_event(struct in_device *in_dev) { rt_cache_flush(dev_net(in_dev->dev)); }

bool route_impl::rt_cache_valid(const struct rtable *rt)
{
    return rt && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK && !rt_is_expired(rt);
}

// ---- nexthop binding

namespace {

// Binds `rt` to the exception it was made for; false when the exception
// changed hands meanwhile (the route then stays uncached).
bool rt_bind_exception(struct rtable *rt, struct fib_nh_exception *fnhe, __be32 daddr)
{
    bool ret = false;
    spin_lock_bh(&fnhe_lock);
    if (daddr == fnhe->fnhe_daddr) {
        struct rtable **porig = rt_is_input_route(rt) ? &fnhe->fnhe_rth_input : &fnhe->fnhe_rth_output;
        struct rtable *orig = *porig;
        int genid = fnhe_genid(dev_net(rt->dst.dev));
        if (fnhe->fnhe_genid != genid) {
            fnhe->fnhe_genid = genid;
            fnhe->fnhe_gw = 0;
            fnhe->fnhe_pmtu = 0;
            fnhe->fnhe_expires = 0;
            fnhe_flush_routes(fnhe);
            orig = nullptr;
        }
        fill_route_from_fnhe(rt, fnhe);
        if (!fnhe->fnhe_gw && !rt->rt_gateway)
            rt->rt_gateway = daddr;
        if (!(rt->dst.flags & DST_NOCACHE)) {
            rcu_assign_pointer(*porig, rt);
            if (orig)
                rt_free(orig);
            ret = true;
        }
        fnhe->fnhe_stamp = jiffies;
    }
    spin_unlock_bh(&fnhe_lock);
    return ret;
}

void set_class_tag(struct rtable *rt, u32 tag)
{
    if (!(rt->dst.tclassid & 0xFFFF))
        rt->dst.tclassid |= tag & 0xFFFF;
    if (!(rt->dst.tclassid & 0xFFFF0000))
        rt->dst.tclassid |= tag & 0xFFFF0000;
}

} // namespace

extern "C" void rt_set_nexthop(struct rtable *rt, __be32 daddr, const struct fib_result *res,
                               struct fib_nh_exception *fnhe, struct fib_info *fi, u16 type, u32 itag)
{
    bool cached = false;
    (void)type;
    if (fi) {
        struct fib_nh *nh = &FIB_RES_NH(*res);
        if (nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK) {
            rt->rt_gateway = nh->nh_gw;
            rt->rt_uses_gateway = 1;
        }
        dst_init_metrics(&rt->dst, fi->fib_metrics, true);
        rt->dst.tclassid = nh->nh_tclassid;
        if (fnhe)
            cached = rt_bind_exception(rt, fnhe, daddr);
        else if (!(rt->dst.flags & DST_NOCACHE))
            cached = rt_cache_route(nh, rt);
        if (!cached) {
            // Output code takes rt_gateway as the neighbour address of any
            // uncached route, so it must be filled.
            rt->dst.flags |= DST_NOCACHE;
            if (!rt->rt_gateway)
                rt->rt_gateway = daddr;
            rt_add_uncached_list(rt);
        }
    } else {
        rt_add_uncached_list(rt);
    }
    set_class_tag(rt, res->tclassid);
    set_class_tag(rt, itag);
}

// ---- output resolution

namespace {

struct rtable *__mkroute_output(const struct fib_result *res, const struct flowi4 *fl4, int orig_oif,
                                struct net_device *dev_out, unsigned int flags)
{
    struct fib_info *fi = res->fi;
    struct fib_nh_exception *fnhe = nullptr;
    u16 type = res->type;
    bool do_cache = true;

    struct in_device *in_dev = __in_dev_get_rcu(dev_out);
    if (!in_dev)
        return (struct rtable *)ERR_PTR(-EINVAL);

    if (!IN_DEV_NET_ROUTE_LOCALNET(in_dev, dev_net(dev_out)) && ipv4_is_loopback(fl4->saddr) &&
        !(dev_out->flags & IFF_LOOPBACK))
        return (struct rtable *)ERR_PTR(-EINVAL);

    if (ipv4_is_lbcast(fl4->daddr))
        type = RTN_BROADCAST;
    else if (ipv4_is_multicast(fl4->daddr))
        type = RTN_MULTICAST;
    else if (ipv4_is_zeronet(fl4->daddr))
        return (struct rtable *)ERR_PTR(-EINVAL);

    if (dev_out->flags & IFF_LOOPBACK)
        flags |= RTCF_LOCAL;

    if (type == RTN_BROADCAST) {
        flags |= RTCF_BROADCAST | RTCF_LOCAL;
        fi = nullptr;
    } else if (type == RTN_MULTICAST) {
        flags |= RTCF_MULTICAST | RTCF_LOCAL;
        if (!ip_check_mc_rcu(in_dev, fl4->daddr, fl4->saddr, fl4->flowi4_proto))
            flags &= ~RTCF_LOCAL;
        else
            do_cache = false;
        // A default (or near-default) route says nothing about where a
        // group lives: no gateway, no nexthop slot.
        if (fi && res->prefixlen < 4)
            fi = nullptr;
    }

    struct rtable **prth = nullptr;
    if (fi) {
        struct fib_nh *nh = &FIB_RES_NH(*res);
        fnhe = find_exception(nh, fl4->daddr);
        if (fnhe) {
            prth = &fnhe->fnhe_rth_output;
        } else if ((fl4->flowi4_flags & FLOWI_FLAG_KNOWN_NH) && !(nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK)) {
            do_cache = false;
        } else {
            prth = this_cpu_ptr(nh->nh_pcpu_rth_output);
        }
        if (do_cache && prth) {
            struct rtable *rth = rcu_dereference(*prth);
            if (rt_cache_valid(rth)) {
                dst_hold(&rth->dst);
                return rth;
            }
        }
    } else {
        do_cache = false;
    }

    struct rtable *rth = rt_dst_alloc(dev_out, IN_DEV_CONF_GET(in_dev, NOPOLICY), IN_DEV_CONF_GET(in_dev, NOXFRM),
                                      do_cache);
    if (!rth)
        return (struct rtable *)ERR_PTR(-ENOBUFS);

    rth->dst.output = ip_output;
    rth->rt_genid = rt_genid_ipv4(dev_net(dev_out));
    rth->rt_flags = flags;
    rth->rt_type = type;
    rth->rt_is_input = 0;
    rth->rt_iif = orig_oif;
    RT_CACHE_STAT_INC(out_slow_tot);

    if (flags & RTCF_LOCAL)
        rth->dst.input = ip_local_deliver;
    if (flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
        if ((flags & RTCF_LOCAL) && !(dev_out->flags & IFF_LOOPBACK)) {
            rth->dst.output = ip_mc_output;
            RT_CACHE_STAT_INC(out_slow_mc);
        }
        if (type == RTN_MULTICAST && IN_DEV_MFORWARD(in_dev) && !ipv4_is_local_multicast(fl4->daddr)) {
            rth->dst.input = ip_mr_input;
            rth->dst.output = ip_mc_output;
        }
    }

    rt_set_nexthop(rth, fl4->daddr, res, fnhe, fi, type, 0);
    return rth;
}

} // namespace

extern "C" struct rtable *__ip_route_output_key(struct net *net, struct flowi4 *fl4)
{
    struct net_device *dev_out = nullptr;
    u8 tos = fl4->flowi4_tos;
    int orig_oif = fl4->flowi4_oif;
    unsigned int flags = 0;
    struct fib_result res = {};
    struct rtable *rth;

    res.type = RTN_UNSPEC;
    fl4->flowi4_iif = LOOPBACK_IFINDEX;
    fl4->flowi4_tos = tos & IPTOS_RT_MASK;
    fl4->flowi4_scope = (tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;

    rcu_read_lock();
    if (fl4->saddr) {
        rth = (struct rtable *)ERR_PTR(-EINVAL);
        if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr) || ipv4_is_zeronet(fl4->saddr))
            goto out;

        if (fl4->flowi4_oif == 0 && (ipv4_is_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
            // A multicast or broadcast sender names its interface by its
            // source address.
            dev_out = __ip_dev_find(net, fl4->saddr, false);
            if (!dev_out)
                goto out;
            fl4->flowi4_oif = dev_out->ifindex;
            goto make_route;
        }

        if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC)) {
            if (!__ip_dev_find(net, fl4->saddr, false))
                goto out;
        }
    }

    if (fl4->flowi4_oif) {
        dev_out = dev_get_by_index_rcu(net, fl4->flowi4_oif);
        rth = (struct rtable *)ERR_PTR(-ENODEV);
        if (!dev_out)
            goto out;
        if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out)) {
            rth = (struct rtable *)ERR_PTR(-ENETUNREACH);
            goto out;
        }
        if (ipv4_is_local_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr)) {
            if (!fl4->saddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            goto make_route;
        }
        if (!fl4->saddr) {
            if (ipv4_is_multicast(fl4->daddr))
                fl4->saddr = inet_select_addr(dev_out, 0, fl4->flowi4_scope);
            else if (!fl4->daddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
        }
    }

    if (!fl4->daddr) {
        fl4->daddr = fl4->saddr;
        if (!fl4->daddr)
            fl4->daddr = fl4->saddr = htonl(INADDR_LOOPBACK);
        dev_out = net->loopback_dev;
        fl4->flowi4_oif = LOOPBACK_IFINDEX;
        res.type = RTN_LOCAL;
        flags |= RTCF_LOCAL;
        goto make_route;
    }

    if (fib_lookup(net, fl4, &res)) {
        res.fi = nullptr;
        res.table = nullptr;
        if (fl4->flowi4_oif) {
            // No route but an interface: the caller says the destination
            // is on that link.
            if (!fl4->saddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            res.type = RTN_UNICAST;
            goto make_route;
        }
        rth = (struct rtable *)ERR_PTR(-ENETUNREACH);
        goto out;
    }

    if (res.type == RTN_LOCAL) {
        if (!fl4->saddr) {
            if (res.fi->fib_prefsrc)
                fl4->saddr = res.fi->fib_prefsrc;
            else
                fl4->saddr = fl4->daddr;
        }
        dev_out = net->loopback_dev;
        fl4->flowi4_oif = dev_out->ifindex;
        flags |= RTCF_LOCAL;
        goto make_route;
    }

    if (res.fi->fib_nhs > 1 && fl4->flowi4_oif == 0)
        fib_select_multipath(&res);
    else if (!res.prefixlen && res.table && res.table->tb_num_default > 1 && res.type == RTN_UNICAST &&
             !fl4->flowi4_oif)
        fib_select_default(&res);

    if (!fl4->saddr) {
        if (res.fi->fib_prefsrc) {
            fl4->saddr = res.fi->fib_prefsrc;
        } else {
            struct fib_nh *nh = &FIB_RES_NH(res);
            if (nh->nh_saddr_genid == dev_addr_genid(net))
                fl4->saddr = nh->nh_saddr;
            else
                fl4->saddr = fib_info_update_nh_saddr(net, nh);
        }
    }

    dev_out = FIB_RES_DEV(res);
    fl4->flowi4_oif = dev_out->ifindex;

make_route:
    rth = __mkroute_output(&res, fl4, orig_oif, dev_out, flags);

out:
    rcu_read_unlock();
    return rth;
}

extern "C" struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *flp4, struct sock *sk)
{
    struct rtable *rt = __ip_route_output_key(net, flp4);
    if (IS_ERR(rt) || !flp4->flowi4_proto)
        return rt;
    // Flows of a transport may be covered by an IPsec policy.
    return reinterpret_cast<struct rtable *>(xfrm_lookup_route(net, &rt->dst, flowi4_to_flowi(flp4), sk, 0));
}

extern "C" struct rtable *ip_route_output_ports(struct net *net, struct flowi4 *fl4, struct sock *sk, __be32 daddr,
                                                __be32 saddr, __be16 dport, __be16 sport, u8 proto, u8 tos, int oif)
{
    flowi4_init_output(fl4, oif, sk ? sk->sk_mark : 0, tos, RT_SCOPE_UNIVERSE, proto,
                       sk ? inet_sk_flowi_flags(sk) : 0, daddr, saddr, dport, sport);
    return ip_route_output_flow(net, fl4, sk);
}

extern "C" struct rtable *ip_route_connect(struct flowi4 *fl4, __be32 dst, __be32 src, u32 tos, int oif, u8 protocol,
                                           __be16 sport, __be16 dport, struct sock *sk)
{
    struct net *net = sock_net(sk);
    u8 flow_flags = inet_sk_flowi_flags(sk);
    flowi4_init_output(fl4, oif, sk->sk_mark, (u8)tos, RT_SCOPE_UNIVERSE, protocol, flow_flags, dst, src, dport,
                       sport);
    // The socket's label goes with the flow, so that a labelled IPsec
    // policy can match a connection's first packet.
    security_sk_classify_flow(sk, flowi4_to_flowi(fl4));
    if (!dst || !src) {
        struct rtable *rt = __ip_route_output_key(net, fl4);
        if (IS_ERR(rt))
            return rt;
        ip_rt_put(rt);
        flowi4_update_output(fl4, oif, (u8)tos, fl4->daddr, fl4->saddr);
    }
    return ip_route_output_flow(net, fl4, sk);
}

extern "C" struct rtable *ip_route_newports(struct flowi4 *fl4, struct rtable *rt, __be16 orig_sport,
                                            __be16 orig_dport, __be16 sport, __be16 dport, struct sock *sk)
{
    if (sport != orig_sport || dport != orig_dport) {
        fl4->fl4_dport = dport;
        fl4->fl4_sport = sport;
        ip_rt_put(rt);
        return ip_route_output_flow(sock_net(sk), fl4, sk);
    }
    return rt;
}

// ---- start-up

namespace {

int rt_genid_init(struct net *net)
{
    __atomic_store_n(&net->ipv4.rt_genid, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&net->ipv4.fnhe_genid, 0, __ATOMIC_RELAXED);
    int r;
    get_random_bytes(&r, sizeof(r));
    __atomic_store_n(&net->ipv4.dev_addr_genid, r, __ATOMIC_RELAXED);
    return 0;
}

struct pernet_operations rt_genid_ops = {
    .init = rt_genid_init,
};

} // namespace

extern "C" int ip_rt_init(void)
{
    ip_rt_acct = (struct ip_rt_acct *)__alloc_percpu(IP_RT_ACCT_REALMS * sizeof(struct ip_rt_acct),
                                                      __alignof__(struct ip_rt_acct));
    if (!ip_rt_acct)
        panic("IP: failed to allocate ip_rt_acct");

    ipv4_dst_ops.kmem_cachep = kmem_cache_create("ip_dst_cache", sizeof(struct rtable), 0,
                                                 SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE, nullptr);
    ipv4_dst_blackhole_ops.kmem_cachep = ipv4_dst_ops.kmem_cachep;
    if (dst_entries_init(&ipv4_dst_ops) < 0)
        panic("IP: failed to allocate ipv4_dst_ops counter");
    if (dst_entries_init(&ipv4_dst_blackhole_ops) < 0)
        panic("IP: failed to allocate ipv4_dst_blackhole_ops counter");
    ipv4_dst_ops.gc_thresh = ~0u;

    ip_idents_init();
    register_pernet_subsys(&rt_genid_ops);
    inet_initpeers();

    devinet_init();
    ip_fib_init();

    if (ip_rt_proc_init())
        pr_err("IPv4: Unable to create route proc files\n");
    xfrm_init();
    xfrm4_init();
    rtnl_register(PF_INET, RTM_GETROUTE, inet_rtm_getroute, nullptr, nullptr);
    ip_rt_sysctl_init();
    return 0;
}
