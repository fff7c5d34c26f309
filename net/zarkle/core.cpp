// The hook lists and their traversal, the per-family support tables, the
// tracking pointers outside code fills, and skb_make_writable.
//
// Traversals run under the RCU read lock in any context and never sleep;
// registration sleeps on the hook mutex.  A list's static switch counts
// its hooks, so the inline gate at each call site goes from a no-op to a
// jump only on the first registration and back on the last removal.
#include <tovix/zarkle.h>

#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/netdevice.h>
#include <tovix/rculist.h>
#include <tovix/skbuff.h>

#include "zarkle_internal.h"

extern "C" {

struct list_head zk_hooks[ZKPROTO_NUMPROTO][ZK_MAX_HOOKS];
struct static_key zk_hooks_needed[ZKPROTO_NUMPROTO][ZK_MAX_HOOKS];
const struct zk_afinfo *zk_afinfo[ZKPROTO_NUMPROTO];
const struct zk_ipv6_ops *zk_ipv6_ops;
void (*ip_ct_attach)(struct sk_buff *nskb, const struct sk_buff *skb);
void (*zk_ct_destroy)(struct zk_conntrack *ct);
void (*zk_nat_decode_session_hook)(struct sk_buff *skb, struct flowi *fl);

EXPORT_SYMBOL(zk_hooks);
EXPORT_SYMBOL(zk_hooks_needed);
EXPORT_SYMBOL(zk_afinfo);
EXPORT_SYMBOL(zk_ipv6_ops);
EXPORT_SYMBOL(ip_ct_attach);
EXPORT_SYMBOL(zk_ct_destroy);
EXPORT_SYMBOL(zk_nat_decode_session_hook);

} // extern "C"

namespace {

DEFINE_MUTEX(zk_hook_mutex);
DEFINE_MUTEX(afinfo_mutex);

bool hook_slot_valid(const struct zk_hook_ops *ops)
{
    return ops->pf < ZKPROTO_NUMPROTO && ops->hooknum < ZK_MAX_HOOKS;
}

// Frees a dropped packet and turns its verdict into the caller's error.
int drop_result(struct sk_buff *skb, unsigned int verdict)
{
    kfree_skb(skb);
    int err = -(int)(verdict >> ZK_VERDICT_QBITS);
    return err ? err : -EPERM;
}

} // namespace

extern "C" {

int zk_register_hook(struct zk_hook_ops *ops)
{
    if (!hook_slot_valid(ops))
        return -EINVAL;
    int err = mutex_lock_interruptible(&zk_hook_mutex);
    if (err < 0)
        return err;
    struct list_head *head = &zk_hooks[ops->pf][ops->hooknum];
    struct list_head *pos = head;
    // Before the first hook of strictly greater priority: equal ones keep
    // their registration order.
    for (struct list_head *p = head->next; p != head; p = p->next) {
        if (list_entry(p, struct zk_hook_ops, list)->priority > ops->priority)
            break;
        pos = p;
    }
    list_add_rcu(&ops->list, pos);
    mutex_unlock(&zk_hook_mutex);
    static_key_slow_inc(&zk_hooks_needed[ops->pf][ops->hooknum]);
    return 0;
}
EXPORT_SYMBOL(zk_register_hook);

void zk_unregister_hook(struct zk_hook_ops *ops)
{
    mutex_lock(&zk_hook_mutex);
    list_del_rcu(&ops->list);
    mutex_unlock(&zk_hook_mutex);
    static_key_slow_dec(&zk_hooks_needed[ops->pf][ops->hooknum]);
    synchronize_net();
}
EXPORT_SYMBOL(zk_unregister_hook);

int zk_register_hooks(struct zk_hook_ops *ops, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++) {
        int err = zk_register_hook(&ops[i]);
        if (err) {
            while (i-- > 0)
                zk_unregister_hook(&ops[i]);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL(zk_register_hooks);

void zk_unregister_hooks(struct zk_hook_ops *ops, unsigned int n)
{
    while (n-- > 0)
        zk_unregister_hook(&ops[n]);
}
EXPORT_SYMBOL(zk_unregister_hooks);

} // extern "C"

unsigned int zk_iterate(struct list_head *head, struct sk_buff *skb, unsigned int,
                        struct net_device *indev, struct net_device *outdev,
                        struct list_head **elemp, int (*okfn)(struct sk_buff *), int hook_thresh)
{
    for (struct list_head *p = rcu_dereference((*elemp)->next); p != head;
         p = rcu_dereference(p->next)) {
        *elemp = p;
        const struct zk_hook_ops *ops = list_entry(p, struct zk_hook_ops, list);
        if (ops->priority < hook_thresh)
            continue;
        unsigned int verdict;
        do
            verdict = ops->hook(ops, skb, indev, outdev, okfn);
        while (verdict == ZK_REPEAT);
        if (verdict != ZK_ACCEPT)
            return verdict;
    }
    return ZK_ACCEPT;
}

// Acts on a verdict other than accept for a packet the hooks have seen
// up to *elemp; continues the walk where a queue failure lets it.  The
// result is the one zk_hook_slow gives.
int zk_finish_verdict(unsigned int verdict, struct list_head **elemp, struct sk_buff *skb, u8 pf,
                      unsigned int hook, struct net_device *indev, struct net_device *outdev,
                      int (*okfn)(struct sk_buff *), int hook_thresh)
{
    struct list_head *head = &zk_hooks[pf][hook];
    for (;;) {
        if (verdict == ZK_ACCEPT || verdict == ZK_STOP)
            return 1;
        switch (verdict & ZK_VERDICT_MASK) {
        case ZK_DROP:
            return drop_result(skb, verdict);
        case ZK_QUEUE: {
            int err = zk_queue(skb, *elemp, pf, hook, indev, outdev, okfn,
                               verdict >> ZK_VERDICT_QBITS);
            if (err == -ECANCELED ||
                (err == -ESRCH && (verdict & ZK_VERDICT_FLAG_QUEUE_BYPASS))) {
                verdict = zk_iterate(head, skb, hook, indev, outdev, elemp, okfn, hook_thresh);
                continue;
            }
            if (err < 0)
                kfree_skb(skb);
            return 0;
        }
        default: // stolen, or a code the framework does not know
            return 0;
        }
    }
}

extern "C" {

int zk_hook_slow(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *indev,
                 struct net_device *outdev, int (*okfn)(struct sk_buff *), int hook_thresh)
{
    rcu_read_lock();
    struct list_head *head = &zk_hooks[pf][hook];
    struct list_head *elem = head;
    unsigned int verdict = zk_iterate(head, skb, hook, indev, outdev, &elem, okfn, hook_thresh);
    // Every hook accepted, as on nearly every packet: nothing to act on.
    int ret = verdict == ZK_ACCEPT ? 1
                                   : zk_finish_verdict(verdict, &elem, skb, pf, hook, indev, outdev, okfn, hook_thresh);
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL(zk_hook_slow);

int zk_register_afinfo(const struct zk_afinfo *afinfo)
{
    if (afinfo->family >= ZKPROTO_NUMPROTO)
        return -EINVAL;
    int err = mutex_lock_interruptible(&afinfo_mutex);
    if (err < 0)
        return err;
    rcu_assign_pointer(zk_afinfo[afinfo->family], afinfo);
    mutex_unlock(&afinfo_mutex);
    return 0;
}
EXPORT_SYMBOL(zk_register_afinfo);

void zk_unregister_afinfo(const struct zk_afinfo *afinfo)
{
    mutex_lock(&afinfo_mutex);
    RCU_INIT_POINTER(zk_afinfo[afinfo->family], nullptr);
    mutex_unlock(&afinfo_mutex);
    synchronize_rcu();
}
EXPORT_SYMBOL(zk_unregister_afinfo);

void zk_ct_attach(struct sk_buff *nskb, const struct sk_buff *skb)
{
    if (!skb->zkct)
        return;
    rcu_read_lock();
    void (*attach)(struct sk_buff *, const struct sk_buff *) = rcu_dereference(ip_ct_attach);
    if (attach)
        attach(nskb, skb);
    rcu_read_unlock();
}
EXPORT_SYMBOL(zk_ct_attach);

void zk_conntrack_destroy(struct zk_conntrack *ct)
{
    rcu_read_lock();
    void (*destroy)(struct zk_conntrack *) = rcu_dereference(zk_ct_destroy);
    // Tracking state exists only while a tracker is loaded, and a tracker
    // installs its destructor before it attaches any.
    BUG_ON(!destroy);
    destroy(ct);
    rcu_read_unlock();
}
EXPORT_SYMBOL(zk_conntrack_destroy);

int skb_make_writable(struct sk_buff *skb, unsigned int writable_len)
{
    if (writable_len > skb->len)
        return 0;
    if (!skb_cloned(skb)) {
        if (writable_len <= skb_headlen(skb))
            return 1;
    } else if (skb_clone_writable(skb, writable_len)) {
        return 1;
    }
    unsigned int pull = writable_len <= skb_headlen(skb) ? 0 : writable_len - skb_headlen(skb);
    return !!__pskb_pull_tail(skb, (int)pull);
}
EXPORT_SYMBOL(skb_make_writable);

} // extern "C"

void zk_hooks_init(void)
{
    for (auto &family : zk_hooks)
        for (auto &head : family)
            INIT_LIST_HEAD(&head);
}
