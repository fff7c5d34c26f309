// Connecting IPv4 datagram sockets (UDP, UDP-Lite, raw, ping): the remote
// address and port are fixed and an output route is cached so that later
// sends need no lookup; the release callback replaces a cached route that
// went stale while the socket was in use.
//
// The cached route is swapped with one atomic exchange, as the socket
// layer's readers expect; connect holds the socket's owner lock.
#include <tovix/dst.h>
#include <tovix/errno.h>
#include <tovix/flow.h>
#include <tovix/inet_frag.h>
#include <tovix/inet_sock.h>
#include <tovix/ip.h>
#include <tovix/jiffies.h>
#include <tovix/net_namespace.h>
#include <tovix/rcupdate.h>
#include <tovix/route.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/rtnetlink.h>

namespace {

constexpr int TCP_ESTABLISHED_STATE = 1;

// Installs `dst` (the caller's reference) as the socket's cached route and
// releases the old one.
void sk_dst_install(struct sock *sk, struct dst_entry *dst)
{
    sk->sk_tx_queue_mapping = -1;
    struct dst_entry *old = __atomic_exchange_n(&sk->sk_dst_cache, dst, __ATOMIC_ACQ_REL);
    if (old)
        dst_release(old);
}

bool ipv4_is_multicast(__be32 addr) { return (addr & htonl(0xf0000000)) == htonl(0xe0000000); }

} // namespace

int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    struct inet_sock *inet = inet_sk(sk);
    auto *usin = reinterpret_cast<struct sockaddr_in *>(uaddr);
    struct flowi4 fl4;
    struct rtable *rt;
    __be32 saddr;
    int oif;
    int err;

    if (addr_len < (int)sizeof(*usin))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;

    sk_dst_install(sk, nullptr);

    lock_sock(sk);

    oif = sk->sk_bound_dev_if;
    saddr = inet->inet_saddr;
    if (ipv4_is_multicast(usin->sin_addr.s_addr)) {
        if (!oif)
            oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
    }

    {
        struct net *net = sock_net(sk);
        u8 tos = (u8)((inet->tos & 0x1e) | (sock_flag(sk, SOCK_LOCALROUTE) ? 0x01 : 0));
        u8 flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;

        flowi4_init_output(&fl4, oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol, flags,
                           usin->sin_addr.s_addr, saddr, usin->sin_port, inet->inet_sport);

        // An unknown end is filled in by a plain lookup first, so that the
        // policy lookup below sees the addresses actually used.
        if (!fl4.daddr || !fl4.saddr) {
            rt = __ip_route_output_key(net, &fl4);
            if (IS_ERR(rt)) {
                err = (int)PTR_ERR(rt);
                if (err == -ENETUNREACH)
                    IP_INC_STATS_BH(net, IPSTATS_MIB_OUTNOROUTES);
                goto out;
            }
            ip_rt_put(rt);
        }
        rt = ip_route_output_flow(net, &fl4, sk);
        if (IS_ERR(rt)) {
            err = (int)PTR_ERR(rt);
            if (err == -ENETUNREACH)
                IP_INC_STATS_BH(net, IPSTATS_MIB_OUTNOROUTES);
            goto out;
        }
    }

    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
        ip_rt_put(rt);
        err = -EACCES;
        goto out;
    }

    if (!inet->inet_saddr)
        inet->inet_saddr = fl4.saddr;
    if (!inet->inet_rcv_saddr) {
        inet->inet_rcv_saddr = fl4.saddr;
        if (sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    inet->inet_daddr = fl4.daddr;
    inet->inet_dport = usin->sin_port;
    sk->sk_state = TCP_ESTABLISHED_STATE;
    inet->inet_id = (u16)jiffies;
    // Sends that reuse the cached route take their addresses and ports
    // from the flow it was made for.
    inet->cork.fl4 = fl4;

    sk_dst_install(sk, &rt->dst);
    err = 0;
out:
    release_sock(sk);
    return err;
}

void ip4_datagram_release_cb(struct sock *sk)
{
    const struct inet_sock *inet = inet_sk(sk);
    struct flowi4 fl4;

    rcu_read_lock();

    struct dst_entry *dst = __atomic_load_n(&sk->sk_dst_cache, __ATOMIC_ACQUIRE);
    if (!dst || !dst->obsolete || dst->ops->check(dst, 0)) {
        rcu_read_unlock();
        return;
    }

    __be32 daddr = inet->inet_daddr;
    const struct ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
    if (inet_opt && inet_opt->opt.srr)
        daddr = inet_opt->opt.faddr;

    flowi4_init_output(&fl4, sk->sk_bound_dev_if, sk->sk_mark, (u8)(inet->tos & 0x1e), RT_SCOPE_UNIVERSE,
                       (u8)sk->sk_protocol, inet_sk_flowi_flags(sk), daddr, inet->inet_saddr, inet->inet_dport,
                       inet->inet_sport);
    struct rtable *rt = ip_route_output_flow(sock_net(sk), &fl4, sk);

    sk_dst_install(sk, IS_ERR(rt) ? nullptr : &rt->dst);

    rcu_read_unlock();
}
