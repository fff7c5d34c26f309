// Classifiers: the registry of filter kinds, the filter requests of
// rtnetlink on a classful discipline's chains with their notifications and
// dump, filter destruction, and a filter's action list (its extensions).
//
// A chain is a singly linked list in ascending priority that the
// classification path reads under the discipline's root lock; requests
// (under the RTNL) link and unlink filters under the same lock and make
// or destroy them outside it.
#include <tovix/capability.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kmod.h>
#include <tovix/module.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/pkt_cls.h>
#include <tovix/pkt_sched.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/socket.h>

namespace {

// In registration order, linked through `head`.
struct tcf_proto_ops *tcf_proto_base;
DEFINE_RWLOCK(cls_mod_lock);

const struct tcf_proto_ops *tcf_proto_lookup_ops(const struct nlattr *kind)
{
    const struct tcf_proto_ops *found = nullptr;
    if (!kind)
        return nullptr;
    read_lock(&cls_mod_lock);
    for (struct tcf_proto_ops *t = tcf_proto_base; t; t = t->head) {
        if (nla_strcmp(kind, t->kind) == 0) {
            if (try_module_get(t->owner))
                found = t;
            break;
        }
    }
    read_unlock(&cls_mod_lock);
    return found;
}

// The priority of a filter placed before tp without one of its own.
u32 tcf_auto_prio(const struct tcf_proto *tp) { return tp ? tp->prio - 1 : TC_H_MAKE(0xC0000000U, 0U); }

int tcf_fill_node(struct sk_buff *skb, struct tcf_proto *tp, unsigned long fh, u32 portid, u32 seq, u16 flags,
                  int event)
{
    unsigned char *b = skb_tail_pointer(skb);
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcmsg), flags);
    if (!nlh)
        goto out_trim;
    {
        struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(nlh);
        tcm->tcm_family = AF_UNSPEC;
        tcm->tcm__pad1 = 0;
        tcm->tcm__pad2 = 0;
        tcm->tcm_ifindex = qdisc_dev(tp->q)->ifindex;
        tcm->tcm_parent = tp->classid;
        tcm->tcm_info = TC_H_MAKE(tp->prio, tp->protocol);
        tcm->tcm_handle = (u32)fh;
        if (nla_put_string(skb, TCA_KIND, tp->ops->kind))
            goto out_trim;
        if (tp->ops->dump && tp->ops->dump(dev_net(qdisc_dev(tp->q)), tp, fh, skb, tcm) < 0)
            goto out_trim;
        nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
        return (int)skb->len;
    }
out_trim:
    nlmsg_trim(skb, b);
    return -1;
}

int tfilter_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n, struct tcf_proto *tp,
                   unsigned long fh, int event)
{
    u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL_CTX);
    if (!skb)
        return -ENOBUFS;
    if (tcf_fill_node(skb, tp, fh, portid, n->nlmsg_seq, 0, event) <= 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
}

// RTM_NEWTFILTER, RTM_DELTFILTER and RTM_GETTFILTER.
int tc_ctl_tfilter(struct sk_buff *skb, struct nlmsghdr *n)
{
    struct net *net = sock_net(skb->sk);
    if (n->nlmsg_type != RTM_GETTFILTER && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
        return -EPERM;

    struct nlattr *tca[TCA_MAX + 1];
    int err;
replay:
    err = nlmsg_parse(n, sizeof(struct tcmsg), tca, TCA_MAX, nullptr);
    if (err < 0)
        return err;
    struct tcmsg *t = (struct tcmsg *)nlmsg_data(n);
    u32 protocol = TC_H_MIN(t->tcm_info);
    u32 prio = TC_H_MAJ(t->tcm_info);
    u32 nprio = prio;
    u32 parent = t->tcm_parent;
    unsigned long cl = 0;
    bool tp_created = false;

    if (prio == 0) {
        // No priority: the kernel picks one, for a new filter only.
        if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE))
            return -ENOENT;
        prio = TC_H_MAKE(0x80000000U, 0U);
    }

    struct net_device *dev = __dev_get_by_index(net, t->tcm_ifindex);
    if (!dev)
        return -ENODEV;
    struct Qdisc *q;
    if (!parent) {
        q = dev->qdisc;
        parent = q->handle;
    } else {
        q = qdisc_lookup(dev, TC_H_MAJ(t->tcm_parent));
        if (!q)
            return -EINVAL;
    }
    const struct Qdisc_class_ops *cops = q->ops->cl_ops;
    if (!cops)
        return -EINVAL;
    if (!cops->tcf_chain)
        return -EOPNOTSUPP;
    if (TC_H_MIN(parent)) {
        cl = cops->get(q, parent);
        if (cl == 0)
            return -ENOENT;
    }

    struct tcf_proto **chain = cops->tcf_chain(q, cl);
    struct tcf_proto **back;
    struct tcf_proto *tp = nullptr;
    spinlock_t *root_lock = qdisc_root_sleeping_lock(q);
    unsigned long fh;
    err = -EINVAL;
    if (!chain)
        goto errout;

    for (back = chain; (tp = *back) != nullptr; back = &tp->next) {
        if (tp->prio >= prio) {
            if (tp->prio == prio) {
                if (!nprio || (tp->protocol != protocol && protocol))
                    goto errout;
            } else {
                tp = nullptr;
            }
            break;
        }
    }

    if (!tp) {
        if (!tca[TCA_KIND] || !protocol)
            goto errout;
        err = -ENOENT;
        if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE))
            goto errout;
        err = -ENOBUFS;
        tp = (struct tcf_proto *)kzalloc(sizeof(*tp), GFP_KERNEL_CTX);
        if (!tp)
            goto errout;
        const struct tcf_proto_ops *tp_ops = tcf_proto_lookup_ops(tca[TCA_KIND]);
        if (!tp_ops) {
            err = -ENOENT;
            char name[IFNAMSIZ];
            if (nla_strlcpy(name, tca[TCA_KIND], IFNAMSIZ) < IFNAMSIZ) {
                rtnl_unlock();
                request_module("cls_%s", name);
                rtnl_lock();
                tp_ops = tcf_proto_lookup_ops(tca[TCA_KIND]);
                // Loaded with the RTNL dropped: the request starts over.
                if (tp_ops) {
                    module_put(tp_ops->owner);
                    err = -EAGAIN;
                }
            }
            kfree(tp);
            goto errout;
        }
        tp->ops = tp_ops;
        tp->protocol = (__be16)protocol;
        tp->prio = nprio ? nprio : TC_H_MAJ(tcf_auto_prio(*back));
        tp->q = q;
        tp->classify = tp_ops->classify;
        tp->classid = parent;
        err = tp_ops->init(tp);
        if (err != 0) {
            module_put(tp_ops->owner);
            kfree(tp);
            goto errout;
        }
        tp_created = true;
    } else if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], tp->ops->kind)) {
        goto errout;
    }

    fh = tp->ops->get(tp, t->tcm_handle);
    if (fh == 0) {
        if (n->nlmsg_type == RTM_DELTFILTER && t->tcm_handle == 0) {
            // Handle 0 names the whole filter.
            spin_lock_bh(root_lock);
            *back = tp->next;
            spin_unlock_bh(root_lock);
            tfilter_notify(net, skb, n, tp, fh, RTM_DELTFILTER);
            tcf_destroy(tp);
            err = 0;
            goto errout;
        }
        err = -ENOENT;
        if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE)) {
            if (tp_created)
                tcf_destroy(tp);
            goto errout;
        }
    } else {
        switch (n->nlmsg_type) {
        case RTM_NEWTFILTER:
            err = -EEXIST;
            if (n->nlmsg_flags & NLM_F_EXCL) {
                if (tp_created)
                    tcf_destroy(tp);
                goto errout;
            }
            break;
        case RTM_DELTFILTER:
            err = tp->ops->delete_ ? tp->ops->delete_(tp, fh) : -EOPNOTSUPP;
            if (err == 0)
                tfilter_notify(net, skb, n, tp, fh, RTM_DELTFILTER);
            goto errout;
        case RTM_GETTFILTER:
            err = tfilter_notify(net, skb, n, tp, fh, RTM_NEWTFILTER);
            goto errout;
        default:
            err = -EINVAL;
            goto errout;
        }
    }

    err = tp->ops->change(net, skb, tp, cl, t->tcm_handle, tca, &fh,
                          (n->nlmsg_flags & NLM_F_CREATE) ? TCA_ACT_NOREPLACE : TCA_ACT_REPLACE);
    if (err == 0) {
        if (tp_created) {
            spin_lock_bh(root_lock);
            tp->next = *back;
            *back = tp;
            spin_unlock_bh(root_lock);
        }
        tfilter_notify(net, skb, n, tp, fh, RTM_NEWTFILTER);
    } else if (tp_created) {
        tcf_destroy(tp);
    }

errout:
    if (cl)
        cops->put(q, cl);
    if (err == -EAGAIN)
        goto replay;
    return err;
}

struct tcf_dump_args {
    struct tcf_walker w;
    struct sk_buff *skb;
    struct netlink_callback *cb;
};

int tcf_node_dump(struct tcf_proto *tp, unsigned long n, struct tcf_walker *arg)
{
    struct tcf_dump_args *a = container_of(arg, struct tcf_dump_args, w);
    return tcf_fill_node(a->skb, tp, n, NETLINK_CB(a->cb->skb).portid, a->cb->nlh->nlmsg_seq, NLM_F_MULTI,
                         RTM_NEWTFILTER);
}

int tc_dump_tfilter(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    if (nlmsg_len(cb->nlh) < (int)sizeof(struct tcmsg))
        return (int)skb->len;
    struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(cb->nlh);
    struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
    if (!dev)
        return (int)skb->len;
    struct Qdisc *q = tcm->tcm_parent ? qdisc_lookup(dev, TC_H_MAJ(tcm->tcm_parent)) : dev->qdisc;
    if (!q)
        return (int)skb->len;
    const struct Qdisc_class_ops *cops = q->ops->cl_ops;
    if (!cops || !cops->tcf_chain)
        return (int)skb->len;
    unsigned long cl = 0;
    if (TC_H_MIN(tcm->tcm_parent)) {
        cl = cops->get(q, tcm->tcm_parent);
        if (cl == 0)
            return (int)skb->len;
    }
    struct tcf_proto **chain = cops->tcf_chain(q, cl);
    if (chain) {
        int s_t = (int)cb->args[0];
        int t = 0;
        for (struct tcf_proto *tp = *chain; tp; tp = tp->next, t++) {
            if (t < s_t)
                continue;
            if (TC_H_MAJ(tcm->tcm_info) && TC_H_MAJ(tcm->tcm_info) != tp->prio)
                continue;
            if (TC_H_MIN(tcm->tcm_info) && TC_H_MIN(tcm->tcm_info) != tp->protocol)
                continue;
            if (t > s_t)
                memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
            if (cb->args[1] == 0) {
                if (tcf_fill_node(skb, tp, 0, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
                                  RTM_NEWTFILTER) <= 0)
                    break;
                cb->args[1] = 1;
            }
            if (!tp->ops->walk)
                continue;
            struct tcf_dump_args arg = {};
            arg.w.fn = tcf_node_dump;
            arg.skb = skb;
            arg.cb = cb;
            arg.w.skip = (int)cb->args[1] - 1;
            tp->ops->walk(tp, &arg.w);
            cb->args[1] = arg.w.count + 1;
            if (arg.w.stop)
                break;
        }
        cb->args[0] = t;
    }
    if (cl)
        cops->put(q, cl);
    return (int)skb->len;
}

} // namespace

extern "C" {

int register_tcf_proto_ops(struct tcf_proto_ops *ops)
{
    int rc = -EEXIST;
    write_lock(&cls_mod_lock);
    struct tcf_proto_ops **tp = kind_chain_find(&tcf_proto_base, &tcf_proto_ops::head,
                                                [ops](struct tcf_proto_ops *t) { return !strcmp(ops->kind, t->kind); });
    if (!*tp) {
        ops->head = nullptr;
        *tp = ops;
        rc = 0;
    }
    write_unlock(&cls_mod_lock);
    return rc;
}

int unregister_tcf_proto_ops(struct tcf_proto_ops *ops)
{
    write_lock(&cls_mod_lock);
    bool found = kind_chain_unlink(&tcf_proto_base, &tcf_proto_ops::head, ops);
    write_unlock(&cls_mod_lock);
    return found ? 0 : -ENOENT;
}

void tcf_destroy(struct tcf_proto *tp)
{
    tp->ops->destroy(tp);
    module_put(tp->ops->owner);
    kfree(tp);
}

void tcf_destroy_chain(struct tcf_proto **fl)
{
    struct tcf_proto *tp;
    while ((tp = *fl) != nullptr) {
        *fl = tp->next;
        tcf_destroy(tp);
    }
}

// ---- A filter's actions.

void tcf_exts_destroy(struct tcf_proto *, struct tcf_exts *exts)
{
    tcf_action_destroy(&exts->actions, TCA_ACT_UNBIND);
    INIT_LIST_HEAD(&exts->actions);
}

int tcf_exts_validate(struct net *net, struct tcf_proto *, struct nlattr **tb, struct nlattr *rate_tlv,
                      struct tcf_exts *exts, bool ovr)
{
    INIT_LIST_HEAD(&exts->actions);
    if (exts->police && tb[exts->police]) {
        // The old policer attribute: one "police" action, bound.
        struct tc_action *act = tcf_action_init_1(net, tb[exts->police], rate_tlv, "police", ovr, TCA_ACT_BIND);
        if (IS_ERR(act))
            return (int)PTR_ERR(act);
        act->type = exts->type = TCA_OLD_COMPAT;
        list_add(&act->list, &exts->actions);
    } else if (exts->action && tb[exts->action]) {
        int err = tcf_action_init(net, tb[exts->action], rate_tlv, nullptr, ovr, TCA_ACT_BIND, &exts->actions);
        if (err)
            return err;
    }
    return 0;
}

void tcf_exts_change(struct tcf_proto *tp, struct tcf_exts *dst, struct tcf_exts *src)
{
    LIST_HEAD(tmp);
    sch_tree_lock(tp->q);
    list_splice_init(&dst->actions, &tmp);
    list_splice(&src->actions, &dst->actions);
    sch_tree_unlock(tp->q);
    tcf_action_destroy(&tmp, TCA_ACT_UNBIND);
}

int tcf_exts_dump(struct sk_buff *skb, struct tcf_exts *exts)
{
    if (!exts->action || list_empty(&exts->actions))
        return 0;
    struct nlattr *nest = nullptr;
    if (exts->type != TCA_OLD_COMPAT) {
        nest = nla_nest_start(skb, exts->action);
        if (!nest || tcf_action_dump(skb, &exts->actions, 0, 0) < 0)
            goto failure;
        nla_nest_end(skb, nest);
    } else if (exts->police) {
        struct tc_action *act = list_first_entry(&exts->actions, struct tc_action, list);
        nest = nla_nest_start(skb, exts->police);
        if (!nest || tcf_action_dump_old(skb, act, 0, 0) < 0)
            goto failure;
        nla_nest_end(skb, nest);
    }
    return 0;
failure:
    if (nest)
        nla_nest_cancel(skb, nest);
    return -1;
}

int tcf_exts_dump_stats(struct sk_buff *skb, struct tcf_exts *exts)
{
    if (list_empty(&exts->actions))
        return 0;
    struct tc_action *a = list_first_entry(&exts->actions, struct tc_action, list);
    if (tcf_action_copy_stats(skb, a, 1) < 0)
        return -1;
    return 0;
}

int __init tc_filter_init(void)
{
    rtnl_register(PF_UNSPEC, RTM_NEWTFILTER, tc_ctl_tfilter, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELTFILTER, tc_ctl_tfilter, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETTFILTER, tc_ctl_tfilter, tc_dump_tfilter, nullptr);
    return 0;
}

} // extern "C"

subsys_initcall(tc_filter_init);
