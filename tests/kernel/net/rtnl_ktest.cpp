// The routing netlink core's handler table (the fallbacks to family 0)
// and the policy-rule framework driven through its request handlers with
// a test rule family: adding, the order of matching, jumps, deleting,
// dumps across parts, and unregistering.
#include <initializer_list>

#include <tovix/err.h>
#include <tovix/etherdevice.h>
#include <tovix/errno.h>
#include <tovix/fib_rules.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/rcupdate.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>

#include "../../../net/core/rtnetlink_internal.h"
#include "testeth.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int idx(int type) { return type - RTM_BASE; }

// ---- The handler table.

int test_doit(struct sk_buff *, struct nlmsghdr *) { return 0; }
int test_dumpit(struct sk_buff *, struct netlink_callback *) { return 0; }
u16 test_calcit(struct sk_buff *, struct nlmsghdr *) { return 1; }

// A family without a table, one beyond every table (200) and one whose
// table lacks the slot all use family 0's handlers; a filled slot is the
// family's own; unregistering clears doit and dumpit but keeps calcit.
void families_fall_back_to_family_0(ktest *t)
{
    rtnl_doit_func getlink_doit = rtnl_get_doit(0, idx(RTM_GETLINK));
    rtnl_dumpit_func getlink_dump = rtnl_get_dumpit(0, idx(RTM_GETLINK));
    rtnl_calcit_func getlink_calc = rtnl_get_calcit(0, idx(RTM_GETLINK));
    KT_EXPECT(t, getlink_doit != nullptr);
    KT_EXPECT(t, getlink_dump != nullptr);
    KT_EXPECT(t, getlink_calc != nullptr);

    // Family 200 has no table at all (above the last one): family 0's doit.
    KT_EXPECT(t, rtnl_get_doit(200, idx(RTM_GETLINK)) == getlink_doit);
    KT_EXPECT(t, rtnl_get_doit(200, idx(RTM_NEWRULE)) == rtnl_get_doit(0, idx(RTM_NEWRULE)));
    KT_EXPECT(t, rtnl_get_doit(200, idx(RTM_NEWRULE)) != nullptr);
    // A family-2 link dump: family 0's dumpit and calcit.
    KT_EXPECT(t, rtnl_get_dumpit(2, idx(RTM_GETLINK)) == getlink_dump);
    KT_EXPECT(t, rtnl_get_calcit(2, idx(RTM_GETLINK)) == getlink_calc);
    // Nothing anywhere: nothing.
    KT_EXPECT(t, rtnl_get_doit(2, idx(RTM_GETADDR)) == nullptr);
    KT_EXPECT(t, rtnl_get_dumpit(200, idx(RTM_GETMDB)) == nullptr);

    constexpr int FAM = 120;
    KT_EXPECT_EQ(t, rtnl_unregister(FAM, RTM_GETADDR), -ENOENT);
    KT_EXPECT_EQ(t, __rtnl_register(FAM, RTM_GETADDR, test_doit, test_dumpit, test_calcit), 0);
    KT_EXPECT(t, rtnl_get_doit(FAM, idx(RTM_GETADDR)) == test_doit);
    KT_EXPECT(t, rtnl_get_dumpit(FAM, idx(RTM_GETADDR)) == test_dumpit);
    KT_EXPECT(t, rtnl_get_calcit(FAM, idx(RTM_GETADDR)) == test_calcit);
    // The table exists, the link slot is empty: family 0's.
    KT_EXPECT(t, rtnl_get_dumpit(FAM, idx(RTM_GETLINK)) == getlink_dump);
    KT_EXPECT(t, rtnl_get_doit(FAM, idx(RTM_GETLINK)) == getlink_doit);
    // A null function leaves the slot as it was.
    KT_EXPECT_EQ(t, __rtnl_register(FAM, RTM_GETADDR, nullptr, nullptr, nullptr), 0);
    KT_EXPECT(t, rtnl_get_doit(FAM, idx(RTM_GETADDR)) == test_doit);

    KT_EXPECT_EQ(t, rtnl_unregister(FAM, RTM_GETADDR), 0);
    KT_EXPECT(t, rtnl_get_doit(FAM, idx(RTM_GETADDR)) == nullptr);
    KT_EXPECT(t, rtnl_get_dumpit(FAM, idx(RTM_GETADDR)) == rtnl_get_dumpit(0, idx(RTM_GETADDR)));
    KT_EXPECT(t, rtnl_get_calcit(FAM, idx(RTM_GETADDR)) == test_calcit);
    rtnl_unregister_all(FAM);
    KT_EXPECT_EQ(t, rtnl_unregister(FAM, RTM_GETADDR), -ENOENT);
    KT_EXPECT(t, rtnl_get_calcit(FAM, idx(RTM_GETADDR)) == nullptr);
}

// Two kinds of one name: the second is refused and the first stays.
void link_kind_names_are_unique(ktest *t)
{
    static struct rtnl_link_ops a = {};
    static struct rtnl_link_ops b = {};
    a.kind = "ktestkind";
    b.kind = "ktestkind";
    KT_EXPECT_EQ(t, rtnl_link_register(&a), 0);
    KT_EXPECT_EQ(t, rtnl_link_register(&b), -EEXIST);
    rtnl_lock();
    KT_EXPECT(t, rtnl_link_ops_get("ktestkind") == &a);
    KT_EXPECT(t, rtnl_link_ops_get("ktestkin") == nullptr);
    // A kind without dellink gets the plain queueing one.
    KT_EXPECT(t, a.dellink == unregister_netdevice_queue);
    __rtnl_unlock();
    rtnl_link_unregister(&a);
    rtnl_lock();
    KT_EXPECT(t, rtnl_link_ops_get("ktestkind") == nullptr);
    __rtnl_unlock();
}

// ---- The policy-rule framework with a test family.

constexpr int TEST_FAMILY = 199;

// A rule of the test family: its own selector is a tag (the header's tos
// byte); 0 matches every flow.
struct test_rule {
    struct fib_rule common;
    u8 tag;
};

struct test_state {
    int deleted; // the family's delete calls
} state;

// The flow's tag travels in its tos.
u8 flow_tag(const struct flowi *fl) { return fl->u.__fl_common.flowic_tos; }

int test_match(struct fib_rule *rule, struct flowi *fl, int)
{
    struct test_rule *r = container_of(rule, struct test_rule, common);
    return !r->tag || r->tag == flow_tag(fl);
}

// To-table decides; table 0 passes on; other actions end the lookup.
int test_action(struct fib_rule *rule, struct flowi *, int, struct fib_lookup_arg *arg)
{
    if (rule->action != FR_ACT_TO_TBL)
        return -EACCES;
    if (rule->table == 0)
        return -EAGAIN;
    arg->result = (void *)(unsigned long)rule->table;
    return 0;
}

int test_configure(struct fib_rule *rule, struct sk_buff *, struct fib_rule_hdr *frh, struct nlattr **)
{
    container_of(rule, struct test_rule, common)->tag = frh->tos;
    return 0;
}

int test_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **)
{
    return !frh->tos || frh->tos == container_of(rule, struct test_rule, common)->tag;
}

int test_fill(struct fib_rule *rule, struct sk_buff *, struct fib_rule_hdr *frh)
{
    frh->tos = container_of(rule, struct test_rule, common)->tag;
    return 0;
}

int test_delete(struct fib_rule *)
{
    state.deleted++;
    return 0;
}

struct test_policy {
    struct nla_policy p[FRA_MAX + 1];
    constexpr test_policy() : p{} { fib_rule_policy_generic(p); }
};
constinit const test_policy test_rule_policy;

struct fib_rules_ops test_template()
{
    struct fib_rules_ops o = {};
    o.family = TEST_FAMILY;
    o.rule_size = sizeof(struct test_rule);
    o.addr_size = 4;
    o.action = test_action;
    o.match = test_match;
    o.configure = test_configure;
    o.delete_ = test_delete;
    o.compare = test_compare;
    o.fill = test_fill;
    o.default_pref = fib_default_rule_pref;
    o.nlgroup = RTNLGRP_NOP4;
    o.policy = test_rule_policy.p;
    return o;
}

// One attribute of a request.
struct req_attr {
    int type;
    u32 value;
    const char *str; // a string attribute instead
};

// A rule request (header fields action, table, tos, flags) with its
// attributes, as the rtnetlink receive path hands it on.
struct sk_buff *rule_request(int type, u8 family, u8 action, u8 table, u8 tos, u32 flags,
                             std::initializer_list<req_attr> attrs)
{
    struct sk_buff *skb = alloc_skb(512, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, 7, type, sizeof(struct fib_rule_hdr), NLM_F_REQUEST);
    struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
    memset(frh, 0, sizeof(*frh));
    frh->family = family;
    frh->action = action;
    frh->table = table;
    frh->tos = tos;
    frh->flags = flags;
    for (const req_attr &a : attrs) {
        if (a.str)
            nla_put_string(skb, a.type, a.str);
        else
            nla_put_u32(skb, a.type, a.value);
    }
    nlmsg_end(skb, nlh);
    skb->sk = init_net.rtnl;
    NETLINK_CB(skb).portid = 0;
    return skb;
}

int send_rule(int type, u8 family, u8 action, u8 table, u8 tos, u32 flags, std::initializer_list<req_attr> attrs)
{
    struct sk_buff *skb = rule_request(type, family, action, table, tos, flags, attrs);
    if (!skb)
        return -ENOMEM;
    rtnl_lock();
    int err = type == RTM_NEWRULE ? fib_nl_newrule(skb, nlmsg_hdr(skb)) : fib_nl_delrule(skb, nlmsg_hdr(skb));
    __rtnl_unlock();
    kfree_skb(skb);
    return err;
}

int add_rule(u32 pref, u8 action, u8 table, u8 tos = 0, std::initializer_list<req_attr> more = {})
{
    struct sk_buff *skb = rule_request(RTM_NEWRULE, TEST_FAMILY, action, table, tos, 0, {});
    if (!skb)
        return -ENOMEM;
    // The priority first, then the rest.
    struct nlmsghdr *nlh = nlmsg_hdr(skb);
    nla_put_u32(skb, FRA_PRIORITY, pref);
    for (const req_attr &a : more) {
        if (a.str)
            nla_put_string(skb, a.type, a.str);
        else
            nla_put_u32(skb, a.type, a.value);
    }
    nlmsg_end(skb, nlh);
    rtnl_lock();
    int err = fib_nl_newrule(skb, nlh);
    __rtnl_unlock();
    kfree_skb(skb);
    return err;
}

// What one dumped rule says.
struct dumped {
    u32 pref;
    u32 table;
    u32 flags;
    u8 tos;
    u8 family;
};

// Dumps `family` (0: all) in parts of `part` bytes; returns the count of
// rules, or a negative error.
int dump_rules_of(int family, unsigned int part, dumped *out, int max, int *parts = nullptr)
{
    struct sk_buff *req = alloc_skb(64, GFP_KERNEL_CTX);
    if (!req)
        return -ENOMEM;
    struct nlmsghdr *rnlh = nlmsg_put(req, 0, 9, RTM_GETRULE, sizeof(struct rtgenmsg), NLM_F_REQUEST | NLM_F_DUMP);
    ((struct rtgenmsg *)nlmsg_data(rnlh))->rtgen_family = (u8)family;
    nlmsg_end(req, rnlh);
    struct netlink_callback cb = {};
    cb.skb = req;
    cb.nlh = rnlh;
    int n = 0, err = 0, count = 0;
    for (int round = 0; round < 64; round++) {
        struct sk_buff *skb = alloc_skb(part, GFP_KERNEL_CTX);
        if (!skb) {
            err = -ENOMEM;
            break;
        }
        skb->sk = init_net.rtnl;
        rtnl_lock();
        int len = fib_nl_dumprule(skb, &cb);
        __rtnl_unlock();
        if (len < 0) {
            kfree_skb(skb);
            err = len;
            break;
        }
        int rem = (int)skb->len;
        struct nlmsghdr *nlh;
        nlmsg_for_each_msg(nlh, nlmsg_hdr(skb), rem, rem) {
            struct nlattr *tb[FRA_MAX + 1];
            struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
            nlmsg_parse(nlh, sizeof(*frh), tb, FRA_MAX, nullptr);
            if (n < max) {
                out[n].pref = tb[FRA_PRIORITY] ? nla_get_u32(tb[FRA_PRIORITY]) : 0;
                out[n].table = tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : 0;
                out[n].flags = frh->flags;
                out[n].tos = frh->tos;
                out[n].family = frh->family;
            }
            n++;
        }
        kfree_skb(skb);
        count++;
        if (len == 0)
            break;
    }
    kfree_skb(req);
    if (parts)
        *parts = count;
    return err < 0 ? err : n;
}

struct flowi flow(int iif, u32 mark, u8 tag)
{
    struct flowi fl = {};
    fl.u.__fl_common.flowic_iif = iif;
    fl.u.__fl_common.flowic_mark = mark;
    fl.u.__fl_common.flowic_tos = tag;
    return fl;
}

// The table the lookup picks, 0 for -ESRCH, or the negative error.
long lookup(struct fib_rules_ops *ops, struct flowi fl)
{
    struct fib_lookup_arg arg = {};
    int err = fib_rules_lookup(ops, &fl, 0, &arg);
    if (err == -ESRCH)
        return 0;
    if (err)
        return err;
    long table = (long)(unsigned long)arg.result;
    fib_rule_put(arg.rule);
    return table;
}

struct fib_rules_ops *register_test_family(ktest *t)
{
    struct fib_rules_ops tmpl = test_template();
    struct fib_rules_ops *ops = fib_rules_register(&tmpl, &init_net);
    KT_EXPECT(t, !IS_ERR(ops));
    return IS_ERR(ops) ? nullptr : ops;
}

void unregister_test_family(struct fib_rules_ops *ops)
{
    rtnl_lock();
    fib_rules_unregister(ops);
    __rtnl_unlock();
    rcu_barrier();
}

// Registration refuses a second family of one number and templates that
// lack an operation or are smaller than the common rule; a request of an
// unregistered family is refused, its dump too.
void registration_checks_and_unknown_families(ktest *t)
{
    struct fib_rules_ops *ops = register_test_family(t);
    if (!ops)
        return;
    struct fib_rules_ops tmpl = test_template();
    KT_EXPECT_EQ(t, PTR_ERR(fib_rules_register(&tmpl, &init_net)), (long)-EEXIST);
    tmpl.family = TEST_FAMILY + 1;
    tmpl.compare = nullptr;
    KT_EXPECT_EQ(t, PTR_ERR(fib_rules_register(&tmpl, &init_net)), (long)-EINVAL);
    tmpl = test_template();
    tmpl.family = TEST_FAMILY + 1;
    tmpl.rule_size = sizeof(struct fib_rule) - 1;
    KT_EXPECT_EQ(t, PTR_ERR(fib_rules_register(&tmpl, &init_net)), (long)-EINVAL);

    // A family that registers no rules (IPX).
    KT_EXPECT_EQ(t, send_rule(RTM_NEWRULE, AF_IPX, FR_ACT_TO_TBL, 5, 0, 0, {}), -EAFNOSUPPORT);
    KT_EXPECT_EQ(t, send_rule(RTM_DELRULE, AF_IPX, 0, 0, 0, 0, {}), -EAFNOSUPPORT);
    dumped d[2];
    KT_EXPECT_EQ(t, dump_rules_of(AF_IPX, 4096, d, 2), -EAFNOSUPPORT);
    // IPv6 has its rules: its two defaults, local then main.
    KT_EXPECT_EQ(t, dump_rules_of(AF_INET6, 4096, d, 2), 2);
    KT_EXPECT(t, d[0].pref == 0 && d[0].table == 255 && d[1].pref == 32766 && d[1].table == 254);
    // A header shorter than fib_rule_hdr is refused before it is read.
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL_CTX);
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, 1, RTM_NEWRULE, 4, NLM_F_REQUEST);
    memset(nlmsg_data(nlh), TEST_FAMILY, 4);
    skb->sk = init_net.rtnl;
    rtnl_lock();
    KT_EXPECT_EQ(t, fib_nl_newrule(skb, nlh), -EINVAL);
    __rtnl_unlock();
    kfree_skb(skb);

    unregister_test_family(ops);
}

// Rules keep ascending preference (equal ones in arrival order); the first
// matching rule decides, a table-0 rule passes on, a mark selects exactly,
// a missing input device never matches, and inversion negates.
void rules_match_in_preference_order(ktest *t)
{
    struct fib_rules_ops *ops = register_test_family(t);
    if (!ops)
        return;
    KT_EXPECT_EQ(t, add_rule(300, FR_ACT_TO_TBL, 30), 0);
    KT_EXPECT_EQ(t, add_rule(100, FR_ACT_TO_TBL, 10, 7), 0);   // tag 7 only
    KT_EXPECT_EQ(t, add_rule(200, FR_ACT_TO_TBL, 20, 0, {{FRA_FWMARK, 5, nullptr}}), 0);
    KT_EXPECT_EQ(t, add_rule(200, FR_ACT_TO_TBL, 21), 0);        // after the first 200
    KT_EXPECT_EQ(t, add_rule(50, FR_ACT_TO_TBL, 0), 0);          // passes on
    KT_EXPECT_EQ(t, add_rule(60, FR_ACT_TO_TBL, 6, 0, {{FRA_IIFNAME, 0, "nosuch0"}}), 0);
    KT_EXPECT_EQ(t, add_rule(70, FR_ACT_TO_TBL, 7, 9, {}), 0);
    // Inverted tag 9 selector: every flow without tag 9 (rule at 70 above
    // takes tag 9 itself).
    KT_EXPECT_EQ(t, send_rule(RTM_NEWRULE, TEST_FAMILY, FR_ACT_TO_TBL, 8, 9, FIB_RULE_INVERT,
                              {{FRA_PRIORITY, 80, nullptr}, {FRA_FWMARK, 99, nullptr}}),
                 0);

    dumped d[16];
    int n = dump_rules_of(TEST_FAMILY, 4096, d, 16);
    KT_EXPECT_EQ(t, n, 8);
    static const u32 prefs[] = {50, 60, 70, 80, 100, 200, 200, 300};
    static const u32 tables[] = {0, 6, 7, 8, 10, 20, 21, 30};
    for (int i = 0; i < n && i < 8; i++) {
        KT_EXPECT_EQ(t, d[i].pref, prefs[i]);
        KT_EXPECT_EQ(t, d[i].table, tables[i]);
        KT_EXPECT_EQ(t, (unsigned int)d[i].family, (unsigned int)TEST_FAMILY);
    }
    // The absent input device is reported.
    KT_EXPECT_EQ(t, d[1].flags & FIB_RULE_IIF_DETACHED, FIB_RULE_IIF_DETACHED);
    KT_EXPECT_EQ(t, (unsigned int)d[4].tos, 7u);

    // Tag 9 at rule 70.
    KT_EXPECT_EQ(t, lookup(ops, flow(1, 0, 9)), 7l);
    // Rule 80 (mark 99 and tag 9, inverted) takes every flow but those
    // with both.
    KT_EXPECT_EQ(t, lookup(ops, flow(1, 0, 1)), 8l);
    KT_EXPECT_EQ(t, lookup(ops, flow(1, 5, 0)), 8l);
    KT_EXPECT_EQ(t, lookup(ops, flow(1, 99, 1)), 8l);
    KT_EXPECT_EQ(t, lookup(ops, flow(1, 99, 9)), 7l); // rule 70 first anyway

    // Without the inverted rule: tag 7 picks 100, mark 5 picks the first
    // 200, other flows the second 200.
    KT_EXPECT_EQ(t, send_rule(RTM_DELRULE, TEST_FAMILY, 0, 0, 0, 0, {{FRA_PRIORITY, 80, nullptr}}), 0);
    KT_EXPECT_EQ(t, lookup(ops, flow(1, 0, 7)), 10l);
    KT_EXPECT_EQ(t, lookup(ops, flow(1, 5, 0)), 20l);
    KT_EXPECT_EQ(t, lookup(ops, flow(1, 4, 0)), 21l);
    KT_EXPECT_EQ(t, lookup(ops, flow(1, 0, 0)), 21l);

    unregister_test_family(ops);
}

// Jumps go forward only: back and self jumps are refused; a jump to a
// preference without a rule waits (reported unresolved, skipped by
// lookups) until such a rule arrives, and again once it goes.
void goto_rules_resolve_and_unresolve(ktest *t)
{
    struct fib_rules_ops *ops = register_test_family(t);
    if (!ops)
        return;
    KT_EXPECT_EQ(t, add_rule(50, FR_ACT_TO_TBL, 5), 0);
    KT_EXPECT_EQ(t, add_rule(100, FR_ACT_GOTO, 0, 0, {{FRA_GOTO, 50, nullptr}}), -EINVAL);
    KT_EXPECT_EQ(t, add_rule(100, FR_ACT_GOTO, 0, 0, {{FRA_GOTO, 100, nullptr}}), -EINVAL);
    KT_EXPECT_EQ(t, add_rule(100, FR_ACT_GOTO, 0), -EINVAL);                         // goto without target
    KT_EXPECT_EQ(t, add_rule(100, FR_ACT_TO_TBL, 1, 0, {{FRA_GOTO, 200, nullptr}}), -EINVAL); // target without goto
    // The tag-3 flows jump from 20 to 300, over the table-5 rule at 50.
    KT_EXPECT_EQ(t, add_rule(20, FR_ACT_GOTO, 0, 3, {{FRA_GOTO, 300, nullptr}}), 0);

    dumped d[8];
    int n = dump_rules_of(TEST_FAMILY, 4096, d, 8);
    KT_EXPECT_EQ(t, n, 2);
    KT_EXPECT_EQ(t, d[0].pref, 20u);
    KT_EXPECT_EQ(t, d[0].flags & FIB_RULE_UNRESOLVED, FIB_RULE_UNRESOLVED);
    KT_EXPECT_EQ(t, ops->unresolved_rules, 1);
    KT_EXPECT_EQ(t, lookup(ops, flow(1, 0, 3)), 5l); // unresolved: skipped

    KT_EXPECT_EQ(t, add_rule(300, FR_ACT_TO_TBL, 30), 0);
    KT_EXPECT_EQ(t, ops->unresolved_rules, 0);
    KT_EXPECT_EQ(t, lookup(ops, flow(1, 0, 3)), 30l);
    KT_EXPECT_EQ(t, lookup(ops, flow(1, 0, 4)), 5l);
    n = dump_rules_of(TEST_FAMILY, 4096, d, 8);
    KT_EXPECT_EQ(t, n, 3);
    KT_EXPECT_EQ(t, d[0].flags & FIB_RULE_UNRESOLVED, 0u);

    KT_EXPECT_EQ(t, send_rule(RTM_DELRULE, TEST_FAMILY, 0, 0, 0, 0, {{FRA_PRIORITY, 300, nullptr}}), 0);
    KT_EXPECT_EQ(t, ops->unresolved_rules, 1);
    KT_EXPECT_EQ(t, lookup(ops, flow(1, 0, 3)), 5l);
    KT_EXPECT_EQ(t, send_rule(RTM_DELRULE, TEST_FAMILY, FR_ACT_GOTO, 0, 0, 0, {}), 0);
    KT_EXPECT_EQ(t, ops->unresolved_rules, 0);
    KT_EXPECT_EQ(t, ops->nr_goto_rules, 0);

    unregister_test_family(ops);
}

// A delete names the first rule that agrees with every given selector;
// permanent rules stay; nothing matching is -ENOENT.  Default preferences
// come from the family (second rule's minus 1).
void delete_picks_the_first_match(ktest *t)
{
    struct fib_rules_ops *ops = register_test_family(t);
    if (!ops)
        return;
    rtnl_lock();
    KT_EXPECT_EQ(t, fib_default_rule_add(ops, 0, 1, FIB_RULE_PERMANENT), 0);
    KT_EXPECT_EQ(t, fib_default_rule_add(ops, 32766, 2, 0), 0);
    KT_EXPECT_EQ(t, fib_default_rule_add(ops, 32767, 3, 0), 0);
    __rtnl_unlock();
    // No priority given: the second rule's minus 1.
    KT_EXPECT_EQ(t, send_rule(RTM_NEWRULE, TEST_FAMILY, FR_ACT_TO_TBL, 40, 0, 0, {}), 0);
    KT_EXPECT_EQ(t, send_rule(RTM_NEWRULE, TEST_FAMILY, FR_ACT_TO_TBL, 41, 0, 0, {{FRA_PRIORITY, 500, nullptr}}), 0);
    KT_EXPECT_EQ(t, send_rule(RTM_NEWRULE, TEST_FAMILY, FR_ACT_TO_TBL, 42, 0, 0, {{FRA_PRIORITY, 500, nullptr}}), 0);
    dumped d[8];
    int n = dump_rules_of(TEST_FAMILY, 4096, d, 8);
    KT_EXPECT_EQ(t, n, 6);
    KT_EXPECT_EQ(t, d[1].pref, 500u);
    KT_EXPECT_EQ(t, d[3].pref, 32765u);
    KT_EXPECT_EQ(t, d[3].table, 40u);

    KT_EXPECT_EQ(t, send_rule(RTM_DELRULE, TEST_FAMILY, 0, 1, 0, 0, {}), -EPERM);
    KT_EXPECT_EQ(t, send_rule(RTM_DELRULE, TEST_FAMILY, 0, 99, 0, 0, {}), -ENOENT);
    KT_EXPECT_EQ(t, send_rule(RTM_DELRULE, TEST_FAMILY, 0, 0, 0, 0, {{FRA_PRIORITY, 501, nullptr}}), -ENOENT);
    int before = state.deleted;
    KT_EXPECT_EQ(t, send_rule(RTM_DELRULE, TEST_FAMILY, 0, 0, 0, 0, {{FRA_PRIORITY, 500, nullptr}}), 0);
    KT_EXPECT_EQ(t, state.deleted, before + 1);
    n = dump_rules_of(TEST_FAMILY, 4096, d, 8);
    KT_EXPECT_EQ(t, n, 5);
    KT_EXPECT_EQ(t, d[1].table, 42u); // the first of preference 500 went
    // The table selector: the header's, or FRA_TABLE.
    KT_EXPECT_EQ(t, send_rule(RTM_DELRULE, TEST_FAMILY, 0, 0, 0, 0, {{FRA_TABLE, 40, nullptr}}), 0);
    n = dump_rules_of(TEST_FAMILY, 4096, d, 8);
    KT_EXPECT_EQ(t, n, 4);

    // Unregistering takes the family's remaining rules with it.
    before = state.deleted;
    unregister_test_family(ops);
    KT_EXPECT_EQ(t, state.deleted, before + 4);
    KT_EXPECT_EQ(t, send_rule(RTM_NEWRULE, TEST_FAMILY, FR_ACT_TO_TBL, 1, 0, 0, {}), -EAFNOSUPPORT);
}

// A dump in parts too small for all rules goes on where it stopped: every
// rule once, in order, across the parts; the all-families dump too.
void dumps_resume_across_parts(ktest *t)
{
    struct fib_rules_ops *ops = register_test_family(t);
    if (!ops)
        return;
    constexpr int N = 20;
    for (int i = 0; i < N; i++)
        KT_EXPECT_EQ(t, add_rule((u32)(10 + i), FR_ACT_TO_TBL, (u8)(i + 1)), 0);
    for (int family : {TEST_FAMILY, 0}) {
        dumped d[N + 8];
        int parts = 0;
        // Parts of a few hundred bytes: a rule message is 52.  The dump of
        // every family also holds the other families' rules (IPv4's three
        // defaults): only the test family's are counted.
        int all = dump_rules_of(family, 260, d, N + 8, &parts);
        KT_EXPECT(t, all >= N && all <= N + 8);
        KT_EXPECT(t, parts >= 3);
        int n = 0;
        for (int i = 0; i < all && i < N + 8; i++) {
            if (d[i].family != TEST_FAMILY)
                continue;
            KT_EXPECT_EQ(t, d[i].pref, (u32)(10 + n));
            n++;
        }
        KT_EXPECT_EQ(t, n, N);
    }
    unregister_test_family(ops);
}

// A rule naming a device follows the name: it matches once a device of
// that name registers, and no more once it goes.
void rules_follow_device_names(ktest *t)
{
    struct fib_rules_ops *ops = register_test_family(t);
    if (!ops)
        return;
    KT_EXPECT_EQ(t, add_rule(10, FR_ACT_TO_TBL, 10, 0, {{FRA_IIFNAME, 0, "ktrule0"}}), 0);
    KT_EXPECT_EQ(t, add_rule(20, FR_ACT_TO_TBL, 20), 0);
    struct net_device *dev = testeth_create_in(&init_net, "ktrule0", 0);
    KT_EXPECT(t, dev != nullptr);
    if (dev) {
        KT_EXPECT_EQ(t, lookup(ops, flow(dev->ifindex, 0, 0)), 10l);
        KT_EXPECT_EQ(t, lookup(ops, flow(1, 0, 0)), 20l);
        dumped d[4];
        KT_EXPECT_EQ(t, dump_rules_of(TEST_FAMILY, 4096, d, 4), 2);
        KT_EXPECT_EQ(t, d[0].flags & FIB_RULE_IIF_DETACHED, 0u);
        int index = dev->ifindex;
        testeth_destroy(dev);
        KT_EXPECT_EQ(t, lookup(ops, flow(index, 0, 0)), 20l);
        KT_EXPECT_EQ(t, dump_rules_of(TEST_FAMILY, 4096, d, 4), 2);
        KT_EXPECT_EQ(t, d[0].flags & FIB_RULE_IIF_DETACHED, FIB_RULE_IIF_DETACHED);
    }
    unregister_test_family(ops);
}

// ---- Link dumps.

// Runs one part of a link dump (family 0's dumpit, as a family-2 request
// finds it) into a buffer of `part` bytes; collects the indexes seen and
// whether the part's first message was marked interrupted.
struct link_part {
    int len;
    int count;
    bool intr;
};

link_part link_dump_part(struct netlink_callback *cb, unsigned int part, int *seen, int max_index)
{
    link_part p = {};
    struct sk_buff *skb = alloc_skb(part, GFP_KERNEL_CTX);
    if (!skb) {
        p.len = -ENOMEM;
        return p;
    }
    skb->sk = init_net.rtnl;
    rtnl_dumpit_func dumpit = rtnl_get_dumpit(2, idx(RTM_GETLINK));
    rtnl_lock();
    p.len = dumpit(skb, cb);
    __rtnl_unlock();
    int rem = (int)skb->len;
    struct nlmsghdr *nlh;
    bool first = true;
    nlmsg_for_each_msg(nlh, nlmsg_hdr(skb), rem, rem) {
        if (first)
            p.intr = nlh->nlmsg_flags & NLM_F_DUMP_INTR;
        first = false;
        struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
        if (ifm->ifi_index > 0 && ifm->ifi_index < max_index)
            seen[ifm->ifi_index]++;
        p.count++;
    }
    kfree_skb(skb);
    return p;
}

// A link dump in parts of a few messages lists every device once, lo and
// the test devices alike, and a device registered between two parts marks
// the next part interrupted.
void link_dump_resumes_and_reports_changes(ktest *t)
{
    constexpr int N = 12;
    constexpr int MAX_INDEX = 4096;
    struct net_device *devs[N] = {};
    for (auto &d : devs) {
        d = testeth_create();
        KT_EXPECT(t, d != nullptr);
        if (!d)
            goto out;
    }
    {
        static int seen[MAX_INDEX];
        memset(seen, 0, sizeof(seen));
        struct sk_buff *req = alloc_skb(64, GFP_KERNEL_CTX);
        KT_EXPECT(t, req != nullptr);
        if (!req)
            goto out;
        // The 17-byte request of older tools.
        struct nlmsghdr *rnlh = nlmsg_put(req, 0, 5, RTM_GETLINK, 1, NLM_F_REQUEST | NLM_F_DUMP);
        ((struct rtgenmsg *)nlmsg_data(rnlh))->rtgen_family = 2;
        nlmsg_end(req, rnlh);
        struct netlink_callback cb = {};
        cb.skb = req;
        cb.nlh = rnlh;

        int parts = 0, total = 0;
        bool intr_seen = false;
        struct net_device *late = nullptr;
        for (;;) {
            link_part p = link_dump_part(&cb, 1000, seen, MAX_INDEX);
            KT_EXPECT(t, p.len >= 0);
            if (p.len <= 0)
                break;
            parts++;
            total += p.count;
            if (parts == 2)
                intr_seen = intr_seen || p.intr;
            KT_EXPECT(t, parts != 1 || !p.intr);
            if (parts == 1) {
                // A change between two parts.
                late = testeth_create();
                KT_EXPECT(t, late != nullptr);
            }
            if (parts > 64)
                break;
        }
        // A few messages a part: the dump went on from where it stopped.
        KT_EXPECT(t, parts >= 4);
        KT_EXPECT(t, intr_seen);
        KT_EXPECT_EQ(t, seen[1], 1);
        for (auto d : devs)
            KT_EXPECT_EQ(t, seen[d->ifindex], 1);
        KT_EXPECT(t, total >= N + 1);
        if (late)
            testeth_destroy(late);
        kfree_skb(req);
    }
out:
    for (auto d : devs)
        if (d)
            testeth_destroy(d);
}

// ---- Link kinds over RTM_NEWLINK.

netdev_tx_t ktlink_xmit(struct sk_buff *skb, struct net_device *)
{
    consume_skb(skb);
    return NETDEV_TX_OK;
}

const struct net_device_ops ktlink_netdev_ops = {
    .ndo_start_xmit = ktlink_xmit,
};

void ktlink_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &ktlink_netdev_ops;
    dev->tx_queue_len = 0;
    dev->destructor = free_netdev;
}

struct rtnl_link_ops ktlink_ops = {};

// A link request: the header, then a name, a kind, a group and an MTU
// where given (0 / null: left out).
int link_request(int type, int flags, int index, unsigned int ifi_flags, unsigned int change, const char *name,
                 const char *kind, u32 group, u32 mtu)
{
    struct sk_buff *skb = alloc_skb(512, GFP_KERNEL_CTX);
    if (!skb)
        return -ENOMEM;
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, 3, type, sizeof(struct ifinfomsg), NLM_F_REQUEST | flags);
    struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    memset(ifm, 0, sizeof(*ifm));
    ifm->ifi_index = index;
    ifm->ifi_flags = ifi_flags;
    ifm->ifi_change = change;
    if (name)
        nla_put_string(skb, IFLA_IFNAME, name);
    if (kind) {
        struct nlattr *li = nla_nest_start(skb, IFLA_LINKINFO);
        nla_put_string(skb, IFLA_INFO_KIND, kind);
        nla_nest_end(skb, li);
    }
    if (group)
        nla_put_u32(skb, IFLA_GROUP, group);
    if (mtu)
        nla_put_u32(skb, IFLA_MTU, mtu);
    nlmsg_end(skb, nlh);
    skb->sk = init_net.rtnl;
    rtnl_lock();
    int err = rtnl_get_doit(0, idx(type))(skb, nlh);
    rtnl_unlock(); // finishes what a deletion queued
    kfree_skb(skb);
    return err;
}

struct net_device *dev_named(const char *name)
{
    rtnl_lock();
    struct net_device *dev = __dev_get_by_name(&init_net, name);
    __rtnl_unlock();
    return dev;
}

// A registered kind makes devices: named from its template when the
// request names none, configured (flags, MTU, group) and marked done;
// a group request changes every device of the group; a device chosen by
// index takes a new name; deleting goes through the kind, and so does the
// kind's own removal.
void newlink_creates_configures_and_deletes_a_kind(ktest *t)
{
    ktlink_ops.kind = "ktlink";
    ktlink_ops.setup = ktlink_setup;
    KT_EXPECT_EQ(t, rtnl_link_register(&ktlink_ops), 0);

    KT_EXPECT_EQ(t, link_request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0, IFF_UP, IFF_UP, nullptr, "ktlink", 5,
                                 1400),
                 0);
    struct net_device *a = dev_named("ktlink0");
    KT_EXPECT(t, a != nullptr);
    KT_EXPECT_EQ(t, link_request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0, 0, 0, "ktx", "ktlink", 5, 0), 0);
    struct net_device *b = dev_named("ktx");
    KT_EXPECT(t, b != nullptr);
    if (!a || !b)
        goto out;
    KT_EXPECT(t, a->flags & IFF_UP);
    KT_EXPECT(t, !(b->flags & IFF_UP));
    KT_EXPECT_EQ(t, a->mtu, 1400u);
    KT_EXPECT_EQ(t, a->group, 5);
    KT_EXPECT_EQ(t, (unsigned int)a->rtnl_link_state, (unsigned int)RTNL_LINK_INITIALIZED);
    KT_EXPECT(t, a->rtnl_link_ops == &ktlink_ops);

    // Existing: the exclusive flag refuses even an empty change.
    KT_EXPECT_EQ(t, link_request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0, 0, 0, "ktx", nullptr, 0, 0), -EEXIST);
    // No device, no create flag, no index, no name: the whole group 5.
    KT_EXPECT_EQ(t, link_request(RTM_NEWLINK, 0, 0, 0, 0, nullptr, nullptr, 5, 1300), 0);
    KT_EXPECT_EQ(t, a->mtu, 1300u);
    KT_EXPECT_EQ(t, b->mtu, 1300u);
    KT_EXPECT_EQ(t, link_request(RTM_NEWLINK, 0, 0, 0, 0, "nosuch0", nullptr, 0, 0), -ENODEV);
    // A negative index is no index a device can have.
    KT_EXPECT_EQ(t, link_request(RTM_NEWLINK, NLM_F_CREATE, -5, 0, 0, "ktneg", "ktlink", 0, 0), -EINVAL);
    KT_EXPECT(t, dev_named("ktneg") == nullptr);
    // An unknown kind is asked for as a module, then refused.
    KT_EXPECT_EQ(t, link_request(RTM_NEWLINK, NLM_F_CREATE, 0, 0, 0, "kty", "nosuchkind", 0, 0), -EOPNOTSUPP);

    // Chosen by index, a device is renamed.
    KT_EXPECT_EQ(t, link_request(RTM_SETLINK, 0, b->ifindex, 0, 0, "kty", nullptr, 0, 0), 0);
    KT_EXPECT(t, dev_named("ktx") == nullptr);
    KT_EXPECT(t, dev_named("kty") == b);

    KT_EXPECT_EQ(t, link_request(RTM_DELLINK, 0, 0, 0, 0, "kty", nullptr, 0, 0), 0);
    KT_EXPECT(t, dev_named("kty") == nullptr);
out:
    // The kind's removal takes its remaining devices along.
    rtnl_link_unregister(&ktlink_ops);
    KT_EXPECT(t, dev_named("ktlink0") == nullptr);
}

// ---- Per-family link extensions (IFLA_AF_SPEC).

struct af_state {
    u32 value;       // what set_link_af stored
    bool no_data;    // fill answers -ENODATA
} afs;

int ktaf_fill(struct sk_buff *skb, const struct net_device *)
{
    if (afs.no_data)
        return -ENODATA;
    return nla_put_u32(skb, 1, afs.value);
}

size_t ktaf_size(const struct net_device *) { return nla_total_size(4); }

int ktaf_validate(const struct net_device *, const struct nlattr *attr)
{
    return nla_len(attr) >= nla_total_size(4) ? 0 : -EINVAL;
}

int ktaf_set(struct net_device *, const struct nlattr *attr)
{
    struct nlattr *inner = nla_find_nested(attr, 1);
    if (!inner)
        return -EINVAL;
    afs.value = nla_get_u32(inner);
    return 0;
}

struct rtnl_af_ops ktaf_ops = {};
struct rtnl_af_ops ktaf_readonly_ops = {};
constexpr int KTAF_FAMILY = 250, KTAF_READONLY_FAMILY = 251;

// lo's IFLA_AF_SPEC as a link message carries it: the value of the test
// family's nest, or -1 without one; -2 when the message has no AF_SPEC.
long af_spec_value()
{
    struct sk_buff *skb = alloc_skb(4096, GFP_KERNEL_CTX);
    if (!skb)
        return -3;
    rtnl_lock();
    struct net_device *lo = __dev_get_by_index(&init_net, 1);
    int len = rtnl_fill_ifinfo(skb, lo, RTM_NEWLINK, 0, 0, 0, 0, 0);
    __rtnl_unlock();
    long v = -2;
    if (len > 0) {
        struct nlattr *tb[IFLA_MAX + 1];
        nlmsg_parse(nlmsg_hdr(skb), sizeof(struct ifinfomsg), tb, IFLA_MAX, nullptr);
        if (tb[IFLA_AF_SPEC]) {
            struct nlattr *fam = nla_find_nested(tb[IFLA_AF_SPEC], KTAF_FAMILY);
            struct nlattr *val = fam ? nla_find_nested(fam, 1) : nullptr;
            v = val ? (long)nla_get_u32(val) : -1;
        }
    }
    kfree_skb(skb);
    return v;
}

// A SETLINK of lo carrying one AF_SPEC nest of `family` with a u32.
int set_af(int family, u32 value)
{
    struct sk_buff *skb = alloc_skb(512, GFP_KERNEL_CTX);
    if (!skb)
        return -ENOMEM;
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, 4, RTM_SETLINK, sizeof(struct ifinfomsg), NLM_F_REQUEST);
    struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    memset(ifm, 0, sizeof(*ifm));
    ifm->ifi_index = 1;
    struct nlattr *spec = nla_nest_start(skb, IFLA_AF_SPEC);
    struct nlattr *fam = nla_nest_start(skb, family);
    nla_put_u32(skb, 1, value);
    nla_nest_end(skb, fam);
    nla_nest_end(skb, spec);
    nlmsg_end(skb, nlh);
    skb->sk = init_net.rtnl;
    rtnl_lock();
    int err = rtnl_get_doit(0, idx(RTM_SETLINK))(skb, nlh);
    __rtnl_unlock();
    kfree_skb(skb);
    return err;
}

// A registered extension fills its nest in link messages (none when it
// has no data) and takes its settings from link changes; a nest of an
// unregistered family or of one that takes no settings is refused before
// anything is applied.
void af_extensions_fill_and_set(ktest *t)
{
    KT_EXPECT_EQ(t, af_spec_value(), -1l); // no extension: an empty nest
    ktaf_ops.family = KTAF_FAMILY;
    ktaf_ops.fill_link_af = ktaf_fill;
    ktaf_ops.get_link_af_size = ktaf_size;
    ktaf_ops.validate_link_af = ktaf_validate;
    ktaf_ops.set_link_af = ktaf_set;
    ktaf_readonly_ops.family = KTAF_READONLY_FAMILY;
    ktaf_readonly_ops.fill_link_af = ktaf_fill;
    afs.value = 7;
    afs.no_data = false;
    rtnl_af_register(&ktaf_ops);
    rtnl_af_register(&ktaf_readonly_ops);
    KT_EXPECT_EQ(t, af_spec_value(), 7l);
    afs.no_data = true;
    KT_EXPECT_EQ(t, af_spec_value(), -1l);
    afs.no_data = false;

    KT_EXPECT_EQ(t, set_af(KTAF_FAMILY, 42), 0);
    KT_EXPECT_EQ(t, afs.value, 42u);
    KT_EXPECT_EQ(t, af_spec_value(), 42l);
    KT_EXPECT_EQ(t, set_af(249, 5), -EAFNOSUPPORT);
    KT_EXPECT_EQ(t, set_af(KTAF_READONLY_FAMILY, 5), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, afs.value, 42u);

    rtnl_af_unregister(&ktaf_readonly_ops);
    rtnl_af_unregister(&ktaf_ops);
    KT_EXPECT_EQ(t, af_spec_value(), -1l);
    KT_EXPECT_EQ(t, set_af(KTAF_FAMILY, 1), -EAFNOSUPPORT);
}

} // namespace

KTEST_SUITE(rtnl, KTEST_CASE(families_fall_back_to_family_0), KTEST_CASE(link_kind_names_are_unique),
            KTEST_CASE(registration_checks_and_unknown_families), KTEST_CASE(rules_match_in_preference_order),
            KTEST_CASE(goto_rules_resolve_and_unresolve), KTEST_CASE(delete_picks_the_first_match),
            KTEST_CASE(dumps_resume_across_parts), KTEST_CASE(rules_follow_device_names),
            KTEST_CASE(link_dump_resumes_and_reports_changes),
            KTEST_CASE(newlink_creates_configures_and_deletes_a_kind), KTEST_CASE(af_extensions_fill_and_set));
