// IPv6 connection sockets in TCP's tables (an `inet_hashinfo`): the
// established-table hash, hashing a socket, the established and listener
// lookups, and the uniqueness check of an ephemeral port at connect.
//
// Lookups run under RCU without locks and restart when a chain ends in
// another chain's nulls value (an entry moved during the walk) or when a
// socket changed identity after its reference was taken (socket memory
// is type-stable under RCU).  Insertions take the chain's spin lock with
// bottom halves off.  TIME-WAIT entries share the common part, so one
// match serves both.
#include <tovix/inet6_hashtables.h>
#include <tovix/inet_hashtables.h>
#include <tovix/inet_sock.h>
#include <tovix/inet_timewait_sock.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_sock.h>
#include <tovix/jhash.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/random.h>
#include <tovix/secure_seq.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/tcp_states.h>

#include "../ipv4/inet_conn_internal.h"

using namespace inet_conn;

namespace {

u32 inet6_ehash_secret;
u32 ipv6_hash_secret;

inline u32 combined_ports(__be16 fport, u16 lport) { return ((u32)lport << 16) | (u32)fport; }

const struct in6_addr *skc_v6_daddr(const struct sock_common *skc)
{
    return reinterpret_cast<const struct in6_addr *>(skc->skc_v6_daddr);
}
const struct in6_addr *skc_v6_rcv_saddr(const struct sock_common *skc)
{
    return reinterpret_cast<const struct in6_addr *>(skc->skc_v6_rcv_saddr);
}

// `saddr` is the remote end, `daddr` the local one.
bool match6(const struct sock_common *skc, const struct net *net, u32 hash, u32 ports, const struct in6_addr *saddr,
            const struct in6_addr *daddr, int dif, bool with_hash)
{
    return (!with_hash || skc->skc_hash == hash) && skc->skc_portpair == ports && skc->skc_family == AF_INET6 &&
           ipv6_addr_equal(skc_v6_daddr(skc), saddr) && ipv6_addr_equal(skc_v6_rcv_saddr(skc), daddr) &&
           (skc->skc_bound_dev_if == 0 || skc->skc_bound_dev_if == dif) && net_eq(skc->skc_net, net);
}

int listener_score6(struct sock *sk, struct net *net, unsigned short hnum, const struct in6_addr *daddr, int dif)
{
    if (!net_eq(sock_net(sk), net) || inet_sk(sk)->inet_num != hnum || sk->sk_family != PF_INET6)
        return -1;
    int score = 1;
    if (!ipv6_addr_any(sk_v6_rcv_saddr(sk))) {
        if (!ipv6_addr_equal(sk_v6_rcv_saddr(sk), daddr))
            return -1;
        score++;
    }
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif)
            return -1;
        score++;
    }
    return score;
}

u32 inet6_sk_port_offset(const struct sock *sk)
{
    const struct inet_sock *inet = inet_sk(sk);
    return secure_ipv6_port_ephemeral(sk_v6_rcv_saddr(sk)->s6_addr32, sk_v6_daddr(sk)->s6_addr32, inet->inet_dport);
}

int __inet6_check_established(struct inet_timewait_death_row *death_row, struct sock *sk, const u16 lport,
                              struct inet_timewait_sock **twp)
{
    struct inet_sock *inet = inet_sk(sk);
    const struct in6_addr *daddr = sk_v6_rcv_saddr(sk);
    const struct in6_addr *saddr = sk_v6_daddr(sk);
    const int dif = sk->sk_bound_dev_if;
    const u32 ports = combined_ports(inet->inet_dport, lport);
    struct net *net = sock_net(sk);
    const u32 hash = inet6_ehashfn(net, daddr, lport, saddr, inet->inet_dport);
    return check_established_walk(death_row, sk, lport, twp, hash, [&](const struct sock_common *skc, bool with_hash) {
        return match6(skc, net, hash, ports, saddr, daddr, dif, with_hash);
    });
}

} // namespace

extern "C" {

u32 inet6_ehashfn(const struct net *net, const struct in6_addr *laddr, u16 lport, const struct in6_addr *faddr,
                  __be16 fport)
{
    net_get_random_once(&inet6_ehash_secret, sizeof(inet6_ehash_secret));
    net_get_random_once(&ipv6_hash_secret, sizeof(ipv6_hash_secret));
    const u32 lhash = laddr->s6_addr32[3];
    const u32 fhash = jhash_3words(faddr->s6_addr32[0] ^ faddr->s6_addr32[1], faddr->s6_addr32[2],
                                   faddr->s6_addr32[3], ipv6_hash_secret);
    return jhash_3words(lhash, fhash, ((u32)lport << 16) | (u32)fport, inet6_ehash_secret + net_hash_mix(net));
}

int __inet6_hash(struct sock *sk, struct inet_timewait_sock *tw)
{
    if (sk->sk_state == TCP_LISTEN) {
        lhash_insert(sk);
        return 0;
    }
    const struct inet_sock *inet = inet_sk(sk);
    WARN_ON(!hlist_nulls_unhashed(&sk->sk_nulls_node));
    sk->sk_hash =
        inet6_ehashfn(sock_net(sk), sk_v6_rcv_saddr(sk), inet->inet_num, sk_v6_daddr(sk), inet->inet_dport);
    return ehash_insert(sk, tw);
}

void inet6_hash(struct sock *sk)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    local_bh_disable();
    __inet6_hash(sk, nullptr);
    local_bh_enable();
}

struct sock *__inet6_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
                                        const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
                                        u16 hnum, int dif)
{
    const u32 ports = combined_ports(sport, hnum);
    const u32 hash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
    return lookup_established_walk(hashinfo, hash & hashinfo->ehash_mask, [&](const struct sock_common *skc,
                                                                              bool with_hash) {
        return match6(skc, net, hash, ports, saddr, daddr, dif, with_hash);
    });
}

struct sock *inet6_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo, const struct in6_addr *saddr,
                                   __be16 sport, const struct in6_addr *daddr, u16 hnum, int dif)
{
    return lookup_listener_walk(
        hashinfo, inet_lhashfn(net, hnum), [&](struct sock *sk) { return listener_score6(sk, net, hnum, daddr, dif); },
        [&]() { return inet6_ehashfn(net, daddr, hnum, saddr, sport); });
}

struct sock *inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo, const struct in6_addr *saddr,
                          __be16 sport, const struct in6_addr *daddr, __be16 dport, int dif)
{
    const u16 hnum = ntohs(dport);
    local_bh_disable();
    struct sock *sk = __inet6_lookup_established(net, hashinfo, saddr, sport, daddr, hnum, dif);
    if (!sk)
        sk = inet6_lookup_listener(net, hashinfo, saddr, sport, daddr, hnum, dif);
    local_bh_enable();
    return sk;
}

int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
    return __inet_hash_connect(death_row, sk, inet6_sk_port_offset(sk), __inet6_check_established, __inet6_hash);
}

} // extern "C"
