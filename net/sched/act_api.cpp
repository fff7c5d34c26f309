// Actions: the registry of action kinds, the instances each kind keeps in
// its own hash by index, action lists built from requests and run on
// packets, their dumps, and the action requests of rtnetlink.
//
// Instance counts change under the RTNL; a kind's hash has a spin lock of
// its own for the lookups of the transmit path, and an instance's
// statistics are copied under the instance's lock.  Freed instances go
// after a grace period.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gen_stats.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kmod.h>
#include <tovix/module.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/pkt_cls.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/pkt_sched.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/socket.h>

namespace {

LIST_HEAD(act_base);
DEFINE_RWLOCK(act_mod_lock);

unsigned int tcf_hash(u32 index, unsigned int hmask) { return index & hmask; }

int tcf_hashinfo_init(struct tcf_hashinfo *hf, unsigned int mask)
{
    hf->index = 0;
    hf->hmask = mask;
    spin_lock_init(&hf->lock);
    hf->htab = (struct hlist_head *)kzalloc((mask + 1) * sizeof(struct hlist_head), GFP_KERNEL_CTX);
    return hf->htab ? 0 : -ENOMEM;
}

void tcf_hashinfo_destroy(struct tcf_hashinfo *hf) { kfree(hf->htab); }

void tcf_common_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct tcf_common, tcfc_rcu)); }

// Instances from position cb->args[0] on, at most 32 per message.
int tcf_dump_walker(struct sk_buff *skb, struct netlink_callback *cb, struct tc_action *a)
{
    struct tcf_hashinfo *hinfo = a->ops->hinfo;
    int index = -1;
    int n_i = 0;
    spin_lock_bh(&hinfo->lock);
    int s_i = (int)cb->args[0];
    for (unsigned int i = 0; i < hinfo->hmask + 1; i++) {
        struct hlist_head *head = &hinfo->htab[tcf_hash(i, hinfo->hmask)];
        struct tcf_common *p;
        hlist_for_each_entry(p, head, tcfc_head) {
            index++;
            if (index < s_i)
                continue;
            a->priv = p;
            a->order = n_i;
            struct nlattr *nest = nla_nest_start(skb, a->order);
            if (!nest)
                goto done;
            if (tcf_action_dump_1(skb, a, 0, 0) < 0) {
                nlmsg_trim(skb, nest);
                goto done;
            }
            nla_nest_end(skb, nest);
            n_i++;
            if (n_i >= TCA_ACT_MAX_PRIO)
                goto done;
        }
    }
done:
    spin_unlock_bh(&hinfo->lock);
    if (n_i)
        cb->args[0] += n_i;
    return n_i;
}

// Deletes every instance of the kind that no filter binds; answers the
// number deleted (also written as attribute 6), or the first error.
int tcf_del_walker(struct sk_buff *skb, struct tc_action *a)
{
    struct tcf_hashinfo *hinfo = a->ops->hinfo;
    int n_i = 0;
    int ret = -EINVAL;
    struct nlattr *nest = nla_nest_start(skb, a->order);
    if (!nest)
        return ret;
    if (nla_put_string(skb, TCA_ACT_KIND, a->ops->kind))
        goto failure;
    for (unsigned int i = 0; i < hinfo->hmask + 1; i++) {
        struct hlist_head *head = &hinfo->htab[tcf_hash(i, hinfo->hmask)];
        struct tcf_common *p;
        struct hlist_node *n;
        hlist_for_each_entry_safe(p, n, head, tcfc_head) {
            a->priv = p;
            ret = tcf_hash_release(a, 0);
            if (ret == ACT_P_DELETED) {
                module_put(a->ops->owner);
                n_i++;
            } else if (ret < 0) {
                goto failure;
            }
        }
    }
    if (nla_put_u32(skb, TCA_FCNT_ACTIONS, (u32)n_i))
        goto failure;
    nla_nest_end(skb, nest);
    return n_i;
failure:
    nla_nest_cancel(skb, nest);
    return ret;
}

// The first registered kind the name matches, with a reference on its
// module; none when that module is on its way out.
template <typename Match>
struct tc_action_ops *lookup_action(Match matches)
{
    struct tc_action_ops *res = nullptr;
    read_lock(&act_mod_lock);
    struct tc_action_ops *a;
    list_for_each_entry(a, &act_base, head) {
        if (matches(a)) {
            if (try_module_get(a->owner))
                res = a;
            break;
        }
    }
    read_unlock(&act_mod_lock);
    return res;
}

} // namespace

extern "C" {

// ---- Instances.

struct tcf_common *tcf_hash_lookup(u32 index, struct tcf_hashinfo *hinfo)
{
    struct tcf_common *found = nullptr;
    spin_lock_bh(&hinfo->lock);
    struct tcf_common *p;
    hlist_for_each_entry(p, &hinfo->htab[tcf_hash(index, hinfo->hmask)], tcfc_head) {
        if (p->tcfc_index == index) {
            found = p;
            break;
        }
    }
    spin_unlock_bh(&hinfo->lock);
    return found;
}

u32 tcf_hash_new_index(struct tcf_hashinfo *hinfo)
{
    u32 val = hinfo->index;
    do {
        if (++val == 0)
            val = 1;
    } while (tcf_hash_lookup(val, hinfo));
    hinfo->index = val;
    return val;
}

int tcf_hash_search(struct tc_action *a, u32 index)
{
    struct tcf_common *p = tcf_hash_lookup(index, a->ops->hinfo);
    if (!p)
        return 0;
    a->priv = p;
    return 1;
}

int tcf_hash_check(u32 index, struct tc_action *a, int bind)
{
    struct tcf_common *p;
    if (!index || !(p = tcf_hash_lookup(index, a->ops->hinfo)))
        return 0;
    if (bind)
        p->tcfc_bindcnt++;
    p->tcfc_refcnt++;
    a->priv = p;
    return 1;
}

int tcf_hash_create(u32 index, struct nlattr *est, struct tc_action *a, int size, int bind)
{
    struct tcf_common *p = (struct tcf_common *)kzalloc((size_t)size, GFP_KERNEL_CTX);
    if (!p)
        return -ENOMEM;
    p->tcfc_refcnt = 1;
    if (bind)
        p->tcfc_bindcnt = 1;
    spin_lock_init(&p->tcfc_lock);
    INIT_HLIST_NODE(&p->tcfc_head);
    p->tcfc_index = index ? index : tcf_hash_new_index(a->ops->hinfo);
    p->tcfc_tm.install = jiffies;
    p->tcfc_tm.lastuse = jiffies;
    if (est) {
        int err = gen_new_estimator(&p->tcfc_bstats, &p->tcfc_rate_est, &p->tcfc_lock, est);
        if (err) {
            kfree(p);
            return err;
        }
    }
    a->priv = p;
    return 0;
}

void tcf_hash_insert(struct tc_action *a)
{
    struct tcf_common *p = (struct tcf_common *)a->priv;
    struct tcf_hashinfo *hinfo = a->ops->hinfo;
    spin_lock_bh(&hinfo->lock);
    hlist_add_head(&p->tcfc_head, &hinfo->htab[tcf_hash(p->tcfc_index, hinfo->hmask)]);
    spin_unlock_bh(&hinfo->lock);
}

void tcf_hash_destroy(struct tc_action *a)
{
    struct tcf_common *p = (struct tcf_common *)a->priv;
    struct tcf_hashinfo *hinfo = a->ops->hinfo;
    spin_lock_bh(&hinfo->lock);
    hlist_del(&p->tcfc_head);
    spin_unlock_bh(&hinfo->lock);
    gen_kill_estimator(&p->tcfc_bstats, &p->tcfc_rate_est);
    call_rcu(&p->tcfc_rcu, tcf_common_free_rcu);
}

int tcf_hash_release(struct tc_action *a, int bind)
{
    struct tcf_common *p = (struct tcf_common *)a->priv;
    if (!p)
        return 0;
    if (bind)
        p->tcfc_bindcnt--;
    else if (p->tcfc_bindcnt > 0)
        return -EPERM; // a filter still holds it
    p->tcfc_refcnt--;
    if (p->tcfc_bindcnt <= 0 && p->tcfc_refcnt <= 0) {
        if (a->ops->cleanup)
            a->ops->cleanup(a, bind);
        tcf_hash_destroy(a);
        return ACT_P_DELETED;
    }
    return 0;
}

void tcf_hash_cleanup(struct tc_action *a, struct nlattr *est)
{
    struct tcf_common *pc = (struct tcf_common *)a->priv;
    if (est)
        gen_kill_estimator(&pc->tcfc_bstats, &pc->tcfc_rate_est);
    call_rcu(&pc->tcfc_rcu, tcf_common_free_rcu);
}

int tcf_generic_walker(struct sk_buff *skb, struct netlink_callback *cb, int type, struct tc_action *a)
{
    if (type == RTM_DELACTION)
        return tcf_del_walker(skb, a);
    if (type == RTM_GETACTION)
        return tcf_dump_walker(skb, cb, a);
    WARN(1, "tcf_generic_walker: unknown action %d\n", type);
    return -EINVAL;
}

// ---- The registry.

int tcf_register_action(struct tc_action_ops *act, unsigned int mask)
{
    if (!act->act || !act->dump || !act->init)
        return -EINVAL;
    if (!act->lookup)
        act->lookup = tcf_hash_search;
    if (!act->walk)
        act->walk = tcf_generic_walker;
    act->hinfo = (struct tcf_hashinfo *)kmalloc(sizeof(struct tcf_hashinfo), GFP_KERNEL_CTX);
    if (!act->hinfo)
        return -ENOMEM;
    int err = tcf_hashinfo_init(act->hinfo, mask);
    if (err) {
        kfree(act->hinfo);
        act->hinfo = nullptr;
        return err;
    }
    write_lock(&act_mod_lock);
    struct tc_action_ops *a;
    list_for_each_entry(a, &act_base, head) {
        if (act->type == a->type || !strcmp(act->kind, a->kind)) {
            write_unlock(&act_mod_lock);
            tcf_hashinfo_destroy(act->hinfo);
            kfree(act->hinfo);
            act->hinfo = nullptr;
            return -EEXIST;
        }
    }
    list_add_tail(&act->head, &act_base);
    write_unlock(&act_mod_lock);
    return 0;
}

int tcf_unregister_action(struct tc_action_ops *act)
{
    int err = -ENOENT;
    write_lock(&act_mod_lock);
    struct tc_action_ops *a;
    list_for_each_entry(a, &act_base, head) {
        if (a == act) {
            list_del(&act->head);
            tcf_hashinfo_destroy(act->hinfo);
            kfree(act->hinfo);
            act->hinfo = nullptr;
            err = 0;
            break;
        }
    }
    write_unlock(&act_mod_lock);
    return err;
}

struct tc_action_ops *tc_lookup_action_n(const char *kind)
{
    if (!kind)
        return nullptr;
    return lookup_action([kind](const struct tc_action_ops *a) { return !strcmp(kind, a->kind); });
}

struct tc_action_ops *tc_lookup_action(struct nlattr *kind)
{
    if (!kind)
        return nullptr;
    return lookup_action([kind](const struct tc_action_ops *a) { return nla_strcmp(kind, a->kind) == 0; });
}

// ---- Lists of actions.

int tcf_action_exec(struct sk_buff *skb, const struct list_head *actions, struct tcf_result *res)
{
    if (skb->tc_verd & TC_NCLS) {
        skb->tc_verd &= (u16)~TC_NCLS;
        return TC_ACT_OK;
    }
    int ret = -1;
    const struct tc_action *a;
    list_for_each_entry(a, actions, list) {
        do {
            ret = a->ops->act(skb, a, res);
            if (skb->tc_verd & TC_MUNGED) {
                // The packet is a copy by now: later actions may change it.
                skb->tc_verd |= TC_OK2MUNGE;
                skb->tc_verd &= (u16)~TC_MUNGED;
            }
        } while (ret == TC_ACT_REPEAT);
        if (ret != TC_ACT_PIPE)
            break;
    }
    return ret;
}

int tcf_action_destroy(struct list_head *actions, int bind)
{
    int ret = 0;
    struct tc_action *a, *tmp;
    list_for_each_entry_safe(a, tmp, actions, list) {
        ret = tcf_hash_release(a, bind);
        if (ret == ACT_P_DELETED)
            module_put(a->ops->owner);
        else if (ret < 0)
            return ret;
        list_del(&a->list);
        kfree(a);
    }
    return ret;
}

int tcf_action_dump_old(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
    return a->ops->dump(skb, a, bind, ref);
}

int tcf_action_copy_stats(struct sk_buff *skb, struct tc_action *a, int compat_mode)
{
    struct tcf_common *p = (struct tcf_common *)a->priv;
    if (!p)
        return -1;
    struct gnet_dump d;
    int err;
    if (compat_mode) {
        // Only the old policer has the old statistics records.
        if (a->type != TCA_OLD_COMPAT)
            return 0;
        err = gnet_stats_start_copy_compat(skb, 0, TCA_STATS, TCA_XSTATS, &p->tcfc_lock, &d);
    } else {
        err = gnet_stats_start_copy(skb, TCA_ACT_STATS, &p->tcfc_lock, &d);
    }
    if (err < 0)
        return -1;
    if (gnet_stats_copy_basic(&d, &p->tcfc_bstats) < 0 ||
        gnet_stats_copy_rate_est(&d, &p->tcfc_bstats, &p->tcfc_rate_est) < 0 ||
        gnet_stats_copy_queue(&d, &p->tcfc_qstats) < 0)
        return -1;
    if (gnet_stats_finish_copy(&d) < 0)
        return -1;
    return 0;
}

int tcf_action_dump_1(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
    unsigned char *b = skb_tail_pointer(skb);
    if (nla_put_string(skb, TCA_ACT_KIND, a->ops->kind))
        goto failure;
    if (tcf_action_copy_stats(skb, a, 0))
        goto failure;
    {
        struct nlattr *nest = nla_nest_start(skb, TCA_ACT_OPTIONS);
        if (!nest)
            goto failure;
        int err = tcf_action_dump_old(skb, a, bind, ref);
        if (err > 0) {
            nla_nest_end(skb, nest);
            return err;
        }
    }
failure:
    nlmsg_trim(skb, b);
    return -1;
}

int tcf_action_dump(struct sk_buff *skb, struct list_head *actions, int bind, int ref)
{
    struct tc_action *a;
    list_for_each_entry(a, actions, list) {
        struct nlattr *nest = nla_nest_start(skb, a->order);
        if (!nest)
            return -EINVAL;
        int err = tcf_action_dump_1(skb, a, bind, ref);
        if (err < 0) {
            nla_nest_cancel(skb, nest);
            return err;
        }
        nla_nest_end(skb, nest);
    }
    return 0;
}

struct tc_action *tcf_action_init_1(struct net *net, struct nlattr *nla, struct nlattr *est, const char *name,
                                    int ovr, int bind)
{
    char act_name[IFNAMSIZ];
    struct nlattr *tb[TCA_ACT_MAX + 1];
    int err;
    if (!name) {
        err = nla_parse_nested(tb, TCA_ACT_MAX, nla, nullptr);
        if (err < 0)
            return (struct tc_action *)ERR_PTR(err);
        struct nlattr *kind = tb[TCA_ACT_KIND];
        if (!kind || nla_strlcpy(act_name, kind, IFNAMSIZ) >= IFNAMSIZ)
            return (struct tc_action *)ERR_PTR(-EINVAL);
    } else if (strlcpy(act_name, name, IFNAMSIZ) >= IFNAMSIZ) {
        return (struct tc_action *)ERR_PTR(-EINVAL);
    }

    struct tc_action_ops *a_o = tc_lookup_action_n(act_name);
    if (!a_o) {
        rtnl_unlock();
        request_module("act_%s", act_name);
        rtnl_lock();
        a_o = tc_lookup_action_n(act_name);
        if (a_o) {
            // Loaded with the RTNL dropped: the request starts over.
            module_put(a_o->owner);
            return (struct tc_action *)ERR_PTR(-EAGAIN);
        }
        return (struct tc_action *)ERR_PTR(-ENOENT);
    }

    struct tc_action *a = (struct tc_action *)kzalloc(sizeof(*a), GFP_KERNEL_CTX);
    if (!a) {
        module_put(a_o->owner);
        return (struct tc_action *)ERR_PTR(-ENOMEM);
    }
    a->ops = a_o;
    INIT_LIST_HEAD(&a->list);
    // The old policer passes its options whole, the others in TCA_ACT_OPTIONS.
    err = a_o->init(net, name ? nla : tb[TCA_ACT_OPTIONS], est, a, ovr, bind);
    if (err < 0) {
        kfree(a);
        module_put(a_o->owner);
        return (struct tc_action *)ERR_PTR(err);
    }
    // Only a newly made instance keeps its kind's module pinned.
    if (err != ACT_P_CREATED)
        module_put(a_o->owner);
    return a;
}

int tcf_action_init(struct net *net, struct nlattr *nla, struct nlattr *est, const char *name, int ovr, int bind,
                    struct list_head *actions)
{
    struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
    int err = nla_parse_nested(tb, TCA_ACT_MAX_PRIO, nla, nullptr);
    if (err < 0)
        return err;
    // Entries 1..32 in order, up to the first gap.
    for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
        struct tc_action *act = tcf_action_init_1(net, tb[i], est, name, ovr, bind);
        if (IS_ERR(act)) {
            tcf_action_destroy(actions, bind);
            return (int)PTR_ERR(act);
        }
        act->order = i;
        list_add_tail(&act->list, actions);
    }
    return 0;
}

} // extern "C"

// ---- The action requests.

namespace {

int tca_get_fill(struct sk_buff *skb, struct list_head *actions, u32 portid, u32 seq, u16 flags, int event,
                 int bind, int ref)
{
    unsigned char *b = skb_tail_pointer(skb);
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcamsg), flags);
    if (!nlh)
        goto out_trim;
    {
        struct tcamsg *t = (struct tcamsg *)nlmsg_data(nlh);
        t->tca_family = AF_UNSPEC;
        t->tca__pad1 = 0;
        t->tca__pad2 = 0;
        struct nlattr *nest = nla_nest_start(skb, TCA_ACT_TAB);
        if (!nest || tcf_action_dump(skb, actions, bind, ref) < 0)
            goto out_trim;
        nla_nest_end(skb, nest);
        nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
        return (int)skb->len;
    }
out_trim:
    nlmsg_trim(skb, b);
    return -1;
}

int act_get_notify(struct net *net, u32 portid, struct nlmsghdr *n, struct list_head *actions, int event)
{
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL_CTX);
    if (!skb)
        return -ENOBUFS;
    if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, 0, event, 0, 0) <= 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return rtnl_unicast(skb, net, portid);
}

struct tc_action *create_a(int i)
{
    struct tc_action *act = (struct tc_action *)kzalloc(sizeof(*act), GFP_KERNEL_CTX);
    if (!act) {
        pr_debug("create_a: failed to alloc!\n");
        return nullptr;
    }
    act->order = i;
    INIT_LIST_HEAD(&act->list);
    return act;
}

// A reference to the existing instance an entry of a get or delete names.
struct tc_action *tcf_action_get_1(struct nlattr *nla)
{
    struct nlattr *tb[TCA_ACT_MAX + 1];
    int err = nla_parse_nested(tb, TCA_ACT_MAX, nla, nullptr);
    if (err < 0)
        return (struct tc_action *)ERR_PTR(err);
    if (!tb[TCA_ACT_INDEX] || nla_len(tb[TCA_ACT_INDEX]) < (int)sizeof(u32))
        return (struct tc_action *)ERR_PTR(-EINVAL);
    u32 index = nla_get_u32(tb[TCA_ACT_INDEX]);
    struct tc_action *a = create_a(0);
    if (!a)
        return (struct tc_action *)ERR_PTR(-ENOMEM);
    a->ops = tc_lookup_action(tb[TCA_ACT_KIND]);
    if (!a->ops) {
        kfree(a);
        return (struct tc_action *)ERR_PTR(-EINVAL);
    }
    err = a->ops->lookup(a, index) ? 0 : -ENOENT;
    module_put(a->ops->owner);
    if (err) {
        kfree(a);
        return (struct tc_action *)ERR_PTR(err);
    }
    return a;
}

void cleanup_a(struct list_head *actions)
{
    struct tc_action *a, *tmp;
    list_for_each_entry_safe(a, tmp, actions, list) {
        list_del(&a->list);
        kfree(a);
    }
}

int tca_action_flush(struct net *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid)
{
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL_CTX);
    if (!skb) {
        pr_debug("tca_action_flush: failed skb alloc\n");
        return -ENOBUFS;
    }
    unsigned char *b = skb_tail_pointer(skb);
    struct nlattr *tb[TCA_ACT_MAX + 1];
    int err = nla_parse_nested(tb, TCA_ACT_MAX, nla, nullptr);
    if (err < 0)
        goto err_out;
    {
        struct tc_action a = {};
        INIT_LIST_HEAD(&a.list);
        a.ops = tc_lookup_action(tb[TCA_ACT_KIND]);
        err = -EINVAL;
        if (!a.ops)
            goto err_out;
        struct nlmsghdr *nlh = nlmsg_put(skb, portid, n->nlmsg_seq, RTM_DELACTION, sizeof(struct tcamsg), 0);
        struct nlattr *nest = nlh ? nla_nest_start(skb, TCA_ACT_TAB) : nullptr;
        if (!nest) {
            module_put(a.ops->owner);
            goto err_out;
        }
        struct tcamsg *t = (struct tcamsg *)nlmsg_data(nlh);
        t->tca_family = AF_UNSPEC;
        t->tca__pad1 = 0;
        t->tca__pad2 = 0;
        struct netlink_callback dcb = {};
        err = a.ops->walk(skb, &dcb, RTM_DELACTION, &a);
        module_put(a.ops->owner);
        if (err <= 0)
            goto err_out;
        nla_nest_end(skb, nest);
        nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
        nlh->nlmsg_flags |= NLM_F_ROOT;
        err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
        return err > 0 ? 0 : err;
    }
err_out:
    kfree_skb(skb);
    return err;
}

int tcf_del_notify(struct net *net, struct nlmsghdr *n, struct list_head *actions, u32 portid)
{
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL_CTX);
    if (!skb)
        return -ENOBUFS;
    if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, 0, RTM_DELACTION, 0, 1) <= 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    int ret = tcf_action_destroy(actions, 0);
    if (ret < 0) {
        kfree_skb(skb);
        return ret;
    }
    ret = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
    return ret > 0 ? 0 : ret;
}

int tca_action_gd(struct net *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid, int event)
{
    struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
    int ret = nla_parse_nested(tb, TCA_ACT_MAX_PRIO, nla, nullptr);
    if (ret < 0)
        return ret;
    if (event == RTM_DELACTION && (n->nlmsg_flags & NLM_F_ROOT))
        return tb[1] ? tca_action_flush(net, tb[1], n, portid) : -EINVAL;

    LIST_HEAD(actions);
    for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
        struct tc_action *act = tcf_action_get_1(tb[i]);
        if (IS_ERR(act)) {
            ret = (int)PTR_ERR(act);
            goto err;
        }
        act->order = i;
        list_add_tail(&act->list, &actions);
    }
    if (event == RTM_GETACTION) {
        ret = act_get_notify(net, portid, n, &actions, event);
    } else {
        ret = tcf_del_notify(net, n, &actions, portid);
        if (ret == 0)
            return 0;
    }
err:
    cleanup_a(&actions);
    return ret;
}

int tcf_add_notify(struct net *net, struct nlmsghdr *n, struct list_head *actions, u32 portid)
{
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL_CTX);
    if (!skb)
        return -ENOBUFS;
    if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, n->nlmsg_flags, RTM_NEWACTION, 0, 0) <= 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    int err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
    return err > 0 ? 0 : err;
}

int tcf_action_add(struct net *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid, int ovr)
{
    LIST_HEAD(actions);
    int ret = tcf_action_init(net, nla, nullptr, nullptr, ovr, 0, &actions);
    if (ret)
        return ret;
    // The instances stay; only this request's references go.
    ret = tcf_add_notify(net, n, &actions, portid);
    cleanup_a(&actions);
    return ret;
}

int tc_ctl_action(struct sk_buff *skb, struct nlmsghdr *n)
{
    struct net *net = sock_net(skb->sk);
    u32 portid = NETLINK_CB(skb).portid;
    if (n->nlmsg_type != RTM_GETACTION && !netlink_ns_capable(skb, &init_user_ns, CAP_NET_ADMIN))
        return -EPERM;
    struct nlattr *tca[TCAA_MAX + 1];
    int ret = nlmsg_parse(n, sizeof(struct tcamsg), tca, TCAA_MAX, nullptr);
    if (ret < 0)
        return ret;
    if (!tca[TCA_ACT_TAB]) {
        pr_notice("tc_ctl_action: received NO action attribs\n");
        return -EINVAL;
    }
    switch (n->nlmsg_type) {
    case RTM_NEWACTION: {
        int ovr = (n->nlmsg_flags & NLM_F_REPLACE) ? 1 : 0;
        do
            ret = tcf_action_add(net, tca[TCA_ACT_TAB], n, portid, ovr);
        while (ret == -EAGAIN);
        return ret;
    }
    case RTM_DELACTION:
        return tca_action_gd(net, tca[TCA_ACT_TAB], n, portid, RTM_DELACTION);
    case RTM_GETACTION:
        return tca_action_gd(net, tca[TCA_ACT_TAB], n, portid, RTM_GETACTION);
    }
    return -EINVAL;
}

// The kind of the first entry of a dump request's action table.
struct nlattr *find_dump_kind(const struct nlmsghdr *n)
{
    struct nlattr *nla[TCAA_MAX + 1];
    if (nlmsg_parse(n, sizeof(struct tcamsg), nla, TCAA_MAX, nullptr) < 0)
        return nullptr;
    struct nlattr *tb1 = nla[TCA_ACT_TAB];
    if (!tb1)
        return nullptr;
    struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
    if (nla_parse(tb, TCA_ACT_MAX_PRIO, (const struct nlattr *)nla_data(tb1), nla_len(tb1), nullptr) < 0)
        return nullptr;
    if (!tb[1])
        return nullptr;
    struct nlattr *tb2[TCA_ACT_MAX + 1];
    if (nla_parse(tb2, TCA_ACT_MAX, (const struct nlattr *)nla_data(tb[1]), nla_len(tb[1]), nullptr) < 0)
        return nullptr;
    return tb2[TCA_ACT_KIND];
}

int tc_dump_action(struct sk_buff *skb, struct netlink_callback *cb)
{
    unsigned char *b = skb_tail_pointer(skb);
    struct nlattr *kind = find_dump_kind(cb->nlh);
    if (!kind) {
        pr_info("tc_dump_action: action bad kind\n");
        return 0;
    }
    struct tc_action_ops *a_o = tc_lookup_action(kind);
    if (!a_o)
        return 0;
    struct tc_action a = {};
    a.ops = a_o;
    INIT_LIST_HEAD(&a.list);
    struct nlmsghdr *nlh =
        nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, cb->nlh->nlmsg_type, sizeof(struct tcamsg), 0);
    struct nlattr *nest = nlh ? nla_nest_start(skb, TCA_ACT_TAB) : nullptr;
    int ret = -1;
    if (nest) {
        struct tcamsg *t = (struct tcamsg *)nlmsg_data(nlh);
        t->tca_family = AF_UNSPEC;
        t->tca__pad1 = 0;
        t->tca__pad2 = 0;
        ret = a_o->walk(skb, cb, RTM_GETACTION, &a);
    }
    if (ret < 0) {
        module_put(a_o->owner);
        nlmsg_trim(skb, b);
        return (int)skb->len;
    }
    if (ret > 0)
        nla_nest_end(skb, nest);
    else
        nla_nest_cancel(skb, nest);
    nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
    if (NETLINK_CB(cb->skb).portid && ret)
        nlh->nlmsg_flags |= NLM_F_MULTI;
    module_put(a_o->owner);
    return (int)skb->len;
}

} // namespace

extern "C" int __init tc_action_init(void)
{
    rtnl_register(PF_UNSPEC, RTM_NEWACTION, tc_ctl_action, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELACTION, tc_ctl_action, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETACTION, tc_ctl_action, tc_dump_action, nullptr);
    return 0;
}

subsys_initcall(tc_action_init);
