// IPv6 address configuration as a program sees it, as root and first
// process: address messages of family 10 on lo and on a dummy device
// (lifetimes as they run down, EEXIST and replace, the flags a request may
// not set, peers, lookups on the wrong device), the label table, netconf,
// link messages with their IPv6 part and the token, notifications to the
// groups, the /proc/net files, the net.ipv6.conf and net.ipv6.neigh
// sysctls with their side effects, and bad input on every path.
#include <initializer_list>

#include <uapi/tovix/if_addr.h>
#include <uapi/tovix/if_addrlabel.h>
#include <uapi/tovix/if_link.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ipv6_devconf.h>
#include <uapi/tovix/netconf.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>

#include "runtime/kmsg.h"
#include "runtime/ulib.h"
#include "../ipv4/rtnl_client.h"
#include "pkt6.h"

namespace {

using namespace rtnl_client;
using pkt6::addr6;
using pkt6::dummy_index;
using pkt6::ifindex_of;
using pkt6::link_flags;

constexpr int AF6 = 10;
constexpr int LO = 1;
constexpr u32 FOREVER = 0xFFFFFFFFu;

bool same(const struct in6_addr &x, const struct in6_addr &y) { return memcmp(&x, &y, sizeof(x)) == 0; }

char text[16384];

// ---- the devices

int route_socket(u32 groups = 0)
{
    if (!lo_up() || !proc_ready())
        return -1;
    int fd = open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (fd >= 0 && groups && bind_groups(fd, groups) != 0) {
        sys_close(fd);
        return -1;
    }
    return fd;
}

// ---- address messages

struct addr_req {
    int msg = RTM_NEWADDR;
    int flags = NLM_F_CREATE;
    int index = LO;
    int plen = 64;
    u8 ifa_flags = 0;
    long ifa_flags_attr = -1; // IFA_FLAGS when >= 0
    struct in6_addr addr{};
    bool has_peer = false;     // IFA_LOCAL = addr, IFA_ADDRESS = peer
    struct in6_addr peer{};
    bool has_lifetimes = false;
    u32 preferred = FOREVER, valid = FOREVER;
};

int addr_request(int fd, u32 *seq, const addr_req &q)
{
    request r;
    struct ifaddrmsg ifm;
    memset(&ifm, 0, sizeof(ifm));
    ifm.ifa_family = AF6;
    ifm.ifa_prefixlen = (u8)q.plen;
    ifm.ifa_flags = q.ifa_flags;
    ifm.ifa_index = (u32)q.index;
    r.start(q.msg, q.flags, &ifm, sizeof(ifm), ++*seq);
    if (q.has_peer) {
        r.put(IFA_LOCAL, &q.addr, 16);
        r.put(IFA_ADDRESS, &q.peer, 16);
    } else {
        r.put(IFA_ADDRESS, &q.addr, 16);
    }
    if (q.has_lifetimes) {
        struct ifa_cacheinfo ci = {q.preferred, q.valid, 0, 0};
        r.put(IFA_CACHEINFO, &ci, sizeof(ci));
    }
    if (q.ifa_flags_attr >= 0)
        r.put_u32(IFA_FLAGS, (u32)q.ifa_flags_attr);
    return send_and_ack(fd, r);
}

int add_addr(int fd, u32 *seq, const struct in6_addr &a, int plen, int index = LO, int flags = NLM_F_CREATE)
{
    addr_req q;
    q.addr = a;
    q.plen = plen;
    q.index = index;
    q.flags = flags;
    return addr_request(fd, seq, q);
}

int del_addr(int fd, u32 *seq, const struct in6_addr &a, int plen, int index = LO)
{
    addr_req q;
    q.msg = RTM_DELADDR;
    q.flags = 0;
    q.addr = a;
    q.plen = plen;
    q.index = index;
    return addr_request(fd, seq, q);
}

// What an address message says.
struct addr_seen {
    int type;
    u8 plen, flags8, scope;
    int index;
    u32 flags;
    bool has_address, has_local, has_cacheinfo;
    struct in6_addr address, local;
    struct ifa_cacheinfo ci;
};

void parse_addr(const struct nlmsghdr *h, addr_seen *s)
{
    const struct ifaddrmsg *m = (const struct ifaddrmsg *)NLMSG_DATA(h);
    memset(s, 0, sizeof(*s));
    s->type = h->nlmsg_type;
    s->plen = m->ifa_prefixlen;
    s->flags8 = m->ifa_flags;
    s->scope = m->ifa_scope;
    s->index = (int)m->ifa_index;
    for_each_attr(h, sizeof(*m), [&](int type, const unsigned char *p, int len) {
        if ((type == IFA_ADDRESS || type == IFA_ANYCAST || type == IFA_MULTICAST) && len == 16) {
            memcpy(&s->address, p, 16);
            s->has_address = true;
        } else if (type == IFA_LOCAL && len == 16) {
            memcpy(&s->local, p, 16);
            s->has_local = true;
        } else if (type == IFA_FLAGS && len == 4) {
            memcpy(&s->flags, p, 4);
        } else if (type == IFA_CACHEINFO && len == (int)sizeof(struct ifa_cacheinfo)) {
            memcpy(&s->ci, p, sizeof(s->ci));
            s->has_cacheinfo = true;
        }
    });
}

// The entry for `a` (the local address) in a dump of `type` (RTM_GETADDR,
// RTM_GETANYCAST, RTM_GETMULTICAST) on device `index`: 1 found, 0 not,
// -1 a broken dump.
int find_addr(int fd, u32 *seq, int type, const struct in6_addr &a, int index, addr_seen *out)
{
    struct ifaddrmsg ifm;
    memset(&ifm, 0, sizeof(ifm));
    ifm.ifa_family = AF6;
    int found = 0;
    bool broken = false;
    long n = dump(fd, type, &ifm, sizeof(ifm), ++*seq, [&](const struct nlmsghdr *h) {
        addr_seen s;
        parse_addr(h, &s);
        if (!(h->nlmsg_flags & NLM_F_MULTI))
            broken = true;
        const struct in6_addr &mine = s.has_local ? s.local : s.address;
        if (s.index == index && same(mine, a)) {
            found++;
            if (out)
                *out = s;
        }
    });
    if (n < 0 || broken || found > 1)
        return -1;
    return found;
}

bool has_route(const char *needle)
{
    return read_file("/proc/net/ipv6_route", text, sizeof(text) - 1) > 0 && contains(text, needle);
}

int addresses_added_replaced_deleted()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    u32 seq = 100;
    const struct in6_addr a = addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 5);

    // lo needs no detection: the address is usable at once, with its
    // prefix route; the tentative bit of the request is not the sender's
    // to set.
    addr_req q;
    q.addr = a;
    q.ifa_flags = 0x40;
    q.has_lifetimes = true;
    q.preferred = 300;
    q.valid = 600;
    CHECK(addr_request(fd, &seq, q) == 0);
    addr_seen s;
    CHECK(find_addr(fd, &seq, RTM_GETADDR, a, LO, &s) == 1);
    CHECK(s.plen == 64 && s.scope == RT_SCOPE_UNIVERSE && !(s.flags & 0x40) && !(s.flags & 0x80));
    CHECK(s.has_cacheinfo && s.ci.ifa_prefered <= 300 && s.ci.ifa_valid <= 600 && s.ci.ifa_valid >= 590);
    CHECK(s.ci.cstamp == s.ci.tstamp);
    CHECK(has_route("20010db8000000000000000000000000 40 "));

    // The lifetimes count down from the last update: after a second and
    // a half at least one whole second has gone.
    sleep_ms(1500);
    addr_seen later;
    CHECK(find_addr(fd, &seq, RTM_GETADDR, a, LO, &later) == 1);
    CHECK(later.ci.ifa_prefered <= s.ci.ifa_prefered - 1 && later.ci.ifa_valid <= s.ci.ifa_valid - 1);
    CHECK(later.ci.ifa_valid - later.ci.ifa_prefered == 300);

    // Again without replace, or with exclusive: EEXIST, nothing changed.
    q.has_lifetimes = true;
    q.preferred = 50;
    q.valid = 100;
    CHECK(addr_request(fd, &seq, q) == -EEXIST);
    q.flags = NLM_F_CREATE | NLM_F_REPLACE | NLM_F_EXCL;
    CHECK(addr_request(fd, &seq, q) == -EEXIST);
    CHECK(find_addr(fd, &seq, RTM_GETADDR, a, LO, &s) == 1 && s.ci.ifa_valid > 100);
    // With replace: new lifetimes and flags, from IFA_FLAGS over the byte.
    q.flags = NLM_F_REPLACE;
    q.ifa_flags_attr = 0x10 | 0x40; // home address; tentative dropped again
    CHECK(addr_request(fd, &seq, q) == 0);
    CHECK(find_addr(fd, &seq, RTM_GETADDR, a, LO, &s) == 1);
    CHECK(s.ci.ifa_valid <= 100 && s.ci.ifa_prefered <= 50 && (s.flags & 0x10) && !(s.flags & 0x40));

    // A lookup by address.
    {
        request r;
        struct ifaddrmsg ifm;
        memset(&ifm, 0, sizeof(ifm));
        ifm.ifa_family = AF6;
        r.start(RTM_GETADDR, 0, &ifm, sizeof(ifm), ++seq);
        r.put(IFA_ADDRESS, &a, 16);
        CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) == (long)r.nlh()->nlmsg_len);
        long n = recv_raw(fd, rbuf, sizeof(rbuf));
        struct nlmsghdr *h = (struct nlmsghdr *)rbuf;
        CHECK(n > 0 && h->nlmsg_type == RTM_NEWADDR && h->nlmsg_seq == seq && h->nlmsg_flags == 0);
        parse_addr(h, &s);
        CHECK(same(s.address, a) && s.index == LO);
    }

    // Deleting it leaves its prefix route to expire with the lifetime it
    // was given; a second time: none left.
    CHECK(del_addr(fd, &seq, a, 64) == 0);
    CHECK(find_addr(fd, &seq, RTM_GETADDR, a, LO, nullptr) == 0);
    CHECK(has_route("20010db8000000000000000000000000 40 "));
    CHECK(del_addr(fd, &seq, a, 64) == -EADDRNOTAVAIL);

    // A permanent one shows infinite lifetimes, and takes its prefix route
    // along when it goes.
    const struct in6_addr b = addr6(0x2001, 0xdb8, 6, 0, 0, 0, 0, 5);
    CHECK(add_addr(fd, &seq, b, 64) == 0);
    CHECK(find_addr(fd, &seq, RTM_GETADDR, b, LO, &s) == 1);
    CHECK((s.flags & 0x80) && s.ci.ifa_prefered == FOREVER && s.ci.ifa_valid == FOREVER);
    CHECK(has_route("20010db8000600000000000000000000 40 "));
    CHECK(del_addr(fd, &seq, b, 64) == 0);
    CHECK(!has_route("20010db8000600000000000000000000 40 "));
    sys_close(fd);
    return 0;
}

int peers_devices_and_refusals()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    int d = dummy_index();
    CHECK(d > 0);
    u32 seq = 200;

    // A point-to-point form: local and peer both reported.
    addr_req q;
    q.addr = addr6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1);
    q.peer = addr6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 2);
    q.has_peer = true;
    q.plen = 128;
    q.index = d;
    CHECK(addr_request(fd, &seq, q) == 0);
    addr_seen s;
    CHECK(find_addr(fd, &seq, RTM_GETADDR, q.addr, d, &s) == 1);
    CHECK(s.has_local && same(s.local, q.addr) && s.has_address && same(s.address, q.peer));

    // A link-local address belongs to its own device only.
    const struct in6_addr ll = addr6(0xfe80, 0, 0, 0, 0, 0, 0, 0x99);
    CHECK(add_addr(fd, &seq, ll, 64, d) == 0);
    CHECK(find_addr(fd, &seq, RTM_GETADDR, ll, d, &s) == 1 && s.scope == RT_SCOPE_LINK);
    for (int index : {d, LO}) {
        request r;
        struct ifaddrmsg ifm;
        memset(&ifm, 0, sizeof(ifm));
        ifm.ifa_family = AF6;
        ifm.ifa_index = (u32)index;
        r.start(RTM_GETADDR, 0, &ifm, sizeof(ifm), ++seq);
        r.put(IFA_ADDRESS, &ll, 16);
        CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) == (long)r.nlh()->nlmsg_len);
        CHECK(recv_raw(fd, rbuf, sizeof(rbuf)) > 0);
        struct nlmsghdr *h = (struct nlmsghdr *)rbuf;
        CHECK(h->nlmsg_seq == seq);
        if (index == d) {
            CHECK(h->nlmsg_type == RTM_NEWADDR);
        } else {
            CHECK(h->nlmsg_type == NLMSG_ERROR && ((struct nlmsgerr *)NLMSG_DATA(h))->error == -EADDRNOTAVAIL);
        }
    }

    struct row {
        const char *what;
        int msg, index, plen, attr, attr_len, hdr_len;
        int want;
    } rows[] = {
        {"no address", RTM_NEWADDR, LO, 64, 0, 0, 8, -EINVAL},
        // The attribute codec's answer to an attribute shorter than its
        // policy.
        {"short address", RTM_NEWADDR, LO, 64, IFA_ADDRESS, 4, 8, -ERANGE},
        {"short local", RTM_NEWADDR, LO, 64, IFA_LOCAL, 8, 8, -ERANGE},
        {"short cacheinfo", RTM_NEWADDR, LO, 64, IFA_CACHEINFO, 8, 8, -ERANGE},
        {"no device", RTM_NEWADDR, 999, 64, IFA_ADDRESS, 16, 8, -ENODEV},
        {"short header", RTM_NEWADDR, LO, 64, 0, 0, 4, -EINVAL},
        {"delete short header", RTM_DELADDR, LO, 64, 0, 0, 2, -EINVAL},
        {"delete no address", RTM_DELADDR, LO, 64, 0, 0, 8, -EINVAL},
        {"get no address", RTM_GETADDR, LO, 64, 0, 0, 8, -EINVAL},
        {"get absent", RTM_GETADDR, 0, 64, IFA_ADDRESS, 16, 8, -EADDRNOTAVAIL},
        {"multicast", RTM_NEWADDR, LO, 64, IFA_ADDRESS, -16, 8, -EADDRNOTAVAIL},
    };
    for (const row &w : rows) {
        request r;
        struct ifaddrmsg ifm;
        memset(&ifm, 0, sizeof(ifm));
        ifm.ifa_family = AF6;
        ifm.ifa_prefixlen = (u8)w.plen;
        ifm.ifa_index = (u32)w.index;
        r.start(w.msg, NLM_F_CREATE, &ifm, (size_t)w.hdr_len, ++seq);
        struct in6_addr v = w.attr_len < 0 ? addr6(0xff02, 0, 0, 0, 0, 0, 0, 7) : addr6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 9);
        if (w.attr)
            r.put(w.attr, &v, (size_t)(w.attr_len < 0 ? -w.attr_len : w.attr_len));
        // Attributes past the known ones are skipped.
        r.put_u32(IFA_MAX + 3, 1);
        int err = send_and_ack(fd, r);
        if (err != w.want) {
            print(w.what);
            print_num(" answered", err);
        }
        CHECK(err == w.want);
    }
    CHECK(del_addr(fd, &seq, ll, 64, d) == 0);
    CHECK(del_addr(fd, &seq, q.addr, 128, d) == 0);
    sys_close(fd);
    return 0;
}

// ---- labels

struct label_seen {
    struct in6_addr prefix;
    int plen, index;
    u32 label, seq;
};

int label_request(int fd, u32 *seq, int msg, int flags, const struct in6_addr &p, int plen, long long label,
                  int index = 0, label_seen *out = nullptr)
{
    request r;
    struct ifaddrlblmsg m;
    memset(&m, 0, sizeof(m));
    m.ifal_family = AF6;
    m.ifal_prefixlen = (u8)plen;
    m.ifal_index = (u32)index;
    r.start(msg, flags, &m, sizeof(m), ++*seq);
    r.put(IFAL_ADDRESS, &p, 16);
    if (label >= 0)
        r.put_u32(IFAL_LABEL, (u32)label);
    if (msg != RTM_GETADDRLABEL)
        return send_and_ack(fd, r);
    if (send_raw(fd, r.buf, r.nlh()->nlmsg_len) != (long)r.nlh()->nlmsg_len)
        return 1002;
    long n = recv_raw(fd, rbuf, sizeof(rbuf));
    struct nlmsghdr *h = (struct nlmsghdr *)rbuf;
    if (n < (long)NLMSG_HDRLEN || h->nlmsg_seq != *seq)
        return 1000;
    if (h->nlmsg_type == NLMSG_ERROR)
        return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
    if (h->nlmsg_type != RTM_NEWADDRLABEL || h->nlmsg_len != 56 || !out)
        return 1001;
    const struct ifaddrlblmsg *mm = (const struct ifaddrlblmsg *)NLMSG_DATA(h);
    out->plen = mm->ifal_prefixlen;
    out->index = (int)mm->ifal_index;
    out->seq = mm->ifal_seq;
    for_each_attr(h, sizeof(*mm), [&](int type, const unsigned char *q, int len) {
        if (type == IFAL_ADDRESS && len == 16)
            memcpy(&out->prefix, q, 16);
        if (type == IFAL_LABEL && len == 4)
            memcpy(&out->label, q, 4);
    });
    return 0;
}

long label_of(int fd, u32 *seq, const struct in6_addr &a)
{
    label_seen s;
    int err = label_request(fd, seq, RTM_GETADDRLABEL, 0, a, 128, -1, 0, &s);
    return err ? err : (long)s.label;
}

int labels()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    u32 seq = 300;

    // The ten defaults, longest prefixes first, the later of two equal
    // lengths first.
    struct ifaddrlblmsg m;
    memset(&m, 0, sizeof(m));
    m.ifal_family = AF6;
    struct {
        u16 first;
        int plen;
        u32 label;
    } want[] = {{0, 128, 0}, {0, 96, 3}, {0, 96, 4}, {0x2001, 32, 6}, {0x2001, 28, 7},
                {0x3ffe, 16, 12}, {0x2002, 16, 2}, {0xfec0, 10, 11}, {0xfc00, 7, 5}, {0, 0, 1}};
    int n = 0;
    bool order = true;
    long r = dump(fd, RTM_GETADDRLABEL, &m, sizeof(m), ++seq, [&](const struct nlmsghdr *h) {
        const struct ifaddrlblmsg *mm = (const struct ifaddrlblmsg *)NLMSG_DATA(h);
        struct in6_addr p{};
        u32 label = 0;
        for_each_attr(h, sizeof(*mm), [&](int type, const unsigned char *q, int len) {
            if (type == IFAL_ADDRESS && len == 16)
                memcpy(&p, q, 16);
            if (type == IFAL_LABEL && len == 4)
                memcpy(&label, q, 4);
        });
        u16 first = (u16)(p.s6_addr[0] << 8 | p.s6_addr[1]);
        if (n >= 10 || mm->ifal_prefixlen != want[n].plen || label != want[n].label || first != want[n].first ||
            !(h->nlmsg_flags & NLM_F_MULTI))
            order = false;
        n++;
    });
    CHECK(r == 10 && n == 10 && order);

    // Lookups pass the address's own type: ::1 and mapped addresses find
    // their kinds' entries.
    struct {
        struct in6_addr a;
        long label;
    } lookups[] = {
        {addr6(0, 0, 0, 0, 0, 0, 0, 1), 0},
        {addr6(0, 0, 0, 0, 0, 0xffff, 0x0a00, 1), 4},
        // 2001::/32 is 2001:0000::/32 alone: documentation addresses
        // fall to ::/0.
        {addr6(0x2001, 0, 5, 0, 0, 0, 0, 1), 6},
        {addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), 1},
        {addr6(0x2002, 1, 0, 0, 0, 0, 0, 1), 2},
        {addr6(0x2001, 0x10, 0, 0, 0, 0, 0, 1), 7},
        {addr6(0x2400, 0, 0, 0, 0, 0, 0, 1), 1},
    };
    for (auto &l : lookups)
        CHECK(label_of(fd, &seq, l.a) == l.label);

    // A new entry, once; replaced; removed.
    const struct in6_addr p = addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0);
    label_seen s;
    CHECK(label_request(fd, &seq, RTM_GETADDRLABEL, 0, addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), 128, -1, 0, &s) == 0);
    u32 seq_before = s.seq;
    CHECK(label_request(fd, &seq, RTM_NEWADDRLABEL, NLM_F_CREATE, p, 32, 99) == 0);
    CHECK(label_of(fd, &seq, addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1)) == 99);
    CHECK(label_request(fd, &seq, RTM_GETADDRLABEL, 0, addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), 128, -1, 0, &s) == 0);
    CHECK(s.seq == seq_before + 1 && s.plen == 32 && same(s.prefix, p));
    // Not without replace (and the table's count stays).
    CHECK(label_request(fd, &seq, RTM_NEWADDRLABEL, NLM_F_CREATE, p, 32, 98) == -EEXIST);
    CHECK(label_request(fd, &seq, RTM_GETADDRLABEL, 0, addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), 128, -1, 0, &s) == 0);
    CHECK(s.seq == seq_before + 1 && s.label == 99);
    CHECK(label_request(fd, &seq, RTM_NEWADDRLABEL, NLM_F_REPLACE, p, 32, 98) == 0);
    CHECK(label_of(fd, &seq, addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1)) == 98);
    // A device's entry goes before the one for any device of its length.
    CHECK(label_request(fd, &seq, RTM_NEWADDRLABEL, NLM_F_CREATE, p, 32, 97, LO) == 0);
    CHECK(label_request(fd, &seq, RTM_GETADDRLABEL, 0, addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), 128, -1, LO, &s) == 0);
    CHECK(s.label == 97 && s.index == LO);
    CHECK(label_of(fd, &seq, addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1)) == 98);
    CHECK(label_request(fd, &seq, RTM_DELADDRLABEL, 0, p, 32, 97, LO) == 0);
    CHECK(label_request(fd, &seq, RTM_DELADDRLABEL, 0, p, 32, 98) == 0);
    CHECK(label_request(fd, &seq, RTM_DELADDRLABEL, 0, p, 32, 98) == -ESRCH);
    CHECK(label_of(fd, &seq, addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1)) == 1);

    struct {
        const char *what;
        int msg;
        struct in6_addr p;
        int plen;
        long long label;
        int index;
        int want;
    } refused[] = {
        {"default label", RTM_NEWADDRLABEL, p, 32, 0xffffffffLL, 0, -EINVAL},
        {"mapped /97", RTM_NEWADDRLABEL, addr6(0, 0, 0, 0, 0, 0xffff, 0, 0), 97, 20, 0, -EINVAL},
        {"length 129", RTM_NEWADDRLABEL, p, 129, 20, 0, -EINVAL},
        {"no label", RTM_NEWADDRLABEL, p, 32, -1, 0, -EINVAL},
        {"no device", RTM_NEWADDRLABEL, p, 32, 20, 999, -EINVAL},
        {"get /64", RTM_GETADDRLABEL, p, 64, -1, 0, -EINVAL},
        {"get no device", RTM_GETADDRLABEL, p, 128, -1, 999, -EINVAL},
    };
    for (auto &w : refused) {
        int err = label_request(fd, &seq, w.msg, NLM_F_CREATE, w.p, w.plen, w.label, w.index, &s);
        if (err != w.want) {
            print(w.what);
            print_num(" answered", err);
        }
        CHECK(err == w.want);
    }
    // A mapped prefix shorter than 96 is stored for any kind of address.
    CHECK(label_request(fd, &seq, RTM_NEWADDRLABEL, NLM_F_CREATE, addr6(0, 0, 0, 0, 0, 0xffff, 0, 0), 64, 21) == 0);
    CHECK(label_of(fd, &seq, addr6(0, 0, 0, 0, 0, 0xffff, 0x0a00, 1)) == 4);
    CHECK(label_request(fd, &seq, RTM_DELADDRLABEL, 0, addr6(0, 0, 0, 0, 0, 0xffff, 0, 0), 64, 21) == 0);
    sys_close(fd);
    return 0;
}

// ---- netconf

struct netconf_seen {
    int index = 0, forwarding = -1, mc_forwarding = -1, proxy = -1;
};

void parse_netconf(const struct nlmsghdr *h, netconf_seen *s)
{
    *s = netconf_seen{};
    for_each_attr(h, sizeof(struct netconfmsg), [&](int type, const unsigned char *p, int len) {
        int v = 0;
        if (len == 4)
            memcpy(&v, p, 4);
        if (type == NETCONFA_IFINDEX)
            s->index = v;
        else if (type == NETCONFA_FORWARDING)
            s->forwarding = v;
        else if (type == NETCONFA_MC_FORWARDING)
            s->mc_forwarding = v;
        else if (type == NETCONFA_PROXY_NEIGH)
            s->proxy = v;
    });
}

int netconf_get(int fd, u32 *seq, long index, netconf_seen *out)
{
    request r;
    struct netconfmsg m = {AF6};
    r.start(RTM_GETNETCONF, 0, &m, sizeof(m), ++*seq);
    if (index != 1000)
        r.put_u32(NETCONFA_IFINDEX, (u32)index);
    if (send_raw(fd, r.buf, r.nlh()->nlmsg_len) != (long)r.nlh()->nlmsg_len)
        return 1002;
    long n = recv_raw(fd, rbuf, sizeof(rbuf));
    struct nlmsghdr *h = (struct nlmsghdr *)rbuf;
    if (n < (long)NLMSG_HDRLEN || h->nlmsg_seq != *seq)
        return 1000;
    if (h->nlmsg_type == NLMSG_ERROR)
        return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
    if (h->nlmsg_type != RTM_NEWNETCONF || ((const struct netconfmsg *)NLMSG_DATA(h))->ncm_family != AF6)
        return 1001;
    parse_netconf(h, out);
    return 0;
}

int netconf()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    u32 seq = 400;
    netconf_seen s;
    for (int index : {NETCONFA_IFINDEX_ALL, NETCONFA_IFINDEX_DEFAULT, LO}) {
        CHECK(netconf_get(fd, &seq, index, &s) == 0);
        CHECK(s.index == index && s.forwarding == 0 && s.mc_forwarding == 0 && s.proxy == 0);
    }
    CHECK(netconf_get(fd, &seq, 1000, &s) == -EINVAL); // no index
    CHECK(netconf_get(fd, &seq, 999, &s) == -EINVAL);

    // The dump: every device with a record, then "all" and "default".
    struct netconfmsg m = {AF6};
    int devs = 0, all = 0, dflt = 0, last = 0;
    long n = dump(fd, RTM_GETNETCONF, &m, sizeof(m), ++seq, [&](const struct nlmsghdr *h) {
        parse_netconf(h, &s);
        if (s.index == NETCONFA_IFINDEX_ALL)
            all++;
        else if (s.index == NETCONFA_IFINDEX_DEFAULT)
            dflt++;
        else if (s.index == LO)
            devs++;
        last = s.index;
    });
    CHECK(n >= 3 && all == 1 && dflt == 1 && devs == 1 && last == NETCONFA_IFINDEX_DEFAULT);
    sys_close(fd);
    return 0;
}

// ---- link messages and the token

const char *conf_path(const char *dev, const char *name)
{
    static char path[128];
    char *p = path;
    for (const char *part : {"/proc/sys/net/ipv6/conf/", dev, "/", name}) {
        size_t n = strlen(part);
        memcpy(p, part, n);
        p += n;
    }
    *p = 0;
    return path;
}


struct link6_seen {
    bool found;
    u32 inet6_flags;
    int conf_len;
    s32 conf[DEVCONF_MAX];
    int cacheinfo_len, stats_len, icmp6_len, token_len;
    struct ifla_cacheinfo ci;
    u64 stats_count;
    struct in6_addr token;
};

// The IPv6 part of `index`'s family-10 link message.
int link6(int fd, u32 *seq, int index, link6_seen *out)
{
    memset(out, 0, sizeof(*out));
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof(ifi));
    ifi.ifi_family = AF6;
    bool bad = false;
    long n = dump(fd, RTM_GETLINK, &ifi, sizeof(ifi), ++*seq, [&](const struct nlmsghdr *h) {
        const struct ifinfomsg *m = (const struct ifinfomsg *)NLMSG_DATA(h);
        if (m->ifi_family != AF6 || h->nlmsg_type != RTM_NEWLINK)
            bad = true;
        if (m->ifi_index != index)
            return;
        out->found = true;
        for_each_attr(h, sizeof(*m), [&](int type, const unsigned char *p, int len) {
            if (type != IFLA_PROTINFO)
                return;
            int rem = len;
            while (rem >= 4) {
                const struct nlattr *a = (const struct nlattr *)p;
                int alen = a->nla_len - 4;
                const unsigned char *d = p + 4;
                switch (a->nla_type) {
                case IFLA_INET6_FLAGS:
                    memcpy(&out->inet6_flags, d, 4);
                    break;
                case IFLA_INET6_CONF:
                    out->conf_len = alen;
                    if (alen == (int)sizeof(out->conf))
                        memcpy(out->conf, d, sizeof(out->conf));
                    break;
                case IFLA_INET6_CACHEINFO:
                    out->cacheinfo_len = alen;
                    if (alen == (int)sizeof(out->ci))
                        memcpy(&out->ci, d, sizeof(out->ci));
                    break;
                case IFLA_INET6_STATS:
                    out->stats_len = alen;
                    memcpy(&out->stats_count, d, 8);
                    break;
                case IFLA_INET6_ICMP6STATS:
                    out->icmp6_len = alen;
                    break;
                case IFLA_INET6_TOKEN:
                    out->token_len = alen;
                    if (alen == 16)
                        memcpy(&out->token, d, 16);
                    break;
                }
                int step = (a->nla_len + 3) & ~3;
                if (a->nla_len < 4)
                    break;
                rem -= step;
                p += step;
            }
        });
    });
    if (n < 0 || bad)
        return -1;
    return out->found ? 0 : -ENODEV;
}

// RTM_SETLINK with the family-10 part of IFLA_AF_SPEC; `token` null sends
// the nest without a token.
int set_token(int fd, u32 *seq, int index, const struct in6_addr *token)
{
    request r;
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof(ifi));
    ifi.ifi_index = index;
    r.start(RTM_SETLINK, 0, &ifi, sizeof(ifi), ++*seq);
    struct nlattr *spec = r.nest_start(IFLA_AF_SPEC);
    struct nlattr *inet6 = r.nest_start(AF6);
    if (token)
        r.put(IFLA_INET6_TOKEN, token, 16);
    else
        r.put_u32(IFLA_INET6_MAX + 4, 0);
    r.nest_end(inet6);
    r.nest_end(spec);
    return send_and_ack(fd, r);
}

int links_and_token()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    int d = dummy_index();
    CHECK(d > 0);
    u32 seq = 500;
    link6_seen s;
    CHECK(link6(fd, &seq, LO, &s) == 0);
    CHECK(s.conf_len == 132 && s.cacheinfo_len == 16 && s.stats_len == 288 && s.icmp6_len == 48 && s.token_len == 16);
    CHECK(s.conf[DEVCONF_HOPLIMIT] == 64 && s.conf[DEVCONF_RTR_SOLICITS] == 3 &&
          s.conf[DEVCONF_RTR_SOLICIT_INTERVAL] == 4000 && s.conf[DEVCONF_RTR_SOLICIT_DELAY] == 1000 &&
          s.conf[DEVCONF_MLDV1_UNSOLICITED_REPORT_INTERVAL] == 10000 &&
          s.conf[DEVCONF_MLDV2_UNSOLICITED_REPORT_INTERVAL] == 1000 && s.conf[DEVCONF_RTR_PROBE_INTERVAL] == 60000 &&
          s.conf[DEVCONF_SUPPRESS_FRAG_NDISC] == 1 && s.conf[DEVCONF_MAX_ADDRESSES] == 16 &&
          s.conf[DEVCONF_TEMP_VALID_LFT] == 604800);
    CHECK(s.ci.max_reasm_len == 65535 && s.stats_count == 36);
    CHECK(same(s.token, addr6(0)));

    // A setting changed through its file shows in the message.
    CHECK(write_number_file("/proc/sys/net/ipv6/conf/lo/hop_limit", 33) > 0);
    CHECK(link6(fd, &seq, LO, &s) == 0 && s.conf[DEVCONF_HOPLIMIT] == 33);
    CHECK(write_number_file("/proc/sys/net/ipv6/conf/lo/hop_limit", 64) > 0);

    // The token: never on loopback, never all zero; only its low half
    // is kept.
    const struct in6_addr token = addr6(0xabcd, 0, 0, 0, 0, 0, 0x1234, 0x5678);
    CHECK(set_token(fd, &seq, LO, &token) == -EINVAL);
    const struct in6_addr zero = addr6(0);
    CHECK(set_token(fd, &seq, d, &zero) == -EINVAL);
    CHECK(set_token(fd, &seq, d, nullptr) == -EINVAL);
    CHECK(set_token(fd, &seq, d, &token) == 0);
    CHECK(link6(fd, &seq, d, &s) == 0 && same(s.token, addr6(0, 0, 0, 0, 0, 0, 0x1234, 0x5678)));
    // A device that takes no advertisements takes no token.
    CHECK(write_number_file("/proc/sys/net/ipv6/conf/dummy0/accept_ra", 0) > 0);
    CHECK(set_token(fd, &seq, d, &token) == -EINVAL);
    CHECK(write_number_file("/proc/sys/net/ipv6/conf/dummy0/accept_ra", 1) > 0);
    sys_close(fd);
    return 0;
}

// ---- notifications

// Reads what is queued on a group socket without waiting; calls fn(h) for
// each message; the number read.
template <typename F> int drain(int fd, F fn)
{
    int count = 0;
    for (;;) {
        long n = recv_raw(fd, rbuf, sizeof(rbuf), MSG_DONTWAIT);
        if (n <= 0)
            return count;
        for (struct nlmsghdr *h = (struct nlmsghdr *)rbuf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            fn(h);
            count++;
        }
    }
}

constexpr u32 group_bit(int group) { return 1u << (group - 1); }

int notifications_to_groups()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    int ifaddr = route_socket(group_bit(RTNLGRP_IPV6_IFADDR));
    int ifinfo = route_socket(group_bit(RTNLGRP_IPV6_IFINFO));
    CHECK(ifaddr >= 0 && ifinfo >= 0);
    drain(ifaddr, [](const struct nlmsghdr *) {});
    u32 seq = 600;
    const struct in6_addr a = addr6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 1);
    // (Other devices' detection may finish meanwhile and say so too.)
    int news = 0, dels = 0, bad = 0;
    auto count = [&](const struct nlmsghdr *h) {
        addr_seen s;
        parse_addr(h, &s);
        if (!same(s.address, a))
            return;
        if (s.index != LO || h->nlmsg_pid != 0 || h->nlmsg_seq != 0 || h->nlmsg_flags != 0)
            bad++;
        else if (h->nlmsg_type == RTM_NEWADDR)
            news++;
        else if (h->nlmsg_type == RTM_DELADDR)
            dels++;
    };
    // A new address is announced by the work that ends its detection,
    // which may run after the request is answered (and not at all if the
    // address is gone by then): wait for each message before going on.
    // The receive timeout only bounds a wait that would never end.
    recv_timeout(ifaddr, 20);
    auto wait_for = [&](const int &seen) {
        while (seen == 0) {
            long n = recv_raw(ifaddr, rbuf, sizeof(rbuf));
            if (n <= 0)
                return false;
            for (struct nlmsghdr *h = (struct nlmsghdr *)rbuf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n))
                count(h);
        }
        return true;
    };
    CHECK(add_addr(fd, &seq, a, 64) == 0);
    CHECK(wait_for(news));
    CHECK(del_addr(fd, &seq, a, 64) == 0);
    CHECK(wait_for(dels));
    drain(ifaddr, count);
    CHECK(news == 1 && dels == 1 && bad == 0);

    // A neighbour time written announces the device's link information.
    drain(ifinfo, [](const struct nlmsghdr *) {});
    CHECK(write_number_file("/proc/sys/net/ipv6/neigh/lo/base_reachable_time_ms", 45000) > 0);
    CHECK(read_number_file("/proc/sys/net/ipv6/neigh/lo/base_reachable_time_ms") == 45000);
    CHECK(read_number_file("/proc/sys/net/ipv6/neigh/lo/base_reachable_time") == 45);
    int links = 0;
    drain(ifinfo, [&](const struct nlmsghdr *h) {
        const struct ifinfomsg *m = (const struct ifinfomsg *)NLMSG_DATA(h);
        if (h->nlmsg_type == RTM_NEWLINK && m->ifi_family == AF6 && m->ifi_index == LO)
            links++;
    });
    CHECK(links == 1);
    link6_seen s;
    CHECK(link6(fd, &seq, LO, &s) == 0);
    // The reachable time is drawn between half and one and a half times
    // the base.
    CHECK(s.ci.reachable_time >= 22500 && s.ci.reachable_time <= 67500);
    CHECK(write_number_file("/proc/sys/net/ipv6/neigh/lo/base_reachable_time_ms", 30000) > 0);
    sys_close(ifinfo);
    sys_close(ifaddr);
    sys_close(fd);
    return 0;
}

// ---- sysctls

struct netconf_count {
    int all = 0, dflt = 0, lo = 0, dev = 0, other = 0;
};

netconf_count count_netconf(int fd, int d)
{
    netconf_count c;
    drain(fd, [&](const struct nlmsghdr *h) {
        netconf_seen s;
        parse_netconf(h, &s);
        if (h->nlmsg_type != RTM_NEWNETCONF)
            c.other++;
        else if (s.index == NETCONFA_IFINDEX_ALL)
            c.all++;
        else if (s.index == NETCONFA_IFINDEX_DEFAULT)
            c.dflt++;
        else if (s.index == LO)
            c.lo++;
        else if (s.index == d)
            c.dev++;
        else
            c.other++;
    });
    return c;
}

bool file_has(const char *path, const char *needle)
{
    long n = read_file(path, text, sizeof(text) - 1);
    if (n < 0)
        return false;
    text[n] = 0;
    return contains(text, needle);
}

// Waits for `needle` in /proc/net/if_inet6: a new address is listed as
// tentative until the work that ends its detection runs, which may be
// after the request is answered, and that work announces it on `ifaddr`
// (a socket of the IPv6 address group, opened before the address came).
// The socket's receive timeout only bounds a wait that would never end.
bool if_inet6_shows(int ifaddr, const char *needle)
{
    while (!file_has("/proc/net/if_inet6", needle))
        if (recv_raw(ifaddr, rbuf, sizeof(rbuf)) <= 0)
            return false;
    return true;
}

int address_group_socket()
{
    int fd = route_socket(group_bit(RTNLGRP_IPV6_IFADDR));
    if (fd >= 0)
        recv_timeout(fd, 20);
    return fd;
}

int forwarding_on_all()
{
    int fd = route_socket();
    int nc = route_socket(group_bit(RTNLGRP_IPV6_NETCONF));
    CHECK(fd >= 0 && nc >= 0);
    int d = dummy_index();
    CHECK(d > 0);
    u32 seq = 700;
    const struct in6_addr a = addr6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 7);
    CHECK(add_addr(fd, &seq, a, 64, d) == 0);
    count_netconf(nc, d);

    CHECK(read_number_file(conf_path("all", "forwarding")) == 0);
    CHECK(write_number_file(conf_path("all", "forwarding"), 1) > 0);
    for (const char *dev : {"all", "default", "lo", "dummy0"})
        CHECK(read_number_file(conf_path(dev, "forwarding")) == 1);
    netconf_count c = count_netconf(nc, d);
    CHECK(c.all == 1 && c.lo == 1 && c.dev == 1 && c.dflt == 0 && c.other == 0);
    // A router: the all-routers groups on the multicast device, and the
    // subnet-router anycast address of its prefix.
    CHECK(file_has("/proc/net/igmp6", "ff020000000000000000000000000002"));
    char line[80];
    {
        // "%-4d %-15s %pi6 %5d\n"
        const char *fmt_dev = "dummy0         ";
        char *p = line;
        char idx[8];
        int k = 0;
        for (int v = d; v; v /= 10)
            idx[k++] = (char)('0' + v % 10);
        for (int i = 0; i < 4; i++)
            *p++ = i < k ? idx[k - 1 - i] : ' ';
        *p++ = ' ';
        memcpy(p, fmt_dev, 15);
        p += 15;
        const char *rest = " 20010db8000300000000000000000000     1\n";
        memcpy(p, rest, strlen(rest) + 1);
    }
    CHECK(file_has("/proc/net/anycast6", line));
    addr_seen s;
    CHECK(find_addr(fd, &seq, RTM_GETANYCAST, addr6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 0), d, &s) == 1);
    CHECK(s.type == RTM_GETANYCAST && s.plen == 128 && s.flags8 == 0x80 && s.ci.ifa_valid == FOREVER);
    netconf_seen ns;
    CHECK(netconf_get(fd, &seq, NETCONFA_IFINDEX_ALL, &ns) == 0 && ns.forwarding == 1);

    // The same value again: no news.
    CHECK(write_number_file(conf_path("all", "forwarding"), 1) > 0);
    c = count_netconf(nc, d);
    CHECK(c.all == 0 && c.lo == 0 && c.dev == 0 && c.other == 0);

    // Back to a host: groups and anycast left, one message each again.
    CHECK(write_number_file(conf_path("all", "forwarding"), 0) > 0);
    c = count_netconf(nc, d);
    CHECK(c.all == 1 && c.lo == 1 && c.dev == 1 && c.dflt == 0);
    CHECK(!file_has("/proc/net/igmp6", "ff020000000000000000000000000002"));
    CHECK(!file_has("/proc/net/anycast6", "20010db8000300000000000000000000"));
    CHECK(find_addr(fd, &seq, RTM_GETANYCAST, addr6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 0), d, nullptr) == 0);

    // "default" alone: its own message; proxy_ndp announces itself too.
    CHECK(write_number_file(conf_path("default", "forwarding"), 1) > 0);
    c = count_netconf(nc, d);
    CHECK(c.dflt == 1 && c.all == 0 && c.lo == 0 && c.dev == 0);
    CHECK(read_number_file(conf_path("dummy0", "forwarding")) == 0);
    CHECK(write_number_file(conf_path("default", "forwarding"), 0) > 0);
    count_netconf(nc, d);
    CHECK(write_number_file(conf_path("dummy0", "proxy_ndp"), 1) > 0);
    c = count_netconf(nc, d);
    CHECK(c.dev == 1 && c.all == 0 && c.dflt == 0);
    CHECK(netconf_get(fd, &seq, d, &ns) == 0 && ns.proxy == 1);
    CHECK(write_number_file(conf_path("dummy0", "proxy_ndp"), 0) > 0);

    CHECK(del_addr(fd, &seq, a, 64, d) == 0);
    sys_close(nc);
    sys_close(fd);
    return 0;
}

int disable_ipv6()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    int d = dummy_index();
    CHECK(d > 0);
    u32 seq = 800;
    const struct in6_addr a = addr6(0x2001, 0xdb8, 4, 0, 0, 0, 0, 1);
    CHECK(add_addr(fd, &seq, a, 64, d) == 0);
    CHECK(find_addr(fd, &seq, RTM_GETADDR, a, d, nullptr) == 1);

    // Off: every address of the device goes, and none can be added.
    CHECK(write_number_file(conf_path("dummy0", "disable_ipv6"), 1) > 0);
    CHECK(find_addr(fd, &seq, RTM_GETADDR, a, d, nullptr) == 0);
    CHECK(!file_has("/proc/net/if_inet6", "dummy0"));
    CHECK(add_addr(fd, &seq, a, 64, d) == -EACCES);
    // On again: the up device configures its link-local address again.
    int ifaddr = address_group_socket();
    CHECK(ifaddr >= 0);
    CHECK(write_number_file(conf_path("dummy0", "disable_ipv6"), 0) > 0);
    CHECK(if_inet6_shows(ifaddr, " 20 80   dummy0\n"));
    CHECK(find_addr(fd, &seq, RTM_GETADDR, a, d, nullptr) == 0);

    // lo through "all": ::1 gone, and back when IPv6 is on again.
    CHECK(write_number_file(conf_path("all", "disable_ipv6"), 1) > 0);
    CHECK(read_number_file(conf_path("lo", "disable_ipv6")) == 1 &&
          read_number_file(conf_path("default", "disable_ipv6")) == 1);
    CHECK(!file_has("/proc/net/if_inet6", "00000000000000000000000000000001"));
    CHECK(write_number_file(conf_path("all", "disable_ipv6"), 0) > 0);
    CHECK(if_inet6_shows(ifaddr, "00000000000000000000000000000001 01 80 10 80       lo\n"));
    sys_close(ifaddr);
    sys_close(fd);
    return 0;
}

// The old names of the neighbour times warn, at most five times since
// boot and not twice in a row for one program name.
int deprecated_names_warn_five_times()
{
    CHECK(proc_ready());
    const char *names[] = {"addrwarn1", "addrwarn1", "addrwarn2", "addrwarn3", "addrwarn4",
                           "addrwarn5", "addrwarn6", "addrwarn7"};
    char comm[16];
    sys(__NR_prctl, PR_GET_NAME, L(comm));
    for (const char *name : names) {
        CHECK(sys(__NR_prctl, PR_SET_NAME, L(name)) == 0);
        CHECK(read_number_file("/proc/sys/net/ipv6/neigh/lo/retrans_time") >= 0);
    }
    sys(__NR_prctl, PR_SET_NAME, L(comm));
    // retrans_time_ms is the new name: silent.
    CHECK(read_number_file("/proc/sys/net/ipv6/neigh/lo/retrans_time_ms") == 1000);

    long k = sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    CHECK(k >= 0);
    int warnings = 0, first = 0;
    bool seen[8] = {};
    char rec[1024];
    long n;
    while ((n = sys_read((int)k, rec, sizeof(rec) - 1)) > 0 || n == -EPIPE) {
        if (n < 0)
            continue;
        rec[n] = 0;
        if (!contains(rec, "ICMPv6: process `") || !contains(rec, "' is using deprecated sysctl (syscall) net.ipv6.neigh.lo."))
            continue;
        warnings++;
        if (contains(rec, "process `addrwarn1'"))
            first++;
        for (int i = 1; i <= 7; i++) {
            char who[32] = "process `addrwarn0'";
            who[17] = (char)('0' + i);
            if (contains(rec, who))
                seen[i] = true;
        }
    }
    sys_close((int)k);
    // Five since boot, whoever read the old names before (another case
    // reads base_reachable_time): the first name once, the last ones not.
    CHECK(warnings == 5);
    CHECK(first == 1 && seen[2] && seen[3] && !seen[6] && !seen[7]);
    return 0;
}

// ---- /proc/net

int proc_files()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    u32 seq = 900;
    // ::1: index 1, length 0x80, host scope, permanent, name right-aligned.
    CHECK(file_has("/proc/net/if_inet6", "00000000000000000000000000000001 01 80 10 80       lo\n"));
    // A permanent link-scope fe80::1/64 (no detection on this card).
    int d = dummy_index();
    CHECK(d > 0 && d < 16);
    CHECK(write_number_file(conf_path("dummy0", "accept_dad"), 0) > 0);
    const struct in6_addr ll1 = addr6(0xfe80, 0, 0, 0, 0, 0, 0, 1);
    int ifaddr = address_group_socket();
    CHECK(ifaddr >= 0);
    CHECK(add_addr(fd, &seq, ll1, 64, d) == 0);
    char want[] = "fe800000000000000000000000000001 0? 40 20 80   dummy0\n";
    want[34] = "0123456789abcdef"[d];
    CHECK(if_inet6_shows(ifaddr, want));
    sys_close(ifaddr);
    CHECK(del_addr(fd, &seq, ll1, 64, d) == 0);
    CHECK(write_number_file(conf_path("dummy0", "accept_dad"), 1) > 0);
    // Enough addresses to take several reads, each line once.
    for (int i = 1; i <= 40; i++)
        CHECK(add_addr(fd, &seq, addr6(0x2001, 0xdb8, 5, 0, 0, 0, 0, (u16)i), 64) == 0);
    long f = sys_open("/proc/net/if_inet6", O_RDONLY);
    CHECK(f >= 0);
    static char whole[8192];
    long len = 0, got;
    while ((got = sys_read((int)f, whole + len, 100)) > 0)
        len += got;
    sys_close((int)f);
    whole[len] = 0;
    int lines = 0, mine = 0;
    for (long i = 0; i < len; i++) {
        if (whole[i] == '\n') {
            lines++;
            // Lines are 32 + 4 * 3 + 9 + 1 = 54 bytes for short names.
            if (i + 1 >= 54 && memcmp(whole + i + 1 - 54, "20010db8000500000000000000", 26) == 0)
                mine++;
        }
    }
    CHECK(mine == 40 && lines >= 41 && len == 54L * lines);
    for (int i = 1; i <= 40; i++)
        CHECK(del_addr(fd, &seq, addr6(0x2001, 0xdb8, 5, 0, 0, 0, 0, (u16)i), 64) == 0);

    // The other files of the family: present and readable.
    for (const char *path : {"/proc/net/anycast6", "/proc/net/igmp6", "/proc/net/mcfilter6", "/proc/net/ip6_mr_vif",
                             "/proc/net/ip6_mr_cache"})
        CHECK(read_file(path, text, sizeof(text)) >= 0);
    // lo's all-nodes groups are listed.
    CHECK(file_has("/proc/net/igmp6", "ff020000000000000000000000000001"));
    addr_seen s;
    CHECK(find_addr(fd, &seq, RTM_GETMULTICAST, addr6(0xff02, 0, 0, 0, 0, 0, 0, 1), LO, &s) == 1);
    CHECK(s.plen == 128 && s.flags8 == 0x80 && s.ci.ifa_prefered == FOREVER);
    sys_close(fd);
    return 0;
}

// A new namespace has its own directories and its own lo.
int in_new_namespace(void *)
{
    CHECK(sys(__NR_unshare, CLONE_NEWNET) == 0);
    CHECK(lo_up());
    CHECK(read_number_file(conf_path("all", "forwarding")) == 0);
    CHECK(write_number_file(conf_path("all", "forwarding"), 1) > 0);
    CHECK(read_number_file(conf_path("lo", "forwarding")) == 1);
    CHECK(file_has("/proc/net/if_inet6", "00000000000000000000000000000001 01 80 10 80       lo\n"));
    CHECK(!file_has("/proc/net/if_inet6", "dummy0"));
    return 0;
}

int namespaces_keep_their_own()
{
    CHECK(proc_ready());
    int st = in_child(in_new_namespace);
    if (!exited_with(st, 0))
        print_num("in the new namespace: failed at", exit_code(st));
    CHECK(exited_with(st, 0));
    CHECK(read_number_file(conf_path("all", "forwarding")) == 0);
    return 0;
}

// ---- bad input

int bad_input_refused()
{
    int fd = route_socket();
    CHECK(fd >= 0);
    // Requests from memory that is not there, answers into it.
    CHECK(send_raw(fd, (const void *)16, 64) == -EFAULT);
    struct ifaddrmsg ifm;
    memset(&ifm, 0, sizeof(ifm));
    ifm.ifa_family = AF6;
    for (int type : {RTM_GETADDR, RTM_GETADDRLABEL, RTM_GETNETCONF, RTM_GETLINK, RTM_GETANYCAST}) {
        request r;
        r.start(type, NLM_F_DUMP, &ifm, sizeof(ifm), 990);
        CHECK(send_raw(fd, r.buf, r.nlh()->nlmsg_len) == (long)r.nlh()->nlmsg_len);
        CHECK(recv_raw(fd, (void *)16, 4096) == -EFAULT);
    }
    sys_close(fd);
    // A message that ends inside its own header.
    fd = route_socket();
    CHECK(fd >= 0);
    {
        request r;
        r.start(RTM_NEWADDRLABEL, 0, &ifm, 4, 991);
        CHECK(send_and_ack(fd, r) == -EINVAL);
    }
    sys_close(fd);

    // (anycast6 is empty here: a read of nothing copies nothing.)
    for (const char *path : {"/proc/net/if_inet6", "/proc/sys/net/ipv6/conf/lo/forwarding",
                             "/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/neigh/lo/retrans_time_ms"}) {
        long f = sys_open(path, O_RDONLY);
        CHECK(f >= 0);
        CHECK(sys_read((int)f, (void *)16, 64) == -EFAULT);
        sys_close((int)f);
    }
    for (const char *path : {"/proc/sys/net/ipv6/conf/all/forwarding", "/proc/sys/net/ipv6/conf/lo/disable_ipv6",
                             "/proc/sys/net/ipv6/conf/lo/proxy_ndp"}) {
        long f = sys_open(path, O_RDWR);
        CHECK(f >= 0);
        CHECK(sys_write((int)f, (const void *)16, 2) == -EFAULT);
        CHECK(sys_write((int)f, "x\n", 2) == -EINVAL);
        sys_close((int)f);
        CHECK(read_number_file(path) == 0);
    }
    // mc_forwarding is the kernel's.
    CHECK(write_number_file(conf_path("lo", "mc_forwarding"), 1) < 0);
    // Still answering.
    fd = route_socket();
    CHECK(fd >= 0);
    u32 seq = 995;
    netconf_seen s;
    CHECK(netconf_get(fd, &seq, NETCONFA_IFINDEX_ALL, &s) == 0 && s.forwarding == 0);
    sys_close(fd);
    return 0;
}

} // namespace

CASES({"addresses_added_replaced_deleted", addresses_added_replaced_deleted},
      {"peers_devices_and_refusals", peers_devices_and_refusals}, {"labels", labels}, {"netconf", netconf},
      {"links_and_token", links_and_token}, {"notifications_to_groups", notifications_to_groups},
      {"forwarding_on_all", forwarding_on_all}, {"disable_ipv6", disable_ipv6},
      {"deprecated_names_warn_five_times", deprecated_names_warn_five_times}, {"proc_files", proc_files},
      {"namespaces_keep_their_own", namespaces_keep_their_own}, {"bad_input_refused", bad_input_refused})
