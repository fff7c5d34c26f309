// The family-independent policy-rule framework: families' registration
// per namespace, the lookup loop with its jumps, no-ops and suppression,
// the rule messages of rtnetlink, and the tracking of rules that name
// devices which come and go.  What a rule selects beyond the device
// indexes and the mark is the family's (its match, action and the rest).
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fib_rules.h>
#include <tovix/init.h>
#include <tovix/module.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/rculist.h>
#include <tovix/rtnetlink.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>

#include "rtnetlink_internal.h"

namespace {

int flow_iif(const struct flowi *fl) { return fl->u.__fl_common.flowic_iif; }
int flow_oif(const struct flowi *fl) { return fl->u.__fl_common.flowic_oif; }
u32 flow_mark(const struct flowi *fl) { return fl->u.__fl_common.flowic_mark; }

void fib_rule_free_rcu(struct rcu_head *head)
{
    struct fib_rule *rule = container_of(head, struct fib_rule, rcu);
    kfree(rule);
}

void fib_rules_ops_free_rcu(struct rcu_head *head)
{
    struct fib_rules_ops *ops = container_of(head, struct fib_rules_ops, rcu);
    kfree(ops);
}

struct fib_rule *ctarget_of(const struct fib_rule *rule)
{
    return __atomic_load_n(&rule->ctarget, __ATOMIC_CONSUME);
}

void set_ctarget(struct fib_rule *rule, struct fib_rule *target)
{
    __atomic_store_n(&rule->ctarget, target, __ATOMIC_RELEASE);
}

int fib_rule_match(struct fib_rule *rule, struct fib_rules_ops *ops, struct flowi *fl, int flags)
{
    int ret = 0;
    int iifindex = READ_ONCE(rule->iifindex), oifindex = READ_ONCE(rule->oifindex);
    if (iifindex && iifindex != flow_iif(fl))
        goto out;
    if (oifindex && oifindex != flow_oif(fl))
        goto out;
    if ((rule->mark ^ flow_mark(fl)) & rule->mark_mask)
        goto out;
    ret = ops->match(rule, fl, flags);
out:
    return (rule->flags & FIB_RULE_INVERT) ? !ret : ret;
}

// The namespace's family, with its module pinned; none when absent.
struct fib_rules_ops *lookup_rules_ops(struct net *net, int family)
{
    struct fib_rules_ops *ops;
    rcu_read_lock();
    list_for_each_entry_rcu(ops, &net->rules_ops, list) {
        if (ops->family == family) {
            if (!try_module_get(ops->owner))
                ops = nullptr;
            rcu_read_unlock();
            return ops;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

void rules_ops_put(struct fib_rules_ops *ops)
{
    if (ops)
        module_put(ops->owner);
}

void flush_route_cache(struct fib_rules_ops *ops)
{
    if (ops->flush_cache)
        ops->flush_cache(ops);
}

void fib_rules_cleanup_ops(struct fib_rules_ops *ops)
{
    struct fib_rule *rule, *tmp;
    list_for_each_entry_safe(rule, tmp, &ops->rules_list, list) {
        list_del_rcu(&rule->list);
        if (ops->delete_)
            ops->delete_(rule);
        fib_rule_put(rule);
    }
}

int validate_rulemsg(struct fib_rule_hdr *frh, struct nlattr **tb, struct fib_rules_ops *ops)
{
    if (frh->src_len)
        if (!tb[FRA_SRC] || frh->src_len > (ops->addr_size * 8) || nla_len(tb[FRA_SRC]) != ops->addr_size)
            return -EINVAL;
    if (frh->dst_len)
        if (!tb[FRA_DST] || frh->dst_len > (ops->addr_size * 8) || nla_len(tb[FRA_DST]) != ops->addr_size)
            return -EINVAL;
    return 0;
}

u32 frh_get_table(struct fib_rule_hdr *frh, struct nlattr **tb)
{
    if (tb[FRA_TABLE])
        return nla_get_u32(tb[FRA_TABLE]);
    return frh->table;
}

size_t fib_rule_nlmsg_size(struct fib_rules_ops *ops, struct fib_rule *rule)
{
    size_t payload = NLMSG_ALIGN(sizeof(struct fib_rule_hdr)) + nla_total_size(IFNAMSIZ) /* FRA_IIFNAME */
                     + nla_total_size(IFNAMSIZ)                                        /* FRA_OIFNAME */
                     + nla_total_size(4)                                               /* FRA_PRIORITY */
                     + nla_total_size(4)                                               /* FRA_TABLE */
                     + nla_total_size(4)                                               /* FRA_SUPPRESS_PREFIXLEN */
                     + nla_total_size(4)                                               /* FRA_SUPPRESS_IFGROUP */
                     + nla_total_size(4)                                               /* FRA_FWMARK */
                     + nla_total_size(4)                                               /* FRA_FWMASK */
                     + nla_total_size(4);                                              /* FRA_GOTO */
    if (ops->nlmsg_payload)
        payload += ops->nlmsg_payload(rule);
    return payload;
}

int fib_nl_fill_rule(struct sk_buff *skb, struct fib_rule *rule, u32 pid, u32 seq, int type, int flags,
                     struct fib_rules_ops *ops)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct fib_rule_hdr), flags);
    if (!nlh)
        return -EMSGSIZE;
    struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
    // The family fills the address lengths and TOS; nothing else of the
    // buffer may reach the reader.
    memset(frh, 0, sizeof(*frh));
    frh->family = (u8)ops->family;
    frh->table = (u8)rule->table;
    frh->action = rule->action;
    frh->flags = rule->flags;
    if (nla_put_u32(skb, FRA_TABLE, rule->table) ||
        nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, (u32)rule->suppress_prefixlen))
        goto nla_put_failure;
    if (rule->action == FR_ACT_GOTO && !ctarget_of(rule))
        frh->flags |= FIB_RULE_UNRESOLVED;
    if (rule->iifname[0]) {
        if (nla_put_string(skb, FRA_IIFNAME, rule->iifname))
            goto nla_put_failure;
        if (READ_ONCE(rule->iifindex) == -1)
            frh->flags |= FIB_RULE_IIF_DETACHED;
    }
    if (rule->oifname[0]) {
        if (nla_put_string(skb, FRA_OIFNAME, rule->oifname))
            goto nla_put_failure;
        if (READ_ONCE(rule->oifindex) == -1)
            frh->flags |= FIB_RULE_OIF_DETACHED;
    }
    if ((rule->pref && nla_put_u32(skb, FRA_PRIORITY, rule->pref)) ||
        (rule->mark && nla_put_u32(skb, FRA_FWMARK, rule->mark)) ||
        ((rule->mark_mask || rule->mark) && nla_put_u32(skb, FRA_FWMASK, rule->mark_mask)) ||
        (rule->target && nla_put_u32(skb, FRA_GOTO, rule->target)))
        goto nla_put_failure;
    if (rule->suppress_ifgroup != -1 && nla_put_u32(skb, FRA_SUPPRESS_IFGROUP, (u32)rule->suppress_ifgroup))
        goto nla_put_failure;
    if (ops->fill(rule, skb, frh) < 0)
        goto nla_put_failure;
    return nlmsg_end(skb, nlh);

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void notify_rule_change(int event, struct fib_rule *rule, struct fib_rules_ops *ops, struct nlmsghdr *nlh,
                        u32 pid)
{
    struct net *net = ops->fro_net;
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(fib_rule_nlmsg_size(ops, rule), GFP_KERNEL_CTX);
    if (!skb)
        goto errout;
    err = fib_nl_fill_rule(skb, rule, pid, nlh->nlmsg_seq, event, 0, ops);
    if (err < 0) {
        // The size bound was too small.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, pid, (u32)ops->nlgroup, nlh, GFP_KERNEL_CTX);
    return;
errout:
    rtnl_set_sk_err(net, (u32)ops->nlgroup, err);
}

// The rule request's checks shared by add and delete: the header, the
// family, the attributes.  On success *opsp holds a pinned family.
int rule_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **tb, struct fib_rules_ops **opsp)
{
    struct net *net = sock_net(skb->sk);
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct fib_rule_hdr)))
        return -EINVAL;
    struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
    struct fib_rules_ops *ops = lookup_rules_ops(net, frh->family);
    if (!ops)
        return -EAFNOSUPPORT;
    int err = nlmsg_parse(nlh, sizeof(*frh), tb, FRA_MAX, ops->policy);
    if (err >= 0)
        err = validate_rulemsg(frh, tb, ops);
    if (err < 0) {
        rules_ops_put(ops);
        return err;
    }
    *opsp = ops;
    return 0;
}

int dump_rules(struct sk_buff *skb, struct netlink_callback *cb, struct fib_rules_ops *ops)
{
    int idx = 0, err = 0;
    struct fib_rule *rule;
    rcu_read_lock();
    list_for_each_entry_rcu(rule, &ops->rules_list, list) {
        if (idx < cb->args[1])
            goto skip;
        err = fib_nl_fill_rule(skb, rule, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWRULE,
                               NLM_F_MULTI, ops);
        if (err < 0)
            break;
    skip:
        idx++;
    }
    rcu_read_unlock();
    cb->args[1] = idx;
    return err < 0 ? err : 0;
}

void attach_rules(struct list_head *rules, struct net_device *dev)
{
    struct fib_rule *rule;
    list_for_each_entry(rule, rules, list) {
        if (rule->iifindex == -1 && strcmp(dev->name, rule->iifname) == 0)
            WRITE_ONCE(rule->iifindex, dev->ifindex);
        if (rule->oifindex == -1 && strcmp(dev->name, rule->oifname) == 0)
            WRITE_ONCE(rule->oifindex, dev->ifindex);
    }
}

void detach_rules(struct list_head *rules, struct net_device *dev)
{
    struct fib_rule *rule;
    list_for_each_entry(rule, rules, list) {
        if (rule->iifindex == dev->ifindex)
            WRITE_ONCE(rule->iifindex, -1);
        if (rule->oifindex == dev->ifindex)
            WRITE_ONCE(rule->oifindex, -1);
    }
}

int fib_rules_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    struct net *net = dev_net(dev);
    struct fib_rules_ops *ops;
    ASSERT_RTNL();
    rcu_read_lock();
    switch (event) {
    case NETDEV_EVT_REGISTER:
        list_for_each_entry_rcu(ops, &net->rules_ops, list)
            attach_rules(&ops->rules_list, dev);
        break;
    case NETDEV_EVT_CHANGENAME:
        // A rule follows a name, not a device.
        list_for_each_entry_rcu(ops, &net->rules_ops, list) {
            detach_rules(&ops->rules_list, dev);
            attach_rules(&ops->rules_list, dev);
        }
        break;
    case NETDEV_EVT_UNREGISTER:
        list_for_each_entry_rcu(ops, &net->rules_ops, list)
            detach_rules(&ops->rules_list, dev);
        break;
    }
    rcu_read_unlock();
    return NOTIFY_DONE;
}

struct notifier_block fib_rules_notifier = {
    .notifier_call = fib_rules_event,
    .next = nullptr,
    .priority = 0,
};

} // namespace

extern "C" {

void fib_rule_put(struct fib_rule *rule)
{
    if (atomic_dec_and_test(&rule->refcnt))
        call_rcu(&rule->rcu, fib_rule_free_rcu);
}

struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net)
{
    if (tmpl->rule_size < (int)sizeof(struct fib_rule) || !tmpl->match || !tmpl->configure || !tmpl->compare ||
        !tmpl->fill || !tmpl->action)
        return (struct fib_rules_ops *)ERR_PTR(-EINVAL);
    struct fib_rules_ops *ops = (struct fib_rules_ops *)kmalloc(sizeof(*ops), GFP_KERNEL_CTX);
    if (!ops)
        return (struct fib_rules_ops *)ERR_PTR(-ENOMEM);
    memcpy(ops, tmpl, sizeof(*ops));
    INIT_LIST_HEAD(&ops->rules_list);
    ops->fro_net = net;

    spin_lock(&net->rules_mod_lock);
    struct fib_rules_ops *o;
    list_for_each_entry(o, &net->rules_ops, list) {
        if (o->family == ops->family) {
            spin_unlock(&net->rules_mod_lock);
            kfree(ops);
            return (struct fib_rules_ops *)ERR_PTR(-EEXIST);
        }
    }
    list_add_tail_rcu(&ops->list, &net->rules_ops);
    spin_unlock(&net->rules_mod_lock);
    return ops;
}

void fib_rules_unregister(struct fib_rules_ops *ops)
{
    struct net *net = ops->fro_net;
    spin_lock(&net->rules_mod_lock);
    list_del_rcu(&ops->list);
    fib_rules_cleanup_ops(ops);
    spin_unlock(&net->rules_mod_lock);
    call_rcu(&ops->rcu, fib_rules_ops_free_rcu);
}

int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags)
{
    struct fib_rule *r = (struct fib_rule *)kzalloc((size_t)ops->rule_size, GFP_KERNEL_CTX);
    if (!r)
        return -ENOMEM;
    atomic_set(&r->refcnt, 1);
    r->action = FR_ACT_TO_TBL;
    r->pref = pref;
    r->table = table;
    r->flags = flags;
    r->fr_net = ops->fro_net;
    r->suppress_prefixlen = -1;
    r->suppress_ifgroup = -1;
    // The list is not visible yet: no RCU ordering needed.
    list_add_tail(&r->list, &ops->rules_list);
    return 0;
}

u32 fib_default_rule_pref(struct fib_rules_ops *ops)
{
    if (!list_empty(&ops->rules_list)) {
        struct list_head *pos = ops->rules_list.next;
        if (pos->next != &ops->rules_list) {
            struct fib_rule *rule = list_entry(pos->next, struct fib_rule, list);
            if (rule->pref)
                return rule->pref - 1;
        }
    }
    return 0;
}

int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, int flags, struct fib_lookup_arg *arg)
{
    struct fib_rule *rule;
    int err;
    rcu_read_lock();
    list_for_each_entry_rcu(rule, &ops->rules_list, list) {
    jumped:
        if (!fib_rule_match(rule, ops, fl, flags))
            continue;
        if (rule->action == FR_ACT_GOTO) {
            struct fib_rule *target = ctarget_of(rule);
            if (!target)
                continue;
            // Targets lie further on: the walk still ends.
            rule = target;
            goto jumped;
        } else if (rule->action == FR_ACT_NOP) {
            continue;
        }
        err = ops->action(rule, fl, flags, arg);
        if (!err && ops->suppress && ops->suppress(rule, arg))
            continue;
        if (err != -EAGAIN) {
            if ((arg->flags & FIB_LOOKUP_NOREF) || atomic_inc_not_zero(&rule->refcnt)) {
                arg->rule = rule;
                goto out;
            }
            break;
        }
    }
    err = -ESRCH;
out:
    rcu_read_unlock();
    return err;
}

int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[FRA_MAX + 1];
    struct fib_rules_ops *ops = nullptr;
    int err = rule_request(skb, nlh, tb, &ops);
    if (err < 0)
        return err;
    struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
    struct fib_rule *rule = (struct fib_rule *)kzalloc((size_t)ops->rule_size, GFP_KERNEL_CTX);
    struct fib_rule *r, *last = nullptr;
    bool unresolved = false;
    if (!rule) {
        err = -ENOMEM;
        goto errout;
    }
    rule->fr_net = net;

    if (tb[FRA_PRIORITY])
        rule->pref = nla_get_u32(tb[FRA_PRIORITY]);
    if (tb[FRA_IIFNAME]) {
        rule->iifindex = -1;
        nla_strlcpy(rule->iifname, tb[FRA_IIFNAME], IFNAMSIZ);
        struct net_device *dev = __dev_get_by_name(net, rule->iifname);
        if (dev)
            rule->iifindex = dev->ifindex;
    }
    if (tb[FRA_OIFNAME]) {
        rule->oifindex = -1;
        nla_strlcpy(rule->oifname, tb[FRA_OIFNAME], IFNAMSIZ);
        struct net_device *dev = __dev_get_by_name(net, rule->oifname);
        if (dev)
            rule->oifindex = dev->ifindex;
    }
    if (tb[FRA_FWMARK]) {
        rule->mark = nla_get_u32(tb[FRA_FWMARK]);
        if (rule->mark)
            // Compatibility: a mark without a mask matches it exactly.
            rule->mark_mask = 0xFFFFFFFF;
    }
    if (tb[FRA_FWMASK])
        rule->mark_mask = nla_get_u32(tb[FRA_FWMASK]);

    rule->action = frh->action;
    rule->flags = frh->flags;
    rule->table = frh_get_table(frh, tb);
    rule->suppress_prefixlen = tb[FRA_SUPPRESS_PREFIXLEN] ? (int)nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN]) : -1;
    rule->suppress_ifgroup = tb[FRA_SUPPRESS_IFGROUP] ? (int)nla_get_u32(tb[FRA_SUPPRESS_IFGROUP]) : -1;

    if (!tb[FRA_PRIORITY] && ops->default_pref)
        rule->pref = ops->default_pref(ops);

    err = -EINVAL;
    if (tb[FRA_GOTO]) {
        if (rule->action != FR_ACT_GOTO)
            goto errout_free;
        rule->target = nla_get_u32(tb[FRA_GOTO]);
        // Backward and self jumps could loop.
        if (rule->target <= rule->pref)
            goto errout_free;
        list_for_each_entry(r, &ops->rules_list, list) {
            if (r->pref == rule->target) {
                rule->ctarget = r;
                break;
            }
        }
        if (!rule->ctarget)
            unresolved = true;
    } else if (rule->action == FR_ACT_GOTO) {
        goto errout_free;
    }

    err = ops->configure(rule, skb, frh, tb);
    if (err < 0)
        goto errout_free;

    list_for_each_entry(r, &ops->rules_list, list) {
        if (r->pref > rule->pref)
            break;
        last = r;
    }
    fib_rule_get(rule);
    if (last)
        list_add_rcu(&rule->list, &last->list);
    else
        list_add_rcu(&rule->list, &ops->rules_list);

    if (ops->unresolved_rules) {
        // Goto rules waiting for this preference jump here from now on.
        list_for_each_entry(r, &ops->rules_list, list) {
            if (r->action == FR_ACT_GOTO && r->target == rule->pref && !ctarget_of(r)) {
                set_ctarget(r, rule);
                if (--ops->unresolved_rules == 0)
                    break;
            }
        }
    }
    if (rule->action == FR_ACT_GOTO)
        ops->nr_goto_rules++;
    if (unresolved)
        ops->unresolved_rules++;

    notify_rule_change(RTM_NEWRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
    flush_route_cache(ops);
    rules_ops_put(ops);
    return 0;

errout_free:
    kfree(rule);
errout:
    rules_ops_put(ops);
    return err;
}

int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct nlattr *tb[FRA_MAX + 1];
    struct fib_rules_ops *ops = nullptr;
    int err = rule_request(skb, nlh, tb, &ops);
    if (err < 0)
        return err;
    struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
    u32 table = frh_get_table(frh, tb);
    struct fib_rule *rule, *tmp;

    list_for_each_entry(rule, &ops->rules_list, list) {
        if (frh->action && frh->action != rule->action)
            continue;
        if (table && table != rule->table)
            continue;
        if (tb[FRA_PRIORITY] && rule->pref != nla_get_u32(tb[FRA_PRIORITY]))
            continue;
        if (tb[FRA_IIFNAME] && nla_strcmp(tb[FRA_IIFNAME], rule->iifname))
            continue;
        if (tb[FRA_OIFNAME] && nla_strcmp(tb[FRA_OIFNAME], rule->oifname))
            continue;
        if (tb[FRA_FWMARK] && rule->mark != nla_get_u32(tb[FRA_FWMARK]))
            continue;
        if (tb[FRA_FWMASK] && rule->mark_mask != nla_get_u32(tb[FRA_FWMASK]))
            continue;
        if (!ops->compare(rule, frh, tb))
            continue;

        if (rule->flags & FIB_RULE_PERMANENT) {
            err = -EPERM;
            goto errout;
        }

        list_del_rcu(&rule->list);
        if (rule->action == FR_ACT_GOTO) {
            ops->nr_goto_rules--;
            if (!ctarget_of(rule))
                ops->unresolved_rules--;
        }
        // Jumps to this rule wait again for a rule of its preference.
        if (ops->nr_goto_rules > 0) {
            list_for_each_entry(tmp, &ops->rules_list, list) {
                if (ctarget_of(tmp) == rule) {
                    set_ctarget(tmp, nullptr);
                    ops->unresolved_rules++;
                }
            }
        }

        notify_rule_change(RTM_DELRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
        if (ops->delete_)
            ops->delete_(rule);
        fib_rule_put(rule);
        flush_route_cache(ops);
        rules_ops_put(ops);
        return 0;
    }
    err = -ENOENT;
errout:
    rules_ops_put(ops);
    return err;
}

int fib_nl_dumprule(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    int family = nlmsg_len(cb->nlh) >= (int)sizeof(struct rtgenmsg)
                     ? ((struct rtgenmsg *)nlmsg_data(cb->nlh))->rtgen_family
                     : 0;
    struct fib_rules_ops *ops;

    if (family != PF_UNSPEC) {
        ops = lookup_rules_ops(net, family);
        if (!ops)
            return -EAFNOSUPPORT;
        dump_rules(skb, cb, ops);
        rules_ops_put(ops);
        return (int)skb->len;
    }

    int idx = 0;
    rcu_read_lock();
    list_for_each_entry_rcu(ops, &net->rules_ops, list) {
        if (idx < cb->args[0] || !try_module_get(ops->owner))
            goto skip;
        {
            int err = dump_rules(skb, cb, ops);
            module_put(ops->owner);
            // This family's rules did not all fit: the next part goes on
            // here, at the rule reached.
            if (err < 0)
                break;
        }
        cb->args[1] = 0;
    skip:
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return (int)skb->len;
}

} // extern "C"

namespace {

int fib_rules_init(void)
{
    rtnl_register(PF_UNSPEC, RTM_NEWRULE, fib_nl_newrule, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELRULE, fib_nl_delrule, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETRULE, nullptr, fib_nl_dumprule, nullptr);

    // Each namespace's family list and its lock are ready from the
    // namespace's own set-up on.
    int err = register_netdevice_notifier(&fib_rules_notifier);
    if (err < 0)
        goto fail;
    return 0;

fail:
    rtnl_unregister(PF_UNSPEC, RTM_NEWRULE);
    rtnl_unregister(PF_UNSPEC, RTM_DELRULE);
    rtnl_unregister(PF_UNSPEC, RTM_GETRULE);
    return err;
}

} // namespace

subsys_initcall(fib_rules_init);
