// Interface labels, cached by interface index: the SID the policy's netif
// contexts give a device's name, asked for by every checked packet.  An
// entry goes when its device goes down (the index may come back as
// another device) and all go when the policy changes.
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/notifier.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>

#include "include/avc.h"
#include "include/netif.h"
#include "include/security.h"
#include "include/setovix.h"

namespace {

constexpr unsigned int STX_NETIF_HASH_SIZE = 64;
constexpr unsigned int STX_NETIF_HASH_MAX = 1024;

struct stx_netif {
    struct list_head list;
    struct netif_security_struct nsec;
    struct callback_head rcu_head;
};

u32 stx_netif_total;
struct list_head stx_netif_hash[STX_NETIF_HASH_SIZE];
DEFINE_SPINLOCK(stx_netif_lock);

unsigned int stx_netif_hashfn(int ifindex) { return (unsigned int)ifindex & (STX_NETIF_HASH_SIZE - 1); }

struct stx_netif *stx_netif_find(int ifindex)
{
    struct stx_netif *netif;
    list_for_each_entry_rcu(netif, &stx_netif_hash[stx_netif_hashfn(ifindex)], list)
        if (netif->nsec.ifindex == ifindex)
            return netif;
    return nullptr;
}

// Caller holds the lock.
int stx_netif_insert(struct stx_netif *netif)
{
    if (stx_netif_total >= STX_NETIF_HASH_MAX)
        return -ENOSPC;
    list_add_rcu(&netif->list, &stx_netif_hash[stx_netif_hashfn(netif->nsec.ifindex)]);
    stx_netif_total++;
    return 0;
}

// Caller holds the lock.
void stx_netif_destroy(struct stx_netif *netif)
{
    list_del_rcu(&netif->list);
    stx_netif_total--;
    kfree_rcu(netif, rcu_head);
}

int stx_netif_sid_slow(int ifindex, u32 *sid)
{
    // The device is looked up before the lock: the name is what the
    // policy labels, and the index may be stale by now.
    struct net_device *dev = dev_get_by_index(&init_net, ifindex);
    if (!dev) {
        pr_warn("SETovix: failure in stx_netif_sid_slow(), invalid network interface (%d)\n", ifindex);
        return -ENOENT;
    }
    int ret;
    struct stx_netif *fresh = nullptr;
    spin_lock_bh(&stx_netif_lock);
    struct stx_netif *netif = stx_netif_find(ifindex);
    if (netif) {
        *sid = netif->nsec.sid;
        ret = 0;
        goto out;
    }
    ret = -ENOMEM;
    fresh = static_cast<struct stx_netif *>(kzalloc(sizeof(*fresh), GFP_ATOMIC_CTX));
    if (!fresh)
        goto out;
    ret = security_netif_sid(dev->name, &fresh->nsec.sid);
    if (ret)
        goto out;
    fresh->nsec.ifindex = ifindex;
    ret = stx_netif_insert(fresh);
    if (ret)
        goto out;
    *sid = fresh->nsec.sid;
    fresh = nullptr;
out:
    spin_unlock_bh(&stx_netif_lock);
    dev_put(dev);
    if (ret) {
        pr_warn("SETovix: failure in stx_netif_sid_slow(), unable to determine network interface label (%d)\n",
                ifindex);
        kfree(fresh);
    }
    return ret;
}

int stx_netif_avc_callback(u32 event)
{
    if (event != AVC_CALLBACK_RESET)
        return 0;
    spin_lock_bh(&stx_netif_lock);
    for (unsigned int idx = 0; idx < STX_NETIF_HASH_SIZE; idx++) {
        struct stx_netif *netif, *tmp;
        list_for_each_entry_safe(netif, tmp, &stx_netif_hash[idx], list)
            stx_netif_destroy(netif);
    }
    spin_unlock_bh(&stx_netif_lock);
    synchronize_net();
    return 0;
}

int stx_netif_netdev_notifier_cb(struct notifier_block *self, unsigned long event, void *ptr)
{
    (void)self;
    struct net_device *dev = netdev_notifier_info_to_dev(static_cast<struct netdev_notifier_info *>(ptr));
    if (!net_eq(dev_net(dev), &init_net) || event != NETDEV_EVT_DOWN)
        return NOTIFY_DONE;
    rcu_read_lock();
    spin_lock_bh(&stx_netif_lock);
    struct stx_netif *netif = stx_netif_find(dev->ifindex);
    if (netif)
        stx_netif_destroy(netif);
    spin_unlock_bh(&stx_netif_lock);
    rcu_read_unlock();
    return NOTIFY_DONE;
}

struct notifier_block stx_netif_netdev_notifier = {
    .notifier_call = stx_netif_netdev_notifier_cb,
    .next = nullptr,
    .priority = 0,
};

int stx_netif_init(void)
{
    if (!setovix_enabled)
        return 0;
    for (unsigned int idx = 0; idx < STX_NETIF_HASH_SIZE; idx++)
        INIT_LIST_HEAD(&stx_netif_hash[idx]);
    register_netdevice_notifier(&stx_netif_netdev_notifier);
    int ret = avc_add_callback(stx_netif_avc_callback, AVC_CALLBACK_RESET);
    if (ret)
        panic("avc_add_callback() failed, error %d\n", ret);
    return 0;
}

} // namespace

device_initcall(stx_netif_init);

int stx_netif_sid(int ifindex, u32 *sid)
{
    rcu_read_lock();
    struct stx_netif *netif = stx_netif_find(ifindex);
    if (netif) {
        *sid = netif->nsec.sid;
        rcu_read_unlock();
        return 0;
    }
    rcu_read_unlock();
    return stx_netif_sid_slow(ifindex, sid);
}

int stx_netif_cached(int ifindex)
{
    rcu_read_lock();
    int found = stx_netif_find(ifindex) != nullptr;
    rcu_read_unlock();
    return found;
}

int stx_netif_count(void)
{
    spin_lock_bh(&stx_netif_lock);
    int total = (int)stx_netif_total;
    spin_unlock_bh(&stx_netif_lock);
    return total;
}
