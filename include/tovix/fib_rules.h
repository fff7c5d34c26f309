// Policy rules: an ordered list of rules per address family and namespace
// that picks a routing table (or a verdict) for a flow before any route
// lookup.  A family registers its operations (`fib_rules_register`) in a
// namespace; rules come and go over rtnetlink (RTM_NEWRULE, RTM_DELRULE,
// RTM_GETRULE, dispatched on the message's family byte) and are walked by
// `fib_rules_lookup`.
//
// Contract:
// - Rule lists change under the RTNL (requests, the device notifier) and
//   are read under RCU (lookups, dumps).  Families are registered and
//   unregistered under the namespace's `rules_mod_lock`.
// - A rule's reference count is atomic; the list holds one, a lookup
//   result one more unless the caller asked for none (FIB_LOOKUP_NOREF).
//   The last reference frees the rule after a grace period.
// - The list stays in ascending order of `pref`; equal preferences keep
//   insertion order.
#pragma once

#include <tovix/atomic.h>
#include <tovix/errno.h>
#include <tovix/flow.h>
#include <tovix/list.h>
#include <tovix/nlattr.h>
#include <tovix/rcupdate.h>
#include <tovix/types.h>
#include <uapi/tovix/fib_rules.h>
#include <uapi/tovix/if.h>

struct module;
struct net;
struct sk_buff;
struct nlmsghdr;
struct netlink_callback;

// The head of every family's rule record.
struct fib_rule {
    struct list_head list;
    int iifindex; // 0: any; -1: the named device is absent (never matches)
    int oifindex;
    u32 mark;
    u32 mark_mask;
    u32 flags; // FIB_RULE_PERMANENT, FIB_RULE_INVERT
    u32 table;
    u8 action; // FR_ACT_*
    u32 target; // preference of the goto target
    struct fib_rule *ctarget; // RCU; none while the goto is unresolved
    struct net *fr_net;
    atomic_t refcnt;
    u32 pref;
    int suppress_ifgroup;   // -1: off
    int suppress_prefixlen; // -1: off
    char iifname[IFNAMSIZ];
    char oifname[IFNAMSIZ];
    struct rcu_head rcu;
};

// What a lookup carries between the framework and the family.
struct fib_lookup_arg {
    void *lookup_ptr;
    void *result;
    struct fib_rule *rule; // the deciding rule (referenced unless NOREF)
    int flags;
};
constexpr int FIB_LOOKUP_NOREF = 1;

struct fib_rules_ops {
    int family;
    struct list_head list; // in the namespace's rules_ops
    int rule_size;         // bytes of the family's rule record
    int addr_size;         // bytes of an address
    int unresolved_rules;  // goto rules without target
    int nr_goto_rules;
    // 0, -EAGAIN for the next rule, or another error that ends the lookup.
    int (*action)(struct fib_rule *rule, struct flowi *fl, int flags, struct fib_lookup_arg *arg);
    // True to discard the result and go on.
    bool (*suppress)(struct fib_rule *rule, struct fib_lookup_arg *arg);
    int (*match)(struct fib_rule *rule, struct flowi *fl, int flags);
    int (*configure)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh, struct nlattr **tb);
    // The family's clean-up when the rule leaves the list (may be absent).
    // ("delete" is a C++ keyword.)
    int (*delete_)(struct fib_rule *rule);
    int (*compare)(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb);
    int (*fill)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh);
    u32 (*default_pref)(struct fib_rules_ops *ops);
    size_t (*nlmsg_payload)(struct fib_rule *rule);
    void (*flush_cache)(struct fib_rules_ops *ops);
    int nlgroup;
    const struct nla_policy *policy; // FRA_MAX + 1 entries
    struct list_head rules_list;
    struct module *owner;
    struct net *fro_net;
    struct rcu_head rcu;
};

// The entries every family's policy holds; a family adds FRA_DST, FRA_SRC
// and its own.
constexpr void fib_rule_policy_generic(struct nla_policy *p)
{
    p[FRA_IIFNAME] = {NLA_STRING, IFNAMSIZ - 1};
    p[FRA_OIFNAME] = {NLA_STRING, IFNAMSIZ - 1};
    p[FRA_PRIORITY] = {NLA_U32, 0};
    p[FRA_FWMARK] = {NLA_U32, 0};
    p[FRA_FWMASK] = {NLA_U32, 0};
    p[FRA_TABLE] = {NLA_U32, 0};
    p[FRA_SUPPRESS_PREFIXLEN] = {NLA_U32, 0};
    p[FRA_SUPPRESS_IFGROUP] = {NLA_U32, 0};
    p[FRA_GOTO] = {NLA_U32, 0};
}

static inline void fib_rule_get(struct fib_rule *rule) { atomic_inc(&rule->refcnt); }

// What a rule of the IP families answers without a table: 0 for a
// to-table rule (the family looks in its table), else the error it
// refuses the flow with.
static inline int fib_rule_refusal(u8 action)
{
    switch (action) {
    case FR_ACT_TO_TBL:
        return 0;
    case FR_ACT_UNREACHABLE:
        return -ENETUNREACH;
    case FR_ACT_PROHIBIT:
        return -EACCES;
    default: // blackhole and anything else
        return -EINVAL;
    }
}

extern "C" {

// Drops a reference; the last frees the rule after a grace period.
void fib_rule_put(struct fib_rule *rule);
// A copy of `tmpl` bound to `net`, with an empty rule list; an error
// pointer: -ENOMEM, -EINVAL (rule_size too small or an operation of
// match, configure, compare, fill, action missing), -EEXIST.
struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net);
// Unlinks the family and its rules; the record goes after a grace period.
void fib_rules_unregister(struct fib_rules_ops *ops);
// Appends a default rule while the list is not yet visible.
int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags);
// The second rule's preference minus 1 when there is one and it is not 0.
u32 fib_default_rule_pref(struct fib_rules_ops *ops);
// 0 with arg->rule set, or an error (-ESRCH when no rule decided).
int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, int flags, struct fib_lookup_arg *arg);

// The rtnetlink handlers (family 0; RTNL held).
int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh);
int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh);
int fib_nl_dumprule(struct sk_buff *skb, struct netlink_callback *cb);

} // extern "C"
