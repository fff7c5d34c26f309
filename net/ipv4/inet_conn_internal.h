// Helpers shared by the lookup tables, TIME-WAIT socks and the
// connection-socket base: nulls-chain links and the table of a socket.
#pragma once

#include <tovix/inet_hashtables.h>
#include <tovix/inet_timewait_sock.h>
#include <tovix/errno.h>
#include <tovix/snmp.h>
#include <tovix/tcp_states.h>
#include <tovix/list_nulls.h>
#include <tovix/rcupdate.h>
#include <tovix/sock.h>

namespace inet_conn {

// Links n at the head of h; a reader may start at h at any moment.
static inline void nulls_add_head_rcu(struct hlist_nulls_node *n, struct hlist_nulls_head *h)
{
    struct hlist_nulls_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    rcu_assign_pointer(h->first, n);
    if (!is_a_nulls(first))
        first->pprev = &n->next;
}

// Unlinks n, leaving its own next link for readers standing on it.
static inline bool nulls_del_init_rcu(struct hlist_nulls_node *n)
{
    if (hlist_nulls_unhashed(n))
        return false;
    struct hlist_nulls_node *next = n->next;
    struct hlist_nulls_node **pprev = n->pprev;
    rcu_assign_pointer(*pprev, next);
    if (!is_a_nulls(next))
        next->pprev = pprev;
    n->pprev = nullptr;
    return true;
}

// Puts n where old is, in one store a reader can see: a reader before
// old's place reaches n, one standing on old goes on through old's next.
static inline void nulls_replace_rcu(struct hlist_nulls_node *old, struct hlist_nulls_node *n)
{
    struct hlist_nulls_node *next = old->next;
    n->next = next;
    n->pprev = old->pprev;
    rcu_assign_pointer(*n->pprev, n);
    if (!is_a_nulls(next))
        next->pprev = &n->next;
    old->pprev = nullptr;
}

static inline struct sock_common *nulls_entry(struct hlist_nulls_node *n)
{
    return reinterpret_cast<struct sock_common *>(reinterpret_cast<char *>(n) -
                                                  __builtin_offsetof(struct sock_common, skc_nulls_node));
}

static inline struct inet_hashinfo *hashinfo_of(const struct sock *sk)
{
    return static_cast<struct inet_hashinfo *>(sk->sk_prot->h.hashinfo);
}

static inline struct sock *common_to_sk(struct sock_common *skc) { return sk_from_common(skc); }

// Links an unhashed socket whose `sk_hash` is set at the head of its
// established chain; with `tw`, that TIME-WAIT entry leaves in the same
// critical section.  Returns the TIME-WAIT reference adjustment.
static inline int ehash_insert(struct sock *sk, struct inet_timewait_sock *tw)
{
    struct inet_hashinfo *hashinfo = hashinfo_of(sk);
    struct inet_ehash_bucket *head = inet_ehash_bucket(hashinfo, sk->sk_hash);
    spinlock_t *lock = inet_ehash_lockp(hashinfo, sk->sk_hash);
    int twrefcnt = 0;

    spin_lock(lock);
    nulls_add_head_rcu(&sk->sk_nulls_node, &head->chain);
    if (tw) {
        WARN_ON(sk->sk_hash != tw->tw_hash);
        twrefcnt = inet_twsk_unhash(tw);
    }
    spin_unlock(lock);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    return twrefcnt;
}

// Links a listener at the head of its listening chain.
static inline void lhash_insert(struct sock *sk)
{
    struct inet_hashinfo *hashinfo = hashinfo_of(sk);
    WARN_ON(!hlist_nulls_unhashed(&sk->sk_nulls_node));
    struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[inet_sk_listen_hashfn(sk)];
    spin_lock(&ilb->lock);
    nulls_add_head_rcu(&sk->sk_nulls_node, &ilb->head);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    spin_unlock(&ilb->lock);
}

// ---- The walks both families share; `match(skc, with_hash)` says whether
// an entry is the four-tuple wanted, `score(sk)` how well a listener fits.

// The referenced socket (full or TIME-WAIT) of the established chain
// `slot`, or null.  Restarts when an entry moved under the walk or
// changed identity after its reference was taken.
template <typename Match>
struct sock *lookup_established_walk(struct inet_hashinfo *hashinfo, unsigned int slot, Match match)
{
    struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
    struct sock_common *found = nullptr;
    struct hlist_nulls_node *node;

    rcu_read_lock();
begin:
    for (node = rcu_dereference(head->chain.first); !is_a_nulls(node); node = rcu_dereference(node->next)) {
        struct sock_common *skc = nulls_entry(node);
        if (!match(skc, true))
            continue;
        if (!atomic_inc_not_zero(&skc->skc_refcnt))
            goto out;
        // The object may have been freed and reused meanwhile.
        if (!match(skc, false)) {
            sock_gen_put(common_to_sk(skc));
            goto begin;
        }
        found = skc;
        goto out;
    }
    // Ending on another chain's value: an entry moved under us.
    if (get_nulls_value(node) != slot)
        goto begin;
out:
    rcu_read_unlock();
    return found ? common_to_sk(found) : nullptr;
}

// The best listener of chain `hash` by `score`, referenced, or null.
// Among equal reuse-port listeners `phash_of()` (the four-tuple's hash)
// decides, so one four-tuple always finds the same one.
template <typename Score, typename Phash>
struct sock *lookup_listener_walk(struct inet_hashinfo *hashinfo, unsigned int hash, Score score_of,
                                  Phash phash_of)
{
    struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[hash];
    struct hlist_nulls_node *node;
    struct sock *result;
    int hiscore, matches, reuseport;
    u32 phash;

    rcu_read_lock();
begin:
    result = nullptr;
    hiscore = 0;
    matches = 0;
    reuseport = 0;
    phash = 0;
    for (node = rcu_dereference(ilb->head.first); !is_a_nulls(node); node = rcu_dereference(node->next)) {
        struct sock *sk = common_to_sk(nulls_entry(node));
        const int score = score_of(sk);
        if (score > hiscore) {
            result = sk;
            hiscore = score;
            reuseport = sk->sk_reuseport;
            if (reuseport) {
                phash = phash_of();
                matches = 1;
            }
        } else if (score == hiscore && reuseport) {
            matches++;
            if ((u32)(((u64)phash * (u32)matches) >> 32) == 0)
                result = sk;
            phash = phash * 1664525u + 1013904223u;
        }
    }
    if (get_nulls_value(node) != LISTENING_NULLS_BASE + hash)
        goto begin;
    if (result) {
        if (!atomic_inc_not_zero(&result->sk_refcnt))
            result = nullptr;
        else if (score_of(result) < hiscore) {
            sock_put(result);
            goto begin;
        }
    }
    rcu_read_unlock();
    return result;
}

// The uniqueness test of connect's port search: under the chain lock of
// `hash`, a TIME-WAIT entry of the same four-tuple that `twsk_unique`
// lets go is taken over; any other match refuses the port.  Without a
// conflict `sk` takes `lport` and joins the chain.
template <typename Match>
int check_established_walk(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
                           struct inet_timewait_sock **twp, u32 hash, Match match)
{
    struct inet_hashinfo *hinfo = death_row->hashinfo;
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    struct inet_ehash_bucket *head = inet_ehash_bucket(hinfo, hash);
    spinlock_t *lock = inet_ehash_lockp(hinfo, hash);
    struct inet_timewait_sock *tw = nullptr;
    int twrefcnt = 0;

    spin_lock(lock);
    for (struct hlist_nulls_node *node = head->chain.first; !is_a_nulls(node); node = node->next) {
        struct sock_common *skc = nulls_entry(node);
        if (!match(skc, true))
            continue;
        struct sock *sk2 = common_to_sk(skc);
        if (sk2->sk_state == TCP_TIME_WAIT) {
            tw = inet_twsk(sk2);
            if (twsk_unique(sk, sk2, twp))
                break;
        }
        spin_unlock(lock);
        return -EADDRNOTAVAIL;
    }

    // Must record num and sport now: the hash dance below publishes them.
    inet->inet_num = lport;
    inet->inet_sport = htons(lport);
    sk->sk_hash = hash;
    WARN_ON(!hlist_nulls_unhashed(&sk->sk_nulls_node));
    nulls_add_head_rcu(&sk->sk_nulls_node, &head->chain);
    if (tw) {
        twrefcnt = inet_twsk_unhash(tw);
        NET_INC_STATS_BH(net, TOVIX_MIB_TIMEWAITRECYCLED);
    }
    spin_unlock(lock);
    if (twrefcnt)
        inet_twsk_put(tw);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);

    if (twp) {
        *twp = tw;
    } else if (tw) {
        // Only a port search wants it back.
        inet_twsk_deschedule(tw, death_row);
        inet_twsk_put(tw);
    }
    return 0;
}

} // namespace inet_conn

extern "C" {
// Returns a TIME-WAIT sock whose last reference went to its cache.
void inet_twsk_free(struct inet_timewait_sock *tw);
}
