// Long-lived per-remote-address records (`inet_peer`): ICMP rate-limit
// tokens, the fragment reception counter, per-destination metrics.
//
// The records of one family and namespace form an `inet_peer_base`, an
// AVL tree that readers search without locks under RCU, retrying under
// the base's sequence lock when a writer moved things meanwhile.
// Writers (insert, reclaim, invalidate) hold that lock with bottom
// halves off.  A record's `refcnt` of -1 means it is being removed and
// is never handed out again; unreferenced records are reclaimed when a
// lookup passes them after their time to live.
//
// `rate_tokens` and `rate_last` change without a lock: races only make
// the rate less exact.
#pragma once

#include <tovix/atomic.h>
#include <tovix/byteorder.h>
#include <tovix/list.h>
#include <tovix/rcupdate.h>
#include <tovix/seqlock.h>
#include <tovix/types.h>

struct net;

struct inetpeer_addr {
    __be32 addr[4]; // an IPv4 address uses the first word only
    u16 family;
};

constexpr int INETPEER_METRICS_NEW = ~0; // the lock word of fresh metrics
constexpr int INET_PEER_METRICS = 15;

struct inet_peer {
    struct inet_peer *avl_left;
    struct inet_peer *avl_right;
    struct inetpeer_addr daddr;
    u32 avl_height;

    u32 metrics[INET_PEER_METRICS];
    u32 rate_tokens; // in jiffies
    unsigned long rate_last;
    union {
        struct list_head gc_list;
        struct callback_head gc_rcu;
    };
    // The fragment reception counter while the record is live; once it
    // is unlinked, its RCU head or its place on a reclaim chain.
    union {
        struct {
            atomic_t rid;
        };
        struct callback_head rcu;
        struct inet_peer *gc_next;
    };

    u32 dtime; // jiffies at the last release
    atomic_t refcnt;
};

struct inet_peer_base {
    struct inet_peer *root;
    seqlock_t lock;
    int total;
};

// Deepest a tree may grow; a lookup path records at most this many links.
constexpr int PEER_MAXDEPTH = 40;

extern "C" {

// Tunables (net.ipv4.inet_peer_*): record count above which unreferenced
// records go at once; the shortest and longest time to live, in jiffies.
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;

void inet_peer_base_init(struct inet_peer_base *base);
void inet_initpeers(void);

// The record of `daddr` with a reference, made when `create`; NULL when
// absent or out of memory.
struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr, int create);
void inet_putpeer(struct inet_peer *p);

// Token bucket: true when a message may go now (always for a NULL peer).
bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout);

// Empties the base at once; old records die when their last holder goes.
void inetpeer_invalidate_tree(struct inet_peer_base *base);

} // extern "C"

static inline struct inet_peer *inet_getpeer_v4(struct inet_peer_base *base, __be32 v4daddr, int create)
{
    struct inetpeer_addr daddr = {};
    daddr.addr[0] = v4daddr;
    daddr.family = 2; // AF_INET
    return inet_getpeer(base, &daddr, create);
}

static inline bool inet_metrics_new(const struct inet_peer *p) { return p->metrics[0] == (u32)INETPEER_METRICS_NEW; }
