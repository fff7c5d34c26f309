// Destination cache entries: allocation against the family's limit,
// release and destruction with child chains, the garbage list of dead
// entries that are still held and the work that collects them, metrics
// copy-on-write, and moving dead entries off a device that goes away.
//
// The garbage list is filled from any context under its spinlock (bottom
// halves off); the collection work and the device notifier detach it in
// one step and keep the entries they cannot free yet on the busy list,
// which only the holder of dst_gc_mutex touches.
#include <tovix/bug.h>
#include <tovix/dst.h>
#include <tovix/init.h>
#include <tovix/mutex.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netevent.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>

extern "C" {

const u32 dst_default_metrics[RTAX_MAX] __attribute__((aligned(8))) = {};

struct dst_garbage_state dst_garbage = {
    __SPIN_LOCK_UNLOCKED(dst_garbage.lock),
    nullptr,
    DST_GC_MAX,
    0,
};

// Dead entries the collection work found still held.
static struct dst_entry *dst_busy_list;
static DEFINE_MUTEX(dst_gc_mutex);

struct delayed_work dst_gc_work;

int dst_discard(struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

int dst_discard_sk(struct sock *, struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
                unsigned short flags)
{
    if (ops->gc && dst_entries_get_fast(ops) > (int)ops->gc_thresh) {
        if (ops->gc(ops))
            return nullptr;
    }
    struct dst_entry *dst = (struct dst_entry *)kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC_CTX);
    if (!dst)
        return nullptr;
    dst->callback_head = {};
    dst->child = nullptr;
    dst->dev = dev;
    if (dev)
        dev_hold(dev);
    dst->ops = ops;
    dst_init_metrics(dst, dst_default_metrics, true);
    dst->expires = 0;
    dst->path = dst;
    dst->from = nullptr;
    dst->xfrm = nullptr;
    dst->input = dst_discard;
    dst->output = dst_discard_sk;
    dst->error = 0;
    dst->obsolete = (short)initial_obsolete;
    dst->header_len = 0;
    dst->trailer_len = 0;
    dst->tclassid = 0;
    atomic_set(&dst->__refcnt, initial_ref);
    dst->__use = 0;
    dst->lastuse = jiffies;
    dst->flags = flags;
    dst->pending_confirm = 0;
    dst->next = nullptr;
    if (!(flags & DST_NOCOUNT))
        dst_entries_add(ops, 1);
    return dst;
}

// Dead: packets that still reach the entry through a device that is not
// up go nowhere.  The caller holds the garbage lock or dst_gc_mutex.
static void dst_mark_dead(struct dst_entry *dst)
{
    if (!dst->dev || !(dst->dev->flags & IFF_UP)) {
        dst->input = dst_discard;
        dst->output = dst_discard_sk;
    }
    dst->obsolete = DST_OBSOLETE_DEAD;
}

void __dst_free(struct dst_entry *dst)
{
    spin_lock_bh(&dst_garbage.lock);
    dst_mark_dead(dst);
    dst->next = dst_garbage.list;
    dst_garbage.list = dst;
    // New dead entries: collect soon, whatever the work had backed off to.
    if (dst_garbage.timer_inc > DST_GC_INC) {
        dst_garbage.timer_inc = DST_GC_INC;
        dst_garbage.timer_expires = DST_GC_MIN;
        mod_delayed_work(system_wq, &dst_gc_work, dst_garbage.timer_expires);
    }
    spin_unlock_bh(&dst_garbage.lock);
}

struct dst_entry *dst_destroy(struct dst_entry *dst)
{
    for (;;) {
        struct dst_entry *child = dst->child;
        if (!(dst->flags & DST_NOCOUNT))
            dst_entries_add(dst->ops, -1);
        if (dst->ops->destroy)
            dst->ops->destroy(dst);
        if (dst->dev)
            dev_put(dst->dev);
        kmem_cache_free(dst->ops->kmem_cachep, dst);

        dst = child;
        if (!dst)
            return nullptr;
        bool nohash = dst->flags & DST_NOHASH;
        if (atomic_dec_and_test(&dst->__refcnt)) {
            // A child without a hash of its own died with its parent; one
            // in a protocol's hash lives on there.
            if (nohash)
                continue;
            return nullptr;
        }
        return nohash ? dst : nullptr;
    }
}

static void dst_destroy_rcu(struct callback_head *head)
{
    struct dst_entry *dst = container_of(head, struct dst_entry, callback_head);
    dst = dst_destroy(dst);
    if (dst)
        __dst_free(dst);
}

void dst_release(struct dst_entry *dst)
{
    if (!dst)
        return;
    unsigned short flags = dst->flags;
    int newrefcnt = atomic_sub_return(1, &dst->__refcnt);
    WARN_ON(newrefcnt < 0);
    if (!newrefcnt && (flags & DST_NOCACHE))
        call_rcu(&dst->callback_head, dst_destroy_rcu);
}

// ---- the collection work

void dst_gc_task(struct work_struct *)
{
    int delayed = 0;
    int work_performed = 0;
    struct dst_entry *kept = nullptr;
    struct dst_entry **tail = &kept;

    mutex_lock(&dst_gc_mutex);
    struct dst_entry *next = dst_busy_list;
    for (;;) {
        struct dst_entry *dst;
        while ((dst = next)) {
            next = dst->next;
            cond_resched();
            if (atomic_read(&dst->__refcnt)) {
                *tail = dst;
                tail = &dst->next;
                delayed++;
                continue;
            }
            work_performed++;
            dst = dst_destroy(dst);
            if (dst) {
                // A held child of a destroyed chain: dead now, looked at
                // again right away.
                if (dst->obsolete > 0)
                    continue;
                spin_lock_bh(&dst_garbage.lock);
                dst_mark_dead(dst);
                spin_unlock_bh(&dst_garbage.lock);
                dst->next = next;
                next = dst;
            }
        }
        spin_lock_bh(&dst_garbage.lock);
        next = dst_garbage.list;
        if (!next)
            break; // keeps the lock
        dst_garbage.list = nullptr;
        spin_unlock_bh(&dst_garbage.lock);
    }
    *tail = nullptr;
    dst_busy_list = kept;

    if (!kept) {
        dst_garbage.timer_inc = DST_GC_MAX;
    } else {
        // Nothing to free for a while: back off by half a second a pass.
        if (work_performed <= delayed / 10) {
            dst_garbage.timer_expires += dst_garbage.timer_inc;
            if (dst_garbage.timer_expires > DST_GC_MAX)
                dst_garbage.timer_expires = DST_GC_MAX;
            dst_garbage.timer_inc += DST_GC_INC;
        } else {
            dst_garbage.timer_inc = DST_GC_INC;
            dst_garbage.timer_expires = DST_GC_MIN;
        }
        unsigned long expires = dst_garbage.timer_expires;
        if (expires > 4 * HZ)
            expires = round_jiffies_relative(expires);
        schedule_delayed_work(&dst_gc_work, expires);
    }
    spin_unlock_bh(&dst_garbage.lock);
    mutex_unlock(&dst_gc_mutex);
}

// ---- metrics

u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old)
{
    u32 *p = (u32 *)kmalloc(sizeof(u32) * RTAX_MAX, GFP_ATOMIC_CTX);
    if (!p)
        return nullptr;
    memcpy(p, dst_metrics_block(old), sizeof(u32) * RTAX_MAX);
    unsigned long expected = old;
    if (__atomic_compare_exchange_n(&dst->_metrics, &expected, (unsigned long)p, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return p;
    // Another writer installed its block first: use that one.
    kfree(p);
    if (expected & DST_METRICS_READ_ONLY)
        return nullptr;
    return dst_metrics_block(expected);
}

void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old)
{
    unsigned long expected = old;
    unsigned long ro = (unsigned long)dst_default_metrics | DST_METRICS_READ_ONLY;
    if (__atomic_compare_exchange_n(&dst->_metrics, &expected, ro, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        kfree(dst_metrics_block(old));
}

// ---- packets

void __skb_dst_set_noref(struct sk_buff *skb, struct dst_entry *dst, bool force)
{
    if ((dst->flags & DST_NOCACHE) && !force) {
        dst_hold(dst);
        skb_dst_set(skb, dst);
    } else {
        skb_dst_set_noref_raw(skb, dst);
    }
}

// ---- netevents

static ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);

int register_netevent_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}

int unregister_netevent_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}

int call_netevent_notifiers(unsigned long val, void *v)
{
    return atomic_notifier_call_chain(&netevent_notif_chain, val, v);
}

// ---- devices going down or away

// A dead entry may be held for long after its device leaves: on the way
// down it stops passing packets, and at the final unregistration it moves
// to the namespace's loopback device so the device's last reference can
// go.
static void dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
    if (dst->ops->ifdown)
        dst->ops->ifdown(dst, dev, unregister);
    if (dev != dst->dev)
        return;
    if (!unregister) {
        dst->input = dst_discard;
        dst->output = dst_discard_sk;
    } else {
        struct net_device *lo = dev_net(dev)->loopback_dev;
        // Loopback itself leaving (its namespace going away) has nowhere
        // to move to; its holders are the namespace's own.
        if (!lo || lo == dev)
            return;
        dst->dev = lo;
        dev_hold(lo);
        dev_put(dev);
    }
}

static int dst_dev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    if (event != NETDEV_EVT_DOWN && event != NETDEV_EVT_UNREGISTER_FINAL)
        return NOTIFY_DONE;
    int unregister = event != NETDEV_EVT_DOWN;

    mutex_lock(&dst_gc_mutex);
    struct dst_entry **tail = &dst_busy_list;
    for (struct dst_entry *dst = dst_busy_list; dst; dst = dst->next) {
        dst_ifdown(dst, dev, unregister);
        tail = &dst->next;
    }
    spin_lock_bh(&dst_garbage.lock);
    struct dst_entry *dst = dst_garbage.list;
    dst_garbage.list = nullptr;
    spin_unlock_bh(&dst_garbage.lock);
    // The work runs again when its timer says so: entries moved here wait
    // on the busy list like the others.
    *tail = dst;
    for (; dst; dst = dst->next)
        dst_ifdown(dst, dev, unregister);
    mutex_unlock(&dst_gc_mutex);
    return NOTIFY_DONE;
}

static struct notifier_block dst_dev_notifier = {
    dst_dev_event,
    nullptr,
    -10,
};

static int __init dst_init(void)
{
    INIT_DELAYED_WORK(&dst_gc_work, dst_gc_task);
    register_netdevice_notifier(&dst_dev_notifier);
    return 0;
}
subsys_initcall(dst_init);

} // extern "C"
