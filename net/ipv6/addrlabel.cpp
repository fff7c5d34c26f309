// Address labels: one table for every namespace, ordered by decreasing
// prefix length (a device's entry before the one for any device), that
// source address selection reads to match a candidate's label with the
// destination's.  Each namespace gets the ten default entries at birth and
// loses its entries at exit.
//
// Writers serialise on the table's spinlock; readers walk the list under
// RCU; entries are reference counted and freed after a grace period.
#include <tovix/addrconf.h>
#include <tovix/addrconf_msg.h>
#include <tovix/ipv6_anycast.h>
#include <uapi/tovix/if_addrlabel.h>
#include <uapi/tovix/ipv6_devconf.h>
#include <tovix/errno.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_saddr.h>
#include <tovix/net_namespace.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>

#include "addrconf_internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct ip6addrlbl_entry {
    struct net *lbl_net;
    struct ip6addrlbl_key key; // prefix, prefixlen, ifindex, addrtype, label
    struct list_head list;
    atomic_t refcnt;
    struct callback_head rcu;
};

struct ip6addrlbl_table {
    struct list_head head;
    spinlock_t lock;
    u32 seq;
} ip6addrlbl_table = {
    .head = LIST_HEAD_INIT(ip6addrlbl_table.head),
    .lock = __SPIN_LOCK_UNLOCKED(ip6addrlbl_table.lock),
    .seq = 0,
};

void ip6addrlbl_free_rcu(struct callback_head *h)
{
    struct ip6addrlbl_entry *p = container_of(h, struct ip6addrlbl_entry, rcu);
    release_net(p->lbl_net);
    kfree(p);
}

void ip6addrlbl_put(struct ip6addrlbl_entry *p)
{
    if (atomic_dec_and_test(&p->refcnt))
        call_rcu(&p->rcu, ip6addrlbl_free_rcu);
}

struct ip6addrlbl_entry *__ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex)
{
    struct ip6addrlbl_entry *p;
    list_for_each_entry_rcu(p, &ip6addrlbl_table.head, list) {
        if (net_eq(p->lbl_net, net) && ip6addrlbl_match(&p->key, addr, type, ifindex))
            return p;
    }
    return nullptr;
}

int ip6addrlbl_add(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex, u32 label,
                   bool replace)
{
    struct ip6addrlbl_key key;
    int err = ip6addrlbl_key_init(&key, prefix, ipv6_addr_type(prefix), prefixlen, ifindex, label);
    if (err)
        return err;
    auto *newp = static_cast<struct ip6addrlbl_entry *>(kzalloc(sizeof(struct ip6addrlbl_entry), GFP_KERNEL_CTX));
    if (!newp)
        return -ENOMEM;
    newp->key = key;
    newp->lbl_net = hold_net(net);
    atomic_set(&newp->refcnt, 1);
    INIT_LIST_HEAD(&newp->list);

    spin_lock(&ip6addrlbl_table.lock);
    struct ip6addrlbl_entry *p, *last = nullptr;
    bool inserted = false;
    list_for_each_entry(p, &ip6addrlbl_table.head, list) {
        if (net_eq(p->lbl_net, newp->lbl_net) && ip6addrlbl_same(&p->key, &newp->key)) {
            if (!replace) {
                err = -EEXIST;
                goto out;
            }
            list_replace_rcu(&p->list, &newp->list);
            ip6addrlbl_put(p);
            inserted = true;
            break;
        }
        if (ip6addrlbl_goes_before(&newp->key, &p->key)) {
            list_add_tail_rcu(&newp->list, &p->list);
            inserted = true;
            break;
        }
        last = p;
    }
    if (!inserted) {
        if (last)
            list_add_rcu(&newp->list, &last->list);
        else
            list_add_rcu(&newp->list, &ip6addrlbl_table.head);
    }
    ip6addrlbl_table.seq++;
out:
    spin_unlock(&ip6addrlbl_table.lock);
    if (err) {
        release_net(newp->lbl_net);
        kfree(newp);
    }
    return err;
}

int ip6addrlbl_net_init(struct net *net)
{
    int err = 0;
    for (const struct ip6addrlbl_init_entry &e : ip6addrlbl_init_table) {
        int ret = ip6addrlbl_add(net, &e.prefix, e.prefixlen, 0, e.label, false);
        // Once memory ran out that stays the answer.
        if (ret && (!err || err != -ENOMEM))
            err = ret;
    }
    return err;
}

void ip6addrlbl_net_exit(struct net *net)
{
    spin_lock(&ip6addrlbl_table.lock);
    struct ip6addrlbl_entry *p, *n;
    list_for_each_entry_safe(p, n, &ip6addrlbl_table.head, list) {
        if (net_eq(p->lbl_net, net)) {
            list_del_rcu(&p->list);
            ip6addrlbl_put(p);
        }
    }
    spin_unlock(&ip6addrlbl_table.lock);
}

struct pernet_operations ipv6_addr_label_ops = {
    .init = ip6addrlbl_net_init,
    .exit = ip6addrlbl_net_exit,
};

} // namespace

extern "C" {

u32 ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex)
{
    type &= (int)(IN6T_MAPPED | IN6T_COMPATV4 | IN6T_LOOPBACK);
    rcu_read_lock();
    struct ip6addrlbl_entry *p = __ipv6_addr_label(net, addr, type, ifindex);
    u32 label = p ? p->key.label : IPV6_ADDR_LABEL_DEFAULT;
    rcu_read_unlock();
    return label;
}

int ipv6_addr_label_init(void) { return register_pernet_subsys(&ipv6_addr_label_ops); }

void ipv6_addr_label_cleanup(void) { unregister_pernet_subsys(&ipv6_addr_label_ops); }

} // extern "C"
