// What an IPv4 route learns after it is made and what every IPv4 route
// answers for: nexthop exceptions (path MTU, redirect gateway), ICMP
// redirects taken and sent, the dst operations, IP identification, the
// single-route query, the route tunables and the /proc files.
//
// Exceptions change only under `fnhe_lock` (bottom halves off); readers
// walk their chains under RCU.
#include "route_internal.h"

#include <tovix/arp.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/panic.h>
#include <tovix/icmp.h>
#include <tovix/inet_sock.h>
#include <tovix/inetpeer.h>
#include <tovix/inetpeer_rate.h>
#include <tovix/ip.h>
#include <tovix/jhash.h>
#include <tovix/mroute.h>
#include <tovix/neighbour.h>
#include <tovix/net_utils.h>
#include <tovix/netevent.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/proc_fs.h>
#include <tovix/random.h>
#include <tovix/rtnetlink.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/sysctl.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/icmp.h>

using namespace route_impl;

namespace route_impl {
int ip_rt_redirect_number = 9;
int ip_rt_redirect_load = HZ / 50;
int ip_rt_redirect_silence = (HZ / 50) << (9 + 1);
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;
int ip_rt_mtu_expires = 10 * 60 * HZ;
int ip_rt_min_pmtu = 512 + 20 + 20;
int ip_rt_min_advmss = 256;

void fill_route_from_fnhe(struct rtable *rt, const struct fib_nh_exception *fnhe)
{
    rt->rt_pmtu = fnhe->fnhe_pmtu;
    rt->dst.expires = fnhe->fnhe_expires;
    if (fnhe->fnhe_gw) {
        rt->rt_flags |= RTCF_REDIRECTED;
        rt->rt_gateway = fnhe->fnhe_gw;
        rt->rt_uses_gateway = 1;
    }
}
} // namespace route_impl

namespace {

// The mark of a reply to a packet that carried `mark`: reflected only
// with net.ipv4.fwmark_reflect.
u32 ip4_reply_mark(struct net *net, u32 mark) { return net->ipv4.sysctl_fwmark_reflect ? mark : 0; }

// Room in front of the dummy header of a route query's reply.
constexpr int MAX_HEADER = 128;

// Kept for the tunables' sake; routing itself no longer uses them.
int ip_rt_max_size = 0x7fffffff;
int ip_rt_gc_timeout = 300 * HZ;
int ip_rt_gc_interval = 60 * HZ;
int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_gc_elasticity = 8;

// ---- exceptions

u32 fnhe_hashfun(__be32 daddr)
{
    // The address's bytes in network order read as a little-endian word.
    u32 a = (u32)daddr;
    return (a ^ (a >> 11) ^ (a >> 22)) & (FNHE_HASH_SIZE - 1);
}

struct fib_nh_exception *fnhe_oldest(struct fnhe_hash_bucket *hash)
{
    struct fib_nh_exception *oldest = hash->chain;
    for (struct fib_nh_exception *fnhe = oldest; fnhe; fnhe = fnhe->fnhe_next) {
        if (time_before(fnhe->fnhe_stamp, oldest->fnhe_stamp))
            oldest = fnhe;
    }
    return oldest;
}

void mark_nh_routes_obsolete(struct fib_nh *nh)
{
    // Kill the nexthop's cached routes so that the next user rebuilds its
    // route and binds it to the new exception.
    struct rtable *rt = rcu_dereference(nh->nh_rth_input);
    if (rt)
        rt->dst.obsolete = DST_OBSOLETE_KILL;
    if (nh->nh_pcpu_rth_output) {
        int cpu;
        for_each_possible_cpu(cpu) {
            struct rtable *r = rcu_dereference(*per_cpu_ptr(nh->nh_pcpu_rth_output, cpu));
            if (r)
                r->dst.obsolete = DST_OBSOLETE_KILL;
        }
    }
}

} // namespace

extern "C" struct fib_nh_exception *find_exception(struct fib_nh *nh, __be32 daddr)
{
    struct fnhe_hash_bucket *hash = rcu_dereference(nh->nh_exceptions);
    if (!hash)
        return nullptr;
    for (struct fib_nh_exception *fnhe = rcu_dereference(hash[fnhe_hashfun(daddr)].chain); fnhe;
         fnhe = rcu_dereference(fnhe->fnhe_next)) {
        if (fnhe->fnhe_daddr == daddr)
            return fnhe;
    }
    return nullptr;
}

extern "C" void fnhe_flush_routes(struct fib_nh_exception *fnhe)
{
    struct rtable *rt = fnhe->fnhe_rth_input;
    if (rt) {
        rcu_assign_pointer(fnhe->fnhe_rth_input, (struct rtable *)nullptr);
        rt_free(rt);
    }
    rt = fnhe->fnhe_rth_output;
    if (rt) {
        rcu_assign_pointer(fnhe->fnhe_rth_output, (struct rtable *)nullptr);
        rt_free(rt);
    }
}

extern "C" void update_or_create_fnhe(struct fib_nh *nh, __be32 daddr, __be32 gw, u32 pmtu, unsigned long expires)
{
    u32 hval = fnhe_hashfun(daddr);
    int depth = 0;

    spin_lock_bh(&fnhe_lock);
    struct fnhe_hash_bucket *hash = nh->nh_exceptions;
    if (!hash) {
        hash = (struct fnhe_hash_bucket *)kzalloc(FNHE_HASH_SIZE * sizeof(*hash), GFP_ATOMIC_CTX);
        if (!hash)
            goto out_unlock;
        rcu_assign_pointer(nh->nh_exceptions, hash);
    }
    hash += hval;

    struct fib_nh_exception *fnhe;
    for (fnhe = hash->chain; fnhe; fnhe = fnhe->fnhe_next) {
        if (fnhe->fnhe_daddr == daddr)
            break;
        depth++;
    }

    if (fnhe) {
        if (gw)
            fnhe->fnhe_gw = gw;
        if (pmtu) {
            fnhe->fnhe_pmtu = pmtu;
            fnhe->fnhe_expires = expires ? expires : 1;
        }
        // Routes bound to the exception learn at once.
        struct rtable *rt = fnhe->fnhe_rth_input;
        if (rt)
            fill_route_from_fnhe(rt, fnhe);
        rt = fnhe->fnhe_rth_output;
        if (rt)
            fill_route_from_fnhe(rt, fnhe);
    } else {
        if (depth > FNHE_RECLAIM_DEPTH) {
            fnhe = fnhe_oldest(hash);
            fnhe_flush_routes(fnhe);
        } else {
            fnhe = (struct fib_nh_exception *)kzalloc(sizeof(*fnhe), GFP_ATOMIC_CTX);
            if (!fnhe)
                goto out_unlock;
            fnhe->fnhe_next = hash->chain;
            rcu_assign_pointer(hash->chain, fnhe);
        }
        fnhe->fnhe_genid = fnhe_genid(dev_net(nh->nh_dev));
        fnhe->fnhe_daddr = daddr;
        fnhe->fnhe_gw = gw;
        fnhe->fnhe_pmtu = pmtu;
        fnhe->fnhe_expires = expires;
        mark_nh_routes_obsolete(nh);
    }
    fnhe->fnhe_stamp = jiffies;

out_unlock:
    spin_unlock_bh(&fnhe_lock);
}

namespace {
void fnhe_free_rcu(struct callback_head *head) { kfree(container_of(head, struct fib_nh_exception, rcu)); }
void fnhe_table_free_rcu(struct callback_head *head) { kfree(head); }
} // namespace

extern "C" void free_nh_exceptions(struct fib_nh *nh)
{
    spin_lock_bh(&fnhe_lock);
    struct fnhe_hash_bucket *hash = nh->nh_exceptions;
    if (!hash) {
        spin_unlock_bh(&fnhe_lock);
        return;
    }
    for (unsigned int i = 0; i < FNHE_HASH_SIZE; i++) {
        struct fib_nh_exception *fnhe = hash[i].chain;
        hash[i].chain = nullptr;
        while (fnhe) {
            struct fib_nh_exception *next = fnhe->fnhe_next;
            fnhe_flush_routes(fnhe);
            call_rcu(&fnhe->rcu, fnhe_free_rcu);
            fnhe = next;
        }
    }
    nh->nh_exceptions = nullptr;
    spin_unlock_bh(&fnhe_lock);
    // The table's first bytes serve as the callback head once no reader
    // can see it any more (a bucket is a pointer; the head needs two).
    static_assert(sizeof(struct callback_head) <= FNHE_HASH_SIZE * sizeof(struct fnhe_hash_bucket));
    call_rcu(reinterpret_cast<struct callback_head *>(hash), fnhe_table_free_rcu);
}

// ---- path MTU

extern "C" void __ip_rt_update_pmtu(struct rtable *rt, struct flowi4 *fl4, u32 mtu)
{
    struct dst_entry *dst = &rt->dst;
    if (dst_metric_locked(dst, RTAX_MTU))
        return;
    if (dst->dev->mtu < mtu)
        return;
    if (mtu < (u32)ip_rt_min_pmtu)
        mtu = ip_rt_min_pmtu;
    if (rt->rt_pmtu == mtu && time_before(jiffies, dst->expires - ip_rt_mtu_expires / 2))
        return;

    rcu_read_lock();
    struct fib_result res;
    if (fib_lookup(dev_net(dst->dev), fl4, &res) == 0 && res.fi) {
        struct fib_nh *nh = &FIB_RES_NH(res);
        update_or_create_fnhe(nh, fl4->daddr, 0, mtu, jiffies + ip_rt_mtu_expires);
    }
    rcu_read_unlock();
}

namespace {

// The flow a socket sends from `saddr` to `daddr` with mark `mark`.
void build_sock_flow_key(struct flowi4 *fl4, const struct sock *sk, u32 mark, __be32 daddr, __be32 saddr)
{
    const struct inet_sock *inet = inet_sk(sk);
    flowi4_init_output(fl4, sk->sk_bound_dev_if, mark,
                       RT_TOS(inet->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0), RT_SCOPE_UNIVERSE,
                       inet->hdrincl ? 255 : sk->sk_protocol, inet_sk_flowi_flags(sk), daddr, saddr, 0, 0);
}

// The route for the header an ICMP error quotes (at skb->data), with
// its flow in *fl4.
struct rtable *route_quoted(struct net *net, struct flowi4 *fl4, const struct sk_buff *skb, int oif, u32 mark,
                            u8 protocol, int flow_flags)
{
    const struct iphdr *iph = (const struct iphdr *)skb->data;
    flowi4_init_output(fl4, oif, mark, RT_TOS(iph->tos), RT_SCOPE_UNIVERSE, protocol, (u8)flow_flags, iph->daddr,
                       iph->saddr, 0, 0);
    return __ip_route_output_key(net, fl4);
}

// The flow of the packet whose header is `iph` (the quoted one for an
// ICMP error), as the socket sends when there is one.
void build_iph_flow_key(struct flowi4 *fl4, const struct iphdr *iph, const struct sk_buff *skb,
                        const struct sock *sk, u8 flow_flags)
{
    int oif = skb->dev->ifindex;
    u8 tos = RT_TOS(iph->tos);
    u8 prot = iph->protocol;
    u32 mark = skb->mark;
    if (sk) {
        oif = sk->sk_bound_dev_if;
        mark = sk->sk_mark;
        tos = RT_TOS(inet_sk(sk)->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0);
        prot = inet_sk(sk)->hdrincl ? 255 : sk->sk_protocol;
    }
    flowi4_init_output(fl4, oif, mark, tos, RT_SCOPE_UNIVERSE, prot, flow_flags, iph->daddr, iph->saddr, 0, 0);
}

void build_skb_flow_key(struct flowi4 *fl4, const struct sk_buff *skb, const struct sock *sk)
{
    build_iph_flow_key(fl4, ip_hdr(skb), skb, sk, sk ? inet_sk_flowi_flags(sk) : 0);
}

void build_sk_flow_key(struct flowi4 *fl4, const struct sock *sk)
{
    const struct inet_sock *inet = inet_sk(sk);
    __be32 daddr = inet->inet_daddr;
    rcu_read_lock();
    const struct ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
    if (inet_opt && inet_opt->opt.srr)
        daddr = inet_opt->opt.faddr;
    build_sock_flow_key(fl4, sk, sk->sk_mark, daddr, inet->inet_saddr);
    rcu_read_unlock();
}

void ip_rt_build_flow_key(struct flowi4 *fl4, const struct sock *sk, const struct sk_buff *skb)
{
    if (skb)
        build_skb_flow_key(fl4, skb, sk);
    else
        build_sk_flow_key(fl4, sk);
}

void ip_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu)
{
    auto *rt = reinterpret_cast<struct rtable *>(dst);
    struct flowi4 fl4;
    ip_rt_build_flow_key(&fl4, sk, skb);
    __ip_rt_update_pmtu(rt, &fl4, mtu);
}

} // namespace

extern "C" void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u32 mark, u8 protocol,
                                 int flow_flags)
{
    if (!mark)
        mark = ip4_reply_mark(net, skb->mark);
    struct flowi4 fl4;
    struct rtable *rt = route_quoted(net, &fl4, skb, oif, mark, protocol, flow_flags);
    if (!IS_ERR(rt)) {
        __ip_rt_update_pmtu(rt, &fl4, mtu);
        ip_rt_put(rt);
    }
}

namespace {

void __ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
    const struct iphdr *iph = (const struct iphdr *)skb->data;
    struct flowi4 fl4;
    u32 mark = sk->sk_mark ? sk->sk_mark : ip4_reply_mark(sock_net(sk), skb->mark);
    build_sock_flow_key(&fl4, sk, mark, iph->daddr, iph->saddr);
    struct rtable *rt = __ip_route_output_key(sock_net(sk), &fl4);
    if (!IS_ERR(rt)) {
        __ip_rt_update_pmtu(rt, &fl4, mtu);
        ip_rt_put(rt);
    }
}

} // namespace

extern "C" void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
    u8 mode = inet_sk(sk)->pmtudisc;
    if (mode == IP_PMTUDISC_INTERFACE || mode == IP_PMTUDISC_OMIT)
        return;

    bh_lock_sock(sk);
    struct dst_entry *odst = sk->sk_dst_cache;
    if (sock_owned_by_user(sk) || !odst) {
        __ipv4_sk_update_pmtu(skb, sk, mtu);
        bh_unlock_sock(sk);
        return;
    }
    dst_hold(odst);

    const struct iphdr *iph = (const struct iphdr *)skb->data;
    struct flowi4 fl4;
    build_sock_flow_key(&fl4, sk, sk->sk_mark, iph->daddr, iph->saddr);

    auto *rt = reinterpret_cast<struct rtable *>(odst);
    bool isnew = false;
    if (odst->obsolete && !odst->ops->check(odst, 0)) {
        rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
        if (IS_ERR(rt))
            goto out;
        isnew = true;
    }

    ip_rt_update_pmtu(rt->dst.path, sk, nullptr, mtu);

    if (!dst_check(&rt->dst, 0)) {
        if (isnew)
            dst_release(&rt->dst);
        rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
        if (IS_ERR(rt))
            goto out;
        isnew = true;
    }

    if (isnew) {
        // The socket's route is replaced; the old one goes with the
        // socket's reference.
        struct dst_entry *old = __atomic_exchange_n(&sk->sk_dst_cache, &rt->dst, __ATOMIC_ACQ_REL);
        dst_release(old);
    }

out:
    bh_unlock_sock(sk);
    dst_release(odst);
}

// ---- redirects

namespace {

void __ip_do_redirect(struct rtable *rt, struct sk_buff *skb, struct flowi4 *fl4, bool kill_route)
{
    const struct iphdr *iph = (const struct iphdr *)skb->data;
    const u8 *icmph = skb_transport_header(skb);
    __be32 new_gw;
    __builtin_memcpy(&new_gw, icmph + 4, 4);
    __be32 old_gw = ip_hdr(skb)->saddr;
    struct net_device *dev = skb->dev;

    switch (icmph[1] & 7) {
    case 0: // network
    case 1: // host
    case 2: // network for tos
    case 3: // host for tos
        break;
    default:
        return;
    }

    if (rt->rt_gateway != old_gw)
        return;

    struct in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return;

    struct net *net = dev_net(dev);
    if (new_gw == old_gw || !IN_DEV_RX_REDIRECTS(in_dev) || ipv4_is_multicast(new_gw) || ipv4_is_lbcast(new_gw) ||
        ipv4_is_zeronet(new_gw))
        goto reject_redirect;

    if (!IN_DEV_SHARED_MEDIA(in_dev)) {
        if (!inet_addr_onlink(in_dev, new_gw, old_gw))
            goto reject_redirect;
        if (IN_DEV_SEC_REDIRECTS(in_dev) && ip_fib_check_default(new_gw, dev))
            goto reject_redirect;
    } else {
        if (inet_addr_type(net, new_gw) != RTN_UNICAST)
            goto reject_redirect;
    }

    {
        struct neighbour *n = ipv4_neigh_lookup(&rt->dst, nullptr, &new_gw);
        if (n) {
            if (!(n->nud_state & NUD_VALID)) {
                neigh_event_send(n, nullptr);
            } else {
                struct fib_result res;
                if (fib_lookup(net, fl4, &res) == 0 && res.fi) {
                    struct fib_nh *nh = &FIB_RES_NH(res);
                    update_or_create_fnhe(nh, fl4->daddr, new_gw, 0, 0);
                }
                if (kill_route)
                    rt->dst.obsolete = DST_OBSOLETE_KILL;
                call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
            }
            neigh_release(n);
        }
    }
    return;

reject_redirect:
    if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit()) {
        __be32 daddr = iph->daddr;
        __be32 saddr = iph->saddr;
        pr_info("IPv4: Redirect from %pI4 on %s about %pI4 ignored\n  Advised path = %pI4 -> %pI4\n", &old_gw,
                dev->name, &new_gw, &saddr, &daddr);
    }
}

void ip_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
    auto *rt = reinterpret_cast<struct rtable *>(dst);
    struct flowi4 fl4;
    build_iph_flow_key(&fl4, (const struct iphdr *)skb->data, skb, sk, 0);
    __ip_do_redirect(rt, skb, &fl4, true);
}

} // namespace

extern "C" void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark, u8 protocol, int flow_flags)
{
    struct flowi4 fl4;
    struct rtable *rt = route_quoted(net, &fl4, skb, oif, mark, protocol, flow_flags);
    if (!IS_ERR(rt)) {
        __ip_do_redirect(rt, skb, &fl4, false);
        ip_rt_put(rt);
    }
}

extern "C" void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
    const struct iphdr *iph = (const struct iphdr *)skb->data;
    struct flowi4 fl4;
    build_sock_flow_key(&fl4, sk, sk->sk_mark, iph->daddr, iph->saddr);
    struct rtable *rt = __ip_route_output_key(sock_net(sk), &fl4);
    if (!IS_ERR(rt)) {
        __ip_do_redirect(rt, skb, &fl4, false);
        ip_rt_put(rt);
    }
}

extern "C" void ip_rt_send_redirect(struct sk_buff *skb)
{
    struct rtable *rt = skb_rtable(skb);
    rcu_read_lock();
    struct in_device *in_dev = __in_dev_get_rcu(rt->dst.dev);
    if (!in_dev || !IN_DEV_TX_REDIRECTS(in_dev)) {
        rcu_read_unlock();
        return;
    }
    int log_martians = IN_DEV_LOG_MARTIANS(in_dev);
    rcu_read_unlock();

    struct net *net = dev_net(rt->dst.dev);
    __be32 gw = rt_nexthop(rt, ip_hdr(skb)->daddr);
    struct inet_peer *peer = net->ipv4.peers ? inet_getpeer_v4(net->ipv4.peers, ip_hdr(skb)->saddr, 1) : nullptr;
    if (!peer) {
        icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
        return;
    }

    u32 tokens = __atomic_load_n(&peer->rate_tokens, __ATOMIC_RELAXED);
    unsigned long last = __atomic_load_n(&peer->rate_last, __ATOMIC_RELAXED);
    unsigned long now = jiffies;
    if (ip_rt_redirect_due(&tokens, &last, now, ip_rt_redirect_load, ip_rt_redirect_number,
                           ip_rt_redirect_silence)) {
        icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
        if (ip_rt_redirect_sent(&tokens, &last, now, ip_rt_redirect_number) && log_martians && net_ratelimit()) {
            __be32 src = ip_hdr(skb)->saddr, dst = ip_hdr(skb)->daddr;
            pr_warn("IPv4: host %pI4/if%d ignores redirects for %pI4 to %pI4\n", &src,
                    rt->rt_iif ? rt->rt_iif : skb->skb_iif, &dst, &gw);
        }
    }
    __atomic_store_n(&peer->rate_last, last, __ATOMIC_RELAXED);
    __atomic_store_n(&peer->rate_tokens, tokens, __ATOMIC_RELAXED);
    inet_putpeer(peer);
}

// ---- dst operations

namespace {

struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32)
{
    auto *rt = reinterpret_cast<struct rtable *>(dst);
    if (dst->obsolete != DST_OBSOLETE_FORCE_CHK || rt_is_expired(rt))
        return nullptr;
    return dst;
}

unsigned int ipv4_default_advmss(const struct dst_entry *dst)
{
    unsigned int advmss = dst_metric_raw(dst, RTAX_ADVMSS);
    if (advmss == 0) {
        advmss = dst->dev->mtu > 40 ? dst->dev->mtu - 40 : 0;
        if (advmss < (unsigned int)ip_rt_min_advmss)
            advmss = ip_rt_min_advmss;
        if (advmss > 65535 - 40)
            advmss = 65535 - 40;
    }
    return advmss;
}

unsigned int ipv4_mtu(const struct dst_entry *dst)
{
    auto *rt = reinterpret_cast<const struct rtable *>(dst);
    unsigned int mtu = rt->rt_pmtu;
    if (!mtu || time_after_eq(jiffies, rt->dst.expires))
        mtu = dst_metric_raw(dst, RTAX_MTU);
    if (mtu)
        return mtu;
    mtu = dst->dev->mtu;
    if (dst_metric_locked(dst, RTAX_MTU)) {
        if (rt->rt_uses_gateway && mtu > 576)
            mtu = 576;
    }
    return mtu < 0xFFFFu ? mtu : 0xFFFFu;
}

u32 *ipv4_cow_metrics(struct dst_entry *, unsigned long)
{
    // IPv4 route metrics are the FIB's, shared and read-only.
    WARN_ON(1);
    return nullptr;
}

struct dst_entry *ipv4_negative_advice(struct dst_entry *dst)
{
    auto *rt = reinterpret_cast<struct rtable *>(dst);
    if (rt) {
        if (dst->obsolete > 0 || (rt->rt_flags & RTCF_REDIRECTED) || rt->dst.expires) {
            ip_rt_put(rt);
            return nullptr;
        }
    }
    return dst;
}

void ipv4_link_failure(struct sk_buff *skb)
{
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
    struct rtable *rt = skb_rtable(skb);
    if (rt) {
        unsigned long now = jiffies ? jiffies : 1;
        if (!rt->dst.expires || time_after(rt->dst.expires, now))
            rt->dst.expires = now;
    }
}

int ipv4_local_out(struct sk_buff *skb) { return __ip_local_out(skb); }

struct neighbour *ipv4_neigh_lookup_op(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
    return ipv4_neigh_lookup(dst, skb, daddr);
}

// ---- the blackhole copies

struct dst_entry *ipv4_blackhole_dst_check(struct dst_entry *, u32) { return nullptr; }

unsigned int ipv4_blackhole_mtu(const struct dst_entry *dst)
{
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    return mtu ? mtu : dst->dev->mtu;
}

void ipv4_rt_blackhole_update_pmtu(struct dst_entry *, struct sock *, struct sk_buff *, u32) {}
void ipv4_rt_blackhole_redirect(struct dst_entry *, struct sock *, struct sk_buff *) {}
u32 *ipv4_rt_blackhole_cow_metrics(struct dst_entry *, unsigned long) { return nullptr; }

} // namespace

extern "C" struct neighbour *ipv4_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
    auto *rt = reinterpret_cast<const struct rtable *>(dst);
    struct net_device *dev = dst->dev;
    const __be32 *pkey = (const __be32 *)daddr;
    if (rt->rt_gateway)
        pkey = &rt->rt_gateway;
    else if (skb)
        pkey = &ip_hdr(skb)->daddr;

    struct neighbour *n = __ipv4_neigh_lookup(dev, *pkey);
    if (n)
        return n;
    return neigh_create(&arp_tbl, pkey, dev);
}

extern "C" {

struct dst_ops ipv4_dst_ops = {
    .family = AF_INET,
    .protocol = htons(0x0800),
    .gc_thresh = ~0u,
    .gc = nullptr,
    .check = ipv4_dst_check,
    .default_advmss = ipv4_default_advmss,
    .mtu = ipv4_mtu,
    .cow_metrics = ipv4_cow_metrics,
    .destroy = route_impl::ipv4_dst_destroy,
    .ifdown = nullptr,
    .negative_advice = ipv4_negative_advice,
    .link_failure = ipv4_link_failure,
    .update_pmtu = ip_rt_update_pmtu,
    .redirect = ip_do_redirect,
    .local_out = ipv4_local_out,
    .neigh_lookup = ipv4_neigh_lookup_op,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

struct dst_ops ipv4_dst_blackhole_ops = {
    .family = AF_INET,
    .protocol = htons(0x0800),
    .gc_thresh = 0,
    .gc = nullptr,
    .check = ipv4_blackhole_dst_check,
    .default_advmss = ipv4_default_advmss,
    .mtu = ipv4_blackhole_mtu,
    .cow_metrics = ipv4_rt_blackhole_cow_metrics,
    .destroy = nullptr,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = ipv4_rt_blackhole_update_pmtu,
    .redirect = ipv4_rt_blackhole_redirect,
    .local_out = nullptr,
    .neigh_lookup = ipv4_neigh_lookup_op,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

} // extern "C"

extern "C" struct dst_entry *ipv4_blackhole_route(struct net *net, struct dst_entry *dst_orig)
{
    auto *ort = reinterpret_cast<struct rtable *>(dst_orig);
    auto *rt = static_cast<struct rtable *>(dst_alloc(&ipv4_dst_blackhole_ops, nullptr, 1, DST_OBSOLETE_NONE, 0));
    if (rt) {
        struct dst_entry *new_dst = &rt->dst;
        new_dst->__use = 1;
        new_dst->input = dst_discard;
        new_dst->output = dst_discard_sk;
        new_dst->dev = ort->dst.dev;
        if (new_dst->dev)
            dev_hold(new_dst->dev);
        rt->rt_is_input = ort->rt_is_input;
        rt->rt_iif = ort->rt_iif;
        rt->rt_pmtu = ort->rt_pmtu;
        rt->rt_genid = rt_genid_ipv4(net);
        rt->rt_flags = ort->rt_flags;
        rt->rt_type = ort->rt_type;
        rt->rt_gateway = ort->rt_gateway;
        rt->rt_uses_gateway = ort->rt_uses_gateway;
        INIT_LIST_HEAD(&rt->rt_uncached);
        // Nobody's table holds it: it goes with its last user.
        dst_free(new_dst);
    }
    dst_release(dst_orig);
    return rt ? &rt->dst : (struct dst_entry *)ERR_PTR(-ENOMEM);
}

// ---- IP identification

namespace {

constexpr unsigned int IP_IDENTS_SZ = 2048;
struct ip_ident_bucket {
    atomic_t id;
    u32 stamp32;
};
struct ip_ident_bucket *ip_idents;
u32 ip_idents_hashrnd;
bool ip_idents_hashrnd_set;

} // namespace

void route_impl::ip_idents_init(void)
{
    ip_idents = (struct ip_ident_bucket *)kmalloc(IP_IDENTS_SZ * sizeof(*ip_idents), GFP_KERNEL_CTX);
    if (!ip_idents)
        panic("IP: failed to allocate ip_idents");
    get_random_bytes(ip_idents, IP_IDENTS_SZ * sizeof(*ip_idents));
}

extern "C" u32 ip_idents_reserve(u32 hash, int segs)
{
    struct ip_ident_bucket *bucket = ip_idents + hash % IP_IDENTS_SZ;
    u32 old = __atomic_load_n(&bucket->stamp32, __ATOMIC_RELAXED);
    u32 now = (u32)jiffies;
    u32 delta = 0;
    if (old != now && __atomic_compare_exchange_n(&bucket->stamp32, &old, now, false, __ATOMIC_RELAXED,
                                                  __ATOMIC_RELAXED))
        delta = (u32)(((u64)prandom_u32() * (u64)(now - old)) >> 32);
    return (u32)atomic_add_return(segs + (int)delta, &bucket->id) - segs;
}

extern "C" void __ip_select_ident(struct iphdr *iph, int segs)
{
    if (!__atomic_load_n(&ip_idents_hashrnd_set, __ATOMIC_ACQUIRE)) {
        // Once per boot; two first callers racing both draw, one wins.
        u32 rnd;
        get_random_bytes(&rnd, sizeof(rnd));
        bool expected = false;
        u32 zero = 0;
        __atomic_compare_exchange_n(&ip_idents_hashrnd, &zero, rnd, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
        __atomic_compare_exchange_n(&ip_idents_hashrnd_set, &expected, true, false, __ATOMIC_RELEASE,
                                    __ATOMIC_RELAXED);
    }
    u32 hash = jhash_3words((u32)iph->daddr, (u32)iph->saddr, iph->protocol, ip_idents_hashrnd);
    u32 id = ip_idents_reserve(hash, segs);
    iph->id = htons((u16)id);
}

// ---- the record-route source

extern "C" void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt)
{
    __be32 src;
    if (rt_is_output_route(rt)) {
        src = ip_hdr(skb)->saddr;
    } else {
        struct fib_result res;
        struct flowi4 fl4 = {};
        struct iphdr *iph = ip_hdr(skb);
        fl4.daddr = iph->daddr;
        fl4.saddr = iph->saddr;
        fl4.flowi4_tos = RT_TOS(iph->tos);
        fl4.flowi4_oif = rt->dst.dev->ifindex;
        fl4.flowi4_iif = skb->dev->ifindex;
        fl4.flowi4_mark = skb->mark;
        rcu_read_lock();
        struct net *net = dev_net(rt->dst.dev);
        if (fib_lookup(net, &fl4, &res) == 0 && res.fi) {
            if (res.fi->fib_prefsrc) {
                src = res.fi->fib_prefsrc;
            } else {
                struct fib_nh *nh = &FIB_RES_NH(res);
                src = nh->nh_saddr_genid == dev_addr_genid(net) ? nh->nh_saddr : fib_info_update_nh_saddr(net, nh);
            }
        } else {
            src = inet_select_addr(rt->dst.dev, rt_nexthop(rt, iph->daddr), RT_SCOPE_UNIVERSE);
        }
        rcu_read_unlock();
    }
    __builtin_memcpy(addr, &src, 4);
}

// ---- the single-route query

namespace {

// Indexed by attribute type, RTA_UNSPEC (0) to RTA_MARK (16) and one past.
const struct nla_policy rtm_ipv4_policy[RTA_MAX + 1] = {
    {},                  // unspecified
    {NLA_U32, 0},        // RTA_DST
    {NLA_U32, 0},        // RTA_SRC
    {NLA_U32, 0},        // RTA_IIF
    {NLA_U32, 0},        // RTA_OIF
    {NLA_U32, 0},        // RTA_GATEWAY
    {NLA_U32, 0},        // RTA_PRIORITY
    {NLA_U32, 0},        // RTA_PREFSRC
    {NLA_NESTED, 0},     // RTA_METRICS
    {NLA_BINARY, 8},     // RTA_MULTIPATH: at least one nexthop record
    {},                  // RTA_PROTOINFO
    {NLA_U32, 0},        // RTA_FLOW
    {},                  // RTA_CACHEINFO
    {},
    {},
    {},                  // RTA_TABLE
    {NLA_U32, 0},        // RTA_MARK
    {},
};
static_assert(RTA_MAX == 17 && RTA_MARK == 16 && RTA_FLOW == 11);

int rt_fill_info(struct net *net, __be32 dst, __be32 src, struct flowi4 *fl4, struct sk_buff *skb, u32 portid,
                 u32 seq, int event, int nowait, unsigned int flags)
{
    struct rtable *rt = skb_rtable(skb);
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct rtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;

    auto *r = static_cast<struct rtmsg *>(nlmsg_data(nlh));
    r->rtm_family = AF_INET;
    r->rtm_dst_len = 32;
    r->rtm_src_len = 0;
    r->rtm_tos = fl4->flowi4_tos;
    r->rtm_table = RT_TABLE_MAIN;
    r->rtm_type = (u8)rt->rt_type;
    r->rtm_scope = RT_SCOPE_UNIVERSE;
    r->rtm_protocol = 0;
    r->rtm_flags = (rt->rt_flags & ~0xFFFFu) | RTM_F_CLONED;
    if (rt->rt_flags & RTCF_NOTIFY)
        r->rtm_flags |= RTM_F_NOTIFY;

    u32 metrics[RTAX_MAX];
    long expires = 0;
    u32 error;

    if (nla_put_u32(skb, RTA_TABLE, RT_TABLE_MAIN))
        goto nla_put_failure;
    if (nla_put_be32(skb, RTA_DST, dst))
        goto nla_put_failure;
    if (src) {
        r->rtm_src_len = 32;
        if (nla_put_be32(skb, RTA_SRC, src))
            goto nla_put_failure;
    }
    if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, rt->dst.dev->ifindex))
        goto nla_put_failure;
    if (rt->dst.tclassid && nla_put_u32(skb, RTA_FLOW, rt->dst.tclassid))
        goto nla_put_failure;
    if (!rt_is_input_route(rt) && fl4->saddr != src) {
        if (nla_put_be32(skb, RTA_PREFSRC, fl4->saddr))
            goto nla_put_failure;
    }
    if (rt->rt_uses_gateway && nla_put_be32(skb, RTA_GATEWAY, rt->rt_gateway))
        goto nla_put_failure;

    __builtin_memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
    if (rt->rt_pmtu && time_before(jiffies, rt->dst.expires)) {
        metrics[RTAX_MTU - 1] = rt->rt_pmtu;
        expires = (long)(rt->dst.expires - jiffies);
    } else if (rt->dst.expires && time_before(jiffies, rt->dst.expires)) {
        expires = (long)(rt->dst.expires - jiffies);
    }
    if (rtnetlink_put_metrics(skb, metrics) < 0)
        goto nla_put_failure;

    if (fl4->flowi4_mark && nla_put_u32(skb, RTA_MARK, fl4->flowi4_mark))
        goto nla_put_failure;

    error = rt->dst.error;
    if (rt_is_input_route(rt)) {
        if (ipv4_is_multicast(dst) && !ipv4_is_local_multicast(dst) &&
            IPV4_DEVCONF_ALL(net, MC_FORWARDING)) {
            int err = ipmr_get_route(net, skb, fl4->saddr, fl4->daddr, r, nowait);
            if (err <= 0) {
                if (!nowait) {
                    if (err == 0)
                        return 0;
                    goto nla_put_failure;
                }
                if (err == -EMSGSIZE)
                    goto nla_put_failure;
                error = -err;
            }
        } else if (nla_put_u32(skb, RTA_IIF, skb->dev ? skb->dev->ifindex : skb->skb_iif)) {
            goto nla_put_failure;
        }
    }

    if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, error) < 0)
        goto nla_put_failure;
    return nlmsg_end(skb, nlh);

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

} // namespace

extern "C" int inet_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(in_skb->sk);
    struct nlattr *tb[RTA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(struct rtmsg), tb, RTA_MAX, rtm_ipv4_policy);
    if (err < 0)
        return err;
    auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));

    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL_CTX);
    if (!skb)
        return -ENOBUFS;

    // Room for the headers, and a dummy IP header that input routing reads.
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    ip_hdr(skb)->protocol = 1; // ICMP
    skb_reserve(skb, MAX_HEADER + (int)sizeof(struct iphdr));

    __be32 src = tb[RTA_SRC] ? nla_get_be32(tb[RTA_SRC]) : 0;
    __be32 dst = tb[RTA_DST] ? nla_get_be32(tb[RTA_DST]) : 0;
    int iif = tb[RTA_IIF] ? (int)nla_get_u32(tb[RTA_IIF]) : 0;
    u32 mark = tb[RTA_MARK] ? nla_get_u32(tb[RTA_MARK]) : 0;

    struct flowi4 fl4 = {};
    fl4.daddr = dst;
    fl4.saddr = src;
    fl4.flowi4_tos = rtm->rtm_tos;
    fl4.flowi4_oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
    fl4.flowi4_mark = mark;

    struct rtable *rt;
    if (iif) {
        struct net_device *dev = __dev_get_by_index(net, iif);
        if (!dev) {
            err = -ENODEV;
            goto errout_free;
        }
        skb->protocol = htons(0x0800);
        skb->dev = dev;
        skb->mark = mark;
        local_bh_disable();
        err = ip_route_input(skb, dst, src, rtm->rtm_tos, dev);
        local_bh_enable();
        rt = skb_rtable(skb);
        if (err == 0 && rt->dst.error)
            err = -rt->dst.error;
    } else {
        rt = ip_route_output_key(net, &fl4);
        err = 0;
        if (IS_ERR(rt))
            err = (int)PTR_ERR(rt);
        else
            skb_dst_set(skb, &rt->dst);
    }
    if (err)
        goto errout_free;

    if (rtm->rtm_flags & RTM_F_NOTIFY)
        rt->rt_flags |= RTCF_NOTIFY;

    err = rt_fill_info(net, dst, src, &fl4, skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWROUTE, 0, 0);
    // 0: multicast routing holds the reply until the daemon resolves the flow
    if (err <= 0)
        goto errout_free;
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);

errout_free:
    kfree_skb(skb);
    return err;
}

// ---- /proc files

// The operation tables below name only the operations they serve.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int rt_cache_show(struct seq_file *seq, void *)
{
    seq_printf(seq, "%-127s\n",
               "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\tHHUptod\tSpecDst");
    return 0;
}

int rt_cpu_show(struct seq_file *seq, void *)
{
    seq_puts(seq, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst in_martian_src  out_hit "
                  "out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss gc_dst_overflow in_hlist_search "
                  "out_hlist_search\n");
    int cpu;
    for_each_possible_cpu(cpu) {
        const struct rt_cache_stat *st = rt_cache_stat_cpu(cpu);
        seq_printf(seq,
                   "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
                   (unsigned int)dst_entries_get_slow(&ipv4_dst_ops), 0u, st->in_slow_tot, st->in_slow_mc,
                   st->in_no_route, st->in_brd, st->in_martian_dst, st->in_martian_src, 0u, st->out_slow_tot,
                   st->out_slow_mc, 0u, 0u, 0u, 0u, 0u, 0u);
    }
    return 0;
}

int rt_acct_show(struct seq_file *seq, void *)
{
    auto *dst = (struct ip_rt_acct *)kzalloc(IP_RT_ACCT_REALMS * sizeof(struct ip_rt_acct), GFP_KERNEL_CTX);
    if (!dst)
        return -ENOMEM;
    int cpu;
    for_each_possible_cpu(cpu) {
        const struct ip_rt_acct *src = per_cpu_ptr(ip_rt_acct, cpu);
        for (int j = 0; j < IP_RT_ACCT_REALMS; j++) {
            dst[j].o_bytes += src[j].o_bytes;
            dst[j].o_packets += src[j].o_packets;
            dst[j].i_bytes += src[j].i_bytes;
            dst[j].i_packets += src[j].i_packets;
        }
    }
    seq_write(seq, dst, IP_RT_ACCT_REALMS * sizeof(struct ip_rt_acct));
    kfree(dst);
    return 0;
}

int ip_rt_do_proc_init(struct net *net)
{
    if (!proc_create("rt_cache", 0444, net->proc_net, &net_single_fops<rt_cache_show>))
        goto err1;
    if (!proc_create("rt_cache", 0444, net->proc_net_stat, &net_single_fops<rt_cpu_show>))
        goto err2;
    if (!proc_create("rt_acct", 0, net->proc_net, &net_single_fops<rt_acct_show>))
        goto err3;
    return 0;
err3:
    remove_proc_entry("rt_cache", net->proc_net_stat);
err2:
    remove_proc_entry("rt_cache", net->proc_net);
err1:
    return -ENOMEM;
}

void ip_rt_do_proc_exit(struct net *net)
{
    remove_proc_entry("rt_cache", net->proc_net_stat);
    remove_proc_entry("rt_cache", net->proc_net);
    remove_proc_entry("rt_acct", net->proc_net);
}

struct pernet_operations ip_rt_proc_ops = {
    .init = ip_rt_do_proc_init,
    .exit = ip_rt_do_proc_exit,
};

// ---- tunables

int ipv4_sysctl_rtcache_flush(struct ctl_table *table, int write, void __user *, size_t *, loff_t *)
{
    if (!write)
        return -EINVAL;
    auto *net = static_cast<struct net *>(table->extra1);
    rt_cache_flush(net);
    fnhe_genid_bump(net);
    return 0;
}

struct ctl_table ipv4_route_table[] = {
    {.procname = "gc_thresh", .data = &ipv4_dst_ops.gc_thresh, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "max_size", .data = &ip_rt_max_size, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "gc_min_interval", .data = &ip_rt_gc_min_interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "gc_min_interval_ms", .data = &ip_rt_gc_min_interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_ms_jiffies},
    {.procname = "gc_timeout", .data = &ip_rt_gc_timeout, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "gc_interval", .data = &ip_rt_gc_interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "redirect_load", .data = &ip_rt_redirect_load, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "redirect_number", .data = &ip_rt_redirect_number, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "redirect_silence", .data = &ip_rt_redirect_silence, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "error_cost", .data = &ip_rt_error_cost, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "error_burst", .data = &ip_rt_error_burst, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "gc_elasticity", .data = &ip_rt_gc_elasticity, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "mtu_expires", .data = &ip_rt_mtu_expires, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "min_pmtu", .data = &ip_rt_min_pmtu, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "min_adv_mss", .data = &ip_rt_min_advmss, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

const struct ctl_table ipv4_route_flush_table[] = {
    {.procname = "flush", .data = nullptr, .maxlen = sizeof(int), .mode = 0200,
     .proc_handler = ipv4_sysctl_rtcache_flush},
    {},
};

int sysctl_route_net_init(struct net *net)
{
    auto *tbl = static_cast<struct ctl_table *>(kmemdup(ipv4_route_flush_table, sizeof(ipv4_route_flush_table),
                                                        GFP_KERNEL_CTX));
    if (!tbl)
        return -ENOMEM;
    // A namespace owned by another user namespace does not see the entry.
    if (net != &init_net && net->user_ns != &init_user_ns)
        tbl[0].procname = nullptr;
    tbl[0].extra1 = net;
    net->ipv4.route_hdr = register_net_sysctl(net, "net/ipv4/route", tbl);
    if (!net->ipv4.route_hdr) {
        kfree(tbl);
        return -ENOMEM;
    }
    return 0;
}

void sysctl_route_net_exit(struct net *net)
{
    struct ctl_table *tbl = net->ipv4.route_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->ipv4.route_hdr);
    kfree(tbl);
}

struct pernet_operations sysctl_route_ops = {
    .init = sysctl_route_net_init,
    .exit = sysctl_route_net_exit,
};

} // namespace

int route_impl::ip_rt_proc_init(void) { return register_pernet_subsys(&ip_rt_proc_ops); }

void route_impl::ip_rt_sysctl_init(void)
{
    register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_table);
    register_pernet_subsys(&sysctl_route_ops);
}
