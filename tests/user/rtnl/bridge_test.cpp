// Routing netlink requests of family 7 (bridge) as a program sees them on
// lo, a device with no bridge and no bridge operations: port changes are
// refused without a notification and the port dump is empty; entries go
// to lo's address lists through the defaults, are announced to
// RTNLGRP_NEIGH and listed by the entry dump; the requests that must be
// refused are, and deleting takes the administrator.  The program runs
// alone as the first process, as root; the unprivileged case drops to a
// user in a child.
#include <initializer_list>

#include <uapi/tovix/if.h>
#include <uapi/tovix/if_bridge.h>
#include <uapi/tovix/neighbour.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/socket.h>

#include "runtime/ulib.h"
#include "ipv4/rtnl_client.h"

namespace {

using namespace rtnl_client;

constexpr int LO = 1;
constexpr int NO_DEVICE = 999;
constexpr unsigned char UC[6] = {0x02, 0x00, 0x00, 0x00, 0xaa, 0x01};
constexpr unsigned char MC[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};

int rtnl_socket() { return open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE); }

// The next queued message on a listening socket; the kernel queues a
// notification before it answers the request, so it is there at once or
// never.  Its length, or -EAGAIN when none is queued.
long next_notification(int fd) { return recv_raw(fd, rbuf, sizeof(rbuf), MSG_DONTWAIT); }

// ---- ports

// A port request for lo (or `index`): the family-7 header, then, when
// `flags` >= 0, IFLA_AF_SPEC with IFLA_BRIDGE_FLAGS.
void port_request(request &r, int type, int flags, u32 seq, int index = LO, size_t hdrlen = sizeof(struct ifinfomsg))
{
    struct ifinfomsg ifm;
    memset(&ifm, 0, sizeof(ifm));
    ifm.ifi_family = AF_BRIDGE;
    ifm.ifi_index = index;
    r.start(type, 0, &ifm, hdrlen, seq);
    if (flags >= 0) {
        struct nlattr *spec = r.nest_start(IFLA_AF_SPEC);
        u16 v = (u16)flags;
        r.put(IFLA_BRIDGE_FLAGS, &v, 2);
        r.nest_end(spec);
    }
}

int port_requests_without_bridge_operations()
{
    int fd = rtnl_socket(), mon = rtnl_socket();
    CHECK(fd >= 0 && mon >= 0);
    CHECK(bind_groups(mon, 1u << (RTNLGRP_LINK - 1)) == 0);
    const struct {
        int type;
        int flags;
        int index;
        size_t hdrlen;
        int error;
    } cases[] = {
        // lo is nobody's port, and has no port operations of its own.
        {RTM_SETLINK, -1, LO, sizeof(struct ifinfomsg), -EOPNOTSUPP},
        {RTM_SETLINK, BRIDGE_FLAGS_MASTER, LO, sizeof(struct ifinfomsg), -EOPNOTSUPP},
        {RTM_SETLINK, BRIDGE_FLAGS_SELF, LO, sizeof(struct ifinfomsg), -EOPNOTSUPP},
        {RTM_SETLINK, BRIDGE_FLAGS_MASTER | BRIDGE_FLAGS_SELF, LO, sizeof(struct ifinfomsg), -EOPNOTSUPP},
        {RTM_DELLINK, BRIDGE_FLAGS_SELF, LO, sizeof(struct ifinfomsg), -EOPNOTSUPP},
        {RTM_DELLINK, -1, LO, sizeof(struct ifinfomsg), -EOPNOTSUPP},
        {RTM_SETLINK, BRIDGE_FLAGS_SELF, NO_DEVICE, sizeof(struct ifinfomsg), -ENODEV},
        {RTM_DELLINK, BRIDGE_FLAGS_SELF, NO_DEVICE, sizeof(struct ifinfomsg), -ENODEV},
        {RTM_SETLINK, -1, LO, 8, -EINVAL},
        {RTM_DELLINK, -1, LO, 8, -EINVAL},
    };
    u32 seq = 100;
    for (auto &c : cases) {
        request r;
        port_request(r, c.type, c.flags, ++seq, c.index, c.hdrlen);
        CHECK(send_and_ack(fd, r) == c.error);
        CHECK(next_notification(mon) == -EAGAIN);
    }

    // Nothing describes itself as a port.
    struct ifinfomsg ifm;
    memset(&ifm, 0, sizeof(ifm));
    ifm.ifi_family = AF_BRIDGE;
    CHECK(dump(fd, RTM_GETLINK, &ifm, sizeof(ifm), ++seq, [](const struct nlmsghdr *) {}) == 0);
    // The family byte alone, as older tools send it: the same.
    struct rtgenmsg g = {AF_BRIDGE};
    CHECK(dump(fd, RTM_GETLINK, &g, sizeof(g), ++seq, [](const struct nlmsghdr *) {}) == 0);
    // A family-7 query without the dump flag is an ordinary link query.
    request r;
    r.start(RTM_GETLINK, 0, &ifm, sizeof(ifm), ++seq);
    ((struct ifinfomsg *)NLMSG_DATA(r.nlh()))->ifi_index = LO;
    CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) == (long)r.nlh()->nlmsg_len);
    CHECK(recv_raw(fd, rbuf, sizeof(rbuf)) > 0);
    const struct nlmsghdr *h = (const struct nlmsghdr *)rbuf;
    CHECK(h->nlmsg_type == RTM_NEWLINK && ((const struct ifinfomsg *)NLMSG_DATA(h))->ifi_index == LO);
    CHECK(((const struct ifinfomsg *)NLMSG_DATA(h))->ifi_family == 0);
    sys_close(fd);
    sys_close(mon);
    return 0;
}

// ---- entries

struct entry {
    int type;
    int index;
    u8 family, flags, ndm_type;
    u16 state;
    unsigned char addr[6];
    int addr_len;
    u16 nl_flags;
    u32 seq, pid;
};

bool parse_entry(const struct nlmsghdr *h, entry &e)
{
    if ((h->nlmsg_type != RTM_NEWNEIGH && h->nlmsg_type != RTM_DELNEIGH) ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ndmsg)))
        return false;
    memset(&e, 0, sizeof(e));
    const struct ndmsg *ndm = (const struct ndmsg *)NLMSG_DATA(h);
    e.type = h->nlmsg_type;
    e.index = ndm->ndm_ifindex;
    e.family = ndm->ndm_family;
    e.flags = ndm->ndm_flags;
    e.ndm_type = ndm->ndm_type;
    e.state = ndm->ndm_state;
    e.nl_flags = h->nlmsg_flags;
    e.seq = h->nlmsg_seq;
    e.pid = h->nlmsg_pid;
    if (ndm->ndm_pad1 || ndm->ndm_pad2)
        return false;
    for_each_attr(h, sizeof(struct ndmsg), [&](int type, const unsigned char *p, int len) {
        if (type == NDA_LLADDR && len <= 6) {
            memcpy(e.addr, p, (size_t)len);
            e.addr_len = len;
        }
    });
    return true;
}

// An entry message as the kernel writes it, for lo and `addr`.
bool is_lo_entry(const entry &e, int type, const unsigned char *addr)
{
    return e.type == type && e.index == LO && e.family == AF_BRIDGE && e.flags == NTF_SELF && e.ndm_type == 0 &&
           e.state == NUD_PERMANENT && e.addr_len == 6 && !memcmp(e.addr, addr, 6);
}

// The notification an entry request left on the listener: 0 when it is
// the expected one and the only one.
int expect_notification(int mon, int type, const unsigned char *addr)
{
    long n = next_notification(mon);
    if (n <= 0)
        return 1;
    entry e;
    if (!parse_entry((const struct nlmsghdr *)rbuf, e) || !is_lo_entry(e, type, addr))
        return 2;
    // Not an answer to anybody.
    if (e.seq != 0 || e.pid != 0 || e.nl_flags != 0)
        return 3;
    return next_notification(mon) == -EAGAIN ? 0 : 4;
}

struct fdb_req {
    int index;
    u8 flags;
    u16 state;
    const unsigned char *addr;
    int addr_len = 6;
    u16 nl_flags = 0;
    size_t hdrlen = sizeof(struct ndmsg);
};

int send_fdb(int fd, int type, const fdb_req &q, u32 seq)
{
    struct ndmsg ndm;
    memset(&ndm, 0, sizeof(ndm));
    ndm.ndm_family = AF_BRIDGE;
    ndm.ndm_ifindex = q.index;
    ndm.ndm_state = q.state;
    ndm.ndm_flags = q.flags;
    request r;
    r.start(type, q.nl_flags, &ndm, q.hdrlen, seq);
    if (q.addr)
        r.put(NDA_LLADDR, q.addr, (size_t)q.addr_len);
    return send_and_ack(fd, r);
}

// How many times the entry dump lists lo with `addr`; -1 when the dump
// or one of its messages is not as it should be.
int listed(int fd, const unsigned char *addr, u32 seq)
{
    struct ndmsg ndm;
    memset(&ndm, 0, sizeof(ndm));
    ndm.ndm_family = AF_BRIDGE;
    int found = 0;
    bool bad = false;
    long n = dump(fd, RTM_GETNEIGH, &ndm, sizeof(ndm), seq, [&](const struct nlmsghdr *h) {
        entry e;
        if (!parse_entry(h, e) || !(e.nl_flags & NLM_F_MULTI) || e.seq != seq) {
            bad = true;
            return;
        }
        if (is_lo_entry(e, RTM_NEWNEIGH, addr))
            found++;
    });
    return n < 0 || bad ? -1 : found;
}

int entries_live_in_lo_address_lists()
{
    int fd = rtnl_socket(), mon = rtnl_socket();
    CHECK(fd >= 0 && mon >= 0);
    CHECK(bind_groups(mon, 1u << (RTNLGRP_NEIGH - 1)) == 0);
    u32 seq = 200;

    CHECK(listed(fd, UC, ++seq) == 0);
    CHECK(send_fdb(fd, RTM_NEWNEIGH, {LO, NTF_SELF, NUD_PERMANENT, UC}, ++seq) == 0);
    CHECK(expect_notification(mon, RTM_NEWNEIGH, UC) == 0);
    CHECK(listed(fd, UC, ++seq) == 1);
    // Again: no error, announced again, listed once.
    CHECK(send_fdb(fd, RTM_NEWNEIGH, {LO, NTF_SELF, 0, UC}, ++seq) == 0);
    CHECK(expect_notification(mon, RTM_NEWNEIGH, UC) == 0);
    CHECK(listed(fd, UC, ++seq) == 1);
    CHECK(send_fdb(fd, RTM_NEWNEIGH, {LO, NTF_SELF, NUD_PERMANENT, MC}, ++seq) == 0);
    CHECK(expect_notification(mon, RTM_NEWNEIGH, MC) == 0);
    CHECK(listed(fd, MC, ++seq) == 1);

    // Refused, and nothing announced.
    const struct {
        int type;
        fdb_req q;
        int error;
    } refused[] = {
        {RTM_NEWNEIGH, {LO, NTF_SELF, NUD_PERMANENT, UC, 6, NLM_F_EXCL}, -EEXIST},
        {RTM_NEWNEIGH, {LO, NTF_SELF, NUD_PERMANENT, MC, 6, NLM_F_EXCL}, -EEXIST},
        {RTM_NEWNEIGH, {LO, NTF_SELF, NUD_REACHABLE, UC}, -EINVAL},
        {RTM_NEWNEIGH, {LO, 0, NUD_PERMANENT, UC}, -EOPNOTSUPP},           // lo is nobody's port
        {RTM_NEWNEIGH, {LO, NTF_MASTER, NUD_PERMANENT, UC}, -EOPNOTSUPP},
        {RTM_NEWNEIGH, {0, NTF_SELF, NUD_PERMANENT, UC}, -EINVAL},
        {RTM_NEWNEIGH, {NO_DEVICE, NTF_SELF, NUD_PERMANENT, UC}, -ENODEV},
        {RTM_NEWNEIGH, {LO, NTF_SELF, NUD_PERMANENT, nullptr}, -EINVAL},
        {RTM_NEWNEIGH, {LO, NTF_SELF, NUD_PERMANENT, UC, 4}, -EINVAL},
        {RTM_NEWNEIGH, {LO, NTF_SELF, NUD_PERMANENT, nullptr, 6, 0, 8}, -EINVAL},
        {RTM_DELNEIGH, {LO, NTF_SELF, 0, UC}, -EINVAL},
        {RTM_DELNEIGH, {LO, NTF_SELF, NUD_REACHABLE, UC}, -EINVAL},
        {RTM_DELNEIGH, {LO, 0, NUD_PERMANENT, UC}, -EOPNOTSUPP},
        {RTM_DELNEIGH, {NO_DEVICE, NTF_SELF, NUD_PERMANENT, UC}, -ENODEV},
        {RTM_DELNEIGH, {LO, NTF_SELF, NUD_PERMANENT, UC, 5}, -EINVAL},
    };
    for (auto &c : refused) {
        CHECK(send_fdb(fd, c.type, c.q, ++seq) == c.error);
        CHECK(next_notification(mon) == -EAGAIN);
    }
    CHECK(listed(fd, UC, ++seq) == 1 && listed(fd, MC, ++seq) == 1);

    // Deleting takes the administrator, even of lo's own entries.
    int st = in_child([](void *) -> int {
        if (sys(__NR_setresuid, 1000, 1000, 1000))
            return 2;
        int ufd = open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
        return send_fdb(ufd, RTM_DELNEIGH, {LO, NTF_SELF, NUD_PERMANENT, UC}, 5) == -EPERM ? 0 : 1;
    });
    CHECK(exited_with(st, 0));
    CHECK(next_notification(mon) == -EAGAIN);
    CHECK(listed(fd, UC, ++seq) == 1);

    for (const unsigned char *a : {UC, MC}) {
        CHECK(send_fdb(fd, RTM_DELNEIGH, {LO, NTF_SELF, NUD_PERMANENT, a}, ++seq) == 0);
        CHECK(expect_notification(mon, RTM_DELNEIGH, a) == 0);
        CHECK(listed(fd, a, ++seq) == 0);
        CHECK(send_fdb(fd, RTM_DELNEIGH, {LO, NTF_SELF, NUD_PERMANENT, a}, ++seq) == -ENOENT);
        CHECK(next_notification(mon) == -EAGAIN);
    }
    sys_close(fd);
    sys_close(mon);
    return 0;
}

} // namespace

CASES({"port_requests_without_bridge_operations", port_requests_without_bridge_operations},
      {"entries_live_in_lo_address_lists", entries_live_in_lo_address_lists})
