// What IPv4 and IPv6 multicast routing share: the arithmetic of a
// forwarding entry's output set and of the interface slots, the route
// attributes of a resolved entry, the answers to route requests that
// waited on an unresolved entry, and the policy-rule operations whose
// only job is to pick a table.
//
// The templates take a family's interface table (records with a `dev`
// pointer, NULL for a free slot) and the resolved part of its entries
// (`minvif`, `maxvif`, `ttls`, `pkt`, `bytes`, `wrong_if`); callers hold
// the family's `mrt_lock` as each says.
#pragma once

#include <tovix/jiffies.h>
#include <tovix/list.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/errno.h>
#include <tovix/types.h>
#include <uapi/tovix/mroute.h>
#include <uapi/tovix/rtnetlink.h>

struct fib_lookup_arg;
struct fib_rule;
struct fib_rule_hdr;
struct fib_rules_ops;
struct flowi;
struct net;
struct nlattr;
struct sk_buff;

// The highest slot below `maxvif` bound to `dev`, else -1.
template <class Vif> int mr_find_vif(const Vif *vifs, int maxvif, const struct net_device *dev)
{
    for (int ct = maxvif - 1; ct >= 0; ct--)
        if (vifs[ct].dev == dev)
            return ct;
    return -1;
}

// `maxvif` once slot `vifi`, the highest in use, is freed: one above the
// next used slot below it.
template <class Vif> int mr_maxvif_below(const Vif *vifs, int vifi)
{
    int tmp;
    for (tmp = vifi - 1; tmp >= 0; tmp--)
        if (vifs[tmp].dev)
            break;
    return tmp + 1;
}

// An entry's outputs from the requested thresholds (0 and 255: not an
// output): only used slots count, and [minvif, maxvif) spans them.
// Under mrt_lock (write).
template <class Res, class Vif>
void mr_update_thresholds(Res &res, const Vif *vifs, int maxvif, const unsigned char *want, int slots)
{
    res.minvif = slots;
    res.maxvif = 0;
    memset(res.ttls, 255, (size_t)slots);
    for (int vifi = 0; vifi < maxvif; vifi++) {
        if (vifs[vifi].dev && want[vifi] && want[vifi] < 255) {
            res.ttls[vifi] = want[vifi];
            if (res.minvif > vifi)
                res.minvif = vifi;
            if (res.maxvif <= vifi)
                res.maxvif = vifi + 1;
        }
    }
}

// The route attributes of a resolved entry whose incoming slot is
// `parent`: the input interface, one next hop per used output with its
// threshold, the counters; 1, or -EMSGSIZE when they do not fit.
// Under mrt_lock (read).
template <class Res, class Vif>
int mr_fill_route_attrs(struct sk_buff *skb, const Vif *vifs, int parent, const Res &res, struct rtmsg *rtm)
{
    if (vifs[parent].dev && nla_put_u32(skb, RTA_IIF, (u32)vifs[parent].dev->ifindex) < 0)
        return -EMSGSIZE;
    struct nlattr *mp_attr = nla_nest_start(skb, RTA_MULTIPATH);
    if (!mp_attr)
        return -EMSGSIZE;
    for (int ct = res.minvif; ct < res.maxvif; ct++) {
        if (vifs[ct].dev && res.ttls[ct] < 255) {
            struct nlattr *a = nla_reserve(skb, 0, (int)sizeof(struct rtnexthop) - (int)NLA_HDRLEN);
            if (!a) {
                nla_nest_cancel(skb, mp_attr);
                return -EMSGSIZE;
            }
            // the next-hop record takes the place of the reserved attribute
            struct rtnexthop *nhp = (struct rtnexthop *)a;
            nhp->rtnh_flags = 0;
            nhp->rtnh_hops = res.ttls[ct];
            nhp->rtnh_ifindex = vifs[ct].dev->ifindex;
            nhp->rtnh_len = sizeof(*nhp);
        }
    }
    nla_nest_end(skb, mp_attr);
    struct rta_mfc_stats mfcs;
    mfcs.mfcs_packets = res.pkt;
    mfcs.mfcs_bytes = res.bytes;
    mfcs.mfcs_wrong_if = res.wrong_if;
    if (nla_put(skb, RTA_MFC_STATS, sizeof(mfcs), &mfcs) < 0)
        return -EMSGSIZE;
    rtm->rtm_type = RTN_MULTICAST;
    return 1;
}

// One expiry pass over an unresolved list (`mfc_un.unres.expires`), under
// the family's unresolved lock: entries past their time are unlinked and
// handed to `expire`; returns the time to the next expiry, at most `life`.
template <class Cache, class Expire> unsigned long mr_expire_pass(struct list_head *queue, unsigned long life, Expire expire)
{
    unsigned long now = jiffies;
    unsigned long next = life;
    Cache *c, *n;
    list_for_each_entry_safe(c, n, queue, list) {
        if (time_after(c->mfc_un.unres.expires, now)) {
            unsigned long interval = c->mfc_un.unres.expires - now;
            if (interval < next)
                next = interval;
            continue;
        }
        list_del(&c->list);
        expire(c);
    }
    return next;
}

// A route message to the multicast routing group `group`: `fill` writes
// it into a buffer of `len` bytes taken without sleeping (it may run in
// soft-interrupt context); a failure is set on the group's listeners.
template <class Fill> void mr_netlink_notify(struct net *net, size_t len, u32 group, Fill fill)
{
    struct sk_buff *skb = nlmsg_new(len, GFP_ATOMIC_CTX);
    int err = -ENOBUFS;
    if (skb) {
        err = fill(skb);
        if (err >= 0) {
            rtnl_notify(skb, net, 0, group, nullptr, GFP_ATOMIC_CTX);
            return;
        }
        kfree_skb(skb);
    }
    rtnl_set_sk_err(net, group, err);
}

// /proc: the `pos`-th used slot (from 0) of an interface table, its index
// left in `*ct`; then the used slot after `*ct`.
template <class Vif> Vif *mr_vif_seq_idx(Vif *vifs, int maxvif, int *ct, loff_t pos)
{
    for (*ct = 0; *ct < maxvif; ++*ct) {
        if (!vifs[*ct].dev)
            continue;
        if (pos-- == 0)
            return &vifs[*ct];
    }
    return nullptr;
}

template <class Vif> Vif *mr_vif_seq_next(Vif *vifs, int maxvif, int *ct)
{
    while (++*ct < maxvif)
        if (vifs[*ct].dev)
            return &vifs[*ct];
    return nullptr;
}

// A route request that waited for the daemon: the requester's netlink
// message from skb->data (its length counting what it has so far) sent
// to `portid`; frees `skb`.  Safe in a timer and under spinlocks.
void mr_query_reply(struct net *net, struct sk_buff *skb, u32 portid);
// The same request answered with error `err` in place of the route.
void mr_query_fail(struct net *net, struct sk_buff *skb, u32 portid, int err);

// Policy rules of the multicast families only choose a table: every rule
// matches, configures and compares as equal, and fills no addresses.
int mr_rule_match(struct fib_rule *rule, struct flowi *fl, int flags);
int mr_rule_configure(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh, struct nlattr **tb);
int mr_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb);
int mr_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh);
// A rule's decision given the table its number names (NULL: none): the
// refusal of a non-table action, -EAGAIN to pass on to the next rule, or
// 0 with the table recorded for mr_rules_lookup.
int mr_rule_decide(struct fib_rule *rule, struct fib_lookup_arg *arg, void *table);
// The table the rules give a flow (no reference taken), or the error of
// the rule that refused it (-ESRCH when no rule decides or no rules).
int mr_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, void **table);
