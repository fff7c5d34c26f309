// Neighbour messages over rtnetlink: the family-0 handlers that add,
// delete and list neighbour entries and list and tune neighbour tables.
// They serve every address family's table; the tables themselves come
// with the address families (ARP with IPv4).  Until one registers, every
// request checks what it can without a table and then finds none: changes
// are refused for want of a table, dumps are empty.
//
// Requests run under the RTNL; a request is checked for its whole header
// before any field of it is read.
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/not_built.h>
#include <tovix/rtnetlink.h>
#include <tovix/sock.h>
#include <uapi/tovix/neighbour.h>

namespace {

// Whether a table serves `family` (0: any table).  No address family
// registers one yet.
bool neigh_table_of(int)
{
    NOT_BUILT("neighbour tables");
    return false;
}

struct neightbl_policy_table {
    struct nla_policy p[NDTA_MAX + 1];
    constexpr neightbl_policy_table() : p{}
    {
        p[NDTA_NAME] = {NLA_STRING, 0};
        p[NDTA_THRESH1] = {NLA_U32, 0};
        p[NDTA_THRESH2] = {NLA_U32, 0};
        p[NDTA_THRESH3] = {NLA_U32, 0};
        p[NDTA_GC_INTERVAL] = {NLA_U64, 0};
        p[NDTA_PARMS] = {NLA_NESTED, 0};
    }
};
constinit const neightbl_policy_table nl_neightbl_policy;

int neigh_add(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    ASSERT_RTNL();
    struct nlattr *tb[NDA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(struct ndmsg), tb, NDA_MAX, nullptr);
    if (err < 0)
        return err;
    if (!tb[NDA_DST])
        return -EINVAL;
    struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
    if (ndm->ndm_ifindex) {
        struct net_device *dev = __dev_get_by_index(net, ndm->ndm_ifindex);
        if (!dev)
            return -ENODEV;
        if (tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < dev->addr_len)
            return -EINVAL;
    }
    neigh_table_of(ndm->ndm_family);
    return -EAFNOSUPPORT;
}

int neigh_delete(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    ASSERT_RTNL();
    if (nlmsg_len(nlh) < (int)sizeof(struct ndmsg))
        return -EINVAL;
    if (!nlmsg_find_attr(nlh, sizeof(struct ndmsg), NDA_DST))
        return -EINVAL;
    struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
    if (ndm->ndm_ifindex && !__dev_get_by_index(net, ndm->ndm_ifindex))
        return -ENODEV;
    neigh_table_of(ndm->ndm_family);
    return -EAFNOSUPPORT;
}

int request_family(const struct netlink_callback *cb)
{
    return ((struct rtgenmsg *)nlmsg_data(cb->nlh))->rtgen_family;
}

int neigh_dump_info(struct sk_buff *skb, struct netlink_callback *cb)
{
    neigh_table_of(request_family(cb));
    return (int)skb->len;
}

int neightbl_dump_info(struct sk_buff *skb, struct netlink_callback *cb)
{
    neigh_table_of(request_family(cb));
    return (int)skb->len;
}

int neightbl_set(struct sk_buff *, struct nlmsghdr *nlh)
{
    struct nlattr *tb[NDTA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(struct ndtmsg), tb, NDTA_MAX, nl_neightbl_policy.p);
    if (err < 0)
        return err;
    if (!tb[NDTA_NAME])
        return -EINVAL;
    // No table carries the name.
    neigh_table_of(((struct ndtmsg *)nlmsg_data(nlh))->ndtm_family);
    return -ENOENT;
}

int neigh_rtnl_init(void)
{
    rtnl_register(PF_UNSPEC, RTM_NEWNEIGH, neigh_add, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELNEIGH, neigh_delete, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETNEIGH, nullptr, neigh_dump_info, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETNEIGHTBL, nullptr, neightbl_dump_info, nullptr);
    rtnl_register(PF_UNSPEC, RTM_SETNEIGHTBL, neightbl_set, nullptr, nullptr);
    return 0;
}

} // namespace

subsys_initcall(neigh_rtnl_init);
