// TIME-WAIT socks and the death row that kills them: allocation from the
// protocol's cache, the hash dance that puts a sock in place of a closing
// socket, scheduling on the wheel or the calendar, killing and the purge
// of dismantled namespaces.
#include <tovix/inet_connection_sock.h>
#include <tovix/inet_hashtables.h>
#include <tovix/inet_sock.h>
#include <tovix/inet_timewait_sock.h>
#include <tovix/ipv6_sock.h>
#include <tovix/module.h>
#include <tovix/net_namespace.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <tovix/tcp_states.h>
#include <tovix/workqueue.h>

#include "inet_conn_internal.h"

using namespace inet_conn;

struct inet_timewait_death_row tcp_death_row;

namespace {

struct net *twsk_net(const struct inet_timewait_sock *tw) { return tw->tw_net; }

// Unlinks tw from its death-row list; false when it was not scheduled.
// Caller holds death_lock.
bool del_dead_node(struct inet_timewait_sock *tw)
{
    if (hlist_unhashed(&tw->tw_death_node))
        return false;
    hlist_del_init(&tw->tw_death_node);
    return true;
}

// Takes tw out of both tables and drops the references they held; the
// caller's own reference survives.
void twsk_kill(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo)
{
    spinlock_t *lock = inet_ehash_lockp(hashinfo, tw->tw_hash);
    spin_lock_bh(lock);
    int refcnt = inet_twsk_unhash(tw);
    spin_unlock_bh(lock);

    struct inet_bind_hashbucket *bhead =
        &hashinfo->bhash[inet_bhashfn(twsk_net(tw), tw->tw_num, hashinfo->bhash_size)];
    spin_lock_bh(&bhead->lock);
    refcnt += inet_twsk_bind_unhash(tw, hashinfo);
    spin_unlock_bh(&bhead->lock);

    BUG_ON(refcnt >= atomic_read(&tw->tw_refcnt));
    (void)atomic_sub_return(refcnt, &tw->tw_refcnt);
}

// Kills the socks of one wheel cell, death_lock held (released around
// each kill).  True when the quota stopped the pass with socks left.
bool do_twkill_work(struct inet_timewait_death_row *twdr, const int slot)
{
    int killed = 0;
    bool more = false;

    while (!hlist_empty(&twdr->cells[slot])) {
        struct inet_timewait_sock *tw =
            hlist_entry(twdr->cells[slot].first, struct inet_timewait_sock, tw_death_node);
        del_dead_node(tw);
        spin_unlock(&twdr->death_lock);
        twsk_kill(tw, twdr->hashinfo);
        NET_INC_STATS_BH(twsk_net(tw), TOVIX_MIB_TIMEWAITED);
        inet_twsk_put(tw);
        killed++;
        spin_lock(&twdr->death_lock);
        if (killed > INET_TWDR_TWKILL_QUOTA) {
            more = true;
            break;
        }
    }
    twdr->tw_count -= killed;
    return more;
}

} // namespace

extern "C" {

void inet_twdr_init(struct inet_timewait_death_row *twdr, int period, struct inet_hashinfo *hashinfo,
                    int max_tw_buckets)
{
    twdr->twcal_hand = -1;
    twdr->twcal_jiffie = 0;
    init_timer(&twdr->twcal_timer);
    twdr->twcal_timer.function = inet_twdr_twcal_tick;
    twdr->twcal_timer.data = (unsigned long)twdr;
    for (int i = 0; i < INET_TWDR_RECYCLE_SLOTS; i++)
        INIT_HLIST_HEAD(&twdr->twcal_row[i]);
    spin_lock_init(&twdr->death_lock);
    twdr->tw_count = 0;
    twdr->period = period;
    twdr->thread_slots = 0;
    INIT_WORK(&twdr->twkill_work, inet_twdr_twkill_work);
    init_timer(&twdr->tw_timer);
    twdr->tw_timer.function = inet_twdr_hangman;
    twdr->tw_timer.data = (unsigned long)twdr;
    twdr->slot = 0;
    for (int i = 0; i < INET_TWDR_TWKILL_SLOTS; i++)
        INIT_HLIST_HEAD(&twdr->cells[i]);
    twdr->hashinfo = hashinfo;
    twdr->sysctl_tw_recycle = 0;
    twdr->sysctl_max_tw_buckets = max_tw_buckets;
}

void inet_twdr_shutdown(struct inet_timewait_death_row *twdr)
{
    del_timer_sync(&twdr->tw_timer);
    del_timer_sync(&twdr->twcal_timer);
    cancel_work_sync(&twdr->twkill_work);
}

void inet_twsk_free(struct inet_timewait_sock *tw)
{
    struct proto *prot = tw->tw_prot;
    struct module *owner = prot->owner;
    twsk_destructor(reinterpret_cast<struct sock *>(tw));
    release_net(twsk_net(tw));
    kmem_cache_free(prot->twsk_prot->twsk_slab, tw);
    module_put(owner);
}

void inet_twsk_put(struct inet_timewait_sock *tw)
{
    if (atomic_dec_and_test(&tw->tw_refcnt))
        inet_twsk_free(tw);
}

int inet_twsk_unhash(struct inet_timewait_sock *tw)
{
    return nulls_del_init_rcu(&tw->tw_node) ? 1 : 0;
}

int inet_twsk_bind_unhash(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo)
{
    struct inet_bind_bucket *tb = tw->tw_tb;
    if (!tb)
        return 0;
    hlist_del_init(&tw->tw_bind_node);
    tw->tw_tb = nullptr;
    tb->num_owners--;
    inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
    return 1;
}

struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, const int state)
{
    struct proto *prot = sk->sk_prot_creator;
    if (prot->twsk_prot == nullptr || prot->twsk_prot->twsk_slab == nullptr)
        return nullptr;
    struct inet_timewait_sock *tw =
        static_cast<struct inet_timewait_sock *>(kmem_cache_alloc(prot->twsk_prot->twsk_slab, GFP_ATOMIC_CTX));
    if (tw == nullptr)
        return nullptr;
    if (!try_module_get(prot->owner)) {
        kmem_cache_free(prot->twsk_prot->twsk_slab, tw);
        return nullptr;
    }
    const struct inet_sock *inet = inet_sk(sk);

    // A lockless reader may still stand on this object's chain link from
    // its previous life: the count goes to zero first, the link stays.
    atomic_set(&tw->tw_refcnt, 0);
    tw->tw_daddr = inet->inet_daddr;
    tw->tw_rcv_saddr = inet->inet_rcv_saddr;
    tw->tw_bound_dev_if = sk->sk_bound_dev_if;
    tw->tw_tos = inet->tos;
    tw->tw_num = inet->inet_num;
    tw->tw_state = TCP_TIME_WAIT;
    tw->tw_substate = (unsigned char)state;
    tw->tw_sport = inet->inet_sport;
    tw->tw_dport = inet->inet_dport;
    tw->tw_family = sk->sk_family;
    tw->tw_reuse = sk->sk_reuse;
    tw->tw_reuseport = sk->sk_reuseport;
    tw->tw_hash = sk->sk_hash;
    // An IPv6 entry is found by its IPv6 ends and keeps the socket's
    // "only" flag for the bind rule.
    memcpy(tw->__tw_common.skc_v6_daddr, sk->__sk_common.skc_v6_daddr, sizeof(tw->__tw_common.skc_v6_daddr));
    memcpy(tw->__tw_common.skc_v6_rcv_saddr, sk->__sk_common.skc_v6_rcv_saddr,
           sizeof(tw->__tw_common.skc_v6_rcv_saddr));
    tw->tw_ipv6only = ipv6_only_sock(sk);
    tw->tw_transparent = inet->transparent;
    tw->tw_flowlabel = 0;
    tw->tw_pad = 0;
    tw->tw_prot = prot;
    tw->tw_net = hold_net(sock_net(sk));
    tw->tw_timeout = 0;
    tw->tw_rcv_wscale = 0;
    tw->tw_ttd = 0;
    tw->tw_tb = nullptr;
    tw->tw_node.pprev = nullptr;
    INIT_HLIST_NODE(&tw->tw_bind_node);
    INIT_HLIST_NODE(&tw->tw_death_node);
    return tw;
}

void __inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo)
{
    const struct inet_sock *inet = inet_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct inet_bind_hashbucket *bhead =
        &hashinfo->bhash[inet_bhashfn(twsk_net(tw), inet->inet_num, hashinfo->bhash_size)];

    // The port's bucket first: the full socket stays an owner as well.
    spin_lock_bh(&bhead->lock);
    tw->tw_tb = icsk->icsk_bind_hash;
    WARN_ON(!icsk->icsk_bind_hash);
    if (tw->tw_tb) {
        hlist_add_head(&tw->tw_bind_node, &tw->tw_tb->owners);
        tw->tw_tb->num_owners++;
    }
    spin_unlock_bh(&bhead->lock);

    // Then the established chain.  The sock takes the socket's place:
    // linked at the head with the socket unlinked after, a reader already
    // past the head but not yet at the socket would find neither.
    spinlock_t *lock = inet_ehash_lockp(hashinfo, sk->sk_hash);
    struct inet_ehash_bucket *ehead = inet_ehash_bucket(hashinfo, sk->sk_hash);
    spin_lock_bh(lock);
    // Chain, bind bucket and the caller; set before the sock is visible.
    atomic_set(&tw->tw_refcnt, tw->tw_tb ? 3 : 2);
    if (!hlist_nulls_unhashed(&sk->sk_nulls_node)) {
        nulls_replace_rcu(&sk->sk_nulls_node, &tw->tw_node);
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    } else {
        nulls_add_head_rcu(&tw->tw_node, &ehead->chain);
    }
    spin_unlock_bh(lock);
}

void inet_twsk_schedule(struct inet_timewait_sock *tw, struct inet_timewait_death_row *twdr, const int timeo,
                        const int timewait_len)
{
    struct hlist_head *list;
    unsigned int slot = ((unsigned int)timeo + (1U << INET_TWDR_RECYCLE_TICK) - 1) >> INET_TWDR_RECYCLE_TICK;

    spin_lock_bh(&twdr->death_lock);
    if (del_dead_node(tw))
        twdr->tw_count--;
    else
        atomic_inc(&tw->tw_refcnt);

    if (slot >= (unsigned int)INET_TWDR_RECYCLE_SLOTS) {
        // The slow wheel.
        if (timeo >= timewait_len) {
            slot = INET_TWDR_TWKILL_SLOTS - 1;
        } else {
            slot = ((unsigned int)timeo + (unsigned int)twdr->period - 1) / (unsigned int)twdr->period;
            if (slot >= (unsigned int)INET_TWDR_TWKILL_SLOTS)
                slot = INET_TWDR_TWKILL_SLOTS - 1;
        }
        tw->tw_ttd = (u32)(jiffies + (unsigned long)timeo);
        slot = ((unsigned int)twdr->slot + slot) & (INET_TWDR_TWKILL_SLOTS - 1);
        list = &twdr->cells[slot];
    } else {
        const unsigned long delay = (unsigned long)slot << INET_TWDR_RECYCLE_TICK;
        tw->tw_ttd = (u32)(jiffies + delay);
        if (twdr->twcal_hand < 0) {
            twdr->twcal_hand = 0;
            twdr->twcal_jiffie = jiffies;
            mod_timer(&twdr->twcal_timer, twdr->twcal_jiffie + delay);
        } else {
            if (time_after((unsigned long)twdr->twcal_timer.expires, jiffies + delay))
                mod_timer(&twdr->twcal_timer, jiffies + delay);
            slot = ((unsigned int)twdr->twcal_hand + slot) & (INET_TWDR_RECYCLE_SLOTS - 1);
        }
        list = &twdr->twcal_row[slot];
    }

    hlist_add_head(&tw->tw_death_node, list);
    if (twdr->tw_count++ == 0)
        mod_timer(&twdr->tw_timer, jiffies + (unsigned long)twdr->period);
    spin_unlock_bh(&twdr->death_lock);
}

void inet_twsk_deschedule(struct inet_timewait_sock *tw, struct inet_timewait_death_row *twdr)
{
    spin_lock_bh(&twdr->death_lock);
    if (del_dead_node(tw)) {
        inet_twsk_put(tw);
        if (--twdr->tw_count == 0)
            del_timer(&twdr->tw_timer);
    }
    spin_unlock_bh(&twdr->death_lock);
    twsk_kill(tw, twdr->hashinfo);
}

void inet_twdr_hangman(unsigned long data)
{
    struct inet_timewait_death_row *twdr = reinterpret_cast<struct inet_timewait_death_row *>(data);
    bool need_timer = false;

    spin_lock(&twdr->death_lock);
    if (twdr->tw_count == 0)
        goto out;
    if (do_twkill_work(twdr, twdr->slot)) {
        twdr->thread_slots |= 1U << twdr->slot;
        schedule_work(&twdr->twkill_work);
        need_timer = true;
    } else {
        if (twdr->tw_count)
            need_timer = true;
        twdr->slot = (twdr->slot + 1) & (INET_TWDR_TWKILL_SLOTS - 1);
    }
    if (need_timer)
        mod_timer(&twdr->tw_timer, jiffies + (unsigned long)twdr->period);
out:
    spin_unlock(&twdr->death_lock);
}

void inet_twdr_twkill_work(struct work_struct *work)
{
    struct inet_timewait_death_row *twdr = reinterpret_cast<struct inet_timewait_death_row *>(
        reinterpret_cast<char *>(work) - __builtin_offsetof(struct inet_timewait_death_row, twkill_work));

    spin_lock_bh(&twdr->death_lock);
    while (twdr->thread_slots) {
        for (int i = 0; i < INET_TWDR_TWKILL_SLOTS; i++) {
            if (!(twdr->thread_slots & (1U << i)))
                continue;
            while (do_twkill_work(twdr, i)) {
                if (need_resched()) {
                    spin_unlock_bh(&twdr->death_lock);
                    schedule();
                    spin_lock_bh(&twdr->death_lock);
                }
            }
            twdr->thread_slots &= ~(1U << i);
        }
    }
    spin_unlock_bh(&twdr->death_lock);
}

void inet_twdr_twcal_tick(unsigned long data)
{
    struct inet_timewait_death_row *twdr = reinterpret_cast<struct inet_timewait_death_row *>(data);
    int killed = 0;

    spin_lock(&twdr->death_lock);
    if (twdr->twcal_hand < 0)
        goto out;
    {
        const unsigned long now = jiffies;
        unsigned long j = twdr->twcal_jiffie;
        int slot = twdr->twcal_hand;
        bool adv = false;

        for (int n = 0; n < INET_TWDR_RECYCLE_SLOTS; n++) {
            if (time_before_eq(j, now)) {
                // Killing takes table locks: death_lock is let go for it.
                while (!hlist_empty(&twdr->twcal_row[slot])) {
                    struct inet_timewait_sock *tw =
                        hlist_entry(twdr->twcal_row[slot].first, struct inet_timewait_sock, tw_death_node);
                    del_dead_node(tw);
                    spin_unlock(&twdr->death_lock);
                    twsk_kill(tw, twdr->hashinfo);
                    NET_INC_STATS_BH(twsk_net(tw), TOVIX_MIB_TIMEWAITKILLED);
                    inet_twsk_put(tw);
                    killed++;
                    spin_lock(&twdr->death_lock);
                }
            } else {
                if (!adv) {
                    adv = true;
                    twdr->twcal_jiffie = j;
                    twdr->twcal_hand = slot;
                }
                if (!hlist_empty(&twdr->twcal_row[slot])) {
                    mod_timer(&twdr->twcal_timer, j);
                    goto out;
                }
            }
            j += 1UL << INET_TWDR_RECYCLE_TICK;
            slot = (slot + 1) & (INET_TWDR_RECYCLE_SLOTS - 1);
        }
        twdr->twcal_hand = -1;
    }
out:
    twdr->tw_count -= killed;
    if (killed && twdr->tw_count == 0)
        del_timer(&twdr->tw_timer);
    spin_unlock(&twdr->death_lock);
}

void inet_twsk_purge(struct inet_hashinfo *hashinfo, struct inet_timewait_death_row *twdr, int family)
{
    for (unsigned int slot = 0; slot <= hashinfo->ehash_mask; slot++) {
        struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
    restart_rcu:
        rcu_read_lock();
    restart:
        struct hlist_nulls_node *node;
        for (node = rcu_dereference(head->chain.first); !is_a_nulls(node); node = rcu_dereference(node->next)) {
            struct sock_common *skc = nulls_entry(node);
            if (skc->skc_state != TCP_TIME_WAIT)
                continue;
            struct inet_timewait_sock *tw = reinterpret_cast<struct inet_timewait_sock *>(skc);
            if (tw->tw_family != family || atomic_read(&twsk_net(tw)->count))
                continue;
            if (!atomic_inc_not_zero(&tw->tw_refcnt))
                continue;
            if (tw->tw_state != TCP_TIME_WAIT || tw->tw_family != family ||
                atomic_read(&twsk_net(tw)->count)) {
                inet_twsk_put(tw);
                goto restart;
            }
            rcu_read_unlock();
            local_bh_disable();
            inet_twsk_deschedule(tw, twdr);
            local_bh_enable();
            inet_twsk_put(tw);
            goto restart_rcu;
        }
        // An entry moved to another chain under us: walk again.
        if (get_nulls_value(node) != slot)
            goto restart;
        rcu_read_unlock();
    }
}

} // extern "C"
