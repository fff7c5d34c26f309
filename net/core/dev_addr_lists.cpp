// Hardware address lists of a device: its own addresses (`dev_addrs`, whose
// first element is `dev_addr`), the unicast filter list and the multicast
// list.  Elements are reference counted; `sync_cnt` and `synced` pair an
// element of an upper device's list with its copy on a lower device.
//
// The unicast and multicast lists change under the device's
// `addr_list_lock` (bottom halves off), `dev_addrs` under the RTNL.
// Readers walk under RCU; elements go after a grace period.
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/rculist.h>
#include <tovix/rtnetlink.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "dev_internal.h"

namespace {

void ha_rcu_free(struct rcu_head *head)
{
    kfree(container_of(head, struct netdev_hw_addr, callback_head));
}

int __hw_addr_create_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
                        unsigned char addr_type, bool global, bool sync)
{
    size_t alloc_size = sizeof(struct netdev_hw_addr);
    if (alloc_size < 64)
        alloc_size = 64;
    struct netdev_hw_addr *ha = (struct netdev_hw_addr *)kmalloc(alloc_size, GFP_ATOMIC_CTX);
    if (!ha)
        return -ENOMEM;
    memset(ha->addr, 0, sizeof(ha->addr));
    memcpy(ha->addr, addr, (size_t)addr_len);
    ha->type = addr_type;
    ha->refcount = 1;
    ha->global_use = global;
    ha->synced = sync ? 1 : 0;
    ha->sync_cnt = 0;
    list_add_tail_rcu(&ha->list, &list->list);
    list->count++;
    return 0;
}

int __hw_addr_add_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
                     unsigned char addr_type, bool global, bool sync, int sync_count)
{
    if (addr_len > 32)
        return -EINVAL;
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (!memcmp(ha->addr, addr, (size_t)addr_len) && ha->type == addr_type) {
            if (global) {
                if (ha->global_use)
                    return 0;
                ha->global_use = true;
            }
            if (sync) {
                if (ha->synced && sync_count)
                    return -EEXIST;
                ha->synced++;
            }
            ha->refcount++;
            return 0;
        }
    }
    return __hw_addr_create_ex(list, addr, addr_len, addr_type, global, sync);
}

int __hw_addr_add(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
                  unsigned char addr_type)
{
    return __hw_addr_add_ex(list, addr, addr_len, addr_type, false, false, 0);
}

int __hw_addr_del_entry(struct netdev_hw_addr_list *list, struct netdev_hw_addr *ha, bool global, bool sync)
{
    if (global && !ha->global_use)
        return -ENOENT;
    if (sync && !ha->synced)
        return -ENOENT;
    if (global)
        ha->global_use = false;
    if (sync)
        ha->synced--;
    if (--ha->refcount)
        return 0;
    list_del_rcu(&ha->list);
    call_rcu(&ha->callback_head, ha_rcu_free);
    list->count--;
    return 0;
}

int __hw_addr_del_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
                     unsigned char addr_type, bool global, bool sync)
{
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (!memcmp(ha->addr, addr, (size_t)addr_len) && (ha->type == addr_type || !addr_type))
            return __hw_addr_del_entry(list, ha, global, sync);
    }
    return -ENOENT;
}

int __hw_addr_del(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
                  unsigned char addr_type)
{
    return __hw_addr_del_ex(list, addr, addr_len, addr_type, false, false);
}

int __hw_addr_sync_one(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr *ha, int addr_len)
{
    int err = __hw_addr_add_ex(to_list, ha->addr, addr_len, ha->type, false, true, ha->sync_cnt);
    if (err && err != -EEXIST)
        return err;
    if (!err) {
        ha->sync_cnt++;
        ha->refcount++;
    }
    return 0;
}

void __hw_addr_unsync_one(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
                          struct netdev_hw_addr *ha, int addr_len)
{
    int err = __hw_addr_del_ex(to_list, ha->addr, addr_len, ha->type, false, true);
    if (err)
        return;
    ha->sync_cnt--;
    __hw_addr_del_entry(from_list, ha, false, true);
}

} // namespace

extern "C" {

void __hw_addr_init(struct netdev_hw_addr_list *list)
{
    INIT_LIST_HEAD(&list->list);
    list->count = 0;
}

void __hw_addr_flush(struct netdev_hw_addr_list *list)
{
    struct netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        list_del_rcu(&ha->list);
        call_rcu(&ha->callback_head, ha_rcu_free);
    }
    list->count = 0;
}

int __hw_addr_sync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list, int addr_len)
{
    int err = 0;
    struct netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
        if (!ha->sync_cnt) {
            err = __hw_addr_sync_one(to_list, ha, addr_len);
            if (err)
                break;
        } else if (ha->refcount == 1) {
            __hw_addr_unsync_one(to_list, from_list, ha, addr_len);
        }
    }
    return err;
}

int __hw_addr_sync_multiple(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
                            int addr_len)
{
    int err = 0;
    struct netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
        if (ha->sync_cnt == ha->refcount) {
            __hw_addr_unsync_one(to_list, from_list, ha, addr_len);
        } else {
            err = __hw_addr_sync_one(to_list, ha, addr_len);
            if (err)
                break;
        }
    }
    return err;
}

void __hw_addr_unsync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list, int addr_len)
{
    struct netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from_list->list, list)
        if (ha->sync_cnt)
            __hw_addr_unsync_one(to_list, from_list, ha, addr_len);
}

int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
                       int (*sync)(struct net_device *, const unsigned char *),
                       int (*unsync)(struct net_device *, const unsigned char *))
{
    struct netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (!ha->sync_cnt || ha->refcount != 1)
            continue;
        if (unsync && unsync(dev, ha->addr))
            continue;
        ha->sync_cnt--;
        __hw_addr_del_entry(list, ha, false, false);
    }
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (ha->sync_cnt)
            continue;
        int err = sync(dev, ha->addr);
        if (err)
            return err;
        ha->sync_cnt++;
        ha->refcount++;
    }
    return 0;
}

void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
                          int (*unsync)(struct net_device *, const unsigned char *))
{
    struct netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (!ha->sync_cnt)
            continue;
        if (unsync && unsync(dev, ha->addr))
            continue;
        ha->sync_cnt--;
        __hw_addr_del_entry(list, ha, false, false);
    }
}

// ---- The device's own addresses.

void dev_addr_flush(struct net_device *dev)
{
    __hw_addr_flush(&dev->dev_addrs);
    dev->dev_addr = nullptr;
}

int dev_addr_init(struct net_device *dev)
{
    unsigned char addr[32];
    __hw_addr_init(&dev->dev_addrs);
    memset(addr, 0, sizeof(addr));
    int err = __hw_addr_add(&dev->dev_addrs, addr, sizeof(addr), NETDEV_HW_ADDR_T_LAN);
    if (!err) {
        struct netdev_hw_addr *ha = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list);
        dev->dev_addr = ha->addr;
    }
    return err;
}

int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
    NETDEV_ASSERT_RTNL();
    int err = __hw_addr_add(&dev->dev_addrs, addr, dev->addr_len, addr_type);
    if (!err)
        call_netdevice_notifiers(NETDEV_EVT_CHANGEADDR, dev);
    return err;
}

int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
    NETDEV_ASSERT_RTNL();
    struct netdev_hw_addr *ha = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list);
    if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == addr_type && ha->refcount == 1)
        return -ENOENT;
    int err = __hw_addr_del(&dev->dev_addrs, addr, dev->addr_len, addr_type);
    if (!err)
        call_netdevice_notifiers(NETDEV_EVT_CHANGEADDR, dev);
    return err;
}

} // extern "C"

// ---- Unicast and multicast lists.

namespace {

void addr_lock_bh(struct net_device *dev)
{
    local_bh_disable();
    spin_lock(&dev->addr_list_lock);
}

void addr_unlock_bh(struct net_device *dev)
{
    spin_unlock(&dev->addr_list_lock);
    local_bh_enable();
}

int list_add_locked(struct net_device *dev, struct netdev_hw_addr_list *list, const unsigned char *addr,
                    unsigned char type, bool global)
{
    addr_lock_bh(dev);
    int err = __hw_addr_add_ex(list, addr, dev->addr_len, type, global, false, 0);
    if (!err)
        __dev_set_rx_mode(dev);
    addr_unlock_bh(dev);
    return err;
}

int list_del_locked(struct net_device *dev, struct netdev_hw_addr_list *list, const unsigned char *addr,
                    unsigned char type, bool global)
{
    addr_lock_bh(dev);
    int err = __hw_addr_del_ex(list, addr, dev->addr_len, type, global, false);
    if (!err)
        __dev_set_rx_mode(dev);
    addr_unlock_bh(dev);
    return err;
}

int list_add_excl(struct net_device *dev, struct netdev_hw_addr_list *list, const unsigned char *addr,
                  unsigned char type)
{
    addr_lock_bh(dev);
    struct netdev_hw_addr *ha;
    int err;
    list_for_each_entry(ha, &list->list, list) {
        if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == type) {
            err = -EEXIST;
            goto out;
        }
    }
    err = __hw_addr_create_ex(list, addr, dev->addr_len, type, true, false);
    if (!err)
        __dev_set_rx_mode(dev);
out:
    addr_unlock_bh(dev);
    return err;
}

template <typename Sync>
int list_sync(struct net_device *to, struct net_device *from, struct netdev_hw_addr_list *to_list,
              struct netdev_hw_addr_list *from_list, Sync &&sync)
{
    if (to->addr_len != from->addr_len)
        return -EINVAL;
    spin_lock(&to->addr_list_lock);
    int err = sync(to_list, from_list, to->addr_len);
    if (!err)
        __dev_set_rx_mode(to);
    spin_unlock(&to->addr_list_lock);
    return err;
}

void list_unsync(struct net_device *to, struct net_device *from, struct netdev_hw_addr_list *to_list,
                 struct netdev_hw_addr_list *from_list)
{
    if (to->addr_len != from->addr_len)
        return;
    addr_lock_bh(from);
    spin_lock(&to->addr_list_lock);
    __hw_addr_unsync(to_list, from_list, to->addr_len);
    __dev_set_rx_mode(to);
    spin_unlock(&to->addr_list_lock);
    addr_unlock_bh(from);
}

void list_flush(struct net_device *dev, struct netdev_hw_addr_list *list)
{
    addr_lock_bh(dev);
    __hw_addr_flush(list);
    addr_unlock_bh(dev);
}

} // namespace

extern "C" {

void dev_uc_init(struct net_device *dev) { __hw_addr_init(&dev->uc); }
void dev_mc_init(struct net_device *dev) { __hw_addr_init(&dev->mc); }

int dev_uc_add(struct net_device *dev, const unsigned char *addr)
{
    return list_add_locked(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}
int dev_uc_del(struct net_device *dev, const unsigned char *addr)
{
    return list_del_locked(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}
int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr)
{
    return list_add_excl(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST);
}
int dev_mc_add(struct net_device *dev, const unsigned char *addr)
{
    return list_add_locked(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false);
}
int dev_mc_add_global(struct net_device *dev, const unsigned char *addr)
{
    return list_add_locked(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}
int dev_mc_del(struct net_device *dev, const unsigned char *addr)
{
    return list_del_locked(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false);
}
int dev_mc_del_global(struct net_device *dev, const unsigned char *addr)
{
    return list_del_locked(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}
int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr)
{
    return list_add_excl(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST);
}
void dev_uc_flush(struct net_device *dev) { list_flush(dev, &dev->uc); }
void dev_mc_flush(struct net_device *dev) { list_flush(dev, &dev->mc); }

int dev_uc_sync(struct net_device *to, struct net_device *from)
{
    return list_sync(to, from, &to->uc, &from->uc, __hw_addr_sync);
}
int dev_uc_sync_multiple(struct net_device *to, struct net_device *from)
{
    return list_sync(to, from, &to->uc, &from->uc, __hw_addr_sync_multiple);
}
void dev_uc_unsync(struct net_device *to, struct net_device *from) { list_unsync(to, from, &to->uc, &from->uc); }
int dev_mc_sync(struct net_device *to, struct net_device *from)
{
    return list_sync(to, from, &to->mc, &from->mc, __hw_addr_sync);
}
int dev_mc_sync_multiple(struct net_device *to, struct net_device *from)
{
    return list_sync(to, from, &to->mc, &from->mc, __hw_addr_sync_multiple);
}
void dev_mc_unsync(struct net_device *to, struct net_device *from) { list_unsync(to, from, &to->mc, &from->mc); }

} // extern "C"
