// UDP and UDP-Lite over IPv6 as a program on lo sees them, as root and
// first process, each case in a network namespace of its own: datagrams
// over ::1 and to ::, the dual-stack paths (IPv4 peers seen as mapped
// addresses, mapped destinations sent as IPv4, IPv6-only sockets), the
// bind overlap rule between the families, the send errors, corking with
// MSG_MORE and UDP_CORK, the port-unreachable answer to a connected
// socket, UDP-Lite coverages, and /proc/net/udp6 and udplite6; on dummy0,
// multicast through every source-filter option, link-local destinations
// with their scope id, and a connected socket's route as the table
// changes.
//
// Waits are bounded by a receive timeout; "nothing came" is shown by a
// later datagram on the same path arriving first.
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/udp.h>

#include <initializer_list>

#include "runtime/ulib.h"
#include "pkt6.h"

namespace {

using namespace pkt6;

bool fresh_namespace() { return sys(__NR_unshare, CLONE_NEWNET) == 0 && lo_up(); }

struct sockaddr_in6 sa6(const struct in6_addr &a, u16 port)
{
    struct sockaddr_in6 s;
    memset(&s, 0, sizeof(s));
    s.sin6_family = AF_INET6;
    s.sin6_port = n16(port);
    s.sin6_addr = a;
    return s;
}

struct in6_addr mapped(u32 v4)
{
    struct in6_addr a = addr6(0, 0, 0, 0, 0, 0xffff);
    a.in6_u.u6_addr32[3] = v4;
    return a;
}

long bind_any(int fd, const void *sa, int len)
{
    long args[3] = {fd, L(sa), len};
    return socketcall(SYS_BIND, args);
}

long connect_any(int fd, const void *sa, int len)
{
    long args[3] = {fd, L(sa), len};
    return socketcall(SYS_CONNECT, args);
}

long send_any(int fd, const void *buf, size_t len, int flags, const void *sa, int salen)
{
    long args[6] = {fd, L(buf), (long)len, flags, L(sa), salen};
    return socketcall(SYS_SENDTO, args);
}

long recv6(int fd, void *buf, size_t len, struct sockaddr_in6 *from, int *alen, int flags = 0)
{
    long args[6] = {fd, L(buf), (long)len, flags, L(from), L(alen)};
    return socketcall(SYS_RECVFROM, args);
}

// A UDP (or UDP-Lite) IPv6 socket bound to addr:port, with a receive
// timeout bounding every wait on it.
int udp6_bound(const struct in6_addr &a, u16 port, int proto = IPPROTO_UDP, bool v6only = false)
{
    int fd = open_socket(AF_INET6, SOCK_DGRAM, proto);
    if (fd < 0)
        return fd;
    if (v6only && set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) != 0)
        return -1000;
    struct sockaddr_in6 s = sa6(a, port);
    long r = bind_any(fd, &s, sizeof(s));
    if (r != 0) {
        sys_close(fd);
        return (int)r;
    }
    recv_timeout(fd, 5);
    return fd;
}

bool same(const struct in6_addr &a, const struct in6_addr &b) { return memcmp(&a, &b, 16) == 0; }

// ---- datagrams over lo

int case_loopback()
{
    CHECK(fresh_namespace());
    const struct in6_addr lo = loopback6(), any = addr6(0);
    int rx = udp6_bound(lo, 7000);
    CHECK(rx >= 0);
    int tx = udp6_bound(any, 7001);
    CHECK(tx >= 0);
    // :: as a destination means this host.
    const struct in6_addr dests[] = {lo, any};
    for (const auto &d : dests) {
        struct sockaddr_in6 to = sa6(d, 7000);
        CHECK(send_any(tx, "hello6", 6, 0, &to, sizeof(to)) == 6);
        char buf[16];
        struct sockaddr_in6 from;
        memset(&from, 0xAA, sizeof(from));
        int alen = sizeof(from);
        CHECK(recv6(rx, buf, sizeof(buf), &from, &alen) == 6);
        CHECK(memcmp(buf, "hello6", 6) == 0);
        CHECK(alen == 28);
        CHECK(from.sin6_family == AF_INET6 && from.sin6_port == n16(7001));
        CHECK(same(from.sin6_addr, lo) && from.sin6_flowinfo == 0 && from.sin6_scope_id == 0);
    }
    // Truncation reports MSG_TRUNC's full length when asked.
    struct sockaddr_in6 to = sa6(lo, 7000);
    CHECK(send_any(tx, "0123456789", 10, 0, &to, sizeof(to)) == 10);
    char small[4];
    CHECK(recv6(rx, small, sizeof(small), nullptr, nullptr, MSG_TRUNC) == 10);
    CHECK(memcmp(small, "0123", 4) == 0);
    return 0;
}

// ---- both families on one port space

int case_dual_stack()
{
    CHECK(fresh_namespace());
    const struct in6_addr any = addr6(0);
    int v6 = udp6_bound(any, 7100);
    CHECK(v6 >= 0);
    int v4 = inet_socket(SOCK_DGRAM, 0);
    CHECK(v4 >= 0);
    struct sockaddr_in b4 = to_addr(LOOPBACK);
    b4.sin_port = n16(7101);
    CHECK(bind_any(v4, &b4, sizeof(b4)) == 0);
    recv_timeout(v4, 5);

    // IPv4 into the [::] socket: the peer appears mapped.
    struct sockaddr_in to4 = to_addr(LOOPBACK);
    to4.sin_port = n16(7100);
    CHECK(send_any(v4, "four", 4, 0, &to4, sizeof(to4)) == 4);
    char buf[16];
    struct sockaddr_in6 from;
    int alen = sizeof(from);
    CHECK(recv6(v6, buf, sizeof(buf), &from, &alen) == 4);
    CHECK(alen == 28 && from.sin6_family == AF_INET6 && from.sin6_port == n16(7101));
    CHECK(same(from.sin6_addr, mapped(LOOPBACK)) && from.sin6_scope_id == 0);

    // Out of the IPv6 socket to a mapped name and to an IPv4 name: IPv4
    // datagrams, from the socket's port.
    struct sockaddr_in6 m = sa6(mapped(LOOPBACK), 7101);
    CHECK(send_any(v6, "mapped", 6, 0, &m, sizeof(m)) == 6);
    struct sockaddr_in f4;
    CHECK(recv_from(v4, buf, sizeof(buf), 0, &f4) == 6);
    CHECK(memcmp(buf, "mapped", 6) == 0 && f4.sin_port == n16(7100) && f4.sin_addr.s_addr == LOOPBACK);
    struct sockaddr_in plain = to_addr(LOOPBACK);
    plain.sin_port = n16(7101);
    CHECK(send_any(v6, "v4name", 6, 0, &plain, sizeof(plain)) == 6);
    CHECK(recv_from(v4, buf, sizeof(buf), 0, &f4) == 6);
    CHECK(memcmp(buf, "v4name", 6) == 0 && f4.sin_port == n16(7100));

    // An IPv6-only socket refuses both, and IPv4 does not reach it.
    int only = udp6_bound(any, 7102, IPPROTO_UDP, true);
    CHECK(only >= 0);
    CHECK(send_any(only, "x", 1, 0, &m, sizeof(m)) == -ENETUNREACH);
    CHECK(send_any(only, "x", 1, 0, &plain, sizeof(plain)) == -ENETUNREACH);
    return 0;
}

// The overlap rule between a first and a second bind of one port.
int case_bind_overlap()
{
    struct row {
        const char *what;
        bool first_v4;
        struct in6_addr first; // v4 rows: mapped form
        bool second_v6only;
        struct in6_addr second;
        long want;
    };
    const struct in6_addr any = addr6(0), lo = loopback6();
    const row rows[] = {
        {"127.0.0.1 then [::]", true, mapped(LOOPBACK), false, any, -EADDRINUSE},
        {"127.0.0.1 then [::] IPv6-only", true, mapped(LOOPBACK), true, any, 0},
        {"127.0.0.1 then ::ffff:127.0.0.1", true, mapped(LOOPBACK), false, mapped(LOOPBACK), -EADDRINUSE},
        {"127.0.0.1 then ::ffff:127.0.0.2", true, mapped(LOOPBACK), false, mapped(ip(127, 0, 0, 2)), 0},
        {"127.0.0.1 then ::1", true, mapped(LOOPBACK), false, lo, 0},
        {"[::1] then [::]", false, lo, false, any, -EADDRINUSE},
        {"[::1] then [::1]", false, lo, false, lo, -EADDRINUSE},
        {"[::] then ::ffff:127.0.0.1", false, any, false, mapped(LOOPBACK), -EADDRINUSE},
    };
    for (const row &r : rows) {
        CHECK(fresh_namespace());
        int a;
        if (r.first_v4) {
            a = inet_socket(SOCK_DGRAM, 0);
            struct sockaddr_in s = to_addr(r.first.in6_u.u6_addr32[3]);
            s.sin_port = n16(7200);
            CHECK(bind_any(a, &s, sizeof(s)) == 0);
        } else {
            a = udp6_bound(r.first, 7200);
        }
        CHECK(a >= 0);
        int b = udp6_bound(r.second, 7200, IPPROTO_UDP, r.second_v6only);
        if (b >= 0) {
            sys_close(b);
            b = 0;
        }
        if (b != r.want)
            print(r.what);
        CHECK(b == r.want);
        sys_close(a);
    }
    return 0;
}

int case_send_errors()
{
    CHECK(fresh_namespace());
    int fd = udp6_bound(addr6(0), 0);
    CHECK(fd >= 0);
    struct sockaddr_in6 good = sa6(loopback6(), 7300);
    struct sockaddr_in6 zero_port = sa6(loopback6(), 0);
    struct sockaddr_in6 other = good;
    other.sin6_family = 3;
    struct row {
        const void *name;
        int len;
        long want;
    } rows[] = {
        {&good, 1, -EINVAL},               // shorter than a family field
        {&good, 20, -EINVAL},              // an IPv6 name of less than 24 bytes
        {&zero_port, sizeof(zero_port), -EINVAL},
        {&other, sizeof(other), -EINVAL},  // a family UDP does not speak
        {nullptr, 0, -EDESTADDRREQ},       // not connected
        {reinterpret_cast<void *>(0x10), sizeof(good), -EFAULT}, // a name that points nowhere
        {&good, -1, -EINVAL},
    };
    for (const row &r : rows)
        CHECK(send_any(fd, "e", 1, 0, r.name, r.len) == r.want);
    // Data that points nowhere fails whole, corked or not: the receiver's
    // first datagram is the good one sent after.
    const int rx = udp6_bound(loopback6(), 7300);
    CHECK(rx >= 0);
    CHECK(send_any(fd, reinterpret_cast<void *>(0x10), 16, 0, &good, sizeof(good)) == -EFAULT);
    CHECK(send_any(fd, "pre", 3, MSG_MORE, &good, sizeof(good)) == 3);
    CHECK(send_any(fd, reinterpret_cast<void *>(0x10), 16, 0, &good, sizeof(good)) == -EFAULT);
    CHECK(send_any(fd, "good", 4, 0, &good, sizeof(good)) == 4);
    char buf[16];
    CHECK(recv6(rx, buf, sizeof(buf), nullptr, nullptr) == 4 && memcmp(buf, "good", 4) == 0);
    CHECK(recv6(rx, buf, sizeof(buf), nullptr, nullptr, MSG_DONTWAIT) == -EAGAIN);
    return 0;
}

// ---- corking

int case_corking()
{
    CHECK(fresh_namespace());
    int rx = udp6_bound(loopback6(), 7400);
    CHECK(rx >= 0);
    int tx = udp6_bound(loopback6(), 7401);
    CHECK(tx >= 0);
    struct sockaddr_in6 to = sa6(loopback6(), 7400);
    static char part[3000];
    for (size_t i = 0; i < sizeof(part); i++)
        part[i] = (char)(i * 13);

    // MSG_MORE: three sends, one datagram (the last one bigger than an
    // MTU of lo's on its own: the corked datagram fragments).
    CHECK(send_any(tx, part, 100, MSG_MORE, &to, sizeof(to)) == 100);
    CHECK(send_any(tx, part + 100, 200, MSG_MORE, nullptr, 0) == 200);
    CHECK(send_any(tx, part + 300, 2700, 0, nullptr, 0) == 2700);
    static char got[4000];
    CHECK(recv6(rx, got, sizeof(got), nullptr, nullptr) == 3000);
    CHECK(memcmp(got, part, 3000) == 0);

    // UDP_CORK: held until the option is cleared.
    CHECK(set_int(tx, SOL_UDP, UDP_CORK, 1) == 0);
    CHECK(send_any(tx, "ab", 2, 0, &to, sizeof(to)) == 2);
    CHECK(send_any(tx, "cd", 2, 0, &to, sizeof(to)) == 2);
    CHECK(set_int(tx, SOL_UDP, UDP_CORK, 0) == 0);
    CHECK(recv6(rx, got, sizeof(got), nullptr, nullptr) == 4);
    CHECK(memcmp(got, "abcd", 4) == 0);

    // A datagram corked over IPv6 takes no IPv4 part (from a dual-stack
    // socket: one bound to ::1 is IPv6-only).
    int dual = udp6_bound(addr6(0), 0);
    CHECK(dual >= 0);
    CHECK(send_any(dual, "x", 1, MSG_MORE, &to, sizeof(to)) == 1);
    struct sockaddr_in to4 = to_addr(LOOPBACK);
    to4.sin_port = n16(7400);
    CHECK(send_any(dual, "y", 1, 0, &to4, sizeof(to4)) == -EINVAL);
    CHECK(send_any(tx, "y", 1, 0, &to4, sizeof(to4)) == -ENETUNREACH);
    return 0;
}

// ---- errors from the network

int case_port_unreachable()
{
    CHECK(fresh_namespace());
    int fd = udp6_bound(loopback6(), 7500);
    CHECK(fd >= 0);
    struct sockaddr_in6 peer = sa6(loopback6(), 7501); // nobody there
    CHECK(connect_any(fd, &peer, sizeof(peer)) == 0);
    const long long before = snmp6("Udp6NoPorts");
    CHECK(before >= 0);
    CHECK(send_any(fd, "ping", 4, 0, nullptr, 0) == 4);
    char buf[8];
    CHECK(recv6(fd, buf, sizeof(buf), nullptr, nullptr) == -ECONNREFUSED);
    CHECK(snmp6("Udp6NoPorts") == before + 1);
    return 0;
}

// ---- crafted datagrams: the receive rules of the length and checksum

// A datagram to ::1:`port` from ::1:9 with `payload` bytes, its length
// field `ulen` (-1: the true one) and checksum `sum` (-1: the right one).
size_t crafted(unsigned char *buf, u16 port, size_t payload, int ulen, int sum)
{
    const struct in6_addr lo = loopback6();
    unsigned char *u = buf + 40;
    const size_t len = 8 + payload;
    memset(u, 0, len);
    u[0] = 0, u[1] = 9;
    u[2] = (unsigned char)(port >> 8), u[3] = (unsigned char)port;
    const u16 field = (u16)(ulen < 0 ? len : (size_t)ulen);
    u[4] = (unsigned char)(field >> 8), u[5] = (unsigned char)field;
    for (size_t i = 0; i < payload; i++)
        u[8 + i] = (unsigned char)('a' + i % 26);
    u16 c = (u16)sum;
    if (sum < 0) {
        c = csum6(lo, lo, IPPROTO_UDP, u, len);
        if (c == 0)
            c = 0xffff;
    }
    memcpy(u + 6, &c, 2);
    ip6_header(buf, IPPROTO_UDP, lo, lo, len);
    return 40 + len;
}

int case_crafted()
{
    CHECK(fresh_namespace());
    struct wire w;
    CHECK(open_wire(&w));
    const u16 port = 7800;
    int plain = udp6_bound(loopback6(), port);
    int zero_ok = udp6_bound(loopback6(), port + 1);
    CHECK(plain >= 0 && zero_ok >= 0);
    CHECK(set_int(zero_ok, SOL_UDP, UDP_NO_CHECK6_RX, 1) == 0);
    struct row {
        const char *what;
        int fd;
        u16 port;
        int ulen, sum;
        long delivered; // bytes read; 0: dropped
        long long csum_errors;
    } rows[] = {
        {"right sum", plain, port, -1, -1, 12, 0},
        {"wrong sum", plain, port, -1, 0x1234, 0, 1},
        {"zero sum, not accepted", plain, port, -1, 0, 0, 1},
        {"zero sum, accepted", zero_ok, (u16)(port + 1), -1, 0, 12, 0},
        {"length 0: the packet's length", plain, port, 0, -1, 12, 0},
    };
    static unsigned char pkt[256];
    for (const row &r : rows) {
        const long long before = snmp6("Udp6InCsumErrors");
        CHECK(inject(&w, pkt, crafted(pkt, r.port, 12, r.ulen, r.sum)) > 0);
        // A good one behind it on the same path: what the socket reads
        // first tells whether the crafted one was queued.
        CHECK(inject(&w, pkt, crafted(pkt, r.port, 3, -1, -1)) > 0);
        char buf[64];
        long got = recv6(r.fd, buf, sizeof(buf), nullptr, nullptr);
        if (r.delivered) {
            CHECK(got == r.delivered && memcmp(buf, "abcdefghijkl", 12) == 0);
            got = recv6(r.fd, buf, sizeof(buf), nullptr, nullptr);
        }
        if (got != 3)
            print(r.what);
        CHECK(got == 3);
        CHECK(snmp6("Udp6InCsumErrors") == before + r.csum_errors);
    }
    return 0;
}

// ---- UDP-Lite

int case_udplite()
{
    CHECK(fresh_namespace());
    int rx = udp6_bound(loopback6(), 7600, IPPROTO_UDPLITE);
    CHECK(rx >= 0);
    int tx = udp6_bound(loopback6(), 7601, IPPROTO_UDPLITE);
    CHECK(tx >= 0);
    struct sockaddr_in6 to = sa6(loopback6(), 7600);
    char buf[64];

    // Coverage 8 (the header alone) and full coverage both arrive whole.
    const int coverages[] = {8, 0, 20};
    for (int cov : coverages) {
        CHECK(set_int(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, cov) == 0);
        CHECK(send_any(tx, "lite-datagram-payload", 21, 0, &to, sizeof(to)) == 21);
        CHECK(recv6(rx, buf, sizeof(buf), nullptr, nullptr) == 21);
        CHECK(memcmp(buf, "lite-datagram-payload", 21) == 0);
    }
    // A receiver asking for 20 covered bytes drops a datagram covering 12
    // (header and 4 bytes); the next, fully covered one comes first.
    CHECK(set_int(rx, SOL_UDPLITE, UDPLITE_RECV_CSCOV, 20) == 0);
    CHECK(set_int(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 12) == 0);
    CHECK(send_any(tx, "short-cover-datagram", 20, 0, &to, sizeof(to)) == 20);
    CHECK(set_int(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 0) == 0);
    CHECK(send_any(tx, "full", 4, 0, &to, sizeof(to)) == 4);
    CHECK(recv6(rx, buf, sizeof(buf), nullptr, nullptr) == 4);
    CHECK(memcmp(buf, "full", 4) == 0);
    return 0;
}

bool file_has(const char *path, const char *needle)
{
    static char text[16384];
    long n = read_file(path, text, sizeof(text) - 1);
    if (n <= 0)
        return false;
    text[n] = 0;
    return contains(text, needle);
}

// ---- multicast to several sockets, through their source filters

// A socket on the shared group port.
int member(u16 port)
{
    int fd = open_socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0 || set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0)
        return -1;
    struct sockaddr_in6 s = sa6(addr6(0), port);
    if (bind_any(fd, &s, sizeof(s)) != 0)
        return -1;
    recv_timeout(fd, 5);
    return fd;
}

// On dummy0 (lo takes no multicast), looped back to the members; in the
// first namespace, where the module's device appears.
int case_multicast()
{
    CHECK(proc_ready() && lo_up());
    const int dev = dummy_index();
    CHECK(dev > 0);
    const struct in6_addr lo = loopback6();
    const struct in6_addr group = addr6(0xff02, 0, 0, 0, 0, 0, 0, 0x1234);
    const u16 port = 7700;
    const unsigned LO = (unsigned)dev;
    // d joins nothing (and so filters nothing); the others in turn: a any source (option 20), b
    // only a source that is not us (46), c everyone but ::1 (42 then 43),
    // e only ::1 (46).
    int d = member(port), c = member(port), b = member(port), e = member(port), a = member(port);
    CHECK(a >= 0 && b >= 0 && c >= 0 && d >= 0 && e >= 0);
    struct ipv6_mreq mr;
    memset(&mr, 0, sizeof(mr));
    mr.ipv6mr_multiaddr = group;
    mr.ipv6mr_ifindex = (int)LO;
    CHECK(setopt(a, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0);

    struct sockaddr_in6 g6 = sa6(group, 0), other = sa6(addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x99), 0), me = sa6(lo, 0);
    struct group_source_req gsr;
    memset(&gsr, 0, sizeof(gsr));
    gsr.gsr_interface = LO;
    memcpy(&gsr.gsr_group, &g6, sizeof(g6));
    memcpy(&gsr.gsr_source, &other, sizeof(other));
    CHECK(setopt(b, IPPROTO_IPV6, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr)) == 0);
    memcpy(&gsr.gsr_source, &me, sizeof(me));
    CHECK(setopt(e, IPPROTO_IPV6, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr)) == 0);
    struct group_req gr;
    memset(&gr, 0, sizeof(gr));
    gr.gr_interface = LO;
    memcpy(&gr.gr_group, &g6, sizeof(g6));
    CHECK(setopt(c, IPPROTO_IPV6, MCAST_JOIN_GROUP, &gr, sizeof(gr)) == 0);
    CHECK(setopt(c, IPPROTO_IPV6, MCAST_BLOCK_SOURCE, &gsr, sizeof(gsr)) == 0);

    int tx = udp6_bound(lo, 0);
    CHECK(tx >= 0);
    CHECK(set_int(tx, IPPROTO_IPV6, IPV6_MULTICAST_IF, (int)LO) == 0);
    struct sockaddr_in6 to = sa6(group, port);
    to.sin6_scope_id = LO;
    CHECK(send_any(tx, "group", 5, 0, &to, sizeof(to)) == 5);
    char buf[16];
    CHECK(recv6(a, buf, sizeof(buf), nullptr, nullptr) == 5 && memcmp(buf, "group", 5) == 0);
    CHECK(recv6(e, buf, sizeof(buf), nullptr, nullptr) == 5 && memcmp(buf, "group", 5) == 0);
    // One pass hands the datagram to every member, a (bound last, so
    // walked first and served last) taking the packet itself: once a
    // has it, the others' queues are final.
    CHECK(recv6(b, buf, sizeof(buf), nullptr, nullptr, MSG_DONTWAIT) == -EAGAIN);
    CHECK(recv6(c, buf, sizeof(buf), nullptr, nullptr, MSG_DONTWAIT) == -EAGAIN);
    // A socket with no entry for the group has no filter to refuse it.
    CHECK(recv6(d, buf, sizeof(buf), nullptr, nullptr, MSG_DONTWAIT) == 5);
    // c unblocks ::1 and hears the next one.
    CHECK(setopt(c, IPPROTO_IPV6, MCAST_UNBLOCK_SOURCE, &gsr, sizeof(gsr)) == 0);
    CHECK(send_any(tx, "again", 5, 0, &to, sizeof(to)) == 5);
    CHECK(recv6(c, buf, sizeof(buf), nullptr, nullptr) == 5 && memcmp(buf, "again", 5) == 0);
    for (int fd : {a, d, e})
        CHECK(recv6(fd, buf, sizeof(buf), nullptr, nullptr) == 5);

    // a replaces its filter (48): only the other source.  "third" passes
    // it by; "fourth", after a's filter is open again, reaches it first.
    static struct {
        struct group_filter gf;
        struct sockaddr_storage more[1];
    } f;
    memset(&f, 0, sizeof(f));
    f.gf.gf_interface = LO;
    memcpy(&f.gf.gf_group, &g6, sizeof(g6));
    f.gf.gf_fmode = MCAST_INCLUDE;
    f.gf.gf_numsrc = 1;
    memcpy(&f.gf.gf_slist[0], &other, sizeof(other));
    CHECK(setopt(a, IPPROTO_IPV6, MCAST_MSFILTER, &f, GROUP_FILTER_SIZE(1)) == 0);
    // Read back with room for none, then for two: the count is the
    // filter's, the sources only as many as fit.
    memset(&f, 0xee, sizeof(f));
    f.gf.gf_interface = LO;
    memcpy(&f.gf.gf_group, &g6, sizeof(g6));
    f.gf.gf_numsrc = 0;
    int flen = GROUP_FILTER_SIZE(0);
    CHECK(getopt(a, IPPROTO_IPV6, MCAST_MSFILTER, &f, &flen) == 0);
    CHECK(flen == (int)GROUP_FILTER_SIZE(0) && f.gf.gf_fmode == MCAST_INCLUDE && f.gf.gf_numsrc == 1);
    CHECK(((const unsigned char *)&f.gf.gf_slist[0])[0] == 0xee);
    f.gf.gf_numsrc = 2;
    flen = sizeof(f);
    CHECK(getopt(a, IPPROTO_IPV6, MCAST_MSFILTER, &f, &flen) == 0);
    CHECK(flen == (int)GROUP_FILTER_SIZE(1) && f.gf.gf_numsrc == 1);
    const struct sockaddr_in6 *src = reinterpret_cast<const struct sockaddr_in6 *>(&f.gf.gf_slist[0]);
    CHECK(src->sin6_family == AF_INET6 && same(src->sin6_addr, other.sin6_addr) && src->sin6_port == 0);
    // Another interface's filter is no membership of a.
    f.gf.gf_interface = 1;
    flen = sizeof(f);
    CHECK(getopt(a, IPPROTO_IPV6, MCAST_MSFILTER, &f, &flen) == -EADDRNOTAVAIL);

    CHECK(send_any(tx, "third", 5, 0, &to, sizeof(to)) == 5);
    memset(&f, 0, sizeof(f));
    f.gf.gf_interface = LO;
    memcpy(&f.gf.gf_group, &g6, sizeof(g6));
    f.gf.gf_fmode = MCAST_EXCLUDE;
    CHECK(setopt(a, IPPROTO_IPV6, MCAST_MSFILTER, &f, GROUP_FILTER_SIZE(0)) == 0);
    CHECK(send_any(tx, "fourth", 6, 0, &to, sizeof(to)) == 6);
    CHECK(recv6(a, buf, sizeof(buf), nullptr, nullptr) == 6 && memcmp(buf, "fourth", 6) == 0);
    CHECK(recv6(e, buf, sizeof(buf), nullptr, nullptr, MSG_DONTWAIT) == 5 && memcmp(buf, "third", 5) == 0);
    CHECK(recv6(b, buf, sizeof(buf), nullptr, nullptr, MSG_DONTWAIT) == -EAGAIN);

    // Leaving e's only source (47) leaves the group: e then has no entry
    // to read and, like d, no filter.
    CHECK(setopt(e, IPPROTO_IPV6, MCAST_LEAVE_SOURCE_GROUP, &gsr, sizeof(gsr)) == 0);
    f.gf.gf_numsrc = 0;
    flen = GROUP_FILTER_SIZE(0);
    CHECK(getopt(e, IPPROTO_IPV6, MCAST_MSFILTER, &f, &flen) == -EADDRNOTAVAIL);
    CHECK(setopt(e, IPPROTO_IPV6, MCAST_LEAVE_SOURCE_GROUP, &gsr, sizeof(gsr)) == -EINVAL);
    // Leaving a group (45) twice: the second finds no membership.
    CHECK(setopt(c, IPPROTO_IPV6, MCAST_LEAVE_GROUP, &gr, sizeof(gr)) == 0);
    CHECK(setopt(c, IPPROTO_IPV6, MCAST_LEAVE_GROUP, &gr, sizeof(gr)) == -EADDRNOTAVAIL);
    // Include mode with no sources is a leave too; b's source group then
    // is gone as well, and the group with it once a leaves (option 21).
    memset(&f, 0, sizeof(f));
    f.gf.gf_interface = LO;
    memcpy(&f.gf.gf_group, &g6, sizeof(g6));
    f.gf.gf_fmode = MCAST_INCLUDE;
    CHECK(setopt(b, IPPROTO_IPV6, MCAST_MSFILTER, &f, GROUP_FILTER_SIZE(0)) == 0);
    CHECK(setopt(a, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &mr, sizeof(mr)) == 0);
    CHECK(!file_has("/proc/net/igmp6", "ff020000000000000000000000001234"));
    for (int fd : {a, b, c, d, e, tx})
        sys_close(fd);
    return 0;
}

// ---- link-local destinations with their scope, and the route a connected
// socket keeps

// dummy0 carries fe80::77 and 2001:db8:7::1; in the first namespace,
// where the module's device appears.
int case_scope_and_routes()
{
    CHECK(proc_ready() && lo_up());
    const int dev = dummy_without_dad();
    CHECK(dev > 0);
    const struct in6_addr ll = addr6(0xfe80, 0, 0, 0, 0, 0, 0, 0x77);
    const struct in6_addr global = addr6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 1);
    CHECK(ifaddr6(SIOCSIFADDR, dev, ll, 64) == 0);
    CHECK(ifaddr6(SIOCSIFADDR, dev, global, 64) == 0);
    CHECK(addr6_usable(ll) && addr6_usable(global));

    // A link-local name needs its interface to bind, and keeps it.
    const int rx = open_socket(AF_INET6, SOCK_DGRAM, 0);
    CHECK(rx >= 0);
    struct sockaddr_in6 here = sa6(ll, 7801);
    CHECK(bind_any(rx, &here, sizeof(here)) == -EINVAL);
    here.sin6_scope_id = (u32)dev;
    CHECK(bind_any(rx, &here, sizeof(here)) == 0);
    recv_timeout(rx, 5);
    struct sockaddr_in6 name;
    int alen = sizeof(name);
    long args[3] = {rx, L(&name), L(&alen)};
    CHECK(socketcall(SYS_GETSOCKNAME, args) == 0);
    CHECK(same(name.sin6_addr, ll) && name.sin6_scope_id == (u32)dev);

    // The scope id chooses the interface; the source the receiver sees is
    // link-local with that interface as its scope, and answers reach it.
    const int tx = udp6_bound(addr6(0), 0);
    CHECK(tx >= 0);
    CHECK(send_any(tx, "scoped", 6, 0, &here, sizeof(here)) == 6);
    char buf[16];
    struct sockaddr_in6 from;
    alen = sizeof(from);
    CHECK(recv6(rx, buf, sizeof(buf), &from, &alen) == 6 && memcmp(buf, "scoped", 6) == 0);
    CHECK(alen == (int)sizeof(from) && from.sin6_addr.s6_addr[0] == 0xfe && (from.sin6_addr.s6_addr[1] & 0xc0) == 0x80);
    CHECK(from.sin6_scope_id == (u32)dev);
    CHECK(send_any(rx, "answer", 6, 0, &from, sizeof(from)) == 6);
    CHECK(recv6(tx, buf, sizeof(buf), &from, &alen) == 6 && memcmp(buf, "answer", 6) == 0);
    CHECK(same(from.sin6_addr, ll) && from.sin6_scope_id == (u32)dev);
    // Connected the same way, the peer keeps its scope.
    CHECK(connect_any(tx, &here, sizeof(here)) == 0);
    alen = sizeof(name);
    long pargs[3] = {tx, L(&name), L(&alen)};
    CHECK(socketcall(SYS_GETPEERNAME, pargs) == 0);
    CHECK(same(name.sin6_addr, ll) && name.sin6_scope_id == (u32)dev);
    CHECK(send_any(tx, "connected", 9, 0, nullptr, 0) == 9);
    CHECK(recv6(rx, buf, sizeof(buf), nullptr, nullptr) == 9 && memcmp(buf, "connected", 9) == 0);
    sys_close(tx);
    sys_close(rx);

    // A connected socket keeps its route, and sees the table change under
    // it: a more specific route that cannot deliver, then that route gone,
    // then the route it was connected by gone.
    const struct in6_addr net42 = addr6(0x2001, 0xdb8, 0x42);
    const struct in6_addr net42_1 = addr6(0x2001, 0xdb8, 0x42, 1);
    CHECK(route6(SIOCADDRT, net42, 48, dev) == 0);
    const int u = open_socket(AF_INET6, SOCK_DGRAM, 0);
    CHECK(u >= 0);
    struct sockaddr_in6 far = sa6(addr6(0x2001, 0xdb8, 0x42, 1, 0, 0, 0, 9), 9);
    CHECK(connect_any(u, &far, sizeof(far)) == 0);
    struct route_step {
        const char *what;
        unsigned long cmd; // 0: no change
        struct in6_addr dst;
        int len;
        int ifindex;
        long send;
    };
    const route_step steps[] = {
        {"connected", 0, {}, 0, 0, 1},
        {"a more specific route through lo", SIOCADDRT, net42_1, 64, 1, -ENETUNREACH},
        {"that route deleted", SIOCDELRT, net42_1, 64, 1, 1},
        {"the connecting route deleted", SIOCDELRT, net42, 48, dev, -ENETUNREACH},
        {"the route back", SIOCADDRT, net42, 48, dev, 1},
    };
    for (const route_step &st : steps) {
        if (st.cmd)
            CHECK(route6(st.cmd, st.dst, st.len, st.ifindex) == 0);
        // Twice: the first send after a change sees it, and so does the
        // one after that, which the route stored by the first serves.
        for (int i = 0; i < 2; i++) {
            const long r = send_any(u, "r", 1, 0, nullptr, 0);
            if (r != st.send) {
                print(st.what);
                print_num(": send gave", r);
            }
            CHECK(r == st.send);
        }
    }
    int mtu[8];
    int mlen = 32;
    // The route the last send stored answers the path-MTU query.
    CHECK(getopt(u, IPPROTO_IPV6, IPV6_PATHMTU, mtu, &mlen) == 0 && mlen == 32 && mtu[7] == 1500);
    sys_close(u);
    CHECK(route6(SIOCDELRT, net42, 48, dev) == 0);
    CHECK(ifaddr6(SIOCDIFADDR, dev, global, 64) == 0);
    CHECK(ifaddr6(SIOCDIFADDR, dev, ll, 64) == 0);
    CHECK(!kernel_log_warned());
    return 0;
}

// ---- /proc/net

int case_proc()
{
    CHECK(fresh_namespace());
    int u = udp6_bound(loopback6(), 0x1234);
    CHECK(u >= 0);
    int l = udp6_bound(addr6(0), 0x2345, IPPROTO_UDPLITE);
    CHECK(l >= 0);
    const char *header = "  sl  local_address                         remote_address                        st "
                         "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
    CHECK(file_has("/proc/net/udp6", header));
    CHECK(file_has("/proc/net/udplite6", header));
    // ::1 as four words in memory order, then the port; state 07 (closed).
    CHECK(file_has("/proc/net/udp6", "00000000000000000000000001000000:1234 00000000000000000000000000000000:0000 07"));
    CHECK(!file_has("/proc/net/udp6", ":2345 "));
    CHECK(file_has("/proc/net/udplite6", "00000000000000000000000000000000:2345 "));
    CHECK(!file_has("/proc/net/udplite6", ":1234 "));
    // A connected socket shows its peer.
    struct sockaddr_in6 peer = sa6(loopback6(), 0x4321);
    CHECK(connect_any(u, &peer, sizeof(peer)) == 0);
    CHECK(file_has("/proc/net/udp6", ":1234 00000000000000000000000001000000:4321 01"));
    return 0;
}

// ---- UDP-Lite beside IPv6's own record of the packet

// The hop-by-hop header a receiver asking for it is shown, across UDP-Lite
// coverages: only when the datagram had one, and then as it was sent.
// UDP-Lite's coverage fields sit beside the IPv6 record of the packet,
// never over its header offsets.
int case_udplite_hop_options()
{
    CHECK(fresh_namespace());
    int rx = udp6_bound(loopback6(), 7610, IPPROTO_UDPLITE);
    CHECK(rx >= 0);
    CHECK(set_int(rx, IPPROTO_IPV6, IPV6_RECVHOPOPTS, 1) == 0);
    struct sockaddr_in6 to = sa6(loopback6(), 7610);
    // Next header, length 0 (8 bytes), a PadN option over the other four.
    const unsigned char hop[8] = {0, 0, 1, 4, 0, 0, 0, 0};
    struct row {
        int coverage;
        bool with_hop;
    };
    const row rows[] = {{12, false}, {12, true}, {0, true}};
    for (const row &r : rows) {
        int tx = udp6_bound(loopback6(), 0, IPPROTO_UDPLITE);
        CHECK(tx >= 0);
        CHECK(set_int(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, r.coverage) == 0);
        if (r.with_hop)
            CHECK(setopt(tx, IPPROTO_IPV6, IPV6_HOPOPTS, hop, sizeof(hop)) == 0);
        CHECK(send_any(tx, "lite-with-options", 17, 0, &to, sizeof(to)) == 17);
        char buf[64];
        alignas(8) unsigned char ctl[128];
        struct iovec iov = {buf, sizeof(buf)};
        struct msghdr m = make_msg(&iov, 1, ctl, sizeof(ctl));
        CHECK(recv_msg(rx, &m) == 17 && memcmp(buf, "lite-with-options", 17) == 0);
        int shown = 0;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != IPPROTO_IPV6 || c->cmsg_type != IPV6_HOPOPTS)
                continue;
            shown++;
            // The first byte is the next header, the kernel's to fill.
            CHECK(c->cmsg_len == CMSG_LEN(sizeof(hop)) && memcmp(CMSG_DATA(c) + 1, hop + 1, 7) == 0);
        }
        CHECK(shown == (r.with_hop ? 1 : 0));
        sys_close(tx);
    }
    return 0;
}

} // namespace

CASES({"loopback", case_loopback}, {"dual stack", case_dual_stack}, {"bind overlap", case_bind_overlap},
      {"send errors", case_send_errors}, {"corking", case_corking}, {"port unreachable", case_port_unreachable},
      {"crafted", case_crafted}, {"udplite", case_udplite}, {"multicast", case_multicast}, {"proc", case_proc},
      {"scope and routes", case_scope_and_routes}, {"UDP-Lite and hop-by-hop options", case_udplite_hop_options})
