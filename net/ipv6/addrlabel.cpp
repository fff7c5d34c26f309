// Address labels: one table for every namespace, ordered by decreasing
// prefix length (a device's entry before the one for any device), that
// source address selection reads to match a candidate's label with the
// destination's.  Each namespace gets the ten default entries at birth and
// loses its entries at exit.
//
// Writers serialise on the table's spinlock; readers walk the list under
// RCU; entries are reference counted and freed after a grace period.
// User space lists, queries, adds and deletes entries over routing
// netlink (family 10).
#include <tovix/addrconf.h>
#include <tovix/addrconf_msg.h>
#include <uapi/tovix/if_addrlabel.h>
#include <tovix/errno.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_saddr.h>
#include <tovix/net_namespace.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/bug.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/string.h>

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

// Unlinks the entry naming this prefix on this device; -ESRCH without one.
int ip6addrlbl_del(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex)
{
    struct ip6addrlbl_key key;
    // The kind does not take part in the comparison.
    int err = ip6addrlbl_key_init(&key, prefix, 0, prefixlen, ifindex, 0);
    if (err)
        return err;
    err = -ESRCH;
    spin_lock(&ip6addrlbl_table.lock);
    struct ip6addrlbl_entry *p, *n;
    list_for_each_entry_safe(p, n, &ip6addrlbl_table.head, list) {
        if (net_eq(p->lbl_net, net) && ip6addrlbl_same(&p->key, &key)) {
            list_del_rcu(&p->list);
            ip6addrlbl_put(p);
            err = 0;
            break;
        }
    }
    spin_unlock(&ip6addrlbl_table.lock);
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

// ---- the label messages

constexpr policy_table<IFAL_MAX> make_ifal_policy()
{
    policy_table<IFAL_MAX> t;
    t.set(IFAL_ADDRESS, NLA_UNSPEC, sizeof(struct in6_addr)).set(IFAL_LABEL, NLA_UNSPEC, sizeof(u32));
    return t;
}
constinit const policy_table<IFAL_MAX> ifal_policy = make_ifal_policy();

int ip6addrlbl_newdel(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[IFAL_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(struct ifaddrlblmsg), tb, IFAL_MAX, ifal_policy.p);
    if (err < 0)
        return err;
    auto *ifal = static_cast<struct ifaddrlblmsg *>(nlmsg_data(nlh));
    if (ifal->ifal_family != AF_INET6 || ifal->ifal_prefixlen > 128 || !tb[IFAL_ADDRESS] || !tb[IFAL_LABEL])
        return -EINVAL;
    struct in6_addr pfx;
    memcpy(&pfx, nla_data(tb[IFAL_ADDRESS]), sizeof(pfx));
    u32 label = nla_get_u32(tb[IFAL_LABEL]);
    if (label == IPV6_ADDR_LABEL_DEFAULT)
        return -EINVAL;

    switch (nlh->nlmsg_type) {
    case RTM_NEWADDRLABEL:
        if (ifal->ifal_index && !__dev_get_by_index(net, (int)ifal->ifal_index))
            return -EINVAL;
        return ip6addrlbl_add(net, &pfx, ifal->ifal_prefixlen, (int)ifal->ifal_index, label,
                              (nlh->nlmsg_flags & NLM_F_REPLACE) != 0);
    case RTM_DELADDRLABEL:
        return ip6addrlbl_del(net, &pfx, ifal->ifal_prefixlen, (int)ifal->ifal_index);
    default:
        return -EOPNOTSUPP;
    }
}

constexpr int IP6ADDRLBL_MSGSIZE =
    NLMSG_ALIGN(sizeof(struct ifaddrlblmsg)) + NLA_ALIGN(NLA_HDRLEN + 16) + NLA_ALIGN(NLA_HDRLEN + 4);
static_assert(NLMSG_HDRLEN + IP6ADDRLBL_MSGSIZE == 56);

int ip6addrlbl_fill(struct sk_buff *skb, const struct ip6addrlbl_entry *p, u32 lseq, u32 portid, u32 seq,
                    int event, unsigned int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrlblmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ifal = static_cast<struct ifaddrlblmsg *>(nlmsg_data(nlh));
    ifal->ifal_family = AF_INET6;
    ifal->__ifal_reserved = 0;
    ifal->ifal_prefixlen = (u8)p->key.prefixlen;
    ifal->ifal_flags = 0;
    ifal->ifal_index = (u32)p->key.ifindex;
    ifal->ifal_seq = lseq;
    if (nla_put(skb, IFAL_ADDRESS, sizeof(struct in6_addr), &p->key.prefix) ||
        nla_put_u32(skb, IFAL_LABEL, p->key.label)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

int ip6addrlbl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    long idx = 0, s_idx = cb->args[0];
    rcu_read_lock();
    u32 lseq = ip6addrlbl_table.seq;
    struct ip6addrlbl_entry *p;
    list_for_each_entry_rcu(p, &ip6addrlbl_table.head, list) {
        if (idx >= s_idx && net_eq(p->lbl_net, net)) {
            if (ip6addrlbl_fill(skb, p, lseq, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWADDRLABEL,
                                NLM_F_MULTI) < 0)
                break;
        }
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return (int)skb->len;
}

int ip6addrlbl_get(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(in_skb->sk);
    struct nlattr *tb[IFAL_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(struct ifaddrlblmsg), tb, IFAL_MAX, ifal_policy.p);
    if (err < 0)
        return err;
    auto *ifal = static_cast<struct ifaddrlblmsg *>(nlmsg_data(nlh));
    if (ifal->ifal_family != AF_INET6 || ifal->ifal_prefixlen != 128)
        return -EINVAL;
    if (ifal->ifal_index && !__dev_get_by_index(net, (int)ifal->ifal_index))
        return -EINVAL;
    if (!tb[IFAL_ADDRESS])
        return -EINVAL;
    struct in6_addr addr;
    memcpy(&addr, nla_data(tb[IFAL_ADDRESS]), sizeof(addr));

    // The kind is reduced as selection reduces it: with the full type word
    // (::1 is loopback and unicast) no kind-specific entry would ever
    // match, and the answer would name an entry selection never uses.
    rcu_read_lock();
    struct ip6addrlbl_entry *p = __ipv6_addr_label(
        net, &addr, (int)(ipv6_addr_type(&addr) & (IN6T_MAPPED | IN6T_COMPATV4 | IN6T_LOOPBACK)), (int)ifal->ifal_index);
    if (p && !atomic_inc_not_zero(&p->refcnt))
        p = nullptr;
    u32 lseq = ip6addrlbl_table.seq;
    rcu_read_unlock();
    if (!p)
        return -ESRCH;

    struct sk_buff *skb = nlmsg_new(IP6ADDRLBL_MSGSIZE, GFP_KERNEL_CTX);
    if (!skb) {
        ip6addrlbl_put(p);
        return -ENOBUFS;
    }
    err = ip6addrlbl_fill(skb, p, lseq, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWADDRLABEL, 0);
    ip6addrlbl_put(p);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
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

void ipv6_addr_label_rtnl_register(void)
{
    __rtnl_register(PF_INET6, RTM_NEWADDRLABEL, ip6addrlbl_newdel, nullptr, nullptr);
    __rtnl_register(PF_INET6, RTM_DELADDRLABEL, ip6addrlbl_newdel, nullptr, nullptr);
    __rtnl_register(PF_INET6, RTM_GETADDRLABEL, ip6addrlbl_get, ip6addrlbl_dump, nullptr);
}

} // extern "C"
