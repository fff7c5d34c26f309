// The parts of multicast routing IPv4 and IPv6 share (mroute_base.h):
// answering route requests that waited on an unresolved entry, and the
// table-choosing policy-rule operations.  Nothing here sleeps: the
// answers go out from the expiry timer and under the unresolved lock.
#include <tovix/mroute_base.h>

#include <tovix/errno.h>
#include <tovix/fib_rules.h>
#include <tovix/netlink.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>

// The reply travels in a buffer of its own size: the request's buffer is
// mostly empty, and netlink would shrink it with an allocation that may
// sleep.  Only the bytes queued with the request are read.
void mr_query_reply(struct net *net, struct sk_buff *skb, u32 portid)
{
    const struct nlmsghdr *nlh = (const struct nlmsghdr *)skb->data;
    unsigned int len = nlh->nlmsg_len;
    if (len > skb->len)
        len = skb->len;
    struct sk_buff *reply = alloc_skb(len, GFP_ATOMIC_CTX);
    if (reply) {
        memcpy(skb_put(reply, len), skb->data, len);
        rtnl_unicast(reply, net, portid);
    }
    kfree_skb(skb);
}

// The message keeps the request's sequence number and port; what it had
// written so far gives way to the error record (grown into when shorter).
void mr_query_fail(struct net *net, struct sk_buff *skb, u32 portid, int err)
{
    struct nlmsghdr *nlh = (struct nlmsghdr *)skb->data;
    unsigned int want = (unsigned int)nlmsg_msg_size(sizeof(struct nlmsgerr));
    if (skb->len < sizeof(*nlh)) {
        kfree_skb(skb);
        return;
    }
    if (skb->len < want) {
        if (skb_tailroom(skb) < (int)(want - skb->len)) {
            kfree_skb(skb);
            return;
        }
        skb_put(skb, want - skb->len);
    }
    skb_trim(skb, want);
    nlh->nlmsg_type = NLMSG_ERROR;
    nlh->nlmsg_len = want;
    struct nlmsgerr *e = (struct nlmsgerr *)nlmsg_data(nlh);
    e->error = err;
    memset(&e->msg, 0, sizeof(e->msg));
    mr_query_reply(net, skb, portid);
}

int mr_rule_match(struct fib_rule *, struct flowi *, int) { return 1; }

int mr_rule_configure(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *, struct nlattr **) { return 0; }

int mr_rule_compare(struct fib_rule *, struct fib_rule_hdr *, struct nlattr **) { return 1; }

int mr_rule_fill(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *frh)
{
    frh->dst_len = 0;
    frh->src_len = 0;
    frh->tos = 0;
    return 0;
}

namespace {

struct mr_rule_result {
    void *table;
};

} // namespace

int mr_rule_decide(struct fib_rule *rule, struct fib_lookup_arg *arg, void *table)
{
    int err = fib_rule_refusal(rule->action);
    if (err)
        return err;
    if (!table)
        return -EAGAIN;
    static_cast<struct mr_rule_result *>(arg->result)->table = table;
    return 0;
}

// Tables go only with their namespace, so the table found needs no
// reference.
int mr_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, void **table)
{
    if (!ops)
        return -ESRCH;
    struct mr_rule_result res = {nullptr};
    struct fib_lookup_arg arg = {};
    arg.result = &res;
    arg.flags = FIB_LOOKUP_NOREF;
    int err = fib_rules_lookup(ops, fl, 0, &arg);
    if (err < 0)
        return err;
    *table = res.table;
    return 0;
}
