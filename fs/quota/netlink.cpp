// Quota warnings as generic netlink multicasts: family "VFS_DQUOT" on its
// fixed id, one group "events".  Sent only in the initial namespace.
#include <tovix/quota.h>

#include <tovix/cred.h>
#include <tovix/genetlink.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/printk.h>
#include <tovix/user_namespace.h>

// The family names only the fields it sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

const struct genl_multicast_group quota_mcgrps[] = {
    {"events"},
};

struct genl_family quota_genl_family = {
    .id = QUOTA_NL_FAMILY_ID,
    .hdrsize = 0,
    .name = "VFS_DQUOT",
    .version = 1,
    .maxattr = QUOTA_NL_A_MAX,
};

atomic_t quota_nl_seq = ATOMIC_INIT(0);

int __init quota_init(void)
{
    if (genl_register_family_with_ops_groups(&quota_genl_family, nullptr, 0, quota_mcgrps, 1))
        pr_err("VFS: Failed to create quota netlink interface.\n");
    return 0;
}
fs_initcall(quota_init);

} // namespace

void quota_send_warning(struct kqid qid, dev_t dev, const char warntype)
{
    // Four u32 attributes of 8 bytes and two u64 ones of 12.
    const size_t msg_size = (size_t)(2 * nla_total_size(sizeof(u64)) + 4 * nla_total_size(sizeof(u32)));

    struct sk_buff *skb = genlmsg_new(msg_size, GFP_NOFS_CTX);
    if (!skb) {
        pr_err("VFS: Not enough memory to send quota warning.\n");
        return;
    }
    u32 seq = (u32)atomic_add_return(1, &quota_nl_seq);
    void *msg_head = genlmsg_put(skb, 0, seq, &quota_genl_family, 0, QUOTA_NL_C_WARNING);
    if (!msg_head) {
        pr_err("VFS: Cannot store netlink header in quota warning.\n");
        kfree_skb(skb);
        return;
    }
    if (nla_put_u32(skb, QUOTA_NL_A_QTYPE, (u32)qid.type) ||
        nla_put_u64(skb, QUOTA_NL_A_EXCESS_ID, from_kqid_munged(&init_user_ns, qid)) ||
        nla_put_u32(skb, QUOTA_NL_A_WARNING, (u32)(unsigned char)warntype) ||
        nla_put_u32(skb, QUOTA_NL_A_DEV_MAJOR, MAJOR(dev)) || nla_put_u32(skb, QUOTA_NL_A_DEV_MINOR, MINOR(dev)) ||
        nla_put_u64(skb, QUOTA_NL_A_CAUSED_ID, from_kuid_munged(&init_user_ns, current_uid()))) {
        pr_err("VFS: Not enough space to compose quota message!\n");
        kfree_skb(skb);
        return;
    }
    genlmsg_end(skb, msg_head);
    genlmsg_multicast_netns(&quota_genl_family, &init_net, skb, 0, 0, GFP_NOFS_CTX);
}
