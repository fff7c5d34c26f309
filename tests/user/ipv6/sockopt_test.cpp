// The level-41 socket options and the control messages of sendmsg as a
// program meets them, as root and first process, on ICMPv6 raw sockets:
// what only a program can show - the refusals of an unprivileged user,
// buffers that point nowhere, short, long and negative lengths,
// malformed control messages - and a round of values read back.  Every
// refusal is an error number; the kernel log takes no warning.  Beside
// them the options and ioctls that reach other parts of the system: the
// address and route ioctls of an IPv6 socket, anycast membership on
// dummy0, and a multicast-routing daemon's options in a namespace of its
// own.
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ipv6.h>
#include <uapi/tovix/mroute6.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>

#include <initializer_list>

#include "runtime/ulib.h"
#include "pkt6.h"

namespace {

using namespace inet_client;

constexpr int AF6 = 10;
constexpr int ICMPV6 = 58;
constexpr int NOBODY = 65534;
// An address no program maps.
void *const NOWHERE = reinterpret_cast<void *>(0x10);

int raw6() { return open_socket(AF6, SOCK_RAW, ICMPV6); }

long get_int(int fd, int name, int *v)
{
    int len = sizeof(*v);
    return getopt(fd, SOL_IPV6, name, v, &len);
}

// ---- values a program sets and reads back

struct value_case {
    int name;
    int set;
    long err;
    int got; // read back after the set
};

const value_case value_cases[] = {
    {IPV6_UNICAST_HOPS, 7, 0, 7},
    {IPV6_UNICAST_HOPS, 256, -EINVAL, 64},
    {IPV6_UNICAST_HOPS, -1, 0, 64},
    {IPV6_MULTICAST_HOPS, -1, 0, 1},
    {IPV6_MULTICAST_HOPS, 200, 0, 200},
    {IPV6_MULTICAST_LOOP, 0, 0, 0},
    {IPV6_MTU_DISCOVER, 3, 0, 3},
    {IPV6_TCLASS, 0x2e, 0, 0x2e},
    {IPV6_RECVHOPLIMIT, 9, 0, 1},
    {IPV6_RECVTCLASS, 1, 0, 1},
    {IPV6_RECVPATHMTU, 1, 0, 1},
    {IPV6_MINHOPCOUNT, 64, 0, 64},
    {IPV6_ADDR_PREFERENCES, 0x3, -EINVAL, 0x500},
    {IPV6_ADDR_PREFERENCES, 0x2, 0, 0x402},
};

int values_read_back()
{
    for (const value_case &c : value_cases) {
        const int fd = raw6();
        CHECK(fd >= 0);
        CHECK(set_int(fd, SOL_IPV6, c.name, c.set) == c.err);
        int v = -12345;
        CHECK(get_int(fd, c.name, &v) == 0);
        if (v != c.got)
            print_num("option", c.name);
        CHECK(v == c.got);
        sys_close(fd);
    }
    return 0;
}

// ---- lengths and pointers

int lengths_and_pointers()
{
    const int fd = raw6();
    CHECK(fd >= 0);
    int v = 1;
    // Values: short, absent, unmapped.
    CHECK(setopt(fd, SOL_IPV6, IPV6_UNICAST_HOPS, &v, 2) == -EINVAL);
    CHECK(setopt(fd, SOL_IPV6, IPV6_UNICAST_HOPS, nullptr, 0) == -EINVAL);
    CHECK(setopt(fd, SOL_IPV6, IPV6_UNICAST_HOPS, NOWHERE, 4) == -EFAULT);
    CHECK(setopt(fd, SOL_IPV6, IPV6_ADD_MEMBERSHIP, NOWHERE, 20) == -EFAULT);
    CHECK(setopt(fd, SOL_IPV6, IPV6_ADD_MEMBERSHIP, &v, 19) == -EINVAL);
    CHECK(setopt(fd, SOL_IPV6, MCAST_JOIN_GROUP, &v, 131) == -EINVAL);
    CHECK(setopt(fd, SOL_IPV6, MCAST_BLOCK_SOURCE, &v, 259) == -EINVAL);
    CHECK(setopt(fd, SOL_IPV6, MCAST_MSFILTER, &v, 139) == -EINVAL);
    CHECK(setopt(fd, SOL_IPV6, IPV6_PKTINFO, NOWHERE, 20) == -EFAULT);
    CHECK(setopt(fd, SOL_IPV6, IPV6_RTHDR, NOWHERE, 24) == -EFAULT);
    CHECK(setopt(fd, SOL_IPV6, IPV6_2292PKTOPTIONS, NOWHERE, 16) == -EFAULT);
    CHECK(setopt(fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, NOWHERE, 32) == -EFAULT);
    // Negative lengths stop at the socket layer; huge ones at the
    // options' limits, before any copy.
    CHECK(setopt(fd, SOL_IPV6, MCAST_MSFILTER, &v, -1) == -EINVAL);
    CHECK(setopt(fd, SOL_IPV6, IPV6_UNICAST_HOPS, &v, -4) == -EINVAL);
    CHECK(setopt(fd, SOL_IPV6, IPV6_2292PKTOPTIONS, &v, 65537) == -EINVAL);
    CHECK(setopt(fd, SOL_IPV6, MCAST_MSFILTER, &v, 0x7fffffff) == -ENOBUFS);
    CHECK(setopt(fd, SOL_IPV6, IPV6_RTHDR, &v, 2048) == -EINVAL);
    CHECK(setopt(fd, SOL_IPV6, IPV6_RTHDR, &v, 12) == -EINVAL);
    CHECK(setopt(fd, SOL_IPV6, IPV6_UNICAST_IF, &v, 8) == -EINVAL);

    // A source filter claiming 3 sources in 300 bytes (it needs 524).
    static unsigned char filter[300];
    memset(filter, 0, sizeof(filter));
    filter[4] = AF6; // the group's family
    filter[136] = 3; // gf_numsrc
    CHECK(setopt(fd, SOL_IPV6, MCAST_MSFILTER, filter, sizeof(filter)) == -EINVAL);

    // Reads: unmapped value or length, negative and short lengths.
    int len = 4;
    CHECK(getopt(fd, SOL_IPV6, IPV6_UNICAST_HOPS, NOWHERE, &len) == -EFAULT);
    CHECK(getopt(fd, SOL_IPV6, IPV6_UNICAST_HOPS, &v, NOWHERE) == -EFAULT);
    len = -5;
    v = 0;
    CHECK(getopt(fd, SOL_IPV6, IPV6_MULTICAST_HOPS, &v, &len) == 0);
    CHECK(len == 4 && v == 1);
    unsigned char two[4] = {0xee, 0xee, 0xee, 0xee};
    len = 2;
    CHECK(getopt(fd, SOL_IPV6, IPV6_MULTICAST_HOPS, two, &len) == 0);
    CHECK(len == 2 && two[0] == 1 && two[2] == 0xee);
    len = 31;
    CHECK(getopt(fd, SOL_IPV6, IPV6_PATHMTU, filter, &len) == -EINVAL);
    len = 32;
    CHECK(getopt(fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, NOWHERE, &len) == -EFAULT);
    len = 139;
    CHECK(getopt(fd, SOL_IPV6, MCAST_MSFILTER, filter, &len) == -EINVAL);
    len = sizeof(filter);
    CHECK(getopt(fd, SOL_IPV6, MCAST_MSFILTER, NOWHERE, &len) == -EFAULT);
    sys_close(fd);
    CHECK(!kernel_log_warned());
    return 0;
}

// ---- malformed control messages

struct ctl_msg {
    struct cmsghdr h;
    int value;
    int pad;
};

struct ctl_case {
    const char *name;
    int level;
    int type;
    int value;
    size_t cmsg_len;   // the header's claim
    size_t controllen; // the buffer's
    long err;
};

const ctl_case ctl_cases[] = {
    {"hop limit 256", SOL_IPV6, IPV6_HOPLIMIT, 256, CMSG_LEN(4), CMSG_SPACE(4), -EINVAL},
    {"traffic class -2", SOL_IPV6, IPV6_TCLASS, -2, CMSG_LEN(4), CMSG_SPACE(4), -EINVAL},
    {"don't fragment 3", SOL_IPV6, IPV6_DONTFRAG, 3, CMSG_LEN(4), CMSG_SPACE(4), -EINVAL},
    {"unknown type", SOL_IPV6, 99, 0, CMSG_LEN(4), CMSG_SPACE(4), -EINVAL},
    {"length past the buffer", SOL_IPV6, IPV6_HOPLIMIT, 1, CMSG_LEN(4) + 8, CMSG_SPACE(4), -EINVAL},
    {"length below the header", SOL_IPV6, IPV6_HOPLIMIT, 1, 4, CMSG_SPACE(4), -EINVAL},
    {"short hop limit", SOL_IPV6, IPV6_HOPLIMIT, 1, CMSG_LEN(2), CMSG_SPACE(4), -EINVAL},
    {"short packet info", SOL_IPV6, IPV6_PKTINFO, 0, CMSG_LEN(4), CMSG_SPACE(4), -EINVAL},
    {"short routing header", SOL_IPV6, IPV6_RTHDR, 0, CMSG_LEN(4), CMSG_SPACE(4), -EINVAL},
};

int malformed_control_messages()
{
    // The same table on a UDP socket, whose sendmsg parses them too.
    const int udp = open_socket(AF6, SOCK_DGRAM, 0);
    CHECK(udp >= 0);
    const int fd = raw6();
    CHECK(fd >= 0);
    struct sockaddr_in6 to;
    memset(&to, 0, sizeof(to));
    to.sin6_family = AF6;
    to.sin6_addr.s6_addr[15] = 1;
    unsigned char echo[8] = {128, 0, 0, 0, 0, 1, 0, 1};
    struct iovec iov = {echo, sizeof(echo)};

    constexpr size_t N = sizeof(ctl_cases) / sizeof(ctl_cases[0]);
    for (size_t i = 0; i < 2 * N; i++) {
        const int s = i < N ? udp : fd;
        const ctl_case &c = ctl_cases[i % N];
        to.sin6_port = s == udp ? bswap16(9) : 0;
        ctl_msg ctl;
        memset(&ctl, 0, sizeof(ctl));
        ctl.h.cmsg_level = c.level;
        ctl.h.cmsg_type = c.type;
        ctl.h.cmsg_len = c.cmsg_len;
        ctl.value = c.value;
        struct msghdr m;
        memset(&m, 0, sizeof(m));
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = &ctl;
        m.msg_controllen = c.controllen;
        const long r = send_msg(s, &m);
        if (r != c.err) {
            print(c.name);
            print_num(s == udp ? ": UDP sendmsg gave" : ": sendmsg gave", r);
        }
        CHECK(r == c.err);
    }
    to.sin6_port = 0;
    sys_close(udp);
    // The control buffer itself points nowhere.
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = NOWHERE;
    m.msg_controllen = CMSG_SPACE(4);
    CHECK(send_msg(fd, &m) == -EFAULT);

    // The same parser reads the old-style packet options.
    ctl_msg bad;
    memset(&bad, 0, sizeof(bad));
    bad.h.cmsg_level = SOL_IPV6;
    bad.h.cmsg_type = IPV6_HOPLIMIT;
    bad.h.cmsg_len = CMSG_LEN(4);
    bad.value = 300;
    CHECK(setopt(fd, SOL_IPV6, IPV6_2292PKTOPTIONS, &bad, sizeof(bad)) == -EINVAL);
    bad.value = 5;
    CHECK(setopt(fd, SOL_IPV6, IPV6_2292PKTOPTIONS, &bad, sizeof(bad)) == 0);
    CHECK(setopt(fd, SOL_IPV6, IPV6_2292PKTOPTIONS, nullptr, 0) == 0);
    sys_close(fd);
    CHECK(!kernel_log_warned());
    return 0;
}

// ---- flow-label leases with extension headers

struct lease_req {
    struct in6_flowlabel_req req;
    struct cmsghdr h;
    u8 hdr[24];
};

lease_req lease(u32 label, int type, const u8 *hdr, size_t n)
{
    lease_req r;
    memset(&r, 0, sizeof(r));
    r.req.flr_dst.s6_addr[15] = 1;
    r.req.flr_label = __builtin_bswap32(label);
    r.req.flr_action = IPV6_FL_A_GET;
    r.req.flr_share = IPV6_FL_S_EXCL;
    r.req.flr_flags = IPV6_FL_F_CREATE;
    r.req.flr_linger = 6;
    r.h.cmsg_level = SOL_IPV6;
    r.h.cmsg_type = type;
    r.h.cmsg_len = CMSG_LEN(n);
    memcpy(r.hdr, hdr, n);
    return r;
}

// Whether the line at `line` ends with the field `want` (trailing blanks
// aside).
bool last_field_is(const char *line, const char *want)
{
    const char *end = line;
    while (*end && *end != '\n')
        end++;
    while (end > line && end[-1] == ' ')
        end--;
    const size_t n = strlen(want);
    return (size_t)(end - line) > n && end[-n - 1] == ' ' && memcmp(end - n, want, n) == 0;
}

int flow_label_leases()
{
    CHECK(proc_ready());
    const int fd = raw6();
    CHECK(fd >= 0);
    const u8 rt2[24] = {59, 2, 2, 1};
    const u8 dst[8] = {59, 0, 1, 4, 0, 0, 0, 0};
    const u8 rt0[24] = {59, 2, 0, 1};

    const struct {
        u32 label;
        int type;
        const u8 *hdr;
        size_t n;
        size_t len; // of the option value
        long err;
    } rows[] = {
        // A routing header travels with the label.
        {0x12345, IPV6_RTHDR, rt2, 24, sizeof(lease_req), 0},
        // Fragmentable headers do not.
        {0x12346, IPV6_DSTOPTS, dst, 8, sizeof(struct in6_flowlabel_req) + CMSG_SPACE(8), -EINVAL},
        {0x12347, IPV6_RTHDR, rt0, 24, sizeof(lease_req), -EINVAL},
        // A message claiming more than the value holds.
        {0x12348, IPV6_RTHDR, rt2, 24, sizeof(lease_req) - 4, -EINVAL},
        // Just the request: no headers.
        {0x12349, IPV6_RTHDR, rt2, 24, sizeof(struct in6_flowlabel_req), 0},
        {0x1234a, IPV6_RTHDR, rt2, 24, sizeof(struct in6_flowlabel_req) + 65537, -EINVAL},
    };
    for (const auto &r : rows) {
        lease_req q = lease(r.label, r.type, r.hdr, r.n);
        const long err = setopt(fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, &q, (int)r.len);
        if (err != r.err)
            print_num("label row, err", err);
        CHECK(err == r.err);
    }
    // The table shows the first lease with its 24 bytes of headers, the
    // one without headers with none, and no refused one.
    static char text[4096];
    CHECK(read_file("/proc/net/ip6_flowlabel", text, sizeof(text)) > 0);
    const char *l1 = find(text, "\n12345 ");
    const char *l2 = find(text, "\n12349 ");
    CHECK(l1 && l2);
    CHECK(!find(text, "\n12346 ") && !find(text, "\n12347 ") && !find(text, "\n12348 "));
    // The options' column ends each line.
    CHECK(last_field_is(l1 + 1, "24"));
    CHECK(last_field_is(l2 + 1, "0"));

    // Reading the manager option: only a get, of 32 bytes or more.
    struct in6_flowlabel_req q;
    memset(&q, 0, sizeof(q));
    int len = sizeof(q) - 1;
    CHECK(getopt(fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, &q, &len) == -EINVAL);
    q.flr_action = IPV6_FL_A_PUT;
    len = sizeof(q);
    CHECK(getopt(fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, &q, &len) == -EINVAL);
    sys_close(fd);
    CHECK(!kernel_log_warned());
    return 0;
}

// ---- conversion of a connected, mapped TCP socket to IPv4

long sockcall(int call, long a0, long a1 = 0, long a2 = 0)
{
    long args[3] = {a0, a1, a2};
    return socketcall(call, args);
}

struct sockaddr_in6 mapped(u32 v4, u16 port)
{
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof(a));
    a.sin6_family = AF6;
    a.sin6_port = bswap16(port);
    a.sin6_addr.s6_addr[10] = 0xff;
    a.sin6_addr.s6_addr[11] = 0xff;
    memcpy(&a.sin6_addr.s6_addr[12], &v4, 4);
    return a;
}

// An IPv4 socket bound to 127.0.0.1:port, or < 0.
int bound4(int type, u16 port)
{
    const int fd = inet_socket(type, 0);
    if (fd < 0)
        return fd;
    struct sockaddr_in sin = to_addr(LOOPBACK);
    sin.sin_port = bswap16(port);
    if (sockcall(SYS_BIND, fd, L(&sin), sizeof(sin)) != 0) {
        sys_close(fd);
        return -1;
    }
    return fd;
}

int convert_mapped_tcp()
{
    CHECK(proc_ready() && lo_up());
    constexpr u16 PORT = 5301;
    const int l4 = bound4(SOCK_STREAM, PORT);
    CHECK(l4 >= 0);
    CHECK(sockcall(SYS_LISTEN, l4, 4) == 0);

    const int c = open_socket(AF6, SOCK_STREAM, 0);
    CHECK(c >= 0);
    int v;
    CHECK(get_int(c, IPV6_ADDRFORM, &v) == -ENOTCONN);
    CHECK(set_int(c, SOL_IPV6, IPV6_ADDRFORM, AF_INET) == -ENOTCONN);
    struct sockaddr_in6 to = mapped(LOOPBACK, PORT);
    CHECK(sockcall(SYS_CONNECT, c, L(&to), sizeof(to)) == 0);
    CHECK(get_int(c, IPV6_ADDRFORM, &v) == 0 && v == AF6);
    CHECK(set_int(c, SOL_IPV6, IPV6_ADDRFORM, 3) == -EINVAL);
    CHECK(set_int(c, SOL_IPV6, IPV6_ADDRFORM, AF_INET) == 0);

    // Now an IPv4 socket: its name is an IPv4 one, and it carries data.
    struct sockaddr_in name;
    int name_len = sizeof(name);
    memset(&name, 0, sizeof(name));
    CHECK(sockcall(SYS_GETSOCKNAME, c, L(&name), L(&name_len)) == 0);
    CHECK(name.sin_family == AF_INET && name_len == (int)sizeof(name) && name.sin_addr.s_addr == LOOPBACK);
    const int a = (int)sockcall(SYS_ACCEPT, l4, 0, 0);
    CHECK(a >= 0);
    CHECK(sys_write(c, "mapped", 6) == 6);
    char buf[8] = {};
    CHECK(sys_read(a, buf, sizeof(buf)) == 6 && memcmp(buf, "mapped", 6) == 0);
    // The IPv6 level is gone with the family.
    CHECK(get_int(c, IPV6_UNICAST_HOPS, &v) == -ENOPROTOOPT);
    sys_close(a);
    sys_close(c);
    sys_close(l4);
    CHECK(!kernel_log_warned());
    return 0;
}

// ---- datagram connect and the control messages of recvmsg (UDP)

struct sockaddr_in6 addr6_of(const u8 (&a)[16], u16 port, u32 scope = 0)
{
    struct sockaddr_in6 s6;
    memset(&s6, 0, sizeof(s6));
    s6.sin6_family = AF6;
    s6.sin6_port = bswap16(port);
    memcpy(&s6.sin6_addr, a, 16);
    s6.sin6_scope_id = scope;
    return s6;
}

constexpr u8 ANY6[16] = {};
constexpr u8 LO6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 LL6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 ALLNODES6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

int udp6() { return open_socket(AF6, SOCK_DGRAM, 0); }

int datagram_connect()
{
    CHECK(proc_ready() && lo_up());
    struct connect_case {
        const char *what;
        bool v6only;
        int mcast_if;
        struct sockaddr_in6 to;
        int len;
        long err;
        u8 peer[16]; // getpeername's address after a success
        u32 peer_scope;
    };
    const struct sockaddr_in6 short_family = [] {
        struct sockaddr_in6 a = addr6_of(LO6, 9);
        a.sin6_family = 3;
        return a;
    }();
    const connect_case cases[] = {
        {"unspecified means this host", false, 0, addr6_of(ANY6, 9), 28, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0},
        {"the old short length", false, 0, addr6_of(LO6, 9), 24, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0},
        {"too short", false, 0, addr6_of(LO6, 9), 23, -EINVAL, {}, 0},
        {"another family", false, 0, short_family, 28, -EAFNOSUPPORT, {}, 0},
        {"link-local without an interface", false, 0, addr6_of(LL6, 9), 28, -EINVAL, {}, 0},
        // No route leaves by an interface that does not exist.
        {"link-local with an absent interface", false, 0, addr6_of(LL6, 9, 9999), 28, -ENETUNREACH, {}, 0},
        // The multicast interface names lo for a link-local group: the
        // scope rule passes, and lo routes no multicast.
        {"link-local group through the multicast interface", false, 1, addr6_of(ALLNODES6, 9), 28, -ENETUNREACH,
         {}, 0},
        {"link-local group without an interface", false, 0, addr6_of(ALLNODES6, 9), 28, -EINVAL, {}, 0},
        {"mapped", false, 0, mapped(LOOPBACK, 9), 28, 0,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 0},
        {"mapped on an IPv6-only socket", true, 0, mapped(LOOPBACK, 9), 28, -ENETUNREACH, {}, 0},
    };
    for (const connect_case &c : cases) {
        const int fd = udp6();
        CHECK(fd >= 0);
        if (c.v6only)
            CHECK(set_int(fd, SOL_IPV6, IPV6_V6ONLY, 1) == 0);
        if (c.mcast_if)
            CHECK(set_int(fd, SOL_IPV6, IPV6_MULTICAST_IF, c.mcast_if) == 0);
        const long err = sockcall(SYS_CONNECT, fd, L(&c.to), c.len);
        if (err != c.err) {
            print(c.what);
            print_num(": connect gave", err);
        }
        CHECK(err == c.err);
        if (!err) {
            struct sockaddr_in6 peer;
            int plen = sizeof(peer);
            CHECK(sockcall(SYS_GETPEERNAME, fd, L(&peer), L(&plen)) == 0);
            CHECK(peer.sin6_family == AF6 && memcmp(&peer.sin6_addr, c.peer, 16) == 0);
            CHECK(peer.sin6_scope_id == c.peer_scope);
        }
        sys_close(fd);
    }
    // An IPv4 address on an IPv6-only socket.
    const int fd = udp6();
    CHECK(fd >= 0);
    CHECK(set_int(fd, SOL_IPV6, IPV6_V6ONLY, 1) == 0);
    struct sockaddr_in sin = to_addr(LOOPBACK);
    sin.sin_port = bswap16(9);
    CHECK(sockcall(SYS_CONNECT, fd, L(&sin), sizeof(sin)) == -EAFNOSUPPORT);
    sys_close(fd);
    // Bound: the option is fixed.
    const int b = udp6();
    CHECK(b >= 0);
    CHECK(set_int(b, SOL_IPV6, IPV6_V6ONLY, 0) == 0);
    struct sockaddr_in6 here = addr6_of(LO6, 0);
    CHECK(sockcall(SYS_BIND, b, L(&here), sizeof(here)) == 0);
    CHECK(set_int(b, SOL_IPV6, IPV6_V6ONLY, 0) == -EINVAL);
    sys_close(b);
    return 0;
}

struct rx_ctl {
    int type;
    int len; // payload bytes
    int value; // for the integer messages; -1: not checked
};

int receive_control_messages()
{
    CHECK(proc_ready() && lo_up());
    constexpr u16 PORT = 5302;
    const int rx = udp6();
    const int tx = udp6();
    CHECK(rx >= 0 && tx >= 0);
    struct sockaddr_in6 here = addr6_of(LO6, PORT);
    CHECK(sockcall(SYS_BIND, rx, L(&here), sizeof(here)) == 0);
    const int on_options[] = {IPV6_RECVPKTINFO, IPV6_RECVHOPLIMIT, IPV6_RECVTCLASS, IPV6_2292PKTINFO,
                              IPV6_2292HOPLIMIT, IPV6_RECVORIGDSTADDR};
    for (int o : on_options)
        CHECK(set_int(rx, SOL_IPV6, o, 1) == 0);
    CHECK(set_int(tx, SOL_IPV6, IPV6_TCLASS, 0x28) == 0);
    CHECK(set_int(tx, SOL_IPV6, IPV6_UNICAST_HOPS, 33) == 0);
    recv_timeout(rx, 30);

    struct msghdr m;
    struct iovec iov = {const_cast<char *>("hello"), 5};
    memset(&m, 0, sizeof(m));
    m.msg_name = &here;
    m.msg_namelen = sizeof(here);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    CHECK(send_msg(tx, &m) == 5);

    static u8 ctl[512] __attribute__((aligned(8)));
    char data[16];
    struct iovec riov = {data, sizeof(data)};
    memset(&m, 0, sizeof(m));
    m.msg_iov = &riov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    CHECK(recv_msg(rx, &m) == 5);

    // In this order, all at level 41.
    const rx_ctl want[] = {
        {IPV6_PKTINFO, 20, -1},   {IPV6_HOPLIMIT, 4, 33},    {IPV6_TCLASS, 4, 0x28},
        {IPV6_2292PKTINFO, 20, -1}, {IPV6_2292HOPLIMIT, 4, 33}, {IPV6_ORIGDSTADDR, 28, -1},
    };
    size_t off = 0;
    for (const rx_ctl &w : want) {
        CHECK(off + sizeof(struct cmsghdr) <= m.msg_controllen);
        const struct cmsghdr *c = reinterpret_cast<const struct cmsghdr *>(ctl + off);
        if (c->cmsg_type != w.type)
            print_num("control message type", c->cmsg_type);
        CHECK(c->cmsg_level == SOL_IPV6 && c->cmsg_type == w.type);
        CHECK(c->cmsg_len == CMSG_LEN(w.len));
        const u8 *d = reinterpret_cast<const u8 *>(c) + CMSG_LEN(0);
        if (w.value >= 0) {
            int v;
            memcpy(&v, d, 4);
            CHECK(v == w.value);
        }
        if (w.len == 20) {
            struct in6_pktinfo pi;
            memcpy(&pi, d, sizeof(pi));
            CHECK(memcmp(&pi.ipi6_addr, LO6, 16) == 0 && pi.ipi6_ifindex == 1);
        }
        if (w.len == 28) {
            struct sockaddr_in6 od;
            memcpy(&od, d, sizeof(od));
            CHECK(od.sin6_family == AF6 && od.sin6_port == bswap16(PORT) && memcmp(&od.sin6_addr, LO6, 16) == 0);
        }
        off += CMSG_SPACE(w.len);
    }
    CHECK(off == m.msg_controllen);
    sys_close(rx);
    sys_close(tx);
    return 0;
}

long send6(int fd, const void *buf, long len, int flags)
{
    long args[4] = {fd, L(buf), len, flags};
    return socketcall(SYS_SEND, args);
}

// A connected UDP socket converts as TCP does; a datagram corked as IPv6
// holds the family until it leaves.
int convert_mapped_udp()
{
    CHECK(proc_ready() && lo_up());
    constexpr u16 PORT = 5302;
    const int r4 = bound4(SOCK_DGRAM, PORT);
    CHECK(r4 >= 0);
    recv_timeout(r4, 10);
    int v;

    const int raw = raw6();
    CHECK(raw >= 0);
    CHECK(set_int(raw, SOL_IPV6, IPV6_ADDRFORM, AF_INET) == -ENOPROTOOPT);
    CHECK(get_int(raw, IPV6_ADDRFORM, &v) == -ENOPROTOOPT);
    sys_close(raw);

    const int n = udp6();
    CHECK(n >= 0);
    const struct sockaddr_in6 lo6 = [] {
        struct sockaddr_in6 a;
        memset(&a, 0, sizeof(a));
        a.sin6_family = AF6;
        a.sin6_port = bswap16(PORT + 1);
        a.sin6_addr.s6_addr[15] = 1;
        return a;
    }();
    CHECK(sockcall(SYS_CONNECT, n, L(&lo6), sizeof(lo6)) == 0);
    CHECK(send6(n, "cork", 4, MSG_MORE) == 4);
    CHECK(set_int(n, SOL_IPV6, IPV6_ADDRFORM, AF_INET) == -EBUSY);
    CHECK(send6(n, "ed", 2, 0) == 2);
    CHECK(set_int(n, SOL_IPV6, IPV6_ADDRFORM, AF_INET) == -EADDRNOTAVAIL);
    sys_close(n);

    const int c = udp6();
    CHECK(c >= 0);
    CHECK(get_int(c, IPV6_ADDRFORM, &v) == -ENOTCONN);
    CHECK(set_int(c, SOL_IPV6, IPV6_ADDRFORM, AF_INET) == -ENOTCONN);
    struct sockaddr_in6 to = mapped(LOOPBACK, PORT);
    CHECK(sockcall(SYS_CONNECT, c, L(&to), sizeof(to)) == 0);
    CHECK(get_int(c, IPV6_ADDRFORM, &v) == 0 && v == AF6);
    CHECK(set_int(c, SOL_IPV6, IPV6_ADDRFORM, AF_INET) == 0);
    CHECK(get_int(c, IPV6_ADDRFORM, &v) == -ENOPROTOOPT);

    struct sockaddr_in name;
    int name_len = sizeof(name);
    memset(&name, 0, sizeof(name));
    CHECK(sockcall(SYS_GETSOCKNAME, c, L(&name), L(&name_len)) == 0);
    CHECK(name.sin_family == AF_INET && name_len == (int)sizeof(name) && name.sin_addr.s_addr == LOOPBACK);
    CHECK(sys_write(c, "mapped", 6) == 6);
    char buf[8] = {};
    CHECK(sys_read(r4, buf, sizeof(buf)) == 6 && memcmp(buf, "mapped", 6) == 0);
    // The IPv4 level answers now, and the reply comes back to it.
    CHECK(set_int(c, SOL_IP, IP_TTL, 9) == 0);
    long sargs[6] = {r4, L("back"), 4, 0, L(&name), sizeof(name)};
    CHECK(socketcall(SYS_SENDTO, sargs) == 4);
    recv_timeout(c, 10);
    CHECK(sys_read(c, buf, sizeof(buf)) == 4 && memcmp(buf, "back", 4) == 0);
    sys_close(c);
    sys_close(r4);
    CHECK(!kernel_log_warned());
    return 0;
}

// ---- the address and route ioctls of an IPv6 socket, anycast on dummy0

bool file_has(const char *path, const char *needle)
{
    static char text[16384];
    long n = read_file(path, text, sizeof(text) - 1);
    if (n < 0)
        return false;
    text[n] = 0;
    return contains(text, needle);
}

struct ioctl_case {
    const char *what;
    unsigned long cmd;
    int ifindex; // 0: dummy0
    struct in6_addr a;
    unsigned int plen;
    long err;
};

bool run_ioctls(const ioctl_case *c, size_t n, int dev, bool route)
{
    bool ok = true;
    for (size_t i = 0; i < n; i++) {
        const int ifindex = c[i].ifindex ? c[i].ifindex : dev;
        const long err = route ? pkt6::route6(c[i].cmd, c[i].a, (int)c[i].plen, ifindex)
                               : pkt6::ifaddr6(c[i].cmd, ifindex, c[i].a, c[i].plen);
        if (err != c[i].err) {
            print(c[i].what);
            print_num(": ioctl gave", err);
            ok = false;
        }
    }
    return ok;
}

int address_route_ioctls()
{
    CHECK(proc_ready() && lo_up());
    const int dev = pkt6::dummy_without_dad();
    CHECK(dev > 0);
    using pkt6::addr6;
    const struct in6_addr mine = addr6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 1);
    const struct in6_addr other = addr6(0x2001, 0xdb8, 8, 0, 0, 0, 0, 1);
    const ioctl_case adds[] = {
        {"add", SIOCSIFADDR, 0, mine, 64, 0},
        {"add again", SIOCSIFADDR, 0, mine, 64, -EEXIST},
        {"prefix past 128", SIOCSIFADDR, 0, other, 129, -EINVAL},
        {"no such device", SIOCSIFADDR, 9999, other, 64, -ENODEV},
        {"delete with another prefix length", SIOCDIFADDR, 0, mine, 48, -EADDRNOTAVAIL},
        {"delete what is not there", SIOCDIFADDR, 0, other, 64, -EADDRNOTAVAIL},
    };
    CHECK(run_ioctls(adds, sizeof(adds) / sizeof(adds[0]), dev, false));
    CHECK(file_has("/proc/net/if_inet6", "20010db8000700000000000000000001"));
    // The address brings its prefix route.
    CHECK(file_has("/proc/net/ipv6_route", "20010db8000700000000000000000000 40 "));

    const struct in6_addr net42 = addr6(0x2001, 0xdb8, 0x42);
    const ioctl_case routes[] = {
        {"add", SIOCADDRT, 0, net42, 48, 0},
        {"add again", SIOCADDRT, 0, net42, 48, -EEXIST},
        {"destination length 200", SIOCADDRT, 0, net42, 200, -EINVAL},
        {"no such device", SIOCADDRT, 9999, addr6(0x2001, 0xdb8, 0x43), 48, -ENODEV},
        {"delete another length", SIOCDELRT, 0, net42, 56, -ESRCH},
    };
    CHECK(run_ioctls(routes, sizeof(routes) / sizeof(routes[0]), dev, true));
    CHECK(file_has("/proc/net/ipv6_route", "20010db8004200000000000000000000 30 "));

    // Records that point nowhere.
    const int fd = udp6();
    CHECK(fd >= 0);
    for (unsigned long cmd : {SIOCSIFADDR, SIOCDIFADDR, SIOCADDRT, SIOCDELRT})
        CHECK(sys(__NR_ioctl, fd, cmd, L(NOWHERE)) == -EFAULT);
    sys_close(fd);

    const ioctl_case route_dels[] = {
        {"delete", SIOCDELRT, 0, net42, 48, 0},
        {"delete again", SIOCDELRT, 0, net42, 48, -ESRCH},
    };
    CHECK(run_ioctls(route_dels, 2, dev, true));
    CHECK(!file_has("/proc/net/ipv6_route", "20010db8004200000000000000000000 30 "));
    const ioctl_case addr_dels[] = {
        {"delete", SIOCDIFADDR, 0, mine, 64, 0},
        {"delete again", SIOCDIFADDR, 0, mine, 64, -EADDRNOTAVAIL},
    };
    CHECK(run_ioctls(addr_dels, 2, dev, false));
    CHECK(!file_has("/proc/net/if_inet6", "20010db8000700000000000000000001"));
    CHECK(!file_has("/proc/net/ipv6_route", "20010db8000700000000000000000000 40 "));
    CHECK(!kernel_log_warned());
    return 0;
}

long anycast(int fd, int opt, const struct in6_addr &a, int ifindex, int len = sizeof(struct ipv6_mreq))
{
    struct ipv6_mreq mr;
    memset(&mr, 0, sizeof(mr));
    mr.ipv6mr_multiaddr = a;
    mr.ipv6mr_ifindex = ifindex;
    return setopt(fd, SOL_IPV6, opt, &mr, len);
}

int anycast_membership()
{
    CHECK(proc_ready() && lo_up());
    const int dev = pkt6::dummy_without_dad();
    CHECK(dev > 0);
    using pkt6::addr6;
    const struct in6_addr mine = addr6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 1);
    const struct in6_addr ac = addr6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 0x55);
    CHECK(pkt6::ifaddr6(SIOCSIFADDR, dev, mine, 64) == 0);
    CHECK(pkt6::addr6_usable(mine));
    const int s = udp6(), s2 = udp6();
    CHECK(s >= 0 && s2 >= 0);
    struct anycast_case {
        const char *what;
        int opt;
        struct in6_addr a;
        int ifindex; // -1: dummy0
        int len;
        long err;
    };
    const anycast_case cases[] = {
        {"short request", IPV6_JOIN_ANYCAST, ac, -1, 19, -EINVAL},
        {"negative length", IPV6_JOIN_ANYCAST, ac, -1, -20, -EINVAL},
        {"a multicast address", IPV6_JOIN_ANYCAST, addr6(0xff02, 0, 0, 0, 0, 0, 0, 0x77), -1, 20, -EINVAL},
        {"an address of this host", IPV6_JOIN_ANYCAST, mine, -1, 20, -EINVAL},
        {"outside the device's prefixes", IPV6_JOIN_ANYCAST, addr6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 5), -1, 20,
         -EADDRNOTAVAIL},
        {"no such device", IPV6_JOIN_ANYCAST, ac, 9999, 20, -ENODEV},
        {"join, the prefix route choosing dummy0", IPV6_JOIN_ANYCAST, ac, 0, 20, 0},
        {"leave on another device", IPV6_LEAVE_ANYCAST, ac, 1, 20, -ENOENT},
        {"leave, short", IPV6_LEAVE_ANYCAST, ac, -1, 19, -EINVAL},
    };
    for (const anycast_case &c : cases) {
        const long err = anycast(s, c.opt, c.a, c.ifindex < 0 ? dev : c.ifindex, c.len);
        if (err != c.err) {
            print(c.what);
            print_num(": anycast option gave", err);
        }
        CHECK(err == c.err);
    }
    CHECK(setopt(s, SOL_IPV6, IPV6_JOIN_ANYCAST, NOWHERE, 20) == -EFAULT);
    CHECK(setopt(s, SOL_IPV6, IPV6_LEAVE_ANYCAST, NOWHERE, 20) == -EFAULT);
    // Two sockets share one entry.
    CHECK(anycast(s2, IPV6_JOIN_ANYCAST, ac, dev) == 0);
    CHECK(file_has("/proc/net/anycast6", "dummy0          20010db8000700000000000000000055     2"));
    CHECK(anycast(s, IPV6_LEAVE_ANYCAST, ac, 0) == 0);
    CHECK(anycast(s, IPV6_LEAVE_ANYCAST, ac, 0) == -ENOENT);
    CHECK(file_has("/proc/net/anycast6", "dummy0          20010db8000700000000000000000055     1"));
    // The last user's close takes the entry away.
    sys_close(s2);
    CHECK(!file_has("/proc/net/anycast6", "20010db8000700000000000000000055"));
    sys_close(s);
    CHECK(pkt6::ifaddr6(SIOCDIFADDR, dev, mine, 64) == 0);
    CHECK(!kernel_log_warned());
    return 0;
}

// ---- a multicast-routing daemon's options, in a namespace of its own

struct mrt_case {
    const char *what;
    int fd; // index into the sockets below
    int opt;
    const void *val;
    int len;
    long err;
};

int multicast_routing_options()
{
    CHECK(sys(__NR_unshare, CLONE_NEWNET) == 0 && lo_up());
    const int daemon = raw6(), other = raw6(), raw255 = open_socket(AF6, SOCK_RAW, 255), udp = udp6();
    CHECK(daemon >= 0 && other >= 0 && raw255 >= 0 && udp >= 0);
    const int fds[] = {daemon, other, raw255, udp};
    int one = 1;
    struct mif6ctl m;
    memset(&m, 0, sizeof(m));
    m.mif6c_pifi = 1; // lo
    struct mif6ctl past = m;
    past.mif6c_mifi = MAXMIFS;
    struct mf6cctl c;
    memset(&c, 0, sizeof(c));
    c.mf6cc_origin.sin6_family = AF6;
    c.mf6cc_origin.sin6_addr = pkt6::loopback6();
    c.mf6cc_mcastgrp.sin6_family = AF6;
    c.mf6cc_mcastgrp.sin6_addr = pkt6::addr6(0xff0e, 0, 0, 0, 0, 0, 0, 0x77);
    c.mf6cc_parent = 0;
    IF_SET(0, &c.mf6cc_ifset);
    const mrt_case cases[] = {
        {"attach, short", 0, MRT6_INIT, &one, 3, -EINVAL},
        {"attach a socket that is not ICMPv6", 2, MRT6_INIT, &one, 4, -EOPNOTSUPP},
        {"attach a datagram socket", 3, MRT6_INIT, &one, 4, -EOPNOTSUPP},
        {"attach", 0, MRT6_INIT, &one, 4, 0},
        {"a second daemon", 1, MRT6_INIT, &one, 4, -EADDRINUSE},
        {"MIF record, short", 0, MRT6_ADD_MIF, &m, 11, -EINVAL},
        {"MIF record, negative length", 0, MRT6_ADD_MIF, &m, -1, -EINVAL},
        {"MIF record unmapped", 0, MRT6_ADD_MIF, NOWHERE, 12, -EFAULT},
        {"MIF past the slots", 0, MRT6_ADD_MIF, &past, 12, -ENFILE},
        {"MIF on lo", 0, MRT6_ADD_MIF, &m, 12, 0},
        {"the slot again", 0, MRT6_ADD_MIF, &m, 12, -EADDRINUSE},
        {"entry, short", 0, MRT6_ADD_MFC, &c, 91, -EINVAL},
        {"entry unmapped", 0, MRT6_ADD_MFC, NOWHERE, 92, -EFAULT},
        {"entry", 0, MRT6_ADD_MFC, &c, 92, 0},
        {"assert, long", 0, MRT6_ASSERT, &c, 8, -EINVAL},
        {"pim, short", 0, MRT6_PIM, &one, 2, -EINVAL},
        {"pim on", 0, MRT6_PIM, &one, 4, 0},
        {"version is read only", 0, MRT6_VERSION, &one, 4, -ENOPROTOOPT},
        {"the daemon cannot switch tables", 0, MRT6_TABLE, &one, 4, -EBUSY},
    };
    for (const mrt_case &k : cases) {
        const long err = setopt(fds[k.fd], SOL_IPV6, k.opt, k.val, k.len);
        if (err != k.err) {
            print(k.what);
            print_num(": option gave", err);
        }
        CHECK(err == k.err);
    }
    char text[64];
    CHECK(read_file("/proc/sys/net/ipv6/conf/all/mc_forwarding", text, sizeof(text)) == 2 && text[0] == '1');
    CHECK(file_has("/proc/net/ip6_mr_vif", " 0 lo "));
    CHECK(file_has("/proc/net/ip6_mr_cache", "ff0e:"));

    // Reads: the version, the modes PIM set, and the length rules.
    struct read_case {
        int opt;
        int len;
        long err;
        int len_after;
        int value;
    };
    const read_case reads[] = {
        {MRT6_VERSION, 4, 0, 4, MRT6_VERSION_VALUE},
        {MRT6_PIM, 4, 0, 4, 1},
        {MRT6_ASSERT, 8, 0, 4, 1},
        {MRT6_VERSION, -1, -EINVAL, -1, 0},
        {MRT6_INIT, 4, -ENOPROTOOPT, 4, 0},
    };
    for (const read_case &r : reads) {
        int v = 0, len = r.len;
        CHECK(getopt(daemon, SOL_IPV6, r.opt, &v, &len) == r.err);
        CHECK(len == r.len_after);
        if (!r.err)
            CHECK(v == r.value);
    }
    unsigned char two[4] = {0xee, 0xee, 0xee, 0xee};
    int len = 2;
    CHECK(getopt(daemon, SOL_IPV6, MRT6_VERSION, two, &len) == 0);
    CHECK(len == 2 && two[0] == (MRT6_VERSION_VALUE & 0xff) && two[2] == 0xee);
    len = 4;
    CHECK(getopt(daemon, SOL_IPV6, MRT6_VERSION, NOWHERE, &len) == -EFAULT);

    CHECK(setopt(daemon, SOL_IPV6, MRT6_DEL_MFC, &c, 92) == 0);
    CHECK(setopt(daemon, SOL_IPV6, MRT6_DEL_MFC, &c, 92) == -ENOENT);
    CHECK(!file_has("/proc/net/ip6_mr_cache", "ff0e:"));
    // Only the daemon may give the table up; once it has, another socket
    // may take it.
    CHECK(setopt(other, SOL_IPV6, MRT6_DONE, &one, 4) == -EACCES);
    CHECK(setopt(daemon, SOL_IPV6, MRT6_DONE, &one, 4) == 0);
    CHECK(read_file("/proc/sys/net/ipv6/conf/all/mc_forwarding", text, sizeof(text)) == 2 && text[0] == '0');
    CHECK(setopt(other, SOL_IPV6, MRT6_INIT, &one, 4) == 0);
    sys_close(other);
    CHECK(read_file("/proc/sys/net/ipv6/conf/all/mc_forwarding", text, sizeof(text)) == 2 && text[0] == '0');
    for (int fd : {daemon, raw255, udp})
        sys_close(fd);
    CHECK(!kernel_log_warned());
    return 0;
}

// ---- an ICMPv6 error on the error queue

int icmp_error_queued()
{
    CHECK(proc_ready() && lo_up());
    const int fd = udp6();
    CHECK(fd >= 0);
    CHECK(set_int(fd, SOL_IPV6, IPV6_RECVERR, 1) == 0);
    recv_timeout(fd, 30);
    struct sockaddr_in6 to = addr6_of(LO6, 5399); // nobody listens
    CHECK(sockcall(SYS_CONNECT, fd, L(&to), sizeof(to)) == 0);
    CHECK(sys_write(fd, "x", 1) == 1);

    // The port-unreachable answer makes the next read fail, then waits on
    // the error queue.
    char b[4];
    CHECK(sys_read(fd, b, sizeof(b)) == -ECONNREFUSED);
    static u8 ctl[256] __attribute__((aligned(8)));
    struct sockaddr_in6 from;
    memset(&from, 0, sizeof(from));
    struct iovec iov = {b, sizeof(b)};
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_name = &from;
    m.msg_namelen = sizeof(from);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    CHECK(recv_msg(fd, &m, MSG_ERRQUEUE) >= 0);
    CHECK((m.msg_flags & MSG_ERRQUEUE) != 0);
    CHECK(from.sin6_family == AF6 && from.sin6_port == bswap16(5399) && memcmp(&from.sin6_addr, LO6, 16) == 0);
    const struct cmsghdr *c = reinterpret_cast<const struct cmsghdr *>(ctl);
    CHECK(m.msg_controllen >= CMSG_LEN(44));
    CHECK(c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR && c->cmsg_len == CMSG_LEN(44));
    struct sock_extended_err ee;
    memcpy(&ee, ctl + CMSG_LEN(0), sizeof(ee));
    CHECK(ee.ee_errno == ECONNREFUSED && ee.ee_origin == SO_EE_ORIGIN_ICMP6);
    CHECK(ee.ee_type == 1 && ee.ee_code == 4); // destination unreachable, port
    struct sockaddr_in6 offender;
    memcpy(&offender, ctl + CMSG_LEN(0) + sizeof(ee), sizeof(offender));
    CHECK(offender.sin6_family == AF6 && memcmp(&offender.sin6_addr, LO6, 16) == 0);
    // One error, one entry.
    m.msg_controllen = sizeof(ctl);
    CHECK(recv_msg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) == -EAGAIN);
    sys_close(fd);
    return 0;
}

// ---- options of stream sockets

int stream_socket_options()
{
    const int fd = open_socket(AF6, SOCK_STREAM, 0);
    CHECK(fd >= 0);
    // The multicast options are not a stream socket's.
    CHECK(set_int(fd, SOL_IPV6, IPV6_MULTICAST_HOPS, 3) == -ENOPROTOOPT);
    CHECK(set_int(fd, SOL_IPV6, IPV6_MULTICAST_IF, 1) == -ENOPROTOOPT);
    int v;
    CHECK(get_int(fd, IPV6_MULTICAST_HOPS, &v) == 0 && v == 1);
    // Group membership is refused on connection sockets.
    struct ipv6_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    mreq.ipv6mr_multiaddr.s6_addr[0] = 0xff;
    mreq.ipv6mr_multiaddr.s6_addr[1] = 0x02;
    mreq.ipv6mr_multiaddr.s6_addr[15] = 0x77;
    CHECK(setopt(fd, SOL_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == -EPROTO);

    // The old-style packet options, with nothing received yet: the sticky
    // packet info and the hop limit, in that order.
    struct in6_pktinfo pi;
    memset(&pi, 0, sizeof(pi));
    pi.ipi6_addr.s6_addr[15] = 1;
    pi.ipi6_ifindex = 1;
    CHECK(setopt(fd, SOL_IPV6, IPV6_PKTINFO, &pi, sizeof(pi)) == 0);
    CHECK(set_int(fd, SOL_IPV6, IPV6_RECVPKTINFO, 1) == 0);
    CHECK(set_int(fd, SOL_IPV6, IPV6_RECVHOPLIMIT, 1) == 0);
    static u8 ctl[128] __attribute__((aligned(8)));
    memset(ctl, 0, sizeof(ctl));
    int len = sizeof(ctl);
    CHECK(getopt(fd, SOL_IPV6, IPV6_2292PKTOPTIONS, ctl, &len) == 0);
    CHECK(len == (int)(CMSG_SPACE(sizeof(pi)) + CMSG_SPACE(4)));
    const struct cmsghdr *c = reinterpret_cast<const struct cmsghdr *>(ctl);
    CHECK(c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_PKTINFO && c->cmsg_len == CMSG_LEN(sizeof(pi)));
    CHECK(memcmp(ctl + CMSG_LEN(0), &pi, sizeof(pi)) == 0);
    c = reinterpret_cast<const struct cmsghdr *>(ctl + CMSG_SPACE(sizeof(pi)));
    CHECK(c->cmsg_type == IPV6_HOPLIMIT && c->cmsg_len == CMSG_LEN(4));
    memcpy(&v, ctl + CMSG_SPACE(sizeof(pi)) + CMSG_LEN(0), 4);
    CHECK(v == 1);
    // An unmapped buffer.
    len = sizeof(ctl);
    CHECK(getopt(fd, SOL_IPV6, IPV6_2292PKTOPTIONS, NOWHERE, &len) == -EFAULT);
    sys_close(fd);

    // Datagram sockets have no such read.
    const int u = udp6();
    CHECK(u >= 0);
    len = sizeof(ctl);
    CHECK(getopt(u, SOL_IPV6, IPV6_2292PKTOPTIONS, ctl, &len) == -ENOPROTOOPT);
    sys_close(u);
    return 0;
}

// ---- an unprivileged user

int unprivileged_child(void *)
{
    const int fd = raw6();
    if (fd < 0)
        return 2;
    if (sys(__NR_setuid, NOBODY) != 0)
        return 3;
    u8 hop[8] = {59, 0, 1, 4, 0, 0, 0, 0};
    u8 rt2[24] = {59, 2, 2, 1};
    CHECK(setopt(fd, SOL_IPV6, IPV6_HOPOPTS, hop, sizeof(hop)) == -EPERM);
    CHECK(setopt(fd, SOL_IPV6, IPV6_DSTOPTS, hop, sizeof(hop)) == -EPERM);
    CHECK(setopt(fd, SOL_IPV6, IPV6_RTHDRDSTOPTS, hop, sizeof(hop)) == -EPERM);
    // A routing header needs no privilege.
    CHECK(setopt(fd, SOL_IPV6, IPV6_RTHDR, rt2, sizeof(rt2)) == 0);
    CHECK(set_int(fd, SOL_IPV6, IPV6_IPSEC_POLICY, 0) == -EPERM);
    CHECK(set_int(fd, SOL_IPV6, IPV6_XFRM_POLICY, 0) == -EPERM);
    // The capability test comes before the length test; turning the
    // option off asks for nothing.
    int one = 1;
    CHECK(setopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, 4) == -EPERM);
    CHECK(set_int(fd, SOL_IPV6, IPV6_TRANSPARENT, 0) == 0);

    // Hop-by-hop options in a control message.
    struct {
        struct cmsghdr h;
        u8 hdr[8];
    } ctl;
    memset(&ctl, 0, sizeof(ctl));
    ctl.h.cmsg_level = SOL_IPV6;
    ctl.h.cmsg_type = IPV6_HOPOPTS;
    ctl.h.cmsg_len = CMSG_LEN(8);
    memcpy(ctl.hdr, hop, sizeof(hop));
    CHECK(setopt(fd, SOL_IPV6, IPV6_2292PKTOPTIONS, &ctl, sizeof(ctl)) == -EPERM);

    // Nor may it change addresses, routes or anycast membership.
    const int u = udp6();
    CHECK(u >= 0);
    static struct in6_rtmsg rtm;
    for (unsigned long cmd : {SIOCSIFADDR, SIOCDIFADDR, SIOCADDRT, SIOCDELRT})
        CHECK(sys(__NR_ioctl, u, cmd, L(&rtm)) == -EPERM);
    CHECK(anycast(u, IPV6_JOIN_ANYCAST, pkt6::addr6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 0x55), 1) == -EPERM);
    sys_close(u);
    // A raw socket opened before may attach as a daemon, but not change a
    // table it does not own.
    struct mif6ctl m;
    memset(&m, 0, sizeof(m));
    m.mif6c_pifi = 1;
    CHECK(setopt(fd, SOL_IPV6, MRT6_ADD_MIF, &m, sizeof(m)) == -EACCES);

    // A program without the raw capability opens no raw socket.
    CHECK(raw6() == -EPERM);
    return 0;
}

int unprivileged_user()
{
    CHECK(exited_with(in_child(unprivileged_child), 0));
    return 0;
}

} // namespace

CASES({"values_read_back", values_read_back}, {"lengths_and_pointers", lengths_and_pointers},
      {"malformed_control_messages", malformed_control_messages}, {"flow_label_leases", flow_label_leases},
      {"convert_mapped_tcp", convert_mapped_tcp}, {"datagram_connect", datagram_connect},
      {"receive_control_messages", receive_control_messages}, {"stream_socket_options", stream_socket_options},
      {"icmp_error_queued", icmp_error_queued}, {"convert_mapped_udp", convert_mapped_udp},
      {"address_route_ioctls", address_route_ioctls}, {"anycast_membership", anycast_membership},
      {"multicast_routing_options", multicast_routing_options},
      {"unprivileged_user", unprivileged_user})
