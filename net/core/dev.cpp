// The network device core: allocation, naming, numbering, registration and
// the batched unregistration with its final release; the notifier chain;
// device state and configuration (open, close, flags, MTU, address, name,
// features); lookups, boot settings, statistics, queue counts and the
// device message functions; the per-namespace device tables and the
// network start-up.
//
// Everything that changes a device runs under the RTNL.  The namespace's
// device list and hashes change under `dev_base_lock` written with bottom
// halves off, so readers without the RTNL may walk them under that lock
// or under RCU.  Transmit and receive paths live in dev_xmit.cpp and
// dev_rx.cpp.
#include <tovix/audit.h>
#include <tovix/auditsc.h>
#include <tovix/cred.h>
#include <tovix/user_namespace.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cpu.h>
#include <tovix/ctype.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/ethtool.h>
#include <tovix/netpoll.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/kstrtox.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/net_namespace.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/ratelimit.h>
#include <tovix/rculist.h>
#include <tovix/rtnetlink.h>
#include <tovix/sch_generic.h>
#include <tovix/seqlock.h>
#include <tovix/slab.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>
#include <tovix/wait.h>

#include "dev_internal.h"
#include "net-sysfs.h"
#include <tovix/export.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {

void rollback_registered_many(struct list_head *head);

DEFINE_RWLOCK(dev_base_lock);
int weight_p = 64;
int netdev_budget = 300;
const struct ethtool_ops default_ethtool_ops = {};

u32 always_on(struct net_device *) { return 1; }

} // extern "C"

namespace {

RAW_NOTIFIER_HEAD(netdev_chain);
LIST_HEAD(net_todo_list);
DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);
seqcount_t devnet_rename_seq;
bool dev_boot_phase = true;
struct netdev_boot_setup dev_boot_setup[NETDEV_BOOT_SETUP_MAX];

constexpr unsigned int IFF_CHANGEABLE = IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST |
                                        IFF_PORTSEL | IFF_AUTOMEDIA; // 0xF0A4
constexpr unsigned int IFF_KEPT = IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE;

// RCU walk of a hash chain.
template <typename F> void hash_chain_rcu(struct hlist_head *head, F &&fn)
{
    for (struct hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next))
        if (fn(n))
            return;
}

struct hlist_head *dev_name_hash(struct net *net, const char *name)
{
    return &net->dev_name_head[netdev_name_hash_bucket(name)];
}

struct hlist_head *dev_index_hash(struct net *net, int ifindex)
{
    return &net->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)];
}

void dev_base_seq_inc(struct net *net)
{
    while (++net->dev_base_seq == 0)
        ;
}

void list_netdevice(struct net_device *dev)
{
    struct net *net = dev_net(dev);
    NETDEV_ASSERT_RTNL();
    write_lock_bh(&dev_base_lock);
    list_add_tail_rcu(&dev->dev_list, &net->dev_base_head);
    hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(net, dev->name));
    hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(net, dev->ifindex));
    write_unlock_bh(&dev_base_lock);
    dev_base_seq_inc(net);
}

void unlist_netdevice(struct net_device *dev)
{
    NETDEV_ASSERT_RTNL();
    write_lock_bh(&dev_base_lock);
    list_del_rcu(&dev->dev_list);
    hlist_del_rcu(&dev->name_hlist);
    hlist_del_rcu(&dev->index_hlist);
    write_unlock_bh(&dev_base_lock);
    dev_base_seq_inc(dev_net(dev));
}

int call_netdevice_notifier(struct notifier_block *nb, unsigned long val, struct net_device *dev)
{
    struct netdev_notifier_info info = {dev};
    return nb->notifier_call(nb, val, &info);
}

} // namespace

extern "C" {

void netdev_assert_rtnl(const char *file, int line)
{
    if (!rtnl_is_locked())
        rtnl_assert_failed(file, line);
}

int netdev_name_hash_bucket(const char *name)
{
    unsigned int hash = full_name_hash((const unsigned char *)name, strnlen(name, IFNAMSIZ));
    return (int)((hash * 0x9E370001u) >> (32 - NETDEV_HASHBITS));
}

void netdev_name_node_add(struct net_device *dev)
{
    write_lock_bh(&dev_base_lock);
    hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(dev_net(dev), dev->name));
    write_unlock_bh(&dev_base_lock);
}

void netdev_name_node_del(struct net_device *dev)
{
    write_lock_bh(&dev_base_lock);
    hlist_del_rcu(&dev->name_hlist);
    write_unlock_bh(&dev_base_lock);
}

// ---- The notifier chain.

int call_netdevice_notifiers_info(unsigned long val, struct net_device *dev, struct netdev_notifier_info *info)
{
    NETDEV_ASSERT_RTNL();
    info->dev = dev;
    return raw_notifier_call_chain(&netdev_chain, val, info);
}

int call_netdevice_notifiers(unsigned long val, struct net_device *dev)
{
    struct netdev_notifier_info info;
    return call_netdevice_notifiers_info(val, dev, &info);
}

static void call_netdevice_notifiers_change(struct net_device *dev, unsigned int flags_changed)
{
    struct netdev_notifier_change_info info;
    info.flags_changed = flags_changed;
    call_netdevice_notifiers_info(NETDEV_EVT_CHANGE, dev, &info.info);
}

int register_netdevice_notifier(struct notifier_block *nb)
{
    struct net *net;
    struct net_device *dev, *last;
    int err;

    rtnl_lock();
    err = raw_notifier_chain_register(&netdev_chain, nb);
    if (err)
        goto unlock;
    if (dev_boot_phase)
        goto unlock;
    for_each_net(net) {
        list_for_each_entry(dev, &net->dev_base_head, dev_list) {
            err = notifier_to_errno(call_netdevice_notifier(nb, NETDEV_EVT_REGISTER, dev));
            if (err)
                goto rollback;
            if (!(dev->flags & IFF_UP))
                continue;
            call_netdevice_notifier(nb, NETDEV_EVT_UP, dev);
        }
    }
unlock:
    rtnl_unlock();
    return err;

rollback:
    last = dev;
    for_each_net(net) {
        list_for_each_entry(dev, &net->dev_base_head, dev_list) {
            if (dev == last)
                goto outroll;
            if (dev->flags & IFF_UP) {
                call_netdevice_notifier(nb, NETDEV_EVT_GOING_DOWN, dev);
                call_netdevice_notifier(nb, NETDEV_EVT_DOWN, dev);
            }
            call_netdevice_notifier(nb, NETDEV_EVT_UNREGISTER, dev);
        }
    }
outroll:
    raw_notifier_chain_unregister(&netdev_chain, nb);
    goto unlock;
}

int unregister_netdevice_notifier(struct notifier_block *nb)
{
    struct net *net;
    struct net_device *dev;
    rtnl_lock();
    int err = raw_notifier_chain_unregister(&netdev_chain, nb);
    if (!err) {
        for_each_net(net) {
            list_for_each_entry(dev, &net->dev_base_head, dev_list) {
                if (dev->flags & IFF_UP) {
                    call_netdevice_notifier(nb, NETDEV_EVT_GOING_DOWN, dev);
                    call_netdevice_notifier(nb, NETDEV_EVT_DOWN, dev);
                }
                call_netdevice_notifier(nb, NETDEV_EVT_UNREGISTER, dev);
            }
        }
    }
    rtnl_unlock();
    return err;
}

// ---- Names and indexes.

bool dev_valid_name(const char *name)
{
    if (*name == '\0')
        return false;
    if (strlen(name) >= IFNAMSIZ)
        return false;
    if (!strcmp(name, ".") || !strcmp(name, ".."))
        return false;
    for (; *name; name++)
        if (*name == '/' || isspace((unsigned char)*name))
            return false;
    return true;
}

struct net_device *__dev_get_by_name(struct net *net, const char *name)
{
    struct net_device *dev;
    hlist_for_each_entry(dev, dev_name_hash(net, name), name_hlist)
        if (!strncmp(dev->name, name, IFNAMSIZ))
            return dev;
    return nullptr;
}

struct net_device *dev_get_by_name_rcu(struct net *net, const char *name)
{
    struct net_device *found = nullptr;
    hash_chain_rcu(dev_name_hash(net, name), [&](struct hlist_node *n) {
        struct net_device *dev = container_of(n, struct net_device, name_hlist);
        if (strncmp(dev->name, name, IFNAMSIZ))
            return false;
        found = dev;
        return true;
    });
    return found;
}

struct net_device *dev_get_by_name(struct net *net, const char *name)
{
    rcu_read_lock();
    struct net_device *dev = dev_get_by_name_rcu(net, name);
    if (dev)
        dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

struct net_device *__dev_get_by_index(struct net *net, int ifindex)
{
    struct net_device *dev;
    hlist_for_each_entry(dev, dev_index_hash(net, ifindex), index_hlist)
        if (dev->ifindex == ifindex)
            return dev;
    return nullptr;
}

struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex)
{
    struct net_device *found = nullptr;
    hash_chain_rcu(dev_index_hash(net, ifindex), [&](struct hlist_node *n) {
        struct net_device *dev = container_of(n, struct net_device, index_hlist);
        if (dev->ifindex != ifindex)
            return false;
        found = dev;
        return true;
    });
    return found;
}

struct net_device *dev_get_by_index(struct net *net, int ifindex)
{
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
    if (dev)
        dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

struct net_device *dev_getbyhwaddr_rcu(struct net *net, unsigned short type, const char *ha)
{
    struct net_device *dev;
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list)
        if (dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len))
            return dev;
    return nullptr;
}

struct net_device *__dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
    struct net_device *dev;
    NETDEV_ASSERT_RTNL();
    list_for_each_entry(dev, &net->dev_base_head, dev_list)
        if (dev->type == type)
            return dev;
    return nullptr;
}

struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
    struct net_device *dev, *ret = nullptr;
    rcu_read_lock();
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list)
        if (dev->type == type) {
            dev_hold(dev);
            ret = dev;
            break;
        }
    rcu_read_unlock();
    return ret;
}

struct net_device *dev_get_by_flags_rcu(struct net *net, unsigned short if_flags, unsigned short mask)
{
    struct net_device *dev;
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list)
        if (((dev->flags ^ if_flags) & mask) == 0)
            return dev;
    return nullptr;
}

int netdev_get_name(struct net *net, char *name, int ifindex)
{
    for (;;) {
        unsigned int seq = read_seqcount_begin(&devnet_rename_seq);
        rcu_read_lock();
        struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
        if (!dev) {
            rcu_read_unlock();
            return -ENODEV;
        }
        strcpy(name, dev->name);
        rcu_read_unlock();
        if (!read_seqcount_retry(&devnet_rename_seq, seq))
            return 0;
        schedule();
    }
}

int dev_new_index(struct net *net)
{
    int ifindex = net->ifindex;
    for (;;) {
        if (ifindex >= 2147483647 || ++ifindex <= 0)
            ifindex = 1;
        if (!__dev_get_by_index(net, ifindex)) {
            net->ifindex = ifindex;
            return ifindex;
        }
    }
}

} // extern "C"

namespace {

// Scans `name` against a template holding one "%d": the unit, or -1.
int scan_unit(const char *fmt, const char *name)
{
    const char *pct = strchr(fmt, '%');
    size_t pre = (size_t)(pct - fmt);
    if (strncmp(name, fmt, pre))
        return -1;
    const char *p = name + pre;
    if (!isdigit((unsigned char)*p))
        return -1;
    long unit = 0;
    while (isdigit((unsigned char)*p)) {
        unit = unit * 10 + (*p - '0');
        if (unit > 1000000)
            return -1;
        p++;
    }
    if (strcmp(p, pct + 2))
        return -1;
    return (int)unit;
}

int __dev_alloc_name(struct net *net, const char *name, char *buf)
{
    constexpr int max_netdevices = 8 * 4096;
    char tmp[IFNAMSIZ];
    const char *p = strnchr(name, IFNAMSIZ - 1, '%');
    int i = 0;
    if (p) {
        if (p[1] != 'd' || strchr(p + 2, '%'))
            return -EINVAL;
        unsigned long *inuse = (unsigned long *)get_zeroed_page(GFP_ATOMIC_CTX);
        if (!inuse)
            return -ENOMEM;
        struct net_device *d;
        list_for_each_entry(d, &net->dev_base_head, dev_list) {
            int unit = scan_unit(name, d->name);
            if (unit < 0 || unit >= max_netdevices)
                continue;
            snprintf(tmp, IFNAMSIZ, name, unit);
            if (!strncmp(tmp, d->name, IFNAMSIZ))
                set_bit((unsigned long)unit, (bitmap_word *)inuse);
        }
        i = (int)find_first_zero_bit((const bitmap_word *)inuse, max_netdevices);
        free_page((unsigned long)inuse);
    }
    if (buf != name)
        snprintf(buf, IFNAMSIZ, name, i);
    if (!__dev_get_by_name(net, buf))
        return i;
    return -ENFILE;
}

int dev_alloc_name_ns(struct net *net, struct net_device *dev, const char *name)
{
    char buf[IFNAMSIZ];
    int ret = __dev_alloc_name(net, name, buf);
    if (ret >= 0)
        strlcpy(dev->name, buf, IFNAMSIZ);
    return ret;
}

} // namespace

extern "C" {

int dev_alloc_name(struct net_device *dev, const char *name)
{
    BUG_ON(!dev_net(dev));
    return dev_alloc_name_ns(dev_net(dev), dev, name);
}

int dev_get_valid_name(struct net *net, struct net_device *dev, const char *name)
{
    if (!dev_valid_name(name))
        return -EINVAL;
    if (strchr(name, '%'))
        return dev_alloc_name_ns(net, dev, name);
    if (__dev_get_by_name(net, name))
        return -EEXIST;
    if (dev->name != name)
        strlcpy(dev->name, name, IFNAMSIZ);
    return 0;
}

// ---- References.

void dev_hold(struct net_device *dev)
{
    preempt_disable();
    (*this_cpu_ptr(dev->pcpu_refcnt))++;
    preempt_enable();
}

void dev_put(struct net_device *dev)
{
    preempt_disable();
    (*this_cpu_ptr(dev->pcpu_refcnt))--;
    preempt_enable();
}

int netdev_refcnt_read(const struct net_device *dev)
{
    int refcnt = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        refcnt += *per_cpu_ptr(dev->pcpu_refcnt, cpu);
    return refcnt;
}

void synchronize_net(void)
{
    if (rtnl_is_locked())
        synchronize_rcu_expedited();
    else
        synchronize_rcu();
}

void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops)
{
    if (dev->ethtool_ops == &default_ethtool_ops)
        dev->ethtool_ops = ops;
}

// ---- Allocation.

void netdev_freemem(struct net_device *dev)
{
    kvfree((char *)dev - dev->padded);
}

static void netif_free_tx_queues(struct net_device *dev) { kvfree(dev->_tx); }

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, void (*setup)(struct net_device *),
                                    unsigned int txqs, unsigned int rxqs)
{
    BUG_ON(strlen(name) >= IFNAMSIZ);
    if (txqs < 1) {
        pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
        return nullptr;
    }
    if (rxqs < 1) {
        pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
        return nullptr;
    }
    size_t alloc_size = ((sizeof(struct net_device) + 31) & ~size_t(31)) + (size_t)sizeof_priv + 31;
    char *p = (char *)kzalloc(alloc_size, GFP_KERNEL_CTX | GFP_QUIET | GFP_RETRY_HARD);
    if (!p)
        p = (char *)vzalloc(alloc_size);
    if (!p)
        return nullptr;
    struct net_device *dev = (struct net_device *)(((unsigned long)p + 31) & ~31UL);
    dev->padded = (unsigned short)((char *)dev - p);

    dev->pcpu_refcnt = alloc_percpu(int);
    if (!dev->pcpu_refcnt)
        goto free_dev;
    if (dev_addr_init(dev))
        goto free_pcpu;
    dev_mc_init(dev);
    dev_uc_init(dev);
    dev_net_set(dev, &init_net);
    dev->gso_max_size = 65536;
    dev->gso_max_segs = 65535;
    INIT_LIST_HEAD(&dev->napi_list);
    INIT_LIST_HEAD(&dev->unreg_list);
    INIT_LIST_HEAD(&dev->close_list);
    INIT_LIST_HEAD(&dev->link_watch_list);
    INIT_LIST_HEAD(&dev->adj_list.upper);
    INIT_LIST_HEAD(&dev->adj_list.lower);
    INIT_LIST_HEAD(&dev->all_adj_list.upper);
    INIT_LIST_HEAD(&dev->all_adj_list.lower);
    INIT_LIST_HEAD(&dev->todo_list);
    dev->priv_flags = IFF_XMIT_DST_RELEASE;
    setup(dev);

    BUG_ON(txqs > 65535);
    dev->num_tx_queues = txqs;
    dev->real_num_tx_queues = txqs;
    {
        size_t sz = txqs * sizeof(struct netdev_queue);
        dev->_tx = (struct netdev_queue *)kzalloc(sz, GFP_KERNEL_CTX | GFP_QUIET | GFP_RETRY_HARD);
        if (!dev->_tx)
            dev->_tx = (struct netdev_queue *)vzalloc(sz);
        if (!dev->_tx)
            goto free_all;
        for (unsigned int i = 0; i < txqs; i++) {
            struct netdev_queue *q = &dev->_tx[i];
            q->dev = dev;
            spin_lock_init(&q->_xmit_lock);
            q->xmit_lock_owner = -1;
            dql_init(&q->dql, HZ);
        }
        spin_lock_init(&dev->tx_global_lock);
    }
    dev->num_rx_queues = rxqs;
    dev->real_num_rx_queues = rxqs;
    dev->_rx = (struct netdev_rx_queue *)kzalloc(rxqs * sizeof(struct netdev_rx_queue), GFP_KERNEL_CTX);
    if (!dev->_rx)
        goto free_all;
    for (unsigned int i = 0; i < rxqs; i++)
        dev->_rx[i].dev = dev;

    strcpy(dev->name, name);
    dev->group = 0;
    if (!dev->ethtool_ops)
        dev->ethtool_ops = &default_ethtool_ops;
    return dev;

free_all:
    free_netdev(dev);
    return nullptr;
free_pcpu:
    free_percpu(dev->pcpu_refcnt);
free_dev:
    netdev_freemem(dev);
    return nullptr;
}
EXPORT_SYMBOL(alloc_netdev_mqs);

void free_netdev(struct net_device *dev)
{
    netif_free_tx_queues(dev);
    dev->_tx = nullptr;
    kfree(dev->_rx);
    dev->_rx = nullptr;
    kfree(dev->ingress_queue);
    dev->ingress_queue = nullptr;
    dev_addr_flush(dev);
    struct napi_struct *p, *n;
    list_for_each_entry_safe(p, n, &dev->napi_list, dev_list)
        netif_napi_del(p);
    free_percpu(dev->pcpu_refcnt);
    dev->pcpu_refcnt = nullptr;

    if (dev->reg_state == NETREG_UNINITIALIZED) {
        netdev_freemem(dev);
        return;
    }
    BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
    dev->reg_state = NETREG_RELEASED;
    put_device(&dev->dev);
}
EXPORT_SYMBOL(free_netdev);

void init_dummy_netdev(struct net_device *dev)
{
    memset((void *)dev, 0, sizeof(struct net_device));
    dev->reg_state = NETREG_DUMMY;
    INIT_LIST_HEAD(&dev->napi_list);
    set_bit(__LINK_STATE_PRESENT, netdev_state_word(&dev->state));
    set_bit(__LINK_STATE_START, netdev_state_word(&dev->state));
}

// ---- Registration.

int register_netdevice(struct net_device *dev)
{
    struct net *net = dev_net(dev);
    int ret;

    BUG_ON(dev_boot_phase);
    NETDEV_ASSERT_RTNL();
    BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
    BUG_ON(!net);

    spin_lock_init(&dev->addr_list_lock);
    dev->iflink = -1;

    ret = dev_get_valid_name(net, dev, dev->name);
    if (ret < 0)
        return ret;

    if (dev->netdev_ops->ndo_init) {
        ret = dev->netdev_ops->ndo_init(dev);
        if (ret) {
            if (ret > 0)
                ret = -EIO;
            return ret;
        }
    }

    if (((dev->hw_features | dev->features) & netif_f(NETIF_F_HW_VLAN_CTAG_FILTER_BIT)) &&
        (!dev->netdev_ops->ndo_vlan_rx_add_vid || !dev->netdev_ops->ndo_vlan_rx_kill_vid)) {
        pr_warn("netdevice: %s\nBuggy VLAN acceleration in driver!\n", dev->name);
        ret = -EINVAL;
        goto err_uninit;
    }

    ret = -EBUSY;
    if (!dev->ifindex)
        dev->ifindex = dev_new_index(net);
    else if (__dev_get_by_index(net, dev->ifindex))
        goto err_uninit;
    if (dev->iflink == -1)
        dev->iflink = dev->ifindex;

    dev->hw_features |= netif_f(NETIF_F_GSO_BIT) | netif_f(NETIF_F_GRO_BIT);
    dev->features |= netif_f(NETIF_F_GSO_BIT) | netif_f(NETIF_F_GRO_BIT);
    dev->wanted_features = dev->features & dev->hw_features;
    if (!(dev->flags & IFF_LOOPBACK))
        dev->hw_features |= netif_f(NETIF_F_NOCACHE_COPY_BIT);
    dev->vlan_features |= netif_f(NETIF_F_HIGHDMA_BIT);
    dev->hw_enc_features |= netif_f(NETIF_F_SG_BIT);
    dev->mpls_features |= netif_f(NETIF_F_SG_BIT);

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_EVT_POST_INIT, dev));
    if (ret)
        goto err_uninit;

    ret = netdev_register_kobject(dev);
    if (ret)
        goto err_uninit;
    dev->reg_state = NETREG_REGISTERED;

    __netdev_update_features(dev);
    set_bit(__LINK_STATE_PRESENT, netdev_state_word(&dev->state));
    linkwatch_init_dev(dev);
    dev_init_scheduler(dev);
    dev_hold(dev);
    list_netdevice(dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    if (!dev->addr_assign_type)
        memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_EVT_REGISTER, dev));
    if (ret) {
        LIST_HEAD(single);
        list_add(&dev->unreg_list, &single);
        rollback_registered_many(&single);
        list_del(&single);
        dev->reg_state = NETREG_UNREGISTERED;
    }
    // A device made over rtnetlink is announced once it is configured.
    if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
        rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U, GFP_KERNEL_CTX);
    return ret;

err_uninit:
    if (dev->netdev_ops->ndo_uninit)
        dev->netdev_ops->ndo_uninit(dev);
    return ret;
}
EXPORT_SYMBOL(register_netdevice);

int register_netdev(struct net_device *dev)
{
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}
EXPORT_SYMBOL(register_netdev);

void rollback_registered_many(struct list_head *head)
{
    struct net_device *dev, *tmp;
    LIST_HEAD(close_head);

    BUG_ON(dev_boot_phase);
    NETDEV_ASSERT_RTNL();

    list_for_each_entry_safe(dev, tmp, head, unreg_list) {
        if (dev->reg_state == NETREG_UNINITIALIZED) {
            pr_debug("unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
            WARN_ON(1);
            list_del(&dev->unreg_list);
            continue;
        }
        dev->dismantle = true;
        BUG_ON(dev->reg_state != NETREG_REGISTERED);
    }

    list_for_each_entry(dev, head, unreg_list)
        list_add_tail(&dev->close_list, &close_head);
    dev_close_many(&close_head);

    list_for_each_entry(dev, head, unreg_list) {
        unlist_netdevice(dev);
        dev->reg_state = NETREG_UNREGISTERING;
    }

    synchronize_net();

    list_for_each_entry(dev, head, unreg_list) {
        dev_shutdown(dev);
        call_netdevice_notifiers(NETDEV_EVT_UNREGISTER, dev);
        dev_uc_flush(dev);
        dev_mc_flush(dev);
        if (dev->netdev_ops->ndo_uninit)
            dev->netdev_ops->ndo_uninit(dev);
        if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
            rtmsg_ifinfo(RTM_DELLINK, dev, ~0U, GFP_KERNEL_CTX);
        WARN_ON(netdev_has_any_upper_dev(dev));
        netdev_unregister_kobject(dev);
        netif_reset_xps_queues_gt(dev, 0);
    }

    synchronize_net();

    list_for_each_entry(dev, head, unreg_list)
        dev_put(dev);
}

static void net_set_todo(struct net_device *dev)
{
    list_add_tail(&dev->todo_list, &net_todo_list);
    dev_net(dev)->dev_unreg_count++;
}

void unregister_netdevice_queue(struct net_device *dev, struct list_head *head)
{
    NETDEV_ASSERT_RTNL();
    if (head) {
        list_move_tail(&dev->unreg_list, head);
    } else {
        LIST_HEAD(single);
        list_add(&dev->unreg_list, &single);
        rollback_registered_many(&single);
        list_del(&single);
        net_set_todo(dev);
    }
}

void unregister_netdevice_many(struct list_head *head)
{
    if (list_empty(head))
        return;
    rollback_registered_many(head);
    struct net_device *dev;
    list_for_each_entry(dev, head, unreg_list)
        net_set_todo(dev);
    list_del(head);
}

void unregister_netdev(struct net_device *dev)
{
    rtnl_lock();
    unregister_netdevice_queue(dev, nullptr);
    rtnl_unlock();
}
EXPORT_SYMBOL(unregister_netdev);

} // extern "C"

namespace {

// Waits until every reference to `dev` is gone, reminding the holders:
// UNREGISTER again every second, a console line every ten.
void netdev_wait_allrefs(struct net_device *dev)
{
    unsigned long rebroadcast_time, warning_time;
    linkwatch_forget_dev(dev);
    rebroadcast_time = warning_time = jiffies;
    int refcnt = netdev_refcnt_read(dev);
    while (refcnt != 0) {
        if (time_after(jiffies, rebroadcast_time + 1 * HZ)) {
            rtnl_lock();
            call_netdevice_notifiers(NETDEV_EVT_UNREGISTER, dev);
            __rtnl_unlock();
            rcu_barrier();
            rtnl_lock();
            call_netdevice_notifiers(NETDEV_EVT_UNREGISTER_FINAL, dev);
            if (test_bit(__LINK_STATE_LINKWATCH_PENDING, netdev_state_word(&dev->state)))
                linkwatch_run_queue();
            __rtnl_unlock();
            rebroadcast_time = jiffies;
        }
        msleep(250);
        refcnt = netdev_refcnt_read(dev);
        if (time_after(jiffies, warning_time + 10 * HZ)) {
            pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name,
                     refcnt);
            warning_time = jiffies;
        }
    }
}

} // namespace

extern "C" {

void netdev_run_todo(void)
{
    LIST_HEAD(list);
    list_splice_init(&net_todo_list, &list);
    __rtnl_unlock();

    if (!list_empty(&list))
        rcu_barrier();

    while (!list_empty(&list)) {
        struct net_device *dev = list_first_entry(&list, struct net_device, todo_list);
        list_del_init(&dev->todo_list);

        rtnl_lock();
        call_netdevice_notifiers(NETDEV_EVT_UNREGISTER_FINAL, dev);
        __rtnl_unlock();

        if (dev->reg_state != NETREG_UNREGISTERING) {
            pr_err("network todo '%s' but state %d\n", dev->name, dev->reg_state);
            dump_stack();
            continue;
        }
        dev->reg_state = NETREG_UNREGISTERED;
        flush_backlog_of(dev);
        netdev_wait_allrefs(dev);
        BUG_ON(netdev_refcnt_read(dev));
        WARN_ON(dev->ip_ptr);
        WARN_ON(dev->ip6_ptr);
        WARN_ON(dev->dn_ptr);
        if (dev->destructor)
            dev->destructor(dev);
        rtnl_lock();
        dev_net(dev)->dev_unreg_count--;
        __rtnl_unlock();
        wake_up(&netdev_unregistering_wq);
        // The class device's release frees the record.
        kobject_put(&dev->dev.kobj);
    }
}

int dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat)
{
    NETDEV_ASSERT_RTNL();
    if (dev->features & netif_f(NETIF_F_NETNS_LOCAL_BIT))
        return -EINVAL;
    if (dev->reg_state != NETREG_REGISTERED)
        return -EINVAL;
    if (net_eq(dev_net(dev), net))
        return 0;
    if (__dev_get_by_name(net, dev->name)) {
        if (!pat)
            return -EEXIST;
        if (dev_get_valid_name(net, dev, pat) < 0)
            return -EEXIST;
    }

    dev_close(dev);
    unlist_netdevice(dev);
    synchronize_net();
    dev_shutdown(dev);
    call_netdevice_notifiers(NETDEV_EVT_UNREGISTER, dev);
    rcu_barrier();
    call_netdevice_notifiers(NETDEV_EVT_UNREGISTER_FINAL, dev);
    rtmsg_ifinfo(RTM_DELLINK, dev, ~0U, GFP_KERNEL_CTX);
    dev_uc_flush(dev);
    dev_mc_flush(dev);
    kobject_uevent(&dev->dev.kobj, KOBJ_REMOVE);

    int old_index = dev->ifindex;
    dev_net_set(dev, net);
    if (__dev_get_by_index(net, dev->ifindex)) {
        int iflink = (dev->iflink == dev->ifindex);
        dev->ifindex = dev_new_index(net);
        if (iflink)
            dev->iflink = dev->ifindex;
    }
    (void)old_index;

    kobject_uevent(&dev->dev.kobj, KOBJ_ADD);
    int err = device_rename(&dev->dev, dev->name);
    WARN_ON(err);
    list_netdevice(dev);
    call_netdevice_notifiers(NETDEV_EVT_REGISTER, dev);
    rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U, GFP_KERNEL_CTX);
    synchronize_net();
    return 0;
}

// ---- Opening and closing.

static int __dev_open(struct net_device *dev)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    NETDEV_ASSERT_RTNL();
    if (!netif_device_present(dev))
        return -ENODEV;
    // Netpoll must not poll the driver while it opens.
    netpoll_poll_disable(dev);
    int ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_EVT_PRE_UP, dev));
    if (ret) {
        netpoll_poll_enable(dev);
        return ret;
    }
    set_bit(__LINK_STATE_START, netdev_state_word(&dev->state));
    if (ops->ndo_validate_addr)
        ret = ops->ndo_validate_addr(dev);
    if (!ret && ops->ndo_open)
        ret = ops->ndo_open(dev);
    netpoll_poll_enable(dev);
    if (ret) {
        clear_bit(__LINK_STATE_START, netdev_state_word(&dev->state));
        return ret;
    }
    dev->flags |= IFF_UP;
    dev_set_rx_mode(dev);
    dev_activate(dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

int dev_open(struct net_device *dev)
{
    if (dev->flags & IFF_UP)
        return 0;
    int ret = __dev_open(dev);
    if (ret < 0)
        return ret;
    rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL_CTX);
    call_netdevice_notifiers(NETDEV_EVT_UP, dev);
    return ret;
}

static int __dev_close_many(struct list_head *head)
{
    struct net_device *dev;
    NETDEV_ASSERT_RTNL();
    list_for_each_entry(dev, head, close_list) {
        call_netdevice_notifiers(NETDEV_EVT_GOING_DOWN, dev);
        netpoll_poll_disable(dev); // until the driver has stopped
        clear_bit(__LINK_STATE_START, netdev_state_word(&dev->state));
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }
    dev_deactivate_many(head);
    list_for_each_entry(dev, head, close_list) {
        if (dev->netdev_ops->ndo_stop)
            dev->netdev_ops->ndo_stop(dev);
        dev->flags &= ~IFF_UP;
        netpoll_poll_enable(dev);
    }
    return 0;
}

int __dev_close(struct net_device *dev)
{
    LIST_HEAD(single);
    list_add(&dev->close_list, &single);
    int retval = __dev_close_many(&single);
    list_del(&single);
    return retval;
}

int dev_close_many(struct list_head *head)
{
    struct net_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, head, close_list)
        if (!(dev->flags & IFF_UP))
            list_del_init(&dev->close_list);
    __dev_close_many(head);
    list_for_each_entry_safe(dev, tmp, head, close_list) {
        rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL_CTX);
        call_netdevice_notifiers(NETDEV_EVT_DOWN, dev);
        list_del_init(&dev->close_list);
    }
    return 0;
}

int dev_close(struct net_device *dev)
{
    if (dev->flags & IFF_UP) {
        LIST_HEAD(single);
        list_add(&dev->close_list, &single);
        dev_close_many(&single);
        list_del(&single);
    }
    return 0;
}

// ---- Flags, promiscuity, receive mode.

unsigned int dev_get_flags(const struct net_device *dev)
{
    unsigned int flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
                         (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
    if (netif_running(dev)) {
        if (dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN)
            flags |= IFF_RUNNING;
        if (netif_carrier_ok(dev))
            flags |= IFF_LOWER_UP;
        if (netif_dormant(dev))
            flags |= IFF_DORMANT;
    }
    return flags;
}

static int __dev_set_promiscuity(struct net_device *dev, int inc, bool notify)
{
    unsigned int old_flags = dev->flags;
    NETDEV_ASSERT_RTNL();
    dev->flags |= IFF_PROMISC;
    dev->promiscuity += inc;
    if (dev->promiscuity == 0) {
        if (inc < 0) {
            dev->flags &= ~IFF_PROMISC;
        } else {
            dev->promiscuity -= inc;
            pr_warn("%s: promiscuity touches roof, set promiscuity failed. promiscuity feature of device might "
                    "be broken.\n",
                    dev->name);
            return -EOVERFLOW;
        }
    }
    if (dev->flags != old_flags) {
        pr_info("device %s %s promiscuous mode\n", dev->name, dev->flags & IFF_PROMISC ? "entered" : "left");
        if (audit_enabled) {
            const struct cred *cred = current_cred();
            audit_log(current->audit_context, GFP_ATOMIC_CTX, AUDIT_REC_PROMISCUOUS,
                      "dev=%s prom=%d old_prom=%d auid=%u uid=%u gid=%u ses=%u", dev->name,
                      (int)(dev->flags & IFF_PROMISC), (int)(old_flags & IFF_PROMISC),
                      from_kuid(&init_user_ns, current->loginuid), from_kuid(&init_user_ns, cred->uid),
                      from_kgid(&init_user_ns, cred->gid), current->sessionid);
        }
        if (dev->netdev_ops->ndo_change_rx_flags)
            dev->netdev_ops->ndo_change_rx_flags(dev, IFF_PROMISC);
    }
    if (notify)
        __dev_notify_flags(dev, old_flags, IFF_PROMISC);
    return 0;
}

int dev_set_promiscuity(struct net_device *dev, int inc)
{
    unsigned int old_flags = dev->flags;
    int err = __dev_set_promiscuity(dev, inc, true);
    if (err < 0)
        return err;
    if (dev->flags != old_flags)
        dev_set_rx_mode(dev);
    return err;
}

static int __dev_set_allmulti(struct net_device *dev, int inc, bool notify)
{
    unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
    NETDEV_ASSERT_RTNL();
    dev->flags |= IFF_ALLMULTI;
    dev->allmulti += inc;
    if (dev->allmulti == 0) {
        if (inc < 0) {
            dev->flags &= ~IFF_ALLMULTI;
        } else {
            dev->allmulti -= inc;
            pr_warn("%s: allmulti touches roof, set allmulti failed. allmulti feature of device might be "
                    "broken.\n",
                    dev->name);
            return -EOVERFLOW;
        }
    }
    if (dev->flags ^ old_flags) {
        if (dev->netdev_ops->ndo_change_rx_flags)
            dev->netdev_ops->ndo_change_rx_flags(dev, IFF_ALLMULTI);
        dev_set_rx_mode(dev);
        if (notify)
            __dev_notify_flags(dev, old_flags, dev->gflags ^ old_gflags);
    }
    return 0;
}

int dev_set_allmulti(struct net_device *dev, int inc) { return __dev_set_allmulti(dev, inc, true); }

void __dev_set_rx_mode(struct net_device *dev)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    if (!(dev->flags & IFF_UP))
        return;
    if (!netif_device_present(dev))
        return;
    if (!(dev->priv_flags & IFF_UNICAST_FLT)) {
        if (dev->uc.count > 0 && !dev->uc_promisc) {
            __dev_set_promiscuity(dev, 1, false);
            dev->uc_promisc = true;
        } else if (dev->uc.count == 0 && dev->uc_promisc) {
            __dev_set_promiscuity(dev, -1, false);
            dev->uc_promisc = false;
        }
    }
    if (ops->ndo_set_rx_mode)
        ops->ndo_set_rx_mode(dev);
}

void dev_set_rx_mode(struct net_device *dev)
{
    local_bh_disable();
    spin_lock(&dev->addr_list_lock);
    __dev_set_rx_mode(dev);
    spin_unlock(&dev->addr_list_lock);
    local_bh_enable();
}

int __dev_change_flags(struct net_device *dev, unsigned int flags)
{
    unsigned int old_flags = dev->flags;
    int ret;
    NETDEV_ASSERT_RTNL();

    dev->flags = (flags & IFF_CHANGEABLE) | (dev->flags & IFF_KEPT);
    if ((old_flags ^ flags) & IFF_MULTICAST)
        if (dev->netdev_ops->ndo_change_rx_flags)
            dev->netdev_ops->ndo_change_rx_flags(dev, IFF_MULTICAST);
    dev_set_rx_mode(dev);

    ret = 0;
    if ((old_flags ^ flags) & IFF_UP) {
        ret = (old_flags & IFF_UP) ? __dev_close(dev) : __dev_open(dev);
        if (!ret)
            dev_set_rx_mode(dev);
    }

    if ((flags ^ dev->gflags) & IFF_PROMISC) {
        int inc = (flags & IFF_PROMISC) ? 1 : -1;
        unsigned int before = dev->flags;
        dev->gflags ^= IFF_PROMISC;
        if (__dev_set_promiscuity(dev, inc, false) >= 0)
            if (dev->flags != before)
                dev_set_rx_mode(dev);
    }
    if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
        int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
        dev->gflags ^= IFF_ALLMULTI;
        __dev_set_allmulti(dev, inc, false);
    }
    return ret;
}

void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges)
{
    unsigned int changes = dev->flags ^ old_flags;
    if (gchanges)
        rtmsg_ifinfo(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC_CTX);
    if (changes & IFF_UP) {
        if (dev->flags & IFF_UP)
            call_netdevice_notifiers(NETDEV_EVT_UP, dev);
        else
            call_netdevice_notifiers(NETDEV_EVT_DOWN, dev);
    }
    if (dev->flags & IFF_UP && (changes & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE)))
        call_netdevice_notifiers_change(dev, changes);
}

int dev_change_flags(struct net_device *dev, unsigned int flags)
{
    unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
    int ret = __dev_change_flags(dev, flags);
    if (ret < 0)
        return ret;
    unsigned int changes = (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags);
    __dev_notify_flags(dev, old_flags, changes);
    return ret;
}

// ---- MTU, address, name, alias, group, carrier.

static int __dev_set_mtu(struct net_device *dev, int new_mtu)
{
    if (dev->netdev_ops->ndo_change_mtu)
        return dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
    dev->mtu = (unsigned int)new_mtu;
    return 0;
}

int dev_set_mtu(struct net_device *dev, int new_mtu)
{
    if (new_mtu == (int)dev->mtu)
        return 0;
    if (new_mtu < 0)
        return -EINVAL;
    if (!netif_device_present(dev))
        return -ENODEV;
    int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_EVT_PRECHANGEMTU, dev));
    if (err)
        return err;
    int orig_mtu = (int)dev->mtu;
    err = __dev_set_mtu(dev, new_mtu);
    if (!err) {
        err = notifier_to_errno(call_netdevice_notifiers(NETDEV_EVT_CHANGEMTU, dev));
        if (err) {
            __dev_set_mtu(dev, orig_mtu);
            call_netdevice_notifiers(NETDEV_EVT_CHANGEMTU, dev);
        }
    }
    return err;
}

int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    if (!ops->ndo_set_mac_address)
        return -EOPNOTSUPP;
    if (sa->sa_family != dev->type)
        return -EINVAL;
    if (!netif_device_present(dev))
        return -ENODEV;
    int err = ops->ndo_set_mac_address(dev, sa);
    if (err)
        return err;
    dev->addr_assign_type = 3;
    call_netdevice_notifiers(NETDEV_EVT_CHANGEADDR, dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

int dev_change_name(struct net_device *dev, const char *newname)
{
    char oldname[IFNAMSIZ];
    char linkname[IFNAMSIZ];
    int err = 0, ret;
    struct net *net = dev_net(dev);

    NETDEV_ASSERT_RTNL();
    if (dev->flags & IFF_UP)
        return -EBUSY;
    write_seqcount_begin(&devnet_rename_seq);
    if (strncmp(newname, dev->name, IFNAMSIZ) == 0) {
        write_seqcount_end(&devnet_rename_seq);
        return 0;
    }
    memcpy(oldname, dev->name, IFNAMSIZ);
    err = dev_get_valid_name(net, dev, newname);
    if (err < 0) {
        write_seqcount_end(&devnet_rename_seq);
        return err;
    }
    memcpy(linkname, oldname, IFNAMSIZ);
rollback:
    ret = device_rename(&dev->dev, dev->name);
    if (ret) {
        memcpy(dev->name, oldname, IFNAMSIZ);
        write_seqcount_end(&devnet_rename_seq);
        return ret;
    }
    write_seqcount_end(&devnet_rename_seq);

    netdev_adjacent_rename_links(dev, linkname);
    netdev_name_node_del(dev);
    synchronize_rcu();
    netdev_name_node_add(dev);

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_EVT_CHANGENAME, dev));
    if (ret) {
        if (err >= 0) {
            err = ret;
            write_seqcount_begin(&devnet_rename_seq);
            memcpy(linkname, dev->name, IFNAMSIZ);
            memcpy(dev->name, oldname, IFNAMSIZ);
            memcpy(oldname, linkname, IFNAMSIZ);
            goto rollback;
        }
        pr_err("%s: name change rollback failed: %d\n", dev->name, ret);
    }
    return err;
}

int dev_set_alias(struct net_device *dev, const char *alias, size_t len)
{
    NETDEV_ASSERT_RTNL();
    if (len >= 256)
        return -EINVAL;
    if (!len) {
        kfree(dev->ifalias);
        dev->ifalias = nullptr;
        return 0;
    }
    char *n = (char *)krealloc(dev->ifalias, len + 1, GFP_KERNEL_CTX);
    if (!n)
        return -ENOMEM;
    dev->ifalias = n;
    strlcpy(dev->ifalias, alias, len + 1);
    return (int)len;
}

void dev_set_group(struct net_device *dev, int new_group) { dev->group = new_group; }

int dev_get_phys_port_id(struct net_device *dev, struct netdev_phys_port_id *ppid)
{
    if (!dev->netdev_ops->ndo_get_phys_port_id)
        return -EOPNOTSUPP;
    return dev->netdev_ops->ndo_get_phys_port_id(dev, ppid);
}

int dev_change_carrier(struct net_device *dev, bool new_carrier)
{
    if (!dev->netdev_ops->ndo_change_carrier)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return dev->netdev_ops->ndo_change_carrier(dev, new_carrier);
}

void netdev_state_change(struct net_device *dev)
{
    if (dev->flags & IFF_UP) {
        call_netdevice_notifiers_change(dev, 0);
        rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL_CTX);
    }
}

void netdev_features_change(struct net_device *dev) { call_netdevice_notifiers(NETDEV_EVT_FEAT_CHANGE, dev); }

void netdev_notify_peers(struct net_device *dev)
{
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_EVT_NOTIFY_PEERS, dev);
    rtnl_unlock();
}

// ---- Features.

} // extern "C"

namespace {

constexpr netdev_features_t F(int bit) { return netif_f(bit); }
constexpr netdev_features_t ALL_TSO = F(NETIF_F_TSO_BIT) | F(NETIF_F_TSO_ECN_BIT) | F(NETIF_F_TSO6_BIT);

netdev_features_t netdev_fix_features(struct net_device *dev, netdev_features_t features)
{
    if ((features & F(NETIF_F_HW_CSUM_BIT)) && (features & (F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT)))) {
        netdev_warn(dev, "mixed HW and IP checksum settings.\n");
        features &= ~(F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT));
    }
    if ((features & ALL_TSO) && !(features & F(NETIF_F_SG_BIT)))
        features &= ~ALL_TSO;
    if ((features & F(NETIF_F_TSO_BIT)) && !(features & F(NETIF_F_HW_CSUM_BIT)) &&
        !(features & F(NETIF_F_IP_CSUM_BIT)))
        features &= ~(F(NETIF_F_TSO_BIT) | F(NETIF_F_TSO_ECN_BIT));
    if ((features & F(NETIF_F_TSO6_BIT)) && !(features & F(NETIF_F_HW_CSUM_BIT)) &&
        !(features & F(NETIF_F_IPV6_CSUM_BIT)))
        features &= ~F(NETIF_F_TSO6_BIT);
    if ((features & ALL_TSO) == F(NETIF_F_TSO_ECN_BIT))
        features &= ~F(NETIF_F_TSO_ECN_BIT);
    if ((features & F(NETIF_F_GSO_BIT)) && !(features & F(NETIF_F_SG_BIT)))
        features &= ~F(NETIF_F_GSO_BIT);
    if (features & F(NETIF_F_UFO_BIT)) {
        if (!(features & F(NETIF_F_HW_CSUM_BIT)) &&
            ((features & (F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT))) !=
             (F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT))))
            features &= ~F(NETIF_F_UFO_BIT);
        if (!(features & F(NETIF_F_SG_BIT)))
            features &= ~F(NETIF_F_UFO_BIT);
    }
    if (dev->netdev_ops->ndo_busy_poll)
        features |= F(NETIF_F_BUSY_POLL_BIT);
    else
        features &= ~F(NETIF_F_BUSY_POLL_BIT);
    return features;
}

} // namespace

extern "C" {

int __netdev_update_features(struct net_device *dev)
{
    NETDEV_ASSERT_RTNL();
    netdev_features_t features = (dev->features & ~dev->hw_features) | dev->wanted_features;
    if (dev->netdev_ops->ndo_fix_features)
        features = dev->netdev_ops->ndo_fix_features(dev, features);
    features = netdev_fix_features(dev, features);
    if (dev->features == features)
        return 0;
    int err = 0;
    if (dev->netdev_ops->ndo_set_features)
        err = dev->netdev_ops->ndo_set_features(dev, features);
    if (err < 0) {
        netdev_err(dev, "set_features() failed (%d); wanted %llx, left %llx\n", err,
                   (unsigned long long)features, (unsigned long long)dev->features);
        return -1;
    }
    if (!err)
        dev->features = features;
    return 1;
}

void netdev_update_features(struct net_device *dev)
{
    if (__netdev_update_features(dev))
        netdev_features_change(dev);
}

void netdev_change_features(struct net_device *dev)
{
    __netdev_update_features(dev);
    netdev_features_change(dev);
}

void dev_disable_lro(struct net_device *dev)
{
    // VLAN and MAC-VLAN devices are not built: the device is its own real one.
    dev->wanted_features &= ~F(NETIF_F_LRO_BIT);
    netdev_update_features(dev);
    if (dev->features & F(NETIF_F_LRO_BIT))
        pr_warn("netdevice: %s\nfailed to disable LRO!\n", dev->name);
}

netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask)
{
    if (mask & F(NETIF_F_HW_CSUM_BIT))
        mask |= F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT);
    mask |= F(NETIF_F_VLAN_CHALLENGED_BIT);
    constexpr netdev_features_t one_for_all =
        F(NETIF_F_SG_BIT) | F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_HW_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT) |
        F(NETIF_F_HIGHDMA_BIT) | F(NETIF_F_FRAGLIST_BIT) | F(NETIF_F_VLAN_CHALLENGED_BIT) | F(NETIF_F_TSO_BIT) |
        F(NETIF_F_UFO_BIT) | F(NETIF_F_GSO_ROBUST_BIT) | F(NETIF_F_TSO_ECN_BIT) | F(NETIF_F_TSO6_BIT);
    all |= one & mask & one_for_all;
    constexpr netdev_features_t all_for_all = F(NETIF_F_FSO_BIT) | F(NETIF_F_NOCACHE_COPY_BIT);
    all &= one | ~all_for_all;
    if (all & F(NETIF_F_HW_CSUM_BIT))
        all &= ~(F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT));
    return all;
}

// ---- Boot settings.

static int netdev_boot_setup_add(const char *name, struct ifmap *map)
{
    for (int i = 0; i < NETDEV_BOOT_SETUP_MAX; i++) {
        struct netdev_boot_setup *s = &dev_boot_setup[i];
        if (s->name[0] == '\0' || s->name[0] == ' ') {
            memset(s->name, 0, sizeof(s->name));
            strlcpy(s->name, name, IFNAMSIZ);
            s->map.mem_start = map->mem_start;
            s->map.mem_end = map->mem_end;
            s->map.base_addr = map->base_addr;
            s->map.irq = map->irq;
            s->map.dma = map->dma;
            s->map.port = map->port;
            return 1;
        }
    }
    return 0;
}

int netdev_boot_setup_check(struct net_device *dev)
{
    for (int i = 0; i < NETDEV_BOOT_SETUP_MAX; i++) {
        struct netdev_boot_setup *s = &dev_boot_setup[i];
        if (s->name[0] != '\0' && s->name[0] != ' ' && !strcmp(dev->name, s->name)) {
            dev->irq = s->map.irq;
            dev->base_addr = s->map.base_addr;
            dev->mem_start = s->map.mem_start;
            dev->mem_end = s->map.mem_end;
            return 1;
        }
    }
    return 0;
}

unsigned long netdev_boot_base(const char *prefix, int unit)
{
    char name[IFNAMSIZ];
    snprintf(name, sizeof(name), "%s%d", prefix, unit);
    if (__dev_get_by_name(&init_net, name))
        return 1;
    for (int i = 0; i < NETDEV_BOOT_SETUP_MAX; i++)
        if (!strcmp(name, dev_boot_setup[i].name))
            return dev_boot_setup[i].map.base_addr;
    return 0;
}

// "netdev=irq,base,mem_start,mem_end,name" (and "ether=" alike).
int netdev_boot_setup(char *str)
{
    int ints[5] = {};
    int n = 0;
    while (n < 4 && str && (isdigit((unsigned char)*str) || *str == '-')) {
        char *end;
        ints[n++] = (int)simple_strtol(str, &end, 0);
        str = *end == ',' ? end + 1 : end;
        if (end == str && *end != '\0')
            break;
    }
    if (!str || !*str)
        return 0;
    struct ifmap map = {};
    map.irq = (unsigned char)ints[0];
    map.base_addr = (unsigned short)ints[1];
    map.mem_start = (unsigned long)ints[2];
    map.mem_end = (unsigned long)ints[3];
    return netdev_boot_setup_add(str, &map);
}

static int ether_boot_setup(char *str) { return netdev_boot_setup(str); }

// ---- Statistics, queue counts, ingress queue.

void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *netdev_stats)
{
    const unsigned long *src = (const unsigned long *)netdev_stats;
    u64 *dst = (u64 *)stats64;
    for (size_t i = 0; i < sizeof(*netdev_stats) / sizeof(unsigned long); i++)
        dst[i] = src[i];
}

struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    if (ops->ndo_get_stats64) {
        memset(storage, 0, sizeof(*storage));
        ops->ndo_get_stats64(dev, storage);
    } else if (ops->ndo_get_stats) {
        netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
    } else {
        netdev_stats_to_stats64(storage, &dev->stats);
    }
    storage->rx_dropped += (u64)atomic_long_read(&dev->rx_dropped);
    storage->tx_dropped += (u64)atomic_long_read(&dev->tx_dropped);
    return storage;
}

int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq)
{
    if (txq < 1 || txq > dev->num_tx_queues)
        return -EINVAL;
    if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) {
        NETDEV_ASSERT_RTNL();
        int rc = netdev_queue_update_kobjects(dev, (int)dev->real_num_tx_queues, (int)txq);
        if (rc)
            return rc;
        if (dev->num_tc) {
            if (txq <= dev->tc_to_txq[0].offset + 0u) {
                pr_warn("Number of in use tx queues changed invalidating tc mappings. Priority traffic "
                        "classification disabled!\n");
                dev->num_tc = 0;
            } else {
                for (int i = 1; i < 16; i++) {
                    struct netdev_tc_txq *tc = &dev->tc_to_txq[dev->prio_tc_map[i]];
                    if (tc->offset + tc->count > txq) {
                        pr_warn("Number of in use tx queues changed. Priority %i to tc mapping %i is no longer "
                                "valid. Setting map to 0\n",
                                i, dev->prio_tc_map[i]);
                        dev->prio_tc_map[i] = 0;
                    }
                }
            }
        }
        if (txq < dev->real_num_tx_queues) {
            for (unsigned int i = txq; i < dev->num_tx_queues; i++) {
                struct Qdisc *q = dev->_tx[i].qdisc_sleeping;
                if (q) {
                    spin_lock_bh(qdisc_lock(q));
                    qdisc_reset(q);
                    spin_unlock_bh(qdisc_lock(q));
                }
            }
            netif_reset_xps_queues_gt(dev, (u16)txq);
        }
    }
    dev->real_num_tx_queues = txq;
    return 0;
}

int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq)
{
    if (rxq < 1 || rxq > dev->num_rx_queues)
        return -EINVAL;
    if (dev->reg_state == NETREG_REGISTERED) {
        NETDEV_ASSERT_RTNL();
        int rc = net_rx_queue_update_kobjects(dev, (int)dev->real_num_rx_queues, (int)rxq);
        if (rc)
            return rc;
    }
    dev->real_num_rx_queues = rxq;
    return 0;
}

int netif_get_num_default_rss_queues(void)
{
    int n = (int)num_online_cpus();
    return n < 8 ? n : 8;
}

struct netdev_queue *dev_ingress_queue_create(struct net_device *dev)
{
    struct netdev_queue *q = dev->ingress_queue;
    if (q)
        return q;
    q = (struct netdev_queue *)kzalloc(sizeof(*q), GFP_KERNEL_CTX);
    if (!q)
        return nullptr;
    q->dev = dev;
    spin_lock_init(&q->_xmit_lock);
    q->xmit_lock_owner = -1;
    dql_init(&q->dql, HZ);
    q->qdisc = &noop_qdisc;
    q->qdisc_sleeping = &noop_qdisc;
    dev->ingress_queue = q;
    return q;
}

// ---- Messages.

const char *netdev_drivername(const struct net_device *dev)
{
    const struct device *parent = dev->dev.parent;
    if (!parent || !parent->driver)
        return "";
    return parent->driver->name ? parent->driver->name : "";
}

static int __netdev_vprintk(const char *level, const struct net_device *dev, const char *fmt, va_list args)
{
    char buf[256];
    vsnprintf(buf, sizeof(buf), fmt, args);
    if (dev && dev->dev.parent)
        return printk("%s%s %s %s: %s", level, netdev_drivername(dev), dev_name(dev->dev.parent),
                      netdev_name(dev), buf);
    if (dev)
        return printk("%s%s: %s", level, netdev_name(dev), buf);
    return printk("%s(NULL net_device): %s", level, buf);
}

int netdev_printk(const char *level, const struct net_device *dev, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int r = __netdev_vprintk(level, dev, format, args);
    va_end(args);
    return r;
}
EXPORT_SYMBOL(netdev_printk);

#define DEFINE_NETDEV_LEVEL(func, level)                                  \
    int func(const struct net_device *dev, const char *fmt, ...)          \
    {                                                                     \
        va_list args;                                                     \
        va_start(args, fmt);                                              \
        int r = __netdev_vprintk(level, dev, fmt, args);                  \
        va_end(args);                                                     \
        return r;                                                         \
    }
DEFINE_NETDEV_LEVEL(netdev_emerg, KERN_EMERG)
DEFINE_NETDEV_LEVEL(netdev_alert, KERN_ALERT)
DEFINE_NETDEV_LEVEL(netdev_crit, KERN_CRIT)
DEFINE_NETDEV_LEVEL(netdev_err, KERN_ERR)
EXPORT_SYMBOL(netdev_err);
DEFINE_NETDEV_LEVEL(netdev_warn, KERN_WARNING)
EXPORT_SYMBOL(netdev_warn);
DEFINE_NETDEV_LEVEL(netdev_notice, KERN_NOTICE)
EXPORT_SYMBOL(netdev_notice);
DEFINE_NETDEV_LEVEL(netdev_info, KERN_INFO)
EXPORT_SYMBOL(netdev_info);

} // extern "C"

__setup("netdev=", netdev_boot_setup);
__setup("ether=", ether_boot_setup);

// ---- Per-namespace tables and start-up.

namespace {

struct hlist_head *netdev_create_hash()
{
    struct hlist_head *hash =
        (struct hlist_head *)kmalloc(sizeof(struct hlist_head) * NETDEV_HASHENTRIES, GFP_KERNEL_CTX);
    if (hash)
        for (unsigned int i = 0; i < NETDEV_HASHENTRIES; i++)
            INIT_HLIST_HEAD(&hash[i]);
    return hash;
}

int netdev_init(struct net *net)
{
    if (net != &init_net)
        INIT_LIST_HEAD(&net->dev_base_head);
    net->dev_name_head = netdev_create_hash();
    if (!net->dev_name_head)
        return -ENOMEM;
    net->dev_index_head = netdev_create_hash();
    if (!net->dev_index_head) {
        kfree(net->dev_name_head);
        net->dev_name_head = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void netdev_exit(struct net *net)
{
    kfree(net->dev_name_head);
    kfree(net->dev_index_head);
}

struct pernet_operations netdev_net_ops = {
    .init = netdev_init,
    .exit = netdev_exit,
};

void default_device_exit(struct net *net)
{
    struct net_device *dev, *aux;
    rtnl_lock();
    list_for_each_entry_safe(dev, aux, &net->dev_base_head, dev_list) {
        if (dev->features & netif_f(NETIF_F_NETNS_LOCAL_BIT))
            continue;
        if (dev->rtnl_link_ops)
            continue;
        char fb_name[IFNAMSIZ];
        snprintf(fb_name, IFNAMSIZ, "dev%d", dev->ifindex);
        int err = dev_change_net_namespace(dev, &init_net, fb_name);
        if (err) {
            pr_emerg("%s: failed to move %s to init_net: %d\n", "default_device_exit", dev->name, err);
            BUG();
        }
    }
    rtnl_unlock();
}

// Takes the RTNL at a moment when holds() is false, sleeping without it
// while devices still wait for their release.
template <typename Holds> void rtnl_lock_once_released(Holds holds)
{
    for (;;) {
        rtnl_lock();
        if (!holds())
            return;
        __rtnl_unlock();
        wait_queue_t wait;
        wait.flags = 0;
        wait.private_ = current;
        wait.func = autoremove_wake_function;
        INIT_LIST_HEAD(&wait.task_list);
        for (;;) {
            prepare_to_wait(&netdev_unregistering_wq, &wait, TASK_UNINTERRUPTIBLE);
            if (!holds())
                break;
            schedule();
        }
        finish_wait(&netdev_unregistering_wq, &wait);
    }
}

bool dying_nets_hold_devices(struct list_head *net_list)
{
    struct net *net;
    bool unregistering = false;
    list_for_each_entry(net, net_list, exit_list)
        if (net->dev_unreg_count > 0) {
            unregistering = true;
            break;
        }
    return unregistering;
}

void default_device_exit_batch(struct list_head *net_list)
{
    struct net *net;
    struct net_device *dev;
    LIST_HEAD(dev_kill_list);

    // Wait, without the RTNL, until no dying namespace still waits for a
    // device release.
    rtnl_lock_once_released([net_list] { return dying_nets_hold_devices(net_list); });
    list_for_each_entry(net, net_list, exit_list) {
        list_for_each_entry(dev, &net->dev_base_head, dev_list)
            unregister_netdevice_queue(dev, &dev_kill_list);
    }
    unregister_netdevice_many(&dev_kill_list);
    rtnl_unlock();
}

bool any_net_holds_devices(void)
{
    struct net *net;
    for_each_net(net)
        if (net->dev_unreg_count > 0)
            return true;
    return false;
}

struct pernet_operations default_device_ops = {
    .exit = default_device_exit,
    .exit_batch = default_device_exit_batch,
};

} // namespace

extern "C" void rtnl_lock_unregistering_all(void)
{
    rtnl_lock_once_released(any_net_holds_devices);
}

extern "C" int loopback_register_pernet(void);

namespace {

int net_dev_init(void)
{
    seqcount_init(&devnet_rename_seq);
    linkwatch_setup();
    if (dev_proc_init())
        goto out;
    if (netdev_kobject_init())
        goto out;
    if (register_pernet_subsys(&netdev_net_ops))
        goto out;
    net_dev_rx_init();
    net_dev_tx_init();
    dev_boot_phase = false;
    rtnl_unlock_todo = netdev_run_todo;
    // Loopback first, so that it takes index 1 in every namespace; the
    // device-exit records after it.
    if (loopback_register_pernet())
        goto out;
    if (register_pernet_device(&default_device_ops))
        goto out;
    return 0;
out:
    panic("net_dev_init failed");
}

} // namespace

subsys_initcall(net_dev_init);
