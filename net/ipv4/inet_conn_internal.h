// Helpers shared by the lookup tables, TIME-WAIT socks and the
// connection-socket base: nulls-chain links and the table of a socket.
#pragma once

#include <tovix/inet_hashtables.h>
#include <tovix/inet_timewait_sock.h>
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

} // namespace inet_conn

extern "C" {
// Returns a TIME-WAIT sock whose last reference went to its cache.
void inet_twsk_free(struct inet_timewait_sock *tw);
}
