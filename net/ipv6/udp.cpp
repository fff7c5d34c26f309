// UDP and UDP-Lite over IPv6.  The tables, the port search, the UDP-level
// options, ioctl, poll and the per-socket queueing are IPv4's; this file
// adds the IPv6 lookup and scores, dual-stack sending (a mapped or IPv4
// destination goes out through the IPv4 send path), sending through the
// IPv6 corked-datagram engine with sticky options and flow labels, the
// receive path with per-socket zero-checksum rules, multicast fan-out
// through the sockets' source filters, ICMPv6 errors and /proc/net/udp6.
//
// Locking is IPv4's: unicast input finds its socket under RCU and takes
// its reference with increment-if-not-zero; multicast input walks the
// primary slot under its lock; senders cork under the socket lock.
// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <climits>

#include <tovix/udp6.h>

#include <tovix/checksum.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/icmpv6.h>
#include <tovix/inet_common.h>
#include <tovix/inet_hashtables.h>
#include <tovix/ip.h>
#include <tovix/ip6_flowlabel.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_frag.h>
#include <tovix/ipv6_protocol.h>
#include <tovix/ipv6_sock.h>
#include <tovix/ipv6_wire.h>
#include <tovix/mld.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/rcupdate.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tcp_states.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/icmpv6.h>

#include "../ipv4/udp_impl.h"

using namespace udp_impl;

namespace {

constexpr __sum16 CSUM_MANGLED_0 = (__sum16)0xFFFF;

struct static_key udpv6_encap_key = STATIC_KEY_INIT_FALSE;

inline struct in6_addr *sk_daddr6(const struct sock *sk) { return sk_v6_daddr(sk); }
inline struct in6_addr *sk_saddr6(const struct sock *sk) { return sk_v6_rcv_saddr(sk); }

void udp6_stats(struct sock *sk, int field) { UDP6_INC_STATS(sock_net(sk), field, udp_is_lite(sk)); }

// ---- lookup

// One key of a score: unset on the socket matches anything (no point),
// set must equal the packet's (one point), else no match.
inline bool score_addr(const struct in6_addr *sock_side, const struct in6_addr *pkt, int &score)
{
    if (ipv6_addr_any(sock_side))
        return true;
    if (!ipv6_addr_equal(sock_side, pkt))
        return false;
    score++;
    return true;
}

int connected_score6(struct sock *sk, const struct in6_addr *saddr, __be16 sport, int dif, int score)
{
    struct inet_sock *inet = inet_sk(sk);
    if (inet->inet_dport) {
        if (inet->inet_dport != sport)
            return -1;
        score++;
    }
    if (!score_addr(sk_daddr6(sk), saddr, score))
        return -1;
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif)
            return -1;
        score++;
    }
    return score;
}

int compute_score6(struct sock *sk, struct net *net, unsigned hnum, const struct in6_addr *saddr, __be16 sport,
                   const struct in6_addr *daddr, int dif)
{
    if (!net_eq(sock_net(sk), net) || udp_port_hash(sk) != hnum || sk->sk_family != PF_INET6)
        return -1;
    int score = 0;
    if (!score_addr(sk_saddr6(sk), daddr, score))
        return -1;
    return connected_score6(sk, saddr, sport, dif, score);
}

int compute_score6_2(struct sock *sk, struct net *net, const struct in6_addr *saddr, __be16 sport,
                     const struct in6_addr *daddr, unsigned hnum, int dif)
{
    if (!net_eq(sock_net(sk), net) || udp_port_hash(sk) != hnum || sk->sk_family != PF_INET6)
        return -1;
    if (!ipv6_addr_equal(sk_saddr6(sk), daddr))
        return -1;
    return connected_score6(sk, saddr, sport, dif, 0);
}

template <bool Secondary>
int score_of(struct sock *sk, struct net *net, const struct in6_addr *saddr, __be16 sport,
             const struct in6_addr *daddr, unsigned hnum, int dif)
{
    return Secondary ? compute_score6_2(sk, net, saddr, sport, daddr, hnum, dif)
                     : compute_score6(sk, net, hnum, saddr, sport, daddr, dif);
}

// IPv4's walk with the IPv6 scores; a perfect secondary match (remote
// port, address and device) ends it unless reuse-port must spread.
template <bool Secondary>
struct sock *udp6_lookup_walk(struct net *net, const struct in6_addr *saddr, __be16 sport,
                              const struct in6_addr *daddr, unsigned hnum, int dif, struct udp_hslot *hslot,
                              unsigned slot)
{
    struct sock *result;
    int badness;
begin:
    result = nullptr;
    badness = -1;
    {
        u32 hash = 0;
        int matches = 0;
        struct hlist_nulls_node *n;
        for (n = nulls_first(&hslot->head); !is_a_nulls(n); n = nulls_next(n)) {
            struct sock *sk = Secondary ? sk_of_portaddr(n) : sk_of_nulls(n);
            const int score = score_of<Secondary>(sk, net, saddr, sport, daddr, hnum, dif);
            if (score > badness) {
                result = sk;
                badness = score;
                if (sk->sk_reuseport) {
                    hash = udp6_ehashfn(net, daddr, (u16)hnum, saddr, sport);
                    matches = 1;
                } else if (Secondary && score == 3) {
                    goto exact;
                }
            } else if (score == badness && result && result->sk_reuseport && sk->sk_reuseport) {
                matches++;
                if ((u32)(((u64)hash * (u64)matches) >> 32) == 0)
                    result = sk;
                hash = next_pseudo_random32(hash);
            }
        }
        if (get_nulls_value(n) != slot)
            goto begin;
    }
exact:
    if (result) {
        if (!sock_hold_not_zero(result))
            return nullptr;
        if (score_of<Secondary>(result, net, saddr, sport, daddr, hnum, dif) < badness) {
            sock_put(result);
            goto begin;
        }
    }
    return result;
}

} // namespace

bool udpv6_encap_needed(void) { return static_key_false(&udpv6_encap_key); }

extern "C" {

void udpv6_encap_enable(void)
{
    if (!static_key_enabled(&udpv6_encap_key))
        static_key_slow_inc(&udpv6_encap_key);
}

int udp_v6_get_port(struct sock *sk, unsigned short snum)
{
    static const struct in6_addr any = {};
    const unsigned hash2_nulladdr = udp6_portaddr_hash(sock_net(sk), &any, snum);
    const unsigned hash2_partial = udp6_portaddr_hash(sock_net(sk), sk_saddr6(sk), 0);
    // The port search adds the port to the partial hash.
    udp_portaddr_hash(sk) = (u16)hash2_partial;
    return udp_lib_get_port(sk, snum, ipv6_rcv_saddr_equal, hash2_nulladdr);
}

void udp_v6_rehash(struct sock *sk)
{
    udp_lib_rehash(sk, (u16)udp6_portaddr_hash(sock_net(sk), sk_saddr6(sk), inet_sk(sk)->inet_num));
}

struct sock *__udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
                               const struct in6_addr *daddr, __be16 dport, int dif, struct udp_table *table)
{
    const unsigned hnum = ntohs(dport);
    const unsigned hash = udp_hashslot(table, net, hnum) - table->hash;
    struct udp_hslot *hslot = &table->hash[hash];
    struct sock *result;

    rcu_read_lock();
    if (hslot->count > UDP_HSLOT_SHORT) {
        // A long primary chain: the (address, port) chains are shorter.
        unsigned slot2 = udp6_portaddr_hash(net, daddr, hnum) & table->mask;
        struct udp_hslot *hslot2 = &table->hash2[slot2];
        if (hslot->count >= hslot2->count) {
            result = udp6_lookup_walk<true>(net, saddr, sport, daddr, hnum, dif, hslot2, slot2);
            if (!result) {
                static const struct in6_addr any = {};
                slot2 = udp6_portaddr_hash(net, &any, hnum) & table->mask;
                hslot2 = &table->hash2[slot2];
                if (hslot->count >= hslot2->count)
                    result = udp6_lookup_walk<true>(net, saddr, sport, &any, hnum, dif, hslot2, slot2);
                else
                    result = udp6_lookup_walk<false>(net, saddr, sport, daddr, hnum, dif, hslot, hash);
            }
            rcu_read_unlock();
            return result;
        }
    }
    result = udp6_lookup_walk<false>(net, saddr, sport, daddr, hnum, dif, hslot, hash);
    rcu_read_unlock();
    return result;
}

struct sock *udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
                             const struct in6_addr *daddr, __be16 dport, int dif)
{
    return __udp6_lib_lookup(net, saddr, sport, daddr, dport, dif, &udp_table);
}

// ---- receive

int udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb) { return udp_queue_rcv_skb(sk, skb); }

} // extern "C"

namespace {

void udp6_csum_zero_error(struct sk_buff *skb)
{
    if (net_ratelimit())
        pr_info("IPv6: udp checksum is 0 for [%pI6c]:%u->[%pI6c]:%u\n", &ipv6_hdr(skb)->saddr,
                ntohs(udp_hdr(skb)->source), &ipv6_hdr(skb)->daddr, ntohs(udp_hdr(skb)->dest));
}

bool udp_v6_mcast_match(struct net *net, struct sock *sk, unsigned hnum, __be16 rmt_port,
                        const struct in6_addr *loc_addr, const struct in6_addr *rmt_addr, int dif)
{
    struct inet_sock *inet = inet_sk(sk);
    if (!net_eq(sock_net(sk), net) || udp_port_hash(sk) != hnum || sk->sk_family != PF_INET6)
        return false;
    if (inet->inet_dport && inet->inet_dport != rmt_port)
        return false;
    if (!ipv6_addr_any(sk_daddr6(sk)) && !ipv6_addr_equal(sk_daddr6(sk), rmt_addr))
        return false;
    if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif)
        return false;
    if (!ipv6_addr_any(sk_saddr6(sk)) && !ipv6_addr_equal(sk_saddr6(sk), loc_addr))
        return false;
    return inet6_mc_check(sk, loc_addr, rmt_addr);
}

struct mcast_key6 {
    struct net *net;
    unsigned hnum;
    __be16 rmt_port;
    const struct in6_addr *loc_addr, *rmt_addr;
    int dif;
    bool zero_csum;
};

bool udp_v6_mcast_key_match(struct sock *sk, const void *key)
{
    const auto *k = static_cast<const mcast_key6 *>(key);
    // A datagram without a checksum only reaches sockets that take it.
    if (k->zero_csum && !udp_sk(sk)->no_check6_rx)
        return false;
    return udp_v6_mcast_match(k->net, sk, k->hnum, k->rmt_port, k->loc_addr, k->rmt_addr, k->dif);
}

int __udp6_lib_mcast_deliver(struct net *net, struct sk_buff *skb, const struct in6_addr *saddr,
                             const struct in6_addr *daddr, struct udp_table *table)
{
    const struct udphdr *uh = udp_hdr(skb);
    const mcast_key6 key = {net, ntohs(uh->dest), uh->source, daddr, saddr, inet6_iif(skb), uh->check == 0};
    return udp_lib_mcast_deliver(net, skb, table, key.hnum, udp_v6_mcast_key_match, &key);
}

} // namespace

extern "C" {

int __udp6_lib_rcv(struct sk_buff *skb, struct udp_table *table, int proto)
{
    struct net *net = dev_net(skb->dev);
    const bool is_lite = proto == IPPROTO_UDPLITE;
    struct udphdr *uh;
    struct sock *sk;
    u32 ulen = 0;

    if (!pskb_may_pull(skb, sizeof(struct udphdr)))
        goto discard;

    {
        const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
        const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
        uh = udp_hdr(skb);
        ulen = ntohs(uh->len);
        if (ulen > skb->len)
            goto short_packet;

        if (proto == IPPROTO_UDP) {
            // Length 0: a jumbo payload; the packet says how long.
            if (ulen == 0)
                ulen = skb->len;
            if (ulen < sizeof(*uh))
                goto short_packet;
            if (ulen < skb->len) {
                if (skb->ip_summed == CHECKSUM_COMPLETE)
                    skb->ip_summed = CHECKSUM_NONE;
                if (pskb_trim(skb, ulen))
                    goto short_packet;
                saddr = &ipv6_hdr(skb)->saddr;
                daddr = &ipv6_hdr(skb)->daddr;
                uh = udp_hdr(skb);
            }
        }

        if (udp6_csum_init(skb, uh, proto))
            goto csum_error;

        if (ipv6_addr_is_multicast(daddr))
            return __udp6_lib_mcast_deliver(net, skb, saddr, daddr, table);

        sk = __udp6_lib_lookup(net, saddr, uh->source, daddr, uh->dest, inet6_iif(skb), table);
        if (sk) {
            if (!uh->check && !udp_sk(sk)->no_check6_rx) {
                sock_put(sk);
                udp6_csum_zero_error(skb);
                goto csum_error;
            }
            const int ret = udpv6_queue_rcv_skb(sk, skb);
            sock_put(sk);
            return ret > 0 ? -ret : 0;
        }

        if (!uh->check) {
            udp6_csum_zero_error(skb);
            goto csum_error;
        }
        if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb))
            goto discard;
        if (udp_lib_checksum_complete(skb))
            goto csum_error;
        UDP6_INC_STATS(net, UDP_MIB_NOPORTS, is_lite);
        icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
        kfree_skb(skb);
        return 0;
    }

short_packet:
    if (net_ratelimit())
        pr_debug("UDP%sv6: short packet: From [%pI6c]:%u %d/%d to [%pI6c]:%u\n", is_lite ? "-Lite" : "",
                 &ipv6_hdr(skb)->saddr, ntohs(udp_hdr(skb)->source), (int)ulen, (int)skb->len,
                 &ipv6_hdr(skb)->daddr, ntohs(udp_hdr(skb)->dest));
    goto discard;
csum_error:
    UDP6_INC_STATS(net, UDP_MIB_CSUMERRORS, is_lite);
discard:
    UDP6_INC_STATS(net, UDP_MIB_INERRORS, is_lite);
    kfree_skb(skb);
    return 0;
}

int udpv6_rcv(struct sk_buff *skb) { return __udp6_lib_rcv(skb, &udp_table, IPPROTO_UDP); }
int udplitev6_rcv(struct sk_buff *skb) { return __udp6_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }

} // extern "C"

// ---- ICMPv6 errors

namespace {

void __udp6_lib_err(struct sk_buff *skb, struct inet6_skb_parm *, u8 type, u8 code, int offset, __be32 info,
                    struct udp_table *table)
{
    const auto *hdr = reinterpret_cast<const struct ipv6hdr *>(skb->data);
    const auto *uh = reinterpret_cast<const struct udphdr *>(skb->data + offset);
    // The quoted datagram went from us: its destination is the peer.
    struct sock *sk = __udp6_lib_lookup(dev_net(skb->dev), &hdr->daddr, uh->dest, &hdr->saddr, uh->source,
                                        inet6_iif(skb), table);
    if (!sk)
        return;
    struct ipv6_pinfo *np = inet6_sk(sk);
    int err;

    if (type == ICMPV6_PKT_TOOBIG) {
        if (np->pmtudisc != IPV6_PMTUDISC_INTERFACE && np->pmtudisc != IPV6_PMTUDISC_OMIT)
            ip6_sk_update_pmtu(skb, sk, info);
    }
    if (type == ICMPV6_NDISC_REDIRECT) {
        ip6_sk_redirect(skb, sk);
        goto out;
    }
    {
        const int harderr = icmpv6_err_convert(type, code, &err);
        if (!np->recverr) {
            if (!harderr || sk->sk_state != TCP_ESTABLISHED)
                goto out;
        } else {
            ipv6_icmp_error(sk, skb, err, uh->dest, ntohl(info), (u8 *)(uh + 1));
        }
        sk->sk_err = err;
        sk->sk_error_report(sk);
    }
out:
    sock_put(sk);
}

void udpv6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
    __udp6_lib_err(skb, opt, type, code, offset, info, &udp_table);
}

void udplitev6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
    __udp6_lib_err(skb, opt, type, code, offset, info, &udplite_table);
}

// ---- send

// The UDP header and checksum of the corked datagram's first packet.
int udp_v6_send_pending(struct sock *sk, struct flowi6 *fl6, int len)
{
    struct udp_sock *up = udp_sk(sk);
    struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return 0;
    struct udphdr *uh = udp_hdr(skb);
    uh->source = fl6->fl6_sport;
    uh->dest = fl6->fl6_dport;
    uh->len = htons((u16)len);
    uh->check = 0;

    __wsum csum = 0;
    if (udp_is_lite(sk)) {
        // The coverage, then the sum over it across the queued packets.
        int cscov = len;
        if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < len) {
            if (up->pcslen > 0)
                cscov = up->pcslen;
            uh->len = htons(up->pcslen);
        }
        skb_queue_walk(&sk->sk_write_queue, skb)
        {
            const int off = skb_transport_offset(skb);
            const int here = (int)skb->len - off;
            const int take = here < cscov ? here : cscov;
            csum = csum_add(csum, skb_checksum(skb, off, take, 0));
            skb->ip_summed = CHECKSUM_NONE;
            cscov -= take;
            if (cscov <= 0)
                break;
        }
    } else if (up->no_check6_tx) {
        skb->ip_summed = CHECKSUM_NONE;
        goto send;
    } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
        if (skb_queue_len(&sk->sk_write_queue) == 1) {
            skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
            skb->csum_offset = __builtin_offsetof(struct udphdr, check);
            uh->check = (__sum16)~csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)len, IPPROTO_UDP, 0);
            goto send;
        }
        // Several packets: the first one's sum in software, the others'
        // stored sums added.
        struct sk_buff *first = skb;
        csum = skb_checksum(first, skb_transport_offset(first), (int)first->len - skb_transport_offset(first), 0);
        skb_queue_walk(&sk->sk_write_queue, skb)
        {
            if (skb != first)
                csum = csum_add(csum, skb->csum);
            skb->ip_summed = CHECKSUM_NONE;
        }
    } else {
        // The header now, then every packet's running sum.
        csum = csum_partial(uh, sizeof(*uh), 0);
        skb_queue_walk(&sk->sk_write_queue, skb) csum = csum_add(csum, skb->csum);
    }
    uh = udp_hdr(skb_peek(&sk->sk_write_queue));
    uh->check = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)len, (unsigned short)sk->sk_protocol, csum);
    if (uh->check == 0)
        uh->check = CSUM_MANGLED_0;
send:
    int err = ip6_push_pending_frames(sk);
    if (err) {
        if (err == -ENOBUFS && !inet6_sk(sk)->recverr) {
            udp6_stats(sk, UDP_MIB_SNDBUFERRORS);
            err = 0;
        }
    } else {
        udp6_stats(sk, UDP_MIB_OUTDATAGRAMS);
    }
    return err;
}

} // namespace

extern "C" {

int udp_v6_push_pending_frames(struct sock *sk)
{
    struct udp_sock *up = udp_sk(sk);
    if (up->pending == AF_INET)
        return udp_push_pending_frames(sk);
    const int err = udp_v6_send_pending(sk, &inet_sk(sk)->cork.fl.u.ip6, up->len);
    up->len = 0;
    up->pending = 0;
    return err;
}

void udp_v6_flush_pending_frames(struct sock *sk)
{
    struct udp_sock *up = udp_sk(sk);
    if (up->pending == AF_INET) {
        udp_flush_pending_frames(sk);
    } else if (up->pending) {
        up->len = 0;
        up->pending = 0;
        ip6_flush_pending_frames(sk);
    }
}

int udpv6_sendmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len)
{
    struct ipv6_txoptions opt_space;
    struct udp_sock *up = udp_sk(sk);
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    auto *sin6 = static_cast<struct sockaddr_in6 *>(msg->msg_name);
    const struct in6_addr *daddr = nullptr;
    struct in6_addr *final_p, final;
    struct ipv6_txoptions *opt = nullptr;
    struct ip6_flowlabel *flowlabel = nullptr;
    struct flowi6 fl6;
    struct dst_entry *dst = nullptr;
    int addr_len = msg->msg_namelen;
    int ulen = (int)len;
    int hlimit = -1, tclass = -1, dontfrag = -1;
    const int corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
    int err;
    bool connected = false;
    const bool is_lite = udp_is_lite(sk);
    ip6_getfrag_t getfrag = is_lite ? udplite_getfrag : ip_generic_getfrag;

    // The destination, and whether it is an IPv4 one.
    if (sin6) {
        if (addr_len < (int)offsetof(struct sockaddr, sa_data))
            return -EINVAL;
        switch (sin6->sin6_family) {
        case AF_INET6:
            if (addr_len < SIN6_LEN_RFC2133)
                return -EINVAL;
            daddr = &sin6->sin6_addr;
            break;
        case AF_INET:
            goto do_udp_sendmsg;
        case AF_UNSPEC:
            msg->msg_name = sin6 = nullptr;
            msg->msg_namelen = addr_len = 0;
            daddr = nullptr;
            break;
        default:
            return -EINVAL;
        }
    } else if (!up->pending) {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = sk_daddr6(sk);
    } else {
        daddr = nullptr;
    }

    if (daddr && ipv6_addr_v4mapped(daddr)) {
        struct sockaddr_in sin;
    do_udp_sendmsg:
        if (ipv6_only_sock(sk))
            return -ENETUNREACH;
        // The IPv4 path with an IPv4 name.
        if (sin6 && sin6->sin6_family == AF_INET)
            return udp_sendmsg(iocb, sk, msg, len);
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = sin6 ? sin6->sin6_port : inet->inet_dport;
        sin.sin_addr.s_addr = daddr->s6_addr32[3];
        msg->msg_name = &sin;
        msg->msg_namelen = sizeof(sin);
        err = udp_sendmsg(iocb, sk, msg, len);
        msg->msg_name = sin6;
        msg->msg_namelen = addr_len;
        return err;
    }
    if (up->pending == AF_INET)
        return udp_sendmsg(iocb, sk, msg, len);

    // The length field cannot say more; jumbo payloads are not sent.
    if (len > INT_MAX - sizeof(struct udphdr))
        return -EMSGSIZE;

    if (up->pending) {
        // A corked datagram: this call only adds to it.
        lock_sock(sk);
        if (up->pending) {
            if (up->pending != AF_INET6) {
                release_sock(sk);
                return -EAFNOSUPPORT;
            }
            dst = nullptr;
            goto do_append_data;
        }
        release_sock(sk);
    }
    ulen += sizeof(struct udphdr);

    memset(&fl6, 0, sizeof(fl6));
    if (sin6) {
        if (sin6->sin6_port == 0)
            return -EINVAL;
        fl6.fl6_dport = sin6->sin6_port;
        daddr = &sin6->sin6_addr;
        if (np->sndflow) {
            fl6.flowlabel = sin6->sin6_flowinfo & htonl(IPV6_FLOWINFO_MASK_HOST);
            if (fl6.flowlabel & htonl(IPV6_FLOWINFO_FLOWLABEL)) {
                flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
                if (!flowlabel)
                    return -EINVAL;
            }
        }
        // Sending to the connected peer keeps the cached route usable.
        if (sk->sk_state == TCP_ESTABLISHED && ipv6_addr_equal(daddr, sk_daddr6(sk)))
            daddr = sk_daddr6(sk);
        if (addr_len >= (int)sizeof(struct sockaddr_in6) && sin6->sin6_scope_id &&
            __ipv6_addr_needs_scope_id(__ipv6_addr_type(daddr)))
            fl6.flowi6_oif = (int)sin6->sin6_scope_id;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        fl6.fl6_dport = inet->inet_dport;
        daddr = sk_daddr6(sk);
        fl6.flowlabel = np->flow_label;
        connected = true;
    }

    if (!fl6.flowi6_oif)
        fl6.flowi6_oif = sk->sk_bound_dev_if;
    if (!fl6.flowi6_oif)
        fl6.flowi6_oif = np->sticky_pktinfo.ipi6_ifindex;
    fl6.flowi6_mark = sk->sk_mark;

    if (msg->msg_controllen) {
        memset(&opt_space, 0, sizeof(opt_space));
        opt_space.tot_len = sizeof(opt_space);
        err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, &fl6, &opt_space, &hlimit, &tclass, &dontfrag);
        if (err < 0) {
            fl6_sock_release(flowlabel);
            return err;
        }
        if ((fl6.flowlabel & htonl(IPV6_FLOWINFO_FLOWLABEL)) && !flowlabel) {
            flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
            if (!flowlabel)
                return -EINVAL;
        }
        if (opt_space.opt_nflen | opt_space.opt_flen)
            opt = &opt_space;
        connected = false;
    }
    if (!opt)
        opt = np->opt;
    if (flowlabel)
        opt = fl6_merge_options(&opt_space, flowlabel, opt);
    opt = ipv6_fixup_options(&opt_space, opt);

    fl6.flowi6_proto = (u8)sk->sk_protocol;
    if (!ipv6_addr_any(daddr))
        fl6.daddr = *daddr;
    else
        fl6.daddr.s6_addr[15] = 0x1; // :: means this host
    if (ipv6_addr_any(&fl6.saddr) && !ipv6_addr_any(&np->saddr))
        fl6.saddr = np->saddr;
    fl6.fl6_sport = inet->inet_sport;

    final_p = fl6_update_dst(&fl6, opt, &final);
    if (final_p)
        connected = false;

    if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr)) {
        fl6.flowi6_oif = np->mcast_oif;
        connected = false;
    } else if (!fl6.flowi6_oif) {
        fl6.flowi6_oif = np->ucast_oif;
    }

    security_sk_classify_flow(sk, reinterpret_cast<struct flowi *>(&fl6));

    dst = connected ? ip6_sk_dst_lookup_flow(sk, &fl6, final_p) : ip6_dst_lookup_flow(sk, &fl6, final_p);
    if (IS_ERR(dst)) {
        err = (int)PTR_ERR(dst);
        dst = nullptr;
        goto out;
    }

    if (hlimit < 0) {
        hlimit = ipv6_addr_is_multicast(&fl6.daddr) ? np->mcast_hops : np->hop_limit;
        if (hlimit < 0)
            hlimit = ip6_dst_hoplimit(dst);
    }
    if (tclass < 0)
        tclass = np->tclass;

    if (msg->msg_flags & MSG_CONFIRM) {
        dst->pending_confirm = 1;
        if ((msg->msg_flags & MSG_PROBE) && !len) {
            err = 0;
            goto out;
        }
    }

    lock_sock(sk);
    if (up->pending) {
        // Two corking senders raced; the second one is the application's bug.
        release_sock(sk);
        if (net_ratelimit())
            pr_debug("udp cork app bug 2\n");
        err = -EINVAL;
        goto out;
    }
    up->pending = AF_INET6;

do_append_data:
    if (dontfrag < 0)
        dontfrag = np->dontfrag;
    up->len = (u16)(up->len + ulen);
    err = ip6_append_data(sk, getfrag, msg->msg_iov, ulen, sizeof(struct udphdr), hlimit, tclass, opt, &fl6,
                          dst ? dst_rt6_info(dst) : nullptr, corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags,
                          dontfrag);
    if (err)
        udp_v6_flush_pending_frames(sk);
    else if (!corkreq)
        err = udp_v6_push_pending_frames(sk);
    else if (skb_queue_empty(&sk->sk_write_queue))
        up->pending = 0;
    release_sock(sk);

    // A route made for the connection serves its next sends.
    if (dst && connected) {
        ip6_dst_store(sk, dst, ipv6_addr_equal(&fl6.daddr, sk_v6_daddr(sk)) ? sk_v6_daddr(sk) : nullptr,
                      ipv6_addr_equal(&fl6.saddr, &np->saddr) ? &np->saddr : nullptr);
        dst = nullptr;
    }

    if (err > 0)
        err = np->recverr && err != 2 ? -ENOBUFS : 0; // 2: the congestion notice

out:
    dst_release(dst);
    fl6_sock_release(flowlabel);
    if (!err)
        return (int)len;
    if (err == -ENOBUFS || (sk->sk_socket && test_bit(SOCKF_NOSPACE, &sk->sk_socket->flags)))
        udp6_stats(sk, UDP_MIB_SNDBUFERRORS);
    return err;
}

int udpv6_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
                  int *addr_len)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct inet_sock *inet = inet_sk(sk);
    auto *sin6 = static_cast<struct sockaddr_in6 *>(msg->msg_name);
    struct sk_buff *skb;
    unsigned ulen, copied;
    int peeked, off = 0;
    int err;
    const bool is_lite = udp_is_lite(sk);
    (void)iocb;

    if (flags & MSG_ERRQUEUE)
        return ipv6_recv_error(sk, msg, (int)len, addr_len);
    if (np->rxpmtu && np->rxopt.bits.rxpmtu)
        return ipv6_recv_rxpmtu(sk, msg, (int)len, addr_len);

try_again:
    skb = __skb_recv_datagram(sk, (unsigned)flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, &err);
    if (!skb)
        return err;

    {
        const bool is_udp4 = skb->protocol == htons(0x0800);
        ulen = skb->len - sizeof(struct udphdr);
        copied = (unsigned)len;
        if (copied > ulen)
            copied = ulen;
        else if (copied < ulen)
            msg->msg_flags |= MSG_TRUNC;

        if (copied < ulen || UDP_SKB_CB(skb)->partial_cov) {
            if (udp_lib_checksum_complete(skb))
                goto csum_copy_err;
        }
        if (udp_csum_known_good(skb)) {
            err = skb_copy_datagram_iovec(skb, sizeof(struct udphdr), msg->msg_iov, (int)copied);
        } else {
            err = skb_copy_and_csum_datagram_iovec(skb, sizeof(struct udphdr), msg->msg_iov);
            if (err == -EINVAL)
                goto csum_copy_err;
        }
        if (err) {
            if (!peeked) {
                atomic_inc(&sk->sk_drops);
                if (is_udp4)
                    UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_INERRORS, is_lite);
                else
                    UDP6_INC_STATS(sock_net(sk), UDP_MIB_INERRORS, is_lite);
            }
            goto out_free;
        }
        if (!peeked) {
            if (is_udp4)
                UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_INDATAGRAMS, is_lite);
            else
                UDP6_INC_STATS(sock_net(sk), UDP_MIB_INDATAGRAMS, is_lite);
        }

        sock_recv_ts_and_drops(msg, sk, skb);

        if (sin6) {
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = udp_hdr(skb)->source;
            sin6->sin6_flowinfo = 0;
            if (is_udp4) {
                ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &sin6->sin6_addr);
                sin6->sin6_scope_id = 0;
            } else {
                sin6->sin6_addr = ipv6_hdr(skb)->saddr;
                sin6->sin6_scope_id =
                    __ipv6_addr_needs_scope_id(__ipv6_addr_type(&sin6->sin6_addr)) ? (unsigned)inet6_iif(skb) : 0;
            }
            *addr_len = sizeof(*sin6);
        }
        if (np->rxopt.all)
            ip6_datagram_recv_common_ctl(sk, msg, skb);
        if (is_udp4) {
            if (inet->cmsg_flags)
                ip_cmsg_recv(msg, skb);
        } else if (np->rxopt.all) {
            ip6_datagram_recv_specific_ctl(sk, msg, skb);
        }

        err = (int)copied;
        if (flags & MSG_TRUNC)
            err = (int)ulen;
    }
out_free:
    skb_free_datagram_locked(sk, skb);
    return err;

csum_copy_err: {
    const bool slow = lock_sock_fast(sk);
    if (!skb_kill_datagram(sk, skb, (unsigned)flags)) {
        if (skb->protocol == htons(0x0800)) {
            UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_CSUMERRORS, is_lite);
            UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_INERRORS, is_lite);
        } else {
            UDP6_INC_STATS(sock_net(sk), UDP_MIB_CSUMERRORS, is_lite);
            UDP6_INC_STATS(sock_net(sk), UDP_MIB_INERRORS, is_lite);
        }
    }
    unlock_sock_fast(sk, slow);
}
    if (noblock)
        return -EAGAIN;
    msg->msg_flags &= ~MSG_TRUNC;
    goto try_again;
}

// ---- options and teardown

int udpv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_v6_push_pending_frames);
    return ipv6_setsockopt(sk, level, optname, optval, optlen);
}

int udpv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_getsockopt(sk, level, optname, optval, optlen);
    return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

void udpv6_destroy_sock(struct sock *sk)
{
    struct udp_sock *up = udp_sk(sk);
    lock_sock(sk);
    udp_v6_flush_pending_frames(sk);
    release_sock(sk);
    if (udpv6_encap_needed() && up->encap_type && up->encap_destroy)
        up->encap_destroy(sk);
    inet6_destroy_sock(sk);
}

void udp_v6_clear_sk(struct sock *sk, int size)
{
    // The secondary-chain link and the IPv6 part's pointer survive reuse:
    // readers may still walk the link, and the family set the pointer.
    struct inet_sock *inet = inet_sk(sk);
    sk_prot_clear_portaddr_nulls(sk, (int)offsetof(struct inet_sock, pinet6));
    const int after = (int)(offsetof(struct inet_sock, pinet6) + sizeof(inet->pinet6));
    memset(reinterpret_cast<u8 *>(sk) + after, 0, (size_t)(size - after));
}

} // extern "C"

// ---- /proc/net/udp6 and udplite6

extern "C" int udp6_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                      "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
    } else {
        struct sock *sp = static_cast<struct sock *>(v);
        struct inet_sock *inet = inet_sk(sp);
        ip6_dgram_sock_seq_show(seq, sp, ntohs(inet->inet_sport), ntohs(inet->inet_dport),
                                static_cast<struct udp_iter_state *>(seq->private_data)->bucket);
    }
    return 0;
}

namespace {

struct udp_seq_afinfo udp6_seq_afinfo = {
    .name = "udp6",
    .family = AF_INET6,
    .udp_table = &udp_table,
    .seq_fops = &udp_afinfo_seq_fops,
    .seq_ops = {.show = udp6_seq_show},
};

struct udp_seq_afinfo udplite6_seq_afinfo = {
    .name = "udplite6",
    .family = AF_INET6,
    .udp_table = &udplite_table,
    .seq_fops = &udp_afinfo_seq_fops,
    .seq_ops = {.show = udp6_seq_show},
};

int udplite6_proc_init_net(struct net *net) { return udp_proc_register(net, &udplite6_seq_afinfo); }
void udplite6_proc_exit_net(struct net *net) { udp_proc_unregister(net, &udplite6_seq_afinfo); }

struct pernet_operations udplite6_net_ops = {
    .init = udplite6_proc_init_net,
    .exit = udplite6_proc_exit_net,
};

// ---- the protocol records

constexpr struct proto make_udpv6_prot(bool lite)
{
    struct proto p{};
    p.close = udp_lib_close;
    p.connect = ip6_datagram_connect;
    p.disconnect = udp_disconnect;
    p.ioctl = udp_ioctl;
    p.destroy = udpv6_destroy_sock;
    p.setsockopt = udpv6_setsockopt;
    p.getsockopt = udpv6_getsockopt;
    p.sendmsg = udpv6_sendmsg;
    p.recvmsg = udpv6_recvmsg;
    p.hash = udp_lib_hash;
    p.unhash = udp_lib_unhash;
    p.get_port = udp_v6_get_port;
    p.clear_sk = udp_v6_clear_sk;
    p.obj_size = sizeof(struct udp6_sock);
    p.slab_flags = SLAB_RCU_FREE_PAGES;
    if (lite) {
        p.init = udplite_sk_init;
        p.backlog_rcv = udpv6_queue_rcv_skb;
        p.h.udp_table = &udplite_table;
    } else {
        p.backlog_rcv = __udp_queue_rcv_skb;
        p.rehash = udp_v6_rehash;
        p.memory_allocated = &udp_memory_allocated;
        p.sysctl_mem = sysctl_udp_mem;
        p.sysctl_wmem = &sysctl_udp_wmem_min;
        p.sysctl_rmem = &sysctl_udp_rmem_min;
        p.h.udp_table = &udp_table;
    }
    const char udp_name[] = "UDPv6", lite_name[] = "UDPLITEv6";
    const char *name = lite ? lite_name : udp_name;
    for (unsigned i = 0; name[i]; i++)
        p.name[i] = name[i];
    return p;
}

const struct inet6_protocol udpv6_protocol = {
    .handler = udpv6_rcv,
    .err_handler = udpv6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

const struct inet6_protocol udplitev6_protocol = {
    .handler = udplitev6_rcv,
    .err_handler = udplitev6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

// Registers a protocol handler and its socket row; undoes the first when
// the second fails.
int udp6_register(const struct inet6_protocol *prot, int proto, struct inet_protosw *sw)
{
    int err = inet6_add_protocol(prot, (unsigned char)proto);
    if (err)
        return err;
    err = inet6_register_protosw(sw);
    if (err)
        inet6_del_protocol(prot, (unsigned char)proto);
    return err;
}

} // namespace

extern "C" {

struct proto udpv6_prot = make_udpv6_prot(false);
struct proto udplitev6_prot = make_udpv6_prot(true);

struct inet_protosw udpv6_protosw = {
    .list = {},
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDP,
    .prot = &udpv6_prot,
    .ops = &inet6_dgram_ops,
    .flags = INET_PROTOSW_PERMANENT,
};

struct inet_protosw udplite6_protosw = {
    .list = {},
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDPLITE,
    .prot = &udplitev6_prot,
    .ops = &inet6_dgram_ops,
    .flags = INET_PROTOSW_PERMANENT,
};

int udpv6_init(void) { return udp6_register(&udpv6_protocol, IPPROTO_UDP, &udpv6_protosw); }

void udpv6_exit(void)
{
    inet6_unregister_protosw(&udpv6_protosw);
    inet6_del_protocol(&udpv6_protocol, IPPROTO_UDP);
}

int udplitev6_init(void) { return udp6_register(&udplitev6_protocol, IPPROTO_UDPLITE, &udplite6_protosw); }

void udplitev6_exit(void)
{
    inet6_unregister_protosw(&udplite6_protosw);
    inet6_del_protocol(&udplitev6_protocol, IPPROTO_UDPLITE);
}

int udp6_proc_init(struct net *net) { return udp_proc_register(net, &udp6_seq_afinfo); }
void udp6_proc_exit(struct net *net) { udp_proc_unregister(net, &udp6_seq_afinfo); }

int udplite6_proc_init(void) { return register_pernet_subsys(&udplite6_net_ops); }
void udplite6_proc_exit(void) { unregister_pernet_subsys(&udplite6_net_ops); }

} // extern "C"
