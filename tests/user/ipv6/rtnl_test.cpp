// IPv6 routes and rules as a program sees them, as root and first process
// on lo: route messages of family 10 (the refusals, lengths past 128
// among them, the reject routes lo makes, route types, tables made on
// demand, multipath, single lookups, notifications, the prefix-only
// dump), policy rules (the two defaults, added, looked up, suppressed,
// deleted), the /proc/net files and the net.ipv6 sysctls of each
// namespace, and bad pointers on every path.
#include <initializer_list>

#include <uapi/tovix/fib_rules.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>

#include "runtime/ulib.h"
#include "../ipv4/rtnl_client.h"
#include "pkt6.h"

namespace {

using namespace rtnl_client;

constexpr int AF6 = 10;
constexpr int LO = 1;

// An address from its eight 16-bit groups.
using pkt6::addr6;
// (Constant: the program runs no constructors of its own.)
constexpr struct in6_addr LOOPBACK = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

bool same(const struct in6_addr &x, const struct in6_addr &y) { return memcmp(&x, &y, sizeof(x)) == 0; }

struct rtmsg route_hdr(int dst_len, int type = RTN_UNICAST, int table = RT_TABLE_MAIN)
{
    struct rtmsg rtm;
    memset(&rtm, 0, sizeof(rtm));
    rtm.rtm_family = AF6;
    rtm.rtm_dst_len = (u8)dst_len;
    rtm.rtm_table = (u8)table;
    rtm.rtm_protocol = RTPROT_STATIC;
    rtm.rtm_type = (u8)type;
    return rtm;
}

// A route request to `dst`/`len` through lo, acknowledged: its error.
int route_on_lo(int fd, u32 *seq, int msg, int flags, const struct in6_addr &dst, int len, int type = RTN_UNICAST,
                u32 table = RT_TABLE_MAIN)
{
    request r;
    struct rtmsg rtm = route_hdr(len, type, table < 256 ? (int)table : 0);
    r.start(msg, flags, &rtm, sizeof(rtm), ++*seq);
    r.put(RTA_DST, &dst, 16);
    r.put_u32(RTA_OIF, LO);
    if (table >= 256)
        r.put_u32(RTA_TABLE, table);
    return send_and_ack(fd, r);
}

// What a route message says, in the fields the cases look at.
struct route_seen {
    u8 dst_len, src_len, table, type, protocol;
    u32 flags, table_attr, oif, iif, priority;
    int error; // of RTA_CACHEINFO
    struct in6_addr dst, prefsrc;
    bool has_dst, has_prefsrc;
};

void parse_route(const struct nlmsghdr *h, route_seen *s)
{
    const struct rtmsg *m = (const struct rtmsg *)NLMSG_DATA(h);
    memset(s, 0, sizeof(*s));
    s->dst_len = m->rtm_dst_len;
    s->src_len = m->rtm_src_len;
    s->table = m->rtm_table;
    s->type = m->rtm_type;
    s->protocol = m->rtm_protocol;
    s->flags = m->rtm_flags;
    for_each_attr(h, sizeof(*m), [&](int type, const unsigned char *p, int len) {
        u32 v = 0;
        if (len >= 4)
            memcpy(&v, p, 4);
        if (type == RTA_DST && len == 16) {
            memcpy(&s->dst, p, 16);
            s->has_dst = true;
        } else if (type == RTA_PREFSRC && len == 16) {
            memcpy(&s->prefsrc, p, 16);
            s->has_prefsrc = true;
        } else if (type == RTA_TABLE) {
            s->table_attr = v;
        } else if (type == RTA_OIF) {
            s->oif = v;
        } else if (type == RTA_IIF) {
            s->iif = v;
        } else if (type == RTA_PRIORITY) {
            s->priority = v;
        } else if (type == RTA_CACHEINFO && len >= (int)sizeof(struct rta_cacheinfo)) {
            struct rta_cacheinfo ci;
            memcpy(&ci, p, sizeof(ci));
            s->error = (int)ci.rta_error;
        }
    });
}

// The routes of family 10 to dst/len in a dump (prefix routes only when
// asked); how many, or -1 on a broken dump.
int find_routes(int fd, u32 *seq, const struct in6_addr &dst, int len, route_seen *seen, u32 rtm_flags = 0,
                int *total = nullptr)
{
    struct rtmsg rtm;
    memset(&rtm, 0, sizeof(rtm));
    rtm.rtm_family = AF6;
    rtm.rtm_flags = rtm_flags;
    int found = 0, all = 0;
    bool foreign = false;
    long n = dump(fd, RTM_GETROUTE, &rtm, sizeof(rtm), ++*seq, [&](const struct nlmsghdr *h) {
        const struct rtmsg *m = (const struct rtmsg *)NLMSG_DATA(h);
        if (h->nlmsg_type != RTM_NEWROUTE || m->rtm_family != AF6 || !(h->nlmsg_flags & NLM_F_MULTI)) {
            foreign = true;
            return;
        }
        all++;
        route_seen s;
        parse_route(h, &s);
        if (s.dst_len == len && (len == 0 || same(s.dst, dst))) {
            if (seen)
                *seen = s;
            found++;
        }
    });
    if (total)
        *total = all;
    return n < 0 || foreign ? -1 : found;
}

// RTM_GETROUTE for one destination: 0 with the reply parsed, or the
// error the kernel answered.
int get_route(int fd, u32 *seq, const void *dst, int dst_bytes, int iif, route_seen *s)
{
    request r;
    struct rtmsg rtm = route_hdr(0);
    r.start(RTM_GETROUTE, 0, &rtm, sizeof(rtm), ++*seq);
    r.put(RTA_DST, dst, (size_t)dst_bytes);
    if (iif)
        r.put_u32(RTA_IIF, (u32)iif);
    if (send_raw(fd, r.buf, r.nlh()->nlmsg_len) != (long)r.nlh()->nlmsg_len)
        return 1002;
    long n = recv_raw(fd, rbuf, sizeof(rbuf));
    struct nlmsghdr *h = (struct nlmsghdr *)rbuf;
    if (n < (long)NLMSG_HDRLEN || h->nlmsg_seq != *seq)
        return 1000;
    if (h->nlmsg_type == NLMSG_ERROR)
        return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
    if (h->nlmsg_type != RTM_NEWROUTE)
        return 1001;
    parse_route(h, s);
    return 0;
}

int route_socket()
{
    if (!lo_up())
        return -1;
    return open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
}

// ---- route requests that must be refused, each alone

struct refusal {
    const char *what;
    int msg;
    int dst_len, src_len;
    int dst_bytes, src_bytes; // of RTA_DST / RTA_SRC; -1: none
    int oif;
    int gw_bytes; // of RTA_GATEWAY; -1: none
    struct in6_addr gw;
    bool prefsrc;
    int table;
    int want;
};

int route_requests_refused()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    const struct in6_addr none = addr6(0);
    // Lengths past 128 fail before any byte of the prefix is copied (200
    // would ask for 25 bytes), on deletion as well.
    const refusal rows[] = {
        {"dst 129", RTM_NEWROUTE, 129, 0, 16, -1, LO, -1, none, false, 254, -EINVAL},
        {"dst 200, 32 bytes", RTM_NEWROUTE, 200, 0, 32, -1, LO, -1, none, false, 254, -EINVAL},
        {"del dst 129", RTM_DELROUTE, 129, 0, 16, -1, LO, -1, none, false, 254, -EINVAL},
        {"del dst 200, 32 bytes", RTM_DELROUTE, 200, 0, 32, -1, 0, -1, none, false, 254, -EINVAL},
        {"src 129", RTM_NEWROUTE, 64, 129, 16, 16, LO, -1, none, false, 254, -EINVAL},
        {"del src 200", RTM_DELROUTE, 64, 200, 16, 32, 0, -1, none, false, 254, -EINVAL},
        {"short dst", RTM_NEWROUTE, 64, 0, 7, -1, LO, -1, none, false, 254, -EINVAL},
        {"del short dst", RTM_DELROUTE, 64, 0, 7, -1, 0, -1, none, false, 254, -EINVAL},
        {"short src", RTM_NEWROUTE, 64, 56, 16, 6, LO, -1, none, false, 254, -EINVAL},
        {"short gateway", RTM_NEWROUTE, 64, 0, 16, -1, 0, 8, addr6(0xfe80, 0, 0, 0, 0, 0, 0, 1), false, 254,
         -ERANGE},
        {"no such device", RTM_NEWROUTE, 64, 0, 16, -1, 99, -1, none, false, 254, -ENODEV},
        {"no device at all", RTM_NEWROUTE, 64, 0, 16, -1, 0, -1, none, false, 254, -ENODEV},
        {"multicast gateway", RTM_NEWROUTE, 64, 0, 16, -1, 0, 16, addr6(0xff02, 0, 0, 0, 0, 0, 0, 1), false, 254,
         -EINVAL},
        {"gateway nothing reaches", RTM_NEWROUTE, 0, 0, -1, -1, 0, 16, addr6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 1), false,
         254, -EHOSTUNREACH},
        {"link-local gateway, no device", RTM_NEWROUTE, 64, 0, 16, -1, 0, 16, addr6(0xfe80, 0, 0, 0, 0, 0, 0, 1),
         false, 254, -EINVAL},
        {"preferred source not ours", RTM_NEWROUTE, 128, 0, 16, -1, LO, -1, none, true, 100, -EINVAL},
        {"delete what is not there", RTM_DELROUTE, 64, 0, 16, -1, 0, -1, none, false, 254, -ESRCH},
        {"delete in a missing table", RTM_DELROUTE, 64, 0, 16, -1, 0, -1, none, false, 77, -ESRCH},
    };
    unsigned char prefix[32];
    memset(prefix, 0, sizeof(prefix));
    prefix[0] = 0x20;
    prefix[1] = 0x01;
    prefix[2] = 0x0d;
    prefix[3] = 0xb8;
    prefix[5] = 0x42;
    const struct in6_addr prefsrc = addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x99);
    u32 seq = 100;
    for (const refusal &row : rows) {
        request r;
        struct rtmsg rtm = route_hdr(0, RTN_UNICAST, row.table);
        rtm.rtm_dst_len = (u8)row.dst_len;
        rtm.rtm_src_len = (u8)row.src_len;
        r.start(row.msg, NLM_F_CREATE, &rtm, sizeof(rtm), ++seq);
        if (row.dst_bytes >= 0)
            r.put(RTA_DST, row.prefsrc ? (const void *)&LOOPBACK : prefix, (size_t)row.dst_bytes);
        if (row.src_bytes >= 0)
            r.put(RTA_SRC, prefix, (size_t)row.src_bytes);
        if (row.oif)
            r.put_u32(RTA_OIF, (u32)row.oif);
        if (row.gw_bytes >= 0)
            r.put(RTA_GATEWAY, &row.gw, (size_t)row.gw_bytes);
        if (row.prefsrc)
            r.put(RTA_PREFSRC, &prefsrc, 16);
        int err = send_and_ack(fd, r);
        if (err != row.want) {
            print(row.what);
            print_num(": error", err);
        }
        CHECK(err == row.want);
    }
    // Headers too short for an rtmsg, both ways.
    for (int msg : {RTM_NEWROUTE, RTM_DELROUTE}) {
        request r;
        struct rtmsg rtm = route_hdr(64);
        r.start(msg, NLM_F_CREATE, &rtm, 8, ++seq);
        CHECK(send_and_ack(fd, r) == -EINVAL);
    }
    // Nothing of it stayed.
    int total = 0;
    CHECK(find_routes(fd, &seq, addr6(0x2001, 0xdb8, 0x42), 64, nullptr, 0, &total) == 0);
    CHECK(total > 0);
    sys_close(fd);
    return 0;
}

// ---- routes through lo, their types, tables and messages

int routes_on_lo_are_reject_routes()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    u32 seq = 200;
    const struct in6_addr net = addr6(0x2001, 0xdb8);
    CHECK(route_on_lo(fd, &seq, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, net, 64) == 0);
    CHECK(route_on_lo(fd, &seq, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, net, 64) == -EEXIST);

    // A true route through lo would loop: it is an unreachable route.
    route_seen s;
    CHECK(find_routes(fd, &seq, net, 64, &s) == 1);
    CHECK(s.type == RTN_UNREACHABLE && s.error == -ENETUNREACH);
    CHECK(s.oif == LO && s.priority == 1024 && s.table == RT_TABLE_MAIN && s.table_attr == RT_TABLE_MAIN);
    CHECK(s.protocol == RTPROT_STATIC && !(s.flags & RTM_F_CLONED));

    // A lookup reports the destination asked for, as a /128.
    const struct in6_addr host = addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1);
    CHECK(get_route(fd, &seq, &host, 16, 0, &s) == 0);
    CHECK(s.type == RTN_UNREACHABLE && s.dst_len == 128 && s.has_dst && same(s.dst, host));
    // It is the lookup's clone of the /64.
    CHECK(s.flags & RTM_F_CLONED);
    CHECK(get_route(fd, &seq, &host, 8, 0, &s) == -EINVAL);
    CHECK(get_route(fd, &seq, &host, 16, 99, &s) == -ENODEV);

    static char text[16384];
    CHECK(read_file("/proc/net/ipv6_route", text, sizeof(text)) > 0);
    CHECK(contains(text, "20010db8000000000000000000000000 40 "));

    CHECK(route_on_lo(fd, &seq, RTM_DELROUTE, 0, net, 64) == 0);
    CHECK(route_on_lo(fd, &seq, RTM_DELROUTE, 0, net, 64) == -ESRCH);
    CHECK(find_routes(fd, &seq, net, 64, nullptr) == 0);
    CHECK(read_file("/proc/net/ipv6_route", text, sizeof(text)) > 0);
    CHECK(!contains(text, "20010db8000000000000000000000000 40 "));
    sys_close(fd);
    return 0;
}

int route_types_and_tables()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    u32 seq = 300;
    struct {
        int type;
        int error;
    } rows[] = {
        {RTN_BLACKHOLE, -EINVAL},
        {RTN_UNREACHABLE, -ENETUNREACH},
        {RTN_PROHIBIT, -EACCES},
        {RTN_THROW, -EAGAIN},
    };
    for (auto &row : rows) {
        const struct in6_addr net = addr6(0x2001, 0xdb8, 0x10, (u16)row.type);
        CHECK(route_on_lo(fd, &seq, RTM_NEWROUTE, NLM_F_CREATE, net, 64, row.type) == 0);
        route_seen s;
        CHECK(find_routes(fd, &seq, net, 64, &s) == 1);
        if (s.type != row.type || s.error != row.error)
            print_num("route type", row.type);
        CHECK(s.type == row.type && s.error == row.error);
        CHECK(route_on_lo(fd, &seq, RTM_DELROUTE, 0, net, 64, row.type) == 0);
    }

    // Without NLM_F_CREATE a missing table is made all the same (with a
    // warning); above 255 the table travels in RTA_TABLE.
    for (u32 table : {100u, 1000u}) {
        const struct in6_addr net = addr6(0x2001, 0xdb8, 0x11);
        CHECK(route_on_lo(fd, &seq, RTM_NEWROUTE, 0, net, 48, RTN_UNICAST, table) == 0);
        route_seen s;
        CHECK(find_routes(fd, &seq, net, 48, &s) == 1);
        CHECK(s.table_attr == table && s.table == (u8)table);
        CHECK(route_on_lo(fd, &seq, RTM_DELROUTE, 0, net, 48, RTN_UNICAST, table) == 0);
    }
    sys_close(fd);
    return 0;
}

// A multipath request whose second next hop is bad leaves none of its
// routes; one whose first hop is a route that was there already leaves
// that route alone.
int multipath_all_or_nothing()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    u32 seq = 400;
    struct {
        struct rtnexthop rtnh;
    } hops[2];
    memset(hops, 0, sizeof(hops));
    hops[0].rtnh.rtnh_len = sizeof(struct rtnexthop);
    hops[0].rtnh.rtnh_ifindex = LO;
    hops[1].rtnh.rtnh_len = sizeof(struct rtnexthop);
    hops[1].rtnh.rtnh_ifindex = 99;

    const struct in6_addr net = addr6(0x2001, 0xdb8, 0x20);
    request r;
    struct rtmsg rtm = route_hdr(64);
    r.start(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &rtm, sizeof(rtm), ++seq);
    r.put(RTA_DST, &net, 16);
    r.put(RTA_MULTIPATH, hops, sizeof(hops));
    CHECK(send_and_ack(fd, r) == -ENODEV);
    CHECK(find_routes(fd, &seq, net, 64, nullptr) == 0);

    // The same first hop, already a route of its own.
    CHECK(route_on_lo(fd, &seq, RTM_NEWROUTE, NLM_F_CREATE, net, 64) == 0);
    r.nlh()->nlmsg_seq = ++seq;
    CHECK(send_and_ack(fd, r) == -EEXIST);
    CHECK(find_routes(fd, &seq, net, 64, nullptr) == 1);

    // Deleting through a multipath request: the good hop goes, the bad one
    // fails, and the failure is the answer.
    r.start(RTM_DELROUTE, 0, &rtm, sizeof(rtm), ++seq);
    r.put(RTA_DST, &net, 16);
    r.put(RTA_MULTIPATH, hops, sizeof(hops));
    CHECK(send_and_ack(fd, r) == -ESRCH);
    CHECK(find_routes(fd, &seq, net, 64, nullptr) == 0);
    sys_close(fd);
    return 0;
}

// ::1 as a lookup reports it; changes reach the route group; the
// prefix-only dump leaves out routes that are not prefix routes.
int lookups_notifications_and_dumps()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    u32 seq = 500;
    route_seen s;
    CHECK(get_route(fd, &seq, &LOOPBACK, 16, 0, &s) == 0);
    CHECK(s.type == RTN_LOCAL && s.dst_len == 128 && same(s.dst, LOOPBACK) && s.oif == LO);
    CHECK(s.has_prefsrc && same(s.prefsrc, LOOPBACK));
    CHECK(s.table_attr == RT_TABLE_LOCAL);

    int listener = open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(listener >= 0);
    CHECK(bind_groups(listener, 1u << (RTNLGRP_IPV6_ROUTE - 1)) == 0);
    recv_timeout(listener, 10);
    const struct in6_addr net = addr6(0x2001, 0xdb8, 0x30);
    for (int msg : {RTM_NEWROUTE, RTM_DELROUTE}) {
        CHECK(route_on_lo(fd, &seq, msg, NLM_F_CREATE, net, 56) == 0);
        // The kernel's own changes (clones ageing out) may come between.
        bool heard = false;
        for (int i = 0; i < 16 && !heard; i++) {
            long n = recv_raw(listener, rbuf, sizeof(rbuf));
            CHECK(n >= (long)NLMSG_HDRLEN);
            struct nlmsghdr *h = (struct nlmsghdr *)rbuf;
            heard = h->nlmsg_seq == seq;
            if (heard) {
                CHECK(h->nlmsg_type == msg);
                parse_route(h, &s);
            }
        }
        CHECK(heard && s.dst_len == 56 && same(s.dst, net) && s.type == RTN_UNREACHABLE);
    }
    sys_close(listener);

    int total = 0;
    CHECK(find_routes(fd, &seq, LOOPBACK, 128, nullptr, 0, &total) == 1);
    CHECK(total >= 1);
    CHECK(find_routes(fd, &seq, LOOPBACK, 128, nullptr, RTM_F_PREFIX, &total) == 0);
    CHECK(total == 0);
    sys_close(fd);
    return 0;
}

// ---- policy rules

struct fib_rule_hdr rule_hdr(int action, int table, int src_len = 0, int dst_len = 0)
{
    struct fib_rule_hdr frh;
    memset(&frh, 0, sizeof(frh));
    frh.family = AF6;
    frh.action = (u8)action;
    frh.table = (u8)table;
    frh.src_len = (u8)src_len;
    frh.dst_len = (u8)dst_len;
    return frh;
}

// A rule: `to` (and `from`) prefixes of the given lengths, a preference
// when non-zero, a suppression prefix length when >= 0.
int rule_req(int fd, u32 *seq, int msg, struct fib_rule_hdr frh, const struct in6_addr *to, int to_bytes,
             const struct in6_addr *from, int from_bytes, u32 pref, int suppress = -1)
{
    request r;
    r.start(msg, NLM_F_CREATE, &frh, sizeof(frh), ++*seq);
    if (to)
        r.put(FRA_DST, to, (size_t)to_bytes);
    if (from)
        r.put(FRA_SRC, from, (size_t)from_bytes);
    if (pref)
        r.put_u32(FRA_PRIORITY, pref);
    if (suppress >= 0)
        r.put_u32(FRA_SUPPRESS_PREFIXLEN, (u32)suppress);
    return send_and_ack(fd, r);
}

int rules_defaults_added_and_deleted()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    u32 seq = 600;
    rule_seen rules[8];
    CHECK(list_rules(fd, ++seq, rules, 8, AF6) == 2);
    CHECK(rules[0].priority == 0 && rules[0].table == RT_TABLE_LOCAL && rules[0].frh.action == FR_ACT_TO_TBL);
    CHECK(rules[1].priority == 32766 && rules[1].table == RT_TABLE_MAIN && rules[1].frh.action == FR_ACT_TO_TBL);

    const struct in6_addr pfx = addr6(0x2001, 0xdb8);
    // Table 0 names no table; addresses must be 16 bytes and lengths at
    // most 128.
    CHECK(rule_req(fd, &seq, RTM_NEWRULE, rule_hdr(FR_ACT_TO_TBL, 0), nullptr, 0, nullptr, 0, 0) == -EINVAL);
    CHECK(rule_req(fd, &seq, RTM_NEWRULE, rule_hdr(FR_ACT_TO_TBL, 100, 32), nullptr, 0, &pfx, 4, 0) == -EINVAL);
    CHECK(rule_req(fd, &seq, RTM_NEWRULE, rule_hdr(FR_ACT_TO_TBL, 100, 129), nullptr, 0, &pfx, 16, 0) == -EINVAL);
    CHECK(list_rules(fd, ++seq, rules, 8, AF6) == 2);

    // Without a preference a rule goes to 16383, between the defaults.
    CHECK(rule_req(fd, &seq, RTM_NEWRULE, rule_hdr(FR_ACT_TO_TBL, 100, 32), nullptr, 0, &pfx, 16, 0) == 0);
    CHECK(list_rules(fd, ++seq, rules, 8, AF6) == 3);
    CHECK(rules[1].priority == 16383 && rules[1].table == 100 && rules[1].frh.src_len == 32);
    CHECK(rule_req(fd, &seq, RTM_DELRULE, rule_hdr(0, 100, 32), nullptr, 0, &pfx, 16, 0) == 0);
    CHECK(rule_req(fd, &seq, RTM_DELRULE, rule_hdr(0, 100, 32), nullptr, 0, &pfx, 16, 0) == -ENOENT);
    CHECK(list_rules(fd, ++seq, rules, 8, AF6) == 2);
    sys_close(fd);
    return 0;
}

// A rule's verdict shows in a lookup's route type: the actions, a traffic
// class the lookup does not carry, and a suppression prefix length.
int rules_decide_lookups()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    u32 seq = 700;
    const struct in6_addr to = addr6(0x2001, 0xdb8, 0x50);
    const struct in6_addr host = addr6(0x2001, 0xdb8, 0x50, 0, 0, 0, 0, 1);
    route_seen s;
    // Nothing routes there yet: the null route, never no answer.
    CHECK(get_route(fd, &seq, &host, 16, 0, &s) == 0);
    CHECK(s.type == RTN_UNREACHABLE && s.error == -ENETUNREACH);

    struct {
        int action;
        int tos;
        int type, error; // of the lookup while the rule is there
    } rows[] = {
        {FR_ACT_PROHIBIT, 0, RTN_PROHIBIT, -EACCES},
        {FR_ACT_BLACKHOLE, 0, RTN_BLACKHOLE, -EINVAL},
        {FR_ACT_UNREACHABLE, 0, RTN_UNREACHABLE, -ENETUNREACH},
        {FR_ACT_PROHIBIT, 0x10, RTN_UNREACHABLE, -ENETUNREACH}, // lookups carry class 0
    };
    for (auto &row : rows) {
        struct fib_rule_hdr frh = rule_hdr(row.action, 0, 0, 48);
        frh.tos = (u8)row.tos;
        CHECK(rule_req(fd, &seq, RTM_NEWRULE, frh, &to, 16, nullptr, 0, 100) == 0);
        int err = get_route(fd, &seq, &host, 16, 0, &s);
        CHECK(rule_req(fd, &seq, RTM_DELRULE, frh, &to, 16, nullptr, 0, 100) == 0);
        if (err || s.type != row.type || s.error != row.error)
            print_num("rule action", row.action);
        CHECK(err == 0 && s.type == row.type && s.error == row.error);
    }

    // Table 200's default route is prohibit.  Through a rule that
    // suppresses prefixes of length 0 it is ignored, and the lookup goes
    // on to main; a /48 there is not suppressed.
    const struct in6_addr any = addr6(0);
    CHECK(route_on_lo(fd, &seq, RTM_NEWROUTE, NLM_F_CREATE, any, 0, RTN_PROHIBIT, 200) == 0);
    for (int suppress : {-1, 0}) {
        CHECK(rule_req(fd, &seq, RTM_NEWRULE, rule_hdr(FR_ACT_TO_TBL, 200), nullptr, 0, nullptr, 0, 50, suppress) ==
              0);
        CHECK(get_route(fd, &seq, &host, 16, 0, &s) == 0);
        CHECK(s.type == (suppress < 0 ? RTN_PROHIBIT : RTN_UNREACHABLE));
        CHECK(rule_req(fd, &seq, RTM_DELRULE, rule_hdr(FR_ACT_TO_TBL, 200), nullptr, 0, nullptr, 0, 50) == 0);
    }
    CHECK(route_on_lo(fd, &seq, RTM_NEWROUTE, NLM_F_CREATE, to, 48, RTN_PROHIBIT, 200) == 0);
    CHECK(rule_req(fd, &seq, RTM_NEWRULE, rule_hdr(FR_ACT_TO_TBL, 200), nullptr, 0, nullptr, 0, 50, 0) == 0);
    CHECK(get_route(fd, &seq, &host, 16, 0, &s) == 0);
    CHECK(s.type == RTN_PROHIBIT && s.table_attr == 200);
    CHECK(rule_req(fd, &seq, RTM_DELRULE, rule_hdr(FR_ACT_TO_TBL, 200), nullptr, 0, nullptr, 0, 50) == 0);
    CHECK(route_on_lo(fd, &seq, RTM_DELROUTE, 0, to, 48, RTN_PROHIBIT, 200) == 0);
    CHECK(route_on_lo(fd, &seq, RTM_DELROUTE, 0, any, 0, RTN_PROHIBIT, 200) == 0);
    sys_close(fd);
    return 0;
}

// ---- /proc/net and /proc/sys

char text[32768];

// The value on the line of a "name value" file that names `name` exactly.
long long line_value(const char *name)
{
    size_t len = strlen(name);
    for (const char *p = text; *p;) {
        if (starts_with(p, name) && (p[len] == ' ' || p[len] == '\t')) {
            const char *v = p + len;
            while (*v == ' ' || *v == '\t')
                v++;
            long long n = 0;
            while (*v >= '0' && *v <= '9')
                n = n * 10 + (*v++ - '0');
            return n;
        }
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return -1;
}

int proc_files()
{
    CHECK(lo_up());
    // The lines are there whatever their counters, numbered message
    // types only when they counted something.
    CHECK(read_file("/proc/net/snmp6", text, sizeof(text)) > 0);
    for (const char *name : {"Ip6InReceives", "Ip6InTooBigErrors", "Ip6OutNoRoutes", "Ip6InCEPkts",
                             "Icmp6InMsgs", "Icmp6InCsumErrors", "Icmp6InDestUnreachs", "Icmp6OutMLDv2Reports",
                             "Icmp6OutRedirects", "Udp6InDatagrams", "Udp6InCsumErrors", "UdpLite6SndbufErrors"})
        CHECK(line_value(name) >= 0);
    CHECK(line_value("Udp6NoPorts") == 0 && line_value("UdpLite6InDatagrams") == 0);
    CHECK(contains(text, "Ip6InReceives                   \t"));
    CHECK(!contains(text, "Icmp6InType0 "));

    CHECK(read_file("/proc/net/dev_snmp6/lo", text, sizeof(text)) > 0);
    CHECK(starts_with(text, "ifIndex                         \t1\n"));
    CHECK(line_value("Ip6OutRequests") >= 0 && line_value("Icmp6OutErrors") >= 0 &&
          line_value("Icmp6InEchoReplies") >= 0);
    CHECK(read_file("/proc/net/dev_snmp6/nosuch", text, sizeof(text)) == -ENOENT);

    CHECK(read_file("/proc/net/sockstat6", text, sizeof(text)) > 0);
    CHECK(starts_with(text, "TCP6: inuse 0\nUDP6: inuse 0\nUDPLITE6: inuse 0\nRAW6: inuse "));
    CHECK(contains(text, "\nFRAG6: inuse 0 memory 0\n"));

    // Seven groups of four hexadecimal digits.
    CHECK(read_file("/proc/net/rt6_stats", text, sizeof(text)) == 35);
    for (int i = 0; i < 35; i++) {
        char c = text[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        CHECK(i % 5 == 4 ? c == (i == 34 ? '\n' : ' ') : hex);
    }

    CHECK(read_file("/proc/net/ipv6_route", text, sizeof(text)) > 0);
    CHECK(contains(text, "00000000000000000000000000000001 80 00000000000000000000000000000000 00 "));
    return 0;
}

const char *route_setting(const char *name)
{
    static char path[96];
    const char dir[] = "/proc/sys/net/ipv6/route/";
    size_t n = sizeof(dir) - 1, len = strlen(name);
    memcpy(path, dir, n);
    memcpy(path + n, name, len + 1);
    return path;
}

// The defaults of net.ipv6.route, in the units each entry shows.
bool route_defaults()
{
    struct {
        const char *name;
        long long value;
    } rows[] = {
        {"gc_thresh", 1024},   {"max_size", 4096},   {"gc_min_interval", 0}, {"gc_min_interval_ms", 500},
        {"gc_timeout", 60},    {"gc_interval", 30},  {"gc_elasticity", 9},   {"mtu_expires", 600},
        {"min_adv_mss", 1220},
    };
    for (auto &row : rows) {
        if (read_number_file(route_setting(row.name)) != row.value) {
            print(row.name);
            print_num(" is", (long)read_number_file(route_setting(row.name)));
            return false;
        }
    }
    return true;
}

// A fresh namespace starts from the defaults whatever its parent set, and
// its own changes stay its own.
int in_new_namespace(void *)
{
    CHECK(sys(__NR_unshare, CLONE_NEWNET) == 0);
    CHECK(lo_up());
    CHECK(route_defaults());
    CHECK(read_number_file("/proc/sys/net/ipv6/fwmark_reflect") == 0);
    CHECK(write_number_file(route_setting("max_size"), 7000) > 0);
    CHECK(write_number_file("/proc/sys/net/ipv6/fwmark_reflect", 1) > 0);
    CHECK(read_number_file(route_setting("max_size")) == 7000);
    // Its own routes and rules, too: ::1 on its lo, only the defaults.
    CHECK(read_file("/proc/net/ipv6_route", text, sizeof(text)) > 0);
    CHECK(contains(text, "00000000000000000000000000000001 80 "));
    int fd = route_socket();
    CHECK(fd >= 0);
    rule_seen rules[4];
    CHECK(list_rules(fd, 1, rules, 4, AF6) == 2);
    sys_close(fd);
    return 0;
}

// A second namespace can be made once the first has gone: its teardown
// (devices, routes, rules, files) finished and left nothing holding lo.
int make_another_namespace(long) { return sys(__NR_unshare, CLONE_NEWNET) == 0 ? 0 : 1; }

int sysctls_per_namespace()
{
    CHECK(proc_ready());
    CHECK(route_defaults());
    CHECK(write_number_file(route_setting("max_size"), 5000) > 0);
    CHECK(write_number_file(route_setting("gc_min_interval_ms"), 800) > 0);
    CHECK(read_number_file(route_setting("gc_min_interval_ms")) == 800);

    int st = in_child(in_new_namespace);
    if (!exited_with(st, 0))
        print_num("in the new namespace: failed at", exit_code(st));
    CHECK(exited_with(st, 0));
    CHECK(exited_with(reap(spawn(make_another_namespace)), 0));
    CHECK(read_number_file(route_setting("max_size")) == 5000);
    CHECK(read_number_file("/proc/sys/net/ipv6/fwmark_reflect") == 0);

    // flush is write-only: a write runs a collection; not even root may
    // open it for reading.
    CHECK(write_number_file(route_setting("flush"), 5) > 0);
    CHECK(write_number_file(route_setting("flush"), 0) > 0);
    CHECK(sys_open(route_setting("flush"), O_RDONLY) == -EACCES);

    CHECK(write_number_file(route_setting("max_size"), 4096) > 0);
    CHECK(write_number_file(route_setting("gc_min_interval_ms"), 500) > 0);
    CHECK(route_defaults());
    return 0;
}

// ---- bad pointers

int bad_pointers_fault()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    // A request, a dump's answer and a lookup's answer into memory that is
    // not there.
    CHECK(send_raw(fd, (const void *)16, 64) == -EFAULT);
    struct rtmsg rtm = route_hdr(0);
    request r;
    r.start(RTM_GETROUTE, NLM_F_DUMP, &rtm, sizeof(rtm), 900);
    CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) == (long)r.nlh()->nlmsg_len);
    CHECK(recv_raw(fd, (void *)16, 4096) == -EFAULT);
    r.start(RTM_GETROUTE, 0, &rtm, sizeof(rtm), 901);
    r.put(RTA_DST, &LOOPBACK, 16);
    CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) == (long)r.nlh()->nlmsg_len);
    CHECK(recv_raw(fd, (void *)16, 4096) == -EFAULT);
    sys_close(fd);

    // The files of this area.
    for (const char *path : {"/proc/net/snmp6", "/proc/net/sockstat6", "/proc/net/dev_snmp6/lo",
                             "/proc/net/rt6_stats", "/proc/net/ipv6_route", route_setting("max_size")}) {
        long f = sys_open(path, O_RDONLY);
        CHECK(f >= 0);
        CHECK(sys_read((int)f, (void *)16, 64) == -EFAULT);
        sys_close((int)f);
    }
    long f = sys_open(route_setting("max_size"), O_RDWR);
    CHECK(f >= 0);
    CHECK(sys_write((int)f, (const void *)16, 4) == -EFAULT);
    sys_close((int)f);
    CHECK(read_number_file(route_setting("max_size")) == 4096);

    // Still answering.
    fd = route_socket();
    CHECK(fd >= 0);
    u32 seq = 950;
    route_seen s;
    CHECK(get_route(fd, &seq, &LOOPBACK, 16, 0, &s) == 0 && s.type == RTN_LOCAL);
    sys_close(fd);
    return 0;
}

} // namespace

CASES({"route_requests_refused", route_requests_refused},
      {"routes_on_lo_are_reject_routes", routes_on_lo_are_reject_routes},
      {"route_types_and_tables", route_types_and_tables},
      {"multipath_all_or_nothing", multipath_all_or_nothing},
      {"lookups_notifications_and_dumps", lookups_notifications_and_dumps},
      {"rules_defaults_added_and_deleted", rules_defaults_added_and_deleted},
      {"rules_decide_lookups", rules_decide_lookups},
      {"proc_files", proc_files},
      {"sysctls_per_namespace", sysctls_per_namespace},
      {"bad_pointers_fault", bad_pointers_fault})
