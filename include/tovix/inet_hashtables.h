// The lookup tables of connection-oriented sockets: the established table
// (full sockets and TIME-WAIT socks by 4-tuple), the listening table (by
// local port) and the bind table (one bucket per namespace and port, with
// the sockets that own the port).
//
// Readers of the established and listening tables walk nulls-terminated
// chains under RCU and take a reference only from a nonzero count; a chain
// ends in an odd value naming it, so a reader that ends somewhere else
// knows an entry moved under it and walks again.  Writers lock one bucket
// with bottom halves off.  A bind-chain lock may be held while an
// established-chain lock is taken, never the reverse.
#pragma once

#include <tovix/atomic.h>
#include <tovix/cache.h>
#include <tovix/list.h>
#include <tovix/list_nulls.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>

struct inet_timewait_sock;
struct inet_timewait_death_row;
struct kmem_cache;
struct net;

struct inet_ehash_bucket {
    struct hlist_nulls_head chain;
};

struct inet_bind_bucket {
    struct net *ib_net;
    unsigned short port; // host order
    // 1: every owner asked for address reuse and none listens; 0: not so;
    // -1: made by an outgoing connect, never shared with a bind.
    signed char fastreuse;
    signed char fastreuseport;
    kuid_t fastuid;
    int num_owners;
    struct hlist_node node;
    struct hlist_head owners; // through skc_bind_node
};

static inline struct net *ib_net(const struct inet_bind_bucket *ib) { return ib->ib_net; }

#define inet_bind_bucket_for_each(tb, head) hlist_for_each_entry(tb, head, node)

struct inet_bind_hashbucket {
    spinlock_t lock;
    struct hlist_head chain;
};

struct inet_listen_hashbucket {
    spinlock_t lock;
    struct hlist_nulls_head head;
};

constexpr unsigned int INET_LHTABLE_SIZE = 32; // a power of two

// Listening chain i ends in the nulls value LISTENING_NULLS_BASE + i, so
// that its end never names an established chain.
constexpr unsigned long LISTENING_NULLS_BASE = 1UL << 29;

struct inet_hashinfo {
    struct inet_ehash_bucket *ehash;
    spinlock_t *ehash_locks;
    unsigned int ehash_mask;
    unsigned int ehash_locks_mask;
    struct inet_bind_hashbucket *bhash;
    unsigned int bhash_size;
    struct kmem_cache *bind_bucket_cachep;
    struct inet_listen_hashbucket listening_hash[INET_LHTABLE_SIZE] __attribute__((aligned(SMP_CACHE_BYTES)));
    atomic_t bsockets;
};

static inline unsigned int net_hash_mix(const struct net *net) { return (unsigned int)((unsigned long)net >> 6); }

static inline struct inet_ehash_bucket *inet_ehash_bucket(struct inet_hashinfo *hashinfo, unsigned int hash)
{
    return &hashinfo->ehash[hash & hashinfo->ehash_mask];
}

static inline spinlock_t *inet_ehash_lockp(struct inet_hashinfo *hashinfo, unsigned int hash)
{
    return &hashinfo->ehash_locks[hash & hashinfo->ehash_locks_mask];
}

static inline unsigned int inet_bhashfn(const struct net *net, u16 lport, unsigned int bhash_size)
{
    return (lport + net_hash_mix(net)) & (bhash_size - 1);
}

static inline unsigned int inet_lhashfn(const struct net *net, unsigned short num)
{
    return (num + net_hash_mix(net)) & (INET_LHTABLE_SIZE - 1);
}

static inline unsigned int inet_sk_listen_hashfn(const struct sock *sk)
{
    return inet_lhashfn(sock_net(sk), sk->sk_num);
}

// The TCP tables, shared by TCP over IPv4 and IPv6.
extern struct inet_hashinfo tcp_hashinfo;

// The uniqueness test of a 4-tuple and the hash operation, as
// __inet_hash_connect takes them (IPv6 passes its own).
typedef int (*inet_check_established_fn)(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
                                         struct inet_timewait_sock **twp);
typedef int (*inet_hash_fn)(struct sock *sk, struct inet_timewait_sock *twp);

extern "C" {

void inet_hashinfo_init(struct inet_hashinfo *h);
// Sizes tcp_hashinfo and tcp_death_row from memory (or "thash_entries=")
// and derives the TIME-WAIT and SYN-backlog limits; TCP's start-up
// calls it once.
int tcp_hashinfo_boot_init(void);
// Allocates and clears the tables of a hashinfo: ehash_entries and
// bhash_size are powers of two, locks the lock count (a power of two).
// The bind-bucket cache must be set already.  0 or -ENOMEM.
int inet_hashinfo_alloc_tables(struct inet_hashinfo *h, unsigned int ehash_entries, unsigned int locks,
                               unsigned int bhash_size);
void inet_hashinfo_free_tables(struct inet_hashinfo *h);

u32 inet_ehashfn(const struct net *net, __be32 laddr, u16 lport, __be32 faddr, __be16 fport);

struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *hashinfo, __be32 saddr,
                                       __be16 sport, __be32 daddr, u16 hnum, int dif);
struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo, __be32 saddr,
                                    __be16 sport, __be32 daddr, unsigned short hnum, int dif);

void inet_hash(struct sock *sk);
void inet_unhash(struct sock *sk);
int __inet_hash_nolisten(struct sock *sk, struct inet_timewait_sock *tw);

struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
                                                 struct inet_bind_hashbucket *head, unsigned short snum);
void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb);
void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, unsigned short snum);
void inet_put_port(struct sock *sk);
int __inet_inherit_port(struct sock *sk, struct sock *child);

int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
int __inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk, u32 port_offset,
                        inet_check_established_fn check_established, inet_hash_fn hash);
int __inet_check_established(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
                             struct inet_timewait_sock **twp);

void sock_gen_put(struct sock *sk);

void inet_get_local_port_range(struct net *net, int *low, int *high);
// Whether the namespace keeps the port out of ephemeral choice.
bool inet_is_reserved_local_port(struct net *net, int port);

} // extern "C"

static inline struct sock *__inet_lookup(struct net *net, struct inet_hashinfo *hashinfo, __be32 saddr,
                                         __be16 sport, __be32 daddr, __be16 dport, int dif)
{
    u16 hnum = ntohs(dport);
    struct sock *sk = __inet_lookup_established(net, hashinfo, saddr, sport, daddr, hnum, dif);
    return sk ? sk : __inet_lookup_listener(net, hashinfo, saddr, sport, daddr, hnum, dif);
}

static inline struct sock *inet_lookup(struct net *net, struct inet_hashinfo *hashinfo, __be32 saddr,
                                       __be16 sport, __be32 daddr, __be16 dport, int dif)
{
    return __inet_lookup(net, hashinfo, saddr, sport, daddr, dport, dif);
}

// One optional key in a lookup score: a socket that leaves the key unset
// (zero) takes any value, one that sets it takes only its own and wins over
// a wilder socket by 4 points.  False: the socket does not match at all.
template <typename T>
static inline bool inet_score_key(T have, T want, int &score)
{
    if (!have)
        return true;
    if (have != want)
        return false;
    score += 4;
    return true;
}
