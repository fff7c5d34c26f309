// IPv4 policy rules over the generic rule framework: a rule selects flows
// by source and destination prefix and tos, and looks them up in one
// table or fails them.  Every namespace starts with the three rules that
// give the order local, main, default; while only those exist lookups
// skip the rule walk (fib_has_custom_rules), and the first rule change
// turns the walk on for good.
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/ip_fib.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/nlattr.h>
#include <tovix/route.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>

namespace {

struct fib4_rule {
    struct fib_rule common;
    u8 dst_len;
    u8 src_len;
    u8 tos;
    __be32 src;
    __be32 srcmask;
    __be32 dst;
    __be32 dstmask;
    u32 tclassid;
};

inline __be32 make_mask(int len) { return len ? htonl(~0u << (32 - len)) : 0; }

int fib4_rule_action(struct fib_rule *rule, struct flowi *flp, int flags, struct fib_lookup_arg *arg)
{
    int err = fib_rule_refusal(rule->action);
    if (err)
        return err;
    struct fib_table *tbl = fib_get_table(rule->fr_net, rule->table);
    if (!tbl)
        return -EAGAIN;
    err = fib_table_lookup(tbl, reinterpret_cast<struct flowi4 *>(flp), static_cast<struct fib_result *>(arg->result),
                           arg->flags);
    (void)flags;
    if (err > 0)
        err = -EAGAIN;
    return err;
}

bool fib4_rule_suppress(struct fib_rule *rule, struct fib_lookup_arg *arg)
{
    auto *result = static_cast<struct fib_result *>(arg->result);
    struct net_device *dev = nullptr;
    if (result->fi)
        dev = result->fi->fib_nh[0].nh_dev;
    if ((int)result->prefixlen <= rule->suppress_prefixlen)
        goto suppress_route;
    if (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)
        goto suppress_route;
    return false;
suppress_route:
    if (!(arg->flags & FIB_LOOKUP_NOREF))
        fib_info_put(result->fi);
    return true;
}

int fib4_rule_match(struct fib_rule *rule, struct flowi *fl, int)
{
    auto *r = reinterpret_cast<struct fib4_rule *>(rule);
    auto *fl4 = reinterpret_cast<struct flowi4 *>(fl);
    if (((fl4->saddr ^ r->src) & r->srcmask) || ((fl4->daddr ^ r->dst) & r->dstmask))
        return 0;
    if (r->tos && r->tos != fl4->flowi4_tos)
        return 0;
    return 1;
}

struct fib_table *fib_empty_table(struct net *net)
{
    for (u32 id = 1; id <= RT_TABLE_MAX && id != 0; id++)
        if (!fib_get_table(net, id))
            return fib_new_table(net, id);
    return nullptr;
}

int fib4_rule_configure(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh, struct nlattr **tb)
{
    struct net *net = sock_net(skb->sk);
    auto *r = reinterpret_cast<struct fib4_rule *>(rule);
    if (frh->tos & ~0x1e)
        return -EINVAL;
    if (rule->table == RT_TABLE_UNSPEC && rule->action == FR_ACT_TO_TBL) {
        struct fib_table *table = fib_empty_table(net);
        if (!table)
            return -ENOBUFS;
        rule->table = table->tb_id;
    }
    if (frh->src_len)
        r->src = nla_get_be32(tb[FRA_SRC]);
    if (frh->dst_len)
        r->dst = nla_get_be32(tb[FRA_DST]);
    if (tb[FRA_FLOW]) {
        r->tclassid = nla_get_u32(tb[FRA_FLOW]);
        if (r->tclassid)
            net->ipv4.fib_num_tclassid_users++;
    }
    r->src_len = frh->src_len;
    r->srcmask = make_mask(r->src_len);
    r->dst_len = frh->dst_len;
    r->dstmask = make_mask(r->dst_len);
    r->tos = frh->tos;
    net->ipv4.fib_has_custom_rules = true;
    return 0;
}

int fib4_rule_delete(struct fib_rule *rule)
{
    struct net *net = rule->fr_net;
    if (reinterpret_cast<struct fib4_rule *>(rule)->tclassid)
        net->ipv4.fib_num_tclassid_users--;
    net->ipv4.fib_has_custom_rules = true;
    return 0;
}

int fib4_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
    auto *r = reinterpret_cast<struct fib4_rule *>(rule);
    if (frh->src_len && r->src_len != frh->src_len)
        return 0;
    if (frh->dst_len && r->dst_len != frh->dst_len)
        return 0;
    if (frh->tos && r->tos != frh->tos)
        return 0;
    if (tb[FRA_FLOW] && r->tclassid != nla_get_u32(tb[FRA_FLOW]))
        return 0;
    if (frh->src_len && r->src != nla_get_be32(tb[FRA_SRC]))
        return 0;
    if (frh->dst_len && r->dst != nla_get_be32(tb[FRA_DST]))
        return 0;
    return 1;
}

int fib4_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
    auto *r = reinterpret_cast<struct fib4_rule *>(rule);
    frh->dst_len = r->dst_len;
    frh->src_len = r->src_len;
    frh->tos = r->tos;
    if ((r->dst_len && nla_put_be32(skb, FRA_DST, r->dst)) || (r->src_len && nla_put_be32(skb, FRA_SRC, r->src)) ||
        (r->tclassid && nla_put_u32(skb, FRA_FLOW, r->tclassid)))
        return -ENOBUFS;
    return 0;
}

size_t fib4_rule_nlmsg_payload(struct fib_rule *)
{
    return (size_t)nla_total_size(4) * 3;
}

void fib4_rule_flush_cache(struct fib_rules_ops *ops) { rt_cache_flush(ops->fro_net); }

struct nla_policy fib4_rule_policy[FRA_MAX + 1];

struct fib_rules_ops fib4_rules_ops_template = {
    .family = AF_INET,
    .list = {},
    .rule_size = sizeof(struct fib4_rule),
    .addr_size = sizeof(u32),
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .action = fib4_rule_action,
    .suppress = fib4_rule_suppress,
    .match = fib4_rule_match,
    .configure = fib4_rule_configure,
    .delete_ = fib4_rule_delete,
    .compare = fib4_rule_compare,
    .fill = fib4_rule_fill,
    .default_pref = fib_default_rule_pref,
    .nlmsg_payload = fib4_rule_nlmsg_payload,
    .flush_cache = fib4_rule_flush_cache,
    .nlgroup = RTNLGRP_IPV4_RULE,
    .policy = fib4_rule_policy,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

int fib_default_rules_init(struct fib_rules_ops *ops)
{
    int err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
    if (err < 0)
        return err;
    err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
    if (err < 0)
        return err;
    return fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
}

} // namespace

extern "C" {

int __fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res)
{
    struct fib_lookup_arg arg = {};
    arg.result = res;
    arg.flags = FIB_LOOKUP_NOREF;
    int err = fib_rules_lookup(net->ipv4.rules_ops, flowi4_to_flowi(flp), 0, &arg);
    res->tclassid = 0;
    if (arg.rule)
        res->tclassid = reinterpret_cast<struct fib4_rule *>(arg.rule)->tclassid;
    return err;
}

int fib4_rules_init(struct net *net)
{
    if (!fib4_rule_policy[FRA_PRIORITY].type) {
        fib_rule_policy_generic(fib4_rule_policy);
        fib4_rule_policy[FRA_FLOW] = {NLA_U32, 0};
    }
    struct fib_rules_ops *ops = fib_rules_register(&fib4_rules_ops_template, net);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    int err = fib_default_rules_init(ops);
    if (err < 0) {
        fib_rules_unregister(ops);
        return err;
    }
    net->ipv4.rules_ops = ops;
    net->ipv4.fib_has_custom_rules = false;
    return 0;
}

void fib4_rules_exit(struct net *net)
{
    if (net->ipv4.rules_ops)
        fib_rules_unregister(net->ipv4.rules_ops);
    net->ipv4.rules_ops = nullptr;
}

} // extern "C"
