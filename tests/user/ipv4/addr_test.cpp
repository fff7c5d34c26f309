// IPv4 addresses, policy rules, neighbours and per-device settings as a
// program sees them, as root and first process on lo: the address messages
// with secondaries and their promotion, lifetimes that run out, the
// address ioctls with class masks and alias labels, a renamed device's
// labels, addresses changing while they are listed; the rule messages and
// what rules do to route lookups; the routing tables' lookup socket; the
// neighbour and neighbour-table messages; netconf answers and
// notifications; dumps of several parts; requests too short for their
// header record; and user pointers that point nowhere, handed to every
// IPv4 socket option, to sendmsg and recvmsg and to the address, route and
// ARP ioctls.
//
// Kernel state outlives each case (they run one after another in children
// of one program), so every case uses subnets of its own and removes what
// it added.
#include <initializer_list>

#include <uapi/tovix/fib_rules.h>
#include <uapi/tovix/icmp.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/if_addr.h>
#include <uapi/tovix/if_arp.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ip.h>
#include <uapi/tovix/mroute.h>
#include <uapi/tovix/neighbour.h>
#include <uapi/tovix/netconf.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/route.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>

#include "runtime/ulib.h"
#include "rtnl_client.h"

namespace {

using namespace rtnl_client;

constexpr int LO = 1;

int rtnl_socket() { return open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE); }

// A listener of one rtnetlink group whose reads give up after a few
// seconds: notifications are queued before the request that causes them
// returns, so only a missing one waits that long.
int listener(int group)
{
    int fd = rtnl_socket();
    if (fd < 0)
        return fd;
    // Bound first, as programs do: a port of its own.
    if (bind_groups(fd, 0) != 0)
        return -1;
    if (setopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) != 0)
        return -1;
    recv_timeout(fd, 5);
    return fd;
}

// ---- addresses

struct addr_seen {
    struct ifaddrmsg ifa;
    u32 local, address, broadcast, flags;
    char label[16];
    bool has_cacheinfo;
    struct ifa_cacheinfo ci;
    int position; // in the dump, from 0
};

void parse_addr(const struct nlmsghdr *h, addr_seen &s)
{
    memset(&s, 0, sizeof(s));
    memcpy(&s.ifa, NLMSG_DATA(h), sizeof(s.ifa));
    for_each_attr(h, sizeof(struct ifaddrmsg), [&](int type, const unsigned char *p, int len) {
        if (type == IFA_LOCAL && len == 4)
            memcpy(&s.local, p, 4);
        else if (type == IFA_ADDRESS && len == 4)
            memcpy(&s.address, p, 4);
        else if (type == IFA_BROADCAST && len == 4)
            memcpy(&s.broadcast, p, 4);
        else if (type == IFA_FLAGS && len == 4)
            memcpy(&s.flags, p, 4);
        else if (type == IFA_LABEL && len > 0 && len <= 16)
            memcpy(s.label, p, (size_t)len);
        else if (type == IFA_CACHEINFO && len == (int)sizeof(s.ci)) {
            memcpy(&s.ci, p, sizeof(s.ci));
            s.has_cacheinfo = true;
        }
    });
}

u32 seq_no = 100;

// How many addresses of family 2 hold `local`; the last one into *seen.
// -1 on a broken dump.
int find_addr(int fd, u32 local, addr_seen *seen = nullptr)
{
    struct ifaddrmsg ifa;
    memset(&ifa, 0, sizeof(ifa));
    ifa.ifa_family = AF_INET;
    int found = 0, position = 0;
    long n = dump(fd, RTM_GETADDR, &ifa, sizeof(ifa), ++seq_no, [&](const struct nlmsghdr *h) {
        addr_seen s;
        if (h->nlmsg_type != RTM_NEWADDR || !(h->nlmsg_flags & NLM_F_MULTI))
            return;
        parse_addr(h, s);
        s.position = position++;
        if (s.local == local && s.ifa.ifa_family == AF_INET) {
            found++;
            if (seen)
                *seen = s;
        }
    });
    return n < 0 ? -1 : found;
}

struct ifaddrmsg addr_hdr(int prefixlen, int index = LO, int scope = RT_SCOPE_UNIVERSE)
{
    struct ifaddrmsg ifa;
    memset(&ifa, 0, sizeof(ifa));
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = (u8)prefixlen;
    ifa.ifa_scope = (u8)scope;
    ifa.ifa_index = (u32)index;
    return ifa;
}

int add_addr(int fd, u32 local, int prefixlen, int flags = NLM_F_CREATE | NLM_F_EXCL)
{
    request r;
    struct ifaddrmsg ifa = addr_hdr(prefixlen);
    r.start(RTM_NEWADDR, flags, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_LOCAL, local);
    return send_and_ack(fd, r);
}

int del_addr(int fd, u32 local, int prefixlen)
{
    request r;
    struct ifaddrmsg ifa = addr_hdr(prefixlen);
    r.start(RTM_DELADDR, 0, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_LOCAL, local);
    return send_and_ack(fd, r);
}

int address_messages_add_list_replace_and_delete()
{
    CHECK(lo_up());
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    int mon = listener(RTNLGRP_IPV4_IFADDR);
    CHECK(mon >= 0);
    const u32 a = ip(10, 3, 0, 1);

    // lo's own address from boot, host scope, permanent.
    addr_seen s;
    CHECK(find_addr(fd, ip(127, 0, 0, 1), &s) == 1);
    CHECK(s.ifa.ifa_prefixlen == 8 && s.ifa.ifa_scope == RT_SCOPE_HOST && s.ifa.ifa_index == LO);
    CHECK(streq(s.label, "lo") && (s.flags & IFA_F_PERMANENT));

    CHECK(add_addr(fd, a, 24) == 0);
    CHECK(find_addr(fd, a, &s) == 1);
    CHECK(s.ifa.ifa_prefixlen == 24 && s.ifa.ifa_scope == RT_SCOPE_UNIVERSE && s.ifa.ifa_index == LO);
    CHECK(s.address == a && s.broadcast == 0 && streq(s.label, "lo"));
    CHECK(s.flags == IFA_F_PERMANENT && s.ifa.ifa_flags == IFA_F_PERMANENT);
    CHECK(s.has_cacheinfo && s.ci.ifa_valid == 0xFFFFFFFFu && s.ci.ifa_prefered == 0xFFFFFFFFu);
    // The listener heard of it, with the same record.
    long n = recv_raw(mon, rbuf, sizeof(rbuf));
    CHECK(n > 0 && ((struct nlmsghdr *)rbuf)->nlmsg_type == RTM_NEWADDR);
    parse_addr((struct nlmsghdr *)rbuf, s);
    CHECK(s.local == a && s.ifa.ifa_prefixlen == 24);

    // The same address again: refused whether or not exclusive was asked,
    // and so is replace together with exclusive.
    CHECK(add_addr(fd, a, 24) == -EEXIST);
    CHECK(add_addr(fd, a, 24, NLM_F_CREATE) == -EEXIST);
    CHECK(add_addr(fd, a, 24, NLM_F_REPLACE | NLM_F_EXCL) == -EEXIST);

    // Replace sets new lifetimes on the address that is there, a second
    // later: its update time moves, its creation time stays.
    struct ifa_cacheinfo created = s.ci;
    sleep_ms(1100);
    request r;
    struct ifaddrmsg ifa = addr_hdr(24);
    struct ifa_cacheinfo ci = {5000, 9000, 0, 0};
    r.start(RTM_NEWADDR, NLM_F_REPLACE, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_LOCAL, a);
    r.put(IFA_CACHEINFO, &ci, sizeof(ci));
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(find_addr(fd, a, &s) == 1);
    CHECK(!(s.flags & IFA_F_PERMANENT) && s.has_cacheinfo);
    CHECK(s.ci.ifa_prefered <= 5000 && s.ci.ifa_prefered >= 4000);
    CHECK(s.ci.ifa_valid <= 9000 && s.ci.ifa_valid >= 8000);
    CHECK(s.ci.cstamp == created.cstamp && s.ci.tstamp >= created.tstamp + 100);

    // The same subnet with another scope; lifetimes that cannot be.
    ifa = addr_hdr(24, LO, RT_SCOPE_LINK);
    r.start(RTM_NEWADDR, NLM_F_CREATE, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_LOCAL, ip(10, 3, 0, 2));
    CHECK(send_and_ack(fd, r) == -EINVAL);
    struct {
        struct ifa_cacheinfo ci;
        int err;
    } lifetimes[] = {{{5, 0, 0, 0}, -EINVAL}, {{9, 5, 0, 0}, -EINVAL}};
    for (auto &l : lifetimes) {
        ifa = addr_hdr(24);
        r.start(RTM_NEWADDR, NLM_F_CREATE, &ifa, sizeof(ifa), ++seq_no);
        r.put_u32(IFA_LOCAL, ip(10, 3, 0, 3));
        r.put(IFA_CACHEINFO, &l.ci, sizeof(l.ci));
        CHECK(send_and_ack(fd, r) == l.err);
    }
    CHECK(find_addr(fd, ip(10, 3, 0, 2)) == 0 && find_addr(fd, ip(10, 3, 0, 3)) == 0);

    // No local address: with no address at all, and with only the peer.
    ifa = addr_hdr(24);
    r.start(RTM_NEWADDR, NLM_F_CREATE, &ifa, sizeof(ifa), ++seq_no);
    CHECK(send_and_ack(fd, r) == -EINVAL);
    r.put_u32(IFA_ADDRESS, ip(10, 3, 0, 4));
    r.nlh()->nlmsg_seq = ++seq_no;
    CHECK(send_and_ack(fd, r) == -EINVAL);
    // Attributes their policy refuses: a lifetime record of 8 bytes, a
    // label of 16 characters, a local address of 2 bytes.
    ifa = addr_hdr(24);
    r.start(RTM_NEWADDR, NLM_F_CREATE, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_LOCAL, ip(10, 3, 0, 8));
    r.put(IFA_CACHEINFO, &ci, 8);
    CHECK(send_and_ack(fd, r) == -ERANGE);
    r.start(RTM_NEWADDR, NLM_F_CREATE, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_LOCAL, ip(10, 3, 0, 8));
    r.put_str(IFA_LABEL, "lo:0123456789abc");
    CHECK(send_and_ack(fd, r) == -ERANGE);
    r.start(RTM_NEWADDR, NLM_F_CREATE, &ifa, sizeof(ifa), ++seq_no);
    r.put(IFA_LOCAL, &a, 2);
    CHECK(send_and_ack(fd, r) == -ERANGE);
    CHECK(find_addr(fd, ip(10, 3, 0, 8)) == 0);
    // A local address of 0.0.0.0 is accepted and dropped.
    ifa = addr_hdr(24);
    r.start(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_LOCAL, 0);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(find_addr(fd, 0) == 0);
    // A prefix above 32; a device that does not exist.
    CHECK(add_addr(fd, ip(10, 3, 0, 5), 33) == -EINVAL);
    ifa = addr_hdr(24, 99);
    r.start(RTM_NEWADDR, NLM_F_CREATE, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_LOCAL, ip(10, 3, 0, 6));
    CHECK(send_and_ack(fd, r) == -ENODEV);
    r.nlh()->nlmsg_type = RTM_DELADDR;
    r.nlh()->nlmsg_seq = ++seq_no;
    CHECK(send_and_ack(fd, r) == -ENODEV);

    // A label that does not match keeps the address; then the delete,
    // heard by the listener, and a second one finds nothing.
    ifa = addr_hdr(24);
    r.start(RTM_DELADDR, 0, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_LOCAL, a);
    r.put_str(IFA_LABEL, "lo:5");
    CHECK(send_and_ack(fd, r) == -EADDRNOTAVAIL);
    while (recv_raw(mon, rbuf, sizeof(rbuf), MSG_DONTWAIT) > 0) {
    }
    // Deleted by its prefix alone: any address inside it, and its length
    // (another length matches nothing).
    ifa = addr_hdr(16);
    r.start(RTM_DELADDR, 0, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_ADDRESS, ip(10, 3, 0, 77));
    CHECK(send_and_ack(fd, r) == -EADDRNOTAVAIL);
    ifa = addr_hdr(24);
    r.start(RTM_DELADDR, 0, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_ADDRESS, ip(10, 3, 0, 77));
    CHECK(send_and_ack(fd, r) == 0);
    n = recv_raw(mon, rbuf, sizeof(rbuf));
    CHECK(n > 0 && ((struct nlmsghdr *)rbuf)->nlmsg_type == RTM_DELADDR);
    parse_addr((struct nlmsghdr *)rbuf, s);
    CHECK(s.local == a);
    CHECK(del_addr(fd, a, 24) == -EADDRNOTAVAIL);
    CHECK(find_addr(fd, a) == 0);

    // Flag bits the address code does not act on come back as given; the
    // lifetimes decide permanent and deprecated, the list secondary.
    ifa = addr_hdr(24);
    r.start(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_LOCAL, a);
    r.put_u32(IFA_FLAGS, 0x200 | IFA_F_DEPRECATED | IFA_F_SECONDARY);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(find_addr(fd, a, &s) == 1 && s.flags == (0x200 | IFA_F_PERMANENT) && s.ifa.ifa_flags == IFA_F_PERMANENT);
    CHECK(del_addr(fd, a, 24) == 0);
    sys_close(mon);
    sys_close(fd);
    return 0;
}

// An ICMP echo to `to` from a raw socket: whether the answer came back
// (an address is only answered while its local route is in place).
bool echo_answered(u32 to)
{
    int fd = open_socket(AF_INET, SOCK_RAW, 1);
    if (fd < 0)
        return false;
    recv_timeout(fd, 3);
    unsigned char pkt[16];
    size_t len = build_icmp(pkt, ICMP_ECHO, 0x4242, 7, 8);
    bool ok = false;
    if (send_to(fd, pkt, len, to) == (long)len) {
        unsigned char in[128];
        for (int i = 0; i < 4 && !ok; i++) {
            long n = recv_from(fd, in, sizeof(in), 0);
            if (n < 28)
                break;
            const struct iphdr *iph = (const struct iphdr *)in;
            const struct icmphdr *rh = (const struct icmphdr *)(in + iph->ihl * 4);
            ok = iph->saddr == to && rh->type == ICMP_ECHOREPLY && rh->un.echo.id == 0x4242;
        }
    }
    sys_close(fd);
    return ok;
}

int set_promote(const char *value)
{
    if (!proc_ready())
        return -1;
    long r = write_text_file("/proc/sys/net/ipv4/conf/lo/promote_secondaries", value);
    return r > 0 ? 0 : (int)r;
}

int secondaries_go_with_their_primary_or_take_its_place()
{
    CHECK(lo_up());
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    const u32 p = ip(10, 4, 0, 1), s2 = ip(10, 4, 0, 2), s3 = ip(10, 4, 0, 3);
    const u32 other = ip(10, 41, 0, 1), other2 = ip(10, 41, 0, 2);

    // Without promotion the secondaries leave with the primary, each
    // announced.
    CHECK(set_promote("0") == 0);
    int mon = listener(RTNLGRP_IPV4_IFADDR);
    CHECK(mon >= 0);
    CHECK(add_addr(fd, p, 24) == 0 && add_addr(fd, s2, 24) == 0 && add_addr(fd, s3, 24) == 0);
    addr_seen s;
    CHECK(find_addr(fd, p, &s) == 1 && !(s.ifa.ifa_flags & IFA_F_SECONDARY));
    CHECK(find_addr(fd, s2, &s) == 1 && (s.ifa.ifa_flags & IFA_F_SECONDARY) && (s.flags & IFA_F_SECONDARY));
    CHECK(find_addr(fd, s3, &s) == 1 && (s.ifa.ifa_flags & IFA_F_SECONDARY));
    CHECK(echo_answered(s3));
    while (recv_raw(mon, rbuf, sizeof(rbuf), MSG_DONTWAIT) > 0) {
    }
    CHECK(del_addr(fd, p, 24) == 0);
    CHECK(find_addr(fd, p) == 0 && find_addr(fd, s2) == 0 && find_addr(fd, s3) == 0);
    int deleted = 0;
    while (recv_raw(mon, rbuf, sizeof(rbuf), MSG_DONTWAIT) > 0)
        if (((struct nlmsghdr *)rbuf)->nlmsg_type == RTM_DELADDR)
            deleted++;
    CHECK(deleted == 3);
    CHECK(!echo_answered(s3));

    // With promotion the first secondary becomes primary, moved to just
    // after the last primary of its scope (ahead of another subnet's
    // secondary); the other stays secondary and keeps its local route.
    CHECK(set_promote("1") == 0);
    CHECK(add_addr(fd, p, 24) == 0 && add_addr(fd, other, 24) == 0 && add_addr(fd, other2, 24) == 0);
    CHECK(add_addr(fd, s2, 24) == 0 && add_addr(fd, s3, 24) == 0);
    addr_seen a2, a3, ao, ao2;
    CHECK(find_addr(fd, other2, &ao2) == 1 && find_addr(fd, s2, &a2) == 1 && ao2.position < a2.position);
    while (recv_raw(mon, rbuf, sizeof(rbuf), MSG_DONTWAIT) > 0) {
    }
    CHECK(del_addr(fd, p, 24) == 0);
    CHECK(find_addr(fd, p) == 0);
    CHECK(find_addr(fd, s2, &a2) == 1 && !(a2.ifa.ifa_flags & IFA_F_SECONDARY) && !(a2.flags & IFA_F_SECONDARY));
    CHECK(find_addr(fd, s3, &a3) == 1 && (a3.ifa.ifa_flags & IFA_F_SECONDARY));
    CHECK(find_addr(fd, other, &ao) == 1 && find_addr(fd, other2, &ao2) == 1);
    CHECK(ao.position + 1 == a2.position && a2.position < ao2.position && ao2.position < a3.position);
    // Announced: the primary gone, then the promoted one new.
    CHECK(recv_raw(mon, rbuf, sizeof(rbuf)) > 0 && ((struct nlmsghdr *)rbuf)->nlmsg_type == RTM_DELADDR);
    parse_addr((struct nlmsghdr *)rbuf, s);
    CHECK(s.local == p);
    CHECK(recv_raw(mon, rbuf, sizeof(rbuf)) > 0 && ((struct nlmsghdr *)rbuf)->nlmsg_type == RTM_NEWADDR);
    parse_addr((struct nlmsghdr *)rbuf, s);
    CHECK(s.local == s2 && !(s.ifa.ifa_flags & IFA_F_SECONDARY));
    CHECK(echo_answered(s2) && echo_answered(s3));

    // Each primary deleted in turn hands over to its secondary.
    CHECK(del_addr(fd, s2, 24) == 0);
    CHECK(find_addr(fd, s3, &a3) == 1 && !(a3.ifa.ifa_flags & IFA_F_SECONDARY));
    CHECK(echo_answered(s3));
    CHECK(del_addr(fd, other, 24) == 0);
    CHECK(find_addr(fd, other2, &ao2) == 1 && !(ao2.ifa.ifa_flags & IFA_F_SECONDARY));
    CHECK(del_addr(fd, s3, 24) == 0 && del_addr(fd, other2, 24) == 0);
    CHECK(!echo_answered(s3));
    CHECK(set_promote("0") == 0);
    sys_close(mon);
    sys_close(fd);
    return 0;
}

// Whether the local table (255) holds a /32 route of `type` to `dst`.
int local_route(int fd, u32 dst, int type)
{
    struct rtmsg rtm;
    memset(&rtm, 0, sizeof(rtm));
    rtm.rtm_family = AF_INET;
    int found = 0;
    long n = dump(fd, RTM_GETROUTE, &rtm, sizeof(rtm), ++seq_no, [&](const struct nlmsghdr *h) {
        const struct rtmsg *m = (const struct rtmsg *)NLMSG_DATA(h);
        if (h->nlmsg_type != RTM_NEWROUTE || m->rtm_table != RT_TABLE_LOCAL || m->rtm_dst_len != 32 ||
            m->rtm_type != type)
            return;
        u32 d = 0;
        for_each_attr(h, sizeof(struct rtmsg), [&](int t, const unsigned char *p, int len) {
            if (t == RTA_DST && len == 4)
                memcpy(&d, p, 4);
        });
        if (d == dst)
            found++;
    });
    return n < 0 ? -1 : found;
}

// One local address in two subnets: two primaries.  Deleting one leaves
// the other its local route and the broadcast routes its own prefix
// needs.
int one_address_in_two_subnets()
{
    CHECK(lo_up());
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    const u32 a = ip(10, 60, 0, 1);
    CHECK(add_addr(fd, a, 24) == 0 && add_addr(fd, a, 16) == 0);
    addr_seen s;
    CHECK(find_addr(fd, a, &s) == 2 && !(s.ifa.ifa_flags & IFA_F_SECONDARY));
    CHECK(local_route(fd, a, RTN_LOCAL) == 1);
    CHECK(local_route(fd, ip(10, 60, 0, 0), RTN_BROADCAST) == 1);
    CHECK(local_route(fd, ip(10, 60, 255, 255), RTN_BROADCAST) == 1);
    CHECK(local_route(fd, ip(10, 60, 0, 255), RTN_BROADCAST) == 1);

    request r;
    struct ifaddrmsg ifa = addr_hdr(24);
    r.start(RTM_DELADDR, 0, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_LOCAL, a);
    r.put_u32(IFA_ADDRESS, a);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(find_addr(fd, a, &s) == 1 && s.ifa.ifa_prefixlen == 16);
    // The /16 still needs the local route, its network and its all-ones
    // broadcast; only the /24's own all-ones broadcast goes.
    CHECK(local_route(fd, a, RTN_LOCAL) == 1);
    CHECK(echo_answered(a));
    CHECK(local_route(fd, ip(10, 60, 0, 0), RTN_BROADCAST) == 1);
    CHECK(local_route(fd, ip(10, 60, 255, 255), RTN_BROADCAST) == 1);
    CHECK(local_route(fd, ip(10, 60, 0, 255), RTN_BROADCAST) == 0);

    CHECK(del_addr(fd, a, 16) == 0);
    CHECK(local_route(fd, a, RTN_LOCAL) == 0 && local_route(fd, ip(10, 60, 0, 0), RTN_BROADCAST) == 0);
    CHECK(local_route(fd, ip(10, 60, 255, 255), RTN_BROADCAST) == 0);
    sys_close(fd);
    return 0;
}

int lifetimes_run_out()
{
    CHECK(lo_up());
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    const u32 a = ip(10, 5, 0, 1), b = ip(10, 5, 1, 1);
    request r;
    struct ifaddrmsg ifa = addr_hdr(24);
    // Preferred for one second, valid for three.
    struct ifa_cacheinfo ci = {1, 3, 0, 0};
    r.start(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_LOCAL, a);
    r.put(IFA_CACHEINFO, &ci, sizeof(ci));
    CHECK(send_and_ack(fd, r) == 0);
    // Preferred for no time at all: deprecated from the start.
    struct ifa_cacheinfo ci0 = {0, 600, 0, 0};
    r.start(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_LOCAL, b);
    r.put(IFA_CACHEINFO, &ci0, sizeof(ci0));
    CHECK(send_and_ack(fd, r) == 0);
    addr_seen s;
    CHECK(find_addr(fd, b, &s) == 1 && (s.flags & IFA_F_DEPRECATED) && s.ci.ifa_prefered == 0);
    CHECK(find_addr(fd, a, &s) == 1 && !(s.flags & (IFA_F_PERMANENT | IFA_F_DEPRECATED)));
    CHECK(s.ci.ifa_valid <= 3 && s.ci.ifa_prefered <= 1);

    // The lifetime work deprecates it and then deletes it.  Polled for 40
    // seconds (the case's alarm comes at 240): it needs three and a little
    // rounding.
    bool deprecated = false, gone = false;
    for (int i = 0; i < 400 && !gone; i++) {
        int found = find_addr(fd, a, &s);
        CHECK(found >= 0);
        if (found == 0)
            gone = true;
        else if (s.flags & IFA_F_DEPRECATED)
            deprecated = true;
        else
            CHECK(!deprecated); // never undone
        if (!gone)
            sleep_ms(100);
    }
    CHECK(gone);
    CHECK(find_addr(fd, b) == 1);
    CHECK(del_addr(fd, b, 24) == 0);
    sys_close(fd);
    return 0;
}

// Many subnets whose primary and secondaries all run out together, with
// and without promotion: the lifetime work deletes addresses while it
// walks the hash chains that hold the rest of each subnet.
int lifetimes_run_out_for_whole_subnets()
{
    CHECK(lo_up());
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    constexpr int SUBNETS = 48, PER = 6;
    for (const char *promote : {"0", "1"}) {
        CHECK(set_promote(promote) == 0);
        for (int n = 0; n < SUBNETS; n++)
            for (int k = 1; k <= PER; k++) {
                request r;
                struct ifaddrmsg ifa = addr_hdr(24);
                struct ifa_cacheinfo ci = {1, 2, 0, 0};
                r.start(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof(ifa), ++seq_no);
                r.put_u32(IFA_LOCAL, ip(10, 90, (u32)n, (u32)k));
                r.put(IFA_CACHEINFO, &ci, sizeof(ci));
                CHECK(send_and_ack(fd, r) == 0);
            }
        // Gone within 25 seconds (two rounds fit the case's alarm); every
        // one, and nothing else.
        int left = -1;
        for (int i = 0; i < 250 && left != 0; i++) {
            left = 0;
            struct ifaddrmsg ifa = addr_hdr(0, 0);
            long got = dump(fd, RTM_GETADDR, &ifa, sizeof(ifa), ++seq_no, [&](const struct nlmsghdr *h) {
                addr_seen a;
                parse_addr(h, a);
                if ((a.local & 0xffff) == ip(10, 90, 0, 0))
                    left++;
            });
            CHECK(got > 0);
            if (left)
                sleep_ms(100);
        }
        CHECK(left == 0);
        CHECK(find_addr(fd, ip(127, 0, 0, 1)) == 1);
        CHECK(!echo_answered(ip(10, 90, 0, 1)));
    }
    CHECK(set_promote("0") == 0);
    sys_close(fd);
    return 0;
}

long send_with_tos(u32 to, int tos);

// Addresses come and go in one process while another dumps them and
// sends to them, on as many CPUs as there are: every dump stays well
// formed and nothing is left behind.
int churn_addresses(long rounds)
{
    int fd = rtnl_socket();
    if (fd < 0)
        return 2;
    for (long i = 0; i < rounds; i++) {
        u32 p = ip(10, 95, (u32)(i % 4), 1), s2 = ip(10, 95, (u32)(i % 4), 2);
        if (add_addr(fd, p, 24) != 0 || add_addr(fd, s2, 24) != 0)
            return 3;
        if (del_addr(fd, p, 24) != 0) // promoted or taken along
            return 4;
        if (find_addr(fd, s2) == 1 && del_addr(fd, s2, 24) != 0)
            return 5;
    }
    return 0;
}

int watch_addresses(long rounds)
{
    int fd = rtnl_socket();
    if (fd < 0)
        return 2;
    for (long i = 0; i < rounds; i++) {
        if (find_addr(fd, ip(127, 0, 0, 1)) != 1)
            return 3;
        send_with_tos(ip(10, 95, (u32)(i % 4), 2), 0);
    }
    return 0;
}

int addresses_change_while_listed()
{
    CHECK(lo_up());
    CHECK(set_promote("1") == 0);
    long writer = spawn(churn_addresses, 150);
    long reader = spawn(watch_addresses, 300);
    int ws = reap(writer), rs = reap(reader);
    CHECK(set_promote("0") == 0);
    CHECK(exited_with(ws, 0));
    CHECK(exited_with(rs, 0));
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    int left = 0;
    struct ifaddrmsg ifa = addr_hdr(0, 0);
    CHECK(dump(fd, RTM_GETADDR, &ifa, sizeof(ifa), ++seq_no, [&](const struct nlmsghdr *h) {
              addr_seen a;
              parse_addr(h, a);
              left += (a.local & 0xffff) == ip(10, 95, 0, 0);
          }) > 0);
    CHECK(left == 0);
    sys_close(fd);
    return 0;
}

// ---- address ioctls

struct ifreq named(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, name, strlen(name) + 1);
    return ifr;
}

long set_addr_ioctl(int fd, int cmd, const char *name, u32 addr, int family = AF_INET)
{
    struct ifreq ifr = named(name);
    struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
    sin->sin_family = (u16)family;
    sin->sin_addr.s_addr = addr;
    return sys(__NR_ioctl, fd, cmd, L(&ifr));
}

// The address a get ioctl answers for `name`, or the error (as a
// negative number in *err).
u32 get_addr_ioctl(int fd, int cmd, const char *name, long *err)
{
    struct ifreq ifr = named(name);
    *err = sys(__NR_ioctl, fd, cmd, L(&ifr));
    const struct sockaddr_in *sin = (const struct sockaddr_in *)&ifr.ifr_addr;
    if (*err == 0 && sin->sin_family != AF_INET)
        *err = -1000;
    return sin->sin_addr.s_addr;
}

int address_ioctls_class_masks_and_labels()
{
    CHECK(lo_up());
    int fd = open_socket(AF_INET, SOCK_RAW, 1);
    int nl = rtnl_socket();
    CHECK(fd >= 0 && nl >= 0);

    // Each class gets its own mask; a label names the alias.
    struct {
        const char *name;
        u32 addr, mask;
        int prefixlen;
    } classes[] = {
        {"lo:1", ip(10, 6, 0, 1), ip(255, 0, 0, 0), 8},
        {"lo:2", ip(172, 20, 0, 1), ip(255, 255, 0, 0), 16},
        {"lo:3", ip(192, 168, 7, 1), ip(255, 255, 255, 0), 24},
    };
    for (auto &c : classes) {
        CHECK(set_addr_ioctl(fd, SIOCSIFADDR, c.name, c.addr) == 0);
        long err;
        CHECK(get_addr_ioctl(fd, SIOCGIFADDR, c.name, &err) == c.addr && err == 0);
        CHECK(get_addr_ioctl(fd, SIOCGIFNETMASK, c.name, &err) == c.mask && err == 0);
        CHECK(get_addr_ioctl(fd, SIOCGIFDSTADDR, c.name, &err) == c.addr && err == 0);
        // lo has no broadcast.
        CHECK(get_addr_ioctl(fd, SIOCGIFBRDADDR, c.name, &err) == 0 && err == 0);
        addr_seen s;
        CHECK(find_addr(nl, c.addr, &s) == 1 && streq(s.label, c.name));
        CHECK(s.ifa.ifa_prefixlen == c.prefixlen && s.ifa.ifa_scope == RT_SCOPE_UNIVERSE);
    }
    // A label given over rtnetlink.
    request r;
    struct ifaddrmsg ifa = addr_hdr(24);
    r.start(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_LOCAL, ip(10, 66, 0, 7));
    r.put_str(IFA_LABEL, "lo:7");
    CHECK(send_and_ack(nl, r) == 0);
    long err;
    CHECK(get_addr_ioctl(fd, SIOCGIFADDR, "lo:7", &err) == ip(10, 66, 0, 7) && err == 0);
    CHECK(get_addr_ioctl(fd, SIOCGIFNETMASK, "lo:7", &err) == ip(255, 255, 255, 0) && err == 0);

    // SIOCGIFCONF lists every address under its label.
    struct ifreq reqs[16];
    struct ifconf ifc;
    ifc.ifc_len = sizeof(reqs);
    ifc.ifc_req = reqs;
    CHECK(sys(__NR_ioctl, fd, SIOCGIFCONF, L(&ifc)) == 0);
    CHECK(ifc.ifc_len % 32 == 0 && ifc.ifc_len >= 5 * 32);
    struct {
        const char *name;
        u32 addr;
        bool seen;
    } listed[] = {{"lo", ip(127, 0, 0, 1), false},
                  {"lo:1", ip(10, 6, 0, 1), false},
                  {"lo:2", ip(172, 20, 0, 1), false},
                  {"lo:3", ip(192, 168, 7, 1), false},
                  {"lo:7", ip(10, 66, 0, 7), false}};
    for (int i = 0; i < ifc.ifc_len / 32; i++)
        for (auto &l : listed) {
            const struct sockaddr_in *sin = (const struct sockaddr_in *)&reqs[i].ifr_addr;
            if (streq(reqs[i].ifr_name, l.name) && sin->sin_family == AF_INET && sin->sin_addr.s_addr == l.addr)
                l.seen = true;
        }
    for (auto &l : listed)
        CHECK(l.seen);
    // Without a buffer only the length comes back; a buffer too small for
    // one record gets none.
    struct ifconf count = {0, {nullptr}};
    CHECK(sys(__NR_ioctl, fd, SIOCGIFCONF, L(&count)) == 0 && count.ifc_len == ifc.ifc_len);
    struct ifconf small = {31, {(char *)reqs}};
    CHECK(sys(__NR_ioctl, fd, SIOCGIFCONF, L(&small)) == 0 && small.ifc_len == 0);

    // Changing the mask: holes are refused; a narrower one is applied.
    CHECK(set_addr_ioctl(fd, SIOCSIFNETMASK, "lo:1", ip(255, 0, 255, 0)) == -EINVAL);
    CHECK(set_addr_ioctl(fd, SIOCSIFNETMASK, "lo:1", ip(255, 255, 0, 0)) == 0);
    addr_seen s;
    CHECK(find_addr(nl, ip(10, 6, 0, 1), &s) == 1 && s.ifa.ifa_prefixlen == 16);
    // A broadcast address of its own gets its route; a new peer address
    // is reported back.
    CHECK(local_route(nl, ip(10, 6, 0, 255), RTN_BROADCAST) == 0);
    CHECK(set_addr_ioctl(fd, SIOCSIFBRDADDR, "lo:1", ip(10, 6, 0, 255)) == 0);
    CHECK(get_addr_ioctl(fd, SIOCGIFBRDADDR, "lo:1", &err) == ip(10, 6, 0, 255) && err == 0);
    CHECK(local_route(nl, ip(10, 6, 0, 255), RTN_BROADCAST) == 1);
    CHECK(set_addr_ioctl(fd, SIOCSIFDSTADDR, "lo:1", ip(10, 6, 0, 9)) == 0);
    CHECK(get_addr_ioctl(fd, SIOCGIFDSTADDR, "lo:1", &err) == ip(10, 6, 0, 9) && err == 0);
    CHECK(get_addr_ioctl(fd, SIOCGIFADDR, "lo:1", &err) == ip(10, 6, 0, 1) && err == 0);
    CHECK(set_addr_ioctl(fd, SIOCSIFDSTADDR, "lo:1", ip(240, 0, 0, 1)) == -EINVAL);

    // A new address for an alias replaces the old one and its routes;
    // the same address again changes nothing.
    CHECK(set_addr_ioctl(fd, SIOCSIFADDR, "lo:3", ip(192, 168, 8, 1)) == 0);
    CHECK(set_addr_ioctl(fd, SIOCSIFADDR, "lo:3", ip(192, 168, 8, 1)) == 0);
    CHECK(find_addr(nl, ip(192, 168, 7, 1)) == 0 && find_addr(nl, ip(192, 168, 8, 1), &s) == 1);
    CHECK(streq(s.label, "lo:3") && s.ifa.ifa_prefixlen == 24);
    CHECK(local_route(nl, ip(192, 168, 7, 1), RTN_LOCAL) == 0 && local_route(nl, ip(192, 168, 8, 1), RTN_LOCAL) == 1);
    CHECK(set_addr_ioctl(fd, SIOCSIFADDR, "lo:3", ip(192, 168, 7, 1)) == 0);
    CHECK(find_addr(nl, ip(192, 168, 8, 1)) == 0 && local_route(nl, ip(192, 168, 8, 1), RTN_LOCAL) == 0);

    // An address of network 0 gets prefix 0 (and, on lo, no broadcast).
    CHECK(set_addr_ioctl(fd, SIOCSIFADDR, "lo:6", ip(0, 0, 0, 5)) == 0);
    CHECK(find_addr(nl, ip(0, 0, 0, 5), &s) == 1 && s.ifa.ifa_prefixlen == 0 && s.broadcast == 0);
    CHECK(get_addr_ioctl(fd, SIOCGIFNETMASK, "lo:6", &err) == 0 && err == 0);
    struct ifreq gone = named("lo:6");
    CHECK(sys(__NR_ioctl, fd, SIOCSIFFLAGS, L(&gone)) == 0);
    CHECK(find_addr(nl, ip(0, 0, 0, 5)) == 0);

    // Refusals: a multicast address, another family, a label that has no
    // address, a device that does not exist.
    CHECK(set_addr_ioctl(fd, SIOCSIFADDR, "lo:4", ip(224, 0, 0, 5)) == -EINVAL);
    CHECK(set_addr_ioctl(fd, SIOCSIFADDR, "lo:4", ip(10, 7, 7, 7), AF_UNIX) == -EINVAL);
    CHECK(set_addr_ioctl(fd, SIOCSIFNETMASK, "lo:4", ip(255, 0, 0, 0)) == -EADDRNOTAVAIL);
    get_addr_ioctl(fd, SIOCGIFADDR, "lo:4", &err);
    CHECK(err == -EADDRNOTAVAIL);
    get_addr_ioctl(fd, SIOCGIFADDR, "nosuch0", &err);
    CHECK(err == -ENODEV);
    struct ifreq down = named("lo:4");
    CHECK(sys(__NR_ioctl, fd, SIOCSIFFLAGS, L(&down)) == -EADDRNOTAVAIL);
    CHECK(find_addr(nl, ip(10, 7, 7, 7)) == 0 && find_addr(nl, ip(224, 0, 0, 5)) == 0);

    // Taking an alias down deletes its address; lo itself stays up.
    for (const char *name : {"lo:1", "lo:2", "lo:3", "lo:7"}) {
        down = named(name);
        CHECK(sys(__NR_ioctl, fd, SIOCSIFFLAGS, L(&down)) == 0);
    }
    for (auto &l : listed)
        CHECK(find_addr(nl, l.addr) == (streq(l.name, "lo") ? 1 : 0));
    CHECK(local_route(nl, ip(10, 6, 0, 255), RTN_BROADCAST) == 0);
    CHECK(local_route(nl, ip(10, 6, 0, 1), RTN_LOCAL) == 0);
    struct ifreq flags = named("lo");
    CHECK(sys(__NR_ioctl, fd, SIOCGIFFLAGS, L(&flags)) == 0 && (flags.ifr_flags & IFF_UP));
    sys_close(nl);
    sys_close(fd);
    return 0;
}

// lo up or down through its flags.
bool lo_flags(int fd, const char *name, bool up)
{
    struct ifreq ifr = named(name);
    if (sys(__NR_ioctl, fd, SIOCGIFFLAGS, L(&ifr)) != 0)
        return false;
    ifr.ifr_flags = (short)(up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP);
    return sys(__NR_ioctl, fd, SIOCSIFFLAGS, L(&ifr)) == 0;
}

long rename_dev(int fd, const char *from, const char *to)
{
    struct ifreq ifr = named(from);
    memcpy(ifr.ifr_newname, to, strlen(to) + 1);
    return sys(__NR_ioctl, fd, SIOCSIFNAME, L(&ifr));
}

// A renamed device's addresses take the new name: the first as it is,
// the others with their alias suffix or, lacking one, their position;
// the per-device settings directory follows the name.
int renaming_the_device_relabels_its_addresses()
{
    CHECK(lo_up());
    int fd = open_socket(AF_INET, SOCK_RAW, 1);
    int nl = rtnl_socket();
    CHECK(fd >= 0 && nl >= 0 && proc_ready());
    const u32 a = ip(10, 31, 0, 1), b = ip(10, 32, 0, 1), c = ip(10, 33, 0, 1);
    CHECK(add_addr(nl, a, 24) == 0);
    request r;
    struct ifaddrmsg ifa = addr_hdr(24);
    r.start(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof(ifa), ++seq_no);
    r.put_u32(IFA_LOCAL, b);
    r.put_str(IFA_LABEL, "lo:5");
    CHECK(send_and_ack(nl, r) == 0);
    CHECK(add_addr(nl, c, 24) == 0);

    CHECK(rename_dev(fd, "lo", "lbk") == -EBUSY); // up
    CHECK(lo_flags(fd, "lo", false));
    CHECK(rename_dev(fd, "lo", "lbk") == 0);
    struct {
        u32 addr;
        const char *label;
    } want[] = {{ip(127, 0, 0, 1), "lbk"}, {a, "lbk:2"}, {b, "lbk:5"}, {c, "lbk:4"}};
    for (auto &w : want) {
        addr_seen s;
        CHECK(find_addr(nl, w.addr, &s) == 1 && streq(s.label, w.label));
    }
    char buf[32];
    CHECK(read_file("/proc/sys/net/ipv4/conf/lbk/forwarding", buf, sizeof(buf)) > 0);
    CHECK(read_file("/proc/sys/net/ipv4/conf/lo/forwarding", buf, sizeof(buf)) < 0);

    CHECK(rename_dev(fd, "lbk", "lo") == 0);
    CHECK(lo_flags(fd, "lo", true));
    addr_seen s;
    CHECK(find_addr(nl, ip(127, 0, 0, 1), &s) == 1 && streq(s.label, "lo"));
    CHECK(find_addr(nl, b, &s) == 1 && streq(s.label, "lo:5"));
    CHECK(read_file("/proc/sys/net/ipv4/conf/lo/forwarding", buf, sizeof(buf)) > 0);
    CHECK(echo_answered(ip(127, 0, 0, 1)) && echo_answered(c));
    CHECK(del_addr(nl, a, 24) == 0 && del_addr(nl, b, 24) == 0 && del_addr(nl, c, 24) == 0);
    sys_close(nl);
    sys_close(fd);
    return 0;
}

// ---- rules

// The family-2 rules in list order, at most max; their number or the error.
int list_rules(int fd, rule_seen *out, int max, int family = AF_INET)
{
    return rtnl_client::list_rules(fd, ++seq_no, out, max, family);
}

struct fib_rule_hdr rule_hdr(int action = FR_ACT_TO_TBL, int src_len = 0, int tos = 0)
{
    struct fib_rule_hdr frh;
    memset(&frh, 0, sizeof(frh));
    frh.family = AF_INET;
    frh.action = (u8)action;
    frh.src_len = (u8)src_len;
    frh.tos = (u8)tos;
    return frh;
}

int rule_messages_add_list_and_delete()
{
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    int mon = listener(RTNLGRP_IPV4_RULE);
    CHECK(mon >= 0);
    rule_seen rules[16];

    // The three rules every namespace starts with.
    CHECK(list_rules(fd, rules, 16) == 3);
    const u32 want[3][2] = {{0, RT_TABLE_LOCAL}, {32766, RT_TABLE_MAIN}, {32767, RT_TABLE_DEFAULT}};
    for (int i = 0; i < 3; i++) {
        CHECK(rules[i].frh.family == AF_INET && rules[i].frh.action == FR_ACT_TO_TBL);
        CHECK(rules[i].priority == want[i][0] && rules[i].table == want[i][1] && rules[i].frh.table == want[i][1]);
        CHECK(rules[i].has_priority == (want[i][0] != 0));
    }

    // Without a priority a rule goes just before the second rule.
    request r;
    struct fib_rule_hdr frh = rule_hdr(FR_ACT_UNREACHABLE);
    r.start(RTM_NEWRULE, NLM_F_CREATE, &frh, sizeof(frh), ++seq_no);
    r.put_u32(FRA_FWMARK, 0x5151);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(list_rules(fd, rules, 16) == 4);
    CHECK(rules[1].priority == 32765 && rules[1].frh.action == FR_ACT_UNREACHABLE && rules[1].table == 0);
    CHECK(recv_raw(mon, rbuf, sizeof(rbuf)) > 0 && ((struct nlmsghdr *)rbuf)->nlmsg_type == RTM_NEWRULE);

    // Source 10.7.0.0/16, tos 0x04, to table 100, at priority 1000.
    frh = rule_hdr(FR_ACT_TO_TBL, 16, 0x04);
    r.start(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, &frh, sizeof(frh), ++seq_no);
    r.put_u32(FRA_SRC, ip(10, 7, 0, 0));
    r.put_u32(FRA_PRIORITY, 1000);
    r.put_u32(FRA_TABLE, 100);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(list_rules(fd, rules, 16) == 5);
    rule_seen &added = rules[1];
    CHECK(added.priority == 1000 && added.table == 100 && added.frh.table == 100);
    CHECK(added.frh.src_len == 16 && added.has_src && added.src == ip(10, 7, 0, 0) && added.frh.tos == 0x04);
    CHECK(rules[2].priority == 32765 && rules[3].priority == 32766);
    CHECK(recv_raw(mon, rbuf, sizeof(rbuf)) > 0 && ((struct nlmsghdr *)rbuf)->nlmsg_type == RTM_NEWRULE);

    // Requests that are refused.
    struct bad_rule {
        int type;
        struct fib_rule_hdr frh;
        int attr;     // 0: none
        u32 value;
        int attr_len; // bytes of the attribute's payload
        int err;
    } bad[] = {
        {RTM_NEWRULE, rule_hdr(FR_ACT_TO_TBL, 0, 0x01), FRA_TABLE, 100, 4, -EINVAL}, // tos outside 0x1e
        {RTM_NEWRULE, rule_hdr(FR_ACT_TO_TBL, 16), 0, 0, 0, -EINVAL},               // a length, no source
        {RTM_NEWRULE, rule_hdr(FR_ACT_TO_TBL, 16), FRA_SRC, ip(10, 7, 0, 0), 2, -EINVAL},
        {RTM_NEWRULE, rule_hdr(FR_ACT_TO_TBL, 33), FRA_SRC, ip(10, 7, 0, 0), 4, -EINVAL},
        {RTM_NEWRULE, rule_hdr(FR_ACT_GOTO), 0, 0, 0, -EINVAL},                     // goto, no target
        {RTM_NEWRULE, rule_hdr(FR_ACT_GOTO), FRA_GOTO, 5, 4, -EINVAL},              // a backward jump
        {RTM_DELRULE, rule_hdr(FR_ACT_TO_TBL, 0, 0), FRA_PRIORITY, 4242, 4, -ENOENT},
    };
    for (auto &b : bad) {
        r.start(b.type, NLM_F_CREATE, &b.frh, sizeof(b.frh), ++seq_no);
        if (b.attr)
            r.put(b.attr, &b.value, (size_t)b.attr_len);
        if (b.frh.action == FR_ACT_GOTO)
            r.put_u32(FRA_PRIORITY, 2000);
        CHECK(send_and_ack(fd, r) == b.err);
    }
    struct fib_rule_hdr alien = rule_hdr();
    alien.family = 99;
    r.start(RTM_NEWRULE, NLM_F_CREATE, &alien, sizeof(alien), ++seq_no);
    CHECK(send_and_ack(fd, r) == -EAFNOSUPPORT);
    CHECK(list_rules(fd, rules, 16, 99) == -EAFNOSUPPORT);
    CHECK(list_rules(fd, rules, 16) == 5);

    // Delete by priority, then by selectors; a second delete finds none.
    frh = rule_hdr(0);
    r.start(RTM_DELRULE, 0, &frh, sizeof(frh), ++seq_no);
    r.put_u32(FRA_PRIORITY, 1000);
    while (recv_raw(mon, rbuf, sizeof(rbuf), MSG_DONTWAIT) > 0) {
    }
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(recv_raw(mon, rbuf, sizeof(rbuf)) > 0 && ((struct nlmsghdr *)rbuf)->nlmsg_type == RTM_DELRULE);
    CHECK(((struct fib_rule_hdr *)NLMSG_DATA((struct nlmsghdr *)rbuf))->src_len == 16);
    r.nlh()->nlmsg_seq = ++seq_no;
    CHECK(send_and_ack(fd, r) == -ENOENT);
    frh = rule_hdr(FR_ACT_UNREACHABLE);
    r.start(RTM_DELRULE, 0, &frh, sizeof(frh), ++seq_no);
    r.put_u32(FRA_FWMARK, 0x5151);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(list_rules(fd, rules, 16) == 3);
    for (int i = 0; i < 3; i++)
        CHECK(rules[i].priority == want[i][0]);
    sys_close(mon);
    sys_close(fd);
    return 0;
}

// Sends an echo to `to` from a raw socket with `tos`: 0 when it went out,
// else the error of the send (the route lookup's).
long send_with_tos(u32 to, int tos)
{
    int fd = open_socket(AF_INET, SOCK_RAW, 1);
    if (fd < 0)
        return fd;
    setopt(fd, SOL_IP, IP_TOS, &tos, sizeof(tos));
    unsigned char pkt[8];
    build_icmp(pkt, ICMP_ECHO, 0, 0, 0);
    long r = send_to(fd, pkt, 8, to);
    sys_close(fd);
    return r == 8 ? 0 : r;
}

// A route to net/16 through lo in table `table`, added or deleted.
int table_route(int fd, int type, u32 net, u32 table)
{
    struct rtmsg rtm;
    memset(&rtm, 0, sizeof(rtm));
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = 16;
    rtm.rtm_protocol = RTPROT_STATIC;
    rtm.rtm_scope = RT_SCOPE_LINK;
    rtm.rtm_type = RTN_UNICAST;
    request r;
    r.start(type, type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0, &rtm, sizeof(rtm), ++seq_no);
    r.put_u32(RTA_DST, net);
    r.put_u32(RTA_OIF, LO);
    r.put_u32(RTA_TABLE, table);
    return send_and_ack(fd, r);
}

int add_rule(int fd, int prio, int action, u32 dst, int dst_len, int tos = 0, u32 table = 0)
{
    request r;
    struct fib_rule_hdr frh = rule_hdr(action, 0, tos);
    frh.dst_len = (u8)dst_len;
    r.start(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, &frh, sizeof(frh), ++seq_no);
    r.put_u32(FRA_PRIORITY, (u32)prio);
    if (dst_len)
        r.put_u32(FRA_DST, dst);
    if (table)
        r.put_u32(FRA_TABLE, table);
    return send_and_ack(fd, r);
}

int del_rule(int fd, int prio)
{
    request r;
    struct fib_rule_hdr frh = rule_hdr(0);
    r.start(RTM_DELRULE, 0, &frh, sizeof(frh), ++seq_no);
    r.put_u32(FRA_PRIORITY, (u32)prio);
    return send_and_ack(fd, r);
}

// Rules decide where output lookups go: a rule sends them to a table of
// their own; a refusing rule, for every destination it selects or only
// for one tos; a to-table rule with no table gets a new, empty one.
int rules_steer_route_lookups()
{
    CHECK(lo_up());
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    const u32 net = ip(10, 78, 0, 0), peer = ip(10, 78, 3, 5), table = 4321;
    CHECK(table_route(fd, RTM_NEWROUTE, net, table) == 0);
    CHECK(send_with_tos(peer, 0) == -ENETUNREACH); // local, main, default: none has it
    CHECK(add_rule(fd, 100, FR_ACT_TO_TBL, 0, 0, 0, table) == 0);
    CHECK(send_with_tos(peer, 0) == 0);

    for (int action : {FR_ACT_PROHIBIT, FR_ACT_UNREACHABLE, FR_ACT_BLACKHOLE}) {
        CHECK(add_rule(fd, 50, action, net, 16) == 0);
        CHECK(send_with_tos(peer, 0) == -ENETUNREACH);
        CHECK(send_with_tos(ip(127, 0, 0, 1), 0) == 0); // the local rule comes first
        CHECK(del_rule(fd, 50) == 0);
        CHECK(send_with_tos(peer, 0) == 0);
    }
    // A rule for one tos leaves the others alone.
    CHECK(add_rule(fd, 50, FR_ACT_PROHIBIT, ip(10, 78, 3, 0), 24, 0x04) == 0);
    CHECK(send_with_tos(peer, 0x04) == -ENETUNREACH);
    CHECK(send_with_tos(peer, 0x08) == 0 && send_with_tos(peer, 0) == 0);
    CHECK(send_with_tos(ip(10, 78, 4, 5), 0x04) == 0);
    CHECK(del_rule(fd, 50) == 0);
    CHECK(del_rule(fd, 100) == 0);
    CHECK(send_with_tos(peer, 0) == -ENETUNREACH);

    // No table named: the first free one is made for it, with nothing in
    // it, so the lookup goes on to main and default.
    CHECK(add_rule(fd, 100, FR_ACT_TO_TBL, net, 16) == 0);
    rule_seen rules[8];
    CHECK(list_rules(fd, rules, 8) == 4);
    CHECK(rules[1].priority == 100 && rules[1].table == 1);
    CHECK(send_with_tos(peer, 0) == -ENETUNREACH);
    CHECK(del_rule(fd, 100) == 0);
    CHECK(table_route(fd, RTM_DELROUTE, net, table) == 0);
    sys_close(fd);
    return 0;
}

// The routing tables' lookup socket: a request names an address and a
// table, and comes back with the answer written into it.
struct fib_lookup_msg {
    u32 fl_addr, fl_mark;
    u8 fl_tos, fl_scope, tb_id_in, tb_id, prefixlen, nh_sel, type, scope;
    int err;
};
static_assert(sizeof(fib_lookup_msg) == 20);

int fib_lookup_socket_answers()
{
    CHECK(lo_up());
    int fd = open_socket(AF_NETLINK, SOCK_RAW, NETLINK_FIB_LOOKUP);
    CHECK(fd >= 0);
    struct {
        u32 addr;
        u8 table;
        int err;
        u8 type, prefixlen;
    } cases[] = {
        {ip(127, 0, 0, 1), RT_TABLE_LOCAL, 0, RTN_LOCAL, 32},
        {ip(127, 9, 9, 9), RT_TABLE_LOCAL, 0, RTN_LOCAL, 8},
        {ip(10, 250, 0, 1), RT_TABLE_LOCAL, 1, 0, 0}, // no route
        {ip(127, 0, 0, 1), 99, -ENOENT, 0, 0},        // no such table
    };
    request r;
    for (auto &c : cases) {
        fib_lookup_msg q;
        memset(&q, 0, sizeof(q));
        q.fl_addr = c.addr;
        q.tb_id_in = c.table;
        q.fl_scope = RT_SCOPE_UNIVERSE;
        r.start(0x10, 0, &q, sizeof(q), ++seq_no);
        CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) == (long)r.nlh()->nlmsg_len);
        long n = recv_raw(fd, rbuf, sizeof(rbuf), MSG_DONTWAIT);
        CHECK(n == (long)r.nlh()->nlmsg_len);
        fib_lookup_msg a;
        memcpy(&a, NLMSG_DATA((struct nlmsghdr *)rbuf), sizeof(a));
        CHECK(a.fl_addr == c.addr && a.err == c.err);
        if (c.err == 0)
            CHECK(a.type == c.type && a.prefixlen == c.prefixlen && a.tb_id == c.table);
    }
    // A request too short for the record gets no answer.
    fib_lookup_msg q;
    memset(&q, 0, sizeof(q));
    r.start(0x10, 0, &q, 12, ++seq_no);
    CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) == (long)r.nlh()->nlmsg_len);
    CHECK(recv_raw(fd, rbuf, sizeof(rbuf), MSG_DONTWAIT) == -EAGAIN);
    sys_close(fd);
    return 0;
}

// ---- neighbours

struct neigh_seen {
    struct ndmsg ndm;
    u32 dst;
    unsigned char lladdr[8];
    int lladdr_len;
};

// The entries (or, with proxy, the proxy entries) of family 2 for `dst`.
int find_neigh(int fd, u32 dst, neigh_seen *seen, bool proxy = false)
{
    struct ndmsg ndm;
    memset(&ndm, 0, sizeof(ndm));
    ndm.ndm_family = AF_INET;
    ndm.ndm_flags = proxy ? NTF_PROXY : 0;
    int found = 0;
    long n = dump(fd, RTM_GETNEIGH, &ndm, sizeof(ndm), ++seq_no, [&](const struct nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWNEIGH)
            return;
        neigh_seen s;
        memset(&s, 0, sizeof(s));
        memcpy(&s.ndm, NLMSG_DATA(h), sizeof(s.ndm));
        for_each_attr(h, sizeof(struct ndmsg), [&](int type, const unsigned char *p, int len) {
            if (type == NDA_DST && len == 4)
                memcpy(&s.dst, p, 4);
            else if (type == NDA_LLADDR && len <= 8) {
                memcpy(s.lladdr, p, (size_t)len);
                s.lladdr_len = len;
            }
        });
        if (s.dst == dst) {
            found++;
            if (seen)
                *seen = s;
        }
    });
    return n < 0 ? -1 : found;
}

struct ndmsg neigh_hdr(int index = LO, int state = NUD_PERMANENT, int flags = 0, int family = AF_INET)
{
    struct ndmsg ndm;
    memset(&ndm, 0, sizeof(ndm));
    ndm.ndm_family = (u8)family;
    ndm.ndm_ifindex = index;
    ndm.ndm_state = (u16)state;
    ndm.ndm_flags = (u8)flags;
    return ndm;
}

int neighbour_entries_and_proxies_on_lo()
{
    CHECK(lo_up());
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    const u32 dst = ip(10, 8, 0, 9), proxy = ip(10, 8, 0, 10);
    const unsigned char mac[6] = {0x02, 0, 0, 0x12, 0x34, 0x56}, mac2[6] = {0x02, 0, 0, 0xab, 0xcd, 0xef};

    int mon = listener(RTNLGRP_NEIGH);
    CHECK(mon >= 0);
    // A permanent entry: lo resolves nothing itself, but an administrator
    // may fix an entry there.
    request r;
    struct ndmsg ndm = neigh_hdr();
    r.start(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, &ndm, sizeof(ndm), ++seq_no);
    r.put_u32(NDA_DST, dst);
    r.put(NDA_LLADDR, mac, 6);
    CHECK(send_and_ack(fd, r) == 0);
    neigh_seen s;
    CHECK(find_neigh(fd, dst, &s) == 1);
    CHECK(s.ndm.ndm_family == AF_INET && s.ndm.ndm_ifindex == LO && s.ndm.ndm_state == NUD_PERMANENT);
    CHECK(s.lladdr_len == 6 && memcmp(s.lladdr, mac, 6) == 0);
    // Announced to the neighbour group.
    CHECK(recv_raw(mon, rbuf, sizeof(rbuf)) > 0 && ((struct nlmsghdr *)rbuf)->nlmsg_type == RTM_NEWNEIGH);
    CHECK(((struct ndmsg *)NLMSG_DATA((struct nlmsghdr *)rbuf))->ndm_state == NUD_PERMANENT);
    r.nlh()->nlmsg_seq = ++seq_no;
    CHECK(send_and_ack(fd, r) == -EEXIST);
    // Without replace a new address leaves it; with replace it changes.
    r.start(RTM_NEWNEIGH, NLM_F_CREATE, &ndm, sizeof(ndm), ++seq_no);
    r.put_u32(NDA_DST, dst);
    r.put(NDA_LLADDR, mac2, 6);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(find_neigh(fd, dst, &s) == 1 && memcmp(s.lladdr, mac, 6) == 0);
    r.nlh()->nlmsg_flags = NLM_F_REQUEST | NLM_F_REPLACE;
    r.nlh()->nlmsg_seq = ++seq_no;
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(find_neigh(fd, dst, &s) == 1 && memcmp(s.lladdr, mac2, 6) == 0);

    // Refusals.
    struct bad_neigh {
        int type, flags;
        struct ndmsg ndm;
        int dst_len;   // 0: no NDA_DST
        int ll_len;    // 0: no NDA_LLADDR
        int err;
    } bad[] = {
        {RTM_NEWNEIGH, NLM_F_CREATE, neigh_hdr(), 0, 6, -EINVAL},
        {RTM_NEWNEIGH, NLM_F_CREATE, neigh_hdr(LO, NUD_PERMANENT, 0, 99), 4, 6, -EAFNOSUPPORT},
        {RTM_NEWNEIGH, NLM_F_CREATE, neigh_hdr(99), 4, 6, -ENODEV},
        {RTM_NEWNEIGH, NLM_F_CREATE, neigh_hdr(0), 4, 6, -EINVAL},
        {RTM_NEWNEIGH, NLM_F_CREATE, neigh_hdr(), 2, 6, -EINVAL},
        {RTM_NEWNEIGH, NLM_F_CREATE, neigh_hdr(), 4, 2, -EINVAL},
        {RTM_NEWNEIGH, 0, neigh_hdr(), 4, 6, -ENOENT}, // missing, no create
        {RTM_DELNEIGH, 0, neigh_hdr(), 0, 0, -EINVAL},
        {RTM_DELNEIGH, 0, neigh_hdr(99), 4, 0, -ENODEV},
        {RTM_DELNEIGH, 0, neigh_hdr(LO, 0, 0, 99), 4, 0, -EAFNOSUPPORT},
        {RTM_DELNEIGH, 0, neigh_hdr(0), 4, 0, -EINVAL},
        {RTM_DELNEIGH, 0, neigh_hdr(), 4, 0, -ENOENT},
    };
    const u32 other = ip(10, 8, 0, 11);
    for (auto &b : bad) {
        r.start(b.type, b.flags, &b.ndm, sizeof(b.ndm), ++seq_no);
        if (b.dst_len)
            r.put(NDA_DST, &other, (size_t)b.dst_len);
        if (b.ll_len)
            r.put(NDA_LLADDR, mac, (size_t)b.ll_len);
        CHECK(send_and_ack(fd, r) == b.err);
    }
    CHECK(find_neigh(fd, other, nullptr) == 0);

    // A proxy entry is listed only by the proxy dump, and the other way
    // round.
    ndm = neigh_hdr(LO, 0, NTF_PROXY);
    r.start(RTM_NEWNEIGH, NLM_F_CREATE, &ndm, sizeof(ndm), ++seq_no);
    r.put_u32(NDA_DST, proxy);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(find_neigh(fd, proxy, &s, true) == 1);
    CHECK(s.ndm.ndm_flags == NTF_PROXY && s.ndm.ndm_state == NUD_NONE && s.ndm.ndm_ifindex == LO);
    CHECK(s.ndm.ndm_type == 1 && s.ndm.ndm_family == AF_INET);
    CHECK(find_neigh(fd, proxy, nullptr) == 0 && find_neigh(fd, dst, nullptr, true) == 0);
    r.nlh()->nlmsg_type = RTM_DELNEIGH;
    r.nlh()->nlmsg_seq = ++seq_no;
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(find_neigh(fd, proxy, nullptr, true) == 0);
    r.nlh()->nlmsg_seq = ++seq_no;
    CHECK(send_and_ack(fd, r) == -ENOENT);

    // Deleting the entry leaves it failed until the collector takes it;
    // the change is announced.
    while (recv_raw(mon, rbuf, sizeof(rbuf), MSG_DONTWAIT) > 0) {
    }
    ndm = neigh_hdr(LO, 0);
    r.start(RTM_DELNEIGH, 0, &ndm, sizeof(ndm), ++seq_no);
    r.put_u32(NDA_DST, dst);
    CHECK(send_and_ack(fd, r) == 0);
    int left = find_neigh(fd, dst, &s);
    CHECK(left == 0 || (left == 1 && s.ndm.ndm_state == NUD_FAILED));
    CHECK(recv_raw(mon, rbuf, sizeof(rbuf)) > 0);
    struct nlmsghdr *note = (struct nlmsghdr *)rbuf;
    CHECK((note->nlmsg_type == RTM_NEWNEIGH && ((struct ndmsg *)NLMSG_DATA(note))->ndm_state == NUD_FAILED) ||
          note->nlmsg_type == RTM_DELNEIGH);
    sys_close(mon);
    sys_close(fd);
    return 0;
}

struct table_seen {
    bool found, has_parms;
    u32 thresh1, thresh2, thresh3, ifindex, ucast_probes, mcast_probes;
    u64 retrans_ms, base_reachable_ms, gc_interval_ms;
    struct ndt_config cfg;
};

// arp_cache's own message (index 0) or the parameter message of device
// `index`.
long find_table(int fd, int index, table_seen &t)
{
    memset(&t, 0, sizeof(t));
    struct ndtmsg ndtm;
    memset(&ndtm, 0, sizeof(ndtm));
    ndtm.ndtm_family = AF_INET;
    return dump(fd, RTM_GETNEIGHTBL, &ndtm, sizeof(ndtm), ++seq_no, [&](const struct nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWNEIGHTBL)
            return;
        table_seen s;
        memset(&s, 0, sizeof(s));
        bool arp = false;
        for_each_attr(h, sizeof(struct ndtmsg), [&](int type, const unsigned char *p, int len) {
            if (type == NDTA_NAME)
                arp = len == 10 && memcmp(p, "arp_cache", 10) == 0;
            else if (type == NDTA_THRESH1 && len == 4)
                memcpy(&s.thresh1, p, 4);
            else if (type == NDTA_THRESH2 && len == 4)
                memcpy(&s.thresh2, p, 4);
            else if (type == NDTA_THRESH3 && len == 4)
                memcpy(&s.thresh3, p, 4);
            else if (type == NDTA_GC_INTERVAL && len == 8)
                memcpy(&s.gc_interval_ms, p, 8);
            else if (type == NDTA_CONFIG && len == (int)sizeof(s.cfg))
                memcpy(&s.cfg, p, sizeof(s.cfg));
            else if (type == NDTA_PARMS) {
                s.has_parms = true;
                // The nest's attributes, walked as a message of their own.
                const unsigned char *q = p;
                int rem = len;
                while (rem >= 4) {
                    const struct nlattr *a = (const struct nlattr *)q;
                    if (a->nla_len < 4 || a->nla_len > rem)
                        break;
                    const unsigned char *v = q + NLA_HDRLEN;
                    if (a->nla_type == NDTPA_IFINDEX)
                        memcpy(&s.ifindex, v, 4);
                    else if (a->nla_type == NDTPA_UCAST_PROBES)
                        memcpy(&s.ucast_probes, v, 4);
                    else if (a->nla_type == NDTPA_MCAST_PROBES)
                        memcpy(&s.mcast_probes, v, 4);
                    else if (a->nla_type == NDTPA_RETRANS_TIME)
                        memcpy(&s.retrans_ms, v, 8);
                    else if (a->nla_type == NDTPA_BASE_REACHABLE_TIME)
                        memcpy(&s.base_reachable_ms, v, 8);
                    rem -= NLA_ALIGN(a->nla_len);
                    q += NLA_ALIGN(a->nla_len);
                }
            }
        });
        if (arp && s.has_parms && (int)s.ifindex == index) {
            s.found = true;
            t = s;
        }
    });
}

int neighbour_table_parameters()
{
    CHECK(lo_up());
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    table_seen t;
    CHECK(find_table(fd, 0, t) >= 2 && t.found);
    CHECK(t.thresh1 == 128 && t.thresh2 == 512 && t.thresh3 == 1024 && t.gc_interval_ms == 30000);
    CHECK(t.cfg.ndtc_key_len == 4 && t.cfg.ndtc_hash_chain_gc == 0);
    CHECK(t.ucast_probes == 3 && t.mcast_probes == 3 && t.retrans_ms == 1000 && t.base_reachable_ms == 30000);
    CHECK(find_table(fd, LO, t) > 0 && t.found && t.ucast_probes == 3);

    // lo's set changes alone; the table's defaults stay.
    request r;
    struct ndtmsg ndtm = {AF_INET, 0, 0};
    r.start(RTM_SETNEIGHTBL, 0, &ndtm, sizeof(ndtm), ++seq_no);
    r.put_str(NDTA_NAME, "arp_cache");
    struct nlattr *nest = r.nest_start(NDTA_PARMS);
    r.put_u32(NDTPA_IFINDEX, LO);
    r.put_u32(NDTPA_UCAST_PROBES, 5);
    r.put_u64(NDTPA_RETRANS_TIME, 2000);
    r.nest_end(nest);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(find_table(fd, LO, t) > 0 && t.found && t.ucast_probes == 5 && t.retrans_ms == 2000);
    CHECK(find_table(fd, 0, t) > 0 && t.found && t.ucast_probes == 3 && t.retrans_ms == 1000);

    // The thresholds and the collection interval belong to the table.
    r.start(RTM_SETNEIGHTBL, 0, &ndtm, sizeof(ndtm), ++seq_no);
    r.put_str(NDTA_NAME, "arp_cache");
    r.put_u32(NDTA_THRESH1, 200);
    r.put_u64(NDTA_GC_INTERVAL, 40000);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(find_table(fd, 0, t) > 0 && t.thresh1 == 200 && t.gc_interval_ms == 40000);

    // Refusals: no name, a name no table has, a family that does not go
    // with it, a device with no parameters.
    r.start(RTM_SETNEIGHTBL, 0, &ndtm, sizeof(ndtm), ++seq_no);
    r.put_u32(NDTA_THRESH1, 7);
    CHECK(send_and_ack(fd, r) == -EINVAL);
    r.start(RTM_SETNEIGHTBL, 0, &ndtm, sizeof(ndtm), ++seq_no);
    r.put_str(NDTA_NAME, "nosuch_cache");
    CHECK(send_and_ack(fd, r) == -ENOENT);
    struct ndtmsg alien = {99, 0, 0};
    r.start(RTM_SETNEIGHTBL, 0, &alien, sizeof(alien), ++seq_no);
    r.put_str(NDTA_NAME, "arp_cache");
    CHECK(send_and_ack(fd, r) == -ENOENT);
    r.start(RTM_SETNEIGHTBL, 0, &ndtm, sizeof(ndtm), ++seq_no);
    r.put_str(NDTA_NAME, "arp_cache");
    nest = r.nest_start(NDTA_PARMS);
    r.put_u32(NDTPA_IFINDEX, 99);
    r.put_u32(NDTPA_UCAST_PROBES, 9);
    r.nest_end(nest);
    CHECK(send_and_ack(fd, r) == -ENOENT);

    // Put everything back.
    r.start(RTM_SETNEIGHTBL, 0, &ndtm, sizeof(ndtm), ++seq_no);
    r.put_str(NDTA_NAME, "arp_cache");
    r.put_u32(NDTA_THRESH1, 128);
    r.put_u64(NDTA_GC_INTERVAL, 30000);
    nest = r.nest_start(NDTA_PARMS);
    r.put_u32(NDTPA_IFINDEX, LO);
    r.put_u32(NDTPA_UCAST_PROBES, 3);
    r.put_u64(NDTPA_RETRANS_TIME, 1000);
    r.nest_end(nest);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(find_table(fd, LO, t) > 0 && t.ucast_probes == 3);
    sys_close(fd);
    return 0;
}

// ---- netconf

struct netconf_seen {
    int index, forwarding, rp_filter, mc_forwarding, proxy_neigh;
    int attrs; // bit per attribute present
};

void parse_netconf(const struct nlmsghdr *h, netconf_seen &s)
{
    memset(&s, 0, sizeof(s));
    for_each_attr(h, sizeof(struct netconfmsg), [&](int type, const unsigned char *p, int len) {
        if (len != 4 || type > NETCONFA_MAX)
            return;
        int v;
        memcpy(&v, p, 4);
        s.attrs |= 1 << type;
        int *slot[] = {nullptr, &s.index, &s.forwarding, &s.rp_filter, &s.mc_forwarding, &s.proxy_neigh};
        *slot[type] = v;
    });
}

// The answer to RTM_GETNETCONF for `index`, or the error.
int get_netconf(int fd, int index, netconf_seen &s)
{
    request r;
    struct netconfmsg ncm = {AF_INET};
    r.start(RTM_GETNETCONF, 0, &ncm, sizeof(ncm), ++seq_no);
    r.put_u32(NETCONFA_IFINDEX, (u32)index);
    if (send_raw(fd, r.buf, r.nlh()->nlmsg_len) != (long)r.nlh()->nlmsg_len)
        return 1002;
    long n = recv_raw(fd, rbuf, sizeof(rbuf));
    struct nlmsghdr *h = (struct nlmsghdr *)rbuf;
    if (n < (long)NLMSG_HDRLEN || h->nlmsg_seq != seq_no)
        return 1000;
    if (h->nlmsg_type == NLMSG_ERROR)
        return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
    if (h->nlmsg_type != RTM_NEWNETCONF || ((struct netconfmsg *)NLMSG_DATA(h))->ncm_family != AF_INET)
        return 1001;
    parse_netconf(h, s);
    return 0;
}

// The next netconf notification for `index` on the listener; false when
// none comes.
bool next_netconf(int mon, int index, netconf_seen &s)
{
    for (int i = 0; i < 16; i++) {
        long n = recv_raw(mon, rbuf, sizeof(rbuf));
        if (n <= 0)
            return false;
        struct nlmsghdr *h = (struct nlmsghdr *)rbuf;
        if (h->nlmsg_type != RTM_NEWNETCONF)
            continue;
        parse_netconf(h, s);
        if (s.index == index)
            return true;
    }
    return false;
}

int netconf_answers_and_notifications()
{
    CHECK(lo_up());
    CHECK(proc_ready());
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    const int all_attrs = 1 << NETCONFA_IFINDEX | 1 << NETCONFA_FORWARDING | 1 << NETCONFA_RP_FILTER |
                          1 << NETCONFA_MC_FORWARDING | 1 << NETCONFA_PROXY_NEIGH;
    for (int index : {LO, NETCONFA_IFINDEX_ALL, NETCONFA_IFINDEX_DEFAULT}) {
        netconf_seen s;
        CHECK(get_netconf(fd, index, s) == 0);
        CHECK(s.attrs == all_attrs && s.index == index);
        CHECK(s.forwarding == 0 && s.rp_filter == 0 && s.mc_forwarding == 0 && s.proxy_neigh == 0);
    }
    netconf_seen s;
    CHECK(get_netconf(fd, 99, s) == -EINVAL);
    request r;
    struct netconfmsg ncm = {AF_INET};
    r.start(RTM_GETNETCONF, 0, &ncm, sizeof(ncm), ++seq_no);
    CHECK(send_and_ack(fd, r) == -EINVAL); // no index
    r.start(RTM_GETNETCONF, 0, &ncm, sizeof(ncm), ++seq_no);
    u16 short_index = LO;
    r.put(NETCONFA_IFINDEX, &short_index, sizeof(short_index));
    CHECK(send_and_ack(fd, r) == -ERANGE); // an index of two bytes

    // The dump: every device with IPv4, then "all" and "default".
    int order[8], count = 0;
    long n = dump(fd, RTM_GETNETCONF, &ncm, sizeof(ncm), ++seq_no, [&](const struct nlmsghdr *h) {
        netconf_seen d;
        parse_netconf(h, d);
        if (h->nlmsg_type == RTM_NEWNETCONF && count < 8 && d.attrs == all_attrs)
            order[count++] = d.index;
    });
    CHECK(n == count && count >= 3);
    CHECK(order[count - 2] == NETCONFA_IFINDEX_ALL && order[count - 1] == NETCONFA_IFINDEX_DEFAULT);
    bool lo_listed = false;
    for (int i = 0; i < count - 2; i++)
        lo_listed |= order[i] == LO;
    CHECK(lo_listed);

    // A forwarding change on lo is announced with the new value alone.
    int mon = listener(RTNLGRP_IPV4_NETCONF);
    CHECK(mon >= 0);
    CHECK(write_text_file("/proc/sys/net/ipv4/conf/lo/forwarding", "1") > 0);
    CHECK(next_netconf(mon, LO, s));
    CHECK(s.forwarding == 1 && s.attrs == (1 << NETCONFA_IFINDEX | 1 << NETCONFA_FORWARDING));
    CHECK(get_netconf(fd, LO, s) == 0 && s.forwarding == 1);
    CHECK(write_text_file("/proc/sys/net/ipv4/conf/lo/forwarding", "0") > 0);
    CHECK(next_netconf(mon, LO, s) && s.forwarding == 0);
    // So are rp_filter and proxy_arp changes of "default".
    CHECK(write_text_file("/proc/sys/net/ipv4/conf/default/rp_filter", "1") > 0);
    CHECK(next_netconf(mon, NETCONFA_IFINDEX_DEFAULT, s));
    CHECK(s.rp_filter == 1 && s.attrs == (1 << NETCONFA_IFINDEX | 1 << NETCONFA_RP_FILTER));
    CHECK(write_text_file("/proc/sys/net/ipv4/conf/default/rp_filter", "0") > 0);
    CHECK(next_netconf(mon, NETCONFA_IFINDEX_DEFAULT, s) && s.rp_filter == 0);
    sys_close(mon);
    sys_close(fd);
    return 0;
}

// ---- dumps longer than one part

// Sets bit i of seen for each message whose key is base + i (i below
// count); counts keys seen twice into *twice.
struct key_tally {
    unsigned char seen[64];
    int twice, total;
    void reset()
    {
        memset(seen, 0, sizeof(seen));
        twice = total = 0;
    }
    void mark(u32 key, u32 base, int count)
    {
        u32 i = key - base;
        if (i >= (u32)count)
            return;
        total++;
        if (seen[i / 8] & (1 << (i % 8)))
            twice++;
        seen[i / 8] = (unsigned char)(seen[i / 8] | 1 << (i % 8));
    }
};

u32 nth_host(int i) { return ip(10, 20, (u32)(i + 1) / 256, (u32)(i + 1) % 256); }

// The key of the i-th element is its address in host order.
u32 host_order(u32 a) { return (a & 0xff) << 24 | (a >> 8 & 0xff) << 16 | (a >> 16 & 0xff) << 8 | a >> 24; }

int long_dumps_resume_where_they_stopped()
{
    CHECK(lo_up());
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    constexpr int N = 300; // several parts of every dump
    const u32 base = host_order(nth_host(0));
    key_tally t;

    // Addresses.
    for (int i = 0; i < N; i++)
        CHECK(add_addr(fd, nth_host(i), 32) == 0);
    t.reset();
    struct ifaddrmsg ifa = addr_hdr(0, 0);
    long n = dump(fd, RTM_GETADDR, &ifa, sizeof(ifa), ++seq_no, [&](const struct nlmsghdr *h) {
        addr_seen a;
        parse_addr(h, a);
        t.mark(host_order(a.local), base, N);
    });
    CHECK(n >= N && t.total == N && t.twice == 0);
    // The same through the all-families dump.
    t.reset();
    struct rtgenmsg any = {0};
    n = dump(fd, RTM_GETADDR, &any, sizeof(any), ++seq_no, [&](const struct nlmsghdr *h) {
        addr_seen a;
        parse_addr(h, a);
        if (a.ifa.ifa_family == AF_INET)
            t.mark(host_order(a.local), base, N);
    });
    CHECK(n >= N && t.total == N && t.twice == 0);

    // Neighbour entries, then proxy entries.
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    request r;
    for (int i = 0; i < N; i++) {
        struct ndmsg ndm = neigh_hdr(LO, NUD_PERMANENT, i % 2 ? NTF_PROXY : 0);
        r.start(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, &ndm, sizeof(ndm), ++seq_no);
        r.put_u32(NDA_DST, nth_host(i));
        r.put(NDA_LLADDR, mac, 6);
        CHECK(send_and_ack(fd, r) == 0);
    }
    for (bool proxy : {false, true}) {
        t.reset();
        struct ndmsg ndm = neigh_hdr(0, 0, proxy ? NTF_PROXY : 0);
        n = dump(fd, RTM_GETNEIGH, &ndm, sizeof(ndm), ++seq_no, [&](const struct nlmsghdr *h) {
            u32 dst = 0;
            for_each_attr(h, sizeof(struct ndmsg), [&](int type, const unsigned char *p, int len) {
                if (type == NDA_DST && len == 4)
                    memcpy(&dst, p, 4);
            });
            t.mark(host_order(dst), base, N);
        });
        CHECK(n >= N / 2 && t.total == N / 2 && t.twice == 0);
        for (int i = proxy ? 1 : 0; i < N; i += 2)
            CHECK(t.seen[i / 8] & (1 << (i % 8)));
    }

    // Rules.
    constexpr int RULES = 120;
    for (int i = 0; i < RULES; i++) {
        struct fib_rule_hdr frh = rule_hdr(FR_ACT_UNREACHABLE);
        r.start(RTM_NEWRULE, NLM_F_CREATE, &frh, sizeof(frh), ++seq_no);
        r.put_u32(FRA_PRIORITY, 5000 + (u32)i);
        r.put_u32(FRA_FWMARK, 0x7000 + (u32)i);
        CHECK(send_and_ack(fd, r) == 0);
    }
    for (int family : {AF_INET, 0}) {
        t.reset();
        struct fib_rule_hdr frh = rule_hdr(0);
        frh.family = (u8)family;
        n = dump(fd, RTM_GETRULE, &frh, sizeof(frh), ++seq_no, [&](const struct nlmsghdr *h) {
            u32 prio = 0;
            u8 fam = ((const struct fib_rule_hdr *)NLMSG_DATA(h))->family;
            for_each_attr(h, sizeof(struct fib_rule_hdr), [&](int type, const unsigned char *p, int len) {
                if (type == FRA_PRIORITY && len == 4)
                    memcpy(&prio, p, 4);
            });
            if (fam == AF_INET)
                t.mark(prio, 5000, RULES);
        });
        CHECK(n >= RULES + 3 && t.total == RULES && t.twice == 0);
    }

    // Everything goes again.
    for (int i = 0; i < RULES; i++) {
        struct fib_rule_hdr frh = rule_hdr(0);
        r.start(RTM_DELRULE, 0, &frh, sizeof(frh), ++seq_no);
        r.put_u32(FRA_PRIORITY, 5000 + (u32)i);
        CHECK(send_and_ack(fd, r) == 0);
    }
    for (int i = 0; i < N; i++) {
        struct ndmsg ndm = neigh_hdr(LO, 0, i % 2 ? NTF_PROXY : 0);
        r.start(RTM_DELNEIGH, 0, &ndm, sizeof(ndm), ++seq_no);
        r.put_u32(NDA_DST, nth_host(i));
        CHECK(send_and_ack(fd, r) == 0);
        CHECK(del_addr(fd, nth_host(i), 32) == 0);
    }
    rule_seen rules[4];
    CHECK(list_rules(fd, rules, 4) == 3);
    sys_close(fd);
    return 0;
}

// ---- requests too short for their header record

int short_payloads_are_refused()
{
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    struct {
        int type;
        int hdrlen; // the header record the request must hold
    } types[] = {
        {RTM_NEWADDR, sizeof(struct ifaddrmsg)},  {RTM_DELADDR, sizeof(struct ifaddrmsg)},
        {RTM_NEWRULE, sizeof(struct fib_rule_hdr)}, {RTM_DELRULE, sizeof(struct fib_rule_hdr)},
        {RTM_NEWNEIGH, sizeof(struct ndmsg)},     {RTM_DELNEIGH, sizeof(struct ndmsg)},
        {RTM_SETNEIGHTBL, sizeof(struct ndtmsg)},
    };
    unsigned char payload[16];
    memset(payload, 0, sizeof(payload));
    payload[0] = AF_INET;
    for (auto &t : types)
        for (int len : {1, t.hdrlen / 2, t.hdrlen - 1}) {
            request r;
            r.start(t.type, NLM_F_CREATE, payload, (size_t)len, ++seq_no);
            CHECK(send_and_ack(fd, r) == -EINVAL);
        }
    // A netconf request holds only its family byte: without an index it
    // is refused all the same.
    request r;
    r.start(RTM_GETNETCONF, 0, payload, 1, ++seq_no);
    CHECK(send_and_ack(fd, r) == -EINVAL);
    // Dumps take the one-byte family header that programs send.
    int got = 0;
    for (int type : {RTM_GETADDR, RTM_GETRULE, RTM_GETNEIGH, RTM_GETNEIGHTBL, RTM_GETNETCONF}) {
        long n = dump(fd, type, payload, 1, ++seq_no, [](const struct nlmsghdr *) {});
        CHECK(n >= 0);
        if (type != RTM_GETNEIGH)
            CHECK(n > 0);
        got++;
    }
    CHECK(got == 5);
    sys_close(fd);
    return 0;
}

// ---- bad user addresses

// Addresses that no user copy may use: the first page (never mapped) and
// one in the kernel's part of the address space.
const long bad_pointers[] = {16, (long)0xc0100000};

struct opt_case {
    int level, name, len;
};

int socket_options_fault_on_bad_pointers()
{
    int fd = open_socket(AF_INET, SOCK_RAW, 1);
    int igmp = open_socket(AF_INET, SOCK_RAW, 2);
    CHECK(fd >= 0 && igmp >= 0);
    // Every option that reads a value from the caller, with a length it
    // accepts, so that only the copy can fail.
    const opt_case set_cases[] = {
        {SOL_IP, IP_TOS, 4},           {SOL_IP, IP_TTL, 4},
        {SOL_IP, IP_HDRINCL, 4},       {SOL_IP, IP_OPTIONS, 8},
        {SOL_IP, IP_ROUTER_ALERT, 4},  {SOL_IP, IP_RECVOPTS, 4},
        {SOL_IP, IP_RETOPTS, 4},       {SOL_IP, IP_PKTINFO, 4},
        {SOL_IP, IP_MTU_DISCOVER, 4},  {SOL_IP, IP_RECVERR, 4},
        {SOL_IP, IP_RECVTTL, 4},       {SOL_IP, IP_RECVTOS, 4},
        {SOL_IP, IP_FREEBIND, 4},      {SOL_IP, IP_PASSSEC, 4},
        {SOL_IP, IP_TRANSPARENT, 4},   {SOL_IP, IP_RECVORIGDSTADDR, 4},
        {SOL_IP, IP_MINTTL, 4},        {SOL_IP, IP_NODEFRAG, 4},
        {SOL_IP, IP_TTL, 1},           {SOL_IP, IP_MULTICAST_IF, 12},
        {SOL_IP, IP_MULTICAST_IF, 4},  {SOL_IP, IP_MULTICAST_TTL, 4},
        {SOL_IP, IP_MULTICAST_LOOP, 4}, {SOL_IP, IP_ADD_MEMBERSHIP, 12},
        {SOL_IP, IP_ADD_MEMBERSHIP, 8}, {SOL_IP, IP_DROP_MEMBERSHIP, 12},
        {SOL_IP, IP_UNBLOCK_SOURCE, 12}, {SOL_IP, IP_BLOCK_SOURCE, 12},
        {SOL_IP, IP_ADD_SOURCE_MEMBERSHIP, 12}, {SOL_IP, IP_DROP_SOURCE_MEMBERSHIP, 12},
        {SOL_IP, IP_MSFILTER, 20},     {SOL_IP, MCAST_JOIN_GROUP, 132},
        {SOL_IP, MCAST_BLOCK_SOURCE, 260}, {SOL_IP, MCAST_UNBLOCK_SOURCE, 260},
        {SOL_IP, MCAST_LEAVE_GROUP, 132}, {SOL_IP, MCAST_JOIN_SOURCE_GROUP, 260},
        {SOL_IP, MCAST_LEAVE_SOURCE_GROUP, 260}, {SOL_IP, MCAST_MSFILTER, 268},
        {SOL_IP, IP_MULTICAST_ALL, 4}, {SOL_IP, IP_UNICAST_IF, 4},
        {SOL_RAW, ICMP_FILTER, 4},
    };
    for (long bad : bad_pointers)
        for (auto &c : set_cases) {
            long r = setopt(fd, c.level, c.name, (const void *)bad, c.len);
            if (r != -EFAULT) {
                print_num("set option", c.name);
                print_num("length", c.len);
                print_num("gave", r);
            }
            CHECK(r == -EFAULT);
        }
    // The multicast-routing options, on the socket type they belong to.
    // (MRT_INIT takes no value: its length alone is checked.)
    const opt_case mrt_set[] = {{SOL_IP, MRT_ADD_VIF, 16},
                                {SOL_IP, MRT_DEL_VIF, 16}, {SOL_IP, MRT_ADD_MFC, 60},
                                {SOL_IP, MRT_DEL_MFC, 60}, {SOL_IP, MRT_ASSERT, 4},
                                {SOL_IP, MRT_PIM, 4},      {SOL_IP, MRT_TABLE, 4},
                                {SOL_IP, MRT_ADD_MFC_PROXY, 60}, {SOL_IP, MRT_DEL_MFC_PROXY, 60}};
    for (long bad : bad_pointers)
        for (auto &c : mrt_set) {
            long r = setopt(igmp, c.level, c.name, (const void *)bad, c.len);
            if (r != -EFAULT)
                print_num("set mrt option", c.name);
            CHECK(r == -EFAULT);
        }

    // Reading options back: a bad length pointer fails every option that
    // exists; a bad value pointer fails every one that has a value.
    const opt_case get_cases[] = {
        {SOL_IP, IP_TOS, 4},          {SOL_IP, IP_TTL, 4},          {SOL_IP, IP_HDRINCL, 4},
        {SOL_IP, IP_RECVOPTS, 4},     {SOL_IP, IP_RETOPTS, 4},      {SOL_IP, IP_PKTINFO, 4},
        {SOL_IP, IP_MTU_DISCOVER, 4}, {SOL_IP, IP_RECVERR, 4},      {SOL_IP, IP_RECVTTL, 4},
        {SOL_IP, IP_RECVTOS, 4},      {SOL_IP, IP_FREEBIND, 4},     {SOL_IP, IP_PASSSEC, 4},
        {SOL_IP, IP_TRANSPARENT, 4},  {SOL_IP, IP_RECVORIGDSTADDR, 4}, {SOL_IP, IP_MINTTL, 4},
        {SOL_IP, IP_NODEFRAG, 4},     {SOL_IP, IP_TTL, 1},          {SOL_IP, IP_MULTICAST_IF, 4},
        {SOL_IP, IP_MULTICAST_TTL, 4}, {SOL_IP, IP_MULTICAST_LOOP, 4}, {SOL_IP, IP_MSFILTER, 16},
        {SOL_IP, MCAST_MSFILTER, 140}, {SOL_IP, IP_MULTICAST_ALL, 4}, {SOL_IP, IP_UNICAST_IF, 4},
        {SOL_RAW, ICMP_FILTER, 4},
    };
    // Options with no value to read back still read the length first.
    const opt_case length_only[] = {{SOL_IP, IP_OPTIONS, 40},  {SOL_IP, IP_PKTOPTIONS, 64},
                                    {SOL_IP, IP_MTU, 4},       {SOL_IP, IP_ROUTER_ALERT, 4},
                                    {SOL_IP, IP_ADD_MEMBERSHIP, 12}};
    for (long bad : bad_pointers) {
        for (auto &c : get_cases) {
            int len = c.len;
            long r = getopt(fd, c.level, c.name, (void *)bad, &len);
            if (r != -EFAULT)
                print_num("get option", c.name);
            CHECK(r == -EFAULT);
            unsigned char val[160];
            r = getopt(fd, c.level, c.name, val, (void *)bad);
            if (r != -EFAULT)
                print_num("get option, length", c.name);
            CHECK(r == -EFAULT);
        }
        for (auto &c : length_only) {
            unsigned char val[64];
            CHECK(getopt(fd, c.level, c.name, val, (void *)bad) == -EFAULT);
        }
        for (int name : {MRT_VERSION, MRT_ASSERT, MRT_PIM}) {
            int len = 4, v;
            CHECK(getopt(igmp, SOL_IP, name, (void *)bad, &len) == -EFAULT);
            CHECK(getopt(igmp, SOL_IP, name, &v, (void *)bad) == -EFAULT);
        }
    }
    // A length pointer that can be read but not written.
    int *ro = (int *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK((unsigned long)ro < (unsigned long)-4096L);
    *ro = 4;
    CHECK(sys(__NR_mprotect, L(ro), 4096, PROT_READ) == 0);
    int v;
    CHECK(getopt(fd, SOL_IP, IP_TTL, &v, ro) == -EFAULT);
    int len4 = 4;
    CHECK(getopt(fd, SOL_IP, IP_TTL, ro, &len4) == -EFAULT); // the value into a read-only page
    CHECK(setopt(fd, SOL_IP, IP_TTL, ro, 4) == 0);                  // reading it is fine
    // Nothing above changed what the socket holds.
    int len = 4;
    CHECK(getopt(fd, SOL_IP, IP_TTL, &v, &len) == 0 && v == 4 && len == 4);
    sys_close(igmp);
    sys_close(fd);
    return 0;
}

// An echo request to 127.0.0.1 from a raw ICMP socket: the socket itself
// then holds the request and the reply.
bool queue_echo(int fd)
{
    unsigned char pkt[8];
    build_icmp(pkt, ICMP_ECHO, 0x3412, 0x0100, 0); // identifier bytes 12 34
    return send_to(fd, pkt, 8, LOOPBACK) == 8;
}

int messages_fault_on_bad_pointers()
{
    CHECK(lo_up());
    int fd = open_socket(AF_INET, SOCK_RAW, 1);
    CHECK(fd >= 0);
    struct timeval tv = {3, 0};
    CHECK(setopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
    int one = 1;
    CHECK(setopt(fd, SOL_IP, IP_PKTINFO, &one, sizeof(one)) == 0);
    unsigned char data[64];
    memset(data, 0, sizeof(data));
    data[0] = ICMP_ECHO;
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip(127, 0, 0, 1);
    unsigned char control[64];

    for (long bad : bad_pointers) {
        // Sending: the header, the name, the vector, a buffer of it, the
        // control data.
        struct iovec iov = {data, 8};
        struct msghdr good;
        memset(&good, 0, sizeof(good));
        good.msg_name = &to;
        good.msg_namelen = sizeof(to);
        good.msg_iov = &iov;
        good.msg_iovlen = 1;
        CHECK(send_msg(fd, (const void *)bad) == -EFAULT);
        struct msghdr m = good;
        m.msg_name = (void *)bad;
        CHECK(send_msg(fd, &m) == -EFAULT);
        m = good;
        m.msg_iov = (struct iovec *)bad;
        CHECK(send_msg(fd, &m) == -EFAULT);
        struct iovec bad_iov = {(void *)bad, 8};
        m = good;
        m.msg_iov = &bad_iov;
        CHECK(send_msg(fd, &m) == -EFAULT);
        m = good;
        m.msg_control = (void *)bad;
        m.msg_controllen = 16;
        CHECK(send_msg(fd, &m) == -EFAULT);
        // sendto's address and buffer.
        long args[6] = {fd, L(data), 8, 0, bad, sizeof(to)};
        CHECK(socketcall(SYS_SENDTO, args) == -EFAULT);
        long args2[6] = {fd, bad, 8, 0, L(&to), sizeof(to)};
        CHECK(socketcall(SYS_SENDTO, args2) == -EFAULT);
        // None of those sent anything.
        long none[6] = {fd, L(data), sizeof(data), MSG_DONTWAIT, 0, 0};
        CHECK(socketcall(SYS_RECVFROM, none) == -EAGAIN);

        // Receiving: each with a datagram waiting, so that only the copy
        // can fail.
        struct sockaddr_in from;
        struct iovec riov = {data, sizeof(data)};
        struct msghdr rgood;
        memset(&rgood, 0, sizeof(rgood));
        rgood.msg_name = &from;
        rgood.msg_namelen = sizeof(from);
        rgood.msg_iov = &riov;
        rgood.msg_iovlen = 1;
        CHECK(queue_echo(fd)); // request and reply
        CHECK(recv_msg(fd, (void *)bad) == -EFAULT);
        m = rgood;
        m.msg_iov = (struct iovec *)bad;
        CHECK(recv_msg(fd, &m) == -EFAULT);
        m = rgood;
        m.msg_name = (void *)bad;
        CHECK(recv_msg(fd, &m) == -EFAULT);
        struct iovec rbad = {(void *)bad, sizeof(data)};
        m = rgood;
        m.msg_iov = &rbad;
        CHECK(recv_msg(fd, &m) == -EFAULT);
        CHECK(queue_echo(fd));
        long r1[6] = {fd, bad, sizeof(data), 0, 0, 0};
        CHECK(socketcall(SYS_RECVFROM, r1) == -EFAULT);
        int alen = sizeof(from);
        long r2[6] = {fd, L(data), sizeof(data), 0, bad, L(&alen)};
        CHECK(socketcall(SYS_RECVFROM, r2) == -EFAULT);
        // A control buffer that cannot be written loses its records, not
        // the datagram.
        CHECK(queue_echo(fd));
        m = rgood;
        m.msg_control = (void *)bad;
        m.msg_controllen = sizeof(control);
        CHECK(recv_msg(fd, &m) >= 28);
        CHECK(m.msg_controllen == 0);
        m = rgood;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        CHECK(recv_msg(fd, &m) >= 28 && m.msg_controllen > 0);
    }
    sys_close(fd);
    return 0;
}

int ioctls_fault_on_bad_pointers()
{
    CHECK(lo_up());
    int fd = open_socket(AF_INET, SOCK_RAW, 1);
    CHECK(fd >= 0);
    const int cmds[] = {SIOCGIFADDR,    SIOCSIFADDR,    SIOCGIFDSTADDR, SIOCSIFDSTADDR, SIOCGIFBRDADDR,
                        SIOCSIFBRDADDR, SIOCGIFNETMASK, SIOCSIFNETMASK, SIOCGIFFLAGS,   SIOCSIFFLAGS,
                        SIOCGIFCONF,    SIOCADDRT,      SIOCDELRT,      SIOCSARP,       SIOCGARP,
                        SIOCDARP,       SIOCGIFINDEX,   SIOCGIFMTU};
    for (long bad : bad_pointers)
        for (int cmd : cmds) {
            long r = sys(__NR_ioctl, fd, cmd, bad);
            if (r != -EFAULT)
                print_num("ioctl", cmd);
            CHECK(r == -EFAULT);
        }

    // Records that can be read but not written back: the answer of a get
    // cannot be delivered.
    unsigned char *page = (unsigned char *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                                     MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK((unsigned long)page < (unsigned long)-4096L);
    struct ifreq *ifr = (struct ifreq *)page;
    memcpy(ifr->ifr_name, "lo", 3);
    struct ifconf *ifc = (struct ifconf *)(page + 64);
    ifc->ifc_len = 32 * 8;
    ifc->ifc_buf = (char *)(page + 1024);
    CHECK(sys(__NR_mprotect, L(page), 4096, PROT_READ) == 0);
    for (int cmd : {SIOCGIFADDR, SIOCGIFNETMASK, SIOCGIFBRDADDR, SIOCGIFDSTADDR, SIOCGIFFLAGS})
        CHECK(sys(__NR_ioctl, fd, cmd, L(ifr)) == -EFAULT);
    CHECK(sys(__NR_ioctl, fd, SIOCGIFCONF, L(ifc)) == -EFAULT);
    // A writable record whose buffer is not.
    struct ifconf conf = {32 * 8, {(char *)(page + 1024)}};
    CHECK(sys(__NR_ioctl, fd, SIOCGIFCONF, L(&conf)) == -EFAULT);
    for (long bad : bad_pointers) {
        conf.ifc_len = 32 * 8;
        conf.ifc_buf = (char *)bad;
        CHECK(sys(__NR_ioctl, fd, SIOCGIFCONF, L(&conf)) == -EFAULT);
        // A route whose device name points nowhere.
        struct rtentry rt;
        memset(&rt, 0, sizeof(rt));
        struct sockaddr_in *d = (struct sockaddr_in *)&rt.rt_dst;
        d->sin_family = AF_INET;
        d->sin_addr.s_addr = ip(10, 9, 9, 0);
        struct sockaddr_in *msk = (struct sockaddr_in *)&rt.rt_genmask;
        msk->sin_family = AF_INET;
        msk->sin_addr.s_addr = ip(255, 255, 255, 0);
        rt.rt_flags = RTF_UP;
        rt.rt_dev = (char *)bad;
        CHECK(sys(__NR_ioctl, fd, SIOCADDRT, L(&rt)) == -EFAULT);
        CHECK(sys(__NR_ioctl, fd, SIOCDELRT, L(&rt)) == -EFAULT);
    }
    // lo still answers as before.
    struct ifreq lo = named("lo");
    CHECK(sys(__NR_ioctl, fd, SIOCGIFADDR, L(&lo)) == 0);
    CHECK(((struct sockaddr_in *)&lo.ifr_addr)->sin_addr.s_addr == ip(127, 0, 0, 1));
    sys_close(fd);
    return 0;
}

} // namespace

CASES({"address_messages_add_list_replace_and_delete", address_messages_add_list_replace_and_delete},
      {"secondaries_go_with_their_primary_or_take_its_place", secondaries_go_with_their_primary_or_take_its_place},
      {"one_address_in_two_subnets", one_address_in_two_subnets},
      {"lifetimes_run_out", lifetimes_run_out},
      {"lifetimes_run_out_for_whole_subnets", lifetimes_run_out_for_whole_subnets},
      {"addresses_change_while_listed", addresses_change_while_listed},
      {"address_ioctls_class_masks_and_labels", address_ioctls_class_masks_and_labels},
      {"rule_messages_add_list_and_delete", rule_messages_add_list_and_delete},
      {"rules_steer_route_lookups", rules_steer_route_lookups},
      {"fib_lookup_socket_answers", fib_lookup_socket_answers},
      {"neighbour_entries_and_proxies_on_lo", neighbour_entries_and_proxies_on_lo},
      {"neighbour_table_parameters", neighbour_table_parameters},
      {"netconf_answers_and_notifications", netconf_answers_and_notifications},
      {"long_dumps_resume_where_they_stopped", long_dumps_resume_where_they_stopped},
      {"short_payloads_are_refused", short_payloads_are_refused},
      {"socket_options_fault_on_bad_pointers", socket_options_fault_on_bad_pointers},
      {"messages_fault_on_bad_pointers", messages_fault_on_bad_pointers},
      {"ioctls_fault_on_bad_pointers", ioctls_fault_on_bad_pointers},
      {"renaming_the_device_relabels_its_addresses", renaming_the_device_relabels_its_addresses})
