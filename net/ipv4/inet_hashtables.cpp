// The lookup tables of connection sockets: established, listening and
// bind tables, the lockless lookups, insertion and removal, the 4-tuple
// uniqueness test and the ephemeral-port search of connect.
#include <tovix/bootmem.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/inet_connection_sock.h>
#include <tovix/inet_hashtables.h>
#include <tovix/ipv6_sock.h>
#include <tovix/inet_sock.h>
#include <tovix/inet_timewait_sock.h>
#include <tovix/init.h>
#include <tovix/jhash.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/secure_seq.h>
#include <tovix/seqlock.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <tovix/tcp_states.h>
#include <tovix/vmalloc.h>

#include "inet_conn_internal.h"

using namespace inet_conn;

struct inet_hashinfo tcp_hashinfo;

namespace {

u32 inet_ehash_secret;

// The next connect search starts here plus the destination's offset.
u32 hash_connect_hint;

bool common_match(const struct sock_common *skc, const struct net *net, u32 hash, u32 ports, __be32 saddr,
                  __be32 daddr, int dif, bool with_hash)
{
    return (!with_hash || skc->skc_hash == hash) && skc->skc_portpair == ports && skc->skc_daddr == saddr &&
           skc->skc_rcv_saddr == daddr && (skc->skc_bound_dev_if == 0 || skc->skc_bound_dev_if == dif) &&
           net_eq(skc->skc_net, net);
}

inline u32 combined_ports(__be16 fport, u16 lport) { return ((u32)lport << 16) | (u32)fport; }

bool sk_ipv6only(const struct sock *sk) { return ipv6_only_sock(sk); }

int listener_score(struct sock *sk, struct net *net, unsigned short hnum, __be32 daddr, int dif)
{
    int score = -1;
    struct inet_sock *inet = inet_sk(sk);
    if (net_eq(sock_net(sk), net) && inet->inet_num == hnum && !sk_ipv6only(sk)) {
        __be32 rcv_saddr = inet->inet_rcv_saddr;
        score = sk->sk_family == AF_INET ? 2 : 1;
        if (!inet_score_key(rcv_saddr, daddr, score) || !inet_score_key(sk->sk_bound_dev_if, dif, score))
            return -1;
    }
    return score;
}

// The bucket of (net, port) on a locked bind chain, or none.
struct inet_bind_bucket *find_bucket(struct inet_bind_hashbucket *head, struct net *net, unsigned short port)
{
    struct inet_bind_bucket *tb;
    inet_bind_bucket_for_each(tb, &head->chain)
    {
        if (net_eq(ib_net(tb), net) && tb->port == port)
            return tb;
    }
    return nullptr;
}

void sk_bind_unlink(struct sock *sk)
{
    hlist_del(&sk->sk_bind_node);
    sk->sk_bind_node.next = nullptr;
    sk->sk_bind_node.pprev = nullptr;
}

u32 inet_sk_port_offset(const struct sock *sk)
{
    const struct inet_sock *inet = inet_sk(sk);
    return secure_ipv4_port_ephemeral(inet->inet_rcv_saddr, inet->inet_daddr, inet->inet_dport);
}

// The socket is its bucket's only owner.
bool sk_head_is_self(struct inet_bind_bucket *tb, struct sock *sk)
{
    return tb->owners.first == &sk->sk_bind_node && sk->sk_bind_node.next == nullptr;
}

int hash_nolisten_op(struct sock *sk, struct inet_timewait_sock *tw) { return __inet_hash_nolisten(sk, tw); }

// ---- boot sizing of the TCP tables

unsigned long thash_entries;

int __init set_thash_entries(char *str)
{
    if (!str)
        return 0;
    unsigned long v = 0;
    while (*str >= '0' && *str <= '9')
        v = v * 10 + (unsigned long)(*str++ - '0');
    thash_entries = v;
    return v != 0;
}
__setup("thash_entries=", set_thash_entries);

unsigned int ehash_lock_count(unsigned int cpus)
{
    if (cpus >= 32)
        return 4096;
    if (cpus >= 16)
        return 2048;
    if (cpus >= 8)
        return 1024;
    if (cpus >= 4)
        return 512;
    return 256;
}

} // namespace

extern "C" {

int __init tcp_hashinfo_boot_init(void)
{
    struct inet_hashinfo *h = &tcp_hashinfo;
    unsigned int shift = 0, mask = 0;

    h->bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(struct inet_bind_bucket), 0,
                                              SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE, nullptr);
    h->ehash = static_cast<struct inet_ehash_bucket *>(
        alloc_large_system_hash("TCP established", sizeof(struct inet_ehash_bucket), thash_entries, 17, 0,
                                &shift, &mask, 0, thash_entries ? 0 : 512 * 1024));
    h->ehash_mask = mask;
    for (unsigned int i = 0; i <= h->ehash_mask; i++)
        INIT_HLIST_NULLS_HEAD(&h->ehash[i].chain, i);

    unsigned int nlocks = ehash_lock_count(num_possible_cpus());
    h->ehash_locks = static_cast<spinlock_t *>(kmalloc(nlocks * sizeof(spinlock_t), GFP_KERNEL_CTX));
    if (h->ehash_locks == nullptr)
        panic("TCP: failed to alloc ehash_locks");
    for (unsigned int i = 0; i < nlocks; i++)
        spin_lock_init(&h->ehash_locks[i]);
    h->ehash_locks_mask = nlocks - 1;

    h->bhash = static_cast<struct inet_bind_hashbucket *>(
        alloc_large_system_hash("TCP bind", sizeof(struct inet_bind_hashbucket), h->ehash_mask + 1, 17, 0,
                                &shift, &mask, 0, 64 * 1024));
    h->bhash_size = 1U << shift;
    for (unsigned int i = 0; i < h->bhash_size; i++) {
        spin_lock_init(&h->bhash[i].lock);
        INIT_HLIST_HEAD(&h->bhash[i].chain);
    }

    inet_twdr_init(&tcp_death_row, INET_TIMEWAIT_LEN / INET_TWDR_TWKILL_SLOTS, h, 16384);
    unsigned int cnt = h->ehash_mask + 1;
    tcp_death_row.sysctl_max_tw_buckets = (int)(cnt / 2);
    int backlog = (int)(cnt / 256);
    sysctl_max_syn_backlog = backlog > 128 ? backlog : 128;

    pr_info("TCP: Hash tables configured (established %u bind %u)\n", h->ehash_mask + 1, h->bhash_size);
    inet_hashinfo_init(h);
    return 0;
}

} // extern "C"

extern "C" {

void inet_hashinfo_init(struct inet_hashinfo *h)
{
    atomic_set(&h->bsockets, 0);
    for (unsigned int i = 0; i < INET_LHTABLE_SIZE; i++) {
        spin_lock_init(&h->listening_hash[i].lock);
        INIT_HLIST_NULLS_HEAD(&h->listening_hash[i].head, i + LISTENING_NULLS_BASE);
    }
}

int inet_hashinfo_alloc_tables(struct inet_hashinfo *h, unsigned int ehash_entries, unsigned int locks,
                               unsigned int bhash_size)
{
    h->ehash = static_cast<struct inet_ehash_bucket *>(
        kmalloc(ehash_entries * sizeof(struct inet_ehash_bucket), GFP_KERNEL_CTX));
    h->ehash_locks = static_cast<spinlock_t *>(kmalloc(locks * sizeof(spinlock_t), GFP_KERNEL_CTX));
    h->bhash = static_cast<struct inet_bind_hashbucket *>(
        kmalloc(bhash_size * sizeof(struct inet_bind_hashbucket), GFP_KERNEL_CTX));
    if (!h->ehash || !h->ehash_locks || !h->bhash) {
        inet_hashinfo_free_tables(h);
        return -ENOMEM;
    }
    h->ehash_mask = ehash_entries - 1;
    for (unsigned int i = 0; i < ehash_entries; i++)
        INIT_HLIST_NULLS_HEAD(&h->ehash[i].chain, i);
    h->ehash_locks_mask = locks - 1;
    for (unsigned int i = 0; i < locks; i++)
        spin_lock_init(&h->ehash_locks[i]);
    h->bhash_size = bhash_size;
    for (unsigned int i = 0; i < bhash_size; i++) {
        spin_lock_init(&h->bhash[i].lock);
        INIT_HLIST_HEAD(&h->bhash[i].chain);
    }
    inet_hashinfo_init(h);
    return 0;
}

void inet_hashinfo_free_tables(struct inet_hashinfo *h)
{
    kfree(h->ehash);
    kfree(h->ehash_locks);
    kfree(h->bhash);
    h->ehash = nullptr;
    h->ehash_locks = nullptr;
    h->bhash = nullptr;
}

u32 inet_ehashfn(const struct net *net, __be32 laddr, u16 lport, __be32 faddr, __be16 fport)
{
    net_get_random_once(&inet_ehash_secret, sizeof(inet_ehash_secret));
    return jhash_3words((u32)laddr, (u32)faddr, ((u32)lport << 16) | (u32)fport,
                        inet_ehash_secret + net_hash_mix(net));
}

struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *hashinfo, __be32 saddr,
                                       __be16 sport, __be32 daddr, u16 hnum, int dif)
{
    const u32 ports = combined_ports(sport, hnum);
    const u32 hash = inet_ehashfn(net, daddr, hnum, saddr, sport);
    return lookup_established_walk(hashinfo, hash & hashinfo->ehash_mask, [&](const struct sock_common *skc,
                                                                              bool with_hash) {
        return common_match(skc, net, hash, ports, saddr, daddr, dif, with_hash);
    });
}

struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo, __be32 saddr,
                                    __be16 sport, __be32 daddr, unsigned short hnum, int dif)
{
    return lookup_listener_walk(
        hashinfo, inet_lhashfn(net, hnum), [&](struct sock *sk) { return listener_score(sk, net, hnum, daddr, dif); },
        [&]() { return inet_ehashfn(net, daddr, hnum, saddr, sport); });
}

void sock_gen_put(struct sock *sk)
{
    if (!atomic_dec_and_test(&sk->sk_refcnt))
        return;
    if (sk->sk_state == TCP_TIME_WAIT)
        inet_twsk_free(inet_twsk(sk));
    else
        sk_free(sk);
}

int __inet_hash_nolisten(struct sock *sk, struct inet_timewait_sock *tw)
{
    struct inet_sock *inet = inet_sk(sk);
    WARN_ON(!hlist_nulls_unhashed(&sk->sk_nulls_node));
    sk->sk_hash = inet_ehashfn(sock_net(sk), inet->inet_rcv_saddr, inet->inet_num, inet->inet_daddr,
                               inet->inet_dport);
    return ehash_insert(sk, tw);
}

void inet_hash(struct sock *sk)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    local_bh_disable();
    if (sk->sk_state != TCP_LISTEN)
        __inet_hash_nolisten(sk, nullptr);
    else
        lhash_insert(sk);
    local_bh_enable();
}

void inet_unhash(struct sock *sk)
{
    struct inet_hashinfo *hashinfo = hashinfo_of(sk);
    spinlock_t *lock;

    if (hlist_nulls_unhashed(&sk->sk_nulls_node))
        return;
    if (sk->sk_state == TCP_LISTEN)
        lock = &hashinfo->listening_hash[inet_sk_listen_hashfn(sk)].lock;
    else
        lock = inet_ehash_lockp(hashinfo, sk->sk_hash);

    spin_lock_bh(lock);
    if (nulls_del_init_rcu(&sk->sk_nulls_node))
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    spin_unlock_bh(lock);
}

struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
                                                 struct inet_bind_hashbucket *head, unsigned short snum)
{
    struct inet_bind_bucket *tb =
        static_cast<struct inet_bind_bucket *>(kmem_cache_alloc(cachep, GFP_ATOMIC_CTX));
    if (tb) {
        tb->ib_net = hold_net(net);
        tb->port = snum;
        tb->fastreuse = 0;
        tb->fastreuseport = 0;
        tb->fastuid = GLOBAL_ROOT_UID;
        tb->num_owners = 0;
        INIT_HLIST_HEAD(&tb->owners);
        hlist_add_head(&tb->node, &head->chain);
    }
    return tb;
}

void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb)
{
    if (hlist_empty(&tb->owners)) {
        __hlist_del(&tb->node);
        release_net(ib_net(tb));
        kmem_cache_free(cachep, tb);
    }
}

void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, unsigned short snum)
{
    struct inet_hashinfo *hashinfo = hashinfo_of(sk);
    atomic_inc(&hashinfo->bsockets);
    inet_sk(sk)->inet_num = snum;
    hlist_add_head(&sk->sk_bind_node, &tb->owners);
    tb->num_owners++;
    inet_csk(sk)->icsk_bind_hash = tb;
}

void inet_put_port(struct sock *sk)
{
    struct inet_hashinfo *hashinfo = hashinfo_of(sk);
    const unsigned int bhash = inet_bhashfn(sock_net(sk), inet_sk(sk)->inet_num, hashinfo->bhash_size);
    struct inet_bind_hashbucket *head = &hashinfo->bhash[bhash];

    local_bh_disable();
    spin_lock(&head->lock);
    struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
    if (tb) {
        atomic_dec(&hashinfo->bsockets);
        sk_bind_unlink(sk);
        tb->num_owners--;
        inet_csk(sk)->icsk_bind_hash = nullptr;
        inet_sk(sk)->inet_num = 0;
        inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
    }
    spin_unlock(&head->lock);
    local_bh_enable();
}

int __inet_inherit_port(struct sock *sk, struct sock *child)
{
    struct inet_hashinfo *table = hashinfo_of(sk);
    unsigned short port = inet_sk(child)->inet_num;
    const unsigned int bhash = inet_bhashfn(sock_net(sk), port, table->bhash_size);
    struct inet_bind_hashbucket *head = &table->bhash[bhash];
    struct inet_bind_bucket *tb;

    spin_lock(&head->lock);
    tb = inet_csk(sk)->icsk_bind_hash;
    if (tb == nullptr || tb->port != port) {
        // Delivered to a listener on another port (a transparent proxy):
        // the child owns its own port's bucket.
        tb = find_bucket(head, sock_net(sk), port);
        if (tb == nullptr) {
            tb = inet_bind_bucket_create(table->bind_bucket_cachep, sock_net(sk), head, port);
            if (tb == nullptr) {
                spin_unlock(&head->lock);
                return -ENOMEM;
            }
        }
    }
    inet_bind_hash(child, tb, port);
    spin_unlock(&head->lock);
    return 0;
}

int __inet_check_established(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
                             struct inet_timewait_sock **twp)
{
    struct inet_sock *inet = inet_sk(sk);
    const __be32 daddr = inet->inet_rcv_saddr;
    const __be32 saddr = inet->inet_daddr;
    const int dif = sk->sk_bound_dev_if;
    const u32 ports = combined_ports(inet->inet_dport, lport);
    struct net *net = sock_net(sk);
    const u32 hash = inet_ehashfn(net, daddr, lport, saddr, inet->inet_dport);
    return check_established_walk(death_row, sk, lport, twp, hash, [&](const struct sock_common *skc, bool with_hash) {
        return common_match(skc, net, hash, ports, saddr, daddr, dif, with_hash);
    });
}

int __inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk, u32 port_offset,
                        inet_check_established_fn check_established, inet_hash_fn hash)
{
    struct inet_hashinfo *hinfo = death_row->hashinfo;
    const unsigned short snum = inet_sk(sk)->inet_num;
    struct inet_bind_hashbucket *head;
    struct inet_bind_bucket *tb;
    int ret;
    struct net *net = sock_net(sk);
    int twrefcnt = 1;

    if (!snum) {
        int low, high;
        struct inet_timewait_sock *tw = nullptr;
        inet_get_local_port_range(net, &low, &high);
        u32 remaining = (u32)(high - low) + 1;
        // Read and advanced without a lock: a lost update only moves
        // where later searches start.
        u32 offset = __atomic_load_n(&hash_connect_hint, __ATOMIC_RELAXED) + port_offset;
        u32 i;
        unsigned short port = 0;

        local_bh_disable();
        for (i = 1; i <= remaining; i++) {
            port = (unsigned short)(low + (i + offset) % remaining);
            if (inet_is_reserved_local_port(net, port))
                continue;
            head = &hinfo->bhash[inet_bhashfn(net, port, hinfo->bhash_size)];
            spin_lock(&head->lock);
            tb = find_bucket(head, net, port);
            if (tb) {
                // A port an explicit bind made is never taken here.
                if (tb->fastreuse >= 0 || tb->fastreuseport >= 0)
                    goto next_port;
                if (!check_established(death_row, sk, port, &tw))
                    goto ok;
                goto next_port;
            }
            tb = inet_bind_bucket_create(hinfo->bind_bucket_cachep, net, head, port);
            if (!tb) {
                spin_unlock(&head->lock);
                break;
            }
            tb->fastreuse = -1;
            tb->fastreuseport = -1;
            goto ok;
        next_port:
            spin_unlock(&head->lock);
        }
        local_bh_enable();
        return -EADDRNOTAVAIL;

    ok:
        __atomic_store_n(&hash_connect_hint, __atomic_load_n(&hash_connect_hint, __ATOMIC_RELAXED) + i,
                         __ATOMIC_RELAXED);

        // Head lock still held and bottom halves off.
        inet_bind_hash(sk, tb, port);
        if (hlist_nulls_unhashed(&sk->sk_nulls_node)) {
            inet_sk(sk)->inet_sport = htons(port);
            twrefcnt += hash(sk, tw);
        }
        if (tw)
            twrefcnt += inet_twsk_bind_unhash(tw, hinfo);
        spin_unlock(&head->lock);

        if (tw) {
            inet_twsk_deschedule(tw, death_row);
            while (twrefcnt) {
                twrefcnt--;
                inet_twsk_put(tw);
            }
        }
        local_bh_enable();
        return 0;
    }

    head = &hinfo->bhash[inet_bhashfn(net, snum, hinfo->bhash_size)];
    tb = inet_csk(sk)->icsk_bind_hash;
    spin_lock_bh(&head->lock);
    if (tb && sk_head_is_self(tb, sk)) {
        hash(sk, nullptr);
        spin_unlock_bh(&head->lock);
        return 0;
    }
    spin_unlock(&head->lock);
    // No definite answer without the established table.
    ret = check_established(death_row, sk, snum, nullptr);
    local_bh_enable();
    return ret;
}

int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
    return __inet_hash_connect(death_row, sk, inet_sk_port_offset(sk), __inet_check_established,
                               hash_nolisten_op);
}

void inet_get_local_port_range(struct net *net, int *low, int *high)
{
    unsigned int seq;
    do {
        seq = read_seqbegin(&net->ipv4.ip_local_ports.lock);
        *low = net->ipv4.ip_local_ports.range[0];
        *high = net->ipv4.ip_local_ports.range[1];
    } while (read_seqretry(&net->ipv4.ip_local_ports.lock, seq));
}

bool inet_is_reserved_local_port(struct net *net, int port)
{
    const unsigned long *map = net->ipv4.sysctl_local_reserved_ports;
    return map != nullptr && test_bit(port, reinterpret_cast<const bitmap_word *>(map));
}

} // extern "C"
