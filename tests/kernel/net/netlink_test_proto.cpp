// The netlink test protocol (see netlink_test_proto.h): a kernel socket of
// protocol 31 in the initial namespace whose input goes through
// netlink_rcv_skb, with a dump, an echo, a refusal, notifications and the
// listener and error queries, so that user tests see every kernel-side
// path of netlink through the system calls.
#include "netlink_test_proto.h"

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/sock.h>
#include <tovix/string.h>

namespace {

struct sock *nlkt_sock;

u32 word(const struct nlmsghdr *nlh, int i)
{
    if (nlmsg_len(nlh) < (i + 1) * 4)
        return 0;
    u32 v;
    memcpy(&v, static_cast<const char *>(nlmsg_data(nlh)) + i * 4, 4);
    return v;
}

int reply(struct sk_buff *in, const struct nlmsghdr *nlh, int type, const void *data, int len)
{
    struct sk_buff *skb = nlmsg_new((size_t)len, GFP_KERNEL_CTX);
    if (!skb)
        return -ENOMEM;
    struct nlmsghdr *r = nlmsg_put(skb, NETLINK_CB(in).portid, nlh->nlmsg_seq, type, len, 0);
    if (!r) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    memcpy(nlmsg_data(r), data, (size_t)len);
    nlmsg_end(skb, r);
    return nlmsg_unicast(nlkt_sock, skb, NETLINK_CB(in).portid);
}

int result(struct sk_buff *in, const struct nlmsghdr *nlh, s32 v)
{
    return reply(in, nlh, NLKT_RESULT, &v, sizeof(v));
}

// args[0]: messages written so far.
int nlkt_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    u32 count = word(cb->nlh, 0), size = word(cb->nlh, 1), flags = word(cb->nlh, 2);
    if (size < 4)
        size = 4;
    if (flags & NLKT_DUMP_CHANGE)
        cb->seq++;
    while ((u32)cb->args[0] < count) {
        struct nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLKT_DUMP,
                                         (int)size, NLM_F_MULTI);
        if (!nlh)
            break;
        memset(nlmsg_data(nlh), 0, size);
        u32 index = (u32)cb->args[0];
        memcpy(nlmsg_data(nlh), &index, 4);
        nl_dump_check_consistent(cb, nlh);
        nlmsg_end(skb, nlh);
        cb->args[0]++;
    }
    if (skb->len)
        return (int)skb->len;
    return (flags & NLKT_DUMP_ERROR) ? -ENOENT : 0;
}

int nlkt_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    switch (nlh->nlmsg_type) {
    case NLKT_ECHO:
        return reply(skb, nlh, NLKT_ECHO, nlmsg_data(nlh), nlmsg_len(nlh));
    case NLKT_FAIL:
        return -(int)word(nlh, 0);
    case NLKT_DUMP: {
        struct netlink_dump_control c = {};
        c.dump = nlkt_dump;
        return netlink_dump_start(nlkt_sock, skb, nlh, &c);
    }
    case NLKT_NOTIFY: {
        u32 payload = word(nlh, 1);
        struct sk_buff *n = nlmsg_new(4, GFP_KERNEL_CTX);
        if (!n)
            return -ENOMEM;
        struct nlmsghdr *m = nlmsg_put(n, NETLINK_CB(skb).portid, nlh->nlmsg_seq, NLKT_NOTIFY, 4, 0);
        memcpy(nlmsg_data(m), &payload, 4);
        nlmsg_end(n, m);
        int err = nlmsg_notify(nlkt_sock, n, NETLINK_CB(skb).portid, word(nlh, 0), nlmsg_report(nlh),
                               GFP_KERNEL_CTX);
        return result(skb, nlh, err);
    }
    case NLKT_LISTENERS:
        return result(skb, nlh, netlink_has_listeners(nlkt_sock, word(nlh, 0)));
    case NLKT_SET_ERR:
        return result(skb, nlh, netlink_set_err(nlkt_sock, 0, word(nlh, 0), (int)word(nlh, 1)));
    }
    return -EOPNOTSUPP;
}

void nlkt_rcv(struct sk_buff *skb) { netlink_rcv_skb(skb, nlkt_rcv_msg); }

int __init nlkt_init(void)
{
    struct netlink_kernel_cfg cfg = {};
    cfg.groups = NLKT_GROUPS;
    cfg.flags = NL_CFG_F_NONROOT_RECV | NL_CFG_F_NONROOT_SEND;
    cfg.input = nlkt_rcv;
    nlkt_sock = netlink_kernel_create(&init_net, NETLINK_KTEST, &cfg);
    return nlkt_sock ? 0 : -ENOMEM;
}

} // namespace

device_initcall(nlkt_init);
