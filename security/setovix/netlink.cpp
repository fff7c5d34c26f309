// SETovix notifications: one 20-byte Netlink message on protocol 7, group
// 1, for each new enforcing value and each new policy (a load or a
// boolean commit), so object managers in user space drop what they
// cached.  Any process may listen; the kernel never reads the socket.
// Delivery is best effort.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <uapi/tovix/netlink.h>

#include "include/setovix.h"

namespace {

constexpr int STXNL_MSG_SETENFORCE = 16;
constexpr int STXNL_MSG_POLICYLOAD = 17;
constexpr unsigned STXNL_GRP_AVC = 1;

struct sock *stxnl;

void stxnl_notify(int msgtype, u32 data)
{
    BUG_ON(msgtype != STXNL_MSG_SETENFORCE && msgtype != STXNL_MSG_POLICYLOAD);
    constexpr int payload = sizeof(u32);
    struct sk_buff *skb = alloc_skb(NLMSG_SPACE(payload), GFP_USER_CTX);
    if (!skb)
        goto oom;
    {
        if (skb_tailroom(skb) < nlmsg_total_size(payload)) {
            kfree_skb(skb);
            goto oom;
        }
        struct nlmsghdr *nlh = __nlmsg_put(skb, 0, 0, msgtype, payload, 0);
        memset(nlmsg_data(nlh), 0, payload);
        memcpy(nlmsg_data(nlh), &data, payload);
        nlh->nlmsg_len = skb_tail_pointer(skb) - (unsigned char *)nlh;
        NETLINK_CB(skb).dst_group = STXNL_GRP_AVC;
        // Nobody listening, or full queues: the event is simply missed.
        netlink_broadcast(stxnl, skb, 0, STXNL_GRP_AVC, GFP_USER_CTX);
    }
    return;
oom:
    pr_err("SETovix:  OOM in %s\n", "stxnl_notify");
}

int __init stxnl_init(void)
{
    if (!setovix_enabled)
        return 0;
    struct netlink_kernel_cfg cfg = {};
    cfg.groups = STXNL_GRP_AVC;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    stxnl = netlink_kernel_create(&init_net, NETLINK_SETOVIX, &cfg);
    if (!stxnl)
        panic("SETovix:  Cannot create netlink socket.");
    return 0;
}

} // namespace

extern "C" {

void stxnl_notify_setenforce(int val) { stxnl_notify(STXNL_MSG_SETENFORCE, (u32)val); }

void stxnl_notify_policyload(u32 seqno) { stxnl_notify(STXNL_MSG_POLICYLOAD, seqno); }

} // extern "C"

device_initcall(stxnl_init);
