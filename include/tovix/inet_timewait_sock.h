// TIME-WAIT socks: what remains of an actively closed connection, kept in
// the established table and on its port's bind bucket in place of the
// full socket so that late segments are answered and the 4-tuple is not
// reused too early.  The death row kills them when their time is up: long
// waits on an eight-cell wheel turned by a slow timer, short ones
// (recycled connections) on a 32-row calendar with a fine tick.
//
// References: a scheduled, hashed and bound sock holds one for the
// established chain, one for the bind bucket and one for the death row;
// lookups take temporary ones from a nonzero count.  death_lock is never
// held together with a table lock.
#pragma once

#include <tovix/atomic.h>
#include <tovix/inet_hashtables.h>
#include <tovix/list.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

struct inet_bind_bucket;
struct inet_timewait_sock;

// Calendar: rows 32 ticks apart; wheel: eight cells.
constexpr int INET_TWDR_RECYCLE_SLOTS_LOG = 5;
constexpr int INET_TWDR_RECYCLE_SLOTS = 1 << INET_TWDR_RECYCLE_SLOTS_LOG;
constexpr int INET_TWDR_RECYCLE_TICK = 5; // log2 of the row spacing in ticks
constexpr int INET_TWDR_TWKILL_SLOTS = 8;
constexpr int INET_TWDR_TWKILL_QUOTA = 100;

// How long a TIME-WAIT lasts: 60 s.
constexpr int INET_TIMEWAIT_LEN = 60 * HZ;

struct inet_timewait_death_row {
    int twcal_hand; // -1: calendar idle
    unsigned long twcal_jiffie;
    struct timer_list twcal_timer;
    struct hlist_head twcal_row[INET_TWDR_RECYCLE_SLOTS];

    spinlock_t death_lock;
    int tw_count;
    int period; // ticks per wheel cell
    u32 thread_slots;
    struct work_struct twkill_work;
    struct timer_list tw_timer;
    int slot;
    struct hlist_head cells[INET_TWDR_TWKILL_SLOTS];
    struct inet_hashinfo *hashinfo;
    int sysctl_tw_recycle;
    int sysctl_max_tw_buckets;
};

// A protocol's TIME-WAIT operations and object cache.
struct timewait_sock_ops {
    struct kmem_cache *twsk_slab;
    char *twsk_slab_name;
    unsigned int twsk_obj_size;
    // May the 4-tuple held by sktw be reused by sk?  twp is non-null when
    // the caller searches ports.  On yes, a reference on sktw is taken
    // for the caller.
    int (*twsk_unique)(struct sock *sk, struct sock *sktw, void *twp);
    void (*twsk_destructor)(struct sock *sk);
};

struct inet_timewait_sock {
    struct sock_common __tw_common;
#define tw_family __tw_common.skc_family
#define tw_state __tw_common.skc_state
#define tw_reuse __tw_common.skc_reuse
#define tw_reuseport __tw_common.skc_reuseport
#define tw_bound_dev_if __tw_common.skc_bound_dev_if
#define tw_node __tw_common.skc_nulls_node
#define tw_bind_node __tw_common.skc_bind_node
#define tw_refcnt __tw_common.skc_refcnt
#define tw_hash __tw_common.skc_hash
#define tw_prot __tw_common.skc_prot
#define tw_net __tw_common.skc_net
#define tw_daddr __tw_common.skc_daddr
#define tw_rcv_saddr __tw_common.skc_rcv_saddr
#define tw_dport __tw_common.skc_dport
#define tw_num __tw_common.skc_num
#define tw_portpair __tw_common.skc_portpair
#define tw_addrpair __tw_common.skc_addrpair
    int tw_timeout; // ticks, used on rescheduling
    volatile unsigned char tw_substate; // FIN-WAIT-2 or TIME-WAIT
    unsigned char tw_rcv_wscale;
    __be16 tw_sport;
    unsigned int tw_ipv6only : 1, tw_transparent : 1, tw_flowlabel : 20, tw_pad : 2, tw_tos : 8;
    u32 tw_ttd; // ticks: time to die
    struct inet_bind_bucket *tw_tb;
    struct hlist_node tw_death_node; // unhashed: not scheduled
};

static inline struct inet_timewait_sock *inet_twsk(const struct sock *sk)
{
    return (struct inet_timewait_sock *)sk;
}

static inline bool inet_twsk_dead_hashed(const struct inet_timewait_sock *tw)
{
    return !hlist_unhashed(&tw->tw_death_node);
}

static inline int twsk_unique(struct sock *sk, struct sock *sktw, void *twp)
{
    if (sk->sk_prot->twsk_prot->twsk_unique != nullptr)
        return sk->sk_prot->twsk_prot->twsk_unique(sk, sktw, twp);
    return 0;
}

static inline void twsk_destructor(struct sock *sk)
{
    if (sk->sk_prot->twsk_prot->twsk_destructor != nullptr)
        sk->sk_prot->twsk_prot->twsk_destructor(sk);
}

// The TCP death row (its tables are tcp_hashinfo).
extern struct inet_timewait_death_row tcp_death_row;

extern "C" {

// Sets up a death row: idle calendar, the given wheel period and tables.
void inet_twdr_init(struct inet_timewait_death_row *twdr, int period, struct inet_hashinfo *hashinfo,
                    int max_tw_buckets);
// Stops a death row's timers and work (the row must hold no socks).
void inet_twdr_shutdown(struct inet_timewait_death_row *twdr);

struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, const int state);
void __inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo);
void inet_twsk_schedule(struct inet_timewait_sock *tw, struct inet_timewait_death_row *twdr, const int timeo,
                        const int timewait_len);
void inet_twsk_deschedule(struct inet_timewait_sock *tw, struct inet_timewait_death_row *twdr);
int inet_twsk_unhash(struct inet_timewait_sock *tw);
int inet_twsk_bind_unhash(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo);
void inet_twsk_put(struct inet_timewait_sock *tw);
void inet_twsk_purge(struct inet_hashinfo *hashinfo, struct inet_timewait_death_row *twdr, int family);

void inet_twdr_hangman(unsigned long data);
void inet_twdr_twkill_work(struct work_struct *work);
void inet_twdr_twcal_tick(unsigned long data);

} // extern "C"
