// Stacked devices: who is above and below whom, directly (`adj_list`) and
// through the whole closure (`all_adj_list`), with a path count per entry so
// that a relation produced by two paths survives the loss of one.  Direct
// links show in sysfs as "upper_<name>", "lower_<name>" and "master".
//
// Changes run under the RTNL; readers use RCU or the RTNL, and entries are
// freed after a grace period.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rtnetlink.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>

#include "dev_internal.h"

namespace {

struct netdev_adjacent *__netdev_find_adj(struct net_device *adj_dev, struct list_head *adj_list)
{
    struct netdev_adjacent *adj;
    list_for_each_entry(adj, adj_list, list)
        if (adj->dev == adj_dev)
            return adj;
    return nullptr;
}

void adj_rcu_free(struct rcu_head *head) { kfree(container_of(head, struct netdev_adjacent, rcu)); }

bool is_neighbour_list(struct net_device *dev, struct list_head *list)
{
    return list == &dev->adj_list.upper || list == &dev->adj_list.lower;
}

void link_name(char *buf, size_t n, const char *prefix, const char *name)
{
    snprintf(buf, n, "%s%s", prefix, name);
}

int __netdev_adjacent_dev_insert(struct net_device *dev, struct net_device *adj_dev, struct list_head *dev_list,
                                 void *priv, bool master)
{
    char linkname[IFNAMSIZ + 7];
    struct netdev_adjacent *adj = __netdev_find_adj(adj_dev, dev_list);
    int ret;
    if (adj) {
        adj->ref_nr++;
        return 0;
    }
    adj = (struct netdev_adjacent *)kmalloc(sizeof(*adj), GFP_KERNEL_CTX);
    if (!adj)
        return -ENOMEM;
    adj->dev = adj_dev;
    adj->master = master;
    adj->ref_nr = 1;
    adj->private_ = priv;
    dev_hold(adj_dev);

    if (is_neighbour_list(dev, dev_list)) {
        link_name(linkname, sizeof(linkname), dev_list == &dev->adj_list.upper ? "upper_" : "lower_", adj_dev->name);
        ret = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, linkname);
        if (ret)
            goto free_adj;
    }
    if (master) {
        ret = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, "master");
        if (ret)
            goto remove_symlinks;
        list_add_rcu(&adj->list, dev_list);
    } else {
        list_add_tail_rcu(&adj->list, dev_list);
    }
    return 0;

remove_symlinks:
    if (is_neighbour_list(dev, dev_list))
        sysfs_remove_link(&dev->dev.kobj, linkname);
free_adj:
    kfree(adj);
    dev_put(adj_dev);
    return ret;
}

void __netdev_adjacent_dev_remove(struct net_device *dev, struct net_device *adj_dev, struct list_head *dev_list)
{
    struct netdev_adjacent *adj = __netdev_find_adj(adj_dev, dev_list);
    if (!adj) {
        pr_err("tried to remove device %s from %s\n", dev->name, adj_dev->name);
        BUG();
    }
    if (adj->ref_nr > 1) {
        adj->ref_nr--;
        return;
    }
    if (adj->master)
        sysfs_remove_link(&dev->dev.kobj, "master");
    if (is_neighbour_list(dev, dev_list)) {
        char linkname[IFNAMSIZ + 7];
        link_name(linkname, sizeof(linkname), dev_list == &dev->adj_list.upper ? "upper_" : "lower_", adj_dev->name);
        sysfs_remove_link(&dev->dev.kobj, linkname);
    }
    list_del_rcu(&adj->list);
    dev_put(adj_dev);
    call_rcu(&adj->rcu, adj_rcu_free);
}

int __netdev_adjacent_dev_link_lists(struct net_device *dev, struct net_device *upper_dev,
                                     struct list_head *up_list, struct list_head *down_list, void *priv,
                                     bool master)
{
    int ret = __netdev_adjacent_dev_insert(dev, upper_dev, up_list, priv, master);
    if (ret)
        return ret;
    ret = __netdev_adjacent_dev_insert(upper_dev, dev, down_list, priv, false);
    if (ret) {
        __netdev_adjacent_dev_remove(dev, upper_dev, up_list);
        return ret;
    }
    return 0;
}

int __netdev_adjacent_dev_link(struct net_device *dev, struct net_device *upper_dev)
{
    return __netdev_adjacent_dev_link_lists(dev, upper_dev, &dev->all_adj_list.upper,
                                            &upper_dev->all_adj_list.lower, nullptr, false);
}

void __netdev_adjacent_dev_unlink_lists(struct net_device *dev, struct net_device *upper_dev,
                                        struct list_head *up_list, struct list_head *down_list)
{
    __netdev_adjacent_dev_remove(dev, upper_dev, up_list);
    __netdev_adjacent_dev_remove(upper_dev, dev, down_list);
}

void __netdev_adjacent_dev_unlink(struct net_device *dev, struct net_device *upper_dev)
{
    __netdev_adjacent_dev_unlink_lists(dev, upper_dev, &dev->all_adj_list.upper, &upper_dev->all_adj_list.lower);
}

int __netdev_adjacent_dev_link_neighbour(struct net_device *dev, struct net_device *upper_dev, void *priv,
                                         bool master)
{
    int ret = __netdev_adjacent_dev_link(dev, upper_dev);
    if (ret)
        return ret;
    ret = __netdev_adjacent_dev_link_lists(dev, upper_dev, &dev->adj_list.upper, &upper_dev->adj_list.lower, priv,
                                           master);
    if (ret) {
        __netdev_adjacent_dev_unlink(dev, upper_dev);
        return ret;
    }
    return 0;
}

void __netdev_adjacent_dev_unlink_neighbour(struct net_device *dev, struct net_device *upper_dev)
{
    __netdev_adjacent_dev_unlink(dev, upper_dev);
    __netdev_adjacent_dev_unlink_lists(dev, upper_dev, &dev->adj_list.upper, &upper_dev->adj_list.lower);
}

int __netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, bool master, void *priv)
{
    struct netdev_adjacent *i, *j, *to_i, *to_j;
    int ret;

    NETDEV_ASSERT_RTNL();
    if (dev == upper_dev)
        return -EBUSY;
    if (__netdev_find_adj(dev, &upper_dev->all_adj_list.upper))
        return -EBUSY;
    if (__netdev_find_adj(upper_dev, &dev->all_adj_list.upper))
        return -EEXIST;
    if (master && netdev_master_upper_dev_get(dev))
        return -EBUSY;

    ret = __netdev_adjacent_dev_link_neighbour(dev, upper_dev, priv, master);
    if (ret)
        return ret;

    list_for_each_entry(i, &dev->all_adj_list.lower, list) {
        list_for_each_entry(j, &upper_dev->all_adj_list.upper, list) {
            ret = __netdev_adjacent_dev_link(i->dev, j->dev);
            if (ret)
                goto rollback_mesh;
        }
    }
    list_for_each_entry(i, &upper_dev->all_adj_list.upper, list) {
        ret = __netdev_adjacent_dev_link(dev, i->dev);
        if (ret)
            goto rollback_upper_mesh;
    }
    list_for_each_entry(i, &dev->all_adj_list.lower, list) {
        ret = __netdev_adjacent_dev_link(i->dev, upper_dev);
        if (ret)
            goto rollback_lower_mesh;
    }
    call_netdevice_notifiers(NETDEV_EVT_CHANGEUPPER, dev);
    return 0;

rollback_lower_mesh:
    to_i = i;
    list_for_each_entry(i, &dev->all_adj_list.lower, list) {
        if (i == to_i)
            break;
        __netdev_adjacent_dev_unlink(i->dev, upper_dev);
    }
    i = nullptr;
rollback_upper_mesh:
    to_i = i;
    list_for_each_entry(i, &upper_dev->all_adj_list.upper, list) {
        if (i == to_i)
            break;
        __netdev_adjacent_dev_unlink(dev, i->dev);
    }
    i = j = nullptr;
rollback_mesh:
    to_i = i;
    to_j = j;
    list_for_each_entry(i, &dev->all_adj_list.lower, list) {
        list_for_each_entry(j, &upper_dev->all_adj_list.upper, list) {
            if (i == to_i && j == to_j)
                break;
            __netdev_adjacent_dev_unlink(i->dev, j->dev);
        }
        if (i == to_i && j == to_j)
            break;
    }
    __netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);
    return ret;
}

} // namespace

extern "C" {

bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev)
{
    NETDEV_ASSERT_RTNL();
    return __netdev_find_adj(upper_dev, &dev->all_adj_list.upper) != nullptr;
}

bool netdev_has_any_upper_dev(struct net_device *dev) { return !list_empty(&dev->all_adj_list.upper); }

struct net_device *netdev_master_upper_dev_get(struct net_device *dev)
{
    NETDEV_ASSERT_RTNL();
    if (list_empty(&dev->adj_list.upper))
        return nullptr;
    struct netdev_adjacent *upper = list_first_entry(&dev->adj_list.upper, struct netdev_adjacent, list);
    return upper->master ? upper->dev : nullptr;
}

struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev)
{
    struct list_head *first = rcu_dereference(dev->adj_list.upper.next);
    if (first == &dev->adj_list.upper)
        return nullptr;
    struct netdev_adjacent *upper = list_entry(first, struct netdev_adjacent, list);
    return upper->master ? upper->dev : nullptr;
}

struct net_device *netdev_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter)
{
    struct list_head *next = rcu_dereference((*iter)->next);
    if (next == &dev->adj_list.upper)
        return nullptr;
    *iter = next;
    return list_entry(next, struct netdev_adjacent, list)->dev;
}

struct net_device *netdev_all_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter)
{
    struct list_head *next = rcu_dereference((*iter)->next);
    if (next == &dev->all_adj_list.upper)
        return nullptr;
    *iter = next;
    return list_entry(next, struct netdev_adjacent, list)->dev;
}

struct net_device *netdev_lower_get_next(struct net_device *dev, struct list_head **iter)
{
    struct list_head *next = (*iter)->next;
    if (next == &dev->adj_list.lower)
        return nullptr;
    *iter = next;
    return list_entry(next, struct netdev_adjacent, list)->dev;
}

void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter)
{
    struct list_head *cur = *iter;
    if (cur == &dev->adj_list.lower)
        return nullptr;
    struct netdev_adjacent *lower = list_entry(cur, struct netdev_adjacent, list);
    *iter = cur->next;
    return lower->private_;
}

void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter)
{
    struct list_head *next = rcu_dereference((*iter)->next);
    if (next == &dev->adj_list.lower)
        return nullptr;
    *iter = next;
    return list_entry(next, struct netdev_adjacent, list)->private_;
}

void *netdev_lower_get_first_private_rcu(struct net_device *dev)
{
    struct list_head *first = rcu_dereference(dev->adj_list.lower.next);
    if (first == &dev->adj_list.lower)
        return nullptr;
    return list_entry(first, struct netdev_adjacent, list)->private_;
}

void *netdev_adjacent_get_private(struct list_head *adj_list)
{
    return list_entry(adj_list, struct netdev_adjacent, list)->private_;
}

void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev)
{
    if (!lower_dev)
        return nullptr;
    struct netdev_adjacent *lower = __netdev_find_adj(lower_dev, &dev->adj_list.lower);
    return lower ? lower->private_ : nullptr;
}

int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev)
{
    return __netdev_upper_dev_link(dev, upper_dev, false, nullptr);
}

int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev)
{
    return __netdev_upper_dev_link(dev, upper_dev, true, nullptr);
}

int netdev_master_upper_dev_link_private(struct net_device *dev, struct net_device *upper_dev, void *priv)
{
    return __netdev_upper_dev_link(dev, upper_dev, true, priv);
}

void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev)
{
    struct netdev_adjacent *i, *j;
    NETDEV_ASSERT_RTNL();
    __netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);
    list_for_each_entry(i, &dev->all_adj_list.lower, list)
        list_for_each_entry(j, &upper_dev->all_adj_list.upper, list)
            __netdev_adjacent_dev_unlink(i->dev, j->dev);
    list_for_each_entry(i, &dev->all_adj_list.lower, list)
        __netdev_adjacent_dev_unlink(i->dev, upper_dev);
    list_for_each_entry(i, &upper_dev->all_adj_list.upper, list)
        __netdev_adjacent_dev_unlink(dev, i->dev);
    call_netdevice_notifiers(NETDEV_EVT_CHANGEUPPER, dev);
}

int dev_get_nest_level(struct net_device *dev, bool (*type_check)(struct net_device *dev))
{
    int max_nest = -1;
    struct netdev_adjacent *lower;
    NETDEV_ASSERT_RTNL();
    list_for_each_entry(lower, &dev->adj_list.lower, list) {
        int nest = dev_get_nest_level(lower->dev, type_check);
        if (max_nest < nest)
            max_nest = nest;
    }
    if (type_check(dev))
        max_nest++;
    return max_nest;
}

void netdev_adjacent_rename_links(struct net_device *dev, char *oldname)
{
    char linkname[IFNAMSIZ + 7];
    struct netdev_adjacent *iter;
    list_for_each_entry(iter, &dev->adj_list.upper, list) {
        link_name(linkname, sizeof(linkname), "lower_", oldname);
        sysfs_remove_link(&iter->dev->dev.kobj, linkname);
        link_name(linkname, sizeof(linkname), "lower_", dev->name);
        sysfs_create_link(&iter->dev->dev.kobj, &dev->dev.kobj, linkname);
    }
    list_for_each_entry(iter, &dev->adj_list.lower, list) {
        link_name(linkname, sizeof(linkname), "upper_", oldname);
        sysfs_remove_link(&iter->dev->dev.kobj, linkname);
        link_name(linkname, sizeof(linkname), "upper_", dev->name);
        sysfs_create_link(&iter->dev->dev.kobj, &dev->dev.kobj, linkname);
    }
}

void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev)
{
    bool was = netif_dormant(dev);
    if (rootdev->operstate == IF_OPER_DORMANT)
        set_bit(__LINK_STATE_DORMANT, netdev_state_word(&dev->state));
    else
        clear_bit(__LINK_STATE_DORMANT, netdev_state_word(&dev->state));
    if (was != netif_dormant(dev))
        linkwatch_fire_event(dev);
    if (netif_carrier_ok(rootdev)) {
        if (!netif_carrier_ok(dev))
            netif_carrier_on(dev);
    } else {
        if (netif_carrier_ok(dev))
            netif_carrier_off(dev);
    }
}

} // extern "C"
