// Routing netlink messages of family 7 through their handlers, with test
// devices: a bridge ("ktbr") whose operations record their calls, ports
// with operations of their own ("ktport"), and test Ethernet devices,
// which have none and so get the defaults.  Forwarding-database requests
// and port requests are routed by their flags (master first, then the
// device), checked before use, and the defaults keep static entries in
// the address lists; dumps resume where a full part stopped.
#include <initializer_list>

#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/if_bridge.h>
#include <uapi/tovix/if_link.h>
#include <uapi/tovix/neighbour.h>
#include <uapi/tovix/socket.h>

#include "../../../net/core/rtnetlink_internal.h"
#include "testeth.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---- Recording operations.

// The calls the test operations saw, one letter each, in order: upper case
// for the bridge's, lower case for a port's own.
struct call_log {
    char seq[32];
    int n;
    void reset()
    {
        n = 0;
        seq[0] = 0;
    }
    void add(char c)
    {
        if (n < (int)sizeof(seq) - 1)
            seq[n++] = c;
        seq[n] = 0;
    }
} calls;

// The next result of the bridge's and of the port's operations.
int master_result, self_result;
// The filter mask the last port-message operation was given.
u32 last_filter_mask;

// The bridge writes three entries of its own for each port, with the
// convention every dump operation follows: count all, write those at or
// past the resume point, stop at the first that does not fit.
constexpr int MASTER_ENTRIES = 3;

void master_addr(const struct net_device *port, int i, unsigned char *addr)
{
    const unsigned char a[ETH_ALEN] = {0x02, 0xbb, 0, 0, (unsigned char)port->ifindex, (unsigned char)i};
    memcpy(addr, a, ETH_ALEN);
}

int put_entry(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev, const unsigned char *addr,
              u8 flags)
{
    struct nlmsghdr *nlh =
        nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, sizeof(struct ndmsg), NLM_F_MULTI);
    if (!nlh)
        return -EMSGSIZE;
    struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
    memset(ndm, 0, sizeof(*ndm));
    ndm->ndm_family = AF_BRIDGE;
    ndm->ndm_flags = flags;
    ndm->ndm_ifindex = dev->ifindex;
    ndm->ndm_state = NUD_PERMANENT;
    if (nla_put(skb, NDA_LLADDR, ETH_ALEN, addr)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

int br_fdb_add(struct ndmsg *, struct nlattr **, struct net_device *, const unsigned char *, u16)
{
    calls.add('M');
    return master_result;
}
int br_fdb_del(struct ndmsg *, struct nlattr **, struct net_device *, const unsigned char *)
{
    calls.add('m');
    return master_result;
}
int br_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *port, int idx)
{
    for (int i = 0; i < MASTER_ENTRIES; i++, idx++) {
        unsigned char addr[ETH_ALEN];
        master_addr(port, i, addr);
        if (idx >= cb->args[0] && put_entry(skb, cb, port, addr, NTF_MASTER) < 0)
            break;
    }
    return idx;
}
int br_setlink(struct net_device *, struct nlmsghdr *)
{
    calls.add('S');
    return master_result;
}
int br_dellink(struct net_device *, struct nlmsghdr *)
{
    calls.add('D');
    return master_result;
}
// The bridge's description of a port: the default message, mode 0x51.
int br_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *port, u32 filter_mask)
{
    calls.add('G');
    last_filter_mask = filter_mask;
    return ndo_dflt_bridge_getlink(skb, pid, seq, port, 0x51);
}

int port_fdb_add(struct ndmsg *, struct nlattr **, struct net_device *, const unsigned char *, u16)
{
    calls.add('a');
    return self_result;
}
int port_fdb_del(struct ndmsg *, struct nlattr **, struct net_device *, const unsigned char *)
{
    calls.add('d');
    return self_result;
}
int port_setlink(struct net_device *, struct nlmsghdr *)
{
    calls.add('s');
    return self_result;
}
int port_dellink(struct net_device *, struct nlmsghdr *)
{
    calls.add('x');
    return self_result;
}
// A port's description of itself: mode 0x22.
int port_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u32 filter_mask)
{
    calls.add('g');
    last_filter_mask = filter_mask;
    return ndo_dflt_bridge_getlink(skb, pid, seq, dev, 0x22);
}

int noop_open(struct net_device *) { return 0; }
netdev_tx_t drop_xmit(struct sk_buff *skb, struct net_device *)
{
    consume_skb(skb);
    return NETDEV_TX_OK;
}

const struct net_device_ops bridge_ops = {
    .ndo_open = noop_open,
    .ndo_start_xmit = drop_xmit,
    .ndo_fdb_add = br_fdb_add,
    .ndo_fdb_del = br_fdb_del,
    .ndo_fdb_dump = br_fdb_dump,
    .ndo_bridge_setlink = br_setlink,
    .ndo_bridge_getlink = br_getlink,
    .ndo_bridge_dellink = br_dellink,
};
// A port with every operation but the dump (its entries are the
// default's).
const struct net_device_ops port_ops = {
    .ndo_open = noop_open,
    .ndo_start_xmit = drop_xmit,
    .ndo_fdb_add = port_fdb_add,
    .ndo_fdb_del = port_fdb_del,
    .ndo_bridge_setlink = port_setlink,
    .ndo_bridge_getlink = port_getlink,
    .ndo_bridge_dellink = port_dellink,
};
// A device that describes itself but takes no port changes.
const struct net_device_ops describe_only_ops = {
    .ndo_open = noop_open,
    .ndo_start_xmit = drop_xmit,
    .ndo_bridge_getlink = port_getlink,
};

struct net_device *make_dev(const char *name, const struct net_device_ops *ops)
{
    struct net_device *dev = alloc_etherdev(0);
    if (!dev)
        return nullptr;
    strlcpy(dev->name, name, IFNAMSIZ);
    dev->netdev_ops = ops;
    static unsigned char next = 1;
    const unsigned char mac[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x4b, next++};
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

void destroy_dev(struct net_device *dev)
{
    if (!dev)
        return;
    unregister_netdev(dev);
    free_netdev(dev);
}

// Makes `port` a port of `br` (or undoes that).
void link_port(struct net_device *port, struct net_device *br)
{
    rtnl_lock();
    netdev_master_upper_dev_link(port, br);
    port->priv_flags |= IFF_BRIDGE_PORT;
    __rtnl_unlock();
}
void unlink_port(struct net_device *port, struct net_device *br)
{
    rtnl_lock();
    port->priv_flags &= ~IFF_BRIDGE_PORT;
    netdev_upper_dev_unlink(port, br);
    __rtnl_unlock();
}

// A bridge with one port that has operations of its own.
struct bridge_fixture {
    struct net_device *br = nullptr;
    struct net_device *port = nullptr;
    bool ok(ktest *t)
    {
        br = make_dev("ktbr%d", &bridge_ops);
        port = make_dev("ktport%d", &port_ops);
        KT_EXPECT(t, br && port);
        if (!br || !port)
            return false;
        link_port(port, br);
        return true;
    }
    ~bridge_fixture()
    {
        if (br && port)
            unlink_port(port, br);
        destroy_dev(port);
        destroy_dev(br);
    }
};

// ---- Requests as the routing netlink receive path hands them on.

int idx(int type) { return type - RTM_BASE; }

constexpr unsigned char UC_ADDR[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0xaa, 0x01};
constexpr unsigned char UC_ADDR2[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0xaa, 0x02};
constexpr unsigned char MC_ADDR[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
constexpr unsigned char LINK_LOCAL[ETH_ALEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};

// The request's sender may configure the network unless `unprivileged`.
void set_sender(struct sk_buff *skb, bool unprivileged = false)
{
    skb->sk = init_net.rtnl;
    NETLINK_CB(skb).portid = 0;
    NETLINK_CB(skb).sk = nullptr;
    // Sent from inside the kernel, on behalf of the running task (root).
    NETLINK_CB(skb).flags = unprivileged ? 0 : NETLINK_SKB_DST;
}

struct fdb_req {
    int ifindex;
    u8 flags;
    u16 state;
    const unsigned char *addr;
    int addr_len = ETH_ALEN;
    u16 nl_flags = 0;
    int payload = (int)sizeof(struct ndmsg); // the header's bytes
    bool unprivileged = false;
};

struct sk_buff *fdb_request(int type, const fdb_req &r)
{
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, 5, type, r.payload, NLM_F_REQUEST | r.nl_flags);
    struct ndmsg ndm = {};
    ndm.ndm_family = AF_BRIDGE;
    ndm.ndm_ifindex = r.ifindex;
    ndm.ndm_state = r.state;
    ndm.ndm_flags = r.flags;
    memcpy(nlmsg_data(nlh), &ndm, (size_t)r.payload < sizeof(ndm) ? (size_t)r.payload : sizeof(ndm));
    // A short header ends the message.
    if (r.addr && r.payload >= (int)sizeof(ndm))
        nla_put(skb, NDA_LLADDR, r.addr_len, r.addr);
    nlmsg_end(skb, nlh);
    set_sender(skb, r.unprivileged);
    return skb;
}

// Runs one entry request; its result, and the request's flags after it.
int send_fdb(int type, const fdb_req &r, u8 *flags_after = nullptr)
{
    struct sk_buff *skb = fdb_request(type, r);
    if (!skb)
        return -ENOMEM;
    rtnl_lock();
    int err = type == RTM_NEWNEIGH ? rtnl_fdb_add(skb, nlmsg_hdr(skb)) : rtnl_fdb_del(skb, nlmsg_hdr(skb));
    __rtnl_unlock();
    if (flags_after)
        *flags_after = ((struct ndmsg *)nlmsg_data(nlmsg_hdr(skb)))->ndm_flags;
    kfree_skb(skb);
    return err;
}

// A port request: the header, then (when `flags` >= 0) IFLA_AF_SPEC with
// IFLA_BRIDGE_FLAGS of `flags_len` bytes.
struct port_req {
    int ifindex;
    int flags = -1;
    int flags_len = 2;
    u8 family = AF_BRIDGE;
    int payload = (int)sizeof(struct ifinfomsg);
};

// Runs one port request; its result, and the flags attribute after it
// (-1 without one).
int send_port(int type, const port_req &r, int *flags_after = nullptr)
{
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL_CTX);
    if (!skb)
        return -ENOMEM;
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, 6, type, r.payload, NLM_F_REQUEST);
    struct ifinfomsg ifm = {};
    ifm.ifi_family = r.family;
    ifm.ifi_index = r.ifindex;
    memcpy(nlmsg_data(nlh), &ifm, (size_t)r.payload < sizeof(ifm) ? (size_t)r.payload : sizeof(ifm));
    struct nlattr *flags_attr = nullptr;
    if (r.flags >= 0 && r.payload >= (int)sizeof(ifm)) {
        struct nlattr *spec = nla_nest_start(skb, IFLA_AF_SPEC);
        u16 v = (u16)r.flags;
        nla_put(skb, IFLA_BRIDGE_MODE, 2, &v); // not the flags: skipped
        flags_attr = (struct nlattr *)skb_tail_pointer(skb);
        nla_put(skb, IFLA_BRIDGE_FLAGS, r.flags_len, &v);
        nla_nest_end(skb, spec);
    }
    nlmsg_end(skb, nlh);
    set_sender(skb);
    rtnl_lock();
    int err = type == RTM_SETLINK ? rtnl_bridge_setlink(skb, nlh) : rtnl_bridge_dellink(skb, nlh);
    __rtnl_unlock();
    if (flags_after)
        *flags_after = flags_attr ? nla_get_u16(flags_attr) : -1;
    kfree_skb(skb);
    return err;
}

// ---- Dumps.

// One dumped message: its device, and for entries the address, for port
// messages the mode.
struct dumped {
    int ifindex;
    unsigned char addr[ETH_ALEN];
    u8 ndm_flags;
    u16 mode;
    u16 bridge_flags;
};

// Runs a family-7 dump in parts of `part` bytes; the count of messages or
// a negative error.  `last_index` gets args[0] after the last part.
int run_dump(int (*dumpit)(struct sk_buff *, struct netlink_callback *), int type, unsigned int part, dumped *out,
             int max, u32 ext_mask = 0, long *last_index = nullptr, int *parts = nullptr)
{
    struct sk_buff *req = alloc_skb(128, GFP_KERNEL_CTX);
    if (!req)
        return -ENOMEM;
    struct nlmsghdr *rnlh = nlmsg_put(req, 0, 9, type, sizeof(struct ifinfomsg), NLM_F_REQUEST | NLM_F_DUMP);
    memset(nlmsg_data(rnlh), 0, sizeof(struct ifinfomsg));
    ((struct ifinfomsg *)nlmsg_data(rnlh))->ifi_family = AF_BRIDGE;
    if (ext_mask)
        nla_put_u32(req, IFLA_EXT_MASK, ext_mask);
    nlmsg_end(req, rnlh);
    struct netlink_callback cb = {};
    cb.skb = req;
    cb.nlh = rnlh;
    int n = 0, count = 0, err = 0;
    for (int round = 0; round < 256; round++) {
        struct sk_buff *skb = alloc_skb(part, GFP_KERNEL_CTX);
        if (!skb) {
            err = -ENOMEM;
            break;
        }
        // Exactly `part` bytes of room, whatever the allocation rounded to.
        skb_reserve(skb, (int)skb_tailroom(skb) - (int)part);
        skb->sk = init_net.rtnl;
        rtnl_lock();
        int len = dumpit(skb, &cb);
        __rtnl_unlock();
        int rem = (int)skb->len;
        struct nlmsghdr *nlh;
        nlmsg_for_each_msg(nlh, nlmsg_hdr(skb), rem, rem) {
            if (n < max) {
                dumped &d = out[n];
                memset(&d, 0, sizeof(d));
                if (nlh->nlmsg_type == RTM_NEWNEIGH) {
                    struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
                    d.ifindex = ndm->ndm_ifindex;
                    d.ndm_flags = ndm->ndm_flags;
                    struct nlattr *a = nlmsg_find_attr(nlh, sizeof(*ndm), NDA_LLADDR);
                    if (a)
                        memcpy(d.addr, nla_data(a), ETH_ALEN);
                } else {
                    struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
                    d.ifindex = ifm->ifi_index;
                    struct nlattr *spec = nlmsg_find_attr(nlh, sizeof(*ifm), IFLA_AF_SPEC);
                    struct nlattr *m = spec ? nla_find_nested(spec, IFLA_BRIDGE_MODE) : nullptr;
                    struct nlattr *f = spec ? nla_find_nested(spec, IFLA_BRIDGE_FLAGS) : nullptr;
                    d.mode = m ? nla_get_u16(m) : 0xffff;
                    d.bridge_flags = f ? nla_get_u16(f) : 0xffff;
                }
            }
            n++;
        }
        kfree_skb(skb);
        count++;
        if (len <= 0) {
            err = len < 0 ? len : 0;
            break;
        }
    }
    if (last_index)
        *last_index = cb.args[0];
    if (parts)
        *parts = count;
    kfree_skb(req);
    return err < 0 ? err : n;
}

bool same(const dumped &a, const dumped &b)
{
    return a.ifindex == b.ifindex && !memcmp(a.addr, b.addr, ETH_ALEN) && a.ndm_flags == b.ndm_flags &&
           a.mode == b.mode && a.bridge_flags == b.bridge_flags;
}

// Whether the device's unicast or multicast list holds the address.
bool in_list(struct net_device *dev, struct netdev_hw_addr_list *list, const unsigned char *addr)
{
    bool found = false;
    spin_lock_bh(&dev->addr_list_lock);
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list)
        if (!memcmp(ha->addr, addr, ETH_ALEN))
            found = true;
    spin_unlock_bh(&dev->addr_list_lock);
    return found;
}

// ---- Cases.

// The six requests of family 7 reach the handlers here; a family-7 link
// query without the dump flag is family 0's.
void handlers_are_registered_for_family_7(ktest *t)
{
    KT_EXPECT(t, rtnl_get_doit(AF_BRIDGE, idx(RTM_NEWNEIGH)) == rtnl_fdb_add);
    KT_EXPECT(t, rtnl_get_doit(AF_BRIDGE, idx(RTM_DELNEIGH)) == rtnl_fdb_del);
    KT_EXPECT(t, rtnl_get_dumpit(AF_BRIDGE, idx(RTM_GETNEIGH)) == rtnl_fdb_dump);
    KT_EXPECT(t, rtnl_get_dumpit(AF_BRIDGE, idx(RTM_GETLINK)) == rtnl_bridge_getlink);
    KT_EXPECT(t, rtnl_get_doit(AF_BRIDGE, idx(RTM_SETLINK)) == rtnl_bridge_setlink);
    KT_EXPECT(t, rtnl_get_doit(AF_BRIDGE, idx(RTM_DELLINK)) == rtnl_bridge_dellink);
    KT_EXPECT(t, rtnl_get_doit(AF_BRIDGE, idx(RTM_GETLINK)) == rtnl_get_doit(0, idx(RTM_GETLINK)));
}

// Entry requests go to the bridge for flags 0 or NTF_MASTER (when the
// device is a port) and to the device for NTF_SELF, bridge first; each
// step that succeeds clears its bit in the request, and a failing step
// ends the request there.
void fdb_requests_follow_their_flags(ktest *t)
{
    bridge_fixture f;
    if (!f.ok(t))
        return;
    struct net_device *loner = make_dev("ktport%d", &port_ops);
    KT_EXPECT(t, loner != nullptr);
    if (!loner)
        return;
    constexpr u8 M = NTF_MASTER, S = NTF_SELF;
    const struct {
        int type;
        bool port; // the bridge's port, else a device of no bridge
        u8 flags;
        int master_result, self_result;
        const char *calls;
        int err;
        u8 flags_after;
    } cases[] = {
        {RTM_NEWNEIGH, true, 0, 0, 0, "M", 0, 0},
        {RTM_NEWNEIGH, true, M, 0, 0, "M", 0, 0},
        {RTM_NEWNEIGH, true, S, 0, 0, "a", 0, 0},
        {RTM_NEWNEIGH, true, M | S, 0, 0, "Ma", 0, 0},
        {RTM_NEWNEIGH, true, M | S, -EBUSY, 0, "M", -EBUSY, M | S},
        {RTM_NEWNEIGH, true, M | S, 0, -EIO, "Ma", -EIO, S},
        {RTM_NEWNEIGH, true, NTF_USE, 0, 0, "", -EOPNOTSUPP, NTF_USE},
        {RTM_DELNEIGH, true, 0, 0, 0, "m", 0, 0},
        {RTM_DELNEIGH, true, S, 0, 0, "d", 0, 0},
        {RTM_DELNEIGH, true, M | S, 0, 0, "md", 0, 0},
        {RTM_DELNEIGH, true, M | S, -ENOENT, 0, "m", -ENOENT, M | S},
        {RTM_NEWNEIGH, false, 0, 0, 0, "", -EOPNOTSUPP, 0},
        {RTM_NEWNEIGH, false, M, 0, 0, "", -EOPNOTSUPP, M},
        {RTM_NEWNEIGH, false, M | S, 0, 0, "a", 0, M},
        {RTM_DELNEIGH, false, 0, 0, 0, "", -EOPNOTSUPP, 0},
    };
    for (const auto &c : cases) {
        calls.reset();
        master_result = c.master_result;
        self_result = c.self_result;
        fdb_req r = {(c.port ? f.port : loner)->ifindex, c.flags, NUD_PERMANENT, UC_ADDR};
        u8 after = 0xff;
        int err = send_fdb(c.type, r, &after);
        if (err != c.err || strcmp(calls.seq, c.calls) || after != c.flags_after)
            ktest_fail(t, __FILE__, __LINE__, "type %d port %d flags %#x: %d \"%s\" %#x, expected %d \"%s\" %#x",
                       c.type, c.port, c.flags, err, calls.seq, after, c.err, c.calls, c.flags_after);
    }
    master_result = self_result = 0;

    // A bridge without entry operations: the master step cannot be done.
    struct net_device *plain_br = testeth_create();
    KT_EXPECT(t, plain_br != nullptr);
    if (plain_br) {
        unlink_port(f.port, f.br);
        link_port(f.port, plain_br);
        calls.reset();
        KT_EXPECT_EQ(t, send_fdb(RTM_NEWNEIGH, {f.port->ifindex, M | S, NUD_PERMANENT, UC_ADDR}), -EOPNOTSUPP);
        KT_EXPECT_EQ(t, send_fdb(RTM_DELNEIGH, {f.port->ifindex, 0, NUD_PERMANENT, UC_ADDR}), -EOPNOTSUPP);
        KT_EXPECT_STREQ(t, calls.seq, "");
        unlink_port(f.port, plain_br);
        link_port(f.port, f.br);
        testeth_destroy(plain_br);
    }
    destroy_dev(loner);
}

// A request is refused before anything is called when its header is
// short, its index is 0 or names no device, or its address is missing or
// not 6 bytes, each with its message; a deletion also needs the
// administrator of the initial namespace.
void fdb_requests_are_checked_first(ktest *t)
{
    bridge_fixture f;
    if (!f.ok(t))
        return;
    const int port = f.port->ifindex;
    const struct {
        int type;
        fdb_req r;
        int err;
        const char *message;
    } cases[] = {
        {RTM_NEWNEIGH, {port, NTF_SELF, 0, UC_ADDR, ETH_ALEN, 0, 11}, -EINVAL, nullptr},
        {RTM_NEWNEIGH, {0, NTF_SELF, 0, UC_ADDR}, -EINVAL, "PF_BRIDGE: RTM_NEWNEIGH with invalid ifindex\n"},
        {RTM_NEWNEIGH, {0x7ffff, NTF_SELF, 0, UC_ADDR}, -ENODEV, "PF_BRIDGE: RTM_NEWNEIGH with unknown ifindex\n"},
        {RTM_NEWNEIGH, {port, NTF_SELF, 0, nullptr}, -EINVAL, "PF_BRIDGE: RTM_NEWNEIGH with invalid address\n"},
        {RTM_NEWNEIGH, {port, NTF_SELF, 0, UC_ADDR, 4}, -EINVAL, "PF_BRIDGE: RTM_NEWNEIGH with invalid address\n"},
        {RTM_DELNEIGH, {port, NTF_SELF, NUD_PERMANENT, UC_ADDR, ETH_ALEN, 0, 11}, -EINVAL, nullptr},
        {RTM_DELNEIGH, {0, NTF_SELF, NUD_PERMANENT, UC_ADDR}, -EINVAL, "PF_BRIDGE: RTM_DELNEIGH with invalid ifindex\n"},
        {RTM_DELNEIGH, {0x7ffff, 0, NUD_PERMANENT, UC_ADDR}, -ENODEV, "PF_BRIDGE: RTM_DELNEIGH with unknown ifindex\n"},
        {RTM_DELNEIGH, {port, 0, NUD_PERMANENT, UC_ADDR, 8}, -EINVAL, "PF_BRIDGE: RTM_DELNEIGH with invalid address\n"},
        {RTM_DELNEIGH, {port, NTF_SELF, NUD_PERMANENT, UC_ADDR, ETH_ALEN, 0, sizeof(struct ndmsg), true}, -EPERM,
         nullptr},
    };
    for (const auto &c : cases) {
        calls.reset();
        ktest_capture_begin();
        int err = send_fdb(c.type, c.r);
        const char *out = ktest_capture_end();
        if (err != c.err || calls.n || (c.message && (!out || !strstr(out, c.message))))
            ktest_fail(t, __FILE__, __LINE__, "type %d index %d: %d \"%s\", expected %d \"%s\"", c.type, c.r.ifindex,
                       err, calls.seq, c.err, c.message ? c.message : "");
    }
}

// Without entry operations of its own, a device keeps static entries in
// its address lists: unicast and link-local groups in the unicast list,
// other groups in the multicast list.  An entry that is there already is
// no error, unless the request is exclusive; a state other than 0 or
// NUD_PERMANENT is refused on the way in, anything but NUD_PERMANENT on
// the way out.
void default_entries_live_in_address_lists(ktest *t)
{
    struct net_device *dev = testeth_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    const int i = dev->ifindex;
    char message[64];
    snprintf(message, sizeof(message), "%s: FDB only supports static addresses\n", dev->name);

    ktest_capture_begin();
    int err = send_fdb(RTM_NEWNEIGH, {i, NTF_SELF, NUD_REACHABLE, UC_ADDR});
    const char *out = ktest_capture_end();
    KT_EXPECT_EQ(t, err, -EINVAL);
    KT_EXPECT(t, out && strstr(out, message));
    KT_EXPECT(t, !in_list(dev, &dev->uc, UC_ADDR));

    u8 after = 0;
    KT_EXPECT_EQ(t, send_fdb(RTM_NEWNEIGH, {i, NTF_SELF, 0, UC_ADDR}, &after), 0);
    KT_EXPECT_EQ(t, after, 0);
    KT_EXPECT(t, in_list(dev, &dev->uc, UC_ADDR));
    KT_EXPECT_EQ(t, send_fdb(RTM_NEWNEIGH, {i, NTF_SELF, NUD_PERMANENT | NUD_NOARP, UC_ADDR}), 0);
    KT_EXPECT_EQ(t, send_fdb(RTM_NEWNEIGH, {i, NTF_SELF, NUD_PERMANENT, UC_ADDR, ETH_ALEN, NLM_F_EXCL}), -EEXIST);
    KT_EXPECT_EQ(t, dev->uc.count, 1);

    KT_EXPECT_EQ(t, send_fdb(RTM_NEWNEIGH, {i, NTF_SELF, NUD_PERMANENT, MC_ADDR}), 0);
    KT_EXPECT(t, in_list(dev, &dev->mc, MC_ADDR) && !in_list(dev, &dev->uc, MC_ADDR));
    KT_EXPECT_EQ(t, send_fdb(RTM_NEWNEIGH, {i, NTF_SELF, NUD_PERMANENT, MC_ADDR, ETH_ALEN, NLM_F_EXCL}), -EEXIST);
    KT_EXPECT_EQ(t, send_fdb(RTM_NEWNEIGH, {i, NTF_SELF, 0, LINK_LOCAL}), 0);
    KT_EXPECT(t, in_list(dev, &dev->uc, LINK_LOCAL) && !in_list(dev, &dev->mc, LINK_LOCAL));

    ktest_capture_begin();
    err = send_fdb(RTM_DELNEIGH, {i, NTF_SELF, 0, UC_ADDR});
    out = ktest_capture_end();
    KT_EXPECT_EQ(t, err, -EINVAL);
    KT_EXPECT(t, out && strstr(out, message));
    KT_EXPECT(t, in_list(dev, &dev->uc, UC_ADDR));

    for (const unsigned char *a : {UC_ADDR, MC_ADDR, LINK_LOCAL})
        KT_EXPECT_EQ(t, send_fdb(RTM_DELNEIGH, {i, NTF_SELF, NUD_PERMANENT, a}), 0);
    KT_EXPECT(t, !in_list(dev, &dev->uc, UC_ADDR) && !in_list(dev, &dev->mc, MC_ADDR) &&
                     !in_list(dev, &dev->uc, LINK_LOCAL));
    KT_EXPECT_EQ(t, send_fdb(RTM_DELNEIGH, {i, NTF_SELF, NUD_PERMANENT, UC_ADDR}), -ENOENT);
    testeth_destroy(dev);
}

// The entry dump counts the bridge's entries of a port and then the
// port's own in one sequence with every other device's, and a dump in
// parts that hold two entries each lists what one large part lists.
void fdb_dump_resumes_where_a_part_filled(ktest *t)
{
    struct net_device *br = make_dev("ktbr%d", &bridge_ops);
    struct net_device *port = testeth_create();
    KT_EXPECT(t, br && port);
    if (!br || !port) {
        destroy_dev(br);
        if (port)
            testeth_destroy(port);
        return;
    }
    link_port(port, br);
    KT_EXPECT_EQ(t, send_fdb(RTM_NEWNEIGH, {port->ifindex, NTF_SELF, NUD_PERMANENT, UC_ADDR}), 0);
    KT_EXPECT_EQ(t, send_fdb(RTM_NEWNEIGH, {port->ifindex, NTF_SELF, NUD_PERMANENT, UC_ADDR2}), 0);
    KT_EXPECT_EQ(t, send_fdb(RTM_NEWNEIGH, {port->ifindex, NTF_SELF, NUD_PERMANENT, MC_ADDR}), 0);

    constexpr int MAX = 128;
    static dumped whole[MAX], parts[MAX];
    long last = -1;
    int n = run_dump(rtnl_fdb_dump, RTM_GETNEIGH, 4096, whole, MAX, 0, &last);
    KT_EXPECT(t, n >= MASTER_ENTRIES + 3 && n < MAX);
    KT_EXPECT_EQ(t, last, n);

    // The port's: the bridge's three, then its unicast list, then its
    // multicast list (which may hold groups of its own around ours).
    int first = -1;
    for (int k = 0; k < n && first < 0; k++)
        if (whole[k].ifindex == port->ifindex)
            first = k;
    KT_EXPECT(t, first >= 0 && first + MASTER_ENTRIES + 3 <= n);
    if (first >= 0 && first + MASTER_ENTRIES + 3 <= n) {
        for (int k = 0; k < MASTER_ENTRIES; k++) {
            unsigned char a[ETH_ALEN];
            master_addr(port, k, a);
            KT_EXPECT(t, whole[first + k].ndm_flags == NTF_MASTER && !memcmp(whole[first + k].addr, a, ETH_ALEN));
        }
        const dumped *own = &whole[first + MASTER_ENTRIES];
        KT_EXPECT(t, own[0].ndm_flags == NTF_SELF && own[0].ifindex == port->ifindex);
        KT_EXPECT(t, !memcmp(own[0].addr, UC_ADDR, ETH_ALEN) || !memcmp(own[0].addr, UC_ADDR2, ETH_ALEN));
        KT_EXPECT(t, !memcmp(own[1].addr, UC_ADDR, ETH_ALEN) || !memcmp(own[1].addr, UC_ADDR2, ETH_ALEN));
        bool listed = false;
        for (int k = first + MASTER_ENTRIES + 2; k < n && whole[k].ifindex == port->ifindex; k++)
            listed |= !memcmp(whole[k].addr, MC_ADDR, ETH_ALEN);
        KT_EXPECT(t, listed);
    }

    // An entry message is 40 bytes: two fit in 100.
    int nparts = 0;
    last = -1;
    int m = run_dump(rtnl_fdb_dump, RTM_GETNEIGH, 100, parts, MAX, 0, &last, &nparts);
    KT_EXPECT_EQ(t, m, n);
    KT_EXPECT_EQ(t, last, n);
    KT_EXPECT_EQ(t, nparts, (n + 1) / 2 + 1);
    for (int k = 0; k < n && k < m; k++)
        if (!same(whole[k], parts[k]))
            ktest_fail(t, __FILE__, __LINE__, "entry %d differs: index %d against %d", k, parts[k].ifindex,
                       whole[k].ifindex);

    unlink_port(port, br);
    testeth_destroy(port);
    destroy_dev(br);
}

// Port requests (SETLINK and DELLINK alike) go to the bridge for flags 0
// or BRIDGE_FLAGS_MASTER and to the device for BRIDGE_FLAGS_SELF, bridge
// first; what is left undone is written back into the request's
// attribute; a request that succeeds is announced through the
// descriptions of those its first flags named.
void port_requests_follow_their_flags(ktest *t)
{
    bridge_fixture f;
    if (!f.ok(t))
        return;
    struct net_device *describer = make_dev("ktport%d", &describe_only_ops);
    KT_EXPECT(t, describer != nullptr);
    if (!describer)
        return;
    constexpr int M = BRIDGE_FLAGS_MASTER, S = BRIDGE_FLAGS_SELF;
    const struct {
        int type;
        struct net_device *dev;
        int flags; // -1: no attribute
        int master_result, self_result;
        const char *calls;
        int err;
        int flags_after;
    } cases[] = {
        {RTM_SETLINK, f.port, -1, 0, 0, "SG", 0, -1},
        {RTM_SETLINK, f.port, 0, 0, 0, "SG", 0, 0},
        {RTM_SETLINK, f.port, M, 0, 0, "SG", 0, 0},
        {RTM_SETLINK, f.port, S, 0, 0, "sg", 0, 0},
        {RTM_SETLINK, f.port, M | S, 0, 0, "SsGg", 0, 0},
        {RTM_SETLINK, f.port, M | S, -EBUSY, 0, "S", -EBUSY, M | S},
        {RTM_SETLINK, f.port, M | S, 0, -EIO, "Ss", -EIO, S},
        {RTM_SETLINK, f.port, S | 8, 0, 0, "sg", 0, 8},
        {RTM_DELLINK, f.port, -1, 0, 0, "DG", 0, -1},
        {RTM_DELLINK, f.port, S, 0, 0, "xg", 0, 0},
        {RTM_DELLINK, f.port, M | S, 0, 0, "DxGg", 0, 0},
        {RTM_DELLINK, f.port, M | S, 0, -EIO, "Dx", -EIO, S},
        // A device of no bridge, and one that takes no port changes.
        {RTM_SETLINK, describer, -1, 0, 0, "", -EOPNOTSUPP, -1},
        {RTM_SETLINK, describer, M, 0, 0, "", -EOPNOTSUPP, M},
        {RTM_SETLINK, describer, S, 0, 0, "", -EOPNOTSUPP, S},
        {RTM_DELLINK, describer, S, 0, 0, "", -EOPNOTSUPP, S},
    };
    for (const auto &c : cases) {
        calls.reset();
        master_result = c.master_result;
        self_result = c.self_result;
        port_req r = {c.dev->ifindex, c.flags};
        int after = -2;
        int err = send_port(c.type, r, &after);
        if (err != c.err || strcmp(calls.seq, c.calls) || after != c.flags_after)
            ktest_fail(t, __FILE__, __LINE__, "type %d dev %s flags %d: %d \"%s\" %d, expected %d \"%s\" %d", c.type,
                       c.dev->name, c.flags, err, calls.seq, after, c.err, c.calls, c.flags_after);
    }
    master_result = self_result = 0;
    destroy_dev(describer);
}

// A port request is refused when its header is short, of another family,
// or names no device (with its message), and when its flags attribute is
// too short to hold them.
void port_requests_are_checked_first(ktest *t)
{
    bridge_fixture f;
    if (!f.ok(t))
        return;
    const int port = f.port->ifindex;
    const struct {
        int type;
        port_req r;
        int err;
        const char *message;
    } cases[] = {
        {RTM_SETLINK, {port, BRIDGE_FLAGS_SELF, 2, AF_BRIDGE, 12}, -EINVAL, nullptr},
        {RTM_SETLINK, {port, BRIDGE_FLAGS_SELF, 2, AF_UNSPEC}, -EPFNOSUPPORT, nullptr},
        {RTM_DELLINK, {port, BRIDGE_FLAGS_SELF, 2, AF_INET}, -EPFNOSUPPORT, nullptr},
        {RTM_SETLINK, {0x7ffff, BRIDGE_FLAGS_SELF}, -ENODEV, "PF_BRIDGE: RTM_SETLINK with unknown ifindex\n"},
        {RTM_DELLINK, {0x7ffff, BRIDGE_FLAGS_SELF}, -ENODEV, "PF_BRIDGE: RTM_SETLINK with unknown ifindex\n"},
        {RTM_SETLINK, {port, BRIDGE_FLAGS_SELF, 1}, -EINVAL, nullptr},
    };
    for (const auto &c : cases) {
        calls.reset();
        ktest_capture_begin();
        int err = send_port(c.type, c.r);
        const char *out = ktest_capture_end();
        if (err != c.err || calls.n || (c.message && (!out || !strstr(out, c.message))))
            ktest_fail(t, __FILE__, __LINE__, "type %d index %d family %d: %d \"%s\", expected %d", c.type,
                       c.r.ifindex, c.r.family, err, calls.seq, c.err);
    }
}

// The port dump lists, for every device, the bridge's description of it
// and then its own, counted in one sequence; parts that hold one message
// each list what one large part lists.  The filter mask of the request
// reaches the operations.
void port_dump_resumes_where_a_part_filled(ktest *t)
{
    bridge_fixture f;
    if (!f.ok(t))
        return;
    struct net_device *describer = make_dev("ktport%d", &describe_only_ops);
    KT_EXPECT(t, describer != nullptr);
    if (!describer)
        return;

    constexpr int MAX = 16;
    dumped whole[MAX], parts[MAX];
    long last = -1;
    last_filter_mask = 0;
    int n = run_dump(rtnl_bridge_getlink, RTM_GETLINK, 4096, whole, MAX, RTEXT_FILTER_VF, &last);
    KT_EXPECT_EQ(t, last_filter_mask, RTEXT_FILTER_VF);
    // Nothing else in the namespace describes itself: the bridge (with its
    // own operation), the port as the bridge and as itself, the other
    // device as itself.
    KT_EXPECT_EQ(t, n, 4);
    KT_EXPECT_EQ(t, last, 4);
    if (n == 4) {
        KT_EXPECT(t, whole[0].ifindex == f.br->ifindex && whole[0].mode == 0x51);
        KT_EXPECT(t, whole[1].ifindex == f.port->ifindex && whole[1].mode == 0x51);
        KT_EXPECT(t, whole[2].ifindex == f.port->ifindex && whole[2].mode == 0x22);
        KT_EXPECT(t, whole[3].ifindex == describer->ifindex && whole[3].mode == 0x22);
        for (int k = 0; k < 4; k++)
            KT_EXPECT_EQ(t, whole[k].bridge_flags, BRIDGE_FLAGS_SELF);
    }

    // A default message of these devices is 88 or 100 bytes: one per part.
    int nparts = 0;
    int m = run_dump(rtnl_bridge_getlink, RTM_GETLINK, 150, parts, MAX, 0, &last, &nparts);
    KT_EXPECT_EQ(t, m, n);
    KT_EXPECT_EQ(t, nparts, n + 1);
    KT_EXPECT_EQ(t, last_filter_mask, 0);
    for (int k = 0; k < n && k < m; k++)
        KT_EXPECT(t, same(whole[k], parts[k]));
    destroy_dev(describer);
}

// The default port message: family 7, the device's type, index and flags,
// its name, MTU, state, master, address, and the nest with the self flag
// and the mode; no link attribute for a device that is its own link.  A
// buffer too small for it keeps nothing of it.
void default_port_message(ktest *t)
{
    bridge_fixture f;
    if (!f.ok(t))
        return;
    struct sk_buff *skb = alloc_skb(512, GFP_KERNEL_CTX);
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return;
    rtnl_lock();
    int len = ndo_dflt_bridge_getlink(skb, 77, 88, f.port, 3);
    __rtnl_unlock();
    KT_EXPECT(t, len > 0 && len == (int)skb->len);
    struct nlmsghdr *nlh = nlmsg_hdr(skb);
    KT_EXPECT(t, nlh->nlmsg_type == RTM_NEWLINK && nlh->nlmsg_flags == NLM_F_MULTI && nlh->nlmsg_pid == 77 &&
                     nlh->nlmsg_seq == 88);
    struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    KT_EXPECT(t, ifm->ifi_family == AF_BRIDGE && ifm->__ifi_pad == 0 && ifm->ifi_type == f.port->type &&
                     ifm->ifi_index == f.port->ifindex && ifm->ifi_flags == dev_get_flags(f.port) &&
                     ifm->ifi_change == 0);
    struct nlattr *tb[IFLA_MAX + 1];
    KT_EXPECT_EQ(t, nlmsg_parse(nlh, sizeof(*ifm), tb, IFLA_MAX, nullptr), 0);
    KT_EXPECT(t, tb[IFLA_IFNAME] && !strcmp((const char *)nla_data(tb[IFLA_IFNAME]), f.port->name));
    KT_EXPECT(t, tb[IFLA_MTU] && nla_get_u32(tb[IFLA_MTU]) == f.port->mtu);
    // Not running: down, whatever the device's state says.
    KT_EXPECT(t, tb[IFLA_OPERSTATE] && nla_get_u8(tb[IFLA_OPERSTATE]) == IF_OPER_DOWN);
    KT_EXPECT(t, tb[IFLA_MASTER] && nla_get_u32(tb[IFLA_MASTER]) == (u32)f.br->ifindex);
    KT_EXPECT(t, tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) == ETH_ALEN &&
                     !memcmp(nla_data(tb[IFLA_ADDRESS]), f.port->dev_addr, ETH_ALEN));
    KT_EXPECT(t, !tb[IFLA_LINK]);
    KT_EXPECT(t, tb[IFLA_AF_SPEC] != nullptr);
    if (tb[IFLA_AF_SPEC]) {
        struct nlattr *fl = nla_find_nested(tb[IFLA_AF_SPEC], IFLA_BRIDGE_FLAGS);
        struct nlattr *mode = nla_find_nested(tb[IFLA_AF_SPEC], IFLA_BRIDGE_MODE);
        KT_EXPECT(t, fl && nla_len(fl) == 2 && nla_get_u16(fl) == BRIDGE_FLAGS_SELF);
        KT_EXPECT(t, mode && nla_len(mode) == 2 && nla_get_u16(mode) == 3);
    }
    KT_EXPECT(t, len <= 136 + NLMSG_HDRLEN);
    kfree_skb(skb);

    // Room for the header and a little more.
    skb = alloc_skb(64, GFP_KERNEL_CTX);
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return;
    skb_reserve(skb, (int)skb_tailroom(skb) - 60);
    rtnl_lock();
    KT_EXPECT_EQ(t, ndo_dflt_bridge_getlink(skb, 0, 0, f.port, 0), -EMSGSIZE);
    __rtnl_unlock();
    KT_EXPECT_EQ(t, skb->len, 0);
    kfree_skb(skb);
}

} // namespace

KTEST_SUITE(rtnl_bridge, KTEST_CASE(handlers_are_registered_for_family_7),
            KTEST_CASE(fdb_requests_follow_their_flags), KTEST_CASE(fdb_requests_are_checked_first),
            KTEST_CASE(default_entries_live_in_address_lists), KTEST_CASE(fdb_dump_resumes_where_a_part_filled),
            KTEST_CASE(port_requests_follow_their_flags), KTEST_CASE(port_requests_are_checked_first),
            KTEST_CASE(port_dump_resumes_where_a_part_filled), KTEST_CASE(default_port_message));
