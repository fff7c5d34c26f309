// The neighbour engine: entries keyed by (device, protocol address) in a
// per-table hash that doubles under fresh random seeds, the reachability
// state machine and its timers, the queue of packets waiting for an
// address, forced and periodic collection, device flushes, the output
// functions, per-device parameter sets with their sysctl directories,
// proxy entries and the delayed proxy queue.
//
// Entries are freed a grace period after their last reference goes, so
// lock-free readers under rcu_read_lock_bh() may still walk a chain that
// is being changed.  The timer owns one reference while it is armed.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netevent.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/sched.h>
#include <tovix/rtnetlink.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/socket.h>

namespace {

// Ticks after which a collector run between gc_thresh2 and gc_thresh3 may
// force another collection.
constexpr unsigned long NEIGH_FORCED_GC_GAP = 5 * HZ;
// Re-randomisation period of the reachable times.
constexpr unsigned long NEIGH_RAND_PERIOD = 300 * HZ;
// Shortest distance the timer handler re-arms for.
constexpr unsigned long NEIGH_MIN_REARM = HZ / 2;

u32 fresh_hash_word() { return get_random_int() | 1; }

unsigned int bucket_bytes_order(size_t size)
{
    unsigned int order = 0;
    while (((size_t)PAGE_SIZE << order) < size)
        order++;
    return order;
}

struct neighbour **neigh_hash_buckets_alloc(unsigned int shift)
{
    size_t size = ((size_t)1 << shift) * sizeof(struct neighbour *);
    if (size <= PAGE_SIZE)
        return (struct neighbour **)kzalloc(size, GFP_ATOMIC_CTX);
    return (struct neighbour **)__get_free_pages(GFP_ATOMIC_CTX | GFP_ZEROED, bucket_bytes_order(size));
}

void neigh_hash_buckets_free(struct neighbour **buckets, unsigned int shift)
{
    size_t size = ((size_t)1 << shift) * sizeof(struct neighbour *);
    if (size <= PAGE_SIZE)
        kfree(buckets);
    else
        free_pages((unsigned long)buckets, bucket_bytes_order(size));
}

struct neigh_hash_table *neigh_hash_alloc(unsigned int shift)
{
    struct neigh_hash_table *ret = (struct neigh_hash_table *)kzalloc(sizeof(*ret), GFP_ATOMIC_CTX);
    if (!ret)
        return nullptr;
    ret->hash_buckets = neigh_hash_buckets_alloc(shift);
    if (!ret->hash_buckets) {
        kfree(ret);
        return nullptr;
    }
    ret->hash_shift = shift;
    for (u32 &w : ret->hash_rnd)
        w = fresh_hash_word();
    return ret;
}

void neigh_hash_free_rcu(struct callback_head *head)
{
    struct neigh_hash_table *nht = container_of(head, struct neigh_hash_table, rcu);
    neigh_hash_buckets_free(nht->hash_buckets, nht->hash_shift);
    kfree(nht);
}

// Under the table's write lock.
struct neigh_hash_table *neigh_hash_grow(struct neigh_table *tbl, unsigned int new_shift)
{
    NEIGH_CACHE_STAT_INC(tbl, hash_grows);
    struct neigh_hash_table *old_nht = tbl->nht;
    struct neigh_hash_table *new_nht = neigh_hash_alloc(new_shift);
    if (!new_nht)
        return old_nht;
    for (u32 i = 0; i < (1u << old_nht->hash_shift); i++) {
        struct neighbour *n, *next;
        for (n = old_nht->hash_buckets[i]; n; n = next) {
            u32 hash = tbl->hash(n->primary_key, n->dev, new_nht->hash_rnd);
            hash >>= (32 - new_nht->hash_shift);
            next = n->next;
            rcu_assign_pointer(n->next, new_nht->hash_buckets[hash]);
            rcu_assign_pointer(new_nht->hash_buckets[hash], n);
        }
    }
    rcu_assign_pointer(tbl->nht, new_nht);
    call_rcu_bh(&old_nht->rcu, neigh_hash_free_rcu);
    return new_nht;
}

void neigh_add_timer(struct neighbour *n, unsigned long when)
{
    neigh_hold(n);
    if (unlikely(mod_timer(&n->timer, when))) {
        printk("NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
        dump_stack();
    }
}

int neigh_del_timer(struct neighbour *n)
{
    if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
        neigh_release(n);
        return 1;
    }
    return 0;
}

void neigh_notify_update(struct neighbour *n)
{
    call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
    __neigh_notify(n, RTM_NEWNEIGH, 0);
}

void neigh_cleanup_and_release(struct neighbour *n)
{
    if (n->parms->neigh_cleanup)
        n->parms->neigh_cleanup(n);
    __neigh_notify(n, RTM_DELNEIGH, 0);
    neigh_release(n);
}

// Frees everything queued on the entry; under its lock.
void neigh_purge_queue(struct neighbour *n)
{
    __skb_queue_purge(&n->arp_queue);
    n->arp_queue_len_bytes = 0;
}

int neigh_forced_gc(struct neigh_table *tbl)
{
    int shrunk = 0;
    NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
    write_lock_bh(&tbl->lock);
    struct neigh_hash_table *nht = tbl->nht;
    for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
        struct neighbour **np = &nht->hash_buckets[i];
        struct neighbour *n;
        while ((n = *np) != nullptr) {
            write_lock(&n->lock);
            if (atomic_read(&n->refcnt) == 1 && !(n->nud_state & NUD_PERMANENT)) {
                rcu_assign_pointer(*np, n->next);
                n->dead = 1;
                shrunk = 1;
                write_unlock(&n->lock);
                neigh_cleanup_and_release(n);
                continue;
            }
            write_unlock(&n->lock);
            np = &n->next;
        }
    }
    tbl->last_flush = jiffies;
    write_unlock_bh(&tbl->lock);
    return shrunk;
}

void neigh_timer_handler(unsigned long arg);

struct neighbour *neigh_alloc(struct neigh_table *tbl, struct net_device *dev)
{
    int entries = atomic_add_return(1, &tbl->entries) - 1;
    if (entries >= tbl->gc_thresh3 ||
        (entries >= tbl->gc_thresh2 && time_after(jiffies, tbl->last_flush + NEIGH_FORCED_GC_GAP))) {
        if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3)
            goto out_entries;
    }
    {
        struct neighbour *n = (struct neighbour *)kzalloc(tbl->entry_size + dev->neigh_priv_len, GFP_ATOMIC_CTX);
        if (!n)
            goto out_entries;
        __skb_queue_head_init(&n->arp_queue);
        rwlock_init(&n->lock);
        seqlock_init(&n->ha_lock);
        seqlock_init(&n->hh.hh_lock);
        n->updated = n->used = jiffies;
        n->nud_state = NUD_NONE;
        n->output = neigh_blackhole;
        n->parms = neigh_parms_clone(&tbl->parms);
        setup_timer(&n->timer, neigh_timer_handler, (unsigned long)n);
        NEIGH_CACHE_STAT_INC(tbl, allocs);
        n->tbl = tbl;
        atomic_set(&n->refcnt, 1);
        n->dead = 1;
        return n;
    }
out_entries:
    atomic_dec(&tbl->entries);
    return nullptr;
}

void neigh_destroy_rcu(struct callback_head *head)
{
    struct neighbour *n = container_of(head, struct neighbour, rcu);
    kfree(n);
}

// Switches the entry to the output of an unconfirmed address.
void neigh_suspect(struct neighbour *n) { n->output = n->ops->output; }
// ...and to the output of a confirmed one.
void neigh_connect(struct neighbour *n) { n->output = n->ops->connected_output; }

int neigh_max_probes(struct neighbour *n)
{
    struct neigh_parms *p = n->parms;
    return NEIGH_VAR(p, UCAST_PROBES) + NEIGH_VAR(p, APP_PROBES) +
           ((n->nud_state & NUD_PROBE) ? 0 : NEIGH_VAR(p, MCAST_PROBES));
}

// Reports every queued packet; under the entry's write lock, which is
// dropped around each report because it may reach this same entry.
void neigh_invalidate(struct neighbour *n)
{
    NEIGH_CACHE_STAT_INC(n->tbl, res_failed);
    n->updated = jiffies;
    struct sk_buff *skb;
    while (n->nud_state == NUD_FAILED && (skb = __skb_dequeue(&n->arp_queue)) != nullptr) {
        write_unlock(&n->lock);
        n->ops->error_report(n, skb);
        write_lock(&n->lock);
    }
    neigh_purge_queue(n);
}

// Sends one probe; releases the entry's write lock.
void neigh_probe(struct neighbour *n)
{
    struct sk_buff *skb = skb_peek_tail(&n->arp_queue);
    if (skb)
        skb = skb_copy(skb, GFP_ATOMIC_CTX);
    write_unlock(&n->lock);
    if (n->ops->solicit)
        n->ops->solicit(n, skb);
    atomic_inc(&n->probes);
    kfree_skb(skb);
}

void neigh_timer_handler(unsigned long arg)
{
    struct neighbour *n = (struct neighbour *)arg;
    int notify = 0;
    write_lock(&n->lock);
    u8 state = n->nud_state;
    unsigned long now = jiffies;
    unsigned long next = now + HZ;
    if (!(state & NUD_IN_TIMER))
        goto out;
    if (state & NUD_REACHABLE) {
        if (time_before_eq(now, n->confirmed + n->parms->reachable_time)) {
            next = n->confirmed + n->parms->reachable_time;
        } else if (time_before_eq(now, n->used + NEIGH_VAR(n->parms, DELAY_PROBE_TIME))) {
            n->nud_state = NUD_DELAY;
            n->updated = now;
            neigh_suspect(n);
            next = now + NEIGH_VAR(n->parms, DELAY_PROBE_TIME);
        } else {
            n->nud_state = NUD_STALE;
            n->updated = now;
            neigh_suspect(n);
            notify = 1;
        }
    } else if (state & NUD_DELAY) {
        if (time_before_eq(now, n->confirmed + NEIGH_VAR(n->parms, DELAY_PROBE_TIME))) {
            n->nud_state = NUD_REACHABLE;
            n->updated = now;
            neigh_connect(n);
            notify = 1;
            next = n->confirmed + n->parms->reachable_time;
        } else {
            n->nud_state = NUD_PROBE;
            n->updated = now;
            atomic_set(&n->probes, 0);
            next = now + NEIGH_VAR(n->parms, RETRANS_TIME);
        }
    } else {
        // INCOMPLETE or PROBE.
        next = now + NEIGH_VAR(n->parms, RETRANS_TIME);
    }
    if ((n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) && atomic_read(&n->probes) >= neigh_max_probes(n)) {
        n->nud_state = NUD_FAILED;
        notify = 1;
        neigh_invalidate(n);
        goto out;
    }
    if (n->nud_state & NUD_IN_TIMER) {
        if (time_before(next, jiffies + NEIGH_MIN_REARM))
            next = jiffies + NEIGH_MIN_REARM;
        if (!mod_timer(&n->timer, next))
            neigh_hold(n);
    }
    if (n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) {
        neigh_probe(n);
    } else {
    out:
        write_unlock(&n->lock);
    }
    if (notify)
        neigh_notify_update(n);
    neigh_release(n);
}

// Sends one queued packet through the neighbour its route resolves to, or
// through `n` when there is none.
void neigh_resend_queued(struct neighbour *n, struct sk_buff *skb)
{
    struct neighbour *n2 = nullptr;
    struct neighbour *use = n;
    rcu_read_lock();
    struct dst_entry *dst = skb_dst(skb);
    if (dst && dst->ops && dst->ops->neigh_lookup) {
        n2 = dst->ops->neigh_lookup(dst, skb, nullptr);
        if (n2 && !IS_ERR(n2))
            use = n2;
        else
            n2 = nullptr;
    }
    use->output(use, skb);
    if (n2)
        neigh_release(n2);
    rcu_read_unlock();
}

// Unlinks every entry of `dev` (all with NULL); under the table's write lock.
void neigh_flush_dev(struct neigh_table *tbl, struct net_device *dev)
{
    struct neigh_hash_table *nht = tbl->nht;
    for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
        struct neighbour **np = &nht->hash_buckets[i];
        struct neighbour *n;
        while ((n = *np) != nullptr) {
            if (dev && n->dev != dev) {
                np = &n->next;
                continue;
            }
            rcu_assign_pointer(*np, n->next);
            write_lock(&n->lock);
            neigh_del_timer(n);
            n->dead = 1;
            if (atomic_read(&n->refcnt) != 1) {
                // Someone still holds it: it stays usable as a stray
                // that sends nothing.
                neigh_purge_queue(n);
                n->output = neigh_blackhole;
                if (n->nud_state & NUD_VALID)
                    n->nud_state = NUD_NOARP;
                else
                    n->nud_state = NUD_NONE;
            }
            write_unlock(&n->lock);
            neigh_cleanup_and_release(n);
        }
    }
}

void pneigh_queue_purge(struct sk_buff_head *list)
{
    struct sk_buff *skb;
    while ((skb = skb_dequeue(list)) != nullptr) {
        dev_put(skb->dev);
        kfree_skb(skb);
    }
}

void pneigh_free(struct neigh_table *tbl, struct pneigh_entry *n)
{
    if (tbl->pdestructor)
        tbl->pdestructor(n);
    if (n->dev)
        dev_put(n->dev);
    release_net(n->net);
    kfree(n);
}

// Unlinks every proxy entry `match` picks, then frees them outside the lock.
template <typename Match> void pneigh_flush_matching(struct neigh_table *tbl, Match match)
{
    struct pneigh_entry *freelist = nullptr;
    write_lock_bh(&tbl->lock);
    for (int h = 0; h <= PNEIGH_HASHMASK; h++) {
        struct pneigh_entry **np = &tbl->phash_buckets[h];
        struct pneigh_entry *n;
        while ((n = *np) != nullptr) {
            if (match(n)) {
                *np = n->next;
                n->next = freelist;
                freelist = n;
                continue;
            }
            np = &n->next;
        }
    }
    write_unlock_bh(&tbl->lock);
    while (freelist) {
        struct pneigh_entry *n = freelist;
        freelist = n->next;
        pneigh_free(tbl, n);
    }
}

// The proxy entries of `dev` (all of them with NULL).
int pneigh_ifdown(struct neigh_table *tbl, struct net_device *dev)
{
    pneigh_flush_matching(tbl, [dev](struct pneigh_entry *n) { return !dev || n->dev == dev; });
    return -ENOENT;
}


u32 pneigh_hash(const void *pkey, int key_len)
{
    u32 hash_val = *(const u32 *)((const u8 *)pkey + key_len - 4);
    hash_val ^= (hash_val >> 16);
    hash_val ^= hash_val >> 8;
    hash_val ^= hash_val >> 4;
    hash_val &= PNEIGH_HASHMASK;
    return hash_val;
}

struct pneigh_entry *__pneigh_lookup_1(struct pneigh_entry *n, struct net *net, const void *pkey, int key_len,
                                       struct net_device *dev)
{
    while (n) {
        if (!memcmp(n->key, pkey, key_len) && net_eq(n->net, net) && (n->dev == dev || !n->dev))
            return n;
        n = n->next;
    }
    return nullptr;
}

void neigh_periodic_work(struct work_struct *work)
{
    struct neigh_table *tbl = container_of(to_delayed_work(work), struct neigh_table, gc_work);
    NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
    write_lock_bh(&tbl->lock);
    struct neigh_hash_table *nht = tbl->nht;
    if (time_after(jiffies, tbl->last_rand + NEIGH_RAND_PERIOD)) {
        tbl->last_rand = jiffies;
        for (struct neigh_parms *p = &tbl->parms; p; p = p->next)
            p->reachable_time = (int)neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
    }
    if (atomic_read(&tbl->entries) < tbl->gc_thresh1)
        goto out;
    for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
        struct neighbour **np = &nht->hash_buckets[i];
        struct neighbour *n;
        while ((n = *np) != nullptr) {
            write_lock(&n->lock);
            unsigned int state = n->nud_state;
            if (state & (NUD_PERMANENT | NUD_IN_TIMER)) {
                write_unlock(&n->lock);
                np = &n->next;
                continue;
            }
            if (time_before(n->used, n->confirmed))
                n->used = n->confirmed;
            if (atomic_read(&n->refcnt) == 1 &&
                (state == NUD_FAILED || time_after(jiffies, n->used + NEIGH_VAR(n->parms, GC_STALETIME)))) {
                *np = n->next;
                n->dead = 1;
                write_unlock(&n->lock);
                neigh_cleanup_and_release(n);
                continue;
            }
            write_unlock(&n->lock);
            np = &n->next;
        }
        // Let others in between buckets; the hash may have grown meanwhile.
        write_unlock_bh(&tbl->lock);
        cond_resched();
        write_lock_bh(&tbl->lock);
        nht = tbl->nht;
        if (i + 1 >= (1u << nht->hash_shift))
            break;
    }
out:
    queue_delayed_work(system_power_efficient_wq, &tbl->gc_work,
                       (unsigned long)NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME) >> 1);
    write_unlock_bh(&tbl->lock);
}

void neigh_proxy_process(unsigned long arg)
{
    struct neigh_table *tbl = (struct neigh_table *)arg;
    long sched_next = 0;
    unsigned long now = jiffies;
    spin_lock(&tbl->proxy_queue.lock);
    struct sk_buff *skb = skb_peek(&tbl->proxy_queue);
    while (skb && skb != (struct sk_buff *)&tbl->proxy_queue) {
        struct sk_buff *next = skb->next;
        long tdif = (long)(NEIGH_CB(skb)->sched_next - now);
        if (tdif <= 0) {
            struct net_device *dev = skb->dev;
            __skb_unlink(skb, &tbl->proxy_queue);
            if (tbl->proxy_redo && netif_running(dev)) {
                rcu_read_lock();
                tbl->proxy_redo(skb);
                rcu_read_unlock();
            } else {
                kfree_skb(skb);
            }
            dev_put(dev);
        } else if (!sched_next || tdif < sched_next) {
            sched_next = tdif;
        }
        skb = next;
    }
    del_timer(&tbl->proxy_timer);
    if (sched_next)
        mod_timer(&tbl->proxy_timer, jiffies + sched_next);
    spin_unlock(&tbl->proxy_queue.lock);
}

struct neigh_table *neigh_tables;
DEFINE_RWLOCK(neigh_tbl_lock);

} // namespace

extern "C" {

// A dying namespace's proxy entries: those of its devices went with the
// devices; the ones bound to no device go here, since they hold no
// reference that would keep the namespace.
void pneigh_net_flush(struct neigh_table *tbl, struct net *net)
{
    pneigh_flush_matching(tbl, [net](struct pneigh_entry *n) { return n->net == net; });
}

unsigned long neigh_rand_reach_time(unsigned long base)
{
    return base ? (prandom_u32() % base) + (base >> 1) : 0;
}

struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
    int key_len = tbl->key_len;
    NEIGH_CACHE_STAT_INC(tbl, lookups);
    rcu_read_lock_bh();
    struct neigh_hash_table *nht = rcu_dereference(tbl->nht);
    u32 hash_val = tbl->hash(pkey, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
    struct neighbour *n;
    for (n = rcu_dereference(nht->hash_buckets[hash_val]); n; n = rcu_dereference(n->next)) {
        if (dev == n->dev && !memcmp(n->primary_key, pkey, key_len)) {
            if (!atomic_inc_not_zero(&n->refcnt))
                n = nullptr;
            else
                NEIGH_CACHE_STAT_INC(tbl, hits);
            break;
        }
    }
    rcu_read_unlock_bh();
    return n;
}

// The bucket is computed with no device; with a hash that mixes in the
// device this finds only the entries that happen to share it.  Nothing
// calls this, so the cheap form is kept.
struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net *net, const void *pkey)
{
    int key_len = tbl->key_len;
    NEIGH_CACHE_STAT_INC(tbl, lookups);
    rcu_read_lock_bh();
    struct neigh_hash_table *nht = rcu_dereference(tbl->nht);
    u32 hash_val = tbl->hash(pkey, nullptr, nht->hash_rnd) >> (32 - nht->hash_shift);
    struct neighbour *n;
    for (n = rcu_dereference(nht->hash_buckets[hash_val]); n; n = rcu_dereference(n->next)) {
        if (!memcmp(n->primary_key, pkey, key_len) && net_eq(dev_net(n->dev), net)) {
            if (!atomic_inc_not_zero(&n->refcnt))
                n = nullptr;
            else
                NEIGH_CACHE_STAT_INC(tbl, hits);
            break;
        }
    }
    rcu_read_unlock_bh();
    return n;
}

struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, bool want_ref)
{
    int key_len = tbl->key_len;
    int error;
    struct neighbour *n1, *rc, *n = neigh_alloc(tbl, dev);
    struct neigh_hash_table *nht;
    u32 hash_val;
    if (!n) {
        rc = (struct neighbour *)ERR_PTR(-ENOBUFS);
        goto out;
    }
    memcpy(n->primary_key, pkey, key_len);
    n->dev = dev;
    dev_hold(dev);
    if (tbl->constructor && (error = tbl->constructor(n)) < 0) {
        rc = (struct neighbour *)ERR_PTR(error);
        goto out_neigh_release;
    }
    if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_construct) {
        error = dev->netdev_ops->ndo_neigh_construct(n);
        if (error < 0) {
            rc = (struct neighbour *)ERR_PTR(error);
            goto out_neigh_release;
        }
    }
    if (n->parms->neigh_setup && (error = n->parms->neigh_setup(n)) < 0) {
        rc = (struct neighbour *)ERR_PTR(error);
        goto out_neigh_release;
    }
    n->confirmed = jiffies - ((unsigned long)NEIGH_VAR(n->parms, BASE_REACHABLE_TIME) << 1);

    write_lock_bh(&tbl->lock);
    nht = tbl->nht;
    if (atomic_read(&tbl->entries) > (1 << nht->hash_shift))
        nht = neigh_hash_grow(tbl, nht->hash_shift + 1);
    hash_val = tbl->hash(pkey, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
    if (n->parms->dead) {
        rc = (struct neighbour *)ERR_PTR(-EINVAL);
        goto out_tbl_unlock;
    }
    for (n1 = nht->hash_buckets[hash_val]; n1; n1 = n1->next) {
        if (dev == n1->dev && !memcmp(n1->primary_key, pkey, key_len)) {
            if (want_ref)
                neigh_hold(n1);
            rc = n1;
            goto out_tbl_unlock;
        }
    }
    n->dead = 0;
    if (want_ref)
        neigh_hold(n);
    rcu_assign_pointer(n->next, nht->hash_buckets[hash_val]);
    rcu_assign_pointer(nht->hash_buckets[hash_val], n);
    write_unlock_bh(&tbl->lock);
    rc = n;
out:
    return rc;
out_tbl_unlock:
    write_unlock_bh(&tbl->lock);
out_neigh_release:
    neigh_release(n);
    goto out;
}

void neigh_destroy(struct neighbour *neigh)
{
    NEIGH_CACHE_STAT_INC(neigh->tbl, destroys);
    if (!neigh->dead) {
        printk("neighbour: Destroying alive neighbour %p\n", neigh);
        dump_stack();
        return;
    }
    if (neigh_del_timer(neigh))
        printk("neighbour: Impossible event\n");
    write_lock_bh(&neigh->lock);
    neigh_purge_queue(neigh);
    write_unlock_bh(&neigh->lock);
    struct net_device *dev = neigh->dev;
    if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_destroy)
        dev->netdev_ops->ndo_neigh_destroy(neigh);
    dev_put(dev);
    neigh_parms_put(neigh->parms);
    atomic_dec(&neigh->tbl->entries);
    // Lookups walk the chains under rcu_read_lock_bh().
    call_rcu_bh(&neigh->rcu, neigh_destroy_rcu);
}

int __neigh_event_send(struct neighbour *neigh, struct sk_buff *skb)
{
    int rc;
    bool immediate_probe = false;
    write_lock_bh(&neigh->lock);
    rc = 0;
    if (neigh->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
        goto out_unlock_bh;
    if (!(neigh->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
        if (NEIGH_VAR(neigh->parms, MCAST_PROBES) + NEIGH_VAR(neigh->parms, APP_PROBES)) {
            atomic_set(&neigh->probes, NEIGH_VAR(neigh->parms, UCAST_PROBES));
            neigh->nud_state = NUD_INCOMPLETE;
            neigh->updated = jiffies;
            unsigned long next = (unsigned long)NEIGH_VAR(neigh->parms, RETRANS_TIME);
            if (next < NEIGH_MIN_REARM)
                next = NEIGH_MIN_REARM;
            neigh_add_timer(neigh, jiffies + next);
            immediate_probe = true;
        } else {
            neigh->nud_state = NUD_FAILED;
            neigh->updated = jiffies;
            write_unlock_bh(&neigh->lock);
            kfree_skb(skb);
            return 1;
        }
    } else if (neigh->nud_state & NUD_STALE) {
        neigh->nud_state = NUD_DELAY;
        neigh->updated = jiffies;
        neigh_add_timer(neigh, jiffies + NEIGH_VAR(neigh->parms, DELAY_PROBE_TIME));
    }
    if (neigh->nud_state == NUD_INCOMPLETE) {
        if (skb) {
            unsigned int limit = (unsigned int)NEIGH_VAR(neigh->parms, QUEUE_LEN_BYTES);
            while (neigh->arp_queue_len_bytes + skb->truesize > limit) {
                struct sk_buff *buff = __skb_dequeue(&neigh->arp_queue);
                if (!buff)
                    break;
                neigh->arp_queue_len_bytes -= buff->truesize;
                kfree_skb(buff);
                NEIGH_CACHE_STAT_INC(neigh->tbl, unres_discards);
            }
            skb_dst_force(skb);
            __skb_queue_tail(&neigh->arp_queue, skb);
            neigh->arp_queue_len_bytes += skb->truesize;
        }
        rc = 1;
    }
out_unlock_bh:
    if (immediate_probe)
        neigh_probe(neigh);
    else
        write_unlock(&neigh->lock);
    local_bh_enable();
    return rc;
}

int neigh_update(struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags)
{
    u8 old;
    int err;
    int notify = 0;
    struct net_device *dev;
    int update_isrouter = 0;
    bool addr_changed = false;

    write_lock_bh(&neigh->lock);
    dev = neigh->dev;
    old = neigh->nud_state;
    err = -EPERM;
    if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
        goto out;

    if (!(new_state & NUD_VALID)) {
        neigh_del_timer(neigh);
        if (old & NUD_CONNECTED)
            neigh_suspect(neigh);
        neigh->nud_state = new_state;
        err = 0;
        notify = old & NUD_VALID;
        if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_state & NUD_FAILED)) {
            neigh_invalidate(neigh);
            notify = 1;
        }
        goto out;
    }

    if (!dev->addr_len) {
        lladdr = neigh->ha;
    } else if (lladdr) {
        if ((old & NUD_VALID) && !memcmp(lladdr, neigh->ha, dev->addr_len))
            lladdr = neigh->ha;
    } else {
        err = -EINVAL;
        if (!(old & NUD_VALID))
            goto out;
        lladdr = neigh->ha;
    }

    if (new_state & NUD_CONNECTED)
        neigh->confirmed = jiffies;
    neigh->updated = jiffies;
    err = 0;
    update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
    if (old & NUD_VALID) {
        if (lladdr != neigh->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
            update_isrouter = 0;
            if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
                lladdr = neigh->ha;
                new_state = NUD_STALE;
            } else {
                goto out;
            }
        } else {
            if (lladdr == neigh->ha && new_state == NUD_STALE &&
                ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) || (old & NUD_CONNECTED)))
                new_state = old;
        }
    }

    if (new_state != old) {
        neigh_del_timer(neigh);
        if (new_state & NUD_IN_TIMER)
            neigh_add_timer(neigh, jiffies + ((new_state & NUD_REACHABLE) ? neigh->parms->reachable_time : 0));
        neigh->nud_state = new_state;
        notify = 1;
    }

    if (lladdr != neigh->ha) {
        write_seqlock(&neigh->ha_lock);
        memcpy(&neigh->ha, lladdr, dev->addr_len);
        write_sequnlock(&neigh->ha_lock);
        addr_changed = true;
        if (dev->header_ops && dev->header_ops->cache_update && neigh->hh.hh_len) {
            write_seqlock_bh(&neigh->hh.hh_lock);
            dev->header_ops->cache_update(&neigh->hh, dev, neigh->ha);
            write_sequnlock_bh(&neigh->hh.hh_lock);
        }
        if (!(new_state & NUD_CONNECTED))
            neigh->confirmed = jiffies - ((unsigned long)NEIGH_VAR(neigh->parms, BASE_REACHABLE_TIME) << 1);
        notify = 1;
    }
    (void)addr_changed;
    if (new_state == old)
        goto out_router;
    if (new_state & NUD_CONNECTED)
        neigh_connect(neigh);
    else
        neigh_suspect(neigh);
    if (!(old & NUD_VALID)) {
        struct sk_buff *skb;
        while ((neigh->nud_state & NUD_VALID) && (skb = __skb_dequeue(&neigh->arp_queue)) != nullptr) {
            neigh->arp_queue_len_bytes -= skb->truesize;
            write_unlock_bh(&neigh->lock);
            neigh_resend_queued(neigh, skb);
            write_lock_bh(&neigh->lock);
        }
        neigh_purge_queue(neigh);
    }
out_router:
    if (update_isrouter) {
        neigh->flags = (flags & NEIGH_UPDATE_F_ISROUTER) ? (u8)(neigh->flags | NTF_ROUTER)
                                                          : (u8)(neigh->flags & ~NTF_ROUTER);
    }
out:
    write_unlock_bh(&neigh->lock);
    if (notify)
        neigh_notify_update(neigh);
    return err;
}

void __neigh_set_probe_once(struct neighbour *neigh)
{
    neigh->updated = jiffies;
    if (!(neigh->nud_state & NUD_FAILED))
        return;
    neigh->nud_state = NUD_INCOMPLETE;
    atomic_set(&neigh->probes, neigh_max_probes(neigh));
    neigh_add_timer(neigh, jiffies + NEIGH_VAR(neigh->parms, RETRANS_TIME));
}

struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr, struct net_device *dev)
{
    struct neighbour *neigh = __neigh_lookup(tbl, saddr, dev, lladdr || !dev->addr_len);
    if (neigh)
        neigh_update(neigh, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE);
    return neigh;
}

int neigh_blackhole(struct neighbour *, struct sk_buff *skb)
{
    kfree_skb(skb);
    return -ENETDOWN;
}

int neigh_resolve_output(struct neighbour *neigh, struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    int rc = 0;
    if (!dst)
        goto discard;
    if (!neigh_event_send(neigh, skb)) {
        struct net_device *dev = neigh->dev;
        int err;
        unsigned int seq;
        if (dev->header_ops && dev->header_ops->cache && !neigh->hh.hh_len) {
            write_lock_bh(&neigh->lock);
            if (!neigh->hh.hh_len)
                dev->header_ops->cache(neigh, &neigh->hh, dst->ops->protocol);
            write_unlock_bh(&neigh->lock);
        }
        do {
            __skb_pull(skb, skb_network_offset(skb));
            seq = read_seqbegin(&neigh->ha_lock);
            err = dev_hard_header(skb, dev, ntohs(skb->protocol), neigh->ha, nullptr, skb->len);
        } while (read_seqretry(&neigh->ha_lock, seq));
        if (err >= 0)
            rc = dev_queue_xmit(skb);
        else
            goto out_kfree_skb;
    }
    return rc;
discard:
    pr_debug("neighbour: %s: dst=%p neigh=%p\n", __func__, (void *)dst, (void *)neigh);
out_kfree_skb:
    kfree_skb(skb);
    return -EINVAL;
}

int neigh_connected_output(struct neighbour *neigh, struct sk_buff *skb)
{
    struct net_device *dev = neigh->dev;
    unsigned int seq;
    int err;
    do {
        __skb_pull(skb, skb_network_offset(skb));
        seq = read_seqbegin(&neigh->ha_lock);
        err = dev_hard_header(skb, dev, ntohs(skb->protocol), neigh->ha, nullptr, skb->len);
    } while (read_seqretry(&neigh->ha_lock, seq));
    if (err >= 0)
        return dev_queue_xmit(skb);
    kfree_skb(skb);
    return -EINVAL;
}

int neigh_compat_output(struct neighbour *, struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    __skb_pull(skb, skb_network_offset(skb));
    if (dev_hard_header(skb, dev, ntohs(skb->protocol), nullptr, nullptr, skb->len) < 0 && dev->header_ops &&
        dev->header_ops->rebuild && dev->header_ops->rebuild(skb))
        return 0;
    return dev_queue_xmit(skb);
}

int neigh_direct_output(struct neighbour *, struct sk_buff *skb) { return dev_queue_xmit(skb); }

int neigh_hh_output_slow(struct neighbour *n, struct sk_buff *skb)
{
    if ((n->nud_state & NUD_CONNECTED) && n->hh.hh_len)
        return neigh_hh_output(&n->hh, skb);
    return n->output(n, skb);
}

void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev)
{
    write_lock_bh(&tbl->lock);
    neigh_flush_dev(tbl, dev);
    write_unlock_bh(&tbl->lock);
}

int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev)
{
    write_lock_bh(&tbl->lock);
    neigh_flush_dev(tbl, dev);
    write_unlock_bh(&tbl->lock);
    pneigh_ifdown(tbl, dev);
    del_timer_sync(&tbl->proxy_timer);
    pneigh_queue_purge(&tbl->proxy_queue);
    return 0;
}

void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie)
{
    rcu_read_lock_bh();
    struct neigh_hash_table *nht = rcu_dereference(tbl->nht);
    read_lock(&tbl->lock);
    for (u32 chain = 0; chain < (1u << nht->hash_shift); chain++) {
        for (struct neighbour *n = rcu_dereference(nht->hash_buckets[chain]); n; n = rcu_dereference(n->next))
            cb(n, cookie);
    }
    read_unlock(&tbl->lock);
    rcu_read_unlock_bh();
}

void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *))
{
    struct neigh_hash_table *nht = tbl->nht;
    for (u32 chain = 0; chain < (1u << nht->hash_shift); chain++) {
        struct neighbour **np = &nht->hash_buckets[chain];
        struct neighbour *n;
        while ((n = *np) != nullptr) {
            write_lock(&n->lock);
            int release = cb(n);
            if (release) {
                rcu_assign_pointer(*np, n->next);
                n->dead = 1;
            } else {
                np = &n->next;
            }
            write_unlock(&n->lock);
            if (release)
                neigh_cleanup_and_release(n);
        }
    }
}

// ---- parameter sets

struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl)
{
    struct neigh_parms *p = (struct neigh_parms *)kmalloc(sizeof(*p), GFP_KERNEL_CTX);
    if (!p)
        return nullptr;
    memcpy(p, &tbl->parms, sizeof(*p));
    p->tbl = tbl;
    atomic_set(&p->refcnt, 1);
    p->reachable_time = (int)neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
    dev_hold(dev);
    p->dev = dev;
    // No namespace reference: the device's in_device releases its sets
    // before the namespace goes, and a reference would keep it forever.
    p->net = hold_net(dev_net(dev));
    p->sysctl_table = nullptr;
    p->dead = 0;
    if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_setup && dev->netdev_ops->ndo_neigh_setup(dev, p)) {
        dev_put(dev);
        release_net(p->net);
        kfree(p);
        return nullptr;
    }
    write_lock_bh(&tbl->lock);
    p->next = tbl->parms.next;
    tbl->parms.next = p;
    write_unlock_bh(&tbl->lock);
    neigh_parms_data_state_cleanall(p);
    return p;
}

namespace {
void neigh_rcu_free_parms(struct callback_head *head)
{
    struct neigh_parms *parms = container_of(head, struct neigh_parms, callback_head);
    neigh_parms_put(parms);
}
} // namespace

void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms)
{
    if (!parms || parms == &tbl->parms)
        return;
    write_lock_bh(&tbl->lock);
    for (struct neigh_parms **p = &tbl->parms.next; *p; p = &(*p)->next) {
        if (*p == parms) {
            *p = parms->next;
            parms->dead = 1;
            write_unlock_bh(&tbl->lock);
            if (parms->dev)
                dev_put(parms->dev);
            parms->dev = nullptr;
            call_rcu(&parms->callback_head, neigh_rcu_free_parms);
            return;
        }
    }
    write_unlock_bh(&tbl->lock);
    pr_debug("neighbour: %s: not found\n", __func__);
}

void neigh_parms_destroy(struct neigh_parms *parms)
{
    if (parms->net)
        release_net(parms->net);
    kfree(parms);
}

// ---- proxy entries and the proxy queue

struct pneigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *pkey,
                                     struct net_device *dev)
{
    int key_len = tbl->key_len;
    u32 hash_val = pneigh_hash(pkey, key_len);
    return __pneigh_lookup_1(tbl->phash_buckets[hash_val], net, pkey, key_len, dev);
}

struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *pkey,
                                   struct net_device *dev, int creat)
{
    int key_len = tbl->key_len;
    u32 hash_val = pneigh_hash(pkey, key_len);
    read_lock_bh(&tbl->lock);
    struct pneigh_entry *n = __pneigh_lookup_1(tbl->phash_buckets[hash_val], net, pkey, key_len, dev);
    read_unlock_bh(&tbl->lock);
    if (n || !creat)
        return n;
    ASSERT_RTNL();
    n = (struct pneigh_entry *)kmalloc(sizeof(*n) + key_len, GFP_KERNEL_CTX);
    if (!n)
        return nullptr;
    n->flags = 0;
    // Like parameter sets, proxy entries leave with their namespace's
    // devices and tables, without holding it.
    n->net = hold_net(net);
    memcpy(n->key, pkey, key_len);
    n->dev = dev;
    if (dev)
        dev_hold(dev);
    if (tbl->pconstructor && tbl->pconstructor(n)) {
        if (dev)
            dev_put(dev);
        release_net(n->net);
        kfree(n);
        return nullptr;
    }
    write_lock_bh(&tbl->lock);
    n->next = tbl->phash_buckets[hash_val];
    tbl->phash_buckets[hash_val] = n;
    write_unlock_bh(&tbl->lock);
    return n;
}

int pneigh_delete(struct neigh_table *tbl, struct net *net, const void *pkey, struct net_device *dev)
{
    int key_len = tbl->key_len;
    u32 hash_val = pneigh_hash(pkey, key_len);
    write_lock_bh(&tbl->lock);
    for (struct pneigh_entry **np = &tbl->phash_buckets[hash_val]; *np; np = &(*np)->next) {
        struct pneigh_entry *n = *np;
        if (!memcmp(n->key, pkey, key_len) && n->dev == dev && net_eq(n->net, net)) {
            *np = n->next;
            write_unlock_bh(&tbl->lock);
            pneigh_free(tbl, n);
            return 0;
        }
    }
    write_unlock_bh(&tbl->lock);
    return -ENOENT;
}

void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb)
{
    unsigned long now = jiffies;
    unsigned long sched_next = now + (prandom_u32() % (u32)NEIGH_VAR(p, PROXY_DELAY));
    if (tbl->proxy_queue.qlen > (u32)NEIGH_VAR(p, PROXY_QLEN)) {
        kfree_skb(skb);
        return;
    }
    NEIGH_CB(skb)->sched_next = sched_next;
    NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;
    spin_lock(&tbl->proxy_queue.lock);
    if (del_timer(&tbl->proxy_timer)) {
        if (time_before(tbl->proxy_timer.expires, sched_next))
            sched_next = tbl->proxy_timer.expires;
    }
    skb_dst_drop(skb);
    dev_hold(skb->dev);
    __skb_queue_tail(&tbl->proxy_queue, skb);
    mod_timer(&tbl->proxy_timer, sched_next);
    spin_unlock(&tbl->proxy_queue.lock);
}

// ---- tables

void neigh_table_init(struct neigh_table *tbl)
{
    tbl->parms.net = &init_net;
    atomic_set(&tbl->parms.refcnt, 1);
    tbl->parms.tbl = tbl;
    tbl->parms.reachable_time = (int)neigh_rand_reach_time(NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME));
    tbl->stats = alloc_percpu(struct neigh_statistics);
    if (!tbl->stats)
        panic("cannot create neighbour cache statistics");
    if (!neigh_stat_proc_create(tbl))
        panic("cannot create neighbour proc dir entry");
    rwlock_init(&tbl->lock);
    RCU_INIT_POINTER(tbl->nht, neigh_hash_alloc(3));
    tbl->phash_buckets =
        (struct pneigh_entry **)kzalloc((PNEIGH_HASHMASK + 1) * sizeof(struct pneigh_entry *), GFP_KERNEL_CTX);
    if (!tbl->nht || !tbl->phash_buckets)
        panic("cannot allocate neighbour cache hashes");
    if (!tbl->entry_size)
        tbl->entry_size = ALIGN((int)offsetof(struct neighbour, primary_key) + tbl->key_len, 8);
    else
        WARN_ON(tbl->entry_size % 8);
    INIT_DEFERRABLE_WORK(&tbl->gc_work, neigh_periodic_work);
    queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, (unsigned long)tbl->parms.reachable_time);
    setup_timer(&tbl->proxy_timer, neigh_proxy_process, (unsigned long)tbl);
    skb_queue_head_init(&tbl->proxy_queue);
    tbl->last_flush = jiffies;
    tbl->last_rand = jiffies + (unsigned long)tbl->parms.reachable_time * 20;

    write_lock(&neigh_tbl_lock);
    bool dup = false;
    for (struct neigh_table *t = neigh_tables; t; t = t->next)
        if (t->family == tbl->family)
            dup = true;
    tbl->next = neigh_tables;
    neigh_tables = tbl;
    write_unlock(&neigh_tbl_lock);
    if (dup) {
        printk("neighbour: Registering multiple tables for family %d\n", tbl->family);
        dump_stack();
    }
}

int neigh_table_clear(struct neigh_table *tbl)
{
    cancel_delayed_work_sync(&tbl->gc_work);
    del_timer_sync(&tbl->proxy_timer);
    pneigh_queue_purge(&tbl->proxy_queue);
    neigh_ifdown(tbl, nullptr);
    if (atomic_read(&tbl->entries))
        printk(KERN_CRIT "neighbour: neighbour leakage\n");
    write_lock(&neigh_tbl_lock);
    for (struct neigh_table **tp = &neigh_tables; *tp; tp = &(*tp)->next) {
        if (*tp == tbl) {
            *tp = tbl->next;
            break;
        }
    }
    write_unlock(&neigh_tbl_lock);
    call_rcu_bh(&tbl->nht->rcu, neigh_hash_free_rcu);
    tbl->nht = nullptr;
    kfree(tbl->phash_buckets);
    tbl->phash_buckets = nullptr;
    neigh_stat_proc_remove(tbl);
    free_percpu(tbl->stats);
    tbl->stats = nullptr;
    return 0;
}

struct neigh_table *neigh_find_table(int family)
{
    read_lock(&neigh_tbl_lock);
    struct neigh_table *tbl;
    for (tbl = neigh_tables; tbl; tbl = tbl->next)
        if (tbl->family == family)
            break;
    read_unlock(&neigh_tbl_lock);
    return tbl;
}

struct neigh_table *neigh_table_first(void) { return neigh_tables; }

void neigh_tables_read_lock(void) { read_lock(&neigh_tbl_lock); }
void neigh_tables_read_unlock(void) { read_unlock(&neigh_tbl_lock); }

} // extern "C"

// ---- sysctl directories net/<family>/neigh/<device|default>

namespace {

constexpr int neigh_int_zero = 0;
constexpr int neigh_int_max = 0x7fffffff;
constexpr int neigh_unres_qlen_max = 0x7fffffff / SKB_TRUESIZE_ETH_FRAME;

// A value written in the defaults flows into every set of the same
// namespace and table that never had that value written itself.
void neigh_copy_dflt_parms(struct neigh_parms *dflt, int index)
{
    struct neigh_table *tbl = dflt->tbl;
    if (!tbl)
        return;
    read_lock_bh(&tbl->lock);
    for (struct neigh_parms *q = tbl->parms.next; q; q = q->next) {
        if (q->dev && net_eq(q->net, dflt->net) && !test_bit(index, q->data_state))
            q->data[index] = dflt->data[index];
    }
    read_unlock_bh(&tbl->lock);
}

void neigh_proc_update(struct ctl_table *ctl, int write)
{
    if (!write)
        return;
    struct net_device *dev = (struct net_device *)ctl->extra1;
    struct neigh_parms *p = (struct neigh_parms *)ctl->extra2;
    int index = (int)((int *)ctl->data - p->data);
    if (index < 0 || index >= NEIGH_VAR_DATA_MAX)
        return;
    set_bit(index, p->data_state);
    if (!dev)
        neigh_copy_dflt_parms(p, index);
}

int neigh_proc_dointvec_zero_intmax(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                                    loff_t *ppos)
{
    struct ctl_table tmp = *ctl;
    tmp.extra1 = (void *)&neigh_int_zero;
    tmp.extra2 = (void *)&neigh_int_max;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_proc_dointvec_userhz_jiffies(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                                       loff_t *ppos)
{
    int ret = proc_dointvec_userhz_jiffies(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_proc_dointvec_unres_qlen(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                                   loff_t *ppos)
{
    int size = *(int *)ctl->data / SKB_TRUESIZE_ETH_FRAME;
    struct ctl_table tmp = *ctl;
    tmp.data = &size;
    tmp.extra1 = (void *)&neigh_int_zero;
    tmp.extra2 = (void *)&neigh_unres_qlen_max;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret)
        *(int *)ctl->data = size * SKB_TRUESIZE_ETH_FRAME;
    neigh_proc_update(ctl, write);
    return ret;
}

struct neigh_sysctl_table {
    struct ctl_table_header *sysctl_header;
    struct ctl_table neigh_vars[NEIGH_VAR_MAX + 1];
};

void neigh_sysctl_fill_template(struct ctl_table *v)
{
    struct row {
        int index;
        const char *name;
        proc_handler *handler;
    };
    const row rows[] = {
        {NEIGH_VAR_MCAST_PROBES, "mcast_solicit", neigh_proc_dointvec_zero_intmax},
        {NEIGH_VAR_UCAST_PROBES, "ucast_solicit", neigh_proc_dointvec_zero_intmax},
        {NEIGH_VAR_APP_PROBES, "app_solicit", neigh_proc_dointvec_zero_intmax},
        {NEIGH_VAR_RETRANS_TIME, "retrans_time", neigh_proc_dointvec_userhz_jiffies},
        {NEIGH_VAR_BASE_REACHABLE_TIME, "base_reachable_time", neigh_proc_dointvec_jiffies},
        {NEIGH_VAR_DELAY_PROBE_TIME, "delay_first_probe_time", neigh_proc_dointvec_jiffies},
        {NEIGH_VAR_GC_STALETIME, "gc_stale_time", neigh_proc_dointvec_jiffies},
        {NEIGH_VAR_QUEUE_LEN_BYTES, "unres_qlen_bytes", neigh_proc_dointvec_zero_intmax},
        {NEIGH_VAR_PROXY_QLEN, "proxy_qlen", neigh_proc_dointvec_zero_intmax},
        {NEIGH_VAR_ANYCAST_DELAY, "anycast_delay", neigh_proc_dointvec_userhz_jiffies},
        {NEIGH_VAR_PROXY_DELAY, "proxy_delay", neigh_proc_dointvec_userhz_jiffies},
        {NEIGH_VAR_LOCKTIME, "locktime", neigh_proc_dointvec_userhz_jiffies},
        {NEIGH_VAR_QUEUE_LEN, "unres_qlen", neigh_proc_dointvec_unres_qlen},
        {NEIGH_VAR_RETRANS_TIME_MS, "retrans_time_ms", neigh_proc_dointvec_ms_jiffies},
        {NEIGH_VAR_BASE_REACHABLE_TIME_MS, "base_reachable_time_ms", neigh_proc_dointvec_ms_jiffies},
        {NEIGH_VAR_GC_INTERVAL, "gc_interval", proc_dointvec_jiffies},
        {NEIGH_VAR_GC_THRESH1, "gc_thresh1", proc_dointvec_minmax},
        {NEIGH_VAR_GC_THRESH2, "gc_thresh2", proc_dointvec_minmax},
        {NEIGH_VAR_GC_THRESH3, "gc_thresh3", proc_dointvec_minmax},
    };
    for (const row &r : rows) {
        v[r.index].procname = r.name;
        v[r.index].maxlen = sizeof(int);
        v[r.index].mode = 0644;
        v[r.index].proc_handler = r.handler;
    }
}

} // namespace

extern "C" {

int neigh_proc_dointvec(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_proc_dointvec_jiffies(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_proc_dointvec_ms_jiffies(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                                   loff_t *ppos)
{
    int ret = proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p, proc_handler *handler)
{
    struct neigh_sysctl_table *t = (struct neigh_sysctl_table *)kzalloc(sizeof(*t), GFP_KERNEL_CTX);
    if (!t)
        return -ENOBUFS;
    neigh_sysctl_fill_template(t->neigh_vars);
    for (int i = 0; i < NEIGH_VAR_DATA_MAX; i++) {
        t->neigh_vars[i].data = &p->data[i];
        t->neigh_vars[i].extra1 = dev;
        t->neigh_vars[i].extra2 = p;
    }
    t->neigh_vars[NEIGH_VAR_QUEUE_LEN].data = &p->data[NEIGH_VAR_QUEUE_LEN_BYTES];
    t->neigh_vars[NEIGH_VAR_RETRANS_TIME_MS].data = &p->data[NEIGH_VAR_RETRANS_TIME];
    t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME_MS].data = &p->data[NEIGH_VAR_BASE_REACHABLE_TIME];
    for (int i = NEIGH_VAR_QUEUE_LEN; i <= NEIGH_VAR_BASE_REACHABLE_TIME_MS; i++) {
        t->neigh_vars[i].extra1 = dev;
        t->neigh_vars[i].extra2 = p;
    }
    const char *dev_name_source;
    if (dev) {
        dev_name_source = dev->name;
        // A device directory ends after the value entries.
        t->neigh_vars[NEIGH_VAR_GC_INTERVAL] = ctl_table{};
    } else {
        struct neigh_table *tbl = p->tbl;
        dev_name_source = "default";
        t->neigh_vars[NEIGH_VAR_GC_INTERVAL].data = &tbl->gc_interval;
        t->neigh_vars[NEIGH_VAR_GC_THRESH1].data = &tbl->gc_thresh1;
        t->neigh_vars[NEIGH_VAR_GC_THRESH2].data = &tbl->gc_thresh2;
        t->neigh_vars[NEIGH_VAR_GC_THRESH3].data = &tbl->gc_thresh3;
        for (int i = NEIGH_VAR_GC_THRESH1; i <= NEIGH_VAR_GC_THRESH3; i++) {
            t->neigh_vars[i].extra1 = (void *)&neigh_int_zero;
            t->neigh_vars[i].extra2 = (void *)&neigh_int_max;
        }
    }
    if (handler) {
        t->neigh_vars[NEIGH_VAR_RETRANS_TIME].proc_handler = handler;
        t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = handler;
        t->neigh_vars[NEIGH_VAR_RETRANS_TIME_MS].proc_handler = handler;
        t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME_MS].proc_handler = handler;
    }
    struct net *net = p->net ? p->net : &init_net;
    // Unprivileged namespaces see no values.
    if (net->user_ns != &init_user_ns)
        t->neigh_vars[0].procname = nullptr;
    const char *p_name;
    switch (p->tbl ? p->tbl->family : AF_INET) {
    case AF_INET:
        p_name = "ipv4";
        break;
    case AF_INET6:
        p_name = "ipv6";
        break;
    default:
        BUG();
    }
    char neigh_path[44];
    snprintf(neigh_path, sizeof(neigh_path), "net/%s/neigh/%s", p_name, dev_name_source);
    t->sysctl_header = register_net_sysctl(net, neigh_path, t->neigh_vars);
    if (!t->sysctl_header) {
        kfree(t);
        return -ENOBUFS;
    }
    p->sysctl_table = (struct ctl_table_header *)t;
    return 0;
}

void neigh_sysctl_unregister(struct neigh_parms *p)
{
    if (p->sysctl_table) {
        struct neigh_sysctl_table *t = (struct neigh_sysctl_table *)p->sysctl_table;
        p->sysctl_table = nullptr;
        unregister_net_sysctl_table(t->sysctl_header);
        kfree(t);
    }
}

} // extern "C"
