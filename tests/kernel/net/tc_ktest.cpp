// Traffic control inside the kernel, through the request handlers as
// rtnetlink runs them, with a classful discipline, a classifier and an
// action kind of the suite's own on test Ethernet devices: the registries'
// refusals, handles per device and the rover past taken handles, grafting
// under classes and the loop check, class requests, the queue-length walk
// up a tree, filter priorities, whole-filter deletion and dumps, the
// reclassify limit, action lists (32 entries, gaps), verdicts and bound
// instances, and rate tables.
#include <initializer_list>

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/pkt_cls.h>
#include <tovix/pkt_sched.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/timer.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/rtnetlink.h>

#include "../../../net/core/rtnetlink_internal.h"
#include "testeth.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---- requests as the rtnetlink receive path hands them on.

struct tc_attr {
    int type;
    const void *data;
    int len;
};

struct sk_buff *tc_request(int type, u16 flags, int ifindex, u32 handle, u32 parent, u32 info,
                           std::initializer_list<tc_attr> attrs)
{
    struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, 9, type, sizeof(struct tcmsg), NLM_F_REQUEST | flags);
    struct tcmsg *t = (struct tcmsg *)nlmsg_data(nlh);
    memset(t, 0, sizeof(*t));
    t->tcm_ifindex = ifindex;
    t->tcm_handle = handle;
    t->tcm_parent = parent;
    t->tcm_info = info;
    for (const tc_attr &a : attrs)
        nla_put(skb, a.type, a.len, a.data);
    nlmsg_end(skb, nlh);
    skb->sk = init_net.rtnl;
    NETLINK_CB(skb).portid = 0;
    // From the kernel itself: only the running task's capability counts.
    NETLINK_CB(skb).flags = NETLINK_SKB_DST;
    return skb;
}

int run(struct sk_buff *skb)
{
    if (!skb)
        return -ENOMEM;
    struct nlmsghdr *nlh = nlmsg_hdr(skb);
    rtnl_doit_func doit = rtnl_get_doit(PF_UNSPEC, nlh->nlmsg_type - RTM_BASE);
    rtnl_lock();
    int err = doit ? doit(skb, nlh) : -EOPNOTSUPP;
    __rtnl_unlock();
    kfree_skb(skb);
    return err;
}

tc_attr kind(const char *k) { return {TCA_KIND, k, (int)strlen(k) + 1}; }

int qdisc_req(int type, u16 flags, struct net_device *dev, u32 handle, u32 parent, const char *k)
{
    if (k)
        return run(tc_request(type, flags, dev->ifindex, handle, parent, 0, {kind(k)}));
    return run(tc_request(type, flags, dev->ifindex, handle, parent, 0, {}));
}

struct Qdisc *lookup(struct net_device *dev, u32 handle)
{
    rtnl_lock();
    struct Qdisc *q = qdisc_lookup(dev, handle);
    __rtnl_unlock();
    return q;
}

// ---- a classful discipline with one class (minor 1) holding one child.

struct ktcls_priv {
    struct Qdisc *child;
    struct tcf_proto *filters;
    int qlen_notified;
};

ktcls_priv *ktcls(struct Qdisc *sch) { return (ktcls_priv *)qdisc_priv(sch); }

unsigned long ktcls_get(struct Qdisc *, u32 classid) { return TC_H_MIN(classid) == 1 ? 1 : 0; }
void ktcls_put(struct Qdisc *, unsigned long) {}
struct Qdisc *ktcls_leaf(struct Qdisc *sch, unsigned long) { return ktcls(sch)->child; }
int ktcls_graft(struct Qdisc *sch, unsigned long, struct Qdisc *new_q, struct Qdisc **old)
{
    sch_tree_lock(sch);
    *old = ktcls(sch)->child;
    ktcls(sch)->child = new_q;
    sch_tree_unlock(sch);
    return 0;
}
void ktcls_walk(struct Qdisc *sch, struct qdisc_walker *w)
{
    if (w->stop)
        return;
    if (w->count >= w->skip && w->fn(sch, 1, w) < 0) {
        w->stop = 1;
        return;
    }
    w->count++;
}
void ktcls_qlen_notify(struct Qdisc *sch, unsigned long) { ktcls(sch)->qlen_notified++; }
struct tcf_proto **ktcls_chain(struct Qdisc *sch, unsigned long) { return &ktcls(sch)->filters; }
unsigned long ktcls_bind(struct Qdisc *, unsigned long, u32) { return 1; }
void ktcls_unbind(struct Qdisc *, unsigned long) {}
int ktcls_change(struct Qdisc *, u32 classid, u32, struct nlattr **, unsigned long *arg)
{
    if (TC_H_MIN(classid) != 1)
        return -EOPNOTSUPP;
    *arg = 1;
    return 0;
}
int ktcls_delete(struct Qdisc *, unsigned long) { return -EBUSY; }
int ktcls_dump_class(struct Qdisc *sch, unsigned long cl, struct sk_buff *, struct tcmsg *tcm)
{
    tcm->tcm_handle = sch->handle | (u32)cl;
    tcm->tcm_info = ktcls(sch)->child ? ktcls(sch)->child->handle : 0;
    return 0;
}
void ktcls_destroy(struct Qdisc *sch)
{
    tcf_destroy_chain(&ktcls(sch)->filters);
    if (ktcls(sch)->child)
        qdisc_destroy(ktcls(sch)->child);
}

const struct Qdisc_class_ops ktcls_class_ops = {
    .graft = ktcls_graft,
    .leaf = ktcls_leaf,
    .qlen_notify = ktcls_qlen_notify,
    .get = ktcls_get,
    .put = ktcls_put,
    .change = ktcls_change,
    .delete_class = ktcls_delete,
    .walk = ktcls_walk,
    .tcf_chain = ktcls_chain,
    .bind_tcf = ktcls_bind,
    .unbind_tcf = ktcls_unbind,
    .dump = ktcls_dump_class,
};

struct Qdisc_ops ktcls_ops = {
    .cl_ops = &ktcls_class_ops,
    .id = "ktcls",
    .priv_size = sizeof(ktcls_priv),
    .destroy = ktcls_destroy,
};

// ---- a classifier: one element at most, with a settable verdict.

struct ktf_state {
    u32 handle;
    int verdict;
};

int ktf_classify(struct sk_buff *, const struct tcf_proto *tp, struct tcf_result *)
{
    return ((ktf_state *)tp->root)->verdict;
}
int ktf_init(struct tcf_proto *tp)
{
    tp->root = kzalloc(sizeof(ktf_state), GFP_KERNEL_CTX);
    return tp->root ? 0 : -ENOMEM;
}
void ktf_destroy(struct tcf_proto *tp) { kfree(tp->root); }
unsigned long ktf_get(struct tcf_proto *tp, u32 handle)
{
    ktf_state *s = (ktf_state *)tp->root;
    return handle && handle == s->handle ? handle : 0;
}
void ktf_put(struct tcf_proto *, unsigned long) {}
int ktf_change(struct net *, struct sk_buff *, struct tcf_proto *tp, unsigned long, u32 handle, struct nlattr **,
               unsigned long *fh, bool)
{
    ktf_state *s = (ktf_state *)tp->root;
    s->handle = handle ? handle : 1;
    *fh = s->handle;
    return 0;
}
int ktf_delete(struct tcf_proto *tp, unsigned long)
{
    ((ktf_state *)tp->root)->handle = 0;
    return 0;
}
void ktf_walk(struct tcf_proto *tp, struct tcf_walker *w)
{
    ktf_state *s = (ktf_state *)tp->root;
    if (!s->handle || w->stop)
        return;
    if (w->count >= w->skip && w->fn(tp, s->handle, w) < 0) {
        w->stop = 1;
        return;
    }
    w->count++;
}
int ktf_dump(struct net *, struct tcf_proto *, unsigned long fh, struct sk_buff *skb, struct tcmsg *)
{
    return nla_put_u32(skb, TCA_OPTIONS, (u32)fh) ? -1 : (int)skb->len;
}

struct tcf_proto_ops ktf_ops = {
    .kind = "ktf",
    .classify = ktf_classify,
    .init = ktf_init,
    .destroy = ktf_destroy,
    .get = ktf_get,
    .put = ktf_put,
    .change = ktf_change,
    .delete_ = ktf_delete,
    .walk = ktf_walk,
    .dump = ktf_dump,
};

// ---- an action kind: its option is the verdict; a verdict of repeat is
// answered once, then pipe.

struct ktact {
    struct tcf_common common;
    int verdict;
    int runs;
};

int ktact_act(struct sk_buff *, const struct tc_action *a, struct tcf_result *)
{
    ktact *p = (ktact *)a->priv;
    p->runs++;
    if (p->verdict == TC_ACT_REPEAT && p->runs > 1)
        return TC_ACT_PIPE;
    return p->verdict;
}
int ktact_dump(struct sk_buff *skb, struct tc_action *a, int, int)
{
    return nla_put_u32(skb, 1, (u32)((ktact *)a->priv)->verdict) ? -1 : (int)skb->len;
}
int ktact_init(struct net *, struct nlattr *nla, struct nlattr *est, struct tc_action *a, int, int bind)
{
    if (!nla || nla_len(nla) < 8)
        return -EINVAL;
    u32 index = nla_get_u32((struct nlattr *)nla_data(nla));
    if (tcf_hash_check(index, a, bind))
        return 0;
    int err = tcf_hash_create(index, est, a, sizeof(ktact), bind);
    if (err)
        return err;
    ((ktact *)a->priv)->verdict = (int)((u32 *)nla_data(nla))[1];
    tcf_hash_insert(a);
    return ACT_P_CREATED;
}

struct tc_action_ops ktact_ops = {
    .kind = "ktact",
    .type = 1000,
    .act = ktact_act,
    .dump = ktact_dump,
    .init = ktact_init,
};

bool registered;

void register_kinds(ktest *t)
{
    if (registered)
        return;
    KT_EXPECT_EQ(t, register_qdisc(&ktcls_ops), 0);
    KT_EXPECT_EQ(t, register_tcf_proto_ops(&ktf_ops), 0);
    KT_EXPECT_EQ(t, tcf_register_action(&ktact_ops, 15), 0);
    registered = true;
}

// ---- cases

void registries_refuse_bad_kinds(ktest *t)
{
    register_kinds(t);
    struct Qdisc_ops dup = {};
    strlcpy(dup.id, "pfifo", sizeof(dup.id));
    KT_EXPECT_EQ(t, register_qdisc(&dup), -EEXIST);
    struct Qdisc_ops no_peek = {};
    strlcpy(no_peek.id, "ktnopeek", sizeof(no_peek.id));
    no_peek.dequeue = noop_qdisc_ops.dequeue;
    KT_EXPECT_EQ(t, register_qdisc(&no_peek), -EINVAL);
    static const struct Qdisc_class_ops no_leaf = {.get = ktcls_get, .put = ktcls_put, .walk = ktcls_walk};
    static const struct Qdisc_class_ops chain_no_bind = {
        .leaf = ktcls_leaf, .get = ktcls_get, .put = ktcls_put, .walk = ktcls_walk, .tcf_chain = ktcls_chain};
    for (const struct Qdisc_class_ops *c : {&no_leaf, &chain_no_bind}) {
        struct Qdisc_ops bad = {};
        strlcpy(bad.id, "ktbadcl", sizeof(bad.id));
        bad.cl_ops = c;
        KT_EXPECT_EQ(t, register_qdisc(&bad), -EINVAL);
    }
    // A kind with no queue functions gets noop's.
    static struct Qdisc_ops bare = {};
    strlcpy(bare.id, "ktbare", sizeof(bare.id));
    KT_EXPECT_EQ(t, register_qdisc(&bare), 0);
    KT_EXPECT(t, bare.enqueue == noop_qdisc_ops.enqueue && bare.dequeue == noop_qdisc_ops.dequeue &&
                     bare.peek == noop_qdisc_ops.peek);
    KT_EXPECT_EQ(t, unregister_qdisc(&bare), 0);
    KT_EXPECT_EQ(t, unregister_qdisc(&bare), -ENOENT);

    struct tcf_proto_ops cls_dup = {};
    strlcpy(cls_dup.kind, "ktf", sizeof(cls_dup.kind));
    KT_EXPECT_EQ(t, register_tcf_proto_ops(&cls_dup), -EEXIST);
    KT_EXPECT_EQ(t, unregister_tcf_proto_ops(&cls_dup), -ENOENT);

    struct tc_action_ops act_none = {};
    strlcpy(act_none.kind, "ktnone", sizeof(act_none.kind));
    KT_EXPECT_EQ(t, tcf_register_action(&act_none, 15), -EINVAL);
    struct tc_action_ops act_dup = ktact_ops;
    act_dup.head = {};
    strlcpy(act_dup.kind, "ktother", sizeof(act_dup.kind)); // same type
    KT_EXPECT_EQ(t, tcf_register_action(&act_dup, 15), -EEXIST);
    KT_EXPECT_EQ(t, tcf_unregister_action(&act_dup), -ENOENT);
    // Defaults a kind gets for what it leaves out.
    KT_EXPECT(t, ktact_ops.lookup == tcf_hash_search && ktact_ops.walk == tcf_generic_walker);
}

void handles_are_per_device(ktest *t)
{
    struct net_device *a = testeth_create();
    struct net_device *b = testeth_create();
    KT_EXPECT(t, a && b);
    if (!a || !b)
        return;
    KT_EXPECT_EQ(t, qdisc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, a, 0, TC_H_ROOT, "pfifo"), 0);
    KT_EXPECT_EQ(t, qdisc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, b, 0, TC_H_ROOT, "pfifo"), 0);
    KT_EXPECT(t, lookup(a, 0x80010000u) && lookup(a, 0x80010000u) == a->qdisc);
    KT_EXPECT(t, lookup(b, 0x80010000u) && lookup(b, 0x80010000u) == b->qdisc);

    // Handles some discipline of the device uses are passed over: 8002,
    // 8003 and 8005 are taken (by records on the root's list), so a new
    // root gets 8004.
    static struct Qdisc taken[3];
    const u32 handles[3] = {0x80020000u, 0x80030000u, 0x80050000u};
    rtnl_lock();
    for (int i = 0; i < 3; i++) {
        memset(&taken[i], 0, sizeof(taken[i]));
        taken[i].handle = handles[i];
        list_add_tail(&taken[i].list, &a->qdisc->list);
    }
    __rtnl_unlock();
    KT_EXPECT_EQ(t, qdisc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, a, 0, TC_H_ROOT, "bfifo"), 0);
    KT_EXPECT_EQ(t, a->qdisc->handle, 0x80040000u);
    KT_EXPECT_STREQ(t, a->qdisc->ops->id, "bfifo");
    // The old root and the records it listed are gone from the device.
    KT_EXPECT(t, lookup(a, 0x80010000u) == nullptr && lookup(a, 0x80020000u) == nullptr);
    testeth_destroy(a);
    testeth_destroy(b);
}

void grafts_classes_and_loops(ktest *t)
{
    register_kinds(t);
    struct net_device *dev = testeth_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT_EQ(t, qdisc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, dev, 0x00010000, TC_H_ROOT, "ktcls"), 0);
    struct Qdisc *root = lookup(dev, 0x00010000);
    KT_EXPECT(t, root && root == dev->qdisc);
    if (!root) {
        testeth_destroy(dev);
        return;
    }
    // A child under class 1:1, then another kind in its place.
    KT_EXPECT_EQ(t, qdisc_req(RTM_NEWQDISC, NLM_F_CREATE, dev, 0x00020000, 0x00010001, "ktcls"), 0);
    struct Qdisc *child = lookup(dev, 0x00020000);
    KT_EXPECT(t, child && ktcls(root)->child == child && child->parent == 0x00010001u);
    // No class 1:5: the new discipline is made and thrown away.
    KT_EXPECT_EQ(t, qdisc_req(RTM_NEWQDISC, NLM_F_CREATE, dev, 0x00030000, 0x00010005, "pfifo"), -ENOENT);
    KT_EXPECT(t, lookup(dev, 0x00030000) == nullptr);
    // Grafting 1:0 under its own child, and 2:0 under itself: loops.
    KT_EXPECT_EQ(t, qdisc_req(RTM_NEWQDISC, NLM_F_CREATE, dev, 0x00010000, 0x00020001, nullptr), -ELOOP);
    KT_EXPECT_EQ(t, qdisc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, dev, 0x00020000, 0x00010001, nullptr),
                 0); // 2:0 is already there: a change
    KT_EXPECT_EQ(t, qdisc_req(RTM_NEWQDISC, NLM_F_CREATE, dev, 0x00020000, 0x00020001, nullptr), -ELOOP);

    // Class requests.
    KT_EXPECT_EQ(t, run(tc_request(RTM_GETTCLASS, 0, dev->ifindex, 0x00010001, 0, 0, {})), 0);
    KT_EXPECT_EQ(t, run(tc_request(RTM_NEWTCLASS, 0, dev->ifindex, 0x00010002, 0, 0, {})), -ENOENT);
    KT_EXPECT_EQ(t, run(tc_request(RTM_NEWTCLASS, NLM_F_CREATE, dev->ifindex, 0x00010002, 0, 0, {})), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, run(tc_request(RTM_NEWTCLASS, NLM_F_EXCL, dev->ifindex, 0x00010001, 0, 0, {})), -EEXIST);
    KT_EXPECT_EQ(t, run(tc_request(RTM_NEWTCLASS, 0, dev->ifindex, 0x00010001, 0, 0, {})), 0);
    KT_EXPECT_EQ(t, run(tc_request(RTM_DELTCLASS, 0, dev->ifindex, 0x00010001, 0, 0, {})), -EBUSY);
    KT_EXPECT_EQ(t, run(tc_request(RTM_GETTCLASS, 0, dev->ifindex, 0x00010001, 0x00020000, 0, {})), -EINVAL);

    // Packets dropped below are taken off every ancestor's count.
    if (child) {
        rtnl_lock();
        root->q.qlen = 5;
        child->q.qlen = 3;
        qdisc_tree_decrease_qlen(child, 3);
        KT_EXPECT_EQ(t, root->q.qlen, 2u);
        KT_EXPECT_EQ(t, root->qstats.drops, 3u);
        KT_EXPECT_EQ(t, ktcls(root)->qlen_notified, 1);
        root->q.qlen = 0;
        child->q.qlen = 0;
        __rtnl_unlock();
    }
    // Deleting the child leaves the class empty.
    KT_EXPECT_EQ(t, qdisc_req(RTM_DELQDISC, 0, dev, 0x00020000, 0x00010001, nullptr), 0);
    KT_EXPECT(t, ktcls(root)->child == nullptr && lookup(dev, 0x00020000) == nullptr);
    KT_EXPECT_EQ(t, qdisc_req(RTM_DELQDISC, 0, dev, 0, 0x00010001, nullptr), -ENOENT);
    testeth_destroy(dev);
}

u32 info(u32 prio, u16 proto) { return prio | proto; }

void filter_priorities_and_deletion(ktest *t)
{
    register_kinds(t);
    struct net_device *dev = testeth_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT_EQ(t, qdisc_req(RTM_NEWQDISC, NLM_F_CREATE, dev, 0x00010000, TC_H_ROOT, "ktcls"), 0);
    struct Qdisc *root = lookup(dev, 0x00010000);
    if (!root) {
        KT_EXPECT(t, root != nullptr);
        testeth_destroy(dev);
        return;
    }
    const u16 all = htons(ETH_P_ALL);
    // No classifier of that kind, even after asking for its module.
    KT_EXPECT_EQ(t, run(tc_request(RTM_NEWTFILTER, NLM_F_CREATE, dev->ifindex, 0, 0, info(0x00010000, all),
                                   {kind("nosuch")})),
                 -ENOENT);
    // A kind and a protocol are needed for a new filter.
    KT_EXPECT_EQ(t, run(tc_request(RTM_NEWTFILTER, NLM_F_CREATE, dev->ifindex, 0, 0, info(0x00010000, 0),
                                   {kind("ktf")})),
                 -EINVAL);
    // Alone, a filter without a priority gets C000.
    KT_EXPECT_EQ(t, run(tc_request(RTM_NEWTFILTER, NLM_F_CREATE, dev->ifindex, 0, 0, info(0, all), {kind("ktf")})), 0);
    struct tcf_proto *tp = ktcls(root)->filters;
    KT_EXPECT(t, tp && tp->prio == 0xC0000000u && !tp->next);
    // An explicit 9000 goes before it; one without a priority then goes
    // before 9000 and gets 8FFF.
    KT_EXPECT_EQ(t, run(tc_request(RTM_NEWTFILTER, NLM_F_CREATE, dev->ifindex, 0, 0, info(0x90000000u, all),
                                   {kind("ktf")})),
                 0);
    KT_EXPECT_EQ(t, run(tc_request(RTM_NEWTFILTER, NLM_F_CREATE, dev->ifindex, 0, 0, info(0, all), {kind("ktf")})), 0);
    u32 prios[4] = {};
    int n = 0;
    for (tp = ktcls(root)->filters; tp && n < 4; tp = tp->next)
        prios[n++] = tp->prio;
    KT_EXPECT_EQ(t, n, 3);
    KT_EXPECT_EQ(t, prios[0], 0x8FFF0000u);
    KT_EXPECT_EQ(t, prios[1], 0x90000000u);
    KT_EXPECT_EQ(t, prios[2], 0xC0000000u);
    // The same priority with another protocol, or without a priority for
    // anything but creation.
    KT_EXPECT_EQ(t, run(tc_request(RTM_NEWTFILTER, NLM_F_CREATE, dev->ifindex, 0, 0,
                                   info(0x90000000u, htons(ETH_P_IP)), {kind("ktf")})),
                 -EINVAL);
    KT_EXPECT_EQ(t, run(tc_request(RTM_GETTFILTER, 0, dev->ifindex, 0, 0, info(0, all), {})), -ENOENT);
    // Get and exclusive create of the element 9000 holds (handle 1).
    KT_EXPECT_EQ(t, run(tc_request(RTM_GETTFILTER, 0, dev->ifindex, 1, 0, info(0x90000000u, all), {})), 0);
    KT_EXPECT_EQ(t, run(tc_request(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, dev->ifindex, 1, 0,
                                   info(0x90000000u, all), {})),
                 -EEXIST);
    // Handle 0 deletes the whole filter.
    KT_EXPECT_EQ(t, run(tc_request(RTM_DELTFILTER, 0, dev->ifindex, 0, 0, info(0x90000000u, all), {})), 0);
    n = 0;
    for (tp = ktcls(root)->filters; tp; tp = tp->next)
        n++;
    KT_EXPECT_EQ(t, n, 2);
    // A filter under a class that does not exist.
    KT_EXPECT_EQ(t, run(tc_request(RTM_NEWTFILTER, NLM_F_CREATE, dev->ifindex, 0, 0x00010007, info(0, all),
                                   {kind("ktf")})),
                 -ENOENT);

    // Classification: a filter of another protocol is skipped; reclassify
    // without end is cut off at the fifth round with "shot".
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL_CTX);
    KT_EXPECT(t, skb != nullptr);
    if (skb) {
        skb->protocol = htons(ETH_P_IP);
        struct tcf_result res = {};
        tp = ktcls(root)->filters;
        ((ktf_state *)tp->root)->verdict = TC_ACT_OK;
        ((ktf_state *)tp->next->root)->verdict = TC_ACT_STOLEN;
        KT_EXPECT_EQ(t, tc_classify(skb, tp, &res), TC_ACT_OK);
        tp->protocol = htons(ETH_P_ARP);
        KT_EXPECT_EQ(t, tc_classify(skb, tp, &res), TC_ACT_STOLEN);
        tp->protocol = all;
        ((ktf_state *)tp->root)->verdict = TC_ACT_RECLASSIFY;
        ktest_capture_begin();
        KT_EXPECT_EQ(t, tc_classify(skb, tp, &res), TC_ACT_SHOT);
        const char *log = ktest_capture_end();
        KT_EXPECT(t, strstr(log, "ktcls: packet reclassify loop rule prio 36863 protocol 03") != nullptr);
        // Negative answers try the next filter; none left is -1.
        ((ktf_state *)tp->root)->verdict = -1;
        ((ktf_state *)tp->next->root)->verdict = -1;
        skb->tc_verd = 0;
        KT_EXPECT_EQ(t, tc_classify(skb, tp, &res), -1);
        kfree_skb(skb);
    }
    testeth_destroy(dev);
}

// An action table of `n` entries (numbered from `first`), each ktact
// with index i + 1 and the verdict of verdicts[i % count].
struct sk_buff *action_table(int n, const int *verdicts, int count, int skip_after = -1)
{
    struct sk_buff *skb = alloc_skb(4096, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    struct nlattr *tab = nla_nest_start(skb, TCA_ACT_TAB);
    for (int i = 0; i < n; i++) {
        int number = i + 1 + (skip_after >= 0 && i >= skip_after ? 1 : 0);
        struct nlattr *e = nla_nest_start(skb, number);
        nla_put_string(skb, TCA_ACT_KIND, "ktact");
        u32 opt[2] = {(u32)(100 + i), (u32)verdicts[i % count]};
        nla_put(skb, TCA_ACT_OPTIONS, sizeof(opt), opt);
        nla_nest_end(skb, e);
    }
    nla_nest_end(skb, tab);
    return skb;
}

int init_actions(struct sk_buff *tab, int bind, struct list_head *list)
{
    rtnl_lock();
    int err = tcf_action_init(&init_net, (struct nlattr *)tab->data, nullptr, nullptr, 0, bind, list);
    __rtnl_unlock();
    return err;
}

int count(struct list_head *l)
{
    int n = 0;
    struct list_head *p;
    list_for_each(p, l)
        n++;
    return n;
}

void action_lists_and_verdicts(ktest *t)
{
    register_kinds(t);
    const int ok[1] = {TC_ACT_OK};
    LIST_HEAD(list);
    // 33 entries: the 33rd is not read.
    struct sk_buff *tab = action_table(33, ok, 1);
    KT_EXPECT(t, tab != nullptr);
    if (!tab)
        return;
    KT_EXPECT_EQ(t, init_actions(tab, 0, &list), 0);
    KT_EXPECT_EQ(t, count(&list), 32);
    struct tc_action *last = list_entry(list.prev, struct tc_action, list);
    KT_EXPECT_EQ(t, last->order, 32);
    rtnl_lock();
    KT_EXPECT_EQ(t, tcf_action_destroy(&list, 0), ACT_P_DELETED);
    __rtnl_unlock();
    KT_EXPECT(t, list_empty(&list));
    kfree_skb(tab);

    // A gap after the second entry ends the list there.
    tab = action_table(4, ok, 1, 2);
    KT_EXPECT_EQ(t, init_actions(tab, 0, &list), 0);
    KT_EXPECT_EQ(t, count(&list), 2);
    rtnl_lock();
    tcf_action_destroy(&list, 0);
    __rtnl_unlock();
    kfree_skb(tab);

    // Verdicts: repeat runs the same action again (it answers pipe the
    // second time), pipe goes on, and the last pipe is the answer.
    const int seq[3] = {TC_ACT_REPEAT, TC_ACT_PIPE, TC_ACT_PIPE};
    tab = action_table(3, seq, 3);
    KT_EXPECT_EQ(t, init_actions(tab, 1, &list), 0);
    kfree_skb(tab);
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL_CTX);
    struct tcf_result res = {};
    if (skb) {
        KT_EXPECT_EQ(t, tcf_action_exec(skb, &list, &res), TC_ACT_PIPE);
        struct tc_action *first = list_first_entry(&list, struct tc_action, list);
        KT_EXPECT_EQ(t, ((ktact *)first->priv)->runs, 2);
        // Not to be classified: verdict ok, the flag cleared, nothing run.
        skb->tc_verd = TC_NCLS;
        KT_EXPECT_EQ(t, tcf_action_exec(skb, &list, &res), TC_ACT_OK);
        KT_EXPECT_EQ(t, skb->tc_verd, 0);
        KT_EXPECT_EQ(t, ((ktact *)first->priv)->runs, 2);
        LIST_HEAD(empty);
        KT_EXPECT_EQ(t, tcf_action_exec(skb, &empty, &res), -1);
        // A bound instance cannot be released without unbinding.
        rtnl_lock();
        KT_EXPECT_EQ(t, tcf_hash_release(first, 0), -EPERM);
        __rtnl_unlock();
        kfree_skb(skb);
    }
    rtnl_lock();
    KT_EXPECT_EQ(t, tcf_action_destroy(&list, 1), ACT_P_DELETED);
    __rtnl_unlock();
    KT_EXPECT(t, tcf_hash_lookup(100, ktact_ops.hinfo) == nullptr);
}

void rate_tables_are_shared_and_detected(ktest *t)
{
    struct sk_buff *skb = alloc_skb(1100, GFP_KERNEL_CTX);
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return;
    u32 data[256];
    for (int i = 0; i < 256; i++)
        data[i] = (u32)(((i + 1) * 8 + 47) / 48 * 53); // ATM cells of 8-byte steps
    struct nlattr *tab = nla_reserve(skb, 1, sizeof(data));
    memcpy(nla_data(tab), data, sizeof(data));
    struct tc_ratespec r = {};
    r.rate = 125000;
    r.cell_log = 3;
    const struct tc_ratespec asked = r;
    rtnl_lock();
    struct qdisc_rate_table *a = qdisc_get_rtab(&r, tab);
    KT_EXPECT(t, a != nullptr);
    KT_EXPECT_EQ(t, r.linklayer, TC_LINKLAYER_ATM); // written back
    // The same request again shares the table.
    struct tc_ratespec r2 = asked;
    struct qdisc_rate_table *b = qdisc_get_rtab(&r2, tab);
    KT_EXPECT(t, a && a == b && a->refcnt == 2);
    // No rate, no cell size or a table of another length: none.
    struct tc_ratespec zero = r;
    zero.rate = 0;
    KT_EXPECT(t, qdisc_get_rtab(&zero, tab) == nullptr);
    zero = r;
    zero.cell_log = 0;
    KT_EXPECT(t, qdisc_get_rtab(&zero, tab) == nullptr);
    KT_EXPECT(t, qdisc_get_rtab(&r, nullptr) == nullptr);
    qdisc_put_rtab(b);
    qdisc_put_rtab(a);
    __rtnl_unlock();
    kfree_skb(skb);
}

// Traffic-control requests are family 0's; a request of another family
// (the bridge family 7, whose table lacks them, or one without a table)
// reaches the same handlers.
void every_family_reaches_the_tc_handlers(ktest *t)
{
    for (int type : {RTM_NEWQDISC, RTM_DELQDISC, RTM_GETQDISC, RTM_NEWTCLASS, RTM_DELTCLASS, RTM_GETTCLASS,
                     RTM_NEWTFILTER, RTM_DELTFILTER, RTM_GETTFILTER, RTM_NEWACTION, RTM_DELACTION, RTM_GETACTION}) {
        rtnl_doit_func doit = rtnl_get_doit(PF_UNSPEC, type - RTM_BASE);
        KT_EXPECT(t, doit != nullptr);
        KT_EXPECT(t, rtnl_get_doit(7, type - RTM_BASE) == doit);
        KT_EXPECT(t, rtnl_get_doit(2, type - RTM_BASE) == doit);
    }
    for (int type : {RTM_GETQDISC, RTM_GETTCLASS, RTM_GETTFILTER, RTM_GETACTION}) {
        rtnl_dumpit_func dumpit = rtnl_get_dumpit(PF_UNSPEC, type - RTM_BASE);
        KT_EXPECT(t, dumpit != nullptr);
        KT_EXPECT(t, rtnl_get_dumpit(7, type - RTM_BASE) == dumpit);
    }
    // Only the gets dump.
    KT_EXPECT(t, rtnl_get_dumpit(PF_UNSPEC, RTM_NEWQDISC - RTM_BASE) == nullptr);
}

// ---- an extended match that answers its simple value.

int ktem_match(struct sk_buff *, struct tcf_ematch *m, struct tcf_pkt_info *) { return m->data != 0; }

struct tcf_ematch_ops ktem_ops = {
    .kind = 250,
    .match = ktem_match,
    .link = {},
};

// A tree of n containers, each pointing at the next, and a true match.
struct sk_buff *nested_tree(int n)
{
    struct sk_buff *skb = alloc_skb(2048, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    struct nlattr *top = nla_nest_start(skb, 1);
    struct tcf_ematch_tree_hdr h = {(u16)(n + 1), 0};
    nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(h), &h);
    struct nlattr *list = nla_nest_start(skb, TCA_EMATCH_TREE_LIST);
    for (int i = 0; i <= n; i++) {
        struct {
            struct tcf_ematch_hdr h;
            u32 v;
        } m = {{0, (u16)(i < n ? TCF_EM_CONTAINER : 250), (u16)(i < n ? 0 : TCF_EM_SIMPLE), 0},
               (u32)(i < n ? i + 1 : 1)};
        nla_put(skb, i + 1, sizeof(m), &m);
    }
    nla_nest_end(skb, list);
    nla_nest_end(skb, top);
    return skb;
}

// The nesting limit: 32 containers deep evaluates, 33 says so and fails;
// an unknown kind is refused once the module loader has no answer.
void ematch_nesting_limit_and_unknown_kinds(ktest *t)
{
    KT_EXPECT_EQ(t, tcf_em_register(&ktem_ops), 0);
    KT_EXPECT_EQ(t, tcf_em_register(&ktem_ops), -EEXIST);
    for (int n : {32, 33}) {
        struct sk_buff *skb = nested_tree(n);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            continue;
        struct tcf_ematch_tree tree;
        rtnl_lock();
        int err = tcf_em_tree_validate(nullptr, (struct nlattr *)skb->data, &tree);
        __rtnl_unlock();
        KT_EXPECT_EQ(t, err, 0);
        if (err == 0) {
            ktest_capture_begin();
            int r = tcf_em_tree_match(nullptr, &tree, nullptr);
            const char *log = ktest_capture_end();
            KT_EXPECT_EQ(t, r, n == 32 ? 1 : -1);
            if (n == 33)
                KT_EXPECT(t, strstr(log, "tc ematch: local stack overflow, increase NET_EMATCH_STACK") != nullptr);
            tcf_em_tree_destroy(nullptr, &tree);
        }
        kfree_skb(skb);
    }
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL_CTX);
    if (skb) {
        struct nlattr *top = nla_nest_start(skb, 1);
        struct tcf_ematch_tree_hdr h = {1, 0};
        nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(h), &h);
        struct nlattr *list = nla_nest_start(skb, TCA_EMATCH_TREE_LIST);
        struct {
            struct tcf_ematch_hdr h;
            u32 v;
        } m = {{0, 251, TCF_EM_SIMPLE, 0}, 1};
        nla_put(skb, 1, sizeof(m), &m);
        nla_nest_end(skb, list);
        nla_nest_end(skb, top);
        struct tcf_ematch_tree tree;
        rtnl_lock();
        KT_EXPECT_EQ(t, tcf_em_tree_validate(nullptr, (struct nlattr *)skb->data, &tree), -ENOENT);
        __rtnl_unlock();
        kfree_skb(skb);
    }
    tcf_em_unregister(&ktem_ops);
    KT_EXPECT(t, tcf_em_lookup(250) == nullptr);
}

// A test device with a queue length, so that it gets a discipline that
// queues, registered and open.
struct net_device *queued_testeth()
{
    struct net_device *dev = testeth_create();
    if (!dev)
        return nullptr;
    rtnl_lock();
    dev_close(dev);
    dev->tx_queue_len = 16;
    int err = dev_open(dev);
    rtnl_unlock();
    if (err) {
        testeth_destroy(dev);
        return nullptr;
    }
    return dev;
}

// The default kind is the registry's, and a size table decides the length
// a sent packet is accounted at.
void default_kind_and_size_table_on_transmit(ktest *t)
{
    KT_EXPECT_EQ(t, qdisc_set_default("nosuch"), -ENOENT);
    KT_EXPECT_EQ(t, qdisc_set_default("pfifo"), 0);
    struct net_device *dev = queued_testeth();
    KT_EXPECT_EQ(t, qdisc_set_default("pfifo_fast"), 0);
    char name[IFNAMSIZ];
    qdisc_get_default(name, sizeof(name));
    KT_EXPECT_STREQ(t, name, "pfifo_fast");
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT_STREQ(t, dev->qdisc->ops->id, "pfifo");

    // One entry of 7 for cells of 1024 bytes: a packet of up to 1023 bytes
    // counts as 7, one of 1024 to 2047 as 7 x 1 + 7.
    struct {
        struct nlattr hdr;
        struct tc_sizespec s;
        struct nlattr data_hdr;
        u16 data[2];
    } stab = {};
    stab.s.cell_log = 10;
    stab.s.tsize = 1;
    stab.hdr = {(u16)(NLA_HDRLEN + sizeof(stab.s)), TCA_STAB_BASE};
    stab.data_hdr = {(u16)(NLA_HDRLEN + 2), TCA_STAB_DATA};
    stab.data[0] = 7;
    KT_EXPECT_EQ(t, run(tc_request(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, dev->ifindex, 0x00010000, TC_H_ROOT, 0,
                                   {kind("pfifo"), {TCA_STAB, &stab, (int)(sizeof(stab) - 2)}})),
                 0);
    struct Qdisc *q = lookup(dev, 0x00010000);
    KT_EXPECT(t, q && q->stab && q->stab->szopts.tsize == 1);
    if (q) {
        struct sk_buff *skb = testeth_frame(dev, 0x88b5, 64);
        KT_EXPECT(t, skb != nullptr);
        if (skb)
            KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
        skb = testeth_frame(dev, 0x88b5, 1400);
        if (skb)
            KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
        spin_lock_bh(qdisc_lock(q));
        KT_EXPECT_EQ(t, q->bstats.packets, 2u);
        KT_EXPECT_EQ(t, q->bstats.bytes, 7u + 14u);
        spin_unlock_bh(qdisc_lock(q));
    }
    testeth_destroy(dev);
}

// The class hash of classful disciplines: four buckets at first, doubled
// once more than three quarters are used, every class still found.
void class_hash_grows_and_finds(ktest *t)
{
    struct net_device *dev = testeth_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    // A record standing for a discipline on the device's first queue: only
    // its queue (for the tree lock) is used.
    static struct Qdisc sch;
    memset(&sch, 0, sizeof(sch));
    sch.dev_queue = netdev_get_tx_queue(dev, 0);
    struct Qdisc_class_hash h;
    KT_EXPECT_EQ(t, qdisc_class_hash_init(&h), 0);
    KT_EXPECT_EQ(t, h.hashsize, 4u);
    static struct Qdisc_class_common cl[40];
    unsigned int sizes[40];
    for (unsigned int i = 0; i < 40; i++) {
        cl[i].classid = 0x00010000u | (i * 7 + 1);
        qdisc_class_hash_insert(&h, &cl[i]);
        qdisc_class_hash_grow(&sch, &h);
        sizes[i] = h.hashsize;
    }
    KT_EXPECT_EQ(t, sizes[2], 4u);  // 3 elements: 12 <= 12
    KT_EXPECT_EQ(t, sizes[3], 8u);  // 4: 16 > 12
    KT_EXPECT_EQ(t, sizes[5], 8u);  // 6: 24 <= 24
    KT_EXPECT_EQ(t, sizes[6], 16u); // 7: 28 > 24
    KT_EXPECT_EQ(t, h.hashsize, 64u);
    KT_EXPECT_EQ(t, h.hashmask, 63u);
    bool all = true;
    for (unsigned int i = 0; i < 40; i++)
        all &= qdisc_class_find(&h, cl[i].classid) == &cl[i];
    KT_EXPECT(t, all);
    KT_EXPECT(t, qdisc_class_find(&h, 0x00010000u) == nullptr);
    qdisc_class_hash_remove(&h, &cl[5]);
    KT_EXPECT(t, qdisc_class_find(&h, cl[5].classid) == nullptr);
    KT_EXPECT_EQ(t, h.hashelems, 39u);
    qdisc_class_hash_destroy(&h);
    testeth_destroy(dev);
}

// The discipline watchdog: armed, it marks the discipline throttled until
// it fires; cancelled, it clears the mark; on a deactivated root it stays
// unarmed.
void watchdog_throttles_until_it_fires(ktest *t)
{
    struct net_device *dev = queued_testeth();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct Qdisc *q = dev->qdisc;
    static struct qdisc_watchdog wd;
    qdisc_watchdog_init(&wd, q);
    auto throttled = [&]() { return test_bit(__QDISC_STATE_THROTTLED, netdev_state_word(&q->state)); };
    // Armed 2 ms ahead, it clears the mark when it fires.  A busy host may
    // pass the 2 ms before any check runs, so the mark itself is checked
    // on the minute-long arming below; here only the expiry is awaited.
    qdisc_watchdog_schedule_ns(&wd, (u64)ktime_get() + 2000000);
    for (int i = 0; i < 5000 && throttled(); i++)
        msleep(1);
    KT_EXPECT(t, !throttled());
    KT_EXPECT(t, !hrtimer_active(&wd.timer));

    qdisc_watchdog_schedule_ns(&wd, (u64)ktime_get() + 60ull * 1000000000ull);
    KT_EXPECT(t, throttled() && hrtimer_active(&wd.timer));
    qdisc_watchdog_cancel(&wd);
    KT_EXPECT(t, !throttled() && !hrtimer_active(&wd.timer));

    rtnl_lock();
    dev_deactivate(dev);
    qdisc_watchdog_schedule_ns(&wd, (u64)ktime_get() + 2000000);
    KT_EXPECT(t, !throttled() && !hrtimer_active(&wd.timer));
    dev_activate(dev);
    __rtnl_unlock();
    testeth_destroy(dev);
}

} // namespace

KTEST_SUITE(tc, KTEST_CASE(registries_refuse_bad_kinds), KTEST_CASE(handles_are_per_device),
            KTEST_CASE(grafts_classes_and_loops), KTEST_CASE(filter_priorities_and_deletion),
            KTEST_CASE(action_lists_and_verdicts), KTEST_CASE(rate_tables_are_shared_and_detected),
            KTEST_CASE(default_kind_and_size_table_on_transmit), KTEST_CASE(every_family_reaches_the_tc_handlers),
            KTEST_CASE(ematch_nesting_limit_and_unknown_kinds), KTEST_CASE(class_hash_grows_and_finds),
            KTEST_CASE(watchdog_throttles_until_it_fires));
