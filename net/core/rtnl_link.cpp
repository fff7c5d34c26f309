// Link messages: the description of a device (`rtnl_fill_ifinfo`) and its
// size bound, link notifications, and the family-0 handlers that list,
// change, create and delete devices.  Every handler runs under the RTNL;
// dumps walk the device buckets under RCU with the RTNL held by the dump.
//
// Every handler refuses a payload shorter than `ifinfomsg` before reading
// it: a short request would otherwise have its index and flags read from
// past the message.  Per-VF records are checked for their full size before
// the first one is applied, for the same reason.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kmod.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/rtnetlink.h>
#include <tovix/sch_generic.h>
#include <tovix/slab.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "rtnetlink_internal.h"

namespace {

constexpr int MAX_ADDR_LEN = 32;
// The VF number the device's own port settings use.
constexpr int PORT_SELF_VF = -1;
constexpr size_t MODULE_KIND_LEN = 60; // the kind name, at most 59 characters

constexpr policy_table<IFLA_MAX> make_ifla_policy()
{
    policy_table<IFLA_MAX> t;
    t.set(IFLA_IFNAME, NLA_STRING, IFNAMSIZ - 1)
        .set(IFLA_ADDRESS, NLA_BINARY, MAX_ADDR_LEN)
        .set(IFLA_BROADCAST, NLA_BINARY, MAX_ADDR_LEN)
        .set(IFLA_MAP, NLA_UNSPEC, 28) // rtnl_link_ifmap as i386 lays it out
        .set(IFLA_MTU, NLA_U32)
        .set(IFLA_LINK, NLA_U32)
        .set(IFLA_MASTER, NLA_U32)
        .set(IFLA_CARRIER, NLA_U8)
        .set(IFLA_TXQLEN, NLA_U32)
        .set(IFLA_WEIGHT, NLA_U32)
        .set(IFLA_OPERSTATE, NLA_U8)
        .set(IFLA_LINKMODE, NLA_U8)
        .set(IFLA_LINKINFO, NLA_NESTED)
        .set(IFLA_NET_NS_PID, NLA_U32)
        .set(IFLA_NET_NS_FD, NLA_U32)
        .set(IFLA_IFALIAS, NLA_STRING, IFALIASZ - 1)
        .set(IFLA_VFINFO_LIST, NLA_NESTED)
        .set(IFLA_VF_PORTS, NLA_NESTED)
        .set(IFLA_PORT_SELF, NLA_NESTED)
        .set(IFLA_AF_SPEC, NLA_NESTED)
        .set(IFLA_EXT_MASK, NLA_U32)
        .set(IFLA_PROMISCUITY, NLA_U32)
        .set(IFLA_NUM_TX_QUEUES, NLA_U32)
        .set(IFLA_NUM_RX_QUEUES, NLA_U32)
        .set(IFLA_PHYS_PORT_ID, NLA_BINARY, MAX_PHYS_PORT_ID_LEN)
        .set(IFLA_CARRIER_CHANGES, NLA_U32)
        .set(IFLA_GROUP, NLA_U32);
    return t;
}
constinit const policy_table<IFLA_MAX> ifla_policy = make_ifla_policy();

constexpr policy_table<IFLA_INFO_MAX> make_ifla_info_policy()
{
    policy_table<IFLA_INFO_MAX> t;
    t.set(IFLA_INFO_KIND, NLA_STRING)
        .set(IFLA_INFO_DATA, NLA_NESTED)
        .set(IFLA_INFO_SLAVE_KIND, NLA_STRING)
        .set(IFLA_INFO_SLAVE_DATA, NLA_NESTED);
    return t;
}
constinit const policy_table<IFLA_INFO_MAX> ifla_info_policy = make_ifla_info_policy();

constexpr policy_table<IFLA_PORT_MAX> make_ifla_port_policy()
{
    policy_table<IFLA_PORT_MAX> t;
    t.set(IFLA_PORT_VF, NLA_U32)
        .set(IFLA_PORT_PROFILE, NLA_STRING, PORT_PROFILE_MAX)
        .set(IFLA_PORT_VSI_TYPE, NLA_BINARY, 8)
        .set(IFLA_PORT_INSTANCE_UUID, NLA_BINARY, PORT_UUID_MAX)
        .set(IFLA_PORT_HOST_UUID, NLA_STRING, PORT_UUID_MAX)
        .set(IFLA_PORT_REQUEST, NLA_U8)
        .set(IFLA_PORT_RESPONSE, NLA_U16);
    return t;
}
constinit const policy_table<IFLA_PORT_MAX> ifla_port_policy = make_ifla_port_policy();

// The size of an attribute of `payload` bytes, header and padding included.
constexpr size_t attr_size(size_t payload) { return NLA_ALIGN(NLA_HDRLEN + payload); }

int dev_num_vf(struct net_device *dev)
{
    struct device *parent = dev->dev.parent;
    if (parent && parent->bus == &pci_bus_type)
        return pci_num_vf(to_pci_dev(parent));
    return 0;
}

size_t rtnl_vfinfo_size(struct net_device *dev, u32 ext_filter_mask)
{
    if (!dev->dev.parent || !(ext_filter_mask & RTEXT_FILTER_VF))
        return 0;
    size_t per_vf = attr_size(0) + attr_size(sizeof(struct ifla_vf_mac)) + attr_size(sizeof(struct ifla_vf_vlan)) +
                    attr_size(sizeof(struct ifla_vf_spoofchk)) + attr_size(sizeof(struct ifla_vf_rate)) +
                    attr_size(sizeof(struct ifla_vf_tx_rate)) + attr_size(sizeof(struct ifla_vf_link_state));
    return attr_size(0) + (size_t)dev_num_vf(dev) * per_vf;
}

size_t rtnl_port_size(struct net_device *dev, u32 ext_filter_mask)
{
    size_t port = attr_size(0) + attr_size(4) + attr_size(PORT_PROFILE_MAX) + attr_size(8) +
                  attr_size(PORT_UUID_MAX) + attr_size(PORT_UUID_MAX) + attr_size(1) + attr_size(2);
    if (!dev->netdev_ops->ndo_get_vf_port || !dev->dev.parent || !(ext_filter_mask & RTEXT_FILTER_VF))
        return 0;
    int vfs = dev_num_vf(dev);
    if (vfs)
        return attr_size(0) + (size_t)vfs * port + port;
    return port;
}

size_t rtnl_link_get_size(const struct net_device *dev)
{
    const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
    if (!ops)
        return 0;
    size_t size = attr_size(strlen(ops->kind) + 1);
    if (ops->get_size)
        size += attr_size(0) + ops->get_size(dev);
    if (ops->get_xstats_size)
        size += attr_size(ops->get_xstats_size(dev));
    return size;
}

size_t rtnl_link_get_slave_info_size(const struct net_device *dev)
{
    struct net_device *master_dev = netdev_master_upper_dev_get((struct net_device *)dev);
    if (!master_dev)
        return 0;
    const struct rtnl_link_ops *ops = master_dev->rtnl_link_ops;
    if (!ops)
        return 0;
    size_t size = attr_size(strlen(ops->kind) + 1);
    if (ops->get_slave_size)
        size += attr_size(0) + ops->get_slave_size(master_dev, dev);
    return size;
}

size_t rtnl_af_size(const struct net_device *dev)
{
    size_t size = attr_size(0);
    const struct rtnl_af_ops *ops;
    list_for_each_entry(ops, rtnl_af_ops_head(), list)
        if (ops->get_link_af_size)
            size += attr_size(0) + ops->get_link_af_size(dev);
    return size;
}

} // namespace

extern "C" size_t if_nlmsg_size(const struct net_device *cdev, u32 ext_filter_mask)
{
    struct net_device *dev = (struct net_device *)cdev;
    size_t size = NLMSG_ALIGN(sizeof(struct ifinfomsg)) + attr_size(IFNAMSIZ) + attr_size(IFALIASZ) +
                  attr_size(IFNAMSIZ) /* qdisc */ + attr_size(sizeof(struct rtnl_link_ifmap)) +
                  attr_size(sizeof(struct rtnl_link_stats)) + attr_size(sizeof(struct rtnl_link_stats64)) +
                  2 * attr_size(MAX_ADDR_LEN) +
                  // txqlen, weight, mtu, link, master, carrier changes,
                  // promiscuity, both queue counts, group
                  10 * attr_size(4) +
                  // operstate, link mode, carrier
                  3 * attr_size(1) + attr_size(MAX_PHYS_PORT_ID_LEN);
    if (ext_filter_mask & RTEXT_FILTER_VF)
        size += attr_size(4); // IFLA_NUM_VF
    size += rtnl_vfinfo_size(dev, ext_filter_mask) + rtnl_port_size(dev, ext_filter_mask);
    if (dev->rtnl_link_ops || netdev_master_upper_dev_get(dev)) {
        size_t kind = rtnl_link_get_size(dev) + rtnl_link_get_slave_info_size(dev);
        if (kind)
            size += attr_size(0) + kind;
    }
    return size + rtnl_af_size(dev);
}

namespace {

// ---- Filling a link message.

int rtnl_vf_ports_fill(struct sk_buff *skb, struct net_device *dev)
{
    struct nlattr *vf_ports = nla_nest_start(skb, IFLA_VF_PORTS);
    if (!vf_ports)
        return -EMSGSIZE;
    for (int vf = 0; vf < dev_num_vf(dev); vf++) {
        struct nlattr *vf_port = nla_nest_start(skb, IFLA_VF_PORT);
        if (!vf_port)
            goto nla_put_failure;
        if (nla_put_u32(skb, IFLA_PORT_VF, (u32)vf))
            goto nla_put_failure;
        {
            int err = dev->netdev_ops->ndo_get_vf_port(dev, vf, skb);
            if (err == -EMSGSIZE)
                goto nla_put_failure;
            if (err) {
                nla_nest_cancel(skb, vf_port);
                continue;
            }
        }
        nla_nest_end(skb, vf_port);
    }
    nla_nest_end(skb, vf_ports);
    return 0;

nla_put_failure:
    nla_nest_cancel(skb, vf_ports);
    return -EMSGSIZE;
}

int rtnl_port_self_fill(struct sk_buff *skb, struct net_device *dev)
{
    struct nlattr *port_self = nla_nest_start(skb, IFLA_PORT_SELF);
    if (!port_self)
        return -EMSGSIZE;
    int err = dev->netdev_ops->ndo_get_vf_port(dev, PORT_SELF_VF, skb);
    if (err) {
        nla_nest_cancel(skb, port_self);
        return err == -EMSGSIZE ? err : 0;
    }
    nla_nest_end(skb, port_self);
    return 0;
}

int rtnl_port_fill(struct sk_buff *skb, struct net_device *dev, u32 ext_filter_mask)
{
    if (!dev->netdev_ops->ndo_get_vf_port || !dev->dev.parent || !(ext_filter_mask & RTEXT_FILTER_VF))
        return 0;
    int err = rtnl_port_self_fill(skb, dev);
    if (err)
        return err;
    if (dev_num_vf(dev)) {
        err = rtnl_vf_ports_fill(skb, dev);
        if (err)
            return err;
    }
    return 0;
}

int rtnl_link_info_fill(struct sk_buff *skb, const struct net_device *dev)
{
    const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
    if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind) < 0)
        return -EMSGSIZE;
    if (ops->fill_xstats) {
        int err = ops->fill_xstats(skb, dev);
        if (err < 0)
            return err;
    }
    if (ops->fill_info) {
        struct nlattr *data = nla_nest_start(skb, IFLA_INFO_DATA);
        if (!data)
            return -EMSGSIZE;
        int err = ops->fill_info(skb, dev);
        if (err < 0) {
            nla_nest_cancel(skb, data);
            return err;
        }
        nla_nest_end(skb, data);
    }
    return 0;
}

int rtnl_link_slave_info_fill(struct sk_buff *skb, const struct net_device *dev)
{
    struct net_device *master_dev = netdev_master_upper_dev_get((struct net_device *)dev);
    if (!master_dev)
        return 0;
    const struct rtnl_link_ops *ops = master_dev->rtnl_link_ops;
    if (!ops)
        return 0;
    if (nla_put_string(skb, IFLA_INFO_SLAVE_KIND, ops->kind) < 0)
        return -EMSGSIZE;
    if (ops->fill_slave_info) {
        struct nlattr *data = nla_nest_start(skb, IFLA_INFO_SLAVE_DATA);
        if (!data)
            return -EMSGSIZE;
        int err = ops->fill_slave_info(skb, master_dev, dev);
        if (err < 0) {
            nla_nest_cancel(skb, data);
            return err;
        }
        nla_nest_end(skb, data);
    }
    return 0;
}

int rtnl_link_fill(struct sk_buff *skb, const struct net_device *dev)
{
    struct nlattr *linkinfo = nla_nest_start(skb, IFLA_LINKINFO);
    if (!linkinfo)
        return -EMSGSIZE;
    int err = 0;
    if (dev->rtnl_link_ops)
        err = rtnl_link_info_fill(skb, dev);
    if (!err)
        err = rtnl_link_slave_info_fill(skb, dev);
    if (err < 0) {
        nla_nest_cancel(skb, linkinfo);
        return err;
    }
    nla_nest_end(skb, linkinfo);
    return 0;
}

void copy_stats32(struct rtnl_link_stats *a, const struct rtnl_link_stats64 *b)
{
    const u64 *src = (const u64 *)b;
    u32 *dst = (u32 *)a;
    for (size_t i = 0; i < sizeof(*a) / sizeof(u32); i++)
        dst[i] = (u32)src[i];
}

int fill_vf_info(struct sk_buff *skb, struct net_device *dev)
{
    int num_vfs = dev_num_vf(dev);
    struct nlattr *vfinfo = nla_nest_start(skb, IFLA_VFINFO_LIST);
    if (!vfinfo)
        return -EMSGSIZE;
    for (int i = 0; i < num_vfs; i++) {
        struct ifla_vf_info ivi;
        memset(ivi.mac, 0, sizeof(ivi.mac));
        ivi.spoofchk = (u32)-1;
        ivi.linkstate = 0;
        if (dev->netdev_ops->ndo_get_vf_config(dev, i, &ivi))
            break;
        struct ifla_vf_mac vf_mac = {};
        struct ifla_vf_vlan vf_vlan = {};
        struct ifla_vf_rate vf_rate = {};
        struct ifla_vf_tx_rate vf_tx_rate = {};
        struct ifla_vf_spoofchk vf_spoofchk = {};
        struct ifla_vf_link_state vf_linkstate = {};
        vf_mac.vf = vf_vlan.vf = vf_rate.vf = vf_tx_rate.vf = vf_spoofchk.vf = vf_linkstate.vf = ivi.vf;
        memcpy(vf_mac.mac, ivi.mac, sizeof(ivi.mac));
        vf_vlan.vlan = ivi.vlan;
        vf_vlan.qos = ivi.qos;
        vf_tx_rate.rate = ivi.max_tx_rate;
        vf_rate.min_tx_rate = ivi.min_tx_rate;
        vf_rate.max_tx_rate = ivi.max_tx_rate;
        vf_spoofchk.setting = ivi.spoofchk;
        vf_linkstate.link_state = ivi.linkstate;
        struct nlattr *vf = nla_nest_start(skb, IFLA_VF_INFO);
        if (!vf) {
            nla_nest_cancel(skb, vfinfo);
            return -EMSGSIZE;
        }
        if (nla_put(skb, IFLA_VF_MAC, sizeof(vf_mac), &vf_mac) ||
            nla_put(skb, IFLA_VF_VLAN, sizeof(vf_vlan), &vf_vlan) ||
            nla_put(skb, IFLA_VF_RATE, sizeof(vf_rate), &vf_rate) ||
            nla_put(skb, IFLA_VF_TX_RATE, sizeof(vf_tx_rate), &vf_tx_rate) ||
            nla_put(skb, IFLA_VF_SPOOFCHK, sizeof(vf_spoofchk), &vf_spoofchk) ||
            nla_put(skb, IFLA_VF_LINK_STATE, sizeof(vf_linkstate), &vf_linkstate))
            return -EMSGSIZE;
        nla_nest_end(skb, vf);
    }
    nla_nest_end(skb, vfinfo);
    return 0;
}

} // namespace

extern "C" int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq,
                                u32 change, unsigned int flags, u32 ext_filter_mask)
{
    ASSERT_RTNL();
    struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ifinfomsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    ifm->ifi_family = 0;
    ifm->__ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = change;

    struct net_device *upper_dev = netdev_master_upper_dev_get(dev);
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_TXQLEN, (u32)dev->tx_queue_len) ||
        nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN) ||
        nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u32(skb, IFLA_GROUP, (u32)dev->group) || nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
        nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
        nla_put_u32(skb, IFLA_NUM_RX_QUEUES, dev->num_rx_queues) ||
        (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK, (u32)dev->iflink)) ||
        (upper_dev && nla_put_u32(skb, IFLA_MASTER, (u32)upper_dev->ifindex)) ||
        nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)) ||
        (dev->qdisc && nla_put_string(skb, IFLA_QDISC, dev->qdisc->ops->id)) ||
        (dev->ifalias && nla_put_string(skb, IFLA_IFALIAS, dev->ifalias)) ||
        nla_put_u32(skb, IFLA_CARRIER_CHANGES, (u32)atomic_read(&dev->carrier_changes)))
        goto nla_put_failure;

    {
        struct rtnl_link_ifmap map = {};
        map.mem_start = dev->mem_start;
        map.mem_end = dev->mem_end;
        map.base_addr = dev->base_addr;
        map.irq = (u16)dev->irq;
        map.dma = dev->dma;
        map.port = dev->if_port;
        if (nla_put(skb, IFLA_MAP, sizeof(map), &map))
            goto nla_put_failure;
    }

    if (dev->addr_len) {
        if (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
            nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast))
            goto nla_put_failure;
    }

    {
        struct netdev_phys_port_id ppid;
        if (!dev_get_phys_port_id(dev, &ppid) && nla_put(skb, IFLA_PHYS_PORT_ID, ppid.id_len, ppid.id))
            goto nla_put_failure;
    }

    {
        struct nlattr *attr = nla_reserve(skb, IFLA_STATS, sizeof(struct rtnl_link_stats));
        if (!attr)
            goto nla_put_failure;
        struct rtnl_link_stats64 temp;
        const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);
        struct rtnl_link_stats s32;
        copy_stats32(&s32, stats);
        memcpy(nla_data(attr), &s32, sizeof(s32));
        attr = nla_reserve(skb, IFLA_STATS64, sizeof(struct rtnl_link_stats64));
        if (!attr)
            goto nla_put_failure;
        memcpy(nla_data(attr), stats, sizeof(*stats));
    }

    if (dev->dev.parent && (ext_filter_mask & RTEXT_FILTER_VF)) {
        if (nla_put_u32(skb, IFLA_NUM_VF, (u32)dev_num_vf(dev)))
            goto nla_put_failure;
        if (dev->netdev_ops->ndo_get_vf_config && fill_vf_info(skb, dev))
            goto nla_put_failure;
    }

    if (rtnl_port_fill(skb, dev, ext_filter_mask))
        goto nla_put_failure;

    if (dev->rtnl_link_ops || (upper_dev && upper_dev->rtnl_link_ops)) {
        if (rtnl_link_fill(skb, dev) < 0)
            goto nla_put_failure;
    }

    {
        struct nlattr *af_spec = nla_nest_start(skb, IFLA_AF_SPEC);
        if (!af_spec)
            goto nla_put_failure;
        const struct rtnl_af_ops *af_ops;
        list_for_each_entry(af_ops, rtnl_af_ops_head(), list) {
            if (!af_ops->fill_link_af)
                continue;
            struct nlattr *af = nla_nest_start(skb, af_ops->family);
            if (!af)
                goto nla_put_failure;
            int err = af_ops->fill_link_af(skb, dev);
            // No data for this family: leave its nest out.
            if (err == -ENODATA)
                nla_nest_cancel(skb, af);
            else if (err < 0)
                goto nla_put_failure;
            else
                nla_nest_end(skb, af);
        }
        nla_nest_end(skb, af_spec);
    }

    return nlmsg_end(skb, nlh);

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

extern "C" void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags)
{
    struct net *net = dev_net(dev);
    // A namespace whose routing socket is not there yet (or no more) has
    // no listener to tell.
    if (!net->rtnl)
        return;
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(if_nlmsg_size(dev, 0), flags);
    if (!skb)
        goto errout;
    err = rtnl_fill_ifinfo(skb, dev, type, 0, 0, change, 0, 0);
    if (err < 0) {
        // The size bound was too small.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, flags);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_LINK, err);
}

namespace {

// ---- Requests.

struct net_device *link_lookup(struct net *net, const struct ifinfomsg *ifm, const char *ifname)
{
    if (ifm->ifi_index > 0)
        return __dev_get_by_index(net, ifm->ifi_index);
    if (ifname[0])
        return __dev_get_by_name(net, ifname);
    return nullptr;
}

int link_parse(struct nlmsghdr *nlh, struct nlattr **tb, char *ifname)
{
    // Nothing of the header is read before its whole length is there.
    if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg))
        return -EINVAL;
    int err = nlmsg_parse(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy.p);
    if (err < 0)
        return err;
    if (tb[IFLA_IFNAME])
        nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    else
        ifname[0] = '\0';
    return 0;
}

// The request's existing device, by index or else by name; a request
// that names neither is malformed.
int link_request_device(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **tb, char *ifname,
                        struct net_device **devp)
{
    int err = link_parse(nlh, tb, ifname);
    if (err < 0)
        return err;
    struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    if (ifm->ifi_index <= 0 && !ifname[0])
        return -EINVAL;
    *devp = link_lookup(sock_net(skb->sk), ifm, ifname);
    return *devp ? 0 : -ENODEV;
}

int validate_linkmsg(struct net_device *dev, struct nlattr *tb[])
{
    if (dev) {
        if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
            return -EINVAL;
        if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
            return -EINVAL;
    }
    if (tb[IFLA_AF_SPEC]) {
        struct nlattr *af;
        int rem;
        nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
            const struct rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af));
            if (!af_ops)
                return -EAFNOSUPPORT;
            if (!af_ops->set_link_af)
                return -EOPNOTSUPP;
            if (af_ops->validate_link_af) {
                int err = af_ops->validate_link_af(dev, af);
                if (err < 0)
                    return err;
            }
        }
    }
    return 0;
}

// The least payload of each VF record type; 0 for a type that has none.
size_t vf_record_size(int type)
{
    switch (type) {
    case IFLA_VF_MAC:
        return sizeof(struct ifla_vf_mac);
    case IFLA_VF_VLAN:
        return sizeof(struct ifla_vf_vlan);
    case IFLA_VF_TX_RATE:
        return sizeof(struct ifla_vf_tx_rate);
    case IFLA_VF_RATE:
        return sizeof(struct ifla_vf_rate);
    case IFLA_VF_SPOOFCHK:
        return sizeof(struct ifla_vf_spoofchk);
    case IFLA_VF_LINK_STATE:
        return sizeof(struct ifla_vf_link_state);
    default:
        return 0;
    }
}

int do_setvfinfo(struct net_device *dev, struct nlattr *attr)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    struct nlattr *vf;
    int rem, err = -EINVAL;

    // Every record is read as its whole structure: check them all before
    // the first one is applied.
    nla_for_each_nested(vf, attr, rem) {
        size_t need = vf_record_size(nla_type(vf));
        if (need && (size_t)nla_len(vf) < need)
            return -EINVAL;
    }

    nla_for_each_nested(vf, attr, rem) {
        switch (nla_type(vf)) {
        case IFLA_VF_MAC: {
            struct ifla_vf_mac ivm;
            memcpy(&ivm, nla_data(vf), sizeof(ivm));
            err = ops->ndo_set_vf_mac ? ops->ndo_set_vf_mac(dev, (int)ivm.vf, ivm.mac) : -EOPNOTSUPP;
            break;
        }
        case IFLA_VF_VLAN: {
            struct ifla_vf_vlan ivv;
            memcpy(&ivv, nla_data(vf), sizeof(ivv));
            err = ops->ndo_set_vf_vlan ? ops->ndo_set_vf_vlan(dev, (int)ivv.vf, (u16)ivv.vlan, (u8)ivv.qos)
                                       : -EOPNOTSUPP;
            break;
        }
        case IFLA_VF_TX_RATE: {
            struct ifla_vf_tx_rate ivt;
            memcpy(&ivt, nla_data(vf), sizeof(ivt));
            err = -EOPNOTSUPP;
            if (ops->ndo_get_vf_config && ops->ndo_set_vf_rate) {
                struct ifla_vf_info ivf = {};
                err = ops->ndo_get_vf_config(dev, (int)ivt.vf, &ivf);
                if (!err)
                    err = ops->ndo_set_vf_rate(dev, (int)ivt.vf, (int)ivf.min_tx_rate, (int)ivt.rate);
            }
            break;
        }
        case IFLA_VF_RATE: {
            struct ifla_vf_rate ivr;
            memcpy(&ivr, nla_data(vf), sizeof(ivr));
            err = ops->ndo_set_vf_rate ? ops->ndo_set_vf_rate(dev, (int)ivr.vf, (int)ivr.min_tx_rate,
                                                              (int)ivr.max_tx_rate)
                                       : -EOPNOTSUPP;
            break;
        }
        case IFLA_VF_SPOOFCHK: {
            struct ifla_vf_spoofchk ivs;
            memcpy(&ivs, nla_data(vf), sizeof(ivs));
            err = ops->ndo_set_vf_spoofchk ? ops->ndo_set_vf_spoofchk(dev, (int)ivs.vf, ivs.setting != 0)
                                           : -EOPNOTSUPP;
            break;
        }
        case IFLA_VF_LINK_STATE: {
            struct ifla_vf_link_state ivl;
            memcpy(&ivl, nla_data(vf), sizeof(ivl));
            err = ops->ndo_set_vf_link_state ? ops->ndo_set_vf_link_state(dev, (int)ivl.vf, (int)ivl.link_state)
                                             : -EOPNOTSUPP;
            break;
        }
        default:
            err = -EINVAL;
            break;
        }
        if (err)
            break;
    }
    return err;
}

int do_set_master(struct net_device *dev, int ifindex)
{
    struct net_device *upper_dev = netdev_master_upper_dev_get(dev);
    if (upper_dev) {
        if (upper_dev->ifindex == ifindex)
            return 0;
        const struct net_device_ops *ops = upper_dev->netdev_ops;
        if (!ops->ndo_del_slave)
            return -EOPNOTSUPP;
        int err = ops->ndo_del_slave(upper_dev, dev);
        if (err)
            return err;
    }
    if (ifindex) {
        upper_dev = __dev_get_by_index(dev_net(dev), ifindex);
        if (!upper_dev)
            return -EINVAL;
        const struct net_device_ops *ops = upper_dev->netdev_ops;
        if (!ops->ndo_add_slave)
            return -EOPNOTSUPP;
        int err = ops->ndo_add_slave(upper_dev, dev);
        if (err)
            return err;
    }
    return 0;
}

void set_operstate(struct net_device *dev, unsigned char transition)
{
    unsigned char operstate = dev->operstate;
    switch (transition) {
    case IF_OPER_UP:
        if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) && !netif_dormant(dev))
            operstate = IF_OPER_UP;
        break;
    case IF_OPER_DORMANT:
        if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN)
            operstate = IF_OPER_DORMANT;
        break;
    }
    if (dev->operstate != operstate) {
        write_lock_bh(&dev_base_lock);
        dev->operstate = operstate;
        write_unlock_bh(&dev_base_lock);
        netdev_state_change(dev);
    }
}

unsigned int rtnl_dev_get_flags(const struct net_device *dev)
{
    return (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
}

unsigned int rtnl_dev_combine_flags(const struct net_device *dev, const struct ifinfomsg *ifm)
{
    unsigned int flags = ifm->ifi_flags;
    if (ifm->ifi_change)
        flags = (flags & ifm->ifi_change) | (rtnl_dev_get_flags(dev) & ~ifm->ifi_change);
    return flags;
}

int do_setlink(const struct sk_buff *skb, struct net_device *dev, struct ifinfomsg *ifm, struct nlattr **tb,
               const char *ifname, int modified)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    int err;

    if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
        struct net *net = rtnl_link_get_net(dev_net(dev), tb);
        if (IS_ERR(net)) {
            err = (int)PTR_ERR(net);
            goto errout;
        }
        if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) {
            put_net(net);
            err = -EPERM;
            goto errout;
        }
        err = dev_change_net_namespace(dev, net, ifname);
        put_net(net);
        if (err)
            goto errout;
        modified = 1;
    }

    if (tb[IFLA_MAP]) {
        if (!ops->ndo_set_config) {
            err = -EOPNOTSUPP;
            goto errout;
        }
        if (!netif_device_present(dev)) {
            err = -ENODEV;
            goto errout;
        }
        struct rtnl_link_ifmap u_map;
        memcpy(&u_map, nla_data(tb[IFLA_MAP]), sizeof(u_map));
        struct ifmap k_map = {};
        k_map.mem_start = (unsigned long)u_map.mem_start;
        k_map.mem_end = (unsigned long)u_map.mem_end;
        k_map.base_addr = (unsigned short)u_map.base_addr;
        k_map.irq = (unsigned char)u_map.irq;
        k_map.dma = u_map.dma;
        k_map.port = u_map.port;
        err = ops->ndo_set_config(dev, &k_map);
        if (err < 0)
            goto errout;
        modified = 1;
    }

    if (tb[IFLA_ADDRESS]) {
        size_t len = sizeof(struct sockaddr);
        if (len < offsetof(struct sockaddr, sa_data) + dev->addr_len)
            len = offsetof(struct sockaddr, sa_data) + dev->addr_len;
        struct sockaddr *sa = (struct sockaddr *)kzalloc(len, GFP_KERNEL_CTX);
        if (!sa) {
            err = -ENOMEM;
            goto errout;
        }
        sa->sa_family = dev->type;
        memcpy(sa->sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
        err = dev_set_mac_address(dev, sa);
        kfree(sa);
        if (err)
            goto errout;
        modified = 1;
    }

    if (tb[IFLA_MTU]) {
        err = dev_set_mtu(dev, (int)nla_get_u32(tb[IFLA_MTU]));
        if (err < 0)
            goto errout;
        modified = 1;
    }

    if (tb[IFLA_GROUP]) {
        dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
        modified = 1;
    }

    // A device chosen by index may be renamed; one chosen by name keeps it.
    if (ifm->ifi_index > 0 && ifname && ifname[0]) {
        err = dev_change_name(dev, ifname);
        if (err < 0)
            goto errout;
        modified = 1;
    }

    if (tb[IFLA_IFALIAS]) {
        err = dev_set_alias(dev, (const char *)nla_data(tb[IFLA_IFALIAS]), (size_t)nla_len(tb[IFLA_IFALIAS]));
        if (err < 0)
            goto errout;
        modified = 1;
    }

    if (tb[IFLA_BROADCAST]) {
        nla_memcpy(dev->broadcast, tb[IFLA_BROADCAST], dev->addr_len);
        call_netdevice_notifiers(NETDEV_EVT_CHANGEADDR, dev);
    }

    if (ifm->ifi_flags || ifm->ifi_change) {
        err = dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
        if (err < 0)
            goto errout;
    }

    if (tb[IFLA_MASTER]) {
        err = do_set_master(dev, (int)nla_get_u32(tb[IFLA_MASTER]));
        if (err)
            goto errout;
        modified = 1;
    }

    if (tb[IFLA_CARRIER]) {
        err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]));
        if (err)
            goto errout;
        modified = 1;
    }

    if (tb[IFLA_TXQLEN])
        dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);

    if (tb[IFLA_OPERSTATE])
        set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));

    if (tb[IFLA_LINKMODE]) {
        write_lock_bh(&dev_base_lock);
        dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
        write_unlock_bh(&dev_base_lock);
    }

    if (tb[IFLA_VFINFO_LIST]) {
        struct nlattr *attr;
        int rem;
        nla_for_each_nested(attr, tb[IFLA_VFINFO_LIST], rem) {
            if (nla_type(attr) != IFLA_VF_INFO) {
                err = -EINVAL;
                goto errout;
            }
            err = do_setvfinfo(dev, attr);
            if (err < 0)
                goto errout;
            modified = 1;
        }
    }
    err = 0;

    if (tb[IFLA_VF_PORTS]) {
        err = -EOPNOTSUPP;
        if (!ops->ndo_set_vf_port)
            goto errout;
        struct nlattr *attr;
        int rem;
        nla_for_each_nested(attr, tb[IFLA_VF_PORTS], rem) {
            if (nla_type(attr) != IFLA_VF_PORT)
                continue;
            struct nlattr *port[IFLA_PORT_MAX + 1];
            err = nla_parse_nested(port, IFLA_PORT_MAX, attr, ifla_port_policy.p);
            if (err < 0)
                goto errout;
            if (!port[IFLA_PORT_VF]) {
                err = -EOPNOTSUPP;
                goto errout;
            }
            err = ops->ndo_set_vf_port(dev, (int)nla_get_u32(port[IFLA_PORT_VF]), port);
            if (err < 0)
                goto errout;
            modified = 1;
        }
    }
    err = 0;

    if (tb[IFLA_PORT_SELF]) {
        struct nlattr *port[IFLA_PORT_MAX + 1];
        err = nla_parse_nested(port, IFLA_PORT_MAX, tb[IFLA_PORT_SELF], ifla_port_policy.p);
        if (err < 0)
            goto errout;
        err = -EOPNOTSUPP;
        if (ops->ndo_set_vf_port)
            err = ops->ndo_set_vf_port(dev, PORT_SELF_VF, port);
        if (err < 0)
            goto errout;
        modified = 1;
    }

    if (tb[IFLA_AF_SPEC]) {
        struct nlattr *af;
        int rem;
        nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
            const struct rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af));
            BUG_ON(!af_ops); // validate_linkmsg saw every family
            err = af_ops->set_link_af(dev, af);
            if (err < 0)
                goto errout;
            modified = 1;
        }
    }
    err = 0;

errout:
    if (err < 0 && modified && net_ratelimit())
        pr_warn("A link change request failed with some changes committed already. Interface %s may have been "
                "left with an inconsistent configuration, please check.\n",
                dev->name);
    return err;
}

int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct nlattr *tb[IFLA_MAX + 1];
    char ifname[IFNAMSIZ];
    struct net_device *dev;
    int err = link_request_device(skb, nlh, tb, ifname, &dev);
    if (err < 0)
        return err;
    err = validate_linkmsg(dev, tb);
    if (err < 0)
        return err;
    return do_setlink(skb, dev, (struct ifinfomsg *)nlmsg_data(nlh), tb, ifname, 0);
}

int rtnl_dellink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct nlattr *tb[IFLA_MAX + 1];
    char ifname[IFNAMSIZ];
    struct net_device *dev;
    int err = link_request_device(skb, nlh, tb, ifname, &dev);
    if (err < 0)
        return err;
    const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
    if (!ops)
        return -EOPNOTSUPP;
    LIST_HEAD(list_kill);
    ops->dellink(dev, &list_kill);
    unregister_netdevice_many(&list_kill);
    return 0;
}

int rtnl_group_changelink(const struct sk_buff *skb, struct net *net, int group, struct ifinfomsg *ifm,
                          struct nlattr **tb)
{
    struct net_device *dev, *aux;
    list_for_each_entry_safe(dev, aux, &net->dev_base_head, dev_list) {
        if (dev->group != group)
            continue;
        int err = do_setlink(skb, dev, ifm, tb, nullptr, 0);
        if (err < 0)
            return err;
    }
    return 0;
}

// An attribute table of a link kind, freed with its scope.
struct attr_table {
    struct nlattr **tb = nullptr;
    attr_table() = default;
    attr_table(const attr_table &) = delete;
    attr_table &operator=(const attr_table &) = delete;
    ~attr_table() { kfree(tb); }
    bool alloc(int maxtype)
    {
        tb = (struct nlattr **)kzalloc((size_t)(maxtype + 1) * sizeof(*tb), GFP_KERNEL_CTX);
        return tb != nullptr;
    }
};

int rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[IFLA_MAX + 1];
    struct nlattr *linkinfo[IFLA_INFO_MAX + 1];
    char ifname[IFNAMSIZ];
    char kind[MODULE_KIND_LEN];
    int err;

replay:
    err = link_parse(nlh, tb, ifname);
    if (err < 0)
        return err;
    {
        struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
        struct net_device *dev = link_lookup(net, ifm, ifname);
        struct net_device *master_dev = nullptr;
        const struct rtnl_link_ops *m_ops = nullptr;
        if (dev) {
            master_dev = netdev_master_upper_dev_get(dev);
            if (master_dev)
                m_ops = master_dev->rtnl_link_ops;
        }

        err = validate_linkmsg(dev, tb);
        if (err < 0)
            return err;

        if (tb[IFLA_LINKINFO]) {
            err = nla_parse_nested(linkinfo, IFLA_INFO_MAX, tb[IFLA_LINKINFO], ifla_info_policy.p);
            if (err < 0)
                return err;
        } else {
            memset(linkinfo, 0, sizeof(linkinfo));
        }

        const struct rtnl_link_ops *ops = nullptr;
        if (linkinfo[IFLA_INFO_KIND]) {
            nla_strlcpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
            ops = rtnl_link_ops_get(kind);
        } else {
            kind[0] = '\0';
        }

        struct nlattr **data = nullptr;
        struct nlattr **slave_data = nullptr;
        // The kinds' attribute tables, as large as each kind has types.
        attr_table attr, slave_attr;
        if (ops) {
            if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
                if (!attr.alloc(ops->maxtype))
                    return -ENOMEM;
                err = nla_parse_nested(attr.tb, ops->maxtype, linkinfo[IFLA_INFO_DATA], ops->policy);
                if (err < 0)
                    return err;
                data = attr.tb;
            }
            if (ops->validate) {
                err = ops->validate(tb, data);
                if (err < 0)
                    return err;
            }
        }
        if (m_ops) {
            if (m_ops->slave_maxtype && linkinfo[IFLA_INFO_SLAVE_DATA]) {
                if (!slave_attr.alloc(m_ops->slave_maxtype))
                    return -ENOMEM;
                err = nla_parse_nested(slave_attr.tb, m_ops->slave_maxtype, linkinfo[IFLA_INFO_SLAVE_DATA],
                                       m_ops->slave_policy);
                if (err < 0)
                    return err;
                slave_data = slave_attr.tb;
            }
            if (m_ops->slave_validate) {
                err = m_ops->slave_validate(tb, slave_data);
                if (err < 0)
                    return err;
            }
        }

        if (dev) {
            int modified = 0;
            if (nlh->nlmsg_flags & NLM_F_EXCL)
                return -EEXIST;
            if (nlh->nlmsg_flags & NLM_F_REPLACE)
                return -EOPNOTSUPP;
            if (linkinfo[IFLA_INFO_DATA]) {
                if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
                    return -EOPNOTSUPP;
                err = ops->changelink(dev, tb, data);
                if (err < 0)
                    return err;
                modified = 1;
            }
            if (linkinfo[IFLA_INFO_SLAVE_DATA]) {
                if (!m_ops || !m_ops->slave_changelink)
                    return -EOPNOTSUPP;
                err = m_ops->slave_changelink(master_dev, dev, tb, slave_data);
                if (err < 0)
                    return err;
                modified = 1;
            }
            return do_setlink(skb, dev, ifm, tb, ifname, modified);
        }

        if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
            if (ifm->ifi_index == 0 && tb[IFLA_GROUP])
                return rtnl_group_changelink(skb, net, (int)nla_get_u32(tb[IFLA_GROUP]), ifm, tb);
            return -ENODEV;
        }

        if (tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO])
            return -EOPNOTSUPP;
        // Device indexes are positive; 0 lets registration choose one.
        if (ifm->ifi_index < 0)
            return -EINVAL;

        if (!ops) {
            if (kind[0]) {
                // The kind may come as a module; loading it may need the
                // network, so the RTNL is let go meanwhile.
                __rtnl_unlock();
                request_module("rtnl-link-%s", kind);
                rtnl_lock();
                if (rtnl_link_ops_get(kind))
                    goto replay;
            }
            return -EOPNOTSUPP;
        }

        if (!ifname[0])
            snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);

        struct net *dest_net = rtnl_link_get_net(net, tb);
        if (IS_ERR(dest_net))
            return (int)PTR_ERR(dest_net);

        dev = rtnl_create_link(dest_net, ifname, ops, tb);
        if (IS_ERR(dev)) {
            err = (int)PTR_ERR(dev);
            goto out;
        }
        dev->ifindex = ifm->ifi_index;

        if (ops->newlink) {
            err = ops->newlink(net, dev, tb, data);
            if (err < 0) {
                // A kind may fail after registering; then unregistration
                // frees the device.
                if (dev->reg_state == NETREG_UNINITIALIZED)
                    free_netdev(dev);
                goto out;
            }
        } else {
            err = register_netdevice(dev);
            if (err < 0) {
                free_netdev(dev);
                goto out;
            }
        }
        err = rtnl_configure_link(dev, ifm);
        if (err < 0)
            unregister_netdevice_queue(dev, nullptr);
    out:
        put_net(dest_net);
        return err;
    }
}

int rtnl_getlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct nlattr *tb[IFLA_MAX + 1];
    char ifname[IFNAMSIZ];
    struct net_device *dev;
    int err = link_request_device(skb, nlh, tb, ifname, &dev);
    if (err < 0)
        return err;
    u32 ext_filter_mask = tb[IFLA_EXT_MASK] ? nla_get_u32(tb[IFLA_EXT_MASK]) : 0;
    struct sk_buff *nskb = nlmsg_new(if_nlmsg_size(dev, ext_filter_mask), GFP_KERNEL_CTX);
    if (!nskb)
        return -ENOBUFS;
    err = rtnl_fill_ifinfo(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0, ext_filter_mask);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(nskb);
        return err;
    }
    return rtnl_unicast(nskb, sock_net(skb->sk), NETLINK_CB(skb).portid);
}

// Requests of older tools carry only the family byte, perhaps followed by
// IFLA_EXT_MASK; newer ones a whole ifinfomsg.
u32 dump_filter_mask(const struct nlmsghdr *nlh)
{
    int hdrlen = nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg) ? (int)sizeof(struct rtgenmsg)
                                                                 : (int)sizeof(struct ifinfomsg);
    struct nlattr *tb[IFLA_MAX + 1];
    if (nlmsg_parse(nlh, hdrlen, tb, IFLA_MAX, ifla_policy.p) >= 0 && tb[IFLA_EXT_MASK])
        return nla_get_u32(tb[IFLA_EXT_MASK]);
    return 0;
}

u16 rtnl_calcit(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    u32 ext_filter_mask = dump_filter_mask(nlh);
    if (!ext_filter_mask)
        return NLMSG_GOODSIZE;
    size_t min_ifinfo_dump_size = 0;
    struct net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        size_t size = if_nlmsg_size(dev, ext_filter_mask);
        if (size > min_ifinfo_dump_size)
            min_ifinfo_dump_size = size;
    }
    return (u16)min_ifinfo_dump_size;
}

int rtnl_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    long s_h = cb->args[0];
    long s_idx = cb->args[1];
    u32 ext_filter_mask = dump_filter_mask(cb->nlh);
    long h;
    int idx = 0;

    rcu_read_lock();
    cb->seq = net->dev_base_seq;
    for (h = s_h; h < (long)NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        struct hlist_head *head = &net->dev_index_head[h];
        for (struct hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
            struct net_device *dev = container_of(n, struct net_device, index_hlist);
            if (idx < s_idx)
                goto cont;
            {
                int err = rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, NETLINK_CB(cb->skb).portid,
                                           cb->nlh->nlmsg_seq, 0, NLM_F_MULTI, ext_filter_mask);
                // One device that cannot fit an empty part is a bound gone wrong.
                WARN_ON(err == -EMSGSIZE && skb->len == 0);
                if (err < 0)
                    goto out;
            }
            nl_dump_check_consistent(cb, nlmsg_hdr(skb));
        cont:
            idx++;
        }
    }
out:
    rcu_read_unlock();
    cb->args[1] = idx;
    cb->args[0] = h;
    return (int)skb->len;
}

} // namespace

extern "C" {

int rtnl_nla_parse_ifla(struct nlattr **tb, const struct nlattr *head, int len)
{
    return nla_parse(tb, IFLA_MAX, head, len, ifla_policy.p);
}

struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[])
{
    struct net *net;
    if (tb[IFLA_NET_NS_PID])
        net = get_net_ns_by_pid((int)nla_get_u32(tb[IFLA_NET_NS_PID]));
    else if (tb[IFLA_NET_NS_FD])
        net = get_net_ns_by_fd((int)nla_get_u32(tb[IFLA_NET_NS_FD]));
    else
        net = get_net(src_net);
    return net;
}

struct net_device *rtnl_create_link(struct net *net, const char *ifname, const struct rtnl_link_ops *ops,
                                    struct nlattr *tb[])
{
    unsigned int num_tx_queues = 1, num_rx_queues = 1;
    if (tb[IFLA_NUM_TX_QUEUES])
        num_tx_queues = nla_get_u32(tb[IFLA_NUM_TX_QUEUES]);
    else if (ops->get_num_tx_queues)
        num_tx_queues = ops->get_num_tx_queues();
    if (tb[IFLA_NUM_RX_QUEUES])
        num_rx_queues = nla_get_u32(tb[IFLA_NUM_RX_QUEUES]);
    else if (ops->get_num_rx_queues)
        num_rx_queues = ops->get_num_rx_queues();

    struct net_device *dev = alloc_netdev_mqs((int)ops->priv_size, ifname, ops->setup, num_tx_queues,
                                              num_rx_queues);
    if (!dev)
        return (struct net_device *)ERR_PTR(-ENOMEM);
    dev_net_set(dev, net);
    dev->rtnl_link_ops = ops;
    dev->rtnl_link_state = RTNL_LINK_INITIALIZING;

    if (tb[IFLA_MTU])
        dev->mtu = nla_get_u32(tb[IFLA_MTU]);
    if (tb[IFLA_ADDRESS]) {
        memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), (size_t)nla_len(tb[IFLA_ADDRESS]));
        dev->addr_assign_type = 3; // set by the user
    }
    if (tb[IFLA_BROADCAST])
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), (size_t)nla_len(tb[IFLA_BROADCAST]));
    if (tb[IFLA_TXQLEN])
        dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
    if (tb[IFLA_OPERSTATE])
        set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE])
        dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
    if (tb[IFLA_GROUP])
        dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
    return dev;
}

int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm)
{
    unsigned int old_flags = dev->flags;
    if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
        int err = __dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
        if (err < 0)
            return err;
    }
    dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
    // The announcements held back while the device was being set up.
    __dev_notify_flags(dev, old_flags, ~0U);
    return 0;
}

void rtnl_link_register_handlers(void)
{
    rtnl_register(PF_UNSPEC, RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo, rtnl_calcit);
    rtnl_register(PF_UNSPEC, RTM_SETLINK, rtnl_setlink, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_NEWLINK, rtnl_newlink, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELLINK, rtnl_dellink, nullptr, nullptr);
}

} // extern "C"
