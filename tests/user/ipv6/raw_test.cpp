// Raw IPv6 sockets as a program on lo sees them, as root and first
// process, each case in a network namespace of its own: echo requests
// through an ICMPv6 socket with and without its type filter, the filter
// and checksum options' answers, a checksum offset beyond the data, the
// UDP-protocol socket that never sends a zero checksum, bind's answers,
// a header-included send (and one past the MTU, with its error-queue
// entry), and /proc/net/raw6.
//
// Waits are bounded by a receive timeout; "nothing came" is shown by a
// later packet on the same path arriving first.
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ipv6.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>

#include "runtime/ulib.h"
#include "pkt6.h"

namespace {

using namespace pkt6;

constexpr int EXPERIMENTAL = 253; // a next header nothing handles

bool fresh_namespace() { return sys(__NR_unshare, CLONE_NEWNET) == 0 && lo_up(); }

struct sockaddr_in6 sa6(const struct in6_addr &a, u16 port = 0)
{
    struct sockaddr_in6 s;
    memset(&s, 0, sizeof(s));
    s.sin6_family = AF_INET6;
    s.sin6_port = n16(port);
    s.sin6_addr = a;
    return s;
}

long sock_call(int call, long a, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    long args[6] = {a, b, c, d, e, f};
    return socketcall(call, args);
}

long send6(int fd, const void *buf, size_t len, const struct sockaddr_in6 *to, int flags = 0)
{
    return sock_call(SYS_SENDTO, fd, L(buf), (long)len, flags, L(to), to ? sizeof(*to) : 0);
}

long recv_any(int fd, void *buf, size_t len, int flags = 0) { return sock_call(SYS_RECVFROM, fd, L(buf), (long)len, flags); }

int raw6(int proto)
{
    int fd = open_socket(AF_INET6, SOCK_RAW, proto);
    if (fd >= 0)
        recv_timeout(fd, 5);
    return fd;
}

// An ICMPv6 filter passing everything but `blocked`.
struct icmp6_filter blocking(int blocked)
{
    struct icmp6_filter f;
    memset(&f, 0, sizeof(f));
    if (blocked >= 0)
        f.data[blocked >> 5] |= 1u << (blocked & 31);
    return f;
}

// ---- echo through an ICMPv6 socket

int case_echo_filter()
{
    CHECK(fresh_namespace());
    const struct in6_addr lo = loopback6();
    struct sockaddr_in6 to = sa6(lo);
    unsigned char req[8 + 16], got[256];
    // The kernel owns an ICMPv6 socket's checksum: sent as zero, fixed.
    build_icmp6(req, lo, lo, ICMPV6_ECHO_REQUEST, 0, 0x77, 1, 16);
    req[2] = req[3] = 0;

    // Unfiltered, the socket hears its own request on lo, then the reply.
    int open = raw6(IPPROTO_ICMPV6);
    CHECK(open >= 0);
    CHECK(send6(open, req, sizeof(req), &to) == (long)sizeof(req));
    CHECK(recv_any(open, got, sizeof(got)) == (long)sizeof(req));
    CHECK(got[0] == ICMPV6_ECHO_REQUEST);
    CHECK(csum6(lo, lo, 58, got, sizeof(req)) == 0);
    CHECK(recv_any(open, got, sizeof(got)) == (long)sizeof(req));
    CHECK(got[0] == ICMPV6_ECHO_REPLY && memcmp(got + 4, req + 4, sizeof(req) - 4) == 0);

    // Blocking type 128: the reply comes first; the request still reached
    // the ICMPv6 layer (it was answered and counted).
    int filtered = raw6(IPPROTO_ICMPV6);
    CHECK(filtered >= 0);
    struct icmp6_filter f = blocking(ICMPV6_ECHO_REQUEST);
    CHECK(setopt(filtered, SOL_ICMPV6, ICMPV6_FILTER, &f, sizeof(f)) == 0);
    const long long echos = snmp6("Icmp6InEchos");
    CHECK(send6(filtered, req, sizeof(req), &to) == (long)sizeof(req));
    CHECK(recv_any(filtered, got, sizeof(got)) == (long)sizeof(req));
    CHECK(got[0] == ICMPV6_ECHO_REPLY);
    CHECK(snmp6("Icmp6InEchos") == echos + 1);
    return 0;
}

// ---- option answers

int case_options()
{
    CHECK(fresh_namespace());
    int icmp = raw6(IPPROTO_ICMPV6);
    int udp = raw6(IPPROTO_UDP);
    CHECK(icmp >= 0 && udp >= 0);
    struct row {
        const char *what;
        int fd, level, name, value;
        long want;
    } rows[] = {
        {"checksum at level 41 on ICMPv6", icmp, IPPROTO_IPV6, IPV6_CHECKSUM, 2, -EINVAL},
        {"odd offset", udp, SOL_RAW, IPV6_CHECKSUM, 3, -EINVAL},
        {"even offset", udp, SOL_RAW, IPV6_CHECKSUM, 6, 0},
        {"even offset at level 41", udp, IPPROTO_IPV6, IPV6_CHECKSUM, 4, 0},
        {"off", udp, SOL_RAW, IPV6_CHECKSUM, -1, 0},
        {"unknown raw option", udp, SOL_RAW, 99, 0, -ENOPROTOOPT},
        {"filter on a UDP raw socket", udp, SOL_ICMPV6, ICMPV6_FILTER, 0, -EOPNOTSUPP},
        {"unknown ICMPv6 option", icmp, SOL_ICMPV6, 2, 0, -ENOPROTOOPT},
    };
    for (const row &r : rows) {
        long got = set_int(r.fd, r.level, r.name, r.value);
        if (got != r.want)
            print(r.what);
        CHECK(got == r.want);
    }
    // What the checksum option reads back: -1 off, else the offset.
    int v = 0, len = sizeof(v);
    CHECK(getopt(udp, SOL_RAW, IPV6_CHECKSUM, &v, &len) == 0 && v == -1 && len == 4);
    CHECK(set_int(udp, SOL_RAW, IPV6_CHECKSUM, 6) == 0);
    CHECK(getopt(udp, IPPROTO_IPV6, IPV6_CHECKSUM, &v, &len) == 0 && v == 6);
    CHECK(getopt(icmp, SOL_RAW, IPV6_CHECKSUM, &v, &len) == 0 && v == 2);

    // The filter reads back capped at its 32 bytes; a negative length is
    // refused.
    struct icmp6_filter f = blocking(135), back[2];
    CHECK(setopt(icmp, SOL_ICMPV6, ICMPV6_FILTER, &f, sizeof(f)) == 0);
    len = sizeof(back);
    CHECK(getopt(icmp, SOL_ICMPV6, ICMPV6_FILTER, back, &len) == 0 && len == 32);
    CHECK(memcmp(&back[0], &f, 32) == 0);
    len = -1;
    CHECK(getopt(icmp, SOL_ICMPV6, ICMPV6_FILTER, back, &len) == -EINVAL);
    CHECK(getopt(icmp, SOL_ICMPV6, ICMPV6_FILTER, back, reinterpret_cast<void *>(16)) == -EFAULT);
    return 0;
}

// An offset past the data fails and sends nothing: a later packet on the
// same path is the first to arrive.
int case_checksum_offset()
{
    CHECK(fresh_namespace());
    int rx = raw6(EXPERIMENTAL), tx = raw6(EXPERIMENTAL);
    CHECK(rx >= 0 && tx >= 0);
    struct sockaddr_in6 to = sa6(loopback6());
    CHECK(set_int(tx, SOL_RAW, IPV6_CHECKSUM, 100) == 0);
    unsigned char data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    CHECK(send6(tx, data, sizeof(data), &to) == -EINVAL);
    CHECK(set_int(tx, SOL_RAW, IPV6_CHECKSUM, -1) == 0);
    CHECK(send6(tx, "after", 5, &to) == 5);
    unsigned char got[64];
    CHECK(recv_any(rx, got, sizeof(got)) == 5 && memcmp(got, "after", 5) == 0);
    return 0;
}

// A UDP datagram whose checksum computes to zero goes out as 0xFFFF.
int case_udp_zero_checksum()
{
    CHECK(fresh_namespace());
    const struct in6_addr lo = loopback6();
    int tx = raw6(IPPROTO_UDP), rx = raw6(IPPROTO_UDP);
    CHECK(tx >= 0 && rx >= 0);
    CHECK(set_int(tx, SOL_RAW, IPV6_CHECKSUM, 6) == 0);
    unsigned char dg[16];
    memset(dg, 0, sizeof(dg));
    dg[0] = 0x1f, dg[1] = 0x40; // port 8000 to port 8001
    dg[2] = 0x1f, dg[3] = 0x41;
    dg[5] = sizeof(dg);
    memcpy(dg + 8, "zeros!", 6);
    // The sum's complement placed in a zero word makes the whole sum all
    // ones: the checksum then computes to 0.
    const u16 fix = csum6(lo, lo, IPPROTO_UDP, dg, sizeof(dg));
    memcpy(dg + 14, &fix, 2);
    CHECK(csum6(lo, lo, IPPROTO_UDP, dg, sizeof(dg)) == 0);
    struct sockaddr_in6 to = sa6(lo);
    CHECK(send6(tx, dg, sizeof(dg), &to) == (long)sizeof(dg));
    unsigned char got[64];
    CHECK(recv_any(rx, got, sizeof(got)) == (long)sizeof(dg));
    CHECK(got[6] == 0xff && got[7] == 0xff);
    return 0;
}

int case_bind()
{
    CHECK(fresh_namespace());
    struct in6_addr mapped = addr6(0, 0, 0, 0, 0, 0xffff, 0x7f00, 1);
    struct sockaddr_in6 m = sa6(mapped), lo = sa6(loopback6()), foreign = sa6(addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1));
    struct sockaddr_in6 ll = sa6(addr6(0xfe80, 0, 0, 0, 0, 0, 0, 1)), mc = sa6(addr6(0xff0e, 0, 0, 0, 0, 0, 0, 0x1234));
    struct sockaddr_in6 ll_bad_if = ll;
    ll_bad_if.sin6_scope_id = 999;
    struct sockaddr_in6 v4fam = lo;
    v4fam.sin6_family = AF_INET;
    struct row {
        const char *what;
        const struct sockaddr_in6 *addr;
        int len;
        long want;
    } rows[] = {
        {"short", &lo, 20, -EINVAL},
        {"other family", &v4fam, sizeof(v4fam), -EINVAL},
        {"mapped", &m, sizeof(m), -EADDRNOTAVAIL},
        {"not ours", &foreign, sizeof(foreign), -EADDRNOTAVAIL},
        {"link-local without a link", &ll, sizeof(ll), -EINVAL},
        {"link-local on no such link", &ll_bad_if, sizeof(ll_bad_if), -ENODEV},
        {"a group needs no membership", &mc, sizeof(mc), 0},
        {"::1", &lo, sizeof(lo), 0},
    };
    for (const row &r : rows) {
        int fd = raw6(EXPERIMENTAL);
        CHECK(fd >= 0);
        long got = sock_call(SYS_BIND, fd, L(r.addr), r.len);
        if (got != r.want)
            print(r.what);
        CHECK(got == r.want);
        sys_close(fd);
    }
    return 0;
}

// The whole packet from the user: delivered as written.
int case_header_included()
{
    CHECK(fresh_namespace());
    const struct in6_addr lo = loopback6();
    int tx = raw6(IPPROTO_RAW), rx = raw6(EXPERIMENTAL);
    CHECK(tx >= 0 && rx >= 0);
    unsigned char pkt[40 + 12];
    ip6_header(pkt, EXPERIMENTAL, lo, lo, 12, 9);
    memcpy(pkt + 40, "hdrincl-data", 12);
    struct sockaddr_in6 to = sa6(lo);
    CHECK(send6(tx, pkt, sizeof(pkt), &to) == (long)sizeof(pkt));
    unsigned char got[128];
    CHECK(recv_any(rx, got, sizeof(got)) == 12 && memcmp(got, "hdrincl-data", 12) == 0);

    // The whole packet must fit the device: past lo's MTU the send fails,
    // and with error reports on the error queue says why, with the MTU.
    CHECK(set_lo_mtu(1500) == 0);
    static unsigned char big[1501];
    memset(big, 0x5a, sizeof(big));
    ip6_header(big, EXPERIMENTAL, lo, lo, 1460, 9);
    CHECK(send6(tx, big, 1500, &to) == 1500);
    static unsigned char whole[2048];
    CHECK(recv_any(rx, whole, sizeof(whole)) == 1460 && whole[1459] == 0x5a);
    struct size_case {
        bool recverr;
        int flags;
        size_t len;
        long err;
    };
    const size_case sizes[] = {
        {false, 0, 1501, -EMSGSIZE},
        {true, 0, 1501, -EMSGSIZE},
        {true, MSG_PROBE, 1501, -EMSGSIZE},
        {true, MSG_PROBE, 1500, 1500},
    };
    for (const size_case &c : sizes) {
        CHECK(set_int(tx, IPPROTO_IPV6, IPV6_RECVERR, c.recverr) == 0);
        ip6_header(big, EXPERIMENTAL, lo, lo, (int)c.len - 40, 9);
        CHECK(send6(tx, big, c.len, &to, c.flags) == c.err);
        static u8 ctl[256] __attribute__((aligned(8)));
        struct sockaddr_in6 from;
        memset(&from, 0, sizeof(from));
        struct iovec iov = {got, sizeof(got)};
        struct msghdr m = make_msg(&iov, 1, ctl, sizeof(ctl));
        m.msg_name = &from;
        m.msg_namelen = sizeof(from);
        const long r = recv_msg(tx, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (!c.recverr || c.err >= 0) {
            CHECK(r == -EAGAIN);
            continue;
        }
        CHECK(r == 0 && (m.msg_flags & MSG_ERRQUEUE));
        const struct cmsghdr *ch = CMSG_FIRSTHDR(&m);
        CHECK(ch && ch->cmsg_level == IPPROTO_IPV6 && ch->cmsg_type == IPV6_RECVERR);
        struct sock_extended_err ee;
        memcpy(&ee, CMSG_DATA(ch), sizeof(ee));
        CHECK(ee.ee_errno == EMSGSIZE && ee.ee_origin == SO_EE_ORIGIN_LOCAL && ee.ee_info == 1500);
        CHECK(from.sin6_family == AF_INET6 && memcmp(&from.sin6_addr, &lo, 16) == 0);
        // One send, one entry.
        m.msg_controllen = sizeof(ctl);
        CHECK(recv_msg(tx, &m, MSG_ERRQUEUE | MSG_DONTWAIT) == -EAGAIN);
    }
    // A packet the program cannot read.
    CHECK(send6(tx, reinterpret_cast<void *>(0x10), 60, &to) == -EFAULT);
    // Nothing of the refused sends arrived.
    CHECK(recv_any(rx, got, sizeof(got), MSG_DONTWAIT) == -EAGAIN);
    return 0;
}

int case_proc()
{
    CHECK(fresh_namespace());
    int fd = raw6(IPPROTO_ICMPV6);
    CHECK(fd >= 0);
    static char text[8192];
    long n = read_file("/proc/net/raw6", text, sizeof(text) - 1);
    CHECK(n > 0);
    text[n] = 0;
    CHECK(starts_with(text, "  sl  local_address                         remote_address                        st "
                            "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"));
    // Bucket 58, local port the protocol, state 07.
    CHECK(contains(text, "   58: 00000000000000000000000000000000:003A 00000000000000000000000000000000:0000 07"));
    return 0;
}

// ---- ping sockets over IPv6

int case_ping_sockets()
{
    CHECK(proc_ready() && fresh_namespace());
    const char *range = "/proc/sys/net/ipv4/ping_group_range";
    // The namespace's default range admits no group, root's neither.
    CHECK(open_socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6) == -EACCES);
    CHECK(write_text_file(range, "0 0") > 0);
    int fd = open_socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
    CHECK(fd >= 0);
    recv_timeout(fd, 5);
    struct sockaddr_in6 me = sa6(loopback6(), 0x4242);
    CHECK(sock_call(SYS_BIND, fd, L(&me), sizeof(me)) == 0);

    // Only echo requests go out; the kernel writes identifier and sum.
    const struct in6_addr lo = loopback6();
    struct sockaddr_in6 to = sa6(lo);
    unsigned char req[8 + 12];
    build_icmp6(req, lo, lo, ICMPV6_ECHO_REPLY, 0, 1, 7, 12);
    CHECK(send6(fd, req, sizeof(req), &to) == -EINVAL);
    build_icmp6(req, lo, lo, ICMPV6_ECHO_REQUEST, 0, 1, 7, 12);
    CHECK(send6(fd, req, sizeof(req), &to) == (long)sizeof(req));
    unsigned char got[64];
    struct sockaddr_in6 from;
    int alen = sizeof(from);
    CHECK(sock_call(SYS_RECVFROM, fd, L(got), sizeof(got), 0, L(&from), L(&alen)) == (long)sizeof(req));
    const auto *h = reinterpret_cast<const struct icmp6hdr *>(got);
    CHECK(h->icmp6_type == ICMPV6_ECHO_REPLY && h->icmp6_identifier == n16(0x4242));
    CHECK(h->icmp6_sequence == n16(7) && memcmp(got + 8, req + 8, 12) == 0);
    CHECK(alen == 28 && from.sin6_family == AF_INET6 && memcmp(&from.sin6_addr, &lo, 16) == 0);

    static char text[4096];
    long n = read_file("/proc/net/icmp6", text, sizeof(text) - 1);
    CHECK(n > 0);
    text[n] = 0;
    CHECK(contains(text, "00000000000000000000000001000000:4242 00000000000000000000000000000000:0000 07"));
    return 0;
}

} // namespace

CASES({"ping sockets", case_ping_sockets}, {"echo and filter", case_echo_filter}, {"options", case_options}, {"checksum offset", case_checksum_offset},
      {"udp zero checksum", case_udp_zero_checksum}, {"bind", case_bind}, {"header included", case_header_included},
      {"proc", case_proc})
