// The arithmetic that lets IPv6 sockets share IPv4's port tables: the
// secondary-chain hash (a mapped address lands where its IPv4 address
// does, so an IPv4 datagram finds a socket bound to ::ffff:a.b.c.d on the
// chain it would search for a.b.c.d), the reuse-port spreading hash, and
// the local-address overlap rule of dual-stack binds.
#include <tovix/udp6.h>

#include <tovix/inet_hashtables.h>
#include <tovix/inet_timewait_sock.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_wire.h>
#include <tovix/jhash.h>
#include <tovix/net_utils.h>
#include <tovix/tcp_states.h>

namespace {

u32 udp6_ehash_secret;
u32 udp_ipv6_hash_secret;

// A TIME-WAIT entry keeps the flag of the socket it replaced.
bool v6_only_any(const struct sock *sk)
{
    if (sk->sk_state == TCP_TIME_WAIT)
        return inet_twsk(sk)->tw_ipv6only;
    return ipv6_only_sock(sk);
}

} // namespace

extern "C" {

u32 udp6_portaddr_hash(const struct net *net, const struct in6_addr *addr, unsigned int port)
{
    // :: and a mapped address land on the chain of their IPv4 address.
    if (ipv6_addr_any(addr))
        return udp4_portaddr_hash(net, 0, port);
    if (ipv6_addr_v4mapped(addr))
        return udp4_portaddr_hash(net, addr->s6_addr32[3], port);
    return jhash2(addr->s6_addr32, 4, net_hash_mix(net)) ^ port;
}

u32 udp6_ehashfn(const struct net *net, const struct in6_addr *laddr, u16 lport, const struct in6_addr *faddr,
                 __be16 fport)
{
    net_get_random_once(&udp6_ehash_secret, sizeof(udp6_ehash_secret));
    net_get_random_once(&udp_ipv6_hash_secret, sizeof(udp_ipv6_hash_secret));
    const u32 fhash = __ipv6_addr_jhash(faddr, udp_ipv6_hash_secret);
    return jhash_3words(laddr->s6_addr32[3], fhash, ((u32)lport << 16) | (u32)fport,
                        udp6_ehash_secret + net_hash_mix(net));
}

int ipv6_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2)
{
    // An IPv4 socket's address counts as mapped.
    const struct in6_addr *addr2 = sk2->sk_family == AF_INET6 ? sk_v6_rcv_saddr(sk2) : nullptr;
    const struct in6_addr *addr = sk_v6_rcv_saddr(sk);
    const bool sk2_v6only = v6_only_any(sk2);
    const bool mapped = ipv6_addr_v4mapped(addr);
    const bool mapped2 = !addr2 || ipv6_addr_v4mapped(addr2);

    if (mapped && mapped2) {
        const __be32 a = sk->__sk_common.skc_rcv_saddr, a2 = sk2->__sk_common.skc_rcv_saddr;
        return !sk2_v6only && (!a || !a2 || a == a2);
    }
    if (addr2 && ipv6_addr_any(addr2) && !(sk2_v6only && mapped))
        return 1;
    if (ipv6_addr_any(addr) && !(ipv6_only_sock(sk) && mapped2))
        return 1;
    return addr2 && ipv6_addr_equal(addr, addr2);
}

} // extern "C"
