// The routing netlink protocol as a program sees it on a NETLINK_ROUTE
// socket: link dumps in the short and the long request form, link queries
// by index and by name, bringing lo up (root only) with its notification
// to RTNLGRP_LINK, the requests that must be refused without touching
// anything (short headers, short VF records, unknown types, link kinds,
// deleting lo), and the families without handlers yet (addresses,
// neighbours, rules).  The program runs alone as the first process, as
// root; the unprivileged cases drop to a user in a child.
#include <initializer_list>

#include <uapi/tovix/if.h>
#include <uapi/tovix/fib_rules.h>
#include <uapi/tovix/neighbour.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/socket.h>

#include "runtime/ulib.h"
#include "ipv4/rtnl_client.h"

namespace {

using namespace rtnl_client;

constexpr int ARPHRD_LOOPBACK = 772;

int rtnl_socket() { return open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE); }

// ---- building requests

struct ifinfomsg link_hdr(int index, unsigned int flags = 0, unsigned int change = 0)
{
    struct ifinfomsg ifm;
    memset(&ifm, 0, sizeof(ifm));
    ifm.ifi_index = index;
    ifm.ifi_flags = flags;
    ifm.ifi_change = change;
    return ifm;
}

// What a link message says.
struct link_info {
    int index;
    unsigned int flags;
    int type;
    char name[IFNAMSIZ];
    u32 mtu;
    char qdisc[IFNAMSIZ];
    int stats_len, stats64_len, map_len, address_len;
    bool multi;
    u32 seq;
};

bool parse_link(const struct nlmsghdr *nlh, link_info &li)
{
    if (nlh->nlmsg_type != RTM_NEWLINK || nlh->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
        return false;
    memset(&li, 0, sizeof(li));
    const struct ifinfomsg *ifm = (const struct ifinfomsg *)NLMSG_DATA(nlh);
    li.index = ifm->ifi_index;
    li.flags = ifm->ifi_flags;
    li.type = ifm->ifi_type;
    li.multi = nlh->nlmsg_flags & NLM_F_MULTI;
    li.seq = nlh->nlmsg_seq;
    int rem = (int)nlh->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifinfomsg));
    const struct nlattr *a = (const struct nlattr *)((const unsigned char *)ifm + sizeof(*ifm));
    while (rem >= NLA_HDRLEN && a->nla_len >= NLA_HDRLEN && a->nla_len <= rem) {
        const void *d = (const unsigned char *)a + NLA_HDRLEN;
        int len = a->nla_len - NLA_HDRLEN;
        switch (a->nla_type & NLA_TYPE_MASK) {
        case IFLA_IFNAME:
            memcpy(li.name, d, len < IFNAMSIZ ? len : IFNAMSIZ - 1);
            break;
        case IFLA_MTU:
            memcpy(&li.mtu, d, 4);
            break;
        case IFLA_QDISC:
            memcpy(li.qdisc, d, len < IFNAMSIZ ? len : IFNAMSIZ - 1);
            break;
        case IFLA_STATS:
            li.stats_len = len;
            break;
        case IFLA_STATS64:
            li.stats64_len = len;
            break;
        case IFLA_MAP:
            li.map_len = len;
            break;
        case IFLA_ADDRESS:
            li.address_len = len;
            break;
        }
        int step = NLA_ALIGN(a->nla_len);
        rem -= step;
        a = (const struct nlattr *)((const unsigned char *)a + step);
    }
    return true;
}

// Reads a dump to its end: the count of links, lo's description, and the
// DONE message's error.
struct dump_result {
    int links;
    int done_error;
    bool saw_done;
    link_info lo;
};

int read_dump(int fd, u32 seq, dump_result &res)
{
    memset(&res, 0, sizeof(res));
    for (int parts = 0; parts < 64; parts++) {
        long n = recv_raw(fd, rbuf, sizeof(rbuf), 0);
        if (n <= 0)
            return 1;
        int rem = (int)n;
        for (struct nlmsghdr *nlh = (struct nlmsghdr *)rbuf; NLMSG_OK(nlh, rem); nlh = NLMSG_NEXT(nlh, rem)) {
            if (nlh->nlmsg_seq != seq)
                return 2;
            if (nlh->nlmsg_type == NLMSG_DONE) {
                res.saw_done = true;
                memcpy(&res.done_error, NLMSG_DATA(nlh), 4);
                return 0;
            }
            if (nlh->nlmsg_type == NLMSG_ERROR) {
                res.done_error = ((struct nlmsgerr *)NLMSG_DATA(nlh))->error;
                return 0;
            }
            if (nlh->nlmsg_type == RTM_NEWLINK) {
                link_info li;
                if (!parse_link(nlh, li))
                    return 3;
                res.links++;
                if (li.index == 1)
                    res.lo = li;
            } else {
                res.links++; // anything else counts too
            }
        }
    }
    return 4;
}

bool lo_as_expected(const link_info &lo)
{
    return lo.index == 1 && lo.type == ARPHRD_LOOPBACK && (lo.flags & IFF_LOOPBACK) && streq(lo.name, "lo") &&
           lo.mtu == 65536 && lo.stats_len == 92 && lo.stats64_len == 184 && lo.map_len == 28 &&
           lo.address_len == 6;
}

// The dump request of older tools (17 bytes: header and family byte), the
// same with IFLA_EXT_MASK after the family byte, and the whole-header form.
int getlink_dumps_in_every_request_form()
{
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    struct rtgenmsg g = {0};
    request r;
    dump_result res;

    r.start(RTM_GETLINK, NLM_F_DUMP, &g, sizeof(g), 11);
    CHECK(r.nlh()->nlmsg_len == 17);
    CHECK(send_raw(fd, r.buf, 17) == 17);
    CHECK(read_dump(fd, 11, res) == 0);
    CHECK(res.saw_done && res.done_error == 0);
    CHECK(res.links == 1);
    CHECK(lo_as_expected(res.lo));
    CHECK(res.lo.multi);

    r.start(RTM_GETLINK, NLM_F_DUMP, &g, sizeof(g), 12);
    r.put_u32(IFLA_EXT_MASK, RTEXT_FILTER_VF);
    CHECK(r.nlh()->nlmsg_len == 28);
    CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) == 28);
    CHECK(read_dump(fd, 12, res) == 0);
    CHECK(res.saw_done && res.done_error == 0 && res.links == 1);
    CHECK(lo_as_expected(res.lo));

    struct ifinfomsg ifm = link_hdr(0);
    r.start(RTM_GETLINK, NLM_F_DUMP, &ifm, sizeof(ifm), 13);
    r.put_u32(IFLA_EXT_MASK, RTEXT_FILTER_VF);
    CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) > 0);
    CHECK(read_dump(fd, 13, res) == 0);
    CHECK(res.saw_done && res.done_error == 0 && res.links == 1);
    CHECK(lo_as_expected(res.lo));
    sys_close(fd);
    return 0;
}

// One link by index, by name; the errors of a query.
int getlink_by_index_and_name()
{
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    request r;
    struct ifinfomsg ifm = link_hdr(1);
    r.start(RTM_GETLINK, 0, &ifm, sizeof(ifm), 21);
    CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) > 0);
    CHECK(recv_raw(fd, rbuf, sizeof(rbuf), 0) > 0);
    link_info li;
    CHECK(parse_link((struct nlmsghdr *)rbuf, li));
    CHECK(lo_as_expected(li));
    CHECK(!li.multi && li.seq == 21);
    // Down as the boot left it: no queueing yet.
    CHECK(!(li.flags & IFF_UP));
    CHECK(streq(li.qdisc, "noop"));

    ifm = link_hdr(0);
    r.start(RTM_GETLINK, 0, &ifm, sizeof(ifm), 22);
    r.put_str(IFLA_IFNAME, "lo");
    CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) > 0);
    CHECK(recv_raw(fd, rbuf, sizeof(rbuf), 0) > 0);
    CHECK(parse_link((struct nlmsghdr *)rbuf, li));
    CHECK(lo_as_expected(li) && li.seq == 22);

    struct {
        int index;
        const char *name;
        size_t hdrlen;
        int error;
    } cases[] = {
        {999, nullptr, sizeof(ifm), -ENODEV},
        {0, "nosuch0", sizeof(ifm), -ENODEV},
        {0, nullptr, sizeof(ifm), -EINVAL}, // neither index nor name
        {1, nullptr, 8, -EINVAL},           // shorter than ifinfomsg
        {1, nullptr, 1, -EINVAL},
    };
    u32 seq = 30;
    for (auto &c : cases) {
        ifm = link_hdr(c.index);
        r.start(RTM_GETLINK, 0, &ifm, c.hdrlen, ++seq);
        if (c.name)
            r.put_str(IFLA_IFNAME, c.name);
        CHECK(send_and_ack(fd, r) == c.error);
    }
    sys_close(fd);
    return 0;
}

int drop_to_user() { return (int)sys(__NR_setresuid, 1000, 1000, 1000); }

// Flags of lo as a query reports them.
int lo_flags(int fd, unsigned int *flags, char *qdisc = nullptr)
{
    request r;
    struct ifinfomsg ifm = link_hdr(1);
    r.start(RTM_GETLINK, 0, &ifm, sizeof(ifm), 99);
    if (send_raw(fd, r.buf, r.nlh()->nlmsg_len) <= 0)
        return -1;
    if (recv_raw(fd, rbuf, sizeof(rbuf), 0) <= 0)
        return -1;
    link_info li;
    if (!parse_link((struct nlmsghdr *)rbuf, li))
        return -1;
    *flags = li.flags;
    if (qdisc)
        memcpy(qdisc, li.qdisc, IFNAMSIZ);
    return 0;
}

// The next queued link notification of lo.  The kernel queues it before
// it answers the request, so it is there at once or never: 0 when read,
// 2 when none is queued.
int read_notification(int fd, link_info &li)
{
    for (;;) {
        long n = recv_raw(fd, rbuf, sizeof(rbuf), MSG_DONTWAIT);
        if (n == -EAGAIN)
            return 2;
        if (n <= 0)
            return 1;
        struct nlmsghdr *nlh = (struct nlmsghdr *)rbuf;
        if (parse_link(nlh, li) && li.index == 1)
            return 0;
    }
}

// Bringing lo up takes CAP_NET_ADMIN; a socket in RTNLGRP_LINK hears of it,
// and of the way back down.
int setlink_brings_lo_up_and_notifies()
{
    int fd = rtnl_socket();
    int mon = rtnl_socket();
    CHECK(fd >= 0 && mon >= 0);
    CHECK(bind_groups(mon, 1u << (RTNLGRP_LINK - 1)) == 0);
    unsigned int was;
    CHECK(lo_flags(fd, &was) == 0);
    CHECK(!(was & IFF_UP));

    long pid = sys_fork();
    if (pid == 0) {
        if (drop_to_user())
            sys(__NR_exit, 2);
        int ufd = rtnl_socket();
        request r;
        struct ifinfomsg ifm = link_hdr(1, IFF_UP, IFF_UP);
        r.start(RTM_SETLINK, 0, &ifm, sizeof(ifm), 41);
        int e1 = send_and_ack(ufd, r);
        // Even a type without any handler is refused first for rights.
        r.start(RTM_NEWPREFIX, 0, &ifm, sizeof(ifm), 42);
        int e2 = send_and_ack(ufd, r);
        // A query stays open to everybody.
        unsigned int f;
        int e3 = lo_flags(ufd, &f);
        sys(__NR_exit, e1 == -EPERM && e2 == -EPERM && e3 == 0 ? 0 : 1);
    }
    CHECK(exited_with(reap(pid), 0));
    unsigned int now;
    CHECK(lo_flags(fd, &now) == 0);
    CHECK(now == was);
    link_info li;
    CHECK(read_notification(mon, li) == 2); // nothing happened

    request r;
    struct ifinfomsg ifm = link_hdr(1, IFF_UP, IFF_UP);
    r.start(RTM_SETLINK, 0, &ifm, sizeof(ifm), 43);
    CHECK(send_and_ack(fd, r) == 0);
    char qdisc[IFNAMSIZ];
    CHECK(lo_flags(fd, &now, qdisc) == 0);
    CHECK((now & (IFF_UP | IFF_RUNNING | IFF_LOOPBACK)) == (IFF_UP | IFF_RUNNING | IFF_LOOPBACK));
    CHECK(streq(qdisc, "noqueue"));
    CHECK(read_notification(mon, li) == 0);
    CHECK(li.flags & IFF_UP);

    // ifi_change 0 and ifi_flags 0 leave the flags alone.
    ifm = link_hdr(1, 0, 0);
    r.start(RTM_SETLINK, 0, &ifm, sizeof(ifm), 44);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(lo_flags(fd, &now) == 0);
    CHECK(now & IFF_UP);

    // Down again by name, as it was found.
    ifm = link_hdr(0, 0, IFF_UP);
    r.start(RTM_SETLINK, 0, &ifm, sizeof(ifm), 45);
    r.put_str(IFLA_IFNAME, "lo");
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(lo_flags(fd, &now) == 0);
    CHECK(!(now & IFF_UP));
    // Drain what the change announced; the last one says down.
    bool saw_down = false;
    while (read_notification(mon, li) == 0)
        saw_down = !(li.flags & IFF_UP);
    CHECK(saw_down);
    sys_close(mon);
    sys_close(fd);
    return 0;
}

// A 17-byte RTM_NEWLINK whose buffer goes on with what would read as
// "lo, up" past the message is refused, and lo stays down.
int short_newlink_is_refused_before_reading()
{
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    unsigned int was;
    CHECK(lo_flags(fd, &was) == 0);
    CHECK(!(was & IFF_UP));
    alignas(4) unsigned char buf[32];
    memset(buf, 0, sizeof(buf));
    struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
    nlh->nlmsg_len = 17;
    nlh->nlmsg_type = RTM_NEWLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = 51;
    // Where ifi_index, ifi_flags and ifi_change would lie.
    int index = 1;
    unsigned int up = IFF_UP;
    memcpy(buf + 20, &index, 4);
    memcpy(buf + 24, &up, 4);
    memcpy(buf + 28, &up, 4);
    CHECK(send_raw(fd, buf, sizeof(buf)) == (long)sizeof(buf));
    CHECK(read_ack(fd, 51) == -EINVAL);
    // The rest of the buffer was no message: nothing more came.
    CHECK(recv_raw(fd, rbuf, sizeof(rbuf), MSG_DONTWAIT) == -EAGAIN);
    unsigned int now;
    CHECK(lo_flags(fd, &now) == 0);
    CHECK(now == was);

    // The same for SETLINK and DELLINK.
    for (int type : {RTM_SETLINK, RTM_DELLINK}) {
        nlh->nlmsg_type = (u16)type;
        CHECK(send_raw(fd, buf, sizeof(buf)) == (long)sizeof(buf));
        CHECK(read_ack(fd, 51) == -EINVAL);
    }
    CHECK(lo_flags(fd, &now) == 0);
    CHECK(now == was);
    sys_close(fd);
    return 0;
}

// A VF record shorter than its structure is refused before any record is
// used; a whole one reaches the device, which has no VFs.
int short_vf_records_are_refused()
{
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    struct {
        int type;
        size_t len;
        int error;
    } cases[] = {
        {IFLA_VF_MAC, 4, -EINVAL},  {IFLA_VF_MAC, 35, -EINVAL},  {IFLA_VF_VLAN, 8, -EINVAL},
        {IFLA_VF_TX_RATE, 4, -EINVAL}, {IFLA_VF_SPOOFCHK, 4, -EINVAL}, {IFLA_VF_LINK_STATE, 4, -EINVAL},
        {IFLA_VF_RATE, 8, -EINVAL}, {IFLA_VF_MAC, 36, -EOPNOTSUPP}, {IFLA_VF_RATE, 12, -EOPNOTSUPP},
    };
    u32 seq = 60;
    unsigned char zero[40];
    memset(zero, 0, sizeof(zero));
    for (auto &c : cases) {
        request r;
        struct ifinfomsg ifm = link_hdr(1);
        r.start(RTM_SETLINK, 0, &ifm, sizeof(ifm), ++seq);
        struct nlattr *list = r.nest_start(IFLA_VFINFO_LIST);
        struct nlattr *info = r.nest_start(IFLA_VF_INFO);
        r.put(c.type, zero, c.len);
        r.nest_end(info);
        r.nest_end(list);
        CHECK(send_and_ack(fd, r) == c.error);
    }
    // A short record behind a whole one: nothing is applied first.
    request r;
    struct ifinfomsg ifm = link_hdr(1);
    r.start(RTM_SETLINK, 0, &ifm, sizeof(ifm), ++seq);
    struct nlattr *list = r.nest_start(IFLA_VFINFO_LIST);
    struct nlattr *info = r.nest_start(IFLA_VF_INFO);
    r.put(IFLA_VF_MAC, zero, 36);
    r.put(IFLA_VF_VLAN, zero, 4);
    r.nest_end(info);
    r.nest_end(list);
    CHECK(send_and_ack(fd, r) == -EINVAL);
    sys_close(fd);
    return 0;
}

// Requests refused by what exists: an unknown type, link kinds, lo's
// deletion, an existing device with the exclusive flag, a missing one
// without the create flag; a header alone is no request at all.
int requests_without_a_handler_or_a_kind()
{
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    request r;
    struct ifinfomsg ifm = link_hdr(0);
    r.start(88, 0, &ifm, sizeof(ifm), 71);
    CHECK(send_and_ack(fd, r) == -EOPNOTSUPP);

    r.start(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, &ifm, sizeof(ifm), 72);
    r.put_str(IFLA_IFNAME, "x0");
    struct nlattr *li = r.nest_start(IFLA_LINKINFO);
    r.put_str(IFLA_INFO_KIND, "dummy");
    r.nest_end(li);
    CHECK(send_and_ack(fd, r) == -EOPNOTSUPP);

    ifm = link_hdr(1);
    r.start(RTM_DELLINK, 0, &ifm, sizeof(ifm), 73);
    CHECK(send_and_ack(fd, r) == -EOPNOTSUPP);
    r.start(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, &ifm, sizeof(ifm), 74);
    CHECK(send_and_ack(fd, r) == -EEXIST);
    r.start(RTM_NEWLINK, NLM_F_REPLACE, &ifm, sizeof(ifm), 75);
    CHECK(send_and_ack(fd, r) == -EOPNOTSUPP);
    ifm = link_hdr(0);
    r.start(RTM_NEWLINK, 0, &ifm, sizeof(ifm), 76);
    r.put_str(IFLA_IFNAME, "nosuch0");
    CHECK(send_and_ack(fd, r) == -ENODEV);

    // A header without the family byte: acknowledged, nothing done.
    r.start(RTM_NEWLINK, 0, &ifm, 0, 77);
    CHECK(r.nlh()->nlmsg_len == 16);
    CHECK(send_and_ack(fd, r) == 0);
    sys_close(fd);
    return 0;
}

// Family-0 dumps reach every family: IPv4 answers with its three default
// rules, multicast routing with its one and IPv6 with its two, and IPv4 with its addresses
// and routes.  Once IPv4 registers its
// neighbour table (ARP), the neighbour requests reach it instead: a
// change without a device is refused, a missing entry is not found.
int families_without_tables()
{
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    dump_result res;
    request r;
    struct rtgenmsg g = {0};
    u32 seq = 80;
    struct rtgenmsg inet = {AF_INET};
    r.start(RTM_GETNEIGHTBL, NLM_F_DUMP, &inet, sizeof(inet), ++seq);
    CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) > 0);
    CHECK(read_dump(fd, seq, res) == 0);
    CHECK(res.saw_done && res.done_error == 0);
    const bool arp_table = res.links > 0;
    for (int type : {RTM_GETADDR, RTM_GETROUTE, RTM_GETNEIGH, RTM_GETNEIGHTBL, RTM_GETRULE}) {
        r.start(type, NLM_F_DUMP, &g, sizeof(g), ++seq);
        CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) > 0);
        CHECK(read_dump(fd, seq, res) == 0);
        CHECK(res.saw_done && res.done_error == 0);
        if (type == RTM_GETRULE)
            CHECK(res.links == 7); // IPv4's local, main and default rules, the two multicast defaults, IPv6's local and main
        else if (type == RTM_GETNEIGH || type == RTM_GETNEIGHTBL)
            CHECK(arp_table || res.links == 0);
        // Addresses and routes follow the interfaces IPv4 has configured.
    }

    struct ndmsg ndm;
    memset(&ndm, 0, sizeof(ndm));
    ndm.ndm_family = AF_INET;
    r.start(RTM_NEWNEIGH, NLM_F_CREATE, &ndm, sizeof(ndm), ++seq);
    CHECK(send_and_ack(fd, r) == -EINVAL); // no destination
    for (int type : {RTM_NEWNEIGH, RTM_DELNEIGH}) {
        r.start(type, NLM_F_CREATE, &ndm, 4, ++seq); // shorter than ndmsg
        CHECK(send_and_ack(fd, r) == -EINVAL);
    }
    u32 addr = 0x0100007f;
    r.start(RTM_NEWNEIGH, NLM_F_CREATE, &ndm, sizeof(ndm), ++seq);
    r.put(NDA_DST, &addr, 4);
    CHECK(send_and_ack(fd, r) == (arp_table ? -EINVAL : -EAFNOSUPPORT));
    ndm.ndm_ifindex = 999;
    r.start(RTM_DELNEIGH, 0, &ndm, sizeof(ndm), ++seq);
    r.put(NDA_DST, &addr, 4);
    CHECK(send_and_ack(fd, r) == -ENODEV);
    ndm.ndm_ifindex = 1;
    r.start(RTM_DELNEIGH, 0, &ndm, sizeof(ndm), ++seq);
    u32 unknown = 0x0900007f; // 127.0.0.9: nothing ever resolves it
    r.put(NDA_DST, &unknown, 4);
    CHECK(send_and_ack(fd, r) == (arp_table ? -ENOENT : -EAFNOSUPPORT));

    struct fib_rule_hdr frh;
    memset(&frh, 0, sizeof(frh));
    frh.family = AF_INET;
    frh.action = FR_ACT_TO_TBL;
    frh.table = 100;
    // IPv4 rules: one more beside the defaults, listed, then removed.
    r.start(RTM_NEWRULE, NLM_F_CREATE, &frh, sizeof(frh), ++seq);
    CHECK(send_and_ack(fd, r) == 0);
    r.start(RTM_GETRULE, NLM_F_DUMP, &frh, sizeof(frh), ++seq);
    CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) > 0);
    CHECK(read_dump(fd, seq, res) == 0);
    CHECK(res.saw_done && res.done_error == 0);
    CHECK(res.links == 4);
    frh.tos = 0x01; // outside the routing bits
    r.start(RTM_NEWRULE, NLM_F_CREATE, &frh, sizeof(frh), ++seq);
    CHECK(send_and_ack(fd, r) == -EINVAL);
    frh.tos = 0;
    r.start(RTM_DELRULE, 0, &frh, sizeof(frh), ++seq);
    CHECK(send_and_ack(fd, r) == 0);
    r.start(RTM_GETRULE, NLM_F_DUMP, &frh, sizeof(frh), ++seq);
    CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) > 0);
    CHECK(read_dump(fd, seq, res) == 0);
    CHECK(res.links == 3);
    sys_close(fd);
    return 0;
}

} // namespace

CASES({"getlink_dumps_in_every_request_form", getlink_dumps_in_every_request_form},
      {"getlink_by_index_and_name", getlink_by_index_and_name},
      {"setlink_brings_lo_up_and_notifies", setlink_brings_lo_up_and_notifies},
      {"short_newlink_is_refused_before_reading", short_newlink_is_refused_before_reading},
      {"short_vf_records_are_refused", short_vf_records_are_refused},
      {"requests_without_a_handler_or_a_kind", requests_without_a_handler_or_a_kind},
      {"families_without_tables", families_without_tables})
