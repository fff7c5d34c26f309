// Routing netlink messages of family 7 (bridge): forwarding-database
// entries (RTM_NEWNEIGH, RTM_DELNEIGH, RTM_GETNEIGH) and bridge port
// settings (RTM_GETLINK, RTM_SETLINK, RTM_DELLINK).  The core executes
// neither: each request goes to the bridge the named device is a port of
// (NTF_MASTER, BRIDGE_FLAGS_MASTER), to the device itself (NTF_SELF,
// BRIDGE_FLAGS_SELF), or to both, master first.  For a device without
// entry operations of its own, the defaults here keep static entries in
// its unicast and multicast address lists; `ndo_dflt_bridge_getlink`
// describes a device as a port with a fixed message.
//
// The core keeps no state of its own.  Every handler runs under the RTNL;
// the dumps walk the namespace's devices under RCU as well, and the
// notifications allocate atomically.  A failing step ends a request with
// its error, and a master that succeeded is not undone when the device's
// own step fails after it (its bit is cleared in the request by then).
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <uapi/tovix/if_bridge.h>
#include <uapi/tovix/if_link.h>
#include <uapi/tovix/neighbour.h>
#include <uapi/tovix/socket.h>

#include "rtnetlink_internal.h"

namespace {

// One entry message: the header and the address.
constexpr size_t FDB_MSG_PAYLOAD = NLMSG_ALIGN(sizeof(struct ndmsg)) + NLA_ALIGN(NLA_HDRLEN + ETH_ALEN);
static_assert(FDB_MSG_PAYLOAD == 24);

// One port message as the default writes it, with room for a bridge's own
// port attribute: the header, name, address, master, MTU, link, operstate
// and a byte of port information, and the nest with its flags and mode.
constexpr size_t attr_size(size_t payload) { return NLA_ALIGN(NLA_HDRLEN + payload); }
constexpr size_t BRIDGE_MSG_PAYLOAD = NLMSG_ALIGN(sizeof(struct ifinfomsg)) + attr_size(IFNAMSIZ) +
                                      attr_size(32) + attr_size(4) + attr_size(4) + attr_size(4) + attr_size(1) +
                                      attr_size(1) + attr_size(sizeof(struct nlattr)) + attr_size(2) +
                                      attr_size(2);
static_assert(BRIDGE_MSG_PAYLOAD == 136);

// 01:80:C2:00:00:0x: the link-local groups a bridge never forwards, which
// a port filters as its own unicast addresses.
bool is_link_local_ether_addr(const unsigned char *addr)
{
    return addr[0] == 0x01 && addr[1] == 0x80 && addr[2] == 0xc2 && addr[3] == 0 && addr[4] == 0 &&
           (addr[5] & 0xf0) == 0;
}

bool fdb_uses_uc_list(const unsigned char *addr)
{
    return is_unicast_ether_addr(addr) || is_link_local_ether_addr(addr);
}

int fdb_fill(struct sk_buff *skb, struct net_device *dev, const unsigned char *addr, u32 portid, u32 seq,
             int type, unsigned int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct ndmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
    ndm->ndm_family = AF_BRIDGE;
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = NTF_SELF;
    ndm->ndm_type = 0;
    ndm->ndm_ifindex = dev->ifindex;
    ndm->ndm_state = NUD_PERMANENT;
    if (nla_put(skb, NDA_LLADDR, ETH_ALEN, addr)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    return nlmsg_end(skb, nlh);
}

// Writes every entry of one address list at or after the dump's resume
// point, counting all of them in *idx; stops at the first that does not fit.
int fdb_dump_list(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev, int *idx,
                  struct netdev_hw_addr_list *list)
{
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (*idx >= cb->args[0]) {
            int err = fdb_fill(skb, dev, ha->addr, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
                               NLM_F_MULTI);
            if (err < 0)
                return err;
        }
        *idx += 1;
    }
    return 0;
}

// The parts of an entry request both handlers check: the device and the
// address.  `what` names the request in the messages.
int fdb_request(struct sk_buff *skb, struct nlmsghdr *nlh, const char *what, struct nlattr **tb,
                struct net_device **devp)
{
    int err = nlmsg_parse(nlh, sizeof(struct ndmsg), tb, NDA_MAX, nullptr);
    if (err < 0)
        return err;
    struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
    if (ndm->ndm_ifindex == 0) {
        pr_info("PF_BRIDGE: %s with invalid ifindex\n", what);
        return -EINVAL;
    }
    struct net_device *dev = __dev_get_by_index(sock_net(skb->sk), ndm->ndm_ifindex);
    if (!dev) {
        pr_info("PF_BRIDGE: %s with unknown ifindex\n", what);
        return -ENODEV;
    }
    if (!tb[NDA_LLADDR] || nla_len(tb[NDA_LLADDR]) != ETH_ALEN) {
        pr_info("PF_BRIDGE: %s with invalid address\n", what);
        return -EINVAL;
    }
    *devp = dev;
    return 0;
}

// SETLINK and DELLINK of family 7 differ only in the operation they call.
using bridge_op = int (*)(struct net_device *dev, struct nlmsghdr *nlh);

int bridge_port_request(struct sk_buff *skb, struct nlmsghdr *nlh, bridge_op net_device_ops::*op)
{
    if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg))
        return -EINVAL;
    struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    if (ifm->ifi_family != AF_BRIDGE)
        return -EPFNOSUPPORT;
    struct net_device *dev = __dev_get_by_index(sock_net(skb->sk), ifm->ifi_index);
    if (!dev) {
        pr_info("PF_BRIDGE: RTM_SETLINK with unknown ifindex\n");
        return -ENODEV;
    }

    u16 flags = 0;
    struct nlattr *flags_attr = nullptr;
    struct nlattr *br_spec = nlmsg_find_attr(nlh, sizeof(struct ifinfomsg), IFLA_AF_SPEC);
    if (br_spec) {
        struct nlattr *attr;
        int rem;
        nla_for_each_nested(attr, br_spec, rem) {
            if (nla_type(attr) == IFLA_BRIDGE_FLAGS) {
                // Shorter than its value: there is no value to read.
                if (nla_len(attr) < (int)sizeof(u16))
                    return -EINVAL;
                flags_attr = attr;
                flags = nla_get_u16(attr);
                break;
            }
        }
    }
    const u16 oflags = flags;

    int err = 0;
    if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
        struct net_device *br_dev = netdev_master_upper_dev_get(dev);
        if (!br_dev || !(br_dev->netdev_ops->*op))
            return -EOPNOTSUPP;
        err = (br_dev->netdev_ops->*op)(dev, nlh);
        if (err)
            return err;
        flags &= (u16)~BRIDGE_FLAGS_MASTER;
    }
    if (flags & BRIDGE_FLAGS_SELF) {
        if (!(dev->netdev_ops->*op))
            err = -EOPNOTSUPP;
        else
            err = (dev->netdev_ops->*op)(dev, nlh);
        if (!err)
            flags &= (u16)~BRIDGE_FLAGS_SELF;
    }
    // What is left undone, for whoever reads the request after us.
    if (flags_attr)
        __builtin_memcpy(nla_data(flags_attr), &flags, sizeof(flags));
    if (!err)
        err = rtnl_bridge_notify(dev, oflags);
    return err;
}

// Adding and deleting an entry differ only in the operation and its
// default: the port's master bridge takes the request when it names the
// master or nobody, then the device itself (or the default) when it names
// the device.  `extra` is what the operation takes after the address.
template <typename Op, typename... Extra>
int fdb_change(Op net_device_ops::*op, Op dflt, int event, struct ndmsg *ndm, struct nlattr **tb,
               struct net_device *dev, const unsigned char *addr, Extra... extra)
{
    int err = -EOPNOTSUPP;
    if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && (dev->priv_flags & IFF_BRIDGE_PORT)) {
        struct net_device *br_dev = netdev_master_upper_dev_get(dev);
        if (!br_dev || !(br_dev->netdev_ops->*op))
            return -EOPNOTSUPP;
        err = (br_dev->netdev_ops->*op)(ndm, tb, dev, addr, extra...);
        if (err)
            return err;
        ndm->ndm_flags &= (u8)~NTF_MASTER;
    }

    if (ndm->ndm_flags & NTF_SELF) {
        Op self = dev->netdev_ops->*op ? dev->netdev_ops->*op : dflt;
        err = self(ndm, tb, dev, addr, extra...);
        if (!err) {
            rtnl_fdb_notify(dev, addr, event);
            ndm->ndm_flags &= (u8)~NTF_SELF;
        }
    }
    return err;
}

} // namespace

extern "C" {

int rtnl_fdb_add(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct nlattr *tb[NDA_MAX + 1];
    struct net_device *dev;
    int err = fdb_request(skb, nlh, "RTM_NEWNEIGH", tb, &dev);
    if (err)
        return err;
    struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
    const unsigned char *addr = (const unsigned char *)nla_data(tb[NDA_LLADDR]);
    return fdb_change(&net_device_ops::ndo_fdb_add, ndo_dflt_fdb_add, RTM_NEWNEIGH, ndm, tb, dev, addr,
                      nlh->nlmsg_flags);
}

int rtnl_fdb_del(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    // Stricter than the request path's check: the initial namespace's
    // administrator only.
    if (!netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    struct nlattr *tb[NDA_MAX + 1];
    struct net_device *dev;
    int err = fdb_request(skb, nlh, "RTM_DELNEIGH", tb, &dev);
    if (err)
        return err;
    struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
    const unsigned char *addr = (const unsigned char *)nla_data(tb[NDA_LLADDR]);
    return fdb_change(&net_device_ops::ndo_fdb_del, ndo_dflt_fdb_del, RTM_DELNEIGH, ndm, tb, dev, addr);
}

// One running entry index across every device, masters' entries first,
// so that a part resumes where the previous one stopped.
int rtnl_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    int idx = 0;
    rcu_read_lock();
    struct net_device *dev;
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
        if (dev->priv_flags & IFF_BRIDGE_PORT) {
            struct net_device *br_dev = netdev_master_upper_dev_get_rcu(dev);
            if (br_dev && br_dev->netdev_ops->ndo_fdb_dump)
                idx = br_dev->netdev_ops->ndo_fdb_dump(skb, cb, dev, idx);
        }
        if (dev->netdev_ops->ndo_fdb_dump)
            idx = dev->netdev_ops->ndo_fdb_dump(skb, cb, dev, idx);
        else
            idx = ndo_dflt_fdb_dump(skb, cb, dev, idx);
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return (int)skb->len;
}

int rtnl_bridge_getlink(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    u32 portid = NETLINK_CB(cb->skb).portid;
    u32 seq = cb->nlh->nlmsg_seq;
    u32 filter_mask = 0;
    struct nlattr *extfilt = nlmsg_find_attr(cb->nlh, sizeof(struct ifinfomsg), IFLA_EXT_MASK);
    if (extfilt && nla_len(extfilt) >= (int)sizeof(u32))
        filter_mask = nla_get_u32(extfilt);

    int idx = 0;
    rcu_read_lock();
    struct net_device *dev;
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
        struct net_device *br_dev = netdev_master_upper_dev_get_rcu(dev);
        if (br_dev && br_dev->netdev_ops->ndo_bridge_getlink) {
            if (idx >= cb->args[0] && br_dev->netdev_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask) < 0)
                break;
            idx++;
        }
        if (dev->netdev_ops->ndo_bridge_getlink) {
            if (idx >= cb->args[0] && dev->netdev_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask) < 0)
                break;
            idx++;
        }
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return (int)skb->len;
}

int rtnl_bridge_setlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    return bridge_port_request(skb, nlh, &net_device_ops::ndo_bridge_setlink);
}

int rtnl_bridge_dellink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    return bridge_port_request(skb, nlh, &net_device_ops::ndo_bridge_dellink);
}


int ndo_dflt_fdb_add(struct ndmsg *ndm, struct nlattr **, struct net_device *dev, const unsigned char *addr,
                     u16 flags)
{
    // The address lists hold addresses, not learnt or ageing entries.
    if (ndm->ndm_state && !(ndm->ndm_state & NUD_PERMANENT)) {
        pr_info("%s: FDB only supports static addresses\n", dev->name);
        return -EINVAL;
    }
    int err = fdb_uses_uc_list(addr) ? dev_uc_add_excl(dev, addr) : dev_mc_add_excl(dev, addr);
    if (err == -EEXIST && !(flags & NLM_F_EXCL))
        err = 0;
    return err;
}

int ndo_dflt_fdb_del(struct ndmsg *ndm, struct nlattr **, struct net_device *dev, const unsigned char *addr)
{
    if (!(ndm->ndm_state & NUD_PERMANENT)) {
        pr_info("%s: FDB only supports static addresses\n", dev->name);
        return -EINVAL;
    }
    return fdb_uses_uc_list(addr) ? dev_uc_del(dev, addr) : dev_mc_del(dev, addr);
}

int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev, int idx)
{
    spin_lock_bh(&dev->addr_list_lock);
    if (!fdb_dump_list(skb, cb, dev, &idx, &dev->uc))
        fdb_dump_list(skb, cb, dev, &idx, &dev->mc);
    spin_unlock_bh(&dev->addr_list_lock);
    return idx;
}

void rtnl_fdb_notify(struct net_device *dev, const unsigned char *addr, int type)
{
    struct net *net = dev_net(dev);
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(FDB_MSG_PAYLOAD, GFP_ATOMIC_CTX);
    if (skb) {
        err = fdb_fill(skb, dev, addr, 0, 0, type, 0);
        if (err >= 0) {
            rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC_CTX);
            return;
        }
        kfree_skb(skb);
    }
    rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

int ndo_dflt_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u16 mode)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, RTM_NEWLINK, sizeof(struct ifinfomsg), NLM_F_MULTI);
    if (!nlh)
        return -EMSGSIZE;
    struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    ifm->ifi_family = AF_BRIDGE;
    ifm->__ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = 0;

    struct net_device *br_dev = netdev_master_upper_dev_get_rcu(dev);
    u8 operstate = netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u8(skb, IFLA_OPERSTATE, operstate) ||
        (br_dev && nla_put_u32(skb, IFLA_MASTER, (u32)br_dev->ifindex)) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
        (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK, (u32)dev->iflink)))
        goto nla_put_failure;
    {
        struct nlattr *br_afspec = nla_nest_start(skb, IFLA_AF_SPEC);
        if (!br_afspec || nla_put_u16(skb, IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF) ||
            nla_put_u16(skb, IFLA_BRIDGE_MODE, mode))
            goto nla_put_failure;
        nla_nest_end(skb, br_afspec);
    }
    return nlmsg_end(skb, nlh);

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int rtnl_bridge_notify(struct net_device *dev, u16 flags)
{
    struct net *net = dev_net(dev);
    struct net_device *br_dev = netdev_master_upper_dev_get(dev);
    int err = -ENOMEM;
    struct sk_buff *skb = nlmsg_new(BRIDGE_MSG_PAYLOAD, GFP_ATOMIC_CTX);
    if (!skb)
        goto errout;

    if ((!flags || (flags & BRIDGE_FLAGS_MASTER)) && br_dev && br_dev->netdev_ops->ndo_bridge_getlink) {
        err = br_dev->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0);
        if (err < 0)
            goto errout;
    }
    if ((flags & BRIDGE_FLAGS_SELF) && dev->netdev_ops->ndo_bridge_getlink) {
        err = dev->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0);
        if (err < 0)
            goto errout;
    }
    // Sent even when neither wrote anything: the listeners learn that the
    // port changed.
    rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC_CTX);
    return 0;

errout:
    // The message must fit what was allocated for it.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTNLGRP_LINK, err);
    return err;
}

void rtnl_bridge_register_handlers(void)
{
    rtnl_register(AF_BRIDGE, RTM_NEWNEIGH, rtnl_fdb_add, nullptr, nullptr);
    rtnl_register(AF_BRIDGE, RTM_DELNEIGH, rtnl_fdb_del, nullptr, nullptr);
    rtnl_register(AF_BRIDGE, RTM_GETNEIGH, nullptr, rtnl_fdb_dump, nullptr);
    rtnl_register(AF_BRIDGE, RTM_GETLINK, nullptr, rtnl_bridge_getlink, nullptr);
    rtnl_register(AF_BRIDGE, RTM_DELLINK, rtnl_bridge_dellink, nullptr, nullptr);
    rtnl_register(AF_BRIDGE, RTM_SETLINK, rtnl_bridge_setlink, nullptr, nullptr);
}

} // extern "C"
