// The traffic-control control plane for queueing disciplines: the
// registry of discipline kinds and the default kind, handles and lookups
// on a device, the qdisc and class requests of rtnetlink with their
// replies, notifications and dumps, grafting with its loop check, shared
// size and rate tables, the class hash classful disciplines keep, the
// discipline watchdog, classification over filter chains, the
// queue-length walk up a tree and /proc/net/psched.
//
// Every request handler runs under the RTNL; a module request drops it,
// so a request whose kind appeared meanwhile is replayed from parsing.
// A live discipline's statistics and queue are touched under its root
// lock only.  The registry is a reader-writer lock of its own; the shared
// tables have their own spin lock and are freed after a grace period.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gen_stats.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/hrtimer.h>
#include <tovix/init.h>
#include <tovix/kmod.h>
#include <tovix/ktime.h>
#include <tovix/module.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/pkt_cls.h>
#include <tovix/pkt_sched.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/socket.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// ---- The registry of discipline kinds.

namespace {

DEFINE_RWLOCK(qdisc_mod_lock);
// In registration order, linked through `next`.
struct Qdisc_ops *qdisc_base;

// The kind named `kind`, its owner pinned; none when unknown.
struct Qdisc_ops *qdisc_lookup_ops(const struct nlattr *kind)
{
    if (!kind)
        return nullptr;
    struct Qdisc_ops *found = nullptr;
    read_lock(&qdisc_mod_lock);
    for (struct Qdisc_ops *q = qdisc_base; q; q = q->next) {
        if (nla_strcmp(kind, q->id) == 0) {
            if (try_module_get(q->owner))
                found = q;
            break;
        }
    }
    read_unlock(&qdisc_mod_lock);
    return found;
}

// Under qdisc_mod_lock; pins the owner.
struct Qdisc_ops *qdisc_lookup_default(const char *name)
{
    for (struct Qdisc_ops *q = qdisc_base; q; q = q->next)
        if (!strcmp(name, q->id))
            return try_module_get(q->owner) ? q : nullptr;
    return nullptr;
}

} // namespace

extern "C" {

const struct Qdisc_ops *default_qdisc_ops = &pfifo_fast_ops;

int register_qdisc(struct Qdisc_ops *qops)
{
    write_lock(&qdisc_mod_lock);
    struct Qdisc_ops **qp =
        kind_chain_find(&qdisc_base, &Qdisc_ops::next, [qops](struct Qdisc_ops *q) { return !strcmp(qops->id, q->id); });
    if (*qp) {
        write_unlock(&qdisc_mod_lock);
        return -EEXIST;
    }
    int rc = -EINVAL;
    if (!qops->enqueue)
        qops->enqueue = noop_qdisc_ops.enqueue;
    // A kind that hands packets out must be able to show the next one.
    if (!qops->peek) {
        if (qops->dequeue)
            goto out;
        qops->peek = noop_qdisc_ops.peek;
    }
    if (!qops->dequeue)
        qops->dequeue = noop_qdisc_ops.dequeue;
    if (qops->cl_ops) {
        const struct Qdisc_class_ops *cops = qops->cl_ops;
        if (!(cops->get && cops->put && cops->walk && cops->leaf))
            goto out;
        if (cops->tcf_chain && !(cops->bind_tcf && cops->unbind_tcf))
            goto out;
    }
    qops->next = nullptr;
    *qp = qops;
    rc = 0;
out:
    write_unlock(&qdisc_mod_lock);
    return rc;
}

int unregister_qdisc(struct Qdisc_ops *qops)
{
    write_lock(&qdisc_mod_lock);
    bool found = kind_chain_unlink(&qdisc_base, &Qdisc_ops::next, qops);
    if (found)
        qops->next = nullptr;
    write_unlock(&qdisc_mod_lock);
    return found ? 0 : -ENOENT;
}

void qdisc_get_default(char *name, size_t len)
{
    read_lock(&qdisc_mod_lock);
    strlcpy(name, default_qdisc_ops->id, len);
    read_unlock(&qdisc_mod_lock);
}

int qdisc_set_default(const char *name)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    write_lock(&qdisc_mod_lock);
    const struct Qdisc_ops *ops = qdisc_lookup_default(name);
    if (!ops) {
        // The module loader sleeps: ask it without the lock, once.
        write_unlock(&qdisc_mod_lock);
        request_module("sch_%s", name);
        write_lock(&qdisc_mod_lock);
        ops = qdisc_lookup_default(name);
    }
    if (ops) {
        module_put(default_qdisc_ops->owner);
        WRITE_ONCE(default_qdisc_ops, ops);
    }
    write_unlock(&qdisc_mod_lock);
    return ops ? 0 : -ENOENT;
}

} // extern "C"

// ---- Disciplines of a device.

namespace {

struct Qdisc *qdisc_match_from_root(struct Qdisc *root, u32 handle)
{
    if (!root)
        return nullptr;
    if (!(root->flags & TCQ_F_BUILTIN) && root->handle == handle)
        return root;
    struct Qdisc *q;
    list_for_each_entry(q, &root->list, list)
        if (q->handle == handle)
            return q;
    return nullptr;
}

bool qdisc_in_root_list(const struct Qdisc *q)
{
    return q->parent != TC_H_ROOT && !(q->flags & TCQ_F_INGRESS);
}

struct netdev_queue *dev_ingress_queue(struct net_device *dev) { return dev->ingress_queue; }

// The child of class `classid` of p, or none.
struct Qdisc *qdisc_leaf(struct Qdisc *p, u32 classid)
{
    const struct Qdisc_class_ops *cops = p->ops->cl_ops;
    if (!cops)
        return nullptr;
    unsigned long cl = cops->get(p, classid);
    if (!cl)
        return nullptr;
    struct Qdisc *leaf = cops->leaf(p, cl);
    cops->put(p, cl);
    return leaf;
}

// The first major number from 8001 upwards that no discipline of the
// device uses, wrapping from FFFE to 8000; 0 when all are taken.
u32 qdisc_alloc_handle(struct net_device *dev)
{
    u32 autohandle = TC_H_MAKE(0x80000000U, 0);
    for (int i = 0x8000; i > 0; i--) {
        autohandle += TC_H_MAKE(0x10000U, 0);
        if (autohandle == TC_H_MAKE(TC_H_ROOT, 0))
            autohandle = TC_H_MAKE(0x80000000U, 0);
        if (!qdisc_lookup(dev, autohandle))
            return autohandle;
        cond_resched();
    }
    return 0;
}

} // namespace

extern "C" {

void qdisc_list_add(struct Qdisc *q)
{
    if (!qdisc_in_root_list(q))
        return;
    struct Qdisc *root = qdisc_dev(q)->qdisc;
    WARN_ON_ONCE(root == &noop_qdisc);
    list_add_tail(&q->list, &root->list);
}

void qdisc_list_del(struct Qdisc *q)
{
    if (qdisc_in_root_list(q))
        list_del(&q->list);
}

struct Qdisc *qdisc_lookup(struct net_device *dev, u32 handle)
{
    struct Qdisc *q = qdisc_match_from_root(dev->qdisc, handle);
    if (q)
        return q;
    if (dev_ingress_queue(dev))
        q = qdisc_match_from_root(dev_ingress_queue(dev)->qdisc_sleeping, handle);
    return q;
}

void qdisc_tree_decrease_qlen(struct Qdisc *sch, unsigned int n)
{
    if (n == 0)
        return;
    int drops = (int)n > 0 ? (int)n : 0;
    u32 parentid;
    while ((parentid = sch->parent) != 0) {
        if (TC_H_MAJ(parentid) == TC_H_MAJ(TC_H_INGRESS))
            return;
        sch = qdisc_lookup(qdisc_dev(sch), TC_H_MAJ(parentid));
        if (!sch) {
            WARN_ON(parentid != TC_H_ROOT);
            return;
        }
        const struct Qdisc_class_ops *cops = sch->ops->cl_ops;
        if (cops && cops->qlen_notify) {
            unsigned long cl = cops->get(sch, parentid);
            cops->qlen_notify(sch, cl);
            cops->put(sch, cl);
        }
        sch->q.qlen -= n;
        sch->qstats.drops += drops;
    }
}

void qdisc_warn_nonwc(const char *txt, struct Qdisc *qdisc)
{
    if (!(qdisc->flags & TCQ_F_WARN_NONWC)) {
        pr_warn("%s: %s qdisc %X: is non-work-conserving?\n", txt, qdisc->ops->id, qdisc->handle >> 16);
        qdisc->flags |= TCQ_F_WARN_NONWC;
    }
}

} // extern "C"

// ---- Size tables.

namespace {

LIST_HEAD(qdisc_stab_list);
DEFINE_SPINLOCK(qdisc_stab_lock);

const struct nla_policy stab_policy[TCA_STAB_MAX + 1] = {
    [TCA_STAB_UNSPEC] = {},
    [TCA_STAB_BASE] = {.type = NLA_UNSPEC, .len = sizeof(struct tc_sizespec)},
    [TCA_STAB_DATA] = {.type = NLA_BINARY, .len = 0},
};

void stab_kfree_rcu(struct rcu_head *head)
{
    kfree(container_of(head, struct qdisc_size_table, rcu));
}

int qdisc_dump_stab(struct sk_buff *skb, const struct qdisc_size_table *stab)
{
    struct nlattr *nest = nla_nest_start(skb, TCA_STAB);
    if (!nest || nla_put(skb, TCA_STAB_BASE, sizeof(stab->szopts), &stab->szopts)) {
        if (nest)
            nla_nest_cancel(skb, nest);
        return -1;
    }
    nla_nest_end(skb, nest);
    return (int)skb->len;
}

} // namespace

extern "C" {

struct qdisc_size_table *qdisc_get_stab(struct nlattr *opt)
{
    struct nlattr *tb[TCA_STAB_MAX + 1];
    int err = nla_parse_nested(tb, TCA_STAB_MAX, opt, stab_policy);
    if (err < 0)
        return (struct qdisc_size_table *)ERR_PTR(err);
    if (!tb[TCA_STAB_BASE])
        return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
    struct tc_sizespec s;
    memcpy(&s, nla_data(tb[TCA_STAB_BASE]), sizeof(s));
    const void *tab = nullptr;
    if (s.tsize > 0) {
        // In 64 bits: a huge tsize must not wrap onto a short table.
        if (!tb[TCA_STAB_DATA] || (u64)nla_len(tb[TCA_STAB_DATA]) != (u64)s.tsize * sizeof(u16))
            return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
        tab = nla_data(tb[TCA_STAB_DATA]);
    }
    size_t tsize_bytes = s.tsize * sizeof(u16);

    spin_lock_bh(&qdisc_stab_lock);
    struct qdisc_size_table *stab;
    list_for_each_entry(stab, &qdisc_stab_list, list) {
        if (memcmp(&stab->szopts, &s, sizeof(s)))
            continue;
        if (tsize_bytes && memcmp(stab->data, tab, tsize_bytes))
            continue;
        stab->refcnt++;
        spin_unlock_bh(&qdisc_stab_lock);
        return stab;
    }
    spin_unlock_bh(&qdisc_stab_lock);

    stab = (struct qdisc_size_table *)kmalloc(sizeof(*stab) + tsize_bytes, GFP_KERNEL_CTX);
    if (!stab)
        return (struct qdisc_size_table *)ERR_PTR(-ENOMEM);
    stab->refcnt = 1;
    stab->szopts = s;
    if (tsize_bytes)
        memcpy(stab->data, tab, tsize_bytes);
    // Requests run under the RTNL, so no second maker of the same table
    // can have slipped in between the search and this insertion.
    spin_lock_bh(&qdisc_stab_lock);
    list_add_tail(&stab->list, &qdisc_stab_list);
    spin_unlock_bh(&qdisc_stab_lock);
    return stab;
}

void qdisc_put_stab(struct qdisc_size_table *tab)
{
    if (!tab)
        return;
    spin_lock_bh(&qdisc_stab_lock);
    if (--tab->refcnt == 0) {
        list_del(&tab->list);
        call_rcu(&tab->rcu, stab_kfree_rcu);
    }
    spin_unlock_bh(&qdisc_stab_lock);
}

void __qdisc_calculate_pkt_len(struct sk_buff *skb, const struct qdisc_size_table *stab)
{
    qdisc_skb_cb(skb)->pkt_len = qdisc_stab_pkt_len(&stab->szopts, stab->data, skb->len);
}

} // extern "C"

// ---- Rate tables.

namespace {

struct qdisc_rate_table *qdisc_rtab_list;

} // namespace

extern "C" {

struct qdisc_rate_table *qdisc_get_rtab(struct tc_ratespec *r, struct nlattr *tab)
{
    if (!tab || r->rate == 0 || r->cell_log == 0 || nla_len(tab) != TC_RTAB_SIZE)
        return nullptr;
    for (struct qdisc_rate_table *rtab = qdisc_rtab_list; rtab; rtab = rtab->next) {
        if (!memcmp(&rtab->rate, r, sizeof(*r)) && !memcmp(rtab->data, nla_data(tab), TC_RTAB_SIZE)) {
            rtab->refcnt++;
            return rtab;
        }
    }
    struct qdisc_rate_table *rtab = (struct qdisc_rate_table *)kmalloc(sizeof(*rtab), GFP_KERNEL_CTX);
    if (!rtab)
        return nullptr;
    rtab->rate = *r;
    rtab->refcnt = 1;
    memcpy(rtab->data, nla_data(tab), TC_RTAB_SIZE);
    if (r->linklayer == TC_LINKLAYER_UNAWARE)
        r->linklayer = qdisc_rtab_linklayer(r, rtab->data);
    rtab->next = qdisc_rtab_list;
    qdisc_rtab_list = rtab;
    return rtab;
}

void qdisc_put_rtab(struct qdisc_rate_table *tab)
{
    if (!tab || --tab->refcnt)
        return;
    for (struct qdisc_rate_table **rtabp = &qdisc_rtab_list; *rtabp; rtabp = &(*rtabp)->next) {
        if (*rtabp == tab) {
            *rtabp = tab->next;
            kfree(tab);
            return;
        }
    }
}

} // extern "C"

// ---- The discipline watchdog.

namespace {

enum hrtimer_restart qdisc_watchdog_fire(struct hrtimer *timer)
{
    struct qdisc_watchdog *wd = container_of(timer, struct qdisc_watchdog, timer);
    clear_bit(__QDISC_STATE_THROTTLED, netdev_state_word(&wd->qdisc->state));
    rcu_read_lock();
    __netif_schedule(rcu_dereference(wd->qdisc->dev_queue->qdisc));
    rcu_read_unlock();
    return HRTIMER_NORESTART;
}

} // namespace

extern "C" {

void qdisc_watchdog_init(struct qdisc_watchdog *wd, struct Qdisc *qdisc)
{
    hrtimer_init(&wd->timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    wd->timer.function = qdisc_watchdog_fire;
    wd->qdisc = qdisc;
}

void qdisc_watchdog_schedule_ns(struct qdisc_watchdog *wd, u64 expires)
{
    if (test_bit(__QDISC_STATE_DEACTIVATED, netdev_state_word(&qdisc_root_sleeping(wd->qdisc)->state)))
        return;
    set_bit(__QDISC_STATE_THROTTLED, netdev_state_word(&wd->qdisc->state));
    hrtimer_start(&wd->timer, (ktime_t)expires, HRTIMER_MODE_ABS);
}

void qdisc_watchdog_cancel(struct qdisc_watchdog *wd)
{
    hrtimer_cancel(&wd->timer);
    clear_bit(__QDISC_STATE_THROTTLED, netdev_state_word(&wd->qdisc->state));
}

} // extern "C"

// ---- The class hash.

namespace {

unsigned int page_order(size_t size)
{
    unsigned int order = 0;
    while (((size_t)PAGE_SIZE << order) < size)
        order++;
    return order;
}

struct hlist_head *qdisc_class_hash_alloc(unsigned int n)
{
    size_t size = n * sizeof(struct hlist_head);
    struct hlist_head *h;
    if (size <= PAGE_SIZE)
        h = (struct hlist_head *)kmalloc(size, GFP_KERNEL_CTX);
    else
        h = (struct hlist_head *)__get_free_pages(GFP_KERNEL_CTX, page_order(size));
    if (h)
        for (unsigned int i = 0; i < n; i++)
            INIT_HLIST_HEAD(&h[i]);
    return h;
}

void qdisc_class_hash_free(struct hlist_head *h, unsigned int n)
{
    size_t size = n * sizeof(struct hlist_head);
    if (size <= PAGE_SIZE)
        kfree(h);
    else
        free_pages((unsigned long)h, page_order(size));
}

} // namespace

extern "C" {

int qdisc_class_hash_init(struct Qdisc_class_hash *clhash)
{
    unsigned int size = 4;
    clhash->hash = qdisc_class_hash_alloc(size);
    if (!clhash->hash)
        return -ENOMEM;
    clhash->hashsize = size;
    clhash->hashmask = size - 1;
    clhash->hashelems = 0;
    return 0;
}

void qdisc_class_hash_grow(struct Qdisc *sch, struct Qdisc_class_hash *clhash)
{
    // Grow at a load factor of 3/4.
    if (clhash->hashelems * 4 <= clhash->hashsize * 3)
        return;
    unsigned int nsize = clhash->hashsize * 2;
    unsigned int nmask = nsize - 1;
    struct hlist_head *nhash = qdisc_class_hash_alloc(nsize);
    if (!nhash)
        return;
    unsigned int osize = clhash->hashsize;
    struct hlist_head *ohash = clhash->hash;

    sch_tree_lock(sch);
    for (unsigned int i = 0; i < osize; i++) {
        struct Qdisc_class_common *cl;
        struct hlist_node *next;
        hlist_for_each_entry_safe(cl, next, &ohash[i], hnode) {
            unsigned int h = qdisc_class_hash(cl->classid, nmask);
            hlist_add_head(&cl->hnode, &nhash[h]);
        }
    }
    clhash->hash = nhash;
    clhash->hashsize = nsize;
    clhash->hashmask = nmask;
    sch_tree_unlock(sch);

    qdisc_class_hash_free(ohash, osize);
}

void qdisc_class_hash_destroy(struct Qdisc_class_hash *clhash)
{
    qdisc_class_hash_free(clhash->hash, clhash->hashsize);
}

void qdisc_class_hash_insert(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl)
{
    INIT_HLIST_NODE(&cl->hnode);
    unsigned int h = qdisc_class_hash(cl->classid, clhash->hashmask);
    hlist_add_head(&cl->hnode, &clhash->hash[h]);
    clhash->hashelems++;
}

void qdisc_class_hash_remove(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl)
{
    hlist_del(&cl->hnode);
    clhash->hashelems--;
}

} // extern "C"

// ---- Classification.

extern "C" {

int tc_classify_compat(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res)
{
    __be16 protocol = skb->protocol;
    for (; tp; tp = tp->next) {
        if (tp->protocol != protocol && tp->protocol != htons(ETH_P_ALL))
            continue;
        int err = tp->classify(skb, tp, res);
        if (err >= 0) {
            if (err != TC_ACT_RECLASSIFY && skb->tc_verd)
                skb->tc_verd = tc_verd_set(skb->tc_verd, 0);
            return err;
        }
    }
    return -1;
}

int tc_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res)
{
    const struct tcf_proto *otp = tp;
    for (;;) {
        int err = tc_classify_compat(skb, tp, res);
        if (err != TC_ACT_RECLASSIFY)
            return err;
        unsigned int verd = tc_verd_get(skb->tc_verd);
        tp = otp;
        if (verd++ >= TC_MAX_REC_LOOP) {
            if (net_ratelimit())
                pr_notice("%s: packet reclassify loop rule prio %u protocol %02x\n", tp->q->ops->id,
                          tp->prio >> 16, ntohs(tp->protocol));
            return TC_ACT_SHOT;
        }
        skb->tc_verd = tc_verd_set(skb->tc_verd, verd);
    }
}

} // extern "C"

// ---- Messages and notifications.

namespace {

bool tc_qdisc_dump_ignore(const struct Qdisc *q) { return q->flags & TCQ_F_BUILTIN; }

// The header and kind a qdisc or class message opens with, for the
// discipline q under `parent`; false when the message has no room, and
// the caller trims what was put.
bool tc_fill_head(struct sk_buff *skb, struct nlmsghdr **nlhp, struct Qdisc *q, u32 portid, u32 seq, u16 flags,
                  int event, u32 parent)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcmsg), flags);
    if (!nlh)
        return false;
    struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(nlh);
    tcm->tcm_family = AF_UNSPEC;
    tcm->tcm__pad1 = 0;
    tcm->tcm__pad2 = 0;
    tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
    tcm->tcm_parent = parent;
    tcm->tcm_handle = q->handle;
    tcm->tcm_info = 0;
    *nlhp = nlh;
    return !nla_put_string(skb, TCA_KIND, q->ops->id);
}

int tc_fill_qdisc(struct sk_buff *skb, struct Qdisc *q, u32 clid, u32 portid, u32 seq, u16 flags, int event)
{
    unsigned char *b = skb_tail_pointer(skb);
    struct nlmsghdr *nlh;
    if (!tc_fill_head(skb, &nlh, q, portid, seq, flags, event, clid))
        goto out_trim;
    {
        struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(nlh);
        tcm->tcm_info = (u32)atomic_read(&q->refcnt);
        if (q->ops->dump && q->ops->dump(q, skb) < 0)
            goto out_trim;
        q->qstats.qlen = q->q.qlen;
        struct qdisc_size_table *stab = q->stab;
        if (stab && qdisc_dump_stab(skb, stab) < 0)
            goto out_trim;
        struct gnet_dump d;
        if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, qdisc_root_sleeping_lock(q), &d) < 0)
            goto out_trim;
        if (q->ops->dump_stats && q->ops->dump_stats(q, &d) < 0)
            goto out_trim;
        if (gnet_stats_copy_basic(&d, &q->bstats) < 0 || gnet_stats_copy_rate_est(&d, &q->bstats, &q->rate_est) < 0 ||
            gnet_stats_copy_queue(&d, &q->qstats) < 0)
            goto out_trim;
        if (gnet_stats_finish_copy(&d) < 0)
            goto out_trim;
        nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
        return (int)skb->len;
    }
out_trim:
    nlmsg_trim(skb, b);
    return -1;
}

int qdisc_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n, u32 clid, struct Qdisc *old,
                 struct Qdisc *new_q)
{
    u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
    u32 seq = n ? n->nlmsg_seq : 0;
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL_CTX);
    if (!skb)
        return -ENOBUFS;
    if (old && !tc_qdisc_dump_ignore(old) && tc_fill_qdisc(skb, old, clid, portid, seq, 0, RTM_DELQDISC) < 0)
        goto err_out;
    if (new_q && !tc_qdisc_dump_ignore(new_q) &&
        tc_fill_qdisc(skb, new_q, clid, portid, seq, old ? NLM_F_REPLACE : 0, RTM_NEWQDISC) < 0)
        goto err_out;
    if (skb->len)
        return rtnetlink_send(skb, net, portid, RTNLGRP_TC, n && (n->nlmsg_flags & NLM_F_ECHO));
err_out:
    kfree_skb(skb);
    return -EINVAL;
}

void notify_and_destroy(struct net *net, struct sk_buff *skb, struct nlmsghdr *n, u32 clid, struct Qdisc *old,
                        struct Qdisc *new_q)
{
    if (new_q || old)
        qdisc_notify(net, skb, n, clid, old, new_q);
    if (old)
        qdisc_destroy(old);
}

// ---- Grafting.

// Puts new_q in old's place: under class `classid` of parent, or at the
// device's root or ingress when parent is none.  Consumes a reference of
// new_q and, on success, old's.
int qdisc_graft(struct net_device *dev, struct Qdisc *parent, struct sk_buff *skb, struct nlmsghdr *n, u32 classid,
                struct Qdisc *new_q, struct Qdisc *old)
{
    struct net *net = dev_net(dev);
    if (!parent) {
        unsigned int num_q = dev->num_tx_queues;
        bool ingress = false;
        if ((old && (old->flags & TCQ_F_INGRESS)) || (new_q && (new_q->flags & TCQ_F_INGRESS))) {
            num_q = 1;
            ingress = true;
            if (!dev_ingress_queue(dev))
                return -ENOENT;
        }
        if (dev->flags & IFF_UP)
            dev_deactivate(dev);
        if (new_q && new_q->ops->attach) {
            new_q->ops->attach(new_q);
            num_q = 0;
        }
        for (unsigned int i = 0; i < num_q; i++) {
            struct netdev_queue *dev_queue = ingress ? dev_ingress_queue(dev) : netdev_get_tx_queue(dev, i);
            old = dev_graft_qdisc(dev_queue, new_q);
            if (new_q && i > 0)
                atomic_inc(&new_q->refcnt);
            if (!ingress)
                qdisc_destroy(old);
        }
        if (!ingress) {
            notify_and_destroy(net, skb, n, classid, dev->qdisc, new_q);
            if (new_q && !new_q->ops->attach)
                atomic_inc(&new_q->refcnt);
            dev->qdisc = new_q ? new_q : &noop_qdisc;
        } else {
            notify_and_destroy(net, skb, n, classid, old, new_q);
        }
        if (dev->flags & IFF_UP)
            dev_activate(dev);
        return 0;
    }

    const struct Qdisc_class_ops *cops = parent->ops->cl_ops;
    int err = -EOPNOTSUPP;
    if (cops && cops->graft) {
        unsigned long cl = cops->get(parent, classid);
        if (cl) {
            err = cops->graft(parent, cl, new_q, &old);
            cops->put(parent, cl);
        } else {
            err = -ENOENT;
        }
    }
    if (!err)
        notify_and_destroy(net, skb, n, classid, old, new_q);
    return err;
}

// ---- Creation and change.

// A new discipline of the kind TCA_KIND names on dev_queue, on the
// device's list; none with *errp set on failure (-EAGAIN: the kind's
// module was loaded meanwhile, replay the request).
struct Qdisc *qdisc_create(struct net_device *dev, struct netdev_queue *dev_queue, struct Qdisc *p, u32 parent,
                           u32 handle, struct nlattr **tca, int *errp)
{
    struct nlattr *kind = tca[TCA_KIND];
    int err;
    struct Qdisc *sch;
    struct Qdisc_ops *ops = qdisc_lookup_ops(kind);
    if (!ops && kind) {
        char name[IFNAMSIZ];
        if (nla_strlcpy(name, kind, IFNAMSIZ) < IFNAMSIZ) {
            // The loader sleeps and its helper may itself configure the
            // network, so the RTNL cannot be held across the request.
            rtnl_unlock();
            request_module("sch_%s", name);
            rtnl_lock();
            ops = qdisc_lookup_ops(kind);
            if (ops) {
                module_put(ops->owner);
                *errp = -EAGAIN;
                return nullptr;
            }
        }
    }
    if (!ops) {
        *errp = -ENOENT;
        return nullptr;
    }

    sch = qdisc_alloc(dev_queue, ops);
    if (IS_ERR(sch)) {
        err = (int)PTR_ERR(sch);
        goto err_put_ops;
    }
    sch->parent = parent;
    if (handle == TC_H_INGRESS) {
        sch->flags |= TCQ_F_INGRESS;
        handle = TC_H_MAKE(TC_H_INGRESS, 0);
    } else {
        if (handle == 0) {
            handle = qdisc_alloc_handle(dev);
            err = -ENOMEM;
            if (handle == 0)
                goto err_free;
        }
        if (dev->num_tx_queues < 2)
            sch->flags |= TCQ_F_ONETXQUEUE;
    }
    sch->handle = handle;

    err = ops->init ? ops->init(sch, tca[TCA_OPTIONS]) : 0;
    if (err)
        goto err_free;
    if (tca[TCA_STAB]) {
        struct qdisc_size_table *stab = qdisc_get_stab(tca[TCA_STAB]);
        if (IS_ERR(stab)) {
            err = (int)PTR_ERR(stab);
            goto err_destroy;
        }
        rcu_assign_pointer(sch->stab, stab);
    }
    if (tca[TCA_RATE]) {
        err = -EOPNOTSUPP;
        if (sch->flags & TCQ_F_MQROOT)
            goto err_destroy;
        // Children of a classful root share its lock; an mq root's
        // children each have their own queue and lock.
        spinlock_t *root_lock;
        if (sch->parent != TC_H_ROOT && !(sch->flags & TCQ_F_INGRESS) && (!p || !(p->flags & TCQ_F_MQROOT)))
            root_lock = qdisc_root_sleeping_lock(sch);
        else
            root_lock = qdisc_lock(sch);
        err = gen_new_estimator(&sch->bstats, &sch->rate_est, root_lock, tca[TCA_RATE]);
        if (err)
            goto err_destroy;
    }
    qdisc_list_add(sch);
    return sch;

err_destroy:
    qdisc_put_stab(sch->stab);
    sch->stab = nullptr;
    if (ops->destroy)
        ops->destroy(sch);
err_free:
    // Never active, never seen: undo qdisc_alloc by hand.
    dev_put(dev);
    kfree((char *)sch - sch->padded);
err_put_ops:
    module_put(ops->owner);
    *errp = err;
    return nullptr;
}

int qdisc_change(struct Qdisc *sch, struct nlattr **tca)
{
    if (tca[TCA_OPTIONS]) {
        if (!sch->ops->change)
            return -EINVAL;
        int err = sch->ops->change(sch, tca[TCA_OPTIONS]);
        if (err)
            return err;
    }
    struct qdisc_size_table *stab = nullptr;
    if (tca[TCA_STAB]) {
        stab = qdisc_get_stab(tca[TCA_STAB]);
        if (IS_ERR(stab))
            return (int)PTR_ERR(stab);
    }
    // A request without a size table takes the old one away.
    struct qdisc_size_table *ostab = sch->stab;
    rcu_assign_pointer(sch->stab, stab);
    qdisc_put_stab(ostab);
    if (tca[TCA_RATE] && !(sch->flags & TCQ_F_MQROOT))
        gen_replace_estimator(&sch->bstats, &sch->rate_est, qdisc_root_sleeping_lock(sch), tca[TCA_RATE]);
    return 0;
}

struct check_loop_arg {
    struct qdisc_walker w;
    struct Qdisc *p;
    int depth;
};

int check_loop(struct Qdisc *q, struct Qdisc *p, int depth);

int check_loop_fn(struct Qdisc *q, unsigned long cl, struct qdisc_walker *w)
{
    struct check_loop_arg *arg = container_of(w, struct check_loop_arg, w);
    struct Qdisc *leaf = q->ops->cl_ops->leaf(q, cl);
    if (!leaf)
        return 0;
    if (leaf == arg->p || arg->depth > 7)
        return -ELOOP;
    return check_loop(leaf, arg->p, arg->depth + 1);
}

// -ELOOP when p is below q (or the tree under q is deeper than 7 levels).
int check_loop(struct Qdisc *q, struct Qdisc *p, int depth)
{
    if (!q->ops->cl_ops)
        return 0;
    struct check_loop_arg arg = {};
    arg.w.fn = check_loop_fn;
    arg.depth = depth;
    arg.p = p;
    q->ops->cl_ops->walk(q, &arg.w);
    return arg.w.stop ? -ELOOP : 0;
}

// ---- The qdisc requests.

// What a qdisc or class request checks before it looks at the tree: only
// the query may come from a sender without the administrator's right over
// the socket's namespace, the attributes must parse, and the device must
// exist there.
int tc_request_open(struct sk_buff *skb, struct nlmsghdr *n, u16 query_type, struct nlattr **tca,
                    struct net_device **devp)
{
    struct net *net = sock_net(skb->sk);
    if (n->nlmsg_type != query_type && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    int err = nlmsg_parse(n, sizeof(struct tcmsg), tca, TCA_MAX, nullptr);
    if (err < 0)
        return err;
    const struct tcmsg *tcm = (const struct tcmsg *)nlmsg_data(n);
    *devp = __dev_get_by_index(net, tcm->tcm_ifindex);
    return *devp ? 0 : -ENODEV;
}

int tc_get_qdisc(struct sk_buff *skb, struct nlmsghdr *n)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tca[TCA_MAX + 1];
    struct net_device *dev;
    int err = tc_request_open(skb, n, RTM_GETQDISC, tca, &dev);
    if (err)
        return err;
    struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(n);

    struct Qdisc *q = nullptr;
    struct Qdisc *p = nullptr;
    u32 clid = tcm->tcm_parent;
    if (clid) {
        if (clid != TC_H_ROOT) {
            if (TC_H_MAJ(clid) != TC_H_MAJ(TC_H_INGRESS)) {
                p = qdisc_lookup(dev, TC_H_MAJ(clid));
                if (!p)
                    return -ENOENT;
                q = qdisc_leaf(p, clid);
            } else if (dev_ingress_queue(dev)) {
                q = dev_ingress_queue(dev)->qdisc_sleeping;
            }
        } else {
            q = dev->qdisc;
        }
        if (!q)
            return -ENOENT;
        if (tcm->tcm_handle && q->handle != tcm->tcm_handle)
            return -EINVAL;
    } else {
        q = qdisc_lookup(dev, tcm->tcm_handle);
        if (!q)
            return -ENOENT;
    }
    if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))
        return -EINVAL;

    if (n->nlmsg_type == RTM_DELQDISC) {
        if (!clid)
            return -EINVAL;
        if (q->handle == 0)
            return -ENOENT;
        return qdisc_graft(dev, p, skb, n, clid, nullptr, q);
    }
    qdisc_notify(net, skb, n, clid, nullptr, q);
    return 0;
}

int tc_modify_qdisc(struct sk_buff *skb, struct nlmsghdr *n)
{
    struct net *net = sock_net(skb->sk);
    if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    struct nlattr *tca[TCA_MAX + 1];
    struct tcmsg *tcm;
    struct net_device *dev;
    struct Qdisc *q, *p;
    u32 clid;
    int err;

replay:
    err = nlmsg_parse(n, sizeof(struct tcmsg), tca, TCA_MAX, nullptr);
    if (err < 0)
        return err;
    tcm = (struct tcmsg *)nlmsg_data(n);
    clid = tcm->tcm_parent;
    q = p = nullptr;
    dev = __dev_get_by_index(net, tcm->tcm_ifindex);
    if (!dev)
        return -ENODEV;

    if (clid) {
        if (clid != TC_H_ROOT) {
            if (clid != TC_H_INGRESS) {
                p = qdisc_lookup(dev, TC_H_MAJ(clid));
                if (!p)
                    return -ENOENT;
                q = qdisc_leaf(p, clid);
            } else if (dev_ingress_queue_create(dev)) {
                q = dev_ingress_queue(dev)->qdisc_sleeping;
            }
        } else {
            q = dev->qdisc;
        }
        // A default discipline has no handle: it counts as none.
        if (q && q->handle == 0)
            q = nullptr;

        if (!q || !tcm->tcm_handle || q->handle != tcm->tcm_handle) {
            if (tcm->tcm_handle) {
                if (q && !(n->nlmsg_flags & NLM_F_REPLACE))
                    return -EEXIST;
                if (TC_H_MIN(tcm->tcm_handle))
                    return -EINVAL;
                q = qdisc_lookup(dev, tcm->tcm_handle);
                if (!q)
                    goto create_n_graft;
                if (n->nlmsg_flags & NLM_F_EXCL)
                    return -EEXIST;
                if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))
                    return -EINVAL;
                if (q == p || (p && check_loop(q, p, 0)))
                    return -ELOOP;
                atomic_inc(&q->refcnt);
                goto graft;
            }
            if (!q)
                goto create_n_graft;
            // Without a handle, "replace" with "create" makes a new
            // discipline in q's place only when the request insists
            // (exclusive) or names another kind; otherwise q changes.
            if ((n->nlmsg_flags & NLM_F_CREATE) && (n->nlmsg_flags & NLM_F_REPLACE) &&
                ((n->nlmsg_flags & NLM_F_EXCL) || (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))))
                goto create_n_graft;
        }
    } else {
        if (!tcm->tcm_handle)
            return -EINVAL;
        q = qdisc_lookup(dev, tcm->tcm_handle);
    }

    if (!q)
        return -ENOENT;
    if (n->nlmsg_flags & NLM_F_EXCL)
        return -EEXIST;
    if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))
        return -EINVAL;
    err = qdisc_change(q, tca);
    if (err == 0)
        qdisc_notify(net, skb, n, clid, nullptr, q);
    return err;

create_n_graft:
    if (!(n->nlmsg_flags & NLM_F_CREATE))
        return -ENOENT;
    if (clid == TC_H_INGRESS) {
        if (dev_ingress_queue(dev)) {
            q = qdisc_create(dev, dev_ingress_queue(dev), p, tcm->tcm_parent, tcm->tcm_parent, tca, &err);
        } else {
            q = nullptr;
            err = -ENOENT;
        }
    } else {
        struct netdev_queue *dev_queue;
        if (p && p->ops->cl_ops && p->ops->cl_ops->select_queue)
            dev_queue = p->ops->cl_ops->select_queue(p, tcm);
        else if (p)
            dev_queue = p->dev_queue;
        else
            dev_queue = netdev_get_tx_queue(dev, 0);
        q = qdisc_create(dev, dev_queue, p, tcm->tcm_parent, tcm->tcm_handle, tca, &err);
    }
    if (!q) {
        if (err == -EAGAIN)
            goto replay;
        return err;
    }

graft:
    err = qdisc_graft(dev, p, skb, n, clid, q, nullptr);
    if (err) {
        qdisc_destroy(q);
        return err;
    }
    return 0;
}

// ---- The qdisc dump.

// Messages for root and its list from position s_q_idx on; -1 when the
// buffer filled (the cursor then names the first one left out).
int tc_dump_qdisc_root(struct Qdisc *root, struct sk_buff *skb, struct netlink_callback *cb, int *q_idx_p,
                       int s_q_idx)
{
    if (!root)
        return 0;
    int q_idx = *q_idx_p;
    int ret = 0;
    auto one = [&](struct Qdisc *q) {
        if (q_idx < s_q_idx) {
            q_idx++;
            return true;
        }
        if (!tc_qdisc_dump_ignore(q) &&
            tc_fill_qdisc(skb, q, q->parent, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
                          RTM_NEWQDISC) <= 0)
            return false;
        q_idx++;
        return true;
    };
    if (!one(root)) {
        ret = -1;
    } else {
        struct Qdisc *q;
        list_for_each_entry(q, &root->list, list) {
            if (!one(q)) {
                ret = -1;
                break;
            }
        }
    }
    *q_idx_p = q_idx;
    return ret;
}

int tc_dump_qdisc(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    int s_idx = (int)cb->args[0];
    int s_q_idx = (int)cb->args[1];
    int q_idx = s_q_idx;
    int idx = 0;
    struct net_device *dev;
    // The dump runs under the RTNL, its callback mutex.
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        if (idx < s_idx) {
            idx++;
            continue;
        }
        if (idx > s_idx)
            s_q_idx = 0;
        q_idx = 0;
        if (tc_dump_qdisc_root(dev->qdisc, skb, cb, &q_idx, s_q_idx) < 0)
            break;
        struct netdev_queue *dev_queue = dev_ingress_queue(dev);
        if (dev_queue && tc_dump_qdisc_root(dev_queue->qdisc_sleeping, skb, cb, &q_idx, s_q_idx) < 0)
            break;
        idx++;
    }
    cb->args[0] = idx;
    cb->args[1] = q_idx;
    return (int)skb->len;
}

// ---- Classes.

int tc_fill_tclass(struct sk_buff *skb, struct Qdisc *q, unsigned long cl, u32 portid, u32 seq, u16 flags,
                   int event)
{
    const struct Qdisc_class_ops *cl_ops = q->ops->cl_ops;
    unsigned char *b = skb_tail_pointer(skb);
    struct nlmsghdr *nlh;
    if (!tc_fill_head(skb, &nlh, q, portid, seq, flags, event, q->handle))
        goto out_trim;
    {
        struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(nlh);
        if (cl_ops->dump && cl_ops->dump(q, cl, skb, tcm) < 0)
            goto out_trim;
        struct gnet_dump d;
        if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, qdisc_root_sleeping_lock(q), &d) < 0)
            goto out_trim;
        if (cl_ops->dump_stats && cl_ops->dump_stats(q, cl, &d) < 0)
            goto out_trim;
        if (gnet_stats_finish_copy(&d) < 0)
            goto out_trim;
        nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
        return (int)skb->len;
    }
out_trim:
    nlmsg_trim(skb, b);
    return -1;
}

int tclass_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n, struct Qdisc *q, unsigned long cl,
                  int event)
{
    u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL_CTX);
    if (!skb)
        return -ENOBUFS;
    if (tc_fill_tclass(skb, q, cl, portid, n->nlmsg_seq, 0, event) < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
}

int tc_ctl_tclass(struct sk_buff *skb, struct nlmsghdr *n)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tca[TCA_MAX + 1];
    struct net_device *dev;
    int err = tc_request_open(skb, n, RTM_GETTCLASS, tca, &dev);
    if (err)
        return err;
    struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(n);

    // The discipline: from the parent's major, or the handle's, which
    // must agree when both are given; else the root's.
    u32 pid = tcm->tcm_parent;
    u32 clid = tcm->tcm_handle;
    u32 qid = TC_H_MAJ(clid);
    if (pid != TC_H_ROOT) {
        u32 qid1 = TC_H_MAJ(pid);
        if (qid && qid1) {
            if (qid != qid1)
                return -EINVAL;
        } else if (qid1) {
            qid = qid1;
        } else if (qid == 0) {
            qid = dev->qdisc->handle;
        }
        if (pid)
            pid = TC_H_MAKE(qid, pid);
    } else {
        if (qid == 0)
            qid = dev->qdisc->handle;
    }

    struct Qdisc *q = qdisc_lookup(dev, qid);
    if (!q)
        return -ENOENT;
    const struct Qdisc_class_ops *cops = q->ops->cl_ops;
    if (!cops)
        return -EINVAL;

    if (clid == 0) {
        if (pid == TC_H_ROOT)
            clid = qid;
    } else {
        clid = TC_H_MAKE(qid, clid);
    }

    unsigned long cl = 0;
    if (clid)
        cl = cops->get(q, clid);

    if (cl == 0) {
        if (n->nlmsg_type != RTM_NEWTCLASS || !(n->nlmsg_flags & NLM_F_CREATE))
            return -ENOENT;
    } else {
        switch (n->nlmsg_type) {
        case RTM_NEWTCLASS:
            err = -EEXIST;
            if (n->nlmsg_flags & NLM_F_EXCL)
                goto out;
            break;
        case RTM_DELTCLASS:
            err = -EOPNOTSUPP;
            if (cops->delete_class)
                err = cops->delete_class(q, cl);
            if (err == 0)
                tclass_notify(net, skb, n, q, cl, RTM_DELTCLASS);
            goto out;
        case RTM_GETTCLASS:
            err = tclass_notify(net, skb, n, q, cl, RTM_NEWTCLASS);
            goto out;
        default:
            err = -EINVAL;
            goto out;
        }
    }

    {
        unsigned long new_cl = cl;
        err = -EOPNOTSUPP;
        if (cops->change)
            err = cops->change(q, clid, pid, tca, &new_cl);
        if (err == 0)
            tclass_notify(net, skb, n, q, new_cl, RTM_NEWTCLASS);
    }
out:
    if (cl)
        cops->put(q, cl);
    return err;
}

struct qdisc_dump_args {
    struct qdisc_walker w;
    struct sk_buff *skb;
    struct netlink_callback *cb;
};

int qdisc_class_dump(struct Qdisc *q, unsigned long cl, struct qdisc_walker *arg)
{
    struct qdisc_dump_args *a = container_of(arg, struct qdisc_dump_args, w);
    return tc_fill_tclass(a->skb, q, cl, NETLINK_CB(a->cb->skb).portid, a->cb->nlh->nlmsg_seq, NLM_F_MULTI,
                          RTM_NEWTCLASS);
}

int tc_dump_tclass_qdisc(struct Qdisc *q, struct sk_buff *skb, struct tcmsg *tcm, struct netlink_callback *cb,
                         int *t_p, int s_t)
{
    if (tc_qdisc_dump_ignore(q) || *t_p < s_t || !q->ops->cl_ops ||
        (tcm->tcm_parent && TC_H_MAJ(tcm->tcm_parent) != q->handle)) {
        (*t_p)++;
        return 0;
    }
    if (*t_p > s_t)
        memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
    struct qdisc_dump_args arg = {};
    arg.w.fn = qdisc_class_dump;
    arg.skb = skb;
    arg.cb = cb;
    arg.w.skip = (int)cb->args[1];
    q->ops->cl_ops->walk(q, &arg.w);
    cb->args[1] = arg.w.count;
    if (arg.w.stop)
        return -1;
    (*t_p)++;
    return 0;
}

int tc_dump_tclass_root(struct Qdisc *root, struct sk_buff *skb, struct tcmsg *tcm, struct netlink_callback *cb,
                        int *t_p, int s_t)
{
    if (!root)
        return 0;
    if (tc_dump_tclass_qdisc(root, skb, tcm, cb, t_p, s_t) < 0)
        return -1;
    struct Qdisc *q;
    list_for_each_entry(q, &root->list, list)
        if (tc_dump_tclass_qdisc(q, skb, tcm, cb, t_p, s_t) < 0)
            return -1;
    return 0;
}

int tc_dump_tclass(struct sk_buff *skb, struct netlink_callback *cb)
{
    const struct nlmsghdr *nlh = cb->nlh;
    if (nlmsg_len(nlh) < (int)sizeof(struct tcmsg))
        return 0;
    struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(nlh);
    struct net *net = sock_net(skb->sk);
    struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
    if (!dev)
        return 0;
    int s_t = (int)cb->args[0];
    int t = 0;
    if (tc_dump_tclass_root(dev->qdisc, skb, tcm, cb, &t, s_t) >= 0) {
        struct netdev_queue *dev_queue = dev_ingress_queue(dev);
        if (dev_queue)
            tc_dump_tclass_root(dev_queue->qdisc_sleeping, skb, tcm, cb, &t, s_t);
    }
    cb->args[0] = t;
    return (int)skb->len;
}

// ---- /proc/net/psched.

int psched_show(struct seq_file *seq, void *)
{
    struct timespec ts;
    hrtimer_get_res(CLOCK_MONOTONIC, &ts);
    u32 res_ns = (u32)(ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec);
    // Tools read the clock's units from here: nanoseconds per microsecond,
    // per scheduler tick of 64 ns, a microsecond clock, and the timer's
    // resolution as events per second.
    seq_printf(seq, "%08x %08x %08x %08x\n", (u32)NSEC_PER_USEC, 64u, 1000000u,
               res_ns ? (u32)NSEC_PER_SEC / res_ns : 0u);
    return 0;
}

int psched_open(struct inode *inode, struct file *file) { return single_open_net(inode, file, psched_show); }

const struct file_operations psched_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = psched_open,
    .release = single_release_net,
};

int psched_net_init(struct net *net)
{
    if (!proc_create("psched", 0444, net->proc_net, &psched_fops))
        return -ENOMEM;
    return 0;
}

void psched_net_exit(struct net *net) { remove_proc_entry("psched", net->proc_net); }

struct pernet_operations psched_net_ops = {
    .init = psched_net_init,
    .exit = psched_net_exit,
};

} // namespace

// ---- Start-up.

extern "C" int __init pktsched_init(void)
{
    int err = register_pernet_subsys(&psched_net_ops);
    if (err) {
        pr_err("pktsched_init: cannot initialize per netns operations\n");
        return err;
    }
    register_qdisc(&pfifo_fast_ops);
    register_qdisc(&pfifo_qdisc_ops);
    register_qdisc(&bfifo_qdisc_ops);
    register_qdisc(&pfifo_head_drop_qdisc_ops);
    register_qdisc(&mq_qdisc_ops);

    rtnl_register(PF_UNSPEC, RTM_NEWQDISC, tc_modify_qdisc, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELQDISC, tc_get_qdisc, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETQDISC, tc_get_qdisc, tc_dump_qdisc, nullptr);
    rtnl_register(PF_UNSPEC, RTM_NEWTCLASS, tc_ctl_tclass, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELTCLASS, tc_ctl_tclass, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETTCLASS, tc_ctl_tclass, tc_dump_tclass, nullptr);
    return 0;
}

subsys_initcall(pktsched_init);

// blackhole comes later, as a discipline of its own would.
extern "C" int __init blackhole_init(void) { return register_qdisc(&blackhole_qdisc_ops); }

device_initcall(blackhole_init);
