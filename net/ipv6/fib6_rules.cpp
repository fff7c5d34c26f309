// IPv6 policy rules over the generic rule framework: a rule selects flows
// by source and destination prefix and traffic class, and either names a
// table to look in or refuses the flow.  The rules start as preference
// 0 -> local and 32766 -> main in every namespace; while they are those
// two, a lookup asks the two tables itself, as the walk would, without the
// walk's cost.
#include <tovix/addrconf.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/ip6_fib_rules.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/nlattr.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <uapi/tovix/rtnetlink.h>

namespace {

inline struct fib6_rule *to_fib6_rule(struct fib_rule *rule) { return reinterpret_cast<struct fib6_rule *>(rule); }

// The traffic class sits in bits 20 to 27 of the flow-label word.
inline u8 flow_tclass(__be32 flowlabel) { return (u8)(ntohl(flowlabel) >> 20); }

// The source preferences a lookup's flags carry on to source selection.
inline unsigned int flags_to_srcprefs(int flags) { return ((unsigned int)flags >> 3) & 7; }

// A rule that matched only because it may pick the source itself: keep
// the route when a source of the route's device lies in the rule's
// prefix, and put that source into the flow.
bool find_source(struct net *net, struct fib6_rule *r, struct rt6_info *rt, struct flowi6 *fl6, int flags)
{
    struct net_device *dev = rt->rt6i_idev ? rt->rt6i_idev->dev : rt->dst.dev;
    struct in6_addr saddr;
    if (ipv6_dev_get_saddr(net, dev, &fl6->daddr, flags_to_srcprefs(flags), &saddr))
        return false;
    if (!ipv6_prefix_equal(&saddr, &r->src.addr, (unsigned int)r->src.plen))
        return false;
    fl6->saddr = saddr;
    return true;
}

int fib6_rule_action(struct fib_rule *rule, struct flowi *flp, int flags, struct fib_lookup_arg *arg)
{
    struct net *net = rule->fr_net;
    struct flowi6 *fl6 = &flp->u.ip6;
    struct rt6_info *rt;

    switch (rule->action) {
    case FR_ACT_TO_TBL:
        break;
    case FR_ACT_UNREACHABLE:
        rt = net->ipv6.ip6_null_entry;
        goto refuse;
    case FR_ACT_PROHIBIT:
        rt = net->ipv6.ip6_prohibit_entry;
        goto refuse;
    default: // blackhole, and what no action defines
        rt = net->ipv6.ip6_blk_hole_entry;
        goto refuse;
    }

    {
        struct fib6_table *table = fib6_get_table(net, rule->table);
        if (!table)
            return -EAGAIN;
        auto lookup = reinterpret_cast<pol_lookup_t>(arg->lookup_ptr);
        rt = lookup(net, table, fl6, flags);
        if (rt != net->ipv6.ip6_null_entry) {
            struct fib6_rule *r = to_fib6_rule(rule);
            if (!(rule->flags & FIB_RULE_FIND_SADDR) || !r->src.plen || (flags & RT6_LOOKUP_F_HAS_SADDR) ||
                find_source(net, r, rt, fl6, flags)) {
                arg->result = rt;
                return 0;
            }
        }
        ip6_rt_put(rt);
        return -EAGAIN;
    }

refuse:
    dst_hold(&rt->dst);
    arg->result = rt;
    return fib_rule_refusal(rule->action);
}

// The prefix length a lookup's result stands for: a cached clone is a
// /128 of the route it was copied from, and answers for that route.
int result_prefixlen(const struct rt6_info *rt)
{
    if ((rt->rt6i_flags & RTF_CACHE) && rt->dst.from)
        return dst_rt6_info(rt->dst.from)->rt6i_dst.plen;
    return rt->rt6i_dst.plen;
}

bool fib6_rule_suppress(struct fib_rule *rule, struct fib_lookup_arg *arg)
{
    auto *rt = static_cast<struct rt6_info *>(arg->result);
    struct net_device *dev = rt->rt6i_idev ? rt->rt6i_idev->dev : nullptr;
    if (result_prefixlen(rt) <= rule->suppress_prefixlen)
        goto suppress_route;
    if (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)
        goto suppress_route;
    return false;
suppress_route:
    ip6_rt_put(rt);
    arg->result = nullptr;
    return true;
}

int fib6_rule_match(struct fib_rule *rule, struct flowi *fl, int flags)
{
    struct fib6_rule *r = to_fib6_rule(rule);
    struct flowi6 *fl6 = &fl->u.ip6;
    if (r->dst.plen && !ipv6_prefix_equal(&fl6->daddr, &r->dst.addr, (unsigned int)r->dst.plen))
        return 0;
    // Without a source yet, only a rule that may choose one matches; the
    // action then checks the source it chooses.
    if (r->src.plen) {
        if (flags & RT6_LOOKUP_F_HAS_SADDR) {
            if (!ipv6_prefix_equal(&fl6->saddr, &r->src.addr, (unsigned int)r->src.plen))
                return 0;
        } else if (!(rule->flags & FIB_RULE_FIND_SADDR)) {
            return 0;
        }
    }
    if (r->tclass && r->tclass != flow_tclass(fl6->flowlabel))
        return 0;
    return 1;
}

int fib6_rule_configure(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh, struct nlattr **tb)
{
    struct net *net = sock_net(skb->sk);
    struct fib6_rule *r = to_fib6_rule(rule);
    net->ipv6.fib6_has_custom_rules = true;
    if (rule->action == FR_ACT_TO_TBL) {
        if (rule->table == 0)
            return -EINVAL;
        if (!fib6_new_table(net, rule->table))
            return -ENOBUFS;
    }
    if (frh->src_len)
        nla_memcpy(&r->src.addr, tb[FRA_SRC], sizeof(struct in6_addr));
    if (frh->dst_len)
        nla_memcpy(&r->dst.addr, tb[FRA_DST], sizeof(struct in6_addr));
    r->src.plen = frh->src_len;
    r->dst.plen = frh->dst_len;
    r->tclass = frh->tos;
    return 0;
}

int fib6_rule_delete(struct fib_rule *rule)
{
    rule->fr_net->ipv6.fib6_has_custom_rules = true;
    return 0;
}

int fib6_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
    struct fib6_rule *r = to_fib6_rule(rule);
    if (frh->src_len && r->src.plen != frh->src_len)
        return 0;
    if (frh->dst_len && r->dst.plen != frh->dst_len)
        return 0;
    if (frh->tos && r->tclass != frh->tos)
        return 0;
    if (frh->src_len && memcmp(nla_data(tb[FRA_SRC]), &r->src.addr, sizeof(struct in6_addr)))
        return 0;
    if (frh->dst_len && memcmp(nla_data(tb[FRA_DST]), &r->dst.addr, sizeof(struct in6_addr)))
        return 0;
    return 1;
}

int fib6_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
    struct fib6_rule *r = to_fib6_rule(rule);
    frh->dst_len = (u8)r->dst.plen;
    frh->src_len = (u8)r->src.plen;
    frh->tos = r->tclass;
    if ((r->dst.plen && nla_put(skb, FRA_DST, sizeof(struct in6_addr), &r->dst.addr)) ||
        (r->src.plen && nla_put(skb, FRA_SRC, sizeof(struct in6_addr), &r->src.addr)))
        return -ENOBUFS;
    return 0;
}

u32 fib6_rule_default_pref(struct fib_rules_ops *) { return FIB6_RULE_DEFAULT_PREF; }

size_t fib6_rule_nlmsg_payload(struct fib_rule *) { return (size_t)nla_total_size(16) * 2; }

struct nla_policy fib6_rule_policy[FRA_MAX + 1];

const struct fib_rules_ops fib6_rules_ops_template = {
    .family = AF_INET6,
    .list = {},
    .rule_size = sizeof(struct fib6_rule),
    .addr_size = sizeof(struct in6_addr),
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .action = fib6_rule_action,
    .suppress = fib6_rule_suppress,
    .match = fib6_rule_match,
    .configure = fib6_rule_configure,
    .delete_ = fib6_rule_delete,
    .compare = fib6_rule_compare,
    .fill = fib6_rule_fill,
    .default_pref = fib6_rule_default_pref,
    .nlmsg_payload = fib6_rule_nlmsg_payload,
    .flush_cache = nullptr,
    .nlgroup = RTNLGRP_IPV6_RULE,
    .policy = fib6_rule_policy,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

int fib6_rules_net_init(struct net *net)
{
    struct fib_rules_ops *ops = fib_rules_register(&fib6_rules_ops_template, net);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    int err = fib_default_rule_add(ops, 0, RT6_TABLE_LOCAL, 0);
    if (!err)
        err = fib_default_rule_add(ops, FIB6_RULE_MAIN_PREF, RT6_TABLE_MAIN, 0);
    if (err) {
        fib_rules_unregister(ops);
        return err;
    }
    net->ipv6.fib6_rules_ops = ops;
    return 0;
}

void fib6_rules_net_exit(struct net *net)
{
    if (net->ipv6.fib6_rules_ops)
        fib_rules_unregister(net->ipv6.fib6_rules_ops);
    net->ipv6.fib6_rules_ops = nullptr;
}

struct pernet_operations fib6_rules_net_ops = {
    .init = fib6_rules_net_init,
    .exit = fib6_rules_net_exit,
};

} // namespace

extern "C" {

struct dst_entry *fib6_rule_lookup(struct net *net, struct flowi6 *fl6, int flags, pol_lookup_t lookup)
{
    struct rt6_info *null_entry = net->ipv6.ip6_null_entry;
    struct fib_rules_ops *ops = net->ipv6.fib6_rules_ops;
    if (ops && !__atomic_load_n(&net->ipv6.fib6_has_custom_rules, __ATOMIC_RELAXED)) {
        // The two default rules match every flow and only name a table.
        struct fib6_table *const tables[] = {net->ipv6.fib6_local_tbl, net->ipv6.fib6_main_tbl};
        for (struct fib6_table *table : tables) {
            if (!table)
                continue;
            struct rt6_info *rt = lookup(net, table, fl6, flags);
            if (rt != null_entry)
                return &rt->dst;
            ip6_rt_put(rt);
        }
        dst_hold(&null_entry->dst);
        return &null_entry->dst;
    }
    struct fib_lookup_arg arg = {};
    arg.lookup_ptr = reinterpret_cast<void *>(lookup);
    arg.flags = FIB_LOOKUP_NOREF;
    if (ops)
        fib_rules_lookup(ops, flowi6_to_flowi(fl6), flags, &arg);
    if (arg.result)
        return &static_cast<struct rt6_info *>(arg.result)->dst;
    dst_hold(&null_entry->dst);
    return &null_entry->dst;
}

int fib6_rules_init(void)
{
    if (!fib6_rule_policy[FRA_PRIORITY].type)
        fib_rule_policy_generic(fib6_rule_policy);
    return register_pernet_subsys(&fib6_rules_net_ops);
}

void fib6_rules_cleanup(void) { unregister_pernet_subsys(&fib6_rules_net_ops); }

} // extern "C"
