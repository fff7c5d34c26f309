// IPv6 route entries and route queries: the destination operations of
// IPv6, the three special entries of every namespace, route selection in
// a tree node (device, router preference, neighbour reachability,
// equal-cost siblings), per-destination clones, the output, input and
// plain lookups, the ICMPv6 route list, and routing start-up.
//
// Lookups hold the table's read lock with bottom halves off; a clone is
// inserted under the write lock after the read lock is dropped, so the
// lookup retries when someone else inserted the same clone first.
#include <tovix/addrconf.h>
#include <tovix/errno.h>
#include <tovix/icmpv6.h>
#include <tovix/if_inet6.h>
#include <tovix/inetpeer.h>
#include <tovix/init.h>
#include <tovix/ip6_fib.h>
#include <tovix/ip6_fib_rules.h>
#include <tovix/ip6_route.h>
#include <tovix/ip6_route_cfg.h>
#include <tovix/ipv6.h>
#include <tovix/ndisc.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netevent.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/socket.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int ARPHRD_PIMREG_TYPE = 779; // multicast-routing register device
constexpr unsigned int IP6_MAX_MTU = IPV6_MAXPLEN + 40;
constexpr int RT6_MAX_ATTEMPTS = 3;
constexpr u32 RTAX_FEATURE_ALLFRAG = 0x8; // every packet carries a fragment header

const u32 ip6_template_metrics[RTAX_MAX] = {};

// ---- destination operations (declared below, used by the templates)
struct dst_entry *ip6_negative_advice(struct dst_entry *dst);
void ip6_dst_destroy(struct dst_entry *dst);
void ip6_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int how);
void ip6_link_failure(struct sk_buff *skb);
void ip6_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu);
void rt6_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
struct neighbour *ip6_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);
u32 *ipv6_cow_metrics(struct dst_entry *dst, unsigned long old);
unsigned int ip6_blackhole_mtu(const struct dst_entry *dst);
u32 *ip6_rt_blackhole_cow_metrics(struct dst_entry *, unsigned long) { return nullptr; }
void ip6_rt_blackhole_update_pmtu(struct dst_entry *, struct sock *, struct sk_buff *, u32) {}
void ip6_rt_blackhole_redirect(struct dst_entry *, struct sock *, struct sk_buff *) {}

struct dst_ops ip6_dst_ops_template = {
    .family = AF_INET6,
    .protocol = htons(0x86DD),
    .gc_thresh = 1024,
    .gc = ip6_dst_gc,
    .check = ip6_dst_check,
    .default_advmss = ip6_default_advmss,
    .mtu = ip6_mtu,
    .cow_metrics = ipv6_cow_metrics,
    .destroy = ip6_dst_destroy,
    .ifdown = ip6_dst_ifdown,
    .negative_advice = ip6_negative_advice,
    .link_failure = ip6_link_failure,
    .update_pmtu = ip6_rt_update_pmtu,
    .redirect = rt6_do_redirect,
    .local_out = __ip6_local_out,
    .neigh_lookup = ip6_neigh_lookup,
};

struct dst_ops ip6_dst_blackhole_ops = {
    .family = AF_INET6,
    .protocol = htons(0x86DD),
    .check = ip6_dst_check,
    .default_advmss = ip6_default_advmss,
    .mtu = ip6_blackhole_mtu,
    .cow_metrics = ip6_rt_blackhole_cow_metrics,
    .destroy = ip6_dst_destroy,
    .update_pmtu = ip6_rt_blackhole_update_pmtu,
    .redirect = ip6_rt_blackhole_redirect,
    .neigh_lookup = ip6_neigh_lookup,
};

// The three special entries, copied per namespace.
struct special_entry {
    short error;
    int (*input)(struct sk_buff *skb);
    int (*output)(struct sock *sk, struct sk_buff *skb);
};
const struct special_entry ip6_null_entry_template = {-ENETUNREACH, ip6_pkt_discard, ip6_pkt_discard_out};
const struct special_entry ip6_prohibit_entry_template = {-EACCES, ip6_pkt_prohibit, ip6_pkt_prohibit_out};
const struct special_entry ip6_blk_hole_entry_template = {-EINVAL, dst_discard, dst_discard_sk};

struct rt6_info *special_entry_alloc(struct net *net, const struct special_entry *t)
{
    auto *rt = (struct rt6_info *)kzalloc(sizeof(struct rt6_info), GFP_KERNEL_CTX);
    if (!rt)
        return nullptr;
    atomic_set(&rt->dst.__refcnt, 1);
    rt->dst.__use = 1;
    rt->dst.obsolete = DST_OBSOLETE_FORCE_CHK;
    rt->dst.error = t->error;
    rt->dst.input = t->input;
    rt->dst.output = t->output;
    rt->dst.path = &rt->dst;
    rt->dst.ops = &net->ipv6.ip6_dst_ops;
    dst_init_metrics(&rt->dst, ip6_template_metrics, true);
    atomic_set(&rt->rt6i_ref, 1);
    rt->rt6i_flags = RTF_REJECT | RTF_NONEXTHOP;
    rt->rt6i_metric = ~0u;
    rt->rt6i_protocol = 2; // kernel
    INIT_LIST_HEAD(&rt->rt6i_siblings);
    return rt;
}

// ---- ICMPv6 routes: in no tree, freed once unused.
struct dst_entry *icmp6_dst_gc_list;
DEFINE_SPINLOCK(icmp6_dst_lock);

// ---- helpers

struct rt6_info *rt6_next(const struct rt6_info *rt) { return (struct rt6_info *)rt->dst.rt6_next; }

// A host route's neighbour: the gateway when set, else the address.
struct neighbour *neigh_for(struct net_device *dev, const struct in6_addr *addr, bool create)
{
    struct neighbour *n = __ipv6_neigh_lookup(dev, addr);
    if (!n && create)
        n = neigh_create(&nd_tbl, addr, dev);
    if (IS_ERR(n))
        return nullptr;
    return n;
}

// ---- route selection

int rt6_check_dev(struct rt6_info *rt, int oif)
{
    struct net_device *dev = rt->dst.dev;
    if (!oif)
        return 2;
    if (!dev)
        return 0; // a special entry before the loopback device exists
    if (dev->ifindex == oif)
        return 2;
    if ((dev->flags & IFF_LOOPBACK) && rt->rt6i_idev && rt->rt6i_idev->dev->ifindex == oif)
        return 1;
    return 0;
}

// -2: the gateway's neighbour entry failed.
int rt6_check_neigh(struct rt6_info *rt)
{
    if ((rt->rt6i_flags & RTF_NONEXTHOP) || !(rt->rt6i_flags & RTF_GATEWAY))
        return 0;
    int ret = 0;
    rcu_read_lock_bh();
    struct neighbour *n = __ipv6_neigh_lookup_noref(rt->dst.dev, &rt->rt6i_gateway);
    if (n) {
        read_lock(&n->lock);
        if (!(n->nud_state & NUD_VALID) && (n->nud_state & NUD_FAILED))
            ret = -2;
        read_unlock(&n->lock);
    }
    rcu_read_unlock_bh();
    return ret;
}

int rt6_score_route(struct rt6_info *rt, int oif, int strict)
{
    int m = rt6_check_dev(rt, oif);
    if (!m && (strict & RT6_LOOKUP_F_IFACE))
        return -3;
    m |= (int)((rt6_flags_to_pref(rt->rt6i_flags) ^ 2) & 3) << 2;
    if (strict & RT6_LOOKUP_F_REACHABLE) {
        int n = rt6_check_neigh(rt);
        if (n < 0)
            return n;
    }
    return m;
}

// The solicitation of a router probe, sent from the system workqueue
// outside the lookup's locks.
struct rt6_probe_work {
    struct work_struct work;
    struct in6_addr target;
    struct net_device *dev;
};

void rt6_probe_deferred(struct work_struct *w)
{
    auto *work = container_of(w, struct rt6_probe_work, work);
    struct in6_addr mcaddr;
    addrconf_addr_solict_mult(&work->target, &mcaddr);
    ndisc_send_ns(work->dev, nullptr, &work->target, &mcaddr, nullptr);
    dev_put(work->dev);
    kfree(work);
}

// A router whose reachability is unknown gets one solicitation.
void rt6_probe(struct rt6_info *rt)
{
    if (!rt || !(rt->rt6i_flags & RTF_GATEWAY))
        return;
    rcu_read_lock_bh();
    struct neighbour *n = __ipv6_neigh_lookup_noref(rt->dst.dev, &rt->rt6i_gateway);
    bool probe = false;
    if (n) {
        write_lock(&n->lock);
        if (!(n->nud_state & NUD_VALID) && rt->rt6i_idev &&
            time_after(jiffies, n->updated + (unsigned long)rt->rt6i_idev->cnf.rtr_probe_interval)) {
            __neigh_set_probe_once(n);
            probe = true;
        }
        write_unlock(&n->lock);
    } else {
        probe = true;
    }
    rcu_read_unlock_bh();
    if (!probe)
        return;
    auto *work = static_cast<struct rt6_probe_work *>(kmalloc(sizeof(struct rt6_probe_work), GFP_ATOMIC_CTX));
    if (!work)
        return;
    INIT_WORK(&work->work, rt6_probe_deferred);
    work->target = rt->rt6i_gateway;
    dev_hold(rt->dst.dev);
    work->dev = rt->dst.dev;
    schedule_work(&work->work);
}

// The route of a node's list that fits the requested interface (or, with
// only a source, the device owning that source).
struct rt6_info *rt6_device_match(struct net *net, struct rt6_info *rt, const struct in6_addr *saddr, int oif,
                                  int flags)
{
    struct rt6_info *local = nullptr;
    for (struct rt6_info *sprt = rt; sprt; sprt = rt6_next(sprt)) {
        struct net_device *dev = sprt->dst.dev;
        if (!oif) {
            if (ipv6_chk_addr(net, saddr, dev, flags & RT6_LOOKUP_F_IFACE))
                return sprt;
            continue;
        }
        if (dev->ifindex == oif)
            return sprt;
        if (!(dev->flags & IFF_LOOPBACK))
            continue;
        bool ours = sprt->rt6i_idev && sprt->rt6i_idev->dev->ifindex == oif;
        if (!ours) {
            if (flags & RT6_LOOKUP_F_IFACE)
                continue;
            if (local)
                continue;
        }
        local = sprt;
    }
    if (oif) {
        if (local)
            return local;
        if (flags & RT6_LOOKUP_F_IFACE)
            return net->ipv6.ip6_null_entry;
    }
    return rt;
}

// `*dropped` records that reachability ruled a candidate out: only then
// can a pass without it choose differently.
struct rt6_info *find_match(struct rt6_info *rt, int oif, int strict, int *mpri, struct rt6_info *match,
                            bool *dropped)
{
    if (rt6_check_expired(rt))
        return match;
    int m = rt6_score_route(rt, oif, strict);
    if (m == -2)
        *dropped = true;
    if (m < 0)
        return match;
    if (strict & RT6_LOOKUP_F_REACHABLE)
        rt6_probe(rt);
    if (m > *mpri) {
        *mpri = m;
        match = rt;
    }
    return match;
}

struct rt6_info *find_rr_leaf(struct fib6_node *fn, struct rt6_info *rr_head, u32 metric, int oif, int strict,
                              bool *dropped)
{
    int mpri = -1;
    struct rt6_info *match = nullptr;
    for (struct rt6_info *rt = rr_head; rt && rt->rt6i_metric == metric; rt = rt6_next(rt))
        match = find_match(rt, oif, strict, &mpri, match, dropped);
    for (struct rt6_info *rt = fn->leaf; rt && rt != rr_head && rt->rt6i_metric == metric; rt = rt6_next(rt))
        match = find_match(rt, oif, strict, &mpri, match, dropped);
    return match;
}

struct rt6_info *rt6_select(struct net *net, struct fib6_node *fn, int oif, int strict, bool *dropped)
{
    struct rt6_info *rt0 = fn->rr_ptr;
    if (!rt0)
        fn->rr_ptr = rt0 = fn->leaf;
    // A root that holds only the null entry has nothing to choose from.
    if (rt0 == net->ipv6.ip6_null_entry && !rt0->dst.rt6_next)
        return rt0;
    struct rt6_info *match = find_rr_leaf(fn, rt0, rt0->rt6i_metric, oif, strict, dropped);
    return match ? match : net->ipv6.ip6_null_entry;
}

struct rt6_info *rt6_multipath_select(struct rt6_info *match, struct flowi6 *fl6, int oif, int strict,
                                      bool *dropped)
{
    struct fib6_mp_key key = {&fl6->daddr, &fl6->saddr, fl6->flowi6_proto, ntohs(fl6->fl6_sport),
                              ntohs(fl6->fl6_dport), fl6->fl6_icmp_type, fl6->fl6_icmp_code, fl6->flowlabel};
    if (fl6->flowi6_proto == 58) {
        key.sport = key.dport = 0;
    } else {
        key.icmp_type = key.icmp_code = 0;
    }
    unsigned int route_choosen = fib6_multipath_choice(&key, match->rt6i_nsiblings);
    if (route_choosen == 0)
        return match;
    struct rt6_info *sibling;
    list_for_each_entry(sibling, &match->rt6i_siblings, rt6i_siblings) {
        if (--route_choosen == 0) {
            int score = rt6_score_route(sibling, oif, strict);
            if (score == -2 && dropped)
                *dropped = true;
            if (score < 0)
                break;
            return sibling;
        }
    }
    return match;
}

// Climbs from a node that gave nothing to the next that carries routes;
// nullptr at the top.
struct fib6_node *fib6_backtrack(struct fib6_node *fn, const struct in6_addr *saddr)
{
    for (;;) {
        if (fn->fn_flags & RTN_TL_ROOT)
            return nullptr;
        struct fib6_node *pn = fn->parent;
        if (pn->subtree && pn->subtree != fn)
            fn = fib6_lookup(pn->subtree, nullptr, saddr);
        else
            fn = pn;
        if (fn->fn_flags & RTN_RTINFO)
            return fn;
    }
}

// ---- clones

struct rt6_info *ip6_rt_copy(struct rt6_info *ort, const struct in6_addr *dest)
{
    struct net_device *dev = ort->dst.dev;
    struct rt6_info *rt = ip6_dst_alloc(dev_net(dev), dev, 0, ort->rt6i_table);
    if (!rt)
        return nullptr;
    rt->dst.input = ort->dst.input;
    rt->dst.output = ort->dst.output;
    rt->dst.flags |= DST_HOST;
    rt->rt6i_dst.addr = *dest;
    rt->rt6i_dst.plen = 128;
    u32 *mp = (u32 *)kmalloc(sizeof(u32) * RTAX_MAX, GFP_ATOMIC_CTX);
    if (mp) {
        memcpy(mp, dst_metrics_ptr(&ort->dst), sizeof(u32) * RTAX_MAX);
        dst_init_metrics(&rt->dst, mp, false);
    } else {
        dst_init_metrics(&rt->dst, dst_metrics_ptr(&ort->dst), true);
    }
    rt->dst.error = ort->dst.error;
    rt->rt6i_idev = ort->rt6i_idev;
    if (rt->rt6i_idev)
        in6_dev_hold(rt->rt6i_idev);
    rt->dst.lastuse = jiffies;
    if (ort->rt6i_flags & RTF_GATEWAY)
        rt->rt6i_gateway = ort->rt6i_gateway;
    else
        rt->rt6i_gateway = *dest;
    rt->rt6i_flags = ort->rt6i_flags & ~RTF_EXPIRES;
    dst_hold(&ort->dst);
    rt->dst.from = &ort->dst;
    rt->rt6i_metric = 0;
    rt->rt6i_src = ort->rt6i_src;
    rt->rt6i_prefsrc = ort->rt6i_prefsrc;
    rt->rt6i_table = ort->rt6i_table;
    return rt;
}

struct rt6_info *rt6_alloc_cow(struct rt6_info *ort, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
    struct rt6_info *rt = ip6_rt_copy(ort, daddr);
    if (!rt)
        return nullptr;
    if (ort->rt6i_dst.plen != 128 && ipv6_addr_equal(&ort->rt6i_dst.addr, daddr))
        rt->rt6i_flags |= RTF_ANYCAST;
    rt->rt6i_flags |= RTF_CACHE;
    if (rt->rt6i_src.plen && saddr) {
        rt->rt6i_src.addr = *saddr;
        rt->rt6i_src.plen = 128;
    }
    return rt;
}

struct rt6_info *rt6_alloc_clone(struct rt6_info *ort, const struct in6_addr *daddr)
{
    struct rt6_info *rt = ip6_rt_copy(ort, daddr);
    if (rt)
        rt->rt6i_flags |= RTF_CACHE;
    return rt;
}

struct rt6_info *ip6_pol_route(struct net *net, struct fib6_table *table, int oif, struct flowi6 *fl6, int flags)
{
    int strict = flags & RT6_LOOKUP_F_IFACE;
    int attempts = RT6_MAX_ATTEMPTS;
    int reachable = net->ipv6.devconf_all->forwarding ? 0 : RT6_LOOKUP_F_REACHABLE;
    struct rt6_info *rt, *nrt;
    struct fib6_node *fn;

    bool dropped;
relookup:
    read_lock_bh(&table->tb6_lock);
restart_2:
    dropped = false;
    fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
restart:
    rt = rt6_select(net, fn, oif, strict | reachable, &dropped);
    if (rt->rt6i_nsiblings)
        rt = rt6_multipath_select(rt, fl6, oif, strict | reachable, &dropped);
    if (rt == net->ipv6.ip6_null_entry) {
        fn = fib6_backtrack(fn, &fl6->saddr);
        if (fn)
            goto restart;
    }
    if (rt == net->ipv6.ip6_null_entry || (rt->rt6i_flags & RTF_CACHE))
        goto out;
    dst_hold(&rt->dst);
    read_unlock_bh(&table->tb6_lock);

    if (!(rt->rt6i_flags & (RTF_NONEXTHOP | RTF_GATEWAY)))
        nrt = rt6_alloc_cow(rt, &fl6->daddr, &fl6->saddr);
    else if (!(rt->dst.flags & DST_HOST))
        nrt = rt6_alloc_clone(rt, &fl6->daddr);
    else
        goto out2;

    dst_release(&rt->dst);
    rt = nrt ? nrt : net->ipv6.ip6_null_entry;
    dst_hold(&rt->dst);
    if (nrt) {
        if (!ip6_ins_rt(nrt))
            goto out2;
    }
    if (--attempts <= 0)
        goto out2;
    // Someone else made this clone, or allocation failed: look again.
    dst_release(&rt->dst);
    goto relookup;

out:
    if (reachable && dropped) {
        // Once more without preferring routers known to be reachable.  A
        // pass in which reachability ruled nothing out would choose the
        // same again.
        reachable = 0;
        goto restart_2;
    }
    dst_hold(&rt->dst);
    read_unlock_bh(&table->tb6_lock);
out2:
    rt->dst.lastuse = jiffies;
    rt->dst.__use++;
    return rt;
}

// ---- destination operations

struct dst_entry *ip6_negative_advice(struct dst_entry *dst)
{
    auto *rt = (struct rt6_info *)dst;
    if (!rt)
        return nullptr;
    if (rt->rt6i_flags & RTF_CACHE) {
        if (rt6_check_expired(rt)) {
            ip6_del_rt(rt);
            return nullptr;
        }
        return dst;
    }
    dst_release(dst);
    return nullptr;
}

void ip6_dst_destroy(struct dst_entry *dst)
{
    auto *rt = (struct rt6_info *)dst;
    if (!(rt->dst.flags & DST_HOST))
        dst_destroy_metrics_generic(dst);
    struct inet6_dev *idev = rt->rt6i_idev;
    if (idev) {
        rt->rt6i_idev = nullptr;
        in6_dev_put(idev);
    }
    if (dst->from) {
        struct dst_entry *from = dst->from;
        dst->from = nullptr;
        dst_release(from);
    }
    struct inet_peer *peer = rt6_peer_ptr(rt);
    if (peer) {
        rt->_rt6i_peer = 1UL;
        inet_putpeer(peer);
    }
}

void ip6_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int how)
{
    (void)how;
    auto *rt = (struct rt6_info *)dst;
    struct net_device *loopback_dev = dev_net(dev)->loopback_dev;
    if (dev == loopback_dev || !rt->rt6i_idev || rt->rt6i_idev->dev != dev)
        return;
    struct inet6_dev *loopback_idev = in6_dev_get(loopback_dev);
    if (loopback_idev) {
        struct inet6_dev *old = rt->rt6i_idev;
        rt->rt6i_idev = loopback_idev;
        in6_dev_put(old);
    }
}

void ip6_link_failure(struct sk_buff *skb)
{
    icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0);
    auto *rt = (struct rt6_info *)skb_dst(skb);
    if (!rt)
        return;
    if (rt->rt6i_flags & RTF_CACHE) {
        dst_hold(&rt->dst);
        if (ip6_del_rt(rt))
            dst_free(&rt->dst);
    } else if (rt->rt6i_node && (rt->rt6i_flags & RTF_DEFAULT)) {
        rt->rt6i_node->fn_sernum = ~0u;
    }
}

void rt6_update_expires(struct rt6_info *rt, unsigned long expires)
{
    if (!(rt->rt6i_flags & RTF_EXPIRES)) {
        // Take the lifetime of the nearest route it came from that has one.
        for (struct dst_entry *from = rt->dst.from; from; from = from->from) {
            auto *f = (struct rt6_info *)from;
            if (f->rt6i_flags & RTF_EXPIRES) {
                rt->dst.expires = from->expires;
                break;
            }
        }
    }
    if (!(rt->rt6i_flags & RTF_EXPIRES) || !rt->dst.expires || time_before(expires, rt->dst.expires))
        rt->dst.expires = expires;
    rt->rt6i_flags |= RTF_EXPIRES;
}

void ip6_rt_update_pmtu(struct dst_entry *dst, struct sock *, struct sk_buff *, u32 mtu)
{
    auto *rt6 = (struct rt6_info *)dst;
    dst->pending_confirm = 1;
    if (mtu < dst_mtu(dst) && rt6->rt6i_dst.plen == 128) {
        struct net *net = dev_net(dst->dev);
        rt6->rt6i_flags |= RTF_MODIFIED;
        if (mtu < IPV6_MIN_MTU) {
            u32 features = dst_metric(dst, RTAX_FEATURES);
            mtu = IPV6_MIN_MTU;
            features |= RTAX_FEATURE_ALLFRAG;
            dst_metric_set(dst, RTAX_FEATURES, features);
        }
        dst_metric_set(dst, RTAX_MTU, mtu);
        unsigned long expires = jiffies + (unsigned long)net->ipv6.ip6_rt_mtu_expires;
        rt6_update_expires(rt6, expires ? expires : 1);
    }
}

// The redirect key: the flow, then the router the redirect came from.
struct ip6rd_flowi {
    struct flowi6 fl6;
    struct in6_addr gateway;
};

struct rt6_info *__ip6_route_redirect(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int)
{
    const auto *rdfl = (const struct ip6rd_flowi *)fl6;
    struct rt6_info *rt;
    read_lock_bh(&table->tb6_lock);
    struct fib6_node *fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
restart:
    for (rt = fn->leaf; rt; rt = rt6_next(rt)) {
        if (rt6_check_expired(rt))
            continue;
        if (rt->dst.error)
            break;
        if (!(rt->rt6i_flags & RTF_GATEWAY))
            continue;
        if (fl6->flowi6_oif != rt->dst.dev->ifindex)
            continue;
        if (!ipv6_addr_equal(&rdfl->gateway, &rt->rt6i_gateway))
            continue;
        break;
    }
    if (!rt)
        rt = net->ipv6.ip6_null_entry;
    else if (rt->dst.error) {
        rt = net->ipv6.ip6_null_entry;
        goto out;
    }
    if (rt == net->ipv6.ip6_null_entry) {
        fn = fib6_backtrack(fn, &fl6->saddr);
        if (fn)
            goto restart;
    }
out:
    dst_hold(&rt->dst);
    read_unlock_bh(&table->tb6_lock);
    return rt;
}

// A redirect (its ICMPv6 header at the transport header) applied to the
// route `dst` it names: a host clone through the better next hop.
void rt6_do_redirect(struct dst_entry *dst, struct sock *, struct sk_buff *skb)
{
    struct net *net = dev_net(skb->dev);
    auto *msg = (struct rd_msg *)skb_transport_header(skb);
    const int optlen = (int)(skb_tail_pointer(skb) - skb_transport_header(skb)) - (int)sizeof(*msg);
    if (optlen < 0) {
        pr_debug("IPv6: rt6_do_redirect: packet too short\n");
        return;
    }
    if (ipv6_addr_is_multicast(&msg->dest)) {
        pr_debug("IPv6: rt6_do_redirect: destination address is multicast\n");
        return;
    }
    const bool on_link = ipv6_addr_equal(&msg->dest, &msg->target);
    if (!on_link && ipv6_addr_type(&msg->target) != (IN6T_UNICAST | IN6T_LINKLOCAL)) {
        pr_debug("IPv6: rt6_do_redirect: target address is not link-local unicast\n");
        return;
    }
    struct inet6_dev *in6_dev = __in6_dev_get(skb->dev);
    if (!in6_dev || in6_dev->cnf.forwarding || !in6_dev->cnf.accept_redirects)
        return;
    struct ndisc_options ndopts;
    if (!ndisc_parse_options(msg->opt, optlen, &ndopts)) {
        pr_debug("IPv6: rt6_redirect: invalid ND options\n");
        return;
    }
    u8 *lladdr = nullptr;
    if (struct nd_opt_hdr *tll = ndopts.nd_opt_array[ND_OPT_TARGET_LL_ADDR]) {
        lladdr = ndisc_opt_addr_data(tll, skb->dev);
        if (!lladdr) {
            pr_debug("IPv6: rt6_redirect: invalid link-layer address length\n");
            return;
        }
    }
    auto *rt = (struct rt6_info *)dst;
    if (rt == net->ipv6.ip6_null_entry) {
        pr_debug("IPv6: rt6_redirect: source isn't a valid nexthop for redirect target\n");
        return;
    }
    rt->dst.pending_confirm = 1; // the router that sent this is alive
    struct neighbour *neigh = neigh_for(skb->dev, &msg->target, true);
    if (!neigh)
        return;
    neigh_update(neigh, lladdr, NUD_STALE,
                 NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
                     (on_link ? 0 : (NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER)));
    struct rt6_info *nrt = ip6_rt_copy(rt, &msg->dest);
    if (nrt) {
        nrt->rt6i_flags = RTF_GATEWAY | RTF_UP | RTF_DYNAMIC | RTF_CACHE;
        if (on_link)
            nrt->rt6i_flags &= ~RTF_GATEWAY;
        nrt->rt6i_gateway = *(const struct in6_addr *)neigh->primary_key;
        if (ip6_ins_rt(nrt) == 0) {
            struct netevent_redirect ev = {&rt->dst, &nrt->dst, neigh, &msg->dest};
            call_netevent_notifiers(NETEVENT_REDIRECT, &ev);
            // The clone it replaces goes.
            if (rt->rt6i_flags & RTF_CACHE)
                ip6_del_rt((struct rt6_info *)dst_clone(&rt->dst));
        } // a clone that cannot go in is freed by the insertion
    }
    neigh_release(neigh);
}

struct neighbour *ip6_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
    auto *rt = (const struct rt6_info *)dst;
    const struct in6_addr *addr = (const struct in6_addr *)daddr;
    if (!ipv6_addr_any(&rt->rt6i_gateway))
        addr = &rt->rt6i_gateway;
    else if (skb)
        addr = &ipv6_hdr(skb)->daddr;
    return neigh_for(dst->dev, addr, true);
}

u32 *ipv6_cow_metrics(struct dst_entry *dst, unsigned long old)
{
    auto *rt = (struct rt6_info *)dst;
    if (!(rt->dst.flags & DST_HOST))
        return nullptr;

    struct inet_peer *peer = rt6_peer_ptr(rt);
    if (!peer) {
        struct inet_peer_base *base = rt6_peer_base(rt);
        if (!base)
            return nullptr;
        struct inetpeer_addr a = {};
        memcpy(a.addr, &rt->rt6i_dst.addr, 16);
        a.family = AF_INET6;
        peer = inet_getpeer(base, &a, 1);
        if (!peer)
            return nullptr;
        unsigned long expected = (unsigned long)base | 1UL;
        if (!__atomic_compare_exchange_n(&rt->_rt6i_peer, &expected, (unsigned long)peer, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE)) {
            inet_putpeer(peer);
            peer = rt6_peer_ptr(rt);
            if (!peer)
                return nullptr;
        }
    }

    u32 *p = peer->metrics;
    if (inet_metrics_new(peer) || (old & DST_METRICS_FORCE_OVERWRITE))
        memcpy(p, dst_metrics_block(old), sizeof(u32) * RTAX_MAX);
    unsigned long expected = old;
    if (__atomic_compare_exchange_n(&dst->_metrics, &expected, (unsigned long)p, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return p;
    if (expected & DST_METRICS_READ_ONLY)
        return nullptr;
    return dst_metrics_block(expected);
}

unsigned int ip6_blackhole_mtu(const struct dst_entry *dst)
{
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    return mtu ? mtu : dst->dev->mtu;
}

// ---- reject handlers

int ip6_pkt_drop(struct sk_buff *skb, u8 code, int ipstats_mib_noroutes)
{
    struct dst_entry *dst = skb_dst(skb);
    struct net *net = dev_net(dst->dev);
    if (ipstats_mib_noroutes == IPSTATS_MIB_INNOROUTES && ipv6_addr_any(&ipv6_hdr(skb)->daddr))
        IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_INADDRERRORS);
    else
        IP6_INC_STATS(net, ip6_dst_idev(dst), ipstats_mib_noroutes);
    icmpv6_send(skb, ICMPV6_DEST_UNREACH, code, 0);
    kfree_skb(skb);
    return 0;
}

// ---- namespaces

int ip6_route_net_init(struct net *net)
{
    net->ipv6.ip6_dst_ops = ip6_dst_ops_template;
    if (dst_entries_init(&net->ipv6.ip6_dst_ops) < 0)
        return -ENOMEM;
    net->ipv6.peers = (struct inet_peer_base *)kzalloc(sizeof(struct inet_peer_base), GFP_KERNEL_CTX);
    net->ipv6.ip6_null_entry = special_entry_alloc(net, &ip6_null_entry_template);
    net->ipv6.ip6_prohibit_entry = special_entry_alloc(net, &ip6_prohibit_entry_template);
    net->ipv6.ip6_blk_hole_entry = special_entry_alloc(net, &ip6_blk_hole_entry_template);
    if (!net->ipv6.peers || !net->ipv6.ip6_null_entry || !net->ipv6.ip6_prohibit_entry ||
        !net->ipv6.ip6_blk_hole_entry) {
        kfree(net->ipv6.ip6_blk_hole_entry);
        kfree(net->ipv6.ip6_prohibit_entry);
        kfree(net->ipv6.ip6_null_entry);
        kfree(net->ipv6.peers);
        dst_entries_destroy(&net->ipv6.ip6_dst_ops);
        return -ENOMEM;
    }
    inet_peer_base_init(net->ipv6.peers);
    net->ipv6.ip6_dst_ops.kmem_cachep = ip6_dst_blackhole_ops.kmem_cachep;

    net->ipv6.flush_delay = 0;
    net->ipv6.ip6_rt_max_size = 4096;
    net->ipv6.ip6_rt_gc_min_interval = HZ / 2;
    net->ipv6.ip6_rt_gc_timeout = 60 * HZ;
    net->ipv6.ip6_rt_gc_interval = 30 * HZ;
    net->ipv6.ip6_rt_gc_elasticity = 9;
    net->ipv6.ip6_rt_mtu_expires = 10 * 60 * HZ;
    net->ipv6.ip6_rt_min_advmss = IPV6_MIN_MTU - 20 - 40;
    net->ipv6.ip6_rt_gc_expire = 30 * HZ;

    // The special entries hang off the loopback device once it exists.
    if (net->loopback_dev) {
        struct rt6_info *e[] = {net->ipv6.ip6_null_entry, net->ipv6.ip6_prohibit_entry,
                                net->ipv6.ip6_blk_hole_entry};
        for (struct rt6_info *rt : e) {
            rt->dst.dev = net->loopback_dev;
            rt->rt6i_idev = in6_dev_get(net->loopback_dev);
        }
    }
    return 0;
}

void ip6_route_net_exit(struct net *net)
{
    struct rt6_info *e[] = {net->ipv6.ip6_null_entry, net->ipv6.ip6_prohibit_entry, net->ipv6.ip6_blk_hole_entry};
    for (struct rt6_info *rt : e) {
        if (rt->rt6i_idev)
            in6_dev_put(rt->rt6i_idev);
        kfree(rt);
    }
    inetpeer_invalidate_tree(net->ipv6.peers);
    kfree(net->ipv6.peers);
    dst_entries_destroy(&net->ipv6.ip6_dst_ops);
}

struct pernet_operations ip6_route_net_ops = {
    .init = ip6_route_net_init,
    .exit = ip6_route_net_exit,
};

int ip6_route_dev_notify(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    struct net *net = dev_net(dev);
    if (!(dev->flags & IFF_LOOPBACK))
        return NOTIFY_OK;
    struct rt6_info *e[] = {net->ipv6.ip6_null_entry, net->ipv6.ip6_prohibit_entry, net->ipv6.ip6_blk_hole_entry};
    if (event == NETDEV_EVT_UNREGISTER) {
        // The device record holds the device: let go of it here, or the
        // unregistration waits for ever.
        for (struct rt6_info *rt : e) {
            if (rt->rt6i_idev) {
                in6_dev_put(rt->rt6i_idev);
                rt->rt6i_idev = nullptr;
            }
        }
        return NOTIFY_OK;
    }
    if (event != NETDEV_EVT_REGISTER && event != NETDEV_EVT_UP)
        return NOTIFY_OK;
    for (struct rt6_info *rt : e) {
        rt->dst.dev = dev;
        // The device record may come with a later event of this one.
        if (!rt->rt6i_idev)
            rt->rt6i_idev = in6_dev_get(dev);
    }
    return NOTIFY_OK;
}

struct notifier_block ip6_route_dev_notifier = {
    .notifier_call = ip6_route_dev_notify,
    .priority = -10,
};

} // namespace

extern "C" {

bool rt6_check_expired(const struct rt6_info *rt)
{
    if (rt->rt6i_flags & RTF_EXPIRES)
        return time_after(jiffies, rt->dst.expires);
    if (rt->dst.from)
        return rt6_check_expired((const struct rt6_info *)rt->dst.from);
    return false;
}

struct rt6_info *ip6_dst_alloc(struct net *net, struct net_device *dev, int flags, struct fib6_table *table)
{
    auto *rt = (struct rt6_info *)dst_alloc(&net->ipv6.ip6_dst_ops, dev, 0, DST_OBSOLETE_FORCE_CHK,
                                            (unsigned short)flags);
    if (!rt)
        return nullptr;
    memset((char *)rt + sizeof(rt->dst), 0, sizeof(*rt) - sizeof(rt->dst));
    INIT_LIST_HEAD(&rt->rt6i_siblings);
    rt6_init_peer(rt, table ? &table->tb6_peers : net->ipv6.peers);
    net->ipv6.rt6_stats->fib_rt_alloc++;
    return rt;
}

int ip6_ins_rt(struct rt6_info *rt)
{
    struct nl_info info = {};
    info.nl_net = dev_net(rt->dst.dev);
    struct fib6_table *table = rt->rt6i_table;
    write_lock_bh(&table->tb6_lock);
    int err = fib6_add(&table->tb6_root, rt, &info, nullptr, 0);
    write_unlock_bh(&table->tb6_lock);
    return err;
}

int ip6_del_rt(struct rt6_info *rt)
{
    struct nl_info info = {};
    info.nl_net = dev_net(rt->dst.dev);
    int err;
    if (rt == info.nl_net->ipv6.ip6_null_entry) {
        err = -ENOENT;
    } else {
        struct fib6_table *table = rt->rt6i_table;
        write_lock_bh(&table->tb6_lock);
        err = fib6_del(rt, &info);
        write_unlock_bh(&table->tb6_lock);
    }
    ip6_rt_put(rt);
    return err;
}

struct dst_entry *ip6_route_redirect(struct net *net, struct flowi6 *fl6, const struct in6_addr *gateway)
{
    struct ip6rd_flowi rdfl;
    rdfl.fl6 = *fl6;
    rdfl.gateway = *gateway;
    return fib6_rule_lookup(net, &rdfl.fl6, RT6_LOOKUP_F_HAS_SADDR, __ip6_route_redirect);
}

struct rt6_info *ip6_pol_route_input(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int flags)
{
    return ip6_pol_route(net, table, fl6->flowi6_iif, fl6, flags);
}

struct rt6_info *ip6_pol_route_output(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int flags)
{
    return ip6_pol_route(net, table, fl6->flowi6_oif, fl6, flags);
}

struct rt6_info *ip6_pol_route_lookup(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int flags)
{
    struct fib6_node *fn;
    struct rt6_info *rt;
    int oif = fl6->flowi6_oif;

    read_lock_bh(&table->tb6_lock);
    fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
restart:
    rt = fn->leaf;
    if (oif || (flags & RT6_LOOKUP_F_HAS_SADDR))
        rt = rt6_device_match(net, rt, &fl6->saddr, oif, flags);
    if (rt->rt6i_nsiblings && fl6->flowi6_oif == 0)
        rt = rt6_multipath_select(rt, fl6, fl6->flowi6_oif, flags, nullptr);
    if (rt == net->ipv6.ip6_null_entry) {
        fn = fib6_backtrack(fn, &fl6->saddr);
        if (fn)
            goto restart;
    }
    dst_use(&rt->dst, jiffies);
    read_unlock_bh(&table->tb6_lock);
    return rt;
}

struct dst_entry *ip6_route_lookup(struct net *net, struct flowi6 *fl6, int flags)
{
    return fib6_rule_lookup(net, fl6, flags, ip6_pol_route_lookup);
}

struct rt6_info *rt6_lookup(struct net *net, const struct in6_addr *daddr, const struct in6_addr *saddr, int oif,
                            int strict)
{
    struct flowi6 fl6 = {};
    fl6.flowi6_oif = oif;
    fl6.daddr = *daddr;
    int flags = strict ? RT6_LOOKUP_F_IFACE : 0;
    if (saddr) {
        fl6.saddr = *saddr;
        flags |= RT6_LOOKUP_F_HAS_SADDR;
    }
    struct dst_entry *dst = fib6_rule_lookup(net, &fl6, flags, ip6_pol_route_lookup);
    if (dst->error == 0)
        return (struct rt6_info *)dst;
    dst_release(dst);
    return nullptr;
}

struct dst_entry *ip6_route_input_lookup(struct net *net, struct net_device *dev, struct flowi6 *fl6, int flags)
{
    if (rt6_need_strict(&fl6->daddr) && dev->type != ARPHRD_PIMREG_TYPE)
        flags |= RT6_LOOKUP_F_IFACE;
    return fib6_rule_lookup(net, fl6, flags, ip6_pol_route_input);
}

void ip6_route_input(struct sk_buff *skb)
{
    const struct ipv6hdr *iph = ipv6_hdr(skb);
    struct net *net = dev_net(skb->dev);
    struct flowi6 fl6 = {};
    fl6.flowi6_iif = skb->dev->ifindex;
    fl6.daddr = iph->daddr;
    fl6.saddr = iph->saddr;
    fl6.flowlabel = ip6_flowinfo(iph);
    fl6.flowi6_mark = skb->mark;
    fl6.flowi6_proto = iph->nexthdr;
    skb_dst_set(skb, ip6_route_input_lookup(net, skb->dev, &fl6, RT6_LOOKUP_F_HAS_SADDR));
}

struct dst_entry *ip6_blackhole_route(struct net *net, struct dst_entry *dst_orig)
{
    auto *ort = (struct rt6_info *)dst_orig;
    auto *rt = (struct rt6_info *)dst_alloc(&ip6_dst_blackhole_ops, ort->dst.dev, 1, DST_OBSOLETE_NONE, 0);
    struct dst_entry *new_dst = nullptr;
    if (rt) {
        memset((char *)rt + sizeof(rt->dst), 0, sizeof(*rt) - sizeof(rt->dst));
        INIT_LIST_HEAD(&rt->rt6i_siblings);
        rt6_init_peer(rt, net->ipv6.peers);
        new_dst = &rt->dst;
        new_dst->__use = 1;
        new_dst->input = dst_discard;
        new_dst->output = dst_discard_sk;
        if (dst_metrics_read_only(&ort->dst)) {
            dst_init_metrics(new_dst, dst_metrics_ptr(&ort->dst), true);
        } else {
            u32 *mp = (u32 *)kmalloc(sizeof(u32) * RTAX_MAX, GFP_ATOMIC_CTX);
            if (mp) {
                memcpy(mp, dst_metrics_ptr(&ort->dst), sizeof(u32) * RTAX_MAX);
                dst_init_metrics(new_dst, mp, false);
            } else {
                dst_init_metrics(new_dst, ip6_template_metrics, true);
            }
        }
        rt->rt6i_idev = ort->rt6i_idev;
        if (rt->rt6i_idev)
            in6_dev_hold(rt->rt6i_idev);
        rt->rt6i_gateway = ort->rt6i_gateway;
        rt->rt6i_flags = ort->rt6i_flags;
        rt->rt6i_metric = 0;
        rt->rt6i_dst = ort->rt6i_dst;
        rt->rt6i_src = ort->rt6i_src;
        net->ipv6.rt6_stats->fib_rt_alloc++;
        dst_free(new_dst);
    }
    dst_release(dst_orig);
    return new_dst ? new_dst : (struct dst_entry *)ERR_PTR(-ENOMEM);
}

struct dst_entry *ip6_dst_check(struct dst_entry *dst, u32 cookie)
{
    auto *rt = (struct rt6_info *)dst;
    if (!rt->rt6i_node || rt->rt6i_node->fn_sernum != cookie)
        return nullptr;
    if (rt6_check_expired(rt))
        return nullptr;
    return dst;
}

unsigned int ip6_mtu(const struct dst_entry *dst)
{
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    if (!mtu) {
        mtu = IPV6_MIN_MTU;
        rcu_read_lock();
        struct inet6_dev *idev = __in6_dev_get(dst->dev);
        if (idev)
            mtu = (unsigned int)idev->cnf.mtu6;
        rcu_read_unlock();
    }
    return mtu < IP6_MAX_MTU ? mtu : IP6_MAX_MTU;
}

unsigned int ip6_default_advmss(const struct dst_entry *dst)
{
    struct net *net = dev_net(dst->dev);
    unsigned int mtu = dst_mtu(dst) - 40 - 20;
    if (mtu < (unsigned int)net->ipv6.ip6_rt_min_advmss)
        mtu = (unsigned int)net->ipv6.ip6_rt_min_advmss;
    // Above the largest payload without a jumbogram: "any MSS".
    if (mtu > IPV6_MAXPLEN - 20)
        mtu = IPV6_MAXPLEN;
    return mtu;
}

int ip6_dst_gc(struct dst_ops *ops)
{
    struct net *net = container_of(ops, struct net, ipv6.ip6_dst_ops);
    unsigned long now = jiffies;
    int entries = dst_entries_get_fast(ops);

    if (time_after((unsigned long)net->ipv6.ip6_rt_last_gc + (unsigned long)net->ipv6.ip6_rt_gc_min_interval,
                   now) &&
        entries <= net->ipv6.ip6_rt_max_size)
        goto out;

    net->ipv6.ip6_rt_gc_expire++;
    fib6_run_gc((unsigned long)net->ipv6.ip6_rt_gc_expire, net, true);
    entries = dst_entries_get_slow(ops);
    if (entries < (int)ops->gc_thresh)
        net->ipv6.ip6_rt_gc_expire = net->ipv6.ip6_rt_gc_timeout >> 1;
out:
    net->ipv6.ip6_rt_gc_expire -= net->ipv6.ip6_rt_gc_expire >> net->ipv6.ip6_rt_gc_elasticity;
    return entries > net->ipv6.ip6_rt_max_size;
}

int ip6_pkt_discard(struct sk_buff *skb) { return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_INNOROUTES); }

int ip6_pkt_discard_out(struct sock *, struct sk_buff *skb)
{
    skb->dev = skb_dst(skb)->dev;
    return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_OUTNOROUTES);
}

int ip6_pkt_prohibit(struct sk_buff *skb) { return ip6_pkt_drop(skb, ICMPV6_ADM_PROHIBITED, IPSTATS_MIB_INNOROUTES); }

int ip6_pkt_prohibit_out(struct sock *, struct sk_buff *skb)
{
    skb->dev = skb_dst(skb)->dev;
    return ip6_pkt_drop(skb, ICMPV6_ADM_PROHIBITED, IPSTATS_MIB_OUTNOROUTES);
}

struct dst_entry *icmp6_dst_alloc(struct net_device *dev, struct flowi6 *fl6)
{
    struct inet6_dev *idev = in6_dev_get(dev);
    struct net *net = dev_net(dev);
    if (!idev)
        return (struct dst_entry *)ERR_PTR(-ENODEV);
    struct rt6_info *rt = ip6_dst_alloc(net, dev, 0, nullptr);
    if (!rt) {
        in6_dev_put(idev);
        return (struct dst_entry *)ERR_PTR(-ENOMEM);
    }
    rt->dst.flags |= DST_HOST;
    rt->dst.output = ip6_output;
    atomic_set(&rt->dst.__refcnt, 1);
    rt->rt6i_gateway = fl6->daddr;
    rt->rt6i_dst.addr = fl6->daddr;
    rt->rt6i_dst.plen = 128;
    rt->rt6i_idev = idev;
    dst_metric_set(&rt->dst, RTAX_HOPLIMIT, 0);

    spin_lock_bh(&icmp6_dst_lock);
    rt->dst.next = icmp6_dst_gc_list;
    icmp6_dst_gc_list = &rt->dst;
    spin_unlock_bh(&icmp6_dst_lock);

    fib6_force_start_gc(net);
    return xfrm_lookup(net, &rt->dst, flowi6_to_flowi(fl6), nullptr, 0);
}

int icmp6_dst_gc(void)
{
    int more = 0;
    spin_lock_bh(&icmp6_dst_lock);
    struct dst_entry **pprev = &icmp6_dst_gc_list;
    struct dst_entry *dst;
    while ((dst = *pprev) != nullptr) {
        if (!atomic_read(&dst->__refcnt)) {
            *pprev = dst->next;
            dst_free(dst);
        } else {
            pprev = &dst->next;
            ++more;
        }
    }
    spin_unlock_bh(&icmp6_dst_lock);
    return more;
}

void icmp6_clean_all(int (*func)(struct rt6_info *rt, void *arg), void *arg)
{
    spin_lock_bh(&icmp6_dst_lock);
    struct dst_entry **pprev = &icmp6_dst_gc_list;
    struct dst_entry *dst;
    while ((dst = *pprev) != nullptr) {
        if (func((struct rt6_info *)dst, arg) < 0) {
            *pprev = dst->next;
            dst_free(dst);
        } else {
            pprev = &dst->next;
        }
    }
    spin_unlock_bh(&icmp6_dst_lock);
}

struct rt6_info *addrconf_dst_alloc(struct inet6_dev *idev, const struct in6_addr *addr, bool anycast)
{
    struct net *net = dev_net(idev->dev);
    struct rt6_info *rt = ip6_dst_alloc(net, net->loopback_dev, DST_NOCOUNT, nullptr);
    if (!rt)
        return (struct rt6_info *)ERR_PTR(-ENOMEM);
    in6_dev_hold(idev);
    rt->dst.flags |= DST_HOST;
    rt->dst.input = ip6_input;
    rt->dst.output = ip6_output;
    rt->rt6i_idev = idev;
    rt->rt6i_flags = RTF_UP | RTF_NONEXTHOP | (anycast ? RTF_ANYCAST : RTF_LOCAL);
    rt->rt6i_gateway = *addr;
    rt->rt6i_dst.addr = *addr;
    rt->rt6i_dst.plen = 128;
    rt->rt6i_table = fib6_get_table(net, RT6_TABLE_LOCAL);
    atomic_set(&rt->dst.__refcnt, 1);
    return rt;
}

int ip6_route_get_saddr(struct net *net, struct rt6_info *rt, const struct in6_addr *daddr, unsigned int prefs,
                        struct in6_addr *saddr)
{
    struct inet6_dev *idev = ip6_dst_idev(&rt->dst);
    if (rt->rt6i_prefsrc.plen) {
        *saddr = rt->rt6i_prefsrc.addr;
        return 0;
    }
    return ipv6_dev_get_saddr(net, idev ? idev->dev : nullptr, daddr, prefs, saddr);
}

int ip6_route_init(void)
{
    ip6_dst_blackhole_ops.kmem_cachep =
        kmem_cache_create("ip6_dst_cache", sizeof(struct rt6_info), 0, SLAB_ALIGN_CACHELINE, nullptr);
    if (!ip6_dst_blackhole_ops.kmem_cachep)
        return -ENOMEM;
    int ret = dst_entries_init(&ip6_dst_blackhole_ops);
    if (ret)
        goto out_kmem_cache;
    ret = register_pernet_subsys(&ip6_route_net_ops);
    if (ret)
        goto out_dst_entries;
    ret = fib6_init();
    if (ret)
        goto out_register_subsys;
    ret = xfrm6_init();
    if (ret)
        goto out_fib6_init;
    ret = fib6_rules_init();
    if (ret)
        goto xfrm6_init;
    ret = ip6_route_cfg_init();
    if (ret)
        goto out_fib6_rules;
    ret = register_netdevice_notifier(&ip6_route_dev_notifier);
    if (ret)
        goto out_cfg;
    return 0;

out_cfg:
    ip6_route_cfg_exit();
out_fib6_rules:
    fib6_rules_cleanup();
xfrm6_init:
    xfrm6_fini();
out_fib6_init:
    fib6_gc_cleanup();
out_register_subsys:
    unregister_pernet_subsys(&ip6_route_net_ops);
out_dst_entries:
    dst_entries_destroy(&ip6_dst_blackhole_ops);
out_kmem_cache:
    kmem_cache_destroy(ip6_dst_blackhole_ops.kmem_cachep);
    return ret;
}

void ip6_route_cleanup(void)
{
    unregister_netdevice_notifier(&ip6_route_dev_notifier);
    ip6_route_cfg_exit();
    fib6_rules_cleanup();
    xfrm6_fini();
    fib6_gc_cleanup();
    unregister_pernet_subsys(&ip6_route_net_ops);
    dst_entries_destroy(&ip6_dst_blackhole_ops);
    kmem_cache_destroy(ip6_dst_blackhole_ops.kmem_cachep);
}

} // extern "C"
