// The RTNL and the routing netlink protocol's core: the handler table
// indexed by family and message type, the receive path that checks
// permission and runs a request or starts a dump, the senders of replies
// and notifications, the registries of link kinds and per-family link
// extensions, and the device notifier that announces device changes.
// The link messages themselves are in rtnl_link.cpp.
//
// Releasing the RTNL with rtnl_unlock finishes the device unregistrations
// queued under it: the device core's todo runner drops the mutex first
// and then waits for the devices' last references, so that others can
// configure the network meanwhile.
//
// Handler slots are written at start-up (and by the few callers that
// register later) and read without a lock: a family's table is published
// with a release store once it is zeroed, and a slot is one pointer.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/panic.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/mutex.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/printk.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/dst.h>

#include "dev_internal.h"
#include "rtnetlink_internal.h"
#include <tovix/export.h>

namespace {

DEFINE_MUTEX(rtnl_mutex);

} // namespace

extern "C" {

void (*rtnl_unlock_todo)(void);

void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }

void __rtnl_unlock(void) { mutex_unlock(&rtnl_mutex); }

void rtnl_unlock(void)
{
    void (*todo)(void) = READ_ONCE(rtnl_unlock_todo);
    if (todo)
        todo(); // releases the mutex itself
    else
        __rtnl_unlock();
}
EXPORT_SYMBOL(rtnl_lock);
EXPORT_SYMBOL(rtnl_unlock);

int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }

int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }

void rtnl_assert_failed(const char *file, int line)
{
    printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", file, line);
    dump_stack();
}

} // extern "C"

// ---- The handler table.

namespace {

struct rtnl_link {
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
    rtnl_calcit_func calcit;
};

// One pointer per family; each a zeroed array of RTM_NR_MSGTYPES slots,
// made on the first registration for the family.
struct rtnl_link *rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];

int rtm_msgindex(int msgtype)
{
    int msgindex = msgtype - RTM_BASE;
    // Callers keep within the table; a slip here is a kernel bug.
    BUG_ON(msgindex < 0 || msgindex >= RTM_NR_MSGTYPES);
    return msgindex;
}

struct rtnl_link *family_table(int family)
{
    if (family < 0 || family > RTNL_FAMILY_MAX)
        return nullptr;
    return __atomic_load_n(&rtnl_msg_handlers[family], __ATOMIC_ACQUIRE);
}

} // namespace

extern "C" rtnl_doit_func rtnl_get_doit(int family, int msgindex)
{
    struct rtnl_link *tab = family_table(family);
    if (tab && READ_ONCE(tab[msgindex].doit))
        return READ_ONCE(tab[msgindex].doit);
    tab = family_table(PF_UNSPEC);
    return tab ? READ_ONCE(tab[msgindex].doit) : nullptr;
}

extern "C" rtnl_dumpit_func rtnl_get_dumpit(int family, int msgindex)
{
    struct rtnl_link *tab = family_table(family);
    if (tab && READ_ONCE(tab[msgindex].dumpit))
        return READ_ONCE(tab[msgindex].dumpit);
    tab = family_table(PF_UNSPEC);
    return tab ? READ_ONCE(tab[msgindex].dumpit) : nullptr;
}

extern "C" rtnl_calcit_func rtnl_get_calcit(int family, int msgindex)
{
    struct rtnl_link *tab = family_table(family);
    if (tab && READ_ONCE(tab[msgindex].calcit))
        return READ_ONCE(tab[msgindex].calcit);
    tab = family_table(PF_UNSPEC);
    return tab ? READ_ONCE(tab[msgindex].calcit) : nullptr;
}

namespace {

// Serialises the writers of the table (readers take no lock).
DEFINE_MUTEX(rtnl_register_mutex);

} // namespace

extern "C" {

int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                    rtnl_calcit_func calcit)
{
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    int msgindex = rtm_msgindex(msgtype);
    mutex_lock(&rtnl_register_mutex);
    struct rtnl_link *tab = rtnl_msg_handlers[protocol];
    if (!tab) {
        tab = (struct rtnl_link *)kzalloc(RTM_NR_MSGTYPES * sizeof(*tab), GFP_KERNEL_CTX);
        if (!tab) {
            mutex_unlock(&rtnl_register_mutex);
            return -ENOBUFS;
        }
        __atomic_store_n(&rtnl_msg_handlers[protocol], tab, __ATOMIC_RELEASE);
    }
    if (doit)
        WRITE_ONCE(tab[msgindex].doit, doit);
    if (dumpit)
        WRITE_ONCE(tab[msgindex].dumpit, dumpit);
    if (calcit)
        WRITE_ONCE(tab[msgindex].calcit, calcit);
    mutex_unlock(&rtnl_register_mutex);
    return 0;
}

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, rtnl_calcit_func calcit)
{
    if (__rtnl_register(protocol, msgtype, doit, dumpit, calcit) < 0)
        panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", protocol,
              msgtype);
}

int rtnl_unregister(int protocol, int msgtype)
{
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    int msgindex = rtm_msgindex(msgtype);
    mutex_lock(&rtnl_register_mutex);
    struct rtnl_link *tab = rtnl_msg_handlers[protocol];
    if (!tab) {
        mutex_unlock(&rtnl_register_mutex);
        return -ENOENT;
    }
    WRITE_ONCE(tab[msgindex].doit, nullptr);
    WRITE_ONCE(tab[msgindex].dumpit, nullptr);
    mutex_unlock(&rtnl_register_mutex);
    return 0;
}

void rtnl_unregister_all(int protocol)
{
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    mutex_lock(&rtnl_register_mutex);
    struct rtnl_link *tab = rtnl_msg_handlers[protocol];
    __atomic_store_n(&rtnl_msg_handlers[protocol], (struct rtnl_link *)nullptr, __ATOMIC_RELEASE);
    mutex_unlock(&rtnl_register_mutex);
    if (!tab)
        return;
    // Requests run under the RTNL and read the table there; once a holder
    // has passed, none can still see the old table.
    rtnl_lock();
    __rtnl_unlock();
    kfree(tab);
}

} // extern "C"

// ---- Link kinds and per-family link extensions.

namespace {

LIST_HEAD(link_ops);
LIST_HEAD(rtnl_af_ops_list);

} // namespace

extern "C" {

const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind)
{
    const struct rtnl_link_ops *ops;
    list_for_each_entry(ops, &link_ops, list)
        if (!strcmp(ops->kind, kind))
            return ops;
    return nullptr;
}

int __rtnl_link_register(struct rtnl_link_ops *ops)
{
    ASSERT_RTNL();
    if (rtnl_link_ops_get(ops->kind))
        return -EEXIST;
    if (!ops->dellink)
        ops->dellink = unregister_netdevice_queue;
    list_add_tail(&ops->list, &link_ops);
    return 0;
}
EXPORT_SYMBOL(__rtnl_link_register);

int rtnl_link_register(struct rtnl_link_ops *ops)
{
    rtnl_lock();
    int err = __rtnl_link_register(ops);
    rtnl_unlock();
    return err;
}

void __rtnl_link_unregister(struct rtnl_link_ops *ops)
{
    ASSERT_RTNL();
    struct net *net;
    for_each_net(net) {
        struct net_device *dev, *n;
        LIST_HEAD(list_kill);
        list_for_each_entry_safe(dev, n, &net->dev_base_head, dev_list)
            if (dev->rtnl_link_ops == ops)
                ops->dellink(dev, &list_kill);
        unregister_netdevice_many(&list_kill);
    }
    list_del(&ops->list);
}
EXPORT_SYMBOL(__rtnl_link_unregister);

void rtnl_link_unregister(struct rtnl_link_ops *ops)
{
    // No namespace may come or go, and none may still be releasing
    // devices that the kind's code would have to see to the end.
    mutex_lock(&net_mutex);
    rtnl_lock_unregistering_all();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
    mutex_unlock(&net_mutex);
}
EXPORT_SYMBOL(rtnl_link_unregister);

void __rtnl_af_unregister(struct rtnl_af_ops *ops)
{
    ASSERT_RTNL();
    list_del(&ops->list);
}

void rtnl_af_register(struct rtnl_af_ops *ops)
{
    rtnl_lock();
    list_add_tail(&ops->list, &rtnl_af_ops_list);
    rtnl_unlock();
}

void rtnl_af_unregister(struct rtnl_af_ops *ops)
{
    rtnl_lock();
    __rtnl_af_unregister(ops);
    rtnl_unlock();
}

// The registry as the link messages walk it (RTNL held).
struct list_head *rtnl_af_ops_head(void) { return &rtnl_af_ops_list; }

const struct rtnl_af_ops *rtnl_af_lookup(int family)
{
    const struct rtnl_af_ops *ops;
    list_for_each_entry(ops, &rtnl_af_ops_list, list)
        if (ops->family == family)
            return ops;
    return nullptr;
}

} // extern "C"

// ---- Sending.

extern "C" {

int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned int group, int echo)
{
    struct sock *rtnl = net->rtnl;
    int err = 0;
    NETLINK_CB(skb).dst_group = group;
    if (echo)
        skb_get(skb);
    netlink_broadcast(rtnl, skb, pid, group, GFP_KERNEL_CTX);
    if (echo)
        err = netlink_unicast(rtnl, skb, pid, 1);
    return err;
}

int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid)
{
    int err = netlink_unicast(net->rtnl, skb, pid, 1);
    return err > 0 ? 0 : err;
}

void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, struct nlmsghdr *nlh, gfp_t flags)
{
    int report = nlh && (nlh->nlmsg_flags & NLM_F_ECHO);
    nlmsg_notify(net->rtnl, skb, pid, group, report, flags);
}

void rtnl_set_sk_err(struct net *net, u32 group, int error) { netlink_set_err(net->rtnl, 0, group, error); }

int rtnetlink_put_metrics(struct sk_buff *skb, u32 *metrics)
{
    struct nlattr *mx = nla_nest_start(skb, RTA_METRICS);
    if (!mx)
        return -ENOBUFS;
    bool any = false;
    for (int i = 0; i < RTAX_MAX; i++) {
        if (!metrics[i])
            continue;
        any = true;
        if (nla_put_u32(skb, i + 1, metrics[i])) {
            nla_nest_cancel(skb, mx);
            return -EMSGSIZE;
        }
    }
    if (!any) {
        nla_nest_cancel(skb, mx);
        return 0;
    }
    return nla_nest_end(skb, mx);
}

int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, long expires, u32 error)
{
    struct rta_cacheinfo ci = {};
    ci.rta_clntref = (u32)atomic_read(&dst->__refcnt);
    long age = (long)(jiffies - dst->lastuse);
    ci.rta_lastuse = age > 0 ? (u32)jiffies_to_clock_t((unsigned long)age) : 0;
    ci.rta_used = (u32)dst->__use;
    if (expires) {
        unsigned long clock = jiffies_to_clock_t(expires < 0 ? (unsigned long)-expires : (unsigned long)expires);
        if (clock > 2147483647ul)
            clock = 2147483647ul;
        ci.rta_expires = (u32)(expires > 0 ? (long)clock : -(long)clock);
    }
    ci.rta_error = error;
    ci.rta_id = id;
    return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}

} // extern "C"

// ---- Receiving.

namespace {

int rtnetlink_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    int type = nlh->nlmsg_type;
    if (type > RTM_MAX)
        return -EOPNOTSUPP;
    type -= RTM_BASE;
    // A header with no family byte carries no request.
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtgenmsg)))
        return 0;
    int family = ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family;
    int kind = type & 3;

    if (kind != 2 && !netlink_net_capable(skb, CAP_NET_ADMIN))
        return -EPERM;

    if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP)) {
        rtnl_dumpit_func dumpit = rtnl_get_dumpit(family, type);
        if (!dumpit)
            return -EOPNOTSUPP;
        rtnl_calcit_func calcit = rtnl_get_calcit(family, type);
        u16 min_dump_alloc = calcit ? calcit(skb, nlh) : 0;
        struct netlink_dump_control c = {};
        c.dump = dumpit;
        c.min_dump_alloc = min_dump_alloc;
        // The dump takes the RTNL (its callback mutex) itself, step by
        // step; the queued unregistrations wait for the end of the batch.
        struct sock *rtnl = net->rtnl;
        __rtnl_unlock();
        int err = netlink_dump_start(rtnl, skb, nlh, &c);
        rtnl_lock();
        return err;
    }

    rtnl_doit_func doit = rtnl_get_doit(family, type);
    if (!doit)
        return -EOPNOTSUPP;
    return doit(skb, nlh);
}

void rtnetlink_rcv(struct sk_buff *skb)
{
    rtnl_lock();
    netlink_rcv_skb(skb, &rtnetlink_rcv_msg);
    rtnl_unlock();
}

// RTM_GETADDR and RTM_GETROUTE of family 0: every family's dump in turn,
// resuming at the family where the last part filled.
int rtnl_dump_all(struct sk_buff *skb, struct netlink_callback *cb)
{
    int s_idx = cb->family;
    if (s_idx == 0)
        s_idx = 1;
    int type = cb->nlh->nlmsg_type - RTM_BASE;
    int idx;
    for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
        if (idx < s_idx || idx == PF_PACKET)
            continue;
        struct rtnl_link *tab = family_table(idx);
        if (!tab || !READ_ONCE(tab[type].dumpit))
            continue;
        if (idx > s_idx) {
            memset(&cb->args[0], 0, sizeof(cb->args));
            cb->prev_seq = 0;
            cb->seq = 0;
        }
        if (READ_ONCE(tab[type].dumpit)(skb, cb))
            break;
    }
    cb->family = (u16)idx;
    return (int)skb->len;
}

// Device events the device core does not announce itself.
int rtnetlink_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    switch (event) {
    case NETDEV_EVT_UP:
    case NETDEV_EVT_DOWN:
    case NETDEV_EVT_CHANGE:
    case NETDEV_EVT_REGISTER:
    case NETDEV_EVT_UNREGISTER:
    case NETDEV_EVT_GOING_DOWN:
    case NETDEV_EVT_PRE_UP:
    case NETDEV_EVT_PRE_TYPE_CHANGE:
    case NETDEV_EVT_POST_INIT:
    case NETDEV_EVT_UNREGISTER_FINAL:
    case NETDEV_EVT_RELEASE:
    case NETDEV_EVT_JOIN:
        break;
    default:
        rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL_CTX);
        break;
    }
    return NOTIFY_DONE;
}

struct notifier_block rtnetlink_dev_notifier = {
    .notifier_call = rtnetlink_event,
    .next = nullptr,
    .priority = 0,
};

int rtnetlink_net_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {};
    cfg.groups = RTNLGRP_MAX;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    cfg.input = rtnetlink_rcv;
    cfg.cb_mutex = &rtnl_mutex;
    struct sock *sk = netlink_kernel_create(net, NETLINK_ROUTE, &cfg);
    if (!sk)
        return -ENOMEM;
    net->rtnl = sk;
    return 0;
}

void rtnetlink_net_exit(struct net *net)
{
    // Announcements run under the RTNL and skip a namespace without its
    // socket: once it is gone from there, none can reach it any more.
    rtnl_lock();
    struct sock *sk = net->rtnl;
    net->rtnl = nullptr;
    __rtnl_unlock();
    netlink_kernel_release(sk);
}

struct pernet_operations rtnetlink_net_ops = {
    .init = rtnetlink_net_init,
    .exit = rtnetlink_net_exit,
};

} // namespace

extern "C" {

void rtnetlink_init(void)
{
    if (register_pernet_subsys(&rtnetlink_net_ops))
        panic("rtnetlink_init: cannot initialize rtnetlink\n");
    register_netdevice_notifier(&rtnetlink_dev_notifier);
    rtnl_link_register_handlers();
    rtnl_register(PF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_all, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_all, nullptr);
}

} // extern "C"
