// The single queue handler: packets a hook queues go to it with their
// hook, devices and continuation, and come back through zk_reinject with
// the verdict the handler's reader chose.
//
// Queueing runs inside a traversal (RCU read side, any context) and
// allocates without sleeping.  A queued packet holds its devices and the
// queuing hook's module until it is reinjected.
#include <tovix/zarkle.h>

#include <tovix/preempt.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/module.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>

#include "zarkle_internal.h"

namespace {

const struct zk_queue_handler *queue_handler;

} // namespace

extern "C" {

void zk_register_queue_handler(const struct zk_queue_handler *qh)
{
    if (rcu_dereference_raw(queue_handler))
        pr_warn("zarkle: a queue handler is already installed; replacing it\n");
    rcu_assign_pointer(queue_handler, qh);
}
EXPORT_SYMBOL(zk_register_queue_handler);

void zk_unregister_queue_handler(void)
{
    RCU_INIT_POINTER(queue_handler, nullptr);
    synchronize_rcu();
}
EXPORT_SYMBOL(zk_unregister_queue_handler);

bool zk_queue_entry_get_refs(struct zk_queue_entry *entry)
{
    if (entry->elem->owner && !try_module_get(entry->elem->owner))
        return false;
    if (entry->indev)
        dev_hold(entry->indev);
    if (entry->outdev)
        dev_hold(entry->outdev);
    return true;
}
EXPORT_SYMBOL(zk_queue_entry_get_refs);

void zk_queue_entry_release_refs(struct zk_queue_entry *entry)
{
    if (entry->indev)
        dev_put(entry->indev);
    if (entry->outdev)
        dev_put(entry->outdev);
    if (entry->elem->owner)
        module_put(entry->elem->owner);
}
EXPORT_SYMBOL(zk_queue_entry_release_refs);

} // extern "C"

int zk_queue(struct sk_buff *skb, struct list_head *elem, u8 pf, unsigned int hook,
             struct net_device *indev, struct net_device *outdev, int (*okfn)(struct sk_buff *),
             unsigned int queuenum)
{
    const struct zk_queue_handler *qh = rcu_dereference(queue_handler);
    if (!qh)
        return -ESRCH;
    const struct zk_afinfo *afinfo = zk_get_afinfo(pf);
    if (!afinfo)
        return -ENOENT;
    size_t size = sizeof(struct zk_queue_entry) + (size_t)afinfo->route_key_size;
    auto *entry = static_cast<struct zk_queue_entry *>(kmalloc(size, GFP_ATOMIC_CTX));
    if (!entry)
        return -ENOMEM;
    INIT_LIST_HEAD(&entry->list);
    entry->skb = skb;
    entry->id = 0;
    entry->elem = list_entry(elem, struct zk_hook_ops, list);
    entry->pf = pf;
    entry->size = (u16)size;
    entry->hook = hook;
    entry->indev = indev;
    entry->outdev = outdev;
    entry->okfn = okfn;
    if (!zk_queue_entry_get_refs(entry)) {
        kfree(entry);
        return -ECANCELED;
    }
    // The packet outlives this read-side section.
    skb_dst_force(skb);
    afinfo->saveroute(skb, entry);
    int status = qh->outfn(entry, queuenum);
    if (status < 0) {
        zk_queue_entry_release_refs(entry);
        kfree(entry);
        return status;
    }
    return 0;
}

extern "C" void zk_reinject(struct zk_queue_entry *entry, unsigned int verdict)
{
    struct sk_buff *skb = entry->skb;
    struct list_head *elem = &entry->elem->list;
    u8 pf = entry->pf;
    unsigned int hook = entry->hook;

    rcu_read_lock();
    zk_queue_entry_release_refs(entry);

    // Repeat: the walk restarts at the queuing hook itself.
    if (verdict == ZK_REPEAT) {
        elem = elem->prev;
        verdict = ZK_ACCEPT;
    }
    if (verdict == ZK_ACCEPT) {
        const struct zk_afinfo *afinfo = zk_get_afinfo(pf);
        if (!afinfo || afinfo->reroute(skb, entry) < 0)
            verdict = ZK_DROP;
    }
    if (verdict == ZK_ACCEPT)
        verdict = zk_iterate(&zk_hooks[pf][hook], skb, hook, entry->indev, entry->outdev, &elem,
                             entry->okfn, INT_MIN);

    if (verdict == ZK_ACCEPT || verdict == ZK_STOP ||
        (verdict & ZK_VERDICT_MASK) == ZK_QUEUE || (verdict & ZK_VERDICT_MASK) == ZK_DROP) {
        int ret = zk_finish_verdict(verdict, &elem, skb, pf, hook, entry->indev, entry->outdev,
                                    entry->okfn, INT_MIN);
        if (ret == 1) {
            local_bh_disable();
            entry->okfn(skb);
            local_bh_enable();
        }
    } else if ((verdict & ZK_VERDICT_MASK) != ZK_STOLEN) {
        kfree_skb(skb);
    }
    rcu_read_unlock();
    kfree(entry);
}
EXPORT_SYMBOL(zk_reinject);
