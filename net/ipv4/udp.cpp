// UDP over IPv4, and the machinery UDP-Lite shares with it: the socket
// tables and port selection, the send path with corking, the receive path
// with broadcast and multicast fan-out, the UDP-level options, ICMP errors
// and /proc/net/udp.
//
// Locking: a table writer holds the primary slot (bottom halves off) and,
// nested, the secondary one.  Unicast input finds its socket under RCU
// without locks; because a freed UDP socket's memory may at once become
// another UDP socket, a reader takes references only with
// increment-if-not-zero, re-checks the match afterwards, and restarts a
// walk that ended on another slot's end marker.
// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/udp.h>
#include <tovix/udp6.h>

#include "udp_impl.h"
#include <tovix/inet_hashtables.h>

#include <tovix/bootmem.h>
#include <tovix/checksum.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/icmp.h>
#include <tovix/igmp.h>
#include <tovix/inet_common.h>
#include <tovix/init.h>
#include <tovix/jhash.h>
#include <tovix/kstrtox.h>
#include <tovix/mm.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/random.h>
#include <tovix/rcupdate.h>
#include <tovix/route.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <tovix/string.h>
#include <tovix/tcp_states.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/icmp.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/sockios.h>

extern "C" {

struct udp_table udp_table;
atomic_long_t udp_memory_allocated;
long sysctl_udp_mem[3];
int sysctl_udp_rmem_min;
int sysctl_udp_wmem_min;
unsigned long uhash_entries;

} // extern "C"

using namespace udp_impl;

namespace {

// ---- helpers over the socket head

// A computed sum of 0 goes out as all ones: 0 means "no checksum".
constexpr __sum16 CSUM_MANGLED_0 = (__sum16)0xFFFF;

inline bool ipv4_is_multicast(__be32 addr) { return (addr & htonl(0xf0000000)) == htonl(0xe0000000); }

u32 udp_ehash_secret;

u32 udp_ehashfn(const struct net *net, __be32 laddr, unsigned lport, __be32 faddr, __be16 fport)
{
    net_get_random_once(&udp_ehash_secret, sizeof(udp_ehash_secret));
    return jhash_3words((u32)laddr, (u32)faddr, ((u32)lport << 16) | (u32)fport,
                        udp_ehash_secret + net_hash_mix(net));
}

// Publishes `n` at the head; readers see it whole or not at all.
void nulls_add_head_rcu(struct hlist_nulls_node *n, struct hlist_nulls_head *h)
{
    struct hlist_nulls_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    __atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
    if (!is_a_nulls(first))
        first->pprev = &n->next;
}

// Unlinks `n` but keeps its forward link: a reader standing on it walks on
// to a valid end marker.
void nulls_del_init_rcu(struct hlist_nulls_node *n)
{
    if (hlist_nulls_unhashed(n))
        return;
    struct hlist_nulls_node *next = n->next;
    __atomic_store_n(n->pprev, next, __ATOMIC_RELEASE);
    if (!is_a_nulls(next))
        next->pprev = n->pprev;
    n->pprev = nullptr;
}

inline bool sk_hashed(const struct sock *sk) { return !hlist_nulls_unhashed(&sk->sk_nulls_node); }

// ---- port conflicts

// The socket is bound to no particular local address.
bool sk_rcv_saddr_any(const struct sock *sk)
{
    if (sk->sk_family == AF_INET)
        return sk->sk_rcv_saddr == 0;
    for (u32 w : sk->__sk_common.skc_v6_rcv_saddr)
        if (w)
            return false;
    return true;
}

using saddr_comp_t = int (*)(const struct sock *, const struct sock *);

bool udp_conflicts(const struct net *net, struct sock *sk, struct sock *sk2, bool any_port, unsigned num,
                   saddr_comp_t saddr_comp, kuid_t uid)
{
    return net_eq(sock_net(sk2), net) && sk2 != sk && (any_port || udp_port_hash(sk2) == num) &&
           (!sk2->sk_reuse || !sk->sk_reuse) &&
           (!sk2->sk_bound_dev_if || !sk->sk_bound_dev_if || sk2->sk_bound_dev_if == sk->sk_bound_dev_if) &&
           (!sk2->sk_reuseport || !sk->sk_reuseport || !uid_eq(uid, sock_i_uid(sk2))) && saddr_comp(sk, sk2);
}

// The primary walk, slot locked.  With `bitmap` it marks every port of the
// slot a conflict takes and reports nothing.
bool udp_lib_lport_inuse(const struct net *net, unsigned num, const struct udp_hslot *hslot, bitmap_word *bitmap,
                         struct sock *sk, saddr_comp_t saddr_comp, unsigned log)
{
    const kuid_t uid = sock_i_uid(sk);
    for (struct hlist_nulls_node *n = hslot->head.first; !is_a_nulls(n); n = n->next) {
        struct sock *sk2 = sk_of_nulls(n);
        if (udp_conflicts(net, sk, sk2, bitmap != nullptr, num, saddr_comp, uid)) {
            if (!bitmap)
                return true;
            __set_bit(udp_port_hash(sk2) >> log, bitmap);
        }
    }
    return false;
}

// The secondary walk; takes the secondary slot's lock itself.
bool udp_lib_lport_inuse2(const struct net *net, unsigned num, struct udp_hslot *hslot2, struct sock *sk,
                          saddr_comp_t saddr_comp)
{
    const kuid_t uid = sock_i_uid(sk);
    bool res = false;
    spin_lock(&hslot2->lock);
    for (struct hlist_nulls_node *n = hslot2->head.first; !is_a_nulls(n); n = n->next) {
        struct sock *sk2 = sk_of_portaddr(n);
        if (udp_conflicts(net, sk, sk2, false, num, saddr_comp, uid)) {
            res = true;
            break;
        }
    }
    spin_unlock(&hslot2->lock);
    return res;
}

constexpr int PORTS_PER_CHAIN = 65536 / UDP_HTABLE_SIZE_MIN;

// ---- lookup

// The keys both chain kinds score alike: the peer and the bound device.
int connected_score(struct sock *sk, __be32 saddr, __be16 sport, int dif, int score)
{
    struct inet_sock *inet = inet_sk(sk);
    if (!inet_score_key(inet->inet_daddr, saddr, score) || !inet_score_key(inet->inet_dport, sport, score) ||
        !inet_score_key(sk->sk_bound_dev_if, dif, score))
        return -1;
    return score;
}

int compute_score(struct sock *sk, struct net *net, __be32 saddr, unsigned hnum, __be16 sport, __be32 daddr,
                  __be16 dport, int dif)
{
    (void)dport;
    if (!net_eq(sock_net(sk), net) || udp_port_hash(sk) != hnum || ipv6_only_sock(sk))
        return -1;
    struct inet_sock *inet = inet_sk(sk);
    int score = sk->sk_family == PF_INET ? 2 : 1;
    if (!inet_score_key(inet->inet_rcv_saddr, daddr, score))
        return -1;
    return connected_score(sk, saddr, sport, dif, score);
}

int compute_score2(struct sock *sk, struct net *net, __be32 saddr, __be16 sport, __be32 daddr, unsigned hnum,
                   int dif)
{
    if (!net_eq(sock_net(sk), net) || ipv6_only_sock(sk))
        return -1;
    struct inet_sock *inet = inet_sk(sk);
    if (inet->inet_rcv_saddr != daddr || inet->inet_num != hnum)
        return -1;
    return connected_score(sk, saddr, sport, dif, sk->sk_family == PF_INET ? 2 : 1);
}

// One walk of either chain kind: best score, reuse-port sockets of equal
// score share the load (each of n kept with probability 1/n).
template <bool Secondary>
struct sock *udp_lookup_walk(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, unsigned hnum, int dif,
                             struct udp_hslot *hslot, unsigned slot)
{
    struct sock *result;
    int badness;
begin:
    result = nullptr;
    badness = 0;
    {
        u32 hash = 0;
        int matches = 0;
        struct hlist_nulls_node *n;
        for (n = nulls_first(&hslot->head); !is_a_nulls(n); n = nulls_next(n)) {
            struct sock *sk = Secondary ? sk_of_portaddr(n) : sk_of_nulls(n);
            const int score = Secondary ? compute_score2(sk, net, saddr, sport, daddr, hnum, dif)
                                        : compute_score(sk, net, saddr, hnum, sport, daddr, 0, dif);
            if (score > badness) {
                result = sk;
                badness = score;
                if (sk->sk_reuseport) {
                    hash = udp_ehashfn(net, daddr, hnum, saddr, sport);
                    matches = 1;
                }
            } else if (score == badness && result && result->sk_reuseport && sk->sk_reuseport) {
                matches++;
                if ((u32)(((u64)hash * (u64)matches) >> 32) == 0)
                    result = sk;
                hash = next_pseudo_random32(hash);
            }
        }
        // Moved onto another chain by a socket reused meanwhile: again.
        if (get_nulls_value(n) != slot)
            goto begin;
    }
    if (result) {
        if (!sock_hold_not_zero(result))
            return nullptr;
        const int score = Secondary ? compute_score2(result, net, saddr, sport, daddr, hnum, dif)
                                    : compute_score(result, net, saddr, hnum, sport, daddr, 0, dif);
        if (score < badness) {
            sock_put(result);
            goto begin;
        }
    }
    return result;
}

} // namespace

extern "C" {

// ---- tables

void udp_table_init(struct udp_table *table, const char *name)
{
    table->hash = static_cast<struct udp_hslot *>(
        alloc_large_system_hash(name, 2 * sizeof(struct udp_hslot), uhash_entries, 21, 0, &table->log, &table->mask,
                                UDP_HTABLE_SIZE_MIN, 64 * 1024));
    table->hash2 = table->hash + (table->mask + 1);
    for (unsigned i = 0; i <= table->mask; i++) {
        INIT_HLIST_NULLS_HEAD(&table->hash[i].head, i);
        table->hash[i].count = 0;
        spin_lock_init(&table->hash[i].lock);
        INIT_HLIST_NULLS_HEAD(&table->hash2[i].head, i);
        table->hash2[i].count = 0;
        spin_lock_init(&table->hash2[i].lock);
    }
}

int ipv4_rcv_saddr_equal(const struct sock *sk1, const struct sock *sk2)
{
    const __be32 a1 = inet_sk(sk1)->inet_rcv_saddr, a2 = inet_sk(sk2)->inet_rcv_saddr;
    return !ipv6_only_sock(sk2) && (!a1 || !a2 || a1 == a2);
}

int udp_lib_get_port(struct sock *sk, unsigned short snum, int (*saddr_comp)(const struct sock *, const struct sock *),
                     unsigned int hash2_nulladdr)
{
    struct udp_table *table = static_cast<struct udp_table *>(sk->sk_prot->h.udp_table);
    struct net *net = sock_net(sk);
    struct udp_hslot *hslot, *hslot2;
    int error = 1;

    if (!snum) {
        int low, high;
        inet_get_local_port_range(net, &low, &high);
        const unsigned remaining = (unsigned)(high - low) + 1;
        const u32 rand = prandom_u32();
        unsigned short first = (unsigned short)(low + (((u64)rand * remaining) >> 32));
        const unsigned short step = (unsigned short)((rand | 1) * (table->mask + 1));
        const unsigned short last = (unsigned short)(first + table->mask + 1);
        DECLARE_BITMAP(bitmap, PORTS_PER_CHAIN);
        do {
            hslot = udp_hashslot(table, net, first);
            memset(bitmap, 0, sizeof(bitmap));
            spin_lock_bh(&hslot->lock);
            udp_lib_lport_inuse(net, snum, hslot, bitmap, sk, saddr_comp, table->log);
            snum = first;
            // Each port of this chain exactly once, in a random order.
            do {
                if (low <= snum && snum <= high && !test_bit(snum >> table->log, bitmap) &&
                    !inet_is_reserved_local_port(net, snum))
                    goto found;
                snum = (unsigned short)(snum + step);
            } while (snum != first);
            spin_unlock_bh(&hslot->lock);
        } while (++first != last);
        return 1;
    }

    hslot = udp_hashslot(table, net, snum);
    spin_lock_bh(&hslot->lock);
    // A socket on the wildcard address overlaps sockets of every address,
    // and those sit on chains of their own: only the primary walk sees
    // them all.
    if (hslot->count > UDP_HSLOT_SHORT && !sk_rcv_saddr_any(sk)) {
        const unsigned slot2 = (udp_portaddr_hash(sk) ^ snum) & table->mask;
        hash2_nulladdr &= table->mask;
        hslot2 = udp_hashslot2(table, slot2);
        if (hslot->count < hslot2->count)
            goto scan_primary;
        if (udp_lib_lport_inuse2(net, snum, hslot2, sk, saddr_comp))
            goto fail_unlock;
        // The wildcard address's chain holds sockets that overlap too.
        if (hash2_nulladdr != slot2 &&
            udp_lib_lport_inuse2(net, snum, udp_hashslot2(table, hash2_nulladdr), sk, saddr_comp))
            goto fail_unlock;
        goto found;
    }
scan_primary:
    if (udp_lib_lport_inuse(net, snum, hslot, nullptr, sk, saddr_comp, 0))
        goto fail_unlock;
found:
    inet_sk(sk)->inet_num = snum;
    udp_port_hash(sk) = snum;
    udp_portaddr_hash(sk) ^= snum;
    if (!sk_hashed(sk)) {
        sock_hold(sk);
        nulls_add_head_rcu(&sk->sk_nulls_node, &hslot->head);
        hslot->count++;
        sock_prot_inuse_add(net, sk->sk_prot, 1);
        hslot2 = udp_hashslot2(table, udp_portaddr_hash(sk));
        spin_lock(&hslot2->lock);
        nulls_add_head_rcu(&sk->__sk_common.skc_portaddr_node, &hslot2->head);
        hslot2->count++;
        spin_unlock(&hslot2->lock);
    }
    error = 0;
fail_unlock:
    spin_unlock_bh(&hslot->lock);
    return error;
}

int udp_v4_get_port(struct sock *sk, unsigned short snum)
{
    struct net *net = sock_net(sk);
    const unsigned hash2_nulladdr = udp4_portaddr_hash(net, htonl(INADDR_ANY), snum);
    const unsigned hash2_partial = udp4_portaddr_hash(net, inet_sk(sk)->inet_rcv_saddr, 0);
    udp_portaddr_hash(sk) = (u16)hash2_partial;
    return udp_lib_get_port(sk, snum, ipv4_rcv_saddr_equal, hash2_nulladdr);
}

void udp_lib_hash(struct sock *)
{
    // Sockets enter the tables only through get_port.
    BUG();
}

void udp_lib_unhash(struct sock *sk)
{
    if (!sk_hashed(sk))
        return;
    struct udp_table *table = static_cast<struct udp_table *>(sk->sk_prot->h.udp_table);
    struct udp_hslot *hslot = udp_hashslot(table, sock_net(sk), udp_port_hash(sk));
    struct udp_hslot *hslot2 = udp_hashslot2(table, udp_portaddr_hash(sk));
    spin_lock_bh(&hslot->lock);
    if (sk_hashed(sk)) {
        nulls_del_init_rcu(&sk->sk_nulls_node);
        __sock_put(sk);
        hslot->count--;
        inet_sk(sk)->inet_num = 0;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
        spin_lock(&hslot2->lock);
        nulls_del_init_rcu(&sk->__sk_common.skc_portaddr_node);
        hslot2->count--;
        spin_unlock(&hslot2->lock);
    }
    spin_unlock_bh(&hslot->lock);
}

void udp_lib_rehash(struct sock *sk, u16 newhash)
{
    if (!sk_hashed(sk))
        return;
    struct udp_table *table = static_cast<struct udp_table *>(sk->sk_prot->h.udp_table);
    struct udp_hslot *hslot2 = udp_hashslot2(table, udp_portaddr_hash(sk));
    struct udp_hslot *nhslot2 = udp_hashslot2(table, newhash);
    udp_portaddr_hash(sk) = newhash;
    if (hslot2 == nhslot2)
        return;
    struct udp_hslot *hslot = udp_hashslot(table, sock_net(sk), udp_port_hash(sk));
    spin_lock_bh(&hslot->lock);
    spin_lock(&hslot2->lock);
    nulls_del_init_rcu(&sk->__sk_common.skc_portaddr_node);
    hslot2->count--;
    spin_unlock(&hslot2->lock);
    spin_lock(&nhslot2->lock);
    nulls_add_head_rcu(&sk->__sk_common.skc_portaddr_node, &nhslot2->head);
    nhslot2->count++;
    spin_unlock(&nhslot2->lock);
    spin_unlock_bh(&hslot->lock);
}

void udp_v4_rehash(struct sock *sk)
{
    const u16 h = (u16)udp4_portaddr_hash(sock_net(sk), inet_sk(sk)->inet_rcv_saddr, inet_sk(sk)->inet_num);
    udp_lib_rehash(sk, h);
}

struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif,
                               struct udp_table *table)
{
    const unsigned hnum = ntohs(dport);
    const unsigned slot = (hnum + net_hash_mix(net)) & table->mask;
    struct udp_hslot *hslot = &table->hash[slot];
    struct sock *result;

    rcu_read_lock();
    if (hslot->count > UDP_HSLOT_SHORT) {
        unsigned slot2 = udp4_portaddr_hash(net, daddr, hnum) & table->mask;
        struct udp_hslot *hslot2 = &table->hash2[slot2];
        if (hslot->count < hslot2->count)
            goto primary;
        result = udp_lookup_walk<true>(net, saddr, sport, daddr, hnum, dif, hslot2, slot2);
        if (!result) {
            slot2 = udp4_portaddr_hash(net, htonl(INADDR_ANY), hnum) & table->mask;
            hslot2 = &table->hash2[slot2];
            if (hslot->count < hslot2->count)
                goto primary;
            result = udp_lookup_walk<true>(net, saddr, sport, htonl(INADDR_ANY), hnum, dif, hslot2, slot2);
        }
        rcu_read_unlock();
        return result;
    }
primary:
    result = udp_lookup_walk<false>(net, saddr, sport, daddr, hnum, dif, hslot, slot);
    rcu_read_unlock();
    return result;
}

struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif)
{
    return __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, &udp_table);
}

} // extern "C"

// ---- send path

namespace {

void udp_stats(struct sock *sk, int field) { UDP_INC_STATS_USER(sock_net(sk), field, udp_is_lite(sk)); }

// The checksum of a UDP-Lite datagram over its send coverage; writes the
// coverage into the length field when it is partial.
__wsum udplite_csum(struct sk_buff *skb)
{
    const struct udp_sock *up = udp_sk(skb->sk);
    const int off = skb_transport_offset(skb);
    const int len = (int)skb->len - off;
    int cscov = len;
    if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < len) {
        if (up->pcslen > 0)
            cscov = up->pcslen;
        udp_hdr(skb)->len = htons(up->pcslen);
    }
    skb->ip_summed = CHECKSUM_NONE;
    return skb_checksum(skb, off, cscov, 0);
}

int udp_send_skb(struct sk_buff *skb, struct flowi4 *fl4)
{
    struct sock *sk = skb->sk;
    struct inet_sock *inet = inet_sk(sk);
    struct udphdr *uh = udp_hdr(skb);
    const int offset = skb_transport_offset(skb);
    const int len = (int)skb->len - offset;
    const bool is_lite = udp_is_lite(sk);
    __wsum csum = 0;
    int err;

    uh->source = inet->inet_sport;
    uh->dest = fl4->fl4_dport;
    uh->len = htons((u16)len);
    uh->check = 0;

    if (is_lite)
        csum = udplite_csum(skb);
    else if (sk->sk_no_check_tx) {
        skb->ip_summed = CHECKSUM_NONE;
        goto send;
    } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
        udp4_hwcsum(skb, fl4->saddr, fl4->daddr);
        goto send;
    } else
        csum = skb_checksum(skb, offset, len, 0);

    uh->check = csum_tcpudp_magic(fl4->saddr, fl4->daddr, (unsigned short)len, sk->sk_protocol, csum);
    if (uh->check == 0)
        uh->check = CSUM_MANGLED_0;
send:
    err = ip_send_skb(sock_net(sk), skb);
    if (err) {
        if (err == -ENOBUFS && !inet->recverr) {
            udp_stats(sk, UDP_MIB_SNDBUFERRORS);
            err = 0;
        }
    } else
        udp_stats(sk, UDP_MIB_OUTDATAGRAMS);
    return err;
}

// The route tos of a send and whether it must stay on link.
inline u8 udp_rt_tos(const struct ipcm_cookie *ipc, const struct sock *sk)
{
    const u8 tos = ipc->tos != -1 ? (u8)ipc->tos : inet_sk(sk)->tos;
    return (u8)RT_TOS(tos);
}

void udp_cache_route(struct sock *sk, struct dst_entry *dst)
{
    sk->sk_tx_queue_mapping = -1;
    struct dst_entry *old = __atomic_exchange_n(&sk->sk_dst_cache, dst, __ATOMIC_ACQ_REL);
    dst_release(old);
}

} // namespace

extern "C" {

int udplite_getfrag(void *from, char *to, int offset, int len, int, struct sk_buff *)
{
    return memcpy_fromiovecend(reinterpret_cast<unsigned char *>(to), static_cast<struct iovec *>(from), offset,
                               len);
}

void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst)
{
    struct udphdr *uh = udp_hdr(skb);
    const int offset = skb_transport_offset(skb);
    const int len = (int)skb->len - offset;
    if (!skb_has_frag_list(skb)) {
        // The device finishes what the pseudo-header starts.
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = __builtin_offsetof(struct udphdr, check);
        uh->check = (__sum16)~csum_tcpudp_magic(src, dst, (unsigned short)len, IPPROTO_UDP, 0);
        return;
    }
    // Several pieces cannot be offloaded: the whole sum in software.
    const __wsum csum = skb_checksum(skb, offset, len, 0);
    skb->ip_summed = CHECKSUM_NONE;
    uh->check = csum_tcpudp_magic(src, dst, (unsigned short)len, IPPROTO_UDP, csum);
    if (uh->check == 0)
        uh->check = CSUM_MANGLED_0;
}

void udp_set_csum(bool nocheck, struct sk_buff *skb, __be32 saddr, __be32 daddr, int len)
{
    struct udphdr *uh = udp_hdr(skb);
    if (nocheck)
        uh->check = 0;
    else if (skb_is_gso(skb))
        uh->check = (__sum16)~csum_tcpudp_magic(saddr, daddr, (unsigned short)len, IPPROTO_UDP, 0);
    else if (skb_dst(skb) && skb_dst(skb)->dev &&
             (skb_dst(skb)->dev->features & (netif_f(NETIF_F_IP_CSUM_BIT) | netif_f(NETIF_F_HW_CSUM_BIT)))) {
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = __builtin_offsetof(struct udphdr, check);
        uh->check = (__sum16)~csum_tcpudp_magic(saddr, daddr, (unsigned short)len, IPPROTO_UDP, 0);
    } else {
        uh->check = 0;
        const __wsum csum = skb_checksum(skb, skb_transport_offset(skb), len, 0);
        uh->check = csum_tcpudp_magic(saddr, daddr, (unsigned short)len, IPPROTO_UDP, csum);
        if (uh->check == 0)
            uh->check = CSUM_MANGLED_0;
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
}

void udp_flush_pending_frames(struct sock *sk)
{
    struct udp_sock *up = udp_sk(sk);
    if (up->pending) {
        up->len = 0;
        up->pending = 0;
        ip_flush_pending_frames(sk);
    }
}

int udp_push_pending_frames(struct sock *sk)
{
    struct udp_sock *up = udp_sk(sk);
    struct inet_sock *inet = inet_sk(sk);
    struct flowi4 *fl4 = &inet->cork.fl4;
    int err = 0;
    struct sk_buff *skb = ip_finish_skb(sk, fl4);
    if (skb)
        err = udp_send_skb(skb, fl4);
    up->len = 0;
    up->pending = 0;
    return err;
}

int udp_sendmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len)
{
    struct inet_sock *inet = inet_sk(sk);
    struct udp_sock *up = udp_sk(sk);
    struct net *net = sock_net(sk);
    struct flowi4 fl4_stack;
    struct flowi4 *fl4;
    int ulen = (int)len;
    struct ipcm_cookie ipc;
    struct rtable *rt = nullptr;
    int free = 0;
    bool connected = false;
    __be32 daddr, faddr, saddr;
    __be16 dport;
    u8 tos;
    int err;
    const bool is_lite = udp_is_lite(sk);
    const int corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
    ip_getfrag_t getfrag;
    struct ip_options_data opt_copy;

    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;

    ipc.addr = inet->inet_saddr;
    ipc.oif = sk->sk_bound_dev_if;
    ipc.opt = nullptr;
    ipc.tx_flags = 0;
    ipc.ttl = 0;
    ipc.tos = -1;
    getfrag = is_lite ? udplite_getfrag : ip_generic_getfrag;
    fl4 = &inet->cork.fl4;

    if (up->pending) {
        // A datagram is being corked: this call only adds to it.
        lock_sock(sk);
        if (up->pending) {
            if (up->pending != AF_INET) {
                release_sock(sk);
                return -EINVAL;
            }
            goto do_append_data;
        }
        release_sock(sk);
    }
    ulen += sizeof(struct udphdr);

    if (msg->msg_name) {
        struct sockaddr_in *usin = static_cast<struct sockaddr_in *>(msg->msg_name);
        if (msg->msg_namelen < (int)sizeof(*usin))
            return -EINVAL;
        if (usin->sin_family != AF_INET) {
            if (usin->sin_family != AF_UNSPEC)
                return -EAFNOSUPPORT;
        }
        daddr = usin->sin_addr.s_addr;
        dport = usin->sin_port;
        if (dport == 0)
            return -EINVAL;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = inet->inet_daddr;
        dport = inet->inet_dport;
        connected = true;
    }
    ipc.addr = inet->inet_saddr;
    ipc.oif = sk->sk_bound_dev_if;

    sock_tx_timestamp(sk, &ipc.tx_flags);

    if (msg->msg_controllen) {
        err = ip_cmsg_send(net, msg, &ipc, sk->sk_family == AF_INET6);
        if (err)
            return err;
        if (ipc.opt)
            free = 1;
        connected = false;
    }
    if (!ipc.opt)
        ipc.opt = inet_sk_opt_copy(inet, &opt_copy);

    saddr = ipc.addr;
    ipc.addr = faddr = daddr;

    if (ipc.opt && ipc.opt->opt.srr) {
        if (!daddr) {
            err = -EINVAL;
            goto out;
        }
        faddr = ipc.opt->opt.faddr;
        connected = false;
    }
    tos = udp_rt_tos(&ipc, sk);
    if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
        (ipc.opt && ipc.opt->opt.is_strictroute)) {
        tos |= RTO_ONLINK;
        connected = false;
    }

    if (ipv4_is_multicast(daddr)) {
        if (!ipc.oif)
            ipc.oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
        connected = false;
    } else if (!ipc.oif)
        ipc.oif = inet->uc_index;

    if (connected)
        rt = reinterpret_cast<struct rtable *>(sk_dst_check(sk, 0));

    if (!rt) {
        fl4 = &fl4_stack;
        flowi4_init_output(fl4, ipc.oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol,
                           inet_sk_flowi_flags(sk), faddr, saddr, dport, inet->inet_sport);
        fl4->flowi4_iif = 1; // the loopback device
        security_sk_classify_flow(sk, flowi4_to_flowi(fl4));
        rt = ip_route_output_flow(net, fl4, sk);
        if (IS_ERR(rt)) {
            err = (int)PTR_ERR(rt);
            rt = nullptr;
            if (err == -ENETUNREACH)
                IP_INC_STATS_BH(net, IPSTATS_MIB_OUTNOROUTES);
            goto out;
        }
        err = -EACCES;
        if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
            goto out;
        if (connected)
            udp_cache_route(sk, dst_clone(&rt->dst));
    }

    if (msg->msg_flags & MSG_CONFIRM) {
        // The caller vouches for the next hop.
        rt->dst.pending_confirm = 1;
        if ((msg->msg_flags & MSG_PROBE) && !len) {
            err = 0;
            goto out;
        }
    }

    saddr = fl4->saddr;
    if (!ipc.addr)
        daddr = ipc.addr = fl4->daddr;

    if (!corkreq) {
        struct sk_buff *skb = ip_make_skb(sk, fl4, getfrag, msg->msg_iov, ulen, sizeof(struct udphdr), &ipc, &rt,
                                          msg->msg_flags);
        err = (int)PTR_ERR(skb);
        if (!IS_ERR_OR_NULL(skb))
            err = udp_send_skb(skb, fl4);
        goto out;
    }

    lock_sock(sk);
    if (up->pending) {
        // Two corking senders raced; the second one is the application's bug.
        release_sock(sk);
        if (net_ratelimit())
            pr_debug("UDP: cork app bug 2\n");
        err = -EINVAL;
        goto out;
    }
    fl4 = &inet->cork.fl4;
    fl4->daddr = daddr;
    fl4->saddr = saddr;
    fl4->fl4_dport = dport;
    fl4->fl4_sport = inet->inet_sport;
    up->pending = AF_INET;

do_append_data:
    up->len = (u16)(up->len + ulen);
    err = ip_append_data(sk, fl4, getfrag, msg->msg_iov, ulen, sizeof(struct udphdr), &ipc, &rt,
                         corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
    if (err)
        udp_flush_pending_frames(sk);
    else if (!corkreq)
        err = udp_push_pending_frames(sk);
    else if (skb_queue_empty(&sk->sk_write_queue))
        up->pending = 0;
    release_sock(sk);

out:
    ip_rt_put(rt);
    if (free)
        kfree(ipc.opt);
    if (!err)
        return (int)len;
    if (err == -ENOBUFS || (sk->sk_socket && test_bit(SOCKF_NOSPACE, &sk->sk_socket->flags)))
        udp_stats(sk, UDP_MIB_SNDBUFERRORS);
    return err;
}

int udp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    struct udp_sock *up = udp_sk(sk);
    int ret;

    if (flags & MSG_SENDPAGE_NOTLAST)
        flags |= MSG_MORE;

    if (!up->pending) {
        struct msghdr msg = {};
        msg.msg_flags = (unsigned)(flags | MSG_MORE);
        // Opens a cork to the connected peer.
        ret = udp_sendmsg(nullptr, sk, &msg, 0);
        if (ret < 0)
            return ret;
    }

    lock_sock(sk);
    if (!up->pending) {
        release_sock(sk);
        if (net_ratelimit())
            pr_debug("UDP: udp cork app bug 3\n");
        return -EINVAL;
    }
    ret = (int)ip_append_page(sk, &inet->cork.fl4, page, offset, size, flags);
    if (ret == -EOPNOTSUPP) {
        release_sock(sk);
        return (int)sock_no_sendpage(sk->sk_socket, page, offset, size, flags);
    }
    if (ret < 0) {
        udp_flush_pending_frames(sk);
        goto out;
    }
    up->len = (u16)(up->len + size);
    if (!(up->corkflag || (flags & MSG_MORE)))
        ret = udp_push_pending_frames(sk);
    if (!ret)
        ret = (int)size;
out:
    release_sock(sk);
    return ret;
}

} // extern "C"

// ---- receive path

namespace {

struct static_key udp_encap_key = STATIC_KEY_INIT_FALSE;

int udp4_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto)
{
    const struct iphdr *iph = ip_hdr(skb);
    return udp_lib_csum_init(
        skb, uh, proto, csum_tcpudp_nofold(iph->saddr, iph->daddr, (unsigned short)skb->len, (unsigned short)proto, 0));
}

// The multicast and broadcast match.
bool udp_v4_mcast_match(const struct net *net, struct sock *sk, unsigned hnum, __be16 rmt_port, __be32 loc_addr,
                        __be32 rmt_addr, int dif)
{
    struct inet_sock *inet = inet_sk(sk);
    return net_eq(sock_net(sk), net) && udp_port_hash(sk) == hnum && (!inet->inet_daddr || inet->inet_daddr == rmt_addr) &&
           (!inet->inet_dport || inet->inet_dport == rmt_port) &&
           (!inet->inet_rcv_saddr || inet->inet_rcv_saddr == loc_addr) && !ipv6_only_sock(sk) &&
           (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif) && ip_mc_sf_allow(sk, loc_addr, rmt_addr, dif);
}

struct mcast_key4 {
    struct net *net;
    unsigned hnum;
    __be16 rmt_port;
    __be32 loc_addr, rmt_addr;
    int dif;
};

bool udp_v4_mcast_key_match(struct sock *sk, const void *key)
{
    const auto *k = static_cast<const mcast_key4 *>(key);
    return udp_v4_mcast_match(k->net, sk, k->hnum, k->rmt_port, k->loc_addr, k->rmt_addr, k->dif);
}

int __udp4_lib_mcast_deliver(struct net *net, struct sk_buff *skb, struct udphdr *uh, __be32 saddr, __be32 daddr,
                             struct udp_table *table)
{
    const mcast_key4 key = {net, ntohs(uh->dest), uh->source, daddr, saddr, skb->dev->ifindex};
    return udp_lib_mcast_deliver(net, skb, table, key.hnum, udp_v4_mcast_key_match, &key);
}

// Delivers to one socket and drops its reference.
int udp_unicast_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    const int ret = udp_queue_rcv_skb(sk, skb);
    sock_put(sk);
    return ret > 0 ? -ret : 0;
}

// Caches the packet's input route in the socket when it changed.
void udp_sk_rx_dst_set(struct sock *sk, struct dst_entry *dst)
{
    if (__atomic_load_n(&sk->sk_rx_dst, __ATOMIC_ACQUIRE) == dst)
        return;
    dst_hold(dst);
    struct dst_entry *old = __atomic_exchange_n(&sk->sk_rx_dst, dst, __ATOMIC_ACQ_REL);
    dst_release(old);
}

} // namespace

bool udp_encap_needed(void) { return static_key_false(&udp_encap_key); }

extern "C" {

void udp_encap_enable(void)
{
    if (!static_key_enabled(&udp_encap_key))
        static_key_slow_inc(&udp_encap_key);
}

int __udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    // No receive steering table exists in this build: nothing to record.
    const int rc = sock_queue_rcv_skb(sk, skb);
    if (rc < 0) {
        const bool is_lite = udp_is_lite(sk);
        const bool v6 = udp_skb_is_v6(skb);
        if (rc == -ENOMEM)
            udp_rx_stats(sock_net(sk), UDP_MIB_RCVBUFERRORS, is_lite, v6);
        udp_rx_stats(sock_net(sk), UDP_MIB_INERRORS, is_lite, v6);
        kfree_skb(skb);
        return -1;
    }
    return 0;
}

// Both families' datagrams come here; one that arrived over IPv6 counts
// in the IPv6 counters and follows the IPv6 switches.
int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    struct udp_sock *up = udp_sk(sk);
    const bool is_lite = udp_is_lite(sk);
    const bool v6 = udp_skb_is_v6(skb);
    struct net *net = sock_net(sk);
    int rc;

    if (!xfrm_policy_check(sk, XFRM_POLICY_IN, skb, v6 ? AF_INET6 : AF_INET))
        goto drop;
    // No connection tracking is attached in this build.
    if ((v6 ? udpv6_encap_needed() : udp_encap_needed()) && up->encap_type) {
        if (skb->len > sizeof(struct udphdr) && up->encap_rcv) {
            if (udp_lib_checksum_complete(skb))
                goto csum_error;
            const int ret = up->encap_rcv(sk, skb);
            if (ret <= 0) {
                udp_rx_stats(net, UDP_MIB_INDATAGRAMS, is_lite, v6);
                return -ret;
            }
        }
    }

    if ((up->pcflag & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov) {
        if (up->pcrlen == 0) {
            if (net_msg_warn && net_ratelimit())
                pr_warn("%s: partial coverage %d while full coverage %d requested\n", v6 ? "UDPLITE6" : "UDPLite",
                        UDP_SKB_CB(skb)->cscov, skb->len);
            goto drop;
        }
        if (UDP_SKB_CB(skb)->cscov < up->pcrlen) {
            if (net_msg_warn && net_ratelimit())
                pr_warn("%s: coverage %d too small, need min %d\n", v6 ? "UDPLITE6" : "UDPLite",
                        UDP_SKB_CB(skb)->cscov, up->pcrlen);
            goto drop;
        }
    }

    if (__atomic_load_n(&sk->sk_filter, __ATOMIC_RELAXED) && udp_lib_checksum_complete(skb))
        goto csum_error;

    if (sk_rcvqueues_full(sk, (unsigned)sk->sk_rcvbuf)) {
        udp_rx_stats(net, UDP_MIB_RCVBUFERRORS, is_lite, v6);
        goto drop;
    }

    if (v6)
        skb_dst_drop(skb);
    else
        ipv4_pktinfo_prepare(sk, skb);
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk))
        rc = __udp_queue_rcv_skb(sk, skb);
    else if (sk_add_backlog(sk, skb, (unsigned)sk->sk_rcvbuf)) {
        bh_unlock_sock(sk);
        goto drop;
    } else
        rc = 0;
    bh_unlock_sock(sk);
    return rc;

csum_error:
    udp_rx_stats(net, UDP_MIB_CSUMERRORS, is_lite, v6);
drop:
    udp_rx_stats(net, UDP_MIB_INERRORS, is_lite, v6);
    atomic_inc(&sk->sk_drops);
    kfree_skb(skb);
    return -1;
}

void udp_flush_stack(struct sock **stack, unsigned count, struct sk_buff *skb, unsigned final)
{
    struct sk_buff *skb1 = nullptr;
    for (unsigned i = 0; i < count; i++) {
        struct sock *sk = stack[i];
        if (!skb1)
            skb1 = (i == final) ? skb : skb_clone(skb, GFP_ATOMIC_CTX);
        if (!skb1) {
            atomic_inc(&sk->sk_drops);
            udp_rx_stats(sock_net(sk), UDP_MIB_RCVBUFERRORS, udp_is_lite(sk), udp_skb_is_v6(skb));
            udp_rx_stats(sock_net(sk), UDP_MIB_INERRORS, udp_is_lite(sk), udp_skb_is_v6(skb));
        }
        if (skb1 && udp_queue_rcv_skb(sk, skb1) <= 0)
            skb1 = nullptr;
    }
    if (skb1)
        kfree_skb(skb1);
}

int udp_lib_mcast_deliver(struct net *net, struct sk_buff *skb, struct udp_table *table, unsigned hnum,
                          bool (*match)(struct sock *sk, const void *key), const void *key)
{
    struct sock *stack[MCAST_STACK];
    struct udp_hslot *hslot = udp_hashslot(table, net, hnum);
    unsigned count = 0;

    spin_lock(&hslot->lock);
    for (struct hlist_nulls_node *n = hslot->head.first; !is_a_nulls(n); n = n->next) {
        struct sock *sk = sk_of_nulls(n);
        if (!match(sk, key))
            continue;
        if (count == MCAST_STACK) {
            // A full batch goes now, with copies: the packet stays for later sockets.
            udp_flush_stack(stack, count, skb, ~0u);
            count = 0;
        }
        stack[count++] = sk;
    }
    for (unsigned i = 0; i < count; i++)
        sock_hold(stack[i]);
    spin_unlock(&hslot->lock);

    if (count) {
        udp_flush_stack(stack, count, skb, count - 1);
        for (unsigned i = 0; i < count; i++)
            sock_put(stack[i]);
    } else
        kfree_skb(skb);
    return 0;
}

int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *table, int proto)
{
    struct udphdr *uh;
    struct rtable *rt = skb_rtable(skb);
    struct net *net = dev_net(skb->dev);
    struct sock *sk;
    unsigned short ulen;
    __be32 saddr, daddr;

    if (!pskb_may_pull(skb, sizeof(struct udphdr)))
        goto drop;

    uh = udp_hdr(skb);
    ulen = ntohs(uh->len);
    saddr = ip_hdr(skb)->saddr;
    daddr = ip_hdr(skb)->daddr;

    if (ulen > skb->len)
        goto short_packet;
    if (proto == IPPROTO_UDP) {
        if (ulen < sizeof(*uh))
            goto short_packet;
        if (ulen < skb->len) {
            if (skb->ip_summed == CHECKSUM_COMPLETE)
                skb->ip_summed = CHECKSUM_NONE;
            if (pskb_trim(skb, ulen))
                goto short_packet;
        }
        uh = udp_hdr(skb);
    }

    if (udp4_csum_init(skb, uh, proto))
        goto csum_error;

    sk = skb->sk;
    if (sk) {
        // Early demultiplexing found the socket: the packet's hold on it
        // becomes ours.
        skb->sk = nullptr;
        skb->destructor = nullptr;
        struct dst_entry *dst = skb_dst(skb);
        if (dst)
            udp_sk_rx_dst_set(sk, dst);
        return udp_unicast_rcv_skb(sk, skb);
    }

    if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
        return __udp4_lib_mcast_deliver(net, skb, uh, saddr, daddr, table);

    sk = __udp4_lib_lookup(net, saddr, uh->source, daddr, uh->dest, inet_iif(skb), table);
    if (sk)
        return udp_unicast_rcv_skb(sk, skb);

    // Nobody listens: a good packet earns a port-unreachable error.
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb))
        goto drop;
    if (udp_lib_checksum_complete(skb))
        goto csum_error;
    UDP_INC_STATS_BH(net, UDP_MIB_NOPORTS, proto == IPPROTO_UDPLITE);
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;

short_packet:
    if (net_msg_warn && net_ratelimit())
        pr_debug("UDP%s: short packet: From %pI4:%u %d/%d to %pI4:%u\n", proto == IPPROTO_UDPLITE ? "Lite" : "",
                 &saddr, ntohs(uh->source), ulen, skb->len, &daddr, ntohs(uh->dest));
    goto drop;

csum_error:
    if (net_msg_warn && net_ratelimit())
        pr_debug("UDP%s: bad checksum. From %pI4:%u to %pI4:%u ulen %d\n", proto == IPPROTO_UDPLITE ? "Lite" : "",
                 &saddr, ntohs(uh->source), &daddr, ntohs(uh->dest), ulen);
    UDP_INC_STATS_BH(net, UDP_MIB_CSUMERRORS, proto == IPPROTO_UDPLITE);
drop:
    UDP_INC_STATS_BH(net, UDP_MIB_INERRORS, proto == IPPROTO_UDPLITE);
    kfree_skb(skb);
    return 0;
}

int udp_rcv(struct sk_buff *skb) { return __udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP); }

void udp_v4_early_demux(struct sk_buff *skb)
{
    struct net *net = dev_net(skb->dev);
    const int dif = skb->dev->ifindex;
    struct sock *sk = nullptr;

    if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct udphdr)))
        return;
    const struct iphdr *iph = ip_hdr(skb);
    const struct udphdr *uh = udp_hdr(skb);

    rcu_read_lock();
    if (skb->pkt_type == PKT_TYPE_BROADCAST || skb->pkt_type == PKT_TYPE_MULTICAST) {
        const unsigned hnum = ntohs(uh->dest);
        const unsigned slot = (hnum + net_hash_mix(net)) & udp_table.mask;
        struct udp_hslot *hslot = &udp_table.hash[slot];
        if (hslot->count > UDP_HSLOT_SHORT)
            goto out;
        struct sock *result;
        int count;
    begin:
        result = nullptr;
        count = 0;
        {
            struct hlist_nulls_node *n;
            for (n = nulls_first(&hslot->head); !is_a_nulls(n); n = nulls_next(n)) {
                struct sock *s = sk_of_nulls(n);
                if (udp_v4_mcast_match(net, s, hnum, uh->source, iph->daddr, iph->saddr, dif)) {
                    result = s;
                    ++count;
                }
            }
            if (get_nulls_value(n) != slot)
                goto begin;
        }
        // Only a lone receiver is worth attaching.
        if (count == 1 && result && sock_hold_not_zero(result)) {
            if (udp_v4_mcast_match(net, result, hnum, uh->source, iph->daddr, iph->saddr, dif))
                sk = result;
            else
                sock_put(result);
        }
    } else if (skb->pkt_type == PKT_TYPE_HOST) {
        const unsigned hnum = ntohs(uh->dest);
        const unsigned hash2 = udp4_portaddr_hash(net, iph->daddr, hnum);
        struct udp_hslot *hslot2 = &udp_table.hash2[hash2 & udp_table.mask];
        struct hlist_nulls_node *n = nulls_first(&hslot2->head);
        auto exact = [&](struct sock *s) {
            struct inet_sock *inet = inet_sk(s);
            return net_eq(sock_net(s), net) && inet->inet_daddr == iph->saddr && inet->inet_rcv_saddr == iph->daddr &&
                   inet->inet_dport == uh->source && inet->inet_num == hnum &&
                   (!s->sk_bound_dev_if || s->sk_bound_dev_if == dif);
        };
        if (!is_a_nulls(n)) {
            struct sock *s = sk_of_portaddr(n);
            if (exact(s) && sock_hold_not_zero(s)) {
                if (exact(s))
                    sk = s;
                else
                    sock_put(s);
            }
        }
    }
out:
    rcu_read_unlock();
    if (!sk)
        return;
    skb->sk = sk;
    skb->destructor = sock_edemux;
    struct dst_entry *dst = __atomic_load_n(&sk->sk_rx_dst, __ATOMIC_ACQUIRE);
    if (dst)
        dst = dst_check(dst, 0);
    if (dst)
        skb_dst_set_noref_raw(skb, dst);
}

int first_packet_length(struct sock *sk)
{
    struct sk_buff_head *rcvq = &sk->sk_receive_queue;
    struct sk_buff_head list_kill;
    struct sk_buff *skb;
    int res;

    __skb_queue_head_init(&list_kill);
    spin_lock_bh(&rcvq->lock);
    while ((skb = skb_peek(rcvq)) != nullptr && udp_lib_checksum_complete(skb)) {
        UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_CSUMERRORS, udp_is_lite(sk));
        UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INERRORS, udp_is_lite(sk));
        atomic_inc(&sk->sk_drops);
        __skb_unlink(skb, rcvq);
        __skb_queue_tail(&list_kill, skb);
    }
    res = skb ? (int)skb->len : 0;
    spin_unlock_bh(&rcvq->lock);

    if (!skb_queue_empty(&list_kill)) {
        const bool slow = lock_sock_fast(sk);
        __skb_queue_purge(&list_kill);
        sk_mem_reclaim_partial(sk);
        unlock_sock_fast(sk, slow);
    }
    return res;
}

int udp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
    switch (cmd) {
    case SIOCOUTQ: {
        const int amount = sk_wmem_alloc_get(sk);
        return put_user(amount, reinterpret_cast<int __user *>(arg));
    }
    case SIOCINQ: {
        int amount = first_packet_length(sk);
        if (amount)
            amount -= (int)sizeof(struct udphdr);
        return put_user(amount, reinterpret_cast<int __user *>(arg));
    }
    default:
        return -ENOIOCTLCMD;
    }
}

int udp_recvmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
                int *addr_len)
{
    struct inet_sock *inet = inet_sk(sk);
    struct sockaddr_in *sin = static_cast<struct sockaddr_in *>(msg->msg_name);
    struct sk_buff *skb;
    unsigned ulen, copied;
    int peeked, off = 0;
    int err;
    const bool is_lite = udp_is_lite(sk);

    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, (int)len, addr_len);

try_again:
    skb = __skb_recv_datagram(sk, (unsigned)flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, &err);
    if (!skb)
        return err;

    ulen = skb->len - sizeof(struct udphdr);
    copied = (unsigned)len;
    if (copied > ulen)
        copied = ulen;
    else if (copied < ulen)
        msg->msg_flags |= MSG_TRUNC;

    // A partial copy, or a partial coverage, cannot fold the check into
    // the copy.
    if (copied < ulen || UDP_SKB_CB(skb)->partial_cov) {
        if (udp_lib_checksum_complete(skb))
            goto csum_copy_err;
    }

    if (udp_csum_known_good(skb))
        err = skb_copy_datagram_iovec(skb, sizeof(struct udphdr), msg->msg_iov, (int)copied);
    else {
        err = skb_copy_and_csum_datagram_iovec(skb, sizeof(struct udphdr), msg->msg_iov);
        if (err == -EINVAL)
            goto csum_copy_err;
    }
    if (err) {
        if (!peeked) {
            atomic_inc(&sk->sk_drops);
            UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_INERRORS, is_lite);
        }
        goto out_free;
    }

    if (!peeked)
        UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_INDATAGRAMS, is_lite);

    sock_recv_ts_and_drops(msg, sk, skb);

    if (sin) {
        sin->sin_family = AF_INET;
        sin->sin_port = udp_hdr(skb)->source;
        sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
        memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
        *addr_len = sizeof(*sin);
    }
    if (inet->cmsg_flags)
        ip_cmsg_recv(msg, skb);

    err = (int)copied;
    if (flags & MSG_TRUNC)
        err = (int)ulen;

out_free:
    skb_free_datagram_locked(sk, skb);
    return err;

csum_copy_err: {
    const bool slow = lock_sock_fast(sk);
    if (!skb_kill_datagram(sk, skb, (unsigned)flags)) {
        UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_CSUMERRORS, is_lite);
        UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_INERRORS, is_lite);
    }
    unlock_sock_fast(sk, slow);
}
    if (noblock)
        return -EAGAIN;
    msg->msg_flags &= ~MSG_TRUNC;
    off = 0;
    goto try_again;
}

unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
    unsigned int mask = datagram_poll(file, sock, wait);
    struct sock *sk = sock->sk;
    // A blocking reader must not wake for packets that will be thrown away.
    // Only UDP's own packets carry a UDP checksum to check: ping sockets
    // share these operations, and their replies were checked as ICMP.
    if ((mask & POLLRDNORM) && !(file->f_flags & O_NONBLOCK) && !(sk->sk_shutdown & RCV_SHUTDOWN) &&
        (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_UDPLITE) && !first_packet_length(sk))
        mask &= ~(POLLIN | POLLRDNORM);
    return mask;
}

// ---- options

int udp_lib_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen,
                       int (*push_pending_frames)(struct sock *))
{
    struct udp_sock *up = udp_sk(sk);
    const bool is_udplite = (level == IPPROTO_UDPLITE);
    int val;

    if ((int)optlen < (int)sizeof(int))
        return -EINVAL;
    if (get_user(val, reinterpret_cast<int __user *>(optval)))
        return -EFAULT;
    const int valbool = val ? 1 : 0;

    switch (optname) {
    case UDP_CORK:
        if (val != 0)
            up->corkflag = 1;
        else {
            up->corkflag = 0;
            lock_sock(sk);
            push_pending_frames(sk);
            release_sock(sk);
        }
        return 0;
    case UDP_ENCAP:
        switch (val) {
        case 0:
        case UDP_ENCAP_ESPINUDP:
        case UDP_ENCAP_ESPINUDP_NON_IKE:
            // IPsec takes ESP out of these sockets' datagrams.
            up->encap_rcv = val ? xfrm4_udp_encap_rcv : nullptr;
            [[fallthrough]];
        case UDP_ENCAP_L2TPINUDP:
            up->encap_type = (u8)val;
            udp_encap_enable();
            return 0;
        default:
            return -ENOPROTOOPT;
        }
    case UDP_NO_CHECK6_TX:
        up->no_check6_tx = valbool;
        return 0;
    case UDP_NO_CHECK6_RX:
        up->no_check6_rx = valbool;
        return 0;
    case UDPLITE_SEND_CSCOV:
    case UDPLITE_RECV_CSCOV:
        if (!is_udplite)
            return -ENOPROTOOPT;
        if (val != 0 && val < 8) // the header is always covered
            val = 8;
        else if (val > 0xFFFF)
            val = 0xFFFF;
        if (optname == UDPLITE_SEND_CSCOV) {
            up->pcslen = (u16)val;
            up->pcflag |= UDPLITE_SEND_CC;
        } else {
            up->pcrlen = (u16)val;
            up->pcflag |= UDPLITE_RECV_CC;
        }
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

int udp_lib_getsockopt(struct sock *sk, int, int optname, char __user *optval, int __user *optlen)
{
    struct udp_sock *up = udp_sk(sk);
    int val, len;

    if (get_user(len, optlen))
        return -EFAULT;
    // Compared unsigned: a negative length reads as huge and is cut to 4.
    len = (int)((unsigned)len < sizeof(int) ? (unsigned)len : sizeof(int));

    switch (optname) {
    case UDP_CORK:
        val = (int)up->corkflag;
        break;
    case UDP_ENCAP:
        val = up->encap_type;
        break;
    case UDP_NO_CHECK6_TX:
        val = up->no_check6_tx;
        break;
    case UDP_NO_CHECK6_RX:
        val = up->no_check6_rx;
        break;
    case UDPLITE_SEND_CSCOV:
        val = up->pcslen;
        break;
    case UDPLITE_RECV_CSCOV:
        val = up->pcrlen;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, &val, (unsigned)len))
        return -EFAULT;
    return 0;
}

int udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
    return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_getsockopt(sk, level, optname, optval, optlen);
    return ip_getsockopt(sk, level, optname, optval, optlen);
}

// ---- teardown and errors

int udp_disconnect(struct sock *sk, int)
{
    struct inet_sock *inet = inet_sk(sk);
    sk->sk_state = TCP_CLOSE;
    inet->inet_daddr = 0;
    inet->inet_dport = 0;
    sk->sk_bound_dev_if = 0;
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
        inet->inet_rcv_saddr = 0;
        inet->inet_saddr = 0;
    }
    if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
        sk->sk_prot->unhash(sk);
        inet->inet_sport = 0;
    }
    inet_sk_dst_reset(sk);
    return 0;
}

void udp_destroy_sock(struct sock *sk)
{
    struct udp_sock *up = udp_sk(sk);
    const bool slow = lock_sock_fast(sk);
    udp_flush_pending_frames(sk);
    unlock_sock_fast(sk, slow);
    if (udp_encap_needed() && up->encap_type && up->encap_destroy)
        up->encap_destroy(sk);
}

void udp_lib_close(struct sock *sk, long) { sk_common_release(sk); }

void __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *table)
{
    const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
    const struct udphdr *uh = reinterpret_cast<const struct udphdr *>(skb->data + (iph->ihl << 2));
    const int type = icmp_hdr(skb)->type;
    const int code = icmp_hdr(skb)->code;
    struct net *net = dev_net(skb->dev);
    bool harderr = false;
    int err;

    struct sock *sk = __udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex, table);
    if (!sk) {
        ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
        return;
    }
    struct inet_sock *inet = inet_sk(sk);

    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        goto out;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        if (code == ICMP_FRAG_NEEDED) {
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet->pmtudisc != IP_PMTUDISC_DONT) {
                err = EMSGSIZE;
                harderr = true;
                break;
            }
            goto out;
        }
        err = EHOSTUNREACH;
        if (code <= NR_ICMP_UNREACH) {
            harderr = icmp_err_convert[code].fatal;
            err = icmp_err_convert[code].errno;
        }
        break;
    case ICMP_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        goto out;
    }

    if (!inet->recverr) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED)
            goto out;
    } else
        ip_icmp_error(sk, skb, err, uh->dest, info, (u8 *)(uh + 1));
    sk->sk_err = err;
    sk->sk_error_report(sk);
out:
    sock_put(sk);
}

void udp_err(struct sk_buff *skb, u32 info) { __udp4_lib_err(skb, info, &udp_table); }

} // extern "C"

// ---- /proc/net/udp

namespace {

constexpr int UDP_BUCKET_NONE = 65536; // before the first slot

inline struct udp_iter_state *udp_iter(struct seq_file *seq)
{
    return static_cast<struct udp_iter_state *>(seq->private_data);
}

bool udp_seq_match(struct seq_file *seq, struct sock *sk)
{
    return net_eq(sock_net(sk), seq_file_net(seq)) && sk->sk_family == udp_iter(seq)->family;
}

// The first listed socket from slot `start` on; its slot stays locked.
struct sock *udp_get_first(struct seq_file *seq, int start)
{
    struct udp_iter_state *state = udp_iter(seq);
    struct udp_table *table = state->udp_table;
    for (state->bucket = start; state->bucket <= (int)table->mask; ++state->bucket) {
        struct udp_hslot *hslot = &table->hash[state->bucket];
        if (is_a_nulls(hslot->head.first))
            continue;
        spin_lock_bh(&hslot->lock);
        for (struct hlist_nulls_node *n = hslot->head.first; !is_a_nulls(n); n = n->next)
            if (udp_seq_match(seq, sk_of_nulls(n)))
                return sk_of_nulls(n);
        spin_unlock_bh(&hslot->lock);
    }
    return nullptr;
}

struct sock *udp_get_next(struct seq_file *seq, struct sock *sk)
{
    struct udp_iter_state *state = udp_iter(seq);
    struct hlist_nulls_node *n = sk->sk_nulls_node.next;
    for (; !is_a_nulls(n); n = n->next)
        if (udp_seq_match(seq, sk_of_nulls(n)))
            return sk_of_nulls(n);
    if (state->bucket <= (int)state->udp_table->mask)
        spin_unlock_bh(&state->udp_table->hash[state->bucket].lock);
    return udp_get_first(seq, state->bucket + 1);
}

struct sock *udp_get_idx(struct seq_file *seq, loff_t pos)
{
    struct sock *sk = udp_get_first(seq, 0);
    if (sk)
        while (pos && (sk = udp_get_next(seq, sk)) != nullptr)
            --pos;
    return pos ? nullptr : sk;
}

void *udp_seq_start(struct seq_file *seq, loff_t *pos)
{
    udp_iter(seq)->bucket = UDP_BUCKET_NONE;
    return *pos ? udp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *udp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    struct sock *sk = v == SEQ_START_TOKEN ? udp_get_idx(seq, 0) : udp_get_next(seq, static_cast<struct sock *>(v));
    ++*pos;
    return sk;
}

void udp_seq_stop(struct seq_file *seq, void *)
{
    struct udp_iter_state *state = udp_iter(seq);
    if (state->bucket <= (int)state->udp_table->mask)
        spin_unlock_bh(&state->udp_table->hash[state->bucket].lock);
}

void udp4_format_sock(struct sock *sp, struct seq_file *f, int bucket)
{
    struct inet_sock *inet = inet_sk(sp);
    seq_printf(f, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d", bucket,
               inet->inet_rcv_saddr, ntohs(inet->inet_sport), inet->inet_daddr, ntohs(inet->inet_dport), sp->sk_state,
               sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0UL, 0,
               from_kuid_munged(current_user_ns(), sock_i_uid(sp)), 0, sock_i_ino(sp), atomic_read(&sp->sk_refcnt), sp,
               atomic_read(&sp->sk_drops));
}

} // namespace

extern "C" {
int udp4_seq_show(struct seq_file *seq, void *v)
{
    seq_setwidth(seq, 127);
    if (v == SEQ_START_TOKEN)
        seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                      "inode ref pointer drops");
    else
        udp4_format_sock(static_cast<struct sock *>(v), seq, udp_iter(seq)->bucket);
    seq_pad(seq, '\n');
    return 0;
}

} // extern "C"

const struct file_operations udp_afinfo_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = udp_seq_open,
    .release = seq_release_net,
};

namespace {

struct udp_seq_afinfo udp4_seq_afinfo = {
    .name = "udp",
    .family = AF_INET,
    .udp_table = &udp_table,
    .seq_fops = &udp_afinfo_seq_fops,
    .seq_ops = {.show = udp4_seq_show},
};

int udp4_proc_init_net(struct net *net) { return udp_proc_register(net, &udp4_seq_afinfo); }
void udp4_proc_exit_net(struct net *net) { udp_proc_unregister(net, &udp4_seq_afinfo); }

struct pernet_operations udp4_net_ops = {
    .init = udp4_proc_init_net,
    .exit = udp4_proc_exit_net,
};

} // namespace

extern "C" {

int udp_seq_open(struct inode *inode, struct file *file)
{
    struct udp_seq_afinfo *afinfo = static_cast<struct udp_seq_afinfo *>(PDE_DATA(inode));
    int err = seq_open_net(inode, file, &afinfo->seq_ops, sizeof(struct udp_iter_state));
    if (err < 0)
        return err;
    struct udp_iter_state *s = udp_iter(static_cast<struct seq_file *>(file->private_data));
    s->family = afinfo->family;
    s->udp_table = afinfo->udp_table;
    return 0;
}

int udp_proc_register(struct net *net, struct udp_seq_afinfo *afinfo)
{
    afinfo->seq_ops.start = udp_seq_start;
    afinfo->seq_ops.next = udp_seq_next;
    afinfo->seq_ops.stop = udp_seq_stop;
    if (!proc_create_data(afinfo->name, 0444, net->proc_net, afinfo->seq_fops, afinfo))
        return -ENOMEM;
    return 0;
}

void udp_proc_unregister(struct net *net, struct udp_seq_afinfo *afinfo)
{
    remove_proc_entry(afinfo->name, net->proc_net);
}

} // extern "C"

// ---- the protocol records and start-up

namespace {

constexpr struct proto make_udp_prot()
{
    struct proto p{};
    p.close = udp_lib_close;
    p.connect = ip4_datagram_connect;
    p.disconnect = udp_disconnect;
    p.ioctl = udp_ioctl;
    p.destroy = udp_destroy_sock;
    p.setsockopt = udp_setsockopt;
    p.getsockopt = udp_getsockopt;
    p.sendmsg = udp_sendmsg;
    p.recvmsg = udp_recvmsg;
    p.sendpage = udp_sendpage;
    p.backlog_rcv = __udp_queue_rcv_skb;
    p.release_cb = ip4_datagram_release_cb;
    p.hash = udp_lib_hash;
    p.unhash = udp_lib_unhash;
    p.rehash = udp_v4_rehash;
    p.get_port = udp_v4_get_port;
    p.clear_sk = sk_prot_clear_portaddr_nulls;
    p.memory_allocated = &udp_memory_allocated;
    p.sysctl_mem = sysctl_udp_mem;
    p.sysctl_wmem = &sysctl_udp_wmem_min;
    p.sysctl_rmem = &sysctl_udp_rmem_min;
    p.obj_size = sizeof(struct udp_sock);
    p.slab_flags = SLAB_RCU_FREE_PAGES;
    p.h.udp_table = &udp_table;
    const char name[] = "UDP";
    for (unsigned i = 0; i < sizeof(name); i++)
        p.name[i] = name[i];
    return p;
}

int __init set_uhash_entries(char *str)
{
    if (!str)
        return 0;
    unsigned long n;
    if (kstrtoul(str, 0, &n))
        return 0; // unparsable: ignored
    uhash_entries = (n && n < UDP_HTABLE_SIZE_MIN) ? UDP_HTABLE_SIZE_MIN : n;
    return 1;
}

} // namespace

__setup("uhash_entries=", set_uhash_entries);

extern "C" {

struct proto udp_prot = make_udp_prot();

const struct net_protocol udp_protocol = {
    .early_demux = udp_v4_early_demux,
    .handler = udp_rcv,
    .err_handler = udp_err,
    .no_policy = 1,
    .netns_ok = 1,
};

void __init udp_init(void)
{
    udp_table_init(&udp_table, "UDP");
    unsigned long limit = nr_free_buffer_pages() / 8;
    if (limit < 128)
        limit = 128;
    sysctl_udp_mem[0] = (long)(limit / 4 * 3);
    sysctl_udp_mem[1] = (long)limit;
    sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
    sysctl_udp_rmem_min = SK_MEM_QUANTUM;
    sysctl_udp_wmem_min = SK_MEM_QUANTUM;
    if (register_pernet_subsys(&udp4_net_ops))
        pr_err("UDP: %s: Cannot register /proc!\n", __func__);
}

} // extern "C"
